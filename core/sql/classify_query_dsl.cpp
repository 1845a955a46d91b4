// Classification of search-engine REST requests: the method, and the first
// and last path segments that name an endpoint ("_search", "_doc", ...).
#include <array>
#include <optional>
#include <string>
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

StatementClass classify_post(const RestRequest& request, const std::optional<std::string>& first,
                             const std::optional<std::string>& last) {
  const bool everything =
      request.body.empty() || request.body.find("match_all") != std::string::npos;
  if (is_one_of(last, {"_close", "_split", "_clone", "_freeze", "_shrink", "_restore"})) {
    return write(StatementKind::alter, DestructiveReason::server_command);
  }
  if (is_one_of(last, {"_delete_by_query"})) {
    return write(StatementKind::delete_,
                 everything ? std::optional(DestructiveReason::delete_all_documents) : kNone);
  }
  if (is_one_of(last, {"_update_by_query"})) {
    return write(StatementKind::update,
                 everything ? std::optional(DestructiveReason::update_all_documents) : kNone);
  }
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
  if (is_one_of(last, {"_doc", "_bulk", "_create"})) return write(StatementKind::insert);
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
    if (is_one_of(last, {"_doc", "_bulk", "_create"})) return write(StatementKind::insert);
    return write(StatementKind::other);
  }
  if (method == "POST") return classify_post(*request, first, last);
  return write(StatementKind::other);
}

}  // namespace cv
