// The engine kind clickhouse, over the server's HTTP interface.
#pragma once

#include <memory>

#include "core/engine/engine.hpp"

namespace cv::clickhouse {

class ClickHouseFactory final : public EngineFactory {
 public:
  EngineKind kind() const override { return EngineKind::clickhouse; }
  Result<ServerInfo> test_connection(const ConnectRequest& request) const override;
  Result<std::shared_ptr<EngineSession>> connect(const ConnectRequest& request) const override;
};

std::shared_ptr<EngineFactory> make_clickhouse_factory(EngineKind kind);

}  // namespace cv::clickhouse
