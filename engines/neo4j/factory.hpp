// The engine kind neo4j, over the server's HTTP Query API.
#pragma once

#include <memory>

#include "core/engine/engine.hpp"

namespace cv::neo4j {

class Neo4jFactory final : public EngineFactory {
 public:
  EngineKind kind() const override { return EngineKind::neo4j; }
  Capabilities capabilities() const override;
  Result<ServerInfo> test_connection(const ConnectRequest& request) const override;
  Result<std::shared_ptr<EngineSession>> connect(const ConnectRequest& request) const override;
};

std::shared_ptr<EngineFactory> make_neo4j_factory(EngineKind kind);

}  // namespace cv::neo4j
