/*
 * Checks the Redis key browser first as pure functions, then through whole sessions. The early
 * tests hand literal requests, replies and wire bytes to the functions of keys.hpp with no
 * connection. A scripted fake then stands in for a server with module types, and a privately
 * started server is stopped and restarted between two pages of one scan. The remaining tests share
 * a fixture that opens a session on a database picked by the test's name and empties it before and
 * after. They mostly seed keys with raw commands through query_value, then compare what scan,
 * read_value, write_key, run_console and export_keys report with that known state.
 */
#include "engines/redis/keys.hpp"

#include <sys/resource.h>

#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "engines/redis/redis_test_env.hpp"
#include "engines/redis/session.hpp"
#include "core/testing/service_test_env.hpp"

namespace cv::redis {
namespace {

using testing::plain_request;

// The flag is false because the text stands for itself. Keys with bytes that cannot be shown carry
// true, and their text holds escapes such as \xff.
RString text(std::string s) { return RString{std::move(s), false}; }

// Turns wire bytes into a reply for the console tests. A parse failure is recorded without ending
// the test, so an empty result falls back to a default Reply instead of indexing an empty vector.
Reply parsed(std::string_view bytes) {
  ParsedBytes p = parse_resp(bytes);
  EXPECT_FALSE(p.failure) << p.failure->text;
  return p.replies.empty() ? Reply{} : p.replies[0];
}

// Each row compares the complete word list, so a change in order or an extra word fails as well.
// The cursor "7" is passed beside the request; scan_words takes it from its argument.
TEST(KeyScanWords, PatternCountAndType) {
  const struct {
    const char* name;
    std::string pattern;
    std::optional<KeyType> type;
    std::uint32_t count;
    Words words;
  } cases[] = {
      {"blank pattern matches all", "", std::nullopt, 500, {"SCAN", "7", "MATCH", "*", "COUNT", "500"}},
      {"spaces and a no-break space are blank", " \t\u00a0", std::nullopt, 500,
       {"SCAN", "7", "MATCH", "*", "COUNT", "500"}},
      {"a pattern is sent untrimmed", " user:*", std::nullopt, 10, {"SCAN", "7", "MATCH", " user:*", "COUNT", "10"}},
      {"count 0 asks for 1", "a*", std::nullopt, 0, {"SCAN", "7", "MATCH", "a*", "COUNT", "1"}},
      {"count above 5000 asks for 5000", "a*", std::nullopt, 9000, {"SCAN", "7", "MATCH", "a*", "COUNT", "5000"}},
      {"a type filter", "*", KeyType::zset, 5, {"SCAN", "7", "MATCH", "*", "COUNT", "5", "TYPE", "zset"}},
      {"other scans every type", "*", KeyType::other, 5, {"SCAN", "7", "MATCH", "*", "COUNT", "5"}},
  };
  // The trace adds the row's name to a failure message, since the loop reports the same source
  // line for each row.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScanRequest request;
    request.pattern = c.pattern;
    request.key_type = c.type;
    request.count = c.count;
    EXPECT_EQ(scan_words(request, "7"), c.words);
  }
}

// Replies are matched by position: key i owns replies 2i and 2i+1. "gone-type" is key 2, so it
// reads replies 4 and 5. A dropped key must still use up its pair, or each later key would get a
// neighbour's type.
TEST(KeyScanPage, PairsTypeAndTtlRepliesAndDropsVanishedKeys) {
  const std::vector<std::string> keys = {"plain", "expiring", "gone-type", "gone-ttl", "json", "\xff\x01", "odd"};
  const std::vector<Reply> replies = {
      Reply::simple_reply("string"), Reply::int_reply(-1),
      Reply::simple_reply("hash"),   Reply::int_reply(1500),
      Reply::simple_reply("none"),   Reply::int_reply(-2),
      Reply::simple_reply("list"),   Reply::int_reply(-2),
      Reply::simple_reply("ReJSON-RL"), Reply::int_reply(0),
      Reply::simple_reply("set"),    Reply::int_reply(-1),
      // A key without its PTTL reply is not listed.
      Reply::simple_reply("zset"),
  };
  // Seven keys and thirteen replies leave four entries. "gone-type" falls to type none, "gone-ttl"
  // to PTTL -2 although its type reads list, and "odd" has reply 12 but no reply 13.
  const std::vector<KeyInfo> infos = key_infos_from_replies(keys, replies);
  ASSERT_EQ(infos.size(), 4u);
  // PTTL -1 means the key has no expiry and becomes an absent value. The 0 of "json" below stays a
  // real 0, so the two cases must not be merged.
  EXPECT_EQ(infos[0], (KeyInfo{text("plain"), KeyType::string, "string", std::nullopt}));
  EXPECT_EQ(infos[1], (KeyInfo{text("expiring"), KeyType::hash, "hash", 1500}));
  EXPECT_EQ(infos[2], (KeyInfo{text("json"), KeyType::other, "ReJSON-RL", 0}));
  // The raw bytes ff 01 come back as eight characters of escape text with the flag set, a form
  // that can be shown and later turned back into the same key.
  EXPECT_EQ(infos[3], (KeyInfo{RString{"\\xff\\x01", true}, KeyType::set, "set", std::nullopt}));
  EXPECT_EQ(key_type_of("String"), KeyType::other);
  EXPECT_EQ(key_type_of("stream"), KeyType::stream);
}

TEST(KeyValuePaging, PageSizeAndPositionalNext) {
  EXPECT_EQ(value_page_size(0), 1u);
  EXPECT_EQ(value_page_size(5000), 1000u);
  const struct {
    std::int64_t start;
    std::size_t got;
    std::uint32_t n;
    std::uint64_t length;
    std::optional<std::string> next;
  } cases[] = {
      {0, 10, 10, 25, "10"}, {10, 10, 10, 25, "20"}, {20, 5, 10, 25, std::nullopt},
      {0, 10, 10, 10, std::nullopt}, {0, 3, 10, 100, std::nullopt},
  };
  // Rows in order: 0+10 is below 25, so "10"; 10+10 gives "20"; 5 elements where 10 were asked for
  // end the list. In the fourth row the page is full but 0+10 reaches the length 10. In the last
  // one a short page of 3 ends paging even though the length says 100.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    EXPECT_EQ(positional_next(c.start, c.got, c.n, c.length), c.next);
  }
}

