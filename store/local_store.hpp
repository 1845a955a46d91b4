// The application's own database file: one SQLite connection behind one
// lock, opened and migrated once at start-up and kept for the life of the
// process. Every store operation runs inside with_connection(), so
// operations never interleave; callers run them on the blocking pool.
#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "core/error.hpp"
#include "store/local_store_sql.hpp"
#include "store/store_errors.hpp"

struct sqlite3;

namespace cv::store {

class LocalStore {
 public:
  // Creates the parent folder of the file path with its missing ancestors
  // ("Cannot create data directory: {}"), opens or creates the file, applies
  // the connection settings and migrates it to the current schema. Every failure after the folder is "Local storage error:
  // {}", and a failed migration step leaves the file at the last version
  // that committed.
  static Result<std::unique_ptr<LocalStore>> open(const std::string& path);

  LocalStore(const LocalStore&) = delete;
  LocalStore& operator=(const LocalStore&) = delete;
  ~LocalStore();

  // Runs `work(Connection&)`, which returns a Result, with the store's lock
  // held for its whole duration. A transaction that `work` left open is
  // rolled back before the lock is released, so a failed operation can never
  // leave later ones inside its transaction. When `work` ends by an
  // exception, the store counts as poisoned and every later call answers
  // "storage lock poisoned".
  template <class F>
  auto with_connection(F&& work) -> std::invoke_result_t<F, Connection&>;

 private:
  explicit LocalStore(sqlite3* db) : db_(db) {}
  void discard_open_transaction();

  // Marks the store poisoned when the scope is left by an exception.
  class PoisonOnUnwind {
   public:
    explicit PoisonOnUnwind(bool& poisoned)
        : poisoned_(poisoned), exceptions_(std::uncaught_exceptions()) {}
    ~PoisonOnUnwind() {
      if (std::uncaught_exceptions() > exceptions_) poisoned_ = true;
    }

   private:
    bool& poisoned_;
    int exceptions_;
  };

  std::mutex mutex_;
  // State below is guarded by mutex_.
  bool poisoned_ = false;
  sqlite3* db_;
};

// Implementation details follow.

template <class F>
auto LocalStore::with_connection(F&& work) -> std::invoke_result_t<F, Connection&> {
  std::lock_guard lock(mutex_);
  if (poisoned_) return std::unexpected(storage_lock_poisoned());
  PoisonOnUnwind guard(poisoned_);
  Connection connection(db_);
  auto result = std::forward<F>(work)(connection);
  discard_open_transaction();
  return result;
}

}  // namespace cv::store
