/*
 * Sends SQL through a Transport and turns the row sets that come back into typed columns and
 * cells, plan trees, counts and catalog objects. Statements and scripts go through execute and
 * run_script, which hold the result slot, cut the first page and, for execute alone, park the
 * leftover rows in open_ for fetch_more. Pages and exports share read_rows, which hands rows to a
 * sink in batches and leaves open_ alone. Calls that can be cancelled arm a signal before the
 * request and disarm it after; cancel_running raises those armed at that moment. Where integers
 * come as digits, describe_object flags the columns, and read_rows later knows them by the select
 * expression in the SQL text.
 */
#include "engines/sqlite_http/session.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>

#include <fmt/format.h>

#include "core/dialect/sql_dialect.hpp"
#include "core/engine/read_timeout.hpp"
#include "core/sql/split_statements.hpp"
#include "core/sql/statement_utils.hpp"
#include "engines/sqlite/definitions.hpp"
#include "engines/sqlite/errors.hpp"
#include "engines/sqlite/explain.hpp"
#include "engines/sqlite/structure.hpp"
#include "engines/sqlite/tree.hpp"
#include "engines/sqlite/values.hpp"

namespace cv::sqlite_http {
namespace {

using Clock = std::chrono::steady_clock;

// Bounds one page, not the result: the transport's rows are all held in memory, and those past the
// limit wait for fetch_more.
constexpr std::uint32_t kMaxRowLimit = 100000;
constexpr std::uint32_t kMaxTimeoutSecs = 86400;
// Rows per sink call. It does not shape the request, as the whole row set has arrived before the
// first batch is cut.
constexpr std::size_t kBatchRows = 2048;
// Also bounds query_page. Neither it nor the catalog reads arm a cancel signal, so this limit is
// what they pass the transport to end a wait.
constexpr std::chrono::seconds kCatalogTimeLimit{60};
// For the pages of execute, run_script and fetch_more; query_page takes its caller's limits and
// exports use kNoLimit.
const CellLimits kPageLimits{262144, 32};

// One writing statement anywhere is enough: "SELECT 1; DELETE FROM t" counts as a write although
// it starts with a read.
bool writes_anything(std::string_view sql) {
  for (const StatementInfo& info : analyze_statements(sql, Flavor::sqlite)) {
    if (info.writes) return true;
  }
  return false;
}

TextParams text_params(Params params) {
  TextParams out;
  out.reserve(params.size());
  for (const ParamValue& p : params) out.push_back(sqlite::param_text(p));
  return out;
}

// Zero means no limit, so it must become an empty optional; passed on as a duration it would be a
// limit of 0 ms.
std::optional<std::chrono::milliseconds> time_limit_of(std::uint32_t timeout_secs) {
  if (timeout_secs == 0) return std::nullopt;
  return std::chrono::seconds(timeout_secs);
}

// Reads the row values as well as the column heads, so it has to run before the rows are moved
// away or cut into pages.
std::vector<ColumnMeta> columns_of(const RowSet& rows) {
  std::vector<ColumnMeta> columns;
  columns.reserve(rows.columns.size());
  for (std::size_t c = 0; c < rows.columns.size(); ++c) {
    ColumnMeta meta;
    meta.name = rows.columns[c].name;
    meta.type_name = rows.columns[c].declared_type;
    if (!meta.type_name.empty()) {
      meta.numeric = sqlite::column_affinity(meta.type_name);
    } else {
      // Without a declared type the first value tells.
      for (const auto& row : rows.rows) {
        // Rows too short for the column and values of the variant's first alternative tell
        // nothing, so the search goes on to the next row. With no telling row at all, numeric
        // keeps its default.
        if (c >= row.size() || row[c].index() == 0) continue;
        meta.numeric = row[c].index() == 1 || row[c].index() == 2;
        break;
      }
    }
    columns.push_back(std::move(meta));
  }
  return columns;
}

CellRow cells_of(const std::vector<SqliteValue>& row, std::span<const ColumnMeta> columns,
                 const CellLimits& limits) {
  CellRow cells;
  // A row shorter than the column list gives a shorter CellRow, and values past the last column
  // are dropped, so columns[c] is never read out of range.
  const std::size_t n = std::min(row.size(), columns.size());
  cells.reserve(n);
  for (std::size_t c = 0; c < n; ++c) {
    cells.push_back(sqlite::sqlite_value_to_cell(value_view(row[c]), columns[c].type_name,
                                                 limits.max_text_bytes, limits.binary_head_bytes));
  }
  return cells;
}

// The value of digits that are exactly how SQLite writes an integer.
std::optional<std::int64_t> integer_of_digits(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Writing the value back and comparing rejects text that parses but is spelled otherwise: "007"
  // gives 7 and "-0" gives 0, so both stay text. "12a" fails on the end pointer, and
  // 9223372036854775808, one past the int64 range, on the error code.
  if (ec != std::errc() || end != text.data() + text.size() || std::to_string(value) != text) {
    return std::nullopt;
  }
  return value;
}

// The columns a statement selected through the dialect's select expression
// come as digits and become integers again. Such a column holds integer or
// numeric affinity, where SQLite keeps no text that reads as an integer, so
// every such text is one of them.
bool read_as_digits(const SqlDialect& dialect, std::string_view sql, const std::string& column) {
  const std::string quoted = dialect.quote_identifier(column);
  // A plain text search, so it finds a column only if the SQL spells the expression and alias just
  // as this dialect does. A change to select_expression changes what is recognised here too.
  return sql.find(fmt::format("{} AS {}", dialect.select_expression(quoted, ""), quoted)) !=
         std::string_view::npos;
}

// Changes the row set in place. Values that are not text, such as NULL, and text that is no plain
// integer stay as they came.
void restore_integers(const SqlDialect& dialect, std::string_view sql, RowSet& rows) {
  for (std::size_t c = 0; c < rows.columns.size(); ++c) {
    if (!read_as_digits(dialect, sql, rows.columns[c].name)) continue;
    for (std::vector<SqliteValue>& row : rows.rows) {
      if (c >= row.size()) continue;
      const auto* text = std::get_if<std::string>(&row[c]);
      if (!text) continue;
      if (std::optional<std::int64_t> value = integer_of_digits(*text)) row[c] = *value;
    }
  }
}

// A whole number past 2^53 that came as a JavaScript number may be another
// one rounded, maybe the key of another row: the grid gets it as a value it
// does not hold whole, so no edit names a row or writes a value by it.
void mark_rounded_integers(const SqlDialect& dialect, std::string_view sql, ResultPage& page) {
  // This is 2^53 - 1. 2^53 itself is already doubtful: 9007199254740993 has no double of its own
  // and arrives as 9007199254740992, the same digits as its neighbour.
  constexpr std::int64_t kLargestExact = 9007199254740991;
  for (std::size_t c = 0; c < page.columns.size(); ++c) {
    // These columns travelled as digits and were turned back by restore_integers, so their large
    // integers are exact and must stay numbers that can be edited.
    if (read_as_digits(dialect, sql, page.columns[c].name)) continue;
    for (CellRow& row : page.rows) {
      if (c >= row.size()) continue;
      const auto* number = row[c].get_if<Cell::Number>();
      if (!number) continue;
      const std::optional<std::int64_t> value = integer_of_digits(number->value);
      if (value && (*value > kLargestExact || *value < -kLargestExact)) {
        // The digits stay visible, but the cell is now text with the flag set that marks it as not
        // whole.
        row[c] = Cell::text(number->value, true);
      }
    }
  }
}

// SQLite's affinity rules: a declared type holding INT has integer
// affinity; else CHAR, CLOB or TEXT text; else BLOB, or no type, none;
// else REAL, FLOA or DOUB real; anything else numeric. A STRICT table's
// ANY keeps values as given.
bool converts_integer_text(std::string_view declared_type) {
  std::string upper(declared_type);
  for (char& ch : upper) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  const auto holds = [&](std::string_view part) { return upper.find(part) != std::string::npos; };
  // The order of the tests decides. "FLOATING POINT" holds both FLOA and INT and counts as integer
  // because INT is looked for first; "DECIMAL(10,2)" matches none of the parts and falls through
  // to numeric, which is true as well.
  if (holds("INT")) return true;
  if (holds("CHAR") || holds("CLOB") || holds("TEXT")) return false;
  if (upper.empty() || holds("BLOB")) return false;
  if (holds("REAL") || holds("FLOA") || holds("DOUB")) return false;
  return upper != "ANY";
}

// Whole milliseconds, cut rather than rounded: 1.9 ms gives 1. The steady clock does not step
// back, so the difference is not negative and the cast to unsigned holds.
std::uint64_t elapsed_ms(Clock::time_point since) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// The outcome of one statement: the first `cap` rows as cells, the rest
// left in `rest` (as values, turned into cells only when fetched).
StatementResult outcome_of(RowSet&& rows, std::string_view sql, std::uint32_t cap,
                           std::deque<std::vector<SqliteValue>>& rest,
                           std::vector<ColumnMeta>& columns) {
  StatementResult result;
  columns = columns_of(rows);
  const std::vector<StatementInfo> infos = analyze_statements(sql, Flavor::sqlite);
  if (!infos.empty()) {
    const StatementKind kind = infos.front().kind;
    if (kind == StatementKind::insert || kind == StatementKind::update ||
        kind == StatementKind::delete_ || kind == StatementKind::merge) {
      // Set only when the first statement is one of these kinds; for others the change count that
      // came with the rows is left out of the result.
      result.affected_rows = rows.changes;
    }
  }
  result.command_tag = leading_keyword(sql, Flavor::sqlite);
  if (rows.rounded_integers) result.notices.emplace_back(kRoundedIntegersNotice);
  if (!columns.empty()) {
    ResultPage page;
    page.columns = columns;
    const std::size_t first = std::min<std::size_t>(cap, rows.rows.size());
    page.rows.reserve(first);
    for (std::size_t i = 0; i < first; ++i) page.rows.push_back(cells_of(rows.rows[i], columns, kPageLimits));
    for (std::size_t i = first; i < rows.rows.size(); ++i) rest.push_back(std::move(rows.rows[i]));
    result.page = std::move(page);
  }
  result.has_more = !rest.empty();
  return result;
}

}  // namespace

// The catalog steps of the SQLite engine, fed by single reads of the
// transport; one database, "main".
class HttpSession::Catalog final : public sqlite::CatalogExecutor {
 public:
  Catalog(Transport& transport, std::string_view own_prefix) : transport_(transport) {
    // The backslash escapes the underscore, which LIKE would otherwise take as a wildcard for one
    // character.
    prefixes_[0] = "sqlite\\_";
    prefixes_[1] = own_prefix;
  }

