// Writer and reader of the assistant request.
#include "core/records/ai_request.hpp"

#include "core/json/writer.hpp"

namespace cv {
// The variant's index selects the task name, so the alternatives and kAiTasks must keep the same
// order: ExplainError has index 2 and writes "explain_error", then sql and error. SummarizeSchema
// matches no branch and leaves the task as the only key.
void write_json(json::Writer& w, const AiRequest& v) {
  w.begin_object();
  w.field("task", kAiTasks[v.task.index()]);
  if (const auto* sql = std::get_if<AiRequest::Sql>(&v.task)) {
    w.field("question", sql->question);
  } else if (const auto* query = std::get_if<AiRequest::ExplainQuery>(&v.task)) {
    w.field("sql", query->sql);
  } else if (const auto* error = std::get_if<AiRequest::ExplainError>(&v.task)) {
    w.field("sql", error->sql).field("error", error->error);
  }
  w.end_object();
}

// The task is resolved first, because it decides which fields to expect. An absent or unknown task
// returns its error before a field is read.
json::ReadStatus read_json(const json::Value& v, AiRequest& out) {
  json::TaggedReader t(v, "AiRequest", "task", kAiTasks);
  auto variant = t.variant();
  if (!variant) return std::unexpected(std::move(variant.error()));
  // The case numbers are positions in kAiTasks, so a new task needs its own case before the
  // default.
  switch (*variant) {
    case 0: {
      AiRequest::Sql sql;
      // The number passed with the variant name must match the fields read below it.
      json::RecordReader r = t.fields("Sql", 1);
      r.required("question", sql.question);
      return keep(r.finish(), out, AiRequest{std::move(sql)});
    }
    case 1: {
      AiRequest::ExplainQuery query;
      json::RecordReader r = t.fields("ExplainQuery", 1);
      r.required("sql", query.sql);
      return keep(r.finish(), out, AiRequest{std::move(query)});
    }
    case 2: {
      AiRequest::ExplainError error;
      json::RecordReader r = t.fields("ExplainError", 2);
      r.required("sql", error.sql).required("error", error.error);
      return keep(r.finish(), out, AiRequest{std::move(error)});
    }
    // Index 3, the task without fields, ends here; finish() still supplies the status.
    default:
      return keep(t.fields("SummarizeSchema", 0).finish(), out,
                  AiRequest{AiRequest::SummarizeSchema{}});
  }
}

std::expected<AiRequest, std::string> read_ai_request(const json::Value& v) {
  return json::from_value<AiRequest>(v);
}

}  // namespace cv
