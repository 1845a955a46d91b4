/*
 * Splits a server reply into TDS tokens and decodes row values by column type. TokenReader::next
 * parses from at_, and a column list sets columns_, which the rows after it are read by. A token
 * that fails leaves at_ at its start, so the call can be repeated when data_ holds more; a row
 * instead keeps its finished values in partial_ and is taken up by continue_row. For each value
 * read_value finds the bytes by the type's length rule and decode interprets them, with the
 * collation choosing the code page of narrow text.
 */
#include "engines/sqlserver/tokens.hpp"

#include <iconv.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "engines/sqlserver/packets.hpp"

namespace cv::sqlserver {
namespace {

using Error = std::unexpected<std::string>;

// The text is also a marker: is_cut_short looks for this beginning, so an error that more bytes
// cannot cure must not start with it.
constexpr std::string_view kCutShort = "The server's reply is cut short inside ";
Error cut_short(std::string_view what) { return Error(fmt::format("{}{}.", kCutShort, what)); }

// Bounds-checked little-endian reads over the reply.
class Cursor {
 public:
  Cursor(std::string_view data, std::size_t at) : data_(data), at_(at) {}
  std::size_t at() const { return at_; }
  // Relies on at_ never passing the end, as the unsigned difference would wrap; take checks before
  // it moves.
  std::size_t left() const { return data_.size() - at_; }
  // The result is a view into the reply, not a copy. On failure neither the position nor out
  // changes.
  bool take(std::size_t n, std::string_view& out) {
    if (n > left()) return false;
    out = data_.substr(at_, n);
    at_ += n;
    return true;
  }
  // Builds the number from the highest byte down: the bytes 34 12 give 0x12 and then 0x1234. The
  // work is done unsigned and cast to a signed T only at the end.
  template <typename T>
  bool le(T& out) {
    std::string_view b;
    if (!take(sizeof(T), b)) return false;
    std::make_unsigned_t<T> v = 0;
    for (std::size_t i = sizeof(T); i-- > 0;) v = static_cast<decltype(v)>((v << 8) | static_cast<unsigned char>(b[i]));
    out = static_cast<T>(v);
    return true;
  }
  // A text of `chars` UTF-16 units.
  bool wide(std::size_t chars, std::string& out, std::string& error) {
    // False has two meanings here: with error empty the bytes ran out, with error set they were
    // not valid UTF-16. Callers look at error to tell them apart.
    std::string_view b;
    if (!take(chars * 2, b)) return false;
    auto text = utf8_from_utf16le(b);
    if (!text) {
      error = text.error();
      return false;
    }
    out = std::move(*text);
    return true;
  }
  // The count is in UTF-16 units, so one length byte covers up to 510 bytes of text.
  bool b_varchar(std::string& out, std::string& error) {
    std::uint8_t n = 0;
    return le(n) && wide(n, out, error);
  }
  bool us_varchar(std::string& out, std::string& error) {
    std::uint16_t n = 0;
    return le(n) && wide(n, out, error);
  }

