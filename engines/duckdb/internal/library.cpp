// The access layer over the DuckDB C library.
#include "engines/duckdb/internal/library.hpp"

#include <mutex>
#include <string_view>

#include <fmt/format.h>

#include "core/json/writer.hpp"
#include "core/sql/nul_text.hpp"

#include "engines/duckdb/errors.hpp"
#include "engines/duckdb/values.hpp"

namespace cv::duckdb {
namespace {

// A null or empty text counts as no message and the fallback is classified instead. The text is
// only read here, so whoever holds it still has to free it.
AppError failure(const char* text, std::string_view fallback) {
  return classify_duckdb_error(text != nullptr && *text != '\0' ? std::string_view(text) : fallback);
}

// Frees an error text the library allocated.
AppError owned_failure(char* text, std::string_view fallback) {
  // Classify first, free second: the classifier reads the very memory that is released on the next
  // line.
  AppError error = failure(text, fallback);
  if (text != nullptr) duckdb_free(text);
  return error;
}

// One cache for the process: a second plain open of a file would be a
// separate database that does not see the first one's tables, and both
// would write the file.
duckdb_instance_cache instance_cache() {
  // The static is initialised once even when several threads open databases at the same moment, so
  // they all get the same cache.
  static duckdb_instance_cache cache = duckdb_create_instance_cache();
  return cache;
}

// Owns one library configuration for the length of one open attempt. Copying is deleted because
// two owners would destroy the same handle.
class Config {
 public:
  // A failed creation isn't reported here, since a constructor has no result to return; the first
  // set() finds the null handle and reports it.
  Config() { (void)duckdb_create_config(&config_); }
  ~Config() { duckdb_destroy_config(&config_); }
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  // Callers must check each result: a refused setting ends the attempt before any file is touched,
  // so a database never opens with only part of its settings.
  [[nodiscard]] Result<void> set(const char* name, const char* value) {
    if (config_ == nullptr) return std::unexpected(AppError::internal("Out of memory"));
    if (duckdb_set_config(config_, name, value) != DuckDBSuccess) {
      return std::unexpected(classify_duckdb_error(
          std::string("Invalid Input Error: the setting ") + name + " was refused"));
    }
    return {};
  }
  duckdb_config handle() const { return config_; }

