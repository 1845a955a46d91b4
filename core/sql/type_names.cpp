// The type-name reductions of the dialects.
#include "core/sql/type_names.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>

#include "core/dialect/white_space.hpp"

namespace cv {

namespace {

// The range test touches ASCII letters alone and ignores the locale, so the bytes of a multi-byte
// UTF-8 character pass through unchanged.
char type_name_lower_char(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
char type_name_upper_char(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// The text between `prefix` and a closing ")" at the end, trimmed, when the
// text is longer than the prefix and has both; otherwise the text itself.
std::string_view unwrap_clickhouse_type(std::string_view text, std::string_view prefix) {
  // The length test comes first and keeps the subtraction below from wrapping. "Nullable(Int32)"
  // has 15 characters and the prefix 9, which leaves 15 - 9 - 1 = 5 for "Int32".
  if (text.size() > prefix.size() && text.starts_with(prefix) && text.ends_with(')')) {
    return trim_unicode_white_space(text.substr(prefix.size(), text.size() - prefix.size() - 1));
  }
  return text;
}

// Sorted for binary search.
constexpr std::array<std::string_view, 18> kTextTypes = {
    "bpchar",    "char",     "character", "character varying",
    "citext",    "enum",     "longtext",  "mediumtext",
    "name",      "nchar",    "ntext",     "nvarchar",
    "nvarchar2", "set",      "text",      "tinytext",
    "varchar",   "varchar2",
};

// Sorted for binary search; array types ("int[]") are cut before this test.
constexpr std::array<std::string_view, 44> kNumberTypes = {
    "bigint",  "bignumeric", "binary_double", "binary_float", "counter",  "dec",
    "decimal", "double",     "float",         "float32",      "float4",   "float64",
    "float8",  "hugeint",    "int",           "int128",       "int16",    "int2",
    "int256",  "int32",      "int4",          "int64",        "int8",     "integer",
    "mediumint", "money",   "number",     "numeric",       "real",         "smallint", "smallmoney",
    "tinyint", "ubigint",    "uhugeint",      "uint128",      "uint16",   "uint256",
    "uint32",  "uint64",     "uint8",         "uinteger",     "usmallint", "utinyint", "varint",
};

}  // namespace

// The cut comes before the trim, so the blank in "varchar (20)" goes too and the result is
// "varchar". With no bracket the cut is npos and substr keeps the whole text.
std::string lower_base_type_name(std::string_view declared_type) {
  const std::size_t cut = declared_type.find_first_of("([");
  std::string base(trim_unicode_white_space(declared_type.substr(0, cut)));
  std::transform(base.begin(), base.end(), base.begin(), type_name_lower_char);
  return base;
}

// The trim has to come first here, because a blank is itself a cut: "  string" would otherwise be
// cut at position 0 and give an empty name.
std::string base_type_name(std::string_view declared_type) {
  const std::string_view trimmed = trim_unicode_white_space(declared_type);
  std::string base(trimmed.substr(0, trimmed.find_first_of("< (")));
  std::transform(base.begin(), base.end(), base.begin(), type_name_upper_char);
  return base;
}

// The order of the two calls decides what comes off: "LowCardinality(Nullable(String))" becomes
// "Nullable(String)" and then "String", but with the wrappers the other way round the inner one
// stays. The result views the argument's text, which must outlive it.
std::string_view strip_clickhouse_type_wrappers(std::string_view declared_type) {
  std::string_view type = trim_unicode_white_space(declared_type);
  type = unwrap_clickhouse_type(type, "LowCardinality(");
  return unwrap_clickhouse_type(type, "Nullable(");
}

bool is_text_type(std::string_view declared_type) {
  // binary_search needs sorted input; a name added out of order stops the build here instead of
  // causing missed matches.
  static_assert(std::is_sorted(kTextTypes.begin(), kTextTypes.end()));
  const std::string base = lower_base_type_name(declared_type);
  return std::binary_search(kTextTypes.begin(), kTextTypes.end(), std::string_view(base));
}

// The wrappers come off before anything else, or "Nullable(Int32)" would reduce to "nullable" and
// not be found.
bool is_number_type(std::string_view declared_type) {
  static_assert(std::is_sorted(kNumberTypes.begin(), kNumberTypes.end()));
  const std::string_view type = strip_clickhouse_type_wrappers(declared_type);
  // This must precede the reduction, which cuts at "[" and would turn "int[]" into "int".
  if (type.find('[') != std::string_view::npos) return false;
  std::string base = lower_base_type_name(type);
  // "int unsigned", "double precision", "Decimal(10, 2)".
  base = base.substr(0, base.find(' '));
  return std::binary_search(kNumberTypes.begin(), kNumberTypes.end(), std::string_view(base));
}

namespace {

// Whether the type, no array, has as its base (cut before a blank or "(", in
// lower case) one of `names`.
template <std::size_t N>
bool scalar_base_is_one_of(std::string_view declared_type, const std::array<std::string_view, N>& names) {
  // The shared test behind the binary, bit, dated and JSON checks. It searches linearly, so the
  // lists passed in need no order. ClickHouse wrappers are not removed here: "Nullable(Date)"
  // reduces to "nullable" and matches none of the lists.
  if (declared_type.find('[') != std::string_view::npos) return false;
  std::string base(trim_unicode_white_space(declared_type));
  base = base.substr(0, base.find_first_of(" ("));
  std::transform(base.begin(), base.end(), base.begin(), type_name_lower_char);
  return std::find(names.begin(), names.end(), base) != names.end();
}

}  // namespace

bool is_binary_type(std::string_view declared_type) {
  static constexpr std::array<std::string_view, 9> kBinaryTypes = {
      "binary", "varbinary", "blob", "tinyblob", "mediumblob", "longblob", "bytea", "raw", "image"};
  return scalar_base_is_one_of(declared_type, kBinaryTypes);
}

// The flag only widens the answer: "bit(8)" is accepted when mysql is true and refused otherwise,
// while "blob" is accepted either way.
bool takes_bytes(bool mysql, std::string_view declared_type) {
  static constexpr std::array<std::string_view, 1> kBits = {"bit"};
  return is_binary_type(declared_type) || (mysql && scalar_base_is_one_of(declared_type, kBits));
}

// The cut at the first blank or "(" lets "timestamp(6) with time zone" match as "timestamp".
bool is_dated_type(std::string_view declared_type) {
  static constexpr std::array<std::string_view, 7> kDatedTypes = {
      "date", "datetime", "datetime2", "datetimeoffset", "smalldatetime", "timestamp", "timestamptz"};
  return scalar_base_is_one_of(declared_type, kDatedTypes);
}

bool is_json_type(std::string_view declared_type) {
  static constexpr std::array<std::string_view, 2> kJsonTypes = {"json", "jsonb"};
  return scalar_base_is_one_of(declared_type, kJsonTypes);
}

}  // namespace cv

namespace cv {

// "TINYINT(4) UNSIGNED" is lowered, "unsigned" is found anywhere in the text, and the base before
// "(" is "tinyint", which gives 0 and 255. An array such as "int[]" keeps its brackets in the base
// and so has no bounds.
std::optional<std::pair<std::string, std::string>> integer_type_bounds(std::string_view declared_type) {
  std::string t(trim_unicode_white_space(declared_type));
  std::transform(t.begin(), t.end(), t.begin(), type_name_lower_char);
  const bool no_sign = t.find("unsigned") != std::string::npos;
  const std::string base = t.substr(0, t.find_first_of(" ("));
  struct Kind {
    std::initializer_list<std::string_view> names;
    std::string_view low, high, unsigned_high;
  };
  // The bounds stay text because 18446744073709551615 does not fit a signed 64-bit integer. Each
  // name belongs to one row, so the order of rows does not affect the result.
  static const Kind kKinds[] = {
      {{"tinyint", "int1"}, "-128", "127", "255"},
      {{"smallint", "int2", "smallserial", "serial2"}, "-32768", "32767", "65535"},
      {{"mediumint", "int3", "middleint"}, "-8388608", "8388607", "16777215"},
      {{"int", "integer", "int4", "serial", "serial4"}, "-2147483648", "2147483647", "4294967295"},
      {{"bigint", "int8", "bigserial", "serial8"}, "-9223372036854775808", "9223372036854775807",
       "18446744073709551615"},
  };
  for (const Kind& kind : kKinds) {
    if (std::find(kind.names.begin(), kind.names.end(), base) == kind.names.end()) continue;
    return std::pair<std::string, std::string>(no_sign ? "0" : std::string(kind.low),
                                               std::string(no_sign ? kind.unsigned_high : kind.high));
  }
  return std::nullopt;
}

// Compares without converting, so the length of the numbers does not matter. Both texts must be
// plain digits with an optional "-" and no leading zeros, since more digits is taken to mean a
// greater magnitude. Equal texts give false.
bool larger_integer_text(std::string_view a, std::string_view b) {
  const bool an = a.starts_with('-');
  const bool bn = b.starts_with('-');
  // With different signs the one without "-" is larger, so a is larger exactly when b is negative.
  if (an != bn) return bn;
  if (an) {
    a.remove_prefix(1);
    b.remove_prefix(1);
  }
  const bool longer = a.size() != b.size() ? a.size() > b.size() : a > b;
  // Below zero the order turns round: "-128" is larger than "-32768" because 3 digits are fewer
  // than 5.
  return an ? (a.size() != b.size() ? a.size() < b.size() : a < b) : longer;
}

// Passing the target at either end is enough: tinyint to "tinyint unsigned" is wider because the
// low bound 0 is larger than -128. When either type has no bounds the answer is false, so false
// alone does not prove that the values fit.
bool integer_type_wider(std::string_view from, std::string_view to) {
  const auto a = integer_type_bounds(from);
  const auto b = integer_type_bounds(to);
  return a && b && (larger_integer_text(b->first, a->first) || larger_integer_text(a->second, b->second));
}

// Only quotes delimit labels, so commas and parentheses inside them are kept as text. A type
// without "(" gives an empty list, and a label that does not close is kept as far as it was read.
std::vector<std::string> quoted_type_labels(std::string_view type) {
  std::vector<std::string> out;
  for (std::size_t i = type.find('('); i != std::string_view::npos && i < type.size(); ++i) {
    if (type[i] != '\'') continue;
    std::string label;
    for (++i; i < type.size(); ++i) {
      // A doubled quote is tested before a single one, or "it''s" would end after "it".
      if (type[i] == '\'' && i + 1 < type.size() && type[i + 1] == '\'') {
        label += '\'';
        ++i;
      } else if (type[i] == '\'') {
        // i stays on the closing quote; the outer loop's increment steps past it.
        break;
      } else {
        label += type[i];
      }
    }
    out.push_back(std::move(label));
  }
  return out;
}

}  // namespace cv
