// Live sessions, their caches and leases.
#include "app/state/live_session.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <deque>
#include <mutex>
#include <set>

#include <fmt/core.h>

#include "app/state/credential_objects.hpp"
#include "core/cell.hpp"
#include "core/engine/engine.hpp"
#include "core/json/writer.hpp"
#include "core/redact.hpp"
#include "core/redact_activity.hpp"
#include "core/redact_carriers.hpp"
#include "core/redact_mariadb_hashes.hpp"
#include "core/redact_named.hpp"
#include "core/redact_raised.hpp"
#include "core/redact_row_echoes.hpp"
#include "core/sql/classify.hpp"
#include "core/sql/split_statements.hpp"
#include "core/sql/statement_utils.hpp"
#include "core/sql/token_helpers.hpp"
#include "core/sql/tokenizer.hpp"
#include "core/sql/tx_effect.hpp"
#include "core/text.hpp"

namespace cv::app {

std::string_view tx_state_name(TxState state) {
  static constexpr std::array<std::string_view, 3> kNames = {"auto", "open", "failed"};
  return kNames[static_cast<std::size_t>(state)];
}

void write_json(json::Writer& w, TxState state) { w.value(tx_state_name(state)); }

namespace {

// Whether the engine's statements answer a lost connection by name: every
// connection of such a session reaches its one server, so a network failure
// of any of them means that server is gone (stopped, restarted or cut off).
// The others reach their server request by request or word their own loss.
bool names_lost_connection(EngineKind engine) {
  const Flavor flavor = flavor_for_kind(engine);
  return flavor == Flavor::postgres || flavor == Flavor::mysql;
}

// A new connection of the session (a page's, the catalogue's) that the
// network ended before it was signed in: the engines word it so, naming
// where. The session's own connection may be well; reconnecting it would
// meet the same server.
bool is_failed_connect(const AppError& error) { return error.message.starts_with("Could not connect to "); }

// The engine session as a live session holds it, the one way every command
// reaches the engine. It remembers that the open result was released for
// idleness, so fetch_more can say so (rather than that a newer query closed
// it) until the next statement; and where the engine names a lost
// connection, a network failure of any operation is answered so
// (connection_lost_error), in the words its statements get.
// `unstarted` (none: not kept) is the session's transaction_unstarted,
// which every statement sent here ends but one that takes no snapshot.
class ReleasableSession final : public EngineSessionWrapper {
 public:
  // `copies` (none: not kept) keeps the tables this session fills from a
  // credential for `connection_id`, and holds those its earlier sessions
  // filled, which this one may read back.
  explicit ReleasableSession(std::shared_ptr<EngineSession> target,
                             std::atomic<bool>* unstarted = nullptr, std::string connection_id = {},
                             std::shared_ptr<CopiedTables> copies = nullptr)
      : EngineSessionWrapper(std::move(target)),
        unstarted_(unstarted),
        connection_id_(std::move(connection_id)),
        copies_(std::move(copies)) {
    credential_objects_.keep_in(copies_);
    if (!copies_) return;
    filled_overflow_ = copies_->overflowed(connection_id_);
    for (const FilledTable& table : copies_->of(connection_id_)) {
      filled_.push_back(table.name);
      if (table.created) created_.push_back(table.name);
    }
  }

  Result<std::vector<ObjectNode>> list_children(const std::optional<ObjectRef>& parent) override {
    return named(EngineSessionWrapper::list_children(parent));
  }
  Result<std::vector<ObjectNode>> search_objects(std::string_view text, std::uint32_t limit) override {
    return named(EngineSessionWrapper::search_objects(text, limit));
  }
  Result<StatementResult> execute(std::string_view sql, Params params, std::uint32_t row_limit,
                                  std::uint32_t timeout_secs) override {
    released_.store(false);
    sent_at_.store(std::chrono::steady_clock::now());
    link_failed_.store(false);
    if (!takes_no_snapshot(sql)) started();
    const auto objects_from = credential_objects_before(sql);
    auto result = ended(open_rows(
        named(notices_masked(EngineSessionWrapper::execute(sql, params, row_limit, timeout_secs),
                             sql),
              sql),
        sql));
    credential_objects_after(objects_from);
    remember_filled(sql, answered(result));
    remember_code_filled(sql);
    return result;
  }
  Result<std::optional<std::vector<StatementResult>>> run_script(std::string_view script,
                                                                 std::uint32_t row_limit,
                                                                 std::uint32_t timeout_secs) override {
    released_.store(false);
    sent_at_.store(std::chrono::steady_clock::now());
    link_failed_.store(false);
    started();
    const auto objects_from = credential_objects_before(script);
    auto results = named(EngineSessionWrapper::run_script(script, row_limit, timeout_secs), script);
    credential_objects_after(objects_from);
    // As execute_several's: each is masked as the whole text would be.
    if (results && *results) {
      for (StatementResult& each : **results)
        each = std::move(*notices_masked(std::move(each), script));
    }
    auto out = ended(std::move(results));
    remember_filled(script, answered(out));
    remember_code_filled(script);
    return out;
  }
  Result<std::optional<SeveralResults>> execute_several(std::string_view sql, std::uint32_t row_limit,
                                                        std::uint32_t timeout_secs) override {
    released_.store(false);
    sent_at_.store(std::chrono::steady_clock::now());
    link_failed_.store(false);
    started();
    const auto objects_from = credential_objects_before(sql);
    auto several = named(EngineSessionWrapper::execute_several(sql, row_limit, timeout_secs), sql);
    credential_objects_after(objects_from);
    // Which statement of the text each answers is the engine's to tell: each
    // is masked as the whole text would be.
    if (several && *several) {
      for (StatementResult& each : (*several)->results) {
        each = std::move(*notices_masked(std::move(each), sql));
      }
      if ((*several)->failure)
        (*several)->failure = echoes_masked(std::move(*(*several)->failure), sql);
      remember_rows((*several)->results.empty() || !(*several)->results.back().has_more
                        ? std::string_view()
                        : sql);
    }
    remember_filled(sql, answered(several));
    remember_code_filled(sql);
    return ended(std::move(several));
  }
  // `model` without the objects this session's statements may have named
  // from a credential (CredentialObjects).
  SchemaModel without_credential_objects(SchemaModel model) {
    return credential_objects_.without_them(std::move(model), target());
  }
  Result<ExplainResult> explain(std::string_view sql, Params params, bool analyze,
                                std::uint32_t timeout_secs) override {
    released_.store(false);
    started();
    return ended(named(EngineSessionWrapper::explain(sql, params, analyze, timeout_secs), sql));
  }
  Result<RowsPage> fetch_more(std::uint32_t limit) override {
    if (released_.load()) return std::unexpected(result_released_error());
    // A later row may be the one the server cannot convert.
    auto page = named(EngineSessionWrapper::fetch_more(limit), rows_statement());
    if (!page && page.error().message == kClosedByNewer) {
      // The engine knows only that no result is open; this layer saw what closed it.
      switch (closed_by_.load()) {
        case ClosedBy::timeout:
          return std::unexpected(AppError::invalid_input("No more rows: the result was closed by the time-out."));
        case ClosedBy::cancel:
          return std::unexpected(AppError::invalid_input("No more rows: the result was closed by the cancel."));
        case ClosedBy::lost_connection:
          return std::unexpected(
              AppError::invalid_input("No more rows: the result was closed with the lost connection."));
        case ClosedBy::nothing_run:
          return std::unexpected(
              AppError::invalid_input("No more rows: no query has run here yet, so there is no result to read more of."));
        case ClosedBy::newer_statement:
          break;
      }
      return page;
    }
    return ended(std::move(page));
  }
  bool release_result() override {
    // Marked first: a statement that starts meanwhile waits for the engine
    // and clears the mark before its own result opens.
    released_.store(true);
    if (EngineSessionWrapper::release_result()) return true;
    released_.store(false);
    return false;
  }
  Result<TableStructure> describe_object(const ObjectRef& object) override {
    return remembered(named(EngineSessionWrapper::describe_object(object)));
  }
  Result<TableStructure> describe_object_within(const ObjectRef& object, std::uint32_t timeout_secs) override {
    return remembered(named(EngineSessionWrapper::describe_object_within(object, timeout_secs)));
  }
  Result<std::string> object_definition(const ObjectRef& object) override {
    return named(EngineSessionWrapper::object_definition(object));
  }
  Result<ObjectDependencies> object_dependencies(const ObjectRef& object) override {
    return named(EngineSessionWrapper::object_dependencies(object));
  }
  Result<SchemaModel> schema_model(const std::optional<std::string>& database,
                                   const std::optional<std::string>& schema) override {
    return named(EngineSessionWrapper::schema_model(database, schema));
  }
  Result<ResultPage> query_page(std::string_view database, std::string_view sql, Params params,
                                const CellLimits& limits) override {
    return named(EngineSessionWrapper::query_page(database, sql, params, limits), sql);
  }
  Result<ResultPage> query_page_within(std::string_view database, std::string_view sql, Params params,
                                       const CellLimits& limits, std::uint32_t timeout_secs) override {
    return named(
        EngineSessionWrapper::query_page_within(database, sql, params, limits, timeout_secs), sql);
  }
  Result<void> stream_rows(std::string_view database, std::string_view sql, Params params,
                           const RowSink& sink) override {
    return named(EngineSessionWrapper::stream_rows(database, sql, params, sink), sql);
  }
  Result<void> stream_rows_within(std::string_view database, std::string_view sql, Params params,
                                  const RowSink& sink, std::uint32_t timeout_secs) override {
    return named(
        EngineSessionWrapper::stream_rows_within(database, sql, params, sink, timeout_secs), sql);
  }
  Result<void> stream_rows_each_within(std::string_view database, std::string_view sql, Params params,
                                       const RowSink& sink, std::uint32_t timeout_secs) override {
    return named(
        EngineSessionWrapper::stream_rows_each_within(database, sql, params, sink, timeout_secs),
        sql);
  }
  Result<ObjectSummary> object_summary(const ObjectRef& object) override {
    return named(EngineSessionWrapper::object_summary(object));
  }
  Result<void> apply_changes(std::string_view database, const PlannedSource& statements) override {
    std::string last;
    auto applied = EngineSessionWrapper::apply_changes(database, remembering(statements, last));
    return named(std::move(applied), last);
  }
  Result<void> apply_changes_within(std::string_view database, const PlannedSource& statements,
                                    std::uint32_t timeout_secs) override {
    std::string last;
    auto applied = EngineSessionWrapper::apply_changes_within(
        database, remembering(statements, last), timeout_secs);
    return named(std::move(applied), last);
  }
  Result<void> apply_changes_checked(std::string_view database, const BatchCheck& check,
                                     const PlannedSource& statements, std::uint32_t timeout_secs) override {
    std::string last;
    auto applied = EngineSessionWrapper::apply_changes_checked(
        database, check, remembering(statements, last), timeout_secs);
    return named(std::move(applied), last);
  }
  Result<std::vector<KeyRole>> key_roles(const ObjectRef& object) override {
    return named(EngineSessionWrapper::key_roles(object));
  }
  Result<std::vector<SessionOption>> set_session_option(std::string_view name,
                                                        const json::Value& value) override {
    return named(EngineSessionWrapper::set_session_option(name, value));
  }
  Result<void> use_database(std::string_view database) override {
    return named(EngineSessionWrapper::use_database(database));
  }
  Result<void> use_schema(std::string_view schema) override {
    return named(EngineSessionWrapper::use_schema(schema));
  }

