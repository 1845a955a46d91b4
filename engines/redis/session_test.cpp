/*
 * Runs a session against real Redis servers found through environment variables, against servers a
 * test starts and stops itself, and against a fake that answers from a script where a real server
 * would not misbehave on demand. A test opens a session, drives its editor through execute and its
 * browsing side through calls such as query_page, then checks the results, error kinds and
 * messages and whether the next command still works. Tests that write to the shared server keep to
 * a database number and flush it, so a number reused elsewhere would let tests disturb each
 * other's keys.
 */
#include "engines/redis/session.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/tls/tls_testing.hpp"
#include "engines/redis/factory.hpp"
#include "engines/redis/redis_test_env.hpp"

namespace cv::redis {
namespace {

using namespace std::chrono_literals;
using testing::FakeRedis;
using testing::fake_connect_script;
using testing::plain_request;
using testing::request_for;

// A failed open is recorded here with its message and comes back as a null pointer, so the caller
// needs its own ASSERT before using the session.
std::shared_ptr<RedisSession> open_plain(ConnectRequest request = plain_request()) {
  auto session = RedisSession::open(request);
  EXPECT_TRUE(session) << session.error().message;
  return session ? *session : nullptr;
}

// A null cell reads as "<null>", so an unexpected null shows up as a plain mismatch in the failure
// text.
std::string text_of(const Cell& cell) { return cell_display_text(cell).value_or("<null>"); }

ConnectRequest on_database(const char* database) {
  auto request = plain_request();
  request.config.database = database;
  return request;
}

// A session on a database of the shared server that this test alone uses,
// emptied first.
std::shared_ptr<RedisSession> open_emptied(const char* database) {
  auto session = open_plain(on_database(database));
  if (session) {
    // A failed flush marks the test as failed but does not stop it; the session is still returned.
    EXPECT_TRUE(session->execute("FLUSHDB", {}, 10, 0));
  }
  return session;
}

// Whether a client on `database` waits in BLPOP (other tests share the server).
bool blpop_waits_on(RedisSession& session, int database) {
  // The list is read on a browsing connection, because the editor of this same session may be the
  // client that is blocked and could not answer.
  auto clients = session.query_text(0, {"CLIENT", "LIST"});
  if (!clients) return false;
  std::string_view text = *clients;
  // The spaces on both sides keep database 3 from matching db=30, and the leading one keeps other
  // fields that end in db from matching.
  const std::string db = " db=" + std::to_string(database) + " ";
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    // The command field names a client's last command even after it has finished, so the blocked
    // flag is needed as well to tell a waiting BLPOP from a past one.
    if (line.find(db) != std::string_view::npos && line.find("cmd=blpop") != std::string_view::npos &&
        line.find("flags=b") != std::string_view::npos) {
      return true;
    }
    // When no newline is left, find gives npos: the line above took the whole rest, and an empty
    // view ends the loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  return false;
}

TEST(RedisSession, ConnectsAndRunsCommandsInTheEditor) {
  CV_REQUIRE_REDIS();
  auto session = open_plain();
  ASSERT_TRUE(session);
  // The expected prefix ties the shared server to major version 7.
  EXPECT_TRUE(session->server_info().version.starts_with("Redis 7.")) << session->server_info().version;
  EXPECT_EQ(session->server_info().user, "default");
  EXPECT_EQ(session->server_info().database, "0");
  EXPECT_EQ(session->database_count(), 16u);
  EXPECT_TRUE(session->memory_usage_supported());

  // Database 0 has to start empty, since the list length, the counter and the key count checked
  // below all depend on what this test writes.
  ASSERT_TRUE(session->execute("FLUSHDB", {}, 100, 0));
  auto set = session->execute(R"(SET "greeting key" 'héllo')", {}, 100, 0);
  ASSERT_TRUE(set) << set.error().message;
  EXPECT_EQ(set->command_tag, "SET");
  EXPECT_EQ(text_of(set->page->rows[0][0]), "OK");
  auto get = session->execute(R"(get "greeting key")", {}, 100, 0);
  ASSERT_TRUE(get);
  EXPECT_EQ(get->command_tag, "GET");
  EXPECT_EQ(text_of(get->page->rows[0][0]), "héllo");
  auto pushed = session->execute("RPUSH list a b c d e", {}, 100, 0);
  ASSERT_TRUE(pushed);
  // RPUSH replies with the length of the list, which equals the number of pushed elements here
  // because the list did not exist before.
  EXPECT_EQ(pushed->affected_rows, 5u);
  // LLEN also replies with the integer 5, but it changes nothing, so the number must not be taken
  // for affected rows.
  EXPECT_FALSE(session->execute("LLEN list", {}, 100, 0)->affected_rows);

  // Paging: two rows now, the rest through fetch_more, then closed.
  auto range = session->execute("LRANGE list 0 -1", {}, 2, 0);
  ASSERT_TRUE(range);
  EXPECT_EQ(range->page->rows.size(), 2u);
  EXPECT_TRUE(range->has_more);
  // A limit of 0 still hands out one row. Of a to e, execute showed a and b, this call gives c,
  // and the next call gets d and e although it asks for ten.
  auto more = session->fetch_more(0);
  ASSERT_TRUE(more);
  EXPECT_EQ(more->rows.size(), 1u);
  EXPECT_EQ(text_of(more->rows[0][1]), "c");
  more = session->fetch_more(10);
  ASSERT_TRUE(more);
  EXPECT_EQ(more->rows.size(), 2u);
  EXPECT_FALSE(more->has_more);
  // Handing out the last row closes the result, so a further fetch is an error and not an empty
  // page.
  auto closed = session->fetch_more(10);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message, "No more rows: the result was closed by a newer command.");

