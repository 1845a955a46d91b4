// The system commands, the SQL text commands and SQL files, through the
// command table.
#include "app/commands/system.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "app/commands/command_test_util.hpp"
#include "core/engine/engine.hpp"
#include "core/json/value.hpp"
#include "core/sql/pretty.hpp"

namespace cv::app {
namespace {

using testing::CommandFixture;
using testing::show;

json::Value parsed(const CommandOutcome& outcome) {
  auto v = json::parse(outcome.json);
  EXPECT_TRUE(v.has_value()) << outcome.json;
  return v ? *v : json::Value();
}

std::string error_reply(ErrorKind kind, std::string_view message) {
  return serialize_error_reply(AppError::make(kind, message));
}

// The architecture is the build's own, which here is the machine's: the
// kernel's name for it, with the 32-bit variants folded.
std::string machine_arch() {
  utsname names{};
  if (uname(&names) != 0) return "unknown";
  const std::string machine = names.machine;
  if (machine == "i386" || machine == "i486" || machine == "i586" || machine == "i686") return "x86";
  if (machine.starts_with("armv")) return "arm";
  if (machine == "ppc64le" || machine == "ppc64") return "powerpc64";
  return machine;
}

TEST(AppInfo, AnswersTheFiveConstants) {
  CommandFixture commands;
  const std::string expected = R"({"name":"Corvalith","version":"0.3.2","os":"linux","arch":")" +
                               machine_arch() + R"(","license":"Proprietary"})";
  for (int i = 0; i < 2; ++i) {
    CommandOutcome outcome = commands.call("app_info");
    ASSERT_TRUE(outcome.ok);
    EXPECT_EQ(outcome.json, expected);
  }
}

class FixedFactory final : public EngineFactory {
 public:
  explicit FixedFactory(EngineKind kind) : kind_(kind) {}
  EngineKind kind() const override { return kind_; }
  Capabilities capabilities() const override {
    Capabilities caps;
    caps.explorer = true;
    caps.backup = kind_ == EngineKind::sqlite;
    return caps;
  }
  Result<ServerInfo> test_connection(const ConnectRequest&) const override {
    return std::unexpected(AppError::internal("not used"));
  }
  Result<std::shared_ptr<EngineSession>> connect(const ConnectRequest&) const override {
    return std::unexpected(AppError::internal("not used"));
  }

 private:
  EngineKind kind_;
};

TEST(ListEngines, EveryKindInOrderWithWhatItsFactoryCanDo) {
  EngineRegistry::Factories factories;
  factories[static_cast<std::size_t>(EngineKind::sqlite)] =
      std::make_shared<FixedFactory>(EngineKind::sqlite);
  factories[static_cast<std::size_t>(EngineKind::mysql)] =
      std::make_shared<FixedFactory>(EngineKind::mysql);
  testing::StateFixture fixture{EngineRegistry(factories)};
  Application app{fixture.state, nullptr, nullptr};

  CommandOutcome outcome = run_command(app, *find_command("list_engines"), "list_engines", "{}");
  ASSERT_TRUE(outcome.ok) << show(outcome);
  const json::Value rows = parsed(outcome);
  ASSERT_TRUE(rows.is_array());
  ASSERT_EQ(rows.as_array().size(), 26u);

  const auto names = engine_kind_names();
  for (std::size_t i = 0; i < rows.as_array().size(); ++i) {
    const json::Value& row = rows.as_array()[i];
    const std::string engine = row.find("engine")->as_string();
    SCOPED_TRACE(engine);
    EXPECT_EQ(engine, names[i]);
    std::vector<std::string> keys;
    for (const auto& member : row.as_object()) keys.push_back(member.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"engine", "name", "mark", "hue", "group", "language",
                                              "default_port", "summary", "versions", "priority",
                                              "available", "beta", "file_based", "capabilities"}));
    const bool registered = engine == "sqlite" || engine == "mysql";
    EXPECT_EQ(row.find("available")->as_bool(), registered);
    EXPECT_EQ(row.find("beta")->as_bool(), engine == "redshift" || engine == "dynamodb");
    EXPECT_EQ(row.find("file_based")->as_bool(), engine == "sqlite" || engine == "duckdb");
    EXPECT_EQ(row.find("default_port")->is_null(),
              engine == "sqlite" || engine == "duckdb" || engine == "bigquery");
    const json::Value& caps = *row.find("capabilities");
    ASSERT_EQ(caps.as_object().size(), 13u);
    EXPECT_EQ(caps.find("explorer")->as_bool(), registered);
    EXPECT_EQ(caps.find("backup")->as_bool(), engine == "sqlite");
  }
  EXPECT_EQ(rows.as_array()[0].find("summary")->as_string(), "5432 · SQL · v12–17");
}

TEST(KeychainStatus, AnswersTheSecretStoresStatus) {
  CommandFixture commands;  // the fixture keeps secrets in memory
  CommandOutcome outcome = commands.call("keychain_status");
  ASSERT_TRUE(outcome.ok);
  EXPECT_EQ(outcome.json, R"j({"available":true,"backend":"In-memory (tests)","detail":null})j");
}

