// The shared command checks and messages.
#include "app/state/command_checks.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "app/state/state_test_util.hpp"
#include "core/conn_config.hpp"
#include "core/json/value.hpp"
#include "core/records/compare_request.hpp"

namespace cv::app {
namespace {

using testing::FakeSession;
using testing::TempFolder;

// The views only need an address to hand back; they are never used here.
class ViewSession : public FakeSession {
 public:
  // All three views hand back the address of the same int, so one pointer is enough to check them
  // all. The int is no view object, so nothing may call through the returned pointers.
  KeyBrowser* key_browser() override { return reinterpret_cast<KeyBrowser*>(&marker); }
  DocumentStore* documents() override { return reinterpret_cast<DocumentStore*>(&marker); }
  ActivityMonitor* monitor() override { return reinterpret_cast<ActivityMonitor*>(&marker); }
  int marker = 0;
};

// The plain FakeSession drives the three refusals, and ViewSession, which overrides the three
// getters, drives the pass-through.
TEST(ViewChecks, RefuseSessionsWithoutTheView) {
  FakeSession bare;
  auto keys = require_key_browser(bare);
  auto documents = require_documents(bare);
  auto monitor = require_monitor(bare);
  // The "or" is true as soon as one result holds a view, so this passes only when all three
  // failed. The error() calls below rely on that.
  ASSERT_FALSE(keys || documents || monitor);
  EXPECT_EQ(keys.error(), AppError::unsupported("This connection has no key browser."));
  EXPECT_EQ(documents.error(),
            AppError::unsupported("This connection has no document collections."));
  EXPECT_EQ(monitor.error(), AppError::unsupported("Monitoring is not available for this engine."));

  ViewSession full;
  // The three view types are unrelated to each other and to int, so both sides are compared as
  // plain addresses.
  const void* marker = &full.marker;
  EXPECT_EQ(static_cast<const void*>(require_key_browser(full).value()), marker);
  EXPECT_EQ(static_cast<const void*>(require_documents(full).value()), marker);
  EXPECT_EQ(static_cast<const void*>(require_monitor(full).value()), marker);
}

TEST(ValidateCompareOptions, BoundsExamplesAndTolerance) {
  const std::string examples = "Keep at most 10000 differing rows.";
  const std::string tolerance = "The tolerance must be zero or a positive number.";
  struct Case {
    const char* name;
    std::uint32_t max_examples;
    double float_tolerance;
    std::string error;  // empty: accepted
  };
  // 10000 passes and 10001 fails, so the limit itself is allowed. The row with 10001 and -1.0
  // breaks both rules and fixes which message wins. Negative zero compares equal to zero and must
  // pass, so a test of the sign bit would be wrong. -1e-300 is still a nonzero double and must
  // fail. NaN makes every ordering comparison false, so a check for "less than zero" alone would
  // let it through.
  const Case cases[] = {
      {"defaults", 1000, 0.0, ""},
      {"examples at the limit", 10000, 0.5, ""},
      {"examples one past the limit", 10001, 0.0, examples},
      {"examples checked before tolerance", 10001, -1.0, examples},
      {"negative zero", 10, -0.0, ""},
      {"tiny negative", 10, -1e-300, tolerance},
      {"NaN", 10, std::numeric_limits<double>::quiet_NaN(), tolerance},
      {"infinity", 10, std::numeric_limits<double>::infinity(), tolerance},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DataCompareOptions options;
    options.max_examples = c.max_examples;
    options.float_tolerance = c.float_tolerance;
    auto r = validate_compare_options(options);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value());
    } else {
      // ASSERT rather than EXPECT: it leaves the test at once, so error() is not reached on a
      // result that holds a value.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), AppError::invalid_input(c.error));
    }
  }
}

