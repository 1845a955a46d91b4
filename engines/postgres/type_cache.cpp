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

// Turns PostgreSQL type OIDs into shared type descriptions, asking the server only for those that
// neither the built-in table nor the cache knows. `resolve` first looks each OID up with `find`,
// then reads the unknown ones from the catalogs in rounds, each round following references found
// in the one before. The rows collect in a map of `RawType`, and `read_parts` adds what sits in
// other catalogs. Only when reading has finished does a recursive build turn that map into
// `PgType` objects, which then enter the shared map under `mutex_`.
struct RawType {
  std::string name;
  char typtype = 'b';
  std::uint32_t element = 0;
  std::uint32_t base = 0;
  std::int32_t length = 0;
  std::uint32_t relation = 0;  // a composite's pg_class row
  std::uint32_t subtype = 0;   // a range's subtype, a multirange's range type
  std::vector<std::uint32_t> fields;  // a composite's attribute types
};

// Text that is empty, not numeric or too large leaves `v` at 0. `PQgetvalue` gives an empty string
// for an SQL null, so a null reads like "no reference", which callers test as 0.
std::uint32_t to_oid(const char* text) {
  std::uint32_t v = 0;
  const std::string_view s(text);
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// Array types are those with an element and a variable length (name and
// point also have an element, but a fixed length).
PgTypeKind kind_of(const RawType& raw) {
  // Must come before the switch: an array's typtype is 'b', so it would otherwise end up as
  // simple. For example, int4[] has element 23 and length -1 and is an array, while name has
  // element 18 but length 64 and falls through to simple.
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

// Fills the subtypes of the ranges and multiranges among `oids` and the
// attribute types of the composites, each catalog read only when needed.
Result<void> read_parts(PgConnection& connection, const std::set<std::uint32_t>& oids,
                        std::unordered_map<std::uint32_t, RawType>& raw) {
  std::string ranges, multiranges, relations;
  std::unordered_map<std::uint32_t, std::uint32_t> type_of_relation;
  for (std::uint32_t oid : oids) {
    const RawType& t = raw[oid];
    if (t.element != 0 && t.length == -1) continue;
    std::string* list = t.typtype == 'r' ? &ranges : t.typtype == 'm' ? &multiranges : nullptr;
    std::uint32_t key = oid;
    // Attributes are keyed by the pg_class row, not by the type, so the relation goes into the
    // list and `type_of_relation` leads back from each attribute row to its type.
    if (t.typtype == 'c' && t.relation != 0) {
      list = &relations;
      key = t.relation;
      type_of_relation[t.relation] = oid;
    }
    if (list != nullptr) *list += fmt::format("{}{}", list->empty() ? "" : ",", key);
  }
  const auto read = [&](const std::string& sql, const std::function<void(PGresult*, int)>& take) -> Result<void> {
    Result<pq::Result> answer = connection.exec([&](PGconn* c) { return PQsendQuery(c, sql.c_str()); });
    if (!answer) return std::unexpected(std::move(answer.error()));
    // A failed statement can still deliver a result, so the status is checked apart from the
    // failure of `exec` itself.
    if (PQresultStatus(answer->get()) != PGRES_TUPLES_OK) {
      return std::unexpected(connection.error_of(answer->get()));
    }
    for (int row = 0; row < PQntuples(answer->get()); ++row) take(answer->get(), row);
    return {};
  };
  // A range's subtype, and a multirange's range type.
  const struct {
    const char* key;
    const char* part;
    const std::string& list;
  } kinds[] = {{"rngtypid", "rngsubtype", ranges}, {"rngmultitypid", "rngtypid", multiranges}};
  // With ranges "16400,16410" the first pass selects rngtypid and rngsubtype where rngtypid IN
  // (16400,16410). An empty list is skipped, since "IN ()" is a syntax error.
  for (const auto& kind : kinds) {
    if (kind.list.empty()) continue;
    CV_TRY(read(fmt::format("SELECT {0}::int8, {1}::int8 FROM pg_catalog.pg_range WHERE {0} IN ({2})", kind.key,
                            kind.part, kind.list),
                [&](PGresult* r, int row) {
                  raw[to_oid(PQgetvalue(r, row, 0))].subtype = to_oid(PQgetvalue(r, row, 1));
                }));
  }
  if (!relations.empty()) {
    // System columns have attnum below 1, and dropped columns keep their row, so both are filtered
    // out. The ordering matters because `fields` is filled by appending and must follow the
    // attribute order.
    CV_TRY(read(fmt::format("SELECT attrelid::int8, atttypid::int8 FROM pg_catalog.pg_attribute "
                            "WHERE attrelid IN ({}) AND attnum > 0 AND NOT attisdropped "
                            "ORDER BY attrelid, attnum",
                            relations),
                [&](PGresult* r, int row) {
                  const auto owner = type_of_relation.find(to_oid(PQgetvalue(r, row, 0)));
                  if (owner != type_of_relation.end()) raw[owner->second].fields.push_back(to_oid(PQgetvalue(r, row, 1)));
                }));
  }
  return {};
}

}  // namespace

// Returns null for an unknown OID and never queries. It takes `mutex_` itself, so `resolve` calls
// it only outside its own locked block.
PgTypeRef TypeCache::find(std::uint32_t oid) {
  if (PgTypeRef builtin = builtin_pg_type(oid)) return builtin;
  std::lock_guard lock(mutex_);
  const auto it = types_.find(oid);
  return it == types_.end() ? nullptr : it->second;
}

// The result runs parallel to `oids`, duplicates included. `queried`, if given, becomes true once
// a query is due, even if that query then fails. No lock is held while the server is asked, so two
// callers may read the same type at once.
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
  // Each round goes one level deeper: an unknown domain over an unknown enum takes two. What is
  // still wanted after eight rounds stays out of `raw`, and the build gives null for it.
  for (int round = 0; round < 8 && !wanted.empty(); ++round) {
    std::string list;
    for (std::uint32_t oid : wanted) list += fmt::format("{}{}", list.empty() ? "" : ",", oid);
    const std::string sql = fmt::format(
        "SELECT t.oid::int8, t.typname::text, t.typtype::text, t.typelem::int8, "
        "t.typbasetype::int8, "
        "t.typlen::int4, t.typrelid::int8 FROM pg_catalog.pg_type t WHERE t.oid IN ({})",
        list);
    Result<pq::Result> answer =
        connection.exec([&](PGconn* c) { return PQsendQuery(c, sql.c_str()); });
    if (!answer) return std::unexpected(std::move(answer.error()));
    const pq::Result result = std::move(*answer);
    if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
      return std::unexpected(connection.error_of(result.get()));
    }
    // An OID without a pg_type row keeps this placeholder, so 99999 becomes a simple type named
    // "99999". Having every wanted OID in `raw` also keeps it from being requested again, which
    // ends the rounds for types that refer to each other.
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
      t.relation = to_oid(PQgetvalue(result.get(), row, 6));
      raw[oid] = t;
      for (std::uint32_t ref : {t.element, t.base}) {
        if (ref != 0 && !raw.contains(ref) && !find(ref)) next.insert(ref);
      }
    }
    // What ranges, multiranges and composites are made of, asked only when
    // one is met: servers of the family without them may lack the catalogs.
    Result<void> parts = read_parts(connection, wanted, raw);
    if (!parts) return std::unexpected(std::move(parts.error()));
    for (std::uint32_t oid : wanted) {
      const RawType& t = raw[oid];
      std::vector<std::uint32_t> refs = t.fields;
      refs.push_back(t.subtype);
      for (std::uint32_t ref : refs) {
        if (ref != 0 && !raw.contains(ref) && !find(ref)) next.insert(ref);
      }
    }
    wanted = std::move(next);
  }

  // Build the types, inner types first; a cycle or a missing inner type
  // leaves the inner type empty (its values then read as unsupported).
  std::unordered_map<std::uint32_t, PgTypeRef> built;
  // Holds the OIDs on the current recursion path. If composite A has a field of type A[], building
  // A builds the array, which asks for A again and gets null as its inner type.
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
    if (type->kind == PgTypeKind::range || type->kind == PgTypeKind::multirange) {
      type->inner = build(r->second.subtype);
    }
    if (type->kind == PgTypeKind::composite) {
      // A field that can't be built is still pushed, as null, so positions keep matching the
      // attributes.
      for (std::uint32_t field : r->second.fields) type->fields.push_back(build(field));
    }
    visiting.erase(oid);
    built[oid] = type;
    return type;
  };
  for (std::uint32_t oid : missing) build(oid);
  {
    std::lock_guard lock(mutex_);
    // Inner types are cached along with the requested ones. `emplace` keeps an entry that another
    // caller stored meanwhile.
    for (auto& [oid, type] : built) types_.emplace(oid, type);
  }
  for (std::size_t i = 0; i < oids.size(); ++i) {
    // Reading back through `find` rather than `built` hands out the object the cache kept, the
    // same one for repeated OIDs.
    if (!out[i]) out[i] = find(oids[i]);
  }
  return out;
}

}  // namespace cv::postgres
