// Browser mode over real HTTP on loopback: the token, Host and Origin checks,
// the command channel and the event stream, and clients that misbehave.
#include "app/shell/serve.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "app/commands/command_test_util.hpp"
#include "app/dispatcher.hpp"
#include "app/echo_host.hpp"
#include "app/shell/channel.hpp"
#include "app/shell/shell.hpp"

namespace cv::app {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";

// A client that writes raw bytes, for what a well-behaved HTTP client never
// sends, and reads with a time limit.
class RawClient {
 public:
  explicit RawClient(int port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // What arrives until `until` is in, the server closes, or time runs out.
  std::string read_until(std::string_view until, std::chrono::milliseconds limit = 5s) {
    const auto end = SteadyClock::now() + limit;
    while (text_.find(until) == std::string::npos && !closed_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - SteadyClock::now());
      if (left <= 0ms) break;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buffer[65536];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        closed_ = true;
      } else {
        text_.append(buffer, static_cast<std::size_t>(n));
      }
    }
    return text_;
  }
  // The server closed the connection within `limit`.
  bool closed_within(std::chrono::milliseconds limit) {
    read_until("\x01never\x01", limit);
    return closed_;
  }

 private:
  int fd_;
  bool connected_ = false;
  bool closed_ = false;
  std::string text_;
};

class ServeTest : public ::testing::Test {
 protected:
  virtual ServeLimits limits() const { return {}; }
  virtual AssetSet pages() const { return asset_set_self_test(); }
  // Commands the test answers itself; the rest go to the command host.
  virtual bool answer(const std::string&, Reply&) { return false; }
  virtual CommandHost& command_host() { return *host; }

  void SetUp() override {
    server = std::make_unique<ServeServer>(ServeConfig{0, pages(), "/* bridge */", "default-src 'self'",
                                                       std::string(kToken), limits()});
    host = std::make_unique<EchoHost>([this](std::string_view event, std::string payload) {
      server->emit(event, std::move(payload));
    });
    channel = std::make_unique<Channel>(command_host(), permissions, nullptr);
    server->set_route([this](std::string command, std::string args, std::string page, Reply reply) {
      {
        std::lock_guard lock(calls_mutex);
        calls.push_back(command + " " + page);
      }
      if (answer(command, reply)) return;
      channel->route(std::move(command), std::move(args), reply_once(std::move(reply), "test"));
    });
    server->set_control_commands(&runs_on_control_lane);
    server->set_page_gone([this](const std::string& page) {
      std::lock_guard lock(calls_mutex);
      gone.push_back(page);
      gone_wake.notify_all();
    });
    server->set_page_streams([this](const std::string& page, bool open) {
      std::lock_guard lock(calls_mutex);
      streams_changed.push_back((open ? "open " : "closed ") + page);
    });
    auto port = server->start();
    ASSERT_TRUE(port.has_value()) << port.error().message;
    origin = fmt::format("http://127.0.0.1:{}", *port);
  }
  void TearDown() override {
    server->stop();
    host.reset();
  }

  httplib::Client client() const {
    httplib::Client c(origin);
    c.set_read_timeout(10);
    return c;
  }
  httplib::Headers authorized(httplib::Headers extra = {}) const {
    extra.emplace("Authorization", "Bearer " + std::string(kToken));
    return extra;
  }
  httplib::Result invoke(std::string_view command, const std::string& args) const {
    return client().Post(fmt::format("/__cv/invoke?command={}", command).c_str(), authorized(), args,
                         "application/json");
  }

  std::string request(std::string_view method, std::string_view target, std::string_view extra = {},
                      std::string_view body = {}) const {
    return fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n{}\r\n{}", method, target,
                       server->port(), kToken, extra, body);
  }

  // A connection that has shown the token with one request and stays open.
  std::unique_ptr<RawClient> proven() const {
    auto c = std::make_unique<RawClient>(server->port());
    c->send(request("GET", "/index.html"));
    EXPECT_NE(c->read_until("Corvalith self-test").find("200 OK"), std::string::npos);
    return c;
  }

  // Whether a GET of `target` gets `answer` within a few tries: the server
  // sees a closed connection go only when it next looks.
  bool served_soon(std::string_view target, std::string_view answer) const {
    for (int attempt = 0; attempt < 40; ++attempt) {
      RawClient next(server->port());
      next.send(request("GET", target));
      if (next.read_until(answer, 50ms).find(answer) != std::string::npos) return true;
    }
    return false;
  }

  PermissionSet permissions = PermissionSet::main();
  std::mutex calls_mutex;
  std::condition_variable gone_wake;
  std::vector<std::string> calls;  // "command page", guarded by calls_mutex
  std::vector<std::string> gone;   // guarded by calls_mutex
  std::vector<std::string> streams_changed;  // "open page" or "closed page"; guarded by calls_mutex
  std::unique_ptr<ServeServer> server;
  std::unique_ptr<EchoHost> host;
  std::unique_ptr<Channel> channel;
  std::string origin;
};