 private:
  // `statement`: what the server ran (empty: none known), which tells the
  // tables and columns a refusal may quote.
  template <class T>
  Result<T> named(Result<T> result, std::string_view statement = {}) {
    if (!result && link_failed(result.error())) link_failed_.store(true);
    if (!result) result = std::unexpected(echoes_masked(std::move(result.error()), statement));
    if (!result && result.error().kind == ErrorKind::network && !is_connection_lost(result.error()) &&
        !is_failed_connect(result.error()) && names_lost_connection(target().server_info().engine)) {
      return std::unexpected(connection_lost_error(result.error().message));
    }
    return result;
  }

  // A refusal of a row may quote a credential column's stored value (a key's,
  // a whole row's, a value it could not convert), which no statement sent
  // held when it came from a parameter or from the table itself; the tables
  // described here tell which place of a whole row is whose, and which
  // columns a key named alone holds.
  AppError echoes_masked(AppError error, std::string_view statement) {
    if (may_quote_stored(error) || (!link_failed(error) && reads_setting(statement)))
      settle_filled();
    const ReadText read = read_text(statement);
    const auto quotes = [](const std::optional<std::string>& text) {
      return text && text->find_first_of("\"(") != std::string::npos;
    };
    // The server's own refusal of what the statement read: not a lost or
    // failed link, a cancel, an aborted transaction or a conflict, which
    // quote nothing read and must not wait on another read.
    const bool read_refused = !link_failed(error) && error.code && error.code->size() == 5 &&
                              !error.code->starts_with("08") && !error.code->starts_with("57") &&
                              !error.code->starts_with("53") && !error.code->starts_with("25") &&
                              !error.code->starts_with("40");
    // The XML parser's lines quote the input bare.
    const bool xml = error.detail && error.message.find("XML") != std::string::npos;
    const bool may_quote = read_refused && (quotes(error.message) || quotes(error.detail) ||
                                            quotes(error.hint) || xml);
    EchoReading reading = reading_of(read, may_quote, !link_failed(error));
    if (!reading.copies && quotes_row_value(error.code.value_or("")))
      reading = with_code_copies(std::move(reading), read.text);
    return hash_forms_masked(echoes_masked(std::move(error), read.text, reading, true));
  }
  // MariaDB: `error` with what has the shape of a stored password hash
  // masked, however it came there (mariadb_hash_forms_masked).
  AppError hash_forms_masked(AppError error) {
    if (flavor_for_kind(target().server_info().engine) != Flavor::mysql) return error;
    error.message = mariadb_hash_forms_masked(error.message);
    if (error.hint) error.hint = mariadb_hash_forms_masked(*error.hint);
    return error;
  }
  // Whether a MariaDB error or warning of number `code` quotes a value a
  // row held: a broken key's, a refused conversion's, one a variable was
  // refused (SET v = (SELECT …): no such value, time zone, character set,
  // collation, storage engine or locale). Other refusals quote what the
  // statement wrote, so they cost no reading of the code around it.
  static bool quotes_row_value(std::string_view code) {
    for (std::string_view quoting : {"1062", "1115", "1231", "1273", "1286", "1292", "1298", "1366",
                                     "1367", "1411", "1525", "1649"}) {
      if (code == quoting) return true;
    }
    return false;
  }
  // `reading` of a MariaDB statement whose code around its tables copies a
  // credential (code_copies_credential): any value quoted may be it.
  EchoReading with_code_copies(EchoReading reading, std::string_view statement) {
    if (reading.flavor == Flavor::mysql &&
        ((ran_hidden_code() && reads_rows(statement) && may_read_hidden_writes(statement)) ||
         code_copies_credential(statement))) {
      reading.casts = reading.copies = true;
    }
    return reading;
  }
  // A statement with what it reaches by name (a prepared statement it runs,
  // a cursor it reads) joined after it, one statement each: a refusal of
  // EXECUTE p quotes what p's text reads and wrote. `unknown`: it reaches a
  // name this session could not keep, which may read anything.
  struct ReadText {
    std::string text;
    bool unknown = false;
  };
  ReadText read_text(std::string_view statement) {
    const Flavor flavor = flavor_for_kind(target().server_info().engine);
    ReadText out{std::string(statement)};
    if (flavor != Flavor::postgres) return out;
    std::lock_guard lock(filled_mutex_);
    for (const StatementInfo& part : analyze_statements(statement, flavor)) {
      const std::string_view text = statement_text(statement, part);
      // A COMMIT runs the queries of the cursors held past it.
      const std::string word = leading_keyword(text, flavor);
      if (word == "COMMIT" || word == "END") {
        for (const NamedText& named : named_) {
          if (named.kind == NamedKind::cursor) out.text += ";\n" + named.text;
        }
        continue;
      }
      const auto reached = text_named_by(text, flavor);
      if (!reached) continue;
      const auto found = std::find_if(named_.begin(), named_.end(), [&](const NamedText& named) {
        return named.kind == reached->kind && named.name == reached->name;
      });
      if (found != named_.end()) {
        out.text += ";\n" + found->text;
      } else {
        out.unknown = out.unknown || filled_overflow_;
      }
    }
    return out;
  }
  // What `read` reads that a refusal of it may quote. A table this session
  // filled from a credential may hold one, and a setting it set from one: a
  // value a refusal quotes of it is masked as a cast's is; of one it made
  // so, or of a value a MariaDB variable or prepared statement carries,
  // any key's or row's. So too a view the server keeps over one, read
  // where the text to mask `may_quote` a value. `spell` as spelt_carriers
  // takes it.
  EchoReading reading_of(const ReadText& read, bool may_quote, bool spell) {
    const Flavor flavor = flavor_for_kind(target().server_info().engine);
    ViewsJudged views;
    const std::string spelt = spelt_carriers(read.text, Carried::views, spell, &views);
    const std::string_view statement = spelt;
    const Filled filled = filled_read(statement, flavor);
    const bool unknown = read.unknown || filled.setting;
    // A procedure's refused value may come from any column it read.
    bool casts = unknown || filled.any || hands_credential_on(statement, flavor, false) ||
                 (flavor == Flavor::mysql && leading_keyword(statement, flavor) == "CALL");
    bool copies =
        unknown || filled.created || filled.carried || hands_credential_on(statement, flavor, true);
    // What the activity view shows of other sessions may hold a credential
    // none of this session's statements read.
    if (reads_activity_carrier(read.text, flavor)) casts = copies = true;
    // Where the views read were judged column by column and the statement
    // names their columns alone, those it names tell.
    const bool named_alone = views.judged && !views.columns.empty() &&
                             !reads_columns_unnamed(read.text, flavor, views.columns);
    if (!casts && may_quote && !named_alone && reads_credential_view(statement, flavor, target())) {
      casts = copies = true;
    }
    return {.casts = casts,
            .all_keys = false,
            .copies = copies,
            .statement = read.text,
            .flavor = flavor};
  }
  // What spelt_carriers spells besides the view columns holding a
  // credential: the settings set from one, and MariaDB's variables too
  // (which the carried variables' own tracking must see as they are).
  enum class Carried : std::uint8_t { views, settings, all };
  // The view columns spelt_carriers found holding a credential, and
  // whether every view the code names was judged so.
  struct ViewsJudged {
    bool judged = false;
    std::vector<std::string> columns;
  };
  // `code` as its judges read it (spelt_as_credentials): the view columns
  // it reads that hold a credential, with `carried` the session's settings
  // and variables that carry one, spelt as a credential column. With
  // `spell` false, `code` as it is: the answer to mask came over a failed
  // link, or the caller judges the views its own way.
  std::string spelt_carriers(std::string_view code, Carried carried, bool spell,
                             ViewsJudged* views = nullptr) {
    if (views != nullptr) *views = {};
    if (!spell) return std::string(code);
    const Flavor flavor = flavor_for_kind(target().server_info().engine);
    // A read of the views' definitions would wait on the failed link: this
    // answer's, or the last statement's or page read's until the next.
    Carriers carriers;
    bool judged = false;
    if (!link_failed_.load())
      carriers.columns = views_.columns_read(code, flavor, target(), &judged);
    if (views != nullptr) *views = {.judged = judged, .columns = carriers.columns};
    if (carried != Carried::views) {
      std::lock_guard lock(filled_mutex_);
      carriers.settings = settings_;
      if (carried == Carried::all && flavor == Flavor::mysql &&
          code.find('@') != std::string_view::npos) {
        const VariableUses uses = variable_uses(code);
        for (const std::string& name : uses.read) {
          if (variable_carries(name)) carriers.variables.push_back(name);
        }
        for (const std::string& name : uses.system_read) {
          if (variable_carries(system_name(name))) carriers.variables.push_back(system_name(name));
        }
      }
    }
    return spelt_as_credentials(code, flavor, carriers);
  }
  // RaisingCode of `statement` judged as spelt_carriers spells it (given
  // `spell`), each routine read spelt so too.
  RaisingCode raising_code(std::string_view statement, Flavor flavor, bool spell = true) {
    return RaisingCode(statement, flavor, target(), [this, spell](std::string_view code) {
      return spelt_carriers(code, Carried::all, spell);
    });
  }

