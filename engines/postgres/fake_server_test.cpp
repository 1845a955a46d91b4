// Sessions against the protocol fake, for servers that cannot run here:
// CockroachDB, Redshift, Greenplum, PostgreSQL 9.6 and a hot standby.
#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/dialect/sql_dialect.hpp"
#include "core/engine/user_admin.hpp"
#include "engines/postgres/pg_testing.hpp"
#include "engines/postgres/session.hpp"

namespace cv::postgres {
namespace {

using pgtest::FakePgServer;
using pgtest::probe_answers;
using ::testing::Contains;
using ::testing::Not;

// Each test loads a FakePgServer with canned answers, opens a PgSession on it and checks both what
// the session reports and what the fake recorded. session_answers joins the probe answers for one
// version string with a few common statements; a test that needs an unusual reply edits that list
// before building the fake from it. Afterwards fake.statements() gives the SQL that arrived and
// startups() the parameters of each connection, so both are read once the session has done its
// work.
constexpr const char* kCockroach =
    "CockroachDB CCL v23.1.11 (x86_64-pc-linux-gnu, built 2023/09/27, go1.19.10)";
// Names PostgreSQL 8.0.2 first and Redshift 1.0.77467 last; the version shown to the user is
// expected to come from the last part.
constexpr const char* kRedshift =
    "PostgreSQL 8.0.2 on i686-pc-linux-gnu, compiled by GCC gcc (GCC) 3.4.2 20041017 (Red Hat "
    "3.4.2-6.fc3), "
    "Redshift 1.0.77467";

// Both lists are taken by value, so the caller's copies stay as they were. The first list keeps
// its positions at the front, which lets a test address a probe answer by index.
std::vector<FakePgServer::Answer> with(std::vector<FakePgServer::Answer> answers,
                                       std::vector<FakePgServer::Answer> more) {
  answers.insert(answers.end(), more.begin(), more.end());
  return answers;
}

// The time-outs are in milliseconds, so 30000 answers a 30 second limit. Both spellings are
// needed: execute sends the form with =, while opening the catalog client sends the one with TO.
const FakePgServer::Answer kSetAnswers[] = {
    {"SET statement_timeout = 0", {}, {}, "SET"},
    {"SET statement_timeout = 30000", {}, {}, "SET"},
    {"SET statement_timeout TO 60000", {}, {}, "SET"},
    {"SELECT 1", {"?column?"}, {{std::string("1")}}, "SELECT 1"},
};

std::vector<FakePgServer::Answer> session_answers(const char* version) {
  return with(probe_answers(version),
              std::vector<FakePgServer::Answer>(std::begin(kSetAnswers), std::end(kSetAnswers)));
}

// Returns the parameters in the order the connections were recorded, so index 0 is the session's
// own and index 1 the catalog's. Every event must carry an event string and each startup its
// params, since both are dereferenced unchecked.
std::vector<json::Value> startups(const FakePgServer& fake) {
  std::vector<json::Value> out;
  for (const json::Value& e : fake.events()) {
    if (e.find("event")->as_string() == "startup") out.push_back(*e.find("params"));
  }
  return out;
}

// Tells a parameter that was not sent (nullopt) from one sent with an empty value.
std::optional<std::string> param(const json::Value& params, std::string_view key) {
  const json::Value* v = params.find(key);
  if (!v) return std::nullopt;
  return v->as_string();
}

// A catalog that offers account administration on every server.
class AdminCatalog : public CatalogQueries, public UserAdmin {
 public:
  // The catalog is its own administrator, so the pointer is valid only as long as the catalog
  // lives.
  UserAdmin* user_admin() override { return this; }
  AccountModel account_model() const override { return {}; }
  Result<AccountListing> list_accounts() override { return AccountListing{}; }
  Result<AccountPrivileges> account_privileges(const AccountRef&, std::string_view) override {
    return AccountPrivileges{};
  }
  Result<void> apply_statements(std::string_view, std::span<const std::string>,
                                std::uint32_t) override {
    return {};
  }
};

// Passed to PgSession::open as the catalog maker; it ignores the context and builds a new catalog
// on each call.
std::unique_ptr<CatalogQueries> admin_catalog(CatalogContext&) {
  return std::make_unique<AdminCatalog>();
}

TEST(FakeServer, OffersNoAccountAdministrationOnRedshift) {
  FakePgServer redshift(session_answers(kRedshift));
  Result<std::shared_ptr<PgSession>> rs =
      PgSession::open(redshift.request(EngineKind::redshift), &admin_catalog);
  ASSERT_TRUE(rs) << rs.error().message;
  // The catalog does offer an administrator here, so the null can only come from the session
  // holding it back for Redshift.
  EXPECT_EQ((*rs)->user_admin(), nullptr);

  FakePgServer cockroach(session_answers(kCockroach));
  Result<std::shared_ptr<PgSession>> crdb =
      PgSession::open(cockroach.request(EngineKind::cockroachdb), &admin_catalog);
  ASSERT_TRUE(crdb) << crdb.error().message;
  // The counter-check: with the same catalog maker another family does get the administrator, so
  // the null above is not merely a catalog that was never used.
  EXPECT_NE((*crdb)->user_admin(), nullptr);
}

TEST(FakeServer, OpensACockroachDbSessionWithItsOwnProbe) {
  FakePgServer fake(session_answers(kCockroach));
  Result<std::shared_ptr<PgSession>> session =
      PgSession::open(fake.request(EngineKind::cockroachdb));
  ASSERT_TRUE(session) << session.error().message;
  const ServerInfo& info = (*session)->server_info();
  EXPECT_EQ(info.engine, EngineKind::cockroachdb);
  // Cut from "CockroachDB CCL v23.1.11 (...)": the edition, the v and the build details are
  // dropped.
  EXPECT_EQ(info.version, "CockroachDB 23.1.11");
  EXPECT_EQ(info.user, "fake");
  // The database comes from the server's answer, not from the request: the start-up below asks for
  // defaultdb, yet the session reports fakedb.
  EXPECT_EQ(info.database, "fakedb");
  EXPECT_EQ(info.tls, std::nullopt);
  EXPECT_EQ((*session)->family(), ServerFamily::cockroachdb);
  EXPECT_FALSE((*session)->legacy_server());
  // Compares addresses, so it must be the shared PostgreSQL dialect object itself, not an equal
  // copy.
  EXPECT_EQ(&(*session)->dialect(), &postgres_dialect());

  const std::vector<std::string> sent = fake.statements();
  // The whole list is compared, so any additional statement sent while opening, such as a time-out
  // or a recovery check, fails the test.
  EXPECT_EQ(sent, (std::vector<std::string>{
                      "SELECT pg_catalog.version()", "SELECT current_user::text, current_database()::text"}));
  const std::vector<json::Value> opened = startups(fake);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(param(opened[0], "database"), "defaultdb");
  EXPECT_EQ(param(opened[0], "application_name"), "Corvalith");
  EXPECT_EQ(param(opened[0], "options"), std::nullopt);
}

TEST(FakeServer, RedshiftGetsItsDialectAndNoStartupOptions) {
  FakePgServer fake(session_answers(kRedshift));
  ConnectRequest request = fake.request(EngineKind::redshift);
  // Read-only is on so that the check for absent options covers the case that would otherwise call
  // for one.
  request.config.read_only = true;
  Result<std::shared_ptr<PgSession>> opened = PgSession::open(request);
  ASSERT_TRUE(opened) << opened.error().message;
  PgSession& session = **opened;
  EXPECT_EQ(session.server_info().version, "Amazon Redshift 1.0.77467");
  EXPECT_EQ(session.family(), ServerFamily::redshift);
  EXPECT_TRUE(session.legacy_server());
  EXPECT_EQ(&session.dialect(), &redshift_dialect());
  EXPECT_EQ(session.dialect().max_parameters(), 32767u);
  EXPECT_EQ(session.dialect().copy_structure_clause(), "INCLUDING DEFAULTS");
  EXPECT_EQ(session.dialect().identity_clause(), " IDENTITY(1, 1)");
  EXPECT_EQ(session.dialect().flavor(), Flavor::postgres);
  EXPECT_EQ(session.user_admin(), nullptr);

  // Opens a second connection, which is why two start-ups are expected; it has to run before they
  // are collected.
  ASSERT_TRUE(session.catalog_client(""));
  const std::vector<json::Value> started = startups(fake);
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(param(started[0], "database"), "dev");
  for (const json::Value& s : started) EXPECT_EQ(param(s, "options"), std::nullopt);
  EXPECT_EQ(param(started[1], "application_name"), "Corvalith (catalog)");
  EXPECT_THAT(fake.statements(), Contains("SET statement_timeout TO 60000"));
}

// Redshift takes no read-only start-up option, so the engine refuses writes
// itself, before anything reaches the server.
TEST(FakeServer, RefusesWritesOnAReadOnlyRedshiftConnectionItself) {
  FakePgServer fake(session_answers(kRedshift));
  ConnectRequest request = fake.request(EngineKind::redshift);
  request.config.read_only = true;
  Result<std::shared_ptr<PgSession>> opened = PgSession::open(request);
  ASSERT_TRUE(opened) << opened.error().message;
  PgSession& session = **opened;

  const Result<StatementResult> write = session.execute("INSERT INTO sales VALUES (1)", {}, 10, 0);
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().kind, ErrorKind::permission);
  EXPECT_EQ(write.error().message, "This connection is read-only.");
  EXPECT_EQ(write.error().action, "Edit the connection and turn off Read-only to change data.");
  // The supplier yields no item at all, so the refusal cannot depend on the content of an edit.
  const Result<void> edit = session.apply_changes("", [] { return std::optional<PlannedItem>(); });
  ASSERT_FALSE(edit);
  EXPECT_EQ(edit.error().message, "This connection is read-only.");
  const Result<ResultPage> page = session.query_page("", "DELETE FROM sales", {}, CellLimits{});
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().kind, ErrorKind::permission);

