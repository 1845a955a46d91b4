// The client layer's calls into OCI.
#include "engines/oracle/client/client.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace cv::oracle {

namespace {

using namespace oci;

// Signs in to an Oracle database through OCI, prepares and binds statements, runs them and reads
// their rows in batches. Connection::open() builds the handles, and prepare() hands out a
// Statement that shares ownership of its connection. The working order is prepare, bind,
// set_fetch, execute, next, then value reads. Executing a query describes its columns and
// registers one set of arrays per column; next() has OCI fill those arrays, and ValueRef reads
// them at the current row. Connection::error_from() turns OCI errors into ClientError and
// remembers those that ended the connection, so that usable() can refuse later work.
constexpr ub4 OCI_ATTR_ROWS_FETCHED = 197;

// Server errors after which the connection cannot be used again.
bool ends_connection(std::int32_t code) {
  switch (code) {
    case 28:
    case 1012:
    case 3113:
    case 3114:
    case 3135:
    case 12153:
    case 12537:
    case 12547:
    case 12570:
    case 12583:
      return true;
    default:
      return false;
  }
}

// Number 0 with `database` false is what tells the layer's own failures from a server error, so
// callers must look at the message for the DPI code.
ClientError layer_error(std::string message) { return ClientError{0, std::move(message), 0, false}; }

// The text belongs to the handle and comes with a length, not a terminator. It is copied here
// because describe_and_define() frees the parameter descriptor right after reading it.
std::string attr_text(const OciApi& api, const void* handle, ub4 type, ub4 attr, OCIError* err) {
  OraText* text = nullptr;
  ub4 size = 0;
  if (api.OCIAttrGet(handle, type, &text, &size, attr, err) != OCI_SUCCESS || text == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(text), size);
}

// T must have exactly the width OCI writes for the attribute: a narrower T would let the call
// write past `value`, a wider one would be filled only in part. The status is dropped, so an
// attribute that cannot be read comes back as zero.
template <class T>
T attr_value(const OciApi& api, const void* handle, ub4 type, ub4 attr, OCIError* err) {
  T value{};
  (void)api.OCIAttrGet(handle, type, &value, nullptr, attr, err);
  return value;
}

}  // namespace

// The fetch target of one column, laid out as parallel arrays with one entry per row of the batch.
// OCI keeps the addresses of these arrays after the define, so they must not be resized or freed
// while the statement can still fetch into them.
struct Statement::Define {
  ub2 dty = 0;
  // Bytes per row in `buffer`; row r starts at width * r. With a descriptor it is the size of one
  // pointer in `handles` instead.
  sb4 width = 0;
  ub4 descriptor = 0;  // descriptor type for locators and timestamps, else 0
  std::vector<unsigned char> buffer;
  std::vector<void*> handles;
  // One per row; -1 marks a NULL.
  std::vector<sb2> indicators;
  std::vector<ub2> lengths;
  OCIDefine* define = nullptr;
};

// The memory behind one bound placeholder. OCI reads it, and for in/out values writes it, when the
// statement executes, not when it is bound, so it has to stay at a fixed address until then.
struct Statement::BindSlot {
  std::string name;
  std::string text;
  std::int64_t number = 0;
  sb2 indicator = 0;
  ub2 length = 0;
  OCIBind* bind = nullptr;
};

// `err` must be the error handle that the failing call was given, since the message is read back
// from it. Passing `stmt` adds the parse error offset, the place in the SQL text where the server
// stopped.
ClientError Connection::error_from(sword rc, OCIError* err, OCIStmt* stmt) {
  // An invalid handle leaves no error record to read, so this case is answered before OCIErrorGet.
  if (rc == OCI_INVALID_HANDLE) return layer_error("DPI-1002: invalid OCI handle");
  sb4 code = 0;
  OraText buf[3072] = {0};
  if (lib_.api.OCIErrorGet(err, 1, nullptr, &code, buf, sizeof buf, OCI_HTYPE_ERROR) != OCI_SUCCESS) {
    return layer_error(fmt::format("DPI-1029: the client library reported error {} without a message", rc));
  }
  ClientError out;
  out.code = code;
  out.message = reinterpret_cast<const char*>(buf);
  out.database = code != 0;
  if (stmt != nullptr) out.offset = attr_value<ub2>(lib_.api, stmt, OCI_HTYPE_STMT, OCI_ATTR_PARSE_ERROR_OFFSET, err);
  // Remembered for good: nothing resets lost_by_, so from here on usable() refuses work on this
  // connection.
  if (ends_connection(code)) lost_by_ = code;
  return out;
}

// Looks only at local state and makes no round trip. A closed connection is reported as such even
// if it had been lost before; a lost one names its cause, for example code 3113 as ORA-03113.
ClientResult<void> Connection::usable() const {
  if (closed_) return std::unexpected(layer_error("DPI-1010: not connected"));
  if (lost_by_ != 0) {
    return std::unexpected(layer_error(fmt::format("DPI-1080: connection was closed by ORA-{:05}", lost_by_)));
  }
  return {};
}