  Result<std::vector<CatalogRow>> query(std::string_view sql,
                                        std::span<const std::string> params) override {
    CallControl control;
    control.time_limit = kCatalogTimeLimit;
    TextParams texts(params.begin(), params.end());
    Result<RowSet> rows = transport_.query(control, std::string(sql), texts);
    if (!rows) return std::unexpected(std::move(rows.error()));
    std::vector<CatalogRow> out;
    out.reserve(rows->rows.size());
    for (const auto& row : rows->rows) {
      CatalogRow cells;
      cells.reserve(row.size());
      // The catalog steps work on text, so values of other types are turned into it here.
      for (const SqliteValue& v : row) cells.push_back(sqlite::sqlite_value_text(value_view(v)));
      out.push_back(std::move(cells));
    }
    return out;
  }
  std::span<const std::string_view> hidden_prefixes() const override { return prefixes_; }
  Result<std::vector<std::string>> schema_names() override {
    return std::vector<std::string>{"main"};
  }

 private:
  Transport& transport_;
  std::string_view prefixes_[2];
};

// The catalog is built from the member transport_, not the parameter, which has been moved from by
// then. The order of the members in the class makes this work.
HttpSession::HttpSession(std::shared_ptr<Transport> transport, ServerInfo info, bool read_only,
                         ServiceTraits traits)
    : transport_(std::move(transport)),
      info_(std::move(info)),
      read_only_(read_only),
      traits_(traits),
      catalog_(std::make_unique<Catalog>(*transport_, traits.own_prefix)) {}

// Defined here because the header only declares Catalog, and the unique_ptr needs the complete
// type to delete it.
HttpSession::~HttpSession() = default;

// The list and the caller share ownership, so a signal that cancel_running has taken out can still
// be raised after its call has returned.
std::shared_ptr<http::Cancel> HttpSession::arm_cancel() {
  auto signal = std::make_shared<http::Cancel>();
  std::lock_guard lock(cancel_slot_);
  cancels_.push_back(signal);
  return signal;
}

void HttpSession::disarm_cancel(const std::shared_ptr<http::Cancel>& signal) {
  std::lock_guard lock(cancel_slot_);
  // Finds nothing if cancel_running has already emptied the list, which is fine.
  std::erase(cancels_, signal);
}

Result<StatementResult> HttpSession::execute(std::string_view sql, Params params,
                                             std::uint32_t row_limit, std::uint32_t timeout_secs) {
  // Checked before the slot is taken, so a refused statement neither waits for a running one nor
  // closes the open result.
  if (read_only_ && writes_anything(sql)) return std::unexpected(sqlite::read_only_error());
  // A limit of 0 becomes 1 and 200000 becomes 100000.
  row_limit = std::clamp<std::uint32_t>(row_limit, 1, kMaxRowLimit);
  timeout_secs = std::min(timeout_secs, kMaxTimeoutSecs);
  // Kept for later exports, which take it as the longest silence they accept.
  statement_timeout_secs_.store(timeout_secs);
  std::lock_guard slot(result_slot_);
  // The former result is closed before the request goes out, so its remaining rows are gone even
  // if this statement fails.
  open_.reset();
  // Armed only once the slot is held, so a cancel reaches the statement that runs and not one
  // still queued behind it.
  const std::shared_ptr<http::Cancel> signal = arm_cancel();
  const CallControl control{time_limit_of(timeout_secs), signal.get()};
  Result<RowSet> rows = transport_->execute(control, std::string(sql), text_params(params));
  disarm_cancel(signal);
  // Looked at before the rows: a raised signal makes the outcome a cancel even if the service
  // answered in time.
  if (signal->raised()) {
    return std::unexpected(AppError::cancelled("The statement was cancelled.")
                               .with_action("The service may still finish it; an open transaction "
                                            "was rolled back."));
  }
  if (!rows) {
    // With a timeout of 0 no limit was set here, so a timeout error is the transport's own and
    // passes on unchanged.
    if (rows.error().kind == ErrorKind::timeout && timeout_secs > 0) {
      return std::unexpected(
          AppError::timeout(fmt::format("The statement ran longer than {} s and was stopped.",
                                        timeout_secs))
              .with_action("Narrow the query or raise the statement timeout in Settings."));
    }
    return std::unexpected(std::move(rows.error()));
  }
  OpenResult open;
  StatementResult result = outcome_of(std::move(*rows), sql, row_limit, open.rows, open.columns);
  // A result that fits its first page is not kept open, so fetch_more after it gives an error and
  // not an empty page.
  if (!open.rows.empty()) open_ = std::move(open);
  return result;
}

Result<std::optional<std::vector<StatementResult>>> HttpSession::run_script(
    std::string_view script, std::uint32_t row_limit, std::uint32_t timeout_secs) {
  std::vector<std::string> texts;
  // The whole script is checked before a request is made, so in a read-only session one write at
  // the end stops the statements before it too.
  for (const StatementInfo& info : analyze_statements(script, Flavor::sqlite)) {
    if (read_only_ && info.writes) return std::unexpected(sqlite::read_only_error());
    texts.emplace_back(statement_text(script, info));
  }
  row_limit = std::clamp<std::uint32_t>(row_limit, 1, kMaxRowLimit);
  timeout_secs = std::min(timeout_secs, kMaxTimeoutSecs);
  statement_timeout_secs_.store(timeout_secs);
  std::lock_guard slot(result_slot_);
  open_.reset();
  const std::shared_ptr<http::Cancel> signal = arm_cancel();
  const CallControl control{time_limit_of(timeout_secs), signal.get()};
  Result<std::optional<std::vector<RowSet>>> sets = transport_->run_batch(control, texts);
  disarm_cancel(signal);
  if (signal->raised()) {
    return std::unexpected(AppError::cancelled("The script was cancelled.")
                               .with_action("The service may still run the script; check the data "
                                            "before running it again."));
  }
  if (!sets) return std::unexpected(std::move(sets.error()));
  // The transport declined the batch. The empty optional tells the caller that nothing was run
  // here, which differs from an empty list of outcomes. The open result has been closed all the
  // same.
  if (!*sets) return std::optional<std::vector<StatementResult>>{};
  std::vector<StatementResult> outcomes;
  // Results are matched to statements by position; the shorter list sets the end.
  const std::size_t n = std::min(texts.size(), (*sets)->size());
  for (std::size_t i = 0; i < n; ++i) {
    std::deque<std::vector<SqliteValue>> rest;
    std::vector<ColumnMeta> columns;
    StatementResult outcome = outcome_of(std::move((**sets)[i]), texts[i], row_limit, rest, columns);
    if (outcome.has_more) {
      // The leftover rows die with `rest` at the end of this round, so fetch_more could not
      // deliver them. The notice tells of the cut instead.
      outcome.has_more = false;
      outcome.notices.push_back(fmt::format("Showing the first {} rows of this result.", row_limit));
    }
    outcomes.push_back(std::move(outcome));
  }
  return std::optional<std::vector<StatementResult>>(std::move(outcomes));
}

Result<RowsPage> HttpSession::fetch_more(std::uint32_t limit) {
  // Taken before the lock, so the reported duration includes any wait for a running statement.
  const auto start = Clock::now();
  std::lock_guard slot(result_slot_);
  if (!open_) {
    return std::unexpected(
        AppError::invalid_input("No more rows: the result was closed by a newer query."));
  }
  limit = std::clamp<std::uint32_t>(limit, 1, kMaxRowLimit);
  RowsPage page;
  const std::size_t n = std::min<std::size_t>(limit, open_->rows.size());
  page.rows.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    page.rows.push_back(cells_of(open_->rows.front(), open_->columns, kPageLimits));
    // Dropping each row once its cells exist frees memory page by page.
    open_->rows.pop_front();
  }
  page.has_more = !open_->rows.empty();
  // The page that empties the queue also closes the result; a further call gets the error above.
  if (!page.has_more) open_.reset();
  page.duration_ms = elapsed_ms(start);
  return page;
}

