/*
 * Pins the three account models and the shared reply fields by comparing their JSON text or their
 * level lists. The PostgreSQL and CockroachDB models are compared as whole documents, while the
 * MySQL levels are rebuilt step by step and compared as values. Since order counts in both kinds
 * of comparison, moving a privilege, a flag or a key in accounts.cpp fails here.
 */
#include "core/records/accounts.hpp"

#include <gtest/gtest.h>

#include "core/json/writer.hpp"

namespace cv {
namespace {

// The field writers emit keys without braces, so this opens an object, lets the callback fill it
// and closes it again. The writer puts its text into `out`, which is therefore declared first and
// returned after the object is closed.
template <class F>
std::string object_with(F write_members) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  write_members(w);
  w.end_object();
  return out;
}

TEST(AccountModels, PostgresModelAsWritten) {
  EXPECT_EQ(json::to_json(postgres_account_model()),
            R"({"model":"role","flags":["login","superuser","createdb","createrole","inherit",)"
            R"("replication","bypassrls"],"roles":true,"connection_limit":true,"valid_until":true,)"
            R"("rename":true,"lock":false,"expire_password":false,"resource_limits":false,)"
            R"("owned_objects":true,"levels":[{"level":"database","privileges":["CONNECT",)"
            R"("CREATE","TEMPORARY"]},{"level":"schema","privileges":["USAGE","CREATE"]},)"
            R"({"level":"schema_tables","privileges":["SELECT","INSERT","UPDATE","DELETE",)"
            R"("TRUNCATE","REFERENCES","TRIGGER"]},{"level":"table","privileges":["SELECT",)"
            R"("INSERT","UPDATE","DELETE","TRUNCATE","REFERENCES","TRIGGER"]}]})");
}

// The true values of roles, valid_until and owned_objects are not set by the CockroachDB function
// itself; they show what it takes over from the PostgreSQL model.
TEST(AccountModels, CockroachStartsFromPostgres) {
  EXPECT_EQ(json::to_json(cockroach_account_model()),
            R"({"model":"role","flags":["login","createdb","createrole"],"roles":true,)"
            R"("connection_limit":false,"valid_until":true,"rename":false,"lock":false,)"
            R"("expire_password":false,"resource_limits":false,"owned_objects":true,)"
            R"("levels":[{"level":"database","privileges":["CONNECT","CREATE"]},)"
            R"({"level":"schema","privileges":["USAGE","CREATE"]},{"level":"schema_tables",)"
            R"("privileges":["SELECT","INSERT","UPDATE","DELETE","DROP"]},{"level":"table",)"
            R"("privileges":["SELECT","INSERT","UPDATE","DELETE","DROP"]}]})");
}

// The role argument must reach the model's `roles` member unchanged, and the levels must nest:
// each wider level starts with the complete list of the narrower one.
TEST(AccountModels, MysqlLevelsJoinTheThreeGroups) {
  const AccountModel with_roles = mysql_account_model(true);
  EXPECT_TRUE(with_roles.roles);
  EXPECT_FALSE(mysql_account_model(false).roles);
  // ASSERT ends the test on a wrong count, before the indexing below could run past the end of the
  // vector.
  ASSERT_EQ(with_roles.levels.size(), 3u);
  // The names are spelled out again because the groups in accounts.cpp sit in an unnamed namespace
  // and cannot be reached from here.
  const std::vector<std::string> table = {"SELECT",     "INSERT",  "UPDATE",      "DELETE",
                                          "CREATE",     "DROP",    "ALTER",       "INDEX",
                                          "REFERENCES", "TRIGGER", "CREATE VIEW", "SHOW VIEW"};
  // Starts as a copy of the 12 table privileges and grows to 18; the server list then copies those
  // and grows to 24.
  std::vector<std::string> database = table;
  for (const char* p : {"CREATE ROUTINE", "ALTER ROUTINE", "EXECUTE", "EVENT",
                        "CREATE TEMPORARY TABLES", "LOCK TABLES"}) {
    database.push_back(p);
  }
  std::vector<std::string> server = database;
  for (const char* p : {"PROCESS", "RELOAD", "SHOW DATABASES", "CREATE USER", "REPLICATION CLIENT",
                        "REPLICATION SLAVE"}) {
    server.push_back(p);
  }
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(with_roles.levels[0], (LevelPrivileges{PrivilegeLevel::server, server}));
  EXPECT_EQ(with_roles.levels[1], (LevelPrivileges{PrivilegeLevel::database, database}));
  EXPECT_EQ(with_roles.levels[2], (LevelPrivileges{PrivilegeLevel::table, table}));

  // No flags still writes the key, as an empty array.
  AccountModel bare = mysql_account_model(false);
  // The levels were compared above, so they are emptied to keep the expected text short. This also
  // shows that an empty list is written as "[]".
  bare.levels.clear();
  EXPECT_EQ(json::to_json(bare),
            R"({"model":"user_host","flags":[],"roles":false,"connection_limit":false,)"
            R"("valid_until":false,"rename":true,"lock":true,"expire_password":true,)"
            R"("resource_limits":true,"owned_objects":false,"levels":[]})");
}

// Calls the four field writers in a row inside one object, which also shows that they can be
// combined without the caller placing commas. The second object passes empty spans, and both keys
// must still appear with an empty array.
TEST(AccountReplyFields, WriteTheirKeys) {
  const RoleFlag flags[] = {RoleFlag::login, RoleFlag::bypassrls};
  const GrantedPrivilege privileges[] = {{"SELECT", true}, {"UPDATE", false}};
  EXPECT_EQ(object_with([&](json::Writer& w) {
              write_role_flags_field(w, flags);
              write_privilege_level_field(w, PrivilegeLevel::schema_tables);
              write_privileges_field(w, privileges);
              write_account_model_field(w, std::nullopt);
            }),
            R"({"flags":["login","bypassrls"],"level":"schema_tables","privileges":[)"
            R"({"privilege":"SELECT","grantable":true},{"privilege":"UPDATE","grantable":false}],)"
            R"("users":null})");
  EXPECT_EQ(object_with([](json::Writer& w) {
              write_role_flags_field(w, {});
              write_privileges_field(w, {});
            }),
            R"({"flags":[],"privileges":[]})");
}

}  // namespace
}  // namespace cv
