/*
 * Writes Redis commands as bytes and turns a stream of bytes back into reply trees. A read starts
 * at one type byte, which selects a one-line value, a length-prefixed string or an aggregate whose
 * items are read by recursion. The helpers consume one shared buffer through an offset and pull
 * more from the source when it runs dry, so a view into the buffer must not be used after a pull.
 * They report failure through an optional, where empty means success.
 */
#include "engines/redis/resp.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "core/utf8.hpp"

namespace cv::redis {
namespace {

ReadFailure protocol(std::string text) { return {ReadFailure::Type::protocol, std::move(text)}; }

// The whole text must be one number in the 64-bit range: 12x leaves a rest and 9223372036854775808
// overflows, and both give nullopt. A leading plus is dropped first because from_chars does not
// take one.
std::optional<std::int64_t> read_i64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Length of the UTF-8 sequence a lead byte starts, 0 for a stray byte.
int sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  // 0xC0 and 0xC1 could start only overlong forms and bytes above 0xF4 only code points past
  // U+10FFFF, so they fall through to 0, as continuation bytes do.
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// UTF-8 checked piece by piece; a sequence may span two pieces.
class Utf8Check {
 public:
  // Checks all but a sequence cut off at the end, which waits in pending_ for the next piece. If
  // C3 A9 is split, the first piece holds back C3; the next joins A9 to it, and the complete pair
  // is checked whole.
  void feed(std::string_view piece) {
    if (!valid_) return;
    std::string joined = pending_;
    joined.append(piece);
    std::size_t cut = joined.size();
    for (std::size_t back = 1; back <= 3 && back <= joined.size(); ++back) {
      const auto byte = static_cast<unsigned char>(joined[joined.size() - back]);
      if ((byte & 0xC0) == 0x80) continue;
      const int need = sequence_length(byte);
      // A complete sequence leaves cut at the end, and so does a stray byte, whose need of 0 puts
      // it in the checked part, where it fails.
      if (need > static_cast<int>(back)) cut = joined.size() - back;
      break;
    }
    if (!is_valid_utf8(std::string_view(joined).substr(0, cut))) valid_ = false;
    pending_ = joined.substr(cut);
  }
  bool finish() const { return valid_ && pending_.empty(); }

