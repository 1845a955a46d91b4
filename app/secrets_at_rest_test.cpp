// Password statements in every spelling, run through run_sql against the
// real PostgreSQL, MariaDB and Redis of the test services, leave no password
// in any file of the data folder (the store, its -wal and -shm) or the log;
// and the data folder and its files are the user's alone, whatever the
// umask. The statements may fail on the server: a failed statement, and the
// error that may echo it, reach the history all the same.
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/dispatcher.hpp"
#include "app/logging.hpp"
#include "app/setup.hpp"
#include "app/state/app_state.hpp"
#include "app/state/live_session.hpp"
#include "app/state/state_test_util.hpp"
#include "core/engine/engine.hpp"
#include "core/fs/fs_test_util.hpp"
#include "core/json/value.hpp"
#include "core/base64.hpp"
#include "core/json/writer.hpp"
#include "core/redact.hpp"
#include "core/text.hpp"
#include "core/testing/service_test_env.hpp"
#include "engines/redis/redis_test_env.hpp"
#include "store/secret_store.hpp"
#include "ssh/testing/ssh_services.hpp"
#include "tests/fakes/ai_provider_fake.hpp"
#include "tests/fakes/es_fake.hpp"
#include "tests/fakes/sqlite_http_fake.hpp"

namespace cv::app {
namespace {

std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::string json_text(std::string_view text) {
  std::string out;
  json::append_quoted(out, text);
  return out;
}

std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

unsigned mode_of(const std::filesystem::path& path) { return fs_testing::mode_of(path.string()); }

std::string hex_of(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

// One statement and the secret it holds (empty: a statement of the set-up).
// The servers are those of one test run, so the role and users these make
// are left for the run's end to remove; run again, their creation fails,
// which reaches the history as well.
struct Statement {
  std::string sql;
  std::string secret;
  // The history's status of the statement ("ok", "error"; empty: either).
  std::string status = {};
  // The statement as the history keeps it (empty: as redact_secrets masks it).
  std::string stored = {};
};

// Each spelling that the server reads as a password (or a password hash).
std::vector<Statement> postgres_statements() {
  return {
      {"CREATE ROLE cv_mask_probe", ""},
      {"ALTER ROLE cv_mask_probe PASSWORD'pg-glued-Q1'", "pg-glued-Q1"},
      {"ALTER ROLE cv_mask_probe PASSWORD /*c*/ 'pg-comment-Q2'", "pg-comment-Q2"},
      {"ALTER ROLE cv_mask_probe PASSWORD /*c*/ E'pg-esc\\'aped-Q3'", "aped-Q3"},
      {"ALTER ROLE cv_mask_probe PASSWORD /*c*/ $$pg-dollar-Q4$$", "pg-dollar-Q4"},
      {"ALTER ROLE cv_mask_probe PASSWORD U&'pg-unicode-Q5'", "pg-unicode-Q5"},
      {"ALTER ROLE cv_mask_probe PASSWORD E'pg-escape-Q6'", "pg-escape-Q6"},
      {"ALTER ROLE cv_mask_probe PASSWORD $tag$pg-tagged-Q7$tag$", "pg-tagged-Q7"},
      {"ALTER ROLE cv_mask_probe PASSWORD -- from the vault\n  'pg-line-Q8'", "pg-line-Q8"},
      {"SELECT 'postgres://u:p@pg-url-Q9@h/db' AS url", "pg-url-Q9"},
      {"SELECT dblink_connect('host=h password=pg-pair-Q10')", "pg-pair-Q10"},
  };
}

std::vector<Statement> mariadb_statements() {
  return {
      // The missing commas make the server refuse both, echoing the password
      // in its message, so the shared server never gets a replication source.
      {"CHANGE MASTER TO MASTER_HOST='127.0.0.1' MASTER_PASSWORD='my-master-Q11'", "my-master-Q11"},
      {"CHANGE REPLICATION SOURCE TO SOURCE_HOST='127.0.0.1' SOURCE_PASSWORD='my-source-Q12'",
       "my-source-Q12"},
      {"CREATE USER cv_mask_probe1@localhost IDENTIFIED WITH mysql_native_password AS "
       "'*my-as-hash-Q13'",
       "my-as-hash-Q13"},
      {"CREATE USER cv_mask_probe2@localhost IDENTIFIED VIA mysql_native_password USING "
       "'*my-using-hash-Q14'",
       "my-using-hash-Q14"},
      {"CREATE USER cv_mask_probe3@localhost IDENTIFIED BY PASSWORD '*my-by-hash-Q15'",
       "my-by-hash-Q15"},
      {"CREATE USER cv_mask_probe4@localhost IDENTIFIED VIA ed25519 USING PASSWORD('my-fn-Q16')",
       "my-fn-Q16"},
      {"SELECT 'mysql://u:p@my-url-Q17@h/db' AS url", "my-url-Q17"},
  };
}

// The spellings of the engines the test services have no server for, each
// run on a SQLite session: SQLite refuses them, and the statement and the
// error that echoes it reach the history and the log all the same.
std::vector<Statement> other_engine_statements() {
  return {
      // PostgreSQL and MySQL readings the history missed.
      {"ALTER ROLE r PASSWORD /* a /* nested */ comment */ 'pg-nested-Q20'", "pg-nested-Q20"},
      {"CREATE USER u IDENTIFIED /* c */ BY 'my-comment-Q21'", "my-comment-Q21"},
      {"CREATE USER u IDENTIFIED BY 'my-esc\\'aped-Q22'", "aped-Q22"},
      {"CREATE USER u IDENTIFIED VIA ed25519 USING 'x' OR mysql_native_password AS '*my-or-Q23'", "my-or-Q23"},
      {"SELECT dblink_connect('password=''pg-doubled-Q24''')", "pg-doubled-Q24"},
      // Oracle.
      // SQLite's key after a slip, ATTACH's echoed in its refusal.
      {"ATTACH 'xk41.db' AS ak41 KYE 'sq-kye-Q37'", "sq-kye-Q37", "error", "ATTACH 'xk41.db' AS ak41 KYE '***'"},
      {"PRAGMA kye='sq-kye-Q38'", "sq-kye-Q38", "", "PRAGMA kye='***'"},
      {"CREATE USER scott IDENTIFIED BY oraBareQ25", "oraBareQ25"},
      {"CREATE DATABASE LINK l CONNECT TO u IDENTIFIED BY oraLinkQ26 USING 'tns'", "oraLinkQ26"},
      {"EXEC DBMS_CREDENTIAL.CREATE_CREDENTIAL('c', 'u', 'ora-cred-Q27')", "ora-cred-Q27"},
      // Neo4j.
      {"ALTER CURRENT USER SET PASSWORD FROM 'neo-old-Q28' TO 'neo-new-Q29'", "neo-new-Q29"},
      {"CALL dbms.security.createUser('u', 'neo-proc-Q30', false)", "neo-proc-Q30"},
      // MongoDB shell helpers.
      {"db.auth('u', 'mongo-auth-Q31')", "mongo-auth-Q31"},
      {"db.changeUserPassword('u', 'mongo-change-Q32')", "mongo-change-Q32"},
      // Snowflake and Redshift.
      {"CREATE STAGE s URL='s3://b' CREDENTIALS = (AWS_KEY_ID = 'AKIA' AWS_SECRET_KEY = 'sf-key-Q33')",
       "sf-key-Q33"},
      {"COPY t FROM 's3://b/k' CREDENTIALS 'aws_access_key_id=AKIA;aws_secret_access_key=rs-key-Q34'",
       "rs-key-Q34"},
      // DuckDB.
      {"CREATE SECRET s (TYPE s3, KEY_ID 'AKIA', SECRET 'duck-secret-Q35', SESSION_TOKEN 'duck-tok-Q36')",
       "duck-secret-Q35"},
      // ClickHouse.
      {"SELECT * FROM mysql('h:3306', 'db', 't', 'u', 'ch-mysql-Q37')", "ch-mysql-Q37"},
      {"SELECT * FROM s3('https://b/k.csv', 'AKIA', 'ch-s3-Q38', 'CSV')", "ch-s3-Q38"},
      // SQL Server.
      {"EXEC sp_addlinkedsrvlogin 'SRV', 'false', NULL, 'ru', 'ms-link-Q39'", "ms-link-Q39"},
      {"EXEC sp_addlinkedsrvlogin @rmtsrvname = N'SRV', @rmtpassword = N'ms-named-Q40'", "ms-named-Q40"},
      {"EXEC sp_setapprole 'app', {Encrypt N'ms-approle-Q44'}, 'odbc'", "ms-approle-Q44"},
      // Redis, as the text of another session.
      {"ACL SETUSER alice on >redis-acl-Q41 ~* +@all", "redis-acl-Q41"},
      {"CONFIG SET requirepass redis-req-Q42", "redis-req-Q42"},
      // SQLite encryption.
      {"PRAGMA key = 'sqlite-key-Q43'", "sqlite-key-Q43"},
      // Misspelt keywords, which SQLite refuses quoting the statement whole.
      {"CREATE USER u IDENTIFIED BYY 'Qx7h2'", "Qx7h2", "error", "CREATE USER u IDENTIFIED BYY '***'"},
      {"CREATE USER u PASSWRD 'Qx7h3'", "Qx7h3", "error", "CREATE USER u PASSWRD '***'"},
      {"CREATE USER u PASSOWRD 'Qx7h4'", "Qx7h4", "error", "CREATE USER u PASSOWRD '***'"},
      {"CREATE USER u IDENTIFID BY 'Qx7h5'", "Qx7h5", "error", "CREATE USER u IDENTIFID BY '***'"},
      {"CREATE USER u IDENTIFIED  BUY 'Qx7h6'", "Qx7h6", "error", "CREATE USER u IDENTIFIED  BUY '***'"},
  };
}

// A name of this process's own, so runs on one server never meet.
std::string own_name(std::string_view stem) { return std::string(stem) + std::to_string(::getpid()); }

// How many times `part` stands in `text`.
std::size_t occurrences(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (std::size_t at = 0; (at = text.find(part, at)) != std::string_view::npos; at += part.size())
    ++count;
  return count;
}

// The spellings of PostgreSQL, MariaDB and Redis on their servers, each with
// a role or user it makes and drops, so that the statements really run; the
// server refuses some, and its error (which may echo the statement) reaches
// the history and the log as well.
std::vector<Statement> postgres_server_statements(const std::string& role) {
  return {
      {"CREATE ROLE " + role + " PASSWORD 'pg-create-A1'", "pg-create-A1", "ok"},
      {"ALTER ROLE " + role + " PASSWORD /* a /* nested */ comment */ 'pg-nested-A2'",
       "pg-nested-A2", "ok"},
      {"ALTER ROLE " + role + " PASSWORD E'pg-esc\\'aped-A3'", "aped-A3", "ok"},
      {"SELECT 'password=''pg-doubled-A4''' AS c", "pg-doubled-A4", "ok"},
      // Refused.
      {"CREATE ROLE " + role + " PASSWORD 'pg-again-A5'", "pg-again-A5", "error"},
      {"ALTER ROLE " + role + "_missing PASSWORD 'pg-missing-A6'", "pg-missing-A6", "error"},
      {"ALTER ROLE " + role + " PASSWORD /* a /* b */ c */ 'pg-option-A7' BOGUS", "pg-option-A7",
       "error"},
      {"CREATE ROLE " + role + "_twice PASSWORD 'pg-first-A8' PASSWORD 'pg-second-A9'",
       "pg-second-A9", "error"},
      // The server echoes the word it could not read in its message.
      {"ALTER ROLE " + role + " PASSWORD \"pg-quoted-A10\"", "pg-quoted-A10", "error"},
      {"ALTER ROLE " + role + " PASSWORD pg_bare_A30", "pg_bare_A30", "error"},
      // A bare value runs on past its word to where the server stops.
      {"ALTER ROLE " + role + " PASSWORD pg-bare-A40", "bare-A40", "error",
       "ALTER ROLE " + role + " PASSWORD ***"},
      // A misspelt keyword before a quoted value: the value alone masked.
      {"ALTER ROLE " + role + " PASSWROD 'pg-typo-A31'", "pg-typo-A31", "error",
       "ALTER ROLE " + role + " PASSWROD '***'"},
      // A value the server echoes in an error that is not about it.
      {"SELECT 'ALTER ROLE u PASSWORD ' || 'pg-cast-A37'::int", "pg-cast-A37", "error",
       "SELECT 'ALTER ROLE u PASSWORD ' || '***'::int"},
      // A statement built at run time.
      {"DO $$BEGIN EXECUTE format('ALTER ROLE %I PASSWORD %L', '" + role +
           "', 'pg-format-A32'); END$$",
       "pg-format-A32", "ok"},
      {"DROP ROLE " + role, "", "ok"},
  };
}

std::vector<Statement> mariadb_server_statements(const std::string& user) {
  const std::string account = user + "@localhost";
  return {
      {"CREATE USER " + account + " IDENTIFIED /* c */ BY 'my-comment-A11'", "my-comment-A11",
       "ok"},
      {"ALTER USER " + account + " IDENTIFIED BY 'my-esc\\'aped-A12'", "aped-A12", "ok"},
      {"SET PASSWORD FOR " + account + " = PASSWORD('my-set-A15')", "my-set-A15", "ok"},
      {"ALTER USER " + account +
           " IDENTIFIED VIA mysql_native_password USING PASSWORD('my-via-A13') OR unix_socket",
       "my-via-A13", "ok"},
      {"ALTER USER " + account +
           " IDENTIFIED VIA unix_socket OR mysql_native_password USING PASSWORD('my-or-A14')",
       "my-or-A14", "ok"},
      {"SELECT 'password=''my-doubled-A16''' AS c", "my-doubled-A16", "ok"},
      // Refused.
      {"CREATE USER " + account + " IDENTIFIED BY 'my-again-A17'", "my-again-A17", "error"},
      {"SET PASSWORD FOR " + user + "_missing@localhost = PASSWORD('my-missing-A18')",
       "my-missing-A18", "error"},
      {"ALTER USER " + account + " IDENTIFIED /* c */ BY 'my-option-A19' BOGUS", "my-option-A19",
       "error"},
      // The server echoes the rest of the statement from the word it could
      // not read.
      {"ALTER USER " + account + " IDENTIFIED BY my_bare_A20", "my_bare_A20", "error"},
      {"ALTER USER " + account + " IDENTIFIED BY my-typo-A39 x", "typo-A39", "error",
       "ALTER USER " + account + " IDENTIFIED BY *** x"},
      // A misspelt keyword before a quoted value: the value alone masked.
      {"ALTER USER " + account + " IDENTIFIED BYY 'my-typo-A33'", "my-typo-A33", "error",
       "ALTER USER " + account + " IDENTIFIED BYY '***'"},
      {"ALTER USER " + account + " IDENTIFED BY 'my-typo-A34'", "my-typo-A34", "error",
       "ALTER USER " + account + " IDENTIFED BY '***'"},
      {"ALTER USER " + account + " PASSWRD 'my-typo-A36'", "my-typo-A36", "error",
       "ALTER USER " + account + " PASSWRD '***'"},
      // A bare value after a slip may run on past the word read: masked from
      // the keyword on, on screen as in the history.
      {"ALTER USER " + account + " IDENTIFED BY my-typo-A38 x", "typo-A38", "error",
       "ALTER USER " + account + " IDENTIFED ***"},

      // A key derived inside a call.
      {"SELECT AES_ENCRYPT('x', UNHEX(SHA2('my-derived-A35', 512))) AS c", "my-derived-A35", "ok"},
      {"DROP USER " + account, "", "ok"},
  };
}

std::vector<Statement> redis_server_statements(const std::string& user) {
  return {
      {"ACL SETUSER " + user + " on >redis-acl-A21 ~* +@all", "redis-acl-A21", "ok"},
      {"acl setuser " + user + " >redis-lower-A22", "redis-lower-A22", "ok"},
      {"CONFIG SET requirepass redis-req-A23", "redis-req-A23", "ok"},
      {"CONFIG SET requirepass \"\"", "", "ok"},
      // Refused; the server echoes the rule it could not apply.
      {"ACL SETUSER " + user + " <redis-absent-A24", "redis-absent-A24", "error"},
      {"AUTH " + user + " redis-wrong-A25", "redis-wrong-A25", "error"},
      {"AUTH redis-nopass-A26", "redis-nopass-A26", "error"},
      {"auth " + user + " redis-lower-A27", "redis-lower-A27", "error"},
      // A slip in the command word, which the server echoes with its arguments.
      {"ACLL SETUSER " + user + " on >redis-slip-A28", "redis-slip-A28", "error",
       "ACLL SETUSER " + user + " on >***"},
      {"AC SETUSER " + user + " on >redis-slip-A29", "redis-slip-A29", "error", "AC SETUSER " + user + " on >***"},
      {"CONFIG SETT masterauth redis-slip-A30", "redis-slip-A30", "error", "CONFIG SETT masterauth ***"},
      {"NOSUCHCOMMAND " + user + " >redis-rule-A31", "redis-rule-A31", "error",
       "NOSUCHCOMMAND " + user + " >***"},
      {"ACL DELUSER " + user, "", "ok"},
  };
}

// A line as the user typed it and the secret it holds (empty: a line of the
// set-up).
struct TypedCase {
  std::string line;
  std::string secret;
  // The statement's parameters as run_sql takes them.
  std::string params = "[]";
};

// Every string of a request's body, one a line, as the provider reads it.
std::string prompt_strings(const json::Value& value) {
  std::string out;
  if (value.is_string()) out += value.as_string() + "\n";
  for (const json::Value& item : value.as_array()) out += prompt_strings(item);
  for (const auto& member : value.as_object()) out += prompt_strings(member.value);
  return out;
}

std::string signed_in_config(std::string_view engine, const std::string& port,
                             std::string_view database, const std::string& user);
std::string mariadb_config();
std::string postgres_config();

class SecretsAtRest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_umask_ = ::umask(0);
    log_ = std::tmpfile();
    ASSERT_NE(log_, nullptr);
    LogConfig config;
    config.colour = false;
    config.filter = *LogFilter::parse("trace");
    if (!install_logging(config, log_).has_value()) {
      GTEST_SKIP() << "another test of this process installed the log first";
    }
    data_dir_ = folder_.path() / "share" / "app.corvalith.desktop";
    auto running = setup_app({.data_dir = data_dir_, .identifier = "app.corvalith.desktop",
                              .memory_secrets = true, .emit = {}});
    ASSERT_TRUE(running.has_value()) << running.error().message;
    running_ = std::move(*running);
  }
  void TearDown() override {
    running_ = {};
    ::umask(old_umask_);
  }

  CommandOutcome call(std::string_view name, const std::string& args) {
    const CommandRow* row = find_command(name);
    if (row == nullptr) {
      ADD_FAILURE() << "no command " << name;
      return {};
    }
    return run_command(*running_.app, *row, name, args);
  }

  json::Value ok(std::string_view name, const std::string& args) {
    CommandOutcome outcome = call(name, args);
    EXPECT_TRUE(outcome.ok) << name << ": " << outcome.json;
    auto value = json::parse(outcome.json);
    if (!value) {
      ADD_FAILURE() << outcome.json;
      return {};
    }
    return std::move(*value);
  }

  // Saves a connection with `config_json` and `password` and answers the
  // connect command's outcome.
  CommandOutcome connect(const std::string& config_json, const std::string& password,
                         const std::vector<std::string>& ssh_passwords = {}) {
    std::string ssh_secrets;
    for (const std::string& secret : ssh_passwords) {
      ssh_secrets += (ssh_secrets.empty() ? "" : ",") + std::string(R"({"action":"set","value":)") +
                     json_text(secret) + "}";
    }
    json::Value saved = ok(
        "save_connection",
        R"({"draft":{"name":"probe","folder_id":null,"environment":"Local","favorite":false,)"
        R"("config":)" +
            config_json + R"(,"password":{"action":"set","value":)" + json_text(password) +
            R"(},"ssh_secrets":[)" + ssh_secrets + "]}}");
    const json::Value* id = saved.find("id");
    if (id == nullptr) return {};
    connection_id_ = id->as_string();
    return call("connect", R"({"connectionId":)" + json_text(id->as_string()) + "}");
  }

  // Runs each statement through run_sql on a new session of the connection.
  void run_all(const std::string& config_json, const std::string& password,
               const std::vector<Statement>& statements) {
    CommandOutcome connected = connect(config_json, password);
    ASSERT_TRUE(connected.ok) << connected.json;
    auto info = json::parse(connected.json);
    ASSERT_TRUE(info);
    const std::string session = info->find("session_id")->as_string();
    for (const Statement& statement : statements) {
      SCOPED_TRACE(statement.sql);
      const json::Value reply =
          ok("run_sql", R"({"sessionId":)" + json_text(session) + R"(,"sql":)" + json_text(statement.sql) +
                            R"(,"params":[],"confirmation":{"acknowledged":true}})");
      // The errors the screen shows (a result's rows hold what the statement
      // selected, secrets or not).
      const json::Value* value = reply.find("value");
      const json::Value* outcomes = value != nullptr ? value->find("outcomes") : nullptr;
      if (outcomes != nullptr) {
        for (const json::Value& outcome : outcomes->as_array()) {
          if (const json::Value* error = outcome.find("error")) replies_ += json::to_json(*error) + "\n";
        }
      }
      ++statements_run_;
    }
    ok("disconnect", R"({"sessionId":)" + json_text(session) + "}");
  }

  // The history once every statement run has reached it.
  std::vector<json::Value> history() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      json::Value page = ok("list_history", R"({"query":{"limit":500}})");
      std::vector<json::Value> entries = page.find("entries")->as_array();
      if (entries.size() >= statements_run_ || std::chrono::steady_clock::now() > deadline) {
        return entries;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // Every secret of `statements` (and each of `more_secrets`) is missing from
  // the history rows, the store files and the log, and each statement
  // reached the history, masked.
  void expect_no_secret(const std::vector<Statement>& statements,
                        std::vector<std::string> more_secrets = {}) {
    const std::vector<json::Value> entries = history();
    std::string history_text;
    for (const json::Value& entry : entries) history_text += json::to_json(entry) + "\n";
    ASSERT_EQ(entries.size(), statements_run_) << history_text;

    // The store, its -wal and -shm, any other file the app wrote there.
    const auto places = this->places(history_text);
    for (const Statement& statement : statements) {
      SCOPED_TRACE(statement.sql);
      const std::string masked = statement.stored.empty() ? redact_secrets(statement.sql) : statement.stored;
      bool recorded = false;
      for (const json::Value& entry : entries) {
        recorded = recorded || (entry.find("sql")->as_string() == masked &&
                                (statement.status.empty() || entry.find("status")->as_string() == statement.status));
      }
      EXPECT_TRUE(recorded) << masked << " (" << statement.status << ")\n" << history_text;
      if (!statement.secret.empty()) more_secrets.push_back(statement.secret);
    }
    expect_nowhere(places, more_secrets);
  }

  // The log, every file of the data folder, and the replies gathered, with
  // `history_text` as the history.
  std::vector<std::pair<std::string, std::string>> places(const std::string& history_text) {
    std::fflush(log_);
    std::rewind(log_);
    std::string log_text;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, log_)) > 0;) log_text.append(buffer, n);
    std::vector<std::pair<std::string, std::string>> out = {
        {"history", history_text}, {"log", log_text}, {"replies", replies_}};
    for (const auto& file : std::filesystem::recursive_directory_iterator(data_dir_)) {
      if (file.is_regular_file()) out.emplace_back(file.path().string(), file_bytes(file.path()));
    }
    return out;
  }

  static void expect_nowhere(const std::vector<std::pair<std::string, std::string>>& places,
                             const std::vector<std::string>& secrets) {
    for (const std::string& secret : secrets) {
      SCOPED_TRACE(secret);
      for (const auto& [place, text] : places) {
        const std::size_t at = text.find(secret);
        EXPECT_EQ(at, std::string::npos)
            << place << ": " << (at == std::string::npos ? "" : text.substr(at < 600 ? 0 : at - 600, 1200));
      }
    }
  }

  // Runs `sql` on `session`, counted among the history's statements.
  void run_counted(const std::string& session, const std::string& sql) {
    ok("run_sql", R"({"sessionId":)" + json_text(session) + R"(,"sql":)" + json_text(sql) +
                      R"(,"params":[],"confirmation":{"acknowledged":true}})");
    ++statements_run_;
  }

  // Imports `csv` (its header, then its records) into `object` on
  // `session`, each field into the column the header names; the reply is
  // among the replies.
  CommandOutcome import_csv(const std::string& session, const std::string& object,
                            const std::string& csv) {
    const std::filesystem::path file =
        folder_.path() / ("import" + std::to_string(++imports_) + ".csv");
    std::ofstream(file) << csv;
    std::string mapping;
    for (std::size_t at = 0, field = 0; at < csv.find('\n'); ++field) {
      const std::size_t end = std::min(csv.find(',', at), csv.find('\n'));
      if (field > 0) mapping += ",";
      mapping += R"({"column":)" + json_text(csv.substr(at, end - at)) + R"(,"field":)" +
                 std::to_string(field) + R"(,"key":null})";
      at = end + 1;
    }
    const CommandOutcome outcome =
        call("import_data",
             R"({"sessionId":)" + json_text(session) + R"(,"object":)" + object +
                 R"(,"source":{"type":"csv","path":)" + json_text(file.string()) +
                 R"(,"options":{}},"mapping":[)" + mapping +
                 R"(],"options":null,"jobId":"import","confirmation":{"acknowledged":true}})");
    replies_ += outcome.json + "\n";
    return outcome;
  }

  // A schema of this process's own on `session`, made empty.
  std::string scratch_schema(const std::string& session, std::string_view stem) {
    const std::string schema = own_name(stem);
    run_counted(session, "DROP SCHEMA IF EXISTS " + schema + " CASCADE");
    run_counted(session, "CREATE SCHEMA " + schema);
    return schema;
  }

  // Drops the schema, ends the session and finds none of `secrets` anywhere.
  void end_scratch(const std::string& session, const std::string& schema, const std::vector<std::string>& secrets) {
    run_counted(session, "DROP SCHEMA " + schema + " CASCADE");
    ok("disconnect", R"({"sessionId":)" + json_text(session) + "}");
    std::string history_text;
    for (const json::Value& entry : history()) history_text += json::to_json(entry) + "\n";
    expect_nowhere(places(history_text), secrets);
  }

  // Drops the schema and `roles`, ends the session and finds none of
  // `secrets` anywhere, the prompts among the places.
  void end_scratch_and_roles(const std::string& session, const std::string& schema,
                             const std::vector<std::string>& roles,
                             const std::vector<std::string>& secrets) {
    run_counted(session, "DROP SCHEMA " + schema + " CASCADE");
    for (const std::string& role : roles) run_counted(session, "DROP ROLE " + role);
    ok("disconnect", R"({"sessionId":)" + json_text(session) + "}");
    expect_nowhere(places_and_prompts(), secrets);
  }

  // A second program on the same store, in place of the first.
  void restart() {
    running_ = {};
    auto restarted = setup_app({.data_dir = data_dir_,
                                .identifier = "app.corvalith.desktop",
                                .memory_secrets = true,
                                .emit = {}});
    ASSERT_TRUE(restarted.has_value()) << restarted.error().message;
    running_ = std::move(*restarted);
  }
  // A new session of the saved connection `connection_id` (empty: it did
  // not connect).
  std::string reconnect(const std::string& connection_id) {
    const CommandOutcome connected =
        call("connect", R"({"connectionId":)" + json_text(connection_id) + "}");
    EXPECT_TRUE(connected.ok) << connected.json;
    const auto info = json::parse(connected.json);
    return connected.ok && info ? info->find("session_id")->as_string() : std::string();
  }

  // A session of `config_json`'s new connection (empty: it did not connect).
  std::string session_of(const std::string& config_json, const std::string& password) {
    CommandOutcome connected = connect(config_json, password);
    EXPECT_TRUE(connected.ok) << connected.json;
    auto info = json::parse(connected.json);
    if (!connected.ok || !info) return {};
    return info->find("session_id")->as_string();
  }

  // A session of a new connection to the PostgreSQL of the test services,
  // signed in as its superuser, or to its MariaDB, signed in with the saved
  // password, and the connection's config. Where the server does not run
  // the test is skipped (failed under CI), and where it does not connect it
  // fails: the caller returns on IsSkipped() || HasFailure().
  struct Opened {
    std::string config;
    std::string session;
  };
  Opened postgres_session(const std::string& password = "") {
    return opened(postgres_config(), password,
                  "CV_PG_PORT is not set (run through scripts/services.sh)");
  }
  Opened mariadb_session() {
    return opened(mariadb_config(), env_text("CV_MARIADB_PASSWORD"),
                  "no MariaDB test server (run through scripts/services.sh)");
  }
  Opened opened(std::string config, const std::string& password, std::string_view missing) {
    if (config.empty()) {
      skip_or_fail(missing);
      return {};
    }
    std::string session = session_of(config, password);
    EXPECT_FALSE(session.empty()) << "a session of " << config;
    return {std::move(config), std::move(session)};
  }
  static void skip_or_fail(std::string_view reason) { CV_SKIP_OR_FAIL(reason); }

  // A connection to the PostgreSQL of the test services, or to its Redis
  // with users, signed in as the user whose password is `saved`; where the
  // server does not run, or its password is shorter than `shortest`, the
  // test is skipped (failed under CI): the caller returns on IsSkipped() ||
  // HasFailure().
  struct SignedIn {
    std::string config;
    std::string user;
    std::string saved;
  };
  SignedIn postgres_signed_in(std::size_t shortest = 6) {
    return signed_in("postgres", env_text("CV_PG_PORT"), "postgres", env_text("CV_PG_PW_USER"),
                     env_text("CV_PG_PW_PASSWORD"), shortest,
                     "no PostgreSQL test server (run through scripts/services.sh)");
  }
  SignedIn redis_signed_in() {
    return signed_in("redis", env_text("CV_REDIS_AUTH_PORT"), "0", env_text("CV_REDIS_USER"),
                     env_text("CV_REDIS_USER_PASSWORD"), 6,
                     "no Redis test server (run through scripts/services.sh)");
  }
  // The same of the MariaDB of the test services, as its saved user; a
  // password shorter than 6 characters fails the test.
  SignedIn mariadb_signed_in() {
    std::string config = mariadb_config();
    if (config.empty()) {
      skip_or_fail("no MariaDB test server (run through scripts/services.sh)");
      return {};
    }
    std::string saved = env_text("CV_MARIADB_PASSWORD");
    EXPECT_GE(saved.size(), 6u) << "the saved password of the test server";
    return {std::move(config), env_text("CV_MARIADB_USER"), std::move(saved)};
  }
  static SignedIn signed_in(std::string_view engine, const std::string& port,
                            std::string_view database, std::string user, std::string saved,
                            std::size_t shortest, std::string_view missing) {
    if (port.empty() || user.empty() || saved.size() < shortest) {
      skip_or_fail(missing);
      return {};
    }
    return {signed_in_config(engine, port, database, user), std::move(user), std::move(saved)};
  }

  // A command on `session` whose statement the server refuses echoing the
  // value of a misspelt credential keyword; `{S}` in its arguments is the
  // session. Its reply, ok or not, is among the replies.
  struct CommandCase {
    std::string name;
    std::string command;
    std::string args;
    std::string secret;
    // Whether the command keeps the statement in the history.
    bool recorded;
  };
  void run_commands(const std::string& session, const std::vector<CommandCase>& cases) {
    for (const CommandCase& c : cases) {
      SCOPED_TRACE(c.name);
      std::string args = c.args;
      for (std::size_t at; (at = args.find("{S}")) != std::string::npos;) args.replace(at, 3, session);
      const CommandOutcome outcome = call(c.command, args);
      replies_ += outcome.json + "\n";
      EXPECT_NE(outcome.json.find("***"), std::string::npos) << "the refusal is shown, masked: " << outcome.json;
      if (c.recorded) ++statements_run_;
    }
  }

  // Each line run as typed on `session` (run_sql, or the keys console's
  // line), then handed to the assistant twice: "explain this error" with
  // the error the screen showed, and "explain this query". Every reply and
  // every prompt the provider got is gathered among the places to search.
  // With `errors_only` the replies gathered are each outcome's error and
  // notices alone: the rows a statement selected are the data asked for.
  void run_and_explain(const std::string& session, bool console,
                       const std::vector<TypedCase>& cases, bool errors_only = false) {
    const std::size_t asked = ai_.requests().as_array().size();
    ASSERT_TRUE(call("ai_set_key", R"({"provider":"custom","key":"sk-probe-1"})").ok);
    ok("save_settings", R"({"settings":{"ai_enabled":true,"ai_provider":"custom","ai_model":"fake-chat",)"
                        R"("ai_endpoint":)" + json_text(ai_.base() + "/v1") + "}}");
    for (const TypedCase& c : cases) {
      SCOPED_TRACE(c.line);
      const std::string args = R"({"sessionId":)" + json_text(session) +
                               (console ? R"(,"line":)" : R"(,"sql":)") + json_text(c.line) +
                               (console ? "" : R"(,"params":)" + c.params) +
                               R"(,"confirmation":{"acknowledged":true}})";
      const CommandOutcome outcome = call(console ? "keys_console" : "run_sql", args);
      if (!errors_only || !outcome.ok) replies_ += outcome.json + "\n";
      ++statements_run_;
      // The error as the screen shows it, which the user asks about.
      std::string shown = "x";
      if (auto reply = json::parse(outcome.json); reply && outcome.ok) {
        const json::Value* value = reply->find("value");
        const json::Value* outcomes = value != nullptr ? value->find("outcomes") : nullptr;
        if (outcomes != nullptr && !outcomes->as_array().empty()) {
          // The first that failed: a script's statements before it ran.
          for (const json::Value& each : outcomes->as_array()) {
            const json::Value* error = each.find("error");
            if (errors_only) {
              const json::Value* result = each.find("result");
              const json::Value* notices = result != nullptr ? result->find("notices") : nullptr;
              if (error != nullptr) replies_ += json::to_json(*error) + "\n";
              if (notices != nullptr) replies_ += json::to_json(*notices) + "\n";
            }
            const json::Value* message = error != nullptr ? error->find("message") : nullptr;
            if (message == nullptr) continue;
            shown = message->as_string();
            break;
          }
        } else if (value != nullptr && value->find("error") != nullptr && value->find("error")->as_bool()) {
          shown = value->find("text")->as_string();
        } else if (reply->find("status") != nullptr && reply->find("status")->as_string() != "done") {
          --statements_run_;  // asked, not run
        }
      }
      for (const std::string& request :
           {R"({"task":"explain_error","sql":)" + json_text(c.line) + R"(,"error":)" + json_text(shown) + "}",
            R"({"task":"explain_query","sql":)" + json_text(c.line) + "}"}) {
        replies_ += call("ai_ask", R"({"sessionId":)" + json_text(session) + R"(,"request":)" + request + "}").json + "\n";
      }
    }
    EXPECT_EQ(ai_.requests().as_array().size(), asked + 2 * cases.size())
        << "each question reached the provider";
  }

  // A session of a new connection through `ssh`'s first server, signed in
  // there with its password: its host key is trusted as the user would,
  // after the first refusal names it.
  std::string session_through(const ssh::testing::SshServices& ssh, const std::string& config_json,
                              const std::string& password) {
    const std::string config =
        config_json.substr(0, config_json.size() - 1) +
        fmt::format(R"(,"ssh":{{"host":{{"host":"127.0.0.1","port":{},"username":{},"auth":{{"method":"password"}}}}}}}})",
                    ssh.port1, json_text(ssh.user));
    const CommandOutcome unknown = connect(config, password, {ssh.password});
    auto error = json::parse(unknown.json);
    EXPECT_FALSE(unknown.ok) << unknown.json;
    if (unknown.ok || !error || error->find("code") == nullptr ||
        error->find("code")->as_string() != "SSH_HOST_KEY_UNKNOWN") {
      ADD_FAILURE() << "the host key is asked about first: " << unknown.json;
      return {};
    }
    const std::string detail = error->find("detail")->as_string();
    replies_ += unknown.json + "\n";
    EXPECT_EQ(call("trust_host_key", fmt::format(R"({{"host":"127.0.0.1","port":{},"fingerprint":{}}})", ssh.port1,
                                                 json_text(detail.substr(detail.rfind(' ') + 1))))
                  .json,
              "null");
    const CommandOutcome connected =
        call("connect", R"({"connectionId":)" + json_text(connection_id_) + "}");
    EXPECT_TRUE(connected.ok) << connected.json;
    auto info = json::parse(connected.json);
    if (!connected.ok || !info) return {};
    return info->find("session_id")->as_string();
  }

  // The database's and the SSH server's saved passwords typed into
  // statements through a real SSH route, alone, inside a longer literal and
  // encoded, each echoed by the server where it can be: hidden everywhere,
  // both assistant prompts among the places.
  void expect_route_secrets_hidden(const ssh::testing::SshServices& ssh, const std::string& config,
                                   const std::string& saved, const std::string& user,
                                   const std::function<std::string(const std::string&)>& echoed) {
    const std::string session = session_through(ssh, config, saved);
    ASSERT_FALSE(session.empty());
    std::vector<TypedCase> cases;
    for (const auto& [secret, login] : {std::pair{saved, user}, std::pair{ssh.password, ssh.user}}) {
      for (const std::string& form : {secret, "x" + secret + "x", base64_encode(secret),
                                      base64_encode(login + ":" + secret), hex_of(secret)}) {
        cases.push_back({echoed(form), form});
      }
    }
    run_and_explain(session, false, cases);
    ok("disconnect", R"({"sessionId":)" + json_text(session) + "}");
    std::vector<std::string> secrets = {saved, ssh.password};
    for (const TypedCase& c : cases) secrets.push_back(c.secret);
    expect_nowhere(places_and_prompts(), secrets);
  }

  // Runs and explains `cases` on a new session of `config`, then finds no
  // secret of theirs anywhere.
  void expect_hidden_everywhere(const std::string& config, const std::string& saved, bool console,
                                const std::vector<TypedCase>& cases) {
    const std::string session = session_of(config, saved);
    ASSERT_FALSE(session.empty());
    run_and_explain(session, console, cases);
    ok("disconnect", R"({"sessionId":)" + json_text(session) + "}");
    std::vector<std::string> secrets;
    for (const TypedCase& c : cases) {
      if (!c.secret.empty()) secrets.push_back(c.secret);
    }
    expect_nowhere(places_and_prompts(), secrets);
  }

  // The places, the prompts the provider got among them: each request's
  // body as sent and every text of it as the provider reads it (the
  // Authorization header, the key's own path, left out).
  std::vector<std::pair<std::string, std::string>> places_and_prompts() {
    std::string history_text;
    for (const json::Value& entry : history()) history_text += json::to_json(entry) + "\n";
    auto out = places(history_text);
    std::string prompts;
    const json::Value requests = ai_.requests();
    for (const json::Value& request : requests.as_array()) {
      const json::Value* body = request.find("body_b64");
      const auto bytes = body != nullptr ? base64_decode(body->as_string()) : std::nullopt;
      EXPECT_TRUE(bytes) << json::to_json(request);
      if (!bytes) continue;
      const std::string sent(bytes->begin(), bytes->end());
      prompts += sent + "\n";
      if (auto parsed = json::parse(sent)) prompts += prompt_strings(*parsed);
    }
    EXPECT_FALSE(prompts.empty()) << "the provider got the prompts";
    out.emplace_back("prompts", prompts);
    return out;
  }

  // The text of each request the provider got, one per prompt.
  std::vector<std::string> each_prompt() {
    std::vector<std::string> out;
    const json::Value requests = ai_.requests();
    for (const json::Value& request : requests.as_array()) {
      const json::Value* body = request.find("body_b64");
      const auto bytes = body != nullptr ? base64_decode(body->as_string()) : std::nullopt;
      if (!bytes) continue;
      std::string text(bytes->begin(), bytes->end());
      if (auto parsed = json::parse(text)) text += "\n" + prompt_strings(*parsed);
      out.push_back(std::move(text));
    }
    return out;
  }

  // Each of `kept` (a statement as masked) stands in the history, in the
  // store's files and in both prompts of its statement: one text everywhere.
  void expect_kept_everywhere(const std::vector<std::string>& kept) {
    const auto all = places_and_prompts();
    std::string history;
    std::string store;
    for (const auto& [place, text] : all) {
      if (place == "history") history += text;
      if (place.starts_with(data_dir_.string())) store += text;
    }
    const std::vector<std::string> prompts = each_prompt();
    for (const std::string& text : kept) {
      SCOPED_TRACE(text);
      const std::string quoted = json_text(text);
      EXPECT_NE(history.find(quoted.substr(1, quoted.size() - 2)), std::string::npos) << history;
      EXPECT_NE(store.find(text), std::string::npos) << "the store's files";
      const auto holding = std::count_if(
          prompts.begin(), prompts.end(),
          [&](const std::string& prompt) { return prompt.find(text) != std::string::npos; });
      EXPECT_GE(holding, 2) << "explain_query and explain_error";
    }
  }

  // Runs and explains `cases` on a new session of `config`, then finds
  // each of `kept` in the history, the store's files and both prompts, and
  // no secret of the cases anywhere.
  void expect_only_secrets_masked(const std::string& config, const std::string& saved,
                                  const std::vector<TypedCase>& cases,
                                  const std::vector<std::string>& kept) {
    expect_hidden_everywhere(config, saved, false, cases);
    if (HasFatalFailure()) return;
    expect_kept_everywhere(kept);
  }

  // Runs and explains `cases` on `session`, then finds each of `readable`
  // (an error's words as they should read) on the screen, in the history,
  // the store's files and the explain-error prompt, each of `on_screen` (a
  // detail) on the screen, and none of `secrets` anywhere.
  void expect_errors_readable(const std::string& session, const std::vector<TypedCase>& cases,
                              const std::vector<std::string>& readable,
                              const std::vector<std::string>& on_screen,
                              const std::vector<std::string>& secrets) {
    run_and_explain(session, false, cases, true);
    ok("disconnect", R"({"sessionId":)" + json_text(session) + "}");
    const auto all = places_and_prompts();
    std::string history;
    std::string store;
    std::string prompts;
    for (const auto& [place, text] : all) {
      if (place == "history") history += text;
      if (place == "prompts") prompts += text;
      if (place.starts_with(data_dir_.string())) store += text;
    }
    const auto escaped = [](const std::string& text) {
      const std::string quoted = json_text(text);
      return quoted.substr(1, quoted.size() - 2);
    };
    for (const std::string& text : readable) {
      SCOPED_TRACE(text);
      EXPECT_NE(replies_.find(escaped(text)), std::string::npos) << replies_;
      EXPECT_NE(history.find(escaped(text)), std::string::npos) << history;
      EXPECT_NE(store.find(text), std::string::npos) << "the store's files";
      EXPECT_NE(prompts.find(text), std::string::npos) << "the explain-error prompt";
    }
    for (const std::string& text : on_screen) {
      EXPECT_NE(replies_.find(escaped(text)), std::string::npos) << text << "\n" << replies_;
    }
    expect_nowhere(all, secrets);
  }

  // Saves a connection that is never opened, signed in with `password` and
  // through an SSH route with `ssh_password`; with `imported` it comes in
  // as an imported list's does, its secrets written to the store alone.
  void save_unopened(const std::string& name, const std::string& password, const std::string& ssh_password,
                     bool imported) {
    const std::string config =
        R"({"engine":"postgres","host":"127.0.0.1","port":1,"database":"postgres","username":"other",)"
        R"("ssl_mode":"disable","connect_timeout_secs":10,)"
        R"("ssh":{"host":{"host":"127.0.0.1","port":2,"username":"sshu","auth":{"method":"password"}}}})";
    if (imported) {
      ok("import_connection_list", R"({"connections":[{"name":)" + json_text(name) +
                                       R"(,"environment":"Local","favorite":false,"config":)" + config +
                                       R"(,"secrets":{"password":)" + json_text(password) + R"(,"ssh":[)" +
                                       json_text(ssh_password) + "]}}]}");
      return;
    }
    ok("save_connection", R"({"draft":{"name":)" + json_text(name) +
                              R"(,"folder_id":null,"environment":"Local","favorite":false,"config":)" + config +
                              R"(,"password":{"action":"set","value":)" + json_text(password) +
                              R"(},"ssh_secrets":[{"action":"set","value":)" + json_text(ssh_password) + "}]}}");
  }

  // The secrets of other connections, saved and imported before a session
  // of `config` opens and saved after, each typed into it as `typed` forms
  // it (a statement, a console line) and explained: hidden everywhere.
  void expect_other_connections_hidden(const std::string& config, const std::string& saved, bool console,
                                       const std::function<std::vector<std::string>(const std::string&)>& typed) {
    save_unopened("other saved", "NwOtDbPw1x7Kq", "NwOtSshPw2x7Kq", false);
    save_unopened("other imported", "NwOtImpPw3x7Kq", "NwOtImpSsh4x7Kq", true);
    const std::string session = session_of(config, saved);
    ASSERT_FALSE(session.empty());
    save_unopened("other later", "NwOtLatePw5x7Kq", "NwOtLateSsh6x7Kq", false);
    std::vector<TypedCase> cases;
    std::vector<std::string> secrets;
    for (const char* secret : {"NwOtDbPw1x7Kq", "NwOtSshPw2x7Kq", "NwOtImpPw3x7Kq", "NwOtImpSsh4x7Kq",
                               "NwOtLatePw5x7Kq", "NwOtLateSsh6x7Kq"}) {
      for (std::string& line : typed(secret)) cases.push_back({std::move(line), secret});
      secrets.push_back(secret);
    }
    run_and_explain(session, console, cases);
    ok("disconnect", R"({"sessionId":)" + json_text(session) + "}");
    auto places = places_and_prompts();
    // The console's answer to ECHO is the data asked for, as a result's
    // rows are.
    if (console) std::erase_if(places, [](const auto& place) { return place.first == "replies"; });
    expect_nowhere(places, secrets);
  }

  // A database of the process's own on MariaDB, set up by the test
  // account on `root` (the credential joined on the server, so that no
  // statement holds it): creds(id, username, password, api_token, secret) =
  // (1, 'u1', 'Qz1secretA', 'tokQz1B', 'Wv9hiddenK'), n(v int), uq(v
  // varchar(50) PRIMARY KEY), notes(id, note) = (1, 'keptNote9'), and an
  // account `user` (password kLowPassword) with every right on it alone. A
  // statement of the set-up that fails fails the test.
  static constexpr std::string_view kLowPassword = "Rz4LowUser9";
  void mariadb_fixture(const std::string& root, const std::string& database,
                       const std::string& user) {
    const std::string d = database + ".";
    for (const std::string& sql : {
             "DROP DATABASE IF EXISTS " + database,
             "CREATE DATABASE " + database,
             "CREATE TABLE " + d +
                 "creds (id int, username varchar(20), password varchar(40), api_token "
                 "varchar(40), "
                 "secret varchar(40))",
             "INSERT INTO " + d +
                 "creds VALUES (1, 'u1', CONCAT('Qz1', 'secretA'), CONCAT('tok', 'Qz1B'), "
                 "CONCAT('Wv9', 'hiddenK'))",
             "CREATE TABLE " + d + "n (v int)",
             "CREATE TABLE " + d + "uq (v varchar(50) PRIMARY KEY)",
             "CREATE TABLE " + d + "notes (id int, note varchar(40))",
             "INSERT INTO " + d + "notes VALUES (1, CONCAT('kept', 'Note9'))",
             "DROP USER IF EXISTS '" + user + "'@'%'",
             "CREATE USER '" + user + "'@'%' IDENTIFIED BY '" + std::string(kLowPassword) + "'",
             "GRANT ALL ON " + database + ".* TO '" + user + "'@'%'",
         }) {
      mariadb_setup(root, sql);
    }
  }
  // A session of `role` (made by the test, signed in without a password)
  // on the PostgreSQL of the test services.
  std::string postgres_role_session(const std::string& role) {
    return session_of(signed_in_config("postgres", env_text("CV_PG_PORT"), "postgres", role), "");
  }
  // A session of `user` (made by mariadb_fixture) on `database`.
  std::string mariadb_user_session(const std::string& database, const std::string& user) {
    return session_of(signed_in_config("mariadb", env_text("CV_MARIADB_PORT"), database, user),
                      std::string(kLowPassword));
  }
  // A fixture of mariadb_fixture's with a second database beside it, in
  // which root runs what `made` gives for its name followed by a dot and
  // the user's name; the user is signed in, unless `user_session` comes
  // back empty.
  struct MariaDbBeside {
    std::string root;
    std::string database;
    std::string other;
    std::string user;
    std::string user_session;
  };
  using BesideStatements =
      std::function<std::vector<std::string>(const std::string& other, const std::string& user)>;
  MariaDbBeside mariadb_beside(std::string_view stem, const BesideStatements& made) {
    MariaDbBeside out;
    out.root = session_of(mariadb_config(), env_text("CV_MARIADB_PASSWORD"));
    if (out.root.empty()) return out;
    out.database = own_name(std::string(stem));
    out.other = own_name(std::string(stem) + "sec_");
    out.user = own_name("cv_alice");
    mariadb_fixture(out.root, out.database, out.user);
    mariadb_setup(out.root, "DROP DATABASE IF EXISTS " + out.other);
    mariadb_setup(out.root, "CREATE DATABASE " + out.other);
    for (const std::string& sql : made(out.other + ".", out.user)) mariadb_setup(out.root, sql);
    out.user_session = mariadb_user_session(out.database, out.user);
    return out;
  }
  // Signs the user out and drops what mariadb_beside made.
  void drop_beside(const MariaDbBeside& made) {
    ok("disconnect", R"({"sessionId":)" + json_text(made.user_session) + "}");
    mariadb_setup(made.root, "DROP USER '" + made.user + "'@'%'");
    mariadb_setup(made.root, "DROP DATABASE " + made.other);
    mariadb_setup(made.root, "DROP DATABASE " + made.database);
    ok("disconnect", R"({"sessionId":)" + json_text(made.root) + "}");
  }
  // A scratch schema of `stem`'s made on a superuser's session (`admin`,
  // empty where none connected) and a role of its own that may sign in,
  // for views one owns and the other reads; drop_schema_and_role ends them.
  struct PgScratch {
    std::string admin;
    std::string schema;
    std::string role;
  };
  PgScratch pg_scratch_with_role(std::string_view stem) {
    PgScratch out;
    out.admin = session_of(postgres_config(), "");
    if (out.admin.empty()) return out;
    out.schema = scratch_schema(out.admin, stem);
    out.role = own_name("cv_alice_");
    run_counted(out.admin, "DROP ROLE IF EXISTS " + out.role);
    run_counted(out.admin, "CREATE ROLE " + out.role + " LOGIN");
    return out;
  }
  // Drops `schema` and then `role`, whose objects it held, on a session of
  // its own.
  void drop_schema_and_role(const std::string& config, const std::string& schema,
                            const std::string& role) {
    const std::string again = session_of(config, "");
    run_counted(again, "DROP SCHEMA " + schema + " CASCADE");
    run_counted(again, "DROP ROLE " + role);
    ok("disconnect", R"({"sessionId":)" + json_text(again) + "}");
  }
  void mariadb_setup(const std::string& session, const std::string& sql) {
    const std::string reply = json::to_json(
        ok("run_sql", R"({"sessionId":)" + json_text(session) + R"(,"sql":)" + json_text(sql) +
                          R"(,"params":[],"confirmation":{"acknowledged":true}})"));
    ++statements_run_;
    EXPECT_EQ(reply.find(R"("error":{)"), std::string::npos) << sql << "\n" << reply;
  }
  // Each of `shown` stands in the replies and in the prompts the assistant
  // was sent, and no secret of the fixture anywhere.
  void expect_shown_and_no_secret(const std::vector<std::string>& shown) {
    const auto all = places_and_prompts();
    const std::string prompts = joined_place(all, "prompts");
    for (const std::string& text : shown) {
      SCOPED_TRACE(text);
      EXPECT_NE(replies_.find(text), std::string::npos) << replies_;
      EXPECT_NE(prompts.find(text), std::string::npos) << "explain_error";
    }
    expect_nowhere(all, {"Qz1secretA", "tokQz1B", "Wv9hiddenK"});
  }
  // How many times `text` stands in the replies gathered.
  std::size_t replied_times(const std::string& text) const {
    std::size_t found = 0;
    for (std::size_t at = 0; (at = replies_.find(text, at)) != std::string::npos; ++at) ++found;
    return found;
  }
  static std::string joined_place(const std::vector<std::pair<std::string, std::string>>& places,
                                  std::string_view place) {
    std::string out;
    for (const auto& [name, text] : places) {
      if (name == place) out += text;
    }
    return out;
  }

  void expect_owner_only_files() {
    const std::filesystem::path db = data_dir_ / "corvalith.db";
    EXPECT_EQ(mode_of(folder_.path() / "share"), 0700u);
    EXPECT_EQ(mode_of(data_dir_), 0700u);
    EXPECT_EQ(mode_of(db), 0600u);
    ASSERT_TRUE(std::filesystem::exists(db.string() + "-wal"));
    EXPECT_EQ(mode_of(db.string() + "-wal"), 0600u);
    EXPECT_EQ(mode_of(db.string() + "-shm"), 0600u);
  }

  testing::TempFolder folder_;
  std::filesystem::path data_dir_;
  RunningApp running_;
  std::FILE* log_ = nullptr;
  std::size_t statements_run_ = 0;
  // The files import_csv wrote.
  int imports_ = 0;
  std::string replies_;
  // The connection the last connect saved.
  std::string connection_id_;
  cv::testing::AiProviderFake ai_{{"--key", "sk-probe-1"}};
  mode_t old_umask_ = 0;
};

// The connection to the PostgreSQL of the test services (empty: none runs).
std::string postgres_config() {
  const std::string port = env_text("CV_PG_PORT");
  if (port.empty()) return "";
  const std::string host = env_text("CV_PG_HOST").empty() ? "127.0.0.1" : env_text("CV_PG_HOST");
  return R"({"engine":"postgres","host":)" + json_text(host) + R"(,"port":)" + port +
         R"(,"database":"postgres","username":"postgres","ssl_mode":"disable",)"
         R"("connect_timeout_secs":10})";
}

// The connection to the MariaDB of the test services (empty: none runs); its
// password is CV_MARIADB_PASSWORD.
std::string mariadb_config() {
  const std::string host = env_text("CV_MARIADB_HOST");
  const std::string port = env_text("CV_MARIADB_PORT");
  if (host.empty() || port.empty()) return "";
  return R"({"engine":"mariadb","host":)" + json_text(host) + R"(,"port":)" + port +
         R"(,"database":"","username":)" + json_text(env_text("CV_MARIADB_USER")) +
         R"(,"ssl_mode":"disable","connect_timeout_secs":10})";
}

// A Redis of the test's own, without a password.
std::string redis_config(const redis::testing::OwnServer& server) {
  return R"({"engine":"redis","host":"127.0.0.1","port":)" + std::to_string(server.port()) +
         R"(,"database":"0","username":"","ssl_mode":"disable","connect_timeout_secs":10})";
}

std::string sqlite_config(const std::filesystem::path& file) {
  return R"({"engine":"sqlite","host":"","port":0,"database":)" + json_text(file.string()) +
         R"(,"username":"","ssl_mode":"disable","connect_timeout_secs":10})";
}

// A connection on loopback that signs in as `user` with its password.
std::string signed_in_config(std::string_view engine, const std::string& port, std::string_view database,
                             const std::string& user) {
  return R"({"engine":)" + json_text(engine) + R"(,"host":"127.0.0.1","port":)" + port + R"(,"database":)" +
         json_text(database) + R"(,"username":)" + json_text(user) +
         R"(,"ssl_mode":"disable","connect_timeout_secs":10})";
}

// A credential keyword typed further off than one slip, and the
// connection's saved password typed into a statement in the forms a
// statement may carry it: each is hidden on screen, in the history, the
// store and its write-ahead log, the log and both prompts to the assistant.
TEST_F(SecretsAtRest, PostgresTypedSlipsAndTheSavedPasswordLeaveNoSecret) {
  const auto [config, user, saved] = postgres_signed_in();
  if (IsSkipped() || HasFailure()) return;
  const std::string basic = base64_encode(user + ":" + saved);
  const std::vector<TypedCase> cases = {
      {"CREATE USER cv_mask_nouser PASWD 'Kz7pg1'", "Kz7pg1"},
      {"ALTER ROLE cv_mask_nouser PASS 'Kz7pg2'", "Kz7pg2"},
      {"ALTER ROLE cv_mask_nouser WITH LOGIN PSWD 'Kz7pg3'", "Kz7pg3"},
      {"SELECT 'x" + saved + "x'::int", saved},
      {"SELECT '" + saved + "%21'::int", saved},
      {"SELECT '" + basic + "'::int", basic},
      {"SELECT '" + base64_encode(saved) + "'::int", base64_encode(saved)},
      {"SELECT decode('" + hex_of(saved) + "','hex')::int", hex_of(saved)},
      {"SELECT E'\\\\x" + hex_of(saved) + "'::bytea::int", hex_of(saved)},
      {"SELECT 'ALTER ROLE u PASSWORD '\n'Kz7pg4'::int", "Kz7pg4"},
  };
  expect_hidden_everywhere(config, saved, false, cases);
}

// The saved password reversed, in other letter cases, cut short by the
// server or split over format()'s arguments, and the assistant's saved key
// typed into a statement: each hidden on screen, in the history, the store
// and its write-ahead log, the log and both prompts to the assistant.
TEST_F(SecretsAtRest, PostgresSpellingsOfTheSavedPasswordAndTheAssistantsKeyLeaveNoSecret) {
  const auto [config, user, saved] = postgres_signed_in(8);
  if (IsSkipped() || HasFailure()) return;
  const std::string reversed(saved.rbegin(), saved.rend());
  std::string upper = saved;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // As initcap writes it: each word's first letter in capitals.
  std::string capitalised = saved;
  for (std::size_t k = 0; k < capitalised.size(); ++k) {
    if (k == 0 || std::isalnum(static_cast<unsigned char>(saved[k - 1])) == 0) {
      capitalised[k] = static_cast<char>(std::toupper(static_cast<unsigned char>(capitalised[k])));
    }
  }
  const std::string head = saved.substr(0, saved.size() - 1);
  const std::string first = saved.substr(0, saved.size() / 2);
  const std::string second = saved.substr(saved.size() / 2);
  const std::vector<TypedCase> cases = {
      {"SELECT reverse('" + saved + "')::int", reversed},
      {"SELECT reverse('" + reversed + "')::int", reversed},
      {"SELECT upper('" + saved + "')::int", upper},
      {"SELECT lower('" + upper + "')::int", upper},
      {"SELECT initcap('" + saved + "')::int", capitalised},
      {"SELECT left('" + saved + "', " + std::to_string(head.size()) + ")::int", head},
      {"SELECT format('%s%s', '" + first + "', '" + second + "')::int", second},
      {"SELECT 'sk-probe-1'::int", "sk-probe-1"},
      {"SELECT upper('sk-probe-1')::int", "SK-PROBE-1"},
  };
  expect_hidden_everywhere(config, saved, false, cases);
}

// The sync passphrase typed into a statement: one a former run left in the
// secret store, read when the session opens, and one set while the session
// runs, replacing it. Each hidden in every place a statement goes.
TEST_F(SecretsAtRest, TheSyncPassphrasesTypedIntoStatementsLeaveNoSecret) {
  const auto [config, user, saved] = postgres_signed_in(0);
  if (IsSkipped() || HasFailure()) return;
  const std::string former = "kept-sync-phrase-41";
  const std::string replacing = "new-sync-phrase-73";
  ASSERT_TRUE(running_.app->state->secrets()->set(store::kSyncPassphraseEntryName, former));
  const std::string session = session_of(config, saved);
  ASSERT_FALSE(session.empty());
  const std::filesystem::path sync_folder = folder_.path() / "sync";
  std::filesystem::create_directories(sync_folder);
  ok("sync_configure", R"({"folder":)" + json_text(sync_folder.string()) + R"(,"passphrase":)" +
                           json_text(replacing) + "}");
  const std::vector<TypedCase> cases = {
      {"SELECT '" + former + "'::int", former},
      {"SELECT 'phrase: " + replacing + "'::int", replacing},
      {"SELECT upper('" + replacing + "')::int", "NEW-SYNC-PHRASE-73"},
  };
  run_and_explain(session, false, cases);
  ok("disconnect", R"({"sessionId":)" + json_text(session) + "}");
  expect_nowhere(places_and_prompts(), {former, replacing, "NEW-SYNC-PHRASE-73"});
}

TEST_F(SecretsAtRest, MariaDbTypedSlipsAndTheSavedPasswordLeaveNoSecret) {
  const auto [config, user, saved] = mariadb_signed_in();
  if (IsSkipped() || HasFailure()) return;
  const std::string basic = base64_encode(user + ":" + saved);
  const std::vector<TypedCase> cases = {
      {"CREATE USER cv_mask_nou IDENTIFY BY 'Kz7my1'", "Kz7my1"},
      {"ALTER USER cv_mask_nou IDENT BY 'Kz7my2'", "Kz7my2"},
      {"SELECT 'ALTER USER u IDENTIFIED BY ' 'Kz7my3' FROM cv_mask_nosuch", "Kz7my3"},
      {"SELECT * FROM cv_mask_nosuch WHERE x = 0x" + hex_of(saved), hex_of(saved)},
      {"SELECT * FROM cv_mask_nosuch WHERE x = UNHEX('" + hex_of(saved) + "')", hex_of(saved)},
      {"SELECT * FROM cv_mask_nosuch WHERE x = '" + basic + "'", basic},
      {"SELECT * FROM cv_mask_nosuch WHERE x = 'x" + saved + "x'", saved},
      // The words of a method misspelt, the server quoting them back.
      {"ALTER USER cv_mask_nou IDENTIFIED WTIH mysql_native_password BY 'Kz7my4'", "Kz7my4"},
      {"ALTER USER cv_mask_nou IDENTIFIED VIA x USNG 'Kz7my5'", "Kz7my5"},
      {"CREATE USER cv_mask_nou IDENTIFIED WITH p BYY 'Kz7my6'", "Kz7my6"},
      {"CREATE USER cv_mask_nou IDENTIFIED VAI p USING 'Kz7my7'", "Kz7my7"},
      {"ALTER USER cv_mask_nou IDENTIFIED WHIT mysql_native_password BY 'Kz7my8'", "Kz7my8"},
      {"ALTER USER cv_mask_nou IDENTIFIED WTIHH mysql_native_password BY 'Kz7my9'", "Kz7my9"},
      // IDENTIFIED run into the word after it.
      {"ALTER USER cv_mask_nou IDENTIFIEDWITH mysql_native_password BY 'Kz7myA'", "Kz7myA"},
      {"ALTER USER cv_mask_nou IDENTIFIED_BY 'Kz7myB'", "Kz7myB"},
      {"CREATE USER cv_mask_nou IDENTIFIEDBY 'Kz7myC'", "Kz7myC"},
      {"GRANT ALL ON *.* TO cv_mask_nou IDENTIFIEDBY 'Kz7myD'", "Kz7myD"},
      // A credential's value in the warning of a later statement of the run.
      {"ALTER USER IF EXISTS cv_mask_nou IDENTIFIED BY 'Kz8my1'; SELECT 'Kz8my1' + 0", "Kz8my1"},
      {"SELECT PASSWORD('Kz8my2') AS h; SELECT CAST('Kz8my2' AS DATE) AS d", "Kz8my2"},
      // A variable named as a password, and one handed to PASSWORD(), which
      // the server refuses there.
      {"SET @pw = 'Kz9my1'", "Kz9my1"},
      {"SET @pw := 'Kz9my2'", "Kz9my2"},
      {"SET @x = 'Kz9my3'; SET PASSWORD FOR cv_mask_nou@'%' = PASSWORD(@x)", "Kz9my3"},
  };
  expect_hidden_everywhere(config, saved, false, cases);
}

// A value compared with or written into a column named for a credential,
// or equal to the column a statement hands to PASSWORD(), run on the server
// (which refuses it: no such table): hidden on screen, in the history, the
// store and its write-ahead log, the log and both prompts to the assistant.
TEST_F(SecretsAtRest, MariaDbValuesOfACredentialColumnLeaveNoSecret) {
  const auto [config, user, saved] = mariadb_signed_in();
  if (IsSkipped() || HasFailure()) return;
  const std::vector<TypedCase> cases = {
      {"SELECT PASSWORD(col) FROM cv_mask_nosuch WHERE col = 'Cq1my1'", "Cq1my1"},
      {"SELECT PASSWORD(u.c) FROM cv_mask_nosuch u WHERE u.c IN ('a', 'Cq1my2')", "Cq1my2"},
      {"SELECT * FROM cv_mask_nosuch WHERE 'Cq1my3' = password", "Cq1my3"},
      {"SELECT * FROM cv_mask_nosuch WHERE name = 'bob' AND user_pwd <> 'Cq1my4'", "Cq1my4"},
      {"UPDATE cv_mask_nosuch SET db_pass = 'Cq1my5' WHERE id = 1", "Cq1my5"},
      {"INSERT INTO cv_mask_nosuch (name, user_pass) VALUES ('a', 'Cq1my6')", "Cq1my6"},
  };
  expect_hidden_everywhere(config, saved, false, cases);
}

// A value written into or compared with a column, a declared variable or a
// hash field named for a credential by a part of its name, and credential
// statements built from pieces cut another way (the keyword split, the
// quotes as CHAR(39), a placeholder replaced, a DO body as a quoted
// literal), run on the server: hidden on screen, in the history, the store
// and its write-ahead log, the log and both prompts to the assistant. (The
// keys console's hash fields are among its typed slips.)
TEST_F(SecretsAtRest, MariaDbNamePartsAndPiecesOfACredentialLeaveNoSecret) {
  const auto [config, user, saved] = mariadb_signed_in();
  if (IsSkipped() || HasFailure()) return;
  const std::vector<TypedCase> cases = {
      {"UPDATE cv_mask_nosuch SET pwd_hash = 'Np1my1' WHERE id = 1", "Np1my1"},
      {"INSERT INTO cv_mask_nosuch (id, user_password_enc) VALUES (1, 'x'), (2, 'Np1my2')", "Np1my2"},
      {"INSERT INTO cv_mask_nosuch SET id = 1, pwdHash = 'Np1my3'", "Np1my3"},
      {"SELECT * FROM cv_mask_nosuch WHERE secretv2 = 'Np1my4'", "Np1my4"},
      {"SET @secretv2 = 'Np1my5'", "Np1my5"},
      {"SET @s = CONCAT('ALTER USER cv_mask_nou@''%'' IDENTIFIED ', 'BY ', QUOTE('Np1my6'))", "Np1my6"},
      {"SET @s = CONCAT('ALTER USER cv_mask_nou@''%'' IDENTIFIED BY ', CHAR(39), 'Np1my7', CHAR(39))", "Np1my7"},
      {"SET @s = REPLACE('ALTER USER cv_mask_nou@''%'' IDENTIFIED BY ''X''', 'X', 'Np1my8')", "Np1my8"},
      {"SELECT ENCRYPT('Np1my9') IS NULL", "Np1my9"},
  };
  expect_hidden_everywhere(config, saved, false, cases);
}

TEST_F(SecretsAtRest, PostgresNamePartsAndPiecesOfACredentialLeaveNoSecret) {
  const auto [config, user, saved] = postgres_signed_in();
  if (IsSkipped() || HasFailure()) return;
  const std::vector<TypedCase> cases = {
      {"UPDATE cv_mask_nosuch SET admin_pwd_hash = 'Np1pg1' WHERE id = 1", "Np1pg1"},
      {"DO $$ DECLARE pwd_hash text := 'Np1pg2'; BEGIN PERFORM 1; END $$", "Np1pg2"},
      {"DO $$ DECLARE n text; BEGIN my_pw := 'Np1pg3'; END $$", "Np1pg3"},
      {"DO LANGUAGE plpgsql 'BEGIN EXECUTE ''ALTER ROLE cv_mask_nouser PASSWORD '' || quote_literal(''Np1pg4''); END'",
       "Np1pg4"},
      {"\\password cv_mask_nouser Np1pg5", "Np1pg5"},
  };
  expect_hidden_everywhere(config, saved, false, cases);
}

// The spellings of `text` that tests/fakes/es_fake.py echoes by name.
std::string es_echo_form(std::string_view name, std::string_view text) {
  std::string out;
  // Each character of the text, ö as one.
  std::vector<unsigned> characters;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned>(static_cast<unsigned char>(text[i]));
    if (c == 0xC3 && i + 1 < text.size()) c = 0xC0 + (static_cast<unsigned char>(text[++i]) & 0x3F);
    characters.push_back(c);
  }
  if (name == "upper") {
    for (std::size_t i = 0; i < text.size(); ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (c == 0xC3 && i + 1 < text.size()) {
        out += text[i];
        const auto next = static_cast<unsigned char>(text[++i]);
        out += static_cast<char>(next >= 0xA0 && next <= 0xBE && next != 0xB7 ? next - 32 : next);
      } else {
        out += static_cast<char>(std::toupper(c));
      }
    }
  } else if (name == "decimal") {
    for (const unsigned c : characters) out += fmt::format("&#{} ", c);
  } else if (name == "x") {
    for (const unsigned c : characters) out += fmt::format("\\x{:02x}", c);
  } else if (name == "octal") {
    for (const char c : text) out += fmt::format("\\{:03o}", static_cast<unsigned char>(c));
  } else if (name == "css") {
    for (const unsigned c : characters) out += fmt::format("\\{:X} ", c);
  } else if (name == "code_points") {
    for (const unsigned c : characters) out += fmt::format("U+{:04X} ", c);
  } else if (name == "hex_dump") {
    for (const char c : text) out += fmt::format("{}{:02x}", out.empty() ? "" : " ", static_cast<unsigned char>(c));
  } else if (name == "codes") {
    for (const char c : text) out += fmt::format("{}{}", out.empty() ? "" : ",", static_cast<unsigned char>(c));
  } else if (name == "xxd") {
    out = "00000000:";
    for (std::size_t i = 0; i < text.size(); i += 2) {
      out += " ";
      for (std::size_t k = i; k < i + 2 && k < text.size(); ++k) out += fmt::format("{:02x}", static_cast<unsigned char>(text[k]));
    }
  } else if (name == "hex_list") {
    for (const char c : text) out += fmt::format("{}0x{:02x}", out.empty() ? "" : " ", static_cast<unsigned char>(c));
  } else if (name == "od") {
    for (const char c : text) out += fmt::format("{}{:03o}", out.empty() ? "" : " ", static_cast<unsigned char>(c));
  } else if (name == "bits") {
    for (const char c : text) out += fmt::format("{}{:08b}", out.empty() ? "" : " ", static_cast<unsigned char>(c));
  } else if (name == "utf16") {
    for (const unsigned c : characters) out += fmt::format("{:04x}", c);
  }
  return out;
}

// An Elasticsearch reply that echoes the saved password or the request's
// Authorization header upper-cased or escaped (a page's references without
// semicolons, percent-encoded then as references, C, octal and style-sheet
// escapes, code points, JSON three levels deep): hidden on screen, in the
// history, the store and its write-ahead log, the log and both prompts.
TEST_F(SecretsAtRest, ElasticsearchEchoesOfTheSavedPasswordLeaveNoSecret) {
  const std::string saved = "Es!67e:pW/\xC3\xB6+9";
  cv::testing::EsFake es({"--user", "elastic", "--password", saved});
  const std::string config = signed_in_config("elasticsearch", std::to_string(es.port()), "", "elastic");
  const std::string header = "Authorization: Basic " + base64_encode("elastic:" + saved);
  // A piece of each echo that only the password decides.
  const auto piece = [](const std::string& form) { return form.substr(form.size() / 3, 18); };
  std::vector<TypedCase> cases = {
      {"GET /_echo/percent_html", "&#x25;&#x32;&#x31;&#x36;&#x37;&#x65;&#x25;&#x33;&#x41;"},
      {"GET /_echo/json3", "67e\\\\\\\\u003apW"},
  };
  for (const std::string_view form : {"upper", "decimal", "x", "octal", "css", "code_points"}) {
    cases.push_back({"GET /_echo/" + std::string(form), piece(es_echo_form(form, saved))});
  }
  for (const std::string_view form : {"upper", "decimal", "x", "octal", "css"}) {
    const std::string echoed = es_echo_form(form, header);
    cases.push_back({"GET /_echo/" + std::string(form) + "_header", echoed.substr(echoed.size() - 24)});
  }
  // A dump of the bytes with spaces, their decimal codes, HTML's named
  // references, quoted-printable, the Basic token cut in two, the header's
  // value base64-encoded again.
  for (const std::string_view form : {"hex_dump", "codes"}) {
    cases.push_back({"GET /_echo/" + std::string(form), piece(es_echo_form(form, saved))});
    const std::string echoed = es_echo_form(form, header);
    cases.push_back({"GET /_echo/" + std::string(form) + "_header", echoed.substr(echoed.size() - 24)});
  }
  const std::string basic = base64_encode("elastic:" + saved);
  cases.push_back({"GET /_echo/named", "67e&colon;pW&sol;&ouml;"});
  cases.push_back({"GET /_echo/named_header", basic.substr(16, basic.size() - 18) + "&equals;"});
  cases.push_back({"GET /_echo/qp", "pW/=C3=B6+9"});
  cases.push_back({"GET /_echo/qp_header", "cyE2N2U6cFcvw7YrOQ=3D"});
  // Each piece of the token cut in two, on its own: "ZWxhc3RpYzpFcyE2" and
  // "N2U6cFcvw7YrOQ==".
  cases.push_back({"GET /_echo/halves_header", basic.substr(0, basic.size() / 2)});
  cases.push_back({"GET /_echo/halves_header", basic.substr(basic.size() / 2)});
  const std::string again = base64_encode("Basic " + basic);
  cases.push_back({"GET /_echo/again_header", again.substr(12, 24)});
  // The dumps of its bytes (xxd's groups, od's octal, bits, UTF-16
  // hexadecimal), and the Basic token in groups of four.
  for (const std::string_view form : {"xxd", "hex_list", "od", "bits", "utf16"}) {
    cases.push_back({"GET /_echo/" + std::string(form), piece(es_echo_form(form, saved))});
  }
  cases.push_back({"GET /_echo/base32", "CNRXMU5HAVZPYO3CW"});
  cases.push_back({"GET /_echo/groups_header", basic.substr(12, 4) + " " + basic.substr(16, 4)});
  expect_hidden_everywhere(config, saved, false, cases);
}

// The same reply echoing the saved password in the dump tools' layouts
// (od -x, hexdump -C, od -c, xxd -b), with its characters apart, decomposed
// or full-width, as Java's signed bytes, %u escapes, base64 of its UTF-16
// or base32hex, and the Basic token joined by dashes or wrapped every six:
// hidden on screen, in the history, the store and its write-ahead log, the
// log and both prompts.
TEST_F(SecretsAtRest, ElasticsearchDumpLayoutsAndRareEncodingsOfTheSavedPasswordLeaveNoSecret) {
  const std::string saved = "Es!67h:pW/\xC3\xB6+9";
  cv::testing::EsFake es({"--user", "elastic", "--password", saved});
  const std::string config = signed_in_config("elasticsearch", std::to_string(es.port()), "", "elastic");
  // A piece of each echo that only the password decides.
  const std::vector<TypedCase> cases = {
      {"GET /_echo/od_x", "6837 703a 2f57"},
      {"GET /_echo/hexdump_c", "37 68 3a 70  57 2f"},
      {"GET /_echo/od_c", "   7   h   :   p"},
      {"GET /_echo/xxd_b", "00110111 01101000"},
      {"GET /_echo/spaced", "7 h : p W"},
      {"GET /_echo/nbsp", "7\xC2\xA0h\xC2\xA0:\xC2\xA0p"},
      {"GET /_echo/zwsp", "7\xE2\x80\x8Bh\xE2\x80\x8B:\xE2\x80\x8Bp"},
      {"GET /_echo/nfd", "7h:pW/o\xCC\x88"},
      {"GET /_echo/fullwidth", "\xEF\xBC\x97\xEF\xBD\x88\xEF\xBC\x9A\xEF\xBD\x90"},
      {"GET /_echo/java", "55, 104, 58, 112"},
      {"GET /_echo/percent_u", "%u0068%u003a%u0070"},
      {"GET /_echo/utf16_b64", "AGgAOgBwAFcA"},
      {"GET /_echo/base32hex", "DHND0T70LPF"},
      {"GET /_echo/dashes_header", "N2g6-cFcv"},
      {"GET /_echo/wrap6_header", "g6cFcv"},
  };
  expect_hidden_everywhere(config, saved, false, cases);
}

TEST_F(SecretsAtRest, TheKeysConsolesTypedSlipsAndTheSavedPasswordLeaveNoSecret) {
  // The instance whose ACL user signs in with a password.
  const auto [config, user, saved] = redis_signed_in();
  if (IsSkipped() || HasFailure()) return;
  const std::string key = own_name("cv_mask_key_");
  const std::string basic = base64_encode(user + ":" + saved);
  const std::vector<TypedCase> cases = {
      {"AUHT Kz7rd1", "Kz7rd1"},
      {"HELO 3 AUTH nouser Kz7rd2", "Kz7rd2"},
      {"ACL SETUSR cv_mask_tmp on >Kz7rd3", "Kz7rd3"},
      {"EVAL \"return redis.call('AUTH','Kz7rd4')\" 0", "Kz7rd4"},
      {"CONFIG SET requirepas Kz7rd5", "Kz7rd5"},
      {"SET " + key + " " + saved, saved},
      {"GET " + saved, saved},
      {"SET " + key + "b \"" + basic + "\"", basic},
      // A hash's fields named for a credential.
      {"HSET " + key + "h password Kz1hs1", "Kz1hs1"},
      {"HSET " + key + "h name bob pwd_hash Kz1hs2", "Kz1hs2"},
      {"HMSET " + key + "h api_token Kz1hs3", "Kz1hs3"},
      {"DEL " + key + " " + key + "b " + key + "h", ""},
  };
  expect_hidden_everywhere(config, saved, true, cases);
}

// The saved password in the spellings a server reads as the same value: an
// escape string with a backslash before a sign, a unicode escape, literals
// joined. The body as written is searched for, since it is what would leak.
std::vector<TypedCase> spelt_saved_cases(const std::string& saved, bool postgres) {
  std::size_t at = 1;
  while (at + 1 < saved.size() && std::string_view("bfnrtuUx01234567").find(saved[at]) != std::string_view::npos) ++at;
  const std::string escaped = saved.substr(0, at) + "\\" + saved.substr(at);
  const std::string unicode = saved.substr(0, 1) + fmt::format("\\{:04X}", static_cast<unsigned char>(saved[1])) + saved.substr(2);
  const std::string head = saved.substr(0, 2);
  const std::string rest = saved.substr(2);
  if (postgres) {
    return {
        {"SELECT E'" + escaped + "'::int", escaped},
        {"SELECT U&'" + unicode + "'::int", unicode},
        {"SELECT '" + head + "'\n'" + rest + "'::int", rest},
        {"SELECT ('" + head + "' || '" + rest + "')::int", rest},
    };
  }
  return {
      {"SELECT * FROM cv_mask_nosuch WHERE x = '" + escaped + "'", escaped},
      {"SELECT * FROM cv_mask_nosuch WHERE x = '" + head + "' '" + rest + "'", rest},
  };
}

// A credential statement built at run time from variables, settings, split
// strings, bound values or a keyword that functions return (upper, reverse,
// hex decoded, character codes), and the saved password spelt through escapes and
// joins: hidden on screen, in the history, the store and its write-ahead
// log, the log and both prompts to the assistant.
TEST_F(SecretsAtRest, PostgresCredentialsBuiltAtRunTimeAndSpeltLeaveNoSecret) {
  const auto [config, user, saved] = postgres_signed_in();
  if (IsSkipped() || HasFailure()) return;
  std::vector<TypedCase> cases = {
      {"DO $$DECLARE p text := 'NwPwC5zz'; BEGIN EXECUTE 'ALTER ROLE cv_mask_nouser PASSWORD ' || quote_literal(p); END$$;",
       "NwPwC5zz"},
      {"DO $$DECLARE p text := 'NwPwE1zz'; BEGIN EXECUTE format('ALTER ROLE cv_mask_nouser PASSWORD %L', p); END$$;",
       "NwPwE1zz"},
      {"DO $$BEGIN EXECUTE 'ALTER ROLE cv_mask_nouser ' || 'PASSWORD' || ' ' || quote_literal('NwPwF5zz'); END$$;",
       "NwPwF5zz"},
      {"DO $$BEGIN EXECUTE 'ALTER ROLE cv_mask_nouser PAS' || 'SWORD ' || quote_literal('NwPwF6zz'); END$$;",
       "NwPwF6zz"},
      // The setting's value is not selected: a result's rows show what was.
      {"SELECT set_config('my.pw','NwPwG2zz',false) IS NULL; DO $$BEGIN EXECUTE 'ALTER ROLE cv_mask_nouser PASSWORD ' || "
       "quote_literal(current_setting('my.pw')); END$$;",
       "NwPwG2zz"},
      {"DO $$BEGIN EXECUTE 'ALTER ROLE cv_mask_nouser PASSWORD $1' USING 'NwPwF9zz'; END$$;", "NwPwF9zz"},
      // The keyword assembled from what functions return.
      {"DO $$BEGIN EXECUTE 'ALTER ROLE cv_mask_nouser ' || upper('password') || ' ' || quote_literal('NwPwJ1zz'); "
       "END$$;",
       "NwPwJ1zz"},
      {"DO $$BEGIN EXECUTE format('%s %s %L', 'ALTER ROLE cv_mask_nouser', upper('password'), 'NwPwJ2zz'); END$$;",
       "NwPwJ2zz"},
      {"DO $$BEGIN EXECUTE 'ALTER ROLE cv_mask_nouser ' || reverse('DROWSSAP') || ' ' || quote_literal('NwPwJ3zz'); "
       "END$$;",
       "NwPwJ3zz"},
      {"DO $$BEGIN EXECUTE convert_from(decode('414c54455220524f4c452063765f6d61736b5f6e6f757365722050415353574f524420',"
       " 'hex'), 'UTF8') || quote_literal('NwPwJ4zz'); END$$;",
       "NwPwJ4zz"},
      {"DO $$BEGIN EXECUTE 'ALTER ROLE cv_mask_nouser ' || chr(80) || chr(65) || chr(83) || chr(83) || chr(87) || "
       "chr(79) || chr(82) || chr(68) || ' ' || quote_literal('NwPwJ6zz'); END$$;",
       "NwPwJ6zz"},
      // The keyword from a variable, base64, a dollar-quoted piece or a pattern replaced.
      {"DO $$ declare k text := 'PASS'; begin execute 'alter role cv_mask_nouser ' || k || 'WORD ''NwPwK1zz'''; "
       "end $$",
       "NwPwK1zz"},
      {"DO $$BEGIN EXECUTE 'alter role cv_mask_nouser ' || convert_from(decode('cGFzc3dvcmQ=','base64'),'UTF8') || "
       "' ''NwPwK2zz'''; END$$",
       "NwPwK2zz"},
      {"DO $$BEGIN EXECUTE 'alter role cv_mask_nouser ' || $q$pass$q$ || 'word ''NwPwK3zz'''; END$$", "NwPwK3zz"},
      {"DO $$BEGIN EXECUTE 'alter role cv_mask_nouser ' || regexp_replace('pa55word','55','ss') || ' ''NwPwK4zz''';"
       " END$$",
       "NwPwK4zz"},
  };
  for (TypedCase& c : spelt_saved_cases(saved, true)) cases.push_back(std::move(c));
  expect_hidden_everywhere(config, saved, false, cases);
}

// Also a result's column names, which the server names after the
// expression selected: the credential and the saved password's encodings.
TEST_F(SecretsAtRest, MariaDbCredentialsBuiltAtRunTimeSpeltOrNamingAColumnLeaveNoSecret) {
  const auto [config, user, saved] = mariadb_signed_in();
  if (IsSkipped() || HasFailure()) return;
  std::vector<TypedCase> cases = {
      {"SET @p='NwMyA1zz'; SET @s=CONCAT('ALTER USER cv_mask_nou IDENTIFIED BY ''', @p, ''''); PREPARE st FROM @s; "
       "EXECUTE st;",
       "NwMyA1zz"},
      // The rows show what was selected: a test, not the password decoded.
      // The keyword assembled from what functions return.
      {"SET @s=CONCAT('ALTER USER cv_mask_nou ', UPPER('identified by '), QUOTE('NwMyJ1zz')); PREPARE st FROM @s; "
       "EXECUTE st;",
       "NwMyJ1zz"},
      {"SET @s=CONCAT('ALTER USER cv_mask_nou ', REVERSE(' YB DEIFITNEDI'), QUOTE('NwMyJ2zz')); PREPARE st FROM @s; "
       "EXECUTE st;",
       "NwMyJ2zz"},
      {"SET @s=CONCAT('ALTER USER cv_mask_nou ', UNHEX('4944454E54494649454420425920'), QUOTE('NwMyJ3zz')); PREPARE st "
       "FROM @s; EXECUTE st;",
       "NwMyJ3zz"},
      {"SET @s=CONCAT('ALTER USER cv_mask_nou ', CHAR(73,68,69,78,84,73,70,73,69,68,32,66,89,32), QUOTE('NwMyJ4zz')); "
       "PREPARE st FROM @s; EXECUTE st;",
       "NwMyJ4zz"},
      {"SET @s=CONCAT('ALTER USER cv_mask_nou ', 0x4944454E54494649454420425920, QUOTE('NwMyJ5zz')); PREPARE st FROM "
       "@s; EXECUTE st;",
       "NwMyJ5zz"},
      // Refused as a syntax error, which quotes the built text from where the server stopped.
      {"EXECUTE IMMEDIATE 'ALTER USER cv_mask_nou@''%'' IDENTIFIED BY junk ''NwMyL1zz'''", "NwMyL1zz"},
      {"EXECUTE IMMEDIATE CONCAT('ALTER USER cv_mask_nou@''%'' IDENTIFIED ', UNHEX('4259'), ' junk ''NwMyL2zz''')",
       "NwMyL2zz"},
      {"SELECT PASSWORD('NwMyB4zz')", "NwMyB4zz"},
      {"SELECT FROM_BASE64('" + base64_encode(saved) + "') IS NULL", base64_encode(saved)},
      {"SELECT 0x" + hex_of(saved) + " IS NULL", hex_of(saved)},
      {"SELECT UNHEX('" + hex_of(saved) + "') IS NULL", hex_of(saved)},
  };
  for (TypedCase& c : spelt_saved_cases(saved, false)) cases.push_back(std::move(c));
  expect_hidden_everywhere(config, saved, false, cases);
}

// A script that signs in with the password it is handed.
TEST_F(SecretsAtRest, TheKeysConsolesScriptSigningInLeavesNoSecret) {
  const auto [config, user, saved] = redis_signed_in();
  if (IsSkipped() || HasFailure()) return;
  const std::vector<TypedCase> cases = {
      {"EVAL \"return redis.call('AUTH', ARGV[1])\" 0 NwRdPwFx", "NwRdPwFx"},
      {"EVAL \"return redis.call('AUTH', KEYS[1], ARGV[1])\" 1 nouser NwRdPwFy", "NwRdPwFy"},
  };
  expect_hidden_everywhere(config, saved, true, cases);
}

// Scripts run by digest and functions by name: what they do with their
// arguments cannot be read where they are called, so every argument is
// masked, as EVAL's are.
TEST_F(SecretsAtRest, TheKeysConsolesScriptsByDigestAndFunctionsLeaveNoSecret) {
  const auto [config, user, saved] = redis_signed_in();
  if (IsSkipped() || HasFailure()) return;
  // The SHA-1 of the script the first line loads.
  const std::string sha = "c0b9204f9938f46df9bdb99d47638c0290911da3";
  const std::string library = own_name("cvmask");
  const std::vector<TypedCase> cases = {
      {"SCRIPT LOAD \"return redis.call('AUTH', ARGV[1])\"", ""},
      {"EVALSHA " + sha + " 0 NwRdShA1", "NwRdShA1"},
      {"EVALSHA_RO " + sha + " 1 nouser NwRdShA2", "NwRdShA2"},
      {"evalsha " + sha + " 2 nouser other \"NwRdShA3\"", "NwRdShA3"},
      {"FUNCTION LOAD REPLACE \"#!lua name=" + library +
           "\\nredis.register_function('cv_sign_in', function(keys, args) return redis.call('AUTH', args[1]) end)\"",
       ""},
      {"FCALL cv_sign_in 0 NwRdFcA1", "NwRdFcA1"},
      {"FCALL_RO cv_sign_in 1 nouser 'NwRdFcA2'", "NwRdFcA2"},
      {"FUNCTION DELETE " + library, ""},
  };
  expect_hidden_everywhere(config, saved, true, cases);
}

// Through a real SSH server: the route's password is a saved secret like
// the database's own.
TEST_F(SecretsAtRest, PostgresThroughSshLeavesNeitherSavedPassword) {
  CV_REQUIRE_SSH_SERVICES(ssh);
  const auto [config, user, saved] = postgres_signed_in();
  if (IsSkipped() || HasFailure()) return;
  // The server's error quotes the literal it could not read.
  expect_route_secrets_hidden(ssh, config, saved, user,
                              [](const std::string& form) { return "SELECT '" + form + "'::int"; });
}

TEST_F(SecretsAtRest, MariaDbThroughSshLeavesNeitherSavedPassword) {
  CV_REQUIRE_SSH_SERVICES(ssh);
  const auto [config, user, saved] = mariadb_signed_in();
  if (IsSkipped() || HasFailure()) return;
  // The server's error is the message the statement raises.
  expect_route_secrets_hidden(ssh, config, saved, user, [](const std::string& form) {
    return "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = '" + form + "'";
  });
}

// Every saved connection's password and SSH password are the user's
// secrets in any session: one pasted into the wrong connection's session,
// as a literal or echoed by Redis, is hidden as the session's own is,
// whether the connection was saved, imported or saved while the session ran.
TEST_F(SecretsAtRest, AnotherSavedConnectionsSecretsTypedIntoAStatementLeaveNoSecret) {
  const std::string config = mariadb_config();
  if (config.empty()) CV_SKIP_OR_FAIL("no MariaDB test server (run through scripts/services.sh)");
  expect_other_connections_hidden(config, env_text("CV_MARIADB_PASSWORD"), false, [](const std::string& secret) {
    // The rows hold what was selected: a test, not the password.
    return std::vector<std::string>{"SELECT '" + secret + "' IS NULL AS v_other",
                                    "SELECT * FROM nosuch_other_t WHERE x = '" + secret + "'"};
  });
}

TEST_F(SecretsAtRest, AnotherSavedConnectionsSecretsEchoedByTheKeysConsoleLeaveNoSecret) {
  const auto [config, user, saved] = redis_signed_in();
  if (IsSkipped() || HasFailure()) return;
  expect_other_connections_hidden(config, saved, true, [](const std::string& secret) {
    return std::vector<std::string>{"ECHO " + secret};
  });
}

TEST_F(SecretsAtRest, PostgresPasswordStatementsLeaveNoSecret) {
  const std::string config = postgres_config();
  if (config.empty()) CV_SKIP_OR_FAIL("CV_PG_PORT is not set (run through scripts/services.sh)");
  const auto statements = postgres_statements();
  run_all(config, "", statements);
  expect_no_secret(statements);
  expect_owner_only_files();
}

TEST_F(SecretsAtRest, MariaDbPasswordStatementsLeaveNoSecret) {
  const std::string config = mariadb_config();
  if (config.empty()) CV_SKIP_OR_FAIL("no MariaDB test server (run through scripts/services.sh)");
  const std::string password = env_text("CV_MARIADB_PASSWORD");
  const auto statements = mariadb_statements();
  run_all(config, password, statements);
  // The connection's own password is a secret too.
  expect_no_secret(statements, {password});
  expect_owner_only_files();

  // A refused sign-in says whether a password was given: no secret, kept.
  CommandOutcome refused = connect(config, "wrong-password-Q18");
  ASSERT_FALSE(refused.ok);
  EXPECT_NE(refused.json.find("(using password: YES)"), std::string::npos) << refused.json;
  EXPECT_EQ(refused.json.find("wrong-password-Q18"), std::string::npos) << refused.json;
}

TEST_F(SecretsAtRest, PostgresSpellingsOnTheServerLeaveNoSecret) {
  const std::string config = postgres_config();
  if (config.empty()) CV_SKIP_OR_FAIL("CV_PG_PORT is not set (run through scripts/services.sh)");
  const auto statements = postgres_server_statements(own_name("cv_atrest_"));
  run_all(config, "", statements);
  // The first of two passwords goes too.
  expect_no_secret(statements, {"pg-first-A8"});
}

TEST_F(SecretsAtRest, MariaDbSpellingsOnTheServerLeaveNoSecret) {
  const std::string config = mariadb_config();
  if (config.empty()) CV_SKIP_OR_FAIL("no MariaDB test server (run through scripts/services.sh)");
  const std::string password = env_text("CV_MARIADB_PASSWORD");
  const auto statements = mariadb_server_statements(own_name("cv_atrest_"));
  run_all(config, password, statements);
  expect_no_secret(statements, {password});
}

// On a Redis of the test's own: CONFIG SET requirepass would lock the shared
// servers' other clients out.
TEST_F(SecretsAtRest, RedisCommandsOnTheServerLeaveNoSecret) {
  if (env_text("CV_REDIS_SERVER").empty()) CV_SKIP_OR_FAIL("no Redis test server (run through scripts/services.sh)");
  redis::testing::OwnServer server;
  ASSERT_TRUE(server.start());
  const std::string config = redis_config(server);
  const auto statements = redis_server_statements(own_name("cv_atrest_"));
  run_all(config, "", statements);
  expect_no_secret(statements);
}

TEST_F(SecretsAtRest, EveryEnginesSpellingLeavesNoSecret) {
  const std::string config = sqlite_config(folder_.path() / "probe.db");
  const auto statements = other_engine_statements();
  run_all(config, "", statements);
  // The old password of the Cypher statement and the DuckDB token go too.
  expect_no_secret(statements, {"neo-old-Q28", "duck-tok-Q36"});
}

// The statement's error of every command that runs one, with the values
// the statement masking takes out echoed by the server: each reaches the
// screen, the history, the store and the log masked as run_sql's does.
TEST_F(SecretsAtRest, EveryCommandsErrorMasksTheValuesItsStatementEchoes) {
  const std::string config = sqlite_config(folder_.path() / "probe.db");
  const std::string session = session_of(config, "");
  ASSERT_FALSE(session.empty());
  ok("run_sql", R"({"sessionId":)" + json_text(session) +
                    R"x(,"sql":"CREATE TABLE notes (id integer primary key, body text)","params":[],)x"
                    R"("confirmation":{"acknowledged":true}})");
  ++statements_run_;
  const std::string table = R"({"kind":"table","database":"main","schema":null,"name":"notes"})";
  const auto explain = [](const std::string& sql) {
    return R"({"sessionId":"{S}","sql":)" + json_text(sql) +
           R"(,"params":[],"analyze":false,"database":null,"schema":null})";
  };
  const auto column_default = [&](const std::string& name, const std::string& expression) {
    return R"({"sessionId":"{S}","changes":[{"op":"add_column","table":)" + table + R"(,"column":{"name":)" +
           json_text(name) + R"(,"data_type":"text","nullable":true,"default":)" + json_text(expression) +
           R"(,"identity":false}}],"confirmation":{"acknowledged":true}})";
  };
  const std::vector<CommandCase> cases = {
      {"run_sql", "run_sql",
       R"({"sessionId":"{S}","sql":"CREATE USER u IDENTIFIED BYY 'Qx8r1'","params":[],)"
       R"("confirmation":{"acknowledged":true}})",
       "Qx8r1", true},
      {"explain, BYY", "explain", explain("CREATE USER u IDENTIFIED BYY 'Qx8e1'"), "Qx8e1", false},
      {"explain, PASSWRD", "explain", explain("CREATE USER u PASSWRD 'Qx8e2'"), "Qx8e2", false},
      {"explain, IDENTIFID BY", "explain", explain("CREATE USER u IDENTIFID BY 'Qx8e3'"), "Qx8e3", false},
      {"a structure change's default", "apply_schema_changes",
       column_default("c1", "CREATE USER u PASSOWRD 'Qx8s1'"), "Qx8s1", true},
      {"a structure change's default, BUY", "apply_schema_changes",
       column_default("c2", "CREATE USER u IDENTIFIED  BUY 'Qx8s2'"), "Qx8s2", true},
  };
  run_commands(session, cases);
  ok("disconnect", R"({"sessionId":)" + json_text(session) + "}");
  std::string history_text;
  for (const json::Value& entry : history()) history_text += json::to_json(entry) + "\n";
  std::vector<std::string> secrets;
  for (const CommandCase& c : cases) secrets.push_back(c.secret);
  expect_nowhere(places(history_text), secrets);
}

// The keys console's commands refused by Redis, which echoes the rule it
// could not apply: the console's reply, the history, the store and the log
// hold the value masked.
TEST_F(SecretsAtRest, TheKeysConsolesRefusalMasksTheValuesItsCommandEchoes) {
  if (env_text("CV_REDIS_SERVER").empty()) CV_SKIP_OR_FAIL("no Redis test server (run through scripts/services.sh)");
  redis::testing::OwnServer server;
  ASSERT_TRUE(server.start());
  const std::string config = redis_config(server);
  const std::string session = session_of(config, "");
  ASSERT_FALSE(session.empty());
  const auto line = [](const std::string& command) {
    return R"({"sessionId":"{S}","line":)" + json_text(command) + R"(,"confirmation":{"acknowledged":true}})";
  };
  const std::vector<CommandCase> cases = {
      {"a password the user does not have", "keys_console", line("ACL SETUSER cv_console_probe <redis-console-K1"),
       "redis-console-K1", true},
      {"a password to remove among other rules", "keys_console", line("ACL SETUSER cv_console_probe on <redis-console-K2 +get"),
       "redis-console-K2", true},
  };
  run_commands(session, cases);
  ok("disconnect", R"({"sessionId":)" + json_text(session) + "}");
  std::string history_text;
  for (const json::Value& entry : history()) history_text += json::to_json(entry) + "\n";
  expect_nowhere(places(history_text), {"redis-console-K1", "redis-console-K2"});
}

// A script a service runs as one request (Cloudflare D1) refused at its
// second statement: the error, which echoes that statement, is masked by
// every statement of the script, not only the first.
TEST_F(SecretsAtRest, AScriptRunAsOneRequestMasksTheValuesOfEveryStatement) {
  const std::string dir = folder_.path().string();
  ASSERT_TRUE(cv::testing::write_sqlite_http_certificates(dir));
  const std::filesystem::path db = folder_.path() / "d1.sqlite";
  std::ofstream(db).close();
  cv::testing::SqliteHttpFake fake(
      {"--service", "d1", "--db", db.string(), "--token", "d1-token-K9", "--tls-cert", dir + "/server.pem", "--tls-key", dir + "/server.key"},
      dir + "/ca.pem");
  const std::string config =
      R"({"engine":"d1","host":"localhost","port":)" + std::to_string(fake.port()) +
      R"(,"database":"00000000-0000-4000-8000-000000000001","username":"","ssl_mode":"verify-full",)"
      R"("tls_files":{"ca_file":)" + json_text(dir + "/ca.pem") +
      R"(},"connect_timeout_secs":10,"properties":{"account_id":"0123456789abcdef0123456789abcdef"}})";
  const std::string session = session_of(config, "d1-token-K9");
  ASSERT_FALSE(session.empty()) << json::to_json(fake.requests());
  const std::string refused = "CREATE USER u IDENTIFIED BYY 'Qx8d1'";
  {
    // D1's refusal of a batch, which names the statement it stopped at.
    std::string envelope;
    json::Writer w(envelope);
    w.begin_object();
    w.key("result").null();
    w.key("errors").begin_array();
    w.begin_object();
    w.key("code").value(7500);
    w.field("message", "D1_ERROR: near \"USER\": syntax error in " + refused + " at offset 7: SQLITE_ERROR");
    w.end_object();
    w.end_array();
    w.key("messages").begin_array().end_array();
    w.field("success", false);
    w.end_object();
    fake.script(R"([{"status":400,"json":)" + envelope + "}]");
  }
  run_commands(session, {{"a script of two statements", "run_sql",
                          R"({"sessionId":"{S}","sql":)" + json_text("SELECT 1;\n" + refused) +
                              R"(,"params":[],"confirmation":{"acknowledged":true}})",
                          "Qx8d1", true}});
  ok("disconnect", R"({"sessionId":)" + json_text(session) + "}");
  std::string history_text;
  for (const json::Value& entry : history()) history_text += json::to_json(entry) + "\n";
  expect_nowhere(places(history_text), {"Qx8d1"});
}

// A restore's script refused by the server: the client tool's error quotes
// the statement, and what its masking takes out is masked in the error.
TEST_F(SecretsAtRest, ARestoreScriptsErrorMasksTheValuesOfTheStatementItQuotes) {
  const auto [config, session] = postgres_session();
  if (IsSkipped() || HasFailure()) return;
  const std::filesystem::path script = folder_.path() / "refused.sql";
  {
    std::ofstream out(script);
    // A value stored, not a statement run: a restore refuses a role change
    // a string at the top level may hand over, before anything is echoed.
    out << "CREATE TEMP TABLE cv_echo (a int);\n"
           "INSERT INTO cv_echo VALUES ('ALTER ROLE u PASSWORD ' || 'pg-restore-R1'::int);\n";
  }
  run_commands(session, {{"restore of a plain script", "restore_database",
                          R"({"sessionId":"{S}","options":{"format":"plain","database":"postgres"},"path":)" +
                              json_text(script.string()) +
                              R"(,"jobId":"r","confirmation":{"acknowledged":true}})",
                          "pg-restore-R1", false}});
  ok("disconnect", R"({"sessionId":)" + json_text(session) + "}");
  expect_nowhere(places(""), {"pg-restore-R1"});
}

// A file's values refused on import, by the import's own checks or by the
// server in words that quote them (PostgreSQL's "Failing row contains",
// "Key (…)=(…) already exists", "invalid input syntax"): what masking each
// value as a typed statement takes out is masked in the reply, the store
// and the log, as run_sql masks what its statement's error echoes.
TEST_F(SecretsAtRest, AnImportsRefusalMasksTheValuesItsRecordsEcho) {
  const auto [config, session] = postgres_session();
  if (IsSkipped() || HasFailure()) return;
  const std::string schema = scratch_schema(session, "cv_mask_import_");
  const auto run = [&](const std::string& sql) { run_counted(session, sql); };
  run("CREATE TABLE " + schema + ".checked (id int, n int, u uuid, ip inet, body text CHECK (length(body) < 12))");
  run("CREATE TABLE " + schema + ".keyed (body text PRIMARY KEY)");
  struct Case {
    std::string name;
    std::string table;
    std::string csv;
    std::string options;
    std::string secret;
  };
  const std::vector<Case> cases = {
      {"a whole number the import's check refuses", "checked",
       "id,n,u,ip,body\n1,CREATE USER u IDENTIFIED BYY 'Qx8i1',,,x\n", "null", "Qx8i1"},
      {"a uuid the import's check refuses", "checked",
       "id,n,u,ip,body\n1,1,CREATE USER u PASSWRD 'Qx8i2',,x\n", "null", "Qx8i2"},
      {"an address the server refuses, quoting it, the row skipped", "checked",
       "id,n,u,ip,body\n1,1,,CREATE USER u IDENTIFIED BYY 'Qx8i5',x\n2,2,,,y\n", R"({"skip_invalid":true})",
       "Qx8i5"},
      {"a check the row fails, the server quoting the row", "checked",
       "id,n,u,ip,body\n1,1,,,CREATE USER u IDENTIFID BY 'Qx8i3'\n", "null", "Qx8i3"},
      {"a key repeated, the server quoting the key", "keyed",
       "body\nCREATE USER u IDENTIFIED  BUY 'Qx8i4'\nCREATE USER u IDENTIFIED  BUY 'Qx8i4'\n", "null", "Qx8i4"},
  };
  std::vector<std::string> secrets;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path file = folder_.path() / ("import" + std::to_string(++n) + ".csv");
    std::ofstream(file) << c.csv;
    const std::string mapping =
        c.table == "keyed"
            ? R"([{"column":"body","field":0,"key":null}])"
            : R"([{"column":"id","field":0,"key":null},{"column":"n","field":1,"key":null},)"
              R"({"column":"u","field":2,"key":null},{"column":"ip","field":3,"key":null},)"
              R"({"column":"body","field":4,"key":null}])";
    const CommandOutcome outcome =
        call("import_data", R"({"sessionId":)" + json_text(session) +
                                R"(,"object":{"kind":"table","database":"postgres","schema":)" + json_text(schema) +
                                R"(,"name":)" + json_text(c.table) + R"(},"source":{"type":"csv","path":)" +
                                json_text(file.string()) + R"(,"options":{}},"mapping":)" + mapping +
                                R"(,"options":)" + c.options +
                                R"(,"jobId":"mask-import","confirmation":{"acknowledged":true}})");
    replies_ += outcome.json + "\n";
    EXPECT_NE(outcome.json.find("***"), std::string::npos) << "the refusal is shown, masked: " << outcome.json;
    secrets.push_back(c.secret);
  }
  end_scratch(session, schema, secrets);
}

// A data compare's apply refused by the target, whose error quotes the row
// the statement wrote: its values masked as run_sql masks its statement's.
TEST_F(SecretsAtRest, ADataCompareApplysRefusalMasksTheValuesItsStatementEchoes) {
  const auto [config, session] = postgres_session();
  if (IsSkipped() || HasFailure()) return;
  const std::string connection = connection_id_;
  const std::string schema = scratch_schema(session, "cv_mask_compare_");
  const auto run = [&](const std::string& sql) { run_counted(session, sql); };
  run("CREATE TABLE " + schema + ".src (id int PRIMARY KEY, body text)");
  run("CREATE TABLE " + schema + ".tgt (id int PRIMARY KEY, body text CHECK (length(body) < 12))");
  struct Case {
    std::string name;
    std::string rows;
    std::string secret;
  };
  const std::vector<Case> cases = {
      {"an insert", "INSERT INTO " + schema + ".src VALUES (1, 'CREATE USER u IDENTIFIED BYY ''Qx8c1''')", "Qx8c1"},
      {"an update",
       "INSERT INTO " + schema + ".tgt VALUES (2, 'short'); INSERT INTO " + schema +
           ".src VALUES (2, 'ALTER ROLE u PASSWRD ''Qx8c2''')",
       "Qx8c2"},
  };
  const auto side = [&](const std::string& table) {
    return R"({"connection_id":)" + json_text(connection) + R"(,"database":"postgres","schema":)" +
           json_text(schema) + R"(,"table":)" + json_text(table) + "}";
  };
  std::vector<std::string> secrets;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run("DELETE FROM " + schema + ".src; DELETE FROM " + schema + ".tgt; " + c.rows);
    const json::Value compared = ok("data_compare", R"({"source":)" + side("src") + R"(,"target":)" + side("tgt") +
                                                        R"(,"options":{},"jobId":"mask-compare"})");
    const std::string id = compared.find("compare_id")->as_string();
    const CommandOutcome applied = call("data_compare_apply", R"({"compareId":)" + json_text(id) +
                                                                  R"(,"kinds":[true,true,true],"jobId":"mask-apply",)"
                                                                  R"("confirmation":{"acknowledged":true}})");
    replies_ += applied.json + "\n";
    EXPECT_FALSE(applied.ok) << applied.json;
    EXPECT_NE(applied.json.find("***"), std::string::npos) << "the refusal is shown, masked: " << applied.json;
    secrets.push_back(c.secret);
  }
  end_scratch(session, schema, secrets);
}

// A credential stored in a table, quoted back by the server's refusal of a
// row that no statement sent held it in: a key's value read by INSERT …
// SELECT, a whole row of a failed check, a foreign key's value, a grid's
// save sending it as a parameter. Hidden on screen, in the history, the
// store and its write-ahead log, the log and both prompts to the assistant;
// the row's other values stay where the table's columns are known.
TEST_F(SecretsAtRest, PostgresRefusalsQuotingAStoredCredentialLeaveNoSecret) {
  const auto [config, session] = postgres_session();
  if (IsSkipped() || HasFailure()) return;
  const std::string schema = scratch_schema(session, "cv_mask_rows_");
  const auto run = [&](const std::string& sql) { run_counted(session, sql); };
  run("CREATE TABLE " + schema +
      ".users (id int PRIMARY KEY, name text NOT NULL CHECK (name <> 'x'), "
      "password text UNIQUE)");
  run("CREATE TABLE " + schema + ".keys (api_key text REFERENCES " + schema + ".users (password))");
  // Joined on the server, so that no statement holds the value whole.
  run("INSERT INTO " + schema + ".users VALUES (7, 'bob', 'Rw1pg' || 'Stored')");
  // Values over two lines, and values a cast refuses.
  run("CREATE TABLE " + schema + ".c1 (id int, password text UNIQUE)");
  run("INSERT INTO " + schema +
      ".c1 VALUES (1, E'Mm1\\nsecret' || 'QQ'), (2, E'Mm2\\r\\nsecret' || 'Q2')");
  run("CREATE TABLE " + schema + ".c3 (id int NOT NULL, password text)");
  run("CREATE TABLE " + schema + ".d3 (id int, password text, note text)");
  run("INSERT INTO " + schema + ".d3 VALUES (1, 'Qq3' || 'secretZZ', 'Plain' || 'Note7')");
  run("CREATE TABLE " + schema + ".d4 (id int, cfg jsonb)");
  run("INSERT INTO " + schema +
      ".d4 VALUES (1, jsonb_build_object('password', 'Qq4' || 'secretZZ'))");
  const std::vector<TypedCase> cases = {
      {"INSERT INTO " + schema + ".users SELECT 8, 'carl', password FROM " + schema +
           ".users WHERE id = 7",
       ""},
      {"UPDATE " + schema + ".users SET name = 'x' WHERE id = 7", ""},
      {"INSERT INTO " + schema + ".keys SELECT upper(password) FROM " + schema + ".users", ""},
      {"INSERT INTO " + schema + ".c1 VALUES (3, $1)", "", R"(["Mm1\nsecretQQ"])"},
      {"INSERT INTO " + schema + ".c1 VALUES (4, $1)", "", R"(["Mm2\r\nsecretQ2"])"},
      {"INSERT INTO " + schema + ".c3 VALUES (null, $1)", "", R"(["Mm3\nsecretQ3"])"},
      {"SELECT password::int FROM " + schema + ".d3", ""},
      {"SELECT (cfg->>'password')::int FROM " + schema + ".d4", ""},
      // A statement that reads no credential keeps the value it could not cast.
      {"SELECT note::int FROM " + schema + ".d3", ""},
  };
  run_and_explain(session, false, cases);
  // The table named by the refusal is read for its columns' order: the
  // row's other values stay.
  EXPECT_NE(replies_.find("Failing row contains (7, x, ***)"), std::string::npos) << replies_;
  EXPECT_NE(replies_.find("Failing row contains (null, ***)"), std::string::npos) << replies_;
  EXPECT_NE(replies_.find(R"(invalid input syntax for type integer: \"***\")"), std::string::npos)
      << replies_;
  EXPECT_NE(replies_.find(R"(invalid input syntax for type integer: \"PlainNote7\")"),
            std::string::npos)
      << replies_;
  // A file's value over two lines, repeating a key.
  const std::string c1 =
      R"({"kind":"table","database":"postgres","schema":)" + json_text(schema) + R"(,"name":"c1"})";
  const CommandOutcome imported = import_csv(session, c1, "id,password\n5,\"Mm1\nsecretQQ\"\n");
  EXPECT_NE(imported.json.find("Key (password)=(***) already exists"), std::string::npos)
      << imported.json;
  const CommandOutcome whole = call(
      "apply_changes", R"({"sessionId":)" + json_text(session) + R"(,"object":)" + c1 +
                           R"(,"changes":[{"op":"insert","values":[{"column":"id","value":"6"},)"
                           R"({"column":"password","value":"Mm2\r\nsecretQ2"}]}],"fullRow":true,)"
                           R"("confirmation":{"acknowledged":true}})");
  replies_ += whole.json + "\n";
  EXPECT_NE(whole.json.find("Key (password)=(***) already exists"), std::string::npos)
      << whole.json;
  const std::string object = R"({"kind":"table","database":"postgres","schema":)" +
                             json_text(schema) + R"(,"name":"users"})";
  const auto save = [&](const std::string& change) {
    return call("apply_changes", R"({"sessionId":)" + json_text(session) + R"(,"object":)" +
                                     object + R"(,"changes":[)" + change +
                                     R"(],"fullRow":false,)"
                                     R"("confirmation":{"acknowledged":true}})");
  };
  const CommandOutcome saved = save(
      R"({"op":"insert","values":[{"column":"id","value":"9"},{"column":"name","value":"dan"},)"
      R"({"column":"password","value":"Rw1pgGrid"}]})");
  EXPECT_TRUE(saved.ok) << saved.json;
  // The table's columns are known once the grid has read it: of a whole
  // row only the credential's place is masked.
  const CommandOutcome refused = save(
      R"({"op":"update","key":[{"column":"id","value":"9"}],"values":[{"column":"name","value":"x"}]})");
  replies_ += refused.json + "\n";
  EXPECT_FALSE(refused.ok) << refused.json;
  EXPECT_NE(refused.json.find("Failing row contains (9, x, ***)"), std::string::npos)
      << refused.json;
  const CommandOutcome repeated = save(
      R"({"op":"insert","values":[{"column":"id","value":"10"},{"column":"name","value":"eve"},)"
      R"({"column":"password","value":"Rw1pgGrid"}]})");
  replies_ += repeated.json + "\n";
  EXPECT_NE(repeated.json.find("Key (password)=(***) already exists"), std::string::npos)
      << repeated.json;
  ok("disconnect", R"({"sessionId":)" + json_text(session) + "}");
  expect_nowhere(places_and_prompts(), {"Rw1pgStored", "RW1PGSTORED", "Rw1pgGrid", "secretQQ",
                                        "secretQ2", "secretQ3", "Qq3secretZZ", "Qq4secretZZ"});
}

// The same on MariaDB: a duplicate entry of a key named for its credential
// column, of a key of two columns whose names the table tells, and a value
// refused for a credential column's type.
TEST_F(SecretsAtRest, MariaDbRefusalsQuotingAStoredCredentialLeaveNoSecret) {
  const auto [config, session] = mariadb_session();
  if (IsSkipped() || HasFailure()) return;
  const std::string database = own_name("cv_mask_rows_");
  const auto run = [&](const std::string& sql) { run_counted(session, sql); };
  run("DROP DATABASE IF EXISTS " + database);
  run("CREATE DATABASE " + database);
  run("CREATE TABLE " + database +
      ".users (id int PRIMARY KEY, name varchar(20), password varchar(40), "
      "api_secret int, UNIQUE KEY password (password), UNIQUE KEY uniq_login (name, password))");
  run("INSERT INTO " + database +
      ".users (id, name, password) VALUES (7, 'bob', CONCAT('Rw1my', 'Stored'))");
  // Keys named for nothing, whose columns are a credential's; each row
  // joined on the server, so that no statement holds the value whole.
  const std::string db = database + ".";
  run("CREATE TABLE " + db + "m2 (id int, api_key varchar(80), UNIQUE KEY k1 (api_key))");
  run("INSERT INTO " + db +
      "m2 VALUES (1, CONCAT('Nn2', 'secretQQ')), (5, CONCAT('Nn8', 'secretQQ'))");
  run("CREATE TABLE " + db + "m3 (token varchar(80) PRIMARY KEY)");
  run("INSERT INTO " + db + "m3 VALUES (CONCAT('Nn4', 'secretQQ'))");
  run("CREATE TABLE " + db +
      "m4 (username varchar(20), password varchar(40), UNIQUE KEY up (username, password))");
  run("INSERT INTO " + db + "m4 VALUES ('bob', CONCAT('Nn3', 'secretQQ'))");
  run("CREATE TABLE " + db + "m5 (id int, secret varchar(40), UNIQUE KEY s (secret(11)))");
  run("INSERT INTO " + db + "m5 VALUES (1, CONCAT('Nn6', 'secretQQ'))");
  run("CREATE TABLE " + db + "m6 (id int, password varchar(80) UNIQUE)");
  run("INSERT INTO " + db + "m6 VALUES (1, CONCAT('Nn5', CHAR(10), 'secret', 'Q5'))");
  run("CREATE TABLE " + db + "n7 (id int, api_key varchar(80), UNIQUE KEY k1 (api_key))");
  run("INSERT INTO " + db + "n7 VALUES (1, CONCAT('Pp7', 'secretZZ'))");
  run("CREATE TABLE " + db + "i1 (id int, api_key varchar(80), UNIQUE KEY k1 (api_key))");
  run("INSERT INTO " + db + "i1 VALUES (1, CONCAT('Im1', CHAR(10), 'secret', 'WW'))");
  run("CREATE TABLE " + db + "m7 (id int, api_key varchar(80))");
  run("INSERT INTO " + db +
      "m7 VALUES (1, CONCAT('Nn9', 'secretQQ')), (2, CONCAT('Nn9', 'secretQQ'))");
  run("CREATE TABLE " + db + "plain (id int, note varchar(20), UNIQUE KEY k1 (note))");
  run("INSERT INTO " + db + "plain VALUES (1, 'keptNote8')");
  run("USE " + database);
  const std::vector<TypedCase> cases = {
      {"INSERT INTO " + database + ".users (id, name, password) SELECT 8, 'carl', password FROM " +
           database + ".users WHERE id = 7",
       ""},
      {"UPDATE " + database + ".users SET api_secret = CONCAT(password, '') WHERE id = 7", ""},
      {"INSERT INTO " + db + "m2 (id, api_key) VALUES (2, ?)", "", R"(["Nn2secretQQ"])"},
      {"INSERT INTO " + db + "m2 VALUES (3, ?)", "", R"(["Nn2secretQQ"])"},
      {"insert into m2 values (6, ?)", "", R"(["Nn2secretQQ"])"},
      // The statement itself holds this one, where no column list tells
      // whose it is: its refusal is masked all the same.
      {"INSERT INTO " + db + "m2 VALUES (4, 'Nn8secretQQ')", ""},
      {"INSERT INTO " + db + "m3 VALUES (?)", "", R"(["Nn4secretQQ"])"},
      {"INSERT INTO " + db + "m4 (username, password) VALUES ('bob', ?)", "", R"(["Nn3secretQQ"])"},
      {"INSERT INTO " + db + "m5 (id, secret) VALUES (2, ?)", "", R"(["Nn6secretQQ"])"},
      {"INSERT INTO " + db + "m6 VALUES (2, ?)", "", R"(["Nn5\nsecretQ5"])"},
      {"INSERT INTO " + db + "n7 SELECT 2, CONCAT('Pp7', 'secretZZ')", ""},
      // A key the statement fails to add, which no table has yet.
      {"ALTER TABLE " + db + "m7 ADD UNIQUE KEY k9 (api_key)", ""},
      // A key of an ordinary column keeps its value.
      {"INSERT INTO " + db + "plain VALUES (2, 'keptNote8')", ""},
  };
  run_and_explain(session, false, cases);
  EXPECT_NE(replies_.find("Duplicate entry '***' for key 'PRIMARY'"), std::string::npos)
      << replies_;
  EXPECT_NE(replies_.find("Duplicate entry 'bob-***' for key 'up'"), std::string::npos) << replies_;
  EXPECT_NE(replies_.find("Duplicate entry 'keptNote8' for key 'k1'"), std::string::npos)
      << replies_;
  EXPECT_EQ(replies_.find("Duplicate entry 'Nn8secretQQ'"), std::string::npos) << replies_;
  // A file's value over two lines, repeating a key.
  const CommandOutcome imported = import_csv(
      session,
      R"({"kind":"table","database":)" + json_text(database) + R"(,"schema":null,"name":"i1"})",
      "id,api_key\n2,\"Im1\nsecretWW\"\n");
  EXPECT_NE(imported.json.find("Duplicate entry '***' for key 'k1'"), std::string::npos)
      << imported.json;
  // A key of two columns: its name tells nothing, the table's structure,
  // which the grid reads to save, does.
  run("ALTER TABLE " + database + ".users DROP KEY password");
  const std::string object =
      R"({"kind":"table","database":)" + json_text(database) + R"(,"schema":null,"name":"users"})";
  const CommandOutcome repeated = call(
      "apply_changes",
      R"({"sessionId":)" + json_text(session) + R"(,"object":)" + object +
          R"(,"changes":[{"op":"insert","values":[{"column":"id","value":"10"},{"column":"name","value":"bob"},)"
          R"({"column":"password","value":"Rw1myStored"}]}],"fullRow":false,"confirmation":{"acknowledged":true}})");
  replies_ += repeated.json + "\n";
  EXPECT_NE(repeated.json.find("Duplicate entry 'bob-***' for key 'uniq_login'"), std::string::npos)
      << repeated.json;
  run("DROP DATABASE " + database);
  ok("disconnect", R"({"sessionId":)" + json_text(session) + "}");
  expect_nowhere(places_and_prompts(),
                 {"Rw1myStored", "Nn2secretQQ", "Nn4secretQQ", "Nn3secretQQ", "Nn6secretQQ",
                  "secretQ5", "Pp7secretZZ", "secretWW", "Nn9secretQQ"});
}

// A stored verifier the server cuts short in the row it refuses, and stored
// shapes in a statement's comments, which the history drops but the
// assistant's prompts send: no piece of either is left anywhere.
TEST_F(SecretsAtRest, PostgresVerifiersCutByTheServerOrInCommentsLeaveNoPiece) {
  const auto [config, session] = postgres_session();
  if (IsSkipped() || HasFailure()) return;
  const std::string schema = scratch_schema(session, "cv_mask_cut_");
  const auto run = [&](const std::string& sql) { run_counted(session, sql); };
  // Names no other test's table shares: a refusal names its table without
  // a schema, and where the server holds too many of that name the row is
  // masked whole.
  run("CREATE TABLE " + schema + ".verifier_cut_row (v text, n int CHECK (n > 0))");
  run("CREATE TABLE " + schema + ".verifier_cut_null (v text, n int NOT NULL)");
  const std::string salt = "Nd9GaU3PvEBS075nNEnRfw==";
  const std::string stored = "zc1gbgA3Xen8oM89qcHsQ2kIu0nY1rXmPs7tJ4wE5aB=";
  const std::string scram =
      "SCRAM-SHA-256$4096:" + salt + "$" + stored + ":Lk2HqW9bVx0TzR4yUe7oPa1sDf3GjK6lMn8QcZ5vBiI=";
  const std::string md5 = "md50c3a5806206ddaca3cd36a2e060e553a";
  const std::vector<TypedCase> cases = {
      {"INSERT INTO " + schema + ".verifier_cut_row VALUES ('" + scram + "', 0)", ""},
      {"INSERT INTO " + schema + ".verifier_cut_null VALUES ('" + scram + "', NULL)", ""},
      {"SELECT 1 /* " + md5 + " */", ""},
      {"SELECT 1 -- " + scram, ""},
  };
  run_and_explain(session, false, cases);
  EXPECT_NE(replies_.find("Failing row contains (***, 0)"), std::string::npos) << replies_;
  EXPECT_NE(replies_.find("Failing row contains (***, null)"), std::string::npos) << replies_;
  ok("disconnect", R"({"sessionId":)" + json_text(session) + "}");
  expect_nowhere(places_and_prompts(), {salt, stored.substr(0, 12), md5.substr(3, 12)});
}

// The same on MariaDB: a key's values cut at the server's echo limit inside
// a native hash or an ed25519 key, and each stored shape in a comment of
// each of its dialect's forms.
TEST_F(SecretsAtRest, MariaDbHashesCutByTheServerOrInCommentsLeaveNoPiece) {
  const auto [config, session] = mariadb_session();
  if (IsSkipped() || HasFailure()) return;
  const std::string database = own_name("cv_mask_cut_");
  const auto run = [&](const std::string& sql) { run_counted(session, sql); };
  run("DROP DATABASE IF EXISTS " + database);
  run("CREATE DATABASE " + database);
  const std::string table = database + ".k3";
  run("CREATE TABLE " + table + " (p varchar(100), h varchar(100), PRIMARY KEY (p, h))");
  const std::string ed25519 = "mSsoyY4x8KO5UopPR0ZAyB2a43N7vr344y0s1mqhSW4";
  const std::string native = "*7A5BDE2656B3D7C0F56E1D8A93C4B2F6E0A1D9C4";
  const std::string short_key(30, 'b');
  const std::string long_key(40, 'a');
  // Stored by pieces, so that only the refusals quote them.
  run("INSERT INTO " + table + " VALUES ('" + short_key + "', CONCAT('" + ed25519.substr(0, 5) +
      "', '" + ed25519.substr(5) + "')), ('" + long_key + "', CONCAT('" + native.substr(0, 5) +
      "', '" + native.substr(5) + "'))");
  const std::vector<TypedCase> cases = {
      {"INSERT INTO " + table + " VALUES ('" + short_key + "', '" + ed25519 + "')", ""},
      {"INSERT INTO " + table + " VALUES ('" + long_key + "', '" + native + "')", ""},
      {"SELECT 1 /* " + native + " */", ""},
      {"SELECT 1 # " + ed25519, ""},
      {"SELECT 1 -- " + native, ""},
  };
  run_and_explain(session, false, cases);
  EXPECT_NE(replies_.find("Duplicate entry '" + short_key + "-***' for key 'PRIMARY'"),
            std::string::npos)
      << replies_;
  EXPECT_NE(replies_.find("Duplicate entry '" + long_key + "-***' for key 'PRIMARY'"),
            std::string::npos)
      << replies_;
  run("DROP DATABASE " + database);
  ok("disconnect", R"({"sessionId":)" + json_text(session) + "}");
  expect_nowhere(places_and_prompts(), {ed25519.substr(0, 12), native.substr(1, 12)});
}

// A credential read from its column and written into another (a copy, a
// function of it, a JSON key, a column generated from it), cast inside a
// function, or raised by a block that read it: the server quotes a value
// the statement never held, under a column of an ordinary name. Each is
// masked on screen (errors and notices), in the history, the store and
// both prompts; a value of an ordinary column stays.
TEST_F(SecretsAtRest, PostgresCredentialsCopiedCastInAFunctionOrRaisedLeaveNoSecret) {
  const auto [config, session] = postgres_session();
  if (IsSkipped() || HasFailure()) return;
  const std::string schema = scratch_schema(session, "cv_mask_copies_");
  const std::string s = schema + ".";
  const auto run = [&](const std::string& sql) { run_counted(session, sql); };
  // Each secret is joined on the server, so that no statement holds it.
  run("CREATE TABLE " + s + "z8 (id int, v text UNIQUE)");
  run("INSERT INTO " + s + "z8 VALUES (1, 'Zp3' || 'xPg')");
  run("CREATE TABLE " + s + "z8s (passwd text)");
  run("INSERT INTO " + s + "z8s VALUES ('Zp3' || 'xPg')");
  run("CREATE TABLE " + s + "p16 (id int, k text UNIQUE)");
  run("INSERT INTO " + s + "p16 VALUES (1, 'PH6' || 'XPG')");
  run("CREATE TABLE " + s + "p16s (password text)");
  run("INSERT INTO " + s + "p16s VALUES ('Ph6' || 'xPg')");
  run("CREATE TABLE " + s +
      "g1 (id int, password text, k text GENERATED ALWAYS AS ('p-' || password) STORED UNIQUE)");
  run("INSERT INTO " + s + "g1 (id, password) VALUES (1, 'Gq1' || 'xPg')");
  run("CREATE TABLE " + s + "g1s (v text)");
  run("INSERT INTO " + s + "g1s VALUES ('Gq1' || 'xPg')");
  run("CREATE TABLE " + s + "p7 (doc jsonb)");
  run("INSERT INTO " + s + "p7 VALUES (jsonb_build_object('password', 'Pf1' || 'xPg'))");
  run("CREATE TABLE " + s + "wl (doc json)");
  run("INSERT INTO " + s +
      "wl VALUES (json_build_object('creds', json_build_object('password', 'Wl1' || 'xPg')))");
  run("CREATE TABLE " + s + "wf (id int, api_key text)");
  run("INSERT INTO " + s + "wf VALUES (1, 'Wf1' || 'xPg')");
  run("CREATE FUNCTION " + s + "wf_f(int) RETURNS int LANGUAGE sql AS 'SELECT api_key::int FROM " +
      s + "wf WHERE id = $1'");
  run("CREATE TABLE " + s + "we (password text)");
  run("INSERT INTO " + s + "we VALUES ('We' || '1a' || E'\\n' || 'We' || '1b')");
  // A name no view of another test's has: a name a statement gives
  // unqualified is looked up as a view's in every schema.
  run("CREATE TABLE " + s + "z7 (plain_note text UNIQUE)");
  run("INSERT INTO " + s + "z7 VALUES ('kept' || 'Note9')");
  const std::vector<TypedCase> cases = {
      {"INSERT INTO " + s + "z8 (v) SELECT passwd FROM " + s + "z8s", ""},
      {"INSERT INTO " + s + "p16 SELECT 2, upper(password) FROM " + s + "p16s", ""},
      // Names no credential: the generated column's expression reads one.
      {"INSERT INTO " + s + "g1 (id, password) SELECT 2, v FROM " + s + "g1s", ""},
      {"SELECT jsonb_path_query_first(doc, '$.password')::text::int FROM " + s + "p7", ""},
      {"SELECT jsonb_path_query(doc::jsonb, '$.creds.password')::text::int FROM " + s + "wl", ""},
      {"SELECT " + s + "wf_f(1)", ""},
      {"DO $$ DECLARE p text; BEGIN SELECT password INTO p FROM " + s +
           "we; RAISE NOTICE 'got %', p; END $$",
       ""},
      {"DO $$ DECLARE p text; BEGIN SELECT password INTO p FROM " + s +
           "we; RAISE EXCEPTION 'bad value' USING DETAIL = p; END $$",
       ""},
      // An ordinary column's value stays.
      {"INSERT INTO " + s + "z7 SELECT plain_note FROM " + s + "z7", ""},
  };
  run_and_explain(session, false, cases);
  for (const std::string masked :
       {"Key (v)=(***) already exists", "Key (k)=(***) already exists", "NOTICE: got ***",
        R"(invalid input syntax for type integer: \"***\")",
        "Key (plain_note)=(keptNote9) already exists"}) {
    EXPECT_NE(replies_.find(masked), std::string::npos) << masked << "\n" << replies_;
  }
  end_scratch(session, schema, {});
  expect_nowhere(places_and_prompts(), {"Zp3xPg", "Ph6xPg", "PH6XPG", "Gq1xPg", "Pf1xPg", "Wl1xPg",
                                        "Wf1xPg", "We1a", "We1b"});
}

// What server-side code the statement does not hold raises: a procedure's
// RAISE EXCEPTION with its detail and hint, a trigger's, the notices and
// warnings of a procedure, a function and a trigger (in a script too), a
// routine another one calls, and one run through a text built at run time,
// which only the server's context of the error names. Each reads a
// credential: its value is masked
// on screen, in the history, the store and both prompts, and the fixed text
// of its format stays; what a routine that reads none raises stays whole.
TEST_F(SecretsAtRest, PostgresWhatRoutinesAndTriggersRaiseLeavesNoSecret) {
  const auto [config, session] = postgres_session();
  if (IsSkipped() || HasFailure()) return;
  const std::string schema = scratch_schema(session, "cv_mask_raised_");
  const std::string s = schema + ".";
  const auto run = [&](const std::string& sql) { run_counted(session, sql); };
  // Each secret is joined on the server, so that no statement holds it.
  run("CREATE TABLE " + s + "creds (id int, password text)");
  run("INSERT INTO " + s + "creds SELECT g, 'Esec' || g || 'q' FROM generate_series(1, 60) g");
  run("CREATE TABLE " + s + "notes (id int, note text)");
  run("INSERT INTO " + s + "notes VALUES (9, 'kept' || 'Note9')");
  // Reads the credential of row `id` into p, then runs `raise`.
  const auto reading = [&](const std::string& id, const std::string& raise) {
    return "DECLARE p text; BEGIN SELECT password INTO p FROM " + s + "creds WHERE id = " + id +
           "; " + raise + " END";
  };
  // A table whose rows are inserted past a trigger that reads the
  // credential of the row's id, then runs `raise`.
  const auto triggered = [&](const std::string& table, const std::string& raise) {
    run("CREATE TABLE " + s + table + " (id int, v text)");
    run("CREATE FUNCTION " + s + table + "_f() RETURNS trigger LANGUAGE plpgsql AS $$ " +
        reading("NEW.id", raise) + " $$");
    run("CREATE TRIGGER " + table + "_t BEFORE INSERT ON " + s + table +
        " FOR EACH ROW EXECUTE FUNCTION " + s + table + "_f()");
  };
  run("CREATE PROCEDURE " + s + "pr32() LANGUAGE plpgsql AS $$ " +
      reading("32", "RAISE EXCEPTION 'bad %', p USING DETAIL = 'd ' || p, HINT = 'h ' || p;") +
      " $$");
  run("CREATE PROCEDURE " + s + "pr33() LANGUAGE plpgsql AS $$ " +
      reading("33", "RAISE EXCEPTION 'custom %', p USING ERRCODE = '22012';") + " $$");
  triggered("tlog3", "RAISE EXCEPTION 'trigger %', p;");
  run("CREATE PROCEDURE " + s + "pr7() LANGUAGE plpgsql AS $$ " +
      reading("7", "RAISE NOTICE 'got %', p;") + " $$");
  run("CREATE FUNCTION " + s + "fn31() RETURNS int LANGUAGE plpgsql AS $$ " +
      reading("31", "RAISE WARNING 'seen % here', p; RETURN 1;") + " $$");
  triggered("tn", "RAISE NOTICE 'row %', p; RETURN NEW;");
  // Called by another routine: only its caller's code names it.
  run("CREATE FUNCTION " + s + "fn41() RETURNS int LANGUAGE plpgsql AS $$ " +
      reading("41", "RAISE EXCEPTION USING MESSAGE = p;") + " $$");
  run("CREATE PROCEDURE " + s + "pr40() LANGUAGE plpgsql AS $$ BEGIN PERFORM " + s +
      "fn41(); END $$");
  // Called through a text built at run time: no code read names it, the
  // error's context does.
  run("CREATE FUNCTION " + s + "fn51() RETURNS int LANGUAGE plpgsql AS $$ " +
      reading("51", "RAISE EXCEPTION 'hidden %', p;") + " $$");
  run("CREATE PROCEDURE " + s + "pr50() LANGUAGE plpgsql AS $$ BEGIN EXECUTE 'SELECT ' || '" + s +
      "' || 'fn51()'; END $$");
  // Too many routines of one name to read: what they raise is masked whole.
  std::string arguments = "int";
  run("CREATE FUNCTION " + s + "fn60(int) RETURNS int LANGUAGE plpgsql AS $$ " +
      reading("60", "RAISE EXCEPTION 'many %', p;") + " $$");
  for (int more = 0; more < 8; ++more) {
    arguments += ", int";
    run("CREATE FUNCTION " + s + "fn60(" + arguments + ") RETURNS int LANGUAGE sql AS 'SELECT 0'");
  }
  // Reads no credential: what it raises stays.
  run("CREATE PROCEDURE " + s +
      "pr9() LANGUAGE plpgsql AS $$ DECLARE n text; BEGIN SELECT note INTO n FROM " + s +
      "notes WHERE id = 9; RAISE NOTICE 'plain %', n; END $$");
  const std::vector<TypedCase> cases = {
      {"CALL " + s + "pr32()", ""},
      {"CALL " + s + "pr33()", ""},
      {"INSERT INTO " + s + "tlog3 VALUES (35, 'x')", ""},
      {"CALL " + s + "pr7()", ""},
      {"SELECT " + s + "fn31()", ""},
      {"INSERT INTO " + s + "tn VALUES (36)", ""},
      {"SELECT 1; INSERT INTO " + s + "tn VALUES (37)", ""},
      {"CALL " + s + "pr40()", ""},
      {"CALL " + s + "pr50()", ""},
      {"SELECT " + s + "fn60(1)", ""},
      {"CALL " + s + "pr9()", ""},
  };
  run_and_explain(session, false, cases);
  for (const std::string masked :
       {R"("message":"bad ***","detail":"***","hint":"***")", R"("message":"trigger ***")",
        R"("code":"22012","message":"custom ***")", "NOTICE: got ***", "WARNING: seen *** here",
        "NOTICE: row ***", R"("message":"***")", R"("message":"hidden ***")",
        "NOTICE: plain keptNote9"}) {
    EXPECT_NE(replies_.find(masked), std::string::npos) << masked << "\n" << replies_;
  }
  // The value another routine raised and the many's.
  std::size_t whole = 0;
  for (std::size_t at = 0;
       (at = replies_.find(R"("code":"P0001","message":"***")", at)) != std::string::npos; ++at) {
    ++whole;
  }
  EXPECT_EQ(whole, 2u) << replies_;
  end_scratch(session, schema, {});
  expect_nowhere(places_and_prompts(), {"Esec32q", "Esec33q", "Esec35q", "Esec7q", "Esec31q",
                                        "Esec36q", "Esec37q", "Esec41q", "Esec51q", "Esec60q"});
}

// What SECURITY DEFINER code raises or copies for a role that may run it
// but not read the credentials it reads: a RAISE under a code of another
// class (a trigger's too), a callee that raises what its caller handed it
// (overloaded, in a trigger, as notices), the server's own words about a
// value the code used (a cast to regclass, a setting's or a file's name),
// a value read through a text built at run time, and a table the code
// filled from a credential, read later. Each is masked on screen, in the
// history, the store and both prompts; a routine's ordinary error and a
// name its body wrote stay readable.
TEST_F(SecretsAtRest, PostgresWhatDefinerCodeRaisesOrCopiesLeavesNoSecret) {
  const auto [config, owner] = postgres_session();
  if (IsSkipped() || HasFailure()) return;
  const std::string schema = scratch_schema(owner, "cv_mask_definer_");
  const std::string role = own_name("cv_alice_");
  const std::string s = schema + ".";
  const auto run = [&](const std::string& sql) { run_counted(owner, sql); };
  run("DROP ROLE IF EXISTS " + role);
  run("CREATE ROLE " + role + " LOGIN");
  run("GRANT USAGE ON SCHEMA " + schema + " TO " + role);
  // Each secret is joined on the server, so that no statement holds it.
  run("CREATE TABLE " + s +
      "creds (id int, username text, password text, api_token text, secret text)");
  run("INSERT INTO " + s +
      "creds VALUES (1, 'u1', 'Qz1' || 'secretA', 'tok' || 'Qz1B', 'Wv9' || 'hiddenK')");
  const auto definer = [&](const std::string& head, const std::string& body) {
    run("CREATE FUNCTION " + s + head + " LANGUAGE plpgsql SECURITY DEFINER AS $$ " + body + " $$");
  };
  const auto table = [&](const std::string& name, const std::string& columns) {
    run("CREATE TABLE " + s + name + " (" + columns + ")");
    run("GRANT ALL ON " + s + name + " TO " + role);
  };
  const std::string read_password =
      "DECLARE p text; BEGIN SELECT password INTO p FROM " + s + "creds; ";
  for (const std::string code : {"42501", "23505", "22P02"}) {
    definer("f1_" + code + "() RETURNS int", read_password + "RAISE EXCEPTION 'denied " + code +
                                                 " for %', p USING ERRCODE = '" + code + "'; END");
  }
  table("tu", "id int, v text");
  run("INSERT INTO " + s + "tu VALUES (1, 'a')");
  definer("tu_f() RETURNS trigger",
          read_password + "RAISE EXCEPTION 'update refused for %', p USING ERRCODE = '42501'; END");
  run("CREATE TRIGGER tu_t BEFORE UPDATE ON " + s + "tu FOR EACH ROW EXECUTE FUNCTION " + s +
      "tu_f()");
  // Callees that raise what their callers hand them.
  definer("inner2(x text) RETURNS text", "BEGIN RAISE EXCEPTION USING MESSAGE = x; END");
  definer("outer2() RETURNS text",
          "BEGIN RETURN " + s + "inner2((SELECT password FROM " + s + "creds)); END");
  definer("inner1(x int) RETURNS int", "BEGIN RAISE EXCEPTION 'number %', x; END");
  definer("inner1(x text) RETURNS int", "BEGIN RAISE EXCEPTION 'one %', x; END");
  definer("outer1() RETURNS int",
          "BEGIN RETURN " + s + "inner1((SELECT password FROM " + s + "creds)); END");
  definer("inner3(x text) RETURNS int", "BEGIN RAISE EXCEPTION 'login % failed', x; END");
  definer("outer3() RETURNS int", "DECLARE t text; BEGIN t := (SELECT api_token FROM " + s +
                                      "creds); RETURN " + s + "inner3(t); END");
  definer("chk(v text) RETURNS void", "BEGIN RAISE EXCEPTION 'value % rejected', v; END");
  table("tc", "id int");
  definer("tc_f() RETURNS trigger",
          "BEGIN PERFORM " + s + "chk((SELECT api_token FROM " + s + "creds)); RETURN NEW; END");
  run("CREATE TRIGGER tc_t BEFORE INSERT ON " + s + "tc FOR EACH ROW EXECUTE FUNCTION " + s +
      "tc_f()");
  definer("logit(v text) RETURNS void",
          "BEGIN RAISE NOTICE 'seen %', v; RAISE WARNING USING DETAIL = v; END");
  definer("outer5() RETURNS int",
          "BEGIN PERFORM " + s + "logit((SELECT password FROM " + s + "creds)); RETURN 1; END");
  // The server's own words about a value the code used.
  definer("f3a() RETURNS int", "DECLARE t text; BEGIN SELECT password INTO t FROM " + s +
                                   "creds; PERFORM t::regclass; RETURN 1; END");
  definer("f3b() RETURNS int",
          "BEGIN PERFORM (SELECT api_token FROM " + s + "creds)::regproc; RETURN 1; END");
  definer("f3c() RETURNS text",
          "BEGIN RETURN current_setting((SELECT password FROM " + s + "creds)); END");
  definer("f3d() RETURNS text",
          "BEGIN RETURN pg_read_file((SELECT secret FROM " + s + "creds)); END");
  definer("f3e() RETURNS int", "DECLARE t text; BEGIN SELECT secret INTO t FROM " + s +
                                   "creds; PERFORM pg_stat_file(t); RETURN 1; END");
  // Read through a text built at run time.
  definer("f4a() RETURNS int", "DECLARE p text; BEGIN EXECUTE 'SELECT pass' || 'word FROM " + s +
                                   "cre' || 'ds' INTO p; RAISE EXCEPTION 'got %', p; END");
  definer("f4b() RETURNS int",
          "DECLARE p text; BEGIN EXECUTE format('SELECT %I FROM " + s +
              "creds', reverse('nekot_ipa')) INTO p; RAISE EXCEPTION 'took %', p; END");
  // Copies read later.
  table("notes", "id int, note text");
  run("INSERT INTO " + s + "notes VALUES (1, 'n1')");
  definer("cpy() RETURNS void", "BEGIN UPDATE " + s + "notes SET note = (SELECT password FROM " +
                                    s + "creds) WHERE id = 1; END");
  table("tnotes", "id int, note text");
  definer("tnotes_f() RETURNS trigger",
          "BEGIN NEW.note := (SELECT api_token FROM " + s + "creds); RETURN NEW; END");
  run("CREATE TRIGGER tnotes_t BEFORE INSERT ON " + s + "tnotes FOR EACH ROW EXECUTE FUNCTION " +
      s + "tnotes_f()");
  // Ordinary errors of routines, one of them reading a credential.
  definer("lim(c int) RETURNS int",
          "BEGIN RAISE EXCEPTION 'Order limit exceeded for customer %', c USING ERRCODE = '23514'; "
          "END");
  definer("plain() RETURNS int", "BEGIN PERFORM 'nosuch_tbl'::regclass; RETURN 1; END");
  definer("misspelt() RETURNS int",
          read_password + "PERFORM count(*) FROM " + s + "missing_tbl; RETURN 1; END");

  std::string alice_config = config;
  alice_config.replace(alice_config.find(R"("username":"postgres")"), 21,
                       R"("username":)" + json_text(role));
  const std::string alice = session_of(alice_config, "");
  ASSERT_FALSE(alice.empty());
  std::vector<TypedCase> cases;
  for (const std::string fn : {"f1_42501", "f1_23505", "f1_22P02", "outer2", "outer1", "outer3",
                               "outer5", "f3a", "f3b", "f3c", "f3d", "f3e", "f4a", "f4b", "cpy"}) {
    cases.push_back({"SELECT " + s + fn + "()", ""});
  }
  for (const std::string line :
       {"UPDATE " + s + "tu SET v = 'b'", "INSERT INTO " + s + "tc VALUES (1)",
        "SELECT note::int FROM " + s + "notes WHERE id = 1",
        "INSERT INTO " + s + "tnotes (id) VALUES (3)",
        "SELECT note::int FROM " + s + "tnotes WHERE id = 3", "SELECT " + s + "lim(42)",
        "SELECT " + s + "plain()", "SELECT " + s + "misspelt()"}) {
    cases.push_back({line, ""});
  }
  run_and_explain(alice, false, cases);
  ok("disconnect", R"({"sessionId":)" + json_text(alice) + "}");
  for (const std::string& masked : std::vector<std::string>{
           R"("kind":"permission","code":"42501","message":"denied 42501 for ***")",
           R"("code":"23505","message":"denied 23505 for ***")",
           R"("code":"22P02","message":"denied 22P02 for ***")",
           R"("code":"42501","message":"update refused for ***")",
           R"("code":"P0001","message":"***")",
           R"("message":"one ***")",
           R"("message":"login *** failed")",
           R"("message":"value *** rejected")",
           "NOTICE: seen ***",
           R"(relation \"***\" does not exist)",
           R"(function \"***\" does not exist)",
           R"(unrecognized configuration parameter \"***\")",
           R"(could not open file \"***\")",
           R"(could not stat file \"***\")",
           R"("message":"got ***")",
           R"("message":"took ***")",
           R"(invalid input syntax for type integer: \"***\")",
           R"("message":"Order limit exceeded for customer 42")",
           R"(relation \"nosuch_tbl\" does not exist)",
           "relation \\\"" + s + "missing_tbl\\\" does not exist"}) {
    EXPECT_NE(replies_.find(masked), std::string::npos) << masked << "\n" << replies_;
  }
  // Both copies' refusals.
  std::size_t casts = 0;
  for (std::size_t at = 0; (at = replies_.find(R"(invalid input syntax for type integer: \"***\")",
                                               at)) != std::string::npos;
       ++at) {
    ++casts;
  }
  EXPECT_EQ(casts, 2u) << replies_;
  run("DROP OWNED BY " + role);
  run("DROP ROLE " + role);
  end_scratch(owner, schema, {});
  expect_nowhere(places_and_prompts(),
                 {"Qz1secretA", "qz1secreta", "tokQz1B", "tokqz1b", "Wv9hiddenK", "wv9hiddenk"});
}

// A row the server refuses to convert only as more rows are read: the
// statement whose rows they are tells that it reads a credential.
TEST_F(SecretsAtRest, PostgresARefusedConversionOfALaterPageLeavesNoSecret) {
  const auto [config, session] = postgres_session();
  if (IsSkipped() || HasFailure()) return;
  const std::string schema = scratch_schema(session, "cv_mask_pages_");
  run_counted(session, "CREATE TABLE " + schema + ".fm (id int, password text)");
  // Past any first read of the server's rows.
  run_counted(session,
              "INSERT INTO " + schema + ".fm SELECT g, g::text FROM generate_series(1, 20000) g");
  run_counted(session, "INSERT INTO " + schema + ".fm VALUES (20001, 'Fm1' || 'xPg')");
  ok("save_settings", R"({"settings":{"row_limit":1}})");
  const json::Value first =
      ok("run_sql", R"({"sessionId":)" + json_text(session) + R"(,"sql":)" +
                        json_text("SELECT password::int FROM " + schema + ".fm") +
                        R"(,"params":[],"confirmation":{"acknowledged":true}})");
  ++statements_run_;
  replies_ += json::to_json(first) + "\n";
  const CommandOutcome more =
      call("fetch_more", R"({"sessionId":)" + json_text(session) + R"(,"limit":100000})");
  replies_ += more.json + "\n";
  EXPECT_FALSE(more.ok) << more.json;
  EXPECT_NE(more.json.find(R"(invalid input syntax for type integer: \"***\")"), std::string::npos)
      << more.json;
  end_scratch(session, schema, {"Fm1xPg"});
}

// The same on MariaDB: a duplicate entry of a key on an ordinary column
// holding a credential's copy, a key over a column generated from one, a
// JSON path's value refused for a column's type, and warnings quoting a
// credential's value (as the same text is masked as an error).
TEST_F(SecretsAtRest, MariaDbCredentialsCopiedIntoOtherKeysOrWarnedAboutLeaveNoSecret) {
  const auto [config, session] = mariadb_session();
  if (IsSkipped() || HasFailure()) return;
  const std::string database = own_name("cv_mask_copies_");
  const std::string d = database + ".";
  const auto run = [&](const std::string& sql) { run_counted(session, sql); };
  run("DROP DATABASE IF EXISTS " + database);
  run("CREATE DATABASE " + database);
  run("CREATE TABLE " + d + "z9 (id int, v varchar(60), UNIQUE KEY k1 (v))");
  run("INSERT INTO " + d + "z9 VALUES (1, CONCAT('Zb3', 'xMy')), (2, 'other')");
  run("CREATE TABLE " + d + "z9s (passwd varchar(40))");
  run("INSERT INTO " + d + "z9s VALUES (CONCAT('Zb3', 'xMy'))");
  run("CREATE TABLE " + d + "m8 (v varchar(60), UNIQUE KEY k1 (v))");
  run("INSERT INTO " + d + "m8 VALUES (LOWER(CONCAT('Mm8', 'xMy')))");
  run("CREATE TABLE " + d + "m8s (password varchar(40))");
  run("INSERT INTO " + d + "m8s VALUES (CONCAT('Mm8', 'xMy'))");
  run("CREATE TABLE " + d + "a8 (v varchar(60), UNIQUE KEY k1 (v))");
  run("INSERT INTO " + d + "a8 VALUES (CONCAT('Qx8', 'Theta', '!'))");
  run("CREATE TABLE " + d + "a8s (password varchar(40))");
  run("INSERT INTO " + d + "a8s VALUES (CONCAT('Qx8', 'Theta'))");
  run("CREATE TABLE " + d +
      "a7 (id int, password varchar(40), k varchar(60) AS (CONCAT('p-', password)) STORED, "
      "UNIQUE KEY k1 (k))");
  run("INSERT INTO " + d + "a7 (id, password) VALUES (1, CONCAT('Qx7', 'Eta')), (2, 'other')");
  run("CREATE TABLE " + d + "a7s (v varchar(40))");
  run("INSERT INTO " + d + "a7s VALUES (CONCAT('Qx7', 'Eta'))");
  run("CREATE TABLE " + d +
      "m7 (id int, doc json, j varchar(60) AS (JSON_UNQUOTE(JSON_EXTRACT(doc, '$.password'))) "
      "STORED, UNIQUE KEY k1 (j))");
  run("INSERT INTO " + d +
      "m7 (id, doc) VALUES (1, JSON_OBJECT('password', CONCAT('Mm7', 'xMy'))), "
      "(2, '{}')");
  run("CREATE TABLE " + d + "m7s (doc json)");
  run("INSERT INTO " + d + "m7s VALUES (JSON_OBJECT('password', CONCAT('Mm7', 'xMy')))");
  run("CREATE TABLE " + d + "jd (doc json)");
  run("INSERT INTO " + d + "jd VALUES (JSON_OBJECT('password', CONCAT('Qjn', 'Lambda')))");
  run("CREATE TABLE " + d + "jn (n int)");
  run("CREATE TABLE " + d + "wa (id int, password varchar(40))");
  run("INSERT INTO " + d + "wa VALUES (1, CONCAT('Wa1', 'xMy'))");
  run("CREATE TABLE " + d + "wc (token varchar(40))");
  run("INSERT INTO " + d + "wc VALUES (CONCAT('Wc1', 'xMy'))");
  run("CREATE TABLE " + d + "wd (doc json)");
  run("INSERT INTO " + d + "wd VALUES (JSON_OBJECT('password', CONCAT('Wd1', 'xMy')))");
  run("CREATE TABLE " + d + "wb (n int)");
  run("CREATE TABLE " + d + "wbs (secret varchar(40))");
  run("INSERT INTO " + d + "wbs VALUES (CONCAT('Wb1', 'xMy'))");
  run("CREATE TABLE " + d + "wk (id int, api_key varchar(40), UNIQUE KEY kw (api_key))");
  run("INSERT INTO " + d + "wk VALUES (1, CONCAT('Wk1', 'xMy'))");
  // Procedures: what they read, the CALL never names.
  run("CREATE TABLE " + d + "wp (api_key varchar(40))");
  run("INSERT INTO " + d + "wp VALUES (CONCAT('Wp1', 'xMy'))");
  run("CREATE TABLE " + d + "wpt (n int)");
  run("CREATE PROCEDURE " + d + "wp_p() INSERT INTO " + d + "wpt SELECT api_key FROM " + d + "wp");
  run("CREATE TABLE " + d + "wq (password varchar(40), UNIQUE KEY password (password))");
  run("INSERT INTO " + d + "wq VALUES (CONCAT('Wq1', 'xMy'))");
  run("CREATE PROCEDURE " + d + "wq_p() INSERT INTO " + d + "wq SELECT * FROM " + d + "wq");
  run("SET SESSION sql_mode = 'STRICT_ALL_TABLES'");
  const std::vector<TypedCase> cases = {
      {"INSERT INTO " + d + "z9 (v) SELECT passwd FROM " + d + "z9s", ""},
      {"UPDATE " + d + "z9 SET v = (SELECT passwd FROM " + d + "z9s) WHERE id = 2", ""},
      {"INSERT INTO " + d + "z9 (id, v) VALUES (3, (SELECT passwd FROM " + d + "z9s))", ""},
      {"INSERT INTO " + d + "m8 SELECT LOWER(password) FROM " + d + "m8s", ""},
      {"INSERT INTO " + d + "a8 SELECT CONCAT(password, '!') FROM " + d + "a8s", ""},
      // These name no credential read: the key's generated column reads one.
      {"UPDATE " + d + "a7 SET password = (SELECT v FROM " + d + "a7s) WHERE id = 2", ""},
      {"UPDATE " + d + "m7 SET doc = (SELECT doc FROM " + d + "m7s) WHERE id = 2", ""},
      {"INSERT INTO " + d + "jn SELECT JSON_UNQUOTE(JSON_EXTRACT(doc, '$.password')) FROM " + d +
           "jd",
       ""},
      // Warnings.
      {"SELECT id FROM " + d + "wa WHERE password = 0", ""},
      {"SELECT CAST(token AS SIGNED) FROM " + d + "wc", ""},
      {"SELECT 1 FROM " + d + "wd WHERE JSON_VALUE(doc, '$.password') = 0", ""},
      {"CALL " + d + "wp_p()", ""},
      {"CALL " + d + "wq_p()", ""},
      // A repeated key ignored, of a column only the key's table names.
      {"INSERT IGNORE INTO " + d + "wk (id, api_key) VALUES (2, ?)", "", R"(["Wk1xMy"])"},
      // Out of strict mode the refused value is a warning.
      {"SET SESSION sql_mode = ''; INSERT INTO " + d + "wb SELECT secret FROM " + d + "wbs", ""},
  };
  run_and_explain(session, false, cases);
  for (const std::string masked :
       {"Duplicate entry '***' for key 'k1'", "Duplicate entry '***' for key 'kw'",
        "Incorrect integer value: '***' for column", "Truncated incorrect DECIMAL value: '***'",
        "Truncated incorrect INTEGER value: '***'"}) {
    EXPECT_NE(replies_.find(masked), std::string::npos) << masked << "\n" << replies_;
  }
  run("DROP DATABASE " + database);
  ok("disconnect", R"({"sessionId":)" + json_text(session) + "}");
  expect_nowhere(places_and_prompts(),
                 {"Zb3xMy", "mm8xmy", "Mm8xMy", "Qx8Theta", "Qx7Eta", "Mm7xMy", "QjnLambda",
                  "Wa1xMy", "Wc1xMy", "Wd1xMy", "Wb1xMy", "Wk1xMy", "Wp1xMy", "Wq1xMy"});
}

// The same on MariaDB, which names no routine: a procedure's SIGNAL of a
// credential it read, a trigger's, a stored function's refused conversion
// of one, and a SIGNAL's warning. The routines the statement calls and the
// triggers of the tables it writes are read; what one that reads no
// credential signals stays whole.
TEST_F(SecretsAtRest, MariaDbWhatRoutinesAndTriggersSignalLeavesNoSecret) {
  const auto [config, session] = mariadb_session();
  if (IsSkipped() || HasFailure()) return;
  const std::string database = own_name("cv_mask_signals_");
  const std::string d = database + ".";
  // The set-up must run, or no code raises what the cases look for.
  const auto run = [&](const std::string& sql) {
    const std::string reply = json::to_json(
        ok("run_sql", R"({"sessionId":)" + json_text(session) + R"(,"sql":)" + json_text(sql) +
                          R"(,"params":[],"confirmation":{"acknowledged":true}})"));
    ++statements_run_;
    EXPECT_EQ(reply.find(R"("error":{)"), std::string::npos) << sql << "\n" << reply;
  };
  run("DROP DATABASE IF EXISTS " + database);
  run("CREATE DATABASE " + database);
  // Each secret is joined on the server, so that no statement holds it.
  run("CREATE TABLE " + d + "creds (id int, password varchar(40))");
  for (const char* id : {"7", "8", "11", "12"}) {
    run("INSERT INTO " + d + "creds VALUES (" + id + ", CONCAT('Msec', '" + id + "', 'q'))");
  }
  run("CREATE TABLE " + d + "notes (id int, note varchar(40))");
  run("INSERT INTO " + d + "notes VALUES (9, CONCAT('kept', 'Note9'))");
  // Reads the credential of row `id` into p, then runs `then`.
  const auto reading = [&](const std::string& id, const std::string& then) {
    return "BEGIN DECLARE p VARCHAR(40); SELECT password INTO p FROM " + d +
           "creds WHERE id = " + id + "; " + then + " END";
  };
  run("CREATE PROCEDURE " + d + "pr7() " +
      reading("7", "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = p;"));
  run("CREATE TABLE " + d + "tg (id int)");
  run("CREATE TRIGGER " + d + "tg_t BEFORE INSERT ON " + d + "tg FOR EACH ROW " +
      reading("NEW.id", "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = p;"));
  run("CREATE FUNCTION " + d + "f11() RETURNS INT " + reading("11", "RETURN CAST(p AS SIGNED);"));
  run("CREATE PROCEDURE " + d + "pr8() " +
      reading("8", "SIGNAL SQLSTATE '01000' SET MESSAGE_TEXT = p;"));
  // Reads no credential: what it signals stays.
  run("CREATE PROCEDURE " + d + "pr9() BEGIN DECLARE n VARCHAR(40); SELECT note INTO n FROM " + d +
      "notes WHERE id = 9; SIGNAL SQLSTATE '01000' SET MESSAGE_TEXT = n; END");
  const std::vector<TypedCase> cases = {
      {"CALL " + d + "pr7()", ""},   {"INSERT INTO " + d + "tg VALUES (12)", ""},
      {"SELECT " + d + "f11()", ""}, {"CALL " + d + "pr8()", ""},
      {"CALL " + d + "pr9()", ""},
  };
  run_and_explain(session, false, cases);
  // Whoever may run the code but not read it (MariaDB hides a routine's
  // body and a table's triggers from them): what it signals is masked whole.
  const std::string user = own_name("cv_mask_sig");
  run("CREATE USER '" + user + "'@'%' IDENTIFIED BY 'Rz4LowUser9'");
  run("GRANT EXECUTE ON " + database + ".* TO '" + user + "'@'%'");
  run("GRANT INSERT ON " + d + "tg TO '" + user + "'@'%'");
  const std::string low =
      session_of(signed_in_config("mariadb", env_text("CV_MARIADB_PORT"), "", user), "Rz4LowUser9");
  ASSERT_FALSE(low.empty());
  for (const std::string& sql : {"CALL " + d + "pr7()", "INSERT INTO " + d + "tg VALUES (12)"}) {
    replies_ +=
        call("run_sql", R"({"sessionId":)" + json_text(low) + R"(,"sql":)" + json_text(sql) +
                            R"(,"params":[],"confirmation":{"acknowledged":true}})")
            .json +
        "\n";
    ++statements_run_;
  }
  ok("disconnect", R"({"sessionId":)" + json_text(low) + "}");
  run("DROP USER '" + user + "'@'%'");
  for (const std::string masked : {"Truncated incorrect INTEGER value: '***'", "Warning 1642: ***",
                                   "Warning 1642: keptNote9"}) {
    EXPECT_NE(replies_.find(masked), std::string::npos) << masked << "\n" << replies_;
  }
  // The procedure's and the trigger's, for each user.
  std::size_t signalled = 0;
  for (std::size_t at = 0;
       (at = replies_.find(R"("code":"1644","message":"***")", at)) != std::string::npos; ++at) {
    ++signalled;
  }
  EXPECT_EQ(signalled, 4u) << replies_;
  run("DROP DATABASE " + database);
  ok("disconnect", R"({"sessionId":)" + json_text(session) + "}");
  expect_nowhere(places_and_prompts(), {"Msec7q", "Msec12q", "Msec11q", "Msec8q"});
}

// The texts of `places` joined, for looking a masked statement up.
std::string joined(const std::vector<std::pair<std::string, std::string>>& places,
                   std::string_view place) {
  std::string out;
  for (const auto& [name, text] : places) {
    if (name == place) out += text;
  }
  return out;
}

// Each of `kept` (a statement's text as masked) stands in the history and
// in the prompts the assistant was sent.
void expect_in_history_and_prompts(const std::vector<std::pair<std::string, std::string>>& places,
                                   const std::vector<std::string>& kept) {
  const std::string history = joined(places, "history");
  const std::string prompts = joined(places, "prompts");
  for (const std::string& text : kept) {
    SCOPED_TRACE(text);
    // The history is read as the JSON it is listed in.
    const std::string quoted = json_text(text);
    EXPECT_NE(history.find(quoted.substr(1, quoted.size() - 2)), std::string::npos) << history;
    EXPECT_NE(prompts.find(text), std::string::npos) << prompts;
  }
}

// Rows written without a column list into a table whose credential columns
// the server tells, values compared through a cast or given with a prefix,
// and a credential statement built around its keyword, run on the server:
// the credential's characters are hidden in the history, the store and its
// write-ahead log and both prompts, and every other byte of each statement
// stays.
TEST_F(SecretsAtRest, PostgresPositionalRowsCastsAndPrefixesLoseOnlyTheSecret) {
  const auto [config, session] = postgres_session();
  if (IsSkipped() || HasFailure()) return;
  const std::string schema = scratch_schema(session, "cv_mask_rows_");
  run_counted(session, "CREATE TABLE " + schema +
                           ".acc (id int, password text UNIQUE, note text, api_key text)");
  const std::string acc = schema + ".acc";
  const std::vector<TypedCase> cases = {
      {"insert into " + acc + " values (2, 'Hun7er2Qwx')", "Hun7er2Qwx"},
      {"insert into " + acc + " values (3, 'SECz2', 'n', 'SECz3key')", "SECz2"},
      {"insert into " + acc + " values (4, 'Hun7er2Qwx')", "Hun7er2Qwx"},
      {"select id from " + acc + " where password::text = 'SECd1'", "SECd1"},
      {"select id from " + acc +
           " where password::varchar(40) = 'SECf2' or api_key::text in ('SECf3')",
       "SECf2"},
      {"select id from " + acc + " where password = U&'SECc1'", "SECc1"},
      {"DO $$ BEGIN EXECUTE 'ALTER ROLE cv_mask_nou PASSWORD ' || quote_literal('SECc5'); END $$",
       "SECc5"},
  };
  run_and_explain(session, false, cases);
  run_counted(session, "DROP SCHEMA " + schema + " CASCADE");
  ok("disconnect", R"({"sessionId":)" + json_text(session) + "}");
  const auto places = places_and_prompts();
  expect_nowhere(places,
                 {"Hun7er2Qwx", "SECz2", "SECz3key", "SECd1", "SECf2", "SECf3", "SECc1", "SECc5"});
  expect_in_history_and_prompts(
      places,
      {"values (2, '***')", "values (3, '***', 'n', '***')", "where password::text = '***'",
       "password::varchar(40) = '***' or api_key::text in ('***')", "where password = U&'***'",
       "EXECUTE 'ALTER ROLE cv_mask_nou PASSWORD ' || quote_literal('***')"});
}

TEST_F(SecretsAtRest, MariaDbPositionalRowsJsonPathsAndIntroducersLoseOnlyTheSecret) {
  const auto [config, session] = mariadb_session();
  if (IsSkipped() || HasFailure()) return;
  const std::string database = own_name("cv_mask_rows_");
  run_counted(session, "DROP DATABASE IF EXISTS " + database);
  run_counted(session, "CREATE DATABASE " + database);
  run_counted(session, "CREATE TABLE " + database + ".m8 (id int, password varchar(80) UNIQUE)");
  run_counted(session, "CREATE TABLE " + database + ".t2 (id int, cfg json)");
  const std::string m8 = database + ".m8";
  const std::string t2 = database + ".t2";
  const std::vector<TypedCase> cases = {
      {"insert into " + m8 + " values (1, 'Nn8secretQQ')", "Nn8secretQQ"},
      {"insert into " + m8 + " values (2,'Nn8secretQQ')", "Nn8secretQQ"},
      {"SELECT JSON_VALUE(cfg, '$.password') AS p, id FROM " + t2 +
           " WHERE id > 3 AND JSON_VALUE(cfg, '$.password') = 'SECp1'",
       "SECp1"},
      {"SELECT JSON_EXTRACT(cfg, '$.password') AS p FROM " + t2 +
           " WHERE JSON_EXTRACT(cfg, '$.password') = 'SECp3'",
       "SECp3"},
      {"SELECT id FROM " + m8 + " WHERE password = _utf8mb4'SECm4'", "SECm4"},
      {"SELECT id FROM " + m8 + " WHERE password = _latin1'SECp2'", "SECp2"},
  };
  run_and_explain(session, false, cases);
  run_counted(session, "DROP DATABASE " + database);
  ok("disconnect", R"({"sessionId":)" + json_text(session) + "}");
  const auto places = places_and_prompts();
  expect_nowhere(places, {"Nn8secretQQ", "SECp1", "SECp3", "SECm4", "SECp2"});
  expect_in_history_and_prompts(
      places, {"values (2,'***')",
               "AS p, id FROM " + t2 + " WHERE id > 3 AND JSON_VALUE(cfg, '$.password') = '***'",
               "JSON_EXTRACT(cfg, '$.password') AS p FROM " + t2 +
                   " WHERE JSON_EXTRACT(cfg, '$.password') = '***'",
               "password = _utf8mb4'***'", "password = _latin1'***'"});
}

// Rows written by position in the forms that still go to the table's
// columns in order (a query's select list, after WITH, EXPLAIN or PREPARE,
// past OVERRIDING), signed numbers, a table the role may only insert into,
// an unqualified table found along a search path set by an earlier
// statement, and a view whose column of an ordinary name writes a
// credential column: the history and both prompts hold the same text, the
// credential's values masked and every other value kept.
TEST_F(SecretsAtRest, PostgresRowsByPositionMaskTheSameInTheHistoryAndThePrompts) {
  const auto [config, admin] = postgres_session();
  if (IsSkipped() || HasFailure()) return;
  const std::string schema = scratch_schema(admin, "cv_pos_");
  const std::string path = scratch_schema(admin, "cv_pos_path_");
  const std::string role = own_name("cv_pos_ins_");
  const std::string tq = own_name("tq_");
  for (const std::string& sql : {
           "CREATE TABLE " + schema + ".pc1 (id int, name text, password text)",
           "CREATE TABLE " + schema + ".r6 (id int, api_key bigint, n int)",
           "CREATE TABLE " + schema + ".hid (id int, api_key text, note text)",
           "CREATE TABLE " + path + "." + tq + " (id int, secret text, note text)",
           // A table of the name on the default path, whose columns say
           // nothing of the one the session's path finds.
           "CREATE TABLE public." + tq + " (id int, a text, b text)",
           // A view whose column of another name writes the credential.
           "CREATE TABLE " + schema + R"(.cn1 (id int, "apiKey" text, classname text))",
           "CREATE VIEW " + schema + R"(.cnv AS SELECT id, "apiKey" AS k, classname AS c FROM )" +
               schema + ".cn1",
           "GRANT INSERT ON " + schema + ".cnv TO " + role,
           "DROP ROLE IF EXISTS " + role,
           "CREATE ROLE " + role + " LOGIN",
           "GRANT USAGE ON SCHEMA " + schema + ", " + path + " TO " + role,
           "GRANT SELECT, INSERT ON " + schema + ".pc1, " + path + "." + tq + " TO " + role,
           // Insert alone: the role cannot read the rows back.
           "GRANT INSERT ON " + schema + ".r6, " + schema + ".hid TO " + role,
       }) {
    run_counted(admin, sql);
  }
  const std::string session = postgres_role_session(role);
  ASSERT_FALSE(session.empty());
  const std::string pc1 = schema + ".pc1";
  const std::vector<TypedCase> cases = {
      {"SET search_path = " + path + ", public", ""},
      {"INSERT INTO " + pc1 + " SELECT 3, 'nm', 'Pt8xQz'", "Pt8xQz"},
      {"WITH v AS (SELECT 1) INSERT INTO " + pc1 + " VALUES (7, 'nm', 'Pu2xQz')", "Pu2xQz"},
      {"INSERT INTO " + pc1 + " OVERRIDING USER VALUE VALUES (9, 'nm', 'Pu4xQz')", "Pu4xQz"},
      {"PREPARE pq AS INSERT INTO " + pc1 + " VALUES (11, 'nm', 'Pu6xQz')", "Pu6xQz"},
      {"EXPLAIN ANALYZE INSERT INTO " + pc1 + " VALUES (12, 'nm', 'Pu7xQz')", "Pu7xQz"},
      {"INSERT INTO " + schema +
           ".r6 VALUES (4, -55443399, 5), (5, +55443398, 5), (2, 55443323, 6)",
       "55443399"},
      {"INSERT INTO " + schema + ".hid VALUES (1, 'Hk1xQz', 'nN1')", "Hk1xQz"},
      {"INSERT INTO " + tq + " VALUES (1, 'Pb2xQz', 'nB2')", "Pb2xQz"},
      {"INSERT INTO " + schema + ".cnv VALUES (4, 'Cv3keyQz', 'Cv3cls')", "Cv3keyQz"},
      // The path set by a statement before it in the same text.
      {"SET search_path = " + schema + "; INSERT INTO pc1 VALUES (13, 'nm', 'Pw1xQz')", "Pw1xQz"},
  };
  run_and_explain(session, false, cases);
  ok("disconnect", R"({"sessionId":)" + json_text(session) + "}");
  run_counted(admin, "DROP SCHEMA " + schema + " CASCADE");
  run_counted(admin, "DROP SCHEMA " + path + " CASCADE");
  run_counted(admin, "DROP TABLE public." + tq);
  run_counted(admin, "DROP ROLE " + role);
  ok("disconnect", R"({"sessionId":)" + json_text(admin) + "}");
  const auto places = places_and_prompts();
  expect_nowhere(places, {"Pt8xQz", "Pu2xQz", "Pu4xQz", "Pu6xQz", "Pu7xQz", "55443399", "55443398",
                          "55443323", "Hk1xQz", "Pb2xQz", "Cv3keyQz", "Pw1xQz"});
  expect_in_history_and_prompts(
      places, {pc1 + " SELECT 3, 'nm', '***'", "VALUES (7, 'nm', '***')",
               "OVERRIDING USER VALUE VALUES (9, 'nm', '***')", "VALUES (11, 'nm', '***')",
               "VALUES (12, 'nm', '***')", "VALUES (4, ***, 5), (5, ***, 5), (2, ***, 6)",
               "hid VALUES (1, '***', 'nN1')", "INSERT INTO " + tq + " VALUES (1, '***', 'nB2')",
               "cnv VALUES (4, '***', 'Cv3cls')", "INSERT INTO pc1 VALUES (13, 'nm', '***')"});
}

// The same on MariaDB, with its own forms: signed, decimal and exponent
// numbers and hexadecimal strings in credential places, an INVISIBLE column
// that takes no value of a row, a table the user may only insert into, and
// an unqualified table after a USE of another database.
TEST_F(SecretsAtRest, MariaDbRowsByPositionMaskTheSameInTheHistoryAndThePrompts) {
  const auto [config, admin] = mariadb_session();
  if (IsSkipped() || HasFailure()) return;
  const std::string database = own_name("cv_pos_");
  const std::string other = own_name("cv_pos_use_");
  const std::string user = own_name("cv_pos_ins_");
  const std::string password = "InsPw" + std::to_string(::getpid()) + "Kq";
  const std::string account = "'" + user + "'@'127.0.0.1'";
  for (const std::string& sql : {
           "DROP DATABASE IF EXISTS " + database,
           "DROP DATABASE IF EXISTS " + other,
           "DROP USER IF EXISTS " + account,
           "CREATE DATABASE " + database,
           "CREATE DATABASE " + other,
           "CREATE TABLE " + database + ".c1 (id int, name varchar(20), password varchar(40))",
           "CREATE TABLE " + database +
               ".c2 (id int, api_key varbinary(40), pin_secret bigint, label varchar(20))",
           "CREATE TABLE " + database + ".c5 (id int, password decimal(20,4))",
           "CREATE TABLE " + database +
               ".sh4 (id int, token varchar(40), hid2 int INVISIBLE, api_key varchar(40), label "
               "varchar(20))",
           "CREATE TABLE " + database +
               ".hidn (id int, pin_secret bigint, api_key varbinary(16), n int)",
           "CREATE TABLE " + other + ".w (id int, secret varchar(40), note varchar(20))",
           "CREATE USER " + account + " IDENTIFIED BY '" + password + "'",
           "GRANT SELECT, INSERT ON " + database + ".c1 TO " + account,
           "GRANT SELECT, INSERT ON " + database + ".c2 TO " + account,
           "GRANT SELECT, INSERT ON " + database + ".c5 TO " + account,
           "GRANT SELECT, INSERT ON " + database + ".sh4 TO " + account,
           "GRANT SELECT, INSERT ON " + other + ".w TO " + account,
           // Insert alone: the user cannot read the rows back.
           "GRANT INSERT ON " + database + ".hidn TO " + account,
       }) {
    run_counted(admin, sql);
  }
  const std::string session =
      session_of(R"({"engine":"mariadb","host":)" + json_text(env_text("CV_MARIADB_HOST")) +
                     R"(,"port":)" + env_text("CV_MARIADB_PORT") + R"(,"database":"","username":)" +
                     json_text(user) + R"(,"ssl_mode":"disable","connect_timeout_secs":10})",
                 password);
  ASSERT_FALSE(session.empty());
  const std::vector<TypedCase> cases = {
      {"INSERT INTO " + database + ".c1 SELECT 6,'nm','Ps6xQz'", "Ps6xQz"},
      {"INSERT INTO " + database +
           ".c2 VALUES (1, 0x41, -98127362, 'l1'), (2, 0x42, +98127363, 'l2'), (3, 0x43, - "
           "98127364, 'l3')",
       "98127362"},
      {"INSERT INTO " + database + ".c5 VALUES (1, 1234.5678), (2, 9.87e3)", "1234.5678"},
      {"INSERT INTO " + database + ".sh4 VALUES (1,'Iv1tokQz','Iv1keyQz','lab1')", "Iv1keyQz"},
      {"INSERT INTO " + database + ".hidn VALUES (1, 66554433, 0x4e7531, 3)", "66554433"},
      {"USE " + other, ""},
      {"INSERT INTO w VALUES (1,'Mm5xQz','nM5')", "Mm5xQz"},
      // A USE before it in the same text.
      {"USE " + database + "; INSERT INTO c1 VALUES (2, 'nm2', 'Pq9xQz')", "Pq9xQz"},
  };
  run_and_explain(session, false, cases);
  ok("disconnect", R"({"sessionId":)" + json_text(session) + "}");
  run_counted(admin, "DROP DATABASE " + database);
  run_counted(admin, "DROP DATABASE " + other);
  run_counted(admin, "DROP USER " + account);
  ok("disconnect", R"({"sessionId":)" + json_text(admin) + "}");
  const auto places = places_and_prompts();
  expect_nowhere(places,
                 {"Ps6xQz", "98127362", "98127363", "98127364", "1234.5678", "9.87e3", "Iv1tokQz",
                  "Iv1keyQz", "66554433", "4e7531", "Mm5xQz", "Pq9xQz", password});
  expect_in_history_and_prompts(
      places, {"c1 SELECT 6,'nm','***'",
               "VALUES (1, ***, ***, 'l1'), (2, ***, ***, 'l2'), (3, ***, ***, 'l3')",
               "c5 VALUES (1, ***), (2, ***)", "sh4 VALUES (1,'***','***','lab1')",
               "hidn VALUES (1, ***, ***, 3)", "INSERT INTO w VALUES (1,'***','nM5')",
               "INSERT INTO c1 VALUES (2, 'nm2', '***')"});
}

// Rows by position whose literals one dialect's quoting reads and the
// other's misreads, past a name spaced around its dot, through each branch
// of a UNION and inside a data-modifying WITH, or taken by a star from a
// derived table: the password is masked everywhere, and the history and
// both prompts hold one text.
TEST_F(SecretsAtRest, PostgresRowsByPositionReadByTheirOwnQuotingLoseThePassword) {
  const auto [config, admin] = postgres_session();
  if (IsSkipped() || HasFailure()) return;
  const std::string schema = scratch_schema(admin, "cv_posq_");
  const std::string users = schema + ".users";
  run_counted(admin, "CREATE TABLE " + users + " (id int, name text, password text)");
  const std::vector<TypedCase> cases = {
      {"INSERT INTO " + schema + " . users VALUES (21,'nmA18a','Sx18aqz')", "Sx18aqz"},
      {"INSERT INTO " + users + R"( VALUES (3,'C:\','Bx3qz'))", "Bx3qz"},
      {"INSERT INTO " + users + " SELECT * FROM (VALUES (18,'nmA15','Sx15qz')) v", "Sx15qz"},
      {"INSERT INTO " + users + " SELECT 1,'nm','Gx01qz' UNION ALL SELECT 2,'nm2','Gx01bqz'",
       "Gx01bqz"},
      {"WITH w AS (INSERT INTO " + users +
           " VALUES (2,'nmG02','Gx02qz') RETURNING 1) SELECT * FROM w",
       "Gx02qz"},
      // Prepared in the same text, its arguments are masked by position;
      // in a later call, whose text it is not known, all of them.
      {"PREPARE pg6 AS INSERT INTO " + users + " VALUES ($1,$2,$3); EXECUTE pg6(6,'nmG06','Gx06qz')",
       "Gx06qz"},
      {"EXECUTE pg6(7,'nmG07','Gx07bqz')", "Gx07bqz"},
  };
  run_and_explain(admin, false, cases);
  run_counted(admin, "DROP SCHEMA " + schema + " CASCADE");
  ok("disconnect", R"({"sessionId":)" + json_text(admin) + "}");
  const auto places = places_and_prompts();
  expect_nowhere(places,
                 {"Sx18aqz", "Bx3qz", "Sx15qz", "Gx01qz", "Gx01bqz", "Gx02qz", "Gx06qz", "Gx07bqz"});
  expect_in_history_and_prompts(
      places, {"users VALUES (21,'nmA18a','***')", R"(VALUES (3,'C:\','***'))",
               "(VALUES (18,'***','***')) v", "SELECT 1,'nm','***' UNION ALL SELECT 2,'nm2','***'",
               "VALUES (2,'nmG02','***') RETURNING 1", "EXECUTE pg6(6,'nmG06','***')",
               "EXECUTE pg6(***,'***','***')"});
}

// The same on MariaDB, whose backslash escapes (or their absence under
// NO_BACKSLASH_ESCAPES) and executable comments move where a literal ends.
TEST_F(SecretsAtRest, MariaDbRowsByPositionReadByTheirOwnQuotingLoseThePassword) {
  const auto [config, admin] = mariadb_session();
  if (IsSkipped() || HasFailure()) return;
  const std::string database = own_name("cv_posq_");
  const std::string users = database + ".users";
  for (const std::string& sql : {
           "DROP DATABASE IF EXISTS " + database,
           "CREATE DATABASE " + database,
           "CREATE TABLE " + users + " (id int, name varchar(20), password varchar(40))",
       }) {
    run_counted(admin, sql);
  }
  const std::vector<TypedCase> cases = {
      {"INSERT INTO " + database + " . users VALUES (13,'nmN13','Nx13qz')", "Nx13qz"},
      {"INSERT INTO " + users + R"( VALUES (7,'nm\'','Bx6qz'))", "Bx6qz"},
      {"INSERT INTO " + users + " VALUES (21,'nmN20',/*!50000 'Nx20qz' */)", "Nx20qz"},
      {"INSERT INTO " + users + " VALUES (4,'nm',CAST(0x4B783138717A AS CHAR))", "4B783138717A"},
      {"INSERT INTO " + users + " WITH x AS (SELECT 5,'nmK05','Kx05qz') SELECT * FROM x", "Kx05qz"},
      // Prepared in an earlier call, which the session remembers.
      {"PREPARE s7 FROM 'INSERT INTO " + users + " VALUES (?,?,?)'", ""},
      {"EXECUTE s7 USING 7,'nmK07','Kx07bqz'", "Kx07bqz"},
      {"SET sql_mode='NO_BACKSLASH_ESCAPES'; INSERT INTO " + users +
           R"( VALUES (9,'nmK09\','Kx09qz'))",
       "Kx09qz"},
  };
  run_and_explain(admin, false, cases);
  run_counted(admin, "DROP DATABASE " + database);
  ok("disconnect", R"({"sessionId":)" + json_text(admin) + "}");
  const auto places = places_and_prompts();
  expect_nowhere(places,
                 {"Nx13qz", "Bx6qz", "Nx20qz", "4B783138717A", "Kx05qz", "Kx07bqz", "Kx09qz"});
  expect_in_history_and_prompts(
      places, {"users VALUES (13,'nmN13','***')", R"(VALUES (7,'nm\'','***'))",
               "VALUES (21,'nmN20',/*!50000 '***' */)", "VALUES (4,'nm',CAST(*** AS CHAR))",
               "WITH x AS (SELECT 5,'***','***') SELECT * FROM x", R"(VALUES (9,'nmK09\','***'))"});
}

// A saved password that is an ordinary word (test): the column, alias and
// header so named stay on screen, in the history and in both prompts and
// the schema sent to the assistant, while the word sent as a literal is
// masked.
TEST_F(SecretsAtRest, ASavedPasswordThatIsAWordMasksItsLiteralsAndNoName) {
  // The test server trusts its local sign-ins, so the saved password is
  // the one the session is masked with, whatever the role's.
  const auto [config, session] = postgres_session("test");
  if (IsSkipped() || HasFailure()) return;
  const std::string schema = scratch_schema(session, "cv_mask_word_");
  run_counted(session, "CREATE TABLE " + schema + ".e2 (a integer, test text)");
  const std::string e2 = schema + ".e2";
  const std::vector<TypedCase> cases = {
      {"select 1 as test, 2 as a", ""},
      {"select a, test from " + e2, ""},
      {"select a from " + e2 + " where test = 'a' or a = 3", ""},
      {"select a from " + e2 + " where test = 'test'", ""},
      {"select $$test$$ as d, $q$test$q$ as e", ""},
      {"select 1 as \"test\"", ""},
  };
  run_and_explain(session, false, cases);
  EXPECT_NE(replies_.find(R"("name":"test")"), std::string::npos)
      << "the header as the server names it: " << replies_;
  EXPECT_EQ(replies_.find(R"("name":"***")"), std::string::npos) << replies_;
  run_counted(session, "DROP SCHEMA " + schema + " CASCADE");
  ok("disconnect", R"({"sessionId":)" + json_text(session) + "}");
  const auto places = places_and_prompts();
  expect_in_history_and_prompts(places, {"select 1 as test, 2 as a", "select a, test from " + e2,
                                         "where test = 'a' or a = 3", "where test = '***'"});
  EXPECT_NE(joined(places, "prompts").find("e2(a integer, test text)"), std::string::npos)
      << joined(places, "prompts");
  expect_nowhere(places, {"test = 'test'", "as ***", "*** text", "where *** =", "$$test$$",
                          "$q$test$q$", R"(as \"***\")", "as \"***\""});
  expect_kept_everywhere({"select $$***$$ as d, $q$***$q$ as e", "select 1 as \"test\""});
}

// The refusals of statements naming a table or a column like the saved
// password quote the name: kept on the screen, in the history, the store and
// both prompts, and masked where the statement gave it as a literal.
TEST_F(SecretsAtRest, ASavedPasswordThatIsAWordStaysInTheNamesARefusalQuotes) {
  const auto [config, session] = postgres_session("test");
  if (IsSkipped() || HasFailure()) return;
  run_and_explain(session, false,
                  {{"select * from test", ""},
                   {"select test from pg_class", ""},
                   {"select 'test'::regclass", ""}});
  for (const char* kept :
       {R"(relation \"test\" does not exist)", R"(column \"test\" does not exist)",
        R"(relation \"***\" does not exist)"}) {
    EXPECT_NE(replies_.find(kept), std::string::npos) << kept << ": " << replies_;
  }
  ok("disconnect", R"({"sessionId":)" + json_text(session) + "}");
  const auto places = places_and_prompts();
  // Both places hold the refusals as JSON text, their quotes escaped.
  const std::string history = joined(places, "history");
  const std::string prompts = joined(places, "prompts");
  for (const char* kept :
       {R"(relation \"test\" does not exist)", R"(column \"test\" does not exist)",
        R"(relation \"***\" does not exist)"}) {
    EXPECT_NE(history.find(kept), std::string::npos) << kept << ": " << history;
    EXPECT_NE(prompts.find(kept), std::string::npos) << kept << ": " << prompts;
  }
  expect_kept_everywhere(
      {"select * from test", "select test from pg_class", "select '***'::regclass"});
  expect_nowhere(places, {"'test'::regclass"});
}

// A credential keyword misspelt before a quoted value, and credential
// statements a block or a prepared statement builds, run on the servers:
// the history, the store's files and both prompts hold the one statement
// with only the secret's characters replaced.
TEST_F(SecretsAtRest, PostgresSlipsAndBuiltStatementsLoseOnlyTheSecret) {
  const std::string config = postgres_config();
  if (config.empty()) CV_SKIP_OR_FAIL("CV_PG_PORT is not set (run through scripts/services.sh)");
  expect_only_secrets_masked(
      config, "",
      {
          {"ALTER ROLE cv_mask_nou PASWORD 'Px2xQq'", "Px2xQq"},
          {"DO $$BEGIN EXECUTE 'ALTER ROLE cv_mask_nou PASSWORD ''Dd1xQq'''; END$$", "Dd1xQq"},
          {"DO $$BEGIN EXECUTE E'ALTER ROLE cv_mask_nou PASSWORD \\'Dd12xQq\\''; END$$", "Dd12xQq"},
          {"DO $$BEGIN EXECUTE 'ALTER ROLE cv_mask_nou ' || 'PASSWORD ' || "
           "quote_literal('Dd3xQq'); END$$",
           "Dd3xQq"},
          {"DO $$BEGIN EXECUTE 'ALTER ROLE cv_mask_nou PASWORD ' || quote_literal('Dd10xQq'); "
           "END$$",
           "Dd10xQq"},
          {"DO LANGUAGE plpgsql 'BEGIN EXECUTE ''ALTER ROLE cv_mask_nou PASSWORD '' || "
           "quote_literal(''Dd8xQq''); END'",
           "Dd8xQq"},
      },
      {
          "ALTER ROLE cv_mask_nou PASWORD '***'",
          "EXECUTE 'ALTER ROLE cv_mask_nou PASSWORD ''***'''",
          "EXECUTE E'ALTER ROLE cv_mask_nou PASSWORD \\'***\\''",
          "EXECUTE 'ALTER ROLE cv_mask_nou ' || 'PASSWORD ' || quote_literal('***')",
          "EXECUTE 'ALTER ROLE cv_mask_nou PASWORD ' || quote_literal('***'); END$$",
          "'BEGIN EXECUTE ''ALTER ROLE cv_mask_nou PASSWORD '' || quote_literal(''***''); END'",
      });
}

TEST_F(SecretsAtRest, MariaDbSlipsAndPreparedStatementsLoseOnlyTheSecret) {
  const std::string config = mariadb_config();
  if (config.empty()) CV_SKIP_OR_FAIL("no MariaDB test server (run through scripts/services.sh)");
  expect_only_secrets_masked(
      config, env_text("CV_MARIADB_PASSWORD"),
      {
          {"CREATE USER 'cv_mask_zz2'@'%' IDENTIFED BY 'Mx1xQq'", "Mx1xQq"},
          {"SET PASWORD FOR 'cv_mask_tu'@'%' = PASSWORD('Mx2xQq')", "Mx2xQq"},
          {"ALTER USER 'cv_mask_tu'@'%' IDENTIFIED BYY 'Mx3xQq'", "Mx3xQq"},
          {"PREPARE s1 FROM CONCAT('ALTER USER ''cv_mask_tu''@''%'' IDENTIFIED BY ', "
           "QUOTE('Dm1xQq'))",
           "Dm1xQq"},
          {"PREPARE s2 FROM 'SET PASSWORD FOR cv_mask_tu = PASSWORD(?)'", ""},
          {"EXECUTE IMMEDIATE 'ALTER USER IF EXISTS cv_mask_tu IDENTIFIED BY ?' USING 'Dm4xQq'",
           "Dm4xQq"},
      },
      {
          "CREATE USER 'cv_mask_zz2'@'%' IDENTIFED BY '***'",
          "SET PASWORD FOR 'cv_mask_tu'@'%' = PASSWORD('***')",
          "ALTER USER 'cv_mask_tu'@'%' IDENTIFIED BYY '***'",
          "PREPARE s1 FROM CONCAT('ALTER USER ''cv_mask_tu''@''%'' IDENTIFIED BY ', QUOTE('***'))",
          "PREPARE s2 FROM 'SET PASSWORD FOR cv_mask_tu = PASSWORD(?)'",
          "EXECUTE IMMEDIATE 'ALTER USER IF EXISTS cv_mask_tu IDENTIFIED BY ?' USING '***'",
      });
  // The history's error is the screen's: the refusal's text kept but its
  // secret.
  const std::string history = joined(places_and_prompts(), "history");
  EXPECT_NE(history.find("near 'FOR 'cv_mask_tu'@'%' = PASSWORD('***')'"), std::string::npos)
      << history;
}

// A credential's value handed by a statement to a cast or a function that
// quotes what it could not find, read or parse (relation "…" does not
// exist, unrecognized configuration parameter "…", could not open file
// "…", malformed range literal: "…"): the refusal is masked on screen, in
// the history, the store and both prompts, whatever the server's words.
// Beside the forms seen so, a seeded sample of the server's own casts and
// one-argument functions, each given the credential through a few
// wrappers; the judge looks for the secret in any case, since a name is
// folded. CV_MASK_ORACLE_SEED picks another sample, CV_MASK_ORACLE_ALL=1
// runs every expression.
TEST_F(SecretsAtRest, PostgresCredentialsHandedToCastsAndFunctionsLeaveNoSecret) {
  const auto [config, session] = postgres_session();
  if (IsSkipped() || HasFailure()) return;
  const std::string schema = scratch_schema(session, "cv_mask_calls_");
  const std::string table = schema + ".logins";
  // Each row's secret is made on the server, so that no statement holds
  // it; one row for each expression.
  run_counted(session, "CREATE TABLE " + table + " (id int PRIMARY KEY, password text)");
  const auto secret_of = [](std::size_t id) { return "Gs" + std::to_string(id) + "ecQz"; };
  // The server's catalogue, each row one text.
  const auto listed = [&](const std::string& sql) {
    std::vector<std::string> out;
    const json::Value reply =
        ok("run_sql", R"({"sessionId":)" + json_text(session) + R"(,"sql":)" + json_text(sql) +
                          R"(,"params":[],"confirmation":{"acknowledged":true}})");
    ++statements_run_;
    const json::Value& outcome = reply.find("value")->find("outcomes")->as_array().front();
    for (const json::Value& row : outcome.find("result")->find("rows")->as_array()) {
      out.push_back(row.as_array().front().find("value")->as_string());
    }
    return out;
  };
  // What has effects beyond the failing call is left out (a slot, a
  // backup, a signal), and what takes no text.
  const std::vector<std::string> functions = listed(
      "SELECT DISTINCT p.proname || '(%s::' || format_type(p.proargtypes[0], NULL) || ')' "
      "FROM pg_proc p WHERE p.pronamespace = 'pg_catalog'::regnamespace AND p.prokind = 'f' "
      "AND p.pronargs = 1 AND p.proargtypes[0] IN ('text'::regtype, 'name'::regtype, "
      "'varchar'::regtype, 'regclass'::regtype, 'regproc'::regtype, 'regprocedure'::regtype, "
      "'regtype'::regtype, 'regnamespace'::regtype, 'regrole'::regtype, 'regconfig'::regtype, "
      "'regdictionary'::regtype, 'regoper'::regtype, 'regoperator'::regtype, "
      "'regcollation'::regtype, 'json'::regtype, 'jsonb'::regtype, 'jsonpath'::regtype, "
      "'tsquery'::regtype, 'inet'::regtype, 'bytea'::regtype, 'xml'::regtype) "
      "AND p.proname !~ '^(pg_create|pg_drop|pg_backup|pg_replication|pg_logical|pg_promote|"
      "pg_reload|pg_terminate|pg_cancel|pg_import|pg_switch|pg_wal|pg_log|pg_advisory|"
      "pg_try_advisory|pg_sleep|pg_stat_reset_replication|binary_upgrade|lo_unlink|lo_export)' "
      "ORDER BY 1");
  const std::vector<std::string> types = listed(
      "SELECT format_type(t.oid, NULL) FROM pg_type t "
      "WHERE t.typnamespace = 'pg_catalog'::regnamespace AND t.typisdefined "
      "AND t.typtype IN ('b', 'r', 'm', 'e') AND t.typcategory NOT IN ('P', 'X') "
      "AND t.typname !~ '^(pg_|_pg_)' ORDER BY 1");
  ASSERT_GT(functions.size(), 20u);
  ASSERT_GT(types.size(), 50u);
  const std::vector<std::string> wrappers = {
      "password",       "upper(password)",        "lower(password)",        "btrim(password)",
      "password || ''", "concat('a.', password)", "format('%s', password)", "(SELECT password)"};
  std::vector<std::string> pool;
  for (const std::string& wrapper : wrappers) {
    for (const std::string& function : functions) {
      pool.push_back(fmt::format(fmt::runtime(function), "(" + wrapper + ")"));
    }
    for (const std::string& type : types) pool.push_back("(" + wrapper + ")::" + type);
  }
  // The forms first seen leaking, then the sample.
  std::vector<std::string> expressions = {"password::regclass",
                                          "password::regrole",
                                          "password::regnamespace",
                                          "password::regproc",
                                          "password::regtype",
                                          "current_setting(password)",
                                          "set_config(password, '1', false)",
                                          "nextval(password)",
                                          "pg_read_file(password)",
                                          "lo_import(password)",
                                          "password::int4range",
                                          "pg_stat_reset_shared(password)",
                                          "pg_database_size(password::name)",
                                          "password::regoper"};
  const char* seed_text = std::getenv("CV_MASK_ORACLE_SEED");
  const std::uint32_t seed = seed_text != nullptr
                                 ? static_cast<std::uint32_t>(std::strtoul(seed_text, nullptr, 10))
                                 : 20270104u;
  const char* all = std::getenv("CV_MASK_ORACLE_ALL");
  if (all != nullptr && std::string_view(all) == "1") {
    expressions.insert(expressions.end(), pool.begin(), pool.end());
  } else {
    std::mt19937 random(seed);
    std::shuffle(pool.begin(), pool.end(), random);
    expressions.insert(expressions.end(), pool.begin(),
                       pool.begin() + std::min<std::size_t>(80, pool.size()));
  }
  run_counted(session, "INSERT INTO " + table + " SELECT g, 'Gs' || g || 'ecQz' FROM " +
                           "generate_series(1, " + std::to_string(expressions.size()) + ") g");
  std::vector<TypedCase> cases;
  for (std::size_t i = 0; i < expressions.size(); ++i) {
    cases.push_back(
        {"SELECT " + expressions[i] + " FROM " + table + " WHERE id = " + std::to_string(i + 1),
         secret_of(i + 1)});
  }
  // An ordinary slip of a statement that reads a credential stays readable.
  cases.push_back({"SELECT password FROM " + schema + ".nosuch", ""});
  run_and_explain(session, false, cases, true);
  EXPECT_NE(replies_.find(R"(relation \")" + schema + R"(.nosuch\" does not exist)"),
            std::string::npos)
      << replies_;
  EXPECT_NE(replies_.find(R"(relation \"***\" does not exist)"), std::string::npos) << replies_;
  end_scratch(session, schema, {});
  // The secret in any case, the statement that leaked it and the seed.
  const auto folded = [](std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  };
  auto places = places_and_prompts();
  for (auto& [place, text] : places) text = folded(text);
  for (const TypedCase& c : cases) {
    SCOPED_TRACE("seed " + std::to_string(seed) + ": " + c.line);
    if (!c.secret.empty()) expect_nowhere(places, {folded(c.secret)});
  }
}

// A credential copied into a table of ordinary columns (CREATE TABLE … AS,
// SELECT … INTO, INSERT … SELECT, and on from that table), in one script
// or over several calls, then refused by a cast: the table holds a
// credential for the session, so the value is masked on screen, in the
// history, the store and both prompts. A table filled from no credential
// keeps its values.
TEST_F(SecretsAtRest, PostgresCredentialsCopiedIntoOtherTablesLeaveNoSecret) {
  const auto [config, session] = postgres_session();
  if (IsSkipped() || HasFailure()) return;
  const std::string schema = scratch_schema(session, "cv_mask_filled_");
  const std::string logins = schema + ".logins";
  run_counted(session, "CREATE TABLE " + logins + " (id int, password text, api_token text)");
  run_counted(session, "INSERT INTO " + logins +
                           " SELECT g, 'Es' || g || 'ecQz', 'Et' || g || 'okQz' "
                           "FROM generate_series(30, 40) g");
  run_counted(session, "CREATE TABLE " + schema + ".notes (id int, note text)");
  const std::vector<TypedCase> cases = {
      {"CREATE TEMP TABLE tmp1 AS SELECT password AS note FROM " + logins +
           " WHERE id = 35; SELECT note::int FROM tmp1",
       "Es35ecQz"},
      {"CREATE TEMP TABLE tmp2 AS SELECT api_token AS note FROM " + logins + " WHERE id = 36",
       "Et36okQz"},
      {"SELECT note::int FROM tmp2", ""},
      {"SELECT password AS note INTO TEMP tmp3 FROM " + logins + " WHERE id = 37", "Es37ecQz"},
      {"SELECT note::regclass FROM tmp3", ""},
      // On from a table so filled.
      {"INSERT INTO " + schema + ".notes SELECT id, password FROM " + logins + " WHERE id = 38",
       "Es38ecQz"},
      {"CREATE TEMP TABLE tmp4 AS SELECT note FROM " + schema + ".notes", ""},
      {"SELECT note::int FROM tmp4", ""},
      {"CREATE TEMP TABLE tmp5 AS SELECT 'Keep' || 'Note5' AS note", ""},
      {"SELECT note::int FROM tmp5", ""},
  };
  run_and_explain(session, false, cases, true);
  EXPECT_NE(replies_.find(R"(invalid input syntax for type integer: \"***\")"), std::string::npos)
      << replies_;
  EXPECT_NE(replies_.find(R"(invalid input syntax for type integer: \"KeepNote5\")"),
            std::string::npos)
      << replies_;
  end_scratch(session, schema, {"Es35ecQz", "Et36okQz", "Es37ecQz", "es37ecqz", "Es38ecQz"});
}

// The same on MariaDB, the value quoted by a warning of the script's or by
// the refusal of a later call's INSERT … SELECT.
TEST_F(SecretsAtRest, MariaDbCredentialsCopiedIntoOtherTablesLeaveNoSecret) {
  const auto [config, session] = mariadb_session();
  if (IsSkipped() || HasFailure()) return;
  const std::string database = own_name("cv_mask_filled_");
  const std::string d = database + ".";
  const auto run = [&](const std::string& sql) { run_counted(session, sql); };
  run("DROP DATABASE IF EXISTS " + database);
  run("CREATE DATABASE " + database);
  run("CREATE TABLE " + d + "logins (id int, password varchar(40), api_token varchar(40))");
  run("INSERT INTO " + d +
      "logins VALUES (35, CONCAT('Ms35', 'ecQz'), CONCAT('Mt35', 'okQz')), "
      "(37, CONCAT('Ms37', 'ecQz'), CONCAT('Mt37', 'okQz'))");
  run("CREATE TABLE " + d + "ki (n int)");
  run("CREATE TABLE " + d + "kj (n int)");
  run("SET SESSION sql_mode = 'STRICT_ALL_TABLES'");
  const std::vector<TypedCase> cases = {
      {"CREATE TEMPORARY TABLE " + d + "tmp1 AS SELECT password AS note FROM " + d +
           "logins WHERE id = 35; SELECT CAST(note AS INTEGER) FROM " + d + "tmp1",
       ""},
      {"CREATE TABLE " + d + "t2 AS SELECT api_token AS note FROM " + d + "logins WHERE id = 37",
       ""},
      {"INSERT INTO " + d + "ki SELECT note FROM " + d + "t2", ""},
      {"CREATE TABLE " + d + "t3 AS SELECT CONCAT('Keep', 'Note6') AS note", ""},
      {"INSERT INTO " + d + "kj SELECT note FROM " + d + "t3", ""},
  };
  run_and_explain(session, false, cases, true);
  for (const std::string masked :
       {"Truncated incorrect INTEGER value: '***'", "Incorrect integer value: '***' for column",
        "Incorrect integer value: 'KeepNote6' for column"}) {
    EXPECT_NE(replies_.find(masked), std::string::npos) << masked << "\n" << replies_;
  }
  run("DROP DATABASE " + database);
  ok("disconnect", R"({"sessionId":)" + json_text(session) + "}");
  expect_nowhere(places_and_prompts(), {"Ms35ecQz", "Mt37okQz"});
}

// What a called procedure or function signals stays readable where it
// reads no credential, whether the user may read its code (her own) or
// not (the test account's): only a value hidden code could have put in
// its message is masked, a credential it signalled among them.
TEST_F(SecretsAtRest, MariaDbWhatRoutinesSignalOfNoCredentialStaysReadable) {
  const auto [config, root] = mariadb_session();
  if (IsSkipped() || HasFailure()) return;
  const std::string database = own_name("cv_mask_prose_");
  const std::string d = database + ".";
  const std::string user = own_name("cv_alice");
  mariadb_fixture(root, database, user);
  const std::string hers = "DEFINER='" + user + "'@'%' ";
  for (const std::string& sql : {
           "CREATE " + hers + "PROCEDURE " + d +
               "p3() BEGIN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'Order limit exceeded'; END",
           "CREATE " + hers + "FUNCTION " + d +
               "chkq(q INT) RETURNS INT BEGIN IF q > 10 THEN SIGNAL SQLSTATE '45000' SET "
               "MESSAGE_TEXT = 'qty out of range'; END IF; RETURN q; END",
           "CREATE PROCEDURE " + d +
               "pnotes() BEGIN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'Too many notes'; END",
           "CREATE FUNCTION " + d +
               "fquota() RETURNS INT BEGIN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'Quota "
               "reached'; RETURN 1; END",
           "CREATE PROCEDURE " + d +
               "pcheck() BEGIN SIGNAL SQLSTATE '01000' SET MESSAGE_TEXT = 'Check the notes'; END",
           "CREATE " + hers + "PROCEDURE " + d +
               "pguard(q INT) BEGIN DECLARE p VARCHAR(40); SELECT password INTO p FROM " + d +
               "creds WHERE id = 1; IF q > 10 THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = "
               "'Guard limit reached'; END IF; SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = p; END",
           "CREATE TRIGGER " + d + "notes_bi BEFORE INSERT ON " + d +
               "notes FOR EACH ROW SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'Notes are closed'",
           "CREATE PROCEDURE " + d +
               "psec() BEGIN DECLARE p VARCHAR(40); SELECT password INTO p FROM " + d +
               "creds WHERE id = 1; SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = p; END",
           "CREATE PROCEDURE " + d +
               "plogin() BEGIN DECLARE p VARCHAR(40); DECLARE m VARCHAR(80); SELECT api_token INTO "
               "p FROM " +
               d +
               "creds WHERE id = 1; SET m = CONCAT('Bad login: ', p); SIGNAL SQLSTATE '45000' SET "
               "MESSAGE_TEXT = m; END",
       }) {
    mariadb_setup(root, sql);
  }
  const std::string alice = mariadb_user_session(database, user);
  ASSERT_FALSE(alice.empty());
  const std::vector<TypedCase> cases = {
      {"CALL p3()", ""},
      {"SELECT chkq(99)", ""},
      {"CALL pnotes()", ""},
      {"SELECT fquota()", ""},
      {"CALL pcheck()", ""},
      {"CALL psec()", ""},
      {"CALL plogin()", ""},
      // Her own code that reads a credential: its literal stays.
      {"CALL pguard(99)", ""},
      {"CALL pguard(1)", ""},
      // The same typed, in a block, from a trigger; ordinary refusals.
      {"SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'Typed limit'", ""},
      {"BEGIN NOT ATOMIC SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'Block limit'; END", ""},
      {"INSERT INTO notes VALUES (2, 'x')", ""},
      {"SET SESSION sql_mode = 'STRICT_ALL_TABLES'", ""},
      {"INSERT INTO n VALUES ('Abc12')", ""},
      {"INSERT INTO uq VALUES ('dupe1'), ('dupe1')", ""},
  };
  run_and_explain(alice, false, cases);
  ok("disconnect", R"({"sessionId":)" + json_text(alice) + "}");
  mariadb_setup(root, "DROP USER '" + user + "'@'%'");
  mariadb_setup(root, "DROP DATABASE " + database);
  ok("disconnect", R"({"sessionId":)" + json_text(root) + "}");
  for (const std::string shown :
       {R"("code":"1644","message":"***")", R"("notices":["Warning 1642: Check the notes"])"}) {
    EXPECT_NE(replies_.find(shown), std::string::npos) << shown << "\n" << replies_;
  }
  expect_shown_and_no_secret({"Order limit exceeded", "qty out of range", "Too many notes",
                              "Quota reached", "Bad login: ***", "Guard limit reached",
                              "Typed limit", "Block limit", "Notes are closed",
                              "Incorrect integer value: 'Abc12'", "Duplicate entry 'dupe1'"});
}

// Procedures the user may run but not read: a number or a short token in
// what they signal, and the key a duplicate names, are no secret by
// themselves and stay; a credential they quote is hidden beside them.
TEST_F(SecretsAtRest, MariaDbHiddenProceduresKeepTheirNumbersAndKeyNames) {
  const auto [config, root] = mariadb_session();
  if (IsSkipped() || HasFailure()) return;
  const std::string database = own_name("cv_mask_hidden_");
  const std::string d = database + ".";
  const std::string user = own_name("cv_alice");
  mariadb_fixture(root, database, user);
  const std::string read_password =
      "DECLARE p VARCHAR(40); SELECT password INTO p FROM " + d + "creds WHERE id = 1; ";
  for (const std::string& sql : {
           "CREATE TABLE " + d + "orders (id int PRIMARY KEY)",
           "CREATE PROCEDURE " + d +
               "p_plain() SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'Order 42 cannot ship: "
               "stock is empty'",
           "CREATE PROCEDURE " + d +
               "p_plain2() SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'Retry after 30 seconds "
               "for batch B7'",
           "CREATE PROCEDURE " + d + "p_secret() BEGIN " + read_password +
               "SET p = CONCAT('Order 42 for ', p); SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = p; "
               "END",
           "CREATE PROCEDURE " + d + "p_dupplain() BEGIN INSERT INTO " + d +
               "orders VALUES (9); INSERT INTO " + d + "orders VALUES (9); END",
           "CREATE TABLE " + d + "held (id int, note varchar(40))",
           "INSERT INTO " + d + "held VALUES (1, 'n1')",
           "CREATE PROCEDURE " + d + "p_setvar() SELECT password INTO @carried FROM " + d +
               "creds WHERE id = 1",
           "CREATE VIEW " + d + "v_alias AS SELECT id, password AS note, api_token AS tag FROM " +
               d + "creds",
           "CREATE PROCEDURE " + d + "p_copy() UPDATE " + d +
               "held SET note = (SELECT secret FROM " + d + "creds) WHERE id = 1",
           "CREATE PROCEDURE " + d + "p_dupsecret() BEGIN INSERT INTO " + d +
               "uq SELECT password FROM " + d + "creds; INSERT INTO " + d +
               "uq SELECT password FROM " + d + "creds; END",
       }) {
    mariadb_setup(root, sql);
  }
  // The server keeps a table's last change in whole seconds: the rows of
  // the set-up are older than the first call by one.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  const std::string alice = mariadb_user_session(database, user);
  ASSERT_FALSE(alice.empty());
  const std::vector<TypedCase> cases = {
      {"CALL p_plain()", ""},
      {"CALL p_plain2()", ""},
      {"CALL p_secret()", ""},
      {"CALL p_dupplain()", ""},
      {"CALL p_dupsecret()", ""},
      // What a hidden call may have written is masked where a later
      // statement reads it; a table it left alone keeps its values.
      {"CALL p_copy()", ""},
      {"SELECT CAST(note AS INT) FROM held", ""},
      {"SELECT CAST(note AS INT) FROM notes", ""},
      // A variable the hidden call or a view's renamed column may have set.
      {"CALL p_setvar()", ""},
      {"SELECT CAST(@carried AS DATE)", ""},
      {"SELECT tag INTO @a FROM v_alias", ""},
      {"SELECT CAST(@a AS INT)", ""},
      {"SET @plain = 'Abc12x'", ""},
      {"SELECT CAST(@plain AS INT)", ""},
  };
  run_and_explain(alice, false, cases);
  ok("disconnect", R"({"sessionId":)" + json_text(alice) + "}");
  mariadb_setup(root, "DROP USER '" + user + "'@'%'");
  mariadb_setup(root, "DROP DATABASE " + database);
  ok("disconnect", R"({"sessionId":)" + json_text(root) + "}");
  expect_shown_and_no_secret({"Order 42 cannot ship: stock is empty",
                              "Retry after 30 seconds for batch B7", "Order 42 for ***",
                              "Duplicate entry '9' for key 'PRIMARY'",
                              "Duplicate entry '***' for key 'PRIMARY'"});
  // Warnings, which no question to the assistant is about.
  for (const std::string warned : {"Warning 1292: Truncated incorrect INTEGER value: 'keptNote9'",
                                   "Warning 1292: Incorrect datetime value: '***'",
                                   "Warning 1292: Truncated incorrect INTEGER value: 'Abc12x'"}) {
    EXPECT_NE(replies_.find(warned), std::string::npos) << warned << "\n" << replies_;
  }
  // The copied note's and the variable's.
  std::size_t masked = 0;
  for (std::size_t at = 0;
       (at = replies_.find("Warning 1292: Truncated incorrect INTEGER value: '***'", at)) !=
       std::string::npos;
       ++at) {
    ++masked;
  }
  EXPECT_EQ(masked, 2u) << replies_;
}

// A credential carried in a user variable, a prepared statement or a text
// run by EXECUTE IMMEDIATE, each set in a run of its own: what a later
// statement's refusal or warning quotes of it is masked in every place,
// and a variable set again from a literal is the user's own again.
TEST_F(SecretsAtRest, MariaDbCredentialsCarriedInVariablesAndPreparedStatementsLeaveNoSecret) {
  const auto [config, root] = mariadb_session();
  if (IsSkipped() || HasFailure()) return;
  const std::string database = own_name("cv_mask_carried_");
  const std::string user = own_name("cv_alice");
  mariadb_fixture(root, database, user);
  mariadb_setup(root, "CREATE TABLE " + database + ".mine (v int)");
  const std::string alice = mariadb_user_session(database, user);
  ASSERT_FALSE(alice.empty());
  const std::vector<TypedCase> cases = {
      {"SET SESSION sql_mode = 'STRICT_ALL_TABLES'", ""},
      {"SET @q = (SELECT secret FROM creds)", ""},
      {"INSERT INTO n VALUES (@q)", ""},
      {"SELECT api_token INTO @w FROM creds", ""},
      {"INSERT INTO uq VALUES (@w), (@w)", ""},
      {"SET @p = (SELECT password FROM creds)", ""},
      {"PREPARE s FROM 'INSERT INTO n VALUES (?)'", ""},
      {"EXECUTE s USING @p", ""},
      {"SET @p2 = (SELECT password FROM creds); PREPARE s3 FROM 'INSERT INTO n VALUES (?)'; "
       "EXECUTE s3 USING @p2",
       ""},
      {"PREPARE s2 FROM 'INSERT INTO n SELECT api_token FROM creds'", ""},
      {"EXECUTE s2", ""},
      {"EXECUTE IMMEDIATE 'INSERT INTO n SELECT secret FROM creds'", ""},
      {"SET SESSION sql_mode = @q", ""},
      {"SET character_set_client = @q", ""},
      {"SET @s = (SELECT CONCAT('SELECT * FROM `', secret, '`') FROM creds)", ""},
      {"PREPARE z FROM @s", ""},
      {"SELECT CAST(@q AS INT)", ""},
      {"SELECT @x := password FROM creds", ""},
      {"SET @y = CONCAT(@x, '!')", ""},
      {"INSERT INTO n VALUES (@y)", ""},
      // The user's own values stay.
      {"SET @o = CONCAT('Mine', '7')", ""},
      {"INSERT INTO mine VALUES (@o)", ""},
      {"SET @q = CONCAT('Fine', '8')", ""},
      {"INSERT INTO mine VALUES (@q)", ""},
      {"PREPARE s2 FROM 'INSERT INTO mine SELECT note FROM notes'", ""},
      {"EXECUTE s2", ""},
  };
  run_and_explain(alice, false, cases, true);
  ok("disconnect", R"({"sessionId":)" + json_text(alice) + "}");
  mariadb_setup(root, "DROP USER '" + user + "'@'%'");
  mariadb_setup(root, "DROP DATABASE " + database);
  ok("disconnect", R"({"sessionId":)" + json_text(root) + "}");
  for (const std::string masked :
       {"Incorrect integer value: '***' for column", "Duplicate entry '***' for key 'PRIMARY'",
        "can't be set to the value of '***'", "Unknown character set: '***'",
        "Table '***' doesn't exist", "Truncated incorrect INTEGER value: '***'"}) {
    EXPECT_NE(replies_.find(masked), std::string::npos) << masked << "\n" << replies_;
  }
  expect_shown_and_no_secret({"Incorrect integer value: 'Mine7'",
                              "Incorrect integer value: 'Fine8'",
                              "Incorrect integer value: 'keptNote9'"});
}

// Copies server-side code made: a procedure (and one calling it) that
// wrote a credential into another table, read later; a trigger that put
// one in the row it wrote, read later; one that wrote it twice into a
// unique key when a row was deleted, and a procedure that did so. Each
// refusal's value is masked in every place, and a row no code filled keeps
// its value.
TEST_F(SecretsAtRest, MariaDbCredentialsCopiedByRoutinesAndTriggersLeaveNoSecret) {
  const auto [config, root] = mariadb_session();
  if (IsSkipped() || HasFailure()) return;
  const std::string database = own_name("cv_mask_triggered_");
  const std::string d = database + ".";
  const std::string user = own_name("cv_alice");
  mariadb_fixture(root, database, user);
  for (const std::string& sql : {
           "CREATE TABLE " + d + "kept (v int)",
           "CREATE TABLE " + d + "held (id int, note varchar(40))",
           "INSERT INTO " + d + "held VALUES (1, 'x')",
           "CREATE DEFINER='" + user + "'@'%' PROCEDURE " + d + "p1() UPDATE " + d +
               "held SET note = (SELECT password FROM " + d + "creds LIMIT 1) WHERE id = 1",
           "CREATE DEFINER='" + user + "'@'%' PROCEDURE " + d + "pouter() CALL " + d + "p1()",
           "CREATE DEFINER='" + user + "'@'%' PROCEDURE " + d + "ptwice() INSERT INTO " + d +
               "uq SELECT secret FROM " + d + "creds UNION ALL SELECT secret FROM " + d + "creds",
           "CREATE TABLE " + d + "held2 (id int, note varchar(40))",
           "INSERT INTO " + d + "held2 VALUES (1, 'x')",
           "CREATE PROCEDURE " + d + "phidden() UPDATE " + d +
               "held2 SET note = (SELECT secret FROM " + d + "creds LIMIT 1) WHERE id = 1",
           "CREATE TABLE " + d + "copied (id int, note varchar(40))",
           "CREATE TRIGGER " + d + "copied_bi BEFORE INSERT ON " + d +
               "copied FOR EACH ROW SET NEW.note = (SELECT api_token FROM " + d + "creds LIMIT 1)",
           "INSERT INTO " + d + "copied VALUES (1, 'x')",
           "CREATE TRIGGER " + d + "notes_bd BEFORE DELETE ON " + d +
               "notes FOR EACH ROW INSERT INTO " + d + "uq SELECT password FROM " + d +
               "creds UNION ALL SELECT password FROM " + d + "creds",
       }) {
    mariadb_setup(root, sql);
  }
  const std::string alice = mariadb_user_session(database, user);
  ASSERT_FALSE(alice.empty());
  const std::vector<TypedCase> cases = {
      {"SET SESSION sql_mode = 'STRICT_ALL_TABLES'", ""},
      {"CALL pouter()", ""},
      {"INSERT INTO n SELECT note FROM held WHERE id = 1", ""},
      {"CALL ptwice()", ""},
      {"INSERT INTO n SELECT note FROM copied WHERE id = 1", ""},
      {"DELETE FROM notes WHERE id = 1", ""},
      // Those refused rows may have left the credential in n.
      {"INSERT INTO kept SELECT note FROM notes WHERE id = 1", ""},
      // The test account's procedure, whose code she may not read: what
      // it wrote cannot be told, her own literal stays.
      {"CALL phidden()", ""},
      {"INSERT INTO kept SELECT note FROM held2 WHERE id = 1", ""},
      {"INSERT INTO kept VALUES ('Abc12')", ""},
  };
  run_and_explain(alice, false, cases, true);
  ok("disconnect", R"({"sessionId":)" + json_text(alice) + "}");
  mariadb_setup(root, "DROP USER '" + user + "'@'%'");
  mariadb_setup(root, "DROP DATABASE " + database);
  ok("disconnect", R"({"sessionId":)" + json_text(root) + "}");
  for (const std::string masked :
       {"Incorrect integer value: '***' for column", "Duplicate entry '***' for key 'PRIMARY'"}) {
    EXPECT_NE(replies_.find(masked), std::string::npos) << masked << "\n" << replies_;
  }
  expect_shown_and_no_secret(
      {"Incorrect integer value: 'keptNote9'", "Incorrect integer value: 'Abc12'"});
}

// Views that rename a credential column: the user's own, and one the test
// account made over a table she may not read, granted to her (whose
// definition she may not read either). What a refusal or a warning of a
// statement reading them quotes is masked in every place; a view of no
// credential keeps its values.
TEST_F(SecretsAtRest, MariaDbViewsRenamingACredentialLeaveNoSecret) {
  const auto [config, root] = mariadb_session();
  if (IsSkipped() || HasFailure()) return;
  const std::string database = own_name("cv_mask_views_");
  const std::string other = own_name("cv_mask_views_sec_");
  const std::string user = own_name("cv_alice");
  mariadb_fixture(root, database, user);
  for (const std::string& sql : {
           "DROP DATABASE IF EXISTS " + other,
           "CREATE DATABASE " + other,
           "CREATE TABLE " + other + ".hidden (id int, api_token varchar(40))",
           "INSERT INTO " + other + ".hidden VALUES (1, CONCAT('tok', 'Qz1B'))",
           "CREATE SQL SECURITY DEFINER VIEW " + other + ".rv AS SELECT api_token AS y FROM " +
               other + ".hidden",
           "GRANT SELECT ON " + other + ".rv TO '" + user + "'@'%'",
       }) {
    mariadb_setup(root, sql);
  }
  const std::string alice = mariadb_user_session(database, user);
  ASSERT_FALSE(alice.empty());
  const std::vector<TypedCase> cases = {
      {"SET SESSION sql_mode = 'STRICT_ALL_TABLES'", ""},
      {"CREATE VIEW v AS SELECT password AS x FROM creds", ""},
      {"INSERT INTO n SELECT x FROM v", ""},
      {"SELECT CAST(x AS INT) FROM v", ""},
      {"CREATE VIEW vv AS SELECT x AS w FROM v", ""},
      {"INSERT INTO n SELECT w FROM vv", ""},
      {"INSERT INTO uq SELECT y FROM " + other + ".rv UNION ALL SELECT y FROM " + other + ".rv",
       ""},
      {"CREATE VIEW vk AS SELECT note AS x FROM notes", ""},
      {"INSERT INTO n SELECT x FROM vk", ""},
  };
  run_and_explain(alice, false, cases, true);
  ok("disconnect", R"({"sessionId":)" + json_text(alice) + "}");
  mariadb_setup(root, "DROP USER '" + user + "'@'%'");
  mariadb_setup(root, "DROP DATABASE " + other);
  mariadb_setup(root, "DROP DATABASE " + database);
  ok("disconnect", R"({"sessionId":)" + json_text(root) + "}");
  for (const std::string masked :
       {"Incorrect integer value: '***' for column", "Truncated incorrect INTEGER value: '***'",
        "Duplicate entry '***' for key 'PRIMARY'"}) {
    EXPECT_NE(replies_.find(masked), std::string::npos) << masked << "\n" << replies_;
  }
  expect_shown_and_no_secret({"Incorrect integer value: 'keptNote9'"});
}

// A prepared INSERT with a column list given its values by EXECUTE: the
// value in the credential column's place is masked in the history, the
// store and both prompts, and every other byte stays.
TEST_F(SecretsAtRest, PostgresPreparedInsertsRunWithArgumentsLoseOnlyTheSecret) {
  const std::string pg = postgres_config();
  if (pg.empty()) CV_SKIP_OR_FAIL("CV_PG_PORT is not set (run through scripts/services.sh)");
  const std::string schema = own_name("cv_mask_prep_");
  expect_only_secrets_masked(
      pg, "",
      {
          {"CREATE SCHEMA " + schema, ""},
          {"CREATE TABLE " + schema + ".logins (id int, password text)", ""},
          {"PREPARE p AS INSERT INTO " + schema + ".logins(id, password) VALUES ($1, $2)", ""},
          {"EXECUTE p(1, 'Pp1ecQz')", "Pp1ecQz"},
          {"PREPARE q AS INSERT INTO " + schema + ".logins VALUES ($1, $2)", ""},
          {"EXECUTE q(2, 'Pq2ecQz')", "Pq2ecQz"},
          {"PREPARE r(text, int) AS INSERT INTO " + schema +
               ".logins(password, id) VALUES ($1, $2); EXECUTE r('Pr3ecQz', 3)",
           "Pr3ecQz"},
          {"DROP SCHEMA " + schema + " CASCADE", ""},
      },
      // Only a text prepared in the same run is known here: run later, each
      // of its arguments is masked.
      {"EXECUTE r('***', 3)"});
}

TEST_F(SecretsAtRest, MariaDbPreparedInsertsRunWithArgumentsLoseOnlyTheSecret) {
  const std::string my = mariadb_config();
  if (my.empty()) CV_SKIP_OR_FAIL("no MariaDB test server (run through scripts/services.sh)");
  const std::string database = own_name("cv_mask_prep_");
  expect_only_secrets_masked(
      my, env_text("CV_MARIADB_PASSWORD"),
      {
          {"CREATE DATABASE " + database, ""},
          {"CREATE TABLE " + database + ".logins (id int, password varchar(40))", ""},
          {"PREPARE p FROM 'INSERT INTO " + database + ".logins (id,password) VALUES (?,?)'", ""},
          {"EXECUTE p USING 1, 'Mp1ecQz'", "Mp1ecQz"},
          {"PREPARE q FROM 'INSERT INTO " + database + ".logins VALUES (?,?)'", ""},
          {"EXECUTE q USING 2, 'Mq2ecQz'", "Mq2ecQz"},
          {"DROP DATABASE " + database, ""},
      },
      {"EXECUTE p USING 1, '***'", "EXECUTE q USING 2, '***'"});
}

// A refusal of a statement that reads a credential keeps what is not one
// readable: the column and table a row was bound for, the table a key is
// missing from, the user's own literals, another column's value the
// statement converted. The credentials stay hidden everywhere.
TEST_F(SecretsAtRest, PostgresRefusalsBesideACredentialKeepTheirOwnWords) {
  const auto [config, session] = postgres_session();
  if (IsSkipped() || HasFailure()) return;
  const std::string s = scratch_schema(session, "cv_mask_words_") + ".";
  const auto run = [&](const std::string& sql) { run_counted(session, sql); };
  run("CREATE TABLE " + s +
      "creds (id int, username text, password text, api_token text, secret text)");
  // Joined on the server, so that no statement holds them.
  run("INSERT INTO " + s +
      "creds VALUES (1, 'u1', 'Qz1' || 'secretA', 'tok' || 'Qz1B', 'Wv9' || 'hiddenK')");
  run("CREATE TABLE " + s + "ck (a text, b int NOT NULL)");
  run("CREATE TABLE " + s + "fkp (k text PRIMARY KEY)");
  run("CREATE TABLE " + s + "fkc (k text REFERENCES " + s + "fkp)");
  const std::vector<TypedCase> cases = {
      {"INSERT INTO " + s + "ck SELECT password, NULL FROM " + s + "creds", ""},
      {"INSERT INTO " + s + "fkc SELECT password FROM " + s + "creds", ""},
      {"SELECT password, 'abc_lit'::int FROM " + s + "creds", ""},
      {"SELECT api_token::text, 'abc_lit2'::int FROM " + s + "creds", ""},
      {"SELECT id, password FROM " + s + "creds WHERE id = 'seven_x'::int", ""},
      {"SELECT username::int, password FROM " + s + "creds", ""},
      {"SELECT secret::int FROM " + s + "creds", ""},
  };
  expect_errors_readable(
      session, cases,
      {"null value in column \"b\" of relation \"ck\" violates not-null constraint",
       "invalid input syntax for type integer: \"abc_lit\"",
       "invalid input syntax for type integer: \"abc_lit2\"",
       "invalid input syntax for type integer: \"seven_x\"",
       "invalid input syntax for type integer: \"u1\"",
       "invalid input syntax for type integer: \"***\""},
      {"Key (k)=(***) is not present in table \"fkp\"."}, {"Qz1secretA", "tokQz1B", "Wv9hiddenK"});
  const std::string again = session_of(config, "");
  run_counted(again, "DROP SCHEMA " + s.substr(0, s.size() - 1) + " CASCADE");
  ok("disconnect", R"({"sessionId":)" + json_text(again) + "}");
}

TEST_F(SecretsAtRest, MariaDbRefusalsBesideACredentialKeepTheirOwnWords) {
  const auto [config, session] = mariadb_session();
  if (IsSkipped() || HasFailure()) return;
  const std::string saved = env_text("CV_MARIADB_PASSWORD");
  const std::string database = own_name("cv_mask_words_");
  const std::string d = database + ".";
  const auto run = [&](const std::string& sql) { run_counted(session, sql); };
  run("DROP DATABASE IF EXISTS " + database);
  run("CREATE DATABASE " + database);
  run("CREATE TABLE " + d +
      "creds2 (id int, username varchar(40), password varchar(40), api_token varchar(40))");
  run("INSERT INTO " + d +
      "creds2 VALUES (1, 'u1', CONCAT('Mz1', 'secretA'), CONCAT('tok', 'Mz1B'))");
  run("CREATE TABLE " + d + "n (v int)");
  run("CREATE TABLE " + d + "en (e ENUM('a', 'b'))");
  run("CREATE TABLE " + d + "uq (v varchar(50) PRIMARY KEY)");
  run("CREATE TABLE " + d + "ck (a text, b int NOT NULL)");
  run("SET SESSION sql_mode = 'STRICT_ALL_TABLES'");
  const std::string uq =
      "INSERT INTO " + d + "uq SELECT username FROM " + d + "creds2 WHERE password IS NOT NULL";
  const std::vector<TypedCase> cases = {
      {"INSERT INTO " + d + "n SELECT 'seven_x' FROM " + d + "creds2 WHERE password IS NOT NULL",
       ""},
      {"INSERT INTO " + d + "en SELECT password FROM " + d + "creds2", ""},
      {uq, ""},
      {uq, ""},
      {"INSERT INTO " + d + "ck SELECT password, NULL FROM " + d + "creds2", ""},
      {"INSERT INTO " + d + "n SELECT api_token FROM " + d + "creds2", ""},
  };
  expect_errors_readable(
      session, cases,
      {"Incorrect integer value: 'seven_x' for column", "Data truncated for column 'e' at row 1",
       "Duplicate entry 'u1' for key 'PRIMARY'", "Column 'b' cannot be null",
       "Incorrect integer value: '***' for column"},
      {}, {"Mz1secretA", "tokMz1B"});
  const std::string again = session_of(config, saved);
  run_counted(again, "DROP DATABASE " + database);
  ok("disconnect", R"({"sessionId":)" + json_text(again) + "}");
}

// What a statement reaches by name: a prepared statement it runs, a cursor
// it reads, a setting set from a credential. Its refusal and its notices
// are masked as those of the text it reaches; a name given what the user
// typed keeps the value readable.
TEST_F(SecretsAtRest, PostgresPreparedCursorsAndSettingsMaskWhatTheirTextReads) {
  const auto [config, session] = postgres_session();
  if (IsSkipped() || HasFailure()) return;
  const std::string s = scratch_schema(session, "cv_mask_named_") + ".";
  const auto run = [&](const std::string& sql) { run_counted(session, sql); };
  run("CREATE TABLE " + s +
      "creds (id int, username text, password text, api_token text, secret text)");
  run("INSERT INTO " + s +
      "creds VALUES (1, 'u1', 'Qz1' || 'secretA', 'tok' || 'Qz1B', 'Wv9' || 'hiddenK')");
  run("CREATE TABLE " + s + "notes (note text)");
  run("INSERT INTO " + s + "notes VALUES ('Plain' || 'Note9')");
  run("CREATE FUNCTION " + s +
      "f3() RETURNS int LANGUAGE plpgsql AS $$DECLARE p text; BEGIN SELECT password INTO p FROM " +
      s + "creds; RAISE NOTICE 'got %', p; RETURN 1; END$$");
  const std::vector<TypedCase> cases = {
      {"PREPARE q2 AS SELECT api_token::numeric FROM " + s + "creds", ""},
      {"EXECUTE q2", ""},
      {"PREPARE q4(int) AS SELECT password::date FROM " + s + "creds WHERE id = $1", ""},
      {"EXECUTE q4(1)", ""},
      {"PREPARE pn AS SELECT " + s + "f3()", ""},
      {"EXECUTE pn", ""},
      // A name given again holds its new text alone.
      {"DEALLOCATE q2", ""},
      {"PREPARE q2 AS SELECT note::int FROM " + s + "notes", ""},
      {"EXECUTE q2", ""},
      {"BEGIN", ""},
      {"DECLARE cur CURSOR FOR SELECT secret::int FROM " + s + "creds", ""},
      {"FETCH cur", ""},
      {"ROLLBACK", ""},
      {"BEGIN", ""},
      {"DECLARE cm CURSOR FOR SELECT password::int FROM " + s + "creds", ""},
      {"MOVE FORWARD 1 IN cm", ""},
      {"ROLLBACK", ""},
      {"SELECT set_config('my.k', (SELECT password FROM " + s + "creds), false) IS NOT NULL", ""},
      {"SELECT current_setting('my.k')::int", ""},
      {"SELECT set_config('app.tok', api_token, false) FROM " + s + "creds", ""},
      {"SELECT current_setting('app.tok')::uuid", ""},
      {"SET my.plain = 'plain_y'", ""},
      {"SELECT current_setting('my.plain')::int", ""},
  };
  expect_errors_readable(session, cases,
                         {"invalid input syntax for type integer: \"PlainNote9\"",
                          "invalid input syntax for type integer: \"plain_y\"",
                          "invalid input syntax for type numeric: \"***\"",
                          "invalid input syntax for type date: \"***\"",
                          "invalid input syntax for type uuid: \"***\""},
                         {}, {"Qz1secretA", "tokQz1B", "Wv9hiddenK"});
  const std::string again = session_of(config, "");
  run_counted(again, "DROP SCHEMA " + s.substr(0, s.size() - 1) + " CASCADE");
  ok("disconnect", R"({"sessionId":)" + json_text(again) + "}");
}

// A detail that echoes a value a statement read: the XML parser's lines (its
// own words stay), a partition key's row. Hidden on the screen and
// everywhere else.
TEST_F(SecretsAtRest, PostgresDetailsEchoingACredentialLeaveNoSecret) {
  const auto [config, session] = postgres_session();
  if (IsSkipped() || HasFailure()) return;
  const std::string s = scratch_schema(session, "cv_mask_details_") + ".";
  run_counted(session, "CREATE TABLE " + s + "creds (id int, password text, api_token text)");
  run_counted(session,
              "INSERT INTO " + s + "creds VALUES (1, 'Qz1' || 'secretA', 'tok' || 'Qz1B')");
  run_counted(session, "CREATE TABLE " + s + "pt (k text) PARTITION BY LIST (k)");
  run_counted(session, "CREATE TABLE " + s + "pt_a PARTITION OF " + s + "pt FOR VALUES IN ('a')");
  const std::vector<TypedCase> cases = {
      {"SELECT xmlparse(content '<a>'||password) FROM " + s + "creds", ""},
      {"SELECT xmlparse(content '<'||password) FROM " + s + "creds", ""},
      {"INSERT INTO " + s + "pt SELECT api_token FROM " + s + "creds", ""},
  };
  expect_errors_readable(session, cases, {"invalid XML content"},
                         {"line 1: Premature end of data in tag a line 1\n***\n",
                          "line 1: Couldn't find end of Start Tag *** line 1\n***\n",
                          "Partition key of the failing row contains (k) = (***)."},
                         {"Qz1secretA", "tokQz1B"});
  const std::string again = session_of(config, "");
  run_counted(again, "DROP SCHEMA " + s.substr(0, s.size() - 1) + " CASCADE");
  ok("disconnect", R"({"sessionId":)" + json_text(again) + "}");
}

// A view's column drawn from a credential column holds one under its own
// name: a view the session made (a temporary one, which only the session
// sees), and a view another role made over a table the user may not read,
// whose query the catalogue tells. A view of ordinary columns keeps its
// values readable.
TEST_F(SecretsAtRest, PostgresViewsRenamingACredentialLeaveNoSecret) {
  const auto [config, admin] = postgres_session();
  if (IsSkipped() || HasFailure()) return;
  const std::string schema = scratch_schema(admin, "cv_mask_views_");
  const std::string s = schema + ".";
  const std::string alice = own_name("cv_alice_");
  const auto run = [&](const std::string& sql) { run_counted(admin, sql); };
  run("DROP ROLE IF EXISTS " + alice);
  run("CREATE ROLE " + alice + " LOGIN");
  run("CREATE TABLE " + s + "creds (id int, password text, secret text)");
  run("INSERT INTO " + s + "creds VALUES (1, 'Qz1' || 'secretA', 'Wv9' || 'hiddenK')");
  run("CREATE TABLE " + s + "notes (note text)");
  run("INSERT INTO " + s + "notes VALUES ('Plain' || 'Note9')");
  run("CREATE VIEW " + s + "v3 AS SELECT password AS x FROM " + s + "creds");
  run("CREATE VIEW " + s + "v4 AS SELECT x AS y FROM " + s + "v3");
  run("CREATE VIEW " + s + "vp AS SELECT note AS x FROM " + s + "notes");
  run("GRANT USAGE, CREATE ON SCHEMA " + schema + " TO " + alice);
  run("GRANT SELECT ON " + s + "v3, " + s + "v4, " + s + "vp TO " + alice);
  ok("disconnect", R"({"sessionId":)" + json_text(admin) + "}");
  const std::string session = postgres_role_session(alice);
  ASSERT_FALSE(session.empty());
  run_counted(session, "CREATE TABLE " + s + "own (id int, password text, secret text)");
  run_counted(session,
              "INSERT INTO " + s + "own VALUES (1, 'Al1' || 'secretP', 'Al2' || 'hiddenQ')");
  const std::vector<TypedCase> cases = {
      {"SELECT password FROM " + s + "creds", ""},
      {"CREATE TEMP VIEW v AS SELECT password AS x FROM " + s + "own", ""},
      {"SELECT x::int FROM v", ""},
      {"CREATE TEMP VIEW v2 AS SELECT secret AS k FROM " + s + "own", ""},
      {"SELECT k::date FROM v2", ""},
      {"SELECT x::int FROM " + s + "v3", ""},
      {"SELECT y::numeric FROM " + s + "v4", ""},
      {"SELECT x::int FROM " + s + "vp", ""},
  };
  expect_errors_readable(
      session, cases,
      {"permission denied for table creds", "invalid input syntax for type integer: \"***\"",
       "invalid input syntax for type date: \"***\"",
       "invalid input syntax for type numeric: \"***\"",
       "invalid input syntax for type integer: \"PlainNote9\""},
      {}, {"Qz1secretA", "Wv9hiddenK", "Al1secretP", "Al2hiddenQ"});
  drop_schema_and_role(config, schema, alice);
}

// What a session carries from one statement to the next (a setting, a
// temporary table, a held cursor) and code that raises what it read, where
// the credential reaches them through a view that renames its column, in
// turn through a view over that one, or through definer code that set a
// setting from it. Each is masked on screen, in the history, the store and
// both prompts; the same read of a view of ordinary columns stays readable.
TEST_F(SecretsAtRest, PostgresCredentialsCarriedThroughRenamingViewsLeaveNoSecret) {
  const auto [config, admin] = postgres_session();
  if (IsSkipped() || HasFailure()) return;
  const std::string schema = scratch_schema(admin, "cv_mask_carried_views_");
  const std::string s = schema + ".";
  const std::string alice = own_name("cv_alice_");
  const auto run = [&](const std::string& sql) { run_counted(admin, sql); };
  run("DROP ROLE IF EXISTS " + alice);
  run("CREATE ROLE " + alice + " LOGIN");
  run("CREATE TABLE " + s +
      "creds (id int, name text, password text, api_token text, secret text)");
  run("INSERT INTO " + s +
      "creds VALUES (1, 'n1', 'Qz1' || 'secretA', 'tok' || 'Qz1B', 'Wv9' || 'hiddenK')");
  run("CREATE TABLE " + s + "notes (note text)");
  run("INSERT INTO " + s + "notes VALUES ('Plain' || 'Note9')");
  run("CREATE VIEW " + s + "v_alias (id, note, tag) AS SELECT id, password, api_token FROM " + s +
      "creds");
  run("CREATE VIEW " + s + "v_over AS SELECT id, note AS memo FROM " + s + "v_alias");
  run("CREATE VIEW " + s + "vp AS SELECT note AS x FROM " + s + "notes");
  run("CREATE FUNCTION " + s +
      "f_setcfg() RETURNS int LANGUAGE plpgsql SECURITY DEFINER AS $$BEGIN "
      "PERFORM set_config('app.k', secret, false) FROM " +
      s + "creds; RETURN 1; END$$");
  run("CREATE FUNCTION " + s +
      "f_callee(got text) RETURNS int LANGUAGE plpgsql AS $$BEGIN RAISE EXCEPTION 'callee %', got; "
      "END$$");
  run("GRANT USAGE ON SCHEMA " + schema + " TO " + alice);
  run("GRANT SELECT ON " + s + "v_alias, " + s + "v_over, " + s + "vp TO " + alice);
  ok("disconnect", R"({"sessionId":)" + json_text(admin) + "}");
  const std::string session = postgres_role_session(alice);
  ASSERT_FALSE(session.empty());
  // Its variable is named as no other test's view is: a name given
  // unqualified is looked up as a view's in every schema.
  const std::string raise_read = "DO $$DECLARE got text; BEGIN SELECT ";
  const std::vector<TypedCase> cases = {
      // Carried in settings.
      {"SELECT " + s + "f_setcfg()", ""},
      {"SELECT current_setting('app.k')::int", ""},
      {"SELECT set_config('app.z', (SELECT tag FROM " + s + "v_alias), false) IS NULL", ""},
      {"SELECT current_setting('app.z')::int", ""},
      {"SELECT set_config('app.q', memo, false) IS NULL FROM " + s + "v_over", ""},
      {"SELECT current_setting('app.q')::regclass", ""},
      {"SELECT " + s + "f_callee(current_setting('app.k'))", ""},
      // Carried in a temporary table and a held cursor.
      {"CREATE TEMP TABLE t2 AS SELECT note AS x FROM " + s + "v_alias", ""},
      {"SELECT x::int FROM t2", ""},
      {"BEGIN; DECLARE ch CURSOR WITH HOLD FOR SELECT memo::int AS z FROM " + s + "v_over; COMMIT",
       ""},
      {"BEGIN", ""},
      {"DECLARE ch2 CURSOR WITH HOLD FOR SELECT tag::int AS z FROM " + s + "v_alias", ""},
      {"COMMIT", ""},
      // Raised by code the user can read.
      {raise_read + "note INTO got FROM " + s + "v_alias; RAISE EXCEPTION 'x %', got; END$$", ""},
      {"DO $$BEGIN RAISE EXCEPTION USING ERRCODE = '28P01', MESSAGE = (SELECT tag FROM " + s +
           "v_alias); END$$",
       ""},
      {"DO $$DECLARE r record; BEGIN FOR r IN SELECT memo FROM " + s +
           "v_over LOOP RAISE EXCEPTION USING MESSAGE = 'row ' || r.memo; END LOOP; END$$",
       ""},
      {"CREATE FUNCTION pg_temp.ff() RETURNS int LANGUAGE plpgsql AS $$DECLARE v text; BEGIN "
       "SELECT note INTO v FROM " +
           s + "v_alias; RAISE EXCEPTION 'ff %', v; END$$",
       ""},
      {"SELECT pg_temp.ff()", ""},
      {"SELECT " + s + "f_callee(tag) FROM " + s + "v_alias", ""},
      // The same through a view of ordinary columns.
      {"SELECT set_config('app.p', (SELECT x FROM " + s + "vp), false) IS NULL", ""},
      {"SELECT current_setting('app.p')::int", ""},
      {raise_read + "x INTO got FROM " + s + "vp; RAISE EXCEPTION 'plain %', got; END$$", ""},
      {"SELECT " + s + "f_callee(x) FROM " + s + "vp", ""},
  };
  expect_errors_readable(
      session, cases,
      {"invalid input syntax for type integer: \"PlainNote9\"", "plain PlainNote9",
       "callee PlainNote9"},
      {"invalid input syntax for type integer: \"***\"", "x ***", "ff ***", "callee ***"},
      {"Qz1secretA", "qz1secreta", "tokQz1B", "tokqz1b", "Wv9hiddenK", "wv9hiddenk"});
  drop_schema_and_role(config, schema, alice);
}

// The same in MariaDB: user variables and prepared statements set from a
// view that renames a credential column (encoded or not), a definer
// procedure that put one in a variable, and the user's own procedure that
// signals what it read through such a view. A variable set from ordinary
// columns stays readable, one set after the procedure ran too.
TEST_F(SecretsAtRest, MariaDbCredentialsCarriedThroughRenamingViewsLeaveNoSecret) {
  if (mariadb_config().empty())
    CV_SKIP_OR_FAIL("no MariaDB test server (run through scripts/services.sh)");
  const MariaDbBeside made =
      mariadb_beside("cv_mask_cviews_", [](const std::string& o, const std::string& user) {
        return std::vector<std::string>{
            "CREATE TABLE " + o +
                "creds (id int, name varchar(20), password varchar(40), api_token varchar(40), "
                "secret varchar(40))",
            "INSERT INTO " + o +
                "creds VALUES (1, 'n1', CONCAT('Qz1', 'secretA'), CONCAT('tok', 'Qz1B'), "
                "CONCAT('Wv9', 'hiddenK'))",
            "CREATE SQL SECURITY DEFINER VIEW " + o +
                "v_alias AS SELECT id, password AS note, api_token AS tag FROM " + o + "creds",
            "CREATE SQL SECURITY DEFINER VIEW " + o + "v_over AS SELECT id, note AS memo FROM " +
                o + "v_alias",
            "CREATE PROCEDURE " + o + "p_setvar() SQL SECURITY DEFINER SELECT password INTO " +
                "@carried FROM " + o + "creds",
            "GRANT SELECT ON " + o + "v_alias TO '" + user + "'@'%'",
            "GRANT SELECT ON " + o + "v_over TO '" + user + "'@'%'",
            "GRANT EXECUTE ON PROCEDURE " + o + "p_setvar TO '" + user + "'@'%'",
        };
      });
  ASSERT_FALSE(made.user_session.empty());
  const std::string& alice = made.user_session;
  const std::string o = made.other + ".";
  mariadb_setup(alice,
                "CREATE PROCEDURE p_readable() SQL SECURITY INVOKER BEGIN DECLARE v "
                "VARCHAR(40); SELECT note INTO v FROM " +
                    o + "v_alias; SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = v; END");
  const auto signal = [](const std::string& variable) {
    return "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = " + variable;
  };
  const std::vector<TypedCase> cases = {
      {"SET SESSION sql_mode = 'STRICT_ALL_TABLES'", ""},
      // The server tells a table's last change to the second: the call
      // falls in a later one than the fixture's writes, so that notes is
      // known unchanged since.
      {"DO SLEEP(1.1)", ""},
      {"CALL " + o + "p_setvar()", ""},
      {signal("@carried"), ""},
      {"SET @v = (SELECT note FROM " + o + "v_alias)", ""},
      {signal("@v"), ""},
      {"SELECT tag FROM " + o + "v_alias INTO @a", ""},
      {signal("@a"), ""},
      {"PREPARE s FROM CONCAT('SELECT ', @a)", ""},
      {"EXECUTE IMMEDIATE @a", ""},
      {"SELECT tag INTO @t FROM " + o + "v_alias", ""},
      {"PREPARE s FROM @t", ""},
      {"SELECT memo INTO @m FROM " + o + "v_over", ""},
      {"EXECUTE IMMEDIATE CONCAT('SELECT * FROM ', @m)", ""},
      {"PREPARE s2 FROM 'INSERT INTO n VALUES (?)'", ""},
      {"SELECT note INTO @v2 FROM " + o + "v_alias", ""},
      {"EXECUTE s2 USING @v2", ""},
      {"SELECT UPPER(tag) INTO @u FROM " + o + "v_alias", ""},
      {signal("@u"), ""},
      {"SELECT TO_BASE64(note) INTO @h FROM " + o + "v_alias", ""},
      {signal("@h"), ""},
      {"CALL p_readable()", ""},
      // Set from ordinary columns after the procedure ran: readable.
      {"SET @k = (SELECT note FROM notes)", ""},
      {signal("@k"), ""},
      {"SELECT note INTO @k2 FROM notes", ""},
      {"EXECUTE s2 USING @k2", ""},
  };
  run_and_explain(alice, false, cases, true);
  drop_beside(made);
  for (const std::string shown :
       {"Incorrect integer value: '***' for column", "\"message\":\"keptNote9\""}) {
    EXPECT_NE(replies_.find(shown), std::string::npos) << shown << "\n" << replies_;
  }
  expect_shown_and_no_secret({"Incorrect integer value: 'keptNote9'"});
  expect_nowhere(places_and_prompts(), {"qz1secreta", "QZ1SECRETA", "TOKQZ1B", "tokqz1b",
                                        "UXoxc2VjcmV0QQ", "dG9rUXoxQg"});
}

// A credential read through a view that renames its column and copied into
// a table the user made beforehand, by every kind of write that reads (a
// SELECT, a query as a value, a WITH, RETURNING, UPDATE … SET, MERGE, ON
// CONFLICT, a generated column over the written one, a temporary table, a
// table copied from such a table), is masked where a later read's refusal
// quotes it. The same copy from a view of ordinary columns stays readable.
TEST_F(SecretsAtRest, PostgresCredentialsCopiedFromRenamingViewsIntoTablesLeaveNoSecret) {
  const std::string config = postgres_config();
  if (config.empty()) CV_SKIP_OR_FAIL("CV_PG_PORT is not set (run through scripts/services.sh)");
  const PgScratch made = pg_scratch_with_role("cv_mask_copied_views_");
  ASSERT_FALSE(made.admin.empty());
  const std::string& admin = made.admin;
  const std::string& schema = made.schema;
  const std::string& alice = made.role;
  const std::string s = schema + ".";
  const auto run = [&](const std::string& sql) { run_counted(admin, sql); };
  run("CREATE TABLE " + s + "accounts (id int, login text, password text, note text)");
  run("INSERT INTO " + s + "accounts VALUES (1, 'alice', 'Qz1' || 'secretA', 'Plain' || 'Note9')");
  run("CREATE VIEW " + s + "v1 AS SELECT id, login, password AS memo, note FROM " + s + "accounts");
  run("CREATE VIEW " + s + "v2 AS SELECT id, memo AS remark, note AS info FROM " + s + "v1");
  run("CREATE VIEW " + s + "vp AS SELECT id, note AS x FROM " + s + "accounts");
  run("GRANT USAGE, CREATE ON SCHEMA " + schema + " TO " + alice);
  run("GRANT SELECT ON " + s + "v1, " + s + "v2, " + s + "vp TO " + alice);
  ok("disconnect", R"({"sessionId":)" + json_text(admin) + "}");
  const std::string session = postgres_role_session(alice);
  ASSERT_FALSE(session.empty());
  for (const std::string table : {"t1", "t2", "t3", "t4", "t5", "t6", "tp"})
    run_counted(session, "CREATE TABLE " + s + table + " (k text)");
  run_counted(session, "INSERT INTO " + s + "t5 VALUES ('x')");
  run_counted(session, "CREATE TABLE " + s + "mg (id int, k text)");
  run_counted(session, "CREATE TABLE " + s + "oc (id int PRIMARY KEY, k text)");
  run_counted(session, "INSERT INTO " + s + "oc VALUES (1, 'x')");
  run_counted(session,
              "CREATE TABLE " + s + "gc (k text, g text GENERATED ALWAYS AS (upper(k)) STORED)");
  run_counted(session, "INSERT INTO " + s + "gc (k) VALUES ('x')");
  const std::string memo = "(SELECT memo FROM " + s + "v1 WHERE id = 1)";
  const std::vector<TypedCase> cases = {
      {"INSERT INTO " + s + "t1 SELECT remark FROM " + s + "v2", ""},
      {"SELECT k::int FROM " + s + "t1 LIMIT 1", ""},
      {"INSERT INTO " + s + "t2 VALUES (" + memo + ")", ""},
      {"SELECT k::uuid FROM " + s + "t2", ""},
      {"WITH q AS (SELECT memo AS m FROM " + s + "v1) INSERT INTO " + s + "t3 SELECT m FROM q", ""},
      {"SELECT k::regclass FROM " + s + "t3", ""},
      {"INSERT INTO " + s + "t4 SELECT memo FROM " + s + "v1 RETURNING 1", ""},
      {"SELECT k::int FROM " + s + "t4", ""},
      {"UPDATE " + s + "t5 SET k = " + memo + " WHERE true", ""},
      {"SELECT k::int FROM " + s + "t5", ""},
      {"MERGE INTO " + s + "mg USING " + s + "v2 src ON mg.id = src.id WHEN NOT MATCHED THEN " +
           "INSERT VALUES (src.id, src.remark)",
       ""},
      {"SELECT k::int FROM " + s + "mg", ""},
      {"INSERT INTO " + s + "oc SELECT id, memo FROM " + s +
           "v1 ON CONFLICT (id) DO UPDATE SET k = excluded.k",
       ""},
      {"SELECT k::int FROM " + s + "oc", ""},
      {"UPDATE " + s + "gc SET k = " + memo, ""},
      {"SELECT g::int FROM " + s + "gc", ""},
      {"CREATE TEMP TABLE tt (k text); INSERT INTO tt SELECT remark FROM " + s +
           "v2; SELECT k::int FROM tt LIMIT 1",
       ""},
      {"INSERT INTO " + s + "t6 SELECT k FROM " + s + "t1", ""},
      {"SELECT k::int FROM " + s + "t6", ""},
      // From a view of ordinary columns.
      {"INSERT INTO " + s + "tp SELECT x FROM " + s + "vp", ""},
      {"SELECT k::int FROM " + s + "tp", ""},
  };
  expect_errors_readable(session, cases, {"invalid input syntax for type integer: \"PlainNote9\""},
                         {"invalid input syntax for type integer: \"***\"",
                          "invalid input syntax for type uuid: \"***\""},
                         {"Qz1secretA", "qz1secreta", "QZ1SECRETA"});
  drop_schema_and_role(config, schema, alice);
}

// The same in MariaDB: INSERT … SELECT, INSERT … VALUES with a query and
// UPDATE … SET from a view the user may not read the definition of, into
// a table and a temporary table of the user's, then copied on into another
// table whose refusal quotes it. A copy of an ordinary table's column stays
// readable.
TEST_F(SecretsAtRest, MariaDbCredentialsCopiedFromRenamingViewsIntoTablesLeaveNoSecret) {
  if (mariadb_config().empty())
    CV_SKIP_OR_FAIL("no MariaDB test server (run through scripts/services.sh)");
  const MariaDbBeside made =
      mariadb_beside("cv_mask_copied_", [](const std::string& o, const std::string& user) {
        return std::vector<std::string>{
            "CREATE TABLE " + o + "accounts (id int, login varchar(20), password varchar(40))",
            "INSERT INTO " + o + "accounts VALUES (1, 'alice', CONCAT('Qz1', 'secretA'))",
            "CREATE SQL SECURITY DEFINER VIEW " + o +
                "v1 AS SELECT id, login, password AS memo FROM " + o + "accounts",
            "GRANT SELECT ON " + o + "v1 TO '" + user + "'@'%'",
        };
      });
  ASSERT_FALSE(made.user_session.empty());
  const std::string& alice = made.user_session;
  const std::string o = made.other + ".";
  for (const char* sql :
       {"CREATE TABLE t1 (k varchar(40))", "CREATE TABLE t2 (k varchar(40))",
        "CREATE TABLE t3 (k varchar(40))", "INSERT INTO t3 VALUES ('x')",
        "CREATE TEMPORARY TABLE tt (k varchar(40))", "CREATE TABLE tp (k varchar(40))"}) {
    mariadb_setup(alice, sql);
  }
  const std::string memo = "(SELECT memo FROM " + o + "v1 WHERE id = 1)";
  const std::vector<TypedCase> cases = {
      {"SET SESSION sql_mode = 'STRICT_ALL_TABLES'", ""},
      {"INSERT INTO t1 SELECT memo FROM " + o + "v1", ""},
      {"INSERT INTO n SELECT k FROM t1", ""},
      {"INSERT INTO t2 VALUES (" + memo + ")", ""},
      {"INSERT INTO n SELECT k FROM t2", ""},
      {"UPDATE t3 SET k = " + memo, ""},
      {"INSERT INTO n SELECT k FROM t3", ""},
      {"INSERT INTO tt SELECT memo FROM " + o + "v1", ""},
      {"INSERT INTO n SELECT k FROM tt", ""},
      {"INSERT INTO tp SELECT note FROM notes", ""},
      {"INSERT INTO n SELECT k FROM tp", ""},
  };
  run_and_explain(alice, false, cases, true);
  drop_beside(made);
  std::size_t masked = 0;
  for (std::size_t at = 0;
       (at = replies_.find("Incorrect integer value: '***' for column", at)) != std::string::npos;
       ++at) {
    ++masked;
  }
  EXPECT_EQ(masked, 4u) << replies_;
  expect_shown_and_no_secret({"Incorrect integer value: 'keptNote9'"});
  expect_nowhere(places_and_prompts(), {"qz1secreta", "QZ1SECRETA"});
}

// The engine session of a live session with its reads of views'
// definitions counted.
class ViewReadsCounted final : public EngineSessionWrapper {
 public:
  using EngineSessionWrapper::EngineSessionWrapper;
  Result<ResultPage> query_page_within(std::string_view database, std::string_view sql,
                                       Params params, const CellLimits& limits,
                                       std::uint32_t timeout_secs) override {
    if (sql.find("pg_get_viewdef") != std::string_view::npos) {
      ++view_reads;
      std::lock_guard lock(mutex);
      asked += std::string(sql.substr(0, 60));
      for (const ParamValue& param : params) asked += " " + json::to_json(param);
      asked += "\n";
    }
    return EngineSessionWrapper::query_page_within(database, sql, params, limits, timeout_secs);
  }
  std::atomic<int> view_reads{0};
  // What each read asked, for a failure's words.
  std::mutex mutex;
  std::string asked;
};

// Writes that copy rows, from views or tables, with or without a
// credential, send the server nothing more than themselves: the views they
// read are judged once a refusal needs them, in one read for all the
// writes before it, and not again for views already read.
TEST_F(SecretsAtRest, PostgresWritesFromViewsCostNoReadOfTheViewsUntilARefusal) {
  const auto [config, admin] = postgres_session();
  if (IsSkipped() || HasFailure()) return;
  const std::string schema = scratch_schema(admin, "cv_mask_write_reads_");
  const std::string s = schema + ".";
  const auto run = [&](const std::string& sql) { run_counted(admin, sql); };
  run("CREATE TABLE " + s + "accounts (id int, password text, note text)");
  run("INSERT INTO " + s + "accounts VALUES (1, 'Qz1' || 'secretA', 'Plain' || 'Note9')");
  run("CREATE VIEW " + s + "v1 AS SELECT id, password AS memo FROM " + s + "accounts");
  run("CREATE VIEW " + s + "vp AS SELECT id, note AS x FROM " + s + "accounts");
  run("CREATE TABLE " + s + "plain (id int, k text)");
  run("CREATE TABLE " + s + "copied (k text)");
  AppState& state = *running_.app->state;
  const std::shared_ptr<LiveSession> live = state.remove_session(admin);
  ASSERT_TRUE(live);
  auto counted = std::make_shared<ViewReadsCounted>(live->session());
  (void)state.insert_session(
      admin, new_live_session(live->connection_id(), counted, nullptr, 0, *state.clock()));
  // The same few statements again and again, as a copy of many rows sends
  // them: code they may run is read once for each text.
  for (int round = 0; round < 8; ++round) {
    run("INSERT INTO " + s + "plain SELECT id, x FROM " + s + "vp");
    run("INSERT INTO " + s + "plain VALUES (0, 'v')");
    run("UPDATE " + s + "plain SET k = (SELECT x FROM " + s + "vp LIMIT 1) WHERE id = 0");
    run("INSERT INTO " + s + "copied SELECT memo FROM " + s + "v1");
  }
  EXPECT_EQ(counted->view_reads.load(), 0);
  const auto refusal = [&](const std::string& sql) {
    return call("run_sql", R"({"sessionId":)" + json_text(admin) + R"(,"sql":)" + json_text(sql) +
                               R"(,"params":[],"confirmation":{"acknowledged":true}})")
        .json;
  };
  const std::string first = refusal("SELECT k::int FROM " + s + "copied LIMIT 1");
  EXPECT_NE(first.find(R"(integer: \"***\")"), std::string::npos) << first;
  const int after_first = counted->view_reads.load();
  // The views the writes named and those these read, the code they ran,
  // the refusal's own statement: not one for each of the 32 writes.
  EXPECT_GE(after_first, 1);
  EXPECT_LE(after_first, 4) << [&] {
    std::lock_guard lock(counted->mutex);
    return counted->asked;
  }();
  run("INSERT INTO " + s + "copied SELECT memo FROM " + s + "v1");
  const std::string again = refusal("SELECT k::int FROM " + s + "copied LIMIT 1");
  EXPECT_NE(again.find(R"(integer: \"***\")"), std::string::npos) << again;
  EXPECT_EQ(counted->view_reads.load(), after_first);
  (void)state.insert_session(admin, live);
  run_counted(admin, "DROP SCHEMA " + schema + " CASCADE");
  ok("disconnect", R"({"sessionId":)" + json_text(admin) + "}");
  EXPECT_EQ(first.find("Qz1secretA"), std::string::npos);
}

// A view over a credential in another schema, made by another connection's
// session, of the name a statement's own schema-qualified relation has, is
// not what the statement reads: the values of its own table stay, and
// those a read of that view by its schema quotes stay hidden.
TEST_F(SecretsAtRest, PostgresViewOfTheSameNameInAnotherSchemaIsNotTheOneRead) {
  const auto [config, admin] = postgres_session();
  if (IsSkipped() || HasFailure()) return;
  const auto [other_config, maker] = postgres_session();
  if (HasFailure()) return;
  const std::string schema = scratch_schema(admin, "cv_mask_named_own_");
  const std::string other = scratch_schema(maker, "cv_mask_named_other_");
  const std::string s = schema + ".";
  const std::string o = other + ".";
  const auto run = [&](const std::string& sql) { run_counted(admin, sql); };
  const auto make = [&](const std::string& sql) { run_counted(maker, sql); };
  make("CREATE TABLE " + o + "creds (id int, password text)");
  make("INSERT INTO " + o + "creds VALUES (1, 'Vn4' || 'secretB')");
  // Each over the credential, one a level deeper than the other.
  make("CREATE VIEW " + o + "deep AS SELECT id, password AS k FROM " + o + "creds");
  make("CREATE VIEW " + o + "ledger AS SELECT id, k FROM " + o + "deep");
  make("CREATE VIEW " + o + "journal AS SELECT k AS note, id FROM " + o + "deep");
  run("CREATE TABLE " + s + "ledger (k text UNIQUE)");
  run("INSERT INTO " + s + "ledger VALUES ('kept' || 'Note9')");
  run("CREATE TABLE " + s + "journal (note text UNIQUE)");
  run("INSERT INTO " + s + "journal VALUES ('kept' || 'Memo9')");
  // Its text, as the server gives it, qualifies the column by the table:
  // ledger.k.
  run("CREATE VIEW " + s + "ledger_v AS SELECT k AS x FROM " + s + "ledger");
  const std::vector<TypedCase> cases = {
      {"INSERT INTO " + s + "ledger SELECT k FROM " + s + "ledger", ""},
      {"SELECT k::int FROM " + s + "ledger", ""},
      {"SELECT x::int FROM " + s + "ledger_v", ""},
      {"INSERT INTO " + s + "journal SELECT * FROM " + s + "journal", ""},
      {"SELECT note::int FROM " + s + "journal", ""},
      {"SELECT k::int FROM " + o + "ledger", ""},
      {"SELECT note::int FROM " + o + "journal", ""},
  };
  run_and_explain(admin, false, cases);
  for (const std::string shown :
       {"Key (k)=(keptNote9) already exists", R"(integer: \"keptNote9\")",
        "Key (note)=(keptMemo9) already exists", R"(integer: \"keptMemo9\")"}) {
    EXPECT_NE(replies_.find(shown), std::string::npos) << shown << "\n" << replies_;
  }
  EXPECT_EQ(occurrences(replies_, R"(integer: \"keptNote9\")"), 2u) << replies_;
  EXPECT_EQ(occurrences(replies_, R"(integer: \"***\")"), 2u) << replies_;
  run_counted(maker, "DROP SCHEMA " + other + " CASCADE");
  ok("disconnect", R"({"sessionId":)" + json_text(maker) + "}");
  end_scratch(admin, schema, {"Vn4secretB"});
  expect_nowhere(places_and_prompts(), {"Vn4secretB"});
}

// What procedures the user may run but not read signal or break: quoted
// numbers, a date, a code and the names a broken foreign key gives are no
// secret and stay, also after a hidden call made every value a later
// refusal quotes suspect; the credential such a procedure quotes beside
// the same words is hidden.
TEST_F(SecretsAtRest, MariaDbHiddenProceduresKeepQuotedNumbersDatesAndForeignKeyNames) {
  const auto [config, root] = mariadb_session();
  if (IsSkipped() || HasFailure()) return;
  const std::string database = own_name("cv_mask_hidden_words_");
  const std::string d = database + ".";
  const std::string user = own_name("cv_alice");
  mariadb_fixture(root, database, user);
  const std::string read_password =
      "DECLARE p VARCHAR(40); SELECT password INTO p FROM " + d + "creds WHERE id = 1; ";
  const auto signals = [&](const std::string& name, const std::string& text) {
    return "CREATE PROCEDURE " + d + name + "() SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = " + text;
  };
  for (const std::string& sql : {
           "CREATE TABLE " + d + "par (id int PRIMARY KEY)",
           "CREATE TABLE " + d + "chi (pid int, CONSTRAINT fk_child_parent FOREIGN KEY (pid) " +
               "REFERENCES " + d + "par (id))",
           signals("p_q1", "'Order ''42'' cannot ship'"),
           signals("p_q2", "'Quantity ''117'' is too large'"),
           signals("p_date", "'Shipment 12.5 of 10 due on 2026-12-31, code XJ-7'"),
           "CREATE PROCEDURE " + d + "p_fk() INSERT INTO " + d + "chi VALUES (99)",
           "CREATE PROCEDURE " + d + "p_secret() BEGIN " + read_password +
               "SET p = CONCAT('Order ''', p, ''' cannot ship'); SIGNAL SQLSTATE '45000' SET "
               "MESSAGE_TEXT = p; END",
           "CREATE PROCEDURE " + d + "p_secret_date() BEGIN " + read_password +
               "SET p = CONCAT('due on 2026-12-31, code ', p); SIGNAL SQLSTATE '45000' SET "
               "MESSAGE_TEXT = p; END",
       }) {
    mariadb_setup(root, sql);
  }
  const std::string alice = mariadb_user_session(database, user);
  ASSERT_FALSE(alice.empty());
  const std::vector<TypedCase> cases = {
      {"CALL p_q1()", ""},
      {"CALL p_q2()", ""},
      {"CALL p_date()", ""},
      {"CALL p_fk()", ""},
      {"CALL p_secret()", ""},
      {"CALL p_secret_date()", ""},
      // Again once the hidden calls ran.
      {"CALL p_q1()", ""},
  };
  run_and_explain(alice, false, cases, true);
  ok("disconnect", R"({"sessionId":)" + json_text(alice) + "}");
  mariadb_setup(root, "DROP USER '" + user + "'@'%'");
  mariadb_setup(root, "DROP DATABASE " + database);
  ok("disconnect", R"({"sessionId":)" + json_text(root) + "}");
  expect_shown_and_no_secret({
      "Order '42' cannot ship",
      "Quantity '117' is too large",
      "Shipment 12.5 of 10 due on 2026-12-31, code XJ-7",
      "a foreign key constraint fails (`" + database +
          "`.`chi`, CONSTRAINT `fk_child_parent` FOREIGN KEY (`pid`) REFERENCES `par` (`id`))",
      "Order '***' cannot ship",
      "due on 2026-12-31, code ***",
  });
  expect_nowhere(places_and_prompts(), {"qz1secreta", "QZ1SECRETA"});
}

// A view whose definition the user may read masks only the columns that
// hold the credential: its other columns, and those of a view over it, stay
// readable where a refusal quotes them, while the credential column and a
// read of the whole row, every column or a column named in a literal stay
// masked.
TEST_F(SecretsAtRest, PostgresReadableRenamingViewsMaskOnlyTheCredentialsColumns) {
  const std::string config = postgres_config();
  if (config.empty()) CV_SKIP_OR_FAIL("CV_PG_PORT is not set (run through scripts/services.sh)");
  const PgScratch made = pg_scratch_with_role("cv_mask_view_columns_");
  ASSERT_FALSE(made.admin.empty());
  const std::string& admin = made.admin;
  const std::string& schema = made.schema;
  const std::string& alice = made.role;
  const std::string s = schema + ".";
  const auto run = [&](const std::string& sql) { run_counted(admin, sql); };
  run("CREATE TABLE " + s + "accounts (id int, login text, password text, note text)");
  run("INSERT INTO " + s +
      "accounts VALUES (1, 'al' || 'ice7', 'Qz1' || 'secretA', 'Plain' || 'Note9')");
  run("CREATE VIEW " + s + "v1 AS SELECT id, login, password AS memo, note FROM " + s + "accounts");
  run("CREATE VIEW " + s + "v2 AS SELECT id, memo AS remark, note AS info FROM " + s + "v1");
  run("GRANT USAGE ON SCHEMA " + schema + " TO " + alice);
  run("GRANT SELECT ON " + s + "v1, " + s + "v2 TO " + alice);
  ok("disconnect", R"({"sessionId":)" + json_text(admin) + "}");
  const std::string session = postgres_role_session(alice);
  ASSERT_FALSE(session.empty());
  const std::vector<TypedCase> cases = {
      {"SELECT note::int FROM " + s + "v1 WHERE id = 1", ""},
      {"SELECT login::uuid FROM " + s + "v1", ""},
      {"SELECT v.info::int FROM " + s + "v2 v", ""},
      {"SELECT memo::int FROM " + s + "v1", ""},
      {"SELECT remark::int FROM " + s + "v2", ""},
      {"SELECT t::text::int FROM " + s + "v1 t", ""},
      {"SELECT (to_jsonb(t)->>'memo')::int FROM " + s + "v1 t", ""},
      {"SELECT z::int FROM " + s + "v1 x(a, b, z, d)", ""},
      {"SELECT (array_agg(r.*::text))[1]::int FROM " + s + "v2 r", ""},
  };
  expect_errors_readable(session, cases,
                         {"invalid input syntax for type integer: \"PlainNote9\"",
                          "invalid input syntax for type uuid: \"alice7\""},
                         {"invalid input syntax for type integer: \"***\""},
                         {"Qz1secretA", "qz1secreta"});
  drop_schema_and_role(config, schema, alice);
}

// What code raises in a notice from a credential keeps the fixed text of
// its format around each value (between two values too) and the literals
// a message joins to it; the same code raising an ordinary column's value
// shows it.
TEST_F(SecretsAtRest, PostgresNoticesOfACredentialKeepTheirFixedText) {
  const std::string config = postgres_config();
  if (config.empty()) CV_SKIP_OR_FAIL("CV_PG_PORT is not set (run through scripts/services.sh)");
  const PgScratch made = pg_scratch_with_role("cv_mask_notice_text_");
  ASSERT_FALSE(made.admin.empty());
  const std::string s = made.schema + ".";
  const auto run = [&](const std::string& sql) { run_counted(made.admin, sql); };
  run("CREATE TABLE " + s + "accounts (id int, password text, note text)");
  run("INSERT INTO " + s + "accounts VALUES (1, 'Qz1' || 'secretA', 'Plain' || 'Note9')");
  for (const std::string column : {"password", "note"}) {
    run("CREATE FUNCTION " + s + "noticer_" + column +
        "() RETURNS int LANGUAGE plpgsql SECURITY DEFINER AS $$DECLARE s text; BEGIN SELECT " +
        column + " INTO s FROM " + s +
        "accounts; RAISE NOTICE '%: bad and % again', s, s; RAISE NOTICE USING MESSAGE = 'm ' || "
        "s; RETURN 1; END$$");
  }
  run("GRANT USAGE ON SCHEMA " + made.schema + " TO " + made.role);
  ok("disconnect", R"({"sessionId":)" + json_text(made.admin) + "}");
  const std::string session = postgres_role_session(made.role);
  ASSERT_FALSE(session.empty());
  run_and_explain(
      session, false,
      {{"SELECT " + s + "noticer_password()", ""}, {"SELECT " + s + "noticer_note()", ""}}, true);
  ok("disconnect", R"({"sessionId":)" + json_text(session) + "}");
  for (const std::string shown : {
           R"(["NOTICE: ***: bad and *** again","NOTICE: m ***"])",
           R"(["NOTICE: PlainNote9: bad and PlainNote9 again","NOTICE: m PlainNote9"])",
       }) {
    EXPECT_NE(replies_.find(shown), std::string::npos) << shown << "\n" << replies_;
  }
  expect_nowhere(places_and_prompts(), {"Qz1secretA", "qz1secreta"});
  drop_schema_and_role(config, made.schema, made.role);
}

// PostgreSQL carriers a statement reaches by no table or setting name of
// its own: the user's own function whose body reads a view renaming a
// credential, a comment or an object name built from one at run time, a
// large object written from one, and a setting set from one read back
// through pg_stat_activity. Each is masked in every place; the same
// carriers filled from a view of ordinary columns stay readable.
TEST_F(SecretsAtRest,
       PostgresCredentialsCarriedThroughFunctionsTheCatalogueAndLargeObjectsLeaveNoSecret) {
  const auto [config, admin] = postgres_session();
  if (IsSkipped() || HasFailure()) return;
  const std::string schema = scratch_schema(admin, "cv_mask_carried_far_");
  const std::string s = schema + ".";
  const std::string alice = own_name("cv_alice_");
  const auto run = [&](const std::string& sql) { run_counted(admin, sql); };
  run("DROP ROLE IF EXISTS " + alice);
  run("CREATE ROLE " + alice + " LOGIN");
  run("CREATE TABLE " + s + "creds (id int, name text, password text, api_token text)");
  run("INSERT INTO " + s + "creds VALUES (1, 'n1', 'Qz1' || 'secretA', 'tok' || 'Qz1B')");
  run("CREATE TABLE " + s + "notes (id int, note text)");
  run("INSERT INTO " + s + "notes VALUES (1, 'Plain' || 'Note9')");
  run("CREATE VIEW " + s + "v_alias AS SELECT id, password AS note, api_token AS tag FROM " + s +
      "creds");
  run("CREATE VIEW " + s + "v_over AS SELECT id, note AS memo FROM " + s + "v_alias");
  run("CREATE VIEW " + s + "vp AS SELECT id, note AS x FROM " + s + "notes");
  run("CREATE TABLE " + s + "cmd (a int)");
  run("CREATE FUNCTION " + s +
      "f_comment() RETURNS int LANGUAGE plpgsql SECURITY DEFINER AS $$DECLARE pw text; BEGIN "
      "SELECT password INTO pw FROM " +
      s + "creds; EXECUTE format('COMMENT ON TABLE " + s + "cmd IS %L', pw); RETURN 1; END$$");
  run("GRANT USAGE, CREATE ON SCHEMA " + schema + " TO " + alice);
  run("GRANT SELECT ON " + s + "v_alias, " + s + "v_over, " + s + "vp TO " + alice);
  ok("disconnect", R"({"sessionId":)" + json_text(admin) + "}");
  const std::string session = postgres_role_session(alice);
  ASSERT_FALSE(session.empty());
  // Large objects are the database's, not the schema's: numbered by the process.
  const std::string secret_object = std::to_string(4200000 + ::getpid() % 100000);
  const auto function = [&](const std::string& head, const std::string& body) {
    return "CREATE FUNCTION " + s + head + " RETURNS text " + body;
  };
  const std::string comment_from =
      "DO $$BEGIN EXECUTE format('COMMENT ON TABLE " + s + "cm IS %L', (SELECT ";
  const std::vector<TypedCase> cases = {
      // The user's own functions, read through.
      {function("myf()", "LANGUAGE sql AS $$ SELECT note FROM " + s + "v_alias WHERE id = 1 $$"),
       ""},
      {"SELECT " + s + "myf()::int", ""},
      {function("myf2()", "LANGUAGE plpgsql AS $$BEGIN RETURN (SELECT memo FROM " + s +
                              "v_over LIMIT 1); END$$"),
       ""},
      {"SELECT " + s + "myf2()::int", ""},
      {function("myf3(i int)",
                "LANGUAGE sql AS $$ SELECT tag FROM " + s + "v_alias WHERE id = i $$"),
       ""},
      {"SELECT " + s + "myf3(1)::uuid", ""},
      // One of the session's own, which no other connection sees.
      {"CREATE FUNCTION pg_temp.tf() RETURNS text LANGUAGE sql AS $$ SELECT tag FROM " + s +
           "v_alias $$",
       ""},
      {"SELECT pg_temp.tf()::int", ""},
      {function("myplain()", "LANGUAGE sql AS $$ SELECT x FROM " + s + "vp WHERE id = 1 $$"), ""},
      {"SELECT " + s + "myplain()::int", ""},
      // Large objects.
      {"SELECT lo_from_bytea(" + secret_object + ", convert_to(note, 'UTF8')) FROM " + s +
           "v_alias WHERE id = 1",
       ""},
      {"SELECT convert_from(lo_get(" + secret_object + "), 'UTF8')::int", ""},
      {"SELECT encode(lo_get(" + secret_object + "), 'escape')::int", ""},
      // A setting read through the server's activity.
      {"SELECT set_config('application_name', memo, false) IS NULL FROM " + s + "v_over", ""},
      {"SELECT application_name::int FROM pg_stat_activity WHERE pid = pg_backend_pid()", ""},
      // The catalogue: a comment definer code wrote, one built at run
      // time, an object's name.
      {"SELECT " + s + "f_comment()", ""},
      {"SELECT obj_description('" + s + "cmd'::regclass)::int", ""},
      {"CREATE TABLE " + s + "cm (a int)", ""},
      {comment_from + "note FROM " + s + "v_alias WHERE id = 1)); END$$", ""},
      {"SELECT obj_description('" + s + "cm'::regclass)::int", ""},
      {"SELECT description::uuid FROM pg_description WHERE objoid = '" + s + "cm'::regclass", ""},
      {"DO $$BEGIN EXECUTE format('CREATE TEMP SEQUENCE %I', (SELECT tag FROM " + s +
           "v_alias)); END$$",
       ""},
      {"SELECT relname::int FROM pg_class WHERE relkind = 'S' AND relpersistence = 't'", ""},
  };
  expect_errors_readable(
      session, cases, {"invalid input syntax for type integer: \"PlainNote9\""},
      {"invalid input syntax for type integer: \"***\"",
       "invalid input syntax for type uuid: \"***\""},
      {"Qz1secretA", "qz1secreta", "QZ1SECRETA", "tokQz1B", "tokqz1b", "TOKQZ1B"});
  const std::string again = session_of(config, "");
  run_counted(again, "SELECT lo_unlink(" + secret_object + ")");
  drop_schema_and_role(config, schema, alice);
  ok("disconnect", R"({"sessionId":)" + json_text(again) + "}");
}

// MariaDB carriers beyond user variables read straight: what a procedure
// whose code the user may not read wrote into a table she may read, once
// carried on into a variable or a table of her own; a session system
// variable set from a credential, read back by name or through
// information_schema; a table comment built from one. Each is masked in
// every place; the same carriers filled from ordinary columns stay readable.
TEST_F(SecretsAtRest, MariaDbCredentialsCarriedOnFromHiddenWritesSettingsAndCommentsLeaveNoSecret) {
  if (mariadb_config().empty())
    CV_SKIP_OR_FAIL("no MariaDB test server (run through scripts/services.sh)");
  const MariaDbBeside made =
      mariadb_beside("cv_mask_carried_on_", [](const std::string& o, const std::string& user) {
        return std::vector<std::string>{
            "CREATE TABLE " + o +
                "creds (id int, name varchar(20), password varchar(40), api_token varchar(40))",
            "INSERT INTO " + o +
                "creds VALUES (1, 'n1', CONCAT('Qz1', 'secretA'), CONCAT('tok', 'Qz1B'))",
            "CREATE SQL SECURITY DEFINER VIEW " + o +
                "v_alias AS SELECT id, password AS note, api_token AS tag FROM " + o + "creds",
            "CREATE TABLE " + o + "pub (k varchar(40)) ENGINE=InnoDB",
            "CREATE TABLE " + o + "puba (k varchar(40)) ENGINE=Aria",
            "CREATE PROCEDURE " + o + "fillpub() SQL SECURITY DEFINER BEGIN DELETE FROM " + o +
                "pub; INSERT INTO " + o + "pub SELECT password FROM " + o + "creds; END",
            "CREATE PROCEDURE " + o + "fillpuba() SQL SECURITY DEFINER BEGIN DELETE FROM " + o +
                "puba; INSERT INTO " + o + "puba SELECT api_token FROM " + o + "creds; END",
            "CREATE PROCEDURE " + o +
                "getpw(OUT p varchar(40)) SQL SECURITY DEFINER SELECT password INTO p FROM " + o +
                "creds",
            "GRANT SELECT ON " + o + "v_alias TO '" + user + "'@'%'",
            "GRANT SELECT ON " + o + "pub TO '" + user + "'@'%'",
            "GRANT SELECT ON " + o + "puba TO '" + user + "'@'%'",
            "GRANT EXECUTE ON PROCEDURE " + o + "fillpub TO '" + user + "'@'%'",
            "GRANT EXECUTE ON PROCEDURE " + o + "fillpuba TO '" + user + "'@'%'",
            "GRANT EXECUTE ON PROCEDURE " + o + "getpw TO '" + user + "'@'%'",
        };
      });
  ASSERT_FALSE(made.user_session.empty());
  const std::string& alice = made.user_session;
  const std::string o = made.other + ".";
  const std::string session_variable =
      "SELECT VARIABLE_VALUE FROM information_schema.SESSION_VARIABLES WHERE VARIABLE_NAME = "
      "'DEFAULT_MASTER_CONNECTION'";
  const auto comment_of = [](const std::string& table) {
    return "INSERT INTO n SELECT TABLE_COMMENT FROM information_schema.TABLES "
           "WHERE TABLE_NAME = '" +
           table + "'";
  };
  const std::vector<TypedCase> cases = {
      {"SET SESSION sql_mode = 'STRICT_ALL_TABLES'", ""},
      // A comment of her own stays readable.
      {"CREATE TABLE c3 (a int) COMMENT 'plainCm7'", ""},
      {comment_of("c3"), ""},
      // Carried in a session system variable.
      {"SELECT note INTO @v FROM " + o + "v_alias WHERE id = 1", ""},
      {"SET @@session.default_master_connection = @v", ""},
      {"SET @v = 'clean'", ""},
      {"INSERT INTO n VALUES (@@session.default_master_connection)", ""},
      {"SET @@session.default_master_connection = (SELECT tag FROM " + o + "v_alias)", ""},
      {"INSERT INTO n " + session_variable, ""},
      {"BEGIN NOT ATOMIC DECLARE x VARCHAR(40) DEFAULT @@default_master_connection; SIGNAL "
       "SQLSTATE '45000' SET MESSAGE_TEXT = x; END",
       ""},
      // Set again from her own ordinary table: readable.
      {"SET default_master_connection = (SELECT note FROM notes)", ""},
      {"INSERT INTO n VALUES (@@default_master_connection)", ""},
      // Carried in a table comment.
      {"SET @s = (SELECT CONCAT('CREATE TABLE c2 (a int) COMMENT ''', note, '''') FROM " + o +
           "v_alias)",
       ""},
      {"PREPARE s1 FROM @s", ""},
      {"EXECUTE s1", ""},
      {comment_of("c2"), ""},
      // Carried on from what the hidden procedure wrote, in a later second
      // than the fixture wrote notes in (the server tells a table's last
      // change to the second).
      {"DO SLEEP(1.1)", ""},
      {"CALL " + o + "fillpub()", ""},
      {"SET @z = (SELECT k FROM " + o + "pub)", ""},
      {"INSERT INTO n VALUES (@z)", ""},
      {"SELECT k INTO @z2 FROM " + o + "pub LIMIT 1", ""},
      {"INSERT INTO n VALUES (@z2)", ""},
      {"CREATE TEMPORARY TABLE h AS SELECT k FROM " + o + "pub", ""},
      {"INSERT INTO n SELECT k FROM h", ""},
      {"CREATE TABLE h2 AS SELECT k FROM " + o + "pub", ""},
      {"INSERT INTO n SELECT k FROM h2", ""},
      {"CALL " + o + "fillpuba()", ""},
      {"SET @za = (SELECT k FROM " + o + "puba)", ""},
      {"INSERT INTO n VALUES (@za)", ""},
      {"CALL " + o + "getpw(@p)", ""},
      {"SET default_master_connection = @p", ""},
      {"SET @p = NULL", ""},
      {"INSERT INTO n SELECT @@session.default_master_connection", ""},
      // Set from her own table, unchanged since: readable.
      {"SET @k = (SELECT note FROM notes)", ""},
      {"INSERT INTO n VALUES (@k)", ""},
  };

  run_and_explain(alice, false, cases, true);
  drop_beside(made);
  // Each read of a carrier is refused, its value masked.
  std::size_t masked = 0;
  const std::string refused = "Incorrect integer value: '***' for column";
  for (std::size_t at = 0; (at = replies_.find(refused, at)) != std::string::npos; ++at) ++masked;
  EXPECT_EQ(masked, 9u) << replies_;
  expect_shown_and_no_secret(
      {"Incorrect integer value: 'keptNote9'", "Incorrect integer value: 'plainCm7'"});
  expect_nowhere(places_and_prompts(), {"qz1secreta", "QZ1SECRETA", "TOKQZ1B", "tokqz1b"});
}

// What reaches the screen beside a refusal's message (its detail and hint)
// and a result's notices pass the same judgement: a credential that code the
// user may run but not read put there, or that a view renaming one handed
// on, is hidden; what the server or the code wrote of its own stays whole.
TEST_F(SecretsAtRest, PostgresDetailsHintsAndNoticesOfHiddenReadsLeaveNoSecret) {
  const auto [config, owner] = postgres_session();
  if (IsSkipped() || HasFailure()) return;
  const std::string schema = scratch_schema(owner, "cv_mask_fields_");
  const std::string s = schema + ".";
  const std::string role = own_name("cv_alice_");
  const auto run = [&](const std::string& sql) { run_counted(owner, sql); };
  run("DROP ROLE IF EXISTS " + role);
  run("CREATE ROLE " + role + " LOGIN");
  run("GRANT USAGE ON SCHEMA " + schema + " TO " + role);
  run("CREATE TABLE " + s +
      "creds (id int, name text, password text, api_token text, secret text)");
  run("INSERT INTO " + s +
      "creds VALUES (1, 'n1', 'Pq7' || 'secretP', 'tok' || 'Pq7T', 'Wv9' || 'hiddenK')");
  run("CREATE VIEW " + s + "v_alias AS SELECT id, password AS note, api_token AS tag FROM " + s +
      "creds");
  run("CREATE VIEW " + s + "v_over AS SELECT id, note AS memo FROM " + s + "v_alias");
  run("CREATE TABLE " + s + "items (id int, label text)");
  run("INSERT INTO " + s + "items VALUES (1, 'plain' || '1')");
  run("CREATE VIEW " + s + "v_items AS SELECT id, label AS tag FROM " + s + "items");
  run("GRANT SELECT ON " + s + "v_alias, " + s + "v_over, " + s + "v_items TO " + role);
  run("CREATE TABLE " + s + "part (k text) PARTITION BY LIST (k)");
  run("CREATE TABLE " + s + "part_a PARTITION OF " + s + "part FOR VALUES IN ('a')");
  run("CREATE TABLE " + s + "uqt (k text UNIQUE)");
  run("INSERT INTO " + s + "uqt SELECT password FROM " + s + "creds");
  const auto definer = [&](const std::string& name, const std::string& body) {
    run("CREATE FUNCTION " + s + name +
        "() RETURNS int LANGUAGE plpgsql SECURITY DEFINER AS $$ BEGIN " + body +
        " RETURN 1; END $$");
  };
  definer("f_part", "INSERT INTO " + s + "part SELECT api_token FROM " + s + "creds;");
  definer("f_uq", "INSERT INTO " + s + "uqt SELECT password FROM " + s + "creds;");
  definer("f_xmlplain", "PERFORM xmlparse(document '<a>hello');");
  definer("f_xmlsecret", "PERFORM xmlparse(document (SELECT password FROM " + s + "creds));");
  definer("f_dupplain", "INSERT INTO " + s + "uqt VALUES ('plain9'), ('plain9');");
  ok("disconnect", R"({"sessionId":)" + json_text(owner) + "}");
  std::string alice_config = config;
  alice_config.replace(alice_config.find(R"("username":"postgres")"), 21,
                       R"("username":)" + json_text(role));
  const std::string alice = session_of(alice_config, "");
  ASSERT_FALSE(alice.empty());
  const std::string tag_into =
      "DO $$DECLARE v text; BEGIN SELECT tag INTO v FROM " + s + "v_alias; ";
  const std::string plain_into =
      "DO $$DECLARE v text; BEGIN SELECT tag INTO v FROM " + s + "v_items; ";
  // Each hiding case beside the keeping one that reads like it.
  const std::vector<TypedCase> cases = {
      {"SELECT " + s + "f_part()", ""},
      {"SELECT " + s + "f_uq()", ""},
      {"SELECT " + s + "f_dupplain()", ""},
      {"SELECT xmlparse(document (SELECT memo FROM " + s + "v_over))", ""},
      {"SELECT " + s + "f_xmlsecret()", ""},
      {"SELECT " + s + "f_xmlplain()", ""},
      {tag_into + "RAISE EXCEPTION 'oops' USING DETAIL = v, HINT = v; END$$", ""},
      {plain_into + "RAISE EXCEPTION 'oops2' USING DETAIL = v, HINT = 'say ' || v; END$$", ""},
      {tag_into + "RAISE NOTICE '%', v; RAISE WARNING 'w %', v; END$$", ""},
      {plain_into + "RAISE NOTICE '%', v; RAISE WARNING 'w %', v; END$$", ""},
  };
  expect_errors_readable(alice, cases, {"oops", "oops2"},
                         {"Partition key of the failing row contains (k) = (***).",
                          "Key (k)=(***) already exists.", "Key (k)=(plain9) already exists.",
                          "line 1: Premature end of data in tag a", "\n<a>hello\n"},
                         {"Pq7secretP", "pq7secretp", "tokPq7T", "tokpq7t"});
  for (const std::string shown : {
           R"("message":"oops","detail":"***","hint":"***")",
           R"("message":"oops2","detail":"plain1","hint":"say plain1")",
           R"(["NOTICE: ***","WARNING: w ***"])",
           R"(["NOTICE: plain1","WARNING: w plain1"])",
       }) {
    EXPECT_NE(replies_.find(shown), std::string::npos) << shown << "\n" << replies_;
  }
  // The view's document and the function's, each read from a credential:
  // the parser's words stay, the document's line is masked.
  std::size_t documents = 0;
  for (std::size_t at = 0;
       (at = replies_.find(R"("detail":"line 1: Start tag expected, '<' not found\n***\n)", at)) !=
       std::string::npos;
       ++at) {
    ++documents;
  }
  EXPECT_EQ(documents, 2u) << replies_;
  const std::string again = session_of(config, "");
  run_counted(again, "DROP SCHEMA " + schema + " CASCADE");
  run_counted(again, "DROP ROLE " + role);
  ok("disconnect", R"({"sessionId":)" + json_text(again) + "}");
}

// A role's password verifier, set from pieces on the server so that no
// statement holds it whole, and the parts of it that are the secret.
struct Verifiers {
  std::string role;
  std::string md5_role;
  std::vector<std::string> secrets;
};
Verifiers make_verifiers(const std::function<void(const std::string&)>& run) {
  Verifiers out{.role = own_name("cv_vrf_"), .md5_role = own_name("cv_vrf_md5_")};
  const std::string stored_key = "NKQKqi1JCChwLh+uGH1OPma/4ZcDZaaG6OG7tCn4J/k=";
  const std::string server_key = "XoQBs/hxw7vOO6ar/Kxj0ArhWyhvj87oAJjbcVk8BiI=";
  const std::string digest = "057e2c08f460d93c29ec704ef7a3f99c";
  const auto halves = [](const std::string& text) {
    return "'" + text.substr(0, text.size() / 2) + "' || '" + text.substr(text.size() / 2) + "'";
  };
  for (const std::string& role : {out.role, out.md5_role}) run("DROP ROLE IF EXISTS " + role);
  run("DO $$ BEGIN EXECUTE format('CREATE ROLE %I PASSWORD %L', '" + out.role +
      "', 'SCRAM-SHA-256$4096:Ex3EaPh3akTxmG18n0fr4w==$' || " + halves(stored_key) + " || ':' || " +
      halves(server_key) + "); END $$");
  run("DO $$ BEGIN EXECUTE format('CREATE ROLE %I PASSWORD %L', '" + out.md5_role + "', 'md5' || " +
      halves(digest) + "); END $$");
  out.secrets = {stored_key, server_key, digest, sql_text::ascii_upper(digest)};
  return out;
}

// A verifier copied into the user's own tables and read back through a view
// or a function over the copy (made after the copy or before it), or copied
// on by a trigger of the table it was copied into: the refused conversion quotes it, whole or cut
// (substr, split_part), and it is masked on screen, in the history, the store, the log and both
// prompts. A view over a value of no credential keeps it.
TEST_F(SecretsAtRest, PostgresCopiesOfAVerifierReadThroughViewsFunctionsAndTriggersLeaveNoSecret) {
  const auto [config, session] = postgres_session();
  if (IsSkipped() || HasFailure()) return;
  const auto run = [&](const std::string& sql) { run_counted(session, sql); };
  const Verifiers verifiers = make_verifiers(run);
  const std::string schema = scratch_schema(session, "cv_mask_verifier_views_");
  const std::string s = schema + ".";
  const std::string of_role = " FROM pg_authid WHERE rolname = '" + verifiers.role + "'";
  run("CREATE TABLE " + s + "n1 (id int, x text)");
  run("INSERT INTO " + s + "n1 SELECT 1, rolpassword" + of_role);
  run("CREATE VIEW " + s + "nv1 AS SELECT id, x AS label FROM " + s + "n1");
  run("CREATE VIEW " + s + "nv2 AS SELECT id, substr(x, 15) AS label FROM " + s + "n1");
  run("CREATE FUNCTION " + s +
      "ng1() RETURNS text LANGUAGE sql AS $$SELECT split_part(x, '$', 3) FROM " + s +
      "n1 LIMIT 1$$");
  run("CREATE FUNCTION " + s + "ng2() RETURNS SETOF " + s +
      "n1 LANGUAGE sql AS $$SELECT id, substr(x, 15) FROM " + s + "n1$$");
  run("CREATE TABLE " + s + "m1 (id int, x text)");
  run("INSERT INTO " + s + "m1 VALUES (1, 'none')");
  run("MERGE INTO " + s +
      "m1 t USING (SELECT 1 AS id, rolpassword AS p FROM pg_authid WHERE rolname = '" +
      verifiers.md5_role + "') src ON t.id = src.id WHEN MATCHED THEN UPDATE SET x = src.p");
  run("CREATE VIEW " + s + "mv AS SELECT substr(x, 4) AS label FROM " + s + "m1");
  run("CREATE TABLE " + s + "ts (x text)");
  run("CREATE TABLE " + s + "td (x text)");
  run("CREATE FUNCTION " + s + "tf() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN INSERT INTO " + s +
      "td VALUES (substr(NEW.x, 15)); RETURN NEW; END$$");
  run("CREATE TRIGGER tt AFTER INSERT ON " + s + "ts FOR EACH ROW EXECUTE FUNCTION " + s + "tf()");
  run("INSERT INTO " + s + "ts SELECT rolpassword" + of_role);
  run("CREATE VIEW " + s + "kv AS SELECT 'Keep' || 'Note7' AS label");
  // Made before the copy was.
  run("CREATE TABLE " + s + "b1 (id int, x text)");
  run("CREATE VIEW " + s + "bv AS SELECT id, substr(x, 15) AS label FROM " + s + "b1");
  run("CREATE VIEW " + s + "bw AS SELECT label AS memo FROM " + s + "bv");
  run("CREATE FUNCTION " + s +
      "bf() RETURNS text LANGUAGE sql AS $$SELECT split_part(x, '$', 3) FROM " + s +
      "b1 LIMIT 1$$");
  run("INSERT INTO " + s + "b1 SELECT 1, rolpassword" + of_role);
  const std::vector<TypedCase> cases = {
      {"SELECT label::int FROM " + s + "nv1", ""}, {"SELECT label::int FROM " + s + "nv2", ""},
      {"SELECT " + s + "ng1()::int", ""},          {"SELECT x::int FROM " + s + "ng2()", ""},
      {"SELECT label::int FROM " + s + "mv", ""},  {"SELECT x::int FROM " + s + "td", ""},
      {"SELECT label::int FROM " + s + "bv", ""},  {"SELECT memo::int FROM " + s + "bw", ""},
      {"SELECT " + s + "bf()::int", ""},           {"SELECT label::int FROM " + s + "kv", ""},
  };
  run_and_explain(session, false, cases, true);
  EXPECT_EQ(occurrences(replies_, R"(invalid input syntax for type integer: \"***\")"), 9u)
      << replies_;
  EXPECT_NE(replies_.find(R"(invalid input syntax for type integer: \"KeepNote7\")"),
            std::string::npos)
      << replies_;
  end_scratch_and_roles(session, schema, {verifiers.role, verifiers.md5_role}, verifiers.secrets);
}

// A copy of a verifier made in one session stays masked in the later
// sessions of the same saved connection: after a reconnect, and after the
// program starts again on the same store. A copy that is whole keeps its
// shape; one cut from it (substr) is known by its table alone.
TEST_F(SecretsAtRest, PostgresCopiesOfAVerifierStayMaskedInTheConnectionsLaterSessions) {
  const auto [config, first] = postgres_session();
  if (IsSkipped() || HasFailure()) return;
  const auto run = [&](const std::string& session, const std::string& sql) {
    run_counted(session, sql);
  };
  const Verifiers verifiers = make_verifiers([&](const std::string& sql) { run(first, sql); });
  const std::string schema = scratch_schema(first, "cv_mask_verifier_later_");
  const std::string s = schema + ".";
  run(first, "CREATE TABLE " + s + "s5 (x text)");
  run(first, "INSERT INTO " + s + "s5 SELECT rolpassword FROM pg_authid WHERE rolname = '" +
                 verifiers.role + "'");
  run(first, "CREATE TABLE " + s + "s6 (x text)");
  run(first, "INSERT INTO " + s +
                 "s6 SELECT substr(rolpassword, 15) FROM pg_authid WHERE rolname = '" +
                 verifiers.role + "'");
  run(first, "CREATE TABLE " + s + "s7 (x text)");
  run(first, "INSERT INTO " + s + "s7 SELECT rolpassword FROM pg_authid WHERE rolname = '" +
                 verifiers.md5_role + "'");
  ok("disconnect", R"({"sessionId":)" + json_text(first) + "}");
  const std::vector<TypedCase> cases = {
      {"SELECT x::int FROM " + s + "s5", ""},
      {"SELECT x::int FROM " + s + "s6", ""},
      {"SELECT upper(x)::int FROM " + s + "s7", ""},
      {"SELECT ('Keep' || 'Note8')::int", ""},
  };
  const auto expect_masked = [&](std::string_view when) {
    SCOPED_TRACE(when);
    EXPECT_EQ(occurrences(replies_, R"(invalid input syntax for type integer: \"***\")"), 3u)
        << replies_;
    EXPECT_NE(replies_.find("KeepNote8"), std::string::npos) << replies_;
    replies_.clear();
  };
  const std::string again = reconnect(connection_id_);
  ASSERT_FALSE(again.empty());
  run_and_explain(again, false, cases, true);
  ok("disconnect", R"({"sessionId":)" + json_text(again) + "}");
  expect_masked("reconnected");
  // A second program on the same store.
  ASSERT_NO_FATAL_FAILURE(restart());
  const std::string later = reconnect(connection_id_);
  ASSERT_FALSE(later.empty());
  run_and_explain(later, false, cases, true);
  expect_masked("restarted");
  end_scratch_and_roles(later, schema, {verifiers.role, verifiers.md5_role}, verifiers.secrets);
}

// What another session or a statement of the session may leave carrying a
// PostgreSQL credential besides tables: a superuser's session and a role
// of the process's own that signs in with a password, dropped at the end.
class SecretsAtRestPgCarriers : public SecretsAtRest {
 protected:
  // False where no PostgreSQL runs or the session could not be opened.
  bool begin(std::string_view stem) {
    config_ = postgres_config();
    if (config_.empty()) return false;
    admin_ = session_of(config_, "");
    if (admin_.empty()) return false;
    role_ = own_name(std::string(stem));
    run_counted(admin_, "DROP ROLE IF EXISTS " + role_);
    run_counted(admin_, "CREATE ROLE " + role_ + " LOGIN PASSWORD 'UserPw_k9x2'");
    return true;
  }
  // The first column's text of each row `sql` selects on the admin's
  // session, kept out of the replies searched: the rows hold what the
  // statement asked for.
  std::vector<std::string> first_column(const std::string& sql) {
    ++statements_run_;
    const json::Value reply =
        ok("run_sql", R"({"sessionId":)" + json_text(admin_) + R"(,"sql":)" + json_text(sql) +
                          R"(,"params":[],"confirmation":{"acknowledged":true}})");
    std::vector<std::string> out;
    const json::Value& outcome = reply.find("value")->find("outcomes")->as_array().front();
    for (const json::Value& row : outcome.find("result")->find("rows")->as_array()) {
      out.push_back(row.as_array().front().find("value")->as_string());
    }
    return out;
  }
  // The role's verifier as a query of its own.
  std::string verifier() const {
    return "(SELECT rolpassword FROM pg_authid WHERE rolname = '" + role_ + "')";
  }
  // Drops `schema` (where given) and the role on a session of its own.
  void end(const std::string& schema = {}) {
    const std::string again = session_of(config_, "");
    if (!schema.empty()) run_counted(again, "DROP SCHEMA " + schema + " CASCADE");
    run_counted(again, "DROP ROLE " + role_);
    ok("disconnect", R"({"sessionId":)" + json_text(again) + "}");
  }

  std::string config_;
  std::string admin_;
  std::string role_;
};

// What the activity view shows of other sessions: the text of another
// session's password statement cut down by a function to the password
// alone, and a session's name set from a verifier by another session. The
// text read whole keeps its words with the literal masked.
TEST_F(SecretsAtRestPgCarriers, ValuesCutFromTheActivityViewLeaveNoSecret) {
  if (!begin("cv_w_")) CV_SKIP_OR_FAIL("no PostgreSQL session (run through scripts/services.sh)");
  // Another session's last statement stays in the view while it idles.
  const std::string other = session_of(config_, "");
  ASSERT_FALSE(other.empty());
  run_counted(other, "ALTER ROLE " + role_ + " PASSWORD 'LeakPw_2x9q'");
  const std::string namer = session_of(config_, "");
  ASSERT_FALSE(namer.empty());
  run_counted(namer, "SELECT set_config('application_name', substr(" + verifier() +
                         ", 30, 60), false) IS NULL");
  const std::vector<std::string> named = first_column("SELECT substr(" + verifier() + ", 30, 60)");
  ASSERT_EQ(named.size(), 1u);
  ASSERT_EQ(named[0].size(), 60u);
  const std::string where =
      " FROM pg_stat_activity WHERE query LIKE 'ALTER ROLE " + role_ + " PASSWORD%'";
  // Into the password by three characters.
  const std::string into =
      std::to_string(std::string("ALTER ROLE  PASSWORD '").size() + role_.size() + 3);
  const std::vector<TypedCase> cases = {
      {"SELECT query::int" + where, ""},
      {"SELECT split_part(query, '''', 2)::int" + where, ""},
      {"SELECT (regexp_match(query, 'PASSWORD ''([^'']*)'))[1]::int" + where, ""},
      {"SELECT substr(query, " + into + ")::int" + where, ""},
      {"SELECT application_name::int FROM pg_stat_activity WHERE application_name LIKE '%$%'", ""},
  };
  expect_errors_readable(
      admin_, cases,
      {"invalid input syntax for type integer: \"ALTER ROLE " + role_ + " PASSWORD",
       "invalid input syntax for type integer: \"***\""},
      {}, {"LeakPw_2x9q", "kPw_2x9q", named[0], named[0].substr(20, 16)});
  for (const std::string& session : {other, namer})
    ok("disconnect", R"({"sessionId":)" + json_text(session) + "}");
  end();
}

// A table a DO block named from the verifier it read: the assistant's
// prompts leave it out of their schema, while the tables made before and
// after it stay, and the errors naming it stay masked.
TEST_F(SecretsAtRestPgCarriers, ATableNamedFromACredentialStaysOutOfThePromptsSchema) {
  if (!begin("cv_u_")) CV_SKIP_OR_FAIL("no PostgreSQL session (run through scripts/services.sh)");
  const std::string schema = scratch_schema(admin_, "cv_mask_named_");
  // Another session's transaction, open since before the tables are made,
  // as other clients' long transactions are: what was made after it began
  // and before the statement is still not the statement's.
  const std::string holder = session_of(config_, "");
  run_counted(holder, "BEGIN");
  run_counted(holder, "SELECT pg_catalog.txid_current()");
  run_counted(admin_, "CREATE TABLE " + schema + ".kept_before (a int)");
  const std::vector<std::string> names =
      first_column("SELECT left(split_part(" + verifier() + ", '$', 3), 60)");
  ASSERT_EQ(names.size(), 1u);
  run_counted(admin_, "DO $$BEGIN EXECUTE format('CREATE TABLE %I.%I (a int)', '" + schema +
                          "', left(split_part(" + verifier() + ", '$', 3), 60)); END$$");
  run_counted(admin_, "CREATE TABLE " + schema + ".kept_after (b int)");
  run_and_explain(admin_, false,
                  {{"SELECT a, b FROM " + schema + ".kept_before, " + schema + ".kept_after", ""},
                   {"SELECT relname::int FROM pg_class WHERE relnamespace = '" + schema +
                        "'::regnamespace AND relname NOT LIKE 'kept%'",
                    ""}},
                  true);
  ok("disconnect", R"({"sessionId":)" + json_text(holder) + "}");
  ok("disconnect", R"({"sessionId":)" + json_text(admin_) + "}");
  const auto all = places_and_prompts();
  const std::string prompts = joined_place(all, "prompts");
  for (const char* kept : {"kept_before(a integer)", "kept_after(b integer)"})
    EXPECT_NE(prompts.find(kept), std::string::npos) << kept << "\n" << prompts;
  expect_nowhere(all, {names[0], names[0].substr(0, 16), names[0].substr(30, 16)});
  end(schema);
}

// Tables and a column a DO block named from pieces of a verifier (its head
// cut to a name's length, a run of its stored key after a prefix of the
// user's) stay out of the prompts' schema in a later run of the program:
// for the saved connection that made them and for another saved connection
// to the same server. A table made after them is still sent.
TEST_F(SecretsAtRestPgCarriers, TablesNamedFromACredentialStayOutOfTheSchemaAfterARestart) {
  if (!begin("cv_u_")) CV_SKIP_OR_FAIL("no PostgreSQL session (run through scripts/services.sh)");
  const std::string schema = scratch_schema(admin_, "cv_mask_named_later_");
  const std::string maker = connection_id_;
  const std::vector<std::string> names = first_column(
      "SELECT left(" + verifier() + ", 60) UNION ALL SELECT 'tbl_' || substr(split_part(" +
      verifier() + ", '$', 3), 1, 24) UNION ALL SELECT substr(split_part(" + verifier() +
      ", '$', 3), 25, 20)");
  ASSERT_EQ(names.size(), 3u);
  const std::string in = "DO $$BEGIN EXECUTE format('CREATE TABLE %I.%I ";
  run_counted(admin_, in + "(a int)', '" + schema + "', left(" + verifier() + ", 60)); END$$");
  run_counted(admin_, in + "(a int)', '" + schema + "', 'tbl_' || substr(split_part(" + verifier() +
                          ", '$', 3), 1, 24)); END$$");
  run_counted(admin_, "DO $$BEGIN EXECUTE format('CREATE TABLE %I.t (%I int)', '" + schema +
                          "', substr(split_part(" + verifier() + ", '$', 3), 25, 20)); END$$");
  run_counted(admin_, "CREATE TABLE " + schema + ".kept_plain (b int)");
  ok("disconnect", R"({"sessionId":)" + json_text(admin_) + "}");
  ASSERT_NO_FATAL_FAILURE(restart());
  const std::string same = reconnect(maker);
  ASSERT_FALSE(same.empty());
  const std::string other = session_of(config_, "");
  ASSERT_FALSE(other.empty());
  for (const std::string& session : {same, other}) {
    run_and_explain(session, false, {{"SELECT b FROM " + schema + ".kept_plain", ""}}, true);
    replies_ += call("ai_ask", R"({"sessionId":)" + json_text(session) +
                                   R"(,"request":{"task":"summarize_schema"}})")
                    .json;
    ok("disconnect", R"({"sessionId":)" + json_text(session) + "}");
  }
  const std::vector<std::string> prompts = each_prompt();
  ASSERT_EQ(prompts.size(), 6u);
  for (const std::string& prompt : prompts)
    EXPECT_NE(prompt.find("kept_plain(b integer)"), std::string::npos) << prompt;
  expect_nowhere(places_and_prompts(),
                 {names[0], names[0].substr(20, 20), names[1], names[1].substr(4, 16), names[2]});
  end(schema);
}

// A DO block that read a verifier keeps the constants it hands its notice
// and the notice's own detail and hint where it set them from literals; what
// it set from the verifier is masked, on the screen and in the prompts.
TEST_F(SecretsAtRestPgCarriers, ANoticeBesideACredentialKeepsItsConstantsDetailAndHint) {
  if (!begin("cv_u_")) CV_SKIP_OR_FAIL("no PostgreSQL session (run through scripts/services.sh)");
  const std::string reads = "DO $$DECLARE p text; BEGIN p := " + verifier() + "; ";
  const std::vector<std::string> stored =
      first_column("SELECT split_part(" + verifier() + ", '$', 3)");
  ASSERT_EQ(stored.size(), 1u);
  const std::vector<TypedCase> cases = {
      {reads + "RAISE NOTICE 'checked % roles at %', 3, '2025-01-01'; END$$", ""},
      {reads + "RAISE NOTICE 'seen %', p USING DETAIL = 'from the catalogue', HINT = 'look again'; "
               "END$$",
       ""},
      {reads + "RAISE NOTICE 'kept' USING DETAIL = p, HINT = 'h ' || p; END$$", ""},
  };
  expect_errors_readable(admin_, cases, {}, {}, {stored[0], stored[0].substr(10, 16)});
  for (const std::string shown : {
           R"(["NOTICE: checked 3 roles at 2025-01-01"])",
           R"(["NOTICE: seen ***","DETAIL: from the catalogue","HINT: look again"])",
           R"(["NOTICE: kept","DETAIL: ***","HINT: ***"])",
       }) {
    EXPECT_NE(replies_.find(shown), std::string::npos) << shown << "\n" << replies_;
  }
  end();
}

// An INSERT that copies a verifier beside constants it wrote, refused by a
// check and by a key over two columns: the constants stay beside the masked
// verifier.
TEST_F(SecretsAtRestPgCarriers, ARefusedRowBesideACredentialKeepsTheConstantsItWrote) {
  if (!begin("cv_u_")) CV_SKIP_OR_FAIL("no PostgreSQL session (run through scripts/services.sh)");
  const std::string s = scratch_schema(admin_, "cv_mask_places_") + ".";
  run_counted(admin_, "CREATE TABLE " + s + "s8 (a int, b text, x text CHECK (length(x) < 10))");
  run_counted(admin_, "CREATE TABLE " + s + "s9 (a int, b text, x text, PRIMARY KEY (b, x))");
  const std::string from = " FROM pg_authid WHERE rolname = '" + role_ + "'";
  run_counted(admin_, "INSERT INTO " + s + "s9 SELECT 1, 'hello', rolpassword" + from);
  const std::vector<std::string> stored = first_column("SELECT rolpassword" + from);
  ASSERT_EQ(stored.size(), 1u);
  const std::vector<TypedCase> cases = {
      {"INSERT INTO " + s + "s8 SELECT 42, 'hello', rolpassword" + from, ""},
      {"INSERT INTO " + s + "s9 SELECT 2, 'hello', rolpassword" + from, ""},
      {"INSERT INTO " + s + "s8 (x, a) SELECT rolpassword, -7" + from, ""},
  };
  expect_errors_readable(
      admin_, cases, {},
      {"Failing row contains (42, hello, ***).", "Key (b, x)=(hello, ***) already exists.",
       "Failing row contains (-7, ***, ***)."},
      {stored[0], stored[0].substr(30, 16)});
  end(s.substr(0, s.size() - 1));
}

// The hash MariaDB's native plugin stores for `password`: "*" and the
// hexadecimal SHA-1 of its SHA-1, in capitals.
std::string mariadb_native_hash(std::string_view password) {
  unsigned char once[EVP_MAX_MD_SIZE];
  unsigned char twice[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(password.data(), password.size(), once, &size, EVP_sha1(), nullptr);
  EVP_Digest(once, size, twice, &size, EVP_sha1(), nullptr);
  std::string out = "*";
  for (unsigned int at = 0; at < size; ++at) out += fmt::format("{:02X}", twice[at]);
  return out;
}

// An account's password hash read from mysql.user (a column whose name
// tells no credential's word) or a stored password, handed to a variable
// by SET … = (SELECT …) or copied into a table that already existed and
// read from there, in a copy of the copy and through a view over it: each
// refusal and warning that quotes it has it masked, in every place; one
// copied from no credential stays readable.
TEST_F(SecretsAtRest, MariaDbPasswordHashesSetFromAQueryOrCopiedIntoOwnTablesLeaveNoSecret) {
  const auto [config, root] = mariadb_session();
  if (IsSkipped() || HasFailure()) return;
  const std::string database = own_name("cv_mask_hash_copies_");
  const std::string d = database + ".";
  const std::string user = own_name("cv_alice");
  mariadb_fixture(root, database, user);
  ok("disconnect", R"({"sessionId":)" + json_text(root) + "}");
  const std::string hash_of_user =
      "(SELECT authentication_string FROM mysql.user WHERE user = '" + user + "')";
  // A session of its own, whose first statement reads the hash.
  const std::string fresh = session_of(config, env_text("CV_MARIADB_PASSWORD"));
  ASSERT_FALSE(fresh.empty());
  // Rows of `source` copied into a table `copy` made beforehand, then read
  // back: converted, handed to a variable, put under a unique key twice.
  const auto copied = [&](const std::string& copy, const std::string& source) {
    const std::string table = d + copy;
    return std::vector<TypedCase>{
        {"CREATE TABLE " + table + " (x varchar(80))", ""},
        {"INSERT INTO " + table + " " + source, ""},
        {"SELECT x + 0 FROM " + table, ""},
        {"SET sql_mode = (SELECT x FROM " + table + ")", ""},
        {"CREATE TABLE " + table + "u (x varchar(80) UNIQUE)", ""},
        {"INSERT INTO " + table + "u SELECT x FROM " + table, ""},
        {"INSERT INTO " + table + "u SELECT x FROM " + table, ""},
    };
  };
  std::vector<TypedCase> cases = {
      {"SET sql_mode = " + hash_of_user, ""},
      {"SET SESSION sql_mode = 'STRICT_ALL_TABLES'", ""},
  };
  const std::vector<std::vector<TypedCase>> copies = {
      copied("me", "SELECT authentication_string FROM mysql.user WHERE user = '" + user + "'"),
      {
          {"CREATE VIEW " + d + "mcv AS SELECT x AS label FROM " + d + "me", ""},
          {"SELECT label + 0 FROM " + d + "mcv", ""},
          {"SET sql_mode = (SELECT label FROM " + d + "mcv)", ""},
      },
      // What the regular expression library says of a pattern holds no value.
      {
          {"SELECT x REGEXP '(' FROM " + d + "me", ""},
          {"SELECT authentication_string REGEXP '(' FROM mysql.user WHERE user = '" + user + "'",
           ""},
      },
      // A stored password, into a table of no credential's columns.
      copied("pc", "SELECT password FROM " + d + "creds"),
      // A note copied so is the user's to read.
      copied("oc", "SELECT note FROM " + d + "notes"),
  };
  for (const std::vector<TypedCase>& each : copies)
    cases.insert(cases.end(), each.begin(), each.end());
  run_and_explain(fresh, false, cases, true);
  mariadb_setup(fresh, "DROP USER '" + user + "'@'%'");
  mariadb_setup(fresh, "DROP DATABASE " + database);
  ok("disconnect", R"({"sessionId":)" + json_text(fresh) + "}");
  // The hash's and the password's each: from the query, the copy, the view.
  EXPECT_EQ(replied_times("Variable 'sql_mode' can't be set to the value of '***'"), 4u)
      << replies_;
  EXPECT_EQ(replied_times("Duplicate entry '***' for key 'x'"), 2u) << replies_;
  EXPECT_EQ(replied_times("Truncated incorrect DOUBLE value: '***'"), 3u) << replies_;
  EXPECT_EQ(replied_times("Regex error 'missing closing parenthesis at offset 1'"), 2u) << replies_;
  // A warning, which no question to the assistant is about.
  EXPECT_EQ(replied_times("Truncated incorrect DOUBLE value: 'keptNote9'"), 1u) << replies_;
  expect_shown_and_no_secret({"Variable 'sql_mode' can't be set to the value of 'keptNote9'",
                              "Duplicate entry 'keptNote9' for key 'x'"});
  const std::string hash = mariadb_native_hash(kLowPassword);
  std::string lower = hash;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  expect_nowhere(places_and_prompts(), {hash.substr(1), lower.substr(1)});
}

// What a procedure the user may run but not read wrote into her own table
// (a password hash, a stored password) is masked where a later statement
// of the session hands it to a variable; in a later session the hash is
// still masked by its shape alone, and a table the call left alone keeps
// its values readable.
TEST_F(SecretsAtRest, MariaDbWhatHiddenProceduresWroteIntoOwnTablesLeavesNoSecret) {
  const auto [config, root] = mariadb_session();
  if (IsSkipped() || HasFailure()) return;
  const std::string database = own_name("cv_mask_hidden_writes_");
  const std::string d = database + ".";
  const std::string user = own_name("cv_alice");
  mariadb_fixture(root, database, user);
  mariadb_setup(root, "CREATE TABLE " + d + "lg (id int, note text)");
  mariadb_setup(root, "CREATE PROCEDURE " + d + "hp3() SQL SECURITY DEFINER BEGIN INSERT INTO " +
                          d + "lg SELECT 7, authentication_string FROM mysql.user WHERE user = '" +
                          user + "'; INSERT INTO " + d + "lg SELECT 8, password FROM " + d +
                          "creds; END");
  // The server keeps a table's last change in whole seconds: the rows of
  // the set-up are older than the call by one.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  const std::string alice = mariadb_user_session(database, user);
  ASSERT_FALSE(alice.empty());
  const std::string alices = connection_id_;
  run_and_explain(alice, false,
                  {
                      {"CALL hp3()", ""},
                      {"SET sql_mode = (SELECT note FROM lg WHERE id = 7)", ""},
                      {"SET sql_mode = (SELECT note FROM lg WHERE id = 8)", ""},
                      {"SET sql_mode = (SELECT MAX(note) FROM lg)", ""},
                      {"SET time_zone = (SELECT note FROM lg WHERE id = 8)", ""},
                      {"SET lc_time_names = (SELECT note FROM lg WHERE id = 8)", ""},
                      {"SET time_zone = (SELECT note FROM notes)", ""},
                      {"SET sql_mode = (SELECT note FROM notes)", ""},
                  },
                  true);
  ok("disconnect", R"({"sessionId":)" + json_text(alice) + "}");
  const std::string hash = mariadb_native_hash(kLowPassword);
  EXPECT_EQ(replied_times("Variable 'sql_mode' can't be set to the value of '***'"), 3u)
      << replies_;
  for (const std::string masked :
       {"Unknown or incorrect time zone: '***'", "Unknown locale: '***'"})
    EXPECT_EQ(replied_times(masked), 1u) << masked << "\n" << replies_;
  expect_shown_and_no_secret({"Variable 'sql_mode' can't be set to the value of 'keptNote9'",
                              "Unknown or incorrect time zone: 'keptNote9'"});
  expect_nowhere(places_and_prompts(), {hash.substr(1)});
  // A later session of the connection knows the tables the call changed,
  // the plain copy too.
  ai_.reset();
  replies_.clear();
  const CommandOutcome again = call("connect", R"({"connectionId":)" + json_text(alices) + "}");
  ASSERT_TRUE(again.ok) << again.json;
  const std::string later = json::parse(again.json)->find("session_id")->as_string();
  run_and_explain(later, false,
                  {
                      {"SET sql_mode = (SELECT note FROM lg WHERE id = 7)", ""},
                      {"SELECT CAST(note AS INT) FROM lg WHERE id = 7", ""},
                      {"SET sql_mode = (SELECT note FROM lg WHERE id = 8)", ""},
                  },
                  true);
  ok("disconnect", R"({"sessionId":)" + json_text(later) + "}");
  mariadb_setup(root, "DROP USER '" + user + "'@'%'");
  mariadb_setup(root, "DROP DATABASE " + database);
  ok("disconnect", R"({"sessionId":)" + json_text(root) + "}");
  EXPECT_EQ(replied_times("Variable 'sql_mode' can't be set to the value of '***'"), 2u)
      << replies_;
  EXPECT_EQ(replied_times("Truncated incorrect INTEGER value: '***'"), 1u) << replies_;
  expect_nowhere(places_and_prompts(), {hash.substr(1), "Qz1secretA"});
}

// A stored hash or verifier typed as a value of a statement that names no
// credential (compared, cast, measured) is masked in the history, the
// store's files and both prompts as a credential's literal is; a 40-digit
// id without the star and base64 of another length stay readable.
TEST_F(SecretsAtRest, PostgresStoredShapesTypedAsValuesLeaveNoSecret) {
  const std::string config = postgres_config();
  if (config.empty()) CV_SKIP_OR_FAIL("CV_PG_PORT is not set (run through scripts/services.sh)");
  const std::string digest = "b00f9fbe1fd3f065b067501ca838db5e";
  const std::string keys =
      "vDok2Wy1Eo2EdXgXbvTh7vloKPVqDKMzF+7ETu6EGVE=:lJUyg2wJyMuwtAWq3Rk7PqtcykCU5S/QnT0aBcDeFgY=";
  const std::string plain =
      "SELECT '5E2B4C8A11F0D7C3926A4B1E0C7D3F8A6B2E9D41' AS id, "
      "'ofzkNjhU/4iM/0uOeHXWAMJoI5BBKoz3mzfQsRFIsA==' AS b";
  expect_only_secrets_masked(
      config, "",
      {{"SELECT 'md5" + digest + "'::int", digest},
       {"SELECT length('SCRAM-SHA-256$4096:mwDhQk3vTq9Zb1Lp0sXyAA==$" + keys + "')",
        keys.substr(0, 24)},
       {plain, ""}},
      {"SELECT '***'::int", "SELECT length('***')", plain});
}

// MariaDB's stored hashes typed as values, and as the names of a table and
// a column, are masked in the history, the store's files and the prompts,
// the schema the assistant is sent among them.
TEST_F(SecretsAtRest, MariaDbStoredShapesTypedAsValuesOrNamesLeaveNoSecret) {
  const std::string config = mariadb_config();
  if (config.empty()) CV_SKIP_OR_FAIL("no MariaDB test server (run through scripts/services.sh)");
  const std::string root = session_of(config, env_text("CV_MARIADB_PASSWORD"));
  ASSERT_FALSE(root.empty());
  const std::string native = "934D5C4727719DA64253C25C6905D46DF1F3645E";
  const std::string ed25519 = "LXEWQrcmsEQBYnyp+6wy9chTD7GQPMTbAiWHF5IaSIE";
  const std::string database = own_name("cv_mask_stored_");
  const std::string d = database + ".";
  const std::string plain =
      "SELECT user FROM " + d + "c1 WHERE a = '5E2B4C8A11F0D7C3926A4B1E0C7D3F8A6B2E9D41'";
  mariadb_setup(root, "CREATE DATABASE " + database);
  mariadb_setup(root, "CREATE TABLE " + d + "c1 (user varchar(20), a varchar(60))");
  mariadb_setup(root,
                "CREATE TABLE " + d + "`*" + native + "` (`" + ed25519 + "` int, kept_beside int)");
  ok("disconnect", R"({"sessionId":)" + json_text(root) + "}");
  // A session on the database, whose schema the prompts carry.
  std::string on_database = config;
  on_database.replace(on_database.find(R"("database":"")"), 13,
                      R"("database":)" + json_text(database));
  const std::string session = session_of(on_database, env_text("CV_MARIADB_PASSWORD"));
  ASSERT_FALSE(session.empty());
  // The rows selected are the data asked for: only errors are gathered.
  run_and_explain(
      session, false,
      {{"SELECT user FROM " + d + "c1 WHERE a = '*" + native + "'", native},
       {"SELECT user FROM " + d + "c1 WHERE a = '6f8c114b58f2ce9e'", "6f8c114b58f2ce9e"},
       {"SELECT `" + ed25519 + "` FROM " + d + "`*" + native + "`", ed25519},
       {plain, ""}},
      true);
  replies_ += call("ai_ask", R"({"sessionId":)" + json_text(session) +
                                 R"(,"request":{"task":"summarize_schema"}})")
                  .json;
  mariadb_setup(session, "DROP DATABASE " + database);
  ok("disconnect", R"({"sessionId":)" + json_text(session) + "}");
  expect_kept_everywhere({"c1 WHERE a = '***'", "SELECT `***` FROM " + d + "`***`", plain});
  const auto all = places_and_prompts();
  EXPECT_NE(joined_place(all, "prompts").find("kept_beside"), std::string::npos)
      << "the table's other column is sent";
  expect_nowhere(all, {native, ed25519, "6f8c114b58f2ce9e"});
}

// Literals beside a credential's words (a value ending in "-password", a
// format's name after it) and credential statements built from a
// concatenation or around a keyword a variable holds, run on the server:
// the history, the store's files and both prompts hold the one statement,
// its quotes intact and only the secret's characters replaced.
TEST_F(SecretsAtRest, PostgresLiteralsBesideACredentialAndBuiltStatementsKeepTheirText) {
  const std::string config = postgres_config();
  if (config.empty()) CV_SKIP_OR_FAIL("CV_PG_PORT is not set (run through scripts/services.sh)");
  const std::string plain_pair = "SELECT 'reset-password', 'plain'";
  const std::string typed = "CREATE TYPE cv_mask_mood_" + std::to_string(::getpid()) +
                            " AS ENUM ('forgot-password', 'plain')";
  const std::string encoded = "SELECT encode('new-password'::bytea, 'base64')";
  expect_only_secrets_masked(
      config, "",
      {
          {plain_pair, ""},
          {typed, ""},
          {encoded, ""},
          // Its result, the statement built, is the data asked for: its length alone is shown.
          {"SELECT length(concat('ALTER ROLE cv_mask_nou PASSWORD ''', 'Cc16xQq', ''''))",
           "Cc16xQq"},
          {"DO $$BEGIN EXECUTE concat('ALTER ROLE cv_mask_nou PASSWORD ''', 'Cc14xQq', ''''); "
           "END$$",
           "Cc14xQq"},
          {"DO $$DECLARE k text := 'PASSWORD'; BEGIN EXECUTE 'ALTER ROLE cv_mask_nou ' || k || "
           "' ''Cc15xQq'''; END$$",
           "Cc15xQq"},
      },
      {
          plain_pair,
          typed,
          encoded,
          "SELECT length(concat('ALTER ROLE cv_mask_nou PASSWORD ''', '***', ''''))",
          "EXECUTE concat('ALTER ROLE cv_mask_nou PASSWORD ''', '***', ''''); END$$",
          "EXECUTE 'ALTER ROLE cv_mask_nou ' || k || '***'; END$$",
      });
}

// A row refused, or a RAISE's text, of a statement reading a copy of the
// role verifiers: the verifier's field is masked and every other field
// stays, the role's name and the statement's own constants among them.
TEST_F(SecretsAtRest, PostgresRefusedRowsAndRaisesOfACopiedVerifierMaskOnlyItsField) {
  const auto [config, session] = postgres_session();
  if (IsSkipped() || HasFailure()) return;
  const std::string s = scratch_schema(session, "cv_mask_fields_") + ".";
  const std::string role = own_name("cv_mask_fr_");
  const auto run = [&](const std::string& sql) { run_counted(session, sql); };
  run("DROP ROLE IF EXISTS " + role);
  run("CREATE ROLE " + role + " PASSWORD 'Fr1xQqPw'");
  run("CREATE TABLE " + s + "copy AS SELECT rolname, rolpassword FROM pg_authid WHERE rolname = '" +
      role + "'");
  run("CREATE VIEW " + s + "v AS SELECT rolname AS n, rolpassword AS k FROM " + s + "copy");
  run("CREATE TABLE " + s + "nn (n text, p text, q text NOT NULL)");
  run("CREATE TABLE " + s + "chk (n text, p text CHECK (length(p) < 10))");
  run("CREATE FUNCTION " + s +
      "boom(t text, u text) RETURNS int LANGUAGE plpgsql AS $$BEGIN RAISE EXCEPTION 'value % for "
      "role %', t, u; END$$");
  run("CREATE FUNCTION " + s +
      "saw() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN RAISE EXCEPTION 'trigger saw % for %', "
      "NEW.rolpassword, NEW.rolname; END$$");
  run("CREATE TRIGGER t BEFORE UPDATE ON " + s + "copy FOR EACH ROW EXECUTE FUNCTION " + s +
      "saw()");
  const std::string where = " FROM " + s + "v WHERE n = '" + role + "'";
  const std::vector<TypedCase> cases = {
      {"INSERT INTO " + s + "nn SELECT n, 'x', NULL" + where, ""},
      {"INSERT INTO " + s + "nn SELECT n, k, NULL" + where, ""},
      {"INSERT INTO " + s + "chk SELECT n, k" + where, ""},
      {"SELECT " + s + "boom(k, 'literal-role')" + where, ""},
      {"SELECT " + s + "boom('md5 checksum', n)" + where, ""},
      {"UPDATE " + s + "copy SET rolname = rolname WHERE rolname = '" + role + "'", ""},
  };
  expect_errors_readable(session, cases,
                         {"value *** for role literal-role", "value md5 checksum for role " + role,
                          "trigger saw *** for " + role},
                         {"Failing row contains (" + role + ", x, null).",
                          "Failing row contains (" + role + ", ***, null).",
                          "Failing row contains (" + role + ", ***)."},
                         {"SCRAM-SHA-256$", "Fr1xQqPw"});
  const std::string again = session_of(config, "");
  run_counted(again, "DROP SCHEMA " + s.substr(0, s.size() - 1) + " CASCADE");
  run_counted(again, "DROP ROLE " + role);
  ok("disconnect", R"({"sessionId":)" + json_text(again) + "}");
}

// The session's saved password and stored hashes written as the members of
// an ENUM and a SET, and a column named as a credential clause, are masked
// in the schema the assistant is sent, the other members and columns kept;
// the saved password as a back-quoted table name is masked in the history
// and the store's files.
TEST_F(SecretsAtRest, MariaDbSavedPasswordAsAnEnumMemberOrAQuotedNameLeavesNoSecret) {
  const std::string config = mariadb_config();
  if (config.empty()) CV_SKIP_OR_FAIL("no MariaDB test server (run through scripts/services.sh)");
  const std::string saved = env_text("CV_MARIADB_PASSWORD");
  ASSERT_GE(saved.size(), 6u);
  const std::string root = session_of(config, saved);
  ASSERT_FALSE(root.empty());
  const std::string native = "934D5C4727719DA64253C25C6905D46DF1F3645E";
  const std::string ed25519 = "Ry9ip6rJgO7xDP4USXYFgN9bWgu8zFCwHv5HrVGXtuw";
  const std::string database = own_name("cv_mask_enum_");
  const std::string d = database + ".";
  mariadb_setup(root, "CREATE DATABASE " + database);
  ok("disconnect", R"({"sessionId":)" + json_text(root) + "}");
  std::string on_database = config;
  on_database.replace(on_database.find(R"("database":"")"), 13,
                      R"("database":)" + json_text(database));
  const std::string session = session_of(on_database, saved);
  ASSERT_FALSE(session.empty());
  run_and_explain(
      session, false,
      {{"CREATE TABLE " + d + "e1 (k ENUM('*" + native + "', '" + saved +
            "', 'plain_member'), s SET('" + ed25519 + "', 'x_member'))",
        saved},
       {"CREATE TABLE " + d + "`" + saved + "` (x int)", saved},
       {"CREATE TABLE " + d + "e2 (`IDENTIFIED BY 'SEKRETcol'` int, kept_col int)", "SEKRETcol"}});
  replies_ += call("ai_ask", R"({"sessionId":)" + json_text(session) +
                                 R"(,"request":{"task":"summarize_schema"}})")
                  .json;
  mariadb_setup(session, "DROP DATABASE " + database);
  ok("disconnect", R"({"sessionId":)" + json_text(session) + "}");
  expect_kept_everywhere({"CREATE TABLE " + d + "`***` (x int)"});
  const auto all = places_and_prompts();
  const std::string prompts = joined_place(all, "prompts");
  for (const char* member : {"'plain_member'", "'x_member'", "kept_col"}) {
    EXPECT_NE(prompts.find(member), std::string::npos) << member << " is sent: " << prompts;
  }
  expect_nowhere(all, {saved, native, ed25519});
}

// A call refused for want of the right to run it names the account that
// asked, the session's own: the name stays on screen, in the history, the
// store's files and the explain-error prompt; its password nowhere.
TEST_F(SecretsAtRest, MariaDbARefusedCallKeepsTheAccountItNames) {
  const auto [config, session] = mariadb_session();
  if (IsSkipped() || HasFailure()) return;
  const std::string database = own_name("cv_mask_deny_");
  const std::string d = database + ".";
  const std::string user = own_name("cv_mask_dn");
  mariadb_setup(session, "DROP DATABASE IF EXISTS " + database);
  mariadb_setup(session, "CREATE DATABASE " + database);
  mariadb_setup(session, "CREATE PROCEDURE " + d + "hid() SELECT 1");
  mariadb_setup(session, "CREATE USER '" + user + "'@'%' IDENTIFIED BY 'Dn4LowUser9'");
  const std::string low =
      session_of(signed_in_config("mariadb", env_text("CV_MARIADB_PORT"), "", user), "Dn4LowUser9");
  ASSERT_FALSE(low.empty());
  expect_errors_readable(
      low, {{"CALL " + d + "hid()", ""}},
      {"execute command denied to user '" + user + "'@'%' for routine '" + d + "hid'"}, {},
      {"Dn4LowUser9"});
  mariadb_setup(session, "DROP USER '" + user + "'@'%'");
  mariadb_setup(session, "DROP DATABASE " + database);
  ok("disconnect", R"({"sessionId":)" + json_text(session) + "}");
}

// Copies of an account's stored hash in forms no shape tells (its base64,
// its hexadecimal, the hash without its star) made in one run are masked
// where a later run hands them to a variable: on the saved connection that
// made them and on another saved connection to the same server. A value
// copied from no credential stays readable.
TEST_F(SecretsAtRest, MariaDbCopiesOfAHashStayMaskedAfterARestartAndFromAnotherConnection) {
  const auto [config, root] = mariadb_session();
  if (IsSkipped() || HasFailure()) return;
  const std::string maker = connection_id_;
  const std::string database = own_name("cv_mask_copies_later_");
  const std::string d = database + ".";
  const std::string user = own_name("cv_alice");
  mariadb_fixture(root, database, user);
  mariadb_setup(root, "CREATE TABLE " + d + "c2 (id int PRIMARY KEY, note varchar(200))");
  mariadb_setup(root, "CREATE TABLE " + d + "c3 (id int PRIMARY KEY, note varchar(200))");
  const std::string of_user = " FROM mysql.user WHERE user = '" + user + "'";
  const std::array<std::string_view, 3> forms = {"TO_BASE64(authentication_string)",
                                                 "HEX(authentication_string)",
                                                 "SUBSTRING(authentication_string, 2)"};
  for (std::size_t at = 0; at < forms.size(); ++at) {
    mariadb_setup(root, "INSERT INTO " + d + "c2 SELECT " + std::to_string(at + 1) + ", " +
                            std::string(forms[at]) + of_user);
  }
  mariadb_setup(root, "INSERT INTO " + d + "c3 SELECT 1, note FROM " + d + "notes");
  ok("disconnect", R"({"sessionId":)" + json_text(root) + "}");
  ASSERT_NO_FATAL_FAILURE(restart());
  const std::vector<TypedCase> cases = {
      {"SET time_zone = (SELECT note FROM " + d + "c2 WHERE id = 1)", ""},
      {"SET time_zone = (SELECT note FROM " + d + "c2 WHERE id = 2)", ""},
      {"SET time_zone = (SELECT note FROM " + d + "c2 WHERE id = 3)", ""},
      {"SET time_zone = (SELECT note FROM " + d + "c3 WHERE id = 1)", ""},
  };
  // The first run kept its secrets in memory alone: the password is entered again.
  ok("save_connection",
     R"({"draft":{"id":)" + json_text(maker) +
         R"(,"name":"probe","folder_id":null,"environment":"Local","favorite":false,"config":)" +
         config + R"(,"password":{"action":"set","value":)" +
         json_text(env_text("CV_MARIADB_PASSWORD")) + R"(},"ssh_secrets":[]}})");
  const std::string same = reconnect(maker);
  ASSERT_FALSE(same.empty());
  run_and_explain(same, false, cases, true);
  ok("disconnect", R"({"sessionId":)" + json_text(same) + "}");
  const std::string other = session_of(config, env_text("CV_MARIADB_PASSWORD"));
  ASSERT_FALSE(other.empty());
  run_and_explain(other, false, cases, true);
  mariadb_setup(other, "DROP USER '" + user + "'@'%'");
  mariadb_setup(other, "DROP DATABASE " + database);
  ok("disconnect", R"({"sessionId":)" + json_text(other) + "}");
  EXPECT_EQ(replied_times("Unknown or incorrect time zone: '***'"), 6u) << replies_;
  EXPECT_EQ(replied_times("Unknown or incorrect time zone: 'keptNote9'"), 2u) << replies_;
  const std::string hash = mariadb_native_hash(kLowPassword);
  std::string hex = hex_of(hash);
  std::transform(hex.begin(), hex.end(), hex.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  expect_nowhere(places_and_prompts(),
                 {hash.substr(1), base64_encode(hash).substr(0, 40), hex.substr(0, 40)});
}

// An error the assistant is asked about, as the caller hands it over (pasted,
// or from a path that masked nothing), has the stored hashes and verifiers
// in it masked, and the session's saved password; its own words stay.
TEST_F(SecretsAtRest, AnErrorAskedAboutLosesTheStoredShapesAndTheSavedPasswordInIt) {
  const auto [config, session] = mariadb_session();
  if (IsSkipped() || HasFailure()) return;
  const std::string native = "*934D5C4727719DA64253C25C6905D46DF1F3645E";
  const std::string ed25519 = "Ry9ip6rJgO7+DP4USXYFgN9bWgu8/FCwHv5HrVG/tuw";
  const std::string md5 = "md5b00f9fbe1fd3f065b067501ca838db5e";
  const std::string scram =
      "SCRAM-SHA-256$4096:VxiCBphsj9Oo/6eMRQUz1A==$tT63KLr8oIfAnJ7CTR/MQp0UGCR4TOb1fh3nEpZYy18=:"
      "uqWvbHJnS2vutdWhu7WoBMehcKBBoFdzkXJfp8f3hoU=";
  const std::string saved = env_text("CV_MARIADB_PASSWORD");
  struct Asked {
    std::string error;
    std::string sent;
  };
  const std::vector<Asked> cases = {
      {"Duplicate entry '" + native + "' for key 'PRIMARY' and " + ed25519,
       "Duplicate entry '***' for key 'PRIMARY' and ***"},
      {"Unknown or incorrect time zone: '" + md5 + "'", "Unknown or incorrect time zone: '***'"},
      {"Unknown or incorrect time zone: '" + scram + "'", "Unknown or incorrect time zone: '***'"},
      {"Unknown or incorrect time zone: '" + saved + "'", "Unknown or incorrect time zone: '***'"},
      {"Unknown or incorrect time zone: '5E2B4C8A11F0D7C3926A4B1E0C7D3F8A6B2E9D41'",
       "Unknown or incorrect time zone: '5E2B4C8A11F0D7C3926A4B1E0C7D3F8A6B2E9D41'"},
  };
  ASSERT_TRUE(call("ai_set_key", R"({"provider":"custom","key":"sk-probe-1"})").ok);
  ok("save_settings",
     R"({"settings":{"ai_enabled":true,"ai_provider":"custom","ai_model":"fake-chat",)"
     R"("ai_endpoint":)" +
         json_text(ai_.base() + "/v1") + "}}");
  for (const Asked& c : cases) {
    SCOPED_TRACE(c.error);
    const std::string request = R"({"task":"explain_error","sql":"SET time_zone = @tz","error":)" +
                                json_text(c.error) + "}";
    const CommandOutcome asked =
        call("ai_ask", R"({"sessionId":)" + json_text(session) + R"(,"request":)" + request + "}");
    EXPECT_TRUE(asked.ok) << asked.json;
    const std::vector<std::string> prompts = each_prompt();
    ASSERT_FALSE(prompts.empty());
    EXPECT_NE(prompts.back().find("Error: " + c.sent), std::string::npos) << prompts.back();
  }
  ok("disconnect", R"({"sessionId":)" + json_text(session) + "}");
  expect_nowhere(places_and_prompts(),
                 {native.substr(1), ed25519, md5.substr(3), scram.substr(20, 30), saved});
}

}  // namespace
}  // namespace cv::app
