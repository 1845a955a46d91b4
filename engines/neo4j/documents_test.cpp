// Labels and relationship types as documents: the checked query texts,
// cursors, and paging against the Query API fake, by seek across value types.
#include "engines/neo4j/documents.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/json/writer.hpp"
#include "engines/neo4j/test_session.hpp"
#include "tests/fakes/neo4j_fake.hpp"

namespace cv::neo4j {
namespace {

using cv::testing::Neo4jFake;

// Checks the document view of the graph in two layers: the functions that check, split and
// assemble Cypher text and cursors, and then a session's document store running against the Query
// API fake. The text tests mostly compare exact strings, so a change of spacing or bracketing in a
// built query shows up here. The fixture opens a session and resets the fake before a test body
// runs, so assertions on the request log see what the test itself sent. Paging works by putting
// the next cursor of one page into the following request until no cursor comes back.
ObjectRef collection(ObjectKind kind, std::string name, std::string database = "neo4j") {
  ObjectRef r;
  r.kind = kind;
  r.database = std::move(database);
  r.name = std::move(name);
  return r;
}

// The cursor comes last here so that it can default to none, while FindRequest takes it before the
// limit. The initialiser is positional, so a reordering of that struct's fields has to be followed
// here.
FindRequest request(ObjectRef object, std::string filter, std::string projection, std::string sort,
                    std::uint32_t limit, std::optional<std::string> cursor = std::nullopt) {
  return FindRequest{std::move(object), std::move(filter), std::move(projection), std::move(sort), std::move(cursor), limit};
}

// A clause word is refused as a bare word in any letter case, but accepted where it is plainly a
// name or text: after a dot, as a map key, inside quotes or backticks. WITH passes as part of
// STARTS WITH or ENDS WITH, and is refused when it stands alone.
TEST(Neo4jDocumentText, OnlySingleExpressionsPass) {
  struct Case {
    std::string text;
    bool accepted;
  };
  // The exists case is refused because of the MATCH inside its braces: brackets do not hide a
  // clause word from the check. Comments are refused even when the expression before them is fine.
  const Case cases[] = {
      {"n.set = 1", true},
      {"n.age > 30 AND n.name STARTS WITH 'A'", true},
      {"n.name ends with 'z'", true},
      {"n.a = 1 WITH n", false},
      {"n.name IN {create: 1}.create", true},
      {"n.kind = 'DELETE'", true},
      {"n.`match` = 1", true},
      {"n.age > 1 RETURN n", false},
      {"n.age > 1;", false},
      {"n.age > 1 // note", false},
      {"n.age > 1 /* x */", false},
      {"exists { MATCH (n)-->() }", false},
      {"n.a = 1 limit 3", false},
  };
  for (const Case& c : cases) {
    Result<void> checked = check_single_expression(c.text, "filter");
    EXPECT_EQ(checked.has_value(), c.accepted) << c.text;
    if (!checked) {
      EXPECT_EQ(checked.error().message,
                "The filter must be a single expression such as n.age > 30 AND n.name STARTS WITH 'A', without "
                "clauses or `;`.");
    }
  }
  // The field name selects the example as well as the subject of the message: a sort error shows
  // n.name DESC instead of a comparison.
  EXPECT_EQ(check_single_expression("n.a;", "sort").error().message,
            "The sort must be a single expression such as n.name DESC, without clauses or `;`.");
}

// Blank items between commas are dropped, so "n.a, , n.b" gives two items. Commas inside calls,
// lists, maps and strings do not split.
TEST(Neo4jDocumentText, ItemsSortKeysAndTypePredicates) {
  EXPECT_EQ(split_top_level_items("n.a, , n.b, f(n.c, n.d), [1, 2], {a: 1, b: 2}, 'x, y'"),
            (std::vector<std::string>{"n.a", "n.b", "f(n.c, n.d)", "[1, 2]", "{a: 1, b: 2}", "'x, y'"}));
  // The direction word is removed from the expression in its short or long form and in any letter
  // case. Without one the key is ascending.
  EXPECT_EQ(parse_sort_items("n.age DESC, n.name, n.x descending, n.y Asc"),
            (std::vector<SortItem>{{"n.age", true}, {"n.name", false}, {"n.x", true}, {"n.y", false}}));
  // With no types the result is still a valid condition, one that matches no row, so it can be
  // placed in a larger query without a special case.
  EXPECT_EQ(type_disjunction("n.x", {}), "false");
  EXPECT_EQ(type_disjunction("n.x", {{"STRING"}, {"INTEGER", "FLOAT"}}),
            "n.x IS :: STRING NOT NULL OR n.x IS :: INTEGER NOT NULL OR n.x IS :: FLOAT NOT NULL");
}

// find_statement gives text with literal SKIP and LIMIT numbers and a closing semicolon, while
// build_find_query takes whatever stands for those two and adds no semicolon.
TEST(Neo4jDocumentText, FindQueriesAndTheirStatements) {
  struct Case {
    FindRequest request;
    std::string statement;
  };
  // The limit is held between 1 and 1000, so 0 becomes 1 and 5000 becomes 1000. A plain property
  // such as n.name is projected under its own name; another expression uses its whole text as a
  // quoted key. Labels with a space or equal to a reserved word get backticks. elementId(n) is
  // added as the last sort key only when the user gave a sort.
  const Case cases[] = {
      {request(collection(ObjectKind::table, "Person"), " n.age > 30 ", "n.name, n.age", "n.name DESC", 50),
       "MATCH (n:Person) WHERE n.age > 30 RETURN elementId(n) AS id, {name: n.name, age: n.age} AS doc ORDER BY "
       "n.name DESC, elementId(n) SKIP 0 LIMIT 50;"},
      {request(collection(ObjectKind::view, "KNOWS"), "", "", "", 0, "+20"),
       "MATCH (a)-[n:KNOWS]->(b) RETURN elementId(n) AS id, n AS doc SKIP 20 LIMIT 1;"},
      {request(collection(ObjectKind::table, "my label"), "", "n.name, toUpper(n.city)", "", 5000),
       "MATCH (n:`my label`) RETURN elementId(n) AS id, {name: n.name, `toUpper(n.city)`: toUpper(n.city)} AS doc "
       "SKIP 0 LIMIT 1000;"},
      {request(collection(ObjectKind::table, "order"), "", "", "", 10),
       "MATCH (n:`order`) RETURN elementId(n) AS id, n AS doc SKIP 0 LIMIT 10;"},
  };
  Neo4jFake fake;
  auto opened = Neo4jSession::open(ConnectRequest{fake.config(), std::string("secret-pw"), std::nullopt});
  ASSERT_TRUE(opened);
  Neo4jSession& session = **opened;
  for (const Case& c : cases) {
    auto statement = session.find_statement(c.request);
    ASSERT_TRUE(statement) << statement.error().message;
    EXPECT_EQ(*statement, c.statement);
  }
  // The user's filter and the extra condition each get their own brackets. Without them a filter
  // like n.a = 1 OR n.b = 2 would bind AND to its second half and let rows from earlier pages back
  // in. The sort_key list holds the bare expressions, without directions or the element id.
  auto with_key = build_find_query(request(collection(ObjectKind::table, "P"), "n.a = 1", "", "n.age DESC, n.name", 5),
                                   "$skip", "$limit", std::string("elementId(n) > $seek_id"), true);
  ASSERT_TRUE(with_key);
  EXPECT_EQ(*with_key,
            "MATCH (n:P) WHERE (n.a = 1) AND (elementId(n) > $seek_id) RETURN elementId(n) AS id, n AS doc, "
            "[n.age, n.name] AS sort_key ORDER BY n.age DESC, n.name, elementId(n) SKIP $skip LIMIT $limit");
  EXPECT_EQ(session.find_statement(request(collection(ObjectKind::database, "neo4j"), "", "", "", 5)).error().message,
            "Choose a label or relationship type.");
  // With both a bad object kind and a bad cursor, the cursor error is the one reported, so the
  // cursor is decoded first.
  EXPECT_EQ(session.find_statement(request(collection(ObjectKind::database, "neo4j"), "", "", "", 5, "x")).error().message,
            "Invalid cursor.");
}

// An empty offset in a case means that the cursor must be refused.
TEST(Neo4jDocumentText, CursorsDecodeOrAreRefused) {
  struct Case {
    std::optional<std::string> cursor;
    std::optional<std::uint64_t> offset;
    bool after = false;
  };
  const std::string seek = encode_seek_cursor(40, "4:x:9", *json::parse(R"([{"$type":"String","_value":"b"}])"));
  const std::string no_id = "k" + std::string("eyJvIjo3fQ");  // {"o":7}
  // No cursor means offset 0, but an empty string is an error. The largest 64-bit value passes and
  // the next one up is refused instead of wrapping round. After the "k" the text must be unpadded
  // base64url of a JSON object whose offset is not negative; an object with an offset alone is
  // valid and leaves no row to seek from.
  const Case cases[] = {
      {std::nullopt, 0},       {"25", 25},        {"+25", 25},        {"18446744073709551615", UINT64_MAX},
      {seek, 40, true},        {no_id, 7},        {"-1", std::nullopt}, {"1e3", std::nullopt},
      {"", std::nullopt},      {"+", std::nullopt}, {"12a", std::nullopt}, {"18446744073709551616", std::nullopt},
      {"k!!", std::nullopt},   {no_id + "==", std::nullopt}, {"k" + std::string("WzFd"), std::nullopt},  // [1]
      {"k" + std::string("eyJvIjotMX0"), std::nullopt},  // {"o":-1}
  };
  for (const Case& c : cases) {
    Result<PageCursor> decoded = decode_page_cursor(c.cursor);
    // Has to be an ASSERT, since both the error and the value are read below on the strength of
    // it.
    ASSERT_EQ(decoded.has_value(), c.offset.has_value()) << c.cursor.value_or("<none>");
    if (!decoded) {
      EXPECT_EQ(decoded.error().message, "Invalid cursor.");
      continue;
    }
    EXPECT_EQ(decoded->offset, *c.offset);
    EXPECT_EQ(decoded->after.has_value(), c.after) << c.cursor.value_or("<none>");
  }
  // These three characters have special meanings in URLs, so the cursor can travel in one without
  // escaping.
  EXPECT_EQ(seek.find_first_of("+/="), std::string::npos);
  EXPECT_EQ(decode_page_cursor(seek)->after->first, "4:x:9");
}

// Cypher sorts values of different types in a fixed order, but comparing a string with a number
// using > gives null, not true. The seek condition therefore has to name the types that sort
// later, next to the comparison within the same type.
TEST(Neo4jDocumentText, SeekConditionsFollowCypherOrderOrGiveUp) {
  const std::vector<SortItem> asc = {{"n.v", false}};
  const std::vector<SortItem> desc = {{"n.v", true}};
  const auto values = [](std::string_view v) { return *json::parse(fmt::format("[{}]", v)); };
  // After the string "b" in ascending order come greater strings, then booleans, numbers and
  // nulls. Rows equal to "b" are kept only when their element id is greater, which breaks ties the
  // same way as the ORDER BY.
  auto text = seek_predicate(asc, "4:x:1", values(R"({"$type":"String","_value":"b"})"));
  ASSERT_TRUE(text);
  EXPECT_EQ(text->text,
            "((n.v) > $seek_0 OR (n.v) IS :: BOOLEAN NOT NULL OR (n.v) IS :: INTEGER NOT NULL OR (n.v) IS :: FLOAT "
            "NOT NULL OR (n.v) IS NULL) OR ((n.v) = $seek_0 AND (elementId(n) > $seek_id))");
  EXPECT_EQ(json::to_json(text->parameters),
            R"({"seek_0":{"$type":"String","_value":"b"},"seek_id":{"$type":"String","_value":"4:x:1"}})");
  // Null sorts last in ascending order, so only other nulls with a greater element id can follow.
  auto null_asc = seek_predicate(asc, "4:x:1", values(R"({"$type":"Null","_value":null})"));
  EXPECT_EQ(null_asc->text, "(n.v) IS NULL AND (elementId(n) > $seek_id)");
  // Descending order puts nulls first, so every non-null value is still to come. An untyped JSON
  // null is treated like the typed one.
  auto null_desc = seek_predicate(desc, "4:x:1", values("null"));
  EXPECT_EQ(null_desc->text, "((n.v) IS NOT NULL) OR ((n.v) IS NULL AND (elementId(n) > $seek_id))");
  // NaN shows why giving up is needed: it is not equal even to itself, so an equality test would
  // lose the rows tied with it.
  for (const char* unusable : {R"({"$type":"Date","_value":"2024-01-01"})", R"({"$type":"Float","_value":"NaN"})",
                               R"j({"$type":"Point","_value":"POINT(1 2)"})j"}) {
    EXPECT_FALSE(seek_predicate(asc, "4:x:1", values(unusable))) << unusable;
  }
  // Two remembered values cannot be matched to one sort key.
  EXPECT_FALSE(seek_predicate(asc, "4:x:1", *json::parse("[1, 2]")));
  EXPECT_EQ(seek_predicate({}, "4:x:1", *json::parse("[]"))->text, "elementId(n) > $seek_id");
}

class Neo4jDocumentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = open_fake_session(fake_);
    ASSERT_TRUE(session_);
    fake_.reset();
  }
  // Every key of a walk through all pages of `size`.
  std::vector<std::string> walk(const FindRequest& first, std::size_t* pages = nullptr) {
    std::vector<std::string> keys;
    FindRequest next = first;
    // The cap turns a cursor that never runs out into a test failure instead of an endless loop.
    // It leaves ample room, as the longest walk here takes 13 pages.
    for (std::size_t page = 0; page < 100; ++page) {
      auto found = session_->documents()->find(next);
      if (!found) {
        ADD_FAILURE() << found.error().message;
        return keys;
      }
      for (const DocumentItem& d : found->documents) keys.push_back(d.key);
      if (!found->next) {
        if (pages != nullptr) *pages = page + 1;
        return keys;
      }
      // Only the cursor changes between pages; a remembered sort key has meaning only under the
      // same sort.
      next.cursor = found->next;
    }
    ADD_FAILURE() << "no last page";
    return keys;
  }
  Neo4jFake fake_;
  std::shared_ptr<Neo4jSession> session_;
};

