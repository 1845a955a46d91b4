// Binary transfer forms of the PostgreSQL types to cells, and the built-in
// type table.
#include "engines/postgres/values.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "core/civil_date.hpp"
#include "core/dialect/sql_dialect.hpp"
#include "core/float_text.hpp"
#include "core/utf8.hpp"

namespace cv::postgres {
namespace {

// ---- built-in types -------------------------------------------------------

struct BuiltinRow {
  // A row stands for two types: the scalar itself and its array type, which builtin_table derives
  // from `array_oid`. The rows below need not be in oid order as a whole, because the finished
  // table is sorted.
  std::uint32_t oid;
  std::string_view name;
  std::uint32_t array_oid;
};

// clang-format off
constexpr std::array<BuiltinRow, 30> kNative = {{
    {16, "bool", 1000},        {17, "bytea", 1001},       {18, "char", 1002},
    {19, "name", 1003},        {20, "int8", 1016},        {21, "int2", 1005},
    {23, "int4", 1007},        {25, "text", 1009},        {26, "oid", 1028},
    {114, "json", 199},        {142, "xml", 143},         {650, "cidr", 651},
    {700, "float4", 1021},     {701, "float8", 1022},     {790, "money", 791},
    {829, "macaddr", 1040},    {869, "inet", 1041},       {1042, "bpchar", 1014},
    {1043, "varchar", 1015},   {1082, "date", 1182},      {1083, "time", 1183},
    {1114, "timestamp", 1115}, {1184, "timestamptz", 1185}, {1186, "interval", 1187},
    {1266, "timetz", 1270},    {1560, "bit", 1561},       {1562, "varbit", 1563},
    {1700, "numeric", 1231},   {2950, "uuid", 2951},      {3802, "jsonb", 3807},
}};
// clang-format on

constexpr std::uint32_t kUnknownOid = 705;
// int2vector and oidvector travel in the array form, so builtin_table gives them kind `array`.
// Their oids are named here because decode_array must recognise them again and write them without
// braces.
constexpr std::uint32_t kInt2VectorOid = 22;
constexpr std::uint32_t kOidVectorOid = 30;

// A sorted lookup table. `find` is a binary search, so `by_index` has to be sorted by oid before
// the first call; builtin_table does this once and hands out a const reference afterwards.
struct BuiltinTable {
  std::vector<PgTypeRef> by_index;  // sorted by oid
  PgTypeRef find(std::uint32_t oid) const {
    std::size_t lo = 0, hi = by_index.size();
    // Narrows to the first entry whose oid is not below the wanted one. `hi` starts one past the
    // end, so `lo` may finish there when the oid is larger than every entry.
    while (lo < hi) {
      const std::size_t mid = (lo + hi) / 2;
      if (by_index[mid]->oid < oid) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    // The search ends on a neighbour when the oid is absent: 15 lands on the entry for 16, which
    // fails the equality test and gives nullptr. The size test must come first, or the element
    // past the end would be read.
    return lo < by_index.size() && by_index[lo]->oid == oid ? by_index[lo] : nullptr;
  }
};

// Builds one shared type object. `inner` is the element type for an array and null for the simple
// and pseudo types made here; the array shares ownership of it.
PgTypeRef make_type(std::uint32_t oid, std::string_view name, PgTypeKind kind, PgTypeRef inner) {
  auto t = std::make_shared<PgType>();
  t->oid = oid;
  t->name = std::string(name);
  t->kind = kind;
  t->inner = std::move(inner);
  return t;
}

const BuiltinTable& builtin_table() {
  // A function-local static is initialised once even when several threads arrive together, and it
  // is const from then on, so later lookups need no lock.
  static const BuiltinTable table = [] {
    BuiltinTable t;
    // Kept while the rows are walked, because the two vector types added after the loop need the
    // very same int2 and oid objects as their elements.
    PgTypeRef int2, oid;
    for (const BuiltinRow& row : kNative) {
      PgTypeRef base = make_type(row.oid, row.name, PgTypeKind::simple, nullptr);
      if (row.oid == 21) int2 = base;
      if (row.oid == 26) oid = base;
      t.by_index.push_back(base);
      // The array type gets the catalog's form of name, the element's name after an underscore:
      // int4 with oid 23 also yields "_int4" with oid 1007. type_display_name turns this into
      // "int4[]" for showing.
      t.by_index.push_back(
          make_type(row.array_oid, fmt::format("_{}", row.name), PgTypeKind::array, base));
    }
    t.by_index.push_back(make_type(kUnknownOid, "unknown", PgTypeKind::pseudo, nullptr));
    t.by_index.push_back(make_type(kInt2VectorOid, "int2vector", PgTypeKind::array, int2));
    t.by_index.push_back(make_type(kOidVectorOid, "oidvector", PgTypeKind::array, oid));
    // Array oids and the three extra types are appended out of order (199 for the json array comes
    // right after 114 but before 142), so without this sort the binary search in `find` would miss
    // entries.
    std::sort(t.by_index.begin(), t.by_index.end(),
              [](const PgTypeRef& a, const PgTypeRef& b) { return a->oid < b->oid; });
    return t;
  }();
  return table;
}

// ---- byte readers ---------------------------------------------------------

std::uint64_t read_be(std::string_view bytes, std::size_t at, std::size_t width) {
  // Collects `width` bytes, most significant first, as PostgreSQL sends its integers. No bounds
  // are checked: a caller must have made sure that `at + width` does not pass the end, and `width`
  // must be at most 8.
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) {
    // The cast to unsigned char matters where plain char is signed: a byte such as 0xFF would
    // otherwise widen to a number with all its upper bits set and spoil the bytes already
    // gathered.
    v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  }
  return v;
}
std::int16_t read_i16(std::string_view b, std::size_t at) {
  // Goes through the unsigned type of the same width, so that the top bit becomes the sign: the
  // bytes FF FE give 0xFFFE and then -2, not 65534.
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(read_be(b, at, 2)));
}
std::uint16_t read_u16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(read_be(b, at, 2));
}
std::int32_t read_i32(std::string_view b, std::size_t at) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(read_be(b, at, 4)));
}
std::uint32_t read_u32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(read_be(b, at, 4));
}
std::int64_t read_i64(std::string_view b, std::size_t at) {
  return static_cast<std::int64_t>(read_be(b, at, 8));
}

// ---- digits -----------------------------------------------------------------
// Every cell of every page goes through these, so they avoid fmt.

template <class Int>
std::string int_text(Int v) {
  // 64-bit values need at most 20 characters, sign included, so the conversion cannot run out of
  // room. to_chars writes no terminating NUL, which is why the length comes from `r.ptr`.
  std::array<char, 24> buf;
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  return std::string(buf.data(), r.ptr);
}

void append_uint(std::string& out, std::uint64_t v) {
  // The largest 64-bit value, 18446744073709551615, has exactly 20 digits, so the buffer fits with
  // nothing to spare.
  std::array<char, 20> buf;
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  out.append(buf.data(), r.ptr);
}

// `v` with leading zeros to at least `width` digits.
void append_padded(std::string& out, std::uint64_t v, int width) {
  // Dates, clocks and numeric digit groups: two or four digits, written
  // without the general conversion.
  if (width == 2 && v < 100) {
    const char digits[2] = {static_cast<char>('0' + v / 10), static_cast<char>('0' + v % 10)};
    out.append(digits, 2);
    return;
  }
  // The usual case for numeric digit groups and for years: 42 becomes "0042". A value of 10000 or
  // more falls through to the general path and is written in full, since the width is a minimum
  // and never cuts digits.
  if (width == 4 && v < 10000) {
    const char digits[4] = {static_cast<char>('0' + v / 1000), static_cast<char>('0' + v / 100 % 10),
                            static_cast<char>('0' + v / 10 % 10), static_cast<char>('0' + v % 10)};
    out.append(digits, 4);
    return;
  }
  // Reached for other widths, such as the six digits of a second's fraction, and for values too
  // long for the short paths. The zeros go out first: 1200 at width 6 has four digits, so two
  // zeros precede it and the result is "001200".
  std::array<char, 20> buf;
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  for (auto n = r.ptr - buf.data(); n < width; ++n) out.push_back('0');
  out.append(buf.data(), r.ptr);
}

