// Helpers of the tests of the store's operations: a store on a fresh file
// and drafts that pass every check.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/conn_config.hpp"
#include "core/records/connection_draft.hpp"
#include "store/local_store.hpp"
#include "store/local_store_test_util.hpp"
#include "store/schema.hpp"

namespace cv::store::testing {

// A store on "corvalith.db" in its own temporary folder.
struct StoreFixture {
  TempDir dir;
  std::unique_ptr<LocalStore> store;

  StoreFixture() { reopen(); }
  std::string path() const { return dir.file(kStoreFileName); }
  // Closes the store (if open) and opens the same file again.
  void reopen() {
    store.reset();
    auto opened = LocalStore::open(path());
    if (!opened) {
      ADD_FAILURE() << opened.error().message;
      return;
    }
    store = std::move(*opened);
  }
  void close() { store.reset(); }
  // A raw connection beside the store, for looking at what it wrote.
  RawDb raw() const { return RawDb(path()); }
};

inline ConnConfig postgres_config() {
  ConnConfig config;
  config.engine = EngineKind::postgres;
  config.host = "db.example.test";
  config.port = 5432;
  config.database = "app";
  config.username = "app_user";
  config.ssl_mode = SslMode::require;
  return config;
}

inline ConnectionDraft connection_draft(std::string name) {
  ConnectionDraft draft;
  draft.name = std::move(name);
  draft.config = postgres_config();
  return draft;
}

inline std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  out.reserve(unit.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// A random version-4 UUID in lower-case hyphenated form.
inline bool is_uuid_v4(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return id[14] == '4' && (id[19] == '8' || id[19] == '9' || id[19] == 'a' || id[19] == 'b');
}

}  // namespace cv::store::testing
