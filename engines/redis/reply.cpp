/*
 * Turns parsed Redis replies and failures into what a client shows: result pages, cells,
 * console-style text, JSON and plain values. reply_page picks the table's shape and fills it
 * through reply_cell, which hands nested replies to reply_json; that in turn asks reply_cell,
 * without limits, for the text of the scalars inside. reply_text and numbered call each other to
 * print nested lists. map_redis_error builds the AppError for a Failure. The small readers report
 * an unfit reply as a failure, as no value, or as zero or empty text, so a caller must pick the
 * one whose fallback it can bear.
 */
#include "engines/redis/reply.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "core/json/writer.hpp"
#include "core/sql/command_line.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"

namespace cv::redis {
namespace {

// Null cells a table of nested replies may add beyond twice its own cells.
constexpr std::uint64_t kMaxNullFill = 1 << 16;

// The codes map_redis_error repeats in the message of a failed login. A code outside this list is
// shown there as ERR: WRONGPASS with its detail reads "ERR" and then the detail.
constexpr std::array<std::string_view, 14> kKnownCodes = {
    "ERR",         "EXECABORT", "LOADING",  "NOSCRIPT", "MOVED",   "ASK",   "TRYAGAIN",
    "CLUSTERDOWN", "CROSSSLOT", "MASTERDOWN", "READONLY", "NOTBUSY", "NOSUB", "NOPERM"};

bool known_code(std::string_view code) {
  return std::find(kKnownCodes.begin(), kKnownCodes.end(), code) != kKnownCodes.end();
}

// Valid text is returned unchanged. Otherwise each byte that starts no whole valid character
// becomes one U+FFFD and the scan moves on by that single byte, so E2 82 at the end of the text
// gives two replacement characters.
std::string lossy_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    // The length the lead byte promises; 0 for a continuation byte, C0, C1 and F5 upwards, which
    // can start no character. The slice is still checked as a whole below, since a fitting lead
    // byte says nothing about the bytes after it.
    std::size_t n = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                                      : lead >= 0xF0 && lead <= 0xF4                                ? 4
                                                                                                    : 0;
    if (n > 0 && i + n <= bytes.size() && is_valid_utf8(bytes.substr(i, n))) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

std::string error_line(const Reply& reply) {
  return reply.detail ? fmt::format("(error) {} {}", reply.text, *reply.detail)
                      : fmt::format("(error) {}", reply.text);
}

// Cut on a character boundary; truncated set only when cut.
Cell cut_text(std::string text, std::uint64_t limit, bool cut_before) {
  if (text.size() > limit) {
    // text[at] is the first byte to drop, in range because the text is longer than the limit.
    // While it is a continuation byte the cut would split a character, so it moves left: 61 C3 A9
    // with limit 2 starts at A9, steps to C3 and keeps only "a".
    std::size_t at = static_cast<std::size_t>(limit);
    while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
    text.resize(at);
    return Cell::text(std::move(text), true);
  }
  // The text fits the limit, but it was already a head of something longer, so it must still be
  // marked as truncated.
  if (cut_before) return Cell::text(std::move(text), true);
  return Cell::text(std::move(text));
}

// Works on bytes, not characters: anything outside printable ASCII is written as an escape, so the
// two bytes of "é" come out as \xc3\xa9 and binary values stay readable and unambiguous.
void append_escaped(std::string_view bytes, std::string& out) {
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    switch (b) {
      case 0x07: out += "\\a"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0D: out += "\\r"; break;
      case 0x22: out += "\\\""; break;
      case 0x5C: out += "\\\\"; break;
      default:
        if (b >= 0x20 && b <= 0x7E) {
          out += c;
        } else {
          // Per byte on replies of many megabytes: no formatting call.
          constexpr std::string_view kHex = "0123456789abcdef";
          out += "\\x";
          out += kHex[b >> 4];
          out += kHex[b & 0x0F];
        }
    }
  }
}

// Prints the elements as a numbered list; for a map one number covers a key and its value. The
// numbers are right-aligned to the widest one, and nested lines are indented by that width plus
// two, for the marker and the space. With 12 elements the width is 2, so children sit four columns
// deeper than the prefix.
void numbered(const Reply& reply, std::string_view prefix, char marker, std::string& out) {
  const bool map = reply.kind == ReplyKind::map;
  const std::size_t n = reply.size();
  const std::size_t width = std::to_string(n).size();
  const std::string child = std::string(prefix) + std::string(width + 2, ' ');
  // The size is checked between elements, so a huge reply ends early but the text may pass the
  // stop by what the last element adds. Nested lists append to the same string and so stop on the
  // same count.
  for (std::size_t i = 0; i < n && out.size() <= kReplyTextStop; ++i) {
    // The first element gets no prefix: the caller has already written the start of that line,
    // such as the "2) " of the outer list.
    if (i > 0) out += prefix;
    out += fmt::format("{:>{}}{} ", i + 1, width, marker);
    if (map) {
      std::string key;
      // The key goes to a string of its own because reply_text ends with a line break, which has
      // to go before the arrow and the value can follow on the same line.
      reply_text(reply.items[2 * i], child, key);
      while (!key.empty() && key.back() == '\n') key.pop_back();
      out += key;
      out += " => ";
      reply_text(reply.items[2 * i + 1], child, out);
    } else {
      reply_text(reply.items[i], child, out);
    }
  }
}

// Wider than the test in reply_page for elements it spreads over columns, which leaves out maps
// and pushes.
bool is_aggregate(const Reply& r) {
  return r.kind == ReplyKind::array || r.kind == ReplyKind::map || r.kind == ReplyKind::set ||
         r.kind == ReplyKind::push;
}

// The cast to unsigned char matters: std::toupper is undefined for a negative value other than
// EOF, which a plain char above 0x7F may be.
std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The text without a character the reader's cut left incomplete at its end.
std::string whole_characters(std::string text) {
  // Looks back for the lead byte of the last character and drops it if it needs more bytes than
  // are left. For 61 E2 82 the lead E2 is found at back 2 but needs 3, so "a" remains. Three steps
  // are enough: if all three are continuation bytes, a four-byte character is complete. This
  // relies on the text having been valid before the cut.
  for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
    const auto byte = static_cast<unsigned char>(text[text.size() - back]);
    if ((byte & 0xC0) == 0x80) continue;
    const std::size_t need = byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
    if (need > back) text.resize(text.size() - back);
    break;
  }
  return text;
}

