// Query API requests built and replies read.
#include "engines/neo4j/query_api.hpp"

#include <gtest/gtest.h>

#include "core/json/writer.hpp"
#include "engines/neo4j/values.hpp"

namespace cv::neo4j {
namespace {

TEST(Neo4jQueryApi, BaseUrlsAndPathSegments) {
  // A host that contains colons goes in square brackets; without them the port could not be told
  // apart from the last group of the IPv6 address.
  EXPECT_EQ(query_api_base_url(false, "::1", 7474), "http://[::1]:7474");
  // A fourth argument replaces the port given before it: 7474 is passed here, but 50001 ends up in
  // the URL.
  EXPECT_EQ(query_api_base_url(true, "db.example", 7474, 50001), "https://db.example:50001");
  struct Case {
    std::string text;
    std::string encoded;
  };
  // The letters, digits, '-', '.' and '_' of these cases pass unchanged. Anything else becomes %XX
  // with upper-case hex digits, one escape for each byte, so é, which is two bytes in UTF-8, gives
  // %C3%A9. The slash has to be escaped, or a database called a/b would turn into two path
  // segments. An empty text stays empty.
  const Case cases[] = {
      {"my db/x", "my%20db%2Fx"}, {"a/b", "a%2Fb"}, {"", ""}, {"A-z.0_9", "A-z.0_9"}, {"~", "%7E"}, {"é", "%C3%A9"},
  };
  for (const Case& c : cases) EXPECT_EQ(encode_path_segment(c.text), c.encoded) << c.text;
}

TEST(Neo4jQueryApi, RequestsOfEachStep) {
  const QueryApiClient client{"http://h:7474", "neo4j", "secret"};
  struct Case {
    QueryStep step;
    std::string method;
    std::string url;
  };
  // The database name and the transaction id both hold a character that needs escaping, so the
  // table also shows that each is encoded as one path segment. Rollback and in_transaction share a
  // URL and differ only in the method; a wrong method would run a statement where a rollback was
  // meant.
  const Case cases[] = {
      {QueryStep::autocommit, "POST", "http://h:7474/db/my%20db/query/v2"},
      {QueryStep::open_transaction, "POST", "http://h:7474/db/my%20db/query/v2/tx"},
      {QueryStep::in_transaction, "POST", "http://h:7474/db/my%20db/query/v2/tx/a%2Fb"},
      {QueryStep::commit, "POST", "http://h:7474/db/my%20db/query/v2/tx/a%2Fb/commit"},
      {QueryStep::rollback, "DELETE", "http://h:7474/db/my%20db/query/v2/tx/a%2Fb"},
  };
  for (const Case& c : cases) {
    // The id "a/b" is passed for each step, also where no transaction exists yet; autocommit and
    // open_transaction must leave it out of their URLs.
    const QueryApiRequest r = build_query_api_request(client, c.step, "my db", "a/b", std::nullopt);
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.url, c.url);
  }
  // The first loop passed no affinity; this request has one, which adds a fourth header.
  const QueryApiRequest r = build_query_api_request(client, QueryStep::autocommit, "neo4j", "", "aff");
  // The lists are compared as vectors, so the order and the number of headers count as well as
  // their text. A header added in build_query_api_request() has to be added here at the same
  // place.
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Accept", "application/vnd.neo4j.query"},
      {"Content-Type", "application/vnd.neo4j.query"},
      {"Authorization", "Basic bmVvNGo6c2VjcmV0"},
      {"neo4j-cluster-affinity", "aff"},
  };
  EXPECT_EQ(r.headers, headers);
}

TEST(Neo4jQueryApi, AuthorizationOnlyWithCredentials) {
  // With neither a user nor a password there is nothing to send, and the header is left out
  // instead of encoding a lone colon.
  EXPECT_EQ(basic_authorization({"u", "", std::nullopt}), std::nullopt);
  // One of the two is enough. An empty user with the password pw encodes ":pw", and the user ab
  // without a password encodes "ab:"; the colon stays in both so that the server can split the
  // pair.
  EXPECT_EQ(basic_authorization({"u", "", "pw"}), "Basic OnB3");
  EXPECT_EQ(basic_authorization({"u", "ab", std::nullopt}), "Basic YWI6");
}

