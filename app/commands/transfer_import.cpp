// Imports of CSV and JSON files into a table: the preview of a file, and
// the import itself, which reads the file twice: a check pass that tests
// every mapped value against its column and writes nothing, then a write
// pass of multi-row INSERTs in chunks, leaving out the records that failed.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <functional>
#include <utility>

#include <fmt/format.h>

#include "app/commands/cancel_relay.hpp"
#include "app/commands/query_support.hpp"
#include "app/commands/transfer.hpp"
#include "app/state/app_state.hpp"
#include "app/state/command_checks.hpp"
#include "app/state/guards.hpp"
#include "app/state/transfers.hpp"
#include "core/cut_text.hpp"
#include "core/dialect/sql_dialect.hpp"
#include "core/engine/document_store.hpp"
#include "core/engine/engine.hpp"
#include "core/redact.hpp"
#include "core/sql/grid_filter.hpp"
#include "core/sql/multi_insert.hpp"
#include "core/sql/type_names.hpp"
#include "core/transfer/import_check.hpp"
#include "core/transfer/import_reader.hpp"
#include "core/url/percent.hpp"

namespace cv::app {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t kPreviewRecords = 20;
constexpr std::size_t kPreviewRecordBytes = 512u * 1024u;
constexpr std::size_t kKeptProblems = 1000;
constexpr std::uint64_t kCheckStride = 1000;
constexpr std::size_t kMaxStatementRows = 5000;
constexpr std::size_t kDocumentBatch = 500;

const std::string& source_path(const ImportSource& source) {
  if (const auto* csv = std::get_if<ImportSource::Csv>(&source.source)) return csv->path;
  return std::get<ImportSource::Json>(source.source).path;
}

Result<void> check_source_path(const ImportSource& source) {
  const std::string& path = source_path(source);
  if (path.empty() || path.front() != '/') {
    return std::unexpected(AppError::invalid_input("Choose a file with the file dialog."));
  }
  return {};
}

json::Value cells_json(const ImportCells& row) {
  json::Value out = json::Value::array();
  for (const ImportCell& cell : row) out.push(cell ? json::Value(*cell) : json::Value());
  return out;
}

AppError cancelled_error() { return AppError::cancelled("The transfer was cancelled."); }

struct RowProblem {
  std::uint64_t row = 0;
  std::optional<std::string> column;
  std::string message;
};

struct ImportOutcome {
  std::uint64_t rows = 0;
  std::uint64_t skipped = 0;
  std::vector<RowProblem> errors;
  std::uint64_t error_count = 0;
  bool stopped = false;
  std::optional<std::string> message;
  std::vector<std::uint64_t> failed;  // numbers of every failed record, ascending
};

json::Value outcome_json(const ImportOutcome& outcome, SteadyClock::time_point start) {
  json::Value errors = json::Value::array();
  for (const RowProblem& p : outcome.errors) {
    errors.push(json::Value::object({{"row", json::Value(p.row)},
                                     {"column", p.column ? json::Value(*p.column) : json::Value()},
                                     {"message", json::Value(p.message)}}));
  }
  return json::Value::object(
      {{"status", json::Value("done")},
       {"value",
        json::Value::object(
            {{"rows", json::Value(outcome.rows)},
             {"skipped", json::Value(outcome.skipped)},
             {"errors", std::move(errors)},
             {"error_count", json::Value(outcome.error_count)},
             {"stopped", json::Value(outcome.stopped)},
             {"message", outcome.message ? json::Value(*outcome.message) : json::Value()},
             {"duration_ms", json::Value(elapsed_ms(start))}})}});
}

// How MySQL takes a column's value from a file where it reads no text form
// of it: bytes, BIT and geometry columns store the bytes they are given,
// and the exports write those as "\x" and their hex digits (a geometry's
// being the server's own SRID and WKB). Other text goes to a bytes column
// as its own bytes; a BIT column takes "\x" and hex digits or a decimal
// number, a geometry column only "\x" and hex digits (no WKT: the server
// reads that only through a function call).
enum class MysqlBytes : std::uint8_t { none, bytes, bits, geometry };

MysqlBytes mysql_bytes_form(const SqlDialect& dialect, std::string_view data_type) {
  if (dialect.flavor() != Flavor::mysql) return MysqlBytes::none;
  if (is_binary_type(data_type)) return MysqlBytes::bytes;
  static constexpr std::string_view kGeometries[] = {
      "geometry",        "point",        "linestring",         "polygon",       "multipoint",
      "multilinestring", "multipolygon", "geometrycollection", "geomcollection"};
  const std::string base = lower_base_type_name(data_type);
  if (base == "bit") return MysqlBytes::bits;
  const bool geometry = std::find(std::begin(kGeometries), std::end(kGeometries), base) !=
                        std::end(kGeometries);
  return geometry ? MysqlBytes::geometry : MysqlBytes::none;
}

// The bytes a value stands for; none for a BIT or geometry text that is
// none of its forms.
std::optional<std::string> mysql_bytes_of(MysqlBytes form, std::string_view text) {
  if (const std::optional<std::string_view> hex = hex_digits_of(text)) {
    std::string bytes;
    bytes.reserve(hex->size() / 2);
    for (std::size_t i = 0; i < hex->size(); i += 2) {
      bytes.push_back(static_cast<char>(url::hex_digit_value((*hex)[i]) * 16 +
                                        url::hex_digit_value((*hex)[i + 1])));
    }
    return bytes;
  }
  if (form == MysqlBytes::bytes) return std::string(text);
  if (form == MysqlBytes::geometry) return std::nullopt;
  std::uint64_t number = 0;
  const auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (text.empty() || failed != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // Big-endian, as the server reads a BIT value's bytes; it skips the
  // leading zeros and refuses a number wider than the column.
  std::string bytes(8, '\0');
  for (int i = 7; i >= 0; --i, number >>= 8) {
    bytes[static_cast<std::size_t>(i)] = static_cast<char>(number & 0xFF);
  }
  return bytes;
}

// The record's values of the columns that take bytes, as those bytes. A
// BIT or geometry text the check pass let through is always one of its
// forms.
void give_bytes(std::span<const MysqlBytes> forms, InsertRow& row) {
  for (std::size_t i = 0; i < row.size() && i < forms.size(); ++i) {
    if (forms[i] == MysqlBytes::none || !row[i]) continue;
    if (std::optional<std::string> bytes = mysql_bytes_of(forms[i], *row[i])) row[i] = std::move(bytes);
  }
}

// A DuckDB BLOB column reads a text by DuckDB's own escapes (\xFF for a
// byte, any other character itself), in which "\x00ff" is three bytes;
// PostgreSQL's form, "\x" and an even number of hex digits, as the other
// engines' exports write bytes, is given in DuckDB's form instead, each
// byte escaped. Other texts go as they are.
bool duckdb_blob(const SqlDialect& dialect, std::string_view data_type) {
  return dialect.flavor() == Flavor::duckdb && lower_base_type_name(data_type) == "blob";
}

void give_duckdb_bytes(std::string& value) {
  const std::optional<std::string_view> hex = hex_digits_of(value);
  if (!hex) return;
  std::string escaped;
  escaped.reserve(hex->size() * 2);
  for (std::size_t i = 0; i < hex->size(); i += 2) {
    escaped.append("\\x", 2);
    escaped.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>((*hex)[i]))));
    escaped.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>((*hex)[i + 1]))));
  }
  value = std::move(escaped);
}

