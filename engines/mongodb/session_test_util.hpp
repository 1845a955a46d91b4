// Opening a session on the fake server in the engine's tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string_view>

#include "engines/mongodb/mongo_test_env.hpp"
#include "engines/mongodb/session.hpp"

namespace cv::mongodb::testing {

inline std::shared_ptr<Session> open_ok(const ConnectRequest& request) {
  auto session = Session::open(request);
  EXPECT_TRUE(session.has_value()) << session.error().message;
  return session ? *session : nullptr;
}

// The failure of a session whose connection was lost, `detail` saying how.
inline void expect_lost(const AppError& error, std::string_view detail) {
  EXPECT_EQ(error.kind, ErrorKind::network) << error.message;
  EXPECT_EQ(error.code, "CONNECTION_LOST") << error.message;
  EXPECT_EQ(error.message, "The connection to the server was lost.");
  EXPECT_EQ(error.detail.value_or(""), detail);
  EXPECT_EQ(error.action.value_or(""), "Reconnect to open a new connection.");
}

}  // namespace cv::mongodb::testing
