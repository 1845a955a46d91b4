/*
 * Encodes requests of version 4 of the CQL native protocol and decodes the server's answers.
 * Received bytes go into FrameReader::feed, and next() hands out whole frames with the tracing id,
 * warnings and payload already taken off the body. That body then goes to read_result, which keeps
 * rows as raw bytes for collect_result_rows, or to decode_result_page, which turns them straight
 * into cells. Reads go through a bounds-checked cursor, and counts are checked against the bytes
 * left before memory is reserved. Separate allowances for metadata and for rows limit what one
 * body may grow into.
 */
#include "engines/cassandra/protocol.hpp"

#include <bit>
#include <cstring>

#include <fmt/format.h>

namespace cv::cassandra {
namespace {

// Both are protocol version 4; the top bit marks a frame as a response.
constexpr std::uint8_t kRequestVersion = 0x04;
constexpr std::uint8_t kResponseVersion = 0x84;

AppError broken(std::string_view what) {
  return AppError::internal(fmt::format("The server sent a broken frame: {}", what));
}

void put_u8(std::string& o, std::uint8_t v) { o.push_back(static_cast<char>(v)); }
// The protocol sends the high byte first: 0x1234 goes out as 12 34. put_u32 keeps that order by
// sending its upper half first.
void put_u16(std::string& o, std::uint16_t v) {
  put_u8(o, static_cast<std::uint8_t>(v >> 8));
  put_u8(o, static_cast<std::uint8_t>(v));
}
void put_u32(std::string& o, std::uint32_t v) {
  put_u16(o, static_cast<std::uint16_t>(v >> 16));
  put_u16(o, static_cast<std::uint16_t>(v));
}
// The two-byte length reaches 65535 at most, so text that can be longer, such as a statement, goes
// through put_long_string.
void put_string(std::string& o, std::string_view s) {
  put_u16(o, static_cast<std::uint16_t>(s.size()));
  o += s;
}
void put_long_string(std::string& o, std::string_view s) {
  put_u32(o, static_cast<std::uint32_t>(s.size()));
  o += s;
}
void put_short_bytes(std::string& o, std::string_view s) { put_string(o, s); }
// Null is the length -1 with no bytes after it, while an empty value is the length 0. The two stay
// distinct for the server.
void put_value(std::string& o, const std::optional<std::string>& v) {
  if (!v) {
    put_u32(o, 0xFFFFFFFFu);
    return;
  }
  put_long_string(o, *v);
}

// Puts the nine header bytes before the body: version, flags, two for the stream, opcode and four
// for the body's length. The length does not count the header.
std::string frame(std::int16_t stream, Opcode op, std::uint8_t flags, std::string_view body) {
  std::string o;
  o.reserve(kFrameHeaderSize + body.size());
  put_u8(o, kRequestVersion);
  put_u8(o, flags);
  put_u16(o, static_cast<std::uint16_t>(stream));
  put_u8(o, static_cast<std::uint8_t>(op));
  put_u32(o, static_cast<std::uint32_t>(body.size()));
  o += body;
  return o;
}

// Optional fields follow the flags byte in a fixed order, with nothing but the flags to tell which
// are there, so each bit must agree with what is written below. Two values and a page size give
// 0x01 | 0x04 = 0x05, then the count 2, the values and the page size.
void put_parameters(std::string& o, const QueryParameters& p) {
  put_u16(o, static_cast<std::uint16_t>(p.consistency));
  std::uint8_t flags = 0;
  if (!p.values.empty()) flags |= 0x01;
  if (p.skip_metadata) flags |= 0x02;
  if (p.page_size) flags |= 0x04;
  if (p.paging_state) flags |= 0x08;
  if (p.serial_consistency) flags |= 0x10;
  put_u8(o, flags);
  if (!p.values.empty()) {
    put_u16(o, static_cast<std::uint16_t>(p.values.size()));
    for (const auto& v : p.values) put_value(o, v);
  }
  if (p.page_size) put_u32(o, static_cast<std::uint32_t>(*p.page_size));
  if (p.paging_state) put_long_string(o, *p.paging_state);
  if (p.serial_consistency) put_u16(o, static_cast<std::uint16_t>(*p.serial_consistency));
}

// A cursor over bytes it does not own, so the text behind `s` must outlive it. `at` never passes
// the end, which keeps left() from wrapping, and `what` names the part being read in error
// messages.
struct In {
  std::string_view s;
  std::size_t at = 0;
  std::string_view what = "the body";