// The engine whose text values cannot hold U+0000: the PostgreSQL family
// refuses such a parameter, so the check names the record instead.
std::optional<std::string> nul_refused_by(const EngineSession& engine) {
  if (engine.dialect().flavor() == Flavor::postgres) return "PostgreSQL";
  return std::nullopt;
}

// Where an empty CSV field was refused, the option that reads it as NULL.
constexpr std::string_view kEmptyAsNullHint =
    " (to import empty fields as NULL, choose \"Empty fields are NULL\")";

// Whether the empty fields of the source arrive as empty texts.
bool empty_fields_are_texts(const ImportSource& source) {
  const auto* csv = std::get_if<ImportSource::Csv>(&source.source);
  return csv != nullptr && !csv->options.empty_as_null;
}

// Reads every record and tests each mapped cell; writes nothing.
Result<void> check_pass(ImportRows& rows, std::span<const StructureColumn> columns,
                        const SqlDialect& dialect, const std::optional<std::string>& nul_engine,
                        bool hint_empty_as_null, const TransferRegistration& job,
                        ImportOutcome& outcome) {
  std::vector<ImportValueCheck> checks;
  checks.reserve(columns.size());
  std::vector<MysqlBytes> forms;
  // SQLite's ordinary tables take a value of any class in any column: a
  // text in a NUMERIC column stays a text there, as the program's own
  // export of such a table holds it.
  const bool types_enforced = dialect.flavor() != Flavor::sqlite;
  for (const StructureColumn& column : columns) {
    checks.emplace_back(column, nul_engine, types_enforced);
    forms.push_back(mysql_bytes_form(dialect, column.data_type));
  }
  std::uint64_t n = 0;
  for (;;) {
    if (n % kCheckStride == 0) {
      if (job.cancel->load()) return std::unexpected(cancelled_error());
      job.progress->report({0, n, std::nullopt, std::nullopt});
    }
    auto step = rows.next();
    if (!step) return {};
    std::optional<RowProblem> problem;
    if (!*step) {
      problem = RowProblem{n + 1, std::nullopt, step->error().message};
    } else {
      const ImportCells& cells = **step;
      for (std::size_t i = 0; i < cells.size() && i < columns.size(); ++i) {
        std::optional<std::string> text = checks[i](cells[i]);
        if (!text && forms[i] != MysqlBytes::none && cells[i] &&
            !mysql_bytes_of(forms[i], *cells[i])) {
          text = forms[i] == MysqlBytes::bits
                     ? "is no BIT value: write its bytes as \\x and hex digits, or a number."
                     : "is no geometry the import reads: write it as \\x and the hex digits of "
                       "its SRID and WKB, as the exports do.";
        }
        if (text) {
          if (hint_empty_as_null && cells[i] && cells[i]->empty()) *text += kEmptyAsNullHint;
          // The problem shows the file's value, which may hold a secret.
          problem = RowProblem{n + 1, columns[i].name,
                               redact_secrets(mask_echoed_values(fmt::format("{} {}", columns[i].name, *text),
                                                                 std::span(&cells[i], 1)))};
          break;
        }
      }
    }
    if (*step) rows.recycle(std::move(**step));
    ++n;
    if (problem) {
      ++outcome.error_count;
      outcome.failed.push_back(n);
      if (outcome.errors.size() < kKeptProblems) outcome.errors.push_back(std::move(*problem));
    }
  }
}

// A refusal of a statement masked by the values of each of its rows, as
// run_sql masks what a statement's error echoes.
AppError mask_group_values(AppError error, std::span<const InsertRow> rows) {
  for (const InsertRow& row : rows) error = mask_echoed_values(std::move(error), row);
  return error;
}

// The records of the second reading, without those the check pass refused;
// each with its 0-based index in the file.
class SkippingRows {
 public:
  SkippingRows(std::unique_ptr<ImportRows> inner, std::span<const std::uint64_t> skip)
      : inner_(std::move(inner)), skip_(skip) {}

  // Reads past the records before the 0-based `index`.
  void skip_before(std::uint64_t index) {
    while (counter_ < index) {
      if (!inner_->next()) return;
      ++counter_;
    }
  }

