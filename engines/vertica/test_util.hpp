// The protocol fake of tests/fakes/vertica_fake.py for the engine's tests:
// a scripted server, the connection settings that reach it, and its log.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/json/value.hpp"
#include "engines/vertica/connection.hpp"
#include "tests/fakes/fake_process.hpp"

namespace cv::vertica::testing {

// Owns a temporary directory and the fake process that reads its script from there and writes its
// log there. Both live exactly as long as this object.
class FakeServer {
 public:
  // `args` as the fake takes them; `script_json` maps statement texts to replies.
  explicit FakeServer(std::vector<std::string> args = {"--password", "pw"}, const std::string& script_json = "{}") {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/cv-vertica-fake-XXXXXX";
    dir_ = mkdtemp(dir);
    // The unnamed stream closes at the end of this statement, so the script is fully on disk
    // before the process starts.
    std::ofstream(dir_ + "/script.json") << script_json;
    args.insert(args.end(), {"--script", dir_ + "/script.json", "--log", dir_ + "/log.jsonl"});
    process_ = std::make_unique<cv::testing::FakeProcess>("vertica_fake.py", std::move(args));
  }
  ~FakeServer() {
    // The process goes first, so that it is not still using the directory when that is removed.
    process_.reset();
    std::filesystem::remove_all(dir_);
  }
  // A copy would remove the same directory a second time.
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  ConnectRequest request(std::optional<std::string> password = std::string("pw"),
                         SslMode mode = SslMode::disable) const {
    ConnectRequest r;
    r.config.engine = EngineKind::vertica;
    r.config.host = "127.0.0.1";
    r.config.port = static_cast<std::uint16_t>(process_->port());
    r.config.database = "VMart";
    r.config.username = "dbadmin";
    r.config.ssl_mode = mode;
    r.config.connect_timeout_secs = 5;
    r.password = std::move(password);
    return r;
  }
  ConnectParams params(std::optional<std::string> password = std::string("pw"), SslMode mode = SslMode::disable) const {
    ConnectParams p;
    p.request = request(std::move(password), mode);
    // With TLS disabled `p.tls` keeps its default, and no client configuration is built.
    if (mode != SslMode::disable) p.tls = *build_tls_client_config(mode, p.request.config.tls_files);
    return p;
  }
  // Every logged entry, in order.
  std::vector<json::Value> log() const {
    // The file is read again on each call, so the result reflects what the fake has written up to
    // now.
    std::vector<json::Value> out;
    std::ifstream in(dir_ + "/log.jsonl");
    std::string line;
    while (std::getline(in, line)) out.push_back(*json::parse(line));
    return out;
  }
  // The values of the entries that carry `key`.
  std::vector<json::Value> entries(std::string_view key) const {
    std::vector<json::Value> out;
    for (const json::Value& e : log()) {
      // Entries without the key are skipped, so positions here do not line up with those in log().
      if (const json::Value* v = e.find(key)) out.push_back(*v);
    }
    return out;
  }
  std::vector<std::string> texts(std::string_view key) const {
    std::vector<std::string> out;
    for (const json::Value& v : entries(key)) out.push_back(v.as_string());
    return out;
  }

 private:
  std::string dir_;
  std::unique_ptr<cv::testing::FakeProcess> process_;
};

}  // namespace cv::vertica::testing
