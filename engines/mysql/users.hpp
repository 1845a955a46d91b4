// Account administration of MySQL and MariaDB sessions: the row readers and
// SQL texts behind UserAdmin, pure so that both families' forms can be
// checked without their servers.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/user_admin.hpp"
#include "engines/mysql/flavour.hpp"
#include "engines/mysql/values.hpp"

namespace cv::mysql {

// One role membership: the member's name and host, the role's name and host.
struct RoleMembership {
  AccountRef member;
  AccountRef role;
  bool operator==(const RoleMembership&) const = default;
};

std::string_view account_query(MySqlFlavour flavour);
std::string_view role_membership_query(MySqlFlavour flavour);
inline constexpr std::string_view kPrivilegeTablesQuery =
    "SELECT 0, NULL, NULL, PRIVILEGE_TYPE, IS_GRANTABLE FROM information_schema.USER_PRIVILEGES "
    "WHERE GRANTEE = ? AND PRIVILEGE_TYPE <> 'USAGE' UNION ALL SELECT 1, TABLE_SCHEMA, NULL, "
    "PRIVILEGE_TYPE, IS_GRANTABLE FROM information_schema.SCHEMA_PRIVILEGES WHERE GRANTEE = ? UNION "
    "ALL SELECT 2, TABLE_SCHEMA, TABLE_NAME, PRIVILEGE_TYPE, IS_GRANTABLE FROM "
    "information_schema.TABLE_PRIVILEGES WHERE GRANTEE = ? ORDER BY 1, 2, 3 LIMIT 5000";

// A membership from a row of the role query.
RoleMembership membership_from_row(const Row& row);

// An account from a row of the account query, with its memberships and
// the current account (name and host).
AccountInfo account_from_row(const Row& row, std::span<const RoleMembership> memberships,
                             const AccountRef& current);

// The account for SHOW GRANTS FOR: the name in backticks (doubled inside),
// and "@" with the host quoted the same way when there is one.
std::string show_grants_account(const AccountRef& account);
// The grantee as information_schema writes it: "'{}'@'{}'".
std::string grantee_text(const AccountRef& account);

// Grant entries from the rows of the privilege query, grouped by level,
// database and object.
std::vector<GrantEntry> grants_from_rows(std::span<const Row> rows);

}  // namespace cv::mysql
