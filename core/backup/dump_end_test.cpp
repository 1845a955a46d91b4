/*
 * Feeds whole, cut and damaged backups to check_script_complete, check_tar_complete and
 * check_script_ends_whole, and holds them to the exact wording of their refusals. Each test builds
 * its inputs from a few well-formed pieces, joined, shortened or altered in a table of cases. A
 * loop then writes one case at a time over the same temporary file, runs the check on its path and
 * compares the outcome with the case. The pieces are shared between rows, and many refusals name a
 * line or byte, so changing the length of a piece changes the expected text of the rows built on
 * it.
 */
#include "core/backup/dump_end.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "core/backup/tar_test_util.hpp"
#include "core/backup/toc_test_util.hpp"
#include "core/cli/cli_test_util.hpp"

namespace cv::backup {
namespace {

using testing::tar_header;

// The ends of scripts as the tools write them, whole and cut.
TEST(CheckScriptComplete, AScriptThatBeginsAsADumpMustEndAsOne) {
  // The \restrict line stands between the header comment and the settings, as psql scripts from
  // pg_dump may have it, so the header has to be found with other lines after it.
  const std::string pg_head = "--\n-- PostgreSQL database dump\n--\n\n\\restrict abc\n\n-- Dumped from database version 15\n";
  const std::string pg_tail = "--\n-- PostgreSQL database dump complete\n--\n\n\\unrestrict abc\n\n";
  // The sandbox comment takes the first line, so the header is only on the second: a check that
  // looked at line one alone would take this for a script without a header. The piece is three
  // lines long, which the line numbers expected below count on.
  const std::string maria_head =
      "/*M!999999\\- enable the sandbox mode */ \n-- MariaDB dump 10.19-10.11.11-MariaDB, for debian-linux-gnu\n--\n";
  // Both statements are closed, so a script that stops right after body is cut at a clean
  // boundary. Only the absent end line gives such a cut away, not an open string or parenthesis.
  const std::string body = "CREATE TABLE a (x int);\nINSERT INTO a VALUES (1),(2),(3);\n";
  // What mariadb-dump writes first and last, with comments or without.
  const std::string maria_sets_head =
      "/*!40101 SET @OLD_CHARACTER_SET_CLIENT=@@CHARACTER_SET_CLIENT */;\n/*!40101 SET NAMES utf8mb4 */;\n"
      "/*!40014 SET @OLD_UNIQUE_CHECKS=@@UNIQUE_CHECKS, UNIQUE_CHECKS=0 */;\n"
      "/*!40111 SET @OLD_SQL_NOTES=@@SQL_NOTES, SQL_NOTES=0 */;\n";
  // The SQL_NOTES statement comes last because it is the one the check looks for, and the refusal
  // quotes it. A script that opens with maria_sets_head needs it even when the "-- Dump completed"
  // line is there: the row with an end line added to a cut INSERT is refused for lacking this
  // statement.
  const std::string maria_sets_tail =
      "/*!40101 SET SQL_MODE=@OLD_SQL_MODE */;\n/*!40014 SET UNIQUE_CHECKS=@OLD_UNIQUE_CHECKS */;\n"
      "/*!40101 SET CHARACTER_SET_CLIENT=@OLD_CHARACTER_SET_CLIENT */;\n"
      "/*!40111 SET SQL_NOTES=@OLD_SQL_NOTES */;\n";
  const std::string maria_drop = "DROP TABLE IF EXISTS `a`;\nCREATE TABLE `a` (x int);\n";
  // Longer than the part of each end that is read.
  const std::string long_body = "INSERT INTO a VALUES " + std::string(20000, '1') + ";\n";
  // One script and what the check must say of it. The action has a default, so only the rows that
  // expect other advice, those about client commands, spell it out.
  struct Case {
    const char* name;
    // The family passed in, not the script, decides which headers count: pg_head with body lacks
    // its end line, yet passes when it is checked as a MySQL-family script.
    BackupFamily family;
    std::string script;
    // No value means the script must be accepted. Otherwise this is the start of the expected
    // message, which lets a row stop at "s.sql is cut short" when the rest is covered by another
    // row.
    std::optional<std::string> refusal;
    std::string action = "Restore a complete copy of the backup.";
  };
  // A client command is no sign of a bad copy, so the advice is to edit the file, not to fetch a
  // complete one.
  const std::string removed = "Remove the line from the file, then restore it again.";
  const Case cases[] = {
      {"a whole pg_dump script", BackupFamily::postgres, pg_head + body + pg_tail, std::nullopt},
      {"a long whole pg_dump script", BackupFamily::postgres, pg_head + long_body + pg_tail, std::nullopt},
      {"a pg_dump script with CR LF line ends", BackupFamily::postgres,
       "--\r\n-- PostgreSQL database dump\r\n--\r\n" + body + "--\r\n-- PostgreSQL database dump complete\r\n--\r\n",
       std::nullopt},
      {"a cut pg_dump script", BackupFamily::postgres, pg_head + body,
       "s.sql is cut short: it begins as a PostgreSQL dump but lacks the line \"-- PostgreSQL database dump "
       "complete\" that ends one, so nothing was restored."},
      {"a long cut pg_dump script", BackupFamily::postgres, pg_head + long_body,
       "s.sql is cut short: it begins as a PostgreSQL dump"},
      // The end line must end the file: what follows it is a second dump
      // joined on, or more, cut short.
      {"a pg_dump script with statements after its end", BackupFamily::postgres, pg_head + pg_tail + body,
       "s.sql is cut short: it begins as a PostgreSQL dump"},
      {"a long pg_dump script with statements after its end", BackupFamily::postgres,
       pg_head + long_body + pg_tail + long_body + long_body + long_body, "s.sql is cut short"},
      {"a pg_dump script with a long blank end", BackupFamily::postgres,
       pg_head + long_body + pg_tail + std::string(40000, '\n') + "--\n\n", std::nullopt},
      {"two mariadb-dump scripts joined, the second cut", BackupFamily::mysql,
       maria_head + body + "-- Dump completed on 2026-12-31 14:00:00\n" + maria_head +
           "INSERT INTO a VALUES (2,'x'),(3,'ab",
       "s.sql is cut short: it begins as a MariaDB dump"},
      {"a mariadb-dump script with a statement after its end", BackupFamily::mysql,
       maria_head + body + "-- Dump completed on 2026-12-31 14:00:00\nINSERT INTO a VALUES (2);\n",
       "s.sql is cut short"},
      {"a long cut pg_dump script of long lines", BackupFamily::postgres,
       pg_head + long_body + long_body + long_body + long_body, "s.sql is cut short"},
      {"the end line inside another line", BackupFamily::postgres,
       pg_head + "select '-- PostgreSQL database dump complete';\n" + long_body, "s.sql is cut short"},
      {"a whole pg_dumpall script", BackupFamily::postgres,
       "--\n-- PostgreSQL database cluster dump\n--\n" + body + "--\n-- PostgreSQL database cluster dump complete\n--\n\n",
       std::nullopt},
      {"a pg_dumpall script ending as a single dump", BackupFamily::postgres,
       "--\n-- PostgreSQL database cluster dump\n--\n" + body + pg_tail,
       "s.sql is cut short: it begins as a PostgreSQL cluster dump"},
      {"a whole mariadb-dump script", BackupFamily::mysql,
       maria_head + body + "\n-- Dump completed on 2026-12-31 12:00:00\n", std::nullopt},
      {"a mariadb-dump script without its date", BackupFamily::mysql, maria_head + body + "-- Dump completed\n",
       std::nullopt},
      {"a cut mariadb-dump script", BackupFamily::mysql, maria_head + body,
       "s.sql is cut short: it begins as a MariaDB dump but lacks the line \"-- Dump completed\" that ends one, "
       "so nothing was restored."},
      {"a cut mysqldump script", BackupFamily::mysql, "-- MySQL dump 10.13  Distrib 8.0.36\n" + body,
       "s.sql is cut short: it begins as a MySQL dump"},
      {"a script written by hand", BackupFamily::postgres, "-- my notes\n" + body, std::nullopt},
      {"a script naming the header late", BackupFamily::postgres,
       body + body + body + body + body + "-- PostgreSQL database dump\n" + body, std::nullopt},
      {"a pg_dump header in a MariaDB restore", BackupFamily::mysql, pg_head + body, std::nullopt},
      {"an empty script", BackupFamily::mysql, "", std::nullopt},
      // mariadb-dump --skip-comments writes neither its header nor its end
      // line; its closing statements end it.
      {"a whole mariadb-dump script without comments", BackupFamily::mysql,
       "/*M!999999\\- enable the sandbox mode */ \n" + maria_sets_head + maria_drop + body + maria_sets_tail + "\n",
       std::nullopt},
      {"a long whole mariadb-dump script without comments", BackupFamily::mysql,
       maria_sets_head + maria_drop + long_body + long_body + maria_sets_tail, std::nullopt},
      {"a mariadb-dump script without comments cut inside an INSERT", BackupFamily::mysql,
       maria_sets_head + maria_drop + "INSERT INTO `a` VALUES (1),(2),(3",
       "s.sql is cut short: it begins as a MariaDB or MySQL dump but lacks the line \"/*!40111 SET "
       "SQL_NOTES=@OLD_SQL_NOTES */;\" that ends one, so nothing was restored."},
      {"a long mariadb-dump script without comments cut inside an INSERT", BackupFamily::mysql,
       maria_sets_head + maria_drop + long_body + long_body + "INSERT INTO `a` VALUES (1),(2),(3",
       "s.sql is cut short: it begins as a MariaDB or MySQL dump"},
      {"a mariadb-dump script without comments cut after a statement", BackupFamily::mysql,
       maria_sets_head + maria_drop + body, "s.sql is cut short: it begins as a MariaDB or MySQL dump"},
      {"a cut mariadb-dump script with its end line added", BackupFamily::mysql,
       maria_head + maria_sets_head + maria_drop + "INSERT INTO `a` VALUES (1),(2\n-- Dump completed on 2026-12-31\n",
       "s.sql is cut short: it begins as a MariaDB dump but lacks the line \"/*!40111 SET SQL_NOTES"},
      {"a whole mariadb-dump script with its statements", BackupFamily::mysql,
       maria_head + maria_sets_head + maria_drop + body + maria_sets_tail + "\n-- Dump completed on 2026-12-31 12:00:00\n",
       std::nullopt},
      {"a mariadb-dump script without comments with statements added after it", BackupFamily::mysql,
       maria_sets_head + maria_drop + body + maria_sets_tail + "INSERT INTO `a` VALUES (4);\n", std::nullopt},
      {"a mariadb-dump script without comments with a statement added, cut", BackupFamily::mysql,
       maria_sets_head + maria_drop + body + maria_sets_tail + "INSERT INTO `a` VALUES (4", "s.sql is cut short"},
      {"a MariaDB script written by hand", BackupFamily::mysql, "-- mine\n" + body + "SELECT 1", std::nullopt},
      // The client runs its own commands to their line's end, with no
      // delimiter: one that stands last is named, not taken for a cut.
      {"a client command before the end line", BackupFamily::mysql,
       maria_head + maria_sets_head + maria_drop + body + maria_sets_tail +
           "system touch /tmp/x\n-- Dump completed on 2026-12-31 12:00:00\n",
       "Line 16 of s.sql holds the client command system touch /tmp/x, which a restore never runs; nothing was "
       "restored.",
       removed},
      {"a client command after the end line", BackupFamily::mysql,
       maria_head + body + "-- Dump completed on 2026-12-31 12:00:00\n\\! touch /tmp/x\n",
       "Line 7 of s.sql holds the client command \\! touch /tmp/x, which a restore never runs", removed},
      {"a client command last, without comments", BackupFamily::mysql,
       maria_sets_head + maria_drop + body + maria_sets_tail + "\\. /etc/hostname\n",
       "Line 13 of s.sql holds the client command \\. /etc/hostname, which a restore never runs", removed},
      {"a client command after a cut", BackupFamily::mysql, maria_sets_head + maria_drop + "system ls\n",
       "s.sql is cut short: it begins as a MariaDB or MySQL dump"},
  };
  cli::testing::TempFolder folder;
  // The refusals begin with this bare file name and not with the folder, so renaming the file
  // means changing the expected texts.
  const auto path = folder.path() / "s.sql";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Binary mode keeps the CR LF and LF ends as the case spells them, and truncation drops the
    // longer script of an earlier case. The stream is a temporary, so it is flushed and closed at
    // the end of this statement, before the check opens the path.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.script;
    const Result<void> checked = check_script_complete(path.string(), c.family);
    if (!c.refusal) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a successful result.
      EXPECT_TRUE(checked) << checked.error().message;
      continue;
    }
    // ASSERT, not EXPECT, because the lines below read error(), which needs a failed result. It
    // leaves the whole test, so the cases after a wrongly accepted one do not run.
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().kind, ErrorKind::invalid_input);
    EXPECT_TRUE(checked.error().message.starts_with(*c.refusal)) << checked.error().message;
    // The kind is the same for a cut script and for a client command; the action is what tells the
    // two refusals apart besides the message.
    EXPECT_EQ(checked.error().action, c.action);
  }
}


