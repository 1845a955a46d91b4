// The session against the TDS fake: login over plain TCP and TLS carried in
// PRELOGIN packets, the version probe, pages with one row ahead, row counts,
// errors, cancel and time-out through Attention, lost connections, and the
// pool's databases.
#include "engines/sqlserver/session.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <future>
#include <thread>

#include "core/float_text.hpp"
#include "core/testing/service_test_env.hpp"
#include "engines/sqlserver/fake_server.hpp"
#include "tests/fakes/ai_provider_fake.hpp"

namespace cv::sqlserver {
namespace {

using namespace std::chrono_literals;
using testing::FakeServer;

// Replies of the fake, keyed by the exact statement text, so a changed statement in a test needs
// the same change here. An entry gives columns with rows, several results, a row count, a hold in
// seconds, or a server error. "SELECT cut" lists three rows but closes the connection after the
// first, which is how the tests lose a connection in mid-result. The numbers(n) and text(n)
// statements have no entry: the fake answers those by itself.
constexpr const char* kScript = R"js({
  "SELECT * FROM typed": {"columns": [["id", "int"], ["name", "nvarchar"], ["price", "money"], ["amount", "decimal(18,4)"],
                                      ["at", "datetime2"], ["ok", "bit"], ["note", "nvarchar(max)"], ["raw", "varbinary"]],
                          "rows": [[7, "caf\u00e9", "1234.5", "12.3400", "2024-05-06 07:08:09.1234560", true, "long", "00ff"],
                                   [null, null, null, null, null, null, null, null]]},
  "SELECT 1; SELECT 2": {"results": [{"columns": [["a", "int"]], "rows": [[1]]}, {"columns": [["b", "int"]], "rows": [[2]]}]},
  "UPDATE t SET a = 1": {"count": 3},
  "WAITFOR DELAY '00:00:30'": {"hold": 30, "count": 0},
  "SELECT cut": {"columns": [["n", "int"]], "rows": [[1], [2], [3]], "close_after": 1},
  "SELECT bad": {"error": {"number": 208, "class": 16, "state": 1, "message": "Invalid object name 'bad'.", "line": 1}}
})js";

// Returns null after a failed open, having recorded the error. ADD_FAILURE does not stop the test,
// and the ASSERT macros cannot be used in a function that returns a value, so each caller asserts
// the pointer before it uses it.
std::unique_ptr<SqlServerSession> open_session(const ConnectRequest& request) {
  auto session = SqlServerSession::open(request);
  if (!session) ADD_FAILURE() << session.error().message;
  return session ? std::move(*session) : nullptr;
}

// A NULL cell and a text cell holding the word NULL give the same string here; where the
// difference matters the tests ask is_null() instead.
std::string text_of(const Cell& cell) { return cell_display_text(cell).value_or("NULL"); }

TEST(SqlServerConnect, LoginProbeAndTlsPerSslMode) {
  // mkdtemp writes the final name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char scratch[] = "/tmp/cv-tds-tls-XXXXXX";
  const std::string dir = mkdtemp(scratch);
  // The certificates must exist before the fake starts, because their paths are passed on its
  // command line.
  ASSERT_TRUE(cv::testing::write_test_certificates(dir));
  FakeServer fake({"--tls-cert", dir + "/server.pem", "--tls-key", dir + "/server.key"}, kScript);
  // with_ca hands the test CA to the client, connects is whether open() succeeds, and verified is
  // what the TLS info must then report. Encryption alone is not verification: prefer and require
  // connect with verified false.
  struct Case {
    SslMode mode;
    bool with_ca;
    bool connects;
    bool verified;
  };
  const Case cases[] = {
      {SslMode::disable, false, true, false},
      {SslMode::prefer, true, true, false},  // the CA file is not used without verification
      {SslMode::require, false, true, false},
      {SslMode::verify_ca, true, true, true},
      {SslMode::verify_full, true, true, true},
      {SslMode::verify_ca, false, false, false},  // the system roots do not vouch for the test CA
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(ssl_mode_name(c.mode)));
    ConnectRequest request = fake.request(c.mode);
    if (c.with_ca) request.config.tls_files.ca_file = dir + "/ca.pem";
    auto session = SqlServerSession::open(request);
    if (!c.connects) {
      ASSERT_FALSE(session);
      EXPECT_EQ(session.error().kind, ErrorKind::tls);
      EXPECT_TRUE(session.error().message.starts_with("TLS error: TLS handshake failed: certificate verify failed"))
          << session.error().message;
      // A refused case has no session to look at, so the checks below are passed over.
      continue;
    }
    ASSERT_TRUE(session) << session.error().message;
    const ServerInfo& info = (*session)->server_info();
    EXPECT_EQ(info.version, "SQL Server 2022 16.0.1000.6");
    EXPECT_EQ(info.user, "sa");
    EXPECT_EQ(info.database, "master");
    // The TLS info is present exactly when the connection is encrypted. This fake has a
    // certificate, so prefer ends up encrypted too and only disable leaves the info empty.
    EXPECT_EQ(info.tls.has_value(), c.mode != SslMode::disable);
    if (info.tls) {
      EXPECT_EQ(info.tls->verified, c.verified);
    }
    EXPECT_GT((*session)->query_spid(), 50);
    // One statement after the probe shows that the connection still works for ordinary traffic in
    // each mode. The limit of 10 lies above the 2 rows, so the result is complete in its first
    // page.
    auto rows = (*session)->execute("SELECT n FROM numbers(2)", {}, 10, 0);
    ASSERT_TRUE(rows) << rows.error().message;
    EXPECT_EQ(rows->page->rows.size(), 2u);
  }
  // The fake logs the logins of all the cases above in order, so front() is that of the first
  // case, the unencrypted one. It is undefined on an empty vector, hence the assertion before it.
  const auto apps = fake.texts("login", "app");
  ASSERT_FALSE(apps.empty());
  EXPECT_EQ(apps.front(), "Corvalith");
  EXPECT_EQ(fake.texts("login", "server").front(), "127.0.0.1");
  // The first two batches belong to the first login and fix the order: the session settings are
  // sent before the version probe, and both before the test's own SELECT.
  const auto batches = fake.texts("batch", "sql");
  ASSERT_GE(batches.size(), 2u);
  EXPECT_EQ(batches[0], kSessionSetBatch);
  EXPECT_EQ(batches[1], kVersionProbe);
  std::filesystem::remove_all(dir);
}

