// The loopback HTTP server of browser mode: one thread and one epoll set for
// every connection; commands run on the command host's workers and their
// replies come back to this thread through a mailbox.
#include "app/shell/serve.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "app/logging.hpp"
#include "app/shell/serve_http.hpp"
#include "core/json/read.hpp"
#include "core/json/writer.hpp"
#include "core/records/arguments.hpp"

namespace cv::app {
namespace {

using Steady = std::chrono::steady_clock;

// Cookies are shared by every port of a host, so each instance names its
// own: a second instance on another port must not overwrite the first's.
constexpr std::string_view kCookiePrefix = "cv_token_";
constexpr std::size_t kReadChunk = 64 * 1024;
// Events queued for a stream whose reader has stopped reading.
constexpr std::size_t kMaxStreamBacklog = std::size_t{8} << 20;
constexpr std::uint64_t kListenKey = 0;
constexpr std::uint64_t kWakeKey = 1;
constexpr std::string_view kTooBusy =
    "Too many requests are running at once. Try again when one of them has finished.";

const Logger& log() {
  static const Logger logger("corvalith::shell::serve");
  return logger;
}

std::string random_token() {
  unsigned char bytes[24];
  if (RAND_bytes(bytes, sizeof bytes) != 1) std::abort();
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

bool same_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string cookie_value(std::string_view header, std::string_view name) {
  std::string_view rest = header;
  while (!rest.empty()) {
    const std::size_t semi = rest.find(';');
    std::string_view part = rest.substr(0, semi);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    if (part.size() > name.size() && part.substr(0, name.size()) == name && part[name.size()] == '=') {
      return std::string(part.substr(name.size() + 1));
    }
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return {};
}

// A page names itself with a short random id; anything else is no page.
std::string page_id(const std::optional<std::string>& value) {
  if (!value || value->empty() || value->size() > 64) return {};
  for (char c : *value) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return {};
  }
  return *value;
}

// Built by the build with a content hash in the name ("/assets/index-3f9a1c2b.js"),
// so a changed file has a new name and the old one may be kept for good.
bool fingerprinted(std::string_view path) {
  if (!path.starts_with("/assets/")) return false;
  const std::size_t slash = path.rfind('/');
  std::string_view name = path.substr(slash + 1);
  name = name.substr(0, name.find('.'));
  // The hash is the last 8 characters after a dash; it may hold a dash itself.
  constexpr std::size_t kHash = 8;
  if (name.size() <= kHash || name[name.size() - kHash - 1] != '-') return false;
  const std::string_view hash = name.substr(name.size() - kHash);
  return std::all_of(hash.begin(), hash.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == '-';
         });
}

std::string entity_tag(std::string_view bytes) {
  std::uint64_t hash = 1469598103934665603ull;  // FNV-1a
  for (char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  return fmt::format("\"{:016x}-{:x}\"", hash, bytes.size());
}

struct Response {
  int status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool close = false;
};

Response plain(int status, std::string text, bool close = false) {
  Response res;
  res.status = status;
  res.content_type = "text/plain; charset=utf-8";
  res.body = std::move(text);
  res.close = close;
  return res;
}

std::string head_text(const Response& res, bool with_length) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", res.status, status_reason(res.status));
  bool cache_set = false;
  for (const auto& [name, value] : res.headers) {
    out += fmt::format("{}: {}\r\n", name, value);
    if (name == "Cache-Control") cache_set = true;
  }
  if (!cache_set) out += "Cache-Control: no-store\r\n";
  if (!res.content_type.empty()) out += fmt::format("Content-Type: {}\r\n", res.content_type);
  if (with_length) out += fmt::format("Content-Length: {}\r\n", res.body.size());
  out += "X-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\nX-Frame-Options: DENY\r\n";
  if (res.close) out += "Connection: close\r\n";
  out += "\r\n";
  return out;
}

std::string chunk(std::string_view data) { return fmt::format("{:x}\r\n{}\r\n", data.size(), data); }

// Work handed to the server's thread from any other thread. It outlives the
// server, so a reply that comes after the end finds it closed and is dropped.
class Mailbox {
 public:
  Mailbox() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~Mailbox() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

