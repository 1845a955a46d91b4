// What kind of server answers on a port, told from its first bytes. A
// connection pointed at the wrong port fails with the client library's
// words for a broken protocol ("invalid response to SSL negotiation", a lost
// handshake, a timeout); this names what is there instead. Only servers
// whose first reply is cheap to recognise are told apart.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/conn_config.hpp"
#include "core/error.hpp"

namespace cv::net {

enum class ServerKind : std::uint8_t { unknown, postgres, mysql, redis, http, ssh };

// A server that speaks first: MySQL and MariaDB send their greeting (protocol
// version 10 after the packet header), SSH its version line.
ServerKind kind_of_greeting(std::string_view greeting);

// The answer of a server that waits for the client to a probe: PostgreSQL
// answers its SSL request with one byte, an HTTP server a line such as
// "PING" with a status line, Redis with PONG or a refusal.
ServerKind kind_of_reply(std::string_view reply);

// "a MySQL/MariaDB server", "an HTTP server", ...; empty for unknown.
std::string_view server_words(ServerKind kind);

// Connects to host:port, waits briefly for a greeting, else sends the
// probes one connection each and reads the answers. Unknown when nothing
// recognisable answers within `budget_ms`.
ServerKind probe_server(const std::string& host, std::uint16_t port, int budget_ms);

// The error for a connection of `engine_name` whose port (the tunnel's local
// end when there is one) answered as another kind of server than `expected`: "The server at {host}:{port} answered as a
// MySQL/MariaDB server, not PostgreSQL."; none when the port answered as
// expected or could not be told.
std::optional<AppError> other_server_error(const ConnectRequest& request, ServerKind expected,
                                           std::string_view engine_name, int budget_ms = 1500);

// `error`, a failed connect of `request`, or the error naming the kind of
// server that answered instead of `expected`. A refused sign-in came from the
// expected server itself and refused settings never reached one, so those
// are returned as they are; so is any error of a tunnel not opened yet.
AppError with_other_server(const ConnectRequest& request, ServerKind expected, AppError error);

}  // namespace cv::net
