// The SQLite engine's factory: local database files and private in-memory
// databases (":memory:").
#pragma once

#include <memory>

#include "core/engine/engine.hpp"

namespace cv::sqlite {

// Stateless; any number of threads may use it at once.
class SqliteFactory final : public EngineFactory {
 public:
  EngineKind kind() const override { return EngineKind::sqlite; }
  // Validates the settings, opens a session, copies its server information
  // and closes it again. Never creates a file (require_database_file).
  Result<ServerInfo> test_connection(const ConnectRequest& request) const override;
  Result<std::shared_ptr<EngineSession>> connect(const ConnectRequest& request) const override;
};

// The registry's maker; the kind is always sqlite.
std::shared_ptr<EngineFactory> make_sqlite_factory(EngineKind kind);

}  // namespace cv::sqlite
