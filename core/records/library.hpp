// Records of the script library, the data compare's plan, backup and
// restore and the assistant's disclosure, written into command replies, and
// the small name enumerations that settings and commands take as arguments.
// Every writer writes every key, an absent value as null.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/read.hpp"

namespace cv {

namespace json {
class Writer;
}

struct SavedScript {
  std::string id;
  std::string name;
  std::string sql;
  std::optional<std::string> connection_id;
  std::int64_t created_at = 0;  // ms since the epoch
  std::int64_t updated_at = 0;
  std::optional<std::string> folder;
  std::vector<std::string> tags;  // in stored order
  bool pinned = false;

  bool operator==(const SavedScript&) const = default;
};

struct Snippet {
  std::string id;
  std::string name;
  std::string prefix;
  std::string body;
  std::int64_t updated_at = 0;

  bool operator==(const Snippet&) const = default;
};

// How a data compare found the row key. The order is the wire order.
enum class KeySource : std::uint8_t { primary, unique, chosen };
inline constexpr std::array<std::string_view, 3> kKeySourceNames = {"primary", "unique", "chosen"};

// One source column and its partner in the target.
struct CompareColumn {
  std::string name;
  std::string target_name;
  std::string source_type;
  std::string target_type;
  bool key = false;
  bool compared = false;  // always so for key columns
  // The types differ once both names are brought to one form.
  bool type_mismatch = false;
  bool synced = false;

  bool operator==(const CompareColumn&) const = default;
};

// Something the plan leaves out that the counts do not show: kind
// "not_compared" with reason "generated" names the shared columns the
// target computes, which a compare of all columns passes over.
struct CompareNotice {
  std::string kind;
  std::string reason;
  std::vector<std::string> columns;
  std::string text;

  bool operator==(const CompareNotice&) const = default;
};

struct ComparePlan {
  std::vector<CompareColumn> columns;  // in compare order
  KeySource key_source = KeySource::primary;
  std::vector<std::string> only_in_source;
  std::vector<std::string> only_in_target;
  std::vector<CompareNotice> notices;

  bool operator==(const ComparePlan&) const = default;
};

enum class BackupFormat : std::uint8_t { custom, plain, directory, tar, archive, file };
inline constexpr std::array<std::string_view, 6> kBackupFormatNames = {
    "custom", "plain", "directory", "tar", "archive", "file"};

enum class BackupContent : std::uint8_t { all, schema_only, data_only };
inline constexpr std::array<std::string_view, 3> kBackupContentNames = {"all", "schema_only",
                                                                        "data_only"};

struct BackupResult {
  std::string path;
  BackupFormat format = BackupFormat::custom;
  std::uint64_t objects = 0;
  std::uint64_t bytes = 0;
  std::uint64_t duration_ms = 0;
  // The external program that did the work; none when the core did.
  std::optional<std::string> tool;
  std::vector<std::string> warnings;  // in the order they arose

  bool operator==(const BackupResult&) const = default;
};

enum class BackupTool : std::uint8_t {
  pg_dump,
  pg_restore,
  psql,
  mysqldump,
  mysql,
  mongodump,
  mongorestore,
};
inline constexpr std::array<std::string_view, 7> kBackupToolNames = {
    "pg_dump", "pg_restore", "psql", "mysqldump", "mysql", "mongodump", "mongorestore"};

// One external dump or restore program as the search found it.
struct BackupToolInfo {
  BackupTool tool = BackupTool::pg_dump;
  std::optional<std::string> path;     // none when not found
  std::optional<std::string> version;  // the version text it printed
  bool custom = false;                 // the path came from the settings
  std::optional<std::string> error;    // why it cannot be used

  bool operator==(const BackupToolInfo&) const = default;
};

// What an assistant request sends to the provider.
struct AiDisclosure {
  std::string provider;  // display name
  std::string model;
  std::vector<std::string> sent;
  std::vector<std::string> not_sent;
  std::vector<std::string> tables;
  // Bytes of the UTF-8 texts sent, instructions and request together.
  std::uint64_t characters = 0;

