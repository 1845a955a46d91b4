// Classification of search-engine REST requests: the method, and the first
// and last path segments that name an endpoint ("_search", "_doc", ...);
// where the effect depends on the body (bulk actions, alias actions,
// reindex, by-query requests), the body too, read once and never parsed
// whole. The classifier has no catalog: an effect that depends on whether
// an index exists is taken at its worst.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sql/classify.hpp"
#include "core/sql/rest_request.hpp"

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

// Whether a by-query request may reach every document: no body, a
// match_all, or no query at all (the endpoint then takes every document).
bool matches_everything(std::string_view body) {
  return body.empty() || contains(body, "match_all") || !contains(body, "\"query\"");
}

std::optional<DestructiveReason> reason_if(bool everything, DestructiveReason reason) {
  return everything ? std::optional(reason) : kNone;
}

// A script that sets ctx.op may turn the request into deletes.
bool may_delete_by_script(std::string_view body) { return contains(body, "ctx.op"); }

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
// the object has no such member. Names are compared as written, so an
// escaped name does not match.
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
  if (is_one_of(last, {"_update"})) return write(StatementKind::update);
  return write(StatementKind::other);
}

}  // namespace

StatementClass classify_query_dsl(std::string_view script, std::span<const Token> tokens) {
  if (tokens.empty()) return write(StatementKind::other);
  const std::string_view text =
      script.substr(tokens.front().start, tokens.back().end - tokens.front().start);
  const Result<RestRequest> request = parse_rest_request(text);
  if (!request) return write(StatementKind::other);

  const std::vector<std::string> segments = request_path_segments(*request);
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
    // A data stream takes its backing indices with it.
    if (!first || (single && segments[0] == "_all") || *first == "_data_stream") {
      return write(StatementKind::drop, DestructiveReason::drop);
    }
    return write(StatementKind::delete_);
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
