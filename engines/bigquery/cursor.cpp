#include "engines/bigquery/cursor.hpp"

#include <algorithm>

#include "engines/bigquery/values.hpp"

namespace cv::bigquery {
namespace {

constexpr std::size_t kLargestPage = 10'000;

void move_rows(std::deque<CellRow>& from, std::vector<CellRow>& to, std::size_t n) {
  const std::size_t count = std::min(n - std::min(n, to.size()), from.size());
  for (std::size_t i = 0; i < count; ++i) {
    to.push_back(std::move(from.front()));
    from.pop_front();
  }
}

}  // namespace

QueryPairs results_page_query(std::string_view max_results, const JobRef& job,
                              const std::optional<std::string>& page_token) {
  QueryPairs query = {{"maxResults", std::string(max_results)},
                      {"formatOptions.useInt64Timestamp", "true"}};
  if (job.location) query.emplace_back("location", *job.location);
  if (page_token) query.emplace_back("pageToken", *page_token);
  return query;
}

BigQueryCursor cursor_from_page(JobRef job, const QueryPage& page, std::size_t text_limit,
                                std::size_t binary_head) {
  BigQueryCursor cursor;
  if (page.schema) cursor.fields = *page.schema;
  auto rows = page_rows_to_cells(cursor.fields, page.rows, text_limit, binary_head);
  cursor.pending.assign(std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
  cursor.job = std::move(job);
  cursor.page_token = page.page_token;
  if (cursor.page_token) cursor.followed.follow(*cursor.page_token);
  cursor.text_limit = text_limit;
  cursor.binary_head = binary_head;
  return cursor;
}

Result<TakenRows> take_rows(BigQueryCursor& cursor, std::size_t n, const PageReader& read_page) {
  TakenRows out;
  move_rows(cursor.pending, out.rows, n);
  while (cursor.page_token && out.rows.size() < n) {
    const std::size_t size =
        std::max(std::min(n - out.rows.size(), kLargestPage), cursor.page_floor);
    auto page = read_page(cursor.job,
                          results_page_query(std::to_string(size), cursor.job, cursor.page_token));
    if (!page) {
      // Rows already handed to this call go back so that nothing is lost.
      for (auto it = out.rows.rbegin(); it != out.rows.rend(); ++it)
        cursor.pending.push_front(std::move(*it));
      return std::unexpected(page.error());
    }
    if (page->page_token && !cursor.followed.follow(*page->page_token)) {
      for (auto it = out.rows.rbegin(); it != out.rows.rend(); ++it)
        cursor.pending.push_front(std::move(*it));
      return std::unexpected(same_page_again());
    }
    auto rows = page->cells ? std::move(*page->cells)
                            : page_rows_to_cells(cursor.fields, page->rows, cursor.text_limit,
                                                 cursor.binary_head);
    for (auto& row : rows) cursor.pending.push_back(std::move(row));
    cursor.page_token = page->page_token;
    move_rows(cursor.pending, out.rows, n);
  }
  out.has_more = cursor.page_token.has_value() || !cursor.pending.empty();
  return out;
}

}  // namespace cv::bigquery
