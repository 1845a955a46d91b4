// The libSQL transport: statements over Hrana's HTTP pipeline. The editor's
// statements share one server stream (so a transaction spans statements);
// reads and grid edits use streams of their own. While a transaction sits
// idle on the session stream a background thread pings it every 4 seconds
// so the server keeps it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engines/sqlite_http/hrana.hpp"
#include "engines/sqlite_http/http_client.hpp"
#include "engines/sqlite_http/transport.hpp"

namespace cv::sqlite_http {

// Keep-alive period, idle threshold, and the time limit of pings and close.
inline constexpr std::chrono::seconds kKeepAlivePeriod{4};

struct SessionStream {
  std::string baton;
  std::optional<std::string> base_url;
  std::chrono::steady_clock::time_point last_used;
  bool in_transaction = false;
};

class LibsqlTransport final : public Transport {
 public:
  // Builds the transport and starts its keep-alive thread, which ends once
  // the transport is gone.
  static std::shared_ptr<LibsqlTransport> open(HttpClient client);
  ~LibsqlTransport() override;

  Result<RowSet> query(const CallControl& control, const std::string& sql,
                       const TextParams& params) override;
  Result<RowSet> execute(const CallControl& control, const std::string& sql,
                         const TextParams& params) override;
  Result<std::vector<std::uint64_t>> apply_edits(
      const CallControl& control, const std::vector<GuardedStatement>& statements) override;
  void close() override;

  // One keep-alive round at `now` (the thread calls it every period).
  void keep_alive_round(std::chrono::steady_clock::time_point now);
  // The stream held now, for tests.
  std::optional<SessionStream> held_stream();

 private:
  explicit LibsqlTransport(HttpClient client) : client_(std::move(client)) {}

  Result<hrana::PipelineReply> send_pipeline(const std::vector<hrana::RequestJson>& requests,
                                             const CallControl& control,
                                             const SessionStream* stream);
  Result<RowSet> finish_transaction(bool commit, const SessionStream& stream, const CallControl& control);
  AppError map_hrana_error(const hrana::HranaError& error) const;
  Result<RowSet> row_set_from_result(hrana::StreamResult* result) const;

  const HttpClient client_;

  std::mutex stream_slot_;  // held for a whole execute or close
  std::optional<SessionStream> stream_;  // guarded by stream_slot_
  // An abandoned statement left its transaction with the server; the next
  // execute says so once instead of running outside it.
  bool transaction_abandoned_ = false;  // guarded by stream_slot_

  struct KeepAlive {
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
  };
  std::shared_ptr<KeepAlive> keep_alive_ = std::make_shared<KeepAlive>();
  std::thread keep_alive_thread_;
};

}  // namespace cv::sqlite_http
