// Table descriptions read into keys, indexes, structures and the creation
// request.
#include "engines/dynamodb/catalog.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "engines/dynamodb/test_util.hpp"

namespace cv::dynamodb {
namespace {

// Covers reordering, a single key, skipped elements and input that is no array. In the third case
// the element without a KeyType drops out, and a moves ahead of b because lowercase "hash" does
// not count as the hash key.
TEST(DynamoCatalog, KeySchemasPutTheHashKeyFirst) {
  const std::pair<std::string, std::string> cases[] = {
      {R"([{"AttributeName":"sk","KeyType":"RANGE"},{"AttributeName":"pk","KeyType":"HASH"}])",
       "pk (HASH) \xC2\xB7 sk (RANGE)"},
      {R"([{"AttributeName":"pk","KeyType":"HASH"}])", "pk (HASH)"},
      {R"([{"AttributeName":"pk"},{"AttributeName":"b","KeyType":"hash"},{"AttributeName":"a","KeyType":"HASH"}])",
       "a (HASH) \xC2\xB7 b (hash)"},
      {R"({"AttributeName":"pk","KeyType":"HASH"})", ""},
      {"null", ""},
  };
  for (const auto& [schema, text] : cases) {
    const json::Value value = parsed(schema);
    EXPECT_EQ(key_schema_text(&value), text) << schema;
  }
}

// Separates an empty list, which gives the bare type, from a list whose only element is not text,
// which leaves empty parentheses. An index without a Projection reads as ALL.
TEST(DynamoCatalog, ProjectionsNameTheirIncludedAttributes) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"Projection":{"ProjectionType":"INCLUDE","NonKeyAttributes":["email","total"]}})", "INCLUDE (email, total)"},
      {R"({"Projection":{"ProjectionType":"INCLUDE","NonKeyAttributes":[]}})", "INCLUDE"},
      {R"({"Projection":{"ProjectionType":"INCLUDE","NonKeyAttributes":[1]}})", "INCLUDE ()"},
      {R"({"Projection":{"ProjectionType":"KEYS_ONLY"}})", "KEYS_ONLY"},
      {R"({})", "ALL"},
  };
  for (const auto& [index, text] : cases) EXPECT_EQ(projection_text(parsed(index)), text) << index;
}

// Shared by the index, structure and definition tests. The key schema puts sk before pk so that
// reordering shows, and members such as ItemCount, IndexStatus and NumberOfDecreasesToday are
// there to be left out of the creation request. The attribute "created" has no definition on
// purpose of no test here, as only table keys are looked up by type.
const char* const kOrders = R"({
  "TableName": "Orders",
  "KeySchema": [{"AttributeName":"sk","KeyType":"RANGE"},{"AttributeName":"pk","KeyType":"HASH"}],
  "AttributeDefinitions": [{"AttributeName":"pk","AttributeType":"S"},{"AttributeName":"sk","AttributeType":"N"},
                           {"AttributeName":"email","AttributeType":"S"}],
  "ItemCount": 12, "TableSizeBytes": 1000, "TableStatus": "ACTIVE",
  "ProvisionedThroughput": {"ReadCapacityUnits": 5, "WriteCapacityUnits": 2, "NumberOfDecreasesToday": 0},
  "GlobalSecondaryIndexes": [{"IndexName":"by_email","KeySchema":[{"AttributeName":"email","KeyType":"HASH"}],
      "Projection":{"ProjectionType":"ALL"},"IndexSizeBytes":200,"IndexStatus":"ACTIVE",
      "ProvisionedThroughput":{"ReadCapacityUnits":1,"WriteCapacityUnits":1}}],
  "LocalSecondaryIndexes": [{"IndexName":"by_created","KeySchema":[{"AttributeName":"pk","KeyType":"HASH"},
      {"AttributeName":"created","KeyType":"RANGE"}],"Projection":{"ProjectionType":"INCLUDE","NonKeyAttributes":["total"]},
      "IndexSizeBytes":50}],
  "StreamSpecification": {"StreamEnabled": true, "StreamViewType": "NEW_IMAGE"},
  "SSEDescription": {"Status": "ENABLED", "SSEType": "KMS"},
  "DeletionProtectionEnabled": true
})";

