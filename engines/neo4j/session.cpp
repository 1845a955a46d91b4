/*
 * Runs Cypher for one connection to a Neo4j server over HTTP, and reads the catalog, exports rows
 * and saves changes beside it. execute() handles BEGIN, COMMIT, ROLLBACK and USE itself and sends
 * other text through server_statement() and run_tagged_statement(); rows beyond the first page
 * wait in pending_rows for fetch_more(). The current database, the open transaction and those rows
 * live in SessionState, whose lock a statement holds from start to end and which the keep-alive
 * task only tries to take. Reads and saves use neither that lock for their requests nor the
 * editor's transaction. cancel() raises the signals that running calls have registered, and what
 * is left to stop on the server is done by background threads.
 */
#include "engines/neo4j/session.hpp"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "core/dialect/sql_dialect.hpp"
#include "core/dialect/white_space.hpp"
#include "core/engine/param_text.hpp"
#include "core/json/writer.hpp"
#include "core/sql/statement_utils.hpp"
#include "core/sql/tokenizer.hpp"
#include "core/uuid.hpp"
#include "engines/neo4j/catalog.hpp"
#include "engines/neo4j/errors.hpp"
#include "engines/neo4j/plans.hpp"
#include "engines/neo4j/values.hpp"

namespace cv::neo4j {

namespace {

using Clock = std::chrono::steady_clock;

// Looks for the tag that run_tagged_statement() writes into a comment in front of the statement.
// The tag is passed as a parameter and isn't part of this text, so the search doesn't find itself.
constexpr std::string_view kSearch =
    "SHOW TRANSACTIONS YIELD transactionId, currentQuery WHERE currentQuery CONTAINS $tag "
    "RETURN transactionId";
constexpr std::string_view kTerminate = "TERMINATE TRANSACTIONS $ids";
// Each search that finds nothing is followed by the pause, so ten of them sleep for 1 s in total.
// The budgets below can end the series sooner when the server answers slowly.
constexpr int kStopSearches = 10;
constexpr std::chrono::milliseconds kSearchPause{100};
// The search and the termination of a stopped statement together take no
// longer than this: a server that does not answer them must not hold the
// statement that was cancelled or ran out of time.
constexpr std::chrono::milliseconds kStopBudget{3000};
// A cancel ends the local wait at once; the server is asked after it, on a
// thread of its own, within this bound.
constexpr std::chrono::milliseconds kCancelServerBound{2000};
// Used after the search for a cancelled statement, so one background stop takes about 3 s at the
// longest: 2 s for the search and 1 s for the rollback.
constexpr std::chrono::milliseconds kCancelRollbackBound{1000};
constexpr std::chrono::milliseconds kCloseRollbackBound{3000};
// A keep-alive that hangs must not hold up closing the session for long.
constexpr std::chrono::seconds kKeepAliveDeadline{10};
// Rows handed to the sink in one call of stream_rows(). The result is already in memory by then;
// the batch only divides it.
constexpr std::size_t kExportBatch = 1000;
// How often a statement waiting for the state lock looks at its cancel.
constexpr std::chrono::milliseconds kLockCancelPoll{5};

// A statement cancelled while it waited to be sent: nothing reached the
// server, and a transaction it was to run in goes on.
AppError cancelled_before_sending() {
  // transaction_lost is not set, since the callers return this before http::perform() and leave
  // open_transaction as it was.
  AppError error = AppError::cancelled("The statement was cancelled.");
  error.detail = "It had not been sent to the server.";
  return error;
}

// The steady clock never runs backwards, so the difference can't be negative and the cast to an
// unsigned type is sound.
std::uint64_t elapsed_ms(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Changes only a to z. Other bytes, also those of UTF-8 sequences, stay as they are, so neither
// the length nor the result depends on a locale.
std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The words of a text split at runs of Unicode white space.
std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  std::size_t word_start = std::string_view::npos;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The first byte gives the length of a UTF-8 character: 0xE3 starts one of three bytes. A
    // stray continuation byte, 0x80 to 0xBF, counts as one byte, so the loop moves forward on
    // malformed text as well.
    const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    // A character cut off at the end of the text must not carry the index past it.
    const std::size_t n = std::min(length, text.size() - i);
    // A character is white space when trimming it leaves nothing, which keeps this split in step
    // with the trimming used elsewhere.
    const bool space = trim_unicode_white_space(text.substr(i, n)).empty();
    if (space && word_start != std::string_view::npos) {
      words.push_back(text.substr(word_start, i - word_start));
      word_start = std::string_view::npos;
    } else if (!space && word_start == std::string_view::npos) {
      word_start = i;
    }
    i += n;
  }
  // The last word has no white space after it, so the loop never closed it.
  if (word_start != std::string_view::npos) words.push_back(text.substr(word_start));
  return words;
}

// Keeps the order of the parameters, because bind_cypher_parameters() pairs values with names by
// position.
std::vector<std::optional<std::string>> param_texts(Params params) {
  std::vector<std::optional<std::string>> out;
  out.reserve(params.size());
  for (const ParamValue& value : params) out.push_back(param_value_text(value));
  return out;
}

// The result of a command the session answers itself: a tag and one notice, with no page of rows.
StatementResult local_outcome(std::string command, std::string notice) {
  StatementResult result;
  result.command_tag = std::move(command);
  result.notices.push_back(std::move(notice));
  return result;
}


}  // namespace

// Returns a view into the caller's text, which must outlive it. Semicolons are removed after the
// white space, so a blank before them remains: "COMMIT ;" becomes "COMMIT " with its space.
std::string_view statement_text(std::string_view text) {
  text = trim_unicode_white_space(text);
  while (text.ends_with(';')) text.remove_suffix(1);
  return text;
}

EditorCommand classify_editor_statement(std::string_view text) {
  // Trimmed once more because statement_text() can leave a blank where the semicolons stood.
  const std::vector<std::string_view> words = words_of(trim_unicode_white_space(statement_text(text)));
  EditorCommand command;
  // Only a statement made of the single word counts. BEGIN TRANSACTION has two words, the first of
  // which is not USE, so it is not taken as a command here.
  if (words.size() == 1) {
    const std::string word = upper_ascii(words[0]);
    if (word == "BEGIN") command.kind = EditorCommandKind::begin;
    if (word == "COMMIT") command.kind = EditorCommandKind::commit;
    if (word == "ROLLBACK") command.kind = EditorCommandKind::rollback;
  } else if (words.size() == 2) {
    const std::string word = upper_ascii(words[0]);
    if (word == "USE" || word == ":USE") {
      // Quoting with backticks belongs to Cypher and not to the name, which goes into a URL: USE
      // `my-db` selects my-db.
      std::string_view name = words[1];
      while (name.starts_with('`')) name.remove_prefix(1);
      while (name.ends_with('`')) name.remove_suffix(1);
      command.kind = EditorCommandKind::use;
      command.database = std::string(name);
    }
  }
  return command;
}