// One large page gives the reference order, and walks with small pages must reproduce it exactly,
// so a skipped, repeated or reordered row fails the comparison.
TEST_F(Neo4jDocumentsTest, SeekPagingAcrossMixedTypesSkipsAndRepeatsNothing) {
  const ObjectRef items = collection(ObjectKind::table, "Item", "movies");
  for (const std::string sort : {"n.v", "n.v DESC", "n.v DESC, n.i", "n.v, n.i DESC", "toString(n.v)"}) {
    const std::vector<std::string> whole = walk(request(items, "", "", sort, 1000));
    ASSERT_EQ(whole.size(), 13u) << sort;
    for (std::uint32_t size : {1u, 2u, 3u, 5u}) {
      std::size_t pages = 0;
      EXPECT_EQ(walk(request(items, "", "", sort, size), &pages), whole) << sort << " by " << size;
      // Division rounded up: 13 rows by 5 give 17 / 5 = 3 pages. A trailing empty page would break
      // this count.
      EXPECT_EQ(pages, (13 + size - 1) / size) << sort << " by " << size;
    }
  }
  // After the first page every page is read by seek, from SKIP 0.
  const json::Value log = fake_.requests();
  std::size_t seeks = 0;
  for (const json::Value& r : log.as_array()) {
    const json::Value* p = r.find("parameters");
    // First pages and the reference reads carry no seek_id, so they are passed over.
    if (p == nullptr || !p->is_object() || p->find("seek_id") == nullptr) continue;
    ++seeks;
    // The seek condition already leaves out the earlier rows, so a further skip would lose unread
    // ones.
    EXPECT_EQ(p->find("skip")->find("_value")->as_string(), "0");
    EXPECT_NE(r.find("statement")->as_string().find("AS sort_key"), std::string::npos);
    EXPECT_EQ(r.find("accessMode")->as_string(), "READ");
  }
  // Keeps the loop above from passing on an empty set. One sort alone needs 13 + 7 + 5 + 3 pages,
  // 24 of them after a first page.
  EXPECT_GT(seeks, 20u);
}

