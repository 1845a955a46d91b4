// The library the build links is the pinned release.
#include <duckdb.h>

#include <string>

#include <gtest/gtest.h>

TEST(DuckDbLibrary, IsThePinnedRelease) {
  EXPECT_EQ(std::string(duckdb_library_version()), "v1.4.4");
}
