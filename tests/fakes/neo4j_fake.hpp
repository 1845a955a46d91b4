// Runs tests/fakes/neo4j_fake.py for a C++ test: starts it on loopback,
// scripts its statements and reads its request log.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "core/conn_config.hpp"
#include "core/http/client.hpp"
#include "core/json/value.hpp"
#include "tests/fakes/fake_process.hpp"

namespace cv::testing {

class Neo4jFake {
 public:
  // `args`: --user, --password, --tx-timeout, --html, --tls-cert/--tls-key, --client-ca.
  explicit Neo4jFake(std::vector<std::string> args = {}, bool tls = false)
      : tls_(tls), process_("neo4j_fake.py", std::move(args)) {}

  int port() const { return process_.port(); }
  void stop() { process_.stop(); }

  // A connection to the fake as a user would enter it.
  ConnConfig config(const std::string& user = "neo4j") const {
    ConnConfig config;
    config.engine = EngineKind::neo4j;
    config.host = "127.0.0.1";
    config.port = static_cast<std::uint16_t>(port());
    config.username = user;
    config.ssl_mode = tls_ ? SslMode::verify_full : SslMode::disable;
    config.connect_timeout_secs = 5;
    return config;
  }

  // Adds scripted statements: a JSON object of statement text to reply.
  void script(const std::string& replies_json) { control("POST", "/_fake/script", replies_json); }
  void reset() { control("POST", "/_fake/reset", "{}"); }
  // From now on requests are read but never answered, as by a stopped
  // server.
  void stall() { control("POST", "/_fake/stall", "{}"); }
  // Puts a database with this graph (nodes, rels, indexes, constraints) in place.
  void graph(const std::string& database, const std::string& graph_json) {
    control("POST", "/_fake/graph", "{\"db\": \"" + database + "\", \"graph\": " + graph_json + "}");
  }
  json::Value requests() { return parsed(control("GET", "/_fake/requests", std::nullopt)); }
  json::Value transactions() { return parsed(control("GET", "/_fake/transactions", std::nullopt)); }
  // The statements of the logged requests, in order ("" for a DELETE).
  std::vector<std::string> statements() {
    std::vector<std::string> out;
    const json::Value log = requests();
    for (const json::Value& r : log.as_array()) out.push_back(r.find("statement")->as_string());
    return out;
  }

 private:
  static json::Value parsed(const std::string& text) {
    auto v = json::parse(text);
    if (!v) throw std::runtime_error("unreadable fake answer");
    return *v;
  }
  std::string control(const std::string& method, const std::string& path, std::optional<std::string> body) {
    http::Request r;
    r.method = method;
    r.url = std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()) + path;
    r.body = std::move(body);
    r.verify_peer = false;
    r.verify_host = false;
    auto reply = http::perform(r);
    if (!reply) throw std::runtime_error("fake control failed: " + reply.error().text);
    return reply->body;
  }

  bool tls_ = false;
  FakeProcess process_;
};

}  // namespace cv::testing
