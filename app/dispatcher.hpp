// The command dispatcher: matches a call's name against the command table,
// starts the command as a task of its own and returns at once; the task
// takes the command's inputs, runs its handler and answers the call once.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/command_adapter.hpp"
#include "app/command_host.hpp"

namespace cv::app {

// Plain threads for command tasks. A task never waits behind another: when
// no thread is free one more is started, and a thread that stays idle for
// `idle_timeout` ends. Handlers may block as long as they need.
class TaskPool {
 public:
  using Task = std::move_only_function<void()>;

  explicit TaskPool(std::chrono::milliseconds idle_timeout = std::chrono::seconds(30));
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;
  // Lets the queued and running tasks finish, then returns.
  ~TaskPool();

  // Never blocks beyond a short lock. `task` must not throw.
  void post(Task task);
  // Threads alive now (for tests).
  std::size_t thread_count() const;

 private:
  struct Shared;
  static void work(std::shared_ptr<Shared> shared);

  // Shared with the threads, which may outlive a wait that timed out.
  std::shared_ptr<Shared> shared_;
};

// The row of the command named exactly `name` (byte for byte), or null.
// Allocates nothing.
const CommandRow* find_command(std::string_view name);

// One call as the shell hands it over.
struct CommandCall {
  std::string command;
  std::string args_json;
  Reply reply;
};

// "Command {} not found" as the JSON string the call is rejected with.
std::string command_not_found(std::string_view name);

class Dispatcher final : public CommandHost {
 public:
  explicit Dispatcher(std::shared_ptr<Application> app,
                      std::chrono::milliseconds idle_timeout = std::chrono::seconds(30));

  // True when the name is a command: the call has been taken over (moved
  // into its task, or already answered for the command answered at once).
  // False when no command has that name; the call is left untouched and
  // unanswered.
  bool dispatch(CommandCall& call);

  // dispatch, and for a name that is no command the rejection "Command {}
  // not found" with the name as sent.
  void call(std::string command, std::string args_json, Reply reply) override;

 private:
  const std::shared_ptr<Application> app_;
  TaskPool pool_;
};

// Takes the inputs of `row` from the call and runs its handler, on the
// calling thread. An exception that escapes the handler is answered as
// "background task failed: {}".
CommandOutcome run_command(Application& app, const CommandRow& row, std::string_view command,
                           std::string_view args_json);

}  // namespace cv::app