  void post(std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      tasks_.push_back(std::move(task));
    }
    const std::uint64_t one = 1;
    (void)!::write(fd_, &one, sizeof one);
  }
  std::vector<std::function<void()>> take() {
    std::uint64_t count = 0;
    (void)!::read(fd_, &count, sizeof count);
    std::lock_guard lock(mutex_);
    return std::exchange(tasks_, {});
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    tasks_.clear();
  }

 private:
  const int fd_;
  std::mutex mutex_;
  std::vector<std::function<void()>> tasks_;  // guarded by mutex_
  bool closed_ = false;                       // guarded by mutex_
};

enum class Phase {
  reading,    // a request (or the wait for one)
  waiting,    // its command runs
  writing,    // its reply goes out
  streaming,  // an event stream
};

struct Connection {
  explicit Connection(std::size_t max_body) : reader(max_body) {}

  int fd = -1;
  std::uint64_t key = 0;
  std::string client;
  // Has shown the token with a request.
  bool proven = false;
  Phase phase = Phase::reading;
  RequestReader reader;
  std::string in;
  std::string out;
  std::size_t out_at = 0;
  bool close_after_write = false;
  // When the phase began, the request's first byte came, or a write last
  // made progress.
  Steady::time_point since;
  Steady::time_point born;
  bool request_timed = false;
  std::uint64_t request_number = 0;
  std::string page;  // of an event stream
  Steady::time_point next_keep_alive;
  std::uint32_t interest = 0;

  bool pending_output() const { return out_at < out.size(); }
};

}  // namespace

struct ServeServer::Impl {
  ServeConfig config;
  ServeLimits limits;
  int port = 0;
  int listen_fd = -1;
  int epoll_fd = -1;
  std::thread thread;
  CommandRoute route;
  PageGone page_gone;
  PageStreams page_streams_changed;
  ControlCommands control;
  std::shared_ptr<Mailbox> mailbox = std::make_shared<Mailbox>();
  std::atomic<bool> stopping{false};
  std::unordered_map<std::string, std::string> tags;  // entity tag by asset path

  // Touched by the server's thread only.
  std::map<std::uint64_t, std::unique_ptr<Connection>> connections;  // by key, so oldest first
  std::uint64_t next_key = 2;
  std::map<std::string, int> page_streams;                  // open streams by page
  std::map<std::string, Steady::time_point> pages_leaving;  // pages without a stream, until when

  // ---- checks -------------------------------------------------------------

  bool allowed_host(std::string_view host) const {
    return host == fmt::format("127.0.0.1:{}", port) || host == fmt::format("localhost:{}", port);
  }
  bool allowed_origin(std::string_view origin) const {
    return origin == fmt::format("http://127.0.0.1:{}", port) || origin == fmt::format("http://localhost:{}", port);
  }
  std::string cookie_name() const { return fmt::format("{}{}", kCookiePrefix, port); }

  // The answer to a request that may not go on, or nothing.
  std::optional<Response> refusal(const HttpRequest& req) const {
    auto refuse = [&](int status, std::string_view why) {
      log().warn("refused {} {}: {}", req.method, req.path, why);
      if (status != 401) return plain(status, "Forbidden", true);
      // Most often an address typed or bookmarked without its key, or one of
      // an earlier run: the person at the browser needs to know which to open.
      return plain(status,
                   "This Corvalith page needs its key. Open the address Corvalith printed when it started: "
                   "that address carries the key (it ends in ?token=...). If Corvalith was started again "
                   "since, only the address it printed this time works.\n",
                   true);
    };
    const std::string* host = req.header("host");
    if (!host || !allowed_host(*host)) return refuse(403, "foreign Host header");
    if (const std::string* origin = req.header("origin"); origin && !allowed_origin(*origin)) {
      return refuse(403, "foreign Origin header");
    }
    std::string presented;
    if (auto from_query = req.param("token")) {
      presented = *from_query;
    } else if (const std::string* auth = req.header("authorization"); auth && auth->starts_with("Bearer ")) {
      presented = auth->substr(7);
    } else if (const std::string* cookie = req.header("cookie")) {
      presented = cookie_value(*cookie, cookie_name());
    }
    if (presented.empty() || !same_secret(presented, config.token)) return refuse(401, "missing or wrong token");
    return std::nullopt;
  }