// The expected text follows redis-cli's style: bulk strings are quoted and array items numbered.
// The newlines inside "hi\n\n\n" become escapes within the quotes, so trimming trailing newlines
// must not eat them.
TEST(KeyConsole, ReplyTextErrorsAndTheCut) {
  const struct {
    std::string wire;
    std::string text;
    bool error;
  } cases[] = {
      {"+OK\r\n", "OK", false},
      {"$5\r\nhi\n\n\n\r\n", "\"hi\\n\\n\\n\"", false},
      {"*2\r\n:1\r\n:2\r\n", "1) (integer) 1\n2) (integer) 2", false},
      {"-WRONGTYPE Operation against a key holding the wrong kind of value\r\n",
       "(error) WRONGTYPE Operation against a key holding the wrong kind of value", true},
      {"-EXECABORT Transaction discarded because of previous errors.\r\n",
       "(error) EXECABORT Transaction discarded because of previous errors.", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire);
    const ConsoleOutput out = console_output(parsed(c.wire), 3);
    EXPECT_EQ(out.text, c.text);
    EXPECT_EQ(out.error, c.error);
    EXPECT_EQ(out.database, 3u);
  }
  // An error reply with neither code nor message still has to read as an error, so the code falls
  // back to ERR and no trailing space is left.
  Reply error;
  error.kind = ReplyKind::error;
  EXPECT_EQ(console_output(error, 0).text, "(error) ERR");

  // A string the reader kept only the head of.
  Reply cut = Reply::bulk_reply(std::string(kConsoleOutputLimit + 1, 'a'));
  // The reply holds 16 MiB and one byte but claims a full length of 100 MiB. The note must quote
  // the claimed 104857600, because the held size would tell the user the wrong length.
  cut.full_length = 100u * 1024u * 1024u;
  const ConsoleOutput out = console_output(cut, 0);
  // The extra 100 bytes leave room for the note, which is added after the cut.
  EXPECT_LE(out.text.size(), kConsoleOutputLimit + 100);
  EXPECT_TRUE(out.text.ends_with("\n(output cut at 16 MiB; the reply had 104857600 bytes)")) << out.text.substr(out.text.size() - 80);
  // Many small items past 16 MiB of text.
  std::vector<Reply> items(300000, Reply::bulk_reply(std::string(60, 'b')));
  // Here no single string is too long; the sum is. 300000 items of 60 bytes are 18000000 bytes,
  // above the limit of 16777216. The size in the note counts the payload alone, without the quotes
  // and item numbers of the rendered text.
  const ConsoleOutput many = console_output(Reply::array_reply(std::move(items)), 0);
  EXPECT_LE(many.text.size(), kConsoleOutputLimit + 100);
  EXPECT_NE(many.text.find("(output cut at 16 MiB; the reply had 18000000 bytes)"), std::string::npos);
}

