// The records that engine sessions return: result pages, statement outcomes,
// explorer nodes, table structures, dependencies, schema models, plans.
// Their JSON forms are written by the commands that reply with them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/cell.hpp"
#include "core/error.hpp"
#include "core/json/value.hpp"
#include "core/records/object_ref.hpp"

namespace cv {

namespace json {
class Writer;
}

// A bind parameter value as the command layer received it (JSON-derived).
using ParamValue = json::Value;
using Params = std::span<const ParamValue>;

struct ColumnMeta {
  std::string name;
  std::string type_name{};
  bool numeric = false;
  bool operator==(const ColumnMeta&) const = default;
};

struct ResultPage {
  std::vector<ColumnMeta> columns;
  std::vector<CellRow> rows;
  // What the reader should know about the values (D1: integers rounded
  // before they reached us).
  std::vector<std::string> notices = {};
};

// The outcome of one statement.
struct StatementResult {
  std::optional<ResultPage> page;  // absent for statements that return no rows
  bool has_more = false;           // more rows wait for fetch_more
  std::string command_tag;
  std::optional<std::uint64_t> affected_rows;
  std::vector<std::string> notices;
};

// What a text of several statements did, in order: the results of each that
// ran and, when one failed, its error (those after it did not run). A
// statement may answer with more than one result (a CALL of a procedure
// that returns several result sets).
struct SeveralResults {
  std::vector<StatementResult> results;
  // Per result and then for the failure, the index of the statement of the
  // text that produced it; left empty, result i belongs to statement i.
  std::vector<std::size_t> statement_of;
  std::optional<AppError> failure;
};

struct RowsPage {
  std::vector<CellRow> rows;
  bool has_more = false;
  std::uint64_t duration_ms = 0;
};

// How much of a long cell a page keeps: texts and JSON cut on a character
// boundary and marked truncated; binary values as a hex head.
struct CellLimits {
  std::uint64_t max_text_bytes = 262144;
  std::uint64_t binary_head_bytes = 32;
};

// Receives the columns and one batch of rows at a time; an error stops the
// stream and becomes the result of stream_rows.
using RowSink =
    std::function<Result<void>(std::span<const ColumnMeta> columns, std::vector<CellRow>& batch)>;

struct ObjectNode {
  ObjectRef ref;
  bool expandable = false;
  std::optional<std::uint64_t> row_estimate;
  std::optional<std::string> comment;
  bool current = false;
};

struct StructureColumn {
  std::string name;
  std::string data_type;
  bool nullable = true;
  std::optional<std::string> default_value;
  bool primary_key = false;
  bool generated = false;
  bool identity = false;
  // An identity column that takes no value of an insert's own (PostgreSQL's
  // GENERATED ALWAYS), rather than one that numbers only what is left out.
  bool identity_always = false;
  // Where an identity column's numbering starts and its step, when the
  // engine reports them.
  std::optional<std::int64_t> identity_start;
  std::optional<std::int64_t> identity_increment;
  // Its bounds and whether it starts over past them, where reported.
  std::optional<std::int64_t> identity_min;
  std::optional<std::int64_t> identity_max;
  bool identity_cycle = false;
  // A computed column's expression as its engine writes it, and whether its
  // values are stored (PostgreSQL STORED, SQL Server PERSISTED) rather than
  // computed on each read.
  std::optional<std::string> generation_expression;
  bool generation_stored = false;
  bool editable = true;
  bool numeric = false;
  std::optional<std::string> comment;
  // What the MySQL family must restate when it rewrites the column: its ON
  // UPDATE expression, and its collation when it differs from the table's.
  std::optional<std::string> on_update;
  std::optional<std::string> collation;
  // Read through the dialect's select expression (types a driver cannot
  // return as they are).
  bool needs_select_expression = false;
  // The sequence a nextval default draws from (PostgreSQL family), whether
  // it belongs to this column (a serial column), and whether anything else
  // (another default, a view) uses it too.
  struct DefaultSequence {
    std::string schema;
    std::string name;
    bool owned = false;
    bool used_elsewhere = false;
    // Its type, step, bounds, start, cache and cycling as CREATE SEQUENCE
    // takes them ("AS integer INCREMENT BY 1 ..."), where the engine says.
    std::string options{};
    bool operator==(const DefaultSequence&) const = default;
  };
  std::optional<DefaultSequence> default_sequence;
  // PostgreSQL family: the table has the column only from the tables it
  // inherits from, not of its own.
  bool inherited = false;
};

enum class ConstraintKind : std::uint8_t { primary_key, exclusion, unique, check, foreign_key };

struct ConstraintInfo {
  ConstraintKind kind = ConstraintKind::check;
  std::string name;
  std::string definition;
};

struct IndexInfo {
  std::string name;
  std::string definition;
  bool unique = false;
  bool primary = false;
  std::vector<std::string> columns;
  std::optional<std::int64_t> size_bytes;
};

struct ForeignKeyInfo {
  std::string name;
  ObjectRef source;
  std::vector<std::string> columns;
  ObjectRef target;
  std::vector<std::string> target_columns;
  std::optional<std::string> on_update;
  std::optional<std::string> on_delete;
};

struct TableSize {
  std::int64_t total_bytes = 0;
  std::int64_t table_bytes = 0;
  std::int64_t index_bytes = 0;
};

struct TableStructure {
  // The described object, its kind as the engine found it.
  ObjectRef object;
  std::vector<StructureColumn> columns;
  std::vector<ConstraintInfo> constraints;
  std::vector<IndexInfo> indexes;
  std::vector<ForeignKeyInfo> foreign_keys;
  // The columns that identify a row; the whole row when full_row_key.
  std::vector<std::string> row_identity;
  bool full_row_key = false;
  std::optional<std::string> comment;
  std::optional<std::uint64_t> row_estimate;
  std::optional<TableSize> size;
  // PostgreSQL family: how a partitioned table divides its rows, as the
  // server writes it ("RANGE (a)"); its partitions, each with its bound
  // ("FOR VALUES FROM (0) TO (10)") and whether it is divided again; and
  // the tables it inherits from other than as a partition, in order.
  struct Partition {
    ObjectRef object;
    std::string bound;
    bool partitioned = false;
  };
  std::optional<std::string> partition_key;
  std::vector<Partition> partitions;
  std::vector<ObjectRef> inherits;
};

struct DependencyEntry {
  ObjectRef object;
  std::string relation;
};

// One lock held or awaited by a server process; the texts are the engine's.
struct LockInfo {
  std::int64_t pid = 0;
  std::string lock_type;
  std::string mode;
  bool granted = false;  // held; false while awaited
  std::optional<std::string> object;