constexpr char kHexDigits[] = "0123456789abcdef";

void append_hex_byte(std::string& out, unsigned char byte) {
  out.push_back(kHexDigits[byte >> 4]);
  out.push_back(kHexDigits[byte & 0xF]);
}

// ---- UTF-8 ----------------------------------------------------------------

// Decodes one code point at `pos`; false on a malformed sequence.
bool next_code_point(std::string_view s, std::size_t& pos, char32_t& out) {
  // `pos` must be inside `s` on entry. On failure neither `pos` nor `out` is changed; on success
  // `pos` stands on the first byte of the next character.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(pos);
  std::size_t len;
  char32_t cp;
  if (lead < 0x80) {
    out = lead;
    ++pos;
    return true;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    cp = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    cp = lead & 0x07;
  } else {
    return false;
  }
  // A sequence cut off by the end of the text is malformed, and the test keeps the loop below from
  // reading past the end.
  if (pos + len > s.size()) return false;
  for (std::size_t i = 1; i < len; ++i) {
    const unsigned char c = byte(pos + i);
    if ((c & 0xC0) != 0x80) return false;
    // Each continuation byte adds six bits: C3 A9 starts with 0x03, shifts it to 0xC0 and adds
    // 0x29, which gives 0xE9.
    cp = (cp << 6) | (c & 0x3F);
  }
  // Rejects what the lead byte alone cannot: forms longer than needed (E0 80 80 would decode to
  // 0), values past 0x10FFFF, and the surrogate range. Two-byte forms need no such test because
  // the leads C0 and C1 were already refused.
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return false;
  }
  out = cp;
  pos += len;
  return true;
}

// Used by needs_array_quotes, so blanks outside ASCII, such as the no-break space 0xA0, cause an
// array element to be quoted as well.
bool is_unicode_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Decides in decode_value whether the raw bytes of an unread type may be shown as text. Control
// characters other than tab, line feed and carriage return fail, as do 127 to 159 and malformed
// UTF-8; empty input passes.
bool printable_text(std::string_view s) {
  std::size_t pos = 0;
  char32_t cp;
  while (pos < s.size()) {
    if (!next_code_point(s, pos, cp)) return false;
    const bool ok = (cp >= 32 && cp < 127) || cp >= 160 || cp == '\t' || cp == '\n' || cp == '\r';
    if (!ok) return false;
  }
  return true;
}

// Cuts the text to the cell limit at a character boundary and marks the cell as cut only when
// something was dropped. An uncut text passes no flag at all, not a false one.
Cell text_cell(std::string_view text, const CellLimits& limits) {
  bool cut = false;
  const std::string_view kept = utf8_prefix(text, limits.max_text_bytes, cut);
  return Cell::text(std::string(kept), cut ? std::optional<bool>(true) : std::nullopt);
}

// Same cut as text_cell, but the cell keeps its JSON kind. A cut document is usually no longer
// complete JSON, so the flag must travel with it.
Cell json_cell(std::string_view text, const CellLimits& limits) {
  bool cut = false;
  const std::string_view kept = utf8_prefix(text, limits.max_text_bytes, cut);
  return Cell::json(std::string(kept), cut ? std::optional<bool>(true) : std::nullopt);
}

// ---- numbers --------------------------------------------------------------

// PostgreSQL spells the special values in full. A float4 shows the shortest
// digits of its own value, as PostgreSQL prints it, not those of its
// widening to 64 bits.
template <typename Floating>
std::string pg_float_text(Floating v) {
  // The special values are handled before the digit conversion, and NaN before the sign test,
  // since a comparison with NaN is false and would take the negative branch.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  if constexpr (sizeof(Floating) == 4) {
    return float_text(v);
  } else {
    return double_text(v);
  }
}

std::string money_text(std::int64_t hundredths) {
  const bool negative = hundredths < 0;
  // Negating in unsigned arithmetic is defined for the smallest 64-bit value too, whose positive
  // counterpart does not fit in the signed type.
  const std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(hundredths)
                                           : static_cast<std::uint64_t>(hundredths);
  std::string out = negative ? "-" : "";
  // The sign is written separately because the whole part may be 0: -5 has magnitude 5 and becomes
  // "-0.05", where dividing the signed value would lose the minus.
  append_uint(out, magnitude / 100);
  out.push_back('.');
  append_padded(out, magnitude % 100, 2);
  return out;
}

// A numeric arrives as an 8-byte header (digit count, weight, sign, decimal places) and base-10000
// digits. `weight` is the power of 10000 of the first digit. For 12345.678 the digits are 1, 2345,
// 6780 with weight 1 and 3 decimal places.
std::optional<std::string> numeric_text(std::string_view b) {
  if (b.size() < 8) return std::nullopt;
  const std::uint16_t ndigits = read_u16(b, 0);
  const std::int16_t weight = read_i16(b, 2);
  const std::uint16_t sign = read_u16(b, 4);
  const std::uint16_t dscale = read_u16(b, 6);
  // The special values are told by the sign field alone and return before the digits are looked
  // at.
  if (sign == 0xC000) return "NaN";
  if (sign == 0xD000) return "Infinity";
  if (sign == 0xF000) return "-Infinity";
  if (b.size() < 8 + 2 * static_cast<std::size_t>(ndigits)) return std::nullopt;
  // Positions outside the stored digits count as zero, because the server drops zero groups at
  // both ends. 10000 is stored as the single digit 1 with weight 1, and the absent second group
  // supplies "0000".
  const auto digit = [&](long position) -> std::int16_t {
    if (position < 0 || position >= ndigits) return 0;
    return read_i16(b, 8 + 2 * static_cast<std::size_t>(position));
  };
  std::string out;
  if (sign == 0x4000 && ndigits != 0) out.push_back('-');
  if (weight < 0) {
    out.push_back('0');
  } else {
    // The first group is written without padding and the later ones with four digits, so 1 and
    // 2345 join to "12345" with no zeros in front.
    append_uint(out, static_cast<std::uint16_t>(digit(0)));
    for (long i = 1; i <= weight; ++i) append_padded(out, static_cast<std::uint16_t>(digit(i)), 4);
  }
  if (dscale > 0) {
    out.push_back('.');
    const std::size_t start = out.size();
    // Rounds up to whole groups of four decimals; the surplus is cut off again below. With 3
    // decimal places one group "6780" is written and shortened to "678".
    const long groups = (static_cast<long>(dscale) + 3) / 4;
    for (long g = 0; g < groups; ++g) {
      // The group after the point has position `weight + 1`, which is negative for small values:
      // 0.00001234 has weight -2, so the first group is position -1 and gives "0000", and the next
      // is the stored 1234.
      append_padded(out, static_cast<std::uint16_t>(digit(weight + 1 + g)), 4);
    }
    out.resize(start + dscale);
  }
  return out;
}

// ---- dates and times ------------------------------------------------------

constexpr std::int64_t kUsPerSecond = 1'000'000;
// The server counts dates and timestamps from 2000-01-01, while civil_from_days takes days from
// 1970-01-01. The distance is 30 years of 365 days and 7 leap days, 10957.
constexpr std::int64_t kDaysFrom1970To2000 = 10957;
// PostgreSQL's own timestamp range: 4714 BC (astronomical -4713) to 294276 AD.
constexpr std::int64_t kMaxTimestampYear = 294276;
constexpr std::int64_t kMinTimestampYear = -4713;

// A year before 1 AD is written as the server writes it, counted back
// (astronomical 0 is 1 BC) with " BC" at the very end, so that the text
// shown is one the server reads back as the same value.
void append_year(std::string& out, std::int64_t year) {
  if (year > 9999) {
    out.push_back('+');
    append_uint(out, static_cast<std::uint64_t>(year));
  } else if (year <= 0) {
    append_padded(out, static_cast<std::uint64_t>(1 - year), 4);
  } else {
    append_padded(out, static_cast<std::uint64_t>(year), 4);
  }
}

void append_era(std::string& out, const CivilDate& d) {
  if (d.year <= 0) out += " BC";
}