// Tells whether LIMIT can be appended to the text without changing what it does. "MATCH (n) RETURN
// n" qualifies; the same text with LIMIT 5 doesn't, nor does one that writes or calls a procedure.
// Wherever the text isn't plainly a read that ends in RETURN the answer is no, and the cap is then
// kept only while the reply is parsed.
bool needs_row_cap(std::string_view text) {
  std::vector<Token> significant;
  for (const Token& token : tokenize_sql(text, Flavor::cypher)) {
    // With white space and comments gone, the token before a word is the one that decides how to
    // read it, as in "n . limit".
    if (token.kind != TokenKind::space && token.kind != TokenKind::comment) significant.push_back(token);
  }
  if (significant.empty() || significant.front().kind != TokenKind::word) return false;
  static const std::string_view kFirst[] = {"WITH", "MATCH", "UNWIND", "RETURN", "OPTIONAL"};
  const std::string first = upper_ascii(token_text(text, significant.front()));
  if (std::find(std::begin(kFirst), std::end(kFirst), first) == std::end(kFirst)) return false;
  // These words rule a text out at any depth, also inside a subquery. Some write or start another
  // kind of command. After UNION an added LIMIT would apply to the last branch only.
  static const std::string_view kStops[] = {"SET",    "USE",    "CALL",   "LOAD",    "SHOW",    "MERGE",
                                            "UNION",  "CREATE", "DELETE", "DETACH",  "REMOVE",  "FINISH",
                                            "CYPHER", "FOREACH", "EXPLAIN", "PROFILE", "TERMINATE"};
  // Round, square and curly brackets share one count, since all that matters is whether a word
  // stands at the outermost level.
  int depth = 0;
  bool returns = false;
  bool has_limit = false;
  for (std::size_t i = 0; i < significant.size(); ++i) {
    const Token& token = significant[i];
    const std::string_view piece = token_text(text, token);
    switch (token.kind) {
      case TokenKind::open_paren: ++depth; break;
      case TokenKind::close_paren: --depth; break;
      // A semicolon still present here separates statements, as those at the end were removed
      // before; a LIMIT would reach only the last one.
      case TokenKind::semicolon: return false;
      case TokenKind::symbol:
        if (piece == "[" || piece == "{") ++depth;
        if (piece == "]" || piece == "}") --depth;
        break;
      case TokenKind::word: {
        if (i > 0) {
          // After a colon or a dot comes a label, a type or a property. Without this, n.limit
          // would pass for a LIMIT and (:Set) would rule the text out.
          const std::string_view before = token_text(text, significant[i - 1]);
          if (before == ":" || before == ".") break;
        }
        const std::string word = upper_ascii(piece);
        if (std::find(std::begin(kStops), std::end(kStops), word) != std::end(kStops)) return false;
        if (depth == 0) {
          if (word == "LIMIT") has_limit = true;
          if (word == "RETURN") {
            returns = true;
            // A LIMIT before RETURN belongs to an earlier WITH. "MATCH (n) WITH n LIMIT 5 MATCH
            // (m) RETURN m" has no limit on its result and still needs the cap.
            has_limit = false;
          }
          // A clause that follows a RETURN means that RETURN was not the end of the query.
          if (word == "WITH" || word == "MATCH" || word == "UNWIND") returns = false;
        }
        break;
      }
      default: break;
    }
  }
  // Unbalanced brackets give no as well, so the server reports the error on the text as it was
  // typed.
  return returns && !has_limit && depth == 0;
}

// ---- connect ----------------------------------------------------------------------

Neo4jSession::Neo4jSession(std::shared_ptr<const QueryClient> client, ServerInfo server,
                           std::string database, bool read_only)
    : client_(std::move(client)), server_(std::move(server)), read_only_(read_only),
      state_(std::make_shared<SessionState>()) {
  // This is the database USE changes. server_.database keeps the one chosen when connecting and
  // serves as the fallback in read_page() and browsing_database().
  state_->database = std::move(database);
}

Result<std::shared_ptr<Neo4jSession>> Neo4jSession::open(const ConnectRequest& request,
                                                         std::chrono::milliseconds keepalive_tick) {
  Result<QueryClient> built = QueryClient::create(request);
  if (!built) return std::unexpected(std::move(built.error()));
  // Shared and const, because the keep-alive task holds the client too and calls it from outside
  // the session's methods.
  auto client = std::make_shared<const QueryClient>(std::move(*built));
  // The latency spans both the discovery and the first statement, so it is the time of two
  // exchanges and not of a single ping.
  const auto start = Clock::now();
  Result<json::Value> discovery = client->discover();
  if (!discovery) return std::unexpected(std::move(discovery.error()));
  std::string database(trim_unicode_white_space(request.config.database));
  if (database.empty()) database = "neo4j";
  QueryRequest probe;
  // The probe runs in the database the session will use. If the server refuses it, open() fails
  // here and no session is made.
  probe.database = database;
  probe.statement = "CALL dbms.components() YIELD versions, edition";
  Result<QueryApiReply> components = client->send_query(probe, false);
  if (!components) return std::unexpected(std::move(components.error()));
  const std::uint64_t latency = elapsed_ms(start);

  std::string version;
  std::string edition;
  if (!components->rows.empty()) {
    const json::Value& row = components->rows.front();
    if (!row.as_array().empty()) {
      if (auto text = value_text(row.as_array()[0])) {
        // The versions column is a list. Its items are joined, so a list with one item reads as
        // that version alone and two items read with a comma between them. A value that is no list
        // is taken as its plain text.
        if (row.as_array()[0].find("_value") && row.as_array()[0].find("_value")->is_array()) {
          version = fmt::format("{}", fmt::join(list_item_texts(row.as_array()[0].find("_value")->as_array()), ", "));
        } else {
          version = *text;
        }
      }
    }
    if (row.as_array().size() >= 2) edition = value_text(row.as_array()[1]).value_or("");
  }
  // When the row gave no version, the discovery document read at the start serves instead.
  if (version.empty() && discovery->is_object()) {
    if (const json::Value* v = discovery->find("neo4j_version"); v != nullptr && v->is_string()) {
      version = v->as_string();
    }
  }
  std::string text = fmt::format("Neo4j {} ({})", version, edition);
  // An unknown edition leaves empty brackets behind: "Neo4j 5 ()" becomes "Neo4j 5".
  for (std::size_t at; (at = text.find(" ()")) != std::string::npos;) text.erase(at, 3);

  ServerInfo server;
  server.engine = request.config.engine;
  server.version = std::move(text);
  server.latency_ms = latency;
  server.tls = client->tls();
  server.user = request.config.username;
  // Copied and not moved, since the session's constructor receives the same name below.
  server.database = database;
  server.read_only = request.config.read_only;
  std::shared_ptr<Neo4jSession> session(
      new Neo4jSession(std::move(client), std::move(server), std::move(database), request.config.read_only));
  // Comes last, because the task reads the state and the client that the constructor sets up.
  session->start_keep_alive(keepalive_tick);
  return session;
}

