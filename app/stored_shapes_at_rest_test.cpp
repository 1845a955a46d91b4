// Stored password hashes and verifiers that a statement builds from pieces,
// encodes or hides in an executable comment, run through run_sql against
// the real PostgreSQL and MariaDB of the test services: masked in the
// history, the store's files (its -wal among them) and the "explain this
// query" prompt, by the shapes of the session's own engine alone; and the
// editor's text kept for a connection's tabs masked the same way.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "app/dispatcher.hpp"
#include "app/setup.hpp"
#include "app/state/state_test_util.hpp"
#include "core/base64.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"
#include "core/testing/service_test_env.hpp"
#include "tests/fakes/ai_provider_fake.hpp"

namespace cv::app {
namespace {

using cv::testing::env_text;

std::string json_text(std::string_view text) {
  std::string out;
  json::append_quoted(out, text);
  return out;
}

std::string hex_of(std::string_view text) {
  std::string out;
  for (const char c : text) out += fmt::format("{:02x}", static_cast<unsigned char>(c));
  return out;
}

std::string strings_of(const json::Value& value) {
  std::string out;
  if (value.is_string()) out += value.as_string() + "\n";
  for (const json::Value& item : value.as_array()) out += strings_of(item);
  for (const auto& member : value.as_object()) out += strings_of(member.value);
  return out;
}

// A statement and what must be gone from everywhere it is kept (pieces of
// a stored shape), or, with none, the statement kept as typed.
struct ShapeCase {
  std::string sql;
  std::vector<std::string> gone;
};

class StoredShapesAtRest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_dir_ = folder_.path() / "data";
    start();
  }

  void start() {
    auto running = setup_app({.data_dir = data_dir_,
                              .identifier = "app.corvalith.desktop",
                              .memory_secrets = true,
                              .emit = {}});
    ASSERT_TRUE(running.has_value()) << running.error().message;
    running_ = std::move(*running);
  }

  json::Value ok(std::string_view name, const std::string& args) {
    const CommandRow* row = find_command(name);
    if (row == nullptr) {
      ADD_FAILURE() << "no command " << name;
      return {};
    }
    const CommandOutcome outcome = run_command(*running_.app, *row, name, args);
    EXPECT_TRUE(outcome.ok) << name << ": " << outcome.json;
    auto value = json::parse(outcome.json);
    if (!value) return {};
    return std::move(*value);
  }

  // A session of a new saved connection (empty: the service is missing,
  // the test skipped, or failed under CI).
  std::string session_of(const std::string& config, const std::string& password) {
    const json::Value saved = ok(
        "save_connection",
        R"({"draft":{"name":"shapes","folder_id":null,"environment":"Local","favorite":false,"config":)" +
            config + R"(,"password":{"action":"set","value":)" + json_text(password) +
            R"(},"ssh_secrets":[]}})");
    const json::Value* id = saved.find("id");
    if (id == nullptr) return {};
    connection_id_ = id->as_string();
    const json::Value info = ok("connect", R"({"connectionId":)" + json_text(connection_id_) + "}");
    const json::Value* session = info.find("session_id");
    return session != nullptr ? session->as_string() : std::string();
  }

  static void skip_or_fail(std::string_view reason) { CV_SKIP_OR_FAIL(reason); }

  std::string postgres_session() {
    const std::string port = env_text("CV_PG_PORT");
    if (port.empty() || env_text("CV_PG_PW_USER").empty()) {
      skip_or_fail("no PostgreSQL test server (run through scripts/services.sh)");
      return {};
    }
    saved_ = env_text("CV_PG_PW_PASSWORD");
    return session_of(R"({"engine":"postgres","host":"127.0.0.1","port":)" + port +
                          R"(,"database":"postgres","username":)" +
                          json_text(env_text("CV_PG_PW_USER")) +
                          R"(,"ssl_mode":"disable","connect_timeout_secs":10})",
                      saved_);
  }

