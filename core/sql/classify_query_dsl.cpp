// Classification of search-engine REST requests: the method, and the first
// and last path segments that name an endpoint ("_search", "_doc", ...);
// where the effect depends on the body (bulk actions, alias actions,
// reindex, by-query requests), the body too, read once and never parsed
// whole. The path and the body are first read as the server reads them
// (percent-decoded segments, JSON escapes and comments resolved), so no
// spelling of a request hides what it does. The classifier has no catalog:
// an effect that depends on whether an index exists is taken at its worst.
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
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

// --- Queries seen to pick documents ------------------------------------------

// A field of the documents' own (not a meta field such as _index, _id or
// _seq_no, which every document has, nor a pattern of names).
bool ordinary_field(std::string_view field) {
  return !field.empty() && !field.starts_with('_') && field.find_first_of("*?") == std::string_view::npos;
}

// The one field member of a leaf query ({"f": ...}), beside the options
// every query takes; none when there is not exactly one.
const json::Member* only_field(const json::Value& body) {
  if (!body.is_object()) return nullptr;
  const json::Member* field = nullptr;
  for (const json::Member& m : body.as_object()) {
    if (m.key == "boost" || m.key == "_name") continue;
    if (field != nullptr) return nullptr;
    field = &m;
  }
  return field;
}

bool blank(std::string_view text) { return trimmed(text).empty(); }

bool picks(const json::Value& query, int depth);
bool query_string_picks(std::string_view text, int depth, bool and_default, bool default_fields_ordinary);

// Every clause of `key` (one or a list) picks documents; `any`: at least one.
bool clauses_pick(const json::Value& body, std::string_view key, bool any, bool* present) {
  bool all = true;
  bool one = false;
  for (const json::Member& m : body.as_object()) {
    if (m.key != key) continue;
    const auto judge = [&](const json::Value& clause, int depth) {
      *present = true;
      const bool p = picks(clause, depth);
      all = all && p;
      one = one || p;
    };
    if (m.value.is_array()) {
      for (const json::Value& clause : m.value.as_array()) judge(clause, 1);
    } else {
      judge(m.value, 1);
    }
  }
  return any ? one : all;
}

// One clause of a query string: field:value on a field of the documents'
// own, with a value that is not every value ("*", a range open at both
// ends, a regular expression the judge cannot read).
bool query_string_clause_picks(std::string_view clause, int depth, bool default_fields_ordinary) {
  clause = trimmed(clause);
  if (clause.size() >= 2 && clause.front() == '(' && clause.back() == ')' && depth < 8) {
    return query_string_picks(clause.substr(1, clause.size() - 2), depth + 1, false, default_fields_ordinary);
  }
  std::size_t colon = std::string_view::npos;
  for (std::size_t i = 0; i < clause.size(); ++i) {
    if (clause[i] == '\\') {
      ++i;
      continue;
    }
    if (clause[i] == '"') break;
    if (clause[i] == ':') {
      colon = i;
      break;
    }
  }
  const std::string_view value = colon == std::string_view::npos ? clause : trimmed(clause.substr(colon + 1));
  if (value.empty() || only_stars(value) || value.front() == '/' || value.front() == '*' || value.front() == '?') {
    return false;
  }
  if ((value.front() == '[' || value.front() == '{') && value.find('*') != std::string_view::npos) return false;
  if (value.front() == '(' && value.find_first_of("*:") != std::string_view::npos) return false;
  if (clause.find('\\') != std::string_view::npos) return false;
  if (colon == std::string_view::npos) return default_fields_ordinary;
  const std::string_view field = trimmed(clause.substr(0, colon));
  if (field == "_exists_") return ordinary_field(value);
  return ordinary_field(field);
}

