#include "engines/sqlserver/errors.hpp"

#include <algorithm>
#include <initializer_list>

#include <fmt/format.h>

#include "core/redact.hpp"

namespace cv::sqlserver {
namespace {

constexpr std::string_view kReachAction = "Check the host, port and that the server is reachable from this machine.";
constexpr std::string_view kTimeoutAction = "The server did not answer in time. Try again or raise the timeout.";

std::string masked(std::string_view text, const std::optional<std::string>& secret) {
  return secret ? redact_secrets_with(text, *secret) : redact_secrets(text);
}

struct NumberRule {
  std::initializer_list<std::int32_t> numbers;
  ErrorKind kind;
  std::string_view action;
};

const NumberRule kRules[] = {
    {{102, 105, 137, 156, 170, 207, 241, 245, 4145, 8114, 8115}, ErrorKind::syntax, {}},
    {{208, 3701, 15151}, ErrorKind::not_found, "Check the object name and its schema."},
    {{911, 4060}, ErrorKind::not_found, "Check the database name and that this login may use it."},
    {{229, 230, 262, 297, 300, 916, 1088, 6102, 15247}, ErrorKind::permission,
     "Your login lacks the permission for this action."},
    {{3906, 3908}, ErrorKind::permission, "The database is read-only."},
    {{515, 547, 2601, 2627, 2628, 8152}, ErrorKind::constraint, {}},
    {{3617, 3980}, ErrorKind::cancelled, {}},
    {{1222}, ErrorKind::timeout, "Another session holds a lock on this data. Retry, or check Monitoring."},
    {{1205}, ErrorKind::server, "Chosen as a deadlock victim. Run the statement again."},
    {{18456}, ErrorKind::auth, "Check the username and password. The saved password was not changed."},
};

}  // namespace

AppError map_sqlserver_error(const TdsFailure& failure, const std::optional<std::string>& secret) {
  switch (failure.kind) {
    case TdsFailure::Kind::io:
    case TdsFailure::Kind::io_timed_out: {
      const bool timed_out = failure.kind == TdsFailure::Kind::io_timed_out;
      AppError e = AppError::make(timed_out ? ErrorKind::timeout : ErrorKind::network,
                                  masked(fmt::format("Network error: {}", failure.text), secret));
      return std::move(e).with_action(timed_out ? kTimeoutAction : kReachAction);
    }
    case TdsFailure::Kind::tls:
      return AppError::tls(masked(fmt::format("TLS error: {}", failure.text), secret))
          .with_action("Check the server certificate, or choose SSL mode `require` to encrypt without verifying it.");
    case TdsFailure::Kind::redirect:
      return AppError::network(fmt::format("The server redirects connections to {}:{}. Connect to that address instead.",
                                           failure.host, failure.port))
          .with_action(kReachAction);
    case TdsFailure::Kind::server: {
      const ServerMessage& m = failure.message;
      std::string detail = fmt::format("Msg {}, Level {}, State {}", m.number, m.severity, m.state);
      if (!m.procedure.empty()) detail += fmt::format(", Procedure {}", m.procedure);
      if (m.line != 0) detail += fmt::format(", Line {}", m.line);
      ErrorKind kind = ErrorKind::server;
      std::string_view action;
      for (const auto& rule : kRules) {
        if (std::ranges::find(rule.numbers, m.number) != rule.numbers.end()) {
          kind = rule.kind;
          action = rule.action;
          break;
        }
      }
      AppError e = AppError::make(kind, masked(m.text, secret))
                       .with_code(fmt::format("{}", static_cast<std::uint32_t>(m.number)))
                       .with_detail(redact_secrets(detail));
      if (!action.empty()) e.action = std::string(action);
      return e;
    }
    case TdsFailure::Kind::other:
      break;
  }
  const bool tls = failure.text.find("TLS") != std::string::npos || failure.text.find("certificate") != std::string::npos;
  AppError e = AppError::make(tls ? ErrorKind::tls : ErrorKind::server, masked(failure.text, secret));
  if (tls) e.action = "Check the SSL mode and the server certificate.";
  return e;
}

AppError sqlserver_stop_error(bool timed_out, std::uint32_t timeout_secs) {
  if (timed_out) {
    return AppError::timeout(redact_secrets(fmt::format("The statement ran longer than {} s and was stopped.", timeout_secs)))
        .with_action("Narrow the query or raise the statement timeout in Settings.");
  }
  return AppError::cancelled(redact_secrets("The statement was cancelled."));
}

}  // namespace cv::sqlserver
