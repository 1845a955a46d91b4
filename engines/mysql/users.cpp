// Accounts, roles and privileges of MySQL and MariaDB sessions. Reads run
// on catalog connections and shrink, with a note, where the server refuses
// a part; account statements run on a private edit connection.
#include "engines/mysql/users.hpp"

#include <chrono>
#include <string_view>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/redact.hpp"
#include "engines/mysql/internal/client.hpp"
#include "engines/mysql/internal/pool.hpp"
#include "engines/mysql/session.hpp"

namespace cv::mysql {
namespace {

// A column read as a flag: exactly "true", "Y" or "1".
bool flag_cell(const Row& row, std::size_t index) {
  const std::optional<std::string> text = mysql_cell_text(row, index);
  return text && (*text == "true" || *text == "Y" || *text == "1");
}

std::optional<std::string> non_empty(std::optional<std::string> text) {
  if (text && text->empty()) return std::nullopt;
  return text;
}

// A part the server refused (no privilege on a system table) only shrinks
// a reply; one the link failed (the read given up, the connection lost)
// fails the whole read, which would otherwise show part of a list as all.
bool link_failed(const Connection& connection, const AppError& error) {
  return connection.broken() || error.kind == ErrorKind::timeout ||
         error.kind == ErrorKind::network || error.kind == ErrorKind::cancelled;
}

std::string backtick(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    if (c == '`') out += '`';
    out += c;
  }
  out += '`';
  return out;
}

}  // namespace

std::string_view account_query(MySqlFlavour flavour) {
  if (flavour == MySqlFlavour::mariadb) {
    return "SELECT u.User, u.Host, JSON_VALUE(g.Priv, '$.account_locked'), u.password_expired, "
           "u.plugin, u.max_questions, u.max_updates, u.max_connections, u.max_user_connections, "
           "u.is_role FROM mysql.user u LEFT JOIN mysql.global_priv g ON g.User = u.User AND g.Host "
           "= u.Host ORDER BY u.User LIKE 'mariadb.%', u.User, u.Host";
  }
  return "SELECT User, Host, account_locked, password_expired, plugin, max_questions, max_updates, "
         "max_connections, max_user_connections, account_locked = 'Y' AND password_expired = 'Y' AND "
         "authentication_string = '' FROM mysql.user ORDER BY User LIKE 'mysql.%', User, Host";
}

std::string_view role_membership_query(MySqlFlavour flavour) {
  if (flavour == MySqlFlavour::mariadb) {
    return "SELECT User, Host, Role, '' FROM mysql.roles_mapping ORDER BY 3";
  }
  return "SELECT TO_USER, TO_HOST, FROM_USER, FROM_HOST FROM mysql.role_edges ORDER BY 3, 4";
}

RoleMembership membership_from_row(const Row& row) {
  return RoleMembership{
      AccountRef{mysql_cell_text(row, 0).value_or(""), non_empty(mysql_cell_text(row, 1))},
      AccountRef{mysql_cell_text(row, 2).value_or(""), non_empty(mysql_cell_text(row, 3))}};
}

AccountInfo account_from_row(const Row& row, std::span<const RoleMembership> memberships,
                             const AccountRef& current) {
  AccountInfo a;
  a.name = mysql_cell_text(row, 0).value_or("");
  a.host = non_empty(mysql_cell_text(row, 1));
  a.locked = flag_cell(row, 2);
  if (mysql_cell_text(row, 3)) a.password_expired = flag_cell(row, 3);
  a.auth_plugin = non_empty(mysql_cell_text(row, 4));
  a.limits = ResourceLimits{mysql_cell_int(row, 5), mysql_cell_int(row, 6), mysql_cell_int(row, 7),
                            mysql_cell_int(row, 8)};
  const AccountRef self{a.name, a.host};
  a.role = flag_cell(row, 9);
  for (const RoleMembership& m : memberships) {
    if (m.role == self) a.role = true;
    if (m.member == self) a.member_of.push_back(m.role);
  }
  a.system = a.name.starts_with("mysql.") || a.name.starts_with("mariadb.");
  a.current = a.name == current.name && a.host == current.host;
  return a;
}

