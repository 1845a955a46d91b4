// The next-page tokens one walk through a paged reply has followed. A
// service that hands back a token it was already sent would have the same
// pages asked for without end, whatever those pages hold, so a walk refuses
// it. Tokens are kept as 64-bit hashes: a long export follows many pages
// and some services' tokens run to kilobytes.
#pragma once

#include <functional>
#include <string_view>
#include <unordered_set>

namespace cv::http {

class PageTokens {
 public:
  // Records `token` as sent; false when this walk has sent it before.
  bool follow(std::string_view token) { return seen_.insert(std::hash<std::string_view>{}(token)).second; }

 private:
  std::unordered_set<std::size_t> seen_;
};

}  // namespace cv::http
