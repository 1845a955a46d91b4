/*
 * Covers the naming of a server by its first bytes, from the pure byte checks up to the whole
 * guarded open. The byte table needs no network; two tests probe real servers whose ports come
 * from environment variables, and the rest run against a scripted local peer that sends given
 * bytes or stays silent. The error tests compare whole messages, so a change of wording in the
 * probe code must be made here too. The last test measures time, with bounds built from the
 * connect time-out and its grace.
 */
#include "core/net/server_probe.hpp"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/testing/holding_peer.hpp"
#include "core/testing/service_test_env.hpp"

namespace cv::net {
namespace {

using namespace std::string_view_literals;

TEST(ServerProbe, ToldFromTheFirstBytes) {
  struct Case {
    const char* name;
    std::string_view bytes;
    // Picks the function under test: true reads the bytes as sent unasked, false as the reply to a
    // probe.
    bool greeting;
    ServerKind kind;
  };
  // The sv suffix keeps the NUL bytes, where a plain literal would end at the first. The literals
  // are split after \x0a because a hex escape would swallow the digits that follow. The error
  // packet is exactly the 7 bytes its check asks for. A lone "H" is not yet "HTTP/", so it counts
  // as unasked, and "SN" fails because PostgreSQL's answer must be the whole reply.
  const Case cases[] = {
      {"MariaDB greeting", "d\x00\x00\x00\x0a" "5.5.5-10.11.6-MariaDB"sv, true, ServerKind::mysql},
      {"MySQL 8 greeting", "J\x00\x00\x00\x0a" "8.0.36"sv, true, ServerKind::mysql},
      {"SSH version line", "SSH-2.0-OpenSSH_9.2\r\n", true, ServerKind::ssh},
      {"a MySQL error packet in place of the greeting", "\x17\x00\x00\x00\xff\x6a\x04"sv, true, ServerKind::mysql},
      {"an HTTP reply sent unasked", "HTTP/1.1 200 OK\r\n", true, ServerKind::http},
      {"bytes of no protocol sent unasked", "\x9c\x03\xe1\x7f"sv, true, ServerKind::unasked},
      {"the first byte of a dripped reply", "H", true, ServerKind::unasked},
      {"no greeting", "", true, ServerKind::unknown},
      {"PostgreSQL with TLS", "S", false, ServerKind::postgres},
      {"PostgreSQL without TLS", "N", false, ServerKind::postgres},
      {"HTTP", "HTTP/1.1 400 Bad Request\r\n", false, ServerKind::http},
      {"HTTP taking the line for an old-style request", "<!DOCTYPE HTML>\n<html>", false, ServerKind::http},
      {"an old-style HTML page", "<html><body>400</body></html>", false, ServerKind::http},
      {"Redis", "+PONG\r\n", false, ServerKind::redis},
      {"Redis with a password", "-NOAUTH Authentication required.\r\n", false, ServerKind::redis},
      {"two bytes", "SN", false, ServerKind::unknown},
      {"nothing", "", false, ServerKind::unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.greeting ? kind_of_greeting(c.bytes) : kind_of_reply(c.bytes), c.kind);
  }
}

// The servers of scripts/services.sh, each told for what it is.
TEST(ServerProbe, TellsTheTestServersApart) {
  struct Case {
    const char* port_variable;
    ServerKind kind;
  };
  const Case cases[] = {
      {"CV_PG_PORT", ServerKind::postgres},
      {"CV_MARIADB_PLAIN_PORT", ServerKind::mysql},
      {"CV_REDIS_PORT", ServerKind::redis},
      {"CV_REDIS_AUTH_PORT", ServerKind::redis},
      {"CV_CLICKHOUSE_PORT", ServerKind::http},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port_variable);
    const char* port = std::getenv(c.port_variable);
    if (!port) CV_SKIP_OR_FAIL(c.port_variable << " is not set");
    // Each wait for an answer is given a third of the budget, 1000 ms here. PostgreSQL is told
    // last, after the greeting wait and the line probe have brought nothing known.
    EXPECT_EQ(probe_server("127.0.0.1", static_cast<std::uint16_t>(std::stoi(port)), 3000), c.kind);
  }
}

TEST(ServerProbe, NamesWhatAnsweredInsteadOfTheEngine) {
  const char* port = std::getenv("CV_MARIADB_PLAIN_PORT");
  if (!port) CV_SKIP_OR_FAIL("CV_MARIADB_PLAIN_PORT is not set");
  // With neither ssh nor a tunnel address set, the probe goes to the configured host and port
  // themselves.
  ConnectRequest request;
  request.config.host = "127.0.0.1";
  request.config.port = static_cast<std::uint16_t>(std::stoi(port));
  std::optional<AppError> error = other_server_error(request, ServerKind::postgres, "PostgreSQL", 3000);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, ErrorKind::network);
  EXPECT_EQ(error->message, fmt::format("The server at 127.0.0.1:{} answered as a MySQL/MariaDB server, "
                                        "not PostgreSQL.", port));
  // The same port with the matching kind yields no error, so a failed connect to a right server
  // keeps its own words.
  EXPECT_EQ(other_server_error(request, ServerKind::mysql, "MariaDB", 3000), std::nullopt)
      << "the server that was expected";
}

