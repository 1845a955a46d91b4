// Classification of search-engine REST requests: the method, and the first
// and last path segments that name an endpoint ("_search", "_doc", ...);
// where the effect depends on the body (bulk actions, alias actions,
// reindex, by-query requests), the body too, read once and never parsed
// whole. The path and the body are first read as the server reads them
// (percent-decoded segments, JSON escapes and comments resolved), so no
// spelling of a request hides what it does. The classifier has no catalog:
// an effect that depends on whether an index exists is taken at its worst.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/json/value.hpp"
#include "core/sql/classify.hpp"
#include "core/sql/rest_request.hpp"
#include "core/url/percent.hpp"
#include "core/utf8.hpp"

namespace cv {
namespace {

constexpr std::optional<DestructiveReason> kNone = std::nullopt;

bool is_one_of(const std::optional<std::string>& segment,
               std::initializer_list<std::string_view> names) {
  if (!segment) return false;
  for (std::string_view n : names) {
    if (*segment == n) return true;
  }
  return false;
}

// Endpoints that a POST only reads from. "_alias", "_aliases", "_mapping",
// "_settings" and "_ml" are not here: a POST to them changes aliases,
// mappings, settings or machine-learning jobs.
bool is_read_endpoint(const std::optional<std::string>& segment) {
  return is_one_of(
      segment,
      {"_search",       "_msearch",   "_count",  "_mget",         "_explain",    "_validate",
       "_field_caps",   "_sql",       "_eql",    "_async_search", "_knn_search", "_termvectors",
       "_mtermvectors", "_rank_eval", "_render", "_pit",          "_terms_enum", "_analyze",
       "_cat",          "_cluster",   "_nodes",  "_stats",        "_resolve"});
}

StatementClass write(StatementKind kind, std::optional<DestructiveReason> reason = kNone) {
  return StatementClass{true, kind, reason};
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Whether the query string holds `name` as a flag the server reads as true:
// given with no value or with any value but "false" (a value it cannot read
// is refused, so asking then costs nothing).
bool query_flag_set(std::string_view path, std::string_view name) {
  const std::size_t query = path.find('?');
  if (query == std::string_view::npos) return false;
  std::string_view rest = path.substr(query + 1);
  rest = rest.substr(0, rest.find('#'));
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string decoded = url::percent_decode(rest.substr(0, amp));
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    const std::size_t eq = decoded.find('=');
    if (std::string_view(decoded).substr(0, eq) != name) continue;
    if (eq == std::string::npos || decoded.substr(eq + 1) != "false") return true;
  }
  return false;
}

// What a query of a by-query request reaches, as far as its text shows:
// every document, none, some (a real condition), or not known here.
enum class Reach : std::uint8_t { all, none, some, unknown };

Reach both(Reach a, Reach b) {
  if (a == Reach::none || b == Reach::none) return Reach::none;
  if (a == Reach::some || b == Reach::some) return Reach::some;
  if (a == Reach::unknown || b == Reach::unknown) return Reach::unknown;
  return Reach::all;
}

Reach either(Reach a, Reach b) {
  if (a == Reach::all || b == Reach::all) return Reach::all;
  if (a == Reach::unknown || b == Reach::unknown) return Reach::unknown;
  if (a == Reach::some || b == Reach::some) return Reach::some;
  return Reach::none;
}

Reach negated(Reach r) {
  if (r == Reach::all) return Reach::none;
  if (r == Reach::none) return Reach::all;
  return r;
}

Reach query_reach(const json::Value& query, int depth);

// Every member named `key` counts (a duplicate may be the one the server
// reads); `combine` joins their reaches, starting from `start`.
template <class Combine>
Reach members_reach(const json::Value& object, std::string_view key, Reach start, Combine combine, int depth,
                    bool* present = nullptr) {
  Reach reach = start;
  for (const json::Member& m : object.as_object()) {
    if (m.key != key) continue;
    if (present != nullptr) *present = true;
    if (m.value.is_array()) {
      for (const json::Value& clause : m.value.as_array()) reach = combine(reach, query_reach(clause, depth + 1));
    } else {
      reach = combine(reach, query_reach(m.value, depth + 1));
    }
  }
  return reach;
}

// The pattern of a one-field query ({"f": "v"} or {"f": {"value": "v"}}),
// by any of the keys the query takes for it.
std::optional<std::string> field_pattern(const json::Value& body, std::initializer_list<std::string_view> keys) {
  if (body.as_object().size() != 1) return std::nullopt;
  const json::Value& spec = body.as_object().front().value;
  if (spec.is_string()) return spec.as_string();
  for (std::string_view key : keys) {
    if (const json::Value* v = spec.find(key); v != nullptr && v->is_string()) return v->as_string();
  }
  return std::nullopt;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n')) text.remove_suffix(1);
  return text;
}

bool only_stars(std::string_view text) {
  return !text.empty() && text.find_first_not_of('*') == std::string_view::npos;
}

// Fields every document has, so a test of their presence holds for all.
bool field_of_every_document(std::string_view field) {
  return field == "_id" || field == "_index" || field == "_seq_no" || field == "_primary_term" ||
         field == "_version" || field == "*";
}

bool query_text_reaches_all(std::string_view text, int depth, bool and_default = false);

// One clause of a query string reaches every document: "*", "*:*",
// "field:*", "_exists_:_id", or any value of _index, which picks whole
// indices.
bool clause_reaches_all(std::string_view clause, int depth) {
  clause = trimmed(clause);
  if (clause.size() >= 2 && clause.front() == '(' && clause.back() == ')' && depth < 8) {
    return query_text_reaches_all(clause.substr(1, clause.size() - 2), depth + 1);
  }
  const std::size_t colon = clause.find(':');
  const std::string_view value = colon == std::string_view::npos ? clause : trimmed(clause.substr(colon + 1));
  if (clause.empty() || only_stars(value)) return true;
  if (colon == std::string_view::npos) return false;
  const std::string_view field = trimmed(clause.substr(0, colon));
  if (field == "_exists_" && field_of_every_document(value)) return true;
  return field == "_index" && !value.empty();
}

// A query string whose clauses are joined by OR (written, or the default
// operator between clauses) reaches every document when one clause does;
// a query with AND, NOT or a required or excluded clause is judged only
// when it is one clause.
bool query_text_reaches_all(std::string_view text, int depth, bool and_default) {
  std::vector<std::string_view> clauses;
  bool other_operator = false;
  int level = 0;
  bool quoted = false;
  std::size_t start = 0;
  const auto close_clause = [&](std::size_t end) {
    const std::string_view clause = trimmed(text.substr(start, end - start));
    if (clause == "OR" || clause == "||") {
    } else if (clause == "AND" || clause == "&&" || clause == "NOT") {
      other_operator = true;
    } else if (!clause.empty()) {
      if (clause.front() == '+' || clause.front() == '-' || clause.front() == '!') other_operator = true;
      clauses.push_back(clause);
    }
    start = end;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\') {
      ++i;
      continue;
    }
    if (c == '"') quoted = !quoted;
    if (quoted) continue;
    if (c == '(') ++level;
    if (c == ')') --level;
    if (level == 0 && (c == ' ' || c == '\t' || c == '\n')) {
      // "field: value" is one clause.
      const bool joins = (i > 0 && text[i - 1] == ':') || (i + 1 < text.size() && text[i + 1] == ':');
      if (!joins) close_clause(i);
    }
  }
  close_clause(text.size());
  if (clauses.empty()) return true;
  if (other_operator || (and_default && clauses.size() > 1)) return false;
  for (std::string_view clause : clauses) {
    if (clause_reaches_all(clause, depth)) return true;
  }
  return false;
}

Reach leaf_reach(std::string_view type, const json::Value& body, int depth) {
  if (type == "match_all") return Reach::all;
  if (type == "match_none") return Reach::none;
  if (type == "bool") {
    if (!body.is_object()) return Reach::unknown;
    Reach required = Reach::all;
    bool has_required = false;
    required = members_reach(body, "must", required, both, depth, &has_required);
    required = members_reach(body, "filter", required, both, depth, &has_required);
    const Reach excluded = members_reach(body, "must_not", Reach::none, either, depth);
    // An empty should list holds no clause: nothing is asked of it.
    bool has_should = false;
    for (const json::Member& m : body.as_object()) {
      if (m.key == "should" && !(m.value.is_array() && m.value.as_array().empty())) has_should = true;
    }
    const Reach should = members_reach(body, "should", Reach::none, either, depth);
    Reach reach = both(required, negated(excluded));
    // Without a required clause at least one should clause must match; with
    // one, they only score unless minimum_should_match asks for them.
    const json::Value* minimum = body.find("minimum_should_match");
    const bool minimum_zero = minimum != nullptr &&
                              ((minimum->is_number() && minimum->as_double() == 0) ||
                               (minimum->is_string() && (minimum->as_string() == "0" || minimum->as_string() == "0%")));
    if (has_should && !minimum_zero && (!has_required || minimum != nullptr)) reach = both(reach, should);
    return reach;
  }
  if (type == "constant_score") return body.find("filter") ? members_reach(body, "filter", Reach::all, both, depth) : Reach::unknown;
  if (type == "function_score" || type == "script_score") {
    return body.find("query") ? members_reach(body, "query", Reach::all, both, depth) : Reach::all;
  }
  if (type == "boosting") return body.find("positive") ? members_reach(body, "positive", Reach::all, both, depth) : Reach::unknown;
  if (type == "dis_max") return members_reach(body, "queries", Reach::none, either, depth);
  if (!body.is_object()) return Reach::unknown;
  if (type == "query_string" || type == "simple_query_string") {
    const json::Value* q = body.find("query");
    if (q == nullptr || !q->is_string()) return Reach::unknown;
    const std::string_view text = trimmed(q->as_string());
    // "*", "*:*", "field:*": every document (that has the field).
    const std::size_t colon = text.rfind(':');
    const std::string_view value = colon == std::string_view::npos ? text : text.substr(colon + 1);
    if (text.empty() || only_stars(value)) return Reach::all;
    // With AND between clauses every clause must hold.
    const json::Value* op = body.find("default_operator");
    const bool and_default = op != nullptr && op->is_string() && (op->as_string() == "AND" || op->as_string() == "and");
    return query_text_reaches_all(text, 0, and_default) ? Reach::all : Reach::some;
  }
  if (type == "wildcard" || type == "regexp" || type == "prefix") {
    const auto pattern = field_pattern(body, {"value", "wildcard"});
    if (!pattern) return Reach::unknown;
    if (type == "wildcard" && only_stars(*pattern)) return Reach::all;
    if (type == "regexp" && (*pattern == ".*" || *pattern == ".+")) return Reach::all;
    if (type == "prefix" && pattern->empty()) return Reach::all;
    return Reach::some;
  }
  if (type == "exists") {
    const json::Value* field = body.find("field");
    if (field == nullptr || !field->is_string()) return Reach::unknown;
    return field_of_every_document(field->as_string()) ? Reach::all : Reach::some;
  }
  if (type == "range") {
    if (body.as_object().size() != 1) return Reach::unknown;
    const json::Member& field = body.as_object().front();
    // A lower bound alone on a counter every document has reaches them all.
    const bool upper = field.value.find("lt") != nullptr || field.value.find("lte") != nullptr;
    return field_of_every_document(field.key) && !upper ? Reach::all : Reach::some;
  }
  if (type == "ids") {
    const json::Value* values = body.find("values");
    return values != nullptr && values->is_array() && values->as_array().empty() ? Reach::none : Reach::some;
  }
  // A condition on _index picks whole indices, never part of one: every
  // document of an index it names.
  if (type == "term" || type == "terms") {
    for (const json::Member& m : body.as_object()) {
      if (m.key == "_index") return Reach::all;
    }
  }
  static constexpr std::string_view kConditions[] = {
      "term",     "terms",       "match",        "match_phrase", "match_phrase_prefix", "match_bool_prefix",
      "multi_match", "combined_fields", "fuzzy", "terms_set", "ids", "nested", "has_child", "has_parent",
      "parent_id", "geo_bounding_box", "geo_distance", "geo_shape", "geo_polygon", "intervals", "span_term",
      "more_like_this", "script", "knn", "semantic", "sparse_vector", "text_expansion", "percolate"};
  for (std::string_view known : kConditions) {
    if (type == known) return Reach::some;
  }
  return Reach::unknown;
}

Reach query_reach(const json::Value& query, int depth) {
  // Nesting deeper than any real filter is not followed.
  if (depth > 64 || !query.is_object()) return Reach::unknown;
  const json::Value::Object& members = query.as_object();
  // An empty query object reads as match_all.
  if (members.empty()) return Reach::all;
  if (members.size() != 1) return Reach::unknown;
  return leaf_reach(members.front().key, members.front().value, depth);
}

// A body larger than this is not read for its query; it is asked about.
constexpr std::size_t kMaxQueryBody = 1 << 20;

// Whether a by-query request may reach every document: no body, no query
// (the endpoint then takes every document), a match_all anywhere, or a query
// that is not shown to hold a real condition (an empty bool, "*" patterns,
// exists on _id, one this reading does not know).
bool matches_everything(std::string_view body) {
  if (body.empty() || contains(body, "match_all") || !contains(body, "\"query\"")) return true;
  if (body.size() > kMaxQueryBody) return true;
  auto parsed = json::parse(body);
  if (!parsed || !parsed->is_object()) return true;
  bool present = false;
  const Reach reach = members_reach(*parsed, "query", Reach::some, [](Reach a, Reach b) {
    // Any spelling of the query that may reach everything is asked about.
    if (a == Reach::all || b == Reach::all || a == Reach::unknown || b == Reach::unknown) return Reach::all;
    return Reach::some;
  }, 0, &present);
  return !present || reach == Reach::all;
}

std::optional<DestructiveReason> reason_if(bool everything, DestructiveReason reason) {
  return everything ? std::optional(reason) : kNone;
}


// The field name that opens a JSON object on one line; none when the line
// is not such an object or the name holds an escape (the server would read
// the escape, so no guess is made about it).
std::optional<std::string_view> first_key(std::string_view line) {
  std::size_t at = 0;
  auto blanks = [&] {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t' || line[at] == '\r')) ++at;
  };
  blanks();
  if (at >= line.size() || line[at] != '{') return std::nullopt;
  ++at;
  blanks();
  if (at >= line.size() || line[at] != '"') return std::nullopt;
  const std::size_t start = ++at;
  while (at < line.size() && line[at] != '"') {
    if (line[at] == '\\') return std::nullopt;
    ++at;
  }
  if (at >= line.size()) return std::nullopt;
  return line.substr(start, at - start);
}

std::size_t skip_blanks(std::string_view text, std::size_t at) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\r' || text[at] == '\n')) {
    ++at;
  }
  return at;
}

