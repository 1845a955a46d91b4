// Test support: a scripted catalog client and source, standing in for the
// servers that cannot run here (Redshift, CockroachDB, Greenplum, servers
// older than 10). Each statement takes the next scripted answer, whose
// expected text must occur in the statement; every call is recorded so a
// test can check the exact texts and parameters. Test code only.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engines/postgres/catalog/client.hpp"

namespace cv::postgres::catalog::testing {

struct FakeAnswer {
  // A part of the statement the answer is meant for.
  std::string expect;
  std::vector<TextRow> rows;
  std::optional<AppError> error;
};

// A server error with `sqlstate`, as the engine's error mapping words it.
AppError server_error(std::string_view sqlstate, std::string_view message);

struct FakeCall {
  std::string sql;
  std::vector<TextValue> params;
  bool simple = false;
};

class FakeClient final : public CatalogClient {
 public:
  explicit FakeClient(std::vector<FakeAnswer> answers) : answers_(std::move(answers)) {}

  Result<TextResult> query(std::string_view sql, std::span<const TextValue> params = {}) override;
  Result<std::vector<TextResult>> query_batch(std::span<const TextStatement> statements) override;
  Result<std::vector<TextResult>> simple_query(std::string_view sql) override;

  const std::vector<FakeCall>& calls() const { return calls_; }
  // Whether every scripted answer was used.
  bool done() const { return next_ == answers_.size(); }

 private:
  Result<TextResult> answer(std::string_view sql, std::span<const TextValue> params, bool simple);

  std::vector<FakeAnswer> answers_;
  std::size_t next_ = 0;
  std::vector<FakeCall> calls_;
};

class FakeSource final : public CatalogSource {
 public:
  FakeSource(ServerFamily family, bool legacy_server, std::vector<FakeAnswer> answers);

  Result<std::shared_ptr<CatalogClient>> client(std::string_view database) override;
  const ServerInfo& server_info() const override { return info_; }
  ServerFamily family() const override { return family_; }
  bool legacy_server() const override { return legacy_; }
  Result<void> apply_changes(std::string_view database, const PlannedSource& statements) override;

  FakeClient& fake() { return *client_; }
  ServerInfo& info() { return info_; }
  // The databases asked for, in order.
  std::vector<std::string> databases;
  // What apply_changes received.
  std::vector<std::string> applied;
  std::string applied_database;
  std::optional<AppError> connect_error;

 private:
  ServerFamily family_;
  bool legacy_;
  ServerInfo info_;
  std::shared_ptr<FakeClient> client_;
};

// Short row builders: "t"/"f" booleans and NULL cells.
TextRow row(std::initializer_list<TextValue> cells);
inline const TextValue null_cell = std::nullopt;

}  // namespace cv::postgres::catalog::testing
