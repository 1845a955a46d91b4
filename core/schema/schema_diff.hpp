// The comparison of two schemas: the differences between the tables of a
// source and a target, the warnings about what must be done by hand, and
// the script that makes the target look like the source. Every fix is a
// SchemaChange built by build_schema_change, so the script holds exactly
// what the table designer would run. Pure: talks to no server.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/engine/records.hpp"
#include "core/error.hpp"

namespace cv {

class SqlDialect;
namespace json {
class Writer;
}

// One table of a side as its engine describes it, with its key roles
// (partition and clustering columns; empty on engines without them).
// A CQL materialized view (structure kind materialized_view) also carries
// the table it is built on and its CREATE statement as its engine gives it;
// a CQL user-defined type (kind type) its CREATE TYPE statement.
struct DiffTable {
  TableStructure structure;
  std::vector<KeyRole> key_roles{};
  std::string base_table{};
  std::string definition{};
  // PostgreSQL: by column, the views (and rules) built on it, which stand
  // in the way of its type's change and its drop.
  std::map<std::string, std::vector<std::string>> column_views{};
  // PostgreSQL: its partitions (and theirs, down the tree) that are
  // partitioned again, by name, each with its partitioning and partitions.
  std::map<std::string, TableStructure> divided{};
  // MariaDB: the foreign keys of other databases' tables that refer to it,
  // each as "key of database.table".
  std::vector<std::string> referred_from{};
  // Of each of those keys, the columns of this table it refers to, in its
  // order: the server keeps their types and an index leading with them.
  std::map<std::string, std::vector<std::string>> referred_columns{};
  // PostgreSQL: the columns of its partitions, down the tree, by partition,
  // each with the nullability and default the partition holds; a change
  // the parent's statement carries to them all overwrites their own.
  std::map<std::string, std::vector<StructureColumn>> partition_columns{};
  // PostgreSQL: the tables of other schemas that inherit from it, which its
  // changes reach though the comparison never reads them.
  std::vector<ObjectRef> children_elsewhere{};
  // Of each of those (by schema.name), the columns it shares with this
  // table, with the nullability and default it holds of its own.
  std::map<std::string, std::vector<StructureColumn>> children_columns{};
  // PostgreSQL: the names of its checks it holds only from its parents.
  std::vector<std::string> inherited_checks{};
  // PostgreSQL: what each of its partitions (down the tree) and children
  // living in another schema holds of its own: its kind ("constraint" for
  // a check, "index", "trigger"), name and definition, the relation's and
  // the compared schema's names left out of it.
  struct BesideObject {
    ObjectRef relation;
    std::string kind;
    std::string name;
    std::string definition;
  };
  std::vector<BesideObject> beside_objects{};
  // PostgreSQL: who owns each of its partitions (down the tree) that lives
  // in another schema, by the role's name.
  struct PartitionOwner {
    ObjectRef partition;
    std::string role;
  };
  std::vector<PartitionOwner> partition_owners{};
  // PostgreSQL, the target's: bounds its server refuses for a new partition
  // beside those it holds (in any schema, under any name), by the name of
  // the relation divided (the table's own, or a partition divided again),
  // then by bound, each with the partition the server names and its words.
  struct RefusedBound {
    std::string holder;
    std::string refusal;
  };
  std::map<std::string, std::map<std::string, RefusedBound>> refused_bounds{};
  // PostgreSQL: what of other schemas stands on it, which the script
  // neither drops nor may drop it from under: their foreign keys onto it
  // ("foreign key k of s.t", with the index of this table the key stands
  // on), their views over it ("view s.v", no index), and their functions,
  // triggers, policies and columns that use it or its row type, as the
  // server describes them ("function s.f(integer)", "column c of table
  // s.u", no index).
  struct HeldElsewhere {
    std::string what;
    std::string index{};
  };
  std::vector<HeldElsewhere> held_elsewhere{};
};

// Where a side's tables live, as the user chose it.
struct DiffAddress {
  std::string database;
  std::optional<std::string> schema;
  // PostgreSQL: what tells the side's database from every other one, on
  // any server; "" where unread, taken as possibly the other side's own.
  std::string identity{};
  // PostgreSQL: the names of the schemas the side's database holds.
  std::vector<std::string> schemas{};
  // PostgreSQL: the relations of those schemas but the compared one, by
  // (schema, name), each with its kind as pg_class spells it ("r", "p",
  // "v", "i", ...), where `relations_read`.
  std::map<std::pair<std::string, std::string>, std::string> relations{};
  bool relations_read = false;
};

enum class DiffChange : std::uint8_t { added, removed, changed };
std::string_view diff_change_name(DiffChange change);

struct SchemaDiffItem {
  std::string table;
  std::string kind;  // "table", "column", "constraint" or "index"
  std::string name;
  DiffChange change = DiffChange::changed;
  std::string detail;