void append_date(std::string& out, const CivilDate& d) {
  append_year(out, d.year);
  out.push_back('-');
  append_padded(out, d.month, 2);
  out.push_back('-');
  append_padded(out, d.day, 2);
}

void append_fraction(std::string& out, std::int64_t micros) {
  // Whole seconds show no fraction. Later the trailing zeros are stripped: 500000 becomes
  // ".500000" and then ".5", while 1200 becomes ".0012". `micros` must be from 0 to 999999 for six
  // digits to be enough.
  if (micros == 0) return;
  out.push_back('.');
  const std::size_t start = out.size();
  append_padded(out, static_cast<std::uint64_t>(micros), 6);
  while (out.size() > start && out.back() == '0') out.pop_back();
}

void append_clock(std::string& out, std::int64_t second_of_day, std::int64_t micros) {
  // Hours are not wrapped at 24, so 86400 seconds come out as "24:00:00", the end of day that
  // time_text lets through.
  append_padded(out, static_cast<std::uint64_t>(second_of_day / 3600), 2);
  out.push_back(':');
  append_padded(out, static_cast<std::uint64_t>((second_of_day / 60) % 60), 2);
  out.push_back(':');
  append_padded(out, static_cast<std::uint64_t>(second_of_day % 60), 2);
  append_fraction(out, micros);
}

// 24:00:00 is a time PostgreSQL stores (the end of a day), so it is shown.
std::optional<std::string> time_text(std::int64_t us) {
  if (us < 0 || us > 86400 * kUsPerSecond) return std::nullopt;
  std::string out;
  append_clock(out, us / kUsPerSecond, us % kUsPerSecond);
  return out;
}

// Division rounding towards negative infinity, where C++ rounds towards zero. timestamp_text needs
// it for moments before 2000, so that the remainders stay non-negative. `b` must not be 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::optional<std::string> timestamp_text(std::int64_t us, bool zoned) {
  // The two extreme values stand for the infinities and have to be caught before any arithmetic,
  // as they are not real distances in time.
  if (us == std::numeric_limits<std::int64_t>::min()) return "-infinity";
  if (us == std::numeric_limits<std::int64_t>::max()) return "infinity";
  // Splits microseconds into days, seconds of the day and microseconds, the last two never
  // negative. For -1 the seconds are -1 and the micros 999999, then the day is -1 and its second
  // 86399: 1999-12-31 23:59:59.999999.
  const std::int64_t secs = floor_div(us, kUsPerSecond);
  const std::int64_t micros = us - secs * kUsPerSecond;
  const std::int64_t days = floor_div(secs, 86400);
  const std::int64_t second_of_day = secs - days * 86400;
  const CivilDate date = civil_from_days(days + kDaysFrom1970To2000);
  if (date.year > kMaxTimestampYear || date.year < kMinTimestampYear) return std::nullopt;
  std::string out;
  append_date(out, date);
  out.push_back(zoned ? 'T' : ' ');
  append_clock(out, second_of_day, micros);
  if (zoned) out += "+00:00";
  // The era goes after the clock and the offset, not after the date, which is why append_date
  // leaves it to its callers.
  append_era(out, date);
  return out;
}

std::string date_text(std::int32_t days) {
  if (days == std::numeric_limits<std::int32_t>::min()) return "-infinity";
  if (days == std::numeric_limits<std::int32_t>::max()) return "infinity";
  // Widened to 64 bits before the shift between the epochs, as the sum may not fit in 32 bits.
  const CivilDate date = civil_from_days(static_cast<std::int64_t>(days) + kDaysFrom1970To2000);
  std::string out;
  append_date(out, date);
  append_era(out, date);
  return out;
}

// The wire value counts seconds west of Greenwich, the reverse of the written sign: 18000 becomes
// "-05:00" and -19800 becomes "+05:30". Seconds appear only when they are not zero.
std::string zone_text(std::int32_t seconds_west) {
  const bool west = seconds_west > 0;
  const std::int64_t magnitude =
      seconds_west < 0 ? -static_cast<std::int64_t>(seconds_west) : seconds_west;
  std::string out =
      fmt::format("{}{:02}:{:02}", west ? "-" : "+", magnitude / 3600, (magnitude / 60) % 60);
  if (magnitude % 60 != 0) fmt::format_to(std::back_inserter(out), ":{:02}", magnitude % 60);
  return out;
}

std::string interval_text(std::int64_t us, std::int32_t days, std::int32_t months) {
  std::string out;
  // As the server writes it: a part that follows a negative one carries its
  // "+" ("-2 mons +3 days"), since the sign is each part's own.
  bool after_negative = false;
  // Appends one part with its blank and unit and remembers its sign for the next. Only exactly 1
  // is singular, so -1 is written "-1 years".
  const auto part = [&out, &after_negative](std::int64_t n, std::string_view one, std::string_view many) {
    if (!out.empty()) out.push_back(' ');
    fmt::format_to(std::back_inserter(out), "{}{} {}", after_negative && n > 0 ? "+" : "", n,
                   n == 1 ? one : many);
    after_negative = n < 0;
  };
  // Months are split by division towards zero, so both parts keep the sign: -14 gives "-1 years -2
  // mons". Days are never folded into months, nor hours into days.
  if (months >= 12 || months <= -12) part(months / 12, "year", "years");
  if (months % 12 != 0) part(months % 12, "mon", "mons");
  if (days != 0) part(days, "day", "days");
  // An interval that is zero throughout still has to show something, so the clock is written as
  // "00:00:00" when no part came before it.
  if (us != 0 || out.empty()) {
    if (!out.empty()) out.push_back(' ');
    const std::uint64_t magnitude =
        us < 0 ? 0 - static_cast<std::uint64_t>(us) : static_cast<std::uint64_t>(us);
    const std::uint64_t us_per_hour = 3'600'000'000ull;
    // The sign is written by hand from the magnitude, since the hours may be 0: -1 microsecond is
    // "-00:00:00.000001". Hours may pass 24, so 90000000000 microseconds are "25:00:00".
    fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}:{:02}", us < 0 ? "-" : after_negative ? "+" : "",
                   magnitude / us_per_hour, (magnitude / 60'000'000ull) % 60,
                   (magnitude / 1'000'000ull) % 60);
    append_fraction(out, static_cast<std::int64_t>(magnitude % 1'000'000ull));
  }
  return out;
}

// ---- network addresses ----------------------------------------------------

std::string ipv6_text(std::string_view addr) {
  std::array<unsigned, 8> groups;
  for (std::size_t i = 0; i < 8; ++i) groups[i] = static_cast<unsigned>(read_be(addr, 2 * i, 2));
  // An IPv4 address mapped into IPv6 (ten zero bytes, then FF FF) shows its last four bytes in
  // dotted decimal.
  if (groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 && groups[4] == 0 &&
      groups[5] == 0xFFFF) {
    return fmt::format("::ffff:{}.{}.{}.{}", static_cast<unsigned char>(addr[12]),
                       static_cast<unsigned char>(addr[13]), static_cast<unsigned char>(addr[14]),
                       static_cast<unsigned char>(addr[15]));
  }
  // The first of the longest runs of two or more zero groups becomes "::".
  int best_start = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[static_cast<std::size_t>(j)] == 0) ++j;
    // A strict comparison keeps the first of several runs of equal length.
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  // A single zero group is written as 0, not shortened.
  if (best_len < 2) best_start = -1;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      // Skips the rest of the run; the loop's own increment covers the last group. For 2001:db8::1
      // the run starts at 2 with length 5, so `i` goes to 6 and then to 7.
      i += best_len - 1;
      continue;
    }
    // After "::" no further colon is due, and none is due at the very start.
    if (!out.empty() && !out.ends_with(':')) out.push_back(':');
    fmt::format_to(std::back_inserter(out), "{:x}", groups[static_cast<std::size_t>(i)]);
  }
  return out;
}