// A Valkey server with a JSON module, through the scripted fake: the later
// of two replies for one command is the one the fake sends.
TEST(KeyBrowserFake, ValkeyWithJsonKeysAndNoMemoryUsage) {
  // Each entry maps a command, written as its words joined by spaces, to the raw bytes sent back.
  // The bulk length prefixes must match their payloads, so changing a value means changing its
  // count too.
  testing::FakeRedis fake(testing::fake_connect_script(
      R"("INFO server": "$63\r\nserver_name:valkey\r\nvalkey_version:8.0.1\r\nredis_version:7.2.4\r\n\r\n",
      "MEMORY USAGE __corvalith_probe__": "-ERR unknown command 'MEMORY'\r\n",
      "SCAN 0 MATCH * COUNT 500": "*2\r\n$1\r\n0\r\n*2\r\n$3\r\ndoc\r\n$3\r\nmod\r\n",
      "TYPE doc": "+ReJSON-RL\r\n", "PTTL doc": ":-1\r\n",
      "TYPE mod": "+graphdata\r\n", "PTTL mod": ":2500\r\n",
      "OBJECT ENCODING doc": "$3\r\nraw\r\n",
      "JSON.GET doc": "$13\r\n{\"a\":[1,2,3]}\r\n")"));
  auto session = RedisSession::open(testing::request_for(fake.port()));
  ASSERT_TRUE(session) << session.error().message;
  // The server reports a redis_version as well, for compatibility. The Valkey version has to win,
  // otherwise 7.2.4 would be shown.
  EXPECT_EQ((*session)->server_info().version, "Valkey 8.0.1");
  EXPECT_EQ((*session)->keyspace(), (std::pair<std::uint32_t, bool>{4, false}));

  // The fields are database, pattern, type filter, cursor and count. The blank pattern and the
  // count of 500 must produce exactly the scripted "SCAN 0 MATCH * COUNT 500".
  auto page = (*session)->scan({0, "", std::nullopt, std::nullopt, 500});
  ASSERT_TRUE(page) << page.error().message;
  // The server's cursor "0" marks a finished scan and is handed on as no cursor, so callers stop
  // on an absent value and need not compare with "0".
  EXPECT_FALSE(page->cursor);
  ASSERT_EQ(page->keys.size(), 2u);
  EXPECT_EQ(page->keys[0], (KeyInfo{text("doc"), KeyType::other, "ReJSON-RL", std::nullopt}));
  EXPECT_EQ(page->keys[1], (KeyInfo{text("mod"), KeyType::other, "graphdata", 2500}));

  // A module type still opens when side details are unavailable: the script answers the MEMORY
  // USAGE probe with an unknown-command error, and the read leaves the memory size empty instead
  // of failing. The text is the payload of the JSON.GET reply, unchanged.
  auto doc = (*session)->read_value({{0, text("doc")}, std::nullopt, 10});
  ASSERT_TRUE(doc) << doc.error().message;
  EXPECT_EQ(doc->details.encoding, "raw");
  EXPECT_FALSE(doc->details.memory_bytes);
  EXPECT_FALSE(doc->details.length);
  EXPECT_EQ(std::get<KeyValue::Other>(doc->value.value).text, R"({"a":[1,2,3]})");
  // The script has no content for "graphdata", so the key opens with its type known and its text
  // absent. The page as a whole still succeeds.
  auto other = (*session)->read_value({{0, text("mod")}, std::nullopt, 10});
  ASSERT_TRUE(other) << other.error().message;
  EXPECT_FALSE(std::get<KeyValue::Other>(other->value.value).text);
  EXPECT_FALSE(other->details.encoding) << "an error reply leaves the field absent";
}

// Uses a private server because stopping the shared one would break the tests running in parallel.
TEST(KeyBrowserOwnServer, ServerKilledBetweenScanPagesThenRestarted) {
  CV_REQUIRE_REDIS();
  testing::OwnServer server;
  ASSERT_TRUE(server.start());
  auto opened = RedisSession::open(testing::request_for(server.port()));
  ASSERT_TRUE(opened) << opened.error().message;
  auto& session = *opened;
  // With 200 keys and a count of 10, the first page cannot finish the scan, which gives the test a
  // cursor to carry across the restart.
  Words mset{"MSET"};
  for (int i = 0; i < 200; ++i) {
    mset.push_back("k:" + std::to_string(i));
    mset.push_back("v");
  }
  ASSERT_TRUE(session->query_value(0, mset));
  auto first = session->scan({0, "", std::nullopt, std::nullopt, 10});
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(first->cursor);

  // The loss must surface as a network error with its advice text on the very next page, because
  // the session has no earlier moment to notice that the server is gone.
  server.stop();
  auto lost = session->scan({0, "", std::nullopt, first->cursor, 10});
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().kind, ErrorKind::network) << lost.error().message;
  EXPECT_EQ(lost.error().action, std::string(kNetworkAction));

  // The same session and the cursor from the first run are used again. The keys behind that cursor
  // no longer exist, yet the page must succeed, and the count of 0 proves the reply came from the
  // restarted server.
  ASSERT_TRUE(server.start());
  // The broken browsing connection was forgotten: the next page reconnects.
  auto again = session->scan({0, "", std::nullopt, first->cursor, 10});
  EXPECT_TRUE(again) << again.error().message;
  auto count = session->count_keys(0);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 0u) << "a server without saving starts empty";
}

// ---- against the plain server of the test services ----

// The test cases run as processes of their own, in parallel with the other
// Redis tests: each empties and uses a database no other test touches.
std::uint32_t database_of_this_test() {
  // The keys must equal the TEST_F names exactly. A renamed or newly added test that is not listed
  // silently gets database 0, which the fixture does not empty. Two tests must not share a number,
  // since they may run at the same time.
  static const std::map<std::string, std::uint32_t, std::less<>> kDatabases = {
      {"ScansEveryTypeWithPatternTypeFilterAndTtl", 13}, {"ReadsEachTypeWithDetailsAndPages", 14},
      {"LongStringsAreCutEverywhere", 12},
      {"WritesEveryEditAndRefusesStaleOnes", 6},         {"AListEditRacedByAnotherClientChangesNothing", 8},
      {"ConsoleRunsOnTheEditorConnection", 1},           {"ExportHandsBatchesOfAThousand", 10},
      {"APatternScanGoesOnPastEmptyStepsWithinItsTime", 5},
  };
  const auto at = kDatabases.find(::testing::UnitTest::GetInstance()->current_test_info()->name());
  return at == kDatabases.end() ? 0 : at->second;
}

// Gives each test an open session on its own database, plus short helpers that pass kDb with each
// request. SetUp empties the database so that leftovers of an aborted run cannot change counts;
// TearDown empties it again.
class KeyBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without the test server the session stays null. TearDown still runs after a skipped or
    // failed SetUp, which is why it checks the pointer first.
    if (!std::getenv("CV_REDIS_PORT")) CV_SKIP_OR_FAIL("no Redis test server (run through scripts/services.sh)");
    kDb = database_of_this_test();
    auto request = plain_request();
    request.config.database = std::to_string(kDb);
    auto opened = RedisSession::open(request);
    ASSERT_TRUE(opened) << opened.error().message;
    session = *opened;
    // Database 0 is the fallback for unlisted tests and may be in use elsewhere, so it is not
    // flushed here or in TearDown.
    if (kDb != 0) {
      ASSERT_TRUE(session->query_value(kDb, {"FLUSHDB"}));
    }
  }
  void TearDown() override {
    // The result is dropped on purpose: a cleanup that fails should not turn a passed test red,
    // and the next SetUp flushes again.
    if (session && kDb != 0) (void)session->query_value(kDb, {"FLUSHDB"});
  }
  // A failed ASSERT in a helper returns from the helper alone. The test body goes on after a
  // failed seed command, so look at the first failure reported.
  void run(const Words& words) {
    auto reply = session->query_value(kDb, words);
    ASSERT_TRUE(reply) << reply.error().message;
  }
  // On failure it records the error and returns an empty page. A following std::get for another
  // alternative then throws, so the recorded message is the one that explains the test's failure.
  ValuePage value(const RString& key, std::optional<std::string> cursor = std::nullopt, std::uint32_t count = 100) {
    auto page = session->read_value({{kDb, key}, std::move(cursor), count});
    EXPECT_TRUE(page) << page.error().message;
    return page ? *page : ValuePage{};
  }
  // Returns the result unchecked because many callers expect a refusal. With create set, a name
  // that is already taken is an error; without it the edit applies to whatever is there.
  Result<void> write(const RString& key, KeyEdit::Variant edit, bool create = false) {
    return session->write_key({{kDb, key}, {std::move(edit)}, create});
  }
  // Follows the cursor from page to page until it is absent. The request is taken by value, so
  // setting its database and cursor leaves the caller's copy ready for the next scan. The limit of
  // 1000 rounds keeps a cursor that does not end from hanging the test. Keys the server returns
  // twice are kept twice.
  std::vector<KeyInfo> scan_all(ScanRequest request) {
    request.database = kDb;
    std::vector<KeyInfo> all;
    for (int round = 0; round < 1000; ++round) {
      auto page = session->scan(request);
      EXPECT_TRUE(page) << page.error().message;
      if (!page) break;
      all.insert(all.end(), page->keys.begin(), page->keys.end());
      if (!page->cursor) break;
      request.cursor = page->cursor;
    }
    return all;
  }
  // Not a constant despite the prefix: SetUp assigns it. While it is 0, flushing is off.
  std::uint32_t kDb = 0;
  std::shared_ptr<RedisSession> session;
};

