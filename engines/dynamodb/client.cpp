/*
 * Sends signed JSON requests to DynamoDB and turns each failure into the program's own error with
 * the credentials masked. DynamoClient::create settles the region, credentials, endpoint and a
 * request template once; after that the client is shared as const, and only the time-out and the
 * set of running calls still change. A call goes from call through call_text, which owns
 * cancellation, time limits and retries, to send_once, which signs and performs one attempt. For
 * calls whose outcome matters, each layer may attach the note that a write may have been applied.
 */
#include "engines/dynamodb/client.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/engine/read_timeout.hpp"
#include "core/fs/user_file.hpp"
#include "core/json/writer.hpp"
#include "core/redact.hpp"
#include "core/tls/tls_files.hpp"
#include "core/url/percent.hpp"
#include "engines/dynamodb/errors.hpp"

namespace cv::dynamodb {
namespace {

constexpr std::string_view kTlsAction = "Check the SSL mode and the server certificate.";

AppError cancelled_error() { return AppError::cancelled("The statement was cancelled."); }
AppError deadline_error() {
  return AppError::with_kind_hint(ErrorKind::timeout, "The statement ran out of time.");
}

AppError read_timeout_error(std::chrono::seconds timeout) {
  return AppError::timeout(
             fmt::format("DynamoDB did not answer within the statement timeout of {} s.", timeout.count()))
      .with_action("Try again, or raise the statement timeout in Settings.");
}

// A 5xx after a write: the service may have applied it before failing.
bool server_side_failure(const AppError& error) {
  // Throttling codes are not matched here, so a throttled write still reaches the retry policy,
  // while these codes end it at once.
  if (error.kind != ErrorKind::server || !error.code) return false;
  return *error.code == "InternalServerError" || *error.code == "ServiceUnavailable" ||
         error.code->starts_with("HTTP 5");
}

// Whether the request may have reached the service: refused connections
// and unknown hosts send nothing.
bool may_have_sent(const http::Failure& failure) {
  if (failure.kind == http::FailureKind::bad_header || failure.kind == http::FailureKind::bad_url) {
    return false;
  }
  // A reply that had begun proves the request went out, whatever the failure text says.
  if (failure.headers_arrived) return true;
  // The first letter is left off so that both "Connect to" and "connect to" match. A text that
  // matches none of the three counts as possibly sent, so an unfamiliar failure leans towards the
  // warning.
  const std::string& text = failure.text;
  return text.find("onnect to") == std::string::npos && text.find("resolve") == std::string::npos &&
         text.find("onnection refused") == std::string::npos;
}

// An error that already has a detail comes back unchanged, so send_once and call_text can both
// pass the same error through here without losing the first detail.
AppError with_unknown_outcome(AppError error) {
  if (error.detail) return error;
  AppError out = std::move(error).with_detail(kMayHaveApplied);
  return out;
}

// Sleeps `wait`, waking early when the call is cancelled or out of time.
Result<void> wait_between_attempts(std::chrono::milliseconds wait, const CallOptions& options) {
  // The checks come before the test for the end of the wait, so even a zero wait notices a cancel
  // or a passed bound, and no further attempt starts after one. Cancel is looked at first and wins
  // when several apply.
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (options.cancel && options.cancel->raised()) return std::unexpected(cancelled_error());
    const auto now = std::chrono::steady_clock::now();
    if (options.deadline && now >= *options.deadline) return std::unexpected(deadline_error());
    // A connect's time-out bounds its waits too, as a read's does.
    if (const auto bound = http::CallBound::current(); bound && now >= *bound) {
      return std::unexpected(deadline_error());
    }
    if (const auto read = ReadTimeoutScope::current(); read && now >= read->until) {
      return std::unexpected(read_timeout_error(read->timeout));
    }
    if (now >= until) return {};
    // Sleeping in slices of at most 10 ms is what lets a raised cancel or a passed bound be
    // noticed soon; a 400 ms wait checks them about forty times.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        until - now, std::chrono::milliseconds(10)));
  }
}

}  // namespace

// The access key id is not in the list, so it stays readable in error texts.
std::vector<std::string> credential_secrets(const AwsCredentials& credentials) {
  std::vector<std::string> out{credentials.secret_access_key};
  if (credentials.session_token) out.push_back(*credentials.session_token);
  return out;
}

AppError reply_error(long http_status, std::string_view body, std::span<const std::string> secrets) {
  return redact_error_with_all(error_from_reply(http_status, body), secrets);
}

AppError transport_error(const http::Failure& failure, std::span<const std::string> secrets) {
  // The text is masked before anything else, so each branch that shows it shows the masked form.
  // The kind is tested before the words, because a time-out whose text mentions TLS is still a
  // time-out.
  const std::string text = redact_secrets_with_all(failure.text, secrets);
  if (failure.kind == http::FailureKind::timeout) {
    return AppError::make(ErrorKind::timeout, text)
        .with_action("The server did not answer in time. Try again or raise the timeout.");
  }
  if (failure.kind == http::FailureKind::too_large) {
    // The figure repeats kReplyCap by hand and has to change with it.
    return AppError::server("DynamoDB sent a reply larger than 64 MiB.");
  }
  if (text.find("certificate") != std::string::npos || text.find("tls") != std::string::npos ||
      text.find("TLS") != std::string::npos || text.find("SSL") != std::string::npos) {
    return AppError::tls(text).with_action(kTlsAction);
  }
  return AppError::network(text).with_action(
      "Check the host, port and that the server is reachable from this machine.");
}

