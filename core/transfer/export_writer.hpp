// Opening an export file: the writer of the chosen format over a new file at
// `path`, with its options; the byte-order mark goes out at once.
#pragma once

#include <memory>
#include <string>

#include "core/json_export.hpp"
#include "core/transfer/export_options.hpp"

namespace cv {

// `target` is read by sql_insert only and must then be given; its dialect
// must outlive the writer. CSV and JSON write its flavor's form of dates
// whose year is signed, where given. A text format creates (or empties) the file at
// once, with the permission bits 0666 before the umask; XLSX creates it at
// finish. Errors: "File error: {}" (storage); "The {} must be a single ASCII
// character." and "SQL export needs a target table." (invalid_input). After
// a delimiter or quote refusal the file holds at most the mark.
Result<std::unique_ptr<ExportWriter>> open_export_writer(const std::string& path,
                                                         ExportFormat format,
                                                         const ExportOptions& options,
                                                         const SqlExportTarget* target);

}  // namespace cv
