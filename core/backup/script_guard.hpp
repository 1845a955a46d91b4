// Keeping a restored SQL script from running client commands on this
// computer. psql and the MySQL-family clients obey their own commands read
// from standard input (`\! cmd`, `\o file`, `system cmd`, ...), so a script
// from someone else would run programs and write files as the user. Clients
// that can be told to refuse them get the option. An older psql restores no
// script at all: any reading of the file but psql's own can differ from
// psql's, so no check can tell what it would run. With a MySQL-family
// client or a restricted psql the script is read first and refused when it
// holds a command: an older client would run it, a newer one stops there
// only once the statements before it ran. psql, restricted, still refuses
// what our reading of its script misses.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/backup/backup_files.hpp"
#include "core/error.hpp"

namespace cv::backup {

// The numbers of a client's version word ("10.11.8-MariaDB" is 10, 11, 8).
struct ClientVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  bool mariadb = false;
};
ClientVersion client_version(const ToolVersion& version);

// The first version of the client's series that can refuse the commands of
// a script (psql's \restrict, the MariaDB client's --sandbox, the MySQL
// client's --skip-system-command); none when `version` has it already.
std::optional<std::string> command_guard_needed(BackupTool tool, const ClientVersion& version);

// The refusal of a plain script for a psql that cannot be restricted,
// naming the releases that can.
AppError unrestricted_psql_error(std::string_view version_word);

// A random key of letters and digits for psql's \restrict.
std::string random_restrict_key();

// The lines psql is to read of a plain script: the `\restrict KEY` line
// that pg_dump writes before the first statement and the matching
// `\unrestrict KEY` after the last are blanked (kept as empty lines, so
// line numbers stay), since psql runs the script restricted by a key of our
// own and would refuse them. Every other line passes unchanged.
class PsqlDumpPairFilter {
 public:
  // Appends to `out` what psql is to read for the next bytes of the script.
  void feed(std::string_view chunk, std::string& out);
  // The end of the script: appends what was held back.
  void finish(std::string& out);

 private:
  enum class Kind { blank, comment, restrict, unrestrict, other };
  static Kind classify(std::string_view line, bool complete, std::string* key);
  void take(std::string_view line, bool complete, std::string& out);
  void pass(std::string_view piece, std::string& out);
  void release(std::string& out);

  bool in_header_ = true;
  std::string key_;
  // The current line while it may still be one of the pair.
  std::string line_;
  // Inside a line too long to be one of the pair, copied as it comes.
  bool passing_ = false;
  // A matching \unrestrict line and the blank and comment lines after it,
  // held until the script ends (blanked) or more statements follow (kept).
  std::optional<std::string> unrestrict_line_;
  std::string held_;
};

// A change of a script's bytes as it is handed to the client: the bytes
// `removed` (as the file holds them; none for an insertion) at `offset`
// (from 0) replaced by `text`.
struct ScriptEdit {
  std::uint64_t offset = 0;
  std::string removed;
  std::string text;

  bool operator==(const ScriptEdit&) const = default;
};

