// cvcall: runs named commands through the real dispatcher and application
// state, without the window. One JSON object a line on standard input,
//
//   {"command": NAME, "args": {...}, "id": ANY}      (args and id optional;
//                                                     null args are none)
//
// and one line a command on standard output, {"ok": true, "value": REPLY}
// or {"ok": false, "error": REJECTION}, with the line's "id" when it had
// one (also when the rest of the line is no valid JSON, as long as the id
// itself can be read). A line that gives a key twice runs nothing and is
// refused. A line without an id is answered before the next
// line is read; lines with an id start at once and are answered as they
// finish. Events come out as {"event": NAME, "payload": ...} lines when they
// are sent. The log goes to standard error.
//
// Reading, running and writing never wait on one another: answers queue in
// memory for a writer thread, so a client that writes all its lines before
// reading any answer is served like one that reads as it goes.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/commands/history.hpp"
#include "app/logging.hpp"
#include "app/setup.hpp"
#include "app/sync/folder_sync.hpp"
#include "app/shell/packaged_context.hpp"
#include "core/json/read.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"
#include "tools/cvcall/line_id.hpp"

namespace {

constexpr std::string_view kUsage =
    "usage: cvcall --data-dir DIR [--memory-secrets]\n"
    "Reads one command a line on standard input as {\"command\": NAME, \"args\": {...}, "
    "\"id\": ...}\nand prints one answer a line on standard output.\n";

// Standard output, one whole line at a time whichever thread sends it. The
// lines wait in memory for the writer thread, so a sender never blocks on
// a full pipe.
class Output {
 public:
  Output() : writer_([this] { write_lines(); }) {}
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  // Writes what is queued, then returns; lines sent later are dropped.
  ~Output() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    ready_.notify_one();
    writer_.join();
  }

  void line(std::string text) {
    text += '\n';
    {
      std::lock_guard lock(mutex_);
      if (closing_) return;
      lines_.push_back(std::move(text));
    }
    ready_.notify_one();
  }

 private:
  // Straight to the descriptor: a stdio lock held across a blocked write
  // would stall the reader, whose stream flushes standard output.
  void write_all(std::string_view text) {
    while (!text.empty() && !broken_) {
      const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        broken_ = true;  // the reader went away; answers are dropped
        return;
      }
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  void write_lines() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ready_.wait(lock, [&] { return closing_ || !lines_.empty(); });
      if (lines_.empty()) return;
      std::deque<std::string> batch;
      batch.swap(lines_);
      lock.unlock();
      for (const std::string& text : batch) write_all(text);
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  // Guarded by mutex_.
  std::deque<std::string> lines_;
  bool closing_ = false;
  // The writer thread's own.
  bool broken_ = false;
  // Last: it starts once the members above exist.
  std::thread writer_;
};

// The answers still to come.
class Pending {
 public:
  void add() {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  void done() {
    std::lock_guard lock(mutex_);
    --count_;
    changed_.notify_all();
  }
  void wait_all() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t count_ = 0;
};

// Set once, waited for once.
class Signal {
 public:
  void set() {
    std::lock_guard lock(mutex_);
    set_ = true;
    changed_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return set_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool set_ = false;
};

// {"id":…,"ok":…,"value"|"error":…}; `json` is already JSON text.
std::string answer_line(const std::optional<std::string>& id, bool ok, std::string_view json) {
  std::string out;
  cv::json::Writer w(out);
  w.begin_object();
  if (id) w.key("id").raw(*id);
  w.field("ok", ok);
  w.key(ok ? "value" : "error").raw(json);
  w.end_object();
  return out;
}

std::string rejection_line(const std::optional<std::string>& id, std::size_t line_number,
                           std::string_view why) {
  std::string text;
  cv::json::append_quoted(text, fmt::format("cvcall: line {}: {}", line_number, why));
  return answer_line(id, false, text);
}

struct Options {
  std::string data_dir;
  bool memory_secrets = false;
};

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--data-dir" && i + 1 < argc) {
      options.data_dir = argv[++i];
    } else if (arg == "--memory-secrets") {
      options.memory_secrets = true;
    } else {
      return std::nullopt;
    }
  }
  if (options.data_dir.empty()) return std::nullopt;
  return options;
}

