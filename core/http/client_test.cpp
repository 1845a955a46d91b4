#include "core/http/client.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core/engine/read_timeout.hpp"
#include "tests/fakes/ai_provider_fake.hpp"

namespace cv::http {
namespace {

using namespace std::chrono_literals;
using cv::testing::AiProviderFake;

Request get(const AiProviderFake& fake, const std::string& path) {
  Request r;
  r.url = fake.base() + path;
  r.deadline = 5s;
  return r;
}

bool has_header(const json::Value& record, std::string_view name) {
  for (const json::Value& h : record.find("headers")->as_array()) {
    if (h.as_array()[0].as_string() == name) return true;
  }
  return false;
}

TEST(HttpClient, SendsHeadersAndBodyAndReadsTheReply) {
  AiProviderFake fake;
  Request r = get(fake, "/v1/chat/completions");
  r.method = "POST";
  r.headers = {{"authorization", "Bearer k\tk"}, {"content-type", "application/json"}};
  r.body = R"({"a":1})";
  auto reply = perform(r);
  ASSERT_TRUE(reply) << reply.error().text;
  EXPECT_EQ(reply->status, 200);
  EXPECT_NE(reply->body.find("SELECT 1;"), std::string::npos);
  bool has_type = false;
  for (const Header& h : reply->headers) has_type |= h.name == "content-type";
  EXPECT_TRUE(has_type);
  auto records = fake.requests();
  ASSERT_EQ(records.as_array().size(), 1u);
  const json::Value& rec = records.as_array()[0];
  EXPECT_EQ(rec.find("body_b64")->as_string(), "eyJhIjoxfQ==");
  EXPECT_TRUE(has_header(rec, "authorization"));
  // The program sends no user agent and no Expect of its own.
  EXPECT_FALSE(has_header(rec, "user-agent"));
  EXPECT_FALSE(has_header(rec, "expect"));
}

TEST(HttpClient, ARedirectIsAStatusAndItsTargetIsNeverReached) {
  AiProviderFake fake;
  fake.script(R"([{"redirect": true}])");
  Request r = get(fake, "/v1/models");
  r.headers = {{"authorization", "Bearer secret-key"}};
  auto reply = perform(r);
  ASSERT_TRUE(reply) << reply.error().text;
  EXPECT_EQ(reply->status, 307);
  EXPECT_TRUE(fake.requests(true).as_array().empty());
}

TEST(HttpClient, AHeaderValueWithAControlCharacterIsRefusedBeforeSending) {
  AiProviderFake fake;
  for (std::string bad : {std::string("a\nb"), std::string("a\rb"), std::string("a\0b", 3),
                          std::string("a\x7f"), std::string("\x1b")}) {
    Request r = get(fake, "/v1/models");
    r.headers = {{"x-api-key", bad}};
    auto reply = perform(r);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, FailureKind::bad_header);
    EXPECT_EQ(reply.error().header_name, "x-api-key");
  }
  EXPECT_TRUE(fake.requests().as_array().empty());
  EXPECT_TRUE(header_value_sendable("tab\tis fine"));
}

TEST(HttpClient, TheReplyCapIsCountedAsBytesArrive) {
  AiProviderFake fake;
  fake.script(R"([{"size": 100}, {"size": 101}])");
  Request r = get(fake, "/x");
  r.reply_cap = 100;
  auto at_cap = perform(r);
  ASSERT_TRUE(at_cap) << at_cap.error().text;
  EXPECT_EQ(at_cap->body.size(), 100u);
  auto over = perform(r);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, FailureKind::too_large);
}

TEST(HttpClient, TheDeadlineWakesTheCallBeforeAndAfterTheHeaders) {
  AiProviderFake fake;
  fake.script(R"([{"delay": 5}, {"stall": 5}])");
  for (bool headers : {false, true}) {
    Request r = get(fake, "/x");
    r.deadline = 400ms;
    const auto start = std::chrono::steady_clock::now();
    auto reply = perform(r);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, FailureKind::timeout);
    EXPECT_EQ(reply.error().headers_arrived, headers);
    EXPECT_LT(took, 3s);
  }
}

