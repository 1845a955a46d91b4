// The structure checks of peer BSON and wire messages.
#include "engines/mongodb/bson_check.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace cv::mongodb {
namespace {

constexpr std::size_t kHeaderSize = 16;
constexpr std::int32_t kOpReply = 1;
constexpr std::int32_t kOpQuery = 2004;
constexpr std::int32_t kOpMsg = 2013;
constexpr std::uint32_t kMoreToCome = 2;

std::int64_t int32_at(const std::uint8_t* p) {
  std::uint32_t v = 0;
  std::memcpy(&v, p, 4);
  return static_cast<std::int32_t>(v);  // little-endian hosts only, as libbson here
}

// The bytes [at, end) of one buffer, read front to back.
struct Reader {
  const std::uint8_t* data;
  std::size_t at;
  std::size_t end;

  std::size_t left() const { return end - at; }
  bool skip(std::size_t n) {
    if (n > left()) return false;
    at += n;
    return true;
  }
  // A length-prefixed value: an int32 that must be at least `least` and fit
  // in what remains after the prefix (or counted with it when `inclusive`).
  bool length(std::int64_t least, bool inclusive, std::size_t& out) {
    if (left() < 4) return false;
    const std::int64_t n = int32_at(data + at);
    const std::size_t room = inclusive ? left() : left() - 4;
    if (n < least || static_cast<std::uint64_t>(n) > room) return false;
    out = static_cast<std::size_t>(n);
    return true;
  }
  bool cstring() {
    // Keys are mostly short: a plain scan of the first bytes costs less than
    // setting up memchr for each.
    const std::size_t head = std::min<std::size_t>(left(), 16);
    for (std::size_t i = 0; i < head; ++i) {
      if (data[at + i] == 0) {
        at += i + 1;
        return true;
      }
    }
    const void* nul = std::memchr(data + at + head, 0, left() - head);
    if (!nul) return false;
    at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - data) + 1;
    return true;
  }
  // int32 length, then that many bytes ending in NUL.
  bool string() {
    std::size_t n = 0;
    if (!length(1, false, n)) return false;
    at += 4;
    if (data[at + n - 1] != 0) return false;
    at += n;
    return true;
  }
};

bool document_at(const std::uint8_t* data, std::size_t size, int depth);

// A nested document at the reader's place, its length counted with itself.
bool nested(Reader& r, int depth) {
  std::size_t n = 0;
  if (!r.length(5, true, n)) return false;
  if (!document_at(r.data + r.at, n, depth)) return false;
  r.at += n;
  return true;
}

bool element(Reader& r, std::uint8_t type, int depth) {
  switch (type) {
    case 0x01: case 0x09: case 0x11: case 0x12:  // double, date, timestamp, int64
      return r.skip(8);
    case 0x02: case 0x0D: case 0x0E:  // string, code, symbol
      return r.string();
    case 0x03: case 0x04:  // document, array
      return nested(r, depth + 1);
    case 0x05: {  // binary: length, subtype, bytes
      std::size_t n = 0;
      if (!r.length(0, false, n) || n + 5 > r.left()) return false;
      const std::uint8_t subtype = r.data[r.at + 4];
      // The old binary subtype repeats the length inside the bytes.
      if (subtype == 0x02 && (n < 4 || int32_at(r.data + r.at + 5) != static_cast<std::int64_t>(n) - 4)) {
        return false;
      }
      r.at += 5 + n;
      return true;
    }
    case 0x06: case 0x0A: case 0x7F: case 0xFF:  // undefined, null, max key, min key
      return true;
    case 0x07:
      return r.skip(12);
    case 0x08:
      if (r.left() < 1 || r.data[r.at] > 1) return false;
      return r.skip(1);
    case 0x0B:
      return r.cstring() && r.cstring();
    case 0x0C:
      return r.string() && r.skip(12);
    case 0x0F: {  // code with scope: total length, code string, scope document
      std::size_t total = 0;
      if (!r.length(4 + 5 + 5, true, total)) return false;
      Reader inner{r.data, r.at + 4, r.at + total};
      if (!inner.string() || !nested(inner, depth + 1) || inner.left() != 0) return false;
      r.at += total;
      return true;
    }
    case 0x10:
      return r.skip(4);
    case 0x13:
      return r.skip(16);
    default:
      return false;
  }
}

// The document of exactly `size` bytes at `data`.
bool document_at(const std::uint8_t* data, std::size_t size, int depth) {
  if (depth > kMaxBsonDepth || size < 5 || int32_at(data) != static_cast<std::int64_t>(size) ||
      data[size - 1] != 0) {
    return false;
  }
  // Elements end one byte short of the terminator.
  Reader r{data, 4, size - 1};
  while (r.left() > 0) {
    const std::uint8_t type = r.data[r.at++];
    if (!r.cstring() || !element(r, type, depth)) return false;
  }
  return true;
}

// Documents one after another filling [at, end) exactly.
bool document_run(const std::uint8_t* data, std::size_t at, std::size_t end, std::size_t& count) {
  Reader r{data, at, end};
  while (r.left() > 0) {
    if (!nested(r, 0)) return false;
    ++count;
  }
  return true;
}

