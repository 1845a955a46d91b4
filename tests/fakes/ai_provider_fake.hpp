// Runs tests/fakes/ai_provider_fake.py for a C++ test: starts it on loopback,
// scripts its replies and reads what it recorded. The fake stops when this
// object closes its stdin.
#pragma once

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/http/client.hpp"
#include "core/json/value.hpp"
#include "tests/fakes/fake_process.hpp"

namespace cv::testing {

// A test CA (ca.pem) and a server certificate for 127.0.0.1 and localhost signed by it
// (server.pem, server.key) in `dir`, made with the openssl program.
inline bool write_test_certificates(const std::string& dir) {
  const std::string make =
      "cd '" + dir + "' && "
      "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
      "-subj /CN=cv-test-ca >/dev/null 2>&1 && "
      "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr "
      "-subj /CN=127.0.0.1 >/dev/null 2>&1 && "
      "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > ext.cnf && "
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
      "-out server.pem -days 2 -extfile ext.cnf >/dev/null 2>&1";
  return std::system(make.c_str()) == 0;
}

class AiProviderFake {
 public:
  // `args`: extra command line arguments (--key, --tls-cert, --tls-key).
  explicit AiProviderFake(std::vector<std::string> args = {}, bool tls = false)
      : tls_(tls), process_("ai_provider_fake.py", std::move(args)) {
    port_ = process_.port();
    second_port_ = process_.port("second_port");
  }
  AiProviderFake(const AiProviderFake&) = delete;
  AiProviderFake& operator=(const AiProviderFake&) = delete;

  int port() const { return port_; }
  int second_port() const { return second_port_; }
  std::string base() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
  }

  // Queues scripted replies (a JSON array text).
  void script(const std::string& steps_json) { control("POST", "/_fake/script", steps_json); }
  void reset() { control("POST", "/_fake/reset", "[]"); }
  // The recorded requests of the main listener or of the redirect target.
  json::Value requests(bool second = false) {
    auto v = json::parse(control("GET", second ? "/_fake/requests?listener=second"
                                               : "/_fake/requests",
                                 std::nullopt));
    if (!v) throw std::runtime_error("unreadable records");
    return *v;
  }

  // The control exchange, over the same client as the code under test.
  std::string control(const std::string& method, const std::string& path,
                      std::optional<std::string> body, const std::string& ca_file = "") {
    http::Request r;
    r.method = method;
    r.url = base() + path;
    r.body = std::move(body);
    r.ca_file = ca_file.empty() ? ca_file_ : ca_file;
    auto reply = http::perform(r);
    if (!reply) throw std::runtime_error("fake control failed: " + reply.error().text);
    return reply->body;
  }
  void set_ca_file(std::string path) { ca_file_ = std::move(path); }

 private:
  bool tls_ = false;
  FakeProcess process_;
  int port_ = 0;
  int second_port_ = 0;
  std::string ca_file_;
};

}  // namespace cv::testing
