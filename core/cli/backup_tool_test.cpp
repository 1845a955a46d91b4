/*
 * Checks tool discovery and tool runs end to end, with small shell scripts standing in for the
 * database clients and with real processes, pipes and loopback sockets. The discovery tests put
 * scripts that print a version banner on a private PATH and compare what discover_tool and
 * require_tool make of them. The run tests skip discovery: they hand run_tool a ready FoundTool
 * whose script writes what it received, or the pids of its children, into the test's folder, where
 * the test reads them back. Cancels, program ends and server answers come from helper threads,
 * forked copies and probe callbacks, so many checks rest on wall-clock bounds far below a script's
 * 30 second sleep. One test near the end uses the psql and MariaDB clients installed on the
 * machine.
 */
#include "core/cli/backup_tool.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "core/backup/script_guard.hpp"
#include "core/cli/cli_test_util.hpp"

namespace cv::cli {
namespace {

using backup::BackupFamily;
using backup::BackupTool;
using backup::ServerVersion;
using backup::ToolCommand;
using namespace std::chrono_literals;

// A file that cannot be opened reads as empty text, not as an error, so a script that never wrote
// its file shows up as a failed comparison with the expected text.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Members are initialised in the order they are declared: `tmp` has to come before the folders
// built from it, and those before the PATH that names them. The folders `bin` and `other` are
// searched ahead of /bin, which stays in for the commands the scripts call.
struct Discovery : ::testing::Test {
  testing::TempFolder tmp;
  std::filesystem::path bin = tmp.path() / "bin";
  std::filesystem::path other = tmp.path() / "other";
  testing::ScopedEnv path{"PATH", bin.string() + ":" + other.string() + ":/bin"};
  testing::ScopedEnv home{"HOME", std::nullopt};

