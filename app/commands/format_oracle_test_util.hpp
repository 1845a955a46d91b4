// The judge of the format tests: one statement runs as written on one
// session and as formatted on another, each in a scratch place of its own,
// and both must end the same way (error or not, affected rows, column
// names, rows).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/engine/engine.hpp"
#include "core/sql/pretty.hpp"
#include "core/text.hpp"

namespace cv::app::testing {

inline std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// How closely two results must agree besides error or not. The column
// names always count: the MySQL family and SQLite name an unaliased
// expression after its spelling, and a client (or a procedure reading a
// cursor) finds a column by that name.
enum class RowOrder : std::uint8_t {
  // The rows in order: the text sorts them, or their order is what it tests.
  kept,
  // The rows in any order: a suite written by others leaves ties in its
  // ORDER BY.
  any,
};

// How a statement ended, as far as it may not depend on its layout: the
// error's kind and code, or the affected rows, the column names and the rows.
struct Ending {
  bool ok = false;
  ErrorKind kind = ErrorKind::internal;
  std::optional<std::string> code;
  std::string message;
  std::optional<std::uint64_t> affected;
  std::vector<std::string> columns;
  std::vector<CellRow> rows;

  bool same_as(const Ending& other, RowOrder order = RowOrder::kept) const {
    if (ok != other.ok) return false;
    if (!ok) return kind == other.kind && code == other.code;
    if (affected != other.affected || columns != other.columns || rows.size() != other.rows.size()) return false;
    if (order == RowOrder::kept) return rows == other.rows;
    return std::is_permutation(rows.begin(), rows.end(), other.rows.begin());
  }
  std::string said() const {
    if (!ok) return fmt::format("failed ({}): {}", code.value_or("no code"), message);
    std::string first_row;
    if (!rows.empty()) {
      for (const Cell& cell : rows.front()) first_row += " [" + cell_display_text(cell).value_or("NULL") + "]";
    }
    std::string names;
    for (const std::string& column : columns) names += " [" + column + "]";
    return fmt::format("ran: {} affected, columns:{}, {} rows, first:{}", affected ? std::to_string(*affected) : "-",
                       names, rows.size(), first_row);
  }
};

inline Ending ending_of(const Result<StatementResult>& result) {
  Ending e;
  if (!result) {
    e.kind = result.error().kind;
    e.code = result.error().code;
    e.message = result.error().message;
    return e;
  }
  e.ok = true;
  e.affected = result->affected_rows;
  if (result->page) {
    for (const ColumnMeta& column : result->page->columns) e.columns.push_back(column.name);
    e.rows = result->page->rows;
  }
  return e;
}

// Two sessions, one for each form of the text.
struct SessionPair {
  EngineSession& written;
  EngineSession& formatted;
  std::uint32_t timeout_secs = 60;
};

// Runs `text` as written and as formatted for `flavor`; a difference fails
// the test with both texts and both endings, which is all a rerun by hand
// needs. Returns both endings.
inline std::pair<Ending, Ending> expect_alike(const SessionPair& pair, std::string_view text, Flavor flavor,
                                              RowOrder order = RowOrder::kept,
                                              std::string_view where = {}) {
  const std::string pretty = pretty_print_sql(text, flavor);
  Ending before = ending_of(pair.written.execute(text, {}, 500, pair.timeout_secs));
  Ending after = ending_of(pair.formatted.execute(pretty, {}, 500, pair.timeout_secs));
  EXPECT_TRUE(before.same_as(after, order))
      << where << "\nas written: " << before.said() << "\nformatted: " << after.said() << "\n--- written\n"
      << text << "\n--- formatted\n"
      << pretty;
  return {std::move(before), std::move(after)};
}

// Two sessions of the test services' PostgreSQL, each with a scratch schema
// of its own (`label` and the process id name it) as its search path; the
// schemas are dropped at the end. Empty when the sessions do not open.
class PgScratchPair {
 public:
  PgScratchPair(const EngineFactory& factory, const ConnectRequest& request, std::string_view label) {
    for (std::string_view side : {"written", "formatted"}) {
      auto session = factory.connect(request);
      if (!session) {
        ADD_FAILURE() << session.error().message;
        return;
      }
      const std::string schema = fmt::format("cvt_{}_{}_{}", label, side, ::getpid());
      for (const std::string& sql : {fmt::format("DROP SCHEMA IF EXISTS {} CASCADE", schema),
                                     fmt::format("CREATE SCHEMA {}", schema),
                                     fmt::format("SET search_path TO {}", schema)}) {
        auto done = (*session)->execute(sql, {}, 1, 0);
        if (!done) {
          ADD_FAILURE() << sql << ": " << done.error().message;
          return;
        }
      }
      sessions_.push_back({std::move(*session), schema});
    }
  }
  ~PgScratchPair() {
    for (auto& [session, schema] : sessions_) {
      (void)session->execute(fmt::format("DROP SCHEMA IF EXISTS {} CASCADE", schema), {}, 1, 0);
      (void)session->close();
    }
  }
  PgScratchPair(const PgScratchPair&) = delete;
  PgScratchPair& operator=(const PgScratchPair&) = delete;

  bool ready() const { return sessions_.size() == 2; }
  EngineSession& written() { return *sessions_[0].first; }
  EngineSession& formatted() { return *sessions_[1].first; }

 private:
  std::vector<std::pair<std::shared_ptr<EngineSession>, std::string>> sessions_;
};

}  // namespace cv::app::testing
