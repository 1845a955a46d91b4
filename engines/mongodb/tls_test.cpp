// TLS to the fake through stunnel (Debian stunnel4) with certificates made
// for the run: any certificate for require, the chain and the name for
// verify-full, a foreign CA refused.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "engines/mongodb/mongo_test_env.hpp"
#include "engines/mongodb/session.hpp"

namespace cv::mongodb {
namespace {

std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Certificates and stunnel in a temporary folder, gone with this.
class TlsFront {
 public:
  explicit TlsFront(std::uint16_t target) {
    dir_ = std::filesystem::temp_directory_path() / ("cv-mongo-tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    const std::string d = dir_.string();
    const std::string make =
        "cd " + d + " && "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj '/CN=Test CA' "
        "-keyout ca.key -out ca.crt && "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj '/CN=Other CA' "
        "-keyout other.key -out other.crt && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj '/CN=127.0.0.1' "
        "-keyout server.key -out server.csr && "
        "printf 'subjectAltName=IP:127.0.0.1\\n' > server.ext && "
        "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 "
        "-extfile server.ext -out server.crt";
    ok_ = std::system((make + " >/dev/null 2>&1").c_str()) == 0;
    port_ = free_port();
    std::ofstream(dir_ / "stunnel.conf") << "foreground = yes\npid =\n[mongo]\naccept = 127.0.0.1:" << port_
                                         << "\nconnect = 127.0.0.1:" << target << "\ncert = " << d
                                         << "/server.crt\nkey = " << d << "/server.key\n";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
      const std::string conf = (dir_ / "stunnel.conf").string();
      ::execlp("stunnel4", "stunnel4", conf.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Wait until stunnel listens.
    for (int i = 0; i < 100; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(port_);
      const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      ::close(fd);
      if (up) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ok_ = false;
  }
  ~TlsFront() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  bool ok() const { return ok_; }
  std::uint16_t port() const { return port_; }
  std::string file(const char* name) const { return (dir_ / name).string(); }

 private:
  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  bool ok_ = false;
};

TEST(MongoTls, ModesThroughStunnel) {
  testing::FakeMongo fake;
  TlsFront front(fake.port());
  ASSERT_TRUE(front.ok()) << "openssl and stunnel4 are needed";
  ConnectRequest base = fake.request();
  base.config.port = front.port();

  ConnectRequest require = base;
  require.config.ssl_mode = SslMode::require;
  auto any = Session::open(require);
  ASSERT_TRUE(any.has_value()) << any.error().message;
  ASSERT_TRUE((*any)->server_info().tls.has_value());
  EXPECT_FALSE((*any)->server_info().tls->verified);

  ConnectRequest full = base;
  full.config.ssl_mode = SslMode::verify_full;
  full.config.tls_files.ca_file = front.file("ca.crt");
  auto verified = Session::open(full);
  ASSERT_TRUE(verified.has_value()) << verified.error().message;
  EXPECT_TRUE((*verified)->server_info().tls->verified);
  auto works = (*verified)->execute("db.t.insertOne({ _id: 1 })", {}, 10, 5);
  EXPECT_TRUE(works.has_value()) << works.error().message;

  ConnectRequest foreign = full;
  foreign.config.tls_files.ca_file = front.file("other.crt");
  foreign.config.connect_timeout_secs = 2;
  auto refused = Session::open(foreign);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ErrorKind::tls) << refused.error().message;

  ConnectRequest plain = base;  // TLS off against a TLS port
  plain.config.connect_timeout_secs = 2;
  EXPECT_FALSE(Session::open(plain).has_value());
}

}  // namespace
}  // namespace cv::mongodb
