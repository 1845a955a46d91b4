// The editor's command with no statement time-out over a link gone silent:
// a stopped server, a route that stops forwarding with its sockets open, or
// the editor's link alone gone dead. Once the link has said nothing for the
// silence bound the server is asked over a new connection; the wait ends in
// the silent-link words when that cannot reach it or the server shows the
// command no longer running, and goes on while the server blocks it. The
// server is one of the test's own, so that it may be stopped.
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/error.hpp"
#include "core/testing/latency_proxy.hpp"
#include "engines/redis/redis_test_env.hpp"
#include "engines/redis/session.hpp"
#include "engines/redis/silent_wait.hpp"

namespace cv::redis {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// A connect time-out of 2 s: the link's silence is given up after 4 s.
constexpr std::uint32_t kConnectTimeoutSecs = 2;
constexpr std::chrono::seconds kSilence{kConnectTimeoutSecs + 2};
// A new connection that gets no answer is waited on for as long as a
// server busy with a script takes to say BUSY (5 s) and a second more.
constexpr std::chrono::seconds kUnansweredAsk{6};

class RedisSilentLink : public ::testing::Test {
 protected:
  void SetUp() override {
    CV_REQUIRE_REDIS();
    ASSERT_TRUE(linked_.start(0ms));
  }
  void TearDown() override {
    if (linked_.server) (void)linked_.server->resume();
    if (session_) (void)session_->close();
    session_.reset();
    linked_.stop();
  }

  // A session straight to the server or through the proxy.
  void open(bool through_proxy) {
    ConnectRequest request = through_proxy ? linked_.through_link() : linked_.direct();
    request.config.connect_timeout_secs = kConnectTimeoutSecs;
    auto opened = RedisSession::open(request);
    ASSERT_TRUE(opened) << opened.error().message;
    session_ = std::move(*opened);
  }

