/*
 * Decodes the raw bytes of a CQL value into a CqlValue and renders that as text, JSON or a result
 * Cell. A CqlType steers the decoding: decode_inner walks type and bytes together through a
 * Reader, recursing for each element of a collection, tuple or user-defined value. Rendering
 * splits by kind: cql_value_text writes the scalars and hands containers to cql_value_json, whose
 * writer hands scalars without a JSON form back to cql_value_text. The one state shared across a
 * decode is the caller's optional budget, which nested values draw down together.
 */
#include "engines/cassandra/values.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "core/civil_date.hpp"
#include "core/float_text.hpp"
#include "core/json/writer.hpp"
#include "core/text.hpp"

namespace cv::cassandra {
namespace {

constexpr std::string_view kMarshal = "org.apache.cassandra.db.marshal.";

// A cursor over bytes it doesn't own: the spans it hands out point into the input and live only as
// long as it does. `at` never passes in.size(), so left() cannot wrap around.
struct Reader {
  std::span<const std::uint8_t> in;
  std::size_t at = 0;

  std::size_t left() const { return in.size() - at; }
  Result<std::span<const std::uint8_t>> take(std::size_t n, std::string_view what) {
    // Comparing with what is left, rather than adding n to `at`, cannot overflow however large n
    // is. A refused take leaves the cursor where it was.
    if (n > left()) {
      return std::unexpected(AppError::internal(
          fmt::format("the {} needs {} bytes but only {} remain", what, n, left())));
    }
    auto s = in.subspan(at, n);
    at += n;
    return s;
  }
  // Reads n bytes, most significant first. n may be at most 8, as more would shift the first bytes
  // out; n of 0 gives 0, which vint relies on when there are no extra bytes.
  Result<std::uint64_t> be(std::size_t n, std::string_view what) {
    auto s = take(n, what);
    if (!s) return std::unexpected(s.error());
    std::uint64_t v = 0;
    for (auto b : *s) v = (v << 8) | b;
    return v;
  }
  // Cassandra's unsigned vint: leading one bits of the first byte count the
  // extra bytes.
  Result<std::uint64_t> vint(std::string_view what) {
    auto first = be(1, what);
    if (!first) return first;
    // For the bytes 81 02 there is one leading one bit, so one extra byte follows: the mask 7F
    // leaves 1 from the first byte, and (1 << 8) | 2 gives 258.
    int extra = std::countl_one(static_cast<std::uint8_t>(*first));
    std::uint64_t v = extra >= 8 ? 0 : (*first & (0xFFu >> extra));
    auto rest = be(static_cast<std::size_t>(extra), what);
    if (!rest) return rest;
    if (extra == 0) return v;
    // With eight extra bytes the first byte holds no value bits, and the shift below would be by
    // 64, which is undefined for a 64-bit integer.
    if (extra == 8) return *rest;
    return (v << (8 * extra)) | *rest;
  }
  // A [bytes]: an int length, negative for null.
  Result<std::optional<std::span<const std::uint8_t>>> element(std::string_view what) {
    auto n = be(4, what);
    if (!n) return std::unexpected(n.error());
    // The cast through 32 bits restores the sign: FF FF FF FF becomes -1, a null. A length of 0 is
    // not null but a present, empty span, and the callers keep the two apart.
    auto len = static_cast<std::int32_t>(static_cast<std::uint32_t>(*n));
    if (len < 0) return std::optional<std::span<const std::uint8_t>>{};
    auto s = take(static_cast<std::size_t>(len), what);
    if (!s) return std::unexpected(s.error());
    return std::optional<std::span<const std::uint8_t>>{*s};
  }
};

// Maps the unsigned numbers 0, 1, 2, 3 back to 0, -1, 1, -2. For 3, the shift leaves 1 and the low
// bit gives a mask of all ones, so 1 ^ -1 is -2.
std::int64_t zigzag(std::uint64_t v) {
  return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1);
}

// The byte width of a vector element of this type. 0 means none is known here, and decode_inner
// then reads a vint length ahead of each element.
int fixed_width(const CqlType& t) {
  if (t.kind != CqlType::Kind::native) return 0;
  switch (t.native) {
    case CqlKind::boolean: case CqlKind::tinyint: return 1;
    case CqlKind::smallint: return 2;
    case CqlKind::int_: case CqlKind::float_: case CqlKind::date: return 4;
    case CqlKind::bigint: case CqlKind::counter: case CqlKind::double_: case CqlKind::time:
    case CqlKind::timestamp: return 8;
    case CqlKind::uuid: case CqlKind::timeuuid: return 16;
    default: return 0;
  }
}

Result<CqlValue> fail(const CqlType& t, std::string_view why) {
  return std::unexpected(AppError::internal(fmt::format("the {} value {}", cql_type_name(t), why)));
}

// Takes the whole of b as one value, so each fixed-size kind checks its exact length before
// reading. Null never gets here; the callers deal with it.
Result<CqlValue> decode_native(const CqlType& t, std::span<const std::uint8_t> b) {
  CqlValue v = CqlValue::of(t.native);
  auto exact = [&](std::size_t n) { return b.size() == n; };
  auto be = [&] {
    std::uint64_t x = 0;
    for (auto c : b) x = (x << 8) | c;
    return x;
  };
  auto wrong = [&] { return fail(t, fmt::format("has {} bytes", b.size())); };
  switch (t.native) {
    // These come before the empty check below because a zero-length string or blob is a real
    // value, not a missing one.
    case CqlKind::ascii: case CqlKind::text: case CqlKind::blob:
      v.bytes.assign(b.begin(), b.end());
      return v;
    default: break;
  }
  // For the other kinds zero bytes become the separate kind `empty`, which later prints like a
  // null. The return also keeps b[0] below within bounds.
  if (b.empty()) return CqlValue::of(CqlKind::empty);
  switch (t.native) {
    case CqlKind::boolean:
      if (!exact(1)) return wrong();
      v.boolean = b[0] != 0;
      return v;
    case CqlKind::tinyint:
      if (!exact(1)) return wrong();
      v.integer = static_cast<std::int8_t>(b[0]);
      return v;
    case CqlKind::smallint:
      if (!exact(2)) return wrong();
      // Narrowing to the signed type of the same width recovers the sign: FF FE reads as 65534 and
      // becomes -2. The cases around it do the same at their own widths.
      v.integer = static_cast<std::int16_t>(be());
      return v;
    case CqlKind::int_:
      if (!exact(4)) return wrong();
      v.integer = static_cast<std::int32_t>(be());
      return v;
    case CqlKind::bigint: case CqlKind::counter: case CqlKind::time: case CqlKind::timestamp:
      if (!exact(8)) return wrong();
      v.integer = static_cast<std::int64_t>(be());
      return v;
    case CqlKind::float_:
      if (!exact(4)) return wrong();
      // Held widened to double, which is exact; the writers narrow it to float again before
      // choosing digits.
      v.real = std::bit_cast<float>(static_cast<std::uint32_t>(be()));
      return v;
    case CqlKind::double_:
      if (!exact(8)) return wrong();
      v.real = std::bit_cast<double>(be());
      return v;
    case CqlKind::date:
      if (!exact(4)) return wrong();
      // Kept as the unsigned wire number, in which 2^31 stands for 1970-01-01. cql_value_text
      // takes that offset off.
      v.day = static_cast<std::uint32_t>(be());
      return v;
    case CqlKind::varint:
      // A varint can be wider than any built-in integer, so its two's-complement bytes are kept
      // and varint_digits turns them into decimal when printed.
      v.bytes.assign(b.begin(), b.end());
      return v;
    case CqlKind::decimal:
      // Four bytes of scale and at least one of the unscaled number. From here on v.bytes holds
      // only the unscaled part.
      if (b.size() < 5) return wrong();
      v.scale = static_cast<std::int32_t>((std::uint32_t{b[0]} << 24) | (b[1] << 16) | (b[2] << 8) | b[3]);
      v.bytes.assign(b.begin() + 4, b.end());
      return v;
    case CqlKind::inet:
      if (!exact(4) && !exact(16)) return wrong();
      v.bytes.assign(b.begin(), b.end());
      return v;
    case CqlKind::uuid: case CqlKind::timeuuid:
      if (!exact(16)) return wrong();
      v.bytes.assign(b.begin(), b.end());
      return v;
    case CqlKind::duration: {
      Reader r{b};
      auto m = r.vint("duration");
      if (!m) return std::unexpected(m.error());
      auto d = r.vint("duration");
      if (!d) return std::unexpected(d.error());
      auto n = r.vint("duration");
      if (!n) return std::unexpected(n.error());
      // The three vints, in the order months, days, nanoseconds, must use up the value exactly.
      if (r.left() != 0) return wrong();
      v.months = static_cast<std::int32_t>(zigzag(*m));
      v.days = static_cast<std::int32_t>(zigzag(*d));
      v.nanos = zigzag(*n);
      return v;
    }
    default:
      return wrong();
  }
}

// Two's-complement big-endian bytes as decimal digits of the magnitude.
std::string varint_digits(std::string_view twos, bool& negative) {
  // A working copy: the negation and the divisions below overwrite it in place.
  std::vector<std::uint8_t> mag(twos.begin(), twos.end());
  negative = !mag.empty() && (mag[0] & 0x80);
  // Inverting and adding one gives the magnitude: FF becomes 00, then 01, so -1 yields the digit
  // 1. The lowest value fits too, as 80 becomes 7F and then 80, read unsigned as 128.
  if (negative) {
    for (auto& c : mag) c = static_cast<std::uint8_t>(~c);
    for (std::size_t i = mag.size(); i-- > 0;) {
      // The carry moves on to the next higher byte only when this one wrapped to zero.
      if (++mag[i] != 0) break;
    }
  }
  // Long division by ten: each pass leaves the quotient in mag and yields the lowest remaining
  // digit. For 01 00 the passes give 6, 5 and 2, reversed at the end to 256. The work grows with
  // the square of the length.
  std::string digits;
  std::size_t start = 0;
  while (start < mag.size()) {
    unsigned rem = 0;
    for (std::size_t i = start; i < mag.size(); ++i) {
      unsigned cur = (rem << 8) | mag[i];
      // The quotient fits one byte: rem is at most 9, so cur is at most 2559 and cur / 10 at most
      // 255.
      mag[i] = static_cast<std::uint8_t>(cur / 10);
      rem = cur % 10;
    }
    digits.push_back(static_cast<char>('0' + rem));
    while (start < mag.size() && mag[start] == 0) ++start;
  }
  // Reached without digits only when the input has no bytes; a zero byte already yields its own 0
  // above.
  if (digits.empty()) digits = "0";
  return {digits.rbegin(), digits.rend()};
}

// The civil date of a day count, in the form the writers below take.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // The cv:: is needed: this function's own name hides the outer one, so an unqualified call would
  // not find the one-argument form.
  const CivilDate c = cv::civil_from_days(z);
  y = c.year;
  m = c.month;
  d = c.day;
}