void Neo4jSession::start_keep_alive(std::chrono::milliseconds tick) {
  // The task holds the state weakly, so it doesn't keep it alive after the session; the client is
  // held by a shared pointer and stays valid during a ping.
  std::weak_ptr<SessionState> weak = state_;
  std::shared_ptr<const QueryClient> client = client_;
  keep_alive_ = std::make_unique<PeriodicTask>(tick, [weak, client] {
    std::shared_ptr<SessionState> state = weak.lock();
    if (!state || state->closing) return false;
    // A statement, commit or close under way holds the lock: skip this tick.
    std::unique_lock held(state->lock, std::try_to_lock);
    // Without an open transaction there is nothing the server could expire, so no request is sent.
    // The lock is held for the whole ping, which makes a new statement wait for it and keeps
    // open_transaction in place while ping.transaction points at it.
    if (held.owns_lock() && state->open_transaction) {
      QueryRequest ping;
      ping.statement = "RETURN 1";
      ping.transaction = &*state->open_transaction;
      http::Request request = client->statement_request(ping, false);
      request.deadline = kKeepAliveDeadline;
      auto signal = std::make_shared<http::Cancel>();
      {
        // ping has a mutex of its own, because end_keep_alive() must reach the signal while this
        // task holds state->lock.
        std::lock_guard guard(state->ping_mutex);
        state->ping = signal;
      }
      // Looked at after the ping is in place: a close that came before saw
      // no ping to end and is seen here.
      if (!state->closing) (void)http::perform(request, signal.get());
      // Removed once the ping is over, so a later close doesn't raise a signal nobody waits on.
      std::lock_guard guard(state->ping_mutex);
      state->ping.reset();
    }
    return true;
  });
}

// Stops the keep-alive but rolls nothing back; ending an open transaction is the work of close().
Neo4jSession::~Neo4jSession() { end_keep_alive(); }

const SqlDialect& Neo4jSession::dialect() const { return cypher_dialect(); }

// Waits for a running statement, since that holds the lock. browsing_database() is the variant
// that doesn't wait.
std::string Neo4jSession::current_database() {
  std::lock_guard lock(state_->lock);
  return state_->database;
}

std::optional<QueryApiTransaction> Neo4jSession::open_transaction() {
  std::lock_guard lock(state_->lock);
  return state_->open_transaction;
}

Result<void> Neo4jSession::cancel() {
  std::vector<std::shared_ptr<http::Cancel>> signals;
  {
    std::lock_guard lock(running_mutex_);
    // The signals are taken out under the mutex and raised outside it. state_->lock must not be
    // taken here: the statement to be cancelled holds it, and cancel would wait for the very thing
    // it should end.
    signals.swap(running_);
  }
  // The local waits end and cancel answers at once: a server that does not
  // answer must hold neither. The statement asks the server after its end.
  for (const std::shared_ptr<http::Cancel>& signal : signals) signal->raise();
  return {};
}

void Neo4jSession::stop_in_background(std::string database, std::string tag,
                                      std::optional<QueryApiTransaction> transaction) {
  // Shared between the thread and its entry, so the flag stays valid when the vector moves its
  // entries or drops one.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(stoppers_mutex_);
  // Destroying a jthread joins it. Only entries whose work is done are erased, so this hardly
  // waits, and the list doesn't grow with each cancel.
  std::erase_if(stoppers_, [](const Stopper& s) { return s.done->load(); });
  stoppers_.push_back({done, std::jthread([this, database = std::move(database), tag = std::move(tag),
                                           transaction = std::move(transaction), done] {
                         // The thread reaches the client through this, so it has to be joined
                         // while the session's members still exist. Database, tag and transaction
                         // are its own copies, because the statement returns without waiting for
                         // it.
                         const bool stopped = stop_on_server(database, tag, kCancelServerBound);
                         // Ending the statement ends its transaction; one it could not
                         // be found in is rolled back so that nothing of it stays open.
                         if (!stopped && transaction) {
                           const http::CallBound bound(kCancelRollbackBound);
                           (void)client_->rollback(*transaction);
                         }
                         // Set as the very last step; after it the thread no longer uses the
                         // session.
                         done->store(true);
                       })});
}

// For saves, whose statements carry no tag to search for; the transaction id alone is enough to
// end them.
void Neo4jSession::roll_back_in_background(QueryApiTransaction transaction) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(stoppers_mutex_);
  std::erase_if(stoppers_, [](const Stopper& s) { return s.done->load(); });
  stoppers_.push_back({done, std::jthread([this, transaction = std::move(transaction), done] {
                         const http::CallBound bound(kCancelRollbackBound);
                         (void)client_->rollback(transaction);
                         done->store(true);
                       })});
}

// Must be called before any wait, for the lock as much as for the server, or a cancel during that
// wait finds no signal to raise.
std::shared_ptr<http::Cancel> Neo4jSession::arm_cancel() {
  auto signal = std::make_shared<http::Cancel>();
  std::lock_guard lock(running_mutex_);
  running_.push_back(signal);
  return signal;
}

void Neo4jSession::disarm_cancel(const std::shared_ptr<http::Cancel>& signal) {
  std::lock_guard lock(running_mutex_);
  // Compares pointers, so only this call's signal goes. If cancel() has already emptied the list
  // there is nothing to erase, which does no harm.
  std::erase(running_, signal);
}

// The returned lock may not own the mutex; that means the statement was cancelled while waiting,
// and callers have to test owns_lock(). A std::mutex can't be waited on together with a signal,
// hence the polling. A free lock is taken even if the signal is already raised, and
// run_tagged_statement() looks at the signal again before it sends.
std::unique_lock<std::mutex> Neo4jSession::lock_for_statement(const http::Cancel& signal) {
  std::unique_lock lock(state_->lock, std::defer_lock);
  while (!lock.try_lock()) {
    if (signal.raised()) break;
    std::this_thread::sleep_for(kLockCancelPoll);
  }
  return lock;
}

