// Connects to a port whose peer speaks first, unasked, as no Redis server
// does, or that no server answers at all.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "core/testing/holding_peer.hpp"
#include "core/testing/latency_proxy.hpp"
#include "engines/redis/factory.hpp"
#include "engines/redis/redis_test_env.hpp"

namespace cv::redis {
namespace {

TEST(RedisFactory, APeerThatSpeaksFirstIsNamedWithinTheConnectTimeOut) {
  cv::testing::expect_wrong_peers_named(RedisFactory(EngineKind::redis), EngineKind::redis, SslMode::disable,
                                        cv::testing::unasked_peer_cases("Redis", "a Redis"));
}

// A port where nothing listens, or whose listener ends each connection as it
// takes it (closed or reset): test_connection and connect say at once that
// no connection was made, naming the address in the words and the next step.
TEST(RedisFactory, ANewConnectionRefusedOrEndedAtOnceNamesTheAddress) {
  enum class Peer { none, closes, resets };
  struct Case {
    const char* name;
    Peer peer;
  };
  const Case cases[] = {{"nothing listens", Peer::none}, {"closed at accept", Peer::closes},
                        {"reset at accept", Peer::resets}};
  const RedisFactory factory(EngineKind::redis);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint16_t port = 0;
    const int listener = cv::testing::loopback_listener(port);
    std::atomic<bool> stop{false};
    std::thread ender;
    if (c.peer == Peer::none) {
      ::close(listener);
    } else {
      ender = std::thread([&] {
        while (!stop) {
          const int client = ::accept(listener, nullptr, nullptr);
          if (client < 0) return;
          if (c.peer == Peer::resets) {
            const linger reset{1, 0};
            (void)::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
          }
          ::close(client);
        }
      });
    }
    const std::string address = fmt::format("127.0.0.1:{}", port);
    for (const bool test : {true, false}) {
      SCOPED_TRACE(test ? "test_connection" : "connect");
      const ConnectRequest request = testing::request_for(port);
      const std::optional<AppError> error = cv::testing::connect_failure(factory, request, test);
      ASSERT_TRUE(error) << "connected to a port no server answers";
      EXPECT_EQ(error->kind, ErrorKind::network) << error->message;
      EXPECT_THAT(error->message, ::testing::HasSubstr(address));
      EXPECT_THAT(error->action.value_or(""), ::testing::HasSubstr(address)) << error->message;
    }
    if (ender.joinable()) {
      stop = true;
      ::shutdown(listener, SHUT_RDWR);
      ender.join();
      ::close(listener);
    }
  }
}

}  // namespace
}  // namespace cv::redis