std::string show_grants_account(const AccountRef& account) {
  if (!account.host) return backtick(account.name);
  return fmt::format("{}@{}", backtick(account.name), backtick(*account.host));
}

std::string grantee_text(const AccountRef& account) {
  return fmt::format("'{}'@'{}'", account.name, account.host.value_or(""));
}

std::vector<GrantEntry> grants_from_rows(std::span<const Row> rows) {
  std::vector<GrantEntry> entries;
  for (const Row& row : rows) {
    const std::int64_t level_number = mysql_cell_int(row, 0);
    GrantEntry key;
    key.level = level_number == 0   ? PrivilegeLevel::server
                : level_number == 1 ? PrivilegeLevel::database
                                    : PrivilegeLevel::table;
    key.database = mysql_cell_text(row, 1);
    key.object = mysql_cell_text(row, 2);
    if (key.level == PrivilegeLevel::table) key.object_kind = "table";
    const GrantedPrivilege privilege{mysql_cell_text(row, 3).value_or(""),
                                     mysql_cell_text(row, 4) == std::optional<std::string>("YES")};
    // The rows come ordered by level, database and object, so the entry is
    // found among the newest ones.
    auto entry = std::find_if(entries.rbegin(), entries.rend(), [&](const GrantEntry& e) {
      return e.level == key.level && e.database == key.database && e.object == key.object;
    });
    if (entry == entries.rend()) {
      key.privileges.push_back(privilege);
      entries.push_back(std::move(key));
      continue;
    }
    if (std::find(entry->privileges.begin(), entry->privileges.end(), privilege) == entry->privileges.end()) {
      entry->privileges.push_back(privilege);
    }
  }
  return entries;
}

AccountModel MySqlSession::account_model() const {
  return mysql_account_model(mysql_supports_roles(flavour_, info_.version));
}

Result<AccountListing> MySqlSession::list_accounts() {
  auto connection = take_catalog_connection();
  if (!connection) return std::unexpected(std::move(connection.error()));
  Connection& c = **connection;
  auto current_row = c.query_first("SELECT CURRENT_USER()");
  if (!current_row) return std::unexpected(std::move(current_row.error()));
  const std::string current_text = *current_row ? mysql_cell_text(**current_row, 0).value_or("") : "";
  auto [current_name, current_host] = split_account_name(current_text);
  const AccountRef current{current_name, current_host};

  AccountListing listing;
  auto accounts = c.query_rows(account_query(flavour_));
  if (!accounts && link_failed(c, accounts.error()))
    return std::unexpected(std::move(accounts.error()));
  if (!accounts) {
    listing.unavailable.push_back(fmt::format(
        "Other accounts need SELECT on the mysql system database: {}", accounts.error().message));
    AccountInfo self;
    self.name = current.name;
    self.host = current.host;
    self.current = true;
    listing.accounts.push_back(std::move(self));
    return listing;
  }
  std::vector<RoleMembership> memberships;
  if (mysql_supports_roles(flavour_, info_.version)) {
    auto roles = c.query_rows(role_membership_query(flavour_));
    if (!roles && link_failed(c, roles.error())) return std::unexpected(std::move(roles.error()));
    if (!roles) {
      listing.unavailable.push_back(fmt::format("Role memberships: {}", roles.error().message));
    } else {
      for (const Row& row : *roles) memberships.push_back(membership_from_row(row));
    }
  }
  listing.accounts.reserve(accounts->size());
  for (const Row& row : *accounts) listing.accounts.push_back(account_from_row(row, memberships, current));
  return listing;
}

