// The engine factory of the PostgreSQL family: one factory type serving the
// kinds postgres, cockroachdb, redshift and greenplum, each instance
// carrying the kind it was registered for. The only header of the module
// that the application includes.
#pragma once

#include <memory>

#include "core/engine/engine.hpp"

namespace cv::postgres {

class PgFactory final : public EngineFactory {
 public:
  explicit PgFactory(EngineKind kind) : kind_(kind) {}

  EngineKind kind() const override { return kind_; }
  // Opens a session, takes its ServerInfo and closes it again.
  Result<ServerInfo> test_connection(const ConnectRequest& request) const override;
  Result<std::shared_ptr<EngineSession>> connect(const ConnectRequest& request) const override;
  // One connection that asks SELECT 1 within the connect time-out.
  Result<void> answers(const ConnectRequest& request) const override;
  Result<std::optional<std::string>> held_system_table(const ConnectRequest& request) const override;

 private:
  EngineKind kind_;
};

// The registry's maker for the family's kinds.
std::shared_ptr<EngineFactory> make_postgres_factory(EngineKind kind);

}  // namespace cv::postgres
