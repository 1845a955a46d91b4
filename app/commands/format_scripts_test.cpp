// Format never changes what a whole script does in the editor: each script
// runs as written and as formatted through run_sql (the whole text, as the
// editor's window sends it), each form on a fresh database of its own, and
// both must end alike: every statement's outcome (error kind and code, or
// the command, affected rows, column names and rows) and the database left
// behind (its tables with their definitions as the server shows them and
// their rows, views as the server shows them, routines, triggers and events
// by name and kind, PostgreSQL functions, triggers and rules as the server
// prints them).
//
// Not compared: error messages and positions (they quote the text and its
// lines), the command label of a result (the text's first word as written:
// "CREATE*/" before a layout's blank), durations, notices, and the stored text of MariaDB routine,
// trigger and event bodies, which the server keeps as the script spelt
// them (what they do is compared through the statements that call them).
//
// The corpus: a dump by mariadb-dump --routines --triggers --events of a
// database holding each kind of object, pg_dump dumps (COPY and INSERT
// forms) of a database with functions in each language form, a DO block,
// a rule and a trigger, hand-written scripts for every string mode of the
// two engines (MariaDB's default, NO_BACKSLASH_ESCAPES and ANSI_QUOTES;
// PostgreSQL with standard_conforming_strings on and off, E'' strings and
// dollar quotes), for every object kind between DELIMITER lines and for
// SQLite's triggers and literals, and seeded scripts of random statements, delimiters, comments and literals.
// CI runs a fixed number of seeds; CV_FORMAT_CORPUS=full runs many more.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/commands/query_test_util.hpp"
#include "core/json/value.hpp"
#include "core/sql/pretty.hpp"
#include "engines/mysql/factory.hpp"
#include "engines/mysql/mariadb_test_env.hpp"
#include "engines/postgres/factory.hpp"