TEST_F(ServeTest, RequestsWithoutTheTokenOrFromElsewhereAreRefused) {
  const int port = server->port();
  struct Case {
    const char* name;
    httplib::Headers headers;
    int status;
  };
  const std::string bearer = "Bearer " + std::string(kToken);
  const Case cases[] = {
      {"no token", {}, 401},
      {"wrong token", {{"Authorization", "Bearer 0123456789abcdef0123456789abcdee"}}, 401},
      {"token prefix", {{"Authorization", "Bearer 0123456789abcdef"}}, 401},
      {"token as cookie", {{"Cookie", fmt::format("other=1; cv_token_{}={}", port, kToken)}}, 200},
      // Another instance's cookie beside this one's changes nothing.
      {"cookies of two instances",
       {{"Cookie", fmt::format("cv_token_{}=0123456789abcdef0123456789abcdee; cv_token_{}={}", port + 1, port, kToken)}}, 200},
      {"only another port's cookie", {{"Cookie", fmt::format("cv_token_{}={}", port + 1, kToken)}}, 401},
      {"the cookie name without a port", {{"Cookie", fmt::format("cv_token={}", kToken)}}, 401},
      {"bearer token", {{"Authorization", bearer}}, 200},
      {"foreign Host", {{"Authorization", bearer}, {"Host", fmt::format("evil.example:{}", port)}}, 403},
      {"Host of another port", {{"Authorization", bearer}, {"Host", fmt::format("127.0.0.1:{}", port + 1)}}, 403},
      {"localhost Host", {{"Authorization", bearer}, {"Host", fmt::format("localhost:{}", port)}}, 200},
      {"foreign Origin", {{"Authorization", bearer}, {"Origin", "http://evil.example"}}, 403},
      {"opaque Origin", {{"Authorization", bearer}, {"Origin", "null"}}, 403},
      {"own Origin", {{"Authorization", bearer}, {"Origin", origin}}, 200},
      // Only one of two could be checked, as with two Host headers.
      {"own Origin twice", {{"Authorization", bearer}, {"Origin", origin}, {"Origin", origin}}, 400},
      {"own and foreign Origin",
       {{"Authorization", bearer}, {"Origin", origin}, {"Origin", "http://evil.example"}}, 400},
      {"foreign Host without a token", {{"Host", "evil.example"}}, 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = client().Get("/index.html", c.headers);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, c.status);
    auto call = client().Post("/__cv/invoke?command=echo", c.headers, "{\"a\":1}", "application/json");
    ASSERT_TRUE(call);
    EXPECT_EQ(call->status, c.status);
    if (c.status != 200) {
      EXPECT_EQ(call->body.find("\"a\""), std::string::npos);
    }
  }
}

// A page opened without the key, or with a key of an earlier run, says in
// words what to open instead, and never shows the key.
TEST_F(ServeTest, APageWithoutTheKeySaysWhichAddressToOpen) {
  const std::string stale = fmt::format("/?token={}", "0123456789abcdef0123456789abcdee");
  for (const char* path : {"/", "/index.html", stale.c_str()}) {
    SCOPED_TRACE(path);
    auto res = client().Get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
    EXPECT_TRUE(res->get_header_value("Content-Type").starts_with("text/plain")) << res->get_header_value("Content-Type");
    EXPECT_NE(res->body.find("Open the address Corvalith printed when it started"), std::string::npos) << res->body;
    EXPECT_NE(res->body.find("carries the key"), std::string::npos) << res->body;
    EXPECT_EQ(res->body.find(kToken), std::string::npos) << res->body;
  }
}

TEST_F(ServeTest, TheTokenInTheAddressBecomesACookie) {
  auto res = client().Get(fmt::format("/index.html?token={}", kToken).c_str());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 303);
  EXPECT_EQ(res->get_header_value("Location"), "/index.html");
  EXPECT_EQ(res->get_header_value("Set-Cookie"),
            fmt::format("cv_token_{}={}; HttpOnly; SameSite=Strict; Path=/", server->port(), kToken));
  EXPECT_EQ(res->get_header_value("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(server->url(), fmt::format("{}/?token={}", origin, kToken));
}

// A port already taken is named as such, with what to do about it.
TEST_F(ServeTest, APortInUseSaysSo) {
  ServeServer second(ServeConfig{server->port(), pages(), "", "default-src 'self'", std::string(kToken), limits()});
  auto started = second.start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message,
            fmt::format("Cannot listen on 127.0.0.1:{}: another program is using that port.", server->port()));
  EXPECT_EQ(started.error().action,
            "Stop the program that serves there (perhaps an earlier Corvalith) or choose another port.");
}

TEST_F(ServeTest, PagesCarryTheContentPolicy) {
  auto page = client().Get("/", authorized());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page->get_header_value("Content-Security-Policy"), "default-src 'self'");
  EXPECT_NE(page->body.find("Corvalith self-test"), std::string::npos);
  auto bridge = client().Get("/corvalith-bridge.js", authorized());
  ASSERT_TRUE(bridge);
  EXPECT_EQ(bridge->body, "/* bridge */");
  auto missing = client().Get("/nothing.js", authorized());
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

TEST_F(ServeTest, CommandsAnswerThroughTheChannel) {
  struct Case {
    const char* command;
    std::string args;
    std::string body;
  };
  const Case cases[] = {
      {"echo", R"({"text":"h\u00e9","n":[1,2]})", R"({"ok":true,"value":{"text":"h\u00e9","n":[1,2]}})"},
      {"fail", R"({"message":"it failed"})",
       R"({"ok":false,"error":{"kind":"invalid_input","code":null,"message":"it failed","detail":null,)"
       R"("hint":null,"action":null,"position":null}})"},
      {"no_such_command", "{}", R"({"ok":false,"error":"Command no_such_command not found"})"},
      {"fs:read_file", "{}", R"({"ok":false,"error":"fs:read_file is not allowed by the permission set main."})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    auto res = invoke(c.command, c.args);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, c.body);
  }
  auto plain = client().Post("/__cv/invoke?command=echo", authorized(), "{}", "text/plain");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 415);
}

