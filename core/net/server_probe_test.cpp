#include "core/net/server_probe.hpp"

#include <cstdlib>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/testing/service_test_env.hpp"

namespace cv::net {
namespace {

using namespace std::string_view_literals;

TEST(ServerProbe, ToldFromTheFirstBytes) {
  struct Case {
    const char* name;
    std::string_view bytes;
    bool greeting;
    ServerKind kind;
  };
  const Case cases[] = {
      {"MariaDB greeting", "d\x00\x00\x00\x0a" "5.5.5-10.11.6-MariaDB"sv, true, ServerKind::mysql},
      {"MySQL 8 greeting", "J\x00\x00\x00\x0a" "8.0.36"sv, true, ServerKind::mysql},
      {"SSH version line", "SSH-2.0-OpenSSH_9.2\r\n", true, ServerKind::ssh},
      {"a MySQL error packet, not a greeting", "\x17\x00\x00\x00\xff\x6a\x04"sv, true, ServerKind::unknown},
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
    EXPECT_EQ(probe_server("127.0.0.1", static_cast<std::uint16_t>(std::stoi(port)), 3000), c.kind);
  }
}

TEST(ServerProbe, NamesWhatAnsweredInsteadOfTheEngine) {
  const char* port = std::getenv("CV_MARIADB_PLAIN_PORT");
  if (!port) CV_SKIP_OR_FAIL("CV_MARIADB_PLAIN_PORT is not set");
  ConnectRequest request;
  request.config.host = "127.0.0.1";
  request.config.port = static_cast<std::uint16_t>(std::stoi(port));
  std::optional<AppError> error = other_server_error(request, ServerKind::postgres, "PostgreSQL", 3000);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, ErrorKind::network);
  EXPECT_EQ(error->message, fmt::format("The server at 127.0.0.1:{} answered as a MySQL/MariaDB server, "
                                        "not PostgreSQL.", port));
  EXPECT_EQ(other_server_error(request, ServerKind::mysql, "MariaDB", 3000), std::nullopt)
      << "the server that was expected";
}

}  // namespace
}  // namespace cv::net