TEST(DynamoCatalog, IndexesListThePrimaryKeyThenGlobalThenLocal) {
  const std::vector<IndexInfo> indexes = table_index_list(parsed(kOrders));
  // Stops the test on a wrong count, since the lines below index the vector directly.
  ASSERT_EQ(indexes.size(), 3u);
  EXPECT_EQ(indexes[0].name, "Primary key");
  EXPECT_EQ(indexes[0].definition, "pk (HASH) \xC2\xB7 sk (RANGE)");
  EXPECT_TRUE(indexes[0].primary && indexes[0].unique);
  EXPECT_EQ(indexes[0].columns, (std::vector<std::string>{"pk", "sk"}));
  // A global index shows its label, its keys and its projection in one line; the local one below
  // adds the included attribute in parentheses.
  EXPECT_EQ(indexes[1].definition, "GSI email (HASH) \xC2\xB7 ALL");
  EXPECT_EQ(indexes[1].size_bytes, 200);
  EXPECT_FALSE(indexes[1].unique);
  EXPECT_EQ(indexes[2].definition, "LSI pk (HASH) \xC2\xB7 created (RANGE) \xC2\xB7 INCLUDE (total)");
  EXPECT_EQ(indexes[2].columns, (std::vector<std::string>{"pk", "created"}));
}

// Across the four items total is N, S, N, S and flag is BOOL, then S. Both are ties, settled by
// byte order of the tags: N before S, and BOOL before S. The unknown tag X is counted as "?".
TEST(DynamoCatalog, StructuresTypeSampledAttributesByTheirCommonestTag) {
  const std::vector<json::Value> sample = {
      parsed(R"({"pk":{"S":"a"},"sk":{"N":"1"},"total":{"N":"1"},"odd":{"X":"1"}})"),
      parsed(R"({"pk":{"S":"b"},"total":{"S":"x"},"flag":{"BOOL":true}})"),
      parsed(R"({"pk":{"S":"c"},"total":{"N":"2"},"flag":{"S":"y"}})"),
      parsed(R"({"pk":{"S":"d"},"total":{"S":"z"}})"),
  };
  ObjectRef ref{ObjectKind::table, "us-east-1", std::nullopt, "Orders", std::nullopt};
  const TableStructure s = table_structure(ref, parsed(kOrders), sample);
  // Each row holds name, type, nullable and primary key. After the two keys come total and odd
  // from the first item, then flag, which first appears in the second, so the order also checks
  // that columns are not sorted by name.
  const std::vector<std::tuple<std::string, std::string, bool, bool>> columns = {
      {"pk", "S", false, true}, {"sk", "N", false, true}, {"total", "N", true, false},
      {"odd", "?", true, false}, {"flag", "BOOL", true, false}};
  // Has to hold before the loop, which uses the same position in both vectors.
  ASSERT_EQ(s.columns.size(), columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const auto& [name, type, nullable, key] = columns[i];
    EXPECT_EQ(s.columns[i].name, name);
    EXPECT_EQ(s.columns[i].data_type, type) << name;
    EXPECT_EQ(s.columns[i].nullable, nullable) << name;
    EXPECT_EQ(s.columns[i].primary_key, key) << name;
    EXPECT_EQ(s.columns[i].numeric, type == "N") << name;
  }
  EXPECT_EQ(s.row_identity, (std::vector<std::string>{"pk", "sk"}));
  ASSERT_EQ(s.constraints.size(), 1u);
  EXPECT_EQ(s.constraints[0].definition, "pk (HASH) \xC2\xB7 sk (RANGE)");
  EXPECT_EQ(s.row_estimate, 12u);
  ASSERT_TRUE(s.size);
  EXPECT_EQ(s.size->table_bytes, 1000);
  // The two secondary indexes give 200 + 50; the primary key entry has no size and adds nothing.
  // With the table's 1000 bytes the total is 1250.
  EXPECT_EQ(s.size->index_bytes, 250);
  EXPECT_EQ(s.size->total_bytes, 1250);
}

// Sizes the service claims past 64 bits in sum, or below zero, give the
// largest size and none, never a wrapped or negative total.
TEST(DynamoCatalog, SizesPastTheirRangeStopAtTheLargest) {
  // The sizes text is a run of object members without braces; the loop puts it after a TableName
  // and closes the object.
  struct Case {
    const char* sizes;
    std::int64_t table, index, total;
  };
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // In the first case the table already has the largest size, so adding 1 leaves the total there.
  // In the second the index sum reaches the largest size with g, stays there with h, and the total
  // stays there too. In the third both negative sizes become 0 before adding. The last is a plain
  // sum, 7 + 3 = 10.
  const Case cases[] = {
      {R"("TableSizeBytes":9223372036854775807,"GlobalSecondaryIndexes":[{"IndexName":"g","IndexSizeBytes":1}])", kMax, 1,
       kMax},
      {R"("TableSizeBytes":1,"GlobalSecondaryIndexes":[{"IndexName":"g","IndexSizeBytes":9223372036854775807},)"
       R"({"IndexName":"h","IndexSizeBytes":9223372036854775807}])",
       1, kMax, kMax},
      {R"("TableSizeBytes":-5,"GlobalSecondaryIndexes":[{"IndexName":"g","IndexSizeBytes":-9223372036854775808}])", 0, 0,
       0},
      {R"("TableSizeBytes":7,"LocalSecondaryIndexes":[{"IndexName":"l","IndexSizeBytes":3}])", 7, 3, 10},
  };
  ObjectRef ref{ObjectKind::table, "r", std::nullopt, "t", std::nullopt};
  for (const Case& c : cases) {
    // Names the failing case, as the checks below would otherwise report the same lines for all
    // four.
    SCOPED_TRACE(c.sizes);
    const TableStructure s = table_structure(ref, parsed(std::string(R"({"TableName":"t",)") + c.sizes + "}"), {});
    ASSERT_TRUE(s.size);
    EXPECT_EQ(s.size->table_bytes, c.table);
    EXPECT_EQ(s.size->index_bytes, c.index);
    EXPECT_EQ(s.size->total_bytes, c.total);
  }
}

