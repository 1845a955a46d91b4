// The records of a query result as the REST service sends them, read from
// its JSON replies.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/cell.hpp"
#include "core/error.hpp"
#include "core/json/value.hpp"

namespace cv::bigquery {

struct Field {
  std::string name;
  std::optional<std::string> type;
  std::optional<std::string> mode;
  std::vector<Field> fields;
  std::optional<std::string> description;
  std::optional<std::string> default_value_expression;
  // Kept as sent: the service writes these numbers as JSON strings.
  std::optional<std::string> max_length;
  std::optional<std::string> precision;
  std::optional<std::string> scale;
  std::optional<std::string> range_element_type;
};

struct QueryPage {
  bool job_complete = false;
  std::optional<std::vector<Field>> schema;
  std::vector<json::Value> rows;
  // The rows already made cells, by read_page_cells (then `rows` is empty).
  std::optional<std::vector<CellRow>> cells;
  std::optional<std::string> page_token;
  std::optional<std::string> num_dml_affected_rows;
};

// The columns a page's rows are read with, and the limits on their cells.
struct CellShape {
  std::span<const Field> fields;
  std::size_t text_limit = std::numeric_limits<std::size_t>::max();
  std::size_t binary_head = std::numeric_limits<std::size_t>::max();
};

struct JobRef {
  std::string project_id;
  std::string job_id;
  std::optional<std::string> location;
};

// The member reached through `keys` one object after another; none when
// one is missing.
const json::Value* json_at(const json::Value& root, std::initializer_list<std::string_view> keys);

// "BigQuery sent an unreadable result."
AppError unreadable_result();

Result<QueryPage> read_query_page(const json::Value& reply);
Result<QueryPage> read_query_page(json::Value&& reply);
Result<QueryPage> read_query_page_text(std::string_view body);
// "BigQuery sent an unreadable answer."
AppError unreadable_answer();
// "BigQuery answered with the page it was asked for again.": a next-page
// token already followed, which would be asked for without end.
AppError same_page_again();
// A 2xx reply's body read in one pass, its rows made cells as they are met
// with `fields` (the reply's own schema when null) and the shape's limits;
// the errors are those of parsing the body and reading it with
// read_query_page.
Result<QueryPage> read_page_cells(std::string_view body, const std::vector<Field>* fields,
                                  std::size_t text_limit, std::size_t binary_head);
// The fields of a `schema` object.
Result<std::vector<Field>> read_schema(const json::Value& schema);
// A `jobReference`; none when it lacks a required key or has a wrong type.
std::optional<JobRef> read_job_ref(const json::Value& reference);

}  // namespace cv::bigquery
