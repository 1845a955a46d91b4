// Ids and times of stored rows.
#include "store/record_ids.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "store/store_ops_test_util.hpp"

namespace cv::store {
namespace {

// Checks the id and time functions against the real random source and clock, with no fakes. Ids
// are judged by format and by 2000 draws without a repeat; the time must fall between two direct
// clock readings.
TEST(RecordIds, AreRandomVersion4Uuids) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    std::string id = new_record_id();
    ASSERT_TRUE(testing::is_uuid_v4(id)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 2000u);
}

TEST(RecordTimes, AreWallClockMilliseconds) {
  auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  std::int64_t now = current_time_ms();
  auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  // Both bounds are inclusive because readings cut to whole milliseconds can be equal.
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
}

}  // namespace
}  // namespace cv::store
