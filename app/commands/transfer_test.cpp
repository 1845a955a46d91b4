// export_data, import_preview and import_data end to end against real
// engines: the SQLite engine on a file of the test's folder, and the test
// services' PostgreSQL and MariaDB when they run. Exported files are read
// back, an SQL script is run back into the engine, a cancelled export leaves
// the older file whole, a FIFO is refused; imported rows are counted on the
// server.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/commands/query_test_util.hpp"
#include "app/shell/close_guard.hpp"
#include "app/state/app_state.hpp"
#include "app/state/engine_registry.hpp"
#include "app/state/live_session.hpp"
#include "app/state/transfers.hpp"
#include "core/engine/engine.hpp"
#include "core/fs/fs_test_util.hpp"
#include "core/sql/split_statements.hpp"
#include "core/sql/statement_utils.hpp"
#include "core/testing/private_tmpfs.hpp"
#include "engines/mysql/factory.hpp"
#include "engines/postgres/factory.hpp"

namespace cv::app {
namespace {

using testing::SqliteCommands;

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

std::vector<std::string> entries(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

struct Engine {
  const char* name;
  // The schema the test table lives in (none for SQLite, the scratch
  // database for MariaDB).
  EngineKind kind;
};

// Named so in test names, not by its bytes.
void PrintTo(const Engine& value, std::ostream* out) { *out << value.name; }

class ExportCommand : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    auto& fixture = db_.commands.fixture;
    out_dir_ = fixture.folder.path() / "out";
    std::filesystem::create_directory(out_dir_);
    switch (GetParam().kind) {
      case EngineKind::sqlite:
        session_ = db_.open_local();
        object_ = R"({"kind":"table","database":"main","schema":null,"name":"cv_export_t"})";
        table_ = "cv_export_t";
        break;
      case EngineKind::postgres: {
        const std::string port = env_text("CV_PG_PORT");
        if (port.empty()) {
          skip("CV_PG_PORT");
          return;
        }
        ConnectRequest request;
        request.config.engine = EngineKind::postgres;
        request.config.host = env_text("CV_PG_HOST").empty() ? "127.0.0.1" : env_text("CV_PG_HOST");
        request.config.port = static_cast<std::uint16_t>(std::stoi(port));
        request.config.database = "postgres";
        request.config.username = "postgres";
        request.config.ssl_mode = SslMode::disable;
        attach(request);
        schema_ = fmt::format("cv_export_{}", ::getpid());
        run_ok(fmt::format("drop schema if exists {0} cascade; create schema {0}", schema_));
        object_ = fmt::format(
            R"({{"kind":"table","database":"postgres","schema":"{}","name":"t"}})", schema_);
        table_ = schema_ + ".t";
        break;
      }
      default: {
        const std::string port = env_text("CV_MARIADB_PORT");
        if (env_text("CV_MARIADB_HOST").empty() || port.empty()) {
          skip("CV_MARIADB_HOST");
          return;
        }
        ConnectRequest request;
        request.config.engine = EngineKind::mariadb;
        request.config.host = env_text("CV_MARIADB_HOST");
        request.config.port = static_cast<std::uint16_t>(std::stoi(port));
        request.config.username = env_text("CV_MARIADB_USER");
        request.config.ssl_mode = SslMode::disable;
        request.config.connect_timeout_secs = 10;
        request.password = env_text("CV_MARIADB_PASSWORD");
        attach(request);
        schema_ = fmt::format("cv_export_{}", ::getpid());
        run_ok(fmt::format("drop database if exists {0}; create database {0}", schema_));
        object_ =
            fmt::format(R"({{"kind":"table","database":"{}","schema":null,"name":"t"}})", schema_);
        table_ = schema_ + ".t";
        break;
      }
    }
    if (IsSkipped() || HasFatalFailure()) return;
    run_ok("create table " + table_ +
           " (id int primary key, name varchar(20), note varchar(20) null)");
    run_ok("insert into " + table_ +
           " values (1, 'a,b', null), (2, 'say \"hi\"', 'x'), (3, 'caf\xc3\xa9', '')");
  }

  void TearDown() override {
    if (session_.empty() || GetParam().kind == EngineKind::sqlite) return;
    run_ok(GetParam().kind == EngineKind::postgres ? "drop schema if exists " + schema_ + " cascade"
                                                   : "drop database if exists " + schema_);
    if (auto live = db_.commands.fixture.state->remove_session(session_)) {
      (void)live->session()->close();
    }
  }

  // The caller returns right after: the set-up goes no further without the server.
  void skip(const char* variable) {
    if (env_text("CI") == "true") FAIL() << variable << " is not set";
    GTEST_SKIP() << variable << " is not set (run through scripts/services.sh)";
  }

  void attach(const ConnectRequest& request) {
    auto factory = request.config.engine == EngineKind::postgres
                       ? postgres::make_postgres_factory(EngineKind::postgres)
                       : mysql::make_mysql_factory(EngineKind::mariadb);
    request_ = request;
    auto engine = factory->connect(request);
    ASSERT_TRUE(engine) << engine.error().message;
    auto& fixture = db_.commands.fixture;
    // Statements look their connection up for its guards.
    ConnectionDraft draft;
    draft.name = GetParam().name;
    draft.config = request.config;
    auto saved = fixture.state->store()->insert_connection(draft, false, {});
    ASSERT_TRUE(saved) << saved.error().message;
    session_ = GetParam().name;
    fixture.state->insert_session(session_,
                                  new_live_session(saved->id, *engine, nullptr, 0, *fixture.clock));
  }

  // Test set-up straight through the engine, one statement at a time, past
  // the confirmation a DROP would ask the user for.
  void run_ok(const std::string& script) {
    auto live = db_.commands.fixture.state->get_session(session_);
    ASSERT_TRUE(live) << live.error().message;
    for (const auto& info : analyze_statements(script, live->engine().dialect().flavor())) {
      const std::string_view sql = statement_text(script, info);
      auto done = live->engine().execute(sql, {}, 100, 60);
      ASSERT_TRUE(done) << sql << ": " << done.error().message;
    }
  }

  std::string args(const std::string& source, std::string_view format, const std::string& path,
                   std::string_view options = "null", std::string_view job = "job-1",
                   bool replace = false) {
    return fmt::format(
        R"({{"sessionId":{},"source":{},"format":"{}","options":{},"path":{},"jobId":"{}","replace":{}}})",
        SqliteCommands::quoted(session_), source, format, options, SqliteCommands::quoted(path),
        job, replace);
  }
  std::string table_source() const {
    return R"({"type":"table","object":)" + object_ +
           R"(,"sort":[{"column":"id","descending":false}]})";
  }
  std::string query_source(std::string_view sql) const {
    return R"({"type":"query","sql":)" + SqliteCommands::quoted(sql) + "}";
  }
  std::string path(std::string_view name) const { return (out_dir_ / std::string(name)).string(); }

  // The message of a command that must fail.
  std::string refused(const std::string& arguments) {
    CommandOutcome outcome = db_.commands.call("export_data", arguments);
    EXPECT_FALSE(outcome.ok) << outcome.json;
    auto error = json::parse(outcome.json);
    if (!error || error->find("message") == nullptr) return outcome.json;
    return error->find("message")->as_string();
  }

  // A connection of its own that holds locks on the test table, and the
  // statement that counts the statements waiting on them.
  struct Locker {
    std::shared_ptr<EngineSession> session;
    std::string waiting;
    void run(const std::string& sql) const {
      auto done = session->execute(sql, {}, 10, 60);
      EXPECT_TRUE(done) << sql << ": " << done.error().message;
    }
  };
  std::optional<Locker> locker() {
    const bool postgres = GetParam().kind == EngineKind::postgres;
    auto factory = postgres ? postgres::make_postgres_factory(EngineKind::postgres)
                            : mysql::make_mysql_factory(EngineKind::mariadb);
    auto connected = factory->connect(request_);
    EXPECT_TRUE(connected) << connected.error().message;
    if (!connected) return std::nullopt;
    auto id = (*connected)->execute(postgres ? "select pg_backend_pid()" : "select connection_id()", {}, 1, 60);
    EXPECT_TRUE(id && id->page) << (id ? "no rows" : id.error().message);
    if (!id || !id->page) return std::nullopt;
    const std::string locker_id = cell_display_text(id->page->rows.at(0).at(0)).value_or("");
    return Locker{*connected,
                  postgres ? fmt::format("select count(*) from pg_stat_activity where {} = any(pg_blocking_pids(pid))",
                                         locker_id)
                           : fmt::format("select count(*) from information_schema.processlist where state like "
                                         "'Waiting for%lock%' and info like '%{}%'",
                                         schema_)};
  }

