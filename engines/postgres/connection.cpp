// The connection wrapper: notices, cancel, closed-connection checks.
#include "engines/postgres/connection.hpp"

#include <poll.h>

#include <array>

#include <fmt/format.h>

#include "engines/postgres/errors.hpp"
#include "engines/postgres/internal/pq.hpp"
#include "engines/postgres/log.hpp"

namespace cv::postgres {
namespace {

void receive_notice(void* arg, const PGresult* result) {
  auto* queue = static_cast<NoticeQueue*>(arg);
  const char* severity = PQresultErrorField(result, PG_DIAG_SEVERITY);
  const char* message = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
  queue->push(fmt::format("{}: {}", severity ? severity : "NOTICE", message ? message : ""));
}

}  // namespace

CancelKey::~CancelKey() {
  if (cancel_) PQfreeCancel(cancel_);
}

Result<void> CancelKey::send(std::optional<std::string_view> password) const {
  if (cancel_ == nullptr) {
    return std::unexpected(pg_error(PgClientError{"no cancel key for this connection"}, password));
  }
  std::array<char, 256> error{};
  if (PQcancel(cancel_, error.data(), static_cast<int>(error.size())) == 1) return {};
  return std::unexpected(pg_error(PgClientError{error.data()}, password));
}

PgConnection::PgConnection(pg_conn* conn, std::optional<std::string> password)
    : conn_(conn), password_(std::move(password)), notices_(std::make_shared<NoticeQueue>()) {
  PQsetNoticeReceiver(conn_, &receive_notice, notices_.get());
  cancel_ = std::make_shared<CancelKey>(PQgetCancel(conn_));
}

PgConnection::~PgConnection() {
  // The notice queue outlives the handle: libpq may deliver a last notice
  // while it closes.
  PQfinish(conn_);
}

bool PgConnection::is_closed() {
  if (PQstatus(conn_) != CONNECTION_OK) return true;
  if (PQisBusy(conn_)) return false;
  // Whatever arrives on an idle connection is an error report or the end
  // of the stream; reading it (a few rounds: the data, then the EOF)
  // updates the status.
  for (int round = 0; round < 4; ++round) {
    const int socket = PQsocket(conn_);
    if (socket < 0) break;
    pollfd fd{socket, POLLIN, 0};
    if (poll(&fd, 1, 0) <= 0) break;
    if (PQconsumeInput(conn_) == 0) break;
    PQisBusy(conn_);
  }
  const bool closed = PQstatus(conn_) != CONNECTION_OK;
  if (closed) note_if_broken();
  return closed;
}

AppError PgConnection::error_of(const pg_result* result) {
  note_if_broken();
  return pg_error(pq::failure_of(result, conn_), password());
}

AppError PgConnection::connection_error() {
  note_if_broken();
  return pg_error(pq::connection_failure(conn_), password());
}

Result<void> PgConnection::run_simple(std::string_view sql) {
  const std::string text(sql);
  if (PQsendQuery(conn_, text.c_str()) == 0) return std::unexpected(connection_error());
  std::optional<AppError> failure;
  while (PGresult* raw = PQgetResult(conn_)) {
    pq::Result result(raw);
    if (!failure && !pq::succeeded(raw)) failure = error_of(raw);
  }
  drop_notifications();
  if (failure) return std::unexpected(std::move(*failure));
  if (PQstatus(conn_) != CONNECTION_OK) return std::unexpected(connection_error());
  return {};
}

void PgConnection::drop_notifications() {
  while (PGnotify* notification = PQnotifies(conn_)) PQfreemem(notification);
}

void PgConnection::note_if_broken() {
  if (logged_close_ || PQstatus(conn_) == CONNECTION_OK) return;
  logged_close_ = true;
  const char* text = PQerrorMessage(conn_);
  log_connection_closed(text ? text : "");
}

}  // namespace cv::postgres