Result<std::shared_ptr<const DynamoClient>> DynamoClient::create(const ConnectRequest& request) {
  const ConnConfig& config = request.config;
  auto client = std::make_shared<DynamoClient>();
  Result<std::string> region = read_aws_region(config);
  if (!region) return std::unexpected(std::move(region.error()));
  // The region has to be in place before dynamo_endpoint below, which takes it as an argument.
  client->region_ = std::move(*region);
  Result<AwsCredentials> credentials = read_aws_credentials(config, request.password);
  if (!credentials) return std::unexpected(std::move(credentials.error()));
  client->credentials_ = std::move(*credentials);
  client->endpoint_ = dynamo_endpoint(config, client->region_);
  const DynamoEndpoint& endpoint = client->endpoint_;

  http::Request& t = client->template_;
  t.method = "POST";
  t.url = endpoint.url;
  // Zero sets no limit of its own; send_once overwrites it with the time left when the call has a
  // deadline.
  t.deadline = std::chrono::milliseconds(0);
  // A configured 0 becomes one second.
  t.connect_timeout = std::chrono::seconds(std::max<std::uint32_t>(config.connect_timeout_secs, 1));
  t.keepalive_secs = config.options.keepalive_secs;
  t.reply_cap = kReplyCap;
  // No limit on the whole call but the statement time-out's; a connection
  // that stops sending fails, in our words rather than libcurl's.
  t.wait_limit = std::chrono::seconds(120);
  // There are three levels: none checks neither, full checks both, and any other setting verifies
  // the certificate but not the host name it was issued for.
  t.verify_peer = endpoint.check != CertificateCheck::none;
  t.verify_host = endpoint.check == CertificateCheck::full;
  // The CA file is read once, here, and its contents travel in the template, so a later change to
  // the file takes effect only with a new client.
  if (endpoint.scheme == "https" && config.tls_files.ca_file) {
    auto file = read_user_file_fd(*config.tls_files.ca_file, kMaxTlsFileBytes);
    if (!file) {
      if (file.error() == ENODEV) {
        return std::unexpected(not_a_regular_file(*config.tls_files.ca_file));
      }
      return std::unexpected(
          AppError::tls(fmt::format("Could not read the CA file: {}: {}", *config.tls_files.ca_file,
                                    std::strerror(file.error())))
              .with_action(kTlsAction));
    }
    t.extra_roots_pem = std::move(*file);
  }
  // Only the place the socket connects to changes. The URL keeps the endpoint's own host, so the
  // host name check still applies to the service and not to the tunnel. Colons separate the four
  // parts, which is why IPv6 addresses go in brackets.
  if (request.tunnel_addr) {
    const std::string address = request.tunnel_addr->family == SocketAddress::Family::ipv6
                                    ? fmt::format("[{}]", request.tunnel_addr->ip_text())
                                    : request.tunnel_addr->ip_text();
    const std::string host =
        endpoint.host.find(':') != std::string::npos ? "[" + endpoint.host + "]" : endpoint.host;
    t.connect_to = fmt::format("{}:{}:{}:{}", host, endpoint.port, address, request.tunnel_addr->port);
  }
  return std::shared_ptr<const DynamoClient>(std::move(client));
}

Result<json::Value> DynamoClient::call(std::string_view operation, const json::Value& body,
                                       const CallOptions& options) const {
  Result<std::string> text = call_text(operation, body, options);
  if (!text) return std::unexpected(std::move(text.error()));
  Result<json::Value> parsed = json::parse(*text);
  if (!parsed) {
    AppError error = redact_error_with_all(invalid_json_error(parsed.error().message),
                                           credential_secrets(credentials_));
    // The 2xx status had already arrived, so a write may well have taken effect although its
    // answer cannot be read.
    if (options.outcome_matters) error = with_unknown_outcome(std::move(error));
    return std::unexpected(std::move(error));
  }
  return parsed;
}

void DynamoClient::cancel_calls() const {
  // The lock is held while raising because a finishing call takes the same lock to remove its
  // pointer; no entry can go out of scope in the middle of the loop.
  std::lock_guard lock(calls_mutex_);
  for (http::Cancel* cancel : calls_) cancel->raise();
}

