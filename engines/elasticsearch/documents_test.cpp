// Filters, sorts, projections and cursors as search bodies, hits as
// document items, next-page cursors, index rows, document texts and keys,
// and imported rows as bulk bodies.
#include "engines/elasticsearch/documents.hpp"

#include <gtest/gtest.h>

#include "core/json/writer.hpp"
#include "engines/elasticsearch/test_json.hpp"

namespace cv::elasticsearch {
namespace {

// Stands for what the user typed above a document grid of the index "orders". Empty texts mean no
// filter, no sort and no projection. The default limit of 50 is why so many expected bodies below
// say "size":51: a page asks for one document more than it shows, and that look-ahead hit tells
// whether another page follows.
FindRequest request(std::string filter = "", std::string sort = "", std::string projection = "",
                    std::uint32_t limit = 50) {
  FindRequest r;
  r.object.name = "orders";
  r.filter = std::move(filter);
  r.sort = std::move(sort);
  r.projection = std::move(projection);
  r.limit = limit;
  return r;
}

// Folds the body or its refusal into one string, so that a single table can hold both outcomes.
// The comparison is on JSON text, which makes the order of the members part of what is tested.
std::string body_of(const FindRequest& r, const PagePosition& position = PageFrom{0}) {
  Result<json::Value> body = build_search_body(r, position);
  return body ? json::to_json(*body) : "error: " + body.error().message;
}

// The size sent is the clamped limit plus one: 0 counts as 1 and sends 2, while 5000 counts as
// 1000 and sends 1001. An offset fits while offset plus size stays within kMaxWindow: 9949 + 51 =
// 10000 is sent, 9950 + 51 = 10001 is refused. "from" is left out for offset 0, and a projection
// or sort of bare commas does not fail; the first leaves "_source" out, the second sends an empty
// sort.
TEST(BuildSearchBody, FilterProjectionSortAndPaging) {
  const std::pair<std::string, std::string> cases[] = {
      {body_of(request()), R"({"query":{"match_all":{}},"size":51,"track_total_hits":false})"},
      {body_of(request("status:paid AND total:>100")),
       R"({"query":{"query_string":{"query":"status:paid AND total:>100"}},"size":51,"track_total_hits":false})"},
      {body_of(request(R"( { "match": { "status": "paid" } } )")),
       R"({"query":{"match":{"status":"paid"}},"size":51,"track_total_hits":false})"},
      {body_of(request("", "", R"("email", "total")")),
       R"({"query":{"match_all":{}},"_source":["email","total"],"size":51,"track_total_hits":false})"},
      {body_of(request("", "", " , ,")), R"({"query":{"match_all":{}},"size":51,"track_total_hits":false})"},
      {body_of(request("", "total desc, name")),
       R"({"query":{"match_all":{}},"sort":[{"total":"desc"},{"name":"asc"}],"size":51,"track_total_hits":false})"},
      {body_of(request("", "total DESC extra")),
       R"({"query":{"match_all":{}},"sort":[{"total":"desc"}],"size":51,"track_total_hits":false})"},
      {body_of(request("", R"([{"a": {"order": "desc"}}])")),
       R"({"query":{"match_all":{}},"sort":[{"a":{"order":"desc"}}],"size":51,"track_total_hits":false})"},
      {body_of(request("", " , ")), R"({"query":{"match_all":{}},"sort":[],"size":51,"track_total_hits":false})"},
      {body_of(request("", "", "", 0)), R"({"query":{"match_all":{}},"size":2,"track_total_hits":false})"},
      {body_of(request("", "", "", 5000)), R"({"query":{"match_all":{}},"size":1001,"track_total_hits":false})"},
      {body_of(request(), PageFrom{9949}), R"({"query":{"match_all":{}},"from":9949,"size":51,"track_total_hits":false})"},
      {body_of(request(), PageFrom{9950}),
       "error: Pages past 10,000 documents need a sort: add one (e.g. { \"timestamp\": \"desc\" }) to page further."},
      {body_of(request("", "n"), PageAfter{parse("[7, \"x\"]")}),
       R"({"query":{"match_all":{}},"sort":[{"n":"asc"}],"search_after":[7,"x"],"size":51,"track_total_hits":false})"},
      {body_of(request(), PageAfter{parse("[7]")}), "error: Paging past 10,000 documents needs a sort."},
      {body_of(request("", "n"), PageAfter{parse("[7]"), true}),
       "error: Pages past 10,000 documents go on after the sort values of the last document shown, and the next "
       "document has the same values: add a field whose values differ per document (e.g. { \"order_id\": \"asc\" }) "
       "to the end of the sort to page further."},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
  // The parser's own words follow the prefix, so the test pins the part that says which of the
  // user's texts was wrong and leaves the rest open.
  const std::string bad = body_of(request("{ not json"));
  EXPECT_TRUE(bad.starts_with("error: The filter is not valid JSON: ")) << bad;
  EXPECT_TRUE(body_of(request("", "[1,")).starts_with("error: The sort is not valid JSON: "));
}

// A cursor comes back from the caller as text, so any shape other than the two that documents_page
// writes has to end in the same refusal.
TEST(ReadPageCursor, FromAfterOrRefused) {
  // A missing cursor and an empty one both mean the first page.
  EXPECT_EQ(std::get<PageFrom>(*read_page_cursor(std::nullopt)).offset, 0u);
  EXPECT_EQ(std::get<PageFrom>(*read_page_cursor(std::string())).offset, 0u);
  EXPECT_EQ(std::get<PageFrom>(*read_page_cursor(std::string(R"({"from":100})"))).offset, 100u);
  EXPECT_EQ(std::get<PageAfter>(*read_page_cursor(std::string(R"({"after":[1,"a"]})"))).sort_values, parse(R"([1,"a"])"));
  // An "after" array decides before "from" is looked at: the -1 here does no harm, while the same
  // -1 alone is among the refused cursors below.
  EXPECT_EQ(std::get<PageAfter>(*read_page_cursor(std::string(R"({"from":-1,"after":[2]})"))).sort_values, parse("[2]"));
  EXPECT_FALSE(std::get<PageAfter>(*read_page_cursor(std::string(R"({"after":[2]})"))).tied);
  EXPECT_TRUE(std::get<PageAfter>(*read_page_cursor(std::string(R"({"after":[2],"tied":true})"))).tied);
  // A cursor of a point in time has the tiebreaker as its last sort value, here 17, and needs no
  // "tied" flag: with it no two documents share their sort values.
  const PageAfter in_pit = std::get<PageAfter>(*read_page_cursor(std::string(R"({"after":["paid",17],"pit":"p1"})")));
  EXPECT_EQ(in_pit.sort_values, parse(R"(["paid",17])"));
  EXPECT_EQ(in_pit.pit, "p1");
  EXPECT_FALSE(in_pit.tied);
  EXPECT_FALSE(std::get<PageAfter>(*read_page_cursor(std::string(R"({"after":[2],"tied":true})"))).pit);
  // One character over the limit. The whole cursor is still far below kMaxCursorText (about 65,560
  // of 262,144 characters), so it is the id's own limit that refuses it.
  const std::string long_id(kMaxPitId + 1, 'x');
  // The last entry passes the text limit through its wrapping: the value alone has kMaxCursorText
  // characters, and the braces, the key and the quotes come on top.
  const std::string bad_cursors[] = {
      "not json", "[1]", R"({"from":-1})", R"({"from":1.5})", R"({"after":{}})",
      R"({"after":[1],"pit":""})", R"({"after":[1],"pit":7})", R"({"after":[1],"pit":")" + long_id + "\"}",
      R"({"after":[")" + std::string(kMaxCursorText, 'v') + "\"]}",
  };
  for (const std::string& bad : bad_cursors) {
    // Two of the cursors are tens or hundreds of thousands of characters long, so the trace shows
    // just their start.
    SCOPED_TRACE(bad.substr(0, 60));
    Result<PagePosition> position = read_page_cursor(bad);
    // ASSERT rather than EXPECT, because error() on the next line needs a failed result.
    ASSERT_FALSE(position);
    EXPECT_EQ(position.error().message, "The page cursor is not valid.");
  }
}

// Builds a search reply of `count` hits with ids counting up from first_id. A hit's sort value
// equals its id, so a cursor can be checked by eye: with 51 hits the last one shown is number 49
// and the look-ahead is number 50. Tests below reach into the reply by position, so "hits" must
// stay the first member at both levels.
json::Value hits_reply(std::size_t count, bool sorted, std::uint64_t first_id = 0) {
  json::Value hits = json::Value::array();
  for (std::size_t i = 0; i < count; ++i) {
    json::Value hit = json::Value::object({{"_index", "orders"}, {"_id", json::Value(std::to_string(first_id + i))}});
    hit.add("_source", json::Value::object({{"n", json::Value(static_cast<std::int64_t>(first_id + i))}}));
    // "sort" has to be added last: the tests that change the sort values take it with back().
    if (sorted) hit.add("sort", json::Value::array({json::Value(static_cast<std::int64_t>(first_id + i))}));
    hits.push(std::move(hit));
  }
  return json::Value::object({{"hits", json::Value::object({{"hits", std::move(hits)}})}});
}

// With 50 per page, the next page after offset 9899 starts at 9949 and ends at 9949 + 51 = 10000,
// still inside the window. After 9900 it would start at 9950 and need 10001, so the cursor
// switches to the sort values of the last hit shown. The request here has no sort at all:
// documents_page goes by the sort values the hits carry. Without them the offset cursor still
// comes out, and build_search_body then answers it with the advice to add a sort.
TEST(DocumentsPage, OffsetsInsideTheWindowThenSearchAfterWithASort) {
  struct Case {
    const char* name;
    std::size_t hits;
    bool sorted;
    PagePosition position;
    std::size_t documents;
    std::optional<std::string> next;
    bool ahead_ties = false;  // the look-ahead hit has the last shown hit's sort values
  };
  const Case cases[] = {
      {"a further page", 51, false, PageFrom{0}, 50, R"({"from":50})"},
      {"the last page", 50, false, PageFrom{0}, 50, std::nullopt},
      {"still inside the window", 51, true, PageFrom{9899}, 50, R"({"from":9949})"},
      {"past the window with a sort", 51, true, PageFrom{9900}, 50, R"({"after":[49]})"},
      {"past the window without a sort", 51, false, PageFrom{9900}, 50, R"({"from":9950})"},
      {"after pages go on", 51, true, PageAfter{parse("[3]")}, 50, R"({"after":[49]})"},
      {"after pages need sort values", 51, false, PageAfter{parse("[3]")}, 50, std::nullopt},
      {"a tie at the seek", 51, true, PageFrom{9900}, 50, R"({"after":[49],"tied":true})", true},
      {"a tie between after pages", 51, true, PageAfter{parse("[3]")}, 50, R"({"after":[49],"tied":true})", true},
      {"a tie inside the window", 51, true, PageFrom{0}, 50, R"({"from":50})", true},
  };
  // A tie matters to a seek and not to an offset: search_after [49] would skip a look-ahead hit
  // that also has [49], whereas "from" counts documents and loses none. This is why the tie inside
  // the window leaves the cursor as it was.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value reply = hits_reply(c.hits, c.sorted);
    if (c.ahead_ties) {
      // The first [0] is the outer "hits" object, the second the array inside it.
      json::Value::Array& hits = reply.as_object()[0].value.as_object()[0].value.as_array();
      // Gives hit 50, the look-ahead, the sort values of hit 49, the last one shown. back() is the
      // "sort" member because hits_reply adds it last.
      hits[c.documents].as_object().back().value = json::Value(*hits[c.documents - 1].find("sort"));
    }
    const DocumentPage page = documents_page(reply, request(), c.position, {});
    EXPECT_EQ(page.documents.size(), c.documents);
    EXPECT_EQ(page.next, c.next);
  }
}

