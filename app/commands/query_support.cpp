// What the query, explorer and table commands share.
#include "app/commands/query_support.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "app/commands/history.hpp"
#include "app/state/app_state.hpp"
#include "core/cell.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/key_browser.hpp"
#include "core/engine/row_identity.hpp"
#include "core/redact.hpp"
#include "core/sql/classify.hpp"
#include "core/dialect/sql_dialect.hpp"
#include "core/sql/statement_utils.hpp"
#include "core/sql/tx_effect.hpp"
#include "core/text.hpp"
#include "app/state/live_session.hpp"
#include "core/records/guarded.hpp"
#include "store/local_store.hpp"

namespace cv::app {
namespace {

// Entries written per transaction.
constexpr std::size_t kHistoryBatchSize = 100;

// The key is the JSON form of the whole reference, so two references share an entry only when that
// text is the same. The cache reads and writes here all build their key with this function; a key
// built another way would miss the entry that refresh_table_structure replaces.
std::string cache_key(const ObjectRef& object) { return json::to_json(object); }

// The statements each session runs now, by number.
struct RunningBook {
  // One lock covers the whole book, and the destructors of RunningStatement and AcceptedRun take
  // it as well. It is not recursive, so neither may be created or destroyed by code that already
  // holds it.
  std::mutex mutex;
  // The session's address is used only as a key and is not followed through this map. Each list is
  // in the order the statements started, newest last. A list that becomes empty is removed with
  // its key, so a list found here has at least one number; note_cancel calls back() on the
  // strength of that.
  std::unordered_map<const LiveSession*, std::vector<std::uint64_t>> running;  // guarded by mutex
  // Raised before use, so the first statement is 1. Numbers are not handed out again while the
  // process runs, so a number kept by a cancel cannot come to mean a later statement on the same
  // session.
  std::uint64_t started = 0;                                                 // guarded by mutex
  // The running statements a cancel answered true for.
  std::unordered_set<std::uint64_t> cancelled;  // guarded by mutex
  // The runs accepted and not yet ended, by session id.
  std::unordered_multimap<std::string, AcceptedRun*> accepted;  // guarded by mutex
};

// The run the statements started on this thread belong to.
thread_local AcceptedRun* current_run = nullptr;

// Never destroyed: a cancel sent again in the background is a detached
// thread that may still look here while the process runs its exit handlers.
RunningBook& running_book() {
  // A function's static is initialised once even when several threads make the first call
  // together, so no caller needs to set the book up beforehand.
  static auto* const book = new RunningBook;
  return *book;
}

}  // namespace

// The returned views point at string literals, so they stay valid for the life of the process. The
// switch has no default, which lets a compiler warn when a new reason is added without its
// sentence.
std::string_view destructive_reason_text(DestructiveReason reason) {
  switch (reason) {
    case DestructiveReason::drop:
      return "DROP removes the object and all of its data.";
    case DestructiveReason::truncate:
      return "TRUNCATE removes every row.";
    case DestructiveReason::alter_drop:
      return "ALTER … DROP removes part of the object and its data.";
    case DestructiveReason::delete_without_where:
      return "DELETE without WHERE removes every row.";
    case DestructiveReason::update_without_where:
      return "UPDATE without WHERE changes every row.";
    case DestructiveReason::delete_all_documents:
      return "An empty filter deletes every document in the collection.";
    case DestructiveReason::update_all_documents:
      return "An empty filter changes every document in the collection.";
    case DestructiveReason::flush_data:
      return "FLUSHALL and FLUSHDB delete every key.";
    case DestructiveReason::server_command:
      return "This command changes, blocks or stops the server.";
    case DestructiveReason::blocking_keys:
      return "KEYS blocks the server while it walks every key. The key browser uses SCAN instead.";
    case DestructiveReason::dynamic_statement:
      return "The statement it runs is built when it runs, so what it changes cannot be seen "
             "first.";
    case DestructiveReason::unseen_script:
      return "The script it runs was loaded on the server earlier, so what it changes cannot be "
             "seen first.";
    case DestructiveReason::replace_table:
      return "CREATE OR REPLACE drops the table or sequence of that name, and all of its data, "
             "first.";
    case DestructiveReason::discard_tablespace:
      return "DISCARD TABLESPACE removes the table's data file, and its rows with it.";
    case DestructiveReason::alter_rewrite:
      return "The type change's USING does not keep the column's values, so every value is "
             "replaced.";
    case DestructiveReason::unread_script:
      return "The script calls a command named through a value, so what it changes cannot be seen "
             "first.";
    case DestructiveReason::drop_duplicates:
      return "ALTER IGNORE deletes the rows the changed table cannot hold (a repeat of a new unique key, a "
             "row that fits no partition) instead of failing.";
    case DestructiveReason::rows_moved_out:
      return "This ALTER moves the table's rows out: its new engine keeps none here, or the partition's "
             "rows are exchanged with another table's.";
    case DestructiveReason::alter_narrows:
      return "The new type holds less than the column's type, so its values are rounded or cut to fit (a "
             "fraction, the time of day, digits of precision).";
    case DestructiveReason::unlink_objects:
      return "lo_unlink over a query removes every large object the query reads.";
    case DestructiveReason::computed_keys:
      return "The script deletes keys it finds as it runs, so which keys go cannot be seen first.";
    case DestructiveReason::key_emptied:
      return "The command takes every member of the key, or gives it an expiry already past, so the key and its "
             "value are removed.";
    case DestructiveReason::key_replaced:
      return "The destination key holds a value, which this command replaces.";
    case DestructiveReason::delete_by_id:
      return "The request deletes the documents its delete actions name by id.";
    case DestructiveReason::script_deletes:
      return "A script of the request may delete the documents it reaches.";
    case DestructiveReason::unread_actions:
      return "A line of the request's body is no action the server knows, so what it deletes cannot be seen first.";
    case DestructiveReason::replaces_documents:
      return "The request writes into its destination, replacing the documents there that have the same ids.";
    case DestructiveReason::unread_filter:
      return "The request's filter is a query string in its path (q=), which is not read first, so the documents "
             "it reaches cannot be seen first: it may reach every one.";
    case DestructiveReason::bounded_documents:
      return "The filter takes every document in the collection; the request reaches as many of them as its "
             "max_docs allows, whichever the server takes first.";
  }
  // Reached only by a value that matches none of the cases above; it gets empty text rather than
  // undefined behaviour.
  return "";
}

namespace {

// Whether a statement's DELETE or UPDATE has a WHERE of its own: one after
// it outside parentheses (not a loop's query before it).
bool has_own_where(std::string_view statement, Flavor flavor) {
  // Depth leaves out a subquery's WHERE, and verb leaves out one that comes before the change. In
  // "DELETE FROM t USING (SELECT id FROM a WHERE x) s" the only WHERE is at depth 1, so the answer
  // is false. In "FOR r IN SELECT id FROM a WHERE x LOOP DELETE FROM t; END LOOP" the WHERE is
  // read while verb is still false, so it does not count either.
  int depth = 0;
  bool verb = false;
  for (const Token& token : tokenize_sql(statement, flavor)) {
    if (token.kind == TokenKind::open_paren) ++depth;
    if (token.kind == TokenKind::close_paren) --depth;
    if (depth != 0 || token.kind != TokenKind::word) continue;
    const std::string_view word = statement.substr(token.start, token.end - token.start);
    if (sql_text::iequals(word, "DELETE") || sql_text::iequals(word, "UPDATE")) verb = true;
    if (verb && sql_text::iequals(word, "WHERE")) return true;
  }
  return false;
}

}  // namespace

std::string destructive_reason_words(DestructiveReason reason, std::string_view statement, Flavor flavor) {
  // Only the two row-wide reasons can be worded in a second way, so other statements are not
  // tokenised. The reason itself is not questioned here: if "DELETE FROM t WHERE 1 = 1" arrives as
  // delete_without_where, the user reads that its WHERE may hold for every row, not that it has
  // none.
  const bool rows = reason == DestructiveReason::delete_without_where || reason == DestructiveReason::update_without_where;
  if (rows && has_own_where(statement, flavor)) {
    return reason == DestructiveReason::delete_without_where
               ? "DELETE with a WHERE that may hold for every row can remove every row."
               : "UPDATE with a WHERE that may hold for every row can change every row.";
  }
  return std::string(destructive_reason_text(reason));
}

// Folds a script's statements into one verdict. writes is true as soon as one statement writes,
// destructive or not. reasons gets one sentence per destructive statement in script order, repeats
// included: two DROPs give the same sentence twice.
WriteCheck statement_danger_reasons(std::span<const StatementInfo> statements, std::string_view script,
                                    Flavor flavor) {
  WriteCheck check;
  for (const StatementInfo& info : statements) {
    check.writes = check.writes || info.writes;
    if (!info.destructive) continue;
    // The offsets are checked against the script because substr throws when its start lies past
    // the end. A range that does not fit gives empty text, in which has_own_where finds no verb,
    // so the reason keeps its fixed sentence.
    const std::string_view text =
        info.end <= script.size() && info.start <= info.end ? script.substr(info.start, info.end - info.start)
                                                            : std::string_view{};
    check.reasons.push_back(destructive_reason_words(*info.destructive, text, flavor));
  }
  return check;
}

std::vector<StatementInfo> session_statements(EngineSession& engine, std::string_view sql, ServerLooks* looks) {
  // These three locals are not passed to analyze_statements; they can matter to it only by being
  // alive while it runs. Keep them named and declared before the call, since an unnamed temporary
  // would be gone at the end of its own line.
  const VersionedCommentServer comments(engine.server_info().version);
  const ColumnTypeSource types(column_type_lookup(engine), session_catalogue(engine));
  const RedisCommandNames commands(redis_command_lookup(engine, looks), redis_key_probe(engine, looks));
  return analyze_statements(sql, engine.dialect().flavor());
}

// The function works on a copy of the texts taken when it is made, so it needs no live session
// afterwards and does not see later calls of remember_prepared or forget_prepared. The outer
// optional is empty when the name is not held here, which means unknown, not that no such
// statement exists on the server.
std::function<std::optional<std::optional<std::string>>(std::string_view)> remembered_prepared(
    const LiveSession& session) {
  return [texts = session.prepared_texts()](std::string_view name) -> std::optional<std::optional<std::string>> {
    const auto found = texts.find(std::string(name));
    if (found == texts.end()) return std::nullopt;
    return std::optional<std::string>(found->second);
  };
}

namespace {

// Whether a statement's text holds a word that prepares, drops or runs a
// prepared statement (or calls what may): the rest are not read again.
bool may_touch_prepared(std::string_view text) {
  // Only the text is folded to capitals, so the word sought must be given in capitals. The search
  // is by substring, not by word: "SELECT * FROM recall_log" matches CALL. Such a false hit costs
  // one extra parse, because the callers let prepared_change decide.
  const auto holds = [text](std::string_view upper) {
    return std::search(text.begin(), text.end(), upper.begin(), upper.end(), [](char a, char b) {
             return (a >= 'a' && a <= 'z' ? static_cast<char>(a - 'a' + 'A') : a) == b;
           }) != text.end();
  };
  return holds("PREPARE") || holds("DEALLOCATE") || holds("EXECUTE") || holds("CALL");
}

}  // namespace

// Drops from the session's remembered texts whatever these statements may change. It works on a
// copy and stores it once at the end. With a and b remembered, "PREPARE a FROM ..." leaves b
// alone, while a statement whose effect on names cannot be told empties the map. Losing a text
// only makes the name unknown; keeping a stale one would let a later EXECUTE be judged by the
// wrong statement.
void forget_prepared(LiveSession& session, std::string_view sql, std::span<const StatementInfo> statements,
                     Flavor flavor) {
  if (flavor != Flavor::mysql) return;
  std::map<std::string, std::string> texts = session.prepared_texts();
  if (texts.empty()) return;
  for (const StatementInfo& info : statements) {
    if (!may_touch_prepared(statement_text(sql, info))) continue;
    const PreparedChange change = prepared_change(statement_text(sql, info), flavor);
    switch (change.kind) {
      case PreparedChange::Kind::none:
        break;
      // A PREPARE is treated like a drop here, since the old text no longer stands for the name.
      // The new text is stored by remember_prepared.
      case PreparedChange::Kind::prepare:
      case PreparedChange::Kind::drop:
        texts.erase(change.name);
        break;
      case PreparedChange::Kind::run: {
        // One that runs a CALL or a block may prepare any in turn.
        const auto found = texts.find(change.name);
        // A name with no remembered text could run anything, so it counts as the worst case. The
        // test for end() must come first, because the second half reads found->second.
        if (found == texts.end() || prepared_change(found->second, flavor).kind != PreparedChange::Kind::none) {
          texts.clear();
        }
        break;
      }
      case PreparedChange::Kind::any:
        texts.clear();
        break;
    }
  }
  session.set_prepared_texts(std::move(texts));
}

// Stores the text of one PREPARE under its name. A PREPARE whose text prepared_change could not
// give is left out, as are all statements of other kinds, so the map holds only texts that were
// really read.
void remember_prepared(LiveSession& session, std::string_view statement, Flavor flavor) {
  if (flavor != Flavor::mysql || !may_touch_prepared(statement)) return;
  const PreparedChange change = prepared_change(statement, flavor);
  if (change.kind != PreparedChange::Kind::prepare || !change.text) return;
  std::map<std::string, std::string> texts = session.prepared_texts();
  // A bound keeps a long session from holding every text it ever ran.
  if (texts.size() >= 256 && !texts.contains(change.name)) return;
  // With 256 names held, this line is reached only for a name already among them, so its text is
  // replaced and the map does not grow. A new name is then left out, and remembered_prepared
  // answers unknown for it.
  texts.insert_or_assign(change.name, *change.text);
  session.set_prepared_texts(std::move(texts));
}

namespace {

constexpr std::string_view kLookUnansweredAction =
    "Check that the server is running and reachable, then run the command again.";

// Both callers get here only with a timeout above zero, so the message does not speak of a timeout
// of 0 s.
AppError look_timed_out_error(std::uint32_t timeout_secs) {
  return std::move(AppError::timeout(fmt::format(
                       "The server did not answer within the statement timeout of {} s; the command was not sent.",
                       timeout_secs)))
      .with_action(kLookUnansweredAction);
}

}  // namespace

// All looks share one deadline, counted from construction and not from the first look, so the
// object should be made just before the looks begin. The steady clock keeps a change of the system
// time from moving it. With a timeout of 0, until_ is already past, but look() tests timeout_secs_
// before it reads it.
ServerLooks::ServerLooks(std::uint32_t timeout_secs)
    : timeout_secs_(timeout_secs), until_(std::chrono::steady_clock::now() + std::chrono::seconds(timeout_secs)) {}

Result<ResultPage> ServerLooks::look(EngineSession& engine, std::string_view database, std::string_view line,
                                     const CellLimits& limits) {
  // The first look that gets no answer settles the rest: later calls return the same error without
  // asking the server. A script with twenty keys to probe thus waits for one timeout at most, not
  // twenty.
  if (unanswered_) return std::unexpected(*unanswered_);
  // Zero goes to the engine only when no timeout is set, so a deadline that has run out must
  // return below instead of being passed on as 0. The time left is rounded up: 2.3 s is sent as 3,
  // and even a few milliseconds as 1.
  std::uint32_t within = 0;
  if (timeout_secs_ > 0) {
    const auto left = until_ - std::chrono::steady_clock::now();
    within = left > std::chrono::steady_clock::duration::zero()
                 ? static_cast<std::uint32_t>(std::chrono::ceil<std::chrono::seconds>(left).count())
                 : 0;
    if (within == 0) {
      unanswered_ = look_timed_out_error(timeout_secs_);
      return std::unexpected(*unanswered_);
    }
  }
  auto page = engine.query_page_within(database, line, {}, limits, within);
  if (page) return page;
  const ErrorKind kind = page.error().kind;
  // A refusal (a command the user may not run) is an answer: the command
  // is judged without it.
  if (kind != ErrorKind::timeout && kind != ErrorKind::network && kind != ErrorKind::cancelled) return page;
  // A cancel is remembered too, so the remaining looks of the same command stop at once instead of
  // starting new queries.
  if (kind == ErrorKind::cancelled) {
    unanswered_ = AppError::cancelled("The command was cancelled before it was sent.");
    return std::unexpected(*unanswered_);
  }
  // A connect given up sooner is not the statement time-out.
  const bool time_up = timeout_secs_ > 0 && std::chrono::steady_clock::now() >= until_;
  // The deadline decides the wording, not the error's kind. With a 30 s timeout, a connect that
  // gives up after 5 s is reported as a server that did not answer, not as the statement timeout.
  AppError ended = time_up ? look_timed_out_error(timeout_secs_)
                           : std::move(AppError::network("The server did not answer before the command could be "
                                                         "sent; the command was not sent."))
                                 .with_action(kLookUnansweredAction);
  // The error above was built as a network error, but the engine may have reported a timeout of
  // its own before the deadline. Its kind is put back so that callers that branch on the kind see
  // what really happened.
  if (!time_up) ended.kind = kind;
  // The look's own words would tell of a command stopped, not of this one
  // kept back.
  ended.detail = time_up
                     ? fmt::format(
                           "A look at the server taken before the command got no answer within the "
                           "statement timeout of {} s.",
                           timeout_secs_)
                 : kind == ErrorKind::timeout
                     ? "A look at the server taken before the command got no answer in time."
                     : page.error().message;
  // From here ended has been moved from, so the return reads the stored copy.
  unanswered_ = std::move(ended);
  return std::unexpected(*unanswered_);
}

// Makes a function that sends one Redis command and reads its reply as a count. It holds the
// engine by reference and looks as a plain pointer, so both must outlive it. An error, a reply of
// another shape or one that is not a plain number becomes an empty answer; when looks is given and
// the server did not answer, looks still keeps the error.
RedisCommandNames::Probe redis_key_probe(EngineSession& engine, ServerLooks* looks) {
  if (engine.dialect().flavor() != Flavor::redis) return {};
  return [&engine, looks](const std::vector<std::string>& command) -> std::optional<long long> {
    std::string line;
    for (const std::string& word : command) {
      // Every argument double-quoted, its quotes and backslashes escaped,
      // so a key is sent as the one argument it is.
      line += line.empty() ? "\"" : " \"";
      // The words EXISTS and a"b become the line "EXISTS" "a\"b". A backslash is doubled in the
      // same way, so it cannot escape the closing quote.
      for (const char c : word) {
        if (c == '"' || c == '\\') line += '\\';
        line += c;
      }
      line += '"';
    }
    // The database the session's statements run on now (an earlier run's
    // SELECT moved it): the pooled connection starts in another.
    const KeyBrowser* keys = engine.key_browser();
    const std::optional<std::uint32_t> now = keys != nullptr ? keys->console_database() : std::nullopt;
    const std::string database = now ? std::to_string(*now) : engine.server_info().database;
    auto found = looks != nullptr ? looks->look(engine, database, line, CellLimits{64, 2})
                                  : engine.query_page(database, line, {}, CellLimits{64, 2});
    if (!found || found->rows.size() != 1 || found->rows.front().size() != 1) return std::nullopt;
    const Cell& cell = found->rows.front().front();
    const std::string text = cell_display_text(cell).value_or("");
    // At most 18 digits are accepted, and the largest long long has 19, so stoll below cannot
    // throw. A sign is refused as well: "42" gives 42, while "-2" gives no answer.
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos) {
      return std::nullopt;
    }
    return std::stoll(text);
  };
}

