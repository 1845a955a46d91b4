// The TDS fake of tests/fakes/tds_fake.py for the engine's tests: a scripted
// server, the connection settings that reach it, and its log.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/conn_config.hpp"
#include "core/json/value.hpp"
#include "tests/fakes/fake_process.hpp"

namespace cv::sqlserver::testing {

class FakeServer {
 public:
  // `args` as the fake takes them; `script_json` maps statement texts to replies.
  explicit FakeServer(std::vector<std::string> args = {}, const std::string& script_json = "{}") {
    char dir[] = "/tmp/cv-tds-fake-XXXXXX";
    dir_ = mkdtemp(dir);
    std::ofstream(dir_ + "/script.json") << script_json;
    args.insert(args.end(), {"--password", "pw", "--script", dir_ + "/script.json", "--log", dir_ + "/log.jsonl"});
    process_ = std::make_unique<cv::testing::FakeProcess>("tds_fake.py", std::move(args));
  }
  ~FakeServer() {
    process_.reset();
    std::filesystem::remove_all(dir_);
  }
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  ConnectRequest request(SslMode mode = SslMode::disable, std::optional<std::string> password = std::string("pw")) const {
    ConnectRequest r;
    r.config.engine = EngineKind::sqlserver;
    r.config.host = "127.0.0.1";
    r.config.port = static_cast<std::uint16_t>(process_->port());
    r.config.username = "sa";
    r.config.ssl_mode = mode;
    r.config.connect_timeout_secs = 5;
    r.password = std::move(password);
    return r;
  }
  const std::string& dir() const { return dir_; }
  void stop() { process_->stop(); }
  std::vector<json::Value> log() const { return cv::testing::read_jsonl(dir_ + "/log.jsonl"); }
  // The `field` of every entry whose event is `event`.
  std::vector<std::string> texts(std::string_view event, std::string_view field) const {
    std::vector<std::string> out;
    for (const json::Value& e : log()) {
      const json::Value* kind = e.find("event");
      const json::Value* value = e.find(field);
      if (kind && kind->as_string() == event && value && value->is_string()) out.push_back(value->as_string());
    }
    return out;
  }
  std::size_t count(std::string_view event) const {
    std::size_t n = 0;
    for (const json::Value& e : log()) {
      const json::Value* kind = e.find("event");
      if (kind && kind->as_string() == event) ++n;
    }
    return n;
  }

 private:
  std::string dir_;
  std::unique_ptr<cv::testing::FakeProcess> process_;
};

}  // namespace cv::sqlserver::testing

namespace cv::sqlserver::testing {

// A script entry: the statement as a JSON key (backslashes escaped) and its reply.
inline std::string script_entry(std::string_view sql, std::string_view reply) {
  std::string key;
  for (const char c : sql) key += c == '\\' ? std::string("\\\\") : std::string(1, c);
  return "\"" + key + "\": " + std::string(reply);
}

}  // namespace cv::sqlserver::testing
