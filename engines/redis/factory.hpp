// The Redis family's factory: Redis, Valkey and Dragonfly, one session type.
#pragma once

#include <memory>

#include "core/engine/engine.hpp"

namespace cv::redis {

class RedisFactory final : public EngineFactory {
 public:
  explicit RedisFactory(EngineKind kind) : kind_(kind) {}
  EngineKind kind() const override { return kind_; }
  Result<ServerInfo> test_connection(const ConnectRequest& request) const override;
  Result<std::shared_ptr<EngineSession>> connect(const ConnectRequest& request) const override;

 private:
  EngineKind kind_;
};

// The registry's maker, for redis, valkey and dragonfly.
std::shared_ptr<EngineFactory> make_redis_factory(EngineKind kind);

}  // namespace cv::redis