  // Whether `statement` reads a setting (current_setting), which code it
  // ran before may have set from a credential.
  static bool reads_setting(std::string_view statement) {
    return sql_text::ascii_upper(statement).find("CURRENT_SETTING") != std::string::npos;
  }
  // Whether `statement` names a table filled from a credential, one made
  // so (any of whose columns may hold it), a setting set from one, and
  // whether it uses a value that carries one (carries_credential).
  struct Filled {
    bool any = false;
    bool created = false;
    bool setting = false;
    bool carried = false;
  };
  Filled filled_read(std::string_view statement, Flavor flavor) {
    const std::string reads = without_insert_targets(statement, flavor);
    std::lock_guard lock(filled_mutex_);
    if (filled_overflow_) return {true, true, true, true};
    const bool carried = carries_credential(statement, flavor);
    // What holds one beside tables may hold it whole, as a table made so.
    const bool held = (large_objects_filled_ && reads_large_objects(statement, flavor)) ||
                      (catalogue_filled_ && reads_catalogue(statement, flavor));
    return {.any = carried || held || names_table_of(reads, flavor, filled_),
            .created = held || names_table_of(reads, flavor, created_),
            .setting = names_setting_of(statement, flavor, settings_),
            .carried = carried};
  }
  // `statement` with the table each INSERT or REPLACE adds rows to blanked
  // out: what its refusal quotes comes from the rows it adds, not from
  // those the table holds.
  static std::string without_insert_targets(std::string_view statement, Flavor flavor) {
    std::string out(statement);
    std::vector<Token> tokens = tokenize_sql(statement, flavor);
    std::erase_if(tokens, [](const Token& token) { return !is_significant(token); });
    const auto word_at = [&](std::size_t n, std::string_view word) {
      return n < tokens.size() && token_is_word(statement, tokens[n], word);
    };
    for (std::size_t n = 0; n < tokens.size(); ++n) {
      const bool starts = n == 0 || tokens[n - 1].kind == TokenKind::semicolon;
      if (!starts || !(word_at(n, "INSERT") || word_at(n, "REPLACE"))) continue;
      std::size_t at = n + 1;
      while (word_at(at, "IGNORE") || word_at(at, "LOW_PRIORITY") || word_at(at, "DELAYED") ||
             word_at(at, "HIGH_PRIORITY") || word_at(at, "INTO")) {
        ++at;
      }
      // db.t: each part of the name.
      for (; at < tokens.size(); at += 2) {
        if (tokens[at].kind != TokenKind::word && tokens[at].kind != TokenKind::quoted_ident) break;
        std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(tokens[at].start),
                    tokens[at].end - tokens[at].start, ' ');
        if (at + 1 >= tokens.size() || token_text(statement, tokens[at + 1]) != ".") break;
      }
    }
    return out;
  }
  // MariaDB: whether `statement` uses a value the session's earlier
  // statements took from a credential, which its own text does not show: a
  // user variable set from one, a prepared statement whose text reads one
  // (or that was given one), a text it runs that reads one. Under
  // filled_mutex_.
  bool carries_credential(std::string_view statement, Flavor flavor) const {
    if (flavor != Flavor::mysql) return false;
    if (statement.find('@') != std::string_view::npos) {
      const VariableUses uses = variable_uses(statement);
      for (const std::string& name : uses.read) {
        if (variable_carries(name)) return true;
      }
      for (const std::string& name : uses.system_read) {
        if (variable_carries(system_name(name))) return true;
      }
    }
    if (reads_system_variables(statement) &&
        (hidden_code_ran_ ||
         std::any_of(credential_vars_.begin(), credential_vars_.end(),
                     [](const std::string& name) { return name.starts_with("@@"); }))) {
      return true;
    }
    if (!runs_prepared(statement)) return false;
    const PreparedChange change = prepared_change(statement, flavor);
    if (change.kind == PreparedChange::Kind::run && credential_prepared_.contains(change.name))
      return true;
    for (const std::string& text : texts_it_runs(statement)) {
      if (reads_credential_value(text, flavor) || names_table_of(text, flavor, filled_))
        return true;
    }
    return false;
  }
  // A system variable as the lists of carried variables keep it, apart
  // from the user variable of the same name.
  static std::string system_name(std::string_view name) { return "@@" + std::string(name); }
  // Whether `statement` reads the system variables by a table of them
  // (information_schema.SESSION_VARIABLES, SHOW VARIABLES).
  static bool reads_system_variables(std::string_view statement) {
    const std::string upper = sql_text::ascii_upper(statement);
    return upper.find("_VARIABLES") != std::string::npos ||
           (leading_keyword(statement, Flavor::mysql) == "SHOW" &&
            upper.find("VARIABLES") != std::string::npos);
  }
  // MariaDB: whether the user variable (or system_name) `name` may carry a
  // credential: set from one, or not set since code the user may not read
  // ran, which may have set it from one. Under filled_mutex_.
  bool variable_carries(const std::string& name) const {
    const auto holds = [&](const std::vector<std::string>& list) {
      return std::find(list.begin(), list.end(), name) != list.end();
    };
    return holds(credential_vars_) || (hidden_code_ran_ && !holds(clean_vars_));
  }
  // Whether `statement` may prepare or run a text of its own.
  static bool runs_prepared(std::string_view statement) {
    const auto holds = [statement](std::string_view word) {
      return std::search(statement.begin(), statement.end(), word.begin(), word.end(),
                         [](char a, char b) {
                           return std::toupper(static_cast<unsigned char>(a)) == b;
                         }) != statement.end();
    };
    return holds("PREPARE") || holds("EXECUTE") || holds("DEALLOCATE");
  }
  // Follows what `text` (one MariaDB statement) leaves carrying a credential:
  // the variables it sets (user and system ones) and the statement it
  // prepares carry one where it reads one, and stop carrying one where it
  // does not; a table it writes from a carried value may hold one in any
  // column, and a text it runs from one may have put it in the catalogue (a
  // comment, a name). `hidden`: it read what code the user may not read
  // may have written (carries_hidden_writes). Under filled_mutex_.
  void remember_carried(std::string_view text, std::vector<FilledTable>& filled,
                        bool hidden = false) {
    constexpr std::size_t kMostCarriers = 256;
    const bool carried = hidden || carries_credential(text, Flavor::mysql);
    const bool reads = carried || reads_credential_value(text, Flavor::mysql) ||
                       names_table_of(text, Flavor::mysql, filled_);
    if (text.find('@') != std::string_view::npos || leading_keyword(text, Flavor::mysql) == "SET") {
      VariableUses uses = variable_uses(text);
      for (const std::string& name : uses.system_assigned)
        uses.assigned.push_back(system_name(name));
      for (std::string& name : uses.assigned) {
        std::erase(credential_vars_, name);
        std::erase(clean_vars_, name);
        if (!reads) {
          if (hidden_code_ran_ && clean_vars_.size() < kMostCarriers) clean_vars_.push_back(name);
          continue;
        }
        if (credential_vars_.size() == kMostCarriers) filled_overflow_ = true;
        credential_vars_.push_back(std::move(name));
      }
    }
    PreparedChange change;
    if (runs_prepared(text)) change = prepared_change(text, Flavor::mysql);
    if (change.kind == PreparedChange::Kind::prepare || change.kind == PreparedChange::Kind::drop) {
      credential_prepared_.erase(change.name);
      prepared_texts_.erase(change.name);
      if (change.kind == PreparedChange::Kind::prepare && prepared_texts_.size() < kMostCarriers)
        prepared_texts_.emplace(change.name, change.text.value_or(""));
      if (change.kind == PreparedChange::Kind::prepare && reads) {
        if (credential_prepared_.size() == kMostCarriers) filled_overflow_ = true;
        credential_prepared_.insert(change.name);
      }
    }
    if (!carried) return;
    if (change.kind == PreparedChange::Kind::run ||
        leading_keyword(text, Flavor::mysql) == "EXECUTE")
      catalogue_filled_ = true;
    std::vector<std::string> written = written_tables(text, Flavor::mysql);
    std::vector<std::string> inner = texts_it_runs(text);
    if (change.kind == PreparedChange::Kind::run) {
      if (auto found = prepared_texts_.find(change.name); found != prepared_texts_.end())
        inner.push_back(found->second);
    }
    for (const std::string& each : inner) {
      for (std::string& name : written_tables(each, Flavor::mysql))
        written.push_back(std::move(name));
    }
    for (std::string& name : written) filled.push_back({.name = std::move(name), .created = true});
  }
  // Remembers what `sql` may have filled from a credential (tables,
  // settings, MariaDB's user variables and prepared statements) and the
  // texts it named, once its own refusal is masked; whether or not it ran
  // whole, since a statement refused part way may have kept rows.
  static constexpr std::size_t kMostFilled = 256;
  // `spell`: the views it read may be read (its link did not fail).
  void remember_filled(std::string_view sql, bool spell) {
    const Flavor flavor = flavor_for_kind(target().server_info().engine);
    std::vector<std::string> called;
    // Spelt off the lock: the views' definitions may be read.
    std::vector<std::string> texts;
    // MariaDB: each text's carries_hidden_writes.
    std::vector<bool> hidden;
    std::vector<std::string> writes;
    for (const StatementInfo& part : analyze_statements(sql, flavor)) {
      const std::string_view text = statement_text(sql, part);
      const std::string word = leading_keyword(text, flavor);
      if (word == "CREATE" || word == "ALTER" || word == "DROP" || word == "RENAME")
        views_.forget();
      const bool carries = spell && may_carry(text, flavor);
      if (spell && !carries && writes_what_it_reads(text, flavor)) writes.emplace_back(text);
      texts.push_back(carries ? spelt_carriers(text, Carried::settings, spell) : std::string(text));
      hidden.push_back(flavor == Flavor::mysql && spell && carries_hidden_writes(text));
    }
    // A write may copy from a table an earlier write is still to be judged
    // for.
    if (reads_pending_write(texts, flavor)) settle_view_writes();
    bool writes_due = false;
    {
      std::lock_guard lock(filled_mutex_);
      if (filled_overflow_) return;
      for (std::string& text : writes)
        writes_due = !keep_view_write(std::move(text), flavor) || writes_due;
      for (std::size_t at = 0; at < texts.size(); ++at) {
        const std::string& text = texts[at];
        StatementFill fill = credential_fill(text, flavor, filled_);
        if (flavor == Flavor::mysql) {
          copied_anywhere(fill.tables);
          remember_carried(text, fill.tables, hidden[at]);
        }
        for (const FilledTable& table : fill.tables) {
          if (!add_filled(table)) return;
        }
        large_objects_filled_ = large_objects_filled_ || fill.large_objects;
        catalogue_filled_ = catalogue_filled_ || fill.catalogue;
        for (const std::string& setting : fill.settings) add_bounded(settings_, setting);
        if (fill.named) name_text(std::move(*fill.named));
        if (filled_overflow_) return;
        if (flavor == Flavor::mysql && leading_keyword(text, flavor) == "CALL") {
          for (std::string& name : called_routines(text, flavor)) called.push_back(std::move(name));
        }
      }
    }
    if (writes_due) settle_view_writes();
    // The procedures' bodies are read on the side connection, off the lock.
    if (!called.empty()) remember_called(std::move(called));
    mark_code_over_fresh();
  }
  // A view or a routine made before the table it reads was filled from a
  // credential hands the copy on as one made after: those over the tables
  // filled since last asked (a view by its dependence on them, a routine by
  // a body that reads one: FROM t, JOIN s.t; not one that only writes it)
  // are read on the side connection, then those over
  // them, three deep. Only a statement that filled a table pays the read;
  // where it fails, those tables' own marks stand alone.
  void mark_code_over_fresh() {
    constexpr int kMostRounds = 3;
    constexpr std::size_t kMostFound = 256;
    constexpr std::uint32_t kReadSecs = 5;
    std::vector<std::string> names;
    {
      std::lock_guard lock(filled_mutex_);
      names.swap(fresh_);
    }
    if (names.empty() || link_failed_.load() ||
        flavor_for_kind(target().server_info().engine) != Flavor::postgres) {
      return;
    }
    for (int round = 0; round < kMostRounds && !names.empty(); ++round) {
      for (std::string& name : names) name = folded(std::move(name));
      const std::array<ParamValue, 1> params = {ParamValue(json::to_json(names))};
      Result<ResultPage> page = EngineSessionWrapper::query_page_within(
          "",
          fmt::format("WITH names AS (SELECT json_array_elements_text(CAST($1 AS json)) AS name) "
                      "SELECT lower(v.relname) FROM pg_catalog.pg_depend d "
                      "JOIN pg_catalog.pg_rewrite r ON r.oid = d.objid "
                      "JOIN pg_catalog.pg_class v ON v.oid = r.ev_class "
                      "JOIN pg_catalog.pg_class t ON t.oid = d.refobjid "
                      "WHERE d.classid = 'pg_catalog.pg_rewrite'::regclass "
                      "AND d.refclassid = 'pg_catalog.pg_class'::regclass AND v.oid <> t.oid "
                      "AND lower(t.relname) IN (SELECT name FROM names) "
                      "UNION SELECT lower(p.proname) FROM pg_catalog.pg_proc p "
                      "JOIN pg_catalog.pg_namespace n ON n.oid = p.pronamespace "
                      "WHERE n.nspname NOT IN ('pg_catalog', 'information_schema') "
                      "AND EXISTS (SELECT 1 FROM names WHERE p.prosrc ~* "
                      "('(from|join)\\s+(\"?[[:alnum:]_]+\"?\\s*\\.\\s*)?\"?' || "
                      "regexp_replace(name, '([^[:alnum:]_])', '\\\\\\1', 'g') || '\\M')) "
                      "LIMIT {}",
                      kMostFound + 1),
          Params(params.data(), params.size()), CellLimits{}, kReadSecs);
      if (!page) return;
      std::lock_guard lock(filled_mutex_);
      if (page->rows.size() > kMostFound) {
        filled_overflow_ = true;
        return;
      }
      for (const CellRow& row : page->rows) {
        const Cell::Text* name = row.empty() ? nullptr : row.front().get_if<Cell::Text>();
        if (name == nullptr || name->value.empty()) continue;
        if (!add_filled({.name = name->value, .created = true})) return;
      }
      // The ones just added, for the next round.
      names.clear();
      names.swap(fresh_);
    }
  }
  // MariaDB: a table rows were added to from a credential (INSERT INTO t
  // SELECT authentication_string …, UPDATE t SET note = (SELECT …)) holds
  // it in whichever column the row put it in, whose name need not tell:
  // any of its columns counts, as of a table made so.
  static void copied_anywhere(std::vector<FilledTable>& tables) {
    for (FilledTable& table : tables) table.created = true;
  }
  // Whether `text` (one statement) writes rows of a table from what it
  // reads of others (INSERT … SELECT, UPDATE … SET k = (SELECT …), MERGE …
  // USING), which may be a view column that holds a credential under a
  // name of its own.
  static bool writes_what_it_reads(std::string_view text, Flavor flavor) {
    bool writes = false;
    bool reads = false;
    for (const Token& token : tokenize_sql(text, flavor)) {
      if (token.kind != TokenKind::word) continue;
      for (std::string_view writing : {"INSERT", "REPLACE", "MERGE", "UPDATE"}) {
        writes = writes || token_is_word(text, token, writing);
      }
      for (std::string_view reading : {"FROM", "JOIN", "USING"}) {
        reads = reads || token_is_word(text, token, reading);
      }
    }
    return writes && reads;
  }
  // Keeps `text` among the writes whose view columns are judged once a
  // later refusal or notice needs to know (settle_view_writes): a write
  // costs no read of the views' definitions of its own, which a copy of
  // many tables would pay for each. False once they are more than one read
  // takes, to be judged now. Needs filled_mutex_.
  bool keep_view_write(std::string text, Flavor flavor) {
    constexpr std::size_t kMostWrites = 32;
    constexpr std::size_t kMostWriteBytes = 256 * 1024;
    for (std::string& name : written_tables(text, flavor)) {
      if (std::find(view_written_.begin(), view_written_.end(), name) == view_written_.end())
        view_written_.push_back(std::move(name));
    }
    view_writes_bytes_ += text.size();
    view_writes_.push_back(std::move(text));
    return view_writes_.size() < kMostWrites && view_writes_bytes_ < kMostWriteBytes;
  }
  // Whether a statement of `texts` names a table a write kept by
  // keep_view_write wrote, besides those it writes itself: a table such a
  // write filled counts whole, so a write to it adds nothing to judge.
  bool reads_pending_write(const std::vector<std::string>& texts, Flavor flavor) {
    std::lock_guard lock(filled_mutex_);
    if (view_writes_.empty()) return false;
    return std::any_of(texts.begin(), texts.end(), [&](const std::string& text) {
      std::vector<std::string> read = view_written_;
      for (const std::string& name : written_tables(text, flavor)) std::erase(read, name);
      return names_table_of(text, flavor, read);
    });
  }
  // Judges the writes keep_view_write kept as their view columns spell
  // them: a table a write filled from one holds the credential in the
  // columns it wrote, whose names do not tell it, so any of its columns
  // counts. The views' definitions are read once for all of them, off the
  // lock.
  void settle_view_writes() {
    std::vector<std::string> writes;
    {
      std::lock_guard lock(filled_mutex_);
      writes.swap(view_writes_);
      view_written_.clear();
      view_writes_bytes_ = 0;
    }
    if (writes.empty() || link_failed_.load()) return;
    const Flavor flavor = flavor_for_kind(target().server_info().engine);
    std::string all;
    for (const std::string& text : writes) all += text + "\n;\n";
    Carriers carriers{.columns = views_.columns_read(all, flavor, target())};
    std::lock_guard lock(filled_mutex_);
    carriers.settings = settings_;
    for (const std::string& text : writes) {
      const std::string spelt = spelt_as_credentials(text, flavor, carriers);
      if (spelt == text) continue;
      for (FilledTable table : credential_fill(spelt, flavor, filled_).tables) {
        table.created = true;
        if (filled_overflow_ || !add_filled(table)) return;
      }
    }
  }
  // Whether `text` (one statement) may leave the session something a later
  // statement reads a credential by: a table it makes (CREATE … AS, SELECT
  // … INTO), a setting (set_config), a large object, a comment, a MariaDB
  // variable (a system one too), anything a DO block's body does. What a
  // write alone adds to a table (INSERT … SELECT, the copies a compare
  // makes) costs no read of the views.
  static bool may_carry(std::string_view text, Flavor flavor) {
    if (flavor == Flavor::mysql && text.find('@') != std::string_view::npos) return true;
    // A MariaDB system variable set from what the statement reads; not the
    // settings a write runs under (SET STATEMENT … FOR INSERT …).
    bool carries = flavor == Flavor::mysql && leading_keyword(text, flavor) == "SET";
    for (const Token& token : tokenize_sql(text, flavor)) {
      if (token.kind == TokenKind::string_lit && flavor == Flavor::postgres &&
          token_text(text, token).starts_with('$')) {
        carries = true;
      }
      if (token.kind != TokenKind::word) continue;
      for (std::string_view writing : {"INSERT", "REPLACE", "MERGE", "UPDATE", "DELETE"}) {
        if (token_is_word(text, token, writing)) return false;
      }
      for (std::string_view carrying :
           {"INTO", "CREATE", "SET_CONFIG", "COMMENT", "LO_FROM_BYTEA", "LO_PUT", "LOWRITE"}) {
        carries = carries || token_is_word(text, token, carrying);
      }
    }
    return carries;
  }
  // MariaDB: whether `text` hands what a procedure whose code may not be
  // read may have written (may_read_hidden_writes) on to a carrier of its
  // own: a variable it sets, a table it writes. The catalogue is read only
  // for such a statement after such a call.
  bool carries_hidden_writes(std::string_view text) {
    if (!ran_hidden_code() || !reads_rows(text)) return false;
    const VariableUses uses = variable_uses(text);
    if (uses.assigned.empty() && uses.system_assigned.empty() &&
        written_tables(text, Flavor::mysql).empty()) {
      return false;
    }
    return may_read_hidden_writes(text);
  }

