// What a table, view or materialized view uses and what uses it: foreign
// keys both ways, recorded dictionary dependencies both ways, its triggers.
#include <fmt/format.h>

#include "engines/oracle/catalog.hpp"
#include "engines/oracle/catalog_query.hpp"
#include "engines/oracle/structure.hpp"

namespace cv::oracle {

// Runs five catalog reads one after another on the given connection. The first that fails ends the
// call with its error, and what was gathered so far is dropped, so a caller never gets a partial
// list. Within each list, foreign keys come before the dictionary entries, and triggers close
// used_by.
Result<ObjectDependencies> read_oracle_dependencies(Connection& c, const ObjectRef& object) {
  ObjectDependencies out;
  // Other kinds get an empty result without a query. This check comes first, so for them a missing
  // schema is no error.
  if (object.kind != ObjectKind::table && object.kind != ObjectKind::view &&
      object.kind != ObjectKind::materialized_view) {
    return out;
  }
  if (!object.schema) return std::unexpected(schema_required_error());
  // All five reads share these binds, so in each query :1 must stay the owner and :2 the name of
  // the object asked about.
  const CatalogBinds binds = {*object.schema, object.name};
  // The condition on k picks the keys defined on this table, so the other side is fk.target. The
  // next read puts the condition on r, the referenced constraint, and takes fk.source.
  Result<std::vector<ForeignKeyInfo>> own =
      read_oracle_foreign_keys(c, object.database, "k.owner = :1 AND k.table_name = :2", binds);
  if (!own) return std::unexpected(std::move(own.error()));
  for (const ForeignKeyInfo& fk : *own) out.uses.push_back({fk.target, fmt::format("foreign key {}", fk.name)});
  Result<std::vector<ForeignKeyInfo>> referencing = read_oracle_foreign_keys(
      c, object.database, "r.owner = :1 AND r.table_name = :2 AND r.constraint_type IN ('P', 'U')", binds);
  if (!referencing) return std::unexpected(std::move(referencing.error()));
  for (const ForeignKeyInfo& fk : *referencing) out.used_by.push_back({fk.source, fmt::format("foreign key {}", fk.name)});
  // Reads columns by position: owner, name, type. Both all_dependencies queries select in that
  // order, and a change in either would mix up schema, name and kind.
  const auto ref = [&](const CatalogRow& row) {
    return ObjectRef{oracle_object_kind(row_text_or_empty(row, 2)), object.database, row_text_or_empty(row, 0),
                     row_text_or_empty(row, 1), std::nullopt};
  };
  // Objects owned by SYS or PUBLIC are left out, so the list shows user tables and views and not
  // the dictionary.
  Result<std::vector<CatalogRow>> reads = oracle_catalog_rows(
      c,
      "SELECT referenced_owner, referenced_name, referenced_type FROM all_dependencies WHERE owner = :1 AND name = :2 "
      "AND referenced_type IN ('TABLE', 'VIEW', 'MATERIALIZED VIEW') AND referenced_owner NOT IN ('SYS', 'PUBLIC') "
      "ORDER BY 1, 2",
      binds);
  if (!reads) return std::unexpected(std::move(reads.error()));
  for (const CatalogRow& row : *reads) out.uses.push_back({ref(row), "reads"});
  // TRIGGER is not among the types asked for, because triggers come from all_triggers below and
  // would otherwise be listed twice.
  Result<std::vector<CatalogRow>> readers = oracle_catalog_rows(
      c,
      "SELECT owner, name, type FROM all_dependencies WHERE referenced_owner = :1 AND referenced_name = :2 AND type IN "
      "('VIEW', 'MATERIALIZED VIEW', 'FUNCTION', 'PROCEDURE') ORDER BY 1, 2",
      binds);
  if (!readers) return std::unexpected(std::move(readers.error()));
  for (const CatalogRow& row : *readers) {
    const ObjectRef r = ref(row);
    // Functions and procedures are labelled "reads"; both kinds of view are labelled "view".
    const bool view = r.kind == ObjectKind::view || r.kind == ObjectKind::materialized_view;
    out.used_by.push_back({r, view ? "view" : "reads"});
  }
  Result<std::vector<CatalogRow>> triggers = oracle_catalog_rows(
      c, "SELECT trigger_name FROM all_triggers WHERE table_owner = :1 AND table_name = :2 ORDER BY 1", binds);
  if (!triggers) return std::unexpected(std::move(triggers.error()));
  for (const CatalogRow& row : *triggers) {
    // The last field carries the table's name, which ties the trigger to the object it fires on.
    out.used_by.push_back(
        {ObjectRef{ObjectKind::trigger, object.database, *object.schema, row_text_or_empty(row, 0), object.name},
         "trigger"});
  }
  return out;
}

// The task can return only success or an error, so the list leaves it through the captured deps,
// which is assigned after every read has succeeded.
Result<ObjectDependencies> oracle_object_dependencies(OracleSession& session, const ObjectRef& object) {
  ObjectDependencies deps;
  Result<void> done = run_catalog_task(*session.pool(), [&](Connection& c) -> Result<void> {
    Result<ObjectDependencies> read = read_oracle_dependencies(c, object);
    if (!read) return std::unexpected(std::move(read.error()));
    deps = std::move(*read);
    return {};
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return deps;
}

}  // namespace cv::oracle