namespace cv::app {
namespace {

using testing::SqliteCommands;

// The user's consent to the destructive statements of a script.
constexpr std::string_view kConfirmed = R"({"acknowledged":true})";

bool full_corpus() {
  const char* mode = std::getenv("CV_FORMAT_CORPUS");
  return mode != nullptr && std::string_view(mode) == "full";
}

// The output of a command line, or none when it fails.
std::optional<std::string> command_output(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buffer[65536];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  if (::pclose(pipe) != 0) return std::nullopt;
  return out;
}

std::string member(const json::Value& object, std::string_view key) {
  const json::Value* value = object.find(key);
  return value == nullptr ? std::string("-") : json::to_json(*value);
}

// Each statement's outcome, without what the layout may change.
std::vector<std::string> outcomes_of(const json::Value& reply) {
  std::vector<std::string> out;
  const json::Value* value = reply.find("value");
  if (value == nullptr) return {"no reply value: " + json::to_json(reply)};
  for (const json::Value& outcome : value->find("outcomes")->as_array()) {
    const json::Value& error = *outcome.find("error");
    if (!error.is_null()) {
      out.push_back(fmt::format("#{} failed {} {}", member(outcome, "index"), member(error, "kind"),
                                member(error, "code")));
      continue;
    }
    const json::Value& result = *outcome.find("result");
    out.push_back(fmt::format("#{} affected {} columns {} rows {}", member(outcome, "index"),
                              member(result, "affected"), member(result, "columns"), member(result, "rows")));
  }
  return out;
}

// The rows of a read, each as its JSON text, in the order given.
std::vector<std::string> rows_of(SqliteCommands& db, const std::string& session, std::string_view sql) {
  const json::Value reply = db.ok("run_sql", SqliteCommands::run_args(session, sql));
  std::vector<std::string> rows;
  const json::Value& outcome = reply.find("value")->find("outcomes")->as_array().front();
  if (!outcome.find("error")->is_null()) return {sql.data(), "failed: " + json::to_json(*outcome.find("error"))};
  for (const json::Value& row : outcome.find("result")->find("rows")->as_array()) rows.push_back(json::to_json(row));
  return rows;
}

std::string cell_text(const std::string& row_json, std::size_t column) {
  auto row = json::parse(row_json);
  if (!row) return {};
  const json::Value* value = row->as_array()[column].find("value");
  return value == nullptr ? std::string() : value->as_string();
}

// One side of a comparison: a fresh database and a session on it.
struct Side {
  std::string session;
  std::vector<std::string> outcomes;
  std::vector<std::string> dump;
};

void open_session(SqliteCommands& db, const std::string& name, ConnectionDraft draft, const ConnectRequest& request,
                  EngineFactory& factory) {
  auto saved = db.commands.fixture.state->store()->insert_connection(draft, false, {});
  ASSERT_TRUE(saved) << saved.error().message;
  auto engine = factory.connect(request);
  ASSERT_TRUE(engine) << engine.error().message;
  auto& fixture = db.commands.fixture;
  fixture.state->insert_session(name, new_live_session(saved->id, *engine, nullptr, 0, *fixture.clock));
}

void close_session(SqliteCommands& db, const std::string& name) {
  if (auto live = db.commands.fixture.state->remove_session(name)) (void)live->session()->close();
}

// Whether every statement of the script ran: a script that stops early
// compares little.
bool ran_whole(const Side& side, std::size_t at_least) {
  if (side.outcomes.size() < at_least) return false;
  return std::none_of(side.outcomes.begin(), side.outcomes.end(),
                      [](const std::string& outcome) { return outcome.find(" failed ") != std::string::npos; });
}

// The first entry where two lists differ, for the failure's message.
std::string first_difference(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t k = 0; k < std::max(a.size(), b.size()); ++k) {
    const std::string x = k < a.size() ? a[k] : "(none)";
    const std::string y = k < b.size() ? b[k] : "(none)";
    if (x != y) return fmt::format("first difference at {}:\n  written:   {}\n  formatted: {}", k, x, y);
  }
  return "no difference";
}

void expect_alike(const Side& written, const Side& formatted, std::string_view script, std::string_view pretty,
                  std::string_view label) {
  EXPECT_EQ(written.outcomes.size(), formatted.outcomes.size()) << label;
  if (written.outcomes != formatted.outcomes) ADD_FAILURE() << label << ": " << first_difference(written.outcomes, formatted.outcomes);
  if (written.dump != formatted.dump) ADD_FAILURE() << label << ": " << first_difference(written.dump, formatted.dump);
  EXPECT_EQ(written.outcomes, formatted.outcomes) << label << "\n--- written\n" << script << "\n--- formatted\n"
                                                  << pretty;
  EXPECT_EQ(written.dump, formatted.dump) << label << "\n--- written\n" << script << "\n--- formatted\n" << pretty;
}

// Runs the script as written and as formatted, each through `run` on a
// fresh database; returns the formatted text. `whole`: the number of
// outcomes the written script gives at least, none of them a failure (0:
// no expectation).
std::string compare_runs(std::string_view script, Flavor flavor, std::string_view label, std::size_t whole,
                         const std::function<Side(std::string_view, std::string_view)>& run) {
  const std::string pretty = pretty_print_sql(script, flavor);
  const Side written = run(script, "w");
  const Side formatted = run(pretty, "f");
  expect_alike(written, formatted, script, pretty, label);
  if (whole > 0) EXPECT_TRUE(ran_whole(written, whole)) << label << "\n" << fmt::format("{}", fmt::join(written.outcomes, "\n"));
  return pretty;
}

class MariaDbFormatScripts : public ::testing::Test {
 protected:
  void SetUp() override {
    CV_REQUIRE_MARIADB(found);
    env = *found;
  }

