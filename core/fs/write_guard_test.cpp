// The guard's judgement of names near the guarded ones: a whole path
// component or a companion's exact name is guarded, a name that only
// begins like one is not.
#include "core/fs/write_guard.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/fs/fs_test_util.hpp"

namespace cv {
namespace {

TEST(WriteGuard, GuardsWholeComponentsAndExactCompanionNames) {
  fs_testing::ScratchDir dir;
  std::filesystem::create_directories(dir.path("data"));
  std::filesystem::create_directories(dir.path("data2"));
  std::filesystem::create_directories(dir.path("user"));
  fs_testing::put(dir.path("user/shop.db"), "db");
  const GuardedFiles guarded{{dir.path("user/shop.db")}, {dir.path("data")}};
  struct Case {
    std::string name;
    std::string path;
    bool refused;
  };
  const Case cases[] = {
      {"a folder beside the data folder whose name begins like it", dir.path("data2/a.csv"), false},
      {"a file beside the data folder whose name begins like it", dir.path("data.csv"), false},
      {"the data folder's own path", dir.path("data"), true},
      {"a file in it", dir.path("data/a.csv"), true},
      {"a file in it written with a trailing dot folder", dir.path("data/./a.csv"), true},
      {"a copy named after the database", dir.path("user/shop.db.bak"), false},
      {"another database whose name begins like it", dir.path("user/shop.db2"), false},
      {"a log of another name", dir.path("user/shop-wal"), false},
      {"the write-ahead log", dir.path("user/shop.db-wal"), true},
      {"the journal", dir.path("user/shop.db-journal"), true},
      {"a super-journal", dir.path("user/shop.db-mj5C1B2A"), true},
      {"DuckDB's log", dir.path("user/shop.db.wal"), true},
      {"the database reached through ..", dir.path("data2/../user/shop.db"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<void> judged = check_unguarded_target(c.path, guarded);
    EXPECT_EQ(!judged, c.refused) << (judged ? std::string("allowed") : judged.error().message);
    if (!judged) {
      EXPECT_EQ(judged.error().code, std::optional<std::string>("protected_file"));
      EXPECT_EQ(judged.error().kind, ErrorKind::invalid_input);
    }
  }
}

}  // namespace
}  // namespace cv