  std::string mariadb_session() {
    const std::string host = env_text("CV_MARIADB_HOST");
    const std::string port = env_text("CV_MARIADB_PORT");
    if (host.empty() || port.empty()) {
      skip_or_fail("no MariaDB test server (run through scripts/services.sh)");
      return {};
    }
    saved_ = env_text("CV_MARIADB_PASSWORD");
    return session_of(R"({"engine":"mariadb","host":)" + json_text(host) + R"(,"port":)" + port +
                          R"(,"database":"","username":)" + json_text(env_text("CV_MARIADB_USER")) +
                          R"(,"ssl_mode":"disable","connect_timeout_secs":10})",
                      saved_);
  }

  // Each case run, then handed to the assistant as "explain this query".
  void run_and_explain(const std::string& session, const std::vector<ShapeCase>& cases) {
    ok("ai_set_key", R"({"provider":"custom","key":"sk-shapes-1"})");
    ok("save_settings",
       R"({"settings":{"ai_enabled":true,"ai_provider":"custom","ai_model":"fake-chat",)"
       R"("ai_endpoint":)" +
           json_text(ai_.base() + "/v1") + "}}");
    for (const ShapeCase& c : cases) {
      SCOPED_TRACE(c.sql);
      ok("run_sql", R"({"sessionId":)" + json_text(session) + R"(,"sql":)" + json_text(c.sql) +
                        R"(,"params":[],"confirmation":{"acknowledged":true}})");
      ok("ai_ask", R"({"sessionId":)" + json_text(session) +
                       R"(,"request":{"task":"explain_query","sql":)" + json_text(c.sql) + "}}");
    }
    EXPECT_EQ(ai_.requests().as_array().size(), cases.size())
        << "each question reached the provider";
  }

  // The history once `count` statements have reached it.
  std::string history(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      const json::Value page = ok("list_history", R"({"query":{"limit":500}})");
      const std::vector<json::Value> entries = page.find("entries")->as_array();
      if (entries.size() >= count || std::chrono::steady_clock::now() > deadline) {
        std::string out;
        for (const json::Value& entry : entries) out += entry.find("sql")->as_string() + "\n";
        return out;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  std::string prompts() {
    std::string out;
    const json::Value requests = ai_.requests();
    for (const json::Value& request : requests.as_array()) {
      const json::Value* body = request.find("body_b64");
      const auto bytes = body != nullptr ? base64_decode(body->as_string()) : std::nullopt;
      if (!bytes) continue;
      const std::string sent(bytes->begin(), bytes->end());
      if (auto parsed = json::parse(sent)) out += strings_of(*parsed);
    }
    return out;
  }

  // Every file of the data folder, the store and its -wal among them.
  std::vector<std::pair<std::string, std::string>> files() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& file : std::filesystem::recursive_directory_iterator(data_dir_)) {
      if (!file.is_regular_file()) continue;
      std::ifstream in(file.path(), std::ios::binary);
      out.emplace_back(file.path().string(), std::string(std::istreambuf_iterator<char>(in), {}));
    }
    return out;
  }

  // Each case's pieces gone from the history, the files and the prompts;
  // each statement without any kept as typed in the history and the prompt.
  void expect_masked_by_engine(const std::vector<ShapeCase>& cases) {
    const std::string kept_history = history(cases.size());
    std::vector<std::pair<std::string, std::string>> places = files();
    places.emplace_back("history", kept_history);
    places.emplace_back("prompts", prompts());
    for (const ShapeCase& c : cases) {
      SCOPED_TRACE(c.sql);
      if (c.gone.empty()) {
        EXPECT_NE(kept_history.find(c.sql + "\n"), std::string::npos) << kept_history;
        EXPECT_NE(places.back().second.find(c.sql), std::string::npos) << places.back().second;
      }
      for (const std::string& piece : c.gone) {
        for (const auto& [place, text] : places) {
          const std::size_t at = text.find(piece);
          EXPECT_EQ(at, std::string::npos)
              << piece << " in " << place << ": "
              << (at == std::string::npos ? "" : text.substr(at < 200 ? 0 : at - 200, 400));
        }
      }
    }
  }