TEST_F(ServeTest, EventsReachEveryOpenStream) {
  struct Stream {
    std::mutex mutex;
    std::condition_variable wake;
    std::string text;
  };
  Stream streams[2];
  std::vector<std::thread> readers;
  for (Stream& s : streams) {
    readers.emplace_back([this, &s] {
      client().Get("/__cv/events", authorized(), [&s](const char* data, std::size_t size) {
        std::lock_guard lock(s.mutex);
        s.text.append(data, size);
        s.wake.notify_all();
        return s.text.find("\n\n", s.text.find("event:")) == std::string::npos;
      });
    });
  }
  auto wait_for = [](Stream& s, std::string_view what) {
    std::unique_lock lock(s.mutex);
    return s.wake.wait_for(lock, std::chrono::seconds(10), [&] { return s.text.find(what) != std::string::npos; });
  };
  for (Stream& s : streams) ASSERT_TRUE(wait_for(s, ": connected\n\n"));

  auto res = invoke("emit", R"({"event":"sync-status","payload":{"running":true}})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, R"({"ok":true,"value":null})");
  for (Stream& s : streams) {
    EXPECT_TRUE(wait_for(s, "event: sync-status\ndata: {\"running\":true}\n\n")) << s.text;
  }
  for (std::thread& t : readers) t.join();
}

TEST_F(ServeTest, StoppingReleasesACommandThatNeverAnswers) {
  server->set_route([](std::string, std::string, std::string, Reply) {});
  auto pending = std::async(std::launch::async, [this] { return invoke("hangs", "{}"); });
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  server->stop();
  auto res = pending.get();
  // The server closed the connection or answered that it is stopping.
  if (res) {
    EXPECT_EQ(res->status, 503);
  }
}


// Whatever the path, the redirect that moves the token into the cookie stays
// on this origin: a browser reads "//host" and "/\host" as another host.
TEST_F(ServeTest, RedirectsNameOnlyPathsOfThisOrigin) {
  const struct {
    const char* path;
    const char* location;
  } cases[] = {
      {"//evil.example/", "/evil.example/"},
      {"///evil.example", "/evil.example"},
      {"/\\evil.example/", "/evil.example/"},
      {"/%2F%2Fevil.example/", "/evil.example/"},
      {"/%5C%5Cevil.example", "/evil.example"},
      {"/%09/evil.example", "/%09/evil.example"},
      {"/index.html", "/index.html"},
      {"/caf%C3%A9/a", "/caf%C3%A9/a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    RawClient raw(server->port());
    ASSERT_TRUE(raw.send(fmt::format("GET {}?token={} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", c.path, kToken,
                                     server->port())));
    const std::string reply = raw.read_until("\r\n\r\n");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 303 ")) << reply;
    EXPECT_NE(reply.find(fmt::format("\r\nLocation: {}\r\n", c.location)), std::string::npos) << reply;
  }
}

// Compressing on the fly costs far more than it saves on loopback, so no
// reply is compressed, whatever the client offers.
TEST_F(ServeTest, RepliesAreNeverCompressed) {
  const httplib::Headers offer = authorized({{"Accept-Encoding", "gzip, deflate, br"}});
  auto page = client().Get("/index.html", offer);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_FALSE(page->has_header("Content-Encoding"));
  const std::string args = fmt::format(R"({{"text":"{}"}})", std::string(4096, 'a'));
  auto call = client().Post("/__cv/invoke?command=echo", offer, args, "application/json");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->body, fmt::format(R"({{"ok":true,"value":{}}})", args));
  EXPECT_FALSE(call->has_header("Content-Encoding"));
  EXPECT_EQ(call->get_header_value("Cache-Control"), "no-store");
}

// A test server with packaged files that the build fingerprinted and others
// that it did not.
class ServeCacheTest : public ServeTest {
 protected:
  AssetSet pages() const override {
    static const unsigned char kIndex[] = "<!doctype html><title>x</title>";
    static const unsigned char kScript[] = "console.log(1)";
    static const Asset kAssets[] = {
        {"/index.html", kIndex, sizeof kIndex - 1},
        {"/assets/index-3f9a1c2b.js", kScript, sizeof kScript - 1},
        {"/assets/font-latin-6-qcROiO.woff2", kScript, sizeof kScript - 1},
        {"/assets/plain.js", kScript, sizeof kScript - 1},
        {"/assets/short-abc.js", kScript, sizeof kScript - 1},
    };
    return AssetSet(kAssets);
  }
};

TEST_F(ServeCacheTest, FingerprintedFilesAreKeptAndTheRestRevalidated) {
  for (const char* path : {"/assets/index-3f9a1c2b.js", "/assets/font-latin-6-qcROiO.woff2"}) {
    SCOPED_TRACE(path);
    auto hashed = client().Get(path, authorized());
    ASSERT_TRUE(hashed);
    EXPECT_EQ(hashed->status, 200);
    EXPECT_EQ(hashed->get_header_value("Cache-Control"), "private, max-age=31536000, immutable");
    EXPECT_EQ(hashed->body, "console.log(1)");
  }

  for (const char* path : {"/index.html", "/", "/assets/plain.js", "/assets/short-abc.js"}) {
    SCOPED_TRACE(path);
    auto first = client().Get(path, authorized());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);
    EXPECT_EQ(first->get_header_value("Cache-Control"), "no-cache");
    const std::string tag = first->get_header_value("ETag");
    ASSERT_FALSE(tag.empty());
    auto again = client().Get(path, authorized({{"If-None-Match", tag}}));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 304);
    EXPECT_TRUE(again->body.empty());
    auto stale = client().Get(path, authorized({{"If-None-Match", "\"other\""}}));
    ASSERT_TRUE(stale);
    EXPECT_EQ(stale->status, 200);
    EXPECT_FALSE(stale->body.empty());
  }
}

