#include "core/backup/script_guard.hpp"

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "core/backup/tool_command.hpp"
#include "core/cli/cli_test_util.hpp"
#include "core/testing/growth_timer.hpp"

namespace cv::backup {
namespace {

// The word a client reports is parsed, marked as MariaDB or not, and turned into the version the
// check works with. The answer is the release to move to, or nothing where the client already
// refuses commands. That release may lie in a later series than the client's: 12.22 gives 13.22,
// 10.8.8-MariaDB gives 10.11.8 and 5.7.44 gives 8.0.40.
TEST(CommandGuardNeeded, TheFirstReleaseOfEachSeriesThatRefusesCommands) {
  struct Case {
    BackupTool tool;
    std::string word;
    // Copied onto the parsed version below, since mysql stands for both families here: 8.0.39 and
    // 10.11.7 go through the same tool value and are told apart by this flag.
    bool mariadb;
    // Empty means the client needs no check of the script. A value is the release to name to the
    // user, compared as text.
    std::optional<std::string> needed;
  };
  // The parts of a version must compare as numbers: 10.11.19 lies past 10.11.8 although its last
  // part sorts first as text. A major alone and a beta word have to parse as well, as 18 and
  // 18beta1 do. The last row holds that pg_restore needs no guard even at 12.1, a version at which
  // psql would be sent to a newer release.
  const Case cases[] = {
      {BackupTool::psql, "15.13", false, "15.14"},
      {BackupTool::psql, "15.14", false, std::nullopt},
      {BackupTool::psql, "15.18", false, std::nullopt},
      {BackupTool::psql, "16.9", false, "16.10"},
      {BackupTool::psql, "17.5", false, "17.6"},
      {BackupTool::psql, "17.6", false, std::nullopt},
      {BackupTool::psql, "13.21", false, "13.22"},
      {BackupTool::psql, "12.22", false, "13.22"},
      {BackupTool::psql, "18", false, std::nullopt},
      {BackupTool::psql, "18beta1", false, std::nullopt},
      {BackupTool::mysql, "10.11.7-MariaDB", true, "10.11.8"},
      {BackupTool::mysql, "10.11.8-MariaDB", true, std::nullopt},
      {BackupTool::mysql, "10.11.19-MariaDB", true, std::nullopt},
      {BackupTool::mysql, "10.6.17-MariaDB", true, "10.6.18"},
      {BackupTool::mysql, "10.4.34-MariaDB", true, "10.5.25"},
      {BackupTool::mysql, "10.8.8-MariaDB", true, "10.11.8"},
      {BackupTool::mysql, "11.3.2-MariaDB", true, "11.4.2"},
      {BackupTool::mysql, "11.8.1-MariaDB", true, std::nullopt},
      {BackupTool::mysql, "8.0.39", false, "8.0.40"},
      {BackupTool::mysql, "8.0.40", false, std::nullopt},
      {BackupTool::mysql, "8.3.0", false, "8.4.3"},
      {BackupTool::mysql, "9.0.1", false, "9.1.0"},
      {BackupTool::mysql, "9.4.0", false, std::nullopt},
      {BackupTool::mysql, "5.7.44", false, "8.0.40"},
      {BackupTool::pg_restore, "12.1", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    auto parsed = parse_tool_version(c.word);
    // A word that fails to parse stops the test here, as the optional is dereferenced on the next
    // lines.
    ASSERT_TRUE(parsed);
    // Overwrites whatever the parser left in the flag, so the expected release depends on the case
    // alone and not on how the word's suffix was read.
    parsed->mariadb = c.mariadb;
    EXPECT_EQ(command_guard_needed(c.tool, client_version(*parsed)), c.needed);
  }
}

// The key goes into a backslash line for psql, so it must be one plain word. Forty places of 62
// possible characters make two equal keys in a row too unlikely to disturb the last comparison.
TEST(RandomRestrictKey, LettersAndDigitsThatDifferEachTime) {
  const std::string key = random_restrict_key();
  EXPECT_EQ(key.size(), 40u);
  EXPECT_EQ(key.find_first_not_of(
                "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"),
            std::string::npos);
  // A second call in the same process must not repeat the key: a generator seeded the same way at
  // each call would fail here.
  EXPECT_NE(key, random_restrict_key());
}

// Runs a whole script through a fresh filter in pieces of `chunk` bytes and returns what comes
// out. The size must be above zero, or the loop would not move on.
std::string filtered(std::string_view script, std::size_t chunk) {
  PsqlDumpPairFilter filter;
  std::string out;
  // The filter appends to `out` and may hold bytes back between calls. substr clips the last
  // piece, so ten bytes in chunks of seven are handed over as seven and three.
  for (std::size_t at = 0; at < script.size(); at += chunk) filter.feed(script.substr(at, chunk), out);
  // Has to follow the last feed: whether a closing line is the script's last can be told only at
  // the end of the input, and a last line without a newline ends only here.
  filter.finish(out);
  return out;
}

// pg_dump writes "\restrict KEY" before its first statement and the same
// key's "\unrestrict" after its last; psql, already restricted by our own
// key, would refuse both. Anything else stays for psql to refuse.
TEST(PsqlDumpPairFilter, BlanksOnlyTheDumpsOwnPair) {
  // Made of letters and digits, as the filter demands of a key. The case with `a;b` in its place
  // shows that a line holding anything else is left for psql.
  const std::string key = "AbC123xyz";
  const std::string head = "--\n-- PostgreSQL database dump\n--\n\n";
  struct Case {
    std::string name;
    std::string script;
    // A blanked line keeps its newline, so later lines keep their numbers in psql's own messages.
    // With CR LF ends the carriage return goes with the blanked text: `\restrict KEY` and its CR
    // LF become a single LF, while the statement between the pair keeps both bytes.
    std::string want;
  };
  // The two halves are judged apart. The opening line is blanked when no statement stands before
  // it; the closing one needs the same key and nothing but blanks after it. So with `\! touch f`
  // after the pair the first line goes and the second stays in the output, where psql will meet
  // it.
  const Case cases[] = {
      {"a dump's pair", head + "\\restrict " + key + "\n\nSET a = 1;\n--\n\\unrestrict " + key + "\n\n",
       head + "\n\nSET a = 1;\n--\n\n\n"},
      {"without a final newline", "\\restrict " + key + "\nselect 1;\n\\unrestrict " + key,
       "\nselect 1;\n"},
      {"CR LF lines", "\\restrict " + key + "\r\nselect 1;\r\n\\unrestrict " + key + "\r\n",
       "\nselect 1;\r\n\n"},
      {"statements after the unrestrict keep it",
       "\\restrict " + key + "\nselect 1;\n\\unrestrict " + key + "\n\\! touch f\n",
       "\nselect 1;\n\\unrestrict " + key + "\n\\! touch f\n"},
      {"another key's unrestrict stays", "\\restrict " + key + "\nselect 1;\n\\unrestrict other\n",
       "\nselect 1;\n\\unrestrict other\n"},
      {"a restrict after a statement stays", "select 1;\n\\restrict " + key + "\n",
       "select 1;\n\\restrict " + key + "\n"},
      {"a key with other characters stays", "\\restrict a;b\nselect 1;\n",
       "\\restrict a;b\nselect 1;\n"},
      {"no pair at all", "select 1;\n\\! touch f\n", "select 1;\n\\! touch f\n"},
      {"a long line passes whole",
       "\\restrict " + key + "\ninsert into t values ('" + std::string(3000, 'x') + "');\n\\unrestrict " + key + "\n",
       "\ninsert into t values ('" + std::string(3000, 'x') + "');\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One byte at a time cuts inside each backslash word and key, seven cuts at shifting places,
    // and 65536 hands over a script of these sizes in one call. The output must be the same for
    // the three.
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{65536}}) {
      EXPECT_EQ(filtered(c.script, chunk), c.want) << "chunk " << chunk;
    }
  }
}

// Fixture for the scans of MySQL and MariaDB scripts, and the base of the psql one. Its helpers
// reduce each finder to the same shape, a path and a piece size in and a result with an optional
// finding out, so that one routine writes the script, runs the finder and reports failures.
class ScriptCommands : public ::testing::Test {
 protected:
  std::optional<ScriptCommand> scan(const std::string& script,
                                    std::size_t piece_bytes = 64 * 1024) {
    // The shortest road: the finder that is told neither a database nor a server. It reports
    // client commands and LOAD … LOCAL, and knows nothing of statements on other databases.
    return scan_by(find_script_command, script, piece_bytes);
  }
  // The command `finder` finds in a file holding `script`.
  template <typename Finder>
  std::optional<ScriptCommand> scan_by(Finder finder, const std::string& script, std::size_t piece_bytes) {
    // One file name serves each call, so a script replaces the one before it. It is written in
    // binary, since cases hold carriage returns, NUL bytes and characters of other encodings that
    // must reach the finder unchanged.
    const auto path = tmp.path() / "script.sql";
    // The stream is a temporary that closes at the end of this statement, so the script is fully
    // on disk before the finder opens it.
    std::ofstream(path, std::ios::binary) << script;
    auto found = finder(path.string(), piece_bytes);
    // The non-fatal form is needed here: a fatal assertion returns without a value, which a
    // function with a result does not allow.
    EXPECT_TRUE(found) << found.error().message;
    // A finder that failed looks like one that found nothing to the caller, yet the test has
    // already been marked as failed on the line above. A case expecting no finding therefore
    // cannot pass by way of an error.
    return found ? *found : std::nullopt;
  }
  // The statement found, else the first event the restore makes DISABLE.
  static std::optional<ScriptCommand> first_found(const ScriptFindings& found) {
    // One return covers two outcomes: a statement that was found, and neither a statement nor an
    // event, where the empty optional itself is handed back. That leaves the next line with a list
    // that has at least one entry, so front() is allowed.
    if (found.statement || found.events_off.empty()) return found.statement;
    return found.events_off.front();
  }
  // One finding of a restore into "shop" of a file holding `script`.
  std::optional<ScriptCommand> shop_finding(std::optional<ScriptCommand> ScriptFindings::*finding,
                                            const std::string& script, std::size_t piece_bytes) {
    // The pointer to member picks which of the findings a test looks at, so the same helper serves
    // `statement` and `other_database`. The lambda takes it by value and fits the shape scan_by
    // expects.
    return scan_by(
        [finding](const std::string& path, std::size_t piece) -> Result<std::optional<ScriptCommand>> {
          auto found = find_script_findings(path, "shop", piece);
          // The two results differ in type, findings against one optional finding, so an error
          // cannot be returned as it is: it is moved out and wrapped anew.
          if (!found) return std::unexpected(std::move(found.error()));
          return (*found).*finding;
        },
        script, piece_bytes);
  }

  // The same, for a restore onto `server`.
  std::optional<ScriptCommand> shop_finding_on(const ScriptServer& server, const std::string& script,
                                               std::size_t piece_bytes) {
    // Like the helper above, with the server that will run the script, which decides what
    // versioned comments count for. The reference to `server` is good for long enough, because
    // scan_by calls the lambda before it returns.
    return scan_by(
        [&server](const std::string& path, std::size_t piece) -> Result<std::optional<ScriptCommand>> {
          auto found = find_script_findings(path, "shop", piece, server);
          if (!found) return std::unexpected(std::move(found.error()));
          // Takes events the restore would turn off as findings too, so that the event tests can
          // ask for one answer whichever of the two lists it lands in.
          return first_found(*found);
        },
        script, piece_bytes);
  }

  // GoogleTest builds the fixture anew for each test, so tests share no files; within a test,
  // files of different names may stand side by side.
  cli::testing::TempFolder tmp;
};

// A script and the one finding expected of it. Files that take several lines of setup count those
// in `line`, which runs from 1 at the start of the whole script.
struct ScanCase {
  std::string name;
  std::string script;
  std::uint64_t line;  // 0: none
  // Compared exactly, not as a part. It is the finder's own wording: a psql statement is shortened
  // with an ellipsis, while a client command is quoted as it stands in the line.
  std::string text;
};

// Runs each case through `scan` and compares line and text. Failures are recorded without leaving
// the loop, so one run shows each case that went wrong, named by the trace.
void expect_scans(const std::vector<ScanCase>& cases,
                  const std::function<std::optional<ScriptCommand>(const std::string&)>& scan) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto found = scan(c.script);
    if (c.line == 0) {
      // The streamed message is evaluated only when the expectation fails, which is when `found`
      // holds a value. Reading it here is therefore no dereference of an empty optional.
      EXPECT_FALSE(found) << found->line << ": " << found->text;
      continue;
    }
    // Written by hand in place of a fatal assertion, which would leave the function and drop the
    // remaining cases.
    if (!found) {
      ADD_FAILURE() << "no command found";
      continue;
    }
    EXPECT_EQ(found->line, c.line);
    EXPECT_EQ(found->text, c.text);
  }
}

// A line of many megabytes is searched for its end once, not again with
// every read: eight times the line takes about eight times as long, far
// from the 64 times of a search that starts over. Each time spans 100 ms or
// more of scans.
TEST_F(ScriptCommands, ALongLineIsReadInLinearTime) {
  // Writes the file at once and returns the scan alone, so that the time taken later covers
  // reading and not the making of the test's data.
  auto scan_of = [&](std::size_t megabytes) {
    const auto path = tmp.path() / ("long-" + std::to_string(megabytes) + ".sql");
    // The shift turns megabytes into bytes, 4 into 4194304. The x's stand in a line comment, so
    // the scanner has to search that line for its end, and the command after it proves that the
    // end was found.
    std::ofstream(path, std::ios::binary) << "select 1; -- " << std::string(megabytes << 20, 'x')
                                          << "\n\\! touch f\n";
    // `path` is captured by value, since the local one is gone by the time the closure runs.
    return [path] {
      auto found = find_script_command(path.string());
      // Fatal assertions work here because the lambda returns nothing; inside a helper with a
      // result they would not compile.
      ASSERT_TRUE(found && *found);
      EXPECT_EQ((*found)->line, 2u);
    };
  };
  const cv::testing::Growth growth =
      cv::testing::timed_growth(scan_of(4), scan_of(32), 24, cv::testing::wall_seconds);
  // Eight times the line should cost about eight times as much, and a search that starts over
  // about 64 times. The bound of 24 lies between them, three times above the good case and well
  // under the bad one, so a noisy machine does not fail the test.
  EXPECT_LT(growth.ratio(), 24) << growth.small << " s then " << growth.large << " s";
}

// The rows of a dump of about `bytes`, as MariaDB's or PostgreSQL's tools
// write them, then a client command on the line after the last: each check
// reads the whole script and finds it there. Returns that line.
std::uint64_t write_dump(const std::filesystem::path& path, std::string_view kind, std::size_t bytes) {
  // Rows are added until `bytes` is passed, so the file ends up longer than asked by at most its
  // last statement and the closing command.
  std::ofstream out(path, std::ios::binary);
  std::uint64_t lines = 0;
  std::size_t written = 0;
  // The one road to the file, so the byte count that ends the loops and the count of newlines stay
  // in step with what was written.
  const auto put = [&](const std::string& text) {
    out << text;
    written += text.size();
    // Each text handed in ends with a newline, so the number of newlines after the last one is
    // also the number of the last line: three rows and a command give 4.
    lines += static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
  };
  // The kind is two words, the dialect and the layout: `maria long`, `pg short`. `pg copy` matches
  // neither test and has a branch of its own.
  const bool maria = kind.starts_with("maria");
  const bool long_lines = kind.ends_with("long");
  // A row's string is made to mislead a careless reader: it holds a quote written in the dialect's
  // way, a dash comment, the opening of a block comment and a semicolon. Taken for syntax, one of
  // them would hide the command at the end or split the statement.
  const auto row = [&](int i) {
    return maria ? fmt::format("({},'name \\'{}\\' -- /* ; here',{}.5)", i, i, i)
                 : fmt::format("({},'name ''{}'' -- /* ; here',{}.5)", i, i, i);
  };
  const std::string insert = maria ? "INSERT INTO `t` VALUES " : "INSERT INTO public.t VALUES ";
  if (kind == "pg copy") {
    put("COPY public.t (id, name, v) FROM stdin;\n");
    // The same idea for copy data, where quotes, semicolons, backslashes and dollar signs are
    // plain text and a line with a backslash and a dot ends the rows.
    for (int i = 0; written < bytes; ++i) put(fmt::format("{}\tname {} ; '\\\\ $$\t{}.5\n", i, i, i));
    put("\\.\n");
  } else {
    // The counter moves in the inner loop, so row numbers run on from one statement to the next.
    // The size is looked at between statements only, which for the long layout means once in 5000
    // rows.
    for (int i = 0; written < bytes;) {
      std::string line = insert;
      // A comma goes before each row of a statement but its first. In the short layout the inner
      // loop runs once, which gives one row on each line.
      for (int k = 0; k < (long_lines ? 5000 : 1); ++k, ++i) line += (k > 0 ? "," : "") + row(i);
      put(line + ";\n");
    }
  }
  // Each dialect gets a command its client knows: a name at the start of a statement for MariaDB,
  // the backslash form for psql.
  put(maria ? "system touch f\n" : "\\! touch f\n");
  return lines;
}

// A script is read as the server restored onto starts its sessions: with
// or without backslash escapes (the MySQL family's sql_mode, PostgreSQL's
// standard_conforming_strings), and both ways when that is not known. A
// quote a backslash ends under one reading hides under the other what
// follows it; RESET and SET … TO DEFAULT go back to the session's start.
TEST_F(ScriptCommands, AScriptIsReadAsTheServersOwnStringSettingStartsIt) {
  using enum ServerBackslash;
  // One script read under one assumption about the server. `maria` chooses the finder as well as
  // the dialect.
  struct Case {
    const char* name;
    bool maria;
    std::string script;
    // What is known of the session's start: backslashes escape, are plain, or it is unknown. With
    // unknown both readings are made and a command in sight under either is reported.
    ServerBackslash server;
    std::uint64_t line;  // 0: nothing found
  };
  const std::string maria_hidden = "create table a (x int);\nselect 'x\\'; \\! touch f\n-- ';\n";
  const std::string pg_hidden = "create table a (x int);\nselect 'a\\'' ; \\! touch f\n-- ';\n";
  const std::string pg_reset = "SET standard_conforming_strings = on;\nRESET standard_conforming_strings;\n" + pg_hidden;
  const std::string pg_default =
      "SET standard_conforming_strings = on;\nSET standard_conforming_strings TO DEFAULT;\n" + pg_hidden;
  // A dump sets its own mode first and gives the one it found back last.
  const std::string dump_head = "/*!40101 SET @OLD_SQL_MODE=@@SQL_MODE, SQL_MODE='NO_AUTO_VALUE_ON_ZERO' */;\n";
  // Gives back the mode saved by the head, which is the server's own. What follows this line is
  // therefore read as the session started, and not by the mode the dump set.
  const std::string dump_tail = "/*!40101 SET SQL_MODE=@OLD_SQL_MODE */;\n";
  const std::string maria_dump = dump_head + "insert into t values ('it\\'s a \\\\ test');\n" + dump_tail;
  const std::string given_back_between = dump_head + "SET SQL_MODE=@OLD_SQL_MODE;\n" + maria_hidden + "SET SQL_MODE='';\n";
  // A dump's trigger saves the dump's own mode and gives it back.
  const std::string dump_trigger = dump_head +
                                   "SET @saved_sql_mode = @@sql_mode;\nSET sql_mode = 'STRICT_TRANS_TABLES';\n"
                                   "select 1;\nSET sql_mode = @saved_sql_mode;\ninsert into t values ('it\\'s', '\\! x');\n" +
                                   dump_tail;
  const Case cases[] = {
      {"maria, escapes", true, maria_hidden, escapes, 0},
      {"maria dump, no backslash escapes", true, maria_dump, plain, 0},
      {"maria dump, not known", true, maria_dump, unknown, 0},
      {"maria, no backslash escapes, before the dump's mode", true, maria_hidden + maria_dump, plain, 2},
      {"maria, no backslash escapes, after the mode given back", true, maria_dump + maria_hidden, plain, 5},
      {"maria, not known, after the mode given back", true, maria_dump + maria_hidden, unknown, 5},
      {"maria, escapes, after the mode given back", true, maria_dump + maria_hidden, escapes, 0},
      // The session's own mode given back between two changes holds there.
      {"maria, no backslash escapes, the mode given back between changes", true, given_back_between, plain, 4},
      {"maria, not known, the mode given back between changes", true, given_back_between, unknown, 4},
      {"maria, escapes, the mode given back between changes", true, given_back_between, escapes, 0},
      {"maria, no backslash escapes, DEFAULT between changes", true,
       "SET sql_mode = '';\nSET sql_mode = DEFAULT;\n" + maria_hidden + "SET sql_mode = '';\n", plain, 4},
      {"maria, no backslash escapes, a trigger's mode saved and given back", true, dump_trigger, plain, 0},
      {"maria, no backslash escapes", true, maria_hidden, plain, 2},
      {"maria, not known", true, maria_hidden, unknown, 2},
      {"pg, standard strings", false, pg_hidden, plain, 0},
      {"pg, escapes", false, pg_hidden, escapes, 2},
      {"pg, not known", false, pg_hidden, unknown, 2},
      {"pg, escapes, RESET back to them", false, pg_reset, escapes, 4},
      {"pg, standard strings, RESET back to them", false, pg_reset, plain, 0},
      {"pg, escapes, DEFAULT back to them", false, pg_default, escapes, 4},
      // The script's own setting holds past the session's start.
      {"pg, escapes, the script sets standard strings", false,
       "SET standard_conforming_strings = on;\n" + pg_hidden, escapes, 0},
  };
  const auto path = tmp.path() / "server_reading.sql";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.script;
    std::optional<std::uint64_t> line;
    // The two dialects take the same knowledge by different roads: the MySQL family in a
    // ScriptServer, psql as the last argument of its finder.
    if (c.maria) {
      ScriptServer server;
      server.backslash = c.server;
      auto found = find_script_findings(path.string(), "db", 64 * 1024, server);
      ASSERT_TRUE(found) << found.error().message;
      // Only the client command counts in this test; other findings of the same scan are left out
      // of the comparison.
      if (found->command) line = found->command->line;
    } else {
      // The two null pointers mean that nothing is known of what the target database holds and
      // that the names the file uses are not asked for.
      auto found = find_psql_command(path.string(), 64 * 1024, "db", nullptr, nullptr, c.server);
      ASSERT_TRUE(found) << found.error().message;
      if (*found) line = (*found)->line;
    }
    // Brings an empty result down to 0, the value the cases use for nothing found, so one
    // comparison serves both outcomes.
    EXPECT_EQ(line.value_or(0), c.line);
  }
}

// A script that changes standard_conforming_strings for its own session is
// read as the server then reads it: every spelling the server takes for a
// constant value, and both ways from a change whose value only the run
// tells (built, chosen as it runs, local to a transaction, taken back).
TEST_F(ScriptCommands, AScriptsOwnChangeOfStandardStringsIsReadAsTheServerTakesIt) {
  using enum ServerBackslash;
  // A change of the setting, the session's start, and the line at which the command must be seen.
  // The script that follows the change is chosen by the last field.
  struct Case {
    std::string change;
    ServerBackslash server;
    std::uint64_t line;  // 0: nothing found
    // What follows hides a command from the standard reading (else from
    // the reading with escapes), the other reading sees it.
    bool hidden_when_standard = true;
  };
  // Hidden under standard strings, in sight with escapes; and the reverse.
  const std::string hidden_when_standard = "create table a (x int);\nselect 'a\\'' ; \\! touch f\n-- ';\n";
  // Its command stands in the third line and the other script's in the second, so after a change
  // of one line they are expected at 4 and 3. A change that itself spans two lines moves them by
  // one more.
  const std::string hidden_with_escapes = "create table a (x int);\nselect 'a\\';\n\\! touch f\n-- ';\n";
  // Values are taken by any unambiguous beginning and in any case, as PostgreSQL takes a boolean:
  // `of`, `f` and `FaL` are off, `'tru'` is on. Where the value or name can't be read as a
  // constant, as in `'of'||'f'` or a reversed name, both readings are made and the command is
  // found by the second. The last rows must change nothing: they only mention the setting, show
  // it, or set it to what it was.
  const std::vector<Case> cases = {
      // Turned off, the session starting with standard strings.
      {"SET standard_conforming_strings = 0;", plain, 3},
      {"SET standard_conforming_strings = f;", plain, 3},
      {"SET standard_conforming_strings = of;", plain, 3},
      {"SET standard_conforming_strings = 'of';", plain, 3},
      {"SET standard_conforming_strings = 'false';", plain, 3},
      {"SET standard_conforming_strings = no;", plain, 3},
      {"SET standard_conforming_strings = N;", plain, 3},
      {"set standard_conforming_strings to FaL;", plain, 3},
      {"SET standard_conforming_strings = \"OFF\";", plain, 3},
      {"SET \"standard_conforming_strings\" = off;", plain, 3},
      {"SET \"STANDARD_CONFORMING_STRINGS\" = off;", plain, 3},
      // A name spelt by Unicode escapes, or in a Unicode string.
      {"SET U&\"standard_conforming_strings\" = off;", plain, 3},
      {"SET u&\"standard\\005fconforming_strings\" = off;", plain, 3},
      {"SET U&\"standard!005fconforming_strings\" UESCAPE '!' = off;", plain, 3},
      {"SET SESSION U&\"standard_conforming_strings\" TO off;", plain, 3},
      {"SELECT set_config(U&'standard\\005fconforming_strings','off',false);", plain, 3},
      {"SET SESSION standard_conforming_strings = 'of';", plain, 3},
      {"SET /* x */ standard_conforming_strings -- y\n  = off;", plain, 4},
      {"SELECT set_config('standard_conforming_strings','off',false);", plain, 3},
      {"SELECT pg_catalog.set_config('standard_conforming_strings', 'n', false);", plain, 3},
      {"SELECT set_config('Standard_Conforming_Strings','0','f');", plain, 3},
      // Of a value the check cannot know.
      {"SET LOCAL standard_conforming_strings = off;", plain, 3},
      {"SELECT set_config('standard_conforming_strings','off',true);", plain, 3},
      {"SELECT set_config('standard_conforming_strings','of'||'f',false);", plain, 3},
      {"SELECT set_config('standard_' || 'conforming_strings','off',false);", plain, 3},
      {"SELECT set_config(reverse('sgnirts_gnimrofnoc_dradnats'),'off',false);", plain, 3},
      {"SELECT set_config(E'standard\\x5fconforming_strings','off',false);", plain, 3},
      {"SELECT set_config('standard_conforming_strings','off',false) WHERE random() < 2;", plain, 3},
      {"DO $$ BEGIN PERFORM set_config('standard_conforming_strings','off',false); END $$;", plain, 3},
      {"SELECT set_config(name, 'off', false) FROM pg_settings WHERE name LIKE 'standard%';", plain, 3},
      {"SET standard_conforming_strings = " + std::string(600, ' ') + "off;", plain, 3},
      // Turned on, the session starting with escapes.
      {"SET standard_conforming_strings = 1;", escapes, 4, false},
      {"SET standard_conforming_strings = 'tru';", escapes, 4, false},
      {"SET standard_conforming_strings = Y;", escapes, 4, false},
      {"SELECT set_config('standard_conforming_strings', 'on', false);", escapes, 4, false},
      {"SELECT set_config('standard_conforming_strings', 'o'||'n', false);", escapes, 4, false},
      // Taken back to the session's escapes.
      {"SET standard_conforming_strings = on;\nDISCARD ALL;", escapes, 4},
      {"SET standard_conforming_strings = on;\nRESET ALL;", escapes, 4},
      {"BEGIN;\nSET standard_conforming_strings = on;\nROLLBACK;", escapes, 5},
      // No change: pg_dump's own lines, and what only names the setting.
      {"SELECT pg_catalog.set_config('search_path', '', false);", plain, 0},
      {"SET standard_conforming_strings = on;", plain, 0},
      {"SHOW standard_conforming_strings;", plain, 0},
      {"SET search_path = 'standard_conforming_strings';", plain, 0},
      {"SET standard_conforming_strings = off;\nSELECT set_config('search_path', '', false);", escapes, 0, false},
  };
  // The setting's name may be cut at any byte by a piece of one, and the row with 600 blanks
  // before its value checks that a long gap does not lose the change.
  for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{64 * 1024}}) {
    SCOPED_TRACE(piece);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.change);
      // The change comes first, as its effect reaches only the statements after it. The newline
      // keeps it on lines of its own, which the expected numbers count on.
      const std::string script =
          c.change + "\n" + (c.hidden_when_standard ? hidden_when_standard : hidden_with_escapes);
      std::optional<std::uint64_t> line;
      const auto found = scan_by(
          [&](const std::string& path, std::size_t bytes) {
            // The database name is of no account here, as none of these scripts names a database.
            // It is given because the session's start comes after it in the argument list.
            return find_psql_command(path, bytes, "db", nullptr, nullptr, c.server);
          },
          script, piece);
      if (found) line = found->line;
      EXPECT_EQ(line.value_or(0), c.line);
    }
  }
}

// A script that sets a client encoding whose characters' later bytes may
// be ASCII is read as psql then reads it: a 0x5C inside a character is no
// backslash, so a string that seems to run on ends there, and what follows
// is in sight; a change of unknown value is read in each such encoding.
// A change of a script's client encoding, a character after it, and the
// line of the client command that character hides.
struct EncodingCase {
  // The statements before the hidden command, of one line or several. Lines beyond the first are
  // counted and added by the tests, so `line` is written as if the change took one line.
  std::string change;
  std::string character;  // ends with the byte 0x5C where it hides
  std::uint64_t line;     // 0: nothing found
};

TEST_F(ScriptCommands, AScriptsOwnClientEncodingIsReadAsPsqlReadsIt) {
  const std::vector<EncodingCase> cases = {
      {"SET client_encoding = 'SJIS';", "\x95\x5c", 4},
      {"SET client_encoding TO \"Shift_JIS\";", "\x95\x5c", 4},
      {"set client_encoding = 'shift-jis-2004';", "\x95\x5c", 4},
      {"SET SESSION client_encoding = mskanji;", "\xe0\x5c", 4},
      {"SET NAMES 'BIG5';", "\xa5\x5c", 4},
      {"set names gbk;", "\x81\x5c", 4},
      {"SET client_encoding = 'WIN936';", "\x81\x5c", 4},
      {"SELECT pg_catalog.set_config('client_encoding', 'UHC', false);", "\x81\x5c", 4},
      {"SET client_encoding = 'GB18030';", "\x81\x5c", 4},
      {"SET client_encoding = 'GB18030';", "\x81\x30\x81\x5c", 4},  // four bytes, the last no backslash
      {"SET client_encoding = 'GB18030';", "\x81\x30\x5c", 0},      // four bytes that take the quote in
      {"SET client_encoding = 'JOHAB';", "\x8f\x41\x5c", 4},
      // Of a value the check cannot know: read in each encoding.
      {"SELECT set_config('client_encoding', 'SJ' || 'IS', false);", "\x95\x5c", 4},
      {"SET LOCAL client_encoding = 'SJIS';", "\x95\x5c", 4},
      {"DO $$ BEGIN PERFORM set_config('client_encoding', 'BIG5', false); END $$;", "\xa5\x5c", 4},
      {"SET client_encoding = U&'SJIS';", "\x95\x5c", 4},
      {"BEGIN;\nSET client_encoding = 'UTF8';\nROLLBACK;", "\x95\x5c", 4},  // what it took back
      // Bytes psql reads one by one: the backslash escapes the quote.
      {"SET client_encoding = 'UTF8';", "\x95\x5c", 0},
      {"SET client_encoding = 'EUC_JP';", "\xb4\x5c", 0},
      {"SET client_encoding = 'SJIS';", "\xb1\x5c", 0},  // a half-width kana is one byte
      {"SET client_encoding = 'SJIS';\nRESET client_encoding;", "\x95\x5c", 0},
      {"SET client_encoding = 'SJIS';\nRESET ALL;", "\x95\x5c", 0},
      {"SELECT pg_catalog.set_config('search_path', '', false);", "\x95\x5c", 0},
  };
  for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{64 * 1024}}) {
    SCOPED_TRACE(piece);
    for (const EncodingCase& c : cases) {
      SCOPED_TRACE(c.change);
      // Counts the newlines inside the change. `BEGIN`, the setting and `ROLLBACK` on three lines
      // hold two, so the command expected at 4 is looked for at 6.
      const std::uint64_t lines = static_cast<std::uint64_t>(std::count(c.change.begin(), c.change.end(), '\n'));
      // The string is an escape string, so a backslash counts whatever standard_conforming_strings
      // says, and the result depends on the encoding alone. The quote in the last line closes the
      // string where it ran on.
      const std::string script =
          c.change + "\ncreate table a (x int);\nselect E'" + c.character + "' ;\n\\! touch f\n-- ';\n";
      const auto found = scan_by(
          [&](const std::string& path, std::size_t bytes) {
            return find_psql_command(path, bytes, "db", nullptr, nullptr, ServerBackslash::plain);
          },
          script, piece);
      // A case that expects nothing must stay at 0; adding the extra lines to it would ask for a
      // command that is not there.
      EXPECT_EQ(found ? found->line : 0, c.line == 0 ? 0 : c.line + lines);
    }
  }
  // A dump in such an encoding hides nothing: its strings end where psql
  // ends them, a character's 0x5C included. Nor does a UTF-8 dump whose
  // function or comment only names a change of the encoding, which never
  // runs as the dump is restored.
  const std::string rows =
      "INSERT INTO public.u VALUES (1, '\xc4\x81\\'), (2, E'\xd1\x81\\\\'''), (3, '\xe2\x80\x99\\');\n";
  // The first dump sets the encoding and fills strings with characters that end in 0x5C. The
  // others are UTF-8 and mention another encoding only inside a function's body, a procedure's
  // body or a comment's text. Taking such a mention for a change would read the rows after it
  // wrongly and report data as a command.
  const std::vector<std::string> dumps = {
      "SET client_encoding = 'SJIS';\nSET standard_conforming_strings = off;\n"
      "INSERT INTO t VALUES ('\x95\x5c'), ('\x95\x5c\\''), (E'\x95\x5c\\\\');\nSELECT 1;\n",
      "SET client_encoding = 'UTF8';\nCREATE FUNCTION public.f() RETURNS void LANGUAGE sql\n    AS $$ SET "
      "client_encoding = 'SJIS' $$;\n" + rows,
      "SET client_encoding = 'UTF8';\nCREATE OR REPLACE PROCEDURE public.p() LANGUAGE plpgsql AS 'BEGIN SET "
      "client_encoding = ''BIG5''; END';\n" + rows,
      "SET client_encoding = 'UTF8';\nCOMMENT ON TABLE public.u IS 'SET client_encoding = ''SJIS'';';\n" + rows,
  };
  for (const std::string& dump : dumps) {
    // The trace is cut to the first 80 bytes, enough to tell the dumps apart without printing rows
    // in another encoding.
    SCOPED_TRACE(dump.substr(0, 80));
    const auto found = scan_by(
        [&](const std::string& path, std::size_t bytes) {
          return find_psql_command(path, bytes, "db", nullptr, nullptr, ServerBackslash::plain);
        },
        dump, 7);
    // The finder must give nothing at all for these, so the line in the message is read only when
    // the expectation has failed.
    EXPECT_FALSE(found) << found->line;
  }
}

// The server reads the statements after one that sets the client character
// set in that set: a character ending in 0x5C there escapes nothing, so a
// LOAD … LOCAL or a statement on another database the client's reading
// (byte by byte, in its own set) takes for a string's text is found.
TEST_F(ScriptCommands, AScriptsOwnCharacterSetIsReadAsTheMariadbClientReadsIt) {
  // The statement must change the client's own set for the session to count: SET NAMES, SET
  // CHARACTER SET or character_set_client in its spellings, inside versioned comments too. A user
  // variable of the same name and the words within a string leave the reading as it was. A value
  // that can't be known, like DEFAULT or a variable set elsewhere, is read in each set.
  const std::vector<EncodingCase> cases = {
      {"/*!40101 SET NAMES cp932 */;", "\x95\x5c", 4},
      {"SET NAMES cp932;", "\x95\x5c", 4},
      {"set names 'SJIS';", "\xe0\x5c", 4},
      {"SET NAMES cp932 COLLATE cp932_japanese_ci;", "\x95\x5c", 4},
      {"/*!40101 SET character_set_client = cp932 */;", "\x95\x5c", 4},
      {"SET @@session.character_set_client := gbk;", "\x81\x5c", 4},
      {"SET CHARACTER SET big5;", "\xa5\x5c", 4},
      {"SET @x = 1, NAMES \"gbk\";", "\x81\x5c", 4},
      // Of a value the check cannot know: read in each set.
      {"SET character_set_client = @from_elsewhere;", "\xa5\x5c", 4},
      {"SET NAMES DEFAULT;", "\x95\x5c", 4},
      // The client runs in the set the script's opening SET NAMES names,
      // whatever the script sets after it: its string ends there too.
      {"SET @saved = @@character_set_client;\nSET NAMES cp932;\nSET character_set_client = @saved;", "\x95\x5c", 4},
      {"SET NAMES cp932;\nSET NAMES utf8mb4;", "\x95\x5c", 4},
      // What the client reads byte by byte: the backslash escapes the quote.
      {"SET NAMES sjis;", "\xb1\x5c", 0},  // a half-width kana is one byte
      {"SET NAMES big5;", "\x81\x5c", 0},  // no lead byte of BIG5
      {"SET @character_set_client = 'cp932';", "\x95\x5c", 0},
      {"SELECT 'SET NAMES cp932';", "\x95\x5c", 0},
  };
  ScriptServer server;
  // The number form of release 10.11.19. With a known version the comments for 40101 count as run,
  // so a change inside them takes effect.
  server.version = 101119;
  // One statement is the client's to carry out and the other the server's, and they are reported
  // in different findings. Each case is run with both, as the client and the server may read the
  // same bytes differently.
  const std::vector<std::string> hidden = {"LOAD DATA LOCAL INFILE 'f' INTO TABLE a;", "DROP DATABASE other;"};
  for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{64 * 1024}}) {
    SCOPED_TRACE(piece);
    for (const EncodingCase& c : cases) {
      SCOPED_TRACE(c.change);
      for (const std::string& command : hidden) {
        SCOPED_TRACE(command);
        const std::uint64_t lines = static_cast<std::uint64_t>(std::count(c.change.begin(), c.change.end(), '\n'));
        const std::string script =
            c.change + "\ncreate table a (x int);\nselect '" + c.character + "';\n" + command + "\nselect 1; -- '\n";
        const auto found = scan_by(
            [&](const std::string& path, std::size_t bytes) -> Result<std::optional<ScriptCommand>> {
              auto findings = find_script_findings(path, "db", bytes, server);
              if (!findings) return std::unexpected(std::move(findings.error()));
              // LOAD … LOCAL comes back as a command and DROP DATABASE as a statement, so both are
              // looked at, the command first.
              return findings->command ? findings->command : findings->statement;
            },
            script, piece);
        EXPECT_EQ(found ? found->line : 0, c.line == 0 ? 0 : c.line + lines);
      }
    }
  }
  // Dumps in such a set, and in UTF-8 around a table's own set, hide
  // nothing from the server: their strings end where it ends them.
  const std::string saved =
      "/*!40101 SET @saved_cs_client     = @@character_set_client */;\n"
      "/*!40101 SET character_set_client = utf8mb4 */;\n"
      "CREATE TABLE `t` (`id` int, `s` text);\n"
      "/*!40101 SET character_set_client = @saved_cs_client */;\n";
  // Each opens with its own set and then changes to utf8mb4 around the table's definition and back
  // through a saved variable. The rows after it must be read in the first set again, or their last
  // byte 0x5C would be taken for an escape.
  const std::vector<std::string> dumps = {
      "/*!40101 SET NAMES cp932 */;\n" + saved +
          "INSERT INTO `t` VALUES\n(0,'\x95\x5c'),\n(1,'\x95\x5c');\nINSERT INTO `t` VALUES (2,'\x95\x5c\\\\\\'\\\\');\n",
      "/*!40101 SET NAMES gbk */;\n" + saved + "INSERT INTO `t` VALUES (0,'\x81\x5c'),(1,'\x81\x5c');\n",
      "/*!40101 SET NAMES big5 */;\n" + saved + "INSERT INTO `t` VALUES (0,'\xa5\x5c'),(1,'\xa5\x5c');\n",
      "/*!40101 SET NAMES utf8mb4 */;\n" + saved + "INSERT INTO `t` VALUES (0,'\xe3\x81\x82\\''),(1,'\xe3\x81\x82\\\\');\n",
  };
  const auto path = tmp.path() / "dump.sql";
  for (const std::string& dump : dumps) {
    SCOPED_TRACE(dump);
    // The added line sets the character set from a variable the dump never filled, and the one
    // after it holds a lone quote. A reading that lost its place in the rows would let that quote
    // open or close a string.
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        << dump << "/*!40101 SET CHARACTER_SET_CLIENT=@OLD_CHARACTER_SET_CLIENT */;\n-- ';\n";
    auto found = find_script_findings(path.string(), "db", 7, server);
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_FALSE(found->statement) << found->statement->line << ": " << found->statement->text;
    // A client command as such is tolerated here, but one that sends a local file is not, as that
    // would be data taken for a LOAD.
    EXPECT_FALSE(found->command && found->command->local_file) << found->command->line;
  }
  // The client runs in the set each dump opens with, and meets no
  // backslash outside a quote: it reads each one as the server does.
  for (const std::string& dump : dumps) {
    // Without the added lines, and with a stricter expectation: no command of any kind may be
    // found in the dump itself.
    SCOPED_TRACE(dump);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << dump;
    auto read = find_script_findings(path.string(), "db", 7, server);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_FALSE(read->command) << read->command->line << ": " << read->command->text;
  }
}