  std::optional<std::pair<std::uint64_t, Result<ImportCells>>> next() {
    for (;;) {
      auto step = inner_->next();
      if (!step) return std::nullopt;
      const std::uint64_t k = counter_ + 1;
      while (next_skip_ < skip_.size() && skip_[next_skip_] < k) ++next_skip_;
      const std::uint64_t index = counter_;
      counter_ = k;
      if (next_skip_ < skip_.size() && skip_[next_skip_] == k) continue;
      return std::pair{index, std::move(*step)};
    }
  }

 private:
  std::unique_ptr<ImportRows> inner_;
  std::span<const std::uint64_t> skip_;
  std::size_t next_skip_ = 0;
  std::uint64_t counter_ = 0;
};

struct WriteTarget {
  EngineSession& engine;
  const ObjectRef& object;
  const TableStructure& structure;
  std::span<const StructureColumn> columns;
  const std::vector<std::string>& column_names;
  // "orders is a MyISAM table": a table that keeps what a failed or
  // stopped write wrote (non_transactional_table).
  const std::optional<std::string>& kept_by;
  // The user's statement time-out (0: none), which each write is held to.
  std::uint32_t timeout_secs = 0;
};

// Opens the file's records anew for another reading.
using RowsOpener = std::function<Result<std::unique_ptr<ImportRows>>()>;

// A chunk's refusal masked by the values of its `count` records from the
// 0-based `first` on, read again: the statements took their values, and a
// refusal (Failing row contains (…)) may quote any of them.
AppError mask_chunk_values(AppError error, const RowsOpener& open_rows, std::span<const std::uint64_t> failed,
                           std::uint64_t first, std::uint64_t count) {
  auto reader = open_rows();
  if (!reader) return error;
  SkippingRows rows(std::move(*reader), failed);
  rows.skip_before(first);
  for (std::uint64_t n = 0; n < count; ++n) {
    auto step = rows.next();
    if (!step) break;
    if (step->second) error = mask_echoed_values(std::move(error), *step->second);
  }
  return error;
}

// MySQL's refusals of one value under a strict sql_mode, by error number:
// NULL into NOT NULL (1048), out of range (1264), a bad ENUM or SET member
// (1265), a malformed or truncated date or number (1292, 1366, 1367), too
// long (1406), no geometry (1416). Their SQLSTATEs are not all of class 22
// (1265 is 01000, 1048 23000), and the engine keeps the SQLSTATE in the
// detail, the number in the code.
bool is_mysql_value_refusal(const AppError& error) {
  static constexpr std::string_view kNumbers[] = {"1048", "1264", "1265", "1292",
                                                  "1366", "1367", "1406", "1416"};
  return error.code &&
         std::find(std::begin(kNumbers), std::end(kNumbers), *error.code) != std::end(kNumbers);
}

// A refusal of a value that one record brought: the server's data
// exceptions (SQLSTATE class 22: a malformed array or date, a number out of
// range), and MySQL's own numbers for them.
bool is_value_refusal(const SqlDialect& dialect, const AppError& error) {
  if (error.kind == ErrorKind::cancelled || !error.code) return false;
  if (dialect.flavor() == Flavor::mysql) return is_mysql_value_refusal(error);
  return error.code->size() == 5 && error.code->starts_with("22");
}

// A server's message may quote the whole refused value: a problem keeps
// its head, so that the reply stays small whatever the file holds.
std::string problem_text(std::string text) {
  constexpr std::size_t kProblemBytes = 500;
  if (cut_to_boundary(text, kProblemBytes)) text += kCutMark;
  return text;
}

// A record's value as the INSERT binds it for a column of `data_type`.
ParamValue bound_value(const SqlDialect& dialect, std::string_view data_type,
                       const std::optional<std::string>& value) {
  if (!value) return ParamValue();
  if (std::optional<std::string> dated = dated_input_text(dialect, data_type, *value)) {
    return ParamValue(std::move(*dated));
  }
  if (duckdb_blob(dialect, data_type)) {
    std::string bytes = *value;
    give_duckdb_bytes(bytes);
    return ParamValue(std::move(bytes));
  }
  return ParamValue(*value);
}

// The same for a whole file's records, each column's type read once: a
// type name's reading cost more than the value it decides on.
class ValueBinder {
 public:
  ValueBinder(const SqlDialect& dialect, std::span<const StructureColumn> columns) : flavor_(dialect.flavor()) {
    dated_.reserve(columns.size());
    for (const StructureColumn& column : columns) dated_.push_back(is_dated_type(column.data_type));
  }
  // Takes the value: the record is not read again.
  ParamValue operator()(std::size_t column, std::optional<std::string>& value) const {
    if (!value) return ParamValue();
    if (column < dated_.size() && dated_[column]) {
      if (std::optional<std::string> dated = temporal_input_text(*value, flavor_)) {
        return ParamValue(std::move(*dated));
      }
    }
    return ParamValue(std::move(*value));
  }

 private:
  Flavor flavor_;
  std::vector<std::uint8_t> dated_;  // a byte a column: read for every value
};

// PostgreSQL's explicit casts cut a varchar(n) or bit(n) value to its length
// (in arrays too, and a row cast to the table's type as well), so the casts
// leave the length out. The server's record filling reads each text with
// its column's type and length, as the INSERT's assignment holds it, and
// refuses a value too long (SQLSTATE 22001, 22026) where that would.
bool probes_with_record_filling(const WriteTarget& target) {
  return target.engine.server_info().engine == EngineKind::postgres &&
         target.engine.dialect().flavor() == Flavor::postgres;
}