  bool operator==(const SchemaDiffItem&) const = default;
};

// {"table","kind","name","change","detail"}.
void write_json(json::Writer& w, const SchemaDiffItem& item);

// What the script leaves different or cannot be trusted to change, as the
// object it is about, so a reader (the screen, a test) can tell which one:
// its kind ("table", "column", "constraint", "index", "partition",
// "sequence", "view", "trigger", "function", "procedure", "event", "type",
// "domain"), the table it belongs to ("" for an object of the schema), its
// name (the table's own for the table itself), the property that differs
// ("definition", "type", "order", "primary_key", "rows", ...) and the
// sentence the user reads.
struct DiffWarning {
  std::string kind;
  std::string table;
  std::string name;
  std::string property;
  std::string text;

  bool operator==(const DiffWarning&) const = default;
};

// {"kind","table","name","property"}; the text goes in its own list.
void write_json(json::Writer& w, const DiffWarning& warning);

// An object beside the tables, compared by its definition: a trigger
// (with its table), function, procedure, event, type, domain, sequence or
// view, or a table's comment. `definition` is the engine's own text for
// it, with the side's schema or database written as `{schema}`'s own name
// so the same object reads the same on both sides; `create` the
// statements that make it on a target where it is missing (empty when it
// is left to the user), run after the tables when `after_tables` is set,
// before them otherwise, and `drop` the statement that removes it (empty
// when it is left to the user). What is made after the tables is dropped
// before anything else, what is made before them after everything else.
struct DiffObject {
  std::string kind;
  std::string table;
  std::string name;
  std::string definition;
  std::vector<std::string> create{};
  std::string drop{};
  bool after_tables = true;
  // A changed one is dropped and made again (nothing holds it); otherwise
  // a changed one is named for the user.
  bool replace = false;
  // Statements that make the other side's of that name this one in place,
  // where the engine can (they go before drop and make again). Where
  // `state` is set they set only it (a PostgreSQL trigger's enabled
  // state), and serve where the definitions agree otherwise.
  std::vector<std::string> change{};
  std::string state{};
  // A sequence: whether anything has drawn from it yet, and the statement
  // that starts the other side's again where this one starts, run where
  // nothing has drawn from that one (so no value given out comes again).
  bool drawn_from = false;
  std::string restart{};
  // A MariaDB sequence: the value it gives next once its cache goes (as an
  // ALTER SEQUENCE drops it), as its table holds it; "" where unread. A
  // PostgreSQL one: the last value it gave out, "" where none yet or unread.
  std::string position{};
  // What `change` needs to agree on both sides to apply (an aggregate's
  // result type and kind, an operator's function and arguments); empty
  // where `change` always applies.
  std::string shape{};
  // A PostgreSQL collation: what of the side uses it, each as its kind
  // ("column", "index", "view", "domain", ...), table and name.
  struct Use {
    std::string kind;
    std::string table;
    std::string name;
  };
  std::vector<Use> used_by{};
  // A PostgreSQL foreign table: the server it is on, which the database
  // holds beside the schema (kind "foreign server" names those a side has).
  // An owner: its role, which the target's server must have (kind "role"
  // names those a side's server has).
  std::string server{};
  // A PostgreSQL view: the relations of its schema it reads, by name.
  std::vector<std::string> reads{};
  // Statements that give this side's one, once dropped and made again
  // from the other side's, back what its definition leaves out and the
  // other side does not compare (a PostgreSQL view's owner).
  std::vector<std::string> kept{};
  // A MariaDB trigger, routine or event: who it is defined by, as a
  // DEFINER clause writes it ("" where unread).
  std::string owner{};
  // Statements that try this one's making without touching the side's
  // own (a MariaDB routine made under another name and dropped), run
  // before the script changes anything where it is made again.
  std::vector<std::string> trial{};
  // An owner: the object it owns (kind, a newline, name). It comes and
  // goes with that object and is set again where the script makes it again.
  std::string of{};
  // A PostgreSQL routine: what holds values it computed (an expression
  // index, a stored computed column, a check), each as kind, table, name
  // and the statement that brings it up to date, parted by \x01.
  std::vector<std::string> stale{};
};

// A change whose success depends on the target's rows: a NOT NULL column
// added without a default to a table that may hold rows, a column made
// NOT NULL that may hold NULLs, or a check constraint added over rows. The caller looks at the target's rows and
// warns before the script runs.
struct DiffRowCheck {
  // no_rows, no_nulls: the change fails over such rows. satisfied: a check
  // constraint added over the rows, whose `expression` every row must meet.
  // unique: a key added over the rows, `expression` its parts, which no two
  // rows meeting `about` (the parts all present) may repeat. fits: a column retyped, `expression`
  // what every row's value meets to fit `about` (the new type). references: a foreign key added,
  // `expression` what every row meets to find its row in `about`. casts: a column retyped through a
  // cast (PostgreSQL), `expression` the cast every row's value goes through to become `about`;
  // foreseen (MySQL family), one the server never makes, whatever the rows hold. added: a column
  // added (PostgreSQL) as `about` (its type as written), `expression` its own default ("" for
  // none), which the type (a domain's NOT NULL or check, a length) may refuse. claimed: a partition
  // (`column`) added to `about` beside its default partition (`table`), whose rows meeting
  // `expression` it would hold. keeps: a column retyped (PostgreSQL; MySQL family, a float becoming
  // text) through a cast that rounds or cuts without refusing,
  // `expression` what every row's value meets to come through as it is.
  // dropped: a table the script drops (only the target has it, or the
  // source has a view of its name), whose rows go with it. partitioned
  // (MySQL family): a table partitioned anew, `expression` what every row
  // meets to find a partition there. computed (MySQL family): a stored
  // column computed over the rows, `expression` its value in each row,
  // which the server refuses where computing it warns, and `about` what
  // that value meets to fit the column's type ("" where CAST keeps to it),
  // `refusal` the warning where it does not. numbered
  // (PostgreSQL): an identity column given bounds, `expression` what every
  // row's value meets to lie within them, `about` the warning where a row
  // does not. checked (PostgreSQL): a column retyped on a table with
  // partitions or children, whose checks of their own the server reads
  // again over the new type `about`, each row's value cast by `expression`.
  enum class Need : std::uint8_t {
    no_rows, no_nulls, satisfied, unique, fits, references, casts, added, claimed, keeps, dropped, partitioned,
    dropped_column, computed, numbered, checked
  };
  std::string table;
  std::string column;  // the constraint's or key's name for those
  Need need = Need::no_rows;
  std::string expression{};
  std::string about{};
  // MySQL family: the check reads only what the target holds before the
  // script runs, so the script can make it before changing anything.
  bool foreseen = false;
  // unique, satisfied: a key or check both sides have alike, which the rows
  // meet today but may not once a column it reads is computed anew.
  bool stays = false;
  // added (PostgreSQL): the column's type without its collation, whose own
  // default (a domain's, or that of a domain it is over) the rows get where
  // the column has none.
  std::string added_type{};
  // added: the column is NOT NULL, which the value must meet too.
  bool not_null = false;
  // no_nulls (PostgreSQL): the change is the table's alone (ALTER TABLE
  // ONLY), so the rows of the tables inheriting from it do not count.
  bool only = false;
  // satisfied (MySQL family): what the refusal says where the rows meet
  // no check of the table's but a period, a key without overlaps or the
  // type of a stored computed column; "" for a check.
  std::string refusal{};
  // PostgreSQL: a table of another schema the change reaches (a child or
  // a partition of the compared table), whose rows the check reads
  // instead, `table` naming it as schema.name. casts: its own default is
  // cast to `about` too.
  std::optional<ObjectRef> elsewhere{};
  // unique (PostgreSQL): the key is a unique index, not a constraint.
  bool of_index = false;
  // satisfied (PostgreSQL): the rows as the script's retypes leave them, a
  // FROM item read in place of the table; "" for the table as it is.
  std::string over{};
  // satisfied (MySQL family): what the rows must meet is the type of the
  // stored computed column `column`, not a constraint.
  bool of_column = false;
};

struct SchemaDiff {
  std::vector<SchemaDiffItem> items;
  std::string sql;  // "" when no statement results
  std::vector<DiffWarning> warnings;
  std::vector<DiffRowCheck> row_checks{};
};

// The warnings' texts, in order.
std::vector<std::string> warning_texts(const SchemaDiff& diff);

// The differences that make `target` like `source`, both of `dialect`'s
// query language. Names are compared byte for byte. The script drops what
// depends on other objects first, then columns, constraints and tables,
// then adds tables and columns, alters columns, and adds keys and indexes
// last, so a foreign key never points at a table or column not yet there.
// A change the engine cannot make becomes a warning; any other builder
// error fails the whole comparison. On CQL the user-defined types and the
// materialized views of both sides are compared too: views to go are
// dropped before anything else and new or changed ones created after
// everything else; types are created or grown before the tables and
// dropped after them.
Result<SchemaDiff> compare_schema_models(const SqlDialect& dialect,
                                         std::span<const DiffTable> source,
                                         std::span<const DiffTable> target,
                                         const DiffAddress& source_address,
                                         const DiffAddress& target_address);
// The same with the objects beside the tables of both sides: one only the
// source has is made where it can be, and dropped where only the target
// has it; every other difference of definitions is a warning naming it.
Result<SchemaDiff> compare_schema_models(const SqlDialect& dialect,
                                         std::span<const DiffTable> source,
                                         std::span<const DiffTable> target,
                                         const DiffAddress& source_address,
                                         const DiffAddress& target_address,
                                         std::span<const DiffObject> source_objects,
                                         std::span<const DiffObject> target_objects);

// The text split at Unicode white space, rejoined with single blanks, with
// ASCII letters lower-cased: how types, defaults and checks are compared.
std::string normalize_sql_text(std::string_view text);

// The primary key as one text: "(a, b), c desc" from key roles, otherwise
// the columns of the first primary index joined by ", ".
std::string primary_key_text(const DiffTable& table);

}  // namespace cv