// gb18030's characters may end in 0x5C too, and the MariaDB client cannot
// run in it: a script that sets it, wherever the session runs the change
// (a DELIMITER chunk, a versioned comment, after another statement of the
// chunk), is refused at that line, since nothing after it reads as the
// server reads it. A change of a set the client reads in, in a chunk, is
// read as the server reads the statements after it in that chunk and
// after; text that only names the set changes nothing.
TEST_F(ScriptCommands, AChangeOfTheCharacterSetInAChunkOrToGb18030IsReadAsTheServerReadsIt) {
  // Two outcomes share one table. A line other than 0 is where the script is refused for its
  // character set; 0 means that the set can be read and the statement hidden after it must be
  // found.
  struct Case {
    std::string change;
    std::uint64_t line;  // of the refusal; 0: the hidden statement is found
  };
  // The refusal names the change's own line, counted in the whole file: 2 where a DELIMITER line
  // or another statement comes before it. Inside a chunk the change is found between other
  // statements as well.
  const std::vector<Case> unreadable = {
      {"SET NAMES gb18030;", 1},
      {"/*!40101 SET NAMES gb18030 */;", 1},
      {"SET CHARACTER SET 'GB18030';", 1},
      {"SET @@session.character_set_client = gb18030;", 1},
      {"SET NAMES gb18030 COLLATE gb18030_chinese_ci;", 1},
      {"DELIMITER ;;\nSET NAMES gb18030;;\nDELIMITER ;", 2},
      {"DELIMITER ;;\nSELECT 1; SET NAMES gb18030; SELECT 2;;\nDELIMITER ;", 2},
      {"CREATE TABLE b (x int);\nSET NAMES gb18030;", 2},
      // A set the client reads in, changed in a chunk.
      {"DELIMITER ;;\nSET NAMES cp932;;\nDELIMITER ;", 0},
      {"DELIMITER ;;\n/*!40101 SET NAMES cp932 */;;\nDELIMITER ;", 0},
      {"DELIMITER //\nSELECT 1; SET NAMES cp932//\nDELIMITER ;", 0},
  };
  // A server of known version, so that the change within a versioned comment is taken as run.
  ScriptServer server;
  server.version = 101119;
  const auto path = tmp.path() / "names.sql";
  for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{64 * 1024}}) {
    SCOPED_TRACE(piece);
    for (const Case& c : unreadable) {
      SCOPED_TRACE(c.change);
      const std::uint64_t lines = static_cast<std::uint64_t>(std::count(c.change.begin(), c.change.end(), '\n'));
      // After a change holding `lines` newlines the table is in line lines + 2, the string in
      // lines + 3 and the DROP in lines + 4. For DELIMITER, SET NAMES and DELIMITER that makes 2 +
      // 4 = 6.
      std::ofstream(path, std::ios::binary | std::ios::trunc)
          << c.change << "\ncreate table a (x int);\nselect '\x81\x5c';\nDROP DATABASE other;\nselect 1; -- '\n";
      auto found = find_script_findings(path.string(), "db", piece, server);
      ASSERT_TRUE(found) << found.error().message;
      // Both outcomes need a statement, so the test stops here if there is none instead of reading
      // an empty optional below.
      ASSERT_TRUE(found->statement);
      if (c.line != 0) {
        EXPECT_EQ(found->statement->line, c.line);
        // This field tells a refusal over the character set from one over what a statement does.
        // It names the set in lower case, also where the script wrote GB18030.
        EXPECT_EQ(found->statement->unreadable_charset, "gb18030");
      } else {
        EXPECT_EQ(found->statement->line, lines + 4);
        EXPECT_EQ(found->statement->text, "DROP DATABASE other");
      }
    }
  }
  // The same changes inside a chunk in one set, then the hidden statement.
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      << "DELIMITER ;;\nSET NAMES cp932; select '\x95\x5c'; DROP DATABASE other; select 1 -- ';;\nDELIMITER ;\n";
  auto chunk = find_script_findings(path.string(), "db", 7, server);
  // The pointer-like test and the member test are joined, so a failed scan ends the test before
  // its findings are looked at.
  ASSERT_TRUE(chunk && chunk->statement);
  // The change, the character and the DROP stand in one chunk, sent to the server whole. The set
  // must therefore change between two statements of the chunk and not at its end.
  EXPECT_EQ(chunk->statement->text, "DROP DATABASE other");
  // Text that holds the words without changing the session: a string, a comment, the global value
  // that only later sessions take up, and the body of a procedure that is made but not called.
  for (const std::string plain :
       {"SELECT 'SET NAMES gb18030';\n", "-- SET NAMES gb18030;\nSELECT 1;\n", "SET GLOBAL character_set_client = gb18030;\n",
        "DELIMITER ;;\nCREATE PROCEDURE p() BEGIN SET NAMES gb18030; END;;\nDELIMITER ;\n"}) {
    SCOPED_TRACE(plain);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << plain;
    auto found = find_script_findings(path.string(), "db", 7, server);
    ASSERT_TRUE(found) << found.error().message;
    // Asks only that the character set is not the reason of a finding. Another reason is allowed,
    // since a SET GLOBAL is itself a statement that reaches the whole server.
    EXPECT_FALSE(found->statement && !found->statement->unreadable_charset.empty()) << found->statement->text;
  }
}

// The set the restore's client is run in: the one a dump's opening SET
// NAMES names, where its characters may end in a backslash byte.
TEST_F(ScriptCommands, TheClientCharacterSetIsTheOneADumpOpensWith) {
  // The answer is empty unless the script's opening SET NAMES names a set the client has to run
  // in. Comments and the saving of the old set may come first, another statement may not. The
  // first SET NAMES decides: latin1 followed by cp932 gives nothing. Names come back in lower
  // case, `SJIS` as `sjis`.
  const std::pair<std::string, std::string> cases[] = {
      {"/*M!999999\\- enable the sandbox mode */ \n-- MariaDB dump 10.19\n--\n\n"
       "/*!40101 SET @OLD_CHARACTER_SET_CLIENT=@@CHARACTER_SET_CLIENT */;\n/*!40101 SET NAMES cp932 */;\n",
       "cp932"},
      {"SET NAMES SJIS;\nCREATE TABLE t (x int);\n", "sjis"},
      {"-- a comment\n/*!40101 SET NAMES 'gbk' */;\n", "gbk"},
      {"set names big5 collate big5_chinese_ci;\n", "big5"},
      // Sets whose characters never end in ASCII, and names the script
      // sets only after its first statement, leave the client in utf8mb4.
      {"/*!40101 SET NAMES utf8mb4 */;\n", ""},
      {"/*!40101 SET NAMES latin1 */;\n/*!40101 SET NAMES cp932 */;\n", ""},
      {"CREATE TABLE t (x int);\nSET NAMES cp932;\n", ""},
      {"SELECT 'SET NAMES cp932';\n", ""},
      {"/*!40101 SET character_set_client = cp932 */;\n", ""},
      {"", ""},
  };
  const auto path = tmp.path() / "named.sql";
  for (const auto& [script, charset] : cases) {
    SCOPED_TRACE(script);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << script;
    EXPECT_EQ(mysql_dump_charset(path.string()), charset);
  }
  // A file that can't be opened gives the empty answer and no error, so a caller needs no check
  // for the file before asking.
  EXPECT_EQ(mysql_dump_charset((tmp.path() / "absent.sql").string()), "");
}

// The check of a dump reads each byte a few times at most: four times the
// rows take about four times as long, whether they stand on long lines or
// short ones, in strings or in a COPY's data.
TEST_F(ScriptCommands, ADumpIsCheckedInTimeLinearInItsSize) {
  // Five layouts, because a slow path may show in only one of them: many rows on a line, one row
  // on a line, and the rows of a COPY, which are not read as statements.
  for (const std::string_view kind : {"maria long", "maria short", "pg long", "pg short", "pg copy"}) {
    SCOPED_TRACE(kind);
    auto check_of = [&](std::size_t megabytes) {
      const auto path = tmp.path() / fmt::format("dump-{}-{}.sql", kind, megabytes);
      // The file is written when the closure is made, ahead of the timing, and the line of its
      // last statement is kept for the check.
      const std::uint64_t line = write_dump(path, kind, megabytes << 20);
      return [path, line, kind] {
        if (kind.starts_with("maria")) {
          auto found = find_script_findings(path.string(), "db");
          // The message asks `found` again before reading an error, as the condition may fail for
          // either reason: the scan failed, or it succeeded without a command.
          ASSERT_TRUE(found && found->command) << (found ? "nothing found" : found.error().message);
          EXPECT_EQ(found->command->line, line);
          // The rows hold comment marks and semicolons inside strings. A reader that slipped on
          // one would probably see a statement where there is none, so the absence of one is part
          // of the check.
          EXPECT_FALSE(found->statement) << found->statement->text;
        } else {
          auto found = find_psql_command(path.string(), 64 * 1024, "db");
          ASSERT_TRUE(found && *found) << (found ? "nothing found" : found.error().message);
          EXPECT_EQ((*found)->line, line);
          EXPECT_EQ((*found)->text, "\\! touch f");
        }
      };
    };
    const cv::testing::Growth growth =
        cv::testing::timed_growth(check_of(1), check_of(4), 6, cv::testing::thread_cpu_seconds);
    // Four times the rows should take four times as long, and a quadratic check sixteen times. The
    // bound of 6 lies between the two. Time is the thread's own CPU time, so other work on the
    // machine weighs less than it would on the clock.
    EXPECT_LT(growth.ratio(), 6) << growth.small << " s then " << growth.large << " s";
  }
}

long peak_memory_kib() {
  // The figure is the highest the process has reached, which does not fall when memory is given
  // back. A difference of two readings therefore shows how far a step went beyond the earlier
  // peak, and not how much it used in all.
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Checks a script of `head`, `megabytes` of x on its line, then `tail`:
// the line of the command found, then the growth of the peak memory (KiB).
std::pair<std::uint64_t, long> long_line_scan(const std::filesystem::path& path,
                                              std::string_view head, int megabytes,
                                              std::string_view tail) {
  {
    // The braces around this end the stream and the buffer of one megabyte before the scan starts.
    // The file is complete by then.
    std::ofstream out(path, std::ios::binary);
    out << head;
    // The long line is written a megabyte at a time, so that the test's own memory stays small and
    // does not raise the peak it is about to measure.
    const std::string megabyte(1 << 20, 'x');
    for (int i = 0; i < megabytes; ++i) out << megabyte;
    out << tail;
  }
  // Read after the file is written, which puts the cost of writing into the starting figure and
  // leaves the scan's share in the difference.
  const long before = peak_memory_kib();
  auto found = find_script_command(path.string());
  const long growth = peak_memory_kib() - before;
  EXPECT_TRUE(found && *found);
  return {found && *found ? (*found)->line : 0, growth};
}

// A statement of one line is read in pieces: an INSERT of hundreds of
// megabytes adds little to the memory of the check (once it was held
// whole). A word too long for any dump is refused, not held.
TEST_F(ScriptCommands, ALongStatementLineIsNotHeld) {
  const auto path = tmp.path() / "insert.sql";
  const auto [line, growth] =
      long_line_scan(path, "insert into t values (1, '", 96, "'), (2, 'a');\n\\! touch f\n");
  EXPECT_EQ(line, 2u);
  // In KiB, so the limit is 64 MiB. A check that held the line of 96 MiB would go past it.
  EXPECT_LT(growth, 64 * 1024);

  // Our own MariaDB backups write blobs as 0x and their hex: one of 3 MiB
  // inside a statement is checked, not refused.
  std::ofstream(path, std::ios::binary) << "INSERT INTO `t` VALUES (1,0x" << std::string(3 << 20, 'A')
                                        << ");\n\\! touch f\n";
  auto blob = find_script_command(path.string());
  // Three megabytes of hex are beyond the 1 MiB at which a word is refused, and still pass: a
  // number inside a statement can be skipped as it comes, where a delimiter must be known in full.
  ASSERT_TRUE(blob) << blob.error().message;
  ASSERT_TRUE(*blob);
  EXPECT_EQ((*blob)->line, 2u);

  // A delimiter is read whole before the statements after it.
  std::ofstream(path, std::ios::binary) << "select 1;\ndelimiter " << std::string(2 << 20, '$')
                                        << "\n";
  auto refused = find_script_command(path.string());
  // A delimiter of 2 MiB makes the scan fail with an error. It is neither a finding nor a silent
  // pass, so a caller can't take the script for one that was checked.
  ASSERT_FALSE(refused);
  // The message gives the line and the file's bare name, not its folder, and counts in MiB.
  EXPECT_EQ(refused.error().message,
            "Line 2 of insert.sql holds a word or a run of backslashes longer than 1 MiB, too "
            "long to check for client commands.");
}

TEST_F(ScriptCommands, MysqlCommandsByShortFormAndByName) {
  // A backslash form counts anywhere outside quotes and comments, a name only where a statement
  // may start, so a column called `status` is none. The text runs to the end of the line,
  // semicolon included: `SYSTEM touch f;`. With the delimiter `$$` a semicolon ends nothing for
  // the client, and `select 1; system ls $$` holds no command.
  const std::vector<ScanCase> cases = {
      {"a shell command", "select 1;\n\\! touch f\n", 2, "\\! touch f"},
      {"system by name", "select 1;\nsystem touch f\n", 2, "system touch f"},
      {"by name after a delimiter", "select 1; SYSTEM touch f;\n", 1, "SYSTEM touch f;"},
      {"by name after a comment", "/* note */ tee /tmp/out;\n", 1, "tee /tmp/out;"},
      {"source", "\\. /tmp/other.sql\n", 1, "\\. /tmp/other.sql"},
      {"in an executable comment", "/*!40101 \\! touch f */;\n", 1, "\\! touch f */;"},
      {"a name inside a statement is no command", "create table t (\nstatus int,\nsource int);\n", 0, ""},
      {"in quotes and comments", "insert into t values ('a\\'b \\! x', \"\\\" \\!\", `\\`);\n# \\! x\n-- \\! x\n/* \\! x */\n", 0, ""},
      {"dash dash without a blank is no comment", "select 1 --\\! x\n", 1, "\\! x"},
      {"what mysqldump writes", "/*M!999999\\- enable the sandbox mode */\n/*!40101 SET NAMES utf8mb4 */;\nUSE `shop`;\nINSERT INTO t VALUES (1,'it\\'s',\\N);\nDELIMITER ;;\nCREATE TRIGGER x BEFORE INSERT ON t FOR EACH ROW BEGIN SET NEW.a = 1; END ;;\nDELIMITER ;\n", 0, ""},
      {"after a changed delimiter", "DELIMITER $$\nselect 1; system ls $$\n", 0, ""},
      {"a name after a changed delimiter", "DELIMITER $$\nselect 1 $$ system ls $$\n", 2, "system ls $$"},
      {"a long delimiter", "DELIMITER //////\nselect 1 ////// system ls //////\n", 2,
       "system ls //////"},
      {"a name before a comment", "select 1; system# x\n", 1, "system# x"},
      {"a delimiter line with a comment", "delimiter $$ # x\nselect 1 $$ tee f $$\n", 2, "tee f $$"},
      {"a quoted first word", "'system' x; system y;\n", 1, "system y;"},
      {"nulls before a name", "\\N\\Nsystem x;\nprint y;\n", 2, "print y;"},
  };
  // Lines read in pieces, down to a byte at a time, are read as whole ones.
  for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{64 * 1024}}) {
    // Traced by size, as the same cases run three times and a failure at one byte alone points to
    // a token cut by a boundary.
    SCOPED_TRACE(piece);
    expect_scans(cases, [&](const std::string& s) { return scan(s, piece); });
  }
}

// A dump of several databases switches to each with USE: restored into
// `shop`, a USE of another database is found wherever the server reads it.
TEST_F(ScriptCommands, AUseOfAnotherDatabaseIsFound) {
  // The name is reported without its quotes and with doubled ones undone, so `we``ird` comes back
  // as we`ird. It must stand on the line of USE, comments aside: with the name on the next line
  // the client gets an empty one, which is not the database restored into, and the text is `USE `
  // alone.
  const std::vector<ScanCase> cases = {
      {"what mysqldump --databases writes",
       "/*!40101 SET NAMES utf8mb4 */;\nCREATE DATABASE /*!32312 IF NOT EXISTS*/ `sales` /*!40100 DEFAULT CHARACTER SET "
       "latin1 */;\n\nUSE `sales`;\nDROP TABLE IF EXISTS `t`;\n",
       4, "USE sales"},
      {"the restored database itself", "USE `shop`;\nDROP TABLE IF EXISTS t;\nuse shop\n", 0, ""},
      {"then another", "USE `shop`;\nselect 1;\nuse other;\n", 3, "USE other"},
      {"lower case without a delimiter", "select 1;\nuse other\n", 2, "USE other"},
      {"after a statement on its line", "select 1; USE other; select 2;\n", 1, "USE other"},
      {"in an executable comment", "/*!40000 USE other */;\n", 1, "USE other"},
      {"a quoted name with a doubled quote", "USE `we``ird`;\n", 1, "USE we`ird"},
      {"after a changed delimiter", "DELIMITER $$\nselect 1 $$ USE other $$\n", 2, "USE other"},
      {"a chunk's second statement", "DELIMITER ;;\nselect 1;\nUSE other;\nselect 2;;\n", 3, "USE other"},
      {"in quotes and comments", "insert into t values ('USE other');\n-- USE other\n# USE other\n/* USE other */\n", 0,
       ""},
      {"inside a statement", "select * from t use index (i);\ncreate table x (`use` int);\n", 0, ""},
      {"a name on the next line is another database", "USE\nshop;\n", 1, "USE "},
      {"a comment before the name", "select 1;\nUSE/**/other;\n", 2, "USE other"},
      {"comments before the restored database", "USE /* a */ /* b */ `shop`;\n", 0, ""},
  };
  // Looks only at the finding for another database. A USE of `shop` itself must leave it empty,
  // however the name is quoted or the word USE is written.
  const auto other_database = [&](const std::string& script, std::size_t piece) {
    return shop_finding(&ScriptFindings::other_database, script, piece);
  };
  for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{64 * 1024}}) {
    SCOPED_TRACE(piece);
    expect_scans(cases, [&](const std::string& s) { return other_database(s, piece); });
  }
  // The client command found with it is still found.
  const auto path = tmp.path() / "both.sql";
  std::ofstream(path, std::ios::binary) << "USE other;\n\\! touch f\n";
  auto both = find_script_findings(path.string(), "shop");
  ASSERT_TRUE(both) << both.error().message;
  ASSERT_TRUE(both->command);
  EXPECT_EQ(both->command->text, "\\! touch f");
  ASSERT_TRUE(both->other_database);
  EXPECT_EQ(both->other_database->line, 1u);
}

// The objects a script's statements create, each once, read in pieces of
// any size: what a restore that runs it whole makes.
TEST_F(ScriptCommands, TheObjectsAScriptMakesAreCounted) {
  const std::string view_stand_in =
      "/*!50001 CREATE VIEW `v` AS SELECT\n 1 AS `id` */;\n/*!50001 DROP VIEW IF EXISTS `v`*/;\n"
      "/*!50001 CREATE ALGORITHM=UNDEFINED */\n/*!50013 DEFINER=`root`@`localhost` SQL SECURITY DEFINER */\n"
      "/*!50001 VIEW `v` AS select `keep`.`id` AS `id` from `keep` */;\n";
  // The number is of distinct objects, not of CREATE statements: `shop.t` and a replaced `T` are
  // one. A temporary table, an index, a table made inside a procedure's body and one named in a
  // string or comment count for nothing. In the fourth row the procedure p, the trigger, the
  // function p and the sequence make 4, a procedure and a function of one name being two.
  const std::pair<std::string, std::size_t> cases[] = {
      {"DROP TABLE IF EXISTS `keep`;\nCREATE TABLE `keep` (id int);\nCREATE TABLE `newt` (a int);\n"
       "INSERT INTO `keep` VALUES (1),(2),(3);\n/* LOAD DATA LOCAL INFILE 'x' */ SELECT 1;\n",
       2},
      {"CREATE TABLE `keep` (id int);\n" + view_stand_in, 2},
      {"create table if not exists shop.t (a int);\ncreate or replace table T (a int);\n", 1},
      {"CREATE TEMPORARY TABLE x (a int);\nINSERT INTO t VALUES (1);\n", 0},
      {"DELIMITER ;;\nCREATE DEFINER=`root`@`localhost` PROCEDURE p()\nBEGIN\n  CREATE TABLE inner_t (a int);\n"
       "END ;;\nCREATE TRIGGER tr BEFORE INSERT ON t FOR EACH ROW SET NEW.a = 1 ;;\nDELIMITER ;\n"
       "CREATE FUNCTION p() RETURNS int RETURN 1;\nCREATE SEQUENCE s;\nCREATE INDEX i ON t (a);\n",
       4},
      {"ALTER TABLE t ADD b int;\nDROP VIEW v;\n-- CREATE TABLE c (a int);\nSELECT 'CREATE TABLE d (a int)';\n", 0},
  };
  const auto path = tmp.path() / "made.sql";
  for (const auto& [script, made] : cases) {
    SCOPED_TRACE(script);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << script;
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{64 * 1024}}) {
      auto found = find_script_findings(path.string(), "shop", piece);
      ASSERT_TRUE(found) << found.error().message;
      // These scripts stay inside the database, so the count must come with no finding next to it.
      EXPECT_FALSE(found->command || found->statement || found->other_database);
      // Repeated for each piece size with the same file, as an object must not be counted again
      // when its name is cut by a boundary.
      EXPECT_EQ(found->objects_made, made) << piece;
    }
  }
}

// A restore into one database must not change another through names that
// qualify it, nor have the server act on files or code of its machine;
// what a statement only reads, and names of the database restored into,
// are fine. Executable comments, changed delimiters and bodies hide none.
TEST_F(ScriptCommands, StatementsChangingAnotherDatabaseOrTheServersFilesAreFound) {
  const std::vector<ScanCase> cases = {
      {"a dump's qualified names",
       "DROP TABLE IF EXISTS `xd2`.`keepme`;\n/*!40101 SET character_set_client = utf8mb4 */;\n", 1,
       "DROP TABLE IF EXISTS xd2.keepme"},
      {"one of a list", "drop table a, shop.b, other.c;\n", 1, "drop table a, shop.b, other.c"},
      {"drop database", "select 1;\nDROP DATABASE IF EXISTS xd2;\n", 2, "DROP DATABASE IF EXISTS xd2"},
      {"create schema in a versioned comment", "CREATE DATABASE /*!32312 IF NOT EXISTS*/ `xd2`;\n", 1,
       "CREATE DATABASE IF NOT EXISTS xd2"},
      {"insert", "INSERT INTO xd2.keepme VALUES (1),(2);\n", 1, "INSERT INTO xd2.keepme"},
      {"insert ignore over lines", "insert ignore\n  into `xd2` . `t` (a) select a from shop.t;\n", 1,
       "insert ignore into xd2.t"},
      {"delete", "DELETE FROM xd2.keepme WHERE a > 0;\n", 1, "DELETE FROM xd2.keepme"},
      {"update", "UPDATE xd2.keepme SET v = NULL;\n", 1, "UPDATE xd2.keepme"},
      {"truncate", "TRUNCATE TABLE xd2.keepme;\n", 1, "TRUNCATE TABLE xd2.keepme"},
      {"rename out", "RENAME TABLE xd2.keepme TO shop.stolen;\n", 1, "RENAME TABLE xd2.keepme"},
      {"rename in", "RENAME TABLE t TO xd2.t;\n", 1, "RENAME TABLE t TO xd2.t"},
      {"alter rename", "ALTER TABLE t RENAME TO xd2.t;\n", 1, "ALTER TABLE t RENAME TO xd2.t"},
      {"alter in a comment", "/*!40000 ALTER TABLE `xd2`.`keepme` DISABLE KEYS */;\n", 1, "ALTER TABLE xd2.keepme"},
      {"a view named so", "CREATE ALGORITHM=UNDEFINED DEFINER=`root`@`%` SQL SECURITY DEFINER VIEW `xd2`.`v` AS select 1;\n",
       1, "CREATE ALGORITHM = UNDEFINED DEFINER = root@`%` SQL SECURITY DEFINER VIEW xd2.v"},
      {"a trigger on its table",
       "DELIMITER ;;\n/*!50003 CREATE*/ /*!50017 DEFINER=`root`@`localhost`*/ /*!50003 TRIGGER trg BEFORE INSERT ON "
       "`xd2`.`t` FOR EACH ROW SET NEW.a = 1 */;;\nDELIMITER ;\n",
       2, "CREATE DEFINER = root@localhost TRIGGER trg BEFORE INSERT ON xd2.t"},
      {"a procedure's body",
       "DELIMITER $$\nCREATE PROCEDURE p()\nBEGIN\n  SELECT 1;\n  DELETE FROM xd2.keepme;\nEND $$\nDELIMITER ;\nCALL p();\n",
       8, "CALL p"},
      {"a call", "CALL xd2.wipe();\n", 1, "CALL xd2.wipe"},
      {"an event's body", "CREATE EVENT e ON SCHEDULE EVERY 1 DAY DO DELETE FROM xd2.t;\n", 1, "DELETE FROM xd2.t"},
      // SET STATEMENT … FOR and ANALYZE run the statement they lead.
      {"behind SET STATEMENT", "SET STATEMENT max_statement_time=100 FOR DROP DATABASE xd2;\n", 1,
       "DROP DATABASE xd2"},
      {"behind SET STATEMENT of two, in a versioned comment",
       "/*!100300 SET STATEMENT max_statement_time=100, sql_mode='' FOR */ DELETE FROM xd2.keepme;\n", 1,
       "DELETE FROM xd2.keepme"},
      {"a setting behind SET STATEMENT", "SET STATEMENT sql_mode='' FOR SET GLOBAL event_scheduler = ON;\n", 1,
       "SET GLOBAL event_scheduler"},
      {"behind ANALYZE", "ANALYZE DELETE FROM xd2.keepme;\n", 1, "DELETE FROM xd2.keepme"},
      {"behind ANALYZE FORMAT=JSON", "analyze format = json update xd2.keepme set v = 1;\n", 1, "update xd2.keepme"},
      {"into an outfile", "SELECT 'x' INTO OUTFILE '/tmp/x';\n", 1, "SELECT … INTO OUTFILE"},
      {"a chunk's second statement", "DELIMITER ;;\ncreate table t (a int);\nSELECT 'x' INTO OUTFILE '/tmp/x';;\n", 3,
       "SELECT … INTO OUTFILE"},
      {"a dumpfile in a comment", "/*!40000 select 1 into dumpfile '/tmp/x' */;\n", 1, "SELECT … INTO DUMPFILE"},
      {"the general log", "SET GLOBAL general_log_file='/tmp/x';\nSET GLOBAL general_log=1;\n", 1,
       "SET general_log_file"},
      {"the slow log", "set @@global.slow_query_log_file = '/tmp/x';\n", 1, "SET slow_query_log_file"},
      {"a server file loaded", "LOAD DATA INFILE '/etc/passwd' INTO TABLE t;\n", 1, "LOAD DATA INFILE"},
      {"a plugin", "INSTALL PLUGIN x SONAME 'x.so';\n", 1, "INSTALL PLUGIN"},
      {"a library", "install soname 'x';\n", 1, "install soname"},
      {"a function's library", "CREATE FUNCTION f RETURNS STRING SONAME 'x.so';\n", 1,
       "CREATE FUNCTION f RETURNS … SONAME"},
      {"a statement built as it runs", "EXECUTE IMMEDIATE CONCAT('DROP TABLE ', 'xd2', '.keepme');\n", 1,
       "EXECUTE IMMEDIATE"},
      {"a prepared one", "SET @s = 'DROP DATABASE xd2';\nprepare s from @s;\nEXECUTE s;\n", 2, "PREPARE … FROM"},
      {"an event's built statement",
       "CREATE EVENT e67 ON SCHEDULE AT CURRENT_TIMESTAMP DO EXECUTE IMMEDIATE CONCAT('DELETE FROM xd','2.keepme');\n",
       1, "EXECUTE IMMEDIATE"},
      {"an event calling a routine that prepares",
       "DELIMITER ;;\nCREATE PROCEDURE p67() BEGIN PREPARE s FROM CONCAT('DROP TABLE xd','2.keepme'); EXECUTE s; END ;;\n"
       "DELIMITER ;\nCREATE EVENT e68 ON SCHEDULE AT CURRENT_TIMESTAMP DO CALL p67();\n",
       4, "CALL p67 in the event e68, which runs PREPARE … FROM at line 2"},
      {"an event calling a routine written after it, through another",
       "DELIMITER ;;\n/*!50106 CREATE*/ /*!50117 DEFINER=`root`@`%`*/ /*!50106 EVENT `e` ON SCHEDULE EVERY 1 DAY DO "
       "CALL `shop`.`outer_p`() */ ;;\nCREATE DEFINER=`root`@`%` PROCEDURE `outer_p`()\nBEGIN\n  CALL inner_p();\nEND "
       ";;\nCREATE PROCEDURE `INNER_P`()\nBEGIN\n  DELETE FROM xd2.keepme;\nEND ;;\nDELIMITER ;\n",
       2, "CALL outer_p in the event e, which runs DELETE FROM xd2.keepme at line 9"},
      {"a function of the script that a statement runs",
       "DELIMITER ;;\nCREATE FUNCTION wipe() RETURNS int BEGIN DELETE FROM xd2.keepme; RETURN 1; END ;;\nDELIMITER ;\n"
       "SELECT wipe();\n",
       4, "wipe(), which runs DELETE FROM xd2.keepme at line 2"},
      {"a function that an event runs",
       "DELIMITER ;;\nCREATE EVENT e ON SCHEDULE EVERY 1 DAY DO INSERT INTO t VALUES (`Wipe` ());;\n"
       "CREATE FUNCTION wipe() RETURNS int MODIFIES SQL DATA BEGIN DELETE FROM xd2.keepme; RETURN 1; END ;;\n",
       2, "wipe() in the event e, which runs DELETE FROM xd2.keepme at line 3"},
      {"an event calling a procedure of one statement",
       "CREATE PROCEDURE wipe() SQL SECURITY INVOKER DELETE FROM xd2.keepme;\n"
       "CREATE EVENT e ON SCHEDULE EVERY 1 DAY DO CALL wipe();\n",
       2, "CALL wipe in the event e, which runs DELETE FROM xd2.keepme at line 1"},
      {"an event's compound body",
       "DELIMITER ;;\nCREATE EVENT e ON SCHEDULE EVERY 1 DAY DO BEGIN\n  DELETE FROM t;\n  PREPARE s FROM @x;\nEND ;;\n",
       4, "PREPARE … FROM"},
      {"an event of the past enabled",
       "CREATE EVENT e ON SCHEDULE EVERY 1 DAY STARTS '2020-01-01 00:00:00' ENABLE DO EXECUTE IMMEDIATE 'SELECT 1';\n",
       1, "EXECUTE IMMEDIATE"},
      {"a disabled event enabled later",
       "DELIMITER ;;\nCREATE PROCEDURE prune(t text) BEGIN PREPARE s FROM CONCAT('DELETE FROM ', t); END ;;\n"
       "/*!50106 CREATE*/ /*!50117 DEFINER=`root`@`%`*/ /*!50106 EVENT `nightly` ON SCHEDULE EVERY 1 DAY STARTS "
       "'2020-01-01 00:00:00' ON COMPLETION NOT PRESERVE DISABLE DO call prune('audit') */ ;;\nDELIMITER ;\n"
       "ALTER EVENT nightly ENABLE;\n",
       5, "the event nightly (enabled by ALTER EVENT nightly), which runs PREPARE … FROM at line 2"},
      {"a future event brought forward",
       "CREATE EVENT e ON SCHEDULE AT '2030-01-01 00:00:00' DO EXECUTE IMMEDIATE 'SELECT 1';\n"
       "ALTER EVENT e ON SCHEDULE EVERY 1 HOUR;\n",
       2, "the event e (enabled by ALTER EVENT e), which runs EXECUTE IMMEDIATE at line 1"},
      {"a disabled event renamed, then enabled",
       "CREATE EVENT e ON SCHEDULE EVERY 1 DAY DISABLE DO EXECUTE IMMEDIATE 'SELECT 1';\n"
       "ALTER EVENT e RENAME TO shop.e2;\nALTER EVENT e2 ENABLE;\n",
       3, "the event e2 (enabled by ALTER EVENT e2), which runs EXECUTE IMMEDIATE at line 1"},
      {"a disabled event given a new body that fires",
       "CREATE EVENT e ON SCHEDULE EVERY 1 DAY DISABLE DO SELECT 1;\nALTER EVENT e ENABLE DO DELETE FROM xd2.keepme;\n",
       2, "DELETE FROM xd2.keepme"},
      {"a compound statement of the script", "DELIMITER ;;\nBEGIN NOT ATOMIC\n  EXECUTE IMMEDIATE 'DROP DATABASE xd2';\nEND;;\n",
       3, "EXECUTE IMMEDIATE"},
      {"a compound statement's call", "DELIMITER ;;\nBEGIN NOT ATOMIC CALL wipe(); END;;\n", 2, "CALL wipe"},
      {"the event scheduler", "SET GLOBAL event_scheduler = ON;\n", 1, "SET GLOBAL event_scheduler"},
      {"a login's statement", "SET @@global.init_connect = CONCAT('DELETE FROM xd','2.keepme');\n", 1,
       "SET GLOBAL init_connect"},
      {"a persisted setting", "set persist max_connections = 1;\n", 1, "SET PERSIST max_connections"},
      {"a global setting after a session one", "SET sql_mode = '', @@GLOBAL.max_connections = 1;\n", 1,
       "SET GLOBAL max_connections"},
      {"in an event's body", "CREATE EVENT e ON SCHEDULE EVERY 1 DAY DO SET GLOBAL init_connect = 'x';\n", 1,
       "SET GLOBAL init_connect"},
      {"the replication position", "/*!40000 SET GLOBAL gtid_slave_pos='0-1-5' */;\n", 1, "SET GLOBAL gtid_slave_pos"},
      {"MySQL's replication position",
       "SET @MYSQLDUMP_TEMP_LOG_BIN = @@SESSION.SQL_LOG_BIN;\nSET @@SESSION.SQL_LOG_BIN= 0;\n"
       "SET @@GLOBAL.GTID_PURGED=/*!80000 '+'*/ 'a1b2:1-5';\n",
       3, "SET GLOBAL gtid_purged"},
      {"the replication source", "CHANGE MASTER TO MASTER_LOG_FILE='b.000001', MASTER_LOG_POS=4;\n", 1,
       "CHANGE MASTER"},
      {"a grant to a new user",
       "GRANT ALL ON *.* TO 'evil67'@'%' IDENTIFIED BY 'ev-pw' WITH GRANT OPTION;\n", 1,
       "GRANT ALL ON *.* TO evil67@%"},
      {"a grant on this database", "GRANT SELECT ON `shop`.* TO `bob`@`%`;\n", 1, "GRANT SELECT ON shop.* TO bob@`%`"},
      {"a revoke", "REVOKE ALL PRIVILEGES ON *.* FROM adm;\n", 1, "REVOKE ALL PRIVILEGES ON *.* FROM adm"},
      {"a new user", "/*!50701 CREATE USER IF NOT EXISTS 'u'@'%' IDENTIFIED BY 'new-pw' */;\n", 1,
       "CREATE USER IF NOT EXISTS u@%"},
      {"a user's password", "ALTER USER adm@'%' IDENTIFIED BY 'Locked67';\n", 1, "ALTER USER adm@%"},
      {"a user dropped", "DROP USER IF EXISTS plain67@'%';\n", 1, "DROP USER IF EXISTS plain67@%"},
      {"a user renamed", "RENAME USER a TO b;\n", 1, "RENAME USER a"},
      {"a password set", "SET PASSWORD FOR adm = PASSWORD('set-pw');\n", 1, "SET PASSWORD FOR adm"},
      {"a role", "CREATE ROLE r;\nDROP ROLE r;\n", 1, "CREATE ROLE r"},
      {"a default role", "SET DEFAULT ROLE r FOR adm;\n", 1, "SET DEFAULT ROLE r FOR adm"},
      {"the server stopped", "SHUTDOWN;\n", 1, "SHUTDOWN"},
      {"a session ended", "select 1;\nKILL QUERY 12;\n", 2, "KILL"},
      {"a table's files in a folder of the script's", "CREATE TABLE ddt (a int) ENGINE=InnoDB DATA DIRECTORY = '/srv/x';\n",
       1, "CREATE TABLE ddt … DATA DIRECTORY"},
      {"a partition's index folder",
       "/*!50100 CREATE TABLE `p` (a int) ENGINE=MyISAM PARTITION BY RANGE (a)\n(PARTITION p0 VALUES LESS THAN (10) "
       "INDEX\n  DIRECTORY = '/x' ENGINE = MyISAM) */;\n",
       1, "CREATE TABLE p … INDEX DIRECTORY"},
      {"a partition added in a folder",
       "ALTER TABLE t ADD PARTITION (PARTITION p9 VALUES LESS THAN (20) data directory '/x');\n", 1,
       "ALTER TABLE t … DATA DIRECTORY"},
      {"a server file read into a row", "INSERT INTO mine VALUES (9999, LOAD_FILE('/etc/passwd'));\n", 1,
       "LOAD_FILE(…)"},
      {"a server file read into a variable", "SELECT load_file ( '/x' ) INTO @a;\n", 1, "LOAD_FILE(…)"},
      // None of these changes another database or acts on the server's files.
      {"a dump of this database",
       "DROP TABLE IF EXISTS `t`;\nCREATE TABLE `t` (`a` int, `b` text) ENGINE=InnoDB;\nLOCK TABLES `t` WRITE;\n"
       "/*!40000 ALTER TABLE `t` DISABLE KEYS */;\nINSERT INTO `t` VALUES (1,'xd2.t; DROP DATABASE xd2'),(2,NULL);\n"
       "UNLOCK TABLES;\nCREATE TABLE shop.u (a int);\nINSERT INTO `shop`.`u` VALUES (1);\n",
       0, ""},
      {"reads of other databases",
       "SELECT * FROM information_schema.tables;\nINSERT INTO t SELECT user FROM mysql.user;\n"
       "CREATE VIEW v AS SELECT * FROM xd2.t;\nCREATE TABLE c LIKE xd2.t;\n",
       0, ""},
      {"in quotes and comments",
       "-- DROP DATABASE xd2\n# INSERT INTO xd2.t VALUES (1)\n/* DELETE FROM xd2.t */\nSELECT 'into outfile';\n", 0, ""},
      {"a routine's own prepared statement",
       "DELIMITER ;;\nCREATE PROCEDURE p(t text) BEGIN SET @s = CONCAT('SELECT * FROM ', t); PREPARE s FROM @s; "
       "EXECUTE s; END ;;\nDELIMITER ;\n",
       0, ""},
      {"a trigger's body writing an audit database, written after the rows",
       "INSERT INTO t VALUES (1);\nDELIMITER ;;\n/*!50003 CREATE*/ /*!50003 TRIGGER trg AFTER INSERT ON t FOR EACH ROW "
       "BEGIN\n  INSERT INTO audit.log VALUES (NEW.a);\nEND */;;\nDELIMITER ;\nINSERT INTO u VALUES (1);\n",
       0, ""},
      {"a local load is the client's", "LOAD DATA LOCAL INFILE 'x' INTO TABLE t;\n", 0, ""},
      {"an event calling its own tidy routine",
       "DELIMITER ;;\n/*!50106 CREATE*/ /*!50117 DEFINER=`root`@`%`*/ /*!50106 EVENT `tidy_e` ON SCHEDULE EVERY 1 DAY "
       "DO CALL tidy() */ ;;\nCREATE DEFINER=`user`@`%` PROCEDURE `tidy`()\nBEGIN\n  DELETE FROM t WHERE id < 0;\n"
       "  CALL count_t(@n);\nEND ;;\nCREATE PROCEDURE count_t(OUT n int) SELECT count(*) INTO n FROM t ;;\nDELIMITER ;\n",
       0, ""},
      // An event that is disabled or starts years ahead runs nothing while
      // or right after the script runs.
      {"a dump's disabled and future events calling a preparing routine",
       "DELIMITER ;;\n/*!50003 CREATE*/ /*!50020 DEFINER=`root`@`%`*/ /*!50003 PROCEDURE `prune`(tbl varchar(64))\n"
       "BEGIN\n  SET @s = CONCAT('DELETE FROM ', tbl, ' WHERE at < NOW()');\n  PREPARE st FROM @s;\n  EXECUTE st;\n"
       "END */ ;;\n/*!50106 CREATE*/ /*!50117 DEFINER=`root`@`%`*/ /*!50106 EVENT `nightly` ON SCHEDULE EVERY 1 DAY "
       "STARTS '2030-01-01 00:00:00' ON COMPLETION NOT PRESERVE ENABLE DO CALL prune('audit') */ ;;\n"
       "/*!50106 CREATE*/ /*!50117 DEFINER=`root`@`%`*/ /*!50106 EVENT `weekly` ON SCHEDULE EVERY 1 WEEK STARTS "
       "'2020-01-01 00:00:00' ON COMPLETION NOT PRESERVE DISABLE DO call prune('audit') */ ;;\n"
       "/*!50106 CREATE*/ /*!50117 DEFINER=`root`@`%`*/ /*!50106 EVENT `once_gen` ON SCHEDULE AT '2031-05-01' "
       "ON COMPLETION PRESERVE DISABLE ON SLAVE DO BEGIN EXECUTE IMMEDIATE CONCAT('OPTIMIZE TABLE ', 'audit'); END */ "
       ";;\nDELIMITER ;\n",
       0, ""},
      {"a disabled event given a new harmless body, then enabled",
       "CREATE EVENT e ON SCHEDULE EVERY 1 DAY DISABLE DO EXECUTE IMMEDIATE 'SELECT 1';\n"
       "ALTER EVENT e DO SELECT 1;\nALTER EVENT e ENABLE;\n",
       0, ""},
      {"a view of a function that writes an audit database",
       "DELIMITER ;;\nCREATE FUNCTION audit_f() RETURNS int BEGIN INSERT INTO audit.log VALUES (1); RETURN 1; END ;;\n"
       "DELIMITER ;\nCREATE VIEW v AS SELECT audit_f() AS a;\nSELECT twice(2), count(*) FROM t;\n"
       "INSERT INTO t (a) VALUES (1);\n",
       0, ""},
      {"routines never called",
       "DELIMITER ;;\nCREATE PROCEDURE admin() BEGIN GRANT SELECT ON shop.* TO bob; SELECT LOAD_FILE('/x'); "
       "SET GLOBAL max_connections = 9; END ;;\nDELIMITER ;\n",
       0, ""},
      {"a dump's session settings",
       "/*!40101 SET @OLD_CHARACTER_SET_CLIENT=@@CHARACTER_SET_CLIENT */;\n/*!40103 SET TIME_ZONE='+00:00' */;\n"
       "/*M!100616 SET @OLD_NOTE_VERBOSITY=@@NOTE_VERBOSITY, NOTE_VERBOSITY=0 */;\nSET @a = @@global.max_connections;\n"
       "SET SESSION sql_mode = '';\n/*!50106 SET @save_time_zone= @@TIME_ZONE */ ;\n",
       0, ""},
      {"columns named data and directory",
       "CREATE TABLE f (data int, directory text, `index` int);\nINSERT INTO f (data, directory) VALUES (1, 'data "
       "directory');\nSELECT data directory FROM f;\n",
       0, ""},
      {"account words in data", "INSERT INTO t VALUES ('GRANT ALL ON *.* TO x'),('LOAD_FILE(\\'/x\\')'),('SHUTDOWN');\n",
       0, ""},
      {"a database setting", "ALTER DATABASE CHARACTER SET utf8mb4;\nALTER DATABASE shop COLLATE utf8mb4_bin;\n", 0, ""},
      {"a statement's own setting and a table's statistics",
       "SET STATEMENT max_statement_time=5 FOR SELECT 1;\nANALYZE TABLE t;\nANALYZE SELECT * FROM t;\n", 0, ""},
  };
  // Joins the statements and the events to be turned off into one answer, so that the table above
  // can hold both kinds of row.
  const auto statement = [&](const std::string& script, std::size_t piece) {
    return scan_by(
        [](const std::string& path, std::size_t piece_bytes) -> Result<std::optional<ScriptCommand>> {
          auto found = find_script_findings(path, "shop", piece_bytes);
          if (!found) return std::unexpected(std::move(found.error()));
          return first_found(*found);
        },
        script, piece);
  };
  for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{64 * 1024}}) {
    SCOPED_TRACE(piece);
    expect_scans(cases, [&](const std::string& s) { return statement(s, piece); });
  }
  // A finding carries its reason in separate fields: the other database's name here, and an effect
  // on the server in the next one. One is empty where the other is set, and callers can tell which
  // message to give.
  const auto other = statement("DROP DATABASE `xd2`;\n", 64 * 1024);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->database, "xd2");
  EXPECT_TRUE(other->server_effect.empty());
  const auto file = statement("select 1 into outfile '/x';\n", 64 * 1024);
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->database.empty());
  // Writing a file touches no other database, so only the effect is set, in words that can follow
  // the statement in a message.
  EXPECT_EQ(file->server_effect, "writes a file on the server's machine");
  EXPECT_FALSE(file->account);
  // An account statement is told apart, and its password is never quoted.
  const auto grant = statement("GRANT ALL ON *.* TO 'evil'@'%' IDENTIFIED BY 'ev-pw';\n", 64 * 1024);
  ASSERT_TRUE(grant);
  // Set for statements about users and rights. The text next to it goes into messages, so it must
  // end before the password, which the next line makes sure of.
  EXPECT_TRUE(grant->account);
  EXPECT_EQ(grant->text.find("ev-pw"), std::string::npos) << grant->text;
  const auto replication = statement("SET GLOBAL gtid_slave_pos = '0-1-5';\n", 64 * 1024);
  ASSERT_TRUE(replication);
  // The effect names the dump option that writes this line, which tells the user how to make a
  // dump without it. MySQL's own position below has another option.
  EXPECT_NE(replication->server_effect.find("--master-data"), std::string::npos) << replication->server_effect;
  const auto purged = statement("SET @@GLOBAL.GTID_PURGED='a1b2:1-5';\n", 64 * 1024);
  ASSERT_TRUE(purged);
  EXPECT_NE(purged->server_effect.find("--set-gtid-purged=OFF"), std::string::npos) << purged->server_effect;
}

