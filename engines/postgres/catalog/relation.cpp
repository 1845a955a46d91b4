// Relations, columns, constraints, indexes, row identity, sizes and foreign
// keys of PostgreSQL-protocol servers other than Redshift.
#include "engines/postgres/catalog/relation.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>

#include "core/dialect/sql_dialect.hpp"
#include "engines/postgres/catalog/rows.hpp"
#include "engines/postgres/values.hpp"

namespace cv::postgres::catalog {

// Reads the structure of a table or view from the system catalogs through a CatalogClient and
// turns the text rows into records. describe_table finds the relation by schema and name;
// describe_relation then sends the structure queries by oid as one batch and gives each answer to
// its own reader. When the server reports an undefined function, the queries are repeated one by
// one so that the size queries can give way separately. The readers take fields by position, so a
// select list and its reader must change together. read_table_lineage and list_foreign_keys run
// queries of their own, and failures travel up as the error of a Result.
const std::string_view kForeignKeySelect =
    "SELECT c.conname::text, tn.nspname::text, t.relname::text, ARRAY(SELECT a.attname::text FROM "
    "unnest(c.conkey) WITH ORDINALITY k(n, o) JOIN pg_attribute a ON a.attrelid = c.conrelid AND "
    "a.attnum = k.n ORDER BY k.o), fn.nspname::text, f.relname::text, ARRAY(SELECT a.attname::text "
    "FROM unnest(c.confkey) WITH ORDINALITY k(n, o) JOIN pg_attribute a ON a.attrelid = "
    "c.confrelid "
    "AND a.attnum = k.n ORDER BY k.o), c.confupdtype::text, c.confdeltype::text FROM pg_constraint "
    "c "
    "JOIN pg_class t ON t.oid = c.conrelid JOIN pg_namespace tn ON tn.oid = t.relnamespace JOIN "
    "pg_class f ON f.oid = c.confrelid JOIN pg_namespace fn ON fn.oid = f.relnamespace WHERE "
    "c.contype = 'f' AND ";

namespace {

// The CASE puts primary keys first, then unique, foreign and check constraints, and the rest, such
// as exclusion constraints, last; names decide within a kind. read_constraints keeps this order.
// The three columns are name, type code and definition, at the positions read_constraint_row
// expects.
constexpr std::string_view kConstraintsStatement =
    "SELECT conname::text, contype::text, pg_get_constraintdef(oid, true) FROM pg_constraint WHERE "
    "conrelid = $1 ORDER BY CASE contype WHEN 'p' THEN 0 WHEN 'u' THEN 1 WHEN 'f' THEN 2 WHEN 'c' "
    "THEN 3 ELSE 4 END, conname";

// Gives one row per column of each unique index that can tell rows apart. Indexes on expressions,
// partial indexes and indexes not yet valid are left out, since none of them proves that plain
// column values are unique over the whole table. The order matters: read_row_identity relies on
// the rows of one index standing together, with the primary key in front.
constexpr std::string_view kRowIdentityStatement =
    "SELECT x.indexrelid, a.attname::text, a.attnotnull FROM pg_index x JOIN LATERAL "
    "unnest(x.indkey) WITH ORDINALITY AS k(attnum, ord) ON true JOIN pg_attribute a ON a.attrelid "
    "= x.indrelid AND a.attnum = k.attnum WHERE x.indrelid = $1 AND x.indisunique AND x.indexprs "
    "IS NULL AND x.indpred IS NULL AND x.indisvalid ORDER BY x.indisprimary DESC, x.indexrelid, "
    "k.ord";

// A partitioned table stores nothing itself: its size is that of its
// partitions, found down the tree (a partition may be partitioned again).
// Tables that only inherit keep their own size, as their parents are queried
// alone elsewhere. pg_inherits reaches every server version pg_partition_tree
// does not.
constexpr std::string_view kSizesStatement =
    "WITH RECURSIVE tree(oid) AS (SELECT $1::oid UNION ALL SELECT i.inhrelid FROM pg_inherits i "
    "JOIN tree t ON i.inhparent = t.oid JOIN pg_class c ON c.oid = t.oid AND c.relkind = 'p') "
    "SELECT sum(pg_total_relation_size(tree.oid))::int8, sum(pg_relation_size(tree.oid))::int8, "
    "sum(pg_indexes_size(tree.oid))::int8 FROM tree";

constexpr std::string_view kUndefinedFunction = "42883";

// An error without a code, such as one not raised by the server, counts as another kind of
// failure, so it does not start the fallback without sizes.
bool is_undefined_function(const AppError& error) {
  return error.code && *error.code == kUndefinedFunction;
}

// Compares the column's own type oid only. A domain over a numeric type has an oid of its own and
// therefore gives false, as does an array of numbers.
bool is_numeric_oid(std::uint32_t oid) {
  constexpr std::array<std::uint32_t, 8> kNumeric = {20, 21, 23, 26, 700, 701, 790, 1700};
  for (std::uint32_t n : kNumeric) {
    if (n == oid) return true;
  }
  return false;
}

// Whether the grid must read the column through text: the decoder has no
// reader for its type, its array element type or its domain's base type.
bool is_opaque_type(std::uint32_t type_oid, std::string_view typtype, std::uint32_t element_oid,
                    std::uint32_t base_oid) {
  if (is_native_pg_type(type_oid)) return false;
  // Enum types get their oids when they are created, so no fixed list of oids can hold them; the
  // type kind decides instead.
  if (typtype == "e") return false;
  if (is_native_pg_type(element_oid)) return false;
  // typbasetype names the type directly beneath the domain, so a domain over another domain is
  // tested with the inner domain's oid and not with the type at the bottom.
  if (typtype == "d") return !is_native_pg_type(base_oid);
  return true;
}

// Reads one row of relation_columns_statement, by position from 0 (name) to 14 (inherited).
// Missing or malformed required fields fail the whole row, and through read_columns the whole
// structure, so a caller does not get a partial column list.
Result<StructureColumn> read_column_row(const TextRow& row) {
  StructureColumn column;
  Result<std::string> name = text_at(row, 0);
  if (!name) return std::unexpected(std::move(name.error()));
  Result<std::string> type = text_at(row, 1);
  if (!type) return std::unexpected(std::move(type.error()));
  Result<bool> nullable = bool_at(row, 2);
  if (!nullable) return std::unexpected(std::move(nullable.error()));
  Result<std::uint32_t> type_oid = oid_at(row, 6);
  Result<std::uint32_t> element_oid = oid_at(row, 8);
  Result<std::uint32_t> base_oid = oid_at(row, 9);
  Result<bool> primary = bool_at(row, 11);
  if (!type_oid || !element_oid || !base_oid || !primary)
    return std::unexpected(unreadable_answer());
  // An empty text means not an identity column and not a generated column. NULL is folded into the
  // same value, so the tests below need only one check.
  const std::string identity = opt_text_at(row, 4).value_or("");
  const std::string generation = opt_text_at(row, 5).value_or("");
  const std::string typtype = opt_text_at(row, 7).value_or("");

  column.name = std::move(*name);
  column.data_type = std::move(*type);
  column.nullable = *nullable;
  column.default_value = opt_text_at(row, 3);
  column.primary_key = *primary;
  // CockroachDB's implicit key of a table without a primary key.
  const bool hidden_key = column.name == "rowid" && column.default_value == "unique_rowid()";
  // Identity code "a" stands for GENERATED ALWAYS and "d" for BY DEFAULT. With "d" the column has
  // identity true, identity_always false and generated true, yet stays editable because the server
  // accepts a supplied value.
  column.identity = !identity.empty();
  column.identity_always = identity == "a";
  column.generated = !identity.empty() || !generation.empty() || hidden_key;
  // Refuses editing where the server computes the value itself or rejects one that is given, and
  // for bytea columns. The bytea test uses the formatted type name, so it does not cover a domain
  // over bytea.
  column.editable =
      !(identity == "a" || !generation.empty() || hidden_key || column.data_type == "bytea");
  column.numeric = is_numeric_oid(*type_oid);
  column.comment = opt_text_at(row, 10);
  column.needs_select_expression = is_opaque_type(*type_oid, typtype, *element_oid, *base_oid);
  // NULL here means that the default depends on no sequence. The array holds schema, name, owned
  // and used elsewhere, with the options as a fifth element when kSequenceOptions was spliced in;
  // four elements are the legacy form and leave the options empty.
  if (opt_text_at(row, 12)) {
    Result<std::vector<std::string>> sequence = text_array_at(row, 12);
    if (!sequence || sequence->size() < 4 || sequence->size() > 5) return std::unexpected(unreadable_answer());
    column.default_sequence = StructureColumn::DefaultSequence{
        (*sequence)[0], (*sequence)[1], (*sequence)[2] == "true", (*sequence)[3] == "true",
        sequence->size() == 5 ? (*sequence)[4] : std::string()};
  }
  // The numbering is looked at for identity columns only; on a legacy server the identity text is
  // empty and this field is NULL, so the step is skipped.
  if (column.identity && opt_text_at(row, 13)) {
    Result<std::vector<std::string>> numbering = text_array_at(row, 13);
    if (!numbering || numbering->size() != 5) return std::unexpected(unreadable_answer());
    // Accepts a text only if all of it is one number that fits 64 bits. "100" gives 100, while
    // "100x", an empty text and a number out of range give nothing, which the check below turns
    // into an error for the row.
    const auto number = [](const std::string& text) -> std::optional<std::int64_t> {
      std::int64_t value = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
      if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
      return value;
    };
    column.identity_start = number((*numbering)[0]);
    column.identity_increment = number((*numbering)[1]);
    column.identity_min = number((*numbering)[2]);
    column.identity_max = number((*numbering)[3]);
    // Array elements were cast from boolean to text in SQL and so read "true" or "false". A
    // boolean column sent as it is reads "t" or "f", which is why the inherited flag below is
    // compared with "t".
    column.identity_cycle = (*numbering)[4] == "true";
    if (!column.identity_start || !column.identity_increment || !column.identity_min || !column.identity_max) {
      return std::unexpected(unreadable_answer());
    }
  }
  column.inherited = opt_text_at(row, 14) == "t";
  // A generated column's expression is kept where its default would be.
  if (!generation.empty() && column.default_value) {
    // The text is copied, so default_value keeps the expression too and code that reads only the
    // default still finds it.
    column.generation_expression = column.default_value;
    // Code "s" marks a value stored in the row; another non-empty code leaves this false.
    column.generation_stored = generation == "s";
  }
  return column;
}

// Reads one row of relation_indexes_statement. The size alone may be NULL, which is what the
// variant without sizes sends, and then size_bytes stays empty.
Result<IndexInfo> read_index_row(const TextRow& row) {
  IndexInfo index;
  Result<std::string> name = text_at(row, 0);
  Result<std::string> definition = text_at(row, 1);
  Result<bool> unique = bool_at(row, 2);
  Result<bool> primary = bool_at(row, 3);
  Result<std::vector<std::string>> columns = text_array_at(row, 4);
  Result<std::optional<std::int64_t>> size = opt_int_at(row, 5);
  if (!name || !definition || !unique || !primary || !columns || !size) {
    return std::unexpected(unreadable_answer());
  }
  index.name = std::move(*name);
  index.definition = std::move(*definition);
  index.unique = *unique;
  index.primary = *primary;
  index.columns = std::move(*columns);
  index.size_bytes = *size;
  return index;
}

// The columns of the first usable unique index whose key columns are all
// NOT NULL; rows come primary key first, then by index, then by key order.
Result<std::vector<std::string>> read_row_identity(const TextResult& result) {
  std::optional<std::string> current;
  std::vector<std::string> columns;
  bool all_not_null = true;
  for (const TextRow& row : result.rows) {
    Result<std::string> index = text_at(row, 0);
    Result<std::string> name = text_at(row, 1);
    Result<bool> not_null = bool_at(row, 2);
    if (!index || !name || !not_null) return std::unexpected(unreadable_answer());
    // A change of index closes the group collected so far. Suppose index 10 covers nullable a, and
    // index 11 covers b and c, both NOT NULL: at the first row of 11 the group of 10 is dropped
    // and the flag reset, and after the loop the result is b, c.
    if (current && *current != *index) {
      if (all_not_null && !columns.empty()) return columns;
      columns.clear();
      all_not_null = true;
    }
    // One nullable column rules out the whole index, because a unique index by default lets
    // several rows hold NULL in the same key.
    if (!*not_null) all_not_null = false;
    columns.push_back(std::move(*name));
    current = std::move(*index);
  }
  // The last group has no following row to close it, so it is judged here. An answer without rows
  // also ends here and returns an empty list, meaning that the relation has no row identity.
  if (all_not_null) return columns;
  return std::vector<std::string>{};
}

Result<std::vector<StructureColumn>> read_columns(const TextResult& result) {
  std::vector<StructureColumn> out;
  out.reserve(result.rows.size());
  for (const TextRow& row : result.rows) {
    Result<StructureColumn> column = read_column_row(row);
    if (!column) return std::unexpected(std::move(column.error()));
    out.push_back(std::move(*column));
  }
  return out;
}

Result<std::vector<IndexInfo>> read_indexes(const TextResult& result) {
  std::vector<IndexInfo> out;
  for (const TextRow& row : result.rows) {
    Result<IndexInfo> index = read_index_row(row);
    if (!index) return std::unexpected(std::move(index.error()));
    out.push_back(std::move(*index));
  }
  return out;
}

// Rows of a kind read_constraint_row does not know are skipped before the NULL check, so an
// unfamiliar constraint type does not fail the structure. The check looks at the row again because
// read_constraint_row replaces a NULL name or definition with an empty text.
Result<std::vector<ConstraintInfo>> read_constraints(const TextResult& result) {
  std::vector<ConstraintInfo> out;
  for (const TextRow& row : result.rows) {
    std::optional<ConstraintInfo> constraint = read_constraint_row(row);
    if (!constraint) continue;
    // Name and definition are never NULL for the kinds that are kept.
    if (!opt_text_at(row, 0) || !opt_text_at(row, 2)) return std::unexpected(unreadable_answer());
    out.push_back(std::move(*constraint));
  }
  return out;
}

Result<std::vector<ForeignKeyInfo>> read_foreign_keys(const TextResult& result,
                                                      std::string_view database) {
  std::vector<ForeignKeyInfo> out;
  out.reserve(result.rows.size());
  for (const TextRow& row : result.rows) {
    Result<ForeignKeyInfo> key = read_foreign_key_row(row, database);
    if (!key) return std::unexpected(std::move(key.error()));
    out.push_back(std::move(*key));
  }
  return out;
}

// The sums have no GROUP BY, so the query yields one row even for a single table, and an empty
// answer is an error and not a size of zero. The fields come as total, table and indexes, the
// order in which TableSize is filled.
Result<std::optional<TableSize>> read_size(const TextResult& result) {
  if (result.rows.empty()) return std::unexpected(missing_row_error());
  const TextRow& row = result.rows.front();
  Result<std::int64_t> total = int_at(row, 0);
  Result<std::int64_t> table = int_at(row, 1);
  Result<std::int64_t> indexes = int_at(row, 2);
  if (!total || !table || !indexes) return std::unexpected(unreadable_answer());
  return std::optional<TableSize>(TableSize{*total, *table, *indexes});
}

// kForeignKeySelect ends in an open AND, so the filter must be a complete condition on the alias
// c; an empty one would break the statement. Sorting by constraint name keeps the list stable
// between calls.
std::string foreign_keys_statement(std::string_view filter) {
  return fmt::format("{}{} ORDER BY c.conname", kForeignKeySelect, filter);
}

// The answers of the structure queries, in the order they are sent.
struct StructureAnswers {
  TextResult columns;
  TextResult constraints;
  TextResult indexes;
  TextResult identity;
  TextResult foreign_keys;
  // Empty for a view, whose sizes are not asked for, and when the server refused the size
  // functions; describe_relation then leaves the size unset.
  std::optional<TextResult> sizes;
  bool index_sizes_refused = false;
};

// One statement at a time, for a server that refused a size function in
// the batch: each size query falls back on its own.
Result<StructureAnswers> run_structure_queries_one_by_one(CatalogClient& client,
                                                          const TextValue& oid,
                                                          const std::string& columns_sql,
                                                          const std::string& keys_sql,
                                                          bool with_sizes) {
  const std::array<TextValue, 1> params = {oid};
  StructureAnswers out;
  Result<TextResult> columns = client.query(columns_sql, params);
  if (!columns) return std::unexpected(std::move(columns.error()));
  out.columns = std::move(*columns);
  Result<TextResult> constraints = client.query(kConstraintsStatement, params);
  if (!constraints) return std::unexpected(std::move(constraints.error()));
  out.constraints = std::move(*constraints);
  // Only the per-index size can be given up here, so the same list is asked again without it. The
  // test after this block covers both attempts: an error other than an undefined function from the
  // first one, and whatever error the second one returns.
  Result<TextResult> indexes = client.query(relation_indexes_statement(true), params);
  if (!indexes && is_undefined_function(indexes.error())) {
    out.index_sizes_refused = true;
    indexes = client.query(relation_indexes_statement(false), params);
  }
  if (!indexes) return std::unexpected(std::move(indexes.error()));
  out.indexes = std::move(*indexes);
  Result<TextResult> identity = client.query(kRowIdentityStatement, params);
  if (!identity) return std::unexpected(std::move(identity.error()));
  out.identity = std::move(*identity);
  Result<TextResult> keys = client.query(keys_sql, params);
  if (!keys) return std::unexpected(std::move(keys.error()));
  out.foreign_keys = std::move(*keys);
  if (with_sizes) {
    Result<TextResult> sizes = client.query(kSizesStatement, params);
    // An undefined function leaves the sizes empty and the structure is still returned; a
    // different error ends the call.
    if (sizes) {
      out.sizes = std::move(*sizes);
    } else if (!is_undefined_function(sizes.error())) {
      return std::unexpected(std::move(sizes.error()));
    }
  }
  return out;
}

// Sends the queries as one batch and picks the answers by their place in it. A new statement must
// be put at the same place in the list and in the assignments below, and it also needs a step in
// run_structure_queries_one_by_one.
Result<StructureAnswers> run_structure_queries(CatalogClient& client, std::uint32_t oid,
                                               bool legacy_server, bool with_sizes) {
  const TextValue oid_text = int_param(oid);
  const std::array<TextValue, 1> params = {oid_text};
  const std::string columns_sql = relation_columns_statement(legacy_server);
  const std::string indexes_sql = relation_indexes_statement(true);
  const std::string keys_sql = foreign_keys_statement(kKeysOfTable);
  std::vector<TextStatement> statements = {
      {columns_sql, params}, {kConstraintsStatement, params},
      {indexes_sql, params}, {kRowIdentityStatement, params},
      {keys_sql, params},
  };
  // Must stay last: because the sizes are optional, another position would shift the fixed indexes
  // of the answers after it.
  if (with_sizes) statements.push_back({kSizesStatement, params});
  Result<std::vector<TextResult>> answers = client.query_batch(statements);
  if (!answers) {
    // Only the size functions may be missing; any other failure is final.
    if (!is_undefined_function(answers.error())) return std::unexpected(std::move(answers.error()));
    // All the queries run again, since a failed batch leaves no answers to use. If the undefined
    // function belonged to a query other than the two that measure sizes, the same error comes
    // back from there and is returned.
    return run_structure_queries_one_by_one(client, oid_text, columns_sql, keys_sql, with_sizes);
  }
  // Guards the fixed indexes below: five answers are expected without sizes and six with them.
  if (answers->size() != statements.size()) return std::unexpected(unreadable_answer());
  StructureAnswers out;
  out.columns = std::move((*answers)[0]);
  out.constraints = std::move((*answers)[1]);
  out.indexes = std::move((*answers)[2]);
  out.identity = std::move((*answers)[3]);
  out.foreign_keys = std::move((*answers)[4]);
  if (with_sizes) out.sizes = std::move((*answers)[5]);
  return out;
}

}  // namespace

AppError schema_required() { return AppError::invalid_input("A schema is required."); }

AppError no_longer_exists(std::string_view name) {
  return AppError::not_found(fmt::format("{} no longer exists.", name));
}

AppError relation_gone(const ObjectRef& object) {
  return no_longer_exists(postgres_dialect().qualified_name(object));
}

ObjectKind relation_kind(std::string_view relkind) {
  if (relkind == "v") return ObjectKind::view;
  if (relkind == "m") return ObjectKind::materialized_view;
  return ObjectKind::table;
}

// Code "a" is NO ACTION, the default of SQL, and gives none like an unknown code, so a caller sees
// an action only when it differs from the default.
std::optional<std::string> foreign_key_action(std::string_view code) {
  if (code == "c") return "CASCADE";
  if (code == "d") return "SET DEFAULT";
  if (code == "n") return "SET NULL";
  if (code == "r") return "RESTRICT";
  return std::nullopt;
}

// The sequence the column's default depends on: schema, name, whether the
// column owns it (pg_depend 'a' for serial, 'i' for identity), whether
// anything but this default depends on it (another default, a view), and
// on servers from 10 on its options as CREATE SEQUENCE takes them.
constexpr std::string_view kDefaultSequence =
    "(SELECT ARRAY[sn.nspname::text, s.relname::text, EXISTS (SELECT 1 FROM pg_depend o WHERE "
    "o.classid = 'pg_class'::regclass AND o.objid = s.oid AND o.refclassid = 'pg_class'::regclass "
    "AND o.refobjid = a.attrelid AND o.refobjsubid = a.attnum AND o.deptype IN ('a', 'i'))::text, "
    "EXISTS (SELECT 1 FROM pg_depend u WHERE u.refclassid = 'pg_class'::regclass AND u.refobjid = "
    "s.oid AND NOT (u.classid = 'pg_attrdef'::regclass AND u.objid = d.oid))::text{}] "
    "FROM pg_depend dd JOIN pg_class s ON s.oid = dd.refobjid AND s.relkind = 'S' JOIN "
    "pg_namespace sn ON sn.oid = s.relnamespace WHERE dd.classid = 'pg_attrdef'::regclass AND "
    "dd.objid = d.oid AND dd.refclassid = 'pg_class'::regclass ORDER BY s.oid LIMIT 1)";

// Begins with a comma because it is spliced in behind the fourth array element of
// kDefaultSequence. A plain ascending integer sequence gives "AS integer INCREMENT BY 1 MINVALUE 1
// MAXVALUE 2147483647 START WITH 1 CACHE 1", with " CYCLE" added if it wraps around.
constexpr std::string_view kSequenceOptions =
    ", (SELECT format('AS %s INCREMENT BY %s MINVALUE %s MAXVALUE %s START WITH %s CACHE %s%s', "
    "format_type(q.seqtypid, NULL), q.seqincrement, q.seqmin, q.seqmax, q.seqstart, q.seqcache, CASE WHEN "
    "q.seqcycle THEN ' CYCLE' ELSE '' END) FROM pg_sequence q WHERE q.seqrelid = s.oid)";

// The start, step, bounds and cycling of the sequence an identity column owns.
constexpr std::string_view kIdentityNumbering =
    "(SELECT ARRAY[q.seqstart::text, q.seqincrement::text, q.seqmin::text, q.seqmax::text, "
    "q.seqcycle::text] FROM pg_depend i JOIN pg_sequence q ON "
    "q.seqrelid = i.objid WHERE i.classid = 'pg_class'::regclass AND i.refclassid = "
    "'pg_class'::regclass AND i.refobjid = a.attrelid AND i.refobjsubid = a.attnum AND i.deptype = "
    "'i' LIMIT 1)";

// The first placeholder supplies two columns, identity and generated code; the others supply the
// default's sequence and the identity numbering. The legacy branch sends empty texts or a typed
// NULL in their place, so the positions read by read_column_row stay the same. Attribute numbers
// above 0 leave out system columns, and dropped columns are skipped because their entries remain
// in pg_attribute.
std::string relation_columns_statement(bool legacy_server) {
  return fmt::format(
      "SELECT a.attname::text, format_type(a.atttypid, a.atttypmod), NOT a.attnotnull, "
      "pg_get_expr(d.adbin, d.adrelid), {}, a.atttypid, t.typtype::text, CASE WHEN t.typcategory = "
      "'A' "
      "THEN t.typelem ELSE 0::oid END, t.typbasetype, col_description(a.attrelid, a.attnum), "
      "EXISTS "
      "(SELECT 1 FROM pg_index x WHERE x.indrelid = a.attrelid AND x.indisprimary AND a.attnum = "
      "ANY(x.indkey)), {}, {}, NOT a.attislocal FROM pg_attribute a JOIN pg_type t ON t.oid = a.atttypid LEFT JOIN "
      "pg_attrdef d "
      "ON d.adrelid = a.attrelid AND d.adnum = a.attnum WHERE a.attrelid = $1 AND a.attnum > 0 AND "
      "NOT "
      "a.attisdropped ORDER BY a.attnum",
      legacy_server ? "''::text, ''::text" : "a.attidentity::text, a.attgenerated::text",
      fmt::format(fmt::runtime(kDefaultSequence), legacy_server ? std::string_view() : kSequenceOptions),
      legacy_server ? std::string_view("NULL::text[]") : kIdentityNumbering);
}

// Without sizes a NULL of the same type takes the last place, so read_index_row serves both forms.
// A key that is an expression has attribute number 0 and matches no column: an index on
// lower(email), id lists only id, while the definition text shows both.
std::string relation_indexes_statement(bool with_sizes) {
  return fmt::format(
      "SELECT i.relname::text, pg_get_indexdef(x.indexrelid), x.indisunique, x.indisprimary, "
      "ARRAY(SELECT a.attname::text FROM unnest(x.indkey) WITH ORDINALITY k(attnum, ord) JOIN "
      "pg_attribute a ON a.attrelid = x.indrelid AND a.attnum = k.attnum ORDER BY k.ord), {} FROM "
      "pg_index x JOIN pg_class i ON i.oid = x.indexrelid WHERE x.indrelid = $1 ORDER BY "
      "x.indisprimary DESC, i.relname",
      with_sizes ? "pg_relation_size(x.indexrelid)" : "NULL::int8");
}

// Schema and name are bound as parameters; only the fixed list of kinds is spliced in. A name that
// belongs to another kind, such as a sequence or an index, finds no row and is reported like a
// dropped relation.
Result<RelationInfo> find_relation(CatalogClient& client, const ObjectRef& object) {
  if (!object.schema) return std::unexpected(schema_required());
  const std::string sql = fmt::format(
      "SELECT c.oid, c.relkind::text, COALESCE(c.reltuples, -1)::int8, obj_description(c.oid, "
      "'pg_class') FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = "
      "$1 "
      "AND c.relname = $2 AND c.relkind IN {}",
      kRelationKinds);
  const std::array<TextValue, 2> params = {text_param(*object.schema), text_param(object.name)};
  Result<std::optional<TextRow>> row = client.query_opt(sql, params);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(relation_gone(object));
  Result<std::uint32_t> oid = oid_at(**row, 0);
  Result<std::string> relkind = text_at(**row, 1);
  Result<std::optional<std::int64_t>> estimate = opt_int_at(**row, 2);
  if (!oid || !relkind || !estimate) return std::unexpected(unreadable_answer());
  RelationInfo out;
  out.oid = *oid;
  out.kind = relation_kind(*relkind);
  // A negative count means that no estimate exists, either from the server itself or from the
  // COALESCE of NULL, so it is left empty. Zero is kept as an estimate.
  if (*estimate && **estimate >= 0) out.row_estimate = **estimate;
  out.comment = opt_text_at(**row, 3);
  return out;
}

// The name is resolved once, and the queries that follow use the oid. A caller that already holds
// a RelationInfo can call describe_relation and save the lookup.
Result<TableStructure> describe_table(CatalogClient& client, const ObjectRef& object,
                                      bool legacy_server) {
  Result<RelationInfo> relation = find_relation(client, object);
  if (!relation) return std::unexpected(std::move(relation.error()));
  return describe_relation(client, object, *relation, legacy_server);
}

// One row per fact: the partition key, each parent by inheritance order,
// each partition by name.
constexpr std::string_view kLineageStatement =
    "WITH r AS (SELECT c.oid, c.relkind FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
    "WHERE n.nspname = $1 AND c.relname = $2) "
    "SELECT 'key'::text, NULL::text, NULL::text, pg_get_partkeydef(r.oid), NULL::text, 0 FROM r WHERE "
    "r.relkind = 'p' "
    "UNION ALL SELECT 'parent', pn.nspname::text, p.relname::text, NULL, NULL, i.inhseqno FROM r JOIN "
    "pg_inherits i ON i.inhrelid = r.oid JOIN pg_class k ON k.oid = r.oid AND NOT k.relispartition JOIN "
    "pg_class p ON p.oid = i.inhparent JOIN pg_namespace pn ON pn.oid = p.relnamespace "
    "UNION ALL SELECT 'partition', kn.nspname::text, k.relname::text, pg_get_expr(k.relpartbound, k.oid), "
    "(k.relkind = 'p')::text, 0 FROM r JOIN pg_inherits i ON i.inhparent = r.oid JOIN pg_class k ON k.oid "
    "= i.inhrelid AND k.relispartition JOIN pg_namespace kn ON kn.oid = k.relnamespace "
    "ORDER BY 1, 6, 2, 3";

// Appends to the lists in `out` without clearing them, so a second call on the same structure
// would double the entries, and a failure midway leaves those already added. A relation that does
// not exist yields no rows and counts as success with nothing added; a caller that must know has
// to look it up first.
Result<void> read_table_lineage(CatalogClient& client, TableStructure& out) {
  if (!out.object.schema) return std::unexpected(schema_required());
  const std::array<TextValue, 2> params = {text_param(*out.object.schema), text_param(out.object.name)};
  Result<TextResult> rows = client.query(kLineageStatement, params);
  if (!rows) return std::unexpected(std::move(rows.error()));
  for (const TextRow& row : rows->rows) {
    Result<std::string> fact = text_at(row, 0);
    if (!fact) return std::unexpected(unreadable_answer());
    // The key row comes only for a partitioned table and carries no schema or name, so it must be
    // handled before those fields are required.
    if (*fact == "key") {
      out.partition_key = opt_text_at(row, 3);
      continue;
    }
    Result<std::string> schema = text_at(row, 1);
    Result<std::string> name = text_at(row, 2);
    if (!schema || !name) return std::unexpected(unreadable_answer());
    // Parents and partitions live in the same database as the table, since the catalogs describe
    // one database, so its name is taken over from out.object.
    ObjectRef table{ObjectKind::table, out.object.database, std::move(*schema), std::move(*name), std::nullopt};
    if (*fact == "parent") {
      out.inherits.push_back(std::move(table));
    } else {
      // Column 3 is the bound as text and column 4 tells whether the partition is itself
      // partitioned. That flag was cast to text in SQL, hence the comparison with "true".
      out.partitions.push_back(TableStructure::Partition{std::move(table), opt_text_at(row, 3).value_or(""),
                                                         opt_text_at(row, 4) == "true"});
    }
  }
  return {};
}

Result<TableStructure> describe_relation(CatalogClient& client, const ObjectRef& object,
                                         const RelationInfo& relation, bool legacy_server) {
  // A plain view stores no rows, so its sizes are not asked for. A materialized view does store
  // them and is measured like a table.
  const bool is_view = relation.kind == ObjectKind::view;
  Result<StructureAnswers> answers =
      run_structure_queries(client, relation.oid, legacy_server, !is_view);
  if (!answers) return std::unexpected(std::move(answers.error()));

  TableStructure out;
  out.object = object;
  out.object.kind = relation.kind;
  Result<std::vector<StructureColumn>> columns = read_columns(answers->columns);
  if (!columns) return std::unexpected(std::move(columns.error()));
  out.columns = std::move(*columns);
  Result<std::vector<ConstraintInfo>> constraints = read_constraints(answers->constraints);
  if (!constraints) return std::unexpected(std::move(constraints.error()));
  out.constraints = std::move(*constraints);
  Result<std::vector<IndexInfo>> indexes = read_indexes(answers->indexes);
  if (!indexes) return std::unexpected(std::move(indexes.error()));
  out.indexes = std::move(*indexes);
  Result<std::vector<std::string>> identity = read_row_identity(answers->identity);
  if (!identity) return std::unexpected(std::move(identity.error()));
  // The answer is read for each kind, so a malformed one still fails, but it is kept only for
  // tables. A materialized view may have a unique index and still gets no row identity.
  if (relation.kind == ObjectKind::table) out.row_identity = std::move(*identity);
  Result<std::vector<ForeignKeyInfo>> keys =
      read_foreign_keys(answers->foreign_keys, object.database);
  if (!keys) return std::unexpected(std::move(keys.error()));
  out.foreign_keys = std::move(*keys);
  if (answers->sizes) {
    Result<std::optional<TableSize>> size = read_size(*answers->sizes);
    if (!size) return std::unexpected(std::move(size.error()));
    out.size = *size;
  }
  out.comment = relation.comment;
  // find_relation stores only estimates of zero or more, so the change to unsigned keeps the
  // value; a negative one set by another caller would become a huge count.
  if (relation.row_estimate) out.row_estimate = static_cast<std::uint64_t>(*relation.row_estimate);
  return out;
}

// The same oid means the table holding the keys or the table they point at, depending on the
// filter, which must contain the $1 that the single parameter fills.
Result<std::vector<ForeignKeyInfo>> list_foreign_keys(CatalogClient& client,
                                                      std::string_view filter,
                                                      std::string_view database,
                                                      std::uint32_t oid) {
  const std::array<TextValue, 1> params = {int_param(oid)};
  Result<TextResult> result = client.query(foreign_keys_statement(filter), params);
  if (!result) return std::unexpected(std::move(result.error()));
  return read_foreign_keys(*result, database);
}

// Gives nothing for a NULL or unknown type code. A NULL name or definition becomes an empty text
// instead of an error, so a caller that needs them must check the row, as read_constraints does.
std::optional<ConstraintInfo> read_constraint_row(const TextRow& row) {
  const std::optional<std::string> code = opt_text_at(row, 1);
  if (!code) return std::nullopt;
  ConstraintInfo out;
  if (*code == "p") {
    out.kind = ConstraintKind::primary_key;
  } else if (*code == "f") {
    out.kind = ConstraintKind::foreign_key;
  } else if (*code == "u") {
    out.kind = ConstraintKind::unique;
  } else if (*code == "c") {
    out.kind = ConstraintKind::check;
  } else if (*code == "x") {
    out.kind = ConstraintKind::exclusion;
  } else {
    return std::nullopt;
  }
  out.name = opt_text_at(row, 0).value_or("");
  out.definition = opt_text_at(row, 2).value_or("");
  return out;
}

// Both column lists were built in the order of the key, so they pair up by position: for a key (a,
// b) that refers to (x, y), a belongs to x and b to y. Reordering one list alone would break the
// pairs.
Result<ForeignKeyInfo> read_foreign_key_row(const TextRow& row, std::string_view database) {
  Result<std::string> name = text_at(row, 0);
  Result<std::string> source_schema = text_at(row, 1);
  Result<std::string> source_table = text_at(row, 2);
  Result<std::vector<std::string>> columns = text_array_at(row, 3);
  Result<std::string> target_schema = text_at(row, 4);
  Result<std::string> target_table = text_at(row, 5);
  Result<std::vector<std::string>> target_columns = text_array_at(row, 6);
  if (!name || !source_schema || !source_table || !columns || !target_schema || !target_table ||
      !target_columns) {
    return std::unexpected(unreadable_answer());
  }
  ForeignKeyInfo out;
  out.name = std::move(*name);
  // Both ends get the database passed in, because a foreign key cannot leave its database and the
  // row does not name one.
  out.source = ObjectRef{ObjectKind::table, std::string(database), std::move(*source_schema),
                         std::move(*source_table), std::nullopt};
  out.columns = std::move(*columns);
  out.target = ObjectRef{ObjectKind::table, std::string(database), std::move(*target_schema),
                         std::move(*target_table), std::nullopt};
  out.target_columns = std::move(*target_columns);
  // Position 7 is the update action and 8 the delete action, as kForeignKeySelect lists them. NULL
  // becomes an empty code and so gives no action.
  out.on_update = foreign_key_action(opt_text_at(row, 7).value_or(""));
  out.on_delete = foreign_key_action(opt_text_at(row, 8).value_or(""));
  return out;
}

}  // namespace cv::postgres::catalog