  // MULTI/EXEC runs on the one editor connection, one line at a time.
  ASSERT_TRUE(session->execute("MULTI", {}, 100, 0));
  auto queued = session->execute("INCR counter", {}, 100, 0);
  ASSERT_TRUE(queued);
  EXPECT_EQ(text_of(queued->page->rows[0][0]), "QUEUED");
  ASSERT_TRUE(session->execute("INCR counter", {}, 100, 0));
  auto exec = session->execute("EXEC", {}, 100, 0);
  ASSERT_TRUE(exec);
  // EXEC gives one row for each queued command; the two INCR replies are 1 and 2, so the second
  // row holds "2".
  ASSERT_EQ(exec->page->rows.size(), 2u);
  EXPECT_EQ(text_of(exec->page->rows[1][1]), "2");

  // The first two messages are the server's own error replies, sorted into kinds by their text;
  // the last two concern the command line itself. Messages are compared by prefix because the
  // server may add details such as the arguments after it.
  const struct {
    std::string line;
    ErrorKind kind;
    std::string message;
  } failures[] = {
      {"NOSUCHCOMMAND x", ErrorKind::syntax, "ERR unknown command 'NOSUCHCOMMAND'"},
      {"LPUSH \"greeting key\" x", ErrorKind::constraint, "WRONGTYPE"},
      {"   ", ErrorKind::invalid_input, "Type a command, e.g. GET key."},
      {"GET \"open", ErrorKind::invalid_input, "A quoted argument is not closed."},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.line);
    auto result = session->execute(f.line, {}, 100, 0);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, f.kind) << result.error().message;
    EXPECT_TRUE(result.error().message.starts_with(f.message)) << result.error().message;
  }
  // An error reply leaves the connection in place and the next command runs.
  EXPECT_TRUE(session->execute("PING", {}, 100, 0));
  // One parameter with a default value is enough: its presence is refused, whatever it holds.
  std::vector<ParamValue> params(1);
  EXPECT_EQ(session->execute("GET x", params, 100, 0).error().message,
            "Redis commands take no parameters; write the values in the command.");

  auto nodes = session->list_children(std::nullopt);
  ASSERT_TRUE(nodes);
  ASSERT_EQ(nodes->size(), 16u);
  EXPECT_TRUE((*nodes)[0].current);
  // The three keys are "greeting key", list and counter; the failed commands above created none.
  // Database 5 is expected to be empty, so no other test may leave keys there.
  EXPECT_EQ((*nodes)[0].row_estimate, 3u);
  EXPECT_EQ((*nodes)[5].row_estimate, 0u);
  auto found = session->search_objects("greeting", 5);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].ref.name, "greeting key");

  // A missing hash has no rows, yet the page must still carry its column names.
  auto page = session->query_page("0", "HGETALL nothing", {}, CellLimits{});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->columns[0].name, "field");
  // The upper end of the range is the database count less one: 16 databases give 0 to 15.
  EXPECT_EQ(session->query_page("99", "GET x", {}, CellLimits{}).error().message,
            "This server has databases 0\u201315.");
  ASSERT_TRUE(session->close());
}

TEST(RedisSession, TimeOutAndCancelEndTheCommandAndTheNextOneRuns) {
  CV_REQUIRE_REDIS();
  auto session = open_plain();
  ASSERT_TRUE(session);
  // The session was opened on database 0, so finding the key again after a reopen proves that the
  // editor's current database is restored and not the configured one.
  ASSERT_TRUE(session->execute("SELECT 3", {}, 100, 0));
  ASSERT_TRUE(session->execute("SET where three", {}, 100, 0));

  const auto started = std::chrono::steady_clock::now();
  // BLPOP with 0 waits without end on the server, so nothing but the statement time-out of 1 s can
  // finish this call.
  auto timed = session->execute("BLPOP empty:list 0", {}, 100, 1);
  ASSERT_FALSE(timed);
  // The bound leaves room for ending the client on the server and opening a new editor connection
  // after the one-second wait.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(timed.error().kind, ErrorKind::timeout);
  // BLPOP writes (it pops), and Redis cannot take back a command it received.
  EXPECT_EQ(timed.error().message,
            "The server did not answer the command within the statement timeout of 1 s, so its "
            "connection was "
            "closed. Redis cannot stop a command it has received: it may have run on the server.");
  EXPECT_TRUE(timed.error().action.value_or("").starts_with("Read the keys the command writes"))
      << timed.error().action.value_or("");
  // The reopened editor is again on database 3.
  auto where = session->execute("GET where", {}, 100, 0);
  ASSERT_TRUE(where) << where.error().message;
  EXPECT_EQ(text_of(where->page->rows[0][0]), "three");

  // The runner thread fills this in, and it is read after the join, so it needs no lock.
  std::optional<Result<StatementResult>> blocked;
  std::thread runner([&] { blocked = session->execute("BLPOP empty:list 0", {}, 100, 0); });
  // Wait until the server reports the editor blocked, then cancel.
  bool seen = false;
  // Cancelling before the server has the command would test a different path with a different
  // message. The loop polls up to 200 times with 10 ms between tries, about two seconds plus the
  // round trips.
  for (int i = 0; i < 200 && !seen; ++i) {
    std::this_thread::sleep_for(10ms);
    seen = blpop_waits_on(*session, 3);
  }
  ASSERT_TRUE(seen);
  ASSERT_TRUE(session->cancel());
  runner.join();
  ASSERT_TRUE(blocked && !*blocked);
  EXPECT_EQ(blocked->error().kind, ErrorKind::cancelled);
  EXPECT_EQ(blocked->error().message,
            "The command was cancelled after it was sent. Redis cannot stop a command it has "
            "received: it may have "
            "run on the server.");
  auto after = session->execute("GET where", {}, 100, 0);
  ASSERT_TRUE(after);
  EXPECT_EQ(text_of(after->page->rows[0][0]), "three");
  // The call returning is not enough: the blocked client must be gone from the server too, or it
  // would pop the next element pushed to the list.
  EXPECT_FALSE(blpop_waits_on(*session, 3));
  // Leaves database 3 empty for the other users of the shared server.
  ASSERT_TRUE(session->execute("FLUSHDB", {}, 100, 0));
}

