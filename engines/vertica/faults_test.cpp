// What the Vertica client does when the server misbehaves: bad lengths, a
// body cut off, messages out of place, answers nobody asked for, rows that
// break their result, the connection closed mid-rows, no answer to the
// start-up, a server that hangs and does not hear a cancel.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "engines/vertica/catalog.hpp"
#include "engines/vertica/session.hpp"
#include "core/testing/latency_proxy.hpp"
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

// Every failure that loses the connection keeps its own words and carries
// the code that makes the window offer Reconnect.
TEST(VerticaFaults, ALengthOutOfBoundsLosesTheConnectionWithItsText) {
  testing::FakeServer fake({"--password", "pw"}, kScript);
  for (const auto& [sql, length] : {std::pair<const char*, const char*>{"SELECT short", "3"}, {"SELECT huge", "536870913"}}) {
    auto connection = VerticaConnection::open(fake.params(), ConnectionRole::main, true);
    ASSERT_TRUE(connection) << connection.error().message;
    auto result = start_statement(**connection, sql, {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, fmt::format("Connection to the server failed: message of {} bytes", length));
    EXPECT_EQ(result.error().code, std::optional<std::string>("CONNECTION_LOST"));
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
    EXPECT_EQ(failed->code, std::optional<std::string>("CONNECTION_LOST"));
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
    EXPECT_EQ(failed->code, std::optional<std::string>("CONNECTION_LOST"));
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
    EXPECT_EQ(result.error().code, std::optional<std::string>("CONNECTION_LOST")) << sql;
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
  // The connect time-out bounds the whole connect, the start-up exchange included.
  for (const std::uint32_t secs : {1u, 2u}) {
    SCOPED_TRACE(secs);
    ConnectRequest request = fake.request();
    request.config.connect_timeout_secs = secs;
    const auto start = std::chrono::steady_clock::now();
    auto session = VerticaSession::open(request);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().kind, ErrorKind::timeout);
    EXPECT_EQ(session.error().message,
              fmt::format("Timed out connecting to 127.0.0.1:{}.", request.config.port));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::seconds(secs) - 100ms);
    EXPECT_LT(took, std::chrono::seconds(secs) + 600ms);
  }
}

// A port where another service answers the start-up (an HTTP server, a
// message of a kind Vertica never sends) is named so, in the
// program's words, at once.
TEST(VerticaFaults, AnotherServiceAnsweringTheStartUpIsNamed) {
  const std::pair<const char*, std::string> cases[] = {
      {"an HTTP reply", "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"},
      {"a message of an unknown kind", std::string("?\0\0\0\x04", 5)},
  };
  for (const auto& [name, reply] : cases) {
    SCOPED_TRACE(name);
    std::uint16_t port = 0;
    const int listener = cv::testing::loopback_listener(port);
    ASSERT_GE(listener, 0);
    std::thread peer([&, reply = reply] {
      const int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) return;
      char scratch[512];
      (void)::recv(fd, scratch, sizeof scratch, 0);
      (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      ::close(fd);
    });
    ConnectRequest request;
    request.config.engine = EngineKind::vertica;
    request.config.host = "127.0.0.1";
    request.config.port = port;
    request.config.username = "dbadmin";
    request.config.ssl_mode = SslMode::disable;
    request.config.connect_timeout_secs = 3;
    request.password = "pw";
    const auto start = std::chrono::steady_clock::now();
    auto session = VerticaSession::open(request);
    const auto took = std::chrono::steady_clock::now() - start;
    peer.join();
    ::close(listener);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().kind, ErrorKind::network);
    EXPECT_EQ(session.error().message,
              fmt::format("The server at 127.0.0.1:{} does not answer as a Vertica server.", request.config.port));
    EXPECT_LT(took, 1s);
  }
}

// A script entry whose reply is the recorded `bytes` (the fake ends them
// with its ReadyForQuery).
std::string raw_reply(const std::string& name, const std::string& bytes) {
  const std::string file = fmt::format("{}/{}", ::testing::TempDir(), name);
  std::ofstream(file, std::ios::binary) << bytes;
  return fmt::format(R"({{"raw_file": "{}"}})", file);
}