  // Keeps or forgets a prepared statement's or a cursor's text by its name.
  // Guarded by filled_mutex_.
  void name_text(NamedText named) {
    constexpr std::size_t kMostNamed = 256;
    std::erase_if(named_, [&](const NamedText& kept) {
      return kept.kind == named.kind && (named.name.empty() || kept.name == named.name);
    });
    if (named.text.empty()) return;
    if (named_.size() == kMostNamed) {
      filled_overflow_ = true;
      return;
    }
    named_.push_back(std::move(named));
  }
  // Adds `name` to `list` once. Past the bound every statement is read as
  // reading a credential. Needs filled_mutex_.
  void add_bounded(std::vector<std::string>& list, const std::string& name) {
    if (std::find(list.begin(), list.end(), name) != list.end()) return;
    if (list.size() >= kMostFilled) filled_overflow_ = true;
    if (!filled_overflow_) list.push_back(name);
  }
  // Adds `table` to the tables filled from a credential; false once they
  // grew too many to list. Needs filled_mutex_.
  bool add_filled(const FilledTable& table) {
    if (std::find(filled_.begin(), filled_.end(), table.name) == filled_.end() &&
        fresh_.size() < kMostFilled) {
      fresh_.push_back(table.name);
    }
    add_bounded(filled_, table.name);
    if (table.created) add_bounded(created_, table.name);
    if (copies_ && !filled_overflow_) copies_->add(connection_id_, table);
    return !filled_overflow_;
  }
  // MariaDB: the tables the procedures named `routines` (and those they
  // call, two deep) fill from a credential, as their statements would
  // alone: their bodies read on the side connection. A body the user may
  // not read may have written one anywhere (hidden_code_ran_).
  void remember_called(std::vector<std::string> routines) {
    constexpr int kMostRounds = 2;
    constexpr std::size_t kMostBodies = 8;
    constexpr std::uint32_t kReadSecs = 5;
    constexpr CellLimits kWhole{.max_text_bytes = 1 << 20, .binary_head_bytes = 1};
    std::vector<std::string> asked;
    std::vector<std::string> bodies;
    bool hidden = false;
    for (int round = 0; round < kMostRounds && !routines.empty(); ++round) {
      const std::string names = json::to_json(routines);
      asked.insert(asked.end(), routines.begin(), routines.end());
      routines.clear();
      const std::array<ParamValue, 1> params = {ParamValue(names)};
      Result<ResultPage> page = EngineSessionWrapper::query_page_within(
          "",
          fmt::format("SELECT ROUTINE_DEFINITION FROM information_schema.ROUTINES "
                      "WHERE JSON_CONTAINS(?, JSON_QUOTE(LOWER(ROUTINE_NAME))) LIMIT {}",
                      kMostBodies),
          Params(params.data(), params.size()), kWhole, kReadSecs);
      if (!page) break;
      for (const CellRow& row : page->rows) {
        const Cell::Text* text = row.empty() ? nullptr : row.front().get_if<Cell::Text>();
        if (text == nullptr || text->truncated.value_or(false)) {
          hidden = true;
          continue;
        }
        for (std::string& name : called_routines(text->value, Flavor::mysql)) {
          if (std::find(asked.begin(), asked.end(), name) == asked.end())
            routines.push_back(std::move(name));
        }
        bodies.push_back(spelt_carriers(text->value, Carried::views, true));
      }
    }
    if (hidden) note_hidden_call();
    std::lock_guard lock(filled_mutex_);
    for (const std::string& body : bodies) {
      // The variables it set from a credential carry one.
      std::vector<FilledTable> written;
      remember_carried(body, written);
      for (const FilledTable& table : written) {
        if (!add_filled(table)) return;
      }
      for (const std::string& statement : writing_statements(body)) {
        std::vector<FilledTable> copied =
            credential_filled_tables(statement, Flavor::mysql, filled_);
        copied_anywhere(copied);
        for (const FilledTable& table : copied) {
          if (!add_filled(table)) return;
        }
      }
    }
  }
  // Keeps `sql` among the statements whose server-side code (a routine's
  // UPDATE, a trigger's NEW.note := …) may have filled a table from a
  // credential, read once a later refusal or notice needs to know
  // (settle_code_filled): a statement that runs code costs no read of its
  // own. One the network, a time-out or a cancel ended is kept too, since
  // it may have run part way.
  void remember_code_filled(std::string_view sql) {
    constexpr std::size_t kMostPending = 8;
    constexpr std::size_t kMostPendingBytes = 256 * 1024;
    const Flavor flavor = flavor_for_kind(target().server_info().engine);
    if (flavor != Flavor::postgres || !reaches_code(sql, flavor)) return;
    {
      std::lock_guard lock(filled_mutex_);
      if (filled_overflow_ || std::find(code_run_.begin(), code_run_.end(), sql) != code_run_.end())
        return;
      code_run_.emplace_back(sql);
      code_run_bytes_ += sql.size();
      if (code_run_.size() < kMostPending && code_run_bytes_ < kMostPendingBytes) return;
    }
    // More would be more code than one read takes, or more text to keep.
    settle_code_filled();
  }
  // Settles what the statements before left to be judged once a refusal
  // or notice needs it: the writes from views, then the code run.
  void settle_filled() {
    settle_view_writes();
    settle_code_filled();
    mark_code_over_fresh();
  }
  // Reads the code the statements kept by remember_code_filled ran and
  // adds the tables it filled; off the lock, which the read would hold.
  void settle_code_filled() {
    std::string pending;
    std::vector<std::string> run;
    std::vector<std::string> holding;
    {
      std::lock_guard lock(filled_mutex_);
      if (code_run_.empty() || filled_overflow_) return;
      for (const std::string& sql : code_run_) pending += sql + "\n;\n";
      code_run_.swap(run);
      code_run_bytes_ = 0;
      holding = filled_;
    }
    StatementFill also;
    std::optional<std::vector<FilledTable>> found =
        raising_code(pending, Flavor::postgres).filled_tables(holding, &also);
    // Too much code for one read: each statement's is read on its own.
    if (!found && run.size() > 1) {
      found.emplace();
      for (const std::string& sql : run) {
        if (auto one = raising_code(sql, Flavor::postgres).filled_tables(holding, &also))
          found->insert(found->end(), one->begin(), one->end());
      }
    }
    std::lock_guard lock(filled_mutex_);
    for (const std::string& setting : also.settings) add_bounded(settings_, setting);
    large_objects_filled_ = large_objects_filled_ || also.large_objects;
    catalogue_filled_ = catalogue_filled_ || also.catalogue;
    if (!found) return;
    for (const FilledTable& table : *found) {
      if (filled_overflow_ || !add_filled(table)) return;
    }
  }
  // Whether the link, not the server, ended what `error` answers: lost,
  // timed out or cancelled.
  static bool link_failed(const AppError& error) {
    return error.kind == ErrorKind::network || error.kind == ErrorKind::timeout ||
           error.kind == ErrorKind::cancelled || is_connection_lost(error);
  }
  template <class T>
  static bool answered(const Result<T>& result) {
    return result.has_value() || !link_failed(result.error());
  }
  // Whether `error` may quote a value a table holds: it quotes something
  // and the server answered it.
  static bool may_quote_stored(const AppError& error) {
    if (link_failed(error)) return false;
    const auto quotes = [](std::string_view text) {
      return text.find_first_of("\"'") != std::string_view::npos;
    };
    return quotes(error.message) || (error.detail && quotes(*error.detail)) ||
           (error.hint && quotes(*error.hint));
  }
  // `read_tables`: the tables may be read from the server (not while a
  // statement's result is still open on it).
  AppError echoes_masked(AppError error, std::string_view statement, EchoReading reading,
                         bool read_tables) {
    constexpr std::size_t kMostRead = 4;
    const Flavor flavor = flavor_for_kind(target().server_info().engine);
    std::vector<std::string> read_now;
    if (std::string relation = row_echo_relation(error); read_tables && !relation.empty()) {
      read_now.push_back(std::move(relation));
    }
    // MariaDB names a key alone: its columns are those of the key of that
    // name on a table the statement writes. Where each of those was read
    // and none has it (a key the statement failed to add, one of a table a
    // trigger writes), its values are masked whole. A table not found (a
    // temporary one, which the catalogue does not list) tells nothing.
    // The columns a PostgreSQL key names may be generated from a credential,
    // which only their table tells. Where the statement reads one, every
    // value is masked and no table needs reading.
    const bool named_alone = !key_named_alone(error).empty();
    // A PostgreSQL INSERT's own places tell which of them it may have
    // copied one into, where its table tells their order.
    if (read_tables && (!reading.copies || flavor == Flavor::postgres) &&
        (named_alone || quotes_key_columns(error))) {
      std::vector<std::string> written = written_tables(statement, flavor);
      reading.all_keys = named_alone && !written.empty();
      for (std::string& name : written) {
        if (read_now.size() == kMostRead) {
          reading.all_keys = false;
          break;
        }
        if (std::find(read_now.begin(), read_now.end(), name) == read_now.end()) {
          read_now.push_back(std::move(name));
        }
      }
    }
    std::vector<EchoedTable> tables;
    for (const std::string& name : read_now) {
      std::vector<EchoedTable> named = tables_named(name);
      if (named.empty()) reading.all_keys = false;
      for (EchoedTable& table : named) tables.push_back(std::move(table));
    }
    // The tables the refusal names or the statement writes decide alone
    // where found: another table's key of the same name ('PRIMARY', 'k1')
    // tells nothing of theirs. One of theirs described before may have
    // changed since.
    if (tables.empty()) {
      std::lock_guard lock(tables_mutex_);
      for (const Remembered& r : tables_) {
        if (std::find(read_now.begin(), read_now.end(), r.table.name) == read_now.end()) {
          tables.push_back(r.table);
        }
      }
    }
    // Hidden code's words are judged before any quoted stretch is masked,
    // which would hide the numbers and names that judgement keeps.
    RaisingCode raising = raising_code(statement, flavor, !link_failed(error));
    if (!raising.masks_hidden_words(error))
      error = mask_row_echoes(std::move(error), tables, reading);
    return raising.masked(std::move(error));
  }
  static std::string folded(std::string name) {
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return name;
  }
  // Whether `statement` reads stored rows (FROM, JOIN, UPDATE, DELETE),
  // whose values a refusal may quote; rows it was given are its own.
  static bool reads_rows(std::string_view statement) {
    for (const Token& token : tokenize_sql(statement, Flavor::mysql)) {
      for (std::string_view word : {"FROM", "JOIN", "UPDATE", "DELETE"}) {
        if (token.kind == TokenKind::word && token_is_word(statement, token, word)) return true;
      }
    }
    return false;
  }
  bool ran_hidden_code() {
    std::lock_guard lock(filled_mutex_);
    return hidden_code_ran_;
  }
  // Marks that a procedure whose code may not be read ran, keeping the
  // second the first such call was sent in as the server counts it: a
  // table it wrote has changed since (UPDATE_TIME counts whole seconds).
  // Where that cannot be read, it may have written any. The tables changed
  // since this call was sent are kept as filled, any column of them, so
  // that the connection's later sessions know them too (a committed
  // write's change time only; one in a transaction still open is judged
  // by this session alone).
  void note_hidden_call() {
    constexpr std::uint32_t kReadSecs = 5;
    {
      std::lock_guard lock(filled_mutex_);
      // Each variable may be set by it from here on.
      clean_vars_.clear();
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - sent_at_.load());
    const std::string sent = fmt::format("NOW(6) - INTERVAL {} MICROSECOND", elapsed.count());
    Result<ResultPage> page = EngineSessionWrapper::query_page_within(
        "", fmt::format("SELECT DATE_FORMAT({}, '%Y-%m-%d %H:%i:%s')", sent), {}, CellLimits{},
        kReadSecs);
    std::optional<std::string> since;
    if (page && page->rows.size() == 1 && !page->rows.front().empty())
      since = cell_display_text(page->rows.front().front());
    Result<ResultPage> changed;
    if (since) {
      const std::array<ParamValue, 1> params = {ParamValue(*since)};
      changed = EngineSessionWrapper::query_page_within(
          "",
          fmt::format("SELECT LOWER(TABLE_NAME) FROM information_schema.TABLES WHERE TABLE_TYPE = "
                      "'BASE TABLE' AND UPDATE_TIME >= ? LIMIT {}",
                      CopiedTables::kMostKept + 1),
          Params(params.data(), params.size()), CellLimits{}, kReadSecs);
    }
    std::lock_guard lock(filled_mutex_);
    if (changed) {
      for (const CellRow& row : changed->rows) {
        const std::optional<std::string> name = row.empty() ? std::nullopt : cell_display_text(row.front());
        if (name && !add_filled(FilledTable{*name, true})) break;
      }
    }
    if (hidden_code_ran_) return;
    hidden_code_ran_ = true;
    hidden_since_ = since.value_or("");
  }
  // Whether `statement` reads what a procedure whose code may not be read
  // may have written: a table changed since the first such call, a view
  // (over any table), a table whose engine keeps no change time, a name no
  // listed table has (a temporary table). Where that cannot be read, any.
  bool may_read_hidden_writes(std::string_view statement) {
    constexpr std::size_t kMostNames = 64;
    constexpr std::uint32_t kReadSecs = 5;
    std::string since;
    {
      std::lock_guard lock(filled_mutex_);
      since = hidden_since_;
    }
    std::vector<std::string> names;
    if (since.empty() || !add_names(statement, names, {}, kMostNames)) return true;
    const std::array<ParamValue, 2> params = {ParamValue(since), ParamValue(json::to_json(names))};
    Result<ResultPage> page = EngineSessionWrapper::query_page_within(
        "",
        "SELECT COUNT(*), COALESCE(SUM(TABLE_TYPE <> 'BASE TABLE' OR UPDATE_TIME >= ? OR "
        "(UPDATE_TIME IS NULL AND ENGINE <> 'InnoDB')), 0) FROM information_schema.TABLES "
        "WHERE JSON_CONTAINS(?, JSON_QUOTE(LOWER(TABLE_NAME)))",
        Params(params.data(), params.size()), CellLimits{}, kReadSecs);
    if (!page || page->rows.size() != 1 || page->rows.front().size() != 2) return true;
    const CellRow& row = page->rows.front();
    return cell_display_text(row[0]).value_or("0") == "0" ||
           cell_display_text(row[1]).value_or("1") != "0";
  }
  // The names `code` spells (words and delimited names, in lower case),
  // each once, appended to `names` where `asked` lacks them; false past
  // `most` of them.
  static bool add_names(std::string_view code, std::vector<std::string>& names,
                        const std::vector<std::string>& asked, std::size_t most) {
    for (const Token& token : tokenize_sql(code, Flavor::mysql)) {
      if (token.kind != TokenKind::word && token.kind != TokenKind::quoted_ident) continue;
      std::string name(token_text(code, token));
      if (token.kind == TokenKind::quoted_ident && name.size() >= 2)
        name = name.substr(1, name.size() - 2);
      name = folded(std::move(name));
      if (std::find(names.begin(), names.end(), name) != names.end() ||
          std::find(asked.begin(), asked.end(), name) != asked.end()) {
        continue;
      }
      if (names.size() == most) return false;
      names.push_back(std::move(name));
    }
    return true;
  }
  // MariaDB: whether code around the tables `statement` names may hand it
  // a credential's value, which its refusal may then quote: a view whose
  // definition reads one (or that the user may not read), in turn those of
  // the views it reads; a trigger that reads one and put it in the row
  // (NEW.c) or runs on a table the statement writes or deletes from. Read
  // on the side connection; where it cannot be read whole, taken to.
  bool code_copies_credential(std::string_view statement) {
    constexpr int kMostRounds = 3;
    constexpr std::size_t kMostNames = 64;
    constexpr std::size_t kMostDefinitions = 8;
    constexpr std::uint32_t kReadSecs = 5;
    constexpr CellLimits kWhole{.max_text_bytes = 1 << 20, .binary_head_bytes = 1};
    std::vector<std::string> asked;
    std::vector<std::string> names;
    if (!add_names(statement, names, asked, kMostNames)) return true;
    // A trigger of a table the statement only reads matters where it put
    // the credential in the row (NEW.c); one of a table it writes, always.
    std::vector<std::string> written = written_tables(statement, Flavor::mysql);
    for (std::string& name : written) name = folded(std::move(name));
    const bool deletes = leading_keyword(statement, Flavor::mysql) == "DELETE";
    std::size_t definitions = 0;
    for (int round = 0; !names.empty(); ++round) {
      if (round == kMostRounds) return true;
      const std::string list = json::to_json(names);
      asked.insert(asked.end(), names.begin(), names.end());
      names.clear();
      const std::array<ParamValue, 2> params = {ParamValue(list), ParamValue(list)};
      Result<ResultPage> page = EngineSessionWrapper::query_page_within(
          "",
          fmt::format("SELECT ACTION_STATEMENT, LOWER(EVENT_OBJECT_TABLE), 'trigger' FROM "
                      "information_schema.TRIGGERS "
                      "WHERE JSON_CONTAINS(?, JSON_QUOTE(LOWER(EVENT_OBJECT_TABLE))) "
                      "UNION ALL SELECT VIEW_DEFINITION, LOWER(TABLE_NAME), 'view' FROM "
                      "information_schema.VIEWS "
                      "WHERE JSON_CONTAINS(?, JSON_QUOTE(LOWER(TABLE_NAME))) LIMIT {}",
                      kMostDefinitions + 1),
          Params(params.data(), params.size()), kWhole, kReadSecs);
      if (!page || (definitions += page->rows.size()) > kMostDefinitions) return true;
      for (const CellRow& row : page->rows) {
        const auto text_at = [&](std::size_t column) {
          return row.size() <= column ? nullptr : row[column].get_if<Cell::Text>();
        };
        const Cell::Text* code = text_at(0);
        const Cell::Text* table = text_at(1);
        const Cell::Text* kind = text_at(2);
        // A view's definition is empty to whoever may not read it.
        if (code == nullptr || code->value.empty() || code->truncated.value_or(false)) return true;
        const bool view = kind == nullptr || kind->value == "view";
        const bool reads = reads_credential_value(code->value, Flavor::mysql) ||
                           filled_read(code->value, Flavor::mysql).any;
        if (view && !reads && !add_names(code->value, names, asked, kMostNames)) return true;
        if (!reads) continue;
        if (view) return true;
        const bool writes = round == 0 && (deletes || table == nullptr ||
                                           std::find(written.begin(), written.end(),
                                                     table->value) != written.end());
        if (writes || code->value.find("NEW.") != std::string::npos ||
            code->value.find("new.") != std::string::npos) {
          return true;
        }
      }
    }
    return false;
  }
  // `result`'s notices masked as a refusal of `statement` would be: a
  // warning may quote the same values (Truncated incorrect DOUBLE value:
  // '…', a RAISE NOTICE of what a block read). While its rows are still
  // open only the tables described before tell a key's columns.
  Result<StatementResult> notices_masked(Result<StatementResult> result,
                                         std::string_view statement) {
    if (!result || result->notices.empty()) return result;
    settle_filled();
    const ReadText read = read_text(statement);
    // A notice quotes a value a view holds only where code raised it,
    // which the raising code's own reading masks.
    EchoReading reading = reading_of(read, false, false);
    // MariaDB's "Warning 1292: …".
    const bool quotes =
        std::any_of(result->notices.begin(), result->notices.end(), [](const std::string& notice) {
          const std::size_t space = notice.find(' ');
          const std::size_t colon = notice.find(':');
          return space != std::string::npos && colon != std::string::npos && space < colon &&
                 quotes_row_value(std::string_view(notice).substr(space + 1, colon - space - 1));
        });
    if (!reading.copies && !result->has_more && quotes)
      reading = with_code_copies(std::move(reading), read.text);
    // The code the statement runs is read once for all its notices.
    RaisingCode raising = raising_code(read.text, flavor_for_kind(target().server_info().engine));
    for (std::string& notice : result->notices) {
      AppError quoted;
      quoted.message = std::move(notice);
      notice = raising.masked(
          hash_forms_masked(echoes_masked(std::move(quoted), read.text, reading, !result->has_more))
              .message);
    }
    return result;
  }
  // `statements` as the engine pulls them, the text of the last pulled kept
  // in `last`: the statement a batch's refusal answers.
  static PlannedSource remembering(const PlannedSource& statements, std::string& last) {
    return [&statements, &last]() -> std::optional<PlannedItem> {
      std::optional<PlannedItem> item = statements();
      if (item && item->has_value()) last = (*item)->sql;
      return item;
    };
  }
  // Every table named `relation`, read now: a refusal names no schema, and
  // a table of that name described before may have changed.
  // None where they are too many to read or the search fails, so the row
  // is masked whole.
  std::vector<EchoedTable> tables_named(const std::string& relation) {
    constexpr std::uint32_t kMostFound = 64;
    constexpr std::size_t kMostNamed = 4;
    constexpr std::uint32_t kDescribeSecs = 10;
    auto found = EngineSessionWrapper::search_objects(relation, kMostFound);
    if (!found || found->size() >= kMostFound) return {};
    std::vector<EchoedTable> out;
    for (const ObjectNode& node : *found) {
      if (node.ref.kind != ObjectKind::table || node.ref.name != relation) continue;
      if (out.size() == kMostNamed) return {};
      auto structure =
          remembered(EngineSessionWrapper::describe_object_within(node.ref, kDescribeSecs));
      if (!structure) return {};
      out.push_back(echoed_table(*structure));
    }
    return out;
  }
  Result<TableStructure> remembered(Result<TableStructure> structure) {
    if (!structure) return structure;
    EchoedTable table = echoed_table(*structure);
    std::lock_guard lock(tables_mutex_);
    std::erase_if(tables_, [&](const Remembered& r) { return r.object == structure->object; });
    tables_.push_back({structure->object, std::move(table)});
    if (tables_.size() > kMostTables) tables_.pop_front();
    return structure;
  }