  // Runs the script in a fresh database and dumps what it left.
  Side run(std::string_view script, std::string_view side) {
    mysql::testing::ScratchDatabase scratch(env, fmt::format("fmt{}{}", side, ++counter_));
    ConnectionDraft draft;
    draft.name = "MariaDB";
    draft.config = mysql::testing::mariadb_request(env).config;
    draft.config.database = scratch.name();
    ConnectRequest request = mysql::testing::mariadb_request(env);
    request.config.database = scratch.name();
    Side out;
    out.session = fmt::format("my{}", counter_);
    open_session(db, out.session, draft, request, *mysql::make_mysql_factory(EngineKind::mariadb));
    out.outcomes = outcomes_of(db.ok("run_sql", SqliteCommands::run_args(out.session, script, kConfirmed)));
    // A fresh session: the script may have changed its own.
    close_session(db, out.session);
    open_session(db, out.session, draft, request, *mysql::make_mysql_factory(EngineKind::mariadb));
    const std::string& s = out.session;
    for (const std::string& row : rows_of(db, s,
                                          "SELECT table_name, table_type FROM information_schema.tables "
                                          "WHERE table_schema = DATABASE() ORDER BY 1")) {
      const std::string name = cell_text(row, 0);
      const bool view = cell_text(row, 1) == "VIEW";
      out.dump.push_back(row);
      for (const std::string& shown :
           rows_of(db, s, fmt::format("SHOW CREATE {} `{}`", view ? "VIEW" : "TABLE", name)))
        out.dump.push_back(shown);
      if (view) continue;
      std::vector<std::string> rows = rows_of(db, s, fmt::format("SELECT * FROM `{}`", name));
      std::sort(rows.begin(), rows.end());
      out.dump.insert(out.dump.end(), rows.begin(), rows.end());
    }
    for (std::string_view sql :
         {"SELECT routine_name, routine_type FROM information_schema.routines WHERE routine_schema = DATABASE() "
          "ORDER BY 1, 2",
          "SELECT trigger_name, event_manipulation, action_timing, event_object_table FROM "
          "information_schema.triggers WHERE trigger_schema = DATABASE() ORDER BY 1",
          "SELECT event_name, status FROM information_schema.events WHERE event_schema = DATABASE() ORDER BY 1"}) {
      for (const std::string& row : rows_of(db, s, sql)) out.dump.push_back(row);
    }
    close_session(db, out.session);
    return out;
  }

  std::string compare(std::string_view script, std::string_view label, std::size_t whole = 0) {
    return compare_runs(script, Flavor::mysql, label, whole, [this](std::string_view text, std::string_view side) {
      return run(text, side);
    });
  }