// The value starts with four bytes: family, prefix length, a flag that is not read here, and the
// address length. The family and the address length must agree, and the address must fill the rest
// exactly.
std::optional<std::string> inet_text(std::string_view b, bool cidr) {
  if (b.size() < 4) return std::nullopt;
  const unsigned family = static_cast<unsigned char>(b[0]);
  const unsigned bits = static_cast<unsigned char>(b[1]);
  const std::size_t length = static_cast<unsigned char>(b[3]);
  unsigned width;
  if (family == 2 && length == 4) {
    width = 32;
  } else if (family == 3 && length == 16) {
    width = 128;
  } else {
    return std::nullopt;
  }
  if (bits > width || b.size() != 4 + length) return std::nullopt;
  const std::string_view addr = b.substr(4);
  std::string out;
  if (width == 32) {
    out = fmt::format("{}.{}.{}.{}", static_cast<unsigned char>(addr[0]),
                      static_cast<unsigned char>(addr[1]), static_cast<unsigned char>(addr[2]),
                      static_cast<unsigned char>(addr[3]));
  } else {
    out = ipv6_text(addr);
  }
  // An inet for a single host (32 bits for IPv4, 128 for IPv6) is shown without its prefix length;
  // a cidr shows it always.
  if (cidr || bits != width) fmt::format_to(std::back_inserter(out), "/{}", bits);
  return out;
}

// ---- arrays ---------------------------------------------------------------

bool needs_array_quotes(std::string_view text, char delimiter) {
  // An empty element has to be quoted, or nothing would stand between the delimiters. The word
  // null, in any mix of cases, is quoted so that it is not read back as a missing value.
  if (text.empty()) return true;
  if (text.size() == 4) {
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (lower == "null") return true;
  }
  std::size_t pos = 0;
  char32_t cp;
  while (pos < text.size()) {
    // Malformed UTF-8 is quoted too, since it cannot be searched for blanks.
    if (!next_code_point(text, pos, cp)) return true;
    if (cp == '"' || cp == static_cast<unsigned char>(delimiter) || cp == '\\' || cp == '{' || cp == '}' ||
        is_unicode_space(cp))
      return true;
  }
  return false;
}

void append_array_element(std::string& out, std::string_view text, char delimiter) {
  if (!needs_array_quotes(text, delimiter)) {
    out += text;
    return;
  }
  out.push_back('"');
  for (char c : text) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}

// Writes the flat element list as nested braces. It holds references, so the two vectors must
// outlive it, and decode_array fills the members by position, with `out` already holding any
// bounds prefix. `dims` must not be empty.
struct ArrayWriter {
  const std::vector<std::int32_t>& dims;
  const std::vector<std::optional<std::string>>& elements;  // none: NULL
  char delimiter;  // the element type's own: ";" for box, "," for the others
  std::size_t next = 0;
  std::string out;

  // Calls itself once for each entry of an outer dimension, while `next` runs on across the calls.
  // With dims 2 and 2 and the elements 1 to 4 this gives "{{1,2},{3,4}}".
  void level(std::size_t depth) {
    out.push_back('{');
    for (std::int32_t i = 0; i < dims[depth]; ++i) {
      if (i > 0) out.push_back(delimiter);
      if (depth + 1 < dims.size()) {
        level(depth + 1);
      } else if (next < elements.size() && elements[next]) {
        append_array_element(out, *elements[next++], delimiter);
      } else {
        out += "NULL";
        ++next;
      }
    }
    out.push_back('}');
  }
};

std::optional<Cell> decode_array(const PgType& type, std::string_view b, const CellLimits& limits) {
  // The header is 12 bytes, of which only the number of dimensions is used; the element type comes
  // from `type.inner`. Then follow 8 bytes for each dimension and the length-prefixed elements, so
  // a two-element int4 array takes 12 + 8 + 2 * 8 = 36 bytes.
  if (!type.inner || b.size() < 12) return std::nullopt;
  const std::int32_t ndim = read_i32(b, 0);
  if (ndim < 0) return std::nullopt;
  std::size_t pos = 12;
  std::vector<std::int32_t> dims;
  std::vector<std::int32_t> lower_bounds;
  std::int64_t count = ndim == 0 ? 0 : 1;
  for (std::int32_t d = 0; d < ndim; ++d) {
    if (pos + 8 > b.size()) return std::nullopt;
    const std::int32_t length = read_i32(b, pos);
    if (length < 0) return std::nullopt;
    count *= length;
    // Checked after each factor, so `count` never exceeds 31 bits before the next multiplication
    // and the 64-bit product cannot overflow.
    if (count > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
    dims.push_back(length);
    lower_bounds.push_back(read_i32(b, pos + 4));
    pos += 8;
  }
  const PgType& element_type = *type.inner;
  std::vector<std::optional<std::string>> elements;
  // The count is only what the header claims, with no bytes yet read to back it, so the
  // reservation stops at 65536 and the vector grows beyond that as elements arrive.
  elements.reserve(static_cast<std::size_t>(std::min<std::int64_t>(count, 1 << 16)));
  for (std::int64_t i = 0; i < count; ++i) {
    if (pos + 4 > b.size()) return std::nullopt;
    const std::int32_t length = read_i32(b, pos);
    pos += 4;
    if (length < 0) {
      elements.emplace_back(std::nullopt);
      continue;
    }
    if (pos + static_cast<std::size_t>(length) > b.size()) return std::nullopt;
    // Elements are decoded without limits, because the cut belongs to the finished array text. A
    // shortened element would go into it unmarked.
    const std::optional<Cell> cell =
        decode_value(element_type, b.substr(pos, static_cast<std::size_t>(length)), kNoCellLimits);
    pos += static_cast<std::size_t>(length);
    // An element that cannot be decoded leaves the array unread: a stand-in
    // in its text would be taken for the value by every export.
    if (!cell) return std::nullopt;
    // An unsupported element is still usable when it carries its printable text. Without one the
    // whole array is given up.
    if (const auto* odd = cell->get_if<Cell::Unsupported>(); odd != nullptr && !odd->value) return std::nullopt;
    std::string text = cell_display_text(*cell).value_or(std::string());
    // Inside an array a date keeps the server's own year form ("0044-03-15
    // BC", no "+"): the array text is read back whole, by the server, where
    // no conversion of a signed year reaches it.
    if (cell->kind() == CellKind::temporal) {
      if (std::optional<std::string> own = temporal_input_text(text, Flavor::postgres)) text = std::move(*own);
    }
    elements.emplace_back(std::move(text));
  }
  if (pos != b.size()) return std::nullopt;
  // int2vector and oidvector are written as the server writes them, the
  // numbers between blanks (their bounds start at 0 but are not shown).
  if (type.oid == kInt2VectorOid || type.oid == kOidVectorOid) {
    std::string out;
    for (const auto& element : elements) {
      if (!element) return std::nullopt;
      if (!out.empty()) out.push_back(' ');
      out += *element;
    }
    return text_cell(out, limits);
  }
  if (dims.empty()) return text_cell("{}", limits);
  // Bounds other than the default 1 are part of the value, written as
  // PostgreSQL writes them: [0:1]={7,8}.
  std::string bounds;
  if (std::any_of(lower_bounds.begin(), lower_bounds.end(), [](std::int32_t lb) { return lb != 1; })) {
    for (std::size_t d = 0; d < dims.size(); ++d) {
      // Computed in 64 bits, since a lower bound near the 32-bit maximum plus the length would
      // overflow. For bounds [0:1] the lower one is 0 and the length 2, so 0 + 2 - 1 = 1.
      const std::int64_t upper = static_cast<std::int64_t>(lower_bounds[d]) + dims[d] - 1;
      fmt::format_to(std::back_inserter(bounds), "[{}:{}]", lower_bounds[d], upper);
    }
    bounds.push_back('=');
  }
  // A box holds commas, so its arrays are delimited by semicolons.
  const PgType* base = &element_type;
  while (base->kind == PgTypeKind::domain && base->inner) base = base->inner.get();
  // The oid compared is that of the type below any domains, so an array of a domain over box also
  // uses the semicolon.
  ArrayWriter writer{dims, elements, base->oid == 603 ? ';' : ',', 0, std::move(bounds)};
  writer.level(0);
  return text_cell(writer.out, limits);
}

std::optional<std::string> bits_text(std::string_view b) {
  if (b.size() < 4) return std::nullopt;
  const std::int32_t count = read_i32(b, 0);
  if (count < 0) return std::nullopt;
  // Rounds up to whole bytes: 10 bits take 2. The length must then match exactly.
  const std::size_t bytes = (static_cast<std::size_t>(count) + 7) / 8;
  if (b.size() != 4 + bytes) return std::nullopt;
  std::string out;
  out.reserve(static_cast<std::size_t>(count));
  for (std::int32_t i = 0; i < count; ++i) {
    const auto byte = static_cast<unsigned char>(b[4 + static_cast<std::size_t>(i) / 8]);
    // The first bit is the highest of the first byte. Bit 9 lies in byte 1 and is shifted down by
    // 7 - 1 = 6.
    out.push_back((byte >> (7 - i % 8)) & 1 ? '1' : '0');
  }
  return out;
}

std::string hex_joined(std::string_view b, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i > 0) out += separator;
    append_hex_byte(out, static_cast<unsigned char>(b[i]));
  }
  return out;
}

