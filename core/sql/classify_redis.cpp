// Classification of key-store command lines: the command word, and for a
// few commands the subcommand, against fixed lists of reading, server and
// data-clearing commands.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <openssl/evp.h>

#include <mutex>
#include <unordered_map>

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

// How deep scripts are read (a script's call is itself never a script).
constexpr int kMaxScriptDepth = 2;

// What a script's KEYS and ARGV hold, where the command gives them.
struct ScriptArguments {
  std::vector<std::string> keys;
  std::vector<std::string> argv;
};

// The script a command sends: EVAL and EVAL_RO's first argument, SCRIPT
// LOAD's and FUNCTION LOAD's code.
std::optional<std::string_view> script_of(const std::string& cmd, const std::string& sub,
                                          const std::vector<std::string>& words) {
  if ((cmd == "EVAL" || cmd == "EVAL_RO") && words.size() > 1) return words[1];
  if (cmd == "SCRIPT" && sub == "LOAD" && words.size() > 2) return words[2];
  if (cmd == "FUNCTION" && sub == "LOAD" && words.size() > 2) return words.back();
  return std::nullopt;
}

// --- Scripts sent with the line ---------------------------------------------

// The Lua string literal at `i` of `code` ('...', "..." or [[...]], [=[...]=]),
// its content with escapes read loosely (a backslash keeps the next byte);
// none when there is no closed literal there, and `open_to_end` set when one opens
// there and never closes. `i` ends past it.
std::optional<std::string> lua_string(std::string_view code, std::size_t& i, bool& open_to_end) {
  if (i >= code.size()) return std::nullopt;
  const char open = code[i];
  if (open == '\'' || open == '"') {
    std::string out;
    for (std::size_t j = i + 1; j < code.size(); ++j) {
      if (code[j] == '\\' && j + 1 < code.size()) {
        out += code[++j];
      } else if (code[j] == open) {
        i = j + 1;
        return out;
      } else {
        out += code[j];
      }
    }
    open_to_end = true;
    return std::nullopt;
  }
  if (open != '[') return std::nullopt;
  std::size_t j = i + 1;
  while (j < code.size() && code[j] == '=') ++j;
  if (j >= code.size() || code[j] != '[') return std::nullopt;
  const std::string close = "]" + std::string(j - i - 1, '=') + "]";
  const std::size_t end = code.find(close, j + 1);
  if (end == std::string_view::npos) {
    open_to_end = true;
    return std::nullopt;
  }
  i = end + close.size();
  return std::string(code.substr(j + 1, end - j - 1));
}

void skip_lua_space(std::string_view code, std::size_t& i) {
  while (i < code.size() && (code[i] == ' ' || code[i] == '\t' || code[i] == '\n' ||
                             code[i] == '\r')) {
    ++i;
  }
}

StatementClass classify_words(const std::vector<std::string>& words, int depth);

bool is_lua_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The arguments of the call whose "(" is at `open`, split at the commas of
// its own level (strings and inner brackets read over); empty when it
// never closes.
std::vector<std::string_view> lua_arguments(std::string_view code, std::size_t open) {
  std::vector<std::string_view> out;
  int level = 0;
  std::size_t start = open + 1;
  for (std::size_t j = open; j < code.size();) {
    const char c = code[j];
    if (c == '\'' || c == '"' || (c == '[' && j + 1 < code.size() && (code[j + 1] == '[' || code[j + 1] == '='))) {
      bool open_to_end = false;
      const std::size_t before = j;
      if (lua_string(code, j, open_to_end)) continue;
      if (open_to_end) return {};
      j = before + 1;
      if (c == '[') ++level;
      continue;
    }
    if (c == '(' || c == '{' || c == '[') ++level;
    if (c == ')' || c == '}' || c == ']') {
      if (--level == 0) {
        out.push_back(code.substr(start, j - start));
        return out;
      }
    }
    if (c == ',' && level == 1) {
      out.push_back(code.substr(start, j - start));
      start = j + 1;
    }
    ++j;
  }
  return {};
}

// A key argument the caller gave: a literal, KEYS[n] or ARGV[n], or all of
// them unpacked.
bool given_key(std::string_view arg) {
  while (!arg.empty() && (arg.front() == ' ' || arg.front() == '\t' || arg.front() == '\n')) arg.remove_prefix(1);
  while (!arg.empty() && (arg.back() == ' ' || arg.back() == '\t' || arg.back() == '\n')) arg.remove_suffix(1);
  if (arg.empty()) return false;
  std::size_t i = 0;
  bool open_to_end = false;
  if (lua_string(arg, i, open_to_end) && i == arg.size()) return true;
  for (std::string_view table : {"KEYS", "ARGV"}) {
    if (arg == "unpack(" + std::string(table) + ")" || arg == "table.unpack(" + std::string(table) + ")") return true;
    if (!arg.starts_with(table) || arg.size() < table.size() + 3) continue;
    const std::string_view rest = arg.substr(table.size());
    if (rest.front() != '[' || rest.back() != ']') continue;
    const std::string_view index = rest.substr(1, rest.size() - 2);
    if (!index.empty() && index.find_first_not_of("0123456789") == std::string_view::npos) return true;
  }
  return false;
}

