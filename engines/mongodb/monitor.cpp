// The activity monitor of a MongoDB session: connections, the running
// operations ($currentOp, the monitor's own listing left out by its
// comment), replication, parameters, the largest collections, and killOp.
// Every command runs on the session's client outside any transaction.
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <future>

#include <fmt/format.h>

#include "core/redact.hpp"
#include "engines/mongodb/catalog.hpp"
#include "engines/mongodb/monitor.hpp"
#include "engines/mongodb/checked_stream.hpp"
#include "engines/mongodb/session.hpp"
#include "engines/mongodb/shell_format.hpp"

namespace cv::mongodb {
namespace {

// Caps on what one call gathers and returns, so that a busy server or a database with very many
// collections cannot make a reply grow without limit. kMaxMeasured bounds the collections whose
// sizes are read, kStatsAtOnce how many of those reads run together.
constexpr std::size_t kMaxOperations = 500;
constexpr std::size_t kMaxQueryBytes = 4000;
constexpr std::size_t kMaxSettings = 1000;
constexpr std::size_t kMaxMeasured = 500;
constexpr std::size_t kStatsAtOnce = 8;
constexpr std::uint32_t kMaxLargest = 1000;

// `b` must lie between 1 and 63: with 0 the right shift would be by 64 bits, which is undefined.
std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// SipHash-1-3 under the zero key.
std::uint64_t siphash13(std::string_view bytes) {
  // The result identifies operations across calls, so a change to any constant, rotation or round
  // count changes the numbers that operation_id_number gives.
  std::uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL, v2 = 0x6c7967656e657261ULL,
                v3 = 0x7465646279746573ULL;
  auto round = [&] {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  };
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t m = 0;
    // Builds the word from its last byte down, which reads it as little-endian whatever the byte
    // order of the host.
    for (int k = 7; k >= 0; --k) m = (m << 8) | static_cast<unsigned char>(bytes[i + k]);
    v3 ^= m;
    round();
    v0 ^= m;
  }
  // The closing word holds the length modulo 256 in its top byte and the 0 to 7 leftover bytes
  // below it. For 11 bytes, one full word has been mixed, three bytes go to shifts 0, 8 and 16,
  // and 11 sits at shift 56. It is mixed even when no bytes are left over.
  std::uint64_t last = static_cast<std::uint64_t>(n & 0xFF) << 56;
  for (std::size_t k = 0; i + k < n; ++k) last |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i + k])) << (8 * k);
  v3 ^= last;
  round();
  v0 ^= last;
  v2 ^= 0xFF;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

// Lowers one code point at a time, without language rules or context, for case-blind comparison.
// Bytes that are not valid UTF-8 are copied unchanged, so no input fails.
std::string unicode_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::int32_t length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c = 0;
    const std::int32_t start = i;
    // Advances `i` past the character or the malformed bytes and sets `c` negative for the latter;
    // `start` is kept so that those bytes can be copied.
    U8_NEXT(bytes, i, length, c);
    if (c < 0) {
      out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
      continue;
    }
    char buffer[4];
    std::int32_t written = 0;
    UBool unused = false;
    // The lower-case form may take a different number of bytes, so it is encoded anew rather than
    // written over the original.
    U8_APPEND(reinterpret_cast<std::uint8_t*>(buffer), written, 4, u_tolower(c), unused);
    (void)unused;
    out.append(buffer, static_cast<std::size_t>(written));
  }
  return out;
}

