// One open server connection of the PostgreSQL family: the libpq handle,
// its notice queue and its cancel key. A PgConnection serves one caller at a
// time; whoever shares one (the catalog connections) queues its callers.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "engines/postgres/notices.hpp"

struct pg_conn;
struct pg_result;
struct pg_cancel;

namespace cv::postgres {

// What a protocol cancel request needs: the server's address as the
// connection reached it, the backend's process id and its secret key.
// Usable from any thread while the connection runs a statement.
class CancelKey {
 public:
  explicit CancelKey(pg_cancel* cancel) : cancel_(cancel) {}
  ~CancelKey();
  CancelKey(const CancelKey&) = delete;
  CancelKey& operator=(const CancelKey&) = delete;

  // Opens a new connection to the server and sends the request. The server
  // then ends the running statement with SQLSTATE 57014.
  [[nodiscard]] Result<void> send(std::optional<std::string_view> password) const;

 private:
  pg_cancel* cancel_;
};

class PgConnection {
 public:
  // Takes ownership of an open connection. `password` is kept only to mask
  // it in error texts.
  PgConnection(pg_conn* conn, std::optional<std::string> password);
  ~PgConnection();
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

  pg_conn* raw() const { return conn_; }
  std::optional<std::string_view> password() const {
    return password_ ? std::optional<std::string_view>(*password_) : std::nullopt;
  }
  const std::shared_ptr<NoticeQueue>& notice_queue() const { return notices_; }
  const std::shared_ptr<CancelKey>& cancel_key() const { return cancel_; }

  // Whether the server or the network has ended the connection. Reads what
  // the server sent meanwhile without blocking; the caller must have the
  // connection to itself (no statement running).
  bool is_closed();

  // The error of a failed result, or of the connection itself, with the
  // password masked. Notes a connection that broke.
  AppError error_of(const pg_result* result);
  AppError connection_error();

  // Runs `sql` through the simple query protocol and drops its results;
  // the first failure is the result.
  [[nodiscard]] Result<void> run_simple(std::string_view sql);

  // Drops the LISTEN/NOTIFY notifications libpq has queued; nothing here
  // reads them.
  void drop_notifications();

  // Logs "postgres connection closed" once, at debug level, when the
  // connection has broken.
  void note_if_broken();

 private:
  pg_conn* conn_;
  std::optional<std::string> password_;
  std::shared_ptr<NoticeQueue> notices_;
  std::shared_ptr<CancelKey> cancel_;
  bool logged_close_ = false;
};

}  // namespace cv::postgres