 private:
  std::string pending_;
  bool valid_ = true;
};

}  // namespace

Reply Reply::int_reply(std::int64_t v) {
  Reply r;
  r.kind = ReplyKind::integer;
  r.integer = v;
  return r;
}

Reply Reply::bulk_reply(std::string bytes) {
  Reply r;
  r.kind = ReplyKind::bulk;
  r.text = std::move(bytes);
  return r;
}

Reply Reply::simple_reply(std::string text) {
  Reply r;
  r.kind = ReplyKind::simple;
  r.text = std::move(text);
  return r;
}

Reply Reply::error_reply(std::string code, std::optional<std::string> detail) {
  Reply r;
  r.kind = ReplyKind::error;
  r.text = std::move(code);
  r.detail = std::move(detail);
  return r;
}

Reply Reply::array_reply(std::vector<Reply> items, ReplyKind kind) {
  Reply r;
  r.kind = kind;
  r.items = std::move(items);
  return r;
}

std::size_t Reply::size() const { return kind == ReplyKind::map ? items.size() / 2 : items.size(); }

std::string encode_command(std::span<const std::string> words) {
  std::string out = fmt::format("*{}\r\n", words.size());
  for (const std::string& word : words) {
    // The length counts bytes, so a word may hold CR, LF or NUL without escaping. GET and k become
    // *2, $3, GET, $1, k, each followed by CRLF.
    out += fmt::format("${}\r\n", word.size());
    out += word;
    out += "\r\n";
  }
  return out;
}

// Drops consumed bytes, then asks the source for more. Unread bytes may move to the front, so
// callers hold positions relative to offset_ across a call.
std::optional<ReadFailure> RespReader::fill() {
  if (offset_ > 0 && offset_ == buffer_.size()) {
    buffer_.clear();
    offset_ = 0;
  } else if (offset_ > (1u << 16) && offset_ * 2 > buffer_.size()) {
    // Erasing moves the unread tail, so it waits until more than half the buffer is consumed: at
    // offset 70000 of 100000 it moves 30000 bytes to free 70000.
    buffer_.erase(0, offset_);
    offset_ = 0;
  }
  auto got = source_(buffer_);
  if (auto* failure = std::get_if<ReadFailure>(&got)) return std::move(*failure);
  if (std::get<std::size_t>(got) == 0) return ReadFailure{ReadFailure::Type::io, "The server closed the connection."};
  return std::nullopt;
}

std::optional<ReadFailure> RespReader::read_line(std::string& line) {
  // Counted from offset_, which a fill may move when it compacts the buffer.
  // The first LF ends the line, wherever the reads cut the bytes, so the
  // same bytes always fail the same way.
  std::size_t searched = 0;
  while (true) {
    const std::size_t at = buffer_.find('\n', offset_ + searched);
    if (at != std::string::npos) {
      // An LF at offset_ has no unread byte before it; looking at at - 1 would read a consumed
      // byte or, at position 0, fall outside the buffer.
      if (at == offset_ || buffer_[at - 1] != '\r') {
        return protocol("Invalid reply from the server: a line does not end in CRLF.");
      }
      if (at - 1 - offset_ > kMaxLineBytes) {
        return protocol("Invalid reply from the server: a line is longer than 1 MiB.");
      }
      line.assign(buffer_, offset_, at - 1 - offset_);
      offset_ = at + 1;
      if (line.find('\r') != std::string::npos) {
        return protocol("Invalid reply from the server: a line holds a bare CR or LF.");
      }
      return std::nullopt;
    }
    // A line of the longest length and its CR may wait for the LF.
    if (buffer_.size() - offset_ > kMaxLineBytes + 1) {
      return protocol("Invalid reply from the server: a line is longer than 1 MiB.");
    }
    // Skips what was already searched, so a long line arriving in small reads is not scanned from
    // its start each time.
    searched = buffer_.size() > offset_ ? buffer_.size() - offset_ - 1 : 0;
    if (auto failure = fill()) return failure;
  }
}

std::optional<ReadFailure> RespReader::read_length(std::int64_t& length, bool allow_null) {
  std::string line;
  if (auto failure = read_line(line)) return failure;
  const auto value = read_i64(line);
  // Of the negative values -1 alone passes, and just where the caller allows null. read_i64 takes
  // a leading plus, which is refused here; front() is reached only when value is set, so the line
  // is not empty.
  if (!value || (*value < 0 && !(allow_null && *value == -1)) || line.front() == '+') {
    return protocol(fmt::format("Invalid reply from the server: bad length `{}`.", line.substr(0, 40)));
  }
  length = *value;
  return std::nullopt;
}

// Consumes the whole string and its CRLF but stores at most bulk_keep_ bytes, so the next reply
// starts in the right place. The caller has handled -1 already; the cast would make it a huge
// count. out.text must start empty, since its size tells how much is kept.
std::optional<ReadFailure> RespReader::read_bulk(Reply& out, std::int64_t length) {
  // The bytes are taken as they arrive, so a huge declared length costs
  // nothing until the server sends that much.
  const auto total = static_cast<std::uint64_t>(length);
  const std::uint64_t keep = bulk_keep_ ? std::min(*bulk_keep_, total) : total;
  std::uint64_t left = total;
  Utf8Check check;
  while (left > 0) {
    if (offset_ == buffer_.size()) {
      if (auto failure = fill()) return failure;
    }
    const std::uint64_t take = std::min<std::uint64_t>(left, buffer_.size() - offset_);
    const std::string_view piece(buffer_.data() + offset_, take);
    const std::uint64_t kept = out.text.size();
    // With keep 10 and 8 bytes stored, a piece of 5 adds 2; the other 3 are passed over.
    if (kept < keep) out.text.append(piece.substr(0, std::min<std::uint64_t>(take, keep - kept)));
    // Checked just when bytes are dropped, as a whole string can still be checked by its holder.
    // full_utf8 therefore tells something only when full_length is set.
    if (keep < total) check.feed(piece);
    offset_ += take;
    left -= take;
  }
  while (buffer_.size() - offset_ < 2) {
    if (auto failure = fill()) return failure;
  }
  if (buffer_.compare(offset_, 2, "\r\n") != 0) {
    return protocol("Invalid reply from the server: a string is longer than its declared length.");
  }
  offset_ += 2;
  if (keep < total) {
    out.full_length = total;
    out.full_utf8 = check.finish();
  }
  return std::nullopt;
}

// Reads one reply of any kind into out, which must be a fresh Reply. The recursion uses the call
// stack, so depth is what bounds it: read() starts at 1, and items and attributed replies add 1.
std::optional<ReadFailure> RespReader::read_reply(Reply& out, int depth, bool top) {
  if (depth > kMaxReplyDepth) {
    return protocol(fmt::format("Invalid reply from the server: nested deeper than {} levels.", kMaxReplyDepth));
  }
  while (offset_ == buffer_.size()) {
    if (auto failure = fill()) return failure;
  }
  const char type = buffer_[offset_++];
  std::string line;
  switch (type) {
    case '+':
    case '-':
    case ':':
    case ',':
    case '#':
    case '(':
    case '_': {
      if (auto failure = read_line(line)) return failure;
      if (type == '+') {
        out.kind = ReplyKind::simple;
        out.text = std::move(line);
      } else if (type == '-') {
        out.kind = ReplyKind::error;
        const std::size_t space = line.find(' ');
        out.text = line.substr(0, space);
        if (space != std::string::npos) out.detail = line.substr(space + 1);
      } else if (type == ':') {
        const auto value = read_i64(line);
        if (!value) return protocol(fmt::format("Invalid reply from the server: bad integer `{}`.", line.substr(0, 40)));
        out.kind = ReplyKind::integer;
        out.integer = *value;
      } else if (type == ',') {
        out.kind = ReplyKind::number;
        std::string lower = line;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower == "inf" || lower == "+inf") {
          out.number = INFINITY;
        } else if (lower == "-inf") {
          out.number = -INFINITY;
        } else if (lower == "nan" || lower == "-nan") {
          out.number = NAN;
        } else {
          char* end = nullptr;
          out.number = std::strtod(line.c_str(), &end);
          // strtod stops at the first byte it cannot use, so its end must be the end of the line;
          // an empty line would pass that test and is refused apart.
          if (line.empty() || end != line.c_str() + line.size()) {
            return protocol(fmt::format("Invalid reply from the server: bad double `{}`.", line.substr(0, 40)));
          }
        }
      } else if (type == '#') {
        if (line != "t" && line != "f") return protocol("Invalid reply from the server: bad boolean.");
        out.kind = ReplyKind::boolean;
        out.boolean = line == "t";
      } else if (type == '(') {
        const std::string_view digits = !line.empty() && line[0] == '-' ? std::string_view(line).substr(1) : line;
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
          return protocol("Invalid reply from the server: bad big number.");
        }
        out.kind = ReplyKind::big_number;
        out.text = std::move(line);
      } else {
        if (!line.empty()) return protocol("Invalid reply from the server: bad null.");
        out.kind = ReplyKind::nil;
      }
      return std::nullopt;
    }
    case '$':
    case '!':
    case '=': {
      std::int64_t length = 0;
      if (auto failure = read_length(length, type == '$')) return failure;
      if (length < 0) {
        out.kind = ReplyKind::nil;
        return std::nullopt;
      }
      if (auto failure = read_bulk(out, length)) return failure;
      if (type == '$') {
        out.kind = ReplyKind::bulk;
      } else if (type == '!') {
        out.kind = ReplyKind::error;
        std::string whole = std::move(out.text);
        const std::size_t space = whole.find(' ');
        out.text = whole.substr(0, space);
        if (space != std::string::npos) out.detail = whole.substr(space + 1);
      } else {
        if (out.text.size() < 4 || out.text[3] != ':') {
          return protocol("Invalid reply from the server: a verbatim string has no format.");
        }
        out.kind = ReplyKind::verbatim;
        out.detail = out.text.substr(0, 3);
        out.text.erase(0, 4);
      }
      return std::nullopt;
    }
    case '*':
    case '~':
    case '>':
    case '%':
    case '|': {
      std::int64_t count = 0;
      if (auto failure = read_length(count, type == '*')) return failure;
      if (count < 0) {
        out.kind = ReplyKind::nil;
        return std::nullopt;
      }
      const bool paired = type == '%' || type == '|';
      const std::uint64_t items = static_cast<std::uint64_t>(count) * (paired ? 2 : 1);
      std::vector<Reply> list;
      // Grown as items arrive, never sized from the declared count alone.
      list.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(items, 64)));
      // The limit counts items, so a map under a limit of 2 keeps one pair. An attribute is
      // exempt, or its own items would add to the dropped_items of the reply that follows.
      const std::uint64_t keep = top && items_keep_ && type != '|' ? *items_keep_ : items;
      for (std::uint64_t i = 0; i < items; ++i) {
        Reply item;
        // Items past the limit are parsed all the same, since their end is found no other way.
        if (auto failure = read_reply(item, depth + 1, false)) return failure;
        if (i < keep) {
          list.push_back(std::move(item));
        } else {
          ++out.dropped_items;
        }
      }
      // The step to the described reply spends one level, so a long chain of |0 headers ends at
      // the depth limit.
      if (type == '|') {
        // The attributes are dropped; the reply they describe follows, and
        // is kept as the reply itself would be.
        return read_reply(out, depth + 1, top);
      }
      out.kind = type == '*'   ? ReplyKind::array
                 : type == '~' ? ReplyKind::set
                 : type == '>' ? ReplyKind::push
                               : ReplyKind::map;
      out.items = std::move(list);
      return std::nullopt;
    }
    default: {
      const auto byte = static_cast<unsigned char>(type);
      return protocol(fmt::format("Invalid reply from the server: unknown reply type byte 0x{:02x}.", byte));
    }
  }
}