// The longest prefix of at most `limit` bytes that ends on a character.
std::string_view utf8_prefix(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // text[end] is the first byte left out; while it is a continuation byte, the cut would split a
  // character. For "abc€" (6 bytes) and a limit of 4, the cut moves from 4 to 3 and gives "abc".
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// Turns one $currentOp document into a monitor row. A field that is missing or of another type
// leaves its member at the default, so an odd entry still gives a row.
ProcessInfo process_of(const Document& op) {
  ProcessInfo p;
  if (const Value* users = op.find("effectiveUsers"); users && users->is<Array>() && !users->get_if<Array>()->empty()) {
    if (const Document* first = users->get_if<Array>()->front().get_if<Document>()) {
      if (const std::string* user = string_field(*first, "user")) p.user = *user;
    }
  }
  // Collection names may contain dots, so the cut is at the first one: "app.orders.2024" gives
  // "app". Without a dot the whole text is taken.
  if (const std::string* ns = string_field(op, "ns"); ns && !ns->empty()) p.database = ns->substr(0, ns->find('.'));
  if (const Value* micros = op.find("microsecs_running")) {
    if (auto n = integer_value(*micros)) p.duration_ms = *n / 1000;
  }
  p.active = true_field(op, "active");
  p.state = p.active ? "active" : "idle";
  if (true_field(op, "waitingForLock")) {
    p.wait = "lock";
  } else if (true_field(op, "waitingForFlowControl")) {
    p.wait = "flow control";
  }
  if (const Value* opid = op.find("opid")) p.pid = operation_id_number(*opid);
  if (const std::string* client = string_field(op, "client")) p.client = *client;
  if (const Value* command = op.find("command"); command && command->is<Document>()) {
    const std::string text = shell_text(*command);
    // Cuts on a character boundary to keep the text valid UTF-8; the ellipsis comes on top of the
    // limit.
    p.query = text.size() > kMaxQueryBytes ? std::string(utf8_prefix(text, kMaxQueryBytes)) + "…" : text;
  }
  return p;
}

}  // namespace

// Gives an operation the number shown as its pid. An integer opid is used as it is; any other kind
// is hashed from its shell text. process_of and kill_process must both use this function, or a pid
// taken from a snapshot would no longer match its operation.
std::int64_t operation_id_number(const Value& opid) {
  if (const auto* i = opid.get_if<std::int32_t>()) return *i;
  if (const auto* l = opid.get_if<std::int64_t>()) return *l;
  const std::string text = shell_text(opid) + '\xFF';
  // The remainder is at most 2^53 - 2, so the number is never negative and a double holds it
  // exactly.
  return static_cast<std::int64_t>(siphash13(text) % 9007199254740991ULL);
}

// $currentOp has to be the first stage and needs the admin database. The tag appears twice on
// purpose: as the comment of this command and in the $match that drops operations bearing it. $ne
// also keeps operations that have no comment.
Document current_operations_command(bool all_users) {
  Document current = doc1("allUsers", all_users);
  current.append("idleConnections", false);
  Document cmd = doc1("aggregate", std::int32_t{1});
  cmd.append("pipeline", Array{doc1("$currentOp", std::move(current)),
                               doc1("$match", doc1("command.comment", doc1("$ne", std::string(kMonitorTag))))});
  cmd.append("cursor", Document{});
  cmd.append("comment", std::string(kMonitorTag));
  return cmd;
}

// Asks for the operations of all users first and, on failure, for this user's own, with a note to
// say so. Only the error of the second attempt reaches the caller.
Result<OperationList> list_operations(Session& session) {
  if (auto all = session.collect_cursor_documents("admin", current_operations_command(true), kMaxOperations)) {
    return OperationList{std::move(*all), std::nullopt};
  }
  auto own = session.collect_cursor_documents("admin", current_operations_command(false), kMaxOperations);
  if (!own) return std::unexpected(std::move(own.error()));
  return OperationList{std::move(*own),
                       "Only this user's operations are shown (the account lacks the inprog privilege)."};
}

