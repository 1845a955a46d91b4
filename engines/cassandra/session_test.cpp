/*
 * Drives CassandraSession through its public calls against Fake, a scripted node, and checks both
 * what the caller gets back and what the node recorded. A Fake takes its arguments, a JSON model
 * of keyspaces and tables, and a JSON map from a statement's exact text to the way the node
 * misbehaves on it, so a fault appears only when the text sent matches its key. fake.events(name)
 * lists the recorded requests of one sort, and tests take its size before an action and compare it
 * afterwards to prove that something was sent, or was not. Tests about waiting run the blocking
 * call in std::async and end it from the test's thread, with sleeps that let the call get under
 * way first.
 */
#include "engines/cassandra/session.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "core/sql/grid_read.hpp"
#include "core/tls/tls_testing.hpp"
#include "engines/cassandra/factory.hpp"
#include "engines/cassandra/test_util.hpp"
#include "tests/fakes/ai_provider_fake.hpp"

namespace cv::cassandra {
namespace {

using testing::Fake;
using Clock = std::chrono::steady_clock;

// A failed open is recorded as a test failure with the session's own message and comes back as
// null. ADD_FAILURE does not leave the calling test, so each caller has to check the pointer with
// ASSERT_TRUE before using it.
std::shared_ptr<CassandraSession> open_session(const ConnectRequest& request) {
  auto session = CassandraSession::open(request);
  if (!session) ADD_FAILURE() << session.error().message;
  return session ? *session : nullptr;
}

// Takes the values by value so that each can be moved into its ParamValue. A default json::Value()
// in the list stands for null, as the INSERT test below shows when its qty reads back as a null
// cell.
std::vector<ParamValue> params_of(std::vector<json::Value> values) {
  std::vector<ParamValue> out;
  for (json::Value& v : values) out.push_back(std::move(v));
  return out;
}

TEST(CassandraConnect, StartupNamesTheClientAndProbesTheServer) {
  Fake fake;
  auto session = open_session(fake.request());
  ASSERT_TRUE(session);
  EXPECT_EQ(session->server_info().version, "Cassandra 4.1.3");
  EXPECT_EQ(session->server_info().user, "cassandra");
  EXPECT_EQ(session->server_info().database, "shop");
  EXPECT_FALSE(session->server_info().tls);
  EXPECT_FALSE(session->is_scylla());
  auto startups = fake.events("startup");
  // Exactly one STARTUP means the keyspace change and the probes share the connection of the
  // handshake.
  ASSERT_EQ(startups.size(), 1u);
  const json::Value& options = *startups[0].find("options");
  EXPECT_EQ(options.find("CQL_VERSION")->as_string(), "3.0.0");
  EXPECT_EQ(options.find("APPLICATION_NAME")->as_string(), "Corvalith");
  EXPECT_EQ(options.find("DRIVER_NAME")->as_string(), kDriverName);
  // find() gives null for an option that was not sent. A client that names no COMPRESSION gets
  // plain frame bodies, so this also pins that the session need not decompress any.
  EXPECT_EQ(options.find("COMPRESSION"), nullptr);
  EXPECT_EQ(fake.events("auth").size(), 1u);
  // The keyspace is used before the probes, which then find its tables.
  auto queries = fake.events("query");
  ASSERT_GE(queries.size(), 2u);
  // Order matters here, not just presence: the first query the node recorded has to be the USE.
  EXPECT_EQ(queries[0].find("cql")->as_string(), "USE shop");

  // The model names a scylla_version, which alone turns the server into ScyllaDB for the session.
  // The reported version ends before the dash, so 6.2.0-0.20241013.abc becomes "ScyllaDB 6.2.0".
  // The request carries no password and an empty keyspace, and the user is still reported.
  Fake scylla({}, R"({"scylla_version": "6.2.0-0.20241013.abc", "keyspaces": {}})");
  auto other = open_session(scylla.request(std::nullopt, ""));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->server_info().version, "ScyllaDB 6.2.0");
  EXPECT_TRUE(other->is_scylla());
  EXPECT_EQ(other->server_info().user, "cassandra");
}

// Each request starts as a good one for the same node and differs in one respect, so the kind of
// the error can be put down to that one change. Messages are compared by their start because what
// follows comes from the node, the system or the TLS library.
TEST(CassandraConnect, FailuresAreSortedIntoTheirKinds) {
  Fake fake;
  struct Case {
    std::string name;
    ConnectRequest request;
    ErrorKind kind;
    std::string starts;
  };
  ConnectRequest no_user = fake.request();
  // Blanks alone count as no user name: the open fails as an authentication error instead of
  // sending two spaces to the node.
  no_user.config.username = "  ";
  ConnectRequest refused = fake.request();
  refused.config.port = 1;
  ConnectRequest no_host = fake.request();
  // Splitting this list yields no contact point at all, so the failure is reported without any
  // address in it.
  no_host.config.host = " , ";
  // Accepts the connection and then stays quiet, so the connect time-out is what ends the wait.
  // With the limit set to 1 s below, the case stays short, and it must come out as a time-out
  // rather than a network error. The listener has to live until the loop has run.
  tls_testing::SilentListener silent;
  ConnectRequest silent_node = fake.request();
  silent_node.config.port = silent.port();
  silent_node.config.connect_timeout_secs = 1;
  const Case cases[] = {
      {"wrong password", fake.request(std::string("nope")), ErrorKind::auth, "Authentication failed: Provided username"},
      {"no username", no_user, ErrorKind::auth, "Authentication failed: "},
      {"refused port", refused, ErrorKind::network, "Could not connect: 127.0.0.1:1: "},
      {"no contact point", no_host, ErrorKind::network, "Could not connect: "},
      {"node that accepts and says nothing", silent_node, ErrorKind::timeout,
       fmt::format("Timed out connecting to 127.0.0.1:{}.", silent.port())},
      {"unknown keyspace", fake.request(std::string("pw"), "nowhere"), ErrorKind::not_found,
       "The keyspace does not exist or cannot be used: Keyspace 'nowhere' does not exist"},
      {"TLS against plain text", fake.request(std::string("pw"), "shop", SslMode::prefer), ErrorKind::tls,
       "TLS handshake failed: "},
  };
  for (const Case& c : cases) {
    auto session = CassandraSession::open(c.request);
    ASSERT_FALSE(session) << c.name;
    EXPECT_EQ(session.error().kind, c.kind) << c.name << ": " << session.error().message;
    EXPECT_TRUE(session.error().message.starts_with(c.starts)) << c.name << ": " << session.error().message;
    // The first case logs in with the password "nope". A message may quote the server's words but
    // must not carry the password along.
    EXPECT_EQ(session.error().message.find("nope"), std::string::npos) << c.name;
  }
}

TEST(CassandraConnect, AHandshakeWithAPlainServerNamesTheModeToChoose) {
  Fake fake;
  // Both modes are run because `prefer` is held to the same rule as `require`: were it to retry in
  // plain text, the open would succeed against this node and the ASSERT_FALSE below would stop the
  // test.
  for (SslMode mode : {SslMode::prefer, SslMode::require}) {
    auto session = CassandraSession::open(fake.request(std::string("pw"), "shop", mode));
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().kind, ErrorKind::tls);
    EXPECT_EQ(session.error().action,
              fmt::format("SSL mode `{}` always uses TLS and never falls back to plain text. If the "
                          "server does not accept TLS, choose SSL mode `disable` only if this network "
                          "is trusted.",
                          ssl_mode_name(mode)));
  }
}