// Bytes sent before the client asked are no server's answer but for the
// servers that greet: an HTTP reply is no HTTP server's, and bytes that are
// no greeting are no MySQL server's.
TEST(ServerProbe, NamesAPortThatSpeaksFirstUnasked) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::string bytes;
    ServerKind expected;
    const char* engine;
    std::string says;  // empty: not named
  };
  // Unasked HTTP gives two messages: for an HTTP engine the kind matches but came too early, for
  // MariaDB it is simply another kind. Junk is worded by the expected kind, with the greeting
  // mentioned for MySQL alone. The greeting is built with its length, 5 + 6 + 1 = 12 bytes, since
  // a string made from the bare pointer would stop after "J".
  const Case cases[] = {
      {"HTTP unasked, for an HTTP engine", cv::testing::kUnaskedHttpReply, ServerKind::http, "ClickHouse",
       "does not answer as a ClickHouse server: it sent an HTTP reply before it was asked."},
      {"HTTP unasked, for MariaDB", cv::testing::kUnaskedHttpReply, ServerKind::mysql, "MariaDB",
       "answered as an HTTP server, not MariaDB."},
      {"junk, for MariaDB", cv::testing::kJunkBytes, ServerKind::mysql, "MariaDB",
       "does not answer as a MariaDB server: what it sent first is not a greeting."},
      {"junk, for an engine the probe cannot tell", cv::testing::kJunkBytes, ServerKind::unknown, "MongoDB",
       "does not answer as a MongoDB server: it sent bytes before it was asked."},
      {"junk, for Elasticsearch", cv::testing::kJunkBytes, ServerKind::http, "Elasticsearch",
       "does not answer as an Elasticsearch server: it sent bytes before it was asked."},
      {"a greeting, for MariaDB", std::string("J\x00\x00\x00\x0a" "8.0.36\0", 12), ServerKind::mysql, "MariaDB", ""},
      {"silent", "", ServerKind::unknown, "MongoDB", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cv::testing::HoldingPeer peer(c.bytes, 0ms);
    ConnectRequest request;
    request.config.host = "127.0.0.1";
    request.config.port = peer.port();
    // Splits into waits of 300 ms, so the silent peer costs at most about 900 ms before it is
    // given up as unknown.
    std::optional<AppError> error = other_server_error(request, c.expected, c.engine, 900);
    if (c.says.empty()) {
      EXPECT_EQ(error, std::nullopt);
      continue;
    }
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, ErrorKind::network);
    EXPECT_EQ(error->message, fmt::format("The server at 127.0.0.1:{} {}", peer.port(), c.says));
  }
}

// An open that has not ended by the connect time-out (a peer that drips
// bytes past it, a driver that overruns it) no longer holds the caller.
TEST(ServerProbe, AConnectEndsAtItsTimeOutWhateverTheOpenDoes) {
  using namespace std::chrono_literals;
  // A silent peer leaves the probe with nothing to name, so the wait runs on to the time-out
  // instead of ending early with another error.
  cv::testing::HoldingPeer peer("", 0ms);
  ConnectRequest request;
  request.config.host = "127.0.0.1";
  request.config.port = peer.port();
  request.config.connect_timeout_secs = 2;
  // Shared with the open by value: its thread is detached at the time-out and still reads the flag
  // after the call has returned.
  auto release = std::make_shared<std::atomic<bool>>(false);
  const auto start = std::chrono::steady_clock::now();
  // The port is probed after 1000 ms with a budget of min(1500, 1000 - 100) = 900 ms; then the
  // wait goes on until 2300 ms from the start.
  Result<int> opened = open_naming_other_server<int>(request, ServerKind::unknown, [release](const ConnectRequest&) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!*release && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    // A network error, so that the timeout kind checked below can only come from the wait and not
    // from the open's own result.
    return Result<int>(std::unexpected(AppError::network("The open ended.")));
  });
  const auto took = std::chrono::steady_clock::now() - start;
  *release = true;
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind, ErrorKind::timeout) << opened.error().message;
  EXPECT_EQ(opened.error().message, fmt::format("Timed out connecting to 127.0.0.1:{}.", peer.port()));
  EXPECT_GE(took, 1900ms);
  // The upper bound is 2000 + 300 + 500 = 2800 ms, far below the 10 s the open would take if
  // nobody released it.
  EXPECT_LT(took, 2s + kConnectEndGrace + 500ms);
  // The open left running ends before the test process does.
  std::this_thread::sleep_for(100ms);
}

}  // namespace
}  // namespace cv::net
