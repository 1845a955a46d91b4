// Where the grid pages of a statement stand, so that the next page goes on
// from the NextToken where the last one stopped instead of reading the
// table again from its first item. Thread-safe: pages of several grids are
// read at once.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/transfer/document_batch.hpp"

namespace cv::dynamodb {

// The most cursors kept for all statements together; the least recently
// used goes first.
inline constexpr std::size_t kMaxGridCursors = 16;

// The result from an item position on: the items already read from there
// (a reply may hold more than a page needs), then the NextToken after them;
// none when the result ends with those items.
struct GridCursor {
  std::vector<FlatDocument> carry;
  std::optional<std::string> next_token;
};

class GridCursors {
 public:
  // The cursor of `key` at the largest position not past `offset`, with that
  // position; none when there is none (the read starts at the first item).
  std::optional<std::pair<std::uint64_t, GridCursor>> find(const std::string& key, std::uint64_t offset);
  void keep(const std::string& key, std::uint64_t position, GridCursor cursor);
  // Every write of the session calls this: the items a cursor carries would
  // show values from before the write.
  void clear();

 private:
  struct Entry {
    std::string key;
    std::uint64_t position = 0;
    GridCursor cursor;
  };

  std::mutex mutex_;
  std::list<Entry> entries_;  // most recently used first; guarded by mutex_
};

}  // namespace cv::dynamodb