// The position after the JSON string that starts at `at` (its quote).
std::size_t skip_string(std::string_view text, std::size_t at) {
  for (++at; at < text.size(); ++at) {
    if (text[at] == '\\') {
      ++at;
    } else if (text[at] == '"') {
      return at + 1;
    }
  }
  return text.size();
}

// The position after the JSON value that starts at `at`. Malformed text
// ends the value at the end of the text.
std::size_t skip_value(std::string_view text, std::size_t at) {
  if (at >= text.size()) return at;
  if (text[at] == '"') return skip_string(text, at);
  if (text[at] != '{' && text[at] != '[') {
    while (at < text.size() && std::string_view(",}] \t\r\n").find(text[at]) == std::string_view::npos) ++at;
    return at;
  }
  std::size_t depth = 0;
  while (at < text.size()) {
    const char c = text[at];
    if (c == '"') {
      at = skip_string(text, at);
      continue;
    }
    ++at;
    if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return at;
    }
  }
  return at;
}

// The text of the value of the member `key` of the JSON object that `text`
// holds, at that object's own level; none when the text is no object or
// the object has no such member. Names are compared as written: the text
// is canonical (canonical_json), so its names hold no escapes.
std::optional<std::string_view> object_member(std::string_view text, std::string_view key) {
  std::size_t at = skip_blanks(text, 0);
  if (at >= text.size() || text[at] != '{') return std::nullopt;
  ++at;
  for (;;) {
    at = skip_blanks(text, at);
    if (at >= text.size() || text[at] != '"') return std::nullopt;
    const std::size_t name_end = skip_string(text, at);
    const std::string_view name = text.substr(at + 1, name_end - at - 2);
    at = skip_blanks(text, name_end);
    if (at >= text.size() || text[at] != ':') return std::nullopt;
    const std::size_t value_at = skip_blanks(text, at + 1);
    at = skip_value(text, value_at);
    if (name == key) return text.substr(value_at, at - value_at);
    at = skip_blanks(text, at);
    if (at >= text.size() || text[at] != ',') return std::nullopt;
    ++at;
  }
}

