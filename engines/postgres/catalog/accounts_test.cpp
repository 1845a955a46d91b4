// Account model, role listing and privilege sections, against a scripted
// server for the families that cannot run here.
#include "engines/postgres/catalog/accounts.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engines/postgres/catalog/fake_catalog.hpp"

namespace cv::postgres::catalog {
namespace {

using ::testing::ElementsAre;
using testing::FakeAnswer;
using testing::FakeSource;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::null_cell;
using testing::row;

// Checks the account code without a server. The model and statement builders are called directly,
// while PgUserAdmin runs over a FakeSource that pairs a piece of statement text with the rows or
// the error to return. Rows are text cells in the column order of the statement, with null_cell
// for SQL null, so the tests also fix how cells become flags, limits and grouped grants. The
// source records calls, databases and applied statements, which the tests read back through
// source_.
TEST(PgAccountModel, FlagsByFamilyAndVersion) {
  EXPECT_EQ(pg_account_model(ServerFamily::postgres, false), postgres_account_model());
  EXPECT_EQ(pg_account_model(ServerFamily::greenplum, false), postgres_account_model());
  // An old server loses bypassrls alone, leaving six of the seven flags, and keeps the same
  // privilege levels.
  const AccountModel legacy = pg_account_model(ServerFamily::greenplum, true);
  EXPECT_THAT(legacy.flags,
              ElementsAre(RoleFlag::login, RoleFlag::superuser, RoleFlag::createdb,
                          RoleFlag::createrole, RoleFlag::inherit, RoleFlag::replication));
  EXPECT_EQ(legacy.levels, postgres_account_model().levels);
  // The version flag has no effect for CockroachDB: even with true the model is the plain
  // CockroachDB one.
  const AccountModel cockroach = pg_account_model(ServerFamily::cockroachdb, true);
  EXPECT_EQ(cockroach, cockroach_account_model());
  EXPECT_FALSE(cockroach.connection_limit);
  EXPECT_FALSE(cockroach.rename);
}

TEST(AccountStatements, PreTenHasNoBypassRls) {
  // The constant false stands in the place of the missing column, so rows have the same cells in
  // the same positions on old and new servers.
  EXPECT_THAT(account_list_statement(true),
              HasSubstr("r.rolreplication, false, r.rolconnlimit::int8"));
  EXPECT_THAT(account_list_statement(false),
              HasSubstr("r.rolreplication, r.rolbypassrls, r.rolconnlimit::int8"));
  // The escaped underscore matches only itself, so a role named pgadmin is not sorted as a system
  // role. False sorts before true, which puts the pg_ roles last.
  EXPECT_THAT(account_list_statement(false),
              HasSubstr("ORDER BY r.rolname LIKE 'pg\\_%', r.rolname"));
}

// The name is needed twice in different forms. SHOW GRANTS FOR takes an identifier, so the name is
// quoted and its inner quote doubled, while the comparison with grantee takes it as a parameter.
TEST(AccountStatements, CockroachRoleNameIsAQuotedIdentifier) {
  EXPECT_THAT(cockroach_grants_statement("we\"ird"),
              HasSubstr("FROM [SHOW GRANTS FOR \"we\"\"ird\"] WHERE grantee = $1"));
}

TEST(DefaultPrivilegeObjectType, MapsTheOneLetterCodes) {
  // Case matters: S means sequences, but s is unknown. Unknown, longer and empty codes fall back
  // to "objects".
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"r", "tables"},  {"S", "sequences"}, {"f", "functions"}, {"T", "types"},
      {"n", "schemas"}, {"s", "objects"},   {"rr", "objects"},  {"", "objects"}};
  for (auto [code, type] : cases) {
    SCOPED_TRACE(code);
    EXPECT_EQ(default_privilege_object_type(code), type);
  }
}

struct Accounts : ::testing::Test {
  // Each call replaces the source and the admin, so a reference returned by an earlier call is no
  // longer valid.
  PgUserAdmin& admin_for(ServerFamily family, bool legacy, std::vector<FakeAnswer> answers) {
    source_ = std::make_unique<FakeSource>(family, legacy, std::move(answers));
    admin_ = std::make_unique<PgUserAdmin>(*source_);
    return *admin_;
  }
  // Declared before admin_, which holds a reference to it: members are destroyed in reverse order,
  // so the source goes last.
  std::unique_ptr<FakeSource> source_;
  std::unique_ptr<PgUserAdmin> admin_;
};