  // The script prints its line whatever arguments it gets, so it answers --version too. The line
  // stands between single quotes in the shell, so it must not contain one itself.
  void tool(const std::filesystem::path& folder, const std::string& name,
            const std::string& version_line) {
    testing::write_script(folder, name, "echo '" + version_line + "'");
  }
};

// Covers the choice between several copies, first with a known server version and then without
// one.
TEST_F(Discovery, TheCopyThatSuitsTheServerIsChosen) {
  // The installed copies (the services' client is 15) take part too.
  tool(bin, "pg_dump", "pg_dump (PostgreSQL) 15.4");
  tool(other, "pg_dump", "pg_dump (PostgreSQL) 97.1");
  std::filesystem::create_directories(tmp.path() / "third");
  tool(tmp.path() / "third", "pg_dump", "pg_dump (PostgreSQL) 16.2");
  // Replaces the fixture's PATH for the rest of this test. The best match for server 16 lies in
  // the last folder, so a search that stopped at the first hit would answer 15.4.
  testing::ScopedEnv three("PATH", bin.string() + ":" + other.string() + ":" +
                                       (tmp.path() / "third").string());
  // Of 15.4, 97.1 and 16.2 the expected copy is 16.2: 15.4 is older than the server, and 97.1 is
  // the newest but further from it.
  const auto for16 = discover_tool(std::nullopt, BackupTool::pg_dump, EngineKind::postgres,
                                   ServerVersion{16, 0, false, false});
  EXPECT_EQ(for16.info.version, "16.2");
  EXPECT_FALSE(for16.info.custom);
  // Server 98 is above each of the three copies, so the nearest one below it, 97.1, is taken
  // instead of reporting that none fits.
  const auto for18 = discover_tool(std::nullopt, BackupTool::pg_dump, EngineKind::postgres,
                                   ServerVersion{98, 0, false, false});
  EXPECT_EQ(for18.info.version, "97.1");

  // Without a server version: the engine's flavour first, then the newest.
  // Newer than any copy a machine has, so installed copies lose.
  tool(bin, "mysqldump", "mysqldump  Ver 98.0.36 for Linux");
  // This banner holds two numbers. The version is the one after Distrib, 99.11.6-MariaDB, and not
  // the 10.19 after Ver.
  tool(other, "mariadb-dump", "mariadb-dump  Ver 10.19 Distrib 99.11.6-MariaDB, for debian");
  // The copy with the lower number wins here: 98.0.36 is of the engine's own flavour, 99.11.6 is
  // MariaDB's. Ranking by number first would turn this round.
  EXPECT_EQ(discover_tool(std::nullopt, BackupTool::mysqldump, EngineKind::mysql, std::nullopt)
                .info.version,
            "98.0.36");
  // The tool asked for is still mysqldump, yet the file found is named mariadb-dump: the search
  // knows both names of the tool.
  const auto maria =
      discover_tool(std::nullopt, BackupTool::mysqldump, EngineKind::mariadb, std::nullopt);
  EXPECT_EQ(maria.info.version, "99.11.6-MariaDB");
  ASSERT_TRUE(maria.tool_version);
  EXPECT_TRUE(maria.tool_version->mariadb);
}

// Walks through the ways a discovery can come to nothing. Each one is read from `info.error`,
// since discover_tool itself has no failing result.
TEST_F(Discovery, FailuresAreReportedInTheResult) {
  const auto missing =
      discover_tool(std::nullopt, BackupTool::mongorestore, EngineKind::mongodb, std::nullopt);
  // PATH still ends in /bin, so a machine that has the real tool would find it and the "not found"
  // case could not be shown.
  if (missing.info.path) GTEST_SKIP() << "mongorestore is installed on this machine";
  EXPECT_EQ(missing.info.error, "mongorestore was not found.");
  // The same search through require_tool: the text of `info.error` becomes the message of a
  // not_found error, and the install hint its action.
  const auto required =
      require_tool(std::nullopt, BackupTool::mongorestore, EngineKind::mongodb, std::nullopt);
  ASSERT_FALSE(required);
  EXPECT_EQ(required.error().kind, ErrorKind::not_found);
  EXPECT_EQ(required.error().message, "mongorestore was not found.");
  EXPECT_EQ(required.error().action,
            std::string(backup::tool_install_hint(BackupTool::mongorestore)));

  // Ends with success but prints nothing, so the exit status alone does not make it a usable copy.
  testing::write_script(bin, "mongorestore", "exit 0");
  // A custom path of blanks counts as none given: `custom` stays false and the search of PATH
  // finds the script in `bin`.
  const auto silent = discover_tool("   ", BackupTool::mongorestore, EngineKind::mongodb, std::nullopt);
  EXPECT_FALSE(silent.info.custom);
  EXPECT_EQ(silent.info.error,
            (bin / "mongorestore").string() + ": It printed no version; is it the right program?");

  // A custom path that names no file is reported as it was typed, with `custom` set. It does not
  // fall back to a search of PATH.
  const auto relative = discover_tool("bin/psql", BackupTool::psql, EngineKind::postgres, std::nullopt);
  EXPECT_TRUE(relative.info.custom);
  EXPECT_EQ(relative.info.error, "bin/psql is not a file.");

  // A version printed with a failing status is accepted; a custom path
  // is the only candidate.
  testing::write_script(other, "mine", "echo 'psql (PostgreSQL) 15.2'; exit 3");
  // The file is called "mine", so the psql in its banner is what identifies it, not its file name.
  // The exit status 3 does not matter once a version was printed.
  const auto custom = discover_tool((other / "mine").string(), BackupTool::psql,
                                    EngineKind::postgres, std::nullopt);
  EXPECT_TRUE(custom.info.custom);
  EXPECT_EQ(custom.info.version, "15.2");

  // Mode 0644 has no execute bit, so the file is found but cannot be started. The error must name
  // it with "Cannot run it" instead of claiming that the tool was not found.
  testing::write_script(bin, "mongodump", "echo 'mongodump version: 100.9.0'", 0644);
  const auto unrunnable =
      discover_tool(std::nullopt, BackupTool::mongodump, EngineKind::mongodb, std::nullopt);
  ASSERT_TRUE(unrunnable.info.error);
  // Compared only up to the colon, because the reason after it is the system's own text.
  EXPECT_TRUE(unrunnable.info.error->starts_with((bin / "mongodump").string() + ": Cannot run it: "))
      << *unrunnable.info.error;
}

// A chosen program must name the tool it stands for: the version check
// alone lets any program that prints a number through.
TEST_F(Discovery, ACustomProgramThatIsNotTheToolIsRefused) {
  // One banner a chosen program may print, and the version that must be read from it.
  struct Case {
    const char* name;
    BackupTool tool;
    const char* banner;
    std::optional<std::string> version;  // none: refused as not the tool
  };
  // The refused rows all print a number, so the name decides; "notmongodump" shows that it must
  // stand as a word of its own. The accepted rows show that a MariaDB name may stand for the MySQL
  // one and that a folder may precede it. Where a banner holds two numbers, the one marked MariaDB
  // is the version: 10.11.6-MariaDB, not 15.1.
  const Case cases[] = {
      {"coreutils true", BackupTool::mysqldump, "true (GNU coreutils) 9.1", std::nullopt},
      {"the dump tool in place of the client", BackupTool::mysql,
       "mysqldump  Ver 8.0.36 for Linux", std::nullopt},
      {"pg_dump in place of psql", BackupTool::psql, "pg_dump (PostgreSQL) 16.2", std::nullopt},
      {"a name inside another word", BackupTool::mongodump, "notmongodump version: 100.9.0",
       std::nullopt},
      {"mysqldump", BackupTool::mysqldump, "mysqldump  Ver 8.0.36 for Linux", "8.0.36"},
      {"mariadb-dump for mysqldump", BackupTool::mysqldump,
       "mariadb-dump from 11.4.2-MariaDB, client 10.19 for debian-linux-gnu", "11.4.2-MariaDB"},
      {"the client by its full path", BackupTool::mysql,
       "/opt/mariadb/bin/mariadb  Ver 15.1 Distrib 10.11.6-MariaDB, for debian", "10.11.6-MariaDB"},
      {"pg_restore", BackupTool::pg_restore, "pg_restore (PostgreSQL) 16.2", "16.2"},
      {"mongodump", BackupTool::mongodump, "mongodump version: 100.9.4", "100.9.4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round writes the same file anew, so after the loop it still prints the last row's
    // mongodump banner.
    const auto path = testing::write_script(other, "chosen", std::string("echo '") + c.banner + "'");
    // The engine is mysql in every round, also for the PostgreSQL and MongoDB tools and the
    // MariaDB copies: a custom program is judged by the tool asked for, not by the engine's
    // flavour.
    const auto found = discover_tool(path.string(), c.tool, EngineKind::mysql, std::nullopt);
    EXPECT_TRUE(found.info.custom);
    // Both sides are optional, so for a refused row this also checks that no version is reported.
    EXPECT_EQ(found.info.version, c.version);
    if (c.version) {
      EXPECT_EQ(found.info.path, path.string());
      EXPECT_FALSE(found.info.error);
    } else {
      // A refused program leaves no path in the result, so the interface is not shown a chosen
      // copy next to the error.
      EXPECT_FALSE(found.info.path);
      EXPECT_EQ(found.info.error,
                fmt::format("{} is not {}.", path.string(), backup::backup_tool_name(c.tool)));
    }
  }
  // Relies on the banner the last round left behind: the file now says mongodump, so asking for
  // psql is refused, this time as an error with the same text.
  const auto required = require_tool((other / "chosen").string(), BackupTool::psql,
                                     EngineKind::postgres, std::nullopt);
  ASSERT_FALSE(required);
  EXPECT_EQ(required.error().kind, ErrorKind::not_found);
  EXPECT_EQ(required.error().message, (other / "chosen").string() + " is not psql.");
}

TEST_F(Discovery, ControlCharactersOfTheBannerAreEscaped) {
  // The shell's printf turns \a into a bell byte directly behind the number. The version runs up
  // to the next space, so the byte belongs to it and must come out as the four visible characters
  // \x07.
  const auto path = testing::write_script(other, "chosen", "printf 'mysqldump  Ver 8.0.36\\a for Linux\\n'");
  const auto found = discover_tool(path.string(), BackupTool::mysqldump, EngineKind::mysql,
                                   std::nullopt);
  EXPECT_EQ(found.info.version, "8.0.36\\x07");
}

// The script adds a line to "runs" at each start, so that file counts the probes. It lies outside
// the folders on PATH and can be reached through the two links alone.
TEST_F(Discovery, OneProgramReachedThroughTwoLinksIsProbedOnce) {
  testing::write_script(tmp.path(), "real", "echo x >> '" + (tmp.path() / "runs").string() +
                                                "'; echo 'mongodump version: 100.9.1'");
  std::filesystem::create_directories(bin);
  std::filesystem::create_directories(other);
  std::filesystem::create_symlink(tmp.path() / "real", bin / "mongodump");
  std::filesystem::create_symlink(tmp.path() / "real", other / "mongodump");
  const auto info =
      discover_tool(std::nullopt, BackupTool::mongodump, EngineKind::mongodb, std::nullopt);
  // The path reported is the first link as found on PATH, not the file it points to.
  EXPECT_EQ(info.info.path, (bin / "mongodump").string());
  EXPECT_EQ(read_file(tmp.path() / "runs"), "x\n");
}

// Gone or a zombie waiting for its new parent to reap it.
bool gone(pid_t pid) {
  // A killed process takes a moment to disappear, so this looks up to 50 times, 20 ms apart: about
  // one second before it counts as alive.
  for (int i = 0; i < 50; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    // The process name stands in parentheses and may itself hold spaces or a closing one, hence
    // the search from the end. The state letter is two characters on: in "123 (sleep) Z 1" the
    // parenthesis is at 10 and the Z at 12.
    const auto close = text.rfind(')');
    if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z') {
      return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Base of the run tests. googletest builds a new fixture for each test, so the cancel flag starts
// out false; it is shared, and helper threads set it to cancel a run.
struct Runner : ::testing::Test {
  testing::TempFolder tmp;
  JobContext job{std::make_shared<std::atomic<bool>>(false), nullptr};

  // Builds by hand what discovery would have answered. The tool is psql at 15.4 whatever the
  // script does, which is why errors below begin with "psql 15.4" even for a MySQL command. Each
  // call writes the same file, so a later script replaces the earlier one.
  FoundTool program(const std::string& body) {
    FoundTool found;
    found.info.tool = BackupTool::psql;
    found.program = testing::write_script(tmp.path(), "tool", body);
    found.info.path = found.program.string();
    found.info.version = "15.4";
    return found;
  }
};

TEST_F(Runner, OptionFileEnvironmentAndInputReachTheTool) {
  // Set in the test's own environment, from which the tool's is made: it must not reach the
  // script.
  testing::ScopedEnv dropped("MYSQL_PWD", "leak");
  // What psql would read a script in, and server settings for the run.
  testing::ScopedEnv encoding("PGCLIENTENCODING", "SJIS");
  testing::ScopedEnv options("PGOPTIONS", "-c default_transaction_read_only=on");
  const auto seen = tmp.path() / "seen";
  // The script strips the option's name from its first argument to get the file's path, then
  // records in turn the file's mode (-L follows the /dev/fd link), its text, four environment
  // variables with the second argument, and its standard input.
  const auto info = program("f=\"${1#--defaults-extra-file=}\"; stat -L -c %a \"$f\" > '" +
                            seen.string() + "'; cat \"$f\" >> '" + seen.string() +
                            "'; echo \"[$MYSQL_PWD][$PGCLIENTENCODING][$PGOPTIONS][$X]$2\" >> '" + seen.string() +
                            "'; cat >> '" + seen.string() + "'");
  const auto input = tmp.path() / "in.sql";
  std::ofstream(input) << "select 1;\n";
  ToolCommand command;
  command.config_option = "--defaults-extra-file=";
  command.config_text = "[client]\nuser=\"u\"\n";
  command.args = {"--arg"};
  command.env = {{"X", "y"}};
  command.stdin_file = input.string();
  command.warnings = {"noted"};
  const auto outcome = run_tool(command, info, job, std::nullopt);
  ASSERT_TRUE(outcome) << outcome.error().message;
  // Read from the left: mode 600, the option file's text, three dropped variables as empty
  // brackets, X as the command set it, then --arg in second place, which shows that the option
  // file comes first, and last the input file.
  EXPECT_EQ(read_file(seen), "600\n[client]\nuser=\"u\"\n[][][][y]--arg\nselect 1;\n");
  EXPECT_EQ(outcome->tool, "psql 15.4");
  // Counts the input fed to the tool: "select 1;" and its line break are 10 bytes.
  EXPECT_EQ(outcome->bytes, 10u);
  EXPECT_EQ(outcome->warnings, std::vector<std::string>{"noted"});
  // The option file is gone after the run.
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::temp_directory_path())) {
    // The prefix is tested first, so files of other programs in the shared temporary folder are
    // not opened.
    EXPECT_FALSE(entry.path().filename().string().starts_with("corvalith-") &&
                 read_file(entry.path()) == "[client]\nuser=\"u\"\n");
  }
}

// psql reads a plain script restricted by our own key, so the pair that
// pg_dump writes around its statements reaches it as blank lines.
TEST_F(Runner, APsqlScriptReachesTheToolWithoutTheDumpsOwnPair) {
  const auto seen = tmp.path() / "seen";
  const auto info = program("cat > '" + seen.string() + "'");
  const auto input = tmp.path() / "dump.sql";
  // Five lines, with the pair on the second and the last.
  const std::string script = "--\n\\restrict Zk9\n\nselect 1;\n\\unrestrict Zk9\n";
  std::ofstream(input) << script;
  ToolCommand command;
  command.stdin_file = input.string();
  command.psql_script = true;
  const auto outcome = run_tool(command, info, job, std::nullopt);
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(read_file(seen), "--\n\n\nselect 1;\n\n");
  // Counts the bytes of the file, 44, and not the 16 that are left after the filter, so the number
  // can be held against the file's size.
  EXPECT_EQ(outcome->bytes, script.size());

  // Without the flag the same file goes through byte for byte. The script's redirection empties
  // "seen" first, so the earlier run leaves nothing in it.
  command.psql_script = false;
  ASSERT_TRUE(run_tool(command, info, job, std::nullopt));
  EXPECT_EQ(read_file(seen), script);
}

TEST_F(Runner, AFailureIsClassifiedAndThePasswordMaskedInEveryForm) {
  // The line holds the password twice, as it is and percent-encoded as it would stand in a
  // connection address.
  const auto info = program(
      "echo 'psql: error: password authentication failed for sec ret and sec%20ret' >&2; exit 2");
  ToolCommand command;
  command.family = BackupFamily::postgres;
  const auto result = run_tool(command, info, job, "sec ret");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ErrorKind::auth);
  // The line's own "psql: " is gone, since the message already starts with the tool's name.
  EXPECT_EQ(result.error().message,
            "psql 15.4 failed (exit code 2): error: password authentication failed for *** and ***");
  // The detail carries the tool's lines too and is masked just as the message is.
  EXPECT_EQ(result.error().detail->find("sec"), std::string::npos);
}

TEST_F(Runner, ControlCharactersOfTheOutputNeverReachTheError) {
  const auto info = program(
      "printf 'mysqldump: Got error: 1045: Access denied\\a\\n\\033[1mtail\\033[0m\\tline\\n' >&2; "
      "exit 2");
  ToolCommand command;
  command.family = BackupFamily::mysql;
  const auto result = run_tool(command, info, job, std::nullopt);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ErrorKind::auth);
  // Here the line's own "mysqldump: " stays: the run's tool is psql, so that prefix does not
  // repeat it.
  EXPECT_EQ(result.error().message,
            "psql 15.4 failed (exit code 2): mysqldump: Got error: 1045: Access denied\\x07");
  // The bell and escape bytes become visible text and the tab a space, while the break between the
  // two lines is kept. The message above holds the error line alone.
  EXPECT_EQ(result.error().detail,
            "mysqldump: Got error: 1045: Access denied\\x07\n\\x1B[1mtail\\x1B[0m line");
}

// A tool that writes without line breaks is read in bounded memory: its
// line keeps a marked head (once it was held whole, hundreds of megabytes),
// and the lines after it are read as usual.
TEST_F(Runner, AnEndlessLineOfTheToolIsNotHeld) {
  // 134217728 bytes are 128 MiB in a single line on standard error, followed by an ordinary error
  // line that must still be found.
  const auto info = program(
      "head -c 134217728 /dev/zero | tr '\\0' x >&2; echo >&2; "
      "echo 'psql: error: connection lost' >&2; exit 2");
  ToolCommand command;
  command.family = BackupFamily::postgres;
  // ru_maxrss is the highest memory use the process has had so far, so the difference of the two
  // readings is how far the run raised that peak.
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  const auto result = run_tool(command, info, job, std::nullopt);
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "psql 15.4 failed (exit code 2): error: connection lost");
  ASSERT_TRUE(result.error().detail);
  // The long line ends in a mark where it was cut, and the next line follows directly behind it.
  EXPECT_NE(result.error().detail->find(std::string(64, 'x') + "\xE2\x80\xA6\npsql: error"),
            std::string::npos);
  // Linux gives the peak in KiB, so the bound is 64 MiB: half of the line, which could not be met
  // if it were held whole.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024);
}

