// Roles, privileges, account statements and SCRAM verifiers against the
// PostgreSQL 15 test server.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/engine/user_admin.hpp"
#include "engines/postgres/pg_testing.hpp"

namespace cv::postgres::catalog {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Checks the account administration of a live session: what admin() sets up on the server, users_
// must report, and what users_ applies, admin_value() must find. SetUp makes a schema under a
// unique name and opens a session, from which it borrows the UserAdmin. The same name prefixes
// each role a test creates, so tests sharing the server do not meet each other's roles. TearDown
// releases the session first and then drops the schema and the roles.
class AccountsServer : public pgtest::PgServerTest {
 protected:
  void SetUp() override {
    PgServerTest::SetUp();
    // A return from the base SetUp does not stop this one after a skip or a failure. Leaving here
    // keeps name_ empty, and TearDown takes that as nothing to drop.
    if (IsSkipped() || HasFailure()) return;
    name_ = pgtest::unique_name("cvacc");
    admin(fmt::format("CREATE SCHEMA {}", name_));
    session_ = open();
    ASSERT_TRUE(session_);
    users_ = session_->user_admin();
    // The tests dereference users_ without a check. A fatal failure in SetUp keeps GoogleTest from
    // running the test body.
    ASSERT_NE(users_, nullptr);
  }
  void TearDown() override {
    // users_ is borrowed from the session, so nothing after this line may use it.
    session_.reset();
    // GoogleTest runs TearDown even when SetUp skipped or failed.
    if (name_.empty()) return;
    admin(fmt::format("DROP SCHEMA {} CASCADE", name_));
    // Roles belong to the whole server, so DROP SCHEMA does not take them along. A test that
    // creates a role with a new suffix must add the suffix here, or the role stays on the server.
    for (std::string_view role : {"u", "grp", "lim", "new", "dup", "scram"}) {
      // DROP ROLE fails while the role still owns objects or holds grants, so DROP OWNED BY has to
      // come first. A test creates only some of the roles, hence the existence check.
      admin(
          fmt::format("DO $$BEGIN IF EXISTS (SELECT 1 FROM pg_roles WHERE rolname = '{0}_{1}') "
                      "THEN EXECUTE 'DROP OWNED BY "
                      "{0}_{1}'; EXECUTE 'DROP ROLE {0}_{1}'; END IF; END$$",
                      name_, role));
    }
  }
  // The text is a format string: {n} may stand in it any number of times, and a literal brace
  // would have to be doubled.
  void setup(std::string_view sql) { admin(fmt::format(fmt::runtime(sql), fmt::arg("n", name_))); }
  std::string role(std::string_view suffix) const { return fmt::format("{}_{}", name_, suffix); }

