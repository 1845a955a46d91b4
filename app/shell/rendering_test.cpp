// Whether the window's page may draw with GL.
#include "app/shell/rendering.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace cv::app {
namespace {

TEST(Rendering, AGpuIsSeenOnlyThroughARenderOrCardNode) {
  const auto dir = std::filesystem::path(::testing::TempDir()) / "cv-rendering-dri";
  // Clears what an earlier run may have left, so the first check really meets a missing folder.
  std::filesystem::remove_all(dir);
  EXPECT_FALSE(has_gpu_node(dir)) << "no folder at all, as in a container";
  std::filesystem::create_directories(dir / "by-path");
  EXPECT_FALSE(has_gpu_node(dir)) << "a folder with no node";
  // An ordinary file will do, because only the entry's name is looked at.
  std::ofstream(dir / "renderD128").put('\0');
  EXPECT_TRUE(has_gpu_node(dir));
  // Removed so that card0 alone has to give the next result.
  std::filesystem::remove(dir / "renderD128");
  std::ofstream(dir / "card0").put('\0');
  EXPECT_TRUE(has_gpu_node(dir));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace cv::app