TEST_F(Accounts, CockroachListsOnlyItsFlagsAndNodeIsSystem) {
  PgUserAdmin& admin =
      admin_for(ServerFamily::cockroachdb, false,
                {{"FROM pg_roles r ORDER BY",
                  {row({"admin", "f", "t", "t", "t", "t", "t", "t", "-1", null_cell, "{}", "f"}),
                   row({"node", "t", "t", "f", "f", "f", "f", "f", "0", "2030-01-01",
                        "{admin,\"x y\"}", "t"}),
                   row({"pg", "t", "f", "f", "f", "f", "f", "f", null_cell, null_cell, "{}", "f"})},
                  std::nullopt}});
  Result<AccountListing> listing = admin.list_accounts();
  ASSERT_TRUE(listing) << listing.error().message;
  ASSERT_EQ(listing->accounts.size(), 3u);
  const AccountInfo& first = listing->accounts[0];
  EXPECT_TRUE(first.role);
  // The row has "t" for superuser, createdb, createrole, inherit, replication and bypassrls, yet
  // only the two flags that CockroachDB's model knows are reported.
  EXPECT_THAT(first.flags, ElementsAre(RoleFlag::createdb, RoleFlag::createrole));
  EXPECT_EQ(first.connection_limit, std::nullopt);
  EXPECT_FALSE(first.system);
  const AccountInfo& node = listing->accounts[1];
  EXPECT_THAT(node.flags, ElementsAre(RoleFlag::login));
  EXPECT_EQ(node.connection_limit, 0);
  EXPECT_EQ(node.valid_until, "2030-01-01");
  // The memberships arrive as an array literal, {admin,"x y"}; the quotes around the element with
  // a space are not part of the name.
  EXPECT_THAT(node.member_of,
              ElementsAre(AccountRef{"admin", std::nullopt}, AccountRef{"x y", std::nullopt}));
  EXPECT_TRUE(node.system);
  EXPECT_TRUE(node.current);
  // The name "pg" lacks the underscore of the pg_ prefix, so it counts as an ordinary role.
  EXPECT_FALSE(listing->accounts[2].system);
  EXPECT_EQ(node.host, std::nullopt);
  EXPECT_EQ(node.locked, std::nullopt);
}

TEST_F(Accounts, PreTenServersNeverShowBypassRls) {
  PgUserAdmin& admin = admin_for(
      ServerFamily::postgres, true,
      {{"r.rolreplication, false,",
        {row({"pg_monitor", "f", "f", "f", "f", "t", "f", "t", "-1", null_cell, "{}", "f"})},
        std::nullopt}});
  Result<AccountListing> listing = admin.list_accounts();
  ASSERT_TRUE(listing) << listing.error().message;
  // The bypassrls cell of the row is "t", but the flag is not in the model of an old server and is
  // dropped.
  EXPECT_THAT(listing->accounts[0].flags, ElementsAre(RoleFlag::inherit));
  EXPECT_TRUE(listing->accounts[0].system);
}

// The null stands where the login flag belongs. One such cell fails the whole listing; the row is
// neither skipped nor given a default.
TEST_F(Accounts, UnreadableRowsFailTheListing) {
  PgUserAdmin& admin =
      admin_for(ServerFamily::postgres, false,
                {{"FROM pg_roles",
                  {row({"a", null_cell, "f", "f", "f", "f", "f", "f", "-1", null_cell, "{}", "f"})},
                  std::nullopt}});
  Result<AccountListing> listing = admin.list_accounts();
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error().kind, ErrorKind::internal);
}

TEST_F(Accounts, CockroachGrantsAreGroupedWithoutDefaultPrivileges) {
  PgUserAdmin& admin =
      admin_for(ServerFamily::cockroachdb, false,
                {{"[SHOW GRANTS FOR \"bob\"]",
                  {row({"database", "shop", null_cell, null_cell, "database", "CONNECT", "f"}),
                   row({"schema", "shop", "public", null_cell, "schema", "USAGE", "t"}),
                   row({"table", "shop", "public", "t", "table", "SELECT", "f"}),
                   row({"table", "shop", "public", "t", "table", "SELECT", "f"}),
                   row({"table", "shop", "public", "t", "table", "SELECT", "t"}),
                   row({null_cell, "shop", "public", "u", null_cell, "ALL", "f"})},
                  std::nullopt},
                 {"FROM pg_shdepend s",
                  {row({null_cell, "1", "0"}), row({"shop", "2", "3"})},
                  std::nullopt}});
  Result<AccountPrivileges> privileges =
      admin.account_privileges(AccountRef{"bob", std::nullopt}, "");
  ASSERT_TRUE(privileges) << privileges.error().message;
  // Six rows give four entries, because the three SELECT rows on table t belong to one object.
  ASSERT_EQ(privileges->grants.size(), 4u);
  EXPECT_EQ(privileges->grants[0].level, PrivilegeLevel::database);
  EXPECT_EQ(privileges->grants[1].level, PrivilegeLevel::schema);
  EXPECT_EQ(privileges->grants[2].level, PrivilegeLevel::table);
  // The two identical rows without grant option collapse into one, while the row with it stays
  // separate.
  EXPECT_THAT(privileges->grants[2].privileges,
              ElementsAre(GrantedPrivilege{"SELECT", false}, GrantedPrivilege{"SELECT", true}));
  // A row with neither level nor kind is taken as a table grant whose kind is unknown.
  EXPECT_EQ(privileges->grants[3].level, PrivilegeLevel::table);
  EXPECT_EQ(privileges->grants[3].object_kind, std::nullopt);
  EXPECT_THAT(privileges->default_privileges, IsEmpty());
  EXPECT_THAT(privileges->owned,
              ElementsAre(OwnedSummary{std::nullopt, 1, 0}, OwnedSummary{"shop", 2, 3}));
  EXPECT_THAT(privileges->statements, IsEmpty());
  EXPECT_THAT(privileges->unavailable, IsEmpty());
  EXPECT_EQ(source_->fake().calls()[0].params, (std::vector<TextValue>{"bob"}));
  // Two calls, for the grants and the owned objects: default privileges are not even asked for on
  // CockroachDB.
  EXPECT_EQ(source_->fake().calls().size(), 2u);
}