// Runs one SELECT of values cast to their columns' types (and for
// PostgreSQL one that fills records of the table with them): it writes
// nothing, and fails as the INSERT would for a value the server cannot read.
Result<void> cast_probe(const WriteTarget& target, std::span<const InsertRow> rows,
                        std::optional<std::size_t> only_column) {
  const SqlDialect& dialect = target.engine.dialect();
  const bool filling = probes_with_record_filling(target);
  std::string sql;
  std::vector<ParamValue> params;
  std::string filled;
  std::vector<ParamValue> filled_params;
  for (const InsertRow& row : rows) {
    sql += sql.empty() ? "SELECT " : " UNION ALL SELECT ";
    bool first = true;
    std::string pairs;
    for (std::size_t i = 0; i < row.size() && i < target.columns.size(); ++i) {
      if (only_column && *only_column != i) continue;
      if (!first) sql += ", ";
      first = false;
      params.push_back(bound_value(dialect, target.columns[i].data_type, row[i]));
      sql += dialect.typed_placeholder(params.size(), target.columns[i].data_type);
      if (!filling) continue;
      filled_params.push_back(params.back());
      pairs += fmt::format("{}{}, {}", pairs.empty() ? "" : ", ", dialect.string_literal(target.columns[i].name),
                           dialect.placeholder(filled_params.size()));
    }
    if (!filling) continue;
    filled += fmt::format("{}SELECT json_populate_record(NULL::{}, json_object(ARRAY[{}]::text[])) IS NULL",
                          filled.empty() ? "" : " UNION ALL ", dialect.table_reference(target.object), pairs);
  }
  std::vector<PlannedItem> items;
  items.emplace_back(PlannedStatement{std::move(sql), std::move(params), std::nullopt});
  if (filling) items.emplace_back(PlannedStatement{std::move(filled), std::move(filled_params), std::nullopt});
  return target.engine.apply_changes(target.object.database, planned_source(std::move(items)));
}

// MySQL converts nothing in a SELECT of a bound value as an assignment
// would (a CAST cuts a long text with a warning), so its probe writes the
// records into a temporary copy of the table: the same column types,
// NOT NULL, ENUM members and AUTO_INCREMENT, judged by the same sql_mode.
// The copy lives on the probe's connection only and is dropped by the next
// probe if a refusal left it, so the table itself sees nothing (not even a
// used-up AUTO_INCREMENT number).
constexpr std::string_view kMysqlProbeTable = "cv_import_probe";

Result<void> mysql_insert_probe(const WriteTarget& target, std::span<const InsertRow> rows) {
  const SqlDialect& dialect = target.engine.dialect();
  ObjectRef probe = target.object;
  probe.name = std::string(kMysqlProbeTable);
  const std::string probe_table = dialect.table_reference(probe);
  std::vector<MysqlBytes> forms;
  for (const StructureColumn& column : target.columns) {
    forms.push_back(mysql_bytes_form(dialect, column.data_type));
  }
  std::vector<InsertRow> given(rows.begin(), rows.end());
  for (InsertRow& row : given) give_bytes(forms, row);
  CV_QUERY_ASSIGN(built, build_insert_rows(dialect, probe, target.structure, target.column_names,
                                           given, false));
  std::vector<PlannedItem> items;
  items.emplace_back(PlannedStatement{"DROP TEMPORARY TABLE IF EXISTS " + probe_table, {}, std::nullopt});
  items.emplace_back(PlannedStatement{fmt::format("CREATE TEMPORARY TABLE {} LIKE {}", probe_table,
                                                  dialect.table_reference(target.object)),
                                      {}, std::nullopt});
  items.emplace_back(
      PlannedStatement{std::move(built.sql), to_param_values(built.params), std::nullopt});
  items.emplace_back(PlannedStatement{"DROP TEMPORARY TABLE " + probe_table, {}, std::nullopt});
  return target.engine.apply_changes(target.object.database, planned_source(std::move(items)));
}

// The column a MySQL refusal names ("for column 'c'", "Column 'c' cannot
// be null", "for column `db`.`t`.`c`"); the longest name that fits wins,
// so that a column "ab" is not taken for "b".
std::optional<std::size_t> mysql_refused_column(std::string_view message,
                                                std::span<const StructureColumn> columns) {
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const std::string& name = columns[i].name;
    const bool named = message.find("olumn '" + name + "'") != std::string_view::npos ||
                       message.find(".`" + name + "` at row") != std::string_view::npos ||
                       message.ends_with(".`" + name + "`");
    if (named && (!found || columns[*found].name.size() < name.size())) found = i;
  }
  return found;
}

// A MySQL refusal in the words of the target table: the probe's table name
// and its row number (always 1) dropped.
std::string mysql_refusal_text(const WriteTarget& target, std::string message) {
  const std::string probe = fmt::format("`{}`", kMysqlProbeTable);
  const std::string table = fmt::format("`{}`", target.object.name);
  for (std::size_t at = message.find(probe); at != std::string::npos;
       at = message.find(probe, at + table.size())) {
    message.replace(at, probe.size(), table);
  }
  constexpr std::string_view kAtRow = " at row ";
  if (const std::size_t at = message.rfind(kAtRow); at != std::string::npos &&
      message.find_first_not_of("0123456789", at + kAtRow.size()) == std::string::npos) {
    message.resize(at);
  }
  return message;
}