// A client command found in a script: its line (from 1) and its text.
struct ScriptCommand {
  std::uint64_t line = 0;
  std::string text;
  // A LOAD DATA or LOAD XML statement with LOCAL, which the client run
  // without local files refuses only once the statements before it ran.
  bool local_file = false;
  // A COPY that has the server run a program, on the server's machine.
  bool server_program = false;
  // What a statement has the server do on its own machine that no dump
  // asks for ("runs a program on the server", "writes a file on the
  // server's machine", ...); empty for a client command.
  std::string server_effect = {};
  // The other database a statement changes through a name of it.
  std::string database = {};
  // A statement that changes the server's accounts (GRANT, CREATE USER,
  // SET PASSWORD, ...), which no dump of one database holds.
  bool account = false;
  // For a statement of the whole server's (an account, a remote server's
  // definition), the dump option that writes such statements.
  std::string whole_server_dump = {};
  // For the REFRESH of a materialized view, the view and the function it
  // reaches: all but the view's rows restores without that statement.
  std::string view_data = {};
  std::string view_function = {};
  // That object is a foreign table (or a view) that reads another
  // database or server, not a function.
  bool view_reads_remote = false;
  // For rows written into a table whose check or generated column calls
  // such code, the table and the function: the rows restore with the
  // check made NOT VALID after them.
  std::string checked_table = {};
  std::string check_function = {};
  // For a statement that fires an event trigger the script made, the
  // trigger (its function in view_function): all but the trigger restores
  // without it.
  std::string event_trigger = {};
  // The object of the database restored into, not of the script, whose
  // code the statement runs.
  std::string target_object = {};
  // For what an event's body does (or a routine it calls), the event: the
  // server runs it by itself at its time once it is made, not the restore.
  // Whether a later ALTER EVENT, not its CREATE EVENT, turns it on.
  std::string event = {};
  bool event_enabled_later = false;
  // A statement built from strings as it runs (PREPARE, EXECUTE IMMEDIATE).
  bool built_at_run_time = false;
  // The client character set a statement sets that no client of the
  // restore can read a script in, while the server reads the script in it
  // (gb18030).
  std::string unreadable_charset = {};
  // For such a statement an event runs: the edit of the CREATE or ALTER
  // EVENT that has it run, which makes that statement DISABLE instead.
  std::optional<ScriptEdit> event_off = {};
};

// The first LOAD ... LOCAL statement of the script at `path`, else the
// first client command a MySQL-family client would run from it: a
// backslash command, or a statement starting with a command name, outside
// quotes and comments. A command found hides nothing after it, and a
// script that names NO_BACKSLASH_ESCAPES is also read with quotes that a
// backslash does not escape, for a LOAD ... LOCAL. `delimiter` and `use`,
// and the `\-` that turns the MariaDB client's sandbox on, are allowed. A
// line is read in pieces of `piece_bytes` (other than the default for
// tests), never held whole. Errors: those of open_user_file_for_reading; storage "Cannot read
// {path}: {}"; invalid_input "Line {} of {} holds a word or a run of
// backslashes longer than 1 MiB, too long to check for client commands.".
Result<std::optional<ScriptCommand>> find_script_command(const std::string& path,
                                                         std::size_t piece_bytes = 64 * 1024);