TEST(SqlServerConnect, AServerWithoutTlsServesPreferAndRefusesRequire) {
  // Started without a certificate, the fake offers no encryption. Prefer then goes on in plain
  // text and reports no TLS info, while the stricter modes must fail with a TLS error instead of
  // falling back.
  FakeServer plain({}, kScript);
  auto preferred = SqlServerSession::open(plain.request(SslMode::prefer));
  ASSERT_TRUE(preferred) << preferred.error().message;
  EXPECT_FALSE((*preferred)->server_info().tls);
  for (SslMode mode : {SslMode::require, SslMode::verify_full}) {
    auto refused = SqlServerSession::open(plain.request(mode));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::tls);
    EXPECT_EQ(refused.error().message, "The server does not offer encryption; this SSL mode requires it.");
  }
}

TEST(SqlServerConnect, FailuresAreClearErrors) {
  FakeServer fake;
  FakeServer silent({"--silent"});
  // Only the start of each message is compared, since the rest may hold text from the system or
  // the server.
  struct Case {
    const char* name;
    ConnectRequest request;
    ErrorKind kind;
    std::string message_start;
  };
  ConnectRequest bad_password = fake.request(SslMode::disable, std::string("wrong-secret"));
  ConnectRequest refused = fake.request();
  // Nothing is expected to listen on port 1 of the local host, so the connect is refused at once
  // instead of timing out.
  refused.config.port = 1;
  ConnectRequest unresolvable = fake.request();
  // The .invalid top-level domain is reserved and does not resolve, so the result does not depend
  // on the network the test runs in.
  unresolvable.config.host = "no-such-host.invalid";
  ConnectRequest no_database = fake.request();
  no_database.config.database = "nowhere";
  ConnectRequest quiet = silent.request();
  // One second is well below the 15 s handshake limit, so the connect time-out is the one that
  // ends the wait. The next test covers the reverse, where the handshake limit comes first.
  quiet.config.connect_timeout_secs = 1;
  const Case cases[] = {
      {"password", bad_password, ErrorKind::auth, "Login failed for user 'sa'."},
      {"refused", refused, ErrorKind::network, "Could not reach 127.0.0.1:1: Connection refused"},
      {"unresolvable", unresolvable, ErrorKind::network,
       "Could not reach no-such-host.invalid:" + std::to_string(unresolvable.config.port) +
           ": could not resolve to any address"},
      {"database", no_database, ErrorKind::not_found, "Cannot open database \"nowhere\""},
      {"silent", quiet, ErrorKind::timeout, "Timed out connecting to 127.0.0.1:" + std::to_string(quiet.config.port) + "."},
  };
  for (const auto& c : cases) {
    auto session = SqlServerSession::open(c.request);
    ASSERT_FALSE(session) << c.name;
    EXPECT_EQ(session.error().kind, c.kind) << c.name;
    EXPECT_TRUE(session.error().message.starts_with(c.message_start)) << c.name << ": " << session.error().message;
    // The password given in the first case must not leak into an error text. The check runs for
    // each case, though only that one carries this password.
    EXPECT_EQ(session.error().message.find("wrong-secret"), std::string::npos);
  }
}

TEST(SqlServerConnect, ASilentServerHitsTheHandshakeLimitBeforeALongerTimeout) {
  FakeServer silent({"--silent"});
  ConnectRequest request = silent.request();
  // 30 s lies above the handshake limit of 15 s, so the limit has to end the wait. The upper bound
  // of 20 s below leaves 5 s of slack and still fails if the full connect time-out is waited out.
  request.config.connect_timeout_secs = 30;
  const auto start = Clock::now();
  auto session = SqlServerSession::open(request);
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().kind, ErrorKind::timeout);
  EXPECT_TRUE(session.error().message.starts_with("Network error: the connection handshake (prelogin, TLS negotiation "
                                                  "and login) did not complete within 15s"))
      << session.error().message;
  EXPECT_LT(Clock::now() - start, 20s);
}