TEST(SqlText, ParseFormatAndAnalyse) {
  CommandFixture commands;
  CommandOutcome url = commands.call("parse_url", R"({"url":"postgres://ann:p%40ss@db.example:5433/shop"})");
  ASSERT_TRUE(url.ok) << show(url);
  const json::Value parsed_url = parsed(url);
  EXPECT_EQ(parsed_url.find("password")->as_string(), "p@ss");
  EXPECT_EQ(parsed_url.find("name_suggestion")->as_string(), "shop@db.example");
  EXPECT_EQ(parsed_url.find("config")->find("port")->as_int(), 5433);
  EXPECT_TRUE(parsed_url.find("notes")->as_array().empty());
  // A TLS setting it cannot use is named in the reply.
  CommandOutcome redis = commands.call("parse_url", R"({"url":"rediss://h:6380/0?ssl_ca_certs=/k/ca.pem"})");
  ASSERT_TRUE(redis.ok) << show(redis);
  const json::Value parsed_redis = parsed(redis);
  ASSERT_EQ(parsed_redis.find("notes")->as_array().size(), 1u);
  EXPECT_TRUE(parsed_redis.find("notes")->as_array()[0].as_string().starts_with("The URL sets ssl_ca_certs=/k/ca.pem,"));

  CommandOutcome bad_url = commands.call("parse_url", R"({"url":"nope://x"})");
  EXPECT_FALSE(bad_url.ok);
  EXPECT_EQ(bad_url.json, error_reply(ErrorKind::invalid_input, "Unsupported URL scheme `nope`."));

  CommandOutcome formatted = commands.call("format_sql", R"({"sql":"select 1","flavor":{"postgres":null}})");
  ASSERT_TRUE(formatted.ok) << show(formatted);
  EXPECT_EQ(parsed(formatted).as_string(), pretty_print_sql("select 1", Flavor::postgres));

  CommandOutcome empty = commands.call("analyze_sql", R"({"sql":"","flavor":"postgres"})");
  ASSERT_TRUE(empty.ok);
  EXPECT_EQ(empty.json, "[]");
  CommandOutcome two = commands.call("analyze_sql", R"({"sql":"select 1; drop table t","flavor":"postgres"})");
  ASSERT_TRUE(two.ok) << show(two);
  EXPECT_EQ(two.json,
            R"([{"from":0,"to":8,"kind":"select","writes":false,"destructive":null,"has_params":false,"param_count":0},)"
            R"({"from":10,"to":22,"kind":"drop","writes":true,"destructive":"drop","has_params":false,"param_count":0}])");
}

// The text tools take up to 16 MiB and refuse one byte more before any
// work. Blanks keep the accepted cases cheap.
TEST(SqlText, FormatAndAnalyseRefuseTextsOverSixteenMebibytes) {
  constexpr std::size_t kLimit = std::size_t{16} << 20;
  struct Case {
    const char* command;
    std::size_t bytes;
    bool ok;
    std::string json;
  };
  const Case cases[] = {
      {"format_sql", kLimit, true, "\"\\n\""},
      {"analyze_sql", kLimit, true, "[]"},
      {"format_sql", kLimit + 1, false,
       error_reply(ErrorKind::invalid_input, "SQL text larger than 16 MiB cannot be formatted.")},
      {"analyze_sql", kLimit + 1, false,
       error_reply(ErrorKind::invalid_input, "SQL text larger than 16 MiB cannot be analysed.")},
  };
  CommandFixture commands;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.command << " " << c.bytes);
    const std::string args = R"({"sql":")" + std::string(c.bytes, ' ') + R"(","flavor":"postgres"})";
    CommandOutcome outcome = commands.call(c.command, args);
    EXPECT_EQ(outcome.ok, c.ok);
    EXPECT_EQ(outcome.json, c.json);
  }
}

struct SqlFileFixture : ::testing::Test {
  std::string path(const std::string& name) const { return (folder.path() / name).string(); }
  void write_bytes(const std::string& name, const std::string& bytes) const {
    std::ofstream(path(name), std::ios::binary) << bytes;
  }
  std::string args(const std::string& p) const { return R"({"path":)" + quoted(p) + "}"; }
  static std::string quoted(const std::string& text) {
    std::string out;
    json::append_quoted(out, text);
    return out;
  }
  testing::TempFolder folder;
  CommandFixture commands;
};

TEST_F(SqlFileFixture, APathNotFromTheDialogIsRefusedBeforeTheFileSystem) {
  for (std::string_view p : {"", "queries/a.sql", "./a.sql"}) {
    SCOPED_TRACE(p);
    const std::string expected =
        error_reply(ErrorKind::invalid_input, "Choose a file with the file dialog.");
    EXPECT_EQ(commands.call("read_sql_file", args(std::string(p))).json, expected);
    std::string write_args = R"({"path":)";
    json::append_quoted(write_args, p);
    write_args += R"(,"contents":"x"})";
    EXPECT_EQ(commands.call("write_sql_file", write_args).json, expected);
  }
}

TEST_F(SqlFileFixture, ReadsUtf8TextByteForByteUpToEightMegabytes) {
  write_bytes("bom.sql", "\xEF\xBB\xBFselect 1;\r\nselect 2;\r\n");
  CommandOutcome bom = commands.call("read_sql_file", args(path("bom.sql")));
  ASSERT_TRUE(bom.ok) << show(bom);
  EXPECT_EQ(parsed(bom).as_string(), "\xEF\xBB\xBFselect 1;\r\nselect 2;\r\n");

  write_bytes("limit.sql", std::string(kMaxSqlFileBytes, 'a'));
  CommandOutcome limit = commands.call("read_sql_file", args(path("limit.sql")));
  ASSERT_TRUE(limit.ok);
  EXPECT_EQ(parsed(limit).as_string().size(), kMaxSqlFileBytes);

  write_bytes("big.sql", std::string(kMaxSqlFileBytes + 1, 'a'));
  EXPECT_EQ(commands.call("read_sql_file", args(path("big.sql"))).json,
            error_reply(ErrorKind::invalid_input,
                        "SQL files larger than 8 MB cannot be opened in the editor."));

  write_bytes("latin1.sql", "select 'caf\xE9';");
  EXPECT_EQ(commands.call("read_sql_file", args(path("latin1.sql"))).json,
            error_reply(ErrorKind::invalid_input, "The file is not UTF-8 text."));

  EXPECT_EQ(commands.call("read_sql_file", args(folder.path().string())).json,
            error_reply(ErrorKind::storage,
                        "Cannot read " + folder.path().string() + ": Is a directory"));
  EXPECT_EQ(commands.call("read_sql_file", args(path("missing.sql"))).json,
            error_reply(ErrorKind::storage,
                        "Cannot read " + path("missing.sql") + ": No such file or directory"));
}

TEST_F(SqlFileFixture, WritesTheWholeTextInPlace) {
  write_bytes("a.sql", "a much longer earlier text");
  const std::string write_args = R"({"path":")" + path("a.sql") + R"(","contents":"select 1;\n","replace":true})";
  CommandOutcome written = commands.call("write_sql_file", write_args);
  ASSERT_TRUE(written.ok) << show(written);
  EXPECT_EQ(written.json, "null");
  std::ifstream in(path("a.sql"), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "select 1;\n");

  const std::string nowhere = path("no/such/folder/a.sql");
  EXPECT_EQ(commands.call("write_sql_file", R"({"path":")" + nowhere + R"(","contents":""})").json,
            error_reply(ErrorKind::storage,
                        "Cannot write " + nowhere + ": No such file or directory"));
}

// Only the path is refused for a NUL: the text of a script is data, kept
// byte for byte both ways.
TEST_F(SqlFileFixture, TextHoldingNulIsWrittenAndReadWhole) {
  const std::string write_args =
      R"({"path":)" + quoted(path("nul.sql")) + R"(,"contents":"a\u0000b"})";
  CommandOutcome written = commands.call("write_sql_file", write_args);
  ASSERT_TRUE(written.ok) << show(written);
  std::ifstream in(path("nul.sql"), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), std::string("a\0b", 3));
  CommandOutcome read = commands.call("read_sql_file", args(path("nul.sql")));
  ASSERT_TRUE(read.ok) << show(read);
  EXPECT_EQ(parsed(read).as_string(), std::string("a\0b", 3));
}

