// The engine kind snowflake, over the account's REST endpoints.
#pragma once

#include <memory>

#include "core/engine/engine.hpp"

namespace cv::snowflake {

class SnowflakeFactory final : public EngineFactory {
 public:
  EngineKind kind() const override { return EngineKind::snowflake; }
  // The catalogue's record without the schema comparison, which this engine
  // does not serve yet.
  Capabilities capabilities() const override;
  // Ends the login on the server before answering.
  Result<ServerInfo> test_connection(const ConnectRequest& request) const override;
  Result<std::shared_ptr<EngineSession>> connect(const ConnectRequest& request) const override;
};

std::shared_ptr<EngineFactory> make_snowflake_factory(EngineKind kind);

}  // namespace cv::snowflake