// Walks through three outcomes on one TLS node: encrypted but not verified, verified against the
// authority and the host name, and refused because the name does not match.
TEST(CassandraConnect, TlsIsVerifiedAsTheModeAsks) {
  // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
  // array and not a pointer to a literal.
  char scratch[] = "/tmp/cv-cql-tls-XXXXXX";
  const std::string dir = mkdtemp(scratch);
  ASSERT_TRUE(cv::testing::write_test_certificates(dir));
  Fake fake({"--password", "pw", "--tls-cert", dir + "/server.pem", "--tls-key", dir + "/server.key"});
  auto session = open_session(fake.request(std::string("pw"), "shop", SslMode::require));
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->server_info().tls);
  // `require` encrypts the connection without checking the certificate, and server_info has to say
  // so. The statement after it proves that rows really travel over this connection.
  EXPECT_FALSE(session->server_info().tls->verified);
  auto rows = session->execute("SELECT id FROM orders", {}, 10, 0);
  ASSERT_TRUE(rows) << rows.error().message;
  EXPECT_EQ(rows->page->rows.size(), 3u);

  ConnectRequest trusted = fake.request(std::string("pw"), "shop", SslMode::verify_full);
  trusted.config.tls_files.ca_file = dir + "/ca.pem";
  // verify_full also compares the host name with the certificate, so the request's host is changed
  // to localhost, a name the test certificate is accepted for.
  trusted.config.host = "localhost";
  auto verified = CassandraSession::open(trusted);
  ASSERT_TRUE(verified) << verified.error().message;
  EXPECT_TRUE((*verified)->server_info().tls->verified);
  // Through a tunnel the configured host is the name checked, not the
  // tunnel's local end.
  trusted.config.host = "db.example.test";
  // The socket still goes to the same local node, so the one thing that changes from the verified
  // case is the name to check. Success here would mean that the tunnel's local address was checked
  // in place of db.example.test.
  trusted.tunnel_addr = SocketAddress::from_ip_text("127.0.0.1", static_cast<std::uint16_t>(fake.port()));
  auto wrong_name = CassandraSession::open(trusted);
  ASSERT_FALSE(wrong_name);
  EXPECT_EQ(wrong_name.error().kind, ErrorKind::tls) << wrong_name.error().message;
  std::filesystem::remove_all(dir);
}

TEST(CassandraConnect, ContactPointsSplitHostLists) {
  // The second argument, 9042, is the port for an entry that names none. Several colons without
  // brackets make the entry a bare IPv6 address, so "::1" is not split into host and port, while
  // "[::1]:9050" is. Blank entries vanish, leaving an empty list for " , ,". A port that does not
  // fit in 16 bits, as in "db:70000", is not taken as a port: the whole entry stays the host name.
  struct Case {
    std::string hosts;
    std::vector<ContactPoint> points;
  } cases[] = {
      {"db1, db2:9043", {{"db1", 9042}, {"db2", 9043}}},
      {"::1", {{"::1", 9042}}},
      {"[::1]:9050", {{"::1", 9050}}},
      {"[::1]", {{"::1", 9042}}},
      {" , ,", {}},
      {"db:+80", {{"db", 80}}},
      {"db:70000", {{"db:70000", 9042}}},
  };
  for (const Case& c : cases) EXPECT_EQ(contact_points(c.hosts, 9042), c.points) << c.hosts;
}

TEST(CassandraStatements, PagesFollowTheRowLimitAndThePagingCommand) {
  Fake fake({"--password", "pw"}, testing::shop_model(3000));
  auto session = open_session(fake.request());
  ASSERT_TRUE(session);
  // No PAGING has been given, so the row limit doubles as the page size: the node is asked for 500
  // of the 3000 rows, and has_more tells that the rest can be fetched.
  auto first = session->execute("SELECT id, item FROM orders;", {}, 500, 0);
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(first->page);
  EXPECT_EQ(first->page->rows.size(), 500u);
  EXPECT_TRUE(first->has_more);
  EXPECT_EQ(first->command_tag, "SELECT");
  ASSERT_EQ(first->page->columns.size(), 2u);
  EXPECT_EQ(first->page->columns[0], (ColumnMeta{"id", "int", true}));
  EXPECT_EQ(first->page->rows[0][1], Cell::text("item 0"));
  // The continuation keeps the page size of the first request. To return 2000 rows it has to join
  // several pages of 500, starting at id 500, which is why the last recorded query still shows a
  // page size of 500 along with a paging state.
  auto more = session->fetch_more(2000);
  ASSERT_TRUE(more) << more.error().message;
  EXPECT_EQ(more->rows.size(), 2000u);
  EXPECT_EQ(more->rows[0][0], Cell::number("500"));
  auto selects = fake.events("query");
  EXPECT_EQ(selects.back().find("page_size")->as_int(), 500);
  EXPECT_TRUE(selects.back().find("paged")->as_bool());

  // PAGING 5000 reads the table in one page; the rows past the limit wait.
  ASSERT_TRUE(session->execute("PAGING 5000", {}, 10, 0));
  // Taken after the PAGING command and before the SELECT, so the comparison further down counts
  // the SELECT and whatever its fetches sent.
  const std::size_t before = fake.events("query").size();
  auto whole = session->execute("SELECT id FROM orders", {}, 500, 0);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->page->rows.size(), 500u);
  EXPECT_TRUE(whole->has_more);
  std::vector<std::size_t> sizes;
  std::vector<bool> flags;
  // The single page held all 3000 rows and execute returned 500 of them, so 2500 are buffered.
  // Fetches of 1000 hand out 1000, 1000 and 500, and the last one reports no more. The node sees
  // one query in total, because the buffer is used up before another page would be requested.
  for (int i = 0; i < 3; ++i) {
    auto page = session->fetch_more(1000);
    ASSERT_TRUE(page) << page.error().message;
    sizes.push_back(page->rows.size());
    flags.push_back(page->has_more);
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1000, 1000, 500}));
  EXPECT_EQ(flags, (std::vector<bool>{true, true, false}));
  EXPECT_EQ(fake.events("query").size(), before + 1);
  // Reading a result to its end closes it. A further fetch fails with the same words as one that
  // follows a newer statement, though no newer statement ran here.
  auto none = session->fetch_more(10);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "No more rows: the result was closed by a newer query.");

  // Any execute ends the open result, a client-side command too.
  ASSERT_TRUE(session->execute("PAGING 100", {}, 10, 0));
  // A page size below the row limit must not shorten the answer: execute goes on reading pages of
  // 100 until it has 500 rows.
  auto fewer = session->execute("SELECT id FROM orders", {}, 500, 0);
  ASSERT_TRUE(fewer);
  EXPECT_EQ(fewer->page->rows.size(), 500u);
  // TRACING without a word merely reports the current state, yet it too closes the open result, so
  // the fetch after it has nothing to continue.
  ASSERT_TRUE(session->execute("TRACING", {}, 10, 0));
  EXPECT_FALSE(session->fetch_more(10));
  // A row limit of 0 still reads one row.
  auto one = session->execute("SELECT id FROM orders", {}, 0, 0);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->page->rows.size(), 1u);
}

