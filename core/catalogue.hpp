// The engine catalogue: one constant row of display data and defaults per
// EngineKind, the feature flags each engine factory declares, and the name
// tables of the engine enumerations with their JSON forms. All of it is
// immutable process-wide data; every function here is thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/engine_kind.hpp"
#include "core/json/read.hpp"

namespace cv {

namespace json {
class Writer;
}

// How the interface groups engines. Wire names; never reorder.
enum class EngineGroup : std::uint8_t {
  relational = 0,
  analytical = 1,
  key_value = 2,
  document = 3,
  wide_column = 4,
  search_graph = 5,
};
inline constexpr int kEngineGroupCount = 6;

// Priority label of an engine; JSON texts "MVP", "P0", "P1", "P2".
enum class EnginePriority : std::uint8_t {
  mvp = 0,
  p0 = 1,
  p1 = 2,
  p2 = 3,
};
inline constexpr int kEnginePriorityCount = 4;

// One catalogue row. The texts are static and live for the whole process.
struct EngineInfo {
  std::string_view name;      // display name, used in every message naming the engine
  std::string_view mark;      // two-character badge
  std::string_view language;  // label of the query language
  std::string_view summary;
  std::string_view versions;
  std::uint16_t hue = 0;
  // Absent for engines reached through a local file or a fixed service endpoint.
  std::optional<std::uint16_t> default_port;
  EngineKind engine = EngineKind::postgres;  // always the row's index
  EngineGroup group = EngineGroup::relational;
  EnginePriority priority = EnginePriority::p2;
};

// The 26 rows, row i describing kind i.
const std::array<EngineInfo, kEngineKindCount>& engine_catalogue();

// The whole row of `kind`. `kind` must be one of the 26 enumerators.
const EngineInfo& engine_info(EngineKind kind);

// The catalogue name ("PostgreSQL", "Amazon Redshift"), for messages.
std::string_view engine_display_name(EngineKind kind);

// The query language a session of `kind` speaks.
Flavor flavor_for_kind(EngineKind kind);

// Whether every request of `kind` goes over HTTP(S) with its credentials in
// it, so that a new connection checks the certificate and host name first.
bool reached_over_https(EngineKind kind);

// What the interface may offer for an engine. Field order is the JSON order.
struct Capabilities {
  bool explorer = false;
  bool query_editor = false;
  bool grid_edit = false;
  bool import_export = false;
  bool cancel = false;
  bool ddl = false;
  bool schemas = false;
  bool materialized_views = false;
  bool explain = false;
  bool monitoring = false;
  bool transactions = false;
  bool schema_diff = false;
  bool backup = false;

  bool operator==(const Capabilities&) const = default;
};

// The record of the PostgreSQL family factory, computed from the kind it
// carries: the eleven flags up to transactions always, schema_diff unless
// the kind is redshift, backup only for postgres and greenplum.
Capabilities postgres_family_capabilities(EngineKind carried);

// The record the factory serving `kind` returns (for a family, the factory
// registered for that kind). Members of one family share a record, except
// the PostgreSQL family.
Capabilities capabilities_for(EngineKind kind);

// Name tables: index i holds the JSON name of the enumerator with value i.
std::span<const std::string_view> engine_kind_names();
std::span<const std::string_view> flavor_names();
std::span<const std::string_view> engine_group_names();
std::span<const std::string_view> engine_priority_names();

std::string_view engine_kind_name(EngineKind kind);
std::string_view flavor_name(Flavor flavor);
std::string_view engine_group_name(EngineGroup group);
std::string_view engine_priority_name(EnginePriority priority);

// Exact, case-sensitive name lookups; none for an unknown name.
std::optional<EngineKind> engine_kind_from_name(std::string_view name);
std::optional<Flavor> flavor_from_name(std::string_view name);
std::optional<EngineGroup> engine_group_from_name(std::string_view name);
std::optional<EnginePriority> engine_priority_from_name(std::string_view name);

// JSON forms: the enumerations as their names; Capabilities as an object of
// its 13 flags; EngineInfo as an object with the keys "engine", "name",
// "mark", "hue", "group", "language", "default_port" (null when absent),
// "summary", "versions", "priority".
void write_json(json::Writer& w, EngineKind kind);
void write_json(json::Writer& w, Flavor flavor);
void write_json(json::Writer& w, EngineGroup group);
void write_json(json::Writer& w, EnginePriority priority);
void write_json(json::Writer& w, const Capabilities& caps);
void write_json(json::Writer& w, const EngineInfo& info);
// The ten members of `info` into an object the caller has opened, for
// replies that add their own members beside them.
void write_engine_info_members(json::Writer& w, const EngineInfo& info);

json::ReadStatus read_json(const json::Value& v, EngineKind& out);
json::ReadStatus read_json(const json::Value& v, Flavor& out);
json::ReadStatus read_json(const json::Value& v, EngineGroup& out);
json::ReadStatus read_json(const json::Value& v, EnginePriority& out);
// All 13 flags are required.
json::ReadStatus read_json(const json::Value& v, Capabilities& out);

}  // namespace cv