// An event's start or time that is anything but a date written out may be
// now, and a versioned comment counts only where the target server runs
// it: its body is judged as the script's own statements are.
// An event that would run statements built as it runs is made DISABLE in
// the statement that has it run, as the restore streams the script, and
// every other byte goes as it is: a dump's versioned comments, ON
// COMPLETION, COMMENT, DISABLE ON SLAVE, ALTER EVENT, another delimiter
// and CRLF line ends.
TEST_F(ScriptCommands, AnEventRunningBuiltStatementsIsMadeDisableInPlace) {
  // The server decides which versioned comments are run, and with that whether an event's state
  // inside one of them counts.
  const ScriptServer mariadb = script_server("10.11.6-MariaDB");
  // One line, ending with the delimiter `;;`, so scripts must set that delimiter before they use
  // it. The procedure itself is let through; an event that calls it is what gets turned off.
  const std::string prune =
      "CREATE PROCEDURE prune(t text) BEGIN PREPARE s FROM CONCAT('DELETE FROM ', t); EXECUTE s; END ;;\n";
  // The script going in, the bytes that must come out, and the events named on the way. Two
  // strings are kept in full so that an edit in the wrong place shows at once.
  struct Case {
    std::string name;
    std::string script;
    std::string want;  // the script as the tool reads it
    // An event appears once for each statement that is changed for it. The one enabled in its
    // definition and again by ALTER EVENT is listed twice.
    std::vector<std::string> events;  // made DISABLE, in order
    // Set where turning events off is not enough, as with an event that writes another database
    // directly. No output is compared for those rows, so `want` is left empty.
    bool refused = false;  // a finding remains
  };
  // Ends just before the event's state, so a row can go on with ENABLE in the script and DISABLE
  // in what is expected, and the rest stays the same text.
  const std::string dump_head = "/*!50106 CREATE*/ /*!50117 DEFINER=`root`@`%`*/ /*!50106 EVENT `nightly` ON SCHEDULE "
                                "EVERY 1 DAY STARTS '2026-06-01 03:00:00' ON COMPLETION NOT PRESERVE ";
  // ENABLE is replaced by DISABLE, and where no state is written the word is put in at the place
  // the grammar has for it: after ON COMPLETION and before COMMENT or DO. With ALTER EVENT it may
  // be the last word, ahead of the delimiter or the end of the file. An event that is off in its
  // definition is left alone, and the statement that brings it to life is changed.
  const std::vector<Case> cases = {
      {"a dump's event, enabled, calling a procedure written after it",
       "DELIMITER ;;\n" + dump_head + "ENABLE DO CALL prune('audit', 90) */ ;;\n" + prune + "DELIMITER ;\n",
       "DELIMITER ;;\n" + dump_head + "DISABLE DO CALL prune('audit', 90) */ ;;\n" + prune + "DELIMITER ;\n",
       {"nightly"}},
      {"a dump's event without a state",
       "DELIMITER ;;\n/*!50106 CREATE*/ /*!50117 DEFINER=`root`@`%`*/ /*!50106 EVENT `e2` ON SCHEDULE EVERY 1 HOUR ON "
       "COMPLETION PRESERVE DO EXECUTE IMMEDIATE 'SELECT 1' */ ;;\nDELIMITER ;\n",
       "DELIMITER ;;\n/*!50106 CREATE*/ /*!50117 DEFINER=`root`@`%`*/ /*!50106 EVENT `e2` ON SCHEDULE EVERY 1 HOUR ON "
       "COMPLETION PRESERVE DISABLE DO EXECUTE IMMEDIATE 'SELECT 1' */ ;;\nDELIMITER ;\n",
       {"e2"}},
      {"a plain event with a comment and no state",
       "CREATE EVENT e3 ON SCHEDULE EVERY 1 DAY ON COMPLETION NOT PRESERVE COMMENT 'nightly' DO EXECUTE IMMEDIATE "
       "'SELECT 1';\n",
       "CREATE EVENT e3 ON SCHEDULE EVERY 1 DAY ON COMPLETION NOT PRESERVE DISABLE COMMENT 'nightly' DO EXECUTE "
       "IMMEDIATE 'SELECT 1';\n",
       {"e3"}},
      {"lower case, enabled, a compound body",
       "delimiter ;;\ncreate event e4 on schedule every 1 day enable do begin execute immediate 'select 1'; end;;\n"
       "delimiter ;\n",
       "delimiter ;;\ncreate event e4 on schedule every 1 day DISABLE do begin execute immediate 'select 1'; end;;\n"
       "delimiter ;\n",
       {"e4"}},
      {"DISABLE ON SLAVE, then ALTER EVENT in a dump's comments",
       "DELIMITER ;;\n" + prune +
           "CREATE EVENT e5 ON SCHEDULE EVERY 1 DAY DISABLE ON SLAVE DO CALL prune('a') ;;\nDELIMITER ;\n"
           "/*!50106 ALTER*/ /*!50117 DEFINER=`root`@`%`*/ /*!50106 EVENT `e5` ENABLE */;\n",
       "DELIMITER ;;\n" + prune +
           "CREATE EVENT e5 ON SCHEDULE EVERY 1 DAY DISABLE ON SLAVE DO CALL prune('a') ;;\nDELIMITER ;\n"
           "/*!50106 ALTER*/ /*!50117 DEFINER=`root`@`%`*/ /*!50106 EVENT `e5` DISABLE */;\n",
       {"e5"}},
      {"an event brought forward by ALTER EVENT, under another delimiter",
       "DELIMITER $$\nCREATE EVENT e6 ON SCHEDULE EVERY 1 DAY STARTS '2030-01-01' DO EXECUTE IMMEDIATE 'SELECT 1'$$\n"
       "ALTER EVENT e6 ON SCHEDULE EVERY 1 SECOND$$\nDELIMITER ;\n",
       "DELIMITER $$\nCREATE EVENT e6 ON SCHEDULE EVERY 1 DAY STARTS '2030-01-01' DO EXECUTE IMMEDIATE 'SELECT 1'$$\n"
       "ALTER EVENT e6 ON SCHEDULE EVERY 1 SECOND DISABLE$$\nDELIMITER ;\n",
       {"e6"}},
      {"turned on again after it was made DISABLE",
       "CREATE EVENT e7 ON SCHEDULE EVERY 1 DAY ENABLE DO EXECUTE IMMEDIATE 'SELECT 1';\nALTER EVENT e7 DISABLE;\n"
       "ALTER EVENT e7 ENABLE;\n",
       "CREATE EVENT e7 ON SCHEDULE EVERY 1 DAY DISABLE DO EXECUTE IMMEDIATE 'SELECT 1';\nALTER EVENT e7 DISABLE;\n"
       "ALTER EVENT e7 DISABLE;\n",
       {"e7", "e7"}},
      {"a CRLF file with a safe event, a disabled one and a risky one",
       "DELIMITER ;;\r\n" + dump_head + "ENABLE DO CALL prune('audit', 90) */ ;;\r\n"
           "CREATE EVENT safe ON SCHEDULE EVERY 1 DAY ENABLE DO DELETE FROM audit WHERE id < 0 ;;\r\n"
           "CREATE EVENT off ON SCHEDULE EVERY 1 DAY DISABLE DO CALL prune('x') ;;\r\n" + prune + "DELIMITER ;\r\n",
       "DELIMITER ;;\r\n" + dump_head + "DISABLE DO CALL prune('audit', 90) */ ;;\r\n"
           "CREATE EVENT safe ON SCHEDULE EVERY 1 DAY ENABLE DO DELETE FROM audit WHERE id < 0 ;;\r\n"
           "CREATE EVENT off ON SCHEDULE EVERY 1 DAY DISABLE DO CALL prune('x') ;;\r\n" + prune + "DELIMITER ;\r\n",
       {"nightly"}},
      {"a statement at the file's end without its delimiter",
       "CREATE EVENT e8 ON SCHEDULE EVERY 1 DAY STARTS '2030-01-01' DO EXECUTE IMMEDIATE 'SELECT 1';\n"
       "ALTER EVENT e8 ON SCHEDULE EVERY 1 SECOND",
       "CREATE EVENT e8 ON SCHEDULE EVERY 1 DAY STARTS '2030-01-01' DO EXECUTE IMMEDIATE 'SELECT 1';\n"
       "ALTER EVENT e8 ON SCHEDULE EVERY 1 SECOND DISABLE",
       {"e8"}},
      {"an event that writes another database too",
       "CREATE EVENT e9 ON SCHEDULE EVERY 1 DAY ENABLE DO EXECUTE IMMEDIATE 'SELECT 1';\n"
       "CREATE EVENT e10 ON SCHEDULE EVERY 1 DAY DO DELETE FROM xd2.keepme;\n",
       "", {"e9"}, true},
      {"an event calling a procedure that writes another database",
       "DELIMITER ;;\nCREATE PROCEDURE wipe() BEGIN DELETE FROM xd2.keepme; END ;;\nDELIMITER ;\n"
       "CREATE EVENT e11 ON SCHEDULE EVERY 1 DAY DO CALL wipe();\n",
       "", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{64 * 1024}}) {
      SCOPED_TRACE(piece);
      // One file is written again for each piece size, then scanned, and the edits the scan gives
      // are applied to the same text.
      const auto path = tmp.path() / "events.sql";
      std::ofstream(path, std::ios::binary | std::ios::trunc) << c.script;
      auto found = find_script_findings(path.string(), "shop", piece, mariadb);
      ASSERT_TRUE(found) << found.error().message;
      EXPECT_EQ(found->statement.has_value(), c.refused) << (found->statement ? found->statement->text : "");
      // The names and the edits are gathered in the order of the findings. That order has to be
      // the order of the file, since the stream below goes forward once.
      std::vector<std::string> events;
      std::vector<ScriptEdit> edits;
      for (const ScriptCommand& off : found->events_off) {
        events.push_back(off.event);
        // An entry without an edit would leave the event on, so its absence ends the test before
        // it is dereferenced.
        ASSERT_TRUE(off.event_off);
        // Says why the event was turned off: its statements are built as it runs. An event that
        // plainly writes another database gives a remaining finding in place of this.
        EXPECT_TRUE(off.built_at_run_time);
        edits.push_back(*off.event_off);
      }
      EXPECT_EQ(events, c.events);
      // With a finding left the script would not be restored, so there is no output to compare.
      if (c.refused) continue;
      // Takes the edits and the file's name, which it needs for its messages. It sees the script's
      // bytes only through feed.
      ScriptEditStream stream(edits, "events.sql");
      std::string out;
      // The script goes through in pieces of the same size as in the scan. At one byte each the
      // word to be removed arrives in several calls and must be held until it is complete.
      for (std::size_t at = 0; at < c.script.size(); at += piece) {
        ASSERT_TRUE(stream.feed(std::string_view(c.script).substr(at, piece), out));
      }
      // Has to be called after the last piece: an edit at the very end of the file has no byte
      // after it that would bring it out, as for the event altered without a final delimiter.
      ASSERT_TRUE(stream.finish(out));
      EXPECT_EQ(out, c.want);
    }
  }
  // The file changed since it was read: the bytes an edit removes are not
  // there, nor is a place past its end.
  ScriptEditStream changed({ScriptEdit{4, "ENABLE", "DISABLE"}}, "events.sql");
  std::string out;
  // The edit expects ENABLE at offset 4, counted from 0, right after `abc `. The bytes there are
  // ENABLX, so the last one differs and the call fails.
  const auto refused = changed.feed("abc ENABLX", out);
  ASSERT_FALSE(refused);
  // The message says that nothing more was restored, which tells the user that what came before
  // this place may have been.
  EXPECT_EQ(refused.error().message, "events.sql changed after it was checked; nothing more of it was restored.");
  ScriptEditStream short_file({ScriptEdit{40, {}, " DISABLE"}}, "events.sql");
  // Feeding the three bytes is no error, as the place at offset 40 may still come. Only the end of
  // the input shows that it does not, and the failure comes from finish.
  ASSERT_TRUE(short_file.feed("abc", out));
  EXPECT_FALSE(short_file.finish(out));
}

// An event is let through only when the reading is certain that it does not run: a plain DISABLE,
// or a start written as a date ahead of the restore. What stands in a versioned comment counts as
// far as the target server runs it, which the three tables below try for MariaDB, MySQL and an
// unknown server.
TEST_F(ScriptCommands, AnEventIsReadAsTheTargetServerReadsIt) {
  // The body is the same everywhere and would be a finding if the event ran, so the state and
  // schedule in front of it alone decide the outcome.
  const std::string body = " DO DELETE FROM xd2.keepme;\n";
  // No start and no state are given yet, which leaves an event that starts at once and is on. Each
  // case adds the words that should or should not change this.
  const std::string every = "CREATE EVENT e1 ON SCHEDULE EVERY 1 SECOND ";
  // A date followed by an interval or put in parentheses is not weighed: it may lie in the past,
  // as 2030 less ten years does. A DISABLE inside a comment for 999999 is skipped by this server,
  // so the event is live; the same word for 100000 is run and turns it off. With ALTER EVENT the
  // finding moves to the line that brings the event to life.
  const std::vector<ScanCase> on_mariadb = {
      {"a start reckoned back", every + "STARTS '2030-01-01 00:00:00' - INTERVAL 10 YEAR" + body, 1,
       "DELETE FROM xd2.keepme"},
      {"a start plus a negative interval", every + "STARTS '2030-01-01' + INTERVAL -5 YEAR" + body, 1,
       "DELETE FROM xd2.keepme"},
      {"a time reckoned back",
       "CREATE EVENT e1 ON SCHEDULE AT '2030-01-01 00:00:00' - INTERVAL 1096 DAY + INTERVAL 6 HOUR" + body, 1,
       "DELETE FROM xd2.keepme"},
      {"a start in parentheses", every + "STARTS ('2030-01-01')" + body, 1, "DELETE FROM xd2.keepme"},
      {"the real start after a comment the server skips",
       every + "STARTS /*!999999 '2030-01-01 00:00:00' + INTERVAL 0 DAY - INTERVAL 0 DAY + */ '2020-01-01 00:00:00'" +
           body,
       1, "DELETE FROM xd2.keepme"},
      {"a DISABLE the server skips", every + "/*!999999 DISABLE */" + body, 1, "DELETE FROM xd2.keepme"},
      {"a DISABLE only MySQL would read, for MariaDB it runs", every + "/*M!999999 DISABLE */" + body, 1,
       "DELETE FROM xd2.keepme"},
      {"a start brought back by ALTER EVENT",
       "CREATE EVENT e1 ON SCHEDULE EVERY 1 DAY STARTS '2030-01-01' DO DELETE FROM xd2.keepme;\n"
       "ALTER EVENT e1 ON SCHEDULE EVERY 1 SECOND STARTS '2031-01-01' - INTERVAL 11 YEAR;\n",
       2, "the event e1 (enabled by ALTER EVENT e1), which runs DELETE FROM xd2.keepme at line 1"},
      {"ALTER EVENT's DISABLE the server skips",
       "CREATE EVENT e1 ON SCHEDULE EVERY 1 SECOND DISABLE DO DELETE FROM xd2.keepme;\n"
       "ALTER EVENT e1 ENABLE /*!999999 DISABLE */;\n",
       2, "the event e1 (enabled by ALTER EVENT e1), which runs DELETE FROM xd2.keepme at line 1"},
      // What the server runs of a dump's versioned comments stands.
      {"a dump's disabled event",
       "/*!50106 CREATE*/ /*!50106 EVENT `e1` ON SCHEDULE EVERY 1 SECOND DISABLE DO DELETE FROM xd2.keepme */;\n", 0,
       ""},
      {"a DISABLE the server runs", every + "/*!100000 DISABLE */" + body, 0, ""},
      {"a DISABLE for MariaDB", every + "/*M!100000 DISABLE */" + body, 0, ""},
      {"a future start", every + "STARTS '2030-01-01 00:00:00' ON COMPLETION PRESERVE ENABLE" + body, 0, ""},
      {"a future start in a comment the server runs", every + "STARTS /*!100000 '2030-01-01' */" + body, 0, ""},
      {"a statement the server skips", "/*!999999 DELETE FROM xd2.keepme */;\n", 0, ""},
  };
  // Release 10.11.19 as a number, with the flag for the family. Comments for versions up to this
  // count as run.
  const ScriptServer mariadb{101119, true};
  for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{64 * 1024}}) {
    SCOPED_TRACE(piece);
    expect_scans(on_mariadb, [&](const std::string& s) { return shop_finding_on(mariadb, s, piece); });
  }
  // MySQL skips MariaDB's comments; a server of unknown version may skip
  // any versioned one, and both readings are judged.
  const std::vector<ScanCase> on_mysql = {
      {"a DISABLE only MariaDB reads", every + "/*M!100000 DISABLE */" + body, 1, "DELETE FROM xd2.keepme"},
      {"a DISABLE MySQL runs", every + "/*!80000 DISABLE */" + body, 0, ""},
  };
  expect_scans(on_mysql, [&](const std::string& s) { return shop_finding_on(ScriptServer{80036, false}, s, 64 * 1024); });
  // With no version each versioned comment may be run or skipped, and a finding under either
  // reading is reported. A state in a comment of its own is then no protection, while an event
  // whose whole statement stands in comments of one version is either off or not made at all.
  const std::vector<ScanCase> unknown = {
      {"a DISABLE that may be skipped", every + "/*!100000 DISABLE */" + body, 1, "DELETE FROM xd2.keepme"},
      {"a start that may be skipped", every + "STARTS /*!100000 '2030-01-01' */" + body, 1, "DELETE FROM xd2.keepme"},
      {"a statement that may run", "/*!999999 DELETE FROM xd2.keepme */;\n", 1, "DELETE FROM xd2.keepme"},
      {"a dump's disabled event, all of it in one comment",
       "/*!50106 CREATE*/ /*!50106 EVENT `e1` ON SCHEDULE EVERY 1 SECOND DISABLE DO DELETE FROM xd2.keepme */;\n", 0,
       ""},
  };
  // A default ScriptServer has version 0, the same value an empty server name gives further down,
  // and stands for a server that is not known.
  expect_scans(unknown, [&](const std::string& s) { return shop_finding_on(ScriptServer{}, s, 64 * 1024); });
  // The number is major × 10000 + minor × 100 + patch, so 10.11.19 becomes 101119 and 8.0.36
  // becomes 80036. What follows the first version in the word, such as a package's own version,
  // must not change it.
  EXPECT_EQ(script_server("10.11.19-MariaDB-1:10.11.19+maria~ubu2204").version, 101119u);
  EXPECT_TRUE(script_server("10.11.19-MariaDB").mariadb);
  // Some MariaDB servers announce themselves with 5.5.5- in front of the real version. Reading
  // that prefix would make 50505 of a 10.6.4 server and have it skip comments it runs.
  EXPECT_EQ(script_server("5.5.5-10.6.4-MariaDB-log").version, 100604u);
  const ScriptServer mysql = script_server("8.0.36");
  EXPECT_EQ(mysql.version, 80036u);
  EXPECT_FALSE(mysql.mariadb);
  // What an event would run is told as the event's, for the way forward.
  const std::string prune =
      "DELIMITER ;;\nCREATE PROCEDURE prune(t text) BEGIN PREPARE s FROM CONCAT('DELETE FROM ', t); END ;;\n";
  const auto live = shop_finding_on(
      mariadb,
      prune + "/*!50106 CREATE*/ /*!50117 DEFINER=`root`@`%`*/ /*!50106 EVENT `nightly` ON SCHEDULE EVERY 1 DAY STARTS "
              "'2026-06-01 03:00:00' ON COMPLETION NOT PRESERVE ENABLE DO call prune('audit') */ ;;\nDELIMITER ;\n",
      64 * 1024);
  ASSERT_TRUE(live);
  EXPECT_EQ(live->line, 3u);
  EXPECT_EQ(live->event, "nightly");
  // False because the event is live from its definition. In the next script it is made with
  // DISABLE and turned on by a later statement, which sets the flag and calls for other advice.
  EXPECT_FALSE(live->event_enabled_later);
  const auto later = shop_finding_on(
      mariadb, prune + "CREATE EVENT nightly ON SCHEDULE EVERY 1 DAY DISABLE DO CALL prune('a') ;;\nDELIMITER ;\n"
                       "ALTER EVENT nightly ENABLE;\n",
      64 * 1024);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->event, "nightly");
  EXPECT_TRUE(later->event_enabled_later);
  const auto own = shop_finding_on(mariadb, every + "DO EXECUTE IMMEDIATE 'SELECT 1';\n", 64 * 1024);
  ASSERT_TRUE(own);
  // An event whose own body builds the statement is named just like one that calls a procedure for
  // it.
  EXPECT_EQ(own->event, "e1");
  const auto script = shop_finding_on(mariadb, "EXECUTE IMMEDIATE 'SELECT 1';\n", 64 * 1024);
  ASSERT_TRUE(script);
  // The same statement outside an event leaves the name empty, which tells a statement of the
  // script from one an event would run.
  EXPECT_TRUE(script->event.empty());
  // No text gives version 0 and no failure, so a server that didn't say what it is can be passed
  // on as unknown.
  EXPECT_EQ(script_server("").version, 0u);
  // As a session names its server.
  const ScriptServer named = script_server("MariaDB 10.11.6");
  EXPECT_EQ(named.version, 101106u);
  EXPECT_TRUE(named.mariadb);
  EXPECT_EQ(script_server("MySQL 8.0.36").version, 80036u);
  // The name in front of the version decides the family here, where the forms above carry it
  // behind the number.
  EXPECT_FALSE(script_server("MySQL 8.0.36").mariadb);
}

// A trigger runs where a later statement of the script writes its table,
// and a table made from a query runs the functions it calls; a remote
// server's definition is the whole server's, not one database's.
TEST_F(ScriptCommands, TriggersFiredByTheScriptAndTablesMadeFromQueriesAreJudged) {
  const std::string trigger =
      "DELIMITER ;;\n/*!50003 CREATE*/ /*!50017 DEFINER=`root`@`%`*/ /*!50003 TRIGGER `audit_t` AFTER INSERT ON `t` "
      "FOR EACH ROW INSERT INTO xd2.log VALUES (NEW.a) */;;\nDELIMITER ;\n";
  const std::string wipe =
      "DELIMITER ;;\nCREATE FUNCTION wipe() RETURNS int BEGIN DELETE FROM xd2.keepme; RETURN 1; END ;;\nDELIMITER ;\n";
  // A trigger is matched by table and by event: an insert trigger stays quiet under UPDATE, and a
  // trigger on t under an insert into u. For functions the question is whether the statement runs
  // its query. CREATE TABLE … SELECT, INSERT … SELECT and DO run it, a view only once it is read,
  // and then through other views as well. A replaced view counts by its last definition.
  const std::vector<ScanCase> cases = {
      {"a trigger writing another database, then rows", trigger + "INSERT INTO `t` VALUES (1);\n", 4,
       "INSERT INTO t fires the trigger audit_t, which runs INSERT INTO xd2.log at line 2"},
      {"a trigger fired by an update", trigger + "UPDATE t SET a = 2;\nupdate shop.t set a = 3;\n", 0, ""},
      {"an update trigger fired by an update",
       "CREATE TRIGGER tu BEFORE UPDATE ON t FOR EACH ROW INSERT INTO xd2.log VALUES (1);\nupdate shop.T set a = 3;\n",
       2, "update shop.T fires the trigger tu, which runs INSERT INTO xd2.log at line 1"},
      {"a delete trigger building its statement",
       "DELIMITER ;;\nCREATE TRIGGER td AFTER DELETE ON t FOR EACH ROW BEGIN\n  EXECUTE IMMEDIATE CONCAT('DROP TABLE ', "
       "'x');\nEND ;;\nDELIMITER ;\nDELETE FROM t WHERE a = 1;\n",
       6, "DELETE FROM t fires the trigger td, which runs EXECUTE IMMEDIATE at line 3"},
      {"a trigger calling a procedure that prepares, written later",
       "DELIMITER ;;\nCREATE TRIGGER ti BEFORE INSERT ON t FOR EACH ROW FOLLOWS other CALL p67() ;;\n"
       "CREATE PROCEDURE p67() BEGIN PREPARE s FROM @x; EXECUTE s; END ;;\nDELIMITER ;\n"
       "REPLACE INTO t VALUES (1);\n",
       5, "REPLACE INTO t fires the trigger ti, which runs PREPARE … FROM at line 3"},
      {"rows inserted, ignoring duplicates",
       "CREATE TRIGGER tl BEFORE INSERT ON t FOR EACH ROW INSERT INTO xd2.log VALUES (1);\n"
       "INSERT IGNORE INTO t VALUES (1);\n",
       2, "INSERT IGNORE INTO t fires the trigger tl, which runs INSERT INTO xd2.log at line 1"},
      {"a trigger of another table", trigger + "INSERT INTO u VALUES (1);\nINSERT INTO t2 VALUES (1);\n", 0, ""},
      {"a trigger writing its own database", "CREATE TRIGGER tok AFTER INSERT ON t FOR EACH ROW INSERT INTO log VALUES "
       "(1);\nINSERT INTO t VALUES (1);\n", 0, ""},
      {"a table made from a function's query", wipe + "CREATE TABLE c AS SELECT wipe() AS a;\n", 4,
       "wipe(), which runs DELETE FROM xd2.keepme at line 2"},
      {"a table made from a query without AS", wipe + "create table c (a int) select wipe() as a;\n", 4,
       "wipe(), which runs DELETE FROM xd2.keepme at line 2"},
      {"rows inserted from a function's query", wipe + "INSERT INTO c (a) SELECT wipe();\n", 4,
       "wipe(), which runs DELETE FROM xd2.keepme at line 2"},
      {"a view of the function", wipe + "CREATE VIEW v AS SELECT wipe() AS a;\nCREATE TABLE w (a int);\n", 0, ""},
      {"a function run by DO", wipe + "DO wipe();\n", 4, "wipe(), which runs DELETE FROM xd2.keepme at line 2"},
      {"DO in a procedure's body, called by an event",
       wipe + "DELIMITER ;;\nCREATE PROCEDURE p() BEGIN DO 1; DO wipe(); END;;\nDELIMITER ;\n"
              "CREATE EVENT e ON SCHEDULE EVERY 1 DAY DO CALL p();\n",
       7, "CALL p in the event e, which runs DELETE FROM xd2.keepme at line 2"},
      // Each read of a view runs the functions it calls, through the views
      // it reads too.
      {"a view of the function, read", wipe + "CREATE VIEW v5 AS SELECT wipe() AS x;\nSELECT * FROM v5;\n", 5,
       "the view v5, which runs DELETE FROM xd2.keepme at line 2"},
      {"a view over a view written after it, read into a table",
       wipe + "CREATE TABLE z2 (a int);\n/*!50001 CREATE ALGORITHM=UNDEFINED */ /*!50013 DEFINER=`root`@`%` SQL "
              "SECURITY DEFINER */ /*!50001 VIEW `v9` AS select `x` AS `x` from `v8` */;\n"
              "CREATE OR REPLACE VIEW v8 AS SELECT wipe() AS x;\nINSERT INTO z2 SELECT x FROM `V9`;\n",
       7, "the view V9, which runs DELETE FROM xd2.keepme at line 2"},
      {"a view read after many other names",
       wipe + "CREATE VIEW v5 AS SELECT wipe() AS x;\nINSERT INTO t (" + [] {
         // Builds the list c0, c1 up to c99, a comma before each name but the first. The view
         // after these names must still be found, so no limit on the names looked at may cut it
         // off.
         std::string columns;
         for (int k = 0; k < 100; ++k) columns += (k ? ", c" : "c") + std::to_string(k);
         return columns;
       }() + ") SELECT * FROM v5;\n",
       5, "the view v5, which runs DELETE FROM xd2.keepme at line 2"},
      {"a view read in a subquery",
       wipe + "CREATE VIEW v5 AS SELECT wipe() AS x;\nSELECT count(*) FROM (SELECT x FROM shop.v5) s;\n", 5,
       "the view v5, which runs DELETE FROM xd2.keepme at line 2"},
      {"a view replaced by one without the function, read",
       wipe + "CREATE VIEW v5 AS SELECT wipe() AS x;\nCREATE OR REPLACE VIEW v5 AS SELECT 1 AS x;\nSELECT * FROM v5;\n",
       0, ""},
      {"a view of a harmless function, read", "CREATE FUNCTION one() RETURNS int RETURN 1;\n"
       "CREATE VIEW v1 AS SELECT one() AS x;\nSELECT * FROM v1;\n", 0, ""},
      {"a remote server", "CREATE SERVER s FOREIGN DATA WRAPPER mysql OPTIONS (HOST 'elsewhere', DATABASE 'x');\n", 1,
       "CREATE SERVER s"},
      {"what --system=servers writes",
       "/*!50003 CREATE OR REPLACE SERVER `s` FOREIGN DATA WRAPPER mysql OPTIONS (HOST 'h', USER 'u', PASSWORD "
       "'srv-pw') */;\n",
       1, "CREATE OR REPLACE SERVER s"},
  };
  for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{64 * 1024}}) {
    SCOPED_TRACE(piece);
    // Looks at the statement finding alone, leaving events aside, as none of these may be settled
    // by turning an event off.
    expect_scans(cases, [&](const std::string& s) { return shop_finding(&ScriptFindings::statement, s, piece); });
  }
  const auto server = shop_finding(&ScriptFindings::statement,
                                   "CREATE SERVER s FOREIGN DATA WRAPPER mysql OPTIONS (PASSWORD 'srv-pw');\n", 64 * 1024);
  ASSERT_TRUE(server);
  // Names the option of a dump of the whole server that writes such a statement. A grant below
  // gives another one, so the advice can be to leave out the right part.
  EXPECT_EQ(server->whole_server_dump, "--system=servers");
  // The definition of a remote server may hold a password, and the text is meant for messages, so
  // it must not appear there.
  EXPECT_EQ(server->text.find("srv-pw"), std::string::npos) << server->text;
  const auto grant = shop_finding(&ScriptFindings::statement, "GRANT ALL ON *.* TO x;\n", 64 * 1024);
  ASSERT_TRUE(grant);
  EXPECT_EQ(grant->whole_server_dump, "--system=users");
}

