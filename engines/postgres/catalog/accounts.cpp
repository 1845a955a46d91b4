// Roles, their privileges and the account statements of PostgreSQL-family
// servers.
#include "engines/postgres/catalog/accounts.hpp"

#include <fmt/format.h>

#include <array>

#include "core/dialect/forms.hpp"
#include "engines/postgres/catalog/rows.hpp"
#include "engines/postgres/catalog/scram.hpp"

namespace cv::postgres::catalog {
namespace {

// Spliced into the grants, default privileges and owned objects statements, so that each takes the
// role's name as $1 and compares oids. A name no role bears gives NULL, which equals nothing: the
// answer is then empty, not an error.
constexpr std::string_view kRoleOid = "(SELECT oid FROM pg_roles WHERE rolname = $1)";

// The order is that of columns 1 to 7 in account_list_statement: entry i is read from column i +
// 1, so superuser, entry 1, comes from column 2 (rolsuper). A change to one needs the same change
// to the other.
constexpr std::array<RoleFlag, 7> kFlagOrder = {
    RoleFlag::login,   RoleFlag::superuser,   RoleFlag::createdb, RoleFlag::createrole,
    RoleFlag::inherit, RoleFlag::replication, RoleFlag::bypassrls};

bool offers(const AccountModel& model, RoleFlag flag) {
  for (RoleFlag offered : model.flags) {
    if (offered == flag) return true;
  }
  return false;
}

// Reads by position the twelve columns account_list_statement selects: name, seven flags,
// connection limit, expiry, memberships, and whether it is the connected role. Column 1 is read
// twice, here as a required value that decides `role` and in the loop as the login flag.
Result<AccountInfo> read_account_row(const TextRow& row, const AccountModel& model,
                                     bool cockroach) {
  AccountInfo out;
  Result<std::string> name = text_at(row, 0);
  Result<bool> login = bool_at(row, 1);
  Result<std::optional<std::int64_t>> limit = opt_int_at(row, 8);
  Result<std::vector<std::string>> member_of = text_array_at(row, 10);
  Result<bool> current = bool_at(row, 11);
  if (!name || !login || !limit || !member_of || !current)
    return std::unexpected(unreadable_answer());
  for (std::size_t i = 0; i < kFlagOrder.size(); ++i) {
    Result<std::optional<bool>> on = opt_bool_at(row, i + 1);
    if (!on) return std::unexpected(std::move(on.error()));
    // A NULL counts as off, and a flag the model does not offer is left out even when the server
    // reports it on.
    if (on->value_or(false) && offers(model, kFlagOrder[i])) out.flags.push_back(kFlagOrder[i]);
  }
  out.name = std::move(*name);
  // PostgreSQL keeps users and roles in one catalog; what cannot log in is listed as a role.
  out.role = !*login;
  // The server stores -1 for no limit, which leaves the field unset. Zero is a real limit and is
  // kept.
  if (*limit && **limit >= 0) out.connection_limit = **limit;
  out.valid_until = opt_text_at(row, 9);
  for (std::string& role : *member_of)
    out.member_of.push_back(AccountRef{std::move(role), std::nullopt});
  // PostgreSQL reserves the pg_ prefix for its own roles. The name "node" is special only on
  // CockroachDB; elsewhere it may be an ordinary role.
  out.system =
      (out.name.size() > 2 && out.name.starts_with("pg_")) || (cockroach && out.name == "node");
  out.current = *current;
  return out;
}

// Rows of (level, database, schema, object, kind, privilege, grantable).
Result<std::vector<GrantEntry>> read_grants(const TextResult& result, bool cockroach) {
  // One entry per level, database, schema and object, in the order they first appear; the rows'
  // privileges are gathered under it.
  std::vector<GrantEntry> groups;
  for (const TextRow& row : result.rows) {
    // Whatever is neither a database nor a schema stays at table level, sequences and views
    // included; column 4 carries the exact kind.
    PrivilegeLevel level = PrivilegeLevel::table;
    if (cockroach) {
      const std::optional<std::string> type = opt_text_at(row, 0);
      if (type == "database") level = PrivilegeLevel::database;
      if (type == "schema") level = PrivilegeLevel::schema;
    } else {
      Result<std::int64_t> code = int_at(row, 0);
      if (!code) return std::unexpected(std::move(code.error()));
      if (*code == 0) level = PrivilegeLevel::database;
      if (*code == 1) level = PrivilegeLevel::schema;
    }
    Result<std::string> privilege = text_at(row, 5);
    Result<bool> grantable = bool_at(row, 6);
    if (!privilege || !grantable) return std::unexpected(unreadable_answer());
    const std::optional<std::string> database = opt_text_at(row, 1);
    const std::optional<std::string> schema = opt_text_at(row, 2);
    const std::optional<std::string> object = opt_text_at(row, 3);
    GrantEntry* group = nullptr;
    // Both grants statements sort by database, schema and object, so a row's group is normally the
    // last one made and the search from the back ends at its first step.
    for (auto it = groups.rbegin(); it != groups.rend(); ++it) {
      if (it->level == level && it->database == database && it->schema == schema &&
          it->object == object) {
        group = &*it;
        break;
      }
    }
    if (group == nullptr) {
      // The kind is taken from the group's first row and is not part of the match. The pointer is
      // taken after the push, which may move the vector's storage, and is looked up afresh for
      // each row.
      groups.push_back(GrantEntry{level, database, schema, object, opt_text_at(row, 4), {}});
      group = &groups.back();
    }
    const GrantedPrivilege entry{std::move(*privilege), *grantable};
    // The same privilege granted by two grantors comes as two rows, since the PostgreSQL statement
    // does not select the grantor; it is listed once.
    bool duplicate = false;
    for (const GrantedPrivilege& held : group->privileges) {
      if (held == entry) duplicate = true;
    }
    if (!duplicate) group->privileges.push_back(entry);
  }
  return groups;
}

// Groups rows by owner, schema and object type. A NULL schema, from the statement's left join, is
// a default that holds for the whole database and forms a group apart from any named schema's.
Result<std::vector<DefaultPrivilegeEntry>> read_default_privileges(const TextResult& result) {
  std::vector<DefaultPrivilegeEntry> groups;
  for (const TextRow& row : result.rows) {
    Result<std::string> owner = text_at(row, 0);
    Result<std::string> privilege = text_at(row, 3);
    Result<bool> grantable = bool_at(row, 4);
    if (!owner || !privilege || !grantable) return std::unexpected(unreadable_answer());
    const std::optional<std::string> schema = opt_text_at(row, 1);
    const std::string object_type(default_privilege_object_type(opt_text_at(row, 2).value_or("")));
    DefaultPrivilegeEntry* group = nullptr;
    for (DefaultPrivilegeEntry& candidate : groups) {
      if (candidate.owner == *owner && candidate.schema == schema &&
          candidate.object_type == object_type) {
        group = &candidate;
        break;
      }
    }
    if (group == nullptr) {
      // The owner may be moved from only here, once the search above has finished comparing it.
      groups.push_back(DefaultPrivilegeEntry{std::move(*owner), schema, object_type, {}});
      group = &groups.back();
    }
    group->privileges.push_back(GrantedPrivilege{std::move(*privilege), *grantable});
  }
  return groups;
}

// Each row is a database with two counts, objects owned and objects with privileges granted. The
// database name may be NULL, for objects shared by the whole server.
Result<std::vector<OwnedSummary>> read_owned(const TextResult& result) {
  std::vector<OwnedSummary> out;
  for (const TextRow& row : result.rows) {
    Result<std::int64_t> owned = int_at(row, 1);
    Result<std::int64_t> privileges = int_at(row, 2);
    if (!owned || !privileges) return std::unexpected(unreadable_answer());
    out.push_back(OwnedSummary{opt_text_at(row, 0), *owned, *privileges});
  }
  return out;
}

// The leading 0, 1 or 2 is the level code read_grants decodes. Databases are read server-wide, but
// schemas and relations only in the connected database, so the caller must connect to the one
// asked about. An object whose ACL is NULL, having only built-in default privileges, yields no
// row.
std::string postgres_grants_statement() {
  // The limit applies after the sort, so a role with more than 5000 rows loses relations last in
  // order before any database or schema.
  return fmt::format(
      "SELECT 0, d.datname::text, NULL::text, NULL::text, NULL::text, a.privilege_type, "
      "a.is_grantable FROM "
      "pg_database d, aclexplode(d.datacl) a WHERE a.grantee = {0} UNION ALL SELECT 1, "
      "current_database()::text, "
      "n.nspname::text, NULL, NULL, a.privilege_type, a.is_grantable FROM pg_namespace n, "
      "aclexplode(n.nspacl) a "
      "WHERE a.grantee = {0} UNION ALL SELECT 2, current_database()::text, n.nspname::text, "
      "c.relname::text, CASE "
      "c.relkind WHEN 'S' THEN 'sequence' WHEN 'v' THEN 'view' WHEN 'm' THEN 'materialized view' "
      "WHEN 'f' THEN "
      "'foreign table' ELSE 'table' END, a.privilege_type, a.is_grantable FROM pg_class c JOIN "
      "pg_namespace n ON "
      "n.oid = c.relnamespace, aclexplode(c.relacl) a WHERE a.grantee = {0} AND c.relkind IN ('r', "
      "'p', 'v', 'm', "
      "'f', 'S') ORDER BY 1, 2, 3, 4 LIMIT 5000",
      kRoleOid);
}

// Runs one section; a failure becomes its line in `unavailable`.
template <class T, class Read>
std::vector<T> read_section(CatalogClient& client, std::string_view label, std::string_view sql,
                            std::span<const TextValue> params,
                            std::vector<std::string>& unavailable, Read read) {
  Result<TextResult> result = client.query(sql, params);
  // A failed query and an unreadable answer meet in one Result, so either ends as "label: message"
  // with an empty list, and the caller goes on to its next section.
  Result<std::vector<T>> items =
      result ? read(*result) : Result<std::vector<T>>(std::unexpected(result.error()));
  if (!items) {
    unavailable.push_back(fmt::format("{}: {}", label, items.error().message));
    return {};
  }
  return std::move(*items);
}

}  // namespace

AccountModel pg_account_model(ServerFamily family, bool legacy_server) {
  if (family == ServerFamily::cockroachdb) return cockroach_account_model();
  AccountModel model = postgres_account_model();
  // Goes with the literal false that account_list_statement selects for such servers: the flag is
  // neither offered nor read.
  if (legacy_server) std::erase(model.flags, RoleFlag::bypassrls);
  return model;
}

// A legacy server gets a constant in place of rolbypassrls, which keeps the later columns at the
// positions read_account_row expects. False sorts before true, so the pg_ roles come last; the
// backslash makes the underscore literal, as LIKE would otherwise match any character there.
std::string account_list_statement(bool legacy_server) {
  return fmt::format(
      "SELECT r.rolname::text, r.rolcanlogin, r.rolsuper, r.rolcreatedb, r.rolcreaterole, "
      "r.rolinherit, "
      "r.rolreplication, {}, r.rolconnlimit::int8, r.rolvaliduntil::text, ARRAY(SELECT "
      "b.rolname::text FROM "
      "pg_auth_members m JOIN pg_roles b ON b.oid = m.roleid WHERE m.member = r.oid ORDER BY 1), "
      "r.rolname = "
      "current_user FROM pg_roles r ORDER BY r.rolname LIKE 'pg\\_%', r.rolname",
      legacy_server ? "false" : "r.rolbypassrls");
}

// SHOW GRANTS takes the role as an identifier, not a parameter, so the name is quoted into the
// text and also bound as $1 for the grantee filter. object_type is selected twice to fill both the
// level and kind columns of read_grants.
std::string cockroach_grants_statement(std::string_view role) {
  return fmt::format(
      "SELECT object_type, database_name, schema_name, object_name, object_type, privilege_type, "
      "is_grantable FROM "
      "[SHOW GRANTS FOR {}] WHERE grantee = $1 ORDER BY 2, 3, 4",
      quote_identifier_double(role));
}

// Codes are those of pg_default_acl.defaclobjtype, and case matters. An unknown or absent code
// becomes "objects".
std::string_view default_privilege_object_type(std::string_view code) {
  if (code == "r") return "tables";
  if (code == "S") return "sequences";
  if (code == "f") return "functions";
  if (code == "T") return "types";
  if (code == "n") return "schemas";
  return "objects";
}

AccountModel PgUserAdmin::account_model() const {
  return pg_account_model(source_.family(), source_.legacy_server());
}

// One unreadable row fails the whole listing, unlike account_privileges, which returns the
// sections it could read.
Result<AccountListing> PgUserAdmin::list_accounts() {
  Result<std::shared_ptr<CatalogClient>> client = source_.client("");
  if (!client) return std::unexpected(std::move(client.error()));
  Result<TextResult> result = (*client)->query(account_list_statement(source_.legacy_server()));
  if (!result) return std::unexpected(std::move(result.error()));
  const AccountModel model = account_model();
  const bool cockroach = source_.family() == ServerFamily::cockroachdb;
  AccountListing out;
  for (const TextRow& row : result->rows) {
    Result<AccountInfo> account = read_account_row(row, model, cockroach);
    if (!account) return std::unexpected(std::move(account.error()));
    out.accounts.push_back(std::move(*account));
  }
  return out;
}

// Only a failure to get a client fails the call; a section that fails adds its line to
// `unavailable` and the others still load.
Result<AccountPrivileges> PgUserAdmin::account_privileges(const AccountRef& account,
                                                          std::string_view database) {
  Result<std::shared_ptr<CatalogClient>> client = source_.client(database);
  if (!client) return std::unexpected(std::move(client.error()));
  CatalogClient& c = **client;
  const bool cockroach = source_.family() == ServerFamily::cockroachdb;
  const std::array<TextValue, 1> params = {text_param(account.name)};
  AccountPrivileges out;
  const std::string grants_sql =
      cockroach ? cockroach_grants_statement(account.name) : postgres_grants_statement();
  out.grants =
      read_section<GrantEntry>(c, "Grants", grants_sql, params, out.unavailable,
                               [&](const TextResult& r) { return read_grants(r, cockroach); });
  // On CockroachDB the default privileges stay empty with no line in `unavailable`.
  if (!cockroach) {
    const std::string defaults_sql = fmt::format(
        "SELECT pg_get_userbyid(d.defaclrole)::text, n.nspname::text, d.defaclobjtype::text, "
        "a.privilege_type, "
        "a.is_grantable FROM pg_default_acl d LEFT JOIN pg_namespace n ON n.oid = "
        "d.defaclnamespace, "
        "aclexplode(d.defaclacl) a WHERE a.grantee = {} ORDER BY 1, 2, 3",
        kRoleOid);
    out.default_privileges = read_section<DefaultPrivilegeEntry>(
        c, "Default privileges", defaults_sql, params, out.unavailable, read_default_privileges);
  }
  // pg_shdepend covers every database of the server: 'o' marks an owner, 'a' a role named in an
  // ACL. The refclassid test is needed because oids are unique only within one catalog. Shared
  // objects match no database, so their NULL row comes first.
  const std::string owned_sql = fmt::format(
      "SELECT d.datname::text, count(*) FILTER (WHERE s.deptype = 'o'), count(*) FILTER (WHERE "
      "s.deptype = 'a') "
      "FROM pg_shdepend s LEFT JOIN pg_database d ON d.oid = s.dbid WHERE s.refclassid = "
      "'pg_authid'::regclass AND "
      "s.refobjid = {} AND s.deptype IN ('o', 'a') GROUP BY 1 ORDER BY 1 NULLS FIRST",
      kRoleOid);
  out.owned = read_section<OwnedSummary>(c, "Owned objects", owned_sql, params, out.unavailable,
                                         read_owned);
  return out;
}

// A legacy server is sent the password as typed; others get a SCRAM-SHA-256 verifier computed
// here, so the statement does not carry the password itself.
Result<std::string> PgUserAdmin::encode_password(std::string_view password) const {
  if (source_.legacy_server()) return std::string(password);
  return scram_sha256_verifier(password);
}

Result<void> PgUserAdmin::apply_statements(std::string_view database,
                                           std::span<const std::string> statements,
                                           std::uint32_t /*timeout_secs*/) {
  std::size_t next = 0;
  // Hands out one statement per call, in order, and nullopt at the end, at once for an empty list.
  // It refers to `next` and `statements` by reference, so it must not be called after this method
  // returns.
  const PlannedSource source = [&]() -> std::optional<PlannedItem> {
    if (next >= statements.size()) return std::nullopt;
    return PlannedItem(PlannedStatement{statements[next++], {}, std::nullopt});
  };
  return source_.apply_changes(database, source);
}

}  // namespace cv::postgres::catalog