// The cases run in order on one session and build on each other: the second CONSISTENCY reports
// ONE because the line before it set that. They also fix the loose ends of the syntax, such as any
// letter case, a closing semicolon, a plus sign before a number, and an unknown word after TRACING
// being answered with the current state.
TEST(CassandraStatements, ClientSideCommandsAnswerWithoutTheServer) {
  Fake fake;
  auto session = open_session(fake.request());
  ASSERT_TRUE(session);
  struct Case {
    std::string text;
    std::string reply;  // empty: fails with `error`
    std::string error;
  } cases[] = {
      {"CONSISTENCY", "Current consistency level is LOCAL_QUORUM.", ""},
      {"consistency one;", "Consistency level set to ONE.", ""},
      {"CONSISTENCY", "Current consistency level is ONE.", ""},
      {"CONSISTENCY serial", "", "`SERIAL` is not one of ANY, ONE, TWO, THREE, QUORUM, ALL, LOCAL_QUORUM, "
                                 "EACH_QUORUM, LOCAL_ONE."},
      {"SERIAL CONSISTENCY", "Current serial consistency level is SERIAL.", ""},
      {"serial consistency local_serial", "Serial consistency level set to LOCAL_SERIAL.", ""},
      {"SERIAL CONSISTENCY one", "", "`ONE` is not one of SERIAL, LOCAL_SERIAL."},
      {"TRACING maybe", "Tracing is off.", ""},
      {"tracing on", "Tracing enabled.", ""},
      {"TRACING", "Tracing is on.", ""},
      {"TRACING OFF", "Tracing disabled.", ""},
      {"PAGING", "Page size: the row limit.", ""},
      {"PAGING 0", "", "The page size is between 1 and 5000."},
      {"PAGING 5001", "", "The page size is between 1 and 5000."},
      {"PAGING many", "", "The page size is between 1 and 5000."},
      {"PAGING +20", "Page size: 20.", ""},
      {"PAGING OFF", "Page size: 5000.", ""},
      {"PAGING ON", "Page size: the row limit.", ""},
  };
  // Opening the session has already sent queries, so the count is taken here. It must be unchanged
  // after the loop, which proves that neither the accepted nor the refused commands reached the
  // node.
  const std::size_t sent = fake.events("query").size();
  for (const Case& c : cases) {
    auto outcome = session->execute(c.text, {}, 100, 0);
    if (c.reply.empty()) {
      ASSERT_FALSE(outcome) << c.text;
      EXPECT_EQ(outcome.error().kind, ErrorKind::invalid_input) << c.text;
      EXPECT_EQ(outcome.error().message, c.error) << c.text;
      continue;
    }
    ASSERT_TRUE(outcome) << c.text << ": " << outcome.error().message;
    ASSERT_TRUE(outcome->page) << c.text;
    ASSERT_EQ(outcome->page->rows.size(), 1u);
    EXPECT_EQ(outcome->page->rows[0][0], Cell::text(c.reply)) << c.text;
    EXPECT_EQ(outcome->page->columns[0].name, "result");
  }
  EXPECT_EQ(fake.events("query").size(), sent);
  // The consistency set above travels with the next statement.
  ASSERT_TRUE(session->execute("SELECT id FROM orders", {}, 10, 0));
  // Besides showing that the levels are sent, this proves that the refused commands changed
  // nothing: `CONSISTENCY serial` came after ONE was set, and `SERIAL CONSISTENCY one` after
  // LOCAL_SERIAL.
  EXPECT_EQ(fake.events("query").back().find("consistency")->as_int(), static_cast<int>(Consistency::one));
  EXPECT_EQ(fake.events("query").back().find("serial")->as_int(), static_cast<int>(Consistency::local_serial));
  // SERIAL followed by another word goes to the server.
  auto serial = session->execute("SERIAL x", {}, 10, 0);
  ASSERT_FALSE(serial);
  EXPECT_EQ(serial.error().kind, ErrorKind::syntax);
}

TEST(CassandraStatements, ParametersArePreparedOnceAndBoundByMarkerType) {
  Fake fake;
  auto session = open_session(fake.request());
  ASSERT_TRUE(session);
  // The id goes in as the integer 42 and is looked up below as the text "42". Both reach the node
  // as the same int, because values are serialised for the type of the marker and not for the type
  // of the JSON value.
  auto inserted = session->execute("INSERT INTO orders (id, item, qty) VALUES (?, ?, ?)",
                                   params_of({json::Value(std::int64_t{42}), json::Value("forty-two"),
                                              json::Value()}),
                                   10, 0);
  ASSERT_TRUE(inserted) << inserted.error().message;
  EXPECT_FALSE(inserted->page);
  EXPECT_EQ(inserted->command_tag, "INSERT");
  for (int i = 0; i < 2; ++i) {
    auto found = session->execute("SELECT item, qty FROM orders WHERE id = ?", params_of({json::Value("42")}), 10, 0);
    ASSERT_TRUE(found) << found.error().message;
    ASSERT_EQ(found->page->rows.size(), 1u);
    EXPECT_EQ(found->page->rows[0][0], Cell::text("forty-two"));
    EXPECT_EQ(found->page->rows[0][1], Cell::null());
  }
  // Two different texts were run, the INSERT once and the SELECT twice. That makes two PREPAREs
  // and three EXECUTEs, so the second SELECT found its text in the cache.
  EXPECT_EQ(fake.events("prepare").size(), 2u);
  EXPECT_EQ(fake.events("execute").size(), 3u);

  struct Case {
    std::string text;
    std::vector<json::Value> params;
    ErrorKind kind;
    std::string message;
  } cases[] = {
      {"SELECT item FROM orders WHERE id = ? AND qty = ?", {json::Value("1")}, ErrorKind::invalid_input,
       "The statement has 2 parameter(s) but 1 value(s) were given."},
      {"SELECT item FROM orders WHERE id = ?", {json::Value("one")}, ErrorKind::invalid_input, "Parameter 1 (int): "},
      {"SELECT item FROM nowhere WHERE id = ?", {json::Value("1")}, ErrorKind::invalid_input,
       "table nowhere does not exist"},
  };
  // The three cases fail at different steps: the number of values differs from the number of
  // markers, a value cannot be turned into the marker's type, and the PREPARE itself is refused by
  // the node. The number in "Parameter 1" counts from one.
  for (const Case& c : cases) {
    auto failed = session->execute(c.text, params_of(c.params), 10, 0);
    ASSERT_FALSE(failed) << c.text;
    EXPECT_EQ(failed.error().kind, c.kind) << c.text;
    EXPECT_TRUE(failed.error().message.starts_with(c.message)) << failed.error().message;
  }
}

TEST(CassandraStatements, NoticesCarryWarningsAndTheTracingSession) {
  Fake fake({"--password", "pw"}, testing::shop_model(),
            R"({"SELECT qty FROM orders": {"warnings": ["Aggregation query used without partition key"]}})");
  auto session = open_session(fake.request());
  ASSERT_TRUE(session);
  auto warned = session->execute("SELECT qty FROM orders", {}, 10, 0);
  ASSERT_TRUE(warned) << warned.error().message;
  // The server's warning is passed on as a notice word for word, and with tracing off nothing is
  // added to it.
  EXPECT_EQ(warned->notices, (std::vector<std::string>{"Aggregation query used without partition key"}));
  ASSERT_TRUE(session->execute("TRACING ON", {}, 10, 0));
  auto traced = session->execute("SELECT id FROM orders WHERE id = 1", {}, 10, 0);
  ASSERT_TRUE(traced);
  ASSERT_EQ(traced->notices.size(), 1u);
  const std::string& notice = traced->notices[0];
  ASSERT_TRUE(notice.starts_with("Tracing session ")) << notice;
  // "Tracing session " is 16 characters long and a UUID written as text is 36, so this cuts out
  // the id. Since the id differs on every run, the whole notice is then rebuilt from it and
  // compared.
  const std::string id = notice.substr(16, 36);
  EXPECT_EQ(notice, fmt::format("Tracing session {}: SELECT * FROM system_traces.events WHERE session_id = {};", id, id));
  EXPECT_TRUE(fake.events("query").back().find("tracing")->as_bool());
}

