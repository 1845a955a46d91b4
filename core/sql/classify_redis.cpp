// Classification of key-store command lines: the command word, and for a
// few commands the subcommand, against fixed lists of reading, server and
// data-clearing commands.
#include <algorithm>
#include <array>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "core/sql/classify.hpp"
#include "core/sql/command_line.hpp"
#include "core/text.hpp"

namespace cv {
namespace {

constexpr std::optional<DestructiveReason> kNone = std::nullopt;

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

struct Subcommands {
  std::string_view command;
  std::initializer_list<std::string_view> subs;
};

bool has_subcommand(std::initializer_list<Subcommands> table, std::string_view cmd,
                    std::string_view sub) {
  for (const Subcommands& row : table) {
    if (row.command != cmd) continue;
    for (std::string_view s : row.subs) {
      if (s == sub) return true;
    }
  }
  return false;
}

bool is_server_command(std::string_view cmd, std::string_view sub) {
  static constexpr std::array<std::string_view, 9> kAlways = {"SAVE",      "DEBUG",    "SWAPDB",
                                                              "MONITOR",   "MIGRATE",  "SLAVEOF",
                                                              "REPLICAOF", "SHUTDOWN", "FAILOVER"};
  if (listed(kAlways, cmd)) return true;
  return has_subcommand(
      {{"ACL", {"LOAD", "DELUSER", "SETUSER"}},
       {"CONFIG", {"SET", "REWRITE", "RESETSTAT"}},
       {"SCRIPT", {"FLUSH", "DELETE", "KILL"}},
       {"FUNCTION", {"FLUSH", "DELETE", "KILL"}},
       {"CLIENT", {"KILL", "PAUSE"}},
       {"MODULE", {"LOAD", "UNLOAD"}},
       {"CLUSTER", {"RESET", "FORGET", "SETSLOT", "FAILOVER", "DELSLOTS", "FLUSHSLOTS"}}},
      cmd, sub);
}

bool is_read_subcommand(std::string_view cmd, std::string_view sub) {
  return has_subcommand({{"ACL", {"CAT", "LOG", "LIST", "USERS", "WHOAMI", "GETUSER"}},
                         {"CONFIG", {"GET"}},
                         {"CLIENT",
                          {"ID", "LIST", "INFO", "GETNAME", "SETNAME", "GETREDIR", "NO-EVICT",
                           "NO-TOUCH", "TRACKINGINFO"}},
                         {"SCRIPT", {"EXISTS"}},
                         {"MODULE", {"LIST"}},
                         {"CLUSTER",
                          {"INFO", "MYID", "NODES", "SLOTS", "SHARDS", "KEYSLOT", "GETKEYSINSLOT",
                           "COUNTKEYSINSLOT"}},
                         {"FUNCTION", {"LIST", "DUMP", "STATS"}}},
                        cmd, sub);
}

std::optional<StatementKind> attached_kind(std::string_view cmd) {
  static constexpr std::array<std::string_view, 14> kDeletes = {
      "DEL",  "UNLINK", "GETDEL", "HDEL", "SREM", "ZREM",    "LREM",
      "XDEL", "XTRIM",  "LPOP",   "RPOP", "SPOP", "ZPOPMIN", "ZPOPMAX"};
  static constexpr std::array<std::string_view, 15> kInserts = {
      "SET",    "SETNX", "SETEX", "PSETEX", "MSET", "MSETNX", "APPEND", "HSET",
      "HSETNX", "HMSET", "SADD",  "ZADD",   "XADD", "LPUSH",  "RPUSH"};
  if (listed(kDeletes, cmd)) return StatementKind::delete_;
  if (listed(kInserts, cmd)) return StatementKind::insert;
  if (cmd == "SELECT") return StatementKind::use;
  return std::nullopt;
}

constexpr std::array<std::string_view, 121> kReadCommands = {
    "GET",         "MGET",           "GETRANGE",      "SUBSTR",
    "STRLEN",      "EXISTS",         "TYPE",          "TTL",
    "PTTL",        "EXPIRETIME",     "PEXPIRETIME",   "SCAN",
    "HSCAN",       "SSCAN",          "ZSCAN",         "RANDOMKEY",
    "DBSIZE",      "HGET",           "HMGET",         "HGETALL",
    "HKEYS",       "HVALS",          "HLEN",          "HEXISTS",
    "HSTRLEN",     "HRANDFIELD",     "HTTL",          "HPTTL",
    "LRANGE",      "LLEN",           "LINDEX",        "LPOS",
    "SMEMBERS",    "SISMEMBER",      "SMISMEMBER",    "SCARD",
    "SRANDMEMBER", "SINTER",         "SUNION",        "SDIFF",
    "SINTERCARD",  "ZRANGE",         "ZRANGEBYSCORE", "ZREVRANGEBYSCORE",
    "ZRANGEBYLEX", "ZREVRANGEBYLEX", "ZREVRANGE",     "ZCARD",
    "ZSCORE",      "ZMSCORE",        "ZRANK",         "ZREVRANK",
    "ZCOUNT",      "ZLEXCOUNT",      "ZRANDMEMBER",   "ZINTER",
    "ZUNION",      "ZDIFF",          "ZINTERCARD",    "XRANGE",
    "XREVRANGE",   "XLEN",           "XREAD",         "XINFO",
    "XPENDING",    "BITCOUNT",       "BITPOS",        "GETBIT",
    "BITFIELD_RO", "PFCOUNT",        "GEOPOS",        "GEODIST",
    "GEOHASH",     "GEOSEARCH",      "GEORADIUS_RO",  "GEORADIUSBYMEMBER_RO",
    "LCS",         "DUMP",           "OBJECT",        "MEMORY",
    "INFO",        "PING",           "ECHO",          "TIME",
    "LASTSAVE",    "ROLE",           "COMMAND",       "LOLWUT",
    "HELLO",       "SELECT",         "AUTH",          "SLOWLOG",
    "LATENCY",     "PUBSUB",         "WAIT",          "WAITAOF",
    "QUIT",        "RESET",          "READONLY",      "READWRITE",
    "TOUCH",       "SORT_RO",        "EVAL_RO",       "EVALSHA_RO",
    "FCALL_RO",    "JSON.GET",       "JSON.MGET",     "JSON.TYPE",
    "JSON.STRLEN", "JSON.ARRLEN",    "JSON.OBJKEYS",  "JSON.OBJLEN",
    "TS.GET",      "TS.MGET",        "TS.RANGE",      "TS.REVRANGE",
    "TS.INFO",     "FT.SEARCH",      "FT.AGGREGATE",  "FT.INFO",
    "FT._LIST"};

}  // namespace

StatementClass classify_redis(std::string_view script, std::span<const Token> tokens) {
  if (tokens.empty()) return StatementClass{true, StatementKind::other, kNone};
  const std::string_view line =
      script.substr(tokens.front().start, tokens.back().end - tokens.front().start);
  const Result<std::vector<std::string>> words = split_command_words(line);
  if (!words || words->empty()) return StatementClass{true, StatementKind::other, kNone};
  const std::string cmd = sql_text::ascii_upper((*words)[0]);
  const std::string sub = words->size() > 1 ? sql_text::ascii_upper((*words)[1]) : std::string();

  if (cmd == "FLUSHDB" || cmd == "FLUSHALL") {
    return StatementClass{true, StatementKind::other, DestructiveReason::flush_data};
  }
  if (is_server_command(cmd, sub))
    return StatementClass{true, StatementKind::other, DestructiveReason::server_command};
  if (cmd == "KEYS")
    return StatementClass{false, StatementKind::select, DestructiveReason::blocking_keys};
  if (cmd == "MULTI" || cmd == "EXEC" || cmd == "DISCARD" || cmd == "WATCH" || cmd == "UNWATCH") {
    return StatementClass{false, StatementKind::transaction, kNone};
  }
  const std::optional<StatementKind> kind = attached_kind(cmd);
  if (listed(kReadCommands, cmd))
    return StatementClass{false, kind.value_or(StatementKind::select), kNone};
  if (is_read_subcommand(cmd, sub)) return StatementClass{false, StatementKind::select, kNone};
  return StatementClass{true, kind.value_or(StatementKind::other), kNone};
}

}  // namespace cv
