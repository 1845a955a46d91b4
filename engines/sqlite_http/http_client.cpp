/*
 * Turns a connection's settings into an HTTP client and sends requests with it. build_http_client
 * checks the TLS files once and fills a template request, which post_json copies for each call and
 * send_request completes with the token and the limits before performing it. Failures become
 * AppErrors whose transport text has the token masked first. The remaining helpers read a reply's
 * body, compare a URL's origin with the configured one and look for repeated JSON members.
 */
#include "engines/sqlite_http/http_client.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "core/dialect/white_space.hpp"
#include "core/fs/user_file.hpp"
#include "core/redact.hpp"
#include "core/tls/tls_files.hpp"
#include "core/url/whatwg_url.hpp"
#include "engines/sqlite/values.hpp"

namespace cv::sqlite_http {
namespace {

constexpr std::string_view kTlsAction = "Check the SSL mode and the server certificate.";

AppError tls_error(std::string_view message) {
  return AppError::tls(message).with_action(kTlsAction);
}

// The OpenSSL text of the first queued failure, the queue emptied.
std::string openssl_text(std::string_view fallback) {
  // ERR_get_error takes the oldest entry off the thread's queue. Clearing the rest keeps leftovers
  // from being reported as the cause of a later, unrelated failure.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  return buffer;
}

// A certificate and a private key must both be in the PEM text.
std::optional<std::string> identity_fault(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!cert) return openssl_text("no certificate found");
  X509_free(cert);
  // The first read has moved through its buffer, so the key search starts on a fresh one. This
  // lets the key stand before or after the certificate.
  bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!key) return openssl_text("no private key found");
  EVP_PKEY_free(key);
  ERR_clear_error();
  return std::nullopt;
}

bool blank(std::string_view text) { return trim_unicode_white_space(text).empty(); }

}  // namespace

// Sends nothing itself; it fails only on an unusable CA file or client identity. With SSL
// disabled, the TLS files are not looked at and client.tls stays unset.
Result<HttpClient> build_http_client(const ConnectRequest& request) {
  const ConnConfig& config = request.config;
  HttpClient client;
  http::Request& base = client.base;
  base.connect_timeout = std::chrono::seconds(config.connect_timeout_secs);
  base.keepalive_secs = config.options.keepalive_secs;
  base.reply_cap = kReplyCap;
  base.headers.push_back({"User-Agent", "Corvalith"});
  std::uint16_t port = config.port;
  // An IPv6 literal contains colons and needs brackets, or its end could not be told from the
  // port: "::1" becomes "[::1]".
  const std::string host =
      config.host.find(':') != std::string::npos ? fmt::format("[{}]", config.host) : config.host;
  if (request.tunnel_addr) {
    // The host name stays in the URL, so the certificate is still checked
    // against it; only the connection goes to the tunnel.
    port = request.tunnel_addr->port;
    const std::string address = request.tunnel_addr->family == SocketAddress::Family::ipv6
                                    ? fmt::format("[{}]", request.tunnel_addr->ip_text())
                                    : request.tunnel_addr->ip_text();
    base.connect_to = fmt::format("{}:{}:{}:{}", host, port, address, port);
  }
  const bool https = config.ssl_mode != SslMode::disable;
  if (https) {
    // verify_ca checks the certificate chain but not the name; verify_full checks both. Other
    // modes that reach this point encrypt without either check.
    base.verify_peer = config.ssl_mode == SslMode::verify_ca ||
                       config.ssl_mode == SslMode::verify_full;
    base.verify_host = config.ssl_mode == SslMode::verify_full;
    if (config.tls_files.ca_file && !config.tls_files.ca_file->empty()) {
      // Opening the file here reports a missing or unreadable CA file under its own words, before
      // any request. The request itself is given the path.
      if (auto opened = open_user_file_fd(*config.tls_files.ca_file); !opened) {
        if (opened.error() == ENODEV) {
          return std::unexpected(not_a_regular_file(*config.tls_files.ca_file));
        }
        return std::unexpected(tls_error(fmt::format("Could not read the CA file: {}",
                                                     std::strerror(opened.error()))));
      }
      base.ca_file = *config.tls_files.ca_file;
    }
    Result<std::optional<std::string>> identity = load_client_identity_pem(config.tls_files);
    if (!identity) return std::unexpected(std::move(identity.error()));
    // Three outcomes are kept apart: a load failure has returned above, no identity configured
    // leaves the field unset, and a loaded one must pass identity_fault first.
    if (*identity) {
      if (std::optional<std::string> fault = identity_fault(**identity)) {
        return std::unexpected(tls_error(fmt::format("Invalid client certificate: {}", *fault)));
      }
      base.client_identity_pem = std::move(**identity);
    }
    client.tls = TlsInfo{std::nullopt, base.verify_peer, config.ssl_mode};
  }
  client.base_url = fmt::format("{}://{}:{}", https ? "https" : "http", host, port);
  // The password field carries the bearer token. One made only of white space counts as no token;
  // any other is kept untrimmed.
  if (request.password && !blank(*request.password)) client.token = *request.password;
  return client;
}