// Every early return drops `c`, whose destructor undoes just the steps that were reached, as told
// by the null handles and the attached_ and signed_in_ flags. The new connection keeps a reference
// to `library`, which must therefore outlive it.
ClientResult<std::shared_ptr<Connection>> Connection::open(const ClientLibrary& library, std::string_view user,
                                                            std::string_view password,
                                                            std::string_view connect_string) {
  const OciApi& api = library.api;
  std::shared_ptr<Connection> c(new Connection(library));
  void* h = nullptr;
  if (api.OCIHandleAlloc(library.env, &h, OCI_HTYPE_ERROR, 0, nullptr) != OCI_SUCCESS) {
    return std::unexpected(layer_error("DPI-1001: out of memory"));
  }
  c->err_ = static_cast<OCIError*>(h);
  // A second error handle for break_execution(), so that a break from another thread does not
  // overwrite the error record of the call it interrupts. The remaining allocations are checked
  // together below.
  if (api.OCIHandleAlloc(library.env, &h, OCI_HTYPE_ERROR, 0, nullptr) == OCI_SUCCESS) {
    c->break_err_ = static_cast<OCIError*>(h);
  }
  if (api.OCIHandleAlloc(library.env, &h, OCI_HTYPE_SERVER, 0, nullptr) == OCI_SUCCESS) {
    c->server_ = static_cast<OCIServer*>(h);
  }
  if (api.OCIHandleAlloc(library.env, &h, OCI_HTYPE_SVCCTX, 0, nullptr) == OCI_SUCCESS) {
    c->svc_ = static_cast<OCISvcCtx*>(h);
  }
  if (api.OCIHandleAlloc(library.env, &h, OCI_HTYPE_SESSION, 0, nullptr) == OCI_SUCCESS) {
    c->session_ = static_cast<OCISession*>(h);
  }
  if (c->break_err_ == nullptr || c->server_ == nullptr || c->svc_ == nullptr || c->session_ == nullptr) {
    return std::unexpected(layer_error("DPI-1001: out of memory"));
  }
  // The length is passed along, so the connect string needs no terminator. The same holds for the
  // user name and password below.
  sword rc = api.OCIServerAttach(c->server_, c->err_, reinterpret_cast<const OraText*>(connect_string.data()),
                                 static_cast<sb4>(connect_string.size()), OCI_DEFAULT);
  if (rc != OCI_SUCCESS) return std::unexpected(c->error_from(rc, c->err_));
  // Set only after the attach succeeded, because close() detaches on the strength of this flag.
  c->attached_ = true;
  (void)api.OCIAttrSet(c->svc_, OCI_HTYPE_SVCCTX, c->server_, 0, OCI_ATTR_SERVER, c->err_);
  (void)api.OCIAttrSet(c->session_, OCI_HTYPE_SESSION, const_cast<char*>(user.data()), static_cast<ub4>(user.size()),
                       OCI_ATTR_USERNAME, c->err_);
  (void)api.OCIAttrSet(c->session_, OCI_HTYPE_SESSION, const_cast<char*>(password.data()),
                       static_cast<ub4>(password.size()), OCI_ATTR_PASSWORD, c->err_);
  // The service context must already hold the attached server and the session its credentials.
  // Success with info still counts as signed in; a password about to expire is the usual case.
  rc = api.OCISessionBegin(c->svc_, c->err_, c->session_, OCI_CRED_RDBMS, OCI_DEFAULT);
  if (rc != OCI_SUCCESS && rc != OCI_SUCCESS_WITH_INFO) return std::unexpected(c->error_from(rc, c->err_));
  c->signed_in_ = true;
  (void)api.OCIAttrSet(c->svc_, OCI_HTYPE_SVCCTX, c->session_, 0, OCI_ATTR_SESSION, c->err_);
  return c;
}

// Statements hold a shared_ptr to the connection, so none is left when this runs and no statement
// handle outlives the handles it depends on. close() comes first because ending the session still
// needs them all.
Connection::~Connection() {
  close();
  const OciApi& api = lib_.api;
  if (session_ != nullptr) api.OCIHandleFree(session_, OCI_HTYPE_SESSION);
  if (svc_ != nullptr) api.OCIHandleFree(svc_, OCI_HTYPE_SVCCTX);
  if (server_ != nullptr) api.OCIHandleFree(server_, OCI_HTYPE_SERVER);
  if (break_err_ != nullptr) api.OCIHandleFree(break_err_, OCI_HTYPE_ERROR);
  if (err_ != nullptr) api.OCIHandleFree(err_, OCI_HTYPE_ERROR);
}

// Ends the session before detaching, as the logoff travels over the attached server. The handles
// stay allocated until the destructor, so that statements still alive can be released with err_. A
// second call does nothing.
void Connection::close() {
  std::lock_guard lock(handles_mutex_);
  if (closed_) return;
  closed_ = true;
  const OciApi& api = lib_.api;
  if (signed_in_) (void)api.OCISessionEnd(svc_, err_, session_, OCI_DEFAULT);
  if (attached_) (void)api.OCIServerDetach(server_, err_, OCI_DEFAULT);
  signed_in_ = attached_ = false;
}

