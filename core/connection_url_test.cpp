#include "core/connection_url.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <span>

#include "core/json/writer.hpp"
#include "core/records/connection.hpp"

namespace cv {
namespace {

ConnConfig config(EngineKind engine, std::string host, std::uint16_t port, std::string database,
                  std::string username, SslMode mode) {
  ConnConfig c;
  c.engine = engine;
  c.host = std::move(host);
  c.port = port;
  c.database = std::move(database);
  c.username = std::move(username);
  c.ssl_mode = mode;
  return c;
}

ParsedConnectionUrl parsed(ConnConfig c, std::optional<std::string> password, std::string name) {
  return ParsedConnectionUrl{std::move(c), std::move(password), std::move(name)};
}

struct Case {
  const char* name;
  const char* input;
  std::function<ParsedConnectionUrl()> expected;  // empty when `error` is set
  const char* error = nullptr;
};

void expect_cases(std::span<const Case> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = parse_connection_url(c.input);
    if (c.error != nullptr) {
      ASSERT_FALSE(result.has_value()) << result->name_suggestion;
      EXPECT_EQ(result.error().kind, ErrorKind::invalid_input);
      EXPECT_EQ(result.error().message, c.error);
      EXPECT_EQ(result.error().code, std::nullopt);
      EXPECT_EQ(result.error().detail, std::nullopt);
    } else {
      ASSERT_TRUE(result.has_value()) << result.error().message;
      EXPECT_EQ(*result, c.expected());
    }
  }
}

using K = EngineKind;
using S = SslMode;

TEST(ParseConnectionUrl, GeneralFormTls) {
  const Case cases[] = {
      {"postgres without a query", "postgres://alice@db.example.com/sales",
       [] {
         return parsed(
             config(K::postgres, "db.example.com", 5432, "sales", "alice", S::verify_full),
             std::nullopt, "sales@db.example.com");
       }},
      {"sslmode=disable", "postgresql://alice@db.example.com/sales?sslmode=disable",
       [] {
         return parsed(config(K::postgres, "db.example.com", 5432, "sales", "alice", S::disable),
                       std::nullopt, "sales@db.example.com");
       }},
      {"sslmode wins over tls=0", "postgres://alice@h/sales?sslmode=verify-ca&tls=0",
       [] {
         return parsed(config(K::postgres, "h", 5432, "sales", "alice", S::verify_ca), std::nullopt,
                       "sales@h");
       }},
      {"the later of two keys wins", "postgres://alice@h/sales?sslmode=disable&ssl_mode=verify_ca",
       [] {
         return parsed(config(K::postgres, "h", 5432, "sales", "alice", S::verify_ca), std::nullopt,
                       "sales@h");
       }},
      {"unknown key ignored, true-like tls", "mysql://root@h:3307/app?charset=utf8&secure=STRICT",
       [] {
         return parsed(config(K::mysql, "h", 3307, "app", "root", S::verify_full), std::nullopt,
                       "app@h");
       }},
      {"trustServerCertificate", "sqlserver://sa@db.local/master?trustServerCertificate=true",
       [] {
         return parsed(config(K::sqlserver, "db.local", 1433, "master", "sa", S::require),
                       std::nullopt, "master@db.local");
       }},
      {"encrypt=false", "mssql://sa@db.local/master?encrypt=false&trustservercertificate=yes",
       [] {
         return parsed(config(K::sqlserver, "db.local", 1433, "master", "sa", S::disable),
                       std::nullopt, "master@db.local");
       }},
      {"trust off again", "sqlserver://sa@h/m?trustServerCertificate=1&trustServerCertificate=no",
       [] {
         return parsed(config(K::sqlserver, "h", 1433, "m", "sa", S::verify_full), std::nullopt,
                       "m@h");
       }},
      {"TLS files", "postgres://u@h/d?sslrootcert=/etc/ca.pem&ssl-cert=/c.pem&sslkey=%2Fk.pem",
       [] {
         auto c = config(K::postgres, "h", 5432, "d", "u", S::verify_full);
         c.tls_files = {"/etc/ca.pem", "/c.pem", "/k.pem"};
         return parsed(c, std::nullopt, "d@h");
       }},
      {"connect_timeout with a plus", "cockroachdb://u@h/d?connect_timeout=%2B30",
       [] {
         auto c = config(K::cockroachdb, "h", 26257, "d", "u", S::verify_full);
         c.connect_timeout_secs = 30;
         return parsed(c, std::nullopt, "d@h");
       }},
  };
  expect_cases(cases);
}

// A URL never connects less safely than one of its settings asked: a bare
// switch means on, an explicit sslmode decides, the stronger of two switches
// wins, and a scheme that names TLS keeps it.
TEST(ParseConnectionUrl, TlsNeverWeakerThanAsked) {
  struct Row {
    const char* input;
    SslMode mode;
  };
  const Row rows[] = {
      {"postgresql://u@h/d?ssl", S::verify_full},
      {"postgresql://u@h/d?ssl=", S::verify_full},
      {"postgresql://u@h/d?foo=1&ssl", S::verify_full},
      {"postgres://u@h/d?ssl&sslmode=verify-full", S::verify_full},
      {"postgres://u@h/d?sslmode=verify-ca&ssl", S::verify_ca},
      {"postgres://u@h/d?ssl=false&sslmode=require", S::require},
      {"postgres://u@h/d?ssl=true&tls=false", S::verify_full},
      {"postgres://u@h/d?ssl=off", S::disable},
      {"mysql://u@h/d?ssl", S::verify_full},
      {"redis://h?ssl", S::verify_full},
      {"redis://h?tls=ON", S::verify_full},
      {"redis://h", S::disable},
      {"rediss://h?ssl=false", S::verify_full},
      {"rediss://h?tls=false", S::verify_full},
      {"rediss://h?sslmode=disable", S::verify_full},
      {"rediss://h?sslmode=require", S::require},
      {"valkeys://h?tls=0", S::verify_full},
      {"mongodb://h/?ssl", S::verify_full},
      {"mongodb://h/?ssl=true&tls=false", S::verify_full},
      {"mongodb://h/?tls=false&ssl=true", S::verify_full},
      {"mongodb://h/?tlsInsecure=true", S::require},
      {"mongodb+srv://h/?tls=false", S::disable},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.input);
    auto result = parse_connection_url(row.input);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(ssl_mode_name(result->config.ssl_mode), ssl_mode_name(row.mode));
  }
}