// Builds one archive member: its header, its data, then zeros up to the next multiple of 512
// bytes, where tar expects the next header.
std::string tar_member(const std::string& name, const std::string& data) {
  // The outer modulo keeps data that already fills its blocks from gaining a whole block of zeros.
  // The 1506 bytes of rows leave 482 in their last block and get 30 zeros; empty data gives 0 and
  // adds nothing after the header.
  return tar_header(name, data.size()) + data + std::string((512 - data.size() % 512) % 512, '\0');
}

// Starts from an archive with a table of contents, one table's data and the closing blocks, then
// leaves out, shortens or alters one part per row, so that each refusal has a single cause.
TEST(CheckTarComplete, AnArchiveMustHoldEachMemberWholeAndItsClosingBlocks) {
  // The table of contents names 3000.dat, which obliges the archive to hold that member. Its
  // length also sets the byte offset at which the next member starts.
  const std::string toc = tar_member("toc.dat", testing::toc({"3000.dat"}));
  // The "\." line is followed by blank lines, so the check has to find it before the end of the
  // data and not as the very last bytes.
  const std::string rows = std::string(1500, 'd') + "\n\\.\n\n\n";
  const std::string data = tar_member("3000.dat", rows);
  // A tar archive is closed by two blocks of zeros, 2 times 512 bytes.
  const std::string closing(1024, '\0');
  std::string broken = toc + data + closing;
  // Byte 5 lies in the name field that opens the first header and turns toc.dat into toc.dxt. The
  // stored checksum no longer matches the header's bytes, and that is expected to be reported at
  // byte 0 before any complaint that toc.dat is absent.
  broken[5] = 'x';
  struct Case {
    const char* name;
    std::string archive;
    // Only the reason in the middle of the message; the loop adds the file name before it and the
    // closing words after it.
    std::optional<std::string> why;
  };
  // The 900 bytes kept of the data member are its 512-byte header and 388 of its 1506 data bytes;
  // 100 bytes do not even fill the header. Both lack the closing blocks and are refused for that.
  // The big.dat row does have them, but its header claims 1 GiB, so the refusal names the member
  // instead, at byte toc.size(), where its header begins.
  const Case cases[] = {
      {"a whole archive", toc + data + closing, std::nullopt},
      {"an archive cut after its last member", toc + data,
       "its tar archive ends before the blocks that close it"},
      {"an archive cut inside a member", toc + data.substr(0, 900),
       "its tar archive ends before the blocks that close it"},
      {"an archive cut inside a header", toc + data.substr(0, 100), "its tar archive ends before the blocks that close it"},
      {"a member larger than the file", toc + tar_header("big.dat", 1u << 30) + closing,
       fmt::format("the tar member at byte {} ends after the file", toc.size())},
      {"a header with a wrong checksum", broken, "the tar header at byte 0 is broken"},
      // Well-formed archives whose table data were cut before they were
      // put in it.
      {"a table's data without its closing line", toc + tar_member("3000.dat", std::string(1500, 'd') + "\n") + closing,
       "its member 3000.dat, the data of the table public.t, ends without the line \\. that closes them"},
      {"a table's data of no bytes", toc + tar_member("3000.dat", "") + closing,
       "its member 3000.dat, the data of the table public.t, ends without the line \\. that closes them"},
      {"a table's data missing", toc + closing,
       "its table of contents names the member 3000.dat (the data of the table public.t), which it does not hold"},
      {"INSERT statements hold no closing line",
       tar_member("toc.dat", testing::toc({"3000.dat"}, 14, 3, "TABLE DATA", "")) +
           tar_member("3000.dat", "INSERT INTO t VALUES (1);\n") + closing,
       std::nullopt},
      {"no table of contents", data + closing, "it holds no toc.dat, the table of contents pg_dump writes first"},
  };
  cli::testing::TempFolder folder;
  const auto path = folder.path() / "b.tar";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.archive;
    const Result<void> checked = check_tar_complete(path.string());
    if (!c.why) {
      EXPECT_TRUE(checked) << checked.error().message;
      continue;
    }
    ASSERT_FALSE(checked);
    // Compares the whole message, so a reason that is right but carries extra words fails too.
    EXPECT_EQ(checked.error().message, "b.tar is cut short or damaged: " + *c.why + ", so nothing was restored.");
  }
}