TEST(CheckFolderGrant, AcceptsOnlyAnExistingFolderFromTheDialog) {
  TempFolder temp;
  const std::string dir = temp.path().string();
  const std::string file = (temp.path() / "notes.txt").string();
  // The temporary stream is closed at the end of this statement, so the file exists on disk before
  // any case looks at it.
  std::ofstream(file) << "x";
  std::filesystem::create_directory(temp.path() / "real");
  // The link's target is a real directory, so following the link finds a folder. The matching case
  // expects the link's own path back, not the path of its target.
  std::filesystem::create_directory_symlink(temp.path() / "real", temp.path() / "link");
  const std::string dialog = "Choose a folder with the folder dialog.";
  struct Case {
    std::string name;
    std::string input;
    std::string expected;  // the accepted path, or the error message
    bool accepted;
  };
  // The message tells which check refused the text. The tab, C1 and delete rows name paths that do
  // not exist yet expect the dialog message, so the text is checked before the disk. Trailing
  // spaces are trimmed, but a trailing line feed is refused, so trimming must not swallow it. The
  // long row is 4097 bytes, absolute and free of control characters, which leaves its length as
  // the only reason. "/." names the root in another spelling and is refused like "/".
  const Case cases[] = {
      {"existing folder", dir, dir, true},
      {"trailing spaces are trimmed", dir + "  ", dir, true},
      {"link to a folder", dir + "/link", dir + "/link", true},
      {"root", "/", dialog, false},
      {"root with dot", "/.", dialog, false},
      {"relative", "tmp/folder", dialog, false},
      {"empty", "   ", dialog, false},
      {"tab inside", dir + "/a\tb", dialog, false},
      {"trailing line feed", dir + "\n", dialog, false},
      {"C1 control character", dir + "/a\u0085b", dialog, false},
      {"delete character", dir + "/a\x7f", dialog, false},
      {"over 4096 bytes", "/" + std::string(4096, 'a'), dialog, false},
      {"regular file", file, file + " is not a folder.", false},
      {"missing", dir + "/missing", dir + "/missing is not a folder.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = check_folder_grant(c.input);
    if (c.accepted) {
      // The streamed message is evaluated only when the assertion fails, so error() is not called
      // on an accepted path.
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(*r, c.expected);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), AppError::invalid_input(c.expected));
    }
  }
}

// The username is filled in because MongoDB and Elasticsearch count as password sign-ins only with
// one. Tests that need another username, properties, a certificate or a cloud identity set them on
// the returned config.
ConnConfig password_sign_in(EngineKind engine) {
  ConnConfig config;
  config.engine = engine;
  config.username = "app";
  return config;
}

TEST(ExplainMissingPassword, RewritesSignInFailures) {
  const ConnConfig config = password_sign_in(EngineKind::postgres);
  // Every optional field is set, so the checks below can tell what is replaced from what is kept:
  // "old detail" gives way to the former message, while code, hint and position survive.
  AppError auth = AppError::auth("password authentication failed for user \"app\"")
                      .with_code("28P01")
                      .with_hint("check pg_hba.conf")
                      .with_detail("old detail")
                      .with_position(3);
  AppError rewritten = explain_missing_password(auth, config);
  EXPECT_EQ(rewritten.kind, ErrorKind::auth);
  EXPECT_EQ(rewritten.message, "No password is saved for this connection.");
  EXPECT_EQ(rewritten.detail, "password authentication failed for user \"app\"");
  EXPECT_EQ(rewritten.action, "Edit the connection and enter its password.");
  EXPECT_EQ(rewritten.code, "28P01");
  EXPECT_EQ(rewritten.hint, "check pg_hba.conf");
  EXPECT_EQ(rewritten.position, 3u);

  // This is no auth error, so only its text can qualify it, and the mixed case of "PassWord" shows
  // that the search ignores case. The kind must stay network after the rewrite.
  AppError network = AppError::network("server asked for a PassWord over plain TCP");
  AppError network_rewritten = explain_missing_password(network, config);
  EXPECT_EQ(network_rewritten.kind, ErrorKind::network);
  EXPECT_EQ(network_rewritten.message, "No password is saved for this connection.");
  EXPECT_EQ(network_rewritten.detail, network.message);

  // Neither an auth error nor a text that mentions a password, so the whole error must come back
  // equal, although the connection does sign in with one.
  AppError unrelated =
      AppError::with_kind_hint(ErrorKind::timeout, "The server did not answer in time.");
  EXPECT_EQ(explain_missing_password(unrelated, config), unrelated);
}