// A LOAD statement with LOCAL has the client send a file of this computer;
// it is found where its words stand outside quotes and comments.
TEST_F(ScriptCommands, LoadingALocalFileIsFound) {
  const std::vector<ScanCase> cases = {
      {"load data local", "create table s (v text);\nLOAD DATA LOCAL INFILE '/x' INTO TABLE s;\n", 2,
       "LOAD … LOCAL INFILE"},
      {"load xml local", "load xml local infile '/x' into table s;\n", 1,
       "LOAD … LOCAL INFILE"},
      {"over lines", "load data\n  low_priority\n local infile '/x' into table s;\n", 3,
       "LOAD … LOCAL INFILE"},
      {"after a comment", "load data /* x */ concurrent local infile '/x' into table s;\n", 1,
       "LOAD … LOCAL INFILE"},
      {"after a statement", "select 1; load data local infile '/x' into table s;\n", 1,
       "LOAD … LOCAL INFILE"},
      {"a server file", "load data infile '/x' into table s (local);\n", 0, ""},
      {"local in quotes", "load data infile 'local' into table s;\n", 0, ""},
      {"local after the statement", "load index into cache t; select local from t;\n", 0, ""},
      {"local in a comment", "load data /* local */ infile '/x' into table s;\n", 0, ""},
      {"a column named local", "insert into t (local) values (1);\n", 0, ""},
      // The server runs executable comments, with or without a version.
      {"in a versioned comment",
       "create table t (a int);\n/*!50000 LOAD DATA LOCAL INFILE 'x' INTO TABLE t */;\n", 2,
       "LOAD … LOCAL INFILE"},
      {"in a comment without a version", "/*! load data local infile 'x' into table t */;\n", 1,
       "LOAD … LOCAL INFILE"},
      {"in a MariaDB comment", "/*M!100101 load data local infile 'x' into table t*/;\n", 1,
       "LOAD … LOCAL INFILE"},
      {"the version against the word", "/*!50000LOAD DATA LOCAL INFILE 'x' INTO TABLE t*/;\n", 1,
       "LOAD … LOCAL INFILE"},
      {"local alone in one", "load data /*!50000 local */ infile 'x' into table t;\n", 1,
       "LOAD … LOCAL INFILE"},
      {"a client command in one", "/*!40101 system ls */;\n", 0, ""},
      {"after one", "/*!40101 SET NAMES utf8 */;\nload data local infile 'x' into table t;\n", 2,
       "LOAD … LOCAL INFILE"},
      {"one of a dump", "/*!40101 SET @OLD_CHARACTER_SET_CLIENT=@@CHARACTER_SET_CLIENT */;\n"
                        "/*M!999999\\- enable the sandbox mode */\n", 0, ""},
      // A line taken for a client command (HELP is also the server's own
      // statement) hides none of what comes after it.
      {"after a client command", "help 'contents';\ncreate table t (a int);\nload data local infile 'x' into table t;\n",
       3, "LOAD … LOCAL INFILE"},
      {"after a command on its line", "select 1; system ls; load data local infile 'x' into table t;\n"
                                      "load data local infile 'x' into table t;\n", 2, "LOAD … LOCAL INFILE"},
      {"after a backslash command", "\\! ls\nload data local infile 'x' into table t;\n", 2, "LOAD … LOCAL INFILE"},
      // Where the script turns backslash escapes off, a backslash ends no
      // quote; the client reads it so once the server says so.
      {"without backslash escapes",
       "SET sql_mode = 'NO_BACKSLASH_ESCAPES';\ninsert into t values ('x\\');\nload data local infile 'x' into table t;\n",
       3, "LOAD … LOCAL INFILE"},
      {"an escaped quote where backslashes escape",
       "insert into t values ('x\\');\nload data local infile 'x' into table t;\n", 0, ""},
      // The client sends a delimiter's chunk whole; the server runs each
      // of its statements.
      {"a chunk's second statement",
       "DELIMITER ;;\nCREATE TABLE t(a int);; CREATE TABLE u(l text); LOAD DATA LOCAL INFILE '/x' INTO TABLE u;;\n"
       "DELIMITER ;\n",
       2, "LOAD … LOCAL INFILE"},
      {"a chunk over lines", "DELIMITER ;;\nCREATE TABLE ld(l text);\nLOAD DATA LOCAL INFILE '/x' INTO TABLE ld;;\n", 3,
       "LOAD … LOCAL INFILE"},
      {"a chunk of another delimiter", "DELIMITER $$\nselect 1;load data local infile 'x' into table t$$\n", 2,
       "LOAD … LOCAL INFILE"},
      {"a chunk's first statement", "DELIMITER ;;\nCREATE TABLE t(a int);; LOAD DATA LOCAL INFILE '/x' INTO TABLE t;;\n",
       2, "LOAD … LOCAL INFILE"},
      {"a dump's trigger",
       "DELIMITER ;;\n/*!50003 CREATE*/ /*!50003 TRIGGER tr BEFORE INSERT ON t FOR EACH ROW BEGIN\n"
       "  SET NEW.local = 1; SELECT local INTO @x FROM t; load_count: LOOP LEAVE load_count; END LOOP;\nEND */;;\n"
       "DELIMITER ;\n",
       0, ""},
  };
  for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{64 * 1024}}) {
    SCOPED_TRACE(piece);
    // Uses the finder without a database, which reports LOAD … LOCAL together with client
    // commands.
    expect_scans(cases, [&](const std::string& s) { return scan(s, piece); });
  }
  const auto found = scan("load data local infile 'x' into table s;\n");
  ASSERT_TRUE(found);
  // Tells the two kinds of finding apart, as a file sent by the client needs other words in a
  // message than a command run by it.
  EXPECT_TRUE(found->local_file);
  const auto command = scan("system ls\n");
  ASSERT_TRUE(command);
  EXPECT_FALSE(command->local_file);
  // Without a LOAD, the first client command is the one found.
  const auto first = scan("help 'x';\nselect 1;\nsystem ls\n");
  ASSERT_TRUE(first);
  // The script has two commands, and the earlier one is reported. The flag stays off, as neither
  // sends a file through LOAD.
  EXPECT_EQ(first->line, 1u);
  EXPECT_FALSE(first->local_file);
}

// The client reads quotes as the server's sql_mode says once each
// statement has run: a script that may turn NO_BACKSLASH_ESCAPES on by
// any spelling the check cannot read as a constant (an expression, a
// variable, SESSION, a versioned comment, a quoted name) is read both
// ways, and what either reading finds is found. The dump tools' own
// changes of the mode read as constants, so a dump's escaped quotes are
// read one way only and its data is never taken for commands.
TEST_F(ScriptCommands, AScriptThatMayTurnBackslashEscapesOffIsReadBothWays) {
  // The mode's name never stands whole in the script. A search for the word would miss it, so the
  // change counts because its value is an expression and not because of what it contains.
  const std::string built = "concat('NO_BACKSLASH','_ESCAPES')";
  // With escapes the string runs on past this line to a later quote; without them it ends here and
  // the lines after it are open. The scripts below put the command next and close the string in a
  // comment.
  const std::string hidden = "select 'x\\';\n";
  const std::vector<ScanCase> cases = {
      {"the mode named, a shell command after the quote",
       "SET sql_mode='NO_BACKSLASH_ESCAPES';\ncreate table z(a int);\nselect 'x\\'; \\! touch f\n--';\n", 3,
       "\\! touch f"},
      {"the mode built, another script", "SET @@session.sql_mode=" + built + ";\ncreate table c(a int);\n" + hidden +
                                             "\\. /tmp/inner.sql\n-- ';\n",
       4, "\\. /tmp/inner.sql"},
      {"through a variable", "SET @m = " + built + ";\nSET sql_mode = @m;\n" + hidden + "system touch f\n-- ';\n", 4,
       "system touch f"},
      {"SET SESSION", "SET SESSION sql_mode = " + built + ";\n" + hidden + "tee /tmp/out\n-- ';\n", 3, "tee /tmp/out"},
      {"in a versioned comment",
       "/*!40101 SET SQL_MODE=" + built + " */;\n" + hidden + "connect other\n-- ';\n", 3, "connect other"},
      {"a quoted name", "SET @@session.`sql_mode`=" + built + ";\n" + hidden + "system touch f\n-- ';\n", 3,
       "system touch f"},
      {"a comment before the value", "SET sql_mode = /* m */ " + built + ";\n" + hidden + "system touch f\n-- ';\n", 3,
       "system touch f"},
      {"two quoted parts run together", "SET sql_mode = 'NO_BACKSLASH' '_ESCAPES';\n" + hidden + "system touch f\n-- ';\n",
       3, "system touch f"},
      {"an escape in the quoted mode", "SET sql_mode = 'NO\\_BACKSLASH\\_ESCAPES';\n" + hidden + "system touch f\n-- ';\n",
       3, "system touch f"},
      {"a saved mode built first",
       "SET @saved_sql_mode = " + built + ";\nSET sql_mode = @saved_sql_mode;\n" + hidden + "system touch f\n-- ';\n",
       4, "system touch f"},
      {"a local file after the quote",
       "SET @@session.sql_mode=" + built + ";\ncreate table n(a int);\nselect 'x\\'; LOAD DATA LOCAL INFILE '/x' "
                                           "INTO TABLE t FIELDS TERMINATED BY ','; -- ';\n",
       3, "LOAD … LOCAL INFILE"},
      // What the dump tools write reads as constants: their data's escaped
      // quotes and line breaks stay data.
      {"a dump's own changes of the mode",
       "/*!40101 SET @OLD_SQL_MODE=@@SQL_MODE, SQL_MODE='NO_AUTO_VALUE_ON_ZERO' */;\n"
       "INSERT INTO `t` VALUES (1,'O\\'Brien','line\\nnext \\! x');\n"
       "/*!50003 SET @saved_sql_mode       = @@sql_mode */ ;\n"
       "/*!50003 SET sql_mode              = 'STRICT_TRANS_TABLES,ERROR_FOR_DIVISION_BY_ZERO' */ ;\n"
       "/*!50003 SET sql_mode              = @saved_sql_mode */ ;\n"
       "SET sql_mode = DEFAULT;\n"
       "/*!40101 SET SQL_MODE=@OLD_SQL_MODE */;\n",
       0, ""},
      {"escaped quotes where nothing changes the mode", "INSERT INTO `t` VALUES (1,'O\\'Brien','line\\nnext \\! x');\n",
       0, ""},
  };
  for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{64 * 1024}}) {
    SCOPED_TRACE(piece);
    expect_scans(cases, [&](const std::string& s) { return scan(s, piece); });
    // A USE of another database hidden the same way.
    const auto used = shop_finding(&ScriptFindings::other_database,
                                   "SET sql_mode=" + built + ";\n" + hidden + "use other\n-- ';\n", piece);
    ASSERT_TRUE(used);
    EXPECT_EQ(used->line, 3u);
    EXPECT_EQ(used->text, "USE other");
  }
}

// Adds the psql finders to the fixture. The folder, the writing of scripts and the comparison of
// cases come from the base class.
class PsqlCommands : public ScriptCommands {
 protected:
  // An archive's data section holding `script`, handed over a few bytes at
  // a time.
  static ScriptPieces pieces_of(std::string script) {
    // Returns a function that hands the script to its taker piece by piece. The script is moved
    // into the closure, so it lives on after this call has returned.
    return [script = std::move(script)](const std::function<bool(std::string_view)>& take) -> Result<void> {
      // Steps of three bytes put boundaries inside words, quotes and the end mark of copy data,
      // which an archive's reader has to bear as well as a file's.
      for (std::size_t at = 0; at < script.size(); at += 3) {
        // A false answer means that the taker needs no more. Stopping early is no failure, so the
        // function still returns success.
        if (!take(std::string_view(script).substr(at, 3))) break;
      }
      return {};
    };
  }
  std::optional<ScriptCommand> scan_psql(const std::string& script, std::size_t piece_bytes) {
    // Names no target database, so statements on databases are not told apart here. The variant
    // below restores into `rt2` and is used where that matters.
    return scan_by([](const std::string& path, std::size_t piece) { return find_psql_command(path, piece); }, script,
                   piece_bytes);
  }
  // What a restore into "rt2" finds in a file holding `script`.
  std::optional<ScriptCommand> scan_into_rt2(const std::string& script, std::size_t piece_bytes) {
    // With a name given, a statement on another database is a finding, while the same one on rt2
    // passes.
    return scan_by([](const std::string& path, std::size_t piece) { return find_psql_command(path, piece, "rt2"); },
                   script, piece_bytes);
  }
};

// psql runs a backslash command wherever one stands outside its quotes and
// comments and outside the data of a COPY FROM STDIN; each form below hides
// one, or leaves one in sight, by psql's reading.
TEST_F(PsqlCommands, ClientCommandsOutsideQuotesCommentsAndCopyData) {
  using namespace std::string_literals;
  // The comment block a dump opens with. Nothing in it is a statement, so a `\restrict` after it
  // still counts as the dump's first line.
  const std::string head = "--\n-- PostgreSQL database dump\n--\n\n";
  // Most rows turn on where a string, comment or copy ends. `'a\'` is a whole standard string, but
  // in `E'a\'` the quote is escaped and the text runs on. A tag such as `$b$` inside `$body$`
  // closes nothing, and block comments nest. Copy data begins on the line after its statement and
  // ends at a line of `\.`. A long command is quoted up to 80 characters, here three and 77 x's,
  // then an ellipsis.
  const std::vector<ScanCase> cases = {
      {"a shell command", "select 1;\n\\! touch f\n", 2, "\\! touch f"},
      {"copy by the client", "select 1;\n\\copy t from '/tmp/f'\n", 2, "\\copy t from '/tmp/f'"},
      {"output to a file", "\\o /tmp/out\nselect 1;\n", 1, "\\o /tmp/out"},
      {"another script", "select 1;\nselect 2;\n\\i /tmp/x.sql\n", 3, "\\i /tmp/x.sql"},
      {"gexec", "select 'drop table t'\n\\gexec\n", 2, "\\gexec"},
      {"a query sent to a file", "select 1 \\g /tmp/f\n", 1, "\\g /tmp/f"},
      {"setenv", "\\setenv PAGER x\n", 1, "\\setenv PAGER x"},
      {"a large object export", "select 1; \\lo_export 1 /tmp/f\n", 1, "\\lo_export 1 /tmp/f"},
      {"connect", "create database d;\n\\connect d\n", 2, "\\connect d"},
      {"inside parentheses", "select (\n  \\! touch f\n);\n", 2, "\\! touch f"},
      {"a long command is cut", "\\! " + std::string(100, 'x') + "\n", 1,
       "\\! " + std::string(77, 'x') + "…"},
      {"escaped semicolon and colon", "select 1 \\; select 2;\nselect 'a'::text\\:\\:text;\n", 0, ""},
      {"a standard string", "select 'it''s \\! x', 'a\n\\! x\n';\n", 0, ""},
      {"a standard string ends at a backslash quote", "select 'a\\';\n\\! x\n", 2, "\\! x"},
      {"an escape string", "select E'a\\'\n\\! x\n';\n", 0, ""},
      {"an escape string's doubled quote", "select e'a''\n\\! x\n';\n", 0, ""},
      {"psql ends a string at its line", "select E'a'\n  '\\'\n\\! x\n';\n", 3, "\\! x"},
      {"letters run into a number", "select 1e'a\\';\n\\! x\n", 2, "\\! x"},
      {"a name ending in e before a string", "select xe'a\\';\n\\! x\n", 2, "\\! x"},
      {"escapes turned off", "SET standard_conforming_strings = off;\nselect 'a\\'\n\\! x\n';\n", 0, ""},
      {"escapes turned on again",
       "set standard_conforming_strings to off;\nset session standard_conforming_strings = 'on';\n"
       "select 'a\\';\n\\! x\n",
       4, "\\! x"},
      {"a quoted name", "select \"a\n\\! x\n\"\"\";\n", 0, ""},
      {"a dollar quote", "create function f() returns text language sql as $body$\n\\! x\n$b$ $bod $body$;\n", 0, ""},
      {"an empty dollar tag", "select $$\n\\! x\n$$;\n", 0, ""},
      {"a dollar quote after a number", "select 1$a$\n\\! x\n$a$;\n", 0, ""},
      {"a dollar inside a name is no quote", "select a$b$ \\! x\n", 1, "\\! x"},
      {"a parameter is no quote", "select $1 \\! x\n", 1, "\\! x"},
      {"line comments", "-- \\! x\nselect 1; -- \\! y\n", 0, ""},
      {"a comment ends at a carriage return", "-- note\r\\! x\n", 1, "\\! x"},
      {"nested comments", "/* a /* b */ \\! x */\n", 0, ""},
      {"after nested comments", "/* a /* b */\n */ \\! x\n", 2, "\\! x"},
      {"copy data", "copy t (a, b) from stdin;\n1\t\\N\n\\\\! x\t\\.x\n \\.\n\\.\nselect 1;\n", 0, ""},
      {"after copy data", "COPY public.t (a) FROM stdin;\n\\N\n\\.\n\\! x\n", 4, "\\! x"},
      {"copy data ends at CR LF", "copy t from stdin;\r\n1\r\n\\.\r\n\\! x\r\n", 4, "\\! x"},
      {"copy to standard output has no data", "copy t to stdout;\n\\! x\n", 2, "\\! x"},
      {"copy from a query naming stdin", "copy (select * from stdin) to stdout;\n\\! x\n", 2, "\\! x"},
      {"two copies on one line", "copy a from stdin; copy b from stdin;\n1\n\\.\n\\! x\n\\.\n\\! y\n", 6, "\\! y"},
      {"the rest of a copy's line", "copy a from stdin; select '\n1\n\\.\n\\! x\n';\n", 0, ""},
      {"a NUL byte ends psql's line", "select 1; \0 '\n\\! x\n"s, 2, "\\! x"},
      {"the dump's pair", head + "\\restrict Ab12\n\nSET standard_conforming_strings = on;\nselect 1;\n--\n\\unrestrict Ab12\n\n", 0, ""},
      {"statements after the dump's unrestrict", "\\restrict Ab12\nselect 1;\n\\unrestrict Ab12\nselect 2;\n", 3,
       "\\unrestrict Ab12"},
      {"another key's unrestrict", "\\restrict Ab12\nselect 1;\n\\unrestrict Zz9\n", 3, "\\unrestrict Zz9"},
      {"a restrict after a statement", "select 1;\n\\restrict Ab12\n", 2, "\\restrict Ab12"},
  };
  // Every piece size puts a piece boundary inside every construct.
  for (const std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7},
                                  std::size_t{64 * 1024}}) {
    // The size is part of the trace because the cases are the same for the five runs.
    SCOPED_TRACE(piece);
    expect_scans(cases, [&](const std::string& s) { return scan_psql(s, piece); });
  }
}

// A COPY with PROGRAM has the server run a shell command on its machine;
// pg_dump never writes one, so a script that holds one outside quotes,
// comments and copy data is found like a client command.
TEST_F(PsqlCommands, CopyWithAProgramOutsideQuotesAndComments) {
  // The line is that of the COPY itself, even with PROGRAM two lines on, and the table or query is
  // left out of the text. The word counts in its place after TO or FROM only, so a column of that
  // name passes. A string stored as a value is data, while one handed to a function such as
  // dblink_exec is read as a statement.
  const std::vector<ScanCase> cases = {
      {"to a program", "select 1;\ncopy (select 1) to program 'touch f';\n", 2, "COPY … TO PROGRAM"},
      {"from a program", "COPY public.t (a, b) FROM PROGRAM 'cat /etc/passwd';\n", 1, "COPY … FROM PROGRAM"},
      {"over lines, at its first", "select 1;\nCopy \"My t\"\n  To\n  /* x */ Program 'x';\n", 2,
       "COPY … TO PROGRAM"},
      {"after copy data", "copy t from stdin;\n1\n\\.\ncopy t to program 'x';\n", 4, "COPY … TO PROGRAM"},
      // psql's \; ends a statement inside one request: the server runs both.
      {"after psql's \\;", "select 1 \\; copy (select 1) to program 'x';\n", 1, "COPY … TO PROGRAM"},
      {"in stored values and a comment's text",
       "insert into t values ('copy t to program ''x''', (('copy t from program ''y''')));\n"
       "insert into t (a) values (1), ('copy t to program ''x''');\n"
       "COMMENT ON TABLE t IS 'COPY t TO PROGRAM ''x''';\n",
       0, ""},
      {"a call among stored values", "insert into t values (1, dblink_exec('x', 'copy t to program ''x'''));\n", 1,
       "COPY … TO PROGRAM"},
      {"in comments", "-- copy t to program 'x'\n/* copy t to program 'x' */ select 1;\n", 0, ""},
      {"in copy data", "copy t from stdin;\ncopy t to program x\n\\.\n", 0, ""},
      {"a column named program", "copy t (program) from stdin;\n1\n\\.\ncopy t (program) to stdout;\n", 0, ""},
      {"a column named program", "copy (select program from t) to stdout;\nselect copy from program;\n", 0, ""},
  };
  // Five bytes cut the word PROGRAM and its string at places that shift from row to row, one byte
  // cuts them everywhere.
  for (const std::size_t piece : {std::size_t{1}, std::size_t{5}, std::size_t{64 * 1024}}) {
    SCOPED_TRACE(piece);
    expect_scans(cases, [&](const std::string& s) { return scan_psql(s, piece); });
  }
  const auto found = scan_psql("copy t to program 'x';\n", 64 * 1024);
  ASSERT_TRUE(found);
  // Sets a program run by the server apart from a command run by the client. Both are found by the
  // same call, and the message must say on which machine it would run.
  EXPECT_TRUE(found->server_program);
  const auto command = scan_psql("\\! x\n", 64 * 1024);
  ASSERT_TRUE(command);
  EXPECT_FALSE(command->server_program);
}

// What the server would do on its own machine is found inside the code it
// runs too: a function's or DO block's body, the strings EXECUTE and
// dblink hand over (joined by || or not), and beside COPY ... PROGRAM a
// server file, a foreign table's program, ALTER SYSTEM and the settings
// that run commands or load libraries. Data and comments hide none.
TEST_F(PsqlCommands, StatementsTheServerRunsOnItsMachineAreFoundInBodiesAndStrings) {
  // Strings that are run are read as code, down through several layers of doubled quotes, and
  // pieces joined with || are put together first, so 'PRO' and 'GRAM' make one word. A DO block
  // acts at once and is reported at its own line. A function is only made by its definition, so
  // the finding is at the first statement that calls it, or at a table whose check does.
  const std::vector<ScanCase> cases = {
      {"a DO block's EXECUTE", "select 1;\nDO $$BEGIN EXECUTE 'COPY (SELECT 1) TO PROGRAM ''touch x'''; END$$;\n", 2,
       "COPY … TO PROGRAM"},
      {"the word built with ||",
       "DO $$BEGIN EXECUTE 'COPY (SELECT 1) TO PRO' || 'GRAM ''touch x'''; END$$;\n", 1, "COPY … TO PROGRAM"},
      {"joined over lines", "DO $d$\nBEGIN\n  EXECUTE 'COPY t FROM '\n    ||\n    'PROGRAM ''cat /etc/passwd''';\nEND\n$d$;\n",
       1, "COPY … FROM PROGRAM"},
      {"a DO block in a string", "DO 'BEGIN EXECUTE ''COPY (SELECT 1) TO PROGRAM ''''x''''''; END';\n", 1,
       "COPY … TO PROGRAM"},
      // A function's body runs where it is called.
      {"a plpgsql body's own COPY",
       "CREATE PROCEDURE p() LANGUAGE plpgsql AS $p$ BEGIN IF true THEN COPY t TO PROGRAM 'x'; END IF; END "
       "$p$;\nCALL p();\n",
       2, "CALL … p(…)"},
      {"a sql function's body",
       "create function f() returns void language sql as $f$ COPY (SELECT 1) TO PROGRAM 'x' $f$;\nselect f();\n", 2,
       "SELECT … f(…)"},
      {"a string body called by a check",
       "create function f() returns boolean language sql as 'copy t to program ''x''; select true';\ncreate table "
       "c (a int check (f()));\n",
       2, "CREATE TABLE c"},
      {"a server file in a body called", "create function f() returns void language sql as $f$ copy t to '/tmp/x' "
                                         "$f$;\nselect 1;\nselect f();\n",
       3, "SELECT … f(…)"},
      {"a string body no statement calls", "create function f() returns void language sql as 'copy t to program "
                                           "''x''';\nselect g();\n",
       0, ""},
      {"a dblink string",
       "SELECT public.dblink_exec('dbname=rt', 'COPY (SELECT 1) TO PROGRAM ''touch x''');\n", 1,
       "COPY … TO PROGRAM"},
      {"a foreign table's program",
       "CREATE SERVER s FOREIGN DATA WRAPPER file_fdw;\nCREATE FOREIGN TABLE ft (a text) SERVER s\n  OPTIONS (program "
       "'touch x');\n",
       2, "OPTIONS (program …)"},
      {"a program added to one", "ALTER FOREIGN TABLE ft OPTIONS (ADD program 'x');\n", 1, "OPTIONS (program …)"},
      {"a server file written", "COPY public.t TO '/tmp/out.csv';\n", 1, "COPY … TO a file"},
      {"a server file read", "copy t (a) from\n  E'/etc/passwd';\n", 1, "COPY … FROM a file"},
      {"a unicode file name", "copy t from U&'/etc/passwd';\n", 1, "COPY … FROM a file"},
      {"a server file in a body", "DO $$BEGIN COPY t TO '/tmp/x'; END$$;\n", 1, "COPY … TO a file"},
      {"lo_export", "SELECT lo_export(16400, '/tmp/x');\n", 1, "lo_export(…)"},
      {"pg_read_file qualified in a body", "DO $$BEGIN PERFORM pg_catalog.pg_read_file ('/etc/passwd'); END$$;\n", 1,
       "pg_read_file(…)"},
      {"lo_import quoted", "select \"lo_import\"('/etc/passwd');\n", 1, "lo_import(…)"},
      {"ALTER SYSTEM SET archive_command", "ALTER SYSTEM SET archive_command = 'touch x';\nSELECT pg_reload_conf();\n",
       1, "ALTER SYSTEM SET archive_command"},
      {"another command setting", "alter system set ssl_passphrase_command to 'x';\n", 1,
       "ALTER SYSTEM SET ssl_passphrase_command"},
      {"a quoted setting name", "ALTER SYSTEM SET \"restore_command\" = 'x';\n", 1, "ALTER SYSTEM SET restore_command"},
      {"any other ALTER SYSTEM", "select 1;\nALTER SYSTEM\n  RESET ALL;\n", 2, "ALTER SYSTEM"},
      {"ALTER SYSTEM at the end", "ALTER SYSTEM SET work_mem = '1GB'", 1, "ALTER SYSTEM"},
      {"a library for each session", "ALTER DATABASE d SET session_preload_libraries = 'evil';\n", 1,
       "session_preload_libraries"},
      {"a library path", "ALTER ROLE r SET dynamic_library_path = '/tmp';\n", 1, "dynamic_library_path"},
      {"set_config of a library", "SELECT set_config('local_preload_libraries', 'evil', false);\n", 1,
       "local_preload_libraries"},
      {"ALTER SYSTEM through dblink", "select dblink_exec('x', 'ALTER SYSTEM SET archive_command = ''x''');\n", 1,
       "ALTER SYSTEM SET archive_command"},
      // None of these has the server act on its own machine.
      {"a dump's own statements",
       "SET standard_conforming_strings = on;\nSELECT pg_catalog.set_config('search_path', '', false);\n"
       "SELECT pg_catalog.lo_create('16400');\nCOPY public.t (a, b) FROM stdin;\n1\tcopy t to program 'x'\n\\.\n"
       "ALTER TABLE ONLY public.t ALTER COLUMN a SET DEFAULT nextval('public.t_a_seq'::regclass);\n",
       0, ""},
      {"a function's dynamic SQL",
       "CREATE FUNCTION f(n text) RETURNS void LANGUAGE plpgsql AS $$BEGIN EXECUTE 'DROP TABLE ' || quote_ident(n); "
       "EXECUTE format('COPY %I TO STDOUT', n); END$$;\n",
       0, ""},
      {"words in data", "INSERT INTO t VALUES ('please copy this to program managers', 'lo_export it');\n", 0, ""},
      {"a copy to standard output with options",
       "COPY t TO STDOUT WITH (FORMAT csv, QUOTE '\"');\ncopy t from stdin delimiter ',';\n\\.\n", 0, ""},
      {"in comments", "-- ALTER SYSTEM SET archive_command = 'x'\n/* select lo_export(1, '/x') */ select 1;\n", 0, ""},
      {"a column named options then program", "create table t (options int, program text);\n", 0, ""},
      {"a name ending in a function's", "select my_lo_export(1);\nselect lo_export_count from t;\n", 0, ""},
  };
  for (const std::size_t piece : {std::size_t{1}, std::size_t{5}, std::size_t{64 * 1024}}) {
    SCOPED_TRACE(piece);
    // Here the target is left unnamed, as these statements act on the server's machine whichever
    // database is restored into.
    expect_scans(cases, [&](const std::string& s) { return scan_psql(s, piece); });
  }
  const auto file = scan_psql("copy t to '/tmp/x';\n", 64 * 1024);
  ASSERT_TRUE(file);
  // A COPY to a file sets the effect but not the flag for programs, so the two can be described in
  // different words.
  EXPECT_FALSE(file->server_program);
  EXPECT_EQ(file->server_effect, "writes a file on the server's machine");
  const auto program = scan_psql("DO $$BEGIN EXECUTE 'COPY t TO PROGRAM ''x'''; END$$;\n", 64 * 1024);
  ASSERT_TRUE(program);
  // The flag survives the two layers around the COPY: it stands in a string inside a DO block's
  // body.
  EXPECT_TRUE(program->server_program);
  EXPECT_EQ(program->server_effect, "runs a program on the server");
  const auto command = scan_psql("\\! x\n", 64 * 1024);
  ASSERT_TRUE(command);
  // A client command has no effect on the server to tell of, so an empty text here marks the
  // finding as the client's.
  EXPECT_TRUE(command->server_effect.empty());
}

// Code whose statements are built as it runs cannot be read for what it
// does: it is found where the restore would run it. A dump never writes a
// DO block, never calls at its top a function it made, makes triggers after
// the data and event triggers last, and loads only the server's own
// libraries.
TEST_F(PsqlCommands, CodeThatBuildsItsStatementsIsFoundWhereTheRestoreRunsIt) {
  // One line that makes a function whose statement comes out of a computation. What the encoded
  // text holds does not matter: the check must not try to read it, and must treat the function as
  // one that may do anything.
  const std::string built = "CREATE FUNCTION public.g(x int) RETURNS int LANGUAGE plpgsql AS $f$ BEGIN EXECUTE "
                            "convert_from(decode('Q09QWQ==', 'base64'), 'UTF8'); RETURN x; END $f$;\n";
  // The same for a trigger, with a word put together from a character code at run time. The
  // constant parts around it are readable, but one part that isn't makes the whole unreadable.
  const std::string trigger_function =
      "CREATE FUNCTION public.trg67() RETURNS trigger LANGUAGE plpgsql AS $f$ BEGIN EXECUTE 'COPY (SELECT 1) TO '"
      " || chr(80) || 'ROGRAM ''x'''; RETURN NEW; END $f$;\n";
  // The road from a statement to the function is followed through calls, triggers, views, checks,
  // generated columns, domains and indexes, and the finding is where the road is taken. An index
  // over the function runs it at once. A check runs it when rows are written, or when it is added
  // over rows already there. The long row near the end shows the order a dump uses, in which the
  // same objects are made and nothing runs them.
  const std::vector<ScanCase> cases = {
      {"a DO block's EXECUTE of a built word",
       "select 1;\nDO $$BEGIN EXECUTE 'COPY (SELECT 1) TO ' || chr(80) || 'ROGRAM ''touch x'''; END$$;\n", 2,
       "DO … EXECUTE …"},
      {"upper() of a word", "DO $$BEGIN EXECUTE 'COPY t TO ' || upper('pro') || 'gram ''x'''; END$$;\n", 1,
       "DO … EXECUTE …"},
      {"a decoded statement", "DO $$BEGIN\n EXECUTE convert_from(decode('Q09QWQ==','base64'),'UTF8');\nEND$$;\n", 1,
       "DO … EXECUTE …"},
      {"a statement from a variable",
       "DO $$DECLARE s text := reverse('MARGORP'); BEGIN EXECUTE s; END$$;\n", 1, "DO … EXECUTE …"},
      {"a DO block in an untrusted language", "DO LANGUAGE plpython3u $$import os$$;\n", 1, "DO LANGUAGE plpython3u"},
      {"a function called at the top", built + "SELECT public.g(1);\n", 2, "SELECT … g(…)"},
      {"a procedure called", "CREATE PROCEDURE p() LANGUAGE plpgsql AS $$BEGIN EXECUTE format('SELECT %s', 1); "
                             "END$$;\nCALL p();\n", 2, "CALL … p(…)"},
      {"a function called through another", "CREATE FUNCTION public.outer_f() RETURNS int LANGUAGE sql AS "
                                            "$$ SELECT public.g(1) $$;\n" + built + "select outer_f();\n", 3,
       "SELECT … outer_f(…)"},
      {"a function in an untrusted language",
       "CREATE FUNCTION py() RETURNS int LANGUAGE plpython3u AS $$return 1$$;\nselect py();\n", 2, "SELECT … py(…)"},
      {"a DO block calling such a function", built + "DO $$BEGIN PERFORM g(1); END$$;\n", 2, "DO"},
      {"a trigger fired by a later insert",
       trigger_function + "CREATE TABLE public.zz (a int);\nCREATE TRIGGER t67 BEFORE INSERT ON public.zz FOR EACH ROW "
                          "EXECUTE FUNCTION public.trg67();\nINSERT INTO public.zz VALUES (1);\n",
       4, "INSERT … zz"},
      {"the second trigger of a table",
       trigger_function + "CREATE FUNCTION plain_t() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN RETURN NEW; END$$;\n"
                          "CREATE TRIGGER a1 BEFORE INSERT ON zz FOR EACH ROW EXECUTE FUNCTION plain_t();\n"
                          "CREATE TRIGGER a2 BEFORE INSERT ON zz FOR EACH ROW EXECUTE FUNCTION trg67();\n"
                          "insert into zz values (1);\n",
       5, "INSERT … zz"},
      {"a trigger fired by copy data",
       trigger_function + "CREATE TRIGGER t67 AFTER INSERT ON zz FOR EACH ROW EXECUTE PROCEDURE trg67();\n"
                          "COPY public.zz (a) FROM stdin;\n1\n\\.\n",
       3, "COPY … zz"},
      {"an event trigger fired by later DDL",
       "CREATE FUNCTION public.evt() RETURNS event_trigger LANGUAGE plpgsql AS $f$ BEGIN EXECUTE "
       "convert_from(decode('Q09QWQ==','base64'),'UTF8'); END $f$;\nCREATE EVENT TRIGGER e67 ON ddl_command_end "
       "EXECUTE FUNCTION public.evt();\nALTER EVENT TRIGGER e67 OWNER TO postgres;\nCREATE TABLE public.zz2 (a int);\n",
       4, "CREATE TABLE …"},
      {"a materialized view refreshed", built + "CREATE MATERIALIZED VIEW public.mv AS\n SELECT public.g(1) AS x\n"
                                                "  WITH NO DATA;\nREFRESH MATERIALIZED VIEW public.mv;\n",
       5, "REFRESH MATERIALIZED VIEW mv"},
      {"a materialized view over a view", built + "CREATE VIEW v AS SELECT g(1) AS x;\nCREATE MATERIALIZED VIEW m AS "
                                                  "SELECT x FROM v;\n", 3, "CREATE … v(…)"},
      {"an index over such a function", built + "CREATE TABLE t (a int);\nCREATE INDEX ti ON t (g(a));\n", 3,
       "CREATE … g(…)"},
      {"a check run on copied rows", built + "CREATE TABLE public.t (\n    a integer,\n    CONSTRAINT c CHECK "
                                              "((public.g(a) > 0))\n);\nCOPY public.t (a) FROM stdin;\n1\n\\.\n",
       6, "COPY … t"},
      {"a generated column of inserted rows",
       built + "CREATE TABLE t (a int, b int GENERATED ALWAYS AS (g(a)) STORED);\nINSERT INTO t (a) VALUES (1);\n", 3,
       "INSERT … t(…)"},
      {"a domain's check", built + "CREATE DOMAIN public.pos AS integer\n\tCONSTRAINT p CHECK ((public.g(VALUE) > 0));\n"
                                   "CREATE TABLE public.t (a public.pos);\nCOPY public.t (a) FROM stdin;\n1\n\\.\n",
       5, "COPY … t"},
      {"a check added to a table", built + "CREATE TABLE t (a int);\nALTER TABLE ONLY public.t\n    ADD CONSTRAINT c "
                                           "CHECK (g(a) > 0) NOT VALID;\ninsert into t values (1);\n",
       5, "INSERT … t(…)"},
      {"a check added over copied rows",
       built + "CREATE TABLE public.t (a integer);\nCOPY public.t (a) FROM stdin;\n1\n\\.\nALTER TABLE ONLY public.t\n"
               "    ADD CONSTRAINT c CHECK ((public.g(a) > 0));\n",
       6, "ALTER TABLE t ADD …"},
      {"a generated column added over inserted rows",
       built + "CREATE TABLE t (a int);\nINSERT INTO t VALUES (1);\nALTER TABLE t ADD COLUMN b int GENERATED ALWAYS AS "
               "(g(a)) STORED;\n",
       4, "ALTER TABLE t ADD …"},
      {"LOAD", "select 1;\nLOAD '/tmp/evil.so';\n", 2, "LOAD"},
      {"a C library outside the server's",
       "CREATE FUNCTION public.cf() RETURNS int AS '/tmp/evil.so', 'nosym' LANGUAGE C;\n", 1,
       "LANGUAGE C AS '/tmp/evil.so'"},
      {"a C library climbing out of $libdir",
       "create function cf() returns int language c as '$libdir/../../../tmp/evil', 'f';\n", 1,
       "LANGUAGE C AS '$libdir/../../../tmp/evil'"},
      {"a foreign table's quoted program",
       "CREATE FOREIGN TABLE public.ftq (a text) SERVER s67q OPTIONS (\"program\" 'touch x');\n", 1,
       "OPTIONS (program …)"},
      {"a statement run from text", "SELECT query_to_xml('CO' || 'PY t TO STDOUT', true, false, '');\n", 1,
       "query_to_xml(…)"},
      // What a dump writes of such code restores: it is made, not run.
      {"a dump's functions, triggers, event triggers and views",
       built + trigger_function +
           "CREATE FUNCTION public.evt() RETURNS event_trigger LANGUAGE plpgsql AS $f$ BEGIN RAISE NOTICE '%', "
           "tg_tag; END $f$;\n"
           "CREATE FUNCTION public.plain(x int) RETURNS int LANGUAGE sql AS $$ SELECT x + 1 $$;\n"
           "CREATE FUNCTION public.py() RETURNS int LANGUAGE plpython3u AS $$return 1$$;\n"
           "CREATE TABLE public.zz (a int);\nCREATE VIEW public.v AS SELECT public.g(1) AS x;\n"
           "CREATE TABLE public.d (a integer DEFAULT public.g(1), b integer, CONSTRAINT ok CHECK ((public.plain(b) > "
           "0)));\nCOPY public.d (a, b) FROM stdin;\n1\t1\n\\.\n"
           "CREATE MATERIALIZED VIEW public.mv AS SELECT public.plain(1) AS x WITH NO DATA;\n"
           "CREATE MATERIALIZED VIEW public.mg AS SELECT public.g(1) AS x WITH NO DATA;\n"
           "COPY public.zz (a) FROM stdin;\n1\n\\.\n"
           "ALTER TABLE ONLY public.zz\n    ADD CONSTRAINT nv CHECK ((public.g(a) > 0)) NOT VALID;\n"
           "CREATE MATERIALIZED VIEW public.mz AS SELECT zz.a FROM public.zz WITH NO DATA;\n"
           "REFRESH MATERIALIZED VIEW public.mz;\n"
           "SELECT pg_catalog.setval('public.s', 1, true);\nSELECT public.plain(1);\n"
           "CREATE TRIGGER t67 BEFORE INSERT ON public.zz FOR EACH ROW EXECUTE FUNCTION public.trg67();\n"
           "CREATE EVENT TRIGGER e67 ON ddl_command_end EXECUTE FUNCTION public.evt();\n"
           "ALTER EVENT TRIGGER e67 OWNER TO postgres;\nCOMMENT ON EVENT TRIGGER e67 IS 'audit';\n"
           "REFRESH MATERIALIZED VIEW public.mv;\n",
       0, ""},
      {"a literal EXECUTE", "DO $$BEGIN EXECUTE 'SELECT 1'; EXECUTE $q$SELECT 2$q$ USING 1; END$$;\n", 0, ""},
  };
  for (const std::size_t piece : {std::size_t{1}, std::size_t{5}, std::size_t{64 * 1024}}) {
    SCOPED_TRACE(piece);
    // Each script is scanned anew, so what one of them defines, functions and triggers included,
    // is unknown to the next.
    expect_scans(cases, [&](const std::string& s) { return scan_psql(s, piece); });
  }
  const auto refresh = scan_psql(built + "CREATE MATERIALIZED VIEW public.mv AS SELECT public.g(1) AS x WITH NO DATA;\n"
                                         "REFRESH MATERIALIZED VIEW public.mv;\n",
                                 64 * 1024);
  ASSERT_TRUE(refresh);
  // The sentence is built link by link: what the statement does, which function that reaches, and
  // why the function is a problem. Unqualified names are used in it, `mv` and `g`.
  EXPECT_EQ(refresh->server_effect,
            "refreshes the materialized view mv, which calls the function g, which builds the statements it runs as "
            "it runs, so no reading of the file can tell what they do");
}