void Neo4jSession::end_keep_alive() {
  // Has to come before the look at ping. In the other order the task could place a ping between
  // the two steps and still see closing unset, and nobody would end that ping.
  state_->closing = true;
  std::lock_guard guard(state_->ping_mutex);
  if (state_->ping) state_->ping->raise();
}

Result<void> Neo4jSession::close() {
  // Comes before the lock is taken, because a hanging ping holds that lock for up to 10 s.
  end_keep_alive();
  std::optional<QueryApiTransaction> open;
  {
    std::lock_guard lock(state_->lock);
    // Taken out under the lock, so a second close finds no transaction to roll back. The request
    // itself is sent after the lock is released.
    open = std::exchange(state_->open_transaction, std::nullopt);
  }
  if (open) {
    // A server that does not answer expires the transaction on its own.
    const http::CallBound bound(kCloseRollbackBound);
    (void)client_->rollback(*open);
  }
  return {};
}

// ---- the editor's statements ----------------------------------------------------------

Result<QueryApiReply> Neo4jSession::run_tagged_statement(SessionState& state,
                                                         const std::shared_ptr<http::Cancel>& signal,
                                                         std::string_view statement, json::Value parameters,
                                                         std::size_t row_cap, bool write, std::uint32_t timeout_secs,
                                                         std::optional<CellLimits> cell_limits) {
  // The tag is new for each statement, so a later search finds this one and not another run of the
  // same text. The caller must hold the state's lock until this returns.
  std::expected<std::string, int> tag = random_uuid_hex();
  if (!tag) return std::unexpected(AppError::internal("no random statement tag"));
  // A copy, because open_transaction may be reset or replaced below while the query, the error
  // text and the background stop still need the transaction the statement ran in.
  const std::optional<QueryApiTransaction> tx = state.open_transaction;
  QueryRequest query;
  // Inside a transaction its own database counts, since the transaction exists only there.
  query.database = tx ? tx->database : state.database;
  query.statement = fmt::format("/* cv:{} */ {}", *tag, statement);
  query.parameters = std::move(parameters);
  query.transaction = tx ? &*tx : nullptr;
  query.write = write;
  query.row_cap = row_cap;
  query.cell_limits = cell_limits;
  http::Request request = client_->statement_request(query, false);
  // A timeout of 0 leaves the deadline that the client gave the request.
  if (timeout_secs > 0) request.deadline = std::chrono::seconds(timeout_secs);

  // The last look before anything leaves; from here on a cancel has to deal with a statement the
  // server may have received.
  if (signal->raised()) return std::unexpected(cancelled_before_sending());
  std::expected<http::Reply, http::Failure> reply = http::perform(request, signal.get());
  const bool cancelled = !reply && reply.error().kind == http::FailureKind::cancelled;
  // Counts as the statement's timeout only when one was asked for. With 0 the failure goes through
  // statement_reply() like any other.
  const bool timed_out = !reply && reply.error().kind == http::FailureKind::timeout && timeout_secs > 0;
  if (!cancelled && !timed_out) {
    Result<QueryApiReply> out = client_->statement_reply(query, reply);
    // After a network failure it is unknown whether the server saw the statement, so the
    // transaction is kept and the user can still commit it or roll it back.
    if (!out && state.open_transaction && out.error().kind != ErrorKind::network) {
      // The server rolls a transaction back when a statement in it fails.
      state.open_transaction.reset();
      out.error().transaction_lost = true;
    }
    if (out && state.open_transaction && out->transaction_id) {
      // The affinity can change with a reply, and the next request has to carry the latest. tx is
      // set here, because it was copied from open_transaction under the same lock.
      state.open_transaction = QueryApiTransaction{*out->transaction_id, tx->database, out->affinity};
    }
    return out;
  }
  if (cancelled) {
    // The answer waits for nothing on the server; the statement's
    // transaction is given up with it, whatever the server later confirms.
    stop_in_background(query.database, *tag, tx);
    AppError error = AppError::cancelled("The statement was cancelled.");
    if (tx) {
      state.open_transaction.reset();
      error.transaction_lost = true;
      error.detail = "The transaction it ran in is rolled back; nothing it changed is kept.";
    } else {
      error.detail = "Neo4j did not confirm that the statement stopped; it may still finish.";
    }
    return std::unexpected(std::move(error));
  }
  // Unlike a cancel, a timeout waits for the server's answer. With a timeout of 30 s the call can
  // therefore last about 33 s.
  const bool confirmed = stop_on_server(query.database, *tag, kStopBudget);
  // Terminating the statement ends its transaction on the server. Without confirmation the
  // transaction stays with the session, so it can still be rolled back by hand.
  if (confirmed) state.open_transaction.reset();
  AppError error =
      timed_out ? AppError::timeout(fmt::format("The statement ran longer than {} seconds and was stopped.",
                                                timeout_secs))
                      .with_action("The server did not answer in time. Try again or raise the timeout.")
                : AppError::cancelled("The statement was cancelled.");
  if (!confirmed) error.detail = "Neo4j did not confirm that the statement stopped; it may still finish.";
  if (tx && !state.open_transaction) error.transaction_lost = true;
  return std::unexpected(std::move(error));
}

// Finds the running statement by its tag and terminates it. True means the server accepted the
// termination; false means that nothing was found in time or that the termination failed. The
// state isn't touched, so it can run on a background thread while another statement holds the
// lock.
bool Neo4jSession::stop_on_server(const std::string& database, const std::string& tag,
                                  std::chrono::milliseconds budget) const {
  QueryRequest search;
  search.database = database;
  search.statement = std::string(kSearch);
  search.parameters = json::Value::object();
  // "cv:" and the tag are the same text that stands in the statement's leading comment; change one
  // and the other must follow.
  search.parameters.add("tag", make_tagged_value("String", json::Value("cv:" + tag)));
  search.write = true;
  const auto until = Clock::now() + budget;
  const auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
  };
  for (int attempt = 0; attempt < kStopSearches && left().count() > 0; ++attempt) {
    // Each search may use only what is left of the budget, so one slow answer can't stretch the
    // whole stop.
    search.deadline = left();
    Result<QueryApiReply> found = client_->send_query(search, false);
    if (found) {
      json::Value ids = json::Value::array();
      for (const json::Value& row : found->rows) {
        // The ids arrive as tagged values and go back unchanged as items of the List parameter.
        if (!row.as_array().empty()) ids.push(row.as_array().front());
      }
      if (!ids.as_array().empty()) {
        QueryRequest terminate;
        terminate.database = database;
        terminate.statement = std::string(kTerminate);
        terminate.parameters = json::Value::object();
        terminate.parameters.add("ids", make_tagged_value("List", std::move(ids)));
        terminate.write = true;
        // The search may have used up the budget, and left() is then zero or negative. The
        // termination still gets a deadline of 1 ms.
        terminate.deadline = std::max(left(), std::chrono::milliseconds(1));
        return client_->send_query(terminate, false).has_value();
      }
    }
    // Reached both when the search failed and when it found nothing; the next attempt follows
    // after the pause.
    std::this_thread::sleep_for(kSearchPause);
  }
  return false;
}