// A key file, a token, an access key or a cloud identity that fails is told
// as the engine told it: the password advice is for sign-ins that take one.
TEST(ExplainMissingPassword, KeepsTheErrorOfSignInsWithoutAPassword) {
  struct Case {
    const char* name;
    EngineKind engine;
    std::string username;
    std::map<std::string, std::string> properties;
    bool takes_password;
  };
  // Blank values count as absent: a key file of two spaces leaves Snowflake on its password, and a
  // username of one space leaves MongoDB without a sign-in. A missing username matters only for
  // some engines: PostgreSQL and Redis still take a password without one, Elasticsearch does not.
  // For MongoDB the mechanism decides as well: PLAIN takes a password, X509 and OIDC do not.
  const std::vector<Case> cases = {
      {"postgres", EngineKind::postgres, "app", {}, true},
      {"postgres without a username", EngineKind::postgres, "", {}, true},
      {"mysql", EngineKind::mysql, "app", {}, true},
      {"mariadb", EngineKind::mariadb, "app", {}, true},
      {"singlestore", EngineKind::singlestore, "app", {}, true},
      {"sqlite file", EngineKind::sqlite, "", {}, false},
      {"sqlserver", EngineKind::sqlserver, "sa", {}, true},
      {"oracle", EngineKind::oracle, "system", {}, true},
      {"cockroachdb", EngineKind::cockroachdb, "root", {}, true},
      {"redshift", EngineKind::redshift, "app", {}, true},
      {"greenplum", EngineKind::greenplum, "app", {}, true},
      {"clickhouse", EngineKind::clickhouse, "default", {}, true},
      {"duckdb file", EngineKind::duckdb, "", {}, false},
      {"snowflake password", EngineKind::snowflake, "app", {}, true},
      {"snowflake blank key file", EngineKind::snowflake, "app", {{"private_key_file", "  "}}, true},
      {"snowflake key pair", EngineKind::snowflake, "app",
       {{"private_key_file", "/home/u/rsa_key.p8"}}, false},
      {"bigquery key file", EngineKind::bigquery, "", {{"key_file", "/home/u/key.json"}}, false},
      {"bigquery emulator", EngineKind::bigquery, "", {{"endpoint", "http://localhost:9050"}},
       false},
      {"vertica", EngineKind::vertica, "dbadmin", {}, true},
      {"redis", EngineKind::redis, "", {}, true},
      {"valkey", EngineKind::valkey, "default", {}, true},
      {"dragonfly", EngineKind::dragonfly, "", {}, true},
      {"mongodb scram", EngineKind::mongodb, "app", {}, true},
      {"mongodb plain", EngineKind::mongodb, "app", {{"auth_mechanism", "PLAIN"}}, true},
      {"mongodb x509", EngineKind::mongodb, "CN=app", {{"auth_mechanism", "MONGODB-X509"}}, false},
      {"mongodb oidc", EngineKind::mongodb, "app", {{"auth_mechanism", "MONGODB-OIDC"}}, false},
      {"mongodb without a username", EngineKind::mongodb, " ", {}, false},
      {"dynamodb access key", EngineKind::dynamodb, "AKIDEXAMPLE", {}, false},
      {"cassandra", EngineKind::cassandra, "cassandra", {}, true},
      {"scylladb", EngineKind::scylladb, "cassandra", {}, true},
      {"elasticsearch basic", EngineKind::elasticsearch, "elastic", {}, true},
      {"elasticsearch api key", EngineKind::elasticsearch, "", {}, false},
      {"neo4j", EngineKind::neo4j, "neo4j", {}, true},
      {"libsql token", EngineKind::libsql, "", {}, false},
      {"d1 api token", EngineKind::d1, "", {}, false},
  };
  // An auth error whose text has neither "password" nor "certificate", so the outcome of each case
  // depends on the connection's sign-in alone.
  const AppError failed =
      AppError::auth("JWT token is invalid: the private key is not an RSA key").with_code("390144");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnConfig config = password_sign_in(c.engine);
    config.username = c.username;
    config.properties = c.properties;
    // The predicate and the rewrite are checked on the same config, so the two cannot drift apart
    // unnoticed.
    EXPECT_EQ(signs_in_with_password(config), c.takes_password);
    const AppError answer = explain_missing_password(failed, config);
    if (c.takes_password) {
      EXPECT_EQ(answer.message, "No password is saved for this connection.");
      EXPECT_EQ(answer.detail, failed.message);
    } else {
      EXPECT_EQ(answer, failed);
    }
  }

  // A cloud identity never takes the saved password, whatever the engine.
  const std::vector<AuthMethod> cloud = {AwsIamAuth{"eu-west-1", std::nullopt}, AzureAdAuth{},
                                         GcpIamAuth{}};
  // The cast relies on the engine kinds being numbered from 0 without gaps up to kEngineKindCount.
  // A new kind inside that range is covered without a change here.
  for (int kind = 0; kind < kEngineKindCount; ++kind) {
    for (const AuthMethod& method : cloud) {
      ConnConfig config = password_sign_in(static_cast<EngineKind>(kind));
      config.auth = method;
      // The name is looked up by the index of the method's alternative, so kAuthMethods has to
      // keep the order of the AuthMethod alternatives for the trace to be right.
      SCOPED_TRACE(fmt::format("engine {} method {}", kind, kAuthMethods[method.index()]));
      EXPECT_EQ(explain_missing_password(failed, config), failed);
    }
  }
}