TEST_F(Neo4jDocumentsTest, OffsetPagesFiltersProjectionsAndItems) {
  const ObjectRef people = collection(ObjectKind::table, "Person");
  auto first = session_->documents()->find(request(people, "", "", "", 2));
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_EQ(first->documents.size(), 2u);
  // Without a sort the next cursor is a plain row offset.
  EXPECT_EQ(first->next, "2");
  EXPECT_EQ(first->documents[0].key, "4:fake:0");
  EXPECT_EQ(first->documents[0].label, "(:Person) 0");
  std::vector<std::string> fields;
  for (const ValueNode& f : first->documents[0].fields) fields.push_back(f.key);
  EXPECT_EQ(fields, (std::vector<std::string>{"age", "name"}));
  EXPECT_NE(first->documents[0].text.find("\"Alice\""), std::string::npos);
  auto second = session_->documents()->find(request(people, "", "", "", 2, first->next));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->documents.size(), 1u);
  EXPECT_FALSE(second->next);
  EXPECT_EQ(fake_.requests().as_array().back().find("parameters")->find("skip")->find("_value")->as_string(), "2");
  // One row more than the page size is requested, 3 for a page of 2. The extra row tells whether
  // another page exists and is not shown.
  EXPECT_EQ(fake_.requests().as_array().back().find("parameters")->find("limit")->find("_value")->as_string(), "3");

  auto projected = session_->documents()->find(request(people, "n.age > 30", "n.name, n.age", "n.age DESC", 10));
  ASSERT_TRUE(projected) << projected.error().message;
  ASSERT_EQ(projected->documents.size(), 2u);
  fields.clear();
  for (const ValueNode& f : projected->documents[0].fields) fields.push_back(f.key);
  // A projection keeps the order in which the user wrote it, unlike the whole node above, which
  // gave age first.
  EXPECT_EQ(fields, (std::vector<std::string>{"name", "age"}));
  EXPECT_NE(projected->documents[0].text.find("\"Bob\""), std::string::npos);

  auto knows = session_->documents()->find(request(collection(ObjectKind::view, "KNOWS"), "", "", "", 10));
  ASSERT_TRUE(knows);
  ASSERT_EQ(knows->documents.size(), 1u);
  EXPECT_EQ(knows->documents[0].label, "[:KNOWS] 0");
  fields.clear();
  for (const ValueNode& f : knows->documents[0].fields) fields.push_back(f.key);
  // A relationship document starts with its two end nodes, followed by its own properties.
  EXPECT_EQ(fields, (std::vector<std::string>{"start", "end", "since"}));
}