TEST_F(KeyBrowserTest, ScansEveryTypeWithPatternTypeFilterAndTtl) {
  run({"SET", "app:str", "v"});
  run({"PEXPIRE", "app:str", "600000"});
  run({"HSET", "app:hash", "f", "v"});
  run({"RPUSH", "app:list", "a"});
  run({"SADD", "app:set", "m"});
  run({"ZADD", "app:zset", "1", "m"});
  run({"XADD", "app:stream", "*", "f", "v"});
  // The explicit length 6 is needed because the last byte is NUL; building from the bare literal
  // would stop after five bytes.
  run({"SET", std::string("bin:\xff\x00", 6), "x"});
  run({"SET", "other", "x"});

  const auto keyspace = session->keyspace();
  EXPECT_EQ(keyspace.first, 16u);
  EXPECT_TRUE(keyspace.second);
  // Six "app:" keys, the binary one and "other" make 8.
  EXPECT_EQ(*session->count_keys(kDb), 8u);

  ScanRequest request;
  request.pattern = "app:*";
  // A count this small spreads the keys over several SCAN steps, so cursor handling is exercised
  // along with the pattern.
  request.count = 2;
  std::map<std::string, KeyInfo> by_name;
  // SCAN may return a key more than once while the table is resized. Collecting by name makes the
  // size check count distinct keys.
  for (const KeyInfo& info : scan_all(request)) by_name[info.key.text] = info;
  ASSERT_EQ(by_name.size(), 6u);
  EXPECT_EQ(by_name["app:str"].key_type, KeyType::string);
  ASSERT_TRUE(by_name["app:str"].ttl_ms);
  // The expiry was set to 600000 ms, so the bound allows ten seconds to pass between the command
  // and the scan.
  EXPECT_GT(*by_name["app:str"].ttl_ms, 590000);
  EXPECT_FALSE(by_name["app:hash"].ttl_ms);
  EXPECT_EQ(by_name["app:stream"].key_type, KeyType::stream);
  EXPECT_EQ(by_name["app:zset"].type_name, "zset");

  request.key_type = KeyType::zset;
  // Two spaces are a blank pattern, so the type filter alone picks the one sorted set out of all
  // eight keys.
  request.pattern = "  ";
  const auto zsets = scan_all(request);
  ASSERT_EQ(zsets.size(), 1u);
  EXPECT_EQ(zsets[0].key.text, "app:zset");

  request.key_type = std::nullopt;
  request.pattern = "bin:*";
  const auto binary = scan_all(request);
  ASSERT_EQ(binary.size(), 1u);
  EXPECT_EQ(binary[0].key, (RString{"bin:\\xff\\x00", true}));
  // The escaped name opens the same key.
  EXPECT_EQ(value(binary[0].key).details.key, binary[0].key);

  // Database 16 is the first number past the end of 16 databases. The refusal names the valid
  // range, whose upper bound is the count less one.
  auto refused = session->scan({16, "", std::nullopt, std::nullopt, 10});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "This server has databases 0\u201315.");
}

TEST_F(KeyBrowserTest, APatternScanGoesOnPastEmptyStepsWithinItsTime) {
  // One match among 5001 keys at COUNT 10 means that nearly each SCAN step comes back empty. A
  // page that ended after its first step would usually be blank.
  ASSERT_TRUE(session->query_value(kDb, {"DEBUG", "POPULATE", "5000", "pad"}));
  run({"SET", "session:abc", "v"});

  ScanRequest request;
  request.database = kDb;
  request.pattern = "session:*";
  request.count = 10;
  auto first = session->scan(request);
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_EQ(first->keys.size(), 1u) << "the first page holds the only match";
  EXPECT_EQ(first->keys[0].key.text, "session:abc");
  EXPECT_GT(first->scanned, 10u) << "more than one SCAN step was taken";

  // Without a filter one step fills the page.
  request.pattern = "";
  auto unfiltered = session->scan(request);
  ASSERT_TRUE(unfiltered) << unfiltered.error().message;
  EXPECT_GE(unfiltered->keys.size(), 10u);
  // SCAN may return somewhat more keys than COUNT, hence the looser check on keys. The scanned
  // figure grows by the requested count per step, so exactly 10 means that one step was taken.
  EXPECT_EQ(unfiltered->scanned, 10u);

  // Far more empty steps than fit in the page's time: the page comes back
  // empty with the cursor to go on from.
  ASSERT_TRUE(session->query_value(kDb, {"DEBUG", "POPULATE", "200000", "more"}));
  request.pattern = "nothing:*";
  // At COUNT 1, walking over 200000 keys takes one round trip for about each key, far more than
  // the budget of 300 ms allows.
  request.count = 1;
  auto bounded = session->scan(request);
  ASSERT_TRUE(bounded) << bounded.error().message;
  EXPECT_TRUE(bounded->keys.empty());
  ASSERT_TRUE(bounded->cursor);
  EXPECT_GT(bounded->scanned, 1u);
  // The lower bound is the page budget and shows that the page kept trying until its time was up.
  // The upper bound is wide so that a slow machine does not fail the test.
  EXPECT_GE(bounded->duration_ms, 300u);
  EXPECT_LT(bounded->duration_ms, 3000u);
}

