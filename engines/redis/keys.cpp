// The key browser of a Redis-family session: scan pages described in one
// TYPE/PTTL pipeline, one key's details and a bounded page of its value,
// optimistic key edits, the console on the editor connection, and the key
// list of an export.
#include <chrono>
#include <ctime>
#include <iterator>
#include <string>

#include <fmt/format.h>
#include <unistd.h>

#include "core/text.hpp"
#include "engines/redis/keys.hpp"
#include "engines/redis/session.hpp"

// The bytes of an RString, or its unescape error from the enclosing function.
#define CV_QUERY_BYTES(name, expr)                                      \
  auto name##_bytes_ = (expr);                                          \
  if (!name##_bytes_) return std::unexpected(name##_bytes_.error());    \
  std::string name = std::move(*name##_bytes_)

namespace cv::redis {
namespace {

constexpr std::uint32_t kMaxScanCount = 5000;
constexpr std::uint32_t kMaxValuePage = 1000;
constexpr std::uint64_t kExportBatch = 1000;
constexpr std::string_view kJsonModuleType = "ReJSON-RL";

// The flat field, value, field, value list becomes pairs, still in the server's order. Hash pages
// and the fields of stream entries both go through here.
std::vector<RStringPair> entries_of(const Reply& reply) {
  std::vector<RStringPair> out;
  for (auto& [field, value] : reply_pairs(reply)) out.push_back({std::move(field), std::move(value)});
  return out;
}

// The server cursor of a HSCAN/SSCAN reply and its flat list.
std::optional<std::pair<std::string, Reply>> scan_reply(const Reply& reply) {
  // Any shape but two items with a readable cursor first gives nullopt, which the caller reports
  // as a conversion failure rather than as an empty page.
  const std::vector<Reply> items = reply_items(reply);
  if (items.size() != 2) return std::nullopt;
  auto cursor = reply_bytes(items[0]);
  if (!cursor) return std::nullopt;
  return std::pair{std::move(*cursor), items[1]};
}

AppError not_a_page() {
  return map_redis_error(Failure::conversion_failure("the reply is not a value page"));
}

AppError list_changed() { return AppError::constraint("The list changed. Reload."); }

AppError name_taken(const RString& key) {
  return AppError::constraint(fmt::format("A key named {} already exists.", key.text));
}

// A list element has no identity of its own, so a removal first overwrites it with this text and
// then deletes by value. Nanoseconds and the process id make it improbable that the list already
// holds an equal element, which LREM might take instead. A clock set before 1970 counts as 0.
std::string removed_placeholder() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
  return fmt::format("__corvalith_removed_{}_{}", nanos, static_cast<long>(::getpid()));
}

// The data bytes of a reply: each string's full length, other scalars as
// written. The console's cut note tells this.
std::uint64_t reply_bytes_total(const Reply& reply) {
  std::uint64_t total = reply.full_length.value_or(reply.text.size());
  for (const Reply& item : reply.items) total += reply_bytes_total(item);
  return total;
}

// One shortened string or list at any depth marks the whole reply, because the rendered text then
// lacks something even when it is itself under the limit.
bool reply_was_cut(const Reply& reply) {
  if (reply.full_length || reply.dropped_items > 0) return true;
  for (const Reply& item : reply.items) {
    if (reply_was_cut(item)) return true;
  }
  return false;
}

}  // namespace

KeyType key_type_of(std::string_view type_name) {
  if (type_name == "other") return KeyType::other;
  // A type name without an enumerator, such as a module's type, falls back to `other`. Callers
  // keep the server's own name beside it in type_name, so nothing is lost for display.
  return key_type_from_name(type_name).value_or(KeyType::other);
}

// The server refuses a COUNT of 0, so 0 becomes 1; 20000 becomes 5000, which bounds the work of
// one step and the size of the TYPE/PTTL pipeline that follows it.
std::uint32_t scan_count(std::uint32_t count) { return std::clamp<std::uint32_t>(count, 1, kMaxScanCount); }

Words scan_words(const ScanRequest& request, std::string_view cursor) {
  Words words{"SCAN", std::string(cursor), "MATCH"};
  // A blank pattern means all keys. Any other pattern is sent untrimmed, since spaces may belong
  // to a key's name.
  words.push_back(sql_text::trim_spaces(request.pattern).empty() ? std::string("*") : request.pattern);
  words.push_back("COUNT");
  words.push_back(std::to_string(scan_count(request.count)));
  if (request.key_type && *request.key_type != KeyType::other) {
    words.push_back("TYPE");
    words.emplace_back(key_type_name(*request.key_type));
  }
  return words;
}

// Expects the replies in the order describe_keys asks: TYPE of key i at 2i, its PTTL at 2i + 1. A
// short reply list ends the loop instead of reading past it: with 3 keys and 4 replies, keys 0 and
// 1 are described and key 2 is left out.
std::vector<KeyInfo> key_infos_from_replies(const std::vector<std::string>& keys,
                                            const std::vector<Reply>& replies) {
  std::vector<KeyInfo> out;
  for (std::size_t i = 0; i < keys.size() && 2 * i + 1 < replies.size(); ++i) {
    std::string type_name = reply_text_lossy(replies[2 * i]);
    const Reply& pttl = replies[2 * i + 1];
    // PTTL answers -1 for a key without expiry and -2 for a missing key. A reply that is not an
    // integer is taken as -1, so the key is still listed, only without a time to live.
    const std::int64_t ttl = pttl.kind == ReplyKind::integer ? pttl.integer : -1;
    // Gone between the scan and the pipeline.
    if (type_name == "none" || ttl == -2) continue;
    KeyInfo info;
    info.key = rstring_from_bytes(keys[i]);
    info.key_type = key_type_of(type_name);
    info.type_name = std::move(type_name);
    if (ttl >= 0) info.ttl_ms = ttl;
    out.push_back(std::move(info));
  }
  return out;
}

std::uint32_t value_page_size(std::uint32_t count) { return std::clamp<std::uint32_t>(count, 1, kMaxValuePage); }

// The cursor of a list or sorted set page is the position after its last element. With start 100,
// got 50 and n 50, a length of 400 gives "150", while a length of 150 gives none because the page
// ended exactly at the end. A page shorter than n is the last, and a length of 0 offers no further
// page.
std::optional<std::string> positional_next(std::int64_t start, std::size_t got, std::uint32_t n,
                                           std::uint64_t length) {
  const std::int64_t after = start + static_cast<std::int64_t>(got);
  if (got >= n && after >= 0 && static_cast<std::uint64_t>(after) < length) return std::to_string(after);
  return std::nullopt;
}

ConsoleOutput console_output(const Reply& reply, std::uint32_t database) {
  ConsoleOutput out;
  out.database = database;
  out.error = reply.is_error();
  if (reply.is_error()) {
    // The reply keeps the code word and the rest of the error apart, so they are joined again
    // here: code WRONGTYPE with its detail prints as "(error) WRONGTYPE ...". An empty code word
    // prints as ERR.
    out.text = reply.detail ? fmt::format("(error) {} {}", reply.text.empty() ? "ERR" : reply.text, *reply.detail)
                            : fmt::format("(error) {}", reply.text.empty() ? "ERR" : reply.text);
  } else {
    reply_text(reply, "", out.text);
  }
  // Two separate causes: the rendered text is over the limit, or the reader already dropped part
  // of the reply, in which case the text may be short and must still carry the note.
  if (out.text.size() > kConsoleOutputLimit || reply_was_cut(reply)) {
    // The cut must not split a UTF-8 character. Continuation bytes have the form 10xxxxxx, so the
    // loop steps back to the lead byte: a cut before the third byte of a three-byte character
    // moves back two and drops the character whole. When the text is shorter than the limit, `at`
    // equals its size and the loop's bound keeps it from reading past the end.
    std::size_t at = std::min<std::size_t>(out.text.size(), kConsoleOutputLimit);
    while (at > 0 && at < out.text.size() && (static_cast<unsigned char>(out.text[at]) & 0xC0) == 0x80) --at;
    out.text.resize(at);
    while (!out.text.empty() && out.text.back() == '\n') out.text.pop_back();
    // The number counts the reply's data bytes, not the rendered text with its numbering and
    // quotes, so it can differ from the length of what is shown.
    out.text += fmt::format("\n(output cut at 16 MiB; the reply had {} bytes)", reply_bytes_total(reply));
    return out;
  }
  while (!out.text.empty() && out.text.back() == '\n') out.text.pop_back();
  return out;
}

std::pair<std::uint32_t, bool> RedisSession::keyspace() const {
  return {database_count_, memory_usage_supported_};
}

// One SCAN step: the pair holds the cursor for the next step and the keys of this one. An empty
// key list with a cursor other than "0" is normal and does not mean the scan is over.
Result<std::pair<std::string, std::vector<std::string>>> RedisSession::scan_round(
    PageLease& page, const ScanRequest& request, std::string_view cursor) {
  auto reply = page.send(scan_words(request, cursor), browse_deadline());
  if (!reply) return std::unexpected(reply.error());
  // send hands an error reply back as a reply, so it has to be turned into an error here before
  // the page is parsed.
  if (reply->is_error()) return std::unexpected(map_redis_error(Failure::from_reply(*reply)));
  return scan_page_of(*reply);
}

Result<std::vector<KeyInfo>> RedisSession::describe_keys(PageLease& page, const std::vector<std::string>& keys) {
  // A filtered step often matches nothing; returning here saves a round trip with no commands in
  // it.
  if (keys.empty()) return std::vector<KeyInfo>{};
  std::vector<Words> commands;
  commands.reserve(keys.size() * 2);
  for (const std::string& key : keys) {
    // key_infos_from_replies finds replies by position, so each key must add exactly these two
    // commands in this order.
    commands.push_back({"TYPE", key});
    commands.push_back({"PTTL", key});
  }
  auto replies = page.pipeline(commands, browse_deadline());
  if (!replies) return std::unexpected(replies.error());
  return key_infos_from_replies(keys, *replies);
}

Result<ScanPage> RedisSession::scan(const ScanRequest& request) { return scan_within(request, 0); }

Result<ScanPage> RedisSession::scan_within(const ScanRequest& request, std::uint32_t timeout_secs) {
  // Taken before the connection is opened, so the wait for it counts towards both the page budget
  // and the reported duration.
  const auto start = Clock::now();
  // A MATCH or TYPE filter leaves most SCAN steps empty on a large database:
  // the page gathers steps until it holds COUNT keys, the scan comes round
  // or its time is up.
  const std::uint32_t count = scan_count(request.count);
  ScanPage page;
  PageLease page_connection(*this, request.database, timeout_secs);
  CV_TRY(page_connection.open());
  std::string cursor = request.cursor.value_or("0");
  // The body runs before the budget is looked at, so each call advances the cursor by at least one
  // step, even after a slow connection set-up.
  do {
    auto round = scan_round(page_connection, request, cursor);
    if (!round) return std::unexpected(round.error());
    // Counts the keys asked for, not those returned: three steps with COUNT 500 add up to 1500
    // even if none of them matched. COUNT is only a hint to the server, so this is an estimate.
    page.scanned += count;
    cursor = std::move(round->first);
    auto keys = describe_keys(page_connection, round->second);
    if (!keys) return std::unexpected(keys.error());
    // All keys of a step are kept, even beyond COUNT: 60 keys, then 70, give a page of 130 for a
    // COUNT of 100. The cursor has already moved past them, so trimming would lose the surplus for
    // good.
    page.keys.insert(page.keys.end(), std::make_move_iterator(keys->begin()), std::make_move_iterator(keys->end()));
  } while (page.keys.size() < count && cursor != "0" && Clock::now() - start < kScanPageBudget);
  // A final "0" is not passed on, because sending it again would start the scan from the
  // beginning; an absent cursor tells the caller that the scan is complete.
  if (cursor != "0") page.cursor = std::move(cursor);
  page.duration_ms = elapsed_ms(start);
  return page;
}

Result<std::uint64_t> RedisSession::count_keys(std::uint32_t database) {
  return count_keys_within(database, 0);
}

Result<std::uint64_t> RedisSession::count_keys_within(std::uint32_t database,
                                                      std::uint32_t timeout_secs) {
  PageLease page_connection(*this, database, timeout_secs);
  CV_TRY(page_connection.open());
  auto reply = page_connection.command({"DBSIZE"}, browse_deadline());
  if (!reply) return std::unexpected(reply.error());
  auto count = reply_as_int(*reply);
  if (!count) return std::unexpected(map_redis_error(count.error()));
  return static_cast<std::uint64_t>(std::max<std::int64_t>(*count, 0));
}

Result<ValuePage> RedisSession::read_value(const ValueRequest& request) {
  return read_value_within(request, 0);
}

// Reads in steps on one leased connection: type and expiry, then the optional details, then one
// page of the value by a command chosen from the type. These steps are not a transaction, so the
// key may change between them.
Result<ValuePage> RedisSession::read_value_within(const ValueRequest& request,
                                                  std::uint32_t timeout_secs) {
  const auto start = Clock::now();
  auto key_bytes = rstring_to_bytes(request.key.key);
  if (!key_bytes) return std::unexpected(key_bytes.error());
  const std::string& key = *key_bytes;
  PageLease lease(*this, request.key.database, timeout_secs);
  CV_TRY(lease.open());
  // What a step of the value needs; a refusal of the server is left out,
  // a wait that failed (time-out, cancel, lost connection) ends the read.
  const auto needed = [&](const Words& words) { return lease.command(words, browse_deadline()); };
  // Three outcomes: an error when the wait failed, an empty optional when the server refused the
  // command, otherwise the reply. Callers must test both levels before they read it.
  const auto wanted = [&](const Words& words) -> Result<std::optional<Reply>> {
    auto reply = lease.send(words, browse_deadline());
    if (!reply) return std::unexpected(reply.error());
    if (reply->is_error()) return std::optional<Reply>();
    return std::optional<Reply>(std::move(*reply));
  };

  auto head = lease.pipeline({{"TYPE", key}, {"PTTL", key}}, browse_deadline());
  if (!head) return std::unexpected(head.error());
  const std::string type_name = head->empty() ? std::string() : reply_text_lossy((*head)[0]);
  const std::int64_t ttl =
      head->size() == 2 && (*head)[1].kind == ReplyKind::integer ? (*head)[1].integer : -1;
  // TYPE answers "none" for a missing key. Checked before the other steps, so that a vanished key
  // is reported as gone and not shown as an empty value.
  if (type_name == "none") return std::unexpected(key_gone_error());

  ValuePage page;
  KeyDetails& details = page.details;
  details.key = rstring_from_bytes(key);
  details.key_type = key_type_of(type_name);
  details.type_name = type_name;
  if (ttl >= 0) details.ttl_ms = ttl;
  // The session knows whether the server supports this command; skipping it otherwise saves a
  // round trip that would bring only a refusal.
  if (memory_usage_supported_) {
    auto memory = wanted({"MEMORY", "USAGE", key});
    if (!memory) return std::unexpected(memory.error());
    if (*memory && (*memory)->kind == ReplyKind::integer) details.memory_bytes = (*memory)->integer;
  }
  auto encoding = wanted({"OBJECT", "ENCODING", key});
  if (!encoding) return std::unexpected(encoding.error());
  if (*encoding && reply_bytes(**encoding)) details.encoding = reply_text_lossy(**encoding);
  // Indexed by the numeric value of KeyType, so the order must follow the enumerators: string,
  // hash, list, set, zset, stream. Reordering the enum without this table would send the wrong
  // length command.
  static constexpr std::array<std::string_view, 6> kLengthCommands = {"STRLEN", "HLEN", "LLEN",
                                                                      "SCARD",  "ZCARD", "XLEN"};
  const auto type_index = static_cast<std::size_t>(details.key_type);
  // A type whose value lies past the table has no length command, and its length stays unset.
  if (type_index < kLengthCommands.size()) {
    auto length = wanted({std::string(kLengthCommands[type_index]), key});
    if (!length) return std::unexpected(length.error());
    if (*length && (*length)->kind == ReplyKind::integer && (*length)->integer >= 0) {
      details.length = static_cast<std::uint64_t>((*length)->integer);
    }
  }

  const std::uint32_t n = value_page_size(request.count);
  const std::uint64_t length = details.length.value_or(0);
  switch (details.key_type) {
    case KeyType::string: {
      // GETRANGE includes its end position, hence the - 1 to get exactly kStringReadLimit bytes.
      // Whether the text is only a head of the value is decided by comparing the STRLEN answer
      // with that limit.
      auto reply = needed({"GETRANGE", key, "0", std::to_string(kStringReadLimit - 1)});
      if (!reply) return std::unexpected(reply.error());
      page.value.value =
          KeyValue::String{rstring_from_bytes(reply_bytes(*reply).value_or("")), length > kStringReadLimit};
      break;
    }
    case KeyType::list: {
      const std::int64_t from = text_int_or_zero(request.cursor);
      // Both ends are inclusive: cursor 200 with n 100 asks for 200 to 299. The sum is made in 64
      // bits, as `from` is an int64.
      auto reply = needed({"LRANGE", key, std::to_string(from), std::to_string(from + n - 1)});
      if (!reply) return std::unexpected(reply.error());
      KeyValue::List list;
      const std::vector<Reply> items = reply_items(*reply);
      for (std::size_t i = 0; i < items.size(); ++i) {
        // Items carry their absolute position in the list, not in the page: the third item of a
        // page from 200 is 202. List edits address an element by such an index.
        list.items.push_back({from + static_cast<std::int64_t>(i), rstring_from_bytes(reply_bytes(items[i]).value_or(""))});
      }
      page.next = positional_next(from, list.items.size(), n, length);
      page.value.value = std::move(list);
      break;
    }
    case KeyType::zset: {
      const std::int64_t from = text_int_or_zero(request.cursor);
      auto reply =
          needed({"ZRANGE", key, std::to_string(from), std::to_string(from + n - 1), "WITHSCORES"});
      if (!reply) return std::unexpected(reply.error());
      KeyValue::Zset zset;
      // WITHSCORES gives a flat member, score, member, score list. Positions count members, so the
      // next page is worked out from the number of pairs, not of items. Scores stay as the
      // server's text, which avoids a rounding conversion.
      const std::vector<Reply> items = reply_items(*reply);
      for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
        zset.members.push_back(
            {rstring_from_bytes(reply_bytes(items[i]).value_or("")), reply_text_lossy(items[i + 1])});
      }
      page.next = positional_next(from, zset.members.size(), n, length);
      page.value.value = std::move(zset);
      break;
    }
    case KeyType::hash:
    case KeyType::set: {
      const bool hash = details.key_type == KeyType::hash;
      // Hashes and sets have no positions, so the page is driven by the server's cursor. COUNT is
      // a hint: a small, compactly stored hash or set comes back whole, and a page may hold more
      // or fewer than n elements.
      auto reply = needed({hash ? "HSCAN" : "SSCAN", key, request.cursor.value_or("0"), "COUNT",
                           std::to_string(n)});
      if (!reply) return std::unexpected(reply.error());
      auto scanned = scan_reply(*reply);
      if (!scanned) return std::unexpected(not_a_page());
      if (hash) {
        page.value.value = KeyValue::Hash{entries_of(scanned->second)};
      } else {
        KeyValue::Set set;
        for (const Reply& item : reply_items(scanned->second)) {
          set.members.push_back(rstring_from_bytes(reply_bytes(item).value_or("")));
        }
        page.value.value = std::move(set);
      }
      // As with SCAN, only the cursor "0" marks the end. An empty page with another cursor still
      // has a next one.
      if (scanned->first != "0") page.next = std::move(scanned->first);
      break;
    }
    case KeyType::stream: {
      // Without a cursor the range starts at "-", the smallest id. Later pages pass a start such
      // as "(1700-0", where the bracket excludes the entry already shown.
      auto reply =
          needed({"XRANGE", key, request.cursor.value_or("-"), "+", "COUNT", std::to_string(n)});
      if (!reply) return std::unexpected(reply.error());
      KeyValue::Stream stream;
      for (const Reply& entry : reply_items(*reply)) {
        const std::vector<Reply> parts = reply_items(entry);
        if (parts.empty()) continue;
        stream.entries.push_back(
            {reply_text_lossy(parts[0]), parts.size() > 1 ? entries_of(parts[1]) : std::vector<RStringPair>{}});
      }
      // A full page is taken to have a successor. If the stream ends exactly there, the next read
      // returns no entries and sets no cursor.
      if (!stream.entries.empty() && stream.entries.size() >= n) page.next = "(" + stream.entries.back().id;
      page.value.value = std::move(stream);
      break;
    }
    case KeyType::other: {
      KeyValue::Other other;
      // Only this module type has a readable form here. When JSON.GET is refused, or the type is
      // another one, the page still returns the details, with the text unset.
      if (type_name == kJsonModuleType) {
        auto text = wanted({"JSON.GET", key});
        if (!text) return std::unexpected(text.error());
        if (*text && reply_bytes(**text)) other.text = reply_text_lossy(**text);
      }
      page.value.value = std::move(other);
      break;
    }
  }
  page.duration_ms = elapsed_ms(start);
  return page;
}

// Walks the whole scan and hands rows on in batches of 1000, so memory stays bounded by a batch
// and one scan step whatever the size of the database. Returns the number of rows handed to the
// sink.
Result<std::uint64_t> RedisSession::export_keys(const ScanRequest& request, const RowSink& sink) {
  const std::vector<ColumnMeta> columns = {{"key", "", false}, {"type", "", false}, {"ttl_ms", "", true}};
  std::string cursor = "0";
  std::uint64_t total = 0;
  std::vector<CellRow> batch;
  PageLease page_connection(*this, request.database);
  CV_TRY(page_connection.open());
  for (;;) {
    auto round = scan_round(page_connection, request, cursor);
    if (!round) return std::unexpected(round.error());
    auto keys = describe_keys(page_connection, round->second);
    if (!keys) return std::unexpected(keys.error());
    for (KeyInfo& info : *keys) {
      CellRow row;
      row.push_back(Cell::text(std::move(info.key.text)));
      row.push_back(Cell::text(std::move(info.type_name)));
      row.push_back(info.ttl_ms ? Cell::number(std::to_string(*info.ttl_ms)) : Cell::null());
      batch.push_back(std::move(row));
      // Tested after each row, so a step that crosses the boundary is split: with 900 rows waiting
      // and 300 new ones, the sink gets 1000 and 200 remain. An error from the sink ends the
      // export.
      if (batch.size() == kExportBatch) {
        total += kExportBatch;
        CV_TRY(sink(columns, batch));
        batch.clear();
      }
    }
    // Checked after the step's keys were added, since the step that returns "0" can still carry
    // keys.
    if (round->first == "0") break;
    cursor = std::move(round->first);
  }
  total += batch.size();
  // Called even with an empty batch, so an export without keys still delivers its columns. 2000
  // keys make two full batches and then an empty one.
  CV_TRY(sink(columns, batch));
  return total;
}

// Turns one edit into the command whose own reply shows whether the edit still applied, so most
// kinds need no read beforehand. Only edits of a list element by index need WATCH, and go through
// watched_list_edit.
Result<void> RedisSession::write_key(const KeyWrite& write) {
  if (read_only_) return std::unexpected(read_only_error());
  auto key_bytes = rstring_to_bytes(write.key.key);
  if (!key_bytes) return std::unexpected(key_bytes.error());
  const std::string& key = *key_bytes;
  const std::uint32_t db = write.key.database;
  const RString& shown = write.key.key;

  auto bytes = [](const RString& value) { return rstring_to_bytes(value); };
  // Input checks come before anything is sent, the create check included.
  if (const auto* zadd = std::get_if<KeyEdit::ZsetAdd>(&write.edit.edit); zadd && !is_score_text(zadd->score)) {
    return std::unexpected(AppError::invalid_input(
        fmt::format("`{}` is not a score: use a number, inf or -inf.", zadd->score)));
  }
  if (const auto* xadd = std::get_if<KeyEdit::StreamAdd>(&write.edit.edit); xadd && xadd->fields.empty()) {
    return std::unexpected(AppError::invalid_input("A stream entry needs at least one field."));
  }
  if (const auto* expire = std::get_if<KeyEdit::Expire>(&write.edit.edit);
      expire && expire->ttl_ms && *expire->ttl_ms <= 0) {
    return std::unexpected(AppError::invalid_input(
        "The time to live must be positive. Use \"No expiry\" to keep the key."));
  }
  // Applies to each kind of edit, since the first push, field or member also creates the key.
  // Without it, creating a list under a name in use would add to the existing list.
  if (write.create) {
    auto exists = query_int(db, {"EXISTS", key});
    if (!exists) return std::unexpected(exists.error());
    if (*exists > 0) return std::unexpected(name_taken(shown));
  }
  auto int_reply = [&](Words words) { return query_int(db, words); };
  // For commands that answer how many things they affected: 0 means the target vanished after it
  // was shown, and becomes the given error instead of a silent success.
  auto gone_when_zero = [&](Words words, AppError gone) -> Result<void> {
    auto n = int_reply(std::move(words));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::unexpected(std::move(gone));
    return {};
  };

  return std::visit(
      [&]<class E>(const E& edit) -> Result<void> {
        if constexpr (std::is_same_v<E, KeyEdit::SetString>) {
          CV_QUERY_BYTES(value, bytes(edit.value));
          // NX makes the server itself refuse if the key appeared after the EXISTS check; it then
          // answers nil. KEEPTTL is needed because a plain SET would remove the key's expiry.
          auto reply = query_value(db, {"SET", key, value, write.create ? "NX" : "KEEPTTL"});
          if (!reply) return std::unexpected(reply.error());
          if (reply->kind == ReplyKind::nil) {
            return std::unexpected(AppError::constraint("The key was created meanwhile. Reload."));
          }
          return {};
        } else if constexpr (std::is_same_v<E, KeyEdit::HashSet>) {
          CV_QUERY_BYTES(field, bytes(edit.field));
          CV_QUERY_BYTES(value, bytes(edit.value));
          // The count is not judged: HSET answers 0 when it overwrites an existing field, which is
          // a success here. SADD for a member already present and ZADD for a changed score also
          // answer 0.
          auto n = int_reply({"HSET", key, field, value});
          if (!n) return std::unexpected(n.error());
          return {};
        } else if constexpr (std::is_same_v<E, KeyEdit::HashDelete>) {
          CV_QUERY_BYTES(field, bytes(edit.field));
          return gone_when_zero({"HDEL", key, field}, AppError::not_found("The field no longer exists. Reload."));
        } else if constexpr (std::is_same_v<E, KeyEdit::ListPush>) {
          CV_QUERY_BYTES(value, bytes(edit.value));
          auto n = int_reply({edit.head ? "LPUSH" : "RPUSH", key, value});
          if (!n) return std::unexpected(n.error());
          return {};
        } else if constexpr (std::is_same_v<E, KeyEdit::SetAdd>) {
          CV_QUERY_BYTES(member, bytes(edit.member));
          auto n = int_reply({"SADD", key, member});
          if (!n) return std::unexpected(n.error());
          return {};
        } else if constexpr (std::is_same_v<E, KeyEdit::SetRemove> || std::is_same_v<E, KeyEdit::ZsetRemove>) {
          CV_QUERY_BYTES(member, bytes(edit.member));
          return gone_when_zero({std::is_same_v<E, KeyEdit::SetRemove> ? "SREM" : "ZREM", key, member},
                                AppError::not_found("The member no longer exists. Reload."));
        } else if constexpr (std::is_same_v<E, KeyEdit::ZsetAdd>) {
          CV_QUERY_BYTES(member, bytes(edit.member));
          auto n = int_reply({"ZADD", key, std::string(sql_text::trim_spaces(edit.score)), member});
          if (!n) return std::unexpected(n.error());
          return {};
        } else if constexpr (std::is_same_v<E, KeyEdit::StreamAdd>) {
          // The "*" lets the server assign the entry's id.
          Words words{"XADD", key, "*"};
          for (const RStringPair& entry : edit.fields) {
            // Unescaping happens while the command is built, so one bad field or value ends the
            // edit before anything is sent.
            CV_QUERY_BYTES(field, bytes(entry.field));
            CV_QUERY_BYTES(value, bytes(entry.value));
            words.push_back(std::move(field));
            words.push_back(std::move(value));
          }
          auto reply = query_value(db, words);
          if (!reply) return std::unexpected(reply.error());
          return {};
        } else if constexpr (std::is_same_v<E, KeyEdit::StreamDelete>) {
          return gone_when_zero({"XDEL", key, edit.id}, AppError::not_found("The entry no longer exists. Reload."));
        } else if constexpr (std::is_same_v<E, KeyEdit::Expire>) {
          if (edit.ttl_ms) return gone_when_zero({"PEXPIRE", key, std::to_string(*edit.ttl_ms)}, key_gone_error());
          // PERSIST answers 0 both for a missing key and for one without expiry. Asking EXISTS
          // first tells them apart, so that "no expiry" on a key that has none succeeds.
          CV_TRY(gone_when_zero({"EXISTS", key}, key_gone_error()));
          auto n = int_reply({"PERSIST", key});
          if (!n) return std::unexpected(n.error());
          return {};
        } else if constexpr (std::is_same_v<E, KeyEdit::Rename>) {
          CV_QUERY_BYTES(new_key, bytes(edit.new_key));
          auto reply = query_value(db, {"RENAMENX", key, new_key});
          if (!reply) {
            // Recognised by the server's wording within the mapped message, so a change to how
            // that message is built must keep the server's text in it.
            if (reply.error().message.find("no such key") != std::string::npos) {
              return std::unexpected(key_gone_error());
            }
            return std::unexpected(reply.error());
          }
          // RENAMENX never overwrites; 0 means the new name is in use, so the error names the new
          // key and not the old one.
          if (reply->kind == ReplyKind::integer && reply->integer == 0) {
            return std::unexpected(name_taken(edit.new_key));
          }
          return {};
        } else if constexpr (std::is_same_v<E, KeyEdit::Delete>) {
          return gone_when_zero({"UNLINK", key}, key_gone_error());
        } else if constexpr (std::is_same_v<E, KeyEdit::ListSet>) {
          CV_QUERY_BYTES(value, bytes(edit.value));
          CV_QUERY_BYTES(expected, bytes(edit.expected));
          return watched_list_edit(db, key, edit.index, expected,
                                   {{"LSET", key, std::to_string(edit.index), value}});
        } else {
          // A new kind of edit fails to compile here until it gets a branch of its own, rather
          // than being run as a list removal.
          static_assert(std::is_same_v<E, KeyEdit::ListRemove>);
          CV_QUERY_BYTES(expected, bytes(edit.expected));
          const std::string mark = removed_placeholder();
          // Redis has no removal by index. In the list a, b, a, removing index 2 by value would
          // take the first a; marking it first gives a, b, mark, and LREM then removes exactly
          // that element. Both commands run in one MULTI/EXEC, so other clients never see the
          // mark.
          return watched_list_edit(db, key, edit.index, expected,
                                   {{"LSET", key, std::to_string(edit.index), mark}, {"LREM", key, "1", mark}});
        }
      },
      write.edit.edit);
}

// Optimistic edit: WATCH, compare the element with what the user saw, then run the commands in
// MULTI/EXEC on the same connection. A change to the key after WATCH makes EXEC run nothing, so
// the comparison still holds when the commands run.
Result<void> RedisSession::watched_list_edit(std::uint32_t database, const std::string& key, std::int64_t index,
                                             const std::string& expected, const std::vector<Words>& commands) {
  auto connection = take_transaction_connection(database);
  if (!connection) return std::unexpected(connection.error());
  Connection& c = **connection;
  // One limit of 60 s for the whole sequence, not for each command.
  const Deadline deadline = Clock::now() + std::chrono::seconds(60);
  // Must come before LINDEX. In the other order, a change between the read and the watch would go
  // unnoticed.
  if (auto watched = c.command({"WATCH", key}, deadline); !watched) {
    return std::unexpected(map_redis_error(watched.error()));
  }
  auto element = c.command({"LINDEX", key, std::to_string(index)}, deadline);
  if (!element) return std::unexpected(map_redis_error(element.error()));
  const std::optional<std::string> seen = reply_bytes(*element);
  // LINDEX answers nil when the index is past the end, as after the list shrank; that counts as a
  // change, like a different value. The watch is then dropped, and the answer to UNWATCH does not
  // alter the outcome.
  if (element->kind == ReplyKind::nil || !seen || *seen != expected) {
    (void)c.send({"UNWATCH"}, deadline);
    return std::unexpected(list_changed());
  }
  auto replies = c.pipeline(commands, deadline, true);
  if (!replies) {
    // EXEC answered nil: the watched list changed after LINDEX.
    if (replies.error().type == Failure::Type::exec_abort && !replies.error().detail) {
      return std::unexpected(list_changed());
    }
    return std::unexpected(map_redis_error(replies.error()));
  }
  // Reached only once EXEC has answered with its replies, which also ends the watch. It comes
  // before the replies are examined, because an error reply of a single command leaves the
  // connection usable.
  return_transaction_connection(database, *connection);
  for (const Reply& reply : *replies) {
    // EXEC runs the remaining commands even when one of them fails, so its success alone proves
    // nothing; the first error among the replies is reported.
    if (reply.is_error()) return std::unexpected(map_redis_error(Failure::from_reply(reply)));
  }
  return {};
}

Result<ConsoleOutput> RedisSession::run_console(std::string_view line, std::uint32_t timeout_secs) {
  const auto start = Clock::now();
  // The guard sees the line as typed, before it is split into words and before anything is sent.
  CV_TRY(read_only_guard(line));
  auto words = read_console_words(line);
  if (!words) return std::unexpected(words.error());
  // Each string is kept to one byte past the output limit, so a longer one still pushes the text
  // over it and console_output cuts it and adds the note. The number of list items is not limited.
  auto ran = run_editor_command(*words, timeout_secs, {kConsoleOutputLimit + 1, std::nullopt}, command_writes(line));
  if (!ran) return std::unexpected(ran.error());
  ConsoleOutput out = console_output(ran->first, ran->second);
  out.duration_ms = elapsed_ms(start);
  return out;
}

}  // namespace cv::redis