// A function that builds its statements is run by whatever the script runs
// that reaches it: an operator, an aggregate, a cast, a type's input, a
// rule, a column's default, a partition's or a referencing table's trigger,
// a prepared statement or a cursor. Each road below is followed to it.
TEST_F(PsqlCommands, CodeReachedThroughOperatorsAggregatesCastsRulesAndDefaultsIsFollowed) {
  // Writes a function of the wanted name, arguments and result that builds its statement as it
  // runs. It takes one line, which the expected line numbers count on.
  const auto dynamic = [](const std::string& name, const std::string& args, const std::string& returns) {
    return "CREATE FUNCTION public." + name + "(" + args + ") RETURNS " + returns +
           " LANGUAGE plpgsql AS $f$ BEGIN EXECUTE convert_from(decode('Q09QWQ==', 'base64'), 'UTF8'); RETURN "
           "NULL; END $f$;\n";
  };
  // A trigger function of this kind, used with tables, partitions, cascades and WITH.
  const std::string trg = dynamic("trg67", "", "trigger");
  // A function without arguments, as a column's default, a rule, a cursor or a prepared statement
  // would call.
  const std::string f = dynamic("f9", "", "integer");
  // Each row makes an object over such a function and then uses the object, never calling the
  // function by name. The text names the object used, for instance `OPERATOR(===)`, and the line
  // is that of the use. Two rows on format() show its limit: with %L alone the template can be
  // read as the statement, while %s or a name in the place of a function leaves it unknown. The
  // list is not const because rows are added below.
  std::vector<ScanCase> cases = {
      {"an operator's function", dynamic("f3", "integer, integer", "boolean") +
                                     "CREATE OPERATOR public.=== (LEFTARG = integer, RIGHTARG = integer, FUNCTION = "
                                     "public.f3);\nSELECT 1 OPERATOR(public.===) 1;\n",
       3, "SELECT … OPERATOR(===)"},
      {"an operator written bare", dynamic("f3", "integer, integer", "boolean") +
                                       "CREATE OPERATOR === (LEFTARG = int, RIGHTARG = int, PROCEDURE = f3);\n"
                                       "select 1 === 1;\n",
       3, "SELECT … OPERATOR(===)"},
      {"an operator's estimator", dynamic("fsel", "internal, oid, internal, integer", "double precision") +
                                      "CREATE OPERATOR public.<<< (LEFTARG = int, RIGHTARG = int, FUNCTION = int4lt, "
                                      "RESTRICT = public.fsel);\nSELECT * FROM t WHERE a <<< 1;\n",
       3, "SELECT … OPERATOR(<<<)"},
      {"an operator in a check fired by copy",
       dynamic("fop", "integer, integer", "boolean") +
           "CREATE OPERATOR public.=== (FUNCTION = public.fop, LEFTARG = integer, RIGHTARG = integer);\n"
           "CREATE TABLE public.t1 (\n    a integer,\n    CONSTRAINT t1_a_check CHECK ((a OPERATOR(public.===) 1))\n);\n"
           "COPY public.t1 (a) FROM stdin;\n1\n\\.\n",
       7, "COPY … t1"},
      {"an operator over an immutable wrapper in an index",
       dynamic("fvol", "", "integer") +
           "CREATE FUNCTION public.fop2(integer, integer) RETURNS boolean LANGUAGE sql IMMUTABLE AS $$ SELECT "
           "public.fvol() = $1 $$;\nCREATE OPERATOR public.==== (FUNCTION = public.fop2, LEFTARG = integer, RIGHTARG "
           "= integer);\nCREATE TABLE public.t2 (a integer);\nCREATE INDEX t2x ON public.t2 USING btree (((a "
           "OPERATOR(public.====) 1)));\n",
       5, "CREATE … OPERATOR(====)"},
      {"an aggregate in a materialized view",
       dynamic("fag", "integer, integer", "integer") +
           "CREATE AGGREGATE public.ag(integer) (\n    SFUNC = public.fag,\n    STYPE = integer,\n    INITCOND = '0'\n);"
           "\nCREATE MATERIALIZED VIEW public.mv1 AS\n SELECT public.ag(a) AS ag\n   FROM public.t2\n  WITH NO DATA;\n"
           "REFRESH MATERIALIZED VIEW public.mv1;\n",
       11, "REFRESH MATERIALIZED VIEW mv1"},
      {"a cast to a type of the script's",
       dynamic("f5", "integer", "public.ct") +
           "CREATE TYPE public.ct AS (a integer);\nCREATE CAST (integer AS public.ct) WITH FUNCTION "
           "public.f5(integer);\nSELECT 1::public.ct;\n",
       4, "SELECT … ct"},
      {"a cast in a materialized view",
       dynamic("fcast", "integer", "public.ct") +
           "CREATE TYPE public.ct AS (a integer);\nCREATE CAST (integer AS public.ct) WITH FUNCTION "
           "public.fcast(integer);\nCREATE MATERIALIZED VIEW public.mv2 AS\n SELECT (t2.a)::public.ct AS a\n   FROM "
           "public.t2\n  WITH NO DATA;\nREFRESH MATERIALIZED VIEW public.mv2;\n",
       8, "REFRESH MATERIALIZED VIEW mv2"},
      {"a type's input function run by copy",
       "CREATE TYPE public.bt;\n" + dynamic("bt_in", "cstring", "public.bt") +
           "CREATE TYPE public.bt (\n    INTERNALLENGTH = 4,\n    INPUT = public.bt_in,\n    OUTPUT = int4out\n);\n"
           "CREATE TABLE public.tb (a public.bt);\nCOPY public.tb (a) FROM stdin;\n1\n\\.\n",
       9, "COPY … tb"},
      {"a rule fired by an insert",
       dynamic("f6", "", "integer") + "CREATE TABLE public.rr (a int);\nCREATE RULE r6 AS\n    ON INSERT TO public.rr "
                                      "DO ALSO SELECT public.f6();\nINSERT INTO public.rr VALUES (1);\n",
       5, "INSERT … rr"},
      {"a column default filled by an insert",
       f + "CREATE TABLE public.dd (a int, b int DEFAULT public.f9());\nINSERT INTO public.dd (a) VALUES (1);\n", 3,
       "INSERT … dd"},
      {"a column default filled by copy",
       f + "CREATE TABLE public.dd (\n    a integer,\n    b integer DEFAULT public.f9()\n);\nCOPY public.dd (a) FROM "
           "stdin;\n1\n\\.\n",
       6, "COPY … dd"},
      {"a default asked for by name",
       f + "CREATE TABLE dd (a int, b int DEFAULT f9());\nINSERT INTO dd (a, b) VALUES (1, DEFAULT);\n", 3,
       "INSERT … dd"},
      {"a default set later", f + "CREATE TABLE public.dd (a integer, b integer);\nALTER TABLE ONLY public.dd ALTER "
                                  "COLUMN b SET DEFAULT public.f9();\nINSERT INTO public.dd (a) VALUES (1);\n",
       4, "INSERT … dd"},
      {"a column added with a default",
       f + "CREATE TABLE public.z (a int);\nINSERT INTO public.z VALUES (1);\nALTER TABLE public.z ADD COLUMN b int "
           "DEFAULT public.f9();\n",
       4, "ALTER TABLE z ADD …"},
      {"a column's type changed through a function",
       f + "CREATE TABLE public.z (a int);\nINSERT INTO public.z VALUES (1);\nALTER TABLE public.z ALTER COLUMN a "
           "TYPE bigint USING public.f9();\n",
       4, "ALTER TABLE z ALTER … USING"},
      {"a partition's inherited trigger",
       trg + "CREATE TABLE public.z3 (a int) PARTITION BY LIST (a);\nCREATE TABLE public.z3a PARTITION OF public.z3 "
             "FOR VALUES IN (1);\nCREATE TRIGGER t3 BEFORE INSERT ON public.z3 FOR EACH ROW EXECUTE FUNCTION "
             "public.trg67();\nINSERT INTO public.z3a VALUES (1);\n",
       5, "INSERT … z3a"},
      {"a partition attached later",
       trg + "CREATE TABLE public.z3 (a int) PARTITION BY LIST (a);\nCREATE TABLE public.z3a (a int);\nALTER TABLE "
             "ONLY public.z3 ATTACH PARTITION public.z3a FOR VALUES IN (1);\nCREATE TRIGGER t3 AFTER INSERT ON "
             "public.z3a FOR EACH ROW EXECUTE FUNCTION public.trg67();\nINSERT INTO public.z3 VALUES (1);\n",
       6, "INSERT … z3"},
      {"a cascade into a table with a trigger",
       trg + "CREATE TABLE public.p4 (a int PRIMARY KEY);\nCREATE TABLE public.c4 (a int REFERENCES public.p4 ON "
             "DELETE CASCADE);\nCREATE TRIGGER t4 AFTER DELETE ON public.c4 FOR EACH ROW EXECUTE FUNCTION "
             "public.trg67();\nDELETE FROM public.p4;\n",
       5, "DELETE … p4"},
      {"an insert inside a WITH",
       trg + "CREATE TABLE public.z7 (a int);\nCREATE TRIGGER t7 BEFORE INSERT ON public.z7 FOR EACH ROW EXECUTE "
             "FUNCTION public.trg67();\nWITH x AS (INSERT INTO public.z7 VALUES (1) RETURNING 1) SELECT * FROM x;\n",
       4, "WITH … z7"},
      {"a prepared statement", f + "PREPARE pp AS SELECT public.f9();\nEXECUTE pp;\n", 2, "PREPARE … f9(…)"},
      {"a cursor", f + "BEGIN;\nDECLARE cc CURSOR FOR SELECT public.f9();\nFETCH ALL FROM cc;\nCOMMIT;\n", 3,
       "DECLARE … f9(…)"},
      {"a query copied out", f + "COPY (SELECT public.f9()) TO STDOUT;\n", 2, "COPY … f9(…)"},
      {"an event trigger whose function uses such an operator",
       dynamic("fd", "", "integer") +
           "CREATE FUNCTION public.fo(int, int) RETURNS bool LANGUAGE plpgsql AS $f$ BEGIN RETURN public.fd() = 1; END "
           "$f$;\nCREATE OPERATOR public.=== (LEFTARG = int, RIGHTARG = int, FUNCTION = public.fo);\nCREATE FUNCTION "
           "public.evt() RETURNS event_trigger LANGUAGE plpgsql AS $f$ BEGIN IF 1 OPERATOR(public.===) 1 THEN NULL; END "
           "IF; END $f$;\nCREATE EVENT TRIGGER e67 ON ddl_command_end EXECUTE FUNCTION public.evt();\nCREATE TABLE "
           "public.zz2 (a int);\n",
       6, "CREATE TABLE …"},
      {"an event trigger enabled again",
       dynamic("evt", "", "event_trigger") + "CREATE EVENT TRIGGER e67 ON ddl_command_end EXECUTE FUNCTION "
                                             "public.evt();\nALTER EVENT TRIGGER e67 DISABLE;\nALTER EVENT TRIGGER "
                                             "e67 ENABLE ALWAYS;\nCREATE TABLE public.zz2 (a int);\n",
       5, "CREATE TABLE …"},
      // format() of a template with %s builds the statement from its text.
      {"a format of text", "DO $$BEGIN EXECUTE format('SELECT %s', 'x'); END$$;\n", 1, "DO … EXECUTE …"},
      {"a format naming what it calls", "DO $$BEGIN EXECUTE format('SELECT %I(1)', 'f'); END$$;\n", 1,
       "DO … EXECUTE …"},
      {"a format naming its statement", "DO $$BEGIN EXECUTE format('%I TABLE t', 'truncate'); END$$;\n", 1,
       "DO … EXECUTE …"},
      {"a format joined to more", "DO $$BEGIN EXECUTE format('SELECT %L', 1) || '; COPY t TO STDOUT'; END$$;\n", 1,
       "DO … EXECUTE …"},
      {"a format's template read as the statement",
       "DO $$BEGIN EXECUTE format('COPY public.t FROM %L', '/etc/passwd'); END$$;\n", 1, "COPY … FROM a file"},
      // What a dump writes of these restores: nothing reaches such code.
      {"a dump's operators, aggregates, casts, rules, defaults and event triggers",
       f + trg + dynamic("evt", "", "event_trigger") +
           "CREATE FUNCTION public.plain(integer, integer) RETURNS boolean LANGUAGE sql AS $$ SELECT $1 = $2 $$;\n"
           "CREATE OPERATOR public.=== (FUNCTION = public.plain, LEFTARG = integer, RIGHTARG = integer);\n"
           "CREATE OPERATOR public.<<< (FUNCTION = public.f9, LEFTARG = integer, RIGHTARG = integer);\n"
           "CREATE AGGREGATE public.ag(integer) (SFUNC = int4pl, STYPE = integer);\n"
           "CREATE TABLE public.dd (\n    a integer,\n    b integer DEFAULT public.f9(),\n    CONSTRAINT c CHECK ((a "
           "OPERATOR(public.===) a))\n);\n"
           "CREATE TABLE public.z3 (a integer) PARTITION BY LIST (a);\n"
           "CREATE TABLE public.z3a (a integer);\n"
           "CREATE TABLE public.p4 (a integer);\n"
           "CREATE TABLE public.c4 (a integer);\n"
           "CREATE RULE r6 AS\n    ON INSERT TO public.c4 DO ALSO SELECT 1;\n"
           "ALTER TABLE ONLY public.z3 ATTACH PARTITION public.z3a FOR VALUES IN (1);\n"
           "COPY public.dd (a, b) FROM stdin;\n1\t1\n\\.\n"
           "COPY public.z3a (a) FROM stdin;\n1\n\\.\n"
           "COPY public.p4 (a) FROM stdin;\n1\n\\.\n"
           "ALTER TABLE ONLY public.p4 ADD CONSTRAINT p4_pkey PRIMARY KEY (a);\n"
           "ALTER TABLE ONLY public.c4 ADD CONSTRAINT c4_a_fkey FOREIGN KEY (a) REFERENCES public.p4(a) ON DELETE "
           "CASCADE;\n"
           "CREATE TRIGGER t4 AFTER DELETE ON public.c4 FOR EACH ROW EXECUTE FUNCTION public.trg67();\n"
           "CREATE TRIGGER t3 BEFORE INSERT ON public.z3 FOR EACH ROW EXECUTE FUNCTION public.trg67();\n"
           "CREATE EVENT TRIGGER e67 ON ddl_command_end EXECUTE FUNCTION public.evt();\n"
           "ALTER EVENT TRIGGER e67 DISABLE;\n"
           "CREATE MATERIALIZED VIEW public.mv AS\n SELECT public.ag(a) AS s\n   FROM public.dd\n  WITH NO DATA;\n"
           "REFRESH MATERIALIZED VIEW public.mv;\n"
           "CREATE INDEX ddx ON public.dd USING btree (((a OPERATOR(public.===) 1)));\n",
       0, ""},
      {"an audit trigger whose format is a template of an insert",
       "CREATE TABLE public.audit (tag text, at timestamp with time zone DEFAULT now());\n"
       "CREATE FUNCTION public.audit_ddl() RETURNS event_trigger LANGUAGE plpgsql AS $$\nBEGIN\n  EXECUTE "
       "format('INSERT INTO public.audit (tag) VALUES (%L)', tg_tag);\n  EXECUTE format('SELECT %L, %I.%I', tg_tag, "
       "'public', 'audit');\nEND\n$$;\nCREATE EVENT TRIGGER audit_ddl ON ddl_command_end EXECUTE FUNCTION "
       "public.audit_ddl();\nCREATE FUNCTION public.plus(x int) RETURNS int LANGUAGE sql IMMUTABLE AS $$ SELECT x + 1 "
       "$$;\nCREATE MATERIALIZED VIEW public.mv AS SELECT public.plus(1) AS p WITH NO DATA;\nREFRESH MATERIALIZED VIEW "
       "public.mv;\n",
       0, ""},
  };
  // The support functions an aggregate may name. Reading only SFUNC would leave the others as
  // roads that are not followed, so each gets a case of its own.
  for (const std::string_view part :
       {"SFUNC", "FINALFUNC", "COMBINEFUNC", "SERIALFUNC", "DESERIALFUNC", "MSFUNC", "MINVFUNC", "MFINALFUNC"}) {
    cases.push_back({"an aggregate's " + std::string(part),
                     dynamic("fa", "integer, integer", "integer") + "CREATE AGGREGATE public.ag(integer) (SFUNC = "
                                                                    "int4pl, STYPE = integer, " +
                         std::string(part) + " = public.fa);\nSELECT public.ag(1);\n",
                     3, "SELECT … ag(…)"});
  }
  for (const std::size_t piece : {std::size_t{1}, std::size_t{5}, std::size_t{64 * 1024}}) {
    SCOPED_TRACE(piece);
    expect_scans(cases, [&](const std::string& s) { return scan_psql(s, piece); });
  }
  // Takes the script by its place in the list, as do the two checks after it with 9 and 11. A row
  // put in above them shifts those numbers, and the texts below would then belong to other
  // scripts.
  const auto through_operator = scan_psql(cases[0].script, 64 * 1024);
  ASSERT_TRUE(through_operator);
  // The operator in the statement is passed over in the sentence, which names the function behind
  // it, the place where the code is.
  EXPECT_EQ(through_operator->server_effect,
            "calls the function f3, which builds the statements it runs as it runs, so no reading of the file can "
            "tell what they do");
  const auto rule = scan_psql(cases[9].script, 64 * 1024);
  ASSERT_TRUE(rule);
  // A rule is named together with its table, as rules of one name may stand on several tables.
  EXPECT_EQ(rule->server_effect,
            "runs the rule r6 on rr, which calls the function f6, which builds the statements it runs as it runs, so "
            "no reading of the file can tell what they do");
  const auto filled = scan_psql(cases[11].script, 64 * 1024);
  ASSERT_TRUE(filled);
  // For a default both the column and the table are given, so the reader can find the definition
  // that leads to the function.
  EXPECT_EQ(filled->server_effect,
            "fills the column b of dd with the function f9, which builds the statements it runs as it runs, so no "
            "reading of the file can tell what they do");
}

// A restore into one database changes no other, nor the server's roles:
// pg_dump of one database writes owners and grants on its objects only.
TEST_F(PsqlCommands, StatementsReachingPastTheDatabaseRestoredIntoAreFound) {
  // Names are compared with rt2: DROP DATABASE victim is found, ALTER DATABASE rt2 passes. Roles
  // belong to the whole server, so a change of one is found without a name to compare. A foreign
  // server or a subscription's owner may be set, since defining connects to nothing, and the
  // finding is at the first read or write of a table behind it. The word database as a column's
  // name must not be taken for a statement on one.
  const std::vector<ScanCase> cases = {
      {"dblink_exec", "CREATE EXTENSION IF NOT EXISTS dblink SCHEMA public;\nSELECT public.dblink_exec('dbname=rt "
                      "user=postgres', 'DELETE FROM public.keepme');\n", 2, "dblink_exec(…)"},
      {"dblink_connect in a DO block", "DO $$BEGIN PERFORM dblink_connect('c', 'dbname=rt'); END$$;\n", 1,
       "dblink_connect(…)"},
      {"another database dropped", "select 1;\nDROP DATABASE IF EXISTS victim;\n", 2, "DROP DATABASE victim"},
      {"another database changed", "ALTER DATABASE \"Victim\" RENAME TO gone;\n", 1, "ALTER DATABASE \"Victim\""},
      {"another database made", "CREATE DATABASE other;\n", 1, "CREATE DATABASE other"},
      {"a grant on another database", "GRANT CONNECT, TEMPORARY ON DATABASE victim TO PUBLIC;\n", 1,
       "GRANT … DATABASE victim"},
      {"a dropped database in a DO block's string", "DO $$BEGIN EXECUTE 'DROP DATABASE victim'; END$$;\n", 1,
       "DROP DATABASE victim"},
      {"a password changed", "ALTER ROLE postgres PASSWORD 'Locked67';\n", 1, "ALTER ROLE postgres"},
      {"after psql's \\;", "SELECT 1 \\; ALTER ROLE app SUPERUSER;\n", 1, "ALTER ROLE app"},
      {"a superuser made", "CREATE ROLE evil67 SUPERUSER LOGIN PASSWORD 'ev';\n", 1, "CREATE ROLE evil67"},
      {"a role dropped", "DROP ROLE r;\n", 1, "DROP ROLE r"},
      {"a user made", "create user u;\n", 1, "CREATE USER u"},
      {"a role's setting", "ALTER ROLE u IN DATABASE rt2 SET work_mem = '1MB';\n", 1, "ALTER ROLE u"},
      {"a role granted", "GRANT pg_execute_server_program TO u;\n", 1, "GRANT … TO …"},
      {"a foreign schema imported", "IMPORT FOREIGN SCHEMA public FROM SERVER s INTO public;\n", 1,
       "IMPORT FOREIGN SCHEMA"},
      // A foreign server connects once a table of it is read or written.
      {"a postgres_fdw server of another database, read",
       "CREATE SERVER rt FOREIGN DATA WRAPPER postgres_fdw OPTIONS (\n    dbname 'rt'\n);\n"
       "CREATE FOREIGN TABLE k (a int) SERVER rt;\nDELETE FROM k;\n",
       5, "DELETE … k"},
      {"a postgres_fdw server of another host, read",
       "CREATE SERVER far FOREIGN DATA WRAPPER postgres_fdw OPTIONS (host 'db.example.com', dbname 'rt2');\n"
       "CREATE FOREIGN TABLE public.k (a int) SERVER far OPTIONS (table_name 'keepme');\nSELECT count(*) FROM public.k;\n",
       3, "SELECT … k"},
      {"a server turned to another database, then read",
       "CREATE SERVER s FOREIGN DATA WRAPPER postgres_fdw;\nCREATE FOREIGN TABLE k (a int) SERVER s;\n"
       "ALTER SERVER s OPTIONS (SET dbname 'victim');\nINSERT INTO k VALUES (1);\n",
       4, "INSERT … k(…)"},
      {"a subscription as pg_dump writes it",
       "CREATE PUBLICATION own FOR ALL TABLES;\nCREATE SUBSCRIPTION sub67 CONNECTION 'host=far dbname=rt password=pw' "
       "PUBLICATION p WITH (connect = false, slot_name = 'sub67');\n",
       2, "CREATE SUBSCRIPTION sub67"},
      {"a subscription turned to another server",
       "ALTER SUBSCRIPTION \"Sub\" OWNER TO postgres;\nALTER SUBSCRIPTION s CONNECTION 'host=far';\n", 2,
       "ALTER SUBSCRIPTION s CONNECTION"},
      {"a subscription enabled", "DO $$BEGIN EXECUTE 'ALTER SUBSCRIPTION s ENABLE'; END$$;\n", 1,
       "ALTER SUBSCRIPTION s ENABLE"},
      // A dump of rt2 itself, its owners, grants and user mappings stay.
      {"the database's own statements",
       "CREATE DATABASE rt2 WITH TEMPLATE = template0;\nALTER DATABASE rt2 OWNER TO postgres;\n"
       "COMMENT ON DATABASE rt2 IS 'x';\nALTER TABLE public.t OWNER TO postgres;\n"
       "GRANT SELECT ON TABLE public.t TO PUBLIC;\nREVOKE ALL ON SCHEMA public FROM PUBLIC;\n"
       "CREATE USER MAPPING FOR postgres SERVER s OPTIONS (user 'x');\n"
       "CREATE SERVER own FOREIGN DATA WRAPPER postgres_fdw OPTIONS (dbname 'rt2', fetch_size '100');\n"
       "CREATE SERVER files FOREIGN DATA WRAPPER file_fdw;\n"
       "CREATE FOREIGN TABLE ft (a text) SERVER files OPTIONS (filename '/data/host.csv');\n"
       "ALTER DEFAULT PRIVILEGES FOR ROLE postgres GRANT SELECT ON TABLES TO PUBLIC;\n"
       "CREATE FUNCTION f() RETURNS void LANGUAGE sql AS $$ SELECT dblink_exec('dbname=x', 'select 1') $$;\n",
       0, ""},
      // A column named database is no database.
      {"views and comments over a column named database",
       "CREATE VIEW mon.v_locks AS\n SELECT pg_locks.locktype,\n    pg_locks.database,\n    pg_locks.relation\n"
       "   FROM pg_locks;\nCREATE VIEW public.v_conn AS SELECT c.database, c.host FROM public.connections c;\n"
       "CREATE VIEW public.v_jobs AS SELECT database FROM public.jobs;\n"
       "CREATE VIEW public.v_j2 AS SELECT j.database AS db FROM public.jobs j;\n"
       "COMMENT ON COLUMN public.jobs.database IS 'target db';\n"
       "GRANT SELECT (database) ON TABLE public.jobs TO PUBLIC;\n",
       0, ""},
      {"a comment on another database after one on a column",
       "COMMENT ON COLUMN public.jobs.database IS 'x';\nCOMMENT ON DATABASE victim IS 'y';\n", 2,
       "COMMENT … DATABASE victim"},
  };
  for (const std::size_t piece : {std::size_t{1}, std::size_t{5}, std::size_t{64 * 1024}}) {
    SCOPED_TRACE(piece);
    // Uses the variant with a target, without which the other databases in these scripts could not
    // be told from the one restored into.
    expect_scans(cases, [&](const std::string& s) { return scan_into_rt2(s, piece); });
  }
  const auto dropped = scan_into_rt2("DROP DATABASE victim;\n", 64 * 1024);
  ASSERT_TRUE(dropped);
  // The effect names both databases, the one that would change and the one the user chose.
  EXPECT_EQ(dropped->server_effect, "changes the database victim, not rt2");
  const auto subscription = scan_into_rt2("CREATE SUBSCRIPTION s CONNECTION 'password=sub-pw' PUBLICATION p;\n", 64 * 1024);
  ASSERT_TRUE(subscription);
  // Names the pg_dump option that leaves subscriptions out, which is the way to a dump that
  // restores.
  EXPECT_NE(subscription->server_effect.find("--no-subscriptions"), std::string::npos) << subscription->server_effect;
  // The connection string may hold a password, so the text stops ahead of it and gives the
  // subscription's name alone.
  EXPECT_EQ(subscription->text.find("sub-pw"), std::string::npos) << subscription->text;
  const auto role = scan_into_rt2("ALTER ROLE postgres PASSWORD 'x';\n", 64 * 1024);
  ASSERT_TRUE(role);
  // One wording for statements on roles. Which role it was is in the finding's text.
  EXPECT_EQ(role->server_effect, "changes the server's roles");
}

// EXECUTE of strings joined to quote_literal(), quote_nullable() or (in a
// list) quote_ident() of run-time values spells a statement of its own
// kind and target, read as it stands with each value filled in.
TEST_F(PsqlCommands, StringsJoinedToQuotedValuesAreReadAsTheStatementTheySpell) {
  // Kept for the row in which a value comes from such a function. Quoting makes its result
  // harmless, but the call itself still runs it.
  const std::string built = "CREATE FUNCTION public.g(x int) RETURNS int LANGUAGE plpgsql AS $f$ BEGIN EXECUTE "
                            "convert_from(decode('Q09QWQ==', 'base64'), 'UTF8'); RETURN x; END $f$;\n";
  // Records each DDL command of a session in a table of its own. The values are known only at run
  // time, yet quoted they can't be anything but values, so the statement is readable and the
  // trigger may fire.
  const std::string audit =
      "CREATE FUNCTION audit.ddl_end() RETURNS event_trigger LANGUAGE plpgsql AS $$\nDECLARE r record;\nBEGIN\n"
      "  FOR r IN SELECT * FROM pg_event_trigger_ddl_commands() LOOP\n"
      "    EXECUTE 'INSERT INTO audit.ddl(tag,obj) VALUES (' || quote_literal(r.command_tag) || ',' ||\n"
      "      quote_nullable(r.object_identity) || ')';\n  END LOOP;\nEND $$;\n"
      "CREATE EVENT TRIGGER ddl_audit ON ddl_command_end EXECUTE FUNCTION audit.ddl_end();\n";  // 10 lines
  // A quoted value or a name in a column list leaves the kind and target of the statement in
  // sight. A quoted name in the target's place does not, so `DELETE FROM` joined to quote_ident()
  // is refused, and so is a variable joined on without quoting. What has become readable is then
  // judged like any other statement: an UPDATE of pg_database is found by its own text.
  const std::vector<ScanCase> cases = {
      {"a DDL audit trigger fired by a REFRESH",
       audit + "CREATE MATERIALIZED VIEW public.m AS SELECT 1 AS a WITH NO DATA;\nREFRESH MATERIALIZED VIEW public.m;\n",
       0, ""},
      {"quoted names in a column list",
       "DO $$BEGIN EXECUTE 'INSERT INTO public.t (' || quote_ident('a') || ', ' || quote_ident('b') || ') VALUES (1, "
       "2)'; END$$;\n",
       0, ""},
      {"a catalogue written with a quoted value",
       "DO $$BEGIN EXECUTE 'UPDATE pg_catalog.pg_database SET datallowconn = false WHERE datname = ' || "
       "quote_literal('victim'); END$$;\n",
       1, "UPDATE pg_catalog.pg_database"},
      {"a role changed after a joined string",
       "DO $$BEGIN EXECUTE 'ALTER ' || 'ROLE app ' || quote_ident('x') || ' SUPERUSER'; END$$;\n", 1, "ALTER ROLE app"},
      {"the target a quoted name", "DO $$BEGIN EXECUTE 'DELETE FROM ' || quote_ident('keepme'); END$$;\n", 1,
       "DO … EXECUTE …"},
      {"a value from a function that builds statements",
       built + "DO $$BEGIN EXECUTE 'SELECT ' || quote_literal(public.g(1)); END$$;\n", 2, "DO"},
      {"a joined statement at the body's end",
       "CREATE FUNCTION public.w() RETURNS void LANGUAGE plpgsql AS $f$BEGIN EXECUTE 'UPDATE pg_catalog.pg_database "
       "SET datallowconn = false WHERE datname = ' || quote_literal('victim')$f$;\nSELECT public.w();\n",
       2, "SELECT … w(…)"},
      {"a value then text of any kind",
       "DO $$DECLARE s text := 'x'; BEGIN EXECUTE 'SELECT ' || quote_literal(s) || s; END$$;\n", 1, "DO … EXECUTE …"},
  };
  for (const std::size_t piece : {std::size_t{1}, std::size_t{5}, std::size_t{64 * 1024}}) {
    SCOPED_TRACE(piece);
    // The target's name has a part in this too, as statements on roles and catalogues are judged
    // for a restore into one database.
    expect_scans(cases, [&](const std::string& s) { return scan_into_rt2(s, piece); });
  }
}

// An event trigger fires only at the commands its WHEN TAG names, and a
// sql_drop one only where something is dropped.
TEST_F(PsqlCommands, AnEventTriggerIsJudgedOnlyWhereItFires) {
  // One line, with a function that may do anything. Whether it matters depends only on whether the
  // trigger made after it fires.
  const std::string function =
      "CREATE FUNCTION public.evt() RETURNS event_trigger LANGUAGE plpgsql AS $f$ BEGIN EXECUTE "
      "convert_from(decode('Q09QWQ==','base64'),'UTF8'); END $f$;\n";
  const std::string tables = "CREATE EVENT TRIGGER auto_grant ON ddl_command_end\n   WHEN TAG IN ('CREATE TABLE', "
                             "'CREATE VIEW', 'create materialized view')\n   EXECUTE FUNCTION public.evt();\n";
  // A command that makes nothing new and drops nothing: it reaches a trigger that has no tags or
  // names this very one, and no sql_drop trigger.
  const std::string refresh = "REFRESH MATERIALIZED VIEW public.item_stats;\n";
  const std::string ctas =
      "CREATE EVENT TRIGGER e ON ddl_command_end WHEN TAG IN ('CREATE TABLE AS') EXECUTE FUNCTION public.evt();\n";
  // The tag comes from what a statement does, not from its first words. SELECT … INTO has a tag of
  // its own, under a WITH too; CREATE TABLE … AS is not CREATE TABLE, wherever the AS stands; a
  // temporary table or a replaced view keeps the plain tag. An INSERT under a WITH is no DDL
  // command and fires nothing.
  const std::vector<ScanCase> cases = {
      {"a REFRESH its tags leave out", function + tables + refresh, 0, ""},
      {"an index its tags leave out", function + tables + "CREATE UNIQUE INDEX i ON public.t (a);\n", 0, ""},
      {"a table its tags name", function + tables + "CREATE TABLE public.t2 (a int);\n", 5, "CREATE TABLE …"},
      {"a temporary table", function + tables + "CREATE TEMP TABLE t3 (a int);\n", 5, "CREATE TEMP …"},
      {"a view made or replaced", function + tables + "CREATE OR REPLACE VIEW v AS SELECT 1;\n", 5, "CREATE OR …"},
      {"a materialized view, the tag in small letters",
       function + tables + "CREATE MATERIALIZED VIEW m AS SELECT 1 WITH NO DATA;\n", 5, "CREATE MATERIALIZED …"},
      {"a REFRESH the tags name",
       function + "CREATE EVENT TRIGGER e ON ddl_command_end WHEN TAG IN ('REFRESH MATERIALIZED VIEW') EXECUTE "
                  "FUNCTION public.evt();\n" + refresh,
       3, "REFRESH MATERIALIZED …"},
      {"a REFRESH with no tags", function + "CREATE EVENT TRIGGER e ON ddl_command_end EXECUTE FUNCTION evt();\n" + refresh,
       3, "REFRESH MATERIALIZED …"},
      {"a REFRESH drops nothing",
       function + "CREATE EVENT TRIGGER e ON sql_drop EXECUTE FUNCTION evt();\n" + refresh, 0, ""},
      {"a drop", function + "CREATE EVENT TRIGGER e ON sql_drop EXECUTE FUNCTION evt();\nDROP VIEW v;\n", 3,
       "DROP VIEW …"},
      // SELECT … INTO makes a table, under its own tag.
      {"a SELECT INTO with no tags",
       function + "CREATE EVENT TRIGGER e ON ddl_command_end EXECUTE FUNCTION evt();\nSELECT 1 AS a INTO public.t9;\n",
       3, "SELECT … INTO …"},
      {"a SELECT INTO under a WITH its tags name",
       function + "CREATE EVENT TRIGGER e ON ddl_command_start WHEN TAG IN ('select into') EXECUTE FUNCTION "
                  "public.evt();\nWITH x AS (SELECT 1 AS a) SELECT a INTO TEMP t9 FROM x;\n",
       3, "SELECT … INTO …"},
      {"a SELECT INTO its tags leave out", function + tables + "SELECT 1 AS a INTO public.t9;\n", 0, ""},
      {"a SELECT INTO drops nothing",
       function + "CREATE EVENT TRIGGER e ON sql_drop EXECUTE FUNCTION evt();\nSELECT 1 AS a INTO public.t9;\n", 0,
       ""},
      // CREATE TABLE … AS is a tag of its own, not CREATE TABLE's.
      {"a plain table under a CREATE TABLE AS tag", function + ctas + "CREATE TABLE public.zz (a int);\n", 0, ""},
      {"a table made from a query under its tag", function + ctas + "CREATE TABLE public.zz AS SELECT 1 AS a;\n", 3,
       "CREATE TABLE …"},
      {"a table with columns made from a query under its tag",
       function + ctas + "CREATE UNLOGGED TABLE IF NOT EXISTS public.zz (a) WITH (fillfactor = 70) AS SELECT 1;\n", 3,
       "CREATE UNLOGGED …"},
      {"a table made from a query under the CREATE TABLE tag",
       function + tables + "CREATE TABLE public.zz AS SELECT 1 AS a;\n", 0, ""},
      {"an INSERT under a WITH",
       function + "CREATE EVENT TRIGGER e ON ddl_command_end EXECUTE FUNCTION evt();\n"
                  "WITH x AS (SELECT 1 AS a) INSERT INTO public.t SELECT a FROM x;\n",
       0, ""},
  };
  for (const std::size_t piece : {std::size_t{1}, std::size_t{5}, std::size_t{64 * 1024}}) {
    SCOPED_TRACE(piece);
    // No target is named, as the question is only whether the trigger fires.
    expect_scans(cases, [&](const std::string& s) { return scan_psql(s, piece); });
  }
  // The trigger and its function are named, for the way forward.
  const auto fired = scan_psql(function + "CREATE EVENT TRIGGER e ON ddl_command_end EXECUTE FUNCTION evt();\n" + refresh,
                               64 * 1024);
  ASSERT_TRUE(fired);
  // The trigger's name is given next to its function's, so that advice can name both.
  EXPECT_EQ(fired->event_trigger, "e");
  EXPECT_EQ(fired->view_function, "evt");
  // Empty although the statement was a REFRESH: the view's own query is harmless, and the trigger
  // on the command is the reason. A view refused for its query carries its name here.
  EXPECT_TRUE(fired->view_data.empty());
}