std::string mask_token(const HttpClient& client, std::string_view text) {
  return redact_secrets_with_saved(text, client.token);
}

// The failure's own kind wins, so a timeout whose text mentions a certificate stays a timeout.
// Otherwise the kind is chosen by searching the words, which ties it to how the transport phrases
// TLS errors.
AppError map_http_error(const HttpClient& client, const http::Failure& failure) {
  // libcurl's words already say what went wrong and why in one text.
  const std::string text = mask_token(client, fmt::format("{}: {}", "HTTP request failed", failure.text));
  ErrorKind kind = ErrorKind::network;
  if (failure.kind == http::FailureKind::timeout) {
    kind = ErrorKind::timeout;
  } else if (text.find("certificate") != std::string::npos || text.find("tls") != std::string::npos ||
             text.find("TLS") != std::string::npos) {
    kind = ErrorKind::tls;
  }
  return AppError::with_kind_hint(kind, text);
}

Result<HttpReply> send_request(const HttpClient& client, http::Request request,
                               const CallControl& control) {
  if (client.token) {
    // Checked before the header is built, so the user gets an instruction about the saved token
    // instead of a transport error.
    if (!http::header_value_sendable(*client.token)) {
      return std::unexpected(AppError::invalid_input(
          "The saved token holds a control character. Edit the connection and enter it again."));
    }
    request.headers.push_back({"Authorization", "Bearer " + *client.token});
  }
  // A limit the caller did not set is passed on as 0 ms.
  request.deadline = control.time_limit.value_or(std::chrono::milliseconds(0));
  request.wait_limit = control.silence_limit.value_or(std::chrono::milliseconds(0));
  auto reply = http::perform(request, control.cancel);
  if (!reply) {
    if (reply.error().kind == http::FailureKind::too_large) {
      return std::unexpected(AppError::invalid_input(fmt::format(
          "The result is larger than {} MB. Narrow the query with LIMIT or WHERE.", 256)));
    }
    if (reply.error().kind == http::FailureKind::cancelled) {
      return std::unexpected(AppError::cancelled("The request was cancelled."));
    }
    return std::unexpected(map_http_error(client, reply.error()));
  }
  // The status is handed over unjudged: an HTTP refusal such as 404 is a successful return here,
  // and the caller must look at status.
  HttpReply out;
  out.status = reply->status;
  out.body = std::move(reply->body);
  return out;
}

std::string HttpReply::masked_text(const HttpClient& client) const {
  return mask_token(client, sqlite::utf8_text(body));
}

std::optional<json::Value> HttpReply::document() const {
  Result<json::Value> doc = json::parse(body);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

Result<HttpReply> post_json(const HttpClient& client, const std::string& url, std::string body,
                            const CallControl& control) {
  // Works on a copy, so the method, body and added headers of one call do not leak into the next.
  http::Request request = client.base;
  request.method = "POST";
  request.url = url;
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = std::move(body);
  return send_request(client, std::move(request), control);
}

// Scheme, host and port must agree, while the path may differ. A URL that does not parse or that
// carries a user name or password is refused.
bool same_origin(const HttpClient& client, std::string_view url) {
  const std::optional<url::Url> configured = url::parse(client.base_url);
  const std::optional<url::Url> other = url::parse(url);
  if (!configured || !other) return false;
  const auto port = [](const url::Url& u) { return u.port ? u.port : url::default_port(u.scheme); };
  return configured->scheme == other->scheme && configured->host == other->host &&
         port(*configured) == port(*other) && other->username.empty() && other->password.empty();
}

// Names are compared within one object only: {"a":{"a":1}} has no duplicate, [{"a":1,"a":2}] has
// one. The search recurses through arrays and objects and stops at the first hit.
bool has_duplicate_member(const json::Value& value) {
  if (value.is_array()) {
    for (const json::Value& element : value.as_array()) {
      if (has_duplicate_member(element)) return true;
    }
    return false;
  }
  if (!value.is_object()) return false;
  // Holds views of the keys, not copies, so value must stay unchanged while the search runs.
  std::set<std::string_view> seen;
  for (const json::Member& member : value.as_object()) {
    if (!seen.insert(member.key).second) return true;
    if (has_duplicate_member(member.value)) return true;
  }
  return false;
}

}  // namespace cv::sqlite_http