TEST(Neo4jQueryApi, StatementBodiesAndAffinity) {
  // A read carries accessMode READ, and an empty parameter object leaves out the "parameters"
  // member. The whole text is compared, so the order of the members is part of what is tested.
  EXPECT_EQ(statement_body("MATCH (n) RETURN n", json::Value::object(), false),
            R"j({"statement":"MATCH (n) RETURN n","includeCounters":true,"accessMode":"READ"})j");
  json::Value params = json::Value::object();
  params.add("a", json::Value(1));
  // A write has no accessMode member at all; it isn't sent with another value.
  EXPECT_EQ(statement_body("CREATE ()", params, true),
            R"j({"statement":"CREATE ()","includeCounters":true,"parameters":{"a":1}})j");
  // The affinity comes from a reply and goes out again as a request header. A space or tab may
  // stand in it, but a line break would end that header early, so such a value is dropped and the
  // previous one stays in use.
  EXPECT_EQ(reply_affinity("node 2\t", "old"), "node 2\t");
  EXPECT_EQ(reply_affinity(std::string("bad\n"), "old"), "old");
  // Without a new value and without an old one there is none, which differs from an empty text.
  EXPECT_EQ(reply_affinity(std::nullopt, std::nullopt), std::nullopt);
}

TEST(Neo4jQueryApi, RowsPastTheCapAreDropped) {
  // The 1 among the field names is no string and is skipped, leaving a and b. The "values" array
  // has four entries: a row of one cell, an empty row, a number and a row with nested arrays.
  const std::string body =
      R"( {"data":{"fields":["a",1,"b"],"values":[[{"$type":"Integer","_value":"1"}],[],5,[[[]]]]},"bookmarks":[]} )";
  struct Case {
    std::size_t cap;
    std::size_t rows;
    bool truncated;
  };
  // The flag tells whether rows were dropped, not whether the cap was reached: four rows under a
  // cap of 4 are complete, while a cap of 0 keeps none and still reports the cut.
  for (const Case& c : {Case{2, 2, true}, Case{4, 4, false}, Case{0, 0, true}}) {
    auto parsed = parse_reply_body(body, c.cap);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    EXPECT_EQ(parsed->truncated, c.truncated) << c.cap;
    const QueryApiReply reply = reply_from_json(std::move(parsed->object));
    EXPECT_EQ(reply.fields, (std::vector<std::string>{"a", "b"}));
    // This has to be an ASSERT, because rows[2] is read below and must exist.
    ASSERT_EQ(reply.rows.size(), c.rows) << c.cap;
    if (c.rows == 4) {
      EXPECT_EQ(json::to_json(reply.rows[2]), "[]");  // a number is an empty row
    }
  }
}

TEST(Neo4jQueryApi, BadBodiesFail) {
  // The failing body puts these 129 brackets inside two objects and the "values" array, which
  // makes 132 levels of nesting.
  std::string deep(129, '[');
  deep += std::string(129, ']');
  // In order: a top level that is no object, text after the object, an empty body, "values" that
  // is no array, a body cut off in the middle, and nesting that is too deep. Each must come back
  // as an error instead of as an empty reply.
  for (const std::string& body : {std::string("[]"), std::string("{\"a\":1} x"), std::string(""),
                                  std::string(R"({"data":{"values":3}})"), std::string("{\"a\":"),
                                  R"({"data":{"values":[)" + deep + "]}}"}) {
    EXPECT_FALSE(parse_reply_body(body, 10).has_value()) << body.substr(0, 40);
  }
  // Here the brackets are themselves the "values" array, so two objects and 126 arrays make 128
  // levels, which still have to parse.
  std::string ok_deep(126, '[');
  ok_deep += std::string(126, ']');
  EXPECT_TRUE(parse_reply_body(R"({"data":{"values":)" + ok_deep + "}}", 10).has_value());
}

