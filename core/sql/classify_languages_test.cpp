// Classification of the languages that are not SQL: MongoDB shell, Redis
// commands, search-engine REST requests and Cypher, checked both on the
// classifier and through the statement analysis.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <random>
#include <string>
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
      // A restore with FLUSH removes every library first, as FUNCTION FLUSH does.
      {"FUNCTION RESTORE \"\\xf5\\x0b\" FLUSH", W, K::other, D::server_command},
      {"function restore payload flush", W, K::other, D::server_command},
      {"FUNCTION RESTORE payload APPEND", W, K::other, none},
      {"FUNCTION RESTORE payload REPLACE", W, K::other, none},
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

// A range that takes every member of a key, and an answer written over a
// key that holds a value, are asked about, judged by the keys as the
// server has them (`sizes`: a key's EXISTS, LLEN, SCARD or ZCARD; only
// the string str has a STRLEN).
TEST(ClassifyRedis, CommandsThatEmptyOrReplaceAKeyAreAskedAbout) {
  const std::map<std::string, long long> sizes = {{"l", 3}, {"z", 3}, {"dst", 1}, {"s", 3}, {"str", 5}};
  // z holds a, b and c with scores 1, 2 and 30: what a score or name range
  // takes of it.
  const std::map<std::string, long long> counted = {
      {"ZCOUNT z 0 100", 3},    {"ZCOUNT z (0 +inf", 3}, {"ZCOUNT z -1e400 1e400", 3}, {"ZCOUNT z 0 10", 2},
      {"ZLEXCOUNT z [a [c", 3}, {"ZLEXCOUNT z [a [b", 2}};
  const RedisCommandNames names({}, [&](const std::vector<std::string>& command) -> std::optional<long long> {
    if (command.size() == 4) {
      const auto found = counted.find(fmt::format("{} {} {} {}", command[0], command[1], command[2], command[3]));
      return found == counted.end() ? std::nullopt : std::optional<long long>(found->second);
    }
    if (command.size() != 2) return std::nullopt;
    const auto found = sizes.find(command[1]);
    const long long size = found == sizes.end() ? 0 : found->second;
    // The server refuses STRLEN of a key of another type.
    if (command[0] == "STRLEN" && size > 0 && command[1] != "str") return std::nullopt;
    return command[0] == "EXISTS" ? (size > 0 ? 1 : 0) : size;
  });
  const std::optional<DestructiveReason> E = D::key_emptied;
  const std::optional<DestructiveReason> Rp = D::key_replaced;
  const Case cases[] = {
      {"ZREMRANGEBYRANK z 0 -1", W, K::other, E},
      {"zremrangebyrank z 0 2", W, K::other, E},
      {"ZREMRANGEBYRANK z -3 -1", W, K::other, E},
      {"ZREMRANGEBYRANK z 0 99", W, K::other, E},
      {"ZREMRANGEBYSCORE z -inf +inf", W, K::other, E},
      {"ZREMRANGEBYLEX z - +", W, K::other, E},
      // Bounds written otherwise that take every member it holds now.
      {"ZREMRANGEBYSCORE z 0 100", W, K::other, E},
      {"ZREMRANGEBYSCORE z (0 +inf", W, K::other, E},
      {"ZREMRANGEBYSCORE z -1e400 1e400", W, K::other, E},
      {"ZREMRANGEBYLEX z [a [c", W, K::other, E},
      {"LTRIM l 3 -1", W, K::other, E},
      {"LTRIM l 10 20", W, K::other, E},
      {"LTRIM l 2 1", W, K::other, E},
      {"LTRIM l -1 -2", W, K::other, E},
      {"RENAME a dst", W, K::other, Rp},
      {"COPY a dst REPLACE", W, K::other, Rp},
      {"COPY a other DB 5 REPLACE", W, K::other, Rp},
      {"RESTORE dst 0 \"\\x00\\x01\" REPLACE", W, K::other, Rp},
      {"SORT l STORE dst", W, K::other, Rp},
      {"ZRANGESTORE dst z 0 -1", W, K::other, Rp},
      {"SINTERSTORE dst a b", W, K::other, Rp},
      {"SUNIONSTORE dst a b", W, K::other, Rp},
      {"SDIFFSTORE dst a b", W, K::other, Rp},
      {"ZUNIONSTORE dst 2 a b", W, K::other, Rp},
      {"GEORADIUS g 15 37 200 km STORE dst", W, K::other, Rp},
      {"GEORADIUSBYMEMBER g m 200 km STOREDIST dst", W, K::other, Rp},
      {"GEOSEARCHSTORE dst g FROMMEMBER m BYRADIUS 1 km", W, K::other, Rp},
      // An expiry already past, a pop of every member, a string over a list.
      {"EXPIRE l 0", W, K::other, E},
      {"PEXPIRE l -5", W, K::other, E},
      {"EXPIREAT l 100", W, K::other, E},
      {"PEXPIREAT l 1", W, K::other, E},
      {"GETEX l EXAT 100", W, K::other, E},
      {"getex l pxat 1", W, K::other, E},
      {"SPOP s 3", W, K::delete_, E},
      {"spop s 10", W, K::delete_, E},
      {"LPOP l 3", W, K::delete_, E},
      {"RPOP l 4", W, K::delete_, E},
      {"ZPOPMIN z 3", W, K::delete_, E},
      {"SET l v", W, K::insert, Rp},
      {"SETEX z 10 v", W, K::insert, Rp},
      {"MSET fresh 1 s 2", W, K::insert, Rp},
      // Ranges that leave members, destinations that hold nothing.
      {"ZREMRANGEBYRANK z 0 0", W, K::other, none},
      {"ZREMRANGEBYRANK z 0 -2", W, K::other, none},
      {"ZREMRANGEBYRANK gone 0 -1", W, K::other, none},
      {"ZREMRANGEBYSCORE z 0 10", W, K::other, none},
      {"ZREMRANGEBYLEX z [a [b", W, K::other, none},
      {"ZREMRANGEBYSCORE gone 0 100", W, K::other, none},
      {"LTRIM l 0 -1", W, K::other, none},
      {"LTRIM l 1 -1", W, K::other, none},
      {"LTRIM l 0 99", W, K::other, none},
      {"LTRIM gone 5 9", W, K::other, none},
      {"RENAME a fresh", W, K::other, none},
      {"RENAME dst dst", W, K::other, none},
      {"RENAMENX a dst", W, K::other, none},
      {"COPY a dst", W, K::other, none},
      {"COPY a fresh REPLACE", W, K::other, none},
      {"RESTORE fresh 0 \"\\x00\\x01\" REPLACE", W, K::other, none},
      {"RESTORE dst 0 \"\\x00\\x01\"", W, K::other, none},
      {"SORT l STORE fresh", W, K::other, none},
      {"SORT l LIMIT 0 5", W, K::other, none},
      {"SINTERSTORE fresh a b", W, K::other, none},
      {"EXPIRE l 10", W, K::other, none},
      {"EXPIREAT l 99999999999", W, K::other, none},
      {"GETEX l EXAT 99999999999", W, K::other, none},
      {"EXPIRE gone 0", W, K::other, none},
      {"SPOP s 2", W, K::delete_, none},
      {"SPOP s", W, K::delete_, none},
      {"LPOP l 2", W, K::delete_, none},
      {"SPOP gone 5", W, K::delete_, none},
      {"SET str v", W, K::insert, none},
      {"SET l v NX", W, K::insert, none},
      {"set l v ex 10 nx", W, K::insert, none},
      {"SET fresh v", W, K::insert, none},
      {"MSET str 1 fresh 2", W, K::insert, none},
  };
  check_all(Flavor::redis, cases);
  // After a SELECT the keys asked about are no longer those the commands
  // reach.
  const std::vector<StatementInfo> moved = analyze_statements("SELECT 5\nRENAME a fresh\nLTRIM l 0 99", Flavor::redis);
  ASSERT_EQ(moved.size(), 3u);
  EXPECT_EQ(moved[1].destructive, D::key_replaced);
  EXPECT_EQ(moved[2].destructive, std::nullopt);
}

// A long script of writes is not held up by a look at each key's type.
TEST(ClassifyRedis, AScriptOfManyStringsLooksAtFewKeysTypes) {
  int asked = 0;
  const RedisCommandNames names({}, [&asked](const std::vector<std::string>&) -> std::optional<long long> {
    ++asked;
    return 0;
  });
  std::string script;
  for (int k = 0; k < 500; ++k) script += "SET key" + std::to_string(k) + " v\n";
  EXPECT_EQ(analyze_statements(script, Flavor::redis).size(), 500u);
  EXPECT_LE(asked, 2 * 64);
  EXPECT_GT(asked, 0);
}