TEST(SqlServerStatements, PagesReadOneRowAhead) {
  FakeServer fake({}, kScript);
  auto session = open_session(fake.request());
  ASSERT_TRUE(session);
  // With a limit of 1 the page holds row 1, and row 2 has already been read and kept as the
  // pending row. That is how has_more can be true without another request to the server.
  auto first = session->execute("SELECT n FROM numbers(3)", {}, 1, 0);
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_EQ(first->page->rows.size(), 1u);
  EXPECT_TRUE(first->has_more);
  EXPECT_EQ(first->command_tag, "SELECT");
  std::vector<std::string> seen{text_of(first->page->rows[0][0])};
  // The first fetch gives row 2 and finds row 3 behind it, so more is true. The second gives row 3
  // and meets the end of the result, so more is false.
  for (bool more : {true, false}) {
    auto page = session->fetch_more(1);
    ASSERT_TRUE(page) << page.error().message;
    ASSERT_EQ(page->rows.size(), 1u);
    EXPECT_EQ(page->has_more, more);
    seen.push_back(text_of(page->rows[0][0]));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "2", "3"}));
  // Handing out the last row also closed the result, so a further fetch is an error and not an
  // empty page.
  auto none = session->fetch_more(1);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "No more rows: the result was closed by a newer query.");

  struct Case {
    std::uint32_t rows;
    std::uint32_t limit;
    std::size_t page;
    bool has_more;
  };
  // 500 rows at a limit of 500 fill the page, yet has_more is false because the read ahead finds
  // the end; with 501 it finds a row. A limit of 0 is treated as 1, so 3 rows give a page of one
  // with more to come. No rows at all still give a page, an empty one.
  const Case cases[] = {{500, 500, 500, false}, {501, 500, 500, true}, {3, 0, 1, true}, {0, 10, 0, false}};
  for (const auto& c : cases) {
    auto r = session->execute(fmt::format("SELECT n FROM numbers({})", c.rows), {}, c.limit, 0);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->page->rows.size(), c.page) << c.rows;
    EXPECT_EQ(r->has_more, c.has_more) << c.rows;
  }
  // The open result of the last case is given up by the next statement with
  // an Attention, and the connection stays in step.
  const std::size_t attentions = fake.count("attention");
  // Two of the five rows are shown, so this result is still open when the next statement starts.
  // The count is compared with a baseline because cases in the loop above left results open too
  // and cost Attentions of their own.
  auto open = session->execute("SELECT n FROM numbers(5)", {}, 2, 0);
  ASSERT_TRUE(open && open->has_more);
  auto next = session->execute("SELECT n FROM numbers(2)", {}, 10, 0);
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(next->page->rows.size(), 2u);
  EXPECT_EQ(fake.count("attention"), attentions + 1);
  // Both rows of the newer statement fitted into its page, so it left nothing to fetch, and the
  // rest of the older result is gone.
  EXPECT_FALSE(session->fetch_more(1));
}

TEST(SqlServerStatements, ValuesCountsResultSetsErrorsAndParameters) {
  FakeServer fake({}, kScript);
  auto session = open_session(fake.request());
  ASSERT_TRUE(session);
  auto typed = session->execute("SELECT * FROM typed", {}, 10, 0);
  ASSERT_TRUE(typed) << typed.error().message;
  std::vector<std::string> texts;
  for (const Cell& c : typed->page->rows[0]) texts.push_back(text_of(c));
  // The decimal keeps its scale of four digits, the datetime2 loses its seventh fractional digit
  // (.1234560 becomes .123456), and binary is shown as hex after a \x prefix.
  EXPECT_EQ(texts, (std::vector<std::string>{"7", "caf\xc3\xa9", "1234.5", "12.3400", "2024-05-06 07:08:09.123456",
                                             "true", "long", "\\x00ff"}));
  for (const Cell& c : typed->page->rows[1]) EXPECT_TRUE(c.is_null());
  EXPECT_EQ(typed->page->columns[2].type_name, "money");

  // Only the first result set becomes the page. The second is not an error; it is reported by a
  // notice, and the connection must be usable for the UPDATE that follows.
  auto two = session->execute("SELECT 1; SELECT 2", {}, 10, 0);
  ASSERT_TRUE(two) << two.error().message;
  EXPECT_EQ(two->page->rows.size(), 1u);
  EXPECT_EQ(two->notices, (std::vector<std::string>{std::string(kMoreResultSets)}));

  // The reply holds a count and no columns, so affected_rows is set and page stays empty. A caller
  // has to test page before reading it.
  auto counted = session->execute("UPDATE t SET a = 1", {}, 10, 0);
  ASSERT_TRUE(counted) << counted.error().message;
  EXPECT_EQ(counted->affected_rows, 3u);
  EXPECT_FALSE(counted->page);
  // The UPDATE is logged as an rpc request although it has no parameters, so this list is not
  // limited to parameterised statements.
  EXPECT_EQ(fake.texts("rpc", "sql").back(), "UPDATE t SET a = 1");

  auto bad = session->execute("SELECT bad", {}, 10, 0);
  ASSERT_FALSE(bad);
  // Server error 208 is mapped to not_found. Its number is kept as text in code, and number,
  // class, state and line together make up the detail.
  EXPECT_EQ(bad.error().kind, ErrorKind::not_found);
  EXPECT_EQ(bad.error().code, "208");
  EXPECT_EQ(bad.error().detail, "Msg 208, Level 16, State 1, Line 1");

  // The parameters come back as the row's cells. The second is checked with is_null(), because its
  // text alone would not tell a NULL from a string that was bound by mistake.
  auto bound = session->execute("SELECT @P1, @P2", {std::string("x"), std::nullopt}, 10, 0);
  ASSERT_TRUE(bound) << bound.error().message;
  EXPECT_EQ(text_of(bound->page->rows[0][0]), "x");
  EXPECT_TRUE(bound->page->rows[0][1].is_null());
}