class ServeBodyCapTest : public ServeTest {
 protected:
  ServeLimits limits() const override {
    ServeLimits l;
    l.max_body = std::size_t{1} << 20;
    return l;
  }
  std::size_t echo_calls() {
    std::lock_guard lock(calls_mutex);
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), "echo "));
  }
};

// The body cap holds for every framing; a body that passes it is refused
// without reaching the command.
TEST_F(ServeBodyCapTest, BodiesOverTheCapAreRefusedWhateverTheirFraming) {
  const std::string big_chunk = fmt::format("{:x}\r\n{}\r\n", 700 * 1024, std::string(700 * 1024, ' '));
  const struct {
    const char* name;
    std::string headers;
    std::string body;
    const char* status;
  } cases[] = {
      {"chunks adding up past the cap", "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n",
       big_chunk + big_chunk + "0\r\n\r\n", "413"},
      {"one chunk declared past the cap", "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n",
       "ffffffffffffffff\r\n", "413"},
      {"a chunk size of 17 digits", "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n",
       "00000000000000001\r\n", "413"},
      {"a length past the cap", "Content-Type: application/json\r\nContent-Length: 2097152\r\n", "{", "413"},
      {"a length too long to read", "Content-Type: application/json\r\nContent-Length: 99999999999999999999999\r\n",
       "{", "413"},
      {"another transfer encoding", "Content-Type: application/json\r\nTransfer-Encoding: gzip\r\n", "{}", "501"},
      {"length and chunks at once",
       "Content-Type: application/json\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n", "2\r\n{}\r\n0\r\n\r\n",
       "400"},
      {"a chunk size that is no number", "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n",
       "zz\r\n{}\r\n0\r\n\r\n", "400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient raw(server->port());
    // The server may answer and close before the whole body is sent.
    (void)raw.send(request("POST", "/__cv/invoke?command=echo", c.headers, c.body));
    const std::string reply = raw.read_until("\r\n\r\n");
    EXPECT_TRUE(reply.starts_with(fmt::format("HTTP/1.1 {} ", c.status))) << reply.substr(0, 200);
    EXPECT_TRUE(raw.closed_within(2s));
  }
  EXPECT_EQ(echo_calls(), 0u);

  // Chunks with extensions and trailers under the cap arrive whole.
  RawClient raw(server->port());
  ASSERT_TRUE(raw.send(request("POST", "/__cv/invoke?command=echo",
                               "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n",
                               "4;ext=1\r\n{\"a\"\r\n2\r\n:1\r\n1\r\n}\r\n0\r\nX-Trailer: t\r\n\r\n")));
  const std::string reply = raw.read_until(R"({"ok":true,"value":{"a":1}})");
  EXPECT_NE(reply.find(R"({"ok":true,"value":{"a":1}})"), std::string::npos) << reply;
  EXPECT_EQ(echo_calls(), 1u);
}

class ServeSlowClientTest : public ServeTest {
 protected:
  ServeLimits limits() const override {
    ServeLimits l;
    l.request_read = 1500ms;
    l.unproven_grace = 0ms;
    return l;
  }
};

// Clients that connect and trickle headers without ever showing the token
// hold no thread and no place of a caller that shows it: they are dropped
// past the read limit, and past the per-client cap the oldest go first.
TEST_F(ServeSlowClientTest, SlowClientsWithoutTheTokenHoldUpNoCaller) {
  const std::size_t kSlow = limits().max_unproven_per_client + 8;
  std::vector<std::unique_ptr<RawClient>> slow;
  for (std::size_t i = 0; i < kSlow; ++i) {
    slow.push_back(std::make_unique<RawClient>(server->port()));
    ASSERT_TRUE(slow.back()->connected());
    slow.back()->send("GET /index.html HTTP/1.1\r\n");
  }
  const auto started = SteadyClock::now();
  std::atomic<bool> trickling{true};
  std::thread trickle([&] {
    while (trickling) {
      for (auto& c : slow) c->send("X-Slow: 1\r\n");
      std::this_thread::sleep_for(200ms);
    }
  });

  // The oldest beyond the cap are dropped as the later ones arrive.
  for (std::size_t i = 0; i < kSlow - limits().max_unproven_per_client; ++i) {
    EXPECT_TRUE(slow[i]->closed_within(500ms)) << "slow client " << i;
  }
  std::chrono::milliseconds worst{0};
  for (int i = 0; i < 10; ++i) {
    const auto before = SteadyClock::now();
    auto res = invoke("echo", R"({"n":1})");
    worst = std::max(worst, std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - before));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, R"({"ok":true,"value":{"n":1}})");
  }
  EXPECT_LT(worst, 100ms);
  // The rest are dropped once the read limit has passed, still trickling.
  for (std::size_t i = kSlow - limits().max_unproven_per_client; i < kSlow; ++i) {
    EXPECT_TRUE(slow[i]->closed_within(3s)) << "slow client " << i;
  }
  EXPECT_GE(SteadyClock::now() - started, limits().request_read - 100ms);
  trickling = false;
  trickle.join();
  auto after = invoke("echo", "{}");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

