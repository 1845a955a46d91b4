// Accounts, roles and privileges: the row rules alone, then listings,
// grants and account statements on a real server, and the JSON forms of
// the account records.
#include "engines/mysql/users.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/dialect/sql_dialect.hpp"
#include "core/json/writer.hpp"
#include "engines/mysql/mariadb_test_env.hpp"
#include "engines/mysql/session.hpp"

namespace cv::mysql {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Gives a cell its string form, so the row readers below go through the string branch of
// mysql_cell_text.
Value text(const char* t) { return std::string(t); }

// Lays out ten cells in the column order of account_query: name, host, locked, expired, plugin,
// four limits and the role flag. The cells that the tests vary are parameters. The last two limits
// are deliberately no numbers, "x" and NULL, to show what the integer reader makes of them.
Row account_row(const char* user, Value host, Value locked, Value expired, Value is_role) {
  return {text(user), std::move(host), std::move(locked), std::move(expired), text("mysql_native_password"),
          text("1"), text("2"), text("x"), NullValue{}, std::move(is_role)};
}

TEST(AccountFromRow, ReadsFlagsLimitsAndMemberships) {
  // Only the first pair has app@% as its member, so "writer" must not turn up in the result. Roles
  // carry no host here, the form membership_from_row gives for an empty host cell.
  const std::vector<RoleMembership> memberships{
      {AccountRef{"app", "%"}, AccountRef{"reader", std::nullopt}},
      {AccountRef{"other", "%"}, AccountRef{"writer", std::nullopt}},
  };
  const AccountRef current{"app", "%"};
  const AccountInfo app = account_from_row(account_row("app", text("%"), text("N"), text("N"), text("N")),
                                           memberships, current);
  EXPECT_EQ(app.host, "%");
  EXPECT_FALSE(app.role);
  // The comparison is with an optional: it fails on an unset value as well as on true, so it
  // proves that the "N" cell was read.
  EXPECT_EQ(app.locked, false);
  EXPECT_EQ(app.password_expired, false);
  EXPECT_EQ(app.auth_plugin, "mysql_native_password");
  // "1" and "2" parse as they stand, while mysql_cell_int gives 0 for "x" and for NULL. The four
  // cells therefore become 1, 2, 0, 0.
  EXPECT_EQ(app.limits, (ResourceLimits{1, 2, 0, 0}));
  EXPECT_THAT(app.member_of, ElementsAre(AccountRef{"reader", std::nullopt}));
  EXPECT_TRUE(app.current);
  EXPECT_FALSE(app.system);
  EXPECT_TRUE(app.flags.empty());
  EXPECT_FALSE(app.connection_limit || app.valid_until);

  // A role of MariaDB: empty host, held by someone.
  const AccountInfo reader =
      account_from_row(account_row("reader", text(""), NullValue{}, NullValue{}, text("N")), memberships, current);
  // The empty host cell becomes no host. Without that step the account would not equal the
  // host-less role in the memberships, and the next check would fail.
  EXPECT_FALSE(reader.host);
  // The role cell says "N", so the answer comes from the membership loop: a name that stands as
  // the role of a pair is a role.
  EXPECT_TRUE(reader.role);
  // The lock is assigned from flag_cell whatever the cell holds, so NULL reads as false and not as
  // unknown.
  EXPECT_EQ(reader.locked, false);
  // Here the optional itself must be empty: password_expired is set only when the cell has text,
  // so NULL stays unknown, unlike the lock above.
  EXPECT_FALSE(reader.password_expired);
  EXPECT_FALSE(reader.current);

  // MySQL's locked, expired, password-less test counts without holders.
  EXPECT_TRUE(account_from_row(account_row("r", text("%"), text("Y"), text("Y"), text("1")), {}, current).role);
  // The prefix alone decides on a system account; the host and the flags play no part.
  EXPECT_TRUE(account_from_row(account_row("mysql.sys", text("localhost"), text("Y"), text("N"), text("0")), {}, current).system);
  EXPECT_TRUE(account_from_row(account_row("mariadb.sys", text("localhost"), text("Y"), text("N"), text("0")), {}, current).system);
  // The prefix is compared with case, so "MySQL." is an ordinary name.
  EXPECT_FALSE(account_from_row(account_row("MySQL.x", text("h"), text("N"), text("N"), text("0")), {}, current).system);
}

TEST(ShowGrantsAccount, QuotesNameAndHost) {
  EXPECT_EQ(show_grants_account(AccountRef{"app", "%"}), "`app`@`%`");
  // A backtick inside the name is doubled, and an account without a host gets no "@" part at all.
  EXPECT_EQ(show_grants_account(AccountRef{"we`ird", std::nullopt}), "`we``ird`");
  EXPECT_EQ(grantee_text(AccountRef{"app", "%"}), "'app'@'%'");
  // Unlike the SHOW GRANTS form, the grantee keeps its "@" and an empty quoted host when there is
  // none, since it is compared as a whole string with the GRANTEE column.
  EXPECT_EQ(grantee_text(AccountRef{"role", std::nullopt}), "'role'@''");
}

TEST(GrantsFromRows, GroupsByLevelDatabaseAndObject) {
  // The rows stand in the query's order of level, database and object. The six rows fold into
  // three entries: one for the server, one for database d with two privileges, and one for table
  // d.t with two of its three rows.
  const std::vector<Row> rows{
      {text("0"), NullValue{}, NullValue{}, text("PROCESS"), text("NO")},
      {text("1"), text("d"), NullValue{}, text("SELECT"), text("YES")},
      {text("1"), text("d"), NullValue{}, text("INSERT"), text("NO")},
      {text("2"), text("d"), text("t"), text("UPDATE"), text("NO")},
      {text("2"), text("d"), text("t"), text("UPDATE"), text("NO")},
      {text("2"), text("d"), text("t"), text("UPDATE"), text("YES")},
  };
  const std::vector<GrantEntry> grants = grants_from_rows(rows);
  ASSERT_EQ(grants.size(), 3u);
  EXPECT_EQ(grants[0].level, PrivilegeLevel::server);
  // NULL cells leave database and object unset, the kind is filled for tables only, and the reader
  // does not touch the schema.
  EXPECT_FALSE(grants[0].database || grants[0].object || grants[0].object_kind || grants[0].schema);
  EXPECT_EQ(grants[1].level, PrivilegeLevel::database);
  // Privileges keep the order of their rows, and "YES" in the last cell becomes the grantable
  // flag.
  EXPECT_THAT(grants[1].privileges, ElementsAre(GrantedPrivilege{"SELECT", true}, GrantedPrivilege{"INSERT", false}));
  EXPECT_EQ(grants[2].level, PrivilegeLevel::table);
  EXPECT_EQ(grants[2].object_kind, "table");
  EXPECT_EQ(grants[2].object, "t");
  // A privilege is dropped only when both its name and its grantable flag are already there. The
  // second UPDATE/NO row goes, while UPDATE/YES differs in the flag and stays.
  EXPECT_THAT(grants[2].privileges, ElementsAre(GrantedPrivilege{"UPDATE", false}, GrantedPrivilege{"UPDATE", true}));
}

// Compares whole JSON texts, so a renamed, moved or missing key fails the test. Unset optionals
// must be written as null and empty lists as [], not left out.
TEST(AccountRecordsJson, WriteEveryKeyInOrder) {
  AccountInfo a;
  a.name = "app";
  a.host = "%";
  a.member_of = {AccountRef{"reader", std::nullopt}};
  a.locked = false;
  a.limits = ResourceLimits{1, 2, 3, 4};
  a.current = true;
  AccountListing listing{{a}, {"Role memberships: denied"}};
  EXPECT_EQ(json::to_json(listing),
            "{\"accounts\":[{\"name\":\"app\",\"host\":\"%\",\"role\":false,\"flags\":[],"
            "\"connection_limit\":null,\"valid_until\":null,\"member_of\":[{\"name\":\"reader\",\"host\":null}],"
            "\"locked\":false,\"password_expired\":null,\"auth_plugin\":null,\"limits\":"
            "{\"max_queries_per_hour\":1,\"max_updates_per_hour\":2,\"max_connections_per_hour\":3,"
            "\"max_user_connections\":4},\"system\":false,\"current\":true}],"
            "\"unavailable\":[\"Role memberships: denied\"]}");
  AccountPrivileges privileges;
  GrantEntry grant;
  grant.level = PrivilegeLevel::table;
  grant.database = "d";
  grant.object = "t";
  grant.object_kind = "table";
  grant.privileges = {GrantedPrivilege{"SELECT", true}};
  privileges.grants = {grant};
  // The empty privilege list and the unset schema check that such an entry still writes both keys.
  privileges.default_privileges = {DefaultPrivilegeEntry{"owner", std::nullopt, "tables", {}}};
  privileges.owned = {OwnedSummary{std::nullopt, 2, 3}};
  privileges.statements = {"GRANT SELECT ON `d`.`t` TO `app`@`%`"};
  EXPECT_EQ(json::to_json(privileges),
            "{\"grants\":[{\"level\":\"table\",\"database\":\"d\",\"schema\":null,\"object\":\"t\","
            "\"object_kind\":\"table\",\"privileges\":[{\"privilege\":\"SELECT\",\"grantable\":true}]}],"
            "\"default_privileges\":[{\"owner\":\"owner\",\"schema\":null,\"object_type\":\"tables\","
            "\"privileges\":[]}],\"owned\":[{\"database\":null,\"owned\":2,\"privileges\":3}],"
            "\"statements\":[\"GRANT SELECT ON `d`.`t` TO `app`@`%`\"],\"unavailable\":[]}");
}

// --- Against the server -------------------------------------------------------

class MariaDbUsers : public ::testing::Test {
 protected:
  void SetUp() override {
    CV_REQUIRE_MARIADB(env);
    env_ = *env;
    db_ = std::make_unique<testing::ScratchDatabase>(env_, "users");
    // Users and roles belong to the whole server and not to the scratch database, so the process
    // id keeps runs that share a server apart.
    suffix_ = fmt::format("{}", ::getpid());
    role_ = "cvt_role_" + suffix_;
    user_ = "cvt_user_" + suffix_;
    db_->run_in({"CREATE TABLE t (id INT)"});
    // Accounts left behind under the same names would make the CREATE statements fail. The names
    // must be set before this call, as cleanup builds its statements from them.
    cleanup();
    db_->run(fmt::format("CREATE ROLE {}", role_));
    // The hourly limit of 7 and the lock are read back by the listing test.
    db_->run(fmt::format("CREATE USER '{}'@'127.0.0.1' IDENTIFIED BY 'user-pw' WITH MAX_QUERIES_PER_HOUR 7 "
                         "ACCOUNT LOCK",
                         user_));
    // The role and the three grants after it give the user a membership and one entry on each
    // level: database, table and server. The tests below count on exactly these.
    db_->run(fmt::format("GRANT {} TO '{}'@'127.0.0.1'", role_, user_));
    db_->run(fmt::format("GRANT SELECT, INSERT ON `{}`.* TO '{}'@'127.0.0.1'", db_->name(), user_));
    db_->run(fmt::format("GRANT UPDATE ON `{}`.t TO '{}'@'127.0.0.1' WITH GRANT OPTION", db_->name(), user_));
    db_->run(fmt::format("GRANT PROCESS ON *.* TO '{}'@'127.0.0.1'", user_));
    auto session = testing::open_in(env_, db_->name());
    // A fatal failure here keeps the test body from running with a null session_; TearDown still
    // runs.
    ASSERT_TRUE(session) << session.error().message;
    session_ = std::move(*session);
  }
  void TearDown() override {
    // TearDown also follows a SetUp that stopped early, when db_ may still be null.
    if (db_) cleanup();
  }
  // Runs before and after each test, hence IF EXISTS throughout. It also drops the cvt_new_
  // account that single tests create, so a test that stops halfway leaves none behind.
  void cleanup() {
    db_->run(fmt::format("DROP USER IF EXISTS '{}'@'127.0.0.1'", user_));
    db_->run(fmt::format("DROP USER IF EXISTS 'cvt_new_{}'@'127.0.0.1'", suffix_));
    db_->run(fmt::format("DROP ROLE IF EXISTS {}", role_));
  }

