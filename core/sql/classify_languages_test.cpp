// Classification of the languages that are not SQL: MongoDB shell, Redis
// commands, search-engine REST requests and Cypher, checked both on the
// classifier and through the statement analysis.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string_view>
#include <vector>

#include "core/catalogue.hpp"
#include "core/sql/classify.hpp"
#include "core/sql/split_statements.hpp"

namespace cv {

void PrintTo(const StatementClass& c, std::ostream* os);

namespace {

using K = StatementKind;
using D = DestructiveReason;
constexpr std::nullopt_t none = std::nullopt;
constexpr bool R = false;  // reads
constexpr bool W = true;   // writes

struct Case {
  std::string_view script;
  bool writes;
  StatementKind kind;
  std::optional<DestructiveReason> destructive;
};

void check_all(Flavor flavor, std::span<const Case> cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << flavor_name(flavor) << ": " << c.script);
    const StatementClass want{c.writes, c.kind, c.destructive};
    std::vector<Token> significant;
    for (const Token& t : tokenize_sql(c.script, flavor)) {
      if (is_significant(t)) significant.push_back(t);
    }
    EXPECT_EQ(classify_statement(c.script, significant, flavor), want);
    const std::vector<StatementInfo> analysed = analyze_statements(c.script, flavor);
    ASSERT_EQ(analysed.size(), 1u);
    EXPECT_EQ((StatementClass{analysed[0].writes, analysed[0].kind, analysed[0].destructive}),
              want);
  }
}

TEST(ClassifyMongoDb, ShellMethods) {
  const Case cases[] = {
      {"db.orders.find({a: 1})", R, K::select, none},
      {"db.getSiblingDB(\"x\").getCollection(\"y\").find()", R, K::select, none},
      {"db.orders.find().sort({a: 1}).limit(5)", R, K::select, none},
      {"db.orders.countDocuments({})", R, K::select, none},
      {"db.orders.getIndexes()", R, K::select, none},
      {"db.orders.insertOne({a: 1})", W, K::insert, none},
      {"db.orders.insertMany([{a: 1}, {a: 2}])", W, K::insert, none},
      {"db.orders.updateOne({}, {$set: {a: 1}})", W, K::update, none},
      {"db.orders.updateMany( {} , {$set: {a: 1}})", W, K::update, D::update_all_documents},
      {"db.orders.update({a: 1}, {$set: {b: 1}})", W, K::update, none},
      {"db.orders.deleteMany({})", W, K::delete_, D::delete_all_documents},
      {"db.orders.deleteMany()", W, K::delete_, D::delete_all_documents},
      {"db.orders.remove( {} )", W, K::delete_, D::delete_all_documents},
      {"db.orders.deleteMany({a: 1})", W, K::delete_, none},
      {"db.orders.findOneAndDelete({})", W, K::delete_, none},
      {"db.orders.deleteOne({})", W, K::delete_, none},
      {"db.orders.bulkWrite([])", W, K::merge, none},
      {"db.orders.createIndex({a: 1})", W, K::create, none},
      {"db.createCollection(\"x\")", W, K::create, none},
      {"db.orders.renameCollection(\"x\")", W, K::alter, none},
      {"db.orders.dropIndex(\"a_1\")", W, K::alter, D::alter_drop},
      {"db.orders.drop()", W, K::drop, D::drop},
      {"db.dropDatabase()", W, K::drop, D::drop},
      {"db.orders.mapReduce(m, r)", W, K::other, none},
      {"db.runCommand({drop: 'x'})", W, K::other, none},
      {"db.getCollection(\"x\")", W, K::other, none},
      {"db", W, K::other, none},
      {"DB.orders.find()", W, K::other, none},
      {"printjson(db.orders.find())", W, K::other, none},
      {"1 + 1", W, K::other, none},
      {"USE shop", R, K::use, none},
      {"show dbs", R, K::show, none},
      {"Begin", R, K::transaction, none},
      {"db.orders.aggregate([{ $match: { a: 1 } }])", R, K::select, none},
      {"db.orders.aggregate([{ $match: { a: '$outx' } }])", R, K::select, none},
      {"db.orders.aggregate([{ $out: \"copy\" }])", W, K::insert, none},
  };
  check_all(Flavor::mongodb, cases);
}