class ServeCapTest : public ServeTest {
 protected:
  ServeLimits limits() const override {
    ServeLimits l;
    l.max_connections = 8;
    l.max_unproven = 4;
    l.unproven_grace = 0ms;
    return l;
  }
};

// Connections that never show the token give way to new callers; only
// callers that have shown it can hold every place.
TEST_F(ServeCapTest, PlacesAreKeptForCallersThatShowTheToken) {
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 6; ++i) held.push_back(proven());
  std::vector<std::unique_ptr<RawClient>> silent;
  for (int i = 0; i < 4; ++i) silent.push_back(std::make_unique<RawClient>(server->port()));
  // Eight places: the two oldest silent ones made room for the later two.
  EXPECT_TRUE(silent[0]->closed_within(1s));
  EXPECT_TRUE(silent[1]->closed_within(1s));
  held.push_back(proven());
  held.push_back(proven());
  EXPECT_TRUE(silent[2]->closed_within(1s));
  EXPECT_TRUE(silent[3]->closed_within(1s));
  // Every place is held by a caller that showed the token: a ninth takes
  // the place of the one that has waited longest for its next request.
  RawClient ninth(server->port());
  ASSERT_TRUE(ninth.send(request("GET", "/index.html")));
  EXPECT_NE(ninth.read_until("Corvalith self-test").find("200 OK"), std::string::npos);
  EXPECT_TRUE(held.front()->closed_within(1s));
  held.erase(held.begin());
  for (auto& c : held) EXPECT_FALSE(c->closed_within(50ms));
  // A place a caller gives up is free again as soon as the server sees it go.
  held.pop_back();
  EXPECT_TRUE(served_soon("/index.html", "200 OK"));
}

// With every unproven place taken by silent clients, a burst of callers that
// send their requests at once are all served: none pushes another out.
TEST_F(ServeTest, ABurstOfCallersIsServedBesideSilentClients) {
  std::vector<std::unique_ptr<RawClient>> silent;
  for (std::size_t i = 0; i < ServeLimits{}.max_unproven_per_client; ++i) {
    silent.push_back(std::make_unique<RawClient>(server->port()));
  }
  std::vector<std::unique_ptr<RawClient>> burst;
  for (int i = 0; i < 64; ++i) {
    burst.push_back(std::make_unique<RawClient>(server->port()));
    burst.back()->send(request("GET", "/index.html"));
  }
  for (std::size_t i = 0; i < burst.size(); ++i) {
    EXPECT_NE(burst[i]->read_until("Corvalith self-test").find("200 OK"), std::string::npos) << "caller " << i;
  }
}

class ServeLoadTest : public ServeTest {
 protected:
  ServeLimits limits() const override {
    ServeLimits l;
    l.page_grace = 300ms;
    return l;
  }
  bool answer(const std::string& command, Reply& reply) override {
    if (command == "long") {
      std::lock_guard lock(held_mutex);
      held.push_back(std::move(reply));
      return true;
    }
    if (command == "cancel_query" || command == "cancel_transfer" || command == "app_info") {
      reply(true, "true");
      return true;
    }
    return false;
  }
  void TearDown() override {
    ServeTest::TearDown();
    // Answers that come after the end are dropped.
    std::lock_guard lock(held_mutex);
    for (Reply& reply : held) reply(true, "null");
  }
  std::size_t calls_of(std::string_view command) {
    std::lock_guard lock(calls_mutex);
    return static_cast<std::size_t>(
        std::count_if(calls.begin(), calls.end(), [&](const std::string& c) { return c.starts_with(command); }));
  }
  bool page_gone_within(const std::string& page, std::chrono::milliseconds limit) {
    std::unique_lock lock(calls_mutex);
    return gone_wake.wait_for(lock, limit, [&] { return std::find(gone.begin(), gone.end(), page) != gone.end(); });
  }
  std::unique_ptr<RawClient> open_stream(const std::string& page) {
    auto stream = std::make_unique<RawClient>(server->port());
    stream->send(request("GET", "/__cv/events?page=" + page));
    EXPECT_NE(stream->read_until(": connected\n\n").find(": connected\n\n"), std::string::npos);
    return stream;
  }

  std::mutex held_mutex;
  std::vector<Reply> held;  // guarded by held_mutex
};

