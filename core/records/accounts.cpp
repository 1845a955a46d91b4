// The account models and the writers of the account reply fields.
#include "core/records/accounts.hpp"

#include "core/json/writer.hpp"

namespace cv {
namespace {

// Copies the views into owned strings. The iterator constructor is used because a string_view does
// not convert to std::string implicitly.
std::vector<std::string> names(std::initializer_list<std::string_view> list) {
  return std::vector<std::string>(list.begin(), list.end());
}

// The MySQL family's privilege groups, joined in this order per level.
constexpr std::string_view kMysqlObject[] = {"SELECT",     "INSERT",  "UPDATE",      "DELETE",
                                             "CREATE",     "DROP",    "ALTER",       "INDEX",
                                             "REFERENCES", "TRIGGER", "CREATE VIEW", "SHOW VIEW"};
// Added to the object group from the database level upwards; a table does not offer these.
constexpr std::string_view kMysqlRoutine[] = {
    "CREATE ROUTINE", "ALTER ROUTINE",           "EXECUTE",
    "EVENT",          "CREATE TEMPORARY TABLES", "LOCK TABLES"};
// Offered at the server level only.
constexpr std::string_view kMysqlAdmin[] = {
    "PROCESS",          "RELOAD", "SHOW DATABASES", "CREATE USER", "REPLICATION CLIENT",
    "REPLICATION SLAVE"};

// Appends the groups in argument order and does not remove duplicates, so a privilege belongs in
// one group only. The server level gets 12 + 6 + 6 = 24 names, the database level 18 and the table
// level 12.
std::vector<std::string> joined(std::initializer_list<std::span<const std::string_view>> groups) {
  std::vector<std::string> out;
  for (auto group : groups) out.insert(out.end(), group.begin(), group.end());
  return out;
}

}  // namespace

// Features not assigned here stay off through the defaults of AccountModel: no role flags, no
// connection limit, no expiry date and no handling of owned objects.
AccountModel mysql_account_model(bool roles) {
  AccountModel m;
  m.model = AccountModelKind::user_host;
  m.roles = roles;
  m.rename = true;
  m.lock = true;
  m.expire_password = true;
  m.resource_limits = true;
  m.levels = {
      {PrivilegeLevel::server, joined({kMysqlObject, kMysqlRoutine, kMysqlAdmin})},
      {PrivilegeLevel::database, joined({kMysqlObject, kMysqlRoutine})},
      {PrivilegeLevel::table, joined({kMysqlObject})},
  };
  return m;
}

// Locking, password expiry and resource limits stay false by default. The levels start at the
// database, with no server entry.
AccountModel postgres_account_model() {
  AccountModel m;
  m.model = AccountModelKind::role;
  m.flags = {RoleFlag::login,   RoleFlag::superuser,   RoleFlag::createdb, RoleFlag::createrole,
             RoleFlag::inherit, RoleFlag::replication, RoleFlag::bypassrls};
  m.roles = true;
  m.connection_limit = true;
  m.valid_until = true;
  m.rename = true;
  m.owned_objects = true;
  // One list serves both table levels, so a single table and the tables of a schema offer the same
  // privileges.
  const auto table =
      names({"SELECT", "INSERT", "UPDATE", "DELETE", "TRUNCATE", "REFERENCES", "TRIGGER"});
  m.levels = {
      {PrivilegeLevel::database, names({"CONNECT", "CREATE", "TEMPORARY"})},
      {PrivilegeLevel::schema, names({"USAGE", "CREATE"})},
      {PrivilegeLevel::schema_tables, table},
      {PrivilegeLevel::table, table},
  };
  return m;
}

// Works on a copy of the PostgreSQL model, so a feature switched on there also appears here unless
// it is reset. Roles, valid_until and owned_objects arrive this way.
AccountModel cockroach_account_model() {
  AccountModel m = postgres_account_model();
  m.flags = {RoleFlag::login, RoleFlag::createdb, RoleFlag::createrole};
  m.connection_limit = false;
  m.rename = false;
  const auto table = names({"SELECT", "INSERT", "UPDATE", "DELETE", "DROP"});
  // The assignment replaces the inherited levels as a whole, so a privilege added to the
  // PostgreSQL lists does not reach this model.
  m.levels = {
      {PrivilegeLevel::database, names({"CONNECT", "CREATE"})},
      {PrivilegeLevel::schema, names({"USAGE", "CREATE"})},
      {PrivilegeLevel::schema_tables, table},
      {PrivilegeLevel::table, table},
  };
  return m;
}

// The enumerator's value is the index into the name table, so both must keep the same order:
// schema_tables has the value 3 and takes the fourth name. The index is not checked.
void write_json(json::Writer& w, PrivilegeLevel v) {
  w.value(kPrivilegeLevelNames[static_cast<std::size_t>(v)]);
}

void write_json(json::Writer& w, AccountModelKind v) {
  w.value(kAccountModelKindNames[static_cast<std::size_t>(v)]);
}

void write_json(json::Writer& w, const LevelPrivileges& v) {
  w.begin_object();
  write_privilege_level_field(w, v.level);
  w.field("privileges", v.privileges);
  w.end_object();
}

void write_json(json::Writer& w, const GrantedPrivilege& v) {
  w.begin_object().field("privilege", v.privilege).field("grantable", v.grantable).end_object();
}

// The key order is part of the expected text in accounts_test.cpp, so a new field needs a change
// there too.
void write_json(json::Writer& w, const AccountModel& v) {
  w.begin_object();
  w.field("model", v.model);
  write_role_flags_field(w, v.flags);
  w.field("roles", v.roles);
  w.field("connection_limit", v.connection_limit);
  w.field("valid_until", v.valid_until);
  w.field("rename", v.rename);
  w.field("lock", v.lock);
  w.field("expire_password", v.expire_password);
  w.field("resource_limits", v.resource_limits);
  w.field("owned_objects", v.owned_objects);
  w.field("levels", v.levels);
  w.end_object();
}

// An empty optional still writes the key, with null as its value.
void write_account_model_field(json::Writer& w, const std::optional<AccountModel>& model) {
  w.field("users", model);
}

// Writes a key and its array but no braces, so the caller must have an object open. An empty span
// skips the loop and leaves "[]".
void write_role_flags_field(json::Writer& w, std::span<const RoleFlag> flags) {
  w.key("flags").begin_array();
  for (RoleFlag flag : flags) write_json(w, flag);
  w.end_array();
}

void write_privilege_level_field(json::Writer& w, PrivilegeLevel level) { w.field("level", level); }

// Unlike the privileges of LevelPrivileges, which are plain names, the elements here are objects
// that also tell whether the privilege can be granted on.
void write_privileges_field(json::Writer& w, std::span<const GrantedPrivilege> privileges) {
  w.key("privileges").begin_array();
  for (const auto& privilege : privileges) write_json(w, privilege);
  w.end_array();
}

}  // namespace cv
