#include "app/state/credential_objects.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "app/state/copied_tables.hpp"
#include "core/catalogue.hpp"
#include "core/cell.hpp"
#include "core/engine/engine.hpp"
#include "core/redact_named.hpp"

namespace cv::app {
namespace {

constexpr std::uint32_t kReadSecs = 5;

// The one text `sql` selects on the side connection, as a number.
std::optional<std::uint64_t> read_id(EngineSession& session, std::string_view sql) {
  Result<ResultPage> page = session.query_page_within("", sql, {}, CellLimits{}, kReadSecs);
  if (!page || page->rows.size() != 1 || page->rows.front().empty()) return std::nullopt;
  const Cell::Text* text = page->rows.front().front().get_if<Cell::Text>();
  if (text == nullptr || text->value.empty() ||
      !std::all_of(text->value.begin(), text->value.end(),
                   [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return std::stoull(text->value);
}

// The one text `sql` selects on the side connection.
std::optional<std::string> read_text(EngineSession& session, std::string_view sql) {
  Result<ResultPage> page = session.query_page_within("", sql, {}, CellLimits{}, kReadSecs);
  if (!page || page->rows.size() != 1 || page->rows.front().empty()) return std::nullopt;
  const Cell::Text* text = page->rows.front().front().get_if<Cell::Text>();
  if (text == nullptr || text->value.empty()) return std::nullopt;
  return text->value;
}

// A transaction id as the catalogue's rows hold it (xmin), without its epoch.
std::string short_id(std::uint64_t id) { return std::to_string(id & 0xFFFFFFFFu); }

}  // namespace

std::optional<std::uint64_t> CredentialObjects::before(std::string_view sql,
                                                       EngineSession& session) {
  if (!credential_fill(sql, Flavor::postgres, {}).catalogue) return std::nullopt;
  // The statement's writes carry its session's transaction id, given before
  // now where a transaction is open, else the next one given: the oldest of
  // all that run is too old where other sessions keep long transactions,
  // and would count objects made long before as this statement's.
  const std::vector<std::int64_t> own = session.server_process_ids();
  if (own.empty()) {
    return read_id(session,
                   "SELECT pg_catalog.txid_snapshot_xmin(pg_catalog.txid_current_snapshot())::text")
        .value_or(0);
  }
  return read_id(session, fmt::format("SELECT COALESCE((SELECT backend_xid::text FROM pg_catalog.pg_stat_activity "
                                      "WHERE pid = {} AND backend_xid IS NOT NULL), "
                                      "pg_catalog.txid_snapshot_xmax(pg_catalog.txid_current_snapshot())::text)",
                                      own.front()))
      .value_or(0);
}

void CredentialObjects::after(std::optional<std::uint64_t> from, EngineSession& session) {
  if (!from) return;
  const std::optional<std::uint64_t> to = read_id(
      session, "SELECT pg_catalog.txid_snapshot_xmax(pg_catalog.txid_current_snapshot())::text");
  {
    std::lock_guard lock(mutex_);
    // Past the bound one stretch from the oldest kept on covers them all.
    if (stretches_.size() == kMostStretches) {
      stretches_.front().to = std::nullopt;
    } else {
      stretches_.push_back({*from, to});
    }
  }
  if (!kept_) return;
  if (const std::optional<std::string> system = system_of(session))
    kept_->add_stretch({.system = *system, .from = *from, .to = to});
}

std::optional<std::string> CredentialObjects::system_of(EngineSession& session) const {
  {
    std::lock_guard lock(mutex_);
    if (system_read_) return system_;
  }
  std::optional<std::string> system =
      read_text(session, "SELECT system_identifier::text FROM pg_catalog.pg_control_system()");
  std::lock_guard lock(mutex_);
  // A read that failed is tried again next time: the link may be back.
  if (system) {
    system_ = system;
    system_read_ = true;
  }
  return system;
}

SchemaModel CredentialObjects::without_them(SchemaModel model, EngineSession& session) const {
  std::vector<Stretch> all;
  {
    std::lock_guard lock(mutex_);
    all = stretches_;
  }
  if (flavor_for_kind(session.server_info().engine) != Flavor::postgres) return model;
  const std::vector<CopiedTables::Stretch> kept =
      kept_ ? kept_->stretches() : std::vector<CopiedTables::Stretch>{};
  // Only the cluster a kept stretch was taken on has its ids read by it.
  if (const std::optional<std::string> system = kept.empty() ? std::nullopt : system_of(session)) {
    for (const CopiedTables::Stretch& stretch : kept) {
      const auto same = [&](const Stretch& own) {
        return own.from == stretch.from && own.to == stretch.to;
      };
      if (stretch.system == *system && std::none_of(all.begin(), all.end(), same))
        all.push_back({stretch.from, stretch.to});
    }
  }
  if (all.empty()) return model;
  std::string stretches;
  for (const Stretch& stretch : all) {
    // Id 0 is no transaction's: the server ages it past every other.
    stretches += fmt::format("{}[\"{}\",{}]", stretches.empty() ? "" : ",",
                             stretch.from == 0 ? "0" : short_id(stretch.from),
                             stretch.to ? "\"" + short_id(*stretch.to) + "\"" : "null");
  }
  constexpr std::size_t kMostNamed = 10000;
  // Ids compared by their age, which the server takes across the wrap of
  // its 32-bit ids: from the oldest running at the start, before the first
  // not yet given at the end.
  const std::string query = fmt::format(
      "WITH w AS (SELECT e->>0 AS lo, e->>1 AS hi "
      "FROM pg_catalog.json_array_elements(CAST($1 AS json)) e) "
      "SELECT n.nspname::text, c.relname::text FROM pg_catalog.pg_class c "
      "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
      "WHERE EXISTS (SELECT FROM (SELECT c.xmin UNION ALL SELECT n.xmin "
      "UNION ALL SELECT a.xmin FROM pg_catalog.pg_attribute a WHERE a.attrelid = c.oid "
      "UNION ALL SELECT t.xmin FROM pg_catalog.pg_attribute a "
      "JOIN pg_catalog.pg_type t ON t.oid = a.atttypid WHERE a.attrelid = c.oid) ids(id), w "
      "WHERE pg_catalog.age(ids.id) <= pg_catalog.age(w.lo::xid) "
      "AND (w.hi IS NULL OR pg_catalog.age(ids.id) > pg_catalog.age(w.hi::xid))) LIMIT {}",
      kMostNamed + 1);
  const std::string list = "[" + stretches + "]";
  const std::array<ParamValue, 1> params = {ParamValue(list)};
  Result<ResultPage> page = session.query_page_within(
      "", query, Params(params.data(), params.size()), CellLimits{}, kReadSecs);
  if (!page || page->rows.size() > kMostNamed) return {};
  std::set<std::pair<std::string, std::string>> named;
  for (const CellRow& row : page->rows) {
    const Cell::Text* schema = row.size() == 2 ? row[0].get_if<Cell::Text>() : nullptr;
    const Cell::Text* name = row.size() == 2 ? row[1].get_if<Cell::Text>() : nullptr;
    if (schema == nullptr || name == nullptr) return {};
    named.emplace(schema->value, name->value);
  }
  const auto made = [&](const ObjectRef& object) {
    return named.contains({object.schema.value_or("public"), object.name});
  };
  std::erase_if(model.tables, [&](const SchemaTable& table) { return made(table.object); });
  std::erase_if(model.foreign_keys,
                [&](const ForeignKeyInfo& fk) { return made(fk.source) || made(fk.target); });
  return model;
}

}  // namespace cv::app