std::optional<std::uint32_t> hex4(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return std::nullopt;
  std::uint32_t value = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const int digit = url::hex_digit_value(text[i]);
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<std::uint32_t>(digit);
  }
  return value;
}

// The JSON string that starts at `at` (its quote) with its escapes
// resolved, and the position after it. A raw line break ends it, as each
// line of a bulk body is read on its own.
std::pair<std::string, std::size_t> read_json_string(std::string_view text, std::size_t at) {
  std::string out;
  for (++at; at < text.size();) {
    const char c = text[at];
    if (c == '"') return {out, at + 1};
    if (c == '\n') return {out, at};
    if (c != '\\' || at + 1 >= text.size()) {
      out += c;
      ++at;
      continue;
    }
    const char e = text[at + 1];
    at += 2;
    switch (e) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        std::optional<std::uint32_t> cp = hex4(text, at);
        if (!cp) {
          out += "\\u";
          break;
        }
        at += 4;
        if (*cp >= 0xD800 && *cp < 0xDC00 && at + 1 < text.size() && text[at] == '\\' && text[at + 1] == 'u') {
          if (std::optional<std::uint32_t> low = hex4(text, at + 2); low && *low >= 0xDC00 && *low < 0xE000) {
            *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
            at += 6;
          }
        }
        append_utf8(out, static_cast<char32_t>(*cp >= 0xD800 && *cp < 0xE000 ? 0xFFFD : *cp));
        break;
      }
      default: out += e; break;
    }
  }
  return {out, at};
}