// Where `redis` (or `server`) is reached otherwise than through one of
// its fields: the table handed on (local r = redis) or indexed
// (redis['call']), so that its call is made under another name. Strings
// and comments are read over.
bool reaches_redis_otherwise(std::string_view code) {
  for (std::size_t i = 0; i < code.size();) {
    const char c = code[i];
    if (c == '\'' || c == '"' || c == '[') {
      bool open_to_end = false;
      const std::size_t before = i;
      if (lua_string(code, i, open_to_end)) continue;
      if (open_to_end) return false;
      i = before + 1;
      continue;
    }
    if (c == '-' && i + 1 < code.size() && code[i + 1] == '-') {
      std::size_t j = i + 2;
      bool open_to_end = false;
      if (j < code.size() && code[j] == '[' && lua_string(code, j, open_to_end)) {
        i = j;
        continue;
      }
      const std::size_t line = code.find('\n', i);
      i = line == std::string_view::npos ? code.size() : line + 1;
      continue;
    }
    if (!is_lua_name_char(c)) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < code.size() && is_lua_name_char(code[end])) ++end;
    const std::string_view name = code.substr(i, end - i);
    const bool field = i > 0 && code[i - 1] == '.';
    i = end;
    if (field || (name != "redis" && name != "server")) continue;
    std::size_t j = end;
    skip_lua_space(code, j);
    if (j >= code.size() || code[j] != '.') return true;
  }
  return false;
}

// --- Scripts read as Lua tokens ---------------------------------------------

struct LuaToken {
  enum class Kind : std::uint8_t { name, string, number, symbol };
  Kind kind;
  std::string text;      // a string's content, as written between its quotes
  bool escaped = false;  // a string holding a backslash escape
};

// The tokens of `code`, comments dropped; none when a string or comment
// never closes (what follows cannot be told apart from code).
std::optional<std::vector<LuaToken>> lua_tokens(std::string_view code) {
  std::vector<LuaToken> out;
  std::size_t i = 0;
  const auto long_bracket = [&](std::size_t at) -> std::optional<std::pair<std::string, std::size_t>> {
    if (at >= code.size() || code[at] != '[') return std::nullopt;
    std::size_t j = at + 1;
    while (j < code.size() && code[j] == '=') ++j;
    if (j >= code.size() || code[j] != '[') return std::nullopt;
    const std::string close = "]" + std::string(j - at - 1, '=') + "]";
    const std::size_t end = code.find(close, j + 1);
    if (end == std::string_view::npos) return std::pair{std::string(), std::string_view::npos};
    return std::pair{std::string(code.substr(j + 1, end - j - 1)), end + close.size()};
  };
  while (i < code.size()) {
    const char c = code[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      ++i;
      continue;
    }
    if (c == '-' && i + 1 < code.size() && code[i + 1] == '-') {
      if (auto block = long_bracket(i + 2)) {
        if (block->second == std::string_view::npos) return std::nullopt;
        i = block->second;
        continue;
      }
      const std::size_t line = code.find('\n', i);
      i = line == std::string_view::npos ? code.size() : line + 1;
      continue;
    }
    if (c == '\'' || c == '"') {
      LuaToken token{LuaToken::Kind::string, {}};
      std::size_t j = i + 1;
      for (; j < code.size() && code[j] != c; ++j) {
        if (code[j] == '\\' && j + 1 < code.size()) {
          token.escaped = true;
          token.text += code[++j];
          continue;
        }
        if (code[j] == '\n') return std::nullopt;
        token.text += code[j];
      }
      if (j >= code.size()) return std::nullopt;
      out.push_back(std::move(token));
      i = j + 1;
      continue;
    }
    if (auto block = long_bracket(i)) {
      if (block->second == std::string_view::npos) return std::nullopt;
      out.push_back({LuaToken::Kind::string, std::move(block->first)});
      i = block->second;
      continue;
    }
    if (is_lua_name_char(c)) {
      std::size_t j = i;
      const bool digit = c >= '0' && c <= '9';
      while (j < code.size() && (is_lua_name_char(code[j]) || (digit && code[j] == '.'))) ++j;
      out.push_back({digit ? LuaToken::Kind::number : LuaToken::Kind::name, std::string(code.substr(i, j - i))});
      i = j;
      continue;
    }
    out.push_back({LuaToken::Kind::symbol, std::string(1, c)});
    ++i;
  }
  return out;
}

