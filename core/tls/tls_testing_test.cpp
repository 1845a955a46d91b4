// Test support of the TLS tests (no tests of its own).
#include "core/tls/tls_testing.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

// Builds the fixtures for TLS tests: an in-memory set of certificates and keys, scratch files, a
// real `openssl s_server` child process, and loopback sockets. The certificates come from one
// path: a key is generated, `issue` fills and signs a certificate for it, and the PEM helpers turn
// both into strings held by a single shared `Pki`. A server is started from files on disk, so PEM
// text has to be written out, for instance through `ScratchDir`, before `SServer::start` gets the
// paths. The directory must outlive the start, which polls a log file inside it. `environ` is
// handed to the child so that it runs with the environment of the test process.
extern char** environ;

namespace cv::tls_testing {
namespace {

// --- Certificates ----------------------------------------------------------

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

// Turns a failed OpenSSL call into an exception, so a broken setup stops in `make_pki` instead of
// giving tests half-filled PEM strings.
void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

KeyPtr ec_key() {
  KeyPtr key(EVP_EC_gen("P-256"));
  require(key != nullptr, "EC key generation");
  return key;
}

KeyPtr rsa_key() {
  KeyPtr key(EVP_RSA_gen(2048));
  require(key != nullptr, "RSA key generation");
  return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context names the issuer and the subject, because "hash" is computed from the subject's
  // public key and "keyid" is copied from the issuer's certificate.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  require(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  // `X509_add_ext` stores a copy, so the extension made here still has to be freed.
  X509_EXTENSION_free(ext);
}

struct CertSpec {
  const char* common_name;
  const char* alt_names = nullptr;  // subjectAltName value
  bool is_ca = false;
  const char* extended_usage = nullptr;
  // Both limits are offsets in days from the time of issue, negative for the past. The default
  // starts a day ago, which tolerates small clock differences.
  long not_before_days = -1;
  long not_after_days = 30;
};

// Issues a certificate for `key`; `issuer`/`issuer_key` null means
// self-issued.
CertPtr issue(const CertSpec& spec, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key) {
  // Gives each certificate of the process its own serial number, starting at 2 because the
  // increment comes first. The counter is not synchronized.
  static long serial = 1;
  CertPtr cert(X509_new());
  require(cert != nullptr, "X509_new");
  // The version field counts from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), ++serial);
  // The adjustment is in seconds from now: -10 days becomes -864000.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), spec.not_before_days * 86400);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), spec.not_after_days * 86400);
  // The key must be set before the extensions, since the subject key identifier is a hash of it.
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(spec.common_name), -1, -1, 0);
  // A self-issued certificate is its own signer, so its subject name must be filled before it is
  // copied to the issuer name here.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  add_extension(cert.get(), signer, NID_basic_constraints,
                spec.is_ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  add_extension(cert.get(), signer, NID_key_usage,
                spec.is_ca ? "critical,keyCertSign,cRLSign"
                           : "critical,digitalSignature,keyEncipherment");
  add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  // Reads the issuer's subject key identifier, which is there because issuers are made by this
  // same function.
  if (issuer) add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid");
  if (spec.alt_names) add_extension(cert.get(), signer, NID_subject_alt_name, spec.alt_names);
  if (spec.extended_usage) add_extension(cert.get(), signer, NID_ext_key_usage, spec.extended_usage);
  // Signing comes last because the signature covers all the fields set above. `X509_sign` returns
  // the signature's length, hence the comparison with 0.
  require(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "sign");
  return cert;
}

template <class Write>
std::string to_pem(Write write) {
  BIO* bio = BIO_new(BIO_s_mem());
  require(bio != nullptr && write(bio) == 1, "PEM write");
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  // The bytes belong to the BIO, so they are copied before it is freed. The explicit length is
  // needed because the memory is not null-terminated.
  std::string text(data, static_cast<std::size_t>(length));
  BIO_free(bio);
  return text;
}

std::string cert_pem(X509* cert) {
  return to_pem([&](BIO* bio) { return PEM_write_bio_X509(bio, cert); });
}
std::string pkcs8_pem(EVP_PKEY* key) {
  return to_pem([&](BIO* bio) {
    return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  });
}
// Writes the key type's own format instead of PKCS#8: SEC1 for an EC key, PKCS#1 for an RSA key.
std::string traditional_pem(EVP_PKEY* key) {
  return to_pem([&](BIO* bio) {
    return PEM_write_bio_PrivateKey_traditional(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  });
}

Pki make_pki() {
  Pki out;
  KeyPtr ca_key = ec_key();
  CertPtr ca = issue({.common_name = "Corvalith Test CA", .is_ca = true}, ca_key.get(), nullptr,
                     nullptr);
  out.ca_cert = cert_pem(ca.get());
  out.ca_key = pkcs8_pem(ca_key.get());

  // Shared by several cases below, so that each of those certificates differs from the good one
  // only in its issuer or its dates.
  const CertSpec server{.common_name = "localhost",
                        .alt_names = "DNS:localhost,IP:127.0.0.1",
                        .extended_usage = "serverAuth"};
  {
    KeyPtr key = ec_key();
    out.server_cert = cert_pem(issue(server, key.get(), ca.get(), ca_key.get()).get());
    out.server_key = pkcs8_pem(key.get());
  }
  {
    KeyPtr key = ec_key();
    const CertSpec spec{.common_name = "other.example",
                        .alt_names = "DNS:other.example",
                        .extended_usage = "serverAuth"};
    out.wrong_host_cert = cert_pem(issue(spec, key.get(), ca.get(), ca_key.get()).get());
    out.wrong_host_key = pkcs8_pem(key.get());
  }
  {
    KeyPtr key = ec_key();
    out.self_signed_cert = cert_pem(issue(server, key.get(), nullptr, nullptr).get());
    out.self_signed_key = pkcs8_pem(key.get());
  }
  {
    KeyPtr key = ec_key();
    CertSpec spec = server;
    spec.not_before_days = -10;
    // The validity ran from ten days ago to yesterday; name, usage and issuer stay valid, which
    // leaves the date as the only reason to refuse it.
    spec.not_after_days = -1;
    out.expired_cert = cert_pem(issue(spec, key.get(), ca.get(), ca_key.get()).get());
    out.expired_key = pkcs8_pem(key.get());
  }
  {
    KeyPtr key = ec_key();
    const CertSpec spec{.common_name = "corvalith-client", .extended_usage = "clientAuth"};
    out.client_cert = cert_pem(issue(spec, key.get(), ca.get(), ca_key.get()).get());
    out.client_key_pkcs8 = pkcs8_pem(key.get());
    // The same key as the PKCS#8 text above, so one client certificate can be paired with each key
    // encoding.
    out.client_key_sec1 = traditional_pem(key.get());
    static char passphrase[] = "secret";
    out.client_key_encrypted = to_pem([&](BIO* bio) {
      // Encrypts inside the PKCS#8 structure, while the traditional writer below encrypts the PEM
      // body and notes the cipher in PEM headers. The 6 is the passphrase length without its
      // terminating null.
      return PEM_write_bio_PKCS8PrivateKey(bio, key.get(), EVP_aes_128_cbc(), passphrase, 6,
                                           nullptr, nullptr);
    });
    out.client_key_legacy_encrypted = to_pem([&](BIO* bio) {
      return PEM_write_bio_PrivateKey_traditional(
          bio, key.get(), EVP_aes_128_cbc(), reinterpret_cast<unsigned char*>(passphrase), 6,
          nullptr, nullptr);
    });
  }
  {
    KeyPtr key = rsa_key();
    const CertSpec spec{.common_name = "corvalith-rsa-client", .extended_usage = "clientAuth"};
    out.rsa_client_cert = cert_pem(issue(spec, key.get(), ca.get(), ca_key.get()).get());
    out.rsa_client_key = traditional_pem(key.get());
  }
  {
    KeyPtr inter_key = ec_key();
    CertPtr inter = issue({.common_name = "Corvalith Test Intermediate", .is_ca = true},
                          inter_key.get(), ca.get(), ca_key.get());
    out.intermediate_cert = cert_pem(inter.get());
    KeyPtr key = ec_key();
    // Signed by the intermediate, so a client that trusts only the CA also needs the intermediate
    // certificate to build the chain.
    out.intermediate_server_cert =
        cert_pem(issue(server, key.get(), inter.get(), inter_key.get()).get());
    out.intermediate_server_key = pkcs8_pem(key.get());
  }
  // Belongs to no certificate of the set, for key mismatch cases.
  out.stray_key = pkcs8_pem(ec_key().get());
  return out;
}

// A file that cannot be opened reads as empty text, so the polling in `SServer::start` simply
// tries again.
std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

// --- ScratchDir ------------------------------------------------------------

ScratchDir::ScratchDir() {
  const char* base = std::getenv("TMPDIR");
  // `mkdtemp` replaces the six X characters in place, so `path_` is taken from the string only
  // after the call. An empty `TMPDIR` counts as unset.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/cv-tls-XXXXXX";
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  // The overload with an error code keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ignored);
}

std::string ScratchDir::write(std::string_view name, std::string_view content) const {
  const std::string file = path_ + "/" + std::string(name);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + file);
  return file;
}

const Pki& pki() {
  // Made on the first call and shared from then on, as key generation is slow. If `make_pki`
  // throws, the next call tries again.
  static const Pki made = make_pki();
  return made;
}

// --- SServer ---------------------------------------------------------------

std::unique_ptr<SServer> SServer::start(const ScratchDir& dir, const Options& options,
                                        std::string* error) {
  // Numbers the logs so that servers sharing a directory do not read each other's ACCEPT line.
  static int counter = 0;
  const std::string log = dir.path() + "/s_server-" + std::to_string(++counter) + ".log";
  // Port 0 lets the kernel choose a free port, which is read back from the log below.
  std::vector<std::string> args = {"openssl", "s_server", "-accept", "127.0.0.1:0", "-www",
                                   "-cert", options.cert_path, "-key", options.key_path};
  if (options.client_ca_path) {
    // `-Verify` makes a client certificate mandatory, and `-verify_return_error` ends the
    // handshake when its verification fails.
    args.insert(args.end(),
                {"-Verify", "1", "-verify_return_error", "-CAfile", *options.client_ca_path});
  }
  std::vector<char*> argv;
  // The pointers refer to the strings in `args`, which must not change or go away before the
  // spawn.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Must follow the opening of stdout, so that error messages land in the same log.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  // Returns an error number directly instead of setting `errno`.
  const int spawned = posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    *error = "cannot start openssl s_server";
    return nullptr;
  }
  // Takes ownership of the child before its port is known, so a timeout or an exception below
  // still stops the process through the destructor.
  std::unique_ptr<SServer> server(new SServer(pid, 0));