Result<AccountPrivileges> MySqlSession::account_privileges(const AccountRef& account, std::string_view) {
  auto connection = take_catalog_connection();
  if (!connection) return std::unexpected(std::move(connection.error()));
  Connection& c = **connection;
  AccountPrivileges out;
  auto lines = c.query_rows(fmt::format("SHOW GRANTS FOR {}", show_grants_account(account)));
  if (!lines && link_failed(c, lines.error())) return std::unexpected(std::move(lines.error()));
  if (!lines) {
    out.unavailable.push_back(fmt::format("SHOW GRANTS: {}", lines.error().message));
  } else {
    for (const Row& row : *lines) out.statements.push_back(redact_secrets(mysql_cell_text(row, 0).value_or("")));
  }
  const std::string grantee = grantee_text(account);
  auto grants = c.query_rows(kPrivilegeTablesQuery, {grantee, grantee, grantee});
  if (!grants && link_failed(c, grants.error())) return std::unexpected(std::move(grants.error()));
  if (!grants) {
    out.unavailable.push_back(fmt::format("Privilege tables: {}", grants.error().message));
  } else {
    out.grants = grants_from_rows(*grants);
  }
  return out;
}

namespace {

// A link that failed once a statement of the change had been sent: the
// server may have made the change (an account statement commits at once),
// so making it again may fail on what is already there.
AppError change_lost_on_the_way(const AppError& error, std::uint32_t timeout_secs) {
  const bool waited = error.kind == ErrorKind::timeout;
  AppError lost = connection_lost_error(error.message);
  if (waited) {
    lost.kind = ErrorKind::timeout;
    lost.message = timeout_secs > 0 ? statement_timeout_gave_up_message(timeout_secs, false)
                                    : fmt::format("{} The connection was closed.", error.message);
    lost.detail.reset();
  }
  lost.message += " The account change may have been made on the server.";
  lost.action =
      "Read the accounts again to see whether it was made before making the change again.";
  return lost;
}

// A failure before any statement of the change left the program: the
// server made nothing, and the words say so (a cancel's own already do).
AppError change_not_sent(AppError error) {
  if (error.kind == ErrorKind::cancelled) return error;
  if (!error.message.ends_with('.')) error.message += '.';
  error.message += " The account change was not made.";
  return error;
}

}  // namespace

Result<void> MySqlSession::apply_statements(std::string_view,
                                            std::span<const std::string> statements,
                                            std::uint32_t timeout_secs) {
  constexpr std::string_view kCancelled = "The account change was cancelled; nothing was changed.";
  // A server that accepts the connect and never answers would hold the
  // change to the connect time-out: cancel reaches the opening too.
  const auto began = std::chrono::steady_clock::now();
  auto connection = take_side_connection(edit_pool_, kCancelled);
  if (!connection) return std::unexpected(change_not_sent(std::move(connection.error())));
  // The changed sql_mode must not reach anyone else: the connection is
  // closed below instead of going back to the pool.
  Result<void> outcome = ready_opened(
      *connection, began,
      "SET SESSION sql_mode = REPLACE(@@SESSION.sql_mode, 'NO_BACKSLASH_ESCAPES', '')", kCancelled);
  if (!outcome) {
    outcome = std::unexpected(change_not_sent(std::move(outcome.error())));
  } else {
    limit_edit_waits(*connection, timeout_secs);
    for (std::size_t i = 0; i < statements.size() && outcome; ++i) {
      outcome = (*connection)->execute(statements[i]);
      if (outcome || !(*connection)->broken()) continue;
      // A first statement the link refused to take changed nothing.
      if (i == 0 && is_lost_before_sending(outcome.error())) {
        outcome = std::unexpected(change_not_sent(std::move(outcome.error())));
        continue;
      }
      outcome = std::unexpected(change_lost_on_the_way(outcome.error(), timeout_secs));
    }
  }
  connection->discard();
  return outcome;
}

}  // namespace cv::mysql