// The statement type is read once here, and execute() relies on it to tell a query from other
// statements. On failure no Statement is created, and the error carries an offset only if OCI had
// set `stmt`.
ClientResult<std::unique_ptr<Statement>> Connection::prepare(std::string_view sql) {
  if (auto ok = usable(); !ok) return std::unexpected(ok.error());
  OCIStmt* stmt = nullptr;
  const sword rc = lib_.api.OCIStmtPrepare2(svc_, &stmt, err_, reinterpret_cast<const OraText*>(sql.data()),
                                            static_cast<ub4>(sql.size()), nullptr, 0, OCI_NTV_SYNTAX, OCI_DEFAULT);
  if (rc != OCI_SUCCESS) return std::unexpected(error_from(rc, err_, stmt));
  std::unique_ptr<Statement> s(new Statement(shared_from_this(), stmt));
  s->type_ = attr_value<ub2>(lib_.api, stmt, OCI_HTYPE_STMT, OCI_ATTR_STMT_TYPE, err_);
  return s;
}

// Statements execute without autocommit, so their changes stay pending until this call.
ClientResult<void> Connection::commit() {
  if (auto ok = usable(); !ok) return ok;
  const sword rc = lib_.api.OCITransCommit(svc_, err_, OCI_DEFAULT);
  if (rc != OCI_SUCCESS) return std::unexpected(error_from(rc, err_));
  return {};
}

ClientResult<void> Connection::rollback() {
  if (auto ok = usable(); !ok) return ok;
  const sword rc = lib_.api.OCITransRollback(svc_, err_, OCI_DEFAULT);
  if (rc != OCI_SUCCESS) return std::unexpected(error_from(rc, err_));
  return {};
}

// Holds handles_mutex_ for the whole OCIBreak, so that close() on another thread cannot end the
// session in the middle of it. The interrupted call returns its own error on its own thread.
ClientResult<void> Connection::break_execution() {
  std::lock_guard lock(handles_mutex_);
  if (closed_) return std::unexpected(layer_error("DPI-1010: not connected"));
  const sword rc = lib_.api.OCIBreak(svc_, break_err_);
  if (rc != OCI_SUCCESS) return std::unexpected(error_from(rc, break_err_));
  return {};
}

ClientResult<ServerVersion> Connection::server_version() {
  if (auto ok = usable(); !ok) return std::unexpected(ok.error());
  OraText buf[512] = {0};
  ub4 version = 0;
  const OciApi& api = lib_.api;
  // OCIServerRelease2 is an optional entry point of the client library; when it is null the older
  // call stands in.
  const sword rc = api.OCIServerRelease2 != nullptr
                       ? api.OCIServerRelease2(svc_, err_, buf, sizeof buf, OCI_HTYPE_SVCCTX, &version, OCI_DEFAULT)
                       : api.OCIServerRelease(svc_, err_, buf, sizeof buf, OCI_HTYPE_SVCCTX, &version);
  if (rc != OCI_SUCCESS) return std::unexpected(error_from(rc, err_));
  ServerVersion out;
  out.banner = reinterpret_cast<const char*>(buf);
  const int major = static_cast<int>((version >> 24) & 0xFF);
  // OCIServerRelease2 packs 18c and later in a wider form; OCIServerRelease
  // always packs in the old one, whatever the server.
  if (api.OCIServerRelease2 != nullptr && major >= 18) {
    // Fields of 8, 8, 4, 8 and 4 bits. For example 0x13030000 gives 19, 3, 0, 0, 0.
    out.numbers[0] = major;
    out.numbers[1] = static_cast<int>((version >> 16) & 0xFF);
    out.numbers[2] = static_cast<int>((version >> 12) & 0x0F);
    out.numbers[3] = static_cast<int>((version >> 4) & 0xFF);
    out.numbers[4] = static_cast<int>(version & 0x0F);
  } else {
    // Fields of 8, 4, 8, 4 and 8 bits. For example 0x0B200400 gives 11, 2, 0, 4, 0; read in the
    // wider form, its second number would come out as 32.
    out.numbers[0] = major;
    out.numbers[1] = static_cast<int>((version >> 20) & 0x0F);
    out.numbers[2] = static_cast<int>((version >> 12) & 0xFF);
    out.numbers[3] = static_cast<int>((version >> 8) & 0x0F);
    out.numbers[4] = static_cast<int>(version & 0xFF);
  }
  return out;
}

ClientResult<bool> Connection::transaction_in_progress() {
  if (auto ok = usable(); !ok) return std::unexpected(ok.error());
  int value = 0;
  const sword rc = lib_.api.OCIAttrGet(session_, OCI_HTYPE_SESSION, &value, nullptr,
                                       OCI_ATTR_TRANSACTION_IN_PROGRESS, err_);
  if (rc != OCI_SUCCESS) return std::unexpected(error_from(rc, err_));
  return value != 0;
}