  testing::TempFolder folder_;
  std::filesystem::path data_dir_;
  RunningApp running_;
  std::string connection_id_;
  std::string saved_;
  cv::testing::AiProviderFake ai_{{"--key", "sk-shapes-1"}};
};

const std::string kHex32 = "c994412ce642147d796b51fb42114f83";
const std::string kSalt = "00SAAVnQSrS3uNtEHaU16Q==";
const std::string kStored = "ct84kEJXABOsVkj5T9QVoUhDTLn7+X4MXnXtmCFLU5U=";
const std::string kServer = "YaigOucB0BHSREzDGqgoYEYzKAH9M2jgy9qwynuMu/Y=";
const std::string kHex40 = "A9FB2E44E6EB65A8AD689E0A59ADC8A0DED85C79";
const std::string kEd25519 = "9eGP3QVpeAiPoQ0SP82+Rhnx/N+jkF8Q9lfvZzdlDIk";
// Values of the same shapes for the cases that must stay.
const std::string kOtherHex40 = "1D2A7799D257EE90FC3F83E0CAC7CED23DC11FB6";
const std::string kOtherBase64 = "zUR/hqJrmhuOtZnNh+upQdrsz4Rd7xNmqqgtq+8hlTc";
const std::string kOtherHex32 = "f061fd671f62ce7cef74fe1419a6655b";

// A PostgreSQL verifier built from pieces the server joins, and the saved
// password finished by chr() or quoted as a name; MariaDB's shapes, which
// PostgreSQL never stores, and 16 hexadecimal digits stay.
std::vector<ShapeCase> postgres_cases(const std::string& saved) {
  std::vector<ShapeCase> cases = {
      {"SELECT 'md5' || '" + kHex32 + "'", {kHex32.substr(2, 24)}},
      {"SELECT concat('md5', '" + kHex32 + "')", {kHex32.substr(2, 24)}},
      {"SELECT 'md5'\n'" + kHex32 + "'", {kHex32.substr(2, 24)}},
      {"SELECT 'SCRAM-SHA-256$' || '4096:" + kSalt + "$" + kStored + ":" + kServer + "'",
       {kSalt.substr(0, 16), kStored.substr(0, 16), kServer.substr(0, 16)}},
      {"SELECT concat('SCRAM-SHA-256', '$', '4096:" + kSalt + "', '$', '" + kStored + ":" +
           kServer + "')",
       {kSalt.substr(0, 16), kStored.substr(0, 16), kServer.substr(0, 16)}},
      {"SELECT convert_from(decode('" + hex_of("md5" + kHex32) + "', 'hex'), 'UTF8')",
       {hex_of("md5" + kHex32).substr(10, 40)}},
      // Kept.
      {"SELECT '" + kOtherBase64 + "'", {}},
      {"SELECT '*" + kOtherHex40 + "'", {}},
      {"SELECT 'deadbeefcafe1234' AS trace_id", {}},
      {"SELECT 'md5' || '" + kOtherHex32.substr(1) + "' AS short", {}},
  };
  if (saved.size() >= 6) {
    cases.push_back({"SELECT chr(" + std::to_string(static_cast<unsigned char>(saved[0])) + ")||'" +
                         saved.substr(1) + "'",
                     {saved.substr(1)}});
    cases.push_back({"SELECT 1 AS \"" + saved + "\"", {saved}});
  }
  return cases;
}