  // ---- connections --------------------------------------------------------

  void watch(Connection& c) {
    std::uint32_t want = EPOLLRDHUP;
    if (c.phase == Phase::reading || c.phase == Phase::streaming) want |= EPOLLIN;
    if (c.pending_output()) want |= EPOLLOUT;
    if (want == c.interest) return;
    epoll_event ev{};
    ev.events = want;
    ev.data.u64 = c.key;
    epoll_ctl(epoll_fd, EPOLL_CTL_MOD, c.fd, &ev);
    c.interest = want;
  }

  void drop(std::uint64_t key) {
    auto found = connections.find(key);
    if (found == connections.end()) return;
    Connection& c = *found->second;
    epoll_ctl(epoll_fd, EPOLL_CTL_DEL, c.fd, nullptr);
    ::close(c.fd);
    std::string left;
    if (c.phase == Phase::streaming && !c.page.empty() && --page_streams[c.page] == 0) {
      page_streams.erase(c.page);
      pages_leaving[c.page] = Steady::now() + limits.page_grace;
      left = c.page;
    }
    connections.erase(found);
    if (!left.empty() && page_streams_changed) page_streams_changed(left, false);
  }

  // The oldest connection that has not shown the token, of `client` or of
  // anyone, when it arrived before `born_before`; `count` is how many have
  // not shown it.
  std::optional<std::uint64_t> oldest_unproven(const std::string* client, Steady::time_point born_before,
                                               std::size_t& count) const {
    std::optional<std::uint64_t> oldest;
    count = 0;
    for (const auto& [key, c] : connections) {
      if (c->proven || (client && c->client != *client)) continue;
      if (!oldest && c->born < born_before) oldest = key;
      ++count;
    }
    return oldest;
  }

  // Makes room for a new connection of `client`; false when there is none.
  bool make_room(const std::string& client) {
    const Steady::time_point settled = Steady::now() - limits.unproven_grace;
    std::size_t count = 0;
    if (auto oldest = oldest_unproven(&client, settled, count); oldest && count >= limits.max_unproven_per_client) {
      drop(*oldest);
    }
    if (auto oldest = oldest_unproven(nullptr, settled, count); oldest && count >= limits.max_unproven) drop(*oldest);
    if (connections.size() < limits.max_connections) return true;
    if (auto oldest = oldest_unproven(nullptr, Steady::time_point::max(), count)) {
      drop(*oldest);
      return true;
    }
    // A client that kept its connection for later opens another when it
    // finds it closed; a caller turned away could not even cancel.
    if (auto idle = longest_idle()) {
      drop(*idle);
      return true;
    }
    if (auto slowest = longest_reading()) {
      drop(*slowest);
      return true;
    }
    return false;
  }

  // The connection whose request has been coming in the longest: a client
  // that sends its request slowly gives way to one that sends it now.
  // Idle connections, running commands, replies and streams are not taken.
  std::optional<std::uint64_t> longest_reading() const {
    std::optional<std::uint64_t> oldest;
    Steady::time_point since = Steady::time_point::max();
    for (const auto& [key, c] : connections) {
      if (c->phase != Phase::reading || !c->request_timed || c->since >= since) continue;
      oldest = key;
      since = c->since;
    }
    return oldest;
  }