// The records among the `count` from the 0-based `first` (or to the end of
// the file) that the server
// refuses a value of, each with the column and the server's words: casts of
// a statement's worth of records at once, then of each record of a refused
// group, then of each cell of a refused record. A probe that fails for
// another reason ends the search with its error.
Result<std::vector<RowProblem>> refused_records(const WriteTarget& target, SkippingRows& rows,
                                                std::uint64_t first, std::uint64_t count,
                                                std::size_t per_group,
                                                const std::atomic<bool>& cancel) {
  std::vector<RowProblem> found;
  const SqlDialect& dialect = target.engine.dialect();
  const bool mysql = dialect.flavor() == Flavor::mysql;
  rows.skip_before(first);
  std::vector<InsertRow> group;
  std::vector<std::uint64_t> numbers;
  std::uint64_t read = 0;
  bool ended = false;
  while (read < count && !ended) {
    if (cancel.load()) return std::unexpected(cancelled_error());
    group.clear();
    numbers.clear();
    while (group.size() < per_group && read < count) {
      auto step = rows.next();
      if (!step) {
        ended = true;
        break;
      }
      ++read;
      if (!step->second) continue;  // a record error fails the chunk with its own words
      numbers.push_back(step->first + 1);
      group.push_back(std::move(*step->second));
    }
    if (group.empty()) break;
    if (mysql) {
      // A group may also fail for a key its records repeat among
      // themselves: only a record alone is judged by its values.
      if (group.size() > 1 && mysql_insert_probe(target, group)) continue;
      for (std::size_t r = 0; r < group.size(); ++r) {
        auto row_checked = mysql_insert_probe(target, std::span<const InsertRow>(&group[r], 1));
        if (row_checked) continue;
        row_checked = std::unexpected(mask_echoed_values(std::move(row_checked.error()), group[r]));
        if (!is_value_refusal(dialect, row_checked.error())) {
          return std::unexpected(std::move(row_checked.error()));
        }
        const std::string words = mysql_refusal_text(target, row_checked.error().message);
        RowProblem problem{numbers[r], std::nullopt, problem_text(redact_secrets(words))};
        if (const auto c = mysql_refused_column(words, target.columns)) {
          problem.column = target.columns[*c].name;
          problem.message =
              problem_text(redact_secrets(fmt::format("{}: {}", target.columns[*c].name, words)));
        }
        found.push_back(std::move(problem));
      }
      continue;
    }
    auto checked = cast_probe(target, group, std::nullopt);
    if (checked) continue;
    if (!is_value_refusal(dialect, checked.error())) {
      return std::unexpected(mask_group_values(std::move(checked.error()), group));
    }
    for (std::size_t r = 0; r < group.size(); ++r) {
      const std::span<const InsertRow> one(&group[r], 1);
      auto row_checked = cast_probe(target, one, std::nullopt);
      if (row_checked) continue;
      row_checked = std::unexpected(mask_echoed_values(std::move(row_checked.error()), group[r]));
      if (!is_value_refusal(dialect, row_checked.error())) return std::unexpected(std::move(row_checked.error()));
      RowProblem problem{numbers[r], std::nullopt, problem_text(row_checked.error().message)};
      for (std::size_t c = 0; c < group[r].size() && c < target.columns.size(); ++c) {
        auto cell_checked = cast_probe(target, one, c);
        if (cell_checked) continue;
        cell_checked = std::unexpected(mask_echoed_values(std::move(cell_checked.error()), group[r]));
        if (!is_value_refusal(dialect, cell_checked.error())) return std::unexpected(std::move(cell_checked.error()));
        problem.column = target.columns[c].name;
        problem.message = problem_text(redact_secrets(
            fmt::format("{}: {}", target.columns[c].name, cell_checked.error().message)));
        break;
      }
      found.push_back(std::move(problem));
    }
  }
  return found;
}

// Adds problems found while writing to those of the check pass, keeping
// both lists in file order.
void add_problems(std::vector<RowProblem> found, ImportOutcome& outcome) {
  for (RowProblem& problem : found) {
    ++outcome.error_count;
    outcome.failed.insert(
        std::lower_bound(outcome.failed.begin(), outcome.failed.end(), problem.row), problem.row);
    auto& kept = outcome.errors;
    const auto at = std::upper_bound(kept.begin(), kept.end(), problem.row,
                                     [](std::uint64_t row, const RowProblem& p) { return row < p.row; });
    if (kept.size() < kKeptProblems) {
      kept.insert(at, std::move(problem));
    } else if (at != kept.end()) {
      kept.insert(at, std::move(problem));
      kept.pop_back();
    }
  }
}

std::size_t statement_rows(const SqlDialect& dialect, std::uint32_t batch_rows,
                           std::size_t column_count) {
  const std::size_t wanted =
      batch_rows == 0 ? 1 : std::min<std::size_t>(batch_rows, kMaxStatementRows);
  const std::size_t by_parameters = dialect.max_parameters() / std::max<std::size_t>(column_count, 1);
  return std::max<std::size_t>(1, std::min({wanted, dialect.max_insert_rows(), by_parameters}));
}

bool rows_fit(std::span<const InsertRow> rows, std::size_t width) {
  return std::all_of(rows.begin(), rows.end(), [&](const InsertRow& row) { return row.size() == width; });
}

// A batch the time-out stopped while it waited on a lock: what another
// session holds is a row of the table written, or that table. `kept`: the
// table cannot roll back, and the import says itself what stays.
AppError lock_wait_named(const SqlDialect& dialect, const ObjectRef& table, AppError error,
                         std::uint32_t timeout_secs, bool kept) {
  if (error.kind != ErrorKind::timeout || timeout_secs == 0) return error;
  const bool held =
      dialect.flavor() == Flavor::postgres
          ? error.code == "55P03"
          : dialect.flavor() == Flavor::mysql &&
                error.message.starts_with(fmt::format(
                    "The statement waited longer than {} s for a table or row another session holds", timeout_secs));
  if (!held) return error;
  error.message = fmt::format(
      "The statement waited longer than {} s for a row of the table {}, or for the table itself, which another "
      "session holds, and was stopped{}",
      timeout_secs, dialect.qualified_name(table), kept ? "." : "; nothing of this batch was saved.");
  return error;
}