// Replies that exercise the encodings. The "not null" suffix asks for the fixed-length form of a
// type, and "nbc" forces null bitmaps even for a row without a NULL. The sparse rows have nine
// columns, so their bitmap needs a second byte, and the last column's bit sits in it. In "coded"
// the third element of a column is its collation.
constexpr const char* kWire = R"js({
  "SELECT * FROM fixed": {"columns": [["a", "tinyint not null"], ["b", "bit not null"], ["c", "smallint not null"],
                                      ["d", "int not null"], ["e", "bigint not null"], ["f", "real not null"],
                                      ["g", "float not null"], ["h", "smallmoney not null"], ["i", "money not null"],
                                      ["j", "smalldatetime not null"], ["k", "datetime not null"]],
                          "rows": [[255, true, -32768, 2147483647, -9223372036854775808, 0.1, 12.5, "-214748.3648",
                                    "922337203685477.5807", "2079-06-06 23:59", "2024-05-06 07:08:09.120"]]},
  "SELECT * FROM sparse": {"columns": [["a", "int"], ["b", "nvarchar"], ["c", "varchar"], ["d", "int not null"],
                                       ["e", "float"], ["f", "nvarchar(max)"], ["g", "datetime2"], ["h", "bit"],
                                       ["i", "varbinary"]],
                           "rows": [[null, null, null, 1, null, null, null, null, null],
                                    [7, "x", "y", 2, 1.5, "z", "2024-01-01 00:00:00", false, "ff"],
                                    [null, "only b", null, 3, null, null, null, true, null]]},
  "SELECT * FROM forced": {"nbc": true, "columns": [["a", "int"], ["b", "nvarchar"]], "rows": [[1, "b"], [null, "c"]]},
  "SELECT * FROM coded": {"columns": [["cp437", "varchar", "SQL_Latin1_General_CP437_CI_AS"],
                                      ["cp850", "varchar(20)", "SQL_Latin1_General_CP850_CI_AS"],
                                      ["prc", "varchar", "Chinese_PRC_CI_AS"],
                                      ["stroke", "varchar", "Chinese_PRC_Stroke_CI_AS"],
                                      ["taiwan", "varchar", "Chinese_Taiwan_Stroke_CI_AS"],
                                      ["utf8", "varchar(max)", "Latin1_General_100_CI_AS_SC_UTF8"],
                                      ["cyrillic", "varchar", "Cyrillic_General_CI_AS"],
                                      ["japanese", "varchar", "Japanese_CI_AS"]],
                          "rows": [["\u00e9\u00fc\u2591", "\u00f8\u00f0\u00ff", "\u4e2d\u6587", "\u7b14\u753b",
                                    "\u7e41\u9ad4", "\u4e2d\u00e9\ud83d\ude00", "\u041f\u0440\u0438",
                                    "\u3042\u30a2"]]}
})js";

// Types are the bare names, without length or nullability, and rows hold display texts with NULL
// written out. Two tests share these expectations, the engine's and that of tsql, so an edit has
// to hold for both.
struct WireCase {
  const char* sql;
  std::vector<std::string> types;
  std::vector<std::vector<std::string>> rows;
};
const WireCase kWireCases[] = {
    {"SELECT * FROM fixed",
     {"tinyint", "bit", "smallint", "int", "bigint", "real", "float", "smallmoney", "money", "smalldatetime",
      "datetime"},
     {{"255", "true", "-32768", "2147483647", "-9223372036854775808", "0.1", "12.5", "-214748.3648",
       "922337203685477.5807", "2079-06-06 23:59:00", "2024-05-06 07:08:09.120"}}},
    {"SELECT * FROM sparse",
     {"int", "nvarchar", "varchar", "int", "float", "nvarchar", "datetime2", "bit", "varbinary"},
     {{"NULL", "NULL", "NULL", "1", "NULL", "NULL", "NULL", "NULL", "NULL"},
      {"7", "x", "y", "2", "1.5", "z", "2024-01-01 00:00:00", "false", "\\xff"},
      {"NULL", "only b", "NULL", "3", "NULL", "NULL", "NULL", "true", "NULL"}}},
    {"SELECT * FROM forced", {"int", "nvarchar"}, {{"1", "b"}, {"NULL", "c"}}},
    {"SELECT * FROM coded",
     {"varchar", "varchar", "varchar", "varchar", "varchar", "varchar", "varchar", "varchar"},
     {{"\xc3\xa9\xc3\xbc\xe2\x96\x91", "\xc3\xb8\xc3\xb0\xc3\xbf", "\xe4\xb8\xad\xe6\x96\x87", "\xe7\xac\x94\xe7\x94\xbb",
       "\xe7\xb9\x81\xe9\xab\x94", "\xe4\xb8\xad\xc3\xa9\xf0\x9f\x98\x80", "\xd0\x9f\xd1\x80\xd0\xb8",
       "\xe3\x81\x82\xe3\x82\xa2"}}},
};

