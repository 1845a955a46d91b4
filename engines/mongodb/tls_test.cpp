// TLS to the fake through stunnel (Debian stunnel4) with certificates made
// for the run: any certificate for require, the chain and the name for
// verify-full, a foreign CA refused.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace cv::mongodb