// A filter with nothing but white space or comments in it selects every
// document.
TEST(ClassifyMongoDb, FiltersThatAreEmptyApartFromSpace) {
  const Case cases[] = {
      {"db.orders.deleteMany({ })", W, K::delete_, D::delete_all_documents},
      {"db.orders.deleteMany({\n})", W, K::delete_, D::delete_all_documents},
      {"db.orders.remove({ /* everything */ })", W, K::delete_, D::delete_all_documents},
      {"db.orders.updateMany({  }, {$set: {a: 1}})", W, K::update, D::update_all_documents},
      {"db.orders.deleteMany({ _id: 1 })", W, K::delete_, none},
  };
  check_all(Flavor::mongodb, cases);
}

// $out and $merge stages write however the stage name is quoted.
TEST(ClassifyMongoDb, OutputStagesInAnyQuoting) {
  const Case cases[] = {
      {"db.orders.aggregate([{ \"$out\": \"copy\" }])", W, K::insert, none},
      {"db.orders.aggregate([{ '$merge': { into: 'x' } }])", W, K::insert, none},
      {"db.orders.aggregate([{ `$out`: 'copy' }])", W, K::insert, none},
      {"db.orders.aggregate([{ $merge: 'x' }])", W, K::insert, none},
      {"db.orders.aggregate([{ \"\\u0024out\": 'copy' }])", W, K::insert, none},
      {"db.orders.aggregate([{ '\\$merge': 'x' }])", W, K::insert, none},
  };
  check_all(Flavor::mongodb, cases);
}

// explain only describes the call it is asked about; a writing call that
// runs before it, or one that a read feeds, still writes.
TEST(ClassifyMongoDb, ExplainAndChainedWrites) {
  const Case cases[] = {
      {"db.orders.find({}).explain(\"executionStats\")", R, K::explain, none},
      {"db.orders.explain().deleteMany({})", R, K::explain, none},
      {"db.orders.explain(\"executionStats\").remove({})", R, K::explain, none},
      {"db.orders.deleteMany({}).explain()", W, K::delete_, D::delete_all_documents},
      {"db.orders.find().forEach(d => db.archive.insertOne(d))", W, K::insert, none},
      {"db.getCollectionNames().forEach(c => db[c].drop())", W, K::drop, D::drop},
      {"db.orders.find({a: 1}).count()", R, K::select, none},
  };
  check_all(Flavor::mongodb, cases);
}

TEST(ClassifyRedis, Commands) {
  const Case cases[] = {
      {"GET a", R, K::select, none},
      {"select 2", R, K::use, none},
      {"keys *", R, K::select, D::blocking_keys},
      {"flushall async", W, K::other, D::flush_data},
      {"FLUSHDB", W, K::other, D::flush_data},
      {"config get maxmemory", R, K::select, none},
      {"config set maxmemory 1gb", W, K::other, D::server_command},
      {"client setname x", R, K::select, none},
      {"client kill id 5", W, K::other, D::server_command},
      {"acl setuser bob on", W, K::other, D::server_command},
      {"acl whoami", R, K::select, none},
      {"cluster nodes", R, K::select, none},
      {"cluster reset", W, K::other, D::server_command},
      {"script flush", W, K::other, D::server_command},
      {"script exists abc", R, K::select, none},
      {"script load x", W, K::other, none},
      {"function list", R, K::select, none},
      {"function delete f", W, K::other, D::server_command},
      {"module load x.so", W, K::other, D::server_command},
      {"shutdown nosave", W, K::other, D::server_command},
      {"bgsave", W, K::other, none},
      {"multi", R, K::transaction, none},
      {"EXEC", R, K::transaction, none},
      {"del a b", W, K::delete_, none},
      {"lpop l", W, K::delete_, none},
      {"hset h f v", W, K::insert, none},
      {"set a 1", W, K::insert, none},
      {"expire a 10", W, K::other, none},
      {"json.get k", R, K::select, none},
      {"'get' a", R, K::select, none},
      {"ping", R, K::select, none},
      {"set a \"unterminated", W, K::other, none},
  };
  check_all(Flavor::redis, cases);
}

