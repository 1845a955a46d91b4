// Running a command the way its task does, for tests: its inputs taken
// from an argument text, its handler run on the test's thread, the answer
// returned. The application is built over the state fixture.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_adapter.hpp"
#include "app/compare/compare_registry.hpp"
#include "app/dispatcher.hpp"
#include "app/state/state_test_util.hpp"
#include "app/sync/folder_sync.hpp"
#include "store/local_store.hpp"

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

  // Stores one history entry per connection id given, in order.
  void add_history(const std::vector<std::string>& connection_ids) {
    std::vector<store::HistoryEntry> entries(connection_ids.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      entries[i].connection_id = connection_ids[i];
      entries[i].connection_name = "conn";
      entries[i].sql = "select " + std::to_string(i);
    }
    ASSERT_TRUE(fixture.state->store()->insert_history(entries, 0, 0).has_value());
  }
  // How many history entries are stored; -1 when they cannot be read.
  std::int64_t history_size() {
    store::HistoryQuery all;
    all.limit = 1;
    auto page = fixture.state->store()->list_history(all);
    return page ? page->total : -1;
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