  std::string name_;
  std::shared_ptr<PgSession> session_;
  UserAdmin* users_ = nullptr;
};

TEST_F(AccountsServer, ListsRolesWithFlagsAndMemberships) {
  // The two limits are opposite cases: 0 is a real limit that admits no connection, while -1 is
  // PostgreSQL's value for no limit.
  setup(R"(
    CREATE ROLE {n}_grp NOLOGIN;
    CREATE ROLE {n}_u LOGIN CREATEDB CONNECTION LIMIT 0 VALID UNTIL '2100-01-01 00:00:00+00'
      IN ROLE {n}_grp;
    CREATE ROLE {n}_lim LOGIN CONNECTION LIMIT -1 NOINHERIT;
  )");
  Result<AccountListing> listing = users_->list_accounts();
  ASSERT_TRUE(listing) << listing.error().message;
  EXPECT_THAT(listing->unavailable, IsEmpty());
  const AccountInfo* u = nullptr;
  const AccountInfo* grp = nullptr;
  const AccountInfo* lim = nullptr;
  const AccountInfo* postgres = nullptr;
  // The start values make the order check hold when one of the two groups is empty. With plain
  // roles at 0 to 5 and system roles from 6 on, it compares 5 < 6; a system role at 2 would make
  // it 5 < 2 and fail.
  std::size_t last_plain = 0;
  std::size_t first_system = listing->accounts.size();
  for (std::size_t i = 0; i < listing->accounts.size(); ++i) {
    const AccountInfo& a = listing->accounts[i];
    // These pointers lead into listing->accounts, which must not change while they are used.
    if (a.name == role("u")) u = &a;
    if (a.name == role("grp")) grp = &a;
    if (a.name == role("lim")) lim = &a;
    if (a.name == "postgres") postgres = &a;
    EXPECT_EQ(a.system, a.name.starts_with("pg_"));
    if (a.system) {
      first_system = std::min(first_system, i);
    } else {
      last_plain = i;
    }
  }
  EXPECT_LT(last_plain, first_system);
  ASSERT_TRUE(u && grp && lim && postgres);
  EXPECT_FALSE(u->role);
  // ElementsAre also fixes the order of the flags. INHERIT was not asked for in the setup; it is
  // the default of CREATE ROLE.
  EXPECT_THAT(u->flags, ElementsAre(RoleFlag::login, RoleFlag::createdb, RoleFlag::inherit));
  EXPECT_EQ(u->connection_limit, 0);
  ASSERT_TRUE(u->valid_until);
  EXPECT_TRUE(u->valid_until->starts_with("2100-01-01")) << *u->valid_until;
  EXPECT_THAT(u->member_of, ElementsAre(AccountRef{role("grp"), std::nullopt}));
  EXPECT_FALSE(u->current);
  EXPECT_EQ(u->host, std::nullopt);
  EXPECT_EQ(u->locked, std::nullopt);
  EXPECT_TRUE(grp->role);
  EXPECT_THAT(lim->flags, ElementsAre(RoleFlag::login));
  // -1 is reported as no value, so a caller never sees it as a number.
  EXPECT_EQ(lim->connection_limit, std::nullopt);
  EXPECT_TRUE(postgres->current);
  EXPECT_THAT(postgres->flags, ElementsAre(RoleFlag::login, RoleFlag::superuser, RoleFlag::createdb,
                                           RoleFlag::createrole, RoleFlag::inherit,
                                           RoleFlag::replication, RoleFlag::bypassrls));
}

TEST_F(AccountsServer, ReadsGrantsDefaultPrivilegesAndOwnedObjects) {
  setup(R"(
    CREATE ROLE {n}_u LOGIN;
    GRANT CONNECT ON DATABASE postgres TO {n}_u;
    GRANT USAGE ON SCHEMA {n} TO {n}_u;
    CREATE TABLE {n}.g (x int);
    GRANT SELECT ON {n}.g TO {n}_u WITH GRANT OPTION;
    GRANT INSERT ON {n}.g TO {n}_u;
    CREATE SEQUENCE {n}.sq;
    GRANT USAGE ON {n}.sq TO {n}_u;
    CREATE TABLE {n}.owned (x int);
    ALTER TABLE {n}.owned OWNER TO {n}_u;
    ALTER DEFAULT PRIVILEGES IN SCHEMA {n} GRANT SELECT ON TABLES TO {n}_u;
    ALTER DEFAULT PRIVILEGES GRANT USAGE ON TYPES TO {n}_u;
  )");
  Result<AccountPrivileges> privileges =
      users_->account_privileges(AccountRef{role("u"), std::nullopt}, "");
  ASSERT_TRUE(privileges) << privileges.error().message;
  EXPECT_THAT(privileges->unavailable, IsEmpty());
  EXPECT_THAT(privileges->statements, IsEmpty());
  // Five object grants make four entries, because SELECT and INSERT on the same table share one.
  ASSERT_EQ(privileges->grants.size(), 4u);
  const std::vector<GrantEntry>& grants = privileges->grants;
  EXPECT_EQ(grants[0], (GrantEntry{PrivilegeLevel::database,
                                   "postgres",
                                   std::nullopt,
                                   std::nullopt,
                                   std::nullopt,
                                   {GrantedPrivilege{"CONNECT", false}}}));
  EXPECT_EQ(grants[1], (GrantEntry{PrivilegeLevel::schema,
                                   "postgres",
                                   name_,
                                   std::nullopt,
                                   std::nullopt,
                                   {{"USAGE", false}}}));
  EXPECT_EQ(grants[2].level, PrivilegeLevel::table);
  EXPECT_EQ(grants[2].object, "g");
  EXPECT_EQ(grants[2].object_kind, "table");
  // The grant option belongs to the single privilege, not to the entry: SELECT has it and INSERT
  // does not.
  EXPECT_THAT(grants[2].privileges, UnorderedElementsAre(GrantedPrivilege{"SELECT", true},
                                                         GrantedPrivilege{"INSERT", false}));
  EXPECT_EQ(grants[3].object, "sq");
  EXPECT_EQ(grants[3].object_kind, "sequence");

  ASSERT_EQ(privileges->default_privileges.size(), 2u);
  EXPECT_EQ(
      privileges->default_privileges[0],
      (DefaultPrivilegeEntry{"postgres", name_, "tables", {GrantedPrivilege{"SELECT", false}}}));
  // Default privileges granted without IN SCHEMA have no schema and come after those of a schema.
  EXPECT_EQ(privileges->default_privileges[1],
            (DefaultPrivilegeEntry{
                "postgres", std::nullopt, "types", {GrantedPrivilege{"USAGE", false}}}));

  ASSERT_EQ(privileges->owned.size(), 2u);
  EXPECT_EQ(privileges->owned[0], (OwnedSummary{std::nullopt, 0, 1}));  // the database grant
  EXPECT_EQ(privileges->owned[1].database, "postgres");
  EXPECT_EQ(privileges->owned[1].owned, 1);
  // The grants on the schema, the table and the sequence make three. Only this lower bound is
  // fixed, since default privileges may be counted too.
  EXPECT_GE(privileges->owned[1].privileges, 3);

  // A role that does not exist gives empty sections, not an error.
  Result<AccountPrivileges> nobody =
      users_->account_privileges(AccountRef{role("nobody"), std::nullopt}, "");
  ASSERT_TRUE(nobody) << nobody.error().message;
  EXPECT_THAT(nobody->grants, IsEmpty());
  EXPECT_THAT(nobody->default_privileges, IsEmpty());
  EXPECT_THAT(nobody->owned, IsEmpty());
  EXPECT_THAT(nobody->unavailable, IsEmpty());
}

TEST_F(AccountsServer, AppliesStatementsInOneTransaction) {
  const std::vector<std::string> statements = {
      fmt::format("CREATE ROLE {}", role("new")),
      fmt::format("COMMENT ON ROLE {} IS 'made here'", role("new"))};
  ASSERT_TRUE(users_->apply_statements("", statements, 0));
  EXPECT_EQ(admin_value(fmt::format(
                "SELECT shobj_description(oid, 'pg_authid') FROM pg_roles WHERE rolname = '{}'",
                role("new"))),
            "made here");
  // The second statement fails because the first has already made the role. A count of 0
  // afterwards shows that the first was rolled back with it; 42710 is the SQLSTATE for a duplicate
  // object.
  const std::vector<std::string> failing = {fmt::format("CREATE ROLE {}", role("dup")),
                                            fmt::format("CREATE ROLE {}", role("dup"))};
  Result<void> failed = users_->apply_statements("", failing, 0);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "42710");
  EXPECT_EQ(
      admin_value(fmt::format("SELECT count(*) FROM pg_roles WHERE rolname = '{}'", role("dup"))),
      "0");
}

