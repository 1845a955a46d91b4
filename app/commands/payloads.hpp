// Command payloads that have no home of their own yet: the export, backup
// and restore options, the readers of the store's script, snippet and
// history-query records and the writers of its history records. Every key
// of an argument record has its default unless said; unknown keys are
// ignored.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/json/read.hpp"
#include "core/records/library.hpp"
#include "core/records/transfer.hpp"
#include "store/library_records.hpp"

namespace cv::json {
class Writer;
}

namespace cv::app {

// Writer options of export_data.
struct ExportOptions {
  std::string delimiter = ",";
  std::string quote = "\"";
  bool quote_all = false;
  bool header = true;
  std::string null_text;
  bool crlf = false;
  TextEncoding encoding = TextEncoding::utf8;

  bool operator==(const ExportOptions&) const = default;
};

// The options of backup_database.
struct BackupOptions {
  BackupFormat format = BackupFormat::custom;
  BackupContent content = BackupContent::all;
  bool clean = false;
  bool no_owner = false;
  bool single_transaction = true;
  std::string database;
  std::vector<std::string> schemas;
  std::vector<std::string> tables;
  bool events = false;
  bool routines = true;
  bool triggers = true;
  bool compress = true;

  bool operator==(const BackupOptions&) const = default;
};

// The options of restore_database.
struct RestoreOptions {
  std::optional<BackupFormat> format;  // none: detected from the file
  BackupContent content = BackupContent::all;
  bool clean = false;
  bool no_owner = false;
  bool single_transaction = false;
  std::string database;

  bool operator==(const RestoreOptions&) const = default;
};

[[nodiscard]] json::ReadStatus read_json(const json::Value& v, ExportOptions& out);
[[nodiscard]] json::ReadStatus read_json(const json::Value& v, BackupOptions& out);
[[nodiscard]] json::ReadStatus read_json(const json::Value& v, RestoreOptions& out);

}  // namespace cv::app

// In the records' own namespace, where the argument readers and the reply
// writers find them.
namespace cv::store {

// {"id","name","sql","connection_id","folder","tags","pinned"}, all optional.
[[nodiscard]] json::ReadStatus read_json(const json::Value& v, ScriptDraft& out);
// {"id","name","prefix","body"}: id optional, the others required.
[[nodiscard]] json::ReadStatus read_json(const json::Value& v, SnippetDraft& out);
// {"search","connection_id","status","from_ms","to_ms","before_id","limit"}:
// limit required, the others optional.
[[nodiscard]] json::ReadStatus read_json(const json::Value& v, HistoryQuery& out);

// {"id","connection_id","connection_name","database","sql","executed_at",
// "duration_ms","status","rows","error"}.
void write_json(json::Writer& w, const HistoryEntry& v);
// {"entries","total"}.
void write_json(json::Writer& w, const HistoryPage& v);

}  // namespace cv::store
