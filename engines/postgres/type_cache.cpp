// Reading unknown types from pg_type.
#include "engines/postgres/type_cache.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
#include <functional>
#include <set>

#include "engines/postgres/connection.hpp"
#include "engines/postgres/internal/pq.hpp"

namespace cv::postgres {
namespace {

struct RawType {
  std::string name;
  char typtype = 'b';
  std::uint32_t element = 0;
  std::uint32_t base = 0;
  std::int32_t length = 0;
};

std::uint32_t to_oid(const char* text) {
  std::uint32_t v = 0;
  const std::string_view s(text);
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// Array types are those with an element and a variable length (name and
// point also have an element, but a fixed length).
PgTypeKind kind_of(const RawType& raw) {
  if (raw.element != 0 && raw.length == -1) return PgTypeKind::array;
  switch (raw.typtype) {
    case 'e':
      return PgTypeKind::enumeration;
    case 'p':
      return PgTypeKind::pseudo;
    case 'r':
      return PgTypeKind::range;
    case 'm':
      return PgTypeKind::multirange;
    case 'd':
      return PgTypeKind::domain;
    case 'c':
      return PgTypeKind::composite;
    default:
      return PgTypeKind::simple;
  }
}

}  // namespace

PgTypeRef TypeCache::find(std::uint32_t oid) {
  if (PgTypeRef builtin = builtin_pg_type(oid)) return builtin;
  std::lock_guard lock(mutex_);
  const auto it = types_.find(oid);
  return it == types_.end() ? nullptr : it->second;
}

Result<std::vector<PgTypeRef>> TypeCache::resolve(PgConnection& connection,
                                                  std::span<const std::uint32_t> oids,
                                                  bool* queried) {
  if (queried) *queried = false;
  std::vector<PgTypeRef> out(oids.size());
  std::set<std::uint32_t> missing;
  for (std::size_t i = 0; i < oids.size(); ++i) {
    out[i] = find(oids[i]);
    if (!out[i]) missing.insert(oids[i]);
  }
  if (missing.empty()) return out;

  // Read the missing types, then the element and base types they name, a
  // few rounds deep.
  std::unordered_map<std::uint32_t, RawType> raw;
  std::set<std::uint32_t> wanted = missing;
  if (queried) *queried = true;
  for (int round = 0; round < 8 && !wanted.empty(); ++round) {
    std::string list;
    for (std::uint32_t oid : wanted) list += fmt::format("{}{}", list.empty() ? "" : ",", oid);
    const std::string sql = fmt::format(
        "SELECT t.oid::int8, t.typname::text, t.typtype::text, t.typelem::int8, "
        "t.typbasetype::int8, "
        "t.typlen::int4 FROM pg_catalog.pg_type t WHERE t.oid IN ({})",
        list);
    Result<pq::Result> answer =
        connection.exec([&](PGconn* c) { return PQsendQuery(c, sql.c_str()); });
    if (!answer) return std::unexpected(std::move(answer.error()));
    const pq::Result result = std::move(*answer);
    if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
      return std::unexpected(connection.error_of(result.get()));
    }
    for (std::uint32_t oid : wanted) raw.emplace(oid, RawType{fmt::format("{}", oid)});
    std::set<std::uint32_t> next;
    for (int row = 0; row < PQntuples(result.get()); ++row) {
      RawType t;
      const std::uint32_t oid = to_oid(PQgetvalue(result.get(), row, 0));
      t.name = PQgetvalue(result.get(), row, 1);
      const char* typtype = PQgetvalue(result.get(), row, 2);
      t.typtype = typtype[0] ? typtype[0] : 'b';
      t.element = to_oid(PQgetvalue(result.get(), row, 3));
      t.base = to_oid(PQgetvalue(result.get(), row, 4));
      t.length =
          static_cast<std::int32_t>(std::strtol(PQgetvalue(result.get(), row, 5), nullptr, 10));
      raw[oid] = t;
      for (std::uint32_t ref : {t.element, t.base}) {
        if (ref != 0 && !raw.contains(ref) && !find(ref)) next.insert(ref);
      }
    }
    wanted = std::move(next);
  }

  // Build the types, inner types first; a cycle or a missing inner type
  // leaves the inner type empty (its values then read as unsupported).
  std::unordered_map<std::uint32_t, PgTypeRef> built;
  std::set<std::uint32_t> visiting;
  const std::function<PgTypeRef(std::uint32_t)> build = [&](std::uint32_t oid) -> PgTypeRef {
    if (PgTypeRef known = find(oid)) return known;
    if (const auto it = built.find(oid); it != built.end()) return it->second;
    const auto r = raw.find(oid);
    if (r == raw.end() || visiting.contains(oid)) return nullptr;
    visiting.insert(oid);
    auto type = std::make_shared<PgType>();
    type->oid = oid;
    type->name = r->second.name;
    type->kind = kind_of(r->second);
    if (type->kind == PgTypeKind::array) type->inner = build(r->second.element);
    if (type->kind == PgTypeKind::domain) type->inner = build(r->second.base);
    visiting.erase(oid);
    built[oid] = type;
    return type;
  };
  for (std::uint32_t oid : missing) build(oid);
  {
    std::lock_guard lock(mutex_);
    for (auto& [oid, type] : built) types_.emplace(oid, type);
  }
  for (std::size_t i = 0; i < oids.size(); ++i) {
    if (!out[i]) out[i] = find(oids[i]);
  }
  return out;
}

}  // namespace cv::postgres