// Open event streams and commands that run long take no thread of the
// server, so the quick commands answer at once under any number of them,
// and a closed stream is let go at once.
TEST_F(ServeLoadTest, StreamsAndLongCommandsDoNotStarveQuickCalls) {
  constexpr int kEach = 40;
  std::vector<std::unique_ptr<RawClient>> streams;
  std::vector<std::unique_ptr<RawClient>> long_calls;
  for (int i = 0; i < kEach; ++i) {
    streams.push_back(open_stream(fmt::format("page-{}", i)));
    long_calls.push_back(std::make_unique<RawClient>(server->port()));
    long_calls.back()->send(request("POST", "/__cv/invoke?command=long", "Content-Type: application/json\r\nContent-Length: 2\r\n", "{}"));
  }
  const auto deadline = SteadyClock::now() + 5s;
  while (calls_of("long") < kEach && SteadyClock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(calls_of("long"), static_cast<std::size_t>(kEach));

  for (const char* command : {"cancel_query", "cancel_transfer", "app_info"}) {
    SCOPED_TRACE(command);
    std::chrono::milliseconds worst{0};
    for (int i = 0; i < 5; ++i) {
      const auto before = SteadyClock::now();
      auto res = invoke(command, "{}");
      worst = std::max(worst, std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - before));
      ASSERT_TRUE(res);
      EXPECT_EQ(res->body, R"({"ok":true,"value":true})");
    }
    EXPECT_LT(worst, 100ms);
  }

  // Events still reach every stream.
  auto emitted = invoke("emit", R"({"event":"sync-status","payload":{"n":1}})");
  ASSERT_TRUE(emitted);
  for (auto& stream : streams) {
    EXPECT_NE(stream->read_until("data: {\"n\":1}\n\n").find("data: {\"n\":1}\n\n"), std::string::npos);
  }
  // The long calls are answered when their commands end.
  {
    std::lock_guard lock(held_mutex);
    for (Reply& reply : held) reply(true, "1");
    held.clear();
  }
  for (auto& call : long_calls) {
    EXPECT_NE(call->read_until(R"({"ok":true,"value":1})").find(R"({"ok":true,"value":1})"), std::string::npos);
  }
  // Every closed stream is noticed at once; its page counts as gone after the grace.
  streams.clear();
  for (int i = 0; i < kEach; ++i) EXPECT_TRUE(page_gone_within(fmt::format("page-{}", i), 2s)) << i;
}

// A page whose event stream ends is gone only when no stream of it comes
// back within the grace period; calls say which page made them.
TEST_F(ServeLoadTest, APageIsGoneWhenItsStreamDoesNotComeBack) {
  auto leaving = open_stream("leaving");
  auto staying = open_stream("staying");
  auto res = client().Post("/__cv/invoke?command=echo&page=staying", authorized(), "{}", "application/json");
  ASSERT_TRUE(res);
  {
    std::lock_guard lock(calls_mutex);
    EXPECT_EQ(calls.back(), "echo staying");
  }
  const auto closed = SteadyClock::now();
  leaving.reset();
  staying.reset();
  staying = open_stream("staying");  // a reconnect of the same page
  EXPECT_TRUE(page_gone_within("leaving", 2s));
  EXPECT_GE(SteadyClock::now() - closed, 250ms);
  EXPECT_FALSE(page_gone_within("staying", 600ms));
  staying.reset();
  EXPECT_TRUE(page_gone_within("staying", 2s));
  // A page id that is no plain id names no page.
  auto odd = open_stream("bad%20id");
  odd.reset();
  EXPECT_FALSE(page_gone_within("bad id", 600ms));
  std::lock_guard lock(calls_mutex);
  EXPECT_EQ(gone, (std::vector<std::string>{"leaving", "staying"}));
  // Each page's first stream and its last one's end are told, the end at
  // once, before the grace; a reconnect may come before the old stream's
  // end is seen, so it is told as a pair or not at all.
  const auto count = [&](std::string_view what) {
    return std::count(streams_changed.begin(), streams_changed.end(), what);
  };
  ASSERT_GE(streams_changed.size(), 4u);
  EXPECT_EQ(streams_changed[0], "open leaving");
  EXPECT_EQ(streams_changed[1], "open staying");
  EXPECT_EQ(count("closed leaving"), 1);
  EXPECT_EQ(count("open staying"), count("closed staying"));
  EXPECT_EQ(streams_changed.back(), "closed staying");
  EXPECT_EQ(streams_changed.size(), 2u + 2u * static_cast<std::size_t>(count("closed staying")));
}

class ServeReserveTest : public ServeLoadTest {
 protected:
  ServeLimits limits() const override {
    ServeLimits l = ServeLoadTest::limits();
    l.max_connections = 24;
    l.max_streams_per_client = 4;
    l.request_read = 1500ms;
    return l;
  }
  // The quick commands each answer five times over, each well before a held
  // place would free up (a third of the time for a request), so none waits
  // for a place; a loaded machine still answers in that time.
  void quick_calls_answer() {
    for (const char* command : {"cancel_query", "cancel_transfer", "app_info"}) {
      SCOPED_TRACE(command);
      for (int i = 0; i < 5; ++i) {
        const auto before = SteadyClock::now();
        auto res = invoke(command, "{}");
        EXPECT_LT(SteadyClock::now() - before, limits().request_read / 3);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->body, R"({"ok":true,"value":true})");
      }
    }
  }
};

// Event streams beyond a client's share are refused, so streams never take
// the places of the commands.
TEST_F(ServeReserveTest, EventStreamsPastTheirShareAreRefused) {
  std::vector<std::unique_ptr<RawClient>> streams;
  for (std::size_t i = 0; i < limits().max_streams_per_client; ++i) {
    streams.push_back(open_stream(fmt::format("page-{}", i)));
  }
  std::vector<std::unique_ptr<RawClient>> refused;
  for (std::size_t i = 0; i < limits().max_connections; ++i) {
    refused.push_back(std::make_unique<RawClient>(server->port()));
    refused.back()->send(request("GET", "/__cv/events?page=extra"));
    const std::string reply = refused.back()->read_until("open.");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 429 Too Many Requests\r\n")) << reply;
    EXPECT_NE(reply.find("Too many event streams are open."), std::string::npos) << reply;
    EXPECT_TRUE(refused.back()->closed_within(1s));
  }
  quick_calls_answer();
  // The streams held keep their places, and one closed frees its share.
  for (auto& stream : streams) EXPECT_FALSE(stream->closed_within(20ms));
  streams.pop_back();
  EXPECT_TRUE(served_soon("/__cv/events?page=again", ": connected\n\n"));
}