  // The statement whose rows wait for fetch_more: what a refusal of them
  // may quote.
  Result<StatementResult> open_rows(Result<StatementResult> result, std::string_view sql) {
    remember_rows(result && result->has_more ? sql : std::string_view());
    return result;
  }
  void remember_rows(std::string_view sql) {
    std::lock_guard lock(rows_mutex_);
    rows_statement_.assign(sql);
  }
  std::string rows_statement() {
    std::lock_guard lock(rows_mutex_);
    return rows_statement_;
  }

  // What ended the last statement or page read when it failed: the open
  // result went with it, and fetch_more then says which.
  template <class T>
  Result<T> ended(Result<T> result) {
    ClosedBy by = ClosedBy::newer_statement;
    if (!result) {
      const ErrorKind kind = result.error().kind;
      if (kind == ErrorKind::timeout) by = ClosedBy::timeout;
      if (kind == ErrorKind::network || is_connection_lost(result.error())) by = ClosedBy::lost_connection;
      // A cancel that had to close the connection is still the cancel.
      if (kind == ErrorKind::cancelled) by = ClosedBy::cancel;
    }
    closed_by_.store(by);
    return result;
  }

  // nothing_run: no statement has run on the session, so no result was ever open.
  enum class ClosedBy : std::uint8_t { nothing_run, newer_statement, timeout, cancel, lost_connection };
  static constexpr std::string_view kClosedByNewer = "No more rows: the result was closed by a newer query.";