// The body as the server reads it, in one spelling: strings with their
// escapes resolved (and only quote, backslash and control characters
// escaped again), no blanks or comments between tokens. Line breaks stay,
// since a bulk body is read line by line.
std::string canonical_json(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const char c = text[at];
    if (c == ' ' || c == '\t' || c == '\r') {
      ++at;
    } else if (c == '/' && at + 1 < text.size() && text[at + 1] == '/') {
      at = text.find('\n', at);
      if (at == std::string_view::npos) at = text.size();
    } else if (c == '/' && at + 1 < text.size() && text[at + 1] == '*') {
      const std::size_t end = text.find("*/", at + 2);
      at = end == std::string_view::npos ? text.size() : end + 2;
    } else if (c == '"') {
      auto [value, next] = read_json_string(text, at);
      at = next;
      out += '"';
      for (const char v : value) {
        if (v == '"' || v == '\\') {
          out += '\\';
          out += v;
        } else if (static_cast<unsigned char>(v) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(v));
        } else {
          out += v;
        }
      }
      out += '"';
    } else {
      out += c;
      ++at;
    }
  }
  return out;
}

bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
}

// The position of the next token of a script: blanks and comments skipped.
std::size_t next_token(std::string_view script, std::size_t at) {
  for (;;) {
    while (at < script.size() && std::string_view(" \t\r\n").find(script[at]) != std::string_view::npos) ++at;
    if (script.substr(at, 2) == "//") {
      at = script.find('\n', at);
      if (at == std::string_view::npos) return script.size();
    } else if (script.substr(at, 2) == "/*") {
      const std::size_t end = script.find("*/", at + 2);
      if (end == std::string_view::npos) return script.size();
      at = end + 2;
    } else {
      return at;
    }
  }
}