TEST(ParseConnectionUrl, GeneralFormEngines) {
  const Case cases[] = {
      {"redis without a path", "redis://cache.local",
       [] {
         return parsed(config(K::redis, "cache.local", 6379, "0", "", S::disable), std::nullopt,
                       "0@cache.local");
       }},
      {"redis with ssl=true", "redis://cache.local?ssl=true",
       [] {
         return parsed(config(K::redis, "cache.local", 6379, "0", "", S::verify_full), std::nullopt,
                       "0@cache.local");
       }},
      {"rediss keeps TLS with ssl=false", "rediss://cache.local?ssl=false",
       [] {
         ParsedConnectionUrl p = parsed(config(K::redis, "cache.local", 6379, "0", "", S::verify_full), std::nullopt,
                                        "0@cache.local");
         p.unused_tls = {"it sets ssl=false, which a rediss:// URL overrules: it always uses TLS."};
         return p;
       }},
      {"rediss", "rediss://:s3cret@cache.local:6380",
       [] {
         return parsed(config(K::redis, "cache.local", 6380, "0", "", S::verify_full), "s3cret",
                       "0@cache.local");
       }},
      {"valkey with a database", "valkey://cache.local/3",
       [] {
         return parsed(config(K::valkey, "cache.local", 6379, "3", "", S::disable), std::nullopt,
                       "3@cache.local");
       }},
      {"neo4j on the Bolt port", "neo4j://neo@graph.local:7687",
       [] {
         return parsed(config(K::neo4j, "graph.local", 7474, "", "neo", S::disable), std::nullopt,
                       "graph.local");
       }},
      {"neo4j+s without a port", "neo4j+s://neo@graph.local",
       [] {
         return parsed(config(K::neo4j, "graph.local", 7473, "", "neo", S::verify_full),
                       std::nullopt, "graph.local");
       }},
      {"neo4j+ssc", "neo4j+ssc://neo@graph.local",
       [] {
         return parsed(config(K::neo4j, "graph.local", 7473, "", "neo", S::require), std::nullopt,
                       "graph.local");
       }},
      {"bolt+s keeps TLS with sslmode=disable", "bolt+s://neo@graph.local?sslmode=disable",
       [] {
         ParsedConnectionUrl p = parsed(config(K::neo4j, "graph.local", 7473, "", "neo", S::verify_full),
                                        std::nullopt, "graph.local");
         p.unused_tls = {"it sets sslmode=disable, which a bolt+s:// URL overrules: it always uses TLS."};
         return p;
       }},
      {"neo4j on another port", "bolt://neo@graph.local:7688",
       [] {
         return parsed(config(K::neo4j, "graph.local", 7688, "", "neo", S::disable), std::nullopt,
                       "graph.local");
       }},
      {"libsql without a port", "libsql://db.turso.io?authToken=tok",
       [] {
         return parsed(config(K::libsql, "db.turso.io", 443, "", "", S::verify_full), "tok",
                       "db.turso.io");
       }},
      {"libsql with tls=false", "libsql://db.local?tls=false",
       [] {
         return parsed(config(K::libsql, "db.local", 8080, "", "", S::disable), std::nullopt,
                       "db.local");
       }},
      {"libsql with sslmode=disable", "libsql://db.local?sslmode=disable",
       [] {
         return parsed(config(K::libsql, "db.local", 8080, "", "", S::disable), std::nullopt,
                       "db.local");
       }},
      {"libsql with a port and tls=false", "libsql://db.local:8081?tls=false",
       [] {
         return parsed(config(K::libsql, "db.local", 8081, "", "", S::disable), std::nullopt,
                       "db.local");
       }},
      // Engines reached over HTTPS check the certificate unless the URL says otherwise.
      {"clickhouse without a query", "clickhouse://default@ch.example.com/logs",
       [] {
         return parsed(config(K::clickhouse, "ch.example.com", 8123, "logs", "default", S::verify_full),
                       std::nullopt, "logs@ch.example.com");
       }},
      {"snowflake splits off the schema",
       "snowflake://me@acct.snowflakecomputing.com/SALES/PUBLIC?warehouse=WH&role=ANALYST",
       [] {
         auto c = config(K::snowflake, "acct.snowflakecomputing.com", 443, "SALES", "me",
                         S::verify_full);
         c.properties = {{"role", "ANALYST"}, {"schema", "PUBLIC"}, {"warehouse", "WH"}};
         return parsed(c, std::nullopt, "SALES@acct.snowflakecomputing.com");
       }},
      {"snowflake with an empty schema", "snowflake://me@acct.example.com/SALES/",
       [] {
         return parsed(config(K::snowflake, "acct.example.com", 443, "SALES", "me", S::verify_full),
                       std::nullopt, "SALES@acct.example.com");
       }},
      {"the same path on postgres", "postgres://me@h/SALES/PUBLIC",
       [] {
         return parsed(config(K::postgres, "h", 5432, "SALES/PUBLIC", "me", S::verify_full),
                       std::nullopt, "SALES/PUBLIC@h");
       }},
      {"greenplum from cloudberry", "cloudberry://gp@h//warehouse",
       [] {
         return parsed(config(K::greenplum, "h", 5432, "warehouse", "gp", S::verify_full),
                       std::nullopt, "warehouse@h");
       }},
  };
  expect_cases(cases);
}

