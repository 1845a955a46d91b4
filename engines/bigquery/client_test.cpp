// The pure parts of the REST client, the job body, token answers and the
// token cache's timing, and the statistics notice.
#include "engines/bigquery/client.hpp"

#include <gtest/gtest.h>

#include "core/json/writer.hpp"
#include "engines/bigquery/jobs.hpp"
#include "engines/bigquery/session.hpp"
#include "engines/bigquery/tokens.hpp"

namespace cv::bigquery {
namespace {

using namespace std::chrono_literals;

// Dereferences the resolved URL unchecked, so the endpoint must be a valid one; the test of a bad
// endpoint calls resolve_base_url itself.
BigQueryClient client_at(std::string endpoint) {
  BigQueryClient client;
  client.base_url = *resolve_base_url({{"endpoint", std::move(endpoint)}});
  client.project = "demo";
  return client;
}

TEST(BigQueryClient, BaseUrlsAndApiUrls) {
  struct Case {
    std::string endpoint;
    std::vector<std::string> segments;
    std::string url;
  };
  // The rows cover blank endpoints falling back to the default, surplus slashes, an endpoint with
  // a path of its own ("/emu/"), names holding reserved characters, and dot segments, which
  // vanish: "..", "jobs", ".", "x\y" leaves "jobs/x%5Cy".
  const Case cases[] = {
      {"", {"datasets"}, "https://bigquery.googleapis.com/bigquery/v2/projects/demo/datasets"},
      {"   ", {}, "https://bigquery.googleapis.com/bigquery/v2/projects/demo"},
      {"http://127.0.0.1:9050///", {"jobs"}, "http://127.0.0.1:9050/bigquery/v2/projects/demo/jobs"},
      {" http://localhost:9050/emu/ ", {"jobs"},
       "http://localhost:9050/emu/bigquery/v2/projects/demo/jobs"},
      {"http://127.0.0.1:9050",
       {"datasets", "d", "tables", "a/b c?%"},
       "http://127.0.0.1:9050/bigquery/v2/projects/demo/datasets/d/tables/a%2Fb%20c%3F%25"},
      {"http://127.0.0.1:9050", {"..", "jobs", ".", "x\\y"},
       "http://127.0.0.1:9050/bigquery/v2/projects/demo/jobs/x%5Cy"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(api_url(client_at(c.endpoint), "demo", c.segments), c.url) << c.endpoint;
  }
  auto bad = resolve_base_url({{"endpoint", "not a url"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ErrorKind::invalid_input);
  EXPECT_EQ(bad.error().message, "The endpoint is not a valid URL.");
}

// Compares whole JSON strings, so a change in the order of members fails the test as much as a
// changed value does.
TEST(BigQueryJobs, InsertBodiesKeepTheirMembersInOrder) {
  BigQueryClient client = client_at("");
  QueryJobRequest plain;
  plain.query = "SELECT 1";
  plain.use_default_dataset = true;  // no dataset on the session: nothing written
  EXPECT_EQ(json::to_json(insert_body(plain, client, "corvalith_1")),
            R"({"jobReference":{"projectId":"demo","jobId":"corvalith_1"},)"
            R"("configuration":{"query":{"query":"SELECT 1","useLegacySql":false}}})");

  // With a dataset on the session, use_default_dataset now takes effect and defaultDataset appears
  // in the body.
  client.dataset = "shop";
  QueryJobRequest full;
  full.query = "SELECT @a";
  full.parameters = {json::Value("p")};
  full.named = true;
  full.location = "EU";
  full.session_id = "s1";
  // Seconds become milliseconds written as a JSON string, 30 giving "30000"; jobTimeoutMs and
  // dryRun sit beside "query" in the configuration, not inside it.
  full.timeout_secs = 30;
  full.dry_run = true;
  full.create_session = true;
  full.use_default_dataset = true;
  EXPECT_EQ(json::to_json(insert_body(full, client, "corvalith_2")),
            R"({"jobReference":{"projectId":"demo","jobId":"corvalith_2","location":"EU"},)"
            R"("configuration":{"query":{"query":"SELECT @a","useLegacySql":false,)"
            R"("parameterMode":"NAMED","queryParameters":["p"],)"
            R"("defaultDataset":{"projectId":"demo","datasetId":"shop"},"createSession":true,)"
            R"("connectionProperties":[{"key":"session_id","value":"s1"}]},)"
            R"("dryRun":true,"jobTimeoutMs":"30000"}})");
  full.named = false;
  EXPECT_NE(json::to_json(insert_body(full, client, "x")).find(R"("parameterMode":"POSITIONAL")"),
            std::string::npos);

  auto id = new_job_id();
  ASSERT_TRUE(id);
  // Ten characters of prefix plus 32 hexadecimal digits.
  EXPECT_EQ(id->size(), 42u);
  EXPECT_TRUE(id->starts_with("corvalith_"));
  // The search starts at 10 to skip the prefix, whose letters are not all hexadecimal; upper-case
  // digits would fail too.
  EXPECT_EQ(id->find_first_not_of("0123456789abcdef", 10), std::string::npos);
}

TEST(BigQueryTokens, TokenEndpointAnswers) {
  struct Case {
    std::string body;
    std::string token_or_message;
    std::int64_t lifetime = 0;
  };
  const std::string unreadable = "The Google token endpoint sent an unreadable answer.";
  // A missing expires_in counts as 3600 seconds, and a huge one is cut to 366 days (31622400
  // seconds), even at the top of the unsigned 64-bit range. Negative, fractional and quoted
  // lifetimes make the answer unreadable. For a refusal, error_description wins over error, and an
  // object with neither reports "no token".
  const Case cases[] = {
      {R"({"access_token":"t1","expires_in":300})", "t1", 300},
      {R"({"access_token":"t1"})", "t1", 3600},
      {R"({"access_token":"t1","expires_in":0})", "t1", 0},
      {R"({"access_token":"t1","expires_in":99999999999999})", "t1", 366LL * 24 * 3600},
      {R"({"access_token":"t1","expires_in":18446744073709551615})", "t1", 366LL * 24 * 3600},
      {R"({"access_token":"t1","expires_in":-1})", unreadable},
      {R"({"access_token":"t1","expires_in":3.5})", unreadable},
      {R"({"access_token":"t1","expires_in":"3600"})", unreadable},
      {R"({"access_token":7})", unreadable},
      {"<html>500</html>", unreadable},
      {"[]", unreadable},
      {R"({"error":"invalid_grant","error_description":"Invalid JWT Signature."})",
       "Google refused the credentials: Invalid JWT Signature."},
      {R"({"error":"invalid_grant"})", "Google refused the credentials: invalid_grant"},
      {"{}", "Google refused the credentials: no token"},
  };
  for (const Case& c : cases) {
    auto got = read_token_response(c.body);
    // A lifetime of 0 is also a valid success, so the token text "t1" marks that row as one; the
    // lifetime alone would send it to the failure branch.
    if (c.lifetime || c.token_or_message == "t1") {
      ASSERT_TRUE(got) << c.body << ": " << got.error().message;
      EXPECT_EQ(got->token, c.token_or_message);
      EXPECT_EQ(got->lifetime.count(), c.lifetime) << c.body;
    } else {
      ASSERT_FALSE(got) << c.body;
      EXPECT_EQ(got.error().kind, ErrorKind::auth);
      EXPECT_EQ(got.error().message, c.token_or_message);
      EXPECT_TRUE(got.error().action) << c.body;
    }
  }
}

TEST(BigQueryTokens, TheCacheServesATokenUntilTheMarginAndKeepsItOnAFailedFetch) {
  // The cache reads time through the lambda, which sees this variable by reference, so changing it
  // moves the cache's clock without any waiting.
  auto now = std::chrono::steady_clock::time_point{} + 1000h;
  TokenCache cache([&] { return now; });
  int fetches = 0;
  std::chrono::seconds lifetime{0};
  bool fail = false;
  // Counts failed calls as well, and puts the count in the token text, so two equal tokens must
  // come from the same fetch.
  const TokenCache::Fetcher fetch = [&]() -> Result<FetchedToken> {
    ++fetches;
    if (fail) return std::unexpected(AppError::network("down"));
    return FetchedToken{"t" + std::to_string(fetches), lifetime};
  };
  struct Step {
    std::chrono::seconds lifetime;
    std::chrono::seconds advance;  // before the next ask
    bool refetched;
  };
  // Each row: a token of that lifetime is fetched, time moves on, and the next
  // ask either reuses it or fetches again.
  const Step steps[] = {
      {0s, 0s, true},          // expires_in 0 serves only the request that fetched it
      {120s, 0s, true},        // at the margin: never reused
      {3600s, 3479s, false},   // reused for 3480 s
      {3600s, 3480s, true},
      {420s, 299s, false},     // a gcloud token: reused for 300 s
      {420s, 300s, true},
  };
  for (const Step& step : steps) {
    // Each row starts from an empty cache; otherwise a token left by the previous row could answer
    // the first ask.
    cache.clear();
    lifetime = step.lifetime;
    const int before = fetches;
    ASSERT_TRUE(cache.token(fetch));
    now += step.advance;
    ASSERT_TRUE(cache.token(fetch));
    // The counter runs on across rows, hence the difference: one fetch means the second ask reused
    // the token, two that it fetched again.
    EXPECT_EQ(fetches - before, step.refetched ? 2 : 1) << step.lifetime.count() << " "
                                                        << step.advance.count();
  }
  cache.clear();
  lifetime = 3600s;
  auto kept = cache.token(fetch);
  // 3500 s is past the 3480 s reuse limit, so the next ask has to fetch, and that fetch fails.
  now += 3500s;
  fail = true;
  EXPECT_FALSE(cache.token(fetch));
  fail = false;
  // Turning the clock back makes the first token reusable again. The rows above use ten fetches,
  // so that token is "t11" and the failed fetch is the twelfth; had the failure emptied the cache,
  // this ask would return "t13".
  now -= 3500s;
  auto again = cache.token(fetch);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *kept);
}

TEST(BigQueryStatistics, NoticeAndByteCounts) {
  // Plain bytes have no decimals. Exact halves round to the even digit: 1280 is 1.25 KiB and shows
  // 1.2, while 1792 is 1.75 and shows 1.8. PiB is the largest unit, so 2^60 bytes read as 1024.0
  // PiB.
  const std::pair<std::uint64_t, std::string> sizes[] = {
      {0, "0 B"},           {1023, "1023 B"},        {1024, "1.0 KiB"},
      {1280, "1.2 KiB"},    {1792, "1.8 KiB"},       {1536, "1.5 KiB"},
      {10485760, "10.0 MiB"}, {1ULL << 60, "1024.0 PiB"}, {UINT64_MAX, "16384.0 PiB"},
  };
  for (const auto& [bytes, text] : sizes) EXPECT_EQ(format_byte_count(bytes), text) << bytes;

  struct Case {
    std::string statistics;
    std::optional<std::string> notice;
  };
  // Without a "query" object there is no notice, even when totals are given. With one, processed
  // bytes may come from the outer level, but billed bytes there are ignored. Counts may be numbers
  // or strings; negative, fractional and overflowing ones (2^64) drop their part, and a notice
  // with no parts left is none. 1250 slot milliseconds are 1.25 s, shown as 1.2.
  const Case cases[] = {
      {R"({"query":{"totalBytesProcessed":"1536","totalBytesBilled":"10485760","cacheHit":false,"totalSlotMs":"1250"}})",
       "BigQuery: 1.5 KiB processed \u00b7 10.0 MiB billed \u00b7 1.2 slot seconds."},
      {R"({"totalBytesProcessed":"1536","totalBytesBilled":"5"})", std::nullopt},
      {R"({"query":{"cacheHit":true}})", "BigQuery: from cache."},
      {R"({"totalBytesProcessed":"2048","totalBytesBilled":"5","query":{}})",
       "BigQuery: 2.0 KiB processed."},
      {R"({"query":{"totalSlotMs":250}})", "BigQuery: 0.2 slot seconds."},
      {R"({"query":{"totalSlotMs":"250"}})", "BigQuery: 0.2 slot seconds."},
      {R"({"query":{"totalSlotMs":"-5"}})", std::nullopt},
      {R"({"query":{"totalSlotMs":2.5,"totalBytesProcessed":"+7"}})", "BigQuery: 7 B processed."},
      {R"({"query":{"totalBytesProcessed":"18446744073709551616"}})", std::nullopt},
      {"null", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(statistics_notice(*json::parse(c.statistics)), c.notice) << c.statistics;
  }
  EXPECT_EQ(dml_affected_rows(*json::parse(R"({"query":{"numDmlAffectedRows":"3"}})")), 3u);
  // Unlike totalSlotMs above, this count is read from a string alone; a JSON number gives no
  // value.
  EXPECT_EQ(dml_affected_rows(*json::parse(R"({"query":{"numDmlAffectedRows":3}})")), std::nullopt);
}

}  // namespace
}  // namespace cv::bigquery