 private:
  std::string_view data_;
  std::size_t at_;
};

// Values of these types have no length in front of them in a row; their size follows from the type
// alone. The nullable forms, such as intn, carry a length byte instead.
bool is_fixed(TdsType t) {
  switch (t) {
    case TdsType::null_type: case TdsType::int1: case TdsType::bit: case TdsType::int2: case TdsType::int4:
    case TdsType::datetime4: case TdsType::flt4: case TdsType::money: case TdsType::datetime: case TdsType::flt8:
    case TdsType::money4: case TdsType::int8:
      return true;
    default:
      return false;
  }
}
// Meant for types that is_fixed accepts: the default of 8 stands for int8, flt8, money and
// datetime.
std::uint32_t fixed_size(TdsType t) {
  switch (t) {
    case TdsType::null_type: return 0;
    case TdsType::int1: case TdsType::bit: return 1;
    case TdsType::int2: return 2;
    case TdsType::int4: case TdsType::datetime4: case TdsType::flt4: case TdsType::money4: return 4;
    default: return 8;
  }
}
// In a column description these types are followed by five collation bytes. nvarchar, nchar and
// ntext have them as well, though their text is UTF-16 and decoded without them.
bool has_collation(TdsType t) {
  return t == TdsType::bigvarchar || t == TdsType::bigchar || t == TdsType::nvarchar || t == TdsType::nchar ||
         t == TdsType::text || t == TdsType::ntext;
}
bool is_narrow(TdsType t) { return t == TdsType::bigvarchar || t == TdsType::bigchar || t == TdsType::text; }

// Reads the parts in wire order: the type, its size or precision, the collation, and the table
// name of the old large types. Nothing can be left out, even if unused, because the next field
// starts where the last one ends.
std::expected<void, std::string> read_type_info(Cursor& c, ResultColumn& col) {
  std::uint8_t type = 0;
  if (!c.le(type)) return cut_short("a column description");
  // How many bytes follow depends on the type, so an unknown one cannot be skipped and ends the
  // parse.
  if (!tds_type_info(type)) return Error(fmt::format("The server sent a column of unknown type 0x{:02X}.", type));
  col.type = static_cast<TdsType>(type);
  std::string error;
  // The names are read only to move the cursor past them.
  const auto skip_names = [&](int count) {
    std::string ignored;
    for (int i = 0; i < count; ++i) {
      if (!c.b_varchar(ignored, error)) return false;
    }
    return true;
  };
  bool ok = true;
  if (is_fixed(col.type)) {
    col.size = fixed_size(col.type);
  } else {
    switch (col.type) {
      case TdsType::guid: case TdsType::intn: case TdsType::bitn: case TdsType::fltn: case TdsType::moneyn:
      case TdsType::datetimn: {
        std::uint8_t n = 0;
        ok = c.le(n);
        col.size = n;
        break;
      }
      case TdsType::decimaln: case TdsType::numericn: {
        std::uint8_t n = 0;
        ok = c.le(n) && c.le(col.precision) && c.le(col.scale);
        col.size = n;
        break;
      }
      case TdsType::daten: break;
      case TdsType::timen: case TdsType::datetime2n: case TdsType::datetimeoffsetn:
        ok = c.le(col.scale);
        // decode derives the byte length of a time from this scale, and 7 is the finest scale the
        // server has.
        if (ok && col.scale > 7) return Error(fmt::format("The server sent a time scale of {}.", col.scale));
        break;
      case TdsType::bigvarbinary: case TdsType::bigbinary: case TdsType::bigvarchar: case TdsType::bigchar:
      case TdsType::nvarchar: case TdsType::nchar: {
        std::uint16_t n = 0;
        ok = c.le(n);
        col.size = n;
        // A size of 0xFFFF marks a (max) type, whose values come in chunks and go through
        // read_plp.
        col.plp = n == 0xFFFF;
        break;
      }
      case TdsType::text: case TdsType::ntext: case TdsType::image: case TdsType::variant:
        ok = c.le(col.size);
        break;
      case TdsType::xml: {
        std::uint8_t schema = 0;
        ok = c.le(schema);
        // A non-zero byte says that a schema collection is named: two names with a one-byte
        // length, then one with a two-byte length.
        if (ok && schema != 0) {
          std::string ignored;
          ok = skip_names(2) && c.us_varchar(ignored, error);
        }
        col.plp = true;
        break;
      }
      case TdsType::udt: {
        std::uint16_t n = 0;
        std::string ignored;
        ok = c.le(n) && skip_names(3) && c.us_varchar(ignored, error);
        col.size = n;
        col.plp = n == 0xFFFF;
        break;
      }
      default: break;
    }
  }
  if (ok && has_collation(col.type)) {
    std::string_view b;
    ok = c.take(5, b);
    if (ok) std::memcpy(col.collation.data(), b.data(), 5);
  }
  // The table name comes in parts, each with its own length, after a count that may be zero.
  if (ok && (col.type == TdsType::text || col.type == TdsType::ntext || col.type == TdsType::image)) {
    std::uint8_t parts = 0;
    ok = c.le(parts);
    std::string ignored;
    for (int i = 0; ok && i < parts; ++i) ok = c.us_varchar(ignored, error);
  }
  // Has to come before the test of ok, which is false in both cases: invalid text reported as cut
  // short would look as if more bytes could help.
  if (!error.empty()) return Error(error);
  if (!ok) return cut_short("a column description");
  return {};
}

// The Windows code pages of one byte per character, whose converter keeps
// no state between bytes (1258 composes, so it is left to iconv).
bool single_byte_code_page(unsigned code_page) {
  return code_page == 437 || code_page == 850 || code_page == 874 || (code_page >= 1250 && code_page <= 1257);
}

// The UTF-8 of each byte from 0x80 up of a single-byte code page, asked of
// its converter once: a lookup per byte instead of a call per value.
struct ByteTable {
  struct Utf8 {
    std::array<char, 4> bytes{};
    std::uint8_t size = 0;  // 0: the byte means nothing in the code page
  };
  // Entry 0 is byte 0x80, so the byte 0xE9 is found at index 105.
  std::array<Utf8, 128> utf8;
};

std::unique_ptr<ByteTable> byte_table(iconv_t cd) {
  auto table = std::make_unique<ByteTable>();
  for (unsigned b = 0x80; b <= 0xFF; ++b) {
    // Puts the converter back into its initial state, so that a byte that failed cannot affect the
    // next one.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char in_byte = static_cast<char>(b);
    char* in = &in_byte;
    std::size_t in_left = 1;
    auto& entry = table->utf8[b - 0x80];
    char* dst = entry.bytes.data();
    std::size_t out_left = entry.bytes.size();
    if (iconv(cd, &in, &in_left, &dst, &out_left) != static_cast<std::size_t>(-1) && in_left == 0) {
      // The size is the room used up: 0xE9 in code page 1252 becomes the two bytes C3 A9 and
      // leaves 2 of 4. A byte that fails keeps size 0.
      entry.size = static_cast<std::uint8_t>(entry.bytes.size() - out_left);
    }
  }
  return table;
}

// Takes the cheapest way that fits: ASCII is copied, single-byte pages use a table and the rest go
// through iconv. With head set, the bytes are the start of a longer value and may end inside a
// character.
std::expected<std::string, std::string> from_code_page(std::string_view bytes, unsigned code_page, bool head = false) {
  bool ascii = true;
  for (char ch : bytes) ascii = ascii && static_cast<unsigned char>(ch) < 0x80;
  // Returns before a converter is looked up, so plain ASCII is read even for a code page that
  // iconv does not offer.
  if (ascii) return std::string(bytes);
  // Opening a converter costs far more than a short value: one per code
  // page and thread, reset before each use.
  struct Converters {
    std::vector<std::pair<unsigned, iconv_t>> open;
    // The tables are held by pointer, so they stay where they are when the vector grows.
    std::vector<std::pair<unsigned, std::unique_ptr<ByteTable>>> tables;
    ~Converters() {
      for (auto& [page, cd] : open) iconv_close(cd);
    }
  };
  // An iconv_t carries conversion state and must not be used by two threads at once, so each
  // thread has its own set, closed when the thread ends.
  thread_local Converters converters;
  // The failure value of iconv_open doubles here as "not found yet".
  iconv_t cd = reinterpret_cast<iconv_t>(-1);
  for (auto& [page, c] : converters.open) {
    if (page == code_page) cd = c;
  }
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    const std::string name = code_page == 65001 ? "UTF-8" : fmt::format("CP{}", code_page);
    cd = iconv_open("UTF-8", name.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return Error(fmt::format("Code page {} cannot be read here.", code_page));
    // Reached only with a converter that opened, so the destructor has no invalid handle to close.
    converters.open.emplace_back(code_page, cd);
  }
  if (single_byte_code_page(code_page)) {
    const ByteTable* table = nullptr;
    for (auto& [page, t] : converters.tables) {
      if (page == code_page) table = t.get();
    }
    // Built at the first value with a byte above 0x7F, once per code page and thread.
    if (table == nullptr) table = converters.tables.emplace_back(code_page, byte_table(cd)).second.get();
    std::string out;
    // A starting size, not a bound: the string still grows if many characters need three bytes, as
    // the euro sign does.
    out.reserve(bytes.size() + bytes.size() / 2);
    for (const char ch : bytes) {
      const auto b = static_cast<unsigned char>(ch);
      if (b < 0x80) {
        out += ch;
        continue;
      }
      const auto& utf8 = table->utf8[b - 0x80];
      // head plays no part here, because a one-byte character cannot be cut in two.
      if (utf8.size == 0) return Error(fmt::format("The server sent text that is not valid in code page {}.", code_page));
      out.append(utf8.bytes.data(), utf8.size);
    }
    return out;
  }
  // An earlier value may have failed or ended inside a character, and its leftover state would
  // spoil this one.
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  // Four bytes out for each byte in leaves room to convert in a single call; the resize at the end
  // drops what was not used.
  std::string out(bytes.size() * 4, '\0');
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size(), out_left = out.size();
  char* dst = out.data();
  const std::size_t r = iconv(cd, &in, &in_left, &dst, &out_left);
  // EINVAL means that the input ended inside a character, with all before it already written. For
  // a head that is expected and the half character is dropped; for a whole value it is an error.
  if (r == static_cast<std::size_t>(-1) && !(head && errno == EINVAL)) {
    return Error(fmt::format("The server sent text that is not valid in code page {}.", code_page));
  }
  out.resize(out.size() - out_left);
  return out;
}

// PLP: a total length (all ones for NULL), then chunks to a zero length.
// What the bytes hold is taken into `p`, also when they end inside a chunk:
// the value goes on from there once more bytes came. False for NULL.
std::expected<bool, std::string> read_plp(Cursor& c, PlpProgress& p, std::uint64_t keep) {
  // Remembers that the total was read, so a resumed value does not take chunk bytes for it.
  if (!p.started) {
    if (!c.le(p.total)) return cut_short("a long value");
    // NULL returns before started is set, so no progress is left behind.
    if (p.total == ~std::uint64_t{0}) return false;
    p.started = true;
  }
  for (;;) {
    // Zero means that a chunk length comes next; anything else is the rest of a chunk entered in
    // an earlier call.
    if (p.chunk_left == 0) {
      std::uint32_t n = 0;
      if (!c.le(n)) return cut_short("a long value");
      if (n == 0) break;
      p.chunk_left = n;
    }
    std::string_view chunk;
    // Never more than the bytes at hand, so the take below cannot fail.
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(p.chunk_left, c.left()));
    c.take(n, chunk);
    // The head stops growing at keep while the length goes on counting. With keep 10 and two
    // chunks of 8, the head gets 8 and then 2 bytes and the length ends at 16.
    if (p.head.size() < keep) {
      p.head += chunk.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(keep - p.head.size(), n)));
    }
    p.length += n;
    p.chunk_left -= static_cast<std::uint32_t>(n);
    if (p.chunk_left > 0) return cut_short("a long value");
  }
  // The second highest value announces a length that the server does not know, so there is nothing
  // to compare with.
  if (p.total != ~std::uint64_t{0} - 1 && p.length != p.total) {
    return Error(fmt::format("The server announced a long value of {} bytes and sent {}.", p.total, p.length));
  }
  return true;
}