TEST_F(KeyBrowserTest, ReadsEachTypeWithDetailsAndPages) {
  // Five characters but six bytes, as é takes two in UTF-8. The length checked below is therefore
  // 6: the server counts bytes.
  run({"SET", "s", "h\xc3\xa9llo"});
  run({"SET", "b", std::string("\x00\xff", 2)});
  Words push{"RPUSH", "l"};
  for (int i = 0; i < 25; ++i) push.push_back("item" + std::to_string(i));
  run(push);
  Words hset{"HSET", "h"};
  // A small hash is stored compactly and HSCAN returns it whole whatever the count. 2500 fields
  // exceed that form and also the page limit of 1000, so real paging takes place.
  for (int i = 0; i < 2500; ++i) {
    hset.push_back("field" + std::to_string(i));
    hset.push_back("value" + std::to_string(i));
  }
  run(hset);
  run({"SADD", "set", "a", "b", "c"});
  run({"ZADD", "z", "1.5", "one", "2", "two", "+inf", "top"});
  for (int i = 0; i < 3; ++i) run({"XADD", "x", "*", "n", std::to_string(i)});

  ValuePage s = value(text("s"));
  EXPECT_EQ(s.details.key_type, KeyType::string);
  EXPECT_EQ(s.details.length, 6u);
  EXPECT_TRUE(s.details.memory_bytes);
  EXPECT_EQ(s.details.encoding, "embstr");
  EXPECT_EQ(std::get<KeyValue::String>(s.value.value), (KeyValue::String{text("h\xc3\xa9llo"), false}));
  EXPECT_FALSE(s.next);
  EXPECT_EQ(std::get<KeyValue::String>(value(text("b")).value.value).value, (RString{"\\x00\\xff", true}));

  // A list of 25 read ten at a time.
  std::vector<std::int64_t> indexes;
  std::optional<std::string> cursor;
  std::vector<std::optional<std::string>> nexts;
  // The pages hold items 0-9, 10-19 and 20-24. The last has 5 of 10 and ends the loop with no
  // cursor. Comparing each text with its index also shows that later pages number items from the
  // list's start, not from the page's.
  do {
    ValuePage page = value(text("l"), cursor, 10);
    for (const auto& item : std::get<KeyValue::List>(page.value.value).items) {
      EXPECT_EQ(item.value.text, "item" + std::to_string(item.index));
      indexes.push_back(item.index);
    }
    nexts.push_back(page.next);
    cursor = page.next;
  } while (cursor);
  EXPECT_EQ(indexes.size(), 25u);
  EXPECT_EQ(nexts, (std::vector<std::optional<std::string>>{"10", "20", std::nullopt}));
  // A cursor that is no number reads from the start.
  EXPECT_EQ(std::get<KeyValue::List>(value(text("l"), "junk", 1).value.value).items[0].index, 0);

  // A large hash paged through HSCAN until the cursor comes round.
  std::set<std::string> fields;
  cursor.reset();
  int pages = 0;
  do {
    ValuePage page = value(text("h"), cursor, 1000);
    for (const auto& entry : std::get<KeyValue::Hash>(page.value.value).entries) {
      // substr(5) strips "field", so "field17" must be paired with "value17". The set absorbs
      // fields that HSCAN repeats; 2500 distinct names mean none was lost.
      EXPECT_EQ(entry.value.text, "value" + entry.field.text.substr(5));
      fields.insert(entry.field.text);
    }
    cursor = page.next;
    // The page limit ends the loop if the cursor fails to come round, so the size check fails
    // instead of the test hanging.
    ++pages;
  } while (cursor && pages < 100);
  EXPECT_EQ(fields.size(), 2500u);
  EXPECT_GT(pages, 1);

  // The set is copied because value() returns a temporary page that dies at the end of the
  // statement; a reference into it would dangle. The stream entries further down can be a
  // reference, since their page is a named variable.
  const auto set = std::get<KeyValue::Set>(value(text("set")).value.value);
  EXPECT_EQ(set.members.size(), 3u);
  const auto zset = std::get<KeyValue::Zset>(value(text("z")).value.value);
  ASSERT_EQ(zset.members.size(), 3u);
  EXPECT_EQ(zset.members[0], (KeyValue::ZsetMember{text("one"), "1.5"}));
  // Sent as "+inf" but read back as "inf", the server's own spelling. Members come in ascending
  // score order, which puts it last.
  EXPECT_EQ(zset.members[2], (KeyValue::ZsetMember{text("top"), "inf"}));

  // A stream page of exactly n entries points past its last id; the next is empty.
  ValuePage first = value(text("x"), std::nullopt, 3);
  const auto& entries = std::get<KeyValue::Stream>(first.value.value).entries;
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1].fields, (std::vector<RStringPair>{{text("n"), text("1")}}));
  ASSERT_TRUE(first.next);
  // The leading parenthesis makes the range start exclusive. Without it, the next page would begin
  // with the entry already shown.
  EXPECT_EQ(*first.next, "(" + entries[2].id);
  ValuePage rest = value(text("x"), first.next, 3);
  EXPECT_TRUE(std::get<KeyValue::Stream>(rest.value.value).entries.empty());
  EXPECT_FALSE(rest.next);

  auto gone = session->read_value({{kDb, text("missing")}, std::nullopt, 10});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, ErrorKind::not_found);
  EXPECT_EQ(gone.error().message, "The key no longer exists. Reload.");
  // An escape that cannot be decoded is refused as bad input. Reporting it as a missing key would
  // tell the user to reload, which would not help.
  auto bad = session->read_value({{kDb, RString{"\\q", true}}, std::nullopt, 10});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ErrorKind::invalid_input);
}