TEST(Neo4jQueryApi, ReplyPartsAreRead) {
  const auto parsed = parse_reply_body(R"({
      "notifications":[{"severity":"WARNING","title":"Slow","description":""},
                       {"description":"desc"},{}],
      "queryPlan":{"operatorType":"Plain"},
      "profiledQueryPlan":{"operatorType":"Profiled"},
      "transaction":{"id":"tx1"},
      "counters":{"nodesCreated":1}})", 10);
  ASSERT_TRUE(parsed.has_value());
  const QueryApiReply reply = reply_from_json(parsed->object);
  // A notice is put together from severity, colon, title and description. A missing severity reads
  // INFORMATION. A missing title still leaves its separator, hence two spaces before desc, but
  // blanks at the end are removed, as the first and third notices show.
  EXPECT_EQ(reply.notices, (std::vector<std::string>{"WARNING: Slow", "INFORMATION:  desc", "INFORMATION:"}));
  ASSERT_TRUE(reply.plan.has_value());
  // The body has both kinds of plan, and the profiled one wins although the plain one comes first.
  EXPECT_TRUE(reply.plan_profiled);
  EXPECT_EQ(json::to_json(*reply.plan), R"({"operatorType":"Profiled"})");
  EXPECT_EQ(reply.transaction_id, "tx1");
  EXPECT_TRUE(reply.counters.has_value());

  // Members of the wrong type are passed over without an error: counters that are a number and an
  // id that is a number both read as absent. An empty plan object still counts as a plan.
  const QueryApiReply plain = reply_from_json(*json::parse(R"({"queryPlan":{},"counters":3,"transaction":{"id":2}})"));
  EXPECT_FALSE(plain.plan_profiled);
  EXPECT_TRUE(plain.plan.has_value());
  EXPECT_FALSE(plain.counters.has_value());
  EXPECT_FALSE(plain.transaction_id.has_value());
  // A value that is no object gives a reply without rows instead of a failure.
  EXPECT_TRUE(reply_from_json(json::Value(3)).rows.empty());
}

// The page of a body read as trees then converted, and read straight into
// cells: the two must agree on every column, cell and error.
struct TwoPages {
  Result<ReplyPage> trees;
  Result<ReplyPage> cells;
  // Both flags come from the parse and not from the page, and they stay false when the parse
  // fails.
  bool trees_truncated = false;
  bool cells_truncated = false;
};

// Parses the same body twice. Without limits the rows stay JSON trees and are converted by
// reply_page() afterwards; with limits the parser fills the cells itself. Errors are kept in the
// results so that a caller can compare those too.
TwoPages both_pages(std::string_view body, std::size_t cap, CellLimits limits) {
  TwoPages out;
  if (auto parsed = parse_reply_body(body, cap); parsed) {
    out.trees_truncated = parsed->truncated;
    const QueryApiReply reply = reply_from_json(std::move(parsed->object));
    out.trees = reply_page(reply.fields, reply.rows, limits.max_text_bytes, limits.binary_head_bytes);
  } else {
    out.trees = std::unexpected(parsed.error());
  }
  if (auto parsed = parse_reply_body(body, cap, &limits); parsed) {
    out.cells_truncated = parsed->truncated;
    QueryApiReply reply = reply_from_json(std::move(parsed->object));
    // When the cells are read straight, the rows must not also be left in the JSON object, or each
    // page would be held twice.
    EXPECT_TRUE(reply.rows.empty());
    out.cells = reply_page(reply.fields, std::move(parsed->cells));
  } else {
    out.cells = std::unexpected(parsed.error());
  }
  return out;
}