// The transaction is opened by sending a first statement with the open flag, so a harmless RETURN
// 1 is run to get the id. Fails when one is already open, since the state has room for a single
// transaction.
Result<StatementResult> Neo4jSession::begin(SessionState& state) {
  if (state.open_transaction) return std::unexpected(AppError::invalid_input("A transaction is already open."));
  QueryRequest query;
  query.database = state.database;
  query.statement = "RETURN 1";
  // A session that is read-only opens its transaction as a read as well.
  query.write = !read_only_;
  Result<QueryApiReply> reply = client_->send_query(query, true);
  if (!reply) return std::unexpected(std::move(reply.error()));
  // Later statements, the commit and the rollback are all addressed by this id, so a reply without
  // one is an error.
  if (!reply->transaction_id) return std::unexpected(AppError::internal("Neo4j opened no transaction."));
  state.open_transaction = QueryApiTransaction{*reply->transaction_id, state.database, reply->affinity};
  return local_outcome("BEGIN", "Transaction started.");
}

Result<StatementResult> Neo4jSession::finish_transaction(SessionState& state, bool commit) {
  // Taken out of the state before the request: whether the commit or rollback succeeds or fails,
  // the session no longer has a transaction, and a new BEGIN is possible.
  std::optional<QueryApiTransaction> tx = std::exchange(state.open_transaction, std::nullopt);
  if (!tx) return std::unexpected(AppError::invalid_input("No transaction is open."));
  Result<void> done;
  if (commit) {
    Result<QueryApiReply> reply = client_->commit(*tx);
    if (!reply) done = std::unexpected(std::move(reply.error()));
  } else {
    done = client_->rollback(*tx);
  }
  if (!done) {
    AppError error = transaction_expired_error(std::move(done.error()));
    // Tells the caller that the transaction is gone even though the command failed.
    error.transaction_lost = true;
    return std::unexpected(std::move(error));
  }
  return commit ? local_outcome("COMMIT", "Transaction committed.")
                : local_outcome("ROLLBACK", "Transaction rolled back.");
}

Result<StatementResult> Neo4jSession::use(SessionState& state, const std::string& database) {
  if (state.open_transaction) {
    return std::unexpected(AppError::invalid_input("Commit or roll back the transaction before switching databases."));
  }
  // A trial statement in the new database. The state changes only after it succeeds, so a mistyped
  // name leaves the session where it was.
  QueryRequest probe;
  probe.database = database;
  probe.statement = "RETURN 1";
  Result<QueryApiReply> reply = client_->send_query(probe, false);
  if (!reply) return std::unexpected(std::move(reply.error()));
  state.database = database;
  return local_outcome("USE", fmt::format("Using database {}.", database));
}

Result<StatementResult> Neo4jSession::server_statement(SessionState& state,
                                                       const std::shared_ptr<http::Cancel>& signal,
                                                       std::string_view sql, Params params, std::uint32_t row_limit,
                                                       std::uint32_t timeout_secs) {
  // Checked before anything is sent. The request is also marked as a read further down, so the
  // refusal doesn't rest on the text alone.
  if (std::optional<AppError> refused = refuse_writes_on_read_only(read_only_, sql)) {
    return std::unexpected(std::move(*refused));
  }
  Result<json::Value> parameters = bind_cypher_parameters(sql, param_texts(params));
  if (!parameters) return std::unexpected(std::move(parameters.error()));
  std::string text(statement_text(sql));
  // One row more than is kept lets the parser see that there were more: it keeps kEditorRowCap
  // rows and sets truncated on the extra one. The line break matters, because a text ending in a
  // // comment would swallow a LIMIT on the same line.
  if (needs_row_cap(text)) text = fmt::format("{}\nLIMIT {}", text, kEditorRowCap + 1);
  Result<QueryApiReply> reply =
      run_tagged_statement(state, signal, text, std::move(*parameters), kEditorRowCap, !read_only_, timeout_secs,
                           CellLimits{kEditorTextLimit, kEditorBinaryHead});
  if (!reply) return std::unexpected(std::move(reply.error()));
  ReplyPage shaped = reply_page(reply->fields, std::move(reply->cells));
  StatementResult result;
  // The first page takes row_limit rows and the rest waits. With a limit of 100 and 250 rows, 100
  // are returned now and 150 go to pending_rows, which execute() has emptied before.
  const std::size_t first = std::min<std::size_t>(row_limit, shaped.rows.size());
  for (std::size_t i = first; i < shaped.rows.size(); ++i) state.pending_rows.push_back(std::move(shaped.rows[i]));
  shaped.rows.resize(first);
  result.has_more = !state.pending_rows.empty();
  // A statement without fields, such as a plain CREATE, gets no page at all, which differs from a
  // page with no rows.
  if (!reply->fields.empty()) result.page = ResultPage{std::move(shaped.columns), std::move(shaped.rows)};
  if (std::optional<std::string> summary = counters_summary(reply->counters)) result.notices.push_back(*summary);
  for (std::string& notice : reply->notices) result.notices.push_back(std::move(notice));
  if (reply->truncated) {
    result.notices.push_back(fmt::format(
        "Only the first {} rows are kept. Add LIMIT or a more selective MATCH to see the rest.", kEditorRowCap));
  }
  result.command_tag = leading_keyword(sql, Flavor::cypher);
  result.affected_rows = counters_affected(reply->counters);
  return result;
}