// Extends the sign from the last byte: FE FF gives 0xFFFE, its top bit is set, the bits above are
// filled and the result is -2. Eight bytes skip the fill, since a shift by 64 is undefined.
std::int64_t le_int(std::string_view b) {
  std::uint64_t v = 0;
  for (std::size_t i = b.size(); i-- > 0;) v = (v << 8) | static_cast<unsigned char>(b[i]);
  if (b.size() < 8 && !b.empty() && (static_cast<unsigned char>(b.back()) & 0x80)) v |= ~std::uint64_t{0} << (8 * b.size());
  return static_cast<std::int64_t>(v);
}
// The same without a sign: FE FF is 65534. Used for counts, bit patterns and halves of larger
// values.
std::uint64_t le_uint(std::string_view b) {
  std::uint64_t v = 0;
  for (std::size_t i = b.size(); i-- > 0;) v = (v << 8) | static_cast<unsigned char>(b[i]);
  return v;
}

// One value's bytes, by the type, into its category.
std::expected<Value, std::string> decode(TdsType type, std::string_view b, const ResultColumn& col) {
  // Looks the type name up without a check, so decode must be called with a type that
  // tds_type_info knows; read_type_info and read_variant both see to that.
  const auto bad = [&] { return Error(fmt::format("The server sent {} bytes for a {} value.", b.size(),
                                                  tds_type_info(static_cast<std::uint8_t>(type))->name)); };
  switch (type) {
    case TdsType::null_type: return Null{};
    case TdsType::int1: case TdsType::int2: case TdsType::int4: case TdsType::int8: case TdsType::intn:
      switch (b.size()) {
        // The one-byte integer is unsigned, 0 to 255, while the wider ones are signed.
        case 1: return static_cast<std::uint8_t>(b[0]);
        case 2: return static_cast<std::int16_t>(le_int(b));
        case 4: return static_cast<std::int32_t>(le_int(b));
        case 8: return le_int(b);
        default: return bad();
      }
    case TdsType::bit: case TdsType::bitn:
      if (b.size() != 1) return bad();
      return b[0] != 0;
    case TdsType::flt4: case TdsType::flt8: case TdsType::fltn:
      if (b.size() == 4) {
        float f;
        // The number is put together first and its bits copied then, so the result does not depend
        // on the byte order of the machine.
        const auto u = static_cast<std::uint32_t>(le_uint(b));
        std::memcpy(&f, &u, 4);
        return f;
      }
      if (b.size() == 8) {
        double d;
        const auto u = le_uint(b);
        std::memcpy(&d, &u, 8);
        return d;
      }
      return bad();
    case TdsType::money: case TdsType::money4: case TdsType::moneyn:
      // The integer counts ten-thousandths: 12345 is 1.2345. The short form is a plain signed
      // 32-bit number, without the two halves.
      if (b.size() == 4) return Money{le_int(b)};
      // money is two 32-bit halves, the high one first
      if (b.size() == 8) return Money{static_cast<std::int64_t>((le_uint(b.substr(0, 4)) << 32) | le_uint(b.substr(4)))};
      return bad();
    case TdsType::datetime: case TdsType::datetime4: case TdsType::datetimn:
      // The short form holds days since 1900 and minutes of the day, both unsigned.
      if (b.size() == 4) {
        return SmallDateTime{static_cast<std::uint16_t>(le_uint(b.substr(0, 2))),
                             static_cast<std::uint16_t>(le_uint(b.substr(2)))};
      }
      if (b.size() == 8) {
        // Days are signed, as dates before 1900 are negative; the second half counts 1/300 seconds
        // since midnight.
        return DateTime{static_cast<std::int32_t>(le_int(b.substr(0, 4))), static_cast<std::uint32_t>(le_uint(b.substr(4)))};
      }
      return bad();
    case TdsType::guid: {
      if (b.size() != 16) return bad();
      Guid g;
      // The first three groups travel little-endian.
      static constexpr int kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
      // kOrder gives the source of each output byte: a group sent as 33 22 11 00 is stored as 00
      // 11 22 33.
      for (int i = 0; i < 16; ++i) g.bytes[i] = static_cast<std::uint8_t>(b[kOrder[i]]);
      return g;
    }
    case TdsType::decimaln: case TdsType::numericn: {
      // One sign byte and 1 to 16 bytes of magnitude.
      if (b.size() < 2 || b.size() > 17) return bad();
      unsigned __int128 m = 0;
      for (std::size_t i = b.size(); i-- > 1;) m = (m << 8) | static_cast<unsigned char>(b[i]);
      // A magnitude that uses the top bit would not fit the signed 128-bit result.
      if (m >> 127) return bad();
      const auto v = static_cast<__int128>(m);
      // A sign byte of 0 means negative: the bytes 00 7B with scale 2 give -123, which reads
      // -1.23.
      return Numeric{b[0] == 0 ? -v : v, col.scale};
    }
    case TdsType::daten:
      if (b.size() != 3) return bad();
      return Date{static_cast<std::uint32_t>(le_uint(b))};
    case TdsType::timen: case TdsType::datetime2n: case TdsType::datetimeoffsetn: {
      // The scale sets the width of the time part, and the date adds 3 bytes and the offset 2. A
      // datetimeoffset of scale 7 therefore has 5 + 3 + 2 = 10 bytes, and any other length is
      // refused before the pieces are cut out.
      const std::size_t tlen = col.scale <= 2 ? 3 : col.scale <= 4 ? 4 : 5;
      const std::size_t want = tlen + (type == TdsType::timen ? 0 : 3) + (type == TdsType::datetimeoffsetn ? 2 : 0);
      if (b.size() != want) return bad();
      const Time t{le_uint(b.substr(0, tlen)), col.scale};
      if (type == TdsType::timen) return t;
      const DateTime2 dt{Date{static_cast<std::uint32_t>(le_uint(b.substr(tlen, 3)))}, t};
      if (type == TdsType::datetime2n) return dt;
      // The offset is in minutes and signed, for zones west of UTC.
      return DateTimeOffset{dt, static_cast<std::int16_t>(le_int(b.substr(tlen + 3, 2)))};
    }
    case TdsType::nvarchar: case TdsType::nchar: case TdsType::ntext: {
      auto text = utf8_from_utf16le(b);
      if (!text) return Error(text.error());
      return Text{std::move(*text)};
    }
    case TdsType::xml: {
      auto text = utf8_from_utf16le(b);
      if (!text) return Error(text.error());
      return Xml{std::move(*text)};
    }
    case TdsType::bigvarchar: case TdsType::bigchar: case TdsType::text: {
      auto text = from_code_page(b, collation_code_page(col.collation));
      if (!text) return Error(text.error());
      return Text{std::move(*text)};
    }
    default:
      // What is left is passed on as raw bytes. The empty second field tells a whole value from a
      // cut one, for which read_value gives the full length.
      return Binary{std::string(b), std::nullopt};
  }
}