// A PostgreSQL or MySQL-family sign-in with a client certificate, or one the
// server refuses for want of a certificate, has no password to miss.
TEST(ExplainMissingPassword, KeepsTheErrorOfACertificateSignIn) {
  struct Case {
    const char* name;
    EngineKind engine;
    std::optional<std::string> client_cert;
    AppError failure;
    bool rewritten;
  };
  // The text holds "cv_cert" but not the word "certificate". The rows without a usable client
  // certificate expect a rewrite, so a search for just "cert" would wrongly keep this error.
  const AppError refused = AppError::auth("pg_hba.conf rejects connection for host \"127.0.0.1\", user "
                                          "\"cv_cert\", database \"postgres\", no encryption")
                               .with_code("28000");
  // This text does mention "password", yet the MariaDB and MySQL rows with a certificate keep it:
  // the way of signing in outweighs the wording.
  const AppError denied =
      AppError::auth("Access denied for user 'cv_cert'@'127.0.0.1' (using password: NO)").with_code("1045");
  // Used with a connection that has no client certificate and so would take a password. Only the
  // word "certificate" in the message keeps this error unchanged.
  const AppError wants_certificate =
      AppError::auth("connection requires a valid client certificate").with_code("28000");
  // The same failure appears with and without a certificate path, so the path alone flips the
  // result. A path of two spaces counts as none and the error is rewritten.
  const std::vector<Case> cases = {
      {"postgres with a certificate", EngineKind::postgres, "/home/u/client.crt", refused, false},
      {"cockroachdb with a certificate", EngineKind::cockroachdb, "/home/u/client.crt", refused, false},
      {"mariadb with a certificate", EngineKind::mariadb, "/home/u/client.crt", denied, false},
      {"mysql with a certificate", EngineKind::mysql, "/home/u/client.crt", denied, false},
      {"postgres asked for a certificate", EngineKind::postgres, std::nullopt, wants_certificate, false},
      {"postgres with a blank certificate path", EngineKind::postgres, "  ", refused, true},
      {"postgres without a certificate", EngineKind::postgres, std::nullopt, refused, true},
      {"mariadb without a certificate", EngineKind::mariadb, std::nullopt, denied, true},
      // Elsewhere a client certificate only sets up TLS.
      {"sqlserver with a certificate", EngineKind::sqlserver, "/home/u/client.crt", denied, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnConfig config = password_sign_in(c.engine);
    config.tls_files.client_cert_file = c.client_cert;
    const AppError answer = explain_missing_password(c.failure, config);
    if (c.rewritten) {
      EXPECT_EQ(answer.message, "No password is saved for this connection.");
      EXPECT_EQ(answer.detail, c.failure.message);
    } else {
      EXPECT_EQ(answer, c.failure);
    }
  }
}

TEST(CollectModelNames, KeepsTheStringFieldsOfObjectsInOrder) {
  // Two of the five elements survive. The others have no "id", a number as "id", or are a bare
  // string; the extra "x" in the last one does no harm.
  auto list =
      json::parse(R"([{"id":"gpt-a"},{"name":"no id"},{"id":7},"loose",{"id":"gpt-b","x":1}])");
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(collect_model_names(*list, "id"), (std::vector<std::string>{"gpt-a", "gpt-b"}));
  // The list sits under "data" and is not searched for, so a caller has to pass the array itself.
  // An object gives an empty result, not an error.
  auto object = json::parse(R"({"data":[{"id":"x"}]})");
  ASSERT_TRUE(object.has_value());
  EXPECT_TRUE(collect_model_names(*object, "id").empty());
  EXPECT_TRUE(collect_model_names(json::Value(), "id").empty());
}

TEST(NothingImportedMessage, IsTheFixedSentence) {
  EXPECT_EQ(nothing_imported_message(),
            "Nothing was imported. Fix the rows below, or choose to skip invalid rows.");
}

TEST(SyncFolderFilter, WakesForTheSyncFileAndItsPlaceholders) {
  struct Case {
    const char* name;
    FolderWatchEvent event;
    bool wakes;
  };
  // The sync name counts only in the last component, and only as its beginning, which is why the
  // ".tmp" neighbour wakes the worker too. With a trailing slash the standard path's filename is
  // empty, so the component before it has to be used. A path ending in ".." has ".." as its last
  // component and does not match. The byte 0xff cannot occur in UTF-8, so that name is refused
  // despite its fitting start. An access-only event is ignored even with a matching path.
  const Case cases[] = {
      {"sync file", {false, {"/s/Corvalith.connections.cvsync"}}, true},
      {"neighbour of the sync file", {false, {"/s/Corvalith.connections.cvsync.tmp"}}, true},
      {"cloud placeholder", {false, {"/s/.Corvalith.connections.cvsync.icloud"}}, true},
      {"hidden but not a placeholder", {false, {"/s/.Corvalith.connections.cvsync"}}, false},
      {"other file", {false, {"/s/notes.txt"}}, false},
      {"one matching path among others",
       {false, {"/s/a", "/s/Corvalith.connections.cvsync"}},
       true},
      {"sync name as a folder above", {false, {"/s/Corvalith.connections/x"}}, false},
      {"trailing slash", {false, {"/s/Corvalith.connections.cvsync/"}}, true},
      {"parent reference", {false, {"/s/Corvalith.connections/.."}}, false},
      {"not UTF-8", {false, {"/s/Corvalith.connections\xff"}}, false},
      {"access only", {true, {"/s/Corvalith.connections.cvsync"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sync_folder_filter(c.event), c.wakes);
  }
}

TEST(ScriptsFolderFilter, WakesForVisibleChangesInsideTheFolder) {
  const std::filesystem::path folder = "/home/u/scripts";
  // It shares no prefix with the configured folder, so the case that uses it can pass only through
  // the canonical comparison.
  const std::filesystem::path canonical = "/data/u/scripts";
  struct Case {
    const char* name;
    FolderWatchEvent event;
    bool wakes;
  };
  // "/home/u/scripts2" starts with the folder's text but is a sibling, so paths must be compared
  // by component and not as strings. Each component below the folder is checked for a leading dot,
  // so ".git" hides the file inside it. A hidden path must not end the search: in the row with
  // ".x" and "b.sql" the second path still wakes the worker.
  const Case cases[] = {
      {"script file", {false, {"/home/u/scripts/a.sql"}}, true},
      {"nested script", {false, {"/home/u/scripts/team/a.sql"}}, true},
      {"through the canonical path", {false, {"/data/u/scripts/a.sql"}}, true},
      {"hidden file", {false, {"/home/u/scripts/.a.sql.swp"}}, false},
      {"file in a hidden folder", {false, {"/home/u/scripts/.git/Corvalith.connections"}}, false},
      {"outside the folder", {false, {"/home/u/other/a.sql"}}, false},
      {"sibling with the folder's name as prefix", {false, {"/home/u/scripts2/a.sql"}}, false},
      {"hidden first, visible second",
       {false, {"/home/u/scripts/.x", "/home/u/scripts/b.sql"}},
       true},
      {"access only", {true, {"/home/u/scripts/a.sql"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scripts_folder_filter(c.event, folder, canonical), c.wakes);
  }
}

}  // namespace
}  // namespace cv::app
