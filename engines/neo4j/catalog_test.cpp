// The graph catalog, structures, dependencies and plans, from reply shapes
// and against the Query API fake.
#include "engines/neo4j/catalog.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/json/writer.hpp"
#include "engines/neo4j/test_session.hpp"
#include "tests/fakes/neo4j_fake.hpp"

namespace cv::neo4j {
namespace {

using cv::testing::Neo4jFake;

// Dereferences the parse result unchecked, so fixtures must be valid JSON.
json::Value parsed(std::string_view text) { return *json::parse(text); }

// One result row with a single node cell. The properties argument is JSON text put in as it is;
// doubled braces are literal ones for fmt.
json::Value node_row(std::string_view properties) {
  return parsed(fmt::format(R"([{{"$type":"Node","_value":{{"_element_id":"4:x:1","_labels":["P"],"_properties":{}}}}}])",
                            properties));
}

ObjectRef ref(ObjectKind kind, std::string name, std::string database = "neo4j") {
  ObjectRef r;
  r.kind = kind;
  r.database = std::move(database);
  r.name = std::move(name);
  return r;
}

std::vector<std::string> names(const std::vector<ObjectNode>& nodes) {
  std::vector<std::string> out;
  for (const ObjectNode& n : nodes) out.push_back(n.ref.name);
  return out;
}

// Picks statements by prefix, so a test can count one sort of query without depending on what else
// the session sent.
std::vector<std::string> statements_like(Neo4jFake& fake, std::string_view start) {
  std::vector<std::string> out;
  for (const std::string& s : fake.statements()) {
    if (s.starts_with(start)) out.push_back(s);
  }
  return out;
}

// Property x is seen three times as Integer and three times as Float, and Integer wins as the
// later name in byte order. Property y is String four times and Integer once, so the plain
// majority decides.
TEST(Neo4jCatalogShapes, SampledTypesTakeTheMostFrequentAndTheLastOfATie) {
  const std::string integer = R"({"$type":"Integer","_value":"1"})";
  const std::string floating = R"({"$type":"Float","_value":"1.5"})";
  const std::string text = R"({"$type":"String","_value":"a"})";
  std::vector<json::Value> rows;
  for (int i = 0; i < 3; ++i) rows.push_back(node_row(fmt::format(R"({{"x":{},"y":{}}})", integer, text)));
  for (int i = 0; i < 3; ++i) rows.push_back(node_row(fmt::format(R"({{"x":{}}})", floating)));
  rows.push_back(node_row(fmt::format(R"({{"y":{}}})", text)));
  rows.push_back(node_row(fmt::format(R"({{"y":{}}})", integer)));
  // Three rows that must add nothing, each stopped by a different check: a scalar cell, a node
  // without a property map, and a row without cells.
  rows.push_back(parsed(R"([{"$type":"Integer","_value":"5"}])"));
  rows.push_back(parsed(R"([{"$type":"Node","_value":{}}])"));
  rows.push_back(parsed("[]"));
  EXPECT_EQ(sampled_property_types(rows),
            (std::vector<SampledProperty>{{"x", "Integer"}, {"y", "String"}}));
}

// Rows arrive unsorted, with "system" first, so the expected order can only come from the sort.
TEST(Neo4jCatalogShapes, DatabasesSortSystemLastAndShowAStatusOtherThanOnline) {
  const json::Value rows = parsed(R"([
      [{"$type":"String","_value":"system"},{"$type":"String","_value":"online"}],
      [{"$type":"String","_value":"neo4j"},{"$type":"String","_value":"online"}],
      [{"$type":"String","_value":"movies"},{"$type":"String","_value":"offline"}],
      [{"$type":"String","_value":"archive"},{"$type":"Null","_value":null}]])");
  const std::vector<ObjectNode> nodes = database_nodes(rows.as_array(), "neo4j");
  EXPECT_EQ(names(nodes), (std::vector<std::string>{"archive", "movies", "neo4j", "system"}));
  // The null status of archive is not "online", so the comment is set but empty; neo4j, which is
  // online, has no comment at all.
  EXPECT_EQ(nodes[0].comment, "");
  EXPECT_EQ(nodes[1].comment, "offline");
  EXPECT_EQ(nodes[2].comment, std::nullopt);
  EXPECT_TRUE(nodes[2].current);
  EXPECT_FALSE(nodes[1].current);
  for (const ObjectNode& n : nodes) {
    EXPECT_EQ(n.ref.kind, ObjectKind::database);
    // The name doubles as the database of the reference, which is what lets a root node be opened.
    EXPECT_EQ(n.ref.database, n.ref.name);
    EXPECT_TRUE(n.expandable);
  }
}

// The three entries model what a uniqueness constraint looks like in a catalog: an index of its
// own (by_age), an index that backs the constraint, and the constraint, the last two sharing the
// name uniq.
TEST(Neo4jCatalogShapes, DefinitionsListStatementsOrSayThereAreNone) {
  IndexOrConstraint plain{"by_age", "RANGE", "NODE", {"Person"}, {"age"}, "CREATE INDEX by_age", "ONLINE", {}, false};
  IndexOrConstraint backing{"uniq", "RANGE", "NODE", {"Person"}, {"name"}, "CREATE INDEX uniq", "ONLINE",
                            std::string("uniq"), false};
  IndexOrConstraint constraint{"uniq", "UNIQUENESS", "NODE", {"Person"}, {"name"}, "CREATE CONSTRAINT uniq", {}, {}, true};
  const std::vector<IndexOrConstraint> all = {plain, backing, constraint};
  struct Case {
    ObjectRef object;
    std::vector<IndexOrConstraint> entries;
    std::string text;
  };
  // For the label, the backing index is left out because uniq owns it. For the index, only names
  // are compared, so both entries called uniq are printed. The rest have no entries and check the
  // note: brackets for a relationship type, a colon for other kinds, and no quoting of odd names.
  const Case cases[] = {
      {ref(ObjectKind::table, "Person"), all, "CREATE INDEX by_age;\nCREATE CONSTRAINT uniq;\n"},
      {ref(ObjectKind::index, "uniq"), all, "CREATE INDEX uniq;\nCREATE CONSTRAINT uniq;\n"},
      {ref(ObjectKind::table, "Person"), {}, "// No indexes or constraints on :Person.\n"},
      {ref(ObjectKind::view, "KNOWS"), {}, "// No indexes or constraints on [:KNOWS].\n"},
      {ref(ObjectKind::database, "movies"), {}, "// No indexes or constraints on :movies.\n"},
      {ref(ObjectKind::table, "my `label"), {}, "// No indexes or constraints on :my `label.\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(definition_text(c.object, c.entries), c.text) << c.object.name;

  const std::vector<ObjectNode> index_list = index_nodes(all, "neo4j");
  // Three entries give two nodes, since index_nodes passes over the constraint.
  EXPECT_EQ(names(index_list), (std::vector<std::string>{"by_age", "uniq"}));
  EXPECT_EQ(index_list[0].comment, "RANGE ONLINE");
  EXPECT_EQ(index_list[0].ref.parent, "Person");
  // No state and no labels: the comment must lose its trailing blank and the parent must stay
  // unset.
  IndexOrConstraint stateless{"x", "TEXT", "NODE", {}, {}, "", {}, {}, false};
  const std::vector<ObjectNode> bare = index_nodes(std::vector<IndexOrConstraint>{stateless}, "neo4j");
  EXPECT_EQ(bare[0].comment, "TEXT");
  EXPECT_EQ(bare[0].ref.parent, std::nullopt);
}

// Covers each branch that picks a constraint kind, plus one owned and one free index, so both
// values of the unique flag appear.
TEST(Neo4jCatalogShapes, StructuresKeyOnTheElementIdAndKindTheirConstraints) {
  const std::vector<SampledProperty> sampled = {{"age", "Integer"}, {"name", "String"}};
  const std::vector<IndexOrConstraint> entries = {
      {"u", "UNIQUENESS", "NODE", {"P"}, {"name"}, "CREATE CONSTRAINT u", {}, {}, true},
      {"k", "NODE_KEY", "NODE", {"P"}, {"id"}, "CREATE CONSTRAINT k", {}, {}, true},
      {"e", "NODE_PROPERTY_EXISTENCE", "NODE", {"P"}, {"id"}, "CREATE CONSTRAINT e", {}, {}, true},
      {"i", "RANGE", "NODE", {"P"}, {"name"}, "CREATE INDEX i", "ONLINE", std::string("u"), false},
      {"j", "RANGE", "NODE", {"P"}, {"age"}, "CREATE INDEX j", "ONLINE", {}, false},
  };
  // A count of 0 is passed on purpose: it must survive as 0 and not be taken for an unknown count.
  const TableStructure label = label_structure(ref(ObjectKind::table, "P"), sampled, entries, 0);
  std::vector<std::string> columns;
  for (const StructureColumn& c : label.columns) columns.push_back(c.name);
  // The element id leads, and the sampled properties follow in the order they were given.
  EXPECT_EQ(columns, (std::vector<std::string>{"elementId", "age", "name"}));
  EXPECT_TRUE(label.columns[0].primary_key);
  EXPECT_FALSE(label.columns[0].editable);
  EXPECT_TRUE(label.columns[1].numeric);
  EXPECT_FALSE(label.columns[2].numeric);
  ASSERT_EQ(label.constraints.size(), 3u);
  EXPECT_EQ(label.constraints[0].kind, ConstraintKind::unique);
  EXPECT_EQ(label.constraints[1].kind, ConstraintKind::primary_key);
  EXPECT_EQ(label.constraints[2].kind, ConstraintKind::check);
  ASSERT_EQ(label.indexes.size(), 2u);
  EXPECT_TRUE(label.indexes[0].unique);
  EXPECT_FALSE(label.indexes[1].unique);
  EXPECT_EQ(label.indexes[1].columns, std::vector<std::string>{"age"});
  EXPECT_EQ(label.row_identity, std::vector<std::string>{"elementId"});
  EXPECT_EQ(label.row_estimate, 0u);

  // With no properties, entries or count, only the fixed columns of a relationship type remain.
  const TableStructure type = label_structure(ref(ObjectKind::view, "KNOWS"), {}, {}, std::nullopt);
  columns.clear();
  for (const StructureColumn& c : type.columns) columns.push_back(c.name);
  EXPECT_EQ(columns, (std::vector<std::string>{"elementId", "start", "end"}));
  EXPECT_TRUE(type.columns[1].editable);
}

// One row holds two lists, nodes then relationships. The node with id -3 has no label and two
// items are plain scalars, so these must be passed over without upsetting the others.
TEST(Neo4jCatalogShapes, DependenciesFollowTheSchemaVisualization) {
  const json::Value rows = parsed(R"([[
      {"$type":"List","_value":[
        {"$type":"Node","_value":{"_element_id":"-1","_labels":["Person"]}},
        {"$type":"Node","_value":{"_element_id":"-2","_labels":["City"]}},
        {"$type":"Node","_value":{"_element_id":"-3","_labels":[]}},
        {"$type":"String","_value":"junk"}]},
      {"$type":"List","_value":[
        {"$type":"Relationship","_value":{"_type":"KNOWS","_start_node_element_id":"-1","_end_node_element_id":"-1"}},
        {"$type":"Relationship","_value":{"_type":"LIVES_IN","_start_node_element_id":"-1","_end_node_element_id":"-2"}},
        {"$type":"Relationship","_value":{"_type":"VISITS","_start_node_element_id":"-9","_end_node_element_id":"-2"}},
        {"$type":"Integer","_value":"1"}]}]])");
  const auto entries = [](const std::vector<DependencyEntry>& list) {
    std::vector<std::string> out;
    for (const DependencyEntry& e : list) {
      out.push_back(fmt::format("{}:{} {}", e.object.kind == ObjectKind::view ? "view" : "table", e.object.name,
                                e.relation));
    }
    return out;
  };
  const ObjectDependencies person = visualization_dependencies(ref(ObjectKind::table, "Person"), rows.as_array());
  // KNOWS runs from Person to Person. It is listed once, as outgoing, and that is why used_by
  // stays empty.
  EXPECT_EQ(entries(person.uses),
            (std::vector<std::string>{"view:KNOWS outgoing to :Person", "view:LIVES_IN outgoing to :City"}));
  EXPECT_TRUE(person.used_by.empty());
  const ObjectDependencies city = visualization_dependencies(ref(ObjectKind::table, "City"), rows.as_array());
  // VISITS starts at -9, which no node carries, so the label after the colon is empty but the
  // entry is kept.
  EXPECT_EQ(entries(city.used_by),
            (std::vector<std::string>{"view:LIVES_IN incoming from :Person", "view:VISITS incoming from :"}));
  const ObjectDependencies lives = visualization_dependencies(ref(ObjectKind::view, "LIVES_IN"), rows.as_array());
  // Seen from the relationship type, both ends are uses, start before end.
  EXPECT_EQ(entries(lives.uses), (std::vector<std::string>{"table:Person start node", "table:City end node"}));
  // A kind that is neither label nor relationship type gets no dependencies, and neither does an
  // empty reply.
  EXPECT_TRUE(visualization_dependencies(ref(ObjectKind::database, "neo4j"), rows.as_array()).uses.empty());
  EXPECT_TRUE(visualization_dependencies(ref(ObjectKind::table, "Person"), {}).uses.empty());
}

class Neo4jCatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = open_fake_session(fake_);
    ASSERT_TRUE(session_);
    // Clears the log after the session is open, so tests see only the requests they cause
    // themselves.
    fake_.reset();
  }
  // Declared before the session, so it is destroyed after it and outlives its user. The arguments
  // make the fake report movies as offline.
  Neo4jFake fake_{{"--offline", "movies"}};
  std::shared_ptr<Neo4jSession> session_;
};