TEST_F(KeyBrowserTest, WritesEveryEditAndRefusesStaleOnes) {
  // Strings: create, a taken name, an edit that keeps the time to live.
  ASSERT_TRUE(write(text("s"), KeyEdit::SetString{text("one")}, true));
  auto taken = write(text("s"), KeyEdit::SetString{text("two")}, true);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message, "A key named s already exists.");
  // A plain SET clears a key's expiry. Setting one before the string edit shows that the edit
  // keeps it: over 90000 of the 100000 ms must remain.
  ASSERT_TRUE(write(text("s"), KeyEdit::Expire{100000}));
  ASSERT_TRUE(write(text("s"), KeyEdit::SetString{RString{"\\xfftwo", true}}));
  ValuePage s = value(text("s"));
  EXPECT_EQ(std::get<KeyValue::String>(s.value.value).value, (RString{"\\xfftwo", true}));
  ASSERT_TRUE(s.details.ttl_ms);
  EXPECT_GT(*s.details.ttl_ms, 90000);
  ASSERT_TRUE(write(text("s"), KeyEdit::Expire{std::nullopt}));
  EXPECT_FALSE(value(text("s")).details.ttl_ms);

  // A write of the wrong type is the server's WRONGTYPE, clearly.
  auto wrong = write(text("s"), KeyEdit::HashSet{text("f"), text("v")});
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().message.find("WRONGTYPE"), std::string::npos) << wrong.error().message;

  ASSERT_TRUE(write(text("h"), KeyEdit::HashSet{text("f"), text("v")}));
  // Removing the last field makes the server delete the hash itself, so "h" no longer counts in
  // the key total checked after the refusals.
  ASSERT_TRUE(write(text("h"), KeyEdit::HashDelete{text("f")}));
  const struct {
    const char* name;
    KeyEdit::Variant edit;
    ErrorKind kind;
    std::string message;
  } refusals[] = {
      {"field gone", KeyEdit::HashDelete{text("f")}, ErrorKind::not_found, "The field no longer exists. Reload."},
      {"member gone", KeyEdit::SetRemove{text("m")}, ErrorKind::not_found, "The member no longer exists. Reload."},
      {"zset member gone", KeyEdit::ZsetRemove{text("m")}, ErrorKind::not_found, "The member no longer exists. Reload."},
      {"entry gone", KeyEdit::StreamDelete{"1-1"}, ErrorKind::not_found, "The entry no longer exists. Reload."},
      {"expire of a missing key", KeyEdit::Expire{5000}, ErrorKind::not_found, "The key no longer exists. Reload."},
      {"persist of a missing key", KeyEdit::Expire{std::nullopt}, ErrorKind::not_found, "The key no longer exists. Reload."},
      {"delete of a missing key", KeyEdit::Delete{}, ErrorKind::not_found, "The key no longer exists. Reload."},
      {"rename of a missing key", KeyEdit::Rename{text("elsewhere")}, ErrorKind::not_found, "The key no longer exists. Reload."},
      {"zero time to live", KeyEdit::Expire{0}, ErrorKind::invalid_input,
       "The time to live must be positive. Use \"No expiry\" to keep the key."},
      {"empty stream entry", KeyEdit::StreamAdd{}, ErrorKind::invalid_input, "A stream entry needs at least one field."},
      {"infinity", KeyEdit::ZsetAdd{text("m"), "Infinity"}, ErrorKind::invalid_input,
       "`Infinity` is not a score: use a number, inf or -inf."},
      {"nan", KeyEdit::ZsetAdd{text("m"), "NaN"}, ErrorKind::invalid_input, "`NaN` is not a score: use a number, inf or -inf."},
      {"huge", KeyEdit::ZsetAdd{text("m"), "1e999"}, ErrorKind::invalid_input, "`1e999` is not a score: use a number, inf or -inf."},
      {"bad escape", KeyEdit::SetAdd{RString{"\\x1", true}}, ErrorKind::invalid_input, "Escaped bytes are written as \\xNN."},
  };
  // Each edit is aimed at a key that does not exist. The table thus separates refusals over
  // missing data from those over malformed input, and both kinds must leave the database as it
  // was.
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    auto refused = write(text("nothing-here"), c.edit);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, c.kind);
    EXPECT_EQ(refused.error().message, c.message);
  }
  // The one key left is "s". A refused add that had still reached the server would have created
  // "nothing-here" and made it 2.
  EXPECT_EQ(*session->count_keys(kDb), 1u) << "no refusal created a key";

  // Spaces around a score are dropped and "-INF" is accepted in any case, while the word
  // "Infinity" was refused above.
  ASSERT_TRUE(write(text("z"), KeyEdit::ZsetAdd{text("m"), "  2.5 "}));
  ASSERT_TRUE(write(text("z"), KeyEdit::ZsetAdd{text("low"), "-INF"}));
  const auto z = std::get<KeyValue::Zset>(value(text("z")).value.value);
  EXPECT_EQ(z.members, (std::vector<KeyValue::ZsetMember>{{text("low"), "-inf"}, {text("m"), "2.5"}}));
  // Removes one of the two members so that "z" survives; the rename clash near the end needs that
  // name to be taken.
  ASSERT_TRUE(write(text("z"), KeyEdit::ZsetRemove{text("low")}));

  ASSERT_TRUE(write(text("set"), KeyEdit::SetAdd{text("a")}));
  // Adding a member that is already there is a success, not a refusal. The removal that follows
  // empties the set and so deletes the key, which frees its name for the rename below.
  ASSERT_TRUE(write(text("set"), KeyEdit::SetAdd{text("a")}));
  ASSERT_TRUE(write(text("set"), KeyEdit::SetRemove{text("a")}));

  ASSERT_TRUE(write(text("x"), KeyEdit::StreamAdd{{{text("f1"), text("v1")}, {text("f2"), text("v2")}}}));
  const auto stream = std::get<KeyValue::Stream>(value(text("x")).value.value);
  ASSERT_EQ(stream.entries.size(), 1u);
  EXPECT_EQ(stream.entries[0].fields, (std::vector<RStringPair>{{text("f1"), text("v1")}, {text("f2"), text("v2")}}));
  ASSERT_TRUE(write(text("x"), KeyEdit::StreamDelete{stream.entries[0].id}));

  // Lists: pushes, a set and a removal checked against what was seen.
  for (const char* v : {"b", "a", "a", "c"}) ASSERT_TRUE(write(text("l"), KeyEdit::ListPush{text(v), false}));
  // The flag picks the end: false appends, true prepends. The list is now head, b, a, a, c.
  ASSERT_TRUE(write(text("l"), KeyEdit::ListPush{text("head"), true}));
  ASSERT_TRUE(write(text("l"), KeyEdit::ListSet{0, text("HEAD"), text("head")}));
  // List edits carry an index and the value the user saw there. Index 3 holds the second "a", so
  // the check passes and HEAD, b, a, c remains.
  ASSERT_TRUE(write(text("l"), KeyEdit::ListRemove{3, text("a")}));
  auto list_texts = [&] {
    std::vector<std::string> out;
    // The page is named so that the list in the loop stays alive; iterating straight into the
    // temporary would leave a dangling reference.
    const ValuePage page = value(text("l"));
    for (const auto& item : std::get<KeyValue::List>(page.value.value).items) out.push_back(item.value.text);
    return out;
  };
  EXPECT_EQ(list_texts(), (std::vector<std::string>{"HEAD", "b", "a", "c"}));
  // Index 1 holds "b", not "not b", so the edit is refused as stale. An index past the end, tried
  // next, gets the same answer, because both mean that the user's view is out of date.
  auto stale = write(text("l"), KeyEdit::ListSet{1, text("B"), text("not b")});
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind, ErrorKind::constraint);
  EXPECT_EQ(stale.error().message, "The list changed. Reload.");
  auto past_end = write(text("l"), KeyEdit::ListRemove{10, text("a")});
  ASSERT_FALSE(past_end);
  EXPECT_EQ(past_end.error().message, "The list changed. Reload.");
  EXPECT_EQ(list_texts(), (std::vector<std::string>{"HEAD", "b", "a", "c"}));

  // Rename: onto a taken name, then free; delete.
  auto onto = write(text("l"), KeyEdit::Rename{text("set")});
  ASSERT_TRUE(onto) << "the empty set is gone, so the name is free: " << onto.error().message;
  auto clash = write(text("set"), KeyEdit::Rename{text("z")});
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().message, "A key named z already exists.");
  ASSERT_TRUE(write(text("set"), KeyEdit::Delete{}));
  EXPECT_FALSE(session->read_value({{kDb, text("set")}, std::nullopt, 1}));
}

