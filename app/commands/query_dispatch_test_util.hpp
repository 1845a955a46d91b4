// Commands sent through the dispatcher, as the shell sends them: each call
// is listed as it is accepted and answered on a pool thread, so a cancel
// sent on the next line may come before the call's work starts.
#pragma once

#include <future>
#include <memory>
#include <string>

#include "app/command_adapter.hpp"
#include "app/compare/compare_registry.hpp"
#include "app/dispatcher.hpp"
#include "app/state/app_state.hpp"
#include "app/sync/folder_sync.hpp"

namespace cv::app::testing {

class DispatchedCommands {
 public:
  explicit DispatchedCommands(std::shared_ptr<AppState> state)
      : app_(std::make_shared<Application>(std::move(state), std::make_shared<FolderSync>(),
                                           std::make_shared<CompareRegistry>())),
        dispatcher_(app_) {}

  // Sends the call now; its answer comes later.
  std::future<CommandOutcome> send(std::string command, std::string args) {
    auto promise = std::make_shared<std::promise<CommandOutcome>>();
    std::future<CommandOutcome> answered = promise->get_future();
    dispatcher_.call(std::move(command), std::move(args),
                     [promise](bool ok, std::string json) { promise->set_value({ok, std::move(json)}); });
    return answered;
  }

 private:
  std::shared_ptr<Application> app_;
  Dispatcher dispatcher_;
};

}  // namespace cv::app::testing