  // Returns the first account of that name, whatever its host, or null. The pointer leads into the
  // listing and is good only as long as the listing lives unchanged.
  const AccountInfo* find(const AccountListing& listing, const std::string& name) {
    for (const AccountInfo& a : listing.accounts) {
      if (a.name == name) return &a;
    }
    return nullptr;
  }

  testing::MariaDbEnv env_;
  std::unique_ptr<testing::ScratchDatabase> db_;
  // Declared after db_, so it is destroyed first: the fixture lets go of its session before the
  // scratch database object goes.
  std::shared_ptr<MySqlSession> session_;
  std::string suffix_, role_, user_;
};

TEST_F(MariaDbUsers, OffersTheMySqlAccountModelWithRoles) {
  const AccountModel model = session_->account_model();
  EXPECT_EQ(model, mysql_account_model(true));
  ASSERT_EQ(model.levels.size(), 3u);
  EXPECT_EQ(model.levels[0].privileges.size(), 24u);
  // The C++ literal stands for a'b\c. The password comes back as it went in, so quoting it is left
  // to whoever writes the statement.
  auto encoded = session_->encode_password("a'b\\c");
  ASSERT_TRUE(encoded);
  EXPECT_EQ(*encoded, "a'b\\c");
}

TEST_F(MariaDbUsers, ListsAccountsRolesAndMemberships) {
  auto listing = session_->list_accounts();
  ASSERT_TRUE(listing) << listing.error().message;
  // A refused account or role query would leave a note here, so an empty list shows that the
  // checks below see the full listing.
  EXPECT_TRUE(listing->unavailable.empty());
  const AccountInfo* me = find(*listing, env_.user);
  ASSERT_NE(me, nullptr);
  EXPECT_TRUE(me->current);
  EXPECT_EQ(me->host, "127.0.0.1");
  const AccountInfo* role = find(*listing, role_);
  ASSERT_NE(role, nullptr);
  EXPECT_TRUE(role->role);
  EXPECT_FALSE(role->host);
  const AccountInfo* user = find(*listing, user_);
  ASSERT_NE(user, nullptr);
  // Holding a role does not make the user one: it is the member of its pair, not the role.
  EXPECT_FALSE(user->role);
  EXPECT_EQ(user->locked, true);
  EXPECT_EQ(user->password_expired, false);
  EXPECT_EQ(user->auth_plugin, "mysql_native_password");
  ASSERT_TRUE(user->limits);
  EXPECT_EQ(user->limits->max_queries_per_hour, 7);
  // The MariaDB role query selects '' as the role's host, which membership_from_row turns into no
  // host.
  EXPECT_THAT(user->member_of, ElementsAre(AccountRef{role_, std::nullopt}));
  const AccountInfo* system = find(*listing, "mariadb.sys");
  ASSERT_NE(system, nullptr);
  EXPECT_TRUE(system->system);
  // The built-in accounts come last.
  EXPECT_EQ(listing->accounts.back().name, "mariadb.sys");
}

TEST_F(MariaDbUsers, AnAccountWithoutAccessToMysqlSeesOnlyItself) {
  const std::string name = "cvt_new_" + suffix_;
  // The account gets no grants, so the server refuses its read of mysql.user and list_accounts
  // takes its fallback path.
  db_->run(fmt::format("CREATE USER '{}'@'127.0.0.1' IDENTIFIED BY 'new-pw'", name));
  ConnectRequest r = testing::mariadb_request(env_);
  r.config.username = name;
  r.password = "new-pw";
  auto limited = MySqlSession::open(r);
  ASSERT_TRUE(limited) << limited.error().message;
  auto listing = (*limited)->list_accounts();
  ASSERT_TRUE(listing) << listing.error().message;
  // The single entry is built from CURRENT_USER(), split into name and host, and not from a row of
  // mysql.user.
  ASSERT_EQ(listing->accounts.size(), 1u);
  const AccountInfo& self = listing->accounts[0];
  EXPECT_EQ(self.name, name);
  EXPECT_EQ(self.host, "127.0.0.1");
  EXPECT_TRUE(self.current);
  EXPECT_FALSE(self.role || self.system);
  // The fallback fills only name, host and the current flag. The lock must be unset here, not
  // false, because nobody could read it.
  EXPECT_FALSE(self.locked || self.password_expired || self.auth_plugin || self.limits);
  // There is one note and not two: the refused account query returns before the role query is
  // sent.
  ASSERT_EQ(listing->unavailable.size(), 1u);
  EXPECT_THAT(listing->unavailable[0],
              StartsWith("Other accounts need SELECT on the mysql system database: SELECT command denied"));
  (void)(*limited)->close();
}

TEST_F(MariaDbUsers, ReadsGrantsFromThePrivilegeTablesAndShowGrants) {
  auto privileges = session_->account_privileges(AccountRef{user_, "127.0.0.1"}, "");
  ASSERT_TRUE(privileges) << privileges.error().message;
  EXPECT_TRUE(privileges->unavailable.empty());
  // The query orders by level, so the entries can be addressed by index: PROCESS on the server,
  // SELECT and INSERT on the database, UPDATE on the table. USAGE is filtered out by the query.
  ASSERT_EQ(privileges->grants.size(), 3u);
  EXPECT_EQ(privileges->grants[0].level, PrivilegeLevel::server);
  EXPECT_THAT(privileges->grants[0].privileges, ElementsAre(GrantedPrivilege{"PROCESS", false}));
  EXPECT_EQ(privileges->grants[1].level, PrivilegeLevel::database);
  EXPECT_EQ(privileges->grants[1].database, db_->name());
  // Only the count is checked, as the query does not order the privileges within one database.
  EXPECT_EQ(privileges->grants[1].privileges.size(), 2u);
  EXPECT_EQ(privileges->grants[2].object, "t");
  EXPECT_THAT(privileges->grants[2].privileges, ElementsAre(GrantedPrivilege{"UPDATE", true}));
  // account_privileges fills neither of these two lists, so they stay empty for this engine.
  EXPECT_TRUE(privileges->default_privileges.empty() && privileges->owned.empty());
  ASSERT_FALSE(privileges->statements.empty());
  // The password hash of the grant line is masked.
  EXPECT_THAT(privileges->statements, Contains(HasSubstr("IDENTIFIED BY PASSWORD '***'")));
  // A native password hash is a star and forty upper-case hex digits; no statement may still carry
  // one after redact_secrets.
  for (const std::string& line : privileges->statements) {
    EXPECT_THAT(line, Not(::testing::ContainsRegex("\\*[0-9A-F]{40}")));
  }
  // The role shows up among the statements only: the privilege tables query reads no memberships.
  EXPECT_THAT(privileges->statements, Contains(HasSubstr(fmt::format("GRANT `{}` TO", role_))));

  // A role has no host, so this runs the bare backticked name through SHOW GRANTS and the grantee
  // form with an empty host through the privilege tables.
  auto role = session_->account_privileges(AccountRef{role_, std::nullopt}, "");
  ASSERT_TRUE(role) << role.error().message;
  EXPECT_TRUE(role->unavailable.empty());

  // The backtick in the name checks the doubling against a real server: the message below must
  // give the name back with a single one.
  auto missing = session_->account_privileges(AccountRef{"cvt_no`body", "%"}, "");
  ASSERT_TRUE(missing);
  // Only SHOW GRANTS complains about an unknown account. The privilege tables simply have no rows
  // for it, so there is no second note and the call as a whole succeeds.
  ASSERT_EQ(missing->unavailable.size(), 1u);
  EXPECT_THAT(missing->unavailable[0], StartsWith("SHOW GRANTS: There is no such grant defined for user 'cvt_no`body'"));
  EXPECT_TRUE(missing->grants.empty());
}

TEST_F(MariaDbUsers, AppliesStatementsUntilTheFirstFailure) {
  const std::string name = "cvt_new_" + suffix_;
  const SqlDialect& d = mysql_dialect();
  // A password with a quote and a backslash, written as the dialect does.
  const std::string password = "p'w\\d!";
  // The middle statement is misspelt on purpose. The one before it must last and the one after it
  // must not run.
  const std::vector<std::string> statements{
      fmt::format("CREATE USER {}@{} IDENTIFIED BY {}", d.quote_identifier(name), d.quote_identifier("127.0.0.1"),
                  d.string_literal(password)),
      "GRANT SELEC ON *.* TO nobody",
      fmt::format("GRANT SELECT ON *.* TO {}@{}", d.quote_identifier(name), d.quote_identifier("127.0.0.1")),
  };
  auto applied = session_->apply_statements("", statements, 0);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().kind, ErrorKind::syntax);
  // 1064 is the server's parse error. The connection survived it, so apply_statements hands the
  // error on unchanged, without the words about a change that may have been made.
  EXPECT_EQ(applied.error().code, "1064");
  // The first stays applied, with exactly that password; the third never ran.
  ConnectRequest r = testing::mariadb_request(env_);
  r.config.username = name;
  r.password = password;
  // Logging in proves the stored password character by character. It depends on apply_statements
  // taking NO_BACKSLASH_ESCAPES out of sql_mode before the literal is read.
  auto created = MySqlSession::open(r);
  ASSERT_TRUE(created) << created.error().message;
  auto privileges = session_->account_privileges(AccountRef{name, "127.0.0.1"}, "");
  ASSERT_TRUE(privileges);
  // The third statement would have shown as SELECT on the server level; a user that was merely
  // created has no entry.
  EXPECT_TRUE(privileges->grants.empty());
  (void)(*created)->close();

}

