// Account names, base URLs and the errors of replies and failed exchanges.
#include "engines/snowflake/endpoint.hpp"

#include <gtest/gtest.h>

namespace cv::snowflake {
namespace {

// The defaults, https on 443, yield a URL without a port, so a test names only what it varies.
ConnConfig settings(std::string host, SslMode mode = SslMode::require, std::uint16_t port = 443) {
  ConnConfig c;
  c.host = std::move(host);
  c.ssl_mode = mode;
  c.port = port;
  return c;
}

// The property wins once trimmed of spaces and tabs, and keeps its case. A value of nothing but an
// ideographic space counts as blank, so the host decides. The host itself is not trimmed: " x.y"
// gives " X", and an empty host gives an empty name.
TEST(SnowflakeEndpoint, AccountComesFromThePropertyOrTheHostsFirstLabel) {
  struct Case {
    std::string host;
    std::optional<std::string> account;
    std::string name;
  };
  const Case cases[] = {
      {"ab12345.eu-west-1", std::nullopt, "AB12345"},
      {"ab12345.eu-west-1", "  myorg-prod \t", "myorg-prod"},
      {"ab12345.eu-west-1", "\xe3\x80\x80 ", "AB12345"},  // ideographic space only
      {"Acme-Prod", std::nullopt, "ACME-PROD"},
      {"", std::nullopt, ""},
      {" x.y", std::nullopt, " X"},
  };
  for (const Case& c : cases) {
    ConnConfig conf = settings(c.host);
    // Set only when the row has a value, so that nullopt tests a missing key and not an empty one.
    if (c.account) conf.properties["account"] = *c.account;
    EXPECT_EQ(snowflake_account_name(conf), c.name) << c.host;
  }
  // Property keys are case-sensitive: "Account" is not found, and the name comes from "h.x"
  // instead.
  ConnConfig other_case = settings("h.x");
  other_case.properties["Account"] = "nope";
  EXPECT_EQ(snowflake_account_name(other_case), "H");
}

// The rows pair each host form with a scheme and port. Port 80 disappears under http yet is
// written under https, port 0 is left out, and a tunnel port replaces 443 and then shows because
// it is not the default. "LOCALHOST" gets the domain since the comparison is exact.
TEST(SnowflakeEndpoint, BaseUrlKeepsKnownHostsAndDropsDefaultPorts) {
  struct Case {
    std::string host;
    SslMode mode;
    std::uint16_t port;
    std::optional<std::uint16_t> tunnel;
    std::string url;
  };
  const Case cases[] = {
      {"ab12345.eu-west-1", SslMode::require, 443, {}, "https://ab12345.eu-west-1.snowflakecomputing.com"},
      {"localhost", SslMode::disable, 8080, {}, "http://localhost:8080"},
      {"localhost", SslMode::disable, 80, {}, "http://localhost"},
      {"LOCALHOST", SslMode::disable, 80, {}, "http://LOCALHOST.snowflakecomputing.com"},
      {"127.0.0.1", SslMode::require, 443, {}, "https://127.0.0.1"},
      {"127.0.0.1", SslMode::prefer, 0, {}, "https://127.0.0.1"},
      {"127.0.0.1", SslMode::verify_ca, 80, {}, "https://127.0.0.1:80"},
      {"::1", SslMode::verify_full, 8443, {}, "https://[::1]:8443"},
      {"x.eu.snowflakecomputing.com", SslMode::verify_full, 443, 50123,
       "https://x.eu.snowflakecomputing.com:50123"},
      {"acct", SslMode::require, 443, 50123, "https://acct.snowflakecomputing.com:50123"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(snowflake_base_url(settings(c.host, c.mode, c.port), c.tunnel), c.url) << c.host;
  }
  // The way back from URL to host: scheme, port and brackets are removed, and a URL without a port
  // gives its whole remainder.
  EXPECT_EQ(base_url_host("https://acct.snowflakecomputing.com:50123"), "acct.snowflakecomputing.com");
  EXPECT_EQ(base_url_host("http://localhost"), "localhost");
  EXPECT_EQ(base_url_host("https://[::1]:8443"), "::1");
}

TEST(SnowflakeEndpoint, OnlyASignedInSessionHasATokenHeader) {
  EXPECT_EQ(session_token_header(std::string("ver:1-hint:2-ABC")), "Snowflake Token=\"ver:1-hint:2-ABC\"");
  // An empty token is still a token; only nullopt stands for a closed session.
  EXPECT_EQ(session_token_header(std::string()), "Snowflake Token=\"\"");
  const auto closed = session_token_header(std::nullopt);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().kind, ErrorKind::invalid_input);
  EXPECT_EQ(closed.error().message, "The session is closed.");
  EXPECT_EQ(closed.error().action, std::nullopt);
}

// Two auth codes cover both sign-in sentences, chosen by whether a key file is set. The last rows
// hold codes outside the table: an unknown one of six characters, one too short, one too long, an
// empty one and none. They all fall back to a server error without an action.
TEST(SnowflakeEndpoint, ErrorCodesPickKindAndNextStep) {
  struct Case {
    std::optional<std::string> code;
    bool key_pair;
    ErrorKind kind;
    std::optional<std::string> action;
  };
  const Case cases[] = {
      {"390100", true, ErrorKind::auth,
       "Check the username, and that the user's RSA_PUBLIC_KEY matches the private key."},
      {"390144", false, ErrorKind::auth,
       "Check the username and password. The saved password was not changed."},
      {"390189", false, ErrorKind::not_found, "Check the database, schema, warehouse and role in the connection."},
      {"002003", false, ErrorKind::not_found, "Check the name; Snowflake upper-cases unquoted names."},
      {"003011", false, ErrorKind::permission, "Your role lacks the privilege for this action."},
      {"000606", false, ErrorKind::server,
       "Choose a warehouse in the connection settings, or run USE WAREHOUSE."},
      {"000604", false, ErrorKind::cancelled, std::nullopt},
      {"000630", false, ErrorKind::timeout, "Narrow the query or raise the statement timeout in Settings."},
      {"001003", false, ErrorKind::syntax, std::nullopt},
      {"100090", false, ErrorKind::constraint, std::nullopt},
      {"999999", false, ErrorKind::server, std::nullopt},
      {"12345", false, ErrorKind::server, std::nullopt},
      {"3901000", false, ErrorKind::server, std::nullopt},
      {"", false, ErrorKind::server, std::nullopt},
      {std::nullopt, false, ErrorKind::server, std::nullopt},
  };
  for (const Case& c : cases) {
    ConnConfig conf = settings("acct");
    // The path need not exist, since choosing the sentence only asks whether the property is
    // blank.
    if (c.key_pair) conf.properties["private_key_file"] = "/home/u/key.p8";
    const AppError e = snowflake_error(conf, {}, c.code, "Incorrect username or password was specified.");
    EXPECT_EQ(e.kind, c.kind) << c.code.value_or("none");
    // The code is passed on as received, even when no rule knows it, and an empty code stays
    // distinct from a missing one.
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.action, c.action) << c.code.value_or("none");
    EXPECT_EQ(e.message, "Incorrect username or password was specified.");
    // Only a transport timeout fills the detail; an error envelope puts its text in the message.
    EXPECT_EQ(e.detail, std::nullopt);
    EXPECT_EQ(e.position, std::nullopt);
  }
  ConnConfig blank_key = settings("acct");
  // Two spaces trim to nothing, so this connection counts as signing in by password. The missing
  // message below brings out the fallback sentence.
  blank_key.properties["private_key_file"] = "  ";
  EXPECT_FALSE(uses_key_pair_login(blank_key));
  EXPECT_EQ(snowflake_error(blank_key, {}, "390100", std::nullopt).message, "Snowflake reported an error.");
}

TEST(SnowflakeEndpoint, PasswordsOfThreeOrMoreBytesAreMaskedEverywhere) {
  const ConnConfig conf = settings("acct");
  // The span refers to a temporary vector, which lives until the end of the full expression and so
  // outlasts the call. Both occurrences of the secret must be masked, not just the first.
  EXPECT_EQ(snowflake_error(conf, std::vector<std::string>{"s3cr"}, "390100", "bad s3cr for s3cr").message,
            "bad *** for ***");
  // Two bytes are under the masking minimum, so "ab" stays, inside "cab" as well; masking so short
  // a secret would garble ordinary words.
  EXPECT_EQ(snowflake_error(conf, std::vector<std::string>{"ab"}, "390100", "ab cab").message, "ab cab");
  // The kind keeps its default here. The expected text shows that this is not the timeout, whose
  // message would be a fixed sentence.
  http::Failure f;
  f.text = "Failed to connect to s3cr";
  EXPECT_EQ(snowflake_transport_error(f, std::vector<std::string>{"s3cr"}).message, "Failed to connect to ***");
}

// The first row mentions TLS yet must stay a timeout, which pins the order of the checks.
// "Certificate rejected" differs from the searched word only by its capital and lands under
// network.
TEST(SnowflakeEndpoint, TransportFailuresAreTimeoutTlsOrNetwork) {
  struct Case {
    http::FailureKind kind;
    std::string text;
    ErrorKind mapped;
    std::string action;
  };
  const Case cases[] = {
      {http::FailureKind::timeout, "Operation timed out with TLS", ErrorKind::timeout,
       "The server did not answer in time. Try again or raise the timeout."},
      {http::FailureKind::transport, "SSL certificate problem: self-signed certificate", ErrorKind::tls,
       "Check the SSL mode and the server certificate."},
      {http::FailureKind::transport, "OpenSSL tls handshake failed", ErrorKind::tls,
       "Check the SSL mode and the server certificate."},
      {http::FailureKind::transport, "Certificate rejected", ErrorKind::network,
       "Check the host, port and that the server is reachable from this machine."},
      {http::FailureKind::transport, "Connection refused", ErrorKind::network,
       "Check the host, port and that the server is reachable from this machine."},
  };
  for (const Case& c : cases) {
    http::Failure f;
    f.kind = c.kind;
    f.text = c.text;
    const AppError e = snowflake_transport_error(f, {});
    EXPECT_EQ(e.kind, c.mapped) << c.text;
    EXPECT_EQ(e.action, c.action) << c.text;
    // A timeout moves the library's text to the detail behind a fixed message; the other kinds use
    // that text as the message itself.
    if (c.kind == http::FailureKind::timeout) {
      EXPECT_EQ(e.message, "Snowflake did not answer in time.");
      EXPECT_EQ(e.detail, c.text);
    } else {
      EXPECT_EQ(e.message, c.text);
    }
    // Codes come from the service's replies, so a failed exchange has none.
    EXPECT_EQ(e.code, std::nullopt);
  }
}

}  // namespace
}  // namespace cv::snowflake
