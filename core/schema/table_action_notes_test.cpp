// The whole-table actions by query language and engine.
#include "core/schema/table_action_notes.hpp"

#include <gtest/gtest.h>

namespace cv {
namespace {

// Compares the complete TableActions for chosen pairs of flavor and engine with values written out
// by hand. Each expected value lists, in order, the truncate entry, its restart identity, cascade
// and foreign key options, then the empty and duplicate entries. The two helpers build available
// and refused entries, and the note texts are repeated here, so rewording a note means changing
// both places.
TableActionInfo on(std::optional<std::string> note = std::nullopt) { return {true, std::move(note)}; }
// The text is not optional here, matching refused entries, which carry a reason.
TableActionInfo off(std::string note) { return {false, std::move(note)}; }

TEST(TableActionNotes, AvailabilityNotesAndTruncateOptions) {
  struct Case {
    const char* name;
    Flavor flavor;
    // Empty stands for a session whose engine kind is not known.
    std::optional<EngineKind> engine;
    TableActions expected;
  };
  // Shared by the three postgres rows other than Redshift. The CockroachDB row differs from plain
  // PostgreSQL only in its first flag, restart identity.
  const std::string pg_duplicate =
      "Copies columns, defaults, constraints, indexes and comments (LIKE \u2026 INCLUDING ALL). "
      "Foreign keys and triggers are not copied; serial columns keep using the original "
      "sequence.";
  // Repeated because the original constant sits in an unnamed namespace and cannot be reached from
  // here.
  const std::string embedded_duplicate =
      "Copies the table definition (columns, keys, constraints, defaults). Indexes and triggers "
      "are not copied.";
  // Expected for all three actions, for document and key stores alike.
  const std::string documents = "Document collections have no SQL table actions.";
  const Case cases[] = {
      {"PostgreSQL", Flavor::postgres, EngineKind::postgres,
       {on(), true, true, false, on(), on(pg_duplicate)}},
      {"postgres flavor without an engine is plain PostgreSQL", Flavor::postgres, std::nullopt,
       {on(), true, true, false, on(), on(pg_duplicate)}},
      {"CockroachDB resets no identity", Flavor::postgres, EngineKind::cockroachdb,
       {on(), false, true, false, on(), on(pg_duplicate)}},
      {"Amazon Redshift", Flavor::postgres, EngineKind::redshift,
       {on("TRUNCATE commits the open transaction at once and cannot be rolled back; use Empty "
           "to stay in it."),
        false, false, false, on(),
        on("Copies columns, defaults, NOT NULL, distribution and sort keys (LIKE \u2026 "
           "INCLUDING DEFAULTS). Primary, unique and foreign keys are not copied.")}},
      {"MySQL switches foreign keys", Flavor::mysql, EngineKind::mariadb,
       {on("TRUNCATE commits at once, resets AUTO_INCREMENT and fails while other tables' "
           "foreign keys reference the table, unless foreign key checks are turned off."),
        false, false, true, on(),
        on("Copies columns and indexes (CREATE TABLE \u2026 LIKE). Foreign keys and triggers "
           "are not copied.")}},
      {"SQLite", Flavor::sqlite, EngineKind::sqlite,
       {on("SQLite has no TRUNCATE: every row is deleted with DELETE."), true, false, false,
        on(), on(embedded_duplicate)}},
      {"Oracle cascades", Flavor::oracle, EngineKind::oracle,
       {on(), false, true, false, on(),
        on("CREATE TABLE \u2026 AS SELECT copies columns and NOT NULL, then the primary key is "
           "added. Other indexes, defaults, constraints and identity are not copied.")}},
      {"CQL", Flavor::cql, EngineKind::cassandra,
       {on("Every node of the cluster must be up."), false, false, false,
        off("Cassandra deletes rows by partition key only; use Truncate to remove every row."),
        off("CQL cannot copy rows from one table into another.")}},
      {"document stores", Flavor::mongodb, EngineKind::mongodb,
       {off(documents), false, false, false, off(documents), off(documents)}},
      {"key stores", Flavor::redis, EngineKind::redis,
       {off(documents), false, false, false, off(documents), off(documents)}},
  };
  for (const Case& c : cases) {
    // Adds the row's name to a failure, since every row fails on the same line.
    SCOPED_TRACE(c.name);
    // The whole struct is compared, so one changed flag or a single character in a note fails the
    // row.
    EXPECT_EQ(table_action_notes(c.flavor, c.engine), c.expected);
  }
}

}  // namespace
}  // namespace cv