// A connection already closed or known to be lost gives an error, not false. False means that the
// server handle itself reports another status.
ClientResult<bool> Connection::server_normal() {
  if (auto ok = usable(); !ok) return std::unexpected(ok.error());
  ub4 status = 0;
  const sword rc = lib_.api.OCIAttrGet(server_, OCI_HTYPE_SERVER, &status, nullptr, OCI_ATTR_SERVER_STATUS, err_);
  if (rc != OCI_SUCCESS) return std::unexpected(error_from(rc, err_));
  return status == OCI_SERVER_NORMAL;
}

Statement::Statement(std::shared_ptr<Connection> conn, OCIStmt* stmt) : conn_(std::move(conn)), stmt_(stmt) {}

// Slots that were never allocated are null and skipped, so this also cleans up after a
// describe_and_define() that failed halfway.
void Statement::release_defines() {
  const OciApi& api = conn_->lib_.api;
  for (auto& d : defines_) {
    for (void* handle : d->handles) {
      if (handle != nullptr) api.OCIDescriptorFree(handle, d->descriptor);
    }
  }
  defines_.clear();
}

// Runs before conn_ is dropped, so the environment, the error handle and the library are still
// there for the release calls.
Statement::~Statement() {
  release_defines();
  const OciApi& api = conn_->lib_.api;
  if (stmt_ != nullptr) (void)api.OCIStmtRelease(stmt_, conn_->err_, nullptr, 0, OCI_DEFAULT);
}

ClientError Statement::fail(sword rc) { return conn_->error_from(rc, conn_->err_, stmt_); }

// Asks OCI for up to 256 placeholders starting at the first. A name used twice in the text appears
// in the arrays twice, the later one flagged as a duplicate and left out of the result.
ClientResult<std::vector<std::string>> Statement::bind_names() {
  constexpr ub4 kMax = 256;
  OraText* names[kMax];
  ub1 name_lengths[kMax];
  OraText* indicators[kMax];
  ub1 indicator_lengths[kMax];
  ub1 duplicates[kMax];
  OCIBind* handles[kMax];
  sb4 found = 0;
  const sword rc = conn_->lib_.api.OCIStmtGetBindInfo(stmt_, conn_->err_, kMax, 1, &found, names, name_lengths,
                                                      indicators, indicator_lengths, duplicates, handles);
  std::vector<std::string> out;
  // OCI's answer for a statement without placeholders, so the result is an empty list and not an
  // error.
  if (rc == OCI_NO_DATA) return out;
  if (rc != OCI_SUCCESS) return std::unexpected(fail(rc));
  // OCI gives a negative count when there are more placeholders than the arrays hold. With -300
  // the loop covers the 256 entries that were filled.
  const sb4 n = std::min<sb4>(found < 0 ? -found : found, static_cast<sb4>(kMax));
  for (sb4 i = 0; i < n; ++i) {
    if (duplicates[i]) continue;
    out.emplace_back(reinterpret_cast<const char*>(names[i]), name_lengths[i]);
  }
  return out;
}

// The value is copied into the slot, so the caller's string may go away before execute(). `name`
// comes without its colon.
ClientResult<void> Statement::bind_text(const std::string& name, const std::optional<std::string>& value) {
  auto slot = std::make_unique<BindSlot>();
  slot->name = ":" + name;
  if (value) slot->text = *value;
  slot->indicator = value ? 0 : -1;
  // The length is handed to OCI as a ub2, which ends at 65,535; a longer text would wrap around in
  // the cast below.
  if (slot->text.size() > 65535) {
    return std::unexpected(layer_error("DPI-1019: a parameter value is longer than 65,535 bytes"));
  }
  slot->length = static_cast<ub2>(slot->text.size());
  const OciApi& api = conn_->lib_.api;
  // The declared size is at least 1 even for an empty or NULL text; the real length and the NULL
  // travel in `length` and `indicator`.
  const sword rc = api.OCIBindByName(stmt_, &slot->bind, conn_->err_, reinterpret_cast<const OraText*>(slot->name.data()),
                                     static_cast<sb4>(slot->name.size()), slot->text.data(),
                                     static_cast<sb4>(std::max<std::size_t>(slot->text.size(), 1)), SQLT_CHR,
                                     &slot->indicator, &slot->length, nullptr, 0, nullptr, OCI_DEFAULT);
  if (rc != OCI_SUCCESS) return std::unexpected(fail(rc));
  // Marks the bind as national character data. This can only follow OCIBindByName, which creates
  // the bind handle it is set on.
  ub1 form = SQLCS_NCHAR;
  (void)api.OCIAttrSet(slot->bind, OCI_HTYPE_BIND, &form, 0, OCI_ATTR_CHARSET_FORM, conn_->err_);
  // The slots are held by pointer, so growing binds_ moves the pointers but not the memory OCI has
  // been given.
  binds_.push_back(std::move(slot));
  return {};
}