TEST(HttpClient, TheStallLimitEndsACallThatSendsNothing) {
  AiProviderFake fake;
  // Silent before the headers, then silent in the middle of the body; then a
  // reply that flows is not cut.
  fake.script(R"([{"delay": 6}, {"stall": 6}, {"size": 10}])");
  Request r = get(fake, "/x");
  r.deadline = 0ms;
  r.stall_limit = 1s;
  for (bool headers : {false, true}) {
    const auto start = std::chrono::steady_clock::now();
    auto reply = perform(r);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, FailureKind::timeout);
    EXPECT_EQ(reply.error().headers_arrived, headers);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  }
  auto flowing = perform(r);
  ASSERT_TRUE(flowing) << flowing.error().text;
  EXPECT_EQ(flowing->body.size(), 10u);
}

TEST(HttpClient, ACacheKeepsTheConnectionBetweenCalls) {
  AiProviderFake fake;
  auto cache = std::make_shared<ConnectionCache>();
  for (bool cached : {true, false}) {
    fake.reset();
    for (int i = 0; i < 3; ++i) {
      Request r = get(fake, "/x");
      if (cached) r.connections = cache;
      auto reply = perform(r);
      ASSERT_TRUE(reply) << reply.error().text;
      EXPECT_EQ(reply->status, 200);
    }
    std::set<std::int64_t> ports;
    const json::Value records = fake.requests();
    for (const json::Value& record : records.as_array()) {
      ports.insert(record.find("client_port")->as_int());
    }
    EXPECT_EQ(ports.size(), cached ? 1u : 3u) << cached;
  }
}

// A listening socket on a free loopback port, and the port.
int listen_on_loopback(int backlog, std::uint16_t& port) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener, backlog);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return listener;
}

// A loopback server that answers each connection on a thread of its own,
// with a count of the requests it read.
class LoopbackServer {
 public:
  ~LoopbackServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    for (std::thread& t : clients_) t.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  int requests() const { return requests_.load(); }

 protected:
  // Called last by a derived constructor, once what `answer` uses is there.
  void start(std::function<void(int client)> answer) {
    listener_ = listen_on_loopback(4, port_);
    thread_ = std::thread([this, answer = std::move(answer)] {
      for (;;) {
        const int client = ::accept(listener_, nullptr, nullptr);
        if (client < 0) return;
        clients_.emplace_back([answer, client] { answer(client); });
      }
    });
  }
  std::atomic<int> requests_{0};

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::vector<std::thread> clients_;
};

// A server that answers its first request twice, the second answer a
// while after the first; every later request is answered "second".
class TwiceAnsweringServer : public LoopbackServer {
 public:
  TwiceAnsweringServer() {
    start([this](int client) { answer(client); });
  }

 private:
  void answer(int client) {
    std::string pending;
    char buffer[4096];
    for (;;) {
      while (pending.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) {
          ::close(client);
          return;
        }
        pending.append(buffer, static_cast<std::size_t>(n));
      }
      pending.erase(0, pending.find("\r\n\r\n") + 4);
      const bool first = requests_++ == 0;
      const std::string reply = std::string("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n") +
                                (first ? "first!" : "second");
      (void)::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
      if (first) {
        std::this_thread::sleep_for(100ms);
        const std::string again = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nagain!";
        (void)::send(client, again.data(), again.size(), MSG_NOSIGNAL);
      }
    }
  }
};

// An answer nobody asked for, left on a kept connection, is never read as
// the next call's reply: that call goes on a new connection.
TEST(HttpClient, AKeptConnectionHoldingAnUnaskedAnswerIsNotUsed) {
  TwiceAnsweringServer server;
  auto cache = std::make_shared<ConnectionCache>();
  Request r;
  r.url = server.url();
  r.deadline = 5s;
  r.connections = cache;
  auto first = perform(r);
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(first->body, "first!");
  std::this_thread::sleep_for(400ms);
  auto second = perform(r);
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_EQ(second->body, "second");
  std::this_thread::sleep_for(400ms);
  auto stream = Stream::open(r);
  ASSERT_TRUE(stream) << stream.error().text;
  std::string body;
  while (auto chunk = (*stream)->read()) {
    if (!*chunk) break;
    body += **chunk;
  }
  EXPECT_EQ(body, "second");
}