TEST_F(Runner, ErrorLinesOfASuccessfulRunBecomeWarnings) {
  // psql by default goes on after a failed statement and still exits with 0. The run then counts
  // as done, and the warning is what tells the user about the error.
  const auto info = program("echo 'psql:x:1: ERROR:  relation exists' >&2; exit 0");
  ToolCommand command;
  command.family = BackupFamily::postgres;
  const auto outcome = run_tool(command, info, job, std::nullopt);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->warnings, std::vector<std::string>{"psql:x:1: ERROR:  relation exists"});
}

TEST_F(Runner, ACancelKillsTheWholeGroupAndRemovesTheOptionFile) {
  const auto pids = tmp.path() / "pids";
  // Starts a child of its own and writes down its pid, copies the option file, adds the path it
  // was given, and waits. Killing the tool's process alone would leave the sleep behind.
  const auto info = program("sleep 30 & echo $! > '" + pids.string() + "'; cp \"${1#--config=}\" '" +
                            (tmp.path() / "copy").string() + "'; echo \"${1#--config=}\" >> '" +
                            pids.string() + "'; wait");
  ToolCommand command;
  command.config_option = "--config=";
  command.config_text = "uri: \"x\"\n";
  // run_tool blocks this thread, so the cancel comes from another. The 600 ms give the script time
  // to write its files first.
  std::thread canceller([&] {
    std::this_thread::sleep_for(600ms);
    job.cancel->store(true);
  });
  const auto started = std::chrono::steady_clock::now();
  const auto result = run_tool(command, info, job, std::nullopt);
  canceller.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ErrorKind::cancelled);
  EXPECT_EQ(result.error().message, "Cancelled.");
  // The script would take 30 seconds, so an end this early can come only from the cancel.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  std::ifstream in(pids);
  pid_t child = 0;
  std::string option_path;
  in >> child >> option_path;
  ASSERT_GT(child, 0);
  EXPECT_TRUE(gone(child)) << "the tool's own child survived";
  // The option file lies in no folder, so none stays after the cancel.
  EXPECT_EQ(option_path, "/dev/fd/3");
  EXPECT_EQ(read_file(tmp.path() / "copy"), "uri: \"x\"\n");

  job.cancel->store(true);
  // A run started with the flag already set gives another message than one cancelled on its way.
  const auto before = run_tool(command, info, job, std::nullopt);
  EXPECT_EQ(before.error().message, "The transfer was cancelled.");
}

