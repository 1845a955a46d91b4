// The echo host's commands.
#include "app/echo_host.hpp"

#include <fmt/format.h>

#include "core/json/read.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"

namespace cv::app {
namespace {

std::string json_string(std::string_view text) {
  std::string out;
  json::append_quoted(out, text);
  return out;
}

}  // namespace

EchoHost::EchoHost(EventSink emit, std::function<void(const std::string&)> on_report)
    : emit_(std::move(emit)), on_report_(std::move(on_report)), worker_([this] { work(); }) {}

EchoHost::~EchoHost() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  worker_.join();
}

void EchoHost::call(std::string command, std::string args_json, Reply reply) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back({std::move(command), std::move(args_json), std::move(reply)});
  }
  wake_.notify_one();
}

void EchoHost::work() {
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    if (jobs_.empty()) return;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    answer(job);
    lock.lock();
  }
}

void EchoHost::answer(Job& job) {
  auto args = json::parse(job.args_json);
  if (!args) {
    job.reply(false, json_string(fmt::format("invalid args `{}` for command `{}`: {}", "args", job.command,
                                        args.error().message)));
    return;
  }
  if (job.command == "echo") {
    job.reply(true, job.args_json);
  } else if (job.command == "fail") {
    const json::Value* message = args->find("message");
    const std::string text = message && message->is_string() ? message->as_string() : "failed";
    job.reply(false, serialize_error_reply(AppError::invalid_input(text)));
  } else if (job.command == "emit") {
    const json::Value* event = args->find("event");
    const json::Value* payload = args->find("payload");
    if (event == nullptr || !event->is_string()) {
      job.reply(false, json_string(fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}",
                                          "event", job.command, job.command, "event")));
      return;
    }
    if (emit_) emit_(event->as_string(), payload ? json::to_json(*payload) : std::string("null"));
    job.reply(true, "null");
  } else if (job.command == "report") {
    if (on_report_) on_report_(job.args_json);
    job.reply(true, "null");
  } else {
    job.reply(false, json_string(fmt::format("Command {} not found", job.command)));
  }
}

}  // namespace cv::app