 private:
  duckdb_config config_ = nullptr;
};

// Turns a parameter into the text that bind_texts sends. JSON null becomes an absent text and so
// SQL NULL, while a string passes as it is, without quotes: the string "null" stays four
// characters of text.
std::optional<std::string> param_text(const ParamValue& value) {
  switch (value.type()) {
    case json::Type::null:
      return std::nullopt;
    case json::Type::string:
      return value.as_string();
    case json::Type::boolean:
      return std::string(value.as_bool() ? "true" : "false");
    // Every remaining type is sent as its JSON text, so an array of 1 and 2 arrives as the
    // characters of that array and DuckDB casts it where the statement needs another type.
    default: {
      std::string out;
      json::Writer w(out);
      write_json(w, value);
      return out;
    }
  }
}

}  // namespace

// ---- database and connections -------------------------------------------

namespace {

// The cache refuses a file that this process holds in the other access
// mode with a text that names no next step.
bool held_in_other_mode(const char* error) {
  // This matches on the library's own wording, so a changed message there would turn the retry in
  // open() into a plain failure.
  return error != nullptr && std::string_view(error).find("different configuration") != std::string_view::npos;
}

}  // namespace

// Tries the mode that was asked for and, when the process already holds the file in the other
// mode, either falls back to sharing it (read-only asked) or explains the conflict (writing
// asked). Any other failure is classified as it comes.
Result<std::shared_ptr<Database>> Database::open(const std::string& path, bool read_only) {
  // Only this exact text means memory; it bypasses the instance cache, which is why two such opens
  // share nothing.
  const bool memory = path == ":memory:";
  // The outer Result carries a refused setting, the inner state the outcome of the open itself.
  // CV_TRY inside returns from the lambda, so open() has to look at both.
  auto attempt = [&](bool read_only_mode, duckdb_database& db, char*& error) -> Result<duckdb_state> {
    Config config;
    CV_TRY(config.set("custom_user_agent", "Corvalith"));
    // Opening a file never reaches the network: the library would otherwise
    // fetch and load an extension for a file or a function it does not know.
    CV_TRY(config.set("autoinstall_known_extensions", "false"));
    CV_TRY(config.set("autoload_known_extensions", "false"));
    // DuckDB refuses to open an in-memory database read-only, so the flag is dropped for it.
    if (read_only_mode && !memory) CV_TRY(config.set("access_mode", "READ_ONLY"));
    return memory ? duckdb_open_ext(":memory:", &db, config.handle(), &error)
                  : duckdb_get_or_create_from_cache(instance_cache(), path.c_str(), &db, config.handle(),
                                                    &error);
  };
  duckdb_database db = nullptr;
  char* error = nullptr;
  Result<duckdb_state> state = attempt(read_only, db, error);
  if (!state) return std::unexpected(std::move(state.error()));
  if (*state != DuckDBSuccess && held_in_other_mode(error)) {
    // Handle and text of the first attempt are released before the second one writes to the same
    // two variables; otherwise they would leak.
    if (db != nullptr) duckdb_close(&db);
    duckdb_free(error);
    error = nullptr;
    if (!read_only) {
      return std::unexpected(AppError::storage(fmt::format(
          "{} is open read-only in another connection of this program; disconnect it to open the file "
          "for writing, or open this connection read-only too.",
          path)));
    }
    // Another connection of this program writes the file: a read-only one
    // shares that database, and the session refuses writes itself.
    state = attempt(false, db, error);
    // The second attempt builds a new Config, so its settings can be refused as well.
    if (!state) return std::unexpected(std::move(state.error()));
  }
  if (*state != DuckDBSuccess) {
    if (db != nullptr) duckdb_close(&db);
    // The text now belongs to owned_failure, which frees it; it must not be used after this.
    return std::unexpected(owned_failure(error, "IO Error: the database could not be opened"));
  }
  if (error != nullptr) duckdb_free(error);
  // The constructor is private, so std::make_shared can't reach it.
  return std::shared_ptr<Database>(new Database(db));
}

Database::~Database() { duckdb_close(&db_); }

Result<Connection> Connection::connect(std::shared_ptr<Database> database) {
  Connection out;
  // The database is borrowed through the pointer here and taken over only once the connection
  // exists.
  if (duckdb_connect(database->handle(), &out.conn_) != DuckDBSuccess) {
    // Keeps the destructor of the local object from disconnecting a handle that never became a
    // connection.
    out.conn_ = nullptr;
    return std::unexpected(classify_duckdb_error("Connection Error: no further connection could be made"));
  }
  // Sharing ownership keeps the database open for as long as this connection lives.
  out.database_ = std::move(database);
  return out;
}

Connection::Connection(Connection&& other) noexcept
    : database_(std::move(other.database_)), conn_(other.conn_) {
  // The source gives up its handle, so its destructor doesn't disconnect the one that moved here.
  other.conn_ = nullptr;
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // The old connection ends before the new one is taken over; without the self check above,
    // assigning an object to itself would disconnect it.
    close();
    database_ = std::move(other.database_);
    conn_ = other.conn_;
    other.conn_ = nullptr;
  }
  return *this;
}

void Connection::close() {
  // The connection must end before the database is let go, because this may be the last reference
  // and its release closes the database. A second call finds a null handle and an empty pointer
  // and does nothing.
  if (conn_ != nullptr) duckdb_disconnect(&conn_);
  conn_ = nullptr;
  database_.reset();
}

// ---- statements -----------------------------------------------------------

Result<Prepared> Prepared::prepare(duckdb_connection conn, std::string_view sql) {
  // The library ends the text at a NUL; refusing it keeps DuckDB from
  // running other text than the user gave.
  CV_TRY(check_statement_has_no_nul(sql, "DuckDB"));
  duckdb_prepared_statement stmt = nullptr;
  // A string_view need not end in a NUL and the C call needs one, hence the copy.
  const std::string text(sql);
  if (duckdb_prepare(conn, text.c_str(), &stmt) != DuckDBSuccess) {
    // The error text belongs to the statement, so it is read before the statement is destroyed. A
    // failed prepare still leaves a statement that has to be destroyed.
    AppError error = failure(duckdb_prepare_error(stmt), "Parser Error: the statement could not be prepared");
    duckdb_destroy_prepare(&stmt);
    return std::unexpected(std::move(error));
  }
  return Prepared(stmt);
}