// A stopped run ends its tool's server work once the tool and its children
// are gone, and says so when it could not; a tool that ends by itself has
// ended its sessions itself.
TEST_F(Runner, AStoppedRunEndsItsServerWorkAfterItsTool) {
  // `ended` is what the callback answers and `asked` whether it must be called at all. `message`
  // is null where the full text is not compared.
  struct Case {
    const char* name;
    const char* body;
    bool cancel;
    Result<void> ended;
    bool asked;
    const char* message;
  };
  // In the third row the script kills its own shell with signal 9 and leaves its child behind: a
  // tool that dies of a signal counts as stopped although nobody cancelled. The last two rows exit
  // by themselves, with 3 and 0, and must not lead to a call.
  const Case cases[] = {
      {"cancelled, ended", "sleep 30 & echo $! > \"$PIDS\"; wait", true, {}, true, "Cancelled."},
      {"cancelled, not reached", "sleep 30 & echo $! > \"$PIDS\"; wait", true,
       std::unexpected(AppError::network("Connection refused")), true,
       "Cancelled. Its work on the server may still run until the server ends it."},
      {"killed by another", "sleep 30 & echo $! > \"$PIDS\"; kill -9 $$", false,
       std::unexpected(AppError::timeout("no answer")), true, nullptr},
      {"failed by itself", "echo $$ > \"$PIDS\"; exit 3", false, {}, false, nullptr},
      {"done", "echo $$ > \"$PIDS\"; exit 0", false, {}, false, nullptr},
  };
  const auto pids = tmp.path() / "pids";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The canceller waits for this file to appear, so one left from the round before would let it
    // cancel too early.
    std::filesystem::remove(pids);
    // The flag is shared by all rounds, and the cancelled ones leave it set.
    job.cancel->store(false);
    const auto info = program(std::string("PIDS='") + pids.string() + "'; " + c.body);
    std::atomic<bool> asked{false};
    std::atomic<bool> child_gone_when_asked{false};
    // Looks at the child at the moment of the call, because the order is what counts: a tool still
    // alive could send more work after its sessions were ended. The result is stored here and
    // checked once the run has returned.
    const ServerSessionsEnd end = [&]() -> Result<void> {
      asked = true;
      std::ifstream in(pids);
      pid_t child = 0;
      in >> child;
      child_gone_when_asked = child > 0 && gone(child);
      return c.ended;
    };
    std::thread canceller;
    if (c.cancel) {
      canceller = std::thread([&] {
        // Waits up to 200 times 20 ms, about 4 seconds, and then cancels anyway, so a script that
        // never starts cannot leave the run without an end.
        for (int i = 0; i < 200 && !std::filesystem::exists(pids); ++i) std::this_thread::sleep_for(20ms);
        job.cancel->store(true);
      });
    }
    const auto result = run_tool(ToolCommand{}, info, job, std::nullopt, {}, end);
    if (canceller.joinable()) canceller.join();
    EXPECT_EQ(asked.load(), c.asked);
    if (c.asked) EXPECT_TRUE(child_gone_when_asked.load()) << "asked while the tool still ran";
    if (c.cancel) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind, ErrorKind::cancelled);
      EXPECT_EQ(result.error().message, c.message);
      // Compares two truth values: the error carries the code exactly when the callback failed.
      EXPECT_EQ(result.error().code == std::string(kToolWorkLeftCode), !c.ended.has_value());
    } else if (c.asked) {
      ASSERT_FALSE(result);
      // A run that was not cancelled has no code for this; the sentence at the end of its message
      // is the sign.
      EXPECT_TRUE(result.error().message.ends_with(kToolWorkMayRun)) << result.error().message;
    }
  }
}