TEST_F(Accounts, FailingSectionsAreReportedAndTheOthersRead) {
  PgUserAdmin& admin = admin_for(
      ServerFamily::postgres, false,
      {{"aclexplode(d.datacl)",
        {},
        testing::server_error("42501", "permission denied for table pg_database")},
       {"FROM pg_default_acl d",
        {row({"owner", null_cell, "r", "SELECT", "f"}),
         row({"owner", null_cell, "r", "SELECT", "f"}), row({"owner", "s", "T", "USAGE", "t"}),
         row({"owner", null_cell, "r", "INSERT", "t"})},
        std::nullopt},
       {"FROM pg_shdepend s", {}, testing::server_error("42501", "no")}});
  Result<AccountPrivileges> privileges =
      admin.account_privileges(AccountRef{"bob", std::nullopt}, "shop");
  ASSERT_TRUE(privileges) << privileges.error().message;
  EXPECT_THAT(privileges->grants, IsEmpty());
  // Rows one, two and four have the same owner, schema and type and form one entry, although the
  // row for types stands between them.
  ASSERT_EQ(privileges->default_privileges.size(), 2u);
  EXPECT_EQ(privileges->default_privileges[0].object_type, "tables");
  EXPECT_EQ(privileges->default_privileges[0].schema, std::nullopt);
  // Unlike the CockroachDB grants above, a repeated row is kept here, so SELECT appears twice.
  EXPECT_THAT(privileges->default_privileges[0].privileges,
              ElementsAre(GrantedPrivilege{"SELECT", false}, GrantedPrivilege{"SELECT", false},
                          GrantedPrivilege{"INSERT", true}));
  EXPECT_EQ(privileges->default_privileges[1].object_type, "types");
  // A failed section leaves its list empty and adds its title and the server's message here, while
  // the call as a whole succeeds.
  EXPECT_THAT(privileges->unavailable,
              ElementsAre("Grants: permission denied for table pg_database", "Owned objects: no"));
  // One entry for three sections: the database is asked for once.
  EXPECT_THAT(source_->databases, ElementsAre("shop"));
}

// The statements must reach the source unchanged and in order, because the GRANT needs the role
// made before it.
TEST_F(Accounts, ApplyStatementsGoToTheEditRunner) {
  PgUserAdmin& admin = admin_for(ServerFamily::postgres, false, {});
  const std::vector<std::string> statements = {"CREATE ROLE a", "GRANT b TO a"};
  ASSERT_TRUE(admin.apply_statements("shop", statements, 0));
  EXPECT_EQ(source_->applied, statements);
  EXPECT_EQ(source_->applied_database, "shop");
}

TEST_F(Accounts, EncodePasswordBeforeTenIsThePassword) {
  // The quote in the password comes back unescaped, so whoever puts the result into a statement
  // has to quote it.
  EXPECT_EQ(admin_for(ServerFamily::greenplum, true, {}).encode_password("s3cr'et"),
            Result<std::string>("s3cr'et"));
  Result<std::string> verifier =
      admin_for(ServerFamily::postgres, false, {}).encode_password("s3cr'et");
  ASSERT_TRUE(verifier);
  // Only the scheme and the iteration count are fixed; what follows depends on the salt.
  EXPECT_TRUE(verifier->starts_with("SCRAM-SHA-256$4096:"));
}

}  // namespace
}  // namespace cv::postgres::catalog