// A native hash or an ed25519 key MariaDB builds from pieces, runs in an
// executable comment or decodes from hexadecimal or base64, and the old
// 16-digit hash 10.11 still stores; PostgreSQL's shapes stay.
std::vector<ShapeCase> mariadb_cases() {
  const std::string hex = hex_of("*" + kHex40);
  return {
      {"SELECT CONCAT('*', '" + kHex40 + "')", {kHex40.substr(4, 24)}},
      {"SELECT '*' '" + kHex40 + "'", {kHex40.substr(4, 24)}},
      {"SELECT CONCAT_WS('', '*', '" + kHex40 + "')", {kHex40.substr(4, 24)}},
      {"SELECT CONCAT('*" + kHex40.substr(0, 20) + "', '" + kHex40.substr(20) + "')",
       {kHex40.substr(0, 16), kHex40.substr(24)}},
      {"SELECT CONCAT('" + kEd25519.substr(0, 20) + "', '" + kEd25519.substr(20) + "')",
       {kEd25519.substr(0, 16), kEd25519.substr(24)}},
      {"SELECT 1 /*!100000 , '*" + kHex40 + "' */", {kHex40.substr(4, 24)}},
      {"SELECT 0x" + hex, {hex.substr(10, 40)}},
      {"SELECT X'" + hex + "'", {hex.substr(10, 40)}},
      {"SELECT UNHEX('" + hex + "')", {hex.substr(10, 40)}},
      {"SELECT FROM_BASE64('" + base64_encode(kEd25519) + "')",
       {base64_encode(kEd25519).substr(4, 40)}},
      {"SELECT '7cd2b5942be28759' AS old", {"7cd2b5942be28759"}},
      // Kept.
      {"SELECT CONCAT('md5', '" + kOtherHex32 + "')", {}},
      {"SELECT CONCAT('*', '" + kOtherHex40.substr(1) + "')", {}},
  };
}

TEST_F(StoredShapesAtRest, PostgresBuiltVerifiersAreMaskedAndOtherEnginesShapesKept) {
  const std::string session = postgres_session();
  if (IsSkipped() || HasFailure()) return;
  const std::vector<ShapeCase> cases = postgres_cases(saved_);
  run_and_explain(session, cases);
  expect_masked_by_engine(cases);
}

TEST_F(StoredShapesAtRest,
       MariaDbBuiltEncodedAndCommentedHashesAreMaskedAndOtherEnginesShapesKept) {
  const std::string session = mariadb_session();
  if (IsSkipped() || HasFailure()) return;
  const std::vector<ShapeCase> cases = mariadb_cases();
  run_and_explain(session, cases);
  expect_masked_by_engine(cases);
}

// The tabs' text kept through set_ui_state: after a restart the store's
// files hold no piece of a built shape, and what stays comes back as typed.
TEST_F(StoredShapesAtRest, TheTabsKeptForAConnectionMaskItsEnginesBuiltShapes) {
  for (const bool postgres : {true, false}) {
    SCOPED_TRACE(postgres ? "PostgreSQL" : "MariaDB");
    const std::string session = postgres ? postgres_session() : mariadb_session();
    if (IsSkipped() || HasFailure()) return;
    ok("disconnect", R"({"sessionId":)" + json_text(session) + "}");
    const std::vector<ShapeCase> cases = postgres ? postgres_cases(saved_) : mariadb_cases();
    std::string tabs;
    for (std::size_t k = 0; k < cases.size(); ++k) {
      tabs += fmt::format(R"({}{{"id":"t{}","title":"Query {}","sql":{}}})", k == 0 ? "" : ",", k,
                          k, json_text(cases[k].sql));
    }
    const std::string key = "workspace:" + connection_id_;
    ok("set_ui_state", R"({"key":)" + json_text(key) + R"(,"value":{"tabs":[)" + tabs + "]}}");
    running_ = {};
    start();
    const std::string back = strings_of(ok("get_ui_state", R"({"key":)" + json_text(key) + "}"));
    for (const ShapeCase& c : cases) {
      SCOPED_TRACE(c.sql);
      if (c.gone.empty()) {
        EXPECT_NE(back.find(c.sql + "\n"), std::string::npos) << back;
      }
      for (const std::string& piece : c.gone) {
        for (const auto& [place, text] : files())
          EXPECT_EQ(text.find(piece), std::string::npos) << piece << " in " << place;
      }
    }
  }
}

}  // namespace
}  // namespace cv::app