TEST(ClassifyQueryDsl, Requests) {
  const Case cases[] = {
      {"GET /anything", R, K::select, none},
      {"HEAD /logs", R, K::select, none},
      {"GET /logs/_search\n{\"query\": {\"match_all\": {}}}", R, K::select, none},
      {"POST /logs/_search\n{\"query\": {\"match_all\": {}}}", R, K::select, none},
      {"POST /_sql?format=txt\n{\"query\": \"SELECT 1\"}", R, K::select, none},
      {"DELETE /logs", W, K::drop, D::drop},
      {"DELETE /_all", W, K::drop, D::drop},
      {"DELETE /logs/_doc/1", W, K::delete_, none},
      {"POST /logs/_delete_by_query", W, K::delete_, D::delete_all_documents},
      {"POST /logs/_delete_by_query\n{\"query\": {\"match_all\": {}}}", W, K::delete_,
       D::delete_all_documents},
      {"POST /logs/_delete_by_query\n{\"query\": {\"term\": {\"a\": 1}}}", W, K::delete_, none},
      {"POST /logs/_update_by_query", W, K::update, D::update_all_documents},
      {"POST /_cluster/allocation/explain", R, K::select, none},
      {"POST /_cluster/reroute", W, K::other, none},
      {"POST /_nodes/reload_secure_settings", W, K::other, none},
      {"POST /logs/_close", W, K::alter, D::server_command},
      {"POST /logs/_open", W, K::other, none},
      {"POST /logs/_doc\n{\"a\": 1}", W, K::insert, none},
      {"POST /logs/_update/1\n{\"doc\": {\"a\": 1}}", W, K::update, none},
      {"POST /_refresh", W, K::other, none},
      {"PUT /logs", W, K::create, none},
      {"PUT /", W, K::other, none},
      {"PUT /logs/_doc/1\n{\"a\": 1}", W, K::insert, none},
      {"PUT /logs/_mapping\n{\"properties\": {}}", W, K::other, none},
      {"PUT /_cluster/settings\n{\"persistent\": {}}", W, K::set, D::server_command},
      {"PATCH /logs", W, K::other, none},
      {"GET", W, K::other, none},
      {"// note\nGET /logs/_count", R, K::select, none},
  };
  check_all(Flavor::query_dsl, cases);
}

// Requests that change aliases, mappings, settings, machine-learning jobs
// or data streams.
TEST(ClassifyQueryDsl, IndexAndClusterChanges) {
  const Case cases[] = {
      {"POST /_aliases\n{\"actions\": [{\"add\": {\"index\": \"a\", \"alias\": \"b\"}}]}", W,
       K::other, none},
      {"POST /logs/_alias/current", W, K::other, none},
      {"POST /logs/_mapping\n{\"properties\": {\"a\": {\"type\": \"keyword\"}}}", W, K::other,
       none},
      {"POST /logs/_settings\n{\"index\": {\"number_of_replicas\": 0}}", W, K::other, none},
      {"POST /_ml/anomaly_detectors/job1/_forecast", W, K::other, none},
      {"POST /_ml/datafeeds/feed1/_start", W, K::other, none},
      {"POST /_ml/anomaly_detectors/job1/_open", W, K::other, none},
      {"POST /_ml/anomaly_detectors/_validate\n{\"analysis_config\": {}}", R, K::select, none},
      {"GET /_ml/anomaly_detectors", R, K::select, none},
      {"GET /logs/_mapping", R, K::select, none},
      {"DELETE /_data_stream/logs", W, K::drop, D::drop},
  };
  check_all(Flavor::query_dsl, cases);
}