Result<StatementResult> Neo4jSession::execute(std::string_view sql, Params params, std::uint32_t row_limit,
                                              std::uint32_t timeout_secs) {
  // Kept for stream_rows(), which uses it as the longest silence it accepts. It is stored before
  // the lock is taken, so it applies even if this statement never gets to run.
  statement_timeout_secs_.store(timeout_secs);
  SessionState& state = *state_;
  // Registered before the wait for the lock, so a statement still in the queue can be cancelled.
  // Being declared first, it is also released after the lock.
  const ArmedCancel armed(*this);
  const std::unique_lock lock = lock_for_statement(*armed.signal);
  if (!lock.owns_lock()) return std::unexpected(cancelled_before_sending());
  // Rows left over from the previous result are dropped here for each statement, BEGIN and USE
  // included; otherwise fetch_more() would mix two results.
  state.pending_rows.clear();
  const EditorCommand command = classify_editor_statement(sql);
  switch (command.kind) {
    case EditorCommandKind::begin: return begin(state);
    case EditorCommandKind::commit: return finish_transaction(state, true);
    case EditorCommandKind::rollback: return finish_transaction(state, false);
    case EditorCommandKind::use: return use(state, command.database);
    case EditorCommandKind::server: break;
  }
  return server_statement(state, armed.signal, sql, params, row_limit, timeout_secs);
}

// Takes rows only from memory and sends nothing. With no rows waiting the page is empty and
// has_more is false.
Result<RowsPage> Neo4jSession::fetch_more(std::uint32_t limit) {
  const auto start = Clock::now();
  std::lock_guard lock(state_->lock);
  RowsPage page;
  const std::size_t n = std::min<std::size_t>(limit, state_->pending_rows.size());
  page.rows.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    page.rows.push_back(std::move(state_->pending_rows.front()));
    state_->pending_rows.pop_front();
  }
  page.has_more = !state_->pending_rows.empty();
  page.duration_ms = elapsed_ms(start);
  return page;
}

// True when rows were still waiting and have now been dropped.
bool Neo4jSession::release_result() {
  std::lock_guard lock(state_->lock);
  const bool had = !state_->pending_rows.empty();
  state_->pending_rows.clear();
  return had;
}

// ---- reads beside the editor -------------------------------------------------------------

Result<ResultPage> Neo4jSession::read_page(std::string_view database, std::string_view sql, Params params,
                                           const CellLimits& limits, std::chrono::seconds silence) {
  // The state's lock isn't taken here and the editor's transaction isn't used, so a read can run
  // beside a long statement but doesn't see changes that transaction has yet to commit.
  if (std::optional<AppError> refused = refuse_writes_on_read_only(read_only_, sql)) {
    return std::unexpected(std::move(*refused));
  }
  Result<json::Value> parameters = bind_cypher_parameters(sql, param_texts(params));
  if (!parameters) return std::unexpected(std::move(parameters.error()));
  // An empty name means the database chosen when connecting and not the one set by USE.
  const std::string target = database.empty() ? server_.database : std::string(database);
  const std::shared_ptr<http::Cancel> signal = arm_cancel();
  Result<QueryApiReply> reply =
      client_->run_statement(target, statement_text(sql), std::move(*parameters), limits, signal.get(), silence);
  disarm_cancel(signal);
  // A signal raised after the reply had arrived doesn't matter: the finished result is returned.
  if (!reply && signal->raised()) return std::unexpected(AppError::cancelled("The statement was cancelled."));
  // The client's own wait's words, not the whole call's deadline.
  if (!reply && reply.error().kind == ErrorKind::timeout && silence.count() > 0 &&
      reply.error().message.find("The server sent nothing for") != std::string::npos) {
    // The two kinds of timeout share one error kind and differ only in their message, so the text
    // searched for above must stay equal to the client's own wording.
    return std::unexpected(
        AppError::timeout(fmt::format("Neo4j sent nothing for {} s; the export was stopped.", silence.count()))
            .with_action("Check that the server is up, then try again."));
  }
  if (!reply) return std::unexpected(std::move(reply.error()));
  ReplyPage shaped = reply_page(reply->fields, std::move(reply->cells));
  return ResultPage{std::move(shaped.columns), std::move(shaped.rows)};
}

Result<ResultPage> Neo4jSession::query_page(std::string_view database, std::string_view sql, Params params,
                                            const CellLimits& limits) {
  return read_page(database, sql, params, limits);
}

Result<void> Neo4jSession::stream_rows(std::string_view database, std::string_view sql, Params params,
                                       const RowSink& sink) {
  // A long export that keeps receiving goes on; a silent server ends it as
  // it would end a statement.
  const std::chrono::seconds silence{statement_timeout_secs_.load()};
  // The largest limits keep texts and binary values whole, as an export needs them. The complete
  // result is read into memory before the sink gets its first row.
  Result<ResultPage> page = read_page(database, sql, params, CellLimits{UINT64_MAX, UINT64_MAX}, silence);
  if (!page) return std::unexpected(std::move(page.error()));
  std::vector<CellRow> batch;
  std::size_t next = 0;
  // The body runs at least once, so the sink learns the columns even when there are no rows. 2,500
  // rows arrive as 1,000, 1,000 and 500.
  do {
    batch.clear();
    const std::size_t end = std::min(page->rows.size(), next + kExportBatch);
    for (; next < end; ++next) batch.push_back(std::move(page->rows[next]));
    CV_TRY(sink(page->columns, batch));
  } while (next < page->rows.size());
  return {};
}

// ---- the catalog ------------------------------------------------------------------------

std::string Neo4jSession::browsing_database() {
  // Doesn't wait for a running statement: while one holds the lock, the tree and the search use
  // the database chosen when connecting, even if USE has selected another.
  std::unique_lock lock(state_->lock, std::try_to_lock);
  return lock.owns_lock() ? state_->database : server_.database;
}

