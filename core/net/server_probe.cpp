// One short-lived connection per probe, only after a connect has failed or
// has not ended within a second, so a good connection never pays for it.
#include "core/net/server_probe.hpp"

#include <chrono>
#include <variant>

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>

#include "core/catalogue.hpp"
#include "core/net/tcp_connect.hpp"

namespace cv::net {

using namespace std::string_view_literals;

namespace {

// Bytes that arrive on `fd` within `wait_ms`; empty when none do.
std::string read_some(int fd, int wait_ms) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, wait_ms) <= 0) return {};
  char buffer[256];
  const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

// Whether `bytes`, fewer than a MySQL packet's header and protocol byte,
// may be the start of a greeting still arriving: a greeting is shorter
// than 256 bytes, so its length's upper bytes and its sequence number are 0.
bool greeting_may_follow(std::string_view bytes) {
  if (bytes.size() >= 5) return false;
  for (std::size_t i = 1; i < bytes.size(); ++i) {
    if (bytes[i] != '\0') return false;
  }
  return true;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// "a MongoDB", "an Elasticsearch": the article the name is said with.
std::string engine_article(std::string_view name) {
  const bool vowel = !name.empty() && std::string_view("AEIOU").find(name.front()) != std::string_view::npos;
  return fmt::format("{} {}", vowel ? "an" : "a", name);
}

}  // namespace

const std::string_view kLineProbe = "PING\r\n\r\n";
// Length 8, request code 80877103.
const std::string_view kSslRequest = "\x00\x00\x00\x08\x04\xd2\x16\x2f"sv;

ServerKind kind_of_greeting(std::string_view greeting) {
  if (greeting.empty()) return ServerKind::unknown;
  if (starts_with(greeting, "SSH-")) return ServerKind::ssh;
  // A packet header (three length bytes, sequence 0) and protocol version 10.
  if (greeting.size() >= 5 && greeting[3] == '\0' && greeting[4] == '\x0a') return ServerKind::mysql;
  // A server refusing the connection (too many, host blocked) sends an error
  // packet in its place.
  if (greeting.size() >= 7 && greeting[3] == '\0' && greeting[4] == '\xff') return ServerKind::mysql;
  if (starts_with(greeting, "HTTP/")) return ServerKind::http;
  return ServerKind::unasked;
}

ServerKind kind_of_reply(std::string_view reply) {
  if (reply == "S" || reply == "N") return ServerKind::postgres;
  // A server that takes the line for an old-style request answers with a bare page.
  if (starts_with(reply, "HTTP/") || starts_with(reply, "<!DOCTYPE") || starts_with(reply, "<html") ||
      starts_with(reply, "<HTML")) {
    return ServerKind::http;
  }
  if (starts_with(reply, "+PONG") || starts_with(reply, "-NOAUTH") || starts_with(reply, "-ERR") ||
      starts_with(reply, "-WRONGPASS")) {
    return ServerKind::redis;
  }
  return ServerKind::unknown;
}

std::string_view server_words(ServerKind kind) {
  switch (kind) {
    case ServerKind::postgres:
      return "a PostgreSQL server";
    case ServerKind::mysql:
      return "a MySQL/MariaDB server";
    case ServerKind::redis:
      return "a Redis server";
    case ServerKind::http:
      return "an HTTP server";
    case ServerKind::ssh:
      return "an SSH server";
    case ServerKind::unknown:
    case ServerKind::unasked:
      break;
  }
  return {};
}