// OCI reads `number` at execute and writes an out value back into the same field, where
// int_value() finds it. `slot_index` is set only on success.
ClientResult<void> Statement::bind_int(const std::string& name, std::int64_t value, std::size_t& slot_index) {
  auto slot = std::make_unique<BindSlot>();
  slot->name = ":" + name;
  slot->number = value;
  slot->length = sizeof(std::int64_t);
  const sword rc = conn_->lib_.api.OCIBindByName(
      stmt_, &slot->bind, conn_->err_, reinterpret_cast<const OraText*>(slot->name.data()),
      static_cast<sb4>(slot->name.size()), &slot->number, sizeof(std::int64_t), SQLT_INT, &slot->indicator,
      &slot->length, nullptr, 0, nullptr, OCI_DEFAULT);
  if (rc != OCI_SUCCESS) return std::unexpected(fail(rc));
  slot_index = binds_.size();
  binds_.push_back(std::move(slot));
  return {};
}

// Before execute() this is the value that was bound. An index without a slot gives 0.
std::int64_t Statement::int_value(std::size_t slot) const {
  return slot < binds_.size() ? binds_[slot]->number : 0;
}

// Call this before execute(): the buffers are sized for array_size_ there, and next() asks for
// array_size_ rows to be written into them. An array size of 0 becomes 1, and no prefetch value
// leaves the statement's setting alone.
void Statement::set_fetch(std::uint32_t array_size, std::optional<std::uint32_t> prefetch) {
  array_size_ = std::max<std::uint32_t>(array_size, 1);
  prefetch_ = prefetch;
}

ClientResult<void> Statement::execute() {
  if (auto ok = conn_->usable(); !ok) return ok;
  const OciApi& api = conn_->lib_.api;
  const bool query = type_ == OCI_STMT_SELECT;
  if (query && prefetch_) {
    ub4 rows = *prefetch_;
    (void)api.OCIAttrSet(stmt_, OCI_HTYPE_STMT, &rows, 0, OCI_ATTR_PREFETCH_ROWS, conn_->err_);
  }
  // An iteration count of 0 runs a query without fetching, since no buffers are defined yet; other
  // statements need 1 to be carried out once.
  const sword rc = api.OCIStmtExecute(conn_->svc_, stmt_, conn_->err_, query ? 0 : 1, 0, nullptr, nullptr, OCI_DEFAULT);
  if (rc != OCI_SUCCESS && rc != OCI_SUCCESS_WITH_INFO) return std::unexpected(fail(rc));
  if (query) return describe_and_define();
  return {};
}

// The variable must match the width of the attribute that is read, hence two branches with their
// own types.
ClientResult<std::uint64_t> Statement::row_count() {
  const ClientLibrary& lib = conn_->lib_;
  // The 64-bit count came with 12.1; older clients count in 32 bits.
  if (!lib.version_at_least(12, 1)) {
    ub4 count = 0;
    const sword rc = lib.api.OCIAttrGet(stmt_, OCI_HTYPE_STMT, &count, nullptr, OCI_ATTR_ROW_COUNT, conn_->err_);
    if (rc != OCI_SUCCESS) return std::unexpected(fail(rc));
    return count;
  }
  oraub8 count = 0;
  const sword rc = lib.api.OCIAttrGet(stmt_, OCI_HTYPE_STMT, &count, nullptr, OCI_ATTR_UB8_ROW_COUNT, conn_->err_);
  if (rc != OCI_SUCCESS) return std::unexpected(fail(rc));
  return count;
}