// A server that reads its second request whole, then closes that
// connection without a byte of reply (the request may have run); every
// other request is answered with its number.
class ReplyLosingServer : public LoopbackServer {
 public:
  ReplyLosingServer() {
    start([this](int client) { answer(client); });
  }

 private:
  void answer(int client) {
    std::string pending;
    char buffer[4096];
    const auto read_more = [&] {
      const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n > 0) pending.append(buffer, static_cast<std::size_t>(n));
      return n > 0;
    };
    for (;;) {
      while (pending.find("\r\n\r\n") == std::string::npos) {
        if (!read_more()) return (void)::close(client);
      }
      const std::size_t end = pending.find("\r\n\r\n") + 4;
      std::size_t length = 0;
      if (const std::size_t at = pending.find("Content-Length: "); at != std::string::npos && at < end) {
        length = std::stoul(pending.substr(at + 16));
      }
      while (pending.size() < end + length) {
        if (!read_more()) return (void)::close(client);
      }
      pending.erase(0, end + length);
      const int number = ++requests_;
      if (number == 2) return (void)::close(client);
      const std::string body = std::to_string(number);
      const std::string reply =
          "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      (void)::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
    }
  }
};

// A kept connection that closes after the request went out, before a
// byte of the reply, may have run it: the call fails, and the request is
// not sent again on a new connection (libcurl would, on its own). A GET
// asks for nothing to be done: that one libcurl may send again.
TEST(HttpClient, ARequestWhoseKeptConnectionClosedWithoutAReplyIsNotSentAgain) {
  {
    ReplyLosingServer server;
    Request r;
    r.url = server.url();
    r.deadline = 5s;
    r.connections = std::make_shared<ConnectionCache>();
    ASSERT_TRUE(perform(r));
    auto again = perform(r);
    ASSERT_TRUE(again) << again.error().text;
    EXPECT_EQ(again->body, "3");
  }
  for (bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "stream" : "perform");
    ReplyLosingServer server;
    Request r;
    r.method = "POST";
    r.body = "insert one row";
    r.url = server.url();
    r.deadline = 5s;
    r.connections = std::make_shared<ConnectionCache>();
    const auto call = [&]() -> std::expected<std::string, Failure> {
      if (!streamed) {
        auto reply = perform(r);
        if (!reply) return std::unexpected(reply.error());
        return reply->body;
      }
      auto stream = Stream::open(r);
      if (!stream) return std::unexpected(stream.error());
      std::string body;
      while (auto chunk = (*stream)->read()) {
        if (!*chunk) break;
        body += **chunk;
      }
      return body;
    };
    auto first = call();
    ASSERT_TRUE(first) << first.error().text;
    EXPECT_EQ(*first, "1");
    auto lost = call();
    ASSERT_FALSE(lost) << *lost;
    EXPECT_EQ(lost.error().kind, FailureKind::transport);
    EXPECT_FALSE(lost.error().headers_arrived);
    EXPECT_EQ(lost.error().text, "The server closed the connection without a reply.");
    EXPECT_EQ(server.requests(), 2);
    // The next call goes on a new connection.
    auto next = call();
    ASSERT_TRUE(next) << next.error().text;
    EXPECT_EQ(*next, "3");
  }
}

TEST(HttpClient, CancelWakesAWaitingCall) {
  AiProviderFake fake;
  fake.script(R"([{"delay": 5}])");
  Cancel cancel;
  std::thread raiser([&] {
    std::this_thread::sleep_for(200ms);
    cancel.raise();
  });
  const auto start = std::chrono::steady_clock::now();
  auto reply = perform(get(fake, "/x"), &cancel);
  const auto took = std::chrono::steady_clock::now() - start;
  raiser.join();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind, FailureKind::cancelled);
  // The poll waits up to a second; the wakeup must cut that short.
  EXPECT_LT(took, 900ms);
}

