// The confirmation guards.
#include "app/state/guards.hpp"

#include <fmt/format.h>

#include "core/records/connection.hpp"
#include "core/records/settings.hpp"
#include "core/text.hpp"

namespace cv::app {

// Decides whether a statement may run now, needs the user's answer first, or is refused. An error
// is a refusal, an empty GuardOutcome lets it go ahead, and one holding a ConfirmRequest asks for
// a confirmation to be passed in on another call. The request is rebuilt from the connection,
// settings and check each time, so an answer is judged against what applies at that moment.
Result<GuardOutcome> require_write_confirmation(const SavedConnection& connection,
                                                const Settings& settings, const WriteCheck& check,
                                                const std::optional<Confirmation>& confirmation) {
  // Comes before any confirmation is looked at, so no answer can lift read-only.
  if (check.writes && connection.config.read_only) {
    return std::unexpected(
        AppError::permission(fmt::format("{} is a read-only connection.", connection.name))
            .with_action("Edit the connection and turn off Read-only to make changes."));
  }
  const bool production = connection.environment == Environment::production;
  // Production overrides the setting: with confirm_destructive off, a check with one reason still
  // asks on production but passes elsewhere.
  const bool destructive = !check.reasons.empty() && (production || settings.confirm_destructive);
  const bool production_write = production && check.writes && settings.confirm_production_writes;
  if (!destructive && !production_write) return GuardOutcome{};

  ConfirmRequest request;
  if (destructive) {
    for (const std::string& reason : check.reasons) {
      // Drops only neighbouring repeats: A, A, B, A becomes A, B, A.
      if (request.reasons.empty() || request.reasons.back() != reason) {
        request.reasons.push_back(reason);
      }
    }
    request.title = "Run a destructive statement?";
    request.destructive = true;
    if (production) request.require_typed_name = connection.name;
  } else {
    request.title = "Write to production?";
  }
  // When both apply, the destructive title stays and this reason is added last.
  if (production_write) {
    request.reasons.push_back(
        fmt::format("This changes data on the production connection {}.", connection.name));
  }
  request.connection_name = connection.name;
  request.environment = connection.environment;
  return check_confirmation(std::move(request), confirmation);
}

Result<GuardOutcome> check_confirmation(ConfirmRequest request,
                                        const std::optional<Confirmation>& confirmation) {
  // A typed name without the acknowledgement counts as no answer, and the request is handed back.
  if (!confirmation || !confirmation->acknowledged) return GuardOutcome{std::move(request)};
  if (!request.require_typed_name) return GuardOutcome{};
  const std::string& required = *request.require_typed_name;
  // Only the typed text is trimmed, and case matters: for "prod-db", " prod-db " passes and
  // "Prod-DB" does not.
  if (confirmation->typed_name &&
      sql_text::trim_spaces(*confirmation->typed_name) == std::string_view(required)) {
    return GuardOutcome{};
  }
  // A missing or wrong name is an error, not the request again.
  return std::unexpected(
      AppError::invalid_input(fmt::format("Type {} exactly to confirm.", required)));
}

// Only builds the request; judging an answer to it is check_confirmation's part.
ConfirmRequest kill_confirmation_request(const SavedConnection& connection, std::int64_t process_id,
                                         const std::optional<std::string>& user, bool terminate,
                                         const std::optional<std::string>& label,
                                         bool transactions) {
  ConfirmRequest request;
  // A label replaces the number in both the title and the "pid" reason.
  const std::string named = label ? *label : std::to_string(process_id);
  request.title = fmt::format("{} process {}?", terminate ? "Terminate" : "Cancel", named);
  request.reasons.push_back(fmt::format("pid {} \u00b7 user {} \u00b7 connection {}", named,
                                        user ? *user : std::string("unknown"), connection.name));
  if (!transactions) {
    request.reasons.push_back(terminate ? "Terminating ends the session."
                                        : "Cancelling stops the running statement.");
  } else {
    request.reasons.push_back(
        terminate ? "Terminating ends the session; its open transaction is rolled back."
                  : "Cancelling stops the running statement; its transaction may roll back.");
  }
  // Cancelling never asks for the name, even on production, since only terminating ends the
  // session.
  if (terminate && connection.environment == Environment::production) {
    request.require_typed_name = connection.name;
  }
  request.destructive = terminate;
  request.connection_name = connection.name;
  request.environment = connection.environment;
  return request;
}

}  // namespace cv::app