TEST(Neo4jQueryApi, CellsReadStraightMatchCellsOfTrees) {
  struct Case {
    std::string name;
    std::string values;  // the "values" array
    // The default cap lies above the row count of the cases that don't set one, so only the cases
    // that name a cap lose rows.
    std::size_t cap = 100;
    CellLimits limits{262144, 32};
  };
  // Nine bytes of text and two bytes of binary data are small enough that short values are already
  // cut.
  const CellLimits tight{9, 2};
  // 300,000 bytes exceed the default text limit of 262,144, so this value is cut in one case and
  // kept whole in the case with the largest limits.
  const std::string long_text(300000, 'a');
  // The table holds no expected cells: the conversion from trees is the reference for the straight
  // reading. A new case therefore needs only its JSON and, where they matter, a cap and limits.
  const Case cases[] = {
      {"scalars", R"j([[{"$type":"Integer","_value":"-42"},{"$type":"Float","_value":"1.5e3"},
          {"$type":"Float","_value":"NaN"},{"$type":"Float","_value":"-Infinity"},{"$type":"String","_value":"x"},
          {"$type":"Boolean","_value":true},{"$type":"Boolean","_value":false},{"$type":"Boolean","_value":"true"},
          {"$type":"Integer","_value":99999999999999999999},{"$type":"Null","_value":null}]])j"},
      {"temporal and spatial", R"j([[{"$type":"Date","_value":"2024-03-01"},{"$type":"Time","_value":"10:15:30Z"},
          {"$type":"LocalTime","_value":"10:15"},{"$type":"DateTime","_value":"2024-03-01T10:15:30+01:00[Europe/Paris]"},
          {"$type":"OffsetDateTime","_value":"2024-03-01T10:15:30Z"},{"$type":"LocalDateTime","_value":"2024-03-01T10:15"},
          {"$type":"Duration","_value":"P1DT2H"},{"$type":"Point","_value":"SRID=4326;POINT(1.5 2 3)"},
          {"$type":"Point","_value":"POINT(1 2)"},{"$type":"Point","_value":7}]])j"},
      {"bytes", R"j([[{"$type":"Base64","_value":"AAECAwQ="},{"$type":"Base64","_value":"not base64!"},
          {"$type":"Base64","_value":""}]])j"},
      {"bytes under a small head", R"j([[{"$type":"Base64","_value":"AAECAwQ="}]])j", 100, tight},
      {"nested lists and maps", R"j([[{"$type":"List","_value":[{"$type":"Integer","_value":"1"},
          {"$type":"List","_value":[{"$type":"Map","_value":{"k":{"$type":"Float","_value":"Infinity"},
          "n":{"$type":"Null","_value":null}}}]},{"$type":"Point","_value":"SRID=7203;POINT(1 2)"},5,"raw"]},
          {"$type":"Map","_value":{}},{"$type":"List","_value":"not a list"},{"$type":"Map","_value":[1]}]])j"},
      {"graph values", R"j([[{"$type":"Node","_value":{"_element_id":"4:a:1","_labels":["P","Q"],
          "_properties":{"name":{"$type":"String","_value":"Ann"},"tags":{"$type":"List","_value":[]}}}},
          {"$type":"Relationship","_value":{"_element_id":"5:a:1","_type":"KNOWS","_start_node_element_id":"4:a:1",
          "_end_node_element_id":"4:a:2","_properties":{}}},
          {"$type":"Path","_value":[{"$type":"Node","_value":{"_element_id":"4:a:1"}}]},
          {"$type":"Node","_value":{"_labels":"x","_properties":[]}},{"$type":"Node","_value":3}]])j"},
      {"graph values out of order and repeated", R"j([[{"$type":"Node","_value":{"_properties":{"b":{"_value":"1",
          "$type":"Integer"},"a":{"$type":"Map","_value":{"z":{"$type":"Float","_value":"2.50"},"y":[1]}}},
          "_labels":["L"],"_element_id":"4:x","_labels":["M"],"_properties":{"c":{"$type":"String","_value":"no"}}}},
          {"$type":"Relationship","_value":{"_end_node_element_id":9,"_type":"R","_properties":"none","_start_node_element_id":null}},
          {"$type":"Relationship","_value":{}},{"$type":"Node","_value":{"_element_id":{"odd":[1,2.5]},"_labels":[1,null]}},
          {"$type":"Path","_value":[{"$type":"Node","_value":{"_element_id":"4:a"}},{"$type":"Relationship",
          "_value":{"_element_id":"5:a","_properties":{"w":{"$type":"Base64","_value":"AA=="}}}},
          {"_value":{"k":{"$type":"Duration","_value":"PT1S"}},"$type":"Map"},{"$type":"Null","_value":[1]},{"$type":"List"}]},
          {"$type":"Map","_value":{"dup":{"$type":"Integer","_value":"1"},"dup":{"$type":"Integer","_value":"2"}},"$type":"List"},
          {"$type":"List","_value":[{"$type":"Integer","_value":"99999999999999999999"},{"$type":"Float","_value":"1e400"},
          {"$type":"Point","_value":"SRID=4326;POINT(3 4)"},{"$type":"Boolean","_value":1}]},{"$type":"Map"}]])j"},
      {"graph values cut", R"j([[{"$type":"Node","_value":{"_element_id":"4:é","_labels":["Person"],"_properties":{}}},
          {"$type":"List","_value":[{"$type":"String","_value":"ééé"}]}]])j", 100, CellLimits{14, 2}},
      {"untagged and odd tags", R"j([[5,"text",null,true,[1,2],{},{"_value":"1"},{"$type":3,"_value":"1"},
          {"$type":"Vector","_value":{"coordinates":[1,2]}},{"$type":"Integer"},{"$type":"String","_value":12}]])j"},
      {"member order and repeats", R"j([[{"_value":"7","$type":"Integer"},
          {"$type":"String","_value":"first","_value":"second","$type":"Integer"},
          {"$type":1,"$type":"String","_value":"x"},{"extra":[{"deep":{}}],"$type":"Date","_value":"2024-01-01","z":0}]])j"},
      {"escapes", R"j([[{"$type":"String","_value":"a\"b\\c\/d\n\t\u00e9\ud83d\ude00"},
          {"$type":"Map","_value":{"k\"ey\u0001":{"$type":"String","_value":"\u2028"}}},
          {"$t\u0079pe":"Integer","_v\u0061lue":"5"},
          {"$type":"Node","_value":{"_element_id":"4:\u00e9","_labels":["L\\"],"_properties":{"n\u00e9":{"$type":"Boolean","_value":true}}}}]])j"},
      {"texts and JSON cut", R"j([[{"$type":"String","_value":"héééééllo"},{"$type":"String","_value":"short"},
          {"$type":"Map","_value":{"key":{"$type":"String","_value":"long value"}}},
          {"$type":"Point","_value":"SRID=4326;POINT(1 2)"},{"$type":"Duration","_value":"P1Y2M3DT4H5M6S"},
          {"$type":"Float","_value":"NaN and more"}]])j", 100, tight},
      {"a 300,000-byte String", R"j([[{"$type":"String","_value":")j" + long_text + R"j("}]])j"},
      {"a 300,000-byte String in full", R"j([[{"$type":"String","_value":")j" + long_text + R"j("}]])j", 100,
       CellLimits{UINT64_MAX, UINT64_MAX}},
      {"nulls type a column by a later row", R"j([[null,{"$type":"Null","_value":null}],
          [{"$type":"Null","_value":null}],7,[{"$type":"Integer","_value":"1"},{"$type":"Unknown","_value":1}],
          [{"$type":"String","_value":"s"},{"$type":"Float","_value":"2"},{"$type":"Date","_value":"2024-01-01"}]])j"},
      {"rows that are no arrays", R"j([5,{"a":1},"x",null,[],[[]]])j"},
      {"the cap", R"j([[{"$type":"Integer","_value":"1"}],[{"$type":"Integer","_value":"2"}],
          [{"$type":"String","_value":"dropped"}],[{"$type":"Date","_value":"dropped"}]])j", 2},
      {"a cap of none", R"j([[{"$type":"Integer","_value":"1"}]])j", 0},
      {"no rows", "[]"},
  };
  for (const Case& c : cases) {
    // The four names are fixed while the rows hold from none to ten or more values, so rows both
    // shorter and longer than the header are compared.
    const std::string body = R"j({"data":{"fields":["a","b","c","d"],"values":)j" + c.values + R"j(},"bookmarks":[]})j";
    const TwoPages pages = both_pages(body, c.cap, c.limits);
    // Both readings must succeed before their pages are compared; two equal errors would say
    // nothing about the cells.
    ASSERT_TRUE(pages.trees.has_value()) << c.name << ": " << pages.trees.error().message;
    ASSERT_TRUE(pages.cells.has_value()) << c.name << ": " << pages.cells.error().message;
    EXPECT_EQ(pages.cells->columns, pages.trees->columns) << c.name;
    EXPECT_EQ(pages.cells->rows, pages.trees->rows) << c.name;
    EXPECT_EQ(pages.cells_truncated, pages.trees_truncated) << c.name;
  }
  // Two "data" members and two "values" arrays: each array under its own cap.
  const TwoPages twice = both_pages(
      R"j({"data":{"values":[[1],[2]],"fields":["x"],"values":[[{"$type":"Integer","_value":"3"}],[4]]},
          "data":{"values":[[{"$type":"String","_value":"s"}]]}})j",
      1, CellLimits{});
  ASSERT_TRUE(twice.cells.has_value());
  EXPECT_EQ(twice.cells->rows, twice.trees->rows);
  // With a cap of 1 each of the three arrays keeps its first row: [1], the Integer 3 and the
  // String s. The other two rows, [2] and [4], are dropped, which sets the flag.
  EXPECT_EQ(twice.cells->rows.size(), 3u);
  EXPECT_EQ(twice.cells->columns, twice.trees->columns);
  EXPECT_TRUE(twice.cells_truncated);
}

