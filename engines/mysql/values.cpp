// Value, cell and column conversions of MySQL results.
#include "engines/mysql/values.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include <fmt/format.h>

#include "core/url/percent.hpp"
#include "core/utf8.hpp"

namespace cv::mysql {
namespace {

// The shape decides how the bytes of a column become a cell: numbers and temporals are passed on
// as the server's text, text and JSON may be cut, binary gets a head. by_charset is only a mark in
// the type table; effective_shape settles it as text or binary before anyone acts on it.
enum class Shape : std::uint8_t { number, temporal, text, json, binary, by_charset };

// One row of the type table below. Naming, the numeric test and cell building all read it, so a
// type has to be changed in one place only.
struct TypeEntry {
  std::string_view name;         // base name
  std::string_view binary_name;  // name with character set 63, where it differs
  bool numeric;
  Shape shape;
};

// Maps the column type codes of the MySQL protocol. A code not listed here is called "unknown" and
// shown as text, so a new server type does not fail a result.
TypeEntry type_entry(std::uint8_t type) {
  switch (type) {
    case 0: return {"decimal", {}, true, Shape::number};
    case 1: return {"tinyint", {}, true, Shape::number};
    case 2: return {"smallint", {}, true, Shape::number};
    case 3: return {"int", {}, true, Shape::number};
    case 4: return {"float", {}, true, Shape::number};
    case 5: return {"double", {}, true, Shape::number};
    case 6: return {"unknown", {}, false, Shape::text};
    case 7: return {"timestamp", {}, false, Shape::temporal};
    case 8: return {"bigint", {}, true, Shape::number};
    case 9: return {"mediumint", {}, true, Shape::number};
    case 10: return {"date", {}, false, Shape::temporal};
    case 11: return {"time", {}, false, Shape::temporal};
    case 12: return {"datetime", {}, false, Shape::temporal};
    case 13: return {"year", {}, true, Shape::number};
    // A year counts as a number, yet its text is padded to four digits by year_text.
    case 14: return {"date", {}, false, Shape::temporal};
    case 15: return {"varchar", "varbinary", false, Shape::by_charset};
    // Bit values arrive as raw bytes, so they are shown as binary and do not count as numeric.
    case 16: return {"bit", {}, false, Shape::binary};
    case 17: return {"timestamp", {}, false, Shape::temporal};
    case 18: return {"datetime", {}, false, Shape::temporal};
    case 19: return {"time", {}, false, Shape::temporal};
    case 245: return {"json", {}, false, Shape::json};
    case 246: return {"decimal", {}, true, Shape::number};
    case 247: return {"enum", {}, false, Shape::text};
    case 248: return {"set", {}, false, Shape::text};
    // The four codes for the sizes of text and blob share one entry, so the name does not tell a
    // long text from a short one.
    case 249:
    case 250:
    case 251:
    case 252: return {"text", "blob", false, Shape::by_charset};
    case 253: return {"varchar", "varbinary", false, Shape::by_charset};
    case 254: return {"char", "binary", false, Shape::by_charset};
    case 255: return {"geometry", {}, false, Shape::binary};
    default: return {"unknown", {}, false, Shape::text};
  }
}

// The JSON mark wins over the type code, so a text column that carries it is still shown as JSON.
// The result is never by_charset: character set 63 makes such a column binary, any other makes it
// text.
Shape effective_shape(const ColumnDesc& column) {
  if (column.json_format) return Shape::json;
  const Shape shape = type_entry(column.type).shape;
  if (shape != Shape::by_charset) return shape;
  return column.charset == kBinaryCharset ? Shape::binary : Shape::text;
}

bool is_date_only(std::uint8_t type) { return type == 10 || type == 14; }

// Must stay equal to the "year" case of type_entry.
constexpr std::uint8_t kYearType = 13;

// A FLOAT(M,D) or DOUBLE(M,D) holds D decimals, which the server's text
// always writes; a float without them has a decimals value past 30 (and
// with none, its shortest digits are the server's).
bool fixed_decimals(const ColumnDesc& column) {
  // Zero decimals also count as not fixed, so such a column falls back to the shortest digits.
  return column.decimals > 0 && column.decimals <= 30;
}

// The column's decimals are the precision: 1.5 with two decimals gives "1.50".
std::string fixed_text(double value, const ColumnDesc& column) {
  return fmt::format("{:.{}f}", value, column.decimals);
}

// The texts of dates and times, written by hand into one buffer: an export
// writes one for every temporal cell, and the formatting library's reading
// of a pattern per cell took a fifth of an export's time.
class TemporalText {
 public:
  // `value` in decimal, zero-padded to at least `width` digits, as "{:0N}"
  // writes an unsigned number.
  TemporalText& padded(std::uint64_t value, unsigned width) {
    // The largest 64-bit number has 20 digits, so the conversion cannot run out of room and its
    // error code needs no check.
    char digits[20];
    const auto r = std::to_chars(digits, digits + sizeof digits, value);
    const auto length = static_cast<unsigned>(r.ptr - digits);
    // The width is a minimum: 5 at width 2 gives "05", while 123 stays "123". Nothing here checks
    // the room left in data_, so a new caller must keep its whole text within that buffer.
    for (unsigned i = length; i < width; ++i) data_[size_++] = '0';
    for (const char* p = digits; p < r.ptr; ++p) data_[size_++] = *p;
    return *this;
  }
  TemporalText& put(char c) {
    data_[size_++] = c;
    return *this;
  }
  TemporalText& date(const DateValue& d) {
    return padded(d.year, 4).put('-').padded(d.month, 2).put('-').padded(d.day, 2);
  }
  // "HH:MM:SS", hours of any width.
  TemporalText& clock(std::uint64_t hours, unsigned hour_width, std::uint8_t minutes,
                      std::uint8_t seconds) {
    return padded(hours, hour_width).put(':').padded(minutes, 2).put(':').padded(seconds, 2);
  }
  // "." and d digits of the microseconds, d the column's decimals capped at 6.
  TemporalText& fraction(std::uint32_t micros, std::uint8_t decimals) {
    // Digits beyond the column's decimals are dropped, not rounded. With 3 decimals the loop makes
    // the divisor 1000, so 123456 microseconds give ".123" and 5000 give ".005"; the padding keeps
    // those leading zeros.
    const unsigned digits = decimals > 6 ? 6 : decimals;
    if (digits == 0) return *this;
    std::uint32_t divisor = 1;
    for (unsigned i = digits; i < 6; ++i) divisor *= 10;
    return put('.').padded(micros / divisor, digits);
  }
  std::string str() const { return std::string(data_, size_); }