// Without the server to ask, a destination may hold a value and a range
// may take every member.
TEST(ClassifyRedis, WithoutTheServerAKeyMayBeEmptiedOrReplaced) {
  const Case cases[] = {
      {"RENAME a b", W, K::other, D::key_replaced},
      {"SUNIONSTORE d a b", W, K::other, D::key_replaced},
      {"ZREMRANGEBYRANK z 0 -1", W, K::other, D::key_emptied},
      {"LTRIM l 5 -1", W, K::other, D::key_emptied},
      {"LTRIM l 0 99", W, K::other, none},
      {"ZREMRANGEBYRANK z 1 -1", W, K::other, none},
      {"ZREMRANGEBYRANK z 0 -2", W, K::other, none},
      {"EXPIRE k 0", W, K::other, D::key_emptied},
      {"SPOP s 2", W, K::delete_, D::key_emptied},
      {"EXPIRE k 60", W, K::other, none},
      {"SET l v", W, K::insert, none},
  };
  check_all(Flavor::redis, cases);
}

// A command the server renamed is judged as the command it is: the server
// tells its own name; a name it does not know stays a plain write.
TEST(ClassifyRedis, RenamedCommandsAreJudgedAsTheServerNamesThem) {
  int asked = 0;
  const RedisCommandNames names([&asked](std::string_view command) -> std::optional<std::string> {
    ++asked;
    std::string upper(command);
    for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    if (upper == "NUKEALL") return "flushall";
    if (upper == "WIPEDB") return "flushdb";
    if (upper == "MYGET") return "get";
    return std::nullopt;
  });
  const Case cases[] = {
      {"NUKEALL", W, K::other, D::flush_data},
      {"nukeall async", W, K::other, D::flush_data},
      {"WIPEDB", W, K::other, D::flush_data},
      {R"r(EVAL "return redis.call('NUKEALL')" 0)r", W, K::other, D::flush_data},
      {"MYGET k", R, K::select, none},
      {"SOMETHINGELSE k", W, K::other, none},
      {"GET k", R, K::select, none},
  };
  check_all(Flavor::redis, cases);
  EXPECT_LE(asked, 6);
}

