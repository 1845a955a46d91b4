// One HTTP request per call over libcurl, with the rules every caller of
// the program relies on: no redirect is followed (a 3xx comes back as its
// status), a header value holding a control character other than tab is
// refused before anything is sent, the reply body is capped as it arrives,
// and a cancel or the deadline wakes the waiting call and stops its
// transfer. Each call builds its own handle, so nothing is shared between
// calls and any thread may call perform(). A Stream reads a reply as it
// arrives instead of whole.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cv::http {

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};

// Open connections kept between the calls of one owner (a session), so a
// later call to the same host reuses the connection and its TLS session
// instead of dialling again. Any thread may use it; calls without one keep
// nothing.
class ConnectionCache {
 public:
  ConnectionCache();
  ~ConnectionCache();
  ConnectionCache(const ConnectionCache&) = delete;
  ConnectionCache& operator=(const ConnectionCache&) = delete;

  // libcurl's locking of one kind of shared data.
  void lock_data(int data);
  void unlock_data(int data);

 private:
  friend class Transfer;
  // The sockets opened for the cache's connections, so a kept connection
  // can be looked at before a request goes on it.
  void note_socket(int fd);
  // The noted socket whose ends are these ports, or -1; sockets gone or
  // given other ends are forgotten on the way.
  int socket_between(long local_port, long peer_port);

  void* share_ = nullptr;
  std::mutex locks_[8];
  std::mutex sockets_mutex_;
  std::vector<int> sockets_;  // guarded by sockets_mutex_
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::optional<std::string> body;  // sent as is when present
  // The whole call, from connecting until the last body byte; 0 for none.
  std::chrono::milliseconds deadline{30000};
  // Connecting alone; 0 leaves libcurl's own limit.
  std::chrono::milliseconds connect_timeout{0};
  // A reply that sends no byte for this long fails as timed out; 0 for none.
  std::chrono::seconds stall_limit{0};
  // While the caller waits on the peer, no byte either way for this long
  // fails the call as timed out; time a stream spends unread does not
  // count. 0 for none.
  std::chrono::milliseconds wait_limit{0};
  // TCP keep-alive idle time; 0 for no keep-alive probes.
  std::uint32_t keepalive_secs = 0;
  // Largest reply body accepted; counted as bytes arrive.
  std::size_t reply_cap = 32u * 1024u * 1024u;
  // Extra trusted roots (PEM file) on top of the system's; empty for none.
  std::string ca_file;
  // Extra trusted roots as PEM text, added to the system's.
  std::string extra_roots_pem;
  // Whether the certificate chain, and the certificate's name against the
  // URL's host, are checked.
  bool verify_peer = true;
  bool verify_host = true;
  // The client certificate and its key as PEM text; empty for none.
  std::string client_identity_pem;
  // "host:port:address:port": connects there instead of the URL's host and
  // port, while the URL, the Host header and the TLS name stay as they are
  // (an SSH tunnel's local end).
  std::string connect_to;
  // Where the call's connection comes from and goes back to; none for a
  // connection of its own.
  std::shared_ptr<ConnectionCache> connections;
  bool operator==(const Request&) const = default;
};

struct Reply {
  long status = 0;
  std::vector<Header> headers;  // names in lower case, in arrival order
  std::string body;
};

enum class FailureKind : std::uint8_t {
  bad_header,  // a header value that cannot be sent; nothing was sent
  bad_url,     // not an http or https URL
  timeout,     // the deadline passed
  cancelled,   // the call's cancel was raised
  too_large,   // the body passed the cap
  transport,   // connect, TLS, send or receive failed
};

struct Failure {
  FailureKind kind = FailureKind::transport;
  std::string text;  // libcurl's words, or ours
  // Whether the reply's status line and headers had arrived.
  bool headers_arrived = false;
  std::optional<std::string> header_name{};  // the header refused (bad_header)
  // An https URL whose server answered without TLS (the text says so).
  bool plain_server = false;
};

// Raised from any thread; wakes the call that waits on it. One signal
// serves one call at a time.
class Cancel {
 public:
  void raise();
  bool raised() const { return raised_.load(); }

 private:
  friend class Transfer;
  void attach(void* multi);
  void detach();

  std::atomic<bool> raised_{false};
  std::mutex mutex_;
  void* multi_ = nullptr;
};

// While one lives, every call its thread starts ends by the same moment,
// whatever the call's own deadline: a connect's time-out covers all the
// requests of the connect together. A call started past that moment fails
// at once as timed out. Bounds nest: the earlier moment holds.
class CallBound {
 public:
  explicit CallBound(std::chrono::milliseconds budget);
  explicit CallBound(std::chrono::steady_clock::time_point until);
  ~CallBound();
  CallBound(const CallBound&) = delete;
  CallBound& operator=(const CallBound&) = delete;

  bool passed() const { return std::chrono::steady_clock::now() >= until_; }
  std::chrono::steady_clock::time_point until() const { return until_; }
  // The moment the calls of this thread must end by, if any bound lives.
  static std::optional<std::chrono::steady_clock::time_point> current();

 private:
  std::chrono::steady_clock::time_point until_;
  std::optional<std::chrono::steady_clock::time_point> outer_;
};

// Whether `value` may be written into a header: no byte below 0x20 but tab,
// and no 0x7f.
bool header_value_sendable(std::string_view value);

// The standard reason phrase of a status ("Too Many Requests"), or empty.
std::string_view reason_phrase(long status);

std::expected<Reply, Failure> perform(const Request& request, Cancel* cancel = nullptr);

class Transfer;

// A reply read while its body arrives. open() answers once the status and
// headers are in (the reply cap does not apply); read() hands out the body
// in the order it came, pausing the transfer while about 1 MiB waits
// unread, so a slow reader never holds more. Dropping the stream ends the
// transfer and closes its connection. One thread reads a stream at a time.
class Stream {
 public:
  static std::expected<std::unique_ptr<Stream>, Failure> open(const Request& request,
                                                              Cancel* cancel = nullptr);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  long status() const;
  const std::vector<Header>& headers() const;
  // The value of the first header of that name (lower case), if any.
  std::optional<std::string_view> header(std::string_view name) const;
  // The next body bytes (never empty), none at the end, or the failure that
  // broke the body off.
  std::expected<std::optional<std::string>, Failure> read();

 private:
  explicit Stream(std::unique_ptr<Transfer> transfer);
  std::unique_ptr<Transfer> transfer_;
};

}  // namespace cv::http
