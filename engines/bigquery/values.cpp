/*
 * Turns BigQuery's row JSON, where a row is an object with an `f` array of cells and a cell is an
 * object with a `v`, into Cells, and schema fields into column types. Rows come in as parsed trees
 * through page_rows_to_cells or straight from a cursor through read_rows_into_cells; both end in
 * text_cell for scalars and nested_cell for REPEATED and STRUCT values. The cursor readers share
 * one contract: on true they have consumed exactly the value they were called at, on false the
 * JSON was broken and reading stops. TIMESTAMP text passes through whole microseconds on its way
 * to a date.
 */
#include "engines/bigquery/values.hpp"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cmath>

#include "core/base64.hpp"
#include "core/json/cursor.hpp"
#include "core/json/writer.hpp"

namespace cv::bigquery {
namespace {

// Lets a scalar sent as a bare JSON number or boolean take the same path as one sent as text: true
// becomes "true", which the BOOL branches compare against.
std::string compact(const json::Value& value) {
  std::string out;
  json::Writer w(out);
  json::write_json(w, value);
  return out;
}

// Cuts to at most `limit` bytes on a character boundary.
std::pair<std::string, std::optional<bool>> cut(std::string text, std::size_t limit) {
  // The flag is empty for uncut text and true for cut text; it is never false.
  if (text.size() <= limit) return {std::move(text), std::nullopt};
  // `text[end]` exists because the text is longer than the limit. Stepping back over continuation
  // bytes drops a split character whole: "aé" is 61 C3 A9, and a limit of 2 lands on A9, moves to
  // C3 and keeps "a".
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return {std::move(text), true};
}

std::string datetime_text(std::string text) {
  if (auto t = text.find('T'); t != std::string::npos) text[t] = ' ';
  return text;
}

std::optional<std::string> timestamp_text(std::string_view text) {
  // None covers two cases: text that is no timestamp, and one outside the years that can be
  // written.
  auto micros = parse_timestamp_micros(text);
  return micros ? format_timestamp_micros(*micros) : std::nullopt;
}

// The whole text must be one number that fits T. from_chars takes a minus but no plus, so a plus
// is stepped over by hand; "+-5" is refused first, since skipping its plus would leave a valid
// "-5".
template <class T>
std::optional<T> whole_number(std::string_view text) {
  T value{};
  const char* begin = text.data();
  if (!text.empty() && text.front() == '+') {
    if (text.size() > 1 && text[1] == '-') return std::nullopt;
    ++begin;
  }
  auto [end, ec] = std::from_chars(begin, text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || begin == end) return std::nullopt;
  return value;
}

bool all_digits(std::string_view text) {
  // Empty text passes, so the caller tests for that itself.
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The `v` of a cell object; null when it is not one.
const json::Value& cell_value(const json::Value& item) {
  // Static, because the function returns a reference that must outlive the call.
  static const json::Value null;
  if (!item.is_object()) return null;
  const json::Value* v = item.find("v");
  return v ? *v : null;
}

}  // namespace

// Maps the legacy names to the standard ones and passes others through unchanged, so the code
// below compares against the standard names only. A field without a type counts as STRING.
std::string standard_type_name(const Field& field) {
  if (!field.type) return "STRING";
  const std::string& t = *field.type;
  if (t == "INTEGER") return "INT64";
  if (t == "FLOAT") return "FLOAT64";
  if (t == "BOOLEAN") return "BOOL";
  if (t == "RECORD") return "STRUCT";
  return t;
}

bool is_repeated(const Field& field) { return field.mode == "REPEATED"; }

bool is_numeric_field(const Field& field) {
  // An ARRAY of numbers is not a numeric column.
  if (is_repeated(field)) return false;
  const std::string t = standard_type_name(field);
  return t == "INT64" || t == "NUMERIC" || t == "BIGNUMERIC" || t == "FLOAT64";
}

// Builds the type from the inside out, recursing into STRUCT members and wrapping in ARRAY last. A
// REPEATED RECORD with an INTEGER `a` and a REPEATED STRING `b` gives ARRAY<STRUCT<a INT64, b
// ARRAY<STRING>>>. A scale without a precision is not shown.
std::string column_type_name(const Field& field) {
  const std::string t = standard_type_name(field);
  std::string base = t;
  if ((t == "BYTES" || t == "STRING") && field.max_length) {
    base = fmt::format("{}({})", t, *field.max_length);
  } else if ((t == "NUMERIC" || t == "BIGNUMERIC") && field.precision) {
    base = field.scale ? fmt::format("{}({}, {})", t, *field.precision, *field.scale)
                       : fmt::format("{}({})", t, *field.precision);
  } else if (t == "RANGE") {
    base = fmt::format("RANGE<{}>", field.range_element_type.value_or("DATE"));
  } else if (t == "STRUCT") {
    std::string members;
    for (const Field& member : field.fields) {
      if (!members.empty()) members += ", ";
      members += fmt::format("{} {}", member.name, column_type_name(member));
    }
    base = fmt::format("STRUCT<{}>", members);
  }
  return is_repeated(field) ? fmt::format("ARRAY<{}>", base) : base;
}

std::vector<ColumnMeta> column_metas(std::span<const Field> fields) {
  std::vector<ColumnMeta> out;
  out.reserve(fields.size());
  for (const Field& f : fields) out.push_back({f.name, column_type_name(f), is_numeric_field(f)});
  return out;
}

namespace {

// One leaf value of a nested cell, written from the text it was sent as.
void write_leaf_text(json::Writer& w, const std::string& t, std::string_view text) {
  if (t == "BOOL") {
    w.value(text == "true");
  } else if (t == "JSON") {
    // The cell's text is itself a JSON document and is embedded as a value, not as a quoted
    // string; text that does not parse is kept as a string.
    auto parsed = json::parse(text);
    if (parsed) {
      json::write_json(w, *parsed);
    } else {
      w.value(text);
    }
  } else if (t == "INT64") {
    // Text that is not a plain 64-bit integer stays a string: "42" is written as 42, "+42" as
    // "+42". The front() call is reached only with a parsed number, so the text is not empty.
    auto n = whole_number<std::int64_t>(text);
    if (n && text.front() != '+') {
      w.value(static_cast<long long>(*n));
    } else {
      w.value(text);
    }
  } else if (t == "FLOAT64") {
    double d = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
    // from_chars also accepts "NaN" and "Infinity", which JSON cannot hold as numbers, so those
    // stay strings.
    if (ec == std::errc() && end == text.data() + text.size() && std::isfinite(d)) {
      w.value(d);
    } else {
      w.value(text);
    }
  } else if (t == "DATETIME") {
    w.value(datetime_text(std::string(text)));
  } else if (t == "TIMESTAMP") {
    auto formatted = timestamp_text(text);
    w.value(formatted ? std::string_view(*formatted) : text);
  } else {
    // NUMERIC and BIGNUMERIC land here and stay strings, so no digit is lost to a double. BYTES
    // keeps its text too, whereas text_cell decodes it.
    w.value(text);
  }
}

void write_leaf(json::Writer& w, const std::string& t, const json::Value& value) {
  if (value.is_null()) {
    w.null();
    return;
  }
  if (value.is_string()) {
    write_leaf_text(w, t, value.as_string());
    return;
  }
  write_leaf_text(w, t, compact(value));
}

// The items of the first `f` array of the object the cursor is at (a row or
// a STRUCT), the first `count` handed to `each` and the rest skipped; false
// on broken JSON.
template <class Each>
bool each_member(json::Cursor& in, std::string& key, std::size_t count, Each each) {
  in.begin_object();
  bool seen = false;
  while (in.next_member(key)) {
    // `key` is reused by what is read below.
    const bool first = !seen && key == "f";
    // Set even when this `f` is not an array, so a later duplicate is skipped and not used in its
    // place.
    if (key == "f") seen = true;
    if (!first || in.peek_kind() != json::Cursor::Kind::array) {
      if (!in.skip_value()) return false;
      continue;
    }
    in.begin_array();
    for (std::size_t i = 0; in.next_item(); ++i) {
      // Items past `count` are still consumed, which keeps the cursor in step.
      if (!(i < count ? each(i) : in.skip_value())) return false;
    }
    // next_item() ends the loop both at the end of the array and on broken JSON; failed() tells
    // them apart.
    if (in.failed()) return false;
  }
  return !in.failed();
}

// What a nested value that is absent or not a cell object stands for.
void write_absent(json::Writer& w, const Field& field, bool inside_array) {
  // A missing array is written as [], other values as null. `inside_array` means the field's
  // REPEATED mode is already dealt with and the value is one element of it.
  if (is_repeated(field) && !inside_array) {
    w.begin_array().end_array();
  } else {
    w.null();
  }
}

// Declared ahead because write_item and write_nested call each other. `key` and `leaf` are scratch
// buffers shared by all levels, so their contents do not survive a nested call.
bool write_nested(json::Cursor& in, json::Writer& w, const Field& field, bool inside_array,
                  std::string& key, json::Value& leaf);

// A cell object's first `v` as nested JSON.
bool write_item(json::Cursor& in, json::Writer& w, const Field& field, bool inside_array,
                std::string& key, json::Value& leaf) {
  // A successful call writes exactly one value, whichever way it goes; the STRUCT branch relies on
  // that, having already written the member's key.
  if (in.peek_kind() != json::Cursor::Kind::object) {
    write_absent(w, field, inside_array);
    return in.skip_value();
  }
  in.begin_object();
  bool seen = false;
  while (in.next_member(key)) {
    // `key` is reused by what is read below.
    const bool first = !seen && key == "v";
    if (key == "v") seen = true;
    if (!(first ? write_nested(in, w, field, inside_array, key, leaf) : in.skip_value())) return false;
  }
  if (in.failed()) return false;
  if (!seen) write_absent(w, field, inside_array);
  return true;
}

// A REPEATED or STRUCT value written as its cell's JSON text as it is read,
// with no tree of it in between.
bool write_nested(json::Cursor& in, json::Writer& w, const Field& field, bool inside_array,
                  std::string& key, json::Value& leaf) {
  const json::Cursor::Kind kind = in.peek_kind();
  // A `v` that is not an array, null included, still gives []. Elements reuse the same field with
  // `inside_array` true, or each would open another array: for a REPEATED INT64,
  // [{"v":"1"},{"v":"2"}] becomes [1,2].
  if (is_repeated(field) && !inside_array) {
    w.begin_array();
    if (kind == json::Cursor::Kind::array) {
      in.begin_array();
      while (in.next_item()) {
        if (!write_item(in, w, field, true, key, leaf)) return false;
      }
      if (in.failed()) return false;
    } else if (!in.skip_value()) {
      return false;
    }
    w.end_array();
    return true;
  }
  const std::string t = standard_type_name(field);
  if (t != "STRUCT") {
    // Strings, what the service sends, are written from the text as read.
    if (kind == json::Cursor::Kind::string) {
      std::string_view text;
      if (!in.read_string(text)) return false;
      write_leaf_text(w, t, text);
      return true;
    }
    // Takes what is not a string, such as a bare number or null.
    if (!in.read_value(leaf)) return false;
    write_leaf(w, t, leaf);
    return true;
  }
  if (kind == json::Cursor::Kind::null) {
    w.null();
    return in.skip_value();
  }
  w.begin_object();
  // A STRUCT value that is neither null nor an object becomes {}.
  if (kind != json::Cursor::Kind::object) {
    if (!in.skip_value()) return false;
    w.end_object();
    return true;
  }
  // Names come from the schema by position: {"f":[{"v":"1"},{"v":"x"}]} with INT64 `a` and STRING
  // `b` becomes {"a":1,"b":"x"}. Fields past the last item sent are left out of the object.
  const bool read = each_member(in, key, field.fields.size(), [&](std::size_t i) {
    w.key(field.fields[i].name);
    return write_item(in, w, field.fields[i], false, key, leaf);
  });
  if (!read) return false;
  w.end_object();
  return true;
}

// The cell of a nested value the cursor is at (not null); none on broken
// JSON.
std::optional<Cell> nested_cell(json::Cursor& in, const Field& field, std::size_t text_limit) {
  std::string json;
  json::Writer w(json);
  std::string key;
  json::Value leaf;
  if (!write_nested(in, w, field, false, key, leaf)) return std::nullopt;
  // The limit is applied to the finished text, so it does not bound the memory used while writing,
  // and cut text is usually no longer valid JSON.
  auto [text, truncated] = cut(std::move(json), text_limit);
  return Cell::json(std::move(text), truncated);
}

}  // namespace

CellKind cell_kind(const Field& field) {
  // Mode is tested before type, so an ARRAY of any type is nested.
  if (is_repeated(field)) return CellKind::nested;
  const std::string t = standard_type_name(field);
  if (t == "STRUCT") return CellKind::nested;
  if (t == "BOOL") return CellKind::boolean;
  if (t == "DATE" || t == "TIME") return CellKind::date_or_time;
  if (t == "DATETIME") return CellKind::datetime;
  if (t == "TIMESTAMP") return CellKind::timestamp;
  if (t == "INT64" || t == "NUMERIC" || t == "BIGNUMERIC" || t == "FLOAT64") return CellKind::number;
  if (t == "BYTES") return CellKind::bytes;
  if (t == "JSON") return CellKind::json;
  // Other types, RANGE among them, are shown as the text they came as.
  return CellKind::text;
}

namespace {

// The cell of a scalar that is not nested, from the text it was sent as.
Cell text_cell(CellKind kind, std::string_view text, std::size_t text_limit, std::size_t binary_head) {
  // Nested kinds are handled by the callers and do not get here. The text limit applies to JSON
  // and plain text only; BYTES has its own, `binary_head`.
  switch (kind) {
    case CellKind::boolean: return Cell::boolean(text == "true");
    case CellKind::date_or_time: return Cell::temporal(std::string(text), false);
    case CellKind::datetime: return Cell::temporal(datetime_text(std::string(text)), false);
    case CellKind::timestamp:
      if (auto formatted = timestamp_text(text)) return Cell::temporal(std::move(*formatted), true);
      // Text that cannot be read as its type is kept beside the type's name, so the value still
      // reaches the user; BYTES does the same.
      return Cell::unsupported("TIMESTAMP", std::string(text));
    case CellKind::number: return Cell::number(std::string(text));
    case CellKind::bytes:
      if (auto bytes = base64_decode(text)) return binary_cell(*bytes, binary_head);
      return Cell::unsupported("BYTES", std::string(text));
    default: break;
  }
  // Only the kept head is copied.
  bool truncated = false;
  if (text.size() > text_limit) {
    // The same boundary search as in cut(), done on the view.
    std::size_t end = text_limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text = text.substr(0, end);
    truncated = true;
  }
  const std::optional<bool> flag = truncated ? std::optional<bool>(true) : std::nullopt;
  if (kind == CellKind::json) return Cell::json(std::string(text), flag);
  return Cell::text(std::string(text), flag);
}

Cell kind_cell(const Field& field, CellKind kind, const json::Value& value, std::size_t text_limit,
               std::size_t binary_head) {
  // Needed although make_cell tests it too: read_cell comes here directly with nulls.
  if (value.is_null()) return Cell::null();
  if (kind == CellKind::nested) {
    // The one reading of nested values is the streaming one: the tree is
    // written out and read again.
    const std::string text = compact(value);
    json::Cursor in(text);
    return nested_cell(in, field, text_limit).value_or(Cell::null());
  }
  if (value.is_string()) return text_cell(kind, value.as_string(), text_limit, binary_head);
  return text_cell(kind, compact(value), text_limit, binary_head);
}

}  // namespace

Cell make_cell(const Field& field, const json::Value& value, std::size_t text_limit,
               std::size_t binary_head) {
  if (value.is_null()) return Cell::null();
  // The kind is worked out again for each cell here, while read_rows_into_cells does it once per
  // column.
  return kind_cell(field, cell_kind(field), value, text_limit, binary_head);
}

std::vector<CellRow> page_rows_to_cells(std::span<const Field> fields,
                                        std::span<const json::Value> rows, std::size_t text_limit,
                                        std::size_t binary_head) {
  std::vector<CellRow> out;
  out.reserve(rows.size());
  for (const json::Value& row : rows) {
    CellRow cells;
    // A row without a usable `f` still yields an empty CellRow, so output rows keep the positions
    // of the input rows.
    const json::Value* f = row.is_object() ? row.find("f") : nullptr;
    if (f && f->is_array()) {
      const auto& elements = f->as_array();
      // Cells pair with fields by position; extra elements are dropped and a short row stays
      // short.
      const std::size_t n = std::min(elements.size(), fields.size());
      cells.reserve(n);
      for (std::size_t i = 0; i < n; ++i) {
        cells.push_back(make_cell(fields[i], cell_value(elements[i]), text_limit, binary_head));
      }
    }
    out.push_back(std::move(cells));
  }
  return out;
}

namespace {

// One cell object of a row: its first `v`, or null when it has none or the
// item is not an object.
bool read_cell(json::Cursor& in, const Field& field, CellKind kind, const CellShape& shape,
               std::string& key, json::Value& value, CellRow& cells) {
  // Each successful call appends exactly one cell, which keeps the row's cells lined up with the
  // fields.
  if (in.peek_kind() != json::Cursor::Kind::object) {
    cells.push_back(Cell::null());
    return in.skip_value();
  }
  in.begin_object();
  bool seen = false;
  while (in.next_member(key)) {
    if (seen || key != "v") {
      if (!in.skip_value()) return false;
      continue;
    }
    seen = true;
    // A null goes on to read_value and becomes a null cell. A null ARRAY column is therefore null,
    // while a null array inside a STRUCT is written as [].
    if (kind == CellKind::nested && in.peek_kind() != json::Cursor::Kind::null) {
      auto cell = nested_cell(in, field, shape.text_limit);
      if (!cell) return false;
      cells.push_back(std::move(*cell));
      continue;
    }
    // Scalar strings are turned into cells from the cursor's view, with no json::Value built for
    // them.
    if (kind != CellKind::nested && in.peek_kind() == json::Cursor::Kind::string) {
      std::string_view text;
      if (!in.read_string(text)) return false;
      cells.push_back(text_cell(kind, text, shape.text_limit, shape.binary_head));
      continue;
    }
    if (!in.read_value(value)) return false;
    cells.push_back(kind_cell(field, kind, value, shape.text_limit, shape.binary_head));
  }
  if (in.failed()) return false;
  if (!seen) cells.push_back(Cell::null());
  return true;
}

}  // namespace

// Expects the cursor at the array of rows and appends to `out`. On false, `out` keeps what was
// read so far, and its last row may be incomplete.
bool read_rows_into_cells(json::Cursor& in, const CellShape& shape, std::vector<CellRow>& out) {
  const std::span<const Field> fields = shape.fields;
  std::vector<CellKind> kinds;
  kinds.reserve(fields.size());
  for (const Field& f : fields) kinds.push_back(cell_kind(f));
  if (!in.begin_array()) return false;
  std::string key;
  json::Value value;
  while (in.next_item()) {
    // Rows are mostly as wide as the one before; a schema's width is only
    // a claim, so it reserves nothing before the cells are there.
    const std::size_t width = out.empty() ? 0 : out.back().size();
    // `width` has to be taken before this line, since back() is the new, empty row afterwards. The
    // reference holds for the whole pass because `out` grows only here.
    CellRow& cells = out.emplace_back();
    if (in.peek_kind() != json::Cursor::Kind::object) {
      // The empty row just added stays in place of an item that is not an object.
      if (!in.skip_value()) return false;
      continue;
    }
    const bool read = each_member(in, key, fields.size(), [&](std::size_t i) {
      // Reserved at the first cell, so a row without cells allocates nothing.
      if (i == 0) cells.reserve(width);
      return read_cell(in, fields[i], kinds[i], shape, key, value, cells);
    });
    if (!read) return false;
  }
  return !in.failed();
}

std::optional<std::int64_t> parse_timestamp_micros(std::string_view text) {
  // The form of the text sets its unit: a whole number is already microseconds, while a number
  // with a point or an exponent is seconds. "1500000" and "1.5" both give 1500000.
  if (auto micros = whole_number<std::int64_t>(text)) return micros;
  std::string_view mantissa = text;
  std::int32_t exponent = 0;
  if (auto e = text.find_first_of("Ee"); e != std::string_view::npos) {
    mantissa = text.substr(0, e);
    auto exp = whole_number<std::int32_t>(text.substr(e + 1));
    if (!exp) return std::nullopt;
    exponent = *exp;
  }
  const bool negative = !mantissa.empty() && mantissa.front() == '-';
  while (!mantissa.empty() && (mantissa.front() == '+' || mantissa.front() == '-'))
    mantissa.remove_prefix(1);
  std::string_view integer = mantissa, fraction;
  if (auto dot = mantissa.find('.'); dot != std::string_view::npos) {
    integer = mantissa.substr(0, dot);
    fraction = mantissa.substr(dot + 1);
  }
  std::string digits = std::string(integer) + std::string(fraction);
  if (digits.empty() || !all_digits(digits)) return std::nullopt;
  // How many leading digits, with the point removed, make up the microseconds: the integer part,
  // shifted by the exponent and by 6. "1.7040672005E9" has the digits 17040672005 and keeps 9 + 6
  // + 1 = 16, so five zeros are added to give 1704067200500000.
  const std::int64_t keep =
      static_cast<std::int64_t>(exponent) + 6 + static_cast<std::int64_t>(integer.size());
  if (keep < 0) return std::nullopt;
  // With no digit kept, from_chars would get empty text and fail, so zero is answered here.
  if (keep == 0) return 0;
  // A huge exponent would append zeros without end; so many digits overflow
  // anyway unless nearly all of them are leading zeros.
  if (keep > 400) return std::nullopt;
  // Pads or cuts in one step. Digits finer than a microsecond are dropped, not rounded:
  // "0.1234567" keeps 7 digits, 0123456, and gives 123456.
  digits.resize(static_cast<std::size_t>(keep), '0');
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Catches values that do not fit 64 bits.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return negative ? -value : value;
}

std::optional<std::string> format_timestamp_micros(std::int64_t micros) {
  using namespace std::chrono;
  // Division rounds toward zero, but times before 1970 need rounding down, so a negative remainder
  // borrows one from the next unit, here and again for the day. -1 becomes second -1 with fraction
  // 999999, then day -1 with second 86399: 1969-12-31 23:59:59.999999+00:00.
  std::int64_t seconds = micros / 1'000'000;
  std::int64_t fraction = micros % 1'000'000;
  if (fraction < 0) {
    fraction += 1'000'000;
    --seconds;
  }
  std::int64_t day = seconds / 86'400;
  std::int64_t second_of_day = seconds % 86'400;
  if (second_of_day < 0) {
    second_of_day += 86'400;
    --day;
  }
  // Years 1 to 9999, BigQuery's own range, keep every date four digits.
  constexpr std::int64_t kFirstDay = -719'162;  // 0001-01-01
  constexpr std::int64_t kLastDay = 2'932'896;  // 9999-12-31
  // Checked before the calendar conversion, so the year has at most four digits and fits the
  // buffer below.
  if (day < kFirstDay || day > kLastDay) return std::nullopt;
  const year_month_day date{sys_days{days{day}}};
  // Written by hand: this runs once per TIMESTAMP cell.
  char text[32];
  // The longest result fills the 32 bytes exactly: 19 for date and time, 7 for the fraction, 6 for
  // the offset. There is no room for a terminator, so the string is built from the two pointers. A
  // longer format needs a larger buffer.
  char* p = text;
  const auto digits = [&p](std::int64_t v, int width) {
    // Fills from the right and pads with zeros. `v` must not be negative, and digits beyond
    // `width` would be lost.
    for (int i = width - 1; i >= 0; --i, v /= 10) p[i] = static_cast<char>('0' + v % 10);
    p += width;
  };
  const auto put = [&p](char c) { *p++ = c; };
  digits(static_cast<int>(date.year()), 4);
  put('-');
  digits(static_cast<unsigned>(date.month()), 2);
  put('-');
  digits(static_cast<unsigned>(date.day()), 2);
  put(' ');
  digits(second_of_day / 3600, 2);
  put(':');
  digits(second_of_day / 60 % 60, 2);
  put(':');
  digits(second_of_day % 60, 2);
  // A fraction is written with all six digits or not at all: half a second is .500000, a full
  // second has no point.
  if (fraction != 0) {
    put('.');
    digits(fraction, 6);
  }
  for (char c : std::string_view("+00:00")) put(c);
  return std::string(text, p);
}

}  // namespace cv::bigquery