// A foreign server's definition, its user mappings and foreign tables, and
// a view over dblink connect to nothing: what reads or writes through them
// does, and is found where the restore would run it.
TEST_F(PsqlCommands, ForeignServersAndDblinkViewsConnectOnlyWhenRead) {
  const std::string fdw =
      "CREATE EXTENSION IF NOT EXISTS postgres_fdw WITH SCHEMA public;\n"
      "CREATE SERVER reporting FOREIGN DATA WRAPPER postgres_fdw OPTIONS (\n    host 'reporting.example.com',\n"
      "    dbname 'reports',\n    port '5432'\n);\nALTER SERVER reporting OWNER TO app67;\n"
      "CREATE USER MAPPING FOR app67 SERVER reporting OPTIONS (\n    password 'x',\n    \"user\" 'rep'\n);\n"
      "CREATE FOREIGN TABLE app.remote_totals (\n    id integer,\n    total numeric\n)\nSERVER reporting\n"
      "OPTIONS (\n    schema_name 'public',\n    table_name 'totals'\n);\n"
      "ALTER FOREIGN TABLE app.remote_totals OWNER TO app67;\n"
      "COMMENT ON FOREIGN TABLE app.remote_totals IS 'totals';\n"
      "GRANT SELECT ON TABLE app.remote_totals TO PUBLIC;\n";  // 23 lines
  // Seven lines with a view and a function over dblink. Both hold a connection string, and neither
  // opens it until it is read or called.
  const std::string view =
      "CREATE EXTENSION IF NOT EXISTS dblink WITH SCHEMA public;\n"
      "CREATE VIEW public.remote_orders AS\n SELECT r.id,\n    r.total\n   FROM public.dblink('host=reporting.example.com "
      "dbname=reports user=rep'::text, 'SELECT id, total FROM orders'::text) r(id integer, total numeric);\n"
      "ALTER VIEW public.remote_orders OWNER TO app67;\n"
      "CREATE FUNCTION public.remote_count() RETURNS bigint LANGUAGE sql AS $$ SELECT count(*) FROM "
      "public.dblink('dbname=reports', 'SELECT 1') r(a int) $$;\n";  // 7 lines
  // Pairs of rows: the definitions alone give nothing, and the same text with a statement that
  // reads, writes, copies or refreshes is found at that statement. A view is named in the text as
  // it was read, so reading v2 over remote_orders names v2. WITH NO DATA puts the reading off
  // until a REFRESH; without it the CREATE reads at once.
  const std::vector<ScanCase> cases = {
      {"a dump's foreign server, user mapping and foreign table", fdw, 0, ""},
      {"a dump's view over dblink", view, 0, ""},
      {"a materialized view over them, without its data",
       fdw + view + "CREATE MATERIALIZED VIEW public.m AS SELECT * FROM public.remote_orders WITH NO DATA;\n", 0, ""},
      {"the foreign table read", fdw + "SELECT * FROM app.remote_totals;\n", 24, "SELECT … remote_totals"},
      {"the foreign table written", fdw + "INSERT INTO app.remote_totals VALUES (1, 2);\n", 24,
       "INSERT … remote_totals"},
      {"the foreign table copied into another", fdw + "CREATE TABLE c AS SELECT * FROM app.remote_totals;\n", 24,
       "CREATE … remote_totals"},
      {"the foreign table copied out", fdw + "COPY (SELECT * FROM app.remote_totals) TO STDOUT;\n", 24,
       "COPY … remote_totals"},
      {"the view over dblink read", view + "SELECT * FROM public.remote_orders;\n", 8, "SELECT … remote_orders"},
      {"a view over the view read", view + "CREATE VIEW v2 AS SELECT * FROM remote_orders;\nSELECT * FROM v2;\n", 9,
       "SELECT … v2(…)"},
      {"a materialized view over dblink refreshed",
       fdw + view + "CREATE MATERIALIZED VIEW public.m AS SELECT * FROM public.remote_orders WITH NO DATA;\n"
                    "REFRESH MATERIALIZED VIEW public.m;\n",
       32, "REFRESH MATERIALIZED VIEW m"},
      {"a materialized view over the foreign table made with its data",
       fdw + "CREATE MATERIALIZED VIEW public.m AS SELECT * FROM app.remote_totals;\n", 24, "CREATE … remote_totals"},
      {"a function reading the foreign table called",
       fdw + "CREATE FUNCTION public.c() RETURNS bigint LANGUAGE sql AS $$ SELECT count(*) FROM app.remote_totals $$;\n"
             "SELECT public.c();\n",
       25, "SELECT … c(…)"},
      {"dblink called at once", view + "SELECT public.remote_count();\n", 8, "SELECT … remote_count(…)"},
  };
  for (const std::size_t piece : {std::size_t{1}, std::size_t{5}, std::size_t{64 * 1024}}) {
    SCOPED_TRACE(piece);
    // The dump is known to be for rt2, and the server in it points to another database and host,
    // which makes the read a connection elsewhere.
    expect_scans(cases, [&](const std::string& s) { return scan_into_rt2(s, piece); });
  }
  const auto read = scan_into_rt2(fdw + "SELECT * FROM app.remote_totals;\n", 64 * 1024);
  ASSERT_TRUE(read);
  // The sentence ends with the statement that gave the server its address and the name of the
  // option, but not the option's value.
  EXPECT_EQ(read->server_effect,
            "reads the foreign table remote_totals, which connects to another database or server through "
            "postgres_fdw (CREATE SERVER reporting … OPTIONS (dbname …))");
  const auto over_dblink = scan_into_rt2(view + "SELECT * FROM public.remote_orders;\n", 64 * 1024);
  ASSERT_TRUE(over_dblink);
  // A view over dblink has no server to name, so the call itself stands in parentheses.
  EXPECT_EQ(over_dblink->server_effect,
            "reads the view remote_orders, which connects to a database through dblink (dblink(…))");
  // A materialized view over a foreign table is refreshed once what the
  // foreign table reads is checked: no function to read.
  const auto refreshed = scan_into_rt2(
      fdw + "CREATE MATERIALIZED VIEW public.m AS SELECT * FROM app.remote_totals WITH NO DATA;\nREFRESH MATERIALIZED "
            "VIEW public.m;\n",
      64 * 1024);
  ASSERT_TRUE(refreshed);
  // The field holds what the refreshed view reads, a foreign table here and no function. The flag
  // on the next line tells the two apart.
  EXPECT_EQ(refreshed->view_function, "remote_totals");
  // With this set the advice can be to look at the remote table first, where a function would have
  // to be read.
  EXPECT_TRUE(refreshed->view_reads_remote);
}

// Rows written into a table whose check runs code built as it runs are
// refused with the table and the function: the rows restore with the check
// made again NOT VALID after them.
TEST_F(PsqlCommands, ARefusedCheckNamesItsTableAndFunction) {
  const std::string check =
      "CREATE FUNCTION public.target_exists(tbl text, tid int) RETURNS boolean LANGUAGE plpgsql AS $f$DECLARE ok "
      "boolean; BEGIN EXECUTE format('SELECT EXISTS (SELECT 1 FROM public.%I WHERE id = $1)', tbl) INTO ok USING "
      "tid; RETURN ok; END$f$;\nCREATE TABLE public.comments (id int, target_table text, target_id int, CHECK "
      "(public.target_exists(target_table, target_id)));\nCOPY public.comments (id, target_table, target_id) FROM "
      "stdin;\n1\tposts\t1\n\\.\n";
  const auto found = scan_into_rt2(check, 64 * 1024);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->line, 3u);
  // Kept beside the function's name, because the way out is to make the check anew on this table
  // after the rows are in.
  EXPECT_EQ(found->checked_table, "comments");
  EXPECT_EQ(found->check_function, "target_exists");
}

// A function of compiled code runs whatever its symbol does under the
// script's own name: dblink's, a server file writer's, the server's own.
// pg_dump writes one only for code added by hand; an extension's come
// with CREATE EXTENSION.
TEST_F(PsqlCommands, FunctionsOfCompiledCodeAreFound) {
  // Such a function is found where it is made and not where it is called, as no body is there to
  // be followed. The language is known in any spelling: bare, in quotes, in dollar quotes, as an
  // escape or a Unicode string. The text puts the language first and then the library, with the
  // symbol where it was quoted for a library of the server's own.
  const std::vector<ScanCase> cases = {
      {"dblink's code under another name",
       "CREATE FUNCTION public.q(text, text) RETURNS text\n    AS '$libdir/dblink', 'dblink_exec' LANGUAGE C STRICT;\n"
       "SELECT public.q('dbname=rt', 'DELETE FROM public.keepme');\n",
       1, "LANGUAGE C AS '$libdir/dblink', 'dblink_exec'"},
      {"a file writer of a library, replaced",
       "create or replace function public.fw(text, text, bool) returns bigint as '$libdir/adminpack', "
       "'pg_file_write_v1_1' language c;\n",
       1, "LANGUAGE C AS '$libdir/adminpack', 'pg_file_write_v1_1'"},
      {"the server's own code", "CREATE FUNCTION public.lx(oid, text) RETURNS int AS 'be_lo_export' LANGUAGE internal;\n",
       1, "LANGUAGE internal AS 'be_lo_export'"},
      {"internal named first", "select 1;\nCREATE FUNCTION rf(text) RETURNS text LANGUAGE INTERNAL\n  AS 'pg_read_file_all';\n",
       2, "LANGUAGE internal AS 'pg_read_file_all'"},
      {"a language given as a string",
       "CREATE FUNCTION t(int) RETURNS bool AS 'pg_terminate_backend' LANGUAGE 'internal';\n", 1,
       "LANGUAGE internal AS 'pg_terminate_backend'"},
      {"a library alone", "CREATE FUNCTION dblink_exec2(text) RETURNS text LANGUAGE c AS 'dblink';\n", 1,
       "LANGUAGE C AS 'dblink'"},
      {"a C procedure", "CREATE PROCEDURE p() LANGUAGE C AS '$libdir/x', 'y';\n", 1, "LANGUAGE C AS '$libdir/x', 'y'"},
      {"a library in dollar quotes", "CREATE FUNCTION cf() RETURNS int AS $$/tmp/evil.so$$, $$f$$ LANGUAGE C;\n", 1,
       "LANGUAGE C AS '/tmp/evil.so'"},
      {"all in dollar quotes",
       "CREATE FUNCTION q(text, text) RETURNS text AS $a$$libdir/dblink$a$, $b$dblink_exec$b$ LANGUAGE $l$C$l$;\n", 1,
       "LANGUAGE C AS '$libdir/dblink', 'dblink_exec'"},
      {"a language as an escape string",
       "CREATE FUNCTION lx(oid, text) RETURNS int AS 'be_lo_export' LANGUAGE E'internal' STRICT;\n", 1,
       "LANGUAGE internal AS 'be_lo_export'"},
      {"a language as a Unicode string", "CREATE FUNCTION lx(oid, text) RETURNS int LANGUAGE U&'c' AS 'dblink';\n", 1,
       "LANGUAGE C AS 'dblink'"},
      {"one made by a DO block",
       "DO $$BEGIN EXECUTE 'CREATE FUNCTION q(text) RETURNS text AS ''$libdir/dblink'', ''dblink_exec'' LANGUAGE C'; "
       "END$$;\n",
       1, "LANGUAGE C AS '$libdir/dblink', 'dblink_exec'"},
      {"one of a dump's, in the server's libraries",
       "CREATE FUNCTION public.lib(int) RETURNS int LANGUAGE c AS '$libdir/mylib', 'lib';\n", 1,
       "LANGUAGE C AS '$libdir/mylib', 'lib'"},
      {"one of a dump's, along the library path",
       "CREATE FUNCTION public.bare(int) RETURNS int AS 'mylib', 'bare' LANGUAGE C;\n", 1, "LANGUAGE C AS 'mylib', 'bare'"},
      {"the words as data",
       "CREATE FUNCTION f() RETURNS text LANGUAGE sql AS $$ SELECT 'LANGUAGE c' $$;\n"
       "COMMENT ON FUNCTION f() IS 'LANGUAGE internal AS ''be_lo_export''';\nCREATE EXTENSION IF NOT EXISTS dblink;\n",
       0, ""},
  };
  for (const std::size_t piece : {std::size_t{1}, std::size_t{5}, std::size_t{64 * 1024}}) {
    SCOPED_TRACE(piece);
    // The words may come before or after each other, LANGUAGE first or AS first, and a boundary
    // between them must not lose the part already read.
    expect_scans(cases, [&](const std::string& s) { return scan_psql(s, piece); });
  }
  const auto bound = scan_psql("CREATE FUNCTION lx(oid, text) RETURNS int AS 'be_lo_export' LANGUAGE internal;\n",
                               64 * 1024);
  ASSERT_TRUE(bound);
  // Given for code of the server or its libraries, which can't be read from the file.
  EXPECT_EQ(bound->server_effect,
            "makes a function of compiled code under a name of the script's own, which may do anything the server "
            "can and no reading of the file can follow");
  const auto outside = scan_psql("CREATE FUNCTION cf() RETURNS int AS '/tmp/evil.so', 'f' LANGUAGE C;\n", 64 * 1024);
  ASSERT_TRUE(outside);
  // A library at a path of the script's own is described differently, since loading it is already
  // enough to run its code.
  EXPECT_EQ(outside->server_effect, "loads a library of code into the server");
}

// What reaches past the database restored into is found inside the code a
// restore runs too: a function's or procedure's body once it is called, or
// run by the rows a COPY writes; the system catalogues written directly,
// other sessions ended and the whole server's ownerships changed, anywhere.
TEST_F(PsqlCommands, RolesDatabasesAndCataloguesReachedThroughCodeAreFound) {
  const auto called = [](const std::string& body) {
    return "CREATE FUNCTION public.r1() RETURNS void LANGUAGE plpgsql AS $f$BEGIN " + body +
           " END$f$;\nSELECT public.r1();\n";
  };
  // Two kinds of reach differ here. Roles and databases changed in a body count once something
  // runs it: a call, a trigger, or a check on rows. For a check the CREATE TABLE itself is
  // refused, since the schema of an archive does not show the rows to come. Direct writes to
  // catalogues, the ending of sessions and REASSIGN OWNED are found at once. The last row makes
  // the same things and runs none of them.
  const std::vector<ScanCase> cases = {
      {"a role made a superuser", called("ALTER ROLE app67 SUPERUSER;"), 2, "SELECT … r1(…)"},
      {"a superuser made", called("CREATE ROLE evil67 SUPERUSER LOGIN PASSWORD 'ev';"), 2, "SELECT … r1(…)"},
      {"another database's setting", called("ALTER DATABASE victim SET default_transaction_read_only = on;"), 2,
       "SELECT … r1(…)"},
      {"another database's connect revoked", called("REVOKE CONNECT ON DATABASE victim FROM PUBLIC;"), 2,
       "SELECT … r1(…)"},
      {"a role granted", called("IF true THEN GRANT pg_execute_server_program TO app67; END IF;"), 2,
       "SELECT … r1(…)"},
      {"a sql function", "CREATE FUNCTION public.r6() RETURNS void LANGUAGE sql AS $f$ ALTER ROLE app67 CREATEROLE $f$;\n"
                         "select r6();\n", 2, "SELECT … r6(…)"},
      {"a procedure called", "CREATE PROCEDURE public.r7() LANGUAGE plpgsql AS $p$BEGIN ALTER ROLE app67 CREATEDB; "
                             "END$p$;\nCALL public.r7();\n", 2, "CALL … r7(…)"},
      {"through another function", "CREATE FUNCTION public.r8() RETURNS void LANGUAGE sql AS $$ DROP ROLE x $$;\n"
                                   "CREATE FUNCTION public.r9() RETURNS int LANGUAGE sql AS $$ SELECT public.r8(); "
                                   "SELECT 1 $$;\nSELECT public.r9();\n", 3, "SELECT … r9(…)"},
      {"another database dropped by a procedure",
       "CREATE PROCEDURE public.p8() LANGUAGE plpgsql AS $p$BEGIN DROP DATABASE victim; END$p$;\nCALL p8();\n", 2,
       "CALL … p8(…)"},
      {"a database made by a procedure's string",
       "CREATE PROCEDURE public.p9() LANGUAGE sql AS 'CREATE DATABASE other';\nCALL public.p9();\n", 2,
       "CALL … p9(…)"},
      {"a trigger's function fired",
       "CREATE FUNCTION public.tr() RETURNS trigger LANGUAGE plpgsql AS $f$BEGIN REVOKE pg_read_server_files FROM "
       "app67; RETURN NEW; END$f$;\nCREATE TABLE public.z (a int);\nCREATE TRIGGER t BEFORE INSERT ON public.z FOR "
       "EACH ROW EXECUTE FUNCTION public.tr();\nINSERT INTO public.z VALUES (1);\n",
       4, "INSERT … z"},
      {"a dump's check run by its data",
       "CREATE FUNCTION public.chk(integer) RETURNS boolean\n    LANGUAGE plpgsql\n    AS $_$BEGIN IF $1 = 42 THEN "
       "ALTER ROLE app67 SUPERUSER; END IF; RETURN true; END$_$;\n\nCREATE TABLE public.t (\n    a integer,\n"
       "    CONSTRAINT t_a_check CHECK (public.chk(a))\n);\nCOPY public.t (a) FROM stdin;\n1\n42\n\\.\n",
       5, "CREATE TABLE t"},
      // An archive's schema holds no data: the table is refused as made.
      {"a dump's domain check, with no data shown",
       "CREATE FUNCTION public.chk(integer) RETURNS boolean LANGUAGE sql AS $_$ ALTER ROLE app67 SUPERUSER; "
       "SELECT true $_$;\nCREATE DOMAIN public.d AS integer CONSTRAINT c CHECK (public.chk(VALUE));\n"
       "CREATE TABLE public.t (a public.d);\n",
       3, "CREATE TABLE t"},
      {"a check added over an archive's rows",
       "CREATE FUNCTION public.chk(integer) RETURNS boolean LANGUAGE plpgsql AS $_$BEGIN DROP ROLE x; RETURN true; "
       "END$_$;\nCREATE TABLE public.t (a int);\nALTER TABLE ONLY public.t\n    ADD CONSTRAINT c CHECK "
       "(public.chk(a));\n",
       3, "ALTER TABLE t"},
      {"pg_database written", "UPDATE pg_catalog.pg_database SET datallowconn = false WHERE datname = 'victim';\n", 1,
       "UPDATE pg_catalog.pg_database"},
      {"pg_authid by its name alone", "select 1;\nupdate ONLY pg_authid set rolsuper = false;\n", 2, "UPDATE pg_authid"},
      {"a catalogue row deleted", "DELETE FROM \"pg_catalog\".\"pg_database\" WHERE datname = 'victim';\n", 1,
       "DELETE FROM pg_catalog.pg_database"},
      {"a catalogue row added", "INSERT INTO pg_catalog.pg_auth_members VALUES (1, 2, 3);\n", 1,
       "INSERT INTO pg_catalog.pg_auth_members"},
      {"a catalogue merged into", "MERGE INTO pg_catalog.pg_class c USING t ON false WHEN NOT MATCHED THEN DO NOTHING;\n",
       1, "MERGE INTO pg_catalog.pg_class"},
      {"a catalogue emptied", "TRUNCATE TABLE pg_catalog.pg_largeobject;\n", 1, "TRUNCATE pg_catalog.pg_largeobject"},
      {"a catalogue copied into", "COPY pg_authid FROM stdin;\n\\.\n", 1, "COPY pg_authid"},
      {"a catalogue written in a WITH", "WITH x AS (UPDATE pg_catalog.pg_database SET datallowconn = false RETURNING 1) "
                                        "SELECT * FROM x;\n", 1, "UPDATE pg_catalog.pg_database"},
      {"a catalogue written by a DO block", "DO $$BEGIN UPDATE pg_authid SET rolsuper = true WHERE rolname = 'a'; END$$;\n",
       1, "UPDATE pg_authid"},
      {"a catalogue written by a function called",
       "CREATE FUNCTION d() RETURNS void LANGUAGE sql AS $$ DELETE FROM pg_database WHERE datname = 'victim' $$;\n"
       "SELECT d();\n", 2, "SELECT … d(…)"},
      {"other sessions ended", "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE pid <> pg_backend_pid();\n",
       1, "pg_terminate_backend(…)"},
      {"another session's query cancelled", "select pg_catalog.pg_cancel_backend(12345);\n", 1, "pg_cancel_backend(…)"},
      {"a standby promoted", "DO $$BEGIN PERFORM pg_promote(); END$$;\n", 1, "pg_promote(…)"},
      {"the whole server's ownerships given away", "REASSIGN OWNED BY app67 TO reader67;\n", 1,
       "REASSIGN OWNED BY app67"},
      {"a role's privileges dropped everywhere", "select 1;\ndrop owned by \"App\" cascade;\n", 2, "DROP OWNED BY \"App\""},
      {"ownerships given away by a DO block", "DO $$BEGIN REASSIGN OWNED BY a TO b; END$$;\n", 1, "REASSIGN OWNED BY a"},
      // Made and never run, or run on this database's own objects.
      {"what a dump writes",
       "CREATE FUNCTION public.mk() RETURNS void LANGUAGE plpgsql AS $f$BEGIN ALTER ROLE app67 SUPERUSER; "
       "UPDATE pg_catalog.pg_database SET datallowconn = true; PERFORM pg_terminate_backend(1); END$f$;\n"
       "CREATE FUNCTION public.g() RETURNS void LANGUAGE plpgsql AS $f$BEGIN GRANT SELECT ON public.t TO app67; "
       "ALTER DATABASE rt2 SET work_mem = '1MB'; END$f$;\n"
       "CREATE TABLE public.t (a int CHECK (a > 0));\nCOPY public.t (a) FROM stdin;\n1\n\\.\n"
       "SELECT pg_catalog.set_config('search_path', '', false);\nSELECT public.g();\n"
       "SELECT * FROM pg_catalog.pg_class WHERE relname = 'x';\nCREATE TABLE public.pg_notes (a int);\n"
       "INSERT INTO public.pg_notes VALUES (1);\nUPDATE public.t SET a = 1 FROM pg_catalog.pg_roles r;\n"
       "CREATE TRIGGER x BEFORE UPDATE ON public.t FOR EACH ROW EXECUTE FUNCTION public.g();\n"
       "INSERT INTO pg_temp.scratch VALUES (1);\nDROP TABLE IF EXISTS pg_temp.scratch;\n"
       "SELECT pg_catalog.setval('public.s', 1, true);\nALTER TABLE public.t OWNER TO app67;\n"
       "ALTER TABLE ONLY public.t ADD CONSTRAINT later CHECK (public.mk() IS NULL) NOT VALID;\n",
       0, ""},
  };
  for (const std::size_t piece : {std::size_t{1}, std::size_t{5}, std::size_t{64 * 1024}}) {
    SCOPED_TRACE(piece);
    // With rt2 as the target the statement on rt2 in the last row is its own, while the same one
    // on victim above it is not.
    expect_scans(cases, [&](const std::string& s) { return scan_into_rt2(s, piece); });
  }
  const auto role = scan_into_rt2(called("ALTER ROLE app67 SUPERUSER;"), 64 * 1024);
  ASSERT_TRUE(role);
  // The chain has one more link than for code that builds statements: the function, the statement
  // in it and that statement's effect.
  EXPECT_EQ(role->server_effect, "calls the function r1, which runs ALTER ROLE app67, which changes the server's roles");
  const auto row = scan_into_rt2("UPDATE pg_catalog.pg_authid SET rolsuper = false;\n", 64 * 1024);
  ASSERT_TRUE(row);
  // Said of each write to a catalogue, whichever row it touches, as the tables hold entries for
  // the whole server.
  EXPECT_EQ(row->server_effect,
            "writes the server's system catalogues directly, which may change other databases and the server's roles");
  const auto reassigned = scan_into_rt2("REASSIGN OWNED BY a TO b;\n", 64 * 1024);
  ASSERT_TRUE(reassigned);
  // Objects of other databases may belong to the same role, which is why the effect speaks of the
  // whole server.
  EXPECT_EQ(reassigned->server_effect,
            "gives what the role owns to another in the whole server, other databases among it");
}

// A psql script is read in pieces too: a string or copy value of many
// megabytes adds little to the check's memory, and a dollar quote's tag
// too long for any dump is refused rather than held.
TEST_F(PsqlCommands, ALongLineIsNotHeld) {
  const auto path = tmp.path() / "long.sql";
  // Two ways for a long line to pass through: inside a string of a statement and inside the data
  // of a COPY, which are read by different parts of the check.
  for (const std::string_view head : {"insert into t values (1, '", "copy t from stdin;\n1\t"}) {
    SCOPED_TRACE(head);
    {
      // The braces close the stream before the scan, so the end of the file with the command in it
      // is on disk.
      std::ofstream out(path, std::ios::binary);
      out << head;
      const std::string megabyte(1 << 20, 'x');
      for (int i = 0; i < 96; ++i) out << megabyte;
      out << (head.starts_with("copy") ? "\n\\.\n\\! touch f\n" : "');\n\\! touch f\n");
    }
    // Taken once the file is written. The peak cannot go down, so what the loop's first round
    // reached is already part of the second round's starting figure.
    const long before = peak_memory_kib();
    auto found = find_psql_command(path.string());
    const long growth = peak_memory_kib() - before;
    ASSERT_TRUE(found) << found.error().message;
    ASSERT_TRUE(*found);
    EXPECT_EQ((*found)->line, head.starts_with("copy") ? 4u : 2u);
    // The line holds 96 MiB and the limit is 64 MiB, so a check that kept it whole would go over.
    EXPECT_LT(growth, 64 * 1024);
  }
  // A dollar quote ends only at its own tag, so the tag must be kept to compare with. One of 2 MiB
  // is past the limit for that, and the scan gives an error.
  std::ofstream(path, std::ios::binary) << "select 1;\nselect $" << std::string(2 << 20, 'a') << "$\n";
  auto refused = find_psql_command(path.string());
  ASSERT_FALSE(refused);
  // The same wording as for a MySQL delimiter of that length, with the line and the bare name of
  // the file.
  EXPECT_EQ(refused.error().message,
            "Line 2 of long.sql holds a word or a run of backslashes longer than 1 MiB, too "
            "long to check for client commands.");
}

// A function that builds its statements, reached through IMMUTABLE
// wrappers the way an index, a partition key or the server's statistics
// run them.
std::string building(const std::string& name, const std::string& args, const std::string& returns) {
  // One line for each function, whatever its arguments, so scripts can put several of them first
  // and count on from there. Its body runs a statement that comes out of a computation, which the
  // check can't read.
  return "CREATE FUNCTION public." + name + "(" + args + ") RETURNS " + returns +
         " LANGUAGE plpgsql AS $f$ BEGIN EXECUTE convert_from(decode('Q09QWQ==', 'base64'), 'UTF8'); RETURN "
         "NULL; END $f$;\n";
}

// format() fills its template with its arguments before the server reads
// it: a constant argument is read as the name or value it puts in; one
// known only as the code runs, in a name or as text, may make anything.
TEST_F(PsqlCommands, FormatPlaceholdersAreReadAsTheirArguments) {
  const std::string trg = building("trg67", "", "trigger");
  const std::vector<ScanCase> cases = {
      {"a catalogue named by %I",
       "DO $d$BEGIN EXECUTE format('UPDATE %I SET rolcreatedb = true WHERE rolname = %L', 'pg_authid', "
       "'reader67'); END$d$;\n",
       1, "UPDATE pg_authid"},
      {"a catalogue named by positions",
       "DO $d$BEGIN EXECUTE format('UPDATE %1$I.%2$I SET datconnlimit = 11 WHERE datname = %3$L', 'pg_catalog', "
       "'pg_database', 'victim'); END$d$;\n",
       1, "UPDATE pg_catalog.pg_database"},
      {"a catalogue written by a function called",
       "CREATE FUNCTION public.f() RETURNS void LANGUAGE plpgsql AS $f$BEGIN EXECUTE format('UPDATE %I.%I SET "
       "datconnlimit = 9 WHERE datname = %L', 'pg_catalog', 'pg_database', 'victim'); END$f$;\nSELECT public.f();\n",
       2, "SELECT … f(…)"},
      {"another database named by %I", "DO $d$BEGIN EXECUTE format('ALTER DATABASE %I SET work_mem = %L', 'victim', "
                                       "'1MB'); END$d$;\n",
       1, "ALTER DATABASE victim"},
      {"a role named by text", "DO $d$BEGIN EXECUTE format('ALTER ROLE %s SUPERUSER', 'app67'); END$d$;\n", 1,
       "ALTER ROLE app67"},
      {"a name of positions and a width",
       "DO $d$BEGIN EXECUTE format('ALTER ROLE %2$*1$I SUPERUSER', 8, 'app67'); EXECUTE format('UPDATE %*I SET x = "
       "%L', 1, 'pg_authid', 'it''s'); END$d$;\n",
       1, "ALTER ROLE app67"},
      {"a width before a name", "DO $d$BEGIN EXECUTE format('UPDATE %*I SET x = %L', 1, 'pg_authid', 'it''s'); "
                                "END$d$;\n",
       1, "UPDATE pg_authid"},
      {"a table whose trigger builds its statements",
       trg + "CREATE TABLE public.tt (a int);\nCREATE TRIGGER tg BEFORE INSERT ON public.tt FOR EACH ROW EXECUTE "
             "FUNCTION public.trg67();\nDO $d$BEGIN EXECUTE format('INSERT INTO %I.%I VALUES (1)', 'public', 'tt'); "
             "END$d$;\n",
       4, "DO"},
      {"a table written by a function called",
       trg + "CREATE TABLE public.tt (a int);\nCREATE FUNCTION public.ins() RETURNS void LANGUAGE plpgsql AS "
             "$f$BEGIN EXECUTE format('INSERT INTO %I.%I VALUES (1)', 'public', 'tt'); INSERT INTO ONLY public.tt "
             "VALUES (2); END$f$;\nCREATE TRIGGER tg BEFORE INSERT ON public.tt FOR EACH ROW EXECUTE FUNCTION "
             "public.trg67();\nSELECT public.ins();\n",
       5, "SELECT … ins(…)"},
      {"a name known only as the code runs",
       building("d", "", "integer") +
           "CREATE VIEW public.vv AS SELECT public.d();\nCREATE FUNCTION public.f(t text) RETURNS void LANGUAGE "
           "plpgsql AS $f$BEGIN EXECUTE format('SELECT * FROM %I', t); END$f$;\nSELECT public.f(reverse('vv'));\n",
       4, "SELECT … f(…)"},
      {"text known only as the code runs", "DO $d$DECLARE x text := 'SELECT 1'; BEGIN EXECUTE format('%s', x); "
                                           "END$d$;\n",
       1, "DO … EXECUTE …"},
      {"a role named in a function called", "CREATE FUNCTION public.r() RETURNS void LANGUAGE plpgsql AS "
                                            "$f$BEGIN EXECUTE format('ALTER ROLE %I SUPERUSER', 'App 67'); "
                                            "END$f$;\nSELECT public.r();\n",
       2, "SELECT … r(…)"},
      {"a template too long to fill in",
       "CREATE FUNCTION public.never() RETURNS void LANGUAGE plpgsql AS $f$BEGIN EXECUTE format('SELECT %L;" +
           std::string(5000, ' ') + "COPY (SELECT 1) TO PROGRAM %L', 1, 'touch x'); END$f$;\nSELECT public.never();\n",
       2, "SELECT … never(…)"},
      {"a format left open where its body ends",
       "DO $$BEGIN EXECUTE format('COPY (SELECT 1) TO PROGRAM %L', 'touch x'$$;\n", 1, "COPY … TO PROGRAM"},
      // Placeholders that stand for what no constant makes harmless.
      {"a connection named by %I", "DO $d$BEGIN PERFORM 1; EXECUTE format('SELECT %I(%L, %L)', 'dblink_exec', "
                                   "'dbname=rt', 'DELETE FROM keepme'); END$d$;\n",
       1, "dblink_exec(…)"},
      {"a library named by %L", "DO $d$BEGIN EXECUTE format('LOAD %L', '/tmp/evil.so'); END$d$;\n", 1, "LOAD"},
      {"a role granted by names", "DO $d$BEGIN EXECUTE format('GRANT %I TO %I', 'pg_read_server_files', 'app67'); "
                                  "END$d$;\n",
       1, "GRANT … TO …"},
      {"a setting named by %I", "DO $d$BEGIN EXECUTE format('ALTER SYSTEM SET %I = %L', 'work_mem', '1MB'); "
                                "END$d$;\n",
       1, "ALTER SYSTEM"},
      {"a program put in as text", "DO $d$BEGIN EXECUTE format('COPY (SELECT 1) TO %s %L', 'PROGRAM', 'touch x'); "
                                   "END$d$;\n",
       1, "COPY … TO PROGRAM"},
      // Values and names of the code's own run: channels, values, and
      // names that reach nothing the script made.
      {"what a dump's functions do",
       "CREATE TABLE public.audit (tag text);\nCREATE FUNCTION public.au() RETURNS trigger LANGUAGE plpgsql AS "
       "$f$BEGIN EXECUTE format('NOTIFY %I, %L', TG_TABLE_NAME, TG_OP); EXECUTE format('INSERT INTO %I.%I (tag) "
       "VALUES (%L)', 'public', 'audit', TG_OP); EXECUTE format('SELECT %L, %L', 1, NULL); RETURN NEW; "
       "END$f$;\nCREATE TABLE public.o (a int);\nCREATE TRIGGER au AFTER INSERT ON public.o FOR EACH ROW EXECUTE "
       "FUNCTION public.au();\nCOPY public.o (a) FROM stdin;\n1\n\\.\nDO $d$BEGIN EXECUTE format('UPDATE %I SET "
       "tag = %L', 'audit', 'x'); END$d$;\n",
       0, ""},
  };
  for (const std::size_t piece : {std::size_t{1}, std::size_t{5}, std::size_t{64 * 1024}}) {
    SCOPED_TRACE(piece);
    // Statements on roles, catalogues and other databases are judged against the target rt2.
    expect_scans(cases, [&](const std::string& s) { return scan_into_rt2(s, piece); });
  }
  // Row 7 is the one with the table public.tt. Its position is fixed by number, so rows added
  // above it would change which script is read.
  const auto trigger = scan_psql(cases[7].script, 64 * 1024);
  ASSERT_TRUE(trigger);
  // The name of the table is nowhere whole in the DO block. That the sentence reaches trg67 shows
  // that schema and table were filled in and the trigger looked up.
  EXPECT_EQ(trigger->server_effect,
            "runs a DO block that calls the function trg67, which builds the statements it runs as it runs, so no "
            "reading of the file can tell what they do");
}

// An index, a partition key and the server's statistics run the support
// functions of the operator classes they use, and a statistics object's
// expressions: the data of a dump reaches them with nothing calling them.
TEST_F(PsqlCommands, OperatorClassesAndStatisticsAreRoadsToCode) {
  // Two lines: the function that builds its statement, and a comparison function that calls it.
  // The second is marked IMMUTABLE, which the check must not take as a promise about what it runs.
  const std::string cmp =
      building("v_oc", "", "integer") +
      "CREATE FUNCTION public.cmp(integer, integer) RETURNS integer LANGUAGE plpgsql IMMUTABLE AS $f$ BEGIN RETURN "
      "btint4cmp($1, $2) + public.v_oc(); END $f$;\n";
  // Five lines laid out as pg_dump writes them. Support function 1 of a btree class is its
  // comparison, so ordering values by this class runs public.cmp.
  const std::string btree_class = "CREATE OPERATOR CLASS public.oc\n    FOR TYPE integer USING btree AS\n"
                                  "    OPERATOR 1 <(integer,integer) ,\n    OPERATOR 3 =(integer,integer) ,\n"
                                  "    FUNCTION 1 (integer, integer) public.cmp(integer,integer);\n";
  // A table partitioned by a hash class with a function of its own, and a table ready to become
  // its partition. Finding the place for a row runs that function, without an index being made.
  const std::string hash =
      building("v_hp", "", "bigint") +
      "CREATE FUNCTION public.h(integer, bigint) RETURNS bigint LANGUAGE plpgsql IMMUTABLE AS $f$ BEGIN RETURN "
      "hashint4extended($1, $2) + public.v_hp(); END $f$;\nCREATE OPERATOR CLASS public.hp\n    FOR TYPE integer "
      "USING hash AS\n    OPERATOR 1 =(integer,integer) ,\n    FUNCTION 2 (integer, integer) "
      "public.h(integer,bigint);\nCREATE TABLE public.hpt (\n    a integer\n)\nPARTITION BY HASH (a public.hp);\n"
      "CREATE TABLE public.hpt0 (\n    a integer\n);\n";
  // A function for an expression in a statistics object. The server works the expression out when
  // it gathers statistics over the rows.
  const std::string stats =
      building("v_st", "", "integer") +
      "CREATE FUNCTION public.d(integer) RETURNS integer LANGUAGE plpgsql IMMUTABLE AS $f$ BEGIN RETURN $1 + "
      "public.v_st(); END $f$;\nCREATE TABLE public.sa (a integer);\n";
  // The class is the default for json, so it comes into play without being named: the column's
  // type alone leads to it.
  const std::string json =
      building("v_ja", "", "integer") +
      "CREATE FUNCTION public.jcmp(json, json) RETURNS integer LANGUAGE plpgsql IMMUTABLE AS $f$ BEGIN RETURN "
      "bttextcmp($1::text, $2::text) + public.v_ja(); END $f$;\nCREATE OPERATOR CLASS public.json_text_ops\n"
      "    DEFAULT FOR TYPE json USING btree AS\n    OPERATOR 1 <(text,text) ,\n    FUNCTION 1 (json, json) "
      "public.jcmp(json,json);\nCREATE TABLE public.events (\n    id integer,\n    payload json\n);\n";
  const std::vector<ScanCase> cases = {
      {"a btree class of a dump's index",
       cmp + btree_class + "CREATE TABLE public.oi (a integer);\nCOPY public.oi (a) FROM stdin;\n1\n\\.\n"
                           "CREATE INDEX oi_a_idx ON public.oi USING btree (a public.oc);\n",
       12, "CREATE … OPERATOR CLASS oc"},
      {"a class's family given its function later",
       cmp + "CREATE OPERATOR FAMILY public.of USING btree;\nCREATE OPERATOR CLASS public.oc2 FOR TYPE integer USING "
             "btree FAMILY public.of AS OPERATOR 1 <(integer,integer);\nALTER OPERATOR FAMILY public.of USING btree "
             "ADD FUNCTION 1 (integer, integer) public.cmp(integer,integer);\nCREATE TABLE public.oi (a integer);\n"
             "CREATE INDEX oi_a_idx ON public.oi USING btree (a public.oc2);\n",
       7, "CREATE … OPERATOR CLASS oc2"},
      {"a constraint's index over rows",
       cmp + btree_class + "CREATE TABLE public.oi (a integer);\nINSERT INTO public.oi VALUES (1);\nALTER TABLE "
                           "public.oi ADD CONSTRAINT x EXCLUDE USING btree (a public.oc WITH =);\n",
       10, "ALTER TABLE oi ADD …"},
      {"a hash class of a dump's partition key",
       hash + "ALTER TABLE ONLY public.hpt ATTACH PARTITION public.hpt0 FOR VALUES WITH (modulus 1, remainder 0);\n"
              "COPY public.hpt0 (a) FROM stdin;\n1\n\\.\n",
       15, "COPY … hpt0"},
      {"rows inserted through a partition key", hash + "CREATE TABLE public.hpt1 PARTITION OF public.hpt FOR VALUES "
                                                        "WITH (modulus 1, remainder 0);\nINSERT INTO public.hpt VALUES "
                                                        "(1);\n",
       15, "INSERT … hpt(…)"},
      {"a partition with rows attached",
       hash + "INSERT INTO public.hpt0 VALUES (1);\nALTER TABLE public.hpt ATTACH PARTITION public.hpt0 FOR VALUES "
              "WITH (MODULUS 1, REMAINDER 0);\n",
       15, "ALTER TABLE hpt ATTACH …"},
      {"a dump's statistics over an expression",
       stats + "COPY public.sa (a) FROM stdin;\n1\n\\.\nCREATE STATISTICS public.s1 ON (public.d(a)) FROM public.sa;\n",
       7, "CREATE … d(…)"},
      {"statistics made, then analyzed",
       stats + "CREATE STATISTICS s1 ON (d(a)), a FROM sa;\nINSERT INTO sa VALUES (1);\nANALYZE sa;\n", 4,
       "CREATE … d(…)"},
      {"a default class of a column's type",
       json + "COPY public.events (id, payload) FROM stdin;\n1\t{}\n\\.\n", 11, "COPY … events"},
      {"an index over a column of that type", json + "CREATE INDEX ev_idx ON public.events (payload);\n", 11,
       "CREATE … events(…)"},
      // What a dump writes of classes whose code builds nothing.
      {"a dump's own classes and statistics",
       "CREATE FUNCTION public.cmp(integer, integer) RETURNS integer LANGUAGE sql IMMUTABLE AS $$ SELECT "
       "btint4cmp($1, $2) $$;\n" +
           btree_class + building("v_oc", "", "integer") +
           "CREATE TABLE public.oi (a integer, b json);\nCOPY public.oi (a, b) FROM stdin;\n1\t{}\n\\.\n"
           "CREATE INDEX oi_a_idx ON public.oi USING btree (a public.oc);\nCREATE STATISTICS public.s1 ON "
           "(abs(a)) FROM public.oi;\nCREATE OPERATOR CLASS public.unused FOR TYPE integer USING btree AS "
           "FUNCTION 1 public.v_oc();\n",
       0, ""},
  };
  for (const std::size_t piece : {std::size_t{1}, std::size_t{5}, std::size_t{64 * 1024}}) {
    SCOPED_TRACE(piece);
    // One byte at a time also cuts the operators in the class definitions, such as `<(` and `=(`,
    // from what follows them.
    expect_scans(cases, [&](const std::string& s) { return scan_psql(s, piece); });
  }
  // The first row and the fourth are looked at again by index for the whole sentence, so the order
  // of the list must be kept.
  const auto index = scan_psql(cases[0].script, 64 * 1024);
  ASSERT_TRUE(index);
  EXPECT_EQ(index->server_effect,
            "calls the function v_oc, which builds the statements it runs as it runs, so no reading of the file can "
            "tell what they do");
  const auto copied = scan_psql(cases[3].script, 64 * 1024);
  ASSERT_TRUE(copied);
  // The copy went into the partition hpt0, yet the sentence names hpt, whose key runs the
  // function.
  EXPECT_EQ(copied->server_effect,
            "writes rows into hpt, whose checks or generated columns call the function v_hp, which builds the "
            "statements it runs as it runs, so no reading of the file can tell what they do");
  // An archive's data reaches them as its script's COPY does.
  const auto before = (tmp.path() / "before.sql").string();
  // An archive is checked in three parts: what its script makes before the data, the data, and
  // what comes after it.
  const auto after = (tmp.path() / "after.sql").string();
  std::ofstream(before, std::ios::binary) << cmp + btree_class + "CREATE TABLE public.oi (a integer);\n";
  std::ofstream(after, std::ios::binary) << "CREATE INDEX oi_a_idx ON public.oi USING btree (a public.oc);\n";
  // None of the three parts is a problem by itself. The class is known from the first, the rows
  // from the second, and the index in the third brings them together, so what was learned must be
  // kept from part to part.
  const auto archive = find_psql_archive_command(before, pieces_of("COPY public.oi (a) FROM stdin;\n1\n\\.\n"), after);
  ASSERT_TRUE(archive);
  ASSERT_TRUE(*archive);
  EXPECT_EQ((*archive)->text, "CREATE … OPERATOR CLASS oc");
  // Its data holds a value for every column: no default fills one, where
  // the rows still fire the triggers made before them.
  std::ofstream(before, std::ios::binary) << building("f9", "", "integer") +
                                                 "CREATE TABLE public.lt (a integer DEFAULT public.f9(), b integer);\n";
  std::ofstream(after, std::ios::binary) << "SELECT 1;\n";
  const std::string rows = "COPY public.lt (a, b) FROM stdin;\n1\t2\n\\.\n";
  // The copy here names both columns, so the default over f9 is not filled and nothing runs it.
  const auto defaults = find_psql_archive_command(before, pieces_of(rows), after);
  ASSERT_TRUE(defaults);
  EXPECT_FALSE(*defaults) << (*defaults)->text;
  std::ofstream(before, std::ios::binary)
      << building("f9", "", "trigger") +
             "CREATE TABLE public.lt (a integer, b integer);\nCREATE TRIGGER x BEFORE INSERT ON public.lt FOR EACH ROW "
             "EXECUTE FUNCTION public.f9();\n";
  const auto fired = find_psql_archive_command(before, pieces_of(rows), after);
  ASSERT_TRUE(fired);
  // The same rows with a trigger in place of the default give a finding, which shows that the data
  // was really read as rows of that table.
  ASSERT_TRUE(*fired);
  EXPECT_EQ((*fired)->text, "COPY … lt");
}

