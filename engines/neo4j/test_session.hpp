// A Neo4j session on the Query API fake, for the module's tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engines/neo4j/session.hpp"
#include "tests/fakes/neo4j_fake.hpp"

namespace cv::neo4j {

inline std::shared_ptr<Neo4jSession> open_fake_session(const cv::testing::Neo4jFake& fake, bool read_only = false) {
  ConnConfig config = fake.config();
  config.read_only = read_only;
  auto opened = Neo4jSession::open(ConnectRequest{config, std::string("secret-pw"), std::nullopt});
  if (!opened) ADD_FAILURE() << opened.error().message;
  return opened ? *opened : nullptr;
}

}  // namespace cv::neo4j
