// The confirmation guards every data-changing command asks before it
// writes: the read-only refusal, the destructive and production
// confirmations, the check of the user's answer, and the question before
// ending a server process. The statement analysis is the caller's: the
// guards take its findings as a WriteCheck.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/records/guarded.hpp"

namespace cv {
struct SavedConnection;
struct Settings;
}  // namespace cv

namespace cv::app {

// What a command is about to do.
struct WriteCheck {
  bool writes = false;               // the operation changes data
  std::vector<std::string> reasons;  // one per danger found, in order; empty: nothing destructive
};

// A guard's decision when it does not refuse: go ahead, or ask the user
// `needs_confirmation` first (the command then does nothing and answers
// status "needs_confirmation" with it).
struct GuardOutcome {
  std::optional<ConfirmRequest> needs_confirmation;

  bool proceed() const { return !needs_confirmation.has_value(); }
};

// Refuses a write on a read-only connection (permission "{} is a read-only
// connection.", which no confirmation lifts); asks "Run a destructive
// statement?" when there are reasons and the connection is production or
// confirm_destructive is on (the name to type on production); otherwise asks
// "Write to production?" for a write on production while
// confirm_production_writes is on. The answer in `confirmation` is checked
// by check_confirmation.
Result<GuardOutcome> require_write_confirmation(const SavedConnection& connection,
                                                const Settings& settings, const WriteCheck& check,
                                                const std::optional<Confirmation>& confirmation);

// No answer or not acknowledged: ask `request`. Acknowledged: proceed, unless
// a typed name is required and the typed one (trimmed of white space)
// differs from it byte for byte: invalid_input "Type {} exactly to confirm.".
Result<GuardOutcome> check_confirmation(ConfirmRequest request,
                                        const std::optional<Confirmation>& confirmation);

// The question before cancelling (terminate false) or terminating a server
// process; terminating one on a production connection requires the name.
// The process is named by its `label` where the server has one; an engine
// without `transactions` is not said to roll one back.
ConfirmRequest kill_confirmation_request(const SavedConnection& connection, std::int64_t process_id,
                                         const std::optional<std::string>& user, bool terminate,
                                         const std::optional<std::string>& label = std::nullopt,
                                         bool transactions = true);

}  // namespace cv::app
