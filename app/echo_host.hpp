// A command host for tests and the self-test page: it answers a handful of
// commands from a worker thread, the way the real dispatcher answers from its
// tasks, so the shell's delivery of replies and events is exercised for real.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "app/command_host.hpp"

namespace cv::app {

// Commands:
//   echo   {…}                       resolves with its arguments unchanged;
//   fail   {"message"}               rejects with an invalid_input error reply;
//   emit   {"event","payload"}       sends the event to every page, resolves null;
//   report {…}                       passes its arguments to `on_report`, resolves null;
// any other name rejects with "Command {} not found".
class EchoHost final : public CommandHost {
 public:
  EchoHost(EventSink emit, std::function<void(const std::string& args_json)> on_report = {});
  ~EchoHost() override;

  void call(std::string command, std::string args_json, Reply reply) override;

 private:
  struct Job {
    std::string command;
    std::string args_json;
    Reply reply;
  };
  void work();
  void answer(Job& job);

  EventSink emit_;
  std::function<void(const std::string&)> on_report_;
  // Guarded by mutex_.
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace cv::app
