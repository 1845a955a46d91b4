// The CQL fake of tests/fakes/cql_fake.py for the engine's tests: a node
// with a model and scripted replies, the settings that reach it, its log.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/conn_config.hpp"
#include "core/json/value.hpp"
#include "tests/fakes/fake_process.hpp"

namespace cv::cassandra::testing {

// A model of one keyspace "shop": orders (id, item, qty) with `orders`
// rows, and slow (id) whose SELECTs are answered `hold_secs` late.
inline std::string shop_model(int orders = 3, int hold_secs = 30) {
  std::string rows;
  for (int i = 0; i < orders; ++i) {
    rows += fmt::format("{}{{\"id\": {}, \"item\": \"item {}\", \"qty\": {}}}", i ? ", " : "", i, i, i % 7);
  }
  return fmt::format(R"({{"keyspaces": {{"shop": {{"tables": {{
      "orders": {{"columns": [["id", "int"], ["item", "text"], ["qty", "int"]], "partition_key": ["id"],
                  "rows": [{}]}},
      "events": {{"columns": [["day", "date"], ["at", "timestamp"], ["kind", "text"], ["note", "text"]],
                  "partition_key": ["day"], "clustering": [["at", "DESC"], ["kind", "ASC"]], "static": ["note"]}},
      "slow": {{"columns": [["id", "int"]], "partition_key": ["id"], "rows": [{{"id": 1}}], "hold": {}}}}}}}}}}})",
                     rows, hold_secs);
}

class Fake {
 public:
  explicit Fake(std::vector<std::string> args = {"--password", "pw"}, const std::string& model = shop_model(),
                const std::string& script = "{}")
      : dir_(make_dir()) {
    std::ofstream(dir_ + "/model.json") << model;
    std::ofstream(dir_ + "/script.json") << script;
    args.insert(args.end(), {"--model", dir_ + "/model.json", "--script", dir_ + "/script.json", "--log",
                             dir_ + "/log.jsonl"});
    args_ = args;
    process_ = std::make_unique<cv::testing::FakeProcess>("cql_fake.py", args);
    port_ = process_->port();
  }
  ~Fake() {
    process_.reset();
    std::filesystem::remove_all(dir_);
  }
  Fake(const Fake&) = delete;
  Fake& operator=(const Fake&) = delete;

  // Kills the node at once, as a crash.
  void kill() { process_->stop(); }
  // Starts it again on the same port with a fresh store.
  void restart() {
    std::vector<std::string> args = args_;
    args.insert(args.end(), {"--port", std::to_string(port_)});
    process_ = std::make_unique<cv::testing::FakeProcess>("cql_fake.py", args);
  }

  int port() const { return port_; }
  const std::string& dir() const { return dir_; }

  ConnectRequest request(std::optional<std::string> password = std::string("pw"), std::string keyspace = "shop",
                         SslMode mode = SslMode::disable) const {
    ConnectRequest r;
    r.config.engine = EngineKind::cassandra;
    r.config.host = "127.0.0.1";
    r.config.port = static_cast<std::uint16_t>(port_);
    r.config.database = std::move(keyspace);
    r.config.username = "cassandra";
    r.config.ssl_mode = mode;
    r.config.connect_timeout_secs = 5;
    r.password = std::move(password);
    return r;
  }

  std::vector<json::Value> log() const {
    std::vector<json::Value> out;
    std::ifstream in(dir_ + "/log.jsonl");
    std::string line;
    while (std::getline(in, line)) out.push_back(*json::parse(line));
    return out;
  }
  // The logged entries of one event ("query", "execute", "startup"...).
  std::vector<json::Value> events(std::string_view name) const {
    std::vector<json::Value> out;
    for (json::Value& e : log()) {
      const json::Value* event = e.find("event");
      if (event && event->as_string() == name) out.push_back(std::move(e));
    }
    return out;
  }

 private:
  static std::string make_dir() {
    char scratch[] = "/tmp/cv-cql-fake-XXXXXX";
    return mkdtemp(scratch);
  }

  std::string dir_;
  std::vector<std::string> args_;
  std::unique_ptr<cv::testing::FakeProcess> process_;
  int port_ = 0;
};

}  // namespace cv::cassandra::testing
