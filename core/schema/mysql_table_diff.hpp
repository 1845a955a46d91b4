// The MySQL family's tables compared through the server's own CREATE TABLE
// text (SHOW CREATE TABLE): each column, key and constraint line, the
// table options and the partitioning. A line that differs is restated from
// the source's line, so whatever the server writes there (charsets,
// comments, ON UPDATE, generation, invisibility, prefix lengths, index
// kinds, IGNORED, check and reference rules) is carried over whole.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "core/schema/schema_diff.hpp"

namespace cv {

// Where a statement runs among the others of the script: key drops and
// computed columns to be made anew first, then new tables, columns, keys,
// what needs keys (AUTO_INCREMENT), table options and partitioning, foreign
// keys, and last the columns that hold data and go (after every statement
// the rows could refuse).
enum class MysqlPhase : std::uint8_t {
  drop_foreign_keys,
  drop_keys,
  drop_computed,
  drop_columns,
  early_options,
  create_tables,
  columns,
  keys,
  after_keys,
  options,
  foreign_keys,
  drop_late,  // keys and checks that go, before the columns that go
};
inline constexpr std::size_t kMysqlPhases = 12;

// A key, foreign key or check of the target that goes or is made anew: it
// goes after everything the rows could refuse (a changed one with its new
// form, in one statement). One that stands in the way of a column's change
// goes in the statement that changes the column, so the rows refusing it
// find the key still standing.
struct MysqlLateDrop {
  std::string table;         // the table's name
  std::string target_table;  // qualified
  std::string clause;        // DROP …
  std::string line;          // the target's line
  bool foreign = false;
  std::string addition{};    // the statement that makes it anew, if any
  // Columns whose change must go with it (a primary key's columns changing
  // NULL-ability, which the server ignores while the key stands).
  std::vector<std::string> carries{};
  // The index a changed foreign key of the same name stands on: it changes
  // once that foreign key is gone.
  bool under_foreign = false;
};

// A kept column's MODIFY in the columns' phase.
struct MysqlRestatement {
  std::string table;
  std::string column;
  std::string statement;  // as the phase holds it
  std::string clause;     // MODIFY COLUMN …
  std::string move;       // the column moved as it stands, when the statement also moves it
};

// A column only the target has that stops numbering in the statement
// dropping the first key over it.
struct MysqlNumberingDrop {
  std::string table;
  std::string target_table;  // qualified
  std::string column;        // quoted
  std::string clause;        // MODIFY COLUMN … without AUTO_INCREMENT
};

struct MysqlScript {
  std::array<std::vector<std::string>, kMysqlPhases> phases;
  // The columns restated or made anew, as (table, column).
  std::vector<std::pair<std::string, std::string>> restated;
  // Of those, the ones whose type, character set or collation changes.
  std::vector<std::pair<std::string, std::string>> retyped;
  // Of those, the ones whose values stay as they are (an integer resized).
  std::vector<std::pair<std::string, std::string>> values_kept;
  std::vector<MysqlLateDrop> late_drops;
  std::vector<MysqlNumberingDrop> numbering_drops;
  // Some statement alters a system-versioned table of the target.
  bool versioned_alters = false;
  std::vector<MysqlRestatement> restatements;
  // Statements of the keys' phase the rows can refuse.
  std::unordered_set<std::string> refusable;
  // The tables some of whose keys go or change.
  std::unordered_set<std::string> keys_changed;
  // The tables whose engine becomes one that holds no foreign keys, which
  // the server changes only while none stands on them or refers to them.
  std::unordered_set<std::string> no_foreign_keys;
  // By table of the target, the foreign keys of other databases' tables
  // that refer to it, as "key of database.table".
  std::map<std::string, std::vector<std::string>> referred_elsewhere;
  // Of each such key, by table, the columns it refers to in its order.
  std::map<std::string, std::map<std::string, std::vector<std::string>>> referred_columns;
  // Some guard stops what the server itself would run without refusing:
  // the guards stay even before a lone statement.
  bool unrefused = false;
  // The tables the script makes, empty when made.
  std::unordered_set<std::string> created;
  // The target's tables the script drops.
  std::unordered_set<std::string> dropped;
  // Keys and checks whose rows the script looks at before its first
  // change, as (qualified table, "ADD …" clause): the rows can no longer
  // refuse them.
  std::vector<std::pair<std::string, std::string>> guarded_keys;
  // Statements that stop the script where the target's rows refuse a
  // change, run before its first change.
  std::vector<std::string> guards;
  // Checks and foreign keys dropped and made again under another spelling
  // of their name, as "table\nname": the rows meet them again when made.
  std::unordered_set<std::string> remade_constraints;
  void add(MysqlPhase phase, std::string statement) {
    phases[static_cast<std::size_t>(phase)].push_back(std::move(statement));
  }
};

// A CREATE TABLE text split into its parts, every part as the server wrote
// it without the separating comma. None when the text is not of that form.
struct MysqlCreateText {
  struct Part {
    std::string name;
    std::string line;
  };
  std::vector<Part> columns;
  std::vector<Part> keys;         // PRIMARY (the primary key) and named keys
  std::vector<Part> checks;       // CONSTRAINT `n` CHECK
  std::vector<Part> foreign_keys; // CONSTRAINT `n` FOREIGN KEY
  std::vector<std::string> other; // lines of no kind above
  std::string options;            // after the closing parenthesis
  std::string partitioning;       // PARTITION BY …, as written
};
std::optional<MysqlCreateText> parse_mysql_create_table(std::string_view text);

// The table options as (name, value) in written order; DEFAULT CHARSET is
// read as CHARSET, and the AUTO_INCREMENT counter is left out (it follows
// the rows).
std::vector<std::pair<std::string, std::string>> mysql_table_options(std::string_view options);

// A table of both sides: the differences and the statements that make the
// target's table (`target_table`, qualified) what the source's is.
// `target_database` qualifies references the source writes without one.
void mysql_compare_tables(const std::string& name, const MysqlCreateText& source, const MysqlCreateText& target,
                          const std::string& target_table, const std::string& target_database,
                          std::vector<SchemaDiffItem>& items, std::vector<DiffWarning>& warnings,
                          MysqlScript& script);

// The server changes no column a foreign key uses, on either end, nor
// drops every index one stands on: the keys that stay but touch a restated
// column of `tables` (name, source's text, target's text), or whose every
// index at either end the script drops or makes apart, are dropped first
// and made again last; what the rows must meet for each to be made again
// goes to `checks`.
void mysql_rebind_foreign_keys(
    const std::vector<std::tuple<std::string, MysqlCreateText, MysqlCreateText>>& tables,
    const DiffAddress& target_address, MysqlScript& script, std::vector<DiffRowCheck>& checks);

// Statements that stop the script with `message` (SQLSTATE 23000) where
// the query `offending` finds a row: a refusal the rows would give later,
// said before anything goes.
std::vector<std::string> mysql_refusal_guard(const std::string& offending, const std::string& message);

// The refusal a stored column computed over the rows of `table`
// (qualified) meets where its expression fails on one (`check` of need
// computed): the statements that stop the script with
// mysql_computed_failure_message where computing every row's value warns,
// whatever the session's sql_mode.
// The sql_mode flag without which a division by zero gives NULL without
// a warning: added wherever the rows are looked at for such failures.
inline constexpr std::string_view kMysqlFailingMode = "ERROR_FOR_DIVISION_BY_ZERO";
std::vector<std::string> mysql_computed_guard(const std::string& table, const DiffRowCheck& check);

// What the compare and the script say of such a column, `failure` the
// server's warning where known.
std::string mysql_computed_failure_message(const DiffRowCheck& check, const std::string& failure);

// Foreign keys the script keeps or makes (of the kept tables `tables`:
// name, source's text, target's text, or of new ones) that refer to a
// table whose engine becomes one that holds none, as the source can have
// them only where they were made with the checks off: the server refuses
// the engine change while one stands, and the key once it has changed, so
// a warning names the table and each key, and the script stops before its
// first change. So do the keys of other databases that refer to such a
// table (`script.referred_elsewhere`), and the keys the script adds that
// refer to a kept table holding none on either side.
void mysql_refuse_unkept_references(
    const std::vector<std::tuple<std::string, MysqlCreateText, MysqlCreateText>>& tables,
    const std::string& target_database, MysqlScript& script, std::vector<DiffWarning>& warnings);

// Another database's foreign key on a kept table of the target (`tables`:
// name, source's text, target's text; by `script.referred_columns`) holds
// only while the columns it refers to keep their type, character set and
// collation and some index leads with them: a change that breaks either
// is warned of by its object, and the script stops before its first
// change. So does a table the script drops (`script.dropped`) or
// partitions that such a key refers to.
void mysql_refuse_outer_reference_changes(
    const std::vector<std::tuple<std::string, MysqlCreateText, MysqlCreateText>>& tables,
    MysqlScript& script, std::vector<DiffWarning>& warnings);

// Puts each of the script's late drops where it can run, once every
// table's restated columns are known.
void mysql_place_late_drops(const DiffAddress& target_address, MysqlScript& script);

// What the target's rows must meet for the script's changes to its table
// `name` (`target_table`, qualified) to run: unique and primary keys added,
// foreign keys added and columns narrowed. Checks and NOT NULL are the
// caller's.
std::vector<DiffRowCheck> mysql_row_checks(const std::string& name, const MysqlCreateText& source,
                                           const MysqlCreateText& target, const std::string& target_table,
                                           const std::string& target_database, const MysqlScript* script = nullptr);

// Statements that put the target's rows of the kept tables (name, source's
// text, target's text) through the server's own conversions before the
// script changes anything, where a change's outcome cannot be told from
// the types alone (a retype that converts the values, a new column whose
// values are computed per row, a check made over them): each such table is
// copied into a temporary table, where the script's own statements for it
// run first, so the server refuses them there, under the session's mode,
// as it would refuse the script halfway (a table a temporary one cannot
// copy goes into one of the source's columns, keys and checks instead).
// The copy's name is none of `taken` (the target's tables and views), and
// it is dropped whatever the rows do. Foreign keys over computed values
// are looked for there too.
std::vector<std::string> mysql_trial_rows(
    const std::vector<std::tuple<std::string, MysqlCreateText, MysqlCreateText>>& kept,
    const std::string& target_database, const MysqlScript& script, const std::unordered_set<std::string>& taken = {});

// What a script's refusal and the compare say of a key or check both sides
// have alike (`check.stays`) that the target's rows would break once the
// columns it reads are computed by their new expressions.
std::string mysql_recomputed_message(const DiffRowCheck& check);

// What a script's refusal and the compare say of a column whose values
// the target's rows hold do not fit its new type (`check`, a fits check):
// the server would round them, or refuse them only under a strict
// sql_mode, so the script stops first.
std::string mysql_unfit_message(const DiffRowCheck& check);

// What a script's refusal and the compare say of a table partitioned anew
// whose rows some partition would not take.
std::string partition_refusal_message(const std::string& table);

// Whether the server rounds a value to fit `type` (a number's) rather
// than refuse it, whatever the sql_mode.
bool mysql_rounds_into(const std::string& type);
// A day and time made a day, which the server cuts rather than refuse in
// every mode.
bool mysql_cuts_time_of_day(const DiffRowCheck& check);

// Marks the foreign keys of `checks` (references) that the target's rows
// can be looked at for before the script changes anything: their columns
// keep their values, and so do those they point at in a table of both
// sides (`kept`: name, source's text, target's text); one pointing at a
// table the script makes finds no row there, so every row holding all its
// columns refuses it.
void mysql_foresee_references(
    const std::vector<std::tuple<std::string, MysqlCreateText, MysqlCreateText>>& kept,
    const std::string& target_database, const MysqlScript& script, std::vector<DiffRowCheck>& checks);

// A column line's own check, "(expression)", or "".
std::string mysql_column_check(std::string_view line);

// The check `expression` read over the target's rows as they stand, each
// column given the value the row holds once the script has run (kept,
// converted by a retype, or the value a new column gives every row): then
// the rows can be looked at before anything changes. None where some
// column's value cannot be told beforehand.
std::optional<std::string> mysql_expression_after(std::string_view expression, const MysqlCreateText& source,
                                                  const MysqlCreateText& target);

// Whether `expression` reads a column both sides compute, otherwise on
// each: a check over it that stays meets the rows' new values.
bool mysql_reads_recomputed(std::string_view expression, const MysqlCreateText& source,
                            const MysqlCreateText& target);

// Columns, indexes, checks and foreign keys of a table of both sides whose
// names differ only in letter case, which the server takes as the same
// name: the statements that give the target's the source's spelling
// (first, before the rest of the script), with `target` then spelt so.
// `parent_renamed(table, from, to)` tells whether the script renames
// column `from` of another table to `to` by case: a foreign key of this
// table referring to it then follows the rename as it stands.
using MysqlColumnRenamed = std::function<bool(const std::string&, const std::string&, const std::string&)>;
void mysql_rename_by_case(const std::string& name, const MysqlCreateText& source, MysqlCreateText& target,
                          const std::string& target_table, const std::string& target_database,
                          std::vector<SchemaDiffItem>& items, MysqlScript& script,
                          const MysqlColumnRenamed& parent_renamed = {});

// A table only the source has, created from the source's text.
void mysql_new_table(const std::string& name, const MysqlCreateText& source, const std::string& target_table,
                     const std::string& target_database, std::vector<SchemaDiffItem>& items,
                     MysqlScript& script);

}  // namespace cv
