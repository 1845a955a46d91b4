// Opening a session on the fake server in the engine's tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "engines/mongodb/mongo_test_env.hpp"
#include "engines/mongodb/session.hpp"

namespace cv::mongodb::testing {

inline std::shared_ptr<Session> open_ok(const ConnectRequest& request) {
  auto session = Session::open(request);
  EXPECT_TRUE(session.has_value()) << session.error().message;
  return session ? *session : nullptr;
}

}  // namespace cv::mongodb::testing