// Appends the date for days since 1970-01-01. When the year is out of range it returns false with
// out untouched, and the callers print the plain number instead.
bool date_text(std::int64_t days, std::string& out) {
  std::int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  if (y < -262143 || y > 262142) return false;
  if (y >= 0 && y <= 9999) {
    out += fmt::format("{:04}-{:02}-{:02}", y, m, d);
  } else {
    // Years that don't fit four plain digits carry a sign, so year 10000 starts with +10000 and
    // year -44 with -0044.
    out += fmt::format("{}{:04}-{:02}-{:02}", y < 0 ? "-" : "+", y < 0 ? -y : y, m, d);
  }
  return true;
}

// Writes the first n bytes, and n must not exceed bytes.size(). The unsigned cast below keeps
// bytes from 80 up from becoming negative indexes.
std::string hex(std::string_view bytes, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    auto c = static_cast<unsigned char>(bytes[i]);
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// Expects 4 or 16 bytes, which decode_native has checked; any size other than 4 is read as 16.
std::string inet_text(std::string_view b) {
  auto u = [&](std::size_t i) { return static_cast<unsigned char>(b[i]); };
  if (b.size() == 4) return fmt::format("{}.{}.{}.{}", u(0), u(1), u(2), u(3));
  std::array<unsigned, 8> g{};
  for (int i = 0; i < 8; ++i) g[i] = (u(2 * i) << 8) | u(2 * i + 1);
  // An IPv4-mapped address (::ffff:0:0/96) keeps its IPv4 part dotted.
  const bool mapped = g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xffff;
  if (mapped) return fmt::format("::ffff:{}.{}.{}.{}", u(12), u(13), u(14), u(15));
  // The longest run of two or more zero groups, the first on a tie.
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) { ++i; continue; }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // The strict comparison keeps the first of equal runs, and a lone zero group is written out as
    // 0. For the groups 1,0,0,2,0,0,0,3 the run at 4 wins and the text is 1:0:0:2::3.
    if (j - i > best_len && j - i >= 2) { best = i; best_len = j - i; }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // One less than the run, since the loop's own ++i takes the last step.
      i += best_len - 1;
      continue;
    }
    // No colon at the start, nor after the double colon, which already separates its neighbours.
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", g[i]);
  }
  return out;
}