// The value describes itself: a type byte, a count of property bytes, the properties, then the
// data. A decimal has 2 property bytes, so its data starts at offset 4. The column's own type says
// nothing about them, hence the separate inner column.
std::expected<Value, std::string> read_variant(std::string_view b) {
  if (b.size() < 2) return cut_short("a sql_variant value");
  ResultColumn inner;
  inner.type = static_cast<TdsType>(static_cast<unsigned char>(b[0]));
  const std::size_t props = static_cast<unsigned char>(b[1]);
  if (b.size() < 2 + props) return cut_short("a sql_variant value");
  const auto p = b.substr(2, props);
  // Must come before decode, which relies on a known type; a variant inside a variant is refused
  // as well.
  if (!tds_type_info(static_cast<std::uint8_t>(inner.type)) || inner.type == TdsType::variant) {
    return Error("The server sent a sql_variant of an unknown type.");
  }
  // The properties of a decimal are precision and scale; only the scale is needed to decode it.
  if ((inner.type == TdsType::decimaln || inner.type == TdsType::numericn) && props == 2) inner.scale = static_cast<std::uint8_t>(p[1]);
  if ((inner.type == TdsType::timen || inner.type == TdsType::datetime2n || inner.type == TdsType::datetimeoffsetn) && props == 1) {
    inner.scale = static_cast<std::uint8_t>(p[0]);
  }
  // The properties of narrow text begin with the five collation bytes that choose its code page.
  if (is_narrow(inner.type) && props >= 5) std::memcpy(inner.collation.data(), p.data(), 5);
  return decode(inner.type, b.substr(2 + props), inner);
}