// Requests whose effect depends on their body or on the index they name:
// each is classed by the worst it can do (a bulk body with a delete once
// passed as an insert). Paths are those of Elasticsearch and OpenSearch
// alike.
TEST(ClassifyQueryDsl, BodiesAreClassedByTheirMostDestructiveEffect) {
  const Case cases[] = {
      {"POST /_bulk\n{\"index\": {\"_index\": \"logs\", \"_id\": \"1\"}}\n{\"delete\": \"x\"}", W, K::insert, none},
      {"POST /_bulk\n{\"index\": {\"_index\": \"logs\"}}\n{\"a\": 1}\n{\"create\": {\"_index\": \"logs\"}}\n{\"a\": 2}",
       W, K::insert, none},
      {"POST /logs/_bulk\n{\"update\": {\"_id\": \"1\"}}\n{\"doc\": {\"a\": 1}}", W, K::update, none},
      {"POST /_bulk\n{\"index\": {\"_index\": \"logs\"}}\n{\"a\": 1}\n{\"delete\": {\"_index\": \"logs\", \"_id\": \"2\"}}",
       W, K::delete_, D::delete_all_documents},
      {"POST /logs/_bulk\n{ \"delete\" : { \"_id\": \"1\" } }\r\n", W, K::delete_, D::delete_all_documents},
      {"PUT /logs/_bulk\n{\"delete\": {\"_id\": \"1\"}}", W, K::delete_, D::delete_all_documents},
      {"POST /_bulk?refresh=true\n{\"update\": {\"_id\": \"1\", \"_index\": \"a\"}}\n{\"doc\": {}}\n\n"
       "{\"delete\": {\"_id\": \"1\", \"_index\": \"a\"}}",
       W, K::delete_, D::delete_all_documents},
      // An escaped or unknown action name is not guessed at.
      {"POST /_bulk\n{\"\\u0064elete\": {\"_index\": \"logs\", \"_id\": \"1\"}}", W, K::delete_, D::delete_all_documents},
      {"POST /_bulk\nnot json", W, K::delete_, D::delete_all_documents},
      // A blank line where the source was due: the line after it may be an action.
      {"POST /_bulk\n{\"index\": {\"_index\": \"logs\"}}\n\n{\"delete\": {\"_index\": \"logs\", \"_id\": \"1\"}}",
       W, K::delete_, D::delete_all_documents},
      {"POST /_bulk\n{\"index\": {\"_index\": \"logs\"}}\n \n{\"a\": 1}\n{\"index\": {\"_index\": \"logs\"}}\n{\"b\": 2}",
       W, K::insert, none},
      {"POST /_bulk", W, K::insert, none},
      {"POST /logs/_update_by_query\n{\"script\": {\"source\": \"ctx._source.a = 1\"}}", W, K::update,
       D::update_all_documents},
      {"POST /logs/_update_by_query\n{\"query\": {\"term\": {\"a\": 1}}, \"script\": {\"source\": \"ctx._source.a = 2\"}}",
       W, K::update, none},
      {"POST /logs/_update_by_query\n{\"script\": {\"source\": \"ctx.op = 'delete'\"}}", W, K::delete_,
       D::delete_all_documents},
      {"POST /logs/_delete_by_query\n{\"slice\": {\"id\": 0, \"max\": 2}}", W, K::delete_, D::delete_all_documents},
      {"POST /_reindex\n{\"source\": {\"index\": \"a\"}, \"dest\": {\"index\": \"b\"}}", W, K::update,
       D::update_all_documents},
      {"POST /_reindex\n{\"source\": {\"index\": \"a\"}, \"dest\": {\"index\": \"b\", \"op_type\": \"create\"}}", W,
       K::insert, none},
      {"POST /_reindex\n{\"source\": {\"index\": \"a\"}, \"dest\": {\"index\": \"b\"}, \"script\": {\"source\": "
       "\"if (ctx._source.x) { ctx.op = 'delete' }\"}}",
       W, K::delete_, D::delete_all_documents},
      // Only the destination's op_type counts; the words in the source query
      // or inside a string of the destination do not.
      {"POST /_reindex\n{\"source\": {\"index\": \"a\", \"query\": {\"term\": {\"op_type\": \"create\"}}}, "
       "\"dest\": {\"index\": \"b\"}}",
       W, K::update, D::update_all_documents},
      {"POST /_reindex\n{\"source\": {\"index\": \"a\"}, \"dest\": {\"index\": \"b\", \"pipeline\": "
       "\"\\\"op_type\\\": \\\"create\\\"\"}}",
       W, K::update, D::update_all_documents},
      {"POST /_reindex\n{\"dest\": {\"index\": \"b\", \"routing\": {\"x\": 1}, \"op_type\" : \"create\"}, "
       "\"source\": {\"index\": \"a\"}}",
       W, K::insert, none},
      {"POST /_reindex\n{\"source\": {\"index\": \"a\"}, \"dest\": {\"index\": \"b\", \"op_type\": \"index\"}}",
       W, K::update, D::update_all_documents},
      // An update whose script sets ctx.op may delete its document.
      {"POST /logs/_bulk\n{\"update\": {\"_id\": \"1\"}}\n{\"script\": {\"source\": \"ctx.op = 'delete'\"}}", W,
       K::delete_, D::delete_all_documents},
      {"POST /logs/_bulk\n{\"index\": {\"_id\": \"1\"}}\n{\"note\": \"ctx.op\"}", W, K::insert, none},
      {"POST /_aliases\n{\"actions\": [{\"remove_index\": {\"index\": \"logs-old\"}}]}", W, K::drop, D::drop},
      {"POST /_aliases\n{\"actions\": [{\"remove\": {\"index\": \"logs\", \"alias\": \"current\"}}]}", W, K::other,
       none},
      {"POST /logs/_close", W, K::alter, D::server_command},
      {"POST /logs/_shrink/logs-small", W, K::alter, D::server_command},
      {"PUT /logs/_shrink/logs-small", W, K::alter, D::server_command},
      {"PUT /logs/_split/logs-big\n{\"settings\": {\"index.number_of_shards\": 4}}", W, K::alter, D::server_command},
      {"PUT /logs/_clone/logs-copy", W, K::alter, D::server_command},
      {"POST /_snapshot/backups/nightly/_restore\n{\"indices\": \"logs\"}", W, K::alter, D::server_command},
  };
  check_all(Flavor::query_dsl, cases);
}