TEST(CassandraStatements, UseSwitchesTheKeyspaceOfLaterStatements) {
  Fake fake({"--password", "pw"}, R"({"keyspaces": {"shop": {"tables": {}}, "Sales": {"tables": {
      "t": {"columns": [["k", "int"]], "partition_key": ["k"], "rows": [{"k": 7}]}}}}})");
  auto session = open_session(fake.request());
  ASSERT_TRUE(session);
  EXPECT_EQ(session->current_keyspace(), "shop");
  // The quotes keep the capital letter, as CQL folds unquoted names to lower case.
  // current_keyspace() gives the bare name Sales back, without the quotes.
  auto used = session->execute("use \"Sales\";", {}, 10, 0);
  ASSERT_TRUE(used) << used.error().message;
  EXPECT_EQ(used->command_tag, "USE");
  EXPECT_FALSE(used->page);
  EXPECT_EQ(session->current_keyspace(), "Sales");
  // Table t exists in Sales alone, so reading it without a prefix shows that the node switched
  // too, not just the name the session keeps.
  auto rows = session->execute("SELECT k FROM t", {}, 10, 0);
  ASSERT_TRUE(rows) << rows.error().message;
  EXPECT_EQ(rows->page->rows[0][0], Cell::number("7"));
  auto unknown = session->execute("USE nowhere", {}, 10, 0);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, ErrorKind::invalid_input);
  // A USE the node refuses must leave the old keyspace in place. Were the name stored before the
  // answer, current_keyspace() would be wrong and a reconnect would try to enter a keyspace that
  // does not exist.
  EXPECT_EQ(session->current_keyspace(), "Sales");
}

// The model gives a duration as months, days and nanoseconds. 14 months read as 1y2mo, and
// 5,400,000,000,000 ns are 5,400 s, or 1h30m. A negative duration has one sign in front of the
// whole text, so -1500 ns ends it as 1us500ns, and a duration of zero is written 0s rather than as
// an empty text. A null inside a tuple or a user-defined value stays a JSON null, while a null
// value as a whole becomes a null cell.
TEST(CassandraStatements, DurationTupleAndUserDefinedValuesReadAsTheirCells) {
  Fake fake({"--password", "pw"}, R"({"keyspaces": {"shop": {"types": {"addr": [["street", "text"], ["zip", "int"]]},
      "tables": {"kinds": {"columns": [["id", "int"], ["d", "duration"], ["t", "tuple<int, text>"], ["a", "frozen<addr>"]],
        "partition_key": ["id"], "rows": [
          {"id": 1, "d": [14, 3, 5400000000000], "t": [1, "a"], "a": {"street": "Main \"St\"", "zip": null}},
          {"id": 2, "d": [-14, -3, -1500], "t": [null, "b"], "a": {"street": null, "zip": 7}},
          {"id": 3, "d": [0, 0, 0], "t": null, "a": null}]}}}}})");
  auto session = open_session(fake.request());
  ASSERT_TRUE(session);
  // The first text is sent as it is and the second is prepared with bound values. Both ways have
  // to yield the same columns and cells.
  for (const char* sql : {"SELECT id, d, t, a FROM kinds", "SELECT id, d, t, a FROM kinds WHERE id IN (?, ?, ?)"}) {
    SCOPED_TRACE(sql);
    const bool bound = std::string_view(sql).find('?') != std::string_view::npos;
    auto result = session->execute(sql, bound ? params_of({json::Value("1"), json::Value("2"), json::Value("3")})
                                               : std::vector<ParamValue>{}, 10, 0);
    ASSERT_TRUE(result) << result.error().message;
    ASSERT_TRUE(result->page);
    ASSERT_EQ(result->page->columns.size(), 4u);
    EXPECT_EQ(result->page->columns[1], (ColumnMeta{"d", "duration", false}));
    EXPECT_EQ(result->page->columns[2], (ColumnMeta{"t", "tuple<int, text>", false}));
    // The protocol's type of a user-defined value does not say whether it is frozen.
    EXPECT_EQ(result->page->columns[3], (ColumnMeta{"a", "addr", false}));
    const std::vector<CellRow> expected = {
        {Cell::number("1"), Cell::text("1y2mo3d1h30m"), Cell::json(R"([1,"a"])"),
         Cell::json(R"({"street":"Main \"St\"","zip":null})")},
        {Cell::number("2"), Cell::text("-1y2mo3d1us500ns"), Cell::json(R"([null,"b"])"),
         Cell::json(R"({"street":null,"zip":7})")},
        {Cell::number("3"), Cell::text("0s"), Cell::null(), Cell::null()},
    };
    EXPECT_EQ(result->page->rows, expected);
  }
}

TEST(CassandraStatements, ReadOnlyConnectionsRefuseWritesBeforeSending) {
  Fake fake;
  ConnectRequest request = fake.request();
  request.config.read_only = true;
  auto session = open_session(request);
  ASSERT_TRUE(session);
  // Counted after the open, whose own queries are allowed on a read-only connection. The refusals
  // must add nothing, so the guard has to act before the text is sent, both in execute and in
  // query_page.
  const std::size_t sent = fake.events("query").size();
  for (std::string text : {"INSERT INTO orders (id) VALUES (9)", "DROP TABLE orders", "TRUNCATE orders"}) {
    auto refused = session->execute(text, {}, 10, 0);
    ASSERT_FALSE(refused) << text;
    EXPECT_EQ(refused.error().kind, ErrorKind::permission);
    EXPECT_EQ(refused.error().message, "This connection is read-only.");
    auto page = session->query_page("", text, {}, CellLimits{});
    ASSERT_FALSE(page) << text;
    EXPECT_EQ(page.error().kind, ErrorKind::permission);
  }
  EXPECT_EQ(fake.events("query").size(), sent);
  // Changing a client-side setting is no write, so the read-only guard must let it pass.
  EXPECT_TRUE(session->execute("CONSISTENCY ONE", {}, 10, 0));
  EXPECT_TRUE(session->execute("SELECT id FROM orders", {}, 10, 0));
}

TEST(CassandraStatements, CancelAbandonsAHeldSelectAndTheNextStatementRuns) {
  Fake fake;
  auto session = open_session(fake.request());
  ASSERT_TRUE(session);
  auto held = std::async(std::launch::async, [&] { return session->execute("SELECT id FROM slow", {}, 10, 0); });
  // cancel() affects the calls that are waiting when it is made. The pause gives the other thread
  // time to arm its flag and send the SELECT; a cancel made before that would find nothing to end,
  // and held.get() would wait on.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(session->cancel());
  const auto started = Clock::now();
  auto cancelled = held.get();
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(1));
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, ErrorKind::cancelled);
  EXPECT_EQ(cancelled.error().message, "The statement was cancelled. CQL cannot stop it on the server.");
  // A cancelled statement leaves no open result behind, so there is nothing for fetch_more to go
  // on with.
  EXPECT_FALSE(session->fetch_more(10));
  // The same connection serves the next statement while the held one waits.
  auto next = session->execute("SELECT id FROM orders", {}, 10, 0);
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(next->page->rows.size(), 3u);
  // Answers are matched to requests by stream, so one unanswered request does not block the
  // connection, and giving it up is no reason to open another. A second STARTUP here would mean
  // the session had reconnected.
  EXPECT_EQ(fake.events("startup").size(), 1u);
}

TEST(CassandraStatements, ATimeOutAbandonsTheStatementInTime) {
  Fake fake;
  auto session = open_session(fake.request());
  ASSERT_TRUE(session);
  const auto started = Clock::now();
  auto late = session->execute("SELECT id FROM slow", {}, 10, 1);
  // The limit is 1 s. The extra room covers the heartbeat that follows a statement given up,
  // without hiding a wait for the node's own, later answer.
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(3));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, ErrorKind::timeout);
  EXPECT_EQ(late.error().message, "The statement did not finish within 1 s and was abandoned.");
  EXPECT_TRUE(session->execute("SELECT id FROM orders", {}, 10, 0));
}

