// The engine kind sqlserver: the factory and the session as the
// application's engine interfaces.
#pragma once

#include <memory>

#include "core/engine/engine.hpp"

namespace cv::sqlserver {

class SqlServerFactory final : public EngineFactory {
 public:
  EngineKind kind() const override { return EngineKind::sqlserver; }
  Capabilities capabilities() const override;
  Result<ServerInfo> test_connection(const ConnectRequest& request) const override;
  Result<std::shared_ptr<EngineSession>> connect(const ConnectRequest& request) const override;
};

std::shared_ptr<EngineFactory> make_sqlserver_factory(EngineKind kind);

}  // namespace cv::sqlserver
