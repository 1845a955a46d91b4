#include "core/backup/backup_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <limits>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <zlib.h>

#include "core/backup/dump_end.hpp"
#include "core/backup/script_guard.hpp"
#include "core/catalogue.hpp"
#include "core/cli/find_cli.hpp"
#include "core/dialect/white_space.hpp"
#include "core/fs/user_file.hpp"
#include "core/sql/tokenizer.hpp"
#include "core/text.hpp"
#include "core/url/percent.hpp"
#include "core/utf8.hpp"

namespace cv::backup {
namespace {

constexpr std::array<BackupFormat, 4> kPostgresFormats = {
    BackupFormat::custom, BackupFormat::plain, BackupFormat::directory, BackupFormat::tar};
constexpr std::array<BackupFormat, 1> kMysqlFormats = {BackupFormat::plain};
constexpr std::array<BackupFormat, 1> kMongoFormats = {BackupFormat::archive};
constexpr std::array<BackupFormat, 1> kSqliteFormats = {BackupFormat::file};

constexpr std::array<BackupTool, 3> kPostgresTools = {BackupTool::pg_dump, BackupTool::pg_restore,
                                                      BackupTool::psql};
constexpr std::array<BackupTool, 2> kMysqlTools = {BackupTool::mysqldump, BackupTool::mysql};
constexpr std::array<BackupTool, 2> kMongoTools = {BackupTool::mongodump,
                                                   BackupTool::mongorestore};

constexpr std::array<std::string_view, 1> kPgDumpFiles = {"pg_dump"};
constexpr std::array<std::string_view, 1> kPgRestoreFiles = {"pg_restore"};
constexpr std::array<std::string_view, 1> kPsqlFiles = {"psql"};
constexpr std::array<std::string_view, 2> kMysqldumpFiles = {"mysqldump", "mariadb-dump"};
constexpr std::array<std::string_view, 2> kMysqlFiles = {"mysql", "mariadb"};
constexpr std::array<std::string_view, 1> kMongodumpFiles = {"mongodump"};
constexpr std::array<std::string_view, 1> kMongorestoreFiles = {"mongorestore"};

std::string display(const std::filesystem::path& path) {
  return url::utf8_with_replacement(path.string());
}

std::string_view flavour(bool mariadb) { return mariadb ? "MariaDB" : "MySQL"; }

}  // namespace

std::string_view backup_family_name(BackupFamily family) {
  constexpr std::array<std::string_view, 4> names = {"postgres", "mysql", "mongodb", "sqlite"};
  return names[static_cast<std::size_t>(family)];
}

Result<BackupFamily> backup_family(EngineKind kind) {
  switch (kind) {
    case EngineKind::postgres:
    case EngineKind::greenplum:
      return BackupFamily::postgres;
    case EngineKind::mysql:
    case EngineKind::mariadb:
    case EngineKind::singlestore:
      return BackupFamily::mysql;
    case EngineKind::mongodb:
      return BackupFamily::mongodb;
    case EngineKind::sqlite:
      return BackupFamily::sqlite;
    default:
      return std::unexpected(AppError::unsupported(fmt::format(
          "Backup and restore are not available for {}.", engine_display_name(kind))));
  }
}

std::span<const BackupFormat> family_formats(BackupFamily family) {
  switch (family) {
    case BackupFamily::postgres: return kPostgresFormats;
    case BackupFamily::mysql: return kMysqlFormats;
    case BackupFamily::mongodb: return kMongoFormats;
    case BackupFamily::sqlite: return kSqliteFormats;
  }
  return {};
}

bool family_accepts(BackupFamily family, BackupFormat format) {
  for (BackupFormat f : family_formats(family)) {
    if (f == format) return true;
  }
  return false;
}

std::string_view backup_format_description(BackupFormat format) {
  switch (format) {
    case BackupFormat::custom: return "a PostgreSQL custom-format archive";
    case BackupFormat::plain: return "a SQL script";
    case BackupFormat::directory: return "a PostgreSQL directory-format backup";
    case BackupFormat::tar: return "a PostgreSQL tar archive";
    case BackupFormat::archive: return "a MongoDB archive";
    case BackupFormat::file: return "an SQLite database file";
  }
  return "";
}

std::string_view backup_tool_name(BackupTool tool) {
  return kBackupToolNames[static_cast<std::size_t>(tool)];
}

std::span<const std::string_view> backup_tool_file_names(BackupTool tool) {
  switch (tool) {
    case BackupTool::pg_dump: return kPgDumpFiles;
    case BackupTool::pg_restore: return kPgRestoreFiles;
    case BackupTool::psql: return kPsqlFiles;
    case BackupTool::mysqldump: return kMysqldumpFiles;
    case BackupTool::mysql: return kMysqlFiles;
    case BackupTool::mongodump: return kMongodumpFiles;
    case BackupTool::mongorestore: return kMongorestoreFiles;
  }
  return {};
}

std::string_view tool_install_hint(BackupTool tool) {
  switch (tool) {
    case BackupTool::pg_dump:
    case BackupTool::pg_restore:
    case BackupTool::psql:
      return "Install the PostgreSQL client tools (macOS: brew install libpq; Windows: the "
             "PostgreSQL installer; Linux: postgresql-client), or choose the program in "
             "Settings → Engines.";
    case BackupTool::mysqldump:
    case BackupTool::mysql:
      return "Install the MySQL or MariaDB client (macOS: brew install mysql-client or "
             "mariadb; Linux: mysql-client or mariadb-client), or choose the program in "
             "Settings → Engines.";
    case BackupTool::mongodump:
    case BackupTool::mongorestore:
      return "Install the MongoDB Database Tools (macOS: brew install "
             "mongodb/brew/mongodb-database-tools), or choose the program in Settings → "
             "Engines.";
  }
  return "";
}

std::span<const BackupTool> family_tools(BackupFamily family) {
  switch (family) {
    case BackupFamily::postgres: return kPostgresTools;
    case BackupFamily::mysql: return kMysqlTools;
    case BackupFamily::mongodb: return kMongoTools;
    case BackupFamily::sqlite: return {};
  }
  return {};
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_version_numbers(
    std::string_view line) {
  const auto word = cli::find_version_token(line);
  if (!word) return std::nullopt;
  std::optional<std::uint64_t> runs[2];
  int found = 0;
  bool major_overflow = false;
  bool minor_overflow = false;
  for (std::size_t i = 0; i < word->size() && found < 2;) {
    if ((*word)[i] < '0' || (*word)[i] > '9') {
      ++i;
      continue;
    }
    std::uint64_t value = 0;
    bool overflow = false;
    for (; i < word->size() && (*word)[i] >= '0' && (*word)[i] <= '9'; ++i) {
      value = value * 10 + static_cast<std::uint64_t>((*word)[i] - '0');
      if (value > 0xFFFFFFFFu) overflow = true, value = 0xFFFFFFFFu + 1ull;
    }
    (found == 0 ? major_overflow : minor_overflow) = overflow;
    runs[found++] = value;
  }
  if (!runs[0] || major_overflow) return std::nullopt;
  const std::uint32_t minor =
      runs[1] && !minor_overflow ? static_cast<std::uint32_t>(*runs[1]) : 0;
  return std::pair{static_cast<std::uint32_t>(*runs[0]), minor};
}

std::optional<ToolVersion> parse_tool_version(std::string_view text) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!trim_unicode_white_space(line).empty()) {
      if (auto numbers = parse_version_numbers(line)) {
        return ToolVersion{std::string(*cli::find_version_token(line)), numbers->first,
                           numbers->second, line.find("MariaDB") != std::string_view::npos};
      }
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return std::nullopt;
}

std::optional<ServerVersion> parse_server_version(std::string_view text) {
  std::string_view numbers_text = text;
  constexpr std::string_view kPg = "(PostgreSQL ";
  if (const std::size_t at = text.find(kPg); at != std::string_view::npos) {
    numbers_text = text.substr(at + kPg.size());
  }
  const auto numbers = parse_version_numbers(numbers_text);
  if (!numbers) return std::nullopt;
  return ServerVersion{numbers->first, numbers->second,
                       text.find("MariaDB") != std::string_view::npos,
                       text.starts_with("SingleStore")};
}

std::optional<std::string> client_tool_advice(BackupTool tool, const ToolVersion& version,
                                              const std::optional<ServerVersion>& server) {
  if (!server) return std::nullopt;
  const std::string_view name = backup_tool_name(tool);
  const std::string& word = version.word;
  const std::uint32_t smaj = server->major;
  const std::uint32_t smin = server->minor;
  switch (tool) {
    case BackupTool::pg_dump:
      if (version.major < smaj) {
        return fmt::format(
            "{} {} is older than the server (PostgreSQL {}): pg_dump refuses to back up newer "
            "servers. Install the PostgreSQL {} client tools or choose a newer {} in Settings → "
            "Engines.",
            name, word, smaj, smaj, name);
      }
      return std::nullopt;
    case BackupTool::pg_restore:
    case BackupTool::psql:
      if (version.major < smaj) {
        return fmt::format(
            "{} {} is older than the server (PostgreSQL {}); backups made by a newer pg_dump "
            "may not restore.",
            name, word, smaj);
      }
      if (tool == BackupTool::pg_restore && version.major >= 17 && smaj <= 16) {
        return fmt::format(
            "{} {} sets transaction_timeout, which PostgreSQL {} does not have, so restores "
            "fail. Install client tools from PostgreSQL {} to 16 or choose them in Settings → "
            "Engines.",
            name, word, smaj, smaj);
      }
      return std::nullopt;
    case BackupTool::mysqldump:
    case BackupTool::mysql:
      if (server->is_singlestore) {
        if (version.mariadb || version.major > 8) {
          return fmt::format(
              "SingleStore logs clients in with mysql_native_password, which {} {} lacks. If it "
              "fails, install a MySQL 8 client (macOS: brew install mysql-client@8.4) or choose "
              "it in Settings → Engines.",
              name, word);
        }
        return std::nullopt;
      }
      if (version.mariadb != server->is_mariadb) {
        return fmt::format(
            "{} is the {} client but the server is {}. If it fails, install the {} client tools "
            "or choose them in Settings → Engines.",
            name, flavour(version.mariadb), flavour(server->is_mariadb),
            flavour(server->is_mariadb));
      }
      if (tool == BackupTool::mysqldump && !version.mariadb) {
        if (version.major > smaj) {
          return fmt::format(
              "{} {} is newer than the server (MySQL {}.{}) and may ask it for things it does "
              "not have. If it fails, install the MySQL {}.{} client (macOS: brew install "
              "mysql-client@{}.{}) or choose it in Settings → Engines.",
              name, word, smaj, smin, smaj, smin, smaj, smin);
        }
        if (version.major < smaj) {
          return fmt::format(
              "{} {} is older than the server (MySQL {}.{}); objects new in that version may "
              "be missing.",
              name, word, smaj, smin);
        }
      }
      return std::nullopt;
    case BackupTool::mongodump:
    case BackupTool::mongorestore:
      return std::nullopt;
  }
  return std::nullopt;
}

Result<void> check_dump_object_name(std::string_view name, std::string_view label) {
  bool ok = name.size() <= 512 && !trim_unicode_white_space(name).empty() && name[0] != '-';
  for (std::size_t i = 0; ok && i < name.size(); ++i) {
    const auto byte = static_cast<unsigned char>(name[i]);
    if (byte < 0x20 || byte == 0x7F) ok = false;
    // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
    if (byte == 0xC2 && i + 1 < name.size()) {
      const auto next = static_cast<unsigned char>(name[i + 1]);
      if (next >= 0x80 && next <= 0x9F) ok = false;
    }
  }
  if (ok) return {};
  return std::unexpected(AppError::invalid_input(fmt::format("{} `{}` is not valid.", label, name)));
}

namespace {

DetectedFormat detect_uncompressed(std::string_view bytes) {
  if (bytes.starts_with("\x6D\xE2\x99\x81")) return DetectedFormat{BackupFormat::archive, false};
  if (bytes.size() >= 262 && bytes.substr(257, 5) == "ustar") {
    return DetectedFormat{BackupFormat::tar, false};
  }
  return DetectedFormat{BackupFormat::plain, false};
}

struct FileHead;
DetectedFormat classify_head(const FileHead& head, bool nested);

}  // namespace

namespace {

// The lines of `text`, each without its line break and trailing blanks.
std::vector<std::string_view> head_lines(std::string_view text, std::size_t most) {
  std::vector<std::string_view> out;
  while (!text.empty() && out.size() < most) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

constexpr std::string_view kClusterDump = "a PostgreSQL cluster dump";

struct DumpHeader {
  std::string_view line;
  bool prefix;
  BackupFamily family;
  std::string_view what;
};
// The first lines each dump tool writes (a newer mariadb-dump puts its
// sandbox line first; sqlite3's .dump opens with two fixed lines).
constexpr DumpHeader kDumpHeaders[] = {
    {"-- PostgreSQL database dump", false, BackupFamily::postgres, "a PostgreSQL dump"},
    {"-- PostgreSQL database cluster dump", false, BackupFamily::postgres, kClusterDump},
    {"-- MariaDB dump ", true, BackupFamily::mysql, "a MariaDB dump"},
    {"-- MySQL dump ", true, BackupFamily::mysql, "a MySQL dump"},
};

// The words a statement or a client command of the SQL engines' scripts
// begins with, upper case.
constexpr std::string_view kStatementWords[] = {
    "ABORT", "ALTER", "ANALYSE", "ANALYZE", "ATTACH", "BACKUP", "BEGIN", "BINLOG", "CACHE", "CALL", "CHANGE",
    "CHARSET", "CHECK", "CHECKPOINT", "CHECKSUM", "CLEAR", "CLOSE", "CLUSTER", "COMMENT", "COMMIT",
    "CONNECT", "COPY", "CREATE", "DEALLOCATE", "DECLARE", "DELETE", "DELIMITER", "DESC", "DESCRIBE",
    "DETACH", "DISCARD", "DO", "DROP", "EDIT", "EGO", "END", "EXECUTE", "EXIT", "EXPLAIN", "FETCH", "FLUSH", "GET",
    "GO", "GRANT", "HANDLER", "HELP", "IMPORT", "INSERT", "INSTALL", "KILL", "LISTEN", "LOAD", "LOCK",
    "MERGE", "MOVE", "NOPAGER", "NOTEE", "NOTIFY", "NOWARNING", "OPTIMIZE", "PAGER", "PRAGMA", "PREPARE", "PRINT",
    "PROMPT", "PURGE", "QUIT", "REASSIGN", "REFRESH", "REHASH", "REINDEX", "RELEASE", "RENAME", "REPAIR",
    "REPLACE", "RESET", "RESIGNAL", "REVOKE", "ROLLBACK", "SAVEPOINT", "SECURITY", "SELECT", "SET",
    "SHOW", "SHUTDOWN", "SIGNAL", "SOURCE", "START", "STATUS", "STOP", "SYSTEM", "TABLE", "TEE",
    "TRUNCATE", "UNINSTALL", "UNLISTEN", "UNLOCK", "UPDATE", "USE", "VACUUM", "VALUES", "WARNINGS",
    "WITH", "XA",
};

bool is_statement_word(std::string_view word) {
  if (word.size() > 16) return false;
  std::string upper(word);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return std::ranges::find(kStatementWords, std::string_view(upper)) != std::end(kStatementWords);
}

constexpr std::string_view kConnectionExport = "a Corvalith connection export, not a SQL script or a backup archive";
constexpr std::string_view kCsv = "a CSV file, not a SQL script";
constexpr std::string_view kUtf16Text = "UTF-16 text, not a SQL script";
constexpr std::string_view kUtf16LittleText =
    "UTF-16 text (little-endian, with no byte order mark), not a SQL script";
constexpr std::string_view kUtf16BigText =
    "UTF-16 text (big-endian, with no byte order mark), not a SQL script";

constexpr std::string_view kBinaryFile = "a binary file, not a SQL script or a backup archive";
constexpr std::string_view kUnnamedDoubleByte =
    "a SQL script only when read in a double-byte character set such as cp932, sjis, gbk or big5, "
    "whose characters may end in a quote or backslash byte, and it does not name its character set "
    "(it has no SET NAMES at its start)";

enum class ScriptStart : std::uint8_t { statement, quoted, other, unknown, json, xml, html, rtf, utf16, binary };

// Whether `rest` starts with a byte that begins no UTF-8 character, or one
// whose sequence breaks off: no statement begins so, in any encoding a
// server reads. A sequence the head cuts short is left undecided.
bool starts_with_broken_utf8(std::string_view rest) {
  const auto lead_byte = static_cast<unsigned char>(rest[0]);
  if (lead_byte < 0x80) return false;
  const Utf8Lead lead = utf8_lead(lead_byte);
  if (lead.length == 0) return true;
  for (std::size_t k = 1; k < lead.length && k < rest.size(); ++k) {
    const auto byte = static_cast<unsigned char>(rest[k]);
    if (k == 1 ? byte < lead.lower || byte > lead.upper : (byte & 0xC0) != 0x80) return true;
  }
  return false;
}

// The length of the character at the start of `rest` when it is one that
// shows nothing and starts no statement: a byte order mark, a zero-width
// or no-break space, another Unicode space, a format character (a soft
// hyphen, a mark of writing direction, an invisible operator); else 0.
std::size_t invisible_at(std::string_view rest) {
  constexpr std::string_view kInvisible[] = {
      "\xEF\xBB\xBF", "\xC2\xA0",     "\xC2\x85",     "\xC2\xAD",     "\xD8\x9C",
      "\xE1\x9A\x80", "\xE1\xA0\x8E", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (const std::string_view mark : kInvisible) {
    if (rest.starts_with(mark)) return mark.size();
  }
  // U+E0000 to U+E007F, the tag characters.
  if (rest.size() >= 4 && rest.starts_with("\xF3\xA0") &&
      (static_cast<unsigned char>(rest[2]) == 0x80 || static_cast<unsigned char>(rest[2]) == 0x81) &&
      static_cast<unsigned char>(rest[3]) >= 0x80 && static_cast<unsigned char>(rest[3]) <= 0xBF) {
    return 4;
  }
  if (rest.size() < 3 || static_cast<unsigned char>(rest[0]) != 0xE2) return 0;
  const auto second = static_cast<unsigned char>(rest[1]);
  const auto third = static_cast<unsigned char>(rest[2]);
  // U+2000 to U+200F (spaces, zero-width characters, direction marks),
  // U+2028 to U+202E (line and paragraph separators, embeddings).
  if (second == 0x80 && ((third >= 0x80 && third <= 0x8F) || (third >= 0xA8 && third <= 0xAE)))
    return 3;
  // U+2060 to U+2064 and U+2066 to U+206F (word joiner, invisible
  // operators, isolates and the deprecated format characters).
  if (second == 0x81 && third >= 0xA0 && third <= 0xAF && third != 0xA5) return 3;
  return 0;
}

// Whether the first thing after the comments and blank space of `text`
// (the head of a file) is a statement, a quoted name, a word no
// statement begins with, or the start of a JSON, XML or HTML document (or
// UTF-16 text); unknown when the head holds only comments or ends inside
// that first word. Byte order marks, Unicode spaces and format
// characters count as blank.
ScriptStart script_start(std::string_view text) {
  if (text.starts_with("\xFF\xFE") || text.starts_with("\xFE\xFF")) return ScriptStart::utf16;
  std::size_t at = 0;
  while (at < text.size()) {
    const char c = text[at];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f') {
      ++at;
    } else if (const std::size_t invisible = invisible_at(text.substr(at)); invisible > 0) {
      at += invisible;
    } else if (text.substr(at).starts_with("--") || c == '#') {
      const std::size_t end = text.find('\n', at);
      if (end == std::string_view::npos) return ScriptStart::unknown;
      at = end + 1;
    } else if (text.substr(at).starts_with("/*") && !text.substr(at).starts_with("/*!") &&
               !text.substr(at).starts_with("/*M!")) {
      const std::size_t end = text.find("*/", at + 2);
      if (end == std::string_view::npos) return ScriptStart::unknown;
      at = end + 2;
    } else {
      break;
    }
  }
  if (at >= text.size()) return ScriptStart::unknown;
  const std::string_view rest = text.substr(at);
  // Only a plain word is judged: what a statement can begin with besides
  // one (a literal, a client command, a conditional comment) is left to
  // the tool.
  const auto word_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  if (starts_with_broken_utf8(rest)) return ScriptStart::binary;
  // No statement begins as a JSON, XML, HTML or RTF document does.
  if (rest.starts_with("{\\rtf")) return ScriptStart::rtf;
  if (rest[0] == '{' || rest[0] == '[') return ScriptStart::json;
  if (rest[0] == '<') {
    // A page's comments and blank space before its first tag.
    std::size_t from = 0;
    while (rest.substr(from).starts_with("<!--")) {
      const std::size_t end = rest.find("-->", from + 4);
      if (end == std::string_view::npos) break;
      from = rest.find_first_not_of(" \t\r\n\f", end + 3);
      if (from == std::string_view::npos || rest[from] != '<') {
        from = 0;
        break;
      }
    }
    std::string tag;
    for (std::size_t k = from + 1; k < rest.size() && tag.size() < 14; ++k) {
      tag += static_cast<char>(std::tolower(static_cast<unsigned char>(rest[k])));
    }
    const bool html =
        tag.starts_with("!doctype html") ||
        (tag.starts_with("html") &&
         (tag.size() == 4 || tag[4] == '>' || std::isspace(static_cast<unsigned char>(tag[4]))));
    return html ? ScriptStart::html : ScriptStart::xml;
  }
  if (!word_char(rest[0])) return rest[0] == '"' ? ScriptStart::quoted : ScriptStart::statement;
  std::size_t end = 0;
  while (end < rest.size() && word_char(rest[end])) ++end;
  if (end == rest.size()) return ScriptStart::unknown;
  return is_statement_word(rest.substr(0, end)) ? ScriptStart::statement : ScriptStart::other;
}

// Whether a lone line is a row of values: tab-separated, or commas with no
// value beginning or ending in blank space, as a header line ("id,name")
// is and a sentence ("hello world, just text") is not.
bool lone_line_of_values(std::string_view line) {
  if (line.find('\t') != std::string_view::npos) return true;
  if (line.find(',') == std::string_view::npos) return false;
  for (std::size_t from = 0;;) {
    const std::size_t end = line.find(',', from);
    const std::string_view value = line.substr(from, end == std::string_view::npos ? end : end - from);
    if (!value.empty() && (std::isspace(static_cast<unsigned char>(value.front())) ||
                           std::isspace(static_cast<unsigned char>(value.back())))) {
      return false;
    }
    if (end == std::string_view::npos) return true;
    from = end + 1;
  }
}

// Rows of values: the first two lines hold the same number, at least one,
// of commas, or of tabs.
bool looks_like_csv(std::string_view text) {
  const std::vector<std::string_view> lines = head_lines(text, 2);
  if (lines.size() < 2) return lines.size() == 1 && lone_line_of_values(lines[0]);
  for (const char separator : {',', '\t'}) {
    const auto first = std::ranges::count(lines[0], separator);
    if (first > 0 && first == std::ranges::count(lines[1], separator)) return true;
  }
  return false;
}

// Whether `text` opens as the connection export file does: a JSON object
// whose first member is its "format" name.
bool is_connection_export(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r\n";
  const auto skip = [&](std::string_view rest) {
    const std::size_t at = rest.find_first_not_of(kBlank);
    return at == std::string_view::npos ? std::string_view() : rest.substr(at);
  };
  std::string_view rest = skip(text);
  if (!rest.starts_with('{')) return false;
  rest = skip(rest.substr(1));
  if (!rest.starts_with("\"format\"")) return false;
  rest = skip(rest.substr(8));
  if (!rest.starts_with(':')) return false;
  return skip(rest.substr(1)).starts_with("\"corvalith-connections\"");
}

// What a text file is: the dump of a family's tool, a script, or no SQL.
void classify_script(std::string_view bytes, DetectedFormat& found) {
  const std::vector<std::string_view> first = head_lines(bytes, 8);
  for (const std::string_view line : first) {
    for (const DumpHeader& header : kDumpHeaders) {
      if (header.prefix ? line.starts_with(header.line) : line == header.line) {
        found.dumped_from = header.family;
        found.dump = header.what;
        return;
      }
    }
  }
  if (first.size() >= 2 && first[0] == "PRAGMA foreign_keys=OFF;" && first[1] == "BEGIN TRANSACTION;") {
    found.dumped_from = BackupFamily::sqlite;
    found.dump = "an SQLite dump";
    return;
  }
  if (is_connection_export(bytes)) {
    found.no_backup = kConnectionExport;
    return;
  }
  // A PDF reader looks for its mark past what comes before it.
  std::string_view lead = bytes;
  while (!lead.empty()) {
    if (const std::size_t invisible = invisible_at(lead); invisible > 0) {
      lead.remove_prefix(invisible);
    } else if (lead[0] == ' ' || lead[0] == '\t' || lead[0] == '\r' || lead[0] == '\n' || lead[0] == '\f') {
      lead.remove_prefix(1);
    } else {
      break;
    }
  }
  if (lead.starts_with("%PDF-")) {
    found.no_backup = "a PDF document, not a SQL script";
    return;
  }
  const ScriptStart start = script_start(bytes);
  const bool csv = looks_like_csv(bytes);
  if (start == ScriptStart::json) {
    found.no_backup = "a JSON document, not a SQL script";
  } else if (start == ScriptStart::html) {
    found.no_backup = "an HTML document, not a SQL script";
  } else if (start == ScriptStart::rtf) {
    found.no_backup = "an RTF document, not a SQL script";
  } else if (start == ScriptStart::xml) {
    found.no_backup = "an XML document, not a SQL script";
  } else if (start == ScriptStart::utf16) {
    found.no_backup = kUtf16Text;
  } else if (start == ScriptStart::binary) {
    found.no_backup = kBinaryFile;
  } else if (start == ScriptStart::other) {
    found.no_backup = csv ? kCsv : "text that begins with no SQL statement";
  } else if (start == ScriptStart::quoted && csv) {
    found.no_backup = kCsv;
  }
}

struct FileHead {
  std::string bytes;
  std::uint64_t size = 0;
};

// The first `most` bytes of a file and its size.
Result<FileHead> read_start(const std::filesystem::path& path, std::size_t most) {
  auto file = open_user_file_for_reading(path.string());
  if (!file) return std::unexpected(std::move(file.error()));
  const int fd = file->fd();
  FileHead head;
  struct stat info {};
  if (::fstat(fd, &info) == 0) head.size = static_cast<std::uint64_t>(info.st_size);
  head.bytes.resize(most);
  std::size_t got = 0;
  while (got < most) {
    const ssize_t n = ::read(fd, head.bytes.data() + got, most - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return std::unexpected(AppError::storage(
          fmt::format("Cannot read {}: {}", display(path), std::strerror(errno))));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  head.bytes.resize(got);
  return head;
}

// The first 4 KiB of a file and its size.
Result<FileHead> read_head(const std::filesystem::path& path) { return read_start(path, 4096); }

constexpr std::string_view kSqliteWal = "a SQLite write-ahead log";
constexpr std::string_view kSqliteJournal = "a SQLite rollback journal";
constexpr std::string_view kBzip2 = "a bzip2-compressed file, not a SQL script or a backup archive";
constexpr std::string_view kZstd = "a zstd-compressed file, not a SQL script or a backup archive";
constexpr std::string_view kXz = "an xz-compressed file, not a SQL script or a backup archive";
constexpr std::string_view kZip = "a zip archive, not a SQL script or a backup archive";
constexpr std::string_view k7Zip = "a 7-Zip archive, not a SQL script or a backup archive";
constexpr std::string_view kElfProgram = "a program, not a SQL script or a backup archive";
constexpr std::string_view kShellScript = "a shell script, not a SQL script or a backup archive";
constexpr std::string_view kPythonScript = "a Python script, not a SQL script or a backup archive";
constexpr std::string_view kPerlScript = "a Perl script, not a SQL script or a backup archive";
constexpr std::string_view kRubyScript = "a Ruby script, not a SQL script or a backup archive";
constexpr std::string_view kJavaScript = "a JavaScript program, not a SQL script or a backup archive";
constexpr std::string_view kPhpScript = "a PHP script, not a SQL script or a backup archive";
constexpr std::string_view kOtherScript = "a script of another program, not a SQL script or a backup archive";
constexpr std::string_view kRunProgram =
    "It is a program, not a backup: if it makes the backup, run it in a terminal, then choose what it wrote: "
    "{choice}.";
constexpr std::string_view kDuckdbFile = "a DuckDB database file, not a SQL script or a backup archive";
constexpr std::string_view kParquet = "a Parquet file, not a SQL script or a backup archive";
constexpr std::string_view kSqlServerBackup = "a SQL Server backup (.bak), not a SQL script or a backup archive";
constexpr std::string_view kRedisRdb = "a Redis database file (RDB), not a SQL script or a backup archive";
constexpr std::string_view kTarWithoutToc = "a tar archive that holds no PostgreSQL backup (it has no toc.dat)";
constexpr std::string_view kTarForeignToc =
    "a tar archive that holds no PostgreSQL backup (its toc.dat is not one pg_dump wrote)";

// Kinds of file a user picks by mistake, by their first bytes, are named
// by what they are.
struct KnownKind {
  std::string_view mark;
  std::string_view what;
};
constexpr KnownKind kKnownKinds[] = {
    {"\x89PNG\r\n\x1A\n", "a PNG image, not a SQL script or a backup archive"},
    {"\xFF\xD8\xFF", "a JPEG image, not a SQL script or a backup archive"},
    {"GIF87a", "a GIF image, not a SQL script or a backup archive"},
    {"GIF89a", "a GIF image, not a SQL script or a backup archive"},
    {"PK\x03\x04", kZip},
    {"PK\x05\x06", "an empty zip archive, not a SQL script or a backup archive"},
    {"7z\xBC\xAF\x27\x1C", k7Zip},
    {"\xFD" "7zXZ", kXz},
    {"\x7F" "ELF", kElfProgram},
    {"PAR1", kParquet},
};

// How `bytes` are UTF-16 text (a shell on Windows writes a redirected dump
// so), by a byte order mark or, with none, by the NULs of every other
// byte: most of the first characters in the range of Latin letters, their
// other byte zero.
enum class Utf16 : std::uint8_t { none, marked, little, big };
Utf16 utf16_text(std::string_view bytes) {
  const auto narrow_share = [&](std::size_t from, bool little) {
    std::size_t units = 0;
    std::size_t narrow = 0;
    for (std::size_t at = from; at + 1 < bytes.size() && units < 1024; at += 2, ++units) {
      const unsigned char high = static_cast<unsigned char>(little ? bytes[at + 1] : bytes[at]);
      const unsigned char low = static_cast<unsigned char>(little ? bytes[at] : bytes[at + 1]);
      if (high == 0 && low != 0) ++narrow;
    }
    return std::pair{units, narrow};
  };
  const bool little = bytes.starts_with("\xFF\xFE");
  if (little || bytes.starts_with("\xFE\xFF")) {
    const auto [units, narrow] = narrow_share(2, little);
    return units > 0 && narrow * 10 >= units * 9 ? Utf16::marked : Utf16::none;
  }
  // Unmarked, it takes more characters to tell from binary bytes.
  for (const bool order : {true, false}) {
    const auto [units, narrow] = narrow_share(0, order);
    if (units >= 8 && narrow * 10 >= units * 9) return order ? Utf16::little : Utf16::big;
  }
  return Utf16::none;
}

constexpr std::array kDoubleBytes{MysqlCharset::sjis, MysqlCharset::gbk, MysqlCharset::big5};

// Whether `bytes` hold a control byte no text holds (blank space aside),
// as an image or a program does in its first bytes. A Ctrl-Z ending a
// whole file (`whole`) is the end mark of old DOS text. Inside a quoted
// value they are a script's own: mysqldump writes a binary value's bytes
// raw but for NUL, quotes, backslash, line ends and Ctrl-Z, and its
// header, which says so, may be left out (--skip-comments, --compact).
// In a double-byte set (`read_as`) a value's quote ends where that set's
// characters say.
bool holds_control_bytes(std::string_view bytes, bool whole, MysqlCharset read_as) {
  const auto stray = [](unsigned char c) {
    return (c < 0x20 && c != '\t' && c != '\n' && c != '\v' && c != '\f' && c != '\r') || c == 0x7F;
  };
  char quote = 0;  // the quote of the value being read, if any
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char ch = bytes[i];
    if (quote != 0) {
      // A character's second byte may be a backslash or the quote itself.
      if (mysql_lead_byte(read_as, static_cast<unsigned char>(ch)) || (ch == '\\' && quote != '`')) {
        ++i;
      } else if (ch == quote) {
        quote = 0;
      }
      continue;
    }
    if (ch == '\'' || ch == '"' || ch == '`') {
      quote = ch;
      continue;
    }
    const std::string_view rest = bytes.substr(i);
    if (rest.starts_with("-- ") || rest.starts_with("--\t") || ch == '#') {
      // A comment's quote opens no value; its bytes are checked as text.
      const std::size_t end = rest.find('\n');
      for (std::size_t k = 0; k < std::min(end, rest.size()); ++k) {
        if (stray(static_cast<unsigned char>(rest[k]))) return true;
      }
      if (end == std::string_view::npos) return false;
      i += end;
      continue;
    }
    const auto c = static_cast<unsigned char>(ch);
    if (c == 0x1A && whole && i + 1 == bytes.size()) continue;
    if (stray(c)) return true;
  }
  return false;
}

constexpr std::string_view kNoStatements = "only comments, blank space or semicolons";

// Whether `bytes` (a whole file) hold nothing a server would run: a byte
// order mark, blank space, semicolons and comments (an executable comment
// is a statement). A comment left open counts as a statement: the tool
// says what it makes of it.
bool holds_no_statement(std::string_view bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::string_view rest = bytes.substr(at);
    const char c = rest.front();
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v' || c == ';') {
      ++at;
    } else if (const std::size_t invisible = invisible_at(rest); invisible > 0) {
      at += invisible;
    } else if (rest.starts_with("--") || c == '#') {
      const std::size_t end = rest.find('\n');
      at = end == std::string_view::npos ? bytes.size() : at + end + 1;
    } else if (rest.starts_with("/*") && !rest.starts_with("/*!") && !rest.starts_with("/*M!")) {
      const std::size_t end = rest.find("*/", 2);
      if (end == std::string_view::npos) return false;
      at += end + 2;
    } else {
      return false;
    }
  }
  return true;
}

constexpr std::string_view kOnlySettings = "only session settings (SET statements), no objects or data";
constexpr std::string_view kOnlySessionStatements =
    "only statements that set up the session or a transaction (SET, BEGIN, COMMIT, LOCK, USE, a SELECT of "
    "constants and the like), no objects or data";
// What a file whose only writes take away holds, by what they take: each
// bit of a RemovalKind mask names one kind, and the text names them all.
enum RemovalKind : unsigned {
  kDropsObjects = 1,
  kDeletesRows = 2,
  kChangesValues = 4,
  kRenamesObjects = 8,
  kDropsParts = 16,
};
constexpr unsigned kRemovalKindsEnd = 32;

// The text for each mask of RemovalKind bits, built once.
const std::array<std::string, kRemovalKindsEnd>& removal_texts() {
  static const std::array<std::string, kRemovalKindsEnd> texts = [] {
    static constexpr std::pair<unsigned, std::string_view> kWords[] = {
        {kDropsObjects, "drop objects (DROP)"},
        {kDeletesRows, "delete rows (DELETE, TRUNCATE)"},
        {kChangesValues, "change values (UPDATE)"},
        {kRenamesObjects, "rename objects (RENAME)"},
        {kDropsParts, "drop parts of objects (ALTER ... DROP)"}};
    std::array<std::string, kRemovalKindsEnd> out;
    for (unsigned mask = 1; mask < kRemovalKindsEnd; ++mask) {
      std::vector<std::string_view> named;
      for (const auto& [bit, words] : kWords) {
        if ((mask & bit) != 0) named.push_back(words);
      }
      std::string joined;
      for (std::size_t i = 0; i < named.size(); ++i) {
        joined += i == 0 ? "" : i + 1 == named.size() ? " and " : ", ";
        joined += named[i];
      }
      out[mask] = fmt::format("only statements that {}, no objects or data to put back", joined);
    }
    return out;
  }();
  return texts;
}

std::string_view removals_text(unsigned kinds) { return removal_texts()[kinds % kRemovalKindsEnd]; }

// Whether `no_backup` is one of removals_text's.
bool is_removals_text(std::string_view no_backup) {
  const auto& texts = removal_texts();
  return std::find(texts.begin() + 1, texts.end(), no_backup) != texts.end();
}

// A word's text without the characters that show nothing before it (a
// byte order mark, a no-break space), which a server reads past.
std::string_view word_text(std::string_view bytes, const Token& token) {
  std::string_view text = token_text(bytes, token);
  while (const std::size_t invisible = invisible_at(text)) text.remove_prefix(invisible);
  return text;
}

// Whether `word` is the significant token at `at` of `tokens`, in any case.
bool word_at(std::string_view bytes, std::span<const Token> tokens, std::size_t at,
             std::string_view upper) {
  return at < tokens.size() && tokens[at].kind == TokenKind::word &&
         sql_text::iequals(word_text(bytes, tokens[at]), upper);
}

// `tokens` past what opens them and is no statement: characters that show
// nothing, a DELIMITER line of the MySQL clients. That line ends at its
// line's end, not at a semicolon, so the statement after it is read on its
// own.
std::span<const Token> past_client_lines(std::string_view bytes, std::span<const Token> tokens) {
  while (!tokens.empty() && word_text(bytes, tokens[0]).empty()) {
    tokens = tokens.subspan(1);
  }
  while (!tokens.empty() && word_at(bytes, tokens, 0, "DELIMITER")) {
    const std::size_t line_end = bytes.find('\n', tokens[0].start);
    std::size_t next = 1;
    while (next < tokens.size() &&
           (line_end == std::string_view::npos || tokens[next].start < line_end))
      ++next;
    tokens = tokens.subspan(next);
  }
  return tokens;
}

// Calls `statement` with the significant tokens of each statement of
// `bytes` as `flavor` reads it, past its DELIMITER lines, until it answers
// true; whether one did.
bool any_statement(std::string_view bytes, Flavor flavor,
                   const std::function<bool(std::span<const Token>)>& statement) {
  std::vector<Token> tokens;
  const auto end_statement = [&] {
    const std::span<const Token> significant = past_client_lines(bytes, tokens);
    const bool answered = !significant.empty() && statement(significant);
    tokens.clear();
    return answered;
  };
  for (const Token& token : tokenize_sql(bytes, flavor)) {
    if (token.kind == TokenKind::semicolon) {
      if (end_statement()) return true;
    } else if (is_significant(token) && !is_executable_comment_marker(bytes, token, flavor)) {
      tokens.push_back(token);
    }
  }
  return end_statement();
}

// Whether one statement's significant tokens are a setting of the session
// alone: a SET of the session's own variables that calls nothing, or
// pg_dump's SELECT pg_catalog.set_config('...', '...', false).
bool session_setting(std::string_view bytes, std::span<const Token> tokens) {
  const auto word = [&](std::size_t at, std::string_view upper) {
    return word_at(bytes, tokens, at, upper);
  };
  const auto kind = [&](std::size_t at, TokenKind wanted) {
    return at < tokens.size() && tokens[at].kind == wanted;
  };
  if (word(0, "SET")) {
    for (const std::string_view scope : {"GLOBAL", "PERSIST", "PERSIST_ONLY", "PASSWORD", "STATEMENT", "DEFAULT"}) {
      if (word(1, scope)) return false;
    }
    if (std::ranges::any_of(tokens, [](const Token& token) { return token.kind == TokenKind::open_paren; })) {
      return false;
    }
    const std::string text =
        sql_text::ascii_upper(bytes.substr(tokens.front().start, tokens.back().end - tokens.front().start));
    return text.find("@@GLOBAL") == std::string::npos &&
           text.find("@@PERSIST") == std::string::npos;
  }
  if (!word(0, "SELECT")) return false;
  const std::size_t at =
      word(1, "PG_CATALOG") && kind(2, TokenKind::symbol) && token_text(bytes, tokens[2]) == "."
          ? 3
          : 1;
  const auto comma = [&](std::size_t i) {
    return kind(i, TokenKind::symbol) && token_text(bytes, tokens[i]) == ",";
  };
  return word(at, "SET_CONFIG") && kind(at + 1, TokenKind::open_paren) &&
         kind(at + 2, TokenKind::string_lit) && comma(at + 3) &&
         kind(at + 4, TokenKind::string_lit) && comma(at + 5) &&
         (word(at + 6, "FALSE") || word(at + 6, "TRUE")) && kind(at + 7, TokenKind::close_paren) &&
         tokens.size() == at + 8;
}

bool statement_writes(std::string_view bytes, std::span<const Token> tokens, Flavor flavor);

// Whether a statement kept in a string (MySQL's PREPARE s FROM '...')
// creates or writes something once run.
bool quoted_statement_writes(std::string_view literal, Flavor flavor) {
  if (literal.size() < 2) return false;
  const std::string_view body = literal.substr(1, literal.size() - 2);
  return any_statement(body, flavor, [&](std::span<const Token> tokens) {
    return statement_writes(body, tokens, flavor);
  });
}

// Whether one statement's significant tokens create or write something a
// backup holds: an object, a row, a grant, a comment, a sequence's value, a
// large object, a server's or an account's setting, as the dump tools
// write them (CREATE, ALTER, INSERT, COPY ... FROM stdin, SELECT
// pg_catalog.setval(...), ...). Anything else only reads, waits or sets up
// the session, and a file of such statements alone is no backup.
bool statement_writes(std::string_view bytes, std::span<const Token> tokens, Flavor flavor) {
  const auto word = [&](std::size_t at, std::string_view upper) {
    return word_at(bytes, tokens, at, upper);
  };
  const auto any_word = [&](std::size_t at, std::span<const std::string_view> words) {
    return std::ranges::any_of(words, [&](std::string_view upper) { return word(at, upper); });
  };
  const auto rest = [&](std::size_t from) {
    return from < tokens.size() && statement_writes(bytes, tokens.subspan(from), flavor);
  };
  // Where `words` first stands outside brackets, from `from` on.
  const auto outside_brackets = [&](std::size_t from, std::span<const std::string_view> words) {
    int depth = 0;
    for (std::size_t at = from; at < tokens.size(); ++at) {
      if (tokens[at].kind == TokenKind::open_paren) ++depth;
      if (tokens[at].kind == TokenKind::close_paren) --depth;
      if (depth == 0 && any_word(at, words)) return at;
    }
    return tokens.size();
  };
  std::size_t at = 0;
  while (at < tokens.size() && tokens[at].kind == TokenKind::open_paren) ++at;
  static constexpr std::string_view kWriting[] = {
      "CREATE",  "ALTER",    "DROP",   "INSERT", "REPLACE", "UPDATE",   "DELETE",
      "MERGE",   "TRUNCATE", "GRANT",  "REVOKE", "COMMENT", "SECURITY", "RENAME",
      "REFRESH", "IMPORT",   "UPSERT", "CHANGE", "INSTALL", "UNINSTALL"};
  if (any_word(at, kWriting)) return true;
  if (word(at, "COPY")) {
    static constexpr std::string_view kFrom[] = {"FROM"};
    return outside_brackets(at + 1, kFrom) < tokens.size();
  }
  if (word(at, "LOAD")) return word(at + 1, "DATA") || word(at + 1, "XML");
  // An SQLite pragma given a value may change the database file itself
  // (user_version, journal_mode, page_size), not only the session.
  if (word(at, "PRAGMA")) {
    return std::ranges::any_of(tokens.subspan(at + 1), [&](const Token& token) {
      return token.kind == TokenKind::open_paren || token_text(bytes, token) == "=";
    });
  }
  if (word(at, "COMMIT") && word(at + 1, "PREPARED")) return true;
  if (word(at, "BEGIN") && word(at + 1, "NOT") && word(at + 2, "ATOMIC")) return rest(at + 3);
  if (word(at, "SET")) {
    // A setting of the server or of an account outlives the session;
    // MariaDB's SET STATEMENT ... FOR runs the statement after FOR.
    if (word(at + 1, "STATEMENT")) {
      static constexpr std::string_view kFor[] = {"FOR"};
      return rest(outside_brackets(at + 2, kFor) + 1);
    }
    static constexpr std::string_view kLasting[] = {"GLOBAL", "PERSIST", "PERSIST_ONLY", "PASSWORD",
                                                    "DEFAULT"};
    if (any_word(at + 1, kLasting)) return true;
    const std::string text =
        sql_text::ascii_upper(bytes.substr(tokens[at].start, tokens.back().end - tokens[at].start));
    return text.find("@@GLOBAL") != std::string::npos ||
           text.find("@@PERSIST") != std::string::npos;
  }
  // EXPLAIN ANALYZE, and MariaDB's ANALYZE of a statement, run it.
  static constexpr std::string_view kRunnable[] = {"SELECT", "INSERT",  "UPDATE",  "DELETE",
                                                   "MERGE",  "WITH",    "VALUES",  "TABLE",
                                                   "CREATE", "EXECUTE", "DECLARE", "REPLACE"};
  if (word(at, "EXPLAIN") || word(at, "ANALYZE") || word(at, "ANALYSE")) {
    bool runs = !word(at, "EXPLAIN");
    for (std::size_t i = at + 1; i < tokens.size(); ++i) {
      if (any_word(i, kRunnable)) return runs && rest(i);
      runs = runs || word(i, "ANALYZE") || word(i, "ANALYSE");
    }
    return false;
  }
  if (word(at, "PREPARE")) {
    static constexpr std::string_view kAsFrom[] = {"AS", "FROM"};
    const std::size_t from = outside_brackets(at + 2, kAsFrom);
    if (word(from, "AS")) return rest(from + 1);
    return from + 1 < tokens.size() && tokens[from + 1].kind == TokenKind::string_lit &&
           quoted_statement_writes(token_text(bytes, tokens[from + 1]), flavor);
  }
  // A query writes through a data-modifying WITH, SELECT ... INTO a new
  // table (not into variables or a file of the server), or a function that
  // writes as the dump tools call it.
  static constexpr std::string_view kDataWrites[] = {"INSERT", "UPDATE", "DELETE", "MERGE"};
  static constexpr std::string_view kWritingFunctions[] = {"SETVAL",        "NEXTVAL", "LO_CREATE",
                                                           "LO_OPEN",       "LOWRITE", "LO_IMPORT",
                                                           "LO_FROM_BYTEA", "LO_PUT",  "LO_UNLINK"};
  const bool query =
      word(at, "SELECT") || word(at, "WITH") || word(at, "VALUES") || word(at, "TABLE");
  for (std::size_t i = at; i < tokens.size(); ++i) {
    if (word(at, "WITH") && any_word(i, kDataWrites)) return true;
    if (query && word(i, "INTO") && i + 1 < tokens.size() && !word(i + 1, "OUTFILE") &&
        !word(i + 1, "DUMPFILE") && !token_text(bytes, tokens[i + 1]).starts_with('@')) {
      return true;
    }
    if (i + 1 < tokens.size() && tokens[i + 1].kind == TokenKind::open_paren &&
        tokens[i].kind == TokenKind::word) {
      const std::string name = sql_text::ascii_upper(word_text(bytes, tokens[i]));
      if (std::ranges::find(kWritingFunctions, std::string_view(name)) !=
              std::end(kWritingFunctions) ||
          name.starts_with("BINARY_UPGRADE_")) {
        return true;
      }
    }
  }
  return false;
}

// What `bytes` (a whole file) hold when they hold statements and none of
// them creates or writes anything (see statement_writes), read as MySQL
// and as PostgreSQL read it: a dump's opening settings are no backup
// without what follows them. One reading that finds a write makes it a
// backup, so a MySQL view kept in an executable comment (a comment to
// PostgreSQL) still counts as an object. `setting` when every statement is
// a setting of the session, `other` when some are other statements (of the
// session, or that only read), `none` when one writes or none is there.
// `removals` when the only statements that write take away (see
// statement_removes): run, such a file takes away and puts nothing back.
enum class SessionStatement : std::uint8_t { none, setting, other, removals };

struct SessionStatements {
  SessionStatement kind = SessionStatement::none;
  // The RemovalKind bits of what a `removals` file takes away.
  unsigned removals = 0;
};

// The RemovalKind of a statement that only takes away (drops an object,
// deletes rows, empties a table, changes values, renames an object, or
// alters one only by dropping or renaming its parts); 0 for one that may
// create or write something. Only the statement's own first word counts:
// one run through another (EXPLAIN ANALYZE, a WITH) is left a write.
unsigned statement_removes(std::string_view bytes, std::span<const Token> tokens) {
  std::size_t at = 0;
  while (at < tokens.size() && tokens[at].kind == TokenKind::open_paren) ++at;
  const auto word = [&](std::size_t i, std::string_view upper) {
    return word_at(bytes, tokens, i, upper);
  };
  if (word(at, "DROP")) return kDropsObjects;
  if (word(at, "DELETE") || word(at, "TRUNCATE")) return kDeletesRows;
  if (word(at, "UPDATE")) return kChangesValues;
  if (word(at, "RENAME")) return kRenamesObjects;
  if (!word(at, "ALTER")) return 0;
  // Each clause (between commas outside brackets) drops or renames.
  unsigned kinds = 0;
  bool clause_takes = false;
  int depth = 0;
  for (std::size_t i = at + 1; i <= tokens.size(); ++i) {
    const bool comma = i < tokens.size() && depth == 0 && tokens[i].kind == TokenKind::symbol &&
                       token_text(bytes, tokens[i]) == ",";
    if (i == tokens.size() || comma) {
      if (!clause_takes) return 0;
      clause_takes = false;
      continue;
    }
    if (tokens[i].kind == TokenKind::open_paren) ++depth;
    if (tokens[i].kind == TokenKind::close_paren) --depth;
    if (depth != 0) continue;
    if (word(i, "DROP")) {
      kinds |= kDropsParts;
      clause_takes = true;
    } else if (word(i, "RENAME")) {
      kinds |= kRenamesObjects;
      clause_takes = true;
    }
  }
  return kinds;
}
SessionStatements holds_only_session(std::string_view script) {
  // mariadb-dump's first line turns the client's sandbox on: a command of
  // the client, no statement, read as blank space.
  constexpr std::string_view kSandbox = "/*M!999999\\- enable the sandbox mode */";
  std::string blanked;
  std::string_view bytes = script;
  if (const std::size_t at = script.find(kSandbox);
      at != std::string_view::npos && (at == 0 || script[at - 1] == '\n')) {
    blanked = std::string(script);
    blanked.replace(at, kSandbox.size(), kSandbox.size(), ' ');
    bytes = blanked;
  }
  // A backslash may start a client's command (psql's \connect, \o, \!)
  // where psql reads the bytes otherwise than these readings do (in another
  // client encoding, after a comment a CR ends): such a file is left to the
  // checks of the script, which read it as psql does and name the command.
  if (bytes.find('\\') != std::string_view::npos) return {};
  std::size_t statements = 0;
  bool settings_only = true;
  unsigned removals = 0;
  for (const Flavor flavor : {Flavor::mysql, Flavor::postgres}) {
    const bool writes = any_statement(bytes, flavor, [&](std::span<const Token> tokens) {
      ++statements;
      settings_only = settings_only && session_setting(bytes, tokens);
      if (!statement_writes(bytes, tokens, flavor)) return false;
      const unsigned takes = statement_removes(bytes, tokens);
      removals |= takes;
      return takes == 0;
    });
    if (writes) return {};
  }
  if (statements == 0) return {};
  if (removals != 0) return {SessionStatement::removals, removals};
  return {settings_only ? SessionStatement::setting : SessionStatement::other, 0};
}

// What a whole script holds when it holds no backup: nothing a server would
// run, or no statement that creates or writes anything (see
// holds_only_session); empty when it holds more. A dump tool's header alone
// is no backup either; its comments alone still name the dump, which is
// then refused as that. A whole dump (its tool's last line there) of an
// empty database is a backup: restoring it changes nothing and says so. A
// dump no restore into one database takes (an SQLite dump, pg_dumpall's)
// is refused as what it is.
std::string_view session_script(std::string_view bytes, const DetectedFormat& found) {
  if (found.dumped_from == BackupFamily::sqlite || found.dump == kClusterDump) return {};
  // A dump tool's last line makes no backup of a file that only takes
  // away: no dump of an empty database holds such statements alone.
  const SessionStatements held = holds_only_session(bytes);
  if (found.dumped_from && whole_dump(bytes)) {
    return held.kind == SessionStatement::removals ? removals_text(held.removals)
                                                   : std::string_view{};
  }
  if (!found.dumped_from && holds_no_statement(bytes)) return kNoStatements;
  switch (held.kind) {
    case SessionStatement::setting:
      return kOnlySettings;
    case SessionStatement::other:
      return kOnlySessionStatements;
    case SessionStatement::removals:
      return removals_text(held.removals);
    case SessionStatement::none:
      break;
  }
  return {};
}

// What the first line of a script run as a program ("#!/bin/sh") names it;
// empty for one a SQL client runs, which is a script of its own.
std::string_view program_script_kind(std::string_view bytes) {
  std::string_view line = bytes.substr(2, bytes.find('\n') == std::string_view::npos ? std::string_view::npos
                                                                                      : bytes.find('\n') - 2);
  const auto next_word = [&]() {
    const std::size_t from = line.find_first_not_of(" \t\r");
    if (from == std::string_view::npos) return std::string_view();
    line.remove_prefix(from);
    const std::size_t end = line.find_first_of(" \t\r");
    const std::string_view word = line.substr(0, end);
    line.remove_prefix(end == std::string_view::npos ? line.size() : end);
    return word;
  };
  std::string_view program = next_word();
  program = program.substr(program.rfind('/') == std::string_view::npos ? 0 : program.rfind('/') + 1);
  // env runs the program it is given, after its options.
  while (program == "env" || (program.starts_with('-') && !program.empty())) program = next_word();
  program = program.substr(program.rfind('/') == std::string_view::npos ? 0 : program.rfind('/') + 1);
  std::string name(program);
  while (!name.empty() && (std::isdigit(static_cast<unsigned char>(name.back())) || name.back() == '.')) name.pop_back();
  static constexpr std::string_view kSqlClients[] = {"psql", "mysql", "mariadb", "sqlite", "duckdb"};
  if (std::ranges::find(kSqlClients, std::string_view(name)) != std::end(kSqlClients)) return {};
  static constexpr std::string_view kShells[] = {"sh", "bash", "dash", "zsh", "ksh", "ash", "fish", "csh", "tcsh"};
  if (std::ranges::find(kShells, std::string_view(name)) != std::end(kShells)) return kShellScript;
  if (name == "python") return kPythonScript;
  if (name == "perl") return kPerlScript;
  if (name == "ruby") return kRubyScript;
  if (name == "node" || name == "nodejs" || name == "deno" || name == "bun") return kJavaScript;
  if (name == "php") return kPhpScript;
  return kOtherScript;
}

// The name of the tar header `block` (512 bytes): the ustar prefix, when
// there is one, before the name.
std::string tar_entry_name(std::string_view block) {
  const auto field = [&](std::size_t at, std::size_t size) {
    const std::string_view raw = block.substr(at, size);
    return raw.substr(0, raw.find('\0'));
  };
  const std::string_view name = field(0, 100);
  if (block.substr(257, 5) != "ustar") return std::string(name);
  const std::string_view prefix = field(345, 155);
  return prefix.empty() ? std::string(name) : fmt::format("{}/{}", prefix, name);
}

// The size a tar header gives its member: octal digits, or base-256 with
// the high bit of its first byte set; none when unreadable.
std::optional<std::uint64_t> tar_member_size(std::string_view field) {
  std::uint64_t value = 0;
  if (!field.empty() && (static_cast<unsigned char>(field[0]) & 0x80) != 0) {
    for (std::size_t i = 1; i < field.size(); ++i) {
      if (value >> 55) return std::nullopt;
      value = (value << 8) | static_cast<unsigned char>(field[i]);
    }
    return value;
  }
  const std::size_t from = field.find_first_not_of(' ');
  if (from == std::string_view::npos || field[from] < '0' || field[from] > '7') return std::nullopt;
  for (std::size_t i = from; i < field.size() && field[i] >= '0' && field[i] <= '7'; ++i) {
    if (value >> 60) return std::nullopt;
    value = value * 8 + static_cast<std::uint64_t>(field[i] - '0');
  }
  return value;
}

// What the tar archive at `path` holds of pg_dump's tar format: a toc.dat
// at its top, where pg_restore looks for it, that begins with pg_dump's
// mark. Its headers are walked, at most 100,000 of them; one that cannot
// be read ends the walk.
enum class TarToc : std::uint8_t { absent, pg_dump, foreign };
Result<TarToc> tar_holds_toc(const std::filesystem::path& path) {
  auto file = open_user_file_for_reading(path.string());
  if (!file) return std::unexpected(std::move(file.error()));
  std::uint64_t at = 0;
  for (int entries = 0; entries < 100'000; ++entries) {
    char block[512];
    std::size_t got = 0;
    while (got < sizeof block) {
      const ssize_t n = ::pread(file->fd(), block + got, sizeof block - got, static_cast<off_t>(at + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        return std::unexpected(AppError::storage(fmt::format("Cannot read {}: {}", display(path), std::strerror(errno))));
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got < sizeof block) return TarToc::absent;
    const std::string_view header(block, sizeof block);
    if (header.find_first_not_of('\0') == std::string_view::npos) return TarToc::absent;
    const std::string name = tar_entry_name(header);
    if (name == "toc.dat") {
      char mark[5];
      const ssize_t n = ::pread(file->fd(), mark, sizeof mark, static_cast<off_t>(at + 512));
      return n == static_cast<ssize_t>(sizeof mark) && std::string_view(mark, sizeof mark) == "PGDMP"
                 ? TarToc::pg_dump
                 : TarToc::foreign;
    }
    const std::optional<std::uint64_t> size = tar_member_size(header.substr(124, 12));
    if (!size || *size > (std::uint64_t{1} << 50)) return TarToc::absent;
    at += 512 + (*size + 511) / 512 * 512;
  }
  return TarToc::absent;
}

// What a gzip file is called by what its decompressed start is (`inner`,
// the name of a file that holds no backup).
std::string gzip_named(std::string_view inner) {
  if (inner.starts_with("a ")) return fmt::format("a gzip-compressed {}", inner.substr(2));
  if (inner.starts_with("an ")) return fmt::format("a gzip-compressed {}", inner.substr(3));
  if (inner.starts_with("empty")) return "a gzip-compressed empty file";
  if (inner == kNoStatements || inner == kOnlySettings || inner == kOnlySessionStatements ||
      is_removals_text(inner)) {
    return fmt::format("a gzip-compressed file of {}", inner);
  }
  return fmt::format("gzip-compressed {}", inner);
}

// A gzip file by the start of what it decompresses to, read as a file of
// its own is. A stream that does not decompress is a gzip file of unknown
// content; one inside another is not opened.
DetectedFormat detect_gzip_content(std::string_view compressed, bool nested) {
  DetectedFormat unknown{BackupFormat::plain, true, false};
  unknown.gzip_description = "a gzip-compressed file";
  if (nested) return unknown;
  z_stream stream{};
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return unknown;
  std::string head(4096, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  stream.avail_in = static_cast<uInt>(compressed.size());
  stream.next_out = reinterpret_cast<Bytef*>(head.data());
  stream.avail_out = static_cast<uInt>(head.size());
  const int status = inflate(&stream, Z_SYNC_FLUSH);
  const std::size_t got = head.size() - stream.avail_out;
  inflateEnd(&stream);
  if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) return unknown;
  if (got == 0 && status != Z_STREAM_END) return unknown;
  head.resize(got);
  // Only a stream that ended says how long the whole content is.
  const FileHead inner{head, status == Z_STREAM_END ? got : got + 1};
  DetectedFormat found = classify_head(inner, true);
  if (found.gzip) return unknown;
  found.gzip = true;
  found.gzip_text = found.format == BackupFormat::plain && found.no_backup.empty();
  if (!found.no_backup.empty()) {
    found.no_backup = gzip_named(found.no_backup);
    found.gzip_description = found.no_backup;
    return found;
  }
  switch (found.format) {
    case BackupFormat::archive:
      found.gzip_description = "a gzip-compressed MongoDB archive";
      break;
    case BackupFormat::tar:
      // pg_dump writes its toc.dat first.
      found.gzip_description = tar_entry_name(head) == "toc.dat" ? "a gzip-compressed PostgreSQL tar archive"
                                                                 : "a gzip-compressed tar archive";
      break;
    case BackupFormat::plain:
      found.gzip_description =
          found.dump.empty() ? std::string("a gzip-compressed SQL script") : gzip_named(found.dump);
      break;
    default:
      found.gzip_description = gzip_named(backup_format_description(found.format));
      break;
  }
  return found;
}

// Whether `bytes` start with a tape-format block header whose checksum
// holds: the XOR of its first 25 little-endian 16-bit words is the 26th.
bool mtf_header(std::string_view bytes) {
  if (bytes.size() < 52) return false;
  const auto word = [&](std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                      static_cast<unsigned char>(bytes[at + 1]) << 8);
  };
  std::uint16_t sum = 0;
  for (std::size_t at = 0; at < 50; at += 2) sum ^= word(at);
  return sum == word(50);
}

constexpr std::string_view kSqliteCutShort = "a SQLite database cut short";
constexpr std::string_view kSqliteDamaged = "a damaged SQLite database";

std::uint64_t big_endian_at(std::string_view bytes, std::size_t at, std::size_t size) {
  std::uint64_t value = 0;
  for (const char c : bytes.substr(at, size)) value = (value << 8) | static_cast<unsigned char>(c);
  return value;
}

// Why a file that opens with SQLite's mark is no database SQLite reads, by
// the checks SQLite makes of its header as it opens one, and by its size;
// empty when it is one. Such a file would pass the question and fail only
// once the restore has begun. The size of a gzip file's content is not
// known.
std::string sqlite_file_fault(const FileHead& head, bool nested) {
  const std::string_view bytes = head.bytes;
  if (bytes.size() < 100) {
    return fmt::format("{} ({} bytes, less than its 100-byte header)", kSqliteCutShort, bytes.size());
  }
  const std::uint64_t raw_page_size = big_endian_at(bytes, 16, 2);
  const std::uint64_t page_size = raw_page_size == 1 ? 65536 : raw_page_size;
  if (page_size < 512 || page_size > 65536 || (page_size & (page_size - 1)) != 0) {
    return fmt::format("{} (its header gives {} as its page size)", kSqliteDamaged, raw_page_size);
  }
  // The read version, the payload fractions and the usable page size.
  if (static_cast<unsigned char>(bytes[19]) > 2 || bytes.substr(21, 3) != "\x40\x20\x20" ||
      page_size - static_cast<unsigned char>(bytes[20]) < 480) {
    return fmt::format("{} (its header is not one SQLite reads)", kSqliteDamaged);
  }
  if (nested) return {};
  if (head.size % page_size != 0) {
    return fmt::format("{} ({} bytes, not a whole number of its {}-byte pages)", kSqliteDamaged, head.size,
                       page_size);
  }
  // The page count the header gives holds when its change counter matches.
  const std::uint64_t pages = big_endian_at(bytes, 28, 4);
  if (pages > 0 && bytes.substr(24, 4) == bytes.substr(92, 4) && pages * page_size > head.size) {
    return fmt::format("{} ({} pages of {} bytes, of which the file holds {})", kSqliteCutShort, pages, page_size,
                       head.size / page_size);
  }
  return {};
}

DetectedFormat classify_head(const FileHead& head, bool nested) {
  const std::string_view bytes = head.bytes;
  auto none = [](std::string_view what) {
    DetectedFormat out;
    out.no_backup = what;
    return out;
  };
  if (bytes.empty()) return none("empty");
  if (bytes.starts_with("PGDMP")) return DetectedFormat{BackupFormat::custom, false};
  if (bytes.size() >= 16 && bytes.starts_with(std::string_view("SQLite format 3\0", 16))) {
    if (std::string fault = sqlite_file_fault(head, nested); !fault.empty()) return none(fault);
    return DetectedFormat{BackupFormat::file, false};
  }
  // The companion files SQLite keeps beside a database.
  if (bytes.starts_with("\x37\x7F\x06\x82") || bytes.starts_with("\x37\x7F\x06\x83")) {
    return none(kSqliteWal);
  }
  if (bytes.starts_with("\xD9\xD5\x05\xF9\x20\xA1\x63\xD7")) {
    return none(kSqliteJournal);
  }
  if (bytes.starts_with("\x1F\x8B")) return detect_gzip_content(bytes, nested);
  // Compressed files no restore decompresses: bzip2's mark and block size,
  // then its block's or its end's; zstd's frame.
  if (bytes.size() >= 10 && bytes.starts_with("BZh") && bytes[3] >= '1' && bytes[3] <= '9' &&
      (bytes.substr(4, 6) == "1AY&SY" || bytes.substr(4, 6) == "\x17\x72\x45\x38\x50\x90")) {
    return none(kBzip2);
  }
  if (bytes.starts_with("\x28\xB5\x2F\xFD")) return none(kZstd);
  for (const KnownKind& kind : kKnownKinds) {
    if (bytes.starts_with(kind.mark)) return none(kind.what);
  }
  // Other databases' own files: DuckDB's mark follows its header's
  // checksum; Redis and Valkey write the format's version after theirs; a
  // SQL Server backup is a tape-format set whose first block holds zeros.
  if (bytes.size() >= 12 && bytes.substr(8, 4) == "DUCK") return none(kDuckdbFile);
  const auto digits_after = [&](std::string_view mark, std::size_t count) {
    if (!bytes.starts_with(mark) || bytes.size() < mark.size() + count) return false;
    return std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(mark.size()),
                       bytes.begin() + static_cast<std::ptrdiff_t>(mark.size() + count),
                       [](char c) { return c >= '0' && c <= '9'; });
  };
  if (digits_after("REDIS", 4) || digits_after("VALKEY", 3)) return none(kRedisRdb);
  if (bytes.starts_with("TAPE") && (bytes.substr(0, 64).find('\0') != std::string_view::npos || mtf_header(bytes))) {
    return none(kSqlServerBackup);
  }
  if (bytes.starts_with("#!")) {
    if (const std::string_view kind = program_script_kind(bytes); !kind.empty()) return none(kind);
  }
  DetectedFormat found = detect_uncompressed(bytes);
  if (found.format != BackupFormat::plain) return found;
  switch (utf16_text(bytes)) {
    case Utf16::marked:
      return none(kUtf16Text);
    case Utf16::little:
      return none(kUtf16LittleText);
    case Utf16::big:
      return none(kUtf16BigText);
    case Utf16::none:
      break;
  }
  // A script is text: mysqldump writes a NUL inside a value as \0. A
  // binary file that starts as a tape-format set is a SQL Server backup.
  const std::string_view binary = bytes.starts_with("TAPE") ? kSqlServerBackup : kBinaryFile;
  if (bytes.find('\0') != std::string_view::npos) return none(binary);
  if (head.size == bytes.size() && trim_unicode_white_space(bytes).empty()) {
    return none("empty but for blank space");
  }
  classify_script(bytes, found);
  // A dump may hold a raw value's control bytes; any other script is text.
  const bool whole = head.size == bytes.size();
  if (!found.dumped_from && holds_control_bytes(bytes, whole, MysqlCharset::none)) {
    // The set the dump names at its start, read from the same head.
    const MysqlCharset named = nested ? MysqlCharset::none : mysql_charset_of(mysql_dump_charset_in(bytes, !whole));
    if (named == MysqlCharset::none) {
      // Read in a set it does not name, its quotes close where a client
      // reading it byte by byte would not find them.
      const bool read_otherwise = std::ranges::any_of(
          kDoubleBytes, [&](MysqlCharset set) { return !holds_control_bytes(bytes, whole, set); });
      return none(read_otherwise ? kUnnamedDoubleByte : binary);
    }
    if (holds_control_bytes(bytes, whole, named)) return none(binary);
  }
  if (found.no_backup.empty() && whole) {
    if (const std::string_view held = session_script(bytes, found); !held.empty())
      return none(held);
  }
  return found;
}

// What the head of the file at `path` shows it is; a tar archive without
// pg_dump's toc.dat holds no backup pg_restore reads.
Result<DetectedFormat> classify_file(const std::filesystem::path& path) {
  auto head = read_head(path);
  if (!head) return std::unexpected(std::move(head.error()));
  DetectedFormat found = classify_head(*head, false);
  // A script longer than its head is read whole for statements of the
  // session alone, up to a size no such script reaches by hand.
  constexpr std::uint64_t kSessionScriptBytes = 1 << 20;
  if (found.format == BackupFormat::plain && !found.gzip && found.no_backup.empty() &&
      head->size > head->bytes.size() && head->size <= kSessionScriptBytes) {
    const Result<FileHead> whole = read_start(path, kSessionScriptBytes);
    if (!whole) return std::unexpected(whole.error());
    if (const std::string_view held = session_script(whole->bytes, found); !held.empty()) {
      found.no_backup = held;
    }
  }
  if (found.format == BackupFormat::tar && !found.gzip && found.no_backup.empty()) {
    const Result<TarToc> toc = tar_holds_toc(path);
    if (!toc) return std::unexpected(toc.error());
    if (*toc == TarToc::absent) found.no_backup = kTarWithoutToc;
    if (*toc == TarToc::foreign) found.no_backup = kTarForeignToc;
  }
  // A rollback journal whose header SQLite zeroed (as it does on commit in
  // its persist mode) is known by its name only.
  if (found.no_backup == kBinaryFile && path.filename().string().ends_with("-journal")) {
    found.no_backup = kSqliteJournal;
  }
  return found;
}

// What the user can do with a file that holds `no_backup` instead of
// restoring it into `engine`; {choice} is what a restore of its family
// takes.
std::string no_backup_action(std::string_view no_backup, std::string_view engine, std::string_view choice) {
  struct Advice {
    std::string_view what;
    std::string_view action;
  };
  static constexpr Advice kAdvice[] = {
      {kShellScript, kRunProgram},     {kPythonScript, kRunProgram}, {kPerlScript, kRunProgram},
      {kRubyScript, kRunProgram},      {kJavaScript, kRunProgram},   {kPhpScript, kRunProgram},
      {kOtherScript, kRunProgram},     {kElfProgram, kRunProgram},
      {kSqliteWal, "Choose the SQLite database file itself, not the -wal or -journal file beside it."},
      {kSqliteJournal, "Choose the SQLite database file itself, not the -wal or -journal file beside it."},
      {kBzip2, "Decompress it first (bunzip2 -k with the file), then restore the file it gives."},
      {kZstd, "Decompress it first (unzstd with the file), then restore the file it gives."},
      {kXz, "Decompress it first (unxz -k with the file), then restore the file it gives."},
      {kZip, "Extract it first, then choose the backup inside it: {choice}."},
      {k7Zip, "Extract it first (7z x with the file), then choose the backup inside it: {choice}."},
      {kTarWithoutToc,
       "Extract it (tar -xf with the file) and choose the backup inside it: a folder that holds toc.dat is a "
       "directory-format backup. Or choose the .tar file that pg_dump --format=tar wrote."},
      {kTarForeignToc,
       "Choose the .tar file that pg_dump --format=tar wrote, or another backup: {choice}. A tar made by hand "
       "from a backup folder is no tar backup: extract it and choose that folder."},
      {kDuckdbFile, "Open it as a DuckDB connection to read it. A restore into {engine} takes {choice}."},
      {kParquet,
       "Read it from a DuckDB connection (SELECT * FROM 'its path'). A restore into {engine} takes {choice}."},
      {kSqlServerBackup,
       "Restore it on a SQL Server with RESTORE DATABASE, run there. A restore into {engine} takes {choice}."},
      {kRedisRdb,
       "Redis and Valkey load it themselves: stop the server, put the file in its data folder as dump.rdb and "
       "start it again. A restore into {engine} takes {choice}."},
      {kConnectionExport, "Read it with the connection import. A restore into {engine} takes {choice}."},
      {kCsv, "Import its rows into a table with the data import. A restore into {engine} takes {choice}."},
  };
  std::string_view action = "Choose {choice}.";
  for (const Advice& advice : kAdvice) {
    if (advice.what == no_backup) action = advice.action;
  }
  if (no_backup.starts_with(kSqliteCutShort) || no_backup.starts_with(kSqliteDamaged)) {
    action = "Restore a complete copy of the backup: {choice}.";
  }
  if (no_backup.starts_with("empty")) action = "Choose {choice}; a backup that stopped as it was written can be empty: make it again.";
  return fmt::format(fmt::runtime(action), fmt::arg("choice", choice), fmt::arg("engine", engine));
}

}  // namespace

std::string_view backup_to_choose(BackupFamily family) {
  switch (family) {
    case BackupFamily::postgres:
      return "a .sql script or an archive that pg_dump wrote (custom, tar or directory format)";
    case BackupFamily::mysql: return "a .sql script that mysqldump or mariadb-dump wrote";
    case BackupFamily::mongodb: return "an archive that mongodump --archive wrote";
    case BackupFamily::sqlite: return "an SQLite database file";
  }
  return "";
}

AppError no_backup_refusal(std::string_view no_backup, std::string_view engine, BackupFamily family) {
  const std::string_view choice = backup_to_choose(family);
  if (no_backup == kNoStatements) {
    return AppError::invalid_input(
               fmt::format("This file holds no statements ({}); nothing was restored.", kNoStatements))
        .with_action(fmt::format("Choose {}.", choice));
  }
  if (no_backup == kOnlySettings || no_backup == kOnlySessionStatements ||
      is_removals_text(no_backup)) {
    return AppError::invalid_input(fmt::format("This file holds {}; it holds no backup to restore "
                                               "into {}, so nothing was restored.",
                                               no_backup, engine))
        .with_action(fmt::format("Choose {}.", choice));
  }
  if (no_backup == kTarWithoutToc || no_backup == kTarForeignToc) {
    // Only a PostgreSQL restore takes a tar of pg_dump's.
    return AppError::invalid_input(fmt::format("This file is {}; nothing was restored.", no_backup))
        .with_action(family == BackupFamily::postgres
                         ? no_backup_action(no_backup, engine, choice)
                         : fmt::format("Extract it (tar -xf with the file) and choose the backup inside it: {}.",
                                       choice));
  }
  if (no_backup == kUnnamedDoubleByte) {
    return AppError::invalid_input(fmt::format("This file reads as {}, so it cannot be read safely; nothing was "
                                               "restored.",
                                               no_backup))
        .with_action(
            "Dump the database again without --compact or --skip-set-charset, so that the dump names its "
            "character set, or with --hex-blob; or add its SET NAMES line (such as SET NAMES cp932;) at its top.");
  }
  AppError refused = AppError::invalid_input(
      fmt::format("This file is {}; it holds no backup to restore into {}.", no_backup, engine));
  if (no_backup == kUtf16Text || no_backup == kUtf16LittleText || no_backup == kUtf16BigText) {
    const std::string_view from = no_backup == kUtf16Text         ? "UTF-16"
                                  : no_backup == kUtf16LittleText ? "UTF-16LE"
                                                                  : "UTF-16BE";
    refused.action = fmt::format(
        "If it is a dump saved as UTF-16 (as a Windows shell writes one), convert it to UTF-8 "
        "first (iconv -f {} "
        "-t UTF-8 with the file, into a new .sql file), then restore that file.",
        from);
  } else {
    refused.action = no_backup_action(no_backup, engine, choice);
  }
  return refused;
}

Result<DetectedFormat> detect_backup_format(const std::filesystem::path& path) {
  std::error_code error;
  if (std::filesystem::is_directory(std::filesystem::status(path, error)) && !error) {
    std::error_code toc_error;
    if (std::filesystem::is_regular_file(std::filesystem::status(path / "toc.dat", toc_error)) &&
        !toc_error) {
      auto toc = read_head(path / "toc.dat");
      if (!toc) return std::unexpected(std::move(toc.error()));
      if (toc->bytes.starts_with("PGDMP")) return DetectedFormat{BackupFormat::directory, false};
      return std::unexpected(
          AppError::invalid_input(
              "This folder is not a pg_dump directory backup (its toc.dat is not one pg_dump wrote); nothing was "
              "restored.")
              .with_action("Choose the folder that pg_dump --format=directory wrote, as it wrote it, or a backup "
                           "file: a toc.dat that was edited or replaced cannot be read."));
    }
    return std::unexpected(
        AppError::invalid_input("This folder is not a pg_dump directory backup (it has no toc.dat).")
            .with_action("Choose the folder that pg_dump --format=directory wrote (it holds toc.dat), or a backup "
                         "file."));
  }
  return classify_file(path);
}

Result<BackupFormat> check_restore_source(const std::filesystem::path& path, BackupFormat format,
                                          BackupFamily family, std::string_view engine) {
  Result<DetectedFormat> classified = classify_file(path);
  if (!classified) return std::unexpected(std::move(classified.error()));
  const DetectedFormat& found = *classified;
  if (!found.no_backup.empty()) return std::unexpected(no_backup_refusal(found.no_backup, engine, family));
  const bool pg_archive = format == BackupFormat::custom || format == BackupFormat::tar ||
                          format == BackupFormat::directory;
  bool fits = false;
  if (pg_archive) {
    fits = !found.gzip && (found.format == BackupFormat::custom || found.format == BackupFormat::tar);
  } else if (format == BackupFormat::archive) {
    // mongorestore reads a compressed archive, not any gzip file.
    fits = found.format == BackupFormat::archive;
  } else {
    fits = !found.gzip && found.format == format;
  }
  if (!fits) {
    AppError refused = AppError::invalid_input(
        fmt::format("This file is {}; it cannot be restored as {} into {}.",
                    detected_format_description(found), backup_format_description(format), engine));
    if (found.gzip && found.format != BackupFormat::archive) {
      // A compressed dump is restored once decompressed.
      refused.action = fmt::format("Decompress it first (gunzip -k {}), then restore the {}file it gives.",
                                   display(path), found.gzip_text ? ".sql " : "");
    } else if (family_accepts(family, found.format)) {
      refused.action = fmt::format("Restore it with the format “Detect from the file”, or choose {}.",
                                   backup_to_choose(family));
    } else {
      refused.action = fmt::format("Choose {}.", backup_to_choose(family));
    }
    return std::unexpected(std::move(refused));
  }
  // Another engine's dump fails part way, after its DROP statements ran.
  if (found.dumped_from && *found.dumped_from != family) {
    const std::string_view made_by = *found.dumped_from == BackupFamily::postgres ? "PostgreSQL"
                                     : *found.dumped_from == BackupFamily::mysql  ? "MariaDB or MySQL"
                                                                                  : "SQLite";
    return std::unexpected(
        AppError::invalid_input(fmt::format("This file is {}; it cannot be restored into {}, so nothing was restored.",
                                            found.dump, engine))
            // A SQLite restore takes a database file; its dump runs in an editor.
            .with_action(*found.dumped_from == BackupFamily::sqlite
                             ? fmt::format("Run it in a SQL editor tab on an SQLite connection, or choose a backup "
                                           "made from {}.",
                                           engine)
                             : fmt::format("Restore it into a {} database, or choose a backup made from {}.", made_by,
                                           engine)));
  }
  // pg_dumpall's script drops and creates roles and databases and moves
  // between them with \connect: it is no restore into one database.
  if (found.dump == kClusterDump) {
    return std::unexpected(AppError::invalid_input(
        "This is a dump of a whole server (pg_dumpall): it creates roles and databases; restore it with psql "
        "outside Corvalith, or dump one database with pg_dump."));
  }
  return found.format;
}

Result<bool> check_restore_source_kind(const std::filesystem::path& path, bool folders,
                                       std::string_view expected, std::string_view engine) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  if (S_ISREG(info.st_mode)) return false;
  if (S_ISDIR(info.st_mode) && folders) return true;
  const std::string_view kind = S_ISDIR(info.st_mode)    ? "a folder"
                                : S_ISFIFO(info.st_mode) ? "a named pipe"
                                : S_ISSOCK(info.st_mode) ? "a socket"
                                                         : "a device";
  return std::unexpected(
      AppError::invalid_input(
          fmt::format("{} is {}, not {} to restore into {}.", display(path), kind, expected, engine))
          .with_action(S_ISDIR(info.st_mode)
                           ? "Choose the backup file inside it."
                           : "Save what it gives into a file first, then choose that file."));
}