TEST(HttpClient, ABrokenConnectionAndARefusedPortAreTransportFailures) {
  AiProviderFake fake;
  fake.script(R"([{"close_mid_body": true, "size": 1000}])");
  auto cut = perform(get(fake, "/x"));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, FailureKind::transport);
  EXPECT_TRUE(cut.error().headers_arrived);

  int port = 0;
  {
    AiProviderFake gone;
    port = gone.port();
  }
  Request r;
  r.url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  auto refused = perform(r);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, FailureKind::transport);
  EXPECT_FALSE(refused.error().headers_arrived);

  Request other;
  other.url = "ftp://127.0.0.1/x";
  EXPECT_EQ(perform(other).error().kind, FailureKind::bad_url);
}

TEST(HttpClient, TlsChecksTheCertificateAgainstTheTrustedRoots) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("cv-http-tls-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string d = dir.string();
  ASSERT_TRUE(cv::testing::write_test_certificates(d));
  AiProviderFake fake({"--tls-cert", d + "/server.pem", "--tls-key", d + "/server.key"}, true);

  auto untrusted = perform(get(fake, "/v1/models"));
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().kind, FailureKind::transport);

  Request trusted = get(fake, "/v1/models");
  trusted.ca_file = d + "/ca.pem";
  auto reply = perform(trusted);
  ASSERT_TRUE(reply) << reply.error().text;
  EXPECT_EQ(reply->status, 200);
  std::filesystem::remove_all(dir);
}

TEST(HttpClient, AnHttpsUrlOnAPlainServerIsNamedSo) {
  AiProviderFake fake;
  for (const bool verify : {true, false}) {
    SCOPED_TRACE(verify ? "with checks" : "without checks");
    Request r;
    r.url = "https://127.0.0.1:" + std::to_string(fake.port()) + "/v1/models";
    r.deadline = 5s;
    r.verify_peer = r.verify_host = verify;
    auto refused = perform(r);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, FailureKind::transport);
    EXPECT_EQ(refused.error().text, "The server on 127.0.0.1:" + std::to_string(fake.port()) +
                                        " does not use TLS; choose SSL mode Disable.");
  }
}

TEST(HttpClient, ReasonPhrases) {
  EXPECT_EQ(reason_phrase(429), "Too Many Requests");
  EXPECT_EQ(reason_phrase(401), "Unauthorized");
  EXPECT_EQ(reason_phrase(200), "OK");
  EXPECT_EQ(reason_phrase(299), "");
}

}  // namespace
}  // namespace cv::http

