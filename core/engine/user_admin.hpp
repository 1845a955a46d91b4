// The account administration view of a session: which account features the
// server offers, its accounts and roles, the privileges of one account, and
// running the statements of one account change. The user commands reach
// engines only through this interface and write the records below as their
// replies. The account change records and the AccountModel are in
// core/records/account_change.hpp and core/records/accounts.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json/writer.hpp"
#include "core/records/account_change.hpp"
#include "core/records/accounts.hpp"

namespace cv {

// One account or role as the server keeps it.
struct AccountInfo {
  std::string name;
  std::optional<std::string> host;  // none where accounts have no host
  bool role = false;                // a role rather than an account that logs in
  std::vector<RoleFlag> flags;      // the role attributes that are on
  std::optional<std::int64_t> connection_limit;
  std::optional<std::string> valid_until;  // as the server writes it
  std::vector<AccountRef> member_of;       // the roles it belongs to
  std::optional<bool> locked;              // none where the engine does not tell
  std::optional<bool> password_expired;
  std::optional<std::string> auth_plugin;
  std::optional<ResourceLimits> limits;  // none where the engine has no limits
  bool system = false;                   // one of the server's built-in accounts
  bool current = false;                  // the account the session logged in as
  bool operator==(const AccountInfo&) const = default;
};

// The accounts and roles, with one note for each part of the information
// the server did not let the session read.
struct AccountListing {
  std::vector<AccountInfo> accounts;
  std::vector<std::string> unavailable;
  bool operator==(const AccountListing&) const = default;
};

// Privileges granted at one level on one object.
struct GrantEntry {
  PrivilegeLevel level = PrivilegeLevel::server;
  std::optional<std::string> database;
  std::optional<std::string> schema;
  std::optional<std::string> object;
  std::optional<std::string> object_kind;
  std::vector<GrantedPrivilege> privileges;
  bool operator==(const GrantEntry&) const = default;
};

// Privileges an account receives on objects that `owner` creates later.
struct DefaultPrivilegeEntry {
  std::string owner;
  std::optional<std::string> schema;  // none: every schema
  std::string object_type;
  std::vector<GrantedPrivilege> privileges;
  bool operator==(const DefaultPrivilegeEntry&) const = default;
};

// Per database, how much an account owns and holds there.
struct OwnedSummary {
  std::optional<std::string> database;  // none: objects shared by the server
  std::int64_t owned = 0;
  std::int64_t privileges = 0;
  bool operator==(const OwnedSummary&) const = default;
};

// What one account may do.
struct AccountPrivileges {
  std::vector<GrantEntry> grants;
  std::vector<DefaultPrivilegeEntry> default_privileges;
  std::vector<OwnedSummary> owned;
  // The server's own statements for the account's grants, where the engine
  // reads them.
  std::vector<std::string> statements;
  std::vector<std::string> unavailable;
  bool operator==(const AccountPrivileges&) const = default;
};

// Valid as long as the session reference it came from; shares the
// session's thread rules. The operations that talk to the server block.
class UserAdmin {
 public:
  virtual ~UserAdmin() = default;

  // Which account features the server offers; answered without a round trip.
  virtual AccountModel account_model() const = 0;
  // Every account and role the session may see.
  virtual Result<AccountListing> list_accounts() = 0;
  // The grants of `account`; `database` narrows what engines with
  // per-database privileges read ("" for the session's own).
  virtual Result<AccountPrivileges> account_privileges(const AccountRef& account,
                                                       std::string_view database) = 0;
  // The text a password statement carries for `password`. Default: the
  // password itself.
  virtual Result<std::string> encode_password(std::string_view password) const {
    return std::string(password);
  }
  // Runs the statements of one account change in order and stops at the
  // first failure, which is the result. `database` is where the change
  // applies ("" for the session's own). The engine decides whether the
  // statements before a failure stay applied. `timeout_secs` is the
  // user's statement time-out (0 for none), which bounds the wait for the
  // server's answers.
  [[nodiscard]] virtual Result<void> apply_statements(std::string_view database,
                                                      std::span<const std::string> statements,
                                                      std::uint32_t timeout_secs) = 0;
};

// JSON forms of the account replies: keys in field order, absent values as
// null, never left out.

inline void write_json(json::Writer& w, const AccountInfo& v) {
  w.begin_object();
  w.field("name", v.name);
  w.field("host", v.host);
  w.field("role", v.role);
  write_role_flags_field(w, v.flags);
  w.field("connection_limit", v.connection_limit);
  w.field("valid_until", v.valid_until);
  w.field("member_of", v.member_of);
  w.field("locked", v.locked);
  w.field("password_expired", v.password_expired);
  w.field("auth_plugin", v.auth_plugin);
  w.field("limits", v.limits);
  w.field("system", v.system);
  w.field("current", v.current);
  w.end_object();
}

inline void write_json(json::Writer& w, const AccountListing& v) {
  w.begin_object().field("accounts", v.accounts).field("unavailable", v.unavailable).end_object();
}

inline void write_json(json::Writer& w, const GrantEntry& v) {
  w.begin_object();
  write_privilege_level_field(w, v.level);
  w.field("database", v.database);
  w.field("schema", v.schema);
  w.field("object", v.object);
  w.field("object_kind", v.object_kind);
  write_privileges_field(w, v.privileges);
  w.end_object();
}

inline void write_json(json::Writer& w, const DefaultPrivilegeEntry& v) {
  w.begin_object();
  w.field("owner", v.owner);
  w.field("schema", v.schema);
  w.field("object_type", v.object_type);
  write_privileges_field(w, v.privileges);
  w.end_object();
}

inline void write_json(json::Writer& w, const OwnedSummary& v) {
  w.begin_object();
  w.field("database", v.database);
  w.field("owned", v.owned);
  w.field("privileges", v.privileges);
  w.end_object();
}

inline void write_json(json::Writer& w, const AccountPrivileges& v) {
  w.begin_object();
  w.field("grants", v.grants);
  w.field("default_privileges", v.default_privileges);
  w.field("owned", v.owned);
  w.field("statements", v.statements);
  w.field("unavailable", v.unavailable);
  w.end_object();
}

}  // namespace cv