Prepared::~Prepared() {
  if (stmt_ != nullptr) duckdb_destroy_prepare(&stmt_);
}

Result<void> Prepared::bind_texts(std::span<const std::optional<std::string>> params) {
  // Checked before anything is bound, so both too few and too many values fail with the two
  // numbers: a statement with two parameters given three values says it takes 2 and 3 were given.
  const std::uint64_t needed = duckdb_nparams(stmt_);
  if (params.size() != needed) {
    return std::unexpected(classify_duckdb_error(
        fmt::format("Invalid Input Error: Values were not provided for the following prepared "
                    "statement parameters: the statement takes {} and {} were given",
                    needed, params.size())));
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    // The library counts parameters from 1, so params[0] goes to position 1.
    const idx_t position = i + 1;
    // The length is passed along, so a value that contains a NUL is bound whole instead of ending
    // there.
    const duckdb_state state =
        params[i] ? duckdb_bind_varchar_length(stmt_, position, params[i]->data(), params[i]->size())
                  : duckdb_bind_null(stmt_, position);
    if (state != DuckDBSuccess) {
      return std::unexpected(failure(duckdb_prepare_error(stmt_),
                                     "Invalid Input Error: a parameter could not be bound"));
    }
  }
  return {};
}

Result<void> Prepared::bind(Params params) {
  std::vector<std::optional<std::string>> texts;
  texts.reserve(params.size());
  // The vector owns the converted texts until bind_texts has handed every one of them over.
  for (const ParamValue& value : params) texts.push_back(param_text(value));
  return bind_texts(texts);
}

Result<StreamingResult> Prepared::run(duckdb_connection conn, const StopFlag* stop) {
  duckdb_pending_result pending = nullptr;
  if (duckdb_pending_prepared_streaming(stmt_, &pending) != DuckDBSuccess) {
    // As with prepare, the text lives in the pending object and has to be read before that is
    // destroyed.
    AppError error = failure(duckdb_pending_error(pending), "Invalid Input Error: the statement could not start");
    duckdb_destroy_pending(&pending);
    return std::unexpected(std::move(error));
  }
  // The statement has started: an interrupt from now on reaches it, and one
  // that came before is repeated.
  if (stop != nullptr && stop->requested.load()) duckdb_interrupt(conn);
  // The result sits on the heap so that StreamingResult can move by passing on the pointer while
  // the library's struct stays at one address.
  auto result = std::make_unique<duckdb_result>();
  const duckdb_state state = duckdb_execute_pending(pending, result.get());
  // The pending object has served its purpose whether or not execution succeeded, so it goes
  // before the outcome is looked at.
  duckdb_destroy_pending(&pending);
  if (state != DuckDBSuccess) {
    // A failure without a text is classified as an interrupt.
    AppError error = failure(duckdb_result_error(result.get()), "INTERRUPT Error: Interrupted!");
    duckdb_destroy_result(result.get());
    return std::unexpected(std::move(error));
  }
  return StreamingResult(std::move(result));
}

// ---- results --------------------------------------------------------------

ColumnTypes::~ColumnTypes() {
  for (duckdb_logical_type& type : types_) duckdb_destroy_logical_type(&type);
}

ColumnTypes& ColumnTypes::operator=(ColumnTypes&& other) noexcept {
  if (this != &other) {
    // The handles held so far are destroyed first; overwriting the vector would only lose them.
    for (duckdb_logical_type& type : types_) duckdb_destroy_logical_type(&type);
    types_ = std::move(other.types_);
    // Emptied explicitly, so that the other object's destructor can't destroy handles that now
    // belong here.
    other.types_.clear();
  }
  return *this;
}