TEST_F(KeyBrowserTest, AListEditRacedByAnotherClientChangesNothing) {
  run({"RPUSH", "race", "a", "b"});
  auto other = RedisSession::open(plain_request());
  // The second session is opened with the plain request, without this test's database in its
  // settings. Its command reaches the right list because query_value is given the database on each
  // call.
  ASSERT_TRUE(other);
  // Another client changes the element after the user saw it.
  ASSERT_TRUE((*other)->query_value(kDb, {"LSET", "race", "1", "changed"}));
  // The user saw "b" at index 1, but the element now reads "changed". Removing by index alone
  // would have deleted the other client's value.
  auto raced = write(text("race"), KeyEdit::ListRemove{1, text("b")});
  ASSERT_FALSE(raced);
  EXPECT_EQ(raced.error().message, "The list changed. Reload.");
  const auto items = std::get<KeyValue::List>(value(text("race")).value.value).items;
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1].value.text, "changed");
  // The next edit of the list works (a connection that failed its check is not reused).
  EXPECT_TRUE(write(text("race"), KeyEdit::ListSet{1, text("mine"), text("changed")}));
}

// This test is not in the database table, so it works on database 0. It does no harm there, as the
// edits are expected to be refused and the one accepted command is a read.
TEST_F(KeyBrowserTest, ReadOnlySessionRefusesEveryEdit) {
  auto request = plain_request();
  request.config.read_only = true;
  auto opened = RedisSession::open(request);
  ASSERT_TRUE(opened);
  // Each edit is wrapped in the variant type so that the braced list has a single element type;
  // bare edits of different types would not compile in this loop.
  for (KeyEdit::Variant edit : {KeyEdit::Variant{KeyEdit::Expire{std::nullopt}}, KeyEdit::Variant{KeyEdit::Delete{}},
                                KeyEdit::Variant{KeyEdit::SetString{text("v")}}}) {
    auto refused = (*opened)->write_key({{kDb, text("k")}, {edit}, false});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "This connection is read-only.");
  }
  auto console_write = (*opened)->run_console("SET k v", 0);
  ASSERT_FALSE(console_write);
  EXPECT_EQ(console_write.error().message, "This connection is read-only.");
  // The key need not exist: a nil reply is still a successful read, and it shows that the refusal
  // depends on the command and not on the console as a whole.
  EXPECT_TRUE((*opened)->run_console("GET k", 0));
}