// Each group of types has its own length prefix and its own sign for NULL. The cursor may stop
// anywhere when the bytes run out, and continue_row decides where to start again; progress is used
// by chunked values alone.
std::expected<Value, std::string> read_value(Cursor& c, const ResultColumn& col, std::uint64_t text_limit,
                                             std::uint64_t binary_limit, PlpProgress& progress) {
  std::string_view b;
  if (col.plp) {
    const bool wide = col.type == TdsType::nvarchar || col.type == TdsType::xml;
    const bool binary = col.type == TdsType::bigvarbinary || col.type == TdsType::udt;
    // A UTF-8 byte needs at most one UTF-16 unit, so twice the limit in
    // UTF-16 bytes is always enough for the cell's cut.
    const std::uint64_t keep = binary ? binary_limit : wide ? (text_limit > kNoLimit / 2 ? kNoLimit : text_limit * 2 + 2)
                                                            : text_limit;
    // The head is bounded while the value is read, so a huge value does not have to fit in memory.
    // A text limit of 100 keeps 202 bytes of UTF-16 or 100 of narrow text, and a limit above half
    // of kNoLimit is not doubled, as that could overflow.
    auto v = read_plp(c, progress, keep);
    if (!v) return Error(v.error());
    if (!*v) return Null{};
    PlpProgress& plp = progress;
    // Nothing was cut, so the value is decoded like a short one; an empty value that is not NULL
    // also ends here with 0 equal to 0.
    if (plp.head.size() == plp.length) return decode(col.type, plp.head, col);
    if (binary) return Binary{std::move(plp.head), plp.length};
    if (wide) {
      // An odd number of bytes ends in half a UTF-16 unit, which cannot be converted.
      if (plp.head.size() % 2) plp.head.pop_back();
      // A pair cut in two loses its first half too.
      if (plp.head.size() >= 2 && (static_cast<unsigned char>(plp.head.back()) & 0xfc) == 0xd8) plp.head.resize(plp.head.size() - 2);
      auto text = utf8_from_utf16le(plp.head);
      if (!text) return Error(text.error());
      // The flag marks the text as cut. A cut xml value comes back as Text too, not as Xml.
      return Text{std::move(*text), true};
    }
    auto text = from_code_page(plp.head, collation_code_page(col.collation), true);
    if (!text) return Error(text.error());
    return Text{std::move(*text), true};
  }
  if (is_fixed(col.type)) {
    // There is no length and no NULL marker to read; a NULL here can come only from the bitmap of
    // a compressed row.
    if (!c.take(col.size, b)) return cut_short("a row");
    return decode(col.type, b, col);
  }
  switch (col.type) {
    case TdsType::bigvarbinary: case TdsType::bigbinary: case TdsType::bigvarchar: case TdsType::bigchar:
    case TdsType::nvarchar: case TdsType::nchar: case TdsType::udt: {
      std::uint16_t n = 0;
      if (!c.le(n)) return cut_short("a row");
      // 0xFFFF is NULL, while a length of 0 is an empty value.
      if (n == 0xFFFF) return Null{};
      if (!c.take(n, b)) return cut_short("a row");
      return decode(col.type, b, col);
    }
    case TdsType::text: case TdsType::ntext: case TdsType::image: {
      std::uint8_t ptr = 0;
      std::string_view skipped;
      std::uint32_t n = 0;
      if (!c.le(ptr)) return cut_short("a row");
      // The text pointer's own length says whether there is a value: zero is NULL and nothing
      // follows. Otherwise the pointer and an 8-byte timestamp are skipped before the real length.
      if (ptr == 0) return Null{};
      if (!c.take(ptr + 8u, skipped) || !c.le(n) || !c.take(n, b)) return cut_short("a row");
      return decode(col.type, b, col);
    }
    case TdsType::variant: {
      std::uint32_t n = 0;
      if (!c.le(n)) return cut_short("a row");
      if (n == 0) return Null{};
      if (!c.take(n, b)) return cut_short("a row");
      return read_variant(b);
    }
    // The remaining types, among them intn, guid, decimaln and the date and time types, have a
    // one-byte length with 0 for NULL.
    default: {
      std::uint8_t n = 0;
      if (!c.le(n)) return cut_short("a row");
      if (n == 0) return Null{};
      if (!c.take(n, b)) return cut_short("a row");
      return decode(col.type, b, col);
    }
  }
}

}  // namespace