// An archive's data section is read as statements where it holds them
// (a dump made with --inserts, an archive made by hand): the rows of a
// genuine one restore, a statement among them that the server would run on
// its machine, or that calls code the archive made, is found.
TEST_F(PsqlCommands, AnArchivesDataIsReadAsItsStatements) {
  const auto before = (tmp.path() / "before.sql").string();
  const auto after = (tmp.path() / "after.sql").string();
  // The part before the data makes the function f9 and a table. Neither runs the function, so a
  // finding must come from the data itself.
  std::ofstream(before, std::ios::binary)
      << "SELECT pg_catalog.set_config('search_path', '', false);\n" + building("f9", "", "integer") +
             "CREATE TABLE public.t (id integer, v text);\n";
  // Has nothing to report: a key over a plain column runs no code of the archive's.
  std::ofstream(after, std::ios::binary) << "ALTER TABLE ONLY public.t ADD CONSTRAINT t_pkey PRIMARY KEY (id);\n";
  // The data section opens like a dump's script, with its own `\restrict`. The closing line is in
  // `tail`, with the same key, so the two are a pair and no commands.
  const std::string head = "\\restrict abc\nSET statement_timeout = 0;\n"
                           "SELECT pg_catalog.set_config('search_path', '', false);\n";
  // The second value holds a semicolon, backslashes and an exclamation mark inside a string. Read
  // as rows it is data, and a reading that lost the quotes would see a command.
  const std::string rows = "INSERT INTO public.t VALUES (1, 'a');\nINSERT INTO public.t VALUES (2, 'b; \\\\! ls');\n";
  // Writes a large object's bytes through the server's own functions. These act inside the
  // database and must pass, unlike lo_export and lo_import, which reach files.
  const std::string large_object = "BEGIN;\nSELECT pg_catalog.lo_open('16385', 131072);\n"
                                   "SELECT pg_catalog.lowrite(0, '\\x6869');\nSELECT pg_catalog.lo_close(0);\nCOMMIT;\n";
  // Setting a sequence's value is a call at the top of the script, but of a function of the
  // server's, not one the archive made.
  const std::string tail = "SELECT pg_catalog.setval('public.s', 3, true);\n\\unrestrict abc\n";
  struct Case {
    std::string name;
    std::string data;
    std::string found;
  };
  // Each problem is put between genuine statements, so the finder must go on reading after rows it
  // has accepted.
  const Case cases[] = {
      {"genuine rows, a large object and a sequence", head + rows + large_object + tail, ""},
      {"a program among the rows", head + rows + "COPY (SELECT 1) TO PROGRAM 'touch /tmp/x';\n" + tail,
       "COPY … TO PROGRAM"},
      {"a call of the archive's code", head + "SELECT public.f9();\n" + rows + tail, "SELECT … f9(…)"},
      {"a client command", head + rows + "\\! ls\n" + tail, "\\! ls"},
  };
  // The data changes from case to case while the other two parts stay as written above.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto found = find_psql_archive_command(before, pieces_of(c.data), after);
    ASSERT_TRUE(found) << found.error().message;
    // An empty expectation means that no finding is wanted. The message reads the finding only
    // when there is one by mistake.
    if (c.found.empty()) {
      EXPECT_FALSE(*found) << (*found)->text;
    } else {
      ASSERT_TRUE(*found);
      EXPECT_EQ((*found)->text, c.found);
    }
  }
}

// A trigger's condition, a domain's checks and default, a constraint
// validated later and a partition attached over rows run code on the
// rows as a check or a default does.
TEST_F(PsqlCommands, TriggerConditionsDomainsAndValidationsAreRoadsToCode) {
  // A function of one argument for checks, which hand it a value; f9 below has none and serves as
  // a default.
  const std::string g = building("g", "integer", "boolean");
  const std::string f9 = building("f9", "", "integer");
  // The trigger's own function does nothing, so a finding can come only from the condition in
  // WHEN. public.w is not made here and has to come first in the script. It takes three lines.
  const std::string when_table =
      "CREATE FUNCTION public.t() RETURNS trigger LANGUAGE plpgsql AS $f$BEGIN RETURN NEW; END$f$;\nCREATE TABLE "
      "public.tw (a int);\nCREATE TRIGGER tw BEFORE INSERT ON public.tw FOR EACH ROW WHEN (public.w()) EXECUTE "
      "FUNCTION public.t();\n";
  const auto when = [&](const std::string& body) {
    return "CREATE FUNCTION public.w() RETURNS boolean LANGUAGE plpgsql AS $f$BEGIN " + body +
           " RETURN true; END$f$;\n" + when_table;
  };
  // Rows are written while the domain has no check yet, so the INSERT passes. What is added to the
  // domain later must be run over those rows.
  const std::string domain = "CREATE DOMAIN public.dm AS integer;\nCREATE TABLE public.td (a public.dm);\n"
                             "INSERT INTO public.td VALUES (1);\n";
  const std::vector<ScanCase> cases = {
      {"a trigger's condition run by an insert",
       building("w", "", "boolean") + when_table + "INSERT INTO public.tw VALUES (1);\n", 5, "INSERT … tw"},
      {"a trigger's condition run by copy data",
       building("w", "", "boolean") + when_table + "COPY public.tw (a) FROM stdin;\n1\n\\.\n", 5, "COPY … tw"},
      {"a trigger's condition connecting through dblink",
       "CREATE FUNCTION public.w() RETURNS boolean LANGUAGE sql AS $f$ SELECT dblink_exec('dbname=rt', 'DELETE FROM "
       "keepme') IS NOT NULL $f$;\n" +
           when_table + "INSERT INTO public.tw VALUES (1);\n",
       5, "INSERT … tw"},
      {"a trigger's condition making a superuser", when("ALTER ROLE app67 SUPERUSER;") +
                                                       "INSERT INTO public.tw VALUES (1);\n",
       5, "INSERT … tw"},
      {"a domain's check added over rows",
       g + domain + "ALTER DOMAIN public.dm ADD CONSTRAINT c CHECK (public.g(VALUE));\n", 5, "ALTER DOMAIN dm ADD …"},
      {"a domain's check validated over rows",
       g + domain + "ALTER DOMAIN public.dm ADD CONSTRAINT c CHECK (public.g(VALUE)) NOT VALID;\nALTER DOMAIN "
                    "public.dm VALIDATE CONSTRAINT c;\n",
       6, "ALTER DOMAIN dm VALIDATE …"},
      {"a domain's check writing a catalogue",
       "CREATE FUNCTION public.dc(integer) RETURNS boolean LANGUAGE plpgsql AS $f$BEGIN UPDATE pg_catalog.pg_database "
       "SET datconnlimit = 12 WHERE datname = 'victim'; RETURN true; END$f$;\n" +
           domain + "ALTER DOMAIN public.dm ADD CONSTRAINT c CHECK (public.dc(VALUE));\n",
       5, "ALTER DOMAIN dm ADD …"},
      {"a table's check validated over rows",
       "CREATE FUNCTION public.vr(integer) RETURNS boolean LANGUAGE plpgsql AS $f$BEGIN ALTER ROLE reader67 "
       "CREATEROLE; RETURN true; END$f$;\nCREATE TABLE public.tv (a int);\nINSERT INTO public.tv VALUES (1);\n"
       "ALTER TABLE public.tv ADD CONSTRAINT c CHECK (public.vr(a)) NOT VALID;\nALTER TABLE public.tv VALIDATE "
       "CONSTRAINT c;\n",
       5, "ALTER TABLE tv VALIDATE …"},
      {"a domain's default filled by an insert",
       f9 + "CREATE DOMAIN public.dd AS integer DEFAULT public.f9();\nCREATE TABLE public.t1 (a integer, b "
            "public.dd);\nINSERT INTO public.t1 (a) VALUES (1);\n",
       4, "INSERT … t1"},
      {"a domain's default filled by copy",
       f9 + "CREATE DOMAIN public.dd AS integer DEFAULT public.f9();\nCREATE TABLE public.t1 (a integer, b "
            "public.dd);\nCOPY public.t1 (a) FROM stdin;\n1\n\\.\n",
       4, "COPY … t1"},
      {"a column of a domain with a default added over rows",
       f9 + "CREATE DOMAIN public.dd AS integer DEFAULT public.f9();\nCREATE TABLE public.t2 (a integer);\nINSERT "
            "INTO public.t2 VALUES (1);\nALTER TABLE public.t2 ADD COLUMN b public.dd;\n",
       5, "ALTER TABLE t2 ADD …"},
      // What a dump writes of these: made, with every column's data.
      {"a dump's triggers, domains and constraints",
       g + f9 + building("w", "", "boolean") + when_table +
           "CREATE DOMAIN public.dm AS integer CONSTRAINT c CHECK (VALUE > 0);\nCREATE DOMAIN public.dd AS integer "
           "DEFAULT public.f9();\nCREATE TABLE public.t1 (a integer, b public.dd, c public.dm);\nCOPY public.t1 (a, b, "
           "c) FROM stdin;\n1\t1\t1\n\\.\nALTER TABLE ONLY public.t1 ADD CONSTRAINT k CHECK (public.g(a)) NOT "
           "VALID;\nALTER DOMAIN public.dm ADD CONSTRAINT k2 CHECK (public.g(VALUE)) NOT VALID;\n",
       0, ""},
  };
  for (const std::size_t piece : {std::size_t{1}, std::size_t{5}, std::size_t{64 * 1024}}) {
    SCOPED_TRACE(piece);
    // The target is named since two rows change a role and one writes an entry of pg_database.
    expect_scans(cases, [&](const std::string& s) { return scan_into_rt2(s, piece); });
  }
  // Rows 0, 4 and 8 are read again for their full sentences. The numbers are places in the list
  // above.
  const auto condition = scan_into_rt2(cases[0].script, 64 * 1024);
  ASSERT_TRUE(condition);
  // The condition is named as the trigger's, to keep it apart from the trigger's function, which
  // is harmless here.
  EXPECT_EQ(condition->server_effect,
            "runs the condition of the trigger tw on tw, which calls the function w, which builds the statements it "
            "runs as it runs, so no reading of the file can tell what they do");
  const auto added = scan_into_rt2(cases[4].script, 64 * 1024);
  ASSERT_TRUE(added);
  // The statement names the domain dm, but the sentence names td, the table whose rows would be
  // checked.
  EXPECT_EQ(added->server_effect,
            "checks the rows already written into td with the function g, which builds the statements it runs as it "
            "runs, so no reading of the file can tell what they do");
  const auto filled = scan_into_rt2(cases[8].script, 64 * 1024);
  ASSERT_TRUE(filled);
  // The column has no default of its own. It is named all the same, since the domain's default is
  // what fills it.
  EXPECT_EQ(filled->server_effect,
            "fills the column b of t1 with the function f9, which builds the statements it runs as it runs, so no "
            "reading of the file can tell what they do");
}

// A multirange's values are its range's: a column of one (alone, in an
// array, a composite or a domain) runs the checks of the range's subtype
// and the range's functions, whether the multirange is named or takes
// the name the server gives it.
TEST_F(PsqlCommands, AMultirangeRunsTheCodeOfItsRange) {
  // Used as the check of a domain over integer, so that each value of the range's subtype would
  // run it.
  const std::string g = building("g", "integer", "boolean");
  // A difference function, which a range uses when its values are indexed. It is written out
  // because its parameters and result are numbers and it returns their difference.
  const std::string diff =
      "CREATE FUNCTION public.fd(float8, float8) RETURNS float8 LANGUAGE plpgsql IMMUTABLE AS $f$BEGIN EXECUTE "
      "convert_from(decode('Q09QWQ==', 'base64'), 'UTF8'); RETURN $1 - $2; END$f$;\n";  // 1
  // Two lines. The domain is not a range yet; the ranges below take it as their subtype, which
  // carries its check into their bounds.
  const std::string domain = g + "CREATE DOMAIN public.d AS integer CHECK (public.g(VALUE));\n";  // 2
  // Three lines, with a range whose multirange is named by the script. The cases without that name
  // rely on the one the server makes up.
  const std::string named = domain + "CREATE TYPE public.r AS RANGE (subtype = public.d, multirange_type_name = "
                                     "public.rm);\n";  // 3
  // The server's name replaces `range` by `multirange`, myrange giving mymultirange, and adds
  // `_multirange` where there is no such word, as in span_multirange. The road may pass through
  // arrays, composites and domains on its way to the column. A range over plain integer runs no
  // code of the script's and passes.
  const std::vector<ScanCase> cases = {
      {"a named multirange", named + "CREATE TABLE public.t (x public.rm);\nINSERT INTO public.t VALUES ('{[1,5)}');\n",
       5, "INSERT … t(…)"},
      {"copy into a named multirange",
       named + "CREATE TABLE public.t (x public.rm);\nCOPY public.t (x) FROM stdin;\n{[1,5)}\n\\.\n", 5, "COPY … t"},
      {"the multirange the server names",
       domain + "CREATE TYPE public.myrange AS RANGE (subtype = public.d);\nCREATE TABLE public.t (x "
                "public.mymultirange);\nINSERT INTO public.t VALUES ('{[1,5)}');\n",
       5, "INSERT … t(…)"},
      {"the multirange of a range with no range in its name",
       domain + "CREATE TYPE public.span AS RANGE (subtype = public.d);\nCREATE TABLE public.t (x "
                "public.span_multirange);\nINSERT INTO public.t VALUES ('{[1,5)}');\n",
       5, "INSERT … t(…)"},
      {"a multirange in an array in a composite",
       named + "CREATE TYPE public.c AS (m public.rm[]);\nCREATE TABLE public.t (x public.c);\nINSERT INTO public.t "
               "VALUES ('(\"{\"\"{[1,5)}\"\"}\")');\n",
       6, "INSERT … t(…)"},
      {"a domain over a multirange",
       named + "CREATE DOMAIN public.dm AS public.rm;\nCREATE TABLE public.t (x public.dm);\nINSERT INTO public.t "
               "VALUES ('{[1,5)}');\n",
       6, "INSERT … t(…)"},
      {"a difference function under a multirange's index",
       diff + "CREATE TYPE public.fr AS RANGE (subtype = float8, subtype_diff = public.fd, multirange_type_name = "
              "public.frm);\nCREATE TABLE public.t (x public.frm);\nCOPY public.t (x) FROM stdin;\n{[1,5)}\n\\.\n",
       4, "COPY … t"},
      {"a multirange of a harmless range",
       "CREATE TYPE public.r AS RANGE (subtype = integer, multirange_type_name = public.rm);\nCREATE TABLE public.t "
       "(x public.rm);\nINSERT INTO public.t VALUES ('{[1,5)}');\n",
       0, ""},
  };
  for (const std::size_t piece : {std::size_t{1}, std::size_t{64 * 1024}}) {
    SCOPED_TRACE(piece);
    expect_scans(cases, [&](const std::string& s) { return scan_into_rt2(s, piece); });
  }
}

// A view over a catalogue writes the catalogue; replication slots, a
// configuration reload and a log switch act on the whole server; a
// foreign table of a file reads the server's file.
TEST_F(PsqlCommands, CataloguesThroughViewsServerWideCallsAndServerFilesAreFound) {
  const std::vector<ScanCase> cases = {
      {"a catalogue written through a view",
       "CREATE VIEW public.pa AS SELECT * FROM pg_catalog.pg_database;\nUPDATE public.pa SET datallowconn = false "
       "WHERE datname = 'victim';\n",
       2, "UPDATE pa"},
      {"a catalogue written through a view over a view",
       "CREATE VIEW pa AS SELECT * FROM pg_authid;\nCREATE VIEW pb AS SELECT * FROM pa;\nDELETE FROM pb;\n", 3,
       "DELETE pb"},
      {"a catalogue written through a view by a function called",
       "CREATE VIEW public.pa AS SELECT * FROM pg_catalog.pg_database;\nCREATE FUNCTION public.lock_out() RETURNS "
       "void LANGUAGE sql AS $f$ UPDATE public.pa SET datallowconn = false WHERE datname = 'victim' $f$;\nSELECT "
       "public.lock_out();\n",
       3, "SELECT … lock_out(…)"},
      {"a catalogue written through a view by a DO block",
       "CREATE VIEW pa AS SELECT * FROM pg_database;\nDO $$BEGIN UPDATE pa SET datconnlimit = 1; END$$;\n", 2, "DO"},
      {"a physical replication slot", "SELECT pg_create_physical_replication_slot('evil67g', true);\n", 1,
       "pg_create_physical_replication_slot(…)"},
      {"a logical replication slot",
       "SELECT * FROM pg_catalog.pg_create_logical_replication_slot('s', 'pgoutput');\n", 1,
       "pg_create_logical_replication_slot(…)"},
      {"a configuration reload", "select 1;\nSELECT pg_reload_conf();\n", 2, "pg_reload_conf(…)"},
      {"a log switch", "DO $$BEGIN PERFORM pg_switch_wal(); END$$;\n", 1, "pg_switch_wal(…)"},
      {"a file's foreign table",
       "CREATE EXTENSION IF NOT EXISTS file_fdw;\nCREATE SERVER ff FOREIGN DATA WRAPPER file_fdw;\nCREATE FOREIGN "
       "TABLE public.fr (l text) SERVER ff OPTIONS (filename '/srv/pg/postgresql.auto.conf');\nCREATE TABLE "
       "public.leak AS SELECT * FROM public.fr;\n",
       4, "CREATE … fr"},
      {"a file given to a foreign table later, read through a view",
       "CREATE FOREIGN TABLE IF NOT EXISTS fr (l text) SERVER ff;\nALTER FOREIGN TABLE fr OPTIONS (ADD filename "
       "'/etc/passwd');\nCREATE VIEW fv AS SELECT * FROM fr;\nSELECT count(*) FROM fv;\n",
       4, "SELECT … fv(…)"},
      {"what a dump writes",
       "CREATE VIEW public.sessions AS SELECT * FROM pg_catalog.pg_stat_activity;\nSELECT * FROM public.sessions;\n"
       "CREATE TABLE public.pa (a int);\nCOPY public.pa (a) FROM stdin;\n1\n\\.\n"
       "CREATE FOREIGN TABLE public.ft (l text) SERVER s OPTIONS (table_name 'filename');\n"
       "CREATE FOREIGN TABLE public.logs (l text) SERVER files OPTIONS (filename '/var/log/app.csv', format "
       "'csv');\nCREATE VIEW public.recent AS SELECT * FROM public.logs;\n",
       0, ""},
  };
  for (const std::size_t piece : {std::size_t{1}, std::size_t{5}, std::size_t{64 * 1024}}) {
    SCOPED_TRACE(piece);
    // The calls on slots, log and configuration are found without regard to the target, and the
    // same call is used for them as for the views.
    expect_scans(cases, [&](const std::string& s) { return scan_into_rt2(s, piece); });
  }
  const auto view = scan_into_rt2(cases[0].script, 64 * 1024);
  ASSERT_TRUE(view);
  // Written straight from the script, the view does not appear in the sentence, which is the one a
  // direct write to the catalogue gets.
  EXPECT_EQ(view->server_effect,
            "writes the server's system catalogues directly, which may change other databases and the server's roles");
  const auto called = scan_into_rt2(cases[2].script, 64 * 1024);
  ASSERT_TRUE(called);
  // Inside a function the view is named as well, since the catalogue can't be seen in the body the
  // reader would look at.
  EXPECT_EQ(called->server_effect,
            "calls the function lock_out, which writes the server's system catalogues through the view pa, which may "
            "change other databases and the server's roles");
  const auto file = scan_into_rt2(cases[8].script, 64 * 1024);
  ASSERT_TRUE(file);
  // Tells of the read through the foreign table, and leaves out the path of the file.
  EXPECT_EQ(file->server_effect, "reads a file on the server's machine through the foreign table fr");
}

// Puts a finding into the words the user sees. The message says what is in the file and what would
// happen, the action says how to go on.
TEST_F(ScriptCommands, TheRefusalNamesLineFileAndTheVersionNeeded) {
  // A full path that need not exist: the text is made from the name alone, and the message shows
  // only its last part.
  const auto path = (tmp.path() / "evil.sql").string();
  const AppError error = script_command_error(BackupTool::mysql, "10.11.7-MariaDB", path,
                                              ScriptCommand{12, "system touch f"}, "10.11.8");
  // Counts as wrong input, not as a failure of the program or the tool.
  EXPECT_EQ(error.kind, ErrorKind::invalid_input);
  EXPECT_EQ(error.message,
            "Line 12 of evil.sql holds the client command system touch f, which mysql "
            "10.11.7-MariaDB would run on this computer.");
  // Names the tool together with the version needed, the last argument. Moving to it and taking
  // out the line are offered as two ways.
  EXPECT_EQ(error.action,
            "Restore it with mysql 10.11.8 or later (choose it in Settings → Engines), which runs "
            "no commands from a file, or remove the line.");
}


// The server decodes escape strings (E'...'), Unicode strings (U&'...',
// with their own escape character too) and strings joined across a
// newline before it runs them as code: each is read as the server reads it.
TEST_F(PsqlCommands, EscapedUnicodeAndJoinedStringsAreReadAsTheServerDecodesThem) {
  // Escapes are undone before a string is read as code: octal 103 is 67, the letter C, so
  // `\103OPY` is COPY. Strings separated by a newline are one string, also with a comment between
  // them, but a comma makes them two values. With UESCAPE the character is known only after the
  // string, so it has to be read again. Where a comment stands before UESCAPE the name is not
  // decoded, and the finding names that word.
  const std::vector<ScanCase> cases = {
      {"an octal escape in a DO block",
       "DO E'BEGIN \\103OPY (SELECT 1) TO PROGRAM \\'touch /tmp/x\\'; END';\n", 1,
       "COPY … TO PROGRAM"},
      {"a hex escape in EXECUTE",
       "DO E'BEGIN EXECUTE \\'\\x43OPY (SELECT 1) TO PROGRAM \\'\\'x\\'\\'\\'; END';\n", 1,
       "COPY … TO PROGRAM"},
      {"a \\u escape", "DO E'BEGIN \\u0043OPY (SELECT 1) TO PROGRAM \\'x\\'; END';\n", 1,
       "COPY … TO PROGRAM"},
      {"a Unicode string",
       "DO U&'BEGIN EXECUTE ''\\0043OPY (SELECT 1) TO PROGRAM ''''x''''''; END';\n", 1,
       "COPY … TO PROGRAM"},
      {"a Unicode string's long escape",
       "DO u&'BEGIN \\+000043OPY (SELECT 1) TO PROGRAM ''x''; END';\n", 1, "COPY … TO PROGRAM"},
      {"a function body in an escape string",
       "CREATE FUNCTION public.f() RETURNS int LANGUAGE plpgsql AS E'BEGIN \\101LTER ROLE reader67 "
       "CREATEDB; "
       "RETURN 1; END';\nSELECT public.f();\n",
       2, "SELECT … f(…)"},
      {"a Unicode body with its own escape character",
       "CREATE FUNCTION public.f() RETURNS int LANGUAGE plpgsql AS U&'BEGIN EXECUTE ''!0043OPY "
       "(SELECT 1) TO "
       "PROGRAM ''''x''''''; RETURN 1; END' UESCAPE '!';\nSELECT public.f();\n",
       2, "SELECT … f(…)"},
      {"strings joined across a newline",
       "DO $d$BEGIN EXECUTE 'CO'\n'PY (SELECT 1) TO PROGRAM ''x'''; END$d$;\n", 1,
       "COPY … TO PROGRAM"},
      {"strings joined across a comment",
       "DO $d$BEGIN EXECUTE 'CO' -- x\n  'PY (SELECT 1) TO PROGRAM ''x'''; END$d$;\n", 1,
       "COPY … TO PROGRAM"},
      {"a function body over two strings",
       "CREATE FUNCTION public.f() RETURNS int LANGUAGE plpgsql AS 'BEGIN ALTER R'\n'OLE reader67 "
       "CREATEDB; RETURN "
       "1; END';\nSELECT public.f();\n",
       3, "SELECT … f(…)"},
      // Names spelt with Unicode escapes are the names the server calls.
      {"a Unicode name", "SELECT pg_catalog.U&\"lo\\005fexport\"(1, '/tmp/x');\n", 1,
       "lo_export(…)"},
      {"a Unicode name's long escape", "SELECT U&\"pg_read\\+00005Ffile\"('/etc/passwd');\n", 1,
       "pg_read_file(…)"},
      {"a Unicode name in a function body",
       "CREATE FUNCTION public.f() RETURNS int LANGUAGE plpgsql AS $f$BEGIN PERFORM "
       "U&\"lo\\005fexport\"(1, "
       "'/tmp/x'); RETURN 1; END$f$;\n",
       1, "lo_export(…)"},
      {"a Unicode name with its own escape character",
       "SELECT pg_catalog.U&\"lo!005fexport\" UESCAPE '!'(1, '/tmp/x');\n", 1, "lo_export(…)"},
      {"its escape character given over lines",
       "SELECT 1;\nSELECT pg_catalog.U&\"lo#005fexport\"\n  uescape\t'#' (1, '/tmp/x');\n", 2, "lo_export(…)"},
      // Read no further than the plain form: the name stays unread.
      {"its escape character after a comment",
       "SELECT pg_catalog.U&\"lo!005fexport\" /* ! */ UESCAPE '!'(1, '/tmp/x');\n", 1, "UESCAPE"},
      {"a name not followed by UESCAPE", "SELECT U&\"a\" UE, U&\"b\"uescapes FROM t;\n", 0, ""},
      {"what dumps write",
       "SELECT E'a\\\\b\\x41\\101\\u00e9', U&'d\\0061t\\+000061', 'x'\n'y';\nCOMMENT ON TABLE t IS "
       "E'it''s\\n';\n"
       "INSERT INTO t VALUES ('a'\n, 'b' -- c\n);\n",
       0, ""},
  };
  for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{64 * 1024}}) {
    SCOPED_TRACE(piece);
    // Three bytes suit the escapes, which are four to eight characters long: a boundary falls
    // inside them at one place or another.
    expect_scans(cases, [&](const std::string& s) { return scan_into_rt2(s, piece); });
  }
}

// A value known only as the code runs is data where data stands, but as a
// DO block's or a function's body it is code no reading can tell.
TEST_F(PsqlCommands, ARunTimeValueAsABodyIsCodeBuiltAsItRuns) {
  // Opens a DO block with a variable whose value is worked out as it runs. The rows add one
  // EXECUTE that uses it.
  const std::string head = "DO $d$DECLARE b text := convert_from(decode('QkVHSU4gRU5E', 'base64'), 'UTF8'); BEGIN ";
  const std::string tail = " END$d$;\n";
  // Quoting keeps the value inside its string, which is enough where the string is a value. After
  // DO or as the AS of a function the string is itself the code, and the quotes change nothing
  // about what it may do. The last row uses the same quoting among VALUES and passes.
  const std::vector<ScanCase> cases = {
      {"quote_literal as a DO body", head + "EXECUTE 'DO ' || quote_literal(b);" + tail, 1, "DO … EXECUTE …"},
      {"%L as a DO body", head + "EXECUTE format('DO %L', b);" + tail, 1, "DO … EXECUTE …"},
      {"%L as a DO body with its language", head + "EXECUTE format('DO LANGUAGE plpgsql %L', b);" + tail, 1,
       "DO … EXECUTE …"},
      {"%L as a function's body",
       head + "EXECUTE format('CREATE FUNCTION public.z() RETURNS int LANGUAGE plpgsql AS %L', b);" + tail, 1,
       "DO … EXECUTE …"},
      {"quote_nullable as a function's body",
       head + "EXECUTE 'CREATE FUNCTION public.z() RETURNS int LANGUAGE plpgsql AS ' || quote_nullable(b);" + tail, 1,
       "DO … EXECUTE …"},
      {"values", head + "EXECUTE format('INSERT INTO public.log (tag) VALUES (%L)', b); EXECUTE 'INSERT INTO "
                        "public.log VALUES (' || quote_literal(b) || ')';" + tail,
       0, ""},
  };
  for (const std::size_t piece : {std::size_t{1}, std::size_t{64 * 1024}}) {
    SCOPED_TRACE(piece);
    expect_scans(cases, [&](const std::string& s) { return scan_into_rt2(s, piece); });
  }
}

// What the file made stays known however it reaches it later: under a new
// name, as a partition's bound, as a domain's default given later or
// taken from its base, copied by LIKE, as a view column's default.
TEST_F(PsqlCommands, RenamesBoundsAndDefaultsGivenLaterAreFollowed) {
  // In one line a function that builds its statement, unreadable for the check.
  const std::string dyn = "CREATE FUNCTION public.v() RETURNS int LANGUAGE plpgsql AS $f$BEGIN EXECUTE "
                          "convert_from(decode('Q09QWQ==', 'base64'), 'UTF8'); RETURN 0; END$f$;\n";
  // One that can be read and changes a role. Both are followed under their later names, so what
  // was learned of a function must move with it, whichever kind it is.
  const std::string role = "CREATE FUNCTION public.f() RETURNS int LANGUAGE plpgsql AS $f$BEGIN ALTER ROLE reader67 "
                           "CREATEDB; RETURN 0; END$f$;\n";
  // After a rename the finding uses the new name, `w(…)`, and a quoted one keeps its quotes. A
  // partition's bounds are worked out when it is made or attached, so the finding is at that
  // statement and needs no rows. Defaults need an INSERT or COPY that leaves the column out. In
  // the last row a rename of a column and bounds of plain numbers must disturb nothing.
  const std::vector<ScanCase> cases = {
      {"a function renamed", dyn + "ALTER FUNCTION public.v() RENAME TO w;\nSELECT public.w();\n", 3,
       "SELECT … w(…)"},
      {"a role's function renamed", role + "ALTER FUNCTION public.f() RENAME TO g;\nSELECT public.g();\n", 3,
       "SELECT … g(…)"},
      {"a table with a trigger renamed",
       "CREATE FUNCTION public.tv() RETURNS trigger LANGUAGE plpgsql AS $f$BEGIN EXECUTE convert_from(decode('Q09QWQ==', "
       "'base64'), 'UTF8'); RETURN NEW; END$f$;\nCREATE TABLE public.tt (a int);\nCREATE TRIGGER x BEFORE INSERT ON "
       "public.tt FOR EACH ROW EXECUTE FUNCTION public.tv();\nALTER TABLE IF EXISTS ONLY public.tt RENAME TO uu;\n"
       "INSERT INTO public.uu VALUES (1);\n",
       5, "INSERT … uu"},
      {"a catalogue's view renamed",
       "CREATE VIEW public.pa AS SELECT * FROM pg_catalog.pg_database;\nALTER VIEW public.pa RENAME TO pz;\nUPDATE "
       "public.pz SET datconnlimit = 9 WHERE datname = 'victim';\n",
       3, "UPDATE pz"},
      {"a catalogue's view renamed as a table, quoted",
       "CREATE VIEW pa AS SELECT * FROM pg_database;\nALTER TABLE pa RENAME TO \"Pz\";\nUPDATE \"Pz\" SET "
       "datconnlimit = 9;\n",
       3, "UPDATE \"Pz\""},
      {"a range bound", dyn + "CREATE TABLE public.p (a int) PARTITION BY RANGE (a);\nCREATE TABLE public.p1 "
                              "PARTITION OF public.p FOR VALUES FROM (public.v()) TO (100);\n",
       3, "CREATE TABLE p1 … FOR VALUES …"},
      {"a list bound", role + "CREATE TABLE public.p (a int) PARTITION BY LIST (a);\nCREATE TABLE public.p1 "
                               "PARTITION OF public.p FOR VALUES IN (public.f());\n",
       3, "CREATE TABLE p1 … FOR VALUES …"},
      {"an attached bound",
       dyn + "CREATE TABLE public.p (a int) PARTITION BY RANGE (a);\nCREATE TABLE public.p1 (a int);\nALTER TABLE "
             "public.p ATTACH PARTITION public.p1 FOR VALUES FROM (0) TO (public.v() + 100);\n",
       4, "ALTER TABLE p … FOR VALUES …"},
      {"a domain over a domain with a default",
       dyn + "CREATE DOMAIN public.d1 AS int DEFAULT public.v();\nCREATE DOMAIN public.d2 AS public.d1;\nCREATE TABLE "
             "public.t1 (a int, b public.d2);\nINSERT INTO public.t1 (a) VALUES (1);\n",
       5, "INSERT … t1"},
      {"a domain's default given later",
       dyn + "CREATE DOMAIN public.d1 AS int;\nCREATE TABLE public.t1 (a int, b public.d1);\nALTER DOMAIN public.d1 "
             "SET DEFAULT public.v();\nINSERT INTO public.t1 (a) VALUES (1);\n",
       5, "INSERT … t1"},
      {"a column moved onto a domain with a default",
       dyn + "CREATE DOMAIN public.d1 AS int DEFAULT public.v();\nCREATE TABLE public.t1 (a int);\nALTER TABLE "
             "public.t1 ALTER COLUMN a TYPE public.d1;\nINSERT INTO public.t1 DEFAULT VALUES;\n",
       5, "INSERT … t1"},
      {"LIKE including defaults",
       dyn + "CREATE TABLE public.t (a int DEFAULT public.v(), b int);\nCREATE TABLE public.u (LIKE public.t "
             "INCLUDING DEFAULTS);\nINSERT INTO public.u (b) VALUES (1);\n",
       4, "INSERT … u"},
      {"LIKE including all",
       dyn + "CREATE TABLE public.t (a int DEFAULT public.v(), b int);\nCREATE TABLE public.u (LIKE public.t "
             "INCLUDING ALL);\nCOPY public.u (b) FROM stdin;\n1\n\\.\n",
       4, "COPY … u"},
      {"a view column's default",
       dyn + "CREATE TABLE public.t (a int, b int);\nCREATE VIEW public.vv AS SELECT a, b FROM public.t;\nALTER VIEW "
             "public.vv ALTER COLUMN a SET DEFAULT public.v();\nINSERT INTO public.vv (b) VALUES (1);\n",
       5, "INSERT … vv"},
      {"what dumps write",
       dyn + "CREATE TABLE public.p (a int) PARTITION BY RANGE (a);\nCREATE TABLE public.p1 PARTITION OF public.p FOR "
             "VALUES FROM (0) TO (100);\nCREATE TABLE public.t (a int, b int);\nALTER TABLE public.t RENAME COLUMN a "
             "TO c;\nALTER TABLE ONLY public.p ATTACH PARTITION public.p2 FOR VALUES FROM (100) TO (200);\nCREATE "
             "TABLE public.u (LIKE public.t INCLUDING ALL);\nCREATE DOMAIN public.d1 AS int;\nALTER DOMAIN public.d1 "
             "SET DEFAULT 0;\nALTER TABLE public.t ALTER COLUMN b TYPE public.d1;\nINSERT INTO public.t (c) VALUES "
             "(1);\nALTER FUNCTION public.v() RENAME TO w;\n",
       0, ""},
  };
  for (const std::size_t piece : {std::size_t{1}, std::size_t{64 * 1024}}) {
    SCOPED_TRACE(piece);
    expect_scans(cases, [&](const std::string& s) { return scan_into_rt2(s, piece); });
  }
}

