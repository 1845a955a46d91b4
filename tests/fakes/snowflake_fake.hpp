// Runs tests/fakes/snowflake_fake.py for a C++ test: starts it on loopback,
// scripts its statements and reads its request log.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "core/conn_config.hpp"
#include "core/http/client.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"
#include "tests/fakes/fake_process.hpp"

namespace cv::testing {

class SnowflakeFake {
 public:
  // `args`: --public-key, --first-rows, --chunk-rows, --expire-after, ...
  // `tls`: the fake was given --tls-cert and --tls-key.
  explicit SnowflakeFake(std::vector<std::string> args = {}, bool tls = false)
      : tls_(tls), process_("snowflake_fake.py", std::move(args)) {}

  int port() const { return process_.port(); }
  std::string base() const { return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()); }

  // A connection to the fake as a user would enter it.
  ConnectRequest connect_request(const std::string& password = "s3cret-pw") const {
    ConnectRequest request;
    ConnConfig& config = request.config;
    config.engine = EngineKind::snowflake;
    config.host = "127.0.0.1";
    config.port = static_cast<std::uint16_t>(port());
    config.username = "tester";
    config.database = "DEMO";
    config.ssl_mode = tls_ ? SslMode::verify_full : SslMode::disable;
    config.connect_timeout_secs = 5;
    config.properties["account"] = "fakeacct";
    request.password = password;
    return request;
  }

  // Adds scripted statements: a JSON object of statement text to reply.
  void script(const std::string& replies_json) { control("POST", "/_fake/script", replies_json); }
  void reset() { control("POST", "/_fake/reset", "{}"); }
  // Every login made so far reports its session expired.
  void expire() { control("POST", "/_fake/expire", "{}"); }
  // Rows of a statement run on the fake's store directly.
  json::Value store(const std::string& sql) {
    std::string body = "{\"sql\": ";
    json::append_quoted(body, sql);
    body += "}";
    return parse(control("POST", "/_fake/sql", body));
  }
  json::Value requests() { return parse(control("GET", "/_fake/requests", std::nullopt)); }
  // The logged requests to one path, in order.
  std::vector<json::Value> requests_to(const std::string& path) {
    std::vector<json::Value> out;
    const json::Value log = requests();
    for (const json::Value& r : log.as_array()) {
      if (r.find("path")->as_string() == path) out.push_back(r);
    }
    return out;
  }

 private:
  static json::Value parse(const std::string& text) {
    auto v = json::parse(text);
    if (!v) throw std::runtime_error("unreadable fake reply: " + text);
    return *v;
  }
  std::string control(const std::string& method, const std::string& path, std::optional<std::string> body) {
    http::Request r;
    r.method = method;
    r.url = base() + path;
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