TEST(ParseConnectionUrl, GeneralFormComponents) {
  const Case cases[] = {
      // "+" is a space everywhere in the general form.
      {"password with plus", "postgres://al+ice%40corp:p+w%2B@h/my+db",
       [] {
         return parsed(config(K::postgres, "h", 5432, "my db", "al ice@corp", S::verify_full),
                       "p w+", "my db@h");
       }},
      {"password with @ before the last @", "postgres://u:p@ss@h/d",
       [] {
         return parsed(config(K::postgres, "h", 5432, "d", "u", S::verify_full), "p@ss", "d@h");
       }},
      {"empty password and empty token", "postgres://u:@h/d?authToken=",
       [] {
         return parsed(config(K::postgres, "h", 5432, "d", "u", S::verify_full), std::nullopt,
                       "d@h");
       }},
      {"token wins over the password", "postgres://u:pw@h/d?authToken=t%26k",
       [] {
         return parsed(config(K::postgres, "h", 5432, "d", "u", S::verify_full), "t&k", "d@h");
       }},
      {"IPv6 host without brackets", "postgres://u@[0::1]:5433/d",
       [] {
         return parsed(config(K::postgres, "::1", 5433, "d", "u", S::verify_full), std::nullopt,
                       "d@::1");
       }},
      {"host keeps its case, white space trimmed", " \t postgres://u@DB.Example.com/d \n",
       [] {
         return parsed(config(K::postgres, "DB.Example.com", 5432, "d", "u", S::verify_full),
                       std::nullopt, "d@DB.Example.com");
       }},
      {"fragment dropped, UTF-8 database", "postgres://u@h/caf%C3%A9#x",
       [] {
         return parsed(config(K::postgres, "h", 5432, "caf\xC3\xA9", "u", S::verify_full),
                       std::nullopt, "caf\xC3\xA9@h");
       }},
      {"invalid UTF-8 becomes U+FFFD", "postgres://u@h/a%FFb",
       [] {
         return parsed(config(K::postgres, "h", 5432,
                              "a\xEF\xBF\xBD"
                              "b",
                              "u", S::verify_full),
                       std::nullopt,
                       "a\xEF\xBF\xBD"
                       "b@h");
       }},
  };
  expect_cases(cases);
}