std::variant<Reply, ReadFailure> RespReader::read() {
  Reply reply;
  if (auto failure = read_reply(reply, 1, true)) return std::move(*failure);
  return reply;
}

// Replies read before a failure are kept. A reply cut off at the end fails as a closed stream,
// because the source then returns 0.
ParsedBytes parse_resp(std::string_view bytes, std::size_t piece, std::optional<std::uint64_t> keep) {
  if (bytes.empty()) return {};
  std::size_t given = 0;
  RespReader reader([&](std::string& buffer) -> std::variant<std::size_t, ReadFailure> {
    const std::size_t n = std::min(piece, bytes.size() - given);
    buffer.append(bytes.substr(given, n));
    given += n;
    return n;
  });
  reader.set_bulk_keep(keep);
  reader.set_items_keep(keep);
  ParsedBytes parsed;
  // Both tests are needed: with one big piece all bytes are given while later replies still wait
  // in the buffer, and with small pieces the buffer can be empty between replies.
  while (given < bytes.size() || reader.buffered() > 0) {
    auto next = reader.read();
    if (auto* failure = std::get_if<ReadFailure>(&next)) {
      parsed.failure = std::move(*failure);
      break;
    }
    parsed.replies.push_back(std::move(std::get<Reply>(next)));
  }
  return parsed;
}

}  // namespace cv::redis