bool lua_symbol(const std::vector<LuaToken>& t, std::size_t i, char c) {
  return i < t.size() && t[i].kind == LuaToken::Kind::symbol && t[i].text.size() == 1 && t[i].text[0] == c;
}
bool lua_name(const std::vector<LuaToken>& t, std::size_t i, std::string_view name) {
  return i < t.size() && t[i].kind == LuaToken::Kind::name && t[i].text == name;
}

// An argument [b, e) the caller gave or the script wrote out: a literal,
// KEYS[n] or ARGV[n], or all of them unpacked.
bool lua_given(const std::vector<LuaToken>& t, std::size_t b, std::size_t e) {
  if (e - b == 1) return t[b].kind == LuaToken::Kind::string || t[b].kind == LuaToken::Kind::number;
  const auto table = [&](std::size_t i) { return lua_name(t, i, "KEYS") || lua_name(t, i, "ARGV"); };
  if (e - b == 4 && table(b) && lua_symbol(t, b + 1, '[') && t[b + 2].kind == LuaToken::Kind::number &&
      lua_symbol(t, b + 3, ']')) {
    return true;
  }
  if (e - b == 4 && lua_name(t, b, "unpack") && lua_symbol(t, b + 1, '(') && table(b + 2) && lua_symbol(t, b + 3, ')')) {
    return true;
  }
  return e - b == 6 && lua_name(t, b, "table") && lua_symbol(t, b + 1, '.') && lua_name(t, b + 2, "unpack") &&
         lua_symbol(t, b + 3, '(') && table(b + 4) && lua_symbol(t, b + 5, ')');
}

// Commands whose first argument is the one key they change; the rest are
// values.
bool changes_first_key_only(std::string_view cmd) {
  static constexpr std::string_view kFirstKey[] = {
      "SET",     "SETNX",     "SETEX",          "PSETEX",           "APPEND",          "INCR",
      "INCRBY",  "INCRBYFLOAT", "DECR",         "DECRBY",           "GETSET",          "GETEX",
      "GETDEL",  "SETRANGE",  "SETBIT",         "HSET",             "HSETNX",          "HMSET",
      "HINCRBY", "HINCRBYFLOAT", "HDEL",        "LPUSH",            "RPUSH",           "LPUSHX",
      "RPUSHX",  "LPOP",      "RPOP",           "LSET",             "LINSERT",         "LREM",
      "LTRIM",   "SADD",      "SREM",           "SPOP",             "ZADD",            "ZINCRBY",
      "ZREM",    "ZPOPMIN",   "ZPOPMAX",        "ZREMRANGEBYSCORE", "ZREMRANGEBYRANK", "ZREMRANGEBYLEX",
      "XADD",    "XDEL",      "XTRIM",          "XACK",             "PFADD",           "EXPIRE",
      "PEXPIRE", "EXPIREAT",  "PEXPIREAT",      "PERSIST",          "HEXPIRE",         "HPEXPIRE",
      "JSON.SET", "JSON.DEL", "TS.ADD",         "BITFIELD"};
  return std::find(std::begin(kFirstKey), std::end(kFirstKey), cmd) != std::end(kFirstKey);
}

// Fields of the script's server table that only read, log or answer.
bool harmless_field(std::string_view field) {
  static constexpr std::string_view kFields[] = {
      "log",         "sha1hex",         "error_reply", "status_reply",     "setresp",       "set_repl",
      "breakpoint",  "debug",           "acl_check_cmd", "register_function", "REDIS_VERSION", "REDIS_VERSION_NUM"};
  return std::find(std::begin(kFields), std::end(kFields), field) != std::end(kFields) || field.starts_with("LOG_") || field.starts_with("REPL_") ||
         field == "replicate_commands";
}