// The limit counts source bytes, so the result has up to twice as many characters.
std::string hex_head(std::string_view bytes, std::uint64_t limit) {
  std::string out;
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(limit, bytes.size()));
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) out += fmt::format("{:02x}", static_cast<unsigned char>(bytes[i]));
  return out;
}

void write_reply_json(json::Writer& w, const Reply& reply) {
  switch (reply.kind) {
    case ReplyKind::nil: w.null(); return;
    case ReplyKind::integer: w.value(static_cast<long long>(reply.integer)); return;
    case ReplyKind::array:
    case ReplyKind::set:
    case ReplyKind::push:
      w.begin_array();
      for (const Reply& item : reply.items) write_reply_json(w, item);
      w.end_array();
      return;
    // A map is written as an array of two-element arrays, not as an object: keys may be of any
    // reply kind, and this keeps their order and any duplicates.
    case ReplyKind::map:
      w.begin_array();
      for (std::size_t i = 0; i + 1 < reply.items.size(); i += 2) {
        w.begin_array();
        write_reply_json(w, reply.items[i]);
        write_reply_json(w, reply.items[i + 1]);
        w.end_array();
      }
      w.end_array();
      return;
    case ReplyKind::number:
      // JSON has no literal for infinity or NaN, so those go out as strings. A finite number is
      // written raw, with the digits of double_text.
      if (std::isfinite(reply.number)) {
        w.raw(double_text(reply.number));
      } else {
        w.value(double_text(reply.number));
      }
      return;
    case ReplyKind::boolean: w.value(reply.boolean); return;
    default: {
      // Only scalars get here, as the aggregates are handled above. That keeps the recursion
      // finite, because reply_cell calls reply_json for aggregates alone. Binary content takes the
      // display text of its cell.
      const auto text = cell_display_text(reply_cell(reply, kNoLimit, kNoLimit));
      w.value(text.value_or(""));
    }
  }
}

}  // namespace