bool HttpSession::release_result() {
  std::lock_guard slot(result_slot_);
  const bool had = open_.has_value();
  open_.reset();
  return had;
}

// Takes the signals out under the lock and raises them outside it, so arming and disarming need
// not wait meanwhile. Each signal is raised once, and calls that arm later are untouched. Exports
// and edits share the list, so true may stand for one of them.
bool HttpSession::cancel_running() {
  std::vector<std::shared_ptr<http::Cancel>> signals;
  {
    std::lock_guard lock(cancel_slot_);
    signals.swap(cancels_);
  }
  for (const std::shared_ptr<http::Cancel>& signal : signals) signal->raise();
  return !signals.empty();
}

Result<void> HttpSession::cancel() {
  cancel_running();
  return {};
}

Result<void> HttpSession::close() {
  // Signalled before the transport closes, so calls that check their signal report a cancel rather
  // than whatever the closing does to them.
  cancel_running();
  transport_->close();
  return {};
}

Result<bool> HttpSession::read_rows(std::string_view sql, Params params, const CallControl& control,
                                    const CellLimits& limits, const RowSink& sink,
                                    std::uint64_t* count) {
  Result<RowSet> rows = transport_->query(control, std::string(sql), text_params(params));
  if (!rows) return std::unexpected(std::move(rows.error()));
  // Must come before columns_of, which judges a column without a declared type by its first value
  // and would find text there.
  if (traits_.integers_as_text) restore_integers(*traits_.dialect, sql, *rows);
  const std::vector<ColumnMeta> columns = columns_of(*rows);
  std::vector<CellRow> batch;
  std::size_t at = 0;
  // Runs at least once, so an empty result still brings the sink its columns with an empty batch.
  // 5000 rows come as batches of 2048, 2048 and 904. An error from the sink ends the loop and
  // leaves `count` unset.
  do {
    batch.clear();
    const std::size_t end = std::min(rows->rows.size(), at + kBatchRows);
    for (; at < end; ++at) batch.push_back(cells_of(rows->rows[at], columns, limits));
    CV_TRY(sink(columns, batch));
  } while (at < rows->rows.size());
  if (count) *count = rows->rows.size();
  return rows->rounded_integers;
}

