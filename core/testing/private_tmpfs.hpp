// For tests that fill up a small disk: a tmpfs mounted in a mount namespace of
// the test's own, seen by that process only and gone with it. Whether the
// machine allows one (it takes root, and a root directory that is a mount
// point, which a plain chroot lacks) is found out once per process, so every
// such test ends the same way without one: skipped, or failed under CI=true.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/fs/fs_test_util.hpp"
#include "core/testing/service_test_env.hpp"

namespace cv::testing {

// Moves the calling process into a mount namespace of its own, whose mounts no
// other process sees. Answers "" when done, else the step that failed and why.
// Call it in a child process or in a test process of its own: the namespace
// stays with the caller.
inline std::string enter_private_mount_namespace() {
  if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("making / a private mount: ") + std::strerror(errno);
  }
  return {};
}

// enter_private_mount_namespace(), then a tmpfs with `options` ("size=64k")
// mounted on the folder `dir`.
inline std::string mount_private_tmpfs(const std::string& dir, const std::string& options) {
  if (std::string failed = enter_private_mount_namespace(); !failed.empty()) return failed;
  if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    return "mounting a tmpfs on " + dir + ": " + std::strerror(errno);
  }
  return {};
}

// Why no private tmpfs can be mounted here, or "" when one can. Tried once, in
// a child process, so the caller's own mounts stay as they are.
inline const std::string& private_tmpfs_unavailable() {
  static const std::string reason = []() -> std::string {
    char dir[] = "/tmp/cv-tmpfs-probe-XXXXXX";
    if (::mkdtemp(dir) == nullptr) return std::string("mkdtemp: ") + std::strerror(errno);
    std::string failed = ::cv::fs_testing::run_in_child([&] { return mount_private_tmpfs(dir, "size=64k"); });
    ::rmdir(dir);
    return failed;
  }();
  return reason;
}

}  // namespace cv::testing

// Ends a test that needs a private tmpfs when the machine allows none:
// skipped with the reason, failed under CI=true.
#define CV_REQUIRE_PRIVATE_TMPFS()                                                              \
  do {                                                                                          \
    const std::string& cv_tmpfs_reason_ = ::cv::testing::private_tmpfs_unavailable();           \
    if (!cv_tmpfs_reason_.empty()) CV_SKIP_OR_FAIL("no private tmpfs can be mounted here (" << cv_tmpfs_reason_ << ")"); \
  } while (0)