  // The server prints "ACCEPT 127.0.0.1:PORT" once it listens.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string text = read_whole(log);
    const std::size_t at = text.find("ACCEPT 127.0.0.1:");
    // Waits for the line's end as well, since a partly written line could yield a cut-off port,
    // such as 43 for 43127.
    if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
      // The searched prefix is 17 characters long, so the number starts right after it and `stoi`
      // stops at the first non-digit.
      server->port_ = static_cast<std::uint16_t>(std::stoi(text.substr(at + 17)));
      return server;
    }
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      // The child has been reaped, and its pid may be reused, so the destructor must not signal
      // it.
      server->pid_ = -1;
      *error = "openssl s_server exited: " + text;
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  *error = "openssl s_server did not listen within 10 seconds: " + read_whole(log);
  return nullptr;
}

SServer::~SServer() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int status = 0;
  // A result of 0 means the child is still running. After five seconds it is killed and waited for
  // without a limit, so no zombie remains.
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// --- Sockets ---------------------------------------------------------------

int connect_loopback(std::uint16_t port) {
  // Close-on-exec keeps a spawned server from inheriting the socket. On success the caller owns
  // the descriptor.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

SilentListener::SilentListener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  // The port stays 0 from the initialization, so `bind` picks a free one and `getsockname` writes
  // it back into `address`.
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd_, 8) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("cannot listen on loopback");
  }
  port_ = ntohs(address.sin_port);
}

SilentListener::~SilentListener() {
  if (fd_ >= 0) ::close(fd_);
}

std::vector<std::string> active_provider_names() {
  std::vector<std::string> names;
  OSSL_PROVIDER_do_all(
      nullptr,
      [](OSSL_PROVIDER* provider, void* out) {
        static_cast<std::vector<std::string>*>(out)->emplace_back(OSSL_PROVIDER_get0_name(provider));
        // A nonzero result continues the walk over the providers of the default library context.
        return 1;
      },
      &names);
  return names;
}

}  // namespace cv::tls_testing
