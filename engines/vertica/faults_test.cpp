// What the Vertica client does when the server misbehaves: bad lengths, a
// body cut off, messages out of place, the connection closed mid-rows, no
// answer to the start-up.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include <fmt/format.h>

#include "engines/vertica/session.hpp"
#include "engines/vertica/test_util.hpp"

namespace cv::vertica {
namespace {

using namespace std::chrono_literals;

constexpr const char* kScript = R"js({
  "SELECT short": {"bad_length": 3},
  "SELECT huge": {"bad_length": 536870913},
  "SELECT cut": {"columns": [["n", 6]], "rows": [["1"], ["2"], ["3"]], "cut_after": 1},
  "SELECT gone": {"columns": [["n", 6]], "rows": [["1"], ["2"], ["3"]], "close_after": 2}
})js";

// One backend message of `type` around `body`.
std::string message(char type, const std::string& body) {
  const auto n = static_cast<std::uint32_t>(body.size() + 4);
  return std::string(1, type) + std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                                            static_cast<char>(n >> 8), static_cast<char>(n)} + body;
}

// The description of one integer column n.
std::string one_column() {
  return message('T', std::string("\0\x01\0\0\0\0n\0", 8) + std::string(8, '\0') +
                          std::string("\0\x01\0\0\0\0\0\0\x06\0\x08\0\x01\0\0\xff\xff\xff\xff\0\0", 22));
}

TEST(VerticaFaults, ALengthOutOfBoundsLosesTheConnectionWithItsText) {
  testing::FakeServer fake({"--password", "pw"}, kScript);
  for (const auto& [sql, length] : {std::pair<const char*, const char*>{"SELECT short", "3"}, {"SELECT huge", "536870913"}}) {
    auto connection = VerticaConnection::open(fake.params(), ConnectionRole::main, true);
    ASSERT_TRUE(connection) << connection.error().message;
    auto result = start_statement(**connection, sql, {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, fmt::format("Connection to the server failed: message of {} bytes", length));
    EXPECT_TRUE((*connection)->lost());
    auto after = start_statement(**connection, "SELECT n FROM numbers(1)", {});
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().message, "The connection to the server was lost.");
    EXPECT_EQ(after.error().action, "Reconnect to run statements again.");
  }
}

// Messages whose declared counts and lengths reach past their few bytes.
TEST(VerticaFaults, CountsPastTheMessageLoseTheConnectionWithItsText) {
  const struct {
    const char* name;
    std::string bytes;
    std::string message;
  } cases[] = {
      {"65535 fields in 6 bytes", message('T', std::string("\xff\xff\0\0\0\0", 6)), "string without terminator"},
      {"a type pool of 2^31-1 entries", message('T', std::string("\0\x01\x7f\xff\xff\xff", 6)), "message ended early"},
      {"65535 values in 6 bytes", one_column() + message('D', std::string("\xff\xff\xff\xff\xff\xff", 6)),
       "message ended early"},
      {"a value of 2^31-1 bytes", one_column() + message('D', std::string("\0\x01\x7f\xff\xff\xff" "abc", 9)),
       "message ended early"},
      {"a pool index past the pool", message('T', std::string("\0\x01\0\0\0\0n\0", 8) + std::string(8, '\0') +
                                                      std::string("\0\x01\0\0\x01\0\0\0\x07\0\x08\0\x01\0\0\0\0\0\0\0\0", 22)),
       "type pool index out of range"},
      {"an error without its end", message('E', "SERROR"), "string without terminator"},
  };
  std::string script = "{";
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string file = fmt::format("{}/raw{}", ::testing::TempDir(), i);
    std::ofstream(file, std::ios::binary) << cases[i].bytes;
    script += fmt::format(R"({}"SELECT {}": {{"raw_file": "{}"}})", i ? ", " : "", i, file);
  }
  testing::FakeServer fake({"--password", "pw"}, script + "}");
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto connection = VerticaConnection::open(fake.params(), ConnectionRole::main, true);
    ASSERT_TRUE(connection) << connection.error().message;
    // A broken row description fails the start; a broken row, its read.
    auto started = start_statement(**connection, fmt::format("SELECT {}", i), {});
    std::optional<AppError> failed;
    if (!started) failed = started.error();
    if (started) {
      auto row = next_row(**connection);
      ASSERT_FALSE(row);
      failed = row.error();
    }
    EXPECT_EQ(failed->kind, ErrorKind::network);
    EXPECT_EQ(failed->message, "Unexpected reply from the server: " + cases[i].message);
    EXPECT_TRUE((*connection)->lost());
    auto after = start_statement(**connection, "SELECT n FROM numbers(1)", {});
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().message, "The connection to the server was lost.");
  }
}

