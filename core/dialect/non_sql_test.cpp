// The MongoDB, PartiQL, CQL, Elasticsearch, Cypher and Redis dialects.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/cell.hpp"
#include "core/dialect/cql_literal.hpp"
#include "core/dialect/sql_dialect.hpp"
#include "core/records/object_ref.hpp"

namespace cv {
namespace {

// Only database, schema and name are set. The naming tests write a missing schema as std::nullopt
// but a missing database as an empty string, which is why the CQL case without a keyspace expects
// a bare "users".
ObjectRef make_ref(std::string database, std::optional<std::string> schema, std::string name) {
  ObjectRef ref;
  ref.database = std::move(database);
  ref.schema = std::move(schema);
  ref.name = std::move(name);
  return ref;
}

// A row holds its dialect by reference and its name as a view, so both must outlive the table.
// String literals do, and the dialect accessors return references rather than temporaries.
struct QuoteCase {
  const SqlDialect& dialect;
  std::string_view name;
  // True where the name cannot stand bare: it has a character the syntax does not take, starts
  // wrongly, is a reserved word or shell method, or is empty.
  bool needs;
};

// One name can go both ways: a'b passes in an Elasticsearch path but not as a Redis argument, and
// a comma does the reverse. PartiQL and Cypher catch reserved words in either case, as MISSING and
// remove or MATCH and yield show. Near misses such as values, user and node check that the word
// lists do not catch too much.
TEST(NonSqlDialects, IdentifierChecks) {
  // The names with U+2003 and U+00A0 are split into two literals before the b because a \x escape
  // takes in every hex digit that follows, and b is one. Joined, \x83b would be a single escape
  // too large for a char.
  const QuoteCase cases[] = {
      // MongoDB: property names of db, except the shell's own methods (with case).
      {mongo_dialect(), "orders", false},
      {mongo_dialect(), "$cmd", false},
      {mongo_dialect(), "_a1", false},
      {mongo_dialect(), "order-items", true},
      {mongo_dialect(), "1st", true},
      {mongo_dialect(), "", true},
      {mongo_dialect(), "a.b", true},
      {mongo_dialect(), "getName", true},
      {mongo_dialect(), "aggregate", true},
      {mongo_dialect(), "runCommand", true},
      {mongo_dialect(), "getSiblingDB", true},
      {mongo_dialect(), "getCollection", true},
      {mongo_dialect(), "getname", false},
      // PartiQL
      {partiql_dialect(), "Orders", false},
      {partiql_dialect(), "_x", false},
      {partiql_dialect(), "a$b", true},
      {partiql_dialect(), "MISSING", true},
      {partiql_dialect(), "remove", true},
      {partiql_dialect(), "value", true},
      {partiql_dialect(), "values", false},
      // CQL: lower case only, since unquoted names are folded.
      {cql_dialect(), "user_id", false},
      {cql_dialect(), "t1", false},
      {cql_dialect(), "userId", true},
      {cql_dialect(), "_tmp", true},
      {cql_dialect(), "1st", true},
      {cql_dialect(), "keyspace", true},
      {cql_dialect(), "token", true},
      {cql_dialect(), "columnfamily", true},
      {cql_dialect(), "user", false},
      // Cypher
      {cypher_dialect(), "Person", false},
      {cypher_dialect(), "_n1", false},
      {cypher_dialect(), "my label", true},
      {cypher_dialect(), "MATCH", true},
      {cypher_dialect(), "yield", true},
      {cypher_dialect(), "xor", true},
      {cypher_dialect(), "node", false},
      // Elasticsearch: white space, quotes, commas and slashes break a request path.
      {query_dsl_dialect(), "logs-2024.01", false},
      {query_dsl_dialect(), "Logs*", false},
      {query_dsl_dialect(), "", true},
      {query_dsl_dialect(), "a,b", true},
      {query_dsl_dialect(), "a/b", true},
      {query_dsl_dialect(), R"(a\b)", true},
      {query_dsl_dialect(), R"(a"b)", true},
      {query_dsl_dialect(), "a b", true},
      {query_dsl_dialect(),
       "a\xe2\x80\x83"
       "b",
       true},  // U+2003
      {query_dsl_dialect(), "a'b", false},
      // Redis
      {redis_dialect(), "user:1", false},
      {redis_dialect(), "caf\xc3\xa9", false},
      {redis_dialect(), "a,b/c", false},
      {redis_dialect(), "my key", true},
      {redis_dialect(), "", true},
      {redis_dialect(), "a'b", true},
      {redis_dialect(), R"(a"b)", true},
      {redis_dialect(), R"(a\b)", true},
      {redis_dialect(), "a\nb", true},
      {redis_dialect(),
       "a\xc2\xa0"
       "b",
       true},  // U+00A0
  };
  for (const QuoteCase& c : cases) {
    // The trace identifies a row by its name alone. Some names occur under several dialects, 1st
    // and the empty name among them, so a failure on those has to be matched with the table by its
    // expected flag.
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(c.dialect.needs_quoting(c.name), c.needs);
  }
}

// actual owns its text because it stores the result of a dialect call, while expected only views a
// literal.
struct FormCase {
  const char* name;
  std::string actual;
  std::string_view expected;
};

// The dialect calls run while the caller builds the list, before the first comparison here. An
// exception in one of them therefore ends the test without any row name being traced.
void expect_forms(std::initializer_list<FormCase> cases) {
  for (const FormCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.actual, c.expected);
  }
}

// Two escaping styles are pinned. PartiQL and CQL double the delimiter, so it's becomes 'it''s',
// while MongoDB, Elasticsearch and Redis put a backslash before it. Cypher uses both: backticks
// are doubled in names, but quotes and backslashes in strings get a backslash.
TEST(NonSqlDialects, QuotingAndLiterals) {
  // Expected texts in raw strings show the output character by character: the \t in the MongoDB
  // string row is a backslash and a t, not a tab. binary_literal takes the bytes as hex text, so
  // 0aff is two bytes, and CQL is the one dialect here that writes them without quotes.
  expect_forms({
      {"mongo quote", mongo_dialect().quote_identifier("a\"b\n"), R"("a\"b\n")"},
      {"mongo string", mongo_dialect().string_literal("it's\t"), R"("it's\t")"},
      {"partiql quote", partiql_dialect().quote_identifier(R"(a"b)"), R"("a""b")"},
      {"partiql string", partiql_dialect().string_literal("it's"), "'it''s'"},
      {"cql quote", cql_dialect().quote_identifier("userId"), R"("userId")"},
      {"cql string", cql_dialect().string_literal("it's"), "'it''s'"},
      {"es quote", query_dsl_dialect().quote_identifier(R"(a"b)"), R"("a\"b")"},
      {"es string", query_dsl_dialect().string_literal("a\\b"), R"("a\\b")"},
      {"cypher quote", cypher_dialect().quote_identifier("my`label"), "`my``label`"},
      {"cypher string", cypher_dialect().string_literal(R"(it's a\b)"), R"('it\'s a\\b')"},
      {"redis quote", redis_dialect().quote_identifier(R"(say "hi"\)"), R"("say \"hi\"\\")"},
      {"redis string", redis_dialect().string_literal("line1\nline2"), R"("line1\nline2")"},
      {"mongo bytes", mongo_dialect().binary_literal("0aff"), R"(BinData(0, "0aff"))"},
      {"partiql bytes", partiql_dialect().binary_literal("0aff"), "'0aff'"},
      {"cql bytes", cql_dialect().binary_literal("0aff"), "0x0aff"},
      {"es bytes", query_dsl_dialect().binary_literal("0aff"), R"("0aff")"},
      {"cypher bytes", cypher_dialect().binary_literal("0aff"), "'0aff'"},
      {"redis bytes", redis_dialect().binary_literal("0aff"), R"("0aff")"},
  });
}

// The typed and the plain placeholder agree in each pair. The index shows up just in Cypher, where
// 4 gives $p4. A ? carries no number, so PartiQL and CQL values have to be bound in the order of
// their marks.
TEST(NonSqlDialects, PlaceholdersAndTextForms) {
  // contains_filter adds no wildcards to the CQL LIKE, so they have to be part of the bound value.
  // Cypher lowers both sides to ignore case and converts the property with toString first, since
  // it may not be text. Elasticsearch and Redis return the field alone and drop the search term.
  expect_forms({
      {"mongo typed", mongo_dialect().typed_placeholder(1, "string"), "null"},
      {"mongo plain", mongo_dialect().placeholder(1), "null"},
      {"partiql typed", partiql_dialect().typed_placeholder(2, "S"), "?"},
      {"partiql plain", partiql_dialect().placeholder(2), "?"},
      {"cql typed", cql_dialect().typed_placeholder(3, "text"), "?"},
      {"cql plain", cql_dialect().placeholder(3), "?"},
      {"es typed", query_dsl_dialect().typed_placeholder(1, "keyword"), "null"},
      {"es plain", query_dsl_dialect().placeholder(1), "null"},
      {"cypher typed", cypher_dialect().typed_placeholder(4, "STRING"), "$p4"},
      {"cypher plain", cypher_dialect().placeholder(4), "$p4"},
      {"redis typed", redis_dialect().typed_placeholder(1, "string"), ""},
      {"redis plain", redis_dialect().placeholder(1), ""},
      {"mongo cast", mongo_dialect().cast_to_text("name"), "name"},
      {"partiql cast", partiql_dialect().cast_to_text("\"a\""), "\"a\""},
      {"cql cast", cql_dialect().cast_to_text("\"a\""), "CAST(\"a\" AS text)"},
      {"cql select", cql_dialect().select_expression("\"a\"", "map<text, int>"),
       "CAST(\"a\" AS text)"},
      {"es cast", query_dsl_dialect().cast_to_text("f"), "f"},
      {"cypher cast", cypher_dialect().cast_to_text("n.x"), "toString(n.x)"},
      {"cypher select", cypher_dialect().select_expression("n.x", "POINT"), "toString(n.x)"},
      {"redis cast", redis_dialect().cast_to_text("k"), "k"},
      {"mongo contains", mongo_dialect().contains_filter("\"name\"", "/ab/i"),
       "{ \"name\": /ab/i }"},
      {"partiql contains", partiql_dialect().contains_filter("\"a\"", "?"), "contains(\"a\", ?)"},
      {"cql contains", cql_dialect().contains_filter("\"a\"", "?"), "\"a\" LIKE ?"},
      {"es contains", query_dsl_dialect().contains_filter("field", "x"), "field"},
      {"cypher contains", cypher_dialect().contains_filter("n.name", "$p1"),
       "toLower(toString(n.name)) CONTAINS toLower($p1)"},
      {"redis contains", redis_dialect().contains_filter("key", "x"), "key"},
  });
}

// CQL has no OFFSET, so its limit must also cover the rows before the page: offset 100 and size 50
// give LIMIT 150, and the first 100 rows come back too. PartiQL, Elasticsearch and Redis leave the
// statement as it is, with no page in its text.
TEST(NonSqlDialects, Paging) {
  // The offset comes before the page size in the arguments: 40, 20 gives .skip(40).limit(20). An
  // offset of 0 writes no skip at all in MongoDB and Cypher. The CQL rows pin when ALLOW FILTERING
  // is added: after WHERE in capitals, but neither without a condition nor after a lower-case
  // where.
  expect_forms({
      {"mongo first page", mongo_dialect().limit_offset("db.c.find({})", false, 0, 20),
       "db.c.find({}).limit(20)"},
      {"mongo later page", mongo_dialect().limit_offset("db.c.find({})", true, 40, 20),
       "db.c.find({}).skip(40).limit(20)"},
      {"partiql unchanged", partiql_dialect().limit_offset("SELECT * FROM \"t\"", false, 40, 20),
       "SELECT * FROM \"t\""},
      {"cql filtered", cql_dialect().limit_offset("SELECT * FROM t WHERE a = ?", false, 100, 50),
       "SELECT * FROM t WHERE a = ? LIMIT 150 ALLOW FILTERING"},
      {"cql unfiltered", cql_dialect().limit_offset("SELECT * FROM t", false, 100, 50),
       "SELECT * FROM t LIMIT 150"},
      {"cql lower-case where",
       cql_dialect().limit_offset("SELECT * FROM t where a = 1", false, 0, 50),
       "SELECT * FROM t where a = 1 LIMIT 50"},
      {"es unchanged", query_dsl_dialect().limit_offset("GET /logs/_search", false, 10, 10),
       "GET /logs/_search"},
      {"cypher first page", cypher_dialect().limit_offset("MATCH (n) RETURN n", false, 0, 25),
       "MATCH (n) RETURN n LIMIT 25"},
      {"cypher later page", cypher_dialect().limit_offset("MATCH (n) RETURN n", false, 10, 25),
       "MATCH (n) RETURN n SKIP 10 LIMIT 25"},
      {"redis unchanged", redis_dialect().limit_offset("SCAN 0", false, 10, 10), "SCAN 0"},
  });
}

struct KeyCase {
  const SqlDialect& dialect;
  std::string_view type;
  bool key;
};

// DynamoDB keys can be strings, numbers or binary, so PartiQL accepts exactly S, N and B, with
// case. In CQL, collections, tuples, counters and durations cannot be part of a primary key. The
// other four dialects report no key type even for their text types.
TEST(NonSqlDialects, KeyTypes) {
  // VECTOR in capitals shows that the CQL check ignores case, and ip that a name which is not
  // excluded passes.
  const KeyCase cases[] = {
      {partiql_dialect(), "S", true},
      {partiql_dialect(), "N", true},
      {partiql_dialect(), "B", true},
      {partiql_dialect(), "s", false},
      {partiql_dialect(), "SS", false},
      {partiql_dialect(), "string", false},
      {cql_dialect(), "frozen<list<int>>", false},
      {cql_dialect(), "set<text>", false},
      {cql_dialect(), "list<int>", false},
      {cql_dialect(), "map<text, int>", false},
      {cql_dialect(), "tuple<int, text>", false},
      {cql_dialect(), "counter", false},
      {cql_dialect(), "duration", false},
      {cql_dialect(), "VECTOR", false},
      {cql_dialect(), "vector<float, 3>", true},  // only the bare name is excluded
      {cql_dialect(), "text", true},
      {cql_dialect(), "uuid", true},
      {cql_dialect(), "ip", true},
      {mongo_dialect(), "string", false},
      {query_dsl_dialect(), "keyword", false},
      {cypher_dialect(), "STRING", false},
      {redis_dialect(), "string", false},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(std::string(c.type));
    EXPECT_EQ(c.dialect.is_key_type(c.type), c.key);
  }
}

// The row owns its ObjectRef, so the temporary from make_ref can be moved in; the dialect and the
// expected texts are only referred to.
struct RefCase {
  const char* name;
  const SqlDialect& dialect;
  ObjectRef ref;
  // The form for statements, quoted even when the name is plain. Elasticsearch differs: its
  // reference is a request path, /logs.
  std::string_view reference;
  // The readable form, quoted just where needs_quoting would ask for it: orders gives db.orders,
  // but order-items falls back to getCollection.
  std::string_view qualified;
};

// Which parts of the reference survive depends on the dialect. CQL writes the database as the
// keyspace and drops the dot with it when it is empty. PartiQL, Cypher and Redis name the object
// alone, though their rows do set a database.
TEST(NonSqlDialects, Names) {
  // The reserved CQL name token and the capital in Shop both force quotes, so that row expects the
  // same text in both forms.
  const RefCase cases[] = {
      {"mongo plain", mongo_dialect(), make_ref("shop", std::nullopt, "orders"),
       R"(db.getCollection("orders"))", "db.orders"},
      {"mongo dash", mongo_dialect(), make_ref("shop", std::nullopt, "order-items"),
       R"(db.getCollection("order-items"))", R"(db.getCollection("order-items"))"},
      {"mongo method name", mongo_dialect(), make_ref("shop", std::nullopt, "getName"),
       R"(db.getCollection("getName"))", R"(db.getCollection("getName"))"},
      {"partiql", partiql_dialect(), make_ref("region", "x", "Orders"), R"("Orders")", "Orders"},
      {"cql keyspace", cql_dialect(), make_ref("shop", std::nullopt, "users"), R"("shop"."users")",
       "shop.users"},
      {"cql quoted", cql_dialect(), make_ref("Shop", std::nullopt, "token"), R"("Shop"."token")",
       R"("Shop"."token")"},
      {"cql no keyspace", cql_dialect(), make_ref("", std::nullopt, "users"), R"("users")",
       "users"},
      {"es index", query_dsl_dialect(), make_ref("", std::nullopt, "logs"), "/logs", "logs"},
      {"cypher label", cypher_dialect(), make_ref("neo4j", std::nullopt, "Person"), "`Person`",
       "Person"},
      {"cypher reserved label", cypher_dialect(), make_ref("neo4j", std::nullopt, "Match"),
       "`Match`", "`Match`"},
      {"redis key", redis_dialect(), make_ref("0", std::nullopt, "user:1"), R"("user:1")",
       "user:1"},
      {"redis key with blank", redis_dialect(), make_ref("0", std::nullopt, "my key"),
       R"("my key")", R"("my key")"},
  };
  for (const RefCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.dialect.table_reference(c.ref), c.reference);
    EXPECT_EQ(c.dialect.qualified_name(c.ref), c.qualified);
  }
  // In MongoDB and Cypher the namespace is the database part of the reference.
  EXPECT_EQ(mongo_dialect().object_namespace(make_ref("shop", std::nullopt, "o")), "shop");
  EXPECT_EQ(cypher_dialect().object_namespace(make_ref("neo4j", std::nullopt, "P")), "neo4j");
  // Database and schema are both filled in here and in the next two checks, so std::nullopt shows
  // that the dialect has no namespace, not that the reference lacked one.
  EXPECT_EQ(partiql_dialect().object_namespace(make_ref("r", "s", "t")), std::nullopt);
  EXPECT_EQ(redis_dialect().object_namespace(make_ref("0", "s", "k")), std::nullopt);
  EXPECT_EQ(query_dsl_dialect().object_namespace(make_ref("c", "s", "i")), std::nullopt);
}

// A key read back from a console line or a command file must stay one
// argument on one line.
TEST(NonSqlDialects, RedisQuotedKeysStayOnOneLine) {
  // The key holds a whole command between two line breaks. Quoting turns each carriage return and
  // line feed into two visible characters, so no real line break is left to end the argument
  // early.
  const std::string key = "a\r\nFLUSHALL\r\n";
  EXPECT_TRUE(redis_dialect().needs_quoting(key));
  EXPECT_EQ(redis_dialect().quote_if_needed(key), R"("a\r\nFLUSHALL\r\n")");
  // table_reference builds its text on its own path, so it is checked as well as quote_if_needed.
  EXPECT_EQ(redis_dialect().table_reference(make_ref("0", std::nullopt, key)),
            R"("a\r\nFLUSHALL\r\n")");
}

// These six dialects share one plain INSERT form, and this test fails if one of them starts to
// differ. The rows arrive with their parentheses already written and are joined by commas.
TEST(NonSqlDialects, InsertForms) {
  const std::vector<std::string> rows = {"(1)", "(2)"};
  // The list holds pointers because an initializer list cannot have references as elements.
  for (const SqlDialect* d : {&mongo_dialect(), &partiql_dialect(), &cql_dialect(),
                              &query_dsl_dialect(), &cypher_dialect(), &redis_dialect()}) {
    SCOPED_TRACE(static_cast<int>(d->flavor()));
    EXPECT_EQ(d->multi_row_insert("t", "a", rows), "INSERT INTO t (a) VALUES (1), (2)");
    // The column argument "a" does not appear in the result: DEFAULT VALUES names no columns.
    EXPECT_EQ(d->default_values_insert("t", "a"), "INSERT INTO t DEFAULT VALUES");
    EXPECT_EQ(d->binary_order("x", "text"), "x");
    // The blank makes this name need quotes in all six dialects. Comparing with quote_identifier
    // keeps the check free of each dialect's own quote character.
    EXPECT_EQ(d->quote_if_needed("order items"), d->quote_identifier("order items"));
  }
}

// What the preview writes for a shown value is the constant a node reads as
// the value Save binds: quoted only where the node takes a quoted text.
TEST(CqlDialect, ThePreviewWritesEachShownValueAsTheConstantOfItsType) {
  // The numeric rows guard against a detour through a machine number: -18446744073709551616 is
  // below the 64-bit range, and -0.00 must keep its two decimals. A type name that is not built
  // in, such as address, goes through fromJson() with single quotes in the JSON doubled.
  const struct {
    const char* type;
    // The text of the cell. Collections are shown as JSON, and a map whose keys are not text as an
    // array of pairs: [[1,true],[2,null]] has to come out as {1: true, 2: null}.
    const char* shown;
    // std::nullopt covers two outcomes: a text that does not fit its type, such as "not a uuid",
    // and a type for which value_literal offers no constant, here text and timestamp.
    std::optional<std::string> literal;
  } cases[] = {
      {"boolean", "true", "true"},
      {"boolean", "false", "false"},
      {"double", "-0", "-0.0"},
      {"float", "-0", "-0.0"},
      {"double", "NaN", "NaN"},
      {"double", "-Infinity", "-Infinity"},
      {"double", "0.1", "0.1"},
      {"decimal", "-0.00", "-0.00"},
      {"decimal", "1.2E+3", "1.2E+3"},
      {"varint", "-18446744073709551616", "-18446744073709551616"},
      {"uuid", "d2177dd0-eaa2-11de-a572-001b779c76e3", "d2177dd0-eaa2-11de-a572-001b779c76e3"},
      {"timeuuid", "not a uuid", std::nullopt},
      {"blob", "0x00ff", "0x00ff"},
      {"text", "true", std::nullopt},
      {"timestamp", "2024-02-29T12:00:00.123Z", std::nullopt},
      {"list<int>", "[1,-2147483648]", "[1, -2147483648]"},
      {"set<text>", R"(["NULL",""])", "{'NULL', ''}"},
      {"map<text, int>", R"({"k":1,"it's":-1})", "{'k': 1, 'it''s': -1}"},
      {"map<int, boolean>", "[[1,true],[2,null]]", "{1: true, 2: null}"},
      {"frozen<list<double>>", "[-0,0.5,\"NaN\"]", "[-0.0, 0.5, NaN]"},
      {"tuple<int, text, uuid>", R"([1,"a","00000000-0000-0000-0000-000000000000"])",
       "(1, 'a', 00000000-0000-0000-0000-000000000000)"},
      {"list<frozen<map<text, uuid>>>", R"([{"a":"00000000-0000-0000-0000-000000000001"}])",
       "[{'a': 00000000-0000-0000-0000-000000000001}]"},
      {"list<varint>", "[-123456789012345678901234567890]", "[-123456789012345678901234567890]"},
      {"list<int>", "not json", std::nullopt},
      {"address", R"({"street":"x"})", R"(fromJson('{"street":"x"}'))"},
      {"list<frozen<address>>", R"([{"street":"it's"}])", R"(fromJson('[{"street":"it''s"}]'))"},
      {"frozen<address>", "not json", std::nullopt},
      // A duration's constant is unquoted; a quoted text is no duration.
      {"list<duration>", R"(["0s","-1y2mo3d1ns","1h30m"])", "[0s, -1y2mo3d1ns, 1h30m]"},
      {"map<frozen<tuple<int, text>>, duration>", R"([[[1,"x"],"1mo2d3ns"]])", "{(1, 'x'): 1mo2d3ns}"},
      {"list<duration>", R"(["90"])", std::nullopt},
  };
  for (const auto& c : cases) {
    // The type and the shown text are streamed into the failure message, since the rows have no
    // name of their own.
    EXPECT_EQ(cql_dialect().value_literal(c.type, c.shown, std::nullopt), c.literal) << c.type << " " << c.shown;
  }
}

// fromJson() of a user-defined type reads a map only from a JSON object
// whose member names are the keys' JSON texts: a map the cell shows as
// [key, value] pairs is written so where the session knows the fields'
// types; where it does not, the cell's text goes as it is.
TEST(CqlDialect, AUserTypesMapOfKeysThatAreNoTextIsWrittenAsTheNodeReadsIt) {
  // Stands in for the session's knowledge of user-defined types: it returns the fields of a known
  // type and std::nullopt for others, as for frozen<other> below.
  const CqlUserTypes types = [](std::string_view name) -> std::optional<CqlUserTypeFields> {
    if (name == "pt") {
      // The fields cover an int key, a tuple key and a nested user type, so the rewrite has to
      // look up addr in turn while it works on pt.
      return CqlUserTypeFields{{"m", "frozen<map<int, text>>"}, {"d", "duration"},
                               {"k", "frozen<map<frozen<tuple<int, text>>, bigint>>"}, {"a", "frozen<addr>"}};
    }
    if (name == "addr") return CqlUserTypeFields{{"street", "text"}};
    return std::nullopt;
  };
  // The shared cql_dialect() gets no lookup, so this test makes its own instance around types.
  const std::unique_ptr<SqlDialect> dialect = make_cql_dialect(types);
  // In the first row the pair [1,"a"] becomes the member "1":"a", and the tuple key [1,"x"]
  // becomes the name "[1,\"x\"]", its inner quotes escaped as JSON. An empty list of pairs turns
  // into {}. The bigint is 2^53 + 1, which a double cannot hold, so its digits have to be carried
  // as text.
  const struct {
    const char* type;
    const char* shown;
    std::optional<std::string> literal;
  } cases[] = {
      {"frozen<pt>", R"({"m":[[1,"a"],[-2,"it's"]],"d":"1h","k":[[[1,"x"],9007199254740993]],"a":{"street":"s"}})",
       R"(fromJson('{"m":{"1":"a","-2":"it''s"},"d":"1h","k":{"[1,\"x\"]":9007199254740993},"a":{"street":"s"}}'))"},
      {"list<frozen<pt>>", R"([{"m":[],"d":null}])", R"(fromJson('[{"m":{},"d":null}]'))"},
      {"frozen<pt>", R"({"m":{}})", R"(fromJson('{"m":{}}'))"},
      // A field the type does not have, or a type the session does not know.
      {"frozen<pt>", R"({"zz":[[1,2]]})", R"(fromJson('{"zz":[[1,2]]}'))"},
      {"frozen<other>", R"({"m":[[1,"a"]]})", R"(fromJson('{"m":[[1,"a"]]}'))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dialect->value_literal(c.type, c.shown, std::nullopt), c.literal) << c.type << " " << c.shown;
  }
}

// A DynamoDB grid value binds as the typed value of the cell it was read
// from, or of its column: the engine would read a bare "12345" as a number.
// The preview writes the same value as its literal.
TEST(PartiqlDialect, AValueBindsAndPreviewsAsItsCellsOrItsColumnsType) {
  // The last row looks like typed JSON, but X is no type tag, so the text is taken as a plain map
  // whose only key happens to be M. That is why its parameter nests one M for the type inside
  // another for the key.
  const struct {
    const char* type;
    const char* value;
    // The kind of the cell the value was read from. Where it is set it wins over the column's
    // type: "5" in an S column binds as {"N":"5"} if the cell held a number.
    std::optional<CellKind> read_as;
    std::optional<std::string> parameter;
    // Can be absent while the parameter is present: sets of bytes, and lists with bytes inside,
    // bind but have no literal.
    std::optional<std::string> literal;
  } cases[] = {
      {"S", "12345678901234567890", std::nullopt, R"({"S":"12345678901234567890"})", "'12345678901234567890'"},
      {"S", R"({"N":"1"})", std::nullopt, R"({"S":"{\"N\":\"1\"}"})", R"('{"N":"1"}')"},
      {"N", "12345678901234567890", CellKind::text, R"({"S":"12345678901234567890"})", "'12345678901234567890'"},
      {"S", "5", CellKind::number, R"({"N":"5"})", "5"},
      {"N", "-0.5", std::nullopt, R"({"N":"-0.5"})", "-0.5"},
      {"N", "abc", std::nullopt, std::nullopt, std::nullopt},
      {"BOOL", "true", std::nullopt, R"({"BOOL":true})", "true"},
      {"BOOL", "yes", std::nullopt, std::nullopt, std::nullopt},
      {"M", R"({"x":[1,"1",null,9007199254740993]})", std::nullopt,
       R"({"M":{"x":{"L":[{"N":"1"},{"S":"1"},{"NULL":true},{"N":"9007199254740993"}]}}})", "{'x': [1, '1', NULL, 9007199254740993]}"},
      {"L", "[]", std::nullopt, R"({"L":[]})", "[]"},
      {"M", "[]", std::nullopt, std::nullopt, std::nullopt},
      {"SS", R"(["b","NULL","it's"])", std::nullopt, R"({"SS":["b","NULL","it's"]})", "<<'b', 'NULL', 'it''s'>>"},
      {"NS", "[9007199254740993,-0.5]", std::nullopt, R"({"NS":["9007199254740993","-0.5"]})",
       "<<9007199254740993, -0.5>>"},
      {"BS", R"(["AA=="])", std::nullopt, R"({"BS":["AA=="]})", std::nullopt},
      {"B", "AA==", std::nullopt, std::nullopt, std::nullopt},
      // A map or list shown as its typed JSON (sets or bytes inside) is taken whole.
      {"M", R"({"M":{"s":{"NS":["1","-0.5"]},"t":{"SS":["a"]}}})", std::nullopt,
       R"({"M":{"s":{"NS":["1","-0.5"]},"t":{"SS":["a"]}}})", "{'s': <<1, -0.5>>, 't': <<'a'>>}"},
      {"L", R"({"L":[{"B":"AP8="},{"NULL":true}]})", std::nullopt, R"({"L":[{"B":"AP8="},{"NULL":true}]})",
       std::nullopt},
      {"L", R"({"M":{"a":{"S":"x"}}})", std::nullopt, std::nullopt, std::nullopt},
      {"M", R"({"M":{"a":{"X":"x"}}})", std::nullopt, R"({"M":{"M":{"M":{"a":{"M":{"X":{"S":"x"}}}}}}})",
       "{'M': {'a': {'X': 'x'}}}"},
  };
  // Both calls get the same three arguments, so each row ties the preview to the value that is
  // bound.
  for (const auto& c : cases) {
    EXPECT_EQ(partiql_dialect().typed_parameter(c.type, c.value, c.read_as), c.parameter) << c.type << " " << c.value;
    EXPECT_EQ(partiql_dialect().value_literal(c.type, c.value, c.read_as), c.literal) << c.type << " " << c.value;
  }
}

}  // namespace
}  // namespace cv