  std::size_t left() const { return s.size() - at; }
  // Compares with left() instead of adding to `at`, so a huge n cannot overflow. A failed take
  // moves nothing, and the view returned points into `s`.
  Result<std::string_view> take(std::size_t n) {
    if (n > left()) return std::unexpected(broken(fmt::format("{} ends early", what)));
    auto r = s.substr(at, n);
    at += n;
    return r;
  }
  // Reads n bytes, high byte first; n may be at most 8 to fit the result. u16() and i32() are
  // built on it.
  Result<std::uint64_t> be(std::size_t n) {
    auto b = take(n);
    if (!b) return std::unexpected(b.error());
    std::uint64_t v = 0;
    for (unsigned char c : *b) v = (v << 8) | c;
    return v;
  }
  Result<std::uint16_t> u16() {
    auto v = be(2);
    if (!v) return std::unexpected(v.error());
    return static_cast<std::uint16_t>(*v);
  }
  Result<std::int32_t> i32() {
    auto v = be(4);
    if (!v) return std::unexpected(v.error());
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(*v));
  }
  Result<std::string> string() {
    auto n = u16();
    if (!n) return std::unexpected(n.error());
    auto b = take(*n);
    if (!b) return std::unexpected(b.error());
    return std::string(*b);
  }
  Result<std::string> long_string() {
    auto n = i32();
    if (!n) return std::unexpected(n.error());
    if (*n < 0) return std::unexpected(broken(fmt::format("{} has a negative length", what)));
    auto b = take(static_cast<std::size_t>(*n));
    if (!b) return std::unexpected(b.error());
    return std::string(*b);
  }
  // Any negative length, not just -1, reads as null; a length of 0 gives an empty value.
  Result<std::optional<std::string>> bytes() {
    auto n = i32();
    if (!n) return std::unexpected(n.error());
    if (*n < 0) return std::optional<std::string>{};
    auto b = take(static_cast<std::size_t>(*n));
    if (!b) return std::unexpected(b.error());
    return std::optional<std::string>{std::string(*b)};
  }
};

// Returns the error from the enclosing function or lambda, else declares `var` with the value. It
// expands to several statements, so it needs a block around it and cannot be the sole body of an
// `if`. It also declares a second name, so `var` must be new in its scope.
#define CQL_TAKE(var, expr)                                \
  auto var##_r = (expr);                                 \
  if (!var##_r) return std::unexpected(var##_r.error()); \
  auto var = std::move(*var##_r)

// What decoding one frame may still build, in bytes of the structures it
// makes (column types, columns, rows and cells), charged before they are
// made. Held, a type or a value costs far more than it takes on the wire,
// so this is what keeps a frame from standing for many times its size.
class Allowance {
 public:
  // limit_ stays as it was set, for the error message and as the cap in give_back; only left_
  // moves.
  explicit Allowance(std::uint64_t limit) : limit_(limit), left_(limit) {}

  // Compares before subtracting, so the unsigned remainder cannot wrap, and a refused charge takes
  // nothing. With 40 bytes left, a charge of 50 fails and the 40 remain.
  Result<void> take(std::uint64_t bytes) {
    if (bytes > left_) {
      return std::unexpected(broken(fmt::format("its result would take more than {} MiB to hold", limit_ >> 20)));
    }
    left_ -= bytes;
    return {};
  }
  // Returns what a value held only while it became a cell took.
  void give_back(std::uint64_t bytes) { left_ = std::min(limit_, left_ + bytes); }
  std::uint64_t left() const { return left_; }

 private:
  std::uint64_t limit_;
  std::uint64_t left_;
};

// `charged` lives only inside the `if`, so this can be used several times in one block.
#define CQL_CHARGE(allowance, bytes) \
  if (auto charged = (allowance).take(bytes); !charged) return std::unexpected(charged.error())

// One type; the node itself is charged by whoever holds it, its parameters
// and names here, before they are made.
Result<CqlType> read_type(In& in, int depth, Allowance& allowance) {
  // A nested list costs just two bytes a level on the wire, so without this bound a frame could
  // drive the recursion as deep as it liked. The column's own type is depth 0, so depths up to 32
  // pass.
  if (depth > 32) return std::unexpected(broken("a column type nests too deep"));
  CQL_TAKE(id, in.u16());
  // Indexed by the type id, so the order matters. The entries at 0 and 0x000A only fill their
  // places: id 0 is handled just below, and 0x000A is turned away and ends as an unknown type.
  static constexpr CqlKind kNative[] = {
      CqlKind::blob, CqlKind::ascii, CqlKind::bigint, CqlKind::blob, CqlKind::boolean, CqlKind::counter,
      CqlKind::decimal, CqlKind::double_, CqlKind::float_, CqlKind::int_, CqlKind::text, CqlKind::timestamp,
      CqlKind::uuid, CqlKind::text, CqlKind::varint, CqlKind::timeuuid, CqlKind::inet, CqlKind::date,
      CqlKind::time, CqlKind::smallint, CqlKind::tinyint, CqlKind::duration};
  if (id == 0x0000) {
    CQL_TAKE(name, in.string());
    // A vector class names its element class inside, one more node each.
    std::uint64_t nodes = 0;
    for (std::size_t at = name.find('('); at != std::string::npos; at = name.find('(', at + 1)) ++nodes;
    // Charged before the name is parsed: two opening brackets charge two nodes, none charges
    // nothing.
    CQL_CHARGE(allowance, nodes * sizeof(CqlType));
    return custom_cql_type(name);
  }
  if (id < std::size(kNative) && id != 0x000A) return CqlType::of(kNative[id]);
  CqlType t;
  // Each parameter takes at least its two id bytes.
  auto make_params = [&](std::size_t n) -> Result<void> {
    // Checked before the reserve, so a count alone cannot claim memory: 500 parameters need 1000
    // bytes, and are refused when 600 are left.
    if (n * 2 > in.left()) return std::unexpected(broken(fmt::format("{} type parameters do not fit", n)));
    CQL_CHARGE(allowance, n * sizeof(CqlType));
    t.params.reserve(n);
    return {};
  };
  switch (id) {
    case 0x0020: case 0x0022: case 0x0021: {
      t.kind = id == 0x0020 ? CqlType::Kind::list : id == 0x0022 ? CqlType::Kind::set : CqlType::Kind::map;
      // A map has its key type and then its value type; a list or set has just the element type.
      const std::size_t n = id == 0x0021 ? 2 : 1;
      if (auto ok = make_params(n); !ok) return std::unexpected(ok.error());
      for (std::size_t i = 0; i < n; ++i) {
        CQL_TAKE(p, read_type(in, depth + 1, allowance));
        t.params.push_back(std::move(p));
      }
      return t;
    }
    case 0x0030: {
      t.kind = CqlType::Kind::udt;
      CQL_TAKE(ks, in.string());
      CQL_TAKE(name, in.string());
      CQL_TAKE(n, in.u16());
      // Covers both names and the string objects for n fields. The text of each field name is
      // charged in the loop, once its length is known.
      CQL_CHARGE(allowance, ks.size() + name.size() + std::uint64_t{n} * sizeof(std::string));
      t.keyspace = ks;
      t.name = name;
      if (auto ok = make_params(n); !ok) return std::unexpected(ok.error());
      t.field_names.reserve(n);
      for (unsigned i = 0; i < n; ++i) {
        CQL_TAKE(field, in.string());
        CQL_CHARGE(allowance, field.size());
        CQL_TAKE(ft, read_type(in, depth + 1, allowance));
        // Names and types are pushed in pairs, so index i means the same field in both vectors.
        t.field_names.push_back(std::move(field));
        t.params.push_back(std::move(ft));
      }
      return t;
    }
    case 0x0031: {
      t.kind = CqlType::Kind::tuple;
      CQL_TAKE(n, in.u16());
      if (auto ok = make_params(n); !ok) return std::unexpected(ok.error());
      for (unsigned i = 0; i < n; ++i) {
        CQL_TAKE(ct, read_type(in, depth + 1, allowance));
        t.params.push_back(std::move(ct));
      }
      return t;
    }
    // Nothing tells how many bytes an unknown type takes, so reading cannot go on past it.
    default:
      return std::unexpected(broken(fmt::format("unknown column type 0x{:04x}", id)));
  }
}

// Column specifications after the metadata's flags and count.
Result<std::vector<ColumnSpec>> read_columns(In& in, std::int32_t flags, std::int32_t count, Allowance& allowance) {
  std::vector<ColumnSpec> cols;
  std::string ks, table;
  // With this flag the keyspace and table come once, ahead of the columns; without it each column
  // carries its own pair.
  if (flags & 0x0001) {
    CQL_TAKE(k, in.string());
    CQL_TAKE(t, in.string());
    ks = k;
    table = t;
  }
  // Each column takes at least a name length and a type id.
  if (count < 0 || static_cast<std::uint64_t>(count) * 4 > in.left()) {
    return std::unexpected(broken(fmt::format("{} columns do not fit in the frame", count)));
  }
  // The count is bounded by the frame at this point, so the product cannot overflow.
  CQL_CHARGE(allowance, static_cast<std::uint64_t>(count) * sizeof(ColumnSpec));
  cols.reserve(static_cast<std::size_t>(count));
  for (std::int32_t i = 0; i < count; ++i) {
    ColumnSpec c;
    if (flags & 0x0001) {
      // Every column holds its own copy of the shared names.
      CQL_CHARGE(allowance, ks.size() + table.size());
      c.keyspace = ks;
      c.table = table;
    } else {
      // These names are sent anew for each column, so they grow with the body and need no extra
      // charge.
      CQL_TAKE(k, in.string());
      CQL_TAKE(t, in.string());
      c.keyspace = k;
      c.table = t;
    }
    CQL_TAKE(name, in.string());
    // The type's own node is part of the ColumnSpec charged above; read_type charges what hangs
    // below it.
    CQL_TAKE(type, read_type(in, 0, allowance));
    c.name = std::move(name);
    c.type = std::move(type);
    cols.push_back(std::move(c));
  }
  return cols;
}

// The metadata of a Rows result and its row count, checked to fit the body;
// `in` is left at the first row.
Result<std::int32_t> read_rows_head(In& in, RowsResult& r, std::uint64_t& width, Allowance& allowance) {
  CQL_TAKE(flags, in.i32());
  CQL_TAKE(count, in.i32());
  // The paging state lies between the column count and the column specs, so it has to be read
  // before them.
  if (flags & 0x0002) {
    CQL_TAKE(state, in.bytes());
    r.paging_state = state.value_or("");
  }
  // With this flag the server leaves the column specs out. The count still gives the width of a
  // row, so r.columns can be empty while rows have cells; the decoders compare the two before they
  // use a column's type.
  if (flags & 0x0004) {
    if (count < 0) return std::unexpected(broken("a negative column count"));
  } else {
    CQL_TAKE(cols, read_columns(in, flags, count, allowance));
    r.columns = std::move(cols);
  }
  CQL_TAKE(rows, in.i32());
  width = static_cast<std::uint64_t>(count);
  // Each cell takes at least its four length bytes: 1000 rows of 3 columns need 12000 bytes. Both
  // counts come from signed 32-bit numbers, so even at their largest the product stays just under
  // 2^64 and cannot wrap.
  if (rows < 0 || static_cast<std::uint64_t>(rows) * width * 4 > in.left()) {
    return std::unexpected(broken(fmt::format("{} rows do not fit in the frame", rows)));
  }
  // A row of no columns takes no bytes, so the check above cannot bound its
  // count; no statement answers rows without columns.
  if (width == 0 && rows > 0) return std::unexpected(broken(fmt::format("{} rows have no columns", rows)));
  in.what = "a row";
  return rows;
}

// Keeps the cells as raw bytes; types are applied later by collect_result_rows. Columns are
// charged to `metadata`, rows and their contents to `allowance`, so neither uses up the other's
// share.
Result<void> read_rows(In& in, RowsResult& r, Allowance& metadata, Allowance& allowance) {
  std::uint64_t width = 0;
  CQL_TAKE(rows, read_rows_head(in, r, width, metadata));
  using RawRow = std::vector<std::optional<std::string>>;
  // Pays for the row vectors and all their slots in one go, before the reserve. The contents of
  // the cells are charged as they are read.
  CQL_CHARGE(allowance, static_cast<std::uint64_t>(rows) * (sizeof(RawRow) + width * sizeof(RawRow::value_type)));
  r.rows.reserve(static_cast<std::size_t>(rows));
  for (std::int32_t i = 0; i < rows; ++i) {
    RawRow row;
    row.reserve(static_cast<std::size_t>(width));
    for (std::uint64_t c = 0; c < width; ++c) {
      CQL_TAKE(v, in.bytes());
      if (v) CQL_CHARGE(allowance, v->size());
      row.push_back(std::move(v));
    }
    r.rows.push_back(std::move(row));
  }
  return {};
}

// The heap bytes of a cell's texts; short ones live inside the cell.
std::uint64_t cell_text_bytes(const Cell& cell) {
  // The capacity of an empty string is what fits inside the object itself. Where that is 15, a
  // string with capacity 15 counts 0 and one with capacity 30 counts 31, its closing NUL included.
  static const std::size_t kInline = std::string().capacity();
  const auto heap = [](const std::string& s) -> std::uint64_t { return s.capacity() > kInline ? s.capacity() + 1 : 0; };
  if (const auto* t = cell.get_if<Cell::Text>()) return heap(t->value);
  if (const auto* n = cell.get_if<Cell::Number>()) return heap(n->value);
  if (const auto* t = cell.get_if<Cell::Temporal>()) return heap(t->value);
  if (const auto* j = cell.get_if<Cell::Json>()) return heap(j->value);
  if (const auto* b = cell.get_if<Cell::Binary>()) return heap(b->head_hex);
  return 0;
}

AppError unreadable(const AppError& e) {
  return AppError::internal(fmt::format("Could not read the result: {}", e.message));
}

// One raw row as values, each decoded by its column's type.
Result<ValueRow> decode_row(const RowsResult& rows, const std::vector<std::optional<std::string>>& raw,
                            Allowance& allowance) {
  // Happens when the result came without column specs: there is then no type to decode the cells
  // by.
  if (raw.size() != rows.columns.size()) return std::unexpected(AppError::internal("a row does not match its columns"));
  CQL_CHARGE(allowance, sizeof(ValueRow) + raw.size() * sizeof(ValueRow::value_type));
  ValueRow row;
  row.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // A null never reaches the decoder; it becomes an empty entry, so the cells after it keep
    // their positions.
    if (!raw[i]) {
      row.emplace_back();
      continue;
    }
    const auto* p = reinterpret_cast<const std::uint8_t*>(raw[i]->data());
    // The decoder works on a copy of what is left, and the difference is charged afterwards: 1000
    // left and a budget that comes back as 940 charge 60.
    std::uint64_t budget = allowance.left();
    CQL_TAKE(v, decode_cql_value(rows.columns[i].type, {p, raw[i]->size()}, &budget));
    CQL_CHARGE(allowance, allowance.left() - budget);
    row.emplace_back(std::move(v));
  }
  return row;
}

}  // namespace

// Needs just the nine header bytes, so a bad frame is refused before its body is waited for.
Result<FrameHeader> read_frame_header(std::span<const std::uint8_t> b) {
  if (b.size() < kFrameHeaderSize) return std::unexpected(broken("the header is cut"));
  if (b[0] != kResponseVersion) {
    return std::unexpected(broken(fmt::format("version byte 0x{:02x} is not a version 4 response", b[0])));
  }
  FrameHeader h;
  h.flags = b[1];
  // Goes through a signed 16-bit value, so FF FF reads as -1, the stream the protocol uses for
  // events.
  h.stream = static_cast<std::int16_t>((b[2] << 8) | b[3]);
  // Opcodes run up to 0x10 with a gap at 0x04. Checking before the cast keeps unknown numbers out
  // of the enum.
  if (b[4] > 0x10 || b[4] == 0x04) return std::unexpected(broken(fmt::format("unknown opcode 0x{:02x}", b[4])));
  h.opcode = static_cast<Opcode>(b[4]);
  h.length = (std::uint32_t{b[5]} << 24) | (std::uint32_t{b[6]} << 16) | (std::uint32_t{b[7]} << 8) | b[8];
  // Refused on the length alone, so the reader does not gather such a body first. Exactly 256 MiB
  // still passes.
  if (h.length > kMaxFrameBody) {
    return std::unexpected(broken(fmt::format("a body of {} bytes is over the 256 MiB limit", h.length)));
  }
  if (h.flags & frame_flag::compression) return std::unexpected(broken("it is compressed, which was not asked for"));
  return h;
}

// The bytes may end anywhere, even inside a header. One feed can complete several frames, so
// next() is to be called until it gives an empty optional.
void FrameReader::feed(std::span<const std::uint8_t> bytes) {
  // Drop the frames already handed out, so a connection whose reads always
  // end inside a frame does not keep every earlier frame.
  if (used_ > 0) {
    pending_.erase(0, used_);
    used_ = 0;
  }
  pending_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// An empty optional means that more bytes are needed, and nothing has been consumed; the header is
// then read again on the next call. An error means that the frame itself is bad.
Result<std::optional<Frame>> FrameReader::next() {
  std::string_view rest = std::string_view(pending_).substr(used_);
  if (rest.size() < kFrameHeaderSize) return std::optional<Frame>{};
  CQL_TAKE(h, read_frame_header({reinterpret_cast<const std::uint8_t*>(rest.data()), kFrameHeaderSize}));
  if (rest.size() - kFrameHeaderSize < h.length) return std::optional<Frame>{};
  In in{rest.substr(kFrameHeaderSize, h.length)};
  // Counted as used before the parts below are read, so a later call does not meet the same frame
  // again if one of them fails. The buffer itself is untouched, so `in` stays valid.
  used_ += kFrameHeaderSize + h.length;
  Frame f;
  f.header = h;
  // The tracing id, the warnings and the custom payload precede the body in this order, and each
  // is there only if its flag is set. What is left after them is the body proper.
  if (h.flags & frame_flag::tracing) {
    CQL_TAKE(id, in.take(16));
    f.tracing_id = std::string(id);
  }
  if (h.flags & frame_flag::warning) {
    CQL_TAKE(n, in.u16());
    for (unsigned i = 0; i < n; ++i) {
      CQL_TAKE(w, in.string());
      f.warnings.push_back(std::move(w));
    }
  }
  if (h.flags & frame_flag::custom_payload) {
    // The payload is not kept. It is read only to find where the body starts.
    CQL_TAKE(n, in.u16());
    for (unsigned i = 0; i < n; ++i) {
      CQL_TAKE(k, in.string());
      CQL_TAKE(v, in.bytes());
    }
  }
  if (used_ == pending_.size()) {
    // The last frame read takes the buffer over instead of a copy, so a
    // large body is held once.
    pending_.erase(0, pending_.size() - (in.s.size() - in.at));
    // The erase has left just the body. For 109 bytes holding one frame with a tracing id, 84 are
    // left unread, so 25 went: 9 of header and 16 of id. `in` must not be read after it, as its
    // view points into the changed buffer.
    f.body = std::move(pending_);
    // A moved-from string has no specified content, so it is emptied before feed() appends to it
    // again.
    pending_.clear();
    used_ = 0;
  } else {
    // Bytes of a later frame follow in the buffer, so this body is copied out and the buffer stays
    // for the next call.
    f.body = std::string(in.s.substr(in.at));
  }
  return std::optional<Frame>{std::move(f)};
}

std::string encode_startup(std::int16_t stream, std::string_view driver_name, std::string_view driver_version,
                           std::string_view application_name) {
  std::string body;
  // Must equal the number of pairs in the list below, since the server reads that many.
  put_u16(body, 4);
  for (auto [k, v] : {std::pair<std::string_view, std::string_view>{"CQL_VERSION", "3.0.0"},
                      {"DRIVER_NAME", driver_name},
                      {"DRIVER_VERSION", driver_version},
                      {"APPLICATION_NAME", application_name}}) {
    put_string(body, k);
    put_string(body, v);
  }
  return frame(stream, Opcode::startup, 0, body);
}

std::string encode_options(std::int16_t stream) { return frame(stream, Opcode::options, 0, ""); }

// The token is that of SASL PLAIN: an empty authorization identity, a NUL, the user, a NUL and the
// password. User "a" with password "b" gives the four bytes 00 61 00 62.
std::string encode_auth_response(std::int16_t stream, std::string_view user, std::string_view password) {
  std::string token;
  token.push_back('\0');
  token += user;
  token.push_back('\0');
  token += password;
  std::string body;
  put_long_string(body, token);
  return frame(stream, Opcode::auth_response, 0, body);
}

std::string encode_query(std::int16_t stream, std::string_view cql, const QueryParameters& p, bool tracing) {
  std::string body;
  put_long_string(body, cql);
  put_parameters(body, p);
  return frame(stream, Opcode::query, tracing ? frame_flag::tracing : 0, body);
}

std::string encode_prepare(std::int16_t stream, std::string_view cql) {
  std::string body;
  put_long_string(body, cql);
  return frame(stream, Opcode::prepare, 0, body);
}

// Differs from encode_query only in what comes first: the id from a prepare, with a two-byte
// length, in place of the statement's text. Both share the layout of the parameters.
std::string encode_execute(std::int16_t stream, std::string_view prepared_id, const QueryParameters& p,
                           bool tracing) {
  std::string body;
  put_short_bytes(body, prepared_id);
  put_parameters(body, p);
  return frame(stream, Opcode::execute, tracing ? frame_flag::tracing : 0, body);
}

Result<std::string> encode_batch(std::int16_t stream, const std::vector<BatchStatement>& statements,
                                 Consistency consistency, std::optional<Consistency> serial, bool tracing) {
  // The count travels in two bytes, so a larger batch would be sent with a wrong count.
  if (statements.size() > 0xFFFF) {
    return std::unexpected(AppError::invalid_input(
        fmt::format("A batch holds at most 65535 statements, not {}.", statements.size())));
  }
  std::string body;
  put_u8(body, 0);  // logged
  put_u16(body, static_cast<std::uint16_t>(statements.size()));
  for (const auto& s : statements) {
    // The byte in front tells the server how to read the entry: 1 for a prepared id, 0 for
    // statement text.
    if (s.prepared_id) {
      put_u8(body, 1);
      put_short_bytes(body, *s.prepared_id);
    } else {
      put_u8(body, 0);
      put_long_string(body, s.cql);
    }
    // Written even when it is 0, unlike in put_parameters, since a batch entry has no flags to say
    // that values are absent.
    put_u16(body, static_cast<std::uint16_t>(s.values.size()));
    for (const auto& v : s.values) put_value(body, v);
  }
  put_u16(body, static_cast<std::uint16_t>(consistency));
  // The same bit as in put_parameters announces the serial consistency that follows.
  put_u8(body, serial ? 0x10 : 0);
  if (serial) put_u16(body, static_cast<std::uint16_t>(*serial));
  return frame(stream, Opcode::batch, tracing ? frame_flag::tracing : 0, body);
}

// Reads the code and the message only. Some errors carry more fields after them, so leftover bytes
// are not refused here.
Result<ServerError> read_error(std::string_view body) {
  In in{body, 0, "the error"};
  CQL_TAKE(code, in.i32());
  CQL_TAKE(message, in.string());
  return ServerError{code, std::move(message)};
}

// Grows with the body, plus a fixed slack so that a tiny result is not refused for the size of its
// structures alone.
std::uint64_t decoded_allowance(std::size_t body_size) {
  return kDecodedPerBodyByte * body_size + kDecodedSlack;
}

std::uint64_t metadata_allowance(std::size_t body_size) {
  return kMetadataPerBodyByte * body_size + kDecodedSlack;
}

// Expects the body as next() leaves it, starting at the result kind. Rows come back undecoded.
Result<ResultMessage> read_result(std::string_view body) {
  In in{body, 0, "the result"};
  Allowance metadata(metadata_allowance(body.size()));
  Allowance allowance(decoded_allowance(body.size()));
  CQL_TAKE(kind, in.i32());
  ResultMessage m;
  switch (kind) {
    case 1: m.kind = ResultMessage::Kind::void_; break;
    case 2: {
      m.kind = ResultMessage::Kind::rows;
      if (auto ok = read_rows(in, m.rows, metadata, allowance); !ok) return std::unexpected(ok.error());
      break;
    }
    case 3: {
      m.kind = ResultMessage::Kind::set_keyspace;
      CQL_TAKE(ks, in.string());
      m.keyspace = std::move(ks);
      break;
    }
    case 4: {
      m.kind = ResultMessage::Kind::prepared;
      CQL_TAKE(id, in.string());
      m.prepared.id = std::move(id);
      CQL_TAKE(flags, in.i32());
      CQL_TAKE(count, in.i32());
      CQL_TAKE(pk_count, in.i32());
      // Each index takes two bytes, so the count is held to what the frame can contain before the
      // loop starts.
      if (pk_count < 0 || static_cast<std::uint64_t>(pk_count) * 2 > in.left()) {
        return std::unexpected(broken("the partition key indexes do not fit"));
      }
      for (std::int32_t i = 0; i < pk_count; ++i) {
        CQL_TAKE(ix, in.u16());
        // Kept in the order sent, that of the partition key's columns; each is the position of a
        // bind marker.
        m.prepared.partition_key_indexes.push_back(ix);
      }
      // Uses the flags and count read before the key indexes, because the indexes lie between them
      // and the marker specs.
      CQL_TAKE(markers, read_columns(in, flags, count, metadata));
      m.prepared.markers = std::move(markers);
      CQL_TAKE(rflags, in.i32());
      CQL_TAKE(rcount, in.i32());
      // A statement that answers no rows has no result columns; the flag says so, and its count is
      // then not used.
      if (!(rflags & 0x0004)) {
        CQL_TAKE(cols, read_columns(in, rflags, rcount, metadata));
        m.prepared.columns = std::move(cols);
      }
      break;
    }
    case 5: {
      m.kind = ResultMessage::Kind::schema_change;
      CQL_TAKE(change, in.string());
      CQL_TAKE(target, in.string());
      CQL_TAKE(ks, in.string());
      m.change_type = std::move(change);
      m.target = std::move(target);
      m.change_keyspace = std::move(ks);
      // A change to a keyspace has no further name; other targets name what changed inside it.
      if (m.target != "KEYSPACE") {
        CQL_TAKE(name, in.string());
        m.change_name = std::move(name);
        // Functions and aggregates carry their argument types after the name.
      }
      // Returns past the check for leftover bytes below, which those argument types would fail.
      return m;
    }
    default:
      return std::unexpected(broken(fmt::format("unknown result kind {}", kind)));
  }
  // Leftover bytes mean that the body was read by the wrong layout, so the values are not to be
  // relied on.
  if (in.left() != 0) return std::unexpected(broken(fmt::format("{} bytes follow the result", in.left())));
  return m;
}

// A result of another kind gives an empty list, not an error. Otherwise it is all or nothing: one
// value that fails to decode fails the call.
Result<std::vector<ValueRow>> collect_result_rows(const ResultMessage& result) {
  std::vector<ValueRow> out;
  if (result.kind != ResultMessage::Kind::rows) return out;
  // Kept as values, not cells: an element sent in four length bytes is a
  // whole value held, so the rows' share is counted from that.
  std::uint64_t sent = 0;
  for (const auto& raw : result.rows.rows) {
    // A null still took its four length bytes: a row with a 10-byte value and a null counts 14 + 4
    // = 18.
    for (const auto& value : raw) sent += 4 + (value ? value->size() : 0);
  }
  Allowance allowance(kDecodedSlack + sent * (sizeof(CqlValue) / 4));
  out.reserve(result.rows.rows.size());
  for (const auto& raw : result.rows.rows) {
    auto row = decode_row(result.rows, raw, allowance);
    if (!row) return std::unexpected(unreadable(row.error()));
    out.push_back(std::move(*row));
  }
  return out;
}

Result<DecodedPage> decode_result_page(const Frame& frame, std::uint64_t text_limit, std::uint64_t binary_limit) {
  DecodedPage page;
  page.warnings = frame.warnings;
  // A separate cursor looks at the kind only. The one for the rows starts at offset 4, just past
  // it.
  In kind_in{frame.body, 0, "the result"};
  auto kind = kind_in.i32();
  if (!kind) return std::unexpected(unreadable(kind.error()));
  if (*kind != static_cast<std::int32_t>(ResultMessage::Kind::rows)) {
    // Decoded only to check it: a broken answer still fails, while a good one leaves a page with
    // nothing but its warnings.
    auto result = read_result(frame.body);
    if (!result) return std::unexpected(unreadable(result.error()));
    return page;
  }
  // Rows are decoded straight from the body, without a copy of each value.
  In in{frame.body, 4, "the result"};
  Allowance metadata(metadata_allowance(frame.body.size()));
  Allowance allowance(decoded_allowance(frame.body.size()));
  const auto refused = [](const AppError& e) { return std::unexpected(unreadable(e)); };
  RowsResult rows;
  std::uint64_t width = 0;
  auto count = read_rows_head(in, rows, width, metadata);
  if (!count) return refused(count.error());
  // Without column specs there are cells but no types. This must come before the loop, which looks
  // up rows.columns by cell position.
  if (width != rows.columns.size()) return refused(AppError::internal("a row does not match its columns"));
  page.rows_result = true;
  page.paging_state = rows.paging_state;
  // The page's columns are a second copy beside rows.columns, so they are charged on top of it.
  if (auto ok = metadata.take(rows.columns.size() * sizeof(ColumnMeta)); !ok) return refused(ok.error());
  page.columns.reserve(rows.columns.size());
  for (const auto& c : rows.columns) {
    std::string name = cql_type_name(c.type);
    if (auto ok = metadata.take(c.name.size() + name.size()); !ok) return refused(ok.error());
    bool numeric = is_numeric_cql_type(name);
    page.columns.push_back({c.name, std::move(name), numeric});
  }
  // Pays for all rows and cell slots before the reserve; from here on only values and cell texts
  // are charged.
  if (auto ok = allowance.take(static_cast<std::uint64_t>(*count) * (sizeof(CellRow) + width * sizeof(Cell))); !ok) {
    return refused(ok.error());
  }
  page.rows.reserve(static_cast<std::size_t>(*count));
  for (std::int32_t i = 0; i < *count; ++i) {
    CellRow row;
    row.reserve(static_cast<std::size_t>(width));
    for (std::uint64_t c = 0; c < width; ++c) {
      auto n = in.i32();
      if (!n) return refused(n.error());
      // A negative length is a null and has no bytes to take, so the cursor already stands at the
      // next cell.
      if (*n < 0) {
        row.push_back(cql_value_to_cell(std::nullopt, text_limit, binary_limit));
        continue;
      }
      auto bytes = in.take(static_cast<std::size_t>(*n));
      if (!bytes) return refused(bytes.error());
      const auto* p = reinterpret_cast<const std::uint8_t*>(bytes->data());
      // The value is held only until it is a cell; the cell's text stays.
      std::uint64_t budget = allowance.left();
      auto value = decode_cql_value(rows.columns[c].type, {p, bytes->size()}, &budget);
      if (!value) return refused(value.error());
      // With 1000 left, a value that uses 300 brings the budget to 700, so 300 is held and charged
      // while the cell is made. It is then given back, and a cell text of 41 heap bytes leaves
      // 959. Large values thus count one at a time, and only what the page keeps adds up.
      const std::uint64_t held = allowance.left() - budget;
      if (auto ok = allowance.take(held); !ok) return refused(ok.error());
      Cell cell = cql_value_to_cell(std::optional<CqlValue>(std::move(*value)), text_limit, binary_limit);
      allowance.give_back(held);
      if (auto ok = allowance.take(cell_text_bytes(cell)); !ok) return refused(ok.error());
      row.push_back(std::move(cell));
    }
    page.rows.push_back(std::move(row));
  }
  // The check read_result makes for other results, repeated here because rows do not pass through
  // it.
  if (in.left() != 0) return std::unexpected(unreadable(broken(fmt::format("{} bytes follow the result", in.left()))));
  return page;
}

}  // namespace cv::cassandra