// The tiebreaker is appended to whatever form the user's sort has, so a lone sort object is first
// wrapped in an array. A sort that already names _shard_doc keeps its own, even in descending
// order, and gets no second one. The page at 9900 is still read by offset, but already inside the
// point in time, since its last hit supplies the values, tiebreaker included, that the next page
// seeks after.
TEST(BuildSearchBody, InAPointInTimeTheSortEndsWithTheTiebreaker) {
  // The two ids differ, so a body that picked up the wrong one would show in the text.
  const PitSearch es{PitDialect::elasticsearch, "p1"};
  const PitSearch os{PitDialect::opensearch, "p2"};
  struct Case {
    const char* name;
    FindRequest request;
    PagePosition position;
    std::optional<PitSearch> pit;
    std::string want;
  };
  const Case cases[] = {
      {"the page before the seek", request("", "status"), PageFrom{9900}, es,
       R"({"query":{"match_all":{}},"sort":[{"status":"asc"},{"_shard_doc":"asc"}],)"
       R"("pit":{"id":"p1","keep_alive":"1m"},"from":9900,"size":51,"track_total_hits":false})"},
      {"a seek", request("", "status desc"), PageAfter{parse(R"(["paid",17])"), false, "p1"}, es,
       R"({"query":{"match_all":{}},"sort":[{"status":"desc"},{"_shard_doc":"asc"}],)"
       R"("pit":{"id":"p1","keep_alive":"1m"},"search_after":["paid",17],"size":51,"track_total_hits":false})"},
      {"OpenSearch keeps the keep-alive it opened with", request("", "status"),
       PageAfter{parse(R"(["paid",17])"), false, "p2"}, os,
       R"({"query":{"match_all":{}},"sort":[{"status":"asc"},{"_shard_doc":"asc"}],)"
       R"("pit":{"id":"p2"},"search_after":["paid",17],"size":51,"track_total_hits":false})"},
      {"a sort object becomes an array", request("", R"({"status": "asc"})"), PageFrom{9900}, es,
       R"({"query":{"match_all":{}},"sort":[{"status":"asc"},{"_shard_doc":"asc"}],)"
       R"("pit":{"id":"p1","keep_alive":"1m"},"from":9900,"size":51,"track_total_hits":false})"},
      {"a tiebreaker already there", request("", R"(["status", {"_shard_doc": "desc"}])"), PageFrom{9900}, es,
       R"({"query":{"match_all":{}},"sort":["status",{"_shard_doc":"desc"}],)"
       R"("pit":{"id":"p1","keep_alive":"1m"},"from":9900,"size":51,"track_total_hits":false})"},
      {"a point-in-time cursor on a session without one", request("", "status"),
       PageAfter{parse(R"(["paid",17])"), false, "p1"}, std::nullopt, "error: The page cursor is not valid."},
      {"still no paging past the window without a sort", request(), PageAfter{parse("[17]"), false, "p1"}, es,
       "error: Paging past 10,000 documents needs a sort."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<json::Value> body = build_search_body(c.request, c.position, c.pit);
    // The last two cases are refusals. A cursor with a point in time but no PitSearch to go with
    // it is refused, since its sort values end with a tiebreaker that the sort of a plain search
    // does not have.
    EXPECT_EQ(body ? json::to_json(*body) : "error: " + body.error().message, c.want);
  }
}

// At 50 per page the answer is yes for offsets 9900 to 9949. From 9899 the next page is 9949 + 51
// = 10000 and still goes by offset; from 9950 the page itself is already outside the window. A
// sort of blanks counts as no sort, and a page that is itself a seek does not count as the one
// before it.
TEST(BuildSearchBody, OnlyThePageBeforeTheSeekOpensAPointInTime) {
  struct Case {
    std::string sort;
    PagePosition position;
    bool seeks;
  };
  const Case cases[] = {
      {"status", PageFrom{9899}, false}, {"status", PageFrom{9900}, true}, {"status", PageFrom{9949}, true},
      {"status", PageFrom{9950}, false},  // refused by the window
      {"", PageFrom{9900}, false},       {"  ", PageFrom{9900}, false},
      {"status", PageAfter{parse("[1]")}, false},
  };
  for (const Case& c : cases) {
    // index() tells which kind of position it is, 0 for an offset and 1 for a seek, so cases that
    // differ by offset alone share a trace.
    SCOPED_TRACE(c.sort + " " + std::to_string(c.position.index()));
    EXPECT_EQ(next_page_seeks(request("", c.sort), c.position), c.seeks);
  }
}

// Versions have to be compared as numbers, part by part. As texts, "7.9.3" would sort after
// "7.10.0", "10.0.0" before it, and "2.11.1" before "2.4.0", and those rows would come out wrong.
// A version that cannot be read, such as "?" or an empty text, gives no point in time.
TEST(PointInTime, DialectsPathsAndReplies) {
  struct Version {
    bool opensearch;
    const char* number;
    PitDialect want;
  };
  const Version versions[] = {
      {false, "8.13.2", PitDialect::elasticsearch}, {false, "7.10.0", PitDialect::elasticsearch},
      {false, "7.9.3", PitDialect::none},           {false, "6.8.23", PitDialect::none},
      {false, "10.0.0", PitDialect::elasticsearch}, {false, "?", PitDialect::none},
      {false, "", PitDialect::none},                {true, "2.4.0", PitDialect::opensearch},
      {true, "2.11.1", PitDialect::opensearch},     {true, "2.3.0", PitDialect::none},
      {true, "1.3.14", PitDialect::none},           {true, "3.0.0", PitDialect::opensearch},
  };
  for (const Version& v : versions) {
    SCOPED_TRACE(std::string(v.opensearch ? "OpenSearch " : "Elasticsearch ") + v.number);
    EXPECT_EQ(pit_dialect(v.opensearch, v.number), v.want);
  }
  // The index name is percent-encoded as one path segment, so the space becomes %20. Both dialects
  // take the keep-alive in the query string when opening.
  EXPECT_EQ(open_pit_path(PitDialect::elasticsearch, "logs 1"), "/logs%201/_pit?keep_alive=1m");
  EXPECT_EQ(open_pit_path(PitDialect::opensearch, "logs"), "/logs/_search/point_in_time?keep_alive=1m");
  // The bodies differ in more than the key: Elasticsearch takes one id as a string, OpenSearch a
  // list of ids.
  const auto [es_path, es_body] = close_pit_request(PitSearch{PitDialect::elasticsearch, "p1"});
  EXPECT_EQ(es_path, "/_pit");
  EXPECT_EQ(json::to_json(es_body), R"({"id":"p1"})");
  const auto [os_path, os_body] = close_pit_request(PitSearch{PitDialect::opensearch, "p2"});
  EXPECT_EQ(os_path, "/_search/point_in_time");
  EXPECT_EQ(json::to_json(os_body), R"({"pit_id":["p2"]})");

  // One character over the limit, for the reply to the open and for the search reply at the end of
  // the test.
  const std::string long_id(kMaxPitId + 1, 'x');
  const std::pair<std::string, std::optional<std::string>> opened[] = {
      {R"({"id":"p1"})", "p1"},
      {R"({"pit_id":"p2","_shards":{"total":1},"creation_time":1})", "p2"},
      {R"({"id":""})", std::nullopt},
      {R"({"id":7})", std::nullopt},
      {"{}", std::nullopt},
      {R"({"id":")" + long_id + "\"}", std::nullopt},
  };
  // An id that is missing, empty, not a string or too long gives none rather than an error.
  for (const auto& [reply, want] : opened) {
    SCOPED_TRACE(reply.substr(0, 60));
    EXPECT_EQ(opened_pit_id(parse(reply)), want);
  }
  // A search may answer with a new id, and the next page has to use that one. A reply without an
  // id, or with one too long for a cursor, keeps the id that was sent.
  EXPECT_EQ(answered_pit_id(parse(R"({"pit_id":"p9","hits":{}})"), "p1"), "p9");
  EXPECT_EQ(answered_pit_id(parse(R"({"hits":{}})"), "p1"), "p1");
  EXPECT_EQ(answered_pit_id(parse(R"({"pit_id":")" + long_id + "\"}"), "p1"), "p1");
}