// Reads 16 bytes without checking, relying on the length test in decode_native. The 32 digits are
// grouped 8-4-4-4-12.
std::string uuid_text(std::string_view b) {
  std::string h = hex(b, 16);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
         h.substr(20);
}

// The double nearest a float's shortest digits: a JSON writer prints it as
// those digits, where the widened float would print as nine or more.
double float_as_double(float value) {
  char digits[32];
  // The float nearest 0.1 widens to 0.10000000149011612, but its shortest digits are 0.1, and
  // reading those back gives the double that prints as 0.1.
  const auto written = std::to_chars(digits, digits + sizeof digits, value);
  double out = value;
  std::from_chars(digits, written.ptr, out);
  return out;
}

bool textual(const CqlValue& v) { return v.kind == CqlKind::ascii || v.kind == CqlKind::text; }

// Recurses through nested values. A kind without a case here goes to cql_value_text, whose default
// comes back here, so a new CqlKind needs a case in at least one of the two or the calls never
// end.
void write_value(json::Writer& w, const CqlValue& v) {
  switch (v.kind) {
    case CqlKind::null: case CqlKind::empty: w.null(); return;
    case CqlKind::boolean: w.value(v.boolean); return;
    case CqlKind::tinyint: case CqlKind::smallint: case CqlKind::int_: case CqlKind::bigint:
    case CqlKind::counter:
      w.value(static_cast<long long>(v.integer));
      return;
    case CqlKind::float_:
      if (std::isfinite(v.real)) w.value(float_as_double(static_cast<float>(v.real)));
      else w.value(format_cql_double(v.real));
      return;
    case CqlKind::double_:
      if (std::isfinite(v.real)) w.value(v.real);
      else w.value(format_cql_double(v.real));
      return;
    case CqlKind::list: case CqlKind::set: case CqlKind::vector: case CqlKind::tuple:
      w.begin_array();
      for (const auto& item : v.items) write_value(w, item);
      w.end_array();
      return;
    case CqlKind::udt:
      w.begin_object();
      for (std::size_t i = 0; i < v.items.size(); ++i) {
        // field_names runs parallel to items; decode_inner adds one name for each item, even for
        // absent fields.
        w.key(v.field_names[i]);
        write_value(w, v.items[i]);
      }
      w.end_object();
      return;
    case CqlKind::map: {
      // items alternates key and value. A JSON object needs string keys, so one key that isn't
      // text turns the whole map into an array of pairs: {1: 'a', 2: 'b'} becomes
      // [[1,"a"],[2,"b"]]. An empty map stays an object.
      bool object = true;
      for (std::size_t i = 0; i < v.items.size() && object; i += 2) object = textual(v.items[i]);
      if (object) w.begin_object();
      else w.begin_array();
      for (std::size_t i = 0; i + 1 < v.items.size(); i += 2) {
        if (object) {
          w.key(v.items[i].bytes);
        } else {
          w.begin_array();
          write_value(w, v.items[i]);
        }
        write_value(w, v.items[i + 1]);
        if (!object) w.end_array();
      }
      if (object) w.end_object();
      else w.end_array();
      return;
    }
    default: w.value(cql_value_text(v)); return;
  }
}