Result<std::string> DynamoClient::call_text(std::string_view operation, const json::Value& body,
                                            const CallOptions& given) const {
  // Whichever command sends it, a call answers to the session's cancel and
  // ends by the statement time-out; only the caller's own bounds (a
  // statement's deadline, an export's silence) replace those.
  CallOptions options = given;
  http::Cancel own_cancel;
  // Declared after own_cancel and so destroyed before it: the pointer leaves calls_ on every
  // return path while its target still exists. A null client means nothing was listed.
  struct Listed {
    const DynamoClient* client = nullptr;
    http::Cancel* cancel = nullptr;
    ~Listed() {
      if (!client) return;
      std::lock_guard lock(client->calls_mutex_);
      client->calls_.erase(cancel);
    }
  } listed;
  // A call that brings its own cancel is not listed, and is stopped through that object instead.
  if (!options.cancel && !options.apart) {
    options.cancel = &own_cancel;
    std::lock_guard lock(calls_mutex_);
    calls_.insert(&own_cancel);
    listed.client = this;
    listed.cancel = &own_cancel;
  }
  // The scope opens before the loop, so one time-out spans all attempts and the waits between them
  // rather than starting afresh for each attempt.
  std::optional<ReadTimeoutScope> within;
  if (!options.deadline && options.silence.count() == 0 && !ReadTimeoutScope::current()) {
    within.emplace(timeout_secs_.load());
  }
  const std::optional<ReadTimeoutScope::Bound> read = options.deadline ? std::nullopt : ReadTimeoutScope::current();
  // The body is serialized once and is the same for each attempt; only the headers are made anew
  // in send_once.
  const std::string text = json::to_json(body);
  for (int attempt = 1;; ++attempt) {
    Result<std::string> reply = send_once(operation, text, options);
    // A time-out is reworded as the statement's only when that bound has really passed; one caused
    // earlier by the silence limit keeps its own text. The detail moves over so that a note about
    // an open outcome is not lost.
    if (!reply && read && reply.error().kind == ErrorKind::timeout &&
        std::chrono::steady_clock::now() >= read->until) {
      AppError error = read_timeout_error(read->timeout);
      if (reply.error().detail) error.detail = std::move(reply.error().detail);
      return std::unexpected(std::move(error));
    }
    if (reply) return reply;
    AppError& error = reply.error();
    // This has to come before retry_wait, which could otherwise allow the write to be sent a
    // second time.
    if (options.write && server_side_failure(error)) {
      return std::unexpected(with_unknown_outcome(std::move(error)));
    }
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count() %
                       1000000000;
    const std::optional<std::chrono::milliseconds> wait = retry_wait(error, attempt, nanos);
    if (!wait) {
      // Reached by calls that are not marked as writes but still care about the outcome: they may
      // be retried after a 5xx, and get the note only once the policy gives up.
      if (options.outcome_matters && server_side_failure(error)) {
        return std::unexpected(with_unknown_outcome(std::move(error)));
      }
      return reply;
    }
    if (Result<void> waited = wait_between_attempts(*wait, options); !waited) {
      return std::unexpected(std::move(waited.error()));
    }
  }
}

Result<std::string> DynamoClient::send_once(std::string_view operation, const std::string& body,
                                            const CallOptions& options) const {
  // Each attempt works on a copy, so concurrent calls never touch the shared template, and headers
  // do not pile up from one attempt to the next.
  http::Request request = template_;
  if (options.deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        *options.deadline - std::chrono::steady_clock::now());
    // The cast drops fractions, so 0.4 ms left counts as none. Passing that 0 on would lift the
    // limit instead of ending the call.
    if (left <= std::chrono::milliseconds(0)) return std::unexpected(deadline_error());
    request.deadline = left;
  }
  // The date is taken per attempt, so a retry after a long wait carries a current signature time.
  for (auto& [name, value] : request_headers(endpoint_, operation, body, credentials_, region_,
                                             amz_date(std::chrono::system_clock::now()))) {
    request.headers.push_back({std::move(name), std::move(value)});
  }
  request.headers.push_back({"User-Agent", "Corvalith"});
  request.body = body;
  if (options.silence.count() > 0) request.wait_limit = options.silence;
  std::expected<http::Reply, http::Failure> reply = http::perform(request, options.cancel);
  const std::vector<std::string> secrets = credential_secrets(credentials_);
  if (!reply) {
    const http::Failure& failure = reply.error();
    // With a deadline set, a time-out is reported as the statement's; without one it is the
    // transport's, which call_text may still reword.
    AppError error = failure.kind == http::FailureKind::cancelled ? cancelled_error()
                     : failure.kind == http::FailureKind::timeout && options.deadline
                         ? deadline_error()
                         : transport_error(failure, secrets);
    // This covers cancelled calls too: stopping the wait does not undo a write that has already
    // gone out.
    if (options.outcome_matters && may_have_sent(failure)) error = with_unknown_outcome(std::move(error));
    return std::unexpected(std::move(error));
  }
  // Invalid bytes are replaced before the status is looked at, so both the returned text and the
  // error text are valid UTF-8.
  std::string text = url::utf8_with_replacement(reply->body);
  if (reply->status >= 200 && reply->status <= 299) return text;
  return std::unexpected(reply_error(reply->status, text, secrets));
}

}  // namespace cv::dynamodb
