/*
 * Checks the SQL text, refusals, warnings and target database of account changes without a server.
 * Small builders make changes and grant targets, and setup pairs a server kind with the dialect
 * and model that the statement builder is given. Two tables drive the bulk of it: one lists
 * changes with the exact statements expected, the other changes with the exact error. The
 * remaining tests cover password masking, the joined text, and the two helpers that read a change
 * with neither dialect nor model.
 */
#include "core/admin/account_statements.hpp"

#include <gtest/gtest.h>

#include "core/dialect/sql_dialect.hpp"

namespace cv {
namespace {

using Op = UserChange::Variant;

// Stands in for the copy shown to the user. It ignores its argument, so a password found in text
// built with it must have bypassed the callback.
const PasswordText kMasked = [](std::string_view) { return std::string("***"); };
// Hands the password back raw, without quotes or escaping. The expected statements therefore show
// what the builder adds: it's becomes 'it''s'.
const PasswordText kPlain = [](std::string_view p) { return std::string(p); };

// A missing host and an empty one are different inputs, but both are expected to leave the host
// out: for MySQL, acct("app", "") gives `app` and not `app`@``. PostgreSQL statements leave out
// even a host that is given.
AccountRef acct(std::string name, std::optional<std::string> host = std::nullopt) {
  return {std::move(name), std::move(host)};
}

// cockroach shares the PostgreSQL dialect and differs only in its model, as mysql_no_roles differs
// from mysql. A pair of cases across such twins shows what the model alone decides.
enum class Server { postgres, cockroach, mysql, mysql_no_roles };

struct ServerSetup {
  // Held by reference, so the dialect must outlive the setup; the model beside it is the setup's
  // own object.
  const SqlDialect& dialect;
  AccountModel model;
};

ServerSetup setup(Server server) {
  switch (server) {
    case Server::postgres: return {postgres_dialect(), postgres_account_model()};
    case Server::cockroach: return {postgres_dialect(), cockroach_account_model()};
    case Server::mysql: return {mysql_dialect(), mysql_account_model(true)};
    case Server::mysql_no_roles: return {mysql_dialect(), mysql_account_model(false)};
  }
  // Reached only by a value outside the enumerators. With no default in the switch, a compiler
  // that checks enum switches can point out a newly added server that has no case.
  return {postgres_dialect(), postgres_account_model()};
}

// The parameters are ordered by how often cases need them, but the braces fill Create by position:
// account, role, password, attributes, members. The role flag thus moves from fourth to second,
// and a change in the order of Create's fields must be followed here.
UserChange create(AccountRef a, std::optional<std::string> password = std::nullopt,
                  AccountAttributes attributes = {}, bool role = false,
                  std::vector<AccountRef> members = {}) {
  return {UserChange::Create{std::move(a), role, std::move(password), std::move(attributes),
                             std::move(members)}};
}

// Leaves every attribute but the flags at its default. A case that needs more sets it on the
// returned value, as login_limit does with its connection limit.
AccountAttributes flags(std::vector<FlagSetting> f) {
  AccountAttributes a;
  a.flags = std::move(f);
  return a;
}

// The schema is nullopt for MySQL, where the database qualifies the table: `shop`.`orders`.
// PostgreSQL needs the schema and leaves the database out of the statement: "public"."orders".
// There the database matters as the place to run the change, which change_target_database reports.
GrantTarget table(std::string db, std::optional<std::string> schema, std::string name) {
  return {GrantTarget::Table{std::move(db), std::move(schema), std::move(name)}};
}

// With option set, the statement is expected to end in WITH GRANT OPTION. Privileges go in as
// written, so a case can pass odd case, spacing or order.
UserChange grant(AccountRef a, GrantTarget target, std::vector<std::string> privileges,
                 bool option = false) {
  return {UserChange::Grant{std::move(a), std::move(target), std::move(privileges), option}};
}

// With option_only, the privileges stay and only the right to pass them on goes. PostgreSQL names
// them (GRANT OPTION FOR CONNECT, TEMPORARY), while the MySQL text is a plain REVOKE GRANT OPTION
// without the list.
UserChange revoke(AccountRef a, GrantTarget target, std::vector<std::string> privileges,
                  bool option_only = false) {
  return {UserChange::Revoke{std::move(a), std::move(target), std::move(privileges), option_only}};
}

struct StatementCase {
  std::string name;
  Server server;
  UserChange change;
  // In run order, without semicolons. Order matters where one change gives several: a dropped
  // role's objects are reassigned first, then DROP OWNED runs, and DROP ROLE comes last, since
  // PostgreSQL will not drop a role that still owns objects.
  std::vector<std::string> statements;
};

TEST(AccountStatements, StatementsOfEveryChangeAndModel) {
  AccountAttributes login_limit = flags({{RoleFlag::login, true}});
  login_limit.connection_limit = 5;
  AccountAttributes no_limit;
  // -1 is a value in its own right and must be written out as CONNECTION LIMIT -1; an unset limit
  // writes nothing.
  no_limit.connection_limit = -1;
  AccountAttributes expiry;
  // The outer blanks must go while the one between date and time stays.
  expiry.valid_until = "  2030-01-31 12:00:00+02  ";
  AccountAttributes infinity;
  // Mixed case shows that the word is recognised in any case yet written as typed.
  infinity.valid_until = "INFinity";
  AccountAttributes dotted;
  dotted.valid_until = "31.01.2030";
  AccountAttributes my_all;
  // Four different numbers, so that swapped fields would show: 10 queries, 20 updates and 30
  // connections per hour, and 4 connections at a time.
  my_all.limits = ResourceLimits{10, 20, 30, 4};
  my_all.locked = true;
  my_all.expire_password = true;
  AccountAttributes unlock;
  // False is not the same as unset: it asks for ACCOUNT UNLOCK, whereas an untouched attribute
  // adds no clause.
  unlock.locked = false;
  // The longest name allowed. Its case swaps the first two letters for blanks, 2 + 126 = 128, so
  // leading blanks must be kept in the quoted name and not trimmed.
  const std::string long_name(128, 'n');

  // Privileges are expected trimmed, in upper case, with inner blanks reduced to one, and in the
  // model's order and not the caller's: {" insert ", "select"} gives SELECT, INSERT. ALL anywhere
  // in the list replaces the rest, so {"SELECT", "all"} gives ALL PRIVILEGES. Quote characters
  // inside names are doubled: a"b becomes "a""b" and app`2 becomes `app``2`.
  const std::vector<StatementCase> cases = {
      {"pg create login with limit and password", Server::postgres,
       create(acct("app"), "s3cret", login_limit),
       {"CREATE ROLE \"app\" WITH LOGIN CONNECTION LIMIT 5 PASSWORD 's3cret'"}},
      {"pg create ignores host and role, adds members", Server::postgres,
       create(acct("a\"b", "%"), std::nullopt, {}, true, {acct("readers"), acct("writers")}),
       {"CREATE ROLE \"a\"\"b\"", "GRANT \"readers\" TO \"a\"\"b\"",
        "GRANT \"writers\" TO \"a\"\"b\""}},
      {"pg create with leading blanks and 128 characters", Server::postgres,
       create(acct("  " + long_name.substr(2))), {"CREATE ROLE \"  " + long_name.substr(2) + "\""}},
      {"pg alter flags off", Server::postgres,
       {UserChange::Alter{acct("app"), flags({{RoleFlag::superuser, false},
                                               {RoleFlag::bypassrls, true}})}},
       {"ALTER ROLE \"app\" WITH NOSUPERUSER BYPASSRLS"}},
      {"pg alter connection limit -1", Server::postgres, {UserChange::Alter{acct("app"), no_limit}},
       {"ALTER ROLE \"app\" WITH CONNECTION LIMIT -1"}},
      {"pg expiry trimmed", Server::postgres, {UserChange::Alter{acct("app"), expiry}},
       {"ALTER ROLE \"app\" WITH VALID UNTIL '2030-01-31 12:00:00+02'"}},
      {"pg expiry infinity", Server::postgres, {UserChange::Alter{acct("app"), infinity}},
       {"ALTER ROLE \"app\" WITH VALID UNTIL 'INFinity'"}},
      {"pg expiry with dots", Server::postgres, {UserChange::Alter{acct("app"), dotted}},
       {"ALTER ROLE \"app\" WITH VALID UNTIL '31.01.2030'"}},
      {"pg set password", Server::postgres,
       {UserChange::SetPassword{acct("app"), "it's"}}, {"ALTER ROLE \"app\" PASSWORD 'it''s'"}},
      {"pg remove password", Server::postgres, {UserChange::SetPassword{acct("app"), std::nullopt}},
       {"ALTER ROLE \"app\" PASSWORD NULL"}},
      {"pg rename", Server::postgres, {UserChange::Rename{acct("app"), "app2"}},
       {"ALTER ROLE \"app\" RENAME TO \"app2\""}},
      {"pg drop reassign and owned", Server::postgres,
       {UserChange::Drop{acct("app"), false, "postgres", true, "shop"}},
       {"REASSIGN OWNED BY \"app\" TO \"postgres\"", "DROP OWNED BY \"app\"", "DROP ROLE \"app\""}},
      {"pg grant on table in model order", Server::postgres,
       grant(acct("app"), table("shop", "public", "orders"), {" insert ", "select"}, true),
       {"GRANT SELECT, INSERT ON TABLE \"public\".\"orders\" TO \"app\" WITH GRANT OPTION"}},
      {"pg grant all", Server::postgres,
       grant(acct("app"), {GrantTarget::SchemaTables{"shop", "sales"}}, {"SELECT", "all"}),
       {"GRANT ALL PRIVILEGES ON ALL TABLES IN SCHEMA \"sales\" TO \"app\""}},
      {"pg grant all privileges with odd spacing", Server::postgres,
       grant(acct("app"), {GrantTarget::Database{"shop"}}, {"all   privileges"}),
       {"GRANT ALL PRIVILEGES ON DATABASE \"shop\" TO \"app\""}},
      {"pg grant on schema", Server::postgres,
       grant(acct("app"), {GrantTarget::Schema{"shop", "sales"}}, {"usage"}),
       {"GRANT USAGE ON SCHEMA \"sales\" TO \"app\""}},
      {"pg revoke grant option", Server::postgres,
       revoke(acct("app"), {GrantTarget::Database{"shop"}}, {"temporary", "connect"}, true),
       {"REVOKE GRANT OPTION FOR CONNECT, TEMPORARY ON DATABASE \"shop\" FROM \"app\""}},
      {"pg grant role with admin", Server::postgres,
       {UserChange::GrantRole{acct("app"), acct("readers"), true}},
       {"GRANT \"readers\" TO \"app\" WITH ADMIN OPTION"}},
      {"pg revoke role", Server::postgres, {UserChange::RevokeRole{acct("app"), acct("readers")}},
       {"REVOKE \"readers\" FROM \"app\""}},
      {"cockroach grant drop on table", Server::cockroach,
       grant(acct("app"), table("shop", "public", "t"), {"DROP"}),
       {"GRANT DROP ON TABLE \"public\".\"t\" TO \"app\""}},
      {"mysql create user at host with limits", Server::mysql,
       create(acct("app", "%"), "pa'ss", my_all),
       {"CREATE USER `app`@`%` IDENTIFIED BY 'pa''ss' WITH MAX_QUERIES_PER_HOUR 10 "
        "MAX_UPDATES_PER_HOUR 20 MAX_CONNECTIONS_PER_HOUR 30 MAX_USER_CONNECTIONS 4 ACCOUNT LOCK "
        "PASSWORD EXPIRE"}},
      {"mysql create user without host or password", Server::mysql, create(acct("app", "")),
       {"CREATE USER `app`"}},
      {"mysql create role with members", Server::mysql,
       create(acct("readers"), std::nullopt, {}, true, {acct("base", "%")}),
       {"CREATE ROLE `readers`", "GRANT `base`@`%` TO `readers`"}},
      {"mysql alter unlock", Server::mysql, {UserChange::Alter{acct("app", "localhost"), unlock}},
       {"ALTER USER `app`@`localhost` ACCOUNT UNLOCK"}},
      {"mysql set password", Server::mysql, {UserChange::SetPassword{acct("app", "%"), "x"}},
       {"ALTER USER `app`@`%` IDENTIFIED BY 'x'"}},
      {"mysql rename keeps host", Server::mysql, {UserChange::Rename{acct("app", "%"), "app`2"}},
       {"RENAME USER `app`@`%` TO `app``2`@`%`"}},
      {"mysql drop role", Server::mysql, {UserChange::Drop{acct("readers"), true, {}, false, {}}},
       {"DROP ROLE `readers`"}},
      {"mysql drop user", Server::mysql, {UserChange::Drop{acct("app", "%"), false, {}, false, {}}},
       {"DROP USER `app`@`%`"}},
      {"mysql grant server select", Server::mysql,
       grant(acct("app", "%"), {GrantTarget::Server{}}, {"process", "select"}),
       {"GRANT SELECT, PROCESS ON *.* TO `app`@`%`"}},
      {"mysql grant database", Server::mysql,
       grant(acct("app", "%"), {GrantTarget::Database{"shop"}}, {"create view", "lock  tables"}),
       {"GRANT CREATE VIEW, LOCK TABLES ON `shop`.* TO `app`@`%`"}},
      {"mysql grant table", Server::mysql,
       grant(acct("app", "%"), table("shop", std::nullopt, "orders"), {"select"}),
       {"GRANT SELECT ON `shop`.`orders` TO `app`@`%`"}},
      {"mysql revoke grant option only", Server::mysql,
       revoke(acct("app", "%"), table("shop", std::nullopt, "orders"), {"select"}, true),
       {"REVOKE GRANT OPTION ON `shop`.`orders` FROM `app`@`%`"}},
      {"mysql revoke", Server::mysql,
       revoke(acct("app", "%"), table("shop", std::nullopt, "orders"), {"update", "select"}),
       {"REVOKE SELECT, UPDATE ON `shop`.`orders` FROM `app`@`%`"}},
  };
  for (const StatementCase& c : cases) {
    // The cases share the assertions below, so the name in the trace is what tells which of them
    // failed.
    SCOPED_TRACE(c.name);
    const ServerSetup s = setup(c.server);
    auto built = build_account_statements(s.dialect, s.model, c.change, kPlain);
    // Must come before the dereference, as a failed result holds no statements. ASSERT leaves the
    // test function, so the cases after a failing one do not run.
    ASSERT_TRUE(built) << built.error().message;
    // Compares whole lists, so an extra, missing or reordered statement fails as well as a wrong
    // one.
    EXPECT_EQ(*built, c.statements);
  }
}

struct ErrorCase {
  std::string name;
  Server server;
  UserChange change;
  // invalid_input means that other input could succeed, unsupported that the server lacks the
  // feature. Both are checked, as is the full message the user reads.
  ErrorKind kind;
  std::string message;
};

TEST(AccountStatements, RefusedChanges) {
  // Shared by every refused account name, whether blank, too long or holding a control character,
  // and also by the new owner named in a drop.
  const std::string name_error =
      "The account name must be 1\u2013128 characters, without control characters.";
  AccountAttributes bypass = flags({{RoleFlag::bypassrls, true}});
  AccountAttributes limit_minus_two;
  // The first value below -1, which is the lowest one accepted.
  limit_minus_two.connection_limit = -2;
  AccountAttributes limit;
  limit.connection_limit = 3;
  AccountAttributes letter_expiry;
  // Used on two servers. PostgreSQL refuses the text as invalid_input; MySQL must answer
  // unsupported for the same text, which shows that the feature is checked before the format.
  letter_expiry.valid_until = "next year";
  AccountAttributes small_t;
  // Differs from a common timestamp form only in its lower-case t.
  small_t.valid_until = "2030-01-01t10:00";
  AccountAttributes long_expiry;
  // Digits only, so that the length is what stands out and not a strange character.
  long_expiry.valid_until = std::string(41, '1');
  AccountAttributes negative;
  // One negative field refuses the whole set; the zeros beside it are valid and mean unlimited.
  negative.limits = ResourceLimits{0, -1, 0, 0};
  AccountAttributes lock;
  lock.locked = true;
  AccountAttributes expire;
  expire.expire_password = true;
  AccountAttributes pg_limits;
  // All defaults, yet set: asking for limits at all is refused on a server without them, whatever
  // their values.
  pg_limits.limits = ResourceLimits{};

  // Several cases fix which check comes first when more than one would fail. A revoke with both an
  // empty schema and no privileges must report the schema, and a role grant with empty names on a
  // server without roles must report the roles. DROP on a table is refused for PostgreSQL though
  // the cockroach model grants it, so the model's list decides.
  const std::vector<ErrorCase> cases = {
      {"blank name", Server::postgres, create(acct("   ")), ErrorKind::invalid_input, name_error},
      {"129 characters", Server::postgres, create(acct(std::string(129, 'x'))),
       ErrorKind::invalid_input, name_error},
      {"128 characters of two bytes pass the count, 129 do not", Server::postgres,
       create(acct([] {
         // Each é takes two bytes in UTF-8, so the loop gives 129 characters in 258 bytes, one
         // character over the limit.
         std::string s;
         for (int i = 0; i < 129; ++i) s += "\u00e9";
         return s;
       }())),
       ErrorKind::invalid_input, name_error},
      {"tab in name", Server::postgres, create(acct("a\tb")), ErrorKind::invalid_input, name_error},
      {"C1 control in name", Server::postgres, create(acct("a\u0085b")), ErrorKind::invalid_input,
       name_error},
      {"control in host", Server::mysql, create(acct("a", "h\x7f")), ErrorKind::invalid_input,
       "The host must be 1\u2013255 characters, without control characters."},
      {"flag the server lacks", Server::cockroach, create(acct("a"), std::nullopt, bypass),
       ErrorKind::unsupported, "This server has no BYPASSRLS."},
      {"mysql has no flags", Server::mysql, create(acct("a"), std::nullopt, flags({{RoleFlag::login, true}})),
       ErrorKind::unsupported, "This server has no LOGIN."},
      {"limit -2", Server::postgres, {UserChange::Alter{acct("a"), limit_minus_two}},
       ErrorKind::invalid_input, "The connection limit must be -1 (none) or more."},
      {"no connection limit", Server::cockroach, {UserChange::Alter{acct("a"), limit}},
       ErrorKind::unsupported, "This server has no connection limit."},
      {"expiry starting with a letter", Server::postgres, {UserChange::Alter{acct("a"), letter_expiry}},
       ErrorKind::invalid_input, "Enter the expiry as YYYY-MM-DD [HH:MM:SS], or infinity."},
      {"expiry with lower-case t", Server::postgres, {UserChange::Alter{acct("a"), small_t}},
       ErrorKind::invalid_input, "Enter the expiry as YYYY-MM-DD [HH:MM:SS], or infinity."},
      {"expiry of 41 bytes", Server::postgres, {UserChange::Alter{acct("a"), long_expiry}},
       ErrorKind::invalid_input, "Enter the expiry as YYYY-MM-DD [HH:MM:SS], or infinity."},
      {"mysql has no expiry time", Server::mysql, {UserChange::Alter{acct("a"), letter_expiry}},
       ErrorKind::unsupported, "This server has no password expiry time."},
      {"negative limit", Server::mysql, {UserChange::Alter{acct("a"), negative}},
       ErrorKind::invalid_input, "Limits must be 0 (unlimited) or more."},
      {"pg has no resource limits", Server::postgres, {UserChange::Alter{acct("a"), pg_limits}},
       ErrorKind::unsupported, "This server has no resource limits."},
      {"pg has no lock", Server::postgres, {UserChange::Alter{acct("a"), lock}},
       ErrorKind::unsupported, "This server has no account lock."},
      {"pg has no password expiry", Server::postgres, {UserChange::Alter{acct("a"), expire}},
       ErrorKind::unsupported, "This server has no password expiry."},
      {"alter without attributes", Server::postgres, {UserChange::Alter{acct("a"), {}}},
       ErrorKind::invalid_input, "Nothing to change."},
      {"mysql password missing", Server::mysql, {UserChange::SetPassword{acct("a"), std::nullopt}},
       ErrorKind::invalid_input, "Enter the new password."},
      {"mysql role with password", Server::mysql, create(acct("r"), "pw", {}, true),
       ErrorKind::invalid_input, "A role has no password, limits or lock; set them on the users."},
      {"mysql role without roles", Server::mysql_no_roles, create(acct("r"), std::nullopt, {}, true),
       ErrorKind::unsupported, "This server version has no roles."},
      {"members without roles", Server::mysql_no_roles,
       create(acct("u"), std::nullopt, {}, false, {acct("r")}), ErrorKind::unsupported,
       "This server version has no roles."},
      {"cockroach rename", Server::cockroach, {UserChange::Rename{acct("a"), "b"}},
       ErrorKind::unsupported, "This server cannot rename accounts."},
      {"mysql drop owned", Server::mysql, {UserChange::Drop{acct("a"), false, {}, true, {}}},
       ErrorKind::unsupported, "This server has no REASSIGN OWNED or DROP OWNED."},
      {"pg drop reassign to blank", Server::postgres,
       {UserChange::Drop{acct("a"), false, " ", false, {}}}, ErrorKind::invalid_input, name_error},
      {"pg drop on table", Server::postgres, grant(acct("a"), table("d", "s", "t"), {"DROP"}),
       ErrorKind::invalid_input, "DROP cannot be granted at this level."},
      {"pg server level", Server::postgres, grant(acct("a"), {GrantTarget::Server{}}, {"SELECT"}),
       ErrorKind::unsupported, "Privileges cannot be granted at this level on this server."},
      {"mysql schema level", Server::mysql,
       grant(acct("a"), {GrantTarget::Schema{"d", "s"}}, {"USAGE"}), ErrorKind::unsupported,
       "Privileges cannot be granted at this level on this server."},
      {"no privileges", Server::postgres, grant(acct("a"), table("d", "s", "t"), {}),
       ErrorKind::invalid_input, "Choose at least one privilege."},
      {"pg table without schema", Server::postgres,
       grant(acct("a"), table("d", std::nullopt, "t"), {"SELECT"}), ErrorKind::invalid_input,
       "Choose the table's schema."},
      {"blank table", Server::mysql, grant(acct("a"), table("d", std::nullopt, " "), {"SELECT"}),
       ErrorKind::invalid_input,
       "The table must be 1\u2013128 characters, without control characters."},
      {"revoke checks the object before the privileges", Server::postgres,
       revoke(acct("a"), {GrantTarget::Schema{"d", ""}}, {}), ErrorKind::invalid_input,
       "The schema must be 1\u2013128 characters, without control characters."},
      {"grant_role without roles before names", Server::mysql_no_roles,
       {UserChange::GrantRole{acct(""), acct("")}}, ErrorKind::unsupported,
       "This server version has no roles."},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ServerSetup s = setup(c.server);
    auto built = build_account_statements(s.dialect, s.model, c.change, kPlain);
    // Guards the error() calls below, which need a result that failed.
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().kind, c.kind);
    EXPECT_EQ(built.error().message, c.message);
  }
}

TEST(AccountStatements, ShownCopyCarriesTheMaskNotThePassword) {
  AccountAttributes login = flags({{RoleFlag::login, true}});
  for (Server server : {Server::postgres, Server::mysql}) {
    const ServerSetup s = setup(server);
    // The login flag is given to PostgreSQL only. The MySQL model has no flags and would refuse
    // the change, leaving no text to search. Create and SetPassword are the two changes here that
    // carry a password.
    for (const UserChange& change : {create(acct("app", "%"), "Sup3r-secret",
                                            server == Server::mysql ? AccountAttributes{} : login),
                                     UserChange{UserChange::SetPassword{acct("app", "%"),
                                                                        "Sup3r-secret"}}}) {
      auto shown = build_account_statements(s.dialect, s.model, change, kMasked);
      ASSERT_TRUE(shown);
      const std::string text = join_account_statements(*shown);
      // Searches the joined text, so a password in any of the statements is caught.
      EXPECT_EQ(text.find("Sup3r-secret"), std::string::npos) << text;
      // Without this, a statement that lost its password clause would pass the check above. The
      // quotes belong to the search: the mask must stand where the password's literal would.
      EXPECT_NE(text.find("'***'"), std::string::npos) << text;
    }
  }
}

// A semicolon and line break follow each statement, and an empty line stands only between two, so
// the text never ends in an empty line. No statements give no text at all, not a lone line break.
TEST(AccountStatements, JoinedText) {
  EXPECT_EQ(join_account_statements({}), "");
  EXPECT_EQ(join_account_statements({"A"}), "A;\n");
  EXPECT_EQ(join_account_statements({"A", "B"}), "A;\n\nB;\n");
}

TEST(AccountStatements, WarningsAndTargetDatabase) {
  // Carries a database but drops no owned objects, so the account warning is expected alone;
  // drop_owned below is the reverse, with the second warning and no database.
  const UserChange drop{UserChange::Drop{acct("a"), false, {}, false, "shop"}};
  const UserChange drop_owned{UserChange::Drop{acct("a"), false, {}, true, {}}};
  EXPECT_EQ(account_change_warnings(drop),
            std::vector<std::string>{"Dropping the account ends its access to the server."});
  // The parentheses keep the list a single macro argument: the preprocessor does not treat braces
  // as grouping and would split it at the comma.
  EXPECT_EQ(account_change_warnings(drop_owned),
            (std::vector<std::string>{"Dropping the account ends its access to the server.",
                                      "DROP OWNED drops every object the role owns in this database."}));
  const std::vector<std::string> revoking{
      "Revoking privileges can break applications that use this account."};
  // The privilege "x" exists on no server. It does no harm here, as the warnings get no model to
  // check it against; a revoke of a role must give the same sentence.
  EXPECT_EQ(account_change_warnings(revoke(acct("a"), {GrantTarget::Server{}}, {"x"})), revoking);
  EXPECT_EQ(account_change_warnings({UserChange::RevokeRole{acct("a"), acct("r")}}), revoking);
  EXPECT_TRUE(account_change_warnings(create(acct("a"))).empty());

  EXPECT_EQ(change_target_database(drop), "shop");
  // A drop that names no database runs in the session's own, which the empty string stands for.
  EXPECT_EQ(change_target_database(drop_owned), "");
  // A table, all tables of a schema, and a schema lie inside one database, so the change must run
  // there; the PostgreSQL statement itself does not name it.
  EXPECT_EQ(change_target_database(grant(acct("a"), table("shop", "s", "t"), {"x"})), "shop");
  EXPECT_EQ(change_target_database(grant(acct("a"), {GrantTarget::SchemaTables{"db2", "s"}}, {"x"})),
            "db2");
  EXPECT_EQ(change_target_database(revoke(acct("a"), {GrantTarget::Schema{"db3", "s"}}, {"x"})),
            "db3");
  // Although the target names shop, the expected answer is empty: a grant on a database as a whole
  // names it in the statement and can run from the session's own. The same goes for the server
  // level and for creating an account.
  EXPECT_EQ(change_target_database(grant(acct("a"), {GrantTarget::Database{"shop"}}, {"x"})), "");
  EXPECT_EQ(change_target_database(grant(acct("a"), {GrantTarget::Server{}}, {"x"})), "");
  EXPECT_EQ(change_target_database(create(acct("a"))), "");
}

}  // namespace
}  // namespace cv