TEST(ParseConnectionUrl, MongoDbForm) {
  const Case cases[] = {
      {"srv with tlsInsecure and properties",
       "mongodb+srv://admin:p+w@cluster.example.net/app?authSource=admin&replicaSet=rs0"
       "&authMechanism=SCRAM-SHA-256&readPreference=secondary&directConnection=false"
       "&tlsInsecure=true",
       [] {
         auto c = config(K::mongodb, "cluster.example.net", 27017, "app", "admin", S::require);
         c.properties = {{"auth_mechanism", "SCRAM-SHA-256"},
                         {"auth_source", "admin"},
                         {"direct_connection", "false"},
                         {"read_preference", "secondary"},
                         {"replica_set", "rs0"},
                         {"srv", "true"}};
         return parsed(c, "p+w", "app@cluster.example.net");
       }},
      {"@ in the password", "mongodb://u:p@ss@h:27018/db",
       [] {
         return parsed(config(K::mongodb, "h", 27018, "db", "u", S::disable), "p@ss", "db@h");
       }},
      {"plain mongodb starts without TLS, tls=true turns it on", "mongodb://h/?TLS=Yes",
       [] {
         return parsed(config(K::mongodb, "h", 27017, "", "", S::verify_full), std::nullopt, "h");
       }},
      {"require survives tls=true", "mongodb://h/?tlsAllowInvalidCertificates=1&ssl=true",
       [] {
         return parsed(config(K::mongodb, "h", 27017, "", "", S::require), std::nullopt, "h");
       }},
      {"ssl=false", "mongodb+srv://h/?tlsInsecure=true&ssl=false",
       [] {
         auto c = config(K::mongodb, "h", 27017, "", "", S::disable);
         c.properties = {{"srv", "true"}};
         return parsed(c, std::nullopt, "h");
       }},
      {"tlsInsecure=false changes nothing", "mongodb://h/?tlsInsecure=false",
       [] {
         return parsed(config(K::mongodb, "h", 27017, "", "", S::disable), std::nullopt, "h");
       }},
      {"two hosts with a database", "mongodb://a.local:27018,b.local:27018/app",
       [] {
         return parsed(
             config(K::mongodb, "a.local:27018,b.local:27018", 27017, "app", "", S::disable),
             std::nullopt, "app@a.local:27018");
       }},
      {"two hosts without a database", "mongodb://a.local:27018,b.local:27018",
       [] {
         return parsed(config(K::mongodb, "a.local:27018,b.local:27018", 27017, "", "", S::disable),
                       std::nullopt, "a.local:27018");
       }},
      {"IPv6 host keeps its brackets", "mongodb://[::1]:27019/db",
       [] {
         return parsed(config(K::mongodb, "[::1]", 27019, "db", "", S::disable), std::nullopt,
                       "db@[::1]");
       }},
      {"bracketed IPv6 without a port", "mongodb://[::1]",
       [] {
         return parsed(config(K::mongodb, "[::1]", 27017, "", "", S::disable), std::nullopt,
                       "[::1]");
       }},
      {"database and user keep plus, no password without colon", "mongodb://a+b@h/my+db",
       [] {
         return parsed(config(K::mongodb, "h", 27017, "my+db", "a+b", S::disable), std::nullopt,
                       "my+db@h");
       }},
      {"connectTimeoutMS=0", "mongodb://h/?connectTimeoutMS=0",
       [] {
         auto c = config(K::mongodb, "h", 27017, "", "", S::disable);
         c.connect_timeout_secs = 1;
         return parsed(c, std::nullopt, "h");
       }},
      {"connectTimeoutMS=1500", "mongodb://h/?connecttimeoutms=1500",
       [] {
         auto c = config(K::mongodb, "h", 27017, "", "", S::disable);
         c.connect_timeout_secs = 2;
         return parsed(c, std::nullopt, "h");
       }},
      {"connectTimeoutMS=20000", "mongodb://h/?connectTimeoutMS=%2B20000",
       [] {
         auto c = config(K::mongodb, "h", 27017, "", "", S::disable);
         c.connect_timeout_secs = 20;
         return parsed(c, std::nullopt, "h");
       }},
      {"connectTimeoutMS not a number", "mongodb://h/?connectTimeoutMS=1s", nullptr,
       "connectTimeoutMS must be a number."},
      {"connectTimeoutMS above 32 bits", "mongodb://h/?connectTimeoutMS=4294967296", nullptr,
       "connectTimeoutMS must be a number."},
      {"connectTimeoutMS too long for validation", "mongodb://h/?connectTimeoutMS=4294967295",
       nullptr, "Connect timeout must be between 1 and 300 seconds."},
      {"host ending in a colon", "mongodb://h:/db", nullptr, "The port is not valid."},
      {"port 70000", "mongodb://h:70000/db", nullptr, "The port is not valid."},
      {"port 0 reaches validation", "mongodb://h:0/db", nullptr,
       "Port must be between 1 and 65535."},
      {"no host", "mongodb://user:pw@/db", nullptr, "The URL has no host."},
      {"nothing after the prefix", "mongodb://", nullptr, "The URL has no host."},
      {"capital scheme is not the MongoDB form", "MONGODB://h/db", nullptr,
       "Unsupported URL scheme `mongodb`."},
  };
  expect_cases(cases);
}

