// Catalog rows, tree nodes, field lists, definitions and the schema model
// read from listing and mapping replies.
#include "engines/elasticsearch/catalog.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include "engines/elasticsearch/test_json.hpp"

namespace cv::elasticsearch {
namespace {

TEST(ReadCount, IntegersAndDecimalTextsThatFit) {
  // Each text is JSON, so "12" is an integer while "\"34\"" is a string holding digits. The bare
  // 1.5 is refused for its type, the quoted one because parsing stops at the point, and the twenty
  // nines because they overflow 64 bits.
  const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
      {"12", 12},          {"\"34\"", 34},   {"\"+5\"", 5},    {"\"-2\"", -2},         {"\"\"", std::nullopt},
      {"\"1.5\"", std::nullopt}, {"1.5", std::nullopt}, {"null", std::nullopt}, {"\"++1\"", std::nullopt},
      {"\"99999999999999999999\"", std::nullopt}, {"\"7x\"", std::nullopt},
  };
  for (const auto& [text, count] : cases) {
    const json::Value value = parse(text);
    EXPECT_EQ(read_count(&value), count) << text;
  }
  EXPECT_EQ(read_count(nullptr), std::nullopt);
}

TEST(CatalogNodes, HiddenIndicesLastBackingIndicesNeverAliasesOnce) {
  std::vector<CatIndexRow> rows;
  // Out of order on purpose: "alp" and "alpha" check that a prefix sorts first, and
  // ".ds-logs-000001" has to vanish from the nodes though it stays among the rows.
  for (const char* name : {".hidden", "zeta", ".ds-logs-000001", "alpha", "alp"}) {
    // The health value is a number, so it must read as an empty text. Doubled braces are how fmt
    // writes a single one.
    rows.push_back(read_cat_index_row(parse(fmt::format(R"({{"index":"{}","docs.count":"3","health":7}})", name))));
  }
  sort_index_rows(rows);
  const std::vector<AliasRow> aliases = {{"a1", "alpha"}, {"a1", "zeta"}, {"b", "zeta"}};
  const std::vector<ObjectNode> nodes = catalog_nodes("c", rows, {"logs"}, aliases);
  std::vector<std::string> names;
  for (const ObjectNode& n : nodes) names.push_back(n.ref.name);
  EXPECT_EQ(names, (std::vector<std::string>{"alp", "alpha", "zeta", ".hidden", "logs", "a1", "b"}));
  EXPECT_EQ(rows[0].health, "");
  // Four index nodes and the stream "logs" come first, so position 4 is the stream, which has no
  // count, and position 5 is alias a1.
  EXPECT_EQ(nodes[5].comment, "alias of alpha");
  EXPECT_FALSE(nodes[4].row_estimate);
  EXPECT_EQ(nodes[0].row_estimate, 3u);
  EXPECT_TRUE(catalog_nodes("c", {}, {}, {}).empty());
}

TEST(FilterNodes, CaseIsIgnoredBeyondAsciiAndTheLimitHolds) {
  std::vector<ObjectNode> nodes(3);
  nodes[0].ref.name = "orders";
  nodes[1].ref.name = "ÉTÉ-logs";
  nodes[2].ref.name = "ORDERS-archive";
  auto names = [](const std::vector<ObjectNode>& found) {
    std::vector<std::string> out;
    for (const ObjectNode& n : found) out.push_back(n.ref.name);
    return out;
  };
  // filter_nodes takes its list by value, so every call here works on a copy and the original
  // names survive for the next one.
  EXPECT_EQ(names(filter_nodes(nodes, "Orders", 10)), (std::vector<std::string>{"orders", "ORDERS-archive"}));
  EXPECT_EQ(names(filter_nodes(nodes, "été", 10)), (std::vector<std::string>{"ÉTÉ-logs"}));
  // An empty text matches all three nodes, so the limit alone cuts the result to two.
  EXPECT_EQ(names(filter_nodes(nodes, "", 2)), (std::vector<std::string>{"orders", "ÉTÉ-logs"}));
  EXPECT_TRUE(filter_nodes(nodes, "o", 0).empty());
}

TEST(FlattenProperties, ParentsBeforeSubFieldsWithoutMultiFields) {
  // Field "t" differs between the indices and keeps the text type of "a"; "extra" exists just in
  // "b" and comes last. "raw" sits under "fields" and must not show up.
  const json::Value reply = parse(R"({"a":{"mappings":{"properties":{"u":{"properties":{"n":{"type":"long"},"i":{"type":"ip"}}},
      "t":{"type":"text","fields":{"raw":{"type":"keyword"}}}}}},
      "b":{"mappings":{"properties":{"t":{"type":"keyword"},"extra":{"type":"boolean"}}}}})");
  const auto fields = flatten_properties(mapping_properties(reply));
  EXPECT_EQ(fields, (std::vector<std::pair<std::string, std::string>>{
                        {"u", "object"}, {"u.n", "long"}, {"u.i", "ip"}, {"t", "text"}, {"extra", "boolean"}}));
}

