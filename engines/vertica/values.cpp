/*
 * Translates between the server's wire text and the program's own values, in both directions.
 * Incoming error fields become an AppError with a kind and advice, and result rows pass through
 * row_cells to decode_cell, which picks the cell form by type oid. Outgoing parameters pass
 * through parameter_values to parameter_wire_text, which escapes binary values and normalises
 * booleans. The functions keep no state between calls. The same type oids appear in several
 * switches and range checks, so a new type has to be added to each place that should know it.
 */
#include "engines/vertica/values.hpp"

#include <fmt/format.h>

#include "core/cut_text.hpp"
#include "core/text.hpp"
#include "core/url/percent.hpp"

namespace cv::vertica {

namespace {

constexpr std::string_view kAuthAction = "Check the username and password. The saved password was not changed.";

// The first field with the code wins. An absent field gives nullopt, which callers can tell apart
// from one that is present but empty.
std::optional<std::string_view> field_of(const Fields& fields, char code) {
  for (const auto& [c, text] : fields) {
    if (c == code) return std::string_view(text);
  }
  return std::nullopt;
}

// Exact codes are tested first because they need a finer kind than their class gives; the
// remaining ones fall through to the class lookup.
ErrorKind kind_of_code(std::string_view code) {
  if (code == "57014") return ErrorKind::cancelled;
  if (code == "42501" || code == "25006") return ErrorKind::permission;
  if (code == "3D000" || code == "42V01" || code == "42883" || code == "3F000" || code == "42704") {
    return ErrorKind::not_found;
  }
  return sqlstate_class_kind(code);
}

Cell limited_text(std::string text, std::uint64_t limit, bool json) {
  return cut_text_cell(std::move(text), limit, json);
}

bool is_binary_oid(std::uint32_t oid) { return oid == 17 || oid == 116 || oid == 117; }

// A negative result marks a character that is not a hex digit; parameter_wire_text relies on that.
int hex_value(char c) { return url::hex_digit_value(c); }

}  // namespace

// Works even when fields are absent: without a code or message both are empty strings, and the
// optional fields are added only if sent.
AppError server_error(const Fields& fields) {
  const std::string code(field_of(fields, 'C').value_or(""));
  const std::string_view message = field_of(fields, 'M').value_or("");
  // Read-only refusals are recognised by their message, and this overrides whatever kind the code
  // would give.
  const bool read_only = message.find("read-only transaction") != std::string_view::npos;
  const ErrorKind kind = read_only ? ErrorKind::permission : kind_of_code(code);
  std::optional<std::string_view> action;
  // The order matters: a specific code decides the advice before the read-only text does, so 42501
  // yields the privilege advice even if the message mentions a read-only transaction.
  if (code.size() == 5) {
    if (code == "28000" || code == "28P01") action = kAuthAction;
    else if (code == "3D000") action = "Check the database name.";
    else if (code == "42V01") action = "Check the table name and the schema it lives in.";
    else if (code == "42501") action = "Your role lacks the privilege for this action.";
    else if (read_only) action = "This connection is read-only.";
    else if (code == "53000") action = "The server has too few resources for this statement. Narrow it or try later.";
  } else if (read_only) {
    action = "This connection is read-only.";
  }
  // Specific advice replaces the general hint for the kind; the hint is used only if no case above
  // matched.
  AppError error = action ? AppError::make(kind, message).with_action(*action) : AppError::with_kind_hint(kind, message);
  error.code = code;
  // The return value is dropped, so this relies on with_detail changing `error` in place. The same
  // holds for with_hint below.
  if (std::optional<std::string_view> detail = field_of(fields, 'D')) (void)std::move(error).with_detail(*detail);
  if (std::optional<std::string_view> hint = field_of(fields, 'H')) (void)std::move(error).with_hint(*hint);
  if (std::optional<std::string_view> position = field_of(fields, 'P')) {
    error.position = sql_text::unsigned_decimal<std::uint32_t>(*position);
  }
  return error;
}

// Timeouts and TLS failures keep kinds of their own, and any other failure counts as a network
// error.
AppError connection_error(const IoFailure& failure) {
  const std::string message = fmt::format("Connection to the server failed: {}", failure.text);
  switch (failure.kind) {
    case IoFailure::Kind::timed_out:
      return AppError::with_kind_hint(ErrorKind::timeout, message);
    case IoFailure::Kind::tls:
      return AppError::with_kind_hint(ErrorKind::tls, message);
    default:
      return AppError::with_kind_hint(ErrorKind::network, message);
  }
}

std::string parameter_count_error(std::size_t parameters, std::size_t values) {
  return fmt::format("The statement has {} parameter(s) but {} value(s) were given.", parameters, values);
}

std::string column_type_name(const Column& column) {
  // A name supplied with the column takes precedence over the one derived from its oid.
  if (column.type_name) return *column.type_name;
  const std::uint32_t oid = column.type_oid;
  switch (oid) {
    case 5: return "boolean";
    case 6: return "int";
    case 7: return "float";
    case 8: return "char";
    case 9: return "varchar";
    case 10: return "date";
    case 11: return "time";
    case 12: return "timestamp";
    case 13: return "timestamptz";
    case 14: return "interval";
    case 15: return "timetz";
    case 16: return "numeric";
    case 17: return "varbinary";
    case 20: return "uuid";
    case 114: return "interval year to month";
    case 115: return "long varchar";
    case 116: return "long varbinary";
    case 117: return "binary";
    case 300: return "row";
    case 301: return "array";
    case 302: return "map";
    default:
      // Arrays and sets are recognised by oid range as well as by single oid; decode_cell tests
      // the same ranges to mark their text as JSON.
      if (oid >= 1500 && oid <= 1599) return "array";
      if (oid >= 2700 && oid <= 2799) return "set";
      return "unknown";
  }
}

std::vector<ColumnMeta> column_metas(std::span<const Column> columns) {
  std::vector<ColumnMeta> out;
  out.reserve(columns.size());
  for (const Column& c : columns) {
    // The last field flags the numeric types int, float and numeric, the same oids that
    // decode_cell turns into number cells.
    out.push_back(ColumnMeta{c.name, column_type_name(c), c.type_oid == 6 || c.type_oid == 7 || c.type_oid == 16});
  }
  return out;
}

// Handles null first, then binary, then text. Binary must come before the UTF-8 step, which would
// replace bytes that are not valid text. `text_limit` applies to plain and JSON text,
// `binary_head` to the bytes shown of a binary value.
Cell decode_cell(const Column& column, const std::optional<Bytes>& value, std::uint64_t text_limit,
                 std::uint64_t binary_head) {
  if (!value) return Cell::null();
  const std::uint32_t oid = column.type_oid;
  if (is_binary_oid(oid)) {
    Bytes bytes;
    const std::string_view v = *value;
    for (std::size_t i = 0; i < v.size(); ++i) {
      // A doubled backslash stands for one. This is tested before the octal form so that the
      // second backslash cannot start an escape of its own.
      if (v[i] == '\\' && i + 1 < v.size() && v[i + 1] == '\\') {
        bytes.push_back('\\');
        ++i;
        continue;
      }
      // A backslash and three octal digits make one byte: \101 gives 1*64 + 0*8 + 1 = 65, the
      // letter A. The bound on `i` requires all three digits to be present.
      if (v[i] == '\\' && i + 3 < v.size()) {
        std::string_view digits = v.substr(i + 1, 3);
        unsigned number = 0;
        bool octal = true;
        std::size_t from = 0;
        // A leading plus sign is accepted in place of the first digit, so +12 is read as octal 12,
        // which is 10.
        if (digits[0] == '+') from = 1;
        if (from == digits.size()) octal = false;
        for (std::size_t k = from; k < digits.size() && octal; ++k) {
          if (digits[k] < '0' || digits[k] > '7') octal = false;
          else number = number * 8 + static_cast<unsigned>(digits[k] - '0');
        }
        // Three octal digits can reach 511, which does not fit a byte. Such a group is not an
        // escape, and its backslash is kept as an ordinary character below.
        if (octal && number <= 0xff) {
          bytes.push_back(static_cast<char>(number));
          i += 3;
          continue;
        }
      }
      bytes.push_back(v[i]);
    }
    Cell::Binary binary;
    // The length covers all decoded bytes, while the hex text covers only the head, so a reader
    // can tell that a value was shortened.
    binary.length = bytes.size();
    static constexpr char kDigits[] = "0123456789abcdef";
    const std::size_t head = std::min<std::uint64_t>(binary_head, bytes.size());
    for (std::size_t i = 0; i < head; ++i) {
      const auto b = static_cast<unsigned char>(bytes[i]);
      binary.head_hex.push_back(kDigits[b >> 4]);
      binary.head_hex.push_back(kDigits[b & 0x0f]);
    }
    return binary;
  }
  std::string text = url::utf8_with_replacement(*value);
  // Columns with a supplied type name are shown as plain text whatever their oid; only the binary
  // oids were dealt with earlier.
  if (column.type_name) return limited_text(std::move(text), text_limit, false);
  switch (oid) {
    case 5:
      return Cell::boolean(text == "t" || text == "1");
    case 6:
    case 7:
    case 16:
      // Numbers stay in the server's text form, so a long numeric loses no digits to a conversion.
      return Cell::number(std::move(text));
    case 10:
    case 11:
    case 12:
      return Cell::temporal(std::move(text), false);
    case 13:
      // Only this type is rewritten to ISO form. The second argument is true for the two types
      // that carry a time zone.
      return Cell::temporal(iso_timestamptz_text(text), true);
    case 15:
      return Cell::temporal(std::move(text), true);
    case 4:
    case 8:
    case 9:
    case 14:
    case 20:
    case 114:
    case 115:
      return limited_text(std::move(text), text_limit, false);
    default:
      if (oid == 300 || oid == 301 || oid == 302 || (oid >= 1500 && oid <= 1599) || (oid >= 2700 && oid <= 2799)) {
        return limited_text(std::move(text), text_limit, true);
      }
      // An unknown oid still delivers its text, together with the type name, and is not treated as
      // an error.
      return Cell::unsupported(column_type_name(column), std::move(text));
  }
}

CellRow row_cells(std::span<const Column> columns, std::span<const std::optional<Bytes>> values,
                  std::uint64_t text_limit, std::uint64_t binary_head) {
  // If the two lengths differ, the surplus columns or values are ignored, which keeps both indexes
  // in range.
  const std::size_t n = std::min(columns.size(), values.size());
  CellRow row;
  row.reserve(n);
  for (std::size_t i = 0; i < n; ++i) row.push_back(decode_cell(columns[i], values[i], text_limit, binary_head));
  return row;
}

std::string iso_timestamptz_text(std::string_view text) {
  const std::size_t space = text.find(' ');
  if (space == std::string_view::npos) return std::string(text);
  // The last sign is the one wanted, since the date part contains hyphens too. A sign before the
  // space therefore means there is no zone, and the text is returned unchanged.
  const std::size_t sign = text.find_last_of("+-");
  if (sign == std::string_view::npos || sign <= space) return std::string(text);
  const std::string_view date = text.substr(0, space);
  const std::string_view time = text.substr(space + 1, sign - space - 1);
  const std::string_view zone = text.substr(sign);
  // A zone of three characters is a sign and two hour digits, so minutes are added: a time of
  // 03:04:05+01 becomes 03:04:05+01:00. A longer zone such as +05:30 is kept.
  return zone.size() == 3 ? fmt::format("{}T{}{}:00", date, time, zone) : fmt::format("{}T{}{}", date, time, zone);
}

Bytes parameter_wire_text(std::string_view text, std::uint32_t type_oid) {
  if (is_binary_oid(type_oid)) {
    Bytes value(text);
    // Hex input needs the \x prefix and an even length: \x4a gives 4*16 + 10 = 74, one byte. The
    // prefix alone decodes to an empty value.
    if (text.size() >= 2 && text.starts_with("\\x") && text.size() % 2 == 0) {
      Bytes decoded;
      bool ok = true;
      for (std::size_t i = 2; i < text.size(); i += 2) {
        const int hi = hex_value(text[i]);
        const int lo = hex_value(text[i + 1]);
        // One bad digit discards the whole decoding, and the text is then sent as the literal
        // bytes that were typed.
        if (hi < 0 || lo < 0) {
          ok = false;
          break;
        }
        decoded.push_back(static_cast<char>(hi * 16 + lo));
      }
      if (ok) value = std::move(decoded);
    }
    Bytes out;
    out.reserve(value.size());
    for (char c : value) {
      // A raw backslash would start an escape on the server side, so it goes out as octal 134,
      // that is 64 + 24 + 4 = 92. decode_cell reverses the same form.
      if (c == '\\') out += "\\134";
      else out.push_back(c);
    }
    return out;
  }
  if (type_oid == 5) {
    std::string word(sql_text::trim_spaces(text));
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // bytes above 127 can be where char is signed.
    for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Only the known words are rewritten; anything else goes as typed and
    // the server refuses it, so a typo is never stored as false.
    for (std::string_view yes : {"1", "t", "y", "on", "yes", "true"}) {
      if (word == yes) return "1";
    }
    for (std::string_view no : {"0", "f", "n", "off", "no", "false"}) {
      if (word == no) return "0";
    }
    // Returns the original text, not the trimmed and lowercased copy that was used for matching.
    return Bytes(text);
  }
  return Bytes(text);
}

std::vector<std::optional<Bytes>> parameter_values(std::span<const std::optional<std::string>> values,
                                                   std::span<const std::uint32_t> type_oids) {
  std::vector<std::optional<Bytes>> out;
  const std::size_t n = std::min(values.size(), type_oids.size());
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (!values[i]) {
      // An absent value stays absent and so remains a null, distinct from an empty string.
      out.emplace_back();
    } else {
      out.emplace_back(parameter_wire_text(*values[i], type_oids[i]));
    }
  }
  return out;
}