// A query string picks documents when a clause it requires does (written
// with +, joined by AND, or every clause under the AND default), or, with
// none required, when every clause it may match by does.
bool query_string_picks(std::string_view text, int depth, bool and_default, bool default_fields_ordinary) {
  struct Clause {
    std::string_view text;
    bool required = false;
    bool excluded = false;
  };
  std::vector<Clause> clauses;
  bool any_or = false;
  bool next_required = false;
  bool next_excluded = false;
  bool previous_and = false;
  int level = 0;
  bool quoted = false;
  std::size_t start = 0;
  const auto close_clause = [&](std::size_t end) {
    std::string_view clause = trimmed(text.substr(start, end - start));
    start = end;
    if (clause.empty()) return;
    if (clause == "OR" || clause == "||") {
      any_or = true;
      return;
    }
    if (clause == "AND" || clause == "&&") {
      if (!clauses.empty()) clauses.back().required = true;
      previous_and = true;
      return;
    }
    if (clause == "NOT") {
      next_excluded = true;
      return;
    }
    Clause c;
    while (!clause.empty() && (clause.front() == '+' || clause.front() == '-' || clause.front() == '!')) {
      if (clause.front() == '+') c.required = true;
      if (clause.front() != '+') c.excluded = true;
      clause.remove_prefix(1);
    }
    c.text = clause;
    c.required = c.required || previous_and || next_required;
    c.excluded = c.excluded || next_excluded;
    previous_and = false;
    next_excluded = false;
    clauses.push_back(c);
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
      const bool joins = (i > 0 && text[i - 1] == ':') || (i + 1 < text.size() && text[i + 1] == ':');
      if (!joins) close_clause(i);
    }
  }
  close_clause(text.size());
  if (quoted || level != 0 || clauses.empty()) return false;
  bool required_picks = false;
  bool optional_all_pick = true;
  bool optional_any = false;
  for (const Clause& c : clauses) {
    if (c.excluded) continue;
    const bool p = query_string_clause_picks(c.text, depth, default_fields_ordinary);
    if ((c.required || and_default) && !any_or) {
      required_picks = required_picks || p;
    } else {
      optional_any = true;
      optional_all_pick = optional_all_pick && p;
    }
  }
  if (required_picks) return true;
  return optional_any && optional_all_pick;
}

// The fields a query string searches for a clause without one.
bool default_fields_ordinary(const json::Value& body) {
  bool ordinary = true;
  if (const json::Value* f = body.find("default_field")) {
    ordinary = ordinary && f->is_string() && ordinary_field(f->as_string());
  }
  if (const json::Value* f = body.find("fields")) {
    if (!f->is_array()) return false;
    for (const json::Value& name : f->as_array()) {
      // A field may carry a boost ("title^2").
      ordinary = ordinary && name.is_string() && ordinary_field(name.as_string().substr(0, name.as_string().find('^')));
    }
  }
  return ordinary;
}

// Whether a query is seen to pick documents: a term, terms, ids, range or
// match on a field of the documents' own, and bool, constant_score and
// dis_max of those. Anything else (a meta field, a pattern of every value,
// a script, a query this reading does not know) may match every document.
bool picks(const json::Value& query, int depth) {
  if (depth > 64 || !query.is_object() || query.as_object().size() != 1) return false;
  const std::string_view type = query.as_object().front().key;
  const json::Value& body = query.as_object().front().value;
  if (type == "match_none") return true;
  if (!body.is_object()) return false;
  if (type == "bool") {
    for (const json::Member& m : body.as_object()) {
      if (m.key != "must" && m.key != "filter" && m.key != "should" && m.key != "must_not" &&
          m.key != "minimum_should_match" && m.key != "boost" && m.key != "_name") {
        return false;
      }
    }
    bool required = false;
    const bool required_picks = clauses_pick(body, "must", true, &required) || clauses_pick(body, "filter", true, &required);
    if (required_picks) return true;
    if (required) return false;
    bool should = false;
    const bool should_picks = clauses_pick(body, "should", false, &should);
    if (const json::Value* minimum = body.find("minimum_should_match")) {
      if ((minimum->is_number() && minimum->as_double() <= 0) ||
          (minimum->is_string() && (minimum->as_string().starts_with('0') || minimum->as_string().starts_with('-')))) {
        return false;
      }
    }
    if (should) return should_picks;
    // Only exclusions: every document but those the clauses pick, which
    // must be leaf conditions (an exclusion of what matches nothing, such
    // as match_none, takes every document).
    bool excluded = false;
    for (const json::Member& m : body.as_object()) {
      if (m.key != "must_not") continue;
      const auto leaf = [](const json::Value& clause) {
        if (!clause.is_object() || clause.as_object().size() != 1) return false;
        const std::string_view kind = clause.as_object().front().key;
        return kind != "match_none" && kind != "bool" && kind != "constant_score" && kind != "dis_max" &&
               kind != "ids" && kind != "terms" && picks(clause, 1);
      };
      if (m.value.is_array()) {
        for (const json::Value& clause : m.value.as_array()) {
          if (!leaf(clause)) return false;
          excluded = true;
        }
      } else {
        if (!leaf(m.value)) return false;
        excluded = true;
      }
    }
    return excluded;
  }
  if (type == "constant_score") {
    const json::Value* filter = body.find("filter");
    return filter != nullptr && picks(*filter, depth + 1);
  }
  if (type == "dis_max") {
    bool present = false;
    return clauses_pick(body, "queries", false, &present) && present;
  }
  if (type == "ids") {
    const json::Value* values = body.find("values");
    return values != nullptr && values->is_array();
  }
  if (type == "query_string" || type == "simple_query_string") {
    const json::Value* q = body.find("query");
    if (q == nullptr || !q->is_string() || blank(q->as_string())) return false;
    if (type == "simple_query_string") {
      // Its own syntax, read only when plain: words on named fields.
      const json::Value* fields = body.find("fields");
      if (fields == nullptr || !default_fields_ordinary(body)) return false;
      return q->as_string().find_first_of("*|-()~\"\\") == std::string::npos;
    }
    const json::Value* op = body.find("default_operator");
    const bool and_default = op != nullptr && op->is_string() && (op->as_string() == "AND" || op->as_string() == "and");
    return query_string_picks(q->as_string(), 0, and_default, default_fields_ordinary(body));
  }
  if (type == "exists") {
    const json::Value* f = body.find("field");
    return f != nullptr && f->is_string() && ordinary_field(f->as_string());
  }
  const json::Member* field = only_field(body);
  if (field == nullptr) return false;
  if (type == "term" || type == "terms") return ordinary_field(field->key) || field->key == "_id";
  if (!ordinary_field(field->key)) return false;
  if (type == "range") {
    if (!field->value.is_object()) return false;
    for (std::string_view bound : {"gt", "gte", "lt", "lte"}) {
      const json::Value* v = field->value.find(bound);
      if (v != nullptr && !v->is_null()) return true;
    }
    return false;
  }
  if (type == "match" || type == "match_phrase" || type == "match_phrase_prefix" || type == "match_bool_prefix") {
    const json::Value& v = field->value;
    if (v.is_string()) return !blank(v.as_string());
    if (v.is_number() || v.is_bool()) return true;
    if (!v.is_object()) return false;
    const json::Value* zero = v.find("zero_terms_query");
    if (zero != nullptr && !(zero->is_string() && zero->as_string() == "none")) return false;
    const json::Value* q = v.find("query");
    return q != nullptr && ((q->is_string() && !blank(q->as_string())) || q->is_number() || q->is_bool());
  }
  if (type == "prefix" || type == "wildcard") {
    const auto pattern = field_pattern(body, {"value", "wildcard"});
    if (!pattern) return false;
    const std::string_view wild = type == "wildcard" ? "*?" : "";
    return pattern->find_first_not_of(wild) != std::string::npos;
  }
  return false;
}

