// The DuckDB engine's factory: local database files and private in-memory
// databases (":memory:").
#pragma once

#include <memory>

#include "core/engine/engine.hpp"

namespace cv::duckdb {

// Stateless; any number of threads may use it at once.
class DuckDbFactory final : public EngineFactory {
 public:
  EngineKind kind() const override { return EngineKind::duckdb; }
  // Validates the settings, opens a session, copies its server information
  // and lets it go again; nothing stays open or running. Never creates a
  // file (require_database_file).
  Result<ServerInfo> test_connection(const ConnectRequest& request) const override;
  Result<std::shared_ptr<EngineSession>> connect(const ConnectRequest& request) const override;
};

// The registry's maker; the kind is always duckdb.
std::shared_ptr<EngineFactory> make_duckdb_factory(EngineKind kind);

}  // namespace cv::duckdb
