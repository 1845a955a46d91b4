/*
 * Checks how a table's row key is settled, first when it is described and then when it is prepared
 * for edits. A fake session returns a prepared structure and records what it was asked for, while
 * a one-entry cache plays the schema cache for structure_for_edits. Small builders make the
 * columns, structures and references. The dialects are the real ones, so the expected key columns
 * depend on which types each dialect accepts.
 */
#include "core/engine/row_identity.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/dialect/sql_dialect.hpp"
#include "core/engine/session_test_util.hpp"

namespace cv {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A session that answers describe_object with one prepared reply and counts
// the calls; everything else is unused here.
class DescribingSession : public testing::UnusedSession {
 public:
  // The flavor goes to the base session and decides which dialect session.dialect() gives, and
  // with it which column types can be part of a key.
  DescribingSession(Flavor flavor, Result<TableStructure> reply)
      : UnusedSession(flavor), reply_(std::move(reply)) {}

  Result<TableStructure> describe_object(const ObjectRef& object) override {
    described.push_back(object);
    // Works on a copy, so filling in the object below leaves the prepared reply as it was for the
    // next call.
    Result<TableStructure> reply = reply_;
    // Like the engines: the described object, unless the reply names one.
    if (reply && reply->object.name.empty()) reply->object = object;
    return reply;
  }

  // Every requested reference in call order; its size is the number of engine reads.
  std::vector<ObjectRef> described;