// A script sent with the line is judged by the commands it calls by name:
// FLUSHALL inside EVAL removes every key as FLUSHALL does.
TEST(ClassifyRedis, ScriptsAreJudgedByTheCommandsTheyCall) {
  const Case cases[] = {
      {R"r(EVAL "return redis.call('FLUSHALL')" 0)r", W, K::other, D::flush_data},
      {R"r(eval "return redis.call('flushdb')" 0)r", W, K::other, D::flush_data},
      {R"r(EVAL "return redis.call('FLUSHALL', 'ASYNC')" 0)r", W, K::other, D::flush_data},
      {R"r(EVAL "return redis.pcall(\"FLUSHDB\")" 0)r", W, K::other, D::flush_data},
      {R"r(EVAL 'redis.call ( [[flushall]] ) return 1' 0)r", W, K::other, D::flush_data},
      {R"r(EVAL "if false then redis.call('FLUSHDB') end return 1" 0)r", W, K::other,
       D::flush_data},
      {R"r(EVAL "return redis.call('CONFIG', 'SET', 'maxmemory', '1')" 0)r", W, K::other,
       D::server_command},
      {R"r(EVAL "return redis.call('KEYS', '*')" 0)r", W, K::other, D::blocking_keys},
      {R"r(EVAL_RO "return redis.call('FLUSHALL')" 0)r", R, K::select, D::flush_data},
      {R"r(SCRIPT LOAD "return redis.call('FLUSHALL')")r", W, K::other, D::flush_data},
      {R"r(FUNCTION LOAD "#!lua name=w\nredis.register_function('wipe', function() return redis.call('FLUSHALL') end)")r",
       W, K::other, D::flush_data},
      {R"r(FUNCTION LOAD REPLACE "#!lua name=w\nredis.register_function('wipe', function() return redis.call('FLUSHDB') end)")r",
       W, K::other, D::flush_data},
      // Scripts that call nothing destructive, or name it only as data.
      {R"r(EVAL "return redis.call('GET', KEYS[1])" 1 k)r", W, K::other, none},
      {R"r(EVAL "return 'FLUSHALL'" 0)r", W, K::other, none},
      {R"r(EVAL "return redis.call('SET', 'k', 'FLUSHALL')" 0)r", W, K::other, none},
      {R"r(EVAL_RO "return redis.call('GET', KEYS[1])" 1 k)r", R, K::select, none},
      {R"r(EVAL "return redis.call('SET', KEYS[1], ARGV[1])" 1 k v)r", W, K::other, none},
      {R"r(EVAL "return redis.call'FLUSHALL'" 0)r", W, K::other, D::flush_data},
      {R"r(EVAL "local n = redis.callers return 1" 0)r", W, K::other, none},
  };
  check_all(Flavor::redis, cases);
}

// A script that names the command it calls through a value cannot be
// judged by its text: it is asked about.
TEST(ClassifyRedis, ScriptsThatNameTheirCommandThroughAValueAreAskedAbout) {
  const Case cases[] = {
      {R"r(EVAL "return redis.call(ARGV[1])" 0 FLUSHALL)r", W, K::other, D::unread_script},
      {R"r(EVAL "return redis.call(KEYS[1])" 1 flushdb)r", W, K::other, D::unread_script},
      {R"r(EVAL "return redis.call('FLUSH'..'ALL')" 0)r", W, K::other, D::unread_script},
      {R"r(EVAL "local c='flushdb' return redis.call(c)" 0)r", W, K::other, D::unread_script},
      {R"r(EVAL "return redis.pcall( unpack(ARGV) )" 0 FLUSHDB)r", W, K::other, D::unread_script},
      {R"r(EVAL "return pcall(redis.call, 'FLUSHALL')" 0)r", W, K::other, D::unread_script},
      {R"r(EVAL "redis.call('GET', 'k') return redis.call(ARGV[1])" 0 FLUSHALL)r", W, K::other,
       D::unread_script},
      // A flush written out still says so.
      {R"r(EVAL "redis.call(ARGV[1]) return redis.call('FLUSHALL')" 0 GET)r", W, K::other,
       D::flush_data},
      // The table that holds call reached another way.
      {R"r(EVAL "local r = redis; return r.call('FLUSHALL')" 0)r", W, K::other, D::unread_script},
      {R"r(EVAL "return redis['call']('FLUSHALL')" 0)r", W, K::other, D::unread_script},
      {R"r(EVAL "return redis['ca'..'ll']('FLUSHALL')" 0)r", W, K::other, D::unread_script},
      {R"r(EVAL "return redis .call ('GET', 'k'), server['pcall']('FLUSHDB')" 0)r", W, K::other,
       D::unread_script},
      {R"r(EVAL "local t = {redis} return t[1].call('FLUSHALL')" 0)r", W, K::other, D::unread_script},
      // Fields that only read or log, and the name inside a string or a
      // comment.
      {R"r(EVAL "redis.log(redis.LOG_WARNING, 'x') return redis.sha1hex('redis')" 0)r", W, K::other,
       none},
      {R"r(EVAL "-- redis['call'] is not used\nreturn redis.call('GET', 'redis')" 0)r", W, K::other,
       none},
  };
  check_all(Flavor::redis, cases);
}

// A script that deletes keys it finds itself (a SCAN's answer, a loop over
// a list) cannot be judged by its text: which keys go is seen only as it
// runs. Keys the caller gives are judged as given.
TEST(ClassifyRedis, ScriptsThatDeleteKeysTheyFindAreAskedAbout) {
  const Case cases[] = {
      {R"r(EVAL "local ks=redis.call('scan','0','count','1000')[2] for i=1,#ks do redis.call('unlink',ks[i]) end" 0)r",
       W, K::other, D::computed_keys},
      {R"r(EVAL "return redis.call('del', unpack(redis.call('scan', 0, 'count', 1000)[2]))" 0)r", W,
       K::other, D::computed_keys},
      {R"r(EVAL "local c = '0' repeat local r = redis.call('SCAN', c) c = r[1] for _, k in ipairs(r[2]) do redis.call('DEL', k) end until c == '0'" 0)r",
       W, K::other, D::computed_keys},
      {R"r(EVAL "return redis.call('DEL', 'a', KEYS[1] .. ':x')" 1 k)r", W, K::other,
       D::computed_keys},
      {R"r(EVAL "return redis.call('DEL', KEYS[1])" 1 k)r", W, K::other, none},
      {R"r(EVAL "return redis.call('UNLINK', KEYS[1], ARGV[2], 'fixed')" 1 k a b)r", W, K::other, none},
      {R"r(EVAL "return redis.call('del', unpack(KEYS))" 2 a b)r", W, K::other, none},
      {R"r(EVAL "local ks = redis.call('scan', '0')[2] return redis.call('TYPE', ks[1])" 0)r", W,
       K::other, none},
  };
  check_all(Flavor::redis, cases);
}

// A script runs unasked only when every command it calls is named by a
// plain literal reached through the server table's own call field, and
// every command that is not a read changes only keys the caller gave or the
// script wrote out, as a single command typed on its own would.
TEST(ClassifyRedis, ScriptsRunUnaskedOnlyWhenEveryCallIsSeen) {
  const Case cases[] = {
      {R"r(EVAL "return redis . call('FLUSHALL')" 0)r", W, K::other, D::flush_data},
      {R"r(EVAL "return redis--[[x]].call('FLUSHDB')" 0)r", W, K::other, D::flush_data},
      {R"r(EVAL "return _G['redis'].call('FLUSHALL')" 0)r", W, K::other, D::unread_script},
      {R"r(EVAL "return rawget(_G, 'redis').call('FLUSHALL')" 0)r", W, K::other, D::unread_script},
      {R"r(EVAL "return loadstring('return 1')()" 0)r", W, K::other, D::unread_script},
      {R"r(EVAL 'return redis.call("\70LUSHALL")' 0)r", W, K::other, D::unread_script},
      {R"r(EVAL "return redis.call(('FLUSHALL'))" 0)r", W, K::other, D::unread_script},
      {R"r(EVAL "local ks = redis.call('SCAN', 0, 'COUNT', 1000)[2]; for i = 1, #ks do redis.call('PEXPIREAT', ks[i], 1) end" 0)r",
       W, K::other, D::computed_keys},
      {R"r(EVAL "local ks = redis.call('SCAN', 0, 'COUNT', 1000)[2]; for i = 1, #ks do redis.call('GETDEL', ks[i]) end" 0)r",
       W, K::other, D::computed_keys},
      {R"r(EVAL "local ks = redis.call('SCAN', 0, 'COUNT', 1000)[2]; for i = 1, #ks do redis.call('MOVE', ks[i], 5) end" 0)r",
       W, K::other, D::computed_keys},
      {R"r(EVAL "local ks = redis.call('SCAN', 0, 'COUNT', 1000)[2]; for i = 1, #ks do redis.call('RENAME', ks[i], 'x') end" 0)r",
       W, K::other, D::computed_keys},
      {R"r(EVAL "for _, k in ipairs(redis.call('SCAN', 0)[2]) do redis.call('SET', k, '') end" 0)r", W, K::other,
       D::computed_keys},
      {R"r(EVAL "redis.call('COPY', KEYS[1], ARGV[1] .. 'x', 'REPLACE')" 1 k dst)r", W, K::other,
       D::computed_keys},
      // Reads of any key, and changes of the keys given.
      {R"r(EVAL "return redis.call('GET', KEYS[1])" 1 k)r", W, K::other, none},
      {R"r(EVAL "local ks = redis.call('SCAN', 0)[2] local n = 0 for i = 1, #ks do n = n + redis.call('STRLEN', ks[i]) end return n" 0)r",
       W, K::other, none},
      {R"r(EVAL "local v = redis.call('GET', KEYS[1]) return redis.call('SET', KEYS[1], tostring((tonumber(v) or 0) + 1))" 1 k)r",
       W, K::other, none},
      {R"r(EVAL "redis.setresp(3) return redis.call('HGETALL', KEYS[1])" 1 k)r", W, K::other, none},
      // A call through the keys and arguments the command gives is judged as
      // typed: an expiry already past, a pop of every member.
      {R"r(EVAL "return redis.call('EXPIRE', KEYS[1], 0)" 1 k)r", W, K::other, D::key_emptied},
      {R"r(EVAL "return redis.call('PEXPIREAT', KEYS[1], ARGV[1])" 1 k 1)r", W, K::other, D::key_emptied},
      {R"r(EVAL "return redis.call('SPOP', KEYS[1], 10)" 1 s)r", W, K::other, D::key_emptied},
      {R"r(EVAL "return redis.call('EXPIRE', KEYS[1], 60)" 1 k)r", W, K::other, none},
      // One key typed on its own, as DEL of one key is; an expiry already
      // past is no removal asked for, and is asked about.
      {"EXPIRE k1 0", W, K::other, D::key_emptied},
      {"PEXPIREAT k1 1", W, K::other, D::key_emptied},
      {"EXPIRE k1 60", W, K::other, none},
      {"DEL k1", W, K::delete_, none},
  };
  check_all(Flavor::redis, cases);
}

// A script run by its digest or a function run by its name was loaded on
// the server before: its body cannot be read, so it is asked about. The
// read-only forms cannot write.
TEST(ClassifyRedis, ScriptsRunByDigestOrNameAreAskedAbout) {
  const Case cases[] = {
      {"EVALSHA e0e1f9fabfc9d4800c877a703b823ac0578ff8db 0", W, K::other, D::unseen_script},
      {"evalsha abc 1 k", W, K::other, D::unseen_script},
      {"FCALL wipe 0", W, K::other, D::unseen_script},
      {"fcall wipe 1 k v", W, K::other, D::unseen_script},
      {"EVALSHA_RO abc 0", R, K::select, none},
      {"FCALL_RO wipe 0", R, K::select, none},
  };
  check_all(Flavor::redis, cases);
  // A body seen sent (SCRIPT LOAD, EVAL) is what its digest runs: judged as
  // that body was, in either case of the digest.
  const Case seen[] = {
      {R"r(SCRIPT LOAD "return redis.call('GET', KEYS[1]) -- cv seen 1")r", W, K::other, none},
      {"EVALSHA 19b3e1ee1b4ded4ffe3b52bda6e1d5c4e5b6e7b9 1 k", W, K::other, D::unseen_script},
      {R"r(SCRIPT LOAD "return redis.call('FLUSHDB') -- cv seen 2")r", W, K::other, D::flush_data},
      {R"r(EVAL "return redis.call('TYPE', KEYS[1]) -- cv seen 3" 1 k)r", W, K::other, none},
  };
  check_all(Flavor::redis, seen);
  const Case by_digest[] = {
      {"EVALSHA af086105f7feeab61b7131f2c422754764c1da68 1 k", W, K::other, none},
      {"EVALSHA AF086105F7FEEAB61B7131F2C422754764C1DA68 1 k", W, K::other, none},
      {"EVALSHA 92cd7249a2f653f2341e2c1c0686b1a666cda982 0", W, K::other, D::flush_data},
      {"EVALSHA 25db261f00b1093fa29df31ff259ddfb2e133755 1 k", W, K::other, none},
      // A function's name may be given another body by any client.
      {"FCALL seen_wipe 0", W, K::other, D::unseen_script},
  };
  check_all(Flavor::redis, by_digest);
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
      {"DELETE /*", W, K::drop, D::drop},
      {"DELETE /logs-*,/*", W, K::drop, D::drop},
      {"DELETE\t/logs", W, K::drop, D::drop},
      {"  delete \t /logs/*", W, K::drop, D::drop},
      {"GET /logs/_search\n{/* a comment */ \"size\": 1}", R, K::select, none},
      {"DELETE /logs/_doc/1", W, K::delete_, none},
      {"POST /logs/_delete_by_query", W, K::delete_, D::delete_all_documents},
      {"POST /logs/_delete_by_query\n{\"query\": {\"match_all\": {}}}", W, K::delete_,
       D::delete_all_documents},
      {"POST /logs/_delete_by_query\n{\"query\": {\"term\": {\"a\": 1}}}", W, K::delete_, none},
      {"POST /logs/_update_by_query", W, K::update, D::update_all_documents},
      {"POST /_cluster/allocation/explain", R, K::select, none},
      {"POST /_cluster/reroute", W, K::other, none},
      // A revert that deletes the results after its snapshot asks; the flag
      // counts as set with no value too.
      {"POST /_ml/anomaly_detectors/load/model_snapshots/s1/_revert?delete_intervening_results=true", W, K::drop,
       D::drop},
      {"POST /_ml/anomaly_detectors/load/model_snapshots/s1/_revert?pretty&delete%5Fintervening_results", W, K::drop,
       D::drop},
      {"POST /_ml/anomaly_detectors/load/model_snapshots/s1/_revert?delete_intervening_results=false", W, K::other,
       none},
      {"POST /_ml/anomaly_detectors/load/model_snapshots/s1/_revert?delete_intervening_results_x=true", W, K::other,
       none},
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
      // A user's password changed, the connecting user's among them.
      {"POST /_security/user/elastic/_password\n{\"password\": \"n3w-pass\"}", W, K::other, D::server_command},
      {"PUT /_security/user/_password\n{\"password\": \"n3w-pass\"}", W, K::other, D::server_command},
      {"POST /_security/user/elastic\n{\"roles\": [\"viewer\"]}", W, K::other, none},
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
       W, K::delete_, D::delete_by_id},
      // A delete action names its one document by id: the question says so,
      // not that every document goes.
      {"POST /logs/_bulk\n{ \"delete\" : { \"_id\": \"1\" } }\r\n", W, K::delete_, D::delete_by_id},
      {"PUT /logs/_bulk\n{\"delete\": {\"_id\": \"1\"}}", W, K::delete_, D::delete_by_id},
      {"POST /orders/_bulk\n{\"delete\":{\"_id\":\"3\"}}", W, K::delete_, D::delete_by_id},
      {"POST /_bulk\n{\"delete\":{\"_index\":\"orders\",\"_id\":\"1\"}}\n{\"delete\":{\"_index\":\"orders\",\"_id\":\"2\"}}",
       W, K::delete_, D::delete_by_id},
      // Beside a line no action reads, or an update's script that may delete,
      // the question names that instead.
      {"POST /_bulk\n{\"delete\":{\"_index\":\"a\",\"_id\":\"1\"}}\nnot json", W, K::delete_, D::unread_actions},
      {"POST /_bulk\n{\"delete\":{\"_index\":\"a\",\"_id\":\"1\"}}\n{\"update\":{\"_index\":\"a\",\"_id\":\"2\"}}\n"
       "{\"script\":{\"source\":\"ctx.op = 'delete'\"}}",
       W, K::delete_, D::script_deletes},
      {"POST /_bulk?refresh=true\n{\"update\": {\"_id\": \"1\", \"_index\": \"a\"}}\n{\"doc\": {}}\n\n"
       "{\"delete\": {\"_id\": \"1\", \"_index\": \"a\"}}",
       W, K::delete_, D::delete_by_id},
      // An escaped action name is the action it spells; a line no action
      // reads is not guessed at.
      {"POST /_bulk\n{\"\\u0064elete\": {\"_index\": \"logs\", \"_id\": \"1\"}}", W, K::delete_, D::delete_by_id},
      {"POST /_bulk\nnot json", W, K::delete_, D::unread_actions},
      // A blank line where the source was due: the line after it may be an action.
      {"POST /_bulk\n{\"index\": {\"_index\": \"logs\"}}\n\n{\"delete\": {\"_index\": \"logs\", \"_id\": \"1\"}}",
       W, K::delete_, D::delete_by_id},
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
       D::replaces_documents},
      {"POST /_reindex\n{\"source\": {\"index\": \"a\"}, \"dest\": {\"index\": \"b\", \"op_type\": \"create\"}}", W,
       K::insert, none},
      {"POST /_reindex\n{\"source\": {\"index\": \"a\"}, \"dest\": {\"index\": \"b\"}, \"script\": {\"source\": "
       "\"if (ctx._source.x) { ctx.op = 'delete' }\"}}",
       W, K::delete_, D::script_deletes},
      // Only the destination's op_type counts; the words in the source query
      // or inside a string of the destination do not.
      {"POST /_reindex\n{\"source\": {\"index\": \"a\", \"query\": {\"term\": {\"op_type\": \"create\"}}}, "
       "\"dest\": {\"index\": \"b\"}}",
       W, K::update, D::replaces_documents},
      {"POST /_reindex\n{\"source\": {\"index\": \"a\"}, \"dest\": {\"index\": \"b\", \"pipeline\": "
       "\"\\\"op_type\\\": \\\"create\\\"\"}}",
       W, K::update, D::replaces_documents},
      {"POST /_reindex\n{\"dest\": {\"index\": \"b\", \"routing\": {\"x\": 1}, \"op_type\" : \"create\"}, "
       "\"source\": {\"index\": \"a\"}}",
       W, K::insert, none},
      {"POST /_reindex\n{\"source\": {\"index\": \"a\"}, \"dest\": {\"index\": \"b\", \"op_type\": \"index\"}}",
       W, K::update, D::replaces_documents},
      // An update whose script sets ctx.op may delete its document.
      {"POST /logs/_bulk\n{\"update\": {\"_id\": \"1\"}}\n{\"script\": {\"source\": \"ctx.op = 'delete'\"}}", W,
       K::delete_, D::script_deletes},
      {"POST /logs/_bulk\n{\"index\": {\"_id\": \"1\"}}\n{\"note\": \"ctx.op\"}", W, K::insert, none},
      {"POST /_aliases\n{\"actions\": [{\"remove_index\": {\"index\": \"logs-old\"}}]}", W, K::drop, D::drop},
      // An alias removed by an action is removed as DELETE /_alias removes it.
      {"POST /_aliases\n{\"actions\": [{\"remove\": {\"index\": \"logs\", \"alias\": \"current\"}}]}", W, K::drop,
       D::drop},
      {"POST /logs/_close", W, K::alter, D::server_command},
      {"POST /logs/_shrink/logs-small", W, K::alter, D::server_command},
      {"PUT /logs/_shrink/logs-small", W, K::alter, D::server_command},
      {"PUT /logs/_split/logs-big\n{\"settings\": {\"index.number_of_shards\": 4}}", W, K::alter, D::server_command},
      {"PUT /logs/_clone/logs-copy", W, K::alter, D::server_command},
      {"POST /_snapshot/backups/nightly/_restore\n{\"indices\": \"logs\"}", W, K::alter, D::server_command},
  };
  check_all(Flavor::query_dsl, cases);
}