std::string one_row(const std::string& value) {
  return message('D', std::string("\0\x01", 2) + std::string("\0\0\0", 3) + static_cast<char>(value.size()) + value);
}

std::string completion() { return message('C', std::string("SELECT 1\0", 9)); }

// The lost connection of a protocol fault: the window offers Reconnect.
void expect_lost(const AppError& error, std::string_view detail) {
  EXPECT_EQ(error.kind, ErrorKind::network);
  EXPECT_EQ(error.code, std::optional<std::string>("CONNECTION_LOST"));
  EXPECT_EQ(error.message, "The connection to the server was lost.");
  EXPECT_EQ(error.action, "Reconnect to run statements again.");
  EXPECT_NE(error.detail.value_or("").find(detail), std::string::npos) << error.detail.value_or("(none)");
}

// Later statements fail at once, without waiting on the server, and a new
// session sees its own result.
void expect_session_lost_for_good(VerticaSession& session, const testing::FakeServer& fake) {
  const auto start = std::chrono::steady_clock::now();
  auto again = session.execute("SELECT n FROM numbers(2)", {}, 100, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "The connection to the server was lost.");
  EXPECT_EQ(again.error().code, std::optional<std::string>("CONNECTION_LOST"));
  auto reconnected = VerticaSession::open(fake.request());
  ASSERT_TRUE(reconnected) << reconnected.error().message;
  auto own = (*reconnected)->execute("SELECT n FROM numbers(2)", {}, 100, 0);
  ASSERT_TRUE(own) << own.error().message;
  ASSERT_TRUE(own->page);
  EXPECT_EQ(own->page->rows.size(), 2u);
}

// Nothing is outstanding once a statement's ReadyForQuery is read: a reply
// arriving then, whole or not, at once or a moment later, belongs to no
// statement. Read as the next statement's answer, every later statement
// would show the result of the one before it.
TEST(VerticaFaults, AnAnswerNobodyAskedForLosesTheConnection) {
  const std::string answer = one_column() + one_row("7") + completion();
  const struct {
    const char* name;
    std::string reply;
    std::chrono::milliseconds wait;  // before the next statement
  } cases[] = {
      {"a second answer right behind the right one", raw_reply("twice", answer + message('Z', "I") + answer), 0ms},
      {"the answer sent again a moment later",
       R"({"columns": [["n", 6]], "rows": [["7"]], "again_after": 0.3})", 900ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeServer fake({"--password", "pw"}, fmt::format(R"({{"SELECT odd": {}}})", c.reply));
    [&] {
      auto session = VerticaSession::open(fake.request());
      ASSERT_TRUE(session) << session.error().message;
      auto first = (*session)->execute("SELECT odd", {}, 100, 0);
      ASSERT_TRUE(first) << first.error().message;
      ASSERT_TRUE(first->page);
      EXPECT_EQ(first->page->rows.size(), 1u);
      std::this_thread::sleep_for(c.wait);
      auto next = (*session)->execute("SELECT n FROM numbers(2)", {}, 100, 0);
      ASSERT_FALSE(next) << "the next statement read " << (next->page ? next->page->rows.size() : 0) << " row(s)";
      expect_lost(next.error(), "The server sent a reply nobody asked for: RowDescription");
      expect_session_lost_for_good(**session, fake);
    }();
  }
}

// Rows belong to their result: a ReadyForQuery before the completion cuts
// the result short, a value more or less than the columns shifts the cells,
// and a row after the completion belongs to nothing. None of it may pass for
// a result.
TEST(VerticaFaults, RowsThatBreakTheirResultLoseTheConnection) {
  const std::string two_values = message('D', std::string("\0\x02\0\0\0\x01" "1" "\0\0\0\x01" "2", 12));
  const std::string no_values = message('D', std::string("\0\0", 2));
  const struct {
    const char* name;
    std::string bytes;
    const char* detail;
  } cases[] = {
      {"the end of the exchange among the rows", one_column() + one_row("1"),
       "The server ended the exchange in the middle of a result."},
      {"a row of more values than columns", one_column() + two_values + completion(),
       "The server sent a row of 2 values for 1 columns."},
      {"a row of fewer values than columns", one_column() + one_row("1") + no_values + completion(),
       "The server sent a row of 0 values for 1 columns."},
      {"a row after the completion", one_column() + one_row("1") + completion() + one_row("2"),
       "The server sent a row after its result was complete."},
  };
  std::string script = "{";
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    script += fmt::format(R"({}"SELECT {}": {})", i ? ", " : "", i, raw_reply(fmt::format("rows{}", i), cases[i].bytes));
  }
  testing::FakeServer fake({"--password", "pw"}, script + "}");
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    [&] {
      auto session = VerticaSession::open(fake.request());
      ASSERT_TRUE(session) << session.error().message;
      auto result = (*session)->execute(fmt::format("SELECT {}", i), {}, 100, 0);
      ASSERT_FALSE(result) << "read as a result of " << (result->page ? result->page->rows.size() : 0) << " row(s)";
      expect_lost(result.error(), cases[i].detail);
      expect_session_lost_for_good(**session, fake);
    }();
  }
}

