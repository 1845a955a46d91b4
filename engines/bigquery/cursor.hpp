// The reading state of a finished query's result: rows not yet handed out
// and the token of the next page.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/cell.hpp"
#include "core/error.hpp"
#include "core/http/page_tokens.hpp"
#include "engines/bigquery/result_page.hpp"

namespace cv::bigquery {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// The query of a later results page, in the order the service is sent it.
QueryPairs results_page_query(std::string_view max_results, const JobRef& job,
                              const std::optional<std::string>& page_token);

struct BigQueryCursor {
  std::vector<Field> fields;
  std::deque<CellRow> pending;
  JobRef job;
  std::optional<std::string> page_token;
  http::PageTokens followed;  // every token of this result's pages so far
  std::size_t text_limit = 0;
  std::size_t binary_head = 0;
  std::size_t page_floor = 1;
};

BigQueryCursor cursor_from_page(JobRef job, const QueryPage& page, std::size_t text_limit,
                                std::size_t binary_head);

// Reads one later page of the job with the given query.
using PageReader = std::function<Result<QueryPage>(const JobRef& job, const QueryPairs& query)>;

struct TakenRows {
  std::vector<CellRow> rows;
  bool has_more = false;
};

// Up to `n` rows, reading further pages when the queued rows run short. A
// failed read leaves the token as it was, so the same page is asked again.
// A page naming a token this result already followed, whatever it holds,
// is same_page_again().
Result<TakenRows> take_rows(BigQueryCursor& cursor, std::size_t n, const PageReader& read_page);

}  // namespace cv::bigquery
