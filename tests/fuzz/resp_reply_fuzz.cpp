// Fuzz target of the RESP reader and the conversions of its replies: any
// bytes as what a Redis server sends must give replies and then the end or
// a clear error, never a crash, a hang, a nesting past the bound or an
// allocation out of step with the bytes; read in pieces as they arrive from
// the network they must give the same replies and the same end as read
// whole; a reader that keeps only heads keeps no more than it was told; and
// each reply becomes a page whose cells stay within their limits. Works with
// libFuzzer and with fuzz_driver.cpp.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "engines/redis/reply.hpp"
#include "engines/redis/resp.hpp"
#include "fuzz_bounds.hpp"

namespace {

using namespace cv::redis;

constexpr std::uint64_t kTextLimit = 64;
constexpr std::uint64_t kHeadLimit = 16;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "resp_reply_fuzz: %s\n", what);
    std::abort();
  }
}

struct Replies {
  std::vector<std::string> replies;
  std::string end;  // "" when the bytes ended between replies
};

Replies of(const ParsedBytes& parsed) {
  Replies out;
  for (const Reply& r : parsed.replies) out.replies.push_back(reply_json(r));
  if (parsed.failure) out.end = parsed.failure->text;
  return out;
}

int depth_of(const Reply& r) {
  int deepest = 0;
  for (const Reply& item : r.items) deepest = std::max(deepest, depth_of(item));
  return deepest + 1;
}

void check_page(const Reply& reply, const Words& words) {
  const cv::ResultPage page = reply_page(reply, words, kTextLimit, kHeadLimit);
  for (const cv::CellRow& row : page.rows) {
    check(row.size() == page.columns.size(), "a row does not match its columns");
    for (const cv::Cell& cell : row) {
      if (const auto* text = cell.get_if<cv::Cell::Text>()) check(text->value.size() <= kTextLimit, "a text past its limit");
      if (const auto* bin = cell.get_if<cv::Cell::Binary>()) {
        check(bin->head_hex.size() <= 2 * kHeadLimit, "a binary head past its limit");
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::InputBudget budget("resp_reply_fuzz", size);
  if (size == 0) return 0;
  // The first byte picks the size of the pieces and what a keeping reader
  // keeps; the rest is the reply.
  const std::size_t piece = 1 + data[0] % 64;
  const std::uint64_t keep = data[0] / 64;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const ParsedBytes whole = parse_resp(bytes);
  const Replies w = of(whole);
  const Replies p = of(parse_resp(bytes, piece));
  check(p.replies == w.replies, "the replies differ when the bytes come in pieces");
  check(p.end == w.end, "the bytes end differently when they come in pieces");
  for (const Reply& r : parse_resp(bytes, piece, keep).replies) {
    if (r.kind == ReplyKind::bulk) check(r.text.size() <= keep, "a bulk string past what was kept");
    if (r.kind != ReplyKind::map) check(r.items.size() <= keep, "a top-level aggregate past what was kept");
  }
  for (const Reply& r : whole.replies) {
    check(depth_of(r) <= kMaxReplyDepth, "a reply nested past the bound");
    check_page(r, {"LRANGE", "k", "0", "-1"});
    check_page(r, {"HGETALL", "k"});
    std::string text;
    reply_text(r, "", text);
    (void)reply_cell(r, kTextLimit, kHeadLimit);
  }
  return 0;
}