// ---- geometric types ----------------------------------------------------

double read_f64(std::string_view b, std::size_t at) {
  double d;
  const std::uint64_t raw = read_be(b, at, 8);
  // Copies the bit pattern, as reinterpreting the integer through a pointer would break the
  // aliasing rules.
  std::memcpy(&d, &raw, 8);
  return d;
}

void append_point(std::string& out, std::string_view b, std::size_t at) {
  out += '(';
  out += pg_float_text(read_f64(b, at));
  out += ',';
  out += pg_float_text(read_f64(b, at + 8));
  out += ')';
}

// `count` points from `at`, joined by commas, between `open` and `close`.
std::optional<std::string> points_text(std::string_view b, std::size_t at, char open, char close) {
  if (b.size() < at + 4) return std::nullopt;
  const std::int32_t count = read_i32(b, at);
  // A point is two 8-byte numbers, so the length is fixed by the count; checking it exactly lets
  // the loop read without further tests.
  if (count < 0 || b.size() != at + 4 + 16 * static_cast<std::size_t>(count)) return std::nullopt;
  std::string out(1, open);
  for (std::int32_t i = 0; i < count; ++i) {
    if (i > 0) out += ',';
    append_point(out, b, at + 4 + 16 * static_cast<std::size_t>(i));
  }
  out += close;
  return out;
}

// point, line, lseg, box, path, polygon and circle as the server writes
// them; none for another oid or a wrong length.
std::optional<std::string> geometric_text(std::uint32_t oid, std::string_view b) {
  std::string out;
  switch (oid) {
    case 600:  // point
      if (b.size() != 16) return std::nullopt;
      append_point(out, b, 0);
      return out;
    case 628:  // line
      if (b.size() != 24) return std::nullopt;
      return fmt::format("{{{},{},{}}}", pg_float_text(read_f64(b, 0)), pg_float_text(read_f64(b, 8)),
                         pg_float_text(read_f64(b, 16)));
    case 601:  // lseg
    case 603:  // box
      if (b.size() != 32) return std::nullopt;
      // lseg and box share the same 32 bytes, two points; only the square brackets set their texts
      // apart.
      if (oid == 601) out += '[';
      append_point(out, b, 0);
      out += ',';
      append_point(out, b, 16);
      if (oid == 601) out += ']';
      return out;
    case 602:  // path: closed flag, then its points
      if (b.empty()) return std::nullopt;
      // The flag sits in front of the count, so the points start at offset 1 here but at 0 for a
      // polygon. A closed path is in parentheses and an open one in square brackets.
      return b[0] != 0 ? points_text(b, 1, '(', ')') : points_text(b, 1, '[', ']');
    case 604:  // polygon
      return points_text(b, 0, '(', ')');
    case 718:  // circle
      if (b.size() != 24) return std::nullopt;
      out += '<';
      append_point(out, b, 0);
      out += ',' + pg_float_text(read_f64(b, 16)) + '>';
      return out;
    default:
      return std::nullopt;
  }
}

// ---- text search --------------------------------------------------------

// A lexeme between single quotes, a quote or backslash in it doubled.
void append_lexeme(std::string& out, std::string_view lexeme) {
  out.push_back('\'');
  for (char c : lexeme) {
    if (c == '\'' || c == '\\') out.push_back(c);
    out.push_back(c);
  }
  out.push_back('\'');
}

// The NUL-ended string at `pos`, moving past its NUL; none when it has no end
// or is not UTF-8.
std::optional<std::string_view> read_c_string(std::string_view b, std::size_t& pos) {
  const std::size_t end = b.find('\0', pos);
  if (end == std::string_view::npos) return std::nullopt;
  // The result is a view into `b`, as are the lexemes kept in TsQueryItem, so the received bytes
  // must stay alive until the text is built.
  const std::string_view s = b.substr(pos, end - pos);
  if (!is_valid_utf8(s)) return std::nullopt;
  pos = end + 1;
  return s;
}

// A tsvector: its lexemes, each with its positions and their weights.
std::optional<std::string> tsvector_text(std::string_view b) {
  if (b.size() < 4) return std::nullopt;
  const std::int32_t count = read_i32(b, 0);
  if (count < 0) return std::nullopt;
  std::size_t pos = 4;
  std::string out;
  for (std::int32_t i = 0; i < count; ++i) {
    const std::optional<std::string_view> lexeme = read_c_string(b, pos);
    if (!lexeme || pos + 2 > b.size()) return std::nullopt;
    const std::uint16_t positions = read_u16(b, pos);
    pos += 2;
    // Checks the room for all positions of this lexeme at once, so the loop below needs no test of
    // its own.
    if (pos + 2 * static_cast<std::size_t>(positions) > b.size()) return std::nullopt;
    if (i > 0) out.push_back(' ');
    append_lexeme(out, *lexeme);
    for (std::uint16_t p = 0; p < positions; ++p) {
      const std::uint16_t entry = read_u16(b, pos);
      pos += 2;
      out.push_back(p == 0 ? ':' : ',');
      // The low 14 bits are the position and the top two the weight: 0xC005 is position 5 with
      // weight index 3, written "5A".
      append_uint(out, entry & 0x3FFF);
      // Weight D, the default, is not written.
      constexpr char kWeights[] = {'\0', 'C', 'B', 'A'};
      if (const char weight = kWeights[entry >> 14]; weight != '\0') out.push_back(weight);
    }
  }
  if (pos != b.size()) return std::nullopt;
  return out;
}

// A tsquery's items in the order the server keeps them: each operator
// followed by its right operand, then its left one.
struct TsQueryItem {
  bool operand = false;
  std::string_view lexeme;
  std::uint8_t weight = 0;  // bits 3..0: A, B, C, D
  bool prefix = false;
  std::uint8_t oper = 0;  // 1 not, 2 and, 3 or, 4 phrase
  std::int16_t distance = 0;
};

// How tightly an operator binds: not, then phrase, then and, then or. append_tsquery_infix
// compares this with the parent's value to decide on parentheses.
int tsquery_priority(std::uint8_t oper) {
  switch (oper) {
    case 1:
      return 4;
    case 4:
      return 3;
    case 2:
      return 2;
    default:
      return 1;
  }
}

