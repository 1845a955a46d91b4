// Testing and opening MongoDB connections.
#include "engines/mongodb/factory.hpp"

#include "core/catalogue.hpp"
#include "engines/mongodb/session.hpp"

namespace cv::mongodb {

Result<ServerInfo> MongoFactory::test_connection(const ConnectRequest& request) const {
  CV_TRY(validate_conn_config(request.config));
  auto session = Session::open(request);
  if (!session) return std::unexpected(std::move(session.error()));
  ServerInfo info = (*session)->server_info();
  (void)(*session)->close();
  return info;
}

Result<std::shared_ptr<EngineSession>> MongoFactory::connect(const ConnectRequest& request) const {
  CV_TRY(validate_conn_config(request.config));
  auto session = Session::open(request);
  if (!session) return std::unexpected(std::move(session.error()));
  return std::shared_ptr<EngineSession>(std::move(*session));
}

Capabilities MongoFactory::capabilities() const { return capabilities_for(kind()); }

std::shared_ptr<EngineFactory> make_mongo_factory(EngineKind) { return std::make_shared<MongoFactory>(); }

}  // namespace cv::mongodb