// The heartbeats a node was sent and never answered.
std::size_t unanswered_heartbeats(const Fake& fake) {
  std::size_t n = 0;
  // Opcode 5 is OPTIONS in the CQL protocol, the request that serves as the heartbeat. The
  // "unanswered" list may hold requests of other opcodes, and those add nothing to the count.
  for (const json::Value& e : fake.events("unanswered")) n += e.find("opcode")->as_int() == 5 ? 1 : 0;
  return n;
}

// A node that takes a request and then sends nothing, its socket open: the
// statement given up on (its time-out, the user's cancel) finds the node
// deaf to a heartbeat too, so the connection is reported lost and the next
// statement opens a new one at once instead of waiting out its time-out.
TEST(CassandraStatements, ASilentNodeLosesTheConnectionOfTheStatementGivenUp) {
  // One node serves both cases, each with a session of its own. Its event lists keep growing, so
  // the startups and heartbeats are counted anew at the start of each case.
  Fake fake({"--password", "pw"}, testing::shop_model(), R"({"SELECT 9 FROM orders": {"stall": "before"}})");
  struct Case {
    const char* name;
    std::uint32_t timeout_secs;
    bool cancel;
  } cases[] = {{"the time-out", 1, false}, {"the cancel", 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = open_session(fake.request());
    ASSERT_TRUE(session);
    const std::size_t startups = fake.events("startup").size();
    const std::size_t heartbeats = unanswered_heartbeats(fake);
    auto held = std::async(std::launch::async,
                           [&] { return session->execute("SELECT 9 FROM orders", {}, 10, c.timeout_secs); });
    // The moment the statement is expected to be given up: one second from now for the time-out,
    // replaced below by the moment of the cancel. In the cancel case the time-out of 0 selects the
    // default request time-out, far too long to end the wait first.
    auto given_up = Clock::now() + std::chrono::seconds(c.timeout_secs);
    if (c.cancel) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      given_up = Clock::now();
      ASSERT_TRUE(session->cancel());
    }
    auto failed = held.get();
    // The heartbeat gets about a second past the give-up.
    EXPECT_LT(Clock::now() - given_up, std::chrono::milliseconds(1800));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(is_connection_lost(failed.error())) << failed.error().message;
    EXPECT_EQ(failed.error().kind, ErrorKind::network);
    // The kind alone would not tell why the connection was given up. The detail has to show that
    // the heartbeat was tried and went unanswered as well.
    EXPECT_NE(failed.error().detail.value_or("").find("nor for a heartbeat within 1 s"), std::string::npos)
        << failed.error().detail.value_or("");
    // Exactly one heartbeat is spent on a silent node. More of them would lengthen the wait of a
    // user who has already given up.
    EXPECT_EQ(unanswered_heartbeats(fake), heartbeats + 1);
    const auto next_started = Clock::now();
    auto next = session->execute("SELECT id FROM orders", {}, 10, 5);
    // The statement may take 5 s but has to finish within 1 s, which it can only do on a new
    // connection. The startup count below confirms that one was opened.
    EXPECT_LT(Clock::now() - next_started, std::chrono::seconds(1));
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_EQ(next->page->rows.size(), 3u);
    EXPECT_EQ(fake.events("startup").size(), startups + 1);
  }
}

// A node busy with a slow query still answers the heartbeat: the statement
// times out, the connection stays, and the answer that comes late is
// dropped rather than taken by the next statement.
TEST(CassandraStatements, ASlowNodeKeepsItsConnectionAndItsLateAnswerIsDropped) {
  Fake fake({"--password", "pw"}, testing::shop_model(), R"({"SELECT qty FROM orders": {"hold": 2}})");
  auto session = open_session(fake.request());
  ASSERT_TRUE(session);
  const std::size_t startups = fake.events("startup").size();
  const std::size_t heartbeats = fake.events("options").size();
  const auto started = Clock::now();
  auto late = session->execute("SELECT qty FROM orders", {}, 10, 1);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, ErrorKind::timeout);
  EXPECT_EQ(late.error().message, "The statement did not finish within 1 s and was abandoned.");
  // Here the heartbeats are read from the "options" list, since this node answers them. One more
  // than before shows that the time-out did check the node before keeping the connection.
  EXPECT_EQ(fake.events("options").size(), heartbeats + 1);
  // The node holds its answer for 2 s and the statement gave up after 1 s. Waiting until 2.5 s
  // after the start lets the late answer arrive while no statement is waiting for it.
  std::this_thread::sleep_until(started + std::chrono::milliseconds(2500));
  // An answer taken by the wrong statement would show the column qty instead of item. The second
  // round catches a shift by one, in which each statement reads the answer meant for the one
  // before.
  for (int i = 0; i < 2; ++i) {
    auto next = session->execute("SELECT item FROM orders", {}, 10, 5);
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_EQ(next->page->columns.at(0).name, "item");
    EXPECT_EQ(next->page->rows.size(), 3u);
  }
  EXPECT_EQ(fake.events("startup").size(), startups);
}