// Walks the explorer level by level, feeding the references of one answer into the next call, so a
// wrong kind or database in a reference breaks the level below.
TEST_F(Neo4jCatalogTest, TheTreeGoesFromDatabasesToGroupsToLabelsTypesAndIndexes) {
  auto roots = session_->list_children(std::nullopt);
  ASSERT_TRUE(roots) << roots.error().message;
  EXPECT_EQ(names(*roots), (std::vector<std::string>{"movies", "neo4j", "system"}));
  EXPECT_EQ((*roots)[0].comment, "offline");
  EXPECT_TRUE((*roots)[1].current);

  auto groups = session_->list_children((*roots)[1].ref);
  ASSERT_TRUE(groups) << groups.error().message;
  EXPECT_EQ(names(*groups), (std::vector<std::string>{"labels", "relationships", "indexes"}));
  // Group nodes carry the number of their members as the estimate, unlike labels and types, whose
  // estimate counts nodes or relationships.
  EXPECT_EQ((*groups)[0].row_estimate, 2u);
  EXPECT_EQ((*groups)[1].row_estimate, 2u);
  EXPECT_EQ((*groups)[2].row_estimate, 2u);

  auto labels = session_->list_children((*groups)[0].ref);
  ASSERT_TRUE(labels);
  EXPECT_EQ(names(*labels), (std::vector<std::string>{"City", "Person"}));
  EXPECT_EQ((*labels)[1].ref.kind, ObjectKind::table);
  EXPECT_EQ((*labels)[1].row_estimate, 3u);
  auto types = session_->list_children((*groups)[1].ref);
  ASSERT_TRUE(types);
  EXPECT_EQ(names(*types), (std::vector<std::string>{"KNOWS", "LIVES_IN"}));
  EXPECT_EQ((*types)[0].ref.kind, ObjectKind::view);
  EXPECT_EQ((*types)[0].row_estimate, 1u);
  auto indexes = session_->list_children((*groups)[2].ref);
  ASSERT_TRUE(indexes);
  EXPECT_EQ(names(*indexes), (std::vector<std::string>{"person_age", "person_name_unique"}));
  EXPECT_EQ((*indexes)[0].comment, "RANGE ONLINE");
  // The log covers the whole walk since SetUp, so this check applies to the requests of every
  // level above.
  const json::Value log = fake_.requests();
  for (const json::Value& r : log.as_array()) {
    EXPECT_EQ(r.find("accessMode")->as_string(), "READ") << r.find("statement")->as_string();
    EXPECT_TRUE(r.find("tag")->is_null());
  }

  fake_.reset();
  // A group name the tree does not use. It must act like a leaf: an empty list, not an error.
  ObjectRef other_group = (*groups)[0].ref;
  other_group.name = "functions";
  for (const ObjectRef& leaf : {(*labels)[0].ref, (*types)[0].ref, (*indexes)[0].ref, other_group}) {
    auto none = session_->list_children(leaf);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
  }
  // Leaves have to be answered without asking the server.
  EXPECT_TRUE(fake_.requests().as_array().empty());
}