namespace {

// The SQL collations (a sort id set) whose code page is not the one of
// their locale: SQL_Latin1_General_CP437_CI_AS carries the locale 0x0409.
unsigned sort_id_code_page(std::uint8_t sort_id) {
  // The result 0 means that the sort id does not settle the page and the locale decides. Sort id
  // 52 is in none of the ranges, so with locale 0x0409 it ends at 1252.
  if (sort_id >= 30 && sort_id <= 34) return 437;
  if ((sort_id >= 40 && sort_id <= 44) || sort_id == 49 || (sort_id >= 55 && sort_id <= 61)) return 850;
  if (sort_id >= 80 && sort_id <= 96) return 1250;
  if (sort_id >= 104 && sort_id <= 108) return 1251;
  if ((sort_id >= 112 && sort_id <= 114) || (sort_id >= 120 && sort_id <= 122) || sort_id == 124) return 1253;
  if (sort_id >= 128 && sort_id <= 130) return 1254;
  if (sort_id >= 136 && sort_id <= 138) return 1255;
  if (sort_id >= 144 && sort_id <= 146) return 1256;
  if (sort_id >= 152 && sort_id <= 160) return 1257;
  return 0;
}

// By the language of the locale: its low 16 bits, the bits above them
// naming only an alternative sort (Chinese_PRC_Stroke is 0x20804).
unsigned locale_code_page(unsigned language) {
  // These full ids go first because their primary language would give another page: 0x0c1a masks
  // to 0x1a and would be 1250, and 0x0804 masks to 0x04 and would be 950.
  switch (language) {
    case 0x0804: case 0x1004: return 936;          // PRC, Singapore
    case 0x0404: case 0x0c04: case 0x1404: return 950;  // Taiwan, Hong Kong, Macau
    case 0x0c1a: case 0x1c1a: case 0x201a: return 1251;  // Serbian and Bosnian in Cyrillic
    case 0x082c: return 1251;                      // Azeri in Cyrillic
    default: break;
  }
  // The low ten bits are the primary language, shared by its regional forms: 0x0419 gives 0x19 and
  // so 1251.
  switch (language & 0x3ff) {
    case 0x05: case 0x0e: case 0x15: case 0x18: case 0x1a: case 0x1b: case 0x1c: case 0x24: case 0x42: return 1250;
    case 0x02: case 0x19: case 0x22: case 0x23: case 0x2f: case 0x3f: case 0x44: case 0x6d: case 0x85: return 1251;
    case 0x08: return 1253;
    case 0x1f: case 0x2c: case 0x43: return 1254;
    case 0x0d: return 1255;
    case 0x01: case 0x20: case 0x29: case 0x63: case 0x80: case 0x8c: return 1256;
    case 0x25: case 0x26: case 0x27: return 1257;
    case 0x2a: return 1258;
    case 0x1e: return 874;
    case 0x11: return 932;
    case 0x12: return 949;
    case 0x04: return 950;
    default: return 1252;
  }
}

}  // namespace