  // A read must still pass after three refusals, which shows that the session stays usable and
  // that the fake does record what reaches it.
  const Result<StatementResult> read = session.execute("SELECT 1", {}, 10, 0);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->page->rows[0][0], Cell::text("1"));
  const std::vector<std::string> sent = fake.statements();
  EXPECT_THAT(sent, Not(Contains("INSERT INTO sales VALUES (1)")));
  EXPECT_THAT(sent, Not(Contains("DELETE FROM sales")));
  // No transaction was begun either, so apply_changes stopped before its first statement.
  EXPECT_THAT(sent, Not(Contains("START TRANSACTION")));

  // The true asks for a measured plan. The statement is a plain read, so the error is unsupported
  // rather than the permission error that writes get.
  const Result<ExplainResult> measured = session.explain("SELECT 1", {}, true, 0);
  ASSERT_FALSE(measured);
  EXPECT_EQ(measured.error().kind, ErrorKind::unsupported);
  EXPECT_EQ(measured.error().message,
            "Amazon Redshift cannot run a statement to measure its plan (no EXPLAIN ANALYZE); "
            "Explain shows the "
            "estimated plan.");
}

TEST(FakeServer, SendsTheStatementTimeoutOnlyWhenItChanges) {
  FakePgServer fake(session_answers(kCockroach));
  Result<std::shared_ptr<PgSession>> opened =
      PgSession::open(fake.request(EngineKind::cockroachdb));
  ASSERT_TRUE(opened) << opened.error().message;
  // Traced: the first 30 sends 30000, the second sends nothing, the first 0 sends 0 to lift the
  // limit, the last sends nothing. Four runs thus give two SET statements.
  for (std::uint32_t timeout : {30u, 30u, 0u, 0u})
    ASSERT_TRUE((*opened)->execute("SELECT 1", {}, 10, timeout));
  std::vector<std::string> sets;
  for (const std::string& s : fake.statements()) {
    if (s.starts_with("SET statement_timeout")) sets.push_back(s);
  }
  EXPECT_EQ(sets, (std::vector<std::string>{"SET statement_timeout = 30000",
                                            "SET statement_timeout = 0"}));
}