// Writes the records that passed in chunks of `commit_rows` records (one
// apply_changes each, so one transaction where the engine has them). A
// chunk that the server fails for a value is searched for the records it
// refuses: they are reported by number and column, and with skip_invalid
// left out of the chunk, which is written again without them.
Result<void> write_pass(const WriteTarget& target, const RowsOpener& open_rows,
                        const ImportOptions& options, const TransferRegistration& job,
                        ImportOutcome& outcome) {
  std::optional<SkippingRows> reading;
  // Opens the records from the 0-based `first` on, without those failed so far.
  const auto open_from = [&](std::uint64_t first) -> Result<void> {
    reading.reset();
    CV_QUERY_ASSIGN(reader, open_rows());
    reading.emplace(std::move(reader), outcome.failed);
    reading->skip_before(first);
    return {};
  };
  CV_TRY(open_from(0));
  const SqlDialect& dialect = target.engine.dialect();
  std::vector<MysqlBytes> byte_forms;
  for (const StructureColumn& column : target.columns) {
    byte_forms.push_back(mysql_bytes_form(dialect, column.data_type));
  }
  // Most tables have no column whose text stands for bytes: their rows are
  // not walked for it.
  const bool gives_bytes = std::any_of(byte_forms.begin(), byte_forms.end(),
                                       [](MysqlBytes form) { return form != MysqlBytes::none; });
  std::vector<std::size_t> duckdb_bytes;
  for (std::size_t i = 0; i < target.columns.size(); ++i) {
    if (duckdb_blob(dialect, target.columns[i].data_type)) duckdb_bytes.push_back(i);
  }
  const ValueBinder bind(dialect, target.columns);
  const bool reuses_statements = dialect.flavor() != Flavor::sqlite;
  // A table that cannot roll back keeps what each statement wrote, and in a
  // statement of several rows the server stores a bad value after the first
  // row cut to fit, warning only: one row a statement there, so that each
  // refusal is its row's own and the rows before it are known to be written.
  const std::size_t per_statement =
      target.kept_by ? 1 : statement_rows(dialect, options.batch_rows, target.column_names.size());
  const std::uint64_t chunk_limit = options.commit_rows == 0
                                        ? std::numeric_limits<std::uint64_t>::max()
                                        : std::uint64_t{options.commit_rows};
  std::optional<std::pair<std::uint64_t, Result<ImportCells>>> ahead;
  bool file_ended = false;
  auto look_ahead = [&] {
    if (!ahead && !file_ended) {
      ahead = reading->next();
      if (!ahead) file_ended = true;
    }
    return ahead.has_value();
  };
  std::uint64_t committed = 0;
  std::vector<InsertRow> batch;
  std::optional<std::string> last_sql;
  std::size_t last_rows = 0;
  // The last statement handed out, which is the one a refusal is of: its
  // first record and the chunk's records written before it.
  std::uint64_t statement_first = 0;
  std::uint64_t written_before = 0;
  while (look_ahead()) {
    const std::uint64_t chunk_first = ahead->first;
    std::uint64_t taken = 0;
    const PlannedSource statements = [&]() -> std::optional<PlannedItem> {
      if (taken >= chunk_limit || !look_ahead()) return std::nullopt;
      if (job.cancel->load()) return PlannedItem(std::unexpected(cancelled_error()));
      const std::uint64_t n = std::min<std::uint64_t>(chunk_limit - taken, per_statement);
      const std::uint64_t first = ahead->first + 1;
      statement_first = ahead->first;
      written_before = taken;
      batch.clear();
      while (batch.size() < n && look_ahead()) {
        auto record = std::move(ahead->second);
        ahead.reset();
        if (!record) return PlannedItem(std::unexpected(std::move(record.error())));
        batch.push_back(std::move(*record));
      }
      taken += batch.size();
      job.progress->report({committed + taken, 0, std::nullopt, std::nullopt});
      if (gives_bytes) {
        for (InsertRow& row : batch) give_bytes(byte_forms, row);
      }
      for (InsertRow& row : batch) {
        for (const std::size_t i : duckdb_bytes) {
          if (i < row.size() && row[i]) give_duckdb_bytes(*row[i]);
        }
      }
      // A statement of as many rows as the one before has the same text:
      // only its values are new, bound in the builder's order. SQLite's
      // placeholders say the class each value goes in as (the text "5x"
      // after the number 5 would be cast to a number), so its statements are
      // built for each batch.
      if (reuses_statements && last_sql && last_rows == batch.size() &&
          rows_fit(batch, target.column_names.size())) {
        PlannedStatement statement{*last_sql, {}, std::nullopt};
        statement.params.reserve(batch.size() * target.column_names.size());
        for (InsertRow& row : batch) {
          for (std::size_t i = 0; i < row.size(); ++i) statement.params.push_back(bind(i, row[i]));
        }
        return PlannedItem(std::move(statement));
      }
      auto built = build_insert_rows(dialect, target.object, target.structure, target.column_names,
                                     batch, false);
      if (!built) {
        AppError error = std::move(built.error());
        error.message = fmt::format("Rows from {}: {}", first, error.message);
        return PlannedItem(std::unexpected(std::move(error)));
      }
      last_sql = built->sql;
      last_rows = batch.size();
      return PlannedItem(PlannedStatement{std::move(built->sql), to_param_values(built->params),
                                          std::nullopt});
    };
    auto applied = target.engine.apply_changes_within(target.object.database, statements, target.timeout_secs);
    if (!applied) {
      // What the statements before the failed one wrote stays in such a
      // table: counted, and never written again.
      const std::uint64_t resume_at = target.kept_by ? statement_first : chunk_first;
      if (target.kept_by) {
        committed += written_before;
        outcome.rows = committed;
      }
      AppError error = job.cancel->load()
                           ? cancelled_error()
                           : lock_wait_named(dialect, target.object,
                                             mask_chunk_values(std::move(applied.error()), open_rows, outcome.failed,
                                                               chunk_first, taken),
                                             target.timeout_secs, target.kept_by.has_value());
      // Said after whatever the reply says of the stop or the refusal.
      const std::string kept =
          target.kept_by ? fmt::format(" {}, which cannot roll back: the rows written before this stay in it.",
                                       *target.kept_by)
                         : std::string();
      if (is_value_refusal(dialect, error)) {
        Result<std::vector<RowProblem>> found = std::vector<RowProblem>{};
        if (auto reader = open_rows()) {
          SkippingRows again(std::move(*reader), outcome.failed);
          // Searched to the end of the file, so that the reply counts every
          // refused record and a rewritten chunk meets none of them.
          found = refused_records(target, again, resume_at,
                                  std::numeric_limits<std::uint64_t>::max(), per_statement,
                                  *job.cancel);
        }
        if (!found && found.error().kind == ErrorKind::cancelled) error = std::move(found.error());
        if (found && !found->empty()) {
          const RowProblem first = found->front();
          const std::size_t count = found->size();
          add_problems(std::move(*found), outcome);
          if (options.skip_invalid) {
            outcome.skipped += count;
            ahead.reset();
            file_ended = false;
            last_sql.reset();
            CV_TRY(open_from(resume_at));
            continue;
          }
          outcome.stopped = true;
          if (committed == 0) {
            outcome.message = target.kept_by ? fmt::format("Row {}: {}{}", first.row, first.message, kept)
                                             : std::string(nothing_imported_message());
          } else {
            outcome.message = fmt::format("Row {}: {} {} rows were committed before this.{}",
                                          first.row, first.message, committed, kept);
          }
          return {};
        }
      }
      // A statement stopped while it ran (its answer never came) may have
      // been saved all the same; a refused one saved nothing.
      const std::uint64_t in_flight = taken - written_before;
      const std::string stays =
          target.kept_by && in_flight > 0 && !is_value_refusal(dialect, error)
              ? fmt::format(" {}, which cannot roll back: the rows written before this stay in it, and the {} {} of "
                            "the statement in flight when it was stopped may have been saved too.",
                            *target.kept_by, in_flight, in_flight == 1 ? "row" : "rows")
              : kept;
      if (committed == 0 && error.kind != ErrorKind::cancelled) {
        error.message += stays;
        return std::unexpected(error);
      }
      outcome.stopped = true;
      outcome.message = fmt::format("{} {} rows were committed before this.{}", error.message, committed, stays);
      return {};
    }
    committed += taken;
    outcome.rows = committed;
  }
  return {};
}

