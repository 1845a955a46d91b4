// Testing and opening DynamoDB connections.
#pragma once

#include <memory>

#include "core/engine/engine.hpp"

namespace cv::dynamodb {

// Declares no fields: testing and connecting work from the request they are given.
class DynamoFactory final : public EngineFactory {
 public:
  EngineKind kind() const override { return EngineKind::dynamodb; }
  Capabilities capabilities() const override;
  Result<ServerInfo> test_connection(const ConnectRequest& request) const override;
  Result<std::shared_ptr<EngineSession>> connect(const ConnectRequest& request) const override;
};

// The kind passed is ignored; the factory made reports EngineKind::dynamodb whatever the caller
// asks for.
std::shared_ptr<EngineFactory> make_dynamo_factory(EngineKind kind);

}  // namespace cv::dynamodb
