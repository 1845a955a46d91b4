// Browser mode over real HTTP on loopback: the token, Host and Origin checks,
// the command channel and the event stream.
#include "app/shell/serve.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "app/echo_host.hpp"
#include "app/shell/channel.hpp"
#include "app/shell/shell.hpp"

namespace cv::app {
namespace {

constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";

class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = std::make_unique<ServeServer>(ServeConfig{0, asset_set_self_test(), "/* bridge */", "default-src 'self'",
                                                       std::string(kToken), {}});
    host = std::make_unique<EchoHost>([this](std::string_view event, std::string payload) {
      server->emit(event, std::move(payload));
    });
    channel = std::make_unique<Channel>(*host, permissions, nullptr);
    server->set_route([this](std::string command, std::string args, std::string, Reply reply) {
      channel->route(std::move(command), std::move(args), reply_once(std::move(reply), "test"));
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

  PermissionSet permissions = PermissionSet::main();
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
      {"token as cookie", {{"Cookie", "other=1; cv_token=" + std::string(kToken)}}, 200},
      {"bearer token", {{"Authorization", bearer}}, 200},
      {"foreign Host", {{"Authorization", bearer}, {"Host", fmt::format("evil.example:{}", port)}}, 403},
      {"Host of another port", {{"Authorization", bearer}, {"Host", fmt::format("127.0.0.1:{}", port + 1)}}, 403},
      {"localhost Host", {{"Authorization", bearer}, {"Host", fmt::format("localhost:{}", port)}}, 200},
      {"foreign Origin", {{"Authorization", bearer}, {"Origin", "http://evil.example"}}, 403},
      {"opaque Origin", {{"Authorization", bearer}, {"Origin", "null"}}, 403},
      {"own Origin", {{"Authorization", bearer}, {"Origin", origin}}, 200},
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

TEST_F(ServeTest, TheTokenInTheAddressBecomesACookie) {
  auto res = client().Get(fmt::format("/index.html?token={}", kToken).c_str());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 303);
  EXPECT_EQ(res->get_header_value("Location"), "/index.html");
  EXPECT_EQ(res->get_header_value("Set-Cookie"),
            fmt::format("cv_token={}; HttpOnly; SameSite=Strict; Path=/", kToken));
  EXPECT_EQ(res->get_header_value("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(server->url(), fmt::format("{}/?token={}", origin, kToken));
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

}  // namespace
}  // namespace cv::app