// A body larger than this is not read for its query; it is asked about.
constexpr std::size_t kMaxQueryBody = 1 << 20;

// Whether a by-query request may reach every document: no body, no query
// (the endpoint then takes every document), a match_all anywhere, or a query
// not seen to pick documents (see picks). Of two query members either may
// be the one the server reads.
bool matches_everything(std::string_view body) {
  if (body.empty() || contains(body, "match_all") || !contains(body, "\"query\"")) return true;
  if (body.size() > kMaxQueryBody) return true;
  auto parsed = json::parse(body);
  if (!parsed || !parsed->is_object()) return true;
  bool present = false;
  for (const json::Member& m : parsed->as_object()) {
    if (m.key != "query") continue;
    present = true;
    if (!picks(m.value, 0)) return true;
  }
  return !present;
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
  bool deletes_by_id = false;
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
      return write(StatementKind::delete_, DestructiveReason::script_deletes);
    }
    if (source && !uncertain) continue;
    if (action == "index" || action == "create") {
      source_next = true;
    } else if (action == "update") {
      kind = StatementKind::update;
      source_next = true;
      update_next = true;
    } else if (action == "delete") {
      // Each delete names its document by id, and the question says so.
      deletes_by_id = true;
    } else if (!source || !action) {
      return write(StatementKind::delete_, DestructiveReason::unread_actions);
    }
  }
  if (deletes_by_id) return write(StatementKind::delete_, DestructiveReason::delete_by_id);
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
    return write(StatementKind::delete_, DestructiveReason::script_deletes);
  }
  if (const std::optional<std::string_view> dest = object_member(body, "dest")) {
    if (object_member(*dest, "op_type") == "\"create\"") return write(StatementKind::insert);
  }
  return write(StatementKind::update, DestructiveReason::replaces_documents);
}

