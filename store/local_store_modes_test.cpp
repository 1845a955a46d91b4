// The store's files are for its user alone: the folder it makes, the
// database and the -wal and -shm files SQLite makes beside it, whatever the
// umask and whatever bits an older version left.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/fs/fs_test_util.hpp"
#include "core/json/value.hpp"
#include "store/local_store.hpp"
#include "store/local_store_test_util.hpp"
#include "store/schema.hpp"

namespace cv::store {
namespace {

using fs_testing::mode_of;
using fs_testing::ScopedUmask;
using testing::TempDir;

// Opens the store and writes through it, so that SQLite has made its -wal
// and -shm files, then answers the bits of the four paths while it is open.
struct Modes {
  unsigned folder, db, wal, shm;
};
Modes modes_while_open(const std::string& folder) {
  const std::string db = folder + "/" + std::string(kStoreFileName);
  auto store = LocalStore::open(db);
  EXPECT_TRUE(store.has_value()) << store.error().message;
  if (!store) return {};
  EXPECT_TRUE((*store)->kv_set("probe", json::Value("x")).has_value());
  return {mode_of(folder), mode_of(db), mode_of(db + "-wal"), mode_of(db + "-shm")};
}

TEST(LocalStoreModes, NewFilesAreOwnerOnlyWhateverTheUmask) {
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{002}}) {
    SCOPED_TRACE(mask);
    ScopedUmask umask(mask);
    TempDir dir;
    const Modes modes = modes_while_open(dir.file("data/app"));
    EXPECT_EQ(mode_of(dir.file("data")), 0700u);
    EXPECT_EQ(modes.folder, 0700u);
    EXPECT_EQ(modes.db, 0600u);
    EXPECT_EQ(modes.wal, 0600u);
    EXPECT_EQ(modes.shm, 0600u);
  }
}

// Files an older version made readable by everyone are narrowed at open.
TEST(LocalStoreModes, WiderFilesOfAnOlderVersionAreNarrowed) {
  ScopedUmask umask(0);
  TempDir dir;
  const std::string folder = dir.file("app");
  const std::string db = folder + "/" + std::string(kStoreFileName);
  auto store = LocalStore::open(db);
  ASSERT_TRUE(store.has_value()) << store.error().message;
  ASSERT_TRUE((*store)->kv_set("probe", json::Value("x")).has_value());
  // A second connection keeps the -wal and -shm files when the store closes.
  testing::RawDb keeper(db);
  EXPECT_EQ(keeper.scalar("SELECT count(*) FROM kv"), "1");
  store->reset();
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  for (const std::string& file : {db, db + "-wal", db + "-shm"}) {
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0) << file;
  }
  const Modes modes = modes_while_open(folder);
  // The folder is left to whoever made it; the data folder narrows its own.
  EXPECT_EQ(modes.folder, 0755u);
  EXPECT_EQ(modes.db, 0600u);
  EXPECT_EQ(modes.wal, 0600u);
  EXPECT_EQ(modes.shm, 0600u);
}

}  // namespace
}  // namespace cv::store
