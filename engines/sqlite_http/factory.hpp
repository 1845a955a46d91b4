// The factories of libSQL servers and Cloudflare D1 databases. Both are
// stateless; each connect builds its own HTTP client and transport.
#pragma once

#include <memory>

#include "core/engine/engine.hpp"

namespace cv::sqlite_http {

class LibsqlFactory final : public EngineFactory {
 public:
  EngineKind kind() const override { return EngineKind::libsql; }
  // Connects, copies the server information and closes the session.
  Result<ServerInfo> test_connection(const ConnectRequest& request) const override;
  Result<std::shared_ptr<EngineSession>> connect(const ConnectRequest& request) const override;
};

class D1Factory final : public EngineFactory {
 public:
  EngineKind kind() const override { return EngineKind::d1; }
  Result<ServerInfo> test_connection(const ConnectRequest& request) const override;
  // The database field is an id, or a name looked up in the account's list.
  Result<std::shared_ptr<EngineSession>> connect(const ConnectRequest& request) const override;
  // The account's database names in the API's order.
  Result<std::vector<std::string>> list_databases(const ConnectRequest& request) const override;
};

// The registry's makers.
std::shared_ptr<EngineFactory> make_libsql_factory(EngineKind kind);
std::shared_ptr<EngineFactory> make_d1_factory(EngineKind kind);

}  // namespace cv::sqlite_http