namespace cv::http {
namespace {

TEST(HttpStream, ABodyArrivesInBoundedChunksWhileItIsRead) {
  cv::testing::AiProviderFake fake;
  fake.script(R"([{"size": 5242880}])");
  Request r;
  r.url = "http://127.0.0.1:" + std::to_string(fake.port()) + "/v1/models";
  r.deadline = std::chrono::milliseconds(0);
  auto stream = Stream::open(r);
  ASSERT_TRUE(stream) << stream.error().text;
  EXPECT_EQ((*stream)->status(), 200);
  std::size_t total = 0;
  std::size_t largest = 0;
  std::size_t chunks = 0;
  while (true) {
    // A slow reader: the transfer must wait for it instead of piling up.
    std::this_thread::sleep_for(std::chrono::milliseconds(chunks < 3 ? 50 : 0));
    auto chunk = (*stream)->read();
    ASSERT_TRUE(chunk) << chunk.error().text;
    if (!*chunk) break;
    total += (*chunk)->size();
    largest = std::max(largest, (*chunk)->size());
    ++chunks;
  }
  EXPECT_EQ(total, 5242880u);
  EXPECT_LE(largest, (1u << 20) + (64u << 10));
  EXPECT_GT(chunks, 4u);
}

TEST(HttpStream, ABodyCutOffFailsAfterWhatArrivedAndRedirectsStayStatuses) {
  cv::testing::AiProviderFake fake;
  fake.script(R"([{"size": 200000, "close_mid_body": true}, {"redirect": true}])");
  Request r;
  r.url = "http://127.0.0.1:" + std::to_string(fake.port()) + "/v1/models";
  auto stream = Stream::open(r);
  ASSERT_TRUE(stream) << stream.error().text;
  std::size_t got = 0;
  std::optional<Failure> failure;
  while (true) {
    auto chunk = (*stream)->read();
    if (!chunk) {
      failure = chunk.error();
      break;
    }
    if (!*chunk) break;
    got += (*chunk)->size();
  }
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind, FailureKind::transport);
  EXPECT_LT(got, 200000u);
  auto moved = Stream::open(r);
  ASSERT_TRUE(moved) << moved.error().text;
  EXPECT_EQ((*moved)->status(), 307);
  EXPECT_TRUE((*moved)->header("location"));
  EXPECT_TRUE(fake.requests(true).as_array().empty());
}

// A server of one connection that reads the request's head, writes
// `head`, and writes `tail` and closes only once released.
class HeldServer {
 public:
  HeldServer(std::string head, std::string tail) : head_(std::move(head)), tail_(std::move(tail)) {
    listener_ = listen_on_loopback(1, port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~HeldServer() {
    release();
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  void serve() {
    const int client = ::accept(listener_, nullptr, nullptr);
    if (client < 0) return;
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    (void)::send(client, head_.data(), head_.size(), MSG_NOSIGNAL);
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return released_; });
    (void)::send(client, tail_.data(), tail_.size(), MSG_NOSIGNAL);
    ::close(client);
  }

  std::string head_;
  std::string tail_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool released_ = false;
  std::thread thread_;
};

// A server that accepts and then sends its reply's head one byte at a time,
// `gap` apart, never reaching the end of it: no silence ever lasts long.
class DrippingServer {
 public:
  explicit DrippingServer(std::chrono::milliseconds gap) : gap_(gap) {
    listener_ = listen_on_loopback(4, port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~DrippingServer() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  void serve() {
    while (!stop_) {
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      const std::string head = "HTTP/1.1 200 OK\r\nX-Filler: ";
      for (std::size_t sent = 0; !stop_; ++sent) {
        const char byte = sent < head.size() ? head[sent] : 'x';
        if (::send(client, &byte, 1, MSG_NOSIGNAL) != 1) break;
        std::this_thread::sleep_for(gap_);
      }
      ::close(client);
    }
  }

  std::chrono::milliseconds gap_;
  std::atomic<bool> stop_{false};
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Runs `check` on a call with no deadline of its own to a peer that never
// answers and to one that drips its reply, so that the stall limit never
// runs out either: only a bound around the call ends it.
template <class Check>
void for_each_endless_peer(Check check) {
  HeldServer silent("", "");
  DrippingServer dripping(50ms);
  const struct {
    const char* name;
    std::string url;
  } cases[] = {{"no answer", silent.url()}, {"a dripped head", dripping.url()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request r;
    r.url = c.url;
    r.deadline = 0ms;
    r.stall_limit = 120s;
    check(r);
  }
}

// A bound covers every call of its thread together: a peer that never
// answers and one that drips its reply both end at the bound, although
// neither call has a deadline of its own and the stall limit never runs
// out; a call started past the bound fails at once.
TEST(HttpCallBound, EndsEveryCallOfTheThreadByOneMoment) {
  using Clock = std::chrono::steady_clock;
  for_each_endless_peer([](const Request& r) {
    const auto started = Clock::now();
    CallBound bound(700ms);
    auto first = perform(r);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().kind, FailureKind::timeout);
    const auto took = Clock::now() - started;
    EXPECT_GE(took, 650ms);
    EXPECT_LT(took, 4s);
    EXPECT_TRUE(bound.passed());
    auto second = perform(r);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, FailureKind::timeout);
    EXPECT_LT(Clock::now() - started, took + 500ms);
  });
  // The bound ends with its scope, and never reaches another thread.
  EXPECT_FALSE(CallBound::current());
  {
    CallBound outer(10s);
    CallBound inner(100ms);
    EXPECT_LE(inner.until(), Clock::now() + 100ms);
    std::optional<Clock::time_point> elsewhere;
    std::thread([&] { elsewhere = CallBound::current(); }).join();
    EXPECT_FALSE(elsewhere);
  }
  EXPECT_FALSE(CallBound::current());
}

// A read the user waits on ends at the statement time-out, whichever engine
// sends it, in words that name the setting.
TEST(HttpReadTimeout, EndsEveryCallOfTheReadAtTheStatementTimeout) {
  using Clock = std::chrono::steady_clock;
  for_each_endless_peer([](const Request& r) {
    const auto started = Clock::now();
    const ReadTimeoutScope within(1);
    auto reply = perform(r);
    const auto took = Clock::now() - started;
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, FailureKind::timeout);
    EXPECT_EQ(reply.error().text, "The server did not answer within the statement timeout of 1 s.");
    EXPECT_GE(took, 950ms);
    EXPECT_LT(took, 4s);
    auto late = perform(r);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().text, "The server did not answer within the statement timeout of 1 s.");
  });
}

constexpr std::string_view kHeadOf6 = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n";

// The wait limit ends a call whose peer stops answering, before the reply,
// within the body, or in a stream, while time a stream lies unread is not
// waiting.
TEST(HttpWaitLimit, EndsAWaitWithoutBytesAsTimedOut) {
  using Clock = std::chrono::steady_clock;
  struct Case {
    const char* name;
    std::string head;
    bool headers_arrived;
  };
  const Case cases[] = {
      {"no reply at all", "", false},
      {"half a body", std::string(kHeadOf6) + "abc", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeldServer server(c.head, "def");
    Request r;
    r.url = server.url();
    r.deadline = 20s;
    r.wait_limit = 300ms;
    const auto started = Clock::now();
    auto reply = perform(r);
    EXPECT_LT(Clock::now() - started, 5s);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, FailureKind::timeout);
    EXPECT_EQ(reply.error().text, "The server sent nothing for 1 s.");
    EXPECT_EQ(reply.error().headers_arrived, c.headers_arrived);
  }
  {
    SCOPED_TRACE("a stream that stops");
    HeldServer server(std::string(kHeadOf6) + "abc", "def");
    Request r;
    r.url = server.url();
    r.deadline = 0ms;
    r.wait_limit = 300ms;
    auto stream = Stream::open(r);
    ASSERT_TRUE(stream) << stream.error().text;
    std::string got;
    std::optional<Failure> failure;
    const auto started = Clock::now();
    while (!failure && Clock::now() - started < 20s) {
      auto chunk = (*stream)->read();
      if (!chunk) {
        failure = chunk.error();
      } else if (*chunk) {
        got += **chunk;
      } else {
        break;
      }
    }
    EXPECT_EQ(got, "abc");
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind, FailureKind::timeout);
  }
}

TEST(HttpWaitLimit, TimeAStreamLiesUnreadDoesNotCount) {
  HeldServer server(std::string(kHeadOf6) + "abc", "def");
  Request r;
  r.url = server.url();
  r.deadline = 0ms;
  r.wait_limit = 300ms;
  auto stream = Stream::open(r);
  ASSERT_TRUE(stream) << stream.error().text;
  std::string got;
  while (got.size() < 3) {
    auto chunk = (*stream)->read();
    ASSERT_TRUE(chunk) << chunk.error().text;
    ASSERT_TRUE(*chunk);
    got += **chunk;
  }
  // Nobody reads for longer than the limit; then the rest comes.
  std::this_thread::sleep_for(800ms);
  server.release();
  while (true) {
    auto chunk = (*stream)->read();
    ASSERT_TRUE(chunk) << chunk.error().text;
    if (!*chunk) break;
    got += **chunk;
  }
  EXPECT_EQ(got, "abcdef");
}

}  // namespace
}  // namespace cv::http
