// Export and import on a Cassandra table through the commands, against the
// CQL fake: the table streams out whole, and a CSV file goes in as single
// INSERTs, a bad record refused by the check pass before anything is sent.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/commands/command_test_util.hpp"
#include "app/connector/connector_test_util.hpp"
#include "core/json/writer.hpp"
#include "core/records/connection_draft.hpp"
#include "engines/cassandra/test_util.hpp"

namespace cv::app {
namespace {

using testing::ConnectorFixture;

struct CqlTransfer : ::testing::Test {
  void SetUp() override {
    ConnectionDraft d;
    d.name = "Shop";
    d.config.engine = EngineKind::cassandra;
    d.config.host = "127.0.0.1";
    d.config.port = static_cast<std::uint16_t>(fake.port());
    d.config.database = "shop";
    d.config.ssl_mode = SslMode::disable;
    json::Value saved = f.ok("save_connection", R"({"draft":)" + json::to_json(d) + "}");
    ASSERT_TRUE(saved.is_object());
    json::Value opened = f.ok("connect", R"({"connectionId":")" + saved.find("id")->as_string() + R"("})");
    ASSERT_TRUE(opened.is_object()) << json::to_json(opened);
    session = opened.find("session_id")->as_string();
    char name[] = "/tmp/cv-cql-transfer-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    dir = name;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::string args(std::string rest) { return R"({"sessionId":")" + session + R"(",)" + rest + "}"; }
  std::string read(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  static constexpr const char* kOrders = R"({"kind":"table","database":"shop","schema":null,"name":"orders"})";
  cassandra::testing::Fake fake{{}};
  ConnectorFixture f;
  std::string session;
  std::filesystem::path dir;
};

TEST_F(CqlTransfer, ATableExportsWholeAndACsvImportsRowByRow) {
  const std::string out = (dir / "orders.csv").string();
  json::Value exported = f.ok("export_data", args(std::string(R"("source":{"type":"table","object":)") + kOrders +
                                                  R"(,"sort":[]},"format":"csv","options":null,"path":")" + out +
                                                  R"(","jobId":"cx")"));
  EXPECT_EQ(exported.find("rows")->as_int(), 3) << json::to_json(exported);
  const std::string text = read(out);
  EXPECT_EQ(text.substr(0, text.find('\n')), "id,item,qty");
  EXPECT_NE(text.find("1,item 1,1"), std::string::npos) << text;

  const std::string in = (dir / "more.csv").string();
  std::ofstream(in) << "id,item,qty\n10,ten,1\n11,eleven,x\n12,twelve,3\n";
  const std::string mapping =
      R"([{"column":"id","field":0,"key":null},{"column":"item","field":1,"key":null},{"column":"qty","field":2,"key":null}])";
  auto import_args = [&](std::string_view options) {
    return args(std::string(R"("object":)") + kOrders + R"(,"source":{"type":"csv","path":")" + in +
                R"(","options":{}},"mapping":)" + mapping + R"(,"options":)" + std::string(options) +
                R"(,"jobId":"ci","confirmation":null)");
  };
  json::Value refused = f.ok("import_data", import_args("null"));
  const json::Value& first = *refused.find("value");
  EXPECT_EQ(json::to_json(*first.find("errors")), R"([{"row":2,"column":"qty","message":"qty `x` is not a whole number"}])");
  EXPECT_EQ(first.find("rows")->as_int(), 0);
  json::Value done = f.ok("import_data", import_args(R"({"skip_invalid":true})"));
  const json::Value& result = *done.find("value");
  EXPECT_EQ(result.find("rows")->as_int(), 2) << json::to_json(result);
  EXPECT_FALSE(result.find("stopped")->as_bool()) << json::to_json(result);
  json::Value page = f.ok("run_sql", args(R"("sql":"SELECT item FROM orders WHERE id = 12","params":[],"confirmation":null)"));
  EXPECT_NE(json::to_json(page).find("twelve"), std::string::npos) << json::to_json(page);
}


// The export of a grid filtered on a column that is no key reads as the
// grid's pages do, with filtering allowed, and writes the rows it keeps.
TEST_F(CqlTransfer, TheExportOfAGridFilteredOnAColumnThatIsNoKeyWritesItsRows) {
  const std::string out = (dir / "filtered.csv").string();
  json::Value exported = f.ok(
      "export_data",
      args(std::string(R"("source":{"type":"table","object":)") + kOrders +
           R"(,"sort":[],"conditions":[{"column":"item","op":"eq","value":"item 2"}]},"format":"csv","options":null,"path":")" +
           out + R"(","jobId":"cf")"));
  ASSERT_NE(exported.find("rows"), nullptr) << json::to_json(exported);
  EXPECT_EQ(exported.find("rows")->as_int(), 1) << json::to_json(exported);
  EXPECT_EQ(read(out), "id,item,qty\n2,item 2,2\n");
}

// Bytes leave a CSV or JSON export as "\x" and their hex digits, and the
// import reads that form back into a copy of the table.
TEST_F(CqlTransfer, BytesExportedToAFileImportBack) {
  for (const char* sql : {"CREATE TABLE shop.files (id int PRIMARY KEY, data blob)",
                          "CREATE TABLE shop.files_copy (id int PRIMARY KEY, data blob)",
                          "INSERT INTO shop.files (id, data) VALUES (1, 0x00ff10)",
                          "INSERT INTO shop.files (id, data) VALUES (2, 0x)"}) {
    json::Value ran = f.ok("run_sql", args(std::string(R"("sql":")") + sql + R"(","params":[],"confirmation":null)"));
    ASSERT_EQ(json::to_json(ran).find(R"("error":{)"), std::string::npos) << sql << ": " << json::to_json(ran);
  }
  const std::string files = R"({"kind":"table","database":"shop","schema":null,"name":"files"})";
  const std::string copy = R"({"kind":"table","database":"shop","schema":null,"name":"files_copy"})";
  for (const std::string format : {"csv", "json"}) {
    SCOPED_TRACE(format);
    const std::string out = (dir / ("files." + format)).string();
    f.ok("export_data", args(R"("source":{"type":"table","object":)" + files + R"(,"sort":[]},"format":")" + format +
                             R"(","options":null,"path":")" + out + R"(","jobId":"bx")"));
    EXPECT_NE(read(out).find("\\x00ff10"), std::string::npos) << read(out);
    f.ok("run_sql", args(R"("sql":"TRUNCATE shop.files_copy","params":[],"confirmation":null)"));
    const std::string mapping =
        format == "csv" ? R"([{"column":"id","field":0,"key":null},{"column":"data","field":1,"key":null}])"
                        : R"([{"column":"id","field":null,"key":"id"},{"column":"data","field":null,"key":"data"}])";
    json::Value done = f.ok(
        "import_data", args(R"("object":)" + copy + R"(,"source":{"type":")" + format + R"(","path":")" + out + "\"" +
                            (format == "csv" ? R"(,"options":{})" : "") + R"(},"mapping":)" + mapping +
                            R"(,"options":null,"jobId":"bi","confirmation":null)"));
    ASSERT_NE(done.find("value"), nullptr) << json::to_json(done);
    const json::Value& result = *done.find("value");
    ASSERT_NE(result.find("rows"), nullptr) << json::to_json(result);
    EXPECT_EQ(result.find("rows")->as_int(), 2) << json::to_json(result);
    EXPECT_EQ(result.find("error_count")->as_int(), 0) << json::to_json(result);
    json::Value page = f.ok("run_sql", args(R"("sql":"SELECT data FROM shop.files_copy WHERE id = 1","params":[],"confirmation":null)"));
    EXPECT_NE(json::to_json(page).find(R"("head_hex":"00ff10")"), std::string::npos) << json::to_json(page);
  }
}

}  // namespace
}  // namespace cv::app
