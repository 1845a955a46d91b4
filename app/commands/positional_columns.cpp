/*
 * Finds which columns an INSERT without a column list fills, so that credential values can be
 * masked by position. masked() first updates the tracked place (PostgreSQL's search path or the
 * database of a MySQL USE), then either resolves a prepared statement's run to its text, or notes
 * a newly prepared text and masks the statement itself. The masking helpers get a callback that
 * reaches read_columns() once per place and written table name. Place, column cache and prepared
 * texts carry over between calls, so statements must come in script order. The free functions
 * serve the step before a run: whether the path matters, and what it is.
 */
#include "app/commands/positional_columns.hpp"

#include <fmt/format.h>

#include "app/commands/query_support.hpp"
#include "core/cell.hpp"
#include "core/dialect/sql_dialect.hpp"
#include "core/engine/engine.hpp"
#include "core/json/writer.hpp"
#include "core/positional_insert.hpp"
#include "core/redact_statements.hpp"
#include "core/sql/classify.hpp"
#include "core/sql/split_statements.hpp"
#include "core/statement_lexing.hpp"
#include "core/text.hpp"

namespace cv::app {
namespace {

using namespace statement_lexing;

// Compares the whole word at p, ignoring case; callers pass `upper` in capitals.
bool is_word(std::string_view s, std::size_t p, std::string_view upper) {
  return sql_text::iequals(word_at(s, p), upper);
}

// What is left of `s` from p, its blanks, comments and a closing ";" cut.
std::string_view rest_of(std::string_view s, std::size_t p) {
  std::size_t end = s.size();
  while (end > p && (is_blank(s[end - 1]) || s[end - 1] == ';')) --end;
  // A p at or past the end gives an empty view, so substr never sees a start beyond the text.
  return p < end ? s.substr(p, end - p) : std::string_view();
}

// The database `USE db` moves the session to, or nullopt.
std::optional<std::string> used_database(std::string_view statement) {
  const std::size_t p = gap(statement, 0);
  if (!is_word(statement, p, "USE")) return std::nullopt;
  const std::vector<std::string> parts =
      written_name_parts(rest_of(statement, gap(statement, p + 3)), Flavor::mysql);
  // A dotted or empty name is not taken as a move, so the caller keeps the database it already
  // tracks.
  if (parts.size() != 1 || parts.front().empty()) return std::nullopt;
  return parts.front();
}

// The path `SET [SESSION | LOCAL] search_path {TO | =} ...` or `RESET
// search_path` gives (nullopt inside: the default); nullopt where the
// statement sets no path.
std::optional<std::optional<std::string>> set_search_path(std::string_view statement) {
  std::size_t p = gap(statement, 0);
  const bool reset = is_word(statement, p, "RESET");
  if (!reset && !is_word(statement, p, "SET")) return std::nullopt;
  // Steps over whichever word matched, SET or RESET, by its own length.
  p = gap(statement, p + word_at(statement, p).size());
  if (is_word(statement, p, "SESSION") || is_word(statement, p, "LOCAL"))
    p = gap(statement, p + word_at(statement, p).size());
  if (!is_word(statement, p, "SEARCH_PATH")) return std::nullopt;
  // 11 is the length of SEARCH_PATH.
  p = gap(statement, p + 11);
  // The empty inner optional converts to an engaged outer one: "the path is set, to the default".
  // Returning std::nullopt here would instead say that the statement leaves the path alone.
  if (reset) return std::optional<std::string>();
  if (is_word(statement, p, "TO")) {
    p = gap(statement, p + 2);
  } else if (p < statement.size() && statement[p] == '=') {
    p = gap(statement, p + 1);
  } else {
    return std::nullopt;
  }
  const std::string_view path = rest_of(statement, p);
  // Only a bare DEFAULT as the whole value means the default; `SET search_path TO a, b;` yields
  // the text `a, b`, still unsplit.
  if (path.empty() || sql_text::iequals(path, "DEFAULT")) return std::optional<std::string>();
  return std::optional<std::string>(std::string(path));
}

// The schemas of a search path as a JSON array, in its order, each name
// read as the server reads it ('$user' kept for the server to resolve).
std::string path_schemas(std::string_view path) {
  // Builds the array by hand: `"$user", public` becomes `["$user","public"]`. Order matters, since
  // the lookup takes the first schema that has the table.
  std::string out = "[";
  std::size_t begin = 0;
  bool quoted = false;
  // Runs one step past the end, so that the last item, which no comma follows, is closed too.
  for (std::size_t k = 0; k <= path.size(); ++k) {
    // A doubled quote inside a name flips the flag twice and so leaves it as it was.
    if (k < path.size() && (path[k] == '"' || path[k] == '\'')) quoted = !quoted;
    // A comma inside quotes belongs to the name and does not end the item.
    if (k < path.size() && (quoted || path[k] != ',')) continue;
    std::string_view item = path.substr(begin, k - begin);
    begin = k + 1;
    // SET's list may quote a name as a string: 's8'.
    while (!item.empty() && is_blank(item.front())) item.remove_prefix(1);
    while (!item.empty() && is_blank(item.back())) item.remove_suffix(1);
    std::string name;
    // The length check keeps a lone quote character from counting as both the opening and the
    // closing one.
    if (item.size() >= 2 && item.front() == '\'' && item.back() == '\'') {
      name = std::string(item.substr(1, item.size() - 2));
    } else {
      const std::vector<std::string> parts = written_name_parts(item, Flavor::postgres);
      // An item that does not read as exactly one name is left out; the others keep their order.
      if (parts.size() != 1) continue;
      name = parts.front();
    }
    if (name.empty()) continue;
    if (out.size() > 1) out += ',';
    json::append_quoted(out, name);
  }
  return out + "]";
}

// Gives the first cell of each row, or nullopt for a failed read, no rows or a single unreadable
// name. Skipping a bad row would shift the rest: with the second of three names dropped, the third
// value would be matched to no column at all.
std::optional<std::vector<std::string>> first_cells(Result<ResultPage> page) {
  if (!page || page->rows.empty()) return std::nullopt;
  std::vector<std::string> out;
  for (const CellRow& row : page->rows) {
    if (row.empty()) return std::nullopt;
    std::optional<std::string> name = cell_display_text(row.front());
    if (!name) return std::nullopt;
    out.push_back(std::move(*name));
  }
  return out;
}

// The name of the prepared statement `statement` runs, as the session keys
// it: MariaDB's as the classifier reads it, PostgreSQL's folded to lower
// case (`name` as written).
std::string prepared_name(std::string_view statement, std::string_view name, Flavor flavor) {
  // Both the storing of a prepared text and its later lookup build their key here; a change to one
  // spelling rule must hold for both, or runs no longer find their text.
  if (flavor == Flavor::mysql) return prepared_change(statement, flavor).name;
  std::string out(name);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

}  // namespace

PositionalColumns::PositionalColumns(EngineSession& engine, std::string database,
                                     std::optional<std::string> search_path)
    : engine_(engine), database_(std::move(database)), search_path_(std::move(search_path)) {}

// The place is updated before anything is looked up, so a table name is resolved where this
// statement leaves the session. `values` is handed on to the masking helpers.
std::string PositionalColumns::masked(std::string_view statement,
                                      std::vector<std::string>& values) {
  const Flavor flavor = engine_.dialect().flavor();
  if (flavor == Flavor::postgres) {
    if (std::optional<std::optional<std::string>> path = set_search_path(statement))
      search_path_ = std::move(*path);
  } else if (flavor == Flavor::mysql) {
    if (std::optional<std::string> used = used_database(statement))
      used_database_ = std::move(used);
  }
  // Called by the masking helpers only when they need a table's columns, so statements without
  // such an INSERT cost no query here.
  const auto columns_of = [&](const PositionalInsert& insert) {
    const std::string place =
        flavor == Flavor::postgres ? search_path_.value_or("") : used_database_.value_or("");
    // The separator keeps place and table apart: without it, place `ab` with table `c` and place
    // `a` with table `bc` would share the key `abc`. The new entry starts as nullopt, and a failed
    // read stays cached as such, so an unknown table is asked for once.
    auto [found, added] = tables_.try_emplace(place + '\x1f' + std::string(insert.table));
    if (added) found->second = read_columns(insert);
    return found->second;
  };
  // A prepared statement's arguments are masked by where its text puts them.
  if (const std::optional<PreparedRun> run = prepared_run(statement)) {
    const std::string name = prepared_name(statement, run->name, flavor);
    std::optional<std::string> text;
    // Texts prepared by the statements given here win over the session's older memory of the same
    // name. `text` ends up nullopt both for an unknown name and for a text built at run time.
    if (const auto found = prepared_.find(name); found != prepared_.end()) {
      text = found->second;
    } else if (prepared_lookup_) {
      if (std::optional<std::optional<std::string>> remembered = prepared_lookup_(name))
        text = std::move(*remembered);
    }
    return mask_prepared_arguments(statement, *run, text, columns_of, values);
  }
  if (flavor == Flavor::postgres) {
    // Preparing a name again replaces its text. The statement then still goes through the
    // positional masking below, as its own text may hold literals.
    if (auto prepared = prepared_as(statement))
      prepared_.insert_or_assign(prepared_name(statement, prepared->first, flavor),
                                 std::move(prepared->second));
  } else if (flavor == Flavor::mysql) {
    const PreparedChange change = prepared_change(statement, flavor);
    // Other kinds of change leave the map as it is.
    if (change.kind == PreparedChange::Kind::prepare)
      prepared_.insert_or_assign(change.name, change.text);
  }
  return mask_positional_credentials(statement, columns_of, values);
}

// Asks the server in a way that depends on the flavor: PostgreSQL's catalogue, MySQL's
// information_schema, or an empty SELECT elsewhere. The order of the result is the order in which
// a row's values are matched, and nullopt stands for "not known", never for "no columns".
std::optional<std::vector<std::string>> PositionalColumns::read_columns(
    const PositionalInsert& insert) {
  const SqlDialect& dialect = engine_.dialect();
  const Flavor flavor = dialect.flavor();
  constexpr std::uint32_t kLookSecs = 10;
  const CellLimits limits{256, 2};
  if (flavor == Flavor::postgres) {
    std::vector<std::string> names = written_name_parts(insert.table, Flavor::postgres);
    // The query already runs in `database_`, so a leading database part is dropped:
    // `shop.public.users` is looked up as `public.users`.
    if (names.size() > 2) names.erase(names.begin(), names.end() - 2);
    if (names.empty() || names.back().empty()) return std::nullopt;
    std::vector<ParamValue> params;
    std::string relation;
    // Only an unqualified name depends on the path. Without a known path, the branch below leaves
    // the search to the connection's own default.
    if (names.size() == 1 && search_path_) {
      // Along the session's path, '$user' its role's schema.
      params = {ParamValue(path_schemas(*search_path_)), ParamValue(names.back())};
      relation = fmt::format(
          "(SELECT c.oid FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = "
          "c.relnamespace "
          "JOIN pg_catalog.json_array_elements_text({}::pg_catalog.json) WITH ORDINALITY AS "
          "p(name, o) ON "
          "n.nspname::pg_catalog.text = CASE WHEN p.name = '$user' THEN "
          "CURRENT_USER::pg_catalog.text ELSE p.name "
          "END WHERE c.relname::pg_catalog.text = {} ORDER BY p.o LIMIT 1)",
          dialect.placeholder(1), dialect.placeholder(2));
    } else {
      // Each part quoted, the name cannot fail to parse.
      std::string regclass;
      // Gives `"public"."users"` for the parts public and users.
      for (std::size_t k = 0; k < names.size(); ++k)
        regclass += (k > 0 ? "." : "") + dialect.quote_identifier(names[k]);
      params = {ParamValue(std::move(regclass))};
      // to_regclass yields NULL for a missing relation instead of an error, so the query then
      // returns no rows.
      relation = fmt::format("pg_catalog.to_regclass({})", dialect.placeholder(1));
    }
    // A view's column is named for what it writes too: each column's origin
    // in the view's query, as the server keeps it (its last target list is
    // the view's own, after those of its subqueries).
    auto page = engine_.query_page_within(
        database_,
        "WITH rel AS (SELECT " + relation +
            " AS oid), origin AS (SELECT DISTINCT ON (m.g[1]) m.g[1]::int AS resno, "
            "m.g[2]::pg_catalog.oid AS tbl, m.g[3]::int AS col FROM rel JOIN pg_catalog.pg_rewrite "
            "r ON r.ev_class "
            "= rel.oid AND r.rulename = '_RETURN', "
            "pg_catalog.regexp_matches(r.ev_action::pg_catalog.text, "
            "':resno (\\d+) :resname \\S+ :ressortgroupref \\d+ :resorigtbl (\\d+) :resorigcol "
            "(\\d+)', 'g') "
            "WITH ORDINALITY AS m(g, k) ORDER BY m.g[1], m.k DESC) "
            "SELECT a.attname, b.attname FROM rel JOIN pg_catalog.pg_attribute a ON a.attrelid = "
            "rel.oid "
            "LEFT JOIN origin o ON o.resno = a.attnum LEFT JOIN pg_catalog.pg_attribute b ON "
            "b.attrelid = o.tbl "
            "AND b.attnum = o.col WHERE a.attnum > 0 AND NOT a.attisdropped ORDER BY a.attnum",
        Params(params), limits, kLookSecs);
    if (!page || page->rows.empty()) return std::nullopt;
    std::vector<std::string> out;
    for (const CellRow& row : page->rows) {
      // Checked before row[1] is read below.
      if (row.size() != 2) return std::nullopt;
      std::optional<std::string> name = cell_display_text(row[0]);
      if (!name) return std::nullopt;
      // NULL for an ordinary table, which has no _RETURN rule, and for a view column that is
      // computed rather than taken from a base column.
      const std::optional<std::string> origin =
          row[1].is_null() ? std::nullopt : cell_display_text(row[1]);
      // The base column's name replaces the view's only when it alone marks a credential; a view
      // column `note` over such a column is thus still masked. If the view's own name already
      // marks one, it stays.
      out.push_back(origin && !credential_column_name(*name) && credential_column_name(*origin)
                        ? *origin
                        : std::move(*name));
    }
    return out;
  }
  if (flavor == Flavor::mysql) {
    const std::vector<std::string> names = written_name_parts(insert.table, Flavor::mysql);
    if (names.empty() || names.size() > 2 || names.back().empty()) return std::nullopt;
    std::vector<ParamValue> params;
    std::string in;
    const std::vector<std::int64_t> ids = engine_.server_process_ids();
    // The order of preference is the statement's own qualifier, then the last USE seen, then the
    // database the run was opened for.
    const std::string given =
        names.size() == 2 ? names.front() : used_database_.value_or(database_);
    // `database_` is used only when the session's connection id is unknown; with an id, the server
    // is asked where that connection is now.
    if (names.size() == 2 || used_database_ || (ids.empty() && !given.empty())) {
      params.emplace_back(given);
      in = dialect.placeholder(params.size());
    } else if (ids.empty()) {
      in = "DATABASE()";
    } else {
      // The database the session's own connection is in now: an earlier
      // run's USE stays there.
      in =
          fmt::format("(SELECT DB FROM information_schema.PROCESSLIST WHERE ID = {})", ids.front());
    }
    // Added after the schema so that placeholder numbers follow the query text: the table is
    // parameter 2 when a schema was bound, and parameter 1 when DATABASE() or the process list
    // supplies it.
    params.emplace_back(names.back());
    // An INVISIBLE column takes no value of a row.
    return first_cells(engine_.query_page_within(
        "",
        "SELECT COLUMN_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = " + in +
            " AND TABLE_NAME = " + dialect.placeholder(params.size()) +
            " AND EXTRA NOT LIKE '%INVISIBLE%' ORDER BY ORDINAL_POSITION",
        Params(params), limits, kLookSecs));
  }
  // The name is the statement's own, a name or quoted names joined by ".".
  auto page = engine_.query_page(
      database_, fmt::format("SELECT * FROM {} WHERE 1 = 0", insert.table), {}, CellLimits{});
  // `WHERE 1 = 0` returns no rows by design, so the column list decides success here, not the
  // rows.
  if (!page || page->columns.empty()) return std::nullopt;
  std::vector<std::string> out;
  for (const ColumnMeta& column : page->columns) out.push_back(column.name);
  return out;
}

std::optional<std::string> session_search_path(EngineSession& engine) {
  if (engine.dialect().flavor() != Flavor::postgres) return std::nullopt;
  auto shown = engine.execute("SHOW search_path", Params(), 1, 10);
  // Anything but one row with a cell counts as unreadable.
  if (!shown || !shown->page || shown->page->rows.size() != 1 ||
      shown->page->rows.front().empty()) {
    return std::nullopt;
  }
  return cell_display_text(shown->page->rows.front().front());
}

bool needs_session_place(std::string_view sql, Flavor flavor) {
  for (const StatementInfo& info : analyze_statements(sql, flavor)) {
    const std::string_view text = sql.substr(info.start, info.end - info.start);
    // A prepared run counts too, since its text may be a positional INSERT that this script does
    // not show.
    if (positional_insert(text) || set_search_path(text) || prepared_run(text)) return true;
    // A data-modifying WITH may hold one.
    if (is_word(text, gap(text, 0), "WITH") &&
        sql_text::ascii_upper(text).find("INSERT") != std::string::npos) {
      // A plain substring test: the word in a literal or a name also answers true, which costs the
      // caller one needless read of the path.
      return true;
    }
  }
  return false;
}

}  // namespace cv::app
