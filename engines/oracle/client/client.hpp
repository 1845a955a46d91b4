// The engine's own client layer over OCI: connections, prepared statements
// with their binds, array fetches into define buffers, LOB reads, breaks and
// attribute reads. Every call blocks; callers run it off the window's
// thread. Failures come back as ClientError, which errors.hpp maps once.
//
// A Connection is used by one thread at a time, except break_execution,
// which another thread may call while a statement runs. A Statement keeps
// its connection alive and must be used on the thread that uses it.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engines/oracle/client/library.hpp"

namespace cv::oracle {

// A failure of the client library or the server. `database` is set for a
// server error with its number; the layer's own failures carry a "DPI-"
// code in `message` and number 0.
struct ClientError {
  std::int32_t code = 0;
  std::string message;
  std::uint32_t offset = 0;
  bool database = false;
};

template <class T>
using ClientResult = std::expected<T, ClientError>;

// A column as the describe of an executed query reports it.
struct ColumnInfo {
  std::string name;
  std::uint16_t oci_type = 0;
  std::uint16_t data_size = 0;
  std::uint16_t char_size = 0;
  std::int16_t precision = 0;
  std::int8_t scale = 0;
  std::uint8_t fs_precision = 0;
  std::uint8_t lf_precision = 0;
  std::uint8_t charset_form = 0;
  std::string type_schema{};
  std::string type_name{};
};

struct ServerVersion {
  int numbers[5] = {0, 0, 0, 0, 0};
  std::string banner;
};

struct DateTimeParts {
  int year = 0;
  unsigned month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::uint32_t nanos = 0;
  int tz_hour = 0, tz_minute = 0;
  // A TIMESTAMP WITH TIME ZONE that names its zone by region
  // ("Europe/Paris"): the region; empty for a bare offset.
  std::string tz_region;
};

class Statement;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Attaches to `connect_string` and signs in with user and password.
  static ClientResult<std::shared_ptr<Connection>> open(const ClientLibrary& library, std::string_view user,
                                                        std::string_view password, std::string_view connect_string);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  ClientResult<std::unique_ptr<Statement>> prepare(std::string_view sql);
  ClientResult<void> commit();
  ClientResult<void> rollback();
  // Interrupts the call running on this connection from another thread.
  ClientResult<void> break_execution();
  ClientResult<ServerVersion> server_version();
  ClientResult<bool> transaction_in_progress();
  // Whether the server handle still reports a usable connection.
  ClientResult<bool> server_normal();
  // Ends the session and detaches; later calls fail with DPI-1010.
  void close();

 private:
  friend class Statement;
  friend class ValueRef;
  explicit Connection(const ClientLibrary& library) : lib_(library) {}
  ClientResult<void> usable() const;
  ClientError error_from(oci::sword rc, oci::OCIError* err, oci::OCIStmt* stmt = nullptr);

  const ClientLibrary& lib_;
  oci::OCIError* err_ = nullptr;
  oci::OCIError* break_err_ = nullptr;
  oci::OCIServer* server_ = nullptr;
  oci::OCISvcCtx* svc_ = nullptr;
  oci::OCISession* session_ = nullptr;
  bool attached_ = false;
  bool signed_in_ = false;
  // Set when a server error ended the connection (ORA-03113 and kin).
  std::int32_t lost_by_ = 0;
  // Guards the handles against a break arriving during close.
  std::mutex handles_mutex_;
  bool closed_ = false;
};

// One value of the current row, read by the type its column was defined as.
class ValueRef {
 public:
  bool is_null() const;
  // The text of a character column (also ROWID, LONG and text-defined types).
  std::string_view text() const;
  // The bytes of a RAW column.
  std::string_view raw() const;
  // The NUMBER in its internal form (length byte dropped).
  std::string_view number_bytes() const;
  double floating() const;
  bool boolean() const;
  std::optional<DateTimeParts> datetime() const;
  // A LOB's length (bytes for BLOB, characters for CLOB) and its content up
  // to `limit` bytes.
  ClientResult<std::uint64_t> lob_length() const;
  ClientResult<std::string> lob_read(std::uint64_t limit) const;

 private:
  friend class Statement;
  ValueRef(const Statement& s, std::size_t column) : s_(s), column_(column) {}
  const Statement& s_;
  std::size_t column_;
};

class Statement {
 public:
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  std::uint16_t type() const { return type_; }
  Connection& connection() { return *conn_; }
  // The placeholder names, each once, in their order in the text.
  ClientResult<std::vector<std::string>> bind_names();
  // Binds a national character text, or NULL when none.
  ClientResult<void> bind_text(const std::string& name, const std::optional<std::string>& value);
  // Binds an in/out 64-bit integer; `slot` names its place for int_value.
  ClientResult<void> bind_int(const std::string& name, std::int64_t value, std::size_t& slot);
  std::int64_t int_value(std::size_t slot) const;
  // The array size and prefetch rows the next execute fetches with.
  void set_fetch(std::uint32_t array_size, std::optional<std::uint32_t> prefetch);
  std::uint32_t array_size() const { return array_size_; }
  ClientResult<void> execute();
  ClientResult<std::uint64_t> row_count();
  // After the execute of a query: its columns, defined for fetching.
  const std::vector<ColumnInfo>& columns() const { return columns_; }
  // Moves to the next row; false at the end.
  ClientResult<bool> next();
  ValueRef value(std::size_t column) const { return ValueRef(*this, column); }

 private:
  friend class Connection;
  friend class ValueRef;
  struct Define;
  struct BindSlot;
  Statement(std::shared_ptr<Connection> conn, oci::OCIStmt* stmt);
  ClientResult<void> describe_and_define();
  // Frees the descriptors the defines hold and drops the defines.
  void release_defines();
  ClientError fail(oci::sword rc);

  std::shared_ptr<Connection> conn_;
  oci::OCIStmt* stmt_ = nullptr;
  std::uint16_t type_ = 0;
  std::uint32_t array_size_ = 100;
  std::optional<std::uint32_t> prefetch_;
  std::vector<ColumnInfo> columns_;
  std::vector<std::unique_ptr<Define>> defines_;
  std::vector<std::unique_ptr<BindSlot>> binds_;
  std::uint32_t buffered_ = 0;
  std::uint32_t position_ = 0;
  bool started_ = false;
  bool exhausted_ = false;
};

}  // namespace cv::oracle
