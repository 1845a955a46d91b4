// The MySQL engine's factory: one value per registered kind (mysql, mariadb,
// singlestore); the server's real flavour is detected when a session opens.
#pragma once

#include <memory>

#include "core/engine/engine.hpp"

namespace cv::mysql {

// Stateless apart from its kind; any number of threads may use it at once.
class MySqlFactory final : public EngineFactory {
 public:
  explicit MySqlFactory(EngineKind kind) : kind_(kind) {}

  EngineKind kind() const override { return kind_; }
  // Validates the settings, opens a session, copies its server information
  // and closes it again; nothing stays open.
  Result<ServerInfo> test_connection(const ConnectRequest& request) const override;
  Result<std::shared_ptr<EngineSession>> connect(const ConnectRequest& request) const override;
  // One connection that asks SELECT 1 within the connect time-out, then quits.
  Result<void> answers(const ConnectRequest& request) const override;

 private:
  EngineKind kind_;
};

// The registry's maker for the kinds mysql, mariadb and singlestore.
std::shared_ptr<EngineFactory> make_mysql_factory(EngineKind kind);

}  // namespace cv::mysql