// A Redis connection pointed at the MariaDB of the test services.
TEST(RedisSession, NamesAMySqlServerAnsweringOnItsPort) {
  const char* port = std::getenv("CV_MARIADB_PLAIN_PORT");
  if (!port) CV_SKIP_OR_FAIL("CV_MARIADB_PLAIN_PORT is not set");
  RedisFactory factory(EngineKind::redis);
  // A MySQL or MariaDB server speaks first, so its greeting arrives where a Redis reply is
  // expected, and the error should name what answered. The port stays text for the expected
  // message and becomes a number for the request.
  Result<ServerInfo> tested = factory.test_connection(request_for(static_cast<std::uint16_t>(std::atoi(port))));
  ASSERT_FALSE(tested);
  EXPECT_EQ(tested.error().message,
            fmt::format("The server at 127.0.0.1:{} answered as a MySQL/MariaDB server, not Redis.", port));
}

TEST(RedisSession, RefusesBadConnectionsWithClearErrors) {
  CV_REQUIRE_REDIS();
  const auto auth_port = static_cast<std::uint16_t>(std::atoi(std::getenv("CV_REDIS_AUTH_PORT")));
  const std::string password = std::getenv("CV_REDIS_PASSWORD");
  RedisFactory factory(EngineKind::redis);

  auto wrong = request_for(auth_port, "not-the-password");
  auto refused = factory.connect(wrong);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::auth);
  EXPECT_EQ(refused.error().action, std::string(kAuthAction));
  // The server's refusal may be shown to the user, but the password that was tried must not appear
  // in it.
  EXPECT_EQ(refused.error().message.find("not-the-password"), std::string::npos);

  // Without a password this server accepts the connection but refuses commands, and that has to
  // surface as an authentication error while connecting, not at the first command.
  auto none = factory.connect(request_for(auth_port));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, ErrorKind::auth);

  auto right = factory.test_connection(request_for(auth_port, password));
  ASSERT_TRUE(right) << right.error().message;
  EXPECT_EQ(right->user, "default");

  auto user = request_for(auth_port, std::getenv("CV_REDIS_USER_PASSWORD"));
  // The blanks around the name must be trimmed before it is sent, since the server would look up
  // an account with the blanks in its name.
  user.config.username = std::string("  ") + std::getenv("CV_REDIS_USER") + " ";
  auto acl = RedisSession::open(user);
  ASSERT_TRUE(acl) << acl.error().message;
  // The literal requires CV_REDIS_USER to name this same account.
  EXPECT_EQ((*acl)->server_info().user, "cv_user");
  // CONFIG is refused to this user: the database count falls back to 16.
  EXPECT_EQ((*acl)->database_count(), 16u);
  auto config = (*acl)->execute("CONFIG GET maxmemory", {}, 10, 0);
  ASSERT_FALSE(config);
  // The first word of the error reply becomes the code, and NOPERM maps to the permission kind.
  EXPECT_EQ(config.error().kind, ErrorKind::permission);
  EXPECT_EQ(config.error().code, "NOPERM");

  // A port nobody listens on.
  auto no_server = factory.connect(request_for(1));
  ASSERT_FALSE(no_server);
  EXPECT_EQ(no_server.error().kind, ErrorKind::network);
  EXPECT_EQ(no_server.error().action,
            "Check the host, port and that the server at 127.0.0.1:1 is running and reachable from this machine.");

  // These are a sign, a fraction, a letter and 4294967296, which is 2^32 and so one more than the
  // largest 32-bit database number. It must be refused and not wrap round to 0.
  for (const char* database : {"-1", "1.5", "x", "4294967296"}) {
    auto bad = plain_request();
    bad.config.database = database;
    auto result = RedisSession::open(bad);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "The database is a number such as 0.");
  }
  auto plus = plain_request();
  // Blanks and a leading plus are accepted, and the server info then reports the plain number.
  plus.config.database = " +2 ";
  auto two = RedisSession::open(plus);
  ASSERT_TRUE(two);
  EXPECT_EQ((*two)->server_info().database, "2");
}

TEST(RedisSession, TlsOnlyServer) {
  CV_REQUIRE_REDIS();
  auto request = request_for(static_cast<std::uint16_t>(std::atoi(std::getenv("CV_REDIS_TLS_PORT"))));
  // With verify_full the name in the request is checked against the certificate, so the host has
  // to be the one the certificate was issued for.
  request.config.host = "localhost";
  request.config.ssl_mode = SslMode::verify_full;
  request.config.tls_files.ca_file = std::getenv("CV_REDIS_CA_FILE");
  auto session = RedisSession::open(request);
  ASSERT_TRUE(session) << session.error().message;
  EXPECT_TRUE((*session)->server_info().tls->verified);
  auto pong = (*session)->execute("PING", {}, 10, 0);
  ASSERT_TRUE(pong);
  EXPECT_EQ(text_of(pong->page->rows[0][0]), "PONG");

  // The certificate is for localhost, not for the address.
  request.config.host = "127.0.0.1";
  auto mismatch = RedisSession::open(request);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().kind, ErrorKind::tls);

  // A plain client on a TLS port has to fail; the kind of error is left open, as it depends on how
  // the server reacts to bytes that are not TLS.
  request.config.ssl_mode = SslMode::disable;
  auto plain = RedisSession::open(request);
  ASSERT_FALSE(plain);
}