// Three levels: no parent gives the databases, a database gives three fixed groups, and a group
// gives its labels, types or indexes. The group names made here are compared again below, so both
// places must use the same words.
Result<std::vector<ObjectNode>> Neo4jSession::list_children(const std::optional<ObjectRef>& parent) {
  if (!parent) {
    const std::string current = browsing_database();
    Result<std::vector<json::Value>> rows = run_catalog_query(
        *client_, current, "SHOW DATABASES YIELD name, currentStatus RETURN DISTINCT name, currentStatus");
    if (!rows) return std::unexpected(std::move(rows.error()));
    return database_nodes(*rows, current);
  }
  const std::string& database = parent->database;
  if (parent->kind == ObjectKind::database) {
    Result<std::vector<std::string>> labels = list_labels(*client_, database);
    if (!labels) return std::unexpected(std::move(labels.error()));
    Result<std::vector<std::string>> types = list_relationship_types(*client_, database);
    if (!types) return std::unexpected(std::move(types.error()));
    Result<std::vector<IndexOrConstraint>> entries = list_indexes_and_constraints(*client_, database);
    if (!entries) return std::unexpected(std::move(entries.error()));
    // The list holds indexes and constraints together; only the entries that are no constraints
    // count for this group.
    const auto indexes = static_cast<std::uint64_t>(
        std::count_if(entries->begin(), entries->end(), [](const IndexOrConstraint& e) { return !e.is_constraint; }));
    std::vector<ObjectNode> groups;
    for (const auto& [name, count] : {std::pair<std::string_view, std::uint64_t>{"labels", labels->size()},
                                      {"relationships", types->size()},
                                      {"indexes", indexes}}) {
      ObjectNode node;
      node.ref.kind = ObjectKind::group;
      node.ref.database = database;
      node.ref.name = std::string(name);
      node.expandable = true;
      node.row_estimate = count;
      groups.push_back(std::move(node));
    }
    return groups;
  }
  // Labels, relationship types and indexes have nothing below them, so they give an empty list and
  // no error.
  if (parent->kind != ObjectKind::group) return std::vector<ObjectNode>();
  if (parent->name == "labels" || parent->name == "relationships") {
    const bool labels = parent->name == "labels";
    Result<std::vector<std::string>> names =
        labels ? list_labels(*client_, database) : list_relationship_types(*client_, database);
    if (!names) return std::unexpected(std::move(names.error()));
    // Labels are shown as tables and relationship types as views. The other methods tell the two
    // apart by this kind, so the mapping must be the same everywhere.
    return label_or_type_nodes(*client_, database, *names, labels ? ObjectKind::table : ObjectKind::view);
  }
  if (parent->name == "indexes") {
    Result<std::vector<IndexOrConstraint>> entries = list_indexes_and_constraints(*client_, database);
    if (!entries) return std::unexpected(std::move(entries.error()));
    return index_nodes(*entries, database);
  }
  return std::vector<ObjectNode>();
}

Result<std::vector<ObjectNode>> Neo4jSession::search_objects(std::string_view text, std::uint32_t limit) {
  const std::string current = browsing_database();
  const std::string needle = lower_text(text);
  Result<std::vector<std::string>> labels = list_labels(*client_, current);
  if (!labels) return std::unexpected(std::move(labels.error()));
  Result<std::vector<std::string>> types = list_relationship_types(*client_, current);
  if (!types) return std::unexpected(std::move(types.error()));
  std::vector<ObjectNode> hits;
  for (const auto& [names, kind] : {std::pair{&*labels, ObjectKind::table}, std::pair{&*types, ObjectKind::view}}) {
    for (const std::string& name : *names) {
      // Tested before a name is added, so a limit of 0 gives nothing. Labels come first and can
      // use up the limit before any type is looked at. An empty search text matches each name.
      if (hits.size() >= limit) return hits;
      if (lower_text(name).find(needle) == std::string::npos) continue;
      ObjectNode node;
      node.ref.kind = kind;
      node.ref.database = current;
      node.ref.name = name;
      hits.push_back(std::move(node));
    }
  }
  return hits;
}

Result<SchemaModel> Neo4jSession::schema_model(const std::optional<std::string>& database,
                                               const std::optional<std::string>&) {
  const std::string target = database.value_or(browsing_database());
  Result<std::vector<std::string>> labels = list_labels(*client_, target);
  if (!labels) return std::unexpected(std::move(labels.error()));
  SchemaModel model;
  // Compares the full number of labels, although only the first kModelLabels are read below.
  model.truncated = labels->size() > kModelLabels;
  std::size_t columns = 0;
  for (std::size_t i = 0; i < std::min(labels->size(), kModelLabels); ++i) {
    SchemaTable table;
    table.object.kind = ObjectKind::table;
    table.object.database = target;
    table.object.name = (*labels)[i];
    // A label whose sample fails stays in the model without columns; one bad label doesn't lose
    // the whole diagram.
    if (Result<std::vector<SampledProperty>> sampled = sample_properties(*client_, table.object, kModelSample)) {
      for (const SampledProperty& p : *sampled) table.columns.push_back({p.name, p.type, true, false});
    }
    // Tested before the table is added, so a table that is in the model has all its sampled
    // columns.
    if (columns + table.columns.size() > kModelColumns) break;
    columns += table.columns.size();
    model.tables.push_back(std::move(table));
  }
  return model;
}

Result<std::string> Neo4jSession::object_definition(const ObjectRef& object) {
  if (object.kind == ObjectKind::table || object.kind == ObjectKind::view) {
    Result<std::vector<IndexOrConstraint>> entries = indexes_for_object(*client_, object);
    if (!entries) return std::unexpected(std::move(entries.error()));
    return definition_text(object, *entries);
  }
  // For an index the whole list of its database is passed on, and definition_text() receives the
  // object along with it.
  if (object.kind == ObjectKind::index) {
    Result<std::vector<IndexOrConstraint>> entries = list_indexes_and_constraints(*client_, object.database);
    if (!entries) return std::unexpected(std::move(entries.error()));
    return definition_text(object, *entries);
  }
  return definition_text(object, {});
}

Result<TableStructure> Neo4jSession::describe_object(const ObjectRef& object) {
  // Only these two kinds have properties to sample. Unlike schema_model(), a failed sample is an
  // error here, because the structure is all that was asked for.
  if (object.kind != ObjectKind::table && object.kind != ObjectKind::view) {
    return std::unexpected(AppError::unsupported("Only labels and relationship types have a structure."));
  }
  Result<std::vector<SampledProperty>> sampled = sample_properties(*client_, object, kStructureSample);
  if (!sampled) return std::unexpected(std::move(sampled.error()));
  Result<std::vector<IndexOrConstraint>> entries = indexes_for_object(*client_, object);
  if (!entries) return std::unexpected(std::move(entries.error()));
  Result<std::optional<std::uint64_t>> count = count_label_or_type(*client_, object);
  if (!count) return std::unexpected(std::move(count.error()));
  return label_structure(object, *sampled, *entries, *count);
}

Result<ObjectDependencies> Neo4jSession::object_dependencies(const ObjectRef& object) {
  // The procedure describes the whole database; what concerns this object is picked out of its
  // rows afterwards.
  Result<std::vector<json::Value>> rows =
      run_catalog_query(*client_, object.database, "CALL db.schema.visualization()");
  if (!rows) return std::unexpected(std::move(rows.error()));
  return visualization_dependencies(object, *rows);
}

