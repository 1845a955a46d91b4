// The objects of a PostgreSQL catalogue that a session's statements may
// have named from a credential (a DO block's EXECUTE format('create table
// %I …', left(verifier, 60))): which names they made cannot be told from
// the text, so the transactions that ran while such a statement did are
// kept, and an object whose catalogue row one of them wrote counts as made
// so. The assistant's prompts leave such objects out of their schema. The
// stretches are kept with the cluster's system identifier (CopiedTables),
// so a later run, and a session of any saved connection to the same
// cluster, leaves them out too; one that cannot read the identifier keeps
// only its own. Safe to use from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace cv {
class EngineSession;
struct SchemaModel;
}  // namespace cv

namespace cv::app {

class CopiedTables;

class CredentialObjects {
 public:
  // Where the stretches outlive the session; none: they do not. Set
  // before any other use.
  void keep_in(std::shared_ptr<CopiedTables> kept) { kept_ = std::move(kept); }

  // Where `sql` (PostgreSQL) may name an object of the catalogue from a
  // credential it reads (credential_fill), the first transaction whose
  // writes may be its own (its session's open one, else the next to be
  // given), read on `session`'s side connection; 0
  // where that read fails, so every object made before it counts too. None
  // for any other statement.
  std::optional<std::uint64_t> before(std::string_view sql, EngineSession& session);
  // Ends the stretch `before` began, once the statement ran (or failed):
  // its end is the next transaction to start, or none where that read fails.
  void after(std::optional<std::uint64_t> from, EngineSession& session);

  // `model` without the tables whose catalogue rows (the table's, its
  // schema's, a column's or a column type's) a transaction of a kept
  // stretch (the session's own, and those kept for its cluster) wrote, and
  // the foreign keys naming one. Where those cannot be read, no table is
  // left.
  SchemaModel without_them(SchemaModel model, EngineSession& session) const;

 private:
  struct Stretch {
    std::uint64_t from;
    std::optional<std::uint64_t> to;
  };
  static constexpr std::size_t kMostStretches = 64;

  // The cluster's system identifier, read once on `session`'s side
  // connection; none where it cannot be read.
  std::optional<std::string> system_of(EngineSession& session) const;

  std::shared_ptr<CopiedTables> kept_;
  mutable std::mutex mutex_;
  // Guarded by mutex_.
  std::vector<Stretch> stretches_;
  mutable std::optional<std::string> system_;
  mutable bool system_read_ = false;
};

}  // namespace cv::app