// 250 plain labels and three odd ones make 253, enough to pass the limit of 200.
TEST_F(Neo4jCatalogTest, OnlyTheFirst200NamesAreCountedAndOddNamesAreQuoted) {
  std::string nodes = "[";
  for (int i = 0; i < 250; ++i) {
    // The padding to three digits makes text order equal number order, and the comma is left out
    // before the first element.
    nodes += fmt::format(R"({}{{"id": {}, "labels": ["L{:03}"], "props": {{}}}})", i ? "," : "", i, i);
  }
  nodes += R"(,{"id": 900, "labels": ["my label"], "props": {"a": 1}},
              {"id": 901, "labels": ["order"], "props": {}},
              {"id": 902, "labels": ["back`tick"], "props": {}}])";
  fake_.graph("wide", R"({"nodes": )" + nodes + "}");
  auto labels = session_->list_children(ref(ObjectKind::group, "labels", "wide"));
  ASSERT_TRUE(labels) << labels.error().message;
  ASSERT_EQ(labels->size(), 253u);
  std::size_t estimated = 0;
  // Adds a bool per node, so the sum is the number of nodes with an estimate.
  for (const ObjectNode& n : *labels) estimated += n.row_estimate.has_value();
  EXPECT_EQ(estimated, 200u);
  // Confirms the limit on the wire as well: nodes without an estimate must not have cost a query.
  EXPECT_EQ(statements_like(fake_, "MATCH (n:").size(), 200u);

  fake_.reset();
  for (const char* name : {"my label", "order", "back`tick", "Person"}) {
    auto count = session_->object_summary(ref(ObjectKind::table, name, "wide"));
    ASSERT_TRUE(count) << name;
  }
  // A space, a reserved word and a backtick each force quoting, and the backtick inside is
  // doubled. Person needs none and stays bare.
  EXPECT_EQ(fake_.statements(), (std::vector<std::string>{
                                    "MATCH (n:`my label`) RETURN count(n)", "MATCH (n:`order`) RETURN count(n)",
                                    "MATCH (n:`back``tick`) RETURN count(n)", "MATCH (n:Person) RETURN count(n)"}));
  auto summary = session_->object_summary(ref(ObjectKind::table, "my label", "wide"));
  EXPECT_EQ(summary->row_estimate, 1u);
  auto index_summary = session_->object_summary(ref(ObjectKind::index, "x", "wide"));
  // Asking for an index succeeds without an estimate; having no count is not an error.
  ASSERT_TRUE(index_summary);
  EXPECT_EQ(index_summary->row_estimate, std::nullopt);
}