// Runs one input line; waits for its answer when it has no id.
void run_line(cv::app::Dispatcher& dispatcher, Output& output, Pending& pending,
              const std::string& line, std::size_t line_number) {
  auto parsed = cv::json::parse(line);
  if (!parsed) {
    output.line(rejection_line(cvcall::salvage_id(line), line_number, parsed.error().message));
    return;
  }
  if (!parsed->is_object()) {
    output.line(rejection_line(std::nullopt, line_number, "a line must be a JSON object"));
    return;
  }
  // A key given twice would leave which one counts to chance: refused, as it
  // is inside the arguments (an id given twice names no line).
  std::optional<std::string_view> twice;
  std::unordered_set<std::string_view> keys;
  for (const auto& member : parsed->as_object()) {
    if (!keys.insert(member.key).second) {
      twice = member.key;
      break;
    }
  }
  std::optional<std::string> id;
  if (const cv::json::Value* v = parsed->find("id"); v && !v->is_null() && twice != "id") {
    id = cv::json::to_json(*v);
  }
  if (twice) {
    output.line(rejection_line(id, line_number, cv::json::duplicate_field_message(*twice)));
    return;
  }
  const cv::json::Value* command = parsed->find("command");
  if (!command || !command->is_string()) {
    output.line(rejection_line(id, line_number, "\"command\" must be a string"));
    return;
  }
  // A null "args" is the same as none; anything else goes to the command
  // as it is, so one that is no object is refused there.
  std::string args = "{}";
  if (const cv::json::Value* v = parsed->find("args"); v && !v->is_null()) args = cv::json::to_json(*v);

  auto answered = std::make_shared<Signal>();
  pending.add();
  dispatcher.call(command->as_string(), std::move(args),
                  [&output, &pending, id, answered](bool ok, std::string json) {
                    output.line(answer_line(id, ok, json));
                    pending.done();
                    answered->set();
                  });
  if (!id) answered->wait();
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse_options(argc, argv);
  if (!options) {
    std::fputs(kUsage.data(), stderr);
    return 2;
  }
  // The log must stay off standard output.
  (void)cv::app::install_logging(cv::app::log_config_from_environment(), stderr);

  Output output;
  cv::app::SetupOptions setup{
      .data_dir = std::filesystem::path(options->data_dir),
      .identifier = std::string(cv::app::kAppIdentifier),
      .memory_secrets = options->memory_secrets,
      .emit =
          [&output](std::string_view event, std::string payload) {
            std::string out;
            cv::json::Writer w(out);
            w.begin_object();
            w.field("event", event);
            w.key("payload").raw(payload.empty() ? std::string_view("null") : payload);
            w.end_object();
            output.line(std::move(out));
          },
  };
  auto running = cv::app::setup_app(setup);
  if (!running) {
    std::fprintf(stderr, "cvcall: %s\n", running.error().message.c_str());
    return 1;
  }

  Pending pending;
  std::cin.tie(nullptr);
  std::string line;
  std::size_t line_number = 0;
  while (std::getline(std::cin, line)) {
    ++line_number;
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    run_line(*running->dispatcher, output, pending, line, line_number);
  }
  // The input's end is the program's: a sync still waiting for another
  // program's turn at the folder ends now, as cancelled, rather than hold the
  // exit for as long as that program syncs.
  if (running->app && running->app->folder_sync) running->app->folder_sync->end_waits();
  pending.wait_all();
  (void)cv::app::wait_for_history_writes(std::chrono::seconds(5));
  return 0;
}