// What servers send beyond the nullable forms: the fixed-length types of NOT
// NULL columns, rows with a null bitmap (NBCROW), and narrow text in the
// code page of each collation family.
TEST(SqlServerStatements, FixedFormsNullBitmapsAndCollationsOfTheWire) {
  FakeServer fake({}, kWire);
  auto session = open_session(fake.request());
  ASSERT_TRUE(session);
  // The cases share one session, so a value read with the wrong length would not only spoil its
  // own row but could also leave the connection out of step for the next case.
  for (const WireCase& c : kWireCases) {
    SCOPED_TRACE(c.sql);
    auto result = session->execute(c.sql, {}, 10, 0);
    ASSERT_TRUE(result) << result.error().message;
    std::vector<std::string> types;
    for (const ColumnMeta& m : result->page->columns) types.push_back(m.type_name);
    EXPECT_EQ(types, c.types);
    std::vector<std::vector<std::string>> rows;
    for (const CellRow& row : result->page->rows) {
      std::vector<std::string>& texts = rows.emplace_back();
      for (const Cell& cell : row) texts.push_back(text_of(cell));
    }
    EXPECT_EQ(rows, c.rows);
  }
}

// The rows of `sql` as FreeTDS's tsql, an independent client, reads them
// from the fake: one text per value, tab-separated; none when it did not run.
std::optional<std::vector<std::vector<std::string>>> tsql_rows(std::uint16_t port, std::string_view sql) {
  // The statement is placed between single quotes in a shell command, so it must not contain one
  // itself; those in kWireCases do not. The "go" line makes tsql send the batch, the UTF-8 locale
  // keeps the non-ASCII values intact, and timeout ends a client that hangs.
  const std::string command = fmt::format(
      "printf '%s\\ngo\\n' '{}' | LANG=C.UTF-8 TDSVER=7.4 timeout 30 tsql -H 127.0.0.1 -p {} -U sa -P pw -o fq 2>/dev/null",
      sql, port);
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  // The status of a pipeline is that of its last command, so a failing tsql, or one stopped by
  // timeout, gives none here rather than a partial list of rows.
  if (pclose(pipe) != 0) return std::nullopt;
  std::vector<std::vector<std::string>> rows;
  std::size_t at = out.find('\n');  // past the header
  // The position is that of the newline before the line to be read. The second condition stops at
  // the newline that ends the output, which would otherwise add an empty row.
  while (at != std::string::npos && at + 1 < out.size()) {
    const std::size_t end = out.find('\n', at + 1);
    std::string_view line = std::string_view(out).substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
    std::vector<std::string>& row = rows.emplace_back();
    // Empty fields are kept, so the number of texts is one more than the number of tabs, and the
    // caller can compare it with the number of columns.
    for (std::size_t from = 0;;) {
      const std::size_t tab = line.find('\t', from);
      row.emplace_back(line.substr(from, tab == std::string_view::npos ? std::string_view::npos : tab - from));
      if (tab == std::string_view::npos) break;
      from = tab + 1;
    }
    // When the last line has no newline this is npos, which ends the loop.
    at = end;
  }
  return rows;
}

// An engine text in tsql's layout for its type: bits as 1 and 0, dates to
// the minute as "Jan  1 2024 12:00AM", binary as bare hex. Floats are
// compared as values: tsql writes more digits.
std::string in_tsql_layout(std::string_view type, const std::string& text, const std::string& theirs) {
  if (text == "NULL") return text;
  if (type == "bit") return text == "true" ? "1" : "0";
  // The digits of tsql are parsed and written again in the engine's form. If that gives our text,
  // theirs is returned and the comparison passes: 0.1 with further digits that parse to the same
  // float counts as equal. Otherwise our text is returned, and the mismatch shows both values.
  if (type == "real") return float_text(std::strtof(theirs.c_str(), nullptr)) == text ? theirs : text;
  if (type == "float") return double_text(std::strtod(theirs.c_str(), nullptr)) == text ? theirs : text;
  // Drops the two characters of the \x prefix.
  if (type == "varbinary") return text.substr(2);
  // Matches smalldatetime, datetime and datetime2 alike.
  if (type.find("date") != std::string_view::npos) {
    std::tm tm{};
    // strptime stops after the minutes and ignores what follows, as tsql's layout has no seconds.
    // 2079-06-06 23:59:00 becomes "Jun  6 2079 11:59PM", the day padded with a space by %e. A text
    // that does not parse is returned as it is and fails the comparison.
    if (!strptime(text.c_str(), "%Y-%m-%d %H:%M", &tm)) return text;
    char out[64];
    std::strftime(out, sizeof out, "%b %e %Y %I:%M%p", &tm);
    return out;
  }
  return text;
}