// The position after the script string literal ('...' or "...") at `at`,
// and its text.
std::pair<std::string, std::size_t> script_literal(std::string_view script, std::size_t at) {
  const char quote = script[at];
  std::string text;
  for (++at; at < script.size(); ++at) {
    if (script[at] == '\\' && at + 1 < script.size()) {
      text += script[++at];
    } else if (script[at] == quote) {
      return {text, at + 1};
    } else {
      text += script[at];
    }
  }
  return {text, at};
}

// Whether a script may set the operation of the document it runs on
// ("delete" turns an update or a reindex into deletes): ctx.op or
// ctx['op'] in any spacing, a method called on ctx itself (ctx.put), a
// computed key, or ctx handed on as a value (aliasing it). String literals
// and comments of the script are not read as code.
bool script_may_set_op(std::string_view script) {
  char previous = 0;
  for (std::size_t at = next_token(script, 0); at < script.size(); at = next_token(script, at)) {
    const char c = script[at];
    if (c == '\'' || c == '"') {
      at = script_literal(script, at).second;
      previous = c;
      continue;
    }
    if (!is_word_char(c)) {
      previous = c;
      ++at;
      continue;
    }
    const std::size_t start = at;
    while (at < script.size() && is_word_char(script[at])) ++at;
    const std::string_view word = script.substr(start, at - start);
    const bool member = previous == '.';
    previous = 'a';
    if (word != "ctx" || member) continue;
    std::size_t after = next_token(script, at);
    if (script.substr(after, 2) == "?.") {
      after = next_token(script, after + 2);
    } else if (after < script.size() && script[after] == '.') {
      after = next_token(script, after + 1);
    } else if (after < script.size() && script[after] == '[') {
      const std::size_t key_at = next_token(script, after + 1);
      if (key_at >= script.size() || (script[key_at] != '\'' && script[key_at] != '"')) return true;
      auto [key, key_end] = script_literal(script, key_at);
      const std::size_t close = next_token(script, key_end);
      if (close >= script.size() || script[close] != ']' || key == "op") return true;
      at = close + 1;
      previous = ']';
      continue;
    } else {
      return true;
    }
    std::size_t name_end = after;
    while (name_end < script.size() && is_word_char(script[name_end])) ++name_end;
    const std::string_view name = script.substr(after, name_end - after);
    if (name.empty() || name == "op") return true;
    const std::size_t following = next_token(script, name_end);
    if (following < script.size() && script[following] == '(') return true;
    at = name_end;
  }
  return false;
}