// Requests that remove an object or take a node or an index's writes away
// by another path than DELETE: alias actions, a backing index taken out of
// its stream, a node shut down, a rollover. A path segment spelt with an
// encoded "/" is judged as the segments the server routes.
TEST(ClassifyQueryDsl, RequestsThatRemoveObjectsByAnotherPathAreAskedAbout) {
  const Case cases[] = {
      {"POST /_aliases\n{\"actions\":[{\"remove\":{\"index\":\"orders\",\"alias\":\"a\"}}]}", W, K::drop, D::drop},
      {"POST /_aliases\n{\"actions\":[{\"remove\":{\"index\":\"*\",\"alias\":\"*\"}}]}", W, K::drop, D::drop},
      {"POST /_aliases\n{\"actions\":[{\"add\":{\"index\":\"b\",\"alias\":\"a\"}},{\"remove\":{\"index\":\"o\",\"alias\":\"a\"}}]}",
       W, K::drop, D::drop},
      {"POST /_aliases#x\n{\"actions\":[{\"remove\":{\"index\":\"orders\",\"alias\":\"a\"}}]}", W, K::drop, D::drop},
      {"POST /_data_stream/_modify\n{\"actions\":[{\"remove_backing_index\":{\"data_stream\":\"s\",\"index\":\"i\"}}]}",
       W, K::drop, D::drop},
      {"PUT /_nodes/n1/shutdown\n{\"type\":\"remove\",\"reason\":\"x\"}", W, K::other, D::server_command},
      {"PUT /_nodes/n1/Shutdown?pretty\n{\"type\":\"restart\",\"reason\":\"x\"}", W, K::other, D::server_command},
      {"POST /_nodes/_shutdown", W, K::other, D::server_command},
      {"POST /alias1/_rollover", W, K::alter, D::server_command},
      {"POST /alias1/_rollover/new-index\n{\"conditions\":{\"max_docs\":1}}", W, K::alter, D::server_command},
      {"POST /orders%2F_delete_by_query\n{\"query\":{\"match_all\":{}}}", W, K::delete_, D::delete_all_documents},
      {"POST /orders%2f_close", W, K::alter, D::server_command},
      {"POST /orders%252F_delete_by_query", W, K::delete_, D::delete_all_documents},
      {"POST /_ilm/move/orders\n{\"current_step\":{\"phase\":\"hot\",\"action\":\"complete\",\"name\":\"complete\"},"
       "\"next_step\":{\"phase\":\"delete\",\"action\":\"delete\",\"name\":\"delete\"}}",
       W, K::drop, D::drop},
      {"POST /_ilm/move/orders\n{\"next_step\":{\"phase\":\"delete\"}}", W, K::drop, D::drop},
      {"POST /_ILM/Move/orders?pretty\n{\"next_step\":{\"phase\":\"delete\"}}", W, K::drop, D::drop},
      // Held: adding an alias, reading a node's shutdown state, a filtered delete.
      {"POST /_aliases\n{\"actions\":[{\"add\":{\"index\":\"b\",\"alias\":\"remove\"}}]}", W, K::other, none},
      {"POST /_data_stream/_modify\n{\"actions\":[{\"add_backing_index\":{\"data_stream\":\"s\",\"index\":\"i\"}}]}",
       W, K::other, none},
      {"GET /_nodes/n1/shutdown", R, K::select, none},
      {"POST /_ilm/move/orders\n{\"current_step\":{\"phase\":\"delete\"},\"next_step\":{\"phase\":\"warm\"}}",
       W, K::other, none},
      {"POST /orders%2F_delete_by_query\n{\"query\":{\"term\":{\"a\":1}}}", W, K::delete_, none},
  };
  check_all(Flavor::query_dsl, cases);
}