// Reads the affected row count from a result that is one row with one int column named OUTPUT. The
// keyword must also name a data-changing statement, so a SELECT that happens to return a column
// called OUTPUT is not mistaken for a count. The keyword is compared in upper case only, the
// column name in any case.
std::optional<std::uint64_t> output_row_count(std::span<const Column> columns,
                                              std::span<const std::vector<std::optional<Bytes>>> rows,
                                              std::string_view leading_keyword) {
  const bool counting = leading_keyword == "COPY" || leading_keyword == "MERGE" || leading_keyword == "INSERT" ||
                        leading_keyword == "UPDATE" || leading_keyword == "DELETE";
  if (!counting || columns.size() != 1 || rows.size() != 1) return std::nullopt;
  if (!sql_text::iequals(columns[0].name, "OUTPUT") || columns[0].type_oid != 6) return std::nullopt;
  if (rows[0].empty() || !rows[0][0]) return std::nullopt;
  return sql_text::unsigned_decimal<std::uint64_t>(*rows[0][0]);
}

// Picks the first word made of "v" and a digit, so "Server v1.2-3" gives "Vertica 1.2-3".
// Requiring the digit keeps ordinary words starting with "v" from matching. If no word fits, the
// whole server text is used.
std::string version_text(std::string_view server_version) {
  std::size_t at = 0;
  while (at < server_version.size()) {
    at = sql_text::skip_spaces(server_version, at);
    const std::size_t end = sql_text::find_space(server_version, at);
    const std::string_view word = server_version.substr(at, end - at);
    if (word.size() >= 2 && word[0] == 'v' && sql_text::is_digit(static_cast<unsigned char>(word[1]))) {
      return fmt::format("Vertica {}", word.substr(1));
    }
    at = end;
  }
  return fmt::format("Vertica {}", server_version);
}

}  // namespace cv::vertica
