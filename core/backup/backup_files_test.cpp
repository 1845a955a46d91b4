#include "core/backup/backup_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>

#include <zlib.h>

#include <fmt/format.h>

#include "core/backup/session_script_test_util.hpp"
#include "core/backup/tar_test_util.hpp"
#include "core/cli/cli_test_util.hpp"

namespace cv::backup {
namespace {

using cli::testing::TempFolder;

void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// A tar archive of `entries` (name, content), each member padded to whole
// blocks, closed by two zero blocks.
// One 512-byte page that opens as SQLite writes a database's first: its
// mark, then a header SQLite reads (page size, versions, payload fractions,
// a page count its change counter vouches for).
std::string sqlite_first_page() {
  std::string page = std::string("SQLite format 3\0", 16) + std::string(512 - 16, '\0');
  page[16] = '\x02';
  page[18] = page[19] = '\x01';
  page[21] = '\x40';
  page[22] = page[23] = '\x20';
  page[27] = page[31] = page[95] = '\x01';
  return page;
}

std::string tar_of(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out;
  for (const auto& [name, content] : entries) {
    out += testing::tar_header(name, content.size()) + content + std::string((512 - content.size() % 512) % 512, '\0');
  }
  return out + std::string(1024, '\0');
}

TEST(BackupFamily, EnginesMapToTheirFamilyOrAreRefused) {
  EXPECT_EQ(backup_family(EngineKind::greenplum), BackupFamily::postgres);
  EXPECT_EQ(backup_family(EngineKind::singlestore), BackupFamily::mysql);
  EXPECT_EQ(backup_family(EngineKind::mongodb), BackupFamily::mongodb);
  EXPECT_EQ(backup_family(EngineKind::sqlite), BackupFamily::sqlite);
  const auto refused = backup_family(EngineKind::cockroachdb);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::unsupported);
  EXPECT_EQ(refused.error().message, "Backup and restore are not available for CockroachDB.");
}

TEST(ServerVersion, ReadsTheNumbersOfTheVersionText) {
  struct Case {
    std::string_view text;
    std::optional<ServerVersion> want;
  } cases[] = {
      {"12.12 on x86_64", ServerVersion{12, 12, false, false}},
      {"Toolkit 7.1 (PostgreSQL 12.12) build", ServerVersion{12, 12, false, false}},
      {"10.11.6-MariaDB", ServerVersion{10, 11, true, false}},
      {"SingleStore 8.5.1", ServerVersion{8, 5, false, true}},
      {"PostgreSQL 15.4 (Debian 15.4-1)", ServerVersion{15, 4, false, false}},
      {"no digits", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_server_version(c.text), c.want) << c.text;
}

TEST(ToolVersion, ReadsTheFirstLineWithAVersion) {
  EXPECT_EQ(parse_tool_version("\n\nmysqldump  Ver 10.19 Distrib 10.11.6-MariaDB, for debian\n"),
            (ToolVersion{"10.11.6-MariaDB", 10, 11, true}));
  EXPECT_EQ(parse_tool_version("pg_dump (PostgreSQL) 17\r\n"), (ToolVersion{"17", 17, 0, false}));
  EXPECT_EQ(parse_tool_version("nothing here\n"), std::nullopt);
  EXPECT_EQ(parse_version_numbers("tool 99999999999.2"), std::nullopt);
  EXPECT_EQ(parse_version_numbers("tool 3.99999999999"), (std::pair<std::uint32_t, std::uint32_t>{3, 0}));
}

TEST(ClientToolAdvice, NamesTheMismatchOfToolAndServer) {
  const auto pg = [](std::uint32_t major) { return ServerVersion{major, 0, false, false}; };
  const auto tool = [](std::string word, std::uint32_t major, bool mariadb = false) {
    return ToolVersion{word, major, 0, mariadb};
  };
  struct Case {
    BackupTool tool;
    ToolVersion version;
    std::optional<ServerVersion> server;
    std::optional<std::string_view> starts;
  } cases[] = {
      {BackupTool::pg_restore, tool("17.2", 17), pg(16), "pg_restore 17.2 sets transaction_timeout, which PostgreSQL 16"},
      {BackupTool::pg_restore, tool("17.2", 17), pg(17), std::nullopt},
      {BackupTool::pg_restore, tool("15.1", 15), pg(16), "pg_restore 15.1 is older than the server (PostgreSQL 16); backups"},
      {BackupTool::pg_dump, tool("16.3", 16), pg(16), std::nullopt},
      {BackupTool::pg_dump, tool("15.3", 15), pg(16), "pg_dump 15.3 is older than the server (PostgreSQL 16): pg_dump refuses"},
      {BackupTool::psql, tool("15.3", 15), pg(16), "psql 15.3 is older than the server (PostgreSQL 16);"},
      {BackupTool::mysqldump, tool("8.0.36", 8), ServerVersion{5, 7, false, false},
       "mysqldump 8.0.36 is newer than the server (MySQL 5.7) and may ask it for things it does "
       "not have. If it fails, install the MySQL 5.7 client (macOS: brew install mysql-client@5.7)"},
      {BackupTool::mysqldump, tool("5.7.1", 5), ServerVersion{8, 0, false, false}, "mysqldump 5.7.1 is older than the server (MySQL 8.0)"},
      {BackupTool::mysqldump, tool("8.0.36", 8), ServerVersion{8, 5, false, true}, std::nullopt},
      {BackupTool::mysqldump, tool("9.1.0", 9), ServerVersion{8, 5, false, true}, "SingleStore logs clients in with mysql_native_password, which mysqldump 9.1.0 lacks."},
      {BackupTool::mysql, tool("10.11.6-MariaDB", 10, true), ServerVersion{8, 0, false, false},
       "mysql is the MariaDB client but the server is MySQL. If it fails, install the MySQL client tools"},
      {BackupTool::mysql, tool("8.0.1", 8), ServerVersion{5, 7, false, false}, std::nullopt},
      {BackupTool::mongodump, tool("100.9", 100), pg(7), std::nullopt},
      {BackupTool::pg_dump, tool("9.6", 9), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto advice = client_tool_advice(c.tool, c.version, c.server);
    ASSERT_EQ(advice.has_value(), c.starts.has_value()) << c.version.word << " " << advice.value_or("");
    if (advice) {
      EXPECT_TRUE(advice->starts_with(*c.starts)) << *advice;
    }
  }
}

TEST(DumpObjectName, RefusesWhatAToolCouldReadAsAnOptionOrALineBreak) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {std::string(512, 'a'), true}, {std::string(513, 'a'), false}, {"   ", false},
      {" -x", true},  {"-x", false},  {"a\tb", false}, {"", false},
      {"caf\xC3\xA9", true}, {"a\xC2\x85" "b", false}, {"a\x7F", false},
  };
  for (const auto& c : cases) {
    const auto result = check_dump_object_name(c.name, "The table");
    EXPECT_EQ(result.has_value(), c.ok) << c.name;
    if (!result) {
      EXPECT_EQ(result.error().message, "The table `" + c.name + "` is not valid.");
    }
  }
}

TEST(DetectBackupFormat, TheHeadOfTheFileDecides) {
  TempFolder tmp;
  std::string ustar(300, 'x');
  ustar.replace(257, 5, "ustar");
  struct Case {
    std::string bytes;
    BackupFormat format;
    bool gzip;
  } cases[] = {
      {"PGDMP\x01", BackupFormat::custom, false},
      {"PGDM", BackupFormat::plain, false},
      {sqlite_first_page(), BackupFormat::file, false},
      {"\x6D\xE2\x99\x81", BackupFormat::archive, false},
      {"", BackupFormat::plain, false},
      {ustar, BackupFormat::tar, false},
      {ustar.substr(0, 261), BackupFormat::plain, false},
      {"create table t (a int);", BackupFormat::plain, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto path = tmp.path() / ("f" + std::to_string(n++));
    write_bytes(path, c.bytes);
    const auto got = detect_backup_format(path);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->format, c.format) << n;
    EXPECT_EQ(got->gzip, c.gzip) << n;
  }
}

std::string gzipped(std::string_view bytes) {
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&stream, static_cast<uLong>(bytes.size())) + 64, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// A gzip file is named by what it holds: a compressed SQL dump once passed
// for a MongoDB archive. Only the compressed archive is restored as it is.
TEST(DetectBackupFormat, AGzipFileIsNamedByWhatItHolds) {
  TempFolder tmp;
  std::string ustar(600, '\0');
  ustar.replace(0, 8, "data.sql");
  ustar.replace(257, 5, "ustar");
  std::string long_script;
  for (int i = 0; i < 2000; ++i) long_script += "INSERT INTO t VALUES (" + std::to_string(i) + ", 'x');\n";
  struct Case {
    std::string name;
    std::string bytes;
    BackupFormat format;
    std::string description;
    bool restorable;
  } cases[] = {
      {"sql", gzipped("-- dump\nCREATE TABLE t (a int);\n"), BackupFormat::plain, "a gzip-compressed SQL script",
       false},
      {"long sql", gzipped(long_script), BackupFormat::plain, "a gzip-compressed SQL script", false},
      {"archive", gzipped(std::string("\x6D\xE2\x99\x81\x01\x00\x00\x00", 8)), BackupFormat::archive,
       "a gzip-compressed MongoDB archive", true},
      {"tar", gzipped(ustar), BackupFormat::tar, "a gzip-compressed tar archive", false},
      // What the decompressed start is names it: an archive, a dump, text that is no SQL.
      {"custom archive", gzipped(std::string("PGDMP\x01\x0E\x00\x04\x08", 10)), BackupFormat::custom,
       "a gzip-compressed PostgreSQL custom-format archive", false},
      {"dump", gzipped("--\n-- MariaDB dump 10.19\n--\nDROP TABLE IF EXISTS t;\nCREATE TABLE t (a int);\n"), BackupFormat::plain,
       "a gzip-compressed MariaDB dump", false},
      {"csv", gzipped("id,name\n1,ann\n2,bob\n"), BackupFormat::plain, "a gzip-compressed CSV file, not a SQL script",
       false},
      {"binary", gzipped(std::string("\x01\x02\x00\x04", 4)), BackupFormat::plain,
       "a gzip-compressed binary file, not a SQL script or a backup archive", false},
      {"shell script", gzipped("#!/bin/sh\npg_dump shop > shop.sql\n"), BackupFormat::plain,
       "a gzip-compressed shell script, not a SQL script or a backup archive", false},
      {"gzip in gzip", gzipped(gzipped("create table t (a int);\n")), BackupFormat::plain, "a gzip-compressed file", false},
      {"truncated", std::string("\x1F\x8B\x00", 3), BackupFormat::plain, "a gzip-compressed file", false},
      {"plain archive", std::string("\x6D\xE2\x99\x81", 4), BackupFormat::archive, "a MongoDB archive", true},
      {"plain sql", "CREATE TABLE t (a int);", BackupFormat::plain, "a SQL script", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = tmp.path() / "f";
    write_bytes(path, c.bytes);
    const auto got = detect_backup_format(path);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->format, c.format);
    EXPECT_EQ(got->gzip, c.bytes.starts_with("\x1F\x8B"));
    EXPECT_EQ(detected_format_description(*got), c.description);
    EXPECT_EQ(restorable_as_is(*got), c.restorable);
  }
}

// A restore source is looked at before anything runs, whatever format
// the user named: one that holds no backup, or another format than one the
// restore reads, is refused as what it is.
TEST(RestoreSource, AFileThatHoldsNoBackupOfTheFormatIsRefused) {
  TempFolder tmp;
  const std::string ustar = tar_of({{"toc.dat", "PGDMP"}});
  const std::string sqlite = sqlite_first_page();
  const std::string wal("\x37\x7F\x06\x82\0\x2D\xE2\x18", 8);
  std::string png_without_nul = "\x89PNG\r\n\x1A\n";
  for (int i = 0; i < 200; ++i) png_without_nul += static_cast<char>(1 + (i * 37) % 255);
  struct Case {
    std::string bytes;
    BackupFormat format;
    std::optional<BackupFormat> held;  // none: refused with `refusal`
    std::string refusal;
  };
  const Case cases[] = {
      {"PGDMP\x01", BackupFormat::custom, BackupFormat::custom, ""},
      {"PGDMP\x01", BackupFormat::tar, BackupFormat::custom, ""},
      {ustar, BackupFormat::custom, BackupFormat::tar, ""},
      {ustar, BackupFormat::directory, BackupFormat::tar, ""},
      {"create table t (a int);\n", BackupFormat::plain, BackupFormat::plain, ""},
      {sqlite, BackupFormat::file, BackupFormat::file, ""},
      {"\x6D\xE2\x99\x81", BackupFormat::archive, BackupFormat::archive, ""},
      {gzipped("\x6D\xE2\x99\x81 archive"), BackupFormat::archive, BackupFormat::archive, ""},
      {"", BackupFormat::file, std::nullopt,
       "This file is empty; it holds no backup to restore into X."},
      {"", BackupFormat::plain, std::nullopt, "This file is empty; it holds no backup"},
      {"", BackupFormat::archive, std::nullopt, "This file is empty; it holds no backup"},
      {" \n\t", BackupFormat::plain, std::nullopt, "This file is empty but for blank space"},
      // Nothing a server would run: comments, a byte order mark, semicolons.
      {"-- nothing here\n", BackupFormat::plain, std::nullopt,
       "This file holds no statements (only comments, blank space or semicolons); nothing was "
       "restored."},
      {"/* empty */\n# note\n;\n", BackupFormat::plain, std::nullopt,
       "This file holds no statements"},
      {"\xEF\xBB\xBF", BackupFormat::plain, std::nullopt, "This file holds no statements"},
      {"\xEF\xBB\xBF;\r\n;", BackupFormat::file, std::nullopt, "This file holds no statements"},
      {";", BackupFormat::custom, std::nullopt, "This file holds no statements"},
      {"\xEF\xBB\xBF-- x\ncreate table t (a int);\n", BackupFormat::plain, BackupFormat::plain, ""},
      // Only the settings a dump opens with: nothing to restore. A setting
      // that reaches past the session, or any other statement after them,
      // runs as the file says.
      {"/*!40101 SET NAMES utf8mb4 */;\nSET FOREIGN_KEY_CHECKS=0;\n", BackupFormat::plain,
       std::nullopt,
       "This file holds only session settings (SET statements), no objects or data; it holds no "
       "backup to restore into X, so nothing was restored."},
      {"SET statement_timeout = 0;\nSELECT pg_catalog.set_config('search_path', '', false);\n",
       BackupFormat::plain, std::nullopt, "This file holds only session settings"},
      {"/*!40101 SET NAMES utf8 */;\n", BackupFormat::plain, std::nullopt,
       "This file holds only session settings"},
      {"set session sql_mode = 'ANSI';\n-- end\nSELECT set_config('a.b', 'c', true)",
       BackupFormat::custom, std::nullopt, "This file holds only session settings"},
      {"SET GLOBAL max_connections = 10;\n", BackupFormat::plain, BackupFormat::plain, ""},
      {"SET @@global.max_connections = 10;\n", BackupFormat::plain, BackupFormat::plain, ""},
      {"SET @n = (SELECT count(*) FROM t);\n", BackupFormat::plain, std::nullopt,
       "This file holds only statements that set up the session"},
      {"SET NAMES utf8mb4;\nCREATE TABLE t (a int);\n", BackupFormat::plain, BackupFormat::plain,
       ""},
      {"/*!40101 SET NAMES utf8mb4 */;\n/*!50001 CREATE VIEW v AS SELECT 1 */;\n",
       BackupFormat::plain, BackupFormat::plain, ""},
      {"SET search_path = public;\nSELECT pg_catalog.setval('s', 1, false);\n", BackupFormat::plain,
       BackupFormat::plain, ""},
      {"SELECT pg_catalog.set_config('search_path', '', false), 1;\n", BackupFormat::plain,
       std::nullopt, "This file holds only statements that set up the session"},
      {"/* left open\n", BackupFormat::plain, BackupFormat::plain, ""},
      // Statements that set up the session or a transaction and change
      // nothing else are no backup either; a dump that opens with them is.
      {"BEGIN;\nSET LOCAL work_mem = '4MB';\nCOMMIT;\n", BackupFormat::plain, std::nullopt,
       "This file holds only statements that set up the session or a transaction (SET, BEGIN, "
       "COMMIT, LOCK, USE, a "
       "SELECT of constants and the like), no objects or data; it holds no backup to restore into "
       "X, so nothing was restored."},
      {"RESET ALL;\nSET SESSION AUTHORIZATION DEFAULT;\n", BackupFormat::plain, std::nullopt,
       "This file holds only statements that set up the session"},
      {"SELECT 1;\n", BackupFormat::plain, std::nullopt,
       "This file holds only statements that set up the session"},
      {"select 'a' AS x, 2 AS \"y\";\n", BackupFormat::plain, std::nullopt,
       "This file holds only statements that set up the session"},
      {"DISCARD ALL;\n", BackupFormat::plain, std::nullopt,
       "This file holds only statements that set up the session"},
      {"LOCK TABLES `keep` WRITE;\nUNLOCK TABLES;\n", BackupFormat::plain, std::nullopt,
       "This file holds only statements that set up the session"},
      {"LOCK TABLE public.keep IN ACCESS EXCLUSIVE MODE;\n", BackupFormat::plain, std::nullopt,
       "This file holds only statements that set up the session"},
      {"START TRANSACTION WITH CONSISTENT SNAPSHOT;\nCOMMIT;\n", BackupFormat::plain, std::nullopt,
       "This file holds only statements that set up the session"},
      {"USE rsm67u;\nSET NAMES utf8mb4;\n", BackupFormat::plain, std::nullopt,
       "This file holds only statements that set up the session"},
      {"-- made by hand\nbegin work;\n/* nothing */ rollback;\nEND;", BackupFormat::plain,
       std::nullopt, "This file holds only statements that set up the session"},
      {"/*!40101 SET NAMES utf8mb4 */;\nLOCK TABLES t WRITE;\n/*!40000 ALTER TABLE `t` DISABLE "
       "KEYS */;\nUNLOCK TABLES;\n",
       BackupFormat::plain, BackupFormat::plain, ""},
      {"BEGIN;\nCREATE TABLE t (a int);\nCOMMIT;\n", BackupFormat::plain, BackupFormat::plain, ""},
      {"LOCK TABLES t WRITE;\nINSERT INTO t VALUES (1);\nUNLOCK TABLES;\n", BackupFormat::plain,
       BackupFormat::plain, ""},
      {"USE db;\nCREATE TABLE t (a int);\n", BackupFormat::plain, BackupFormat::plain, ""},
      {"BEGIN NOT ATOMIC\n  INSERT INTO t VALUES (1);\nEND;\n", BackupFormat::plain,
       BackupFormat::plain, ""},
      {"COMMIT PREPARED 'tx1';\n", BackupFormat::plain, BackupFormat::plain, ""},
      {"SELECT nextval('s');\n", BackupFormat::plain, BackupFormat::plain, ""},
      {"SELECT 1 FROM t;\n", BackupFormat::plain, std::nullopt,
       "This file holds only statements that set up the session"},
      {"RESET ALL;\nSELECT pg_catalog.setval('s', 1, false);\n", BackupFormat::plain,
       BackupFormat::plain, ""},
      {wal, BackupFormat::file, std::nullopt,
       "This file is a SQLite write-ahead log; it holds no backup"},
      {wal, BackupFormat::plain, std::nullopt, "This file is a SQLite write-ahead log"},
      {std::string("\xD9\xD5\x05\xF9\x20\xA1\x63\xD7", 8), BackupFormat::file, std::nullopt,
       "This file is a SQLite rollback journal"},
      {std::string("a\0b", 3), BackupFormat::plain, std::nullopt,
       "This file is a binary file, not a SQL script or a backup archive"},
      // Binary without a NUL byte: an image's signature, a program's bytes.
      {png_without_nul, BackupFormat::plain, std::nullopt,
       "This file is a PNG image, not a SQL script or a backup archive; it holds no backup"},
      {png_without_nul, BackupFormat::custom, std::nullopt,
       "This file is a PNG image, not a SQL script or a backup archive; it holds no backup"},
      {png_without_nul, BackupFormat::file, std::nullopt,
       "This file is a PNG image, not a SQL script or a backup archive; it holds no backup"},
      {"\x7F"
       "ELF\x02\x01\x01\x03\x02>\x01",
       BackupFormat::plain, std::nullopt,
       "This file is a program, not a SQL script or a backup archive"},
      // The kinds picked by mistake are named by what they are.
      {std::string("PK\x03\x04\x14\0\0\0\x08\0", 10), BackupFormat::plain, std::nullopt,
       "This file is a zip archive, not a SQL script or a backup archive"},
      {std::string("\xFF\xD8\xFF\xE0\0\x10JFIF", 10), BackupFormat::file, std::nullopt,
       "This file is a JPEG image, not a SQL script or a backup archive"},
      {"GIF89a\x01\0\x01\0", BackupFormat::custom, std::nullopt,
       "This file is a GIF image, not a SQL script or a backup archive"},
      {std::string("7z\xBC\xAF\x27\x1C\0\x04", 8), BackupFormat::plain, std::nullopt,
       "This file is a 7-Zip archive, not a SQL script or a backup archive"},
      {std::string("\xFD"
                   "7zXZ\0\0",
                   8),
       BackupFormat::plain, std::nullopt,
       "This file is an xz-compressed file, not a SQL script or a backup archive"},
      // Text stays text: a DOS end mark, a dump's raw value, other encodings.
      {"create table t (a int);\r\n\x1A", BackupFormat::plain, BackupFormat::plain, ""},
      {"--\n-- PostgreSQL database dump\n--\nINSERT INTO b VALUES ('\x01\x02');\n",
       BackupFormat::plain, BackupFormat::plain, ""},
      {"insert into t values ('caf\xE9');\n", BackupFormat::plain, BackupFormat::plain, ""},
      // A dump without its header (--skip-comments, --compact) writes a
      // binary value's bytes raw inside its quotes; outside them they are
      // no script's.
      {"/*!40101 SET NAMES utf8mb4 */;\nINSERT INTO `u` VALUES "
       "('\x01\x83\x1F\x7F\\'\x02','a'),(\"\x03\",'b');\n",
       BackupFormat::plain, BackupFormat::plain, ""},
      {"select 'a';\n\x01\x02\x03", BackupFormat::plain, std::nullopt,
       "This file is a binary file"},
      {"-- it's\n\x01\x02"
       "create table t (a int);",
       BackupFormat::plain, std::nullopt, "This file is a binary file"},
      {"create table t (a int); # \x01\n", BackupFormat::plain, std::nullopt,
       "This file is a binary file"},
      {"create table t (a int);\n", BackupFormat::file, std::nullopt,
       "This file is a SQL script; it cannot be restored as an SQLite database file into X."},
      {"create table t (a int);\n", BackupFormat::custom, std::nullopt,
       "This file is a SQL script; it cannot be restored as"},
      {"create table t (a int);\n", BackupFormat::archive, std::nullopt,
       "This file is a SQL script; it cannot be restored as"},
      {sqlite, BackupFormat::plain, std::nullopt,
       "This file is an SQLite database file; it cannot be restored as a SQL script"},
      {"PGDMP\x01", BackupFormat::plain, std::nullopt,
       "This file is a PostgreSQL custom-format archive"},
      {gzipped("create table t (a int);\n"), BackupFormat::plain, std::nullopt,
       "This file is a gzip-compressed SQL script"},
      {gzipped("create table t (a int);\n"), BackupFormat::archive, std::nullopt,
       "This file is a gzip-compressed SQL script; it cannot be restored as a MongoDB archive into "
       "X."},
      {gzipped("PGDMP\x01"), BackupFormat::custom, std::nullopt,
       "This file is a gzip-compressed PostgreSQL custom-format archive; it cannot be restored as"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes).substr(0, 200));
    const auto path = tmp.path() / ("s" + std::to_string(n++));
    write_bytes(path, c.bytes);
    const auto held = check_restore_source(path, c.format, BackupFamily::postgres, "X");
    if (c.held) {
      ASSERT_TRUE(held) << held.error().message;
      EXPECT_EQ(*held, *c.held);
      continue;
    }
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().kind, ErrorKind::invalid_input);
    EXPECT_NE(held.error().message.find(c.refusal), std::string::npos) << held.error().message;
  }
}

