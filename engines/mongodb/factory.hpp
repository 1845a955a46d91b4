// The MongoDB engine's factory.
#pragma once

#include <memory>

#include "core/engine/engine.hpp"

namespace cv::mongodb {

class MongoFactory final : public EngineFactory {
 public:
  EngineKind kind() const override { return EngineKind::mongodb; }
  // The catalogue's record without grid edits, exports and the monitor,
  // which this engine does not serve yet: nothing offers them.
  Capabilities capabilities() const override;
  Result<ServerInfo> test_connection(const ConnectRequest& request) const override;
  Result<std::shared_ptr<EngineSession>> connect(const ConnectRequest& request) const override;
};

// The registry's maker.
std::shared_ptr<EngineFactory> make_mongo_factory(EngineKind kind);

}  // namespace cv::mongodb