  // The connection that has shown the token and waited longest, with nothing
  // sent of its next request.
  std::optional<std::uint64_t> longest_idle() const {
    std::optional<std::uint64_t> oldest;
    Steady::time_point since = Steady::time_point::max();
    for (const auto& [key, c] : connections) {
      const bool idle = c->phase == Phase::reading && c->proven && !c->request_timed && c->in.empty();
      if (!idle || c->since >= since) continue;
      oldest = key;
      since = c->since;
    }
    return oldest;
  }

  // Whether one more running command or event stream leaves the reserved
  // places free.
  bool busy_place_free() const {
    std::size_t busy = 0;
    for (const auto& [key, c] : connections) busy += c->phase == Phase::waiting || c->phase == Phase::streaming;
    const std::size_t reserved = std::min(limits.reserved_connections, limits.max_connections - 1);
    return busy < limits.max_connections - reserved;
  }

  std::size_t streams_of(const std::string& client) const {
    return static_cast<std::size_t>(std::count_if(connections.begin(), connections.end(), [&](const auto& entry) {
      return entry.second->phase == Phase::streaming && entry.second->client == client;
    }));
  }

  void accept_all() {
    while (true) {
      sockaddr_in addr{};
      socklen_t len = sizeof addr;
      const int fd = accept4(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR) continue;
        return;
      }
      char text[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
      const std::string client = text;
      // A new caller takes the place of the oldest one that never showed the
      // token, so unproven connections cannot fill the server.
      if (!make_room(client)) {
        log().warn("refused a connection: {} are open", connections.size());
        ::close(fd);
        continue;
      }
      auto c = std::make_unique<Connection>(limits.max_body);
      c->fd = fd;
      c->key = next_key++;
      c->client = client;
      c->since = c->born = Steady::now();
      c->interest = EPOLLIN | EPOLLRDHUP;
      epoll_event ev{};
      ev.events = c->interest;
      ev.data.u64 = c->key;
      if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) {
        ::close(fd);
        continue;
      }
      Connection& added = *connections.emplace(c->key, std::move(c)).first->second;
      // A caller usually sends its request with the connection: reading it
      // now proves it before the next arrival could count it as unproven.
      read_ready(added);
    }
  }

  // ---- reading ------------------------------------------------------------

  // False when the connection was dropped.
  bool read_ready(Connection& c) {
    char buffer[kReadChunk];
    while (true) {
      const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        // A stream's client has nothing to say; what it sends is dropped.
        if (c.phase != Phase::streaming) c.in.append(buffer, static_cast<std::size_t>(n));
        // Bounds what one wake-up takes in; the rest waits for the next.
        if (c.in.size() > limits.max_body + RequestReader::kMaxHeaderBytes) break;
        continue;
      }
      if (n == 0) {
        drop(c.key);
        return false;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      drop(c.key);
      return false;
    }
    if (c.phase == Phase::reading) return advance(c);
    return true;
  }

  // Reads what the buffered bytes hold of the current request and acts on it.
  bool advance(Connection& c) {
    while (c.phase == Phase::reading) {
      const bool had_started = c.reader.started();
      const RequestReader::Status status = c.reader.feed(c.in);
      if (!had_started && c.reader.started()) {
        // A connection that never showed the token keeps the clock of its
        // arrival: trickling a first byte in buys it no more time.
        if (c.proven) c.since = Steady::now();
        c.request_timed = true;
      }
      switch (status) {
        case RequestReader::Status::more:
          return true;
        case RequestReader::Status::headers:
          if (auto refused = refusal(c.reader.request())) return respond(c, std::move(*refused));
          c.proven = true;
          if (const std::string* expect = c.reader.request().header("expect"); expect && *expect == "100-continue") {
            // Some clients wait for this before they send a large body.
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            (void)!::send(c.fd, kContinue.data(), kContinue.size(), MSG_NOSIGNAL);
          }
          continue;
        case RequestReader::Status::done:
          return dispatch(c);
        case RequestReader::Status::bad:
          return respond(c, plain(400, "Bad request", true));
        case RequestReader::Status::too_large:
          return respond(c, plain(413, fmt::format("Request bodies are limited to {} MB.", limits.max_body >> 20), true));
        case RequestReader::Status::headers_too_large:
          return respond(c, plain(431, "Request headers are too large.", true));
        case RequestReader::Status::unsupported:
          return respond(c, plain(501, "Only the chunked transfer encoding is supported.", true));
      }
    }
    return true;
  }

  // ---- answering ----------------------------------------------------------

  bool dispatch(Connection& c) {
    HttpRequest& req = c.reader.request();
    if (req.param("token") && req.method == "GET" && !req.path.starts_with("/__cv/")) {
      // The token moves into a cookie, and out of the address bar and history.
      Response res;
      res.status = 303;
      res.headers.emplace_back("Location", same_origin_location(req.path));
      res.headers.emplace_back("Set-Cookie",
                               fmt::format("{}={}; HttpOnly; SameSite=Strict; Path=/", cookie_name(), config.token));
      return respond(c, std::move(res));
    }
    if (req.path == "/__cv/invoke") {
      if (req.method != "POST") return respond(c, method_not_allowed("POST"));
      return invoke(c);
    }
    if (req.method != "GET") return respond(c, method_not_allowed("GET"));
    if (req.path == "/__cv/events") return open_stream(c);
    if (req.path == "/corvalith-bridge.js") return respond(c, packaged(req, "/corvalith-bridge.js", config.bridge_script,
                                                                      "text/javascript; charset=utf-8"));
    auto found = config.pages.find(req.path);
    if (!found) return respond(c, plain(404, "Not found"));
    return respond(c, packaged(req, std::string(found->path), found->bytes(), mime_type_for(found->path)));
  }

  static Response method_not_allowed(std::string_view allow) {
    Response res = plain(405, "Method not allowed");
    res.headers.emplace_back("Allow", std::string(allow));
    return res;
  }

  // A packaged file. Fingerprinted files are kept by the browser for good;
  // the rest are checked again each time and come back 304 when unchanged.
  Response packaged(const HttpRequest& req, const std::string& path, std::string_view bytes,
                    std::string_view type) {
    Response res;
    res.headers.emplace_back("Content-Security-Policy", config.content_policy);
    if (fingerprinted(path)) {
      res.headers.emplace_back("Cache-Control", "private, max-age=31536000, immutable");
    } else {
      auto tag = tags.find(path);
      if (tag == tags.end()) tag = tags.emplace(path, entity_tag(bytes)).first;
      res.headers.emplace_back("Cache-Control", "no-cache");
      res.headers.emplace_back("ETag", tag->second);
      if (const std::string* seen = req.header("if-none-match"); seen && *seen == tag->second) {
        res.status = 304;
        return res;
      }
    }
    res.content_type = std::string(type);
    res.body = std::string(bytes);
    return res;
  }

  bool invoke(Connection& c) {
    HttpRequest& req = c.reader.request();
    const std::string* type = req.header("content-type");
    if (!type || !type->starts_with("application/json")) return respond(c, plain(415, "Expected application/json"));
    if (!route) return respond(c, plain(503, "Starting"));
    // A parameter given twice would leave which one counts to chance: it is
    // refused, as a key twice inside the arguments is.
    if (std::optional<std::string> twice = req.repeated_param()) {
      return respond(c, call_failure(400, json::duplicate_field_message(*twice)));
    }
    std::string command = req.param("command").value_or("");
    if (std::optional<std::string> fault = argument_syntax_failure(req.body, command)) {
      return respond(c, call_failure(400, *fault));
    }
    if (!busy_place_free() && !(control && control(command))) {
      log().warn("refused {}: every place for running commands is taken", command);
      return respond(c, call_failure(503, kTooBusy));
    }
    c.phase = Phase::waiting;
    watch(c);
    const std::uint64_t key = c.key;
    const std::uint64_t number = ++c.request_number;
    std::string args = req.body.empty() ? std::string("{}") : std::move(req.body);
    std::string page = page_id(req.param("page"));
    // The command runs elsewhere; this thread goes on with the others.
    route(std::move(command), std::move(args), std::move(page),
          [mailbox = std::weak_ptr<Mailbox>(mailbox), self = this, key, number](bool ok, std::string json) {
            auto box = mailbox.lock();
            if (!box) return;
            box->post([self, key, number, ok, json = std::move(json)]() mutable {
              self->command_answered(key, number, ok, std::move(json));
            });
          });
    return true;
  }

  // A call refused before its command ran, in the form of a command's
  // rejection.
  static Response call_failure(int status, std::string_view text) {
    Response res;
    res.status = status;
    res.content_type = "application/json";
    res.body = "{\"ok\":false,\"error\":";
    json::append_quoted(res.body, text);
    res.body += '}';
    return res;
  }

  void command_answered(std::uint64_t key, std::uint64_t number, bool ok, std::string json) {
    auto found = connections.find(key);
    // The client went away meanwhile.
    if (found == connections.end()) return;
    Connection& c = *found->second;
    if (c.phase != Phase::waiting || c.request_number != number) return;
    Response res;
    res.content_type = "application/json";
    res.body = fmt::format("{{\"ok\":{},\"{}\":{}}}", ok, ok ? "value" : "error", json);
    respond(c, std::move(res));
  }

  bool open_stream(Connection& c) {
    if (streams_of(c.client) >= limits.max_streams_per_client) {
      log().warn("refused an event stream: {} are open", limits.max_streams_per_client);
      return respond(c, plain(429, "Too many event streams are open.", true));
    }
    if (!busy_place_free()) {
      log().warn("refused an event stream: every place for running commands is taken");
      return respond(c, plain(503, std::string(kTooBusy), true));
    }
    c.page = page_id(c.reader.request().param("page"));
    c.phase = Phase::streaming;
    Response head;
    head.content_type = "text/event-stream";
    head.headers.emplace_back("Transfer-Encoding", "chunked");
    c.out = head_text(head, false) + chunk(": connected\n\n");
    c.out_at = 0;
    c.since = Steady::now();
    c.next_keep_alive = c.since + limits.stream_keep_alive;
    if (!c.page.empty()) {
      const bool first = ++page_streams[c.page] == 1;
      pages_leaving.erase(c.page);
      if (first && page_streams_changed) page_streams_changed(c.page, true);
    }
    return write_ready(c);
  }

  bool respond(Connection& c, Response res) {
    const HttpRequest& req = c.reader.request();
    if (req.wants_close()) res.close = true;
    c.out = head_text(res, res.status != 304);
    if (res.status != 304) c.out += res.body;
    c.out_at = 0;
    c.close_after_write = res.close;
    c.phase = Phase::writing;
    c.since = Steady::now();
    return write_ready(c);
  }

  // False when the connection was dropped.
  bool write_ready(Connection& c) {
    while (c.pending_output()) {
      const ssize_t n = ::send(c.fd, c.out.data() + c.out_at, c.out.size() - c.out_at, MSG_NOSIGNAL);
      if (n > 0) {
        c.out_at += static_cast<std::size_t>(n);
        c.since = Steady::now();
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      drop(c.key);
      return false;
    }
    if (!c.pending_output()) {
      c.out.clear();
      c.out_at = 0;
      if (c.phase == Phase::writing) {
        if (c.close_after_write) {
          drop(c.key);
          return false;
        }
        c.phase = Phase::reading;
        c.reader.reset();
        c.request_timed = false;
        c.since = Steady::now();
        watch(c);
        return advance(c);
      }
    }
    watch(c);
    return true;
  }

  void broadcast(const std::string& frame) {
    const std::string framed = chunk(frame);
    std::vector<std::uint64_t> keys;
    for (auto& [key, c] : connections) {
      if (c->phase == Phase::streaming) keys.push_back(key);
    }
    for (std::uint64_t key : keys) {
      auto found = connections.find(key);
      if (found == connections.end()) continue;
      Connection& c = *found->second;
      if (c.out.size() - c.out_at > kMaxStreamBacklog) {
        log().warn("dropped an event stream that is not being read");
        drop(key);
        continue;
      }
      const bool idle = !c.pending_output();
      c.out += framed;
      if (idle) c.since = Steady::now();
      write_ready(c);
    }
  }

  // ---- time ---------------------------------------------------------------

  Steady::time_point deadline(const Connection& c) const {
    switch (c.phase) {
      case Phase::reading:
        if (c.request_timed || !c.proven) return c.since + limits.request_read;
        return c.since + limits.keep_alive;
      case Phase::waiting:
        return Steady::time_point::max();
      case Phase::writing:
        return c.since + limits.stalled_write;
      case Phase::streaming:
        return c.pending_output() ? c.since + limits.stalled_write : c.next_keep_alive;
    }
    return Steady::time_point::max();
  }

  void expire(Steady::time_point now) {
    std::vector<std::uint64_t> due;
    for (const auto& [key, c] : connections) {
      if (deadline(*c) <= now) due.push_back(key);
    }
    for (std::uint64_t key : due) {
      Connection& c = *connections.at(key);
      if (c.phase == Phase::streaming && !c.pending_output()) {
        c.out = chunk(": keep-alive\n\n");
        c.out_at = 0;
        c.since = now;
        c.next_keep_alive = now + limits.stream_keep_alive;
        write_ready(c);
        continue;
      }
      drop(key);
    }
    std::vector<std::string> gone;
    for (const auto& [page, until] : pages_leaving) {
      if (until <= now) gone.push_back(page);
    }
    for (const std::string& page : gone) {
      pages_leaving.erase(page);
      log().info("a page went away");
      if (page_gone) page_gone(page);
    }
  }

  int wait_ms(Steady::time_point now) const {
    Steady::time_point next = now + std::chrono::seconds(5);
    for (const auto& [key, c] : connections) next = std::min(next, deadline(*c));
    for (const auto& [page, until] : pages_leaving) next = std::min(next, until);
    if (next <= now) return 0;
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(next - now).count());
  }

  // ---- the loop -----------------------------------------------------------

  void run() {
    epoll_event events[64];
    while (!stopping.load()) {
      const int n = epoll_wait(epoll_fd, events, 64, wait_ms(Steady::now()));
      if (n < 0 && errno != EINTR) {
        log().error("the server's wait failed: {}", std::strerror(errno));
        break;
      }
      for (int i = 0; i < n; ++i) {
        const std::uint64_t key = events[i].data.u64;
        const std::uint32_t what = events[i].events;
        if (key == kListenKey) {
          accept_all();
          continue;
        }
        if (key == kWakeKey) {
          for (auto& task : mailbox->take()) task();
          continue;
        }
        auto found = connections.find(key);
        if (found == connections.end()) continue;
        Connection& c = *found->second;
        if (what & EPOLLIN) {
          if (!read_ready(c)) continue;
        }
        if (what & (EPOLLERR | EPOLLHUP | EPOLLRDHUP)) {
          // The client is gone (or has stopped sending, which for us is the same).
          drop(key);
          continue;
        }
        if (what & EPOLLOUT) write_ready(c);
      }
      expire(Steady::now());
    }
    shut_down();
  }

  void shut_down() {
    // Answers given before the stop (the one that asked for it, say) still
    // reach their callers.
    for (auto& task : mailbox->take()) task();
    mailbox->close();
    std::vector<std::uint64_t> keys;
    for (auto& [key, c] : connections) keys.push_back(key);
    for (std::uint64_t key : keys) {
      Connection& c = *connections.at(key);
      if (c.phase == Phase::waiting) {
        Response res = plain(503, "Stopping", true);
        const std::string text = head_text(res, true) + res.body;
        (void)!::send(c.fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      }
      drop(key);
    }
    pages_leaving.clear();
  }
};