Result<ObjectSummary> Neo4jSession::object_summary(const ObjectRef& object) {
  Result<std::optional<std::uint64_t>> count = count_label_or_type(*client_, object);
  if (!count) return std::unexpected(std::move(count.error()));
  ObjectSummary summary;
  summary.row_estimate = *count;
  return summary;
}

// Saves all statements or none: the first one opens a transaction, the others run in it, and the
// commit comes after the source is exhausted. The transaction is local to this call, so the
// editor's own is not involved.
Result<void> Neo4jSession::apply_changes(std::string_view database, const PlannedSource& statements) {
  if (read_only_) return std::unexpected(AppError::permission("This connection is read-only."));
  // A cancel ends the save's wait at once; its transaction is rolled back
  // after the answer, so a server that does not answer holds neither.
  const ArmedCancel armed(*this);
  std::optional<QueryApiTransaction> tx;
  // The one way out for failures before the commit. After a cancel the rollback goes to the
  // background so the caller gets an answer at once; otherwise it is waited for. With no
  // transaction open yet there is nothing to undo.
  const auto failed = [&](AppError error) -> std::unexpected<AppError> {
    if (armed.signal->raised()) {
      if (tx) roll_back_in_background(*tx);
      AppError cancelled = AppError::cancelled("The statement was cancelled.");
      cancelled.detail = tx ? "The transaction it ran in is rolled back; nothing it changed is kept."
                            : "Nothing was saved.";
      return std::unexpected(std::move(cancelled));
    }
    if (tx) (void)client_->rollback(*tx);
    return std::unexpected(std::move(error));
  };
  while (std::optional<PlannedItem> item = statements()) {
    // The source can fail between two statements, and what was already sent then has to be rolled
    // back too.
    if (!*item) return failed(std::move(item->error()));
    const PlannedStatement& planned = **item;
    QueryRequest query;
    query.database = std::string(database);
    query.statement = planned.sql;
    for (std::size_t i = 0; i < planned.params.size(); ++i) {
      // Parameters are named by position, counted from 1: the second value is $p2 in the planned
      // text.
      query.parameters.add(fmt::format("p{}", i + 1), infer_tagged_value(param_value_text(planned.params[i])));
    }
    query.transaction = tx ? &*tx : nullptr;
    query.write = true;
    // The second argument asks for a new transaction, which is true for the first statement only.
    Result<QueryApiReply> reply = client_->send_query(query, !tx, armed.signal.get());
    if (!reply) return failed(std::move(reply.error()));
    if (!tx) {
      if (!reply->transaction_id) return failed(AppError::internal("Neo4j opened no transaction."));
      // Has to be set before the row check below, or a failure of the first statement would leave
      // its transaction open.
      tx = QueryApiTransaction{*reply->transaction_id, std::string(database), reply->affinity};
    }
    // A statement that changed nothing counts one, unless it had rows to match.
    if (planned.expected_rows && *planned.expected_rows > 0 && !counters_affected(reply->counters)) {
      // The failure also undoes the statements that succeeded before this one. A plan that expects
      // no rows, or doesn't say, never gets here.
      return failed(AppError::constraint(fmt::format(
          "Expected to change {} row(s) but 0 matched. Nothing was saved; the row may have been changed or deleted "
          "by someone else.",
          *planned.expected_rows)));
    }
  }
  // A source without statements succeeds without a single request.
  if (!tx) return {};
  Result<QueryApiReply> committed = client_->commit(*tx, armed.signal.get());
  // failed() isn't used here: the commit may already have reached the server, so saying that
  // nothing was kept could be false.
  if (!committed && armed.signal->raised()) {
    AppError cancelled = AppError::cancelled("The statement was cancelled.");
    cancelled.detail = "It came as the changes were committed: they may have been saved on the server.";
    return std::unexpected(std::move(cancelled));
  }
  if (!committed) return std::unexpected(transaction_expired_error(std::move(committed.error())));
  return {};
}
Result<ExplainResult> Neo4jSession::explain(std::string_view sql, Params params, bool analyze,
                                            std::uint32_t timeout_secs) {
  const auto start = Clock::now();
  std::string_view text = statement_text(sql);
  // EXPLAIN and PROFILE both have seven letters, so eight bytes hold the word and its space. The
  // user's own prefix is dropped and the analyze flag decides: "PROFILE RETURN 1" without analyze
  // is sent as "EXPLAIN RETURN 1".
  if (text.size() >= 8) {
    const std::string head = upper_ascii(text.substr(0, 8));
    if (head == "EXPLAIN " || head == "PROFILE ") text = trim_unicode_white_space(text.substr(8));
  }
  // EXPLAIN doesn't run the statement, so writing ones may be explained on a read-only connection;
  // PROFILE does run it.
  if (analyze) {
    if (std::optional<AppError> refused = refuse_writes_on_read_only(read_only_, text)) {
      return std::unexpected(std::move(*refused));
    }
  }
  Result<json::Value> parameters = bind_cypher_parameters(text, param_texts(params));
  if (!parameters) return std::unexpected(std::move(parameters.error()));
  const std::string statement = fmt::format("{} {}", analyze ? "PROFILE" : "EXPLAIN", text);
  const ArmedCancel armed(*this);
  // The same lock as in execute(), because the plan is made in the session's open transaction if
  // there is one. Rows waiting for fetch_more() are left alone.
  const std::unique_lock lock = lock_for_statement(*armed.signal);
  if (!lock.owns_lock()) return std::unexpected(cancelled_before_sending());
  // A profiled run is sent as a read, so the server refuses one that writes.
  Result<QueryApiReply> reply = run_tagged_statement(*state_, armed.signal, statement, std::move(*parameters), 0,
                                                     !analyze && !read_only_, timeout_secs);
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (!reply->plan) return std::unexpected(AppError::server("Neo4j returned no plan."));
  ExplainResult out;
  if (analyze) {
    // Measured here and not by the server, so it includes the wait for the lock and the exchange
    // over the network.
    out.execution_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }
  const json::Value* arguments = reply->plan->is_object() ? reply->plan->find("arguments") : nullptr;
  std::optional<std::string> rendered =
      arguments != nullptr ? plan_argument_text(*arguments, "string-representation") : std::nullopt;
  // The server's own drawing of the plan is preferred; if the plan has none, its JSON is shown
  // indented.
  out.raw = rendered ? std::move(*rendered) : json::to_json_pretty(*reply->plan);
  out.plan = plan_node_from_json(*reply->plan, reply->plan_profiled);
  // Taken from the reply and not from the analyze flag, so a plan without measured figures isn't
  // shown as a profiled one.
  out.analyzed = reply->plan_profiled;
  return out;
}

}  // namespace cv::neo4j