// The graph has four labels and two types, chosen so that matches fall at the start and in the
// middle of names, and in both letter cases.
TEST_F(Neo4jCatalogTest, SearchWalksLabelsThenTypesUpToTheLimit) {
  fake_.graph("neo4j", R"({"nodes": [
      {"id": 0, "labels": ["Movie"], "props": {}}, {"id": 1, "labels": ["Person"], "props": {}},
      {"id": 2, "labels": ["Superhero"], "props": {}}, {"id": 3, "labels": ["ÉCOLE"], "props": {}}],
      "rels": [{"id": 0, "type": "ACTED_IN", "start": 1, "end": 0, "props": {}},
               {"id": 1, "type": "PERFORMED", "start": 1, "end": 0, "props": {}}]})");
  struct Case {
    std::string text;
    std::uint32_t limit;
    std::vector<std::string> hits;
  };
  // "Per" is found inside Superhero and, ignoring case, in PERFORMED. With a limit of 2 the labels
  // alone fill the result, so no type appears. Empty text matches everything, "école" needs
  // Unicode lowering, and a limit of 0 gives an empty success.
  const Case cases[] = {
      {"Per", 5, {"Person", "Superhero", "PERFORMED"}},
      {"Per", 2, {"Person", "Superhero"}},
      {"", 3, {"Movie", "Person", "Superhero"}},
      {"école", 5, {"ÉCOLE"}},
      {"x", 0, {}},
  };
  for (const Case& c : cases) {
    auto hits = session_->search_objects(c.text, c.limit);
    ASSERT_TRUE(hits) << hits.error().message;
    EXPECT_EQ(names(*hits), c.hits) << c.text;
  }
  // "PERF" fits no label, so the first hit must be the relationship type, reported as a view.
  auto hits = session_->search_objects("PERF", 5);
  EXPECT_EQ(hits->at(0).ref.kind, ObjectKind::view);
  EXPECT_EQ(hits->at(0).ref.database, "neo4j");
}