// Shortens text to at most limit bytes without splitting a UTF-8 character, by backing up over
// continuation bytes. The bytes 61 C3 A9 with a limit of 2 are cut to 61, as A9 belongs with C3.
std::string cut(std::string text, std::uint64_t limit, bool& was_cut) {
  was_cut = false;
  if (text.size() <= limit) return text;
  auto at = static_cast<std::size_t>(limit);
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  text.resize(at);
  was_cut = true;
  return text;
}

// An uncut value gets no mark at all rather than a false one.
std::optional<bool> mark(bool was_cut) { return was_cut ? std::optional<bool>(true) : std::nullopt; }

// Read from kind to name by cql_type_name. A kind missing from this table is reported there as
// blob.
const std::pair<std::string_view, CqlKind> kNames[] = {
    {"ascii", CqlKind::ascii},       {"boolean", CqlKind::boolean},   {"blob", CqlKind::blob},
    {"counter", CqlKind::counter},   {"date", CqlKind::date},         {"decimal", CqlKind::decimal},
    {"double", CqlKind::double_},    {"duration", CqlKind::duration}, {"float", CqlKind::float_},
    {"int", CqlKind::int_},          {"bigint", CqlKind::bigint},     {"text", CqlKind::text},
    {"timestamp", CqlKind::timestamp}, {"inet", CqlKind::inet},       {"smallint", CqlKind::smallint},
    {"tinyint", CqlKind::tinyint},   {"time", CqlKind::time},         {"timeuuid", CqlKind::timeuuid},
    {"uuid", CqlKind::uuid},         {"varint", CqlKind::varint},
};

// Mind the integer names: Int32Type is the CQL int, while IntegerType is the unbounded varint.
const std::pair<std::string_view, CqlKind> kMarshalNames[] = {
    {"AsciiType", CqlKind::ascii},     {"BooleanType", CqlKind::boolean},
    {"BytesType", CqlKind::blob},      {"CounterColumnType", CqlKind::counter},
    {"SimpleDateType", CqlKind::date}, {"DecimalType", CqlKind::decimal},
    {"DoubleType", CqlKind::double_},  {"DurationType", CqlKind::duration},
    {"FloatType", CqlKind::float_},    {"Int32Type", CqlKind::int_},
    {"LongType", CqlKind::bigint},     {"UTF8Type", CqlKind::text},
    {"TimestampType", CqlKind::timestamp}, {"InetAddressType", CqlKind::inet},
    {"ShortType", CqlKind::smallint},  {"ByteType", CqlKind::tinyint},
    {"TimeType", CqlKind::time},       {"TimeUUIDType", CqlKind::timeuuid},
    {"UUIDType", CqlKind::uuid},       {"IntegerType", CqlKind::varint},
};

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

}  // namespace

