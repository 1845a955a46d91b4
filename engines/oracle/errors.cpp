/*
 * Turns a client-layer failure into the application's error, in one of two ways. A database error
 * with a number is looked up in a table that gives its kind, the advice shown to the user and
 * whether a text position applies; the ORA- prefix moves from the message to the code field. A
 * failure without such a number is recognised by codes found in its text, and that text is kept
 * whole. Both ways mask the message before it is stored. Callers act on the kind, not on the text:
 * apply_changes repeats a batch only for a network error.
 */
#include "engines/oracle/errors.hpp"

#include <fmt/format.h>

#include "core/redact.hpp"
#include "core/text.hpp"

namespace cv::oracle {

namespace {

constexpr std::string_view kObjectAction = "Check the object name and its schema.";
constexpr std::string_view kAuthAction = "Check the username and password. The saved password was not changed.";
constexpr std::string_view kNetworkAction = "Check the host, port and that the server is reachable from this machine.";
constexpr std::string_view kTimeoutAction = "The server did not answer in time. Try again or raise the timeout.";
constexpr std::string_view kLockAction = "Another session holds a lock on this data. Retry, or check Monitoring.";
constexpr std::string_view kPrivilegeAction = "Your account lacks the privilege for this action.";
constexpr std::string_view kReadOnlyAction = "This database or transaction is read-only.";
constexpr std::string_view kServiceAction = "Check the service name (for example FREEPDB1 or ORCLPDB1).";

// position says whether the server's offset is passed on, which is done for errors about the
// statement's text.
struct NumberRule {
  ErrorKind kind;
  std::string_view action;  // empty: none
  bool position = false;
};

// Listed numbers win over the range in the default branch: 942 lies between 900 and 999 but is
// returned as not_found, not as syntax.
NumberRule rule_for(std::int32_t n) {
  switch (n) {
    case 1:
    case 1400:
    case 1407:
    case 1438:
    case 2290:
    case 2291:
    case 2292:
    case 12899:
      return {ErrorKind::constraint, {}};
    case 54:
    case 30006:
      return {ErrorKind::timeout, kLockAction};
    case 60:
      return {ErrorKind::server, "A deadlock was detected and this statement was rolled back. Run it again."};
    case 942:
    case 2289:
    case 4043:
    case 4080:
      return {ErrorKind::not_found, kObjectAction};
    case 1005:
    case 1017:
    case 1045:
    case 28000:
    case 28001:
      return {ErrorKind::auth, kAuthAction};
    case 1013:
      return {ErrorKind::cancelled, {}};
    case 1031:
    case 1720:
    case 1749:
    case 1924:
    case 41400:
      return {ErrorKind::permission, kPrivilegeAction};
    case 1456:
    case 16000:
      return {ErrorKind::permission, kReadOnlyAction};
    // These mean a lost or unreachable server. Moving a number in or out of this group also
    // changes when apply_changes runs a batch again on a new connection; the timeouts below do not
    // trigger that.
    case 3113:
    case 3114:
    case 3135:
    case 12537:
    case 12541:
    case 12543:
    case 12545:
    case 12547:
      return {ErrorKind::network, kNetworkAction};
    case 3136:
    case 12170:
      return {ErrorKind::timeout, kTimeoutAction};
    case 12505:
    case 12514:
      return {ErrorKind::not_found, kServiceAction};
    case 1722:
    case 1830:
    case 1840:
    case 1841:
    case 1843:
    case 1847:
    case 1858:
    case 1861:
    case 6550:
    case 24344:
      return {ErrorKind::syntax, {}, true};
    default:
      // The rest of the 900 block counts as syntax errors with a position; any other unlisted
      // number is a plain server error without advice.
      if (n >= 900 && n <= 999) return {ErrorKind::syntax, {}, true};
      return {ErrorKind::server, {}};
  }
}

// "ORA-00001: unique constraint (APP.T_U) violated" becomes "unique constraint (APP.T_U)
// violated", since the code has its own field. Text that does not start with ORA- keeps its
// beginning; trailing white space is cut in both cases. The result is a view into the message and
// must not outlive it.
std::string_view server_sentence(std::string_view message) {
  const std::size_t colon = message.find(": ");
  if (colon != std::string_view::npos && message.substr(0, colon).starts_with("ORA-")) {
    message.remove_prefix(colon + 2);
  }
  std::size_t end = message.size();
  while (std::size_t len = sql_text::space_length_before(message, end)) end -= len;
  return message.substr(0, end);
}

// Without a saved password the general redaction still runs, so no message passes unmasked.
std::string masked(std::string_view text, std::optional<std::string_view> secret) {
  return secret ? redact_secrets_with(text, *secret) : redact_secrets(text);
}

}  // namespace

AppError map_oracle_error(const ClientError& error, std::optional<std::string_view> secret) {
  // A database error with code 0 has no number to look up and goes to the text search below.
  if (error.database && error.code != 0) {
    const NumberRule rule = rule_for(error.code);
    AppError out = AppError::make(rule.kind, "");
    out.message = masked(server_sentence(error.message), secret);
    // Padded to five digits, so 1 becomes ORA-00001 and 12899 stays ORA-12899.
    out.code = fmt::format("ORA-{:05}", error.code);
    if (!rule.action.empty()) out.action = std::string(rule.action);
    // The offset counts from 0 and the position from 1, so offset 6 gives position 7. An offset of
    // 0 leaves the position unset.
    if (rule.position && error.offset != 0) out.position = error.offset + 1;
    return out;
  }
  const std::string_view text = error.message;
  ErrorKind kind = ErrorKind::server;
  std::string_view action;
  // The first match decides. DPI-1047 means that the client library could not be loaded, which no
  // retry cures, so the kind is unsupported and not network.
  if (text.find("DPI-1047") != std::string_view::npos) {
    kind = ErrorKind::unsupported;
    action = "Install Oracle Instant Client and restart Corvalith.";
  } else if (text.find("DPI-1067") != std::string_view::npos || text.find("ORA-03156") != std::string_view::npos) {
    kind = ErrorKind::timeout;
    action = "Narrow the query or raise the statement timeout in Settings.";
  } else if (text.find("DPI-1080") != std::string_view::npos || text.find("DPI-1010") != std::string_view::npos) {
    kind = ErrorKind::network;
    action = "The connection was lost. Run the statement again to reconnect.";
  }
  // No code is set here, so the DPI- or ORA- text stays in the message as the only trace of it.
  AppError out = AppError::make(kind, "");
  out.message = masked(text, secret);
  if (!action.empty()) out.action = std::string(action);
  return out;
}

}  // namespace cv::oracle