// An export waiting for its next page from a node gone silent: the cancel
// the transfer sends through cancel() ends that wait.
TEST(CassandraStatements, ACancelEndsAStreamWaitingOnASilentNode) {
  // The stall applies to requests that carry a paging state. The first page of 1000 rows therefore
  // arrives, and the stream hangs while asking for the second.
  Fake fake({"--password", "pw"}, testing::shop_model(2500), R"({"SELECT id FROM orders": {"stall": "paged"}})");
  auto session = open_session(fake.request());
  ASSERT_TRUE(session);
  std::promise<void> first_batch;
  std::vector<std::size_t> batches;
  auto streamed = std::async(std::launch::async, [&] {
    return session->stream_rows("", "SELECT id FROM orders", {},
                                [&](std::span<const ColumnMeta>, std::vector<CellRow>& rows) {
                                  batches.push_back(rows.size());
                                  // A promise can be set once and throws on a second try, so it is
                                  // tied to the first batch.
                                  if (batches.size() == 1) first_batch.set_value();
                                  return Result<void>{};
                                });
  });
  // The first batch must have been delivered before the cancel is worth sending. The pause after
  // it gives the stream time to ask for the next page, so that the cancel meets a call that is
  // waiting on the node.
  ASSERT_EQ(first_batch.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(session->cancel());
  ASSERT_EQ(streamed.wait_for(std::chrono::milliseconds(2500)), std::future_status::ready)
      << "the stream still waits after the cancel";
  auto result = streamed.get();
  ASSERT_FALSE(result);
  // The error is a lost connection and not a cancelled statement, because the node leaves the
  // heartbeat after the cancel unanswered too. That heartbeat is also why the wait above allows
  // 2.5 s.
  EXPECT_TRUE(is_connection_lost(result.error())) << result.error().message;
  // The vector is filled on the streaming thread without a lock. Reading it is sound here because
  // streamed.get() has returned, so that thread's writes are done and visible.
  EXPECT_EQ(batches, (std::vector<std::size_t>{1000}));
  auto next = session->execute("SELECT item FROM orders WHERE id = 1", {}, 10, 5);
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(next->page->rows.size(), 1u);
}

// A grid page waiting for its next page from a node gone silent ends on
// the session's cancel too.
TEST(CassandraStatements, ACancelEndsAGridPageWaitingOnASilentNode) {
  Fake fake({"--password", "pw"}, testing::shop_model(2500), R"({"SELECT id FROM orders": {"stall": "paged"}})");
  auto session = open_session(fake.request());
  ASSERT_TRUE(session);
  auto page = std::async(std::launch::async,
                         [&] { return session->query_page("", "SELECT id FROM orders", {}, CellLimits{}); });
  // query_page has no sink that could signal its progress, so the test checks instead that the
  // call is still pending after 1.5 s. Without this check, a page that had failed early would pass
  // the rest of the test without ever meeting a cancel.
  ASSERT_EQ(page.wait_for(std::chrono::milliseconds(1500)), std::future_status::timeout)
      << "the page did not wait on the silent node";
  ASSERT_TRUE(session->cancel());
  ASSERT_EQ(page.wait_for(std::chrono::milliseconds(2500)), std::future_status::ready)
      << "the page still waits after the cancel";
  EXPECT_FALSE(page.get());
  auto next = session->execute("SELECT item FROM orders WHERE id = 1", {}, 10, 5);
  ASSERT_TRUE(next) << next.error().message;
}

TEST(CassandraStatements, BrokenFramesReplaceTheConnection) {
  Fake fake({"--password", "pw"}, testing::shop_model(),
            R"({"SELECT 1 FROM orders": {"broken": "length"},
                "SELECT 2 FROM orders": {"broken": "oversize"},
                "SELECT 3 FROM orders": {"broken": "opcode"},
                "SELECT 4 FROM orders": {"broken": "kind"},
                "SELECT 5 FROM orders": {"broken": "stream"},
                "SELECT 6 FROM orders": {"broken": "value"},
                "SELECT 7 FROM orders": {"drop": true},
                "SELECT 8 FROM orders": {"broken": "short"},
                "SELECT qty FROM orders": {"unasked": "twice"},
                "SELECT item FROM orders WHERE id = 2": {"unasked": "event"}})");
  auto session = open_session(fake.request());
  ASSERT_TRUE(session);
  // A connection the server closed, or whose frames can no longer be told
  // apart, is a lost one, its words in the detail: a frame cut short with
  // the connection open (waiting longer would not help, so no time-out is
  // blamed), one over the limit, of no opcode, or that nobody asked for (an
  // answer to no request, a second answer, an event never registered for).
  // A whole frame whose result cannot be read keeps them in the message.
  struct Case {
    std::string text;
    std::string contains;
    bool lost;
  } cases[] = {
      {"SELECT 1 FROM orders", "closed", true},
      {"SELECT 2 FROM orders", "over the 256 MiB limit", true},
      {"SELECT 3 FROM orders", "unknown opcode 0x42", true},
      {"SELECT 4 FROM orders", "unknown result kind 9", false},
      {"SELECT 5 FROM orders", "which was never asked", true},
      {"SELECT 6 FROM orders", "Could not read the result", false},
      {"SELECT 7 FROM orders", "closed", true},
      {"SELECT qty FROM orders", "which was answered already", true},
      {"SELECT item FROM orders WHERE id = 2", "nobody asked for: an event on stream -1", true},
      {"SELECT 8 FROM orders", "The server stopped sending in the middle of a frame.", true},
  };
  std::size_t startups = fake.events("startup").size();
  for (const Case& c : cases) {
    // ASSERT macros return from the function they stand in. Inside a lambda they end one case, and
    // the loop still runs the others.
    [&] {
      const auto started = Clock::now();
      auto failed = session->execute(c.text, {}, 10, 5);
      // The statement's time-out is 5 s. The extra 2 s leave room for the frame that is cut short
      // on an open socket, which no closing of the connection announces.
      EXPECT_LT(Clock::now() - started, std::chrono::seconds(7)) << c.text;
      ASSERT_FALSE(failed) << c.text;
      EXPECT_EQ(is_connection_lost(failed.error()), c.lost) << c.text << ": " << failed.error().message;
      if (c.lost) {
        EXPECT_EQ(failed.error().kind, ErrorKind::network) << c.text;
      }
      const std::string said = c.lost ? failed.error().detail.value_or("") : failed.error().message;
      EXPECT_NE(said.find(c.contains), std::string::npos) << c.text << ": " << said;
      // This statement brings about the reconnect, so it has to follow every fault for the count
      // after the loop to add up. It also shows that the fault does not reach past the statement
      // that met it.
      auto next = session->execute("SELECT id FROM orders", {}, 10, 5);
      ASSERT_TRUE(next) << c.text << ": " << next.error().message;
      EXPECT_EQ(next->page->rows.size(), 3u);
    }();
  }
  // Every fault opened a new connection, each in the session's keyspace.
  EXPECT_EQ(fake.events("startup").size(), startups + std::size(cases));
  for (const json::Value& q : fake.events("query")) {
    if (q.find("cql")->as_string() == "SELECT id FROM orders") {
      EXPECT_EQ(q.find("keyspace")->as_string(), "shop");
    }
  }
}

// Stream ids go round: an answer the server sends again later finds no
// request on its stream, instead of a newer statement that would take it
// for its own and leave its own answer to the one after.
TEST(CassandraStatements, AnAnswerSentAgainLaterLandsOnNoOtherStatement) {
  Fake fake({"--password", "pw"}, testing::shop_model(),
            R"({"SELECT id FROM orders WHERE id = 1": {"unasked": "twin"}})");
  auto session = open_session(fake.request());
  ASSERT_TRUE(session);
  // This statement gets its proper answer and succeeds. The node's second copy stays behind for a
  // later moment, when the stream it names has no request waiting.
  auto first = session->execute("SELECT id FROM orders WHERE id = 1", {}, 10, 5);
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_EQ(first->page->rows.size(), 1u);
  auto next = session->execute("SELECT item FROM orders", {}, 10, 5);
  // The copy ends the connection, so this statement fails instead of reading it. Were it to
  // succeed, the message would name the column it read: id, from the earlier statement, would mean
  // that the copy was taken for its answer.
  ASSERT_FALSE(next) << "it read " << next->page->columns.at(0).name << " in " << next->page->rows.size() << " row(s)";
  EXPECT_TRUE(is_connection_lost(next.error())) << next.error().message;
  EXPECT_NE(next.error().detail.value_or("").find("nobody asked for: an answer to stream"), std::string::npos)
      << next.error().detail.value_or("");
  for (int i = 0; i < 2; ++i) {
    auto own = session->execute("SELECT item FROM orders", {}, 10, 5);
    ASSERT_TRUE(own) << own.error().message;
    EXPECT_EQ(own->page->columns.at(0).name, "item");
    EXPECT_EQ(own->page->rows.size(), 3u);
  }
}

// A statement with values waits for its PREPARE as for its rows: no longer
// than its time-out, and not past the user's cancel.
TEST(CassandraStatements, APrepareWaitsNoLongerThanItsStatement) {
  // The fault is keyed by the text with its marker, which is what a PREPARE carries, so the wait
  // happens before any EXECUTE is sent. At 20 s the hold far outlasts both cases.
  Fake fake({"--password", "pw"}, testing::shop_model(),
            R"({"SELECT item FROM orders WHERE id = ?": {"hold": 20}})");
  const std::string text = "SELECT item FROM orders WHERE id = ?";
  {
    SCOPED_TRACE("the time-out");
    auto session = open_session(fake.request());
    ASSERT_TRUE(session);
    const auto started = Clock::now();
    auto late = session->execute(text, params_of({json::Value("4")}), 10, 1);
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(3));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().kind, ErrorKind::timeout);
    EXPECT_EQ(late.error().message, "The statement did not finish within 1 s and was abandoned.");
  }
  {
    SCOPED_TRACE("the user's cancel");
    auto session = open_session(fake.request());
    // A session of its own, with an empty statement cache, so that this case has to send its
    // PREPARE as well.
    ASSERT_TRUE(session);
    auto held = std::async(std::launch::async,
                           [&] { return session->execute(text, params_of({json::Value("4")}), 10, 0); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(session->cancel());
    // The node is slow but not silent, so the cancel takes effect at once and the statement ends
    // as cancelled, with no lost connection.
    ASSERT_EQ(held.wait_for(std::chrono::seconds(1)), std::future_status::ready);
    auto cancelled = held.get();
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().kind, ErrorKind::cancelled);
  }
}