// Bytes with no NUL and no control byte in them that begin as no text
// does (a byte that starts no UTF-8 character, or a sequence that breaks
// off) are named a binary file by every engine's restore, whatever format
// was chosen; a script with other characters in it stays a script.
TEST(RestoreSource, BinaryBytesWithoutAControlByteAreNamedBinaryByEveryRestore) {
  TempFolder tmp;
  const std::string binary = "a binary file, not a SQL script or a backup archive";
  const struct {
    std::string name;
    std::string bytes;
    std::string what;  // empty: a script
  } cases[] = {
      {"a PNG signature cut short", "\x89PNG\r\n", binary},
      {"bytes of no encoding", "\x93\xF1(z\xFA\x80Q\xB7\xE0\x81|\xC9\xFE", binary},
      {"a sequence broken at its second byte", "\xE2(\xA1 create table t (a int);\n", binary},
      {"a sequence broken at its third byte", "\xE2\x82(create table t (a int);\n", binary},
      {"an overlong lead byte", "\xC0\xAF" "create table t (a int);\n", binary},
      {"after a comment and blank space", "-- x\n  \xFF\xFE\x80\x81", binary},
      {"compressed", gzipped("\x89PNG\r\n"), "a gzip-compressed binary file, not a SQL script or a backup archive"},
      {"a byte order mark", "\xEF\xBB\xBF" "create table t (a int);\n", ""},
      {"a no-break space", "\xC2\xA0" "create table t (a int);\n", ""},
      {"a comment in UTF-8", "-- caf\xC3\xA9\ncreate table t (a int);\n", ""},
      {"a comment in Latin-1", "-- caf\xE9\ncreate table t (a int);\n", ""},
      {"a value in Latin-1", "insert into t values ('caf\xE9');\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = tmp.path() / "chosen";
    write_bytes(path, c.bytes);
    const auto detected = detect_backup_format(path);
    ASSERT_TRUE(detected) << detected.error().message;
    EXPECT_EQ(detected->no_backup, c.what);
    if (c.what.empty()) continue;
    const std::string refusal = fmt::format("This file is {}; it holds no backup to restore into X.", c.what);
    for (const BackupFamily family :
         {BackupFamily::postgres, BackupFamily::mysql, BackupFamily::mongodb, BackupFamily::sqlite}) {
      SCOPED_TRACE(std::string(backup_family_name(family)));
      EXPECT_EQ(no_backup_refusal(detected->no_backup, "X", family).message, refusal);
      for (const BackupFormat format : family_formats(family)) {
        const auto held = check_restore_source(path, format, family, "X");
        ASSERT_FALSE(held);
        EXPECT_EQ(held.error().message, refusal);
      }
    }
  }
}

// A file of another kind than a backup is named by what it is (a program,
// another database's file, a tar archive without pg_dump's toc.dat) before
// anything runs, with what the user can do instead.
TEST(RestoreSource, AFileOfAnotherKindIsNamedWithWhatToDoInstead) {
  TempFolder tmp;
  struct Case {
    std::string name;
    std::string bytes;
    std::string message;  // empty: the file is restored
    std::string action;
  };
  const std::string pg_choice = "a .sql script or an archive that pg_dump wrote (custom, tar or directory format)";
  const auto no_backup = [](std::string_view what) {
    return fmt::format("This file is {}; it holds no backup to restore into X.", what);
  };
  const std::string run = "It is a program, not a backup: if it makes the backup, run it in a terminal, then choose "
                          "what it wrote: " + pg_choice + ".";
  const std::string no_toc =
      "This file is a tar archive that holds no PostgreSQL backup (it has no toc.dat); nothing was restored.";
  // A tape-format set's block header holds no NUL when its fields are all
  // set; its checksum still holds.
  std::string tape = "TAPE";
  for (int i = 4; i < 50; ++i) tape += static_cast<char>(0x41 + i % 26);
  std::uint16_t sum = 0;
  for (std::size_t at = 0; at < 50; at += 2) {
    sum ^= static_cast<std::uint16_t>(static_cast<unsigned char>(tape[at]) |
                                      static_cast<unsigned char>(tape[at + 1]) << 8);
  }
  tape += static_cast<char>(sum & 0xFF);
  tape += static_cast<char>(sum >> 8);
  tape += "\ncreate table t (a int);\n";
  const std::string sql_server = no_backup("a SQL Server backup (.bak), not a SQL script or a backup archive");
  const Case cases[] = {
      {"shell", "#!/bin/sh\nset -e\npg_restore -d shop shop.dump\n",
       no_backup("a shell script, not a SQL script or a backup archive"), run},
      // Its second line begins as a statement would.
      {"python", "#!/usr/bin/env python3\nimport subprocess\n",
       no_backup("a Python script, not a SQL script or a backup archive"), run},
      {"perl", "#!/usr/bin/perl -w\nuse strict;\n", no_backup("a Perl script, not a SQL script or a backup archive"),
       run},
      {"other program", "#!/opt/tool/bin/runner\nexec\n",
       no_backup("a script of another program, not a SQL script or a backup archive"), run},
      // A script psql runs is a SQL script.
      {"psql script", "#!/usr/bin/psql -f\ncreate table t (a int);\n", "", ""},
      {"tar without toc.dat", tar_of({{"notes.txt", "hello\n"}, {"data.csv", "1,2\n"}}), no_toc,
       "Extract it (tar -xf with the file) and choose the backup inside it"},
      // pg_restore looks for toc.dat at the top only.
      {"tar of a folder", tar_of({{"dump/toc.dat", "PGDMP"}, {"dump/3001.dat", "1\n"}}), no_toc,
       "a folder that holds toc.dat is a directory-format backup"},
      {"pg_dump tar", tar_of({{"toc.dat", "PGDMP"}, {"3001.dat", "1\n"}, {"restore.sql", "create table t (a int);\n"}}), "", ""},
      {"toc.dat later", tar_of({{"README", "x"}, {"toc.dat", "PGDMP"}}), "", ""},
      {"DuckDB", std::string("\x12\x34\x56\x78\0\0\0\0DUCK\x40\0\0\0\0\0\0\0", 20),
       no_backup("a DuckDB database file, not a SQL script or a backup archive"),
       "Open it as a DuckDB connection to read it. A restore into X takes " + pg_choice + "."},
      {"Parquet", std::string("PAR1\x15\x04\x15\x10\x15\x14L\x15\x02\x15\0", 15),
       no_backup("a Parquet file, not a SQL script or a backup archive"), "Read it from a DuckDB connection"},
      {"SQL Server backup", std::string("TAPE\0\0\0\0\x05\x00\x00\x00\x8E\x01\0\0", 16),
       no_backup("a SQL Server backup (.bak), not a SQL script or a backup archive"),
       "Restore it on a SQL Server with RESTORE DATABASE"},
      {"SQL Server backup, checksum only", tape, sql_server, "RESTORE DATABASE"},
      {"SQL Server backup, binary past its header", "TAPE" + std::string(60, '\x03') + std::string(8, '\0'),
       sql_server, "RESTORE DATABASE"},
      {"tar with a toc.dat of another's", tar_of({{"toc.dat", "not a table of contents\n"}, {"3001.dat", "1\n"}}),
       "This file is a tar archive that holds no PostgreSQL backup (its toc.dat is not one pg_dump wrote); nothing "
       "was restored.",
       "Choose the .tar file that pg_dump --format=tar wrote, or another backup"},
      {"Redis RDB", std::string("REDIS0011\xFA\x09redis-ver\x05" "7.2.4\xFF", 27),
       no_backup("a Redis database file (RDB), not a SQL script or a backup archive"),
       "put the file in its data folder as dump.rdb"},
      {"Valkey RDB", std::string("VALKEY080\xFA\x0Bvalkey-ver\x05" "8.1.0\xFF", 28),
       no_backup("a Redis database file (RDB), not a SQL script or a backup archive"), "dump.rdb"},
      {"PNG", std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16),
       no_backup("a PNG image, not a SQL script or a backup archive"), "Choose " + pg_choice + "."},
      {"empty", "", no_backup("empty"), "Choose " + pg_choice + "; a backup that stopped as it was written can be empty"},
      {"comments only", "-- nothing\n", "This file holds no statements", "Choose " + pg_choice + "."},
      {"CSV", "id,name\n1,ann\n", no_backup("a CSV file, not a SQL script"), "with the data import"},
      {"bzip2", std::string("BZh91AY&SY\x01\x02", 12), no_backup("a bzip2-compressed file, not a SQL script or a backup archive"),
       "bunzip2 -k"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = tmp.path() / "chosen";
    write_bytes(path, c.bytes);
    for (const BackupFormat format : {BackupFormat::plain, BackupFormat::tar}) {
      const auto detected = detect_backup_format(path);
      ASSERT_TRUE(detected) << detected.error().message;
      const auto held = check_restore_source(path, format, BackupFamily::postgres, "X");
      if (c.message.empty()) {
        EXPECT_TRUE(detected->no_backup.empty()) << detected->no_backup;
        continue;
      }
      ASSERT_FALSE(held);
      EXPECT_TRUE(held.error().message.starts_with(c.message)) << held.error().message;
      ASSERT_TRUE(held.error().action);
      EXPECT_NE(held.error().action->find(c.action), std::string::npos) << *held.error().action;
      const AppError refused = no_backup_refusal(detected->no_backup, "X", BackupFamily::postgres);
      EXPECT_EQ(refused.message, held.error().message);
    }
  }
}

// A script is looked at for whose dump it is and whether it holds SQL at
// all: another engine's dump fails part way, after its DROP statements ran.
// The way out a refusal gives is one the user's target takes: a tar of no
// backup into MariaDB is not sent to pg_dump's tar, an SQLite dump not to an
// SQLite restore (which takes a database file).
TEST(RestoreSource, TheWayOutFitsTheTarget) {
  TempFolder tmp;
  struct Case {
    const char* name;
    std::string bytes;
    BackupFamily family;
    BackupFormat format;
    std::string action;
    std::string not_said;
  };
  const Case cases[] = {
      {"tar into MariaDB", tar_of({{"notes.txt", "x\n"}}), BackupFamily::mysql, BackupFormat::plain,
       "Extract it (tar -xf with the file) and choose the backup inside it: a .sql script that mysqldump", "pg_dump"},
      {"tar into PostgreSQL", tar_of({{"notes.txt", "x\n"}}), BackupFamily::postgres, BackupFormat::tar,
       "the .tar file that pg_dump --format=tar wrote", ""},
      {"SQLite dump into PostgreSQL", "PRAGMA foreign_keys=OFF;\nBEGIN TRANSACTION;\nCREATE TABLE t(a);\n",
       BackupFamily::postgres, BackupFormat::plain, "Run it in a SQL editor tab on an SQLite connection",
       "Restore it into a SQLite"},
      {"SQLite dump into MariaDB", "PRAGMA foreign_keys=OFF;\nBEGIN TRANSACTION;\nCREATE TABLE t(a);\n",
       BackupFamily::mysql, BackupFormat::plain, "Run it in a SQL editor tab on an SQLite connection",
       "Restore it into a SQLite"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = tmp.path() / "chosen";
    write_bytes(path, c.bytes);
    const auto held = check_restore_source(path, c.format, c.family, "X");
    ASSERT_FALSE(held);
    ASSERT_TRUE(held.error().action) << held.error().message;
    EXPECT_NE(held.error().action->find(c.action), std::string::npos) << *held.error().action;
    if (!c.not_said.empty()) {
      EXPECT_EQ(held.error().action->find(c.not_said), std::string::npos) << *held.error().action;
    }
  }
}

// Statements of the session alone (savepoints, XA, HANDLER reads, FLUSH,
// SHOW, a query of constants, a cursor closed, a dump's versioned
// settings) make nothing: such a script is no backup, in any letter case,
// between any comments and with any run of semicolons, also past the first
// bytes read and under a dump tool's header; the same script with an
// object in it is one.
TEST(RestoreSource, AScriptOfSessionStatementsAloneHoldsNoBackup) {
  TempFolder tmp;
  const auto path = tmp.path() / "session.sql";
  const auto held = [&](const std::string& script) {
    write_bytes(path, script);
    return check_restore_source(path, BackupFormat::plain, BackupFamily::mysql, "X");
  };
  const auto expect_refused = [&](const std::string& script) {
    SCOPED_TRACE(script);
    const auto refused = held(script);
    ASSERT_FALSE(refused) << "taken as a backup";
    EXPECT_EQ(refused.error().kind, ErrorKind::invalid_input);
    EXPECT_NE(refused.error().message.find(
                  "; it holds no backup to restore into X, so nothing was restored."),
              std::string::npos)
        << refused.error().message;
  };
  const std::string maria_header =
      "/*M!999999\\- enable the sandbox mode */ \n-- MariaDB dump 10.19-10.11.11-MariaDB, for "
      "debian-linux-gnu "
      "(x86_64)\n--\n-- Host: 127.0.0.1    Database: keep\n-- "
      "------------------------------------------------------\n-- Server "
      "version\t10.11.11-MariaDB\n\n"
      "/*!40101 SET @OLD_CHARACTER_SET_CLIENT=@@CHARACTER_SET_CLIENT */;\n/*!40101 SET NAMES "
      "utf8mb4 */;\n"
      "/*!40103 SET @OLD_TIME_ZONE=@@TIME_ZONE */;\n/*!40103 SET TIME_ZONE='+00:00' */;\n"
      "/*!40014 SET @OLD_UNIQUE_CHECKS=@@UNIQUE_CHECKS, UNIQUE_CHECKS=0 */;\n"
      "/*!40101 SET @OLD_SQL_MODE=@@SQL_MODE, SQL_MODE='NO_AUTO_VALUE_ON_ZERO' */;\n"
      "/*M!100616 SET @OLD_NOTE_VERBOSITY=@@NOTE_VERBOSITY, NOTE_VERBOSITY=0 */;\n\n";
  for (const std::string_view statement : testing::kSessionStatements) {
    expect_refused(std::string(statement) + ";\n");
  }
  expect_refused(maria_header);
  expect_refused("/*!40101 SET NAMES utf8 */\n/*!40103 SET TIME_ZONE='+00:00' */\n");
  expect_refused(
      "--\n-- PostgreSQL database dump\n--\n\nSET statement_timeout = 0;\nSET lock_timeout = 0;\n"
      "SELECT pg_catalog.set_config('search_path', '', false);\n");
  std::string long_one;
  while (long_one.size() < 6000)
    long_one += "-- a line of notes to make the script long\nSAVEPOINT s1;\n";
  expect_refused(long_one);
  for (const std::string& script : testing::session_scripts(20270107, 300)) {
    expect_refused(script);
    // An object or a row after them makes it a backup.
    SCOPED_TRACE(script);
    for (const std::string_view content :
         {";\nCREATE TABLE t (a int);\n", ";\nINSERT INTO t VALUES (1);\n"}) {
      const auto with_content = held(script + std::string(content));
      ASSERT_TRUE(with_content) << with_content.error().message;
      EXPECT_EQ(*with_content, BackupFormat::plain);
    }
  }
  // Statements that only read, wait or call what writes nothing the dump
  // tools write are no backup either, whatever they call or read.
  for (const std::string_view script : {"HANDLER t READ FIRST WHERE f(a) = 1;\n",
                                        "SHOW TABLES WHERE f(a);\n",
                                        "VALUES (f(1));\n",
                                        "SELECT 1 UNION SELECT a FROM t;\n",
                                        "COPY t TO STDOUT;\n",
                                        "COPY (SELECT * FROM t) TO STDOUT;\n",
                                        "EXPLAIN DELETE FROM t;\n",
                                        "EXPLAIN (COSTS OFF) INSERT INTO t VALUES (1);\n",
                                        "SELECT 1 INTO @a;\n",
                                        "SELECT a INTO OUTFILE '/tmp/x' FROM t;\n",
                                        "PREPARE p AS SELECT 1;\nEXECUTE p;\n",
                                        "PREPARE s FROM 'SELECT 1';\nEXECUTE s;\n",
                                        "SET STATEMENT max_statement_time=1 FOR SELECT 1;\n",
                                        "DELIMITER //\nSELECT 1 //\nDELIMITER ;\n",
                                        "\xEF\xBB\xBFSELECT now();\n",
                                        "CALL p();\n",
                                        "DO $$ BEGIN PERFORM 1; END $$;\n",
                                        "LOAD 'auto_explain';\n",
                                        "VACUUM t;\n",
                                        "REINDEX TABLE t;\n",
                                        "CHECK TABLE t;\n"}) {
    expect_refused(std::string(script));
  }
  // Files that only drop put nothing back, whatever they drop; a drop before
  // what it makes again is how the dump tools write a table.
  for (const std::string_view script :
       {"DROP TABLE IF EXISTS `keep`;\n", "USE advx;\nDROP TABLE keep;\nDROP VIEW v;\n",
        "SET NAMES utf8mb4;\n(DROP TABLE t);\n", "DROP SCHEMA s CASCADE;\n",
        "FLUSH TABLES t; DROP TABLE t;\n"}) {
    expect_refused(std::string(script));
  }
  expect_refused(long_one + "DROP TABLE t;\n");
  expect_refused(maria_header + "DROP TABLE IF EXISTS t;\n");
  // Nor do files that only delete rows, change values, rename objects or
  // drop their parts, also under a dump tool's header and last line; the
  // refusal says what the file does.
  const std::string maria_end = "-- Dump completed on 2027-01-04  3:00:00\n";
  const struct {
    std::string script;
    BackupFamily family;
    std::string_view does;
  } removals[] = {
      {"DELETE FROM `t`;\n", BackupFamily::mysql, "delete rows (DELETE, TRUNCATE)"},
      {"TRUNCATE TABLE `t`;\n", BackupFamily::mysql, "delete rows (DELETE, TRUNCATE)"},
      {"TRUNCATE t;\n", BackupFamily::mysql, "delete rows (DELETE, TRUNCATE)"},
      {"DELETE FROM t WHERE 1=1;\n", BackupFamily::mysql, "delete rows (DELETE, TRUNCATE)"},
      {"SAVEPOINT s1; DELETE FROM t; ROLLBACK TO s1;\n", BackupFamily::mysql,
       "delete rows (DELETE, TRUNCATE)"},
      {"RENAME TABLE t TO t_gone;\nDROP TABLE t_gone;\n", BackupFamily::mysql,
       "drop objects (DROP) and rename objects (RENAME)"},
      {"UPDATE t SET v=NULL;\n", BackupFamily::mysql, "change values (UPDATE)"},
      {"ALTER TABLE t DROP COLUMN v;\n", BackupFamily::mysql,
       "drop parts of objects (ALTER ... DROP)"},
      {"DELETE FROM t;\nDROP TABLE u;\n", BackupFamily::mysql,
       "drop objects (DROP) and delete rows (DELETE, TRUNCATE)"},
      {maria_header + "DELETE FROM `t`;\n" + maria_end, BackupFamily::mysql,
       "delete rows (DELETE, TRUNCATE)"},
      {"DELETE FROM public.t;\n", BackupFamily::postgres, "delete rows (DELETE, TRUNCATE)"},
      {"TRUNCATE public.t;\n", BackupFamily::postgres, "delete rows (DELETE, TRUNCATE)"},
      {"ALTER TABLE public.t RENAME TO gone;\nDROP TABLE gone;\n", BackupFamily::postgres,
       "drop objects (DROP) and rename objects (RENAME)"},
      {"UPDATE t SET a = 1;\nDELETE FROM t;\nALTER TABLE t DROP COLUMN b, RENAME TO u;\n",
       BackupFamily::postgres,
       "delete rows (DELETE, TRUNCATE), change values (UPDATE), rename objects (RENAME) and drop "
       "parts of "
       "objects (ALTER ... DROP)"},
  };
  for (const auto& c : removals) {
    SCOPED_TRACE(c.script);
    write_bytes(path, c.script);
    const auto refused = check_restore_source(path, BackupFormat::plain, c.family, "X");
    ASSERT_FALSE(refused) << "taken as a backup";
    EXPECT_EQ(
        refused.error().message,
        fmt::format("This file holds only statements that {}, no objects or data to put back; it "
                    "holds no backup to restore into X, so nothing was restored.",
                    c.does));
  }
  // A whole dump of an empty database is still a backup, as is a file
  // that writes something beside what it takes away.
  for (const std::string& script :
       {maria_header + maria_end, std::string("DROP TABLE IF EXISTS t;\nCREATE TABLE t (a int);\n"),
        std::string("DELETE FROM t;\nINSERT INTO t VALUES (1);\n"),
        std::string("ALTER TABLE t DROP COLUMN b, ADD COLUMN c int;\n"),
        std::string("ALTER TABLE t ALTER COLUMN b SET DEFAULT 1;\n"),
        std::string("TRUNCATE t;\nLOAD DATA LOCAL INFILE 'x' INTO TABLE t;\n"),
        std::string("UPDATE t SET a = 1;\nREPLACE INTO t VALUES (1);\n")}) {
    SCOPED_TRACE(script);
    const auto taken = held(std::string(script));
    ASSERT_TRUE(taken) << taken.error().message;
  }
  // Statements like them that create or write something run as written, as
  // do the forms the dump tools write them in.
  for (const std::string& script : std::vector<std::string>{
           "SELECT pg_catalog.setval('public.s', 1, false);\n",
           "SELECT pg_catalog.lo_create('16385');\n",
           "SELECT pg_catalog.lowrite(0, '\\x41');\n",
           "COPY public.t (a) FROM stdin;\n1\n\\.\n",
           "GRANT SELECT ON t TO PUBLIC;\n",
           "COMMENT ON TABLE t IS 'x';\n",
           "WITH x AS (DELETE FROM t RETURNING *) SELECT * FROM x;\n",
           "EXPLAIN ANALYZE DELETE FROM t;\n",
           "EXPLAIN (ANALYZE, COSTS OFF) UPDATE t SET a = 1;\n",
           "ANALYZE DELETE FROM t;\n",
           "SET STATEMENT max_statement_time=1 FOR INSERT INTO t VALUES (1);\n",
           "PREPARE p AS INSERT INTO t VALUES (1);\nEXECUTE p;\n",
           "PREPARE s FROM 'INSERT INTO t VALUES (1)';\n",
           "SELECT * INTO t2 FROM t;\n",
           "LOAD DATA LOCAL INFILE 'x' INTO TABLE t;\n",
           "REPLACE INTO t VALUES (1);\n",
           "\\connect other\nCREATE TABLE t (a int);\n",
           "DELIMITER //\nCREATE PROCEDURE p() BEGIN SELECT 1; END //\n",
           "\xEF\xBB\xBFINSERT INTO t VALUES (1);\n",
           "/*!50001 CREATE ALGORITHM=UNDEFINED */\n/*!50001 VIEW v AS SELECT 1 */;\n",
           "SET PASSWORD FOR u = PASSWORD('x');\n",
           "SET DEFAULT ROLE r FOR u;\n",
           "ALTER TABLE t ADD b int;\n",
           "XA START 'x'; INSERT INTO t VALUES (1); XA END 'x';\n",
           long_one + "DROP TABLE t;\nCREATE TABLE t (a int);\n",
           maria_header + "DROP TABLE IF EXISTS t;\nCREATE TABLE t (a int);\n"}) {
    SCOPED_TRACE(script);
    const auto taken = held(script);
    ASSERT_TRUE(taken) << taken.error().message;
  }
}

TEST(RestoreSource, AScriptOfAnotherEngineOrOfNoSqlIsRefused) {
  TempFolder tmp;
  const std::string maria =
      "/*M!999999\\- enable the sandbox mode */ \n-- MariaDB dump 10.19-10.11.11-MariaDB\n--\n"
      "DROP TABLE IF EXISTS t;\nCREATE TABLE t (a int);\n";
  const std::string pg =
      "--\n-- PostgreSQL database dump\n--\n\nSET statement_timeout = 0;\nCREATE TABLE public.t (a "
      "integer);\n";
  struct Case {
    std::string name;
    std::string bytes;
    BackupFamily family;
    std::string refusal;  // empty: held
  };
  const Case cases[] = {
      {"a MariaDB dump into PostgreSQL", maria, BackupFamily::postgres,
       "This file is a MariaDB dump; it cannot be restored into X, so nothing was restored."},
      {"a MariaDB dump into MariaDB", maria, BackupFamily::mysql, ""},
      {"a MySQL dump into PostgreSQL",
       "-- MySQL dump 10.13  Distrib 8.0.36\nDROP TABLE t;\nCREATE TABLE t (a int);\n",
       BackupFamily::postgres, "This file is a MySQL dump; it cannot be restored into X"},
      {"a pg_dump script into MariaDB", pg, BackupFamily::mysql,
       "This file is a PostgreSQL dump; it cannot be restored"},
      {"a pg_dumpall script into MariaDB", "--\n-- PostgreSQL database cluster dump\n--\n",
       BackupFamily::mysql, "This file is a PostgreSQL cluster dump; it cannot be restored"},
      {"a pg_dump script into PostgreSQL", pg, BackupFamily::postgres, ""},
      // pg_dumpall drops and creates roles and databases and switches
      // between them: no restore into one database.
      {"a pg_dumpall script into PostgreSQL",
       "--\n-- PostgreSQL database cluster dump\n--\n\n\\restrict k1\n\nSET "
       "default_transaction_read_only = off;\n",
       BackupFamily::postgres,
       "This is a dump of a whole server (pg_dumpall): it creates roles and databases; restore it "
       "with psql outside "
       "Corvalith, or dump one database with pg_dump."},
      {"a connection export",
       "{\n  \"format\": \"corvalith-connections\",\n  \"version\": 1,\n  \"connections\": []\n}\n",
       BackupFamily::postgres,
       "This file is a Corvalith connection export, not a SQL script or a backup archive; it holds "
       "no backup"},
      {"a connection export on one line",
       R"({"format":"corvalith-connections","version":1,"connections":[]})", BackupFamily::mysql,
       "This file is a Corvalith connection export, not a SQL script"},
      {"an SQLite dump into PostgreSQL",
       "PRAGMA foreign_keys=OFF;\nBEGIN TRANSACTION;\nCREATE TABLE t(a);\n", BackupFamily::postgres,
       "This file is an SQLite dump; it cannot be restored"},
      {"a CSV file", "a,b\n1,2\n", BackupFamily::postgres,
       "This file is a CSV file, not a SQL script; it holds no backup"},
      {"a CSV file of one line", "id,name", BackupFamily::mysql,
       "This file is a CSV file, not a SQL script"},
      {"a line of prose with a comma", "hello world, just text\n", BackupFamily::postgres,
       "This file is text that begins with no SQL statement; it holds no backup"},
      {"a tab-separated line", "id\tname\n", BackupFamily::mysql,
       "This file is a CSV file, not a SQL script"},
      {"a CSV file with quoted names", "\"id\",\"name\"\n1,\"x\"\n", BackupFamily::mysql,
       "This file is a CSV file, not a SQL script"},
      {"a tab-separated file", "id\tname\n1\tx\n", BackupFamily::postgres,
       "This file is a CSV file, not a SQL script"},
      {"notes", "Restore this on Monday.\n", BackupFamily::postgres,
       "This file is text that begins with no SQL statement; it holds no backup"},
      {"a script", "-- notes, kept\n/* a, b */\ncreate table t (a int, b int);\n",
       BackupFamily::postgres, ""},
      {"a MariaDB script", "# made by hand\nDELIMITER ;;\nCREATE PROCEDURE p() BEGIN END;;\n",
       BackupFamily::mysql, ""},
      {"a conditional comment",
       "/*!40101 SET NAMES utf8 */;\n/*!50001 CREATE VIEW v AS SELECT 1 */;\n", BackupFamily::mysql,
       ""},
      {"a conditional setting alone", "/*!40101 SET NAMES utf8 */;\n", BackupFamily::mysql,
       "This file holds only session settings"},
      {"a client command", "\\connect other\n", BackupFamily::postgres, ""},
      // SQLite's own statements begin a script too.
      {"a pragma first", "PRAGMA foreign_keys=OFF;\nCREATE TABLE t2(a);\n", BackupFamily::sqlite,
       ""},
      {"a pragma alone", "PRAGMA user_version = 3;\n", BackupFamily::sqlite, ""},
      {"an attach first", "ATTACH DATABASE 'b.db' AS b;\nCREATE TABLE b.t(a);\n",
       BackupFamily::sqlite, ""},
      {"a detach first", "detach b;\ncreate table t(a);\n", BackupFamily::sqlite, ""},
      {"a pragma that only reads", "PRAGMA foreign_keys;\n", BackupFamily::sqlite,
       "This file holds only statements that set up the session"},
      {"a literal", "-- note\n'x';\nCREATE TABLE t (a int);\n", BackupFamily::postgres, ""},
      {"comments only", "-- nothing yet\n", BackupFamily::postgres,
       "This file holds no statements"},
      // Characters no statement is made of, and documents of other kinds.
      {"no-break spaces", "\xC2\xA0\xC2\xA0\n", BackupFamily::postgres,
       "This file is empty but for blank space"},
      {"an ideographic space", "\xE3\x80\x80", BackupFamily::mysql,
       "This file is empty but for blank space"},
      {"zero-width spaces", "\xE2\x80\x8B\xE2\x80\x8B\n", BackupFamily::postgres,
       "This file holds no statements"},
      {"two byte order marks", "\xEF\xBB\xBF\xEF\xBB\xBF", BackupFamily::postgres,
       "This file holds no statements"},
      {"a comment after two byte order marks", "\xEF\xBB\xBF\xEF\xBB\xBF-- x\n",
       BackupFamily::mysql, "This file holds no statements"},
      {"a JSON document", "{\"rows\": [1, 2]}\n", BackupFamily::postgres,
       "This file is a JSON document, not a SQL script; it holds no backup to restore into X."},
      {"a JSON array", " [\n  {\"a\": 1}\n]\n", BackupFamily::mysql,
       "This file is a JSON document, not a SQL script"},
      {"an XML document", "<?xml version=\"1.0\"?>\n<rows/>\n", BackupFamily::postgres,
       "This file is an XML document, not a SQL script; it holds no backup"},
      {"an XML document after a byte order mark", "\xEF\xBB\xBF<rows><r a=\"1\"/></rows>",
       BackupFamily::mysql, "This file is an XML document, not a SQL script"},
      {"a UTF-16 byte order mark", "\xFF\xFE", BackupFamily::postgres,
       "This file is UTF-16 text, not a SQL script"},
      // Format characters show nothing and start no statement either.
      {"a line separator", "\xE2\x80\xA8\n", BackupFamily::postgres, "This file "},
      {"a word joiner", "\xE2\x81\xA0", BackupFamily::postgres, "This file holds no statements"},
      {"a soft hyphen", "\xC2\xAD\n", BackupFamily::postgres, "This file holds no statements"},
      {"a Mongolian vowel separator", "\xE1\xA0\x8E", BackupFamily::mysql,
       "This file holds no statements"},
      {"all four", "\xE2\x80\xA8\xE2\x81\xA0\xC2\xAD\xE1\xA0\x8E\n", BackupFamily::postgres,
       "This file holds no statements"},
      {"marks of direction", "\xE2\x80\x8E\xE2\x80\x8F\xE2\x80\xAE\xE2\x81\xA6\xD8\x9C\n",
       BackupFamily::postgres, "This file holds no statements"},
      {"invisible operators", "\xE2\x81\xA1\xE2\x81\xA2\xE2\x81\xA4", BackupFamily::mysql,
       "This file holds no statements"},
      {"a PDF document", "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n1 0 obj\n<< /Type /Catalog >>\nendobj\n",
       BackupFamily::postgres,
       "This file is a PDF document, not a SQL script; it holds no backup to restore into X."},
      {"marks of direction and a tag character",
       "\xE2\x80\x8E\xE2\x80\x8F\xE2\x81\xA6\xE2\x81\xA9\xF3\xA0\x80\x81\xF3\xA0\x81\xBF\n",
       BackupFamily::postgres, "This file holds no statements"},
      {"a PDF document after a byte order mark", "\xEF\xBB\xBF%PDF-1.4\n1 0 obj\n",
       BackupFamily::postgres, "This file is a PDF document, not a SQL script"},
      {"a PDF document after blank lines", "\n\r\n  %PDF-1.7\n1 0 obj\n", BackupFamily::mysql,
       "This file is a PDF document, not a SQL script"},
      {"a bzip2 file", "BZh91AY&SY\x4e\xec\xe8\x36\xff\xff", BackupFamily::postgres,
       "This file is a bzip2-compressed file, not a SQL script or a backup archive; it holds no "
       "backup"},
      {"a zstd file", "\x28\xB5\x2F\xFD\x24\x06\x31\x41hello", BackupFamily::mysql,
       "This file is a zstd-compressed file, not a SQL script or a backup archive; it holds no "
       "backup"},
      {"an RTF document", "{\\rtf1\\ansi hello}\n", BackupFamily::postgres,
       "This file is an RTF document, not a SQL script; it holds no backup"},
      {"an HTML page after a comment", "<!-- saved page -->\n<!doctype HTML>\n<html></html>\n",
       BackupFamily::postgres,
       "This file is an HTML document, not a SQL script; it holds no backup"},
      {"an HTML page", "<!DOCTYPE html>\n<html><body>create table t (a int);</body></html>\n",
       BackupFamily::postgres,
       "This file is an HTML document, not a SQL script; it holds no backup"},
      {"an HTML page without its doctype", "\xEF\xBB\xBF\n<HTML lang=\"en\">\n<head>",
       BackupFamily::mysql, "This file is an HTML document, not a SQL script"},
      {"a head cut in its first word",
       "-- x\n" + std::string(5000, 'a') + ";\nCREATE TABLE t (a int);\n", BackupFamily::postgres,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = tmp.path() / "s.sql";
    write_bytes(path, c.bytes);
    const auto held = check_restore_source(path, BackupFormat::plain, c.family, "X");
    if (c.refusal.empty()) {
      EXPECT_TRUE(held) << held.error().message;
      continue;
    }
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().kind, ErrorKind::invalid_input);
    EXPECT_TRUE(held.error().message.starts_with(c.refusal)) << held.error().message;
  }
}

// A dump saved as UTF-16 (a Windows shell's redirect) is named as such
// with the way to restore it, not as a binary file; a gzip-compressed dump
// chosen as a script is named with the way to restore it.
TEST(RestoreSource, AUtf16OrGzipDumpIsNamedWithTheWayToRestoreIt) {
  TempFolder tmp;
  const std::string dump = "--\n-- PostgreSQL database dump\n--\n\nSET statement_timeout = 0;\nCREATE TABLE t (a int);\n";
  std::string little("\xFF\xFE", 2);
  std::string big("\xFE\xFF", 2);
  for (const char c : dump) {
    little += c;
    little += '\0';
    big += '\0';
    big += c;
  }
  for (const std::string* text : {&little, &big}) {
    const auto path = tmp.path() / "utf16.sql";
    write_bytes(path, *text);
    const auto held = check_restore_source(path, BackupFormat::plain, BackupFamily::postgres, "PostgreSQL");
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().message,
              "This file is UTF-16 text, not a SQL script; it holds no backup to restore into PostgreSQL.");
    ASSERT_TRUE(held.error().action);
    EXPECT_NE(held.error().action->find("iconv -f UTF-16 -t UTF-8"), std::string::npos);
  }
  // With no byte order mark, the NULs of every other byte tell it, and
  // which of its two orders it is.
  for (const auto& [text, order] : {std::pair{little.substr(2), std::string("little")},
                                    std::pair{big.substr(2), std::string("big")}}) {
    SCOPED_TRACE(order);
    const auto path = tmp.path() / "unmarked.sql";
    write_bytes(path, text);
    const auto held =
        check_restore_source(path, BackupFormat::plain, BackupFamily::postgres, "PostgreSQL");
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().message,
              "This file is UTF-16 text (" + order +
                  "-endian, with no byte order mark), not a SQL script; it holds no backup to "
                  "restore into PostgreSQL.");
    ASSERT_TRUE(held.error().action);
    EXPECT_NE(held.error().action->find(order == "little" ? "iconv -f UTF-16LE -t UTF-8"
                                                          : "iconv -f UTF-16BE -t UTF-8"),
              std::string::npos);
  }
  // A byte order mark before bytes of no UTF-16 text is no UTF-16 text.
  const auto pdf = tmp.path() / "bom.pdf";
  write_bytes(pdf, std::string("\xFF\xFE%PDF-1.4\n%\x00\x01\x02 obj\n", 20));
  const auto binary = check_restore_source(pdf, BackupFormat::plain, BackupFamily::postgres, "PostgreSQL");
  ASSERT_FALSE(binary);
  EXPECT_EQ(binary.error().message.find("UTF-16"), std::string::npos) << binary.error().message;
  const auto gz = tmp.path() / "dump.sql.gz";
  write_bytes(gz, gzipped(dump));
  const auto compressed = check_restore_source(gz, BackupFormat::plain, BackupFamily::postgres, "PostgreSQL");
  ASSERT_FALSE(compressed);
  EXPECT_NE(compressed.error().message.find("This file is a gzip-compressed PostgreSQL dump;"), std::string::npos)
      << compressed.error().message;
  ASSERT_TRUE(compressed.error().action);
  EXPECT_EQ(*compressed.error().action,
            "Decompress it first (gunzip -k " + gz.string() + "), then restore the .sql file it gives.");
}

