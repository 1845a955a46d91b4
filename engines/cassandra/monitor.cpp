// What a CQL cluster tells about itself through its system tables: nodes,
// client connections, settings and estimated table sizes. Cassandra keeps
// clients and settings in system_views, ScyllaDB in system.
#include <algorithm>
#include <charconv>
#include <map>

#include <fmt/format.h>

#include "core/redact.hpp"
#include "engines/cassandra/catalog.hpp"
#include "engines/cassandra/session.hpp"

namespace cv::cassandra {
namespace {

// An index past the end of the row reads the same as a null column, so callers have one kind of
// absence to handle.
std::optional<std::string> cell_of(const TextRow& row, std::size_t i) { return i < row.size() ? row[i] : std::nullopt; }

// Changes ASCII letters only: the bytes of a multi-byte UTF-8 character stay as they are, and the
// locale plays no part.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

// b must lie between 1 and 63, as a shift by 64 is undefined for a 64-bit value.
std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

}  // namespace

// SipHash-1-3: one round for each eight-byte word and three to finish. Nothing is seeded at
// random, so the same bytes give the same number in each run.
std::uint64_t siphash13(std::string_view bytes) {
  std::uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL, v2 = 0x6c7967656e657261ULL,
                v3 = 0x7465646279746573ULL;  // a zero key leaves the constants as they are
  const auto round = [&] {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  };
  const std::size_t n = bytes.size();
  std::size_t at = 0;
  for (; at + 8 <= n; at += 8) {
    std::uint64_t m = 0;
    // Going from byte 7 down to byte 0 leaves the first byte in the lowest eight bits, whatever
    // the host's byte order. The unsigned cast keeps bytes from 0x80 up from spreading their sign
    // over the word.
    for (int i = 7; i >= 0; --i) m = (m << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    v3 ^= m;
    round();
    v0 ^= m;
  }
  std::uint64_t last = static_cast<std::uint64_t>(n & 0xFF) << 56;
  for (std::size_t i = 0; at + i < n; ++i) last |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  v3 ^= last;
  round();
  v0 ^= last;
  v2 ^= 0xFF;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

// CQL clients have no process id, so one is derived from the address text and stays the same
// between snapshots. The shift drops the lowest bit, which keeps the result from being negative.
std::int64_t connection_pid(std::string_view client) {
  std::string bytes(client);
  bytes.push_back(static_cast<char>(0xFF));
  return static_cast<std::int64_t>(siphash13(bytes) >> 1);
}

// A query that fails adds a line to `unavailable` instead of failing the call, so one unreadable
// table does not hide the rest.
Result<MonitorSnapshot> CassandraSession::snapshot(std::uint32_t) {
  MonitorSnapshot out;
  out.can_cancel = false;
  out.can_terminate = false;
  if (Result<std::vector<TextRow>> peers = catalog_rows("SELECT peer FROM system.peers")) {
    // system.peers leaves out the node that answers, hence n + 1: an empty table means a cluster
    // of one.
    const auto n = static_cast<std::int64_t>(peers->size());
    out.replication = ReplicationInfo{"node", std::nullopt, n, fmt::format("{} node(s) in the cluster", n + 1)};
  } else {
    out.unavailable.push_back(fmt::format("Cluster nodes: {}", peers.error().message));
  }
  const char* source = is_scylla_ ? "system.clients" : "system_views.clients";
  // Cells are read by position below. Columns 0 to 3 agree for both servers, column 4 is the
  // client type or the driver name, and 5 and 6 exist for Cassandra only.
  Result<std::vector<TextRow>> clients = catalog_rows(
      is_scylla_ ? "SELECT address, port, username, connection_stage, client_type FROM system.clients"
                 : "SELECT address, port, username, connection_stage, driver_name, keyspace_name, request_count "
                   "FROM system_views.clients");
  if (!clients) {
    out.unavailable.push_back(fmt::format("Client connections ({}): {}", source, clients.error().message));
  } else {
    for (const TextRow& row : *clients) {
      ProcessInfo p;
      p.client = fmt::format("{}:{}", cell_of(row, 0).value_or(""), cell_of(row, 1).value_or(""));
      // Hashes the text just built, so the address must be formatted first.
      p.pid = connection_pid(*p.client);
      if (auto user = cell_of(row, 2); user && !user->empty()) p.user = user;
      if (!is_scylla_) p.database = cell_of(row, 5);
      p.state = cell_of(row, 3);
      if (auto driver = cell_of(row, 4)) {
        p.query = is_scylla_ ? *driver : fmt::format("{} · {} requests", *driver, cell_of(row, 6).value_or(""));
      }
      out.processes.push_back(std::move(p));
    }
  }
  out.version = server_.version;
  return out;
}

Result<std::vector<ServerSetting>> CassandraSession::server_settings(const std::optional<std::string>& search) {
  // The filter runs here on lower-cased names, as a substring match. No search text becomes an
  // empty string, which is found in every name.
  const std::string wanted = lower(search.value_or(""));
  Result<std::vector<TextRow>> rows = catalog_rows(is_scylla_ ? "SELECT name, value, source FROM system.config"
                                                              : "SELECT name, value FROM system_views.settings");
  if (!rows) {
    return std::unexpected(
        AppError::unsupported(redact_secrets(fmt::format("Server settings are not available: {}", rows.error().message))));
  }
  std::vector<ServerSetting> out;
  for (const TextRow& row : *rows) {
    std::string name = cell_of(row, 0).value_or("");
    if (lower(name).find(wanted) == std::string::npos) continue;
    ServerSetting s;
    s.name = std::move(name);
    s.value = cell_of(row, 1).value_or("");
    if (is_scylla_) s.category = cell_of(row, 2);
    out.push_back(std::move(s));
  }
  return out;
}

// system.size_estimates has a row per token range, so a table's rows are folded into one entry
// before sorting.
Result<std::vector<TableSizeEntry>> CassandraSession::largest_tables(std::string_view database, std::uint32_t limit) {
  const std::string keyspace(database);
  Result<std::vector<TextRow>> rows = catalog_rows(
      "SELECT table_name, partitions_count, mean_partition_size FROM system.size_estimates WHERE keyspace_name = ?",
      {keyspace});
  if (!rows) return std::unexpected(std::move(rows.error()));
  const std::map<std::string, SizeEstimate> sizes = fold_size_estimates(*rows);
  std::vector<TableSizeEntry> out;
  for (const auto& [name, e] : sizes) {
    out.push_back({ObjectRef{ObjectKind::table, keyspace, std::nullopt, name, std::nullopt}, e.bytes, e.bytes, 0,
                   e.partitions});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const TableSizeEntry& a, const TableSizeEntry& b) { return a.total_bytes > b.total_bytes; });
  // Cut after sorting, so the largest remain; a limit of 0 gives an empty list.
  if (out.size() > limit) out.resize(limit);
  return out;
}

// Fails for any arguments, in line with the two false flags in snapshot().
Result<bool> CassandraSession::kill_process(std::int64_t, bool) {
  return std::unexpected(AppError::unsupported("Cassandra cannot end another client's requests."));
}

}  // namespace cv::cassandra
