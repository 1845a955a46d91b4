/*
 * Turns requests to the cluster into HTTP calls, and their outcomes into reply bodies, JSON values
 * or the program's errors. create works out the connection's settings once; get and post fill an
 * EsRequest and pass it to send, which parses the body that send_for_body returns. send_for_body
 * copies the stored template, adds headers, limits and body, and loops while the cluster answers
 * 429. It then tells apart a transport failure, a success, a success whose JSON is broken, and an
 * error status.
 */
#include "engines/elasticsearch/client.hpp"

#include <algorithm>

#include <cctype>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "core/http/connection.hpp"
#include "core/json/cursor.hpp"
#include "core/json/writer.hpp"

namespace cv::elasticsearch {

namespace {

constexpr std::string_view kBrokenReplyAction = "Run it again; if it recurs, check any proxy between here and the cluster.";

// Sleeps `wait`, waking early when `cancel` is raised; false then.
bool wait_unless_cancelled(std::chrono::milliseconds wait, http::Cancel* cancel) {
  // Sleeps in slices of at most 20 ms, so a cancel is noticed about that soon rather than after
  // the whole wait. If the deadline passes between the loop's test and the subtraction, the
  // negative duration makes sleep_for return at once.
  const auto until = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < until) {
    if (cancel != nullptr && cancel->raised()) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        std::chrono::milliseconds(20), until - std::chrono::steady_clock::now()));
  }
  return cancel == nullptr || !cancel->raised();
}

// Whether the reply declares a JSON body: application/json, or a type with
// the +json suffix (application/vnd.elasticsearch+json).
bool declared_json(const http::Reply& reply) {
  for (const http::Header& h : reply.headers) {
    // The comparison is exact, so it matches a header name held in lower case. The first match
    // decides, and its parameters are cut off: `application/json; charset=UTF-8` is read as
    // `application/json`.
    if (h.name != "content-type") continue;
    std::string type = h.value.substr(0, h.value.find(';'));
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.pop_back();
    for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return type == "application/json" || (type.starts_with("application/") && type.ends_with("+json"));
  }
  return false;
}

// Why a body declared as JSON is none (cut short, or broken in the middle),
// if it is not; read without building its tree.
std::optional<std::string> broken_json(std::string_view body) {
  json::Cursor cursor(body);
  // finish is needed as well as skip_value: `{} x` starts with a whole value, and just the check
  // for what follows finds the rest.
  if (cursor.skip_value() && cursor.finish()) return std::nullopt;
  return cursor.failed() ? cursor.error() : std::string("more follows the JSON value");
}

}  // namespace

Result<EsClient> EsClient::create(const ConnectRequest& request, std::chrono::seconds stall_limit) {
  Result<http::ConnectionTemplate> base = http::connection_template(request);
  if (!base) return std::unexpected(std::move(base.error()));
  EsClient client;
  client.template_ = std::move(base->request);
  client.template_.reply_cap = kReplyCap;
  client.base_url_ = std::move(base->base_url);
  client.connect_timeout_secs_ = request.config.connect_timeout_secs;
  // A cluster silent for longer than it may take to connect is not
  // thinking: it is gone. The program's long limit stays for a connection
  // with no connect time-out.
  const std::uint32_t connect = request.config.connect_timeout_secs;
  // With a connect time-out of 10 s and a limit of 120 s this gives 13 s; with 200 s it stays 120
  // s.
  client.stall_limit_ = connect == 0 ? stall_limit
                                     : std::min(stall_limit, std::chrono::seconds(connect) + kStallGrace);
  // True when the connect time-out shortened the limit; send_for_body then sets wait_limit instead
  // of stall_limit.
  client.stall_exact_ = client.stall_limit_ < stall_limit;
  client.authorization_ = authorization_header(request.config.username, request.password);
  // An empty password is not kept as a secret, so there is no empty text to look for when errors
  // are masked.
  if (request.password && !request.password->empty()) client.secret_ = request.password;
  return client;
}

Result<EsReply> EsClient::send(const EsRequest& request, http::Cancel* cancel) const {
  Result<std::string> body = send_for_body(request, cancel);
  if (!body) return std::unexpected(std::move(body.error()));
  return EsReply::parse(std::move(*body));
}

