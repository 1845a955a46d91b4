// Running a command the way its task does, for tests: its inputs taken
// from an argument text, its handler run on the test's thread, the answer
// returned. The application is built over the state fixture.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string_view>

#include "app/command_adapter.hpp"
#include "app/compare/compare_registry.hpp"
#include "app/dispatcher.hpp"
#include "app/state/state_test_util.hpp"
#include "app/sync/folder_sync.hpp"

namespace cv::app::testing {

struct CommandFixture {
  CommandOutcome call(std::string_view name, std::string_view args_json = "{}") {
    const CommandRow* row = find_command(name);
    if (row == nullptr) {
      ADD_FAILURE() << "no command " << name;
      return {};
    }
    return run_command(app, *row, name, args_json);
  }

  StateFixture fixture;
  Application app{fixture.state, std::make_shared<FolderSync>(),
                  std::make_shared<CompareRegistry>()};
};

// The answer written the way the shell receives it, for messages.
inline std::string show(const CommandOutcome& outcome) {
  return (outcome.ok ? "ok " : "rejected ") + outcome.json;
}

}  // namespace cv::app::testing