TEST(IndexDefinition, OnlyTheSettingsADefinitionNeeds) {
  // "uuid" and "creation_date" are dropped, the other two settings keep their order, and the space
  // in the name is written as it is.
  const std::string text = index_definition(
      "my index",
      parse(R"({"my index":{"settings":{"index":{"uuid":"x","creation_date":"1","number_of_shards":"2","codec":"best_compression"}}}})"),
      parse(R"({"my index":{"mappings":{}}})"));
  EXPECT_EQ(text,
            "PUT /my index\n{\n  \"settings\": {\n    \"index\": {\n      \"number_of_shards\": \"2\",\n      \"codec\": "
            "\"best_compression\"\n    }\n  },\n  \"mappings\": {}\n}");
  // With no entry in either reply the settings keep their empty "index" object, while the mappings
  // become null.
  EXPECT_EQ(index_definition("x", parse("{}"), parse("{}")),
            "PUT /x\n{\n  \"settings\": {\n    \"index\": {}\n  },\n  \"mappings\": null\n}");
}

TEST(SchemaFromMapping, VisibleIndicesSortedAndBoundedAtTwoThousand) {
  for (const auto& [count, truncated] : {std::pair{2000, false}, {2001, true}}) {
    json::Value reply = json::Value::object();
    // A hidden index must not count towards the bound: the first round has 2001 entries in the
    // reply and still isn't truncated.
    reply.add(".hidden", json::Value::object());
    // Added from the highest number down, so "i00001" can come first only through sorting. The
    // zero padding makes byte order agree with number order.
    for (int i = count; i > 0; --i) {
      reply.add(fmt::format("i{:05}", i), parse(R"({"mappings":{"properties":{"k":{"type":"keyword"},"o":{"properties":{}}}}})"));
    }
    const SchemaModel model = schema_from_mapping("db", reply);
    EXPECT_EQ(model.tables.size(), 2000u);
    EXPECT_EQ(model.truncated, truncated);
    EXPECT_EQ(model.tables.front().object.name, "i00001");
    // Field "o" has "properties" but no "type", so its type falls back to "object".
    EXPECT_EQ(model.tables.front().columns[1].data_type, "object");
    EXPECT_EQ(model.tables.front().object.database, "db");
  }
  EXPECT_TRUE(schema_from_mapping("db", parse("[]")).tables.empty());
}

TEST(StructureOf, StatisticsAreOptional) {
  ObjectRef ref;
  ref.name = "o";
  const json::Value properties = parse(R"({"n":{"type":"scaled_float"}})");
  const TableStructure without = structure_of(ref, properties, nullptr);
  EXPECT_FALSE(without.row_estimate);
  EXPECT_FALSE(without.size);
  // Position 0 is the "_id" column, so the mapped field "n" is at position 1.
  EXPECT_TRUE(without.columns[1].numeric);
  EXPECT_EQ(without.row_identity, (std::vector<std::string>{"_id"}));
  // The count is an integer and the size a fraction, which shows that the two are judged apart: an
  // unusable size doesn't cost the row estimate.
  const json::Value stats = parse(R"({"_all":{"primaries":{"docs":{"count":4}},"total":{"store":{"size_in_bytes":1.5}}}})");
  const TableStructure with = structure_of(ref, properties, &stats);
  EXPECT_EQ(with.row_estimate, 4u);
  EXPECT_FALSE(with.size) << "a fraction is no size";
}

}  // namespace
}  // namespace cv::elasticsearch
