// Structure, definition, dependencies and summary of one object.
#include "engines/postgres/catalog/objects.hpp"

#include <fmt/format.h>

#include <array>

#include "engines/postgres/catalog/definitions.hpp"
#include "engines/postgres/catalog/redshift.hpp"
#include "engines/postgres/catalog/redshift_ddl.hpp"
#include "engines/postgres/catalog/relation.hpp"
#include "engines/postgres/catalog/rows.hpp"

namespace cv::postgres::catalog {
namespace {

// Catalog tables such as pg_class describe one database, so the client has to be connected to the
// database the object lives in. The caller keeps the returned pointer for as long as it uses the
// client.
Result<std::shared_ptr<CatalogClient>> client_of(CatalogSource& source, const ObjectRef& object) {
  return source.client(object.database);
}

// Builds the structure from Redshift's own lookups. External tables take an early exit, because
// they have no pg_class id and the later queries all start from one.
Result<TableStructure> redshift_structure(CatalogClient& client, const ObjectRef& object) {
  Result<RedshiftRelation> relation = find_redshift_relation(client, object);
  if (!relation) return std::unexpected(std::move(relation.error()));
  TableStructure out;
  out.object = object;
  // The kind comes from the catalog and not from the reference passed in. The external flag has to
  // be tested first, since local is read only when it is not set.
  out.object.kind = relation->external ? ObjectKind::table : relation->local->kind;
  if (relation->external) {
    Result<std::vector<ExternalColumn>> columns = redshift_external_columns(client, object);
    if (!columns) return std::unexpected(std::move(columns.error()));
    for (const ExternalColumn& column : *columns)
      out.columns.push_back(redshift_column_info(column.column, {}, true));
    // Without a known location the comment stays unset, so no half-finished sentence is shown.
    if (relation->external->location) {
      out.comment = fmt::format("External table at {}, read-only", *relation->external->location);
    }
    return out;
  }
  const RelationInfo& local = *relation->local;
  Result<std::vector<RedshiftColumn>> columns = redshift_columns(client, local.oid);
  if (!columns) return std::unexpected(std::move(columns.error()));
  if (columns->empty() && local.kind == ObjectKind::view) {
    // A late-binding view keeps its columns out of pg_attribute.
    columns = redshift_view_columns(client, object);
    if (!columns) return std::unexpected(std::move(columns.error()));
  }
  // Read before the columns are converted, because each column is marked by whether its name is in
  // the primary key.
  Result<std::vector<ConstraintInfo>> constraints = redshift_constraints(client, local.oid);
  if (!constraints) return std::unexpected(std::move(constraints.error()));
  const std::vector<std::string> primary_key = redshift_primary_key_columns(*constraints);
  for (const RedshiftColumn& column : *columns)
    out.columns.push_back(redshift_column_info(column, primary_key, false));
  // Foreign keys are parsed from the text of their definition. One that cannot be parsed is
  // missing from foreign_keys but still appears in constraints below.
  for (const ConstraintInfo& constraint : *constraints) {
    if (constraint.kind != ConstraintKind::foreign_key) continue;
    if (std::optional<ForeignKeyInfo> key =
            parse_foreign_key(constraint.definition, object, object.database, constraint.name)) {
      out.foreign_keys.push_back(std::move(*key));
    }
  }
  // Must come after the loop above, as the move empties the list the loop reads.
  out.constraints = std::move(*constraints);
  if (local.kind == ObjectKind::table) {
    if (std::optional<RedshiftTableSize> size = redshift_table_size(client, object)) {
      // Redshift has no indexes, so the same byte count serves as the total and as the table's own
      // size, with 0 for the rest.
      out.size = TableSize{size->bytes, size->bytes, 0};
      // A negative count means that none is known. Cast to unsigned, -1 would show as
      // 18446744073709551615 rows, so the estimate is left unset.
      if (size->rows >= 0) out.row_estimate = static_cast<std::uint64_t>(size->rows);
    } else if (local.row_estimate) {
      out.row_estimate = static_cast<std::uint64_t>(*local.row_estimate);
    }
  }
  out.comment = local.comment;
  return out;
}

void add(std::vector<DependencyEntry>& list, ObjectRef object, std::string relation) {
  list.push_back(DependencyEntry{std::move(object), std::move(relation)});
}

// Relations have no argument list or parent table, so the last field of the reference stays empty.
ObjectRef relation_ref(ObjectKind kind, const std::string& database, std::string schema,
                       std::string name) {
  return ObjectRef{kind, database, std::move(schema), std::move(name), std::nullopt};
}

// Rows of (schema, name[, relkind]) as references in `list`.
Result<void> add_relations(CatalogClient& client, std::string_view sql,
                           std::span<const TextValue> params, const std::string& database,
                           std::optional<ObjectKind> fixed_kind, std::string_view relation,
                           std::vector<DependencyEntry>& list) {
  // The statement must return schema and name in that order. The relkind column is needed only
  // when no fixed kind is given, and a statement with a fixed kind may leave it out.
  Result<TextResult> result = client.query(sql, params);
  if (!result) return std::unexpected(std::move(result.error()));
  for (const TextRow& row : result->rows) {
    Result<std::string> schema = text_at(row, 0);
    Result<std::string> name = text_at(row, 1);
    // One unreadable cell fails the call, so a shortened list is not passed off as the full set of
    // dependencies.
    if (!schema || !name) return std::unexpected(unreadable_answer());
    ObjectKind kind = ObjectKind::table;
    if (fixed_kind) {
      kind = *fixed_kind;
    } else {
      Result<std::string> relkind = text_at(row, 2);
      if (!relkind) return std::unexpected(std::move(relkind.error()));
      kind = relation_kind(*relkind);
    }
    add(list, relation_ref(kind, database, std::move(*schema), std::move(*name)),
        std::string(relation));
  }
  return {};
}

// A view does not depend on its tables directly: its rewrite rule does, and ev_class leads from
// the rule to the view. DISTINCT is needed because a view can have one dependency row per column
// it reads. The last condition drops the relation's own rule. The braces take an optional third
// column, which leaves ORDER BY 1, 2 valid.
constexpr std::string_view kViewsOnRelation =
    "SELECT DISTINCT vn.nspname::text, v.relname::text{} FROM pg_depend d JOIN pg_rewrite r ON "
    "r.oid = d.objid JOIN "
    "pg_class v ON v.oid = r.ev_class JOIN pg_namespace vn ON vn.oid = v.relnamespace WHERE "
    "d.classid = "
    "'pg_rewrite'::regclass AND d.refobjid = $1 AND r.ev_class <> $1 ORDER BY 1, 2";

// Collects both directions in turn: foreign keys, what the relation reads, the views on it, its
// triggers and its sequences. The first statement that fails ends the whole call.
Result<ObjectDependencies> postgres_dependencies(CatalogClient& client, const ObjectRef& object) {
  ObjectDependencies out;
  // Other kinds, such as functions, get an empty result and not an error, and no query is sent for
  // them.
  if (object.kind != ObjectKind::table && object.kind != ObjectKind::view &&
      object.kind != ObjectKind::materialized_view) {
    return out;
  }
  Result<RelationInfo> relation = find_relation(client, object);
  if (!relation) return std::unexpected(std::move(relation.error()));
  const std::string& database = object.database;
  Result<std::vector<ForeignKeyInfo>> outgoing =
      list_foreign_keys(client, kKeysOfTable, database, relation->oid);
  if (!outgoing) return std::unexpected(std::move(outgoing.error()));
  // Only target is moved out of the key. Its name is a separate member and stays readable,
  // whichever argument is evaluated first.
  for (ForeignKeyInfo& key : *outgoing)
    add(out.uses, std::move(key.target), fmt::format("foreign key {}", key.name));
  Result<std::vector<ForeignKeyInfo>> incoming =
      list_foreign_keys(client, kKeysToTable, database, relation->oid);
  if (!incoming) return std::unexpected(std::move(incoming.error()));
  // For an incoming key the other table is the source, the one that declares the key.
  for (ForeignKeyInfo& key : *incoming) {
    add(out.used_by, std::move(key.source), fmt::format("foreign key {}", key.name));
  }

  const std::array<TextValue, 1> params = {int_param(relation->oid)};
  // Follows the relation's own rules to what they refer to. The rule of a view also depends on the
  // view itself, which d.refobjid <> $1 leaves out. A table without rules gives no rows.
  CV_TRY(add_relations(
      client,
      "SELECT DISTINCT rn.nspname::text, rc.relname::text, rc.relkind::text FROM pg_rewrite r JOIN "
      "pg_depend d ON d.objid = r.oid AND d.classid = 'pg_rewrite'::regclass AND d.refclassid = "
      "'pg_class'::regclass JOIN pg_class rc ON rc.oid = d.refobjid JOIN pg_namespace rn ON rn.oid "
      "= "
      "rc.relnamespace WHERE r.ev_class = $1 AND d.refobjid <> $1 ORDER BY 1, 2",
      params, database, std::nullopt, "reads", out.uses));
  // The reverse direction. Here relkind is asked for, so that materialized views are told apart
  // from plain ones.
  CV_TRY(add_relations(client, fmt::format(kViewsOnRelation, ", v.relkind::text"), params, database,
                       std::nullopt, "view", out.used_by));

  // Internal triggers, such as those PostgreSQL creates to enforce foreign keys, are left out
  // because the keys are already listed. The argument types are read because overloaded functions
  // share a name.
  Result<TextResult> triggers = client.query(
      "SELECT t.tgname::text, pn.nspname::text, p.proname::text, "
      "pg_get_function_identity_arguments(p.oid) FROM "
      "pg_trigger t JOIN pg_proc p ON p.oid = t.tgfoid JOIN pg_namespace pn ON pn.oid = "
      "p.pronamespace WHERE "
      "t.tgrelid = $1 AND NOT t.tgisinternal ORDER BY 1",
      params);
  if (!triggers) return std::unexpected(std::move(triggers.error()));
  for (const TextRow& row : triggers->rows) {
    Result<std::string> trigger = text_at(row, 0);
    Result<std::string> schema = text_at(row, 1);
    Result<std::string> function = text_at(row, 2);
    Result<std::string> arguments = text_at(row, 3);
    if (!trigger || !schema || !function || !arguments) return std::unexpected(unreadable_answer());
    // Each trigger gives two entries: the table uses the function it calls, and the trigger itself
    // depends on the table.
    add(out.uses, ObjectRef{ObjectKind::function, database, *schema, *function, *arguments},
        fmt::format("trigger {}", *trigger));
    // The last field of the reference holds the table name for a trigger, where for a function it
    // holds the arguments.
    add(out.used_by, ObjectRef{ObjectKind::trigger, database, object.schema, *trigger, object.name},
        "trigger");
  }

  // Dependency type 'a' covers serial columns and 'i' identity columns. In the catalog the
  // sequence depends on the table, but it is listed under uses because the table draws its values
  // from it.
  CV_TRY(add_relations(client,
                       "SELECT sn.nspname::text, s.relname::text FROM pg_depend d JOIN pg_class s "
                       "ON s.oid = d.objid "
                       "AND s.relkind = 'S' JOIN pg_namespace sn ON sn.oid = s.relnamespace WHERE "
                       "d.refobjid = $1 AND "
                       "d.classid = 'pg_class'::regclass AND d.deptype IN ('a', 'i') ORDER BY 1, 2",
                       params, database, ObjectKind::sequence, "owned sequence", out.uses));
  return out;
}

// One query fetches the foreign keys of both directions, and the views follow.
Result<ObjectDependencies> redshift_dependencies(CatalogClient& client, const ObjectRef& object) {
  Result<RedshiftRelation> relation = find_redshift_relation(client, object);
  if (!relation) return std::unexpected(std::move(relation.error()));
  ObjectDependencies out;
  // An external table has no local entry and so no id to search by. The result is empty.
  if (relation->external) return out;
  const std::string& database = object.database;
  const std::array<TextValue, 1> params = {int_param(relation->local->oid)};
  Result<TextResult> keys = client.query(
      "SELECT k.conname::text, pg_get_constraintdef(k.oid)::text, sn.nspname::text, "
      "s.relname::text, k.conrelid = "
      "$1 FROM pg_constraint k JOIN pg_class s ON s.oid = k.conrelid JOIN pg_namespace sn ON "
      "sn.oid = "
      "s.relnamespace WHERE k.contype = 'f' AND (k.conrelid = $1 OR k.confrelid = $1) ORDER BY 1",
      params);
  if (!keys) return std::unexpected(std::move(keys.error()));
  for (const TextRow& row : keys->rows) {
    Result<std::string> name = text_at(row, 0);
    Result<std::string> definition = text_at(row, 1);
    Result<std::string> schema = text_at(row, 2);
    Result<std::string> table = text_at(row, 3);
    Result<bool> own = bool_at(row, 4);
    if (!name || !definition || !schema || !table || !own)
      return std::unexpected(unreadable_answer());
    // The key's definition names only the table it points to, so the declaring table is taken from
    // the row and passed to the parser.
    const ObjectRef source = relation_ref(ObjectKind::table, database, *schema, *table);
    std::optional<ForeignKeyInfo> key = parse_foreign_key(*definition, source, database, *name);
    if (!key) continue;
    // The fifth cell tells whether this table declares the key. A table that refers to itself
    // matches both sides of the OR but comes back as one row with own set, so it is listed under
    // uses alone.
    if (*own) {
      add(out.uses, std::move(key->target), fmt::format("foreign key {}", *name));
    } else {
      add(out.used_by, std::move(key->source), fmt::format("foreign key {}", *name));
    }
  }
  // No relkind column is requested, so the kind is fixed as a view.
  CV_TRY(add_relations(client, fmt::format(kViewsOnRelation, ""), params, database,
                       ObjectKind::view, "view", out.used_by));
  return out;
}

}  // namespace

Result<TableStructure> describe_object_structure(CatalogSource& source, const ObjectRef& object) {
  Result<std::shared_ptr<CatalogClient>> client = client_of(source, object);
  if (!client) return std::unexpected(std::move(client.error()));
  if (source.family() == ServerFamily::redshift) return redshift_structure(**client, object);
  Result<TableStructure> structure = describe_table(**client, object, source.legacy_server());
  // Lineage is read only for tables on PostgreSQL servers that are not legacy. The test of
  // structure comes first because a failed result has no object to look at. An error while reading
  // lineage fails the whole call, even though the structure was read.
  if (structure && structure->object.kind == ObjectKind::table && source.family() == ServerFamily::postgres &&
      !source.legacy_server()) {
    CV_TRY(read_table_lineage(**client, *structure));
  }
  return structure;
}

Result<std::string> object_definition_of(CatalogSource& source, const ObjectRef& object) {
  Result<std::shared_ptr<CatalogClient>> client = client_of(source, object);
  if (!client) return std::unexpected(std::move(client.error()));
  // PostgreSQL and CockroachDB share the default branch. The Redshift text does not depend on the
  // legacy flag, so it is not passed there.
  switch (source.family()) {
    case ServerFamily::redshift:
      return redshift_definition_text(**client, object);
    case ServerFamily::greenplum:
      return greenplum_definition_text(**client, object, source.legacy_server());
    default:
      return object_definition_text(**client, object, source.legacy_server());
  }
}

Result<ObjectDependencies> object_dependencies_of(CatalogSource& source, const ObjectRef& object) {
  Result<std::shared_ptr<CatalogClient>> client = client_of(source, object);
  if (!client) return std::unexpected(std::move(client.error()));
  // Greenplum and CockroachDB take the same path as PostgreSQL below.
  if (source.family() == ServerFamily::redshift) return redshift_dependencies(**client, object);
  return postgres_dependencies(**client, object);
}

Result<ObjectSummary> object_summary_of(CatalogSource& source, const ObjectRef& object) {
  Result<std::shared_ptr<CatalogClient>> client = client_of(source, object);
  if (!client) return std::unexpected(std::move(client.error()));
  ObjectSummary out;
  if (source.family() != ServerFamily::redshift) {
    Result<RelationInfo> relation = find_relation(**client, object);
    if (!relation) return std::unexpected(std::move(relation.error()));
    // An estimate the catalog does not have stays unset, so it can be told from a table with 0
    // rows.
    if (relation->row_estimate)
      out.row_estimate = static_cast<std::uint64_t>(*relation->row_estimate);
    return out;
  }
  Result<RedshiftRelation> relation = find_redshift_relation(**client, object);
  if (!relation) return std::unexpected(std::move(relation.error()));
  // Neither external tables nor views get a row count. The external flag is tested first because
  // the second test reads local.
  if (relation->external || relation->local->kind == ObjectKind::view) return out;
  // The catalog's estimate is used only when the size lookup gives nothing. A size with a negative
  // row count leaves the estimate unset.
  if (std::optional<RedshiftTableSize> size = redshift_table_size(**client, object)) {
    if (size->rows >= 0) out.row_estimate = static_cast<std::uint64_t>(size->rows);
  } else if (relation->local->row_estimate) {
    out.row_estimate = static_cast<std::uint64_t>(*relation->local->row_estimate);
  }
  return out;
}

}  // namespace cv::postgres::catalog