 private:
  // The longest: a sign, 12 digits of hours, 10 of microseconds and the marks.
  char data_[48];
  // The text has no closing zero byte, so its length is known only from here.
  std::size_t size_ = 0;
};

std::uint64_t total_hours(const TimeValue& t) {
  // The cast comes before the multiplication, so the product is made in 64 bits. 2 days and 5
  // hours give 53.
  return static_cast<std::uint64_t>(t.days) * 24 + t.hours;
}

std::string date_cell_text(const DateValue& d, const ColumnDesc& column) {
  TemporalText out;
  out.date(d);
  // A date column ends here whatever its time fields hold. The others always write the time,
  // midnight included: "2024-03-05 00:00:00".
  if (is_date_only(column.type)) return out.str();
  out.put(' ').clock(d.hour, 2, d.minute, d.second).fraction(d.micros, column.decimals);
  return out.str();
}

std::string time_cell_text(const TimeValue& t, const ColumnDesc& column) {
  TemporalText out;
  if (t.negative) out.put('-');
  // Days are folded into the hours, so 1 day and 2 hours read "26:00:00".
  out.clock(total_hours(t), 2, t.minutes, t.seconds).fraction(t.micros, column.decimals);
  return out.str();
}

// A YEAR keeps its four digits, as the server's text does: "0" would read
// back as 2000.
template <class T>
std::string year_text(T v) {
  // A negative value has to leave before the cast to unsigned below, which would turn it into a
  // huge number.
  if constexpr (std::is_signed_v<T>) {
    if (v < 0) return fmt::format("{:04}", v);
  }
  return TemporalText().padded(static_cast<std::uint64_t>(v), 4).str();
}

// Cuts by bytes, but never inside a character, so the text may end up a little shorter than the
// limit. The truncated mark stays unset, not false, when the whole text is kept.
Cell cut_text_cell(std::string text, const CellCut& cut, bool json) {
  std::optional<bool> truncated;
  if (cut.text_limit && text.size() > *cut.text_limit) {
    text.resize(utf8_prefix(text, *cut.text_limit).size());
    truncated = true;
  }
  return json ? Cell::json(std::move(text), truncated) : Cell::text(std::move(text), truncated);
}

// Decodes only the part a cut cell keeps, so a huge value costs its prefix.
std::string decode_for_cut(std::string_view bytes, const CellCut& cut) {
  if (cut.text_limit && bytes.size() > *cut.text_limit + 4) {
    // Each ill-formed byte may grow to three, so a prefix of limit + 4 bytes
    // always yields at least `limit` bytes of text or the whole value.
    std::string head = utf8_lossy(bytes.substr(0, *cut.text_limit + 4));
    // A head longer than the limit is enough for cut_text_cell to cut and mark the cell. Otherwise
    // the whole value is decoded, so that no cut goes unmarked. In valid text, a character split
    // at the end of the head starts past the limit, so its replacement falls away with the cut.
    if (head.size() > *cut.text_limit) return head;
  }
  return utf8_lossy(bytes);
}

template <class T>
std::string integer_text(T value) {
  // 24 characters hold every 64-bit integer: the longest, the smallest signed one, takes 20 with
  // its sign.
  std::array<char, 24> buf;
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), value);
  return std::string(buf.data(), r.ptr);
}

}  // namespace