ProbeAnswer probe_port(const std::string& host, std::uint16_t port, int budget_ms) {
  const Deadline deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(budget_ms);
  const int step_ms = budget_ms / 3;
  // What answers `probe` on a new connection (nothing sent: a greeting).
  const auto answer = [&](std::string_view probe) -> std::optional<std::string> {
    TcpResult connected = tcp_connect(host, port, deadline);
    UniqueFd* fd = std::get_if<UniqueFd>(&connected);
    if (!fd) return std::nullopt;
    if (!probe.empty() &&
        send(fd->get(), probe.data(), probe.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(probe.size())) {
      return std::nullopt;
    }
    return read_some(fd->get(), remaining_ms(deadline, step_ms));
  };
  // A greeting comes at once. Then a line that Redis and HTTP answer, then the
  // SSL request only PostgreSQL answers (Redis would wait on its NUL bytes).
  std::optional<std::string> greeting;
  {
    TcpResult connected = tcp_connect(host, port, deadline);
    UniqueFd* fd = std::get_if<UniqueFd>(&connected);
    if (!fd) return {};
    greeting = read_some(fd->get(), remaining_ms(deadline, step_ms));
    // Over a slow link a greeting's first bytes come alone: read on to what
    // tells it, within the probe's time.
    while (!greeting->empty() && greeting_may_follow(*greeting)) {
      const std::string more = read_some(fd->get(), remaining_ms(deadline, budget_ms));
      if (more.empty()) break;
      *greeting += more;
    }
  }
  if (!greeting->empty()) {
    // A greeting still arriving is no other server's: its end is the
    // connect's to wait for.
    if (greeting_may_follow(*greeting)) return {};
    return {kind_of_greeting(*greeting), true};
  }
  for (std::string_view probe : {kLineProbe, kSslRequest}) {
    std::optional<std::string> reply = answer(probe);
    if (!reply) return {};
    if (ServerKind kind = kind_of_reply(*reply); kind != ServerKind::unknown) return {kind, false};
  }
  return {};
}

namespace {

// What answers the line probe on one connection: a greeting that came first
// or the reply to the line.
ProbeAnswer ask_line_once(const std::string& host, std::uint16_t port, int budget_ms) {
  const Deadline deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(budget_ms);
  TcpResult connected = tcp_connect(host, port, deadline);
  UniqueFd* fd = std::get_if<UniqueFd>(&connected);
  if (!fd) return {};
  if (send(fd->get(), kLineProbe.data(), kLineProbe.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kLineProbe.size())) {
    return {};
  }
  const std::string reply = read_some(fd->get(), remaining_ms(deadline, budget_ms));
  if (ServerKind kind = kind_of_reply(reply); kind != ServerKind::unknown) return {kind, false};
  // Bytes that are no greeting may have answered the line: they tell nothing.
  const ServerKind greeting = kind_of_greeting(reply);
  if (greeting == ServerKind::mysql || greeting == ServerKind::ssh) return {greeting, true};
  if (greeting == ServerKind::http) return {greeting, false};
  return {};
}

}  // namespace

ServerKind probe_server(const std::string& host, std::uint16_t port, int budget_ms) {
  return probe_port(host, port, budget_ms).kind;
}

namespace {

// The error naming what `probe` found at the connection's port (the
// tunnel's local end when there is one) when it is not the expected kind.
std::optional<AppError> other_server_found(
    const ConnectRequest& request, ServerKind expected, std::string_view engine_name,
    const std::function<ProbeAnswer(const std::string&, std::uint16_t)>& probe) {
  const ConnConfig& config = request.config;
  if (config.ssh && !request.tunnel_addr) return std::nullopt;
  const std::string host = request.tunnel_addr ? request.tunnel_addr->ip_text() : config.host;
  const std::uint16_t port = request.tunnel_addr ? request.tunnel_addr->port : config.port;
  const ProbeAnswer found = probe(host, port);
  const auto not_this_engine = [&](std::string_view what) {
    return AppError::network(fmt::format("The server at {}:{} does not answer as {} server: {}.", config.host,
                                         config.port, engine_article(engine_name), what))
        .with_action("Check the port of the connection: another kind of server may listen there.");
  };
  if (found.kind == ServerKind::unasked) {
    return not_this_engine(expected == ServerKind::mysql ? "what it sent first is not a greeting"
                                                         : "it sent bytes before it was asked");
  }
  if (found.kind == ServerKind::unknown) return std::nullopt;
  if (found.kind == expected) {
    // An HTTP server answers only what it is asked.
    if (found.kind != ServerKind::http || !found.unasked) return std::nullopt;
    return not_this_engine("it sent an HTTP reply before it was asked");
  }
  return AppError::network(fmt::format("The server at {}:{} answered as {}, not {}.", config.host,
                                       config.port, server_words(found.kind), engine_name))
      .with_action("Check the port of the connection.");
}

}  // namespace

std::optional<AppError> other_server_error(const ConnectRequest& request, ServerKind expected,
                                           std::string_view engine_name, int budget_ms) {
  return other_server_found(request, expected, engine_name, [budget_ms](const std::string& host, std::uint16_t port) {
    return probe_port(host, port, budget_ms);
  });
}

std::optional<AppError> other_server_while_waiting(const ConnectRequest& request, ServerKind expected,
                                                   int budget_ms) {
  if (expected != ServerKind::redis) return other_server_of_engine(request, expected, budget_ms);
  return other_server_found(request, expected, engine_display_name(request.config.engine),
                            [budget_ms](const std::string& host, std::uint16_t port) {
                              return ask_line_once(host, port, budget_ms);
                            });
}

std::optional<AppError> other_server_of_engine(const ConnectRequest& request, ServerKind expected,
                                               int budget_ms) {
  return other_server_error(request, expected, engine_display_name(request.config.engine), budget_ms);
}

AppError connect_timed_out(const ConnectRequest& request) {
  return AppError::with_kind_hint(
      ErrorKind::timeout, fmt::format("Timed out connecting to {}:{}.", request.config.host, request.config.port));
}

AppError with_other_server(const ConnectRequest& request, ServerKind expected, AppError error) {
  if (error.kind == ErrorKind::auth || error.kind == ErrorKind::invalid_input) return error;
  std::optional<AppError> other = other_server_of_engine(request, expected);
  return other ? std::move(*other) : std::move(error);
}

}  // namespace cv::net