// Writes the records that passed in batches of at most 500, each one call of
// the store; batches written before a failure stay written.
Result<void> document_pass(DocumentStore& store, const ObjectRef& object,
                           std::span<const ImportColumn> columns, SkippingRows& rows,
                           const TransferRegistration& job, ImportOutcome& outcome) {
  std::vector<ImportRow> batch;
  bool ended = false;
  while (!ended) {
    if (job.cancel->load()) return std::unexpected(cancelled_error());
    batch.clear();
    while (batch.size() < kDocumentBatch) {
      auto step = rows.next();
      if (!step) {
        ended = true;
        break;
      }
      if (!step->second) return std::unexpected(std::move(step->second.error()));
      batch.push_back(std::move(*step->second));
    }
    if (batch.empty()) return {};
    auto written = store.import_rows(object, columns, batch);
    if (!written) {
      AppError error = job.cancel->load()
                           ? cancelled_error()
                           : mask_group_values(std::move(written.error()), batch);
      if (outcome.rows == 0 && error.kind != ErrorKind::cancelled) return std::unexpected(error);
      outcome.stopped = true;
      outcome.message =
          fmt::format("{} {} documents were written before this.", error.message, outcome.rows);
      return {};
    }
    outcome.rows += *written;
    job.progress->report({outcome.rows, 0, std::nullopt, std::nullopt});
  }
  return {};
}

Result<json::Value> run_import(AppState& state, SessionLease& lease, const ObjectRef& object,
                               const ImportSource& source, std::span<const ColumnMapping> mapping,
                               std::span<const MappingSource> fields, const ImportOptions& options,
                               const TransferRegistration& job, const std::optional<std::string>& kept_by,
                               std::uint32_t timeout_secs) {
  const auto start = SteadyClock::now();
  if (mapping.empty()) return std::unexpected(AppError::invalid_input("Map at least one column."));
  // Reading the table's structure may already wait on the server (a lock
  // on the table), and so may the writes on rows another connection holds:
  // a stop reaches the job's every wait.
  const CancelRelay relay(lease.engine(), job.cancel);
  CV_QUERY_ASSIGN(settings, state.load_settings());
  auto read = [&] {
    // The look ends at the statement time-out, as the writes do.
    const ReadTimeoutScope within(effective_timeout_secs(settings));
    return get_table_structure(state, *lease, object);
  }();
  if (!read) {
    if (job.cancel->load()) return std::unexpected(cancelled_error());
    return std::unexpected(
        held_table_read_error(lease.engine(), object, std::move(read.error()), effective_timeout_secs(settings)));
  }
  auto structure = std::move(*read);
  if (structure->object.kind != ObjectKind::table) {
    return std::unexpected(AppError::invalid_input("Rows can only be imported into tables."));
  }
  EngineSession& engine = lease.engine();
  DocumentStore* documents = engine.documents();
  std::vector<StructureColumn> columns;
  std::vector<std::string> names;
  for (const ColumnMapping& entry : mapping) {
    const auto& all = structure->columns;
    const auto found = std::find_if(all.begin(), all.end(),
                                    [&](const StructureColumn& c) { return c.name == entry.column; });
    StructureColumn column;
    if (found != all.end()) {
      column = *found;
    } else if (documents != nullptr) {
      // A field no sampled document shows: any value fits it.
      column.name = entry.column;
    } else {
      return std::unexpected(
          AppError::invalid_input(fmt::format("Unknown column `{}`.", entry.column)));
    }
    if (!importable_from_text(engine.dialect(), column)) {
      return std::unexpected(AppError::invalid_input(fmt::format(
          "Column `{}` ({}) cannot be imported from text.", column.name, column.data_type)));
    }
    names.push_back(column.name);
    columns.push_back(std::move(column));
  }

  // A column of JSON documents takes a member's document itself, a string
  // with its quotes, as the exports write it and other readers read it; a
  // SQLite column that keeps any class takes a JSON number as a number.
  const bool sqlite = engine.dialect().flavor() == Flavor::sqlite;
  std::vector<JsonMemberText> member_texts;
  for (const StructureColumn& column : columns) {
    JsonMemberText how = JsonMemberText::value;
    if (is_json_type(column.data_type)) {
      how = JsonMemberText::document;
    } else if (sqlite && sqlite_keeps_any_class(column.data_type)) {
      how = JsonMemberText::classed;
    }
    member_texts.push_back(how);
  }
  ImportOutcome outcome;
  {
    CV_QUERY_ASSIGN(rows, open_import_rows(source, fields, member_texts));
    CV_TRY(check_pass(*rows, columns, engine.dialect(), nul_refused_by(engine),
                      empty_fields_are_texts(source), job, outcome));
  }
  if (outcome.error_count > 0 && !options.skip_invalid) {
    outcome.stopped = true;
    outcome.message = std::string(nothing_imported_message());
    return outcome_json(outcome, start);
  }
  outcome.skipped = outcome.failed.size();
  RunningStatement running(*lease);
  if (documents != nullptr) {
    CV_QUERY_ASSIGN(reader, open_import_rows(source, fields, member_texts));
    SkippingRows rows(std::move(reader), outcome.failed);
    std::vector<ImportColumn> fields;
    for (const StructureColumn& c : columns) fields.push_back({c.name, c.data_type});
    if (auto written = document_pass(*documents, object, fields, rows, job, outcome); !written) {
      return std::unexpected(running.failure(std::move(written.error())));
    }
    return outcome_json(outcome, start);
  }
  const WriteTarget target{engine, object, *structure, columns, names, kept_by, timeout_secs};
  const RowsOpener open_rows = [&] { return open_import_rows(source, fields, member_texts); };
  if (auto written = write_pass(target, open_rows, options, job, outcome); !written) {
    return std::unexpected(running.failure(std::move(written.error())));
  }
  return outcome_json(outcome, start);
}

}  // namespace