// Three sources are asked in turn: the UTF-8 flag, the sort id, the locale. For the bytes 09 04 D0
// 00 34 the flag is clear, sort id 0x34 names no page, and the language 0x0409 gives 1252.
unsigned collation_code_page(const std::array<std::uint8_t, 5>& collation) {
  // A UTF-8 collation is marked in the flags byte.
  if (collation[3] & 0x04) return 65001;
  if (const unsigned page = sort_id_code_page(collation[4]); page != 0) return page;
  return locale_code_page(collation[0] | (collation[1] << 8));
}

// Separates a reply that has not fully arrived from one that is wrong.
bool is_cut_short(std::string_view error) { return error.starts_with(kCutShort); }

// Needs columns_ and a row begun by next(). The number of values already in partial_ is the place
// to go on from, so a row can be finished over several calls.
std::expected<std::optional<Token>, std::string> TokenReader::continue_row() {
  PartialRow& p = partial_;
  const auto& cols = *columns_;
  Cursor c(data_, at_);
  for (std::size_t i = p.row.values.size(); i < cols.size(); i = p.row.values.size()) {
    // A set bit means NULL, and the row then holds no bytes for that column. Column 10 is bit 2 of
    // byte 1.
    if (p.token == 0xD2 && (static_cast<unsigned char>(p.bitmap[i / 8]) >> (i % 8) & 1)) {
      p.row.values.emplace_back(Null{});
      continue;
    }
    // The place to return to if this value is cut short; the values before it are kept and not
    // parsed again.
    const std::size_t start = c.at();
    auto v = read_value(c, cols[i], text_limit_, binary_limit_, p.plp);
    if (!v) {
      // A long value keeps what it read; any other is read again whole.
      if (is_cut_short(v.error())) at_ = p.plp.started ? c.at() : start;
      return Error(v.error());
    }
    p.row.values.push_back(std::move(*v));
    // Without this the next long value would go on from the finished one.
    if (p.plp.started) p.plp = {};
  }
  at_ = c.at();
  in_row_ = false;
  return Token{std::move(p.row)};
}