TEST(Neo4jQueryApi, CellsReadStraightFailAsTreesDo) {
  // Two objects, the "values" array, its row and the tagged object are five levels, so 123
  // brackets reach 128 in total. The next text has one bracket more and reaches 129.
  const std::string deep_list = R"j({"$type":"List","_value":)j" + std::string(123, '[') + std::string(123, ']') + "}";
  const std::string too_deep = R"j({"$type":"List","_value":)j" + std::string(124, '[') + std::string(124, ']') + "}";
  // The faults sit inside tagged values, between cells, between rows and after the body, because
  // the straight reading meets them at different points. The last two bodies are ordinary literals
  // so that \n and \xff become real bytes; in a raw literal they would stay a backslash and
  // letters.
  const std::string bodies[] = {
      R"j({"data":{"values":[[{"$type":"Integer","_value":"1"}],[)j",
      R"j({"data":{"values":[[{"$type":"Integer","_value":"1"})j",
      R"j({"data":{"values":[[{"$type":"Integer","_value":"1",}]]}})j",
      R"j({"data":{"values":[[{"$type":"Integer" "_value":"1"}]]}})j",
      R"j({"data":{"values":[[{"$type":"String","_value":"bad \x escape"}]]}})j",
      R"j({"data":{"values":[[{"$type":"String","_value":"\ud800"}]]}})j",
      R"j({"data":{"values":[[{"$type":"Integer","_value":01}]]}})j",
      R"j({"data":{"values":[[{"$type":"Integer","_value":"1"}],]}})j",
      R"j({"data":{"values":[[,]]}})j",
      R"j({"data":{"values":[[tru]]}})j",
      R"j({"data":{"values":[[{1:2}]]}})j",
      R"j({"data":{"values":[[1]]}} trailing)j",
      R"j({"data":{"values":{}}})j",
      R"j({"data":{"values":[[)j" + too_deep + "]]}}",
      R"j({"data":{"values":[[)j" + deep_list + "]]}}",
      "{\"data\":{\"values\":[[{\"$type\":\"String\",\"_value\":\"a\nb\"}]]}}",
      "{\"data\":{\"values\":[[{\"$type\":\"String\",\"_value\":\"\xff\"}]]}}",
  };
  for (const std::string& body : bodies) {
    const TwoPages pages = both_pages(body, 100, CellLimits{});
    // What is required is agreement, not failure: a body that parses one way has to parse the
    // other way and give the same rows.
    ASSERT_EQ(pages.cells.has_value(), pages.trees.has_value()) << body.substr(0, 60);
    if (pages.trees) {
      EXPECT_EQ(pages.cells->rows, pages.trees->rows) << body.substr(0, 60);
    } else {
      // The messages are compared too, so a caller can't tell from an error which way the body was
      // read.
      EXPECT_EQ(pages.cells.error().message, pages.trees.error().message) << body.substr(0, 60);
    }
  }
  // A faulty row past the cap fails both ways too.
  const TwoPages past_cap = both_pages(R"j({"data":{"values":[[1],[{"$type":"Integer" "_value":"1"}]]}})j", 1, {});
  // The row [1] already fills the cap of 1, so this shows that dropped rows are still parsed to
  // their end.
  EXPECT_FALSE(past_cap.cells.has_value());
  EXPECT_FALSE(past_cap.trees.has_value());
}