// A script cut anywhere inside its last statement, by the rules of the
// client and server that read it, and whole scripts that only look so.
TEST(CheckScriptEndsWhole, AScriptMustEndOutsideItsLastStatement) {
  const std::string keep =
      "DROP TABLE IF EXISTS `keep`;\n/*!40101 SET character_set_client = utf8mb4 */;\n"
      "CREATE TABLE `keep` (\n  `id` int(11) NOT NULL,\n  `v` varchar(20) DEFAULT NULL,\n"
      "  PRIMARY KEY (`id`)\n) ENGINE=InnoDB;\n";
  // Holds a semicolon inside a string and a quote escaped by a backslash, neither of which may end
  // anything. Cutting two characters into a;b leaves the text ending in that semicolon, still
  // inside the string.
  const std::string inserts = "INSERT INTO `keep` VALUES (1,'a;b'),(2,'it\\'s'),(3,NULL);\n";
  const std::string routine =
      "DELIMITER ;;\nCREATE PROCEDURE p()\nBEGIN\n  SELECT 1;\n  SELECT ';';\nEND ;;\n"
      "DELIMITER ;\n";
  const std::string pg_copy =
      "\\restrict abc\n\nSET standard_conforming_strings = on;\n"
      "COPY public.t (a, b) FROM stdin;\n1\tO'Brien\n2\t(x\n\\.\n\n";
  // Semicolons and quotes between the two $body$ marks belong to the body; only the same mark ends
  // it. The cut before "END;" is therefore inside the body, although the statement before it is
  // closed.
  const std::string pg_function =
      "CREATE FUNCTION f() RETURNS text\n    LANGUAGE plpgsql\n    AS $body$\nBEGIN\n"
      "  RETURN 'a;''b';\nEND;\n$body$;\n";
  struct Case {
    const char* name;
    BackupFamily family;
    std::string script;
    // The line the open statement begins on and what it ends inside.
    std::optional<std::pair<int, std::string>> refusal;
  };
  const Case cases[] = {
      {"a whole dump", BackupFamily::mysql, keep + inserts + routine, std::nullopt},
      {"a last line without its line feed", BackupFamily::mysql,
       keep + inserts.substr(0, inserts.size() - 1), std::nullopt},
      {"a comment last, without a line feed", BackupFamily::mysql, keep + "-- Dump completed",
       std::nullopt},
      {"a bare -- last, without a line feed", BackupFamily::mysql, keep + "--", std::nullopt},
      {"cut inside the CREATE TABLE", BackupFamily::mysql, keep.substr(0, keep.find("  `v`")),
       std::pair{3, "inside its parentheses"}},
      {"cut inside a row's string", BackupFamily::mysql,
       keep + inserts.substr(0, inserts.find("a;b") + 2), std::pair{8, "inside a string"}},
      {"cut after an escaped quote", BackupFamily::mysql,
       keep + inserts.substr(0, inserts.find("s'),")), std::pair{8, "inside a string"}},
      {"cut between rows", BackupFamily::mysql, keep + inserts.substr(0, inserts.find("(3")),
       std::pair{8, "without the delimiter that closes it"}},
      {"cut inside a routine's body", BackupFamily::mysql,
       keep + routine.substr(0, routine.find("  SELECT ';'")),
       std::pair{9, "without the delimiter that closes it"}},
      {"cut inside a comment", BackupFamily::mysql, keep + "/* note",
       std::pair{8, "inside a comment"}},
      {"cut inside a quoted name", BackupFamily::mysql, "CREATE TABLE `ke",
       std::pair{1, "inside a quoted name"}},
      {"a statement without its delimiter", BackupFamily::mysql,
       keep + "INSERT INTO `keep` VALUES (4,'d')\n",
       std::pair{8, "without the delimiter that closes it"}},
      // A MariaDB server in NO_BACKSLASH_ESCAPES mode (its own or the
      // script's), or reading a set whose characters end in 0x5C, ends the
      // quote there: the script is whole unless it is open either way.
      {"a backslash before the quote, MariaDB", BackupFamily::mysql,
       "SET sql_mode = 'NO_BACKSLASH_ESCAPES';\nINSERT INTO t VALUES ('a\\');\n", std::nullopt},
      {"open either way, MariaDB", BackupFamily::mysql,
       "UPDATE t SET v = 'a\\';\nUPDATE t SET v = 'b",
       std::pair{1, "without the delimiter that closes it"}},
      {"a backslash before the quote, PostgreSQL", BackupFamily::postgres,
       "INSERT INTO t VALUES ('a\\');\n", std::nullopt},
      {"an escape string, PostgreSQL", BackupFamily::postgres, "INSERT INTO t VALUES (E'a\\');\n",
       std::pair{1, "inside a string"}},
      {"a whole psql script", BackupFamily::postgres, pg_copy + pg_function + "\\unrestrict abc\n",
       std::nullopt},
      {"a query sent by \\g", BackupFamily::postgres, "INSERT INTO t VALUES (1) \\g\n",
       std::nullopt},
      {"cut inside a COPY's rows", BackupFamily::postgres, pg_copy.substr(0, pg_copy.find("\\.")),
       std::pair{4, "inside the rows of its COPY, which no line \\. closes"}},
      {"cut inside a dollar-quoted body", BackupFamily::postgres,
       pg_copy + pg_function.substr(0, pg_function.find("END;")),
       std::pair{9, "inside a dollar-quoted body"}},
      {"cut inside a nested comment", BackupFamily::postgres, "SELECT 1;\n/* a /* b */ c",
       std::pair{2, "inside a comment"}},
      {"cut inside a U& name", BackupFamily::postgres, "CREATE TABLE U&\"d\\0061t",
       std::pair{1, "inside a quoted name"}},
      {"a whole U& name", BackupFamily::postgres, "CREATE TABLE U&\"d\\0061t\" (a int);",
       std::nullopt},
      {"cut inside a doubled quote", BackupFamily::postgres, "CREATE TABLE \"we\"\"",
       std::pair{1, "inside a quoted name"}},
  };
  cli::testing::TempFolder folder;
  const auto path = folder.path() / "s.sql";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.script;
    const Result<void> checked = check_script_ends_whole(path.string(), c.family);
    if (!c.refusal) {
      EXPECT_TRUE(checked) << checked.error().message;
      continue;
    }
    ASSERT_FALSE(checked);
    // The number is that of the line where the open statement begins, counted from 1, not of the
    // line where the script stops.
    EXPECT_EQ(checked.error().message, fmt::format("s.sql is cut short: its last statement, which "
                                                   "begins on line {}, ends {}, so nothing was "
                                                   "restored.",
                                                   c.refusal->first, c.refusal->second));
  }
}

