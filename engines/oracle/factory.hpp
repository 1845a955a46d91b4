// The engine kind oracle: the factory and the session as the application's
// engine interfaces.
#pragma once

#include <memory>

#include "core/engine/engine.hpp"

namespace cv::oracle {

class OracleFactory final : public EngineFactory {
 public:
  EngineKind kind() const override { return EngineKind::oracle; }
  Capabilities capabilities() const override;
  Result<ServerInfo> test_connection(const ConnectRequest& request) const override;
  Result<std::shared_ptr<EngineSession>> connect(const ConnectRequest& request) const override;
};

std::shared_ptr<EngineFactory> make_oracle_factory(EngineKind kind);

}  // namespace cv::oracle
