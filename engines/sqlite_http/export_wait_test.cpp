// How long an export of libSQL or D1 may wait: a reply that keeps coming,
// however slowly, is read to its end past the statement time-out; a service
// that falls silent ends the export soon after it.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "engines/sqlite_http/factory.hpp"
#include "engines/sqlite_http/test_util.hpp"

namespace cv::sqlite_http {
namespace {

using namespace std::chrono_literals;

// The insert replaces by primary key, so running the batch again still leaves exactly three rows,
// the count that the completing cases expect.
constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS t(id INTEGER PRIMARY KEY, name TEXT);"
    "INSERT OR REPLACE INTO t VALUES (1, 'one'), (2, 'two'), (3, 'three');";

class ExportWaitTest : public testing::FakeTest {
 protected:
  // The token must equal the one the test passes to the fake D1 service. A failed connect is
  // recorded without ending the test and gives null, so the caller has to assert the pointer
  // before using it.
  std::shared_ptr<EngineSession> open(EngineKind kind) {
    Result<std::shared_ptr<EngineSession>> session =
        kind == EngineKind::d1 ? D1Factory().connect(request(kind, "cf-token")) : LibsqlFactory().connect(request(kind));
    EXPECT_TRUE(session) << (session ? "" : session.error().message);
    return session ? *session : nullptr;
  }
};

TEST_F(ExportWaitTest, AnExportIsBoundedBySilenceNotByItsWholeTime) {
  struct Case {
    const char* name;
    EngineKind kind;
    const char* step;  // the fake's answer to the export's first request
    bool completes;
  };
  const Case cases[] = {
      {"libSQL, slow but steady", EngineKind::libsql, R"([{"trickle": 5}])", true},
      {"libSQL, silent", EngineKind::libsql, R"([{"stall": 20}])", false},
      {"D1, slow but steady", EngineKind::d1, R"([{"trickle": 5}])", true},
      {"D1, silent", EngineKind::d1, R"([{"stall": 20}])", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.kind == EngineKind::d1) {
      start("d1", std::string(kSchema),
            {"--token", "cf-token", "--database", "main=" + std::string(testing::kDatabaseId)});
    } else {
      start("libsql", std::string(kSchema));
    }
    std::shared_ptr<EngineSession> session = open(c.kind);
    ASSERT_TRUE(session);
    ASSERT_TRUE(session->execute("SELECT 1", {}, 10, 2));
    std::size_t exported = 0;
    // The sink counts rows and reports success each time, so it is never the reason an export
    // stops.
    const RowSink sink = [&](std::span<const ColumnMeta>, std::vector<CellRow>& rows) -> Result<void> {
      exported += rows.size();
      return {};
    };
    // The script is set only after the connect and the first statement, so its answer goes to the
    // export and is not used up by them.
    fake_->script(c.step);
    const auto start_time = std::chrono::steady_clock::now();
    Result<void> streamed = session->stream_rows("main", "SELECT * FROM t", {}, sink);
    const auto took = std::chrono::steady_clock::now() - start_time;
    if (c.completes) {
      // The lower bound proves that the reply really was slow; without it a fast reply would pass
      // as well.
      EXPECT_GE(took, 4s) << "the reply did not trickle";
      ASSERT_TRUE(streamed) << streamed.error().message;
      EXPECT_EQ(exported, 3u);
    } else {
      // This leaves 3 s of room above the 2 s of silence named in the message below.
      EXPECT_LT(took, 5s);
      ASSERT_FALSE(streamed);
      EXPECT_EQ(streamed.error().kind, ErrorKind::timeout) << streamed.error().message;
      EXPECT_EQ(streamed.error().message, "The service sent nothing for 2 s; the export was stopped.");
    }
    // The service is dropped here so that the next case starts its own.
    fake_.reset();
  }
}

}  // namespace
}  // namespace cv::sqlite_http