TEST(FakeServer, ProbesAPre10ServerWithoutTheTlsView) {
  FakePgServer fake(session_answers("PostgreSQL 9.6.24 on x86_64-pc-linux-gnu, compiled by gcc"));
  Result<std::shared_ptr<PgSession>> opened = PgSession::open(fake.request(EngineKind::postgres));
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_TRUE((*opened)->legacy_server());
  EXPECT_EQ((*opened)->server_info().version, "PostgreSQL 9.6.24");
  EXPECT_EQ((*opened)->server_info().tls, std::nullopt);
  // The probe carries a typed NULL right after the recovery column, in line with the empty tls
  // above.
  EXPECT_THAT(fake.statements(), Contains(::testing::HasSubstr("pg_is_in_recovery(), CAST(NULL AS pg_catalog.text)")));
}

TEST(FakeServer, ShowsGreenplumWithItsPostgresVersion) {
  FakePgServer fake(
      session_answers("PostgreSQL 12.12 (Greenplum Database 7.1.0 build commit:1234) on x86_64"));
  Result<std::shared_ptr<PgSession>> opened = PgSession::open(fake.request(EngineKind::greenplum));
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ((*opened)->family(), ServerFamily::greenplum);
  // The server's text has the PostgreSQL version outside and Greenplum's in the brackets; the
  // display swaps them.
  EXPECT_EQ((*opened)->server_info().version, "Greenplum 7.1.0 (PostgreSQL 12.12)");
  EXPECT_EQ((*opened)->server_info().engine, EngineKind::greenplum);
}