// The objects a PUT (or a POST) of their name replaces whole, by the
// segments before the name: the old definition is gone as DELETE would
// take it, whether or not one was there.
bool replaces_named_object(std::span<const std::string> segments) {
  static constexpr std::array<std::array<std::string_view, 2>, 8> kFamilies = {{
      {"_ingest", "pipeline"},
      {"_index_template", ""},
      {"_component_template", ""},
      {"_template", ""},
      {"_ilm", "policy"},
      {"_slm", "policy"},
      {"_scripts", ""},
      {"_watcher", "watch"},
  }};
  for (const auto& family : kFamilies) {
    const std::size_t prefix = family[1].empty() ? 1 : 2;
    if (segments.size() != prefix + 1 || segments[0] != family[0]) continue;
    if (prefix == 2 && segments[1] != family[1]) continue;
    if (!segments.back().starts_with('_')) return true;
  }
  return false;
}

// Whether the request stops, cancels, blocks or disables what the cluster
// runs or serves: a task (every cancellable one without an id), a
// lifecycle, watcher, transform or machine-learning service, an index's
// writes or its lifecycle policy, a user, or the system indices migrated
// while the cluster serves them.
bool stops_or_blocks(std::span<const std::string> segments,
                     const std::optional<std::string>& last) {
  if (is_one_of(last, {"_cancel", "_stop", "_block", "_disable"})) return true;
  if (segments.size() == 2 && (segments[0] == "_ilm" || segments[0] == "_slm") &&
      segments[1] == "stop") {
    return true;
  }
  if (last == "_ilm" && segments.back() == "remove") return true;
  return !segments.empty() && segments[0] == "_migration" && segments.back() == "system_features";
}

// Requests whose class depends on their body or that PUT and POST share:
// bulk writes, alias actions that delete an index, and the index
// operations that copy an index onto a new name.
std::optional<StatementClass> classify_by_effect(const RestRequest& request,
                                                 std::span<const std::string> segments,
                                                 const std::optional<std::string>& first,
                                                 const std::optional<std::string>& last,
                                                 bool shuts_down) {
  if (is_one_of(last, {"_bulk"})) return bulk_class(request.body);
  if (replaces_named_object(segments)) return write(StatementKind::drop, DestructiveReason::drop);
  if (stops_or_blocks(segments, last)) {
    // An index's own writes or policy, as its close is.
    const bool index_level = last == "_block" || (last == "_ilm" && segments.back() == "remove");
    return write(index_level ? StatementKind::alter : StatementKind::other,
                 DestructiveReason::server_command);
  }
  // An alias action that removes an alias or an index, and a backing index
  // taken out of its data stream: each removes what DELETE would.
  if (is_one_of(first, {"_aliases"}) &&
      (contains(request.body, "\"remove_index\"") || contains(request.body, "\"remove\":"))) {
    return write(StatementKind::drop, DestructiveReason::drop);
  }
  if (first == "_data_stream" && last == "_modify" && contains(request.body, "\"remove_backing_index\"")) {
    return write(StatementKind::drop, DestructiveReason::drop);
  }
  // A node shut down (its shutdown registered) leaves the cluster.
  if (first == "_nodes" && (shuts_down || last == "_shutdown")) {
    return write(StatementKind::other, DestructiveReason::server_command);
  }
  if (is_one_of(last, {"_split", "_clone", "_shrink"})) {
    return write(StatementKind::alter, DestructiveReason::server_command);
  }
  return std::nullopt;
}

// The path decoded while it still decodes, in lower case.
std::string decoded_path(std::string path) {
  for (int rounds = 0; rounds < 8 && path.find('%') != std::string::npos; ++rounds) {
    std::string decoded = url::percent_decode(path);
    if (decoded == path) break;
    path = std::move(decoded);
  }
  for (char& c : path) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return path;
}

// A statement sent to a SQL endpoint (OpenSearch's SQL plugin deletes the
// documents a DELETE picks, where the cluster allows it), judged as the same
// statement typed in a SQL editor; nothing when the body holds no query.
std::optional<StatementClass> sql_endpoint_class(std::string_view body) {
  if (body.empty()) return std::nullopt;
  if (body.size() > kMaxQueryBody) return write(StatementKind::other);
  auto parsed = json::parse(body);
  if (!parsed || !parsed->is_object()) return write(StatementKind::other);
  const json::Value* query = parsed->find("query");
  if (query == nullptr || !query->is_string()) return std::nullopt;
  const std::string& text = query->as_string();
  std::vector<Token> tokens;
  for (const Token& token : tokenize_sql(text, Flavor::mysql)) {
    if (is_significant(token)) tokens.push_back(token);
  }
  if (tokens.empty()) return std::nullopt;
  const StatementClass sql = classify_sql(text, tokens, Flavor::mysql);
  if (!sql.writes) return std::nullopt;
  return sql;
}

