// Which account features a connected server offers (its account model, the
// "users" of the session information), the three fixed models of the
// PostgreSQL, CockroachDB and MySQL families, and the field forms that the
// account and privilege replies share. The account change records
// themselves are in core/records/account_change.hpp.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/account_change.hpp"

namespace cv {

namespace json {
class Writer;
}

// The grant levels, in model order; the same names as the "level" of a
// GrantTarget.
enum class PrivilegeLevel : std::uint8_t { server, database, schema, schema_tables, table };
inline constexpr std::array<std::string_view, 5> kPrivilegeLevelNames = kGrantTargetLevels;

// How the server names an account.
enum class AccountModelKind : std::uint8_t {
  user_host,  // a user name with a host (AccountRef::host is used)
  role,       // a role named by its name alone
};
inline constexpr std::array<std::string_view, 2> kAccountModelKindNames = {"user_host", "role"};

// One grant level offered and the privileges grantable there, in model order.
struct LevelPrivileges {
  PrivilegeLevel level = PrivilegeLevel::server;
  std::vector<std::string> privileges;

  bool operator==(const LevelPrivileges&) const = default;
};

// One privilege an account holds.
struct GrantedPrivilege {
  std::string privilege;
  bool grantable = false;  // held with the grant option

  bool operator==(const GrantedPrivilege&) const = default;
};

// Which account features the connected server offers.
struct AccountModel {
  AccountModelKind model = AccountModelKind::role;
  std::vector<RoleFlag> flags;  // the flags FlagSetting lists may hold
  bool roles = false;           // grant_role, revoke_role and membership
  bool connection_limit = false;
  bool valid_until = false;
  bool rename = false;
  bool lock = false;
  bool expire_password = false;
  bool resource_limits = false;
  bool owned_objects = false;  // drop can reassign or drop what the account owns
  std::vector<LevelPrivileges> levels;

  bool operator==(const AccountModel&) const = default;
};

// The MySQL family's model; `roles` says whether the server version has roles.
AccountModel mysql_account_model(bool roles);
// The model of the PostgreSQL family members that administer accounts.
AccountModel postgres_account_model();
// The PostgreSQL model with CockroachDB's flags and levels, and neither a
// connection limit nor renaming.
AccountModel cockroach_account_model();

void write_json(json::Writer& w, PrivilegeLevel v);
void write_json(json::Writer& w, AccountModelKind v);
// {"level","privileges"}, the privileges as plain names.
void write_json(json::Writer& w, const LevelPrivileges& v);
// {"privilege","grantable"}.
void write_json(json::Writer& w, const GrantedPrivilege& v);
// The keys of AccountModel in field order.
void write_json(json::Writer& w, const AccountModel& v);

// The key "users" with the model, or null without account administration.
void write_account_model_field(json::Writer& w, const std::optional<AccountModel>& model);
// The key "flags" with the flag names, "[]" when empty.
void write_role_flags_field(json::Writer& w, std::span<const RoleFlag> flags);
// The key "level" with the level's name.
void write_privilege_level_field(json::Writer& w, PrivilegeLevel level);
// The key "privileges" with GrantedPrivilege objects, "[]" when empty.
void write_privileges_field(json::Writer& w, std::span<const GrantedPrivilege> privileges);

}  // namespace cv
