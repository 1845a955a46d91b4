// One line of a data-compare journal: a change the target needs so that it
// matches the source, as one compact JSON object and a line feed. The
// compare appends one line per change instead of keeping the changes in
// memory, and reads them back to build its statements. The lines carry no
// column names: cells and positions refer to the compare's column lists.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/buffered_file.hpp"
#include "core/cell.hpp"
#include "core/error.hpp"
#include "core/json/read.hpp"

namespace cv {

namespace json {
class Writer;
}

// Tagged by "op".
struct SyncChange {
  // A source row missing in the target: one cell per compared column.
  struct Insert {
    std::vector<Cell> row;
    bool operator==(const Insert&) const = default;
  };
  // `key` identifies the target row, one cell per key column; `columns` are
  // 0-based positions in the column list and `values` their new cells.
  // `held`: the target row as the compare read it, one cell per compared
  // column (empty where it was not kept): the apply changes the row only
  // while it still holds those values.
  struct Update {
    std::vector<Cell> key;
    std::vector<std::uint32_t> columns;
    std::vector<Cell> values;
    std::vector<Cell> held;
    bool operator==(const Update&) const = default;
  };
  struct Delete {
    std::vector<Cell> key;
    std::vector<Cell> held;
    bool operator==(const Delete&) const = default;
  };

  // The alternatives stand in the order of kSyncChangeOps.
  std::variant<Insert, Update, Delete> change;

  bool operator==(const SyncChange&) const = default;
};

inline constexpr std::array<std::string_view, 3> kSyncChangeOps = {"insert", "update", "delete"};

// The compact object: "op" first, then the variant's lists in order, "held"
// only when it is not empty.
void write_json(json::Writer& w, const SyncChange& v);
// The format's rules: "op" anywhere, every member required, cells by the
// cell rules, positions as u32, the array form accepted.
[[nodiscard]] json::ReadStatus read_json(const json::Value& v, SyncChange& out);

// Appends one line to the journal. The line stays in the writer's buffer
// (nothing is flushed). A failure while the object is handed over is an
// internal error with the system's text; one at the final line feed the
// storage-kind "File error: {}". Bytes handed over before a failure stay,
// so the journal may end in a partial line.
[[nodiscard]] Result<void> write_sync_change_line(const SyncChange& change, BufferedWriter& out);

// The sizes of the compare's lists that every line must fit.
struct JournalShape {
  std::size_t column_count = 0;
  std::size_t key_count = 0;
};

// Reads one line (surrounding white space allowed) back as a change and
// checks it against `shape`: a row has a cell per column, a key a cell per
// key column, an update as many values as positions and every position
// below the column count, a held row empty or a cell per column. Any failure is the internal error
// "unreadable compare journal: {}" with the reason (and for a malformed
// line its place), so an edited or damaged journal is refused before a
// position can reach past the column list.
Result<SyncChange> read_sync_change_line(std::string_view line, const JournalShape& shape);

}  // namespace cv