// The most destructive reason among what a script does, read as Lua: every
// call of the server must name its command with a plain literal, and every
// command that is not a read must change only keys the caller gave or the
// script wrote out. Anything else the script could reach the server through
// (the globals table, loading code, the server table handed on) cannot be
// read.
std::optional<DestructiveReason> lua_script_destructive(std::string_view code, int depth,
                                                        const ScriptArguments& given, const auto& note_reason) {
  const std::optional<std::vector<LuaToken>> tokens = lua_tokens(code);
  if (!tokens) return DestructiveReason::unread_script;
  const std::vector<LuaToken>& t = *tokens;
  static constexpr std::string_view kReaching[] = {
      "_G",   "_ENV",     "rawget",   "rawset", "getfenv", "setfenv", "load",
      "loadstring", "dofile", "loadfile", "require", "debug", "module", "package"};
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i].kind != LuaToken::Kind::name) continue;
    if (i > 0 && (lua_symbol(t, i - 1, '.') || lua_symbol(t, i - 1, ':'))) continue;
    if (std::find(std::begin(kReaching), std::end(kReaching), t[i].text) != std::end(kReaching)) {
      return DestructiveReason::unread_script;
    }
    if (t[i].text != "redis" && t[i].text != "server") continue;
    if (!lua_symbol(t, i + 1, '.') || i + 2 >= t.size() || t[i + 2].kind != LuaToken::Kind::name) {
      return DestructiveReason::unread_script;
    }
    const std::string& field = t[i + 2].text;
    if (field != "call" && field != "pcall") {
      // A field this reading does not know, called: what it does is not seen.
      const bool called = lua_symbol(t, i + 3, '(') || (i + 3 < t.size() && t[i + 3].kind == LuaToken::Kind::string);
      if (called && !harmless_field(field)) return DestructiveReason::unread_script;
      continue;
    }
    // The arguments: one string written after the function, or a list.
    std::vector<std::pair<std::size_t, std::size_t>> args;
    std::size_t k = i + 3;
    if (k < t.size() && t[k].kind == LuaToken::Kind::string) {
      args.emplace_back(k, k + 1);
    } else if (lua_symbol(t, k, '(')) {
      int level = 0;
      std::size_t start = k + 1;
      std::size_t j = k;
      for (; j < t.size(); ++j) {
        if (lua_symbol(t, j, '(') || lua_symbol(t, j, '{') || lua_symbol(t, j, '[')) ++level;
        if (lua_symbol(t, j, ')') || lua_symbol(t, j, '}') || lua_symbol(t, j, ']')) {
          if (--level == 0) break;
        }
        if (level == 1 && lua_symbol(t, j, ',')) {
          args.emplace_back(start, j);
          start = j + 1;
        }
      }
      if (j >= t.size()) return DestructiveReason::unread_script;
      if (j > start || !args.empty()) args.emplace_back(start, j);
    } else {
      return DestructiveReason::unread_script;
    }
    for (const auto& [b, e] : args) {
      if (b >= e) return DestructiveReason::unread_script;
    }
    if (args.empty() || args[0].second - args[0].first != 1 || t[args[0].first].kind != LuaToken::Kind::string ||
        t[args[0].first].escaped) {
      return DestructiveReason::unread_script;
    }
    std::vector<std::string> words = {t[args[0].first].text};
    if (args.size() > 1 && args[1].second - args[1].first == 1 && t[args[1].first].kind == LuaToken::Kind::string) {
      words.push_back(t[args[1].first].text);
    }
    const std::string cmd = sql_text::ascii_upper(words[0]);
    const std::string sub = words.size() > 1 ? sql_text::ascii_upper(words[1]) : std::string();
    note_reason(classify_words(words, depth + 1).destructive);
    // The call as the server gets it, where every argument is written out or
    // is one the caller gave: judged whole (a count, an expiry, the key's
    // type), as the command typed alone is.
    std::vector<std::string> sent = {t[args[0].first].text};
    for (std::size_t a = 1; a < args.size(); ++a) {
      const auto [b, e] = args[a];
      if (e - b == 1 && (t[b].kind == LuaToken::Kind::string || t[b].kind == LuaToken::Kind::number)) {
        sent.push_back(t[b].text);
        continue;
      }
      const bool keys = lua_name(t, b, "KEYS");
      if (e - b == 4 && (keys || lua_name(t, b, "ARGV")) && lua_symbol(t, b + 1, '[') &&
          t[b + 2].kind == LuaToken::Kind::number && lua_symbol(t, b + 3, ']')) {
        const std::size_t n = static_cast<std::size_t>(std::strtoul(t[b + 2].text.c_str(), nullptr, 10));
        const std::vector<std::string>& from = keys ? given.keys : given.argv;
        if (n >= 1 && n <= from.size()) {
          sent.push_back(from[n - 1]);
          continue;
        }
      }
      sent.clear();
      break;
    }
    if (sent.size() == args.size() && sent.size() > 1) note_reason(classify_words(sent, depth + 1).destructive);
    if (listed(kReadCommands, cmd) || is_read_subcommand(cmd, sub)) continue;
    const std::size_t last = changes_first_key_only(cmd) ? std::min<std::size_t>(args.size(), 2) : args.size();
    for (std::size_t a = 1; a < last; ++a) {
      if (!lua_given(t, args[a].first, args[a].second)) {
        note_reason(DestructiveReason::computed_keys);
        break;
      }
    }
  }
  return std::nullopt;
}

