// For tests that need something of the machine (a test service, a tool, a
// device): without it they skip on a developer's machine and fail under CI,
// where scripts/services.sh has started every service and the install step
// has brought every package, so a missing one is a broken run, not a pass.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>

namespace cv::testing {

// The variable's value, empty when it is not set.
inline std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

inline bool in_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

}  // namespace cv::testing

// Ends the test: failed under CI=true, else skipped. `reason` may be a
// stream expression (`name << " is not set"`).
#define CV_SKIP_OR_FAIL(reason)                                   \
  do {                                                            \
    if (::cv::testing::in_ci()) GTEST_FAIL() << "CI=true, yet " << reason; \
    GTEST_SKIP() << reason;                                       \
  } while (0)