// Gathers each part on its own: a failed status or operations request adds a line to `unavailable`
// and the rest still runs, so one refused command does not empty the whole monitor.
Result<MonitorSnapshot> Session::snapshot(std::uint32_t long_running_secs) {
  const StreamDeadline bound = call_bound();
  MonitorSnapshot out;
  if (auto status = run_command("admin", doc1("serverStatus", std::int32_t{1}))) {
    const Value* c = status->find("connections");
    if (const Document* conns = c ? c->get_if<Document>() : nullptr) {
      const Value* current = conns->find("current");
      const Value* available = conns->find("available");
      auto used = current ? integer_value(*current) : std::nullopt;
      auto free = available ? integer_value(*available) : std::nullopt;
      // The server reports used and free connections, and the second member is their sum: 12
      // current and 838 available give 850. If either is missing, the usage stays unset.
      if (used && free) out.connections = ConnectionUsage{*used, *used + *free};
    }
  } else {
    out.unavailable.push_back(redact_secrets(fmt::format("Server status: {}", status.error().message)));
  }
  if (auto ops = list_operations(*this)) {
    if (ops->note) out.unavailable.push_back(*ops->note);
    for (const Document& op : ops->operations) out.processes.push_back(process_of(op));
  } else {
    out.unavailable.push_back(redact_secrets(fmt::format("Operations: {}", ops.error().message)));
  }
  // Counted from the rows gathered above, so the totals agree with the list. Long-running
  // operations are a subset of the active ones, while blocked ones count whether active or not.
  std::int64_t active = 0, long_running = 0, blocked = 0;
  for (const ProcessInfo& p : out.processes) {
    if (p.active) ++active;
    if (p.active && is_long_running(p.duration_ms, long_running_secs)) ++long_running;
    if (p.wait) ++blocked;
  }
  out.active_queries = active;
  out.long_running = long_running;
  out.blocked = blocked;
  out.unavailable.push_back("MongoDB locks are shown per operation (waiting for lock), not as a lock list.");
  out.version = info_.version;

  auto hello = run_command("admin", doc1("hello", std::int32_t{1}));
  // Points into `hello`, which must outlive it. A server outside a replica set sends no setName,
  // and then no replication is reported.
  const std::string* set_name = hello ? string_field(*hello, "setName") : nullptr;
  if (set_name) {
    ReplicationInfo replication;
    replication.role = true_field(*hello, "isWritablePrimary") ? "primary" : "replica";
    replication.state = fmt::format("replica set {}", *set_name);
    // If this is refused, the role and set name from `hello` still stand and only the replica
    // count and lag stay unset.
    if (auto status = run_command("admin", doc1("replSetGetStatus", std::int32_t{1}))) {
      const Value* members_value = status->find("members");
      // Pointers into `status`, valid only inside this block.
      std::vector<const Document*> members;
      if (members_value && members_value->is<Array>()) {
        for (const Value& m : *members_value->get_if<Array>()) {
          if (const Document* d = m.get_if<Document>()) members.push_back(d);
        }
      }
      if (!members.empty()) {
        replication.replicas = static_cast<std::int64_t>(members.size()) - 1;
        auto state_is = [](const Document& m, std::string_view state) {
          const std::string* s = string_field(m, "stateStr");
          return s && *s == state;
        };
        auto optime = [](const Document& m) -> std::optional<std::int64_t> {
          const Value* v = m.find("optimeDate");
          const DateTime* d = v ? v->get_if<DateTime>() : nullptr;
          return d ? std::optional(d->millis) : std::nullopt;
        };
        auto primary = std::find_if(members.begin(), members.end(), [&](const Document* m) { return state_is(*m, "PRIMARY"); });
        if (primary != members.end() && optime(**primary)) {
          // The lag is that of the furthest-behind secondary. With the primary at 10000 ms and
          // secondaries at 9500 and 7000, it is 3.0 seconds. A secondary whose time is ahead
          // counts as 0. Without a primary that has a time, the lag stays unset rather than 0.
          double lag = 0;
          for (const Document* m : members) {
            if (!state_is(*m, "SECONDARY")) continue;
            if (auto at = optime(*m)) lag = std::max(lag, std::max<std::int64_t>(*optime(**primary) - *at, 0) / 1000.0);
          }
          replication.lag_secs = lag;
        }
      }
    }
    out.replication = std::move(replication);
  }
  return out;
}

Result<std::vector<ServerSetting>> Session::server_settings(const std::optional<std::string>& search) {
  const StreamDeadline bound = call_bound();
  auto reply = run_command("admin", doc1("getParameter", std::string("*")));
  if (!reply) return std::unexpected(std::move(reply.error()));
  const std::string wanted = unicode_lower(search.value_or(""));
  std::vector<ServerSetting> out;
  for (const Field& f : *reply) {
    // The reply mixes the parameters with fields about the reply itself, which are not settings.
    if (f.name == "ok" || f.name == "$clusterTime" || f.name == "operationTime") continue;
    if (!wanted.empty() && unicode_lower(f.name).find(wanted) == std::string::npos) continue;
    ServerSetting setting;
    setting.name = f.name;
    setting.value = f.value.is<std::string>() ? *f.value.get_if<std::string>() : shell_text(f.value);
    setting.category = "Parameter";
    out.push_back(std::move(setting));
    // Counts matches, not fields looked at, so a search still reaches parameters beyond the first
    // thousand.
    if (out.size() == kMaxSettings) break;
  }
  return out;
}

