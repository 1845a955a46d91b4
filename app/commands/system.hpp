// The program and the machine: application information, the engine
// catalogue, the secret store's status; the SQL text tools without a
// session (URL parsing, formatting, statement analysis) and SQL files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/catalogue.hpp"
#include "core/connection_url.hpp"
#include "core/engine_kind.hpp"
#include "core/error.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"
#include "core/sql/split_statements.hpp"

namespace cv::json {
class Writer;
}

namespace cv::app {

class AppState;

struct AppInfo {};
// {"name","version","os","arch","license"}, always the same values.
void write_json(json::Writer& w, const AppInfo& info);

// The engine catalogue as the interface shows it: the catalogue row, and
// what the registered factory can do.
struct EngineListing {
  EngineKind kind = EngineKind::postgres;
  bool available = false;
  Capabilities capabilities;
};
void write_json(json::Writer& w, const EngineListing& listing);

struct KeychainStatus {
  bool available = false;
  std::string backend;
  std::optional<std::string> detail;
};
// {"available","backend","detail"}.
void write_json(json::Writer& w, const KeychainStatus& status);

Result<AppInfo> app_info();
Result<std::vector<EngineListing>> list_engines(AppState& state);
Result<KeychainStatus> keychain_status(AppState& state);

Result<ParsedConnectionUrl> parse_url(const std::string& url);
Result<std::string> format_sql(const std::string& sql, Flavor flavor);
// The statements' records, written as they are cut (the reply is the only
// copy of the analysis).
Result<json::RawJson> analyze_sql(const std::string& sql, Flavor flavor);

// The files the editor opens and saves: absolute paths as the dialog gave
// them, UTF-8 text byte for byte. A read stops at 8 MiB whatever size the
// file system reported; a write replaces the file whole or leaves it as it
// was (in place only where its folder takes no new file).
inline constexpr std::uintmax_t kMaxSqlFileBytes = 8'388'608;
Result<std::string> read_sql_file(const std::string& path);
// `replace`: the user agreed to replace an existing file (check_write_target).
Result<void> write_sql_file(AppState& state, const std::string& path, const std::string& contents,
                            const std::optional<bool>& replace);

}  // namespace cv::app