// What the MySQL-family reading of a script finds for a restore into
// `database`: its command as find_script_command finds it, its first
// USE of another database (a dump of several databases), whose statements
// would change that database instead, and its first statement that mysqldump
// never writes for one database: one whose target (in its first words, or
// those of an event body's statement) names another database (`database`:
// DROP DATABASE y, INSERT INTO y.t, RENAME TABLE x.t TO y.t, CREATE TRIGGER
// ... ON y.t, ...), or that has the server act on its own machine or run
// what no reading of the script can follow (`server_effect`: SELECT ...
// INTO OUTFILE or DUMPFILE, a log file setting, LOAD DATA without LOCAL,
// INSTALL PLUGIN or SONAME, a function's SONAME, LOAD_FILE, a setting of
// the whole server (SET GLOBAL, the replication's position and source),
// SHUTDOWN or KILL, a CALL, EXECUTE IMMEDIATE or PREPARE outside a
// routine's body, a change of the client character set to one the client
// cannot read the script in: `unreadable_charset`), or that changes an account (`account`: GRANT, REVOKE,
// CREATE/ALTER/DROP/RENAME USER, roles, SET PASSWORD). A trigger's or
// routine's body is not judged by its names: a restore neither fires nor
// calls it. An event's body runs by itself, so it is judged as the
// script's own statements are, and a procedure it calls (at once or
// through others of the script) by what its body would do.
// An event that could run by itself and would run statements built as it
// runs, which no reading of the script can follow, is no `statement`: it
// is in `events_off`, once for each CREATE or ALTER EVENT that has it
// run, with the edit that makes that statement DISABLE; the reading goes
// on past it.
// `objects_made`: the tables, views, sequences, routines, triggers and
// events the script's statements create, each once (a view made first as
// a stand-in and then for good is one), as a restore that runs it whole
// makes them.
struct ScriptFindings {
  std::optional<ScriptCommand> command;
  std::optional<ScriptCommand> other_database;
  std::optional<ScriptCommand> statement = {};
  std::vector<ScriptCommand> events_off = {};
  std::size_t objects_made = 0;
};
// The server a script is restored onto, as its versioned comments go: it
// runs what `/*!NNNNNN … */` holds only when its version is NNNNNN or
// later, and a `/*M!NNNNNN … */` only when it is MariaDB too. Of unknown
// version, each such comment is read both ways: run where that is the more
// dangerous, skipped where that is (a DISABLE, an event's start).
//
// How a new session of the server reads a backslash in a quoted string
// before the script changes it, as its own settings say (sql_mode with or
// without NO_BACKSLASH_ESCAPES; standard_conforming_strings off or on): the
// client run for the restore reads the script so too. Not known, the script
// is read both ways and hides nothing either reading sees. A MySQL-family
// script is read as a server without escapes starts where it cannot have
// changed sql_mode: before its first line naming it and after its last.
enum class ServerBackslash : std::uint8_t { escapes, plain, unknown };
struct ScriptServer {
  std::uint32_t version = 0;  // 101119 for 10.11.19; 0 when not known
  bool mariadb = true;
  ServerBackslash backslash = ServerBackslash::escapes;
};
// The server of a version text as the server gives it ("10.11.19-MariaDB",
// "8.0.36"); of unknown version when it holds no numbers.
ScriptServer script_server(std::string_view version_text);
// The client character set a MySQL-family dump at `path` opens with (its
// first SET NAMES, before any statement but SET), lower-cased, where that
// set's characters may end in a backslash byte: cp932, sjis, gbk or big5.
// The client must run in it to read the script as the server does, and
// find_script_findings reads the client so. Empty for any other script and
// for one that cannot be read.
std::string mysql_dump_charset(const std::string& path);
// The same of a dump's first bytes `head`; `cut`: the file goes on past them.
std::string mysql_dump_charset_in(std::string_view head, bool cut);
// The MySQL-family client character sets whose characters' later bytes
// may be ASCII: once a script sets one, the server reads such a byte as
// part of its character, so a 0x5C there is no backslash (the restore's
// client goes on reading the script in its own set, byte by byte).
enum class MysqlCharset : std::uint8_t { none, sjis, gbk, big5 };
// The set of a name as SET NAMES takes it (cp932 reads as sjis); none for
// any other.
MysqlCharset mysql_charset_of(std::string_view name);
// Whether `c` begins a character of two bytes in `charset`.
bool mysql_lead_byte(MysqlCharset charset, unsigned char c);
Result<ScriptFindings> find_script_findings(const std::string& path, std::string_view database,
                                            std::size_t piece_bytes = 64 * 1024,
                                            const ScriptServer& server = {});