// The body of an OP_MSG: its flags, then its sections.
bool op_msg_well_formed(std::span<const std::uint8_t> body) {
  if (body.size() < 4 + 1) return false;
  std::uint32_t flags = 0;
  std::memcpy(&flags, body.data(), 4);
  // A reply that says more replies follow (exhaust) answers no request of
  // this client.
  if (flags & kMoreToCome) return false;
  std::size_t end = body.size();
  if (flags & 1u) {  // a checksum closes the message
    if (end < 4 + 1 + 4) return false;
    end -= 4;
  }
  Reader r{body.data(), 4, end};
  int sections = 0;
  while (r.left() > 0) {
    const std::uint8_t kind = r.data[r.at++];
    if (++sections > 2 || (sections == 1 && kind != 0)) return false;
    if (kind == 0) {
      if (!nested(r, 0)) return false;
    } else if (kind == 1) {
      std::size_t n = 0;
      if (!r.length(4 + 1, true, n)) return false;
      Reader seq{r.data, r.at + 4, r.at + n};
      std::size_t docs = 0;
      if (!seq.cstring() || !document_run(seq.data, seq.at, seq.end, docs)) return false;
      r.at += n;
    } else {
      return false;
    }
  }
  return sections > 0;
}

// A message given as its header and its body, which need not lie together.
bool message_well_formed(std::span<const std::uint8_t> header, std::span<const std::uint8_t> body) {
  if (int32_at(header.data()) != static_cast<std::int64_t>(kHeaderSize + body.size())) return false;
  const std::int64_t op = int32_at(header.data() + 12);
  if (op == kOpMsg) return op_msg_well_formed(body);
  if (op == kOpReply) {
    // flags, cursor id, starting from, number returned; then the documents.
    constexpr std::size_t kFixed = 4 + 8 + 4 + 4;
    std::size_t docs = 0;
    return body.size() > kFixed && document_run(body.data(), kFixed, body.size(), docs) && docs > 0;
  }
  return false;
}

}  // namespace

bool bson_well_formed(std::span<const std::uint8_t> bytes) {
  return !bytes.empty() && document_at(bytes.data(), bytes.size(), 0);
}

bool server_message_well_formed(std::span<const std::uint8_t> m) {
  return m.size() >= kHeaderSize && message_well_formed(m.first(kHeaderSize), m.subspan(kHeaderSize));
}

bool ServerMessageWatch::header_answers_request() {
  const std::optional<Awaited> awaited = std::exchange(awaited_, std::nullopt);
  return awaited && int32_at(message_.data() + 8) == awaited->request_id &&
         int32_at(message_.data() + 12) == awaited->reply_op;
}

bool ServerMessageWatch::feed(std::span<const std::uint8_t> bytes) {
  while (!broken_ && !bytes.empty()) {
    if (message_.empty() && !awaited_) {  // nothing was asked
      broken_ = true;
      break;
    }
    const std::size_t want = message_.size() < 4 ? 4 : message_.size() < kHeaderSize ? kHeaderSize : declared_;
    std::span<const std::uint8_t> body;
    if (message_.size() == kHeaderSize && bytes.size() >= declared_ - kHeaderSize) {
      // The rest of the message came in this piece (as a reader that asks
      // for the length, then for the rest, gets it): checked where it lies,
      // not copied.
      body = bytes.first(declared_ - kHeaderSize);
      bytes = bytes.subspan(body.size());
    } else {
      const std::size_t take = std::min(want - message_.size(), bytes.size());
      message_.insert(message_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
      bytes = bytes.subspan(take);
      if (message_.size() < want) continue;
      if (want == 4) {  // the length just came; one out of bounds is refused at once
        const std::int64_t declared = int32_at(message_.data());
        broken_ = declared < static_cast<std::int64_t>(kHeaderSize) || declared > kMaxMessageBytes;
        declared_ = broken_ ? 0 : static_cast<std::size_t>(declared);
        continue;
      }
      if (want == kHeaderSize) {
        // A message that answers no awaited request, or answers in another
        // form than the request's, is refused before its body comes.
        if (!header_answers_request()) {
          broken_ = true;
          break;
        }
        if (declared_ > kHeaderSize) continue;
      }
      body = std::span<const std::uint8_t>(message_).subspan(kHeaderSize);
    }
    if (!message_well_formed(std::span<const std::uint8_t>(message_).first(kHeaderSize), body)) broken_ = true;
    message_.clear();
    // A large batch is not held on to after its message.
    if (message_.capacity() > (std::size_t{1} << 20)) std::vector<std::uint8_t>().swap(message_);
  }
  return !broken_;
}

void ServerMessageWatch::sent(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    if (out_left_ > 0) {
      const auto skip = static_cast<std::size_t>(std::min<std::uint64_t>(out_left_, bytes.size()));
      out_left_ -= skip;
      bytes = bytes.subspan(skip);
      continue;
    }
    const std::int64_t length = out_header_size_ >= 4 ? int32_at(out_header_) : 0;
    const bool op_msg = out_header_size_ >= kHeaderSize && int32_at(out_header_ + 12) == kOpMsg;
    // An OP_MSG's flags say whether it awaits an answer.
    const std::size_t want = op_msg && length >= 20 ? 20 : kHeaderSize;
    const std::size_t take = std::min(want - out_header_size_, bytes.size());
    std::memcpy(out_header_ + out_header_size_, bytes.data(), take);
    out_header_size_ += take;
    bytes = bytes.subspan(take);
    if (out_header_size_ < want) continue;
    const std::int64_t op = int32_at(out_header_ + 12);
    if (op == kOpMsg && want == kHeaderSize && int32_at(out_header_) >= 20) continue;  // its flags next
    std::uint32_t flags = 0;
    if (want == 20) std::memcpy(&flags, out_header_ + 16, 4);
    const auto id = static_cast<std::int32_t>(int32_at(out_header_ + 4));
    awaited_.reset();
    if (op == kOpQuery) awaited_ = Awaited{id, kOpReply};
    if (op == kOpMsg && !(flags & kMoreToCome)) awaited_ = Awaited{id, kOpMsg};
    const std::int64_t total = int32_at(out_header_);
    out_left_ = total > static_cast<std::int64_t>(want) ? static_cast<std::uint64_t>(total) - want : 0;
    out_header_size_ = 0;
  }
}

}  // namespace cv::mongodb