  // PostgreSQL runs these without a snapshot: the transaction stays as it
  // was.
  bool takes_no_snapshot(std::string_view sql) const {
    const std::string word = leading_keyword(sql, Flavor::postgres);
    return word == "SET" || word == "RESET" || word == "SHOW" ||
           transaction_effect(sql, Flavor::postgres) == TxEffect::begin;
  }
  void started() {
    if (unstarted_ != nullptr) unstarted_->store(false);
  }

  // Where the objects a statement may name from a credential are followed,
  // the side connection's reads around it (PostgreSQL only).
  std::optional<std::uint64_t> credential_objects_before(std::string_view sql) {
    if (flavor_for_kind(target().server_info().engine) != Flavor::postgres) return std::nullopt;
    return credential_objects_.before(sql, target());
  }
  void credential_objects_after(std::optional<std::uint64_t> from) {
    credential_objects_.after(from, target());
  }
  CredentialObjects credential_objects_;

  std::atomic<bool> released_{false};
  std::atomic<ClosedBy> closed_by_{ClosedBy::nothing_run};
  std::atomic<bool>* const unstarted_;
  // Constant after construction.
  const std::string connection_id_;
  const std::shared_ptr<CopiedTables> copies_;
  mutable std::mutex rows_mutex_;
  // The statement whose rows are open (empty: none). Guarded by rows_mutex_.
  std::string rows_statement_;

