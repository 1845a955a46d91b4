// Telling a dump tool's script that was cut short (a copy stopped midway,
// a download broken off) from a whole one, before any of it runs: a
// restore that drops its tables first would otherwise leave them empty.
#pragma once

#include <string>
#include <string_view>

#include "core/backup/backup_files.hpp"
#include "core/error.hpp"

namespace cv::backup {

// A plain script whose first lines carry the header comment of the
// family's dump tool (pg_dump, pg_dumpall, mariadb-dump, mysqldump) must
// end with the line that tool writes last; only blank lines, bare "--"
// lines and psql's \unrestrict may follow it. A script without such a header is not
// checked. A MariaDB or MySQL script that opens with the dump tool's
// "SET @OLD_SQL_NOTES" statement (comments or not) must end with a whole
// statement and hold the tool's closing "SET SQL_NOTES=@OLD_SQL_NOTES"
// near its end. Errors: those of open_user_file_for_reading; storage "Cannot
// read {path}: {}"; invalid_input "{file} is cut short: it begins as a {}
// but lacks the line \"{}\" that ends one, so nothing was restored.", or,
// where the line that stands last in place of that one is a MySQL client
// command, that of client_command_refused.
Result<void> check_script_complete(const std::string& path, BackupFamily family);

// A plain script of either SQL family must end outside any statement, by
// the lexical rules of its client and server: after the delimiter that
// closes its last statement (DELIMITER lines followed), outside strings,
// quoted names, comments, dollar-quoted bodies and parentheses, and past
// the line "\." that ends a COPY's rows. A script whose last line lacks
// only its line feed ends so too. Read whole, never held in memory.
// Errors: those of open_user_file_for_reading; storage "Cannot read
// {path}: {}"; invalid_input "{file} is cut short: its last statement,
// which begins on line {n}, ends {where}, so nothing was restored.", or,
// for a MySQL-family script whose open end is a client command, that of
// client_command_refused.
Result<void> check_script_ends_whole(const std::string& path, BackupFamily family);

// Whether `script` (a whole file) opens with a dump tool's header and holds
// the line that tool writes last: a whole dump, though of an empty database
// it holds nothing but the tool's settings.
bool whole_dump(std::string_view script);

// A tar archive (pg_dump's tar format) must hold each member whole and end
// with the zero blocks that close it: pg_restore reads only the members it
// needs and would restore a copy cut after them without a word. Each
// member its toc.dat names for a table's COPY data must be there and end
// with the line "\." that closes them, or the table would be loaded from
// the rows it holds. Errors: those of copy_data_files for its toc.dat;
// those of open_user_file_for_reading; storage "Cannot read {path}: {}";
// invalid_input "{file} is cut short or damaged: {why}, so nothing was
// restored.".
Result<void> check_tar_complete(const std::string& path);

}  // namespace cv::backup