// prefer takes TLS where the server speaks it and plain where it does not,
// within the connect time-out; the other TLS modes name a plain server.
TEST(RedisSession, SslModesAgainstPlainAndTlsServers) {
  CV_REQUIRE_REDIS();
  const auto plain_port = static_cast<std::uint16_t>(std::atoi(std::getenv("CV_REDIS_PORT")));
  const auto tls_port = static_cast<std::uint16_t>(std::atoi(std::getenv("CV_REDIS_TLS_PORT")));
  const std::string refusal =
      fmt::format("The server on localhost:{} does not use TLS; choose SSL mode Disable.", plain_port);
  // A case with an error text must fail with it, and then its tls field is not looked at. The
  // texts point into refusal, which therefore has to outlive the table.
  struct Case {
    const char* name;
    std::uint16_t port;
    SslMode mode;
    bool tls;                // connects over TLS; false: connects in plain
    const char* error;       // or fails with this message
  };
  const Case cases[] = {
      {"prefer on the plain server", plain_port, SslMode::prefer, false, nullptr},
      {"prefer on the TLS server", tls_port, SslMode::prefer, true, nullptr},
      {"require on the plain server", plain_port, SslMode::require, false, refusal.c_str()},
      {"verify-full on the plain server", plain_port, SslMode::verify_full, false, refusal.c_str()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = request_for(c.port);
    request.config.host = "localhost";
    request.config.ssl_mode = c.mode;
    request.config.tls_files.ca_file = std::getenv("CV_REDIS_CA_FILE");
    const auto started = std::chrono::steady_clock::now();
    auto session = RedisSession::open(request);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "within the connect time-out";
    if (c.error) {
      ASSERT_FALSE(session);
      EXPECT_EQ(session.error().kind, ErrorKind::tls);
      EXPECT_EQ(session.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(session) << session.error().message;
    EXPECT_EQ((*session)->server_info().tls.has_value(), c.tls);
    // The browsing connections follow the editor's choice at once.
    const auto browsing = std::chrono::steady_clock::now();
    // A session that has just been opened holds no page connection yet, so counting the keys of
    // database 3 has to open one and shows how fast that goes.
    EXPECT_TRUE((*session)->count_keys(3)) << "a browsing connection opens";
    EXPECT_LT(std::chrono::steady_clock::now() - browsing, 1s);
  }
}

// A server that answers neither TLS nor a plain PING keeps the handshake
// going to the end of the time-out, and no further.
TEST(RedisSession, ASilentServerTimesOutTheHandshakeWithinTheConnectTimeOut) {
  tls_testing::SilentListener silent;
  auto request = request_for(silent.port());
  request.config.ssl_mode = SslMode::require;
  request.config.connect_timeout_secs = 2;
  const auto started = std::chrono::steady_clock::now();
  auto session = RedisSession::open(request);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().kind, ErrorKind::timeout);
  EXPECT_EQ(session.error().message, "Timed out during the TLS handshake.");
  // The lower bound is a little under the 2 s time-out to allow for timer rounding; a much earlier
  // return would mean that the session gave up before its time.
  EXPECT_GE(took, 1900ms);
  // Well short of a second time-out after the first.
  EXPECT_LT(took, 3500ms);
}

// Bytes both ways between one client connection at a time and a server,
// for three connections; the first one never gets the server's answer, as
// from a TLS server too slow for it.
class FirstAnswerLost {
 public:
  // The thread relays one connection to its end before it accepts the next. It leaves when no
  // client arrives within 5 s, so a test that needs fewer than three connections still finishes.
  explicit FirstAnswerLost(std::uint16_t target)
      : thread_([this, target] {
          for (int connection = 0; connection < 3; ++connection) {
            pollfd waiting{listener_.fd(), POLLIN, 0};
            if (::poll(&waiting, 1, 5000) <= 0) return;
            const int client = ::accept(listener_.fd(), nullptr, nullptr);
            const int server = tls_testing::connect_loopback(target);
            // Dropping applies to connection 0 alone: the server does receive the client's bytes,
            // but its answers stop here.
            pump(client, server, connection == 0);
            ::close(client);
            ::close(server);
          }
        }) {}
  // Joining before the members go away keeps the listener's descriptor valid for as long as the
  // thread uses it. The join can wait out the 5 s for a client that never comes.
  ~FirstAnswerLost() { thread_.join(); }
  std::uint16_t port() const { return listener_.port(); }

 private:
  // Copies bytes until one side closes, a read fails or both sides are quiet for 5 s; the caller
  // then closes both sockets, so the end of one side reaches the other.
  static void pump(int client, int server, bool drop_answers) {
    pollfd ends[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    char buffer[16384];
    while (::poll(ends, 2, 5000) > 0) {
      for (int i = 0; i < 2; ++i) {
        // A hang-up or an error also sets revents, and the read below then returns 0 or less and
        // ends the relay.
        if (ends[i].revents == 0) continue;
        // The server's bytes are read even when they are to be dropped. Left unread, they would
        // make every poll return at once and the loop would spin.
        const ssize_t got = ::read(ends[i].fd, buffer, sizeof buffer);
        if (got <= 0) return;
        if (i == 0) {
          (void)::write(server, buffer, static_cast<std::size_t>(got));
        } else if (!drop_answers) {
          (void)::write(client, buffer, static_cast<std::size_t>(got));
        }
      }
    }
  }
  tls_testing::SilentListener listener_;
  // Declared after the listener on purpose: members are built in this order, and the thread uses
  // the listener as soon as it starts.
  std::thread thread_;
};

TEST(RedisSession, ATlsServerTooSlowForTheFirstHandshakeGetsASecond) {
  CV_REQUIRE_REDIS();
  // The relay is declared before the session so that it is destroyed after it. The session's
  // closing connections end the relay's copying, which lets the join in its destructor return.
  FirstAnswerLost relay(static_cast<std::uint16_t>(std::atoi(std::getenv("CV_REDIS_TLS_PORT"))));
  auto request = request_for(relay.port());
  request.config.ssl_mode = SslMode::require;
  request.config.connect_timeout_secs = 3;
  auto session = RedisSession::open(request);
  ASSERT_TRUE(session) << session.error().message;
  EXPECT_TRUE((*session)->server_info().tls.has_value());
}

// prefer against a plain server falls back at once instead of waiting for
// the TLS hello to time out, whatever the connect time-out.
TEST(RedisSession, PreferOnAPlainServerConnectsWithoutWaitingForTheHandshake) {
  CV_REQUIRE_REDIS();
  auto request = plain_request();
  request.config.ssl_mode = SslMode::prefer;
  request.config.connect_timeout_secs = 10;
  const auto started = std::chrono::steady_clock::now();
  auto session = RedisSession::open(request);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(session) << session.error().message;
  EXPECT_FALSE((*session)->server_info().tls.has_value());
  // Half the connect time-out: a loaded machine is slow, a wait for the
  // hello is the whole time-out.
  EXPECT_LT(took, 5s);
}

// The latency is the server's answer time: a first handshake that needs its
// whole second does not count.
TEST(RedisSession, LatencyIsTheServersAnswerTimeNotTheConnect) {
  CV_REQUIRE_REDIS();
  FirstAnswerLost relay(static_cast<std::uint16_t>(std::atoi(std::getenv("CV_REDIS_TLS_PORT"))));
  auto request = request_for(relay.port());
  request.config.ssl_mode = SslMode::require;
  request.config.connect_timeout_secs = 3;
  const auto started = std::chrono::steady_clock::now();
  auto session = RedisSession::open(request);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(session) << session.error().message;
  // Without this check the latency test could pass for the wrong reason, namely that the first
  // handshake did not have to wait at all.
  ASSERT_GE(took, 1000ms) << "the first handshake waited out its share of the time-out";
  // The limit lies under the full second spent waiting, so a latency that included the lost
  // handshake would exceed it.
  EXPECT_LT((*session)->server_info().latency_ms, 900u);
}

TEST(RedisSession, ReadOnlyConnectionRefusesWritesBeforeSending) {
  CV_REQUIRE_REDIS();
  auto request = plain_request();
  request.config.read_only = true;
  request.config.database = "7";
  auto session = open_plain(request);
  ASSERT_TRUE(session);
  // The lower-case del checks that the guard does not depend on the case of the command name.
  for (const char* line : {"SET ro x", "del ro", "FLUSHALL"}) {
    auto refused = session->execute(line, {}, 10, 0);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::permission);
    EXPECT_EQ(refused.error().message, "This connection is read-only.");
    EXPECT_EQ(refused.error().action, "Edit the connection and turn off Read-only to change data.");
  }
  EXPECT_TRUE(session->execute("EXISTS ro", {}, 10, 0));
  EXPECT_FALSE(session->query_page("7", "SET ro x", {}, CellLimits{}));
  // A plan without any statement is refused as well, so the read-only check does not depend on
  // what the plan contains.
  auto nothing = [] { return std::optional<PlannedItem>{}; };
  EXPECT_EQ(session->apply_changes("7", nothing).error().kind, ErrorKind::permission);
  // A second session without the read-only setting asks the server itself, which shows that
  // neither SET reached it.
  auto check = open_plain();
  auto exists = check->query_int(7, {"EXISTS", "ro"});
  ASSERT_TRUE(exists);
  EXPECT_EQ(*exists, 0);
}

TEST(RedisSession, BrokenRepliesDropTheConnectionAndTheSessionGoesOn) {
  // The replies break the protocol, stop midway, or claim sizes and depths that must not be
  // believed. A count of 2^63-1 must not lead to an allocation of that size, and 100000 nested
  // levels must not use up the stack. The map of 2^62 entries holds two values for each, 2^63 in
  // all, which is one more than a signed 64-bit number can hold.
  const struct {
    std::string name;
    std::string script;
  } cases[] = {
      {"unknown type byte", R"("GET bad": "?oops\r\n")"},
      {"bad length", R"("GET bad": "$x\r\n")"},
      {"length past the stream", R"("GET bad": {"raw": "$100\r\nshort", "close": true})"},
      {"missing CRLF", R"("GET bad": "+OK\n")"},
      {"deep nesting", R"("GET bad": {"raw": "*1\r\n", "repeat": 100000})"},
      {"cut reply", R"("GET bad": {"raw": "*3\r\n:1\r\n", "close": true})"},
      {"2^63-1 items", R"("GET bad": {"raw": "*9223372036854775807\r\n:1\r\n", "close": true})"},
      {"2^62 map entries", R"("GET bad": {"raw": "%4611686018427387904\r\n+k\r\n", "close": true})"},
      {"2^63-1 bytes", R"("GET bad": {"raw": "$9223372036854775807\r\nabc", "close": true})"},
      {"a count past 2^63", R"("GET bad": "*9223372036854775808\r\n")"},
      {"negative length", R"("GET bad": "$-5\r\n")"},
      {"negative count", R"("GET bad": "*-2\r\n")"},
      {"deep attributes", R"("GET bad": {"raw": "|1\r\n+a\r\n", "repeat": 100000})"},
      {"deep maps", R"("GET bad": {"raw": "%1\r\n+k\r\n", "repeat": 100000})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRedis fake(fake_connect_script(c.script + R"(, "GET good": "$2\r\nok\r\n")"));
    auto session = RedisSession::open(request_for(fake.port()));
    ASSERT_TRUE(session) << session.error().message;
    // The four databases come from the fake's answers, which shows that the count was read and is
    // not the fallback of 16.
    EXPECT_EQ((*session)->database_count(), 4u);
    auto bad = (*session)->execute("GET bad", {}, 10, 5);
    ASSERT_FALSE(bad);
    // The error has to come from reading the reply; a time-out would mean that the reader waited
    // for more bytes until the 5 s were over.
    EXPECT_NE(bad.error().kind, ErrorKind::timeout) << bad.error().message;
    // After a broken reply the reader no longer knows where the next one begins, so this command
    // needs a fresh connection. Left-over bytes of the old reply would otherwise be taken for its
    // answer.
    auto good = (*session)->execute("GET good", {}, 10, 5);
    ASSERT_TRUE(good) << good.error().message;
    EXPECT_EQ(text_of(good->page->rows[0][0]), "ok");

    // The same pair runs on a page connection, which must not be handed to the next page once its
    // reply was broken.
    auto browse_bad = (*session)->query_page("0", "GET bad", {}, CellLimits{});
    ASSERT_FALSE(browse_bad);
    auto browse_good = (*session)->query_page("0", "GET good", {}, CellLimits{});
    ASSERT_TRUE(browse_good) << browse_good.error().message;
  }
}

TEST(RedisSession, RetriesAuthWithThePasswordAloneAndDecodesResp3) {
  // The scripted server knows AUTH with a password alone and rejects the form with a user name, so
  // connecting succeeds only through the second attempt. The other entries answer in RESP3 types.
  FakeRedis fake(fake_connect_script(
      R"("AUTH old-user secret": "-ERR wrong number of arguments for 'auth' command\r\n",
      "AUTH secret": "+OK\r\n",
      "HELLO 3": "%1\r\n+server\r\n+redis\r\n",
      "GET map": "%2\r\n+a\r\n:1\r\n+b\r\n,2.5\r\n",
      "GET kinds": "*5\r\n#t\r\n(12345678901234567890\r\n=7\r\ntxt:hey\r\n_\r\n~1\r\n+x\r\n")"));
  auto request = request_for(fake.port(), "secret");
  request.config.username = "old-user";
  auto session = RedisSession::open(request);
  ASSERT_TRUE(session) << session.error().message;
  auto map = (*session)->execute("GET map", {}, 10, 5);
  ASSERT_TRUE(map);
  EXPECT_EQ(map->page->columns[0].name, "field");
  // The map a:1, b:2.5 becomes one row per entry, so the second row's value is the double 2.5.
  EXPECT_EQ(text_of(map->page->rows[1][1]), "2.5");
  auto kinds = (*session)->execute("GET kinds", {}, 10, 5);
  ASSERT_TRUE(kinds) << kinds.error().message;
  // An array of mixed types has a single value column, unlike the LRANGE result, where the element
  // is in the second column.
  ASSERT_EQ(kinds->page->columns.size(), 1u);
  EXPECT_EQ(text_of(kinds->page->rows[0][0]), "true");
  EXPECT_EQ(text_of(kinds->page->rows[1][0]), "12345678901234567890");
  // The verbatim string is 7 bytes long including its format prefix "txt:", which is taken off and
  // leaves "hey".
  EXPECT_EQ(text_of(kinds->page->rows[2][0]), "hey");
  EXPECT_TRUE(kinds->page->rows[3][0].is_null());

  auto wrong = request;
  wrong.password = "other";
  auto refused = RedisSession::open(wrong);
  // Falling back to the password alone must not hide a wrong password: the refusal still comes out
  // as an authentication error.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::auth);
}

}  // namespace
}  // namespace cv::redis

namespace cv::redis {
namespace {

using testing::OwnServer;

TEST(RedisSession, ServerKilledAndRestarted) {
  CV_REQUIRE_REDIS();
  // This test stops its server, so it cannot use the one that other tests share.
  OwnServer server;
  ASSERT_TRUE(server.start());
  auto session = open_plain(request_for(server.port()));
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->query_page("0", "SET k v", {}, CellLimits{}));

  // Killed while the editor waits for a reply.
  std::optional<Result<StatementResult>> waiting;
  std::thread runner([&] { waiting = session->execute("BLPOP nothing 0", {}, 10, 0); });
  // Gives the BLPOP time to reach the server, so that the stop hits a command in flight.
  std::this_thread::sleep_for(200ms);
  server.stop();
  runner.join();
  ASSERT_TRUE(waiting && !*waiting);
  EXPECT_EQ(waiting->error().kind, ErrorKind::network) << waiting->error().message;

  auto browsing = session->query_page("0", "GET k", {}, CellLimits{});
  ASSERT_FALSE(browsing);
  EXPECT_EQ(browsing.error().kind, ErrorKind::network);
  EXPECT_EQ(browsing.error().action, std::string(kNetworkAction));

  ASSERT_TRUE(server.start());
  // The browsing connection was forgotten: the next command reconnects.
  auto again = session->query_page("0", "SET k w", {}, CellLimits{});
  EXPECT_TRUE(again) << again.error().message;
  // The value was written after the restart, so the check does not rely on data surviving it. It
  // shows that the editor and the page connection both reach the new server process.
  auto editor = session->execute("GET k", {}, 10, 0);
  ASSERT_TRUE(editor) << editor.error().message;
  EXPECT_EQ(text_of(editor->page->rows[0][0]), "w");
}

// The server drops the editor's idle connection: the next command finds it
// closed before writing, so it is told as never sent (and it did not run);
// one in flight when the connection goes may have run.
TEST(RedisSession, ACommandOnAConnectionTheServerDroppedIsToldAsNeverSent) {
  CV_REQUIRE_REDIS();
  auto session = open_emptied("13");
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->execute("INCR cv:dropped:count", {}, 10, 0));
  auto id = session->execute("CLIENT ID", {}, 10, 0);
  ASSERT_TRUE(id) << id.error().message;
  const std::string editor = text_of(id->page->rows[0][0]);
  // The kill comes from another session, so the first one learns of it from its closed socket and
  // not from its own cancel or time-out.
  auto killer = open_plain(on_database("13"));
  ASSERT_TRUE(killer);
  ASSERT_TRUE(killer->execute("CLIENT KILL ID " + editor, {}, 10, 0));
  // The server's close reaches the idle connection first.
  std::this_thread::sleep_for(200ms);
  auto lost = session->execute("INCR cv:dropped:count", {}, 10, 0);
  ASSERT_FALSE(lost) << "the command ran on a connection the server had closed";
  EXPECT_EQ(lost.error().code, std::optional<std::string>(std::string(kConnectionLostUnsentCode)))
      << lost.error().message;
  auto count = killer->execute("GET cv:dropped:count", {}, 10, 0);
  ASSERT_TRUE(count) << count.error().message;
  // The count is still 1 from the first INCR; a 2 would mean that the command reported as unsent
  // had run.
  EXPECT_EQ(text_of(count->page->rows[0][0]), "1");
  // The editor has a new connection by then.
  auto again = session->execute("INCR cv:dropped:count", {}, 10, 0);
  ASSERT_TRUE(again) << again.error().message;
}

TEST(RedisMonitor, SnapshotSettingsLargestKeysAndKill) {
  CV_REQUIRE_REDIS();
  auto session = open_emptied("9");
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->execute("SET small x", {}, 10, 0));
  ASSERT_TRUE(session->execute("SET big " + std::string(5000, 'y'), {}, 10, 0));
  // The key is the two bytes FF and 00, which are not valid UTF-8, so its name can be listed only
  // in escaped form.
  ASSERT_TRUE(session->execute("SET \"\\xff\\x00\" z", {}, 10, 0));

  auto other = open_plain(on_database("9"));
  std::thread blocker([&] { (void)other->execute("BLPOP nothing 0", {}, 10, 0); });
  std::this_thread::sleep_for(200ms);

  // A threshold of 0 seconds makes a command that has just begun count as long running, so the
  // test need not wait.
  auto snap = session->snapshot(0);
  ASSERT_TRUE(snap) << snap.error().message;
  EXPECT_TRUE(snap->version.starts_with("Redis 7."));
  ASSERT_TRUE(snap->connections);
  EXPECT_GE(snap->connections->max, 1000);
  EXPECT_TRUE(snap->unavailable.empty());
  ASSERT_TRUE(snap->replication);
  EXPECT_EQ(snap->replication->role, "primary");
  // Points into the snapshot, which has to stay alive until the process id is used for the kill
  // further down.
  const ProcessInfo* blocked = nullptr;
  for (const ProcessInfo& p : snap->processes) {
    // Other tests may have clients on the same server, so the process is picked by its database as
    // well as its state.
    if (p.state == "blocked" && p.database == "9") blocked = &p;
  }
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked->wait, "blocking command");
  EXPECT_EQ(blocked->query, "blpop");
  EXPECT_GE(*snap->long_running, 1);
  EXPECT_GE(*snap->blocked, 1);

  // The search text is in capitals while the setting names are in lower case, so a match shows
  // that case is ignored.
  auto settings = session->server_settings("MAXMEM");
  ASSERT_TRUE(settings);
  ASSERT_FALSE(settings->empty());
  for (const ServerSetting& s : *settings) EXPECT_NE(s.name.find("maxmem"), std::string::npos);
  EXPECT_TRUE(std::is_sorted(settings->begin(), settings->end(),
                             [](const auto& a, const auto& b) { return a.name < b.name; }));

  auto largest = session->largest_tables("9", 2);
  ASSERT_TRUE(largest) << largest.error().message;
  // Database 9 holds three keys, so the limit of 2 cuts the list, and the key with the 5000-byte
  // value must come first.
  ASSERT_EQ(largest->size(), 2u);
  EXPECT_EQ((*largest)[0].object.name, "big");
  // Text that is not a number falls back to the session's own database, 9, which is why the binary
  // key is found there.
  auto all = session->largest_tables("not a number", 10);
  ASSERT_TRUE(all);
  bool binary_seen = false;
  for (const TableSizeEntry& e : *all) binary_seen = binary_seen || (e.object.parent == "binary" && e.object.name == "\\xff\\x00");
  EXPECT_TRUE(binary_seen);

  // An id that no client has gives false, not an error.
  EXPECT_FALSE(*session->kill_process(999999999, false));
  // Ending the blocked client is what lets the other thread's BLPOP return; without it the join
  // below would wait for ever.
  EXPECT_TRUE(*session->kill_process(blocked->pid, false));
  blocker.join();
  ASSERT_TRUE(session->execute("FLUSHDB", {}, 10, 0));
}

}  // namespace
}  // namespace cv::redis