// SQLite zeroes a rollback journal's header as it commits in its persist
// mode: the file is known by the name SQLite gives it.
TEST(RestoreSource, ARollbackJournalIsNamedByItsNameWhenItsHeaderIsZeroed) {
  TempFolder tmp;
  std::string zeroed(512, '\0');
  zeroed += std::string("\0\0\0\x02", 4) + "page bytes" + std::string(100, '\x07');
  struct Case {
    const char* name;
    std::string bytes;
    std::string says;
  };
  const Case cases[] = {
      {"shop.db-journal", zeroed, "This file is a SQLite rollback journal; it holds no backup to restore into X."},
      {"shop.db-journal.bin", zeroed, "This file is a binary file"},
      {"notes-journal", "create table t (a int);\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = tmp.path() / c.name;
    write_bytes(path, c.bytes);
    const auto held = check_restore_source(path, BackupFormat::file, BackupFamily::sqlite, "X");
    if (c.says.empty()) {
      const auto detected = detect_backup_format(path);
      ASSERT_TRUE(detected);
      EXPECT_TRUE(detected->no_backup.empty()) << detected->no_backup;
      continue;
    }
    ASSERT_FALSE(held);
    EXPECT_TRUE(held.error().message.starts_with(c.says)) << held.error().message;
    ASSERT_TRUE(held.error().action);
    if (std::string_view(c.name).ends_with("-journal")) {
      EXPECT_NE(held.error().action->find("not the -wal or -journal file"), std::string::npos) << *held.error().action;
    }
  }
}

TEST(DetectBackupFormat, AFolderMustHoldATocFile) {
  TempFolder tmp;
  std::filesystem::create_directories(tmp.path() / "dir" / "toc.dat");
  const auto fake = detect_backup_format(tmp.path() / "dir");
  ASSERT_FALSE(fake);
  EXPECT_EQ(fake.error().message,
            "This folder is not a pg_dump directory backup (it has no toc.dat).");
  // A toc.dat pg_restore cannot read leaves the user something to do.
  std::filesystem::create_directories(tmp.path() / "forged");
  write_bytes(tmp.path() / "forged" / "toc.dat", "table of contents\n");
  const auto forged = detect_backup_format(tmp.path() / "forged");
  ASSERT_FALSE(forged);
  EXPECT_EQ(forged.error().message,
            "This folder is not a pg_dump directory backup (its toc.dat is not one pg_dump wrote); nothing was "
            "restored.");
  ASSERT_TRUE(forged.error().action);
  EXPECT_NE(forged.error().action->find("Choose the folder that pg_dump --format=directory wrote"),
            std::string::npos);
  std::filesystem::create_directories(tmp.path() / "real");
  write_bytes(tmp.path() / "real" / "toc.dat", "PGDMP");
  EXPECT_EQ(detect_backup_format(tmp.path() / "real")->format, BackupFormat::directory);
  const auto missing = detect_backup_format(tmp.path() / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::storage);
  EXPECT_TRUE(missing.error().message.starts_with("Cannot read ")) << missing.error().message;
}

TEST(BackupOutput, APartialFileIsNamedHiddenBesideTheChosenPath) {
  TempFolder tmp;
  EXPECT_FALSE(partial_backup_path("/"));
  EXPECT_EQ(partial_backup_path("/a/..").error().message, "Choose a file name for the backup.");
  const auto partial = partial_backup_path(tmp.path() / "db.dump");
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->parent_path(), tmp.path());
  const std::string name = partial->filename().string();
  const std::string start = ".db.dump." + std::to_string(::getpid()) + "-";
  EXPECT_TRUE(name.starts_with(start)) << name;
  EXPECT_TRUE(name.ends_with(".partial")) << name;

  write_bytes(*partial, "data");
  remove_output_path(*partial);
  EXPECT_FALSE(std::filesystem::exists(*partial));
}

TEST(BackupOutput, AFolderCountsTheEntriesDirectlyInside) {
  TempFolder tmp;
  const auto dir = tmp.path() / "d";
  std::filesystem::create_directories(dir / "sub");
  write_bytes(dir / "a", "123");
  write_bytes(dir / "b", "4567");
  write_bytes(dir / "sub" / "deep", std::string(1000, 'x'));
  struct stat sub {};
  ASSERT_EQ(::stat((dir / "sub").c_str(), &sub), 0);
  // The sub-folder counts with its own entry size, not with its content.
  EXPECT_EQ(backup_output_size(dir), 7u + static_cast<std::uint64_t>(sub.st_size));
  EXPECT_EQ(backup_output_size(tmp.path() / "missing"), 0u);
  remove_output_path(dir);
  EXPECT_FALSE(std::filesystem::exists(dir));
}

}  // namespace
}  // namespace cv::backup