// Writes the item at `at` and what it governs, in infix with only the
// parentheses the server writes; false when the items run out.
bool append_tsquery_infix(std::string& out, const std::vector<TsQueryItem>& items, std::size_t& at,
                          int parent_priority, bool right_of_phrase, int depth) {
  // `at` is shared by the whole recursion and moves one item per call. The depth limit keeps a
  // long chain of operators from using up the stack.
  if (at >= items.size() || depth > 1000) return false;
  const TsQueryItem& item = items[at++];
  if (item.operand) {
    append_lexeme(out, item.lexeme);
    if (item.weight != 0 || item.prefix) {
      out.push_back(':');
      if (item.prefix) out.push_back('*');
      if (item.weight & 8) out.push_back('A');
      if (item.weight & 4) out.push_back('B');
      if (item.weight & 2) out.push_back('C');
      if (item.weight & 1) out.push_back('D');
    }
    return true;
  }
  const int priority = tsquery_priority(item.oper);
  if (item.oper == 1) {
    const bool parenthesis = priority < parent_priority;
    if (parenthesis) out += "( ";
    out.push_back('!');
    if (!append_tsquery_infix(out, items, at, priority, false, depth + 1)) return false;
    if (parenthesis) out += " )";
    return true;
  }
  // A weaker operator under a stronger one needs parentheses, and so does a phrase as the right
  // operand of a phrase, because grouping changes its meaning: 'a' <-> ( 'b' <-> 'c' ).
  const bool parenthesis = priority < parent_priority || (item.oper == 4 && right_of_phrase);
  // The right operand comes first in the items but last in the text, so it is written aside and
  // appended after the left one. The items and, 'c', or, 'b', 'a' become "( 'a' | 'b' ) & 'c'".
  std::string right;
  if (!append_tsquery_infix(right, items, at, priority, item.oper == 4, depth + 1)) return false;
  if (parenthesis) out += "( ";
  if (!append_tsquery_infix(out, items, at, priority, false, depth + 1)) return false;
  switch (item.oper) {
    case 2:
      out += " & ";
      break;
    case 3:
      out += " | ";
      break;
    default:
      // A distance of 1 has its own sign, <->; others are written as a number, such as <2>.
      out += item.distance == 1 ? std::string(" <-> ") : fmt::format(" <{}> ", item.distance);
  }
  out += right;
  if (parenthesis) out += " )";
  return true;
}

std::optional<std::string> tsquery_text(std::string_view b) {
  if (b.size() < 4) return std::nullopt;
  const std::int32_t count = read_i32(b, 0);
  if (count < 0) return std::nullopt;
  std::vector<TsQueryItem> items;
  std::size_t pos = 4;
  for (std::int32_t i = 0; i < count; ++i) {
    if (pos >= b.size()) return std::nullopt;
    TsQueryItem item;
    const auto type = static_cast<unsigned char>(b[pos++]);
    // Type 1 is an operand: a weight byte, a prefix flag and a NUL-ended lexeme. Type 2 is an
    // operator, which has a distance only when it is a phrase.
    if (type == 1) {
      if (pos + 2 > b.size()) return std::nullopt;
      item.operand = true;
      item.weight = static_cast<std::uint8_t>(b[pos]);
      item.prefix = b[pos + 1] != 0;
      pos += 2;
      const std::optional<std::string_view> lexeme = read_c_string(b, pos);
      if (!lexeme) return std::nullopt;
      item.lexeme = *lexeme;
    } else if (type == 2) {
      if (pos >= b.size()) return std::nullopt;
      item.oper = static_cast<std::uint8_t>(b[pos++]);
      if (item.oper < 1 || item.oper > 4) return std::nullopt;
      if (item.oper == 4) {
        if (pos + 2 > b.size()) return std::nullopt;
        item.distance = read_i16(b, pos);
        pos += 2;
      }
    } else {
      return std::nullopt;
    }
    items.push_back(item);
  }
  if (pos != b.size()) return std::nullopt;
  std::string out;
  // A query without items is an empty text and not a failure; the infix writer would return false
  // for it.
  if (items.empty()) return out;
  std::size_t at = 0;
  // The parent priority of -1 lies below that of every operator, so the outermost one gets no
  // parentheses. Items left over after the tree is complete make the value malformed.
  if (!append_tsquery_infix(out, items, at, -1, false, 0) || at != items.size()) return std::nullopt;
  return out;
}

// The reg* types: an object's oid. Its name would need the catalog and the
// search path, so it is written as the number, which the server reads back
// as the same object; none is written as the server writes it.
bool is_reg_type(std::uint32_t oid) {
  switch (oid) {
    case 24:    // regproc
    case 2202:  // regprocedure
    case 2203:  // regoper
    case 2204:  // regoperator
    case 2205:  // regclass
    case 2206:  // regtype
    case 3734:  // regconfig
    case 3769:  // regdictionary
    case 4089:  // regnamespace
    case 4096:  // regrole
    case 4191:  // regcollation
      return true;
    default:
      return false;
  }
}

