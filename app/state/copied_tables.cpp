// The tables filled with a copy of a credential, per saved connection and
// per server.
#include "app/state/copied_tables.hpp"

#include <algorithm>
#include <cctype>
#include <iterator>

#include <fmt/core.h>

#include "app/logging.hpp"
#include "core/catalogue.hpp"
#include "core/conn_config.hpp"
#include "core/json/value.hpp"
#include "core/records/connection.hpp"
#include "store/local_store.hpp"

namespace cv::app {
namespace {

std::string key_of(const std::string& connection_id) { return "copied_tables:" + connection_id; }

const Logger& copies_log() {
  static const Logger logger("corvalith_lib::state::copied_tables");
  return logger;
}

std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool is_loopback(std::string_view host) {
  const std::string name = lowered(host);
  return name == "localhost" || name.starts_with("127.") || name == "::1" || name == "[::1]";
}

}  // namespace

std::string server_of(const ConnConfig& config) {
  std::string host = config.host;
  // The database a tunnel reaches on its own loopback runs on the tunnel's host.
  if (config.ssh && is_loopback(host)) host = config.ssh->host.host;
  if (is_loopback(host)) host = "localhost";
  return fmt::format("{}|{}|{}", flavor_name(flavor_for_kind(config.engine)), lowered(host),
                     config.port);
}

std::vector<std::string> CopiedTables::keys_of(const std::string& connection_id) {
  std::vector<std::string> keys = {key_of(connection_id)};
  if (!store_) return keys;
  // Read each time: the connection may have been changed to reach another.
  auto connection = store_->get_connection(connection_id);
  // A PostgreSQL mark of a view over a credential column is the whole
  // view, where a session that may read the view's definition masks that
  // column alone: its marks stay its connection's, its copies of a
  // verifier masked elsewhere by their shape.
  if (connection && flavor_for_kind(connection->config.engine) == Flavor::mysql)
    keys.push_back("copied_tables_on:" + server_of(connection->config));
  return keys;
}

std::vector<FilledTable>& CopiedTables::loaded(const std::string& key) {
  auto found = tables_.find(key);
  if (found != tables_.end()) return found->second;
  std::vector<FilledTable>& tables = tables_[key];
  if (!store_) return tables;
  auto stored = store_->kv_get(key);
  if (!stored || !*stored) return tables;
  for (const json::Value& entry : (*stored)->as_array()) {
    const json::Value* name = entry.find("name");
    const json::Value* created = entry.find("created");
    if (const json::Value* all = entry.find("all"); all != nullptr && all->as_bool())
      overflowed_.insert(key);
    if (name == nullptr || !name->is_string() || name->as_string().empty()) continue;
    if (tables.size() == kMostKept) {
      overflowed_.insert(key);
      continue;
    }
    tables.push_back(
        {.name = name->as_string(), .created = created != nullptr && created->as_bool()});
  }
  return tables;
}

std::vector<FilledTable> CopiedTables::of(const std::string& connection_id) {
  std::lock_guard lock(mutex_);
  std::vector<FilledTable> out;
  for (const std::string& key : keys_of(connection_id)) {
    for (const FilledTable& table : loaded(key)) {
      auto found = std::find_if(out.begin(), out.end(),
                                [&](const FilledTable& kept) { return kept.name == table.name; });
      if (found == out.end()) {
        out.push_back(table);
      } else {
        found->created = found->created || table.created;
      }
    }
  }
  return out;
}

bool CopiedTables::overflowed(const std::string& connection_id) {
  std::lock_guard lock(mutex_);
  for (const std::string& key : keys_of(connection_id)) {
    loaded(key);
    if (overflowed_.contains(key)) return true;
  }
  return false;
}

void CopiedTables::add(const std::string& connection_id, const FilledTable& table) {
  std::lock_guard lock(mutex_);
  for (const std::string& key : keys_of(connection_id)) add_to(key, table);
}

void CopiedTables::add_to(const std::string& key, const FilledTable& table) {
  std::vector<FilledTable>& tables = loaded(key);
  auto found = std::find_if(tables.begin(), tables.end(),
                            [&](const FilledTable& kept) { return kept.name == table.name; });
  if (found != tables.end() && (found->created || !table.created)) return;
  if (found != tables.end()) {
    found->created = true;
  } else if (tables.size() < kMostKept) {
    tables.push_back(table);
  } else if (!overflowed_.insert(key).second) {
    return;
  }
  if (!store_) return;
  json::Value::Array list;
  for (const FilledTable& kept : tables) {
    list.push_back(json::Value::object({{"name", kept.name}, {"created", kept.created}}));
  }
  // An entry without a name, which a reader that does not know it skips.
  if (overflowed_.contains(key)) list.push_back(json::Value::object({{"name", ""}, {"all", true}}));
  // Kept for the run all the same where the store refuses it.
  if (auto written = store_->kv_set(key, json::Value::array(std::move(list))); !written) {
    copies_log().warn("could not keep the tables filled from a credential: key={} error={}", key,
                      written.error().message);
  }
}

std::vector<CopiedTables::Stretch>& CopiedTables::loaded_stretches() {
  if (stretches_) return *stretches_;
  stretches_.emplace();
  if (!store_) return *stretches_;
  auto stored = store_->kv_get("credential_objects");
  if (!stored || !*stored) return *stretches_;
  // Ids are kept as text: a 64-bit one may pass what a JSON reader takes whole.
  const auto id = [](const json::Value* value) -> std::optional<std::uint64_t> {
    if (value == nullptr || !value->is_string() || value->as_string().empty() ||
        value->as_string().size() > 20 ||
        !std::all_of(value->as_string().begin(), value->as_string().end(),
                     [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    return std::stoull(value->as_string());
  };
  for (const json::Value& entry : (*stored)->as_array()) {
    const json::Value* system = entry.find("system");
    const std::optional<std::uint64_t> from = id(entry.find("from"));
    if (system == nullptr || !system->is_string() || system->as_string().empty() || !from) continue;
    stretches_->push_back(
        {.system = system->as_string(), .from = *from, .to = id(entry.find("to"))});
  }
  return *stretches_;
}

std::vector<CopiedTables::Stretch> CopiedTables::stretches() {
  std::lock_guard lock(mutex_);
  return loaded_stretches();
}

void CopiedTables::add_stretch(const Stretch& stretch) {
  std::lock_guard lock(mutex_);
  std::vector<Stretch>& all = loaded_stretches();
  const auto same = [&](const Stretch& kept) { return kept.system == stretch.system; };
  if (static_cast<std::size_t>(std::count_if(all.begin(), all.end(), same)) >= kMostStretches) {
    // The two oldest become one over both and what ran between them: the
    // objects made then count too, rather than every one made since.
    const auto oldest = std::find_if(all.begin(), all.end(), same);
    const auto next = std::find_if(std::next(oldest), all.end(), same);
    oldest->from = std::min(oldest->from, next->from);
    oldest->to =
        oldest->to && next->to ? std::optional(std::max(*oldest->to, *next->to)) : std::nullopt;
    all.erase(next);
  }
  all.push_back(stretch);
  if (!store_) return;
  json::Value::Array list;
  for (const Stretch& kept : all) {
    list.push_back(json::Value::object(
        {{"system", kept.system},
         {"from", std::to_string(kept.from)},
         {"to", kept.to ? json::Value(std::to_string(*kept.to)) : json::Value()}}));
  }
  // Kept for the run all the same where the store refuses it.
  if (auto written = store_->kv_set("credential_objects", json::Value::array(std::move(list)));
      !written) {
    copies_log().warn(
        "could not keep the transactions that may have named objects from a credential: {}",
        written.error().message);
  }
}

}  // namespace cv::app
