/*
 * Turns replies of the cluster, already parsed as JSON, into the records the monitor shows, and
 * judges the reply to a cancel. The functions keep no state between calls and make no requests.
 * Members are read through helpers that treat a wrong shape as absent, so an odd reply yields
 * fewer rows or unset fields instead of an error. The process ids given to task rows are also keys
 * of a map back to full task ids, so the two must be filled together.
 */
#include "engines/elasticsearch/monitor.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "core/json/writer.hpp"
#include "engines/elasticsearch/json_members.hpp"
#include "engines/elasticsearch/replies.hpp"

namespace cv::elasticsearch {

namespace {

std::optional<std::string> optional_text(const json::Value* value, std::string_view key) {
  const std::string* text = text_member(value, key);
  return text != nullptr ? std::optional<std::string>(*text) : std::nullopt;
}

// Steps back over UTF-8 continuation bytes (10xxxxxx) so that no character is split: if byte 4000
// is the second half of a two-byte character, the cut moves to 3999. The ellipsis is added after
// the cut, so the result can be longer than the limit by that mark.
std::string cut_query(std::string text) {
  if (text.size() <= kMonitorQueryBytes) return text;
  std::size_t at = kMonitorQueryBytes;
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  text.resize(at);
  return text + "\u2026";
}

}  // namespace

std::int64_t task_number(std::string_view task_id) {
  const std::size_t colon = task_id.rfind(':');
  std::string_view digits = colon == std::string_view::npos ? task_id : task_id.substr(colon + 1);
  // from_chars accepts a minus sign but no plus sign, so a leading plus is dropped here.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // The whole rest must be a number: "n:x1", "n:7x", an empty rest and a value too large for 64
  // bits all give 0.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return 0;
  return n;
}

std::int64_t shared_number_pid(std::string_view task_id) {
  std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
  for (const char c : task_id) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  // Within the integers a page's numbers hold exactly.
  constexpr std::uint64_t kHigh = std::uint64_t{1} << 52;
  // Setting bit 52 and keeping the 52 hash bits below it gives a value from 2^52 to 2^53 - 1,
  // which a double still holds exactly.
  return static_cast<std::int64_t>(kHigh | (hash & (kHigh - 1)));
}

std::optional<std::string> description_indices(std::string_view description) {
  constexpr std::string_view kMark = "indices[";
  const std::size_t at = description.find(kMark);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = description.substr(at + kMark.size());
  const std::size_t close = rest.find(']');
  const std::size_t again = rest.find(kMark);
  std::size_t end = rest.size();
  if (close != std::string_view::npos) end = close;
  // A second mark before the closing bracket ends the list too: "indices[a indices[b]" gives "a ".
  // With neither a bracket nor a second mark the rest of the text is taken, and "indices[]" gives
  // an empty string, not an absent one.
  if (again != std::string_view::npos && again < end) end = again;
  return std::string(rest.substr(0, end));
}

// Walks the nodes twice: the first pass counts how many tasks show each number, the second builds
// the rows. One pass would not do, because the row of "nA:7" is built before "nB:7" is seen, and
// both need a process id of their own.
TaskRows task_rows(const json::Value& reply, std::uint64_t threshold_ms) {
  TaskRows out;
  const json::Value* nodes = member(&reply, "nodes");
  if (nodes == nullptr || !nodes->is_object()) return out;
  std::map<std::int64_t, std::size_t> shown;  // how many tasks show each number
  for (const json::Member& node : nodes->as_object()) {
    const json::Value* tasks = member(&node.value, "tasks");
    if (tasks == nullptr || !tasks->is_object()) continue;
    for (const json::Member& task : tasks->as_object()) {
      // Ids without a readable number all count under 0, so two or more of them also get hashed
      // process ids. Entries that are not objects are left out here just as in the second pass.
      if (task.value.is_object()) ++shown[task_number(task.key)];
    }
  }
  for (const json::Member& node : nodes->as_object()) {
    const json::Value* tasks = member(&node.value, "tasks");
    if (tasks == nullptr || !tasks->is_object()) continue;
    const std::string client = optional_text(&node.value, "name").value_or(node.key);
    for (const json::Member& task : tasks->as_object()) {
      if (!task.value.is_object()) continue;
      ProcessInfo row;
      row.pid = task_number(task.key);
      if (shown[row.pid] > 1) row.pid = shared_number_pid(task.key);
      row.label = task.key;
      const json::Value* nanos = member(&task.value, "running_time_in_nanos");
      if (nanos != nullptr && nanos->type() == json::Type::integer) {
        // Whole milliseconds, rounded down: 2500000000 ns gives 2500, and 100 ns gives 0.
        row.duration_ms = nanos->as_int() / 1000000;
        // The clamp comes before the cast because a negative duration would turn into a huge
        // unsigned number and pass any threshold. A task without an integer running time is never
        // counted, even at threshold 0.
        if (static_cast<std::uint64_t>(std::max<std::int64_t>(*row.duration_ms, 0)) >= threshold_ms) {
          ++out.long_running;
        }
      }
      const std::optional<std::string> description = optional_text(&task.value, "description");
      if (description) {
        row.database = description_indices(*description);
        row.query = cut_query(*description);
      }
      row.user = optional_text(member(&task.value, "headers"), "X-Opaque-Id");
      row.client = client;
      row.state = optional_text(&task.value, "action");
      row.active = true;
      // Uses the final process id, after a shared number has been replaced, so that the id shown
      // in the row finds the full task id.
      out.ids[row.pid] = task.key;
      out.rows.push_back(std::move(row));
    }
  }
  return out;
}

std::int64_t open_http_connections(const json::Value& reply) {
  std::int64_t used = 0;
  const json::Value* nodes = member(&reply, "nodes");
  if (nodes == nullptr || !nodes->is_object()) return used;
  for (const json::Member& node : nodes->as_object()) {
    const json::Value* open = member(member(&node.value, "http"), "current_open");
    if (open != nullptr && open->type() == json::Type::integer) used += open->as_int();
  }
  return used;
}

ReplicationInfo cluster_replication(const json::Value& health) {
  ReplicationInfo info;
  info.role = "cluster";
  const json::Value* nodes = member(&health, "number_of_nodes");
  // The node that is left after subtracting one stands for the cluster itself: 3 nodes give 2
  // replicas and 1 gives 0. A missing count or one below 1 leaves the field untouched.
  if (nodes != nullptr && nodes->type() == json::Type::integer && nodes->as_int() >= 1) {
    info.replicas = nodes->as_int() - 1;
  }
  info.state = optional_text(&health, "status");
  return info;
}

std::vector<ServerSetting> settings_rows(const json::Value& reply, const std::optional<std::string>& search) {
  const std::string needle = search ? lower_text(*search) : std::string();
  std::vector<ServerSetting> rows;
  std::vector<std::string> taken;
  // The order is the precedence: the first section that holds a key wins, so a transient value
  // hides a persistent one, and both hide the default.
  for (const char* section : {"transient", "persistent", "defaults"}) {
    const json::Value* members = member(&reply, section);
    if (members == nullptr || !members->is_object()) continue;
    for (const json::Member& m : members->as_object()) {
      // Both sides are lowered, so the search ignores case; an empty or absent search lets every
      // key through.
      if (!needle.empty() && lower_text(m.key).find(needle) == std::string::npos) continue;
      if (std::find(taken.begin(), taken.end(), m.key) != taken.end()) continue;
      taken.push_back(m.key);
      ServerSetting row;
      row.name = m.key;
      // Strings are shown bare; lists, numbers and null are shown as their JSON text.
      row.value = m.value.is_string() ? m.value.as_string() : json::to_json(m.value);
      row.category = section;
      rows.push_back(std::move(row));
    }
  }
  std::stable_sort(rows.begin(), rows.end(), [](const ServerSetting& a, const ServerSetting& b) { return a.name < b.name; });
  // The cap comes after the sort, so the names first in order are kept whichever section they came
  // from.
  if (rows.size() > kMaxSettings) rows.resize(kMaxSettings);
  return rows;
}

// Takes the rows by value because it sorts them. An index of unknown size sorts as 0, and the
// stable sort keeps equal sizes in the order given.
std::vector<TableSizeEntry> largest_index_rows(std::vector<CatIndexRow> rows, std::string_view database,
                                               std::uint32_t limit) {
  std::stable_sort(rows.begin(), rows.end(), [](const CatIndexRow& a, const CatIndexRow& b) {
    return a.store_size.value_or(0) > b.store_size.value_or(0);
  });
  std::vector<TableSizeEntry> out;
  for (const CatIndexRow& row : rows) {
    // Checked before a row is added, so a limit of 0 gives an empty list.
    if (out.size() >= limit) break;
    TableSizeEntry entry;
    entry.object.kind = ObjectKind::table;
    entry.object.database = std::string(database);
    entry.object.name = row.index;
    entry.total_bytes = entry.table_bytes = row.store_size.value_or(0);
    entry.rows = row.docs_count;
    out.push_back(std::move(entry));
  }
  return out;
}

std::optional<std::string> cancel_failure(const json::Value& reply) {
  for (const std::string_view list : {"node_failures", "task_failures"}) {
    const json::Value* failures = member(&reply, list);
    if (failures == nullptr || !failures->is_array() || failures->as_array().empty()) continue;
    const json::Value& first = failures->as_array().front();
    // A node failure wraps what the node met in "caused_by"; a task
    // failure's "reason" is an error object; else the failure's own text.
    for (const json::Value* cause :
         {member(&first, "caused_by"), member(&first, "reason"), &first}) {
      // A "reason" that is plain text is no object, so the second cause finds nothing in it and
      // the third reads that text from the failure itself. Missing causes are null, which the
      // helper reads as absent.
      if (const std::string* reason = text_member(cause, "reason")) return *reason;
    }
    // A failure without text must still return something, since an absent result means that
    // nothing failed.
    return std::string("no reason given");
  }
  return std::nullopt;
}

bool cancel_accepted(const json::Value& reply) {
  const json::Value* nodes = member(&reply, "nodes");
  // An empty "nodes" object means that no node acted on the cancel, so it is refused even when no
  // failure is listed.
  if (nodes == nullptr || !nodes->is_object() || nodes->as_object().empty()) return false;
  return !cancel_failure(reply);
}

}  // namespace cv::elasticsearch
