// The engine of a table data compare: both sides deliver their compared
// columns in ascending key order, and the merge walks the two streams at
// once like the merge step of a merge sort. Equal keys make a pair whose
// other columns are compared; a smaller key is a row on one side only.
// Every difference goes to the change sink (the compare journal), so
// memory holds only the rows not yet decided and a bounded list of
// examples, however large the tables are.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/cell.hpp"
#include "core/compare/compare_values.hpp"
#include "core/compare_journal_line.hpp"
#include "core/error.hpp"
#include "core/records/compare_request.hpp"

namespace cv {

namespace json {
class Writer;
}

inline constexpr std::uint32_t kMaxCompareExamples = 10000;

// One normalised key value; parts order null < number < text.
struct KeyPart {
  // In the order SQLite sorts its storage classes, which a column without
  // a type may mix: NULL, numbers, texts, then bytes.
  enum class Kind : std::uint8_t { null, number, text, bytes };
  Kind kind = Kind::null;
  std::string value;  // canonical decimal text, the bytes of a text, or hex digits

  bool operator==(const KeyPart&) const = default;
};

// Orders two parts: negative, zero or positive.
int compare_key_parts(const KeyPart& a, const KeyPart& b);
int compare_keys(const std::vector<KeyPart>& a, const std::vector<KeyPart>& b);

enum class DiffKind : std::uint8_t { only_in_source = 0, only_in_target = 1, different = 2 };

struct DiffExample {
  DiffKind kind = DiffKind::different;
  CellRow source;  // empty for only_in_target
  CellRow target;  // empty for only_in_source
  std::vector<std::uint32_t> changed;

  bool operator==(const DiffExample&) const = default;
};

struct DiffCounts {
  std::uint64_t identical = 0;
  std::uint64_t only_in_source = 0;
  std::uint64_t only_in_target = 0;
  std::uint64_t different = 0;
};

enum class CompareSideId : std::uint8_t { source = 0, target = 1 };

using ChangeSink = std::function<Result<void>(const SyncChange&)>;

class CompareState {
 public:
  // `key_count` K and `column_count` J: rows hold J cells, the first K the key.
  CompareState(std::size_t key_count, std::size_t column_count, const DataCompareOptions& options,
               ChangeSink sink);
  // Both sides keep each value's storage class (SQLite).
  void compare_storage_classes(bool on) { values_.storage_classes = on; }
  // The compared columns (in row order) whose target keeps each value's
  // text as written: compared by that text.
  void compare_as_stored_text(std::vector<bool> columns) { as_stored_text_ = std::move(columns); }
  // The compared columns (in row order) of a target that keeps a number
  // apart from a text spelling it (SQLite, but under text affinity): a
  // source infinity or NaN against a target text differs there.
  void tell_numbers_from_texts(std::vector<bool> columns) { numbers_apart_ = std::move(columns); }
  // The compared columns (in row order) the target compares with their
  // trailing spaces left out (a MySQL-family CHAR under a PAD SPACE
  // collation, which drops them as it stores): texts differing in those
  // alone are equal.
  void pad_spaces(std::vector<bool> columns) { padded_ = std::move(columns); }
  // The compared columns (in row order), keys among them, that both sides
  // keep as PostgreSQL intervals: equal where the server's comparison
  // holds them so ('1 day' and '24:00:00').
  void compare_interval_spans(std::vector<bool> columns) { spans_ = std::move(columns); }
  // The compared columns (in row order) whose source times are shown in a
  // known zone without saying so: the offset each gets, "" for none.
  void zone_source_times(std::vector<std::string> offsets) { source_offsets_ = std::move(offsets); }
  // The same of the target's times.
  void zone_target_times(std::vector<std::string> offsets) { target_offsets_ = std::move(offsets); }
  // The compared columns (in row order) of a side whose bytes are a
  // MySQL-family BIT compared with a number: each value is the number its
  // bits spell.
  void read_bits_as_numbers(CompareSideId side, std::vector<bool> columns) { bits_[index(side)] = std::move(columns); }
  // The keys (in key order) that both sides match as the target's engine
  // compares them: each row then carries, after its J cells, one cell per
  // such key that is alike for keys the engine holds equal, and rows pair by
  // those. A paired key spelt otherwise ('a' and 'A' under a
  // case-insensitive collation) is a change of that column.
  void match_keys_by_engine(std::vector<bool> keys) { matched_keys_ = std::move(keys); }
  // Of those keys (in key order), the ones whose match is the value the
  // target holds (a text read into the target's type): paired, their
  // spellings are one value, and no change.
  void hold_matched_keys_equal(std::vector<bool> keys) { held_equal_ = std::move(keys); }
  // The keys (in key order) whose values the failures quoting a key mask:
  // a credential's columns.
  void mask_key_values(std::vector<bool> keys) { masked_keys_ = std::move(keys); }
  // Shown every pair of rows found different, before its update goes to
  // the sink: the source row, the target row and the changed positions.
  using UpdateWatch =
      std::function<void(const CellRow& source, const CellRow& target, const std::vector<std::uint32_t>& changed)>;
  void watch_updates(UpdateWatch watch) { update_watch_ = std::move(watch); }
  // Shown every row only the target has, before its delete goes to the
  // sink: the journal keeps its key alone.
  using TargetOnlyWatch = std::function<void(const CellRow& target)>;
  void watch_target_only(TargetOnlyWatch watch) { target_only_watch_ = std::move(watch); }
  // Each update and delete carries the target row as read (its `held`
  // cells), for an apply that changes only rows still holding them.
  void keep_held_rows(bool on) { keep_held_ = on; }

