// A TLS front for the MongoDB fake in tests: stunnel (Debian stunnel4) with
// certificates made for the run — a test CA, a server certificate for
// 127.0.0.1 and a foreign CA — in a temporary folder, gone with it.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace cv::mongodb::testing {

// Binds to port 0, so the kernel picks an unused port, and reads the number back. The socket is
// closed again before returning, so the port is not reserved for the caller.
inline std::uint16_t free_port() {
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

// Owns the stunnel child and the folder with its certificates. Check ok() after construction;
// port() and file() are of use only when it is true.
class TlsFront {
 public:
  explicit TlsFront(std::uint16_t target) {
    // The process id keeps test processes running side by side apart; two fronts alive in the same
    // process would share the folder.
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
    if (!ok_) return;
    // The free port may be taken before stunnel binds it: a stunnel that
    // ends at once is started again on another port. A loaded machine may
    // take seconds to start it.
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (start_stunnel(d, target)) return;
    }
    ok_ = false;
  }
  // Makes one attempt on a fresh port and returns true once a connection is accepted. On failure
  // the child is already reaped and pid_ is -1, so the caller can try again.
  bool start_stunnel(const std::string& d, std::uint16_t target) {
    port_ = free_port();
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // fork. Running in the foreground keeps stunnel under pid_, where the kill reaches it.
    std::ofstream(dir_ / "stunnel.conf") << "foreground = yes\npid =\n[mongo]\naccept = 127.0.0.1:" << port_
                                         << "\nconnect = 127.0.0.1:" << target << "\ncert = " << d
                                         << "/server.crt\nkey = " << d << "/server.key\n";
    pid_ = ::fork();
    // The child asks to be killed when its parent dies, so a crashed test leaves no stunnel
    // behind. If exec fails it leaves through _exit, without running the parent's exit handlers.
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
    for (int i = 0; i < 600; ++i) {
      // The child has ended and is reaped by this call; clearing pid_ keeps the destructor from
      // signalling a number that may by now belong to another process.
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(port_);
      const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      ::close(fd);
      if (up) return true;
      // 600 rounds of 50 ms give stunnel about 30 seconds to start.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return false;
  }
  ~TlsFront() {
    // The test matters because kill with -1 would signal every process the user may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    // With an error code remove_all reports failures there instead of throwing out of the
    // destructor.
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

}  // namespace cv::mongodb::testing