// Works in two passes: first the description of all columns is read, then a buffer is set up and
// registered for each. It runs on each execute of a query, so the defines of an earlier run are
// released first.
ClientResult<void> Statement::describe_and_define() {
  const OciApi& api = conn_->lib_.api;
  OCIError* err = conn_->err_;
  const ub4 count = attr_value<ub4>(api, stmt_, OCI_HTYPE_STMT, OCI_ATTR_PARAM_COUNT, err);
  columns_.clear();
  release_defines();
  // OCI counts select-list positions from 1, here and in OCIDefineByPos below.
  for (ub4 pos = 1; pos <= count; ++pos) {
    void* param = nullptr;
    const sword rc = api.OCIParamGet(stmt_, OCI_HTYPE_STMT, err, &param, pos);
    if (rc != OCI_SUCCESS) return std::unexpected(fail(rc));
    ColumnInfo c;
    c.name = attr_text(api, param, OCI_DTYPE_PARAM, OCI_ATTR_NAME, err);
    c.oci_type = attr_value<ub2>(api, param, OCI_DTYPE_PARAM, OCI_ATTR_DATA_TYPE, err);
    c.data_size = attr_value<ub2>(api, param, OCI_DTYPE_PARAM, OCI_ATTR_DATA_SIZE, err);
    c.char_size = attr_value<ub2>(api, param, OCI_DTYPE_PARAM, OCI_ATTR_CHAR_SIZE, err);
    c.precision = attr_value<sb2>(api, param, OCI_DTYPE_PARAM, OCI_ATTR_PRECISION, err);
    c.scale = attr_value<sb1>(api, param, OCI_DTYPE_PARAM, OCI_ATTR_SCALE, err);
    c.fs_precision = attr_value<ub1>(api, param, OCI_DTYPE_PARAM, OCI_ATTR_FSPRECISION, err);
    c.lf_precision = attr_value<ub1>(api, param, OCI_DTYPE_PARAM, OCI_ATTR_LFPRECISION, err);
    c.charset_form = attr_value<ub1>(api, param, OCI_DTYPE_PARAM, OCI_ATTR_CHARSET_FORM, err);
    // Only named types, such as objects, have a schema and type name to read.
    if (c.oci_type == SQLT_NTY) {
      c.type_schema = attr_text(api, param, OCI_DTYPE_PARAM, OCI_ATTR_SCHEMA_NAME, err);
      c.type_name = attr_text(api, param, OCI_DTYPE_PARAM, OCI_ATTR_TYPE_NAME, err);
    }
    (void)api.OCIDescriptorFree(param, OCI_DTYPE_PARAM);
    columns_.push_back(std::move(c));
  }
  const ub4 n = array_size_;
  for (ub4 i = 0; i < columns_.size(); ++i) {
    const ColumnInfo& c = columns_[i];
    // Kept in the list from the start, so that a failure below still frees
    // what it had allocated.
    Define* d = defines_.emplace_back(std::make_unique<Define>()).get();
    switch (c.oci_type) {
      case SQLT_NUM:
        // A number preceded by a length byte: 1 + 21 bytes at most, which number_bytes() takes
        // apart.
        d->dty = SQLT_VNU;
        d->width = 22;
        break;
      case SQLT_IBFLOAT:
        d->dty = SQLT_BFLOAT;
        d->width = 4;
        break;
      case SQLT_IBDOUBLE:
        d->dty = SQLT_BDOUBLE;
        d->width = 8;
        break;
      case SQLT_DAT:
        d->dty = SQLT_DAT;
        // Oracle's DATE is seven bytes: century, year, month, day, hour, minute, second.
        // datetime() decodes them.
        d->width = 7;
        break;
      case SQLT_BIN:
        d->dty = SQLT_BIN;
        d->width = std::max<sb4>(c.data_size, 1);
        break;
      case SQLT_TIMESTAMP_DESC:
      case SQLT_TIMESTAMP:
        d->dty = SQLT_TIMESTAMP;
        d->descriptor = OCI_DTYPE_TIMESTAMP;
        break;
      case SQLT_TIMESTAMP_TZ_DESC:
      case SQLT_TIMESTAMP_TZ:
        d->dty = SQLT_TIMESTAMP_TZ;
        d->descriptor = OCI_DTYPE_TIMESTAMP_TZ;
        break;
      case SQLT_TIMESTAMP_LTZ_DESC:
      case SQLT_TIMESTAMP_LTZ:
        d->dty = SQLT_TIMESTAMP_LTZ;
        d->descriptor = OCI_DTYPE_TIMESTAMP_LTZ;
        break;
      case SQLT_CLOB:
      case SQLT_BLOB:
        d->dty = c.oci_type;
        d->descriptor = OCI_DTYPE_LOB;
        break;
      case SQLT_BOL:
        d->dty = SQLT_BOL;
        d->width = 4;
        break;
      case SQLT_LNG:
      case SQLT_LBI:
        d->dty = c.oci_type == SQLT_LNG ? SQLT_CHR : SQLT_BIN;
        // LONG and LONG RAW have no declared length to size by, so each row gets the largest width
        // whose length still fits the ub2 in `lengths`. A batch of 100 rows takes about 6.5 MB per
        // such column.
        d->width = 65535;
        break;
      default:
        // Character types, ROWID, intervals, JSON and the types shown only
        // by their text come as text.
        d->dty = SQLT_CHR;
        // Allows four bytes per declared unit, as text can grow when converted to the client
        // character set. A size of 10 gives 40, raised to 64; 4,000 gives 16,000; 32,767 gives
        // 131,068, cut to 65,535.
        d->width = std::clamp<sb4>(std::max<sb4>(c.data_size, c.char_size) * 4, 64, 65535);
        break;
    }
    // For these types OCI fetches into descriptors, so the define gets an array of pointers, one
    // descriptor for each row of the batch. They are allocated once and reused by every fetch
    // until release_defines().
    if (d->descriptor != 0) {
      d->width = sizeof(void*);
      d->handles.assign(n, nullptr);
      for (ub4 r = 0; r < n; ++r) {
        if (api.OCIDescriptorAlloc(conn_->lib_.env, &d->handles[r], d->descriptor, 0, nullptr) != OCI_SUCCESS) {
          return std::unexpected(layer_error("DPI-1001: out of memory"));
        }
      }
    } else {
      d->buffer.assign(static_cast<std::size_t>(d->width) * n, 0);
    }
    d->indicators.assign(n, 0);
    d->lengths.assign(n, 0);
    void* target = d->descriptor != 0 ? static_cast<void*>(d->handles.data()) : static_cast<void*>(d->buffer.data());
    const sword rc = api.OCIDefineByPos(stmt_, &d->define, err, i + 1, target, d->width, d->dty, d->indicators.data(),
                                        d->lengths.data(), nullptr, OCI_DEFAULT);
    if (rc != OCI_SUCCESS) return std::unexpected(fail(rc));
  }
  // Puts the cursor before the first row of the new result; next() must be called before a value
  // is read.
  started_ = false;
  exhausted_ = false;
  buffered_ = position_ = 0;
  return {};
}

