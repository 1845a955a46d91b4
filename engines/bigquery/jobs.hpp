// BigQuery query jobs over the REST API: creating one, reading it and its
// statistics, cancelling it, waiting for its first page, reading later
// pages, and the pager of list resources.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/json/value.hpp"
#include "engines/bigquery/client.hpp"
#include "engines/bigquery/result_page.hpp"

namespace cv::bigquery {

struct QueryJobRequest {
  std::string query;
  std::vector<json::Value> parameters;
  bool named = true;
  std::optional<std::string> location;
  std::optional<std::string> session_id;
  std::uint32_t timeout_secs = 0;
  bool dry_run = false;
  bool create_session = false;
  bool use_default_dataset = false;
};

// "corvalith_" and the 32 hexadecimal digits of a random UUID.
Result<std::string> new_job_id();

// The jobs.insert body, members in the order the service documents them.
json::Value insert_body(const QueryJobRequest& request, const BigQueryClient& client,
                        const std::string& job_id);

Result<json::Value> insert_query_job(const BigQueryClient& client, const QueryJobRequest& request,
                                     const std::string& job_id, const CallLimits& limits = {});
// The reference of a jobs.insert answer, or `fallback` when it has none
// readable.
JobRef inserted_job_ref(const json::Value& job, JobRef fallback);

Result<json::Value> get_job(const BigQueryClient& client, const JobRef& job,
                            const CallLimits& limits = {});
// The job's "statistics"; null when absent or when the job cannot be read.
json::Value job_statistics(const BigQueryClient& client, const JobRef& job,
                           const CallLimits& limits = {});
Result<json::Value> cancel_job(const BigQueryClient& client, const JobRef& job,
                               const CallLimits& limits = {});

// The first page of the finished job, asking again for as long as the
// service says the job is still running.
Result<QueryPage> wait_for_results(const BigQueryClient& client, const JobRef& job,
                                   std::uint32_t page_size, const CallLimits& limits = {});
// A later page, with the query of results_page_query, its rows read
// straight into cells of the first page's fields.
Result<QueryPage> read_results_page(const BigQueryClient& client, const JobRef& job,
                                    const QueryPairs& query, const std::vector<Field>& fields,
                                    std::size_t text_limit, std::size_t binary_head,
                                    const CallLimits& limits = {});

// Every item of a list resource's array member `member`, page by page, cut
// to `limit`.
Result<std::vector<json::Value>> list_pages(const BigQueryClient& client,
                                            const std::string& project,
                                            const std::vector<std::string>& segments,
                                            std::string_view member, std::size_t limit);
// The same for a list at `url`.
Result<std::vector<json::Value>> list_pages_at(const BigQueryClient& client, const std::string& url,
                                               std::string_view member, std::size_t limit);

}  // namespace cv::bigquery