// tsql reads the fake's fixed-length forms, null bitmaps and collations to
// the values the engine reads.
TEST(SqlServerStatements, AnIndependentClientReadsTheWireAsTheEngineDoes) {
  if (std::system("command -v tsql >/dev/null 2>&1") != 0) {
    CV_SKIP_OR_FAIL("FreeTDS's tsql is not installed (Debian package freetds-bin)");
  }
  FakeServer fake({}, kWire);
  for (const WireCase& c : kWireCases) {
    SCOPED_TRACE(c.sql);
    auto theirs = tsql_rows(fake.request().config.port, c.sql);
    ASSERT_TRUE(theirs) << "tsql failed";
    // The row count here and the column count in the loop are asserted, not merely expected,
    // because the indexing that follows would otherwise run past the end.
    ASSERT_EQ(theirs->size(), c.rows.size());
    for (std::size_t r = 0; r < c.rows.size(); ++r) {
      ASSERT_EQ((*theirs)[r].size(), c.types.size());
      std::vector<std::string> ours;
      // The texts compared are the expectations in kWireCases, not a fresh read by the engine; the
      // test before this one ties the engine to the same table. Together they show that both
      // clients agree.
      for (std::size_t i = 0; i < c.types.size(); ++i) ours.push_back(in_tsql_layout(c.types[i], c.rows[r][i], (*theirs)[r][i]));
      EXPECT_EQ(ours, (*theirs)[r]);
    }
  }
}

TEST(SqlServerStatements, ALongValueIsCutInPagesAndWholeInStreams) {
  FakeServer fake({}, kScript);
  auto session = open_session(fake.request());
  ASSERT_TRUE(session);
  const std::size_t length = 5'000'000;  // 10 MB of UTF-16 in some 2,500 packets
  const auto start = Clock::now();
  auto page = session->execute(fmt::format("SELECT big FROM text({})", length), {}, 10, 0);
  ASSERT_TRUE(page) << page.error().message;
  const std::string shown = text_of(page->page->rows[0][0]);
  // The page cuts the value to 262144 characters, which is 256 times 1024, and the flag passed to
  // Cell::text in the next check marks the cell as cut.
  EXPECT_EQ(shown.size(), 262144u);
  EXPECT_EQ(page->page->rows[0][0], Cell::text(std::string(262144, 'x'), true));
  std::size_t whole = 0;
  // No limits are passed, so the value arrives whole. The sink keeps the size of the last row it
  // saw; an empty final batch leaves that size untouched.
  auto streamed = session->stream_rows("", fmt::format("SELECT big FROM text({})", length), {},
                                       [&](std::span<const ColumnMeta>, std::vector<CellRow>& batch) -> Result<void> {
                                         for (const auto& row : batch) whole = text_of(row[0]).size();
                                         return {};
                                       });
  ASSERT_TRUE(streamed) << streamed.error().message;
  EXPECT_EQ(whole, length);
  // Reading a cut token again from its start once per packet takes over 30 s here.
  EXPECT_LT(Clock::now() - start, 15s);
}

TEST(SqlServerStatements, CancelAndTimeOutStopTheStatementWithAnAttention) {
  FakeServer fake({}, kScript);
  auto session = open_session(fake.request());
  ASSERT_TRUE(session);
  // With nothing running there is nothing to stop, and the call must not leave a request behind
  // that would stop the statement started next.
  EXPECT_FALSE(session->cancel());
  // execute() blocks until the statement ends, so it runs on a thread of its own while this one
  // cancels it.
  auto running = std::async(std::launch::async, [&] { return session->execute("WAITFOR DELAY '00:00:30'", {}, 10, 0); });
  // Gives the statement time to start; a cancel that came before it would answer false.
  std::this_thread::sleep_for(300ms);
  const auto start = Clock::now();
  EXPECT_TRUE(session->cancel());
  auto cancelled = running.get();
  EXPECT_LT(Clock::now() - start, 5s);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, ErrorKind::cancelled);
  EXPECT_EQ(cancelled.error().message, "The statement was cancelled.");

  // The same statement with a time-out of 1 s and no cancel. Both stops use an Attention but must
  // be told apart by the kind and text of the error.
  auto timed = session->execute("WAITFOR DELAY '00:00:30'", {}, 10, 1);
  ASSERT_FALSE(timed);
  EXPECT_EQ(timed.error().kind, ErrorKind::timeout);
  EXPECT_EQ(timed.error().message, "The statement ran longer than 1 s and was stopped.");

  // The next statement waits for the acknowledgement of the second Attention.
  auto after = session->execute("SELECT n FROM numbers(1)", {}, 10, 0);
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(after->page->rows.size(), 1u);
  // No notice about a reopened connection means that both stops left the first connection in use.
  // The two Attentions counted next are those of the cancel and the time-out.
  EXPECT_TRUE(after->notices.empty());
  EXPECT_EQ(fake.count("attention"), 2u);
}