// An expired point in time shows in two ways: a general code whose message speaks of the missing
// search context, or a code that says it by itself, whatever the message. Both lead to the same
// advice.
TEST(PointInTime, AnExpiredOneSaysToReload) {
  AppError expired = AppError::not_found("No search context found for id [12]");
  expired.code = "search_phase_execution_exception";
  AppError missing = AppError::not_found("gone");
  missing.code = "search_context_missing_exception";
  for (const AppError& error : {expired, missing}) {
    const AppError mapped = pit_search_error(error);
    EXPECT_EQ(mapped.kind, ErrorKind::not_found);
    EXPECT_EQ(mapped.message, "The point in time these pages are read in has expired: reload the documents to page again.");
  }
  // Has the same code as the first expired error. The code alone therefore cannot decide, or an
  // ordinary shard failure would tell the user to reload.
  AppError other = AppError::server("all shards failed");
  other.code = "search_phase_execution_exception";
  EXPECT_EQ(pit_search_error(other).message, "all shards failed");
}

// The cursor carries p9, the id handed to documents_page, and not the p1 of the position the page
// was read from. The last page, with 50 hits and no look-ahead, ends without a cursor even though
// a point in time is open.
TEST(DocumentsPage, InAPointInTimeTheCursorCarriesItsIdAndTheTiebreaker) {
  struct Case {
    const char* name;
    std::size_t hits;
    PagePosition position;
    std::optional<std::string> next;
  };
  const Case cases[] = {
      // The look-ahead ties on the user's sort; the tiebreaker still tells them apart.
      {"the page before the seek", 51, PageFrom{9900}, R"({"after":[49,49],"pit":"p9"})"},
      {"a seek", 51, PageAfter{parse("[3,3]"), false, "p1"}, R"({"after":[49,49],"pit":"p9"})"},
      {"the last page", 50, PageAfter{parse("[3,3]"), false, "p1"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value reply = hits_reply(c.hits, true);
    for (json::Value& hit : reply.as_object()[0].value.as_object()[0].value.as_array()) {
      json::Value& sort = hit.as_object().back().value;
      // Repeats the first sort value to play the part of _shard_doc, so hit 49 carries [49,49].
      sort.push(json::Value(sort.as_array().front()));
    }
    const DocumentPage page = documents_page(reply, request("", "n"), c.position, {}, std::string("p9"));
    EXPECT_EQ(page.documents.size(), 50u);
    EXPECT_EQ(page.next, c.next);
  }
}

// The key holds the id as it is, because it is split again later to find the document, while the
// label shows the id as a JSON string with its quotes escaped. A field takes its type label from
// the mapping where the mapping knows it ("long" for n) and otherwise from the JSON value
// ("String" for s).
TEST(DocumentItem, KeysLabelsTextsAndFields) {
  const FieldTypes types{{"n", "long"}};
  const DocumentItem own = document_item(parse(R"({"_index":"orders","_id":"a\"b","_source":{"n":1,"s":"x"}})"), "orders", types);
  EXPECT_EQ(own.key, "orders/a\"b");
  EXPECT_EQ(own.label, "_id: \"a\\\"b\"");
  EXPECT_EQ(own.text, "{\n  \"n\": 1,\n  \"s\": \"x\"\n}");
  EXPECT_FALSE(own.truncated);
  ASSERT_EQ(own.fields.size(), 2u);
  EXPECT_EQ(own.fields[0].type_label, "long");
  EXPECT_EQ(own.fields[1].type_label, "String");
  EXPECT_FALSE(own.size_bytes);
  // Searching a pattern such as orders* can return hits of several indices, so the label adds the
  // index when it differs from the one asked for. The hit has no _source, which gives an empty
  // object as text and no fields.
  const DocumentItem other = document_item(parse(R"({"_index":"orders-2024","_id":"7"})"), "orders*", {});
  EXPECT_EQ(other.label, "_id: \"7\" \u00b7 orders-2024");
  EXPECT_EQ(other.key, "orders-2024/7");
  EXPECT_EQ(other.text, "{}");
  EXPECT_TRUE(other.fields.empty());
  // The value of 4,194,400 characters is over kMaxDocumentText (4,194,304), so the document's text
  // is dropped as a whole instead of being cut into broken JSON. The field is still listed, with
  // its value cut to 262,144 characters.
  const std::string big = R"({"_index":"o","_id":"1","_source":{"t":")" + std::string(4194400, 'x') + "\"}}";
  const DocumentItem cut = document_item(parse(big), "o", {});
  EXPECT_TRUE(cut.truncated);
  EXPECT_TRUE(cut.text.empty());
  ASSERT_EQ(cut.fields.size(), 1u);
  EXPECT_EQ(cut.fields[0].value.get_if<Cell::Text>()->value.size(), 262144u);
}

// The statement is for reading and running by hand, so it starts at the first page whatever the
// cursor says. The limit of 500 comes down to 100, and the look-ahead document and
// track_total_hits of a real page request are left out.
TEST(FindStatementText, TheFirstPageOfAtMostAHundred) {
  FindRequest r = request("status:paid", "n desc", "", 500);
  r.cursor = R"({"from":300})";
  Result<std::string> text = find_statement_text(r);
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, "POST /orders/_search\n{\n  \"query\": {\n    \"query_string\": {\n      \"query\": \"status:paid\"\n    }\n  },\n"
                   "  \"sort\": [\n    {\n      \"n\": \"desc\"\n    }\n  ],\n  \"size\": 100\n}");
  // A filter that is not valid JSON fails here as it does for a search, instead of giving a
  // statement that cannot run.
  EXPECT_FALSE(find_statement_text(request("{bad")));
}

