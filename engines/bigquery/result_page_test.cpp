// Reading the REST service's result pages and job references.
#include "engines/bigquery/result_page.hpp"

#include <gtest/gtest.h>

namespace cv::bigquery {
namespace {

TEST(BigQueryPages, MissingKeysReadAsTheirDefaults) {
  auto page = read_query_page_text("{}");
  ASSERT_TRUE(page);
  EXPECT_FALSE(page->job_complete);
  EXPECT_FALSE(page->schema);
  EXPECT_TRUE(page->rows.empty());
  EXPECT_FALSE(page->page_token);

  auto full = read_query_page_text(R"({"jobComplete":true,"pageToken":"t2","numDmlAffectedRows":"3",
    "schema":{"fields":[{"name":"a","type":"STRING","maxLength":"10","mode":"NULLABLE"},
      {"name":"r","type":"RANGE","rangeElementType":{"type":"DATE"}},
      {"name":"s","type":"RECORD","fields":[{"name":"m","type":"INTEGER","description":null}]}]},
    "rows":[{"f":[{"v":"x"}]}],"extra":[1,2]})");
  ASSERT_TRUE(full);
  EXPECT_TRUE(full->job_complete);
  EXPECT_EQ(full->page_token, "t2");
  EXPECT_EQ(full->num_dml_affected_rows, "3");
  ASSERT_TRUE(full->schema);
  ASSERT_EQ(full->schema->size(), 3u);
  EXPECT_EQ((*full->schema)[0].max_length, "10");
  EXPECT_EQ((*full->schema)[1].range_element_type, "DATE");
  ASSERT_EQ((*full->schema)[2].fields.size(), 1u);
  EXPECT_EQ((*full->schema)[2].fields[0].name, "m");
  EXPECT_FALSE((*full->schema)[2].fields[0].description);
  EXPECT_EQ(full->rows.size(), 1u);
}

TEST(BigQueryPages, WrongShapesAreUnreadable) {
  const char* bodies[] = {
      "not json",
      R"({"rows":[)",
      "[]",
      R"({"jobComplete":"true"})",
      R"({"jobComplete":null})",
      R"({"rows":null})",
      R"({"rows":{}})",
      R"({"pageToken":5})",
      R"({"schema":[]})",
      R"({"schema":{"fields":null}})",
      R"({"schema":{"fields":[{"type":"STRING"}]}})",
      R"({"schema":{"fields":[{"name":"a","maxLength":10}]}})",
      R"({"schema":{"fields":[{"name":"a","rangeElementType":{}}]}})",
      R"({"schema":{"fields":[{"name":"s","fields":[{"name":"m","mode":1}]}]}})",
  };
  for (const char* body : bodies) {
    auto page = read_query_page_text(body);
    ASSERT_FALSE(page) << body;
    EXPECT_EQ(page.error().kind, ErrorKind::server);
    EXPECT_EQ(page.error().message, "BigQuery sent an unreadable result.");
    EXPECT_FALSE(page.error().action || page.error().detail || page.error().code);
  }
}

TEST(BigQueryPages, JobReferences) {
  auto ref = read_job_ref(json::parse(R"({"projectId":"p","jobId":"j","location":"EU"})").value());
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->project_id, "p");
  EXPECT_EQ(ref->job_id, "j");
  EXPECT_EQ(ref->location, "EU");
  EXPECT_FALSE(read_job_ref(json::parse(R"({"projectId":"p"})").value()));
  EXPECT_FALSE(read_job_ref(json::parse(R"({"projectId":"p","jobId":1})").value()));
  EXPECT_FALSE(read_job_ref(json::parse("null").value()));
}

}  // namespace
}  // namespace cv::bigquery
