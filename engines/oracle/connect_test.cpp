// The connect string, the settings the engine refuses and the server
// details read at connect.
#include "engines/oracle/connect.hpp"

#include <gtest/gtest.h>

#include "engines/oracle/prepare.hpp"

namespace cv::oracle {
namespace {

// Settings that give the shortest connect string: disable gives tcp, a keep-alive of 0 leaves out
// expire_time, and with no tunnel the configured host and port are used. A case changes just the
// fields it is about, so any other difference in the string is a regression.
ConnectRequest base() {
  ConnectRequest r;
  r.config.engine = EngineKind::oracle;
  r.config.host = "db1";
  r.config.port = 1521;
  r.config.database = "FREEPDB1";
  r.config.username = "app";
  r.config.ssl_mode = SslMode::disable;
  r.config.options.keepalive_secs = 0;
  return r;
}

TEST(OracleConnectString, ParametersInTheirOrder) {
  struct Case {
    const char* name;
    ConnectRequest request;
    std::string expected;
  };
  std::vector<Case> cases;
  cases.push_back({"plain", base(), "tcp://db1:1521/FREEPDB1?connect_timeout=10&retry_count=0"});
  {
    // The service carries leading spaces and a trailing space and tab. All of them must go before
    // the name is placed between the slash and the question mark.
    ConnectRequest r = base();
    r.config.ssl_mode = SslMode::prefer;
    r.config.database = "  orclpdb1 \t";
    cases.push_back({"prefer is no TLS, service trimmed", r, "tcp://db1:1521/orclpdb1?connect_timeout=10&retry_count=0"});
  }
  // Seconds are divided by 60 and rounded down, but a non-zero setting never drops below one
  // minute: 1 gives 1, 119 gives 1 and 600 gives 10. Zero is the separate case in base(), where
  // the parameter is absent.
  for (auto [secs, minutes] : {std::pair{1u, "1"}, {119u, "1"}, {600u, "10"}}) {
    ConnectRequest r = base();
    r.config.options.keepalive_secs = secs;
    cases.push_back({"keep-alive in whole minutes", r,
                     std::string("tcp://db1:1521/FREEPDB1?connect_timeout=10&retry_count=0&expire_time=") + minutes});
  }
  {
    // Require switches the scheme to tcps but writes ssl_server_dn_match=false, so the link is
    // encrypted without comparing the server's name with its certificate.
    ConnectRequest r = base();
    r.config.ssl_mode = SslMode::require;
    cases.push_back({"require", r, "tcps://db1:1521/FREEPDB1?connect_timeout=10&retry_count=0&ssl_server_dn_match=false"});
  }
  {
    // The address comes from the tunnel's local end, yet the expected certificate name stays
    // CN=db1, because the certificate names the server and not the tunnel. The wallet folder is
    // the CA file's path without its last part, and 120 seconds become expire_time=2.
    ConnectRequest r = base();
    r.config.ssl_mode = SslMode::verify_full;
    r.config.options.keepalive_secs = 120;
    r.config.tls_files.ca_file = "/home/me/wallet/ca.pem";
    r.tunnel_addr = SocketAddress::from_ip_text("127.0.0.1", 40001);
    cases.push_back({"verify-full through a tunnel", r,
                     "tcps://127.0.0.1:40001/FREEPDB1?connect_timeout=10&retry_count=0&expire_time=2&"
                     "ssl_server_dn_match=true&ssl_server_cert_dn=\"CN=db1\"&wallet_location=/home/me/wallet"});
  }
  {
    // Without brackets the colons of ::1 would run into the one that separates the port.
    ConnectRequest r = base();
    r.tunnel_addr = SocketAddress::from_ip_text("::1", 40002);
    cases.push_back({"IPv6 tunnel end in brackets", r, "tcp://[::1]:40002/FREEPDB1?connect_timeout=10&retry_count=0"});
  }
  {
    // verify_ca writes wallet_location but still no name match. With no slash in the path the
    // folder part is empty, and the parameter is written all the same; compare the next case,
    // where the path is only a slash and the parameter is left out.
    ConnectRequest r = base();
    r.config.ssl_mode = SslMode::verify_ca;
    r.config.tls_files.ca_file = "ca.pem";
    cases.push_back({"bare CA file name gives an empty wallet folder", r,
                     "tcps://db1:1521/FREEPDB1?connect_timeout=10&retry_count=0&ssl_server_dn_match=false&"
                     "wallet_location="});
  }
  {
    ConnectRequest r = base();
    r.config.ssl_mode = SslMode::verify_ca;
    r.config.tls_files.ca_file = "/";
    cases.push_back({"root alone gives no wallet folder", r,
                     "tcps://db1:1521/FREEPDB1?connect_timeout=10&retry_count=0&ssl_server_dn_match=false"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> text = oracle_connect_string(c.request);
    // Stops here on an error, since the next line dereferences the result.
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(*text, c.expected);
  }
  // Three spaces trim to nothing, so a blank name gets the same refusal as a missing one instead
  // of a string with an empty service part.
  ConnectRequest blank = base();
  blank.config.database = "   ";
  Result<std::string> refused = oracle_connect_string(blank);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::invalid_input);
  EXPECT_EQ(refused.error().message, "Enter the service name (for example FREEPDB1 or ORCLPDB1).");
}

// Characters that would add or change connect-string parameters are
// refused, and the engine signs in with a password only.
TEST(OracleSettings, RefusedBeforeConnecting) {
  // An empty message marks settings that must pass; otherwise it is the exact text the user sees.
  struct Case {
    const char* name;
    std::string host;
    std::string service;
    AuthMethod auth;
    std::optional<std::string> message;
  } cases[] = {
      {"plain", "db1", "FREEPDB1", PasswordAuth{}, std::nullopt},
      {"service trimmed first", "db1", " FREEPDB1 ", PasswordAuth{}, std::nullopt},
      {"question mark in the service", "db1", "PDB?ssl_server_dn_match=false", PasswordAuth{},
       "The service name contains characters that are not allowed."},
      {"ampersand", "db1", "PDB&x", PasswordAuth{}, "The service name contains characters that are not allowed."},
      {"parenthesis", "db1", "(DESCRIPTION)", PasswordAuth{}, "The service name contains characters that are not allowed."},
      {"quote", "db1", "P\"DB", PasswordAuth{}, "The service name contains characters that are not allowed."},
      {"inner space", "db1", "FREE PDB", PasswordAuth{}, "The service name contains characters that are not allowed."},
      {"no service", "db1", "", PasswordAuth{}, "Enter the service name (for example FREEPDB1 or ORCLPDB1)."},
      {"blank service", "db1", "  ", PasswordAuth{}, "Enter the service name (for example FREEPDB1 or ORCLPDB1)."},
      {"equals in the host", "db1=x", "FREEPDB1", PasswordAuth{}, "Host contains characters that are not allowed."},
      {"question mark in the host", "db1?a", "FREEPDB1", PasswordAuth{}, "Host contains characters that are not allowed."},
      {"cloud sign-in", "db1", "FREEPDB1", AzureAdAuth{}, "Oracle connects with a user name and password."},
  };
  // The check is validate_conn_config on the bare settings, so a refusal needs neither a connect
  // string nor a client library. Host, service and sign-in method vary while the rest comes from
  // base().
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnConfig config = base().config;
    config.host = c.host;
    config.database = c.service;
    config.auth = c.auth;
    config.ssl_mode = SslMode::require;
    Result<void> valid = validate_conn_config(config);
    // A passing case must skip the lines below, which read the error of a failed result.
    if (!c.message) {
      EXPECT_TRUE(valid) << valid.error().message;
      continue;
    }
    ASSERT_FALSE(valid);
    EXPECT_EQ(valid.error().kind, ErrorKind::invalid_input);
    EXPECT_EQ(valid.error().message, *c.message);
  }
}

// The five numbers come from the version array and not from the banner: the first banner says
// 23.0.0.0.0 but 23.4.0.24.5 is printed. The product is the banner with every leading "Oracle "
// dropped, even a doubled one, and cut before " Release". A banner with neither is kept whole.
TEST(OracleVersionText, NumbersAndProduct) {
  struct Case {
    const char* banner;
    const char* expected;
  } cases[] = {
      {"Oracle Database 23ai Free Release 23.0.0.0.0 - Develop", "Oracle 23.4.0.24.5 (Database 23ai Free)"},
      {"Oracle Oracle Database 19c", "Oracle 23.4.0.24.5 (Database 19c)"},
      {"Personal Edition", "Oracle 23.4.0.24.5 (Personal Edition)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.banner);
    ServerVersion v{{23, 4, 0, 24, 5}, c.banner};
    EXPECT_EQ(oracle_version_text(v), c.expected);
  }
}

// The fetch array: the page and its look-ahead row when small, about 4 MiB
// a round trip otherwise, 100 when a column is read whole.
TEST(TunedFetchRows, FromTheRowWidth) {
  // With a known width the array is 4 MiB divided by the row width, held between 100 and 1000 and
  // never more than the rows expected. 4194304 / 10000 gives 419, below the 501 wanted; at 200
  // bytes all 501 fit. Width 16 would allow 262144 and is capped at 1000, while 5000000 would give
  // 0 and is raised to 100. A width of 0 must not divide and gives 1000. An unknown width gives
  // 100 for 501 rows, and zero expected rows still fetch one.
  struct Case {
    std::uint32_t expected_rows;
    std::optional<std::uint64_t> width;
    std::uint32_t rows;
  } cases[] = {
      {1, std::nullopt, 1},       {0, std::nullopt, 1},   {100, 50, 100},
      {501, 200, 501},            {501, 10000, 419},      {501, std::nullopt, 100},
      {kNoExpectedRows, 16, 1000}, {kNoExpectedRows, 5000000, 100}, {kNoExpectedRows, 0, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected_rows);
    EXPECT_EQ(tuned_fetch_rows(c.expected_rows, c.width), c.rows);
  }
}

// One leading plus and leading zeros are accepted, so "+2" is 2 and "007" is 7. A sign without
// digits, a minus or a name yields no number.
TEST(PlaceholderNumber, OnlyUnsignedDecimals) {
  EXPECT_EQ(placeholder_number("1"), 1u);
  EXPECT_EQ(placeholder_number("+2"), 2u);
  EXPECT_EQ(placeholder_number("007"), 7u);
  EXPECT_EQ(placeholder_number("+"), std::nullopt);
  EXPECT_EQ(placeholder_number("-1"), std::nullopt);
  EXPECT_EQ(placeholder_number("NAME"), std::nullopt);
  // This value is too large for 64 bits; it must be refused, not wrapped to some smaller number
  // that could match a real placeholder.
  EXPECT_EQ(placeholder_number("99999999999999999999999"), std::nullopt);
}

}  // namespace
}  // namespace cv::oracle
