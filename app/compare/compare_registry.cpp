// The compare registry.
#include "app/compare/compare_registry.hpp"

#include <algorithm>
#include <system_error>

namespace cv::app {

// Keeps finished compares under their ids behind one mutex and hands them out as shared pointers,
// so a caller can go on using an entry after it was evicted or removed. The methods that drop
// entries move them into a local vector under the lock and let that vector die after it. An
// entry's destructor deletes its journal file, so the file goes when the last holder, registry or
// caller, lets go.
AppError compare_not_available() {
  return AppError::not_found("This compare is no longer available. Compare again.");
}

CompareEntry::~CompareEntry() {
  if (journal_path.empty()) return;
  // The error_code overload keeps a filesystem failure from throwing out of the destructor, which
  // would end the program.
  std::error_code ignored;
  std::filesystem::remove(journal_path, ignored);
}

Result<std::shared_ptr<const CompareEntry>> CompareRegistry::get(
    std::string_view compare_id) const {
  std::lock_guard lock(mutex_);
  for (const Pair& pair : entries_) {
    if (pair.first == compare_id) return pair.second;
  }
  return std::unexpected(compare_not_available());
}

void CompareRegistry::insert(std::string compare_id, std::shared_ptr<const CompareEntry> entry) {
  std::vector<Pair> released;
  {
    std::lock_guard lock(mutex_);
    entries_.emplace_back(std::move(compare_id), std::move(entry));
    // With kKept at 4, a fifth insert moves out index 0, the oldest.
    while (entries_.size() > kKept) {
      released.push_back(std::move(entries_.front()));
      entries_.erase(entries_.begin());
    }
  }
  // `released` goes here, outside the lock: a last reference removes its
  // journal file.
}

void CompareRegistry::remove(std::string_view compare_id) {
  std::vector<Pair> released;
  {
    std::lock_guard lock(mutex_);
    // Stable, so the survivors stay oldest first, the order that eviction in insert relies on.
    auto kept = std::stable_partition(entries_.begin(), entries_.end(),
                                      [&](const Pair& pair) { return pair.first != compare_id; });
    std::move(kept, entries_.end(), std::back_inserter(released));
    entries_.erase(kept, entries_.end());
  }
}

void CompareRegistry::clear() {
  std::vector<Pair> released;
  {
    std::lock_guard lock(mutex_);
    released.swap(entries_);
  }
}

std::size_t CompareRegistry::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace cv::app
