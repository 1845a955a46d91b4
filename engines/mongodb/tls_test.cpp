// TLS to the fake through stunnel (Debian stunnel4) with certificates made
// for the run: any certificate for require, the chain and the name for
// verify-full, a foreign CA refused.
#include <gtest/gtest.h>

#include <chrono>

#include "engines/mongodb/mongo_test_env.hpp"
#include "engines/mongodb/session.hpp"
#include "engines/mongodb/tls_front.hpp"

namespace cv::mongodb {
namespace {

using testing::TlsFront;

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

// prefer takes TLS where the server speaks it and plain where it does not,
// within the connect time-out; the other TLS modes name a plain server.
TEST(MongoTls, PreferFallsBackToPlainAndTheOtherModesNameAPlainServer) {
  testing::FakeMongo fake;
  TlsFront front(fake.port());
  ASSERT_TRUE(front.ok()) << "openssl and stunnel4 are needed";
  struct Case {
    const char* name;
    bool through_tls;
    SslMode mode;
    bool tls;            // connects over TLS; false: in plain
    bool refused;        // fails with the sentence instead
  };
  const Case cases[] = {
      {"prefer on the plain server", false, SslMode::prefer, false, false},
      {"prefer on the TLS front", true, SslMode::prefer, true, false},
      {"require on the plain server", false, SslMode::require, false, true},
      {"verify-full on the plain server", false, SslMode::verify_full, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectRequest request = fake.request();
    if (c.through_tls) request.config.port = front.port();
    request.config.ssl_mode = c.mode;
    request.config.tls_files.ca_file = front.file("ca.crt");
    request.config.connect_timeout_secs = 3;
    const auto started = std::chrono::steady_clock::now();
    auto session = Session::open(request);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, std::chrono::milliseconds(3500));
    if (c.refused) {
      ASSERT_FALSE(session.has_value());
      EXPECT_EQ(session.error().kind, ErrorKind::tls);
      EXPECT_EQ(session.error().message, "The server on " + request.config.host + ":" +
                                             std::to_string(request.config.port) +
                                             " does not use TLS; choose SSL mode Disable.");
      continue;
    }
    ASSERT_TRUE(session.has_value()) << session.error().message;
    EXPECT_EQ((*session)->server_info().tls.has_value(), c.tls);
    // The time shown for the connection is the whole of it, a refused TLS attempt included.
    const auto took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    EXPECT_GE((*session)->server_info().latency_ms + 50, static_cast<std::uint64_t>(took_ms));
    auto works = (*session)->execute("db.t.find({})", {}, 10, 5);
    EXPECT_TRUE(works.has_value()) << works.error().message;
  }
}

}  // namespace
}  // namespace cv::mongodb
