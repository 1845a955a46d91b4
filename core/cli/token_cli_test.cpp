// The token runner against stand-in programs put first on PATH.
#include "core/cli/token_cli.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <fstream>

#include "core/cli/cli_test_util.hpp"

namespace cv::cli {
namespace {

using namespace std::chrono_literals;

// Runs the token runner end to end against shell scripts named "aws" that are written into a
// temporary folder placed first on PATH. Each test scripts one behaviour, such as output, failure,
// hanging or a background writer, and compares the whole result, including the message and action
// of an error. The processes are real, so the timing tests use bounds with room to spare.
constexpr std::string_view kHint = "Install the tool.";
// Repeats the runner's own text, so a change to the wording there makes these tests fail.
constexpr std::string_view kAuthAction =
    "Check the username and password. The saved password was not changed.";

// Member order matters: `bin` is built from `tmp`, and `path` from `bin`. Destruction runs the
// other way, so PATH is restored before the folder is removed.
struct TokenCli : ::testing::Test {
  testing::TempFolder tmp;
  std::filesystem::path bin = tmp.path() / "bin";
  testing::ScopedEnv path{"PATH", testing::path_with(bin)};

  // Each call overwrites the same script, so one test can run many bodies in turn. The 10 second
  // default keeps a stuck child from holding a test for the full minute.
  Result<std::string> run(const std::string& body, const std::vector<std::string>& args = {},
                          std::chrono::milliseconds limit = 10s) {
    testing::write_script(bin, "aws", body);
    return run_token_cli_within("aws", args, kHint, limit);
  }
};

TEST_F(TokenCli, AnswersTheTrimmedOutputOrTheFirstErrorLine) {
  struct Case {
    const char* name;
    const char* body;
    Result<std::string> expected;
  };
  const std::string signin = "Sign in with the aws CLI, then connect again.";
  // The doubled backslashes reach the shell's printf, which makes the bytes: '\377' becomes 0xFF,
  // invalid in UTF-8. The expected literal is split before "b" because a C++ hex escape would
  // otherwise take the "b" as another digit.
  const Case cases[] = {
      {"a trailing line feed is dropped", "printf 'abc.def\\n'", "abc.def"},
      {"white space around goes, inside stays", "printf '  tok en \\n\\n'", "tok en"},
      {"error output is ignored on success", "echo warning >&2; echo tok", "tok"},
      {"invalid bytes become U+FFFD", "printf 'a\\377b'", "a\xEF\xBF\xBD" "b"},
      {"blank output is no token", "printf ' \\n\\t\\n'",
       std::unexpected(AppError::auth("`aws` returned no token.").with_action(kAuthAction))},
      {"a failure without error output", "exit 1",
       std::unexpected(AppError::auth("`aws` failed: no error output").with_action(signin))},
      {"the first non-blank error line, trimmed",
       "printf '\\n  \\n   expired session  \\nmore\\n' >&2; exit 3",
       std::unexpected(AppError::auth("`aws` failed: expired session").with_action(signin))},
      {"a carriage return before the line feed is dropped",
       "printf 'bad token\\r\\nnext\\r\\n' >&2; exit 1",
       std::unexpected(AppError::auth("`aws` failed: bad token").with_action(signin))},
      {"a bell and a colour sequence are escaped",
       "printf '\\033[31mERROR:\\033[0m expired\\a\\n' >&2; exit 1",
       std::unexpected(
           AppError::auth("`aws` failed: \\x1B[31mERROR:\\x1B[0m expired\\x07").with_action(signin))},
      {"death by a signal is a failure", "echo partial; kill -9 $$",
       std::unexpected(AppError::auth("`aws` failed: no error output").with_action(signin))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.body), c.expected);
  }
}

TEST_F(TokenCli, HandsEachArgumentOverAsItIsWithoutAShell) {
  // The script prints each argument in its own brackets, so splitting, expansion or a lost empty
  // argument would show; the final "[]" is the empty one.
  auto token = run("for a in \"$@\"; do printf '[%s]' \"$a\"; done",
                   {"a b", "$HOME", "*", "-o", "x;rm -rf y", ""});
  ASSERT_TRUE(token.has_value()) << token.error().message;
  EXPECT_EQ(*token, "[a b][$HOME][*][-o][x;rm -rf y][]");
}

TEST_F(TokenCli, AMissingProgramGetsTheCallersInstallHint) {
  EXPECT_EQ(run_token_cli("cv-token-missing", {}, kHint),
            std::unexpected(AppError::auth("The `cv-token-missing` command was not found.")
                                .with_action(kHint)));
}

TEST_F(TokenCli, AFileThatCannotBeStartedIsFoundAndRefused) {
  // Mode 0644 passes the search, which makes no execute test, so the refusal comes from starting
  // the program.
  testing::write_script(bin, "aws", "echo tok", 0644);
  EXPECT_EQ(run_token_cli("aws", {}, kHint),
            std::unexpected(AppError::auth("Cannot run `aws`: Permission denied")
                                .with_action(kAuthAction)));
}

TEST_F(TokenCli, AProgramThatHangsIsKilledAtTheLimit) {
  const auto pid_file = tmp.path() / "pid";
  const auto started = std::chrono::steady_clock::now();
  // `exec` lets sleep take over the shell's process, so the pid written is the one to be killed
  // and no second process is left holding the output open.
  auto token = run("echo $$ > '" + pid_file.string() + "'; exec sleep 30", {}, 300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(token, std::unexpected(AppError::timeout("`aws` did not answer within 60 seconds.")
                                       .with_action("The server did not answer in time. Try "
                                                    "again or raise the timeout.")));
  pid_t pid = 0;
  std::ifstream(pid_file) >> pid;
  // Guards the next call: a pid of 0 would make kill address the test's own process group.
  ASSERT_GT(pid, 0);
  // Killed and reaped: the pid names no process any more.
  EXPECT_EQ(::kill(pid, 0), -1);
  // Signal 0 only tests for existence, and an unreaped child would still be found, so ESRCH shows
  // that it was reaped too.
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(TokenCli, WaitsForAGrandchildThatKeepsTheOutputOpen) {
  const auto started = std::chrono::steady_clock::now();
  // The background subshell inherits standard output and writes after the main shell has exited,
  // so the output ends only when it finishes.
  auto token = run("(sleep 0.4; echo late) & echo early");
  ASSERT_TRUE(token.has_value()) << token.error().message;
  EXPECT_EQ(*token, "early\nlate");
  // The bound lies a little under the 0.4 second sleep; returning at the shell's own exit would
  // come in well below it.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 350ms);
}

}  // namespace
}  // namespace cv::cli