std::expected<std::optional<Token>, std::string> TokenReader::next() {
  // In the middle of a row at_ points at value bytes, which would be misread as a token.
  if (in_row_) return continue_row();
  for (;;) {
    Cursor c(data_, at_);
    std::uint8_t token = 0;
    // No bytes left between tokens is not an error: the empty result says that nothing is pending.
    if (!c.le(token)) return std::nullopt;
    std::string error;
    switch (token) {
      case 0x81: {  // COLMETADATA
        std::uint16_t count = 0;
        if (!c.le(count)) return cut_short("a column list");
        ColMetadata meta;
        // The count 0xFFFF says that there is no column list; columns_ is still set then, to an
        // empty one.
        if (count != 0xFFFF) {
          // A column takes at least its user type, flags, type and name
          // length: the bytes at hand bound the room taken ahead.
          meta.columns.reserve(std::min<std::size_t>(count, c.left() / 8));
          for (std::uint16_t i = 0; i < count; ++i) {
            ResultColumn col;
            std::uint32_t user_type = 0;
            std::uint16_t flags = 0;
            if (!c.le(user_type) || !c.le(flags)) return cut_short("a column description");
            if (auto r = read_type_info(c, col); !r) return Error(r.error());
            if (!c.b_varchar(col.name, error)) return error.empty() ? cut_short("a column description") : Error(error);
            meta.columns.push_back(std::move(col));
          }
        }
        // Copied before the token is handed out, because the rows that follow are read by it.
        columns_ = meta.columns;
        at_ = c.at();
        return Token{std::move(meta)};
      }
      case 0xD1: case 0xD2: {  // ROW, NBCROW
        if (!columns_) return Error("The server sent a row before its column list.");
        std::string_view bitmap;
        // One bit per column, rounded up to whole bytes: 10 columns take 2.
        if (token == 0xD2 && !c.take((columns_->size() + 7) / 8, bitmap)) return cut_short("a row");
        in_row_ = true;
        partial_.token = token;
        // A copy, since the row may be finished in a later call and bitmap is just a view into the
        // reply.
        partial_.bitmap.assign(bitmap);
        partial_.row.values.clear();
        partial_.row.values.reserve(columns_->size());
        // Past the token and bitmap, so that continue_row begins at the first value now and after
        // a cut.
        at_ = c.at();
        return continue_row();
      }
      case 0xFD: case 0xFE: case 0xFF: {  // DONE, DONEPROC, DONEINPROC
        Done d{token};
        if (!c.le(d.status) || !c.le(d.command) || !c.le(d.row_count)) return cut_short("a completion");
        at_ = c.at();
        return Token{d};
      }
      default: break;
    }
    // The rest carry a length; what the engine does not read is skipped.
    std::uint32_t length = 0;
    // Two bits of the token number tell how its length is given: 0x10 has no body, 0x20 a length
    // in front, 0x30 a size held in the number itself.
    const std::uint8_t kind = token & 0x30;
    if (token == 0xAC || token == 0x88 || token == 0xD3) {
      // Output parameters and compute rows are never asked for.
      return Error(fmt::format("The server sent token 0x{:02X}, which is not read here.", token));
    }
    if (token == 0x79) {  // RETURNSTATUS
      length = 4;
    } else if (token == 0xAE) {  // FEATUREEXTACK: feature records to 0xFF
      // There is no overall length, so the records have to be walked one by one to find the end.
      for (;;) {
        std::uint8_t feature = 0;
        std::uint32_t n = 0;
        std::string_view skipped;
        if (!c.le(feature)) return cut_short("a feature acknowledgement");
        if (feature == 0xFF) break;
        if (!c.le(n) || !c.take(n, skipped)) return cut_short("a feature acknowledgement");
      }
      at_ = c.at();
      continue;
    } else if (token == 0xE4 || token == 0xEE) {  // SESSIONSTATE, FEDAUTHINFO
      if (!c.le(length)) return cut_short("a token");
    } else if (kind == 0x20 || token == 0xAA || token == 0xAB || token == 0xE3 || token == 0xAD || token == 0xA9 ||
               token == 0xA5 || token == 0xA4 || token == 0xED) {
      std::uint16_t n = 0;
      if (!c.le(n)) return cut_short("a token");
      length = n;
    } else if (kind == 0x30) {
      // Bits 2 and 3 are the exponent, giving bodies of 1, 2, 4 or 8 bytes.
      length = 1u << ((token >> 2) & 3);
    } else if (kind != 0x10) {
      return Error(fmt::format("The server sent an unknown token 0x{:02X}.", token));
    }
    std::string_view body;
    // The whole body must be at hand before any of it is parsed, and the cursor b over it cannot
    // run into the next token.
    if (!c.take(length, body)) return cut_short("a token");
    const std::size_t after = c.at();
    Cursor b(body, 0);
    const auto done = [&](Token t) -> std::expected<std::optional<Token>, std::string> {
      // Moves by the announced length, so fields at the end of a body that are not read here do no
      // harm.
      at_ = after;
      return t;
    };
    switch (token) {
      case 0xAA: case 0xAB: {
        ServerMessage m;
        // Errors and information messages share one layout and differ in the token alone.
        m.error = token == 0xAA;
        if (!b.le(m.number) || !b.le(m.state) || !b.le(m.severity) || !b.us_varchar(m.text, error) ||
            !b.b_varchar(m.server, error) || !b.b_varchar(m.procedure, error) || !b.le(m.line)) {
          return error.empty() ? cut_short("a server message") : Error(error);
        }
        return done(std::move(m));
      }
      case 0xE3: {
        EnvChange e;
        if (!b.le(e.type)) return cut_short("an environment change");
        std::string_view raw;
        std::uint8_t n = 0;
        bool ok = true;
        switch (static_cast<EnvType>(e.type)) {
          case EnvType::database: case EnvType::language: case EnvType::charset: case EnvType::packet_size:
            ok = b.b_varchar(e.new_value, error) && b.b_varchar(e.old_value, error);
            break;
          case EnvType::routing: {
            std::uint16_t value_length = 0;
            std::uint8_t protocol = 0;
            // Routing carries a port and a server name in place of the usual pair of texts, so
            // old_value is left empty.
            ok = b.le(value_length) && b.le(protocol) && b.le(e.routing_port) && b.us_varchar(e.new_value, error);
            break;
          }
          default:  // descriptors and collations: bytes
            // These lengths count bytes, not characters, and the values are kept as raw bytes
            // without conversion.
            ok = b.le(n) && b.take(n, raw);
            if (ok) e.new_value = std::string(raw);
            ok = ok && b.le(n) && b.take(n, raw);
            if (ok) e.old_value = std::string(raw);
            break;
        }
        if (!ok) return error.empty() ? cut_short("an environment change") : Error(error);
        return done(std::move(e));
      }
      case 0xAD: {
        LoginAck a;
        std::string_view version;
        if (!b.le(a.interface) || !b.take(4, version) || !b.b_varchar(a.program, error) || !b.le(a.program_version)) {
          return error.empty() ? cut_short("a login acknowledgement") : Error(error);
        }
        // The protocol version travels big-endian, the program version as bytes in order.
        a.tds_version = 0;
        // The first byte ends up highest: 74 00 00 04 gives 0x74000004.
        for (char ch : version) a.tds_version = (a.tds_version << 8) | static_cast<unsigned char>(ch);
        // The field was read as little-endian, so the swap restores the order in which its bytes
        // were sent.
        a.program_version = __builtin_bswap32(a.program_version);
        return done(std::move(a));
      }
      default:
        at_ = after;
        // Goes on with the outer loop, so tokens that are not used never reach the caller.
        continue;
    }
  }
}

}  // namespace cv::sqlserver