TEST(SqlServerStatements, AnUnansweredAttentionGivesTheConnectionUp) {
  FakeServer fake({"--no-attention-ack"}, kScript);
  ConnectRequest request = fake.request();
  // The connect time-out also bounds the wait for the acknowledgement, so the next statement is
  // held up for about a second before the connection is replaced.
  request.config.connect_timeout_secs = 1;
  auto session = open_session(request);
  ASSERT_TRUE(session);
  auto timed = session->execute("WAITFOR DELAY '00:00:30'", {}, 10, 1);
  ASSERT_FALSE(timed);
  EXPECT_EQ(timed.error().kind, ErrorKind::timeout);
  auto after = session->execute("SELECT n FROM numbers(1)", {}, 10, 0);
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(after->notices, (std::vector<std::string>{std::string(kReopened)}));
  // One login for opening the session and one for the replacement.
  EXPECT_EQ(fake.count("login"), 2u);
}

// A stopped statement answers before the server acknowledges the Attention:
// a late acknowledgement is awaited by the next statement, which then runs on
// the same connection; none within the wait (the connect time-out) gives the
// connection up, and the next statement runs on a new one.
TEST(SqlServerStatements, AStoppedStatementAnswersBeforeTheAttentionIsAcknowledged) {
  // ack_wait_secs is set as the connect time-out. At 5 s it outlasts an acknowledgement that is 3
  // s late, so the connection is kept; at 2 s with no acknowledgement it runs out and a new login
  // follows.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::uint32_t ack_wait_secs;
    bool cancel;  // else the time-out of 1 s
    bool reopened;
  };
  const Case cases[] = {
      {"time-out, acknowledged 3 s late", {"--attention-ack-delay", "3"}, 5, false, false},
      {"cancel, acknowledged 3 s late", {"--attention-ack-delay", "3"}, 5, true, false},
      {"time-out, never acknowledged", {"--no-attention-ack"}, 2, false, true},
      {"cancel, never acknowledged", {"--no-attention-ack"}, 2, true, true},
  };
  constexpr std::string_view kNext = "SELECT n FROM numbers(2)";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake for each case, so that its login count and its log begin empty.
    FakeServer fake(c.args, kScript);
    ConnectRequest request = fake.request();
    request.config.connect_timeout_secs = c.ack_wait_secs;
    auto session = open_session(request);
    ASSERT_TRUE(session);
    auto running = std::async(std::launch::async,
                              [&] { return session->execute("WAITFOR DELAY '00:00:30'", {}, 10, c.cancel ? 0 : 1); });
    if (c.cancel) {
      std::this_thread::sleep_for(300ms);
      EXPECT_TRUE(session->cancel());
    }
    // The clock starts after the cancel, or just after the launch when the 1 s time-out does the
    // stopping. The bounds of 1.5 s and 2.5 s both lie below the 3 s delay of the acknowledgement,
    // so an answer that waited for it would fail.
    const auto start = Clock::now();
    auto stopped = running.get();
    // From the cancel, or from the statement's start for the time-out.
    EXPECT_LT(Clock::now() - start, c.cancel ? 1500ms : 2500ms);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind, c.cancel ? ErrorKind::cancelled : ErrorKind::timeout);

    auto after = session->execute(kNext, {}, 10, 0);
    ASSERT_TRUE(after) << after.error().message;
    EXPECT_EQ(after->page->rows.size(), 2u);
    EXPECT_EQ(after->notices, c.reopened ? std::vector<std::string>{std::string(kReopened)} : std::vector<std::string>{});
    EXPECT_EQ(fake.count("login"), c.reopened ? 2u : 1u);
    if (!c.reopened) {
      // The next statement was sent only once the acknowledgement had come.
      std::vector<std::string> order;
      // Walks the log in the order the fake wrote it. Not every entry has an sql field, so the
      // pointer is tested before it is read. Sending the next statement too early would give next
      // before ack.
      for (const json::Value& e : fake.log()) {
        const json::Value* sql = e.find("sql");
        if (e.find("event")->as_string() == "attention_ack") order.emplace_back("ack");
        if (sql && sql->as_string() == kNext) order.emplace_back("next");
      }
      EXPECT_EQ(order, (std::vector<std::string>{"ack", "next"}));
    }
  }
}

// A session let go while an acknowledgement is awaited does not wait for it.
TEST(SqlServerStatements, ClosingDoesNotWaitForAnAcknowledgement) {
  FakeServer fake({"--no-attention-ack"}, kScript);
  ConnectRequest request = fake.request();
  // The wait for the acknowledgement could last 30 s here, and none ever comes. Finishing within 2
  // s therefore requires that closing wakes the waiting thread, which has to be joined before the
  // session can be destroyed.
  request.config.connect_timeout_secs = 30;
  auto session = open_session(request);
  ASSERT_TRUE(session);
  auto timed = session->execute("WAITFOR DELAY '00:00:30'", {}, 10, 1);
  ASSERT_FALSE(timed);
  EXPECT_EQ(timed.error().kind, ErrorKind::timeout);
  const auto start = Clock::now();
  session->close();
  session.reset();
  EXPECT_LT(Clock::now() - start, 2s);
}