// The kind comes from the failure's type where that settles it, else from the server's error code
// and wording. The message, code and suggested action are then filled in separately.
AppError map_redis_error(const Failure& failure) {
  // Set only for server errors and aborted transactions. A login failure shows its code in the
  // message but leaves this empty.
  std::optional<std::string> code;
  switch (failure.type) {
    case Failure::Type::server: code = failure.code; break;
    case Failure::Type::exec_abort: code = "EXECABORT"; break;
    default: break;
  }
  const std::string& description = failure.description;
  ErrorKind kind = ErrorKind::server;
  // Becomes false for server errors, aborted transactions and any type not listed, which then keep
  // ErrorKind::server unless the code below says more.
  bool decided = true;
  switch (failure.type) {
    case Failure::Type::conversion:
    case Failure::Type::protocol: kind = ErrorKind::internal; break;
    case Failure::Type::auth: kind = ErrorKind::auth; break;
    case Failure::Type::client: kind = ErrorKind::invalid_input; break;
    case Failure::Type::tls: kind = ErrorKind::tls; break;
    case Failure::Type::io:
      kind = failure.io == Failure::Io::timed_out ? ErrorKind::timeout : ErrorKind::network;
      break;
    default: decided = false;
  }
  if (!decided) {
    const std::string c = code.value_or("");
    // ERR is Redis's general code, so the wording has to decide: "unknown command" gives a syntax
    // error, while "value is not an integer" stays a server error. The search is case-sensitive.
    if (c == "ERR") {
      if (description.find("unknown command") != std::string::npos ||
          description.find("syntax error") != std::string::npos ||
          description.find("wrong number") != std::string::npos) {
        kind = ErrorKind::syntax;
      }
    } else if (c == "WRONGPASS" || c == "NOAUTH") {
      kind = ErrorKind::auth;
    } else if (c == "WRONGTYPE" || c == "EXECABORT") {
      kind = ErrorKind::constraint;
    } else if (c == "NOPERM") {
      kind = ErrorKind::permission;
    }
  }
  std::string message;
  if (failure.type == Failure::Type::server && failure.detail) {
    message = fmt::format("{} {}", failure.code, *failure.detail);
  } else if (failure.type == Failure::Type::conversion) {
    // Conversion failures are raised on this side, as in reply_as_int, and get the ERR prefix so
    // that they read like a server's error.
    message = "ERR " + description;
  } else if (failure.type == Failure::Type::auth && failure.detail) {
    message = fmt::format("{} {}", known_code(failure.code) ? failure.code : "ERR", *failure.detail);
  } else {
    message = description;
  }
  AppError error = AppError::make(kind, message);
  if (code) error.code = *code;
  // The action follows the kind, not the type, so a NOAUTH that arrives as an ordinary server
  // error gets the same advice as a failed login.
  if (kind == ErrorKind::auth) error.action = std::string(kAuthAction);
  if (kind == ErrorKind::network) error.action = std::string(kNetworkAction);
  if (kind == ErrorKind::timeout) error.action = std::string(kTimeoutAction);
  if (kind == ErrorKind::tls) error.action = std::string(standard_action(ErrorKind::tls));
  return error;
}

// Fixed notation without a precision gives the fewest digits that read back as the same value, and
// no exponent: 0.1 stays 0.1, and 1e-7 becomes 0.0000001. The largest doubles take some 310
// characters and the smallest a little more, so the buffer holds them.
std::string double_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buffer[512];
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (error != std::errc()) return fmt::format("{}", value);
  return std::string(buffer, end);
}

// Appends the reply in the style of redis-cli, and ends it with a line break in each case. The
// prefix is for the second and later lines of a list; the first line continues whatever the caller
// has written. The array 1, [2, 3] prints "1) (integer) 1", then "2) 1) (integer) 2", then "2)
// (integer) 3" indented by three spaces.
void reply_text(const Reply& reply, std::string_view prefix, std::string& out) {
  switch (reply.kind) {
    case ReplyKind::nil: out += "(nil)\n"; return;
    case ReplyKind::integer: out += fmt::format("(integer) {}\n", reply.integer); return;
    case ReplyKind::bulk:
      out += '"';
      append_escaped(reply.text, out);
      out += "\"\n";
      return;
    case ReplyKind::simple:
    case ReplyKind::verbatim:
      out += reply.text;
      out += '\n';
      return;
    case ReplyKind::number: out += fmt::format("(double) {}\n", double_text(reply.number)); return;
    case ReplyKind::boolean: out += reply.boolean ? "(true)\n" : "(false)\n"; return;
    case ReplyKind::big_number: out += fmt::format("(big number) {}\n", lossy_utf8(reply.text)); return;
    case ReplyKind::error: out += error_line(reply) + "\n"; return;
    case ReplyKind::array:
    case ReplyKind::push:
      if (reply.items.empty()) {
        out += "(empty array)\n";
      } else {
        numbered(reply, prefix, ')', out);
      }
      return;
    case ReplyKind::set:
      if (reply.items.empty()) {
        out += "(empty set)\n";
      } else {
        numbered(reply, prefix, '~', out);
      }
      return;
    case ReplyKind::map:
      if (reply.items.empty()) {
        out += "(empty array)\n";
      } else {
        numbered(reply, prefix, '#', out);
      }
      return;
  }
}