// Asks the server for a command's entry and returns the name the entry bears, or nothing when the
// command is unknown or could not be read. The lifetime rule is that of redis_key_probe: engine
// and looks must outlive the function.
RedisCommandNames::Lookup redis_command_lookup(EngineSession& engine, ServerLooks* looks) {
  if (engine.dialect().flavor() != Flavor::redis) return {};
  return [&engine, looks](std::string_view command) -> std::optional<std::string> {
    // A name the console could not send as one word is sent as no command.
    if (command.empty() || command.find_first_of(" \t\r\n\"'\\") != std::string_view::npos) return std::nullopt;
    const std::string line = "COMMAND INFO " + std::string(command);
    auto found = looks != nullptr ? looks->look(engine, "", line, CellLimits{256, 2})
                                  : engine.query_page("", line, {}, CellLimits{256, 2});
    // One row of the command's fields (name, arity, flags, keys...), its
    // name first; a name the server does not know answers one nil, listed
    // as a numbered row of two cells.
    if (!found || found->rows.size() != 1 || found->rows.front().size() < 3) return std::nullopt;
    const Cell& name = found->rows.front().front();
    if (name.is_null()) return std::nullopt;
    return cell_display_text(name);
  };
}

// Splits a name as written in SQL into its parts, with quotes removed. For PostgreSQL,
// Public."My.Table" gives public and My.Table: the dot inside the quotes does not split, and only
// unquoted letters are folded. Blanks outside quotes are dropped, so "a . b" gives a and b. Empty
// text gives one empty part, not an empty list, which is why callers test whether the last part is
// empty.
std::vector<std::string> written_name_parts(std::string_view written, Flavor flavor) {
  std::vector<std::string> parts;
  std::string part;
  bool quoted = false;
  for (std::size_t i = 0; i < written.size(); ++i) {
    const char c = written[i];
    if (c == '"' || c == '`') {
      // Copies up to the closing quote and reads a doubled quote as one, so "a""b" gives a"b. The
      // loop stops on the closing quote and the outer loop's own step passes it. A quote that is
      // never closed takes the rest of the text.
      for (++i; i < written.size(); ++i) {
        if (written[i] == c && i + 1 < written.size() && written[i + 1] == c) {
          part += c;
          ++i;
        } else if (written[i] == c) {
          break;
        } else {
          part += written[i];
        }
      }
      // Stays set until the next dot, so letters that follow the closing quote within the same
      // part are not folded.
      quoted = true;
    } else if (c == '.') {
      parts.push_back(std::move(part));
      part.clear();
      quoted = false;
    } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      // Only PostgreSQL folds here, and only A to Z. The DuckDB query compares in lower case on
      // the server instead, and MySQL names are passed on as written.
      part += flavor == Flavor::postgres && !quoted && c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  parts.push_back(std::move(part));
  return parts;
}

// Makes a function that asks the server's catalogue for a column's declared type. database and
// schema are copied into it, but the engine is held by reference and must outlive it. An empty
// answer means the type is unknown, whether the name had too many parts, the query failed or no
// such column was found.
ColumnTypeSource::Lookup column_type_lookup(EngineSession& engine, std::string database, std::string schema) {
  return [&engine, database = std::move(database), schema = std::move(schema)](
             std::string_view table, std::string_view column) -> std::optional<std::string> {
    const SqlDialect& dialect = engine.dialect();
    const Flavor flavor = dialect.flavor();
    const std::vector<std::string> names = written_name_parts(table, flavor);
    const std::vector<std::string> columns = written_name_parts(column, flavor);
    if (names.empty() || names.size() > 3 || columns.size() != 1 || names.back().empty()) return std::nullopt;
    std::string sql;
    std::vector<ParamValue> values;
    // Each value bound in the order the text names it: "?" counts by
    // position.
    const auto bound = [&](std::string value) {
      // The value is added before its placeholder is made, so the first call gets placeholder 1,
      // the second 2, and so on.
      values.emplace_back(std::move(value));
      return dialect.placeholder(values.size());
    };
    if (flavor == Flavor::postgres) {
      // The server finds the table along the search path. Each part quoted,
      // the name cannot fail to parse, which would end an open transaction.
      if (names.size() > 2) return std::nullopt;
      // With schema app, the written table Orders is folded to orders and bound as the single
      // value "app"."orders". A name that brings its own schema ignores the given one.
      std::string regclass;
      if (names.size() == 1 && !schema.empty()) regclass = dialect.quote_identifier(schema) + ".";
      for (std::size_t k = 0; k < names.size(); ++k) {
        regclass += (k > 0 ? "." : "") + dialect.quote_identifier(names[k]);
      }
      const std::string relation = bound(regclass);
      const std::string name = bound(columns[0]);
      sql = "SELECT pg_catalog.format_type(a.atttypid, a.atttypmod) FROM pg_catalog.pg_attribute a WHERE "
            "a.attrelid = pg_catalog.to_regclass(" + relation + ") AND a.attname = " + name +
            " AND a.attnum > 0 AND NOT a.attisdropped";
    } else if (flavor == Flavor::mysql) {
      if (names.size() > 2) return std::nullopt;
      // Only the chosen branch of this chain runs, so at most one value is bound for the schema.
      // If none is known, the server's DATABASE() stands in the text, nothing is bound, and the
      // table's name becomes value 1. This must stay before the two lines below, as the schema
      // comes first in the query.
      const std::string in = names.size() == 2 ? bound(names[0]) : !schema.empty() ? bound(schema)
                                                               : !database.empty() ? bound(database)
                                                                                   : std::string("DATABASE()");
      const std::string relation = bound(names.back());
      const std::string name = bound(columns[0]);
      sql = "SELECT COLUMN_TYPE FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = " + in +
            " AND TABLE_NAME = " + relation + " AND COLUMN_NAME = " + name;
    } else if (flavor == Flavor::duckdb) {
      // The parts are counted from the right. For db.s.t the values are db, s, t and the column,
      // numbered 1 to 4. For a bare t with no schema given, the server's current database and
      // schema are used and only the table and the column are bound.
      const std::string catalog = names.size() == 3 ? bound(names[0]) : std::string("current_database()");
      const std::string in = names.size() >= 2 ? bound(names[names.size() - 2])
                             : !schema.empty() ? bound(schema)
                                               : std::string("current_schema()");
      const std::string relation = bound(names.back());
      const std::string name = bound(columns[0]);
      sql = "SELECT data_type FROM information_schema.columns WHERE table_catalog = " + catalog +
            " AND lower(table_schema) = lower(" + in + ") AND lower(table_name) = lower(" + relation +
            ") AND lower(column_name) = lower(" + name + ")";
    } else {
      return std::nullopt;
    }
    auto found = engine.query_page_within(flavor == Flavor::mysql ? "" : database, sql, Params(values),
                                          CellLimits{256, 2}, 10);
    // Two rows: the name is not one column (DuckDB's names differing in case).
    if (!found || found->rows.size() != 1 || found->rows.front().empty()) return std::nullopt;
    return cell_display_text(found->rows.front().front());
  };
}

namespace {

// The one value a catalogue query answers; none where it fails or answers
// another shape.
std::optional<std::string> catalogue_value(EngineSession& engine, const std::string& database, const std::string& sql,
                                           const std::vector<ParamValue>& values) {
  // The query may take 10 seconds at most, so a slow catalogue cannot hold the caller for long.
  // Its error is dropped: callers learn only that there is no value, and must read that as unknown
  // rather than as a no.
  auto found = engine.query_page_within(engine.dialect().flavor() == Flavor::mysql ? "" : database, sql,
                                        Params(values), CellLimits{256, 2}, 10);
  if (!found || found->rows.size() != 1 || found->rows.front().empty()) return std::nullopt;
  return cell_display_text(found->rows.front().front());
}

// Whether a function or procedure of the name is there, counted by
// `count_where` followed by the name's placeholder. Any schema's: one the
// search path does not reach now may be reached by a trigger's or view's
// own.
std::function<std::optional<bool>(std::string_view)> routine_lookup(EngineSession& engine, const std::string& database,
                                                                    std::string count_where) {
  // Only the last part of the written name is bound, so s.f asks about f in every schema. The
  // result has three states: there, not there, and not known because the name or the query could
  // not be read.
  return [&engine, database, count_where = std::move(count_where)](std::string_view routine) -> std::optional<bool> {
    const std::vector<std::string> names = written_name_parts(routine, engine.dialect().flavor());
    if (names.empty() || names.back().empty()) return std::nullopt;
    const std::optional<std::string> count =
        catalogue_value(engine, database, count_where + engine.dialect().placeholder(1), {ParamValue(names.back())});
    if (!count) return std::nullopt;
    // The count comes back as text. Any number but 0 means the routine is there, so three
    // overloads, answered as "3", give true.
    return *count != "0";
  };
}

}  // namespace

// Fills in the catalogue questions that the engine's flavour can answer and leaves the others
// unset; a flavour other than PostgreSQL or MySQL gets none. Nothing is asked yet: each function
// queries when called, through an engine reference that must still be valid then.
// editor_connection sends the questions about session state through engine.execute, where earlier
// runs left that state, instead of through catalogue_value.
ColumnTypeSource::Catalogue session_catalogue(EngineSession& engine, std::string database, std::string schema,
                                              bool editor_connection) {
  ColumnTypeSource::Catalogue catalogue;
  const Flavor flavor = engine.dialect().flavor();
  if (flavor == Flavor::postgres || flavor == Flavor::mysql) {
    // In MySQL a schema and a database are the same thing, so the database serves when no schema
    // is given. In PostgreSQL they differ, so only the schema may be used there.
    const std::string given = flavor == Flavor::postgres ? schema : (!schema.empty() ? schema : database);
    const std::string ask = flavor == Flavor::postgres ? "SELECT current_schema()" : "SELECT DATABASE()";
    catalogue.current_schema = [&engine, database, given, ask, editor_connection]() -> std::optional<std::string> {
      // The place the run is sent to, else where the editor's connection
      // is (an earlier run's search path or USE stays there).
      if (!given.empty()) return given;
      // Another PostgreSQL database is reached on a connection of its own.
      if (!database.empty() && database != engine.server_info().database) return std::nullopt;
      if (!editor_connection) return catalogue_value(engine, database, ask, {});
      auto read = engine.execute(ask, {}, 2, 10);
      // The value is null when PostgreSQL's search path leads to no existing schema, or when MySQL
      // has no database selected. Both count as unknown.
      if (!read || !read->page || read->page->rows.size() != 1 || read->page->rows.front().empty() ||
          read->page->rows.front().front().is_null()) {
        return std::nullopt;
      }
      return cell_display_text(read->page->rows.front().front());
    };
  }
  if (flavor == Flavor::postgres) {
    // Finds the type that a domain is built on, with its length or precision. The filter typtype =
    // 'd' keeps domains only, so an ordinary type gives no row and no answer. One level is
    // resolved per call: a domain over another domain answers with that inner domain.
    catalogue.domain_base = [&engine, database](std::string_view type) -> std::optional<std::string> {
      const std::vector<std::string> names = written_name_parts(type, Flavor::postgres);
      if (names.empty() || names.size() > 2 || names.back().empty()) return std::nullopt;
      // Each part quoted, the name cannot fail to parse.
      std::string regtype;
      for (std::size_t k = 0; k < names.size(); ++k) {
        regtype += (k > 0 ? "." : "") + engine.dialect().quote_identifier(names[k]);
      }
      return catalogue_value(engine, database,
                             "SELECT pg_catalog.format_type(t.typbasetype, t.typtypmod) FROM pg_catalog.pg_type t "
                             "WHERE t.oid = pg_catalog.to_regtype(" + engine.dialect().placeholder(1) +
                                 ") AND t.typtype = 'd'",
                             {ParamValue(std::move(regtype))});
    };
    // to_regclass gives null for a name it cannot find, so the count is 0 and the answer is false,
    // while a failed query gives no answer at all. pg_class also lists views, indexes and
    // sequences, so a name of one of those counts as there.
    catalogue.table_exists = [&engine, database, schema](std::string_view table) -> std::optional<bool> {
      const std::vector<std::string> names = written_name_parts(table, Flavor::postgres);
      if (names.empty() || names.size() > 2 || names.back().empty()) return std::nullopt;
      std::string regclass;
      if (names.size() == 1 && !schema.empty()) regclass = engine.dialect().quote_identifier(schema) + ".";
      for (std::size_t k = 0; k < names.size(); ++k) {
        regclass += (k > 0 ? "." : "") + engine.dialect().quote_identifier(names[k]);
      }
      const std::optional<std::string> count = catalogue_value(
          engine, database,
          "SELECT count(*) FROM pg_catalog.pg_class WHERE oid = pg_catalog.to_regclass(" +
              engine.dialect().placeholder(1) + ")",
          {ParamValue(std::move(regclass))});
      if (!count) return std::nullopt;
      return *count != "0";
    };
    catalogue.routine_exists = routine_lookup(engine, database,
                                              "SELECT count(*) FROM pg_catalog.pg_proc WHERE proname = ");
    if (editor_connection) {
      // A statement prepared by an earlier run lives on the editor's own
      // connection.
      catalogue.prepared_text = [&engine](std::string_view name) -> std::optional<std::optional<std::string>> {
        auto read = engine.execute(
            "SELECT statement FROM pg_catalog.pg_prepared_statements WHERE name = " + engine.dialect().placeholder(1),
            Params(std::vector<ParamValue>{ParamValue(std::string(name))}), 2, 10);
        if (!read || !read->page || read->page->rows.size() > 1) return std::nullopt;
        // No row is a definite answer: the connection has no statement of that name. It is
        // returned as a present but empty inner optional, unlike the plain nullopt used when the
        // question itself failed.
        if (read->page->rows.empty()) return std::optional<std::string>();
        if (read->page->rows.front().empty()) return std::nullopt;
        const Cell& cell = read->page->rows.front().front();
        // A text cut to the page's length is not the statement.
        const auto* whole = std::get_if<Cell::Text>(&cell.data);
        if (whole == nullptr || whole->truncated.value_or(false)) return std::nullopt;
        const std::optional<std::string> text = cell_display_text(cell);
        if (!text) return std::nullopt;
        return std::optional<std::string>(*text);
      };
    }
  } else if (flavor == Flavor::mysql) {
    catalogue.routine_exists = routine_lookup(
        engine, database, "SELECT count(*) FROM information_schema.ROUTINES WHERE ROUTINE_NAME = ");
    // The mode changes how MySQL reads a statement's text: with ANSI_QUOTES, for one, double
    // quotes mark a name and not a string. It therefore has to come from the session that will run
    // the statement.
    catalogue.session_mode = [&engine, database, editor_connection]() -> std::optional<std::string> {
      if (!editor_connection) return catalogue_value(engine, database, "SELECT @@SESSION.sql_mode", {});
      // A SET SESSION sql_mode of an earlier run stays on the editor's
      // connection, which the pooled ones do not share.
      auto read = engine.execute("SELECT @@SESSION.sql_mode", {}, 2, 10);
      if (!read || !read->page || read->page->rows.size() != 1 || read->page->rows.front().empty()) {
        return std::nullopt;
      }
      return cell_display_text(read->page->rows.front().front());
    };
    catalogue.table_exists = [&engine, database, schema](std::string_view table) -> std::optional<bool> {
      const std::vector<std::string> names = written_name_parts(table, Flavor::mysql);
      if (names.empty() || names.size() > 2 || names.back().empty()) return std::nullopt;
      std::vector<ParamValue> values;
      const SqlDialect& dialect = engine.dialect();
      // The placeholders follow the number of values bound so far. With a schema known, it is
      // value 1 and the table value 2; with DATABASE() in the text, the table is value 1.
      std::string in = "DATABASE()";
      if (names.size() == 2 || !schema.empty() || !database.empty()) {
        values.emplace_back(names.size() == 2 ? names[0] : !schema.empty() ? schema : database);
        in = dialect.placeholder(values.size());
      }
      values.emplace_back(names.back());
      const std::optional<std::string> count = catalogue_value(
          engine, database,
          "SELECT count(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = " + in +
              " AND TABLE_NAME = " + dialect.placeholder(values.size()),
          values);
      if (!count) return std::nullopt;
      return *count != "0";
    };
  }
  return catalogue;
}

// Keeps the limit between 1 and 100000: a setting of 0 becomes 1, and 250000 becomes 100000.
std::uint32_t effective_row_limit(const Settings& settings) {
  return std::clamp<std::uint32_t>(settings.row_limit, 1, 100000);
}

// Caps the timeout at one day, 86400 seconds. Zero passes through unchanged, and ServerLooks reads
// it as no deadline.
std::uint32_t effective_timeout_secs(const Settings& settings) {
  return std::min<std::uint32_t>(settings.timeout_secs, 86400);
}

// Loads both inputs at once, the connection on a second thread and the settings on this one, so
// the wait is about that of the slower load. Both use state at the same time. The future is joined
// before any return, and if both loads fail the connection's error is the one reported.
Result<std::pair<SavedConnection, Settings>> load_guard_inputs(const AppState& state,
                                                               const std::string& connection_id) {
  auto connection_future = std::async(std::launch::async, [&state, connection_id] {
    return state.load_connection(connection_id);
  });
  Result<Settings> settings = state.load_settings();
  Result<SavedConnection> connection = connection_future.get();
  if (!connection) return std::unexpected(std::move(connection.error()));
  if (!settings) return std::unexpected(std::move(settings.error()));
  return std::pair{std::move(*connection), std::move(*settings)};
}

// Returns words to show, such as "logs is a MyISAM table", when the table's engine cannot roll
// back. The value is empty for other flavours, for engines with transactions and for a table that
// is not found. A failed query is an error and not an empty value, so that "could not tell" is not
// taken for "can roll back".
Result<std::optional<std::string>> non_transactional_table(EngineSession& engine, const ObjectRef& table) {
  if (engine.dialect().flavor() != Flavor::mysql) return std::nullopt;
  const ParamValue names[] = {ParamValue(table.database), ParamValue(table.name)};
  const SqlDialect& dialect = engine.dialect();
  auto found = engine.query_page(
      "",
      fmt::format("SELECT t.ENGINE FROM information_schema.TABLES t JOIN information_schema.ENGINES e "
                  "ON e.ENGINE = t.ENGINE WHERE t.TABLE_SCHEMA = {} AND t.TABLE_NAME = {} AND "
                  "e.TRANSACTIONS = 'NO'",
                  dialect.placeholder(1), dialect.placeholder(2)),
      Params(names), CellLimits{256, 1});
  if (!found) {
    AppError failed = std::move(found.error());
    // Only the message is rewritten; the error's other fields stay as the engine set them.
    failed.message = fmt::format("Whether {} can roll back could not be read, and nothing was changed: {}", table.name,
                                 failed.message);
    return std::unexpected(std::move(failed));
  }
  if (found->rows.empty() || found->rows.front().empty()) return std::nullopt;
  const std::optional<std::string> kind = cell_display_text(found->rows.front().front());
  if (!kind || kind->empty()) return std::nullopt;
  // The article follows a capital A: ARCHIVE and Aria get "an", MyISAM and MEMORY get "a".
  return fmt::format("{} is {} {} table", table.name, kind->starts_with('A') ? "an" : "a", *kind);
}

namespace {

// Answers from the session's cache, and otherwise describes the table and stores the result.
// timeout_secs matters only on a miss. A failure is not stored, so the next call asks the server
// again. The structure is shared and const, so a caller may keep its pointer after the entry has
// been replaced.
Result<std::shared_ptr<const TableStructure>> cached_structure(const AppState& state, LiveSession& live,
                                                               const ObjectRef& object,
                                                               std::optional<std::uint32_t> timeout_secs) {
  const std::string key = cache_key(object);
  if (auto cached = live.schema_cache().get(key, state.clock()->steady_now())) return cached;
  // The engine call runs without the cache's lock; two concurrent misses may
  // both fetch, and the later one stays.
  auto described = timeout_secs ? describe_with_row_identity(live.engine(), object, *timeout_secs)
                                : describe_with_row_identity(live.engine(), object);
  if (!described) return std::unexpected(std::move(described.error()));
  auto structure = std::make_shared<const TableStructure>(std::move(*described));
  // The clock is read again after the describe, so a slow one does not make the new entry look
  // older than it is.
  live.schema_cache().put(key, structure, state.clock()->steady_now());
  return structure;
}

}  // namespace

Result<std::shared_ptr<const TableStructure>> get_table_structure(const AppState& state,
                                                                  LiveSession& live,
                                                                  const ObjectRef& object) {
  return cached_structure(state, live, object, std::nullopt);
}

Result<std::shared_ptr<const TableStructure>> get_table_structure(const AppState& state,
                                                                  LiveSession& live,
                                                                  const ObjectRef& object,
                                                                  std::uint32_t timeout_secs) {
  return cached_structure(state, live, object, timeout_secs);
}

// Stores a structure the caller already has, without asking the server. It replaces the entry
// under the same key, so later calls of get_table_structure see it.
void refresh_table_structure(const AppState& state, LiveSession& live, const ObjectRef& object,
                             std::shared_ptr<const TableStructure> structure) {
  live.schema_cache().put(cache_key(object), std::move(structure), state.clock()->steady_now());
}

// A cancel kept for a run, sent to the engine while the statement started
// under it runs: the first may reach the server before the statement does,
// so it is sent again, soon and then less often, until the statement ends.
struct KeptCancel {
  std::mutex mutex;
  std::condition_variable wake;
  bool done = false;  // guarded by mutex
};

namespace {

// Both pointers are taken by value: the thread is detached and may outlive the RunningStatement
// that started it, so it has to keep the engine and the shared state alive itself.
void send_kept_cancel(std::shared_ptr<EngineSession> engine, std::shared_ptr<KeptCancel> kept) {
  std::unique_lock lock(kept->mutex);
  // The pause doubles after each send up to a ceiling: 20, 40, 80, 160, 320, 640, then 800 ms for
  // as long as the statement runs.
  auto wait = std::chrono::milliseconds(20);
  while (!kept->done) {
    // The lock is given up while the cancel is sent, because that call may block and the
    // statement's destructor needs the same lock to set done. If done is set meanwhile, the wait
    // below returns at once and the loop ends without another send.
    lock.unlock();
    (void)engine->cancel_for(kNoJob);
    lock.lock();
    kept->wake.wait_for(lock, wait, [&] { return kept->done; });
    wait = std::min(wait * 2, std::chrono::milliseconds(800));
  }
}

}  // namespace

// Enters the statement in the book for as long as this object lives. The run's cancelled_ is read
// under the same lock that cancel_accepted_runs holds when setting it. A cancel therefore either
// came first and is seen here, or comes later, when the statement is already listed for
// note_cancel to find.
RunningStatement::RunningStatement(const LiveSession& live) : live_(&live) {
  RunningBook& book = running_book();
  std::lock_guard lock(book.mutex);
  number_ = ++book.started;
  book.running[live_].push_back(number_);
  if (current_run != nullptr && current_run->cancelled_ && live.session()) {
    kept_ = std::make_shared<KeptCancel>();
    try {
      // Detached: a cancel that waits on a silent server must not hold up
      // the statement's own end.
      std::thread(send_kept_cancel, live.session(), kept_).detach();
    } catch (const std::system_error&) {
      // Without a thread the statement still runs, only without the repeated cancel. The exception
      // is stopped here because one leaving the constructor would skip the destructor, and the
      // number would stay in the book. Resetting kept_ tells the destructor there is nothing to
      // stop.
      kept_.reset();
    }
  }
}

RunningStatement::~RunningStatement() {
  if (kept_) {
    {
      // done is changed under the lock so that the sending thread cannot miss it between testing
      // it and going to sleep. The lock is released before the wake-up, so that thread can go on
      // immediately.
      std::lock_guard lock(kept_->mutex);
      kept_->done = true;
    }
    kept_->wake.notify_all();
  }
  RunningBook& book = running_book();
  std::lock_guard lock(book.mutex);
  // The number leaves both lists here, so cancel_answered has to be asked while the object is
  // alive.
  book.cancelled.erase(number_);
  auto found = book.running.find(live_);
  if (found == book.running.end()) return;
  // Removed by value and not from the end, since statements on one session need not end in the
  // reverse of their starting order.
  std::erase(found->second, number_);
  if (found->second.empty()) book.running.erase(found);
}

// The book keeps this object's address until the destructor takes it out, so the object must stay
// where it was built. Several runs may be accepted for one session, hence the multimap.
AcceptedRun::AcceptedRun(std::string session_id) : session_id_(std::move(session_id)) {
  RunningBook& book = running_book();
  std::lock_guard lock(book.mutex);
  book.accepted.emplace(session_id_, this);
}

AcceptedRun::~AcceptedRun() {
  RunningBook& book = running_book();
  std::lock_guard lock(book.mutex);
  auto [from, to] = book.accepted.equal_range(session_id_);
  for (auto it = from; it != to; ++it) {
    // Runs of the same session share the key, so the address tells them apart. The loop must stop
    // after the erase, which invalidates the iterator.
    if (it->second == this) {
      book.accepted.erase(it);
      break;
    }
  }
}

// Remembers the run set before, so scopes can nest: with B opened inside A, leaving B makes A
// current again. The variable belongs to one thread, so work handed to another thread needs its
// own scope there, and a scope must end on the thread that opened it.
AcceptedRun::OnThisThread::OnThisThread(AcceptedRun& run) : previous_(current_run) { current_run = &run; }

AcceptedRun::OnThisThread::~OnThisThread() { current_run = previous_; }

// Marks each accepted run of the session and says whether there was one. A run is marked in two
// ways: cancelled_ is read by RunningStatement when the run starts its next statement, and flag_
// is what code on the run's thread gets from accepted_run_cancel.
bool cancel_accepted_runs(const std::string& session_id) {
  RunningBook& book = running_book();
  std::lock_guard lock(book.mutex);
  auto [from, to] = book.accepted.equal_range(session_id);
  for (auto it = from; it != to; ++it) {
    it->second->cancelled_ = true;
    it->second->flag_->store(true);
  }
  return from != to;
}

// Outside a run the caller gets a fresh flag that nothing here will set, so it can be polled
// without a null test. Inside one, the flag is shared with the run and turns true when
// cancel_accepted_runs finds it.
CancelFlag accepted_run_cancel() {
  if (current_run == nullptr) return std::make_shared<std::atomic<bool>>(false);
  return current_run->flag_;
}

AppError RunningStatement::failure(AppError error) const {
  // A cancel pending when the statement failed proves nothing: the engine
  // may have timed out or lost its connection first. Only the engine knows
  // whether the cancel ended the statement, and it says so by the kind.
  return error;
}

// Marks the newest statement of the session: with 4 and 7 running, 7 is marked and returned. The
// caller can give that number to still_running later. When nothing runs, nothing is marked and the
// result is empty.
std::optional<std::uint64_t> note_cancel(const LiveSession& live) {
  RunningBook& book = running_book();
  std::lock_guard lock(book.mutex);
  auto found = book.running.find(&live);
  if (found == book.running.end()) return std::nullopt;
  book.cancelled.insert(found->second.back());
  return found->second.back();
}

bool RunningStatement::cancel_answered() const {
  RunningBook& book = running_book();
  std::lock_guard lock(book.mutex);
  return book.cancelled.contains(number_);
}

// Asks about one statement by number, so a newer statement on the same session does not count as
// the old one still running.
bool still_running(const LiveSession& live, std::uint64_t statement) {
  RunningBook& book = running_book();
  std::lock_guard lock(book.mutex);
  auto found = book.running.find(&live);
  return found != book.running.end() && std::ranges::find(found->second, statement) != found->second.end();
}

HistoryRecorder::HistoryRecorder(const AppState& state, const SavedConnection& connection,
                                 const Settings& settings, const std::string& database,
                                 Flavor flavor, std::vector<std::string> saved_secrets,
                                 std::vector<std::string> named)
    : state_(state),
      keep_(settings.keep_history),
      connection_id_(connection.id),
      connection_name_(connection.name),
      database_(database),
      max_entries_(settings.history_max_entries),
      max_days_(settings.history_max_days),
      flavor_(flavor),
      saved_secrets_(std::move(saved_secrets)),
      named_(std::move(named)) {
  // redact_flavor_ is set only when literals are to be masked, and flush passes it on as that
  // choice. flavor_ is kept in any case, because the batch needs the engine's flavour either way.
  if (settings.history_redact_literals) redact_flavor_ = flavor;
}

// Hands over what is left below a full batch. After 250 recorded statements, two batches of 100
// have gone out and this one carries the last 50.
HistoryRecorder::~HistoryRecorder() { flush(); }

void HistoryRecorder::record(std::string_view statement, std::uint64_t duration_ms,
                             const Result<std::optional<std::int64_t>>& outcome) {
  if (!keep_) return;
  // Masking waits for the batch write, off the run's path.
  store::HistoryEntry entry;
  entry.connection_id = connection_id_;
  entry.connection_name = connection_name_;
  entry.database = database_;
  // The session's saved passwords wherever the statement holds them, in
  // any form they are echoed in (inside a longer literal, hexadecimal,
  // base64 of user:password): the statement may be built to send one.
  entry.sql = mask_saved_secrets_in_statement(statement, saved_secrets_, named_);
  // The time is read when the outcome is recorded, with the duration already known, so it marks
  // the end of the run and not its start.
  entry.executed_at = state_.clock()->wall_ms();
  entry.duration_ms = static_cast<std::int64_t>(duration_ms);
  if (outcome) {
    entry.status = HistoryStatus::ok;
    // A success may carry no row count; rows then stays empty, which is not the same as 0 rows.
    entry.rows = *outcome;
  } else {
    entry.status = outcome.error().kind == ErrorKind::cancelled ? HistoryStatus::cancelled
                                                                 : HistoryStatus::error;
    // The engine masks its own password in its errors; an SSH hop's may be
    // echoed too. A name the refusal quotes that the statement gives bare
    // stays, however a saved password is spelt.
    entry.error = mask_statement_values(outcome.error().message, statement, saved_secrets_);
  }
  pending_.push_back(std::move(entry));
  if (pending_.size() >= kHistoryBatchSize) flush();
}

void HistoryRecorder::flush() {
  if (pending_.empty()) return;
  HistoryBatch batch;
  batch.entries = std::move(pending_);
  // A vector that was moved from is valid, but its contents are not specified after an assignment.
  // Clearing it makes sure the next batch starts empty.
  pending_.clear();
  batch.history_max_entries = max_entries_;
  batch.history_max_days = max_days_;
  batch.redact_literals = redact_flavor_;
  batch.engine = flavor_;
  batch.store = state_.store();
  start_history_batch(std::move(batch));
}

// Being asked to confirm is a successful reply with its own status, not an error, so callers must
// look at status before they take the command as run.
Result<json::RawJson> needs_confirmation_reply(const ConfirmRequest& request) {
  return json_reply([&](json::Writer& w) {
    w.begin_object();
    w.field("status", "needs_confirmation");
    write_confirm_request_field(w, request);
    w.end_object();
  });
}

// Keeps the session's idea of its transaction in step with the statement just run. In PostgreSQL a
// failing statement turns open into failed, ROLLBACK TO SAVEPOINT turns failed back into open, and
// COMMIT or ROLLBACK returns to auto_.
void track_transaction(LiveSession& live, const SqlDialect& dialect, std::string_view text,
                       bool succeeded) {
  // Read before the switch changes it: the begin case needs to know whether a transaction was
  // already open.
  const TxState state = live.get_tx_state();
  if (succeeded) {
    switch (transaction_effect(text, dialect.flavor())) {
      case TxEffect::begin:
        live.set_tx_state(TxState::open);
        // One inside the transaction leaves what it ran before.
        if (state == TxState::auto_ && dialect.flavor() == Flavor::postgres) live.mark_transaction_unstarted();
        break;
      case TxEffect::end:
        live.set_tx_state(TxState::auto_);
        break;
      case TxEffect::rollback_to_savepoint:
        // Only a failed transaction is reopened. In any other state the rollback to a savepoint
        // changes nothing that is tracked here.
        if (state == TxState::failed) live.set_tx_state(TxState::open);
        break;
      case TxEffect::none:
        break;
    }
  } else if (state == TxState::open && dialect.error_aborts_transaction()) {
    live.set_tx_state(TxState::failed);
  }
}

}  // namespace cv::app