TEST(SqlServerStatements, ALostConnectionIsReopenedAndALostTransactionSaysSo) {
  FakeServer fake({}, kScript);
  auto session = open_session(fake.request());
  ASSERT_TRUE(session);
  // Outside a transaction a lost connection is a plain network error. The mark for a lost
  // transaction must stay off, since nothing was open to be rolled back.
  auto cut = session->execute("SELECT cut", {}, 10, 0);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, ErrorKind::network);
  EXPECT_FALSE(cut.error().transaction_lost);

  // The connection is replaced only when the next statement needs it, and the notice comes with
  // that statement's result. The transaction then begins on the new connection.
  auto begun = session->execute("BEGIN TRANSACTION", {}, 10, 0);
  ASSERT_TRUE(begun) << begun.error().message;
  EXPECT_EQ(begun->notices, (std::vector<std::string>{std::string(kReopened)}));
  auto lost = session->execute("SELECT cut", {}, 10, 0);
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().transaction_lost);
  // The batch inside the transaction carried its descriptor.
  const auto log = fake.log();
  // The statement was sent twice, and each match overwrites the one before, so what remains is the
  // descriptor of the second, the one sent inside the transaction.
  std::string descriptor;
  for (const auto& e : log) {
    if (e.find("sql") && e.find("sql")->as_string() == "SELECT cut") descriptor = e.find("transaction")->as_string();
  }
  EXPECT_NE(descriptor, "0000000000000000");
}

TEST(SqlServerStatements, ReadOnlyConnectionsRefuseWritesBeforeSending) {
  FakeServer fake({}, kScript);
  ConnectRequest request = fake.request();
  request.config.read_only = true;
  auto session = open_session(request);
  ASSERT_TRUE(session);
  EXPECT_TRUE(session->server_info().read_only);
  // The write stands second in the batch, so looking at the first statement alone would let it
  // through. The whole batch is refused, including the harmless SELECT.
  auto refused = session->execute("SELECT 1; UPDATE t SET a = 1", {}, 10, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::permission);
  EXPECT_EQ(refused.error().message, "This connection is read-only.");
  EXPECT_TRUE(session->execute("SELECT n FROM numbers(1)", {}, 10, 0));
  // The list stays empty although a SELECT has just run, so a plain SELECT is not logged as an rpc
  // request.
  EXPECT_EQ(fake.texts("rpc", "sql").size(), 0u);
}

TEST(SqlServerPool, StreamsInBatchesAndSwitchesDatabases) {
  FakeServer fake({}, kScript);
  ConnectRequest request = fake.request();
  // With a single slot all the calls below share one pooled connection, which makes the number of
  // database switches predictable.
  request.config.options.pool_size = 1;
  auto session = open_session(request);
  ASSERT_TRUE(session);
  struct Case {
    std::uint32_t rows;
    std::vector<std::size_t> batches;
  };
  // 2500 rows come as two full batches and the remaining 500. Exactly 1000 rows give a full batch
  // and then an empty one, and no rows give a single empty one, so a sink can rely on being called
  // at least once.
  const Case cases[] = {{2500, {1000, 1000, 500}}, {0, {0}}, {1000, {1000, 0}}};
  for (const auto& c : cases) {
    std::vector<std::size_t> batches;
    auto count = session->stream_rows("", fmt::format("SELECT n FROM numbers({})", c.rows), {},
                                      [&](std::span<const ColumnMeta> columns, std::vector<CellRow>& batch) -> Result<void> {
                                        EXPECT_EQ(columns.size(), 1u);
                                        batches.push_back(batch.size());
                                        return {};
                                      });
    ASSERT_TRUE(count) << count.error().message;
    EXPECT_EQ(*count, c.rows);
    EXPECT_EQ(batches, c.batches);
  }
  // The second "shop" finds the connection already there and needs no switch. The name a]b tests
  // the quoting, where a closing bracket is doubled, and then fails because the fake has no such
  // database.
  for (const char* database : {"shop", "shop", "tempdb", "a]b"}) {
    auto page = session->query_page(database, "SELECT n FROM numbers(2)", {}, CellLimits{});
    if (std::string_view(database) == "a]b") {
      ASSERT_FALSE(page);
      EXPECT_EQ(page.error().kind, ErrorKind::not_found);
      continue;
    }
    ASSERT_TRUE(page) << page.error().message;
    EXPECT_EQ(page->rows.size(), 2u);
  }
  std::vector<std::string> used;
  // Three switches for four calls. The streams before them named no database and caused none, as
  // the connection was still in the one of the login.
  for (const auto& sql : fake.texts("batch", "sql")) {
    if (sql.starts_with("USE ")) used.push_back(sql);
  }
  EXPECT_EQ(used, (std::vector<std::string>{"USE [shop]", "USE [tempdb]", "USE [a]]b]"}));
  // The empty name comes right after a failed switch and a stay in tempdb, so the connection has
  // to serve the login's database again.
  auto bad = session->query_page("", "SELECT bad", {}, CellLimits{});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, "208");
  // A server error leaves the connection in the pool.
  EXPECT_TRUE(session->query_page("", "SELECT n FROM numbers(1)", {}, CellLimits{}));
  // Unlike the cells of a page, catalogue values are plain optional texts, so the NULL in the
  // second row is an empty optional and not the word NULL.
  auto rows = session->catalog_rows("", "SELECT * FROM typed");
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0][1], "caf\xc3\xa9");
  EXPECT_EQ((*rows)[1][1], std::nullopt);
}

}  // namespace
}  // namespace cv::sqlserver
