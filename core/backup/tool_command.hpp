// The command lines of the dump and restore tools and the hand-over of the
// connection to them. The password never reaches an argument: PostgreSQL
// tools get it in PGPASSWORD, MySQL-family tools in an option file and
// MongoDB tools inside a URI file, both files written by the runner.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/backup/backup_files.hpp"
#include "core/backup/script_guard.hpp"
#include "core/conn_config.hpp"
#include "core/error.hpp"
#include "core/records/library.hpp"

namespace cv::backup {

// Everything one tool run needs besides the program path.
struct ToolCommand {
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::string> warnings;
  std::optional<std::string> stdin_file;
  std::optional<std::string> output_path;
  std::string_view config_option;
  std::optional<std::string> config_text;
  // How the tool's standard-error lines are read.
  std::optional<BackupFamily> family;
  // The input is a plain script for psql: the runner passes it through
  // PsqlDumpPairFilter.
  bool psql_script = false;
  // stdin_file is a pg_dump directory backup, handed over as the
  // custom-format archive DirectoryArchiveStream makes of it; the tool may
  // stop reading once it has what it restores.
  bool directory_archive = false;
  // Changes of stdin_file's bytes as the tool reads it (ScriptEditStream),
  // by offset, none overlapping another.
  std::vector<ScriptEdit> edits;

  bool operator==(const ToolCommand&) const = default;
};

// A script streamed with edits made at their offsets, every other byte as
// it comes; only the bytes an edit removes are held between reads. Bytes
// an edit expects to remove that the file no longer holds end the stream
// with an error (kind storage): the file changed since it was read.
class ScriptEditStream {
 public:
  ScriptEditStream(std::vector<ScriptEdit> edits, std::string file);
  // Appends to `out` what the tool is to read for the next bytes.
  Result<void> feed(std::string_view chunk, std::string& out);
  // The end of the file: an edit at its very end is made, one past it
  // is an error.
  Result<void> finish(std::string& out);

 private:
  AppError changed() const;

  std::vector<ScriptEdit> edits_;
  std::string file_;
  std::size_t next_ = 0;  // the first edit not yet made
  std::uint64_t at_ = 0;  // the offset of the next byte fed
  // Of the edit being made, the bytes of `removed` matched so far.
  std::size_t matched_ = 0;
};

// The connection as the tools must reach it: the stored settings and
// secrets read at the moment of the run and the open tunnel's local end.
struct ToolConnection {
  EngineKind engine = EngineKind::postgres;
  std::string host;
  std::uint16_t port = 0;
  std::string username;
  std::optional<std::string> password;
  SslMode ssl_mode = SslMode::verify_full;
  TlsFiles tls_files;
  std::uint32_t connect_timeout_secs = 10;
  std::map<std::string, std::string> properties;
  std::optional<SocketAddress> tunnel;
  // What the tool's server sessions carry so that a stopped run's can be
  // found and ended (see tool_sessions.hpp): the PostgreSQL tools'
  // application_name (else "Corvalith"), the MySQL-family client's user
  // lock. None: unmarked.
  std::optional<std::string> session_mark;
};

// The facts of the found tool the command lines depend on.
struct ToolFacts {
  std::uint32_t major = 0;
  bool mariadb = false;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  // As printed ("10.11.8-MariaDB"), for messages.
  std::string word{};
};

// The options the builders read; the commands' own records map onto them.
struct DumpOptions {
  BackupFormat format = BackupFormat::custom;
  BackupContent content = BackupContent::all;
  bool clean = false;
  bool no_owner = false;
  bool single_transaction = true;
  std::string database;
  std::vector<std::string> schemas;
  std::vector<std::string> tables;
  bool events = false;
  bool routines = true;
  bool triggers = true;
  bool compress = true;
};

struct LoadOptions {
  BackupContent content = BackupContent::all;
  bool clean = false;
  bool no_owner = false;
  bool single_transaction = false;
  std::string database;
  // psql's \restrict key for a plain script; empty: a random one.
  std::string restrict_key;
};

inline constexpr std::string_view kTunnelNameWarning =
    "The SSH tunnel ends on this computer, so the tool cannot check the server's certificate "
    "name; the certificate chain is still verified and the tunnel itself is encrypted.";
inline constexpr std::string_view kMariadbUnverifiedWarning =
    "MariaDB clients cannot check the certificate chain without its name; the connection is "
    "encrypted but not verified.";

std::string percent_encode(std::string_view text);
Result<std::string> quote_option_value(std::string_view value);

void pg_tool_connection(ToolCommand& command, const ToolConnection& connection,
                        std::uint32_t tool_major, std::string_view database);
// Refuses (kind tls) where a MariaDB tool would send the password to a
// server whose certificate the user asked to have verified but the tool
// cannot verify: a check of the chain without the name needs a CA file.
Result<void> mysql_tool_connection(ToolCommand& command, const ToolConnection& connection,
                                   const ToolFacts& tool);
void mongo_tool_connection(ToolCommand& command, const ToolConnection& connection);

Result<ToolCommand> dump_command(BackupFamily family, const ToolConnection& connection,
                                 const ToolFacts& tool, const DumpOptions& options,
                                 std::string_view output_path);
// A plain script never runs client commands: psql reads it restricted by
// a key of our own where it can (the key goes in --command, ahead of the
// script read with --file=-), the MySQL-family client reads it in binary
// mode and with its sandbox or without its system command where it has
// them. Older clients need find_script_command first.
Result<ToolCommand> restore_command(BackupFamily family, const ToolConnection& connection,
                                    const ToolFacts& tool, const LoadOptions& options,
                                    BackupFormat format, bool gzip, std::string_view input_path);

// pg_restore reading a custom, tar or directory backup through to its end
// without reaching a server (its script goes to the null device), so that
// one cut short or damaged is found before the restore changes anything.
ToolCommand archive_read_command(BackupFormat format, std::string_view input_path);

// pg_restore writing the script of a custom, tar or directory backup but
// for its table data to `output_path`, without reaching a server: the
// statements a restore of it would run, read as a plain script is. The
// data's blocks are not read.
ToolCommand archive_schema_command(BackupFormat format, std::string_view input_path,
                                   std::string_view output_path);

}  // namespace cv::backup

namespace cv::backup {

// The checks on a backup's options, before anything is written: the
// database (optional only for sqlite), the family's formats, at most 1000
// schemas and tables, their names, and what mongodump can do.
Result<void> validate_dump_options(const DumpOptions& options, BackupFamily family);

}  // namespace cv::backup
