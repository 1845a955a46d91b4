// The one record of application preferences and its JSON form, which is the
// same in the local store (the "settings" entry of the kv table), in the
// replies that carry it and in the save_settings argument. Only types,
// widths and names are checked: no value is clamped or corrected.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/json/read.hpp"
#include "core/records/library.hpp"

namespace cv {

namespace json {
class Writer;
}

// A value-initialised Settings is the default record; a key missing from a
// stored or received record takes its value from it.
struct Settings {
  Theme theme = Theme::dark;
  std::string language = "en";
  std::uint32_t row_limit = 500;    // rows fetched per result step
  std::uint32_t timeout_secs = 30;  // 0: no statement time limit
  bool confirm_destructive = true;
  bool confirm_production_writes = true;
  bool keep_history = true;
  std::uint16_t editor_font_size = 13;  // pixels
  std::string editor_font_family = "JetBrains Mono";
  std::uint16_t editor_line_height = 150;  // percent
  bool editor_ligatures = false;
  bool editor_vim = false;
  std::map<std::string, std::string> keymap;  // command id to key combination
  std::uint32_t page_size = 100;
  bool manual_commit = false;
  bool mask_columns = true;
  // Name parts that mark a column as masked; order and repeats are kept.
  std::vector<std::string> mask_patterns = {"password", "passwd", "secret",      "token", "api_key",
                                            "apikey",   "ssn",    "card_number", "cvv",   "iban"};
  std::uint32_t history_max_entries = 20000;  // 0: no limit
  std::uint32_t history_max_days = 0;         // 0: no age limit
  bool history_redact_literals = false;
  bool autosave_scripts = true;
  bool ai_enabled = false;
  AiProvider ai_provider = AiProvider::anthropic;
  std::string ai_model;  // empty: the provider's default model
  // The base URL of the custom provider: a model server on this machine.
  std::string ai_endpoint = "http://localhost:11434/v1";
  bool check_updates_on_launch = true;
  bool auto_install_updates = false;
  std::string sync_folder;                          // empty: none chosen
  std::string scripts_folder;                       // empty: none chosen
  std::map<std::string, std::string> backup_tools;  // tool name to program path

  bool operator==(const Settings&) const = default;
};

Settings default_settings();

// All 30 keys in field order, none ever null or left out; the maps in
// ascending key order.
void write_json(json::Writer& w, const Settings& v);
std::string write_settings_json(const Settings& v);

// An object (any key order, unknown keys skipped, a repeated key refused,
// null refused for every key) or an array of at most 30 fields in order; a
// missing key takes the default record's value. In keymap and backup_tools
// a repeated key keeps its later value.
[[nodiscard]] json::ReadStatus read_json(const json::Value& v, Settings& out);
[[nodiscard]] json::ReadStatus read_settings_value(const json::Value& v, Settings& out);

}  // namespace cv