// Callers that have shown the token but send their bodies a byte at a time
// give way to new callers, and are dropped when the time for a request is
// up, as a slow header is.
TEST_F(ServeReserveTest, SlowBodiesHoldNoPlaceACallerNeeds) {
  const auto started = SteadyClock::now();
  std::vector<std::unique_ptr<RawClient>> slow;
  for (std::size_t i = 0; i < limits().max_connections + 8; ++i) {
    slow.push_back(std::make_unique<RawClient>(server->port()));
    slow.back()->send(request("POST", "/__cv/invoke?command=echo",
                              "Content-Type: application/json\r\nContent-Length: 100\r\n", "{"));
  }
  std::this_thread::sleep_for(50ms);
  quick_calls_answer();
  std::size_t dropped = 0;
  for (auto& c : slow) {
    c->send(" ");
    const auto left = limits().request_read + 1s - (SteadyClock::now() - started);
    dropped += c->closed_within(std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(left)));
  }
  EXPECT_EQ(dropped, slow.size());
  EXPECT_LT(SteadyClock::now() - started, limits().request_read + 1500ms);
}

// Calls that reach the real dispatcher, over a store with some history.
class ServeDispatchTest : public ServeTest {
 protected:
  CommandHost& command_host() override { return dispatcher; }
  void SetUp() override {
    commands.add_history({"a", "a", "a"});
    ServeTest::SetUp();
  }

  testing::CommandFixture commands;
  Dispatcher dispatcher{std::make_shared<Application>(commands.app)};
};

// A body that is no JSON is refused with 400 before any command sees it;
// one that is JSON but no object reaches the command, which refuses it. An
// empty body is a call without arguments.
TEST_F(ServeDispatchTest, ABodyThatIsNoArgumentObjectRunsNoCommand) {
  const struct {
    const char* name;
    std::string body;
    int status;
    std::string_view fault;  // empty: the JSON reader's own message
  } cases[] = {
      {"cut short", R"({"connectionId":"a")", 400, ""},
      {"a byte that is no UTF-8", "{\"connectionId\":\"\xC3\"}", 400, ""},
      {"two values", R"({"connectionId":"a"} {})", 400, ""},
      {"a string", R"("a")", 200, "invalid type: string \"a\", expected a map"},
      {"an array", R"(["a"])", 200, "invalid type: sequence, expected a map"},
      {"a number", "5", 200, "invalid type: integer `5`, expected a map"},
      {"null", "null", 200, "invalid type: null, expected a map"},
  };
  for (std::string_view command : {"clear_history", "set_scripts_folder"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << command << ", " << c.name);
      std::string fault(c.fault);
      if (fault.empty()) fault = json::parse(c.body).error().message;
      std::string error;
      json::append_quoted(error, invalid_args_message("args", command, fault));
      auto res = invoke(command, c.body);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, c.status);
      EXPECT_EQ(res->body, fmt::format(R"({{"ok":false,"error":{}}})", error));
    }
  }
  EXPECT_EQ(commands.history_size(), 3);
  // The connection stays open after a refusal of its body.
  RawClient raw(server->port());
  ASSERT_TRUE(raw.send(request("POST", "/__cv/invoke?command=clear_history",
                               "Content-Type: application/json\r\nContent-Length: 1\r\n", "{")));
  EXPECT_TRUE(raw.read_until("\"}").starts_with("HTTP/1.1 400 Bad Request\r\n"));
  EXPECT_FALSE(raw.closed_within(20ms));
  EXPECT_EQ(commands.history_size(), 3);

  // A command without arguments runs with an empty body, {} and null alike.
  for (const char* body : {"", "{}", "null"}) {
    SCOPED_TRACE(body);
    auto res = invoke("list_scripts", body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, R"({"ok":true,"value":[]})");
  }
  // And an empty body is a call without arguments for the others too.
  auto cleared = invoke("clear_history", "");
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->body, R"({"ok":true,"value":null})");
  EXPECT_EQ(commands.history_size(), 0);
}