  testing::LinkedServer linked_;
  std::shared_ptr<RedisSession> session_;
};

enum class Fault { server_stopped, route_stalled, editor_link_dead };

struct SilentCase {
  const char* name;
  Fault fault;
  // Whether the new connection reaches the server (it then shows the
  // editor's client waiting for nothing).
  bool reached;
};

const SilentCase kSilentCases[] = {
    {"the server stopped", Fault::server_stopped, false},
    {"every connection stalled, a new one too", Fault::route_stalled, false},
    {"the editor's link dead, a new one passes", Fault::editor_link_dead, true},
};

TEST_F(RedisSilentLink, ACommandWithNoTimeOutEndsOnceTheLinkIsSilentAndTheServerShowsNothingRunning) {
  for (const SilentCase& c : kSilentCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(linked_.server->resume());
    open(c.fault != Fault::server_stopped);
    ASSERT_TRUE(session_->execute("SET cv:silent:key before", {}, 10, 0));
    switch (c.fault) {
      case Fault::server_stopped: ASSERT_TRUE(linked_.server->pause()); break;
      case Fault::route_stalled: linked_.link->stall(); break;
      case Fault::editor_link_dead: linked_.link->stall_open(); break;
    }
    cv::testing::expect_silent_link_end(
        [&] { return session_->execute("GET cv:silent:key", {}, 10, 0); },
        [&] {
          (void)session_->cancel();
          (void)linked_.server->resume();
        },
        silent_link_error(kSilence.count(), c.reached).message, c.reached ? kSilence : kSilence + kUnansweredAsk);

    // Once the server can be reached again, the next command opens a new
    // editor connection and runs.
    ASSERT_TRUE(linked_.server->resume());
    if (c.fault == Fault::server_stopped) {
      auto next = session_->execute("GET cv:silent:key", {}, 10, 0);
      ASSERT_TRUE(next) << next.error().message;
    }
    (void)session_->close();
    session_.reset();
    linked_.relink(0ms);
  }
}

// A cancel while the server is being asked about the silence ends the
// wait at once, in the cancel's own words, not after the ask's bound.
TEST_F(RedisSilentLink, ACancelDuringTheAskEndsTheWaitAtOnce) {
  open(false);
  ASSERT_TRUE(linked_.server->pause());
  auto running = std::async(std::launch::async, [&] { return session_->execute("GET cv:silent:key", {}, 10, 0); });
  // Past the silence, within the ask's connect time-out.
  ASSERT_EQ(running.wait_for(kSilence + 700ms), std::future_status::timeout) << "a stopped server answered";
  const Steady::time_point cancelled_at = Steady::now();
  ASSERT_TRUE(session_->cancel());
  if (running.wait_for(3s) != std::future_status::ready) {
    ADD_FAILURE() << "the cancel did not end the wait";
    ASSERT_TRUE(linked_.server->resume());
  }
  auto ended = running.get();
  EXPECT_LT(Steady::now() - cancelled_at, 1000ms);
  ASSERT_FALSE(ended) << "a stopped server answered";
  EXPECT_EQ(ended.error().kind, ErrorKind::cancelled) << ended.error().message;
}

// A command the server blocks (BLPOP) says nothing for longer than the
// silence bound; the server, asked apart, shows it waiting, so it runs to
// its own end, straight and through a link that forwards.
TEST_F(RedisSilentLink, ABlockingCommandLongerThanTheSilenceBoundRunsToItsEnd) {
  for (const bool through_proxy : {false, true}) {
    SCOPED_TRACE(through_proxy ? "through a link" : "straight");
    open(through_proxy);
    const std::string blpop = fmt::format("BLPOP cv:silent:never {}", kSilence.count() + 3);
    const Steady::time_point start = Steady::now();
    cv::testing::expect_silent_link_end([&] { return session_->execute(blpop, {}, 10, 0); },
                                        [&] { (void)session_->cancel(); }, std::nullopt, kSilence);
    EXPECT_GE(Steady::now() - start, kSilence + 2500ms) << "the blocking command ended before its time";
    (void)session_->close();
    session_.reset();
  }
}

// A server running a script answers nobody, the asking connection
// included, until its busy time (5 s) is up; then it says BUSY to others.
// With a connect time-out of 1 s the link falls silent after 3 s, before
// that: a slow script of the command's own runs to its end, and another
// client's ends the command with the server's BUSY, neither told as a link
// gone silent.
TEST_F(RedisSilentLink, AServerBusyWithAScriptIsWaitedForUntilItSaysBusy) {
  constexpr std::uint32_t kQuickConnectSecs = 1;
  constexpr std::chrono::seconds kScript{7};
  const std::string script = fmt::format(
      "EVAL \"local function now() local t = redis.call('TIME') return t[1] * 1000 + t[2] / 1000 end "
      "local s = now() while now() - s < {} do end return 'done'\" 0",
      std::chrono::milliseconds(kScript).count());
  const auto quick_session = [&] {
    ConnectRequest request = linked_.direct();
    request.config.connect_timeout_secs = kQuickConnectSecs;
    auto opened = RedisSession::open(request);
    EXPECT_TRUE(opened) << opened.error().message;
    return opened ? *opened : nullptr;
  };
  const std::string silent = silent_link_error(kQuickConnectSecs + 2, true).message;
  const std::string unreached = silent_link_error(kQuickConnectSecs + 2, false).message;

  {
    SCOPED_TRACE("the command's own script");
    std::shared_ptr<RedisSession> own = quick_session();
    ASSERT_TRUE(own);
    const Steady::time_point start = Steady::now();
    auto ran = std::async(std::launch::async, [&] { return own->execute(script, {}, 10, 0); });
    if (ran.wait_for(kScript + 10s) != std::future_status::ready) {
      ADD_FAILURE() << "the script's wait did not end";
      (void)own->cancel();
    }
    auto done = ran.get();
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_GE(Steady::now() - start, kScript - 200ms) << "the script ended before its time";
    (void)own->close();
  }
  // A script the client gave up on still runs on the server.
  for (const Steady::time_point until = Steady::now() + kScript + 2s;
       !RedisSession::open(linked_.direct()) && Steady::now() < until;) {
    std::this_thread::sleep_for(200ms);
  }
  {
    SCOPED_TRACE("another client's script");
    std::shared_ptr<RedisSession> scripted = quick_session();
    std::shared_ptr<RedisSession> other = quick_session();
    ASSERT_TRUE(scripted && other);
    // The script's own wait is bounded by a time-out, so no ask of its own.
    auto running = std::async(std::launch::async, [&] { return scripted->execute(script, {}, 10, 30); });
    std::this_thread::sleep_for(300ms);
    const Steady::time_point start = Steady::now();
    auto read = std::async(std::launch::async, [&] { return other->execute("GET cv:busy:key", {}, 10, 0); });
    if (read.wait_for(kScript + 10s) != std::future_status::ready) {
      ADD_FAILURE() << "the read beside a script did not end";
      (void)other->cancel();
    }
    auto answered = read.get();
    const auto took = Steady::now() - start;
    ASSERT_FALSE(answered) << "a busy server answered the read";
    EXPECT_NE(answered.error().message, silent);
    EXPECT_NE(answered.error().message, unreached);
    EXPECT_EQ(answered.error().code, std::optional<std::string>("BUSY")) << answered.error().message;
    EXPECT_LT(took, kScript) << "the read waited for the script's end, not its BUSY";
    auto ended = running.get();
    EXPECT_TRUE(ended) << ended.error().message;
    (void)other->close();
    (void)scripted->close();
  }
}

// How a CLIENT LIST line shows the client asked about: flag b is a
// blocking command the server holds; an empty answer, a client gone.
TEST(RedisClientLine, ShowsABlockedClientRunningAndAnyOtherIdle) {
  struct Case {
    const char* name;
    const char* line;
    ClientSeen seen;
  };
  const Case cases[] = {
      {"blocked in BLPOP", "id=7 addr=127.0.0.1:5 fd=8 name=Corvalith-editor flags=b db=0 cmd=blpop\n",
       ClientSeen::running},
      {"blocked, with other flags", "id=7 flags=xb db=0 cmd=blpop", ClientSeen::running},
      {"waiting for its next command", "id=7 addr=127.0.0.1:5 flags=N db=0 qbuf=0 cmd=get\n", ClientSeen::idle},
      {"flags first", "flags=N id=7", ClientSeen::idle},
      {"a name holding flags=b", "id=7 name=xflags=b flags=N cmd=get", ClientSeen::idle},
      {"gone", "", ClientSeen::idle},
      {"gone, a line end only", "\r\n", ClientSeen::idle},
      {"no flags field", "id=7 cmd=get", ClientSeen::running},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(client_line_seen(c.line), c.seen);
  }
}

}  // namespace
}  // namespace cv::redis