std::optional<std::string> string_value(std::optional<std::string_view> value) {
  if (!value || value->empty() || value->front() != '"') return std::nullopt;
  return read_json_string(*value, 0).first;
}

// Whether the script of a canonical request body or bulk source may delete
// documents. A stored script ("id") cannot be read here, so it may.
bool may_delete_by_script(std::string_view body) {
  const std::optional<std::string_view> script = object_member(body, "script");
  if (!script) return false;
  if (std::optional<std::string> source = string_value(script)) return script_may_set_op(*source);
  if (script->empty() || script->front() != '{') return true;
  if (object_member(*script, "id")) return true;
  bool any = false;
  for (std::string_view key : {"source", "inline"}) {
    const std::optional<std::string_view> value = object_member(*script, key);
    if (!value) continue;
    any = true;
    const std::optional<std::string> source = string_value(value);
    if (!source || script_may_set_op(*source)) return true;
  }
  return !any;
}

// The class of a bulk body by its most destructive action. The body is an
// action line for each operation, followed by a source line for index,
// create and update; read in one pass. A line that is not an action the
// server knows counts as a delete. Once a blank line stands where a source
// was due, which line is a source is no longer certain, so every later
// source line is read as a possible action too.
StatementClass bulk_class(std::string_view body) {
  StatementKind kind = StatementKind::insert;
  bool source_next = false;
  // The source due is an update's, whose script may delete the document.
  bool update_next = false;
  bool uncertain = false;
  std::size_t at = 0;
  while (at < body.size()) {
    std::size_t end = body.find('\n', at);
    if (end == std::string_view::npos) end = body.size();
    const std::string_view line = body.substr(at, end - at);
    at = end + 1;
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) {
      uncertain = uncertain || source_next;
      continue;
    }
    const std::optional<std::string_view> action = first_key(line);
    const bool source = source_next;
    const bool update_source = update_next;
    source_next = false;
    update_next = false;
    if (update_source && may_delete_by_script(line)) {
      return write(StatementKind::delete_, DestructiveReason::delete_all_documents);
    }
    if (source && !uncertain) continue;
    if (action == "index" || action == "create") {
      source_next = true;
    } else if (action == "update") {
      kind = StatementKind::update;
      source_next = true;
      update_next = true;
    } else if (!source || action == "delete" || !action) {
      // Each delete names its document; many may go at once, so a body
      // that deletes asks as a delete of every document would.
      return write(StatementKind::delete_, DestructiveReason::delete_all_documents);
    }
  }
  return write(kind);
}

