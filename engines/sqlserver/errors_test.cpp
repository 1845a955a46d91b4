// Failures of the TDS client as error records: kinds and actions by error
// number, the detail line, the password masked where it may occur.
#include "engines/sqlserver/errors.hpp"

#include <gtest/gtest.h>

namespace cv::sqlserver {
namespace {

ServerMessage message(std::int32_t number, std::uint8_t severity, std::uint8_t state, std::string text,
                      std::string procedure = {}, std::uint32_t line = 0) {
  ServerMessage m;
  m.error = true;
  m.number = number;
  m.severity = severity;
  m.state = state;
  m.text = std::move(text);
  m.procedure = std::move(procedure);
  m.line = line;
  return m;
}

TEST(ErrorMapping, ServerErrorsByNumber) {
  struct Case {
    std::int32_t number;
    ErrorKind kind;
    std::optional<std::string> action;
  };
  const Case cases[] = {
      {102, ErrorKind::syntax, std::nullopt},
      {8115, ErrorKind::syntax, std::nullopt},
      {208, ErrorKind::not_found, "Check the object name and its schema."},
      {4060, ErrorKind::not_found, "Check the database name and that this login may use it."},
      {229, ErrorKind::permission, "Your login lacks the permission for this action."},
      {3906, ErrorKind::permission, "The database is read-only."},
      {2627, ErrorKind::constraint, std::nullopt},
      {3980, ErrorKind::cancelled, std::nullopt},
      {1222, ErrorKind::timeout, "Another session holds a lock on this data. Retry, or check Monitoring."},
      {1205, ErrorKind::server, "Chosen as a deadlock victim. Run the statement again."},
      {18456, ErrorKind::auth, "Check the username and password. The saved password was not changed."},
      {50000, ErrorKind::server, std::nullopt},
  };
  for (const auto& c : cases) {
    const AppError e = map_sqlserver_error(TdsFailure::server(message(c.number, 16, 1, "boom")), std::nullopt);
    EXPECT_EQ(e.kind, c.kind) << c.number;
    EXPECT_EQ(e.action, c.action) << c.number;
    EXPECT_EQ(e.code, std::to_string(c.number));
    EXPECT_EQ(e.message, "boom");
  }
}

TEST(ErrorMapping, DetailLineAndPasswordMasking) {
  struct Case {
    ServerMessage m;
    std::optional<std::string> secret;
    const char* text;
    const char* detail;
  };
  const Case cases[] = {
      {message(18456, 14, 1, "Login failed for user 'sa' with hunter2."), "hunter2",
       "Login failed for user 'sa' with ***.", "Msg 18456, Level 14, State 1"},
      {message(547, 16, 0, "conflict", "trg_orders", 12), std::nullopt, "conflict",
       "Msg 547, Level 16, State 0, Procedure trg_orders, Line 12"},
      {message(50000, 16, 2, "at line", {}, 7), std::nullopt, "at line", "Msg 50000, Level 16, State 2, Line 7"},
      // Two bytes are too short to mask by value.
      {message(50000, 16, 2, "ab is here"), "ab", "ab is here", "Msg 50000, Level 16, State 2"},
  };
  for (const auto& c : cases) {
    const AppError e = map_sqlserver_error(TdsFailure::server(c.m), c.secret);
    EXPECT_EQ(e.message, c.text);
    EXPECT_EQ(e.detail, c.detail);
  }
}

TEST(ErrorMapping, ClientFailures) {
  struct Case {
    TdsFailure failure;
    ErrorKind kind;
    const char* text;
    std::optional<std::string> action;
  };
  const Case cases[] = {
      {TdsFailure::io("reset by peer s3cret"), ErrorKind::network, "Network error: reset by peer ***",
       "Check the host, port and that the server is reachable from this machine."},
      {TdsFailure::io("no answer", true), ErrorKind::timeout, "Network error: no answer",
       "The server did not answer in time. Try again or raise the timeout."},
      {TdsFailure::tls("bad record"), ErrorKind::tls, "TLS error: bad record",
       "Check the server certificate, or choose SSL mode `require` to encrypt without verifying it."},
      {TdsFailure::redirect("s3cret.example", 11000), ErrorKind::network,
       "The server redirects connections to s3cret.example:11000. Connect to that address instead.",
       "Check the host, port and that the server is reachable from this machine."},
      {TdsFailure::other("the certificate is odd"), ErrorKind::tls, "the certificate is odd",
       "Check the SSL mode and the server certificate."},
      {TdsFailure::other("Certificate odd"), ErrorKind::server, "Certificate odd", std::nullopt},
      {TdsFailure::other("unknown token"), ErrorKind::server, "unknown token", std::nullopt},
  };
  for (const auto& c : cases) {
    const AppError e = map_sqlserver_error(c.failure, std::string("s3cret"));
    EXPECT_EQ(e.kind, c.kind) << c.text;
    EXPECT_EQ(e.message, c.text);
    EXPECT_EQ(e.action, c.action) << c.text;
    EXPECT_FALSE(e.code);
    EXPECT_FALSE(e.detail);
  }
}

TEST(ErrorMapping, StoppedStatements) {
  const AppError t = sqlserver_stop_error(true, 30);
  EXPECT_EQ(t.kind, ErrorKind::timeout);
  EXPECT_EQ(t.message, "The statement ran longer than 30 s and was stopped.");
  EXPECT_EQ(t.action, "Narrow the query or raise the statement timeout in Settings.");
  const AppError c = sqlserver_stop_error(false, 30);
  EXPECT_EQ(c.kind, ErrorKind::cancelled);
  EXPECT_EQ(c.message, "The statement was cancelled.");
  EXPECT_FALSE(c.action);
}

}  // namespace
}  // namespace cv::sqlserver