std::string detected_format_description(const DetectedFormat& detected) {
  if (!detected.no_backup.empty()) return detected.no_backup;
  if (detected.gzip) return detected.gzip_description.empty() ? "a gzip-compressed file" : detected.gzip_description;
  if (!detected.dump.empty()) return std::string(detected.dump);
  return std::string(backup_format_description(detected.format));
}

bool restorable_as_is(const DetectedFormat& detected) {
  return !detected.gzip || detected.format == BackupFormat::archive;
}

Result<std::filesystem::path> partial_backup_path(const std::filesystem::path& chosen) {
  const std::filesystem::path name = chosen.filename();
  if (name.empty() || name == "." || name == "..") {
    return std::unexpected(AppError::invalid_input("Choose a file name for the backup."));
  }
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::max<long long>(
      0, std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
  return chosen.parent_path() / fmt::format(".{}.{}-{}.partial", display(name),
                                            static_cast<long>(::getpid()), nanos);
}

void remove_output_path(const std::filesystem::path& path) {
  std::error_code error;
  if (std::filesystem::is_directory(std::filesystem::status(path, error)) && !error) {
    std::filesystem::remove_all(path, error);
    return;
  }
  std::filesystem::remove(path, error);
}

std::uint64_t backup_output_size(const std::filesystem::path& path) {
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  if (error) return 0;
  if (std::filesystem::is_directory(status)) {
    std::uint64_t total = 0;
    std::filesystem::directory_iterator it(path, error);
    if (error) return 0;
    for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
      if (error) break;
      std::error_code entry_error;
      // Sub-folders count with their own entry size; they are not entered.
      if (std::filesystem::is_directory(it->status(entry_error)) && !entry_error) {
        struct stat st {};
        if (::stat(it->path().c_str(), &st) == 0) total += static_cast<std::uint64_t>(st.st_size);
        continue;
      }
      const auto size = std::filesystem::file_size(it->path(), entry_error);
      if (!entry_error) total += size;
    }
    return total;
  }
  const auto size = std::filesystem::file_size(path, error);
  return error ? 0 : size;
}

}  // namespace cv::backup