TEST(FakeServer, MarksAHotStandbyReadOnly) {
  std::vector<FakePgServer::Answer> answers = session_answers("PostgreSQL 15.4 on x86_64");
  for (FakePgServer::Answer& a : answers) {
    // The fourth column of the probe's row holds the recovery flag, and t is PostgreSQL's text for
    // true. The answer is found by its SQL, so its place in the list does not matter.
    if (a.sql.find("pg_is_in_recovery") != std::string::npos) a.rows[0][3] = "t";
  }
  FakePgServer fake(answers);
  Result<std::shared_ptr<PgSession>> opened = PgSession::open(fake.request(EngineKind::postgres));
  ASSERT_TRUE(opened) << opened.error().message;
  // The request did not ask for read-only; the flag follows from the recovery state alone.
  EXPECT_TRUE((*opened)->server_info().read_only);
}

TEST(FakeServer, FailsTheOpenWhenAProbeAnswersNothingOrSomethingElse) {
  std::vector<FakePgServer::Answer> empty = session_answers(kCockroach);
  // The index relies on with() keeping the probe answers first, and must belong to a probe that a
  // CockroachDB session sends, or the open would succeed.
  empty[1].rows.clear();
  FakePgServer no_row(empty);
  const Result<std::shared_ptr<PgSession>> missing =
      PgSession::open(no_row.request(EngineKind::cockroachdb));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::server);

  std::vector<FakePgServer::Answer> odd = session_answers("PostgreSQL 15.4 on x86_64");
  for (FakePgServer::Answer& a : odd) {
    // Neither t nor f, so the flag cannot be read as a boolean; the open must fail instead of
    // assuming a value.
    if (a.sql.find("pg_is_in_recovery") != std::string::npos) a.rows[0][3] = "maybe";
  }
  FakePgServer unreadable(odd);
  const Result<std::shared_ptr<PgSession>> bad =
      PgSession::open(unreadable.request(EngineKind::postgres));
  ASSERT_FALSE(bad);
  // An unreadable value counts as internal, whereas the missing row above counts as a server
  // error.
  EXPECT_EQ(bad.error().kind, ErrorKind::internal);
  EXPECT_EQ(bad.error().message, "The server's answer to the connection probe could not be read.");
}

TEST(FakeServer, ReportsAServerWithoutTlsUnderRequire) {
  FakePgServer fake(session_answers(kCockroach));
  ConnectRequest request = fake.request(EngineKind::cockroachdb);
  // Under require the open must fail when TLS is refused, not carry on unencrypted.
  request.config.ssl_mode = SslMode::require;
  const Result<std::shared_ptr<PgSession>> opened = PgSession::open(request);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind, ErrorKind::tls);
  EXPECT_EQ(
      opened.error().action,
      "The server does not accept TLS. Choose SSL mode `disable` only if this network is trusted.");
}

}  // namespace
}  // namespace cv::postgres