TEST(ParseConnectionUrl, FileForm) {
  auto file_config = [](EngineKind engine, std::string database) {
    ConnConfig c = config(engine, "", 0, std::move(database), "", S::verify_full);
    return c;
  };
  const Case cases[] = {
      {"absolute sqlite path", "sqlite:///var/data/app.db",
       [&] { return parsed(file_config(K::sqlite, "/var/data/app.db"), std::nullopt, "app.db"); }},
      {"nothing in the path is interpreted", "SQLite3:///tmp/a+b%20c.db?mode=ro#x",
       [&] {
         return parsed(file_config(K::sqlite, "/tmp/a+b c.db?mode=ro#x"), std::nullopt,
                       "a+b c.db?mode=ro#x");
       }},
      {"trailing slash", "duckdb:///tmp/dir/",
       [&] { return parsed(file_config(K::duckdb, "/tmp/dir/"), std::nullopt, "dir"); }},
      {"path ending in ..", "duckdb:///tmp/..",
       [&] { return parsed(file_config(K::duckdb, "/tmp/.."), std::nullopt, "/tmp/.."); }},
      {"duckdb in memory", "duckdb://:memory:",
       [&] { return parsed(file_config(K::duckdb, ":memory:"), std::nullopt, ":memory:"); }},
      {"bare file name", "sqlite://app.db", nullptr,
       "The database file must be chosen with the file dialog (absolute paths)."},
      {"empty path", "sqlite://", nullptr,
       "Choose a database file, or enter :memory: for a temporary database."},
      {"one slash is not the file form", "sqlite:/tmp/app.db", nullptr,
       "Unsupported URL scheme `sqlite`."},
  };
  expect_cases(cases);
}