TEST(IndexRows, ShardsReplicasAndAliases) {
  CatIndexRow orders;
  orders.index = "orders";
  orders.pri = 1;
  orders.rep = 2;
  orders.docs_count = 25;
  orders.store_size = 4096;
  orders.health = "green";
  orders.status = "open";
  CatIndexRow bare;
  bare.index = "bare";
  // The alias "x" points to an index that is not listed and must not turn up in any row. "bare"
  // has nothing but a name, as a row whose other values are unknown.
  const std::vector<DocumentIndex> rows = index_rows({orders, bare}, {{"all", "orders"}, {"sales", "orders"}, {"x", "y"}});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].keys, "1 shards \u00b7 2 replicas");
  EXPECT_EQ(rows[0].props, (PropertyPairs{{"health", "green"}, {"status", "open"}, {"docs", "25"}, {"aliases", "all, sales"}}));
  EXPECT_EQ(rows[0].size_bytes, 4096);
  EXPECT_EQ(rows[1].keys, "? shards \u00b7 ? replicas");
  // Three properties and not four: an index without aliases has no "aliases" entry at all, whereas
  // an unknown document count keeps its place and shows a dash.
  EXPECT_EQ(rows[1].props.size(), 3u);
  EXPECT_EQ(rows[1].props[2].second, "\u2014");
  EXPECT_FALSE(rows[1].size_bytes);
  EXPECT_FALSE(rows[0].unique);
}