// The MySQL client runs its own commands to the end of their line, with no
// delimiter: such a line is named as the command it is, not as a statement
// cut short; a statement cut after it is still cut short.
TEST(CheckScriptEndsWhole, AMysqlClientCommandLineIsNamedAsOne) {
  const std::string keep =
      "DROP TABLE IF EXISTS `keep`;\nCREATE TABLE `keep` (`id` int);\n"
      "INSERT INTO `keep` VALUES (1),(2),(3);\n";
  // A comment line, which opens no statement: the command before it is still what stands last and
  // is what the refusal names.
  const std::string end = "-- Dump completed on 2027-01-04 22:00:00\n";
  // Has no optional refusal, since every row here must be refused; the rows differ in which of the
  // two messages they get.
  struct Case {
    const char* name;
    std::string script;
    std::string message;
  };
  const Case cases[] = {
      {"system", keep + "system touch /tmp/x\n" + end,
       "Line 4 of s.sql holds the client command system touch /tmp/x, which a restore never runs; "
       "nothing was "
       "restored."},
      {"a shell escape", keep + "\\! touch /tmp/x\n" + end,
       "Line 4 of s.sql holds the client command \\! touch /tmp/x, which a restore never runs; "
       "nothing was "
       "restored."},
      {"a source", keep + "\\. /etc/hostname\n" + end,
       "Line 4 of s.sql holds the client command \\. /etc/hostname, which a restore never runs; "
       "nothing was "
       "restored."},
      {"the last line", keep + "SYSTEM ls",
       "Line 4 of s.sql holds the client command SYSTEM ls, which a restore never runs; nothing "
       "was restored."},
      {"a statement cut after a command", keep + "system ls\n" + "INSERT INTO `keep` VALUES (4)\n",
       "s.sql is cut short: its last statement, which begins on line 5, ends without the delimiter "
       "that closes "
       "it, so nothing was restored."},
      {"a command word inside an open statement",
       keep + "INSERT INTO `keep` VALUES (4)\nsystem ls\n",
       "s.sql is cut short: its last statement, which begins on line 4, ends without the delimiter "
       "that closes "
       "it, so nothing was restored."},
  };
  cli::testing::TempFolder folder;
  const auto path = folder.path() / "s.sql";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.script;
    const Result<void> checked = check_script_ends_whole(path.string(), BackupFamily::mysql);
    ASSERT_FALSE(checked);
    // A named command and a cut statement share this kind, so only the message separates them.
    EXPECT_EQ(checked.error().kind, ErrorKind::invalid_input);
    EXPECT_EQ(checked.error().message, c.message);
  }
}

}  // namespace
}  // namespace cv::backup