// A reindex writes into its destination, which may be an existing index:
// documents with the same ids are replaced, and a script may delete them.
// Without the catalog the destination's existence is unknown, so it is
// taken to exist. Only op_type "create" (never replace) of the destination
// leaves existing documents alone; the same words elsewhere (in the source
// query, say) do not.
StatementClass reindex_class(std::string_view body) {
  if (may_delete_by_script(body)) {
    return write(StatementKind::delete_, DestructiveReason::delete_all_documents);
  }
  if (const std::optional<std::string_view> dest = object_member(body, "dest")) {
    if (object_member(*dest, "op_type") == "\"create\"") return write(StatementKind::insert);
  }
  return write(StatementKind::update, DestructiveReason::update_all_documents);
}

// Requests whose class depends on their body or that PUT and POST share:
// bulk writes, alias actions that delete an index, and the index
// operations that copy an index onto a new name.
std::optional<StatementClass> classify_by_effect(const RestRequest& request,
                                                 const std::optional<std::string>& first,
                                                 const std::optional<std::string>& last) {
  if (is_one_of(last, {"_bulk"})) return bulk_class(request.body);
  if (is_one_of(first, {"_aliases"}) && contains(request.body, "\"remove_index\"")) {
    return write(StatementKind::drop, DestructiveReason::drop);
  }
  if (is_one_of(last, {"_split", "_clone", "_shrink"})) {
    return write(StatementKind::alter, DestructiveReason::server_command);
  }
  return std::nullopt;
}

StatementClass classify_post(const RestRequest& request, const std::optional<std::string>& first,
                             const std::optional<std::string>& last) {
  if (auto by_effect = classify_by_effect(request, first, last)) return *by_effect;
  const bool everything = matches_everything(request.body);
  if (is_one_of(last, {"_close", "_freeze", "_restore"})) {
    return write(StatementKind::alter, DestructiveReason::server_command);
  }
  // A job's reset drops its results and state; an invalidated API key or
  // token cannot be used again.
  if (is_one_of(last, {"_reset", "_invalidate"})) return write(StatementKind::drop, DestructiveReason::drop);
  // A repository's clean-up deletes the data no snapshot refers to.
  if (first == "_snapshot" && last == "_cleanup") return write(StatementKind::drop, DestructiveReason::drop);
  // Expired model results and forecasts go; so do the results a revert
  // passes over when asked to.
  if (first == "_ml" && last == "_delete_expired_data") {
    return write(StatementKind::drop, DestructiveReason::drop);
  }
  if (first == "_ml" && last == "_revert" &&
      (query_flag_set(request.path, "delete_intervening_results") ||
       contains(request.body, "\"delete_intervening_results\":true"))) {
    return write(StatementKind::drop, DestructiveReason::drop);
  }
  // A primary allocated empty or from a stale copy loses what the missing
  // copy held.
  if (first == "_cluster" &&
      (contains(request.body, "\"allocate_empty_primary\"") || contains(request.body, "\"allocate_stale_primary\""))) {
    return write(StatementKind::other, DestructiveReason::server_command);
  }
  if (is_one_of(last, {"_delete_by_query"})) {
    return write(StatementKind::delete_, reason_if(everything, DestructiveReason::delete_all_documents));
  }
  if (is_one_of(last, {"_update_by_query"})) {
    if (may_delete_by_script(request.body)) {
      return write(StatementKind::delete_, reason_if(everything, DestructiveReason::delete_all_documents));
    }
    return write(StatementKind::update, reason_if(everything, DestructiveReason::update_all_documents));
  }
  if (is_one_of(last, {"_reindex"})) return reindex_class(request.body);
  if (is_one_of(first, {"_nodes", "_cluster"})) {
    if (request.path.find("allocation/explain") != std::string::npos) {
      return StatementClass{false, StatementKind::select, kNone};
    }
    return write(StatementKind::other);
  }
  if (is_read_endpoint(first) || is_read_endpoint(last)) {
    if (is_one_of(last, {"_reroute", "_reload_secure_settings", "_open"}))
      return write(StatementKind::other);
    return StatementClass{false, StatementKind::select, kNone};
  }
  if (is_one_of(last, {"_doc", "_create"})) return write(StatementKind::insert);
  if (is_one_of(last, {"_update"})) {
    return write(may_delete_by_script(request.body) ? StatementKind::delete_ : StatementKind::update);
  }
  return write(StatementKind::other);
}