// A FIFO or device picked in the dialog: reading answers at once instead
// of waiting for a writer, and writing leaves the node as it was (as root,
// a write once replaced /dev/full with a regular file).
TEST_F(SqlFileFixture, FifosAndDevicesAreNeitherReadNorReplaced) {
  const std::string fifo = path("pipe.sql");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // Should the read wait on the FIFO after all, a late writer lets it end
  // (with an empty text) instead of hanging the test.
  std::atomic<bool> answered{false};
  std::thread late_writer([&] {
    for (int i = 0; i < 50 && !answered; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (answered) return;
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  });
  const CommandOutcome read = commands.call("read_sql_file", args(fifo));
  answered = true;
  late_writer.join();
  EXPECT_EQ(read.json, error_reply(ErrorKind::invalid_input, fifo + " is not a regular file."));

  for (const std::string& target : {fifo, std::string("/dev/full"), std::string("/dev/null")}) {
    SCOPED_TRACE(target);
    struct stat before {};
    ASSERT_EQ(::lstat(target.c_str(), &before), 0);
    std::string write_args = R"({"path":)";
    json::append_quoted(write_args, target);
    write_args += R"(,"contents":"select 1;"})";
    EXPECT_EQ(commands.call("write_sql_file", write_args).json,
              error_reply(ErrorKind::invalid_input, target + " is not a regular file."));
    struct stat after {};
    ASSERT_EQ(::lstat(target.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_rdev, before.st_rdev);
  }
  EXPECT_EQ(commands.call("read_sql_file", args("/dev/null")).json,
            error_reply(ErrorKind::invalid_input, "/dev/null is not a regular file."));
}

}  // namespace
}  // namespace cv::app