// A null description has no keys, so the sampled attribute is not skipped and becomes the only
// column. The primary key constraint is still present, with empty text, and the size is set with a
// total of zero while the row estimate stays unset.
TEST(DynamoCatalog, ADescriptionWithoutTableGivesSampledColumnsOnly) {
  ObjectRef ref{ObjectKind::table, "r", std::nullopt, "t", std::nullopt};
  const TableStructure s = table_structure(ref, json::Value(), {parsed(R"({"a":{"S":"x"}})")});
  ASSERT_EQ(s.columns.size(), 1u);
  EXPECT_EQ(s.columns[0].name, "a");
  EXPECT_EQ(s.constraints.at(0).definition, "");
  EXPECT_FALSE(s.row_estimate);
  EXPECT_EQ(s.size->total_bytes, 0);
}

// Compares the whole text, so member order and indentation are part of what is checked. KeySchema
// keeps sk first here, unlike the display text, because the definition copies it unchanged. The
// global index carries its throughput and the local one has none.
TEST(DynamoCatalog, TheDefinitionIsTheCreationRequest) {
  const json::Value ttl = parsed(R"({"TimeToLiveStatus":"ENABLED","AttributeName":"expires_at"})");
  const std::string text = definition_text(parsed(kOrders), &ttl);
  EXPECT_EQ(text, R"({
  "TableName": "Orders",
  "KeySchema": [
    {
      "AttributeName": "sk",
      "KeyType": "RANGE"
    },
    {
      "AttributeName": "pk",
      "KeyType": "HASH"
    }
  ],
  "AttributeDefinitions": [
    {
      "AttributeName": "pk",
      "AttributeType": "S"
    },
    {
      "AttributeName": "sk",
      "AttributeType": "N"
    },
    {
      "AttributeName": "email",
      "AttributeType": "S"
    }
  ],
  "BillingMode": "PROVISIONED",
  "ProvisionedThroughput": {
    "ReadCapacityUnits": 5,
    "WriteCapacityUnits": 2
  },
  "GlobalSecondaryIndexes": [
    {
      "IndexName": "by_email",
      "KeySchema": [
        {
          "AttributeName": "email",
          "KeyType": "HASH"
        }
      ],
      "Projection": {
        "ProjectionType": "ALL"
      },
      "ProvisionedThroughput": {
        "ReadCapacityUnits": 1,
        "WriteCapacityUnits": 1
      }
    }
  ],
  "LocalSecondaryIndexes": [
    {
      "IndexName": "by_created",
      "KeySchema": [
        {
          "AttributeName": "pk",
          "KeyType": "HASH"
        },
        {
          "AttributeName": "created",
          "KeyType": "RANGE"
        }
      ],
      "Projection": {
        "ProjectionType": "INCLUDE",
        "NonKeyAttributes": [
          "total"
        ]
      }
    }
  ],
  "StreamSpecification": {
    "StreamEnabled": true,
    "StreamViewType": "NEW_IMAGE"
  },
  "SSESpecification": {
    "Enabled": true,
    "SSEType": "KMS"
  },
  "DeletionProtectionEnabled": true
}

// Time to live: UpdateTimeToLive on attribute "expires_at")");
}

