// The defaults of the document view and the JSON of an index.
#include "core/engine/document_store.hpp"

#include <gtest/gtest.h>

#include "core/json/writer.hpp"

namespace cv {
namespace {

// A store that offers only what every document engine must.
class MinimalStore : public DocumentStore {
 public:
  // Empty answers are enough here: the tests call only the two operations this class leaves out,
  // aggregate and validation, so the code they reach is the base class's own.
  DocumentProfile profile() const override { return {}; }
  Result<DocumentPage> find(const FindRequest&) override { return DocumentPage{}; }
  Result<RowCount> count(const ObjectRef&, std::string_view) override { return RowCount{}; }
  Result<std::vector<DocumentIndex>> indexes(const ObjectRef&) override { return {}; }
  Result<std::string> insert(const ObjectRef&, std::string_view) override { return ""; }
  Result<void> replace(const ObjectRef&, std::string_view, std::string_view) override {
    return {};
  }
  Result<void> remove(const ObjectRef&, std::string_view) override { return {}; }
  Result<std::string> find_statement(const FindRequest&) override { return ""; }
  Result<std::uint64_t> import_rows(const ObjectRef&, std::span<const ImportColumn>,
                                    std::span<const ImportRow>) override {
    return 0;
  }
};

// The two defaults differ in shape: aggregate fails with an error, while validation succeeds with
// an empty optional, so having no rules is an answer and not a failure.
TEST(DocumentStore, AggregationIsRefusedAndValidationAbsentByDefault) {
  MinimalStore store;
  auto page = store.aggregate(ObjectRef{}, "[]", 20);
  // An ASSERT ends the test here, because error() may be read only on a result that holds no
  // value.
  ASSERT_FALSE(page.has_value());
  EXPECT_EQ(page.error().kind, ErrorKind::unsupported);
  EXPECT_EQ(page.error().message, "Aggregation pipelines are not available for this engine.");
  auto rules = store.validation(ObjectRef{});
  ASSERT_TRUE(rules.has_value());
  EXPECT_FALSE(rules->has_value());
}

TEST(DocumentStore, IndexJsonWritesEveryKey) {
  // Each property becomes a two-element array, and the size stays a bare number.
  EXPECT_EQ(json::to_json(DocumentIndex{"a_1", "{ a: 1 }", true, {{"TTL", "60 s"}}, 4096}),
            R"({"name":"a_1","keys":"{ a: 1 }","unique":true,"props":[["TTL","60 s"]],"size_bytes":4096})");
  // An empty list and an absent size keep their keys, as [] and null.
  EXPECT_EQ(json::to_json(DocumentIndex{"_id_", "{ _id: 1 }", false, {}, std::nullopt}),
            R"({"name":"_id_","keys":"{ _id: 1 }","unique":false,"props":[],"size_bytes":null})");
}

}  // namespace
}  // namespace cv
