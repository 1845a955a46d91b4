// Changes of server accounts (users and roles) as the users view sends them,
// one change at a time (the "change" of the account change preview and
// apply commands). The attributes cover both account models, role flags
// and user-at-host limits; every engine's reader accepts all of them.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json/read.hpp"

namespace cv {

namespace json {
class Writer;
}

struct AccountRef {
  std::string name;
  // The host part of a user-at-host account; none where accounts have none.
  std::optional<std::string> host;

  bool operator==(const AccountRef&) const = default;
};

enum class RoleFlag : std::uint8_t {
  login,
  superuser,
  createdb,
  createrole,
  inherit,
  replication,
  bypassrls,
};
inline constexpr std::array<std::string_view, 7> kRoleFlagNames = {
    "login", "superuser", "createdb", "createrole", "inherit", "replication", "bypassrls"};
// How the interface shows each flag, in the same order.
inline constexpr std::array<std::string_view, 7> kRoleFlagLabels = {
    "Can log in",         "Superuser",   "Create databases",   "Create roles",
    "Inherit privileges", "Replication", "Bypass row security"};

struct FlagSetting {
  RoleFlag flag = RoleFlag::login;
  bool on = false;

  bool operator==(const FlagSetting&) const = default;
};

// Per-hour limits of a user-at-host account; 0 is unlimited.
struct ResourceLimits {
  std::int64_t max_queries_per_hour = 0;
  std::int64_t max_updates_per_hour = 0;
  std::int64_t max_connections_per_hour = 0;
  std::int64_t max_user_connections = 0;

  bool operator==(const ResourceLimits&) const = default;
};
// How the interface shows each limit, in field order.
inline constexpr std::array<std::string_view, 4> kResourceLimitLabels = {
    "Queries per hour", "Updates per hour", "Connections per hour", "Concurrent connections"};

// What an account may do. An absent optional attribute is left unchanged
// (on create: not set).
struct AccountAttributes {
  std::vector<FlagSetting> flags;
  std::optional<std::int64_t> connection_limit;  // -1 removes a limit
  std::optional<std::string> valid_until;        // "infinity" removes an expiry
  std::optional<bool> locked;
  bool expire_password = false;
  std::optional<ResourceLimits> limits;

  bool operator==(const AccountAttributes&) const = default;
};

// On what a privilege is granted; tagged by "level".
struct GrantTarget {
  struct Server {
    bool operator==(const Server&) const = default;
  };
  struct Database {
    std::string database;
    bool operator==(const Database&) const = default;
  };
  struct Schema {
    std::string database;
    std::string schema;
    bool operator==(const Schema&) const = default;
  };
  // All tables of one schema.
  struct SchemaTables {
    std::string database;
    std::string schema;
    bool operator==(const SchemaTables&) const = default;
  };
  struct Table {
    std::string database;
    std::optional<std::string> schema;
    std::string table;
    bool operator==(const Table&) const = default;
  };

  // The alternatives stand in the order of kGrantTargetLevels.
  std::variant<Server, Database, Schema, SchemaTables, Table> target;

  bool operator==(const GrantTarget&) const = default;
};

inline constexpr std::array<std::string_view, 5> kGrantTargetLevels = {
    "server", "database", "schema", "schema_tables", "table"};

// The create variant of UserChange (UserChange::Create). It stands outside
// because a variant's first alternative must be default-constructible
// while the variant is declared, and g++ does not count the member
// initialisers of a class nested in one still being defined.
struct UserCreate {
  AccountRef account;
  bool role = false;  // a role, else a user
  std::optional<std::string> password;
  AccountAttributes attributes;
  std::vector<AccountRef> member_of;
  bool operator==(const UserCreate&) const = default;
};

// One account change, tagged by "op". Privileges are the engine's own words
// ("SELECT") or "ALL".
struct UserChange {
  using Create = UserCreate;
  struct Alter {
    AccountRef account;
    AccountAttributes attributes;
    bool operator==(const Alter&) const = default;
  };
  // No password removes it: password logins stop working.
  struct SetPassword {
    AccountRef account;
    std::optional<std::string> password;
    bool operator==(const SetPassword&) const = default;
  };
  struct Rename {
    AccountRef account;
    std::string new_name;
    bool operator==(const Rename&) const = default;
  };
  // Before dropping, hands the objects to `reassign_to` and drops what is
  // still owned when `drop_owned`, both in `database`.
  struct Drop {
    AccountRef account;
    bool role = false;
    std::optional<std::string> reassign_to;
    bool drop_owned = false;
    std::optional<std::string> database;
    bool operator==(const Drop&) const = default;
  };
  struct Grant {
    AccountRef account;
    GrantTarget target;
    std::vector<std::string> privileges;
    bool grant_option = false;
    bool operator==(const Grant&) const = default;
  };
  struct Revoke {
    AccountRef account;
    GrantTarget target;
    std::vector<std::string> privileges;
    bool grant_option_only = false;  // only the right to grant them on
    bool operator==(const Revoke&) const = default;
  };
  struct GrantRole {
    AccountRef account;
    AccountRef role;
    bool admin_option = false;
    bool operator==(const GrantRole&) const = default;
  };
  struct RevokeRole {
    AccountRef account;
    AccountRef role;
    bool operator==(const RevokeRole&) const = default;
  };

  // The alternatives stand in the order of kUserChangeOps.
  using Variant =
      std::variant<Create, Alter, SetPassword, Rename, Drop, Grant, Revoke, GrantRole, RevokeRole>;
  Variant change;

  bool operator==(const UserChange&) const = default;
};

inline constexpr std::array<std::string_view, 9> kUserChangeOps = {
    "create", "alter",  "set_password", "rename",     "drop",
    "grant",  "revoke", "grant_role",   "revoke_role"};

// Writers write the tag first, then every field in order, an absent value as
// null. Readers follow the common record rules, array form included.
void write_json(json::Writer& w, RoleFlag v);
[[nodiscard]] json::ReadStatus read_json(const json::Value& v, RoleFlag& out);
void write_json(json::Writer& w, const AccountRef& v);
[[nodiscard]] json::ReadStatus read_json(const json::Value& v, AccountRef& out);
void write_json(json::Writer& w, const FlagSetting& v);
[[nodiscard]] json::ReadStatus read_json(const json::Value& v, FlagSetting& out);
void write_json(json::Writer& w, const ResourceLimits& v);
[[nodiscard]] json::ReadStatus read_json(const json::Value& v, ResourceLimits& out);
void write_json(json::Writer& w, const AccountAttributes& v);
[[nodiscard]] json::ReadStatus read_json(const json::Value& v, AccountAttributes& out);
void write_json(json::Writer& w, const GrantTarget& v);
[[nodiscard]] json::ReadStatus read_json(const json::Value& v, GrantTarget& out);
void write_json(json::Writer& w, const UserChange& v);
[[nodiscard]] json::ReadStatus read_json(const json::Value& v, UserChange& out);

// Reads the command argument; the failure is the reading message.
std::expected<UserChange, std::string> read_user_change(const json::Value& v);

}  // namespace cv