TEST(ParseConnectionUrl, MalformedUrls) {
  const Case cases[] = {
      {"empty", "", nullptr, "This is not a valid connection URL."},
      {"white space only", " \t ", nullptr, "This is not a valid connection URL."},
      {"no scheme", "db.example.com:5432", nullptr, "Unsupported URL scheme `db.example.com`."},
      {"not a URL", "just some words", nullptr, "This is not a valid connection URL."},
      {"port above 65535", "postgres://u@h:65536/d", nullptr,
       "This is not a valid connection URL."},
      {"port with a letter", "postgres://u@h:54x2/d", nullptr,
       "This is not a valid connection URL."},
      {"space in the host", "postgres://u@my host/d", nullptr,
       "This is not a valid connection URL."},
      {"bad IPv6 literal", "postgres://u@[::1/d", nullptr, "This is not a valid connection URL."},
      {"unknown scheme", "ftp://h/d", nullptr, "Unsupported URL scheme `ftp`."},
      {"lower-cased scheme in the message", "Cassandra://h/d", nullptr,
       "Unsupported URL scheme `cassandra`."},
      {"empty host", "postgres:///d", nullptr, "The URL has no host."},
      {"opaque path, no host", "postgres:d", nullptr, "The URL has no host."},
      {"unknown sslmode", "postgres://u@h/d?sslmode=very+strict", nullptr,
       "Unknown sslmode `very strict`."},
      {"empty sslmode", "postgres://u@h/d?sslmode", nullptr, "Unknown sslmode ``."},
      {"unknown switch value", "postgres://u@h/d?ssl=maybe", nullptr, "Unknown ssl value `maybe`."},
      {"unknown MongoDB switch value", "mongodb://h/?TLS=sometimes", nullptr,
       "Unknown TLS value `sometimes`."},
      {"connect_timeout not a number", "postgres://u@h/d?connect_timeout=-1", nullptr,
       "connect_timeout must be a number."},
      {"connect_timeout empty", "postgres://u@h/d?connect_timeout=", nullptr,
       "connect_timeout must be a number."},
      // Validation errors come back unchanged.
      {"no user name", "postgres://h/d", nullptr, "Username is required."},
      {"timeout out of range", "postgres://u@h/d?connect_timeout=301", nullptr,
       "Connect timeout must be between 1 and 300 seconds."},
      {"relative TLS file", "postgres://u@h/d?sslrootcert=ca.pem", nullptr,
       "Certificate files must be chosen with the file dialog (absolute paths)."},
      {"redis database not a number", "redis://h/cache", nullptr,
       "The database is a number such as 0."},
      {"bad property value", "snowflake://me@h/DB?warehouse=W%0AH", nullptr,
       "The setting `warehouse` is not valid."},
      // The failure at the first bad query pair decides.
      {"first failure wins", "postgres://u@h/d?connect_timeout=x&sslmode=bogus", nullptr,
       "connect_timeout must be a number."},
  };
  expect_cases(cases);
}

TEST(ParseConnectionUrl, ReplyForm) {
  auto result = parse_connection_url("postgres://u:pw@h/sales");
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(json::to_json(*result), "{\"config\":" + json::to_json(result->config) +
                                        ",\"password\":\"pw\",\"name_suggestion\":\"sales@h\",\"notes\":[]}");

  auto no_password = parse_connection_url("redis://h");
  ASSERT_TRUE(no_password.has_value());
  EXPECT_EQ(json::to_json(*no_password), "{\"config\":" + json::to_json(no_password->config) +
                                             ",\"password\":null,\"name_suggestion\":\"0@h\",\"notes\":[]}");
}