// Turns a server class name, with or without its package prefix, into a type. A class it doesn't
// know becomes a blob, so its values still decode and show as hex.
CqlType custom_cql_type(std::string_view class_name) {
  std::string_view name = trimmed(class_name);
  if (name.starts_with(kMarshal)) name.remove_prefix(kMarshal.size());
  constexpr std::string_view kVector = "VectorType(";
  if (name.starts_with(kVector) && name.ends_with(')')) {
    // Drops the opening name and the one closing parenthesis that belongs to it.
    // VectorType(FloatType , 3) leaves "FloatType , 3", which splits into the element class and
    // dimension 3.
    std::string_view inner = name.substr(kVector.size(), name.size() - kVector.size() - 1);
    // The dimension follows the last comma; the element may itself hold commas.
    auto comma = inner.rfind(',');
    unsigned dim = 0;
    if (comma != std::string_view::npos) {
      auto digits = trimmed(inner.substr(comma + 1));
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), dim);
      // The dimension must be digits to the very end and lie within 1 to 65535, since it is stored
      // in 16 bits. Otherwise the class falls back to blob.
      if (ec == std::errc{} && p == digits.data() + digits.size() && dim > 0 && dim <= 0xFFFF) {
        CqlType t;
        t.kind = CqlType::Kind::vector;
        t.dimension = static_cast<std::uint16_t>(dim);
        // The element is parsed by the same rules, so it may have its own prefix and spaces or be
        // a vector itself.
        t.params.push_back(custom_cql_type(inner.substr(0, comma)));
        return t;
      }
    }
    return CqlType::of(CqlKind::blob);
  }
  for (const auto& [n, k] : kMarshalNames) {
    if (name == n) return CqlType::of(k);
  }
  return CqlType::of(CqlKind::blob);
}

// `budget`, when given, is charged with every item and copied name before
// they are made: a few bytes can stand for many of them (the absent fields
// of a user-defined value all read as nulls).
static Result<CqlValue> decode_inner(const CqlType& type, std::span<const std::uint8_t> bytes,
                                     std::uint64_t* budget) {
  using K = CqlType::Kind;
  if (type.kind == K::native) return decode_native(type, bytes);
  // Tuples and user-defined values go on without bytes: for the latter each field then reads as
  // absent and becomes null.
  if (bytes.empty() && type.kind != K::tuple && type.kind != K::udt) return CqlValue::of(CqlKind::empty);
  Reader r{bytes};
  CqlValue v;
  // Without a budget everything passes. A refused charge takes nothing off, but earlier charges
  // are not given back when a decode fails.
  auto charge = [&](std::uint64_t n) -> Result<void> {
    if (!budget) return {};
    if (n > *budget) return std::unexpected(AppError::internal("the value is too large to hold"));
    *budget -= n;
    return {};
  };
  // Adds one item to v, as null or by decoding it. It pays for the item first and passes the same
  // budget down, so the limit holds for the whole nested value rather than for each level.
  auto one = [&](const CqlType& t, std::optional<std::span<const std::uint8_t>> b) -> Result<void> {
    if (auto ok = charge(sizeof(CqlValue)); !ok) return ok;
    if (!b) {
      v.items.push_back(CqlValue::of(CqlKind::null));
      return {};
    }
    auto item = decode_inner(t, *b, budget);
    if (!item) return std::unexpected(item.error());
    v.items.push_back(std::move(*item));
    return {};
  };
  // Guards the params[...] lookups below against a type that came without its element types.
  auto need = [&](std::size_t n) { return type.params.size() >= n; };
  switch (type.kind) {
    case K::list: case K::set: case K::map: {
      bool is_map = type.kind == K::map;
      if (!need(is_map ? 2 : 1)) return fail(type, "has no element type");
      v.kind = is_map ? CqlKind::map : type.kind == K::list ? CqlKind::list : CqlKind::set;
      auto n = r.be(4, "element count");
      if (!n) return std::unexpected(n.error());
      auto count = static_cast<std::int32_t>(static_cast<std::uint32_t>(*n));
      if (count < 0) return fail(type, "has a negative element count");
      // Each element takes at least its four length bytes: a count the bytes
      // cannot hold is refused before anything is reserved.
      if (static_cast<std::uint64_t>(count) * (is_map ? 8 : 4) > r.left()) {
        return fail(type, fmt::format("claims {} elements in {} bytes", count, r.left()));
      }
      for (std::int32_t i = 0; i < count; ++i) {
        // A map entry is a key and then a value, stored flat in items; write_value depends on that
        // order.
        for (std::size_t p = 0; p < (is_map ? 2u : 1u); ++p) {
          auto b = r.element("element");
          if (!b) return std::unexpected(b.error());
          if (auto ok = one(type.params[p], *b); !ok) return std::unexpected(ok.error());
        }
      }
      break;
    }
    case K::vector: {
      if (!need(1)) return fail(type, "has no element type");
      v.kind = CqlKind::vector;
      int width = fixed_width(type.params[0]);
      for (unsigned i = 0; i < type.dimension; ++i) {
        std::size_t n;
        if (width > 0) {
          n = static_cast<std::size_t>(width);
        } else {
          auto len = r.vint("vector element length");
          if (!len) return std::unexpected(len.error());
          // Checked while still 64 bits wide, before the cast to size_t could shorten it.
          if (*len > r.left()) return fail(type, "has an element past its end");
          n = static_cast<std::size_t>(*len);
        }
        auto b = r.take(n, "vector element");
        if (!b) return std::unexpected(b.error());
        if (auto ok = one(type.params[0], *b); !ok) return std::unexpected(ok.error());
      }
      break;
    }
    case K::tuple: case K::udt: {
      bool udt = type.kind == K::udt;
      v.kind = udt ? CqlKind::udt : CqlKind::tuple;
      if (udt) {
        if (auto ok = charge(type.name.size() + type.keyspace.size()); !ok) return std::unexpected(ok.error());
        v.type_name = type.name;
        v.keyspace = type.keyspace;
        // Must come before the loop, which indexes field_names by the position in params.
        if (type.field_names.size() != type.params.size()) return fail(type, "has fields without names");
      }
      for (std::size_t i = 0; i < type.params.size(); ++i) {
        // A user-defined value written before fields were added ends early;
        // the missing fields are absent.
        if (udt && r.left() == 0) {
          if (auto ok = charge(sizeof(CqlValue)); !ok) return std::unexpected(ok.error());
          v.items.push_back(CqlValue::of(CqlKind::null));
        } else {
          auto b = r.element("component");
          if (!b) return std::unexpected(b.error());
          if (auto ok = one(type.params[i], *b); !ok) return std::unexpected(ok.error());
        }
        // Done for absent fields as well, so that names and items stay the same length.
        if (udt) {
          if (auto ok = charge(sizeof(std::string) + type.field_names[i].size()); !ok) return std::unexpected(ok.error());
          v.field_names.push_back(type.field_names[i]);
        }
      }
      break;
    }
    case K::native: break;
  }
  // Each container must use up its bytes exactly. Components beyond those the type knows are an
  // error, not skipped.
  if (r.left() != 0) return fail(type, fmt::format("has {} bytes after its end", r.left()));
  return v;
}