TEST(DocumentTextsAndKeys, ObjectsOnlyAndKeysWithBothParts) {
  // Compacting removes the spaces but keeps the members in the order the user wrote them.
  EXPECT_EQ(read_document_text(R"({ "b": 1, "a": [2] })"), R"({"b":1,"a":[2]})");
  Result<std::string> array = read_document_text("[1]");
  ASSERT_FALSE(array);
  EXPECT_EQ(array.error().message, "A document is a JSON object: { \"field\": value }.");
  Result<std::string> bad = read_document_text("{x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ErrorKind::syntax);
  EXPECT_TRUE(bad.error().message.starts_with("The document is not valid JSON: "));
  // The split is at the first slash, so an id may contain slashes itself: "logs/a/b" is document
  // "a/b" of index "logs".
  EXPECT_EQ(split_document_key("logs/a/b"), (std::pair<std::string, std::string>{"logs", "a/b"}));
  // In turn: no slash, an empty index, an empty id, and an empty key.
  for (const char* key : {"orders", "/7", "orders/", ""}) {
    Result<std::pair<std::string, std::string>> parts = split_document_key(key);
    ASSERT_FALSE(parts) << key;
    EXPECT_EQ(parts.error().message, "Unknown document.");
  }
}

// Only a document that is gone or moved on is a conflict; an index that is
// gone or a refused write keeps the cluster's words.
TEST(DocumentWriteError, GoneOrMovedOnIsAConflict) {
  // The factories used here take a message and no code, so the helper sets the cluster's error
  // type afterwards, on its own copy.
  auto with_code = [](AppError e, std::optional<std::string> code) {
    e.code = std::move(code);
    return e;
  };
  struct Case {
    AppError error;
    bool conflict;
  };
  // The first and third cases are both not_found, and the code tells them apart: a 404 for a
  // missing document names no error type, while a missing index says index_not_found_exception.
  const Case cases[] = {
      {AppError::not_found("The server answered 404."), true},
      {with_code(AppError::constraint("[7]: version conflict, required seqNo [3]"), "version_conflict_engine_exception"), true},
      {with_code(AppError::not_found("no such index [orders]"), "index_not_found_exception"), false},
      {with_code(AppError::invalid_input("failed to parse field [n]"), "document_parsing_exception"), false},
      {AppError::permission("This connection is read-only."), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.message);
    const AppError mapped = document_write_error(c.error);
    if (c.conflict) {
      // The version conflict arrives as a constraint error and leaves as not_found, so both ways
      // of losing the document look the same to the caller.
      EXPECT_EQ(mapped, AppError::not_found("The document changed or was deleted. Reload."));
    } else {
      EXPECT_EQ(mapped, c.error);
    }
  }
}

// The result ends with "&" so that further query parameters can follow it directly. A sequence
// number sent as a string is refused like a missing one: a write without both conditions could
// overwrite a change made in between.
TEST(VersionConditions, SequenceNumberAndPrimaryTermOrRefused) {
  Result<std::string> found = version_conditions(parse(R"({"_id":"7","_seq_no":41,"_primary_term":3,"found":true})"));
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, "if_seq_no=41&if_primary_term=3&");
  for (const char* text : {R"({"_id":"7","found":true})", R"({"_seq_no":"41","_primary_term":3})", "null"}) {
    SCOPED_TRACE(text);
    Result<std::string> refused = version_conditions(parse(text));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::server);
  }
}

