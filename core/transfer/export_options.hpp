// The options of a file export, as the export command reads them, and the
// SQL target an INSERT script is written for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/records/object_ref.hpp"
#include "core/records/transfer.hpp"

namespace cv {

class SqlDialect;

// Every field has its default; each format reads only its own.
struct ExportOptions {
  std::string delimiter = ",";                 // csv
  std::string quote = "\"";                    // csv
  bool quote_all = false;                      // csv
  bool header = true;                          // csv
  std::string null_text;                       // csv
  bool crlf = false;                           // csv
  TextEncoding encoding = TextEncoding::utf8;  // csv, sql_insert
  // The INSERT target named by the user; blank means the default target.
  std::optional<std::string> sql_table;
  std::uint32_t sql_batch_rows = 100;

  bool operator==(const ExportOptions&) const = default;
};

// What an SQL INSERT script needs besides the options. The dialect must
// outlive the writer.
struct SqlExportTarget {
  const SqlDialect* dialect = nullptr;
  ObjectRef table;
};

}  // namespace cv