// Puts the outermost type in front of the message once, as nested decoding goes through
// decode_inner. A bad element reads like "list<int>: the int value has 3 bytes".
Result<CqlValue> decode_cql_value(const CqlType& type, std::span<const std::uint8_t> bytes, std::uint64_t* budget) {
  auto v = decode_inner(type, bytes, budget);
  if (!v) return std::unexpected(AppError::internal(fmt::format("{}: {}", cql_type_name(type), v.error().message)));
  return v;
}

std::string cql_type_name(const CqlType& t) {
  using K = CqlType::Kind;
  auto frozen = [&](std::string s) { return t.frozen ? "frozen<" + s + ">" : s; };
  // A missing parameter prints as a question mark, so the errors about incomplete types can still
  // name them, as in list<?>.
  auto param = [&](std::size_t i) { return i < t.params.size() ? cql_type_name(t.params[i]) : std::string("?"); };
  switch (t.kind) {
    case K::native:
      for (const auto& [n, k] : kNames) {
        if (k == t.native) return std::string(n);
      }
      return "blob";
    case K::list: return frozen(fmt::format("list<{}>", param(0)));
    case K::set: return frozen(fmt::format("set<{}>", param(0)));
    case K::map: return frozen(fmt::format("map<{}, {}>", param(0), param(1)));
    case K::vector: return fmt::format("vector<{}, {}>", param(0), t.dimension);
    case K::udt: return frozen(t.name);
    case K::tuple: {
      std::string s = "tuple<";
      for (std::size_t i = 0; i < t.params.size(); ++i) s += (i ? ", " : "") + param(i);
      return s + ">";
    }
  }
  return "blob";
}

bool is_numeric_cql_type(std::string_view n) {
  for (std::string_view x : {"int", "float", "bigint", "varint", "double", "tinyint", "counter", "decimal",
                             "smallint"}) {
    if (n == x) return true;
  }
  return false;
}

std::string format_cql_double(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  // Fixed notation has no exponent, so 1e308 takes 309 digits and very small values run longer
  // still; the buffer has room for both.
  char buf[400];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, ec == std::errc{} ? p : buf);
}

std::string format_cql_float(float value) {
  // Finite floats get digits chosen for a float; the double path would show the extra digits that
  // widening brings.
  if (!std::isfinite(value)) return format_cql_double(value);
  return float_text(value);
}

