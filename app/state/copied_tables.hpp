// The tables a session filled with a copy of a credential, kept for the
// saved connection beyond that session: a later session of the same
// connection, in this run or a later one, may read a copy back, in a form
// no shape of a credential matches (a piece of it, reversed, re-encoded).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/redact_row_echoes.hpp"

namespace cv::store {
class LocalStore;
}

namespace cv::app {

// Thread-safe. Only the tables' names are kept, never a value: in the
// store under the connection's own key (kv "copied_tables:<id>"), written
// as each is added.
class CopiedTables {
 public:
  // Past this many a connection's list is kept whole no longer: every
  // table of it counts as filled.
  static constexpr std::size_t kMostKept = 256;

  // `store`: where the lists outlive the run; none keeps them for the run.
  explicit CopiedTables(std::shared_ptr<store::LocalStore> store = nullptr)
      : store_(std::move(store)) {}

  // The tables of `connection_id`'s sessions filled so, read from the
  // store the first time.
  std::vector<FilledTable> of(const std::string& connection_id);
  // Keeps `table` (its name as the sessions compare it) among them.
  void add(const std::string& connection_id, const FilledTable& table);

 private:
  // Needs mutex_.
  std::vector<FilledTable>& loaded(const std::string& connection_id);

  const std::shared_ptr<store::LocalStore> store_;
  std::mutex mutex_;
  // Guarded by mutex_.
  std::map<std::string, std::vector<FilledTable>> tables_;
};

}  // namespace cv::app
