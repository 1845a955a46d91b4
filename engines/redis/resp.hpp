// The Redis protocol on the wire: commands written as RESP arrays of bulk
// strings, and a reader of every RESP2 and RESP3 reply kind that is bounded
// (nesting depth, line length, and no allocation ahead of the bytes a
// declared length announces).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace cv::redis {

enum class ReplyKind : std::uint8_t {
  nil,
  integer,
  bulk,
  simple,
  array,
  map,
  set,
  push,
  number,  // RESP3 double
  boolean,
  verbatim,
  big_number,
  error,
};

// One reply. Attributes are read and dropped: an attributed reply is the
// reply it carries.
struct Reply {
  ReplyKind kind = ReplyKind::nil;
  std::int64_t integer = 0;
  double number = 0;
  bool boolean = false;
  // bulk bytes, simple or verbatim text, big-number digits, error code word.
  std::string text;
  // error: the rest of the line after the code; verbatim: the format.
  std::optional<std::string> detail;
  // array, set, push: the items; map: key, value, key, value, ...
  std::vector<Reply> items;
  // A bulk string the reader kept only the head of: its full byte count and
  // whether all of it was valid UTF-8.
  std::optional<std::uint64_t> full_length;
  bool full_utf8 = true;
  // Items of a top-level aggregate the reader read past and dropped.
  std::uint64_t dropped_items = 0;

  static Reply nil_reply() { return {}; }
  static Reply int_reply(std::int64_t v);
  static Reply bulk_reply(std::string bytes);
  static Reply simple_reply(std::string text);
  static Reply error_reply(std::string code, std::optional<std::string> detail);
  static Reply array_reply(std::vector<Reply> items, ReplyKind kind = ReplyKind::array);

  bool is_error() const { return kind == ReplyKind::error; }
  // The number of entries of a map, items of the other aggregates.
  std::size_t size() const;
};

// The RESP array of bulk strings for one command.
std::string encode_command(std::span<const std::string> words);

// Why reading failed. io: the source's own failure, passed through as text.
struct ReadFailure {
  enum class Type : std::uint8_t { protocol, io };
  Type type = Type::protocol;
  std::string text;
};

inline constexpr int kMaxReplyDepth = 512;
// Simple strings, errors, numbers and lengths are one line each.
inline constexpr std::size_t kMaxLineBytes = 1 << 20;

// Pulls bytes into `buffer` (appending); returns the count, 0 at the end of
// the stream, or a failure text.
using ReadSource = std::function<std::variant<std::size_t, ReadFailure>(std::string& buffer)>;

class RespReader {
 public:
  explicit RespReader(ReadSource source) : source_(std::move(source)) {}

  // Bulk strings longer than this keep only their first bytes (full_length
  // tells the rest); none keeps every byte.
  void set_bulk_keep(std::optional<std::uint64_t> keep) { bulk_keep_ = keep; }
  // A top-level array, set, push or map keeps at most this many items (a
  // map counts keys and values); the rest are read and dropped.
  void set_items_keep(std::optional<std::uint64_t> keep) { items_keep_ = keep; }

  // The next reply, or why the stream cannot give one. After a failure the
  // stream is out of step and must be dropped.
  std::variant<Reply, ReadFailure> read();

  // Bytes received and not yet consumed (a test looks).
  std::size_t buffered() const { return buffer_.size() - offset_; }

 private:
  // `top`: the reply read() hands out, or the reply its attributes describe.
  std::optional<ReadFailure> read_reply(Reply& out, int depth, bool top);
  std::optional<ReadFailure> read_line(std::string& line);
  std::optional<ReadFailure> read_length(std::int64_t& length, bool allow_null);
  std::optional<ReadFailure> read_bulk(Reply& out, std::int64_t length);
  std::optional<ReadFailure> fill();

  ReadSource source_;
  std::string buffer_;
  std::size_t offset_ = 0;
  std::optional<std::uint64_t> bulk_keep_;
  std::optional<std::uint64_t> items_keep_;
};

// Reads every reply of `bytes` (a test's helper and the fuzz entry): the
// replies read, and the failure that stopped it, if any before the end.
struct ParsedBytes {
  std::vector<Reply> replies;
  std::optional<ReadFailure> failure;
};
// The bytes arrive `piece` at a time; `keep` is what the reader keeps of
// bulk strings and top-level aggregates.
ParsedBytes parse_resp(std::string_view bytes, std::size_t piece = std::string_view::npos,
                       std::optional<std::uint64_t> keep = std::nullopt);

}  // namespace cv::redis