TEST_F(MariaDbUsers, TheStatementsConnectionNeverGoesBackToThePool) {
  // Record the connection that runs the account statements, then the one an
  // edit gets from the same pool: the first was closed, not handed back.
  const std::string record = fmt::format("INSERT INTO `{}`.t SELECT CONNECTION_ID()", db_->name());
  ASSERT_TRUE(session_->apply_statements("", std::vector<std::string>{record}, 0));
  std::vector<PlannedItem> items{PlannedStatement{record, {}, 1}};
  std::size_t next = 0;
  // The callback hands out one item per call and ends the change with nullopt; next lives outside
  // it to keep the place.
  ASSERT_TRUE(session_->apply_changes("", [&]() -> std::optional<PlannedItem> {
    if (next == items.size()) return std::nullopt;
    return items[next++];
  }));
  auto ids = session_->execute("SELECT COUNT(DISTINCT id), COUNT(*) FROM t", {}, 10, 0);
  ASSERT_TRUE(ids);
  // Two different ids mean two connections. Had the first gone back to the pool and been used
  // again, the distinct count would be 1; the plain count of 2 shows that both inserts arrived.
  EXPECT_EQ(ids->page->rows[0][0], Cell::number("2"));
  EXPECT_EQ(ids->page->rows[0][1], Cell::number("2"));
  // An empty change still works.
  EXPECT_TRUE(session_->apply_statements("", {}, 0));
}

}  // namespace
}  // namespace cv::mysql
