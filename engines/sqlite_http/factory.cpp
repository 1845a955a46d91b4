/*
 * Opens sessions on libSQL servers and Cloudflare D1 databases over HTTP. Both connects validate
 * the configuration and then run their own opener within the connect time-out. The opener builds
 * an HTTP client and a transport, and a shared last step probes the service and wraps the
 * transport in a session. D1 also needs a token and must turn the database field into an ID before
 * it has a URL to talk to. A connection test goes through the same connect, so it meets the same
 * checks as a real session.
 */
#include "engines/sqlite_http/factory.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "core/dialect/sql_dialect.hpp"
#include "core/dialect/white_space.hpp"
#include "core/http/connection.hpp"
#include "engines/sqlite_http/d1.hpp"
#include "engines/sqlite_http/http_client.hpp"
#include "engines/sqlite_http/libsql_transport.hpp"
#include "engines/sqlite_http/session.hpp"

namespace cv::sqlite_http {
namespace {

// Probes the service with the version query (or SELECT 1 where that is
// refused) and opens the session on the transport.
Result<std::shared_ptr<EngineSession>> open_http_session(std::shared_ptr<Transport> transport,
                                                         const ConnectRequest& request,
                                                         const HttpClient& client,
                                                         std::string_view name,
                                                         ServiceTraits traits) {
  // The latency runs from here to the filling in of the server information, so it spans two round
  // trips when the version query is refused and SELECT 1 follows.
  const auto start = std::chrono::steady_clock::now();
  CallControl control;
  control.time_limit = std::chrono::seconds(request.config.connect_timeout_secs);
  std::optional<std::string> version;
  Result<RowSet> probe = transport->query(control, "SELECT sqlite_version()", {});
  // Only a permission error leads to the second query: the service answered, it just refuses the
  // function. The version then stays empty.
  if (!probe && probe.error().kind == ErrorKind::permission) {
    Result<RowSet> fallback = transport->query(control, "SELECT 1", {});
    if (!fallback) return std::unexpected(std::move(fallback.error()));
  } else if (!probe && probe.error().kind == ErrorKind::timeout) {
    // The probe's limit is the connect time-out: running out of it is the
    // connect's, whichever clock (libcurl's or the connect's own) saw it first.
    return std::unexpected(http::connect_timed_out(request.config));
  } else if (!probe) {
    return std::unexpected(std::move(probe.error()));
  } else if (!probe->rows.empty() && !probe->rows.front().empty()) {
    version = sqlite::sqlite_value_text(value_view(probe->rows.front().front()));
  }
  ServerInfo info;
  info.engine = request.config.engine;
  // With a version the text reads "libSQL (SQLite x.y.z)", without one just "libSQL".
  info.version = version ? fmt::format("{} (SQLite {})", name, *version) : std::string(name);
  info.latency_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
          .count());
  info.tls = client.tls;
  info.user = request.config.username;
  info.database = "main";
  info.read_only = request.config.read_only;
  return std::shared_ptr<EngineSession>(
      std::make_shared<HttpSession>(std::move(transport), std::move(info), request.config.read_only, traits));
}

// The information is copied out before the close, and the result of the close is dropped, so a
// close that fails does not turn a good test into a failed one.
Result<ServerInfo> test_and_close(Result<std::shared_ptr<EngineSession>> session) {
  if (!session) return std::unexpected(std::move(session.error()));
  ServerInfo info = (*session)->server_info();
  (void)(*session)->close();
  return info;
}

Result<std::shared_ptr<EngineSession>> open_libsql(const ConnectRequest& request) {
  Result<HttpClient> client = build_http_client(request);
  if (!client) return std::unexpected(std::move(client.error()));
  std::shared_ptr<LibsqlTransport> transport = LibsqlTransport::open(*client);
  return open_http_session(transport, request, *client, "libSQL",
                           {&sqlite_dialect(), "libsql\\_"});
}

Result<std::shared_ptr<EngineSession>> open_d1(const ConnectRequest& request) {
  Result<HttpClient> client = build_http_client(request);
  if (!client) return std::unexpected(std::move(client.error()));
  // Both the ID check and the look-up by name use the trimmed text, so blanks around a pasted ID
  // do no harm.
  const std::string database(trim_unicode_white_space(request.config.database));
  std::string id;
  if (d1::is_database_id(database)) {
    id = database;
    // Only ASCII capitals change: 'F' - 'A' + 'a' is 'f', while digits and hyphens stay as they
    // are.
    for (char& c : id) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  } else {
    Result<std::vector<d1::DatabaseInfo>> listed = d1::list_databases(*client, request, database);
    if (!listed) return std::unexpected(std::move(listed.error()));
    // The name is already passed to the listing, yet an entry counts only if its name is equal to
    // the byte, case included. The first such entry wins.
    const auto it = std::find_if(listed->begin(), listed->end(),
                                 [&](const d1::DatabaseInfo& info) { return info.name == database; });
    // The ID becomes part of the request URL, so an entry whose ID is malformed is treated like a
    // missing one.
    if (it == listed->end() || !d1::is_database_id(it->uuid)) {
      return std::unexpected(
          AppError::not_found(fmt::format("The account has no D1 database named {}.", database))
              .with_action("Load the list of databases, or enter the database ID."));
    }
    id = it->uuid;
  }
  Result<std::string> accounts = d1::accounts_url(*client, request.config);
  if (!accounts) return std::unexpected(std::move(accounts.error()));
  auto transport = std::make_shared<d1::D1Transport>(*client, fmt::format("{}/{}", *accounts, id));
  return open_http_session(transport, request, *client, "Cloudflare D1", {&d1_dialect(), "\\_cf\\_", true});
}

}  // namespace

Result<std::shared_ptr<EngineSession>> LibsqlFactory::connect(const ConnectRequest& request) const {
  CV_TRY(validate_conn_config(request.config));
  return http::within_connect_timeout(request.config, [&] { return open_libsql(request); });
}

Result<ServerInfo> LibsqlFactory::test_connection(const ConnectRequest& request) const {
  return test_and_close(connect(request));
}

Result<std::shared_ptr<EngineSession>> D1Factory::connect(const ConnectRequest& request) const {
  CV_TRY(validate_conn_config(request.config));
  // The token is checked before the client is built, so its absence is reported without a request
  // being made by the opener.
  CV_TRY(d1::require_token(request));
  return http::within_connect_timeout(request.config, [&] { return open_d1(request); });
}

Result<ServerInfo> D1Factory::test_connection(const ConnectRequest& request) const {
  return test_and_close(connect(request));
}

Result<std::vector<std::string>> D1Factory::list_databases(const ConnectRequest& request) const {
  Result<HttpClient> client = build_http_client(request);
  if (!client) return std::unexpected(std::move(client.error()));
  // No name is passed on, so the listing is not narrowed to the database in the request.
  Result<std::vector<d1::DatabaseInfo>> listed = d1::list_databases(*client, request, std::nullopt);
  if (!listed) return std::unexpected(std::move(listed.error()));
  std::vector<std::string> names;
  names.reserve(listed->size());
  for (d1::DatabaseInfo& info : *listed) names.push_back(std::move(info.name));
  return names;
}

// The engine kind is ignored, because the factory reports its own; the same holds for the D1
// maker.
std::shared_ptr<EngineFactory> make_libsql_factory(EngineKind /*kind*/) {
  return std::make_shared<LibsqlFactory>();
}

std::shared_ptr<EngineFactory> make_d1_factory(EngineKind /*kind*/) {
  return std::make_shared<D1Factory>();
}

}  // namespace cv::sqlite_http