TEST(DynamoCatalog, BillingModeAndOptionalMembersFollowTheDescription) {
  // A null ttl stands for a call with no time to live reply, as opposed to a reply that says it is
  // disabled.
  struct Case {
    const char* description;
    const char* ttl;
    const char* expected;
  };
  // In the first case the stated billing mode wins over the nonzero units, and the switched-off
  // stream, protection and time to live leave no trace. The second has no billing summary, so its
  // zero read units make it on demand, and its empty index list is dropped. The third has neither
  // sign, so it is provisioned with both units null.
  const Case cases[] = {
      {R"({"TableName":"t","BillingModeSummary":{"BillingMode":"PAY_PER_REQUEST"},
           "ProvisionedThroughput":{"ReadCapacityUnits":5,"WriteCapacityUnits":5},
           "GlobalSecondaryIndexes":[{"IndexName":"g","IndexStatus":"ACTIVE"}],
           "StreamSpecification":{"StreamEnabled":false},"DeletionProtectionEnabled":false})",
       R"({"TimeToLiveStatus":"DISABLED","AttributeName":"x"})",
       "{\n  \"TableName\": \"t\",\n  \"BillingMode\": \"PAY_PER_REQUEST\",\n  \"GlobalSecondaryIndexes\": [\n"
       "    {\n      \"IndexName\": \"g\"\n    }\n  ]\n}"},
      {R"({"TableName":"t","ProvisionedThroughput":{"ReadCapacityUnits":0,"WriteCapacityUnits":0},"GlobalSecondaryIndexes":[]})",
       nullptr, "{\n  \"TableName\": \"t\",\n  \"BillingMode\": \"PAY_PER_REQUEST\"\n}"},
      {R"({"TableName":"t"})", nullptr,
       "{\n  \"TableName\": \"t\",\n  \"BillingMode\": \"PROVISIONED\",\n  \"ProvisionedThroughput\": {\n"
       "    \"ReadCapacityUnits\": null,\n    \"WriteCapacityUnits\": null\n  }\n}"},
  };
  for (const Case& c : cases) {
    // Kept in a named local because definition_text() takes a pointer, which must stay valid
    // through the call.
    const json::Value ttl = c.ttl ? parsed(c.ttl) : json::Value();
    EXPECT_EQ(definition_text(parsed(c.description), c.ttl ? &ttl : nullptr), c.expected) << c.description;
  }
}

// Only pk has a definition, so it reads B while sk falls back to S. The schema lists sk first, so
// the expected order also checks that the hash key leads.
TEST(DynamoCatalog, SchemaTablesTypeKeysFromTheirDefinitions) {
  const json::Value description = parsed(
      R"({"KeySchema":[{"AttributeName":"sk","KeyType":"RANGE"},{"AttributeName":"pk","KeyType":"HASH"}],
          "AttributeDefinitions":[{"AttributeName":"pk","AttributeType":"B"}]})");
  const SchemaTable table = schema_table("t", "prod", &description);
  EXPECT_EQ(table.object.database, "prod");
  ASSERT_EQ(table.columns.size(), 2u);
  EXPECT_EQ(table.columns[0].name, "pk");
  EXPECT_EQ(table.columns[0].data_type, "B");
  EXPECT_EQ(table.columns[1].data_type, "S");
  EXPECT_TRUE(table.columns[1].primary_key);
  EXPECT_FALSE(table.columns[1].nullable);
  // With no description there is nothing to read keys from, yet the call still gives a table.
  EXPECT_TRUE(schema_table("t", "r", nullptr).columns.empty());
}

// The second name holds a quote, which comes out doubled inside the outer pair.
TEST(DynamoCatalog, SampleStatementsDoubleQuotesInTableNames) {
  EXPECT_EQ(select_all_statement("Orders"), R"(SELECT * FROM "Orders")");
  EXPECT_EQ(select_all_statement(R"(a"b)"), R"(SELECT * FROM "a""b")");
}

// The number 1 among the names is skipped without ending the page. In the second reply the next
// start is a number, which is not text and so gives none.
TEST(DynamoCatalog, TableNamePagesKeepTextNamesAndTheNextStart) {
  const TableNamePage page = read_table_name_page(parsed(R"({"TableNames":["a",1,"b"],"LastEvaluatedTableName":"b"})"));
  EXPECT_EQ(page.names, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(page.last_evaluated, "b");
  EXPECT_FALSE(read_table_name_page(parsed(R"({"TableNames":"a","LastEvaluatedTableName":3})")).last_evaluated);
}

// The last two values sit on either side of the limit: 18446744073709551615 needs all 64 unsigned
// bits and gives none, while 9223372036854775807 is the largest that fits. The quoted "12" is
// text, not a number, and is not parsed.
TEST(DynamoCatalog, CountsAreWholeNumbersOnly) {
  const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
      {"12", 12}, {"-3", -3}, {"1.5", std::nullopt}, {"\"12\"", std::nullopt},
      {"18446744073709551615", std::nullopt}, {"9223372036854775807", INT64_MAX}};
  for (const auto& [text, value] : cases) {
    const json::Value v = parsed(text);
    EXPECT_EQ(json_integer(&v), value) << text;
  }
}

}  // namespace
}  // namespace cv::dynamodb
