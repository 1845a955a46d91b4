/*
 * Turns Query API calls into HTTP exchanges and checks what comes back before a caller sees it.
 * create() fills a request template and the credentials once; the other methods copy that
 * template, so the const calls leave the client unchanged. A statement passes through
 * statement_request, http::perform and statement_reply, which are separate so that a caller can
 * run the exchange itself. Replies are judged in read_query_response, where the order of the
 * checks decides which error the user sees. Errors built from text here pass through masked_error,
 * which needs the saved password held in the client.
 */
#include "engines/neo4j/client.hpp"

#include <fmt/format.h>

#include "core/http/connection.hpp"
#include "core/json/writer.hpp"
#include "core/redact.hpp"
#include "engines/neo4j/errors.hpp"

namespace cv::neo4j {

namespace {

// Redaction is given the saved password as well as the text, so a message that quotes the password
// can be masked even where nothing around it marks it as a secret.
std::string masked(const QueryApiClient& client, std::string_view text) {
  return redact_secrets_with_saved(text, client.password);
}

AppError masked_error(const QueryApiClient& client, ErrorKind kind, std::string_view message) {
  return AppError::make(kind, masked(client, message));
}

// Needs `object` to be a JSON object: has_shape tests that before each call. A missing member and
// one of another type both give false.
bool holds_array(const json::Value& object, std::string_view key) {
  const json::Value* member = object.find(key);
  return member != nullptr && member->is_array();
}

// Whether a success holds what its request is answered with: without it a
// statement would read as one of no rows that may never have run.
bool has_shape(const json::Value& object, ReplyShape shape) {
  if (shape == ReplyShape::any) return true;
  if (!object.is_object()) return false;
  const json::Value* data = object.find("data");
  const bool result = data != nullptr && data->is_object() && holds_array(*data, "fields") &&
                      holds_array(*data, "values");
  if (shape == ReplyShape::statement) return result;
  // A commit may be answered with bookmarks alone or with a result. For example {"bookmarks":[]}
  // passes here but fails as a statement.
  return result || holds_array(object, "bookmarks");
}

// Takes the first match when a header is repeated. The comparison is exact, so `name` must be in
// the same letter case as the names the reply holds.
std::optional<std::string> first_header(const http::Reply& reply, std::string_view name) {
  for (const http::Header& h : reply.headers) {
    if (h.name == name) return h.value;
  }
  return std::nullopt;
}

}  // namespace

std::string status_text(long status) {
  const std::string_view phrase = http::reason_phrase(status);
  return fmt::format("{} {}", status, phrase.empty() ? "<unknown status code>" : phrase);
}

Result<ParsedReply> read_query_response(const QueryApiClient& client,
                                        const std::expected<http::Reply, http::Failure>& reply,
                                        std::size_t row_cap, const CellLimits* cell_limits,
                                        ReplyShape shape) {
  // No reply means the exchange itself failed. The size bound gets its own message because the
  // user can cure it by narrowing the query; the rest goes to transport_error, with a flag that
  // tells a timeout from other failures.
  if (!reply) {
    if (reply.error().kind == http::FailureKind::too_large) {
      return std::unexpected(masked_error(
          client, ErrorKind::invalid_input,
          "The result is larger than 256 MB. Narrow it with LIMIT or a more selective MATCH."));
    }
    return std::unexpected(transport_error(
        client, {reply.error().kind == http::FailureKind::timeout, reply.error().text}));
  }
  // Tested before the body is read, so a 401 gives the same advice whether its body is JSON, HTML
  // or empty.
  if (reply->status == 401) {
    return std::unexpected(masked_error(client, ErrorKind::auth, "The user name or password was not accepted.")
                               .with_action("Check the credentials of this connection."));
  }
  ParsedReply parsed;
  parsed.object = json::Value();
  // An empty body skips parsing and leaves the object null. Whether that is acceptable is decided
  // by the status and shape checks at the end.
  if (!reply->body.empty()) {
    Result<ParsedReply> read = parse_reply_body(reply->body, row_cap, cell_limits);
    if (read) {
      parsed = std::move(*read);
    } else if (Result<json::Value> other = json::parse(reply->body); other && !other->is_object()) {
      // Valid JSON that is not an object, such as null or [], is kept rather than refused here, so
      // a bad status is still reported as that status and not as a body that could not be read.
      parsed.object = std::move(*other);
    } else {
      return std::unexpected(masked_error(
          client, ErrorKind::server,
          fmt::format("Neo4j answered HTTP {} with a body that is not JSON. Is this the HTTP port?",
                      status_text(reply->status))));
    }
  }
  // Looked at before the status, so the server's own code and message win over a bare "HTTP 400",
  // and errors sent with a 2xx status are not taken for success. An empty "errors" array counts as
  // none.
  if (const json::Value* errors = parsed.object.is_object() ? parsed.object.find("errors") : nullptr;
      errors != nullptr && errors->is_array() && !errors->as_array().empty()) {
    const json::Value& first = errors->as_array().front();
    // Both keep these defaults when the first entry is not an object or lacks a string member, so
    // a malformed entry still ends in an error.
    std::string code;
    std::string message = "Neo4j reported an error.";
    if (first.is_object()) {
      if (const json::Value* c = first.find("code"); c != nullptr && c->is_string()) code = c->as_string();
      if (const json::Value* m = first.find("message"); m != nullptr && m->is_string()) message = m->as_string();
    }
    return std::unexpected(neo4j_error(client, code, message));
  }
  if (reply->status < 200 || reply->status > 299) {
    return std::unexpected(masked_error(client, ErrorKind::server,
                                        fmt::format("Neo4j answered HTTP {}.", status_text(reply->status))));
  }
  // A statement and a commit are answered 202 with an object; an empty or
  // null body would read as a statement of no rows that may never have run.
  if ((reply->status == 202 && !parsed.object.is_object()) || !has_shape(parsed.object, shape)) {
    // Reached by a 202 without an object even under ReplyShape::any, so a rollback answered 202
    // with an empty body fails, while one answered 200 with an empty body passes.
    return std::unexpected(masked_error(client, ErrorKind::server,
                                        fmt::format("Neo4j answered HTTP {} without a result.",
                                                    status_text(reply->status))));
  }
  return parsed;
}

Result<QueryClient> QueryClient::create(const ConnectRequest& request) {
  Result<http::ConnectionTemplate> target = http::connection_template(request);
  if (!target) return std::unexpected(std::move(target.error()));
  QueryClient client;
  client.template_ = std::move(target->request);
  // Goes into the template, so each request copied from it carries the bound that
  // read_query_response reports as too_large.
  client.template_.reply_cap = kReplyBodyCap;
  client.tls_ = target->tls;
  client.api_.base_url = std::move(target->base_url);
  client.api_.user = request.config.username;
  // Kept for masking error texts too, so it must be the password the connection really uses.
  client.api_.password = request.password;
  return client;
}

AppError QueryClient::transport_failure(const http::Failure& failure) const {
  return transport_error(api_, {failure.kind == http::FailureKind::timeout, failure.text});
}

// Works on a copy, and appends the headers to those the template already has instead of replacing
// them.
http::Request QueryClient::base_request(const QueryApiRequest& shape) const {
  http::Request request = template_;
  request.method = shape.method;
  request.url = shape.url;
  for (const auto& [name, value] : shape.headers) request.headers.push_back({name, value});
  return request;
}

Result<json::Value> QueryClient::discover() const {
  // Starts from the bare template, not base_request, because the root document is no Query API
  // step and has no database or transaction.
  http::Request request = template_;
  request.method = "GET";
  request.url = api_.base_url + "/";
  request.headers.push_back({"Accept", "application/json"});
  request.stall_limit = kReadStallLimit;
  Result<ParsedReply> read = read_query_response(api_, http::perform(request), kNoRowCap);
  if (!read) return std::unexpected(std::move(read.error()));
  return std::move(read->object);
}

http::Request QueryClient::statement_request(const QueryRequest& query, bool begin) const {
  const QueryApiTransaction* tx = query.transaction;
  // A given transaction wins over `begin`: with both, the statement runs in the existing
  // transaction and no new one is opened.
  const QueryStep step = tx != nullptr ? QueryStep::in_transaction
                                       : (begin ? QueryStep::open_transaction : QueryStep::autocommit);
  const std::optional<std::string> no_affinity;
  // Database, id and affinity come from the transaction together, so a later statement goes to the
  // place where the transaction was opened.
  http::Request request = base_request(build_query_api_request(
      api_, step, tx != nullptr ? tx->database : query.database, tx != nullptr ? tx->id : "",
      tx != nullptr ? tx->affinity : no_affinity));
  request.body = statement_body(query.statement, query.parameters, query.write);
  // A zero deadline leaves the template's own value untouched.
  if (query.deadline.count() > 0) request.deadline = query.deadline;
  return request;
}

Result<QueryApiReply> QueryClient::statement_reply(
    const QueryRequest& query, const std::expected<http::Reply, http::Failure>& reply) const {
  const QueryApiTransaction* tx = query.transaction;
  // Taken from the headers while the reply is at hand; the transaction's present affinity is
  // passed along as the fallback value. After a transport failure there are no headers to read.
  std::optional<std::string> affinity;
  if (reply) {
    affinity = reply_affinity(first_header(*reply, kAffinityHeader),
                              tx != nullptr ? tx->affinity : std::nullopt);
  }
  // The pointer leads into `query`, which must therefore live until parsing ends. Null means no
  // limits were given.
  Result<ParsedReply> read = read_query_response(
      api_, reply, query.row_cap, query.cell_limits ? &*query.cell_limits : nullptr, ReplyShape::statement);
  if (!read) return std::unexpected(std::move(read.error()));
  // Consumes only the object. The cells and the truncation mark are separate members of the parsed
  // reply and are still valid in the lines below.
  QueryApiReply out = reply_from_json(std::move(read->object));
  out.cells = std::move(read->cells);
  out.truncated = read->truncated;
  out.database = tx != nullptr ? tx->database : query.database;
  out.affinity = std::move(affinity);
  return out;
}

// Sets no stall or wait limit, unlike run_statement: a user's statement may be silent for long,
// and only query.deadline is added to what the template holds.
Result<QueryApiReply> QueryClient::send_query(const QueryRequest& query, bool begin, http::Cancel* cancel) const {
  return statement_reply(query, http::perform(statement_request(query, begin), cancel));
}

Result<QueryApiReply> QueryClient::commit(const QueryApiTransaction& tx, http::Cancel* cancel) const {
  http::Request request =
      base_request(build_query_api_request(api_, QueryStep::commit, tx.database, tx.id, tx.affinity));
  // The commit carries no statement, so it sends an empty JSON object as its body.
  request.body = "{}";
  Result<ParsedReply> read =
      read_query_response(api_, http::perform(request, cancel), kNoRowCap, nullptr, ReplyShape::commit);
  if (!read) return std::unexpected(std::move(read.error()));
  QueryApiReply out = reply_from_json(std::move(read->object));
  out.database = tx.database;
  return out;
}

Result<void> QueryClient::rollback(const QueryApiTransaction& tx) const {
  http::Request request =
      base_request(build_query_api_request(api_, QueryStep::rollback, tx.database, tx.id, tx.affinity));
  // Uses the default shape, as a rollback has no result to show. It takes no cancel handle, so the
  // caller waits for the exchange to end.
  Result<ParsedReply> read = read_query_response(api_, http::perform(request), kNoRowCap);
  if (!read) return std::unexpected(std::move(read.error()));
  return {};
}

Result<QueryApiReply> QueryClient::run_statement(std::string_view database, std::string_view statement,
                                                 json::Value parameters,
                                                 std::optional<CellLimits> cell_limits,
                                                 http::Cancel* cancel, std::chrono::seconds silence) const {
  QueryRequest query;
  query.cell_limits = cell_limits;
  query.database = std::string(database);
  query.statement = std::string(statement);
  query.parameters = std::move(parameters);
  // Built here rather than through send_query because a limit has to be put on the request before
  // it is sent. `write` and `transaction` keep their defaults, so this is an auto-commit read. A
  // silence of 5 sets wait_limit to 5 seconds; 0 or less sets stall_limit to 120 seconds.
  http::Request request = statement_request(query, false);
  if (silence.count() > 0) {
    // libcurl's low-speed check averages over seconds: a short limit is
    // held by the client's own wait, to the second.
    request.wait_limit = silence;
  } else {
    request.stall_limit = kReadStallLimit;
  }
  return statement_reply(query, http::perform(request, cancel));
}

}  // namespace cv::neo4j
