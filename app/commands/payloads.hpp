// Command payloads that have no home of their own yet: the export, backup
// and restore options. Every key of an argument record has its default
// unless said; unknown keys are ignored.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/json/read.hpp"
#include "core/records/library.hpp"
#include "core/records/transfer.hpp"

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
