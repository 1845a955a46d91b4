// Table edits against the TDS fake: one transaction on a parked edit
// connection, every expected row count checked, nothing committed after a
// failure.
#include <gtest/gtest.h>

#include "engines/sqlserver/fake_server.hpp"
#include "engines/sqlserver/session.hpp"

namespace cv::sqlserver {
namespace {

using testing::FakeServer;

constexpr const char* kScript = R"js({
  "UPDATE t SET a = @P1 WHERE id = @P2": {"count": 1},
  "DELETE FROM t WHERE id = @P1": {"count": 0},
  "INSERT INTO t (id) VALUES (@P1)": {"error": {"number": 547, "class": 16, "state": 0,
      "message": "The INSERT statement conflicted with the FOREIGN KEY constraint \"fk_t\"."}}
})js";

PlannedItem update(std::optional<std::string> value, std::optional<std::uint64_t> expected = 1) {
  PlannedStatement s{"UPDATE t SET a = @P1 WHERE id = @P2", {}, expected};
  s.params.push_back(value ? ParamValue(*value) : ParamValue(nullptr));
  s.params.push_back(ParamValue(std::string("7")));
  return s;
}
PlannedItem statement(std::string sql, std::optional<std::uint64_t> expected) {
  return PlannedStatement{std::move(sql), {ParamValue(std::string("1"))}, expected};
}

TEST(SqlServerEdits, OneTransactionAndNoCommitAfterAFailure) {
  struct Case {
    const char* name;
    std::vector<PlannedItem> items;
    std::optional<std::string> error;
  };
  std::vector<Case> cases;
  cases.push_back({"all applied", {update("x"), update(std::nullopt), statement("DELETE FROM t WHERE id = @P1", std::nullopt)}, {}});
  cases.push_back({"the third of five fails",
                   {update("a"), update("b"), statement("INSERT INTO t (id) VALUES (@P1)", std::nullopt), update("c"), update("d")},
                   "The INSERT statement conflicted with the FOREIGN KEY constraint \"fk_t\"."});
  cases.push_back({"a row gone meanwhile", {update("a"), statement("DELETE FROM t WHERE id = @P1", 1)},
                   "Expected to change 1 row(s) but 0 matched. Nothing was saved; the row may have been changed or deleted "
                   "by someone else."});
  cases.push_back({"the source stops", {update("a"), std::unexpected(AppError::cancelled("The apply was cancelled."))},
                   "The apply was cancelled."});
  cases.push_back({"nothing to do", {}, {}});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer fake({}, kScript);
    auto session = SqlServerSession::open(fake.request());
    ASSERT_TRUE(session) << session.error().message;
    const std::size_t statements = c.items.size();
    auto applied = (*session)->apply_changes("shop", planned_source(std::move(c.items)));
    std::vector<std::string> batches;
    for (const auto& b : fake.texts("batch", "sql")) {
      if (b.find("TRANSACTION") != std::string::npos) batches.push_back(b);
    }
    if (!c.error) {
      ASSERT_TRUE(applied) << applied.error().message;
      EXPECT_EQ(batches, (std::vector<std::string>{"SET XACT_ABORT ON; BEGIN TRANSACTION", "COMMIT TRANSACTION"}));
      EXPECT_EQ(fake.texts("rpc", "sql").size(), statements);
      continue;
    }
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().message, *c.error);
    EXPECT_EQ(batches, (std::vector<std::string>{"SET XACT_ABORT ON; BEGIN TRANSACTION",
                                                 "IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION"}));
  }
}

TEST(SqlServerEdits, TheEditConnectionIsParkedPerDatabase) {
  FakeServer fake({}, kScript);
  auto session = SqlServerSession::open(fake.request());
  ASSERT_TRUE(session) << session.error().message;
  const auto logins = [&] { return fake.texts("login", "database"); };
  const auto once = [] { return planned_source({update(std::nullopt)}); };
  ASSERT_TRUE((*session)->apply_changes("shop", once()));
  ASSERT_TRUE((*session)->apply_changes("shop", once()));
  EXPECT_EQ(logins(), (std::vector<std::string>{"", "shop"}));
  ASSERT_TRUE((*session)->apply_changes("tempdb", once()));
  EXPECT_EQ(logins(), (std::vector<std::string>{"", "shop", "tempdb"}));
  // A NULL value travels as NULL, not as an empty text.
  bool null_sent = false;
  for (const auto& e : fake.log()) {
    if (const json::Value* p = e.find("params"); p && p->is_array() && !p->as_array().empty()) {
      null_sent = null_sent || p->as_array()[0].is_null();
    }
  }
  EXPECT_TRUE(null_sent);

  FakeServer other({}, kScript);
  ConnectRequest read_only = other.request();
  read_only.config.read_only = true;
  auto guarded = SqlServerSession::open(read_only);
  ASSERT_TRUE(guarded);
  auto refused = (*guarded)->apply_changes("shop", planned_source({}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::permission);
  EXPECT_EQ(other.texts("login", "database").size(), 1u);
}

}  // namespace
}  // namespace cv::sqlserver
