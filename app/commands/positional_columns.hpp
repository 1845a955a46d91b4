// The columns an INSERT without a column list writes, in the order its
// values take them, read where the session's server finds the table: what
// the history and the assistant's prompts mask its rows by, so that the two
// give the same text.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine_kind.hpp"

namespace cv {
class EngineSession;
struct PositionalInsert;
}  // namespace cv

namespace cv::app {

// Reads the columns once per table and place for the statements of one run
// (or one prompt), given to masked() in their order; a USE or SET
// search_path among them moves where the next unqualified names are found.
// Not thread-safe; the engine must outlive it.
class PositionalColumns {
 public:
  // `database`: where the statements run (PostgreSQL reads the catalogue
  // there). `search_path`: PostgreSQL's path on the session's connection
  // as SHOW gives it, nullopt for the connection's default; MariaDB and
  // MySQL ask the server for the session connection's database.
  PositionalColumns(EngineSession& engine, std::string database,
                    std::optional<std::string> search_path);

  // `statement` with the literals it writes into credential columns by
  // position masked; their values appended to `values`, since a refusal may
  // echo one (Duplicate entry 'pw').
  std::string masked(std::string_view statement, std::vector<std::string>& values);

  // Where the texts of statements prepared before these statements are
  // found (the session's memory of them): known, and then its text or
  // nullopt where it was built at run time; nullopt where not known.
  void set_prepared_lookup(
      std::function<std::optional<std::optional<std::string>>(std::string_view)> lookup) {
    prepared_lookup_ = std::move(lookup);
  }

  // The search path after the statements given so far (nullopt: the
  // connection's default).
  const std::optional<std::string>& search_path() const { return search_path_; }

 private:
  // The visible columns of the table in order; nullopt where the server
  // does not tell them (no such table, no right to see it).
  std::optional<std::vector<std::string>> read_columns(const PositionalInsert& insert);

  EngineSession& engine_;
  const std::string database_;
  std::optional<std::string> search_path_;
  // MariaDB: the database a USE of the statements moved to.
  std::optional<std::string> used_database_;
  std::map<std::string, std::optional<std::vector<std::string>>> tables_;
  // The texts the statements given so far prepared, by name.
  std::map<std::string, std::optional<std::string>> prepared_;
  std::function<std::optional<std::optional<std::string>>(std::string_view)> prepared_lookup_;
};

// PostgreSQL's search path on the session's connection, read with SHOW,
// which takes no snapshot (an open transaction that has run nothing stays
// unstarted); nullopt where it cannot be read. Only before statements run:
// it ends the open result.
std::optional<std::string> session_search_path(EngineSession& engine);

// Whether `sql`'s statements hold an INSERT by position or change where
// names are found, so that the path is worth reading before they run.
bool needs_session_place(std::string_view sql, Flavor flavor);

}  // namespace cv::app
