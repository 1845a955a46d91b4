// The family factory.
#include "engines/postgres/factory.hpp"

#include "engines/postgres/session.hpp"

namespace cv::postgres {

// Connection requests go to PgSession's static functions, and a failed open comes back as the same
// error.
Result<ServerInfo> PgFactory::test_connection(const ConnectRequest& request) const {
  Result<std::shared_ptr<PgSession>> session = PgSession::open(request);
  if (!session) return std::unexpected(std::move(session.error()));
  // Copied by value before the close, so the result does not depend on the session. The close's
  // own result is dropped: a failed close does not fail the test.
  ServerInfo info = (*session)->server_info();
  (void)(*session)->close();
  return info;
}

Result<std::shared_ptr<EngineSession>> PgFactory::connect(const ConnectRequest& request) const {
  Result<std::shared_ptr<PgSession>> session = PgSession::open(request);
  if (!session) return std::unexpected(std::move(session.error()));
  return std::shared_ptr<EngineSession>(std::move(*session));
}

Result<void> PgFactory::answers(const ConnectRequest& request) const { return PgSession::answers(request); }

Result<std::optional<std::string>> PgFactory::held_system_table(const ConnectRequest& request) const {
  // Other kinds get a successful but empty answer, without asking PgSession.
  if (kind_ != EngineKind::postgres) return std::optional<std::string>();
  return PgSession::held_system_table(request);
}

std::shared_ptr<EngineFactory> make_postgres_factory(EngineKind kind) {
  return std::make_shared<PgFactory>(kind);
}

}  // namespace cv::postgres
