// Account administration of PostgreSQL, CockroachDB and Greenplum servers:
// the roles with their flags and memberships, what one role may do and
// owns, password verifiers, and the running of account statements.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/user_admin.hpp"
#include "engines/postgres/catalog/client.hpp"

namespace cv::postgres::catalog {

// The model of the server family; bypassrls is left out before 10.
AccountModel pg_account_model(ServerFamily family, bool legacy_server);

// The role list statement (pre-10 servers have no rolbypassrls).
std::string account_list_statement(bool legacy_server);
// The grant statement of CockroachDB, with the role name as an identifier.
std::string cockroach_grants_statement(std::string_view role);

// "tables", "sequences", "functions", "types", "schemas" or "objects".
std::string_view default_privilege_object_type(std::string_view code);

class PgUserAdmin final : public UserAdmin {
 public:
  // `source` must outlive the view.
  explicit PgUserAdmin(CatalogSource& source) : source_(source) {}

  AccountModel account_model() const override;
  Result<AccountListing> list_accounts() override;
  // The schema and object grants are those of `database` ("" for the
  // session's own); database grants cover the whole server.
  Result<AccountPrivileges> account_privileges(const AccountRef& account,
                                               std::string_view database) override;
  // A SCRAM-SHA-256 verifier; the password itself before 10.
  Result<std::string> encode_password(std::string_view password) const override;
  // In one transaction on the session's edit connection.
  [[nodiscard]] Result<void> apply_statements(std::string_view database,
                                              std::span<const std::string> statements,
                                              std::uint32_t timeout_secs) override;

 private:
  CatalogSource& source_;
};

}  // namespace cv::postgres::catalog