// A TLS setting of the URL the connection cannot use is named in the
// reply's notes with what the connection checks instead; a secret is named
// by its key, its value nowhere in the reply. A CA file under require is
// checked against, as libpq does ("if a root CA file exists, require
// behaves as verify-ca").
TEST(ParseConnectionUrl, TlsSettingsItCannotUseAreNamed) {
  constexpr std::string_view kSecret = "k3y-pa55";
  const std::string full = "the connection checks the certificate and the host name (verify-full).";
  struct Row {
    std::string url;
    SslMode mode;
    std::vector<std::string> notes;
  };
  const Row rows[] = {
      {"rediss://h:6380/0?ssl_ca_certs=/k/ca.pem", S::verify_full,
       {"The URL sets ssl_ca_certs=/k/ca.pem, a TLS setting that is not imported; " + full}},
      {"rediss://h:6380/0?ssl_keyfile_password=" + std::string(kSecret) + "&ssl_cert_reqs=none", S::verify_full,
       {"The URL sets ssl_keyfile_password, the client key's passphrase, which is not imported; choose a client key "
        "without a passphrase. The connection checks the certificate and the host name (verify-full).",
        "The URL sets ssl_cert_reqs=none, a TLS setting that is not imported; " + full}},
      {"mongodb://h/app?tls=true&tlsCAFile=/k/ca.pem", S::verify_full,
       {"The URL sets tlsCAFile=/k/ca.pem, a TLS setting that is not imported; " + full}},
      {"postgresql://u@pg.example.com/app?sslmode=require&sslrootcert=/k/ca.pem", S::verify_ca, {}},
      {"mysql://u@h/app?ssl-mode=require&ssl-ca=/k/ca.pem&tls-version=TLSv1.3", S::verify_ca,
       {"The URL sets tls-version=TLSv1.3, a TLS version or cipher limit that is not imported; the connection takes "
        "what the server and this program agree on. The connection checks the certificate's chain but not the host "
        "name (verify-ca, with the CA file /k/ca.pem)."}},
      {"postgres://u@h/d?sslmode=require&sslcrl=/k/crl.pem", S::require,
       {"The URL sets sslcrl=/k/crl.pem, a TLS setting that is not imported; the connection uses TLS and checks no "
        "certificate (require)."}},
      // Told to trust any certificate, a CA file checks nothing.
      {"sqlserver://sa@h/m?trustServerCertificate=true&sslrootcert=/k/ca.pem", S::require, {}},
      {"postgres://u@h/d?sslmode=verify-full&sslrootcert=/k/ca.pem", S::verify_full, {}},
      // A scheme that names TLS keeps it, and says it overruled the ask.
      {"rediss://h?ssl=false", S::verify_full,
       {"The URL sets ssl=false, which a rediss:// URL overrules: it always uses TLS; " + full}},
      {"rediss://h/0?sslmode=disable", S::verify_full,
       {"The URL sets sslmode=disable, which a rediss:// URL overrules: it always uses TLS; " + full}},
      {"rediss://h?insecure=true", S::verify_full,
       {"The URL sets insecure=true, a TLS setting that is not imported; " + full}},
      {"rediss://h?verify_peer=false", S::verify_full,
       {"The URL sets verify_peer=false, a TLS setting that is not imported; " + full}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    auto result = parse_connection_url(row.url);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(ssl_mode_name(result->config.ssl_mode), ssl_mode_name(row.mode));
    EXPECT_EQ(url_notes(*result), row.notes);
    const std::string reply = json::to_json(*result);
    EXPECT_EQ(reply.find(kSecret), std::string::npos) << reply;
    EXPECT_NE(reply.find("\"notes\":["), std::string::npos) << reply;
  }
}

}  // namespace
}  // namespace cv
