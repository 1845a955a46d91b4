// The tables filled with a copy of a credential, per saved connection.
#include "app/state/copied_tables.hpp"

#include <algorithm>

#include "app/logging.hpp"
#include "core/json/value.hpp"
#include "store/local_store.hpp"

namespace cv::app {
namespace {

std::string key_of(const std::string& connection_id) { return "copied_tables:" + connection_id; }

const Logger& copies_log() {
  static const Logger logger("corvalith_lib::state::copied_tables");
  return logger;
}

}  // namespace

std::vector<FilledTable>& CopiedTables::loaded(const std::string& connection_id) {
  auto found = tables_.find(connection_id);
  if (found != tables_.end()) return found->second;
  std::vector<FilledTable>& tables = tables_[connection_id];
  if (!store_) return tables;
  auto stored = store_->kv_get(key_of(connection_id));
  if (!stored || !*stored) return tables;
  for (const json::Value& entry : (*stored)->as_array()) {
    const json::Value* name = entry.find("name");
    const json::Value* created = entry.find("created");
    if (name == nullptr || !name->is_string() || name->as_string().empty()) continue;
    tables.push_back(
        {.name = name->as_string(), .created = created != nullptr && created->as_bool()});
    if (tables.size() == kMostKept) break;
  }
  return tables;
}

std::vector<FilledTable> CopiedTables::of(const std::string& connection_id) {
  std::lock_guard lock(mutex_);
  return loaded(connection_id);
}

void CopiedTables::add(const std::string& connection_id, const FilledTable& table) {
  std::lock_guard lock(mutex_);
  std::vector<FilledTable>& tables = loaded(connection_id);
  auto found = std::find_if(tables.begin(), tables.end(),
                            [&](const FilledTable& kept) { return kept.name == table.name; });
  if (found != tables.end() && (found->created || !table.created)) return;
  if (found != tables.end()) {
    found->created = true;
  } else if (tables.size() < kMostKept) {
    tables.push_back(table);
  } else {
    return;
  }
  if (!store_) return;
  json::Value::Array list;
  for (const FilledTable& kept : tables) {
    list.push_back(json::Value::object({{"name", kept.name}, {"created", kept.created}}));
  }
  // Kept for the run all the same where the store refuses it.
  if (auto written = store_->kv_set(key_of(connection_id), json::Value::array(std::move(list)));
      !written) {
    copies_log().warn(
        "could not keep the tables filled from a credential: connection_id={} error={}",
        connection_id, written.error().message);
  }
}

}  // namespace cv::app