TEST_F(Runner, TheProgramsEndTakesEveryRunningToolAndItsChildrenAlong) {
  const auto pids = tmp.path() / "pids";
  const auto info = program("sleep 30 & echo $! > '" + pids.string() + "'; wait");
  std::atomic<std::size_t> killed{0};
  // run_tool holds this thread until the tool ends, so kill_running_tools is called from a second
  // one, as it would be at a program's end.
  std::thread ending([&] {
    // Once the tool has written its child's pid, it and its group are running.
    for (int i = 0; i < 200 && !std::filesystem::exists(pids); ++i) std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(100ms);
    killed = kill_running_tools();
  });
  const auto started = std::chrono::steady_clock::now();
  const auto result = run_tool(ToolCommand{}, info, job, std::nullopt);
  ending.join();
  // Groups are counted, not processes: the script and its sleep make one.
  EXPECT_EQ(killed.load(), 1u);
  ASSERT_FALSE(result) << "a killed tool is no success";
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  std::ifstream in(pids);
  pid_t child = 0;
  in >> child;
  ASSERT_GT(child, 0);
  EXPECT_TRUE(gone(child)) << "the tool's own child outlived the program's end";
  // The finished run must have taken its group off the list. A number left there could later
  // belong to a foreign group, which would then be killed.
  EXPECT_EQ(kill_running_tools(), 0u) << "a finished run leaves no group behind";
}

TEST_F(Runner, AProgramKilledOutrightTakesItsToolAndTheToolsChildrenAlong) {
  // The program is a forked copy of this one that runs a tool and is then
  // killed, so neither a cancel nor the program's own end can stop the tool.
  // Its orphans come to this process, not to an init that may end them.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const auto pids = tmp.path() / "pids";
  // Both pids go to a file with another name that is then renamed. The rename happens in one step,
  // so once the file exists under its final name it is complete.
  const auto info = program("sleep 30 & echo \"$$ $!\" > '" + pids.string() + ".new'; mv '" +
                            pids.string() + ".new' '" + pids.string() + "'; wait");
  // The copy leaves through _exit: it runs no destructors of the fixture, whose folder this
  // process still uses, and does not go on with the other tests.
  const pid_t runner = ::fork();
  ASSERT_GE(runner, 0);
  if (runner == 0) {
    (void)run_tool(ToolCommand{}, info, job, std::nullopt);
    ::_exit(0);
  }
  // Up to 250 times 20 ms, about 5 seconds. SIGKILL cannot be caught, so the copy gets no chance
  // to clean up after its tool.
  for (int i = 0; i < 250 && !std::filesystem::exists(pids); ++i) std::this_thread::sleep_for(20ms);
  ::kill(runner, SIGKILL);
  ::waitpid(runner, nullptr, 0);
  std::ifstream in(pids);
  pid_t tool = 0;
  pid_t child = 0;
  in >> tool >> child;
  ASSERT_GT(tool, 0) << "the tool never ran";
  ASSERT_GT(child, 0);
  // Both answers are kept and checked at the very end, so a failed check does not skip the
  // cleaning up in between.
  const bool tool_gone = gone(tool);
  const bool child_gone = gone(child);
  // Left running, they would hold this test's folder for 30 seconds.
  if (!tool_gone) ::kill(tool, SIGKILL);
  if (!child_gone) ::kill(child, SIGKILL);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  // The orphans this process took in, the tool's and the watcher's.
  for (const pid_t orphan : {tool, child}) ::waitpid(orphan, nullptr, 0);
  // Reaps whatever other orphans have ended, without waiting for one that still runs.
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  EXPECT_TRUE(tool_gone) << "the tool outlived the program";
  EXPECT_TRUE(child_gone) << "the tool's own child outlived the program";
}