TEST(ClassifyCypher, Statements) {
  const Case cases[] = {
      {"MATCH (n) RETURN n", R, K::select, none},
      {"1", R, K::select, none},
      {"MATCH (n) DETACH DELETE n", W, K::delete_, D::delete_all_documents},
      {"MATCH (n {id: 1}) DELETE n", W, K::delete_, none},
      {"MATCH (n) WHERE n.id = 1 DELETE n", W, K::delete_, none},
      {"CREATE (n:P)", W, K::insert, none},
      {"MERGE (n:P {id: 1})", W, K::insert, none},
      {"MATCH (n) SET n.a = 1", W, K::update, none},
      {"MATCH (n) REMOVE n.a", W, K::update, none},
      {"CALL db.labels()", R, K::select, none},
      {"CALL db.schema.visualization()", R, K::select, none},
      {"CALL apoc.refactor.rename.label(\"A\", \"B\")", W, K::call, none},
      {"CALL apoc.meta.stats() YIELD labels RETURN labels", W, K::call, none},
      {"CREATE INDEX i FOR (n:P) ON (n.x)", W, K::create, none},
      {"CREATE OR REPLACE DATABASE d", W, K::create, none},
      {"ALTER USER u SET PASSWORD 'x'", W, K::create, none},
      {"GRANT ROLE r TO u", W, K::create, none},
      {"SHOW DATABASES", R, K::show, none},
      {"EXPLAIN MATCH (n) DELETE n", R, K::explain, none},
      {"PROFILE MATCH (n) DELETE n", W, K::delete_, D::delete_all_documents},
      {"BEGIN", R, K::transaction, none},
      {"DROP DATABASE x", W, K::drop, D::drop},
      {"STOP DATABASE x", W, K::other, D::server_command},
      {"USE neo4j", R, K::use, none},
      {"USE neo4j MATCH (n) RETURN n", R, K::select, none},
      // Procedure names in backticks are still procedure calls.
      {"CALL `apoc`.`create`.node(['A'], {})", W, K::call, none},
      {"CALL `apoc.create.node`(['A'], {})", W, K::call, none},
      {"CALL `db`.labels()", R, K::select, none},
  };
  check_all(Flavor::cypher, cases);
}

}  // namespace
}  // namespace cv
