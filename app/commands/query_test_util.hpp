// Commands over real SQLite sessions for the query, explorer and table
// tests: saved connections to one database file in the test's folder,
// opened through the connect command.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/commands/command_test_util.hpp"
#include "core/conn_config.hpp"
#include "core/json/value.hpp"
#include "core/records/connection_draft.hpp"
#include "store/local_store.hpp"

namespace cv::app::testing {

// A connection to the test services' PostgreSQL (database postgres, user
// postgres, no TLS), or none when they do not run (CV_PG_PORT unset).
inline std::optional<ConnectionDraft> test_postgres_draft(std::string name) {
  const char* port = std::getenv("CV_PG_PORT");
  if (port == nullptr || *port == '\0') return std::nullopt;
  const char* host = std::getenv("CV_PG_HOST");
  ConnectionDraft draft;
  draft.name = std::move(name);
  draft.config.engine = EngineKind::postgres;
  draft.config.host = host != nullptr && *host != '\0' ? host : "127.0.0.1";
  draft.config.port = static_cast<std::uint16_t>(std::stoi(port));
  draft.config.database = "postgres";
  draft.config.username = "postgres";
  draft.config.ssl_mode = SslMode::disable;
  return draft;
}

// A connection to the test services' MariaDB (CV_MARIADB_HOST, _PORT and
// _USER, no TLS; its password is CV_MARIADB_PASSWORD), or none when they do
// not run.
inline std::optional<ConnectionDraft> test_mariadb_draft(std::string name) {
  const char* host = std::getenv("CV_MARIADB_HOST");
  const char* port = std::getenv("CV_MARIADB_PORT");
  if (host == nullptr || *host == '\0' || port == nullptr || *port == '\0') return std::nullopt;
  const char* user = std::getenv("CV_MARIADB_USER");
  ConnectionDraft draft;
  draft.name = std::move(name);
  draft.config.engine = EngineKind::mariadb;
  draft.config.host = host;
  draft.config.port = static_cast<std::uint16_t>(std::stoi(port));
  draft.config.username = user != nullptr ? user : "";
  draft.config.ssl_mode = SslMode::disable;
  return draft;
}

// A request for the superuser postgres of the test services' PostgreSQL
// (CV_PG_HOST, CV_PG_PORT) on its database postgres, TLS off; none when
// CV_PG_PORT is unset.
inline std::optional<ConnectRequest> pg_superuser_request() {
  std::optional<ConnectionDraft> draft = test_postgres_draft("");
  if (!draft) return std::nullopt;
  ConnectRequest request;
  request.config = std::move(draft->config);
  return request;
}

// The display text of a page cell as run_sql answers it (bytes as "\x" and
// the hex digits of their head); none for NULL or a cell without a value.
inline std::optional<std::string> page_text(const json::Value& cell) {
  const std::string kind = cell.find("kind")->as_string();
  if (kind == "null") return std::nullopt;
  if (kind == "bool") return std::string(cell.find("value")->as_bool() ? "true" : "false");
  if (kind == "binary") return "\\x" + cell.find("head_hex")->as_string();
  const json::Value* value = cell.find("value");
  if (value == nullptr || value->is_null()) return std::nullopt;
  return value->as_string();
}

// A CSV of FORCE_QUOTE * rows: a quoted field is a value, an unquoted empty
// one NULL.
inline std::vector<std::vector<std::optional<std::string>>> read_forced_csv(const std::string& text) {
  std::vector<std::vector<std::optional<std::string>>> rows(1);
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '"') {
      std::string value;
      ++i;
      while (i < text.size()) {
        if (text[i] == '"' && i + 1 < text.size() && text[i + 1] == '"') {
          value += '"';
          i += 2;
        } else if (text[i] == '"') {
          ++i;
          break;
        } else {
          value += text[i++];
        }
      }
      rows.back().emplace_back(std::move(value));
    } else {
      rows.back().emplace_back(std::nullopt);
    }
    if (i < text.size() && text[i] == ',') {
      ++i;
      if (i >= text.size() || text[i] == '\n') rows.back().emplace_back(std::nullopt);
    }
    if (i < text.size() && text[i] == '\n') {
      ++i;
      if (i < text.size()) rows.emplace_back();
    }
  }
  if (rows.back().empty()) rows.pop_back();
  return rows;
}

struct SqliteCommands {
  // A saved SQLite connection to the shared database file.
  std::string add_connection(const std::string& name, Environment environment, bool read_only) {
    ConnectionDraft draft;
    draft.name = name;
    draft.environment = environment;
    draft.config.engine = EngineKind::sqlite;
    draft.config.database = (commands.fixture.folder.path() / "data.db").string();
    draft.config.read_only = read_only;
    auto saved = commands.fixture.state->store()->insert_connection(draft, false, {});
    if (!saved) {
      ADD_FAILURE() << saved.error().message;
      return {};
    }
    return saved->id;
  }

  // A saved connection of any engine, its password (if any) in the secret
  // store.
  std::string save_connection(const ConnectionDraft& draft, const std::optional<std::string>& password) {
    auto& state = *commands.fixture.state;
    auto saved = state.store()->insert_connection(draft, password.has_value(), {});
    if (!saved) {
      ADD_FAILURE() << saved.error().message;
      return {};
    }
    if (password) {
      EXPECT_TRUE(state.secrets()->set(saved->id, *password));
    }
    return saved->id;
  }

