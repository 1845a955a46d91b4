// Fuzz target of the command reader: any bytes as the argument text of any
// command are read into the handler's inputs, or refused with the plain
// rejection naming one of the command's keys, within a time and a heap
// that grow linearly with the text. No handler runs. A text the JSON reader
// takes is written back and read again to the same value, and cvcall's
// reading of a broken line's id agrees with the JSON reader on whole ones. An input is
// "NAME\nARGUMENTS"; a name that is no command picks one by its bytes.
// Works with libFuzzer and with fuzz_driver.cpp.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/command_adapter.hpp"
#include "app/compare/compare_registry.hpp"
#include "app/dispatcher.hpp"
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

// Every state object present, over a store in a temporary folder, so the
// reading goes past the state checks to the arguments.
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
  if (outcome.ok) {
    if (outcome.json != "null") fail("inputs read, yet an answer", row.name);
    return;
  }
  auto text = cv::json::parse(outcome.json);
  if (!text || !text->is_string()) fail("a rejection that is no JSON string", row.name);
  for (std::string_view key : row.spec.keys()) {
    const std::string head = "invalid args `" + std::string(key) + "` for command `" + std::string(row.name) + "`: ";
    if (text->as_string().starts_with(head) && text->as_string().size() > head.size()) return;
  }
  fail("a rejection that names none of the command's keys", row.name);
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
  check_round_trip(args);
  check_line_id(args);
  return 0;
}