  struct Remembered {
    ObjectRef object;
    EchoedTable table;
  };
  static constexpr std::size_t kMostTables = 32;
  mutable std::mutex tables_mutex_;
  // The tables described last, newest at the back. Guarded by tables_mutex_.
  std::deque<Remembered> tables_;
  mutable std::mutex filled_mutex_;
  // The tables this session filled from a credential, those of them it
  // made so, and whether these lists grew too many to keep. Guarded by
  // filled_mutex_.
  std::vector<std::string> filled_;
  std::vector<std::string> created_;
  // The tables of filled_ added since the views and routines over them
  // were last read (mark_code_over_fresh).
  std::vector<std::string> fresh_;
  // The settings it set from a credential, and the texts it named
  // (prepared statements, cursors), folded.
  std::vector<std::string> settings_;
  std::vector<NamedText> named_;
  bool filled_overflow_ = false;
  // MariaDB: the user variables and prepared statements (by name as the
  // server compares them) that carry a credential, and the text of each
  // statement prepared with one. Guarded by filled_mutex_.
  std::vector<std::string> credential_vars_;
  std::set<std::string> credential_prepared_;
  std::map<std::string, std::string> prepared_texts_;
  // The session called a procedure whose code it may not read: what it
  // wrote cannot be told, so every value a row echo quotes may be a
  // credential's. Guarded by filled_mutex_.
  bool hidden_code_ran_ = false;
  // The second the first such call was sent in, as the server writes it
  // (empty: not known). Guarded by filled_mutex_.
  std::string hidden_since_;
  // When the last statement was sent.
  std::atomic<std::chrono::steady_clock::time_point> sent_at_{};
  // The last statement or page read ended in link_failed, until the next.
  std::atomic<bool> link_failed_{false};
  // The variables set since from no credential. Guarded by filled_mutex_.
  std::vector<std::string> clean_vars_;
  // A statement wrote a credential into a large object (PostgreSQL), or
  // into the catalogue (a comment, a name); which of them cannot be told,
  // so every read of them may quote it. Guarded by filled_mutex_.
  bool large_objects_filled_ = false;
  bool catalogue_filled_ = false;
  // The view columns that hold a credential, by view.
  CredentialViews views_;
  // The statements run whose code was not read yet for the tables it
  // filled, and their length in bytes. Guarded by filled_mutex_.
  std::vector<std::string> code_run_;
  std::size_t code_run_bytes_ = 0;
  // The writes whose view columns are not judged yet, the tables they
  // write and their length in bytes. Guarded by filled_mutex_.
  std::vector<std::string> view_writes_;
  std::vector<std::string> view_written_;
  std::size_t view_writes_bytes_ = 0;
};

}  // namespace