// Steps through the fetched batch and goes to the server only when it is used up. With a batch
// size of 100 and 250 rows, fetches bring 100, 100 and 50 rows, the last one with OCI_NO_DATA.
ClientResult<bool> Statement::next() {
  if (started_ && position_ + 1 < buffered_) {
    ++position_;
    return true;
  }
  // OCI_NO_DATA came with an earlier batch, whose rows have now all been handed out. Further calls
  // keep returning false without another fetch.
  if (exhausted_) {
    buffered_ = position_ = 0;
    return false;
  }
  if (auto ok = conn_->usable(); !ok) return std::unexpected(ok.error());
  const OciApi& api = conn_->lib_.api;
  const sword rc = api.OCIStmtFetch2(stmt_, conn_->err_, array_size_, OCI_FETCH_NEXT, 0, OCI_DEFAULT);
  if (rc != OCI_SUCCESS && rc != OCI_NO_DATA && rc != OCI_SUCCESS_WITH_INFO) return std::unexpected(fail(rc));
  started_ = true;
  // The last batch may be short, so the number of rows really fetched is asked for and not taken
  // from array_size_.
  buffered_ = attr_value<ub4>(api, stmt_, OCI_HTYPE_STMT, OCI_ATTR_ROWS_FETCHED, conn_->err_);
  position_ = 0;
  // The rows that came along with OCI_NO_DATA are still valid and are handed out first. If there
  // were none, as after exactly 200 rows in batches of 100, the result is already false.
  if (rc == OCI_NO_DATA) exhausted_ = true;
  return buffered_ > 0;
}

// Like the other readers, this looks up the statement's position at the time of the call, so a
// ValueRef kept across next() refers to the new row. Test for NULL before reading a value.
bool ValueRef::is_null() const {
  const auto& d = *s_.defines_[column_];
  return d.indicators[s_.position_] == -1;
}

// The view points into the fetch buffer: the next fetch overwrites it and a new execute frees it.
// Copy the text to keep it longer.
std::string_view ValueRef::text() const {
  const auto& d = *s_.defines_[column_];
  const auto* p = d.buffer.data() + static_cast<std::size_t>(d.width) * s_.position_;
  return std::string_view(reinterpret_cast<const char*>(p), d.lengths[s_.position_]);
}

std::string_view ValueRef::raw() const { return text(); }

// The first byte holds the length of the rest. The number 123 is stored as 3, 194, 2, 24 and comes
// back as 194, 2, 24. The cap of 21 keeps the view inside the 22-byte slot.
std::string_view ValueRef::number_bytes() const {
  const auto& d = *s_.defines_[column_];
  const auto* p = d.buffer.data() + static_cast<std::size_t>(d.width) * s_.position_;
  const std::size_t length = std::min<std::size_t>(p[0], 21);
  return std::string_view(reinterpret_cast<const char*>(p + 1), length);
}

// The width depends on the define: 4 bytes for BINARY_FLOAT, 8 for BINARY_DOUBLE. Copying with
// memcpy avoids reading a byte buffer through a pointer of another type.
double ValueRef::floating() const {
  const auto& d = *s_.defines_[column_];
  const auto* p = d.buffer.data() + static_cast<std::size_t>(d.width) * s_.position_;
  if (d.dty == SQLT_BFLOAT) {
    float f = 0;
    std::memcpy(&f, p, sizeof f);
    return static_cast<double>(f);
  }
  double v = 0;
  std::memcpy(&v, p, sizeof v);
  return v;
}

bool ValueRef::boolean() const {
  const auto& d = *s_.defines_[column_];
  int v = 0;
  std::memcpy(&v, d.buffer.data() + static_cast<std::size_t>(d.width) * s_.position_, sizeof v);
  return v != 0;
}

