// Test support for the TLS tests: a scratch folder, a small PKI made at test
// time, an `openssl s_server` on a loopback port, and loopback sockets.
// Test code only (its source is built into the test binary).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cv::tls_testing {

// A folder under TMPDIR (or /tmp), removed with everything in it.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  // Writes `content` to `name` in the folder and returns the file's path.
  std::string write(std::string_view name, std::string_view content) const;

 private:
  std::string path_;
};

// PEM texts of the test PKI. Server certificates are issued by the CA unless
// said otherwise; every key is an unencrypted P-256 key unless said otherwise.
struct Pki {
  std::string ca_cert;
  std::string ca_key;
  // For DNS localhost and IP 127.0.0.1.
  std::string server_cert;
  std::string server_key;
  // For DNS other.example only.
  std::string wrong_host_cert;
  std::string wrong_host_key;
  // For localhost and 127.0.0.1, issued by itself.
  std::string self_signed_cert;
  std::string self_signed_key;
  // For localhost and 127.0.0.1; its validity ended yesterday.
  std::string expired_cert;
  std::string expired_key;
  // A client certificate (clientAuth) with its key in three encodings.
  std::string client_cert;
  std::string client_key_pkcs8;       // PRIVATE KEY
  std::string client_key_sec1;        // EC PRIVATE KEY
  std::string client_key_encrypted;   // ENCRYPTED PRIVATE KEY
  std::string client_key_legacy_encrypted;  // EC PRIVATE KEY with Proc-Type
  // An RSA client certificate with its PKCS #1 key (RSA PRIVATE KEY).
  std::string rsa_client_cert;
  std::string rsa_client_key;
  // An intermediate CA issued by the CA, and a server certificate for
  // localhost issued by the intermediate.
  std::string intermediate_cert;
  std::string intermediate_server_cert;
  std::string intermediate_server_key;
  // A P-256 key that belongs to no certificate.
  std::string stray_key;
};

// Made once per test process.
const Pki& pki();

// `openssl s_server -www` on 127.0.0.1 at a port the system picks. The
// server answers "GET / HTTP/1.0" with a status page. Killed on destruction.
class SServer {
 public:
  struct Options {
    std::string cert_path;
    std::string key_path;
    // When set, the server demands a client certificate issued by this CA.
    std::optional<std::string> client_ca_path;
  };

  // Starts the server and waits (at most 10 seconds) until it listens; on
  // failure the reason is in *error and the result is null.
  static std::unique_ptr<SServer> start(const ScratchDir& dir, const Options& options,
                                        std::string* error);
  ~SServer();
  SServer(const SServer&) = delete;
  SServer& operator=(const SServer&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  SServer(pid_t pid, std::uint16_t port) : pid_(pid), port_(port) {}

  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// A blocking TCP connection to 127.0.0.1:port, or -1.
int connect_loopback(std::uint16_t port);

// A socket listening on 127.0.0.1 at a free port that never accepts: the
// kernel completes the TCP handshake and nothing is ever answered.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  int fd() const { return fd_; }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// The names of the OpenSSL providers active in the default library context.
std::vector<std::string> active_provider_names();

}  // namespace cv::tls_testing