// A segment as the guard judges it: decoded again while it still decodes
// (a proxy or client in front may decode once more than the server does),
// cut at ";" (a path parameter that front ends drop before routing) and in
// lower case, so that no spelling the server or what stands before it could
// route to an endpoint hides that endpoint. Taking a segment for an
// endpoint it is not only ever asks a question too many.
std::string routed_segment(std::string segment) {
  for (int rounds = 0; rounds < 8 && segment.find('%') != std::string::npos; ++rounds) {
    std::string decoded = url::percent_decode(segment);
    if (decoded == segment) break;
    segment = std::move(decoded);
  }
  segment = segment.substr(0, segment.find(';'));
  for (char& c : segment) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return segment;
}

// DELETE requests that remove nothing stored: one document (asked as the
// delete it is), and the handles of a search (a scroll, a point in time, an
// async search or query).
bool deletes_only_a_document_or_handle(const std::optional<std::string>& first,
                                       const std::optional<std::string>& last) {
  return is_one_of(last, {"_doc"}) ||
         is_one_of(first, {"_search", "_pit", "_async_search", "_eql", "_query", "_sql"});
}

}  // namespace

StatementClass classify_query_dsl(std::string_view script, std::span<const Token> tokens) {
  if (tokens.empty()) return write(StatementKind::other);
  const std::string_view text =
      script.substr(tokens.front().start, tokens.back().end - tokens.front().start);
  Result<RestRequest> request = parse_rest_request(text);
  if (!request) return write(StatementKind::other);
  request->body = canonical_json(request->body);

  std::vector<std::string> segments = request_path_segments(*request);
  for (std::string& segment : segments) segment = routed_segment(std::move(segment));
  std::optional<std::string> first;
  std::optional<std::string> last;
  for (const std::string& s : segments) {
    if (!s.starts_with('_')) continue;
    if (!first) first = s;
    last = s;
  }
  const bool single = segments.size() == 1;
  const std::string& method = request->method;

  if (method == "DELETE") {
    // An index, a data stream (with its backing indices), a snapshot, a
    // repository, an alias, a template, a pipeline, a policy, a user or a
    // job: each removes what cannot be had back.
    if (first && deletes_only_a_document_or_handle(first, last) && !(single && segments[0] == "_all")) {
      return write(StatementKind::delete_);
    }
    return write(StatementKind::drop, DestructiveReason::drop);
  }
  if (method == "HEAD" || method == "GET")
    return StatementClass{false, StatementKind::select, kNone};
  if (method == "PUT") {
    if (first == "_cluster") return write(StatementKind::set, DestructiveReason::server_command);
    if (!last) return write(single ? StatementKind::create : StatementKind::other);
    if (auto by_effect = classify_by_effect(*request, first, last)) return *by_effect;
    if (is_one_of(last, {"_doc", "_create"})) return write(StatementKind::insert);
    return write(StatementKind::other);
  }
  if (method == "POST") return classify_post(*request, first, last);
  return write(StatementKind::other);
}

}  // namespace cv