  // The id of a new session of the connection.
  std::string open(const std::string& connection_id) {
    json::Value info = ok("connect", R"({"connectionId":")" + connection_id + R"("})");
    const json::Value* id = info.find("session_id");
    if (id == nullptr) {
      ADD_FAILURE() << "no session id";
      return {};
    }
    return id->as_string();
  }

  std::string open_local() { return open(add_connection("Local DB", Environment::local, false)); }

  // The answer of a command that must succeed, parsed.
  json::Value ok(std::string_view name, const std::string& args) {
    CommandOutcome outcome = commands.call(name, args);
    EXPECT_TRUE(outcome.ok) << name << ": " << outcome.json;
    auto value = json::parse(outcome.json);
    if (!value) {
      ADD_FAILURE() << outcome.json;
      return {};
    }
    return std::move(*value);
  }

  static std::string quoted(std::string_view text) {
    std::string out;
    json::append_quoted(out, text);
    return out;
  }

  static std::string run_args(const std::string& session, std::string_view sql,
                              std::string_view confirmation = "null") {
    return R"({"sessionId":")" + session + R"(","sql":)" + quoted(sql) +
           R"(,"params":[],"confirmation":)" + std::string(confirmation) + "}";
  }

  // Runs `sql` through run_sql with `confirmation`; a statement that fails
  // fails the test.
  void run_ok(const std::string& session, std::string_view sql, std::string_view confirmation = "null") {
    const json::Value reply = ok("run_sql", run_args(session, sql, confirmation));
    for (const auto& outcome : reply.find("value")->find("outcomes")->as_array()) {
      EXPECT_TRUE(outcome.find("error")->is_null()) << sql << ": " << json::to_json(outcome);
    }
  }

  // The display text of the first cell of a read through run_sql.
  std::string scalar(const std::string& session, std::string_view sql) {
    json::Value reply = ok("run_sql", run_args(session, sql));
    const json::Value* value = reply.find("value");
    if (value == nullptr || value->find("outcomes")->as_array().empty()) return "<no outcome>";
    return first_cell(value->find("outcomes")->as_array().front());
  }

  // scalar, read again every 20 ms until it answers `want` or `within` has
  // passed: the last answer. A server lets go of an ended statement a
  // moment after its client was told.
  std::string scalar_settled(const std::string& session, std::string_view sql, std::string_view want,
                             std::chrono::milliseconds within) {
    const auto until = std::chrono::steady_clock::now() + within;
    std::string seen = scalar(session, sql);
    while (seen != want && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      seen = scalar(session, sql);
    }
    return seen;
  }

  // The display text of an outcome's first cell, or its error as JSON.
  static std::string first_cell(const json::Value& outcome) {
    if (!outcome.find("error")->is_null()) return json::to_json(*outcome.find("error"));
    const auto& rows = outcome.find("result")->find("rows")->as_array();
    if (rows.empty()) return "<no row>";
    const json::Value& cell = rows.front().as_array().front();
    const json::Value* text = cell.find("value");
    return text == nullptr ? json::to_json(cell) : text->as_string();
  }

  // The newest `count` history entries once the run's detached writes have
  // stored them; fewer when they do not arrive within ten seconds.
  std::vector<store::HistoryEntry> history(std::size_t count) {
    store::HistoryQuery query;
    query.limit = 500;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      auto listed = commands.fixture.state->store()->list_history(query);
      if (!listed) {
        ADD_FAILURE() << listed.error().message;
        return {};
      }
      if (listed->entries.size() >= count || std::chrono::steady_clock::now() > give_up) {
        return std::move(listed->entries);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  CommandFixture commands;
};

// The errors of statements run in `session` past any confirmation, as the
// editor runs a script; empty when all ran.
inline std::string script_errors(SqliteCommands& db, const std::string& session, const std::string& sql) {
  json::Value reply =
      db.ok("run_sql", SqliteCommands::run_args(session, sql, R"({"acknowledged":true,"typed_name":null})"));
  const json::Value* value = reply.find("value");
  if (value == nullptr) return json::to_json(reply);
  std::string errors;
  for (const auto& outcome : value->find("outcomes")->as_array()) {
    if (!outcome.find("error")->is_null()) errors += json::to_json(*outcome.find("error")) + "\n";
  }
  return errors;
}

// One character of each Unicode plane, U+FFFD and the last code point.
inline std::string every_plane() {
  std::string out;
  for (const char* cp : {"\xC3\xA9", "\xE2\x82\xAC", "\xEF\xBF\xBD", "\xF0\x9F\x98\x80",
                         "\xF0\xA0\x80\x80", "\xF0\xB0\x80\x80", "\xF1\x80\x80\x80",
                         "\xF3\xA0\x80\x81", "\xF3\xB0\x80\x80", "\xF4\x8F\xBF\xBF"}) {
    out += cp;
  }
  return out;
}

// Every control character but NUL, and DEL.
inline std::string every_control() {
  std::string out;
  for (int c = 1; c < 32; ++c) out.push_back(static_cast<char>(c));
  return out + "\x7F";
}


}  // namespace cv::app::testing