// A server that hangs and does not hear the cancel: the statement's
// time-out, or the user's cancel, ends the wait a few seconds later at most,
// and the connection given up on is lost.
TEST(VerticaFaults, AServerThatDoesNotStopIsAbandonedAfterTheCancel) {
  testing::FakeServer fake({"--password", "pw"},
                           R"({"SELECT hang": {"stall": 20, "columns": [["n", 6]], "rows": [["1"]]}})");
  const auto bound = 1s + kCancelGrace + 1500ms;
  [&] {
    SCOPED_TRACE("the statement's time-out");
    auto session = VerticaSession::open(fake.request());
    ASSERT_TRUE(session) << session.error().message;
    const auto start = std::chrono::steady_clock::now();
    auto result = (*session)->execute("SELECT hang", {}, 100, 1);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, bound);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ErrorKind::timeout);
    EXPECT_EQ(result.error().code, std::optional<std::string>("CONNECTION_LOST"));
    EXPECT_EQ(result.error().message,
              "The statement ran longer than 1 s and the server did not stop it, so the connection was closed.");
    EXPECT_EQ(result.error().action, "Reconnect to run statements again.");
    expect_session_lost_for_good(**session, fake);
  }();
  [&] {
    SCOPED_TRACE("the user's cancel");
    auto session = VerticaSession::open(fake.request());
    ASSERT_TRUE(session) << session.error().message;
    auto held = std::async(std::launch::async, [&] { return (*session)->execute("SELECT hang", {}, 100, 0); });
    for (int i = 0; i < 200 && !(*session)->statement_running(); ++i) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(200ms);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ((*session)->cancel(), true);
    ASSERT_EQ(held.wait_for(kCancelGrace + 1500ms), std::future_status::ready);
    EXPECT_GE(std::chrono::steady_clock::now() - start, kCancelGrace - 100ms);
    auto result = held.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ErrorKind::cancelled);
    EXPECT_EQ(result.error().code, std::optional<std::string>("CONNECTION_LOST"));
    EXPECT_EQ(result.error().message,
              "The statement was cancelled, but the server did not stop it, so the connection was closed.");
    expect_session_lost_for_good(**session, fake);
  }();
}

// An export or a grid page whose server hangs ends as soon as it is
// cancelled: its connection, given up at once, is an export's own (closed
// after it anyway) or the catalog one (opened again for the next read).
TEST(VerticaFaults, ACancelEndsAStalledExportOrPageAtOnce) {
  const RowSink sink = [](std::span<const ColumnMeta>, std::vector<CellRow>&) -> Result<void> { return {}; };
  struct Case {
    const char* name;
    std::function<Result<void>(VerticaSession&)> read;
  };
  const Case cases[] = {
      {"an export", [&](VerticaSession& s) -> Result<void> {
         CV_TRY(s.stream_rows("SELECT hang", {}, sink));
         return {};
       }},
      {"a grid page", [](VerticaSession& s) -> Result<void> {
         CV_TRY(s.query_page("SELECT hang", {}, CellLimits{}));
         return {};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeServer fake({"--password", "pw"},
                             R"({"SELECT hang": {"stall": 20, "columns": [["n", 6]], "rows": [["1"]]}})");
    auto session = VerticaSession::open(fake.request());
    ASSERT_TRUE(session) << session.error().message;
    auto held = std::async(std::launch::async, [&] { return c.read(**session); });
    std::this_thread::sleep_for(500ms);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ((*session)->cancel(), true);
    ASSERT_EQ(held.wait_for(1500ms), std::future_status::ready) << "the read did not end within 1.5 s of the cancel";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
    EXPECT_FALSE(held.get());
    // The session's own connection was not touched.
    auto next = (*session)->execute("SELECT n FROM numbers(2)", {}, 100, 5);
    EXPECT_TRUE(next) << next.error().message;
  }
}

}  // namespace
}  // namespace cv::vertica