// text_limit caps text and JSON in bytes; head_limit caps how many bytes of a binary value are
// shown in hex. A binary cell carries the value's full length beside that head, even where the
// reader kept only part of it.
Cell reply_cell(const Reply& reply, std::uint64_t text_limit, std::uint64_t head_limit) {
  switch (reply.kind) {
    case ReplyKind::nil: return Cell::null();
    case ReplyKind::integer: return Cell::number(std::to_string(reply.integer));
    case ReplyKind::bulk: {
      if (reply.full_length) {
        // The reader kept only the head; it checked the whole for UTF-8.
        if (!reply.full_utf8) return Cell::Binary{*reply.full_length, hex_head(reply.text, head_limit)};
        // The reader's cut may fall inside a character, so the broken tail is removed first. Then
        // the limit applies, and the cell is marked truncated even if the head fits.
        return cut_text(whole_characters(reply.text), text_limit, true);
      }
      if (is_valid_utf8(reply.text)) return cut_text(reply.text, text_limit, false);
      return Cell::Binary{reply.text.size(), hex_head(reply.text, head_limit)};
    }
    case ReplyKind::simple:
    case ReplyKind::verbatim: return cut_text(reply.text, text_limit, false);
    case ReplyKind::number: return Cell::number(double_text(reply.number));
    case ReplyKind::boolean: return Cell::boolean(reply.boolean);
    case ReplyKind::big_number: return Cell::number(lossy_utf8(reply.text));
    case ReplyKind::error: return cut_text(error_line(reply), text_limit, false);
    default: {
      // Aggregates are serialized whole and cut afterwards, so a truncated cell holds the start of
      // a JSON text that no longer parses. Every path of cut_text returns a text cell, which is
      // why the pointer below is used unchecked.
      Cell text = cut_text(reply_json(reply), text_limit, false);
      const auto* t = text.get_if<Cell::Text>();
      return Cell::json(t->value, t->truncated);
    }
  }
}

std::string reply_json(const Reply& reply) {
  std::string out;
  json::Writer w(out);
  write_reply_json(w, reply);
  return out;
}