// One wide row says nothing of the rows after it: rows of one value after
// a row of many reserve room for their own cells only.
TEST(Neo4jQueryApi, RowsReserveForTheirCellsNotForTheWidestRow) {
  constexpr std::size_t kWide = 1000;
  const std::string value = R"({"$type":"Integer","_value":"1"})";
  std::string wide = "[";
  for (std::size_t i = 0; i < kWide; ++i) wide += (i > 0 ? "," : "") + value;
  wide += "]";
  std::string narrow;
  // Each narrow row brings its own leading comma, so the text can be appended to any row that
  // stands before it.
  for (std::size_t i = 0; i < kWide; ++i) narrow += ",[" + value + "]";
  struct Case {
    const char* name;
    std::string values;
  };
  // Each case holds at least 2,000 values, half of them in the one wide row. In the last case
  // three entries that are no arrays follow the wide row and add rows without cells.
  const Case cases[] = {
      {"a wide row first", "[" + wide + narrow + "]"},
      {"a wide row between narrow ones", "[[" + value + "]," + wide + narrow + "]"},
      {"rows that are no arrays after a wide one", "[" + wide + ",1,null,{}" + narrow + "]"},
  };
  const CellLimits limits;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = R"({"data":{"fields":["n"],"values":)" + c.values + "}}";
    // The cap of 4,000 lies above the largest row count here, 1,004, so no row is dropped and the
    // sums cover them all.
    Result<ParsedReply> reply = parse_reply_body(body, kWide * 4, &limits);
    ASSERT_TRUE(reply) << reply.error().message;
    std::size_t cells = 0;
    std::size_t room = 0;
    for (const CellRow& row : reply->cells.rows) {
      cells += row.size();
      room += row.capacity();
    }
    // More cells than the wide row has proves that the narrow rows were read as well.
    EXPECT_GT(cells, kWide);
    // For 2,000 cells this allows room for 6,000, enough for vectors that grow by doubling. Were
    // each narrow row to reserve the width of the wide one, the room would be about a million.
    EXPECT_LE(room, 3 * cells);
  }
}

