// Writer and reader of the settings record.
#include "core/records/settings.hpp"

#include "core/json/writer.hpp"

namespace cv {
namespace {

// A map of strings. A wrapper type, since argument-dependent lookup does not
// find a reader for a map of std types.
struct StringMap {
  std::map<std::string, std::string>& map;
};

json::ReadStatus read_json(const json::Value& v, StringMap& out) {
  if (!v.is_object()) return std::unexpected(json::invalid_type(v, "a map"));
  std::map<std::string, std::string> map;
  for (const auto& member : v.as_object()) {
    std::string text;
    auto st = json::read_json(member.value, text);
    if (!st) return st;
    map.insert_or_assign(member.key, std::move(text));
  }
  out.map = std::move(map);
  return {};
}

void write_map(json::Writer& w, std::string_view key,
               const std::map<std::string, std::string>& map) {
  w.key(key).begin_object();
  for (const auto& [name, value] : map) w.key(name).value(value);
  w.end_object();
}

void read_map(json::RecordReader& r, std::string_view key,
              std::map<std::string, std::string>& out) {
  const json::Value* v = r.raw(key);
  if (!v) return;
  StringMap target{out};
  auto st = read_json(*v, target);
  if (!st) r.fail(std::move(st.error()));
}

}  // namespace

Settings default_settings() { return Settings{}; }

void write_json(json::Writer& w, const Settings& v) {
  w.begin_object();
  w.field("theme", v.theme);
  w.field("language", v.language);
  w.field("row_limit", v.row_limit);
  w.field("timeout_secs", v.timeout_secs);
  w.field("confirm_destructive", v.confirm_destructive);
  w.field("confirm_production_writes", v.confirm_production_writes);
  w.field("keep_history", v.keep_history);
  w.field("editor_font_size", v.editor_font_size);
  w.field("editor_font_family", v.editor_font_family);
  w.field("editor_line_height", v.editor_line_height);
  w.field("editor_ligatures", v.editor_ligatures);
  w.field("editor_vim", v.editor_vim);
  write_map(w, "keymap", v.keymap);
  w.field("page_size", v.page_size);
  w.field("manual_commit", v.manual_commit);
  w.field("mask_columns", v.mask_columns);
  w.field("mask_patterns", v.mask_patterns);
  w.field("history_max_entries", v.history_max_entries);
  w.field("history_max_days", v.history_max_days);
  w.field("history_redact_literals", v.history_redact_literals);
  w.field("autosave_scripts", v.autosave_scripts);
  w.field("ai_enabled", v.ai_enabled);
  w.field("ai_provider", v.ai_provider);
  w.field("ai_model", v.ai_model);
  w.field("ai_endpoint", v.ai_endpoint);
  w.field("check_updates_on_launch", v.check_updates_on_launch);
  w.field("auto_install_updates", v.auto_install_updates);
  w.field("sync_folder", v.sync_folder);
  w.field("scripts_folder", v.scripts_folder);
  write_map(w, "backup_tools", v.backup_tools);
  w.end_object();
}

std::string write_settings_json(const Settings& v) { return json::to_json(v); }

json::ReadStatus read_json(const json::Value& v, Settings& out) {
  Settings s = default_settings();
  json::RecordReader r(v, "Settings", 30);
  r.defaulted("theme", s.theme)
      .defaulted("language", s.language)
      .defaulted("row_limit", s.row_limit)
      .defaulted("timeout_secs", s.timeout_secs)
      .defaulted("confirm_destructive", s.confirm_destructive)
      .defaulted("confirm_production_writes", s.confirm_production_writes)
      .defaulted("keep_history", s.keep_history)
      .defaulted("editor_font_size", s.editor_font_size)
      .defaulted("editor_font_family", s.editor_font_family)
      .defaulted("editor_line_height", s.editor_line_height)
      .defaulted("editor_ligatures", s.editor_ligatures)
      .defaulted("editor_vim", s.editor_vim);
  read_map(r, "keymap", s.keymap);
  r.defaulted("page_size", s.page_size)
      .defaulted("manual_commit", s.manual_commit)
      .defaulted("mask_columns", s.mask_columns)
      .defaulted("mask_patterns", s.mask_patterns)
      .defaulted("history_max_entries", s.history_max_entries)
      .defaulted("history_max_days", s.history_max_days)
      .defaulted("history_redact_literals", s.history_redact_literals)
      .defaulted("autosave_scripts", s.autosave_scripts)
      .defaulted("ai_enabled", s.ai_enabled)
      .defaulted("ai_provider", s.ai_provider)
      .defaulted("ai_model", s.ai_model)
      .defaulted("ai_endpoint", s.ai_endpoint)
      .defaulted("check_updates_on_launch", s.check_updates_on_launch)
      .defaulted("auto_install_updates", s.auto_install_updates)
      .defaulted("sync_folder", s.sync_folder)
      .defaulted("scripts_folder", s.scripts_folder);
  read_map(r, "backup_tools", s.backup_tools);
  auto st = r.finish();
  if (!st) return st;
  out = std::move(s);
  return {};
}

json::ReadStatus read_settings_value(const json::Value& v, Settings& out) {
  return read_json(v, out);
}

}  // namespace cv
