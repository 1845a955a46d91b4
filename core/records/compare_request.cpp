// Writers and readers of the data compare and schema diff requests.
#include "core/records/compare_request.hpp"

#include "core/json/writer.hpp"

namespace cv {
// The keys are written in the order in which the reader below asks for them. A missing schema is
// written as null, not left out.
void write_json(json::Writer& w, const CompareTable& v) {
  w.begin_object();
  w.field("connection_id", v.connection_id);
  w.field("database", v.database);
  w.field("schema", v.schema);
  w.field("table", v.table);
  w.end_object();
}

json::ReadStatus read_json(const json::Value& v, CompareTable& out) {
  CompareTable side;
  // The 4 is the number of fields, which the array form must supply. The order of the calls below
  // is the array's order, so ["c","d",null,"t"] puts "t" into the table; moving a call changes
  // what arrays mean.
  json::RecordReader r(v, "CompareTable", 4);
  r.required("connection_id", side.connection_id)
      .required("database", side.database)
      .optional("schema", side.schema)
      .required("table", side.table);
  return keep(r.finish(), out, std::move(side));
}

void write_json(json::Writer& w, const DiffSide& v) {
  w.begin_object();
  w.field("connection_id", v.connection_id);
  w.field("database", v.database);
  w.field("schema", v.schema);
  w.end_object();
}

json::ReadStatus read_json(const json::Value& v, DiffSide& out) {
  DiffSide side;
  // The optional schema counts too: as an array, ["c","d"] is refused for having 2 elements
  // instead of 3.
  json::RecordReader r(v, "DiffSide", 3);
  r.required("connection_id", side.connection_id)
      .required("database", side.database)
      .optional("schema", side.schema);
  return keep(r.finish(), out, std::move(side));
}

void write_json(json::Writer& w, const DataCompareOptions& v) {
  w.begin_object();
  w.field("key_columns", v.key_columns);
  w.field("columns", v.columns);
  w.field("rows", v.rows);
  w.field("ignore_whitespace", v.ignore_whitespace);
  w.field("ignore_case", v.ignore_case);
  w.field("float_tolerance", v.float_tolerance);
  w.field("max_examples", v.max_examples);
  w.end_object();
}

json::ReadStatus read_json(const json::Value& v, DataCompareOptions& out) {
  // The fresh record supplies the defaults, so `{}` and `[]` both give max_examples 1000. A key
  // that is present must still have a fitting value: null for `rows` is refused.
  DataCompareOptions options;
  json::RecordReader r(v, "DataCompareOptions", 7);
  r.defaulted("key_columns", options.key_columns)
      .defaulted("columns", options.columns)
      .defaulted("rows", options.rows)
      .defaulted("ignore_whitespace", options.ignore_whitespace)
      .defaulted("ignore_case", options.ignore_case)
      .defaulted("float_tolerance", options.float_tolerance)
      .defaulted("max_examples", options.max_examples);
  return keep(r.finish(), out, std::move(options));
}

void write_json(json::Writer& w, const SyncKinds& v) {
  w.begin_object();
  // The member is called `remove` because `delete` is a C++ keyword; the JSON key keeps the plain
  // word here and in the reader.
  w.field("insert", v.insert).field("update", v.update).field("delete", v.remove);
  w.end_object();
}

json::ReadStatus read_json(const json::Value& v, SyncKinds& out) {
  // The false values set here are no defaults for the caller: leaving out a kind is an error.
  SyncKinds kinds;
  json::RecordReader r(v, "SyncKinds", 3);
  r.required("insert", kinds.insert)
      .required("update", kinds.update)
      .required("delete", kinds.remove);
  return keep(r.finish(), out, std::move(kinds));
}

}  // namespace cv
