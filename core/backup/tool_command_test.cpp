#include "core/backup/tool_command.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/backup/tool_sessions.hpp"
#include "core/catalogue.hpp"

namespace cv::backup {
namespace {

ToolConnection pg_connection() {
  ToolConnection c;
  c.engine = EngineKind::postgres;
  c.host = "dbhost";
  c.port = 5432;
  c.username = "o'brien\\x";
  c.password = "s3cret";
  c.ssl_mode = SslMode::verify_full;
  c.connect_timeout_secs = 7;
  return c;
}

ToolConnection mysql_connection() {
  ToolConnection c;
  c.engine = EngineKind::mysql;
  c.host = "db";
  c.port = 3306;
  c.username = "app";
  c.password = "pw";
  c.ssl_mode = SslMode::disable;
  return c;
}

std::vector<std::string> tail(const std::vector<std::string>& args, std::size_t skip) {
  return {args.begin() + static_cast<long>(skip), args.end()};
}

TEST(PgToolConnection, OneQuotedKeywordStringAndThePasswordInTheEnvironment) {
  struct Case {
    std::string name;
    ToolConnection connection;
    std::uint32_t major;
    std::string want;
  };
  auto tunnelled = pg_connection();
  tunnelled.tunnel = SocketAddress::from_ip_text("127.0.0.1", 61234);
  auto disabled = pg_connection();
  disabled.ssl_mode = SslMode::disable;
  disabled.tls_files.ca_file = "/ca.pem";
  auto with_cert = pg_connection();
  with_cert.ssl_mode = SslMode::require;
  with_cert.tls_files.client_cert_file = "/c.pem";
  const std::string user = "user='o\\'brien\\\\x' dbname='shop'";
  const Case cases[] = {
      {"verify-full, tool 15: no system root", pg_connection(), 15,
       "--dbname=host='dbhost' port='5432' " + user +
           " sslmode='verify-full' connect_timeout='7' application_name='Corvalith'"},
      {"verify-full, tool 16: the system store", pg_connection(), 16,
       "--dbname=host='dbhost' port='5432' " + user +
           " sslmode='verify-full' sslrootcert='system' connect_timeout='7' "
           "application_name='Corvalith'"},
      {"through a tunnel", tunnelled, 15,
       "--dbname=host='dbhost' hostaddr='127.0.0.1' port='61234' " + user +
           " sslmode='verify-full' connect_timeout='7' application_name='Corvalith'"},
      {"disable writes no TLS keyword", disabled, 16,
       "--dbname=host='dbhost' port='5432' " + user +
           " sslmode='disable' connect_timeout='7' application_name='Corvalith'"},
      {"a certificate without a key file", with_cert, 16,
       "--dbname=host='dbhost' port='5432' " + user +
           " sslmode='require' sslcert='/c.pem' sslkey='/c.pem' connect_timeout='7' "
           "application_name='Corvalith'"},
  };
  for (const auto& c : cases) {
    ToolCommand command;
    pg_tool_connection(command, c.connection, c.major, "shop");
    ASSERT_EQ(command.args.size(), 1u) << c.name;
    EXPECT_EQ(command.args[0], c.want) << c.name;
    EXPECT_EQ(command.env, (std::vector<std::pair<std::string, std::string>>{{"PGPASSWORD", "s3cret"}}))
        << c.name;
  }
  auto no_password = pg_connection();
  no_password.password.reset();
  ToolCommand none;
  pg_tool_connection(none, no_password, 16, "x");
  EXPECT_TRUE(none.env.empty());
  no_password.password = "";
  ToolCommand empty;
  pg_tool_connection(empty, no_password, 16, "x");
  EXPECT_EQ(empty.env.size(), 1u);
}

// The client (the restore's) connects within the connect time-out; the
// dump tools, which have no such option, never read it; a connection
// without a time-out gives none.
TEST(MysqlToolConnection, TheClientConnectsWithinTheConnectTimeOut) {
  for (const std::uint32_t seconds : {4u, 0u}) {
    auto connection = mysql_connection();
    connection.connect_timeout_secs = seconds;
    ToolCommand command;
    ASSERT_TRUE(mysql_tool_connection(command, connection, {10, true}));
    ASSERT_TRUE(command.config_text);
    const std::string& text = *command.config_text;
    const std::size_t group = text.find("\n[mysql]\n");
    if (seconds == 0) {
      EXPECT_EQ(group, std::string::npos) << text;
      EXPECT_EQ(text.find("timeout"), std::string::npos) << text;
      continue;
    }
    ASSERT_NE(group, std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("\n[mysql]\nconnect-timeout=4\n")) << text;
    // Once, in the client's group: none for the dump tools in [client].
    EXPECT_EQ(text.find("timeout"), text.rfind("timeout")) << text;
  }
}

TEST(MysqlToolConnection, AnOptionFileWithQuotedValues) {
  struct Case {
    std::string name;
    SslMode mode;
    ToolFacts tool;
    std::optional<std::string> password;
    bool tunnel;
    std::optional<std::string> want;  // none: refused
  } cases[] = {
      {"MySQL 8 without TLS asks for the key", SslMode::disable, {8, false}, "pw", false,
       "[client]\nhost=\"db\"\nport=3306\nprotocol=TCP\nuser=\"app\"\npassword=\"pw\"\n"
       "ssl-mode=DISABLED\nget-server-public-key\n"},
      {"MySQL 5.7 without TLS", SslMode::disable, {5, false}, "pw", false,
       "[client]\nhost=\"db\"\nport=3306\nprotocol=TCP\nuser=\"app\"\npassword=\"pw\"\n"
       "ssl-mode=DISABLED\n"},
      {"MariaDB without TLS", SslMode::disable, {10, true}, std::nullopt, false,
       "[client]\nhost=\"db\"\nport=3306\nprotocol=TCP\nuser=\"app\"\nskip-ssl\n"},
      {"a double quote goes between single quotes", SslMode::require, {8, false}, "a\"b", false,
       "[client]\nhost=\"db\"\nport=3306\nprotocol=TCP\nuser=\"app\"\npassword='a\"b'\n"
       "ssl-mode=REQUIRED\nssl-ca=\"/ca.pem\"\n"},
      {"a newline stays on one line", SslMode::require, {10, true}, "a\nb\\", false,
       "[client]\nhost=\"db\"\nport=3306\nprotocol=TCP\nuser=\"app\"\npassword=\"a\\nb\\\\\"\n"
       "ssl\nskip-ssl-verify-server-cert\nssl-ca=\"/ca.pem\"\n"},
      {"MySQL verify-full through a tunnel checks the chain", SslMode::verify_full, {8, false},
       "pw", true,
       "[client]\nhost=\"127.0.0.1\"\nport=40000\nprotocol=TCP\nuser=\"app\"\npassword=\"pw\"\n"
       "ssl-mode=VERIFY_CA\nssl-ca=\"/ca.pem\"\n"},
      {"MariaDB verify-full without a tunnel", SslMode::verify_full, {10, true}, "pw", false,
       "[client]\nhost=\"db\"\nport=3306\nprotocol=TCP\nuser=\"app\"\npassword=\"pw\"\n"
       "ssl\nssl-verify-server-cert\nssl-ca=\"/ca.pem\"\n"},
      {"MariaDB verify-ca checks the chain against the CA file", SslMode::verify_ca, {10, true},
       "pw", false,
       "[client]\nhost=\"db\"\nport=3306\nprotocol=TCP\nuser=\"app\"\npassword=\"pw\"\n"
       "ssl\nskip-ssl-verify-server-cert\nssl-ca=\"/ca.pem\"\n"},
      {"MariaDB verify-full through a tunnel", SslMode::verify_full, {10, true}, "pw", true,
       "[client]\nhost=\"127.0.0.1\"\nport=40000\nprotocol=TCP\nuser=\"app\"\npassword=\"pw\"\n"
       "ssl\nskip-ssl-verify-server-cert\nssl-ca=\"/ca.pem\"\n"},
      {"both quotes", SslMode::disable, {8, false}, "a'\"", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto connection = mysql_connection();
    connection.ssl_mode = c.mode;
    connection.password = c.password;
    connection.tls_files.ca_file = "/ca.pem";
    if (c.tunnel) connection.tunnel = SocketAddress::from_ip_text("127.0.0.1", 40000);
    ToolCommand command;
    const auto result = mysql_tool_connection(command, connection, c.tool);
    ASSERT_EQ(result.has_value(), c.want.has_value()) << c.name;
    if (!c.want) continue;
    EXPECT_EQ(command.config_option, "--defaults-extra-file=") << c.name;
    EXPECT_EQ(command.config_text, *c.want + "[mysql]\nconnect-timeout=10\n") << c.name;
    EXPECT_TRUE(command.args.empty()) << c.name;
  }
  // Without a CA file a MariaDB client would check nothing: refused.
  ToolCommand refused;
  auto connection = mysql_connection();
  connection.ssl_mode = SslMode::verify_ca;
  const auto error = mysql_tool_connection(refused, connection, {10, true}).error();
  ToolCommand tunnelled;
  connection.ssl_mode = SslMode::verify_full;
  connection.tunnel = SocketAddress::from_ip_text("127.0.0.1", 40000);
  EXPECT_FALSE(mysql_tool_connection(tunnelled, connection, {10, true}));
  EXPECT_TRUE(mysql_tool_connection(tunnelled, connection, {8, false}));
  EXPECT_EQ(error.kind, ErrorKind::tls);
  EXPECT_EQ(error.message, std::string(kMariadbUnverifiedWarning) +
                               " Choose a MySQL client program in Settings → Engines, or set "
                               "the SSL mode to require.");
}

TEST(MongoToolConnection, AUriFileWithEncodedParts) {
  struct Case {
    std::string name;
    std::string host;
    std::string user;
    std::optional<std::string> password;
    SslMode mode;
    bool tunnel;
    std::map<std::string, std::string> properties;
    std::string want_uri;
    std::size_t warnings;
  } cases[] = {
      {"hosts get the port", "a, b:27018, ,c", "", std::nullopt, SslMode::disable, false,
       {{"auth_source", "x"}},
       "mongodb://a:27017,b:27018,c:27017/?appName=Corvalith&connectTimeoutMS=0&"
       "serverSelectionTimeoutMS=0&tls=false",
       0},
      {"srv keeps the first host", "clusterhost,other", "u@x", "p:/", SslMode::require, false,
       {{"srv", " true "}},
       "mongodb+srv://u%40x:p%3A%2F@clusterhost/?appName=Corvalith&authSource=admin&"
       "connectTimeoutMS=0&serverSelectionTimeoutMS=0&tls=true&tlsInsecure=true",
       0},
      {"srv through a tunnel", "clusterhost", "", std::nullopt, SslMode::verify_full, true,
       {{"srv", "true"}, {"replica_set", "rs0"}},
       "mongodb://127.0.0.1:40000/?appName=Corvalith&directConnection=true&connectTimeoutMS=0&"
       "serverSelectionTimeoutMS=0&tls=true&tlsAllowInvalidHostnames=true",
       1},
  };
  for (const auto& c : cases) {
    ToolConnection connection;
    connection.engine = EngineKind::mongodb;
    connection.host = c.host;
    connection.port = 27017;
    connection.username = c.user;
    connection.password = c.password;
    connection.ssl_mode = c.mode;
    connection.connect_timeout_secs = 0;
    connection.properties = c.properties;
    if (c.tunnel) connection.tunnel = SocketAddress::from_ip_text("127.0.0.1", 40000);
    ToolCommand command;
    mongo_tool_connection(command, connection);
    EXPECT_EQ(command.config_option, "--config=") << c.name;
    EXPECT_EQ(command.config_text, "uri: \"" + c.want_uri + "\"\n") << c.name;
    EXPECT_EQ(command.warnings.size(), c.warnings) << c.name;
  }
}

TEST(DumpCommand, ArgumentsInTheirOrder) {
  auto pg = pg_connection();
  struct Case {
    std::string name;
    BackupFamily family;
    ToolConnection connection;
    ToolFacts tool;
    DumpOptions options;
    std::vector<std::string> want_after_connection;
    std::size_t warnings = 0;
  };
  DumpOptions custom_clean;
  custom_clean.clean = true;
  custom_clean.schemas = {"public"};
  DumpOptions plain;
  plain.format = BackupFormat::plain;
  plain.clean = true;
  plain.no_owner = true;
  plain.content = BackupContent::schema_only;
  DumpOptions shop;
  shop.format = BackupFormat::plain;
  shop.database = "shop";
  shop.tables = {"a", "b"};
  shop.triggers = false;
  DumpOptions mongo;
  mongo.format = BackupFormat::archive;
  mongo.database = "db";
  mongo.tables = {"orders"};
  auto singlestore = mysql_connection();
  singlestore.engine = EngineKind::singlestore;
  const Case cases[] = {
      {"pg custom with clean: no --clean", BackupFamily::postgres, pg, {16, false}, custom_clean,
       {"--verbose", "--no-password", "--format=c", "--file=/out", "--schema=public"}},
      {"pg plain", BackupFamily::postgres, pg, {16, false}, plain,
       {"--verbose", "--no-password", "--format=p", "--file=/out", "--schema-only", "--no-owner",
        "--clean", "--if-exists"}},
      {"mysql 8", BackupFamily::mysql, mysql_connection(), {8, false}, shop,
       {"--verbose", "--result-file=/out", "--default-character-set=utf8mb4", "--hex-blob",
        "--no-tablespaces", "--single-transaction", "--routines", "--skip-triggers",
        "--skip-add-drop-table", "--set-gtid-purged=OFF", "--skip-column-statistics", "shop", "a",
        "b"}},
      {"mysql 5.7", BackupFamily::mysql, mysql_connection(), {5, false}, shop,
       {"--verbose", "--result-file=/out", "--default-character-set=utf8mb4", "--hex-blob",
        "--no-tablespaces", "--single-transaction", "--routines", "--skip-triggers",
        "--skip-add-drop-table", "--set-gtid-purged=OFF", "shop", "a", "b"}},
      {"mariadb", BackupFamily::mysql, mysql_connection(), {10, true}, shop,
       {"--verbose", "--result-file=/out", "--default-character-set=utf8mb4", "--hex-blob",
        "--no-tablespaces", "--single-transaction", "--routines", "--skip-triggers",
        "--skip-add-drop-table", "shop", "a", "b"}},
      {"singlestore has no snapshot", BackupFamily::mysql, singlestore, {8, false}, shop,
       {"--verbose", "--result-file=/out", "--default-character-set=utf8mb4", "--hex-blob",
        "--no-tablespaces", "--routines", "--skip-triggers", "--skip-add-drop-table",
        "--set-gtid-purged=OFF", "--skip-column-statistics", "shop", "a", "b"},
       1},
      {"mongo one collection", BackupFamily::mongodb, mysql_connection(), {100, false}, mongo,
       {"--archive=/out", "--gzip", "--db=db", "--collection=orders"}},
  };
  for (const auto& c : cases) {
    const auto command = dump_command(c.family, c.connection, c.tool, c.options, "/out");
    ASSERT_TRUE(command) << c.name;
    const std::size_t skip = c.family == BackupFamily::postgres ? 1 : 0;
    EXPECT_EQ(tail(command->args, skip), c.want_after_connection) << c.name;
    EXPECT_EQ(command->output_path, "/out") << c.name;
    EXPECT_EQ(command->warnings.size(), c.warnings) << c.name;
    EXPECT_FALSE(command->stdin_file) << c.name;
  }
  EXPECT_EQ(dump_command(BackupFamily::sqlite, pg, {}, {}, "/o").error().message,
            "SQLite backups run inside the engine.");
}

TEST(RestoreCommand, ArgumentsInTheirOrder) {
  auto pg = pg_connection();
  struct Case {
    std::string name;
    BackupFamily family;
    BackupFormat format;
    bool gzip;
    LoadOptions options;
    std::vector<std::string> want_after_connection;
    bool reads_stdin;
  };
  LoadOptions single;
  single.single_transaction = true;
  single.restrict_key = "K";
  LoadOptions clean;
  clean.clean = true;
  clean.no_owner = true;
  clean.content = BackupContent::data_only;
  clean.database = "target";
  const Case cases[] = {
      {"psql keeps stopping at the first error", BackupFamily::postgres, BackupFormat::plain,
       false, single,
       {"--no-psqlrc", "--quiet", "--no-password", "--set=ON_ERROR_STOP=1",
        "--single-transaction", "--command=\\restrict K", "--file=-"},
       true},
      {"pg_restore exits on error", BackupFamily::postgres, BackupFormat::custom, false, clean,
       {"--verbose", "--no-password", "--clean", "--if-exists", "--no-owner", "--exit-on-error",
        "--data-only", "--format=custom", "/in"},
       false},
      {"pg_restore reads a tar archive as one", BackupFamily::postgres, BackupFormat::tar, false,
       LoadOptions{},
       {"--verbose", "--no-password", "--exit-on-error", "--format=tar", "/in"},
       false},
      {"pg_restore reads a directory backup from its standard input", BackupFamily::postgres,
       BackupFormat::directory, false, LoadOptions{},
       {"--verbose", "--no-password", "--exit-on-error", "--format=custom"},
       true},
      {"mysql", BackupFamily::mysql, BackupFormat::plain, false, clean,
       {"--default-character-set=utf8mb4", "--binary-mode", "--local-infile=0", "--skip-system-command",
        "--database=target"},
       true},
      {"mongorestore", BackupFamily::mongodb, BackupFormat::archive, false, clean,
       {"--archive", "--drop", "--nsFrom=$db$.$coll$", "--nsTo=target.$coll$"}, true},
      {"mongorestore gzip", BackupFamily::mongodb, BackupFormat::archive, true, LoadOptions{},
       {"--archive", "--gzip", "--nsFrom=$db$.$coll$", "--nsTo=.$coll$"}, true},
  };
  for (const auto& c : cases) {
    auto connection = c.family == BackupFamily::mysql ? mysql_connection() : pg;
    const auto command =
        restore_command(c.family, connection, {15, false, 14}, c.options, c.format, c.gzip, "/in");
    ASSERT_TRUE(command) << c.name;
    const std::size_t skip = c.family == BackupFamily::postgres ? 1 : 0;
    EXPECT_EQ(tail(command->args, skip), c.want_after_connection) << c.name;
    EXPECT_EQ(command->stdin_file.has_value(), c.reads_stdin) << c.name;
    EXPECT_FALSE(command->output_path) << c.name;
    EXPECT_EQ(command->psql_script, c.format == BackupFormat::plain && c.family == BackupFamily::postgres)
        << c.name;
    EXPECT_EQ(command->directory_archive, c.format == BackupFormat::directory) << c.name;
  }
}

// A client that can refuse a script's own commands is told to.
TEST(RestoreCommand, ScriptCommandsAreTurnedOffWhereTheClientCan) {
  LoadOptions keyed;
  keyed.database = "d";
  keyed.restrict_key = "K3y";
  struct Case {
    std::string name;
    BackupFamily family;
    ToolFacts tool;
    std::vector<std::string> want_after_connection;
  };
  const Case cases[] = {
      {"psql 15.14 reads the script restricted", BackupFamily::postgres, {15, false, 14, 0},
       {"--no-psqlrc", "--quiet", "--no-password", "--set=ON_ERROR_STOP=1",
        "--command=\\restrict K3y", "--file=-"}},
      {"MariaDB 10.11.8 in its sandbox", BackupFamily::mysql, {10, true, 11, 8},
       {"--default-character-set=utf8mb4", "--binary-mode", "--local-infile=0", "--sandbox", "--database=d"}},
      {"MariaDB 10.11.7 without", BackupFamily::mysql, {10, true, 11, 7},
       {"--default-character-set=utf8mb4", "--binary-mode", "--local-infile=0", "--database=d"}},
      {"MySQL 8.0.40 without its system command", BackupFamily::mysql, {8, false, 0, 40},
       {"--default-character-set=utf8mb4", "--binary-mode", "--local-infile=0", "--skip-system-command",
        "--database=d"}},
      {"MySQL 8.0.39 without", BackupFamily::mysql, {8, false, 0, 39},
       {"--default-character-set=utf8mb4", "--binary-mode", "--local-infile=0", "--database=d"}},
  };
  for (const auto& c : cases) {
    const auto connection = c.family == BackupFamily::mysql ? mysql_connection() : pg_connection();
    const auto command =
        restore_command(c.family, connection, c.tool, keyed, BackupFormat::plain, false, "/in");
    ASSERT_TRUE(command) << c.name;
    EXPECT_EQ(tail(command->args, c.family == BackupFamily::postgres ? 1 : 0),
              c.want_after_connection)
        << c.name;
  }
  // A psql that cannot be restricted reads no script at all.
  for (const ToolFacts& old : {ToolFacts{15, false, 13, 0, "15.13"}, ToolFacts{12, false, 22, 0, "12.22"}}) {
    const auto refused = restore_command(BackupFamily::postgres, pg_connection(), old, keyed,
                                         BackupFormat::plain, false, "/in");
    ASSERT_FALSE(refused) << old.word;
    EXPECT_EQ(refused.error().kind, ErrorKind::unsupported);
    EXPECT_EQ(refused.error().message,
              "psql " + old.word +
                  " runs the client commands a SQL script may hold (\\! runs a program on this "
                  "computer) and cannot be told to refuse them, so it restores no SQL script.");
    EXPECT_EQ(refused.error().action,
              "Restore it with psql 13.22, 14.19, 15.14, 16.10 or 17.6 or a later release of the "
              "same series, or with psql 18 or newer (choose it in Settings → Engines).");
  }
  // An archive needs no such guard: pg_restore runs no commands from it.
  EXPECT_TRUE(restore_command(BackupFamily::postgres, pg_connection(), {15, false, 13, 0}, keyed,
                              BackupFormat::custom, false, "/in"));
  // Without a key of the caller's, each run gets a fresh one.
  LoadOptions fresh;
  const auto one = restore_command(BackupFamily::postgres, pg_connection(), {16, false, 10, 0},
                                   fresh, BackupFormat::plain, false, "/in");
  const auto two = restore_command(BackupFamily::postgres, pg_connection(), {16, false, 10, 0},
                                   fresh, BackupFormat::plain, false, "/in");
  ASSERT_TRUE(one && two);
  EXPECT_TRUE(one->args[5].starts_with("--command=\\restrict ")) << one->args[5];
  EXPECT_NE(one->args[5], two->args[5]);
}

// The MySQL-family client reads a dump in the set it opens with where that
// set's characters may end in a backslash byte, as the server reads it;
// any other script in utf8mb4.
TEST(RestoreCommand, TheClientReadsADumpInTheSetItOpensWith) {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("cv_tool_command_" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  LoadOptions options;
  options.database = "d";
  const std::pair<std::string, std::string> cases[] = {
      {"-- MariaDB dump 10.19\n/*!40101 SET NAMES cp932 */;\n", "--default-character-set=cp932"},
      {"/*!40101 SET NAMES big5 */;\n", "--default-character-set=big5"},
      {"/*!40101 SET NAMES utf8mb4 */;\n", "--default-character-set=utf8mb4"},
      {"CREATE TABLE t (x int);\nSET NAMES gbk;\n", "--default-character-set=utf8mb4"},
  };
  for (const auto& [script, wanted] : cases) {
    SCOPED_TRACE(script);
    const std::filesystem::path path = folder / "dump.sql";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << script;
    const auto command = restore_command(BackupFamily::mysql, mysql_connection(), {10, true, 11, 8}, options,
                                         BackupFormat::plain, false, path.string());
    ASSERT_TRUE(command);
    EXPECT_EQ(tail(command->args, 0).front(), wanted);
  }
  std::filesystem::remove_all(folder);
}

// The run's mark is what the server shows of the tool's sessions, so that a
// stopped run's can be found: the PostgreSQL tools' application name, the
// MySQL-family client's first statement (the user lock); SingleStore's
// client gets none.
TEST(ToolSessionMark, TheMarkIsWhatTheServerShowsOfTheToolsSessions) {
  auto pg = pg_connection();
  pg.session_mark = "Corvalith restore 00ff00ff00ff00ff";
  ToolCommand pg_command;
  pg_tool_connection(pg_command, pg, 15, "shop");
  ASSERT_EQ(pg_command.args.size(), 1u);
  EXPECT_TRUE(pg_command.args[0].ends_with(" application_name='Corvalith restore 00ff00ff00ff00ff'"))
      << pg_command.args[0];

  struct Case {
    EngineKind engine;
    const char* want;  // the client group's last line; none: no mark
  } cases[] = {
      {EngineKind::mysql, "init-command=\"DO GET_LOCK('Corvalith restore 1', 0)\""},
      {EngineKind::mariadb,
       "init-command=\"BEGIN NOT ATOMIC DECLARE CONTINUE HANDLER FOR SQLEXCEPTION BEGIN END; DO "
       "GET_LOCK('Corvalith restore 1', 0); END\""},
      {EngineKind::singlestore, nullptr},
  };
  for (const Case& c : cases) {
    auto connection = mysql_connection();
    connection.engine = c.engine;
    connection.session_mark = "Corvalith restore 1";
    ToolCommand command;
    ASSERT_TRUE(mysql_tool_connection(command, connection, {10, true}));
    ASSERT_TRUE(command.config_text);
    const std::string& text = *command.config_text;
    if (c.want == nullptr) {
      EXPECT_EQ(text.find("init-command"), std::string::npos) << text;
      continue;
    }
    // In the client's group, which the dump tools do not read.
    EXPECT_TRUE(text.ends_with("\n[mysql]\nconnect-timeout=10\n" + std::string(c.want) + "\n")) << text;
  }

  // The MongoDB tools' application name.
  ToolConnection mongo;
  mongo.engine = EngineKind::mongodb;
  mongo.host = "127.0.0.1";
  mongo.port = 27017;
  mongo.ssl_mode = SslMode::disable;
  mongo.session_mark = "Corvalith restore 00ff00ff00ff00ff";
  ToolCommand mongo_command;
  mongo_tool_connection(mongo_command, mongo);
  ASSERT_TRUE(mongo_command.config_text);
  EXPECT_NE(mongo_command.config_text->find("?appName=Corvalith%20restore%2000ff00ff00ff00ff&"),
            std::string::npos)
      << *mongo_command.config_text;
}

// Every engine whose tools carry a mark has one given to each run; the
// marked sessions are ended where the engine can be asked to.
TEST(ToolSessionMark, EachFamilyThatCanCarryAMarkGetsOne) {
  for (const EngineKind engine : {EngineKind::postgres, EngineKind::greenplum, EngineKind::mysql,
                                  EngineKind::mariadb, EngineKind::mongodb}) {
    EXPECT_TRUE(marks_tool_sessions(engine)) << engine_kind_name(engine);
  }
  EXPECT_TRUE(ends_marked_sessions(EngineKind::postgres));
  EXPECT_TRUE(ends_marked_sessions(EngineKind::mariadb));
  EXPECT_FALSE(ends_marked_sessions(EngineKind::mongodb));
  EXPECT_FALSE(marks_tool_sessions(EngineKind::singlestore));
}

}  // namespace
}  // namespace cv::backup