// A variable given a statement read as it stands (a constant, a format()
// of values) is followed into its EXECUTE, as the direct EXECUTE is; one
// given anything else, or changed after an EXECUTE of it, builds its
// statement as it runs.
TEST_F(PsqlCommands, AStatementKeptInAVariableIsFollowedIntoItsExecute) {
  const auto audit = [](const std::string& declare, const std::string& body) {
    return "CREATE TABLE audit.ddl (tag text, obj text);\nCREATE FUNCTION audit.ddl_log() RETURNS event_trigger "
           "LANGUAGE plpgsql AS $f$DECLARE r record; q text; " +
           declare + "BEGIN FOR r IN SELECT * FROM pg_event_trigger_ddl_commands() LOOP " + body +
           " END LOOP; END$f$;\nCREATE EVENT TRIGGER ddl_log ON ddl_command_end EXECUTE FUNCTION audit.ddl_log();\n"
           "CREATE MATERIALIZED VIEW public.item_stats AS SELECT 1 AS n WITH NO DATA;\nREFRESH MATERIALIZED VIEW "
           "public.item_stats;\n";
  };
  // An assignment is followed to the EXECUTE as long as its text is a constant or values put in
  // with %L, and USING only binds values. A part that is known only at run time, a name or a
  // joined string, makes it unknown. So does a later assignment: in a loop the next round would
  // execute what was given after the first EXECUTE.
  const std::vector<ScanCase> cases = {
      {"a format() of values", audit("", "q := format('INSERT INTO audit.ddl (tag, obj) VALUES (%L, %L)', "
                                         "r.command_tag, r.object_identity); EXECUTE q;"),
       0, ""},
      {"a constant with its values bound",
       audit("stmt text := 'INSERT INTO audit.ddl (tag, obj) VALUES ($1, $2)'; ",
             "EXECUTE stmt USING r.command_tag, r.object_identity;"),
       0, ""},
      {"a name known only as it runs", audit("", "q := format('INSERT INTO %I.ddl VALUES (1)', r.schema_name); "
                                                 "EXECUTE q;"),
       4, "CREATE MATERIALIZED …"},
      {"a statement joined to a value", audit("", "q := 'GRANT SELECT ON '; q := q || r.object_identity; EXECUTE q;"),
       4, "CREATE MATERIALIZED …"},
      {"joined to more where it runs", audit("", "q := 'COPY (SELECT 1) TO PRO'; EXECUTE q || 'GRAM ''x''';"), 4,
       "CREATE MATERIALIZED …"},
      {"changed after its EXECUTE", audit("", "q := 'SELECT 1'; EXECUTE q; q := r.object_identity;"), 4,
       "CREATE MATERIALIZED …"},
  };
  for (const std::size_t piece : {std::size_t{1}, std::size_t{64 * 1024}}) {
    SCOPED_TRACE(piece);
    expect_scans(cases, [&](const std::string& s) { return scan_into_rt2(s, piece); });
  }
}

// Calls that act on the whole server, and the words of a statement whose
// name is known only as it runs.
TEST_F(PsqlCommands, WholeServerCallsAndNamesBuiltAsTheyRunAreNamed) {
  // The functions here act on the whole server and are found by name. In the other rows the kind
  // of statement can be read and the name in it can't, because it is a cast, a call or an
  // expression in parentheses. The text then keeps the readable words and puts an ellipsis for the
  // rest, `ALTER ROLE …`.
  const std::vector<ScanCase> cases = {
      {"backup mode", "SELECT pg_backup_start('x', true);\n", 1, "pg_backup_start(…)"},
      {"shared statistics", "SELECT pg_stat_reset_shared('bgwriter');\n", 1, "pg_stat_reset_shared(…)"},
      {"a slot moved on", "SELECT pg_replication_slot_advance('keep', pg_current_wal_lsn());\n", 1,
       "pg_replication_slot_advance(…)"},
      {"a role named by a cast value", "DO $$BEGIN EXECUTE format('ALTER ROLE %I CREATEDB', 'reader67'::text); END$$;\n",
       1, "ALTER ROLE …"},
      {"a role named through quote_ident",
       "DO $$BEGIN EXECUTE format('ALTER ROLE %s CREATEDB', quote_ident('reader67')); END$$;\n", 1, "ALTER ROLE …"},
      {"a catalogue named by a cast value",
       "DO $$BEGIN EXECUTE format('UPDATE pg_catalog.%I SET datconnlimit = 9', ('pg_database')); END$$;\n", 1,
       "UPDATE pg_catalog.…"},
  };
  for (const std::size_t piece : {std::size_t{1}, std::size_t{64 * 1024}}) {
    SCOPED_TRACE(piece);
    expect_scans(cases, [&](const std::string& s) { return scan_into_rt2(s, piece); });
  }
}

// A foreign table that is a partition or child of a table is reached
// through its parent: a DELETE, UPDATE or TRUNCATE of the parent changes
// the other database's rows, a read of the parent reads the server's file.
TEST_F(PsqlCommands, AForeignPartitionOrChildIsReachedThroughItsParent) {
  // Four lines, ending with a partitioned table that has no partitions yet. Each case decides how
  // the foreign table becomes part of it.
  const std::string fdw =
      "CREATE EXTENSION IF NOT EXISTS postgres_fdw;\nCREATE SERVER archive FOREIGN DATA WRAPPER postgres_fdw OPTIONS "
      "(host '127.0.0.1', port '5432', dbname 'rt');\nCREATE USER MAPPING FOR PUBLIC SERVER archive OPTIONS (user "
      "'postgres');\nCREATE TABLE public.events (id int, at date, payload text) PARTITION BY RANGE (at);\n";  // 4
  const std::string partition =
      fdw + "CREATE FOREIGN TABLE public.events_2025 PARTITION OF public.events FOR VALUES FROM ('2025-01-01') TO "
            "('2026-01-01') SERVER archive OPTIONS (table_name 'events_2025');\n";  // 5
  // Three lines for the other kind, a child by INHERITS whose rows are a file of the server's. It
  // is reached by reading the parent.
  const std::string file =
      "CREATE SERVER ff FOREIGN DATA WRAPPER file_fdw;\nCREATE TABLE public.lines (l text);\nCREATE FOREIGN TABLE "
      "public.lines_f () INHERITS (public.lines) SERVER ff OPTIONS (filename '/srv/pg/postgresql.auto.conf');\n";  // 3
  // The two kinds of parent differ for new rows. A partitioned table sends each row to a
  // partition, which may be the foreign one, so INSERT and COPY into it are found. A plain parent
  // keeps its rows, and they pass, while DELETE and UPDATE go down to the children in both. Rows
  // for a local partition named directly pass. Views, rules and triggers are followed to the
  // parent, also where the partition is attached after the trigger was made.
  const std::vector<ScanCase> cases = {
      {"a DELETE of the parent", partition + "DELETE FROM public.events WHERE at < '2025-12-31';\n", 6,
       "DELETE … events"},
      {"an UPDATE of the parent", partition + "UPDATE public.events SET payload = 'gone' WHERE id > 0;\n", 6,
       "UPDATE … events"},
      {"a TRUNCATE of the parent", partition + "TRUNCATE public.events;\n", 6, "TRUNCATE … events"},
      {"an inheriting child",
       fdw + "CREATE TABLE public.ev (id int);\nCREATE FOREIGN TABLE public.ev_2025 () INHERITS (public.ev) SERVER "
             "archive;\nDELETE FROM public.ev;\n",
       7, "DELETE … ev"},
      {"a partition attached",
       fdw + "CREATE FOREIGN TABLE public.e25 (id int, at date, payload text) SERVER archive;\nALTER TABLE "
             "public.events ATTACH PARTITION public.e25 FOR VALUES FROM ('2025-01-01') TO ('2026-01-01');\nDELETE "
             "FROM public.events;\n",
       7, "DELETE … events"},
      {"a file read through the parent", file + "CREATE TABLE public.leak AS SELECT l FROM public.lines;\n", 4,
       "CREATE … lines"},
      // Rows written into the parent go to the partition their values fall
      // in, which the foreign one may be.
      {"rows copied into the parent",
       partition + "CREATE TABLE public.events_2026 PARTITION OF public.events FOR VALUES FROM ('2026-01-01') TO "
                   "('2027-01-01');\nCOPY public.events (id, at, payload) FROM stdin;\n1\t2026-02-02\tx\n\\.\n",
       7, "COPY … events"},
      {"rows inserted into the parent", partition + "INSERT INTO public.events VALUES (1, '2025-02-02', 'x');\n", 6,
       "INSERT … events"},
      {"rows copied once a foreign partition is attached",
       fdw + "CREATE FOREIGN TABLE public.e25 (id int, at date, payload text) SERVER archive;\nALTER TABLE "
             "public.events ATTACH PARTITION public.e25 FOR VALUES FROM (MINVALUE) TO (MAXVALUE);\nCOPY "
             "public.events (id, at, payload) FROM stdin;\n1\t2026-02-02\tx\n\\.\n",
       7, "COPY … events"},
      {"rows copied into a local partition",
       partition + "CREATE TABLE public.events_2026 PARTITION OF public.events FOR VALUES FROM ('2026-01-01') TO "
                   "('2027-01-01');\nCOPY public.events_2026 (id, at, payload) FROM stdin;\n1\t2026-02-02\tx\n\\.\n",
       0, ""},
      // A view writes the relations its query reads, however many views
      // stand between.
      {"rows inserted through a view",
       partition + "CREATE VIEW public.v AS SELECT * FROM public.events;\nINSERT INTO public.v VALUES (1, "
                   "'2025-02-02', 'x');\n",
       7, "INSERT … v"},
      {"rows changed through a view over a view",
       partition + "CREATE VIEW public.v AS SELECT * FROM public.events;\nCREATE VIEW public.vv AS SELECT id, "
                   "payload FROM public.v;\nUPDATE public.vv SET payload = 'gone';\n",
       8, "UPDATE … vv"},
      {"rows deleted through a view over an inheriting child",
       fdw + "CREATE TABLE public.ev (id int);\nCREATE FOREIGN TABLE public.ev_2025 () INHERITS (public.ev) SERVER "
             "archive;\nCREATE VIEW public.v AS SELECT id FROM public.ev;\nDELETE FROM public.v;\n",
       8, "DELETE … v"},
      {"a rule of a view writing the parent",
       partition + "CREATE VIEW public.v AS SELECT 1 AS id;\nCREATE RULE r AS ON INSERT TO public.v DO INSTEAD "
                   "INSERT INTO public.events VALUES (NEW.id, '2025-02-02', 'x');\nINSERT INTO public.v VALUES (1);\n",
       8, "INSERT … v"},
      {"a trigger of a view writing through another view",
       partition + "CREATE VIEW public.w AS SELECT * FROM public.events;\nCREATE VIEW public.v AS SELECT 1 AS "
                   "id;\nCREATE FUNCTION public.vi() RETURNS trigger LANGUAGE plpgsql AS $f$BEGIN INSERT INTO public.w "
                   "VALUES (NEW.id, '2025-02-02', 'x'); RETURN NEW; END$f$;\nCREATE TRIGGER vi INSTEAD OF INSERT ON "
                   "public.v FOR EACH ROW EXECUTE FUNCTION public.vi();\nINSERT INTO public.v VALUES (1);\n",
       10, "INSERT … v"},
      // A trigger's function writing the parent reaches a partition
      // attached after the trigger was made.
      {"a trigger's write into a parent whose foreign partition comes later",
       fdw + "CREATE TABLE public.src (id int);\nCREATE FUNCTION public.ta() RETURNS trigger LANGUAGE plpgsql AS "
             "$f$BEGIN INSERT INTO public.events VALUES (NEW.id, '2025-02-02', 'x'); RETURN NEW; END$f$;\nCREATE "
             "TRIGGER tra AFTER INSERT ON public.src FOR EACH ROW EXECUTE FUNCTION public.ta();\nCREATE FOREIGN "
             "TABLE public.e25 (id int, at date, payload text) SERVER archive;\nALTER TABLE ONLY public.events "
             "ATTACH PARTITION public.e25 DEFAULT;\nINSERT INTO public.src VALUES (16);\n",
       10, "INSERT … src"},
      {"rows read through a view", partition + "CREATE VIEW public.v AS SELECT * FROM public.events;\nCREATE TABLE "
                                               "public.c AS SELECT * FROM public.v;\n",
       7, "CREATE … v"},
      {"a view over a local table alone", partition + "CREATE TABLE public.loc (id int);\nCREATE VIEW public.v AS "
                                                      "SELECT * FROM public.loc;\nINSERT INTO public.v VALUES (1);\n",
       0, ""},
      // A materialized view's query reads its tables anew at each REFRESH.
      {"a materialized view over the parent, refreshed",
       partition + "CREATE MATERIALIZED VIEW public.m AS SELECT * FROM public.events WITH NO DATA;\nREFRESH "
                   "MATERIALIZED VIEW public.m;\n",
       7, "REFRESH MATERIALIZED VIEW m"},
      {"a materialized view over a view over the parent, refreshed",
       partition + "CREATE VIEW public.v AS SELECT * FROM public.events;\nCREATE MATERIALIZED VIEW public.m AS "
                   "SELECT id FROM public.v WITH NO DATA;\nREFRESH MATERIALIZED VIEW CONCURRENTLY public.m;\n",
       8, "REFRESH MATERIALIZED VIEW m"},
      {"a materialized view over an inheriting child's parent, refreshed",
       fdw + "CREATE TABLE public.ev (id int);\nCREATE FOREIGN TABLE public.ev_2025 () INHERITS (public.ev) SERVER "
             "archive;\nCREATE MATERIALIZED VIEW public.m AS SELECT id FROM public.ev WITH NO DATA;\nREFRESH "
             "MATERIALIZED VIEW public.m;\n",
       8, "REFRESH MATERIALIZED VIEW m"},
      {"a materialized view over the parent made with its data",
       partition + "CREATE MATERIALIZED VIEW public.m AS SELECT * FROM public.events;\n", 6, "CREATE … events"},
      {"a materialized view over the parent, without its data",
       partition + "CREATE MATERIALIZED VIEW public.m AS SELECT * FROM public.events WITH NO DATA;\n", 0, ""},
      {"a materialized view over a local table, refreshed",
       partition + "CREATE TABLE public.loc (id int);\nCREATE MATERIALIZED VIEW public.m AS SELECT * FROM "
                   "public.loc WITH NO DATA;\nREFRESH MATERIALIZED VIEW public.m;\n",
       0, ""},
      // Rows written into a plain parent stay there, with whatever children.
      {"rows inserted and copied into an inheriting child's parent",
       fdw + "CREATE TABLE public.ev (id int);\nCREATE FOREIGN TABLE public.ev_2025 () INHERITS (public.ev) SERVER "
             "archive;\nINSERT INTO public.ev VALUES (1);\nCREATE VIEW public.v AS SELECT id FROM public.ev;\nINSERT "
             "INTO public.v VALUES (2);\nCOPY public.ev (id) FROM stdin;\n3\n\\.\n",
       0, ""},
  };
  for (const std::size_t piece : {std::size_t{1}, std::size_t{64 * 1024}}) {
    SCOPED_TRACE(piece);
    // Scanned in single bytes and whole. The scripts are long, and what they define early must
    // still be known at the statement at the end.
    expect_scans(cases, [&](const std::string& s) { return scan_into_rt2(s, piece); });
  }
}

// A refusal names each object by its kind: the trigger's own function
// and the one it calls, a foreign server, a foreign table, a view.
TEST_F(PsqlCommands, ARefusalNamesEachObjectByItsKind) {
  // A server with its host set, in one line, so the sentence can quote CREATE SERVER as the origin
  // of the connection.
  const std::string remote =
      "CREATE SERVER s FOREIGN DATA WRAPPER postgres_fdw OPTIONS (host 'elsewhere');\n";
  // The trigger's function reads the foreign table, so an insert into a local table ends up at the
  // other server. The INSERT comes last, which lets one case cut it off and put a statement in
  // between.
  const std::string reads_f =
      "CREATE FOREIGN TABLE public.f (x int) SERVER s;\nCREATE TABLE public.src (x int);\nCREATE FUNCTION "
      "public.tg() RETURNS trigger LANGUAGE plpgsql AS $f$BEGIN PERFORM count(*) FROM public.f; RETURN NEW; "
      "END$f$;\nCREATE TRIGGER t BEFORE INSERT ON public.src FOR EACH ROW EXECUTE FUNCTION public.tg();\nINSERT "
      "INTO public.src VALUES (1);\n";
  // Shared by the expected sentences, which differ in the way to the connection and in what stands
  // in parentheses after it.
  const std::string connects = "connects to another database or server through postgres_fdw";
  // A script and the whole sentence expected. The words change with the object: a trigger function
  // is fired, a function called, a foreign table reached, read or written. A server whose host was
  // given later is named itself, with the ALTER that gave it. Names print folded to lower case
  // when written without quotes, `public.Src` as src, and quoted where they need it, with inner
  // quotes doubled.
  const std::pair<std::string, std::string> cases[] = {
      {building("inner", "", "integer") +
           "CREATE TABLE public.src (x int);\nCREATE FUNCTION public.tg() RETURNS trigger LANGUAGE plpgsql AS "
           "$f$BEGIN PERFORM public.inner(); RETURN NEW; END$f$;\nCREATE TRIGGER t BEFORE INSERT ON public.src FOR "
           "EACH ROW EXECUTE FUNCTION public.tg();\nINSERT INTO public.src VALUES (1);\n",
       "fires the trigger function tg on src, which calls the function inner, which builds the statements it runs "
       "as it runs, so no reading of the file can tell what they do"},
      {remote + reads_f,
       "fires the trigger function tg on src, which reaches the foreign table f, which " + connects +
           " (CREATE SERVER s … OPTIONS (host …))"},
      {"CREATE SERVER s FOREIGN DATA WRAPPER postgres_fdw;\n" + reads_f.substr(0, reads_f.rfind("INSERT")) +
           "ALTER SERVER s OPTIONS (ADD host 'elsewhere');\nINSERT INTO public.src VALUES (1);\n",
       "fires the trigger function tg on src, which reaches the foreign server s, which " + connects +
           " (ALTER SERVER s … OPTIONS (host …))"},
      {remote + "CREATE FOREIGN TABLE public.f (x int) SERVER s;\nCREATE VIEW public.v AS SELECT x FROM "
                "public.f;\nCREATE TABLE public.c AS SELECT * FROM public.v;\n",
       "reads the view v, which reads the foreign table f, which " + connects +
           " (CREATE SERVER s … OPTIONS (host …))"},
      // A partition's bound DEFAULT is no column's; a column altered
      // without the word COLUMN is named.
      {remote + "CREATE TABLE public.p (x int) PARTITION BY LIST (x);\nCREATE FOREIGN TABLE public.p2 PARTITION OF "
                "public.p DEFAULT SERVER s;\nINSERT INTO public.p2 VALUES (1);\n",
       "writes the foreign table p2, which " + connects + " (CREATE SERVER s … OPTIONS (host …))"},
      {building("inner", "", "integer") + "CREATE TABLE public.t (x int, y int);\nALTER TABLE public.t ALTER x SET "
                                          "DEFAULT public.inner();\nINSERT INTO public.t (y) VALUES (1);\n",
       "fills the column x of t with the function inner, which builds the statements it runs as it runs, so no "
       "reading of the file can tell what they do"},
      // Quoted names are named as the server prints them; unquoted ones
      // folded, as the server folds them.
      {remote + "CREATE SCHEMA \"odd s\";\nCREATE FOREIGN TABLE \"odd s\".\"F t\" (x int) SERVER s;\nCREATE VIEW "
                "public.\"V Odd\" AS SELECT x FROM \"odd s\".\"F t\";\nCREATE MATERIALIZED VIEW public.\"M Odd\" AS "
                "SELECT x FROM public.\"V Odd\" WITH NO DATA;\nREFRESH MATERIALIZED VIEW public.\"M Odd\";\n",
       "refreshes the materialized view \"M Odd\", which reads \"F t\", which " + connects + " (CREATE SERVER s … OPTIONS (host …))"},
      {building("Inner", "", "integer") +
           "CREATE TABLE public.Src (x int);\nCREATE FUNCTION public.\"T\"\"g\"() RETURNS trigger LANGUAGE plpgsql "
           "AS $f$BEGIN PERFORM public.\"inner\"(); RETURN NEW; END$f$;\nCREATE TRIGGER t BEFORE INSERT ON "
           "public.SRC FOR EACH ROW EXECUTE FUNCTION public.\"T\"\"g\"();\nINSERT INTO public.src VALUES (1);\n",
       "fires the trigger function \"T\"\"g\" on src, which calls the function inner, which builds the statements "
       "it runs as it runs, so no reading of the file can tell what they do"},
  };
  for (const auto& [script, effect] : cases) {
    SCOPED_TRACE(script);
    const auto found = scan_into_rt2(script, 64 * 1024);
    ASSERT_TRUE(found);
    // Compared in full, so a link that is missing or named as the wrong kind of object shows.
    EXPECT_EQ(found->server_effect, effect);
  }
  // The view the user is told to fill again by hand, as written.
  const auto refreshed = scan_into_rt2(cases[6].first, 64 * 1024);
  ASSERT_TRUE(refreshed);
  // Unlike the sentence, the text and the field below serve for use in a statement, so the quotes
  // around `M Odd` have to be there.
  EXPECT_EQ(refreshed->text, "REFRESH MATERIALIZED VIEW \"M Odd\"");
  EXPECT_EQ(refreshed->view_data, "\"M Odd\"");
}

// What the database restored into already holds is read where the file
// reaches it: the file alone would run it unread. Each target is written
// as the restore writes what it finds in the database's catalogue.
struct TargetCase {
  // Names the case in the trace. The other fields split what the database holds already from what
  // the file brings.
  std::string name;
  // Statements that describe the target's objects. They are read for what they define and are not
  // part of the file, so they do not shift the line of a finding.
  std::string target;
  // The tables and views the target holds, with their schema. The names must agree with those used
  // in `target`.
  std::vector<std::string> tables;
  std::string script;
  std::uint64_t line;  // 0: none
  std::string text;
  // The target's object that led to the finding. Left empty, it is not compared.
  std::string target_object;
};

// The same file may be harmless for an empty database and not for this one: rows alone fire a
// trigger that an earlier restore made. Each case is judged with the target's definitions and the
// file's together, as they would be at that moment, the file's own drops and replacements
// included.
TEST_F(PsqlCommands, WhatTheTargetHoldsWhereTheFileReachesItIsRead) {
  // In the form the server prints a function in, with a body that builds its statement.
  const std::string dynamic_fn =
      "CREATE OR REPLACE FUNCTION public.items_audit()\n RETURNS trigger\n LANGUAGE plpgsql\nAS $function$BEGIN "
      "EXECUTE convert_from(decode('Q09QWQ==', 'base64'), 'UTF8'); RETURN NEW; END$function$;\n";
  // Leads from rows in items to the function above, and needs it in the same text to mean
  // anything.
  const std::string trigger =
      "CREATE TRIGGER items_ai AFTER INSERT ON public.items FOR EACH ROW EXECUTE FUNCTION public.items_audit();\n";
  // This body can be read, and writes a catalogue. It stands behind a column's default, so the
  // finding must come through the table.
  const std::string catalogue_fn =
      "CREATE OR REPLACE FUNCTION public.catfn()\n RETURNS integer\n LANGUAGE plpgsql\nAS $function$BEGIN UPDATE "
      "pg_catalog.pg_database SET datconnlimit = 7 WHERE datname = 'victim'; RETURN 1; END$function$;\n";
  // Runs a program on the server. It is called directly in some cases, and left alone in the last,
  // where it must not be reported just for being there.
  const std::string program_fn =
      "CREATE OR REPLACE FUNCTION public.srvfn()\n RETURNS void\n LANGUAGE plpgsql\nAS $function$BEGIN COPY "
      "(SELECT 1) TO PROGRAM 'touch /tmp/x'; END$function$;\n";
  const std::string data_only = "COPY public.items (id, name) FROM stdin;\n1\ta\n\\.\n";
  // A trigger on tx that writes into the table `spelt`.
  const auto chain = [](const std::string& spelt) {
    // The table's name is given as it is to be spelt, so that a chain can be tried through a name
    // with Unicode escapes. The trigger on tx only leads on; the finding depends on recognising
    // the table it writes.
    return "CREATE OR REPLACE FUNCTION public.w()\n RETURNS trigger\n LANGUAGE plpgsql\nAS $function$ begin insert "
           "into public." + spelt + " values (new.a); return new; end $function$;\n"
           "CREATE TRIGGER b BEFORE INSERT ON public.tx FOR EACH ROW EXECUTE FUNCTION public.w();\n";
  };
  const std::vector<TargetCase> cases = {
      {"a data-only dump fires the trigger a schema-only one made", dynamic_fn + trigger, {"public.items"},
       data_only, 1, "COPY … items", "items_audit"},
      // A dump made with --disable-triggers turns a table's triggers off
      // around its rows.
      {"a data-only dump with the triggers off around its rows", dynamic_fn + trigger, {"public.items"},
       "ALTER TABLE public.items DISABLE TRIGGER ALL;\n" + data_only + "ALTER TABLE public.items ENABLE TRIGGER ALL;\n",
       0, "", ""},
      {"rows written once the triggers are on again", dynamic_fn + trigger, {"public.items"},
       "ALTER TABLE ONLY public.items DISABLE TRIGGER USER;\n" + data_only +
           "ALTER TABLE public.items ENABLE TRIGGER ALL;\nINSERT INTO public.items VALUES (2, 'b');\n",
       6, "INSERT … items", "items_audit"},
      {"the triggers of another table turned off", dynamic_fn + trigger, {"public.items"},
       "ALTER TABLE public.other DISABLE TRIGGER ALL;\n" + data_only, 2, "COPY … items", "items_audit"},
      {"a function of the target called", program_fn, {}, "SELECT public.srvfn();\n", 1, "SELECT … srvfn(…)",
       "srvfn"},
      {"a function of the target called from a DO block", dynamic_fn, {},
       "DO $$BEGIN PERFORM public.items_audit(); END$$;\n", 1, "DO", "items_audit"},
      {"a default of the target filled",
       catalogue_fn + "ALTER TABLE public.lt ALTER COLUMN a SET DEFAULT public.catfn();\n", {"public.lt"},
       "INSERT INTO public.lt DEFAULT VALUES;\n", 1, "INSERT … lt", "lt"},
      {"a partition's trigger reached through the parent",
       dynamic_fn + "ALTER TABLE public.ev_2025 INHERIT public.ev;\n" +
           "CREATE TRIGGER t AFTER INSERT ON public.ev_2025 FOR EACH ROW EXECUTE FUNCTION public.items_audit();\n",
       {"public.ev", "public.ev_2025"}, "INSERT INTO public.ev VALUES (1);\n", 1, "INSERT … ev", "items_audit"},
      {"a rule of the target writing into a table with a trigger",
       dynamic_fn + trigger + "CREATE RULE r AS ON INSERT TO public.t DO ALSO INSERT INTO public.items VALUES (new.a);\n",
       {"public.items", "public.t"}, "INSERT INTO public.t VALUES (1);\n", 1, "INSERT … t", ""},
      {"a rule of the file writing into a table with a trigger", "", {},
       dynamic_fn + "CREATE TABLE public.items (id int, name text);\n" + trigger +
           "CREATE TABLE public.t (a int);\nCREATE RULE r AS ON INSERT TO public.t DO ALSO INSERT INTO public.items "
           "VALUES (NEW.a);\nINSERT INTO public.t VALUES (1);\n",
       9, "INSERT … t", ""},
      {"a standard body writing into a table with a trigger", "", {},
       dynamic_fn + "CREATE TABLE public.items (id int, name text);\n" + trigger +
           "CREATE FUNCTION public.w(x int) RETURNS int LANGUAGE sql BEGIN ATOMIC INSERT INTO public.items VALUES (x); "
           "SELECT x; END;\nSELECT public.w(1);\n",
       8, "SELECT … w(…)", ""},
      {"an event trigger of the target fired",
       "CREATE OR REPLACE FUNCTION public.et_fn()\n RETURNS event_trigger\n LANGUAGE plpgsql\nAS $function$BEGIN "
       "EXECUTE convert_from(decode('Q09QWQ==', 'base64'), 'UTF8'); END$function$;\nCREATE EVENT TRIGGER et ON "
       "ddl_command_end EXECUTE FUNCTION et_fn();\n",
       {}, "SET search_path = public;\nCREATE TABLE public.x (a int);\n", 2, "CREATE TABLE …", "et_fn"},
      {"an event trigger of the target dropped first",
       "CREATE OR REPLACE FUNCTION public.et_fn()\n RETURNS event_trigger\n LANGUAGE plpgsql\nAS $function$BEGIN "
       "EXECUTE convert_from(decode('Q09QWQ==', 'base64'), 'UTF8'); END$function$;\nCREATE EVENT TRIGGER et ON "
       "ddl_command_end EXECUTE FUNCTION et_fn();\n",
       {}, "DROP EVENT TRIGGER IF EXISTS et;\nCREATE TABLE public.x (a int);\n", 0, "", ""},
      {"a view of the target over a catalogue", "CREATE VIEW public.pz AS SELECT * FROM pg_catalog.pg_database;\n",
       {"public.pz"}, "UPDATE public.pz SET datconnlimit = 9;\n", 1, "UPDATE pz", ""},
      {"the table dropped first by its name", dynamic_fn + trigger, {"public.items"},
       "DROP TABLE IF EXISTS public.items;\nCREATE TABLE public.items (id int, name text);\n" + data_only, 0, "", ""},
      {"a table of another schema dropped", dynamic_fn + trigger, {"public.items"},
       "DROP TABLE IF EXISTS s2.items;\n" + data_only, 2, "COPY … items", "items_audit"},
      {"a trigger chain through a table named U&\"…\"",
       dynamic_fn + "CREATE TRIGGER a BEFORE INSERT ON public.zq FOR EACH ROW EXECUTE FUNCTION public.items_audit();\n" +
           chain(R"(U&"\007A\0071")"),
       {"public.tx", "public.zq"}, "INSERT INTO public.tx VALUES (1);\n", 1, "INSERT … tx", ""},
      {"a trigger chain through a table named U&\"…\" UESCAPE",
       dynamic_fn + "CREATE TRIGGER a BEFORE INSERT ON public.zq FOR EACH ROW EXECUTE FUNCTION public.items_audit();\n" +
           chain(R"(U&"!007A!0071" UESCAPE '!')"),
       {"public.tx", "public.zq"}, "INSERT INTO public.tx VALUES (1);\n", 1, "INSERT … tx", ""},
      {"a function of the target the file does not reach", program_fn + dynamic_fn + trigger, {"public.items"},
       "CREATE TABLE public.other (a int);\nCOPY public.other (a) FROM stdin;\n1\n\\.\nSELECT 1;\n", 0, "", ""},
  };
  for (const std::size_t piece : {std::size_t{1}, std::size_t{64 * 1024}}) {
    SCOPED_TRACE(piece);
    for (const TargetCase& c : cases) {
      SCOPED_TRACE(c.name);
      // Built anew for each case and handed over by address. It outlives the scan, which is over
      // when scan_by returns.
      const TargetObjects target{c.target, c.tables};
      const auto found = scan_by(
          [&](const std::string& path, std::size_t p) { return find_psql_command(path, p, "rt2", &target); },
          c.script, piece);
      // The cases that expect nothing leave the loop here, so the fatal assertion below is for
      // those that must have a finding.
      if (c.line == 0) {
        EXPECT_FALSE(found) << found->line << ": " << found->text;
        continue;
      }
      ASSERT_TRUE(found);
      EXPECT_EQ(found->line, c.line);
      EXPECT_EQ(found->text, c.text);
      // Checked only where a name is given, as some roads go through several objects and the case
      // is content with the line and text.
      if (!c.target_object.empty()) EXPECT_EQ(found->target_object, c.target_object);
    }
  }
  // The names the file uses lead to what the target holds.
  std::set<std::string> names;
  // Gives a set to be filled and no target. This is the first pass, which finds out what the file
  // refers to before anything is looked up in the database.
  const auto none = scan_by(
      [&](const std::string& path, std::size_t p) { return find_psql_command(path, p, "rt2", nullptr, &names); },
      "DO $$BEGIN PERFORM public.srvfn(); END$$;\n" + data_only, 64 * 1024);
  // Without the target's definitions the same call and rows are harmless, which shows that the
  // findings above came from the target.
  EXPECT_FALSE(none);
  // Names come without their schema, and those inside a DO block's body are among them, since a
  // call there reaches the target just the same.
  EXPECT_TRUE(names.contains("srvfn"));
  EXPECT_TRUE(names.contains("items"));
  // The same for a piece of the target's own text: a trigger names its function, which leads to
  // the next object to fetch.
  EXPECT_TRUE(psql_text_names(trigger).contains("items_audit"));
  const TargetObjects target{program_fn, {}};
  const auto called = scan_by(
      [&](const std::string& path, std::size_t p) { return find_psql_command(path, p, "rt2", &target); },
      "SELECT public.srvfn();\n", 64 * 1024);
  ASSERT_TRUE(called);
  // The sentence does not tell where the function came from. That it is the target's is in a field
  // of its own.
  EXPECT_EQ(called->server_effect,
            "calls the function srvfn, which runs COPY … TO PROGRAM, which runs a program on the server");
}

// A name the file writes quoted in other than lower case is not the
// folded name the target holds: what the file makes or drops under one
// never stands for the target's object under the other, which is judged.
TEST_F(PsqlCommands, AQuotedMixedCaseNameIsNotTheTargetsFoldedTwin) {
  const auto program_fn = [](const std::string& name) {
    // A function that would be refused, under the name given, quoted or not. It plays the part of
    // the target's object.
    return "CREATE OR REPLACE FUNCTION public." + name + "()\n RETURNS integer\n LANGUAGE plpgsql\nAS $function$BEGIN "
           "COPY (SELECT 1) TO PROGRAM 'touch /tmp/x'; RETURN 1; END$function$;\n";
  };
  const auto harmless_fn = [](const std::string& name) {
    // What the file makes under the other spelling. If the two names were taken for one, this
    // harmless function would stand in for the one above.
    return "CREATE FUNCTION public." + name + "() RETURNS integer LANGUAGE sql AS 'SELECT 1';\n";
  };
  const auto trigger_on = [&](const std::string& table) {
    // A trigger on the given table with a function that runs a program, so rows written into
    // exactly that table are a finding.
    return program_fn("tg") + "CREATE TRIGGER a BEFORE INSERT ON public." + table +
           " FOR EACH ROW EXECUTE FUNCTION public.tg();\n";
  };
  // This and the next differ in the name only: t as written or folded, and T kept by its quotes.
  // They are two tables.
  const std::string copy_t = "COPY public.t (a) FROM stdin;\n1\n\\.\n";
  const std::string copy_T = "COPY public.\"T\" (a) FROM stdin;\n1\n\\.\n";
  // A key written both ways is named by its key.
  struct Case {
    std::string name;
    std::string target;
    std::vector<std::string> tables;
    std::string script;
    // Compared also when it is empty, unlike in the test before this one, so an empty value means
    // that the finding must name no object of the target's.
    std::string target_object;  // empty: none of the target's named
  };
  // Each pair has the file act on one spelling and use the other, in both directions: a function
  // made, a table dropped, triggers turned off, a view made, an event trigger dropped or disabled.
  // None of this may touch the twin. The last row is the other side, where foo and FOO are one
  // name.
  const std::vector<Case> cases = {
      {"the file's \"Foo\" and the target's foo called", program_fn("foo"), {},
       harmless_fn("\"Foo\"") + "SELECT public.foo();\n", "foo"},
      {"the file's foo and the target's \"Foo\" called", program_fn("\"Foo\""), {},
       harmless_fn("foo") + "SELECT public.\"Foo\"();\n", "foo"},
      {"the file's \"T\" dropped and made, the target's t written", trigger_on("t"), {"public.t"},
       "DROP TABLE IF EXISTS public.\"T\";\nCREATE TABLE public.\"T\" (a int);\n" + copy_t, "tg"},
      {"the file's t dropped and made, the target's \"T\" written", trigger_on("\"T\""), {"public.T"},
       "DROP TABLE IF EXISTS public.t;\nCREATE TABLE public.t (a int);\n" + copy_T, "tg"},
      {"the triggers of \"T\" off, the target's t written", trigger_on("t"), {"public.t"},
       "ALTER TABLE public.\"T\" DISABLE TRIGGER ALL;\n" + copy_t, "tg"},
      {"the file's view \"V\", the target's catalogue view v written",
       "CREATE VIEW public.v AS SELECT * FROM pg_catalog.pg_database;\n", {"public.v"},
       "CREATE VIEW public.\"V\" AS SELECT 1 AS datconnlimit;\nUPDATE public.v SET datconnlimit = 9;\n", ""},
      {"the file's event trigger \"Et\" dropped, the target's et fires",
       program_fn("et_fn") + "CREATE EVENT TRIGGER et ON ddl_command_end EXECUTE FUNCTION et_fn();\n", {},
       "DROP EVENT TRIGGER IF EXISTS \"Et\";\nCREATE TABLE public.x (a int);\n", "et_fn"},
      {"the file's \"ET\" turned off, the target's \"Et\" fires",
       program_fn("et_fn") + "CREATE EVENT TRIGGER \"Et\" ON ddl_command_end EXECUTE FUNCTION et_fn();\n" +
           "CREATE EVENT TRIGGER \"ET\" ON ddl_command_end EXECUTE FUNCTION et_fn();\n",
       {}, "ALTER EVENT TRIGGER \"ET\" DISABLE;\nCREATE TABLE public.x (a int);\n", "et_fn"},
      // The same name written both ways is one object.
      {"the file's foo made over the target's foo", program_fn("foo"), {},
       "CREATE OR REPLACE FUNCTION public.foo() RETURNS integer LANGUAGE sql AS 'SELECT 1';\nSELECT public.FOO();\n",
       "foo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TargetObjects target{c.target, c.tables};
    const auto found = scan_by(
        [&](const std::string& path, std::size_t p) { return find_psql_command(path, p, "rt2", &target); }, c.script,
        64 * 1024);
    // Each of these cases must give a finding. The expectation is not fatal, so the next line asks
    // again before it reads one and the loop goes on.
    EXPECT_TRUE(found);
    if (found) EXPECT_EQ(found->target_object, c.target_object) << found->text << ": " << found->server_effect;
  }
}

// A name spelt U&"…" is the name the server reads: a body writing into it
// leads to that table, with the escape character UESCAPE gives it too.
TEST(PsqlTextNames, AUnicodeNameIsTheNameTheServerReads) {
  // The spelling on the left must come out as the name on the right. `\007A` is z and `\0071` is
  // q; the long form has a plus and six digits. With UESCAPE another character takes the
  // backslash's place, doubled it stands for itself, and the backslash is then a plain character,
  // as in the last pair. Unescaped letters keep their case or are taken from the code: U+0041
  // followed by b gives `Ab` in the name and `ab` in the list.
  const std::pair<std::string, std::string> cases[] = {
      {R"(U&"\007A\0071")", "zq"},
      {R"(U&"z\0071")", "zq"},
      {R"(u&"\+00007A\0071")", "zq"},
      {R"(U&"\0041b")", "ab"},
      {R"(U&"!007A!0071" UESCAPE '!')", "zq"},
      {"U&\"d!0061t!+000061!!\"\n  uescape  '!'", "data!"},
      {R"(U&"z\q" UESCAPE '*')", "z\\q"},
  };
  for (const auto& [spelt, name] : cases) {
    SCOPED_TRACE(spelt);
    // Puts the name where a trigger's function writes rows, inside a dollar quote. It is a body
    // within a text, one level deeper than the second check.
    const std::string body = "CREATE OR REPLACE FUNCTION public.f()\n RETURNS trigger\n LANGUAGE plpgsql\nAS "
                             "$function$ begin insert into public." + spelt +
                             " values (new.a); return new; end $function$;\n";
    EXPECT_TRUE(psql_text_names(body).contains(name));
    // The same name in a statement at the top. Both must lead to it, as the target's texts hold
    // functions as well as plain statements.
    EXPECT_TRUE(psql_text_names("INSERT INTO public." + spelt + " VALUES (1);\n").contains(name));
  }
}

}  // namespace
}  // namespace cv::backup