StreamingResult::StreamingResult(std::unique_ptr<duckdb_result> result) : result_(std::move(result)) {
  // Names and types are filled in step, so index i means the same column in both. Each logical
  // type fetched here is owned by types_ and destroyed with it.
  const std::uint64_t count = duckdb_column_count(result_.get());
  for (std::uint64_t i = 0; i < count; ++i) {
    const char* name = duckdb_column_name(result_.get(), i);
    names_.emplace_back(name != nullptr ? name : "");
    types_.push_back(duckdb_column_logical_type(result_.get(), i));
  }
}

std::vector<ValueType> StreamingResult::value_types() {
  // The options are needed only while the types are converted and are destroyed before returning.
  duckdb_arrow_options arrow = duckdb_result_get_arrow_options(result_.get());
  std::vector<ValueType> out;
  out.reserve(types_.size());
  for (std::size_t i = 0; i < types_.size(); ++i) out.push_back(value_type_of(types_[i], arrow));
  duckdb_destroy_arrow_options(&arrow);
  return out;
}

StreamingResult::StreamingResult(StreamingResult&& other) noexcept
    : result_(std::move(other.result_)),
      names_(std::move(other.names_)),
      types_(std::move(other.types_)),
      done_(other.done_) {}

StreamingResult::~StreamingResult() {
  // A moved-from object holds a null pointer and has nothing to destroy.
  if (result_) duckdb_destroy_result(result_.get());
}

Result<std::optional<DataChunk>> StreamingResult::next() {
  if (done_) return std::optional<DataChunk>{};
  duckdb_data_chunk chunk = duckdb_fetch_chunk(*result_);
  // The library returns null both at the end and on failure; only the result's error text tells
  // the two apart.
  if (chunk == nullptr) {
    // Set before the error is examined, so an error is reported once and later calls just return
    // no chunk.
    done_ = true;
    const char* error = duckdb_result_error(result_.get());
    if (error != nullptr && *error != '\0') return std::unexpected(classify_duckdb_error(error));
    return std::optional<DataChunk>{};
  }
  return std::optional<DataChunk>(DataChunk(chunk));
}

// ---- helpers --------------------------------------------------------------

Result<void> exec(duckdb_connection conn, std::string_view sql) {
  Result<Prepared> prepared = Prepared::prepare(conn, sql);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  Result<StreamingResult> result = prepared->run(conn);
  if (!result) return std::unexpected(std::move(result.error()));
  // The result is streaming, so the rows are produced as they are fetched; the loop runs to the
  // end to surface errors that come up late. Each chunk is freed when its turn ends.
  while (true) {
    Result<std::optional<DataChunk>> chunk = result->next();
    if (!chunk) return std::unexpected(std::move(chunk.error()));
    if (!*chunk) return {};
  }
}

Result<std::vector<std::vector<std::optional<std::string>>>> query_text_rows(
    duckdb_connection conn, std::string_view sql, std::span<const std::optional<std::string>> params) {
  Result<Prepared> prepared = Prepared::prepare(conn, sql);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  CV_TRY(prepared->bind_texts(params));
  Result<StreamingResult> result = prepared->run(conn);
  if (!result) return std::unexpected(std::move(result.error()));
  const std::vector<ValueType> types = result->value_types();
  // No limit on text or binary, so no cell is cut short.
  const CellLimits whole{kNoLimit, kNoLimit};
  std::vector<std::vector<std::optional<std::string>>> rows;
  while (true) {
    Result<std::optional<DataChunk>> chunk = result->next();
    if (!chunk) return std::unexpected(std::move(chunk.error()));
    if (!*chunk) break;
    std::vector<CellRow> cells;
    append_chunk_rows((*chunk)->handle(), types, whole, cells);
    for (CellRow& row : cells) {
      std::vector<std::optional<std::string>> texts;
      texts.reserve(row.size());
      // Catalog SQL casts what it reads to VARCHAR; any other value reads as
      // absent rather than failing the call.
      for (Cell& cell : row) {
        // get_if yields null for any cell that isn't text, SQL NULL included. A text is moved out,
        // as the cells are dropped after this chunk.
        Cell::Text* text = std::get_if<Cell::Text>(&cell.data);
        texts.push_back(text != nullptr ? std::optional<std::string>(std::move(text->value))
                                        : std::nullopt);
      }
      rows.push_back(std::move(texts));
    }
  }
  return rows;
}

}  // namespace cv::duckdb