// Requests that stop, cancel, block or disable what the cluster runs, and
// a PUT that replaces a named object whole, asked as their neighbours are
// (a job closed, a node shut down, an object deleted), in the spellings a
// user types; starting, reading or simulating them is held.
TEST(ClassifyQueryDsl, StopsCancelsBlocksAndReplacementsAreAskedAbout) {
  const Case cases[] = {
      {"POST /_tasks/_cancel", W, K::other, D::server_command},
      {"POST /_tasks/n1:1/_cancel", W, K::other, D::server_command},
      {"POST /_tasks/_cancel#x", W, K::other, D::server_command},
      {"POST /%5Ftasks/_cancel", W, K::other, D::server_command},
      {"POST /_tasks/_cancel?actions=*reindex", W, K::other, D::server_command},
      {"POST /_ilm/stop", W, K::other, D::server_command},
      {"POST /_slm/stop", W, K::other, D::server_command},
      {"POST /_watcher/_stop", W, K::other, D::server_command},
      {"POST /_transform/_all/_stop", W, K::other, D::server_command},
      {"POST /_ml/datafeeds/_all/_stop", W, K::other, D::server_command},
      {"PUT /orders/_block/write", W, K::alter, D::server_command},
      {"POST /orders/_ilm/remove", W, K::alter, D::server_command},
      {"POST /_security/user/bob/_disable", W, K::other, D::server_command},
      {"POST /_migration/system_features", W, K::other, D::server_command},
      {"PUT /_nodes/n1/shutdown", W, K::other, D::server_command},
      {"POST /_ml/anomaly_detectors/_all/_close", W, K::alter, D::server_command},
      {"PUT /_ingest/pipeline/p1\n{\"processors\":[{\"drop\":{}}]}", W, K::drop, D::drop},
      {"PUT /_index_template/t1\n{\"index_patterns\":[\"o*\"]}", W, K::drop, D::drop},
      {"PUT /_ilm/policy/p1\n{\"policy\":{\"phases\":{}}}", W, K::drop, D::drop},
      {"PUT /_component_template/c1", W, K::drop, D::drop},
      {"POST /_template/old", W, K::drop, D::drop},
      {"PUT /_scripts/score", W, K::drop, D::drop},
      // Held: a start, a read, a simulation, a setting.
      {"POST /_ilm/start", W, K::other, none},
      {"POST /_transform/daily/_start", W, K::other, none},
      {"GET /_tasks", R, K::select, none},
      {"GET /_migration/system_features", R, K::select, none},
      {"GET /_ingest/pipeline/p1", R, K::select, none},
      {"POST /_ingest/pipeline/p1/_simulate\n{\"docs\":[]}", W, K::other, none},
      {"POST /_security/user/bob/_enable", W, K::other, none},
      {"PUT /orders/_settings\n{\"index\":{\"number_of_replicas\":0}}", W, K::other, none},
  };
  check_all(Flavor::query_dsl, cases);
}

// OpenSearch's SQL plugin runs DELETE statements (where the cluster allows
// it), and its security API removes users and roles by JSON patch.
TEST(ClassifyQueryDsl, SqlStatementsAndPatchesThatRemoveAreAskedAbout) {
  const Case cases[] = {
      {"POST /_plugins/_sql\n{\"query\":\"DELETE FROM orders\"}", W, K::delete_, D::delete_without_where},
      {"POST /_opendistro/_sql?format=json\n{\"query\":\"delete from orders where 1=1\"}", W, K::delete_,
       D::delete_without_where},
      {"POST /_plugins/_sql\n{\"query\":\"/* x */ DELETE FROM `orders`\", \"fetch_size\": 10}", W, K::delete_,
       D::delete_without_where},
      {"POST /_plugins/%5Fsql\n{\"query\":\"DELETE FROM orders\"}", W, K::delete_, D::delete_without_where},
      {"POST /_plugins/_sql\n{\"query\":\"DELETE FROM orders WHERE id = 3\"}", W, K::delete_, none},
      {"POST /_plugins/_sql\n{\"query\":\"SELECT * FROM orders\"}", R, K::select, none},
      {"POST /_sql?format=txt\n{\"query\":\"SELECT 1\"}", R, K::select, none},
      {"PATCH /_plugins/_security/api/internalusers\n[{\"op\":\"remove\",\"path\":\"/bob\"}]", W, K::drop, D::drop},
      {"PATCH /_plugins/_security/api/roles\n[{\"op\" : \"remove\", \"path\" : \"/r1\"}]", W, K::drop, D::drop},
      {"PATCH /_plugins/_security/api/internalusers\n[{\"op\":\"replace\",\"path\":\"/bob/description\",\"value\":\"x\"}]",
       W, K::other, none},
  };
  check_all(Flavor::query_dsl, cases);
}

// ---- Every spelling of a request is classed as the server reads it ----
// Each request below is sent in many spellings the server reads alike:
// percent-encoded path segments, JSON escapes in names and values, blanks
// and comments between tokens, and for scripts every way to reach ctx.op
// (bracket or dot access, spacing, methods on ctx, aliasing, stored
// scripts). Every spelling must get the class of the plain request.

std::string json_quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

enum class BodySpelling { plain, escape_names, escape_values, escape_all, blanks, comments };

// The JSON text respelled; strings keep their meaning (an escape already in
// them is copied), so the server reads the same document.
std::string respell_json(std::string_view json, BodySpelling spelling) {
  std::string out;
  for (std::size_t at = 0; at < json.size(); ++at) {
    const char c = json[at];
    if (c != '"') {
      const bool structural = std::string_view("{}[]:,").find(c) != std::string_view::npos;
      if (structural && spelling == BodySpelling::blanks) out += " \t";
      if (structural && spelling == BodySpelling::comments) out += "/* x */";
      out += c;
      if (structural && spelling == BodySpelling::blanks) out += "  ";
      continue;
    }
    std::size_t end = at + 1;
    while (end < json.size() && json[end] != '"') end += json[end] == '\\' ? 2 : 1;
    std::size_t next = end + 1;
    while (next < json.size() && json[next] == ' ') ++next;
    const bool name = next < json.size() && json[next] == ':';
    const bool escape = spelling == BodySpelling::escape_all ||
                        (name && spelling == BodySpelling::escape_names) ||
                        (!name && spelling == BodySpelling::escape_values);
    out += '"';
    for (std::size_t i = at + 1; i < end; ++i) {
      if (json[i] == '\\') {
        out += json.substr(i, 2);
        ++i;
      } else if (escape) {
        out += fmt::format("\\u{:04X}", static_cast<unsigned char>(json[i]));
      } else {
        out += json[i];
      }
    }
    out += '"';
    at = end;
  }
  return out;
}

// The path with one segment respelled: its first character, each
// underscore or every character percent-encoded, in either case of hex.
std::vector<std::string> respelled_paths(std::string_view path) {
  std::vector<std::string> segments;
  for (std::size_t start = 1; start <= path.size();) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    segments.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  auto join = [&](std::size_t index, const std::string& replacement) {
    std::string out;
    for (std::size_t i = 0; i < segments.size(); ++i) out += "/" + (i == index ? replacement : segments[i]);
    return out;
  };
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const std::string& segment = segments[i];
    std::string first = fmt::format("%{:02X}", static_cast<unsigned char>(segment[0])) + segment.substr(1);
    std::string lower_first = fmt::format("%{:02x}", static_cast<unsigned char>(segment[0])) + segment.substr(1);
    std::string underscores;
    std::string every;
    for (char c : segment) {
      underscores += c == '_' ? std::string("%5F") : std::string(1, c);
      every += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
    // Decoded twice on the way (a proxy, then the server), a path parameter
    // that front ends drop, and the name in upper case.
    std::string twice;
    std::string upper;
    for (char c : segment) {
      twice += c == '_' ? std::string("%255F") : std::string(1, c);
      upper += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    }
    for (const std::string& s : {first, lower_first, underscores, every, twice, segment + ";x", upper}) {
      paths.push_back(join(i, s));
    }
  }
  // What the client never sends (a fragment) and what the server does not
  // route by (the query string).
  const std::string whole(path);
  for (const std::string& tail : {"#x", "#", "?pretty", "?", "#x?y=1", "?a=%2F#b"}) paths.push_back(whole + tail);
  return paths;
}

struct Spelled {
  std::string method;
  std::string path;
  std::string body;
  bool bulk;  // one JSON document a line: no line breaks may be added
};

// Every spelling of one request: the path respelled with the plain body,
// then the body respelled with the plain path, then both at once.
std::vector<std::string> spellings(const Spelled& request) {
  auto text = [&](const std::string& path, const std::string& body) {
    return request.method + " " + path + (body.empty() ? "" : "\n" + body);
  };
  auto body_in = [&](BodySpelling spelling) {
    if (!request.bulk) return respell_json(request.body, spelling);
    std::string out;
    std::size_t start = 0;
    for (;;) {
      const std::size_t end = request.body.find('\n', start);
      out += respell_json(std::string_view(request.body).substr(start, end - start), spelling);
      if (end == std::string::npos) break;
      out += '\n';
      start = end + 1;
    }
    return out;
  };
  std::vector<std::string> out{text(request.path, request.body)};
  const std::vector<std::string> paths = respelled_paths(request.path);
  for (const std::string& path : paths) out.push_back(text(path, request.body));
  for (BodySpelling spelling : {BodySpelling::escape_names, BodySpelling::escape_values, BodySpelling::escape_all,
                                BodySpelling::blanks, BodySpelling::comments}) {
    if (request.body.empty() || (request.bulk && spelling == BodySpelling::comments)) continue;
    out.push_back(text(request.path, body_in(spelling)));
    out.push_back(text(paths.back(), body_in(spelling)));
  }
  return out;
}

