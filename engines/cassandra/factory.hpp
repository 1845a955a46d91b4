// The engine kinds cassandra and scylladb: one factory each, opening the
// same session.
#pragma once

#include <memory>

#include "core/engine/engine.hpp"

namespace cv::cassandra {

class CassandraFactory final : public EngineFactory {
 public:
  explicit CassandraFactory(EngineKind kind) : kind_(kind) {}
  EngineKind kind() const override { return kind_; }
  Capabilities capabilities() const override;
  Result<ServerInfo> test_connection(const ConnectRequest& request) const override;
  Result<std::shared_ptr<EngineSession>> connect(const ConnectRequest& request) const override;

 private:
  EngineKind kind_;
};

std::shared_ptr<EngineFactory> make_cassandra_factory(EngineKind kind);

}  // namespace cv::cassandra