  SqliteCommands db_;
  ConnectRequest request_;
  std::string session_;
  std::string object_;
  std::string schema_;
  std::string table_;
  std::filesystem::path out_dir_;
};

TEST_P(ExportCommand, ATableToCsvReadsBackAndNothingIsLeftBeside) {
  const std::string file = path("t.csv");
  json::Value reply = db_.ok("export_data", args(table_source(), "csv", file));
  EXPECT_EQ(reply.find("rows")->as_int(), 3);
  // NULL is the empty field, the empty text two quotes.
  const std::string expected =
      "id,name,note\n1,\"a,b\",\n2,\"say \"\"hi\"\"\",x\n3,caf\xc3\xa9,\"\"\n";
  EXPECT_EQ(slurp(file), expected);
  EXPECT_EQ(reply.find("bytes")->as_int(), static_cast<std::int64_t>(expected.size()));
  EXPECT_EQ(entries(out_dir_), std::vector<std::string>{"t.csv"});
  EXPECT_FALSE(db_.commands.fixture.state->transfers().is_registered("job-1"));

  // Python's own reader agrees on the fields.
  const std::string check = fmt::format(
      "/usr/bin/python3 -c \"import csv,sys; rows=list(csv.reader(open(sys.argv[1], newline='', "
      "encoding='utf-8'))); sys.exit(0 if rows[2]==['2','say \\\"hi\\\"','x'] and len(rows)==4 "
      "else 1)\" {}",
      file);
  EXPECT_EQ(std::system(check.c_str()), 0);
}

TEST_P(ExportCommand, AQueryToJsonAndAnSqlScriptThatRunsBack) {
  const std::string json_file = path("q.json");
  json::Value reply =
      db_.ok("export_data",
             args(query_source("select id, name from " + table_ + " where id < 3 order by id"),
                  "json", json_file));
  EXPECT_EQ(reply.find("rows")->as_int(), 2);
  EXPECT_EQ(
      slurp(json_file),
      "[\n  {\"id\":\"1\",\"name\":\"a,b\"},\n  {\"id\":\"2\",\"name\":\"say \\\"hi\\\"\"}\n]\n");

  const std::string copy =
      GetParam().kind == EngineKind::sqlite ? "cv_export_copy" : schema_ + "_copy";
  const std::string sql_file = path("t.sql");
  db_.ok("export_data", args(table_source(), "sql_insert", sql_file,
                             R"({"sql_batch_rows":2,"sql_table":")" + copy + R"("})"));
  const std::string script = slurp(sql_file);
  // A MariaDB script names its character set first, turns the server's
  // NO_BACKSLASH_ESCAPES off for its statements and puts the mode back; a
  // PostgreSQL one turns standard_conforming_strings on.
  EXPECT_EQ(std::count(script.begin(), script.end(), ';'),
            GetParam().kind == EngineKind::mariadb ? 6 : GetParam().kind == EngineKind::postgres ? 3 : 2)
      << script;
  // MariaDB names the copy's database through the session's default.
  const std::string copy_table =
      GetParam().kind == EngineKind::postgres ? "public.\"" + copy + "\"" : "`" + copy + "`";
  if (GetParam().kind == EngineKind::mariadb) run_ok("use " + schema_);
  run_ok("create table " +
         (GetParam().kind == EngineKind::sqlite ? "\"" + copy + "\"" : copy_table) +
         " (id int, name varchar(20), note varchar(20) null)");
  run_ok(script);
  const std::string counted =
      GetParam().kind == EngineKind::sqlite ? "\"" + copy + "\"" : copy_table;
  EXPECT_EQ(db_.scalar(session_, "select count(*) from " + counted + " where note is null"), "1");
  EXPECT_EQ(db_.scalar(session_, "select name from " + counted + " where id = 2"), "say \"hi\"");
  if (GetParam().kind == EngineKind::postgres) run_ok("drop table " + copy_table);
}

// The workbook read back by openpyxl (Debian's python3-openpyxl).
TEST_P(ExportCommand, ATableToXlsxReadsBackTyped) {
  if (std::system("/usr/bin/python3 -c 'import openpyxl' 2>/dev/null") != 0) {
    if (env_text("CI") == "true") FAIL() << "python3-openpyxl is not installed";
    GTEST_SKIP() << "python3-openpyxl is not installed";
  }
  const std::string file = path("t.xlsx");
  json::Value reply = db_.ok("export_data", args(table_source(), "xlsx", file));
  EXPECT_EQ(reply.find("rows")->as_int(), 3);
  EXPECT_EQ(entries(out_dir_), std::vector<std::string>{"t.xlsx"});
  const std::string read = path("read.txt");
  const std::string command = fmt::format(
      "/usr/bin/python3 -c \"import sys, openpyxl; ws = "
      "openpyxl.load_workbook(sys.argv[1]).active; "
      "[print(repr(r)) for r in ws.iter_rows(values_only=True)]\" {} > {}",
      file, read);
  ASSERT_EQ(std::system(command.c_str()), 0);
  // An empty text leaves its cell empty, as the workbook writer does.
  EXPECT_EQ(slurp(read),
            "('id', 'name', 'note')\n(1, 'a,b', None)\n(2, 'say \"hi\"', 'x')\n(3, 'caf\xc3\xa9', "
            "None)\n");
}

TEST_P(ExportCommand, RefusalsFinishTheJobAndLeaveNoFile) {
  const std::string file = path("x.csv");
  EXPECT_EQ(refused(args(table_source(), "csv", "relative.csv")),
            "Choose a file with the file dialog.");
  const std::string missing = path("no such folder/x.csv");
  EXPECT_EQ(refused(args(table_source(), "csv", missing)),
            "Cannot write " + missing + ": No such file or directory");
  EXPECT_EQ(refused(args(query_source("select 1; select 2"), "csv", file)),
            "Export a single statement at a time.");
  EXPECT_EQ(refused(args(query_source(""), "csv", file)), "Export a single statement at a time.");
  EXPECT_EQ(refused(args(query_source("delete from " + table_), "csv", file)),
            "Only read-only statements can be exported.");
  EXPECT_EQ(refused(args(R"({"type":"keys","request":{"database":0,"count":10}})", "csv", file)),
            "This engine has no keys.");
  EXPECT_EQ(refused(args(R"({"type":"documents","request":{"object":)" + object_ +
                             R"(,"filter":"","projection":"","sort":"","limit":10}})",
                         "csv", file)),
            "This engine has no documents.");
  EXPECT_EQ(
      refused(args(
          R"({"type":"rows","columns":[{"name":"a","type_name":"text","numeric":false}],"rows":[[{"kind":"text","value":"ab","truncated":true}]]})",
          "csv", file)),
      "Some selected values were shortened for display. Export the table or query instead "
      "to get full values.");
  EXPECT_THAT(refused(args(table_source(), "csv", file, R"({"quote":"'","quote":"'"})")),
              ::testing::HasSubstr("duplicate field `quote`"));
  EXPECT_THAT(refused(args(table_source(), "csv", file, R"({"encoding":"utf-8"})")),
              ::testing::HasSubstr("unknown variant"));
  EXPECT_FALSE(db_.commands.fixture.state->transfers().is_registered("job-1"));
  EXPECT_TRUE(entries(out_dir_).empty());
}

// Values past every display limit, whole through each export format: a
// text of 3 MB, a binary value past the head, 64-bit integers past 2^53,
// long decimals, a float4 0.1, dates past the usual years, a deep and wide
// document, a text holding NUL. CSV and JSON files must hold each value's
// text; an SQL script run into a copy must give the server equal values.
// A value the engine cannot give exactly (`lossy`) is written as `text`
// and the export's reply says so.
struct WholeValue {
  const char* column;
  const char* type;
  std::string literal;
  std::string text;
  bool document = false;
  bool lossy = false;
};

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// A document nested `depth` deep and then 3000 numbers wide, with the
// separator the server writes between array items.
std::string deep_and_wide(std::size_t depth, std::string_view separator) {
  std::string out = "[" + repeated("[", depth) + "1" + repeated("]", depth);
  for (int i = 1; i <= 3000; ++i) out += fmt::format("{}{}", separator, i);
  return out + "]";
}

// A value whose text is its own literal.
WholeValue bare(const char* column, const char* type, std::string value) {
  return {column, type, value, value};
}

std::vector<WholeValue> whole_values(EngineKind kind) {
  const std::string long_text = repeated("ab", 1500000) + "\xc3\xa9";
  std::vector<WholeValue> values;
  switch (kind) {
    case EngineKind::postgres: {
      const std::string doc = deep_and_wide(60, ", ");
      values = {
          {"t", "text", "repeat('ab', 1500000) || '\xc3\xa9'", long_text},
          {"b", "bytea", "decode(repeat('00ff', 600), 'hex')", "\\x" + repeated("00ff", 600)},
          bare("i", "bigint", "9223372036854775807"),
          bare("n", "numeric", "123456789012345678901234567890.123456789012345"),
          bare("f", "real", "0.1"),
          // Years before 1 AD and past 9999 are written as PostgreSQL reads
          // them back: BC after the value, no sign.
          {"d", "date", "'4713-01-01 BC'", "4713-01-01 BC"},
          {"z", "date", "'0001-01-01 BC'", "0001-01-01 BC"},
          {"e", "timestamptz", "'12345-06-07 01:02:03.456789+00'", "12345-06-07T01:02:03.456789+00:00"},
          {"w", "timestamptz", "'0044-03-15 10:00:00+00 BC'", "0044-03-15T10:00:00+00:00 BC"},
          {"j", "jsonb", "'" + doc + "'", doc, true},
      };
      break;
    }
    case EngineKind::mariadb: {
      const std::string doc = deep_and_wide(30, ", ");
      values = {
          {"t", "longtext", "concat(repeat('ab', 1500000), '\xc3\xa9')", long_text},
          {"b", "longblob", "unhex(repeat('00ff', 600))", "\\x" + repeated("00ff", 600)},
          bare("i", "bigint unsigned", "18446744073709551615"),
          bare("n", "decimal(65,30)", "12345678901234567890123456789012345.123456789012345678901234567890"),
          bare("f", "float", "0.1"),
          {"d", "date", "'0000-00-00'", "0000-00-00"},
          {"x", "text", "concat('a', char(0), 'b')", std::string("a\0b", 3)},
          {"j", "json", "'" + doc + "'", doc, true},
      };
      break;
    }
    default: {
      const std::string doc = deep_and_wide(60, ",");
      values = {
          {"t", "text", "replace(hex(zeroblob(1500000)), '00', 'ab') || '\xc3\xa9'", long_text},
          {"b", "blob", "zeroblob(1200)", "\\x" + repeated("00", 1200)},
          bare("i", "integer", "9223372036854775807"),
          bare("f", "real", "0.1"),
          {"x", "text", "cast(x'610062' as text)", std::string("a\0b", 3)},
          {"u", "text", "cast(x'61ff62' as text)", "a\xef\xbf\xbd" "b", false, true},
          {"j", "json", "'" + doc + "'", doc, true},
      };
      break;
    }
  }
  return values;
}

// The fields of one CSV record that ends the text.
std::vector<std::string> csv_fields(std::string_view record) {
  std::vector<std::string> fields(1);
  bool quoted = false;
  for (std::size_t i = 0; i < record.size(); ++i) {
    const char c = record[i];
    if (quoted) {
      if (c == '"' && i + 1 < record.size() && record[i + 1] == '"') {
        fields.back() += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        fields.back() += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      fields.emplace_back();
    } else if (c != '\n') {
      fields.back() += c;
    }
  }
  return fields;
}

TEST_P(ExportCommand, EveryFormatCarriesValuesPastTheDisplayLimitsWhole) {
  const std::vector<WholeValue> values = whole_values(GetParam().kind);
  std::string columns = "id int primary key";
  std::string literals = "1";
  for (const WholeValue& v : values) {
    columns += fmt::format(", {} {}", v.column, v.type);
    literals += ", " + v.literal;
  }
  const std::string whole = schema_.empty() ? "cv_whole" : schema_ + ".whole";
  run_ok(fmt::format("create table {} ({})", whole, columns));
  run_ok(fmt::format("insert into {} values ({})", whole, literals));
  const std::string object =
      GetParam().kind == EngineKind::sqlite
          ? std::string(R"({"kind":"table","database":"main","schema":null,"name":"cv_whole"})")
      : GetParam().kind == EngineKind::postgres
          ? fmt::format(R"({{"kind":"table","database":"postgres","schema":"{}","name":"whole"}})", schema_)
          : fmt::format(R"({{"kind":"table","database":"{}","schema":null,"name":"whole"}})", schema_);
  const std::string source = R"({"type":"table","object":)" + object + "}";
  const bool lossy =
      std::any_of(values.begin(), values.end(), [](const WholeValue& v) { return v.lossy; });
  const auto expect_notices = [&](const json::Value& reply) {
    const auto& notices = reply.find("notices")->as_array();
    EXPECT_EQ(notices.size(), lossy ? 1U : 0U) << json::to_json(reply);
    if (lossy && !notices.empty()) {
      EXPECT_THAT(notices.front().as_string(), ::testing::HasSubstr("not valid UTF-8"));
    }
  };

  const std::string csv_file = path("whole.csv");
  expect_notices(db_.ok("export_data", args(source, "csv", csv_file, R"({"header":false})")));
  const std::vector<std::string> fields = csv_fields(slurp(csv_file));
  ASSERT_EQ(fields.size(), values.size() + 1);
  for (std::size_t i = 0; i < values.size(); ++i) {
    SCOPED_TRACE(fmt::format("csv {}", values[i].column));
    EXPECT_TRUE(fields[i + 1] == values[i].text)
        << fields[i + 1].size() << " bytes against " << values[i].text.size() << ": " << fields[i + 1].substr(0, 40);
  }

  const std::string json_file = path("whole.json");
  expect_notices(db_.ok("export_data", args(source, "json", json_file)));
  auto doc = json::parse(slurp(json_file));
  ASSERT_TRUE(doc) << doc.error().message;
  ASSERT_EQ(doc->as_array().size(), 1U);
  const json::Value& row = doc->as_array().front();
  for (const WholeValue& v : values) {
    SCOPED_TRACE(fmt::format("json {}", v.column));
    const json::Value* member = row.find(v.column);
    ASSERT_NE(member, nullptr);
    if (v.document && !member->is_string()) {
      auto expected = json::parse(v.text);
      ASSERT_TRUE(expected);
      EXPECT_TRUE(json::to_json(*member) == json::to_json(*expected));
    } else {
      EXPECT_TRUE(member->as_string() == v.text)
          << member->as_string().size() << " bytes against " << v.text.size();
    }
  }

  // The Excel library takes C strings: a text holding NUL is refused, not cut.
  if (GetParam().kind != EngineKind::postgres) {
    EXPECT_EQ(refused(args(query_source("select x from " + whole), "xlsx", path("whole.xlsx"))),
              "A value holds the NUL character, which an Excel cell cannot hold. Export CSV "
              "instead.");
  }

  const std::string copy =
      GetParam().kind == EngineKind::sqlite ? "cv_whole_copy" : schema_ + "_whole_copy";
  const std::string sql_file = path("whole.sql");
  expect_notices(
      db_.ok("export_data", args(source, "sql_insert", sql_file, R"({"sql_table":")" + copy + R"("})")));
  const std::string copy_table = GetParam().kind == EngineKind::postgres ? "public.\"" + copy + "\""
                                 : GetParam().kind == EngineKind::mariadb ? "`" + copy + "`"
                                                                          : "\"" + copy + "\"";
  if (GetParam().kind == EngineKind::mariadb) run_ok("use " + schema_);
  run_ok(fmt::format("create table {} ({})", copy_table, columns));
  run_ok(slurp(sql_file));
  for (const WholeValue& v : values) {
    if (v.lossy) continue;
    SCOPED_TRACE(fmt::format("sql_insert {}", v.column));
    EXPECT_EQ(db_.scalar(session_, fmt::format("select count(*) from {} a join {} b on a.id = b.id "
                                               "where a.{} = b.{}",
                                               whole, copy_table, v.column, v.column)),
              "1");
  }
  if (GetParam().kind == EngineKind::postgres) run_ok("drop table " + copy_table);
}

// The program ends (a signal, a close) while an export waits on a table
// another connection holds locked: the server is told to stop the export's
// statement, and the export ends within the stop's bound, not when the lock
// goes.
TEST_P(ExportCommand, AnExportWaitingOnALockIsStoppedOnTheServerWhenTheProgramEnds) {
  if (GetParam().kind == EngineKind::sqlite) GTEST_SKIP() << "SQLite waits on no server";
  const bool postgres = GetParam().kind == EngineKind::postgres;
  const std::optional<Locker> held_by = locker();
  ASSERT_TRUE(held_by);
  auto run_locker = [&](const std::string& sql) { held_by->run(sql); };
  // Released at the end of each case whatever failed, so no export is left
  // waiting on it.
  struct Held {
    std::function<void()> release;
    ~Held() { release(); }
  };
  // The statements that wait on the server for the lock this test holds.
  const std::string& waiting = held_by->waiting;
  struct Case {
    std::string source;
    std::string format;
  };
  const std::vector<Case> cases = {{table_source(), "csv"},
                                   {query_source("select * from " + table_), "xlsx"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    if (postgres) {
      run_locker("begin");
      run_locker("lock table " + table_ + " in access exclusive mode");
    } else {
      run_locker("lock tables " + table_ + " write");
    }
    const std::string file = path("locked." + c.format);
    std::future<CommandOutcome> exporting = std::async(std::launch::async, [&] {
      return db_.commands.call("export_data", args(c.source, c.format, file, "null", "locked-" + c.format));
    });
    const Held held{[&] { run_locker(postgres ? "rollback" : "unlock tables"); }};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (db_.scalar(session_, waiting) == "0" && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(db_.scalar(session_, waiting), "1") << "the export never waited on the lock";

    const auto stopping = std::chrono::steady_clock::now();
    EXPECT_THAT(CloseGuard(db_.commands.fixture.state).stop_jobs(std::chrono::seconds(3)),
                ::testing::ElementsAre("An export to locked." + c.format));
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::milliseconds(2500))
        << "the stop waited for its bound";
    ASSERT_EQ(exporting.wait_for(std::chrono::seconds(2)), std::future_status::ready)
        << "the export waited on the lock past the program's end";
    // Told, the server ends the statement at once; a second is its margin.
    const auto told = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (db_.scalar(session_, waiting) != "0" && std::chrono::steady_clock::now() < told) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(db_.scalar(session_, waiting), "0") << "the server still runs the export's statement";
    const CommandOutcome outcome = exporting.get();
    EXPECT_FALSE(outcome.ok) << outcome.json;
    EXPECT_THAT(outcome.json, ::testing::HasSubstr("cancelled")) << outcome.json;
    EXPECT_EQ(entries(out_dir_), std::vector<std::string>{}) << "a partial file was left";
  }
}

// A table export looks at the table before its rows; another session's
// lock holds that look on the server as it would the rows. The export's
// cancel ends it at once in the program's own words, the statement time-out
// the user set a little after it, and in both the server's statement is
// gone too rather than left on the lock once the program gave it up.
TEST_P(ExportCommand, ALookAtALockedTableEndsAtTheCancelOrTheTimeOutOnTheServerToo) {
  using namespace std::chrono_literals;
  if (GetParam().kind == EngineKind::sqlite) GTEST_SKIP() << "SQLite waits on no server";
  const bool postgres = GetParam().kind == EngineKind::postgres;
  const std::optional<Locker> held_by = locker();
  ASSERT_TRUE(held_by);
  auto run_locker = [&](const std::string& sql) { held_by->run(sql); };
  const std::string& waiting = held_by->waiting;
  // Short beside the connect time-out (10 s), whose bound the explorer's
  // own reads keep.
  ASSERT_TRUE(db_.commands.call("save_settings", R"({"settings":{"timeout_secs":2}})").ok);
  struct Case {
    const char* name;
    bool cancel;
    std::chrono::milliseconds within;
    const char* kind;
    // A query's rows rather than the table's: no look at the table first,
    // the statement itself waits.
    bool query = false;
  };
  const Case cases[] = {{"cancelled", true, 1500ms, "cancelled"},
                        {"timed out", false, 4500ms, "timeout"},
                        {"a query timed out", false, 4500ms, "timeout", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (postgres) {
      run_locker("begin");
      run_locker("lock table " + table_ + " in access exclusive mode");
    } else {
      run_locker("lock tables " + table_ + " write");
    }
    struct Held {
      std::function<void()> release;
      ~Held() { release(); }
    } held{[&] { run_locker(postgres ? "rollback" : "unlock tables"); }};
    const std::string file = path("held.csv");
    const auto started = std::chrono::steady_clock::now();
    std::future<CommandOutcome> exporting = std::async(std::launch::async, [&] {
      return db_.commands.call("export_data", args(c.query ? query_source("select * from " + table_) : table_source(),
                                                   "csv", file, "null", "held"));
    });
    while (db_.scalar(session_, waiting) == "0" && std::chrono::steady_clock::now() - started < 10s) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_NE(db_.scalar(session_, waiting), "0") << "the export never waited on the lock";
    auto from = started;
    if (c.cancel) {
      from = std::chrono::steady_clock::now();
      EXPECT_TRUE(db_.commands.fixture.state->transfers().cancel("held"));
    }
    const bool ended =
        exporting.wait_for(c.within - (std::chrono::steady_clock::now() - from)) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the export waited past its bound";
    const auto told = std::chrono::steady_clock::now() + 1s;
    while (ended && db_.scalar(session_, waiting) != "0" && std::chrono::steady_clock::now() < told) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(db_.scalar(session_, waiting), "0") << "the server still runs the export's statement";
    held.release();
    held.release = [] {};
    const CommandOutcome outcome = exporting.get();
    ASSERT_FALSE(outcome.ok) << outcome.json;
    auto error = json::parse(outcome.json);
    ASSERT_TRUE(error) << outcome.json;
    EXPECT_EQ(error->find("kind")->as_string(), c.kind) << outcome.json;
    if (c.cancel) {
      EXPECT_EQ(error->find("message")->as_string(), "The transfer was cancelled.") << outcome.json;
    } else {
      // The time-out the user set, and the table it waited for, named one
      // way whatever the source (quoted only where needed). MariaDB does not
      // say which table a query waits for: no table is guessed.
      const std::string waited =
          c.query && !postgres
              ? std::string("The statement waited longer than 2 s for a lock another session holds on a table the "
                            "query reads, and was stopped.")
              : fmt::format("The statement waited longer than 2 s for the table {}, which another session holds",
                            table_);
      EXPECT_THAT(error->find("message")->as_string(), ::testing::HasSubstr(waited)) << outcome.json;
      EXPECT_THAT(error->find("action")->as_string(), ::testing::HasSubstr("End that session")) << outcome.json;
      EXPECT_THAT(outcome.json, ::testing::Not(::testing::HasSubstr("Narrow the query"))) << outcome.json;
      // The session's own connection was never lost.
      EXPECT_THAT(outcome.json, ::testing::Not(::testing::HasSubstr("Reconnect"))) << outcome.json;
      // The server answered all along: it is not called stopped.
      EXPECT_THAT(outcome.json, ::testing::Not(::testing::HasSubstr("check that the server is running")));
    }
    EXPECT_EQ(entries(out_dir_), std::vector<std::string>{}) << "a partial file was left";
  }
}

TEST_P(ExportCommand, AFifoTargetIsRefusedWithoutWaiting) {
  const std::string fifo = path("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(refused(args(table_source(), "csv", fifo)), fifo + " is not a regular file.");
}

TEST_P(ExportCommand, GridRowsExportWholeBinaryAndAnEmptyResultGivesAHeaderOnly) {
  const std::string rows_file = path("rows.csv");
  db_.ok(
      "export_data",
      args(
          R"({"type":"rows","columns":[{"name":"b","type_name":"bytea","numeric":false}],"rows":[[{"kind":"binary","length":2,"head_hex":"00ff"}]]})",
          "csv", rows_file, R"({"header":false})"));
  EXPECT_EQ(slurp(rows_file), "\\x00ff\n");
  const std::string empty = path("empty.csv");
  json::Value reply = db_.ok(
      "export_data",
      args(query_source("select id, name from " + table_ + " where id > 100"), "csv", empty));
  EXPECT_EQ(reply.find("rows")->as_int(), 0);
  const std::string text = slurp(empty);
  // Engines that send no chunk for an empty result leave the header out.
  EXPECT_TRUE(text == "id,name\n" || text == "\"\"\n") << text;
}

// Exporting over a private file keeps it private: the new file gets the
// mode and group of the one it replaces.
TEST_P(ExportCommand, AReplacedFileKeepsItsModeAndGroup) {
  struct Case {
    mode_t mode;
    bool other_group;
  };
  const Case cases[] = {{0600, false}, {0640, true}, {0604, false}};
  for (const std::string_view format : {"csv", "json", "xlsx", "sql_insert"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{} {:o}", format, c.mode));
      const std::string file = path("private.out");
      std::filesystem::remove(file);
      std::ofstream(file) << "old";
      ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
      gid_t group = ::getgid();
      // Only root may give a file a group it is not in.
      if (c.other_group && ::geteuid() == 0) {
        group = 4242;
        ASSERT_EQ(::chown(file.c_str(), static_cast<uid_t>(-1), group), 0);
      }
      db_.ok("export_data", args(table_source(), format, file, "null", "job-1", true));
      struct stat info {};
      ASSERT_EQ(::stat(file.c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 07777, c.mode);
      EXPECT_EQ(info.st_gid, group);
      EXPECT_GT(info.st_size, 3);
    }
  }
  EXPECT_EQ(entries(out_dir_), std::vector<std::string>{"private.out"});
}

INSTANTIATE_TEST_SUITE_P(Engines, ExportCommand,
                         ::testing::Values(Engine{"SQLite", EngineKind::sqlite},
                                           Engine{"PostgreSQL", EngineKind::postgres},
                                           Engine{"MariaDB", EngineKind::mariadb}),
                         [](const auto& info) { return std::string(info.param.name); });

// A cancel while a large result streams: the reply is the cancellation, the
// file that stood at the path is untouched and no partial file remains.
class ExportCancel : public ExportCommand {
 protected:
  // A query whose rows go on far longer than any test waits.
  std::string endless_rows() const {
    return GetParam().kind == EngineKind::postgres
               ? "select g, repeat('x', 100) from generate_series(1, 50000000) g"
               : "with recursive s(n) as (select 1 union all select n + 1 from s where n < 50000000) "
                 "select n, "
                 "'xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx' from s";
  }
  // Until the first progress event of job "big" says rows are being written;
  // false when none came within a minute.
  bool rows_are_written() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& [name, payload] : db_.commands.fixture.events.events()) {
        if (name == "transfer-progress" && payload.find("\"big\"") != std::string::npos) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
};

TEST_P(ExportCancel, KeepsTheOlderFileWhole) {
  const std::string file = path("big.csv");
  { std::ofstream(file) << "older export\n"; }
  CommandOutcome outcome;
  std::thread runner([&] {
    outcome = db_.commands.call("export_data", args(query_source(endless_rows()), "csv", file, "null", "big", true));
  });
  // The first progress event says rows are being written.
  ASSERT_TRUE(rows_are_written());
  // A page loaded now (the one that started it reloaded) finds the job.
  CommandOutcome running = db_.commands.call("running_transfers");
  ASSERT_TRUE(running.ok) << running.json;
  auto listed = json::parse(running.json);
  ASSERT_TRUE(listed && listed->as_array().size() == 1) << running.json;
  const json::Value& job = listed->as_array().front();
  EXPECT_EQ(job.find("job_id")->as_string(), "big");
  EXPECT_EQ(job.find("kind")->as_string(), "export");
  EXPECT_EQ(job.find("label")->as_string(), "An export to big.csv");
  // A second export under the running job's id is refused, and its refusal
  // does not tell the page that the running job ended.
  const CommandOutcome again =
      db_.commands.call("export_data", args(query_source(endless_rows()), "csv", path("other.csv"), "null", "big", true));
  EXPECT_FALSE(again.ok);
  EXPECT_NE(again.json.find("is still running"), std::string::npos) << again.json;
  for (const auto& [name, payload] : db_.commands.fixture.events.events()) {
    EXPECT_NE(name, "transfer-ended") << payload;
  }
  CommandOutcome cancel = db_.commands.call("cancel_transfer", R"({"jobId":"big"})");
  EXPECT_EQ(cancel.json, "true");
  runner.join();
  ASSERT_FALSE(outcome.ok);
  auto error = json::parse(outcome.json);
  ASSERT_TRUE(error) << outcome.json;
  EXPECT_EQ(error->find("kind")->as_string(), "cancelled");
  EXPECT_EQ(error->find("message")->as_string(), "The transfer was cancelled.");
  // And learns how it ended, in the words of the command's own answer.
  std::optional<json::Value> ended;
  for (const auto& [name, payload] : db_.commands.fixture.events.events()) {
    if (name == "transfer-ended") ended = json::parse(payload).value_or(json::Value());
  }
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->find("job_id")->as_string(), "big");
  EXPECT_FALSE(ended->find("ok")->as_bool());
  EXPECT_EQ(*ended->find("reply"), *error);
  EXPECT_EQ(db_.commands.call("running_transfers").json, "[]");
  EXPECT_EQ(slurp(file), "older export\n");
  EXPECT_EQ(entries(out_dir_), std::vector<std::string>{"big.csv"});
  EXPECT_EQ(db_.commands.call("cancel_transfer", R"({"jobId":"big"})").json, "false");
}

// The record of a running export names the folder its partial file is
// in, also when the chosen path is a link into another folder: the next
// start after a kill finds that file and removes it.
TEST_P(ExportCancel, TheRecordNamesWhereThePartialFileIs) {
  const std::filesystem::path records = out_dir_ / "running-jobs";
  db_.commands.fixture.state->transfers().keep_records_in(records);
  const std::filesystem::path real = out_dir_ / "real";
  std::filesystem::create_directories(real);
  std::filesystem::create_directories(out_dir_ / "links");
  { std::ofstream(real / "big.csv") << "older export\n"; }
  std::filesystem::create_symlink(real / "big.csv", out_dir_ / "links" / "big.csv");
  // The question about the link comes first; the answer follows it.
  const CommandOutcome asked = db_.commands.call(
      "export_data", args(query_source("select 1"), "csv", (out_dir_ / "links" / "big.csv").string(), "null", "asked", false));
  EXPECT_NE(asked.json.find("is a link to"), std::string::npos) << asked.json;
  CommandOutcome outcome;
  std::thread runner([&] {
    outcome = db_.commands.call(
        "export_data",
        args(query_source(endless_rows()), "csv", (out_dir_ / "links" / "big.csv").string(), "null", "big", true));
  });
  const bool writing = rows_are_written();
  // The next start's look, taken while the rows are written.
  std::vector<std::string> removed;
  for (const AbandonedJob& job : take_abandoned_jobs(records)) {
    removed.insert(removed.end(), job.removed.begin(), job.removed.end());
  }
  EXPECT_EQ(db_.commands.call("cancel_transfer", R"({"jobId":"big"})").json, "true");
  runner.join();
  ASSERT_TRUE(writing) << outcome.json;
  EXPECT_FALSE(outcome.ok) << outcome.json;
  ASSERT_EQ(removed.size(), 1U);
  EXPECT_TRUE(removed.front().starts_with((real / ".big.csv.").string())) << removed.front();
  EXPECT_EQ(entries(real), std::vector<std::string>{"big.csv"});
  EXPECT_EQ(slurp((real / "big.csv").string()), "older export\n");
}

INSTANTIATE_TEST_SUITE_P(Engines, ExportCancel,
                         ::testing::Values(Engine{"SQLite", EngineKind::sqlite},
                                           Engine{"PostgreSQL", EngineKind::postgres}),
                         [](const auto& info) { return std::string(info.param.name); });

// Excel packs the whole workbook after the last row, for seconds here: a cancel then still ends the
// export as cancelled, with the older file untouched and nothing beside it.
TEST_P(ExportCancel, AnExcelExportStoppedWhileItPacksLeavesNoFile) {
  const std::string file = path("big.xlsx");
  { std::ofstream(file) << "older export\n"; }
  const std::string rows =
      GetParam().kind == EngineKind::postgres
          ? "select g, 'name ' || g, to_hex(g::bigint * 7919) from generate_series(1, 800000) g"
          : "with recursive s(n) as (select 1 union all select n + 1 from s where n < 800000) "
            "select n, 'name ' || n, hex(n * 7919) from s";
  CommandOutcome outcome;
  std::atomic<bool> replied{false};
  std::thread runner([&] {
    outcome = db_.commands.call("export_data",
                                args(query_source(rows), "xlsx", file, "null", "big", true));
    replied = true;
  });
  // The test's clock moves on at each look, so that every batch of rows
  // sends its progress: half a second without one is the packing.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  std::size_t seen = 0;
  auto last_event = std::chrono::steady_clock::now();
  while (!replied && std::chrono::steady_clock::now() < deadline) {
    std::size_t progress = 0;
    for (const auto& [name, payload] : db_.commands.fixture.events.events()) {
      if (name == "transfer-progress" && payload.find("\"big\"") != std::string::npos) ++progress;
    }
    if (progress != seen) {
      seen = progress;
      last_event = std::chrono::steady_clock::now();
    } else if (seen > 0 &&
               std::chrono::steady_clock::now() - last_event > std::chrono::milliseconds(600)) {
      break;
    }
    db_.commands.fixture.clock->advance(std::chrono::seconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_FALSE(replied) << "the export ended before it could be stopped: " << outcome.json;
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(db_.commands.call("cancel_transfer", R"({"jobId":"big"})").json, "true");
  runner.join();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(500));
  ASSERT_FALSE(outcome.ok) << outcome.json;
  auto error = json::parse(outcome.json);
  ASSERT_TRUE(error) << outcome.json;
  EXPECT_EQ(error->find("kind")->as_string(), "cancelled");
  EXPECT_EQ(error->find("message")->as_string(), "The transfer was cancelled.");
  EXPECT_EQ(slurp(file), "older export\n");
  EXPECT_EQ(entries(out_dir_), std::vector<std::string>{"big.xlsx"});
}

// A real SQLite session whose stream_rows waits on its "server" until the
// session's cancel is called (or the test gives up), as an engine waits on
// a server that sends nothing.
class WaitingExportSession final : public EngineSessionWrapper {
 public:
  using EngineSessionWrapper::EngineSessionWrapper;

  Result<std::vector<std::string>> stream_rows_with_notices(std::string_view, std::string_view,
                                                             Params, const RowSink&,
                                                             std::uint32_t) override {
    started.set_value();
    if (cancelled.get_future().wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      return std::unexpected(AppError::timeout("The server did not answer."));
    }
    return std::unexpected(AppError::cancelled("canceling statement due to user request"));
  }
  Result<void> cancel() override {
    std::call_once(once_, [this] { cancelled.set_value(); });
    return {};
  }
  // The export's own cancel is the one that reaches its wait.
  Result<void> cancel_for(JobId) override { return cancel(); }

  std::promise<void> started;
  std::promise<void> cancelled;

 private:
  std::once_flag once_;
};

// cancel_transfer reaches an engine that waits on its server: the export
// ends at once, as cancelled, instead of when the server answers.
TEST(ExportCancelWhileTheServerWaits, ReachesTheEngine) {
  SqliteCommands db;
  const std::string connection = db.add_connection("Local DB", Environment::local, false);
  AppState& state = *db.commands.fixture.state;
  auto factory = find_engine_factory(state.engines(), EngineKind::sqlite);
  ASSERT_TRUE(factory);
  ConnectRequest request;
  request.config.engine = EngineKind::sqlite;
  request.config.database = (db.commands.fixture.folder.path() / "data.db").string();
  auto real = (*factory)->connect(request);
  ASSERT_TRUE(real) << real.error().message;
  auto engine = std::make_shared<WaitingExportSession>(std::move(*real));
  state.insert_session("waiting", new_live_session(connection, engine, nullptr, 0,
                                                   *db.commands.fixture.clock));
  const std::string file = (db.commands.fixture.folder.path() / "waiting.csv").string();
  const std::string args = fmt::format(
      R"({{"sessionId":"waiting","source":{{"type":"query","sql":"select 1"}},"format":"csv",)"
      R"("options":null,"path":{},"jobId":"waiting"}})",
      SqliteCommands::quoted(file));
  std::future<void> started = engine->started.get_future();
  auto exported = std::async(std::launch::async, [&] { return db.commands.call("export_data", args); });
  ASSERT_EQ(started.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "the export never reached the engine";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(db.commands.call("cancel_transfer", R"({"jobId":"waiting"})").json, "true");
  const CommandOutcome outcome = exported.get();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_FALSE(outcome.ok);
  auto error = json::parse(outcome.json);
  ASSERT_TRUE(error) << outcome.json;
  EXPECT_EQ(error->find("kind")->as_string(), "cancelled");
  EXPECT_EQ(error->find("message")->as_string(), "The transfer was cancelled.");
  EXPECT_FALSE(std::filesystem::exists(file));
}

// A disk that fills up part-way through an export: a clear error, the file
// that stood at the path whole, and no partial file left on the full disk.
TEST(ExportOnAFullDisk, FailsClearlyAndKeepsTheOlderFile) {
  CV_REQUIRE_PRIVATE_TMPFS();
  fs_testing::ScratchDir scratch;
  const std::string mount_point = scratch.path("small");
  ASSERT_EQ(::mkdir(mount_point.c_str(), 0755), 0);
  // The whole application lives in the child, which has the small file
  // system in a mount namespace of its own.
  const std::string report = fs_testing::run_in_child([&]() -> std::string {
    if (std::string failed = cv::testing::mount_private_tmpfs(mount_point, "size=256k"); !failed.empty()) return failed + "\n";
    const std::string file = mount_point + "/big.csv";
    { std::ofstream(file) << "older export\n"; }
    SqliteCommands db;
    const std::string session = db.open_local();
    const std::string sql =
        "with recursive s(n) as (select 1 union all select n + 1 from s where n < 200000) "
        "select n, 'some text to fill the disk' from s";
    CommandOutcome outcome = db.commands.call(
        "export_data", R"({"sessionId":")" + session + R"(","source":{"type":"query","sql":)" +
                           SqliteCommands::quoted(sql) +
                           R"(},"format":"csv","options":null,"path":)" +
                           SqliteCommands::quoted(file) + R"(,"jobId":"full","replace":true})");
    std::string problems;
    if (outcome.ok) problems += "the export succeeded\n";
    if (outcome.json.find("No space left on device") == std::string::npos) {
      problems += "the error does not say the disk is full: " + outcome.json + "\n";
    }
    if (slurp(file) != "older export\n") problems += "the older file changed\n";
    const auto left = entries(mount_point);
    if (left != std::vector<std::string>{"big.csv"}) {
      problems += "left on the disk:";
      for (const auto& name : left) problems += " " + name;
      problems += "\n";
    }
    return problems;
  });
  EXPECT_EQ(report, "");
}

}  // namespace
}  // namespace cv::app

namespace cv::app {
namespace {

// import_preview and import_data on the same engines: the check pass that
// refuses a file with a bad record, the rerun that skips it, chunks that
// stay committed before a failing one, JSON files, the refusals and
// cancels in either pass. Rows are counted on the server.
class ImportCommand : public ExportCommand {
 protected:
  void SetUp() override {
    ExportCommand::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (GetParam().kind == EngineKind::sqlite) {
      imp_ = "cv_import_t";
      imp_object_ = R"({"kind":"table","database":"main","schema":null,"name":"cv_import_t"})";
    } else {
      imp_ = schema_ + ".imp";
      imp_object_ = GetParam().kind == EngineKind::postgres
                        ? fmt::format(R"({{"kind":"table","database":"postgres","schema":"{}","name":"imp"}})", schema_)
                        : fmt::format(R"({{"kind":"table","database":"{}","schema":null,"name":"imp"}})", schema_);
    }
    run_ok("create table " + imp_ +
           " (id int primary key, name varchar(5) not null, score numeric(6,2) null)");
  }

  std::string file(std::string_view name, std::string_view text) const {
    const std::string at = path(name);
    std::ofstream(at, std::ios::binary) << text;
    return at;
  }
  static std::string csv(const std::string& at, std::string_view options = "{}") {
    return R"({"type":"csv","path":)" + SqliteCommands::quoted(at) + R"(,"options":)" +
           std::string(options) + "}";
  }
  static std::string by_position(std::initializer_list<const char*> columns) {
    std::string out = "[";
    std::uint32_t i = 0;
    for (const char* c : columns) {
      if (i > 0) out += ',';
      out += fmt::format(R"({{"column":"{}","field":{},"key":null}})", c, i++);
    }
    return out + "]";
  }
  std::string import_args(const std::string& source, const std::string& mapping,
                          std::string_view options = "null", std::string_view job = "imp-1",
                          const std::string* object = nullptr) const {
    return fmt::format(
        R"({{"sessionId":{},"object":{},"source":{},"mapping":{},"options":{},"jobId":"{}","confirmation":null}})",
        SqliteCommands::quoted(session_), object != nullptr ? *object : imp_object_, source,
        mapping, options, job);
  }
  // The ImportResult of a command that must answer one.
  json::Value imported(const std::string& arguments) {
    json::Value reply = db_.ok("import_data", arguments);
    const json::Value* status = reply.find("status");
    EXPECT_TRUE(status != nullptr && json::to_json(*status) == "\"done\"") << json::to_json(reply);
    const json::Value* value = reply.find("value");
    return value != nullptr ? *value : json::Value();
  }
  std::string import_refused(const std::string& arguments) {
    CommandOutcome outcome = db_.commands.call("import_data", arguments);
    EXPECT_FALSE(outcome.ok) << outcome.json;
    auto error = json::parse(outcome.json);
    if (!error || error->find("message") == nullptr) return outcome.json;
    return error->find("message")->as_string();
  }
  std::string count() { return db_.scalar(session_, "select count(*) from " + imp_); }
  // Waits for a progress event of `job` that `fits` and then cancels it.
  template <class Fits>
  void cancel_when(const std::string& job, Fits fits) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& [name, payload] : db_.commands.fixture.events.events()) {
        if (name != "transfer-progress") continue;
        auto event = json::parse(payload);
        if (event && event->find("job_id")->as_string() == job && fits(*event)) {
          EXPECT_EQ(db_.commands.call("cancel_transfer", "{\"jobId\":\"" + job + "\"}").json, "true");
          return;
        }
      }
      // Progress events are at most one per 200 ms of the test's clock.
      db_.commands.fixture.clock->advance(std::chrono::milliseconds(250));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "no progress event of " << job;
  }

  std::string imp_;
  std::string imp_object_;
};

TEST_P(ImportCommand, ACsvWithABadRecordIsRefusedWholeThenImportedWithoutIt) {
  // SQLite keeps a text in a NUMERIC column: there only the NOT NULL refuses.
  const bool sqlite = GetParam().kind == EngineKind::sqlite;
  const std::string at =
      file("in.csv", sqlite ? "id,name,score\n1,ann,1.5\n2,,x\n3,cy,\n" : "id,name,score\n1,ann,1.5\n2,bob,x\n3,cy,\n");
  const std::string source = csv(at, R"({"empty_as_null":true})");
  json::Value preview = db_.ok("import_preview", R"({"source":)" + source + "}");
  EXPECT_EQ(json::to_json(preview),
            sqlite ? R"({"headers":["id","name","score"],"rows":[["1","ann","1.5"],["2",null,"x"],["3","cy",null]]})"
                   : R"({"headers":["id","name","score"],"rows":[["1","ann","1.5"],["2","bob","x"],["3","cy",null]]})");

  json::Value first = imported(import_args(source, by_position({"id", "name", "score"})));
  EXPECT_EQ(json::to_json(*first.find("errors")),
            sqlite ? R"([{"row":2,"column":"name","message":"name cannot be NULL"}])"
                   : R"([{"row":2,"column":"score","message":"score `x` is not a number"}])");
  EXPECT_EQ(first.find("rows")->as_int(), 0);
  EXPECT_EQ(first.find("error_count")->as_int(), 1);
  EXPECT_TRUE(first.find("stopped")->as_bool());
  EXPECT_EQ(first.find("message")->as_string(),
            "Nothing was imported. Fix the rows below, or choose to skip invalid rows.");
  EXPECT_EQ(count(), "0");

  json::Value second = imported(
      import_args(source, by_position({"id", "name", "score"}), R"({"skip_invalid":true})"));
  EXPECT_EQ(second.find("rows")->as_int(), 2);
  EXPECT_EQ(second.find("skipped")->as_int(), 1);
  EXPECT_EQ(second.find("error_count")->as_int(), 1);
  EXPECT_FALSE(second.find("stopped")->as_bool());
  EXPECT_TRUE(second.find("message")->is_null());
  EXPECT_EQ(count(), "2");
  EXPECT_EQ(db_.scalar(session_, "select name from " + imp_ + " where id = 3"), "cy");
  EXPECT_EQ(db_.scalar(session_, "select count(*) from " + imp_ + " where score is null"), "1");
  EXPECT_FALSE(db_.commands.fixture.state->transfers().is_registered("imp-1"));
}

// Every failed record is counted and skipped, but only the first 1000
// problems are kept for the reply; a record stops at its first bad cell.
TEST_P(ImportCommand, ManyBadRecordsKeepTheFirstThousandProblems) {
  // SQLite takes any text in any column of an ordinary table: there the bad
  // records hold a NULL for the NOT NULL column.
  const bool sqlite = GetParam().kind == EngineKind::sqlite;
  std::string text;
  for (int i = 1; i <= 1600; ++i) {
    text += i % 16 == 0 ? fmt::format("{},ok\n", i) : sqlite ? fmt::format("{},\n", i) : fmt::format("x{},waytoolong\n", i);
  }
  const std::string source =
      csv(file("bad.csv", text), sqlite ? R"({"has_header":false,"empty_as_null":true})" : R"({"has_header":false})");
  json::Value refused = imported(import_args(source, by_position({"id", "name"})));
  EXPECT_EQ(refused.find("error_count")->as_int(), 1500);
  ASSERT_EQ(refused.find("errors")->as_array().size(), 1000u);
  EXPECT_EQ(json::to_json(refused.find("errors")->as_array().front()),
            sqlite ? R"({"row":1,"column":"name","message":"name cannot be NULL"})"
                   : R"({"row":1,"column":"id","message":"id `x1` is not a whole number"})");
  EXPECT_EQ(refused.find("errors")->as_array().back().find("row")->as_int(), 1066);
  EXPECT_EQ(count(), "0");

  json::Value skipped =
      imported(import_args(source, by_position({"id", "name"}), R"({"skip_invalid":true})"));
  EXPECT_EQ(skipped.find("rows")->as_int(), 100);
  EXPECT_EQ(skipped.find("skipped")->as_int(), 1500);
  EXPECT_EQ(skipped.find("errors")->as_array().size(), 1000u);
  EXPECT_EQ(count(), "100");
}

TEST_P(ImportCommand, AConstraintErrorInTheThirdChunkKeepsTheChunksBefore) {
  const std::string late = file("late.csv", "1,a\n2,b\n3,c\n4,d\n1,dup\n6,f\n7,g\n");
  json::Value reply =
      imported(import_args(csv(late, R"({"has_header":false})"), by_position({"id", "name"}),
                           R"({"batch_rows":1,"commit_rows":2})"));
  EXPECT_TRUE(reply.find("stopped")->as_bool());
  EXPECT_EQ(reply.find("rows")->as_int(), 4);
  EXPECT_THAT(reply.find("message")->as_string(),
              ::testing::EndsWith(" 4 rows were committed before this."));
  EXPECT_EQ(count(), "4");

  // The first chunk failing: nothing was committed, so the import fails
  // with the server's error.
  const std::string early = file("early.csv", "10,a\n10,b\n");
  const std::string message = import_refused(import_args(
      csv(early, R"({"has_header":false})"), by_position({"id", "name"}), R"({"batch_rows":1})"));
  EXPECT_THAT(message, ::testing::Not(::testing::HasSubstr("committed")));
  EXPECT_EQ(count(), "4");
}

// PostgreSQL text cannot hold U+0000: the check pass names the record and
// the column, as for any other bad value, instead of the whole import
// failing on a parameter number; engines that store it take the record.
TEST_P(ImportCommand, ANulCharacterIsTheProblemOfItsRecord) {
  const std::string at = file("nul.csv", std::string("1,ann\n2,b\0b\n3,cy\n", 17));
  const std::string source = csv(at, R"({"has_header":false})");
  json::Value first = imported(import_args(source, by_position({"id", "name"})));
  if (GetParam().kind != EngineKind::postgres) {
    EXPECT_EQ(first.find("error_count")->as_int(), 0) << json::to_json(first);
    EXPECT_EQ(first.find("rows")->as_int(), 3);
    EXPECT_EQ(count(), "3");
    return;
  }
  EXPECT_EQ(json::to_json(*first.find("errors")),
            R"([{"row":2,"column":"name","message":"name holds a NUL character (U+0000) at )"
            R"(position 2, which PostgreSQL text cannot hold"}])");
  EXPECT_EQ(count(), "0");
  json::Value skipped =
      imported(import_args(source, by_position({"id", "name"}), R"({"skip_invalid":true})"));
  EXPECT_EQ(skipped.find("rows")->as_int(), 2);
  EXPECT_EQ(skipped.find("skipped")->as_int(), 1);
  EXPECT_EQ(count(), "2");
}

// Imports into PostgreSQL's own types (arrays, timestamps) and its refusals
// while writing: run on PostgreSQL only, in an instantiation of their own.
class PostgresImportCommand : public ImportCommand {};

// An array column takes a list its element's rule cannot judge as one text:
// PostgreSQL's arrays go to the server, which reads them (once "{1,2,3}" was
// "not a whole number" and "varchar(3)[]" was held to 3 characters whole).
// The table is held whole by the session's own transaction (another
// connection), so the import already waits as it reads the table's
// structure: a stop ends that wait at once too.
TEST_P(PostgresImportCommand, AnImportIntoATableHeldWholeStopsAtOnce) {
  run_ok("begin");
  run_ok("lock table " + imp_ + " in access exclusive mode");
  const std::string source = csv(file("held.csv", "id,name\n1,a\n"));
  std::future<CommandOutcome> importing = std::async(std::launch::async, [&] {
    return db_.commands.call("import_data", import_args(source, by_position({"id", "name"}), "null", "held"));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  ASSERT_EQ(importing.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << importing.get().json;
  const auto cancelled_at = std::chrono::steady_clock::now();
  EXPECT_EQ(db_.commands.call("cancel_transfer", R"({"jobId":"held"})").json, "true");
  const bool ended = importing.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  const auto waited = std::chrono::steady_clock::now() - cancelled_at;
  run_ok("rollback");
  const CommandOutcome outcome = importing.get();
  EXPECT_TRUE(ended) << "the import waited on the table past the stop";
  EXPECT_LT(waited, std::chrono::milliseconds(1500));
  EXPECT_THAT(outcome.json, ::testing::HasSubstr("The transfer was cancelled.")) << outcome.json;
  EXPECT_EQ(count(), "0");
}

TEST_P(PostgresImportCommand, ArrayColumnsTakeTheirListsAndTheServerJudgesThem) {
  run_ok("create table " + schema_ + ".arr (id int primary key, tags varchar(3)[], nums integer[])");
  const std::string object =
      fmt::format(R"({{"kind":"table","database":"postgres","schema":"{}","name":"arr"}})", schema_);
  const std::string good = file("arr.csv", "1,\"{abc,def,ghi}\",\"{1,2,3}\"\n");
  json::Value reply = imported(import_args(csv(good, R"({"has_header":false})"),
                                           by_position({"id", "tags", "nums"}), "null", "imp-arr",
                                           &object));
  EXPECT_EQ(reply.find("error_count")->as_int(), 0) << json::to_json(reply);
  EXPECT_EQ(db_.scalar(session_, "select nums[3] from " + schema_ + ".arr where id = 1"), "3");
}

// A value the server refuses while writing (an array of a bad element)
// is the problem of its record and column, as the check pass names one,
// and skipping skips that record only (once the reply was the server's
// words alone, and skipping refused the whole import).
TEST_P(PostgresImportCommand, AServerRefusalNamesItsRecordAndColumnAndSkippingSkipsIt) {
  run_ok("create table " + schema_ + ".arr (id int primary key, tags varchar(3)[], nums integer[])");
  const std::string object =
      fmt::format(R"({{"kind":"table","database":"postgres","schema":"{}","name":"arr"}})", schema_);
  std::string text;
  for (int i = 1; i <= 30; ++i) {
    text += fmt::format("{},\"{{a}}\",\"{}\"\n", i, i == 3 || i == 27 ? "{1,x}" : "{1,2}");
  }
  const std::string source = csv(file("arr-bad.csv", text), R"({"has_header":false})");
  const std::string mapping = by_position({"id", "tags", "nums"});
  const std::string arr_count = "select count(*) from " + schema_ + ".arr";
  json::Value refused = imported(import_args(source, mapping, R"({"batch_rows":4})", "imp-arr", &object));
  ASSERT_NE(refused.find("errors"), nullptr);
  const auto& errors = refused.find("errors")->as_array();
  ASSERT_EQ(errors.size(), 2u) << json::to_json(refused);
  EXPECT_EQ(errors[0].find("row")->as_int(), 3);
  EXPECT_EQ(errors[0].find("column")->as_string(), "nums");
  EXPECT_THAT(errors[0].find("message")->as_string(),
              ::testing::StartsWith("nums: invalid input syntax for type integer"));
  EXPECT_EQ(errors[1].find("row")->as_int(), 27);
  EXPECT_EQ(refused.find("error_count")->as_int(), 2);
  EXPECT_EQ(refused.find("rows")->as_int(), 0);
  EXPECT_TRUE(refused.find("stopped")->as_bool());
  EXPECT_EQ(refused.find("message")->as_string(),
            "Nothing was imported. Fix the rows below, or choose to skip invalid rows.");
  EXPECT_EQ(db_.scalar(session_, arr_count), "0");

  json::Value skipped = imported(
      import_args(source, mapping, R"({"batch_rows":4,"skip_invalid":true})", "imp-arr2", &object));
  EXPECT_EQ(skipped.find("rows")->as_int(), 28) << json::to_json(skipped);
  EXPECT_EQ(skipped.find("skipped")->as_int(), 2);
  EXPECT_FALSE(skipped.find("stopped")->as_bool());
  EXPECT_EQ(db_.scalar(session_, arr_count), "28");
  EXPECT_EQ(db_.scalar(session_, arr_count + " where id in (3, 27)"), "0");
}

// The program's own CSV export of NULL dates and numbers (empty fields)
// reads back with the default options; a quoted empty field is the empty
// text, which the check pass names with its record and column and points to
// the option that imports it as NULL (once the server refused the file with
// no row or column named).
TEST_P(PostgresImportCommand, AnExportWithNullsImportsBackAndAQuotedEmptyFieldIsText) {
  run_ok("create table " + schema_ + ".ts (id int primary key, at timestamp, n integer)");
  run_ok("insert into " + schema_ + ".ts values (1, null, null), (2, '2024-01-02 03:04:05', 7)");
  const std::string object =
      fmt::format(R"({{"kind":"table","database":"postgres","schema":"{}","name":"ts"}})", schema_);
  const std::string exported = path("ts.csv");
  db_.ok("export_data", args(R"({"type":"table","object":)" + object +
                                 R"(,"sort":[{"column":"id","descending":false}]})",
                             "csv", exported));
  run_ok("delete from " + schema_ + ".ts");
  const std::string mapping = by_position({"id", "at", "n"});
  json::Value done = imported(import_args(csv(exported), mapping, "null", "imp-ts", &object));
  EXPECT_EQ(done.find("rows")->as_int(), 2) << json::to_json(done);
  EXPECT_EQ(db_.scalar(session_, "select count(*) from " + schema_ +
                                     ".ts where id = 1 and at is null and n is null"),
            "1");
  EXPECT_EQ(db_.scalar(session_, "select n from " + schema_ + ".ts where id = 2"), "7");
  run_ok("delete from " + schema_ + ".ts");

  const std::string quoted = file("quoted.csv", "id,at,n\n1,\"\",\n");
  json::Value refused = imported(import_args(csv(quoted), mapping, "null", "imp-ts2", &object));
  ASSERT_NE(refused.find("errors"), nullptr);
  EXPECT_EQ(json::to_json(*refused.find("errors")),
            R"([{"row":1,"column":"at","message":"at is empty, which timestamp without time zone )"
            R"x(cannot hold (to import empty fields as NULL, choose \"Empty fields are NULL\")"}])x");
  EXPECT_EQ(db_.scalar(session_, "select count(*) from " + schema_ + ".ts"), "0");
  json::Value taken = imported(
      import_args(csv(quoted, R"({"empty_as_null":true})"), mapping, "null", "imp-ts3", &object));
  EXPECT_EQ(taken.find("rows")->as_int(), 1) << json::to_json(taken);
  EXPECT_EQ(db_.scalar(session_, "select count(*) from " + schema_ + ".ts where at is null"), "1");
}

TEST_P(ImportCommand, AJsonFileMappedByKey) {
  const std::string at = file("in.json",
                              R"([{"id": 1, "name": "a", "score": 2.50},
                                  {"id": 2, "name": null},
                                  {"id": 3, "name": "toolong"},
                                  {"id": "4", "name": "d", "Score": 9}])");
  const std::string source = R"({"type":"json","path":)" + SqliteCommands::quoted(at) + "}";
  const std::string mapping =
      R"([{"column":"id","field":null,"key":"id"},{"column":"name","field":null,"key":"name"},{"column":"score","field":null,"key":"score"}])";
  json::Value reply = imported(import_args(source, mapping, R"({"skip_invalid":true})"));
  // SQLite does not hold a VARCHAR to its length.
  const bool sqlite = GetParam().kind == EngineKind::sqlite;
  EXPECT_EQ(json::to_json(*reply.find("errors")),
            sqlite ? std::string(R"([{"row":2,"column":"name","message":"name cannot be NULL"}])")
                   : std::string(R"([{"row":2,"column":"name","message":"name cannot be NULL"},)"
                                 R"({"row":3,"column":"name","message":"name is longer than 5 characters"}])"));
  EXPECT_EQ(reply.find("rows")->as_int(), sqlite ? 3 : 2);
  EXPECT_EQ(count(), sqlite ? "3" : "2");
  // SQLite keeps a numeric value as a number of its own.
  EXPECT_EQ(db_.scalar(session_, "select score from " + imp_ + " where id = 1"),
            GetParam().kind == EngineKind::sqlite ? "2.5" : "2.50");
  // Keys are compared exactly: "Score" is not "score".
  EXPECT_EQ(db_.scalar(session_, "select count(*) from " + imp_ + " where id = 4 and score is null"),
            "1");
}

TEST_P(ImportCommand, RefusalsComeBeforeAnythingIsWritten) {
  const std::string at = file("in.csv", "id,name\n1,a\n2\n");
  const std::string source = csv(at);
  EXPECT_EQ(import_refused(import_args(csv("relative.csv"), by_position({"id"}))),
            "Choose a file with the file dialog.");
  EXPECT_EQ(import_refused(import_args(source, R"([{"column":"id","field":null,"key":null}])")),
            "Choose a source field for `id`.");
  EXPECT_EQ(import_refused(import_args(source, "[]")), "Map at least one column.");
  EXPECT_EQ(import_refused(import_args(source, by_position({"id", "nope"}))),
            "Unknown column `nope`.");
  EXPECT_EQ(import_refused(import_args(source, R"([{"column":"id","field":null,"key":"id"}])")),
            "CSV columns are mapped by position.");
  EXPECT_EQ(import_refused(import_args(csv(at, R"({"delimiter":";;"})"), by_position({"id"}))),
            "The delimiter must be a single ASCII character.");
  EXPECT_THAT(import_refused(import_args(csv(path("missing.csv")), by_position({"id"}))),
              ::testing::StartsWith("File error: "));
  // A short record is a problem of that record, not a failure.
  json::Value short_record = imported(import_args(source, by_position({"id", "name"})));
  EXPECT_EQ(json::to_json(*short_record.find("errors")),
            R"([{"row":2,"column":null,"message":"Row 2 has no field 2."}])");

  const std::string view = GetParam().kind == EngineKind::sqlite ? "cv_import_v" : schema_ + ".v";
  run_ok("create view " + view + " as select id, name from " + imp_);
  const std::string view_object =
      GetParam().kind == EngineKind::sqlite
          ? std::string(R"({"kind":"view","database":"main","schema":null,"name":"cv_import_v"})")
      : GetParam().kind == EngineKind::postgres
          ? fmt::format(R"({{"kind":"view","database":"postgres","schema":"{}","name":"v"}})", schema_)
          : fmt::format(R"({{"kind":"view","database":"{}","schema":null,"name":"v"}})", schema_);
  EXPECT_EQ(import_refused(import_args(source, by_position({"id"}), "null", "imp-1", &view_object)),
            "Rows can only be imported into tables.");
  if (GetParam().kind == EngineKind::sqlite) run_ok("drop view cv_import_v");
  EXPECT_FALSE(db_.commands.fixture.state->transfers().is_registered("imp-1"));
  EXPECT_EQ(count(), "0");
}

TEST_P(ImportCommand, ACancelInEitherPassStopsTheImport) {
  std::string text;
  for (int i = 1; i <= 150000; ++i) text += fmt::format("{},n{}\n", i, i % 1000);
  const std::string at = file("big.csv", text);
  const std::string source = csv(at, R"({"has_header":false})");
  CommandOutcome outcome;
  std::thread checking([&] {
    outcome = db_.commands.call("import_data",
                                import_args(source, by_position({"id", "name"}), "null", "check"));
  });
  cancel_when("check", [](const json::Value& e) { return e.find("bytes")->as_int() > 0; });
  checking.join();
  EXPECT_FALSE(outcome.ok);
  EXPECT_THAT(outcome.json, ::testing::HasSubstr("The transfer was cancelled."));
  EXPECT_EQ(count(), "0");

  // In the write pass, the chunks committed before the cancel stay.
  json::Value reply;
  std::thread writing([&] {
    reply = imported(import_args(source, by_position({"id", "name"}),
                                 R"({"batch_rows":50,"commit_rows":1000})", "write"));
  });
  cancel_when("write", [](const json::Value& e) { return e.find("rows")->as_int() > 2000; });
  writing.join();
  ASSERT_TRUE(reply.find("stopped") != nullptr) << json::to_json(reply);
  EXPECT_TRUE(reply.find("stopped")->as_bool());
  const std::int64_t rows = reply.find("rows")->as_int();
  EXPECT_GE(rows, 2000);
  EXPECT_LT(rows, 150000);
  EXPECT_EQ(rows % 1000, 0);
  EXPECT_EQ(reply.find("message")->as_string(),
            fmt::format("The transfer was cancelled. {} rows were committed before this.", rows));
  EXPECT_EQ(count(), std::to_string(rows));
}

// The import's writes wait on a row the session's own transaction holds
// (another connection): a stop ends them at once, and nothing of the
// import stays. An editor statement running on the session meanwhile is
// not the import's: it runs on to its end.
TEST_P(ImportCommand, AnImportWaitingOnARowLockStopsAtOnceWithNothingKept) {
  if (GetParam().kind == EngineKind::sqlite) GTEST_SKIP() << "SQLite locks the whole file, not rows";
  const bool postgres = GetParam().kind == EngineKind::postgres;
  run_ok(postgres ? "begin" : "start transaction");
  run_ok("insert into " + imp_ + " values (1, 'held', null)");
  std::string text = "id,name\n";
  for (int i = 50; i >= 1; --i) text += fmt::format("{},n{}\n", i, i);
  const std::string source = csv(file("locked.csv", text));
  std::future<CommandOutcome> importing = std::async(std::launch::async, [&] {
    return db_.commands.call("import_data", import_args(source, by_position({"id", "name"}), "null", "locked"));
  });
  // The check pass reads the file; the write then waits on the held row.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ASSERT_EQ(importing.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << importing.get().json;
  auto live = db_.commands.fixture.state->get_session(session_);
  ASSERT_TRUE(live) << live.error().message;
  // MariaDB's SLEEP answers 1 when it was stopped, 0 when it slept its time.
  std::future<Result<StatementResult>> editor = std::async(std::launch::async, [&] {
    return live->engine().execute(postgres ? "select 0 from pg_sleep(2)" : "select sleep(2)", {}, 10, 60);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto cancelled_at = std::chrono::steady_clock::now();
  EXPECT_EQ(db_.commands.call("cancel_transfer", R"({"jobId":"locked"})").json, "true");
  const bool ended = importing.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  const auto waited = std::chrono::steady_clock::now() - cancelled_at;
  Result<StatementResult> slept = editor.get();
  run_ok("rollback");
  const CommandOutcome outcome = importing.get();
  EXPECT_TRUE(ended) << "the import waited on the lock past the stop";
  EXPECT_LT(waited, std::chrono::milliseconds(1500));
  EXPECT_THAT(outcome.json, ::testing::HasSubstr("The transfer was cancelled.")) << outcome.json;
  EXPECT_EQ(count(), "0");
  ASSERT_TRUE(slept) << "the import's stop reached the editor's statement: " << slept.error().message;
  ASSERT_TRUE(slept->page);
  const CellRow& row = slept->page->rows.at(0);
  EXPECT_EQ(cell_display_text(row.back()), "0") << "the import's stop cut the editor's statement short";
}

// A PostgreSQL import's row waits on a key another session's open
// transaction has written, or its look at the table on a table another
// session holds exclusively: the statement time-out ends the wait on the
// server, in words that say another session holds it (not that a query
// should be narrowed), and nothing of the import stays.
TEST_P(ImportCommand, AnImportBehindAnotherSessionsRowEndsAtTheStatementTimeOut) {
  if (GetParam().kind != EngineKind::postgres) {
    GTEST_SKIP() << "MariaDB's bound has its own test; SQLite locks the whole file";
  }
  const std::optional<Locker> held_by = locker();
  ASSERT_TRUE(held_by);
  ASSERT_TRUE(db_.commands.call("save_settings", R"({"settings":{"timeout_secs":2}})").ok);
  struct Case {
    std::string hold;
    const char* job;
    std::string says;
  };
  // The table held first: its structure is read (and kept) only then.
  const Case cases[] = {
      {"lock table " + imp_ + " in access exclusive mode", "locked",
       "The statement waited longer than 2 s for the table "},
      {"insert into " + imp_ + " values (1, 'held', null)", "behind",
       fmt::format("The statement waited longer than 2 s for a row of the table {}, or for the table itself, which "
                   "another session holds, and was stopped",
                   imp_)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.job);
    held_by->run("begin");
    held_by->run(c.hold);
    struct Held {
      const Locker& by;
      ~Held() { by.run("rollback"); }
    };
    std::optional<Held> held;
    held.emplace(*held_by);
    const std::string source = csv(file(std::string(c.job) + ".csv", "id,name\n2,a\n1,b\n"));
    const auto started = std::chrono::steady_clock::now();
    std::future<CommandOutcome> importing = std::async(std::launch::async, [&] {
      return db_.commands.call("import_data", import_args(source, by_position({"id", "name"}), "null", c.job));
    });
    const bool ended = importing.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    if (!ended) {
      EXPECT_EQ(db_.commands.call("cancel_transfer", fmt::format(R"({{"jobId":"{}"}})", c.job)).json, "true");
    }
    const CommandOutcome outcome = importing.get();
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(ended) << "the import waited past its bound";
    EXPECT_GE(took, std::chrono::seconds(2));
    EXPECT_LT(took, std::chrono::seconds(8));
    EXPECT_THAT(outcome.json, ::testing::HasSubstr(c.says)) << outcome.json;
    EXPECT_THAT(outcome.json, ::testing::HasSubstr("\"kind\":\"timeout\"")) << outcome.json;
    EXPECT_THAT(outcome.json, ::testing::HasSubstr("End that session or wait until it ends")) << outcome.json;
    EXPECT_THAT(outcome.json, ::testing::Not(::testing::HasSubstr("Narrow the query"))) << outcome.json;
    EXPECT_EQ(db_.scalar(session_, fmt::format("select count(*) from pg_stat_activity where wait_event_type = 'Lock' "
                                               "and query ilike 'insert into%{}%'",
                                               schema_)),
              "0")
        << "the server still runs the import's INSERT";
    held.reset();
    EXPECT_EQ(count(), "0");
  }
}

class MariadbImportCommand : public ImportCommand {};

// Values that MariaDB's strict sql_mode refuses on assignment, which the
// check pass leaves to the server: each is the problem of its record and
// column, nothing is written, and skipping skips those records only (once
// the reply was the server's words alone, and skipping refused the file).
TEST_P(MariadbImportCommand, AValueTheServerRefusesNamesItsRecordAndColumnAndSkippingSkipsIt) {
  run_ok("create table " + schema_ +
         ".vals (id int primary key, s varchar(3), n tinyint, d date, e enum('red','blue'), "
         "m int not null, t tinytext, u tinyint unsigned, b bit(4), z set('x','y'), "
         "dt datetime, a int auto_increment unique)");
  const std::string object =
      fmt::format(R"({{"kind":"table","database":"{}","schema":null,"name":"vals"}})", schema_);
  const std::string vals_count = "select count(*) from " + schema_ + ".vals";
  struct Case {
    const char* name;
    std::size_t field;  // of id, s, n, d, e, m, t, u, b, z, dt
    std::string bad;    // the field's text in the bad records
    const char* words;  // the head of the problem's words
  };
  // The check pass judges a VARCHAR's characters and a NOT NULL itself; a
  // TINYTEXT's 255 bytes, a TINYINT's range, a calendar date and an ENUM's
  // members only the server does.
  const std::string wide(300, 'x');
  const Case cases[] = {
      {"too many characters", 1, "abcd", "s is longer than 3 characters"},
      {"too many bytes", 6, wide, "t: Data too long for column 't'"},
      {"out of range", 2, "300", "n: Out of range value for column 'n'"},
      {"bad date", 3, "2024-02-30", "d: Incorrect date value: '2024-02-30' for column `cv_export_"},
      {"null into not null", 5, "\\N", "m cannot be NULL"},
      {"bad enum value", 4, "green", "e: Data truncated for column 'e'"},
      {"negative unsigned", 7, "-1", "u: Out of range value for column 'u'"},
      {"bits too wide", 8, "300", "b: Data too long for column 'b'"},
      {"bad set member", 9, "x,w", "z: Data truncated for column 'z'"},
      {"bad hour", 10, "2024-01-01 25:00:00", "dt: Incorrect datetime value: '2024-01-01 25:00:00'"},
  };
  const char* const names[] = {"id", "s", "n", "d", "e", "m", "t", "u", "b", "z", "dt"};
  int job = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text;
    for (int i = 1; i <= 12; ++i) {
      std::string fields[] = {std::to_string(i), "abc", "7", "2024-02-29", "red", "5", "txt",
                              "200", "9", "\"x,y\"", "2024-01-01 23:59:59"};
      if (i == 4 || i == 11) fields[c.field] = c.field == 9 ? "\"" + c.bad + "\"" : c.bad;
      text += fmt::format("{}\n", fmt::join(fields, ","));
    }
    const std::string source =
        csv(file(fmt::format("vals-{}.csv", job), text), R"({"has_header":false,"null_text":"\\N"})");
    const std::string mapping = by_position({"id", "s", "n", "d", "e", "m", "t", "u", "b", "z", "dt"});

    json::Value refused = imported(import_args(source, mapping, R"({"batch_rows":5})",
                                               fmt::format("vals-{}", job++), &object));
    ASSERT_NE(refused.find("errors"), nullptr) << json::to_json(refused);
    const auto& errors = refused.find("errors")->as_array();
    ASSERT_EQ(errors.size(), 2u) << json::to_json(refused);
    EXPECT_EQ(errors[0].find("row")->as_int(), 4);
    EXPECT_EQ(errors[1].find("row")->as_int(), 11);
    for (const json::Value& error : errors) {
      ASSERT_NE(error.find("column"), nullptr);
      EXPECT_EQ(json::to_json(*error.find("column")), fmt::format("\"{}\"", names[c.field]));
      EXPECT_THAT(error.find("message")->as_string(), ::testing::StartsWith(c.words));
      // In the words of the table and the record, not of the check's own.
      EXPECT_THAT(error.find("message")->as_string(), ::testing::Not(::testing::HasSubstr("probe")));
      EXPECT_THAT(error.find("message")->as_string(), ::testing::Not(::testing::HasSubstr(" at row ")));
    }
    EXPECT_EQ(refused.find("error_count")->as_int(), 2);
    EXPECT_EQ(refused.find("rows")->as_int(), 0);
    EXPECT_TRUE(refused.find("stopped")->as_bool());
    EXPECT_EQ(refused.find("message")->as_string(),
              "Nothing was imported. Fix the rows below, or choose to skip invalid rows.");
    EXPECT_EQ(db_.scalar(session_, vals_count), "0");

    json::Value skipped = imported(import_args(source, mapping, R"({"batch_rows":5,"skip_invalid":true})",
                                               fmt::format("vals-{}", job++), &object));
    EXPECT_EQ(skipped.find("rows")->as_int(), 10) << json::to_json(skipped);
    EXPECT_EQ(skipped.find("skipped")->as_int(), 2);
    EXPECT_EQ(skipped.find("error_count")->as_int(), 2);
    EXPECT_FALSE(skipped.find("stopped")->as_bool());
    EXPECT_EQ(db_.scalar(session_, vals_count), "10");
    EXPECT_EQ(db_.scalar(session_, vals_count + " where id in (4, 11)"), "0");
    // The auto-numbered column keeps its own numbering for the table.
    EXPECT_EQ(db_.scalar(session_, "select count(distinct a) from " + schema_ + ".vals"), "10");
    run_ok("delete from " + schema_ + ".vals");
  }
}

// A MyISAM table keeps the rows an import wrote before a refusal, whatever
// the transaction: the reply says so by the table, and does not say that
// nothing was imported; an InnoDB table keeps none and says so.
TEST_P(MariadbImportCommand, ATableThatCannotRollBackIsNamedAsKeepingTheRowsWritten) {
  struct Case {
    const char* engine;
    std::string said;
    std::string kept;
  };
  const Case cases[] = {
      {"MyISAM", "kept is a MyISAM table, which cannot roll back: the rows written before this stay in it.", "2"},
      {"InnoDB", "Nothing was imported. Fix the rows below, or choose to skip invalid rows.", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.engine);
    run_ok("drop table if exists " + schema_ + ".kept");
    run_ok("create table " + schema_ + ".kept (id int primary key, n tinyint) engine=" + c.engine);
    const std::string object =
        fmt::format(R"({{"kind":"table","database":"{}","schema":null,"name":"kept"}})", schema_);
    // The server alone refuses 300 for a TINYINT, at the third statement.
    const std::string source = csv(file(std::string("kept-") + c.engine + ".csv", "1,1\n2,2\n3,300\n4,4\n"),
                                   R"({"has_header":false})");
    json::Value refused = imported(import_args(source, by_position({"id", "n"}), R"({"batch_rows":1})",
                                               std::string("kept-") + c.engine, &object));
    ASSERT_NE(refused.find("message"), nullptr) << json::to_json(refused);
    EXPECT_TRUE(refused.find("stopped")->as_bool());
    EXPECT_THAT(refused.find("message")->as_string(), ::testing::EndsWith(c.said)) << json::to_json(refused);
    EXPECT_EQ(db_.scalar(session_, "select count(*) from " + schema_ + ".kept"), c.kept);
  }
}

// An import's rows wait on the server behind another session's lock: a
// LOCK TABLES, or an open transaction's hold that a waiting ALTER queues
// every writer behind. The cancel ends the import at once, the statement
// time-out a little after it in the time-out's words (the server answers,
// so it is not called stopped) in words that name the table held, and
// either way the server's INSERT is gone too rather than left on the lock.
TEST_P(MariadbImportCommand, AnImportBehindALockEndsAtTheCancelOrTheTimeOutOnTheServerToo) {
  using namespace std::chrono_literals;
  const std::optional<Locker> held_by = locker();
  ASSERT_TRUE(held_by);
  const std::optional<Locker> alterer = locker();
  ASSERT_TRUE(alterer);
  // Short beside the connect time-out (10 s), past which a silent server's
  // wait is given up.
  ASSERT_TRUE(db_.commands.call("save_settings", R"({"settings":{"timeout_secs":2}})").ok);
  const std::string waiting = fmt::format(
      "select count(*) from information_schema.processlist where info like 'INSERT INTO%{}%'", schema_);
  enum class Hold { lock_tables, transaction, row };
  struct Case {
    const char* name;
    Hold hold;
    bool cancel;
  };
  const Case cases[] = {{"lock tables, time-out", Hold::lock_tables, false},
                        {"lock tables, cancel", Hold::lock_tables, true},
                        {"a transaction's hold, time-out", Hold::transaction, false},
                        {"a transaction's hold, cancel", Hold::transaction, true},
                        {"a row another transaction wrote, time-out", Hold::row, false}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::future<void> altering;
    if (c.hold == Hold::row) {
      held_by->run("start transaction");
      held_by->run("insert into " + imp_ + " values (1, 'held', null)");
    } else if (c.hold == Hold::transaction) {
      held_by->run("start transaction");
      held_by->run("select count(*) from " + imp_);
      altering = std::async(std::launch::async, [&] { alterer->run("alter table " + imp_ + " comment 'held'"); });
      // Writers queue behind the ALTER only once it waits.
      const std::string queued = fmt::format(
          "select count(*) from information_schema.processlist where info like 'alter table {}%' and state like "
          "'Waiting for%lock%'",
          imp_);
      const auto asked = std::chrono::steady_clock::now();
      while (db_.scalar(session_, queued) == "0" && std::chrono::steady_clock::now() - asked < 10s) {
        std::this_thread::sleep_for(20ms);
      }
      EXPECT_NE(db_.scalar(session_, queued), "0") << "the ALTER never waited";
    } else {
      held_by->run("lock tables " + imp_ + " write");
    }
    struct Held {
      std::function<void()> release;
      ~Held() { release(); }
    } held{[&] {
      held_by->run(c.hold == Hold::lock_tables ? "unlock tables" : "rollback");
      if (altering.valid()) altering.get();
    }};
    const std::string job = fmt::format("held-{}", ++n);
    const std::string source = csv(file(job + ".csv", "id,name\n1,a\n2,b\n"));
    const auto started = std::chrono::steady_clock::now();
    std::future<CommandOutcome> importing = std::async(std::launch::async, [&] {
      return db_.commands.call("import_data", import_args(source, by_position({"id", "name"}), "null", job));
    });
    while (db_.scalar(session_, waiting) == "0" && std::chrono::steady_clock::now() - started < 10s) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_NE(db_.scalar(session_, waiting), "0") << "the import never waited on the lock";
    auto from = started;
    auto within = 4500ms;
    if (c.cancel) {
      from = std::chrono::steady_clock::now();
      within = 1500ms;
      EXPECT_EQ(db_.commands.call("cancel_transfer", "{\"jobId\":\"" + job + "\"}").json, "true");
    }
    const bool ended = importing.wait_for(within - (std::chrono::steady_clock::now() - from)) ==
                       std::future_status::ready;
    EXPECT_TRUE(ended) << "the import waited past its bound";
    const auto told = std::chrono::steady_clock::now() + 1s;
    while (ended && db_.scalar(session_, waiting) != "0" && std::chrono::steady_clock::now() < told) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(db_.scalar(session_, waiting), "0") << "the server still runs the import's INSERT";
    held.release();
    held.release = [] {};
    const CommandOutcome outcome = importing.get();
    if (c.cancel) {
      EXPECT_THAT(outcome.json, ::testing::HasSubstr("The transfer was cancelled.")) << outcome.json;
    } else {
      ASSERT_FALSE(outcome.ok) << outcome.json;
      auto error = json::parse(outcome.json);
      ASSERT_TRUE(error) << outcome.json;
      EXPECT_EQ(error->find("kind")->as_string(), "timeout") << outcome.json;
      // What held the rows, not a slow statement.
      EXPECT_EQ(error->find("message")->as_string(),
                fmt::format("The statement waited longer than 2 s for a row of the table {}, or for the table "
                            "itself, which another session holds, and was stopped; nothing of this batch was saved.",
                            imp_))
          << outcome.json;
      EXPECT_THAT(outcome.json, ::testing::Not(::testing::HasSubstr("running"))) << outcome.json;
    }
    EXPECT_EQ(count(), "0");
  }
}

// Skipping invalid rows into a MyISAM table without a key: what a refused
// chunk wrote before the refusal stays, so the rows after it are written
// once each, and a refused value is never stored in another form, whatever
// the rows per statement.
TEST_P(MariadbImportCommand, SkippingInvalidRowsIntoATableThatCannotRollBackWritesEachRowOnce) {
  std::string text;
  for (int i = 1; i <= 12; ++i) text += fmt::format("{},row {}\n", i == 4 || i == 9 ? 300 : i, i);
  const std::string source = csv(file("keyless.csv", text), R"({"has_header":false})");
  const std::string object =
      fmt::format(R"({{"kind":"table","database":"{}","schema":null,"name":"keyless"}})", schema_);
  const std::string count = "select count(*) from " + schema_ + ".keyless";
  int job = 0;
  for (const char* options : {R"({"batch_rows":1,"skip_invalid":true})", R"({"batch_rows":5,"skip_invalid":true})",
                              R"({"batch_rows":5,"commit_rows":5,"skip_invalid":true})",
                              R"({"skip_invalid":true})"}) {
    SCOPED_TRACE(options);
    run_ok("drop table if exists " + schema_ + ".keyless");
    run_ok("create table " + schema_ + ".keyless (n tinyint, label varchar(20)) engine=MyISAM");
    json::Value done = imported(import_args(source, by_position({"n", "label"}), options,
                                            fmt::format("keyless-{}", job++), &object));
    ASSERT_NE(done.find("rows"), nullptr) << json::to_json(done);
    EXPECT_EQ(done.find("rows")->as_int(), 10) << json::to_json(done);
    EXPECT_EQ(done.find("skipped")->as_int(), 2) << json::to_json(done);
    EXPECT_FALSE(done.find("stopped")->as_bool()) << json::to_json(done);
    // Ten rows, each once, none of them a refused one cut to fit.
    EXPECT_EQ(db_.scalar(session_, count), "10") << db_.scalar(session_, "select group_concat(label) from " + schema_ + ".keyless");
    EXPECT_EQ(db_.scalar(session_, "select count(*) from " + schema_ + ".keyless where n > 12 or label in ('row 4', 'row 9')"), "0");
    EXPECT_EQ(db_.scalar(session_, "select count(distinct label) from " + schema_ + ".keyless"), "10");
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, ImportCommand,
                         ::testing::Values(Engine{"SQLite", EngineKind::sqlite},
                                           Engine{"PostgreSQL", EngineKind::postgres},
                                           Engine{"MariaDB", EngineKind::mariadb}),
                         [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Engines, MariadbImportCommand,
                         ::testing::Values(Engine{"MariaDB", EngineKind::mariadb}),
                         [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Engines, PostgresImportCommand,
                         ::testing::Values(Engine{"PostgreSQL", EngineKind::postgres}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace cv::app

namespace cv::app {
namespace {

// The write guard comes before the mapping is looked at: a read-only
// connection refuses even an empty mapping, and Production asks first.
TEST(ImportGuard, ReadOnlyRefusesAndProductionAsks) {
  SqliteCommands db;
  const std::string local = db.open_local();
  db.ok("run_sql", SqliteCommands::run_args(local, "create table g (id int primary key)"));
  const std::filesystem::path file = db.commands.fixture.folder.path() / "g.csv";
  { std::ofstream(file) << "id\n1\n2\n"; }
  const auto args = [&](const std::string& session, std::string_view mapping,
                        std::string_view confirmation) {
    return fmt::format(
        R"({{"sessionId":"{}","object":{{"kind":"table","database":"main","schema":null,"name":"g"}},)"
        R"("source":{{"type":"csv","path":{},"options":{{}}}},"mapping":{},"options":null,)"
        R"("jobId":"guard","confirmation":{}}})",
        session, SqliteCommands::quoted(file.string()), mapping, confirmation);
  };
  const std::string reader = db.open(db.add_connection("Reader", Environment::local, true));
  const CommandOutcome refused = db.commands.call("import_data", args(reader, "[]", "null"));
  EXPECT_NE(refused.json.find("\"Reader is a read-only connection.\""), std::string::npos)
      << refused.json;

  const std::string mapping = R"([{"column":"id","field":0,"key":null}])";
  const std::string prod = db.open(db.add_connection("Prod DB", Environment::production, false));
  json::Value asked = db.ok("import_data", args(prod, mapping, "null"));
  EXPECT_EQ(json::to_json(*asked.find("status")), "\"needs_confirmation\"");
  EXPECT_EQ(db.scalar(local, "select count(*) from g"), "0");
  EXPECT_FALSE(db.commands.fixture.state->transfers().is_registered("guard"));
  json::Value done = db.ok("import_data", args(prod, mapping, R"({"acknowledged":true})"));
  EXPECT_EQ(done.find("value")->find("rows")->as_int(), 2);
  EXPECT_EQ(db.scalar(local, "select count(*) from g"), "2");
}

}  // namespace
}  // namespace cv::app