// Numbers are trimmed and may have a plus sign; text that does not fit the column's type is kept
// as a string. 18446744073709551615 is the largest unsigned 64-bit number and must come through
// digit for digit, which a signed integer or a double could not do. Without a mapping type, text
// that is valid JSON becomes that value and anything else a string, so "true" is a boolean but
// "TRUE" is not. Keyword text keeps its blanks.
TEST(ImportCellValue, ConversionsByMappingType) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"42", "long", "42"},
      {" 7 ", "long", "7"},
      {"4.5", "long", "4.5"},
      {"abc", "long", "\"abc\""},
      {"18446744073709551615", "unsigned_long", "18446744073709551615"},
      {"-3", "integer", "-3"},
      {"+8", "integer", "8"},
      {"1e3", "double", "1000.0"},
      {" true ", "", "true"},
      {"[1, 2]", "", "[1,2]"},
      {"{bad", "", "\"{bad\""},
      {"12", "", "12"},
      {"", "", "\"\""},
      {"hello", "", "\"hello\""},
      {R"({"a":1})", "object", R"({"a":1})"},
      {"plain", "nested", "\"plain\""},
      {"Yes", "boolean", "true"},
      {"0", "boolean", "false"},
      {"maybe", "boolean", "\"maybe\""},
      {" 5 ", "keyword", "\" 5 \""},
      {"TRUE", "", "\"TRUE\""},
  };
  for (const auto& [text, type, json] : cases) {
    // Comparing the written JSON keeps the number 42 and the string "42" apart.
    EXPECT_EQ(json::to_json(import_cell_value(text, type)), json) << "'" << text << "' as '" << type << "'";
  }
}