// `native` is cleared when the oid is not one the table reads.
std::optional<Cell> decode_native(const PgType& type, std::string_view b, const CellLimits& limits,
                                  bool& native) {
  // Set before the switch, so an empty result with `native` still true means that a known type had
  // bytes that do not fit it. decode_value then stops and does not try the type's kind.
  native = true;
  switch (type.oid) {
    case 16:  // bool
      if (b.size() != 1) return std::nullopt;
      return Cell::boolean(b[0] != 0);
    case 17:  // bytea
      // The smaller of limit and size is taken in 64 bits and only then narrowed, so a large limit
      // is not truncated first.
      return binary_cell(
          b, static_cast<std::size_t>(std::min<std::uint64_t>(limits.binary_head_bytes, b.size())));
    case 18: {  // "char"
      if (b.empty()) return std::nullopt;
      // One byte, written as the server writes it: none for 0, a byte past
      // ASCII as a backslash and three octal digits (its text reads it back;
      // the character of that code would be another byte).
      const auto byte = static_cast<unsigned char>(b[0]);
      std::string out;
      if (byte >= 0x80) {
        // The three digits are the top two bits, the middle three and the low three: 0xE9 becomes
        // \351.
        out = {'\\', static_cast<char>('0' + (byte >> 6)), static_cast<char>('0' + ((byte >> 3) & 7)),
               static_cast<char>('0' + (byte & 7))};
      } else if (byte != 0) {
        out.push_back(static_cast<char>(byte));
      }
      return text_cell(out, limits);
    }
    case 19:
    case 25:
    case 142:
    case 705:
    case 1042:
    case 1043:  // name, text, xml, unknown, bpchar, varchar
      if (!is_valid_utf8(b)) return std::nullopt;
      return text_cell(b, limits);
    case 20:
      if (b.size() != 8) return std::nullopt;
      return Cell::number(int_text(read_i64(b, 0)));
    case 21:
      if (b.size() != 2) return std::nullopt;
      return Cell::number(int_text(read_i16(b, 0)));
    case 23:
      if (b.size() != 4) return std::nullopt;
      return Cell::number(int_text(read_i32(b, 0)));
    case 26:
      if (b.size() != 4) return std::nullopt;
      return Cell::number(int_text(read_u32(b, 0)));
    case 700: {
      if (b.size() != 4) return std::nullopt;
      float f;
      const std::uint32_t raw = read_u32(b, 0);
      std::memcpy(&f, &raw, 4);
      return Cell::number(pg_float_text(f));
    }
    case 701: {
      if (b.size() != 8) return std::nullopt;
      double d;
      const std::uint64_t raw = read_be(b, 0, 8);
      std::memcpy(&d, &raw, 8);
      return Cell::number(pg_float_text(d));
    }
    case 790:
      if (b.size() != 8) return std::nullopt;
      return Cell::number(money_text(read_i64(b, 0)));
    case 1700: {
      std::optional<std::string> text = numeric_text(b);
      if (!text) return std::nullopt;
      return Cell::number(std::move(*text));
    }
    case 1082:
      if (b.size() != 4) return std::nullopt;
      return Cell::temporal(date_text(read_i32(b, 0)), false);
    case 1083: {
      if (b.size() != 8) return std::nullopt;
      std::optional<std::string> text = time_text(read_i64(b, 0));
      if (!text) return std::nullopt;
      return Cell::temporal(std::move(*text), false);
    }
    case 1266: {
      if (b.size() != 12) return std::nullopt;
      std::optional<std::string> text = time_text(read_i64(b, 0));
      if (!text) return std::nullopt;
      // The clock takes the first 8 bytes and the zone the last 4.
      return Cell::temporal(*text + zone_text(read_i32(b, 8)), true);
    }
    case 1114:
    case 1184: {
      if (b.size() != 8) return std::nullopt;
      // Decides both the form of the text (a "T" and an offset, or a blank) and the flag on the
      // cell, so the two cannot disagree.
      const bool zoned = type.oid == 1184;
      std::optional<std::string> text = timestamp_text(read_i64(b, 0), zoned);
      if (!text) return std::nullopt;
      return Cell::temporal(std::move(*text), zoned);
    }
    case 1186:
      if (b.size() != 16) return std::nullopt;
      // The wire order is microseconds, days, months, the reverse of the order in which they are
      // written.
      return text_cell(interval_text(read_i64(b, 0), read_i32(b, 8), read_i32(b, 12)), limits);
    case 114:
      if (!is_valid_utf8(b)) return std::nullopt;
      return json_cell(b, limits);
    case 3802:
      // jsonb starts with a version byte, which must be 1 and is not part of the text.
      if (b.empty() || b[0] != 1 || !is_valid_utf8(b.substr(1))) return std::nullopt;
      return json_cell(b.substr(1), limits);
    case 650:
    case 869: {
      std::optional<std::string> text = inet_text(b, type.oid == 650);
      if (!text) return std::nullopt;
      return text_cell(*text, limits);
    }
    case 829:
      return text_cell(hex_joined(b, ":"), limits);
    case 1560:
    case 1562: {
      std::optional<std::string> text = bits_text(b);
      if (!text) return std::nullopt;
      return text_cell(*text, limits);
    }
    case 2950: {
      if (b.size() != 16) return std::nullopt;
      std::string text;
      text.reserve(36);
      for (std::size_t i = 0; i < 16; ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give the groups of 8, 4, 4, 4 and 12 digits, 36
        // characters in all.
        if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
        append_hex_byte(text, static_cast<unsigned char>(b[i]));
      }
      return text_cell(text, limits);
    }
    case 600:
    case 601:
    case 602:
    case 603:
    case 604:
    case 628:
    case 718: {
      std::optional<std::string> text = geometric_text(type.oid, b);
      if (!text) return std::nullopt;
      return text_cell(*text, limits);
    }
    // Types outside the table whose binary form is plain: shown as the
    // server writes them.
    case 774:  // macaddr8
      if (b.size() != 8) return std::nullopt;
      return text_cell(hex_joined(b, ":"), limits);
    case 3220: {  // pg_lsn
      if (b.size() != 8) return std::nullopt;
      const std::uint64_t lsn = read_be(b, 0, 8);
      // Both halves are in hexadecimal without padding, so 0x16B3748 is written "0/16B3748".
      return text_cell(fmt::format("{:X}/{:X}", lsn >> 32, lsn & 0xFFFFFFFFu), limits);
    }
    case 28:  // xid
    case 29:  // cid
      if (b.size() != 4) return std::nullopt;
      return text_cell(int_text(read_u32(b, 0)), limits);
    case 5069:  // xid8
      if (b.size() != 8) return std::nullopt;
      return text_cell(int_text(read_be(b, 0, 8)), limits);
    case 27:  // tid
      if (b.size() != 6) return std::nullopt;
      return text_cell(fmt::format("({},{})", read_u32(b, 0), read_u16(b, 4)), limits);
    case 4072:  // jsonpath: a version byte, then its text
      if (b.empty() || b[0] != 1 || !is_valid_utf8(b.substr(1))) return std::nullopt;
      return text_cell(b.substr(1), limits);
    case 2970:    // txid_snapshot
    case 5038: {  // pg_snapshot
      // The count takes 4 bytes and the two transaction bounds 8 each, so the list starts at
      // offset 20. A snapshot reads like "10:20:10,14".
      if (b.size() < 20) return std::nullopt;
      const std::int32_t count = read_i32(b, 0);
      if (count < 0 || b.size() != 20 + 8 * static_cast<std::size_t>(count)) return std::nullopt;
      std::string out = fmt::format("{}:{}:", read_i64(b, 4), read_i64(b, 12));
      for (std::int32_t i = 0; i < count; ++i) {
        if (i > 0) out.push_back(',');
        out += int_text(read_i64(b, 20 + 8 * static_cast<std::size_t>(i)));
      }
      return text_cell(out, limits);
    }
    case 3614: {  // tsvector
      std::optional<std::string> text = tsvector_text(b);
      if (!text) return std::nullopt;
      return text_cell(*text, limits);
    }
    case 3615: {  // tsquery
      std::optional<std::string> text = tsquery_text(b);
      if (!text) return std::nullopt;
      return text_cell(*text, limits);
    }
    default:
      if (is_reg_type(type.oid)) {
        if (b.size() != 4) return std::nullopt;
        const std::uint32_t oid = read_u32(b, 0);
        // "-" is an operator's name, so no operator is written 0.
        const bool operator_type = type.oid == 2203 || type.oid == 2204;
        return text_cell(oid == 0 && !operator_type ? std::string("-") : int_text(oid), limits);
      }
      native = false;
      return std::nullopt;
  }
}

// ---- ranges and composites ------------------------------------------------
// Their parts are written as the server writes them inside such a value
// (t and f, dates in its own year form, a timestamptz with its "+00"), so
// that the whole text is what the server reads back, quoted where a part
// holds one of `specials`, a blank, or nothing.

void append_part(std::string& out, std::string_view text, std::string_view specials) {
  // An empty part is written as "" because nothing at all means NULL in a row and no bound in a
  // range.
  bool quote = text.empty();
  for (char c : text) {
    if (specials.find(c) != std::string_view::npos || c == ' ' || (c >= '\t' && c <= '\r')) quote = true;
  }
  if (!quote) {
    out += text;
    return;
  }
  out.push_back('"');
  for (char c : text) {
    // A quote or backslash is doubled here, unlike in append_array_element, which puts a backslash
    // before either.
    if (c == '"' || c == '\\') out.push_back(c);
    out.push_back(c);
  }
  out.push_back('"');
}

// A timestamptz as the server writes it under the UTC zone.
std::string server_timestamptz_text(std::string text) {
  if (text.ends_with("infinity")) return text;
  if (const std::size_t t = text.find('T'); t != std::string::npos) text[t] = ' ';
  // The era stands after the offset, so it has to come off before the offset can be found at the
  // end. Both go back in the server's short form: "2024-01-02T03:04:05+00:00" becomes "2024-01-02
  // 03:04:05+00".
  const bool bc = text.ends_with(" BC");
  if (bc) text.resize(text.size() - 3);
  if (text.ends_with("+00:00")) text.resize(text.size() - 6);
  if (std::optional<std::string> own = temporal_input_text(text, Flavor::postgres)) text = std::move(*own);
  return text + (bc ? "+00 BC" : "+00");
}

// Turns one range bound or row field into text through decode_value, which may lead back here for
// nested types. Nothing is cut, as the limit applies to the outermost text.
std::optional<std::string> server_part_text(const PgType& type, std::string_view bytes) {
  const std::optional<Cell> cell = decode_value(type, bytes, kNoCellLimits);
  if (!cell) return std::nullopt;
  // Stricter than decode_array: an unsupported part is refused even if it carries printable text.
  if (const auto* odd = cell->get_if<Cell::Unsupported>(); odd != nullptr) return std::nullopt;
  if (const auto* flag = cell->get_if<Cell::Bool>(); flag != nullptr) return std::string(flag->value ? "t" : "f");
  std::string text = cell_display_text(*cell).value_or(std::string());
  if (cell->kind() == CellKind::temporal) {
    const PgType* base = &type;
    while (base->kind == PgTypeKind::domain && base->inner) base = base->inner.get();
    // Looks below any domains, because the cell alone does not say whether its zoned text is a
    // timestamptz or a timetz.
    if (base->oid == 1184) return server_timestamptz_text(std::move(text));
    if (std::optional<std::string> own = temporal_input_text(text, Flavor::postgres)) text = std::move(*own);
  }
  return text;
}

// A length-prefixed part at `pos`, moving past it; NULL (a negative length)
// is none in `part`, and false means the bytes are cut short.
bool read_part(std::string_view b, std::size_t& pos, std::optional<std::string_view>& part) {
  if (pos + 4 > b.size()) return false;
  const std::int32_t length = read_i32(b, pos);
  pos += 4;
  if (length < 0) {
    part.reset();
    return true;
  }
  if (pos + static_cast<std::size_t>(length) > b.size()) return false;
  part = b.substr(pos, static_cast<std::size_t>(length));
  pos += static_cast<std::size_t>(length);
  return true;
}