std::shared_ptr<EngineSession> naming_lost_connection(std::shared_ptr<EngineSession> session) {
  return std::make_shared<ReleasableSession>(std::move(session));
}

AppError result_released_error() {
  return AppError::invalid_input("The rest of this result was released; run the statement again to read more.")
      .with_code("result_released");
}

std::shared_ptr<const TableStructure> SchemaCache::get(const std::string& key,
                                                       Clock::SteadyTime now) const {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(key);
  if (found == entries_.end() || now - found->second.fetched >= ttl_) return nullptr;
  return found->second.structure;
}

void SchemaCache::put(std::string key, std::shared_ptr<const TableStructure> structure,
                      Clock::SteadyTime fetched) {
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(std::move(key), Entry{std::move(structure), fetched});
}

void SchemaCache::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

LiveSession::LiveSession(std::string connection_id, std::shared_ptr<EngineSession> session,
                         std::shared_ptr<SessionTunnel> tunnel, std::uint32_t idle_minutes,
                         std::int64_t created_ms, std::optional<std::string> database,
                         std::vector<std::string> saved_secrets,
                         std::shared_ptr<const KnownSecrets> known,
                         std::shared_ptr<CopiedTables> copies)
    : connection_id_(std::move(connection_id)),
      opened_database_(std::move(database)),
      saved_secrets_(std::move(saved_secrets)),
      known_(std::move(known)),
      tunnel_(std::move(tunnel)),
      session_(std::move(session)),
      leased_(std::make_shared<ReleasableSession>(session_, &tx_unstarted_, connection_id_,
                                                  std::move(copies))),
      idle_minutes_(idle_minutes),
      last_used_ms_(created_ms) {}

std::int64_t LiveSession::result_idle_limit_ms() const {
  const std::chrono::milliseconds limit =
      idle_minutes_ != 0 ? std::chrono::minutes(idle_minutes_) : std::chrono::minutes(kResultIdleLimit);
  return limit.count();
}

bool LiveSession::take_result_release_due(std::int64_t now_ms) {
  const std::int64_t last_used = last_used_ms();
  if (uses_in_flight() != 0 || now_ms - last_used <= result_idle_limit_ms()) return false;
  return result_checked_at_.exchange(last_used) != last_used;
}

bool LiveSession::release_idle_result() { return leased_->release_result(); }

SchemaModel LiveSession::schema_for_prompts(SchemaModel model) const {
  if (auto* releasable = dynamic_cast<ReleasableSession*>(leased_.get()))
    model = releasable->without_credential_objects(std::move(model));
  // A name may be a stored hash or verifier itself (a table the user named
  // from one), which the assistant is told it never gets. MariaDB's shapes
  // are read only where its server stores them, as in its errors.
  const bool mariadb = flavor_for_kind(leased_->server_info().engine) == Flavor::mysql;
  const auto masked = [mariadb](std::string& name) {
    name = mask_postgres_verifiers(mariadb ? mariadb_hash_forms_masked(name) : name);
  };
  const auto masked_object = [&](ObjectRef& object) {
    masked(object.name);
    if (object.schema) masked(*object.schema);
  };
  for (SchemaTable& table : model.tables) {
    masked_object(table.object);
    for (SchemaColumn& column : table.columns) {
      masked(column.name);
      masked(column.data_type);
    }
  }
  for (ForeignKeyInfo& key : model.foreign_keys) {
    masked(key.name);
    masked_object(key.source);
    masked_object(key.target);
    for (std::string& column : key.columns) masked(column);
    for (std::string& column : key.target_columns) masked(column);
  }
  return model;
}

TxState LiveSession::get_tx_state() const {
  std::lock_guard lock(tx_mutex_);
  return tx_;
}

void LiveSession::set_tx_state(TxState state) {
  std::lock_guard lock(tx_mutex_);
  tx_ = state;
  if (state != TxState::open) tx_unstarted_.store(false);
}

std::shared_ptr<LiveSession> new_live_session(
    std::string connection_id, std::shared_ptr<EngineSession> session,
    std::shared_ptr<SessionTunnel> tunnel, std::uint32_t idle_minutes, const Clock& clock,
    std::optional<std::string> database, std::vector<std::string> saved_secrets,
    std::shared_ptr<const KnownSecrets> known, std::shared_ptr<CopiedTables> copies) {
  return std::make_shared<LiveSession>(std::move(connection_id), std::move(session),
                                       std::move(tunnel), idle_minutes, clock.wall_ms(),
                                       std::move(database), std::move(saved_secrets),
                                       std::move(known), std::move(copies));
}

SessionLease& SessionLease::operator=(SessionLease&& other) noexcept {
  if (this != &other) {
    release();
    session_ = std::move(other.session_);
    clock_ = std::move(other.clock_);
  }
  return *this;
}

void SessionLease::release() {
  if (!session_) return;
  // Stamped before the use ends, so a closer that sees no use also sees
  // this last use.
  session_->touch(clock_->wall_ms());
  session_->end_use();
  session_.reset();
}

void SessionLease::abandon() {
  if (!session_) return;
  session_->end_use();
  session_.reset();
}

}  // namespace cv::app