std::string format_cql_decimal(std::string_view unscaled, std::int32_t scale) {
  // Past this many written zeros the value reads as digits and an exponent:
  // a scale near the int32 limits would otherwise write gigabytes of zeros.
  constexpr std::int64_t kMaxPaddingZeros = 64;
  bool negative = false;
  std::string digits = varint_digits(unscaled, negative);
  std::string sign = negative ? "-" : "";
  // The zeros that plain notation would need. The 64-bit arithmetic matters because the lowest
  // int32 scale has no positive counterpart.
  const std::int64_t padding = scale <= 0 ? -static_cast<std::int64_t>(scale)
                                          : static_cast<std::int64_t>(scale) - static_cast<std::int64_t>(digits.size());
  if (scale < 0) {
    // Written out with its zeros it would read back with scale 0: another
    // value for the node, though an equal number.
    const std::int64_t exponent = static_cast<std::int64_t>(digits.size()) - 1 - static_cast<std::int64_t>(scale);
    const std::string tail = digits.size() > 1 ? "." + digits.substr(1) : "";
    // Digits 123 with scale -2 have exponent 3 - 1 + 2 = 4 and print as 1.23E+4, that is 12300.
    return fmt::format("{}{}{}E+{}", sign, digits.front(), tail, exponent);
  }
  // Digits 7 with scale 100 would need 99 zeros and print as 7E-100 instead.
  if (padding > kMaxPaddingZeros) return fmt::format("{}{}E{}", sign, digits, -static_cast<std::int64_t>(scale));
  if (scale == 0) return sign + digits;
  auto s = static_cast<std::size_t>(scale);
  // Pads so that at least one digit stands before the point: 5 with scale 3 becomes 0005 and then
  // 0.005.
  if (digits.size() <= s) digits.insert(0, s + 1 - digits.size(), '0');
  return sign + digits.substr(0, digits.size() - s) + "." + digits.substr(digits.size() - s);
}

