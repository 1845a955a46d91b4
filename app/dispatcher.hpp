// The command dispatcher: matches a call's name against the command table,
// queues the command as a task on a bounded pool and returns at once; the
// task takes the command's inputs, runs its handler and answers the call
// once. The commands that stop other work have a lane of their own, and so
// have those that read a file the user names.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/command_adapter.hpp"
#include "app/command_host.hpp"
#include "app/state/blocking_pool.hpp"

namespace cv::app {

// Plain threads for command tasks, at most `max_threads` of them. A task
// posted while every thread is busy waits in the queue, in order, until one
// is free; a thread that stays idle for `idle_timeout` ends. Handlers may
// block as long as they need, so a task can wait behind blocked ones: work
// that must always get through goes to a pool of its own.
class TaskPool {
 public:
  using Task = std::move_only_function<void()>;

  explicit TaskPool(std::size_t max_threads,
                    std::chrono::milliseconds idle_timeout = std::chrono::seconds(30));
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;
  // Lets the queued and running tasks finish, then returns.
  ~TaskPool();

  // Never blocks beyond a short lock. `task` must not throw.
  void post(Task task);
  // Threads alive now and tasks waiting for one (for tests).
  std::size_t thread_count() const;
  std::size_t queued() const;

 private:
  struct Shared;
  static void work(std::shared_ptr<Shared> shared);

  // Shared with the threads, which may outlive a wait that timed out.
  std::shared_ptr<Shared> shared_;
};

// How many threads the dispatcher's two pools may have.
struct DispatcherLimits {
  // Every command but the few below: sized to the machine, since handlers
  // spend most of their time waiting on servers.
  std::size_t command_threads = machine_threads(4, 16, 128);
  // The reserved lane of the commands that stop or ask after other work
  // (cancel_query, cancel_transfer, app_info and the like): they never
  // queue behind the commands they are meant to stop.
  std::size_t control_threads = 8;
  // The lane of the commands that read a file the user names: a file that
  // never answers holds these threads (each call for at most the file work
  // limit), never those of the other commands.
  std::size_t file_threads = 16;
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(30);
};

// True for the commands of the reserved lane.
bool runs_on_control_lane(std::string_view command);
// True for the commands of the file lane.
bool runs_on_file_lane(std::string_view command);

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
  explicit Dispatcher(std::shared_ptr<Application> app, const DispatcherLimits& limits = {});

  // True when the name is a command: the call has been taken over (moved
  // into its task, or already answered for the command answered at once).
  // False when no command has that name; the call is left untouched and
  // unanswered.
  bool dispatch(CommandCall& call);

  // dispatch, and for a name that is no command the rejection "Command {}
  // not found" with the name as sent.
  void call(std::string command, std::string args_json, Reply reply) override;
  // The commands of the reserved lane.
  bool is_control_command(std::string_view command) const override {
    return runs_on_control_lane(command);
  }

 private:
  const std::shared_ptr<Application> app_;
  TaskPool commands_;
  TaskPool control_;
  TaskPool files_;
};

// Takes the inputs of `row` from the call and runs its handler, on the
// calling thread. A command that takes arguments refuses a payload that is
// no JSON or no object (an empty one is no arguments); one without
// arguments ignores what the call carries. An exception that escapes the handler is answered as
// "background task failed: {}".
CommandOutcome run_command(Application& app, const CommandRow& row, std::string_view command,
                           std::string_view args_json);

// Takes the inputs of `row` from the call as run_command does, without
// running the handler: the rejection of the first input that fails, or ok
// with null.
CommandOutcome read_command_inputs(Application& app, const CommandRow& row,
                                   std::string_view command, std::string_view args_json);

}  // namespace cv::app