// A document takes two lines, the action and then the source, and the last line needs its newline
// too for the bulk API.
TEST(BulkImport, BodyLinesAndTheRejectedCount) {
  // "_id" goes into the action line instead of the document. The second "n" is a repeated column:
  // the later value wins (6 over 5) and takes the place of the first, so the document has a single
  // "n".
  const ImportColumn columns[] = {{"_id", ""}, {"n", "long"}, {"s", "keyword"}, {"n", "long"}};
  // Covers a missing id, for which the action names none, a null cell, which is left out of the
  // document, and rows with fewer cells than columns. The third row has nothing but its id and
  // becomes an empty document.
  const ImportRow rows[] = {
      {std::string("1"), std::string("5"), std::string("x"), std::string("6")},
      {std::nullopt, std::string("7"), std::nullopt},
      {std::string("3")},
  };
  EXPECT_EQ(bulk_import_body("orders", columns, rows),
            "{\"index\":{\"_index\":\"orders\",\"_id\":\"1\"}}\n{\"n\":6,\"s\":\"x\"}\n"
            "{\"index\":{\"_index\":\"orders\"}}\n{\"n\":7}\n"
            "{\"index\":{\"_index\":\"orders\",\"_id\":\"3\"}}\n{}\n");
  EXPECT_EQ(bulk_import_result(parse(R"({"errors":false,"items":[{"index":{"status":201}},{"index":{"status":201}}]})"), 2), 2u);
  // Two of the three items carry an "error" object. The message counts both but quotes the reason
  // of the first.
  Result<std::uint64_t> rejected = bulk_import_result(
      parse(R"({"errors":true,"items":[{"index":{"status":201}},{"index":{"error":{"reason":"bad n"}}},{"index":{"error":{}}}]})"), 3);
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().kind, ErrorKind::constraint);
  EXPECT_EQ(rejected.error().message, "2 of 3 documents were rejected: bad n");
  // A rejected item without a reason still has to count and be reported.
  EXPECT_EQ(bulk_import_result(parse(R"({"errors":true,"items":[{"index":{"error":{}}}]})"), 1).error().message,
            "1 of 1 documents were rejected: unknown error");
}

}  // namespace
}  // namespace cv::elasticsearch