  mysql::testing::MariaDbEnv env;
  SqliteCommands db;
  int counter_ = 0;
};

// Every object kind between DELIMITER lines, as they are written by hand.
// Formatted, "DELIMITER //" was joined with the next statement and the
// body's statements ran one by one: the procedure's DELETE ran at once.
TEST_F(MariaDbFormatScripts, ObjectsBetweenDelimiterLinesRunAlike) {
  const char* const kSetup =
      "CREATE TABLE orders (id INT PRIMARY KEY, note VARCHAR(40));\n"
      "INSERT INTO orders VALUES (1, 'a'), (2, 'b'), (3, 'c');\n";
  const char* const scripts[] = {
      "DELIMITER //\nCREATE PROCEDURE purge_old() BEGIN DELETE FROM orders WHERE id < 3; END//\nDELIMITER ;\n"
      "SELECT COUNT(*) FROM orders;\nCALL purge_old();\nSELECT COUNT(*) FROM orders;\n",
      "delimiter $$\ncreate function bump(x int) returns int deterministic\nbegin\n  declare y int default 1;\n"
      "  set y = x + y;\n  return y;\nend $$\ndelimiter ;\nselect bump(id) from orders order by id;\n",
      "DELIMITER ;;\nCREATE TRIGGER tr BEFORE INSERT ON orders FOR EACH ROW BEGIN\n"
      "  IF NEW.note = 'x' THEN SET NEW.note = 'y'; END IF;\nEND ;;\nDELIMITER ;\n"
      "INSERT INTO orders VALUES (4, 'x');\nSELECT note FROM orders WHERE id = 4;\n",
      "DELIMITER |\nCREATE EVENT e ON SCHEDULE EVERY 1 DAY DISABLE DO BEGIN UPDATE orders SET note = 'z'; "
      "DELETE FROM orders; END|\nDELIMITER ;\nSELECT COUNT(*) FROM orders;\n",
      "DELIMITER //\nBEGIN NOT ATOMIC\n  DECLARE i INT DEFAULT 0;\n  WHILE i < 3 DO\n    INSERT INTO orders "
      "VALUES (10 + i, CONCAT('n', i));\n    SET i = i + 1;\n  END WHILE;\nEND//\nselect 1; select 2//\n"
      "DELIMITER ;\nSELECT COUNT(*) FROM orders;\n",
      "CREATE VIEW v AS SELECT id, note FROM orders WHERE id > 1;\nDELIMITER //\nCREATE PROCEDURE p(IN n INT)\n"
      "BEGIN\n  SELECT * FROM v WHERE id >= n;  -- the rows\n  SELECT n;\nEND//\nDELIMITER ;\nCALL p(2);\n",
  };
  for (const char* script : scripts) compare(std::string(kSetup) + script, script, 4);
}

// Each string mode of MariaDB, set by the script as a session or a server
// may have it: under NO_BACKSLASH_ESCAPES 'C:\' ends at its quote, and the
// next string's blanks and comment-like text are data.
// Each insert also goes last in a script of its own: the run path's
// reading may leave a quote open to the end of the text, and the statement
// then still reaches the server.
TEST_F(MariaDbFormatScripts, EveryStringModeRunsAlike) {
  const char* const kInserts[] = {
      "INSERT INTO p VALUES ('C:\\', 'x--1 /* y */  z');\n",
      "INSERT INTO p VALUES ('it''s  \\\\', \"q  \\\"  r\");\n",
      "INSERT INTO p VALUES ('a\\' ,  ', 'b  c');\n",
      "INSERT INTO p VALUES ('a  #  b', 'c -- d');\n",
  };
  for (const char* mode : {"", "NO_BACKSLASH_ESCAPES", "ANSI_QUOTES", "NO_BACKSLASH_ESCAPES,ANSI_QUOTES", "ANSI"}) {
    const std::string head =
        fmt::format("SET sql_mode = '{}';\nCREATE TABLE p (a VARCHAR(40), b VARCHAR(40));\n", mode);
    std::string all = head;
    for (const char* insert : kInserts) {
      compare(head + insert, fmt::format("{}: {}", mode, insert));
      all += insert;
    }
    compare(all + "SELECT a, b, LENGTH(b) FROM p ORDER BY a;\n", mode);
  }
}

// A dump of a database holding each kind of object, as mariadb-dump writes
// it with its executable comments and DELIMITER lines.
TEST_F(MariaDbFormatScripts, DumpOfEveryObjectKindRunsAlike) {
  mysql::testing::ScratchDatabase source(env, "fmtsource");
  source.run_in({
      "CREATE TABLE items (id INT PRIMARY KEY AUTO_INCREMENT, name VARCHAR(50), path VARCHAR(50), "
      "price DECIMAL(8,2) DEFAULT 0)",
      "INSERT INTO items (name, path, price) VALUES ('it''s', 'C:\\\\dir\\\\', 1.5), ('tab\\there', '-- no', 2), "
      "('a  /* b */  c', '\"q\"', 3)",
      "CREATE TABLE log (item INT, what VARCHAR(20))",
      "CREATE VIEW cheap AS SELECT id, name FROM items WHERE price < 2",
      "CREATE PROCEDURE clean(IN below DECIMAL(8,2)) BEGIN DELETE FROM items WHERE price < below; "
      "INSERT INTO log VALUES (0, 'clean'); END",
      "CREATE FUNCTION double_it(x INT) RETURNS INT DETERMINISTIC BEGIN DECLARE y INT; SET y = x * 2; "
      "RETURN y; END",
      "CREATE TRIGGER logged AFTER INSERT ON items FOR EACH ROW BEGIN INSERT INTO log VALUES (NEW.id, 'new'); "
      "IF NEW.price > 100 THEN INSERT INTO log VALUES (NEW.id, 'dear'); END IF; END",
      "CREATE EVENT nightly ON SCHEDULE EVERY 1 DAY DISABLE DO BEGIN DELETE FROM log; "
      "INSERT INTO log VALUES (0, 'night'); END",
  });
  ::setenv("MYSQL_PWD", env.password.c_str(), 1);
  const std::optional<std::string> dump = command_output(
      fmt::format("mariadb-dump --routines --triggers --events --skip-ssl -h {} -P {} -u {} {} 2>/dev/null",
                  env.host, env.port, env.user, source.name()));
  ASSERT_TRUE(dump) << "mariadb-dump failed";
  const std::string script = *dump + "CALL clean(2);\nSELECT double_it(id), name FROM items ORDER BY id;\n"
                                     "INSERT INTO items (name, price) VALUES ('x', 200);\nSELECT * FROM log;\n";
  const std::string pretty = compare(script, "mariadb-dump", 20);
  // Laid out, not kept whole.
  EXPECT_NE(pretty, script);
}

// Seeded scripts of statements in random order: delimiters, comments,
// literals with backslashes and quotes, under a random string mode.
TEST_F(MariaDbFormatScripts, SeededScriptsRunAlike) {
  const char* const kModes[] = {"", "NO_BACKSLASH_ESCAPES", "ANSI_QUOTES"};
  const char* const kLiterals[] = {"'a  b'", "'C:\\'", "'it\\'s'", "'x--1'", "'/* c */'", "\"d  \\\" e\"",
                                   "'#  f'", "'tab\\t'", "''", "'\\\\'"};
  const char* const kComments[] = {"", " -- note\n", " /* c;d */ ", " # hash\n", " /*!50000 */ "};
  const int seeds = full_corpus() ? 200 : 6;
  for (int seed = 1; seed <= seeds; ++seed) {
    std::mt19937 random(static_cast<unsigned>(seed));
    auto pick = [&](auto& list) { return list[random() % std::size(list)]; };
    std::string script = fmt::format("SET sql_mode = '{}';\nCREATE TABLE t (id INT, v VARCHAR(60));\n", pick(kModes));
    for (int k = 0; k < 8; ++k) {
      const int id = k + 1;
      switch (random() % 5) {
        case 0:
          script += fmt::format("insert into t values ({},{}{});\n", id, pick(kComments), pick(kLiterals));
          break;
        case 1:
          script += fmt::format("INSERT INTO t VALUES ({}, {}), ({}, {});\n", id, pick(kLiterals), id + 100,
                                pick(kLiterals));
          break;
        case 2:
          script += fmt::format("update t set v=concat(v,{}) where id={}{};\n", pick(kLiterals), id - 1,
                                pick(kComments));
          break;
        case 3:
          script += fmt::format(
              "DELIMITER //\nCREATE PROCEDURE p{0}() BEGIN INSERT INTO t VALUES ({0}, {1});{2} "
              "DELETE FROM t WHERE id = {0} - 2; END//\nDELIMITER ;\nCALL p{0}();\n",
              id, pick(kLiterals), pick(kComments));
          break;
        default:
          script += fmt::format("select id,v,length(v){} from t order by id, v;\n", pick(kComments));
          break;
      }
    }
    script += "SELECT id, v FROM t ORDER BY id, v;\n";
    compare(script, fmt::format("seed {}", seed));
  }
}

class PgFormatScripts : public ::testing::Test {
 protected:
  void SetUp() override {
    request_ = testing::pg_superuser_request();
    if (!request_) {
      if (mysql::testing::in_ci()) FAIL() << "CV_PG_PORT is not set";
      GTEST_SKIP() << "CV_PG_PORT is not set (run through scripts/services.sh)";
    }
    ConnectionDraft draft;
    draft.name = "PG admin";
    draft.config = request_->config;
    open_session(db, "admin", draft, *request_, *postgres::make_postgres_factory(EngineKind::postgres));
  }
  void TearDown() override {
    for (const std::string& name : databases_) db.ok("run_sql", SqliteCommands::run_args("admin", "DROP DATABASE IF EXISTS " + name));
    close_session(db, "admin");
  }