  bool operator==(const LockInfo&) const = default;
};

struct ObjectDependencies {
  std::vector<DependencyEntry> uses;
  std::vector<DependencyEntry> used_by;
};

struct SchemaColumn {
  std::string name;
  std::string data_type;
  bool nullable = true;
  bool primary_key = false;
};

struct SchemaTable {
  ObjectRef object;
  std::vector<SchemaColumn> columns;
};

struct SchemaModel {
  std::vector<SchemaTable> tables;
  std::vector<ForeignKeyInfo> foreign_keys;
  bool truncated = false;
};

struct ObjectSummary {
  std::optional<std::uint64_t> row_estimate;
  std::optional<TableSize> size;
  std::optional<std::string> comment;
};

// One statement of a grid edit, import batch or compare apply.
struct PlannedStatement {
  std::string sql;
  std::vector<ParamValue> params;
  // The exact number of rows the statement must match, when it has one.
  std::optional<std::uint64_t> expected_rows;
};

// The statements handed to apply_changes, pulled one at a time and possibly
// produced lazily; an error item stops the batch and becomes its result.
// Returns nullopt when the sequence is exhausted.
using PlannedItem = Result<PlannedStatement>;
using PlannedSource = std::function<std::optional<PlannedItem>()>;
// The items of a list, one a call, in order.
PlannedSource planned_source(std::vector<PlannedItem> items);

struct PlanNode {
  std::string label;
  std::optional<std::string> detail;
  std::optional<double> cost;
  std::optional<double> rows;
  std::optional<double> actual_ms;
  std::optional<double> actual_rows;
  std::optional<double> loops;
  std::vector<std::pair<std::string, std::string>> props;
  std::vector<PlanNode> children;
};

struct ExplainResult {
  PlanNode plan;
  std::string raw;
  bool analyzed = false;
  std::optional<double> planning_ms;
  std::optional<double> execution_ms;
};

enum class KeyRoleKind : std::uint8_t { partition, clustering };

struct KeyRole {
  std::string column;
  KeyRoleKind role = KeyRoleKind::partition;
  bool descending = false;
  bool operator==(const KeyRole&) const = default;
};

struct SessionOption {
  std::string name;
  std::string label;
  std::string value;
  std::vector<std::string> choices;
};

struct RowCount {
  std::int64_t count = 0;
  bool exact = true;
};

// The shared row-count check of apply_changes: a constraint error when an
// expected count is given and differs from the matched count.
[[nodiscard]] Result<void> check_rows_matched(std::optional<std::uint64_t> expected,
                                              std::uint64_t matched);

// Compact JSON forms of the small result records.
void write_json(json::Writer& w, const PlanNode& node);
void write_json(json::Writer& w, const KeyRole& role);
void write_json(json::Writer& w, const RowCount& count);
void write_json(json::Writer& w, const DependencyEntry& entry);
void write_json(json::Writer& w, const ForeignKeyInfo& fk);
void write_json(json::Writer& w, const TableSize& size);
// {"pid","lock_type","mode","granted","object"}, object null when none applies.
void write_json(json::Writer& w, const LockInfo& lock);

}  // namespace cv
