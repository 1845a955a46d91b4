// pg_error: SQLSTATE and client texts to error kinds and next steps.
#include "engines/postgres/errors.hpp"

#include <array>
#include <utility>

#include "core/redact.hpp"
#include "core/redact_row_echoes.hpp"

namespace cv::postgres {
namespace {

constexpr std::string_view kSettingsTimeoutAction =
    "Narrow the query or raise the statement timeout in Settings.";
constexpr std::string_view kNoTlsAction =
    "The server does not accept TLS. Choose SSL mode `disable` only if this network is trusted.";

std::string mask(std::string_view text, std::optional<std::string_view> password,
                 std::string_view statement = {}) {
  if (password && password->size() >= 3) return redact_refusal_with(text, statement, *password);
  return redact_secrets(text);
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

ErrorKind server_kind(std::string_view code) {
  struct Exact {
    std::string_view code;
    ErrorKind kind;
  };
  static constexpr std::array<Exact, 7> kExact = {{
      {"57014", ErrorKind::cancelled},
      {"42501", ErrorKind::permission},
      {"25006", ErrorKind::permission},
      {"3D000", ErrorKind::not_found},
      {"42P01", ErrorKind::not_found},
      {"42883", ErrorKind::not_found},
      {"3F000", ErrorKind::not_found},
  }};
  for (const Exact& e : kExact) {
    if (e.code == code) return e.kind;
  }
  return sqlstate_class_kind(code);
}

std::string_view code_action(std::string_view code) {
  if (code.size() != 5) return {};
  if (code == "28P01" || code == "28000") {
    return "Check the username and password. The saved password was not changed.";
  }
  if (code == "3D000") return "Check the database name.";
  if (code == "42P01") return "Check the table name and the schema it lives in.";
  if (code == "42501") return "Your role lacks the privilege for this action.";
  if (code == "25006") return "This connection is read-only.";
  if (code == "53300")
    return "The server has no free connection slots. Close idle sessions and retry.";
  return {};
}

AppError from_server(const PgServerError& e, std::optional<std::string_view> password,
                     std::string_view statement) {
  ErrorKind kind = server_kind(e.sqlstate);
  std::string_view action = code_action(e.sqlstate);
  if (e.sqlstate == "57014" && contains(e.message, "statement timeout")) {
    kind = ErrorKind::timeout;
    action = kSettingsTimeoutAction;
  } else if (action.empty()) {
    action = standard_action(kind);
  }
  AppError out = AppError::make(kind, mask(e.message, password, statement));
  out.code = e.sqlstate;
  if (e.detail) out.detail = mask(*e.detail, password, statement);
  if (e.hint) out.hint = mask(*e.hint, password, statement);
  if (!action.empty()) out.action = std::string(action);
  out.position = e.position;
  out.context = e.context;
  // Which column a routine's refused value came from cannot be told here:
  // it is masked whatever the routine read. The XML parser's lines are left
  // to the session's masking, which reads the routine's code: a document
  // the code wrote itself stays readable.
  if (e.in_routine) {
    std::optional<std::string> xml;
    if (contains(out.message, "XML")) xml = std::exchange(out.detail, std::nullopt);
    out = mask_row_echoes(std::move(out), {}, EchoReading{.casts = true});
    if (xml) out.detail = std::move(xml);
  }
  return out;
}

// The client library reports transport failures only as text; these are its
// wordings of a connection that could not be made or was lost.
constexpr std::array<std::string_view, 14> kNetworkTexts = {
    "Connection refused",
    "could not connect",
    "could not translate host",
    "server closed the connection",
    "no connection to the server",
    "could not send data",
    "could not receive data",
    "Network is unreachable",
    "No route to host",
    "connection to server",
    "Connection reset",
    "Broken pipe",
    "terminating connection",
    "could not create socket",
};
constexpr std::array<std::string_view, 5> kTlsTexts = {
    "SSL", "TLS", "certificate", "private key", "sslmode",
};

AppError from_client(const PgClientError& e, std::optional<std::string_view> password) {
  std::string_view text = e.text;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  const std::string message = mask(text, password);
  if (contains(text, "server does not support SSL") ||
      contains(text, "server does not support TLS")) {
    AppError out = AppError::make(ErrorKind::tls, message);
    out.action = std::string(kNoTlsAction);
    return out;
  }
  ErrorKind kind = ErrorKind::server;
  for (std::string_view t : kNetworkTexts) {
    if (contains(text, t)) kind = ErrorKind::network;
  }
  for (std::string_view t : kTlsTexts) {
    if (contains(text, t)) kind = ErrorKind::tls;
  }
  if (contains(text, "timed out") || contains(text, "timeout expired")) kind = ErrorKind::timeout;
  // libpq refuses to sign in by itself when the server asks for a password it
  // was not given; that is a sign-in failure, not one worth retrying.
  if (contains(text, "no password supplied")) kind = ErrorKind::auth;
  return AppError::with_kind_hint(kind, message);
}

bool is_sqlstate(std::string_view code) {
  if (code.size() != 5) return false;
  for (char c : code) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return true;
}

std::string_view line_at(std::string_view text, std::size_t pos) {
  const std::size_t end = text.find('\n', pos);
  return text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
}

}  // namespace

AppError pg_error(const PgFailure& failure, std::optional<std::string_view> password,
                  std::string_view statement) {
  if (const auto* server = std::get_if<PgServerError>(&failure))
    return from_server(*server, password, statement);
  return from_client(std::get<PgClientError>(failure), password);
}

std::optional<PgServerError> parse_verbose_server_error(std::string_view text) {
  // "SEVERITY:  CODE: message", the severity being one upper-case word.
  for (std::size_t at = text.find(":  "); at != std::string_view::npos;
       at = text.find(":  ", at + 1)) {
    std::size_t word = at;
    while (word > 0 && text[word - 1] >= 'A' && text[word - 1] <= 'Z') --word;
    if (word == at) continue;
    const std::string_view rest = text.substr(at + 3);
    if (rest.size() < 7 || !is_sqlstate(rest.substr(0, 5)) || rest.substr(5, 2) != ": ") continue;
    PgServerError out;
    out.sqlstate = std::string(rest.substr(0, 5));
    const std::size_t message_at = at + 3 + 7;
    const std::string_view message = line_at(text, message_at);
    out.message = std::string(message);
    // Field lines follow up to the LOCATION line or the next attempt.
    std::size_t pos = message_at + message.size();
    while (pos < text.size() && text[pos] == '\n') {
      const std::string_view line = line_at(text, pos + 1);
      if (line.starts_with("DETAIL:  ")) {
        out.detail = std::string(line.substr(9));
      } else if (line.starts_with("HINT:  ")) {
        out.hint = std::string(line.substr(7));
      } else {
        break;
      }
      pos += 1 + line.size();
    }
    return out;
  }
  return std::nullopt;
}

}  // namespace cv::postgres