TEST_F(AccountsServer, TheServerKeepsAndAcceptsTheVerifier) {
  // A new role stores the verifier exactly as sent.
  Result<std::string> verifier = users_->encode_password("p\u00E4ss w\u00F6rd \uFB01");
  ASSERT_TRUE(verifier);
  // The text is formatted twice: {{n}} becomes {n} here and the role prefix in setup(). The
  // verifier goes through the second pass as well, which works because its base64 and separators
  // contain no braces.
  setup(fmt::format("CREATE ROLE {{n}}_scram LOGIN PASSWORD '{}'", *verifier));
  EXPECT_EQ(admin_value(fmt::format("SELECT rolpassword FROM pg_authid WHERE rolname = '{}'",
                                    role("scram"))),
            *verifier);

  // The test server signs cv_pw in with SCRAM only: give it a verifier of
  // its own password from here, then sign in with that password.
  Result<std::string> own = users_->encode_password(server_.password);
  ASSERT_TRUE(own);
  // This alters a role of the test server itself, which TearDown does not restore. The verifier is
  // of the same password, so later sign-ins with it still work.
  admin(fmt::format("ALTER ROLE {} PASSWORD '{}'", server_.password_user, *own));
  EXPECT_EQ(admin_value(fmt::format("SELECT rolpassword FROM pg_authid WHERE rolname = '{}'",
                                    server_.password_user)),
            *own);
  ConnectRequest request = pgtest::request_for(server_);
  request.config.username = server_.password_user;
  request.password = server_.password;
  Result<std::shared_ptr<PgSession>> signed_in = PgSession::open(request);
  ASSERT_TRUE(signed_in) << signed_in.error().message;
  EXPECT_EQ((*signed_in)->server_info().user, server_.password_user);
  (void)(*signed_in)->close();
  // The refusal proves that the password was really checked in the sign-in above.
  request.password = server_.password + "x";
  Result<std::shared_ptr<PgSession>> refused = PgSession::open(request);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::auth);
}

}  // namespace
}  // namespace cv::postgres::catalog
