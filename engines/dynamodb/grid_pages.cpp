// The cursors of the grid pages of a DynamoDB session.
#include "engines/dynamodb/grid_pages.hpp"

namespace cv::dynamodb {

std::optional<std::pair<std::uint64_t, GridCursor>> GridCursors::find(const std::string& key,
                                                                      std::uint64_t offset) {
  std::lock_guard lock(mutex_);
  auto best = entries_.end();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->key != key || it->position > offset) continue;
    // With entries at 200 and 400, offset 500 finds 400 and offset 300 finds 200.
    if (best == entries_.end() || it->position > best->position) best = it;
  }
  if (best == entries_.end()) return std::nullopt;
  // Moves the entry to the front without copying its items, and best stays valid for the next
  // line.
  entries_.splice(entries_.begin(), entries_, best);
  return std::pair{best->position, best->cursor};
}

void GridCursors::keep(const std::string& key, std::uint64_t position, GridCursor cursor) {
  std::lock_guard lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->key == key && it->position == position) {
      // Erasing makes the iterator invalid, so the loop must stop; a key has at most one entry per
      // position.
      entries_.erase(it);
      break;
    }
  }
  entries_.push_front(Entry{key, position, std::move(cursor)});
  // One entry was added, so dropping one from the back is enough.
  if (entries_.size() > kMaxGridCursors) entries_.pop_back();
}

void GridCursors::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

}  // namespace cv::dynamodb
