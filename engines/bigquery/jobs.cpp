/*
 * Starts, follows, reads and cancels query jobs over the REST API, and collects paged lists. An id
 * from new_job_id goes into insert_query_job; inserted_job_ref reads the job's reference from the
 * reply, wait_for_results polls with it until the job is complete, and read_results_page fetches a
 * page of the finished result. The JobRef carries project, id and location from call to call.
 * Several replies are checked for their shape first, so that an answer to another call is not
 * taken for a result.
 */
#include "engines/bigquery/jobs.hpp"

#include <fmt/format.h>

#include <system_error>

#include "core/http/page_tokens.hpp"
#include "core/uuid.hpp"
#include "engines/bigquery/errors.hpp"

namespace cv::bigquery {
namespace {

// With first "jobs" and last "cancel", a job "j" gives the segments jobs, j, cancel.
std::vector<std::string> job_segments(const JobRef& job, std::string_view first,
                                      std::optional<std::string_view> last = std::nullopt) {
  std::vector<std::string> out{std::string(first), job.job_id};
  if (last) out.emplace_back(*last);
  return out;
}

// A job without a known location gives an empty query, not an empty "location" value.
QueryPairs location_query(const JobRef& job) {
  QueryPairs query;
  if (job.location) query.emplace_back("location", *job.location);
  return query;
}

// A job resource, and ours when it names its id (a dry run may not): the
// reply of another call, however well formed, is no answer to the insert.
bool answers_insert(const json::Value& job, const std::string& job_id) {
  const json::Value* reference = job.is_object() ? job.find("jobReference") : nullptr;
  const json::Value* status = job.is_object() ? job.find("status") : nullptr;
  if (reference == nullptr || !reference->is_object() || status == nullptr || !status->is_object()) {
    return false;
  }
  const json::Value* id = reference->find("jobId");
  return id == nullptr || (id->is_string() && id->as_string() == job_id);
}

// Every getQueryResults answer says whether the job is complete; one that
// does not is the reply of another call.
bool answers_results(const json::Value& reply) {
  const json::Value* done = reply.is_object() ? reply.find("jobComplete") : nullptr;
  return done != nullptr && done->is_bool();
}

}  // namespace

// When no random id can be had the error is returned; there is no weaker substitute.
Result<std::string> new_job_id() {
  auto hex = random_uuid_hex();
  if (!hex) return std::unexpected(random_id_error("job id", hex.error()));
  return "corvalith_" + *hex;
}

// Optional members are written only when the request asks for them, which leaves the service's
// defaults in force for the rest.
json::Value insert_body(const QueryJobRequest& request, const BigQueryClient& client,
                        const std::string& job_id) {
  json::Value reference = json::Value::object();
  reference.add("projectId", client.project).add("jobId", job_id);
  if (request.location) reference.add("location", *request.location);
  json::Value query = json::Value::object();
  // Has to be said outright, since the API takes a query for legacy SQL when the member is absent.
  query.add("query", request.query).add("useLegacySql", false);
  if (!request.parameters.empty()) {
    query.add("parameterMode", request.named ? "NAMED" : "POSITIONAL");
    query.add("queryParameters", json::Value::array(request.parameters));
  }
  // Needs both the request's wish and a dataset on the client; either alone leaves unqualified
  // table names without a default.
  if (request.use_default_dataset && client.dataset) {
    json::Value dataset = json::Value::object();
    dataset.add("projectId", client.project).add("datasetId", *client.dataset);
    query.add("defaultDataset", std::move(dataset));
  }
  if (request.create_session) query.add("createSession", true);
  if (request.session_id) {
    json::Value property = json::Value::object();
    property.add("key", "session_id").add("value", *request.session_id);
    query.add("connectionProperties", json::Value::array({std::move(property)}));
  }
  json::Value configuration = json::Value::object();
  configuration.add("query", std::move(query));
  if (request.dry_run) configuration.add("dryRun", true);
  // Zero means no limit is sent. The cast comes before the multiplication because 5,000,000
  // seconds are 5,000,000,000 ms, more than 32 bits hold. The value goes out as a string, the way
  // the API writes 64-bit integers in JSON.
  if (request.timeout_secs != 0) {
    configuration.add("jobTimeoutMs",
                      std::to_string(static_cast<std::uint64_t>(request.timeout_secs) * 1000));
  }
  json::Value body = json::Value::object();
  body.add("jobReference", std::move(reference)).add("configuration", std::move(configuration));
  return body;
}

Result<json::Value> insert_query_job(const BigQueryClient& client, const QueryJobRequest& request,
                                     const std::string& job_id, const CallLimits& limits) {
  ApiRequest call;
  call.method = "POST";
  const std::vector<std::string> segments{"jobs"};
  call.url = api_url(client, client.project, segments);
  call.body = insert_body(request, client, job_id);
  auto job = send_authorized(client, call, limits);
  if (!job) return job;
  if (!answers_insert(*job, job_id)) return std::unexpected(unreadable_answer());
  // The insert can succeed as a request while the job itself has already failed, so a good HTTP
  // answer is not enough. With no HTTP status to go by, the reason and message alone decide the
  // kind.
  if (const json::Value* error = json_at(*job, {"status", "errorResult"})) {
    const json::Value* reason = error->find("reason");
    const json::Value* message = error->find("message");
    return std::unexpected(map_reason_error(
        false, 0, reason && reason->is_string() ? reason->as_string() : std::string(),
        message && message->is_string() ? message->as_string() : "The query failed."));
  }
  return job;
}

// The reply's reference is preferred, as it can name a location the request left open. `job`
// should be a reply insert_query_job let through, which is known to be an object.
JobRef inserted_job_ref(const json::Value& job, JobRef fallback) {
  if (const json::Value* reference = job.find("jobReference")) {
    if (auto read = read_job_ref(*reference)) return std::move(*read);
  }
  return fallback;
}

Result<json::Value> get_job(const BigQueryClient& client, const JobRef& job,
                            const CallLimits& limits) {
  ApiRequest call;
  call.url = api_url(client, job.project_id, job_segments(job, "jobs"));
  call.query = location_query(job);
  return send_authorized(client, call, limits);
}

// A failed request and a job without statistics both give a default Value, so callers cannot tell
// the two apart. The result is a copy because the resource ends with this function.
json::Value job_statistics(const BigQueryClient& client, const JobRef& job,
                           const CallLimits& limits) {
  auto resource = get_job(client, job, limits);
  if (!resource) return json::Value();
  const json::Value* statistics = resource->find("statistics");
  return statistics ? *statistics : json::Value();
}

// Sends one request and returns its reply; it does not wait for the job to stop.
Result<json::Value> cancel_job(const BigQueryClient& client, const JobRef& job,
                               const CallLimits& limits) {
  ApiRequest call;
  call.method = "POST";
  call.url = api_url(client, job.project_id, job_segments(job, "jobs", "cancel"));
  call.query = location_query(job);
  return send_authorized(client, call, limits);
}

Result<QueryPage> read_results_page(const BigQueryClient& client, const JobRef& job,
                                    const QueryPairs& query, const std::vector<Field>& fields,
                                    std::size_t text_limit, std::size_t binary_head,
                                    const CallLimits& limits) {
  ApiRequest call;
  call.url = api_url(client, job.project_id, job_segments(job, "queries"));
  // The caller's query is sent as it is. Unlike the other job calls, nothing adds the location
  // here, so it has to be in there already.
  call.query = query;
  auto body = send_authorized_text(client, call, limits);
  if (!body) return std::unexpected(std::move(body.error()));
  auto page = read_page_cells(*body, &fields, text_limit, binary_head);
  // A later page is one of the finished job; a reply without jobComplete
  // would end the result early as if it had no more rows.
  if (page && !page->job_complete) return std::unexpected(unreadable_result());
  return page;
}

Result<QueryPage> wait_for_results(const BigQueryClient& client, const JobRef& job,
                                   std::uint32_t page_size, const CallLimits& limits) {
  ApiRequest call;
  call.url = api_url(client, job.project_id, job_segments(job, "queries"));
  call.query = {{"maxResults", std::to_string(page_size)},
                {"formatOptions.useInt64Timestamp", "true"}};
  if (job.location) call.query.emplace_back("location", *job.location);
  // The service's long poll answers within the call's silence limit, so a
  // job that runs long is no silent server.
  std::chrono::milliseconds poll{10000};
  // Half the silence limit, at most ten seconds: a limit of 6 s polls for 3 s, one of 60 s for 10
  // s, and with no limit it is 10 s.
  if (limits.silence.count() > 0) poll = std::min(poll, std::chrono::milliseconds(limits.silence) / 2);
  call.query.emplace_back("timeoutMs", std::to_string(poll.count()));
  while (true) {
    // Looked at before each poll, so a raised cancel stops further requests. It only ends the
    // waiting; stopping the job at the service is cancel_job's part.
    if (limits.cancel && limits.cancel->raised()) return std::unexpected(statement_cancelled());
    auto reply = send_authorized(client, call, limits);
    if (!reply) return std::unexpected(std::move(reply.error()));
    if (!answers_results(*reply)) return std::unexpected(unreadable_result());
    auto page = read_query_page(std::move(*reply));
    if (!page) return page;
    // An incomplete answer means only that the poll ran out. The loop asks again at once, without
    // a sleep, because the service does the waiting.
    if (page->job_complete) return page;
  }
}

Result<std::vector<json::Value>> list_pages(const BigQueryClient& client,
                                            const std::string& project,
                                            const std::vector<std::string>& segments,
                                            std::string_view member, std::size_t limit) {
  return list_pages_at(client, api_url(client, project, segments), member, limit);
}

// Gathers the arrays named `member` over all pages until no token follows or `limit` is reached.
// An error on a later page discards what was gathered before.
Result<std::vector<json::Value>> list_pages_at(const BigQueryClient& client, const std::string& url,
                                               std::string_view member, std::size_t limit) {
  std::vector<json::Value> items;
  std::optional<std::string> token;
  http::PageTokens followed;
  ApiRequest call;
  call.url = url;
  while (true) {
    // Rebuilt on each round, so that an old pageToken does not stay beside the new one.
    call.query = {{"maxResults", "1000"}};
    if (token) call.query.emplace_back("pageToken", *token);
    auto reply = send_authorized(client, call);
    if (!reply) return std::unexpected(std::move(reply.error()));
    // A page without the array counts as empty and does not end the listing; only the token
    // decides that.
    if (const json::Value* array = reply->find(member); array && array->is_array()) {
      for (const json::Value& item : array->as_array()) items.push_back(item);
    }
    const json::Value* next = reply->find("nextPageToken");
    token = next && next->is_string() ? std::optional<std::string>(next->as_string()) : std::nullopt;
    // A server that hands out a token already followed would keep this loop running for ever, so
    // that is an error.
    if (token && !followed.follow(*token)) return std::unexpected(same_page_again());
    if (!token || items.size() >= limit) break;
  }
  // Pages are added whole and can overshoot: with a limit of 1500, two pages of 1000 are read and
  // the last 500 items cut. A limit of 0 still costs one request.
  if (items.size() > limit) items.resize(limit);
  return items;
}

}  // namespace cv::bigquery