// The most destructive reason among the commands a script calls by name
// (redis.call / redis.pcall, also server.call, with the command and its
// subcommand written as strings): a flush before a server command before a
// command named through a value (an argument, a variable, a concatenation,
// the call function handed on), which cannot be read, before KEYS.
std::optional<DestructiveReason> script_destructive(std::string_view code, int depth, const ScriptArguments& given) {
  std::optional<DestructiveReason> worst;
  const auto rank = [](std::optional<DestructiveReason> r) {
    if (!r) return 0;
    switch (*r) {
      case DestructiveReason::flush_data:
        return 4;
      case DestructiveReason::server_command:
        return 3;
      case DestructiveReason::unread_script:
      case DestructiveReason::computed_keys:
        return 2;
      default:
        return 1;
    }
  };
  const auto note = [&](std::optional<DestructiveReason> reason) {
    if (rank(reason) > rank(worst)) worst = reason;
  };
  std::size_t i = 0;
  while ((i = code.find("call", i)) != std::string_view::npos) {
    std::size_t start = i;
    i += 4;
    if (start >= 1 && code[start - 1] == 'p') --start;
    if (start < 1 || code[start - 1] != '.') continue;
    const std::string_view object = code.substr(0, start - 1);
    if (!object.ends_with("redis") && !object.ends_with("server")) continue;
    // A longer name (redis.callers) is another field.
    if (i < code.size() && is_lua_name_char(code[i])) continue;
    std::size_t j = i;
    skip_lua_space(code, j);
    std::vector<std::string> words;
    // A literal that never closes takes the rest of the script: no call
    // after it is read, and none is looked for (each look would read to the
    // end again).
    bool open_to_end = false;
    if (j < code.size() && (code[j] == '\'' || code[j] == '"' || code[j] == '[')) {
      // Lua calls with one string written right after the function.
      if (std::optional<std::string> word = lua_string(code, j, open_to_end)) {
        words.push_back(std::move(*word));
      }
    } else if (j >= code.size() || code[j] != '(') {
      // The call function itself handed on (pcall(redis.call, ...)).
      note(DestructiveReason::unread_script);
      continue;
    } else {
      const std::size_t open = j;
      ++j;
      // Where the command's name ends: it is a literal only when "," or ")"
      // follows it; "'FLUSH'..'ALL'" or a variable names it at run time, and
      // so does a call with no literal first.
      std::size_t after_name = std::string_view::npos;
      for (;;) {
        skip_lua_space(code, j);
        std::optional<std::string> word = lua_string(code, j, open_to_end);
        if (!word) break;
        words.push_back(std::move(*word));
        skip_lua_space(code, j);
        if (words.size() == 1) after_name = j;
        if (words.size() == 2 || j >= code.size() || code[j] != ',') break;
        ++j;
      }
      if (!open_to_end) {
        const std::size_t k = words.empty() ? j : after_name;
        const bool closed = k < code.size() && (code[k] == ')' || (!words.empty() && code[k] == ','));
        if (!closed) note(DestructiveReason::unread_script);
      }
      // DEL or UNLINK of keys the script found itself (a SCAN's answer, a
      // loop's variable) rather than of keys it was given.
      const std::string command = words.empty() ? std::string() : sql_text::ascii_upper(words[0]);
      if (!open_to_end && (command == "DEL" || command == "UNLINK")) {
        const std::vector<std::string_view> args = lua_arguments(code, open);
        for (std::size_t a = 1; a < args.size(); ++a) {
          if (!given_key(args[a])) {
            note(DestructiveReason::computed_keys);
            break;
          }
        }
      }
    }
    if (!words.empty()) note(classify_words(words, depth + 1).destructive);
    if (open_to_end) break;
  }
  if (reaches_redis_otherwise(code)) note(DestructiveReason::unread_script);
  note(lua_script_destructive(code, depth, given, note));
  return worst;
}

// --- Scripts loaded earlier -------------------------------------------------

// The verdict on every script body seen (sent with EVAL or SCRIPT LOAD),
// by the hex SHA-1 digest the server files it under: EVALSHA of one of
// these runs exactly that body, whoever loaded it.
class SeenScripts {
 public:
  void remember(std::string_view body, std::optional<DestructiveReason> reason) {
    std::string digest = sha1_hex(body);
    if (digest.empty()) return;
    std::lock_guard lock(mutex_);
    if (verdicts_.size() >= kMaxScripts) verdicts_.clear();
    verdicts_.insert_or_assign(std::move(digest), reason);
  }
  // None: never seen; else the verdict on its body.
  std::optional<std::optional<DestructiveReason>> find(std::string_view digest) const {
    std::string key(digest);
    for (char& c : key) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    std::lock_guard lock(mutex_);
    const auto it = verdicts_.find(key);
    if (it == verdicts_.end()) return std::nullopt;
    return it->second;
  }

 private:
  static constexpr std::size_t kMaxScripts = 4096;

