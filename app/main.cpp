// The corvalith executable.
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "app/command_host.hpp"
#include "app/run.hpp"
#include "core/json/writer.hpp"

namespace {

// Answers every command as unknown until the dispatcher is registered here.
class NoCommands final : public cv::app::CommandHost {
 public:
  void call(std::string command, std::string, cv::app::Reply reply) override {
    std::string out;
    cv::json::append_quoted(out, fmt::format("Command {} not found", command));
    reply(false, std::move(out));
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int status =
      cv::app::run(argc, argv, [](const cv::app::ShellServices&) -> cv::Result<std::shared_ptr<cv::app::CommandHost>> {
        return std::make_shared<NoCommands>();
      });
  // The process ends with the loop. Threads of the toolkit and of running
  // commands may still be busy, so no static object is destroyed under them.
  std::fflush(nullptr);
  std::_Exit(status);
}