  std::string fresh_database(std::string_view label) {
    const std::string name = fmt::format("cvt_fmt_{}_{}_{}", label, ::getpid(), ++counter_);
    db.ok("run_sql", SqliteCommands::run_args("admin", "DROP DATABASE IF EXISTS " + name));
    db.ok("run_sql", SqliteCommands::run_args("admin", "CREATE DATABASE " + name));
    databases_.push_back(name);
    return name;
  }

  std::string open_on(const std::string& database) {
    ConnectionDraft draft;
    draft.name = "PG";
    draft.config = request_->config;
    draft.config.database = database;
    ConnectRequest request = *request_;
    request.config.database = database;
    const std::string name = "pg_" + database;
    open_session(db, name, draft, request, *postgres::make_postgres_factory(EngineKind::postgres));
    return name;
  }

  Side run(std::string_view script, std::string_view side) {
    const std::string database = fresh_database(side);
    Side out;
    out.session = open_on(database);
    out.outcomes = outcomes_of(db.ok("run_sql", SqliteCommands::run_args(out.session, script, kConfirmed)));
    close_session(db, out.session);
    out.session = open_on(database);
    const std::string& s = out.session;
    for (const std::string& row :
         rows_of(db, s,
                 "SELECT table_schema, table_name, table_type FROM information_schema.tables WHERE table_schema "
                 "NOT IN ('pg_catalog', 'information_schema') ORDER BY 1, 2")) {
      out.dump.push_back(row);
      const std::string table = fmt::format("\"{}\".\"{}\"", cell_text(row, 0), cell_text(row, 1));
      if (cell_text(row, 2) == "VIEW") {
        for (const std::string& d : rows_of(db, s, fmt::format("SELECT pg_get_viewdef('{}'::regclass)", table)))
          out.dump.push_back(d);
        continue;
      }
      for (const std::string& d :
           rows_of(db, s,
                   fmt::format("SELECT column_name, data_type, column_default FROM information_schema.columns "
                               "WHERE table_schema = '{}' AND table_name = '{}' ORDER BY ordinal_position",
                               cell_text(row, 0), cell_text(row, 1))))
        out.dump.push_back(d);
      std::vector<std::string> rows = rows_of(db, s, fmt::format("SELECT * FROM {}", table));
      std::sort(rows.begin(), rows.end());
      out.dump.insert(out.dump.end(), rows.begin(), rows.end());
    }
    for (std::string_view sql :
         {"SELECT pg_get_functiondef(p.oid) FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace "
          "WHERE n.nspname NOT IN ('pg_catalog', 'information_schema') ORDER BY 1",
          "SELECT pg_get_triggerdef(oid) FROM pg_trigger WHERE NOT tgisinternal ORDER BY 1",
          "SELECT pg_get_ruledef(r.oid) FROM pg_rewrite r JOIN pg_class c ON c.oid = r.ev_class JOIN "
          "pg_namespace n ON n.oid = c.relnamespace WHERE r.rulename <> '_RETURN' AND n.nspname NOT IN "
          "('pg_catalog', 'information_schema') ORDER BY 1"}) {
      for (const std::string& row : rows_of(db, s, sql)) out.dump.push_back(row);
    }
    close_session(db, out.session);
    return out;
  }

