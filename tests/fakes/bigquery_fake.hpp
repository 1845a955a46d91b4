// Runs tests/fakes/bigquery_fake.py for a C++ test: the REST API on loopback
// http and, when asked, the token endpoint on loopback https with the test
// PKI's server certificate; scripts its jobs, faults and token answers and
// reads its request log and tables.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "core/conn_config.hpp"
#include "core/http/client.hpp"
#include "core/json/value.hpp"
#include "tests/fakes/fake_process.hpp"

namespace cv::testing {

class BigQueryFake {
 public:
  // `args`: --auth, --accept-token, --token-cert/--token-key, --public-key,
  // --client-email, --refresh-token, --model.
  explicit BigQueryFake(std::vector<std::string> args = {})
      : process_("bigquery_fake.py", std::move(args)) {}

  int port() const { return process_.port(); }
  int token_port() const { return process_.port("token_port"); }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port()); }
  std::string token_uri() const { return "https://127.0.0.1:" + std::to_string(token_port()) + "/token"; }

  // An emulator connection as a user enters it: project, endpoint, no key.
  ConnConfig config() const {
    ConnConfig config;
    config.engine = EngineKind::bigquery;
    config.database = "demo-project";
    config.ssl_mode = SslMode::verify_full;
    config.connect_timeout_secs = 5;
    config.properties["endpoint"] = endpoint();
    return config;
  }

  void script(const std::string& jobs_json) { control("POST", "/_fake/script", jobs_json); }
  void faults(const std::string& faults_json) { control("POST", "/_fake/faults", faults_json); }
  void token_answers(const std::string& answers_json) { control("POST", "/_fake/tokens", answers_json); }
  void revoke() { control("POST", "/_fake/revoke", "{}"); }
  void reset() { control("POST", "/_fake/reset", "{}"); }
  json::Value requests() { return parsed(control("GET", "/_fake/requests", std::nullopt)); }
  // Every row of "dataset.table" as the fake's store holds it.
  json::Value table(const std::string& name) {
    return parsed(control("GET", "/_fake/table?name=" + name, std::nullopt));
  }

  // The logged calls of one kind ("api" or "token"), in order.
  std::vector<json::Value> calls(std::string_view kind) {
    std::vector<json::Value> out;
    const json::Value log = requests();
    for (const json::Value& r : log.as_array()) {
      if (r.find("kind")->as_string() == kind) out.push_back(r);
    }
    return out;
  }

 private:
  static json::Value parsed(const std::string& text) {
    auto v = json::parse(text);
    if (!v) throw std::runtime_error("unreadable answer of the fake");
    return *v;
  }
  std::string control(const std::string& method, const std::string& path,
                      std::optional<std::string> body) {
    http::Request r;
    r.method = method;
    r.url = endpoint() + path;
    r.body = std::move(body);
    auto reply = http::perform(r);
    if (!reply) throw std::runtime_error("fake control failed: " + reply.error().text);
    return reply->body;
  }

  FakeProcess process_;
};

}  // namespace cv::testing