// Valid text is copied as it is; only other bytes go through the replacement, so the result can be
// longer than the input.
std::string utf8_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  return url::utf8_with_replacement(bytes);
}

// Returns a view into the caller's text. With a limit of 2, the bytes 61 C3 A9 ("aé") give "a": A9
// is a continuation byte, so the end steps back from 2 to 1, where C3 starts the cut character.
std::string_view utf8_prefix(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  // Step back over continuation bytes to the start of the cut character.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string mysql_type_name(const ColumnDesc& column) {
  // The flags come before the type code because the server sends enum and set columns with a
  // string type code; by the code alone they would be named "char".
  if (column.flags & kEnumFlag) return "enum";
  if (column.flags & kSetFlag) return "set";
  if (column.json_format) return "json";
  const TypeEntry entry = type_entry(column.type);
  std::string_view name = entry.name;
  // Code 252 with character set 63 becomes "blob". A date column can carry that character set too,
  // but has no binary name and keeps its own.
  if (!entry.binary_name.empty() && column.charset == kBinaryCharset) name = entry.binary_name;
  // The server also flags TIMESTAMP and BIT columns unsigned; only a number
  // type has an unsigned form.
  if ((column.flags & kUnsignedFlag) && entry.numeric) return fmt::format("{} unsigned", name);
  return std::string(name);
}

bool mysql_numeric_type(std::uint8_t type) { return type_entry(type).numeric; }

std::vector<ColumnMeta> mysql_result_columns(std::span<const ColumnDesc> columns) {
  std::vector<ColumnMeta> out;
  out.reserve(columns.size());
  for (const ColumnDesc& column : columns) {
    out.push_back(ColumnMeta{utf8_lossy(column.name), mysql_type_name(column),
                             mysql_numeric_type(column.type)});
  }
  return out;
}

Cell mysql_bytes_to_cell(const ColumnDesc& column, std::string_view bytes, const CellCut& cut) {
  switch (effective_shape(column)) {
    case Shape::binary: {
      // binary_cell gets all the bytes and, separately, how many of them to show; without a head
      // limit that is the full length.
      const std::size_t head = cut.head_limit ? *cut.head_limit : bytes.size();
      return binary_cell(bytes, head);
    }
    case Shape::number:
      // Numbers and temporals ignore the cut limits: a shortened number would be a different
      // number.
      return Cell::number(utf8_lossy(bytes));
    case Shape::temporal:
      return Cell::temporal(utf8_lossy(bytes), false);
    case Shape::json:
      return cut_text_cell(decode_for_cut(bytes, cut), cut, true);
    case Shape::text:
    // effective_shape does not return this value; it is listed to keep the switch complete.
    case Shape::by_charset:
      break;
  }
  return cut_text_cell(decode_for_cut(bytes, cut), cut, false);
}

