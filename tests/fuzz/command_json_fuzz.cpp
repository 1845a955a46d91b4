// Fuzz target of the command reader and of the replies: any bytes as the
// argument text of any command are read into the handler's inputs, or
// refused with the plain rejection naming one of the command's keys, within
// a time and a heap that grow linearly with the text. The explorer commands
// then run through the dispatcher against a session that echoes the names
// it is asked about with cut and invalid UTF-8 and the Unicode line breaks:
// each call is answered exactly once, and every reply and rejection is one
// line of valid JSON. No other handler runs. A text the JSON reader takes
// is written back and read again to the same value, and cvcall's reading of
// a broken line's id agrees with the JSON reader on whole ones. An input is
// "NAME\nARGUMENTS"; a name that is no command picks one by its bytes.
// Works with libFuzzer and with fuzz_driver.cpp.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <algorithm>
#include <atomic>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_adapter.hpp"
#include "app/compare/compare_registry.hpp"
#include "app/dispatcher.hpp"
#include "app/dispatcher_test_session.hpp"
#include "app/state/app_state.hpp"
#include "app/sync/folder_sync.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"
#include "fuzz_bounds.hpp"
#include "store/local_store.hpp"
#include "store/secret_store.hpp"
#include "tools/cvcall/line_id.hpp"

namespace {

[[noreturn]] void fail(const char* what, std::string_view command) {
  std::fprintf(stderr, "command_json_fuzz: %s (command %.*s)\n", what, static_cast<int>(command.size()),
               command.data());
  std::abort();
}

// The session every seed names.
constexpr std::string_view kSessionId = "s";

// Every state object present, over a store in a temporary folder, so the
// reading goes past the state checks to the arguments; the odd-names
// session is open under kSessionId.
cv::app::Application& application() {
  static cv::app::Application* app = [] {
    static std::string folder = (std::filesystem::temp_directory_path() / "cv-fuzz-XXXXXX").string();
    if (mkdtemp(folder.data()) == nullptr) fail("no temporary folder", "");
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
    });
    auto store = cv::store::LocalStore::open((std::filesystem::path(folder) / "fuzz.db").string());
    if (!store) fail("no store", "");
    auto* built = new cv::app::Application;
    built->state = std::make_shared<cv::app::AppState>(
        std::shared_ptr<cv::store::LocalStore>(std::move(*store)),
        std::make_shared<cv::store::MemorySecretStore>(), nullptr, cv::app::AppStateOptions{});
    built->folder_sync = std::make_shared<cv::app::FolderSync>();
    built->compares = std::make_shared<cv::app::CompareRegistry>();
    built->state->insert_session(
        std::string(kSessionId),
        cv::app::new_live_session("conn-fuzz", std::make_shared<cv::app::testing::OddNamesSession>(),
                                  nullptr, 0, *built->state->clock()));
    return built;
  }();
  return *app;
}

const cv::app::CommandRow& pick_command(std::string_view name) {
  if (const cv::app::CommandRow* row = cv::app::find_command(name)) return *row;
  std::uint64_t hash = 1469598103934665603ull;
  for (char c : name) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  const auto table = cv::app::command_table();
  return table[hash % table.size()];
}

void check_rejection(const cv::app::CommandRow& row, const cv::app::CommandOutcome& outcome) {
  if (!cv::app::testing::is_one_line_of_json(outcome.json)) fail("a rejection that is no one line of JSON", row.name);
  if (outcome.ok) {
    if (outcome.json != "null") fail("inputs read, yet an answer", row.name);
    return;
  }
  auto text = cv::json::parse(outcome.json);
  if (!text || !text->is_string()) fail("a rejection that is no JSON string", row.name);
  // A payload that is no argument object is refused as a whole.
  std::vector<std::string_view> keys(row.spec.keys().begin(), row.spec.keys().end());
  keys.push_back("args");
  for (std::string_view key : keys) {
    const std::string head = "invalid args `" + std::string(key) + "` for command `" + std::string(row.name) + "`: ";
    if (text->as_string().starts_with(head) && text->as_string().size() > head.size()) return;
  }
  fail("a rejection that names none of the command's keys", row.name);
}

// The commands whose handlers run: they only read the session's catalog
// through its interface and write nothing.
bool runs_handler(std::string_view command) {
  static constexpr std::string_view kRun[] = {
      "generate_sql",   "key_roles",       "list_children", "object_dependencies", "qualified_name",
      "schema_model",   "search_objects",  "table_ddl",     "table_structure",
  };
  return std::find(std::begin(kRun), std::end(kRun), command) != std::end(kRun);
}

// Runs the call through a dispatcher of its own, which is gone (and every
// task with it) before the answers are counted.
void check_replies(const cv::app::CommandRow& row, std::string_view args) {
  static const std::shared_ptr<cv::app::Application> app(&application(), [](cv::app::Application*) {});
  std::mutex mutex;
  std::vector<std::string> answers;
  {
    cv::app::DispatcherLimits limits;
    limits.command_threads = 1;
    limits.control_threads = 1;
    cv::app::Dispatcher dispatcher(app, limits);
    dispatcher.call(std::string(row.name), std::string(args), [&](bool, std::string json) {
      std::lock_guard lock(mutex);
      answers.push_back(std::move(json));
    });
  }
  if (answers.size() != 1) fail(answers.empty() ? "a call without an answer" : "a call answered twice", row.name);
  if (!cv::app::testing::is_one_line_of_json(answers.front())) fail("a reply that is no one line of JSON", row.name);
}

void check_round_trip(std::string_view args) {
  auto first = cv::json::parse(args);
  if (!first) return;
  const std::string written = cv::json::to_json(*first);
  auto second = cv::json::parse(written);
  if (!second || !(*second == *first)) fail("JSON written back reads as another value", "");
}

// cvcall reads one line at a time, so a text with a line feed is no line.
void check_line_id(std::string_view line) {
  if (line.find('\n') != std::string_view::npos) return;
  const std::optional<std::string> salvaged = cvcall::salvage_id(line);
  if (salvaged && !cv::json::parse(*salvaged)) fail("a salvaged id that is no JSON", "");
  auto whole = cv::json::parse(line);
  if (!whole || !whole->is_object()) return;
  const cv::json::Value* id = whole->find("id");
  const std::optional<std::string> expected =
      id && !id->is_null() ? std::optional(cv::json::to_json(*id)) : std::nullopt;
  if (salvaged != expected) fail("the id of a whole line read otherwise than by the JSON reader", "");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  cv::app::Application& app = application();
  const fuzz::InputBudget budget("command_json_fuzz", size);
  const std::size_t cut = input.find('\n');
  const std::string_view name = cut == std::string_view::npos ? input.substr(0, 0) : input.substr(0, cut);
  const std::string_view args = cut == std::string_view::npos ? input : input.substr(cut + 1);
  const cv::app::CommandRow& row = pick_command(name);
  check_rejection(row, cv::app::read_command_inputs(app, row, row.name, args));
  if (runs_handler(row.name)) check_replies(row, args);
  check_round_trip(args);
  check_line_id(args);
  return 0;
}