bool importable_from_text(const SqlDialect& dialect, const StructureColumn& column) {
  if (column.editable) return true;
  // A bytea column is no grid edit, but PostgreSQL reads its text forms
  // ("\x" and hex, as the exports write it) itself; MySQL's bytes, bits
  // and geometries are given their bytes (see mysql_bytes_form). DuckDB
  // reads bytes (give_duckdb_bytes) and its lists, arrays, structs and maps
  // from their own text, as the exports write them; a UNION's text may go
  // to another member. A computed column takes nothing.
  if (column.generated) return false;
  if (dialect.flavor() == Flavor::duckdb) {
    const std::string_view type = column.data_type;
    return !type.starts_with("UNION") &&
           (duckdb_blob(dialect, type) || type.ends_with("]") || type.starts_with("STRUCT") ||
            type.starts_with("MAP"));
  }
  return (column.data_type == "bytea" && dialect.flavor() == Flavor::postgres) ||
         mysql_bytes_form(dialect, column.data_type) != MysqlBytes::none;
}

Result<json::Value> import_preview(const ImportSource& source) {
  CV_TRY(check_source_path(source));
  // The preview's cells are cut as the editor's grid cuts a cell, and a
  // record keeps at most kPreviewRecordBytes, so that a reply stays a few
  // MiB whatever the file holds.
  CV_QUERY_ASSIGN(preview, run_stoppable_file_work([source](const StopFlag& stop) {
                    return read_import_preview(source, kPreviewRecords,
                                               CellLimits{}.max_text_bytes, kPreviewRecordBytes,
                                               &stop);
                  }));
  json::Value headers = json::Value::array();
  for (const std::string& header : preview.headers) headers.push(json::Value(header));
  json::Value rows = json::Value::array();
  for (const ImportCells& row : preview.rows) rows.push(cells_json(row));
  return json::Value::object({{"headers", std::move(headers)}, {"rows", std::move(rows)}});
}

Result<json::Value> import_data(AppState& state, const std::string& session_id,
                                const ObjectRef& object, const ImportSource& source,
                                const std::vector<ColumnMapping>& mapping,
                                const std::optional<ImportOptions>& options,
                                const std::string& job_id,
                                const std::optional<Confirmation>& confirmation) {
  CV_TRY(check_source_path(source));
  CV_QUERY_ASSIGN(lease, state.get_session(session_id));
  CV_QUERY_ASSIGN(inputs, load_guard_inputs(state, lease->connection_id()));
  const auto& [connection, settings] = inputs;
  WriteCheck check;
  check.writes = true;
  CV_QUERY_ASSIGN(guard, require_write_confirmation(connection, settings, check, confirmation));
  if (!guard.proceed()) {
    CV_QUERY_ASSIGN(reply, needs_confirmation_reply(*guard.needs_confirmation));
    return json::parse(reply.text);
  }
  std::vector<MappingSource> fields;
  fields.reserve(mapping.size());
  for (const ColumnMapping& entry : mapping) {
    CV_QUERY_ASSIGN(field, bind_mapping_source(entry));
    fields.push_back(std::move(field));
  }

  // The job is there before the look at the table waits on the server, so
  // that a cancel ends that wait too; its stop words follow the look.
  const auto stop_leaves = [&](const std::optional<std::string>& kept_by) {
    return import_stop_leaves(lease.engine().documents() != nullptr, options.value_or(ImportOptions{}).commit_rows,
                              lease.engine().dialect().flavor(), kept_by);
  };
  CV_QUERY_ASSIGN(job, state.transfers().register_transfer(job_id, fmt::format("An import into {}", object.name),
                                                           stop_leaves(std::nullopt), "import"));
  TransferFinish finish(state.transfers(), job_id);
  const std::uint32_t timeout_secs = effective_timeout_secs(settings);
  auto looked = read_for_user(lease.engine(), timeout_secs, job.cancel,
                              [&] { return non_transactional_table(lease.engine(), object); });
  if (!looked) return std::unexpected(job.cancel->load() ? cancelled_error() : std::move(looked.error()));
  const std::optional<std::string> kept_by = std::move(*looked);
  if (kept_by) state.transfers().note_left(job_id, stop_leaves(kept_by));
  return run_import(state, lease, object, source, mapping, fields, options.value_or(ImportOptions{}), job, kept_by,
                    timeout_secs);
}

}  // namespace cv::app
