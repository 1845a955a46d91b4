// The SQL of one account change (create, alter, password, rename, drop,
// grants and role membership) for the two account models: roles of the
// PostgreSQL family, user-at-host accounts of the MySQL family. Pure text:
// nothing here runs, keeps state or does I/O.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/records/account_change.hpp"
#include "core/records/accounts.hpp"

namespace cv {

class SqlDialect;

// What goes in a statement where the change's password stands. The shown,
// confirmed and recorded copy gives "***"; the run gives the engine's form
// of the password (UserAdmin::encode_password).
using PasswordText = std::function<std::string(std::string_view password)>;

// The statements of `change`, in run order and without terminating
// semicolons, checked against what `model` offers. Fails with
// invalid_input for bad names, values or privileges and unsupported for
// what the server lacks; no statement comes with an error.
Result<std::vector<std::string>> build_account_statements(const SqlDialect& dialect,
                                                          const AccountModel& model,
                                                          const UserChange& change,
                                                          const PasswordText& password_text);

// The sentences that warn before `change` runs (the confirmation's
// reasons); empty when nothing needs a warning.
std::vector<std::string> account_change_warnings(const UserChange& change);

// Each statement followed by ";", one empty line between statements, one
// line break at the end; "" without statements.
std::string join_account_statements(const std::vector<std::string>& statements);

// The database an account change runs in: the target's for grants and
// revokes below the database level, the drop's own when given, else ""
// (the session's own).
std::string change_target_database(const UserChange& change);

}  // namespace cv