void check_spellings(const Spelled& request, const StatementClass& want) {
  for (const std::string& script : spellings(request)) {
    SCOPED_TRACE(script);
    std::vector<Token> significant;
    for (const Token& t : tokenize_sql(script, Flavor::query_dsl)) {
      if (is_significant(t)) significant.push_back(t);
    }
    ASSERT_FALSE(significant.empty());
    EXPECT_EQ(classify_statement(script, significant, Flavor::query_dsl), want);
  }
}

TEST(ClassifyQueryDsl, EverySpellingOfAPathOrBodyIsClassedAsThePlainRequest) {
  struct Request {
    Spelled request;
    StatementClass want;
  };
  const Request requests[] = {
      {{"POST", "/logs/_delete_by_query", "", false}, {W, K::delete_, D::delete_all_documents}},
      {{"POST", "/logs/_delete_by_query", R"({"query": {"match_all": {}}})", false},
       {W, K::delete_, D::delete_all_documents}},
      {{"POST", "/logs/_delete_by_query", R"({"query": {"term": {"a": 1}}})", false}, {W, K::delete_, none}},
      {{"POST", "/logs/_update_by_query", "", false}, {W, K::update, D::update_all_documents}},
      {{"DELETE", "/_data_stream/logs", "", false}, {W, K::drop, D::drop}},
      {{"DELETE", "/_all", "", false}, {W, K::drop, D::drop}},
      {{"POST", "/logs/_close", "", false}, {W, K::alter, D::server_command}},
      {{"POST", "/logs/_freeze", "", false}, {W, K::alter, D::server_command}},
      {{"PUT", "/logs/_shrink/small", "", false}, {W, K::alter, D::server_command}},
      {{"PUT", "/_cluster/settings", R"({"persistent": {}})", false}, {W, K::set, D::server_command}},
      {{"POST", "/_aliases", R"({"actions": [{"remove_index": {"index": "logs-old"}}]})", false},
       {W, K::drop, D::drop}},
      {{"POST", "/_aliases", R"({"actions": [{"remove": {"index": "logs", "alias": "now"}}]})", false},
       {W, K::drop, D::drop}},
      {{"POST", "/_aliases", R"({"actions": [{"add": {"index": "logs", "alias": "now"}}]})", false},
       {W, K::other, none}},
      {{"POST", "/_data_stream/_modify", R"({"actions": [{"remove_backing_index": {"data_stream": "s", "index": "i"}}]})",
        false},
       {W, K::drop, D::drop}},
      {{"PUT", "/_nodes/n1/shutdown", R"({"type": "remove", "reason": "x"})", false},
       {W, K::other, D::server_command}},
      {{"POST", "/logs-alias/_rollover", "", false}, {W, K::alter, D::server_command}},
      {{"POST", "/_ilm/move/logs", R"({"current_step": {"phase": "hot"}, "next_step": {"phase": "delete"}})", false},
       {W, K::drop, D::drop}},
      {{"POST", "/_ilm/move/logs", R"({"next_step": {"phase": "delete", "action": "delete", "name": "delete"}})", false},
       {W, K::drop, D::drop}},
      {{"POST", "/_ilm/move/logs", R"({"next_step": {"phase": "warm"}})", false}, {W, K::other, none}},
      {{"POST", "/_bulk", "{\"index\": {\"_index\": \"logs\"}}\n{\"a\": 1}\n{\"delete\": {\"_id\": \"2\"}}", true},
       {W, K::delete_, D::delete_by_id}},
      {{"POST", "/_bulk", "{\"index\": {\"_index\": \"logs\"}}\n{\"a\": 1}", true}, {W, K::insert, none}},
      {{"POST", "/_reindex", R"({"source": {"index": "a"}, "dest": {"index": "b"}})", false},
       {W, K::update, D::replaces_documents}},
      {{"POST", "/_reindex", R"({"source": {"index": "a"}, "dest": {"index": "b", "op_type": "create"}})", false},
       {W, K::insert, none}},
      {{"POST", "/logs/_search", R"({"query": {"match_all": {}}})", false}, {R, K::select, none}},
      {{"POST", "/logs/_count", "", false}, {R, K::select, none}},
      // Every request that removes stored data or an object asks.
      {{"DELETE", "/_snapshot/backups/nightly-1", "", false}, {W, K::drop, D::drop}},
      {{"DELETE", "/_snapshot/backups", "", false}, {W, K::drop, D::drop}},
      {{"DELETE", "/logs/_alias/now", "", false}, {W, K::drop, D::drop}},
      {{"DELETE", "/_index_template/logs", "", false}, {W, K::drop, D::drop}},
      {{"DELETE", "/_component_template/base", "", false}, {W, K::drop, D::drop}},
      {{"DELETE", "/_template/old", "", false}, {W, K::drop, D::drop}},
      {{"DELETE", "/_ingest/pipeline/clean", "", false}, {W, K::drop, D::drop}},
      {{"DELETE", "/_ilm/policy/rotate", "", false}, {W, K::drop, D::drop}},
      {{"DELETE", "/_slm/policy/nightly", "", false}, {W, K::drop, D::drop}},
      {{"DELETE", "/_security/user/ann", "", false}, {W, K::drop, D::drop}},
      {{"DELETE", "/_security/role/reader", "", false}, {W, K::drop, D::drop}},
      {{"DELETE", "/_security/api_key", R"({"ids": ["k1"]})", false}, {W, K::drop, D::drop}},
      {{"DELETE", "/_ml/anomaly_detectors/load", "", false}, {W, K::drop, D::drop}},
      {{"DELETE", "/_transform/daily", "", false}, {W, K::drop, D::drop}},
      {{"DELETE", "/_enrich/policy/geo", "", false}, {W, K::drop, D::drop}},
      {{"DELETE", "/_scripts/score", "", false}, {W, K::drop, D::drop}},
      {{"DELETE", "/_watcher/watch/disk", "", false}, {W, K::drop, D::drop}},
      {{"DELETE", "/logs", "", false}, {W, K::drop, D::drop}},
      {{"POST", "/_ml/anomaly_detectors/load/_reset", "", false}, {W, K::drop, D::drop}},
      {{"POST", "/_transform/daily/_reset", "", false}, {W, K::drop, D::drop}},
      {{"POST", "/_snapshot/backups/nightly-1/_restore", "", false}, {W, K::alter, D::server_command}},
      {{"POST", "/_snapshot/backups/_cleanup", "", false}, {W, K::drop, D::drop}},
      // A primary allocated empty or from a stale copy loses what the lost
      // copy held; expired results and the results after a snapshot go.
      {{"POST", "/_cluster/reroute",
        R"({"commands": [{"allocate_empty_primary": {"index": "logs", "shard": 0, "node": "n1", "accept_data_loss": true}}]})",
        false},
       {W, K::other, D::server_command}},
      {{"POST", "/_cluster/reroute",
        R"({"commands": [{"allocate_stale_primary": {"index": "logs", "shard": 0, "node": "n1", "accept_data_loss": true}}]})",
        false},
       {W, K::other, D::server_command}},
      {{"POST", "/_cluster/reroute", R"({"commands": [{"move": {"index": "logs", "shard": 0, "from_node": "a", "to_node": "b"}}]})",
        false},
       {W, K::other, none}},
      {{"POST", "/_ml/_delete_expired_data", "", false}, {W, K::drop, D::drop}},
      {{"POST", "/_slm/_execute_retention", "", false}, {W, K::drop, D::drop}},
      {{"POST", "/_slm/policy/nightly/_execute", "", false}, {W, K::other, none}},
      {{"POST", "/_ml/_delete_expired_data/load", R"({"requests_per_second": 10})", false}, {W, K::drop, D::drop}},
      {{"POST", "/_ml/anomaly_detectors/load/model_snapshots/s1/_revert", R"({"delete_intervening_results": true})",
        false},
       {W, K::drop, D::drop}},
      {{"POST", "/_ml/anomaly_detectors/load/model_snapshots/s1/_revert", "", false}, {W, K::other, none}},
      // Stopping, cancelling, blocking or disabling what the cluster runs,
      // and an object replaced whole.
      {{"POST", "/_tasks/_cancel", "", false}, {W, K::other, D::server_command}},
      {{"POST", "/_tasks/n1:1/_cancel", "", false}, {W, K::other, D::server_command}},
      {{"POST", "/_ilm/stop", "", false}, {W, K::other, D::server_command}},
      {{"POST", "/_slm/stop", "", false}, {W, K::other, D::server_command}},
      {{"POST", "/_watcher/_stop", "", false}, {W, K::other, D::server_command}},
      {{"POST", "/_transform/_all/_stop", "", false}, {W, K::other, D::server_command}},
      {{"POST", "/_ml/datafeeds/_all/_stop", "", false}, {W, K::other, D::server_command}},
      {{"PUT", "/orders/_block/write", "", false}, {W, K::alter, D::server_command}},
      {{"POST", "/orders/_ilm/remove", "", false}, {W, K::alter, D::server_command}},
      {{"POST", "/_security/user/bob/_disable", "", false}, {W, K::other, D::server_command}},
      {{"POST", "/_migration/system_features", "", false}, {W, K::other, D::server_command}},
      {{"POST", "/_ml/anomaly_detectors/_all/_close", "", false},
       {W, K::alter, D::server_command}},
      {{"PUT", "/_ingest/pipeline/p1", R"({"processors": [{"drop": {}}]})", false},
       {W, K::drop, D::drop}},
      {{"PUT", "/_index_template/t1", R"({"index_patterns": ["orders-*"]})", false},
       {W, K::drop, D::drop}},
      {{"PUT", "/_ilm/policy/p1", R"({"policy": {"phases": {}}})", false}, {W, K::drop, D::drop}},
      {{"POST", "/_ilm/start", "", false}, {W, K::other, none}},
      // One document, and the handles of a search, remove nothing stored.
      {{"DELETE", "/logs/_doc/1", "", false}, {W, K::delete_, none}},
      {{"DELETE", "/_search/scroll", R"({"scroll_id": "x"})", false}, {W, K::delete_, none}},
      {{"DELETE", "/_pit", R"({"id": "x"})", false}, {W, K::delete_, none}},
  };
  for (const Request& r : requests) check_spellings(r.request, r.want);
}

