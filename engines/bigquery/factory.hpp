// The engine kind bigquery, over the BigQuery REST API.
#pragma once

#include <memory>

#include "core/engine/engine.hpp"

namespace cv::bigquery {

class BigQueryFactory final : public EngineFactory {
 public:
  EngineKind kind() const override { return EngineKind::bigquery; }
  Capabilities capabilities() const override;
  Result<ServerInfo> test_connection(const ConnectRequest& request) const override;
  Result<std::shared_ptr<EngineSession>> connect(const ConnectRequest& request) const override;
};

std::shared_ptr<EngineFactory> make_bigquery_factory(EngineKind kind);

}  // namespace cv::bigquery
