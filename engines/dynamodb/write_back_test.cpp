// Each item the document view shows, written back as its editor sends it
// (the shown text replacing the item named by the shown key), leaves the
// item in the stand-in's store as it was: judged by a Scan made to the
// store itself, every attribute's type and text alike.
#include <gtest/gtest.h>

#include "core/json/writer.hpp"
#include "engines/dynamodb/front_env.hpp"
#include "engines/dynamodb/session.hpp"

namespace cv::dynamodb {
namespace {

using DynamoWriteBack = DynamoFront;

// Numbers at the service's ends and its 38 digits, past 2^53, -0 and the
// forms the service rewrites; look-alike strings, empty, unicode and control
// characters; bytes; sets; NULL beside 'NULL'; nested maps and lists.
constexpr const char* kItems[] = {
    R"({"pk":{"S":"n"},"sk":{"N":"9007199254740993"},"a":{"N":"99999999999999999999999999999999999999"},"b":{"N":"-9.9999999999999999999999999999999999999E+125"},"c":{"N":"1E-130"},"d":{"N":"-0"},"e":{"N":"0.10"},"f":{"N":"1.5e3"},"g":{"N":"-9223372036854775808"},"h":{"N":"18446744073709551616"}})",
    R"({"pk":{"S":"s"},"sk":{"N":"1"},"a":{"S":"12345678901234567890"},"b":{"S":"NULL"},"c":{"S":""},"d":{"S":"h\u00e9llo \u2603 \ud834\udd1e"},"e":{"S":"\u0000\t\r\n\u007f"},"f":{"S":"{\"N\":\"1\"}"},"g":{"S":"\\x00ff"},"h":{"S":"true"},"i":{"S":" 5 "}})",
    R"({"pk":{"S":"t"},"sk":{"N":"2"},"a":{"NULL":true},"b":{"BOOL":true},"c":{"BOOL":false},"d":{"B":"AP8="},"e":{"B":""},"f":{"SS":["b","a","NULL",""]},"g":{"NS":["9007199254740993","-0.5","1E+125"]},"h":{"BS":["AA==","/w=="]}})",
    R"({"pk":{"S":"m"},"sk":{"N":"3"},"a":{"M":{}},"b":{"L":[]},"c":{"M":{"x":{"L":[{"N":"1"},{"S":"1"},{"NULL":true},{"M":{"y":{"B":"AQ=="}}}]}}},"d":{"L":[{"L":[]},{"SS":["z"]}]},"é":{"S":"key é"},"a b":{"N":"0"}})",
    R"({"pk":{"S":" "},"sk":{"N":"-1E-130"},"v":{"S":"blank key"}})",
    R"({"pk":{"S":"12345678901234567890"},"sk":{"N":"99999999999999999999999999999999999999"},"v":{"S":"look-alike key"}})",
    R"({"pk":{"S":"h\u00e9 \u2603"},"sk":{"N":"0.5"},"v":{"S":"unicode key"}})",
};

TEST_F(DynamoWriteBack, EachShownItemWrittenBackByItsKeyLeavesItAsItWas) {
  auto session = open_session();
  ASSERT_TRUE(session);
  create_table(*session, "edge", true);
  auto store = [&](std::string_view op, const std::string& body) {
    http::Request r;
    r.method = "POST";
    r.url = "http://127.0.0.1:" + std::to_string(port()) + "/__front/dynalite";
    r.body = R"({"op":")" + std::string(op) + R"(","body":)" + body + "}";
    auto reply = http::perform(r);
    EXPECT_TRUE(reply);
    return reply ? reply->body : std::string();
  };
  for (const char* item : kItems) {
    const std::string put = store("PutItem", std::string(R"({"TableName":"edge","Item":)") + item + "}");
    ASSERT_EQ(put, "{}") << item;
  }
  const std::string scan = R"({"TableName":"edge","ConsistentRead":true})";
  const std::string before = store("Scan", scan);
  ASSERT_NE(before.find(R"("Count":7)"), std::string::npos) << before;

  const ObjectRef edge{ObjectKind::table, "eu-west-1", std::nullopt, "edge", std::nullopt};
  FindRequest request;
  request.object = edge;
  request.limit = 100;
  auto page = session->find(request);
  ASSERT_TRUE(page) << page.error().message;
  ASSERT_EQ(page->documents.size(), std::size(kItems));
  for (const DocumentItem& shown : page->documents) {
    SCOPED_TRACE(shown.text);
    ASSERT_FALSE(shown.truncated);
    auto saved = session->replace(edge, shown.key, shown.text);
    EXPECT_TRUE(saved) << saved.error().message;
  }
  EXPECT_EQ(store("Scan", scan), before);
}

}  // namespace
}  // namespace cv::dynamodb