// Result bodies whose declared counts reach far past their few bytes, or
// that would take many times their size to hold: the statement fails as a
// reply that cannot be read and the next one runs.
TEST(CassandraStatements, DeclaredCountsPastTheReplyFailTheStatementOnly) {
  // kind 2, flags (global table spec), column count, "k", "t", ...
  const std::string spec = "00000002" "00000001";
  const std::string one_column = spec + "00000001" "00016b" "000174" "000163";
  // A keyspace name of 60,000 bytes that each of 2,000 columns would hold.
  std::string held_by_every_column = spec + "000007d0" "ea60";
  // Two hex digits make one byte, so 60,000 rounds write a name of 60,000 bytes. With 4 bytes for
  // each of the 2,000 columns, the body is about 68 kB, yet giving every column its own copy of
  // the name would take 120,000,000 bytes. That is how a small reply runs into the 4 MiB limit
  // checked below.
  for (int i = 0; i < 60000; ++i) held_by_every_column += "6b";
  held_by_every_column += "000174";
  for (int i = 0; i < 2000; ++i) held_by_every_column += "00000009";
  held_by_every_column += "00000000";
  Fake fake({"--password", "pw"}, testing::shop_model(),
            R"({"SELECT 1 FROM orders": {"result_hex": ")" + spec + R"(00000000000000000000007fffffff"},
                "SELECT 2 FROM orders": {"result_hex": "0000000200000004000000007fffffff"},
                "SELECT 3 FROM orders": {"result_hex": ")" + one_column + R"(0020000900000001000000087fffffff00000004"},
                "SELECT 4 FROM orders": {"result_hex": ")" + one_column + R"(0009000000017fffffff61626364"},
                "SELECT 5 FROM orders": {"result_hex": ")" + one_column + R"(0009ffffffff"},
                "SELECT 6 FROM orders": {"result_hex": ")" + held_by_every_column + R"("}})");
  auto session = open_session(fake.request());
  ASSERT_TRUE(session);
  for (const char* text : {"SELECT 1 FROM orders", "SELECT 2 FROM orders", "SELECT 3 FROM orders",
                           "SELECT 4 FROM orders", "SELECT 5 FROM orders", "SELECT 6 FROM orders"}) {
    SCOPED_TRACE(text);
    auto failed = session->execute(text, {}, 10, 5);
    ASSERT_FALSE(failed);
    // The node sent a whole frame, so the failure is neither a network error nor a time-out: it is
    // a reply that could not be read, reported as internal.
    EXPECT_EQ(failed.error().kind, ErrorKind::internal);
    EXPECT_TRUE(failed.error().message.starts_with("Could not read the result: ")) << failed.error().message;
    // The sixth body alone is refused for the memory it would take, and its message has to say so.
    // The comparison goes by text, so it must be kept in step with the list of bodies above.
    if (std::string_view(text) == "SELECT 6 FROM orders") {
      EXPECT_TRUE(failed.error().message.ends_with("its result would take more than 4 MiB to hold"))
          << failed.error().message;
    }
    auto next = session->execute("SELECT id FROM orders", {}, 10, 5);
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_EQ(next->page->rows.size(), 3u);
  }
}

TEST(CassandraStatements, AKilledNodeFailsTheFetchAndTheNextStatementReconnects) {
  Fake fake({"--password", "pw"}, testing::shop_model(50));
  auto session = open_session(fake.request());
  ASSERT_TRUE(session);
  const auto prepared = [&] {
    return session->execute("SELECT item FROM orders WHERE id = ?", params_of({json::Value("4")}), 10, 0);
  };
  // Run before the node goes down so that the statement is in the session's cache. The end of the
  // test depends on that cached entry being out of date.
  ASSERT_TRUE(prepared());
  // A limit of 10 on 50 rows leaves the result open, with pages still on the node for fetch_more
  // to ask for.
  auto first = session->execute("SELECT id FROM orders", {}, 10, 0);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->has_more);
  fake.kill();
  auto more = session->fetch_more(10);
  ASSERT_FALSE(more);
  EXPECT_EQ(more.error().kind, ErrorKind::network) << more.error().message;
  EXPECT_TRUE(is_connection_lost(more.error())) << more.error().message;
  // The failed fetch closed the result, so the second one is refused by the session itself and
  // does not try the dead connection again.
  auto again = session->fetch_more(10);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "No more rows: the result was closed by a newer query.");
  fake.restart();
  // The caller does nothing to reconnect: the session dropped its connection when the fetch
  // failed, and this statement opens a new one.
  auto next = session->execute("SELECT id FROM orders", {}, 100, 0);
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(next->page->rows.size(), 50u);
  // The new node does not know the cached statement: it is prepared again.
  const std::size_t prepares = fake.events("prepare").size();
  auto reprepared = prepared();
  ASSERT_TRUE(reprepared) << reprepared.error().message;
  EXPECT_EQ(reprepared->page->rows[0][0], Cell::text("item 4"));
  EXPECT_EQ(fake.events("prepare").size(), prepares + 1);
}

// A node refuses a parenthesised AND, so the grid's filter must reach it as
// bare relations.
TEST(CassandraStatements, GridFiltersOfTwoRelationsReachTheNode) {
  Fake fake({"--password", "pw"}, testing::shop_model(5));
  auto session = open_session(fake.request());
  ASSERT_TRUE(session);
  ObjectRef orders;
  orders.database = "shop";
  orders.name = "orders";
  auto structure = session->describe_object(orders);
  ASSERT_TRUE(structure) << structure.error().message;
  // The same filter, once bare and once with each relation in its own parentheses, as a user may
  // type it. Both must find the single row with id 3, which they can only do if the parentheses
  // are gone from the query built.
  for (const char* text : {"id = 3 AND item = 'item 3'", "(id = 3) AND (item = 'item 3')"}) {
    RowFilter filter;
    filter.filter = text;
    auto query = build_page_query(session->dialect(), orders, *structure, filter, std::nullopt, 0, 50);
    ASSERT_TRUE(query) << query.error().message;
    auto page = session->query_page("shop", query->sql, {}, CellLimits{});
    ASSERT_TRUE(page) << text << ": " << query->sql << ": " << page.error().message;
    ASSERT_EQ(page->rows.size(), 1u) << text;
    EXPECT_EQ(page->rows[0][0], Cell::number("3"));
  }
  // A control for the two cases above: it shows that this node does refuse a parenthesised AND, so
  // their success says something about the query that was built.
  auto refused = session->query_page(
      "shop", "SELECT id FROM orders WHERE (id = 3 AND item = 'item 3') ALLOW FILTERING", {}, CellLimits{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::syntax);
}

TEST(CassandraStatements, WholeResultsAndStreamsReadEveryPage) {
  Fake fake({"--password", "pw"}, testing::shop_model(2500));
  auto session = open_session(fake.request());
  ASSERT_TRUE(session);
  // query_page takes no row limit and leaves nothing open. It reads page after page and returns
  // all 2500 rows, the last with id 2499.
  auto page = session->query_page("", "SELECT id, item FROM orders", {}, CellLimits{});
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ(page->rows.size(), 2500u);
  EXPECT_EQ(page->columns.size(), 2u);
  EXPECT_EQ(page->rows[2499][0], Cell::number("2499"));
  std::vector<std::size_t> batches;
  auto streamed = session->stream_rows("", "SELECT id FROM orders", {},
                                       [&](std::span<const ColumnMeta> columns, std::vector<CellRow>& rows) {
                                         EXPECT_EQ(columns.size(), 1u);
                                         batches.push_back(rows.size());
                                         // An error from the sink ends the stream and comes back
                                         // to the caller as it is. Of 2500 rows, two batches of
                                         // 1000 were delivered and the remaining 500 are not
                                         // handed over.
                                         if (batches.size() == 2) return Result<void>(std::unexpected(
                                             AppError::storage("The disk is full.")));
                                         return Result<void>{};
                                       });
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error().message, "The disk is full.");
  EXPECT_EQ(batches, (std::vector<std::size_t>{1000, 1000}));
}

