// Each value the key browser shows, written back through the edit the
// browser sends for it (the shown text as plain text, the field, member and
// expected element as they were read), leaves the key as it was: judged by
// redis-cli, bytes, score and encoding alike.
#include <cstdio>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "engines/redis/keys.hpp"
#include "engines/redis/redis_test_env.hpp"
#include "engines/redis/session.hpp"

namespace cv::redis {
namespace {

// A database no other Redis test empties or fills (the monitor test
// keeps its keys in 9 while this one runs beside it).
constexpr std::uint32_t kDb = 2;

RString plain(std::string s) { return RString{std::move(s), false}; }

// Look-alike texts, 'NULL', empty, unicode, control bytes, 64-bit ends and
// past 2^53, numbers the server stores as integers, and bytes that are no
// UTF-8 (shown escaped, read-only in the browser).
const std::vector<std::string>& edge_values() {
  static const std::vector<std::string> values = {
      "12345678901234567890", "NULL", "", "h\xc3\xa9llo \xe2\x98\x83 \xf0\x9d\x84\x9e", "\\x00ff", "\\\\",
      "  5 ", "0x10", "123", "-0", "007", "9223372036854775807", "-9223372036854775808",
      "9223372036854775808", "9007199254740993", "1e300", "inf", "nan", "a\r\nb", "\t", "line\nline",
      std::string("a\0b", 3), "\x7f", "\xff\x00", "\xc3", " ", "true", "{\"a\":1}"};
  return values;
}

// Scores at the double's ends, its smallest steps, -0 and past 2^53.
const std::vector<std::string>& edge_scores() {
  static const std::vector<std::string> scores = {
      "0.1", "1e300", "5e-324", "-0", "9007199254740993", "inf", "-inf", "1.7976931348623157e308",
      "-1.7976931348623157e308", "2.2250738585072014e-308", "123456789.123456789", "-1e-10", "3", "1e16"};
  return scores;
}

class KeyWriteBack : public ::testing::Test {
 protected:
  void SetUp() override {
    CV_REQUIRE_REDIS();
    auto request = testing::plain_request();
    request.config.database = std::to_string(kDb);
    auto opened = RedisSession::open(request);
    ASSERT_TRUE(opened) << opened.error().message;
    session = *opened;
    ASSERT_TRUE(session->query_value(kDb, {"FLUSHDB"}));
  }
  void TearDown() override {
    if (session) (void)session->query_value(kDb, {"FLUSHDB"});
  }
  void run(const Words& words) {
    auto reply = session->query_value(kDb, words);
    ASSERT_TRUE(reply) << reply.error().message;
  }
  ValuePage value(const std::string& key) {
    auto page = session->read_value({{kDb, plain(key)}, std::nullopt, 1000});
    EXPECT_TRUE(page) << page.error().message;
    return page ? *page : ValuePage{};
  }
  Result<void> write(const std::string& key, KeyEdit::Variant edit) {
    return session->write_key({{kDb, plain(key)}, {std::move(edit)}, false});
  }

  // The key as redis-cli prints it: type, encoding and the whole value,
  // every byte quoted.
  static std::string cli(const std::string& key) {
    const char* host = std::getenv("CV_REDIS_HOST");
    const std::string base = fmt::format("redis-cli -h {} -p {} -n {} --no-raw ", host ? host : "127.0.0.1",
                                         std::getenv("CV_REDIS_PORT"), kDb);
    auto capture = [](const std::string& command) {
      std::string out;
      FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
      if (pipe == nullptr) return std::string("popen failed");
      char buffer[4096];
      for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
      ::pclose(pipe);
      return out;
    };
    const std::string type = capture(base + "TYPE " + key);
    std::string read;
    if (type.starts_with("string")) read = "GET " + key;
    if (type.starts_with("hash")) read = "HGETALL " + key;
    if (type.starts_with("list")) read = "LRANGE " + key + " 0 -1";
    if (type.starts_with("zset")) read = "ZRANGE " + key + " 0 -1 WITHSCORES";
    if (type.starts_with("set")) read = "SMEMBERS " + key;
    return type + capture(base + "OBJECT ENCODING " + key) + (read.empty() ? "" : capture(base + read));
  }

  std::shared_ptr<RedisSession> session;
};

TEST_F(KeyWriteBack, EachShownValueWrittenBackLeavesTheKeyAsItWas) {
  const std::vector<std::string>& values = edge_values();
  // One string key per value; one hash, list and set holding them all.
  Words hset{"HSET", "h"};
  Words rpush{"RPUSH", "l"};
  for (std::size_t i = 0; i < values.size(); ++i) {
    run({"SET", fmt::format("s{}", i), values[i]});
    hset.push_back(values[i]);
    hset.push_back(values[(i + 1) % values.size()]);
    rpush.push_back(values[i]);
  }
  run(hset);
  run(rpush);
  Words zadd{"ZADD", "z"};
  for (std::size_t i = 0; i < edge_scores().size(); ++i) {
    zadd.push_back(edge_scores()[i]);
    zadd.push_back(values[i]);
  }
  run(zadd);
  run({"PEXPIRE", "s0", "600000"});

  std::map<std::string, std::string> before;
  std::vector<std::string> keys = {"h", "l", "z"};
  for (std::size_t i = 0; i < values.size(); ++i) keys.push_back(fmt::format("s{}", i));
  for (const std::string& key : keys) before[key] = cli(key);

  std::size_t written = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::string key = fmt::format("s{}", i);
    SCOPED_TRACE(key);
    const ValuePage page = value(key);
    const auto& shown = std::get<KeyValue::String>(page.value.value);
    // What the browser cannot edit must at least be shown whole.
    EXPECT_EQ(rstring_to_bytes(shown.value).value_or("?"), values[i]);
    if (shown.value.binary || shown.truncated) continue;
    ASSERT_TRUE(write(key, KeyEdit::SetString{plain(shown.value.text)}));
    ++written;
  }
  const ValuePage page_h = value("h");
  for (const auto& e : std::get<KeyValue::Hash>(page_h.value.value).entries) {
    SCOPED_TRACE(e.field.text);
    if (e.value.binary) continue;
    ASSERT_TRUE(write("h", KeyEdit::HashSet{e.field, plain(e.value.text)}));
    ++written;
  }
  const ValuePage page_l = value("l");
  for (const auto& item : std::get<KeyValue::List>(page_l.value.value).items) {
    SCOPED_TRACE(item.index);
    if (item.value.binary) continue;
    ASSERT_TRUE(write("l", KeyEdit::ListSet{item.index, plain(item.value.text), item.value}));
    ++written;
  }
  const ValuePage page_z = value("z");
  for (const auto& m : std::get<KeyValue::Zset>(page_z.value.value).members) {
    SCOPED_TRACE(m.score);
    auto saved = write("z", KeyEdit::ZsetAdd{m.member, m.score});
    EXPECT_TRUE(saved) << saved.error().message;
    ++written;
  }
  EXPECT_GT(written, 3 * values.size());
  for (const std::string& key : keys) EXPECT_EQ(cli(key), before[key]) << key;
  auto ttl = session->query_value(kDb, {"PTTL", "s0"});
  ASSERT_TRUE(ttl);
  EXPECT_GT(ttl->integer, 0) << "an edit keeps the time to live";
}

}  // namespace
}  // namespace cv::redis