Result<bool> HttpSession::read_export_rows(std::string_view sql, Params params, const CellLimits& limits,
                                           const RowSink& sink, std::uint64_t* count) {
  const std::shared_ptr<http::Cancel> signal = arm_cancel();
  CallControl control;
  control.cancel = signal.get();
  // A long export that keeps receiving goes on; a silent service ends it
  // as it would end a statement.
  const std::uint32_t silence_secs = statement_timeout_secs_.load();
  control.silence_limit = time_limit_of(silence_secs);
  Result<bool> read = read_rows(sql, params, control, limits, [&](std::span<const ColumnMeta> columns, std::vector<CellRow>& batch) -> Result<void> {
    // The rows are already here when batches are handed out, so a cancel at this stage has to be
    // noticed between batches.
    if (signal->raised()) return std::unexpected(AppError::cancelled("The export was cancelled."));
    return sink(columns, batch);
  }, count);
  disarm_cancel(signal);
  // A cancel may surface as some other failure of the request, which is reported as the cancel it
  // was. A read that finished before the signal was noticed stays a success.
  if (!read && signal->raised() && read.error().kind != ErrorKind::cancelled) {
    return std::unexpected(AppError::cancelled("The export was cancelled."));
  }
  if (!read && read.error().kind == ErrorKind::timeout && silence_secs > 0) {
    return std::unexpected(
        AppError::timeout(fmt::format("The service sent nothing for {} s; the export was stopped.", silence_secs))
            .with_action("Check that the service is up, then try again."));
  }
  return read;
}

