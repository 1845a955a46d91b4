// Finding and loading the client library.
#include "engines/oracle/client/library.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "engines/oracle/connect.hpp"
#include "engines/oracle/factory.hpp"
#include "engines/oracle/test_util.hpp"

// POSIX leaves it to the program to declare this variable; run_child copies the environment from
// it.
extern char** environ;

namespace cv::oracle {
namespace {

namespace fs = std::filesystem;

// A scratch folder that lives as long as the object. The process id and a counter keep the name
// apart from other trees in this process and from those of a child running at the same time.
class TempTree {
 public:
  TempTree() {
    static int n = 0;
    root_ = fs::temp_directory_path() / ("cv_oracle_lib_" + std::to_string(::getpid()) + "_" + std::to_string(++n));
    fs::create_directories(root_);
  }
  ~TempTree() {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // Creates the folder as a side effect. For a path that must not exist, join it to root()
  // instead.
  fs::path dir(const std::string& rel) const {
    fs::create_directories(root_ / rel);
    return root_ / rel;
  }
  // The content is a single letter, so such a file can stand for a library by name but cannot be
  // loaded.
  fs::path file(const std::string& rel) const {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel) << "x";
    return root_ / rel;
  }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

// Fixes the full search order: the user's folder, then the home tree, then the fixed bases, with
// instantclient entries ahead of the folder that holds them.
TEST(ClientLibraryCandidates, OrderOfTheSearch) {
  TempTree t;
  t.dir("home/Downloads/instantclient_21_12");
  t.dir("home/Downloads/instantclient_23_5");
  t.dir("home/Downloads/instantclient_9_2");
  t.dir("home/Downloads/other");
  t.file("home/lib/instantclient-basic.zip");
  t.dir("opt/instantclient_19_8");
  t.dir("opt/instantclient_21_13");
  SearchEnvironment env;
  // This folder is never created and still heads the expected list, so a candidate named by the
  // user is not tested for existence at this stage.
  env.client_folder = (t.root() / "mine").string();
  env.home = (t.root() / "home").string();
  env.fixed_bases = {t.root() / "opt", t.root() / "missing"};
  const fs::path r = t.root();
  // The entries are in descending order of text, not of version: 9_2 comes before 23_5 because the
  // character 9 sorts after 2. The zip file is listed as well, since the name alone counts.
  // Downloads/other and the missing base do not appear.
  const std::vector<fs::path> expected = {
      r / "mine",
      r / "home/Downloads/instantclient_9_2",
      r / "home/Downloads/instantclient_23_5",
      r / "home/Downloads/instantclient_21_12",
      r / "home/Downloads",
      r / "home/lib/instantclient-basic.zip",
      r / "home/lib",
      r / "home",
      r / "opt/instantclient_21_13",
      r / "opt/instantclient_19_8",
      r / "opt",
  };
  EXPECT_EQ(client_library_candidates(env), expected);
}

// The folder named by the user comes first only when it is absolute; an
// empty or relative one would load native code from the current folder.
TEST(ClientLibraryCandidates, UserFolderMustBeAbsolute) {
  struct Case {
    const char* name;
    std::optional<std::string> folder;
    std::vector<fs::path> expected;
  } cases[] = {
      {"absolute", "/srv/ic", {"/srv/ic"}},
      {"unset", std::nullopt, {}},
      {"empty", "", {}},
      {"relative", "instantclient", {}},
      {"tilde is not expanded", "~/ic", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SearchEnvironment env;
    // With no home set and the bases emptied, the user's folder is the only possible source of a
    // candidate, so an empty list means that it was refused.
    env.client_folder = c.folder;
    env.fixed_bases = {};
    EXPECT_EQ(client_library_candidates(env), c.expected);
  }
}

// The files hold no real library, so the choice must rest on file names alone; loading is a
// separate step. The Windows name is accepted on any platform.
TEST(ChooseClientFolder, FirstCandidateHoldingALibraryName) {
  TempTree t;
  const fs::path empty = t.dir("empty");
  const fs::path both = t.dir("both");
  t.file("both/libclntsh.dylib");
  t.file("both/libclntsh.so");
  const fs::path windows = t.dir("win");
  t.file("win/oci.dll");
  // Both later folders hold a library name, and the earlier one wins.
  EXPECT_EQ(choose_client_folder({empty, both, windows}), both);
  // A folder that does not exist is passed over like an empty one, without an error.
  EXPECT_EQ(choose_client_folder({empty, t.root() / "missing", windows}), windows);
  EXPECT_EQ(choose_client_folder({empty}), std::nullopt);
}

// Goes from a folder with no library, to a library that lacks one function, to a complete one. An
// empty optional means success, and the same ClientLibrary object must still be usable after two
// failed attempts.
TEST(LoadClientLibrary, FailuresCarryTheLoadersMessage) {
  TempTree t;
  ClientLibrary library;
  std::optional<std::string> missing = load_client_library(t.dir("nothing"), library);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->starts_with("DPI-1047: Cannot locate a 64-bit Oracle Client library: \"")) << *missing;
  // The loader's own words must be kept, as they name the file that was looked for.
  EXPECT_NE(missing->find("libclntsh.so"), std::string::npos) << *missing;
  std::optional<std::string> lacking = load_client_library(fs::path(CV_ORACLE_FAKE_NO_BREAK_DIR), library);
  ASSERT_TRUE(lacking);
  EXPECT_TRUE(lacking->starts_with("DPI-1047: ")) << *lacking;
  EXPECT_NE(lacking->find("undefined symbol: OCIBreak"), std::string::npos) << *lacking;
  EXPECT_EQ(load_client_library(fs::path(CV_ORACLE_FAKE_CLIENT_DIR), library), std::nullopt);
  // A successful load leaves an environment handle in the object. The test owns it and frees it
  // through the loaded functions; the assertion stops it from using a null handle.
  ASSERT_NE(library.env, nullptr);
  library.api.OCIHandleFree(library.env, oci::OCI_HTYPE_ENV);
}

// The process-wide result needs a process of its own: this test runs the
// binary again with the library missing.
int run_child(const std::string& filter, const std::vector<std::string>& env_extra, std::string& output) {
  const fs::path out = fs::temp_directory_path() / ("cv_oracle_child_" + std::to_string(::getpid()) + ".txt");
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    // Both names are taken out so that the child sees the values in env_extra, or none at all.
    // With two entries of one name, the inherited one could win.
    if (entry.starts_with("CORVALITH_ORACLE_CLIENT=") || entry.starts_with("HOME=")) continue;
    env_text.push_back(entry);
  }
  env_text.insert(env_text.end(), env_extra.begin(), env_extra.end());
  std::vector<char*> envp;
  // Pointers are taken only once env_text is complete; adding a string later could move the others
  // and leave the pointers dangling.
  for (std::string& e : env_text) envp.push_back(e.data());
  // The null pointer marks the end of the list for posix_spawn.
  envp.push_back(nullptr);
  // Relies on Linux's /proc to find the running test binary, whatever folder or name it was
  // started with.
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string filter_arg = "--gtest_filter=" + filter;
  std::string out_arg = out.string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_arg.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Must follow the open above: it points standard error at what descriptor 1 is by then, the
  // output file.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  char* argv[] = {self.data(), filter_arg.data(), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  // The file is read only after the child has ended, so the output is complete.
  waitpid(pid, &status, 0);
  std::ifstream in(out);
  output.assign(std::istreambuf_iterator<char>(in), {});
  fs::remove(out);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs the one test `filter` names in a child process and expects it to pass.
void expect_child_passes(const std::string& filter, const std::vector<std::string>& env_extra) {
  std::string output;
  const int status = run_child(filter, env_extra, output);
  EXPECT_EQ(status, 0) << output;
  // An exit status of 0 is not enough: a filter that matches nothing or a test that skips itself
  // also ends with 0. Looking for one passed test catches a misspelled filter or role.
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

// Whether this process is the child started for `role`.
bool child_role(const char* role) {
  // The variable is absent in an ordinary run, so the null check comes before the string is built.
  const char* value = std::getenv("CV_ORACLE_CHILD");
  return value != nullptr && std::string(value) == role;
}

// Gives the child an empty client folder and an empty home, so a client installed in the user's
// home cannot be found instead.
TEST(OracleClientLoad, MissingLibraryIsReportedUntilRestart) {
  TempTree t;
  expect_child_passes("OracleClientInChild.MissingLibrary",
                      {"CV_ORACLE_CHILD=missing", "CORVALITH_ORACLE_CLIENT=" + t.dir("client").string(),
                       "HOME=" + t.dir("home").string()});
}

TEST(OracleClientInChild, MissingLibrary) {
  // In an ordinary run this process may load a working client, and the load result holds for the
  // whole process.
  if (!child_role("missing")) GTEST_SKIP() << "runs in the child process only";
  ConnectRequest request = testing::FakeOracle::request();
  Result<ServerInfo> first = OracleFactory().test_connection(request);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind, ErrorKind::unsupported);
  EXPECT_TRUE(first.error().message.starts_with("The Oracle client library could not be loaded: DPI-1047: "))
      << first.error().message;
  EXPECT_EQ(first.error().action,
            "Install Oracle Instant Client (Basic or Basic Light) and restart Corvalith, or set "
            "CORVALITH_ORACLE_CLIENT to the folder that contains it.");
  // The DPI- number stays in the message; code is not filled for a failure of the client layer.
  EXPECT_EQ(first.error().code, std::nullopt);
  // The library arriving later changes nothing until the program restarts.
  fs::copy_file(fs::path(CV_ORACLE_FAKE_CLIENT_DIR) / "libclntsh.so",
                fs::path(std::getenv("CORVALITH_ORACLE_CLIENT")) / "libclntsh.so");
  // The folder now holds a library that would load, yet the entire error must equal the first. The
  // failure is remembered and not tried again.
  Result<ServerInfo> second = OracleFactory().test_connection(request);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), first.error());
}

// Clients before 18c have no OCIServerRelease2, and those before 12.1 no
// 64-bit row count: each still connects, reads the server's version and
// counts the rows a statement changed.
TEST(OracleClientLoad, OlderClientsConnect) {
  // One child per version, because a process keeps the first client it loads. The version comes
  // from an environment variable, so one library build plays three releases.
  for (const char* version : {"12.2.0.1.0", "12.1.0.2.0", "11.2.0.4.0"}) {
    SCOPED_TRACE(version);
    expect_child_passes("OracleClientInChild.OlderClient",
                        {"CV_ORACLE_CHILD=older", std::string("CV_FAKE_ORACLE_CLIENT_VERSION=") + version,
                         "CV_ORACLE_CHILD_CLIENT=" CV_ORACLE_FAKE_BEFORE18_DIR});
  }
}

TEST(OracleClientInChild, OlderClient) {
  if (!child_role("older")) GTEST_SKIP() << "runs in the child process only";
  // The fake is built first and CORVALITH_ORACLE_CLIENT set after it, so the older client's folder
  // is what the variable holds when the first connection loads the library.
  testing::FakeOracle fake({{"server",
                             {{"banner", "Oracle Database 19c Enterprise Edition Release 19.0.0.0.0 - Production"},
                              {"version", {19, 3, 0, 0, 0}}}},
                            {"statements", {{{"sql", "UPDATE t SET a = 1"}, {"count", 3}}}}});
  ::setenv("CORVALITH_ORACLE_CLIENT", std::getenv("CV_ORACLE_CHILD_CLIENT"), 1);
  const ConnectRequest request = testing::FakeOracle::request();
  Result<ServerInfo> info = OracleFactory().test_connection(request);
  ASSERT_TRUE(info) << info.error().message;
  // The banner says 19.0.0.0.0 while the version numbers say 19.3.0.0.0. The numbers must win, and
  // the banner supplies only the edition.
  EXPECT_EQ(info->version, "Oracle 19.3.0.0.0 (Database 19c Enterprise Edition)");
  // Goes below the session layer to reach row_count directly, the call that has to cope without a
  // 64-bit count.
  Result<std::shared_ptr<Connection>> connection = open_oracle_connection(request);
  ASSERT_TRUE(connection) << connection.error().message;
  ClientResult<std::unique_ptr<Statement>> update = (*connection)->prepare("UPDATE t SET a = 1");
  ASSERT_TRUE(update);
  ASSERT_TRUE((*update)->execute()) << (*update)->execute().error().message;
  ClientResult<std::uint64_t> count = (*update)->row_count();
  ASSERT_TRUE(count) << count.error().message;
  EXPECT_EQ(*count, 3u);
  // The statement belongs to the connection, so it is released before the connection closes.
  update->reset();
  (*connection)->close();
}

// A client too old to work is named with the version it is and the one
// needed, not by the first call it lacks.
TEST(OracleClientLoad, TooOldClientSaysWhichVersion) {
  // Uses the same library folder as the older clients that do connect; only the version differs,
  // so the refusal must come from the version check.
  expect_child_passes("OracleClientInChild.TooOldClient",
                      {"CV_ORACLE_CHILD=too_old", "CV_FAKE_ORACLE_CLIENT_VERSION=10.2.0.5.0",
                       "CORVALITH_ORACLE_CLIENT=" CV_ORACLE_FAKE_BEFORE18_DIR});
}

TEST(OracleClientInChild, TooOldClient) {
  if (!child_role("too_old")) GTEST_SKIP() << "runs in the child process only";
  ConnectRequest request = testing::FakeOracle::request();
  Result<ServerInfo> info = OracleFactory().test_connection(request);
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().kind, ErrorKind::unsupported);
  // The version 10.2.0.5.0 is shortened to its first two parts, the same form as the minimum it is
  // compared with.
  EXPECT_EQ(info.error().message,
            "The Oracle client library could not be loaded: DPI-1050: Oracle Client library is at version 10.2 but "
            "version 11.2 or higher is needed");
  // The advice matches that for a missing library, since installing a newer client is the remedy
  // in both cases.
  EXPECT_EQ(info.error().action,
            "Install Oracle Instant Client (Basic or Basic Light) and restart Corvalith, or set "
            "CORVALITH_ORACLE_CLIENT to the folder that contains it.");
}

}  // namespace
}  // namespace cv::oracle