std::string format_cql_duration(std::int32_t months, std::int32_t days, std::int64_t nanos) {
  if (months == 0 && days == 0 && nanos == 0) return "0s";
  // A single sign leads the whole text, and the parts after it are written as magnitudes.
  std::string out = (months < 0 || days < 0 || nanos < 0) ? "-" : "";
  auto mo = static_cast<std::uint64_t>(months < 0 ? -static_cast<std::int64_t>(months) : months);
  auto d = static_cast<std::uint64_t>(days < 0 ? -static_cast<std::int64_t>(days) : days);
  // Negating as unsigned is defined for the lowest int64 too, where a signed negation would
  // overflow. Months and days above are widened first for the same reason.
  std::uint64_t ns = nanos < 0 ? 0 - static_cast<std::uint64_t>(nanos) : static_cast<std::uint64_t>(nanos);
  // Months fold into years, so 14 prints as 1y2mo. Days stay on their own, as neither a month nor
  // a day has a fixed length.
  if (mo >= 12) out += fmt::format("{}y", mo / 12);
  if (mo % 12) out += fmt::format("{}mo", mo % 12);
  if (d) out += fmt::format("{}d", d);
  const std::pair<std::uint64_t, std::string_view> units[] = {
      {3'600'000'000'000, "h"}, {60'000'000'000, "m"}, {1'000'000'000, "s"},
      {1'000'000, "ms"}, {1'000, "us"}, {1, "ns"}};
  // Relies on the units running from largest to smallest, each taking its share and leaving the
  // rest: 5,400 seconds print as 1h30m. Units that come to zero are left out.
  for (const auto& [size, unit] : units) {
    if (ns >= size) {
      out += fmt::format("{}{}", ns / size, unit);
      ns %= size;
    }
  }
  return out;
}

std::string format_cql_timestamp(std::int64_t millis) {
  std::int64_t days = millis / 86'400'000;
  std::int64_t rest = millis % 86'400'000;
  // Division rounds toward zero, so times before 1970 need moving to the day before. For -1 the
  // day goes from 0 to -1 and the rest to 86,399,999, giving 1969-12-31T23:59:59.999Z.
  if (rest < 0) {
    rest += 86'400'000;
    --days;
  }
  std::string out;
  if (!date_text(days, out)) return std::to_string(millis);
  out += fmt::format("T{:02}:{:02}:{:02}.{:03}Z", rest / 3'600'000, rest / 60'000 % 60, rest / 1000 % 60,
                     rest % 1000);
  return out;
}

std::string cql_value_text(const CqlValue& v) {
  switch (v.kind) {
    // Null and empty both print as nothing, just like a zero-length string; a caller that must
    // tell them apart has to look at the kind.
    case CqlKind::null: case CqlKind::empty: return "";
    case CqlKind::ascii: case CqlKind::text: return v.bytes;
    case CqlKind::boolean: return v.boolean ? "true" : "false";
    case CqlKind::blob: return "0x" + hex(v.bytes, v.bytes.size());
    case CqlKind::tinyint: case CqlKind::smallint: case CqlKind::int_: case CqlKind::bigint:
    case CqlKind::counter:
      return std::to_string(v.integer);
    case CqlKind::varint: {
      bool negative = false;
      std::string digits = varint_digits(v.bytes, negative);
      return negative ? "-" + digits : digits;
    }
    case CqlKind::decimal: return format_cql_decimal(v.bytes, v.scale);
    case CqlKind::float_: return format_cql_float(static_cast<float>(v.real));
    case CqlKind::double_: return format_cql_double(v.real);
    case CqlKind::date: {
      // Moves day zero from 2^31 to 0, so a stored 2^31 + 1 is 1970-01-02. Past the printable
      // years this signed offset is returned as it is.
      std::int64_t offset = static_cast<std::int64_t>(v.day) - (std::int64_t{1} << 31);
      std::string out;
      if (!date_text(offset, out)) return std::to_string(offset);
      return out;
    }
    case CqlKind::time: {
      // A negative time reads as midnight. Otherwise the nanoseconds keep all nine digits:
      // 3,600,000,000,001 prints as 01:00:00.000000001.
      auto ns = static_cast<std::uint64_t>(v.integer < 0 ? 0 : v.integer);
      auto secs = ns / 1'000'000'000;
      return fmt::format("{:02}:{:02}:{:02}.{:09}", secs / 3600, secs / 60 % 60, secs % 60, ns % 1'000'000'000);
    }
    case CqlKind::timestamp: return format_cql_timestamp(v.integer);
    case CqlKind::duration: return format_cql_duration(v.months, v.days, v.nanos);
    case CqlKind::inet: return inet_text(v.bytes);
    case CqlKind::uuid: case CqlKind::timeuuid: return uuid_text(v.bytes);
    default: return cql_value_json(v);
  }
}

std::string cql_value_json(const CqlValue& value) {
  std::string out;
  json::Writer w(out);
  write_value(w, value);
  return out;
}

// Both limits count bytes: text_limit bounds text and JSON, binary_limit the blob bytes before
// they are written as hex. Numbers, dates and times are never cut.
Cell cql_value_to_cell(const std::optional<CqlValue>& value, std::uint64_t text_limit,
                       std::uint64_t binary_limit) {
  if (!value) return Cell::null();
  const CqlValue& v = *value;
  bool was_cut = false;
  switch (v.kind) {
    case CqlKind::null: case CqlKind::empty: return Cell::null();
    case CqlKind::boolean: return Cell::boolean(v.boolean);
    case CqlKind::blob: {
      auto n = static_cast<std::size_t>(std::min<std::uint64_t>(v.bytes.size(), binary_limit));
      // Carries the full size beside the shortened hex, so a cut blob can be told by comparing the
      // two.
      return Cell::Binary{v.bytes.size(), hex(v.bytes, n)};
    }
    case CqlKind::tinyint: case CqlKind::smallint: case CqlKind::int_: case CqlKind::bigint:
    case CqlKind::counter: case CqlKind::varint: case CqlKind::decimal: case CqlKind::float_:
    case CqlKind::double_:
      // Numbers travel as text, which keeps every digit of a varint or decimal that no built-in
      // type could hold.
      return Cell::number(cql_value_text(v));
    case CqlKind::date: case CqlKind::time: return Cell::temporal(cql_value_text(v), false);
    case CqlKind::timestamp: return Cell::temporal(cql_value_text(v), true);
    case CqlKind::list: case CqlKind::set: case CqlKind::map: case CqlKind::vector: case CqlKind::tuple:
    case CqlKind::udt: {
      // The cut falls on the finished JSON, so a marked cell may hold text that no longer parses.
      std::string text = cut(cql_value_json(v), text_limit, was_cut);
      return Cell::json(std::move(text), mark(was_cut));
    }
    default: {
      std::string text = cut(cql_value_text(v), text_limit, was_cut);
      return Cell::text(std::move(text), mark(was_cut));
    }
  }
}

// Ignores ASCII case but expects the bare word. The serial levels are not accepted here; they have
// their own parser below.
std::optional<Consistency> parse_consistency_name(std::string_view word) {
  static const std::pair<std::string_view, Consistency> kLevels[] = {
      {"ANY", Consistency::any},       {"ONE", Consistency::one},
      {"TWO", Consistency::two},       {"THREE", Consistency::three},
      {"QUORUM", Consistency::quorum}, {"ALL", Consistency::all},
      {"LOCAL_QUORUM", Consistency::local_quorum}, {"EACH_QUORUM", Consistency::each_quorum},
      {"LOCAL_ONE", Consistency::local_one}};
  std::string up = sql_text::ascii_upper(word);
  for (const auto& [n, c] : kLevels) {
    if (up == n) return c;
  }
  return std::nullopt;
}

std::optional<Consistency> parse_serial_consistency_name(std::string_view word) {
  std::string up = sql_text::ascii_upper(word);
  if (up == "SERIAL") return Consistency::serial;
  if (up == "LOCAL_SERIAL") return Consistency::local_serial;
  return std::nullopt;
}

}  // namespace cv::cassandra