TEST(Neo4jQueryApi, ParametersPairedWithValues) {
  // Values are paired with names in the order in which the names first appear. $a stands twice but
  // takes one value, so two values are enough for three places. The type is inferred from the
  // text: 1 becomes an Integer, x a String.
  const auto bound = bind_cypher_parameters("MATCH (n) WHERE n.a = $a AND n.b = $b OR n.a = $a RETURN n", {"1", "x"});
  ASSERT_TRUE(bound.has_value());
  EXPECT_EQ(json::to_json(*bound),
            R"({"a":{"$type":"Integer","_value":"1"},"b":{"$type":"String","_value":"x"}})");
  // The message counts distinct names: $a, $b, $a are two parameters.
  const auto short_of_one = bind_cypher_parameters("RETURN $a, $b, $a", {"1"});
  ASSERT_FALSE(short_of_one.has_value());
  EXPECT_EQ(short_of_one.error().kind, ErrorKind::invalid_input);
  EXPECT_EQ(short_of_one.error().message, "The statement has 2 parameter(s) but 1 value(s) were given.");
  // An empty list of values is accepted although the statement names two parameters. Nothing is
  // bound then, and the request body has no "parameters" member.
  const auto none = bind_cypher_parameters("RETURN $a, $b", {});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(statement_body("RETURN $a, $b", *none, false).find("parameters"), std::string::npos);
}

}  // namespace
}  // namespace cv::neo4j