  static std::string sha1_hex(std::string_view body) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(body.data(), body.size(), digest, &size, EVP_sha1(), nullptr) != 1) return {};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < size; ++i) {
      out += kHex[digest[i] >> 4];
      out += kHex[digest[i] & 0xF];
    }
    return out;
  }

  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::optional<DestructiveReason>> verdicts_;  // guarded by mutex_
};

SeenScripts& seen_scripts() {
  static auto* const seen = new SeenScripts;
  return *seen;
}

// The commands of the server being classified for, while one is known.
thread_local const RedisCommandNames* command_names = nullptr;

std::optional<long long> whole_number(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  long long value = 0;
  std::size_t i = text[0] == '-' || text[0] == '+' ? 1 : 0;
  if (i == text.size()) return std::nullopt;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return text[0] == '-' ? -value : value;
}

// What the server of the session answers to a reading command; none
// without one.
std::optional<long long> probed(const std::vector<std::string>& command) {
  return command_names != nullptr ? command_names->number(command) : std::nullopt;
}

// Whether `key` holds a value now; true where it cannot be told.
bool may_hold(const std::string& key) {
  const std::optional<long long> found = probed({"EXISTS", key});
  return !found || *found > 0;
}

// The members of `key` an index range [start, stop] reaches (the server's
// rule: negative indexes count from the end, the stop is cut to the last
// member), for a key of `size` members.
std::pair<long long, long long> reached(long long start, long long stop, long long size) {
  if (start < 0) start = std::max(start + size, 0LL);
  if (stop < 0) stop += size;
  stop = std::min(stop, size - 1);
  return {start, stop};
}