// String values follow the column's shape through mysql_bytes_to_cell. Values that are already
// typed follow their own type and take only the year code, the date type and the decimals from the
// column.
Cell mysql_value_to_cell(const ColumnDesc& column, const Value& value, const CellCut& cut) {
  struct Visitor {
    const ColumnDesc& column;
    const CellCut& cut;
    Cell operator()(const NullValue&) const { return Cell::null(); }
    Cell operator()(const std::string& bytes) const { return mysql_bytes_to_cell(column, bytes, cut); }
    Cell operator()(std::int64_t v) const {
      return Cell::number(column.type == kYearType ? year_text(v) : integer_text(v));
    }
    Cell operator()(std::uint64_t v) const {
      return Cell::number(column.type == kYearType ? year_text(v) : integer_text(v));
    }
    Cell operator()(float v) const {
      // Without fixed decimals a float must not be widened first: 0.1f as a double would print as
      // 0.10000000149011612.
      return Cell::number(fixed_decimals(column) ? fixed_text(v, column) : float_text(v));
    }
    Cell operator()(double v) const {
      return Cell::number(fixed_decimals(column) ? fixed_text(v, column) : double_text(v));
    }
    Cell operator()(const DateValue& d) const {
      return Cell::temporal(date_cell_text(d, column), false);
    }
    Cell operator()(const TimeValue& t) const {
      return Cell::temporal(time_cell_text(t, column), false);
    }
  };
  return std::visit(Visitor{column, cut}, value);
}

// Reads a cell without its column, for the catalog readers. An index past the end of the row gives
// nullopt just as NULL does, so a caller cannot tell the two apart.
std::optional<std::string> mysql_cell_text(const Row& row, std::size_t index) {
  if (index >= row.size()) return std::nullopt;
  struct Visitor {
    std::optional<std::string> operator()(const NullValue&) const { return std::nullopt; }
    std::optional<std::string> operator()(const std::string& bytes) const {
      return utf8_lossy(bytes);
    }
    std::optional<std::string> operator()(std::int64_t v) const { return integer_text(v); }
    std::optional<std::string> operator()(std::uint64_t v) const { return integer_text(v); }
    std::optional<std::string> operator()(float v) const { return float_text(v); }
    std::optional<std::string> operator()(double v) const { return double_text(v); }
    std::optional<std::string> operator()(const DateValue& d) const {
      TemporalText out;
      out.date(d);
      // There is no column here to tell a date from a datetime, so midnight is written as the date
      // alone.
      if (d.hour == 0 && d.minute == 0 && d.second == 0 && d.micros == 0) return out.str();
      out.put(' ').clock(d.hour, 2, d.minute, d.second);
      // Without the column's decimals the fraction is either left out or written with all six
      // digits: 5000 gives ".005000".
      if (d.micros != 0) out.put('.').padded(d.micros, 6);
      return out.str();
    }
    std::optional<std::string> operator()(const TimeValue& t) const {
      TemporalText out;
      if (t.negative) out.put('-');
      // Hours take at least three digits here, against two in time_cell_text: one hour reads
      // "001:00:00".
      out.clock(total_hours(t), 3, t.minutes, t.seconds);
      if (t.micros != 0) out.put('.').padded(t.micros, 6);
      return out.str();
    }
  };
  return std::visit(Visitor{}, row[index]);
}

// Gives 0 for whatever is not a whole number in range: NULL, a missing cell, empty text, "12a",
// "1.5". Callers cannot tell these from a real 0.
std::int64_t mysql_cell_int(const Row& row, std::size_t index) {
  const std::optional<std::string> text = mysql_cell_text(row, index);
  if (!text || text->empty()) return 0;
  std::string_view digits = *text;
  bool negative = false;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return 0;
  std::uint64_t magnitude = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying, as unsigned arithmetic would wrap silently. At
    // 1844674407370955161 a next digit 5 still fits the 64-bit maximum, and a 6 returns 0.
    if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return 0;
    magnitude = magnitude * 10 + digit;
  }
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (magnitude > max + 1) return 0;
    // The smallest value has no positive counterpart in 64 signed bits, so it is returned directly
    // and not made by negation.
    return magnitude == max + 1 ? std::numeric_limits<std::int64_t>::min()
                                : -static_cast<std::int64_t>(magnitude);
  }
  // An unsigned value above 9223372036854775807 reads as 0; it is not capped at the maximum.
  if (magnitude > max) return 0;
  return static_cast<std::int64_t>(magnitude);
}

std::pair<std::string, std::optional<std::string>> split_account_name(std::string_view text) {
  // Splits at the last "@", since a user name may hold one itself: "a@b@%" gives "a@b" and "%".
  const std::size_t at = text.rfind('@');
  if (at == std::string_view::npos) return {std::string(text), std::nullopt};
  // Text that ends in "@" gives a host that is present but empty, unlike text without any "@",
  // which gives none.
  return {std::string(text.substr(0, at)), std::string(text.substr(at + 1))};
}

}  // namespace cv::mysql
