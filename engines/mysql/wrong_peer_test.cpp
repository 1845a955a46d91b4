// Connects to a port whose peer speaks first with something no MariaDB server sends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/testing/holding_peer.hpp"
#include "engines/mysql/factory.hpp"
#include "engines/mysql/session.hpp"

namespace cv::mysql {
namespace {

TEST(MySqlFactory, APeerThatSpeaksFirstIsNamedWithinTheConnectTimeOut) {
  cv::testing::expect_wrong_peers_named(MySqlFactory(EngineKind::mariadb), EngineKind::mariadb, SslMode::prefer,
                                        cv::testing::unasked_peer_cases("MariaDB", "a MariaDB", false, true));
}

// Without the probe of the port (a session's own open), bytes that are no
// greeting are told as such at once, not as a greeting that ran out of time.
TEST(MySqlSessionOpen, BytesThatAreNoGreetingAreNotATimeOut) {
  using namespace std::chrono_literals;
  for (const std::string& bytes : {cv::testing::kUnaskedHttpReply, cv::testing::kJunkBytes}) {
    cv::testing::HoldingPeer peer(bytes, 0ms);
    ConnectRequest request;
    request.config.engine = EngineKind::mariadb;
    request.config.host = "127.0.0.1";
    request.config.port = peer.port();
    request.config.username = "user";
    request.config.ssl_mode = SslMode::disable;
    request.config.connect_timeout_secs = 3;
    const auto start = std::chrono::steady_clock::now();
    auto session = MySqlSession::open(request);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().kind, ErrorKind::network) << session.error().message;
    EXPECT_EQ(session.error().message,
              fmt::format("Could not connect to 127.0.0.1:{}: the server sent no MySQL or MariaDB greeting before the "
                          "connection ended.",
                          peer.port()));
    EXPECT_LT(took, 2s);
  }
}

// A MariaDB greeting that arrives a byte each half second (a slow link) is
// still a greeting, not another kind of server: test_connection and connect
// wait for it to the connect time-out and then say that it did not finish.
// One that came whole and then no answer to the sign-in names that step.
TEST(MySqlFactory, AConnectStalledInItsGreetingOrSignInNamesTheStep) {
  using namespace std::chrono_literals;
  using namespace std::string_view_literals;
  std::string payload(
      "\x0a" "5.5.5-10.11.19-MariaDB\0" "\x2a\x00\x00\x00" "abcdefgh" "\x00" "\xfe\xf7" "\x2d" "\x02\x00"
      "\xff\x81" "\x15" "\x00\x00\x00\x00\x00\x00" "\x1d\x00\x00\x00" "ijklmnopqrst\x00"
      "mysql_native_password\x00"sv);
  std::string greeting(4, '\0');
  greeting[0] = static_cast<char>(payload.size());
  greeting += payload;
  struct Case {
    const char* name;
    std::chrono::milliseconds every;  // between the greeting's bytes
    const char* step;
  };
  const Case cases[] = {
      {"a greeting still arriving", 500ms, "the server did not finish its greeting in time"},
      {"a sign-in unanswered", 0ms, "the server did not answer the sign-in in time"},
  };
  const MySqlFactory factory(EngineKind::mariadb);
  for (const Case& c : cases) {
    cv::testing::HoldingPeer peer(greeting, c.every);
    ConnConfig config;
    config.engine = EngineKind::mariadb;
    config.host = "127.0.0.1";
    config.port = peer.port();
    config.username = "user";
    config.ssl_mode = SslMode::prefer;
    config.connect_timeout_secs = 3;
    for (const bool test : {true, false}) {
      SCOPED_TRACE(fmt::format("{}, {}", c.name, test ? "test_connection" : "connect"));
      const ConnectRequest request{config, std::string("pw"), {}};
      const auto start = std::chrono::steady_clock::now();
      const std::optional<AppError> error = cv::testing::connect_failure(factory, request, test);
      const auto took = std::chrono::steady_clock::now() - start;
      ASSERT_TRUE(error) << "connected to a peer that never signed it in";
      EXPECT_EQ(error->kind, ErrorKind::timeout) << error->message;
      EXPECT_EQ(error->message, fmt::format("Timed out connecting to 127.0.0.1:{}: {}.", peer.port(), c.step));
      EXPECT_THAT(error->action.value_or(""), ::testing::Not(::testing::HasSubstr("another kind of server")));
      EXPECT_GE(took, 2900ms) << "given up before the connect time-out";
      EXPECT_LT(took, 6s) << "waited past the connect time-out";
    }
  }
}

// The silence watch of a tool run asks this every few seconds of a long
// statement: a server that says nothing is one connection, given up in time.
TEST(MySqlFactory, AServerThatSaysNothingIsUnansweredOnOneConnection) {
  cv::testing::expect_a_silent_peer_unanswered(MySqlFactory(EngineKind::mariadb), EngineKind::mariadb);
}

}  // namespace
}  // namespace cv::mysql
