// The engine kind elasticsearch (also OpenSearch), over the REST interface.
#pragma once

#include <memory>

#include "core/engine/engine.hpp"

namespace cv::elasticsearch {

class EsFactory final : public EngineFactory {
 public:
  EngineKind kind() const override { return EngineKind::elasticsearch; }
  Capabilities capabilities() const override;
  Result<ServerInfo> test_connection(const ConnectRequest& request) const override;
  Result<std::shared_ptr<EngineSession>> connect(const ConnectRequest& request) const override;
};

std::shared_ptr<EngineFactory> make_elasticsearch_factory(EngineKind kind);

}  // namespace cv::elasticsearch