namespace cv::redis {
namespace {

TEST(RedisSession, HugeRepliesKeepOnlyWhatTheEditorShows) {
  CV_REQUIRE_REDIS();
  auto session = open_emptied("4");
  ASSERT_TRUE(session);
  // The list is 100010 long: 5 rows for the first page, 100000 for the rows kept behind it and 5
  // more that must be dropped. The script builds it in one round trip.
  ASSERT_TRUE(session->execute(
      "EVAL \"for i=1,100010 do redis.call('RPUSH', KEYS[1], i) end\" 1 huge:list", {}, 10, 0));
  auto listed = session->execute("LRANGE huge:list 0 -1", {}, 5, 0);
  ASSERT_TRUE(listed) << error_kind_name(listed.error().kind) << ": " << listed.error().message;
  EXPECT_EQ(listed->page->rows.size(), 5u);
  ASSERT_EQ(listed->notices.size(), 1u);
  // The number is the page and the kept rows together: 5 + 100000 = 100005.
  EXPECT_EQ(listed->notices[0], "Showing the first 100005 rows of this result.");
  auto rest = session->fetch_more(100000);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->rows.size(), 100000u);
  EXPECT_FALSE(rest->has_more);
  // Elements count from 1, so the last kept row holds 100005, and the five after it are gone.
  EXPECT_EQ(text_of(rest->rows.back()[1]), "100005");