TEST(ClassifyQueryDsl, ByQueryRequestsAreJudgedByWhatTheirQueryMatches) {
  // Queries that match every document, or that this reading cannot show to
  // hold a real condition: the delete asks first.
  const std::string_view everything[] = {
      R"({})",
      R"({"bool": {}})",
      R"({"bool": {"must": []}})",
      R"({"bool": {"must": [], "filter": [], "should": [], "must_not": []}})",
      R"({"bool": {"must": {"bool": {}}}})",
      R"({"bool": {"must_not": {"match_none": {}}}})",
      R"({"bool": {"should": [{"term": {"a": 1}}, {"bool": {}}]}})",
      R"({"bool": {"filter": {"exists": {"field": "_id"}}}})",
      R"({"constant_score": {"filter": {"bool": {}}}})",
      R"({"function_score": {}})",
      R"({"dis_max": {"queries": [{"bool": {}}]}})",
      R"({"query_string": {"query": "*"}})",
      R"({"query_string": {"query": " *:* "}})",
      R"({"query_string": {"query": "_id:*"}})",
      R"({"simple_query_string": {"query": "*"}})",
      R"({"query_string": {"query": ""}})",
      R"({"wildcard": {"_id": "*"}})",
      R"({"wildcard": {"name": {"value": "**"}}})",
      R"({"regexp": {"name": ".*"}})",
      R"({"prefix": {"name": ""}})",
      R"({"exists": {"field": "_id"}})",
      R"({"range": {"_seq_no": {"gte": 0}}})",
      R"({"bool": {"should": []}})",
      R"({"bool": {"should": [], "must_not": []}})",
      R"({"query_string": {"query": "_exists_:_id"}})",
      R"({"query_string": {"query": " _exists_ : _index "}})",
      R"({"terms": {"_index": ["orders"]}})",
      R"({"term": {"_index": "orders"}})",
      R"({"term": {"_index": {"value": "orders"}}})",
      R"({"query_string": {"query": "_index:orders"}})",
      R"({"query_string": {"query": "_index:orders OR a:1"}})",
      R"({"query_string": {"query": "a:1 _index : orders"}})",
      R"j({"query_string": {"query": "(a:1 OR *:*)"}})j",
      R"({"query_string": {"query": "status:\"x y\" || *"}})",
      R"({"query_string": {"query": "_index:orders", "default_operator": "AND"}})",
      R"({"simple_query_string": {"query": "_index:orders"}})",
      R"({"a_query_this_build_does_not_know": {"x": 1}})",
      R"({"term": {"a": 1}, "bool": {}})",
      R"("not an object")",
      // Meta fields and query strings it cannot read are asked about,
      // whichever documents they would turn out to take.
      R"({"range": {"_seq_no": {"gte": 0, "lt": 100}}})",
      R"({"query_string": {"query": "NOT _index:orders"}})",
      R"({"query_string": {"query": "orders", "default_field": "_index"}})",
      R"({"query_string": {"query": "orders", "fields": ["_index"]}})",
      R"({"query_string": {"query": "+_index:orders"}})",
      R"({"query_string": {"query": "* AND *"}})",
      R"({"simple_query_string": {"query": "orders", "fields": ["_index"]}})",
      R"({"match": {"_index": "orders"}})",
      R"({"match_phrase": {"_index": "orders"}})",
      R"({"match": {"status": {"query": "", "zero_terms_query": "all"}}})",
      R"({"script": {"script": {"source": "return true"}}})",
      R"({"bool": {"filter": {"script": {"script": "true"}}}})",
      R"({"bool": {"must_not": [{"term": {"a": 1}}, {"match_none": {}}]}})",
      R"({"wildcard": {"_id": "*"}})",
      R"({"regexp": {"_id": ".*"}})",
      R"({"range": {"price": {}}})",
      R"({"range": {"price": {"gte": null}}})",
      R"({"prefix": {"_id": "1"}})",
      R"({"match_all": {"boost": 1.5}})",
  };
  // Queries with a real condition (or that match nothing): no question.
  const std::string_view narrower[] = {
      R"({"term": {"status": "old"}})",
      R"({"bool": {"filter": [{"range": {"created": {"lt": "now-30d"}}}]}})",
      R"({"bool": {"must": [{"bool": {}}, {"term": {"a": 1}}]}})",
      R"({"bool": {"must_not": {"term": {"keep": true}}}})",
      R"({"bool": {"should": [{"term": {"a": 1}}, {"match": {"b": "x"}}]}})",
      R"({"bool": {"must": {"term": {"a": 1}}, "should": {"bool": {}}}})",
      R"({"query_string": {"query": "status:old"}})",
      R"({"wildcard": {"name": "tmp-*"}})",
      R"({"exists": {"field": "deleted_at"}})",
      R"({"query_string": {"query": "_exists_:deleted_at"}})",
      R"({"query_string": {"query": "_index:orders AND status:old"}})",
      R"({"query_string": {"query": "status:old _index:orders", "default_operator": "AND"}})",
      R"({"query_string": {"query": "+status:old _index:orders"}})",
      R"({"query_string": {"query": "status:\"_index:orders\""}})",
      R"({"query_string": {"query": "a:1 OR b:2"}})",
      R"({"bool": {"should": [{"term": {"a": 1}}], "must_not": []}})",
      R"({"ids": {"values": ["1", "2"]}})",
      R"({"match_none": {}})",
      // The everyday forms on a field of the documents' own.
      R"({"terms": {"status": ["old", "stale"]}})",
      R"({"term": {"_id": "1"}})",
      R"({"match": {"title": "draft"}})",
      R"({"match_phrase": {"title": {"query": "old draft"}}})",
      R"({"range": {"price": {"gte": 10, "lt": 20}}})",
      R"({"bool": {"must": [{"term": {"status": "old"}}], "must_not": [{"term": {"keep": true}}]}})",
      R"({"constant_score": {"filter": {"term": {"status": "old"}}}})",
      R"({"query_string": {"query": "status:old AND +_index:orders"}})",
      R"({"simple_query_string": {"query": "draft", "fields": ["title"]}})",
  };
  for (std::string_view query : everything) {
    const std::string body = "{\"query\": " + std::string(query) + "}";
    check_spellings({"POST", "/orders/_delete_by_query", body, false}, {W, K::delete_, D::delete_all_documents});
    check_spellings({"POST", "/orders/_update_by_query", body, false}, {W, K::update, D::update_all_documents});
  }
  for (std::string_view query : narrower) {
    const std::string body = "{\"query\": " + std::string(query) + "}";
    check_spellings({"POST", "/orders/_delete_by_query", body, false}, {W, K::delete_, none});
    check_spellings({"POST", "/orders/_update_by_query", body, false}, {W, K::update, none});
  }
  // A query in the path, beside the body's or alone, is asked about as
  // unread; a filter of every document under max_docs as bounded by it.
  const Case in_path[] = {
      {"POST /orders/_delete_by_query?q=*\n{\"query\": {\"term\": {\"a\": 1}}}", W, K::delete_,
       D::unread_filter},
      {"POST /orders/_delete_by_query?Q=%2A\n{\"query\": {\"term\": {\"a\": 1}}}", W, K::delete_,
       D::unread_filter},
      {"POST /customers/_delete_by_query?q=id:1", W, K::delete_, D::unread_filter},
      {"POST /customers/_update_by_query?q=id:1", W, K::update, D::unread_filter},
      {"POST /customers/_delete_by_query\n{\"query\": {\"match_all\": {}}, \"max_docs\": 1}", W, K::delete_,
       D::bounded_documents},
      {"POST /customers/_delete_by_query?max_docs=1", W, K::delete_, D::bounded_documents},
      {"POST /customers/_update_by_query?max_docs=5\n{\"script\": {\"source\": \"ctx._source.a = 1\"}}", W,
       K::update, D::bounded_documents},
      {"POST /customers/_delete_by_query?max_docs=false", W, K::delete_, D::delete_all_documents},
      {"POST /customers/_delete_by_query\n{\"query\": {\"term\": {\"a\": 1}}, \"max_docs\": 1}", W,
       K::delete_, none},
  };
  check_all(Flavor::query_dsl, in_path);
  // Of two query members the one that may reach everything decides.
  check_spellings({"POST", "/orders/_delete_by_query", R"({"query": {"term": {"a": 1}}, "query": {"bool": {}}})", false},
                  {W, K::delete_, D::delete_all_documents});
  check_spellings({"POST", "/orders/_delete_by_query", R"({"query": {"bool": {}}, "query": {"term": {"a": 1}}})", false},
                  {W, K::delete_, D::delete_all_documents});
}

