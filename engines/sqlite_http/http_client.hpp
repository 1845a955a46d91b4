// The HTTP side shared by the libSQL and D1 transports: one client per
// session built from the connection's settings, requests through
// core/http (no redirects, header checks, the reply cap, cancel), the
// reply as status, masked text and JSON, and libcurl failures as error
// records with the standard next steps.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/conn_config.hpp"
#include "core/error.hpp"
#include "core/http/client.hpp"
#include "core/json/value.hpp"
#include "core/records/connection.hpp"
#include "engines/sqlite_http/transport.hpp"

namespace cv::sqlite_http {

// Largest reply body read: 256 MiB.
inline constexpr std::size_t kReplyCap = 268'435'456;

struct HttpClient {
  // "{scheme}://{host}:{port}", an IPv6 host in brackets, the tunnel's port
  // when there is one.
  std::string base_url;
  // The password when not blank, untrimmed; sent as the bearer token.
  std::optional<std::string> token;
  std::optional<TlsInfo> tls;
  // What every request starts from: time-outs, TLS checks, roots, client
  // identity, the tunnel.
  http::Request base;
};

struct HttpReply {
  long status = 0;
  std::string body;  // the raw bytes

  // The body as UTF-8 (invalid sequences replaced), the client's token
  // masked; made on each call, for the error paths.
  std::string masked_text(const HttpClient& client) const;

  // The body as one JSON document; none when it is not one. Parsed on each
  // call: large replies are read in one pass by their own readers instead.
  std::optional<json::Value> document() const;
};

// The client of a connection's settings. Fails with kind tls when the CA
// file cannot be read ("Could not read the CA file: {}") or the client
// identity does not parse ("Invalid client certificate: {}").
Result<HttpClient> build_http_client(const ConnectRequest& request);

// POSTs `body` (JSON text) with Content-Type application/json.
Result<HttpReply> post_json(const HttpClient& client, const std::string& url, std::string body,
                            const CallControl& control);
// Sends a prepared request with the client's settings and bearer token.
// A body over 256 MiB fails with "The result is larger than 256 MB. ...".
Result<HttpReply> send_request(const HttpClient& client, http::Request request,
                               const CallControl& control);

// The error of a failed transfer: timeout, tls (the text names a
// certificate or TLS) or network, with the standard action; the token
// masked.
AppError map_http_error(const HttpClient& client, const http::Failure& failure);

// The message masked as replies are: the token (3 bytes or more) replaced
// by "***", then redact_secrets, with a token or without.
std::string mask_token(const HttpClient& client, std::string_view text);

// Whether `url` keeps the client's scheme, host and port, so a URL taken
// from a reply may carry the token.
bool same_origin(const HttpClient& client, std::string_view url);

// Whether the JSON text carries a member name twice in one object, at any
// depth (the D1 reader refuses such replies).
bool has_duplicate_member(const json::Value& value);

}  // namespace cv::sqlite_http
