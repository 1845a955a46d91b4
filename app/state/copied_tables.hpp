// The tables a session filled with a copy of a credential, kept beyond that
// session for the saved connection and, for MariaDB and MySQL, for the
// server it reached: a later session of the same saved connection or of
// another one to the same server, in this run or a later one, may read a
// copy back, in a form no shape of a credential matches (a piece of it,
// reversed, re-encoded).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/redact_row_echoes.hpp"

namespace cv {
struct ConnConfig;
}
namespace cv::store {
class LocalStore;
}

namespace cv::app {

// Thread-safe. Only the tables' names are kept, never a value: in the
// store under the connection's own key (kv "copied_tables:<id>") and the
// server's as the connection's settings name it (kv
// "copied_tables_on:<server>", server_of; MariaDB and MySQL only), written
// as each is added.
class CopiedTables {
 public:
  // Past this many a connection's list is kept whole no longer: every
  // table of it counts as filled (overflowed).
  static constexpr std::size_t kMostKept = 256;

  // `store`: where the lists outlive the run; none keeps them for the run.
  explicit CopiedTables(std::shared_ptr<store::LocalStore> store = nullptr)
      : store_(std::move(store)) {}

  // The tables of `connection_id`'s sessions filled so, and (MariaDB,
  // MySQL) those filled by the sessions of every saved connection to the
  // same server, read from the store the first time.
  std::vector<FilledTable> of(const std::string& connection_id);
  // Keeps `table` (its name as the sessions compare it) among them.
  void add(const std::string& connection_id, const FilledTable& table);
  // Whether more than kMostKept tables were added to one of its lists,
  // which then no longer names them all; so too after a restart.
  bool overflowed(const std::string& connection_id);

  // A stretch of a PostgreSQL cluster's transactions (`system`: its
  // system identifier) while a statement ran that may have named objects
  // of its catalogue from a credential (CredentialObjects); `to` none:
  // every one since `from`.
  struct Stretch {
    std::string system;
    std::uint64_t from = 0;
    std::optional<std::uint64_t> to;
  };
  // Past this many of a cluster the two oldest are kept as one.
  static constexpr std::size_t kMostStretches = 64;
  // Those any session kept, of every cluster, in any run (kv
  // "credential_objects"), read from the store the first time.
  std::vector<Stretch> stretches();
  void add_stretch(const Stretch& stretch);

 private:
  // The store's keys of `connection_id`'s list and of its server's (none
  // where its settings cannot be read).
  std::vector<std::string> keys_of(const std::string& connection_id);
  // The list kept under `key`. Needs mutex_.
  std::vector<FilledTable>& loaded(const std::string& key);
  // Keeps `table` in the list under `key`. Needs mutex_.
  void add_to(const std::string& key, const FilledTable& table);
  // Needs mutex_.
  std::vector<Stretch>& loaded_stretches();

  const std::shared_ptr<store::LocalStore> store_;
  std::mutex mutex_;
  // Guarded by mutex_.
  std::map<std::string, std::vector<FilledTable>> tables_;
  // The keys of the lists past kMostKept.
  std::set<std::string> overflowed_;
  std::optional<std::vector<Stretch>> stretches_;
};

// The server `config` reaches, as its settings name it: the engine's family,
// host and port, where a loopback address behind an SSH tunnel is the
// tunnel's host and every loopback address is one.
std::string server_of(const ConnConfig& config);

}  // namespace cv::app