Result<ResultPage> HttpSession::query_page(std::string_view /*database*/, std::string_view sql,
                                           Params params, const CellLimits& limits) {
  ResultPage page;
  bool first = true;
  CallControl control;
  control.time_limit = kCatalogTimeLimit;
  Result<bool> rounded = read_rows(
      sql, params, control, limits,
      [&](std::span<const ColumnMeta> columns, std::vector<CellRow>& batch) -> Result<void> {
        // The first batch comes even for an empty result, so the page has its columns in that case
        // too.
        if (first) page.columns.assign(columns.begin(), columns.end());
        first = false;
        // The rows can be moved out because read_rows clears the batch before filling it again.
        for (CellRow& row : batch) page.rows.push_back(std::move(row));
        return {};
      },
      nullptr);
  if (!rounded) return std::unexpected(std::move(rounded.error()));
  if (*rounded) {
    page.notices.emplace_back(kRoundedIntegersNotice);
    mark_rounded_integers(*traits_.dialect, sql, page);
  }
  return page;
}

Result<std::uint64_t> HttpSession::stream_row_count(std::string_view sql, Params params,
                                                    const RowSink& sink) {
  std::uint64_t count = 0;
  const CellLimits whole{sqlite::kNoLimit, sqlite::kNoLimit};
  // Whether integers were rounded is dropped here; stream_rows_with_notices is the export that
  // passes it on.
  CV_TRY(read_export_rows(sql, params, whole, sink, &count));
  return count;
}

