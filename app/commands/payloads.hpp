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
#include "core/transfer/export_options.hpp"

namespace cv::app {

// Writer options of export_data.
// The writer options of export_data; the writers in core read them.
using ExportOptions = ::cv::ExportOptions;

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
  // An existing file at the path may be replaced (the user was asked).
  bool replace = false;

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

[[nodiscard]] json::ReadStatus read_json(const json::Value& v, BackupOptions& out);
[[nodiscard]] json::ReadStatus read_json(const json::Value& v, RestoreOptions& out);

}  // namespace cv::app

namespace cv {
// Beside the options' own namespace, where argument readers look for it.
[[nodiscard]] json::ReadStatus read_json(const json::Value& v, ExportOptions& out);
}  // namespace cv