// Reads a DATE from its raw bytes and the timestamp types from their descriptors through OCI. No
// value means that the column is of another kind or that OCI could not take the descriptor apart.
std::optional<DateTimeParts> ValueRef::datetime() const {
  const auto& d = *s_.defines_[column_];
  DateTimeParts out;
  if (d.dty == SQLT_DAT) {
    const auto* p = d.buffer.data() + static_cast<std::size_t>(d.width) * s_.position_;
    // Century and year are stored with 100 added, and hour, minute and second with 1 added. Bytes
    // 120, 124, 2, 29, 1, 1, 1 give 2024-02-29 00:00:00, and 53, 88 gives the year -4712.
    out.year = (static_cast<int>(p[0]) - 100) * 100 + (static_cast<int>(p[1]) - 100);
    out.month = p[2];
    out.day = p[3];
    out.hour = p[4] - 1u;
    out.minute = p[5] - 1u;
    out.second = p[6] - 1u;
    return out;
  }
  if (d.descriptor == 0 || d.descriptor == OCI_DTYPE_LOB) return std::nullopt;
  const OciApi& api = s_.conn_->lib_.api;
  auto* dt = static_cast<OCIDateTime*>(d.handles[s_.position_]);
  sb2 year = 0;
  ub1 month = 0, day = 0, hour = 0, minute = 0, second = 0;
  ub4 fsec = 0;
  OCIError* err = s_.conn_->err_;
  if (api.OCIDateTimeGetDate(s_.conn_->lib_.env, err, dt, &year, &month, &day) != OCI_SUCCESS) return std::nullopt;
  if (api.OCIDateTimeGetTime(s_.conn_->lib_.env, err, dt, &hour, &minute, &second, &fsec) != OCI_SUCCESS) {
    return std::nullopt;
  }
  out.year = year;
  out.month = month;
  out.day = day;
  out.hour = hour;
  out.minute = minute;
  out.second = second;
  out.nanos = fsec;
  // A plain TIMESTAMP has no zone, so its offset stays 0. Both parts carry the sign: -03:30 gives
  // -3 and -30.
  if (d.descriptor != OCI_DTYPE_TIMESTAMP) {
    sb1 tzh = 0, tzm = 0;
    if (api.OCIDateTimeGetTimeZoneOffset(s_.conn_->lib_.env, err, dt, &tzh, &tzm) != OCI_SUCCESS) return std::nullopt;
    out.tz_hour = tzh;
    out.tz_minute = tzm;
  }
  if (d.descriptor == OCI_DTYPE_TIMESTAMP_TZ) {
    // The client names an offset zone by its offset ("+01:00"), a region
    // zone by the region.
    ub1 name[128];
    ub4 length = sizeof name;
    if (api.OCIDateTimeGetTimeZoneName(s_.conn_->lib_.env, err, dt, name, &length) != OCI_SUCCESS) {
      return std::nullopt;
    }
    const std::string_view zone(reinterpret_cast<const char*>(name), std::min<std::size_t>(length, sizeof name));
    // Only a region is kept, because the offset is already in tz_hour and tz_minute.
    if (!zone.empty() && zone.front() != '+' && zone.front() != '-') out.tz_region = std::string(zone);
  }
  return out;
}

ClientResult<std::uint64_t> ValueRef::lob_length() const {
  const auto& d = *s_.defines_[column_];
  oraub8 length = 0;
  Connection& c = *s_.conn_;
  const sword rc = c.lib_.api.OCILobGetLength2(c.svc_, c.err_, static_cast<OCILobLocator*>(d.handles[s_.position_]),
                                               &length);
  if (rc != OCI_SUCCESS) return std::unexpected(c.error_from(rc, c.err_));
  return length;
}

// Reads pieces of up to 1 MiB until `limit` bytes are there or the LOB ends. With a limit of
// 1,500,000, the pieces ask for 1,048,576 and then 451,424 bytes.
ClientResult<std::string> ValueRef::lob_read(std::uint64_t limit) const {
  const auto& d = *s_.defines_[column_];
  Connection& c = *s_.conn_;
  auto* locator = static_cast<OCILobLocator*>(d.handles[s_.position_]);
  std::string out;
  constexpr oraub8 kPiece = 1 << 20;
  oraub8 offset = 1;  // LOB offsets count from 1, in characters for CLOBs
  while (out.size() < limit) {
    const oraub8 want = std::min<oraub8>(kPiece, limit - out.size());
    std::string piece(static_cast<std::size_t>(want), '\0');
    // In and out: the most bytes wanted before the call, the bytes delivered after it. Leaving
    // `chars` at 0 makes OCI go by the byte amount for a CLOB too.
    oraub8 bytes = want;
    oraub8 chars = 0;
    const sword rc = c.lib_.api.OCILobRead2(c.svc_, c.err_, locator, &bytes, &chars, offset, piece.data(), want,
                                            OCI_ONE_PIECE, nullptr, nullptr, 0, SQLCS_IMPLICIT);
    if (rc != OCI_SUCCESS && rc != OCI_NO_DATA) return std::unexpected(c.error_from(rc, c.err_));
    // Nothing delivered means nothing is left; without this the loop would ask for the same offset
    // again.
    if (bytes == 0) break;
    piece.resize(static_cast<std::size_t>(bytes));
    out += piece;
    // A BLOB advances by bytes, a CLOB by characters. If 1,048,576 bytes held 524,288 two-byte
    // characters, the next piece starts at 524,289; adding the bytes would skip text.
    offset += d.dty == SQLT_BLOB ? bytes : (chars != 0 ? chars : bytes);
    if (rc == OCI_NO_DATA) break;
  }
  return out;
}

}  // namespace cv::oracle