Result<void> HttpSession::stream_rows(std::string_view /*database*/, std::string_view sql,
                                      Params params, const RowSink& sink) {
  Result<std::uint64_t> count = stream_row_count(sql, params, sink);
  if (!count) return std::unexpected(std::move(count.error()));
  return {};
}

Result<std::vector<std::string>> HttpSession::stream_rows_with_notices(std::string_view /*database*/,
                                                                       std::string_view sql,
                                                                       Params params,
                                                                       const RowSink& sink,
                                                                       std::uint32_t /*timeout_secs*/) {
  // The transport's own bounds hold each request of the export.
  const CellLimits whole{sqlite::kNoLimit, sqlite::kNoLimit};
  Result<bool> rounded = read_export_rows(sql, params, whole, sink, nullptr);
  if (!rounded) return std::unexpected(std::move(rounded.error()));
  std::vector<std::string> notices;
  if (*rounded) notices.emplace_back(kRoundedIntegersExportNotice);
  return notices;
}

Result<std::vector<std::uint64_t>> HttpSession::apply_batch(const PlannedSource& source,
                                                            std::uint32_t timeout_secs) {
  if (read_only_) return std::unexpected(sqlite::read_only_error());
  std::vector<GuardedStatement> statements;
  // The source is drained before anything is sent, so an item that fails to plan leaves the
  // database untouched. A null source counts as empty, and with no statements no request is made.
  // The result slot is not taken, so an open result can still be fetched.
  while (std::optional<PlannedItem> item = source ? source() : std::nullopt) {
    if (!*item) return std::unexpected(std::move(item->error()));
    statements.push_back({(*item)->expected_rows, std::move((*item)->sql), text_params((*item)->params)});
  }
  if (statements.empty()) return std::vector<std::uint64_t>{};
  const std::shared_ptr<http::Cancel> signal = arm_cancel();
  const CallControl control{time_limit_of(std::min(timeout_secs, kMaxTimeoutSecs)), signal.get()};
  Result<std::vector<std::uint64_t>> counts = transport_->apply_edits(control, statements);
  disarm_cancel(signal);
  return counts;
}