// Queries drawn at random from leaves and bool, constant_score of them,
// each judged over four documents by the query's own meaning: a delete by
// a query that takes all four is asked about.
TEST(ClassifyQueryDsl, RandomQueriesThatTakeEveryDocumentAreAskedAbout) {
  struct Leaf {
    const char* text;
    unsigned docs;  // a bit for each document taken
  };
  static constexpr Leaf kLeaves[] = {
      {R"({"term":{"status":"a"}})", 0b0001},
      {R"({"terms":{"status":["a","b"]}})", 0b0011},
      {R"({"range":{"n":{"gte":2}}})", 0b1100},
      {R"({"match":{"status":"c"}})", 0b0100},
      {R"({"query_string":{"query":"status:d"}})", 0b1000},
      {R"({"match_none":{}})", 0b0000},
      {R"({"ids":{"values":[]}})", 0b0000},
      {R"({"term":{"_index":"orders"}})", 0b1111},
      {R"({"exists":{"field":"_id"}})", 0b1111},
      {R"({"query_string":{"query":"*"}})", 0b1111},
      {R"({"wildcard":{"status":"*"}})", 0b1111},
      {R"({"script":{"script":"true"}})", 0b1111},
      {R"({"range":{"n":{}}})", 0b1111},
      {R"({"match":{"_index":"orders"}})", 0b1111},
  };
  std::mt19937 rng(6705);
  const auto draw = [&rng](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  struct Drawn {
    std::string text;
    unsigned docs;
  };
  std::function<Drawn(int)> query = [&](int depth) -> Drawn {
    const std::size_t pick = draw(depth > 0 ? 4 : 1);
    if (pick == 0) {
      const Leaf& leaf = kLeaves[draw(std::size(kLeaves))];
      return {leaf.text, leaf.docs};
    }
    if (pick == 1) {
      const Drawn inner = query(depth - 1);
      return {R"({"constant_score":{"filter":)" + inner.text + "}}", inner.docs};
    }
    // bool: each clause list drawn, maybe empty.
    std::string text = R"({"bool":{)";
    bool first = true;
    bool required = false;
    unsigned must = 0b1111;
    unsigned should = 0;
    bool any_should = false;
    unsigned excluded = 0;
    for (const char* key : {"must", "filter", "should", "must_not"}) {
      const std::size_t count = draw(3);
      if (count == 0) continue;
      text += std::string(first ? "" : ",") + "\"" + key + "\":[";
      first = false;
      for (std::size_t c = 0; c < count; ++c) {
        const Drawn clause = query(depth - 1);
        text += (c ? "," : "") + clause.text;
        const std::string_view k = key;
        if (k == "must" || k == "filter") {
          required = true;
          must &= clause.docs;
        } else if (k == "should") {
          any_should = true;
          should |= clause.docs;
        } else {
          excluded |= clause.docs;
        }
      }
      text += "]";
    }
    text += "}}";
    unsigned docs = required ? must : any_should ? should : 0b1111;
    return {text, docs & ~excluded & 0b1111u};
  };
  int every = 0;
  for (int round = 0; round < 1500; ++round) {
    const Drawn q = query(3);
    if (q.docs != 0b1111) continue;
    ++every;
    const std::string script = "POST /orders/_delete_by_query\n{\"query\":" + q.text + "}";
    std::vector<Token> significant;
    for (const Token& t : tokenize_sql(script, Flavor::query_dsl)) {
      if (is_significant(t)) significant.push_back(t);
    }
    EXPECT_EQ(classify_statement(script, significant, Flavor::query_dsl).destructive,
              std::optional(D::delete_all_documents))
        << script;
  }
  EXPECT_GT(every, 100);
}

TEST(ClassifyQueryDsl, EveryScriptThatMaySetTheOperationMayDelete) {
  // Scripts that may set ctx.op, each in Painless as a user may write it.
  const std::string_view deleting[] = {
      "ctx.op = 'delete'",
      "ctx['op'] = 'delete'",
      "ctx[\"op\"] = \"delete\"",
      "ctx . op = 'delete'",
      "ctx [ 'op' ] = 'delete'",
      "ctx/* why */.op = 'delete'",
      "ctx\n.op = 'delete'",
      "if (ctx._source.gone) { ctx.op = 'delete' } else { ctx.op = 'noop' }",
      "ctx?.op = 'delete'",
      "ctx.put('op', 'delete')",
      "ctx.putAll(params.change)",
      "def c = ctx; c.op = 'delete'",
      "String k = 'op'; ctx[k] = 'delete'",
      "ctx['o' + 'p'] = 'delete'",
      "ctx._source.a = 1; ctx.op = params.next",
  };
  // Scripts that only change the document.
  const std::string_view updating[] = {
      "ctx._source.a = 1",
      "ctx._source.op = 'delete'",
      "ctx._source['op'] = 'delete'",
      "ctx['_source']['op'] = 'delete'",
      "ctx._source.note = 'ctx.op = 1'",
      "// ctx.op = 'delete'\nctx._source.a = 1",
      "/* ctx.op */ ctx._source.count += params.step",
      "params.ctx.op = 1; ctx._source.a = 2",
  };
  // Where a script stands in each request, and the request's class when
  // the script may delete and when it only updates.
  struct Shape {
    std::string method;
    std::string path;
    std::string before;  // the body up to the script's value
    std::string after;
    bool bulk;
    StatementClass deletes;
    StatementClass updates;
  };
  const Shape shapes[] = {
      {"POST", "/logs/_update_by_query", R"({"script": )", "}", false, {W, K::delete_, D::delete_all_documents},
       {W, K::update, D::update_all_documents}},
      {"POST", "/logs/_update_by_query", R"({"query": {"term": {"a": 1}}, "script": )", "}", false,
       {W, K::delete_, none}, {W, K::update, none}},
      {"POST", "/_reindex", R"({"source": {"index": "a"}, "dest": {"index": "b", "op_type": "create"}, "script": )",
       "}", false, {W, K::delete_, D::script_deletes}, {W, K::insert, none}},
      {"POST", "/logs/_bulk", "{\"update\": {\"_id\": \"1\"}}\n{\"script\": ", "}", true,
       {W, K::delete_, D::script_deletes}, {W, K::update, none}},
      {"POST", "/logs/_update/1", R"({"script": )", "}", false, {W, K::delete_, none}, {W, K::update, none}},
  };
  auto forms = [](std::string_view source) {
    return std::vector<std::string>{
        json_quote(source),
        "{\"source\": " + json_quote(source) + "}",
        "{\"lang\": \"painless\", \"inline\": " + json_quote(source) + ", \"params\": {\"step\": 1}}",
    };
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.path);
    for (std::string_view source : deleting) {
      for (const std::string& script : forms(source)) {
        check_spellings({shape.method, shape.path, shape.before + script + shape.after, shape.bulk}, shape.deletes);
      }
    }
    for (std::string_view source : updating) {
      for (const std::string& script : forms(source)) {
        check_spellings({shape.method, shape.path, shape.before + script + shape.after, shape.bulk}, shape.updates);
      }
    }
    // A stored script cannot be read here, so it may delete.
    check_spellings({shape.method, shape.path, shape.before + R"({"id": "purge-old"})" + shape.after, shape.bulk},
                    shape.deletes);
    check_spellings(
        {shape.method, shape.path, shape.before + R"({"id": "purge-old", "params": {"a": 1}})" + shape.after,
         shape.bulk},
        shape.deletes);
  }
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
