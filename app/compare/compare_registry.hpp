// The results of the newest data compares, kept so that the interface can
// turn one into SQL, save it or apply it after looking at the differences.
// The compare run of the data-compare subsystem fills the entries; the
// registry only keeps, finds and drops them.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/compare/sync_statements.hpp"
#include "core/engine/records.hpp"
#include "core/error.hpp"
#include "core/records/compare_request.hpp"

namespace cv {
class SqlDialect;
}

namespace cv::app {

// "This compare is no longer available. Compare again." (not_found).
AppError compare_not_available();

// What one finished compare leaves behind; read-only once built. The
// differences themselves stay in the journal file, which goes away with the
// last reference to the entry.
struct CompareEntry {
  // The target's structure, row_identity set to the target key columns.
  TableStructure target_structure;
  // Target names of the compared columns in plan order (keys first) and the
  // synced flag of each.
  std::vector<std::string> column_names;
  std::vector<bool> synced;
  const SqlDialect* dialect = nullptr;  // the target session's; static
  CompareTable target;
  // What was compared and how, so that an apply can compare again.
  CompareTable source{};
  DataCompareOptions options{};
  std::filesystem::path journal_path;
  std::string summary;
  // identical, only_in_source, only_in_target, different.
  std::array<std::uint64_t, 4> counts{};
  // The columns whose updates park first on a value no row holds.
  std::vector<SwapStaging> swap_staging;
  std::vector<std::string> deferred_constraints;
  // SyncTarget's only.
  bool target_only = false;
  // SyncTarget's early_updates.
  std::set<std::vector<std::string>> early_updates;
  // SyncTarget's update_levels.
  std::map<std::vector<std::string>, std::uint32_t> update_levels;
  // SyncTarget's reinserted_rows.
  std::set<std::vector<std::string>> reinserted_rows;
  // SyncTarget's text_charsets.
  std::vector<std::string> text_charsets;
  // Why the updates cannot be applied (rows swapping values of a unique key
  // with nothing to park them on), said before anything changes.
  std::vector<std::string> update_refusals;
  // Why neither the inserts nor the updates can be applied (source values
  // a unique key of the target holds as one).
  std::vector<std::string> write_refusals;
  // A refusal that holds for some choices of kinds only: where a kind in
  // `by` is chosen (its writes meet it) and none in `unless` is (its writes
  // would clear the way first).
  struct KindRefusal {
    std::string words;
    SyncKinds by;
    SyncKinds unless;
    bool holds(const SyncKinds& kinds) const {
      const auto any = [&](const SyncKinds& of) {
        return (of.insert && kinds.insert) || (of.update && kinds.update) || (of.remove && kinds.remove);
      };
      return any(by) && !any(unless);
    }
  };
  std::vector<KindRefusal> kind_refusals;
  // The order of the inserts (SyncTarget's insert_levels).
  std::vector<std::uint32_t> insert_levels;
  // The order of the deletes (SyncTarget's delete_levels).
  std::vector<std::uint32_t> delete_levels;
  // The target table, where it cannot roll back ("m is a MyISAM table").
  std::optional<std::string> kept_by;
  // What a referring key's ON DELETE (or ON UPDATE) CASCADE, SET NULL or
  // SET DEFAULT reached from the deleted (or updated) rows at the compare: the apply looks again, and
  // a row the compare did not name refuses it.
  struct Reach {
    // What the key does to a row, as the refusal says it ("delete, by the
    // foreign key ch_r ON DELETE CASCADE,").
    std::string words;
    std::string table;  // the referring table as SQL
    // Each look (its SQL, without a LIMIT, and bound values) gives the cells
    // of the reached rows.
    std::vector<std::pair<std::string, std::vector<ParamValue>>> looks;
    // The rows the compare named, and those of the table itself it deletes.
    std::set<std::vector<std::string>> known;
    // Where the compare reached more rows than it names: how many, which
    // the apply's count must not pass, and the sums of a hash of the rows
    // of each look, which it must find again.
    std::optional<std::size_t> counted;
    std::string sums;
    // The cells each look gives a row.
    std::size_t width = 0;
    // Reached by the updates of referred values (ON UPDATE), not by the
    // deletes: looked at again where the apply updates.
    bool of_updates = false;
    // PostgreSQL: a BEFORE DELETE trigger of the table a cascade deletes
    // from may keep a row, which then refers to no row. The look gives the
    // rows of the table referring to no row (read after the apply), and the
    // triggers are named as the words say them; empty where none was met.
    std::string kept_look;
    std::vector<std::string> keepers;
  };
  std::vector<Reach> reaches;
  // The foreign keys referring to a table the apply writes and the
  // table's triggers, as one look read them at the compare: the apply
  // reads them again where it writes a kind in `by`, and a key or trigger
  // made, dropped or changed since refuses it.
  struct Catalogued {
    std::string look;  // its SQL
    // Each key or trigger: its kind ("foreign key", "trigger"), name,
    // table as the words name it, and the rest of what defines it.
    std::vector<std::vector<std::string>> rows;
    SyncKinds by;
  };
  std::vector<Catalogued> catalogued;
  // The compare's warnings that refuse nothing (the triggers' notes, the
  // checks it could not make), said again in a saved script's head.
  std::vector<std::string> notes;

  CompareEntry() = default;
  CompareEntry(const CompareEntry&) = delete;
  CompareEntry& operator=(const CompareEntry&) = delete;
  // Removes the journal file; a failure is ignored.
  ~CompareEntry();
};

class CompareRegistry {
 public:
  static constexpr std::size_t kKept = 4;

  // The entry kept under `compare_id` (ids compared byte for byte), or
  // compare_not_available().
  Result<std::shared_ptr<const CompareEntry>> get(std::string_view compare_id) const;
  // Keeps the entry as the newest and lets go of the oldest beyond kKept.
  void insert(std::string compare_id, std::shared_ptr<const CompareEntry> entry);
  // Lets go of every entry under `compare_id`; an unknown id is no error.
  void remove(std::string_view compare_id);
  // Lets go of every entry; at exit, so no journal outlives the program.
  void clear();
  std::size_t size() const;

 private:
  using Pair = std::pair<std::string, std::shared_ptr<const CompareEntry>>;

  // Held for a scan, an append with its evictions or a removal; released
  // entries are let go after it, so no journal file is removed under it.
  mutable std::mutex mutex_;  // the "compares lock"
  // Oldest first; guarded by mutex_.
  std::vector<Pair> entries_;
};

}  // namespace cv::app
