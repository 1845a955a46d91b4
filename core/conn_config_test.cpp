/*
 * Checks which connection records validate_conn_config accepts, the exact sentence it gives for
 * the others, and the small parsing and dialling functions beside it. Builder functions return
 * records meant to be valid for one kind of engine; a test case changes a field or two and states
 * the expected message, or null for acceptance. Most tables go through expect_cases, which runs
 * each case and compares the error. Several cases break two rules at once, so the message they
 * expect fixes the order of the rules as well as their wording. Limits are tested on both sides
 * where possible, so a changed bound or a reordered check shows up as a failed case.
 */
#include "core/conn_config.hpp"

#include <span>
#include <string>

#include <gtest/gtest.h>

namespace cv {
namespace {

// Port 5432, verify_full, password sign-in and the pool settings come from ConnConfig's defaults,
// so a change to those defaults reaches almost every table below.
ConnConfig postgres() {
  ConnConfig c;
  c.host = "db.example.com";
  c.database = "app";
  c.username = "alice";
  return c;
}

// Changes the engine and nothing else: the port stays 5432 and the username "alice" whatever the
// engine. Cases about a missing username must clear it themselves.
ConnConfig of_engine(EngineKind engine) {
  ConnConfig c = postgres();
  c.engine = engine;
  return c;
}

// Empty host, port 0 and no username would each be refused for a PostgreSQL record; the local-file
// cases rely on their being ignored here.
ConnConfig local_file(EngineKind engine) {
  ConnConfig c;
  c.engine = engine;
  c.host = "";
  c.port = 0;
  c.database = "/data/app.db";
  return c;
}

ConnConfig bigquery() {
  ConnConfig c;
  c.engine = EngineKind::bigquery;
  c.host = "";
  c.port = 0;
  c.database = "my-project-123";
  // Password sign-in is the default, and for BigQuery it needs a key file or an endpoint. Without
  // this property the base record would be refused.
  c.properties["key_file"] = "/keys/sa.json";
  return c;
}

ConnConfig dynamodb() {
  ConnConfig c;
  c.engine = EngineKind::dynamodb;
  // An empty host is valid here because the endpoint host is optional for DynamoDB. The port still
  // has to be set, since the shared port rule applies.
  c.host = "";
  c.port = 443;
  // The default sign-in is by password, which for this engine requires an access key ID in the
  // username.
  c.username = "AKIAEXAMPLE";
  c.properties["region"] = "eu-west-1";
  return c;
}

ConnConfig d1() {
  ConnConfig c;
  c.engine = EngineKind::d1;
  c.host = "api.cloudflare.com";
  c.port = 443;
  c.database = "orders";
  // The account ID must be 32 hexadecimal digits; this one is the sixteen digits 0 to f written
  // twice.
  c.properties["account_id"] = "0123456789abcdef0123456789abcdef";
  return c;
}

ConnConfig redis(std::string database) {
  ConnConfig c = of_engine(EngineKind::redis);
  c.port = 6379;
  // Clearing the name inherited from postgres() makes every Redis case also show that no username
  // is required.
  c.username = "";
  c.database = std::move(database);
  return c;
}

// Agent sign-in carries no key path, so a hop built here cannot fail the key-file rule; cases
// about key files replace auth.
SshHop hop(std::string host) { return SshHop{std::move(host), 22, "deploy", SshAgentAuth{}}; }

// Takes the record by value, so the caller's copy is left without a tunnel.
ConnConfig with_tunnel(ConnConfig c, SshTunnel tunnel) {
  c.ssh = std::move(tunnel);
  return c;
}

// The count excludes the bastion: 0 gives a tunnel with one hop, and 4 gives five hops in all. The
// jump hosts are identical, which the validator is expected to accept.
ConnConfig with_jumps(std::size_t count) {
  SshTunnel tunnel{hop("bastion.example.com"), {}};
  for (std::size_t i = 0; i < count; ++i) tunnel.jumps.push_back(hop("jump.example.com"));
  return with_tunnel(postgres(), tunnel);
}

// The count is of pieces, not bytes: repeat("é", 128) is 256 bytes in UTF-8.
std::string repeat(std::string_view piece, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out.append(piece);
  return out;
}

struct Case {
  const char* name;
  // A plain function pointer, so a case can name a builder such as bigquery directly or use a
  // lambda without captures. Builders that take an argument, such as redis, have to be wrapped in
  // a lambda.
  ConnConfig (*make)();
  // Null when the record is accepted.
  const char* message;
};

void expect_cases(std::span<const Case> cases) {
  for (const auto& c : cases) {
    // Adds the case name to each failure reported in this round of the loop; without it a failure
    // would point only at the shared lines below.
    SCOPED_TRACE(c.name);
    auto result = validate_conn_config(c.make());
    if (!c.message) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on an accepted record.
      EXPECT_TRUE(result.has_value()) << result.error().message;
      continue;
    }
    // Reading error() below needs a failed result, so this is an ASSERT. It leaves the whole
    // function, and the cases after a wrongly accepted record are not run.
    ASSERT_FALSE(result.has_value());
    const AppError& e = result.error();
    EXPECT_EQ(e.kind, ErrorKind::invalid_input);
    EXPECT_EQ(e.message, c.message);
    // One expectation covers all five optional fields: setting any of them makes the condition
    // true and fails the case.
    EXPECT_FALSE(e.code || e.detail || e.hint || e.action || e.position);
  }
}

TEST(ValidateConnConfig, DefaultRecordNeedsOnlyAUsername) {
  ConnConfig c;
  EXPECT_EQ(c.engine, EngineKind::postgres);
  EXPECT_EQ(c.host, "localhost");
  EXPECT_EQ(c.port, 5432);
  EXPECT_EQ(c.ssl_mode, SslMode::verify_full);
  EXPECT_EQ(c.connect_timeout_secs, 10u);
  // Read in field order: keep-alive 60 s, 0 retries, idle timeout 0 (never closes), pool of 4.
  EXPECT_EQ(c.options, (ConnOptions{60, 0, 0, 4}));
  EXPECT_TRUE(std::holds_alternative<PasswordAuth>(c.auth));
  EXPECT_FALSE(c.ssh || c.read_only || !c.properties.empty());
  // The record fails on the username alone, so the defaults for host, port, timeout and options
  // must themselves be valid. Setting the name two lines further on then makes it pass.
  EXPECT_EQ(validate_conn_config(c).error().message, "Username is required.");
  c.username = "postgres";
  EXPECT_TRUE(validate_conn_config(c).has_value());
}

// Properties are checked first, for every engine, in key order.
TEST(ValidateConnConfig, Properties) {
  const Case cases[] = {
      {"key with a hyphen",
       [] {
         auto c = postgres();
         // The hyphen is what makes this key invalid; keys with underscores such as key_file and
         // account_id are accepted in other tables.
         c.properties["my-key"] = "x";
         return c;
       },
       "The setting `my-key` is not valid."},
      {"empty key",
       [] {
         auto c = postgres();
         // The message still quotes the key, so an empty one leaves two backquotes with nothing
         // between them.
         c.properties[""] = "x";
         return c;
       },
       "The setting `` is not valid."},
      {"key of 64 bytes",
       [] {
         auto c = postgres();
         // 64 bytes is the longest key allowed; the next case adds one byte and must fail.
         c.properties[repeat("k", 64)] = "x";
         return c;
       },
       nullptr},
      {"key of 65 bytes",
       [] {
         auto c = postgres();
         c.properties[repeat("k", 65)] = "x";
         return c;
       },
       "The setting `kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk` is not "
       "valid."},
      {"value of 512 bytes and an empty value",
       [] {
         auto c = postgres();
         c.properties["a"] = repeat("v", 512);
         // An empty value is allowed although an empty key is not.
         c.properties["b"] = "";
         return c;
       },
       nullptr},
      {"value of 513 bytes",
       [] {
         auto c = postgres();
         // Together with the 512-byte case above this fixes the limit for values at 512 bytes. The
         // message names the key and leaves the long value out.
         c.properties["big"] = repeat("v", 513);
         return c;
       },
       "The setting `big` is not valid."},
      {"value with a line feed",
       [] {
         auto c = postgres();
         c.properties["note"] = "a\nb";
         return c;
       },
       "The setting `note` is not valid."},
      {"value with U+0085",
       [] {
         auto c = postgres();
         // U+0085 is a control character beyond ASCII, two bytes in UTF-8. A check that looked
         // only for bytes below 0x20 would miss it.
         c.properties["note"] = "a\u0085b";
         return c;
       },
       "The setting `note` is not valid."},
      {"value with U+00A0 is no control character",
       [] {
         auto c = postgres();
         // U+00A0 also starts with the byte 0xC2 in UTF-8, so the check has to decode characters
         // and not refuse by lead byte.
         c.properties["note"] = "a\u00a0b";
         return c;
       },
       nullptr},
      {"first bad key in key order",
       [] {
         auto c = postgres();
         // Inserted in the order b-x, a-y, but std::map iterates by key, so a-y is met first and
         // is the one reported.
         c.properties["b-x"] = "1";
         c.properties["a-y"] = "1";
         return c;
       },
       "The setting `a-y` is not valid."},
      {"before the engine rules",
       [] {
         auto c = local_file(EngineKind::sqlite);
         // The relative path would give the file-dialog message by itself. Expecting the property
         // message proves that properties are checked before the engine's rules.
         c.database = "relative.db";
         c.properties["bad key"] = "1";
         return c;
       },
       "The setting `bad key` is not valid."},
  };
  expect_cases(cases);
}

TEST(ValidateConnConfig, LocalFileEngines) {
  const Case cases[] = {
      {"sqlite memory with spaces, port 0, no username",
       [] {
         auto c = local_file(EngineKind::sqlite);
         // The name must be compared after trimming; compared as it stands, this text would be
         // taken for a path without a leading "/" and refused.
         c.database = "  :memory:  ";
         return c;
       },
       nullptr},
      {"duckdb memory with spaces, port 0, no username",
       [] {
         auto c = local_file(EngineKind::duckdb);
         c.database = " :memory: ";
         return c;
       },
       nullptr},
      {"absolute path with spaces around",
       [] {
         auto c = local_file(EngineKind::sqlite);
         // Database paths are trimmed before the path rule, unlike TLS and SSH key paths, where a
         // leading space is an error.
         c.database = " /data/app.db ";
         return c;
       },
       nullptr},
      {"memory with a tunnel",
       [] {
         auto c = local_file(EngineKind::sqlite);
         c.database = " :memory: ";
         // The database itself is valid here, so the tunnel is the sole reason for the refusal.
         c.ssh = SshTunnel{hop("bastion"), {}};
         return c;
       },
       "A local database file cannot use an SSH tunnel."},
      {"duckdb file with a tunnel",
       [] {
         return with_tunnel(local_file(EngineKind::duckdb), SshTunnel{hop("b"), {}});
       },
       "A local database file cannot use an SSH tunnel."},
      {"relative file name",
       [] {
         auto c = local_file(EngineKind::sqlite);
         c.database = "app.db";
         return c;
       },
       "The database file must be chosen with the file dialog (absolute paths)."},
      {"blank database",
       [] {
         auto c = local_file(EngineKind::duckdb);
         // Blank after trimming counts as no choice at all and gets its own sentence, not the one
         // for a relative path.
         c.database = " \t ";
         return c;
       },
       "Choose a database file, or enter :memory: for a temporary database."},
      {"path with a control character",
       [] {
         auto c = local_file(EngineKind::sqlite);
         // The path is absolute, so the control character alone causes the refusal, though the
         // message is the same as for a relative path.
         c.database = "/data/a\x01.db";
         return c;
       },
       "The database file must be chosen with the file dialog (absolute paths)."},
      {"path of 4096 bytes",
       [] {
         auto c = local_file(EngineKind::sqlite);
         // The slash and 4095 letters make 4096 bytes, exactly the limit; the next case has one
         // letter more.
         c.database = "/" + repeat("a", 4095);
         return c;
       },
       nullptr},
      {"path of 4097 bytes",
       [] {
         auto c = local_file(EngineKind::sqlite);
         c.database = "/" + repeat("a", 4096);
         return c;
       },
       "The database file must be chosen with the file dialog (absolute paths)."},
      {"timeout 0 is checked before the database",
       [] {
         auto c = local_file(EngineKind::sqlite);
         // Both the timeout and the empty database are wrong. The timeout message is expected, so
         // that check must run first.
         c.connect_timeout_secs = 0;
         c.database = "";
         return c;
       },
       "Connect timeout must be between 1 and 300 seconds."},
      {"timeout 301",
       [] {
         auto c = local_file(EngineKind::duckdb);
         c.connect_timeout_secs = 301;
         return c;
       },
       "Connect timeout must be between 1 and 300 seconds."},
      {"timeout 300",
       [] {
         auto c = local_file(EngineKind::duckdb);
         c.connect_timeout_secs = 300;
         return c;
       },
       nullptr},
      // No other rule applies to a local file.
      {"bad pool options, relative TLS file, IAM without TLS",
       [] {
         auto c = local_file(EngineKind::sqlite);
         // The pool size, the relative CA file, the empty region and IAM with TLS off would each
         // be refused for a PostgreSQL record. For a local file all four must be ignored, so the
         // record passes.
         c.options.pool_size = 0;
         c.tls_files.ca_file = "ca.pem";
         c.auth = AwsIamAuth{"", std::nullopt};
         c.ssl_mode = SslMode::disable;
         return c;
       },
       nullptr},
  };
  expect_cases(cases);
}

TEST(ValidateConnConfig, BigQuery) {
  const Case cases[] = {
      {"key file sign-in, no host, port or username", bigquery, nullptr},
      {"project with colon, dot and underscore",
       [] {
         auto c = bigquery();
         // The value is trimmed first, and a domain prefix with a colon is a legal project ID.
         c.database = " example.com:proj_1 ";
         return c;
       },
       nullptr},
      {"project with a space",
       [] {
         auto c = bigquery();
         c.database = "my project";
         return c;
       },
       "Enter the Google Cloud project ID, e.g. my-project-123."},
      {"a CA certificate chosen with the dialog",
       [] {
         auto c = bigquery();
         // The CA file rule covers BigQuery too, although this engine has no use for host, port or
         // username.
         c.tls_files.ca_file = "/certs/ca.pem";
         return c;
       },
       nullptr},
      {"a typed relative CA certificate",
       [] {
         auto c = bigquery();
         c.tls_files.ca_file = "ca.pem";
         return c;
       },
       "Certificate files must be chosen with the file dialog (absolute paths)."},
      {"empty project",
       [] {
         auto c = bigquery();
         c.database = "";
         return c;
       },
       "Enter the Google Cloud project ID, e.g. my-project-123."},
      {"project of 129 bytes",
       [] {
         auto c = bigquery();
         // 129 characters also breaks the shared limit of 128 for database names. The project
         // sentence is expected, so the BigQuery rule has to answer first.
         c.database = repeat("p", 129);
         return c;
       },
       "Enter the Google Cloud project ID, e.g. my-project-123."},
      {"dataset with underscores",
       [] {
         auto c = bigquery();
         c.properties["dataset"] = "sales_2024";
         return c;
       },
       nullptr},
      {"blank dataset is no dataset",
       [] {
         auto c = bigquery();
         // A property that is blank after trimming is treated as absent; read as a name, the
         // spaces would be refused.
         c.properties["dataset"] = "  ";
         return c;
       },
       nullptr},
      {"dataset with a hyphen",
       [] {
         auto c = bigquery();
         // The hyphen is valid in project IDs and locations but not in dataset names, so the three
         // need separate character rules.
         c.properties["dataset"] = "sales-2024";
         return c;
       },
       "A dataset name has letters, digits and underscores only."},
      {"location with a hyphen",
       [] {
         auto c = bigquery();
         c.properties["location"] = "europe-west1";
         return c;
       },
       nullptr},
      {"location with a space",
       [] {
         auto c = bigquery();
         c.properties["location"] = "EU west";
         return c;
       },
       "Enter a BigQuery location such as US, EU or europe-west1."},
      {"endpoint without a key file",
       [] {
         auto c = bigquery();
         // With the key file gone the endpoint takes its place: password sign-in needs one of the
         // two. The case further down that has neither is refused.
         c.properties.erase("key_file");
         c.properties["endpoint"] = "http://localhost:9050";
         return c;
       },
       nullptr},
      {"endpoint with a user name",
       [] {
         auto c = bigquery();
         // A user name alone is enough for refusal; the next case shows the same with a password.
         c.properties["endpoint"] = "http://user@localhost:9050";
         return c;
       },
       "The endpoint is a base URL such as http://localhost:9050."},
      {"endpoint with a password",
       [] {
         auto c = bigquery();
         // The trailing slash is not the problem, as the accepted endpoints with a path show; the
         // user information is.
         c.properties["endpoint"] = "https://user:pw@bq.example.com/";
         return c;
       },
       "The endpoint is a base URL such as http://localhost:9050."},
      {"endpoint of another scheme",
       [] {
         auto c = bigquery();
         c.properties["endpoint"] = "ftp://localhost:9050";
         return c;
       },
       "The endpoint is a base URL such as http://localhost:9050."},
      {"endpoint without a scheme",
       [] {
         auto c = bigquery();
         c.properties["endpoint"] = "localhost:9050";
         return c;
       },
       "The endpoint is a base URL such as http://localhost:9050."},
      {"endpoint without a host",
       [] {
         auto c = bigquery();
         // The scheme is accepted, but nothing is left to serve as the host.
         c.properties["endpoint"] = "http://";
         return c;
       },
       "The endpoint is a base URL such as http://localhost:9050."},
      {"endpoint with a bad port",
       [] {
         auto c = bigquery();
         // Ports are 16-bit, so the largest is 65535 and this is the first value out of range.
         c.properties["endpoint"] = "http://localhost:65536";
         return c;
       },
       "The endpoint is a base URL such as http://localhost:9050."},
      {"endpoint with a path, IPv6 host, upper-case scheme",
       [] {
         auto c = bigquery();
         // The scheme is matched without regard to case, the brackets around the IPv6 address are
         // required in a URL, and a path may follow the port.
         c.properties["endpoint"] = "HTTPS://[::1]:9050/bigquery/v2/";
         return c;
       },
       nullptr},
      {"endpoint on an IPv4 address",
       [] {
         auto c = bigquery();
         // The spaces are trimmed before the URL is parsed.
         c.properties["endpoint"] = " http://127.0.0.1:9050 ";
         return c;
       },
       nullptr},
      {"endpoint on a bad IPv4 address",
       [] {
         auto c = bigquery();
         // The last octet goes up to 255. A host that looks like an IPv4 address must not fall
         // back to being read as a name.
         c.properties["endpoint"] = "http://10.0.0.256";
         return c;
       },
       "The endpoint is a base URL such as http://localhost:9050."},
      // Endpoints are read as a URL parser reads them: shorthand IPv4,
      // backslashes, missing slashes, international and percent-encoded
      // host names and empty user information are all fine.
      {"endpoint on a hex IPv4 shorthand",
       [] {
         auto c = bigquery();
         // 0x7F is 127, and the last part fills the remaining three bytes, so 0x7F.1 means
         // 127.0.0.1.
         c.properties["endpoint"] = "HTTP://0x7F.1:9050";
         return c;
       },
       nullptr},
      {"endpoint on a short IPv4 form",
       [] {
         auto c = bigquery();
         // Two parts again: 127 is the first byte and 1 fills the other three, giving 127.0.0.1.
         c.properties["endpoint"] = "http://127.1:9050/";
         return c;
       },
       nullptr},
      {"endpoint with backslashes",
       [] {
         auto c = bigquery();
         // Each doubled backslash is a single one in the string, so the text begins with
         // http:\\localhost. For http and https URL parsers read a backslash as a slash.
         c.properties["endpoint"] = "http:\\\\localhost:9050\\bigquery\\v2";
         return c;
       },
       nullptr},
      {"endpoint without slashes",
       [] {
         auto c = bigquery();
         // A URL parser supplies the missing slashes for http, so localhost is the host here and
         // 9050 the port.
         c.properties["endpoint"] = "http:localhost:9050";
         return c;
       },
       nullptr},
      {"endpoint on an international host name",
       [] {
         auto c = bigquery();
         // The bytes C3 BC are "ü" in UTF-8. The name is converted to its ASCII form for lookup,
         // so the capital M and the non-ASCII letter are both acceptable.
         c.properties["endpoint"] = "https://M\xC3\xBCnchen.example";
         return c;
       },
       nullptr},
      {"endpoint on a percent-encoded host name",
       [] {
         auto c = bigquery();
         // %C3%BC decodes to the same "ü" as in the case above, so the host must be
         // percent-decoded before it is judged.
         c.properties["endpoint"] = "http://b%C3%BCcher.example/";
         return c;
       },
       nullptr},
      {"endpoint with empty user information",
       [] {
         auto c = bigquery();
         // Both the user name and the password are empty, so a check for the mere presence of "@"
         // would wrongly refuse this.
         c.properties["endpoint"] = "http://:@localhost:9050";
         return c;
       },
       nullptr},
      {"endpoint with an encoded user name",
       [] {
         auto c = bigquery();
         // %75 is the letter "u". The user name is not empty even though the password is, so this
         // is refused where ":@" was accepted.
         c.properties["endpoint"] = "http://%75ser:@localhost:9050";
         return c;
       },
       "The endpoint is a base URL such as http://localhost:9050."},
      {"endpoint with a space in the host",
       [] {
         auto c = bigquery();
         c.properties["endpoint"] = "http://a b:9050";
         return c;
       },
       "The endpoint is a base URL such as http://localhost:9050."},
      {"endpoint with an encoded slash in the host",
       [] {
         auto c = bigquery();
         // %2F decodes to "/", which may not stand in a host. A check made before decoding would
         // let it through.
         c.properties["endpoint"] = "http://localhost%2F:9050";
         return c;
       },
       "The endpoint is a base URL such as http://localhost:9050."},
      {"endpoint with invalid punycode",
       [] {
         auto c = bigquery();
         // The prefix xn-- announces an encoded label, but nothing follows it to decode.
         c.properties["endpoint"] = "http://xn--/";
         return c;
       },
       "The endpoint is a base URL such as http://localhost:9050."},
      {"endpoint with an unclosed IPv6 address",
       [] {
         auto c = bigquery();
         c.properties["endpoint"] = "http://[::1";
         return c;
       },
       "The endpoint is a base URL such as http://localhost:9050."},
      {"endpoint on an IPv4 number out of range",
       [] {
         auto c = bigquery();
         // 0x100000000 is 4294967296, one more than the largest 32-bit address.
         c.properties["endpoint"] = "http://0x100000000/";
         return c;
       },
       "The endpoint is a base URL such as http://localhost:9050."},
      {"endpoint with two ports",
       [] {
         auto c = bigquery();
         // After the first colon the rest, "9050:1", has to be a number, and it is not one.
         c.properties["endpoint"] = "http://localhost:9050:1";
         return c;
       },
       "The endpoint is a base URL such as http://localhost:9050."},
      {"endpoint of a WebSocket scheme",
       [] {
         auto c = bigquery();
         // The URL is well formed, so a successful parse is not enough: the scheme must also be
         // http or https.
         c.properties["endpoint"] = "ws://localhost:9050";
         return c;
       },
       "The endpoint is a base URL such as http://localhost:9050."},
      {"relative key file",
       [] {
         auto c = bigquery();
         c.properties["key_file"] = "keys/sa.json";
         return c;
       },
       "The key file must be chosen with the file dialog (absolute paths)."},
      {"key file with spaces around",
       [] {
         auto c = bigquery();
         // Trimmed before the path rule, like the database path of a local file and unlike the TLS
         // files.
         c.properties["key_file"] = " /keys/sa.json ";
         return c;
       },
       nullptr},
      {"azure sign-in",
       [] {
         auto c = bigquery();
         c.auth = AzureAdAuth{};
         // A tunnel is refused for BigQuery as well. Expecting the sign-in message shows that the
         // sign-in method is checked before the tunnel.
         c.ssh = SshTunnel{hop("b"), {}};
         return c;
       },
       "BigQuery signs in with a service account key or the Google Cloud CLI."},
      {"aws sign-in",
       [] {
         auto c = bigquery();
         // The region is valid, so it is the method itself that is refused and not its contents.
         c.auth = AwsIamAuth{"eu-west-1", std::nullopt};
         return c;
       },
       "BigQuery signs in with a service account key or the Google Cloud CLI."},
      {"password without key file or endpoint",
       [] {
         auto c = bigquery();
         // Blank counts as no key file, and the base record has no endpoint, so password sign-in
         // has nothing to work with.
         c.properties["key_file"] = "  ";
         return c;
       },
       "Choose a service account key file, or sign in with the Google Cloud CLI."},
      {"cloud CLI without key file",
       [] {
         auto c = bigquery();
         // Clearing the properties removes the key file, which the command-line sign-in does not
         // need. TLS mode disable is accepted too, whereas a PostgreSQL record with cloud sign-in
         // is refused for it.
         c.properties.clear();
         c.auth = GcpIamAuth{};
         c.ssl_mode = SslMode::disable;
         return c;
       },
       nullptr},
      {"tunnel",
       [] {
         return with_tunnel(bigquery(), SshTunnel{hop("b"), {}});
       },
       "BigQuery is reached over HTTPS; SSH tunnels are not used."},
      {"timeout 0",
       [] {
         auto c = bigquery();
         c.connect_timeout_secs = 0;
         return c;
       },
       "Connect timeout must be between 1 and 300 seconds."},
      {"pool of 33",
       [] {
         auto c = bigquery();
         // Unlike local files, BigQuery records do go through the pool rules.
         c.options.pool_size = 33;
         return c;
       },
       "Pool size must be between 1 and 32."},
  };
  expect_cases(cases);
}

TEST(ValidateConnConfig, DynamoDb) {
  const Case cases[] = {
      {"region property and access key", dynamodb, nullptr},
      {"region from the aws sign-in",
       [] {
         auto c = dynamodb();
         // Removes both the region property and, on the next line, the access key ID. The AWS
         // sign-in has to stand in for both: it brings the region and needs no key.
         c.properties.clear();
         c.username = "";
         c.auth = AwsIamAuth{"eu-west-1", "dev"};
         return c;
       },
       nullptr},
      {"aws sign-in without TLS",
       [] {
         auto c = dynamodb();
         c.auth = AwsIamAuth{"eu-west-1", std::nullopt};
         // The rule that cloud sign-in needs TLS, which refuses the same combination for
         // PostgreSQL, must not apply to DynamoDB.
         c.ssl_mode = SslMode::disable;
         return c;
       },
       nullptr},
      {"region in capitals",
       [] {
         auto c = dynamodb();
         // is_valid_aws_name allows capitals, so the region property has to follow a stricter rule
         // than that helper.
         c.properties["region"] = "EU-WEST-1";
         return c;
       },
       "Enter an AWS region such as eu-west-1."},
      {"region of 33 bytes",
       [] {
         auto c = dynamodb();
         // Only lower-case letters, so the length is what fails. The 64 bytes that
         // is_valid_aws_name allows are too many for a region.
         c.properties["region"] = repeat("a", 33);
         return c;
       },
       "Enter an AWS region such as eu-west-1."},
      {"no region and password sign-in",
       [] {
         auto c = dynamodb();
         // A blank region counts as missing, and password sign-in has no region of its own to fall
         // back on.
         c.properties["region"] = "  ";
         return c;
       },
       "Enter an AWS region such as eu-west-1."},
      {"aws sign-in with an empty region is caught by the sign-in rule",
       [] {
         auto c = dynamodb();
         c.properties.clear();
         // No region is left anywhere. The longer sentence with the profile remark belongs to the
         // sign-in rule and tells it apart from the region rule, whose sentence ends after the
         // example.
         c.auth = AwsIamAuth{"", std::nullopt};
         return c;
       },
       "Enter an AWS region such as eu-west-1 (and an optional profile name)."},
      {"endpoint host",
       [] {
         auto c = dynamodb();
         // The optional endpoint host follows the usual host rule, which trims before it looks for
         // white space.
         c.host = " localhost ";
         return c;
       },
       nullptr},
      {"endpoint host with a space",
       [] {
         auto c = dynamodb();
         // The same host rule with another label: the sentence starts with "Endpoint" because an
         // empty host is legal here and a filled one is an endpoint.
         c.host = "local host";
         return c;
       },
       "Endpoint contains characters that are not allowed."},
      {"password sign-in without access key",
       [] {
         auto c = dynamodb();
         // A single space is as good as empty, so the access key ID is judged after trimming.
         c.username = " ";
         return c;
       },
       "Enter an access key ID, or use an AWS CLI profile."},
      {"shared rules follow",
       [] {
         auto c = dynamodb();
         // The DynamoDB parts of the record are all valid, so the check goes on to the port rule
         // shared with other engines.
         c.port = 0;
         return c;
       },
       "Port must be between 1 and 65535."},
  };
  expect_cases(cases);
}

TEST(ValidateConnConfig, CloudflareD1) {
  const Case cases[] = {
      {"valid", d1, nullptr},
      {"upper-case account id with spaces around",
       [] {
         auto c = d1();
         // Capital hexadecimal digits are accepted, and the length of 32 is counted after
         // trimming.
         c.properties["account_id"] = " 0123456789ABCDEF0123456789ABCDEF ";
         return c;
       },
       nullptr},
      {"account id of 31 digits",
       [] {
         auto c = d1();
         // One digit short; the next case has the right length but ends in "g", so length and
         // alphabet are tested separately.
         c.properties["account_id"] = "0123456789abcdef0123456789abcde";
         return c;
       },
       "Enter the Cloudflare account ID (32 hexadecimal characters)."},
      {"account id with a non-hex letter",
       [] {
         auto c = d1();
         c.properties["account_id"] = "0123456789abcdef0123456789abcdeg";
         return c;
       },
       "Enter the Cloudflare account ID (32 hexadecimal characters)."},
      {"no account id",
       [] {
         auto c = d1();
         c.properties.clear();
         return c;
       },
       "Enter the Cloudflare account ID (32 hexadecimal characters)."},
      {"blank database",
       [] {
         auto c = d1();
         // D1 needs a database, unlike PostgreSQL, where the default record passes with an empty
         // one.
         c.database = "  ";
         return c;
       },
       "Enter the D1 database ID or name, or load the list with your API token."},
      {"tunnel",
       [] {
         return with_tunnel(d1(), SshTunnel{hop("b"), {}});
       },
       "Cloudflare D1 is reached through the Cloudflare API, not an SSH tunnel."},
      {"host is checked first",
       [] {
         auto c = d1();
         // Host and account ID are both missing, and the host is reported, so the general host
         // rule runs before the D1 rules.
         c.host = "";
         c.properties.clear();
         return c;
       },
       "Host is required."},
  };
  expect_cases(cases);
}

// The inherited username stays in place, so in the table below the service name is the only thing
// that can fail.
ConnConfig oracle(std::string service) {
  ConnConfig c = of_engine(EngineKind::oracle);
  c.port = 1521;
  c.database = std::move(service);
  return c;
}

// A service name every connect would refuse is refused on save as well.
TEST(ValidateConnConfig, OracleServiceName) {
  // Empty and blank names get the same sentence, while surrounding spaces are trimmed and
  // accepted. In "PDB?x=1" the name is present but has characters outside the allowed set, which
  // gives the second sentence.
  const Case cases[] = {
      {"named", [] { return oracle("FREEPDB1"); }, nullptr},
      {"spaces around", [] { return oracle(" FREEPDB1 "); }, nullptr},
      {"none", [] { return oracle(""); }, "Enter the service name (for example FREEPDB1 or ORCLPDB1)."},
      {"blank", [] { return oracle(" \t "); }, "Enter the service name (for example FREEPDB1 or ORCLPDB1)."},
      {"a parameter in it", [] { return oracle("PDB?x=1"); },
       "The service name contains characters that are not allowed."},
  };
  expect_cases(cases);
}

TEST(ValidateConnConfig, HostPortAndUser) {
  const Case cases[] = {
      {"valid", postgres, nullptr},
      {"host of 255 bytes",
       [] {
         auto c = postgres();
         // Only the length is special: 255 bytes is the most the host rule allows, and no attempt
         // is made to check the name as DNS would.
         c.host = repeat("h", 255);
         return c;
       },
       nullptr},
      {"host of 256 bytes",
       [] {
         auto c = postgres();
         // A host that is too long gets the sentence about characters; there is none of its own
         // for length.
         c.host = repeat("h", 256);
         return c;
       },
       "Host contains characters that are not allowed."},
      {"host with a slash",
       [] {
         auto c = postgres();
         c.host = "db/1";
         return c;
       },
       "Host contains characters that are not allowed."},
      {"host with an inner no-break space",
       [] {
         auto c = postgres();
         // U+00A0 counts as white space inside a host, though the properties table accepts it in a
         // value, where only control characters matter.
         c.host = "db\u00a0one";
         return c;
       },
       "Host contains characters that are not allowed."},
      {"host with U+0080",
       [] {
         auto c = postgres();
         // U+0080 is the first control character beyond ASCII, and it must be found in its
         // two-byte UTF-8 form.
         c.host = "db\u0080";
         return c;
       },
       "Host contains characters that are not allowed."},
      {"host with spaces around",
       [] {
         auto c = postgres();
         // U+3000 is the ideographic space. Trimming has to know Unicode white space, or the host
         // rule would find it and refuse the name.
         c.host = "  db.example.com \u3000";
         return c;
       },
       nullptr},
      {"blank host",
       [] {
         auto c = postgres();
         // U+2003 is the em space. Nothing remains after trimming, so the host is missing and not
         // malformed.
         c.host = " \u2003 ";
         return c;
       },
       "Host is required."},
      {"port 0 before the username",
       [] {
         auto c = postgres();
         c.port = 0;
         // Both port and username are wrong; the port message fixes the order of the two checks.
         c.username = "";
         return c;
       },
       "Port must be between 1 and 65535."},
      {"postgres without username",
       [] {
         auto c = postgres();
         c.username = "  ";
         return c;
       },
       "Username is required."},
      {"mongodb without username",
       [] {
         // MongoDB is the first of a run of engines that may connect without a name; MySQL below
         // shows that the rule still holds for others.
         auto c = of_engine(EngineKind::mongodb);
         c.username = "";
         return c;
       },
       nullptr},
      {"redis without username", [] { return redis(""); }, nullptr},
      {"cassandra without username",
       [] {
         auto c = of_engine(EngineKind::cassandra);
         c.username = "";
         return c;
       },
       nullptr},
      {"elasticsearch without username",
       [] {
         auto c = of_engine(EngineKind::elasticsearch);
         c.username = "";
         return c;
       },
       nullptr},
      {"libsql without username",
       [] {
         auto c = of_engine(EngineKind::libsql);
         c.username = "";
         return c;
       },
       nullptr},
      {"d1 without username",
       [] {
         auto c = d1();
         c.username = "";
         return c;
       },
       nullptr},
      {"mysql without username",
       [] {
         auto c = of_engine(EngineKind::mysql);
         // The engine is the one difference from the accepted cases above, so the exemption must
         // go by engine and not apply to all but PostgreSQL.
         c.username = "";
         return c;
       },
       "Username is required."},
      {"username of 128 characters",
       [] {
         auto c = postgres();
         // Each "é" is one character but two bytes in UTF-8. 128 of them are 256 bytes, so a limit
         // counted in bytes would refuse this name.
         c.username = repeat("é", 128);
         return c;
       },
       nullptr},
      {"username of 129 characters",
       [] {
         auto c = postgres();
         c.username = repeat("u", 129);
         return c;
       },
       "Username and database must be at most 128 characters."},
      {"database of 129 characters counted untrimmed",
       [] {
         auto c = postgres();
         // 1 + 127 + 1 makes 129 characters as stored. Counted after trimming it would be 127 and
         // pass, so the limit must look at the stored text.
         c.database = " " + repeat("d", 127) + " ";
         return c;
       },
       "Username and database must be at most 128 characters."},
      {"username with a tab",
       [] {
         auto c = postgres();
         // The tab is inside the name, where trimming cannot remove it.
         c.username = "al\tice";
         return c;
       },
       "Username and database cannot contain control characters."},
      {"database with U+009F",
       [] {
         auto c = postgres();
         // U+009F is the last control character of the block that starts at U+0080, so this and
         // the host case cover both ends.
         c.database = "app\u009f";
         return c;
       },
       "Username and database cannot contain control characters."},
      {"timeout 1",
       [] {
         auto c = postgres();
         // The bounds 1 and 300 are themselves allowed; the cases below step just outside them to
         // 0 and 301.
         c.connect_timeout_secs = 1;
         return c;
       },
       nullptr},
      {"timeout 300",
       [] {
         auto c = postgres();
         c.connect_timeout_secs = 300;
         return c;
       },
       nullptr},
      {"timeout 0",
       [] {
         auto c = postgres();
         c.connect_timeout_secs = 0;
         return c;
       },
       "Connect timeout must be between 1 and 300 seconds."},
      {"timeout 301",
       [] {
         auto c = postgres();
         c.connect_timeout_secs = 301;
         return c;
       },
       "Connect timeout must be between 1 and 300 seconds."},
  };
  expect_cases(cases);
}

TEST(ValidateConnConfig, ContactPointListOnlyForCassandraAndScylla) {
  // One sentence serves a bad entry, an entry or list that is too long, and a list given to an
  // engine that takes a single host.
  constexpr const char* kRefused = "Host contains characters that are not allowed.";
  // A table of its own is needed because these cases vary engine and host, which are data here and
  // not built by a function. The two long lists sit around the 4096-byte limit: 410 times ten
  // bytes is 4100 and refused, 409 times nine bytes is 3681 and accepted. Both end in a comma,
  // which is harmless because empty entries are allowed.
  const struct {
    EngineKind engine;
    // An owned string, since some hosts are built at run time by repeat. In the entry with a
    // control character the literal is split after \x01; joined, the escape would swallow the
    // following "b2" as more hexadecimal digits.
    std::string host;
    const char* message;  // null when accepted
  } cases[] = {
      {EngineKind::cassandra, "db1, db2", nullptr},
      {EngineKind::scylladb, " db1 ,\tdb2:9043 , [::1]:9042 ", nullptr},
      {EngineKind::cassandra, "db1,", nullptr},
      {EngineKind::cassandra, "db1,,db2", nullptr},
      {EngineKind::cassandra, "db1", nullptr},
      {EngineKind::cassandra, repeat("h", 255) + ", db2", nullptr},
      {EngineKind::cassandra, " , \u3000 ", "Host is required."},
      {EngineKind::cassandra, "", "Host is required."},
      {EngineKind::cassandra, "db1, db 2", kRefused},
      {EngineKind::cassandra, "db1,\u00a0db\u00a0two", kRefused},
      {EngineKind::cassandra, "db1, db/2", kRefused},
      {EngineKind::cassandra, "db1,\ndb2", nullptr},
      {EngineKind::cassandra, "db1, d\x01" "b2", kRefused},
      {EngineKind::cassandra, repeat("h", 256) + ", db2", kRefused},
      {EngineKind::cassandra, repeat("db1234567,", 410), kRefused},
      {EngineKind::cassandra, repeat("db123456,", 409), nullptr},
      {EngineKind::postgres, "db1, db2", kRefused},
      {EngineKind::mysql, "db1 db2", kRefused},
      {EngineKind::mongodb, "db1, db2", kRefused},
  };
  for (const auto& c : cases) {
    // The table has no case names, so the host text identifies the case. The engine is not shown,
    // which matters for "db1, db2", used with three engines.
    SCOPED_TRACE(c.host);
    ConnConfig config = postgres();
    config.engine = c.engine;
    // These engines need no username, so clearing it keeps the case about the host alone.
    // PostgreSQL and MySQL keep "alice", although their hosts fail before the name is reached.
    if (c.engine == EngineKind::cassandra || c.engine == EngineKind::scylladb || c.engine == EngineKind::mongodb) {
      config.username = "";
    }
    config.host = c.host;
    auto result = validate_conn_config(config);
    if (!c.message) {
      EXPECT_TRUE(result.has_value()) << result.error().message;
      continue;
    }
    // As in expect_cases, a wrongly accepted host ends the test here, because error() needs a
    // failed result.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, c.message);
  }
}

TEST(ValidateConnConfig, RedisDatabaseNumber) {
  // An empty database is allowed and the number may have a plus sign and spaces around it. The
  // largest value, 4294967295, is the top of an unsigned 32-bit integer; 4294967296 is one too
  // many and must be refused, not wrapped round to 0. A plus sign without digits is no number.
  const Case cases[] = {
      {"empty", [] { return redis(""); }, nullptr},
      {"zero", [] { return redis("0"); }, nullptr},
      {"plus sign", [] { return redis("+3"); }, nullptr},
      {"spaces around", [] { return redis(" 7 "); }, nullptr},
      {"largest", [] { return redis("4294967295"); }, nullptr},
      {"valkey",
       [] {
         auto c = redis("2");
         // Valkey, and Dragonfly further down, must follow the same number rule as Redis, so the
         // rule covers the family and not one engine.
         c.engine = EngineKind::valkey;
         return c;
       },
       nullptr},
      {"negative", [] { return redis("-1"); }, "The database is a number such as 0."},
      {"too large", [] { return redis("4294967296"); }, "The database is a number such as 0."},
      {"a name", [] { return redis("cache"); }, "The database is a number such as 0."},
      {"a sign alone", [] { return redis("+"); }, "The database is a number such as 0."},
      {"dragonfly name",
       [] {
         // A digit at the end does not help: the whole text has to be a number.
         auto c = redis("db1");
         c.engine = EngineKind::dragonfly;
         return c;
       },
       "The database is a number such as 0."},
      {"postgres database may be any name", postgres, nullptr},
  };
  expect_cases(cases);
}

TEST(ValidateConnConfig, TlsFiles) {
  const Case cases[] = {
      {"client certificate alone",
       [] {
         auto c = postgres();
         // A certificate without its key passes, but a key without its certificate does not, so
         // the rule works in one direction.
         c.tls_files.client_cert_file = "/tls/client.pem";
         return c;
       },
       nullptr},
      {"all three files",
       [] {
         auto c = postgres();
         // The order is that of the struct: CA file, client certificate, client key.
         c.tls_files = {"/tls/ca.pem", "/tls/client.pem", "/tls/client.key"};
         return c;
       },
       nullptr},
      {"client key without certificate",
       [] {
         auto c = postgres();
         // The path itself is valid, so the missing certificate is what gets reported.
         c.tls_files.client_key_file = "/tls/client.key";
         return c;
       },
       "Choose the client certificate for this key."},
      {"relative key is reported before the missing certificate",
       [] {
         auto c = postgres();
         // Two faults at once: the path is relative and there is no certificate. The path message
         // is expected, so all paths are checked before the pairing.
         c.tls_files.client_key_file = "client.key";
         return c;
       },
       "Certificate files must be chosen with the file dialog (absolute paths)."},
      {"CA path is not trimmed",
       [] {
         auto c = postgres();
         // The leading space means that the first byte is not "/". The path is judged as stored,
         // so what passes the check is exactly what would be opened.
         c.tls_files.ca_file = " /tls/ca.pem";
         return c;
       },
       "Certificate files must be chosen with the file dialog (absolute paths)."},
      {"empty CA path",
       [] {
         auto c = postgres();
         // An optional that holds an empty string is a chosen path that is invalid; leaving it
         // unset is how a record says that it has no CA file.
         c.tls_files.ca_file = "";
         return c;
       },
       "Certificate files must be chosen with the file dialog (absolute paths)."},
  };
  expect_cases(cases);
}

TEST(ValidateConnConfig, SshTunnel) {
  const Case cases[] = {
      {"one hop", [] { return with_jumps(0); }, nullptr},
      {"four jump hosts", [] { return with_jumps(4); }, nullptr},
      {"five jump hosts", [] { return with_jumps(5); }, "At most 4 jump hosts are supported."},
      {"a jump host fails before the tunnel's own server",
       [] {
         auto c = with_jumps(2);
         // The tunnel's own server and the second jump host are both wrong. The port message comes
         // from the jump host, so hops are checked in the order in which they are passed.
         c.ssh->host.host = "";
         c.ssh->jumps[1].port = 0;
         return c;
       },
       "SSH port must be between 1 and 65535."},
      {"the tunnel's own server is checked last",
       [] {
         auto c = with_jumps(2);
         // With the jump hosts intact the same empty host is now reported, under the label "SSH
         // host".
         c.ssh->host.host = "";
         return c;
       },
       "SSH host is required."},
      {"host with a space",
       [] {
         auto c = with_jumps(0);
         // The same host rule as for the database server, told apart by its label.
         c.ssh->host.host = "bastion host";
         return c;
       },
       "SSH host contains characters that are not allowed."},
      {"blank username",
       [] {
         auto c = with_jumps(1);
         // A name of spaces counts as missing. The fault is in a jump host this time, so the
         // username rule covers those as well as the final server.
         c.ssh->jumps[0].username = " ";
         return c;
       },
       "Each SSH host needs a username of at most 128 characters."},
      {"username of 128 characters",
       [] {
         auto c = with_jumps(0);
         c.ssh->host.username = repeat("u", 128);
         return c;
       },
       nullptr},
      {"username of 129 characters as stored",
       [] {
         auto c = with_jumps(0);
         // 128 letters and a space make 129 characters. The length is taken before trimming, as
         // for the database username.
         c.ssh->host.username = repeat("u", 128) + " ";
         return c;
       },
       "Each SSH host needs a username of at most 128 characters."},
      {"username with a control character",
       [] {
         auto c = with_jumps(0);
         // 0x7F is DEL, a control character above the printable ASCII range. SSH usernames have
         // one sentence for all their faults, so the text speaks of length even here.
         c.ssh->host.username = "de\x7fploy";
         return c;
       },
       "Each SSH host needs a username of at most 128 characters."},
      {"private key with an absolute path",
       [] {
         auto c = with_jumps(0);
         c.ssh->host.auth = SshPrivateKeyAuth{"/home/me/.ssh/id_ed25519"};
         return c;
       },
       nullptr},
      {"private key with a relative path",
       [] {
         auto c = with_jumps(0);
         // A bare file name would depend on the working directory, so the key must be given as an
         // absolute path.
         c.ssh->host.auth = SshPrivateKeyAuth{"id_ed25519"};
         return c;
       },
       "SSH key files must be chosen with the file dialog (absolute paths)."},
      {"private key path is not trimmed",
       [] {
         auto c = with_jumps(0);
         // Not trimmed before the check, like the TLS files: the leading space makes this path
         // count as relative.
         c.ssh->host.auth = SshPrivateKeyAuth{" /home/me/.ssh/id_ed25519"};
         return c;
       },
       "SSH key files must be chosen with the file dialog (absolute paths)."},
      {"TLS files are checked before the tunnel",
       [] {
         // Five jump hosts are one too many, and the client key below lacks its certificate. The
         // certificate message proves that TLS files come first.
         auto c = with_jumps(5);
         c.tls_files.client_key_file = "/k";
         return c;
       },
       "Choose the client certificate for this key."},
  };
  expect_cases(cases);
}

TEST(ValidateConnConfig, SignIn) {
  const Case cases[] = {
      {"aws sign-in with region and profile",
       [] {
         auto c = postgres();
         // The dot and the underscore are both legal in a profile name.
         c.auth = AwsIamAuth{"eu-west-1", "dev.team_1"};
         return c;
       },
       nullptr},
      {"aws sign-in with an empty region",
       [] {
         auto c = postgres();
         // PostgreSQL has no region property to fall back on, so the sign-in itself must carry the
         // region.
         c.auth = AwsIamAuth{"", std::nullopt};
         return c;
       },
       "Enter an AWS region such as eu-west-1 (and an optional profile name)."},
      {"aws sign-in with a bad profile",
       [] {
         auto c = postgres();
         c.auth = AwsIamAuth{"eu-west-1", "my profile"};
         return c;
       },
       "Enter an AWS region such as eu-west-1 (and an optional profile name)."},
      {"aws sign-in with an empty profile",
       [] {
         auto c = postgres();
         // An empty profile is not the same as std::nullopt: once present, the name must be valid,
         // and that needs at least one byte.
         c.auth = AwsIamAuth{"eu-west-1", ""};
         return c;
       },
       "Enter an AWS region such as eu-west-1 (and an optional profile name)."},
      {"redshift with a valid aws sign-in",
       [] {
         auto c = of_engine(EngineKind::redshift);
         // Region and absent profile are valid, so the engine's refusal of any sign-in but a
         // password is what is tested.
         c.auth = AwsIamAuth{"us-east-1", std::nullopt};
         return c;
       },
       "Amazon Redshift connects with a user name and password."},
      {"greenplum with cloud CLI sign-in",
       [] {
         auto c = of_engine(EngineKind::greenplum);
         c.auth = GcpIamAuth{};
         return c;
       },
       "Greenplum connects with a user name and password."},
      {"redshift with password", [] { return of_engine(EngineKind::redshift); }, nullptr},
      {"postgres aws sign-in without TLS",
       [] {
         auto c = postgres();
         c.auth = AwsIamAuth{"eu-west-1", std::nullopt};
         // Has to be set by hand because the default is verify_full; with the default this record
         // would pass.
         c.ssl_mode = SslMode::disable;
         return c;
       },
       "Cloud IAM authentication requires TLS. Choose an SSL mode other than disable."},
      // SQL Server signs in with a SQL login only.
      {"sql server azure sign-in with prefer",
       [] {
         auto c = of_engine(EngineKind::sqlserver);
         c.auth = AzureAdAuth{};
         // TLS mode prefer is not disable, so the TLS rule for cloud sign-in has no objection and
         // the engine's own sentence must appear.
         c.ssl_mode = SslMode::prefer;
         return c;
       },
       "SQL Server connects with a user name and password."},
      {"password without TLS",
       [] {
         auto c = postgres();
         // Turning TLS off is a legal choice with a password; it is the combination with cloud
         // sign-in that is refused for PostgreSQL.
         c.ssl_mode = SslMode::disable;
         return c;
       },
       nullptr},
  };
  expect_cases(cases);
}

TEST(ValidateConnConfig, PoolOptions) {
  const Case cases[] = {
      {"upper bounds",
       [] {
         auto c = postgres();
         // In field order: keep-alive seconds, retries, idle minutes, pool size, each at its
         // largest allowed value.
         c.options = {7200, 10, 1440, 32};
         return c;
       },
       nullptr},
      {"lower bounds",
       [] {
         auto c = postgres();
         // Zero is valid for the first three, but the smallest pool is 1.
         c.options = {0, 0, 0, 1};
         return c;
       },
       nullptr},
      {"keepalive 7201",
       [] {
         auto c = postgres();
         c.options.keepalive_secs = 7201;
         // A second fault on purpose: the keep-alive message must win over the one for the pool
         // size.
         c.options.pool_size = 0;
         return c;
       },
       "Keepalive must be at most 7200 seconds."},
      {"retries 11",
       [] {
         auto c = postgres();
         c.options.connect_retries = 11;
         // Retries and idle timeout are both one over their limits, and retries must be reported
         // first. With the case above and the idle case below, this fixes most of the order of the
         // four checks.
         c.options.idle_timeout_mins = 1441;
         return c;
       },
       "At most 10 connect retries are allowed."},
      {"idle 1441",
       [] {
         auto c = postgres();
         c.options.idle_timeout_mins = 1441;
         return c;
       },
       "Idle timeout must be at most 1440 minutes."},
      {"pool 0",
       [] {
         auto c = postgres();
         c.options.pool_size = 0;
         return c;
       },
       "Pool size must be between 1 and 32."},
      {"pool 33",
       [] {
         auto c = postgres();
         c.options.pool_size = 33;
         return c;
       },
       "Pool size must be between 1 and 32."},
      {"sign-in is checked before the options",
       [] {
         auto c = of_engine(EngineKind::redshift);
         c.auth = AzureAdAuth{};
         // The pool size is wrong too, but the sign-in message is expected. The options therefore
         // come after the sign-in rules.
         c.options.pool_size = 0;
         return c;
       },
       "Amazon Redshift connects with a user name and password."},
  };
  expect_cases(cases);
}

// The label is put in front of a fixed ending, so it has to be written as the start of a sentence.
// error() is read straight away here, which relies on each of these inputs being refused.
TEST(CheckHelpers, LabelsFillTheSentences) {
  EXPECT_EQ(check_host_text("", "Endpoint").error().message, "Endpoint is required.");
  EXPECT_EQ(check_host_text("a b", "SSH host").error().message,
            "SSH host contains characters that are not allowed.");
  // Passes with spaces around it because the rule looks at the trimmed text; the caller's string
  // is not changed.
  EXPECT_TRUE(check_host_text(" a ", "Host").has_value());
  EXPECT_EQ(check_dialog_path("x", "The key file").error().message,
            "The key file must be chosen with the file dialog (absolute paths).");
  EXPECT_TRUE(check_dialog_path("/x", "The key file").has_value());
}

TEST(CheckHelpers, AwsNames) {
  EXPECT_TRUE(is_valid_aws_name("eu-west-1"));
  EXPECT_TRUE(is_valid_aws_name("My_Profile.2"));
  // 64 bytes is the longest name; the next line adds one and must fail.
  EXPECT_TRUE(is_valid_aws_name(repeat("a", 64)));
  EXPECT_FALSE(is_valid_aws_name(repeat("a", 65)));
  EXPECT_FALSE(is_valid_aws_name(""));
  EXPECT_FALSE(is_valid_aws_name("eu west"));
  // "é" is a letter but not an ASCII one, so neither of its UTF-8 bytes is allowed.
  EXPECT_FALSE(is_valid_aws_name("région"));
}

TEST(ParseSslMode, SpellingsOfOtherTools) {
  struct SslCase {
    const char* text;
    std::optional<SslMode> expected;
  };
  // The accepted spellings vary case and underscore to test the folding. The refused ones show
  // that spaces are not trimmed, that a prefix such as "verify" is no match, and that "on" and the
  // empty text, which tls_switch_value reads as true, mean nothing as a mode.
  const SslCase cases[] = {
      {"disable", SslMode::disable},
      {"Disabled", SslMode::disable},
      {"FALSE", SslMode::disable},
      {"allow", SslMode::prefer},
      {"ALLOW", SslMode::prefer},
      {"prefer", SslMode::prefer},
      {"Preferred", SslMode::prefer},
      {"require", SslMode::require},
      {"REQUIRED", SslMode::require},
      {"true", SslMode::require},
      {"verify-ca", SslMode::verify_ca},
      {"VERIFY_CA", SslMode::verify_ca},
      {"VERIFY_FULL", SslMode::verify_full},
      {"verify-identity", SslMode::verify_full},
      {"Verify_Identity", SslMode::verify_full},
      {" require", std::nullopt},
      {"require ", std::nullopt},
      {"", std::nullopt},
      {"verify", std::nullopt},
      {"on", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Comparing optionals covers both outcomes: an unexpected nullopt and a wrong mode each fail.
    EXPECT_EQ(parse_ssl_mode(c.text), c.expected);
  }
}

TEST(SslModeNames, InStoredOrder) {
  // The first, fourth and fifth names are checked; a name inserted or dropped in the array before
  // the end would shift at least one of them.
  EXPECT_EQ(ssl_mode_name(SslMode::disable), "disable");
  EXPECT_EQ(ssl_mode_name(SslMode::verify_ca), "verify-ca");
  EXPECT_EQ(ssl_mode_name(SslMode::verify_full), "verify-full");
}

TEST(DialHostPort, TunnelAddressOrConfiguredHost) {
  // Aggregate initialisation in field order: config, password, no tunnel yet. The lock timeout is
  // left out and stays 0.
  ConnectRequest request{postgres(), "secret", std::nullopt};
  // The spaces are there to show that the host is handed on exactly as configured, without
  // trimming.
  request.config.host = " db.example.com ";
  request.config.port = 6543;
  EXPECT_EQ(dial_host_port(request), (DialTarget{" db.example.com ", 6543}));

  request.tunnel_addr = SocketAddress::from_ip_text("::1", 40123);
  // If the address did not parse, the optional would be empty and the next line would compare the
  // configured host instead, a misleading failure.
  ASSERT_TRUE(request.tunnel_addr);
  // Host and port both come from the tunnel, and the IPv6 text has no brackets, since it is an
  // address and not part of a URL.
  EXPECT_EQ(dial_host_port(request), (DialTarget{"::1", 40123}));
  // The settings keep the configured host and port.
  EXPECT_EQ(request.config.host, " db.example.com ");

  request.tunnel_addr = SocketAddress::from_ip_text("127.0.0.1", 50000);
  EXPECT_EQ(dial_host_port(request), (DialTarget{"127.0.0.1", 50000}));
  // The address is stored as bytes and not as the text given, so it comes back lower-cased with
  // the run of zeros compressed.
  request.tunnel_addr = SocketAddress::from_ip_text("2001:DB8:0:0:0:0:0:1", 1);
  EXPECT_EQ(dial_host_port(request), (DialTarget{"2001:db8::1", 1}));
}

TEST(SocketAddress, RefusesWhatIsNoAddress) {
  // A name is refused and not looked up: parsing an address does no DNS query.
  EXPECT_FALSE(SocketAddress::from_ip_text("localhost", 1));
  EXPECT_FALSE(SocketAddress::from_ip_text("[::1]", 1));
  // The length is given because a view made from the literal alone would stop at the NUL: nine
  // characters of address, the NUL and an "x" make 11. Passed on as a C string, the text would end
  // at the NUL and look like a valid address.
  EXPECT_FALSE(SocketAddress::from_ip_text(std::string_view("127.0.0.1\0x", 11), 1));
}

}  // namespace
}  // namespace cv
