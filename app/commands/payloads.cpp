// Readers of the argument records without a reader of their own.
#include "app/commands/payloads.hpp"

namespace cv {
// Turns JSON argument objects into the export, backup and restore option records. Each reader
// fills a local record that starts with the struct's initialisers, and hands it to keep together
// with the reader's final status, so out is not written while keys are still being read.
json::ReadStatus read_json(const json::Value& v, ExportOptions& out) {
  ExportOptions options;
  // The 9 equals the number of keys read below; the other two readers pair 13 and 6 in the same
  // way.
  json::RecordReader r(v, "ExportOptions", 9);
  r.defaulted("delimiter", options.delimiter)
      .defaulted("quote", options.quote)
      .defaulted("quote_all", options.quote_all)
      .defaulted("header", options.header)
      .defaulted("null_text", options.null_text)
      .defaulted("crlf", options.crlf)
      .defaulted("encoding", options.encoding)
      .optional("sql_table", options.sql_table)
      .defaulted("sql_batch_rows", options.sql_batch_rows);
  return json::keep(r.finish(), out, std::move(options));
}
}  // namespace cv

namespace cv::app {
json::ReadStatus read_json(const json::Value& v, BackupOptions& out) {
  BackupOptions options;
  json::RecordReader r(v, "BackupOptions", 13);
  // A missing key leaves the initialiser in place: an empty object gives the custom format, all
  // content and single_transaction true.
  r.defaulted("format", options.format)
      .defaulted("content", options.content)
      .defaulted("clean", options.clean)
      .defaulted("no_owner", options.no_owner)
      .defaulted("single_transaction", options.single_transaction)
      .defaulted("database", options.database)
      .defaulted("schemas", options.schemas)
      .defaulted("tables", options.tables)
      .defaulted("events", options.events)
      .defaulted("routines", options.routines)
      .defaulted("triggers", options.triggers)
      .defaulted("compress", options.compress)
      .defaulted("replace", options.replace);
  return keep(r.finish(), out, std::move(options));
}

json::ReadStatus read_json(const json::Value& v, RestoreOptions& out) {
  RestoreOptions options;
  json::RecordReader r(v, "RestoreOptions", 6);
  // Read as optional because a missing format must stay distinguishable from a chosen one.
  r.optional("format", options.format)
      .defaulted("content", options.content)
      .defaulted("clean", options.clean)
      .defaulted("no_owner", options.no_owner)
      .defaulted("single_transaction", options.single_transaction)
      .defaulted("database", options.database);
  return keep(r.finish(), out, std::move(options));
}

}  // namespace cv::app