// A parameter of the call given twice runs no command, whichever would come
// first, as a key twice inside the arguments does not.
TEST_F(ServeDispatchTest, AParameterGivenTwiceRunsNoCommand) {
  const struct {
    const char* target;
    std::string body;
    std::string error;
  } cases[] = {
      {"clear_history&command=list_scripts", "", "duplicate field `command`"},
      {"list_scripts&command=clear_history", "", "duplicate field `command`"},
      {"clear_history&page=a&page=b", "{}", "duplicate field `page`"},
      {"clear_history&%70age=a&page=b", "{}", "duplicate field `page`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto res = invoke(c.target, c.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    std::string error;
    json::append_quoted(error, c.error);
    EXPECT_EQ(res->body, fmt::format(R"({{"ok":false,"error":{}}})", error));
  }
  EXPECT_EQ(commands.history_size(), 3);
  // Inside the arguments, the dispatcher refuses a key twice.
  auto inside = invoke("clear_history", R"({"connectionId":"a","connectionId":null})");
  ASSERT_TRUE(inside);
  EXPECT_NE(inside->body.find("duplicate field `connectionId`"), std::string::npos) << inside->body;
  EXPECT_EQ(commands.history_size(), 3);
}

class ServeSlotsTest : public ServeLoadTest {
 protected:
  ServeLimits limits() const override {
    ServeLimits l = ServeLoadTest::limits();
    l.max_connections = 16;
    l.reserved_connections = 4;
    l.max_streams_per_client = 4;
    // No place comes free by a timer while the test runs.
    l.keep_alive = std::chrono::hours(1);
    l.request_read = std::chrono::hours(1);
    return l;
  }
  // A call of `command` on a connection of its own, not yet answered.
  std::unique_ptr<RawClient> send_call(std::string_view command) const {
    auto c = std::make_unique<RawClient>(server->port());
    EXPECT_TRUE(c->connected());
    c->send(request("POST", fmt::format("/__cv/invoke?command={}", command),
                    "Content-Type: application/json\r\nContent-Length: 2\r\n", "{}"));
    return c;
  }
  // Waits until `count` long calls have reached the route.
  bool long_calls_held(std::size_t count) {
    std::unique_lock lock(held_mutex);
    return held_wake.wait_for(lock, 10s, [&] { return held.size() >= count; });
  }
  bool answer(const std::string& command, Reply& reply) override {
    const bool answered = ServeLoadTest::answer(command, reply);
    held_wake.notify_all();
    return answered;
  }
  // Fills the server with `streams` event streams, then, when `long_calls`,
  // with long calls up to the places both may take, then with idle
  // connections; then a cancel_query comes on a new connection.
  void cancel_is_served_with_every_place_taken(std::size_t streams, bool long_calls);

  std::condition_variable held_wake;
};

// Connections kept alive and left idle, event streams and commands that run
// long once took every place, so a cancel_query could not even connect
// until an idle connection timed out. Running commands and streams now
// leave places free, and the connection idle longest makes room.
void ServeSlotsTest::cancel_is_served_with_every_place_taken(std::size_t streams_wanted, bool fill) {
  const std::size_t busy = limits().max_connections - limits().reserved_connections;
  std::vector<std::unique_ptr<RawClient>> streams;
  std::vector<std::unique_ptr<RawClient>> long_calls;
  std::vector<std::unique_ptr<RawClient>> idle;
  for (std::size_t i = 0; i < streams_wanted; ++i) streams.push_back(open_stream(fmt::format("page-{}", i)));
  if (fill) {
    for (std::size_t i = streams_wanted; i < busy; ++i) long_calls.push_back(send_call("long"));
    ASSERT_TRUE(long_calls_held(long_calls.size()));
    // One more long call would take a kept place: refused, and its
    // connection, kept alive, is the first idle one.
    auto refused = send_call("long");
    const std::string reply = refused->read_until("finished.\"}");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << reply;
    EXPECT_NE(reply.find(R"({"ok":false,"error":"Too many requests are running at once. Try again when one of )"
                         R"(them has finished."})"),
              std::string::npos)
        << reply;
    idle.push_back(std::move(refused));
    // And so is one more event stream, if not already for being past the
    // client's share.
    const bool past_share = streams.size() >= limits().max_streams_per_client;
    RawClient stream(server->port());
    stream.send(request("GET", "/__cv/events?page=more"));
    EXPECT_TRUE(stream.read_until("\r\n").starts_with(past_share ? "HTTP/1.1 429 " : "HTTP/1.1 503 "));
    EXPECT_TRUE(stream.closed_within(5s));
  }
  // Every other place goes to a connection that stays idle once served.
  while (streams.size() + long_calls.size() + idle.size() < limits().max_connections) idle.push_back(proven());

  auto cancel = send_call("cancel_query");
  EXPECT_NE(cancel->read_until(R"({"ok":true,"value":true})").find(R"({"ok":true,"value":true})"), std::string::npos);
  // The idle connection that waited longest gave its place; the rest keep theirs.
  EXPECT_TRUE(idle.front()->closed_within(5s));
  for (std::size_t i = 1; i < idle.size(); ++i) EXPECT_FALSE(idle[i]->closed_within(1ms)) << i;
  for (auto& stream : streams) EXPECT_FALSE(stream->closed_within(1ms));

  // The long calls are answered when their commands end.
  {
    std::lock_guard lock(held_mutex);
    for (Reply& reply : held) reply(true, "1");
    held.clear();
  }
  for (auto& call : long_calls) {
    EXPECT_NE(call->read_until(R"({"ok":true,"value":1})").find(R"({"ok":true,"value":1})"), std::string::npos);
  }
}

TEST_F(ServeSlotsTest, ACancelIsServedWithEveryPlaceIdle) { cancel_is_served_with_every_place_taken(0, false); }

TEST_F(ServeSlotsTest, ACancelIsServedBesideLongCallsAndIdleConnections) {
  cancel_is_served_with_every_place_taken(0, true);
}

TEST_F(ServeSlotsTest, ACancelIsServedBesideStreamsLongCallsAndIdleConnections) {
  cancel_is_served_with_every_place_taken(limits().max_streams_per_client, true);
}

}  // namespace
}  // namespace cv::app
