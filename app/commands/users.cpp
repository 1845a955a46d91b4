// Accounts and roles of a server, their privileges, and account changes
// previewed and applied. Passwords stay out of everything shown or kept:
// the preview, the confirmation and the history carry "***", and the run's
// error is masked for the password and for the engine's form of it.
#include "app/commands/users.hpp"

#include <chrono>

#include "app/commands/query_support.hpp"
#include "app/state/app_state.hpp"
#include "core/admin/account_statements.hpp"
#include "core/dialect/sql_dialect.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/read_timeout.hpp"
#include "core/engine/user_admin.hpp"
#include "core/redact.hpp"

namespace cv::app {
namespace {

AppError no_user_admin() {
  return AppError::unsupported(redact_secrets(
      "User and role management is available for PostgreSQL, CockroachDB, Greenplum, MySQL and "
      "MariaDB."));
}

// The returned pointer is not owned by the caller. It comes from the engine behind the lease, so
// callers keep the lease in scope for as long as they use it. A null from the engine becomes the
// unsupported error, which spares callers their own check.
Result<UserAdmin*> user_admin_of(const SessionLease& lease) {
  UserAdmin* admin = lease.engine().user_admin();
  if (admin == nullptr) return std::unexpected(no_user_admin());
  return admin;
}

// Ignores its argument, so the text built with it is the same whatever the password is.
const PasswordText kShownPassword = [](std::string_view) { return std::string(kMask); };

// Returns a reference into the change, or to a static empty value for kinds that carry no
// password. The static is needed because a reference to a local would dangle, and the change must
// outlive the result.
const std::optional<std::string>& change_password(const UserChange& change) {
  static const std::optional<std::string> none;
  if (const auto* create = std::get_if<UserChange::Create>(&change.change)) return create->password;
  if (const auto* set = std::get_if<UserChange::SetPassword>(&change.change)) return set->password;
  return none;
}

}  // namespace

Result<json::RawJson> user_accounts(AppState& state, const std::string& session_id) {
  CV_QUERY_ASSIGN(lease, state.get_session(session_id));
  CV_QUERY_ASSIGN(admin, user_admin_of(lease));
  CV_QUERY_ASSIGN(settings, state.load_settings());
  // Held to the statement time-out as a whole, as every read the user
  // waits on is, over a link that stalls too.
  const ReadTimeoutScope within(effective_timeout_secs(settings));
  CV_QUERY_ASSIGN(listing, admin->list_accounts());
  return json_reply([&](json::Writer& w) { write_json(w, listing); });
}

Result<json::RawJson> user_privileges(AppState& state, const std::string& session_id,
                                      const AccountRef& account, const std::string& database) {
  CV_QUERY_ASSIGN(lease, state.get_session(session_id));
  CV_QUERY_ASSIGN(admin, user_admin_of(lease));
  CV_QUERY_ASSIGN(settings, state.load_settings());
  const ReadTimeoutScope within(effective_timeout_secs(settings));
  CV_QUERY_ASSIGN(privileges, admin->account_privileges(account, database));
  return json_reply([&](json::Writer& w) { write_json(w, privileges); });
}

// Builds the text only: nothing is sent through apply_statements, and the password is never
// encoded here.
Result<json::RawJson> user_change_preview(AppState& state, const std::string& session_id,
                                          const UserChange& change) {
  CV_QUERY_ASSIGN(lease, state.get_session(session_id));
  CV_QUERY_ASSIGN(admin, user_admin_of(lease));
  CV_QUERY_ASSIGN(statements, build_account_statements(lease.engine().dialect(),
                                                       admin->account_model(), change,
                                                       kShownPassword));
  return raw_reply(json::Value(join_account_statements(statements)));
}

Result<json::RawJson> apply_user_change(AppState& state, const std::string& session_id,
                                        const UserChange& change,
                                        const std::optional<Confirmation>& confirmation) {
  CV_QUERY_ASSIGN(lease, state.get_session(session_id));
  CV_QUERY_ASSIGN(admin, user_admin_of(lease));
  EngineSession& engine = lease.engine();
  const AccountModel model = admin->account_model();
  // The statements are built twice, masked here and with the real password further down. Building
  // the masked ones first means a change that cannot be built fails before any confirmation is
  // asked for.
  CV_QUERY_ASSIGN(shown,
                  build_account_statements(engine.dialect(), model, change, kShownPassword));
  const std::string shown_text = join_account_statements(shown);
  CV_QUERY_ASSIGN(inputs, load_guard_inputs(state, lease->connection_id()));
  const auto& [connection, settings] = inputs;

  // Set without a condition, so a change with no warnings still goes through the write guard.
  WriteCheck check;
  check.writes = true;
  check.reasons = account_change_warnings(change);
  CV_QUERY_ASSIGN(guard, require_write_confirmation(connection, settings, check, confirmation));
  // This is a normal reply, not an error. It leaves before the password is encoded, and nothing is
  // run or put in the history.
  if (!guard.proceed()) {
    return needs_confirmation_reply(*guard.needs_confirmation);
  }

  const std::optional<std::string>& password = change_password(change);
  std::string password_text;
  if (password) {
    auto encoded = admin->encode_password(*password);
    // A statement with an empty password would quietly let anyone in.
    if (!encoded) return std::unexpected(redact_error_with(std::move(encoded.error()), *password));
    password_text = std::move(*encoded);
  }
  // The callback returns the encoded form and ignores its argument, so password_text has to be
  // filled before this call.
  CV_QUERY_ASSIGN(statements,
                  build_account_statements(engine.dialect(), model, change,
                                           [&](std::string_view) { return password_text; }));

  // Started after the guard and the encoding, so the recorded duration covers the run alone.
  const auto start = std::chrono::steady_clock::now();
  // The lambda bounds the life of the running entry: it is gone before the error is masked and the
  // history written.
  Result<void> applied = [&] {
    // Listed as running, so that cancel_query reaches the change and says so.
    const RunningStatement running(*lease);
    return admin->apply_statements(change_target_database(change), statements,
                                   effective_timeout_secs(settings));
  }();
  // Must come before the history and the return, since both use this error. It is masked twice
  // because the engine was sent the encoded form, which can differ from what the user typed.
  if (!applied && password) {
    applied = std::unexpected(redact_error_with(
        redact_error_with(std::move(applied.error()), *password), password_text));
  }
  const std::uint64_t duration = elapsed_ms(start);
  {
    HistoryRecorder history(state, connection, settings, engine.server_info().database,
                            engine.dialect().flavor(), lease->saved_secrets());
    // Success is recorded with an empty count, as no row count is known here. A failure is
    // recorded too, with a copy of the error, because the original is still moved out in the
    // return below.
    Result<std::optional<std::int64_t>> outcome = std::optional<std::int64_t>();
    if (!applied) outcome = std::unexpected(applied.error());
    history.record(shown_text, duration, outcome);
  }
  if (!applied) return std::unexpected(std::move(applied.error()));
  return json_reply([&](json::Writer& w) {
    w.begin_object();
    w.field("status", "done");
    // The number of statements run, not of rows: a change built as three statements replies 3.
    w.field("value", static_cast<std::uint32_t>(statements.size()));
    w.end_object();
  });
}

}  // namespace cv::app