Result<std::string> EsClient::send_for_body(const EsRequest& request, http::Cancel* cancel) const {
  if (!is_method_token(request.method)) {
    return std::unexpected(AppError::invalid_input(fmt::format("`{}` is not an HTTP method.", request.method)));
  }
  // Works on a copy, so headers and limits of one request never reach the template that other
  // calls, perhaps on other threads, start from.
  http::Request call = template_;
  call.method = request.method;
  call.url = base_url_ + (request.path.starts_with('/') ? request.path : "/" + request.path);
  if (authorization_) call.headers.push_back({"Authorization", *authorization_});
  if (request.tag) call.headers.push_back({"X-Opaque-Id", *request.tag});
  call.deadline = std::chrono::seconds(request.timeout_secs);
  // Goes only into the error mapping, to tell which silence limit applied; it stays 0 for a
  // request that may stall.
  std::uint32_t stall_secs = 0;
  if (!request.may_stall && request.stall_limit.count() > 0) {
    // libcurl's low-speed check averages over seconds: a short limit is
    // held by the client's own wait, to the second.
    call.wait_limit = request.stall_limit;
    stall_secs = static_cast<std::uint32_t>(request.stall_limit.count());
  } else if (!request.may_stall) {
    if (stall_exact_) {
      call.wait_limit = stall_limit_;
    } else {
      call.stall_limit = stall_limit_;
    }
    stall_secs = static_cast<std::uint32_t>(stall_limit_.count());
  }
  if (!request.body.empty()) {
    call.headers.push_back({"Content-Type", request.ndjson ? "application/x-ndjson" : "application/json"});
    call.body = request.body;
    // The bulk and multi-search endpoints require the last line to end with a newline too.
    if (request.ndjson && !call.body->ends_with('\n')) call.body->push_back('\n');
  }
  std::chrono::milliseconds wait = kFirstRetryWait;
  // Attempts 0 to 3 may be followed by a resend, after 400, 800, 1600 and 3200 ms: 6 s of waiting
  // in all. A fifth 429 is mapped like any other error status.
  for (int attempt = 0;; ++attempt) {
    // Taken anew for each attempt, so the time reported with a transport error leaves out earlier
    // attempts and the waits between them.
    const auto sent = std::chrono::steady_clock::now();
    std::expected<http::Reply, http::Failure> reply = http::perform(call, cancel);
    if (!reply) {
      const auto waited =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
      // A header that cannot be sent is a fault in the input, not in the network, so it is
      // reported before the transport mapping and names the header.
      if (reply.error().kind == http::FailureKind::bad_header) {
        return std::unexpected(AppError::invalid_input(
            fmt::format("The header {} holds a character that cannot be sent.",
                        reply.error().header_name.value_or("value"))));
      }
      return std::unexpected(map_transport_error(reply.error(), request.timeout_secs, connect_timeout_secs_,
                                                 secret_, stall_secs, waited));
    }
    if (reply->status == 429 && attempt < kRetriesOn429) {
      if (!wait_unless_cancelled(wait, cancel)) return std::unexpected(cancelled_error(false));
      wait *= 2;
      continue;
    }
    const long status = reply->status;
    // A 404 to HEAD is the answer to an existence check, so it is not mapped to an error.
    if ((status >= 200 && status <= 299) || (status == 404 && request.method == "HEAD")) {
      // Text answers (_cat) are shown as text; a JSON answer that does not
      // parse is a broken reply, never a text result.
      if (!reply->body.empty() && declared_json(*reply)) {
        // Checked here rather than in send, so callers that take the raw body also learn of a
        // reply that was cut short. An empty body passes unchecked.
        if (std::optional<std::string> why = broken_json(reply->body)) {
          return std::unexpected(AppError::network("The cluster's reply could not be read: it is not the JSON it says it is.")
                                     .with_detail(mask_secret(*why, secret_))
                                     .with_action(std::string(kBrokenReplyAction)));
        }
      }
      return std::move(reply->body);
    }
    return std::unexpected(map_error_reply(status, EsReply::parse(std::move(reply->body)), secret_));
  }
}

Result<json::Value> EsClient::get(std::string_view path, http::Cancel* cancel) const {
  // The defaults give GET with no overall time-out, and may_stall stays false, so the client's own
  // stall limit applies. post relies on the same defaults.
  EsRequest request;
  request.path = std::string(path);
  Result<EsReply> reply = send(request, cancel);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return reply->json_or_null();
}

Result<json::Value> EsClient::post(std::string_view path, const json::Value& body, http::Cancel* cancel) const {
  EsRequest request;
  request.method = "POST";
  request.path = std::string(path);
  request.body = json::to_json(body);
  Result<EsReply> reply = send(request, cancel);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return reply->json_or_null();
}

}  // namespace cv::elasticsearch
