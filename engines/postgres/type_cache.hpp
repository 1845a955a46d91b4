// The session's types by oid: the built-in ones from the fixed table, the
// others (enums, domains, composites, extension types, their arrays) read
// once from pg_type on the connection that meets them and kept for the
// session's life. Shared by all connections of a session; thread-safe.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "engines/postgres/values.hpp"

namespace cv::postgres {

class PgConnection;

class TypeCache {
 public:
  // The types of `oids`, in order. Oids that are neither built in nor
  // cached are read from pg_type on `connection`, which the caller must
  // have to itself; an oid that pg_type does not know becomes a simple type
  // named by its number. `queried` tells whether a statement was run, which
  // replaces the connection's unnamed prepared statement.
  Result<std::vector<PgTypeRef>> resolve(PgConnection& connection,
                                         std::span<const std::uint32_t> oids,
                                         bool* queried = nullptr);

 private:
  PgTypeRef find(std::uint32_t oid);

  std::mutex mutex_;
  std::unordered_map<std::uint32_t, PgTypeRef> types_;  // guarded by mutex_
};

}  // namespace cv::postgres