TEST_F(KeyBrowserTest, ConsoleRunsOnTheEditorConnection) {
  auto select = session->run_console("SELECT 3", 0);
  ASSERT_TRUE(select) << select.error().message;
  EXPECT_EQ(select->database, 3u);
  EXPECT_EQ(select->text, "OK");
  // The argument is still 0, yet the command runs in database 3. SELECT stays in force for later
  // console calls, and the argument does not switch back.
  auto set = session->run_console("SET console:k 'two words'", 0);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->database, 3u);
  auto in3 = session->query_value(3, {"GET", "console:k"});
  ASSERT_TRUE(in3);
  EXPECT_EQ(in3->text, "two words");
  // TearDown empties the test's own database alone, so a key left in database 3 has to be deleted
  // by hand.
  ASSERT_TRUE(session->query_value(3, {"DEL", "console:k"}));

  auto unknown = session->run_console("NOSUCHCOMMAND x", 0);
  // A server error is a successful run whose output is flagged as an error. The result itself
  // fails when nothing could be run, as with the blank line below.
  ASSERT_TRUE(unknown);
  EXPECT_TRUE(unknown->error);
  EXPECT_TRUE(unknown->text.starts_with("(error) ERR ")) << unknown->text;
  auto empty = session->run_console("   ", 0);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "Type a command, e.g. GET key.");

  // MULTI, INCR and EXEC are separate calls, and a transaction belongs to one connection. QUEUED
  // and the final result of 1 appear only if the console keeps using the same one.
  ASSERT_TRUE(session->run_console("MULTI", 0));
  auto queued = session->run_console("INCR console:n", 0);
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->text, "QUEUED");
  auto exec = session->run_console("EXEC", 0);
  ASSERT_TRUE(exec);
  EXPECT_EQ(exec->text, "1) (integer) 1");
  ASSERT_TRUE(session->run_console("DEL console:n", 0));
  // Goes back to the database this test owns, so that the check after the cancelled command has a
  // known number to compare with.
  ASSERT_TRUE(session->run_console("SELECT 1", 0));

  // A blocked command is cancelled and the next one runs on the same database.
  std::optional<Result<ConsoleOutput>> waiting;
  std::thread runner([&] { waiting = session->run_console("BLPOP console:none 0", 0); });
  // BLPOP with timeout 0 waits without end. The pause gives the command time to reach the server,
  // so that there is something to cancel.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(session->cancel());
  runner.join();
  ASSERT_TRUE(waiting && !*waiting);
  EXPECT_EQ(waiting->error().kind, ErrorKind::cancelled);
  auto after = session->run_console("DBSIZE", 0);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->database, 1u);
}

// ru_maxrss is the process's highest resident size so far, in kilobytes on Linux. It does not fall
// when memory is freed, so a difference of two readings shows new growth beyond the earlier peak
// only.
long peak_rss_kb() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

TEST_F(KeyBrowserTest, LongStringsAreCutEverywhere) {
  // Probes the limit from both sides: a string of exactly 4 MiB is whole, and one byte more is
  // marked as cut with the first 4 MiB kept.
  const std::string exact(kStringReadLimit, 'a');
  run({"SET", "exact", exact});
  run({"SET", "longer", exact + "b"});
  const auto whole = std::get<KeyValue::String>(value(text("exact")).value.value);
  EXPECT_FALSE(whole.truncated);
  EXPECT_EQ(whole.value.text.size(), kStringReadLimit);
  const auto cut = std::get<KeyValue::String>(value(text("longer")).value.value);
  EXPECT_TRUE(cut.truncated);
  EXPECT_EQ(cut.value.text, exact);
  // The server builds the 100 MiB value itself under the name "huge:0", so the test need not hold
  // or send it. Doing so would raise the memory peak measured below.
  ASSERT_TRUE(session->query_value(kDb, {"DEBUG", "POPULATE", "1", "huge", "104857600"}));
  auto page = session->read_value({{kDb, text("huge:0")}, std::nullopt, 1});
  ASSERT_TRUE(page) << page.error().message;
  const auto& value = std::get<KeyValue::String>(page->value.value);
  EXPECT_TRUE(value.truncated);
  EXPECT_EQ(value.value.text.size(), kStringReadLimit);
  // The length is the server's full size, not that of the text kept, so a user can see how much
  // was left out.
  EXPECT_EQ(page->details.length, 104857600u);

  const long before = peak_rss_kb();
  auto console = session->run_console("GET huge:0", 0);
  ASSERT_TRUE(console) << console.error().message;
  EXPECT_LE(console->text.size(), kConsoleOutputLimit + 100);
  EXPECT_TRUE(console->text.ends_with("(output cut at 16 MiB; the reply had 104857600 bytes)"));
#if !defined(__SANITIZE_ADDRESS__)
  // The reader kept the head, not the 100 MB (the sanitizer's quarantine
  // of freed blocks would blur this).
  EXPECT_LT(peak_rss_kb() - before, 80 * 1024);
#else
  (void)before;
#endif
}

TEST_F(KeyBrowserTest, ExportHandsBatchesOfAThousand) {
  std::vector<std::size_t> batches;
  std::vector<ColumnMeta> columns;
  // Records the size of each batch and copies the column descriptions, because the span does not
  // own what it points to. Returning an empty result tells the export to go on.
  auto sink = [&](std::span<const ColumnMeta> cols, std::vector<CellRow>& rows) -> Result<void> {
    columns.assign(cols.begin(), cols.end());
    batches.push_back(rows.size());
    return {};
  };
  ScanRequest request;
  request.database = kDb;
  request.count = 1000;
  auto empty = session->export_keys(request, sink);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, 0u);
  // An export without keys still calls the sink once, with zero rows. That call is how the
  // receiver learns the columns and can write a header.
  EXPECT_EQ(batches, (std::vector<std::size_t>{0}));
  ASSERT_EQ(columns.size(), 3u);
  EXPECT_EQ(columns[2].name, "ttl_ms");
  EXPECT_TRUE(columns[2].numeric);

  ASSERT_TRUE(session->query_value(kDb, {"DEBUG", "POPULATE", "2500", "e"}));
  // Drops the 0 recorded by the empty export, which would otherwise lead the list of sizes.
  batches.clear();
  auto all = session->export_keys(request, sink);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, 2500u);
  // 2500 keys arrive as two full batches and the remaining 500. SCAN steps may return more or
  // fewer keys than asked, so exact thousands show that rows are regrouped before they are handed
  // on.
  EXPECT_EQ(batches, (std::vector<std::size_t>{1000, 1000, 500}));
}

}  // namespace
}  // namespace cv::redis