TEST_F(Neo4jDocumentsTest, CountsIndexesAndRefusals) {
  DocumentStore& store = *session_->documents();
  const ObjectRef people = collection(ObjectKind::table, "Person");
  // A filter of blanks counts as no filter.
  auto all = store.count(people, "  ");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->count, 3);
  EXPECT_TRUE(all->exact);
  auto some = store.count(people, "n.name STARTS WITH 'A' OR n.age < 30");
  ASSERT_TRUE(some) << some.error().message;
  EXPECT_EQ(some->count, 2);
  EXPECT_EQ(fake_.statements().back(), "MATCH (n:Person) WHERE n.name STARTS WITH 'A' OR n.age < 30 RETURN count(n)");

  auto indexes = store.indexes(people);
  ASSERT_TRUE(indexes);
  ASSERT_EQ(indexes->size(), 3u);
  EXPECT_EQ(indexes->at(0).keys, "(age)");
  EXPECT_FALSE(indexes->at(0).unique);
  EXPECT_TRUE(indexes->at(1).unique);
  EXPECT_EQ(indexes->at(2).props, (PropertyPairs{{"type", "UNIQUENESS"}, {"constraint", "yes"}}));

  // Everything from here to the empty log check must be refused or answered locally, before a
  // request is sent.
  fake_.reset();
  EXPECT_EQ(store.count(people, "n.a = 1; MATCH (m) DETACH DELETE m").error().kind, ErrorKind::invalid_input);
  EXPECT_EQ(store.find(request(people, "", "", "n.name; DROP", 5)).error().kind, ErrorKind::invalid_input);
  EXPECT_EQ(store.insert(people, "{}").error().message, "Change the graph with Cypher in the editor.");
  EXPECT_EQ(store.replace(people, "4:fake:0", "{}").error().message, "Change the graph with Cypher in the editor.");
  EXPECT_EQ(store.remove(people, "4:fake:0").error().message, "Change the graph with Cypher in the editor.");
  EXPECT_TRUE(fake_.requests().as_array().empty());
  EXPECT_EQ(store.profile().language, "Cypher");
  EXPECT_EQ(store.profile().new_document, "{\n}");
  EXPECT_EQ(store.profile().read_only, "Change the graph with Cypher in the editor.");
}

}  // namespace
}  // namespace cv::neo4j