// Picks the table by the reply's shape: a map gives field and value; a list with nested lists
// gives one row per element; a flat list gives field and value or a numbered list, depending on
// the command in words; anything else is a single cell.
ResultPage reply_page(const Reply& reply, const Words& words, std::uint64_t text_limit,
                      std::uint64_t head_limit) {
  ResultPage page;
  auto cell = [&](const Reply& r) { return reply_cell(r, text_limit, head_limit); };
  if (reply.kind == ReplyKind::map) {
    page.columns = {{"field", "", false}, {"value", "", false}};
    for (std::size_t i = 0; i + 1 < reply.items.size(); i += 2) {
      page.rows.push_back({cell(reply.items[i]), cell(reply.items[i + 1])});
    }
    return page;
  }
  if (reply.kind == ReplyKind::array || reply.kind == ReplyKind::set || reply.kind == ReplyKind::push) {
    const bool nested = std::any_of(reply.items.begin(), reply.items.end(), is_aggregate);
    std::size_t width = 0;
    std::uint64_t cells = 0;
    for (const Reply& item : reply.items) {
      // Only arrays and sets are spread over columns. A map or push inside the list takes one
      // cell, as JSON, and counts as one here.
      const bool listed = item.kind == ReplyKind::array || item.kind == ReplyKind::set;
      width = std::max(width, listed ? item.items.size() : std::size_t{1});
      cells += listed ? item.items.size() : 1;
    }
    // Filling every row up to the widest one grows with rows times width: a
    // ragged reply of a few megabytes would ask for billions of null cells.
    // Past a fill of twice its own cells the reply is listed one element a
    // row instead, each as its JSON.
    const std::uint64_t filled = static_cast<std::uint64_t>(reply.items.size()) * width;
    // Rows of 1, 2 and 3 cells give 9 filled against 6 own cells and pass. One row of 100,000
    // cells beside 99,999 rows of one gives 10,000,000,000 filled against a bound of 465,534, and
    // falls through to the numbered list.
    if (nested && filled <= 2 * cells + kMaxNullFill) {
      for (std::size_t i = 1; i <= width; ++i) page.columns.push_back({std::to_string(i), "", false});
      for (const Reply& item : reply.items) {
        CellRow row;
        if (item.kind == ReplyKind::array || item.kind == ReplyKind::set) {
          for (const Reply& inner : item.items) row.push_back(cell(inner));
        } else {
          row.push_back(cell(item));
        }
        row.resize(width, Cell::null());
        page.rows.push_back(std::move(row));
      }
      return page;
    }
    bool pairs = false;
    // Some commands answer pairs as a flat list, which the reply alone does not show, so the
    // command's words decide. ZRANGE z 0 -1 WITHSCORES with four items becomes two rows. An odd
    // count cannot be pairs and is numbered instead.
    if (!nested && reply.items.size() % 2 == 0 && !words.empty()) {
      const std::string first = upper(words[0]);
      pairs = first == "HGETALL" || (first == "CONFIG" && words.size() > 1 && upper(words[1]) == "GET");
      for (std::size_t i = 1; i < words.size() && !pairs; ++i) {
        const std::string w = upper(words[i]);
        pairs = w == "WITHSCORES" || w == "WITHVALUES";
      }
    }
    if (pairs) {
      page.columns = {{"field", "", false}, {"value", "", false}};
      for (std::size_t i = 0; i + 1 < reply.items.size(); i += 2) {
        page.rows.push_back({cell(reply.items[i]), cell(reply.items[i + 1])});
      }
    } else {
      page.columns = {{"#", "", true}, {"value", "", false}};
      for (std::size_t i = 0; i < reply.items.size(); ++i) {
        page.rows.push_back({Cell::number(std::to_string(i + 1)), cell(reply.items[i])});
      }
    }
    return page;
  }
  const bool numeric = reply.kind == ReplyKind::integer || reply.kind == ReplyKind::number;
  page.columns = {{"reply", "", numeric}};
  page.rows.push_back({cell(reply)});
  return page;
}

// Copies the items; a map comes out as key, value, key, value. A scalar or a push gives an empty
// list, so the caller cannot tell it from an empty array.
std::vector<Reply> reply_items(const Reply& reply) {
  if (reply.kind == ReplyKind::array || reply.kind == ReplyKind::set || reply.kind == ReplyKind::map) {
    return reply.items;
  }
  return {};
}

// Gives the bytes as received, with no UTF-8 check. Nil, errors, verbatim texts and the other
// kinds give no value.
std::optional<std::string> reply_bytes(const Reply& reply) {
  switch (reply.kind) {
    case ReplyKind::integer: return std::to_string(reply.integer);
    case ReplyKind::bulk:
    case ReplyKind::simple: return reply.text;
    default: return std::nullopt;
  }
}

std::string reply_text_lossy(const Reply& reply) { return lossy_utf8(reply_bytes(reply).value_or("")); }

// Takes a flat list and a map alike, since reply_items lays both out the same way. A last item
// without a partner is dropped, and an item with no bytes becomes an empty string.
std::vector<std::pair<RString, RString>> reply_pairs(const Reply& reply) {
  const std::vector<Reply> items = reply_items(reply);
  std::vector<std::pair<RString, RString>> out;
  for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
    out.emplace_back(rstring_from_bytes(reply_bytes(items[i]).value_or("")),
                     rstring_from_bytes(reply_bytes(items[i + 1]).value_or("")));
  }
  return out;
}

std::int64_t text_int_or_zero(const std::optional<std::string>& text) {
  if (!text) return 0;
  std::string_view t = *text;
  // std::from_chars takes a minus sign but no plus, so a leading plus is removed first. The whole
  // text must then be a number in range: "12abc" and an overflowing value give 0, which looks the
  // same as a real 0.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(t.data(), t.data() + t.size(), value);
  if (t.empty() || error != std::errc() || end != t.data() + t.size()) return 0;
  return value;
}

