// Runs tests/fakes/sqlite_http_fake.py (a libSQL server or Cloudflare's D1
// API over a real SQLite file) for a C++ test, scripts its switches and reads
// what it recorded. The fake stops when this object goes.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/http/client.hpp"
#include "core/json/value.hpp"
#include "tests/fakes/ai_provider_fake.hpp"
#include "tests/fakes/fake_process.hpp"

namespace cv::testing {

// The test certificates of write_test_certificates, a client identity
// client.pem/client.key signed by the same CA, and a second, untrusted CA
// (other-ca.pem).
inline bool write_sqlite_http_certificates(const std::string& dir) {
  if (!write_test_certificates(dir)) return false;
  const std::string more =
      "cd '" + dir + "' && "
      "openssl req -x509 -newkey rsa:2048 -nodes -keyout other-ca.key -out other-ca.pem -days 2 "
      "-subj /CN=cv-other-ca >/dev/null 2>&1 && "
      "openssl req -newkey rsa:2048 -nodes -keyout client.key -out client.csr "
      "-subj /CN=cv-client >/dev/null 2>&1 && "
      "openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
      "-out client.pem -days 2 >/dev/null 2>&1";
  return std::system(more.c_str()) == 0;
}

class SqliteHttpFake {
 public:
  // `args`: the fake's command line (--service, --db, --token, TLS files...).
  explicit SqliteHttpFake(std::vector<std::string> args, std::string ca_file = "")
      : tls_(std::find(args.begin(), args.end(), "--tls-cert") != args.end()),
        process_("sqlite_http_fake.py", args),
        ca_file_(std::move(ca_file)) {
    port_ = static_cast<std::uint16_t>(process_.port());
    second_port_ = static_cast<std::uint16_t>(process_.port("second_port"));
  }
  SqliteHttpFake(const SqliteHttpFake&) = delete;
  SqliteHttpFake& operator=(const SqliteHttpFake&) = delete;

  // Kills the fake at once (a server gone mid-reply).
  void stop() { process_.stop(); }

  std::uint16_t port() const { return port_; }
  std::uint16_t second_port() const { return second_port_; }

  void script(const std::string& steps_json) { control("POST", "/_fake/script", steps_json); }
  void reset() { control("POST", "/_fake/reset", "[]"); }
  json::Value requests(bool second = false) {
    auto v = json::parse(control("GET", second ? "/_fake/requests?listener=second" : "/_fake/requests",
                                 std::nullopt));
    if (!v) throw std::runtime_error("unreadable records");
    return *v;
  }
  int open_streams() {
    auto v = json::parse(control("GET", "/_fake/streams", std::nullopt));
    return v ? static_cast<int>(v->as_int()) : -1;
  }

  std::string control(const std::string& method, const std::string& path,
                      std::optional<std::string> body) {
    http::Request r;
    r.method = method;
    r.url = std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
    r.body = std::move(body);
    r.ca_file = ca_file_;
    r.client_identity_pem = client_identity_;
    auto reply = http::perform(r);
    if (!reply) throw std::runtime_error("fake control failed: " + reply.error().text);
    return reply->body;
  }
  // The identity the control exchange presents to a fake that asks for one.
  void set_client_identity(std::string pem) { client_identity_ = std::move(pem); }

 private:
  bool tls_ = false;
  FakeProcess process_;
  std::uint16_t port_ = 0;
  std::uint16_t second_port_ = 0;
  std::string ca_file_;
  std::string client_identity_;
};

}  // namespace cv::testing