  bool operator==(const AiDisclosure&) const = default;
};

enum class AiProvider : std::uint8_t { anthropic, openai, google, deepseek, mistral, custom };
inline constexpr std::array<std::string_view, 6> kAiProviderNames = {
    "anthropic", "openai", "google", "deepseek", "mistral", "custom"};
// Read as custom, never written.
inline constexpr std::string_view kAiProviderAlias = "open_ai_compatible";

enum class Theme : std::uint8_t { dark, light, system };
inline constexpr std::array<std::string_view, 3> kThemeNames = {"dark", "light", "system"};

enum class HistoryStatus : std::uint8_t { ok, error, cancelled };
inline constexpr std::array<std::string_view, 3> kHistoryStatusNames = {"ok", "error", "cancelled"};

enum class TxAction : std::uint8_t { begin, commit, rollback };
inline constexpr std::array<std::string_view, 3> kTxActionNames = {"begin", "commit", "rollback"};

// The statement that generate_sql writes; delete_ is "delete".
enum class SqlTemplate : std::uint8_t { select, insert, update, delete_ };
inline constexpr std::array<std::string_view, 4> kSqlTemplateNames = {"select", "insert", "update",
                                                                      "delete"};

// Name enumerations: written as their names, read by the name rules.
// AiProvider also reads "open_ai_compatible" as custom.
void write_json(json::Writer& w, KeySource v);
[[nodiscard]] json::ReadStatus read_json(const json::Value& v, KeySource& out);
void write_json(json::Writer& w, BackupFormat v);
[[nodiscard]] json::ReadStatus read_json(const json::Value& v, BackupFormat& out);
void write_json(json::Writer& w, BackupContent v);
[[nodiscard]] json::ReadStatus read_json(const json::Value& v, BackupContent& out);
void write_json(json::Writer& w, BackupTool v);
[[nodiscard]] json::ReadStatus read_json(const json::Value& v, BackupTool& out);
void write_json(json::Writer& w, AiProvider v);
[[nodiscard]] json::ReadStatus read_json(const json::Value& v, AiProvider& out);
void write_json(json::Writer& w, Theme v);
[[nodiscard]] json::ReadStatus read_json(const json::Value& v, Theme& out);
void write_json(json::Writer& w, HistoryStatus v);
[[nodiscard]] json::ReadStatus read_json(const json::Value& v, HistoryStatus& out);
void write_json(json::Writer& w, TxAction v);
[[nodiscard]] json::ReadStatus read_json(const json::Value& v, TxAction& out);
void write_json(json::Writer& w, SqlTemplate v);
[[nodiscard]] json::ReadStatus read_json(const json::Value& v, SqlTemplate& out);

// Records, keys in field order. Their readers (every non-null key
// required) serve tests and tools; the interface only receives the
// enumerations.
void write_json(json::Writer& w, const SavedScript& v);
[[nodiscard]] json::ReadStatus read_json(const json::Value& v, SavedScript& out);
void write_json(json::Writer& w, const Snippet& v);
[[nodiscard]] json::ReadStatus read_json(const json::Value& v, Snippet& out);
void write_json(json::Writer& w, const CompareColumn& v);
[[nodiscard]] json::ReadStatus read_json(const json::Value& v, CompareColumn& out);
void write_json(json::Writer& w, const CompareNotice& v);
[[nodiscard]] json::ReadStatus read_json(const json::Value& v, CompareNotice& out);
void write_json(json::Writer& w, const ComparePlan& v);
[[nodiscard]] json::ReadStatus read_json(const json::Value& v, ComparePlan& out);
void write_json(json::Writer& w, const BackupResult& v);
[[nodiscard]] json::ReadStatus read_json(const json::Value& v, BackupResult& out);
void write_json(json::Writer& w, const BackupToolInfo& v);
[[nodiscard]] json::ReadStatus read_json(const json::Value& v, BackupToolInfo& out);
void write_json(json::Writer& w, const AiDisclosure& v);
[[nodiscard]] json::ReadStatus read_json(const json::Value& v, AiDisclosure& out);

// List forms shared by many replies ("[]" when empty). A result row is
// write_cell_row of core/cell.hpp.
void write_str_array(json::Writer& w, std::span<const std::string> items);
void write_opt_str_array(json::Writer& w, std::span<const std::optional<std::string>> items);

// Readers of command arguments; the failure is the reading message.
std::expected<TxAction, std::string> read_tx_action(const json::Value& v);
std::expected<SqlTemplate, std::string> read_sql_template(const json::Value& v);
std::expected<AiProvider, std::string> read_ai_provider(const json::Value& v);
std::expected<Theme, std::string> read_theme(const json::Value& v);
std::expected<HistoryStatus, std::string> read_history_status(const json::Value& v);
std::expected<BackupFormat, std::string> read_backup_format(const json::Value& v);
std::expected<BackupContent, std::string> read_backup_content(const json::Value& v);

}  // namespace cv