TEST_F(Runner, AToolThatStopsReadingIsReportedWithoutASignal) {
  const auto input = tmp.path() / "big.sql";
  {
    // The inner block closes the stream, so all 4 MiB are in the file before the run reads it.
    // That is far more than a pipe holds, so the tool is gone while most of it is still unsent.
    std::ofstream out(input);
    out << std::string(4 * 1024 * 1024, 'x');
  }
  // The process must survive the broken pipe the tool leaves behind.
  struct sigaction old {};
  // With the default action a write to a pipe nobody reads would kill this whole process. Setting
  // it here shows that run_tool copes without the program ignoring the signal.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, &old);
  ToolCommand command;
  command.stdin_file = input.string();
  // The script exits with 0 after 10 bytes. The run must fail all the same, or a restore cut short
  // would pass for a complete one.
  const auto quits = run_tool(command, program("head -c 10 > /dev/null; exit 0"), job, std::nullopt);
  ::sigaction(SIGPIPE, &old, nullptr);
  ASSERT_FALSE(quits);
  EXPECT_EQ(quits.error().kind, ErrorKind::server);
  // How much was sent before the pipe broke varies from run to run, so the text is compared on
  // both sides of that number.
  EXPECT_TRUE(quits.error().message.starts_with("psql stopped reading " + input.string() + " after "))
      << quits.error().message;
  EXPECT_TRUE(quits.error().message.ends_with(" of 4194304 bytes.")) << quits.error().message;

  // A folder given as a plain input is refused before any tool runs.
  command.stdin_file = tmp.path().string();
  // The script would create "ran", so its absence shows that no tool was started.
  const auto folder = run_tool(command, program("touch '" + (tmp.path() / "ran").string() + "'"),
                               job, std::nullopt);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().kind, ErrorKind::storage);
  EXPECT_TRUE(folder.error().message.starts_with("Cannot read " + tmp.path().string() + ": "))
      << folder.error().message;
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "ran"));
}

// ---- the silence watch ----

// A probe that answers `answer` each time and counts the times it is asked.
struct CountedProbe {
  // Shared with the probe, which may still be running after the run has returned and must not
  // count into memory that is gone.
  std::shared_ptr<std::atomic<int>> asked = std::make_shared<std::atomic<int>>(0);
  // Sets the probe and its limit and leaves `first` and `connect` empty, so silence past the limit
  // is the sole thing that can end the run.
  SilenceWatch watch(std::function<Result<void>()> answer, std::chrono::milliseconds limit) const {
    return SilenceWatch{[asked = asked, answer = std::move(answer)] {
                          ++*asked;
                          return answer();
                        },
                        limit, std::nullopt, std::nullopt};
  }
};

// A tool silent after its first line, whose server does not answer, is
// stopped once the silence has lasted the limit and the probe went
// unanswered, with its whole group and with the server named.
TEST_F(Runner, ASilentToolWhoseServerDoesNotAnswerIsStopped) {
  struct Case {
    const char* name;
    AppError unanswered;
  };
  const Case cases[] = {
      {"no answer in time", AppError::timeout("timeout expired")},
      {"not reachable", AppError::network("Connection refused")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto pids = tmp.path() / "pids";
    std::filesystem::remove(pids);
    // Writes one line and then goes still, so the silence counts from that line and not from a
    // tool that never said anything.
    const auto info = program("sleep 30 & echo $! > '" + pids.string() +
                              "'; echo 'pg_dump: reading tables' >&2; wait");
    const CountedProbe probe;
    const auto started = std::chrono::steady_clock::now();
    const auto result = run_tool(ToolCommand{}, info, job, std::nullopt,
                                 probe.watch([&] { return Result<void>(std::unexpected(c.unanswered)); }, 600ms));
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ErrorKind::timeout);
    EXPECT_EQ(result.error().code, std::string(kToolSilenceCode));
    // The silence there was, the watch's span and the probe, in whole seconds.
    const std::string lead = "The server stopped answering: psql made no progress for ";
    ASSERT_TRUE(result.error().message.starts_with(lead)) << result.error().message;
    // stoi stops at the space after the number, so "1 s and a new connection" gives 1.
    const int silent = std::stoi(result.error().message.substr(lead.size()));
    // The limit is 600 ms, so a silence cut down to whole seconds could read as 0.
    EXPECT_GE(silent, 1) << result.error().message;
    // The silence cannot have lasted longer than the run did, rounded up to a full second.
    EXPECT_LE(silent, std::chrono::ceil<std::chrono::seconds>(took).count()) << result.error().message;
    EXPECT_NE(result.error().message.find(" s and a new connection to the server got no answer"), std::string::npos)
        << result.error().message;
    EXPECT_TRUE(result.error().message.ends_with("psql was stopped.")) << result.error().message;
    EXPECT_EQ(result.error().detail, c.unanswered.message);
    // One unanswered probe is enough; the run does not ask again before it gives up.
    EXPECT_EQ(probe.asked->load(), 1);
    EXPECT_GE(took, 600ms);
    EXPECT_LT(took, 3s);
    std::ifstream in(pids);
    pid_t child = 0;
    in >> child;
    ASSERT_GT(child, 0);
    EXPECT_TRUE(gone(child)) << "the tool's own child survived";
  }
}

