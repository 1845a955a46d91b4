/*
 * Runs sample tool lines through classify_tool_line, cuts overlong ones with tool_line_head and
 * turns finished logs into errors with tool_failure_error, mostly from tables of cases. What a
 * tool said gathers in a ToolLog: the wording cases start a fresh log for each line, while the
 * counting and bounding tests feed many lines in order into one log. The failure tests fill the
 * log by hand, so they do not depend on how lines are classified.
 */
#include "core/backup/tool_output.hpp"

#include <gtest/gtest.h>

namespace cv::backup {
namespace {

// The same words count differently by family and tool: "creating TABLE t" moves the progress after
// "pg_restore:" but not after "psql:". An error line lands in both `warnings` and `error`, and
// leaves `last` empty. For MongoDB the number matters: 0 failed documents is a plain line, 2 is a
// warning. Without a family even "error: anything" is only trimmed and kept as `last`.
TEST(ClassifyToolLine, EachFamilyReadsItsOwnWording) {
  struct Case {
    std::optional<BackupFamily> family;
    std::string line;
    std::string last;
    std::vector<std::string> warnings;
    std::optional<std::string> error;
    std::uint64_t progress;
  } cases[] = {
      {BackupFamily::postgres, "pg_dump: warning: old", "", {"warning: old"}, std::nullopt, 0},
      {BackupFamily::postgres, "pg_dump: dumping contents of table \"public.t\"",
       "dumping contents of table \"public.t\"", {}, std::nullopt, 1},
      {BackupFamily::postgres, "pg_restore: creating TABLE t", "creating TABLE t", {}, std::nullopt, 1},
      {BackupFamily::postgres, "psql: creating TABLE t", "creating TABLE t", {}, std::nullopt, 0},
      {BackupFamily::postgres, "  psql:x.sql:3: ERROR:  boom  ", "", {"psql:x.sql:3: ERROR:  boom"},
       "psql:x.sql:3: ERROR:  boom", 0},
      {BackupFamily::mysql, "-- -- Retrieving table structure for table t...",
       "Retrieving table structure for table t...", {}, std::nullopt, 1},
      {BackupFamily::mysql, "mysqldump: Got error: 1045", "", {"mysqldump: Got error: 1045"},
       "mysqldump: Got error: 1045", 0},
      {BackupFamily::mysql, "x [Warning] y", "", {"x [Warning] y"}, std::nullopt, 0},
      {BackupFamily::mongodb, "2024-01-01T00:00\tdone dumping db.c (3 documents)",
       "done dumping db.c (3 documents)", {}, std::nullopt, 1},
      {BackupFamily::mongodb, "t\t0 document(s) failed to restore.", "0 document(s) failed to restore.",
       {}, std::nullopt, 0},
      {BackupFamily::mongodb, "t\t2 document(s) failed to restore.", "",
       {"2 document(s) failed to restore."}, std::nullopt, 0},
      {std::nullopt, " error: anything ", "error: anything", {}, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    ToolLog log;
    classify_tool_line(log, c.family, c.line);
    EXPECT_EQ(log.last, c.last) << c.line;
    EXPECT_EQ(log.warnings, c.warnings) << c.line;
    EXPECT_EQ(log.error, c.error) << c.line;
    EXPECT_EQ(log.progress, c.progress) << c.line;
    // Whatever its class, a line with text enters the tail once.
    ASSERT_EQ(log.tail.size(), 1u);
  }
  // A line of spaces is not recorded, so blank output cannot push useful lines out of the bounded
  // tail.
  ToolLog blank;
  classify_tool_line(blank, BackupFamily::postgres, "   ");
  EXPECT_TRUE(blank.tail.empty());
}

// Objects are counted from the lines about table or collection data. In the PostgreSQL case
// "reading schemas" adds nothing to the dump's count, and the restore's "creating" lines add
// nothing to its own, so both sides reach 2.
TEST(ClassifyToolLine, TheDumpAndTheRestoreOfOneFileCountItsObjectsAlike) {
  struct Case {
    const char* name;
    BackupFamily family;
    std::vector<std::string> dump;
    std::vector<std::string> restore;
    std::uint64_t objects;
  } cases[] = {
      {"PostgreSQL custom format", BackupFamily::postgres,
       {"pg_dump: reading schemas", "pg_dump: dumping contents of table \"public.a\"",
        "pg_dump: dumping contents of table \"public.b\""},
       {"pg_restore: creating TABLE \"public.a\"", "pg_restore: creating TABLE \"public.b\"",
        "pg_restore: creating INDEX \"public.a_ix\"", "pg_restore: processing data for table \"public.a\"",
        "pg_restore: processing data for table \"public.b\"", "pg_restore: creating CONSTRAINT \"public.a_pkey\""},
       2},
      {"MongoDB", BackupFamily::mongodb,
       {"t\tdone dumping shop.orders (3 documents)", "t\tdone dumping shop.users (1 document)"},
       {"t\tfinished restoring shop.orders (3 documents, 0 failures)", "t\tfinished restoring shop.users (1 document, 0 failures)"},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolLog dump;
    for (const std::string& line : c.dump) classify_tool_line(dump, c.family, line);
    ToolLog restore;
    for (const std::string& line : c.restore) classify_tool_line(restore, c.family, line);
    EXPECT_EQ(dump.objects, c.objects);
    EXPECT_EQ(restore.objects, c.objects);
    // Every step still moves the progress.
    EXPECT_EQ(restore.progress, c.family == BackupFamily::postgres ? 6u : 2u);
  }
}

TEST(ClassifyToolLine, TheLogStaysBoundedAndSecretsAreMasked) {
  ToolLog log;
  // 25 warnings, w0 to w24, overrun both limits of the log.
  for (int i = 0; i < 25; ++i) {
    classify_tool_line(log, BackupFamily::postgres, "pg_dump: warning: w" + std::to_string(i));
  }
  // The two bounds drop opposite ends: `warnings` keeps the first 20 (w0 to w19), the tail the
  // newest 12 (w13 to w24). A warning that finds the list full shows up in `last` instead, which
  // is why w24 is expected there although a listed warning leaves `last` empty.
  EXPECT_EQ(log.warnings.size(), 20u);
  EXPECT_EQ(log.warnings.back(), "warning: w19");
  EXPECT_EQ(log.last, "warning: w24");
  EXPECT_EQ(log.tail.size(), 12u);
  EXPECT_EQ(log.tail.front(), "pg_dump: warning: w13");

  ToolLog masked;
  // Classified before masking: a password that holds the error word does
  // not hide it.
  classify_tool_line(masked, BackupFamily::postgres, "pg_dump: error: login as x failed",
                     {"error:"});
  // The tool's name is stripped and the secret "error:" is replaced in what remains; that `error`
  // is set at all shows the raw line was classified.
  EXPECT_EQ(masked.error, "*** login as x failed");
  // The secrets hold the password plain and percent-encoded, since masking replaces literal text:
  // "p@w" alone would not match the "p%40w" in this line.
  classify_tool_line(masked, BackupFamily::postgres, "x p%40w", {"p@w", "p%40w"});
  EXPECT_EQ(masked.tail.back(), "x ***");
}

// A line past kToolLineBytes keeps its head, cut before a secret that
// the limit would split, so no prefix of a password is shown unmasked.
TEST(ToolLineHead, CutsAtTheLimitButNeverInsideASecret) {
  // Three bytes short of the limit, so a secret placed right after it has 3 bytes inside and the
  // rest outside. In the third case 6 filler bytes are dropped, and the 9-byte secret ends exactly
  // at the limit; in the fourth "abc" fills the gap and the secret starts exactly there. Neither
  // is split, so the full head stays.
  const std::string filler(kToolLineBytes - 3, 'x');
  struct Case {
    const char* what;
    std::string line;
    std::vector<std::string> secrets;
    // Expected length of the head, counted from the start of the line.
    std::size_t head;
  } cases[] = {
      {"no secret", filler + "abcdef", {}, kToolLineBytes},
      {"a secret across the limit", filler + "pass!word", {"nothing", "pass!word"}, filler.size()},
      {"a secret before the limit", filler.substr(6) + "pass!word", {"pass!word"}, kToolLineBytes},
      {"a secret after the limit", filler + "abcpass!word", {"pass!word"}, kToolLineBytes},
      {"the second occurrence across it", "pass!" + filler.substr(5) + "pass!", {"pass!"},
       filler.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(tool_line_head(c.line, c.secrets), std::string_view(c.line).substr(0, c.head));
  }
}

// Kind and hint follow from the wording of the line alone, as each row runs with the same label
// and exit status. Permission, storage and unrecognised failures carry no hint.
TEST(ToolFailure, TheErrorLineDecidesKindAndHint) {
  struct Case {
    std::string line;
    ErrorKind kind;
    std::optional<std::string> hint;
  } cases[] = {
      {"pg_dump: error: aborting because of server version mismatch", ErrorKind::unsupported,
       "Use a pg_dump at least as new as the server: install it, or choose it in Settings → "
       "Engines."},
      {"FATAL:  password authentication failed for user app", ErrorKind::auth,
       "Check the username and password. The saved password was not changed."},
      {"mysqldump: Got error: 1045: Access denied for user", ErrorKind::auth,
       "Check the username and password. The saved password was not changed."},
      {"SSL error: certificate verify failed", ErrorKind::tls,
       "Check the SSL mode and the server certificate."},
      {"connection to server at dbhost, port 5432 failed: Connection refused", ErrorKind::network,
       "Check the host, port and that the server is reachable from this machine."},
      {"operation timed out", ErrorKind::network,
       "Check the host, port and that the server is reachable from this machine."},
      {"ERROR: must be owner of table t", ErrorKind::permission, std::nullopt},
      {"could not write: No space left on device", ErrorKind::storage, std::nullopt},
      {"something else", ErrorKind::server, std::nullopt},
  };
  for (const auto& c : cases) {
    ToolLog log;
    // The error line is also the newest tail line, as it would be after a real run. The message
    // quotes `error`, while the detail joins the whole tail with line breaks.
    log.tail = {"earlier", c.line};
    log.error = c.line;
    // A wait status keeps the exit code in its second byte, so 1 << 8 means exit code 1.
    const AppError error = tool_failure_error("pg_dump 15.4", 1 << 8, log);
    EXPECT_EQ(error.kind, c.kind) << c.line;
    EXPECT_EQ(error.hint, c.hint) << c.line;
    EXPECT_EQ(error.message, "pg_dump 15.4 failed (exit code 1): " + c.line);
    EXPECT_EQ(error.detail, "earlier\n" + c.line);
  }
  ToolLog quiet;
  // A bare 9 is a wait status whose low bits name a signal: the process was killed and has no exit
  // code. With an empty log there is no text to quote either.
  const AppError killed = tool_failure_error("psql 15.4", 9, quiet);
  EXPECT_EQ(killed.kind, ErrorKind::server);
  EXPECT_EQ(killed.message, "psql 15.4 failed (it was stopped) without a message.");
  // With no error line recorded, the newest tail line takes its place in the message.
  ToolLog tail_only;
  tail_only.tail = {"first", "newest"};
  EXPECT_EQ(tool_failure_error("psql 15.4", 2 << 8, tail_only).message,
            "psql 15.4 failed (exit code 2): newest");
}

}  // namespace
}  // namespace cv::backup