namespace cv::vertica {
namespace {

// A server that takes the sign-in and then hangs on the connect probe ends
// the connect a few seconds past its time-out.
TEST(VerticaFaults, AServerThatHangsOnTheProbeEndsTheConnect) {
  testing::FakeServer fake({"--password", "pw"},
                           R"js({"SELECT version(), CURRENT_USER(), CURRENT_DATABASE()": {"stall": 30, "columns": [["v", 9]], "rows": [["x"]]}})js");
  ConnectRequest request = fake.request();
  request.config.connect_timeout_secs = 1;
  auto call = std::async(std::launch::async, [&] { return VerticaSession::open(request); });
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(call.wait_for(15s), std::future_status::ready) << "still waiting";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 7s);
  auto session = call.get();
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().kind, ErrorKind::timeout);
  EXPECT_EQ(session.error().message, "The server did not answer for 4 s.");
}

// The catalogue, grid-page, export and edit connections carry no statement
// time-out: against a server that hangs they wait the connect time-out and
// a few seconds, fail as timed out, and the next call opens a new
// connection instead of reading the late answer.
TEST(VerticaFaults, SideConnectionsGiveUpOnAHungServer) {
  testing::FakeServer fake(
      {"--password", "pw"},
      R"js({"SELECT hang": {"stall": 30, "columns": [["n", 6]], "rows": [["1"]]},
            "SELECT schema_name FROM v_catalog.schemata WHERE NOT is_system_schema ORDER BY schema_name <> 'public', schema_name":
              {"stall": 30, "columns": [["schema_name", 9]], "rows": [["public"]]}})js");
  ConnectRequest request = fake.request();
  request.config.connect_timeout_secs = 1;
  auto session = VerticaSession::open(request);
  ASSERT_TRUE(session) << session.error().message;
  const auto no_rows = [](std::span<const ColumnMeta>, std::vector<CellRow>&) -> Result<void> { return {}; };
  struct Case {
    const char* name;
    std::function<Result<void>()> call;
  };
  const Case cases[] = {
      {"object tree", [&]() -> Result<void> {
         ObjectRef database;
         database.kind = ObjectKind::database;
         database.name = "VMart";
         database.database = "VMart";
         CV_TRY(catalog_children(**session, database));
         return {};
       }},
      {"grid page", [&]() -> Result<void> {
         CV_TRY((*session)->query_page("SELECT hang", {}, CellLimits{}));
         return {};
       }},
      {"export", [&]() -> Result<void> {
         CV_TRY((*session)->stream_rows("SELECT hang", {}, no_rows));
         return {};
       }},
      {"edit", [&]() -> Result<void> {
         return (*session)->apply_changes(planned_source({PlannedStatement{"SELECT hang", {}, std::nullopt}}));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto call = std::async(std::launch::async, c.call);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(call.wait_for(15s), std::future_status::ready) << "still waiting";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 7s);
    Result<void> result = call.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ErrorKind::timeout);
    EXPECT_EQ(result.error().message, "The server did not answer for 4 s.");
  }
  // The given-up catalogue connection is replaced; the session's own
  // connection was never touched.
  auto page = (*session)->query_page("SELECT n FROM numbers(2)", {}, CellLimits{});
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ(page->rows.size(), 2u);
  auto ran = (*session)->execute("SELECT n FROM numbers(3)", {}, 100, 0);
  ASSERT_TRUE(ran) << ran.error().message;
}

}  // namespace
}  // namespace cv::vertica