// The first client command psql would run from the plain script at `path`,
// as the restore hands it over (pg_dump's own \restrict pair taken out): a
// backslash outside quotes, quoted names, dollar quotes and comments, and
// outside the data of a COPY FROM STDIN; or the first statement that has
// the server act on its own machine, which pg_dump never writes
// (`server_effect`, at the statement's first line): a COPY ... TO or FROM
// PROGRAM (`server_program`) or a file, a foreign table's program option,
// ALTER SYSTEM, a setting that runs a command or loads a library, a call of
// a server file function (lo_import, pg_read_file, ...), LOAD, a function
// of compiled code (LANGUAGE C or internal), which binds whatever symbol it
// names to a name of the script's own. The bodies of
// functions and DO blocks, and strings (which EXECUTE or dblink hand to the
// server, joined by ||), are read for the same statements. Code whose
// statements are built as it runs (EXECUTE of anything but a string as it
// stands, statements handed over as text) or written in a language not
// read here is found where the restore would run it: a DO block, a call of
// a function or view the script made, a trigger's function or condition
// fired by rows written later (by the script or by code it runs), an
// event trigger's by later DDL, a REFRESH of a materialized view, an
// index, partition key or statistics object over an operator class or an
// expression, a check or default (a domain's too) run over the rows. A
// format() template is read with its constant arguments filled in. With
// `database` given (the one restored into), so is
// a statement that reaches past it: naming another database, changing the
// server's roles, dblink, IMPORT FOREIGN SCHEMA, REASSIGN or DROP OWNED, a
// write into the system catalogues (through a view over one too), ending
// or cancelling other sessions, a replication slot, a configuration
// reload or WAL switch, a tablespace made, changed or dropped, a
// CHECKPOINT, a PREPARE TRANSACTION, a read of a file_fdw foreign table's
// file; ANALYZE, VACUUM, REINDEX or CLUSTER of a table whose indexes or
// statistics run such code;
// inside a function's body it is found where the restore would call the
// function, as built code is. Read as psql reads it with its
// standard strings as the script sets them (SET or set_config of a
// constant, in any spelling the server takes); from a change whose value
// only the run tells (built, local to a transaction, rolled back, made in
// a body) it is read both ways. A client encoding whose
// characters can hold a backslash byte may be read otherwise, which psql,
// run restricted, still refuses once it comes to it. A name spelt U&"…"
// is read as the name it spells; one with an escape character of its own
// (UESCAPE) is refused. A line is read in
// pieces of `piece_bytes`, never held whole. Errors: those of
// open_user_file_for_reading; storage "Cannot read {path}: {}";
// invalid_input "Line {} of {} holds a word or a run of backslashes longer
// than 1 MiB, too long to check for client commands." (a dollar quote's tag).
//
// What the database restored into already holds is read too, where the
// script reaches it: `target` (when given) holds statements that would make
// those objects (the functions the script calls, the triggers, rules,
// defaults and kin of the tables it writes, the functions they call), read
// before the script as what is there, never as what the restore runs. A
// statement of the script that runs code of theirs is found as one that
// runs code the script made, and `target_object` names the object. `names`
// (when given) gets every name the script's words and bodies use, for
// finding those objects.
struct TargetObjects {
  std::string definitions;
  // The tables described, each as schema.table: a DROP of one by that name
  // takes what is known of it.
  std::vector<std::string> tables;
};
// `backslash` is how the database's sessions start (plain: standard
// strings); a RESET or SET … TO DEFAULT of the script goes back to it.
Result<std::optional<ScriptCommand>> find_psql_command(const std::string& path,
                                                       std::size_t piece_bytes = 64 * 1024,
                                                       std::string_view database = {},
                                                       const TargetObjects* target = nullptr,
                                                       std::set<std::string>* names = nullptr,
                                                       ServerBackslash backslash = ServerBackslash::plain);

// The names the words of `sql` and of its bodies use, as find_psql_command
// gives them.
std::set<std::string> psql_text_names(std::string_view sql);

// The bytes of a script as they come: each piece is handed to `take`, in
// order, to the script's end or the source's first failure. Once `take`
// answers false it needs no more; the source may stop or read on.
using ScriptPieces = std::function<Result<void>(const std::function<bool(std::string_view)>& take)>;

// What find_psql_command finds in an archive read as pg_restore writes
// it: the script of its statements before its data, the script of its
// data as the pieces of `data` bring it (the rows of each COPY, the
// statements of a dump made with --inserts, which are any statements an
// archive may hold, the sequences set, the large objects written), then
// the script of its statements after its data. A COPY's rows fill every
// column, so no default runs for them.
Result<std::optional<ScriptCommand>> find_psql_archive_command(const std::string& before_data,
                                                               const ScriptPieces& data,
                                                               const std::string& after_data,
                                                               std::string_view database = {},
                                                               const TargetObjects* target = nullptr,
                                                               std::set<std::string>* names = nullptr);

// The refusal of the script `file` (as the user named it) for the client
// command `found`, which a restore never runs.
AppError client_command_refused(std::string_view file, const ScriptCommand& found);

// The refusal of a script holding `found` for `tool` at `version_word`.
AppError script_command_error(BackupTool tool, std::string_view version_word,
                              const std::string& path, const ScriptCommand& found,
                              std::string_view needed);

}  // namespace cv::backup
