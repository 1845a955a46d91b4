// The engine's failures as the application's error records: what the TDS
// client met (I/O, a server error token, TLS, a redirection, a protocol
// fault), and the two ways a statement stops before its end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "engines/sqlserver/tokens.hpp"

namespace cv::sqlserver {

struct TdsFailure {
  enum class Kind : std::uint8_t { io, io_timed_out, server, tls, redirect, other };
  Kind kind = Kind::other;
  std::string text;        // io, tls, other
  ServerMessage message;   // server
  std::string host;        // redirect
  std::uint16_t port = 0;  // redirect

  static TdsFailure io(std::string text, bool timed_out = false) {
    return {timed_out ? Kind::io_timed_out : Kind::io, std::move(text), {}, {}, 0};
  }
  static TdsFailure other(std::string text) { return {Kind::other, std::move(text), {}, {}, 0}; }
  static TdsFailure tls(std::string text) { return {Kind::tls, std::move(text), {}, {}, 0}; }
  static TdsFailure server(ServerMessage m) { return {Kind::server, {}, std::move(m), {}, 0}; }
  static TdsFailure redirect(std::string host, std::uint16_t port) { return {Kind::redirect, {}, {}, std::move(host), port}; }
};

// The password, when given, is masked in every text but the redirection's.
AppError map_sqlserver_error(const TdsFailure& failure, const std::optional<std::string>& secret);

AppError sqlserver_stop_error(bool timed_out, std::uint32_t timeout_secs);

}  // namespace cv::sqlserver