  std::string compare(std::string_view script, std::string_view label, std::size_t whole = 0) {
    return compare_runs(script, Flavor::postgres, label, whole, [this](std::string_view text, std::string_view side) {
      return run(text, side);
    });
  }

  std::optional<ConnectRequest> request_;
  SqliteCommands db;
  std::vector<std::string> databases_;
  int counter_ = 0;
};

constexpr std::string_view kPgObjects = R"sql(
CREATE TABLE items (id serial PRIMARY KEY, name text, path text DEFAULT 'C:\x', price numeric DEFAULT 0);
CREATE TABLE log (item int, what text);
INSERT INTO items (name, path, price) VALUES ('it''s', 'C:\dir\', 1.5), (E'tab\there', '-- no', 2),
  ('a  /* b */  c', $q$dollar  'x'$q$, 3);
CREATE FUNCTION add_sql(a int, b int) RETURNS int LANGUAGE sql AS 'SELECT a + b';
CREATE FUNCTION add_atomic(a int, b int) RETURNS int LANGUAGE sql
BEGIN ATOMIC
  SELECT a + b;
END;
CREATE FUNCTION log_it() RETURNS trigger LANGUAGE plpgsql AS $body$
BEGIN
  INSERT INTO log VALUES (NEW.id, 'new  ' || NEW.name);
  RETURN NEW;
END
$body$;
CREATE TRIGGER logged AFTER INSERT ON items FOR EACH ROW EXECUTE FUNCTION log_it();
CREATE PROCEDURE clean(below numeric) LANGUAGE plpgsql AS $$ BEGIN DELETE FROM items WHERE price < below; END $$;
CREATE VIEW cheap AS SELECT id, name FROM items WHERE price < 2;
CREATE RULE no_log_delete AS ON DELETE TO log DO INSTEAD NOTHING;
DO $$ BEGIN INSERT INTO log VALUES (0, 'done  do'); END $$;
)sql";

// Functions in each language form, a DO block, a rule and a trigger; then
// dumps of them by pg_dump, with COPY data (where the run path stops, at
// the COPY it cannot feed) and with INSERT statements.
TEST_F(PgFormatScripts, ObjectsAndDumpsRunAlike) {
  const std::string script = std::string(kPgObjects) +
                             "SELECT add_sql(1, 2), add_atomic(3, 4);\nCALL clean(2);\nINSERT INTO items (name) "
                             "VALUES ('new');\nSELECT * FROM log ORDER BY 1, 2;\nDELETE FROM log;\n";
  compare(script, "objects", 16);

  const std::string source = fresh_database("source");
  const std::string session = open_on(source);
  const json::Value made = db.ok("run_sql", SqliteCommands::run_args(session, kPgObjects));
  for (const std::string& outcome : outcomes_of(made)) ASSERT_EQ(outcome.find("failed"), std::string::npos) << outcome;
  close_session(db, session);
  for (std::string_view form : {"", "--inserts"}) {
    const std::optional<std::string> dump = command_output(
        fmt::format("pg_dump {} --no-owner -h {} -p {} -U postgres {} 2>/dev/null", form, request_->config.host,
                    request_->config.port, source));
    ASSERT_TRUE(dump) << "pg_dump failed";
    // The editor runs no psql command: the dump's own ("\\restrict") go.
    std::string script;
    for (std::size_t at = 0; at < dump->size();) {
      const std::size_t end = std::min(dump->find('\n', at), dump->size());
      const std::string_view line = std::string_view(*dump).substr(at, end - at);
      if (!line.starts_with("\\restrict") && !line.starts_with("\\unrestrict")) script.append(line).push_back('\n');
      at = end + 1;
    }
    // The run path refuses the COPY from the client and stops there.
    const std::string pretty = compare(script, form.empty() ? "pg_dump" : form, form.empty() ? 0 : 20);
    EXPECT_NE(pretty, script);
    // Formatted whole, psql's own lines stay lines of their own.
    const std::string whole = pretty_print_sql(*dump, Flavor::postgres);
    for (std::string_view command : {"\n\\restrict ", "\n\\unrestrict "}) {
      if (dump->find(command) != std::string::npos) EXPECT_NE(whole.find(command), std::string::npos) << whole;
    }
    if (form.empty()) {
      // psql feeds the COPY its data as the dump wrote it.
      const std::size_t copy = script.find(" FROM stdin;\n");
      ASSERT_NE(copy, std::string::npos);
      const std::size_t data_end = script.find("\n\\.\n", copy);
      const std::string data = script.substr(copy + 13, data_end - copy - 13);
      EXPECT_NE(pretty.find("FROM stdin;\n" + data + "\n\\.\n"), std::string::npos) << pretty;
    }
  }
}

// PostgreSQL's string modes: standard_conforming_strings on (a backslash is
// a character) and off (it escapes), E'' strings and dollar quotes in both.
TEST_F(PgFormatScripts, EveryStringModeRunsAlike) {
  const char* const kInserts[] = {
      "INSERT INTO p VALUES ('C:\\', 'x--1 /* y */  z');\n",
      "INSERT INTO p VALUES ('a\\' ,  ', 'b  c');\n",
      "INSERT INTO p VALUES (E'e\\'  s', $$d  \\  $$), ($t$ ;  $t$, U&'d\\0061t');\n",
      "INSERT INTO p VALUES ('a''  b', 'c'\n'  d');\n",
      "DO $$ BEGIN INSERT INTO p VALUES ('do  ', E'\\\\'); END $$;\n",
  };
  for (const char* mode : {"on", "off"}) {
    const std::string head = fmt::format("SET standard_conforming_strings = {};\nCREATE TABLE p (a text, b text);\n", mode);
    std::string all = head;
    for (const char* insert : kInserts) {
      compare(head + insert, fmt::format("{}: {}", mode, insert));
      all += insert;
    }
    compare(all + "SELECT a, b, length(b) FROM p ORDER BY a;\n", mode);
  }
}

// SQLite: a backslash is a character, triggers hold their statements
// between BEGIN and END, and each side is a database file of its own.
TEST(SqliteFormatScripts, TriggersAndLiteralsRunAlike) {
  const std::string script =
      "create table t (id integer primary key, v text);\ncreate table log (id int, what text);\n"
      "create trigger tr after insert on t begin insert into log values (new.id, 'new  ' || new.v); "
      "update log set what = what || ' -- seen' where id = new.id; end;\n"
      "insert into t values (1, 'C:\\'), (2, 'x--1 /* y */  z'), (3, \"d  q\");\n"
      "create view v as select id, v from t where id>1;\n"
      "select * from v order by id;\nselect * from log order by id;\ndelete from t where id = 2;\n"
      "select count(*), group_concat(v, '|') from t;\n";
  const std::string pretty = pretty_print_sql(script, Flavor::sqlite);
  EXPECT_NE(pretty, script);
  const auto run = [](std::string_view text) {
    SqliteCommands db;
    Side out;
    out.session = db.open_local();
    out.outcomes = outcomes_of(db.ok("run_sql", SqliteCommands::run_args(out.session, text, kConfirmed)));
    for (std::string_view sql : {"SELECT type, name, tbl_name FROM sqlite_master ORDER BY name", "SELECT * FROM t ORDER BY id",
                                 "SELECT * FROM log ORDER BY id, what"}) {
      for (const std::string& row : rows_of(db, out.session, sql)) out.dump.push_back(row);
    }
    return out;
  };
  const Side written = run(script);
  const Side formatted = run(pretty);
  expect_alike(written, formatted, script, pretty, "sqlite");
  EXPECT_TRUE(ran_whole(written, 9)) << fmt::format("{}", fmt::join(written.outcomes, "\n"));
}

}  // namespace
}  // namespace cv::app