Result<std::vector<TableSizeEntry>> Session::largest_tables(std::string_view database, std::uint32_t limit) {
  const StreamDeadline bound = call_bound();
  const std::string db = database.empty() ? info_.database : std::string(database);
  auto entries = list_collection_entries(*this, db, Document{});
  if (!entries) return std::unexpected(std::move(entries.error()));
  std::vector<std::string> names;
  for (const Document& e : *entries) {
    const std::string* type = string_field(e, "type");
    const std::string* name = string_field(e, "name");
    // Views have no storage of their own to measure. An entry without a type is kept.
    if (!name || (type && *type == "view")) continue;
    names.push_back(*name);
    if (names.size() == kMaxMeasured) break;
  }
  std::vector<TableSizeEntry> out;
  // Runs on several threads at once and borrows `db`, which stays alive because each batch is
  // awaited below. A collection whose statistics cannot be read is left out instead of failing the
  // call.
  auto measure = [this, &db](const std::string& name) -> std::optional<TableSizeEntry> {
    auto stats = collection_storage_stats(*this, db, name);
    if (!stats) return std::nullopt;
    TableSizeEntry entry;
    entry.object = ObjectRef{ObjectKind::table, db, std::nullopt, name, std::nullopt};
    const Value* storage = stats->find("storageSize");
    const Value* indexes = stats->find("totalIndexSize");
    entry.table_bytes = storage ? integer_value(*storage).value_or(0) : 0;
    entry.index_bytes = indexes ? integer_value(*indexes).value_or(0) : 0;
    entry.total_bytes = entry.table_bytes + entry.index_bytes;
    if (const Value* count = stats->find("count")) entry.rows = integer_value(*count);
    return entry;
  };
  for (std::size_t first = 0; first < names.size(); first += kStatsAtOnce) {
    const std::size_t last = std::min(names.size(), first + kStatsAtOnce);
    std::vector<std::future<std::optional<TableSizeEntry>>> running;
    // std::cref avoids copying the name, so `names` must not change while a batch runs.
    for (std::size_t i = first; i < last; ++i) running.push_back(std::async(std::launch::async, carrying_deadline(measure), std::cref(names[i])));
    for (auto& r : running) {
      // Results are taken in the order of the names, not as they finish, so the stable sort leaves
      // collections of equal size in listing order.
      if (auto entry = r.get()) out.push_back(std::move(*entry));
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const TableSizeEntry& a, const TableSizeEntry& b) { return a.total_bytes > b.total_bytes; });
  // A limit of 0 is raised to 1, and the minimum with the current size ensures that resize only
  // shortens the list.
  out.resize(std::min<std::size_t>(out.size(), std::clamp<std::uint32_t>(limit, 1, kMaxLargest)));
  return out;
}

// Lists the operations afresh, because a hashed pid cannot be turned back into its opid. The
// second parameter is ignored.
Result<bool> Session::kill_process(std::int64_t pid, bool) {
  const StreamDeadline bound = call_bound();
  auto ops = list_operations(*this);
  if (!ops) return std::unexpected(std::move(ops.error()));
  for (const Document& op : ops->operations) {
    const Value* opid = op.find("opid");
    if (!opid || operation_id_number(*opid) != pid) continue;
    Document kill = doc1("killOp", std::int32_t{1});
    // Sends the server's own opid value, not `pid`, which may be only a hash of it.
    kill.append("op", *opid);
    auto reply = run_command("admin", kill);
    if (!reply) return std::unexpected(std::move(reply.error()));
    return true;
  }
  return std::unexpected(AppError::not_found("The operation has already finished."));
}

}  // namespace cv::mongodb