  // Appends a batch to the side's queue with each row's normalised key.
  // A row of the wrong width, or a key cell holding less than the whole
  // value, fails and the rest of the batch is dropped.
  [[nodiscard]] Result<void> add_rows(CompareSideId side, std::vector<CellRow>&& rows);
  // The side's stream has ended.
  void finish_side(CompareSideId side) { sides_[index(side)].done = true; }
  bool side_done(CompareSideId side) const { return sides_[index(side)].done; }
  bool queue_empty(CompareSideId side) const { return sides_[index(side)].queue.empty(); }
  // Both sides ended and every row was decided.
  bool complete() const;

  // Classes as many buffered rows as can be decided now.
  [[nodiscard]] Result<void> merge_step();

  std::uint64_t rows_taken() const { return sides_[0].taken + sides_[1].taken; }
  const DiffCounts& counts() const { return counts_; }
  std::vector<DiffExample>& examples() { return examples_; }
  bool examples_truncated() const { return truncated_; }

 private:
  std::vector<bool> as_stored_text_;
  std::vector<bool> numbers_apart_;
  std::vector<bool> padded_;
  std::vector<bool> spans_;
  std::vector<bool> matched_keys_;
  std::vector<bool> held_equal_;
  std::vector<bool> masked_keys_;
  std::vector<std::string> source_offsets_;
  std::vector<std::string> target_offsets_;
  std::array<std::vector<bool>, 2> bits_;
  UpdateWatch update_watch_;
  TargetOnlyWatch target_only_watch_;
  bool keep_held_ = false;
  struct BufferedRow {
    std::vector<KeyPart> key;
    CellRow cells;
  };
  struct Side {
    std::deque<BufferedRow> queue;
    std::optional<std::vector<KeyPart>> previous;
    std::uint64_t taken = 0;
    bool done = false;
  };
  static std::size_t index(CompareSideId side) { return static_cast<std::size_t>(side); }

  Result<BufferedRow> take_row(CompareSideId side);
  Result<void> take_unmatched_row(CompareSideId side);
  void push_example(DiffExample example);

  std::size_t key_count_;
  std::size_t column_count_;
  ValueCompareOptions values_;
  std::uint32_t max_examples_;
  ChangeSink sink_;
  Side sides_[2];
  DiffCounts counts_;
  std::vector<DiffExample> examples_;
  bool truncated_ = false;
};

// The row's key as the failures show it: "('42', NULL)"; a value of a key
// `masked` holds true for as '***'.
std::string key_text(const CellRow& cells, std::size_t key_count,
                     const std::vector<bool>& masked = {});

// A copy for an example: uncut texts and JSON longer than 1024 bytes are
// cut at a character boundary and marked, binary heads kept to 64 digits.
CellRow example_cells(const CellRow& cells);

// {"identical","only_in_source","only_in_target","different"}.
void write_json(json::Writer& w, const DiffCounts& counts);
// {"kind","source","target","changed"}.
void write_json(json::Writer& w, const DiffExample& example);

}  // namespace cv
