// The activity monitor of a Redis-family session: INFO, CONFIG GET and
// CLIENT LIST read afresh on every call, the biggest keys by MEMORY USAGE,
// and CLIENT KILL.
#include <algorithm>
#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "core/sql/display.hpp"
#include "engines/redis/session.hpp"

namespace cv::redis {
namespace {

// The scan in largest_tables goes on while the count of sized keys is at most this, so it stops at
// the first page that brings the count to 10000 or more. That page is kept whole, and keys not yet
// scanned are missing from the ranking.
constexpr std::size_t kMaxSizedKeys = 9999;
constexpr std::chrono::seconds kMonitorGrace{2};

// The whole value must be one number that fits 64 bits: "+12" gives 12, while a missing field, an
// empty value, "12ms" or an overflow gives nullopt.
std::optional<std::int64_t> info_int(const InfoFields& fields, std::string_view name) {
  const auto at = fields.find(name);
  if (at == fields.end()) return std::nullopt;
  std::string_view text = at->second;
  // from_chars takes a leading minus but no plus.
  if (text.starts_with('+')) text.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops without an error at the first character that is no digit, so the end is
  // compared as well.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Wraps the text in a one-field map so that it is parsed by the same rules as an INFO field.
std::optional<std::int64_t> read_i64(std::string_view text) {
  InfoFields one{{"v", std::string(text)}};
  return info_int(one, "v");
}

// Text that does not read as a number selects database 0.
std::uint32_t monitor_database(std::string_view text) {
  return read_u32_text(text).value_or(0);
}

// Keeps empty parts: "a,,b" gives three, and an empty text gives one empty part. The parts are
// views into the caller's text, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char by) {
  std::vector<std::string_view> parts;
  while (true) {
    const std::size_t at = text.find(by);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

}  // namespace

Result<MonitorSnapshot> RedisSession::snapshot(std::uint32_t long_running_secs) {
  const std::uint32_t database = monitor_database(info_.database);
  // A screen that refreshes by itself: its reads are held, all together, to
  // the connect time-out and a grace, as the explorer's are, and a cancel of
  // the session's work ends them.
  PageLease lease(*this, database);
  CV_TRY(lease.open());
  // Taken once, after the lease is open, so the reads share one deadline instead of each getting
  // its own: a connect time-out of 2 s leaves 4 s for all of them.
  const Deadline by = Clock::now() + settings_.connect_timeout + kMonitorGrace;
  const auto read = [&](const Words& words) -> Result<Reply> { return lease.command(words, by); };
  // A part the server refuses is left out; a wait that ended is the whole
  // snapshot's end.
  const auto ended = [](const AppError& error) {
    // Other kinds count as a refusal of that one command, and the snapshot goes on without its
    // part.
    return error.kind == ErrorKind::cancelled || error.kind == ErrorKind::timeout ||
           error.kind == ErrorKind::network;
  };
  // INFO is the one read the snapshot cannot do without: its failure ends the call whatever the
  // kind, unlike CONFIG GET and CLIENT LIST below.
  auto info_text = [&]() -> Result<std::string> {
    auto reply = read({"INFO"});
    if (!reply) return std::unexpected(reply.error());
    auto text = reply_as_text(*reply);
    if (!text) return std::unexpected(map_redis_error(text.error()));
    return std::move(*text);
  }();
  if (!info_text) return std::unexpected(info_text.error());
  const InfoFields info = parse_info(*info_text);
  MonitorSnapshot snap;
  snap.version = info_.version;

  std::optional<std::int64_t> max_clients;
  if (auto config = read({"CONFIG", "GET", "maxclients"}); !config) {
    if (ended(config.error())) return std::unexpected(config.error());
  } else if (auto texts = reply_as_texts(*config); texts && texts->size() >= 2) {
    // The reply holds the name first and its value second.
    max_clients = read_i64((*texts)[1]);
  }
  if (auto used = info_int(info, "connected_clients")) {
    // When the limit could not be read, the current count stands in for it, so 7 clients show as 7
    // of 7.
    snap.connections = ConnectionUsage{*used, max_clients.value_or(*used)};
  }

  std::int64_t active = 0;
  std::int64_t long_running = 0;
  auto clients = [&]() -> Result<std::string> {
    auto reply = read({"CLIENT", "LIST"});
    if (!reply) return std::unexpected(reply.error());
    auto text = reply_as_text(*reply);
    if (!text) return std::unexpected(map_redis_error(text.error()));
    return std::move(*text);
  }();
  if (!clients && ended(clients.error())) return std::unexpected(clients.error());
  if (!clients) {
    snap.unavailable.push_back(fmt::format("Clients: {}", clients.error().message));
  } else {
    std::string_view text = *clients;
    for (std::string_view line : split(text, '\n')) {
      if (line.ends_with('\r')) line.remove_suffix(1);
      InfoFields pairs;
      for (std::string_view token : split(line, ' ')) {
        // Only the first equals sign separates, so a value may contain others.
        const std::size_t eq = token.find('=');
        if (eq == std::string_view::npos) continue;
        pairs[std::string(token.substr(0, eq))] = std::string(token.substr(eq + 1));
      }
      const auto id = info_int(pairs, "id");
      // Also drops the empty part that split yields after the last line break.
      if (!id) continue;
      const auto get = [&](std::string_view name) -> std::optional<std::string> {
        const auto at = pairs.find(name);
        return at == pairs.end() ? std::nullopt : std::optional<std::string>(at->second);
      };
      const std::string flags = get("flags").value_or("");
      const bool blocked = flags.find('b') != std::string::npos;
      const auto idle = info_int(pairs, "idle");
      ProcessInfo row;
      row.pid = *id;
      row.user = get("user");
      row.database = get("db");
      row.client = get("addr");
      // Tested before idle, because the idle time of a blocked client grows while its command
      // still waits; by idle alone it would pass for inactive.
      if (blocked) {
        row.state = "blocked";
        row.active = true;
        row.wait = "blocking command";
      } else if (flags.find('x') != std::string::npos) {
        row.state = "in MULTI";
        row.active = !idle || *idle == 0;
      } else if (idle && *idle != 0) {
        row.state = "idle";
        row.active = false;
      } else {
        row.state = "active";
        row.active = true;
      }
      // Whole seconds since the client's last command, turned into milliseconds: idle=3 gives
      // 3000.
      row.duration_ms = idle.value_or(0) * 1000;
      if (auto cmd = get("cmd"); cmd && *cmd != "NULL") row.query = truncate_display_text(*cmd);
      // Only blocked clients can count as long running. With a threshold of 5, idle=5 counts and
      // idle=4 does not.
      if (blocked && idle.value_or(0) >= static_cast<std::int64_t>(long_running_secs)) ++long_running;
      if (row.active) ++active;
      snap.processes.push_back(std::move(row));
    }
  }
  snap.active_queries = active;
  snap.long_running = long_running;
  snap.blocked = info_int(info, "blocked_clients");

  if (auto role = info.find("role"); role != info.end()) {
    ReplicationInfo replication;
    replication.replicas = info_int(info, "connected_slaves").value_or(0);
    // Any role other than "slave" takes the branch below and is reported as primary.
    if (role->second == "slave") {
      replication.role = "replica";
      // On a replica the lag is the time since it last heard from its primary; on a primary it is
      // the largest lag among its replicas.
      if (auto lag = info_int(info, "master_last_io_seconds_ago")) replication.lag_secs = static_cast<double>(*lag);
      if (auto link = info.find("master_link_status"); link != info.end()) replication.state = link->second;
    } else {
      replication.role = "primary";
      std::optional<double> largest;
      for (std::int64_t i = 0; i < replication.replicas; ++i) {
        const auto line = info.find(fmt::format("slave{}", i));
        if (line == info.end()) continue;
        for (std::string_view part : split(line->second, ',')) {
          if (!part.starts_with("lag=")) continue;
          const std::string number(part.substr(4));
          char* end = nullptr;
          const double lag = std::strtod(number.c_str(), &end);
          // NaN is kept out because comparisons with it are false and would upset the maximum.
          if (!number.empty() && end == number.c_str() + number.size() && !std::isnan(lag)) {
            largest = largest ? std::max(*largest, lag) : lag;
          }
          break;
        }
      }
      // Stays empty when no replica line gave a readable lag, which differs from a lag of 0.
      replication.lag_secs = largest;
    }
    snap.replication = replication;
  }
  return snap;
}

Result<std::vector<ServerSetting>> RedisSession::server_settings(const std::optional<std::string>& search) {
  auto all = query_texts(monitor_database(info_.database), {"CONFIG", "GET", "*"});
  if (!all) return std::unexpected(all.error());
  std::string needle = search.value_or("");
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes above 127 can be.
  for (char& c : needle) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::vector<ServerSetting> rows;
  // Names and values alternate, hence the step of two; a last name without a value is ignored.
  for (std::size_t i = 0; i + 1 < all->size(); i += 2) {
    std::string name = (*all)[i];
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!needle.empty() && lower.find(needle) == std::string::npos) continue;
    rows.push_back(ServerSetting{std::move(name), (*all)[i + 1], std::nullopt, std::nullopt, std::nullopt});
  }
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return rows;
}

Result<std::vector<TableSizeEntry>> RedisSession::largest_tables(std::string_view database, std::uint32_t limit) {
  // Without MEMORY USAGE the result is an empty list, not an error.
  if (!memory_usage_supported_) return std::vector<TableSizeEntry>{};
  const std::uint32_t number =
      read_u32_text(database).value_or(monitor_database(info_.database));
  std::vector<std::pair<std::string, std::int64_t>> sized;
  std::string cursor = "0";
  // The cursor "0" both starts a scan and marks its end, so the test has to come after the first
  // page.
  do {
    auto page = query_scan_page(number, {"SCAN", cursor, "COUNT", "1000"});
    if (!page) return std::unexpected(page.error());
    // SCAN may return a page without keys before it is finished; the loop then just moves on to
    // the next cursor.
    if (!page->second.empty()) {
      std::vector<Words> commands;
      for (const std::string& key : page->second) commands.push_back({"MEMORY", "USAGE", key});
      auto replies = query_pipeline(number, commands, false);
      if (!replies) return std::unexpected(replies.error());
      for (std::size_t i = 0; i < replies->size(); ++i) {
        // Reply i belongs to key i of the page. A key that vanished since the SCAN answers nil
        // instead of an integer and is left out.
        if ((*replies)[i].kind == ReplyKind::integer) sized.emplace_back(page->second[i], (*replies)[i].integer);
      }
    }
    cursor = page->first;
  } while (cursor != "0" && sized.size() <= kMaxSizedKeys);
  std::stable_sort(sized.begin(), sized.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<TableSizeEntry> rows;
  for (std::size_t i = 0; i < sized.size() && i < limit; ++i) {
    TableSizeEntry row;
    row.object.kind = ObjectKind::key;
    row.object.database = std::to_string(number);
    const RString name = rstring_from_bytes(sized[i].first);
    row.object.name = name.text;
    if (name.binary) row.object.parent = "binary";
    row.total_bytes = row.table_bytes = sized[i].second;
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<bool> RedisSession::kill_process(std::int64_t pid, bool) {
  auto reply = query_value(monitor_database(info_.database), {"CLIENT", "KILL", "ID", std::to_string(pid)});
  // CLIENT KILL ID answers with the number of clients it closed, so 0 means no such client. A
  // failed request also comes back as false, not as an error.
  return reply && reply->kind == ReplyKind::integer && reply->integer > 0;
}

}  // namespace cv::redis