ServeServer::ServeServer(ServeConfig config) : impl_(std::make_unique<Impl>()) {
  if (config.token.empty()) config.token = random_token();
  impl_->limits = config.limits;
  impl_->config = std::move(config);
}

ServeServer::~ServeServer() { stop(); }

void ServeServer::set_route(CommandRoute route) { impl_->route = std::move(route); }
void ServeServer::set_page_gone(PageGone page_gone) { impl_->page_gone = std::move(page_gone); }
void ServeServer::set_page_streams(PageStreams page_streams) {
  impl_->page_streams_changed = std::move(page_streams);
}
void ServeServer::set_control_commands(ControlCommands control) { impl_->control = std::move(control); }

Result<int> ServeServer::start() {
  Impl& s = *impl_;
  auto failed = [&] {
    const int cause = errno;
    if (s.listen_fd >= 0) ::close(s.listen_fd);
    if (s.epoll_fd >= 0) ::close(s.epoll_fd);
    s.listen_fd = s.epoll_fd = -1;
    const std::string where =
        s.config.port == 0 ? std::string("any port") : "127.0.0.1:" + std::to_string(s.config.port);
    AppError error = AppError::network(
        cause == EADDRINUSE
            ? fmt::format("Cannot listen on {}: another program is using that port.", where)
            : fmt::format("Cannot listen on {}: {}.", where, std::strerror(cause)));
    if (cause == EADDRINUSE) {
      error.action = "Stop the program that serves there (perhaps an earlier Corvalith) or choose another port.";
    }
    return std::unexpected(std::move(error));
  };
  s.listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s.listen_fd < 0) return failed();
  const int yes = 1;
  setsockopt(s.listen_fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(s.config.port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(s.listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(s.listen_fd, SOMAXCONN) != 0 ||
      getsockname(s.listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return failed();
  }
  s.port = ntohs(addr.sin_port);
  s.epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  if (s.epoll_fd < 0 || s.mailbox->fd() < 0) return failed();
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kListenKey;
  epoll_ctl(s.epoll_fd, EPOLL_CTL_ADD, s.listen_fd, &ev);
  ev.data.u64 = kWakeKey;
  epoll_ctl(s.epoll_fd, EPOLL_CTL_ADD, s.mailbox->fd(), &ev);
  s.thread = std::thread([&s] { s.run(); });
  log().info("serving on 127.0.0.1:{}", s.port);
  return s.port;
}

void ServeServer::stop() {
  Impl& s = *impl_;
  if (s.stopping.exchange(true)) return;
  if (s.thread.joinable()) {
    // Any post wakes the loop, which then sees the flag.
    const std::uint64_t one = 1;
    (void)!::write(s.mailbox->fd(), &one, sizeof one);
    s.thread.join();
  }
  s.mailbox->close();
  if (s.listen_fd >= 0) ::close(s.listen_fd);
  if (s.epoll_fd >= 0) ::close(s.epoll_fd);
  s.listen_fd = s.epoll_fd = -1;
}

void ServeServer::emit(std::string_view event, std::string payload_json) {
  if (event.find_first_of("\r\n") != std::string_view::npos) return;
  std::string frame = fmt::format("event: {}\n", event);
  std::string_view rest = payload_json;
  while (true) {
    const std::size_t nl = rest.find('\n');
    frame += "data: ";
    frame += rest.substr(0, nl);
    frame += '\n';
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  frame += '\n';
  Impl* s = impl_.get();
  s->mailbox->post([s, frame = std::move(frame)] { s->broadcast(frame); });
}

int ServeServer::port() const { return impl_->port; }
const std::string& ServeServer::token() const { return impl_->config.token; }
std::string ServeServer::url() const { return fmt::format("http://127.0.0.1:{}/?token={}", impl_->port, impl_->config.token); }

}  // namespace cv::app