// A command that empties a key through its range, or writes its answer
// over a destination key that holds a value.
std::optional<DestructiveReason> empties_or_replaces(const std::string& cmd, const std::vector<std::string>& words) {
  const auto upper = [&](std::size_t i) { return i < words.size() ? sql_text::ascii_upper(words[i]) : std::string(); };
  if (cmd == "ZREMRANGEBYRANK" || cmd == "LTRIM") {
    if (words.size() != 4) return std::nullopt;
    const std::optional<long long> start = whole_number(words[2]);
    const std::optional<long long> stop = whole_number(words[3]);
    if (!start || !stop) return std::nullopt;
    const bool trims = cmd == "LTRIM";
    const std::optional<long long> size = probed({trims ? "LLEN" : "ZCARD", words[1]});
    if (size) {
      if (*size <= 0) return std::nullopt;
      const auto [from, to] = reached(*start, *stop, *size);
      // LTRIM keeps the range, ZREMRANGEBYRANK removes it.
      const bool empties = trims ? from > to || from >= *size : from == 0 && to >= *size - 1;
      return empties ? std::optional(DestructiveReason::key_emptied) : std::nullopt;
    }
    // Without the key's size: whatever some size would empty.
    const bool may_empty = trims ? *start > 0 || ((*start >= 0) == (*stop >= 0) && *start > *stop)
                                 : *start <= 0 && *stop >= -1;
    return may_empty ? std::optional(DestructiveReason::key_emptied) : std::nullopt;
  }
  if ((cmd == "ZREMRANGEBYSCORE" || cmd == "ZREMRANGEBYLEX") && words.size() == 4) {
    const bool by_score = cmd == "ZREMRANGEBYSCORE";
    const std::string low = upper(2);
    const std::string high = upper(3);
    if (by_score ? low == "-INF" && (high == "+INF" || high == "INF") : words[2] == "-" && words[3] == "+") {
      return DestructiveReason::key_emptied;
    }
    // A range that takes every member the key holds now empties it too,
    // whatever its bounds are written as.
    const std::optional<long long> size = probed({"ZCARD", words[1]});
    if (!size || *size <= 0) return std::nullopt;
    const std::optional<long long> taken = probed({by_score ? "ZCOUNT" : "ZLEXCOUNT", words[1], words[2], words[3]});
    return taken && *taken >= *size ? std::optional(DestructiveReason::key_emptied) : std::nullopt;
  }
  // An expiry already past removes the key at once.
  if ((cmd == "EXPIRE" || cmd == "PEXPIRE" || cmd == "EXPIREAT" || cmd == "PEXPIREAT") && words.size() >= 3) {
    const std::optional<long long> when = whole_number(words[2]);
    if (!when) return std::nullopt;
    long long now = 0;
    if (cmd == "EXPIREAT" || cmd == "PEXPIREAT") {
      const auto since = std::chrono::system_clock::now().time_since_epoch();
      now = cmd == "EXPIREAT" ? std::chrono::duration_cast<std::chrono::seconds>(since).count()
                              : std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    }
    return *when <= now && may_hold(words[1]) ? std::optional(DestructiveReason::key_emptied) : std::nullopt;
  }
  // GETEX reads the key and, with an expiry time already past, removes it.
  if (cmd == "GETEX" && words.size() >= 4) {
    const std::string option = upper(2);
    const std::optional<long long> when = whole_number(words[3]);
    if ((option == "EXAT" || option == "PXAT") && when) {
      const auto since = std::chrono::system_clock::now().time_since_epoch();
      const long long now = option == "EXAT" ? std::chrono::duration_cast<std::chrono::seconds>(since).count()
                                             : std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
      if (*when <= now && may_hold(words[1])) return DestructiveReason::key_emptied;
    }
    return std::nullopt;
  }
  // A pop of at least as many members as the key holds empties it.
  if ((cmd == "SPOP" || cmd == "LPOP" || cmd == "RPOP" || cmd == "ZPOPMIN" || cmd == "ZPOPMAX") &&
      words.size() == 3) {
    const std::optional<long long> count = whole_number(words[2]);
    if (!count || *count <= 0) return std::nullopt;
    const std::string size_command = cmd == "SPOP" ? "SCARD" : cmd[0] == 'Z' ? "ZCARD" : "LLEN";
    const std::optional<long long> size = probed({size_command, words[1]});
    return !size || (*size > 0 && *count >= *size) ? std::optional(DestructiveReason::key_emptied) : std::nullopt;
  }
  // A string set over a key of another type (a list, a hash, a set) takes
  // its whole value: the server holds the key and gives it no string length.
  if ((cmd == "SET" || cmd == "SETEX" || cmd == "PSETEX" || cmd == "GETSET" || cmd == "MSET") &&
      command_names != nullptr && command_names->may_check_type()) {
    // SET … NX writes only where the key holds nothing.
    if (cmd == "SET" && std::any_of(words.begin() + std::min<std::size_t>(words.size(), 3), words.end(),
                                    [](const std::string& w) { return sql_text::ascii_upper(w) == "NX"; })) {
      return std::nullopt;
    }
    const std::size_t step = cmd == "MSET" ? 2 : words.size();
    for (std::size_t i = 1; i < words.size(); i += step) {
      const std::optional<long long> found = probed({"EXISTS", words[i]});
      if (found && *found > 0 && !probed({"STRLEN", words[i]})) return DestructiveReason::key_replaced;
    }
    return std::nullopt;
  }
  std::optional<std::string> destination;
  if ((cmd == "RENAME" && words.size() == 3 && words[1] != words[2]) || (cmd == "COPY" && words.size() >= 3)) {
    if (cmd == "COPY") {
      bool replace = false;
      bool other_database = false;
      for (std::size_t i = 3; i < words.size(); ++i) {
        replace = replace || upper(i) == "REPLACE";
        other_database = other_database || upper(i) == "DB";
      }
      if (!replace) return std::nullopt;
      // A key of another database cannot be looked at from here.
      if (other_database) return DestructiveReason::key_replaced;
    }
    destination = words[2];
  } else if ((cmd == "SINTERSTORE" || cmd == "SUNIONSTORE" || cmd == "SDIFFSTORE" || cmd == "ZRANGESTORE" ||
              cmd == "ZUNIONSTORE" || cmd == "ZINTERSTORE" || cmd == "ZDIFFSTORE" || cmd == "GEOSEARCHSTORE") &&
             words.size() >= 3) {
    destination = words[1];
  } else if (cmd == "BITOP" && words.size() >= 4) {
    destination = words[2];
  } else if (cmd == "RESTORE" && words.size() >= 5) {
    // RESTORE key ttl payload REPLACE writes over the key's value.
    for (std::size_t i = 4; i < words.size(); ++i) {
      if (upper(i) == "REPLACE") destination = words[1];
    }
  } else if (cmd == "SORT" || cmd == "GEORADIUS" || cmd == "GEORADIUSBYMEMBER") {
    for (std::size_t i = 2; i + 1 < words.size(); ++i) {
      if (upper(i) == "STORE" || (cmd != "SORT" && upper(i) == "STOREDIST")) destination = words[i + 1];
    }
  }
  if (destination && may_hold(*destination)) return DestructiveReason::key_replaced;
  return std::nullopt;
}