// Why a by-query request is asked about, `every` where its filter may reach
// every document. A query given in the path (q=) is a query string this
// reading does not weigh, beside the body's or alone; a filter of every
// document under max_docs reaches only that many of them.
std::optional<DestructiveReason> by_query_reason(const RestRequest& request, DestructiveReason every) {
  // Read as the segments are: decoded while it decodes, in lower case.
  const std::string path = decoded_path(request.path);
  if (query_flag_set(path, "q")) return DestructiveReason::unread_filter;
  if (!matches_everything(request.body)) return kNone;
  if (query_flag_set(path, "max_docs") || object_member(request.body, "max_docs")) {
    return DestructiveReason::bounded_documents;
  }
  return every;
}

StatementClass classify_post(const RestRequest& request, std::span<const std::string> segments,
                             const std::optional<std::string>& first,
                             const std::optional<std::string>& last, bool shuts_down) {
  if (auto by_effect = classify_by_effect(request, segments, first, last, shuts_down)) {
    return *by_effect;
  }
  if (last == "_sql") {
    if (auto sql = sql_endpoint_class(request.body)) return *sql;
  }
  if (is_one_of(last, {"_close", "_freeze", "_restore", "_rollover"})) {
    return write(StatementKind::alter, DestructiveReason::server_command);
  }
  // An index moved by hand into its lifecycle's delete phase is deleted by
  // that phase's delete action, as DELETE would take it.
  if (segments.size() == 3 && segments[0] == "_ilm" && segments[1] == "move") {
    const std::optional<std::string_view> next = object_member(request.body, "next_step");
    if (next && object_member(*next, "phase") == "\"delete\"") {
      return write(StatementKind::drop, DestructiveReason::drop);
    }
  }
  // A job's reset drops its results and state; an invalidated API key or
  // token cannot be used again.
  if (is_one_of(last, {"_reset", "_invalidate"})) return write(StatementKind::drop, DestructiveReason::drop);
  // A repository's clean-up deletes the data no snapshot refers to.
  if (first == "_snapshot" && last == "_cleanup") return write(StatementKind::drop, DestructiveReason::drop);
  // The lifecycle's retention run deletes every snapshot its policies call
  // expired, at once.
  if (first == "_slm" && last == "_execute_retention") return write(StatementKind::drop, DestructiveReason::drop);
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
  // A user's password changed: whoever used the old one is locked out.
  if (first == "_security" && last == "_password") {
    return write(StatementKind::other, DestructiveReason::server_command);
  }
  if (is_one_of(last, {"_delete_by_query"})) {
    return write(StatementKind::delete_, by_query_reason(request, DestructiveReason::delete_all_documents));
  }
  if (is_one_of(last, {"_update_by_query"})) {
    if (may_delete_by_script(request.body)) {
      return write(StatementKind::delete_, by_query_reason(request, DestructiveReason::delete_all_documents));
    }
    return write(StatementKind::update, by_query_reason(request, DestructiveReason::update_all_documents));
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

  // A "/" a segment decodes to is taken as a separator: whatever decodes
  // it before the server (a proxy) routes it as one.
  std::vector<std::string> segments;
  for (std::string& segment : request_path_segments(*request)) {
    const std::string routed = routed_segment(std::move(segment));
    for (std::size_t start = 0; start <= routed.size();) {
      std::size_t slash = routed.find('/', start);
      if (slash == std::string::npos) slash = routed.size();
      if (slash > start) segments.push_back(routed.substr(start, slash - start));
      start = slash + 1;
    }
  }
  // _nodes/<id>/shutdown names no endpoint by a "_" segment.
  const bool shuts_down = !segments.empty() && segments.front() == "_nodes" &&
                          std::find(segments.begin(), segments.end(), "shutdown") != segments.end();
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
    if (first == "_security" && last == "_password") {
      return write(StatementKind::other, DestructiveReason::server_command);
    }
    if (!last) return write(single ? StatementKind::create : StatementKind::other);
    if (auto by_effect = classify_by_effect(*request, segments, first, last, shuts_down)) {
      return *by_effect;
    }
    if (is_one_of(last, {"_doc", "_create"})) return write(StatementKind::insert);
    return write(StatementKind::other);
  }
  if (method == "POST") return classify_post(*request, segments, first, last, shuts_down);
  // A JSON patch may remove what it names (a user, a role, a mapping).
  if (method == "PATCH" && contains(request->body, "\"op\":\"remove\"")) {
    return write(StatementKind::drop, DestructiveReason::drop);
  }
  return write(StatementKind::other);
}

}  // namespace cv