// Accepts finite decimals, with or without an exponent, and inf with an optional sign, in any case
// and with spaces around it.
bool is_score_text(std::string_view text) {
  const std::string t(sql_text::trim_spaces(text));
  std::string lower = t;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "inf" || lower == "+inf" || lower == "-inf") return true;
  if (t.empty()) return false;
  char* end = nullptr;
  const double value = std::strtod(t.c_str(), &end);
  // std::strtod takes more than is wanted here: it reads 0x10 as hex, knows nan and infinity, and
  // turns 1e999 into infinity. These are all refused, as is text left over after the number.
  return end == t.c_str() + t.size() && std::isfinite(value) && lower.find("inf") == std::string::npos &&
         lower.find("nan") == std::string::npos && lower.find('x') == std::string::npos;
}

AppError key_gone_error() { return AppError::not_found("The key no longer exists. Reload."); }

// Reads the "name:value" lines of INFO, skipping section headings and lines without a colon. The
// split is at the first colon, so a value may contain more of them. A name that comes twice keeps
// its last value.
InfoFields parse_info(std::string_view text) {
  InfoFields fields;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with('#')) continue;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    fields[std::string(sql_text::trim_spaces(line.substr(0, colon)))] = std::string(sql_text::trim_spaces(line.substr(colon + 1)));
  }
  return fields;
}

// The servers compatible with Redis may report a redis_version too, so their own fields are looked
// at first. A dragonfly_version of df-v1.2.3 gives "Dragonfly 1.2.3". With no version field at all
// the result is "Redis " with nothing after it.
std::string server_version_text(const InfoFields& fields) {
  const auto get = [&](std::string_view name) -> const std::string* {
    const auto at = fields.find(name);
    return at == fields.end() ? nullptr : &at->second;
  };
  const std::string* redis = get("redis_version");
  const std::string redis_version = redis ? *redis : "";
  if (const std::string* df = get("dragonfly_version")) {
    std::string_view v = *df;
    while (v.starts_with("df-v")) v.remove_prefix(4);
    while (v.starts_with('v')) v.remove_prefix(1);
    return fmt::format("Dragonfly {}", v);
  }
  if (const std::string* valkey = get("valkey_version")) return fmt::format("Valkey {}", *valkey);
  if (const std::string* name = get("server_name"); name && *name == "valkey") {
    return fmt::format("Valkey {}", redis_version);
  }
  return fmt::format("Redis {}", redis_version);
}

// A line that cannot be split returns the splitter's error. On success there is at least one word,
// so callers may read the first without a check.
Result<Words> read_console_words(std::string_view line) {
  auto words = split_command_words(sql_text::trim_spaces(line));
  if (!words) return std::unexpected(words.error());
  if (words->empty()) return std::unexpected(AppError::invalid_input("Type a command, e.g. GET key."));
  return std::move(*words);
}

Outcome<std::string> reply_as_text(const Reply& reply) {
  if (reply.kind == ReplyKind::bulk || reply.kind == ReplyKind::simple || reply.kind == ReplyKind::verbatim) {
    return reply.text;
  }
  return std::unexpected(Failure::conversion_failure("the reply is not a text"));
}

// Nil counts as an empty list. Integer items become their digits and a map gives keys and values
// in turn, but one item without bytes, such as a nil, fails the whole list.
Outcome<std::vector<std::string>> reply_as_texts(const Reply& reply) {
  if (reply.kind == ReplyKind::nil) return std::vector<std::string>{};
  if (!is_aggregate(reply)) return std::unexpected(Failure::conversion_failure("the reply is not a list"));
  std::vector<std::string> out;
  for (const Reply& item : reply.items) {
    auto bytes = reply_bytes(item);
    if (!bytes) return std::unexpected(Failure::conversion_failure("a list item is not a text"));
    out.push_back(std::move(*bytes));
  }
  return out;
}

// Stricter than text_int_or_zero: a leading plus, spaces, trailing characters or overflow give a
// failure, so a real 0 can be told from an unreadable reply.
Outcome<std::int64_t> reply_as_int(const Reply& reply) {
  if (reply.kind == ReplyKind::integer) return reply.integer;
  if (reply.kind == ReplyKind::bulk || reply.kind == ReplyKind::simple) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(reply.text.data(), reply.text.data() + reply.text.size(), value);
    if (!reply.text.empty() && error == std::errc() && end == reply.text.data() + reply.text.size()) return value;
  }
  return std::unexpected(Failure::conversion_failure("the reply is not an integer"));
}

std::optional<std::uint32_t> read_u32_text(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // One plus may lead; after it only digits count, so "-1", "++5" and "1 " are refused. 4294967295
  // is the largest value accepted, as std::from_chars reports 4294967296 as out of range.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace cv::redis
