// Endpoints from connection settings, and one attempt's signed headers
// checked against a signature computed apart from this code.
#include "engines/dynamodb/endpoint.hpp"

#include <gtest/gtest.h>

namespace cv::dynamodb {
namespace {

// Runs each row through dynamo_endpoint and compares the results the HTTP client depends on.
TEST(DynamoEndpoint, SettingsGiveSchemeHostPartAndCertificateChecks) {
  struct Case {
    std::string host;
    std::uint16_t port;
    SslMode mode;
    std::string region;
    std::string url;
    std::string host_part;
    CertificateCheck check;
    bool local;
  };
  // A port appears only when it differs from the scheme's default: http on 80 and https on 443
  // drop it, 8000 and 8443 keep it. `require` encrypts without checking the certificate,
  // `verify_ca` checks the chain, and `verify_full` checks everything. The padded ` localhost ` is
  // trimmed and counts as local, while `LOCALHOST` does not, because that comparison is exact.
  const Case cases[] = {
      // The regional endpoint ignores port and SSL mode: https, fully checked.
      {"", 8000, SslMode::disable, "eu-west-1", "https://dynamodb.eu-west-1.amazonaws.com/",
       "dynamodb.eu-west-1.amazonaws.com", CertificateCheck::full, false},
      {"  ", 5432, SslMode::prefer, "cn-north-1", "https://dynamodb.cn-north-1.amazonaws.com.cn/",
       "dynamodb.cn-north-1.amazonaws.com.cn", CertificateCheck::full, false},
      {" localhost ", 8000, SslMode::disable, "us-east-1", "http://localhost:8000/",
       "localhost:8000", CertificateCheck::none, true},
      {"127.0.0.1", 80, SslMode::disable, "us-east-1", "http://127.0.0.1/", "127.0.0.1",
       CertificateCheck::none, true},
      {"::1", 8443, SslMode::require, "us-east-1", "https://[::1]:8443/", "[::1]:8443",
       CertificateCheck::none, true},
      {"db.example", 443, SslMode::verify_ca, "us-east-1", "https://db.example/", "db.example",
       CertificateCheck::chain, false},
      {"10.0.0.5", 8000, SslMode::verify_full, "us-east-1", "https://10.0.0.5:8000/",
       "10.0.0.5:8000", CertificateCheck::full, false},
      {"LOCALHOST", 8000, SslMode::disable, "us-east-1", "http://LOCALHOST:8000/", "LOCALHOST:8000",
       CertificateCheck::none, false},
  };
  for (const Case& c : cases) {
    ConnConfig config;
    config.engine = EngineKind::dynamodb;
    config.host = c.host;
    config.port = c.port;
    config.ssl_mode = c.mode;
    const DynamoEndpoint e = dynamo_endpoint(config, c.region);
    EXPECT_EQ(e.url, c.url) << c.host;
    EXPECT_EQ(e.host_part, c.host_part) << c.host;
    EXPECT_EQ(e.check, c.check) << c.host;
    EXPECT_EQ(e.local, c.local) << c.host;
  }
}

TEST(DynamoEndpoint, AmzDateIsUtcToTheSecond) {
  using namespace std::chrono;
  // The 999 milliseconds must be dropped, not rounded up, so the text ends in 05Z and not 06Z.
  const auto when =
      sys_days{year{2024} / 1 / 2} + hours{3} + minutes{4} + seconds{5} + milliseconds{999};
  EXPECT_EQ(amz_date(when), "20240102T030405Z");
}

TEST(DynamoEndpoint, AttemptHeadersComeInSendingOrderAndAreSigned) {
  ConnConfig config;
  config.engine = EngineKind::dynamodb;
  config.host = "127.0.0.1";
  config.port = 8000;
  config.ssl_mode = SslMode::disable;
  const DynamoEndpoint endpoint = dynamo_endpoint(config, "us-east-1");
  const AwsCredentials keys{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "TOK"};
  // The date is a fixed string, not the clock, which keeps the signature the same on every run.
  const auto headers =
      request_headers(endpoint, "ListTables", "{}", keys, "us-east-1", "20240102T030405Z");
  // The order counts, since whole vectors are compared. In SignedHeaders the token's name stands
  // before x-amz-target, while the token header itself is sent last.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Content-Type", "application/x-amz-json-1.0"},
      {"X-Amz-Date", "20240102T030405Z"},
      {"X-Amz-Target", "DynamoDB_20120810.ListTables"},
      {"Authorization",
       "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20240102/us-east-1/dynamodb/aws4_request, "
       "SignedHeaders=content-type;host;x-amz-date;x-amz-security-token;x-amz-target, "
       "Signature=a03d3aa01928a956082f970a666266abca15bb43128d54eba285363a67dc3d75"},
      {"X-Amz-Security-Token", "TOK"},
  };
  EXPECT_EQ(headers, expected);

  // With no session token, neither the sent headers nor the signed names may mention one.
  const auto plain = request_headers(endpoint, "ListTables", "{}", {"A", "S", std::nullopt},
                                     "us-east-1", "20240102T030405Z");
  // Guards the access to plain[3], the Authorization header.
  ASSERT_EQ(plain.size(), 4u);
  // The closing comma is part of the search, so it proves that the signed list ends at
  // x-amz-target.
  EXPECT_NE(plain[3].second.find("SignedHeaders=content-type;host;x-amz-date;x-amz-target,"),
            std::string::npos);
}

}  // namespace
}  // namespace cv::dynamodb