Result<void> HttpSession::apply_changes(std::string_view database, const PlannedSource& statements) {
  // Zero stands for no time limit.
  return apply_changes_within(database, statements, 0);
}

Result<void> HttpSession::apply_changes_within(std::string_view /*database*/, const PlannedSource& statements,
                                               std::uint32_t timeout_secs) {
  Result<std::vector<std::uint64_t>> counts = apply_batch(statements, timeout_secs);
  if (!counts) return std::unexpected(std::move(counts.error()));
  return {};
}

Result<ExplainResult> HttpSession::explain(std::string_view sql, Params params, bool analyze,
                                           std::uint32_t timeout_secs) {
  if (analyze) return std::unexpected(sqlite::no_explain_analyze_error());
  CallControl control;
  // Zero becomes one second here, whereas execute takes it as no limit.
  control.time_limit = std::chrono::seconds(std::max<std::uint32_t>(timeout_secs, 1));
  Result<RowSet> rows =
      transport_->query(control, sqlite::explain_query_plan_sql(sql), text_params(params));
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<sqlite::PlanRow> triples;
  triples.reserve(rows->rows.size());
  for (const auto& row : rows->rows) {
    CatalogRow texts;
    for (const SqliteValue& v : row) texts.push_back(sqlite::sqlite_value_text(value_view(v)));
    sqlite::PlanRow triple;
    // SQLite's plan rows are id, parent, an unused column and detail, hence the jump from 1 to 3.
    // An id or parent that does not read as a number becomes 0, the parent SQLite gives to
    // top-level steps.
    triple.id = row_int(texts, 0).value_or(0);
    triple.parent = row_int(texts, 1).value_or(0);
    triple.detail = row_text_or_empty(texts, 3);
    triples.push_back(std::move(triple));
  }
  return sqlite::build_query_plan_tree(triples);
}

// ---- catalog ------------------------------------------------------------------

Result<std::vector<ObjectNode>> HttpSession::list_children(const std::optional<ObjectRef>& parent) {
  return sqlite::read_children(*catalog_, parent);
}

Result<std::vector<ObjectNode>> HttpSession::search_objects(std::string_view text,
                                                            std::uint32_t limit) {
  return sqlite::search_catalog(*catalog_, text, limit);
}

Result<ObjectSummary> HttpSession::object_summary(const ObjectRef& object) {
  return sqlite::read_object_summary(*catalog_, object);
}

Result<TableStructure> HttpSession::describe_object(const ObjectRef& object) {
  Result<TableStructure> structure = sqlite::read_table_structure(*catalog_, object);
  if (structure && traits_.integers_as_text) {
    for (StructureColumn& column : structure->columns) {
      // The flag asks for the column to be selected through the dialect's expression, the form
      // read_as_digits looks for later. BIGINT is flagged and VARCHAR(20) is not: a text column
      // may hold digits that are really text, and those must not turn into integers.
      if (converts_integer_text(column.data_type)) column.needs_select_expression = true;
    }
  }
  return structure;
}

Result<std::string> HttpSession::object_definition(const ObjectRef& object) {
  return sqlite::read_object_definition(*catalog_, object);
}

Result<ObjectDependencies> HttpSession::object_dependencies(const ObjectRef& object) {
  return sqlite::read_object_dependencies(*catalog_, object);
}

Result<SchemaModel> HttpSession::schema_model(const std::optional<std::string>& database,
                                              const std::optional<std::string>& /*schema*/) {
  // A missing and an empty name both fall back to the database the session was opened with.
  const std::string db = database && !database->empty() ? *database : info_.database;
  return sqlite::read_schema_model(*catalog_, db);
}

}  // namespace cv::sqlite_http