// A server that answers the probe is busy, not gone: a tool silent for
// several limits (a lock wait, a long sort) runs to its end, and so does
// one whose server refuses the probe's connection, which is an answer too.
TEST_F(Runner, ASilentToolWhoseServerAnswersRunsOn) {
  struct Case {
    const char* name;
    std::function<Result<void>()> answer;
  };
  // An auth error is neither a timeout nor a network error, so the second row counts as an answer
  // just as success does.
  const Case cases[] = {
      {"answers", [] { return Result<void>(); }},
      {"refuses", [] { return Result<void>(std::unexpected(AppError::auth("too many connections"))); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CountedProbe probe;
    // Two seconds of silence hold several spans of 300 ms, so the probe has to come round more
    // than once.
    const auto result = run_tool(ToolCommand{}, program("sleep 2; echo 'done' >&2"), job,
                                 std::nullopt, probe.watch(c.answer, 300ms));
    ASSERT_TRUE(result) << result.error().message;
    // Asked again after each new span of silence.
    EXPECT_GE(probe.asked->load(), 2);
  }
}

// A tool that keeps moving (its standard error, its output file) is never
// taken for silent, however long it runs.
TEST_F(Runner, AToolThatKeepsMovingIsNeverProbed) {
  const auto out = tmp.path() / "out.dump";
  struct Case {
    const char* name;
    std::string body;
  };
  // Fifteen steps of 0.1 s run for 1.5 s, three times the 500 ms limit, while each pause stays
  // well below it. The second row writes nothing to standard error, so the growth of its file is
  // the only sign of life.
  const Case cases[] = {
      {"standard error", "for i in $(seq 15); do echo \"line $i\" >&2; sleep 0.1; done"},
      {"output file", "for i in $(seq 15); do echo \"row $i\" >> '" + out.string() + "'; sleep 0.1; done"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolCommand command;
    // Names the file whose growth counts as movement. The script writes to it itself.
    command.output_path = out.string();
    const CountedProbe probe;
    // The probe would answer with a timeout, so a run that asked it even once could be ended for
    // silence.
    const auto result = run_tool(command, program(c.body), job, std::nullopt,
                                 probe.watch([] { return Result<void>(std::unexpected(AppError::timeout("x"))); },
                                             500ms));
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(probe.asked->load(), 0);
  }
}

// A tool's connect is bounded by the watch's connect bound, whatever the
// tool itself does: a server that takes the connection into its backlog
// and says nothing (as a stopped one does) ends the run at that bound, as a
// connect that got no answer; a server that said anything, or a tool with
// no connection seen, runs on.
TEST_F(Runner, AToolWhoseServerNeverAnswersItsConnectionEndsAtTheConnectBound) {
  // Loopback listeners: one that never takes its connections (the backlog
  // does), one that greets each with a byte and keeps it open.
  const auto listen_on_loopback = [](sockaddr_in& address) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, which lets the system pick a free one; getsockname then writes the number
    // back for the scripts to connect to.
    address = sockaddr_in{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return -1;
    }
    return fd;
  };
  sockaddr_in silent_address{};
  sockaddr_in greeting_address{};
  const int silent = listen_on_loopback(silent_address);
  const int greeting = listen_on_loopback(greeting_address);
  ASSERT_GE(silent, 0);
  ASSERT_GE(greeting, 0);
  std::atomic<bool> done{false};
  std::vector<int> taken;
  // Polls for 50 ms at a time so that it notices `done` soon. Accepted sockets are kept open in
  // `taken`, which the test touches again only after the join.
  std::thread greeter([&] {
    while (!done.load()) {
      pollfd entry{greeting, POLLIN, 0};
      if (::poll(&entry, 1, 50) <= 0) continue;
      const int accepted = ::accept4(greeting, nullptr, nullptr, SOCK_CLOEXEC);
      if (accepted < 0) continue;
      (void)::write(accepted, "J", 1);
      taken.push_back(accepted);
    }
  });
  const auto connects_to = [](const sockaddr_in& address, int seconds) {
    // Uses bash's /dev/tcp to open the connection on descriptor 3 and hold it while it sleeps. The
    // leading exec lets bash take the place of the script's shell, so the tool's own process has
    // the connection.
    return fmt::format("exec bash -c 'exec 3<>/dev/tcp/127.0.0.1/{}; sleep {}'", ntohs(address.sin_port), seconds);
  };
  // A connection of the program's own that has received bytes, open
  // without close-on-exec as a library may leave one: never the tool's.
  const int own = ::socket(AF_INET, SOCK_STREAM, 0);
  char byte = 0;
  // The greeting has been read, so this socket has received bytes. Were it taken for the tool's,
  // the silent server would seem to have answered and the run would not end at the bound.
  const bool own_greeted = own >= 0 &&
                           ::connect(own, reinterpret_cast<const sockaddr*>(&greeting_address),
                                     sizeof greeting_address) == 0 &&
                           ::read(own, &byte, 1) == 1;
  struct Case {
    const char* name;
    std::string body;
    bool ends_at_the_bound;
    // How long the tool takes before it connects: the bound counts from
    // its connection.
    std::chrono::milliseconds connects_after{0};
  };
  // In the second row the script sleeps 1.5 s before it connects, so a bound counted from the
  // tool's start would end the run too soon.
  const Case cases[] = {
      {"a server that never answers", connects_to(silent_address, 30), true},
      {"a server that never answers, connected to late", "sleep 1.5; " + connects_to(silent_address, 30), true,
       1500ms},
      {"a server that greets", connects_to(greeting_address, 2), false},
      {"no connection", "sleep 2", false},
  };
  for (const Case& c : cases) {
    // Leaves the loop instead of the test: the greeter must still be joined, as destroying a
    // running std::thread ends the process. The checks in the loop do not return for the same
    // reason, and the failure is reported after the cleaning up.
    if (!own_greeted) break;
    SCOPED_TRACE(c.name);
    // There is no probe in this watch, so the connect bound of one second is all that can stop the
    // tool.
    SilenceWatch watch;
    watch.connect = 1s;
    const auto started = std::chrono::steady_clock::now();
    const auto result = run_tool(ToolCommand{}, program(c.body), job, std::nullopt, watch);
    const auto took = std::chrono::steady_clock::now() - started;
    if (!c.ends_at_the_bound) {
      EXPECT_TRUE(result) << result.error().message;
      // These scripts sleep for 2 s, twice the bound, so they really ran past it.
      EXPECT_GE(took, 2s);
      continue;
    }
    EXPECT_FALSE(result);
    if (result) continue;
    EXPECT_EQ(result.error().kind, ErrorKind::timeout);
    EXPECT_EQ(result.error().code, std::string(kToolUnansweredCode));
    EXPECT_EQ(result.error().message, "psql received nothing from the server within 1 s and was stopped.");
    // For the late row the end must fall between 2.5 s and 4 s: 1.5 s until it connects, then the
    // bound of 1 s and up to 1.5 s of slack.
    EXPECT_GE(took, c.connects_after + 1s);
    EXPECT_LT(took, c.connects_after + 2500ms);
  }
  done.store(true);
  greeter.join();
  for (const int fd : taken) ::close(fd);
  if (own >= 0) ::close(own);
  ::close(greeting);
  ::close(silent);
  EXPECT_TRUE(own_greeted) << "the program's own connection was not greeted";
}

// A cancel while the probe waits on a server that does not answer ends the
// run at once: the run never waits for its probe.
TEST_F(Runner, ACancelDuringAProbeEndsTheRunAtOnce) {
  // Shared because the probe goes on after run_tool has returned and still reads it.
  const auto release = std::make_shared<std::atomic<bool>>(false);
  const SilenceWatch watch{[release] {
                             while (!release->load()) std::this_thread::sleep_for(10ms);
                             return Result<void>(std::unexpected(AppError::timeout("late")));
                           },
                           200ms, std::nullopt, std::nullopt};
  std::thread canceller([&] {
    // With a limit of 200 ms the probe is already waiting when the cancel comes after 800 ms.
    std::this_thread::sleep_for(800ms);
    job.cancel->store(true);
  });
  const auto started = std::chrono::steady_clock::now();
  const auto result = run_tool(ToolCommand{}, program("sleep 30"), job, std::nullopt, watch);
  canceller.join();
  // Set only after the run has returned: a run that waited for its probe would never get here.
  release->store(true);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ErrorKind::cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

// A server that takes the connection into its backlog and never answers,
// as a stopped one does: the restore clients installed here give up at the
// connect time-out, before any silence watch would.
TEST(RealClients, ConnectToASilentServerEndsAtTheConnectTimeOut) {
  // Nothing accepts on this socket. The system completes the connection by itself, so the client
  // connects and then waits for a first reply that does not come.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 16), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  testing::TempFolder tmp;
  const auto script = tmp.path() / "restore.sql";
  std::ofstream(script) << "select 1;\n";
  struct Case {
    const char* name;
    BackupFamily family;
    BackupTool tool;
    EngineKind engine;
  };
  const Case cases[] = {
      {"psql", BackupFamily::postgres, BackupTool::psql, EngineKind::postgres},
      {"the MariaDB client", BackupFamily::mysql, BackupTool::mysql, EngineKind::mariadb},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FoundTool found = discover_tool(std::nullopt, c.tool, c.engine, std::nullopt);
    // Needs the real clients, since their own handling of the time-out is what is tested.
    if (!found.info.path || !found.tool_version) {
      GTEST_SKIP() << backup::backup_tool_name(c.tool) << " is not installed here";
    }
    const backup::ClientVersion numbers = backup::client_version(*found.tool_version);
    const backup::ToolFacts facts{found.tool_version->major, found.tool_version->mariadb,
                                  numbers.minor, numbers.patch, found.tool_version->word};
    backup::ToolConnection connection;
    connection.engine = c.engine;
    connection.host = "127.0.0.1";
    connection.port = ntohs(address.sin_port);
    connection.username = "nobody";
    connection.ssl_mode = SslMode::disable;
    connection.connect_timeout_secs = 2;
    backup::LoadOptions load;
    load.database = "db";
    // The program's own restore_command builds the call, so the time-out of 2 s set above reaches
    // the client the way it does in a real restore.
    auto command = backup::restore_command(c.family, connection, facts, load, BackupFormat::plain,
                                           false, script.string());
    ASSERT_TRUE(command) << command.error().message;
    // Ends the run should the client wait on.
    JobContext job{std::make_shared<std::atomic<bool>>(false), nullptr};
    // Cancels after 300 times 100 ms, about 30 seconds, and stops earlier once the flag is set,
    // which the test does below to be able to join it soon.
    std::thread deadline([cancel = job.cancel] {
      for (int i = 0; i < 300 && !cancel->load(); ++i) std::this_thread::sleep_for(100ms);
      cancel->store(true);
    });
    const auto started = std::chrono::steady_clock::now();
    // Runs without a watch, so the client itself has to give up.
    const auto result = run_tool(*command, found, job, std::nullopt);
    const auto took = std::chrono::steady_clock::now() - started;
    // A cancelled run means the deadline thread had to step in and the client did not keep its
    // time-out.
    const bool cancelled = !result && result.error().kind == ErrorKind::cancelled;
    job.cancel->store(true);
    deadline.join();
    ASSERT_FALSE(result);
    EXPECT_FALSE(cancelled) << "the client waited on for " << std::chrono::duration_cast<std::chrono::seconds>(took).count() << " s";
    // Leaves room above the 2 s time-out for starting the client, yet lies far below the 30 s
    // deadline.
    EXPECT_LT(took, 8s);
  }
  ::close(listener);
}

TEST(ToolOptionFile, OwnerOnlyInNoFolderAndClosedWithTheHandle) {
  // Kept outside the inner block so the number can be tested again once the handle is gone.
  int fd = -1;
  {
    auto file = write_tool_option_file("secret");
    ASSERT_TRUE(file) << file.error().message;
    fd = file->fd();
    // It must not already be number 3: duplicating a descriptor onto itself changes nothing, so
    // its close-on-exec flag would stay and the tool would find nothing there.
    EXPECT_GT(fd, kToolOptionFd);
    // Closed on exec, so another program started meanwhile does not inherit the password.
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_nlink, 0u) << "the option file has a name in some folder";
    // Opening it through /proc gives a new file position at the start, so the text is read whole
    // wherever the descriptor itself stands.
    EXPECT_EQ(read_file(fmt::format("/proc/self/fd/{}", fd)), "secret");
  }
  // The number is no longer open, which shows that the destructor closed it.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

// The tool reads the password from memory: a program killed while the
// tool runs leaves no file that holds it.
TEST_F(Runner, AProgramKilledMidRunLeavesNoFileWithThePassword) {
  // Made from the pid and the clock, so a file left by some earlier run cannot match it.
  const std::string secret = fmt::format(
      "pw-{}-{}", ::getpid(), std::chrono::steady_clock::now().time_since_epoch().count());
  const auto started = tmp.path() / "started";
  const auto copy = tmp.path() / "copy";
  // Copies the option file before it reports its start, so the copy is complete when the program
  // is killed. The closing exec keeps the pid that was written down.
  const auto info = program("cat \"${1#--defaults-extra-file=}\" > '" + copy.string() + "'; echo $$ > '" +
                            started.string() + ".new'; mv '" + started.string() + ".new' '" + started.string() +
                            "'; exec sleep 30");
  ToolCommand command;
  command.config_option = "--defaults-extra-file=";
  command.config_text = "[client]\npassword=\"" + secret + "\"\n";
  // As in the other fork above, the copy runs the tool and is killed from here, so none of its own
  // cleaning up takes place.
  const pid_t runner = ::fork();
  ASSERT_GE(runner, 0);
  if (runner == 0) {
    (void)run_tool(command, info, job, std::nullopt);
    ::_exit(0);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!std::filesystem::exists(started) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(runner, SIGKILL);
  int status = 0;
  ::waitpid(runner, &status, 0);
  ASSERT_TRUE(std::filesystem::exists(started)) << "the tool never ran";
  pid_t tool = 0;
  std::ifstream(started) >> tool;
  // The check matters: if no pid was read, kill with 0 would hit this process's own group.
  if (tool > 0) ::kill(tool, SIGKILL);
  // Shows that the tool really was given the password; without that, finding it in no file would
  // prove nothing.
  EXPECT_EQ(read_file(copy), *command.config_text);
  // Only the program's own temporary files are looked at.
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::temp_directory_path())) {
    if (!entry.path().filename().string().starts_with("corvalith-") || !entry.is_regular_file()) continue;
    EXPECT_EQ(read_file(entry.path()).find(secret), std::string::npos) << entry.path();
  }
}

}  // namespace
}  // namespace cv::cli