  // A list that fits has no notice.
  auto small = session->execute("LRANGE huge:list 0 9", {}, 5, 0);
  ASSERT_TRUE(small);
  EXPECT_TRUE(small->notices.empty());
  EXPECT_TRUE(small->has_more);

  // A 100 MB string: the cell keeps its head and says it was cut.
  ASSERT_TRUE(session->execute("SETRANGE huge:string 104857599 x", {}, 10, 0));
  auto got = session->execute("GET huge:string", {}, 10, 0);
  ASSERT_TRUE(got) << got.error().message;
  const auto* cell = got->page->rows[0][0].get_if<Cell::Text>();
  ASSERT_TRUE(cell);
  // The kept head is 262144 bytes, or 256 KiB, of the 100 MB.
  EXPECT_EQ(cell->value.size(), 262144u);
  EXPECT_EQ(cell->truncated, true);
  // The value differs from the one before in its last byte alone, yet it must be shown as binary.
  // Text or binary is therefore decided on the whole value and not on the kept head.
  ASSERT_TRUE(session->execute("SETRANGE huge:binary 104857599 \"\\xff\"", {}, 10, 0));
  auto binary = session->execute("GET huge:binary", {}, 10, 0);
  ASSERT_TRUE(binary);
  const auto* bytes = binary->page->rows[0][0].get_if<Cell::Binary>();
  ASSERT_TRUE(bytes);
  // The length is that of the full value, while the head keeps 32 bytes, written as 64 hex digits.
  EXPECT_EQ(bytes->length, 104857600u);
  EXPECT_EQ(bytes->head_hex.size(), 64u);
  ASSERT_TRUE(session->execute("FLUSHDB", {}, 10, 0));
}

}  // namespace
}  // namespace cv::redis

