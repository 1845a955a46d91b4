// The rules of backup and restore that no one command owns: which engines
// are backed up and in which formats, the server's version, the advice when a
// client tool does not suit the server, the names handed to the tools, how a
// chosen backup is recognised and how a backup is moved into place.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/engine_kind.hpp"
#include "core/error.hpp"
#include "core/records/library.hpp"

namespace cv::backup {

enum class BackupFamily : std::uint8_t { postgres, mysql, mongodb, sqlite };
std::string_view backup_family_name(BackupFamily family);

// The family of an engine kind; unsupported "Backup and restore are not
// available for {}." for the others.
Result<BackupFamily> backup_family(EngineKind kind);

// The formats a family accepts, in reply order.
std::span<const BackupFormat> family_formats(BackupFamily family);
bool family_accepts(BackupFamily family, BackupFormat format);
// "a SQL script", "a PostgreSQL custom-format archive", ...
std::string_view backup_format_description(BackupFormat format);

using BackupTool = ::cv::BackupTool;
inline constexpr std::array<BackupTool, 7> kBackupTools = {
    BackupTool::pg_dump,   BackupTool::pg_restore, BackupTool::psql,        BackupTool::mysqldump,
    BackupTool::mysql,     BackupTool::mongodump,  BackupTool::mongorestore};
// The JSON name, also the key of the settings map backup_tools.
std::string_view backup_tool_name(BackupTool tool);
// The program file names searched, in order ("mysqldump", "mariadb-dump").
std::span<const std::string_view> backup_tool_file_names(BackupTool tool);
// The install hint of the tool's family.
std::string_view tool_install_hint(BackupTool tool);
// The tools of a family, in probe order (none for sqlite).
std::span<const BackupTool> family_tools(BackupFamily family);

// What a tool's --version output says about it.
struct ToolVersion {
  std::string word;
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  bool mariadb = false;

  bool operator==(const ToolVersion&) const = default;
};

// The first two runs of digits of the version word of `line`; none without
// a word or a major that fits 32 bits (a minor that does not fit is 0).
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_version_numbers(
    std::string_view line);
// The version of the first line that holds one.
std::optional<ToolVersion> parse_tool_version(std::string_view text);

struct ServerVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  bool is_mariadb = false;
  bool is_singlestore = false;

  bool operator==(const ServerVersion&) const = default;
};
std::optional<ServerVersion> parse_server_version(std::string_view text);

// The advice when `tool` at `version` does not suit the server; none when it
// does or the server's version is unknown.
std::optional<std::string> client_tool_advice(BackupTool tool, const ToolVersion& version,
                                              const std::optional<ServerVersion>& server);

// invalid_input "{label} `{name}` is not valid." unless the name is 1-512
// bytes, not only white space, not starting with '-' and free of control
// characters.
Result<void> check_dump_object_name(std::string_view name, std::string_view label);

struct DetectedFormat {
  BackupFormat format = BackupFormat::plain;
  // A gzip file is known by what its start decompresses to: a MongoDB
  // archive (mongorestore reads it as it is), a PostgreSQL archive, a tar
  // archive, or a plain script when it is SQL text; anything else is a
  // plain format with `gzip_text` false, and holds no backup.
  bool gzip = false;
  bool gzip_text = true;
  // What the file is when it holds no backup at all ("empty", "a SQLite
  // write-ahead log", "a CSV file", ...); empty for a backup.
  std::string no_backup{};
  // For a script whose first lines carry a dump tool's header: the family
  // it was dumped from and what it is ("a MariaDB dump", ...).
  std::optional<BackupFamily> dumped_from{};
  std::string_view dump{};
  // For a gzip file, what it is named ("a gzip-compressed SQL script").
  std::string gzip_description{};
};
// What a restore into `family` takes, for the refusals' advice: "a .sql
// script or an archive that pg_dump wrote (...)".
std::string_view backup_to_choose(BackupFamily family);
// The refusal of a restore into `engine` (its display name, of `family`)
// from a file that holds no backup (DetectedFormat::no_backup): "This file
// is {}; it holds no backup to restore into {}.", for a file of only
// comments, blank space and semicolons "This file holds no statements
// (...); nothing was restored.", for one of statements of the session
// alone "This file holds only (...); it holds no backup to restore into
// {}, so nothing was restored.", with what the user can do instead.
AppError no_backup_refusal(std::string_view no_backup, std::string_view engine, BackupFamily family);
// Reads at most the first 4 KiB (a plain script of up to 1 MiB whole, for
// statements of the session alone); a folder must hold a regular toc.dat.
// A text file whose first statement is no SQL (a CSV file, notes), a
// script of statements of the session alone (SET, SHOW, savepoints, a
// query of constants, a dump tool's header without what follows it), a
// script run as a program ("#!/bin/sh"), another database's own file and a
// tar archive without toc.dat at its top (its headers are walked for it)
// hold no backup.
Result<DetectedFormat> detect_backup_format(const std::filesystem::path& path);
// Refuses (invalid_input) a restore from the file at `path` as `format`
// into `engine` (its display name, of `family`) when the file holds no
// backup (see DetectedFormat::no_backup), its first bytes show another
// format than one the restore of `format` reads, or it is the dump of
// another family's tool. Returns the format the file holds: for a
// PostgreSQL archive (custom, tar or directory asked), custom or tar.
Result<BackupFormat> check_restore_source(const std::filesystem::path& path, BackupFormat format,
                                          BackupFamily family, std::string_view engine);
// Refuses (invalid_input) a restore source that is no file a backup can
// be: a folder when `folders` is false (only PostgreSQL's directory format
// is one), a device, a named pipe or a socket; `expected` names what was
// looked for ("a SQL script", "a backup file"). Returns whether
// `path` is a folder; a path that cannot be looked at passes, for the read
// to say why.
Result<bool> check_restore_source_kind(const std::filesystem::path& path, bool folders,
                                       std::string_view expected, std::string_view engine);
// What the file is, for messages: backup_format_description, or for a gzip
// file what its start decompresses to: "a gzip-compressed SQL script", "a
// gzip-compressed PostgreSQL custom-format archive", "a gzip-compressed tar
// archive", ... or "a gzip-compressed file".
std::string detected_format_description(const DetectedFormat& detected);
// Whether a restore tool reads the file as it is: only mongorestore reads a
// gzip file, and only a compressed archive.
bool restorable_as_is(const DetectedFormat& detected);

// ".{name}.{pid}-{nanoseconds}.partial" beside the chosen path.
Result<std::filesystem::path> partial_backup_path(const std::filesystem::path& chosen);
// Removes a file or a whole folder; failures are ignored.
void remove_output_path(const std::filesystem::path& path);
// A file's size, or the sum of the entries directly inside a folder; 0 when
// unreadable.
std::uint64_t backup_output_size(const std::filesystem::path& path);

}  // namespace cv::backup