// The text is 100 MiB, below the 256 MiB frame limit, so its frame is accepted and the difference
// lies in the cell limits. execute cuts the cell at 262,144 bytes, or 256 KiB, and marks it as
// truncated, while stream_rows, which exports use, has to pass on every byte.
TEST(CassandraStatements, AHugeTextIsCutInTheEditorAndWholeInAStream) {
  constexpr std::size_t kSize = 100u * 1024 * 1024;
  Fake fake({"--password", "pw"}, testing::shop_model(),
            fmt::format(R"({{"SELECT body FROM big": {{"big_text": {}}}}})", kSize));
  auto session = open_session(fake.request());
  ASSERT_TRUE(session);
  auto shown = session->execute("SELECT body FROM big", {}, 10, 0);
  ASSERT_TRUE(shown) << shown.error().message;
  ASSERT_EQ(shown->page->rows.size(), 1u);
  const auto* text = shown->page->rows[0][0].get_if<Cell::Text>();
  ASSERT_TRUE(text);
  EXPECT_EQ(text->value.size(), 262144u);
  EXPECT_EQ(text->truncated, true);
  std::size_t whole = 0;
  auto streamed = session->stream_rows("", "SELECT body FROM big", {},
                                       [&](std::span<const ColumnMeta>, std::vector<CellRow>& rows) {
                                         for (const CellRow& row : rows) {
                                           if (const auto* t = row[0].get_if<Cell::Text>()) whole = t->value.size();
                                         }
                                         return Result<void>{};
                                       });
  ASSERT_TRUE(streamed) << streamed.error().message;
  EXPECT_EQ(whole, kSize);
}

TEST(CassandraStatements, TheFiveHundredThirteenthTextEmptiesThePreparedCache) {
  Fake fake;
  auto session = open_session(fake.request());
  ASSERT_TRUE(session);
  const auto run = [&](int n) {
    // The number in LIMIT makes each text a different one, and so a different cache entry. It
    // starts at 1 because CQL refuses a LIMIT of 0.
    return session->execute(fmt::format("SELECT id FROM orders WHERE id = ? LIMIT {}", n + 1),
                            params_of({json::Value("1")}), 10, 0);
  };
  for (int n = 0; n < 512; ++n) ASSERT_TRUE(run(n)) << n;
  // The 512 texts fill the cache exactly. Running the first again sends no PREPARE, so a full
  // cache still serves its entries.
  ASSERT_TRUE(run(0));
  EXPECT_EQ(fake.events("prepare").size(), 512u);
  // The 513th text finds the cache full and empties it, which costs PREPARE number 513, and text 0
  // then needs number 514. Text 0 had just been used, so a cache that dropped its least recently
  // used entry would have kept it and stopped at 513.
  ASSERT_TRUE(run(512));
  ASSERT_TRUE(run(0));
  EXPECT_EQ(fake.events("prepare").size(), 514u);
}

TEST(CassandraSessionOptions, OptionsShowAndChangeTheSettings) {
  Fake fake;
  auto session = open_session(fake.request());
  ASSERT_TRUE(session);
  auto options = session->session_options();
  // The checks below go by position: consistency, serial consistency, page size. The page size
  // reads 100 while none has been set, and follows the PAGING command once one has.
  ASSERT_EQ(options.size(), 3u);
  EXPECT_EQ(options[0].value, "LOCAL_QUORUM");
  EXPECT_EQ(options[1].value, "SERIAL");
  EXPECT_EQ(options[2].value, "100");
  ASSERT_TRUE(session->execute("PAGING 250", {}, 10, 0));
  EXPECT_EQ(session->session_options()[2].value, "250");
  struct Case {
    std::string name, value;
    std::optional<ErrorKind> fails;
    std::string message;
  } cases[] = {
      {"page_size", " 500 ", std::nullopt, ""},
      {"page_size", "250", ErrorKind::invalid_input, "`250` is not a valid page_size."},
      {"consistency", "local_one", std::nullopt, ""},
      {"consistency", "serial", ErrorKind::invalid_input, "`SERIAL` is not a valid consistency."},
      {"serial_consistency", "local_serial", std::nullopt, ""},
      {"tracing", "on", ErrorKind::unsupported, "This connection has no setting `tracing`."},
  };
  // The cases share the session, and each refusal comes after an accepted value of the same name
  // where there is one. The option is stricter than the command: PAGING 250 was accepted above,
  // yet 250 is refused as a page_size, while " 500 " passes with its blanks. Tracing can be
  // changed by its command but not as an option.
  for (const Case& c : cases) {
    auto set = session->set_session_option(c.name, json::Value(c.value));
    if (c.fails) {
      ASSERT_FALSE(set) << c.name;
      EXPECT_EQ(set.error().kind, *c.fails);
      EXPECT_EQ(set.error().message, c.message);
    } else {
      EXPECT_TRUE(set) << c.name << ": " << set.error().message;
    }
  }
  // Read again at the end to show that the refused values replaced nothing: LOCAL_ONE outlives the
  // refused SERIAL, and 500 the refused 250.
  options = session->session_options();
  EXPECT_EQ(options[0].value, "LOCAL_ONE");
  EXPECT_EQ(options[1].value, "LOCAL_SERIAL");
  EXPECT_EQ(options[2].value, "500");
}

TEST(CassandraFactoryTest, FactoriesServeBothKindsAndTestTheConnection) {
  Fake fake;
  for (EngineKind kind : {EngineKind::cassandra, EngineKind::scylladb}) {
    auto factory = make_cassandra_factory(kind);
    EXPECT_EQ(factory->kind(), kind);
    EXPECT_TRUE(factory->capabilities().query_editor);
    EXPECT_TRUE(factory->capabilities().cancel);
    EXPECT_TRUE(factory->capabilities().explorer);
    EXPECT_TRUE(factory->capabilities().explain);
    EXPECT_TRUE(factory->capabilities().grid_edit);
    EXPECT_TRUE(factory->capabilities().monitoring);
    EXPECT_TRUE(factory->capabilities().import_export);
    EXPECT_FALSE(factory->capabilities().transactions);
    ConnectRequest request = fake.request();
    request.config.engine = kind;
    auto info = factory->test_connection(request);
    ASSERT_TRUE(info) << info.error().message;
    // The engine reported is the kind the caller asked for, while the version comes from the node.
    // For this node the ScyllaDB factory therefore still reports "Cassandra 4.1.3".
    EXPECT_EQ(info->engine, kind);
    EXPECT_EQ(info->version, "Cassandra 4.1.3");
    auto session = factory->connect(request);
    ASSERT_TRUE(session) << session.error().message;
    EXPECT_TRUE((*session)->execute("SELECT id FROM orders", {}, 10, 0));
    // A contact-point list as a user types it passes the checks; the first
    // point is refused, so the second one serves the session.
    request.config.host = "127.0.0.1:1, 127.0.0.1";
    auto listed = factory->connect(request);
    ASSERT_TRUE(listed) << listed.error().message;
    EXPECT_TRUE((*listed)->execute("SELECT id FROM orders", {}, 10, 0));
  }
}

}  // namespace
}  // namespace cv::cassandra