 private:
  Result<TableStructure> reply_;
};

// Columns are editable unless a test says otherwise, so a plain column is refused as a key only
// for its type.
StructureColumn column(std::string name, std::string type, bool editable = true) {
  StructureColumn c;
  c.name = std::move(name);
  c.data_type = std::move(type);
  c.editable = editable;
  return c;
}

// The object is left without a name, which makes DescribingSession fill in the one asked for. A
// test that needs the engine to find something else sets the object itself.
TableStructure structure(std::vector<StructureColumn> columns,
                         std::vector<std::string> row_identity = {}) {
  TableStructure s;
  s.columns = std::move(columns);
  s.row_identity = std::move(row_identity);
  return s;
}

ObjectRef ref(ObjectKind kind, std::string name) {
  ObjectRef r;
  r.kind = kind;
  r.database = "shop";
  r.schema = "public";
  r.name = std::move(name);
  return r;
}

// A table without a key is matched on its editable columns of key types,
// in table order; a table with a key, and anything that is not a table,
// keep what the engine said.
TEST(DescribeWithRowIdentity, SettlesTheRowKeyOfTablesWithoutOne) {
  // The last three members are the expected outcome. In "keyless table", doc and at drop out for
  // their types and total because it is not editable, which leaves b and a in table order rather
  // than sorted. The mark can be true with no usable column, as when each column is read-only or
  // of a refused type; "json" and "JSON" are refused alike.
  struct Case {
    const char* name;
    Flavor flavor;
    ObjectKind kind;
    TableStructure engine_answer;
    std::vector<std::string> row_identity;
    bool full_row_key;
    std::vector<std::string> full_row_columns;
  } cases[] = {
      {"keyed table",
       Flavor::postgres,
       ObjectKind::table,
       structure({column("id", "integer"), column("doc", "json")}, {"id"}),
       {"id"},
       false,
       {}},
      {"keyless table",
       Flavor::postgres,
       ObjectKind::table,
       structure({column("b", "text"), column("doc", "json"), column("a", "integer"),
                  column("total", "numeric", false), column("at", "point")}),
       {},
       true,
       {"b", "a"}},
      {"keyless table of the dialect's non-key types",
       Flavor::sqlite,
       ObjectKind::table,
       structure({column("raw", "BLOB"), column("name", "TEXT")}),
       {},
       true,
       {"name"}},
      {"keyless table whose columns cannot be edited",
       Flavor::mysql,
       ObjectKind::table,
       structure({column("a", "int", false), column("b", "varchar(10)", false)}),
       {},
       true,
       {}},
      {"keyless table of only refused types",
       Flavor::mysql,
       ObjectKind::table,
       structure({column("a", "json"), column("b", "JSON")}),
       {},
       true,
       {}},
      {"keyless view",
       Flavor::postgres,
       ObjectKind::view,
       structure({column("a", "integer")}),
       {},
       false,
       {}},
      {"keyless materialized view",
       Flavor::postgres,
       ObjectKind::materialized_view,
       structure({column("a", "integer")}),
       {},
       false,
       {}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    DescribingSession session(c.flavor, c.engine_answer);
    const ObjectRef object = ref(c.kind, "orders");
    Result<TableStructure> described = describe_with_row_identity(session, object);
    ASSERT_TRUE(described.has_value()) << described.error().message;
    // Exactly one engine read, for the very object the caller named.
    EXPECT_THAT(session.described, ElementsAre(object));
    // For keyless tables this stays empty even when the mark is set: the matched columns are only
    // computed on request, as checked two lines further down.
    EXPECT_EQ(described->row_identity, c.row_identity);
    EXPECT_EQ(described->full_row_key, c.full_row_key);
    EXPECT_EQ(full_row_key_columns(*described, session.dialect()), c.full_row_columns);
    // Columns that cannot serve as a key still remain in the structure.
    EXPECT_EQ(described->columns.size(), c.engine_answer.columns.size());
  }
}

// What the engine said about whole-row matching counts only where no key
// needs settling.
TEST(DescribeWithRowIdentity, TheEnginesWholeRowMarkIsReplacedOnlyForKeylessTables) {
  // A key together with the whole-row mark is a mix that settling would not produce itself; it
  // shows that the engine's mark is passed on, not reset.
  TableStructure keyed = structure({column("id", "integer")}, {"id"});
  keyed.full_row_key = true;
  DescribingSession keyed_session(Flavor::postgres, keyed);
  Result<TableStructure> kept =
      describe_with_row_identity(keyed_session, ref(ObjectKind::table, "t"));
  ASSERT_TRUE(kept.has_value());
  EXPECT_TRUE(kept->full_row_key);
  EXPECT_THAT(kept->row_identity, ElementsAre("id"));

  // The view has no key, yet its kind keeps it out of the settling, so the mark seen afterwards is
  // the engine's own.
  TableStructure view = structure({column("a", "integer")});
  view.full_row_key = true;
  DescribingSession view_session(Flavor::postgres, view);
  Result<TableStructure> view_kept =
      describe_with_row_identity(view_session, ref(ObjectKind::view, "v"));
  ASSERT_TRUE(view_kept.has_value());
  EXPECT_TRUE(view_kept->full_row_key);
  EXPECT_THAT(view_kept->row_identity, IsEmpty());
}

// The kind the engine found decides, not the kind the caller asked for.
TEST(DescribeWithRowIdentity, AnObjectTheEngineFoundToBeAViewGetsNoWholeRowKey) {
  TableStructure found = structure({column("a", "integer")});
  // Naming the object stops the fake session from overwriting it with the requested table
  // reference.
  found.object = ref(ObjectKind::view, "orders");
  DescribingSession session(Flavor::postgres, found);
  Result<TableStructure> described =
      describe_with_row_identity(session, ref(ObjectKind::table, "orders"));
  ASSERT_TRUE(described.has_value());
  EXPECT_FALSE(described->full_row_key);
  EXPECT_EQ(described->object.kind, ObjectKind::view);
}

TEST(DescribeWithRowIdentity, TheEnginesErrorIsTheAnswer) {
  // The error carries a code besides its message, and the whole record is compared, so rewording
  // or wrapping it on the way would fail.
  AppError gone = AppError::not_found("Table shop.orders does not exist.").with_code("42P01");
  DescribingSession session(Flavor::postgres, std::unexpected(gone));
  Result<TableStructure> described =
      describe_with_row_identity(session, ref(ObjectKind::table, "orders"));
  ASSERT_FALSE(described.has_value());
  EXPECT_EQ(described.error(), gone);
}

// The same two columns give no key or both, depending on the mark alone; the function does not
// look at row_identity or at the object's kind.
TEST(FullRowKeyColumns, NoneWithoutTheWholeRowMark) {
  TableStructure keyless = structure({column("a", "integer"), column("b", "text")});
  EXPECT_THAT(full_row_key_columns(keyless, postgres_dialect()), IsEmpty());
  keyless.full_row_key = true;
  EXPECT_THAT(full_row_key_columns(keyless, postgres_dialect()), ElementsAre("a", "b"));
}

// A schema cache of one entry that counts its lookups.
struct OneEntryCache {
  std::shared_ptr<const TableStructure> entry;
  int lookups = 0;
  // The returned function holds a pointer to this cache, so the cache must outlive it. It ignores
  // the reference asked for and hands out the shared entry itself, which is what lets a test
  // notice a change made to it.
  CachedStructureLookup lookup() {
    return [this](const ObjectRef&) -> Result<std::shared_ptr<const TableStructure>> {
      ++lookups;
      return entry;
    };
  }
};

TEST(StructureForEdits, FullRowMatchingMakesTheWholeRowTheIdentityOnACopy) {
  DescribingSession session(
      Flavor::postgres,
      structure({column("a", "integer"), column("doc", "json"), column("b", "text")}));
  const ObjectRef object = ref(ObjectKind::table, "log");
  Result<TableStructure> described = describe_with_row_identity(session, object);
  ASSERT_TRUE(described.has_value());
  // The entry is built from a settled structure, as the real cache fills itself, so it starts with
  // the mark set and no identity.
  OneEntryCache cache{std::make_shared<const TableStructure>(*described)};

  // Without full_row the keyless table comes back with its mark still set and no columns to match
  // on.
  Result<TableStructure> plain = structure_for_edits(session, object, false, cache.lookup());
  ASSERT_TRUE(plain.has_value());
  EXPECT_THAT(plain->row_identity, IsEmpty());
  EXPECT_TRUE(plain->full_row_key);

  Result<TableStructure> full = structure_for_edits(session, object, true, cache.lookup());
  ASSERT_TRUE(full.has_value());
  // The json column doc is skipped, so edits would match on a and b.
  EXPECT_THAT(full->row_identity, ElementsAre("a", "b"));
  EXPECT_FALSE(full->full_row_key);
  // With the mark cleared the helper has nothing more to report; the columns are now found in
  // row_identity.
  EXPECT_THAT(full_row_key_columns(*full, session.dialect()), IsEmpty());

  // The cached entry keeps both as they were.
  EXPECT_THAT(cache.entry->row_identity, IsEmpty());
  EXPECT_TRUE(cache.entry->full_row_key);
  // One lookup for each of the two calls, so structure_for_edits keeps no structure of its own
  // between calls.
  EXPECT_EQ(cache.lookups, 2);
  // Everything came from the cache, not from the engine again.
  EXPECT_EQ(session.described.size(), 1u);
}

TEST(StructureForEdits, AKeyOrAViewIsLeftAsItIs) {
  // The session only supplies the dialect here; its empty structure is never asked for.
  DescribingSession session(Flavor::postgres, structure({}));
  struct Case {
    const char* name;
    TableStructure cached;
  } cases[] = {
      {"keyed table", structure({column("id", "integer"), column("b", "text")}, {"id"})},
      {"view without whole-row mark", structure({column("a", "integer")})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both settings must give the same result. The keyed table is left alone because its identity
    // is not empty; the view enters the full-row branch but yields no columns, as its mark is not
    // set.
    for (bool full_row : {false, true}) {
      OneEntryCache cache{std::make_shared<const TableStructure>(c.cached)};
      // The reference says table even for the view case, which makes no difference:
      // structure_for_edits goes by the cached structure's identity and mark, not by the kind.
      Result<TableStructure> edits =
          structure_for_edits(session, ref(ObjectKind::table, "t"), full_row, cache.lookup());
      ASSERT_TRUE(edits.has_value());
      EXPECT_EQ(edits->row_identity, c.cached.row_identity);
      EXPECT_EQ(edits->full_row_key, c.cached.full_row_key);
      EXPECT_EQ(edits->columns.size(), c.cached.columns.size());
    }
  }
}

TEST(StructureForEdits, TheLookupsErrorIsTheAnswer) {
  DescribingSession session(Flavor::postgres, structure({}));
  AppError closed = AppError::network("server closed the connection unexpectedly");
  // Captures the error by reference and copies it into each answer, so the original is still
  // intact for the comparison at the end.
  CachedStructureLookup failing =
      [&](const ObjectRef&) -> Result<std::shared_ptr<const TableStructure>> {
    return std::unexpected(closed);
  };
  // Asks with full_row set, so the error has to return before any attempt to build a key from a
  // structure.
  Result<TableStructure> edits =
      structure_for_edits(session, ref(ObjectKind::table, "t"), true, failing);
  ASSERT_FALSE(edits.has_value());
  EXPECT_EQ(edits.error(), closed);
}

}  // namespace
}  // namespace cv