// Runs against the default graph of the fake, where Person has one free index and one uniqueness
// constraint with its backing index.
TEST_F(Neo4jCatalogTest, StructureDefinitionAndDependenciesOfALabel) {
  auto person = session_->describe_object(ref(ObjectKind::table, "Person"));
  ASSERT_TRUE(person) << person.error().message;
  std::vector<std::string> columns;
  for (const StructureColumn& c : person->columns) columns.push_back(c.name + ":" + c.data_type);
  EXPECT_EQ(columns, (std::vector<std::string>{"elementId:String", "age:Integer", "name:String"}));
  EXPECT_EQ(person->row_estimate, 3u);
  EXPECT_EQ(person->constraints.size(), 1u);
  // Both indexes are listed here, whereas the definition below leaves out the one owned by the
  // constraint.
  EXPECT_EQ(person->indexes.size(), 2u);
  // The structure view samples with kStructureSample, hence 100 at the end of the statement.
  EXPECT_EQ(statements_like(fake_, "MATCH (n:Person) RETURN n LIMIT ").back(), "MATCH (n:Person) RETURN n LIMIT 100");

  auto knows = session_->describe_object(ref(ObjectKind::view, "KNOWS"));
  ASSERT_TRUE(knows);
  columns.clear();
  for (const StructureColumn& c : knows->columns) columns.push_back(c.name);
  // The sampled property since comes after the three fixed columns.
  EXPECT_EQ(columns, (std::vector<std::string>{"elementId", "start", "end", "since"}));

  fake_.reset();
  // Neither kind has a structure. The refusal has to come before any request, which the empty log
  // confirms.
  for (ObjectKind kind : {ObjectKind::database, ObjectKind::index}) {
    auto refused = session_->describe_object(ref(kind, "neo4j"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::unsupported);
    EXPECT_EQ(refused.error().message, "Only labels and relationship types have a structure.");
  }
  EXPECT_TRUE(fake_.requests().as_array().empty());

  auto definition = session_->object_definition(ref(ObjectKind::table, "Person"));
  ASSERT_TRUE(definition);
  // Two statements from three catalog entries: person_name_unique appears as a constraint only,
  // because its statement creates the index too.
  EXPECT_EQ(*definition,
            "CREATE RANGE INDEX `person_age` FOR (n:`Person`) ON (n.`age`);\n"
            "CREATE CONSTRAINT `person_name_unique` FOR (n:`Person`) REQUIRE (n.`name`) IS UNIQUE;\n");
  EXPECT_EQ(*session_->object_definition(ref(ObjectKind::table, "City")), "// No indexes or constraints on :City.\n");

  auto uses = session_->object_dependencies(ref(ObjectKind::table, "Person"));
  ASSERT_TRUE(uses);
  ASSERT_EQ(uses->uses.size(), 2u);
  EXPECT_EQ(uses->uses[0].object.name, "KNOWS");
  // Person knows Person, so this relationship from the label to itself shows up as outgoing.
  EXPECT_EQ(uses->uses[0].relation, "outgoing to :Person");
  EXPECT_EQ(uses->uses[1].relation, "outgoing to :City");
}

// Robot exists only inside the open transaction. Catalog reads run on their own, so neither the
// label list nor the schema model may show it.
TEST_F(Neo4jCatalogTest, CatalogReadsRunOutsideTheOpenTransaction) {
  ASSERT_TRUE(session_->execute("BEGIN", {}, 1, 0));
  ASSERT_TRUE(session_->execute("CREATE (n:Robot {name: 'R2'})", {}, 1, 0));
  auto labels = session_->list_children(ref(ObjectKind::group, "labels"));
  ASSERT_TRUE(labels);
  EXPECT_EQ(names(*labels), (std::vector<std::string>{"City", "Person"}));
  auto model = session_->schema_model(std::string("neo4j"), std::nullopt);
  ASSERT_TRUE(model);
  ASSERT_EQ(model->tables.size(), 2u);
  EXPECT_EQ(model->tables[1].object.name, "Person");
  // Two columns here against three in the structure of the same label.
  EXPECT_EQ(model->tables[1].columns.size(), 2u);
  EXPECT_FALSE(model->truncated);
  ASSERT_TRUE(session_->execute("ROLLBACK", {}, 1, 0));
}

// The plan reply brings a text form under string-representation and the profile reply does not, so
// the two take different paths to the raw text.
TEST_F(Neo4jCatalogTest, PlansReplaceATypedPrefixAndCarryTheServerText) {
  const std::string plan = R"({"operatorType":"ProduceResults@neo4j","arguments":{"string-representation":"+--plan--+",
      "EstimatedRows":3.0},"children":[{"operatorType":"AllNodesScan@neo4j","arguments":{}}]})";
  const std::string profile = R"({"operatorType":"ProduceResults@neo4j","dbHits":4,"records":3,"time":100,
      "arguments":{},"children":[]})";
  fake_.script(fmt::format(R"({{"EXPLAIN MATCH (n) RETURN n": {{"plan": {}}},
                                "PROFILE MATCH (n) RETURN n": {{"profile": {}}},
                                "EXPLAIN RETURN 1": {{"fields": ["1"]}}}})",
                           plan, profile));
  struct Case {
    std::string text;
    bool analyze;
    std::string sent;
  };
  // The analyze flag decides the keyword, not what was typed: a typed PROFILE without analyze is
  // sent as EXPLAIN. A lower-case keyword and a closing semicolon are removed before the new
  // prefix goes on.
  const Case cases[] = {
      {"explain MATCH (n) RETURN n;", false, "EXPLAIN MATCH (n) RETURN n"},
      {"MATCH (n) RETURN n", true, "PROFILE MATCH (n) RETURN n"},
      {"PROFILE MATCH (n) RETURN n", false, "EXPLAIN MATCH (n) RETURN n"},
  };
  for (const Case& c : cases) {
    // Starts each case with a fresh log and then loads the replies, so the last statement belongs
    // to this case.
    fake_.reset();
    fake_.script(fmt::format(R"({{"EXPLAIN MATCH (n) RETURN n": {{"plan": {}}},
                                  "PROFILE MATCH (n) RETURN n": {{"profile": {}}}}})",
                             plan, profile));
    auto result = session_->explain(c.text, {}, c.analyze, 0);
    ASSERT_TRUE(result) << c.text << ": " << result.error().message;
    EXPECT_EQ(fake_.statements().back(), c.sent);
    EXPECT_EQ(result->analyzed, c.analyze);
    // Only a profile brings an execution time, and a planning time is reported in neither case.
    EXPECT_EQ(result->execution_ms.has_value(), c.analyze);
    EXPECT_FALSE(result->planning_ms);
    const json::Value sent = fake_.requests().as_array().back();
    // The access mode is set for PROFILE and null for EXPLAIN.
    EXPECT_EQ(sent.find("accessMode")->is_null(), !c.analyze) << c.text;
    if (c.analyze) {
      // The operator name loses its "@neo4j" suffix. Actual rows come from records, while a plan
      // that did not run has only EstimatedRows, checked below.
      EXPECT_EQ(result->plan.label, "ProduceResults");
      EXPECT_EQ(result->plan.actual_rows, 3.0);
      // Without a server text, the raw form is the profile itself as indented JSON.
      EXPECT_EQ(result->raw, json::to_json_pretty(*json::parse(profile)));
    } else {
      EXPECT_EQ(result->raw, "+--plan--+");
      ASSERT_EQ(result->plan.children.size(), 1u);
      EXPECT_EQ(result->plan.children[0].label, "AllNodesScan");
      EXPECT_EQ(result->plan.rows, 3.0);
    }
  }
  // The statement succeeds but its reply has no plan, which must turn into an error and not an
  // empty plan.
  fake_.script(R"({"EXPLAIN RETURN 1": {"fields": ["1"]}})");
  auto none = session_->explain("RETURN 1", {}, false, 0);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "Neo4j returned no plan.");
  // A keyword with nothing after it is not taken as a prefix. It is sent on as the statement
  // itself, and the server's syntax error comes back.
  auto alone = session_->explain("EXPLAIN", {}, false, 0);
  ASSERT_FALSE(alone);
  EXPECT_EQ(fake_.statements().back(), "EXPLAIN EXPLAIN");
  EXPECT_EQ(alone.error().kind, ErrorKind::syntax);
}

}  // namespace
}  // namespace cv::neo4j