// The class of one command given as its arguments (at least one).
StatementClass classify_words(const std::vector<std::string>& words, int depth) {
  const std::string cmd = sql_text::ascii_upper(words[0]);
  const std::string sub = words.size() > 1 ? sql_text::ascii_upper(words[1]) : std::string();

  if (depth < kMaxScriptDepth) {
    if (const std::optional<std::string_view> code = script_of(cmd, sub, words)) {
      // EVAL's keys and arguments, which the script's KEYS and ARGV hold.
      ScriptArguments given;
      if ((cmd == "EVAL" || cmd == "EVAL_RO") && words.size() > 2) {
        const std::size_t count = static_cast<std::size_t>(std::strtoul(words[2].c_str(), nullptr, 10));
        for (std::size_t k = 3; k < words.size(); ++k) (k < 3 + count ? given.keys : given.argv).push_back(words[k]);
      }
      const std::optional<DestructiveReason> inner = script_destructive(*code, depth, given);
      // A later EVALSHA may give other keys and arguments: what is kept is
      // the verdict that holds for any.
      if (cmd != "FUNCTION") {
        seen_scripts().remember(*code, given.keys.empty() && given.argv.empty()
                                           ? inner
                                           : script_destructive(*code, depth, ScriptArguments{}));
      }
      if (inner) {
        StatementClass plain = classify_words(words, kMaxScriptDepth);
        plain.destructive = inner;
        return plain;
      }
    }
  }
  if (cmd == "FLUSHDB" || cmd == "FLUSHALL") {
    return StatementClass{true, StatementKind::other, DestructiveReason::flush_data};
  }
  if (is_server_command(cmd, sub))
    return StatementClass{true, StatementKind::other, DestructiveReason::server_command};
  // FUNCTION RESTORE ... FLUSH removes every library before it loads.
  if (cmd == "FUNCTION" && sub == "RESTORE" && words.size() > 3 && sql_text::ascii_upper(words.back()) == "FLUSH") {
    return StatementClass{true, StatementKind::other, DestructiveReason::server_command};
  }
  if (cmd == "KEYS")
    return StatementClass{false, StatementKind::select, DestructiveReason::blocking_keys};
  // A script run by its digest, a function by its name: the body was loaded
  // on the server and cannot be read here, unless the body of that digest
  // was seen. A function's name may be loaded again with another body by
  // any client, so it is always asked about. The _RO forms cannot write.
  if (cmd == "EVALSHA") {
    const auto seen = words.size() > 1 ? seen_scripts().find(words[1]) : std::nullopt;
    return StatementClass{true, StatementKind::other,
                          seen ? *seen : std::optional(DestructiveReason::unseen_script)};
  }
  if (cmd == "FCALL")
    return StatementClass{true, StatementKind::other, DestructiveReason::unseen_script};
  if (cmd == "MULTI" || cmd == "EXEC" || cmd == "DISCARD" || cmd == "WATCH" || cmd == "UNWATCH") {
    return StatementClass{false, StatementKind::transaction, kNone};
  }
  const std::optional<StatementKind> kind = attached_kind(cmd);
  // The keys after a SELECT are another database's than the server is asked about.
  if (cmd == "SELECT" && command_names != nullptr) command_names->moved_database();
  if (const std::optional<DestructiveReason> lost = empties_or_replaces(cmd, words)) {
    return StatementClass{true, kind.value_or(StatementKind::other), lost};
  }
  if (listed(kReadCommands, cmd))
    return StatementClass{false, kind.value_or(StatementKind::select), kNone};
  if (is_read_subcommand(cmd, sub)) return StatementClass{false, StatementKind::select, kNone};
  // A name the rules do not know may be a command the server renamed: it
  // does what the server says it is.
  if (!kind && command_names != nullptr) {
    if (const std::optional<std::string> own = command_names->own_name(words[0])) {
      if (!own->empty() && sql_text::ascii_upper(*own) != cmd) {
        std::vector<std::string> renamed = words;
        renamed[0] = *own;
        const RedisCommandNames* kept = command_names;
        command_names = nullptr;
        StatementClass as_named = classify_words(renamed, depth);
        command_names = kept;
        return as_named;
      }
    }
  }
  return StatementClass{true, kind.value_or(StatementKind::other), kNone};
}


}  // namespace

RedisCommandNames::RedisCommandNames(Lookup lookup, Probe probe)
    : lookup_(std::move(lookup)), probe_(std::move(probe)), previous_(command_names) {
  command_names = this;
}

std::optional<long long> RedisCommandNames::number(const std::vector<std::string>& command) const {
  return probe_ && !moved_ ? probe_(command) : std::nullopt;
}

RedisCommandNames::~RedisCommandNames() { command_names = previous_; }

std::optional<std::string> RedisCommandNames::own_name(std::string_view command) const {
  const std::string key = sql_text::ascii_upper(command);
  for (const auto& [name, own] : asked_) {
    if (name == key) return own;
  }
  std::optional<std::string> own = lookup_ ? lookup_(command) : std::nullopt;
  asked_.emplace_back(key, own);
  return own;
}

StatementClass classify_redis(std::string_view script, std::span<const Token> tokens) {
  if (tokens.empty()) return StatementClass{true, StatementKind::other, kNone};
  const std::string_view line =
      script.substr(tokens.front().start, tokens.back().end - tokens.front().start);
  const Result<std::vector<std::string>> words = split_command_words(line);
  if (!words || words->empty()) return StatementClass{true, StatementKind::other, kNone};
  return classify_words(*words, 0);
}

}  // namespace cv