constexpr std::uint8_t kRangeEmpty = 0x01, kRangeLowerInclusive = 0x02, kRangeUpperInclusive = 0x04,
                       kRangeLowerInfinite = 0x08, kRangeUpperInfinite = 0x10, kRangeLowerNull = 0x20,
                       kRangeUpperNull = 0x40;

// One flag byte, then the bounds that exist, each with its length. An int4range with flags 0x02
// and the bounds 1 and 10 gives "[1,10)"; with 0x12 only the lower bound is sent, and 5 gives
// "[5,)".
std::optional<std::string> range_text(const PgType& type, std::string_view b) {
  if (!type.inner || b.empty()) return std::nullopt;
  const auto flags = static_cast<std::uint8_t>(b[0]);
  if (flags & kRangeEmpty) {
    if (b.size() != 1) return std::nullopt;
    return "empty";
  }
  std::size_t pos = 1;
  std::string out(1, (flags & kRangeLowerInclusive) ? '[' : '(');
  for (const bool lower : {true, false}) {
    if (!lower) out.push_back(',');
    // An infinite or null bound has no bytes at all, not even a length, so nothing may be read for
    // it.
    if (flags & (lower ? kRangeLowerInfinite | kRangeLowerNull : kRangeUpperInfinite | kRangeUpperNull)) continue;
    std::optional<std::string_view> bound;
    if (!read_part(b, pos, bound) || !bound) return std::nullopt;
    const std::optional<std::string> text = server_part_text(*type.inner, *bound);
    if (!text) return std::nullopt;
    append_part(out, *text, "\"\\(),[]");
  }
  out.push_back((flags & kRangeUpperInclusive) ? ']' : ')');
  if (pos != b.size()) return std::nullopt;
  return out;
}

std::optional<std::string> multirange_text(const PgType& type, std::string_view b) {
  if (!type.inner || b.size() < 4) return std::nullopt;
  const std::int32_t count = read_i32(b, 0);
  if (count < 0) return std::nullopt;
  std::size_t pos = 4;
  std::string out = "{";
  for (std::int32_t i = 0; i < count; ++i) {
    std::optional<std::string_view> range;
    if (!read_part(b, pos, range) || !range) return std::nullopt;
    // Calls range_text directly, as `inner` is the range type itself and the ranges stand unquoted
    // between the braces: "{[1,3),[5,8)}".
    const std::optional<std::string> text = range_text(*type.inner, *range);
    if (!text) return std::nullopt;
    if (i > 0) out.push_back(',');
    out += *text;
  }
  if (pos != b.size()) return std::nullopt;
  return out + "}";
}

// A row value: each field comes with its type's oid. A field whose type is
// not the one the session read for its place (of an anonymous row, or of a
// row type altered since) is read when that type is built in.
std::optional<std::string> composite_text(const PgType& type, std::string_view b) {
  if (b.size() < 4) return std::nullopt;
  const std::int32_t count = read_i32(b, 0);
  if (count < 0) return std::nullopt;
  std::size_t pos = 4;
  std::string out = "(";
  for (std::int32_t i = 0; i < count; ++i) {
    if (pos + 4 > b.size()) return std::nullopt;
    const std::uint32_t oid = read_u32(b, pos);
    pos += 4;
    std::optional<std::string_view> value;
    if (!read_part(b, pos, value)) return std::nullopt;
    if (i > 0) out.push_back(',');
    // NULL leaves the place empty after its comma, as in "(1,,3)", while an empty string is
    // written as "".
    if (!value) continue;
    PgTypeRef field;
    if (static_cast<std::size_t>(i) < type.fields.size() && type.fields[static_cast<std::size_t>(i)] &&
        type.fields[static_cast<std::size_t>(i)]->oid == oid) {
      field = type.fields[static_cast<std::size_t>(i)];
    } else {
      // Finds only what the built-in table holds. A field of another type that the session did not
      // read for this place leaves the whole row undecoded, since skipping it would shift or
      // falsify the text.
      field = builtin_pg_type(oid);
    }
    if (!field) return std::nullopt;
    const std::optional<std::string> text = server_part_text(*field, *value);
    if (!text) return std::nullopt;
    append_part(out, *text, "\"\\(),");
  }
  if (pos != b.size()) return std::nullopt;
  return out + ")";
}

}  // namespace

PgTypeRef builtin_pg_type(std::uint32_t oid) { return builtin_table().find(oid); }

// True only for the scalar rows of kNative: 23 is native, while its array 1007 and unknown, 705,
// are not, although builtin_pg_type finds all three.
bool is_native_pg_type(std::uint32_t oid) {
  return std::any_of(kNative.begin(), kNative.end(),
                     [oid](const BuiltinRow& row) { return row.oid == oid; });
}

std::string type_display_name(const PgType& type) {
  if (type.kind == PgTypeKind::array && type.inner) return type.inner->name + "[]";
  return type.name;
}

bool is_numeric_pg_type(const PgType& type) {
  // Goes by the type's own oid and does not look below a domain.
  switch (type.oid) {
    case 20:
    case 21:
    case 23:
    case 26:
    case 700:
    case 701:
    case 790:
    case 1700:
      return true;
    default:
      return false;
  }
}

ColumnMeta column_meta(std::string name, const PgType& type) {
  return ColumnMeta{std::move(name), type_display_name(type), is_numeric_pg_type(type)};
}

std::string_view utf8_prefix(std::string_view text, std::uint64_t limit, bool& cut) {
  if (text.size() <= limit) {
    cut = false;
    return text;
  }
  cut = true;
  // Here the text is longer than the limit, so `text[end]` exists. Going back over continuation
  // bytes drops a character that would be split: the bytes 61 C3 A9 with limit 2 keep only 61.
  std::size_t end = static_cast<std::size_t>(limit);
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::optional<Cell> decode_value(const PgType& type, std::string_view bytes,
                                 const CellLimits& limits) {
  bool native = false;
  // The oid is tried first and the kind only afterwards. That order lets the plain types be read
  // without any catalog information beyond the oid.
  std::optional<Cell> cell = decode_native(type, bytes, limits, native);
  if (native) return cell;
  // An anonymous row (of ROW(...) or a function returning record).
  constexpr std::uint32_t kRecordOid = 2249;
  switch (type.oid == kRecordOid ? PgTypeKind::composite : type.kind) {
    case PgTypeKind::enumeration:
      if (!is_valid_utf8(bytes)) return std::nullopt;
      return text_cell(bytes, limits);
    case PgTypeKind::array:
      return decode_array(type, bytes, limits);
    case PgTypeKind::domain:
      if (!type.inner) return std::nullopt;
      // A domain value travels in the form of its base type; a domain over a domain recurses until
      // another kind is reached.
      return decode_value(*type.inner, bytes, limits);
    case PgTypeKind::range:
    case PgTypeKind::multirange:
    case PgTypeKind::composite: {
      std::optional<std::string> text = type.kind == PgTypeKind::range        ? range_text(type, bytes)
                                        : type.kind == PgTypeKind::multirange ? multirange_text(type, bytes)
                                                                              : composite_text(type, bytes);
      if (!text) return std::nullopt;
      return text_cell(*text, limits);
    }
    default:
      // A type with no reader still yields a cell, with its bytes as text where they are
      // printable. Returning none is kept for values whose bytes did not fit their type.
      if (printable_text(bytes))
        return Cell::unsupported(type_display_name(type), std::string(bytes));
      return Cell::unsupported(type_display_name(type));
  }
}

Cell decode_field(const PgType& type, std::optional<std::string_view> bytes,
                  const CellLimits& limits) {
  // No bytes means SQL NULL, which is not the same as an empty value: that one goes on to
  // decode_value.
  if (!bytes) return Cell::null();
  std::optional<Cell> cell = decode_value(type, *bytes, limits);
  if (cell) return std::move(*cell);
  // A value that could not be decoded becomes an unsupported cell naming the type but carrying no
  // text, so one bad field does not stop the row from being shown.
  return Cell::unsupported(type_display_name(type));
}

}  // namespace cv::postgres
