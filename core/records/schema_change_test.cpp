/*
 * Checks schema changes against their JSON in both directions, then inputs that only the reader
 * accepts, then the exact messages for refused inputs, and last the constraint kind names and the
 * order of lists. Most JSON texts are templates in which a capital T stands for a table reference,
 * filled in by with_table. Round trips use the full written form of the reference, while the
 * reading tests use a shorter form without a schema, so their expected values are built on a
 * different ObjectRef. Refusals are compared as whole messages, so rewording one breaks these
 * tests.
 */
#include "core/records/schema_change.hpp"

#include <gtest/gtest.h>

#include "core/records/grid_test_util.hpp"

namespace cv {
namespace {

using grid_testing::expect_round_trip;
using grid_testing::read_ok;
using grid_testing::ReadErrorCase;

// kItems has a schema and kOrders has none, so the foreign key case, which uses both, covers a
// written schema name as well as a written null.
const ObjectRef kItems{ObjectKind::table, "shop", "public", "items", std::nullopt};
const ObjectRef kOrders{ObjectKind::table, "shop", std::nullopt, "orders", std::nullopt};
// kItemsIn as read: no schema.
const ObjectRef kBare{ObjectKind::table, "shop", std::nullopt, "items", std::nullopt};
// The missing schema key reads as an unset schema, which is why results from this text equal kBare
// and not kItems. It can't serve for round trips, because the writer always emits the schema key.
constexpr const char* kItemsIn = R"({"kind":"table","database":"shop","name":"items"})";
// As written back: schema null.
constexpr const char* kItemsOut =
    R"({"kind":"table","database":"shop","schema":"public","name":"items"})";
// The written form of kOrders, put in for the letter O in the foreign key case.
constexpr const char* kOrdersOut =
    R"({"kind":"table","database":"shop","schema":null,"name":"orders"})";

// `text` with every "T" replaced by `table`.
std::string with_table(std::string_view text, std::string_view table = kItemsIn) {
  std::string out;
  for (char c : text) {
    // Every capital T is replaced, also inside words and values, so a template must not contain
    // one for any other purpose: "CASCADE" and "CHECK" pass through unchanged, "SET NULL" would be
    // torn apart. The inserted text is not scanned again.
    if (c == 'T') {
      out += table;
    } else {
      out += c;
    }
  }
  return out;
}

// The texts here are the writer's own output, so every listed key is present and unset optionals
// appear as null.
TEST(SchemaChangeJson, RoundTripsEveryVariant) {
  // The two columns differ in each wire field: id is an identity column without a default, price
  // is nullable with the default "0". The last two members stay unset and false because the JSON
  // does not carry them, and other values would not survive the round trip.
  const ColumnDef id{"id", "int", false, std::nullopt, true, std::nullopt, false};
  const ColumnDef price{"price", "numeric(10,2)", true, "0", false, std::nullopt, false};
  struct Case {
    SchemaChange change;
    const char* text;  // T stands for the items table
  };
  // One row for each of the 16 alternatives, plus a second AlterColumn with nothing set. Nothing
  // checks that the list is complete, so a new op needs its own row. The j delimiters are there
  // because numeric(10,2)" would end a plain raw string.
  const Case cases[] = {
      {{SchemaChange::CreateTable{kItems, {id, price}, {"id"}}},
       R"({"op":"create_table","table":T,"columns":[{"name":"id","data_type":"int",)"
       R"("nullable":false,"default":null,"identity":true},{"name":"price",)"
       R"j("data_type":"numeric(10,2)","nullable":true,"default":"0","identity":false}],)j"
       R"("primary_key":["id"]})"},
      {{SchemaChange::DropTable{kItems, true}}, R"({"op":"drop_table","table":T,"cascade":true})"},
      {{SchemaChange::RenameTable{kItems, "goods"}},
       R"({"op":"rename_table","table":T,"new_name":"goods"})"},
      {{SchemaChange::AddColumn{kItems, price}},
       R"j({"op":"add_column","table":T,"column":{"name":"price","data_type":"numeric(10,2)",)j"
       R"("nullable":true,"default":"0","identity":false}})"},
      {{SchemaChange::DropColumn{kItems, "price"}},
       R"({"op":"drop_column","table":T,"column":"price"})"},
      {{SchemaChange::RenameColumn{kItems, "price", "cost"}},
       R"({"op":"rename_column","table":T,"column":"price","new_name":"cost"})"},
      {{SchemaChange::AlterColumn{kItems, "price", "money", false,
                                  DefaultChange{DefaultChange::Set{"1"}}}},
       R"({"op":"alter_column","table":T,"column":"price","data_type":"money",)"
       R"("nullable":false,"default":{"action":"set","expression":"1"}})"},
      {{SchemaChange::AlterColumn{kItems, "price", std::nullopt, std::nullopt, std::nullopt}},
       R"({"op":"alter_column","table":T,"column":"price","data_type":null,"nullable":null,)"
       R"("default":null})"},
      {{SchemaChange::CreateIndex{kItems, "items_name", {{"name", false}, {"at", true}}, true}},
       R"({"op":"create_index","table":T,"name":"items_name","columns":[{"name":"name",)"
       R"("descending":false},{"name":"at","descending":true}],"unique":true})"},
      {{SchemaChange::DropIndex{kItems, "items_name"}},
       R"({"op":"drop_index","table":T,"name":"items_name"})"},
      {{SchemaChange::AddForeignKey{
           kItems, "fk", {"order_id"}, kOrders, {"id"}, "CASCADE", std::nullopt}},
       R"({"op":"add_foreign_key","table":T,"name":"fk","columns":["order_id"],"target":O,)"
       R"("target_columns":["id"],"on_delete":"CASCADE","on_update":null})"},
      {{SchemaChange::AddUnique{kItems, "u", {"a", "b"}}},
       R"({"op":"add_unique","table":T,"name":"u","columns":["a","b"]})"},
      {{SchemaChange::AddCheck{kItems, "positive", "price > 0"}},
       R"({"op":"add_check","table":T,"name":"positive","expression":"price > 0"})"},
      {{SchemaChange::DropConstraint{kItems, "fk", ConstraintKind::foreign_key}},
       R"({"op":"drop_constraint","table":T,"name":"fk","kind":"foreign_key"})"},
      {{SchemaChange::TruncateTable{kItems, true, false, true}},
       R"({"op":"truncate_table","table":T,"restart_identity":true,"cascade":false,)"
       R"("disable_foreign_keys":true})"},
      {{SchemaChange::EmptyTable{kItems}}, R"({"op":"empty_table","table":T})"},
      {{SchemaChange::DuplicateTable{kItems, "items_copy", false}},
       R"({"op":"duplicate_table","table":T,"new_name":"items_copy","with_data":false})"},
  };
  for (const auto& c : cases) {
    std::string text = with_table(c.text, kItemsOut);
    // Only the foreign key text has this placeholder; other texts are left as they are. The key
    // with its quotes and colon is 9 characters long, so at + 9 is the O itself, and just that one
    // character is replaced.
    if (auto at = text.find("\"target\":O"); at != std::string::npos) {
      text.replace(at + 9, 1, kOrdersOut);
    }
    expect_round_trip(c.change, text);
  }
}

// These inputs differ from what the writer would produce, through missing keys, extra keys,
// another key order or the array form, so they are only read and never written back.
TEST(SchemaChangeJson, ReadsAbsentOptionalsAndSkipsUnknownKeys) {
  struct Case {
    const char* name;
    std::string input;
    SchemaChange expected;
  };
  // Missing and null optionals must give the same result: the foreign key row sends on_delete as
  // null and leaves on_update out, and both end up unset. In the array form the tag comes first
  // and the fields follow in their listed order, so "a" is the column and "b" the new name.
  const Case cases[] = {
      {"alter with nothing to change",
       with_table(R"({"op":"alter_column","table":T,"column":"price"})"),
       {SchemaChange::AlterColumn{kBare, "price", std::nullopt, std::nullopt, std::nullopt}}},
      {"alter of the default only",
       with_table(R"({"op":"alter_column","table":T,"column":"price","nullable":null,)"
                  R"("default":{"action":"drop","expression":"ignored"}})"),
       {SchemaChange::AlterColumn{kBare, "price", std::nullopt, std::nullopt,
                                  DefaultChange{DefaultChange::Drop{}}}}},
      {"create table with a column without default",
       with_table(R"({"op":"create_table","table":T,"columns":[{"name":"id",)"
                  R"("data_type":"int","nullable":false,"identity":true}],"primary_key":["id"]})"),
       {SchemaChange::CreateTable{
           kBare, {ColumnDef{"id", "int", false, std::nullopt, true, std::nullopt, false}}, {"id"}}}},
      {"column default null",
       with_table(R"({"op":"add_column","table":T,"column":{"name":"c","data_type":"text",)"
                  R"("nullable":true,"default":null,"identity":false}})"),
       {SchemaChange::AddColumn{kBare, ColumnDef{"c", "text", true, std::nullopt, false, std::nullopt, false}}}},
      {"foreign key without actions",
       with_table(R"({"op":"add_foreign_key","table":T,"name":"fk","columns":["a"],"target":T,)"
                  R"("target_columns":["b"],"on_delete":null})"),
       {SchemaChange::AddForeignKey{kBare, "fk", {"a"}, kBare, {"b"}, std::nullopt, std::nullopt}}},
      {"empty table with an unknown key",
       with_table(R"({"op":"empty_table","table":T,"cascade":true})"),
       {SchemaChange::EmptyTable{kBare}}},
      {"op after the fields",
       with_table(R"({"table":T,"cascade":false,"op":"drop_table"})"),
       {SchemaChange::DropTable{kBare, false}}},
      {"array form",
       with_table(R"(["rename_column",T,"a","b"])"),
       {SchemaChange::RenameColumn{kBare, "a", "b"}}},
  };
  for (const auto& c : cases) {
    // Names the row in a failure, since all rows share one assertion.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_ok<SchemaChange>(c.input), c.expected);
  }
}

// This wrapper and the next three turn the read_message template into plain functions with one
// signature, so a single table of cases can mix readers of different types.
std::string read_change(std::string_view text) {
  return grid_testing::read_message<SchemaChange>(text);
}
std::string read_changes(std::string_view text) {
  return grid_testing::read_message<std::vector<SchemaChange>>(text);
}
std::string read_column(std::string_view text) {
  return grid_testing::read_message<ColumnDef>(text);
}
std::string read_default(std::string_view text) {
  return grid_testing::read_message<DefaultChange>(text);
}

TEST(SchemaChangeJson, Refusals) {
  // The filled texts live in named strings because the cases below take only their c_str(), and
  // that pointer would dangle if the string were a temporary inside the table.
  const std::string no_expression =
      with_table(R"({"op":"alter_column","table":T,"column":"c","default":{"action":"set"}})");
  const std::string no_cascade = with_table(R"({"op":"drop_table","table":T})");
  // Two of the three flags are present, so the message must name just the third. No flag falls
  // back to the false it has in the struct.
  const std::string truncate_flags =
      with_table(R"({"op":"truncate_table","table":T,"restart_identity":true,"cascade":true})");
  const std::string duplicate_flag =
      with_table(R"({"op":"duplicate_table","table":T,"new_name":"x"})");
  // Kind names are matched with their exact case, so "CHECK" is not accepted for "check".
  const std::string upper_kind =
      with_table(R"({"op":"drop_constraint","table":T,"name":"c1","kind":"CHECK"})");
  const std::string bad_action =
      with_table(R"({"op":"alter_column","table":T,"column":"c","default":{"action":"reset"}})");
  // Seven elements including the tag leave six fields: the final null fills on_delete, and
  // on_update has no position. An optional at the end still counts, hence "invalid length 6"
  // against the seven expected.
  const std::string short_fk = with_table(R"(["add_foreign_key",T,"fk",["a"],T,["b"],null])");
  // Two valid changes come before the bad one, which shows that the whole list is refused. The
  // message is that of the failing element alone and does not give its position.
  const std::string third_bad =
      with_table(R"([{"op":"empty_table","table":T},{"op":"drop_table","table":T,"cascade":false},)"
                 R"({"op":"drop_table","table":T,"cascade":"yes"}])");
  const std::string identity_missing = R"({"name":"id","data_type":"int","nullable":false})";
  // The row without an op also has an empty table object, yet the message is about the op, so the
  // tag is dealt with before the fields are read. Two allowed names are listed as `set` or `drop`,
  // longer lists begin with "one of".
  const ReadErrorCase cases[] = {
      {"default set without expression", read_change, no_expression.c_str(),
       "missing field `expression`"},
      {"drop table without cascade", read_change, no_cascade.c_str(), "missing field `cascade`"},
      {"truncate without one flag", read_change, truncate_flags.c_str(),
       "missing field `disable_foreign_keys`"},
      {"duplicate without with_data", read_change, duplicate_flag.c_str(),
       "missing field `with_data`"},
      {"constraint kind in capitals", read_change, upper_kind.c_str(),
       "unknown variant `CHECK`, expected one of `primary_key`, `foreign_key`, `unique`, "
       "`check`, `exclusion`"},
      {"unknown default action", read_change, bad_action.c_str(),
       "unknown variant `reset`, expected `set` or `drop`"},
      {"no op", read_change, R"({"table":{}})", "missing field `op`"},
      {"no table", read_change, R"({"op":"empty_table"})", "missing field `table`"},
      {"unknown op", read_change, R"({"op":"create_view"})",
       "unknown variant `create_view`, expected one of `create_table`, `drop_table`, "
       "`rename_table`, `add_column`, `drop_column`, `rename_column`, `alter_column`, "
       "`create_index`, `drop_index`, `add_foreign_key`, `add_unique`, `add_check`, "
       "`drop_constraint`, `truncate_table`, `empty_table`, `duplicate_table`"},
      {"not an object", read_change, "true",
       "invalid type: boolean `true`, expected internally tagged enum SchemaChange"},
      {"default not an object", read_default, "\"drop\"",
       "invalid type: string \"drop\", expected internally tagged enum DefaultChange"},
      {"short array form", read_change, short_fk.c_str(),
       "invalid length 6, expected struct variant SchemaChange::AddForeignKey with 7 elements"},
      {"column without identity", read_column, identity_missing.c_str(),
       "missing field `identity`"},
      {"short column array", read_column, R"(["id","int",false,null])",
       "invalid length 4, expected struct ColumnDef with 5 elements"},
      {"third change invalid", read_changes, third_bad.c_str(),
       "invalid type: string \"yes\", expected a boolean"},
      {"changes not a list", read_changes, "{}", "invalid type: map, expected a sequence"},
  };
  grid_testing::expect_read_errors(cases);
  // An empty list is valid. It also shows that read_message answers "ok" on success, so an input
  // that is wrongly accepted above would show up as "ok" in place of its message.
  EXPECT_EQ(read_changes("[]"), "ok");
}

// The loop proves that reading and writing use the same pairing, but it would pass even with two
// entries of kConstraintKindsInNameOrder swapped, since both directions would be swapped alike.
// The three checks after it tie names to actual enumerators.
TEST(SchemaChangeJson, ConstraintKindsUseTheirOwnNameOrder) {
  for (std::size_t i = 0; i < kConstraintKindNames.size(); ++i) {
    SCOPED_TRACE(kConstraintKindNames[i]);
    // The added quotes make the bare name a JSON string, which is what the reader expects.
    auto kind = read_ok<ConstraintKind>("\"" + std::string(kConstraintKindNames[i]) + "\"");
    EXPECT_EQ(constraint_kind_name(kind), kConstraintKindNames[i]);
  }
  EXPECT_EQ(read_ok<ConstraintKind>(R"("exclusion")"), ConstraintKind::exclusion);
  EXPECT_EQ(read_ok<ConstraintKind>(R"("foreign_key")"), ConstraintKind::foreign_key);
  EXPECT_EQ(json::to_json(ConstraintKind::primary_key), R"("primary_key")");
}

TEST(SchemaChangeJson, ListReadsInOrder) {
  // The parse result is dereferenced without a check because the text is fixed and valid JSON.
  auto changes = read_schema_changes(*json::parse(
      with_table(R"([{"op":"drop_index","table":T,"name":"i"},{"op":"empty_table","table":T}])")));
  // Has to stop the test on failure, since the lines below dereference the result.
  ASSERT_TRUE(changes.has_value()) << changes.error();
  ASSERT_EQ(changes->size(), 2u);
  // Indexes count the alternatives from zero: DropIndex is 8 and EmptyTable is 14. Adding an
  // alternative before either of them shifts these numbers.
  EXPECT_EQ((*changes)[0].change.index(), 8u);
  EXPECT_EQ((*changes)[1].change.index(), 14u);
}

}  // namespace
}  // namespace cv