// A message the client does not know, or one out of its place in the
// exchange, ends the statement and loses the connection: reading on would
// hand the rest of this answer to the next statement, each statement then
// showing the rows of the one before.
TEST(VerticaFaults, AMessageOutOfPlaceLosesTheConnection) {
  const std::string one_row = message('D', std::string("\0\x01\0\0\0\x01", 6) + "1");
  const struct {
    const char* name;
    std::string reply;  // the scripted answer of "SELECT odd"
    StatementValues values;
    bool started;  // the failure comes with the rows, not with the start
  } cases[] = {
      {"a ready-for-query of an unknown status", R"({"foreign": "Z"})", {}, false},
      {"the same in the extended flow", R"({"foreign": "Z", "param_types": [9]})", {std::string("x")}, true},
      {"a type outside the protocol", R"({"foreign": "W"})", {}, false},
      {"the end of the exchange before any result", message('Z', "I"), {}, false},
      {"rows before their description", one_row, {}, false},
      {"a second description amid the rows", one_column() + one_row + one_column() + one_row, {}, true},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    std::string reply = c.reply;
    if (!reply.starts_with("{")) {
      const std::string file = fmt::format("{}/odd{}", ::testing::TempDir(), i);
      std::ofstream(file, std::ios::binary) << reply;
      reply = fmt::format(R"({{"raw_file": "{}"}})", file);
    }
    testing::FakeServer fake({"--password", "pw"}, fmt::format(R"({{"SELECT odd": {}}})", reply));
    auto connection = VerticaConnection::open(fake.params(), ConnectionRole::main, true);
    ASSERT_TRUE(connection) << connection.error().message;
    auto started = start_statement(**connection, "SELECT odd", c.values);
    std::optional<AppError> failed;
    if (!started) failed = started.error();
    EXPECT_EQ(started.has_value(), c.started);
    if (started && *started) {
      while (!failed) {
        auto row = next_row(**connection);
        if (!row) failed = row.error();
        else if (!*row) break;
      }
    }
    if (!failed) {
      ADD_FAILURE() << "the statement ended without a failure";
      continue;
    }
    EXPECT_EQ(failed->kind, ErrorKind::unsupported);
    EXPECT_EQ(failed->message, "The server sent a message Corvalith does not understand.");
    EXPECT_TRUE((*connection)->lost());
    auto after = start_statement(**connection, "SELECT n FROM numbers(1)", {});
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().message, "The connection to the server was lost.");
  }
}

TEST(VerticaFaults, ABodyCutOffOrAConnectionClosedMidRowsIsALostConnection) {
  testing::FakeServer fake({"--password", "pw"}, kScript);
  for (const char* sql : {"SELECT cut", "SELECT gone"}) {
    auto session = VerticaSession::open(fake.request());
    ASSERT_TRUE(session) << session.error().message;
    auto result = (*session)->execute(sql, {}, 100, 0);
    ASSERT_FALSE(result) << sql;
    EXPECT_EQ(result.error().kind, ErrorKind::network);
    EXPECT_EQ(result.error().message, "The connection to the server was lost.") << sql;
  }
  // Browsing opens its connection again after losing it.
  auto session = VerticaSession::open(fake.request());
  ASSERT_TRUE(session);
  auto lost = (*session)->query_page("SELECT gone", {}, CellLimits{});
  ASSERT_FALSE(lost);
  auto again = (*session)->query_page("SELECT n FROM numbers(2)", {}, CellLimits{});
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->rows.size(), 2u);
}

TEST(VerticaFaults, AServerThatNeverAnswersTheStartUpTimesOut) {
  testing::FakeServer fake({"--password", "pw", "--silent"});
  ConnectRequest request = fake.request();
  request.config.connect_timeout_secs = 1;
  const auto start = std::chrono::steady_clock::now();
  auto session = VerticaSession::open(request);
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().kind, ErrorKind::timeout);
  EXPECT_EQ(session.error().message,
            fmt::format("Timed out connecting to 127.0.0.1:{}.", request.config.port));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 2500ms);
  EXPECT_LT(took, 6s);
}

}  // namespace
}  // namespace cv::vertica