namespace cv::redis {
namespace {

TEST(RedisSession, ClusterNodeHasOneDatabaseAndAReplicaReportsItsPrimary) {
  CV_REQUIRE_REDIS();
  auto cluster = open_plain(request_for(static_cast<std::uint16_t>(std::atoi(std::getenv("CV_REDIS_CLUSTER_PORT")))));
  ASSERT_TRUE(cluster);
  // Redis in cluster mode offers database 0 alone, so the tree has one node and the range in the
  // error below runs from 0 to 0.
  EXPECT_EQ(cluster->database_count(), 1u);
  auto nodes = cluster->list_children(std::nullopt);
  ASSERT_TRUE(nodes);
  EXPECT_EQ(nodes->size(), 1u);
  EXPECT_EQ(cluster->query_page("1", "DBSIZE", {}, CellLimits{}).error().message, "This server has databases 0\u20130.");

  auto replica = open_plain(request_for(static_cast<std::uint16_t>(std::atoi(std::getenv("CV_REDIS_REPLICA_PORT")))));
  ASSERT_TRUE(replica);
  std::optional<ReplicationInfo> replication;
  // A replica may still be connecting to its primary when the test starts, so its state is polled
  // up to 100 times at 100 ms, about ten seconds.
  for (int i = 0; i < 100; ++i) {
    auto snap = replica->snapshot(10);
    ASSERT_TRUE(snap) << snap.error().message;
    replication = snap->replication;
    if (replication && replication->state == "up") break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(replication);
  EXPECT_EQ(replication->role, "replica");
  EXPECT_EQ(replication->state, "up");
  // The lag is expected once the link is up, which is why it is checked after the loop.
  ASSERT_TRUE(replication->lag_secs);

  auto primary = open_plain();
  auto snap = primary->snapshot(10);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->replication->role, "primary");
  EXPECT_GE(snap->replication->replicas, 1);
  // The replica refuses writes with its own code.
  auto write = replica->execute("SET on:replica x", {}, 10, 0);
  ASSERT_FALSE(write);
  // The refusal comes from the server and keeps its code and the server kind, unlike the
  // permission error that a connection set to read-only gives.
  EXPECT_EQ(write.error().code, "READONLY");
  EXPECT_EQ(write.error().kind, ErrorKind::server);
}

}  // namespace
}  // namespace cv::redis
