// Data compares between two tables: the plan, the compare run, and the
// kept results turned into SQL, saved, applied or dropped. Every command
// opens sessions of its own from the saved connections and closes them
// before it answers; the user's live sessions are never used.
#include "app/commands/data_compare.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <numeric>
#include <optional>
#include <regex>
#include <set>
#include <span>
#include <thread>
#include <utility>

#include "app/command_adapter.hpp"
#include "app/commands/cancel_relay.hpp"
#include "app/commands/query_support.hpp"
#include "app/commands/transfer.hpp"
#include "app/commands/write_targets.hpp"
#include "app/compare/compare_registry.hpp"
#include "app/connector/connector.hpp"
#include "app/state/app_state.hpp"
#include "app/state/command_checks.hpp"
#include "app/state/guards.hpp"
#include "app/state/transfers.hpp"
#include "core/text.hpp"
#include "core/buffered_file.hpp"
#include "core/catalogue.hpp"
#include "core/compare/compare_merge.hpp"
#include "core/compare/compare_plan.hpp"
#include "core/compare/compare_run.hpp"
#include "core/compare/compare_values.hpp"
#include "core/compare/sync_statements.hpp"
#include "core/dialect/sql_dialect.hpp"
#include "core/dialect/white_space.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/row_identity.hpp"
#include "core/fs/user_file.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"
#include "core/redact.hpp"
#include "core/redact_statements.hpp"
#include "core/sql/grid_filter.hpp"
#include "core/sql/grid_read.hpp"
#include "core/sql/tokenizer.hpp"
#include "core/sql/type_names.hpp"
#include "core/transfer/partial_file.hpp"

namespace cv::app {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t kScriptLimit = 2097152;

AppError cancelled_error() { return AppError::cancelled("The transfer was cancelled."); }

ObjectRef table_ref(const CompareTable& table) {
  ObjectRef ref;
  ref.kind = ObjectKind::table;
  ref.database = table.database;
  ref.schema = table.schema;
  ref.name = std::string(trim_unicode_white_space(table.table));
  return ref;
}

std::string journal_folder() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? std::string(tmp) : std::string("/tmp");
}

// Ends the side's session and lets go of its tunnel.
void close_side(CompareSide& side) {
  if (side.established.session) (void)side.established.session->close();
  side.established = {};
}

// A failure that says the side's link is gone or silent.
bool link_failure(const AppError& error) {
  return is_connection_lost(error) || error.kind == ErrorKind::timeout || error.kind == ErrorKind::network;
}

// What the compare saw of its sides' links, from any of its threads: the
// server's ids of each side's connections, every one seen and those open
// at the last look (over a dead link their close never arrives, so they
// are ended from a new connection; one closed earlier is gone), the side
// whose link failed first, and the sides whose server did not answer the
// stop of their statement (a new connection there would not be answered
// either).
struct SideTrace {
  std::mutex mutex;
  std::array<std::set<std::int64_t>, 2> ids;  // guarded by mutex, as the rest
  std::array<std::set<std::int64_t>, 2> open;
  std::optional<bool> failed_source;
  // The sides whose link failed, in whatever order.
  std::array<bool, 2> link_failed{false, false};
  std::array<bool, 2> stop_unanswered{false, false};
};

struct Sides {
  CompareSide source;
  CompareSide target;
  // The user's statement time-out, which both reads are held to.
  std::uint32_t timeout_secs = 0;
  std::shared_ptr<SideTrace> trace = std::make_shared<SideTrace>();

  // The ids each side's session has open now, beside those seen before;
  // for each side, whether one was not seen before.
  std::array<bool, 2> note_ids() const {
    std::array<std::vector<std::int64_t>, 2> now;
    for (std::size_t i = 0; i < 2; ++i) {
      const CompareSide& side = i == 0 ? source : target;
      if (side.established.session) now[i] = side.established.session->server_process_ids();
    }
    std::lock_guard lock(trace->mutex);
    std::array<bool, 2> fresh{false, false};
    for (std::size_t i = 0; i < 2; ++i) {
      for (const std::int64_t id : now[i]) fresh[i] = trace->ids[i].insert(id).second || fresh[i];
      // A session whose own connection broke shows none: what it had open
      // at the look before stays.
      if (!now[i].empty()) trace->open[i] = std::set<std::int64_t>(now[i].begin(), now[i].end());
    }
    return fresh;
  }
  // The same as the compare ends, keeping those open at the look before
  // too: a connection closed as it ended (a read's) went over the same link
  // as the rest, and the server may not have heard its close.
  void note_ids_at_end() const {
    std::array<std::set<std::int64_t>, 2> before;
    {
      std::lock_guard lock(trace->mutex);
      before = trace->open;
    }
    note_ids();
    std::lock_guard lock(trace->mutex);
    for (std::size_t i = 0; i < 2; ++i) trace->open[i].insert(before[i].begin(), before[i].end());
  }
  void note_failure(const CompareSide& side, const AppError& error) const {
    const bool unanswered = stop_unreached(error);
    if (!unanswered && !link_failure(error)) return;
    std::lock_guard lock(trace->mutex);
    if (unanswered) trace->stop_unanswered[&side == &source ? 0 : 1] = true;
    if (link_failure(error)) trace->link_failed[&side == &source ? 0 : 1] = true;
    if (link_failure(error) && !trace->failed_source) trace->failed_source = &side == &source;
  }
  // The side whose failure the compare reports, whichever failed first:
  // the words name its table and its connection together.
  void blame(bool of_source) const {
    std::lock_guard lock(trace->mutex);
    trace->failed_source = of_source;
  }

  Sides() = default;
  Sides(Sides&&) = default;
  Sides& operator=(Sides&&) = default;
  ~Sides() { close_both(); }

  // Both at the same time.
  void close_both() {
    auto other = std::async(std::launch::async, [this] { close_side(source); });
    close_side(target);
    other.wait();
  }
};

// A side that could not be opened in time, whose connection was refused
// or reset, or whose server ended the connection before its greeting, in
// words naming the side and its table as the compare's other failures do;
// other failures as they came.
AppError named_open_error(const AppState& state, const CompareTable& table, bool of_source, AppError error) {
  const bool never_opened = error.kind == ErrorKind::timeout ||
                            (error.kind == ErrorKind::network && (error.message.starts_with("Could not connect to ") ||
                                                                  error.message.starts_with("Network error: Can't connect to ")));
  if (!never_opened) return error;
  Result<SavedConnection> saved = state.load_connection(table.connection_id);
  if (!saved) return error;
  const std::string name =
      dialect_for_flavor(flavor_for_kind(saved->config.engine)).qualified_name(table_ref(table));
  const bool ended = !error.message.empty() && error.message.back() == '.';
  // A sign-in the server got and never answered may have made it a session
  // whose id the program never learnt, so it cannot be ended from here.
  const bool signing_in = error.kind == ErrorKind::timeout &&
                          error.message.find("did not answer the sign-in") != std::string::npos;
  error.message = fmt::format(
      "{}{} The compare stopped: the {}'s table {} could not be reached.{}", error.message,
      ended ? "" : ".", of_source ? "source" : "target", name,
      signing_in ? " The session it was still opening on that server as the link failed "
                   "may stay there until the server notices the link is gone."
                 : "");
  return error;
}

// Opens both sides at the same time; the first failure wins, and a side
// open by then is let go at once. The job's `cancel` ends the wait at once:
// a side open by then is let go, and one still opening as soon as it
// opens (a connect knows no cancel), never held for the other.
Result<Sides> open_sides(const AppState& state, const CompareTable& source, const CompareTable& target,
                         const CancelFlag& cancel = nullptr) {
  Result<Settings> settings = state.load_settings();
  if (!settings) return std::unexpected(std::move(settings.error()));
  struct Opening {
    std::mutex mutex;
    std::condition_variable done;
    std::array<std::optional<Result<CompareSide>>, 2> sides;  // guarded by mutex, as abandoned
    bool abandoned = false;
  };
  auto opening = std::make_shared<Opening>();
  const std::array<const CompareTable*, 2> tables{&source, &target};
  for (std::size_t i = 0; i < 2; ++i) {
    std::thread([opening, &state, i, id = tables[i]->connection_id] {
      Result<CompareSide> opened = open_compare_side(state, id);
      std::unique_lock lock(opening->mutex);
      if (!opening->abandoned || !opened) opening->sides[i] = std::move(opened);
      opening->done.notify_all();
      lock.unlock();
      // Past a cancel, what it opened is let go here.
    }).detach();
  }
  std::unique_lock lock(opening->mutex);
  // The first failure, in the order they came; a side opened meanwhile is
  // let go as soon as the other is done.
  std::optional<AppError> failed;
  while (true) {
    for (std::size_t i = 0; i < 2 && !failed; ++i) {
      if (opening->sides[i] && !*opening->sides[i]) {
        failed = named_open_error(state, *tables[i], i == 0, opening->sides[i]->error());
      }
    }
    if (opening->sides[0] && opening->sides[1]) break;
    if (cancel && cancel->load()) {
      failed = cancelled_error();
      break;
    }
    opening->done.wait_for(lock, std::chrono::milliseconds(50));
  }
  if (failed) {
    opening->abandoned = true;
    std::array<std::optional<Result<CompareSide>>, 2> open = std::move(opening->sides);
    lock.unlock();
    return std::unexpected(std::move(*failed));
  }
  Sides sides;
  sides.source = std::move(**opening->sides[0]);
  sides.target = std::move(**opening->sides[1]);
  sides.timeout_secs = effective_timeout_secs(*settings);
  sides.note_ids();
  return sides;
}

// How long the compare waits for a new connection to end the sessions a
// dead link (one not given up at a time-out) left on a side's server: the
// side's connect time-out, within these bounds (a loaded machine takes a
// while to sign in; a compare given up must still end within its time-out
// and a few seconds).
constexpr std::uint32_t kEndingLeastSecs = 2;
constexpr std::uint32_t kEndingMostSecs = 3;
// Past a time-out the compare has waited the whole statement time-out
// already: the end of its sessions has a short bound of its own, a few
// times what the side's own sign-in took, within these. A server that
// answers takes a new connection well within it; one that does not is
// not waited on for a connect time-out more.
constexpr std::chrono::milliseconds kEndingAfterTimeOutLeast{1000};
constexpr std::chrono::milliseconds kEndingAfterTimeOutMost{3000};
constexpr std::uint64_t kEndingSignIns = 4;
// A cancel answers within moments: the end of its sessions from a new
// connection, and the wait for the connections still opening, are held
// to this.
constexpr std::chrono::milliseconds kEndingAtCancel{1000};

constexpr std::string_view kNewConnectionUnanswered = "the server did not answer a new connection in time";

// The words on `count` sessions the compare leaves on a side's server,
// and `why`.
std::string sessions_left_words(std::size_t count, std::string_view why) {
  return fmt::format("{} of the sessions the compare had opened on its server could not be ended ({}): they, and "
                     "any transaction they hold open, may stay there until the server notices the link is gone.",
                     count, why);
}

std::chrono::milliseconds ending_bound(const SavedConnection& connection) {
  return std::chrono::seconds(std::clamp(connection.config.connect_timeout_secs, kEndingLeastSecs, kEndingMostSecs));
}

std::chrono::milliseconds ending_bound_after_time_out(std::uint64_t sign_in_ms) {
  return std::clamp(std::chrono::milliseconds(std::min<std::uint64_t>(sign_in_ms, 60000) * kEndingSignIns),
                    kEndingAfterTimeOutLeast, kEndingAfterTimeOutMost);
}

// Ends on the server, from a new session of `connection_id`, the sessions
// `ids` of a side whose link went dead (one gone already counts as
// ended), `open` of them still open when it did. How many of those could
// not be ended, and why; none left: nothing. Held to `bound`: past it the
// work goes on by itself, unseen.
std::optional<std::pair<std::size_t, std::string>> end_left_sessions(
    const AppState& state, const SavedConnection& connection, Flavor flavor,
    std::vector<std::int64_t> ids, std::size_t open, std::chrono::milliseconds bound) {
  if (ids.empty()) return std::nullopt;
  // Those not ended, of the ones open; none of them: nothing left.
  const auto left_open =
      [open](std::string why) -> std::optional<std::pair<std::size_t, std::string>> {
    if (open == 0) return std::nullopt;
    return std::pair{open, std::move(why)};
  };
  const std::string& connection_id = connection.id;
  if (flavor != Flavor::postgres && flavor != Flavor::mysql) {
    return left_open("the program ends sessions only on PostgreSQL and MySQL-family servers");
  }
  struct Ending {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<std::pair<std::size_t, std::string>> left;  // guarded by mutex, as over
    bool over = false;
  };
  auto ending = std::make_shared<Ending>();
  std::thread([ending, &state, connection_id, flavor, ids, left_open, bound] {
    std::optional<std::pair<std::size_t, std::string>> left;
    Result<CompareSide> fresh = open_compare_side(state, connection_id);
    if (!fresh) {
      left =
          left_open(fmt::format("a new connection could not be opened: {}", fresh.error().message));
    } else {
      EngineSession& session = *fresh->established.session;
      std::size_t refused = 0;
      std::string why;
      for (const std::int64_t id : ids) {
        // A role may end its own backends; the user's name keeps an id the
        // server gave again meanwhile from being another's.
        const std::string sql =
            flavor == Flavor::postgres
                ? fmt::format("SELECT pg_catalog.pg_terminate_backend(pid) FROM pg_catalog.pg_stat_activity WHERE "
                              "pid OPERATOR(pg_catalog.=) {} AND usename OPERATOR(pg_catalog.=) CURRENT_USER AND "
                              "pid OPERATOR(pg_catalog.<>) pg_catalog.pg_backend_pid()",
                              id)
                : fmt::format("KILL CONNECTION {}", id);
        const auto bound_secs = std::chrono::ceil<std::chrono::seconds>(bound).count();
        auto ended = session.execute(sql, {}, 1, static_cast<std::uint32_t>(bound_secs));
        // A session already gone is ended.
        if (!ended && !(flavor == Flavor::mysql && ended.error().code == std::optional<std::string>("1094"))) {
          ++refused;
          why = ended.error().message;
        }
      }
      (void)session.close();
      if (refused > 0) left = std::pair{refused, fmt::format("the server refused: {}", why)};
    }
    std::lock_guard lock(ending->mutex);
    ending->left = std::move(left);
    ending->over = true;
    ending->done.notify_all();
  }).detach();
  std::unique_lock lock(ending->mutex);
  if (!ending->done.wait_for(lock, bound, [&] { return ending->over; })) {
    return left_open(std::string(kNewConnectionUnanswered));
  }
  return ending->left;
}

EngineSession& session_of(CompareSide& side) { return *side.established.session; }

// A reply told as still arriving when the time-out cut it off may come over
// a link the server still hears: a new connection over it would only
// trickle too, and is not opened.
bool link_still_carries(const AppError& error) {
  constexpr std::string_view kTrickled = "The server's reply did not end";
  return error.message.starts_with(kTrickled) || (error.detail && error.detail->starts_with(kTrickled));
}

// How the sessions a side had opened on its server stand once its link
// failed: nothing left, or how many could not be ended, and why.
using SessionsLeft = std::optional<std::pair<std::size_t, std::string>>;

// The bound on ending a side's sessions after `error`.
std::chrono::milliseconds side_ending_bound(CompareSide& side, const AppError& error) {
  return error.kind == ErrorKind::timeout
             ? ending_bound_after_time_out(session_of(side).server_info().latency_ms)
             : ending_bound(side.connection);
}

// The words on a side's sessions once it was closed: `left`, those that
// could not be ended; `unconfirmed`, the connections it was still opening,
// which the server may have signed in with no word back.
std::string side_sessions_words(const SessionsLeft& left, std::size_t unconfirmed) {
  const std::string opening = unconfirmed == 1 ? std::string("the one") : fmt::format("the {}", unconfirmed);
  if (!left) {
    if (unconfirmed == 0) return "the sessions the compare had opened on its server were ended.";
    return fmt::format("the sessions the compare had opened on its server were ended, but {} it was opening as "
                       "the link failed may stay there until the server notices the link is gone.",
                       opening);
  }
  std::string words = sessions_left_words(left->first, left->second);
  if (unconfirmed > 0) words += fmt::format(" So may {} it was still opening as the link failed.", opening);
  return words;
}

// Closes `side` and ends from a new connection its sessions `ids`
// (`open` of them open at the last look); a stop of its statement that got
// no answer there says already that a new connection would get none either.
SessionsLeft end_side(const AppState& state, CompareSide& side, std::vector<std::int64_t> ids,
                      std::size_t open, bool unanswered, std::chrono::milliseconds bound) {
  const Flavor flavor = session_of(side).dialect().flavor();
  const SavedConnection connection = side.connection;
  close_side(side);
  if (unanswered && open > 0) return std::pair{open, std::string(kNewConnectionUnanswered)};
  return end_left_sessions(state, connection, flavor, std::move(ids), open, bound);
}

// A failure of a side's link, in words naming the side, its connection and
// the table it read, and saying whether the sessions the side had opened
// on its server could be ended; other failures as they came. That side is
// closed here, its sessions ended before the words are. The other side,
// over a connection of its own, may have lost its link too (both routes
// stalled, one seen first): its sessions are ended beside, and the words
// name it too where some of them may stay.
AppError ended_side_failure(const AppState& state, Sides& sides, const CompareTable& source,
                            const CompareTable& target, AppError error) {
  std::optional<bool> of_source;
  {
    std::lock_guard lock(sides.trace->mutex);
    of_source = sides.trace->failed_source;
  }
  if (!of_source || !link_failure(error)) return error;
  CompareSide& side = *of_source ? sides.source : sides.target;
  CompareSide& other = *of_source ? sides.target : sides.source;
  if (!side.established.session) return error;
  sides.note_ids_at_end();
  const std::size_t failed = *of_source ? 0 : 1;
  const bool same_server = other.connection.id == side.connection.id;
  const std::size_t other_unconfirmed =
      other.established.session ? session_of(other).connections_unconfirmed() : 0;
  std::size_t unconfirmed = session_of(side).connections_unconfirmed() + (same_server ? other_unconfirmed : 0);
  std::vector<std::int64_t> ids;
  std::set<std::int64_t> open;
  // A stop of a statement on that server that got no answer there (the
  // side's own, or the other side's on the same connection) says already
  // that a new connection would get none either. The sessions counted are
  // those open at the last look, the other side's too where it reads over
  // the same connection, whose route failed with it (its read was stopped
  // as the compare ended).
  bool unanswered = false;
  // The other side's, over a connection of its own.
  std::vector<std::int64_t> other_ids;
  std::size_t other_open = 0;
  bool other_unanswered = false;
  // The other side's link failed too (one route stalled, the other cut):
  // it is named, its sessions ended or not.
  bool other_failed = false;
  {
    std::lock_guard lock(sides.trace->mutex);
    other_failed = sides.trace->link_failed[1 - failed];
    open = sides.trace->open[failed];
    if (same_server) {
      open.insert(sides.trace->open[1 - failed].begin(), sides.trace->open[1 - failed].end());
    } else {
      std::set<std::int64_t> ending = sides.trace->ids[1 - failed];
      ending.insert(sides.trace->open[1 - failed].begin(), sides.trace->open[1 - failed].end());
      other_ids.assign(ending.begin(), ending.end());
      other_open = sides.trace->open[1 - failed].size();
      other_unanswered = sides.trace->stop_unanswered[1 - failed];
    }
    // One the session let go of as its link failed no longer shows; ended
    // again, a session already gone counts as ended.
    std::set<std::int64_t> ending = sides.trace->ids[failed];
    ending.insert(open.begin(), open.end());
    ids.assign(ending.begin(), ending.end());
    unanswered = sides.trace->stop_unanswered[failed] ||
                 (sides.trace->stop_unanswered[1 - failed] && same_server);
  }
  const SqlDialect& dialect = session_of(side).dialect();
  const std::string table = dialect.qualified_name(table_ref(*of_source ? source : target));
  const SavedConnection connection = side.connection;
  const bool heard = link_still_carries(error);
  // A connection that failed as it opened never told the program its
  // session's id: a session the server started for it is not among those
  // ended.
  const bool opening = error.message.starts_with("Could not connect to ") ||
                       error.message.starts_with("Timed out connecting to ");
  if (opening) unconfirmed = std::max<std::size_t>(unconfirmed, 1);
  // Ended at the same time as the failed side's, within its bound, so that
  // the compare ends no later: a healthy link ends them at once, and they
  // are not told of.
  const std::chrono::milliseconds bound = side_ending_bound(side, error);
  std::future<SessionsLeft> other_left;
  std::string other_words;
  // A server the program ends no sessions on is told of only where the
  // other side's stop went unanswered there.
  const bool other_ends =
      other.established.session &&
      (other_unanswered || session_of(other).dialect().flavor() == Flavor::postgres ||
       session_of(other).dialect().flavor() == Flavor::mysql);
  if (!same_server && other_ends && (!other_ids.empty() || other_unconfirmed > 0 || other_failed)) {
    other_words = fmt::format(
        "the {}'s connection {}, which read {}", *of_source ? "target" : "source",
        other.connection.name,
        session_of(other).dialect().qualified_name(table_ref(*of_source ? target : source)));
    other_left = std::async(std::launch::async, [&state, &other, ids = std::move(other_ids),
                                                 other_open, other_unanswered, bound]() mutable {
      return end_side(state, other, std::move(ids), other_open, other_unanswered, bound);
    });
  }
  SessionsLeft left;
  if (heard) {
    close_side(side);
  } else {
    left = end_side(state, side, std::move(ids), open.size(), unanswered, bound);
  }
  const bool other_ended = other_left.valid();
  const SessionsLeft others = other_ended ? other_left.get() : std::nullopt;
  if (!error.message.empty() &&
      std::string_view(".!?").find(error.message.back()) == std::string_view::npos) {
    error.message += '.';
  }
  error.message += fmt::format(
      " It came over the {}'s connection {} while the compare read {}{}",
      *of_source ? "source" : "target", connection.name, table,
      heard ? std::string("; those of the sessions the compare had opened on its server that did "
                          "not hear their close may stay there, with any transaction they hold "
                          "open, until the server notices the link is gone.")
            : "; " + side_sessions_words(left, unconfirmed));
  if (others || (other_ended && (other_unconfirmed > 0 || other_failed))) {
    error.message += fmt::format(" Over {}, {}", other_words, side_sessions_words(others, other_unconfirmed));
  }
  return error;
}

// A cancel of the compare, in words saying, side by side, which of the
// sessions it had opened stay on their server. The sides are closed here.
// A side whose stop got no answer there keeps those open at the last look
// (the request never reached the server, nor would their close). Any other
// side of a server the program ends sessions on may have lost its link
// while it waited on the other side or sat idle: its sessions are ended
// from a new connection, and those a silent server keeps are counted. A
// side's count takes what was open while its reads ran as well as now.
AppError cancelled_compare_error(const AppState& state, Sides& sides, const CompareTable& source,
                                 const CompareTable& target) {
  sides.note_ids_at_end();
  std::array<std::set<std::int64_t>, 2> open;
  std::array<std::vector<std::int64_t>, 2> ids;
  std::array<bool, 2> unanswered{false, false};
  {
    std::lock_guard lock(sides.trace->mutex);
    for (std::size_t i = 0; i < 2; ++i) {
      open[i] = sides.trace->open[i];
      std::set<std::int64_t> ending = sides.trace->ids[i];
      ending.insert(open[i].begin(), open[i].end());
      ids[i].assign(ending.begin(), ending.end());
      unanswered[i] = sides.trace->stop_unanswered[i];
    }
  }
  constexpr std::string_view kStopUnanswered =
      "the server did not answer the request to stop the compare's reads";
  std::array<std::size_t, 2> unconfirmed{0, 0};
  const auto settle = [&](std::size_t i) -> SessionsLeft {
    CompareSide& side = i == 0 ? sides.source : sides.target;
    if (!side.established.session) return std::nullopt;
    // A connection still opening at the cancel (a pool's, which a cancel
    // does not stop) opens or fails soon over a link that carries it, and
    // its close then reaches the server: only one still unconfirmed by the
    // end of the side's bound may stay.
    const std::shared_ptr<EngineSession> held = side.established.session;
    const auto settled_by = SteadyClock::now() + kEndingAtCancel;
    const auto settled = [&] {
      while (held->connections_unconfirmed() > 0 && SteadyClock::now() < settled_by) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      unconfirmed[i] = held->connections_unconfirmed();
    };
    if (unanswered[i] && !open[i].empty()) {
      close_side(side);
      unconfirmed[i] = held->connections_unconfirmed();
      return std::pair{open[i].size(), std::string(kStopUnanswered)};
    }
    const Flavor flavor = session_of(side).dialect().flavor();
    if (flavor != Flavor::postgres && flavor != Flavor::mysql) {
      close_side(side);
      unconfirmed[i] = held->connections_unconfirmed();
      return std::nullopt;
    }
    SessionsLeft left = end_side(state, side, ids[i], open[i].size(), false, kEndingAtCancel);
    settled();
    return left;
  };
  // Both at the same time, so that a silent server holds the cancel once.
  std::array<std::string, 2> names;
  for (std::size_t i = 0; i < 2; ++i) {
    const CompareSide& side = i == 0 ? sides.source : sides.target;
    if (!side.established.session) continue;
    names[i] = fmt::format(
        "the {}'s connection {}, which read {}", i == 0 ? "source" : "target", side.connection.name,
        side.established.session->dialect().qualified_name(table_ref(i == 0 ? source : target)));
  }
  std::future<SessionsLeft> target_left = std::async(std::launch::async, [&] { return settle(1); });
  const std::array<SessionsLeft, 2> left{settle(0), target_left.get()};
  std::string words;
  for (std::size_t i = 0; i < 2; ++i) {
    if (left[i] || unconfirmed[i] > 0)
      words += fmt::format(" Over {}, {}", names[i], side_sessions_words(left[i], unconfirmed[i]));
  }
  // A cancel the servers heard is told as any transfer's.
  if (words.empty()) return cancelled_error();
  return AppError::cancelled("The compare was cancelled." + words);
}

// The compare under way on this thread: the program's looks at either
// side's catalogue are held to the statement time-out and reached by the
// job's cancel, as the rows' reads are.
class CompareReads {
 public:
  CompareReads(const Sides& sides, CancelFlag cancel, std::string source_name, std::string target_name)
      : sides_(sides), cancel_(std::move(cancel)), source_name_(std::move(source_name)),
        target_name_(std::move(target_name)), outer_(innermost_) {
    innermost_ = this;
  }
  ~CompareReads() { innermost_ = outer_; }
  CompareReads(const CompareReads&) = delete;
  CompareReads& operator=(const CompareReads&) = delete;

  static const CompareReads* current() { return innermost_; }
  std::uint32_t timeout_secs() const { return sides_.timeout_secs; }
  const CancelFlag& cancel() const { return cancel_; }
  const std::string& table_of(const CompareSide& side) const {
    return &side == &sides_.source ? source_name_ : target_name_;
  }
  // A look the time-out gave up on, or the cancel ended, ends the compare:
  // every later look fails so at once, whether or not the one that looked
  // could go on without its answer, rather than wait again over the same
  // link on a new connection.
  const std::optional<AppError>& ended() const { return ended_; }
  void end(const AppError& error) const {
    if (!ended_) ended_ = error;
  }
  void note_failure(const CompareSide& side, const AppError& error) const { sides_.note_failure(side, error); }

 private:
  static thread_local const CompareReads* innermost_;
  const Sides& sides_;
  const CancelFlag cancel_;
  const std::string source_name_;
  const std::string target_name_;
  const CompareReads* const outer_;
  mutable std::optional<AppError> ended_;
};

thread_local const CompareReads* CompareReads::innermost_ = nullptr;

// A look at a side's table that the statement time-out ended, in words
// naming the table; other failures as they came.
bool given_up_late(const AppError& error, std::uint32_t timeout_secs) {
  return error.kind == ErrorKind::timeout && timeout_secs > 0 && error.message.starts_with("The server");
}

AppError named_late_read(AppError error, const std::string& table, std::uint32_t timeout_secs) {
  if (!given_up_late(error, timeout_secs)) return error;
  AppError told = AppError::timeout(fmt::format(
      "The server's answers about {} did not arrive within the statement timeout of {} s, and the compare was "
      "stopped.",
      table, timeout_secs));
  told.code = error.code;
  told.action = "Check the network link to the server, or raise the statement timeout in Settings.";
  told.detail = std::move(error.message);
  return told;
}

Result<void> check_sql_tables(EngineSession& session) {
  const Flavor flavor = session.dialect().flavor();
  const bool not_sql = flavor == Flavor::mongodb || flavor == Flavor::partiql ||
                       flavor == Flavor::redis || flavor == Flavor::cql ||
                       flavor == Flavor::query_dsl || flavor == Flavor::cypher;
  if (session.documents() != nullptr || session.key_browser() != nullptr || not_sql) {
    return std::unexpected(AppError::unsupported("Data compare works on tables of SQL databases."));
  }
  return {};
}

struct PlannedCompare {
  ComparePlan plan;
  TableStructure source;
  TableStructure target;
  // The target's columns other tables' foreign keys refer to that no
  // unique key of it holds (InnoDB lets a key refer to any index's leading
  // columns), each list once.
  std::vector<std::vector<std::string>> referred = {};
};

// A side's table as its engine describes it, held to the statement
// time-out. The look may wait on a lock another session holds, on the
// server as the rows would: the job's cancel (`cancel`, none for a plan
// alone) reaches it there.
Result<TableStructure> describe_side(Sides& sides, CompareSide& side, const ObjectRef& table,
                                     const CancelFlag& cancel) {
  std::optional<CancelRelay> relay;
  if (cancel) relay.emplace(session_of(side), cancel);
  Result<TableStructure> described = describe_with_row_identity(session_of(side), table, sides.timeout_secs);
  if (described || (cancel && cancel->load())) return described;
  sides.note_failure(side, described.error());
  return std::unexpected(named_late_read(
      held_table_read_error(session_of(side), table, std::move(described.error()), sides.timeout_secs),
      session_of(side).dialect().qualified_name(table), sides.timeout_secs));
}

std::string lower_text(std::string_view text);

// A side's table must be readable whole. A user who may SELECT some of its
// columns only is shown the others on PostgreSQL and refused their values,
// and is not shown them at all on the MySQL family: compared so, their
// values would read as absent and the sync write NULL over the target's.
// One holding no privilege on a MySQL-family table is told it does not
// exist. Either is said as the privilege it lacks.
AppError unreadable_error(const SqlDialect& dialect, const ObjectRef& table, bool of_source,
                          const std::vector<std::string>& columns) {
  const std::string which = of_source ? "source" : "target";
  const std::string name = dialect.qualified_name(table);
  return AppError::permission(
      columns.empty()
          ? fmt::format("The {}'s user lacks the SELECT privilege on {} (or on some of its columns), so its rows "
                        "cannot be compared; grant SELECT on the table, or compare as a user who holds it.",
                        which, name)
          : fmt::format("The {}'s user lacks the SELECT privilege on the columns {} of {}, so their values cannot "
                        "be compared or copied; grant SELECT on the table, or compare as a user who holds it.",
                        which, fmt::join(columns, ", "), name));
}

// Whether the side's user may read every column of the table; the look is
// held as the table's description is (the time-out, the job's cancel).
Result<bool> reads_whole(Sides& sides, CompareSide& side, const ObjectRef& table, const CancelFlag& cancel) {
  EngineSession& session = session_of(side);
  std::optional<CancelRelay> relay;
  if (cancel) relay.emplace(session, cancel);
  // A page, held to the time-out as a whole: its answer may trickle in.
  auto probed = session.query_page_within(
      table.database, fmt::format("SELECT * FROM {} WHERE 1 = 0", session.dialect().table_reference(table)), {},
      CellLimits{4096, 32}, sides.timeout_secs);
  relay.reset();
  if (probed) return true;
  if (probed.error().kind == ErrorKind::permission) return false;
  if (cancel && cancel->load()) return std::unexpected(std::move(probed.error()));
  sides.note_failure(side, probed.error());
  return std::unexpected(
      named_late_read(held_table_read_error(session, table, std::move(probed.error()), sides.timeout_secs),
                      session.dialect().qualified_name(table), sides.timeout_secs));
}

Result<void> check_readable(Sides& sides, CompareSide& side, const ObjectRef& table, const TableStructure& own,
                            const TableStructure& other, bool of_source, const CancelFlag& cancel) {
  CV_QUERY_ASSIGN(whole, reads_whole(sides, side, table, cancel));
  if (whole) return {};
  EngineSession& session = session_of(side);
  const SqlDialect& dialect = session.dialect();
  std::vector<std::string> columns;
  if (dialect.flavor() == Flavor::postgres) {
    auto denied = session.query_page(
        table.database,
        fmt::format("SELECT a.attname FROM pg_catalog.pg_attribute a WHERE a.attrelid OPERATOR(pg_catalog.=) "
                    "{}::pg_catalog.regclass AND a.attnum > 0 AND NOT a.attisdropped AND NOT "
                    "pg_catalog.has_column_privilege(a.attrelid, a.attnum, 'SELECT') ORDER BY a.attnum",
                    dialect.string_literal(dialect.table_reference(table))),
        {}, CellLimits{4096, 64});
    for (const CellRow& row : denied ? denied->rows : std::vector<CellRow>{}) {
      if (!row.empty()) columns.push_back(cell_display_text(row[0]).value_or(""));
    }
  } else {
    // Those the other side has and this one's user is not shown.
    for (const StructureColumn& c : other.columns) {
      const bool shown = std::any_of(own.columns.begin(), own.columns.end(), [&](const StructureColumn& o) {
        return lower_text(o.name) == lower_text(c.name);
      });
      if (!shown) columns.push_back(c.name);
    }
  }
  return std::unexpected(unreadable_error(dialect, table, of_source, columns));
}

// A MySQL-family table the user holds no privilege on is described as not
// there; the server refuses the user a read of it whether or not it is.
AppError described_error(Sides& sides, CompareSide& side, const ObjectRef& table, bool of_source, AppError error,
                         const CancelFlag& cancel) {
  EngineSession& session = session_of(side);
  if (error.kind != ErrorKind::not_found || session.dialect().flavor() != Flavor::mysql) return error;
  auto whole = reads_whole(sides, side, table, cancel);
  if (!whole || *whole) return error;
  return unreadable_error(session.dialect(), table, of_source, {});
}

// Whether a PostgreSQL type is a char(n), which pads its values with spaces.
bool padded_char(std::string_view type) {
  const std::string spelt = lower_text(type);
  const std::string base = spelt.substr(0, spelt.find('('));
  return base == "character" || base == "char" || base == "bpchar";
}

Result<PlannedCompare> plan_compare(Sides& sides, const ObjectRef& source, const ObjectRef& target,
                                    const DataCompareOptions& options, const CancelFlag& cancel = nullptr) {
  if (auto st = check_sql_tables(session_of(sides.source)); !st) return std::unexpected(st.error());
  if (auto st = check_sql_tables(session_of(sides.target)); !st) return std::unexpected(st.error());
  auto source_structure = std::async(std::launch::async, [&] {
    return describe_side(sides, sides.source, source, cancel);
  });
  auto target_structure = describe_side(sides, sides.target, target, cancel);
  auto source_result = source_structure.get();
  // Both may fail, the other one first: the words name the side whose
  // failure they give.
  if (!source_result) {
    sides.blame(true);
    return std::unexpected(
        described_error(sides, sides.source, source, true, std::move(source_result.error()), cancel));
  }
  if (!target_structure) {
    sides.blame(false);
    return std::unexpected(
        described_error(sides, sides.target, target, false, std::move(target_structure.error()), cancel));
  }
  CV_TRY(check_readable(sides, sides.source, source, *source_result, *target_structure, true, cancel));
  CV_TRY(check_readable(sides, sides.target, target, *target_structure, *source_result, false, cancel));
  auto plan = build_compare_plan(*source_result, session_of(sides.source).dialect(),
                                 *target_structure, session_of(sides.target).dialect(), options);
  if (!plan) return std::unexpected(std::move(plan.error()));
  if (session_of(sides.source).dialect().flavor() == Flavor::postgres &&
      session_of(sides.target).dialect().flavor() == Flavor::postgres) {
    // A char(n) goes into a varchar or text as the server casts it, without
    // the spaces it pads with: read so, it pairs with the target's value and
    // is written as the target holds it.
    for (const CompareColumn& column : plan->columns) {
      if (!column.compared || !padded_char(column.source_type) || padded_char(column.target_type) ||
          !is_text_type(column.target_type)) {
        continue;
      }
      for (StructureColumn& declared : source_result->columns) {
        if (declared.name == column.name) declared.needs_select_expression = true;
      }
    }
  }
  return PlannedCompare{std::move(*plan), std::move(*source_result), std::move(*target_structure)};
}

std::string lower_text(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A declared type's first word, lower case.
std::string lower_base(std::string_view type) { return lower_text(type.substr(0, type.find_first_of(" (["))); }

// A MySQL-family TIMESTAMP is an instant the server shows in the session's
// zone (whichever connection reads it) without saying so. Where the other
// side's column keeps a zone, it is read as UTC from its instant and marked
// so, so it compares with and lands in that column as the same instant,
// whatever either session's zone. Which compared columns of the side are
// read so (none: empty); `sql`, the side's ordered read, then reads them so.
// A column with a character set in `charsets` (charsets_beside_bytes') is
// read as the bytes it keeps in it.
std::vector<bool> instants_read_in_utc(const SqlDialect& dialect, const PlannedCompare& planned, bool of_source,
                                       const std::vector<std::string>& charsets, std::string& sql) {
  if (dialect.flavor() != Flavor::mysql) return {};
  bool as_bytes = false;
  const TableStructure& structure = of_source ? planned.source : planned.target;
  std::vector<bool> out;
  std::vector<StructureColumn> columns;
  std::vector<std::string> items;
  const auto zoned = [](const std::string& type) {
    return lower_base(type) == "timestamptz" || lower_text(type).find("with time zone") != std::string::npos;
  };
  for (const CompareColumn& column : planned.plan.columns) {
    if (!column.compared) continue;
    const std::string& name = of_source ? column.name : column.target_name;
    const auto declared = std::find_if(structure.columns.begin(), structure.columns.end(),
                                       [&](const StructureColumn& c) { return c.name == name; });
    if (declared == structure.columns.end()) return {};
    columns.push_back(*declared);
    const std::string& own_type = of_source ? column.source_type : column.target_type;
    const std::string& other_type = of_source ? column.target_type : column.source_type;
    out.push_back(lower_base(own_type) == "timestamp" && zoned(other_type));
    const std::string quoted = dialect.quote_identifier(name);
    const bool bytes = out.size() <= charsets.size() && !charsets[out.size() - 1].empty();
    as_bytes = as_bytes || bytes;
    items.push_back(out.back() ? fmt::format("DATE_ADD(TIMESTAMP'1970-01-01 00:00:00', INTERVAL UNIX_TIMESTAMP({0}) "
                                             "SECOND) AS {0}",
                                             quoted)
                    : bytes    ? fmt::format("CAST({0} AS BINARY) AS {0}", quoted)
                               : build_select_list(dialect, std::span<const StructureColumn>(&columns.back(), 1)));
  }
  // What follows the columns (the keys' match cells, FROM) stays.
  const std::string head = fmt::format("SELECT {}", build_select_list(dialect, columns));
  const bool utc = std::find(out.begin(), out.end(), true) != out.end();
  if ((!utc && !as_bytes) || !sql.starts_with(head)) return {};
  sql = fmt::format("SELECT {}{}", fmt::join(items, ", "), sql.substr(head.size()));
  if (!utc) return {};
  return out;
}

// Per compared column of a MySQL-family side, the character set of a
// column of text whose other side holds bytes, where it is no UTF-8 one (""
// for the other columns and engines): the engine compares such a text with
// bytes by the bytes it keeps in that set, which the read then gives.
Result<std::vector<std::string>> charsets_beside_bytes(CompareSide& side, const PlannedCompare& planned,
                                                       const ObjectRef& table, bool of_source);

// How each side reads its keys so that they pair as the target's engine
// compares them, for the text keys whose collation holds values of other
// bytes equal: per key, an expression of each side's (none: by bytes).
// MariaDB and MySQL give a collation's weights (WEIGHT_STRING), without
// the trailing spaces a PAD SPACE collation ignores; a source under
// another collation is read under the target's where its server knows it.
// A PostgreSQL collation that is not deterministic gives no weights: the
// two tables (of one database) then name for each key the smallest
// spelling, byte for byte, of the values either holds equal to it. Keys
// the engines cannot match so are refused rather than paired by bytes,
// which would delete and insert again rows the target holds as the same.
struct KeyMatches {
  std::vector<std::optional<std::string>> source;
  std::vector<std::optional<std::string>> target;
  // Per key, whether its expressions give numbers (ordered as such).
  std::vector<bool> numbered;
  // Per key, whether its expressions give the value the target holds for
  // it, so that a source's spelling of that value is no change.
  std::vector<bool> by_value;
};

Result<std::vector<std::vector<std::string>>> side_rows(CompareSide& side, const std::string& database,
                                                        const std::string& sql, Params params = {}) {
  const CompareReads* const job = CompareReads::current();
  if (job != nullptr && job->ended()) return std::unexpected(*job->ended());
  EngineSession& session = session_of(side);
  const std::uint32_t timeout_secs = job != nullptr ? job->timeout_secs() : 0;
  Result<ResultPage> read = read_for_user(session, timeout_secs, job != nullptr ? job->cancel() : nullptr, [&] {
    return session.query_page(database, sql, params, CellLimits{65536, 64});
  });
  if (!read && job != nullptr) {
    job->note_failure(side, read.error());
    if (given_up_late(read.error(), timeout_secs) || read.error().kind == ErrorKind::cancelled) {
      job->end(named_late_read(read.error(), job->table_of(side), timeout_secs));
      return std::unexpected(*job->ended());
    }
    return std::unexpected(std::move(read.error()));
  }
  CV_QUERY_ASSIGN(page, std::move(read));
  std::vector<std::vector<std::string>> out;
  for (const CellRow& row : page.rows) {
    std::vector<std::string> texts;
    for (const Cell& cell : row) texts.push_back(cell_display_text(cell).value_or(""));
    out.push_back(std::move(texts));
  }
  return out;
}

// SQLite describes a UNIQUE constraint apart from its indexes, and a
// foreign key may refer to it as to a unique index: the target's unique
// keys hold both, so that the rows such a key's actions reach are named.
Result<void> add_sqlite_unique_constraints(CompareSide& side, const ObjectRef& target, TableStructure& structure) {
  const SqlDialect& d = session_of(side).dialect();
  if (d.flavor() != Flavor::sqlite) return {};
  const std::string schema = target.schema && !target.schema->empty() ? *target.schema : target.database;
  CV_QUERY_ASSIGN(rows, side_rows(side, target.database, fmt::format(
      "SELECT l.name, i.name FROM pragma_index_list({0}, {1}) l JOIN pragma_index_info(l.name, {1}) i WHERE "
      "l.origin = 'u' AND i.name IS NOT NULL ORDER BY l.name, i.seqno",
      d.string_literal(target.name), d.string_literal(schema))));
  std::vector<IndexInfo> found;
  for (const std::vector<std::string>& row : rows) {
    if (row.size() < 2) continue;
    if (found.empty() || found.back().name != row[0]) {
      IndexInfo index;
      index.name = row[0];
      index.unique = true;
      found.push_back(std::move(index));
    }
    found.back().columns.push_back(row[1]);
  }
  for (IndexInfo& index : found) {
    std::vector<std::string> quoted;
    for (const std::string& column : index.columns) quoted.push_back(d.quote_identifier(column));
    index.definition = fmt::format("UNIQUE ({})", fmt::join(quoted, ", "));
    structure.indexes.push_back(std::move(index));
  }
  return {};
}

// SQLite describes a computed column without its expression: it is read
// from the table's CREATE TABLE text, so that a unique key on such a
// column is followed to the column it is computed from.
Result<void> add_sqlite_generation_expressions(CompareSide& side, const ObjectRef& target,
                                               TableStructure& structure) {
  const SqlDialect& d = session_of(side).dialect();
  if (d.flavor() != Flavor::sqlite ||
      std::none_of(structure.columns.begin(), structure.columns.end(),
                   [](const StructureColumn& c) { return c.generated && !c.generation_expression; })) {
    return {};
  }
  const std::string schema = target.schema && !target.schema->empty() ? *target.schema : target.database;
  CV_QUERY_ASSIGN(found, side_rows(side, target.database, fmt::format(
      "SELECT sql FROM {}.sqlite_master WHERE type = 'table' AND name = {}",
      d.quote_identifier(schema.empty() ? "main" : schema), d.string_literal(target.name))));
  if (found.empty() || found.front().empty()) return {};
  const std::string& sql = found.front()[0];
  std::vector<Token> tokens;
  for (const Token& t : tokenize_sql(sql, Flavor::sqlite)) {
    if (is_significant(t)) tokens.push_back(t);
  }
  // Each definition of the column list: its first token names the column,
  // "AS (" at its own level opens the expression.
  std::size_t depth = 0;
  std::optional<std::string> column;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const TokenKind kind = tokens[i].kind;
    const std::string_view text = token_text(sql, tokens[i]);
    if (kind == TokenKind::open_paren && ++depth == 1) {
      column.reset();
      continue;
    }
    if (kind == TokenKind::close_paren && depth > 0) --depth;
    if (depth != 1) continue;
    if (text == ",") {
      column.reset();
    } else if (!column && (kind == TokenKind::word || kind == TokenKind::quoted_ident)) {
      column = std::string(kind == TokenKind::quoted_ident && text.size() >= 2 ? text.substr(1, text.size() - 2) : text);
    } else if (column && kind == TokenKind::word && sql_text::iequals(text, "AS") && i + 1 < tokens.size() &&
               tokens[i + 1].kind == TokenKind::open_paren) {
      std::size_t end = i + 1;
      for (std::size_t inner = 0; end < tokens.size(); ++end) {
        if (tokens[end].kind == TokenKind::open_paren) ++inner;
        if (tokens[end].kind == TokenKind::close_paren && --inner == 0) break;
      }
      if (end >= tokens.size()) break;
      for (StructureColumn& c : structure.columns) {
        if (c.generated && !c.generation_expression && sql_text::iequals(c.name, sql_text::ascii_upper(*column))) {
          c.generation_expression = sql.substr(tokens[i + 2].start, tokens[end].start - tokens[i + 2].start);
        }
      }
      i = end;
    }
  }
  return {};
}

// InnoDB lets a foreign key refer to a non-unique index, or to the leading
// columns of a longer one: its actions reach every child row equal to a
// deleted or changed parent row, whether or not another parent row still
// holds the value. Such column lists are followed as the unique keys are.
Result<void> add_mariadb_referred_columns(CompareSide& side, const ObjectRef& target, PlannedCompare& planned) {
  const SqlDialect& d = session_of(side).dialect();
  if (d.flavor() != Flavor::mysql) return {};
  const std::string schema = target.schema && !target.schema->empty() ? *target.schema : target.database;
  CV_QUERY_ASSIGN(rows, side_rows(side, target.database, fmt::format(
      "SELECT GROUP_CONCAT(REFERENCED_COLUMN_NAME ORDER BY ORDINAL_POSITION SEPARATOR '\x1f') FROM "
      "information_schema.KEY_COLUMN_USAGE WHERE REFERENCED_TABLE_SCHEMA = {} AND REFERENCED_TABLE_NAME = {} GROUP BY "
      "CONSTRAINT_SCHEMA, TABLE_NAME, CONSTRAINT_NAME",
      d.string_literal(schema), d.string_literal(target.name))));
  for (const std::vector<std::string>& row : rows) {
    if (row.empty() || row[0].empty()) continue;
    std::vector<std::string> columns;
    for (std::size_t at = 0;;) {
      const std::size_t end = row[0].find('\x1f', at);
      columns.push_back(row[0].substr(at, end == std::string::npos ? std::string::npos : end - at));
      if (end == std::string::npos) break;
      at = end + 1;
    }
    const auto held = [&](const IndexInfo& x) {
      return (x.unique || x.primary) && x.columns == columns && x.definition.find(" WHERE ") == std::string::npos;
    };
    if (std::any_of(planned.target.indexes.begin(), planned.target.indexes.end(), held)) continue;
    if (std::find(planned.referred.begin(), planned.referred.end(), columns) != planned.referred.end()) continue;
    planned.referred.push_back(std::move(columns));
  }
  return {};
}

// The words naming the target's table as one that cannot roll back, where
// it is one (non_transactional_table's), looked at as the compare's other
// looks are.
Result<std::optional<std::string>> kept_by_look(CompareSide& side, const ObjectRef& table) {
  const SqlDialect& d = session_of(side).dialect();
  if (d.flavor() != Flavor::mysql) return std::nullopt;
  CV_QUERY_ASSIGN(rows, side_rows(side, table.database, fmt::format(
      "SELECT t.ENGINE FROM information_schema.TABLES t JOIN information_schema.ENGINES e ON e.ENGINE = t.ENGINE "
      "WHERE t.TABLE_SCHEMA = {} AND t.TABLE_NAME = {} AND e.TRANSACTIONS = 'NO'",
      d.string_literal(table.database), d.string_literal(table.name))));
  if (rows.empty() || rows.front().empty() || rows.front().front().empty()) return std::nullopt;
  const std::string& kind = rows.front().front();
  return fmt::format("{} is {} {} table", table.name, kind.starts_with('A') ? "an" : "a", kind);
}

// A MySQL-family column's collation and character set ("" where it has none).
Result<std::pair<std::string, std::string>> mysql_collation(CompareSide& side, const ObjectRef& table,
                                                            const std::string& column) {
  const SqlDialect& d = session_of(side).dialect();
  CV_QUERY_ASSIGN(rows, side_rows(side, table.database, fmt::format(
      "SELECT COLLATION_NAME, CHARACTER_SET_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = {} AND "
      "TABLE_NAME = {} AND COLUMN_NAME = {}",
      // A blank schema is the database itself, as the compare's reads take it.
      d.string_literal(table.schema && !table.schema->empty() ? *table.schema : table.database),
      d.string_literal(table.name), d.string_literal(column))));
  if (rows.empty() || rows.front().size() < 2) return std::pair<std::string, std::string>{};
  return std::pair{rows.front()[0], rows.front()[1]};
}

Result<std::vector<std::string>> charsets_beside_bytes(CompareSide& side, const PlannedCompare& planned,
                                                       const ObjectRef& table, bool of_source) {
  std::vector<std::string> out;
  const bool mysql = session_of(side).dialect().flavor() == Flavor::mysql;
  for (const CompareColumn& column : planned.plan.columns) {
    if (!column.compared) continue;
    out.emplace_back();
    const std::string& own = of_source ? column.source_type : column.target_type;
    const std::string& other = of_source ? column.target_type : column.source_type;
    // Keys keep their order and pairing as they are.
    if (!mysql || column.key || type_class(own) != "text" || !is_binary_type(other)) continue;
    CV_QUERY_ASSIGN(named, mysql_collation(side, table, of_source ? column.name : column.target_name));
    const std::string charset = lower_text(named.second);
    if (!utf8_charset(charset)) out.back() = charset;
  }
  return out;
}

// Per compared column of a MySQL-family side, the character set of its
// text; of a PostgreSQL side, the database's encoding for each text column
// where it is no UTF-8 (nor SQL_ASCII, which takes any bytes); "" for the
// other columns and engines. Read in one look.
Result<std::vector<std::string>> text_charsets(CompareSide& side, const PlannedCompare& planned,
                                               const ObjectRef& table) {
  std::vector<std::string> out;
  const SqlDialect& d = session_of(side).dialect();
  std::map<std::string, std::string> named;
  if (d.flavor() == Flavor::postgres) {
    CV_QUERY_ASSIGN(rows, side_rows(side, table.database,
                                    "SELECT pg_encoding_to_char(encoding) FROM pg_database WHERE datname = "
                                    "current_database()"));
    const std::string encoding = rows.empty() || rows.front().empty() ? std::string() : rows.front()[0];
    const bool any_text = encoding.empty() || encoding == "UTF8" || encoding == "SQL_ASCII";
    for (const CompareColumn& column : planned.plan.columns) {
      if (column.compared) out.push_back(!any_text && type_class(column.target_type) == "text" ? encoding : "");
    }
    return out;
  }
  if (d.flavor() == Flavor::mysql) {
    CV_QUERY_ASSIGN(rows, side_rows(side, table.database, fmt::format(
        "SELECT COLUMN_NAME, CHARACTER_SET_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = {} AND "
        "TABLE_NAME = {} AND CHARACTER_SET_NAME IS NOT NULL",
        d.string_literal(table.schema && !table.schema->empty() ? *table.schema : table.database),
        d.string_literal(table.name))));
    for (const std::vector<std::string>& row : rows) {
      if (row.size() >= 2) named.emplace(row[0], lower_text(row[1]));
    }
  }
  for (const CompareColumn& column : planned.plan.columns) {
    if (!column.compared) continue;
    const auto found = named.find(column.target_name);
    out.push_back(found != named.end() ? found->second : std::string());
  }
  return out;
}

// How the target's engine tells a text column's values apart, where its
// collation holds values of other bytes equal: MariaDB's weights (the
// source read under the target's collation, where its server knows it), or
// a PostgreSQL collation that is not deterministic. None where the column
// compares by bytes, or the source cannot be read so.
struct EngineEquality {
  // MySQL family: each side's weights of the column.
  std::string source_weights;
  std::string target_weights;
  std::string source_charset;
  // PostgreSQL: the collation, and whether both tables are of one database.
  std::string collation;
  bool one_database = false;
};

// Whether a MySQL-family collation is PAD SPACE, holding 'x' and 'x ' equal:
// its weights do not, so they are taken of the text without them.
bool pads_spaces(std::string_view collation) {
  return collation.find("nopad") == std::string_view::npos && collation.find("_0900_") == std::string_view::npos;
}

// A PostgreSQL column's collation, qualified, where it meets `condition`
// (on pg_collation c); none else, or where its type has none.
Result<std::optional<std::string>> column_collation(CompareSide& side, const ObjectRef& table,
                                                    const std::string& column, std::string_view condition) {
  const SqlDialect& d = session_of(side).dialect();
  CV_QUERY_ASSIGN(rows, side_rows(side, table.database, fmt::format(
      "select quote_ident(n.nspname) || '.' || quote_ident(c.collname) from pg_attribute a join pg_collation c "
      "on c.oid = a.attcollation join pg_namespace n on n.oid = c.collnamespace where a.attrelid = {}::regclass "
      "and a.attname = {} and {}",
      d.string_literal(d.table_reference(table)), d.string_literal(column), condition)));
  if (rows.empty() || rows.front().empty()) return std::optional<std::string>{};
  return std::optional<std::string>(rows.front()[0]);
}

// A PostgreSQL column's collation, qualified, where it is not
// deterministic; none else.
Result<std::optional<std::string>> nondeterministic_collation(CompareSide& side, const ObjectRef& table,
                                                              const std::string& column) {
  return column_collation(side, table, column, "not c.collisdeterministic");
}

// A PostgreSQL column's collation where it is not the database's own: a
// value given for the column is compared under it, as the column's are.
Result<std::string> collated_as_column(CompareSide& side, const ObjectRef& table, const std::string& column) {
  CV_QUERY_ASSIGN(own, column_collation(side, table, column,
                                        "not (c.collname = 'default' and n.nspname = 'pg_catalog')"));
  return own ? " COLLATE " + *own : std::string();
}

// A MySQL-family collation's weights of `value`, as HEX text: alike for
// the values it holds equal.
std::string mysql_weights(const std::string& value, std::string_view collation) {
  return fmt::format("HEX(WEIGHT_STRING({}))", pads_spaces(collation) ? "RTRIM(" + value + ")" : value);
}

// How a unique key of the target holds text values of other bytes equal
// at one of its compared positions (the index's collation, the column's
// type or domain, a prefix of the column): `of_value`, SQL over a text `v`
// giving a text alike for all the key holds equal, as the key's server
// computes it.
struct KeyComparison {
  std::string key;
  std::size_t position = 0;
  std::string of_value;
  // The classes are the key's values as numbers ("n..."); one of another
  // kind ("t...") leaves the key's equality unknown.
  bool numbers_only = false;
};

// The unique keys of the target whose expressions compare text by its
// characters: on PostgreSQL those of deterministic collations alone, on
// SQLite all (a function's result has no collation there unless the key
// names one).
Result<std::set<std::string>> keys_by_characters(CompareSide& side, const ObjectRef& table,
                                                 const std::vector<IndexInfo>& indexes) {
  std::set<std::string> out;
  const SqlDialect& d = session_of(side).dialect();
  if (d.flavor() == Flavor::sqlite) {
    for (const IndexInfo& x : indexes) out.insert(x.name);
    return out;
  }
  if (d.flavor() != Flavor::postgres) return out;
  CV_QUERY_ASSIGN(rows, side_rows(side, table.database, fmt::format(
      "SELECT i.relname FROM pg_index x JOIN pg_class i ON i.oid = x.indexrelid WHERE x.indrelid = {}::regclass AND "
      "x.indisunique AND NOT EXISTS (SELECT 1 FROM unnest(x.indcollation::oid[]) k (oid) JOIN pg_collation co ON "
      "co.oid = k.oid WHERE NOT COALESCE((to_jsonb(co) ->> 'collisdeterministic')::boolean, true))",
      d.string_literal(d.table_reference(table)))));
  for (const std::vector<std::string>& row : rows) {
    if (!row.empty()) out.insert(row[0]);
  }
  return out;
}

// The comparisons of the target's unique keys `indexes` over compared
// columns `columns` (plan order) that are not by bytes, read from the
// target's catalog.
Result<std::vector<KeyComparison>> key_comparisons(CompareSide& side, const ObjectRef& table,
                                                   const std::vector<IndexInfo>& indexes,
                                                   const std::vector<std::string>& columns) {
  std::vector<KeyComparison> out;
  const SqlDialect& d = session_of(side).dialect();
  const auto add = [&](const std::string& key, const std::string& column, std::string of_value) {
    const auto at = std::find(columns.begin(), columns.end(), column);
    if (at == columns.end()) return;
    out.push_back({key, static_cast<std::size_t>(at - columns.begin()), std::move(of_value)});
  };
  if (d.flavor() == Flavor::postgres) {
    // The key's own collation and its operator class's type: a deterministic
    // collation over text compares by bytes; a class of any array or range
    // is left to bytes. Read so that a server without nondeterministic
    // collations or INCLUDE columns answers too.
    CV_QUERY_ASSIGN(rows, side_rows(side, table.database, fmt::format(
        "SELECT COALESCE((SELECT c.conname::text FROM pg_constraint c WHERE c.conindid = x.indexrelid AND c.contype "
        "= 'x'), i.relname::text), a.attname::text, format_type(oc.opcintype, NULL), quote_ident(n.nspname) || '.' "
        "|| quote_ident(co.collname) FROM pg_index x JOIN pg_class i ON i.oid = x.indexrelid CROSS JOIN "
        "generate_series(0, COALESCE((to_jsonb(x) ->> 'indnkeyatts')::int, x.indnatts) - 1) k JOIN pg_attribute a "
        "ON a.attrelid = x.indrelid AND a.attnum = x.indkey[k] JOIN pg_opclass oc ON oc.oid = x.indclass[k] JOIN "
        "pg_type ot ON ot.oid = oc.opcintype AND ot.typtype <> 'p' JOIN pg_collation co ON co.oid = "
        "x.indcollation[k] JOIN pg_namespace n ON n.oid = co.collnamespace WHERE x.indrelid = {}::regclass AND "
        "(x.indisunique OR EXISTS (SELECT 1 FROM pg_constraint c WHERE c.conindid = x.indexrelid AND c.contype = "
        "'x')) AND NOT (COALESCE((to_jsonb(co) ->> 'collisdeterministic')::boolean, true) AND oc.opcintype IN "
        "('text'::regtype, 'varchar'::regtype, 'name'::regtype))",
        d.string_literal(d.table_reference(table)))));
    for (const std::vector<std::string>& row : rows) {
      if (row.size() < 4) continue;
      add(row[0], row[1],
          fmt::format("MIN(v COLLATE \"C\") OVER (PARTITION BY CAST(v AS {}) COLLATE {})", row[2], row[3]));
    }
    return out;
  }
  if (d.flavor() == Flavor::mysql) {
    CV_QUERY_ASSIGN(rows, side_rows(side, table.database, fmt::format(
        "SELECT s.INDEX_NAME, s.COLUMN_NAME, COALESCE(s.SUB_PART, 0), c.COLLATION_NAME, c.CHARACTER_SET_NAME FROM "
        "information_schema.STATISTICS s JOIN information_schema.COLUMNS c ON c.TABLE_SCHEMA = s.TABLE_SCHEMA AND "
        "c.TABLE_NAME = s.TABLE_NAME AND c.COLUMN_NAME = s.COLUMN_NAME WHERE s.TABLE_SCHEMA = BINARY {} AND "
        "s.TABLE_NAME = BINARY {} AND s.NON_UNIQUE = 0 AND ((c.COLLATION_NAME IS NOT NULL AND c.CHARACTER_SET_NAME "
        "IS NOT NULL) OR s.SUB_PART IS NOT NULL)",
        d.string_literal(table.schema && !table.schema->empty() ? *table.schema : table.database),
        d.string_literal(table.name))));
    for (const std::vector<std::string>& row : rows) {
      if (row.size() < 5) continue;
      if (row[3].empty() || row[4].empty()) {
        // Bytes, read as "\x" and two hex digits a byte: the prefix's bytes.
        const long bytes = std::strtol(row[2].c_str(), nullptr, 10);
        if (bytes > 0) add(row[0], row[1], fmt::format("LEFT(v, {})", 2 + 2 * bytes));
        continue;
      }
      const std::string collation = lower_text(row[3]);
      const std::string prefix = row[2] == "0" ? std::string() : row[2];
      if (prefix.empty() && (collation == "binary" || collation.ends_with("_nopad_bin"))) continue;
      std::string value = fmt::format("CONVERT(v USING {}) COLLATE {}", lower_text(row[4]), collation);
      if (!prefix.empty()) value = fmt::format("LEFT({}, {})", value, prefix);
      add(row[0], row[1], mysql_weights(value, collation));
    }
    return out;
  }
  if (d.flavor() != Flavor::sqlite) return out;
  const std::string schema = table.schema && !table.schema->empty() ? *table.schema : table.database;
  for (const IndexInfo& x : indexes) {
    if (!x.unique && !x.primary) continue;
    CV_QUERY_ASSIGN(rows, side_rows(side, table.database, fmt::format(
        "SELECT name, coll FROM pragma_index_xinfo({}, {}) WHERE key = 1 AND name IS NOT NULL AND coll IS NOT NULL "
        "AND upper(coll) <> 'BINARY'",
        d.string_literal(x.name), d.string_literal(schema))));
    // A collation by its bare name: SQLite's own, or one the session knows.
    const auto bare = [](const std::string& name) {
      return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
      });
    };
    for (const std::vector<std::string>& row : rows) {
      if (row.size() < 2 || !bare(row[1])) continue;
      add(x.name, row[0], fmt::format("MIN(v) OVER (PARTITION BY v COLLATE {})", row[1]));
    }
  }
  return out;
}

// The PostgreSQL exclusion constraints of `table` that refuse equal values
// of plain columns (every operator "="), as the unique keys they amount to.
Result<std::vector<IndexInfo>> equality_exclusions(CompareSide& side, const ObjectRef& table) {
  std::vector<IndexInfo> out;
  const SqlDialect& d = session_of(side).dialect();
  if (d.flavor() != Flavor::postgres) return out;
  CV_QUERY_ASSIGN(rows, side_rows(side, table.database, fmt::format(
      "SELECT c.conname::text, pg_get_indexdef(x.indexrelid), (SELECT json_agg(a.attname::text ORDER BY k)::text FROM "
      "generate_series(0, COALESCE((to_jsonb(x) ->> 'indnkeyatts')::int, x.indnatts) - 1) k JOIN pg_attribute a ON "
      "a.attrelid = x.indrelid AND a.attnum = x.indkey[k]) FROM pg_constraint c JOIN pg_index x ON x.indexrelid = "
      "c.conindid WHERE c.conrelid = {}::regclass AND c.contype = 'x' AND x.indexprs IS NULL AND NOT EXISTS (SELECT 1 "
      "FROM unnest(c.conexclop) u (op) JOIN pg_operator o ON o.oid = u.op WHERE o.oprname <> '=') ORDER BY c.conname",
      d.string_literal(d.table_reference(table)))));
  for (const std::vector<std::string>& row : rows) {
    if (row.size() < 3) continue;
    IndexInfo x;
    x.name = row[0];
    x.definition = row[1];
    x.unique = true;
    if (auto parsed = json::parse(row[2]); parsed && parsed->is_array()) {
      for (const json::Value& item : parsed->as_array()) {
        if (item.is_string()) x.columns.push_back(item.as_string());
      }
    }
    if (!x.columns.empty()) out.push_back(std::move(x));
  }
  return out;
}

// A PostgreSQL exclusion constraint that compares by an operator other
// than equality (ranges that overlap): neither an order of the updates nor a
// parking value is known to keep the rows apart while they move, and the
// server checks each row as it is written unless the constraint is deferred.
struct ClashingExclusion {
  // As a key whose rows the swap finder follows.
  IndexInfo index;
  // Its name as SET CONSTRAINTS takes it, where it is DEFERRABLE.
  std::optional<std::string> deferrable;
  // What the refusals call it.
  std::string_view named = "exclusion constraint";
};

Result<std::vector<ClashingExclusion>> clashing_exclusions(CompareSide& side,
                                                           const ObjectRef& table) {
  std::vector<ClashingExclusion> out;
  const SqlDialect& d = session_of(side).dialect();
  if (d.flavor() != Flavor::postgres) return out;
  // One INITIALLY DEFERRED is checked at the commit already.
  CV_QUERY_ASSIGN(
      rows,
      side_rows(
          side, table.database,
          fmt::format("SELECT c.conname::text, pg_get_constraintdef(c.oid), (SELECT "
                      "json_agg(a.attname::text ORDER BY a.attnum)::text "
                      "FROM pg_attribute a WHERE a.attrelid = c.conrelid AND a.attnum > 0 AND NOT "
                      "a.attisdropped AND (a.attnum = ANY "
                      "(x.indkey) OR pg_get_constraintdef(c.oid) ~ ('\\m' || a.attname || "
                      "'\\M'))), c.condeferrable, "
                      "quote_ident(n.nspname) || '.' || quote_ident(c.conname) FROM pg_constraint "
                      "c JOIN pg_index x ON x.indexrelid = "
                      "c.conindid JOIN pg_namespace n ON n.oid = c.connamespace WHERE c.conrelid = "
                      "{}::regclass AND c.contype = 'x' "
                      "AND NOT c.condeferred AND (x.indexprs IS NOT NULL OR EXISTS (SELECT 1 FROM "
                      "unnest(c.conexclop) u (op) JOIN "
                      "pg_operator o ON o.oid = u.op WHERE o.oprname <> '=')) ORDER BY c.conname",
                      d.string_literal(d.table_reference(table)))));
  for (std::vector<std::string>& row : rows) {
    if (row.size() < 5) continue;
    ClashingExclusion x;
    x.index.name = std::move(row[0]);
    x.index.definition = std::move(row[1]);
    x.index.unique = true;
    if (auto parsed = json::parse(row[2]); parsed && parsed->is_array()) {
      for (const json::Value& item : parsed->as_array()) {
        if (item.is_string()) x.index.columns.push_back(item.as_string());
      }
    }
    if (row[3] == "true") x.deferrable = std::move(row[4]);
    if (!x.index.columns.empty()) out.push_back(std::move(x));
  }
  return out;
}

// A MariaDB unique key over a period WITHOUT OVERLAPS holds two rows of
// the same other values apart where their periods overlap, which a parking
// value outside the values held does not escape. The catalogue lists the
// key's columns (the period's ends among them) but not the rule, which
// SHOW CREATE TABLE shows.
Result<std::vector<ClashingExclusion>> period_keys(CompareSide& side, const ObjectRef& table,
                                                   const TableStructure& structure) {
  std::vector<ClashingExclusion> out;
  const SqlDialect& d = session_of(side).dialect();
  if (d.flavor() != Flavor::mysql) return out;
  // Such a key has the period's two ends at least.
  if (std::none_of(structure.indexes.begin(), structure.indexes.end(), [](const IndexInfo& x) {
        return (x.unique || x.primary) && x.columns.size() >= 2;
      })) {
    return out;
  }
  CV_QUERY_ASSIGN(made, side_rows(side, table.database,
                                  fmt::format("SHOW CREATE TABLE {}", d.table_reference(table))));
  if (made.empty() || made.front().size() < 2) return out;
  const std::string& text = made.front()[1];
  for (const IndexInfo& x : structure.indexes) {
    if (!(x.unique || x.primary) || x.columns.size() < 2) continue;
    const std::string opening = x.primary
                                    ? std::string("PRIMARY KEY (")
                                    : fmt::format("UNIQUE KEY {} (", d.quote_identifier(x.name));
    const std::size_t at = text.find(opening);
    if (at == std::string::npos) continue;
    const std::size_t from = at + opening.size() - 1;
    const std::size_t close = text.find(')', text.find(" WITHOUT OVERLAPS", from));
    const std::size_t line_end = text.find('\n', from);
    if (close == std::string::npos || close > line_end) continue;
    ClashingExclusion key;
    key.index = x;
    key.index.definition = text.substr(from + 1, close - from - 1);
    key.named = "unique key";
    out.push_back(std::move(key));
  }
  return out;
}

// A PostgreSQL table and the partitions below it, as SQL of their oids
// (`table` a literal regclass takes): the rows written through the table
// are the partitions' rows, which a key referring to a partition and a
// partition's row triggers see.
std::string pg_partitions_below(const std::string& table) {
  return fmt::format(
      "(SELECT {0}::regclass::oid UNION SELECT relid FROM pg_partition_tree({0}::regclass))",
      table);
}

// The condition on pg_trigger t of the triggers the rows written through
// a PostgreSQL table fire: the table's own, and the row triggers of the
// partitions below it (a statement trigger fires on its own table's
// statements only). A trigger of a partitioned table has a clone on each
// partition, left out where the table's own is read.
std::string pg_row_triggers_below(const std::string& table) {
  const std::string below = pg_partitions_below(table);
  return fmt::format(
      "t.tgrelid IN {0} AND NOT t.tgisinternal AND (t.tgrelid = {1}::regclass OR (t.tgtype & 1) <> "
      "0) AND NOT EXISTS "
      "(SELECT 1 FROM pg_trigger p WHERE p.oid = (to_jsonb(t) ->> 'tgparentid')::oid AND p.tgrelid "
      "IN {0})",
      below, table);
}

// Why the rows whose updates move values between them cannot be deleted and
// inserted again with the source's values in the apply's transaction
// instead; none where they can: a table that rolls back, which the
// connection's user may delete from and insert into, whose rows no foreign
// key refers to (nor an ON DELETE reaches), with no trigger to see them go
// and come, and each of whose columns the sync writes or the server
// computes, so nothing the rows hold is lost (an SQLite rowid of its own
// neither).
constexpr std::string_view kMayNotReinsert =
    "the connection's user may not delete and insert its rows";

Result<std::optional<std::string>> reinsert_bar(CompareSide& side, const PlannedCompare& planned,
                                                const ObjectRef& target,
                                                const std::optional<std::string>& kept_by) {
  const SqlDialect& d = session_of(side).dialect();
  if (kept_by) return fmt::format("{}, which cannot roll back", *kept_by);
  for (const StructureColumn& c : planned.target.columns) {
    if (c.generated) continue;
    const bool written = std::any_of(
        planned.plan.columns.begin(), planned.plan.columns.end(), [&](const CompareColumn& p) {
          return p.target_name == c.name && p.compared && (p.synced || p.key);
        });
    if (!written)
      return fmt::format("its column {} is not written by the sync, and would lose its values",
                         c.name);
  }
  const std::string db =
      target.schema && !target.schema->empty() ? *target.schema : target.database;
  std::string referring;
  std::string triggers;
  if (d.flavor() == Flavor::postgres) {
    const std::string regclass = d.string_literal(d.table_reference(target)) + "::regclass";
    // The rows' delete and insert reach every partition above and below
    // the table: a key referring to any of them, a trigger or a rule on any
    // of them, sees the rows go and come.
    const std::string tree = fmt::format(
        "(SELECT {0}::oid UNION SELECT relid FROM pg_partition_tree({0}) UNION SELECT relid FROM "
        "pg_partition_ancestors({0}))",
        regclass);
    CV_QUERY_ASSIGN(allowed,
                    side_rows(side, target.database,
                              fmt::format("SELECT has_table_privilege({0}, 'DELETE') AND "
                                          "has_table_privilege({0}, 'INSERT')",
                                          regclass)));
    if (!allowed.empty() && !allowed.front().empty() &&
        (allowed.front()[0] == "f" || allowed.front()[0] == "false")) {
      return std::string(kMayNotReinsert);
    }
    CV_QUERY_ASSIGN(rules, side_rows(side, target.database,
                                     fmt::format("SELECT rulename::text FROM pg_rewrite WHERE ev_class IN {} "
                                                 "AND rulename <> '_RETURN' ORDER BY 1",
                                                 tree)));
    if (!rules.empty() && !rules.front().empty()) {
      return fmt::format("its rule {} would act on the rows deleted and inserted", rules.front()[0]);
    }
    referring = fmt::format(
        "SELECT c.conname::text, c.conrelid::regclass::text FROM pg_constraint c WHERE c.contype = "
        "'f' AND c.confrelid IN {} ORDER BY 1",
        tree);
    triggers = fmt::format(
        "SELECT tgname::text FROM pg_trigger WHERE tgrelid IN {} AND NOT tgisinternal ORDER BY 1", tree);
  } else if (d.flavor() == Flavor::sqlite) {
    const std::string place = d.quote_identifier(db);
    const std::string name = d.string_literal(target.name);
    // A table of implicit rowids gives the rows inserted again new ones.
    CV_QUERY_ASSIGN(rowids,
                    side_rows(side, target.database,
                              fmt::format("SELECT (SELECT COUNT(*) FROM pragma_table_info({0}, "
                                          "{1}) WHERE pk > 0) = 1 AND (SELECT COUNT(*) FROM "
                                          "pragma_table_info({0}, {1}) WHERE pk > 0 AND "
                                          "upper(type) = 'INTEGER') = 1 OR (SELECT COUNT(*) FROM "
                                          "{2}.sqlite_master WHERE type = 'table' AND name = {0} "
                                          "AND upper(sql) LIKE '%WITHOUT%ROWID%') > 0",
                                          name, d.string_literal(db), place)));
    if (rowids.empty() || rowids.front().empty() || rowids.front()[0] != "1") {
      return std::string(
          "its rows have rowids of their own, which rows inserted again would not keep");
    }
    // SQLite names a key by its table and number, as the cascade's words do.
    referring = fmt::format(
        "SELECT m.name || '_fk_' || f.id, m.name FROM {0}.sqlite_master m JOIN "
        "pragma_foreign_key_list(m.name, {1}) f "
        "WHERE m.type = 'table' AND f.\"table\" = {2} COLLATE NOCASE ORDER BY 1",
        place, d.string_literal(db), name);
    // A temporary trigger may watch a table of any schema.
    triggers = fmt::format(
        "SELECT name FROM (SELECT name, tbl_name, type FROM {0}.sqlite_master UNION ALL SELECT "
        "name, tbl_name, type "
        "FROM temp.sqlite_master) WHERE type = 'trigger' AND tbl_name = {1} COLLATE NOCASE ORDER "
        "BY 1",
        place, name);
  } else {
    // The server judges the user's right to each statement on the table,
    // whichever grant gives it (of the table, the database, a role), before
    // it refuses the statement in the compare's read-only session; that of
    // the columns an INSERT names only after: those are read from the
    // catalogue where the user's INSERT is granted by column alone.
    std::vector<std::string> stored;
    std::vector<std::string> names;
    for (const StructureColumn& c : planned.target.columns) {
      if (c.generated) continue;
      stored.push_back(d.quote_identifier(c.name));
      names.push_back(d.string_literal(c.name));
    }
    const std::vector<std::string> nulls(stored.size(), "NULL");
    for (const std::string& trial :
         {fmt::format("EXPLAIN DELETE FROM {} WHERE FALSE", d.table_reference(target)),
          fmt::format("EXPLAIN INSERT INTO {} ({}) VALUES ({})", d.table_reference(target),
                      fmt::join(stored, ", "), fmt::join(nulls, ", "))}) {
      const auto tried = side_rows(side, target.database, trial);
      if (!tried && (tried.error().code == "1142" || tried.error().code == "1143")) {
        return std::string(kMayNotReinsert);
      }
    }
    const std::string columns = fmt::format(
        "FROM information_schema.COLUMN_PRIVILEGES WHERE GRANTEE = cv_u.g AND TABLE_SCHEMA = {0} "
        "AND TABLE_NAME = {1} "
        "AND PRIVILEGE_TYPE = 'INSERT'",
        d.string_literal(db), d.string_literal(target.name));
    CV_QUERY_ASSIGN(granted,
                    side_rows(side, target.database,
                              fmt::format("SELECT (SELECT COUNT(*) {0}), (SELECT COUNT(*) {0} AND "
                                          "COLUMN_NAME IN ({1})), (SELECT COUNT(*) FROM "
                                          "information_schema.TABLE_PRIVILEGES WHERE GRANTEE = "
                                          "cv_u.g AND TABLE_SCHEMA = {2} AND TABLE_NAME = {3} AND "
                                          "PRIVILEGE_TYPE = 'INSERT') + (SELECT COUNT(*) FROM "
                                          "information_schema.SCHEMA_PRIVILEGES WHERE GRANTEE = "
                                          "cv_u.g AND {2} LIKE TABLE_SCHEMA AND PRIVILEGE_TYPE = "
                                          "'INSERT') + (SELECT COUNT(*) FROM "
                                          "information_schema.USER_PRIVILEGES WHERE GRANTEE = "
                                          "cv_u.g AND PRIVILEGE_TYPE = 'INSERT') FROM (SELECT "
                                          "CONCAT('''', SUBSTRING_INDEX(CURRENT_USER(), '@', 1), "
                                          "'''@''', SUBSTRING_INDEX(CURRENT_USER(), '@', -1), "
                                          "'''') AS g) cv_u",
                                          columns, fmt::join(names, ", "), d.string_literal(db),
                                          d.string_literal(target.name))));
    if (!granted.empty() && granted.front().size() >= 3 && granted.front()[0] != "0" &&
        granted.front()[2] == "0" && granted.front()[1] != std::to_string(names.size())) {
      return std::string(kMayNotReinsert);
    }
    referring = fmt::format(
        "SELECT CONSTRAINT_NAME, TABLE_NAME FROM information_schema.REFERENTIAL_CONSTRAINTS WHERE "
        "UNIQUE_CONSTRAINT_SCHEMA = {0} AND REFERENCED_TABLE_NAME = {1} ORDER BY 1",
        d.string_literal(db), d.string_literal(target.name));
    triggers = fmt::format(
        "SELECT TRIGGER_NAME FROM information_schema.TRIGGERS WHERE EVENT_OBJECT_SCHEMA = {} AND "
        "EVENT_OBJECT_TABLE "
        "= {} ORDER BY 1",
        d.string_literal(db), d.string_literal(target.name));
  }
  CV_QUERY_ASSIGN(fks, side_rows(side, target.database, referring));
  if (!fks.empty() && fks.front().size() >= 2) {
    return fmt::format("the foreign key {} of {} refers to its rows", fks.front()[0],
                       fks.front()[1]);
  }
  CV_QUERY_ASSIGN(reacting, side_rows(side, target.database, triggers));
  if (!reacting.empty() && !reacting.front().empty()) {
    return fmt::format("its trigger {} would see them deleted and inserted", reacting.front()[0]);
  }
  return std::nullopt;
}

// Each of `values` to its class under `of_value` (KeyComparison), read in
// one look; an empty answer where there are none, or too many to read so.
Result<std::map<std::string, std::string>> value_classes(CompareSide& side, const ObjectRef& table,
                                                         const std::string& of_value,
                                                         const std::set<std::string>& values) {
  constexpr std::size_t kClassesRead = 20000;
  const SqlDialect& d = session_of(side).dialect();
  std::map<std::string, std::string> out;
  if (values.empty() || values.size() > kClassesRead) return out;
  // Rows of literals every server of the three families reads.
  std::vector<std::string> rows;
  for (const std::string& v : values) rows.push_back(fmt::format("SELECT {} AS v", d.string_literal(v)));
  CV_QUERY_ASSIGN(found, side_rows(side, table.database, fmt::format("SELECT v, {} FROM ({}) cv_w", of_value,
                                                                      fmt::join(rows, " UNION ALL "))));
  for (std::vector<std::string>& row : found) {
    if (row.size() >= 2) out[std::move(row[0])] = std::move(row[1]);
  }
  return out;
}

Result<std::optional<EngineEquality>> engine_equality(Sides& sides, const ObjectRef& source, const ObjectRef& target,
                                                      const std::string& source_name, const std::string& target_name) {
  const SqlDialect& sd = session_of(sides.source).dialect();
  const SqlDialect& td = session_of(sides.target).dialect();
  const std::string target_col = td.quote_identifier(target_name);
  const std::string source_col = sd.quote_identifier(source_name);
  EngineEquality out;
  if (td.flavor() == Flavor::mysql) {
    CV_QUERY_ASSIGN(wanted, mysql_collation(sides.target, target, target_name));
    const std::string& collation = wanted.first;
    if (collation.empty() || collation == "binary" || collation.ends_with("_nopad_bin")) return std::nullopt;
    if (sd.flavor() != Flavor::mysql) return std::nullopt;
    CV_QUERY_ASSIGN(own, mysql_collation(sides.source, source, source_name));
    std::string read = source_col;
    if (own.first != collation) {
      CV_QUERY_ASSIGN(known, side_rows(sides.source, source.database, fmt::format(
          "SELECT COUNT(*) FROM information_schema.COLLATIONS WHERE COLLATION_NAME = {}",
          sd.string_literal(collation))));
      if (known.empty() || known.front().empty() || known.front()[0] == "0") return std::nullopt;
      read = fmt::format("CONVERT({} USING {}) COLLATE {}", source_col, wanted.second, collation);
    }
    out.source_weights = mysql_weights(read, collation);
    out.target_weights = mysql_weights(target_col, collation);
    out.source_charset = own.second;
    return out;
  }
  if (td.flavor() != Flavor::postgres) return std::nullopt;
  CV_QUERY_ASSIGN(collation, nondeterministic_collation(sides.target, target, target_name));
  if (!collation) return std::nullopt;
  out.collation = std::move(*collation);
  const auto& a = sides.source.connection.config;
  const auto& b = sides.target.connection.config;
  out.one_database = sd.flavor() == Flavor::postgres && a.engine == b.engine && a.host == b.host &&
                     a.port == b.port && source.database == target.database;
  return out;
}

// The collation an SQLite target's unique key on `column` compares its
// texts by, where it is NOCASE or RTRIM; "" for any other.
Result<std::string> sqlite_folding_collation(CompareSide& side, const ObjectRef& table,
                                             const std::string& column) {
  const SqlDialect& d = session_of(side).dialect();
  const std::string db = table.schema && !table.schema->empty() ? *table.schema : table.database;
  CV_QUERY_ASSIGN(found,
                  side_rows(side, table.database,
                            fmt::format("SELECT upper(x.coll) FROM pragma_index_list({1}, {0}) l "
                                        "JOIN pragma_index_xinfo(l.name, {0}) x WHERE "
                                        "l.\"unique\" AND x.key AND x.name = {2} COLLATE NOCASE "
                                        "AND upper(x.coll) IN ('NOCASE', 'RTRIM') LIMIT 1",
                                        d.string_literal(db), d.string_literal(table.name),
                                        d.string_literal(column))));
  if (found.empty() || found.front().empty()) return std::string();
  return found.front()[0];
}

// Keys whose target folds its texts by a rule both sides' servers spell
// alike: a PostgreSQL citext (lower case, which is also how its ORDER BY
// sorts them) and an SQLite key under NOCASE (ASCII letters) or RTRIM
// (trailing spaces). The pair of expressions (source, target) the rows
// pair by; none where the key folds nothing or the source's server
// spells the rule otherwise.
Result<std::optional<std::pair<std::string, std::string>>> folded_key_matches(
    Sides& sides, const ObjectRef& target, const CompareColumn& column) {
  using Pair = std::pair<std::string, std::string>;
  const SqlDialect& sd = session_of(sides.source).dialect();
  const SqlDialect& td = session_of(sides.target).dialect();
  if (sd.flavor() != td.flavor()) return std::optional<Pair>();
  const std::string source_col = sd.quote_identifier(column.name);
  const std::string target_col = td.quote_identifier(column.target_name);
  if (td.flavor() == Flavor::postgres) {
    const std::string base = lower_base(column.target_type);
    if (base != "citext" && !base.ends_with(".citext")) return std::optional<Pair>();
    const auto folded = [](const std::string& col) { return fmt::format("lower({}::text)", col); };
    return std::optional<Pair>(Pair{folded(source_col), folded(target_col)});
  }
  if (td.flavor() != Flavor::sqlite) return std::optional<Pair>();
  CV_QUERY_ASSIGN(collation, sqlite_folding_collation(sides.target, target, column.target_name));
  if (collation.empty()) return std::optional<Pair>();
  // Other classes than text compare as they are under either collation.
  const auto folded = [&](const std::string& col) {
    return fmt::format(
        "CASE WHEN typeof({0}) = 'text' THEN {1} ELSE {0} END", col,
        collation == "NOCASE" ? fmt::format("lower({})", col) : fmt::format("rtrim({}, ' ')", col));
  };
  return std::optional<Pair>(Pair{folded(source_col), folded(target_col)});
}

// A PostgreSQL text of numbers none of which is quoted or written with an
// exponent (a jsonb's, or a container of numbers'), without the trailing
// zeros of their fractions, which the server's comparison of them by
// value ignores (1.50 is 1.5); strings stay whole.
std::string without_trailing_zeros(const std::string& text) {
  return "regexp_replace(" + text +
         R"(, '("(?:[^"\\]|\\.)*")|(\.[0-9]*[1-9])0+(?![0-9])|\.0+(?![0-9])', '\1\2', 'g'))";
}

// The text of a PostgreSQL key, alike for the values its server holds
// equal: a number keeps the scale it was written with and a float its
// sign at zero (-0) in the text of a jsonb and of a container of them.
std::string postgres_key_text(const std::string& col, const std::string& type) {
  const std::string spelt = lower_text(type);
  const std::string base = lower_base(type);
  const bool container = spelt.ends_with("]");
  const bool decimals = (base == "jsonb" && !container) || base == "numrange" ||
                        base == "nummultirange" ||
                        (container && (base == "numeric" || base == "decimal"));
  if (decimals) return without_trailing_zeros(col + "::text");
  const bool floats =
      container && (base == "double" || base == "float8" || base == "real" || base == "float4");
  if (floats) return "regexp_replace(" + col + R"(::text, '([{,])-0(?=[,}])', '\10', 'g'))";
  return col + "::text";
}

// The name of a PostgreSQL key column's type where it is a composite, by
// the side's catalog; "" for any other.
Result<std::string> postgres_composite(CompareSide& side, const ObjectRef& table, const std::string& column) {
  const SqlDialect& d = session_of(side).dialect();
  CV_QUERY_ASSIGN(found, side_rows(side, table.database,
                                   fmt::format("SELECT t.typname::text FROM pg_attribute a JOIN pg_type t ON "
                                               "t.oid = a.atttypid WHERE a.attrelid = to_regclass({}) AND "
                                               "a.attname = {} AND t.typtype = 'c'",
                                               d.string_literal(d.table_reference(table)),
                                               d.string_literal(column))));
  if (found.empty() || found.front().empty()) return std::string();
  return found.front()[0];
}

// Keys of types whose cells do not order as their server orders them,
// between two servers of one engine: each side reads an expression its
// server gives alike for values it holds equal, which the merge orders
// exactly. A PostgreSQL interval by the span its comparison weighs (a
// month 30 days, a day 24 hours, so '1 day' is '24:00:00'); an enum, an
// address, an array, a range or a type of the database's own by its text,
// one for each value; a time with its zone by its instant, then its zone
// (east of UTC first, as the server weighs it), in digits of one width; a
// MariaDB TIME as the number HHMMSS.ffffff, past 99 hours and below zero
// too; a MariaDB INET4, INET6 or UUID by its bytes, which the server gives
// alike for equal values (it orders UUIDs by their parts swapped). The
// pair (source, target) and whether it is a number; none for the keys the
// cells order.
struct OrderedKeyMatch {
  std::string source;
  std::string target;
  bool numbered = false;
};

std::optional<OrderedKeyMatch> server_ordered_key_match(const SqlDialect& sd, const SqlDialect& td,
                                                        const CompareColumn& column) {
  if (sd.flavor() != td.flavor()) return std::nullopt;
  const std::string source_col = sd.quote_identifier(column.name);
  const std::string target_col = td.quote_identifier(column.target_name);
  const std::string source_base = lower_base(column.source_type);
  const std::string target_base = lower_base(column.target_type);
  if (td.flavor() == Flavor::mysql) {
    if (source_base != target_base) return std::nullopt;
    if (source_base == "inet4" || source_base == "inet6" || source_base == "uuid") {
      const auto bytes = [](const std::string& col) { return fmt::format("HEX(CAST({} AS BINARY))", col); };
      return OrderedKeyMatch{bytes(source_col), bytes(target_col), false};
    }
    if (source_base != "time") return std::nullopt;
    const auto number = [](const std::string& col) {
      return fmt::format("CAST({} AS DECIMAL(20,6))", col);
    };
    return OrderedKeyMatch{number(source_col), number(target_col), true};
  }
  if (td.flavor() != Flavor::postgres) return std::nullopt;
  const auto zoned_time = [](const std::string& type) {
    const std::string spelt = lower_text(type);
    return spelt.starts_with("timetz") || spelt.starts_with("time with time zone") ||
           (spelt.starts_with("time(") && spelt.ends_with("with time zone"));
  };
  if (zoned_time(column.source_type) && zoned_time(column.target_type)) {
    // Microseconds of the instant past a day and a half before midnight
    // UTC, then the zone's seconds west of UTC past 16 hours: each never
    // below zero, and of fixed width.
    const auto instant = [](const std::string& col) {
      return fmt::format(
          "lpad((extract(epoch from {0}) * 1000000 + 129600000000)::bigint::text, 13, '0') || "
          "lpad((57600 - extract(timezone from {0}))::int::text, 6, '0')",
          col);
    };
    return OrderedKeyMatch{instant(source_col), instant(target_col), false};
  }
  if (source_base == "interval" && target_base == "interval") {
    const auto span = [](const std::string& col) {
      return fmt::format(
          "(((extract(year from {0}) * 12 + extract(month from {0})) * 30 + extract(day from {0})) "
          "* 86400 + "
          "extract(hour from {0}) * 3600 + extract(minute from {0}) * 60 + extract(second from "
          "{0}))",
          col);
    };
    return OrderedKeyMatch{span(source_col), span(target_col), true};
  }
  // The cells of these order as the server does (texts by their bytes
  // under "C", the others by value).
  const auto ordered_by_cells = [](const std::string& type) {
    if (lower_text(type).ends_with("]")) return false;
    static const std::set<std::string> kOrdered = {"integer", "number",    "bool", "binary", "text",
                                                   "date",    "timestamp", "time", "json"};
    const std::string base = lower_base(type);
    return base != "interval" && base != "jsonb" && kOrdered.contains(type_class(type));
  };
  if (ordered_by_cells(column.source_type) && ordered_by_cells(column.target_type))
    return std::nullopt;
  if (source_base == "interval" || target_base == "interval") return std::nullopt;
  return OrderedKeyMatch{postgres_key_text(source_col, column.source_type),
                         postgres_key_text(target_col, column.target_type), false};
}

// A key of a text type on the source against a typed key on the target,
// between servers of one engine: the source reads its text into the
// target's type, as the target's server does when it is written, so that
// the two pair where the target holds them one value (a UUID in either
// case, an address in either form, a number of another scale, a date-time
// spelt without its zeros). MariaDB's addresses and UUIDs by their bytes
// (`types_of_mariadb`: the source's server knows those types), numbers as
// such, dates and date-times by their text; PostgreSQL's numbers as such,
// its address and UUID types by their text. None for other types.
std::optional<OrderedKeyMatch> typed_key_match(const SqlDialect& sd, const SqlDialect& td,
                                               const CompareColumn& column, bool types_of_mariadb) {
  if (sd.flavor() != td.flavor() || !is_text_type(column.source_type) ||
      is_text_type(column.target_type)) {
    return std::nullopt;
  }
  const std::string source_col = sd.quote_identifier(column.name);
  const std::string target_col = td.quote_identifier(column.target_name);
  const std::string base = lower_base(column.target_type);
  // The type as a cast names it: its name and the sizes in its parentheses.
  const std::string spelt = lower_text(column.target_type);
  const std::size_t close = spelt.find(')');
  const std::string sized = close == std::string::npos ? base : spelt.substr(0, close + 1);
  if (td.flavor() == Flavor::mysql) {
    if (base == "uuid" || base == "inet4" || base == "inet6") {
      if (!types_of_mariadb) return std::nullopt;
      return OrderedKeyMatch{fmt::format("HEX(CAST(CAST({} AS {}) AS BINARY))", source_col, base),
                             fmt::format("HEX(CAST({} AS BINARY))", target_col), false};
    }
    if (base == "decimal" || base == "numeric" || base == "dec" || base == "fixed") {
      // A text that spells no number casts to 0 with a warning, and would
      // pair with the target's 0: it pairs with nothing.
      const std::string decimal = "decimal" + sized.substr(base.size());
      return OrderedKeyMatch{
          fmt::format("CASE WHEN {0} REGEXP "
                      "'^[[:space:]]*[-+]?([0-9]+[.]?[0-9]*|[.][0-9]+)([eE][-+]?[0-9]+)?"
                      "[[:space:]]*$' THEN CAST({0} AS {1}) END",
                      source_col, decimal),
          target_col, true};
    }
    if (base == "datetime" || base == "date") {
      return OrderedKeyMatch{fmt::format("CAST({} AS {})", source_col, sized), target_col, false};
    }
    return std::nullopt;
  }
  if (td.flavor() != Flavor::postgres || spelt.ends_with("]")) return std::nullopt;
  const std::string cast = fmt::format("CAST({} AS {})", source_col, column.target_type);
  if (base == "uuid" || base == "inet" || base == "cidr" || base == "macaddr" ||
      base == "macaddr8") {
    return OrderedKeyMatch{cast + "::text", target_col + "::text", false};
  }
  const std::string kind = type_class(column.target_type);
  if ((kind == "integer" || kind == "number") && base != "money")
    return OrderedKeyMatch{cast, target_col, true};
  return std::nullopt;
}

Result<KeyMatches> engine_key_matches(Sides& sides, const PlannedCompare& planned, const ObjectRef& source,
                                      const ObjectRef& target) {
  KeyMatches out;
  const SqlDialect& sd = session_of(sides.source).dialect();
  const SqlDialect& td = session_of(sides.target).dialect();
  bool any = false;
  for (const CompareColumn& column : planned.plan.columns) {
    if (!column.compared || !column.key) continue;
    out.source.emplace_back();
    out.target.emplace_back();
    out.numbered.push_back(false);
    out.by_value.push_back(false);
    // A composite of one type on both sides by its fields as jsonb, where
    // a number's scale shows and a text is quoted.
    if (sd.flavor() == Flavor::postgres && td.flavor() == Flavor::postgres) {
      CV_QUERY_ASSIGN(source_composite, postgres_composite(sides.source, source, column.name));
      CV_QUERY_ASSIGN(target_composite, postgres_composite(sides.target, target, column.target_name));
      if (!source_composite.empty() && source_composite == target_composite) {
        any = true;
        out.source.back() =
            without_trailing_zeros(fmt::format("to_jsonb({})::text", sd.quote_identifier(column.name)));
        out.target.back() =
            without_trailing_zeros(fmt::format("to_jsonb({})::text", td.quote_identifier(column.target_name)));
        continue;
      }
    }
    const bool types_of_mariadb = sides.source.connection.config.engine == EngineKind::mariadb;
    if (std::optional<OrderedKeyMatch> typed = typed_key_match(sd, td, column, types_of_mariadb)) {
      any = true;
      out.source.back() = std::move(typed->source);
      out.target.back() = std::move(typed->target);
      out.numbered.back() = typed->numbered;
      out.by_value.back() = true;
      continue;
    }
    if (std::optional<OrderedKeyMatch> ordered = server_ordered_key_match(sd, td, column)) {
      any = true;
      out.source.back() = std::move(ordered->source);
      out.target.back() = std::move(ordered->target);
      out.numbered.back() = ordered->numbered;
      continue;
    }
    CV_QUERY_ASSIGN(folded, folded_key_matches(sides, target, column));
    if (folded) {
      any = true;
      out.source.back() = std::move(folded->first);
      out.target.back() = std::move(folded->second);
      continue;
    }
    if (!is_text_type(column.target_type) || !is_text_type(column.source_type)) continue;
    CV_QUERY_ASSIGN(equality, engine_equality(sides, source, target, column.name, column.target_name));
    if (!equality) continue;
    any = true;
    if (td.flavor() == Flavor::mysql) {
      out.source.back() = equality->source_weights;
      out.target.back() = equality->target_weights;
      continue;
    }
    const std::string& collation = equality->collation;
    if (!equality->one_database) {
      return std::unexpected(AppError::unsupported(fmt::format(
          "The target's key column {} compares under collation {}, which holds values of other spellings "
          "equal; the compare can pair such keys only between tables of one database. Choose other key columns.",
          column.target_name, collation)));
    }
    const std::string target_col = td.quote_identifier(column.target_name);
    const std::string source_col = sd.quote_identifier(column.name);
    const auto canonical = [&](const ObjectRef& outer, const std::string& col) {
      return fmt::format(
          "(SELECT min(cv_u.v COLLATE \"C\") FROM (SELECT cv_a.{} AS v FROM {} cv_a UNION ALL SELECT cv_b.{} FROM "
          "{} cv_b) cv_u WHERE cv_u.v = {}.{} COLLATE {})",
          source_col, sd.table_reference(source), target_col, td.table_reference(target),
          td.table_reference(outer), col, collation);
    };
    out.source.back() = canonical(source, source_col);
    out.target.back() = canonical(target, target_col);
  }
  if (!any) return KeyMatches{};
  return out;
}

// Values of a column of the source that a unique key of the target, not
// the compare's key, holds as one by its collation ('a' and 'A' under a
// case-insensitive one): the target cannot take both rows. Looked for
// where the engines can tell (one MariaDB family, one PostgreSQL database),
// over the whole source table when no filter narrows the compare.
Result<std::vector<std::string>> unique_collation_clashes(
    Sides& sides, const PlannedCompare& planned, const ObjectRef& source, const ObjectRef& target,
    const DataCompareOptions& options, const std::map<std::string, std::set<std::string>>& written,
    const std::set<std::string>& computed) {
  std::vector<std::string> out;
  const SqlDialect& sd = session_of(sides.source).dialect();
  const SqlDialect& td = session_of(sides.target).dialect();
  for (const IndexInfo& x : planned.target.indexes) {
    // An index over expressions holds more than its listed column.
    if (!(x.unique || x.primary) || x.columns.size() != 1 || computed.contains(x.name)) continue;
    const auto column = std::find_if(planned.plan.columns.begin(), planned.plan.columns.end(),
                                     [&](const CompareColumn& c) { return c.target_name == x.columns.front(); });
    if (column == planned.plan.columns.end() || column->key || !column->compared || !column->synced ||
        !is_text_type(column->target_type) || !is_text_type(column->source_type)) {
      continue;
    }
    CV_QUERY_ASSIGN(equality, engine_equality(sides, source, target, column->name, column->target_name));
    if (!equality) continue;
    const auto said = [&](const std::string& one, const std::string& other) {
      out.push_back(fmt::format(
          "The source has rows whose values of column {} the target's unique key {} holds as one ('{}' and '{}', by "
          "the target's collation), so the target cannot take them all: inserting or updating them fails. Change "
          "one of them in the source, or clear the Compare box of {}.",
          column->name, x.name, one, other, column->name));
    };
    if (!equality->collation.empty() && !equality->one_database) {
      // The source's server may not know the collation: the values the sync
      // writes are grouped by the target's.
      const auto values = written.find(column->target_name);
      if (values == written.end() || values->second.size() < 2) continue;
      std::vector<std::string> rows;
      for (const std::string& v : values->second) rows.push_back(fmt::format("({})", td.string_literal(v)));
      CV_QUERY_ASSIGN(found, side_rows(sides.target, target.database, fmt::format(
          "SELECT MIN(v COLLATE \"C\"), MAX(v COLLATE \"C\") FROM (VALUES {}) cv_w (v) GROUP BY v COLLATE {} "
          "HAVING COUNT(*) > 1 LIMIT 1",
          fmt::join(rows, ", "), equality->collation)));
      if (!found.empty() && found.front().size() >= 2) said(found.front()[0], found.front()[1]);
      continue;
    }
    if (options.rows != RowFilter{}) continue;
    const std::string col = sd.quote_identifier(column->name);
    const std::string grouped =
        equality->collation.empty() ? equality->source_weights : fmt::format("{} COLLATE {}", col, equality->collation);
    // Each value as its bytes order it, shown as text.
    const std::string bytes = !equality->collation.empty() ? col + " COLLATE \"C\""
                              : equality->source_charset.empty()
                                  ? col
                                  : fmt::format("{} COLLATE {}_bin", col, equality->source_charset);
    CV_QUERY_ASSIGN(rows, side_rows(sides.source, source.database, fmt::format(
        "SELECT MIN({0}), MAX({0}) FROM {1} WHERE {2} IS NOT NULL GROUP BY {3} HAVING COUNT(*) > 1 LIMIT 1", bytes,
        sd.table_reference(source), col, grouped)));
    if (rows.empty() || rows.front().size() < 2) continue;
    said(rows.front()[0], rows.front()[1]);
  }
  return out;
}

// Decimal integer text as a number wide enough for any integer type's
// bounds and one past them.
std::optional<__int128> wide_integer(std::string_view text) {
  bool negative = text.starts_with('-');
  if (negative) text.remove_prefix(1);
  if (text.empty() || text.size() > 30) return std::nullopt;
  __int128 out = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    out = out * 10 + (c - '0');
  }
  return negative ? -out : out;
}

std::string wide_text(__int128 value) {
  if (value == 0) return "0";
  const bool negative = value < 0;
  std::string out;
  for (; value != 0; value /= 10) out.insert(out.begin(), static_cast<char>('0' + (negative ? -(value % 10) : value % 10)));
  return negative ? "-" + out : out;
}

// The computed columns of `structure` whose expression names column `name`.
std::vector<std::string> computed_from(const TableStructure& structure, const std::string& name) {
  std::vector<std::string> out;
  for (const StructureColumn& c : structure.columns) {
    if (c.generated && c.generation_expression && names_column(*c.generation_expression, name)) out.push_back(c.name);
  }
  return out;
}

// `condition` of a PostgreSQL domain's CHECK with its VALUE read as `column`
// (quoted texts and names left as they are).
std::string domain_value_as(std::string_view condition, const std::string& column) {
  std::string out;
  const auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '$'; };
  for (std::size_t at = 0; at < condition.size();) {
    const char c = condition[at];
    if (c == '\'' || c == '"') {
      std::size_t end = at + 1;
      while (end < condition.size() && condition[end] != c) ++end;
      out.append(condition.substr(at, end + 1 - at));
      at = end + 1;
    } else if (condition.substr(at).starts_with("VALUE") && (at == 0 || !word(condition[at - 1])) &&
               (at + 5 == condition.size() || !word(condition[at + 5]))) {
      out += column;
      at += 5;
    } else {
      out += c;
      ++at;
    }
  }
  return out;
}

// The CHECKs of an SQLite table's CREATE TABLE text, of its columns and of
// the table: each one's name ("CHECK" where it has none) and "CHECK (...)".
std::vector<std::vector<std::string>> sqlite_checks(std::string_view sql) {
  std::vector<std::vector<std::string>> out;
  std::vector<Token> tokens;
  for (const Token& t : tokenize_sql(sql, Flavor::sqlite)) {
    if (is_significant(t)) tokens.push_back(t);
  }
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
    if (tokens[i].kind != TokenKind::word || !sql_text::iequals(token_text(sql, tokens[i]), "CHECK") ||
        tokens[i + 1].kind != TokenKind::open_paren) {
      continue;
    }
    std::size_t depth = 0;
    std::size_t end = i + 1;
    for (; end < tokens.size(); ++end) {
      if (tokens[end].kind == TokenKind::open_paren) ++depth;
      if (tokens[end].kind == TokenKind::close_paren && --depth == 0) break;
    }
    if (end >= tokens.size()) break;
    std::string name = "CHECK";
    if (i >= 2 && sql_text::iequals(token_text(sql, tokens[i - 2]), "CONSTRAINT")) {
      name = std::string(token_text(sql, tokens[i - 1]));
    }
    out.push_back({std::move(name), "CHECK " + std::string(sql.substr(tokens[i + 1].start,
                                                                      tokens[end].end - tokens[i + 1].start))});
    i = end;
  }
  return out;
}

// The target's CHECKs that name column `name`, or a column computed from
// it, and on PostgreSQL those of the column's domain and the domains it is
// made from: each one's name and its condition.
struct ColumnChecks {
  std::vector<std::pair<std::string, std::string>> checks;
  // The type the checks judge a value as: a domain's base type, cast to
  // which a value its own CHECKs refuse fails no look.
  std::string type;
};
Result<ColumnChecks> checks_naming(CompareSide& side, const ObjectRef& table, const TableStructure& structure,
                                   const std::string& name) {
  std::vector<std::string> named = computed_from(structure, name);
  named.push_back(name);
  const SqlDialect& d = session_of(side).dialect();
  ColumnChecks out;
  const auto declared = std::find_if(structure.columns.begin(), structure.columns.end(),
                                     [&](const StructureColumn& c) { return c.name == name; });
  if (declared != structure.columns.end()) out.type = declared->data_type;
  std::vector<std::vector<std::string>> rows;
  if (d.flavor() == Flavor::postgres) {
    CV_QUERY_ASSIGN(found, side_rows(side, table.database, fmt::format(
        "SELECT conname, pg_get_constraintdef(oid) FROM pg_constraint WHERE conrelid = {}::regclass AND contype = 'c'",
        d.string_literal(d.table_reference(table)))));
    rows = std::move(found);
    // From the column's domain down to the type it is made of.
    CV_QUERY_ASSIGN(domains, side_rows(side, table.database, fmt::format(
        "WITH RECURSIVE cv_d (oid, depth) AS (SELECT atttypid, 0 FROM pg_attribute WHERE attrelid = {}::regclass AND "
        "attname = {} UNION ALL SELECT t.typbasetype, cv_d.depth + 1 FROM cv_d JOIN pg_type t ON t.oid = cv_d.oid "
        "WHERE t.typtype = 'd') SELECT COALESCE(c.conname, ''), COALESCE(pg_get_constraintdef(c.oid), ''), "
        "format_type(t.oid, NULL), format_type(t.typbasetype, t.typtypmod) FROM cv_d JOIN pg_type t ON t.oid = "
        "cv_d.oid AND t.typtype = 'd' LEFT JOIN pg_constraint c ON c.contypid = t.oid AND c.contype = 'c' ORDER BY "
        "cv_d.depth, c.conname",
        d.string_literal(d.table_reference(table)), d.string_literal(name))));
    for (std::vector<std::string>& domain : domains) {
      if (domain.size() < 4) continue;
      out.type = domain[3];
      if (domain[0].empty()) continue;
      rows.push_back({fmt::format("{} of the domain {}", domain[0], domain[2]),
                      domain_value_as(domain[1], d.quote_identifier(name))});
    }
  } else if (d.flavor() == Flavor::mysql) {
    CV_QUERY_ASSIGN(found, side_rows(side, table.database, fmt::format(
        "SELECT CONSTRAINT_NAME, CHECK_CLAUSE FROM information_schema.CHECK_CONSTRAINTS WHERE CONSTRAINT_SCHEMA = {} "
        "AND TABLE_NAME = {}",
        d.string_literal(table.schema && !table.schema->empty() ? *table.schema : table.database),
        d.string_literal(table.name))));
    rows = std::move(found);
  } else if (d.flavor() == Flavor::sqlite) {
    const std::string schema = table.schema && !table.schema->empty() ? *table.schema : table.database;
    CV_QUERY_ASSIGN(found, side_rows(side, table.database, fmt::format(
        "SELECT sql FROM {}.sqlite_master WHERE type = 'table' AND name = {}",
        d.quote_identifier(schema.empty() ? "main" : schema), d.string_literal(table.name))));
    if (!found.empty() && !found.front().empty()) rows = sqlite_checks(found.front()[0]);
  }
  for (std::vector<std::string>& row : rows) {
    if (row.size() < 2 ||
        std::none_of(named.begin(), named.end(), [&](const std::string& n) { return names_column(row[1], n); })) {
      continue;
    }
    std::string condition = std::move(row[1]);
    if (condition.starts_with("CHECK ")) condition.erase(0, 6);
    for (const std::string_view tail : {" NOT VALID", " NO INHERIT"}) {
      if (condition.ends_with(tail)) condition.resize(condition.size() - tail.size());
    }
    out.checks.emplace_back(std::move(row[0]), std::move(condition));
  }
  return out;
}

// The items of a list as MariaDB writes a partition's expression or
// values ("`a`,`b`", "'c',5", "('a',1),('b',2)"): split at the commas
// outside quotes and parentheses.
std::vector<std::string> listed_items(std::string_view text) {
  std::vector<std::string> out;
  std::size_t depth = 0;
  std::optional<std::size_t> from;
  std::size_t end = 0;
  for (const Token& t : tokenize_sql(text, Flavor::mysql)) {
    if (!is_significant(t)) continue;
    if (t.kind == TokenKind::open_paren) ++depth;
    if (t.kind == TokenKind::close_paren && depth > 0) --depth;
    if (depth == 0 && token_text(text, t) == ",") {
      if (from) out.emplace_back(text.substr(*from, end - *from));
      from.reset();
      continue;
    }
    if (!from) from = t.start;
    end = t.end;
  }
  if (from) out.emplace_back(text.substr(*from, end - *from));
  return out;
}

// The condition MariaDB's partitions by RANGE or LIST (of an expression or
// of COLUMNS) put on a row, where their key reads column `name`; none
// where a partition takes the rest (MAXVALUE, DEFAULT) or the partitioning
// (HASH, KEY) takes every value.
Result<std::optional<std::string>> mariadb_partition_condition(CompareSide& side, const ObjectRef& table,
                                                               const std::string& name) {
  using Condition = std::optional<std::string>;
  const SqlDialect& d = session_of(side).dialect();
  const std::string db = table.schema && !table.schema->empty() ? *table.schema : table.database;
  CV_QUERY_ASSIGN(rows, side_rows(side, table.database, fmt::format(
      "SELECT DISTINCT PARTITION_ORDINAL_POSITION, PARTITION_NAME, PARTITION_METHOD, PARTITION_EXPRESSION, "
      "PARTITION_DESCRIPTION FROM information_schema.PARTITIONS WHERE TABLE_SCHEMA = {} AND TABLE_NAME = {} AND "
      "PARTITION_NAME IS NOT NULL ORDER BY PARTITION_ORDINAL_POSITION",
      d.string_literal(db), d.string_literal(table.name))));
  if (rows.empty() || rows.front().size() < 5 || !names_column(rows.front()[3], name)) return Condition{};
  const std::string& method = rows.front()[2];
  const bool columns = method.ends_with(" COLUMNS");
  const std::vector<std::string> keyed = columns ? listed_items(rows.front()[3])
                                                 : std::vector<std::string>{"(" + rows.front()[3] + ")"};
  if (method.starts_with("RANGE")) {
    // Lower than the last partition's bound, as the key's values order
    // (NULL lowest); MAXVALUE bounds nothing.
    const std::vector<std::string> last = listed_items(rows.back()[4]);
    if (last.size() != keyed.size()) return Condition{};
    std::string lower = "FALSE";
    for (std::size_t i = keyed.size(); i-- > 0;) {
      lower = sql_text::iequals(last[i], "MAXVALUE")
                  ? std::string("TRUE")
                  : fmt::format("({0} IS NULL OR {0} < {1} OR ({0} = {1} AND {2}))", keyed[i], last[i], lower);
    }
    if (lower == "TRUE") return Condition{};
    return Condition(std::move(lower));
  }
  if (!method.starts_with("LIST")) return Condition{};
  // A DEFAULT partition shows no values of its own in the catalogue.
  CV_QUERY_ASSIGN(made, side_rows(side, table.database, fmt::format("SHOW CREATE TABLE {}", d.table_reference(table))));
  if (made.empty() || made.front().size() < 2) return Condition{};
  std::vector<std::string> values;
  bool null = false;
  for (const std::vector<std::string>& row : rows) {
    if (row.size() < 5) return Condition{};
    if (made.front()[1].find(fmt::format("PARTITION {} DEFAULT", d.quote_identifier(row[1]))) != std::string::npos) {
      return Condition{};
    }
    for (std::string& value : listed_items(row[4])) {
      null = null || value.find("NULL") != std::string::npos;
      values.push_back(std::move(value));
    }
  }
  const std::string key = keyed.size() == 1 ? keyed.front() : fmt::format("({})", fmt::join(keyed, ", "));
  const std::string listed = fmt::format("{} IN ({})", key, fmt::join(values, ", "));
  // A key holding NULL goes only where a partition lists NULL.
  return Condition(null ? listed : fmt::format("COALESCE({}, FALSE)", listed));
}

// Where `table` is a partitioned table whose partition key reads column
// `name`: a condition a row meets where some partition takes it (a default
// partition takes the rest), a PostgreSQL partition's own CHECKs on the
// column included, named as the partitions are.
Result<std::optional<std::pair<std::string, std::string>>> partition_bounds(CompareSide& side, const ObjectRef& table,
                                                                             const std::string& name) {
  using Bounds = std::optional<std::pair<std::string, std::string>>;
  const SqlDialect& d = session_of(side).dialect();
  const std::string named = fmt::format("partitions of {}", d.qualified_name(table));
  if (d.flavor() == Flavor::mysql) {
    CV_QUERY_ASSIGN(condition, mariadb_partition_condition(side, table, name));
    if (!condition) return Bounds{};
    return Bounds(std::pair{named, std::move(*condition)});
  }
  if (d.flavor() != Flavor::postgres) return Bounds{};
  // Each leaf's bounds with the CHECKs it adds to the partitioned table's.
  CV_QUERY_ASSIGN(rows, side_rows(side, table.database, fmt::format(
      "WITH RECURSIVE cv_p (oid) AS (SELECT c.oid FROM pg_class c WHERE c.oid = {0}::regclass AND c.relkind = 'p' "
      "UNION ALL SELECT i.inhrelid FROM pg_inherits i JOIN cv_p ON i.inhparent = cv_p.oid) SELECT "
      "COALESCE(pg_get_partition_constraintdef(c.oid), 'true'), COALESCE((SELECT json_agg(pg_get_expr(k.conbin, "
      "k.conrelid) ORDER BY k.conname)::text FROM pg_constraint k WHERE k.conrelid = c.oid AND k.contype = 'c' AND "
      "NOT EXISTS (SELECT 1 FROM pg_constraint r WHERE r.conrelid = {0}::regclass AND r.contype = 'c' AND r.conname "
      "= k.conname)), '[]') FROM cv_p JOIN pg_class c ON c.oid = cv_p.oid WHERE c.relispartition AND c.relkind <> "
      "'p' ORDER BY c.oid",
      d.string_literal(d.table_reference(table)))));
  std::vector<std::string> taken;
  for (const std::vector<std::string>& row : rows) {
    if (row.size() < 2) continue;
    std::vector<std::string> terms = {"(" + row[0] + ")"};
    const Result<json::Value> checks = json::parse(row[1]);
    if (checks && checks->is_array()) {
      for (const json::Value& check : checks->as_array()) {
        if (check.is_string() && names_column(check.as_string(), name)) terms.push_back(check.as_string());
      }
    }
    taken.push_back(terms.size() == 1 ? terms.front() : fmt::format("({})", fmt::join(terms, " AND ")));
  }
  const std::string condition = taken.empty() ? std::string("false") : fmt::format("{}", fmt::join(taken, " OR "));
  if (!names_column(condition, name)) return Bounds{};
  return Bounds(std::pair{named, condition});
}

// `literal` (SQL) as an SQLite column of declared type `type` stores it,
// with its affinity in comparisons: a number, a text spelling one and a
// value already cast are converted as the column converts them, so that a
// CHECK judges 3 where the column turns '3' into it; other texts and a
// column that keeps each value's class leave it as it is.
std::string sqlite_stored(const std::string& literal, const std::string& type) {
  static const std::regex kNumeric(R"('?\s*[+-]?([0-9]+(\.[0-9]*)?|\.[0-9]+)([eE][+-]?[0-9]+)?\s*'?)");
  const std::string cast = sqlite_stored_cast(type);
  if (cast.empty()) return literal;
  const bool text_literal = literal.starts_with('\'');
  if (cast != "TEXT" && text_literal && !std::regex_match(literal, kNumeric)) return literal;
  return fmt::format("CAST({} AS {})", literal, cast);
}

// Whether every row of the table, given `literal` (as `type` on
// PostgreSQL) in column `name`, passes `condition` (a CHECK passes where it
// is not false); the columns computed from `name` are computed again from
// the literal.
Result<bool> check_admits(CompareSide& side, const ObjectRef& table, const TableStructure& structure,
                          const std::string& name, const std::string& type, const std::string& literal,
                          const std::string& condition, const std::string& rows_where = "") {
  const SqlDialect& d = session_of(side).dialect();
  const std::vector<std::string> computed = computed_from(structure, name);
  std::vector<std::string> items;
  std::vector<std::string> outer;
  for (const StructureColumn& c : structure.columns) {
    const std::string quoted = d.quote_identifier(c.name);
    if (std::find(computed.begin(), computed.end(), c.name) != computed.end()) {
      outer.push_back(fmt::format("({}) AS {}", *c.generation_expression, quoted));
    } else {
      outer.push_back(quoted);
    }
    if (c.name != name) {
      items.push_back(quoted);
    } else if (d.flavor() == Flavor::postgres) {
      CV_QUERY_ASSIGN(collated, collated_as_column(side, table, name));
      items.push_back(fmt::format("CAST({} AS {}){} AS {}", literal, type, collated, quoted));
    } else if (d.flavor() == Flavor::sqlite) {
      items.push_back(fmt::format("{} AS {}", sqlite_stored(literal, c.data_type), quoted));
    } else {
      items.push_back(fmt::format("{} AS {}", literal, quoted));
    }
  }
  CV_QUERY_ASSIGN(rows, side_rows(side, table.database, fmt::format(
      "SELECT COUNT(*) FROM (SELECT {} FROM (SELECT {} FROM {}{}) cv_given) cv_row WHERE NOT ({})",
      fmt::join(outer, ", "), fmt::join(items, ", "), d.table_reference(table),
      rows_where.empty() ? "" : " WHERE " + rows_where, condition)));
  return !rows.empty() && !rows.front().empty() && rows.front()[0] == "0";
}

// How a column's values are stepped through on the target to find ones no
// row holds: `read` gives a value of the column ({0}) as the steps read it,
// `up` and `down` step one ({0}) to its neighbours, `fits` says whether one
// is within the type's range, `typed` gives one back as the column's type,
// `given` a text of the column's type (a literal) as its own type.
struct ParkingLadder {
  std::string read;
  std::string up;
  std::string down;
  std::string fits;
  std::string typed;
  std::string given;
};

// Whether `text` is a PostgreSQL literal of the ladder's kind that its cast
// takes (a value the type refuses would fail the whole look).
bool pg_castable(std::string_view kind, const std::string& text, int whole) {
  static const std::regex kNumber(R"(-?[0-9]+(\.[0-9]+)?)");
  static const std::regex kDate(R"([0-9]{4}-[0-9]{2}-[0-9]{2})");
  static const std::regex kStamp(
      R"([0-9]{4}-[0-9]{2}-[0-9]{2}[ T]([01][0-9]|2[0-3]):[0-5][0-9](:[0-5][0-9](\.[0-9]+)?)?)"
      R"((Z|[+-][0-9]{2}(:?[0-9]{2})?)?)");
  static const std::regex kTime(
      R"(([01][0-9]|2[0-3]):[0-5][0-9](:[0-5][0-9](\.[0-9]+)?)?([+-][0-9]{2}(:?[0-9]{2})?)?)");
  if (kind == "number") {
    if (!std::regex_match(text, kNumber)) return false;
    std::string_view digits(text);
    if (digits.starts_with('-')) digits.remove_prefix(1);
    digits = digits.substr(0, digits.find('.'));
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    return whole < 0 || (digits == "0" ? 0 : static_cast<int>(digits.size())) <= whole;
  }
  if (kind == "date") return std::regex_match(text, kDate);
  if (kind == "timestamp") return std::regex_match(text, kStamp);
  if (kind == "time") return std::regex_match(text, kTime);
  return false;
}

// The ladder of a column's type, with the kind its values' literals are
// checked as on PostgreSQL; none for a type whose values are not stepped
// through.
std::optional<std::pair<ParkingLadder, std::string>> parking_ladder(Flavor flavor, const std::string& type,
                                                                     int& whole) {
  const std::string kind = type_class(type);
  const std::string base = lower_base(type);
  const bool mysql = flavor == Flavor::mysql;
  whole = -1;
  // SQLite keeps any integer in 64 bits, whatever the declared type says.
  const auto bounds = flavor == Flavor::sqlite && kind == "integer" ? integer_type_bounds("bigint")
                                                                      : integer_type_bounds(type);
  const bool integer = kind == "integer" || (mysql && kind == "bool" && bounds);
  if (integer && bounds) {
    const std::string fits = fmt::format("{{0}} BETWEEN {} AND {}", bounds->first, bounds->second);
    if (mysql) {
      return std::pair{ParkingLadder{"CAST({0} AS DECIMAL(65,0))", "{0} + 1", "{0} - 1", fits, "{0}",
                                     "CAST({0} AS DECIMAL(65,0))"},
                       std::string("number")};
    }
    whole = 20;
    return std::pair{ParkingLadder{"CAST({0} AS numeric)", "{0} + 1", "{0} - 1", fits,
                                   fmt::format("CAST({{0}} AS {})", type), "CAST({0} AS numeric)"},
                     std::string("number")};
  }
  if (base == "numeric" || base == "decimal" || base == "dec" || base == "fixed") {
    long precision = mysql ? 10 : 0;
    long scale = 0;
    if (const std::size_t open = type.find('('); open != std::string::npos) {
      char* end = nullptr;
      precision = std::strtol(type.c_str() + open + 1, &end, 10);
      scale = *end == ',' ? std::strtol(end + 1, nullptr, 10) : 0;
    }
    if (precision < 0 || scale < 0 || scale > precision || precision > 1000) return std::nullopt;
    const std::string step = scale == 0 ? "1" : "0." + std::string(static_cast<std::size_t>(scale - 1), '0') + "1";
    std::string fits = precision == 0 ? std::string("TRUE")
                                      : fmt::format("ABS({{0}}) < 1{}",
                                                    std::string(static_cast<std::size_t>(precision - scale), '0'));
    if (precision > 0 && lower_text(type).find("unsigned") != std::string::npos) fits += " AND {0} >= 0";
    whole = precision == 0 ? -1 : static_cast<int>(precision - scale);
    const std::string up = "{0} + " + step;
    const std::string down = "{0} - " + step;
    if (mysql) {
      return std::pair{ParkingLadder{"{0}", up, down, fits, "{0}", "CAST({0} AS DECIMAL(65,30))"},
                       std::string("number")};
    }
    return std::pair{ParkingLadder{"CAST({0} AS numeric)", up, down, fits, fmt::format("CAST({{0}} AS {})", type),
                                   "CAST({0} AS numeric)"},
                     std::string("number")};
  }
  if (!mysql && flavor != Flavor::postgres) return std::nullopt;
  if (mysql) {
    const auto dated = [](std::string step, std::string low, std::string high, std::string cast) {
      return std::pair{ParkingLadder{"{0}", "{0} + INTERVAL 1 " + step, "{0} - INTERVAL 1 " + step,
                                     fmt::format("{{0}} BETWEEN '{}' AND '{}'", low, high), cast, cast},
                       std::string("date")};
    };
    if (base == "date") return dated("DAY", "1000-01-01", "9999-12-31", "CAST({0} AS DATE)");
    if (base == "datetime") {
      return dated("SECOND", "1000-01-01 00:00:00", "9999-12-31 23:59:59", "CAST({0} AS DATETIME(6))");
    }
    // An instant as its seconds, whatever the session's zone.
    if (base == "timestamp") {
      return std::pair{ParkingLadder{"UNIX_TIMESTAMP({0})", "{0} + 1", "{0} - 1", "{0} BETWEEN 1 AND 2147483647",
                                     "FROM_UNIXTIME({0})", "CAST({0} AS DATETIME(6))"},
                       std::string("date")};
    }
    if (base == "time") {
      return std::pair{ParkingLadder{"TIME_TO_SEC({0})", "{0} + 1", "{0} - 1", "{0} BETWEEN -3020399 AND 3020399",
                                     "SEC_TO_TIME({0})", "CAST({0} AS TIME(6))"},
                       std::string("date")};
    }
    if (base == "year") {
      return std::pair{ParkingLadder{"CAST({0} AS SIGNED)", "{0} + 1", "{0} - 1", "{0} BETWEEN 1901 AND 2155", "{0}",
                                     "CAST({0} AS SIGNED)"},
                       std::string("number")};
    }
    return std::nullopt;
  }
  const std::string cast = fmt::format("CAST({{0}} AS {})", type);
  if (kind == "date") {
    // The type's first and last days have no neighbour past them.
    return std::pair{ParkingLadder{"{0}", "CASE WHEN {0} < DATE '5874897-12-31' THEN {0} + 1 END",
                                   "CASE WHEN {0} > DATE '4713-01-01 BC' THEN {0} - 1 END", "isfinite({0})", cast,
                                   cast},
                     std::string("date")};
  }
  if (kind == "timestamp" || kind == "time") {
    return std::pair{ParkingLadder{"{0}", "{0} + interval '1 second'", "{0} - interval '1 second'",
                                   kind == "timestamp" ? "isfinite({0})" : "TRUE", cast, cast},
                     kind};
  }
  return std::nullopt;
}

// Values of a column no row of the target holds nor the sync's updates
// write, for `need` parked rows to park on, as SQL of the column's type:
// found by stepping from the values held (and those found) to their
// neighbours, or among an enum's labels, a boolean's values and short
// texts. The CHECKs naming the column alone filter them. `why`: where the
// type has no values the compare can step through, why. `held`: a condition
// (" AND ...") on the rows whose values are still held when the rows park.
constexpr std::size_t kSoughtRows = 2000;
// The numbers `checks` name (an IN list's, a range's ends, numbers or texts
// spelling them) and their negatives, the first 200: none with more
// decimals than `scale` or more whole digits than `whole` (-1: any).
std::vector<std::string> checked_numbers(const std::vector<std::pair<std::string, std::string>>& checks,
                                         Flavor flavor, std::size_t scale, int whole) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& check : checks) {
    const std::string& condition = check.second;
    for (const Token& t : tokenize_sql(condition, flavor)) {
      std::string text(token_text(condition, t));
      if (t.kind == TokenKind::string_lit && text.size() >= 2 && text.front() == '\'' && text.back() == '\'') {
        text = text.substr(1, text.size() - 2);
      } else if (t.kind != TokenKind::number) {
        continue;
      }
      const std::size_t dot = text.find('.');
      if (dot != std::string::npos && text.size() - dot - 1 > scale) continue;
      for (const std::string& value : {text, "-" + text}) {
        if (seen.size() >= 200 || !pg_castable("number", value, whole) || !seen.insert(value).second) continue;
        out.push_back(value);
      }
    }
  }
  return out;
}
// The longest texts sought where a CHECK refuses the parking tokens.
constexpr std::size_t kShortParkingText = 3;
// The free values tried beyond one for each parked row, where a CHECK
// judges them with the row's other values.
constexpr std::size_t kTriedPerParkedRow = 32;
struct SoughtValues {
  std::vector<std::string> values;
  std::optional<std::string> why;
  // Whether every value of the type was tried.
  bool tried_all = true;
};
Result<SoughtValues> sought_parking_values(CompareSide& side, const ObjectRef& target, const TableStructure& structure,
                                           const std::string& name, const std::string& type,
                                           const std::vector<std::string>& written, std::size_t need,
                                           std::optional<std::size_t> prefix = std::nullopt,
                                           const std::string& held_rows = "") {
  SoughtValues out;
  const SqlDialect& d = session_of(side).dialect();
  const bool mysql = d.flavor() == Flavor::mysql;
  const std::string col = d.quote_identifier(name);
  const std::string table = d.table_reference(target);
  const std::string as_text = mysql ? "CAST({} AS CHAR)" : "CAST({} AS text)";
  const auto apply = [](const std::string& pattern, const std::string& value) {
    return fmt::format(fmt::runtime(pattern), value);
  };
  // The CHECKs reading the column alone, the candidate given its name.
  CV_QUERY_ASSIGN(named, checks_naming(side, target, structure, name));
  CV_QUERY_ASSIGN(partitions, partition_bounds(side, target, name));
  if (partitions) named.checks.push_back(std::move(*partitions));
  const auto& checks = named.checks;
  std::vector<std::string> passing;
  for (const auto& [check, condition] : checks) {
    const bool alone = std::none_of(structure.columns.begin(), structure.columns.end(), [&](const StructureColumn& c) {
      return c.name != name && names_column(condition, c.name);
    });
    if (alone) passing.push_back(fmt::format("({}) IS NOT FALSE", condition));
  }
  const std::string checked = passing.empty() ? "" : fmt::format(" AND {}", fmt::join(passing, " AND "));
  if (need > kSoughtRows) {
    out.why = fmt::format("parking {} rows on values sought one by one is more than the {} the compare seeks", need,
                          kSoughtRows);
    return out;
  }
  int whole = -1;
  const std::string base = lower_base(type);
  // An SQLite column of no declared type takes any text.
  const std::string kind = d.flavor() == Flavor::sqlite && base.empty() ? std::string("text") : type_class(type);
  if (const auto ladder = parking_ladder(d.flavor(), type, whole)) {
    const ParkingLadder& l = ladder->first;
    std::vector<std::string> excluded;
    for (const std::string& text : written) {
      if (mysql || pg_castable(ladder->second, text, whole)) {
        excluded.push_back(apply(l.read, apply(l.given, d.string_literal(text))));
      }
    }
    // Values tried besides the neighbours. An infinity has no finite
    // neighbour: where one is held or written the steps start from a finite
    // value of the type too.
    std::string also_tried;
    if (!mysql && kind != "integer" && (ladder->second == "date" || ladder->second == "timestamp" ||
                                        base == "numeric" || base == "decimal")) {
      const std::string origin = ladder->second == "number" ? "0" : ladder->second == "date" ? "2000-01-01"
                                                                                              : "2000-01-01 00:00:00";
      const auto read = [&](const std::string& text) { return apply(l.read, apply(l.given, d.string_literal(text))); };
      also_tried = fmt::format(" UNION SELECT {} WHERE EXISTS (SELECT 1 FROM cv_h WHERE v IN ({}, {}))",
                                read(origin), read("infinity"), read("-infinity"));
    }
    // The numbers the column's CHECKs and partitions name (an IN list's, a
    // range's ends, and their negatives) are tried too: one far from the
    // values held may be the one they take.
    if (ladder->second == "number") {
      // A literal with more decimals than the type keeps would be rounded
      // onto another value, maybe one held.
      std::size_t scale = 0;
      if (const std::size_t comma = type.find(','); comma != std::string::npos && kind != "integer") {
        scale = static_cast<std::size_t>(std::max(0L, std::strtol(type.c_str() + comma + 1, nullptr, 10)));
      } else if (!mysql && kind != "integer" && type.find('(') == std::string::npos) {
        scale = std::string::npos;
      }
      for (const std::string& value : checked_numbers(checks, d.flavor(), scale, whole)) {
        also_tried += " UNION SELECT " + apply(l.read, apply(l.given, d.string_literal(value)));
      }
    }
    // Each round steps from the values held, written and found so far: a
    // value left free is a neighbour of one of them, unless a CHECK refuses
    // the neighbours.
    out.tried_all = passing.empty();
    // An SQLite value is judged with the affinity its column gives it.
    const std::string stored_cast = d.flavor() == Flavor::sqlite ? sqlite_stored_cast(type) : "";
    const std::string in_range = fmt::format("CASE WHEN {} THEN {} END", apply(l.fits, "cv_v"), apply(l.typed, "cv_v"));
    const std::string judged =
        stored_cast.empty() ? in_range : fmt::format("CAST({} AS {})", in_range, stored_cast);
    for (int round = 0; out.values.size() < need; ++round) {
      if (round == 64) {
        out.tried_all = false;
        break;
      }
      std::string held =
          fmt::format("SELECT {} FROM {} WHERE {} IS NOT NULL{}", apply(l.read, col), table, col, held_rows);
      for (const std::string& value : excluded) held += " UNION ALL SELECT " + value;
      CV_QUERY_ASSIGN(rows, side_rows(side, target.database, fmt::format(
          "WITH cv_h (v) AS ({0}) SELECT {1} FROM (SELECT cv_v, {2} AS {3} FROM (SELECT {4} AS "
          "cv_v FROM cv_h UNION "
          "SELECT {5} FROM cv_h{9}) cv_s) cv_c WHERE cv_v IS NOT NULL AND {6} AND cv_v NOT IN (SELECT v FROM cv_h WHERE "
          "v IS NOT NULL){7} ORDER BY cv_v LIMIT {8}",
          held, fmt::format(fmt::runtime(as_text), "cv_v"), judged, col, apply(l.up, "v"),
          apply(l.down, "v"), apply(l.fits, "cv_v"), checked, need - out.values.size(), also_tried)));
      for (const std::vector<std::string>& row : rows) {
        if (row.empty()) continue;
        out.values.push_back(apply(l.typed, d.string_literal(row[0])));
        excluded.push_back(apply(l.read, out.values.back()));
      }
      if (out.values.size() >= need) break;
      if (checked.empty()) {
        if (rows.empty()) break;
        continue;
      }
      // Neighbours a CHECK refuses are stepped from too: one it takes may
      // lie a few steps on (every second value, a range past a gap).
      CV_QUERY_ASSIGN(refused, side_rows(side, target.database, fmt::format(
          "WITH cv_h (v) AS ({0}) SELECT {1} FROM (SELECT cv_v, {2} AS {6} FROM (SELECT {3} AS "
          "cv_v FROM cv_h UNION SELECT {4} FROM cv_h) cv_s) cv_c WHERE cv_v IS NOT NULL AND {5} AND cv_v NOT IN "
          "(SELECT v FROM cv_h WHERE v IS NOT NULL) AND NOT (TRUE{7}) ORDER BY cv_v LIMIT 16",
          held, fmt::format(fmt::runtime(as_text), "cv_v"), judged, apply(l.up, "v"),
          apply(l.down, "v"), apply(l.fits, "cv_v"), col, checked)));
      if (rows.empty() && refused.empty()) break;
      for (const std::vector<std::string>& row : refused) {
        if (!row.empty()) excluded.push_back(apply(l.read, apply(l.typed, d.string_literal(row[0]))));
      }
    }
    return out;
  }
  // The candidates: an enum's labels, a boolean's values, or short texts.
  std::vector<std::string> candidates;
  std::string listed;
  std::optional<std::size_t> length;
  if (mysql && base == "enum") {
    candidates = quoted_type_labels(type);
  } else if (!mysql && kind == "bool") {
    candidates = {"false", "true"};
  } else if (kind == "number") {
    // A float has no neighbours to step to: the numbers its CHECKs name,
    // some of its values only.
    candidates = checked_numbers(checks, d.flavor(), std::string::npos, -1);
    out.tried_all = false;
  } else if (prefix && (kind == "text" || kind == "binary")) {
    // A CHECK may ask for more than the prefix (a length): texts a little
    // longer are tried too, one for each prefix.
    length = checked.empty() ? *prefix : std::max(*prefix, kShortParkingText);
    if (kind == "text" && type.find('(') != std::string::npos) {
      const long n = std::strtol(type.c_str() + type.find('(') + 1, nullptr, 10);
      if (n > 0) length = std::min(*length, static_cast<std::size_t>(n));
    }
  } else if (kind == "text" && type.find('(') != std::string::npos) {
    const long n = std::strtol(type.c_str() + type.find('(') + 1, nullptr, 10);
    if (n > 0) length = static_cast<std::size_t>(n);
  } else if (d.flavor() == Flavor::postgres && kind != "text") {
    CV_QUERY_ASSIGN(labels, side_rows(side, target.database, fmt::format(
        "SELECT enumlabel FROM pg_enum WHERE enumtypid = to_regtype({}) ORDER BY enumsortorder",
        d.string_literal(type))));
    for (const std::vector<std::string>& label : labels) {
      if (!label.empty()) candidates.push_back(label[0]);
    }
  }
  // The texts the column's CHECKs and partitions name (an IN list, an
  // equality, a range's ends) are tried first, as their own literals: a
  // character the counted texts leave out ('A' under a binary collation)
  // may be the one value they take.
  std::vector<std::string> offered;
  // An SQLite column of no declared type keeps a number a number: those
  // its CHECKs name are values apart from the texts spelling them.
  const bool numbers_too = d.flavor() == Flavor::sqlite && base.empty();
  if (candidates.empty() && kind == "text") {
    std::set<std::string> seen;
    for (const auto& check : checks) {
      const std::string& condition = check.second;
      for (const Token& t : tokenize_sql(condition, d.flavor())) {
        const bool listed = t.kind == TokenKind::string_lit || (numbers_too && t.kind == TokenKind::number);
        if (!listed || offered.size() >= 500) continue;
        std::string literal(token_text(condition, t));
        if (seen.insert(literal).second) offered.push_back(std::move(literal));
      }
    }
  }
  if (candidates.empty() && !length && offered.empty()) {
    out.why = fmt::format("column {} is of type {}, whose values the compare does not know how to step through to find "
                          "one no row holds",
                          name, type);
    return out;
  }
  // Texts as a reader counts them: a..z, then 0..9, then marks no
  // collation folds into another or into a letter, then two of them, ...
  constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789-_.~!#$%&*+=?@^|:;,/<>()[]{}";
  std::vector<std::size_t> digits;
  bool texts_ended = false;
  const auto next_text = [&]() -> std::optional<std::string> {
    if (texts_ended) return std::nullopt;
    std::size_t at = digits.size();
    while (at > 0 && digits[at - 1] + 1 == kAlphabet.size()) digits[--at] = 0;
    if (at == 0) {
      // Each text once: past the longest, the count ends for good.
      texts_ended = digits.size() >= *length;
      if (texts_ended) return std::nullopt;
      digits.insert(digits.begin(), 0);
      if (digits.size() > 1) std::fill(digits.begin(), digits.end(), 0);
    } else {
      ++digits[at - 1];
    }
    std::string text;
    for (const std::size_t i : digits) text += kAlphabet[i];
    return text;
  };
  // An SQLite text is judged under the collation its unique key on the
  // column compares by (NOCASE holds 'A' and 'a' as one), a cut of it too.
  std::string sqlite_collation;
  if (d.flavor() == Flavor::sqlite && kind == "text") {
    const std::string db = target.schema && !target.schema->empty() ? *target.schema : target.database;
    CV_QUERY_ASSIGN(collations, side_rows(side, target.database, fmt::format(
        "SELECT x.coll FROM pragma_index_list({1}, {0}) l JOIN pragma_index_xinfo(l.name, {0}) x WHERE l.\"unique\" "
        "AND x.key AND x.name = {2} COLLATE NOCASE AND x.coll IS NOT NULL AND upper(x.coll) <> 'BINARY' LIMIT 1",
        d.string_literal(db), d.string_literal(target.name), d.string_literal(name))));
    if (!collations.empty() && !collations.front().empty()) {
      sqlite_collation = " COLLATE " + d.quote_identifier(collations.front()[0]);
    }
  }
  // Where the key reads a prefix, values differ within it: a value is cut
  // to it before it is compared.
  const auto cut = [&](const std::string& value) {
    if (!prefix) return value;
    return d.flavor() == Flavor::sqlite ? fmt::format("substr({}, 1, {}){}", value, *prefix, sqlite_collation)
                                        : fmt::format("LEFT({}, {})", value, *prefix);
  };
  std::vector<std::string> written_literals;
  for (const std::string& text : written) {
    // Bytes as the compare reads them: "\x" and their hex digits.
    if (mysql && kind == "binary" && text.starts_with("\\x")) {
      written_literals.push_back(cut(fmt::format("UNHEX({})", d.string_literal(text.substr(2)))));
    } else {
      written_literals.push_back(cut(d.string_literal(text)));
    }
  }
  // The written values are held apart as the column holds them.
  const std::string not_written = written_literals.empty()
                                      ? ""
                                      : fmt::format(" AND {} NOT IN ({})", cut(col), fmt::join(written_literals, ", "));
  // An SQLite value is held with its column's affinity.
  const std::string stored_cast = d.flavor() == Flavor::sqlite ? sqlite_stored_cast(type) : "";
  std::string pg_collation;
  if (d.flavor() == Flavor::postgres && kind == "text") {
    CV_QUERY_ASSIGN(collated, collated_as_column(side, target, name));
    // The name goes into a pattern.
    for (const char c : collated) pg_collation += c == '{' ? "{{" : c == '}' ? "}}" : std::string(1, c);
  }
  // A MariaDB FLOAT holds the float nearest the number (0.3 as
  // 0.30000001192...), which its CHECKs then judge.
  const bool single = mysql && base == "float" && type.find('(') == std::string::npos;
  std::string typed =
      single  ? std::string("CAST({0} AS FLOAT)")
      : mysql ? std::string("{0}")
      : d.flavor() == Flavor::sqlite
          ? (stored_cast.empty() ? "{0}" : fmt::format("CAST({{0}} AS {})", stored_cast)) +
                sqlite_collation
          : fmt::format("CAST({{0}} AS {}){}", type, pg_collation);
  // A MariaDB text is judged under the column's own collation, where
  // accents and case may count, not the session's.
  if (mysql && kind == "text" && candidates.empty()) {
    CV_QUERY_ASSIGN(collation, mysql_collation(side, target, name));
    if (!collation.first.empty() && !collation.second.empty()) {
      typed = fmt::format("CONVERT({{0}} USING {}) COLLATE {}", collation.second, collation.first);
    }
  }
  // Texts are tried in some characters only: others may be free.
  if (length || !offered.empty()) out.tried_all = false;
  // A text longer than the type takes is no value of it.
  std::string fitting;
  if (kind == "text" && d.flavor() != Flavor::sqlite && type.find('(') != std::string::npos) {
    const long n = std::strtol(type.c_str() + type.find('(') + 1, nullptr, 10);
    if (n > 0) fitting = fmt::format(" AND CHAR_LENGTH(cv_v) <= {}", n);
  }
  std::set<std::string> taken_prefixes;
  std::size_t offset = 0;
  std::size_t numbered = 0;
  for (int round = 0; out.values.size() < need; ++round) {
    std::vector<std::string> chunk;
    // The CHECKs' own literals, as SQL, come first.
    const bool literals = round == 0 && !offered.empty();
    if (literals) {
      chunk = offered;
    } else if (length) {
      if (round == 100) break;
      for (std::size_t i = 0; i < 500; ++i) {
        const std::optional<std::string> text = next_text();
        if (!text) break;
        chunk.push_back(*text);
      }
    } else {
      if (offset >= candidates.size()) break;
      chunk.assign(candidates.begin() + static_cast<std::ptrdiff_t>(offset), candidates.end());
    }
    if (chunk.empty()) break;
    std::vector<std::string> selects;
    for (std::size_t i = 0; i < chunk.size(); ++i) {
      selects.push_back(fmt::format("SELECT {} AS cv_n, {} AS cv_v", numbered + i,
                                    literals ? chunk[i] : d.string_literal(chunk[i])));
    }
    numbered += chunk.size();
    if (!literals) offset += chunk.size();
    // Two literals may be one value under the collation ('x' and 'X'): each
    // is taken apart from those found before it, and the counted texts
    // apart from all of them.
    std::vector<std::string> found;
    for (const std::string& value : out.values) found.push_back(cut(value));
    const std::string not_found =
        found.empty() ? "" : fmt::format(" AND {} NOT IN ({})", cut(col), fmt::join(found, ", "));
    CV_QUERY_ASSIGN(rows, side_rows(side, target.database, fmt::format(
        "SELECT cv_v, cv_n FROM (SELECT cv_n, cv_v, {0} AS {1} FROM ({2}) cv_s) cv_c WHERE {7} NOT IN (SELECT {7} "
        "FROM {3} WHERE {1} IS NOT NULL{10}){4}{5}{8}{9} ORDER BY cv_n LIMIT {6}",
        apply(typed, "cv_v"), col, fmt::join(selects, " UNION ALL "), table, not_written, checked,
        literals ? 1 : prefix ? chunk.size() : need - out.values.size(), cut(col), fitting, not_found, held_rows)));
    const std::size_t before = out.values.size();
    for (const std::vector<std::string>& row : rows) {
      // Texts longer than the prefix may share it: one of each is taken.
      if (out.values.size() >= need) break;
      if (row.empty() || (prefix && !taken_prefixes.insert(row[0].substr(0, *prefix)).second)) continue;
      // A literal stays as the CHECK writes it: a number is no text.
      const std::size_t first = numbered - chunk.size();
      const std::size_t at = row.size() > 1 ? std::strtoull(row[1].c_str(), nullptr, 10) : 0;
      const bool own = numbers_too && literals && at >= first && at - first < chunk.size();
      out.values.push_back(apply(typed, own ? chunk[at - first] : d.string_literal(row[0])));
    }
    // The literals are looked at again while each look finds one more.
    if (literals && out.values.size() > before && out.values.size() < need) --round;
  }
  return out;
}

// Where column `name` of `target` refers by a foreign key of that column
// alone to a parent's key: the key's values (up to `need`, as SQL of the
// column's type) that no row of `target` holds nor `written` has.
struct ParentValues {
  std::string key;
  std::string parent;
  std::vector<std::string> values;
};
Result<std::optional<ParentValues>> parent_parking_values(CompareSide& side, const ObjectRef& target,
                                                          const std::string& name, const std::string& type,
                                                          const std::vector<std::string>& written, std::size_t need) {
  const SqlDialect& d = session_of(side).dialect();
  const bool mysql = d.flavor() == Flavor::mysql;
  const std::string db = target.schema && !target.schema->empty() ? *target.schema : target.database;
  // SQLite names a key by its table and number, as the cascade's words do;
  // one that refers to the parent's primary key without naming it is left
  // to the server.
  const std::string sqlite_key = fmt::format(
      "SELECT {1} || '_fk_' || f.id, '\"' || replace(f.\"table\", '\"', '\"\"') || '\"', '\"' || replace(f.\"to\", "
      "'\"', '\"\"') || '\"', f.\"table\" FROM pragma_foreign_key_list({1}, {0}) f WHERE f.\"from\" = {2} COLLATE "
      "NOCASE AND f.\"to\" IS NOT NULL AND (SELECT COUNT(*) FROM pragma_foreign_key_list({1}, {0}) g WHERE g.id = "
      "f.id) = 1 ORDER BY f.id",
      d.string_literal(db), d.string_literal(target.name), d.string_literal(name));
  const bool sqlite = d.flavor() == Flavor::sqlite;
  CV_QUERY_ASSIGN(keys, side_rows(side, target.database, sqlite ? sqlite_key : mysql ? fmt::format(
      "SELECT k.CONSTRAINT_NAME, CONCAT('`', REPLACE(k.REFERENCED_TABLE_SCHEMA, '`', '``'), '`.`', "
      "REPLACE(k.REFERENCED_TABLE_NAME, '`', '``'), '`'), CONCAT('`', REPLACE(k.REFERENCED_COLUMN_NAME, '`', '``'), "
      "'`'), k.REFERENCED_TABLE_NAME FROM information_schema.KEY_COLUMN_USAGE k WHERE k.TABLE_SCHEMA = {0} AND "
      "k.TABLE_NAME = {1} AND k.COLUMN_NAME = {2} AND k.REFERENCED_TABLE_NAME IS NOT NULL AND (SELECT COUNT(*) FROM "
      "information_schema.KEY_COLUMN_USAGE o WHERE o.CONSTRAINT_SCHEMA = k.CONSTRAINT_SCHEMA AND o.CONSTRAINT_NAME = "
      "k.CONSTRAINT_NAME AND o.TABLE_NAME = k.TABLE_NAME) = 1 ORDER BY k.CONSTRAINT_NAME",
      d.string_literal(db), d.string_literal(target.name), d.string_literal(name)) : fmt::format(
      "SELECT c.conname, c.confrelid::regclass::text, quote_ident(fa.attname), c.confrelid::regclass::text FROM "
      "pg_constraint c JOIN pg_attribute a ON a.attrelid = c.conrelid AND a.attnum = c.conkey[1] JOIN pg_attribute fa "
      "ON fa.attrelid = c.confrelid AND fa.attnum = c.confkey[1] WHERE c.contype = 'f' AND c.conrelid = "
      "{}::regclass AND cardinality(c.conkey) = 1 AND a.attname = {} ORDER BY c.conname",
      d.string_literal(d.table_reference(target)), d.string_literal(name))));
  if (keys.empty() || keys.front().size() < 4) return std::optional<ParentValues>{};
  const std::vector<std::string>& key = keys.front();
  const std::string col = d.quote_identifier(name);
  std::vector<std::string> excluded;
  for (const std::string& text : written) excluded.push_back(d.string_literal(text));
  const std::string not_written =
      excluded.empty() ? "" : fmt::format(" AND p.{} NOT IN ({})", key[2], fmt::join(excluded, ", "));
  // Read in the parent's key order, bounded by what parking needs.
  CV_QUERY_ASSIGN(rows, side_rows(side, target.database, fmt::format(
      "SELECT CAST(p.{0} AS {1}) FROM {2} p WHERE p.{0} IS NOT NULL AND p.{0} NOT IN (SELECT {3} FROM {4} WHERE {3} IS "
      "NOT NULL){5} ORDER BY p.{0} LIMIT {6}",
      key[2], mysql ? "CHAR" : "text", key[1], col, d.table_reference(target), not_written, need)));
  ParentValues out{key[0], key[3], {}};
  for (const std::vector<std::string>& row : rows) {
    if (row.empty()) continue;
    out.values.push_back(mysql || sqlite ? d.string_literal(row[0])
                                         : fmt::format("CAST({} AS {})", d.string_literal(row[0]), type));
  }
  return std::optional<ParentValues>(std::move(out));
}

// The rows of `rows` (their cells of the compare's key columns `keys`, as
// text) as a condition on the target; of a key of several columns the first
// hundred only, each an expression of its own to the server.
std::string rows_by_key(const SqlDialect& d, const std::vector<std::string>& keys,
                        const std::vector<std::vector<std::string>>& rows) {
  const std::string as_text = d.flavor() == Flavor::mysql ? "CHAR" : "text";
  if (keys.size() == 1) {
    std::vector<std::string> cells;
    for (const std::vector<std::string>& row : rows) {
      if (!row.empty()) cells.push_back(d.string_literal(row.front()));
    }
    if (cells.empty()) return "FALSE";
    return fmt::format("CAST({} AS {}) IN ({})", d.quote_identifier(keys.front()), as_text, fmt::join(cells, ", "));
  }
  std::vector<std::string> each;
  for (const std::vector<std::string>& row : rows) {
    if (each.size() == 100) break;
    std::vector<std::string> terms;
    for (std::size_t i = 0; i < keys.size() && i < row.size(); ++i) {
      terms.push_back(
          fmt::format("CAST({} AS {}) = {}", d.quote_identifier(keys[i]), as_text, d.string_literal(row[i])));
    }
    if (!terms.empty()) each.push_back(fmt::format("({})", fmt::join(terms, " AND ")));
  }
  return each.empty() ? std::string("FALSE") : fmt::format("{}", fmt::join(each, " OR "));
}

// Whether a CHECK of `checks` refuses one of `literals` in column `name`.
Result<bool> any_check_refuses(CompareSide& side, const ObjectRef& target, const TableStructure& structure,
                               const std::string& name, const std::string& type,
                               const std::vector<std::string>& literals,
                               const std::vector<std::pair<std::string, std::string>>& checks) {
  for (const auto& [check, condition] : checks) {
    for (const std::string& literal : literals) {
      CV_QUERY_ASSIGN(passes, check_admits(side, target, structure, name, type, literal, condition));
      if (!passes) return true;
    }
  }
  return false;
}

// What would refuse the parking of rows that swap values of a unique key
// of the target, found before anything is written: no free value left in
// an integer type, a CHECK refusing the values they park on (NULL
// included, or computed from them), a foreign key whose rows hold the
// parked values, and on a table that cannot roll back an update trigger,
// whose refusal nobody can foresee. Each named with its table and column;
// a text column a CHECK refuses the usual token parks on letters alone
// where the CHECK takes those, a column a CHECK refuses NULL on parks on a
// value. A foreign key whose rows follow the swapping rows, or lose their
// reference, is said in `cautions`: the engine does so with any update.
// Rows parked on a value that only rows the deletes remove hold are said in
// `needs_deletes`: the updates need the deletes made first.
Result<std::vector<std::string>> parking_refusals(Sides& sides, const PlannedCompare& planned, const ObjectRef& target,
                                                  std::vector<SwapStaging>& staging,
                                                  const std::optional<std::string>& kept_by,
                                                  std::vector<std::string>& deferred,
                                                  std::vector<std::string>& cautions,
                                                  std::vector<std::string>& needs_deletes) {
  std::vector<std::string> out;
  CompareSide& side = sides.target;
  const SqlDialect& d = session_of(side).dialect();
  const bool sqlite = d.flavor() == Flavor::sqlite;
  if (staging.empty() || (d.flavor() != Flavor::postgres && d.flavor() != Flavor::mysql && !sqlite)) return out;
  const std::vector<std::string> names = plan_target_columns(planned.plan);
  const std::string table = d.qualified_name(target);
  const std::string db = target.schema && !target.schema->empty() ? *target.schema : target.database;
  std::vector<std::string> keys;
  for (const CompareColumn& c : planned.plan.columns) {
    if (c.compared && c.key) keys.push_back(c.target_name);
  }
  for (SwapStaging& stage : staging) {
    if (stage.position >= names.size()) continue;
    const std::size_t refused_before = out.size();
    const std::string& name = names[stage.position];
    const std::string col = d.quote_identifier(name);
    const auto declared = std::find_if(planned.target.columns.begin(), planned.target.columns.end(),
                                       [&](const StructureColumn& c) { return c.name == name; });
    const std::string type = declared != planned.target.columns.end() ? declared->data_type : "";
    CV_QUERY_ASSIGN(named, checks_naming(side, target, planned.target, name));
    CV_QUERY_ASSIGN(partitions, partition_bounds(side, target, name));
    if (partitions) named.checks.push_back(*partitions);
    const auto& checks = named.checks;
    // Rows of another table that refer to the parked values: the name, the
    // table and the rule on an update of the referred value of each.
    std::vector<std::vector<std::string>> referring;
    if (d.flavor() == Flavor::postgres) {
      CV_QUERY_ASSIGN(
          found,
          side_rows(
              side, target.database,
              fmt::format(
                  "SELECT c.conname, c.conrelid::regclass::text, CASE c.confupdtype WHEN 'c' THEN "
                  "'CASCADE' WHEN 'n' THEN "
                  "'SET NULL' WHEN 'd' THEN 'SET DEFAULT' ELSE '' END, c.condeferrable AND "
                  "c.confupdtype = 'a', "
                  "quote_ident(n.nspname) || '.' || quote_ident(c.conname) FROM pg_constraint c "
                  "JOIN pg_namespace n ON n.oid "
                  "= c.connamespace JOIN pg_attribute a ON a.attrelid = c.confrelid AND a.attnum = "
                  "ANY (c.confkey) WHERE "
                  "c.contype = 'f' AND c.confrelid IN {0} AND NOT EXISTS (SELECT 1 FROM "
                  "pg_constraint o WHERE o.oid = "
                  "c.conparentid AND o.confrelid IN {0}) AND a.attname = {1} AND NOT c.condeferred",
                  pg_partitions_below(d.string_literal(d.table_reference(target))),
                  d.string_literal(name))));
      // A DEFERRABLE one is checked at the commit, after the parked rows
      // took their values: the sync defers it. A NO ACTION one only: a
      // RESTRICT one is checked at once whatever is deferred.
      for (std::vector<std::string>& fk : found) {
        if (fk.size() >= 5 && fk[3] == "true") {
          deferred.push_back(std::move(fk[4]));
        } else {
          referring.push_back(std::move(fk));
        }
      }
    } else if (sqlite) {
      // A key its table declares INITIALLY DEFERRED is checked at the
      // commit, when the parked rows hold their new values.
      CV_QUERY_ASSIGN(found, side_rows(side, target.database, fmt::format(
          "SELECT m.name || '_fk_' || f.id, '\"' || replace(m.name, '\"', '\"\"') || '\"', CASE WHEN "
          "upper(f.on_update) IN ('CASCADE', 'SET NULL', 'SET DEFAULT') THEN upper(f.on_update) ELSE '' END FROM "
          "{0}.sqlite_master m JOIN "
          "pragma_foreign_key_list(m.name, {1}) f WHERE m.type = 'table' AND f.\"table\" = {2} COLLATE NOCASE AND "
          "f.\"to\" = {3} COLLATE NOCASE AND NOT (upper(f.on_update) IN ('NO ACTION', '') AND upper(m.sql) LIKE "
          "'%INITIALLY DEFERRED%') ORDER BY m.name, f.id",
          d.quote_identifier(db), d.string_literal(db), d.string_literal(target.name), d.string_literal(name))));
      referring = std::move(found);
    } else {
      CV_QUERY_ASSIGN(found, side_rows(side, target.database, fmt::format(
          "SELECT k.CONSTRAINT_NAME, k.TABLE_NAME, CASE WHEN r.UPDATE_RULE IN ('CASCADE', 'SET NULL', 'SET DEFAULT') "
          "THEN r.UPDATE_RULE ELSE '' END, k.TABLE_SCHEMA FROM information_schema.KEY_COLUMN_USAGE k JOIN "
          "information_schema.REFERENTIAL_CONSTRAINTS r ON r.CONSTRAINT_SCHEMA = k.CONSTRAINT_SCHEMA AND "
          "r.CONSTRAINT_NAME = k.CONSTRAINT_NAME AND r.TABLE_NAME = k.TABLE_NAME WHERE k.REFERENCED_TABLE_SCHEMA = {} "
          "AND k.REFERENCED_TABLE_NAME = {} AND k.REFERENCED_COLUMN_NAME = {}",
          d.string_literal(db), d.string_literal(target.name), d.string_literal(name))));
      referring = std::move(found);
    }
    // ON UPDATE CASCADE carries a parked NULL into the referring rows,
    // which then refer to nothing: parked on a value, they follow it and
    // move on with their row.
    const auto cascades = [](const std::vector<std::string>& fk) { return fk.size() >= 3 && fk[2] == "CASCADE"; };
    if (stage.null && !stage.no_value && std::any_of(referring.begin(), referring.end(), cascades)) {
      stage.null = false;
    }
    // A PostgreSQL domain parks as the type it is made of: on a token where
    // that takes any text, on values sought as of that type where it is
    // bounded.
    std::string sought_type = type;
    if (stage.listed && d.flavor() == Flavor::postgres && named.type != type && type_class(named.type) == "text" &&
        lower_base(named.type) != "uuid") {
      if (named.type.find('(') == std::string::npos) {
        stage.listed = false;
      } else {
        sought_type = named.type;
      }
    }
    if (stage.null) {
      std::vector<std::string> refusing;
      for (const auto& [check, condition] : checks) {
        CV_QUERY_ASSIGN(passes, check_admits(side, target, planned.target, name, named.type, "NULL", condition));
        if (!passes) refusing.push_back(fmt::format("the CHECK {} ({}) of the target", check, condition));
      }
      if (d.flavor() == Flavor::postgres) {
        // A domain's NOT NULL is no CHECK, and refuses NULL as one.
        CV_QUERY_ASSIGN(not_null, side_rows(side, target.database, fmt::format(
            "WITH RECURSIVE cv_d (oid) AS (SELECT atttypid FROM pg_attribute WHERE attrelid = {}::regclass AND attname "
            "= {} UNION ALL SELECT t.typbasetype FROM cv_d JOIN pg_type t ON t.oid = cv_d.oid WHERE t.typtype = 'd') "
            "SELECT format_type(t.oid, NULL) FROM cv_d JOIN pg_type t ON t.oid = cv_d.oid WHERE t.typtype = 'd' AND "
            "t.typnotnull LIMIT 1",
            d.string_literal(d.table_reference(target)), d.string_literal(name))));
        if (!not_null.empty() && !not_null.front().empty()) {
          refusing.push_back(fmt::format("the NOT NULL of the target's domain {}", not_null.front()[0]));
        }
      }
      if (!refusing.empty() && stage.no_value) {
        out.push_back(fmt::format(
            "Rows of {} swap values of column {} that other rows hold, and would be parked on NULL meanwhile, which "
            "{} refuses; nor can they be parked on a value: {}. Their updates cannot be "
            "applied; change these rows in the target by hand, or clear the Compare box of {}.",
            table, name, fmt::join(refusing, ", "), *stage.no_value, name));
        continue;
      }
      // Where the target refuses NULL there, the rows park on a value.
      stage.null = refusing.empty();
    }
    if (!stage.null) {
      // The values the first and the last parked row take. The first row
      // to move is not parked (the statements update it before any other).
      std::vector<std::string> parked;
      // One row of each cycle, where the cycles are known; one value for
      // them all where they park one after another.
      const bool one_by_one = !stage.parking_levels.empty();
      const auto rows = static_cast<__int128>(stage.parked_rows.empty() ? std::max<std::uint64_t>(stage.rows, 2) - 1
                                              : one_by_one              ? 1
                                                                        : stage.parked_rows.size());
      std::optional<std::size_t> sought_prefix = stage.prefix;
      // The values of rows gone by then are free: chains made before the
      // cycles, and the rows the deletes remove first, whose values are
      // taken only where no other is free (the updates then need the
      // deletes).
      const auto free_values = [&](std::size_t need) -> Result<SoughtValues> {
        std::vector<std::vector<std::string>> gone = stage.freed_rows;
        for (const bool deletes : {false, true}) {
          if (deletes) gone.insert(gone.end(), stage.deleted_rows.begin(), stage.deleted_rows.end());
          const std::string held_rows = gone.empty() ? "" : fmt::format(" AND NOT ({})", rows_by_key(d, keys, gone));
          CV_QUERY_ASSIGN(found, sought_parking_values(side, target, planned.target, name, sought_type, stage.written,
                                                       need, sought_prefix, held_rows));
          if (found.values.size() >= need || stage.deleted_rows.empty() || deletes) return found;
        }
        return SoughtValues{};
      };
      // Values sought on the target: for a type whose values are stepped
      // through, and for an integer with no room left past its held ones.
      const auto seek = [&]() -> Result<bool> {
        CV_QUERY_ASSIGN(sought, free_values(static_cast<std::size_t>(rows)));
        if (sought.values.size() < static_cast<std::size_t>(rows)) {
          if (stage.integer) return false;
          const std::string want = fmt::format("{} {}", wide_text(rows), rows == 1 ? "value" : "values");
          out.push_back(fmt::format(
              "Rows of {} swap values of column {} ({}) that other rows hold, and parking them needs {} of the type "
              "that no row holds{}, the updates do not write{}, but {}. Their updates cannot be applied; change these "
              "rows in the target by hand, or clear the Compare box of {}.",
              table, name, type, want,
              stage.prefix ? fmt::format(" in the first {} {} that its unique key reads", *stage.prefix,
                                         *stage.prefix == 1 ? "character" : "characters")
                           : std::string(),
              checks.empty() ? "" : partitions ? " and the column's CHECKs and partitions take"
                                               : " and the column's CHECKs take",
              sought.why              ? *sought.why
              : sought.values.empty() ? std::string(sought.tried_all ? "there is none" : "the compare found none")
                                      : fmt::format("{} {} only", sought.tried_all ? "there are" : "the compare found",
                                                    sought.values.size()),
              name));
          return false;
        }
        stage.listed = true;
        stage.integer = false;
        stage.values = std::move(sought.values);
        if (!stage.values.empty()) parked.push_back(stage.values.front());
        if (stage.values.size() > 1) parked.push_back(stage.values.back());
        return true;
      };
      CV_QUERY_ASSIGN(parent, parent_parking_values(side, target, name, type, stage.written,
                                                    static_cast<std::size_t>(rows)));
      if (parent && parent->values.size() < static_cast<std::size_t>(rows)) {
        out.push_back(fmt::format(
            "Rows of {} swap values of column {} that other rows hold, and the foreign key {} refers from it to {}: "
            "parking them needs {} {} of that key that no row of {} holds nor the updates write, but there {} {}. "
            "Their updates cannot be applied; change these rows in the target by hand, or clear the Compare box of "
            "{}.",
            table, name, parent->key, parent->parent, wide_text(rows), rows == 1 ? "value" : "values", table,
            parent->values.size() == 1 ? "is" : "are",
            parent->values.empty() ? "none" : std::to_string(parent->values.size()), name));
        continue;
      }
      if (parent) {
        // Only a key of the parent is a value the child's column may hold.
        stage.listed = true;
        stage.integer = false;
        stage.uuid = false;
        stage.values = std::move(parent->values);
        parked.push_back(stage.values.front());
        if (stage.values.size() > 1) parked.push_back(stage.values.back());
      } else if (stage.listed) {
        CV_QUERY_ASSIGN(found, seek());
        if (!found) continue;
      } else if (stage.integer) {
        // A set's values as the integers of their members' bits.
        const std::string read = stage.set_bits ? fmt::format("({} + 0)", col) : col;
        CV_QUERY_ASSIGN(held, side_rows(side, target.database, fmt::format("SELECT MIN({0}), MAX({0}) FROM {1}", read,
                                                                            d.table_reference(target))));
        const std::optional<__int128> low = held.empty() || held.front().size() < 2 ? std::nullopt
                                                                                  : wide_integer(held.front()[0]);
        const std::optional<__int128> high = held.empty() || held.front().size() < 2 ? std::nullopt
                                                                                   : wide_integer(held.front()[1]);
        const std::optional<__int128> above = wide_integer(stage.above);
        const std::optional<__int128> below = wide_integer(stage.below);
        if (!low || !high || !above || !below) continue;
        const __int128 top_used = std::max(*high, *above);
        const __int128 bottom_used = std::min(*low, *below);
        // A cycle parks after others have moved, maybe off the largest
        // value: it parks past the values held now all the same, on the
        // value judged here.
        if (one_by_one) {
          stage.above = wide_text(top_used);
          stage.below = wide_text(bottom_used);
        }
        const std::optional<__int128> top = stage.top ? wide_integer(*stage.top) : std::nullopt;
        const std::optional<__int128> bottom = stage.bottom ? wide_integer(*stage.bottom) : std::nullopt;
        bool between = false;
        if (top && bottom) {
          const __int128 room = (*top - top_used) + (bottom_used - *bottom);
          if (room < rows) {
            // Values between those held may be free.
            if (!stage.set_bits) {
              CV_QUERY_ASSIGN(found, seek());
              between = found;
            }
            if (!between) {
              out.push_back(fmt::format(
                  "Rows of {} swap values of column {} ({}) that other rows hold, and parking them needs {} free {} "
                  "above the largest value held or written ({}) or below the smallest ({}), but the type's values "
                  "from {} to {} leave {} there{}. Their updates cannot be applied; change these rows in the target "
                  "by hand, or clear the Compare box of {}.",
                  table, name, type, wide_text(rows), rows == 1 ? "value" : "values", wide_text(top_used),
                  wide_text(bottom_used), *stage.bottom, *stage.top, wide_text(room < 0 ? 0 : room),
                  stage.set_bits ? "" : ", nor are enough values between them free", name));
              continue;
            }
          }
        }
        const auto value_at = [&](__int128 n) {
          const __int128 up = top ? std::min(*top - top_used, n) : n;
          return up == n ? top_used + n : bottom_used - (n - up);
        };
        if (!between) {
          parked.push_back(wide_text(value_at(1)));
          if (rows > 1) parked.push_back(wide_text(value_at(rows)));
          // Past the values held a CHECK may refuse what between them, or
          // a few steps on, it takes.
          CV_QUERY_ASSIGN(refused, any_check_refuses(side, target, planned.target, name, named.type, parked, checks));
          if (refused && !stage.set_bits) {
            const std::vector<std::string> past = std::exchange(parked, {});
            CV_QUERY_ASSIGN(found, seek());
            if (!found) parked = past;
          }
        }
      } else if (stage.uuid) {
        parked.push_back(d.string_literal("6f1e4c2a-9b3d-4e5f-8a7b-0c1d2e3f4a5b"));
      } else {
        parked.push_back(d.string_literal(parking_token(1, stage.token, stage.length, false)));
      }
      // A CHECK reading other columns too judges a parking value with the
      // other values of the row that takes it: where the parked rows are
      // known each gets a value of its own that its CHECKs take.
      std::set<std::string> judged_by_row;
      if (stage.listed && !parent && !stage.parked_rows.empty() && !stage.values.empty()) {
        std::vector<std::pair<std::string, std::string>> tying;
        for (const auto& check : checks) {
          const bool others = std::any_of(planned.target.columns.begin(), planned.target.columns.end(),
                                          [&](const StructureColumn& c) {
                                            return c.name != name && names_column(check.second, c.name);
                                          });
          if (others) tying.push_back(check);
        }
        if (!tying.empty()) {
          CV_QUERY_ASSIGN(more, free_values(static_cast<std::size_t>(rows) + kTriedPerParkedRow));
          std::vector<std::string> free = more.values.size() > stage.values.size() ? std::move(more.values)
                                                                                  : std::move(stage.values);
          // Where the cycles park one after another a value serves each.
          std::vector<bool> given(free.size(), false);
          std::optional<std::pair<std::string, std::string>> refusing;
          stage.values.clear();
          for (const std::vector<std::string>& row : stage.parked_rows) {
            const std::string where = rows_by_key(d, keys, {row});
            bool placed = false;
            for (std::size_t v = 0; v < free.size() && !placed; ++v) {
              if (given[v]) continue;
              bool admitted = true;
              for (const auto& [check, condition] : tying) {
                CV_QUERY_ASSIGN(passes, check_admits(side, target, planned.target, name, named.type, free[v],
                                                     condition, where));
                if (!passes) refusing = std::pair{check, condition};
                admitted = admitted && passes;
                if (!admitted) break;
              }
              if (!admitted) continue;
              given[v] = !one_by_one;
              placed = true;
              stage.row_values[row] = free[v];
            }
            if (!placed) break;
          }
          for (const auto& check : tying) judged_by_row.insert(check.first);
          if (stage.row_values.size() < stage.parked_rows.size()) {
            const auto& [check, condition] = refusing ? *refusing : tying.front();
            out.push_back(fmt::format(
                "Rows of {} swap values of column {} that other rows hold, and {} refuses, with the other values of "
                "the rows that would be parked, each of the {} free values the compare found to park them on. Their "
                "updates cannot be applied; change these rows in the target by hand, or clear the Compare box of {}.",
                table, name,
                check == "CHECK" ? fmt::format("a CHECK of the target ({})", condition)
                                 : fmt::format("the CHECK {} of the target ({})", check, condition),
                free.size(), name));
            continue;
          }
          parked.clear();
          for (const auto& [row, value] : stage.row_values) parked.push_back(value);
        }
      }
      const bool tokens = !stage.integer && !stage.uuid && !stage.listed;
      for (const auto& [check, condition] : checks) {
        if (judged_by_row.contains(check)) continue;
        bool admitted = true;
        for (const std::string& literal : parked) {
          CV_QUERY_ASSIGN(passes, check_admits(side, target, planned.target, name, named.type, literal, condition));
          admitted = admitted && passes;
        }
        if (!admitted && tokens && !stage.letters) {
          const std::string letters_token = d.string_literal(parking_token(1, stage.token, stage.length, true));
          CV_QUERY_ASSIGN(letters, check_admits(side, target, planned.target, name, named.type, letters_token,
                                                condition));
          if (letters) {
            stage.letters = true;
            parked = {letters_token};
            continue;
          }
        }
        if (!admitted && tokens) {
          // Short texts the CHECKs take, sought as a short key's values are.
          sought_prefix = kShortParkingText;
          // A domain's values are sought as the text it is made of; its
          // CHECKs judge them.
          if (type_class(named.type) == "text") sought_type = named.type;
          // A search that finds too few says so itself.
          CV_QUERY_ASSIGN(found, seek());
          if (found) stage.letters = false;
          break;
        }
        if (admitted) continue;
        const bool bounds = partitions && check == partitions->first;
        out.push_back(fmt::format(
            "Rows of {} swap values of column {} that other rows hold, and {}. Their updates cannot be applied; "
            "change these rows in the target by hand, or clear the Compare box of {}.",
            table, name,
            bounds ? fmt::format("the values they would be parked on ({}) meanwhile fall in no partition of the "
                                 "target ({})",
                                 fmt::join(parked, ", "), condition)
            : check == "CHECK"
                ? fmt::format("a CHECK of the target ({}) refuses the values they would be parked on ({}) meanwhile",
                              condition, fmt::join(parked, ", "))
                : fmt::format("the CHECK {} of the target ({}) refuses the values they would be parked on ({}) "
                              "meanwhile",
                              check, condition, fmt::join(parked, ", ")),
            name));
      }
      // A value a deleted row holds is free only where the deletes run.
      std::vector<std::string> taken = stage.values;
      for (const auto& [row, value] : stage.row_values) taken.push_back(value);
      if (stage.listed && !taken.empty() && !stage.deleted_rows.empty() && out.size() == refused_before) {
        const auto cut = [&](const std::string& value) {
          if (!stage.prefix) return value;
          return fmt::format("{}({}, 1, {})", sqlite ? "substr" : "SUBSTRING", value, *stage.prefix);
        };
        std::vector<std::string> cuts;
        for (const std::string& value : taken) cuts.push_back(cut(value));
        CV_QUERY_ASSIGN(held, side_rows(side, target.database, fmt::format(
            "SELECT DISTINCT CAST({0} AS {1}) FROM {2} WHERE {3} IN ({4}) AND ({5}) ORDER BY 1",
            col, d.flavor() == Flavor::mysql ? "CHAR" : "text", d.table_reference(target), cut(col),
            fmt::join(cuts, ", "), rows_by_key(d, keys, stage.deleted_rows))));
        std::vector<std::string> held_values;
        for (const std::vector<std::string>& row : held) {
          if (!row.empty()) held_values.push_back(d.string_literal(row.front()));
        }
        if (!held_values.empty()) {
          needs_deletes.push_back(fmt::format(
              "Rows of {} swap values of column {} that other rows hold, and are parked meanwhile on {}, which only "
              "rows the apply deletes hold until then: their updates cannot be applied without the deletes. Apply "
              "the deletes too, or clear the Compare box of {}.",
              table, name, fmt::join(held_values, ", "), name));
        }
      }
    }
    for (const std::vector<std::string>& fk : referring) {
      if (fk.size() < 3) continue;
      // Such rows are changed with the rows they refer to, as by any update
      // of the column, and refuse nothing: said, and applied.
      if (fk[2] == "CASCADE" && !stage.null) {
        cautions.push_back(fmt::format(
            "Rows of {} swap values of column {}, and the rows of {} that refer to them through the foreign key {} "
            "(ON UPDATE CASCADE) follow the change: they go on referring to the same rows of {}, under their new "
            "values, not to the values they referred to. Compare {} after the apply, or clear the Compare box of {}.",
            table, name, fk[1], fk[0], table, fk[1], name));
        continue;
      }
      if (!fk[2].empty()) {
        // A CASCADE here carries the NULL the rows are parked on.
        cautions.push_back(fmt::format(
            "Rows of {} swap values of column {}, and the rows of {} that refer to them through the foreign key {} "
            "(ON UPDATE {}) lose their reference: the foreign key's columns are set to {} as the swapping rows "
            "change. Compare {} after the apply, or clear the Compare box of {}.",
            table, name, fk[1], fk[0], fk[2], fk[2] == "SET DEFAULT" ? "their defaults" : "NULL", fk[1], name));
        continue;
      }
      // A table without rows refers to none of the values given up; one
      // that cannot be read is taken to.
      const std::string child = d.flavor() == Flavor::postgres || fk.size() < 4
                                    ? fk[1]
                                    : d.quote_identifier(fk[3]) + "." + d.quote_identifier(fk[1]);
      const auto rows = side_rows(side, target.database,
                                  fmt::format("SELECT CASE WHEN EXISTS (SELECT 1 FROM {}) THEN 1 ELSE 0 END", child));
      if (rows && !rows->empty() && !rows->front().empty() && rows->front().front() == "0") continue;
      out.push_back(fmt::format(
          "Rows of {} swap values of column {} that other rows hold, and the foreign key {} of {} refers to that "
          "column: rows there may hold the values the swapping rows would give up while parked, which it refuses. "
          "Their updates cannot be applied; make the foreign key DEFERRABLE INITIALLY DEFERRED, change these rows "
          "in the target by hand, or clear the Compare box of {}.",
          table, name, fk[0], fk[1], name));
    }
  }
  if (kept_by && d.flavor() == Flavor::mysql) {
    CV_QUERY_ASSIGN(triggers, side_rows(side, target.database, fmt::format(
        "SELECT TRIGGER_NAME FROM information_schema.TRIGGERS WHERE EVENT_OBJECT_SCHEMA = {} AND EVENT_OBJECT_TABLE = "
        "{} AND EVENT_MANIPULATION = 'UPDATE' ORDER BY TRIGGER_NAME",
        d.string_literal(db), d.string_literal(target.name))));
    for (const std::vector<std::string>& trigger : triggers) {
      if (trigger.empty()) continue;
      out.push_back(fmt::format(
          "Rows of {} swap values of a unique key, which are parked on other values first, and its trigger {} runs "
          "on each of those updates: whether it refuses a parked value cannot be known before, and {}, which cannot "
          "roll back, would keep what ran before a refusal. Their updates are not applied; change these rows in "
          "the target by hand, or clear the Compare box of the key's columns.",
          table, trigger[0], *kept_by));
    }
  }
  return out;
}

// Where the side's user is held to row-level security on the table: the
// compare sees only the rows its policies show, so rows hidden from it are
// neither compared nor deleted.
Result<std::optional<std::string>> row_security_warning(CompareSide& side, const ObjectRef& table, bool of_source) {
  const SqlDialect& d = session_of(side).dialect();
  if (d.flavor() != Flavor::postgres) return std::optional<std::string>{};
  CV_QUERY_ASSIGN(rows, side_rows(side, table.database, fmt::format(
      "SELECT row_security_active({}::regclass)", d.string_literal(d.table_reference(table)))));
  if (rows.empty() || rows.front().empty() || rows.front()[0] != "true") return std::optional<std::string>{};
  const std::string which = of_source ? "source" : "target";
  return std::optional<std::string>(fmt::format(
      "The {0}'s user is held to row-level security on {1}: the compare sees only the rows its policies show, so "
      "rows they hide are neither compared nor {2}. Compare as the table's owner or a user with BYPASSRLS to see "
      "them all.",
      which, d.qualified_name(table), of_source ? "copied" : "updated or deleted"));
}

// The tables that inherit from a PostgreSQL table of rows (a partitioned
// one keeps its rows in its partitions, which stay read as its own): the
// compare reads and writes ONLY the table where there are any.
Result<std::vector<std::string>> inheritance_children(CompareSide& side, const ObjectRef& table) {
  const SqlDialect& d = session_of(side).dialect();
  std::vector<std::string> out;
  if (d.flavor() != Flavor::postgres) return out;
  CV_QUERY_ASSIGN(rows, side_rows(side, table.database, fmt::format(
      "SELECT i.inhrelid::regclass::text FROM pg_inherits i JOIN pg_class p ON p.oid = i.inhparent WHERE "
      "i.inhparent = {}::regclass AND p.relkind = 'r' ORDER BY 1",
      d.string_literal(d.table_reference(table)))));
  for (std::vector<std::string>& row : rows) {
    if (!row.empty()) out.push_back(std::move(row[0]));
  }
  return out;
}

std::string inheritance_note(const SqlDialect& d, const ObjectRef& table, const std::vector<std::string>& children,
                             bool of_source) {
  return fmt::format(
      "On the {0} the table{1} {2} inherit{3} from {4}: the compare reads and writes only the rows of {4} itself, "
      "so {5} rows are neither compared nor {6}.",
      of_source ? "source" : "target", children.size() == 1 ? "" : "s", fmt::join(children, ", "),
      children.size() == 1 ? "s" : "", d.qualified_name(table), children.size() == 1 ? "its" : "their",
      of_source ? "copied" : "updated or deleted");
}

// Whether a column, a name or an index's expression over names
// (lower(password)), holds a credential.
bool names_a_credential(std::string_view column) {
  if (credential_column_name(column)) return true;
  return std::ranges::any_of(tokenize_sql(column, Flavor::postgres), [&](const Token& token) {
    const std::string_view text = token_text(column, token);
    if (token.kind == TokenKind::quoted_ident)
      return text.size() > 2 && credential_column_name(text.substr(1, text.size() - 2));
    return token.kind == TokenKind::word && credential_column_name(text);
  });
}

// Of each key column of the compare, whether it holds a credential: its
// values are no text to quote.
std::vector<bool> credential_keys(const PlannedCompare& planned) {
  std::vector<bool> out;
  for (const CompareColumn& column : planned.plan.columns) {
    if (column.key)
      out.push_back(names_a_credential(column.name) || names_a_credential(column.target_name));
  }
  return out;
}

// A row's key as the apply tells rows apart by it (`key`, every value) and
// as its words quote it (`shown`, a credential's value masked): masking the
// key itself would make two rows one. Compared by `key`, formatted as `shown`.
struct RowText {
  std::string key;
  std::string shown;
  bool operator==(const RowText& other) const { return key == other.key; }
  auto operator<=>(const RowText& other) const { return key <=> other.key; }
};

RowText row_text(const CellRow& cells, std::size_t key_count,
                 const std::vector<bool>& credentials) {
  return {key_text(cells, key_count), key_text(cells, key_count, credentials)};
}

// The key of a row the target's server named (the values of its key
// columns as read), as the words quote it.
std::string held_row_text(const SqlDialect& d, const std::vector<std::string>& values,
                          const std::vector<bool>& credentials) {
  std::vector<std::string> shown;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const bool credential = i < credentials.size() && credentials[i];
    shown.push_back(credential ? std::string("'***'") : d.string_literal(values[i]));
  }
  return fmt::format("({})", fmt::join(shown, ", "));
}

}  // namespace
}  // namespace cv::app

template <>
struct fmt::formatter<cv::app::RowText> : fmt::formatter<std::string_view> {
  auto format(const cv::app::RowText& row, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(row.shown, ctx);
  }
};

namespace cv::app {
namespace {

// `words` quoting the values a key of `columns` holds, masked as the
// apply masks what its statements echo, and each value of a credential
// column (or of an expression over one) masked whatever it looks like, as
// the server's refusal of a duplicate is masked.
std::string masked_key_values(std::string_view words, std::span<const std::string> columns,
                              std::span<const std::optional<std::string>> values) {
  std::vector<std::string> credentials;
  for (std::size_t i = 0; i < columns.size() && i < values.size(); ++i) {
    if (values[i] && names_a_credential(columns[i])) credentials.push_back(*values[i]);
  }
  return mask_saved_secrets(mask_echoed_values(words, values), credentials);
}

// Words quoting a source value of `column`, masked as the apply masks the
// values its statements echo: a value may hold a credential.
std::string masked_words(std::string_view words, const std::optional<std::string>& value,
                         const std::string& column) {
  const std::optional<std::string> values[] = {value};
  return masked_key_values(words, std::span<const std::string>(&column, 1), values);
}

// A decimal number's digits before and after its point, without leading
// or trailing zeros, and its sign; none for other text.
struct DecimalDigits {
  int whole = 0;
  int fraction = 0;
  bool negative = false;
};
std::optional<DecimalDigits> decimal_digits(std::string_view text) {
  DecimalDigits out;
  if (text.starts_with('-') || text.starts_with('+')) {
    out.negative = text.front() == '-';
    text.remove_prefix(1);
  }
  std::string digits;
  int point = -1;
  std::size_t i = 0;
  for (; i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) != 0 || text[i] == '.'); ++i) {
    if (text[i] == '.') {
      if (point >= 0) return std::nullopt;
      point = static_cast<int>(digits.size());
    } else {
      digits += text[i];
    }
  }
  if (digits.empty()) return std::nullopt;
  if (point < 0) point = static_cast<int>(digits.size());
  if (i < text.size()) {
    if (text[i] != 'e' && text[i] != 'E') return std::nullopt;
    const std::string exponent(text.substr(i + 1));
    char* end = nullptr;
    const long shift = std::strtol(exponent.c_str(), &end, 10);
    if (exponent.empty() || *end != '\0' || shift > 1000 || shift < -1000) return std::nullopt;
    point += static_cast<int>(shift);
  }
  const std::size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return out;
  const std::size_t last = digits.find_last_not_of('0');
  out.whole = std::max(0, point - static_cast<int>(first));
  out.fraction = std::max(0, static_cast<int>(last) + 1 - point);
  return out;
}

// Whether a PostgreSQL type's lower_base is one of the server's own.
bool postgres_built_in(std::string_view base) {
  constexpr std::string_view kNames[] = {
      "smallint", "integer", "bigint",  "int",     "int2",    "int4",     "int8",     "real",    "double",
      "float",    "float4",  "float8",  "numeric", "decimal", "money",    "text",     "varchar", "character",
      "char",     "bpchar",  "name",    "bytea",   "boolean", "bool",     "date",     "time",    "timetz",
      "timestamp", "timestamptz", "interval", "json", "jsonb", "uuid",   "inet",     "cidr",    "macaddr",
      "macaddr8", "xml",     "bit",     "varbit",  "oid",     "tsvector", "tsquery"};
  return std::find(std::begin(kNames), std::end(kNames), base) != std::end(kNames);
}

// Values a sync writes that the target's columns cannot take: an integer
// past its type's bounds, a text longer than its column holds, a decimal
// with more digits before or after the point than its type keeps (those
// after it would be rounded), NULL into a NOT NULL column, a
// label a MySQL-family enum or set lacks. The first one of each column is
// kept, with its row. Columns a CHECK names, and PostgreSQL columns of a
// type of the database's own (an enum), keep the distinct values written
// (the first ones) for the target to judge.
class ValueFit {
 public:
  // Only where the target's type names say their bounds.
  // `charsets`: charsets_beside_bytes' of the target.
  ValueFit(const PlannedCompare& planned, std::size_t key_count, Flavor target,
           const std::vector<std::string>& charsets, double tolerance)
      : key_count_(key_count),
        credentials_(credential_keys(planned)),
        tolerance_(tolerance),
        postgres_target_(target == Flavor::postgres) {
    const bool sized = target == Flavor::postgres || target == Flavor::mysql;
    for (const CompareColumn& column : planned.plan.columns) {
      if (!column.compared) continue;
      if (target == Flavor::sqlite) {
        // By the column's affinity, SQLite turns a number into an integer
        // or a REAL; a column of none or of text keeps it as written.
        const std::string declared = lower_text(column.target_type);
        Column c;
        c.name = column.target_name;
        c.type = column.target_type;
        c.written = column.synced;
        const bool kept_as_written = declared.empty() || declared.find("char") != std::string::npos ||
                                     declared.find("clob") != std::string::npos ||
                                     declared.find("text") != std::string::npos ||
                                     declared.find("blob") != std::string::npos;
        if (declared.find("int") != std::string::npos) {
          c.sqlite_number = 'i';
        } else if (!kept_as_written) {
          const bool real = declared.find("real") != std::string::npos ||
                            declared.find("floa") != std::string::npos ||
                            declared.find("doub") != std::string::npos;
          c.sqlite_number = real ? 'r' : 'n';
        }
        columns_.push_back(std::move(c));
        continue;
      }
      if (!sized) {
        columns_.emplace_back();
        continue;
      }
      Column c;
      c.name = column.target_name;
      c.type = column.target_type;
      c.written = column.synced;
      const std::string kind = type_class(column.target_type);
      const std::string base = lower_base(column.target_type);
      c.text = kind == "text";
      if (columns_.size() < charsets.size()) c.charset = charsets[columns_.size()];
      if (kind == "integer") {
        if (const auto bounds = integer_type_bounds(column.target_type)) {
          c.low = wide_integer(bounds->first);
          c.high = wide_integer(bounds->second);
        }
      } else if (base == "enum" || base == "set") {
        // A MariaDB set is of no text class, its labels are its members.
        if (target == Flavor::mysql) {
          c.labels = quoted_type_labels(column.target_type);
          c.set = base == "set";
        }
      } else if (kind == "text" || kind == "binary") {
        c.bytes = kind == "binary";
        if (target == Flavor::mysql && kind == "text") {
          if (base == "tinytext") c.text_bytes = 255;
          if (base == "text") c.text_bytes = 65535;
          if (base == "mediumtext") c.text_bytes = 16777215;
        }
        const std::size_t open = column.target_type.find('(');
        if (open != std::string::npos) {
          const long length = std::strtol(column.target_type.c_str() + open + 1, nullptr, 10);
          if (length > 0) c.length = static_cast<std::size_t>(length);
        }
      } else if ((base == "numeric" || base == "decimal" || base == "dec" || base == "fixed") &&
                 column.target_type.find('(') != std::string::npos) {
        const char* open = column.target_type.c_str() + column.target_type.find('(') + 1;
        char* end = nullptr;
        const long precision = std::strtol(open, &end, 10);
        const long scale = *end == ',' ? std::strtol(end + 1, nullptr, 10) : 0;
        if (precision > 0 && scale >= 0 && scale <= precision) {
          c.scale = static_cast<int>(scale);
          c.whole = static_cast<int>(precision - scale);
          c.non_negative = lower_text(column.target_type).find("unsigned") != std::string::npos;
        }
      }
      if (target == Flavor::mysql && (base == "year" || base == "date" || base == "datetime" || base == "timestamp")) {
        c.dated = base;
      }
      if ((target == Flavor::mysql && (base == "datetime" || base == "timestamp" || base == "time")) ||
          (target == Flavor::postgres && (kind == "timestamp" || kind == "time"))) {
        // Unsaid, a MySQL-family type keeps whole seconds, a PostgreSQL one
        // microseconds.
        const std::size_t open = column.target_type.find('(');
        c.second_digits = open == std::string::npos
                              ? (target == Flavor::postgres ? 6 : 0)
                              : static_cast<int>(std::strtol(column.target_type.c_str() + open + 1, nullptr, 10));
      }
      c.postgres_dated = target == Flavor::postgres && (base == "date" || base == "timestamp" || base == "timestamptz");
      c.postgres_time = target == Flavor::postgres && kind == "time";
      c.postgres_text = target == Flavor::postgres && kind == "text";
      if (kind == "integer" || kind == "number") {
        // A MySQL-family number holds no infinity nor NaN, a PostgreSQL
        // integer or money neither, a numeric of a set precision NaN only.
        const bool exact = base == "numeric" || base == "decimal";
        const bool floating = !exact && kind == "number" && base != "money";
        const bool sized_exact = column.target_type.find('(') != std::string::npos;
        c.infinity_kept = target == Flavor::postgres && (floating || (exact && !sized_exact));
        c.nan_kept = target == Flavor::postgres && (floating || exact);
        // A MariaDB FLOAT(M,D) rounds to its digits instead.
        c.single = target == Flavor::postgres ? base == "real" || base == "float4"
                                              : base == "float" && column.target_type.find('(') == std::string::npos;
        const bool wide_float = target == Flavor::postgres
                                    ? base == "double" || base == "float8" || base == "float"
                                    : (base == "double" || base == "real") &&
                                          column.target_type.find('(') == std::string::npos;
        c.float_bytes = c.single ? 4 : wide_float ? 8 : 0;
        const std::size_t open = column.target_type.find('(');
        const std::size_t comma = column.target_type.find(',', open);
        if (target == Flavor::mysql && (base == "float" || base == "double" || base == "real") &&
            open != std::string::npos && comma != std::string::npos) {
          const long precision = std::strtol(column.target_type.c_str() + open + 1, nullptr, 10);
          const long scale = std::strtol(column.target_type.c_str() + comma + 1, nullptr, 10);
          if (precision > 0 && scale >= 0 && scale <= precision) {
            c.fixed_float = Column::FixedFloat{static_cast<int>(precision - scale),
                                               static_cast<int>(scale), base == "float"};
          }
        }
        c.unsigned_float = target == Flavor::mysql && kind == "number" && !exact &&
                           lower_text(column.target_type).find("unsigned") != std::string::npos;
      }
      if (target == Flavor::mysql && base == "timestamp") {
        // The range's ends in UTC, which the session's zone moves.
        c.server_judged = Column::ServerJudged{
            "NOT COALESCE(UNIX_TIMESTAMP(v) >= 1 AND UNIX_TIMESTAMP(v) < 2147483648, FALSE)",
            "the type holds the instants of 1970-01-01 00:00:01 to 2038-01-19 03:14:07 UTC only, so writing it "
            "fails"};
      } else if (target == Flavor::mysql && (base == "inet6" || base == "inet4" || base == "uuid")) {
        c.server_judged = Column::ServerJudged{fmt::format("CAST(v AS {}) IS NULL", base),
                                               "the type cannot read it, so writing it fails"};
      } else if (target == Flavor::postgres && base == "jsonb") {
        c.server_judged = Column::ServerJudged{"", ""};
      }
      if (target == Flavor::mysql && base == "bit") {
        const std::size_t open = column.target_type.find('(');
        const long width =
            open == std::string::npos ? 1 : std::strtol(column.target_type.c_str() + open + 1, nullptr, 10);
        if (width > 0 && width <= 64) c.bits = static_cast<int>(width);
      }
      const auto declared = std::find_if(planned.target.columns.begin(), planned.target.columns.end(),
                                         [&](const StructureColumn& t) { return t.name == c.name; });
      if (declared != planned.target.columns.end() && target == Flavor::mysql && declared->on_update) {
        c.on_update = *declared->on_update;
      }
      c.postgres_jsonb = target == Flavor::postgres && base == "jsonb";
      if (declared != planned.target.columns.end()) {
        // A column the server numbers, and a MySQL-family timestamp, take
        // NULL as "make a value".
        c.not_null = !declared->nullable && !declared->identity && !declared->generated &&
                     !(target == Flavor::mysql && base == "timestamp");
      }
      constexpr std::string_view kBuiltInClasses[] = {"integer", "number", "timestamp", "time", "date",
                                                      "json",    "binary", "text",      "bool"};
      // A domain's name may read as a built-in class ("posint"): only the
      // server's own type names are taken for built in.
      const bool own_type = target == Flavor::postgres &&
                            (std::find(std::begin(kBuiltInClasses), std::end(kBuiltInClasses), kind) ==
                                 std::end(kBuiltInClasses) ||
                             !postgres_built_in(base));
      std::vector<std::string> judged = computed_from(planned.target, c.name);
      judged.push_back(c.name);
      c.sampled = own_type || std::any_of(planned.target.constraints.begin(), planned.target.constraints.end(),
                                          [&](const ConstraintInfo& x) {
                                            return x.kind == ConstraintKind::check &&
                                                   std::any_of(judged.begin(), judged.end(), [&](const std::string& n) {
                                                     return names_column(x.definition, n);
                                                   });
                                          });
      columns_.push_back(std::move(c));
    }
  }

  void add(const SyncChange& change) {
    if (const auto* insert = std::get_if<SyncChange::Insert>(&change.change)) {
      for (std::size_t i = 0; i < insert->row.size() && i < columns_.size(); ++i) {
        look(i, insert->row[i], std::span<const Cell>(insert->row).first(std::min(key_count_, insert->row.size())));
      }
    } else if (const auto* update = std::get_if<SyncChange::Update>(&change.change)) {
      for (std::size_t i = 0; i < update->columns.size() && i < update->values.size(); ++i) {
        if (update->columns[i] < columns_.size()) look(update->columns[i], update->values[i], update->key);
      }
      for (std::size_t i = 0; i < columns_.size(); ++i) {
        Column& c = columns_[i];
        if (c.on_update.empty() || c.stamped_row ||
            std::find(update->columns.begin(), update->columns.end(), i) != update->columns.end()) {
          continue;
        }
        c.stamped_row = key_text(update->key, update->key.size(), credentials_);
      }
    }
  }

  bool stamps() const {
    return std::any_of(columns_.begin(), columns_.end(), [](const Column& c) { return !c.on_update.empty(); });
  }

  // An update leaving a column the MySQL family's server sets on each
  // update (ON UPDATE) writes the source's value of it too: the server
  // stamps only a row whose update does not name the column, and the row
  // would then differ from the source. `source` is the compared source row.
  SyncChange stamped(SyncChange change, const CellRow& source) const {
    auto* update = std::get_if<SyncChange::Update>(&change.change);
    if (update == nullptr) return change;
    SyncChange::Update out{update->key, {}, {}, std::move(update->held)};
    std::size_t taken = 0;
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      const bool named = taken < update->columns.size() && update->columns[taken] == i;
      if (named) {
        out.columns.push_back(update->columns[taken]);
        out.values.push_back(std::move(update->values[taken]));
        ++taken;
        continue;
      }
      const Column& c = columns_[i];
      if (i < key_count_ || c.on_update.empty() || !c.written || i >= source.size()) continue;
      out.columns.push_back(static_cast<std::uint32_t>(i));
      out.values.push_back(source[i]);
    }
    for (; taken < update->columns.size() && taken < update->values.size(); ++taken) {
      out.columns.push_back(update->columns[taken]);
      out.values.push_back(std::move(update->values[taken]));
    }
    change.change = std::move(out);
    return change;
  }

  // The columns the MySQL family's server sets on each update (ON UPDATE)
  // whose source value an update cannot write, so that the server's stamp
  // would change the row besides what the update writes.
  std::vector<std::string> stamp_refusals(const SqlDialect& dialect, const ObjectRef& target) const {
    std::vector<std::string> out;
    for (const Column& c : columns_) {
      if (!c.stamped_row) continue;
      out.push_back(fmt::format(
          "Column {} of {} is set by the server to the time of each update (ON UPDATE {}), and the apply cannot "
          "write the source's value of it: the row {} would stay different. Clear the Compare box of {} to leave "
          "it to the server.",
          c.name, dialect.qualified_name(target), c.on_update, *c.stamped_row, c.name));
    }
    return out;
  }

  std::vector<std::string> refusals(const SqlDialect& dialect, const ObjectRef& target) const {
    std::vector<std::string> out;
    for (const Column& c : columns_) {
      if (!c.refused) continue;
      out.push_back(masked_words(
          fmt::format("Column {} of {} is {}, which cannot take the source's value {} of the row {}: {}. Change the "
                      "value in the source, or clear the Compare box of {}.",
                      c.name, dialect.qualified_name(target), c.type, c.refused->shown, c.refused->row,
                      c.refused->how, c.name),
          c.refused->value, c.name));
    }
    return out;
  }

  // The distinct values written into a column the target judges by itself,
  // each with the first row that writes it; NULL as none.
  struct Sample {
    std::string name;
    std::string type;
    std::map<std::optional<std::string>, std::string> values;
    // The column's character set where it is to be judged too ("" else).
    std::string charset;
    // Values only the target's server can judge, each alone: on the MySQL
    // family those where this condition over `v` holds are refused
    // (`how` says why), on PostgreSQL those it cannot cast to the type.
    std::optional<std::string> refused_when;
    std::string how;
    // Judged in UTC, as the sync writes instants.
    bool utc = false;
    // The values that are bytes ("\x" and their hex digits): the sync
    // writes those bytes, not that text.
    std::set<std::string> bytes;
  };
  std::vector<Sample> samples() const {
    std::vector<Sample> out;
    for (const Column& c : columns_) {
      if (c.sampled && !c.refused && !c.values.empty()) {
        out.push_back({c.name, c.type, c.values, c.spelled_in, std::nullopt, "", false, c.bytes_values});
      }
      if (c.server_judged && !c.refused && !c.judged.empty()) {
        out.push_back({c.name, c.type, c.judged, "", c.server_judged->refused_when, c.server_judged->how,
                       c.judged_utc, {}});
      }
    }
    return out;
  }

  // The character sets of the target's text columns (text_charsets'): the
  // values written into a column of one that is no 4-byte UTF-8 (the first
  // ones) are kept for the target to judge.
  void spell_in(const std::vector<std::string>& charsets) {
    for (std::size_t i = 0; i < columns_.size() && i < charsets.size(); ++i) {
      Column& c = columns_[i];
      c.text_charset = charsets[i];
      if (!c.text || charsets[i].empty() || charsets[i] == "utf8mb4" || charsets[i] == "binary") continue;
      c.spelled_in = charsets[i];
      c.spelling_only = !c.sampled;
      c.sampled = true;
    }
  }

 private:
  struct Refusal {
    std::string shown;
    std::string row;
    std::string how;
    // The value as written, for masking.
    std::optional<std::string> value;
  };
  struct Column {
    std::string name;
    std::string type;
    bool written = false;
    std::optional<__int128> low;
    std::optional<__int128> high;
    std::optional<std::size_t> length;
    // The column holds bytes: its length counts them.
    bool bytes = false;
    bool text = false;
    // Of a text taking bytes, where it is no UTF-8 one.
    std::string charset;
    std::optional<int> whole;
    std::optional<int> scale;
    bool non_negative = false;
    std::optional<std::vector<std::string>> labels;
    bool set = false;
    // A MariaDB YEAR, DATE, DATETIME or TIMESTAMP: its base type.
    std::string dated;
    bool infinity_kept = true;
    bool nan_kept = true;
    // A single-precision float: about 7 significant digits.
    bool single = false;
    // A float of 4 or 8 bytes, whose range ends short of the source's.
    int float_bytes = 0;
    // A MySQL-family FLOAT(M,D) or DOUBLE(M,D): M - D digits before the
    // point, D after it, and whether it is a single-precision float.
    struct FixedFloat {
      int whole = 0;
      int scale = 0;
      bool single = false;
    };
    std::optional<FixedFloat> fixed_float;
    // A MySQL-family float or double UNSIGNED, which refuses a number below 0.
    bool unsigned_float = false;
    // A PostgreSQL jsonb, which keeps one value of a repeated key.
    bool postgres_jsonb = false;
    // A MySQL-family column's ON UPDATE expression, and the first row an
    // update changes without writing it.
    std::string on_update;
    std::optional<std::string> stamped_row;
    // A SQLite column that makes numbers of what it takes: 'i' integer,
    // 'n' numeric, 'r' real affinity; 0 else.
    char sqlite_number = 0;
    // A MySQL-family TEXT: the bytes it holds, in `text_charset`.
    std::optional<std::size_t> text_bytes;
    std::string text_charset;
    // A time or timestamp: the digits of a second it keeps.
    std::optional<int> second_digits;
    // A PostgreSQL date or timestamp, which holds no zero date.
    bool postgres_dated = false;
    // A PostgreSQL text, which holds no NUL.
    bool postgres_text = false;
    // A PostgreSQL time, which holds the times of one day alone.
    bool postgres_time = false;
    // Of a text column whose character set (or PostgreSQL database
    // encoding) is no 4-byte UTF-8: its name, the target's server judging
    // whether it spells the values written.
    std::string spelled_in;
    // Its values are kept for that alone, and their bytes so far.
    bool spelling_only = false;
    std::size_t spelled_bytes = 0;
    // A MySQL-family BIT: its width.
    std::optional<int> bits;
    bool not_null = false;
    bool sampled = false;
    std::map<std::optional<std::string>, std::string> values;
    // Those of `values` read from bytes.
    std::set<std::string> bytes_values;
    // What the target's server judges of the values kept in `judged` (the
    // first ones): a MariaDB TIMESTAMP's near its range's ends, those an
    // INET6, INET4 or UUID reads, JSON escaping a NUL into jsonb.
    struct ServerJudged {
      std::string refused_when;
      std::string how;
    };
    std::optional<ServerJudged> server_judged;
    std::map<std::optional<std::string>, std::string> judged;
    bool judged_utc = false;
    std::optional<Refusal> refused;
  };

  static constexpr std::size_t kSampledValues = 10000;
  static constexpr std::size_t kSpelledBytes = 16 << 20;

  void look(std::size_t position, const Cell& cell, std::span<const Cell> key) {
    Column& c = columns_[position];
    if (!c.written || c.refused) return;
    // The rows are named in words only.
    const auto row = [&] {
      return key_text(std::vector<Cell>(key.begin(), key.end()), key.size(), credentials_);
    };
    // Bytes are written into a text column as the text they spell.
    const bool spelled = c.text && cell.kind() == CellKind::binary;
    const std::optional<std::string> text = spelled ? binary_as_text(cell, c.charset) : cell_display_text(cell);
    if (spelled && !text) {
      c.refused = Refusal{cell_display_text(cell).value_or(""), row(),
                          c.charset.empty() ? "its bytes are no UTF-8 text, so writing it fails"
                                            : fmt::format("its bytes are no text of the column's character set {} "
                                                          "that the compare can write, so writing it fails",
                                                          c.charset),
                          std::nullopt};
      return;
    }
    if (!text && cell.is_null()) {
      if (c.not_null) {
        c.refused = Refusal{"NULL", row(), "the column is NOT NULL, so writing it fails", std::nullopt};
      } else if (c.sampled && !c.values.contains(std::nullopt)) {
        c.values.emplace(std::nullopt, row());
      }
      return;
    }
    if (!text) return;
    if (c.sampled && c.values.size() < kSampledValues && !c.values.contains(text)) {
      // Kept for the character set alone: ASCII is spelled by every set,
      // and the texts kept are bounded in bytes too.
      const bool ascii = std::all_of(text->begin(), text->end(), [](char ch) { return (ch & 0x80) == 0; });
      if (!c.spelling_only || (!ascii && c.spelled_bytes + text->size() <= kSpelledBytes)) {
        c.values.emplace(text, row());
        if (cell.kind() == CellKind::binary) c.bytes_values.insert(*text);
        c.spelled_bytes += text->size();
      }
    }
    bool fits = true;
    std::string shown = *text;
    std::optional<std::string> masked_as = text;
    std::string how = "writing it fails";
    std::string_view unsigned_text(*text);
    if (unsigned_text.starts_with('-') || unsigned_text.starts_with('+')) unsigned_text.remove_prefix(1);
    const std::string word = lower_text(unsigned_text);
    const bool nan = word == "nan";
    if (c.sqlite_number != 0) {
      if (cell.kind() == CellKind::number) sqlite_number_fit(c, *text, nan, fits, shown, how);
      if (cell.kind() == CellKind::text) sqlite_text_fit(c, *text, fits, how);
    } else if ((nan || word == "infinity" || word == "inf") && !(nan ? c.nan_kept : c.infinity_kept)) {
      fits = false;
      how = fmt::format("the type holds no {}, so writing it fails", nan ? "NaN" : "infinite value");
    } else if (c.postgres_text && text->find('\0') != std::string::npos) {
      fits = false;
      shown = spelled_nul(*text);
      // Masked as it is shown.
      masked_as = shown.substr(1, shown.size() - 2);
      how = "PostgreSQL text holds no NUL character, so writing it fails";
    } else if (const std::optional<std::string> key = c.postgres_jsonb ? repeated_key(*text) : std::nullopt) {
      fits = false;
      shown = "'" + *text + "'";
      how = fmt::format("jsonb keeps the last of the values of the repeated key \"{}\", so writing it stores another "
                        "document and the row stays different",
                        *key);
    } else if (c.postgres_time && !within_a_day(*text)) {
      fits = false;
      shown = "'" + *text + "'";
      how = "PostgreSQL time holds the times 00:00:00 to 24:00:00 only, so writing it fails";
    } else if (c.postgres_dated && zero_in_date(*text)) {
      fits = false;
      shown = "'" + *text + "'";
      how = "PostgreSQL holds no zero date, nor a month or day 0, so writing it fails";
    } else if (const std::optional<DecimalDigits> digits = c.unsigned_float ? decimal_digits(*text) : std::nullopt;
               digits && digits->negative && digits->whole + digits->fraction > 0) {
      fits = false;
      how = "the type holds no number below 0, so writing it fails";
    } else if (const std::optional<std::string> past = c.float_bytes != 0 ? float_range_refusal(c, *text)
                                                                          : std::nullopt) {
      fits = false;
      shown = fmt::format("{:g}", std::strtod(text->c_str(), nullptr));
      how = *past;
    } else if (c.bits) {
      // A number is written as its bits; a value of bytes goes as it is.
      const __int128 top = (static_cast<__int128>(1) << *c.bits) - 1;
      if (cell.kind() == CellKind::number) {
        const std::optional<__int128> value = wide_integer(*text);
        fits = value && *value >= 0 && *value <= top;
      }
      how = fmt::format("the type holds the whole numbers 0 to {} only, so writing it fails", wide_text(top));
    } else if (c.fixed_float) {
      fixed_float_fit(*c.fixed_float, *text, fits, how);
    } else if (c.single) {
      // The float nearest the value, as the target shows it back; one past
      // the type's range, or too small for it, is the server's to refuse.
      const std::optional<std::string> exact = canonical_number(*text);
      const double value = exact ? std::strtod(exact->c_str(), nullptr) : 0.0;
      const auto single = static_cast<float>(value);
      if (exact && std::isfinite(single) && (std::isnormal(single) || value == 0.0)) {
        const std::string held = fmt::format("{}", single);
        const std::optional<std::string> kept = canonical_number(held);
        fits = kept == exact || (tolerance_ > 0 && std::fabs(static_cast<double>(single) - value) <= tolerance_);
        how = fmt::format("the type keeps about 7 significant digits and would hold {} in its place, so writing it "
                          "rounds the value and the row stays different",
                          held);
      }
    } else if (c.low && c.high) {
      const std::optional<__int128> value = wide_integer(*text);
      fits = !value || (*value >= *c.low && *value <= *c.high);
    } else if (c.length && c.bytes) {
      const auto* binary = cell.get_if<Cell::Binary>();
      const std::uint64_t size = binary != nullptr ? binary->length : text->size();
      fits = size <= *c.length;
      shown = fmt::format("of {} bytes", size);
    } else if (const std::optional<std::size_t> size =
                   c.text_bytes ? bytes_in(c.text_charset, *text) : std::nullopt) {
      fits = *size <= *c.text_bytes;
      shown = fmt::format("of {} bytes in {}", *size, c.text_charset);
      how = fmt::format("the type holds {} bytes at most, so writing it fails", *c.text_bytes);
    } else if (c.length) {
      // Spaces past the length are cut without a refusal.
      std::string_view kept(*text);
      while (kept.ends_with(' ')) kept.remove_suffix(1);
      std::size_t characters = 0;
      for (const char ch : kept) characters += (static_cast<unsigned char>(ch) & 0xC0) != 0x80 ? 1 : 0;
      fits = characters <= *c.length;
      shown = fmt::format("'{}' ({} characters)", characters > 40 ? std::string(kept.substr(0, 37)) + "..." : *text,
                          characters);
    } else if (c.whole && c.scale) {
      const std::optional<DecimalDigits> digits = decimal_digits(*text);
      const bool below_zero = digits && digits->negative && c.non_negative && digits->whole + digits->fraction > 0;
      const bool wide = digits && (digits->whole > *c.whole || below_zero);
      // The server rounds more digits after the point, warning at most: a
      // table that cannot roll back would keep the rounded value.
      const bool rounded = digits && !wide && digits->fraction > *c.scale;
      fits = !wide && !rounded;
      if (rounded) {
        how = fmt::format("the type keeps {} {} after the point, so writing it rounds the value and the row stays "
                          "different",
                          *c.scale, *c.scale == 1 ? "digit" : "digits");
      }
    } else if (c.labels) {
      std::vector<std::string> members;
      if (c.set) {
        for (std::size_t at = 0; at <= text->size();) {
          const std::size_t comma = std::min(text->find(',', at), text->size());
          if (comma > at) members.push_back(text->substr(at, comma - at));
          at = comma + 1;
        }
      } else {
        members.push_back(*text);
      }
      for (const std::string& member : members) {
        if (std::find(c.labels->begin(), c.labels->end(), member) == c.labels->end()) {
          fits = false;
          how = fmt::format("the type has no label '{}'", member);
          break;
        }
      }
      if (fits && c.set) {
        std::vector<std::string> stored;
        for (const std::string& label : *c.labels) {
          if (std::find(members.begin(), members.end(), label) != members.end()) stored.push_back(label);
        }
        const std::string kept = fmt::format("{}", fmt::join(stored, ","));
        fits = kept == *text;
        how = fmt::format("the type keeps its members in the order of its definition, so writing it stores '{}' and "
                          "the row stays different",
                          kept);
      }
      shown = "'" + *text + "'";
    } else if (c.dated == "year") {
      // A number of two digits is a year of 1970 to 2069; 0 is the year 0000.
      const std::optional<__int128> year = wide_integer(*text);
      fits = !year || *year == 0 || (*year >= 1 && *year <= 99) || (*year >= 1901 && *year <= 2155);
      how = "the type holds the years 1901 to 2155 only, so writing it fails";
    } else if (!c.dated.empty() && (word == "infinity" || text->ends_with(" BC"))) {
      fits = false;
      shown = "'" + *text + "'";
      how = word == "infinity" ? "the type holds no infinite date, so writing it fails"
                               : "the type holds the years 0 to 9999 only, so writing it fails";
    } else if (!c.dated.empty()) {
      // Astronomical years ("-0043", "+12345") are past a date's range; a
      // TIMESTAMP holds the instants of 1970 to 2038, those a day or more
      // past them refused here, those nearer left to the server.
      const bool astronomical = text->starts_with('-') || text->starts_with('+') ||
                                (text->size() > 4 && std::isdigit(static_cast<unsigned char>((*text)[4])) != 0);
      const bool stamp = c.dated == "timestamp";
      // The zero date is taken unless the session's mode says otherwise.
      fits = text->starts_with("0000-00-00") ||
             (!astronomical && !(stamp && (*text < "1969-12-31" || *text >= "2038-01-20")));
      shown = "'" + *text + "'";
      how = stamp ? "the type holds the instants of 1970 to 2038 only, so writing it fails"
                  : "the type holds the years 0 to 9999 only, so writing it fails";
    }
    if (fits && c.second_digits && fraction_digits(*text) > *c.second_digits) {
      // PostgreSQL rounds, into the next day or year too; MariaDB cuts.
      fits = false;
      shown = "'" + *text + "'";
      how = fmt::format("the type keeps {}, so writing it {} the value and the row stays different",
                        *c.second_digits == 0 ? std::string("whole seconds only")
                                              : fmt::format("{} {} of a second", *c.second_digits,
                                                            *c.second_digits == 1 ? "digit" : "digits"),
                        postgres_target_ ? "rounds" : "cuts");
    }
    if (!fits) {
      c.refused = Refusal{std::move(shown), row(), std::move(how), std::move(masked_as)};
    } else if (c.server_judged && c.judged.size() < kSampledValues) {
      const auto* instant = cell.get_if<Cell::Temporal>();
      const bool utc = instant != nullptr && instant->zoned;
      const std::string judged = utc ? target_value_text(mysql_dialect(), cell).value_or(*text) : *text;
      bool kept = true;
      if (c.dated == "timestamp") {
        kept = !judged.starts_with("0000-00-00") && (judged < "1970-01-02" || judged >= "2038-01-19");
      } else if (postgres_target_) {
        kept = text->find("\\u0000") != std::string::npos;
      }
      if (kept && !c.judged.contains(judged)) {
        c.judged.emplace(judged, row());
        c.judged_utc = c.judged_utc || utc;
      }
    }
  }

  // A number into a SQLite column of a numbering affinity: a whole number
  // of 64 bits stays one (but under REAL), another becomes the nearest
  // double.
  static void sqlite_number_fit(const Column& c, const std::string& text, bool nan, bool& fits, std::string& shown,
                                std::string& how) {
    if (nan) {
      fits = false;
      how = "SQLite holds no NaN as a number, so writing it does not keep the value";
      return;
    }
    const std::optional<std::string> exact = canonical_number(text);
    if (!exact) return;
    if (c.sqlite_number != 'r') {
      const std::optional<__int128> whole = wide_integer(*exact);
      if (whole && *whole >= std::numeric_limits<std::int64_t>::min() &&
          *whole <= std::numeric_limits<std::int64_t>::max()) {
        return;
      }
    }
    const double value = std::strtod(exact->c_str(), nullptr);
    if (!std::isfinite(value)) return;
    const std::string held = fmt::format("{}", value);
    // A double read back is shown by its shortest digits or all of them.
    fits = canonical_number(held) == exact || canonical_number(fmt::format("{:.1100f}", value)) == exact;
    shown = text;
    how = fmt::format("SQLite keeps it as a REAL of about 16 significant digits and would hold {} in its place, so "
                      "writing it rounds the value and the row stays different",
                      held);
  }

  // A number into a MySQL-family FLOAT(M,D) or DOUBLE(M,D): the server
  // rounds it to D digits after the point (a FLOAT(M,D) then to the float
  // nearest that), shows it back with D digits, and refuses one of more
  // than M - D digits before the point.
  void fixed_float_fit(const Column::FixedFloat& f, const std::string& text, bool& fits,
                       std::string& how) const {
    const std::optional<std::string> exact = canonical_number(text);
    const std::optional<DecimalDigits> digits = exact ? decimal_digits(*exact) : std::nullopt;
    if (!exact || !digits) return;
    const double value = std::strtod(exact->c_str(), nullptr);
    const double step = std::pow(10.0, f.scale);
    const double rounded = std::round(value * step) / step;
    const double kept = f.single ? static_cast<double>(static_cast<float>(rounded)) : rounded;
    if (!std::isfinite(kept)) return;
    const std::string held = fmt::format("{:.{}f}", kept, f.scale);
    const std::optional<DecimalDigits> held_digits = decimal_digits(held);
    if (held_digits && held_digits->whole > f.whole) {
      fits = false;
      how = fmt::format("the type holds {} {} before the point at most, so writing it fails",
                        f.whole, f.whole == 1 ? "digit" : "digits");
      return;
    }
    if (canonical_number(held) == exact ||
        (tolerance_ > 0 && std::fabs(kept - value) <= tolerance_))
      return;
    fits = false;
    how = digits->fraction > f.scale ? fmt::format(
                                           "the type keeps {} {} after the point, so writing it "
                                           "rounds the value and the row stays "
                                           "different",
                                           f.scale, f.scale == 1 ? "digit" : "digits")
                                     : fmt::format(
                                           "the type keeps about 7 significant digits and would "
                                           "hold {} in its place, so writing "
                                           "it rounds the value and the row stays different",
                                           held);
  }

  // A text into a SQLite column of a numbering affinity: one that reads as
  // a decimal number is stored as that number, which keeps it only where the
  // text is the number's own spelling ('7', not '007', '+7' or '1e2').
  static void sqlite_text_fit(const Column& c, const std::string& text, bool& fits, std::string& how) {
    const std::optional<std::string> exact = canonical_number(text);
    if (!exact) return;
    if (*exact == text) {
      std::string shown;
      sqlite_number_fit(c, text, false, fits, shown, how);
      return;
    }
    const std::optional<__int128> whole = c.sqlite_number != 'r' ? wide_integer(*exact) : std::nullopt;
    const bool integer = whole && *whole >= std::numeric_limits<std::int64_t>::min() &&
                         *whole <= std::numeric_limits<std::int64_t>::max();
    fits = false;
    how = fmt::format("SQLite's affinity of the column stores it as the number {}, so writing it does not keep the "
                      "value",
                      integer ? *exact : fmt::format("{}", std::strtod(exact->c_str(), nullptr)));
  }

  // The bytes a UTF-8 text takes in a MySQL-family character set; none
  // for a set whose sizes the compare does not know.
  static std::optional<std::size_t> bytes_in(std::string_view charset, std::string_view text) {
    if (charset.starts_with("utf8")) return text.size();
    constexpr std::string_view kSingleByte[] = {"latin1", "latin2", "latin5", "latin7", "ascii",  "cp1250",
                                                "cp1251", "cp1256", "cp1257", "cp850",  "cp852",  "cp866",
                                                "koi8r",  "koi8u",  "greek",  "hebrew", "dec8",   "hp8",
                                                "swe7",   "tis620", "macce",  "macroman", "armscii8",
                                                "geostd8", "keybcs2"};
    if (std::find(std::begin(kSingleByte), std::end(kSingleByte), charset) == std::end(kSingleByte)) {
      return std::nullopt;
    }
    std::size_t characters = 0;
    for (const char ch : text) characters += (static_cast<unsigned char>(ch) & 0xC0) != 0x80 ? 1 : 0;
    return characters;
  }

  // The digits after a time's seconds ("10:00:00.750+02" has 2), its last
  // zeros left out; 0 for a text that shows no time.
  static int fraction_digits(std::string_view text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return 0;
    const std::size_t point = text.find('.', colon);
    if (point == std::string_view::npos) return 0;
    std::size_t end = point + 1;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end])) != 0) ++end;
    std::string_view digits = text.substr(point + 1, end - point - 1);
    while (digits.ends_with('0')) digits.remove_suffix(1);
    return static_cast<int>(digits.size());
  }

  // A number past the range of a float column, or nearer 0 than it holds
  // (PostgreSQL refuses it, MariaDB keeps 0): the words; none where it fits.
  std::optional<std::string> float_range_refusal(const Column& c, const std::string& text) const {
    const std::optional<DecimalDigits> digits = decimal_digits(text);
    if (!digits || digits->whole + digits->fraction == 0) return std::nullopt;
    const double value = std::strtod(text.c_str(), nullptr);
    const bool single = c.float_bytes == 4;
    const double held = single ? static_cast<double>(static_cast<float>(value)) : value;
    const std::string_view top = single ? "3.4e38" : "1.8e308";
    // A value the float rounds to its largest one is the type's own: the
    // statements write it as that float (MariaDB refuses the digits past
    // FLT_MAX it is shown by).
    if (std::isinf(held)) {
      return fmt::format("the type holds numbers from about -{0} to {0} only, so writing it fails", top);
    }
    if (held != 0.0) return std::nullopt;
    return fmt::format("the type holds no number nearer 0 than about {} but 0, so writing it {}",
                       single ? "1.4e-45" : "4.9e-324",
                       postgres_target_ ? "fails" : "stores 0 and the row stays different");
  }

  // Whether a time's text ("838:59:59", "-01:00:00", "10:00:00.5+02") is
  // one of a day's, 24:00:00 the last: a MySQL-family TIME reaches past both
  // ends.
  static bool within_a_day(std::string_view text) {
    if (text.starts_with('-')) return false;
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return true;
    const std::string_view hours = text.substr(0, colon);
    if (hours.find_first_not_of("0123456789") != std::string_view::npos) return true;
    if (hours.size() > 2) return false;
    const int hour = std::stoi(std::string(hours));
    if (hour != 24) return hour < 24;
    // Past 24:00:00 by any minute, second or fraction.
    const std::string_view rest = text.substr(colon);
    return rest.substr(0, std::min(rest.find_first_of("+-"), rest.size())).find_first_of("123456789") ==
           std::string_view::npos;
  }

  // A MySQL-family date with a zero year, month or day part ("0000-00-00",
  // "2020-00-15"); a year 0 alone is written as the year 1 BC.
  static bool zero_in_date(std::string_view text) {
    const auto digits = [&](std::size_t at) {
      return at + 2 <= text.size() && std::isdigit(static_cast<unsigned char>(text[at])) != 0 &&
             std::isdigit(static_cast<unsigned char>(text[at + 1])) != 0;
    };
    if (text.size() < 10 || text[4] != '-' || text[7] != '-' || !digits(5) || !digits(8)) return false;
    return text.substr(5, 2) == "00" || text.substr(8, 2) == "00";
  }

  // The first key an object of the JSON text repeats, at any depth; none
  // for another text.
  static std::optional<std::string> repeated_key(std::string_view text) {
    if (text.find('{') == std::string_view::npos) return std::nullopt;
    const Result<json::Value> doc = json::parse(text);
    if (!doc) return std::nullopt;
    const std::function<std::optional<std::string>(const json::Value&)> walk =
        [&](const json::Value& value) -> std::optional<std::string> {
      if (value.is_array()) {
        for (const json::Value& item : value.as_array()) {
          if (auto found = walk(item)) return found;
        }
      } else if (value.is_object()) {
        std::set<std::string_view> keys;
        for (const json::Member& member : value.as_object()) {
          if (!keys.insert(member.key).second) return member.key;
          if (auto found = walk(member.value)) return found;
        }
      }
      return std::nullopt;
    };
    return walk(*doc);
  }

  // A text with its NUL characters shown as \0, quoted.
  static std::string spelled_nul(std::string_view text) {
    std::string out = "'";
    for (const char ch : text) {
      if (ch == '\0') out += "\\0";
      else out += ch;
    }
    return out + "'";
  }

  std::size_t key_count_;
  std::vector<bool> credentials_;
  double tolerance_ = 0.0;
  bool postgres_target_ = false;
  std::vector<Column> columns_;
};

// The compared positions of the target's columns `names` (their types
// added to `types`), where each is written as the value it was read: a bit
// or bytes beside another class is written otherwise. None where one is
// not, or none is named.
std::optional<std::vector<std::size_t>> written_positions(const PlannedCompare& planned,
                                                          const std::vector<std::string>& names,
                                                          std::vector<std::string>* types) {
  std::vector<const CompareColumn*> compared;
  for (const CompareColumn& column : planned.plan.columns) {
    if (column.compared) compared.push_back(&column);
  }
  std::vector<std::size_t> out;
  for (const std::string& name : names) {
    const auto at = std::find_if(compared.begin(), compared.end(),
                                 [&](const CompareColumn* c) { return c->target_name == name; });
    if (at == compared.end() || !(*at)->synced || lower_base((*at)->target_type) == "bit" ||
        type_class((*at)->source_type) != type_class((*at)->target_type)) {
      return std::nullopt;
    }
    out.push_back(static_cast<std::size_t>(at - compared.begin()));
    if (types != nullptr) types->push_back((*at)->target_type);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Per foreign key of a table referring to itself, per column: the values
// its rows write that the column's collation holds equal to another
// spelling a parent's key is written with, mapped to that spelling.
using ReferenceSpellings = std::map<const ForeignKeyInfo*, std::vector<std::map<std::string, std::string>>>;

// The values the sync writes into each unique key and each foreign key of
// the target whose columns it compares (the first ones of each key, with
// the row writing them): the target looks them up before the apply, in its
// rows outside the compared ones and in the parent tables.
class WrittenKeys {
 public:
  struct Tuple {
    std::vector<std::string> values;  // "" for NULL
    std::vector<CellKind> kinds;
    bool operator<(const Tuple& other) const {
      if (values != other.values) return values < other.values;
      return nulls() < other.nulls();
    }
    std::vector<bool> nulls() const {
      std::vector<bool> out;
      for (const CellKind kind : kinds) out.push_back(kind == CellKind::null);
      return out;
    }
  };
  struct Key {
    const IndexInfo* unique = nullptr;
    const ForeignKeyInfo* foreign = nullptr;
    std::vector<std::size_t> positions;
    std::vector<std::string> types;
    // Each distinct tuple written, with the first row writing it, and
    // those of them an insert writes.
    std::map<Tuple, RowText> written;
    std::set<Tuple> inserted;
    // More tuples were written than `written` holds.
    bool full = false;
    // The tuples of the compared target rows that keep them where a kind is
    // not chosen, with the row holding each: a row only the target has
    // (kept without deletes), a row whose update gives its tuple up (kept
    // without updates). Unique keys only.
    struct Holder {
      RowText row;
      bool target_only = false;
      // What an update writes there instead, where not NULL.
      std::optional<Tuple> now;
      // The row's key cells, as the target holds them.
      CellRow identity;
    };
    std::map<Tuple, Holder> kept;
    // A PostgreSQL index holding NULL equal to NULL (NULLS NOT DISTINCT):
    // a tuple with NULLs in it is a value there.
    bool nulls_equal = false;
    // A foreign key's tuples that updates move, with the row moving each,
    // the first ones.
    struct Move {
      Tuple from;
      Tuple to;
      RowText row;
    };
    std::vector<Move> moved;
    // The columns of a non-unique key that other tables' keys refer to.
    std::vector<std::string> referred = {};
    // Such a key's updates in the order the compare met them (the apply's),
    // each row's key cells as text: a later update may take the rows an
    // earlier one's cascade moved.
    struct Step {
      Tuple from;
      Tuple to;
      std::vector<std::string> identity;
    };
    std::vector<Step> steps = {};
  };

  WrittenKeys() = default;
  WrittenKeys(const PlannedCompare& planned, std::size_t key_count)
      : key_count_(key_count), credentials_(credential_keys(planned)) {
    const auto key_of = [&](const std::vector<std::string>& names) -> std::optional<Key> {
      Key key;
      auto positions = written_positions(planned, names, &key.types);
      if (!positions) return std::nullopt;
      key.positions = std::move(*positions);
      return key;
    };
    for (const IndexInfo& x : planned.target.indexes) {
      if (!(x.unique || x.primary) || x.definition.find(" WHERE ") != std::string::npos) continue;
      if (auto key = key_of(x.columns)) {
        key->unique = &x;
        key->nulls_equal = x.definition.find("NULLS NOT DISTINCT") != std::string::npos;
        keys_.push_back(std::move(*key));
      }
    }
    for (const ForeignKeyInfo& fk : planned.target.foreign_keys) {
      if (fk.columns.size() != fk.target_columns.size()) continue;
      if (auto key = key_of(fk.columns)) {
        key->foreign = &fk;
        keys_.push_back(std::move(*key));
      }
    }
    for (const std::vector<std::string>& columns : planned.referred) {
      if (auto key = key_of(columns)) {
        key->referred = columns;
        referred_.push_back(std::move(*key));
      }
    }
  }

  void add_insert(const CellRow& row) { note(row, nullptr); }
  void add_update(const CellRow& source, const CellRow& target, const std::vector<std::uint32_t>& changed) {
    note(source, &changed);
    for (Key& key : holding_keys()) {
      if (key.kept.size() >= kKept || !touches(key, changed)) continue;
      if (auto tuple = tuple_of(key, target)) {
        key.kept.emplace(std::move(*tuple),
                         Key::Holder{row_text(target, key_count_, credentials_), false,
                                     tuple_of(key, source), identity(target)});
      }
    }
    for (Key& key : referred_) {
      if (key.steps.size() >= kKept || !touches(key, changed)) continue;
      auto from = tuple_of(key, target);
      auto to = tuple_of(key, source);
      if (!from || !to) continue;
      std::vector<std::string> cells;
      for (const Cell& cell : identity(target)) cells.push_back(cell_display_text(cell).value_or(""));
      key.steps.push_back({std::move(*from), std::move(*to), std::move(cells)});
    }
  }
  void add_moved(const CellRow& source, const CellRow& target, const std::vector<std::uint32_t>& changed) {
    for (Key& key : keys_) {
      if (key.foreign == nullptr || key.moved.size() >= kKept || !touches(key, changed)) continue;
      auto from = tuple_of(key, target);
      auto to = tuple_of(key, source);
      if (from && to && from->values != to->values) {
        key.moved.push_back(
            {std::move(*from), std::move(*to), row_text(target, key_count_, credentials_)});
      }
    }
  }
  void add_target_only(const CellRow& target) {
    for (Key& key : holding_keys()) {
      auto tuple = tuple_of(key, target);
      if (!tuple) continue;
      Key::Holder holder{row_text(target, key_count_, credentials_), true, std::nullopt,
                         identity(target)};
      // Under a non-unique key one row may be deleted and another updated
      // off the same value: the deletes run first, so the value's children
      // meet the delete's action and none is left for the update's.
      if (const auto found = key.kept.find(*tuple); found != key.kept.end()) {
        if (!found->second.target_only) found->second = std::move(holder);
        continue;
      }
      if (key.kept.size() >= kKept) continue;
      key.kept.emplace(std::move(*tuple), std::move(holder));
    }
  }
  const std::vector<Key>& keys() const { return keys_; }
  // The column lists only other tables' keys refer to (`referred` set):
  // their kept tuples, none written.
  const std::vector<Key>& referred_keys() const { return referred_; }
  // The tuples a foreign key's rows write, each value respelled as the
  // parent's value its collation holds equal to it (ReferenceSpellings').
  void respell(const ReferenceSpellings& spellings) {
    for (Key& key : keys_) {
      const auto found = key.foreign != nullptr ? spellings.find(key.foreign) : spellings.end();
      if (found == spellings.end()) continue;
      const auto respelled = [&](Tuple tuple) {
        for (std::size_t i = 0; i < tuple.values.size() && i < found->second.size(); ++i) {
          const auto as = found->second[i].find(tuple.values[i]);
          if (tuple.kinds[i] != CellKind::null && as != found->second[i].end()) tuple.values[i] = as->second;
        }
        return tuple;
      };
      std::map<Tuple, RowText> written;
      for (auto& [tuple, row] : key.written) written.emplace(respelled(tuple), std::move(row));
      key.written = std::move(written);
      std::set<Tuple> inserted;
      for (const Tuple& tuple : key.inserted) inserted.insert(respelled(tuple));
      key.inserted = std::move(inserted);
      for (Key::Move& move : key.moved) move.to = respelled(std::move(move.to));
    }
  }
  // The rows (key cells as text) whose updates the apply makes before its
  // deletes (SyncTarget's early_updates): they refer to no deleted row then.
  void move_first(std::set<std::vector<std::string>> rows) { moved_first_ = std::move(rows); }
  const std::set<std::vector<std::string>>& moved_first() const { return moved_first_; }
  // An index over expressions: its listed columns are not its value.
  void leave_out(const std::set<std::string>& indexes) {
    std::erase_if(keys_, [&](const Key& key) { return key.unique != nullptr && indexes.contains(key.unique->name); });
  }

 private:
  std::set<std::vector<std::string>> moved_first_;
  static constexpr std::size_t kKept = 10000;
  // As many as the insert order takes: the values a cycle's rows refer to
  // are all among those the apply inserts.
  static constexpr std::size_t kWritten = 100000;

  CellRow identity(const CellRow& row) const {
    return CellRow(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(std::min(key_count_, row.size())));
  }

  static bool touches(const Key& key, const std::vector<std::uint32_t>& changed) {
    return std::any_of(key.positions.begin(), key.positions.end(), [&](std::size_t p) {
      return std::find(changed.begin(), changed.end(), p) != changed.end();
    });
  }

  static std::optional<Tuple> tuple_of(const Key& key, const CellRow& row) {
    Tuple tuple;
    for (const std::size_t p : key.positions) {
      if (p >= row.size()) return std::nullopt;
      // NULL clashes with no row and needs no parent, but where the key
      // holds it equal to NULL. An instant is written under the apply's own
      // time zone, not the look's: left to the server.
      if (row[p].is_null() && key.nulls_equal) {
        tuple.values.emplace_back();
        tuple.kinds.push_back(CellKind::null);
        continue;
      }
      const std::optional<std::string> text = cell_display_text(row[p]);
      const auto* temporal = row[p].get_if<Cell::Temporal>();
      if (!text || (temporal != nullptr && temporal->zoned)) return std::nullopt;
      tuple.values.push_back(*text);
      tuple.kinds.push_back(row[p].kind());
    }
    return tuple;
  }

  void note(const CellRow& row, const std::vector<std::uint32_t>* changed) {
    for (Key& key : keys_) {
      // An update that leaves the key's values as they were writes none.
      if (changed != nullptr && !touches(key, *changed)) continue;
      auto tuple = tuple_of(key, row);
      if (!tuple) continue;
      if (key.written.size() >= kWritten && !key.written.contains(*tuple)) {
        key.full = true;
        continue;
      }
      if (changed == nullptr) key.inserted.insert(*tuple);
      key.written.emplace(std::move(*tuple), row_text(row, key_count_, credentials_));
    }
  }

  // The unique keys and the referred column lists, whose kept tuples are noted.
  std::vector<std::reference_wrapper<Key>> holding_keys() {
    std::vector<std::reference_wrapper<Key>> out;
    for (Key& key : keys_) {
      if (key.unique != nullptr) out.emplace_back(key);
    }
    for (Key& key : referred_) out.emplace_back(key);
    return out;
  }

  std::size_t key_count_ = 0;
  std::vector<bool> credentials_;
  std::vector<Key> keys_;
  std::vector<Key> referred_;
};

// The characters (or bytes) of `column` a MySQL key holds, where it holds
// a prefix only: "u(3)" among the parts of its definition.
std::optional<std::size_t> key_prefix(const IndexInfo& x, const std::string& column) {
  for (const std::string& name : {column, "`" + column + "`"}) {
    const std::string part = name + "(";
    for (std::size_t at = x.definition.find(part); at != std::string::npos; at = x.definition.find(part, at + 1)) {
      if (at == 0 || (x.definition[at - 1] != '(' && x.definition[at - 1] != ' ')) continue;
      std::size_t end = at + part.size();
      std::size_t length = 0;
      while (end < x.definition.size() && std::isdigit(static_cast<unsigned char>(x.definition[end])) != 0) {
        length = length * 10 + static_cast<std::size_t>(x.definition[end++] - '0');
      }
      if (end > at + part.size() && end < x.definition.size() && x.definition[end] == ')') return length;
    }
  }
  return std::nullopt;
}

// A key's tuple as the refusals show it: "('x', 3)".
std::string tuple_literals(const SqlDialect& d, const WrittenKeys::Tuple& tuple) {
  std::vector<std::string> shown;
  for (std::size_t i = 0; i < tuple.values.size(); ++i) {
    const bool quoted = tuple.kinds[i] != CellKind::number && tuple.kinds[i] != CellKind::boolean;
    shown.push_back(tuple.kinds[i] == CellKind::null ? "NULL"
                    : quoted                         ? d.string_literal(tuple.values[i])
                                                     : tuple.values[i]);
  }
  return fmt::format("({})", fmt::join(shown, ", "));
}

std::vector<std::optional<std::string>> tuple_values(const WrittenKeys::Tuple& tuple) {
  std::vector<std::optional<std::string>> out;
  for (std::size_t i = 0; i < tuple.values.size(); ++i) {
    out.push_back(tuple.kinds[i] == CellKind::null ? std::nullopt : std::optional<std::string>(tuple.values[i]));
  }
  return out;
}

std::string masked_tuple(const std::string& words, const WrittenKeys::Tuple& tuple) {
  return mask_echoed_values(words, tuple_values(tuple));
}

// A written value that a kept row of the target holds, as its refusal
// names it.
struct KeptClash {
  std::string into;   // "unique key c (c)"
  std::string shown;  // "('x')"
  std::vector<std::optional<std::string>> values;  // masked in the words
  bool conflicts = false;  // an exclusion constraint's
  std::vector<std::string> columns = {};  // of `values`: names or expressions
};

KeptClash key_clash(const SqlDialect& d, const WrittenKeys::Key& key, const WrittenKeys::Tuple& tuple) {
  return {fmt::format("unique key {} ({})", key.unique->name, fmt::join(key.unique->columns, ", ")),
          tuple_literals(d, tuple), tuple_values(tuple), false, key.unique->columns};
}

// Written values of the target's unique keys that a compared row of the
// target keeps where a kind is not chosen, so that writing them fails
// then: a row only the target has keeps its values without deletes, a row
// whose update gives its value up keeps it without updates (a value
// another update takes is a swap, parked). `without_deletes` and
// `without_updates`: that kind's refusal of the key is said already.
std::optional<CompareEntry::KindRefusal> kept_value_refusal(const KeptClash& clash, bool inserted,
                                                            const RowText& row,
                                                            const WrittenKeys::Key::Holder& holder,
                                                            bool& without_deletes,
                                                            bool& without_updates) {
  if (holder.row == row) return std::nullopt;
  const bool target_only = holder.target_only;
  if ((target_only && without_deletes) || (!target_only && (without_updates || !inserted))) return std::nullopt;
  (target_only ? without_deletes : without_updates) = true;
  const std::string words = fmt::format(
      "The source's row {} writes {} into the target's {}, {}{}: without {} the apply keeps it, and writing the "
      "value fails. Choose {} too, or change the value in the source or in that row.",
      row, clash.shown, clash.into,
      fmt::format(fmt::runtime(clash.conflicts ? "which conflicts with the value of the target's row {}"
                                               : "which the target's row {} holds"),
                  holder.row),
      target_only ? "; that row is only in the target" : " until its update gives it up",
      target_only ? "deletes" : "updates", target_only ? "deletes" : "updates");
  return CompareEntry::KindRefusal{masked_key_values(words, clash.columns, clash.values),
                                   SyncKinds{inserted, !inserted, false},
                                   SyncKinds{false, !target_only, target_only}};
}

// The same over one key, the values compared as their text: of a target
// whose server is not asked, or a key whose values are equal only as the
// same text.
void kept_text_refusals(const SqlDialect& d, const WrittenKeys::Key& key, std::vector<CompareEntry::KindRefusal>& out) {
  if (key.unique == nullptr || key.kept.empty()) return;
  bool without_deletes = false;
  bool without_updates = false;
  for (const auto& [tuple, row] : key.written) {
    const auto held = key.kept.find(tuple);
    if (held == key.kept.end()) continue;
    if (auto refusal = kept_value_refusal(key_clash(d, key, tuple), key.inserted.contains(tuple), row, held->second,
                                          without_deletes, without_updates)) {
      out.push_back(std::move(*refusal));
    }
  }
}

// Whether every column of the key holds integers or UUIDs, whose values
// the engine holds equal only where their text is the same: a key (most
// often the table's own) the server need not be asked about, which would
// cost a round trip for every 100 values an apply writes.
bool equal_only_as_text(const WrittenKeys::Key& key) {
  return std::all_of(key.types.begin(), key.types.end(), [](const std::string& type) {
    return integer_type_bounds(type).has_value() || lower_base_type_name(type) == "uuid";
  });
}

// The target's row whose key columns (`identity`) hold `cells`; none where
// one cannot be bound.
std::optional<std::string> found_by_key(const SqlDialect& d, StatementBuilder& builder,
                                        const std::vector<const CompareColumn*>& identity, const CellRow& cells) {
  std::vector<std::string> terms;
  for (std::size_t i = 0; i < identity.size(); ++i) {
    const auto* temporal = i < cells.size() ? cells[i].get_if<Cell::Temporal>() : nullptr;
    if (i >= cells.size() || (temporal != nullptr && temporal->zoned)) return std::nullopt;
    const std::string column = d.quote_identifier(identity[i]->target_name);
    const std::optional<std::string> text = cell_display_text(cells[i]);
    terms.push_back(text ? fmt::format("{} = {}", column,
                                       builder.bind(*text, identity[i]->target_type, cells[i].kind()))
                         : column + " IS NULL");
  }
  return fmt::format("{}", fmt::join(terms, " AND "));
}

// The same judged by the target's server, under the key's own comparison
// (its collation, trailing spaces, a prefix): the values written that some
// target row holds as equal, then which of them the kept rows hold, the
// rows found by their keys; 100 values and 100 rows a query. A look that
// fails refuses nothing; the server then refuses as before.
// `only`: the target read as ONLY itself, its inheritance children's rows
// held by keys of their own.
Result<std::vector<CompareEntry::KindRefusal>> kept_value_refusals(Sides& sides, const PlannedCompare& planned,
                                                                   const ObjectRef& target,
                                                                   const WrittenKeys& written, bool only) {
  CompareSide& side = sides.target;
  const SqlDialect& d = session_of(side).dialect();
  const std::string read_table = (only ? "ONLY " : "") + d.table_reference(target);
  std::vector<CompareEntry::KindRefusal> out;
  if (d.flavor() != Flavor::postgres && d.flavor() != Flavor::mysql) {
    for (const WrittenKeys::Key& key : written.keys()) kept_text_refusals(d, key, out);
    return out;
  }
  std::vector<const CompareColumn*> identity;
  for (const CompareColumn& c : planned.plan.columns) {
    if (c.compared && c.key) identity.push_back(&c);
  }
  constexpr std::size_t kBatch = 100;
  using Written = std::pair<const WrittenKeys::Tuple, RowText>;
  using Kept = std::pair<const WrittenKeys::Tuple, WrittenKeys::Key::Holder>;
  for (const WrittenKeys::Key& key : written.keys()) {
    if (key.unique == nullptr || key.kept.empty() || key.written.empty()) continue;
    if (equal_only_as_text(key)) {
      kept_text_refusals(d, key, out);
      continue;
    }
    const std::vector<std::string>& columns = key.unique->columns;
    std::vector<std::optional<std::size_t>> prefixes(columns.size());
    if (d.flavor() == Flavor::mysql) {
      for (std::size_t i = 0; i < columns.size(); ++i) prefixes[i] = key_prefix(*key.unique, columns[i]);
    }
    // The written tuple equal to the key's values of the rows of `from`.
    const auto equal = [&](StatementBuilder& builder, const std::string& from, const WrittenKeys::Tuple& tuple) {
      std::vector<std::string> terms;
      for (std::size_t i = 0; i < columns.size(); ++i) {
        const std::string column = from + d.quote_identifier(columns[i]);
        if (tuple.kinds[i] == CellKind::null) {
          terms.push_back(column + " IS NULL");
          continue;
        }
        const std::string value = builder.bind(tuple.values[i], key.types[i], tuple.kinds[i]);
        terms.push_back(prefixes[i] ? fmt::format("LEFT({0}, {2}) = LEFT({1}, {2})", column, value, *prefixes[i])
                                    : fmt::format("{} = {}", column, value));
      }
      return fmt::format("{}", fmt::join(terms, " AND "));
    };
    // The written values some target row holds.
    std::vector<const Written*> held;
    std::vector<const Written*> batch;
    const auto look = [&]() -> Result<void> {
      StatementBuilder builder(d, false, BinaryValues::hex);
      std::vector<std::string> exists;
      for (const Written* w : batch) {
        exists.push_back(fmt::format("CASE WHEN EXISTS (SELECT 1 FROM {} WHERE {}) THEN 1 ELSE 0 END",
                                     read_table, equal(builder, "", w->first)));
      }
      // A value the column's type refuses fails the look; the write names it.
      auto found = side_rows(side, target.database, fmt::format("SELECT {}", fmt::join(exists, ", ")),
                             to_param_values(builder.params));
      if (!found || found->empty()) return {};
      for (std::size_t i = 0; i < batch.size() && i < found->front().size(); ++i) {
        if (found->front()[i] == "1") held.push_back(batch[i]);
      }
      return {};
    };
    for (const Written& w : key.written) {
      batch.push_back(&w);
      if (batch.size() < kBatch) continue;
      CV_TRY(look());
      batch.clear();
    }
    if (!batch.empty()) CV_TRY(look());
    if (held.empty()) continue;
    std::vector<const Kept*> kept;
    for (const Kept& k : key.kept) kept.push_back(&k);
    bool without_deletes = false;
    bool without_updates = false;
    for (std::size_t from = 0; from < held.size() && !(without_deletes && without_updates); from += kBatch) {
      const std::size_t end = std::min(held.size(), from + kBatch);
      for (std::size_t at = 0; at < kept.size() && !(without_deletes && without_updates); at += kBatch) {
        StatementBuilder builder(d, false, BinaryValues::hex);
        std::vector<std::string> rows;
        std::vector<std::string> picked;
        for (const std::string& c : columns) picked.push_back(d.quote_identifier(c));
        for (std::size_t k = at; k < std::min(kept.size(), at + kBatch); ++k) {
          const std::optional<std::string> where = found_by_key(d, builder, identity, kept[k]->second.identity);
          if (!where) continue;
          rows.push_back(fmt::format("SELECT {} AS cv_n, {} FROM {} WHERE {}", k, fmt::join(picked, ", "),
                                     read_table, *where));
        }
        if (rows.empty()) continue;
        std::vector<std::string> hits;
        for (std::size_t w = from; w < end; ++w) {
          hits.push_back(fmt::format("SELECT {} AS cv_w, cv_n FROM cv_kept WHERE {}", w,
                                     equal(builder, "cv_kept.", held[w]->first)));
        }
        auto found = side_rows(side, target.database,
                               fmt::format("WITH cv_kept AS ({}) SELECT cv_w, cv_n FROM ({}) cv_h ORDER BY cv_w, cv_n",
                                           fmt::join(rows, " UNION ALL "), fmt::join(hits, " UNION ALL ")),
                               to_param_values(builder.params));
        if (!found) continue;
        for (const std::vector<std::string>& hit : *found) {
          if (hit.size() < 2) continue;
          const std::size_t w = std::strtoul(hit[0].c_str(), nullptr, 10);
          const std::size_t k = std::strtoul(hit[1].c_str(), nullptr, 10);
          if (w >= held.size() || k >= kept.size()) continue;
          const WrittenKeys::Tuple& tuple = held[w]->first;
          if (auto refusal = kept_value_refusal(key_clash(d, key, tuple), key.inserted.contains(tuple), held[w]->second,
                                                kept[k]->second, without_deletes, without_updates)) {
            out.push_back(std::move(*refusal));
          }
        }
      }
    }
  }
  return out;
}

bool checked_at_the_commit(const PlannedCompare& planned, const ForeignKeyInfo& fk);

// The order of the inserts into a table whose foreign keys refer to the
// table itself: a row whose parent the same apply inserts goes after it,
// since a server that checks each row as it is written (InnoDB) refuses
// the child before its parent. Rows that refer to one another round a
// cycle have no such order.
class InsertOrder {
 public:
  struct Order {
    std::vector<std::uint32_t> levels;
    // The rows of a cycle, and the foreign key they refer to one another by.
    std::vector<std::string> cycle;
    const ForeignKeyInfo* through = nullptr;
    // Of inserts: the most rows one cycle level holds, each such level sent
    // in one INSERT. Of deletes: how many rows are of a cycle or behind one.
    std::size_t round = 0;
    // Every key round the cycle deletes by cascade (of deleted rows).
    bool cascades = false;
  };

  InsertOrder() = default;
  // Of deleted rows (`deletes`), by the keys that refuse deleting a row
  // another refers to or delete it with its parent (a parent deleted first
  // would take the child its own delete then misses): the reverse of it is
  // the order of the deletes.
  InsertOrder(const PlannedCompare& planned, const ObjectRef& target, std::size_t key_count,
              bool deletes = false)
      : key_count_(key_count), credentials_(credential_keys(planned)), deletes_(deletes) {
    for (const ForeignKeyInfo& fk : planned.target.foreign_keys) {
      const std::string action = fk.on_delete ? lower_text(*fk.on_delete) : std::string();
      // A key checked at the commit takes the rows in any order; its
      // cascade still runs at each statement's end.
      const bool any_order = checked_at_the_commit(planned, fk) && !(deletes && action == "cascade");
      if (fk.columns.size() != fk.target_columns.size() || fk.target.name != target.name ||
          fk.target.schema != target.schema || any_order) {
        continue;
      }
      if (deletes && !action.empty() && action != "restrict" && action != "no action" && action != "cascade") {
        continue;
      }
      // A deleted row's values are the target's own, whatever the source
      // holds or the sync writes.
      auto child = deletes ? read_positions(planned, fk.columns) : written_positions(planned, fk.columns, nullptr);
      auto parent = deletes ? read_positions(planned, fk.target_columns)
                            : written_positions(planned, fk.target_columns, nullptr);
      if (child && parent) links_.push_back({&fk, std::move(*child), std::move(*parent)});
    }
  }

  // Whether the rows are ordered by the foreign key `name`: the compare
  // reads its columns and those it refers to.
  bool orders_by(std::string_view name) const {
    return std::any_of(links_.begin(), links_.end(), [&](const Link& link) { return link.fk->name == name; });
  }

  // The values at `positions` as one text; none where one is NULL (such a
  // row needs no parent).
  static std::optional<std::string> tuple(const CellRow& row, const std::vector<std::size_t>& positions) {
    std::string out;
    for (const std::size_t p : positions) {
      const std::optional<std::string> text = p < row.size() ? cell_display_text(row[p]) : std::nullopt;
      if (!text) return std::nullopt;
      out += fmt::format("{}:{};", text->size(), *text);
    }
    return out;
  }

  void add(const CellRow& row) {
    if (links_.empty() || overflow_) return;
    if (rows_.size() >= kOrdered) {
      overflow_ = true;
      return;
    }
    Row r;
    // Only the words name a row by it.
    r.key = key_text(row, key_count_, credentials_);
    for (const Link& link : links_) {
      r.child.push_back(tuple(row, link.child));
      r.parent.push_back(tuple(row, link.parent));
    }
    rows_.push_back(std::move(r));
  }

  // The references of the rows respelled as the parents' values their
  // collation holds equal to them (ReferenceSpellings').
  void respell(const ReferenceSpellings& spellings) {
    for (std::size_t l = 0; l < links_.size(); ++l) {
      const auto found = spellings.find(links_[l].fk);
      if (found == spellings.end()) continue;
      for (Row& r : rows_) {
        if (!r.child[l]) continue;
        // Each value of the tuple is "size:text;".
        std::string out;
        std::string_view rest(*r.child[l]);
        for (std::size_t i = 0; !rest.empty(); ++i) {
          const std::size_t colon = rest.find(':');
          const std::size_t size = std::strtoul(std::string(rest.substr(0, colon)).c_str(), nullptr, 10);
          std::string value(rest.substr(colon + 1, size));
          rest.remove_prefix(std::min(rest.size(), colon + 2 + size));
          if (i < found->second.size()) {
            const auto as = found->second[i].find(value);
            if (as != found->second[i].end()) value = as->second;
          }
          out += fmt::format("{}:{};", value.size(), value);
        }
        r.child[l] = std::move(out);
      }
    }
  }

  // Each insert's level: the longest chain of inserted parents above it;
  // the rows of a cycle after all others, from kCycleInsertLevel on, and
  // those referring to them after them (of deletes: each group of them
  // that no reference joins to another at a level of its own from
  // kCycleInsertLevel on). Empty where no inserted row refers to another, or
  // too many were inserted to order.
  Order order() const {
    Order out;
    if (overflow_ || rows_.empty()) return out;
    const std::size_t n = rows_.size();
    std::vector<std::vector<std::pair<std::size_t, std::size_t>>> parents(n);  // (row, link)
    std::vector<std::vector<std::size_t>> children(n);
    bool any = false;
    for (std::size_t l = 0; l < links_.size(); ++l) {
      std::map<std::string, std::size_t> by_parent;
      for (std::size_t i = 0; i < n; ++i) {
        if (rows_[i].parent[l]) by_parent.emplace(*rows_[i].parent[l], i);
      }
      for (std::size_t i = 0; i < n; ++i) {
        if (!rows_[i].child[l]) continue;
        const auto found = by_parent.find(*rows_[i].child[l]);
        // A row that refers to itself is there when it is checked.
        if (found == by_parent.end() || found->second == i) continue;
        parents[i].emplace_back(found->second, l);
        children[found->second].push_back(i);
        any = true;
      }
    }
    if (!any) return out;
    std::vector<std::size_t> pending(n);
    std::vector<std::size_t> ready;
    for (std::size_t i = 0; i < n; ++i) {
      pending[i] = parents[i].size();
      if (pending[i] == 0) ready.push_back(i);
    }
    out.levels.assign(n, 0);
    std::uint32_t top = 0;
    while (!ready.empty()) {
      const std::size_t i = ready.back();
      ready.pop_back();
      for (const std::size_t c : children[i]) {
        out.levels[c] = std::max(out.levels[c], out.levels[i] + 1);
        top = std::max(top, out.levels[c]);
        if (--pending[c] == 0) ready.push_back(c);
      }
    }
    const auto stuck = std::find_if(pending.begin(), pending.end(), [](std::size_t p) { return p > 0; });
    if (stuck == pending.end()) return out;
    // The rows round one cycle, and their number, where the rows behind
    // go with them (deletes).
    std::vector<std::size_t> group(n, 0);
    std::size_t start = static_cast<std::size_t>(stuck - pending.begin());
    if (deletes_) {
      // Each group of stuck rows that no reference joins to another goes in
      // a DELETE of its own: the largest bounds them, not their sum.
      std::vector<std::size_t> joined(n);
      for (std::size_t i = 0; i < n; ++i) joined[i] = i;
      const auto root = [&](std::size_t i) {
        while (joined[i] != i) i = joined[i] = joined[joined[i]];
        return i;
      };
      for (std::size_t i = 0; i < n; ++i) {
        if (pending[i] == 0) continue;
        for (const auto& p : parents[i]) {
          if (pending[p.first] > 0) joined[root(i)] = root(p.first);
        }
      }
      std::map<std::size_t, std::uint32_t> numbered;
      std::vector<std::size_t> sizes;
      std::vector<std::size_t> firsts;
      for (std::size_t i = 0; i < n; ++i) {
        if (pending[i] == 0) continue;
        const auto [at, fresh] = numbered.emplace(root(i), static_cast<std::uint32_t>(numbered.size()));
        if (fresh) {
          sizes.push_back(0);
          firsts.push_back(i);
        }
        out.levels[i] = kCycleInsertLevel + at->second;
        ++sizes[at->second];
      }
      // The largest group named from its first row in the journal.
      for (std::size_t g = 0; g < sizes.size(); ++g) {
        if (sizes[g] <= out.round) continue;
        out.round = sizes[g];
        start = firsts[g];
      }
    } else {
      start = cycle_levels(parents, pending, out, group);
    }
    // Each stuck row has a stuck parent of its group: followed, they come round.
    std::vector<std::size_t> path;
    std::vector<std::size_t> links;
    std::map<std::size_t, std::size_t> seen;
    std::size_t at = start;
    while (!seen.contains(at)) {
      seen.emplace(at, path.size());
      path.push_back(at);
      const auto next = std::find_if(parents[at].begin(), parents[at].end(), [&](const auto& p) {
        return pending[p.first] > 0 && group[p.first] == group[at];
      });
      links.push_back(next->second);
      at = next->first;
    }
    out.cascades = true;
    for (std::size_t i = seen[at]; i < path.size(); ++i) {
      out.cycle.push_back(rows_[path[i]].key);
      const ForeignKeyInfo& fk = *links_[links[i]].fk;
      if (!fk.on_delete || lower_text(*fk.on_delete) != "cascade") out.cascades = false;
    }
    out.through = links_[links[seen[at]]].fk;
    return out;
  }

 private:
  static constexpr std::size_t kOrdered = 100000;
  struct Link {
    const ForeignKeyInfo* fk;
    std::vector<std::size_t> child;
    std::vector<std::size_t> parent;
  };
  struct Row {
    std::string key;
    std::vector<std::optional<std::string>> child;
    std::vector<std::optional<std::string>> parent;
  };

  // The places of the columns `names` among the compared ones; none where
  // one is not compared.
  static std::optional<std::vector<std::size_t>> read_positions(const PlannedCompare& planned,
                                                                const std::vector<std::string>& names) {
    std::vector<std::string> compared;
    for (const CompareColumn& column : planned.plan.columns) {
      if (column.compared) compared.push_back(column.target_name);
    }
    std::vector<std::size_t> out;
    for (const std::string& name : names) {
      const auto at = std::find(compared.begin(), compared.end(), name);
      if (at == compared.end()) return std::nullopt;
      out.push_back(static_cast<std::size_t>(at - compared.begin()));
    }
    if (out.empty()) return std::nullopt;
    return out;
  }

  // The levels of the inserts no plain order places (`pending`): the rows
  // that refer to one another round a cycle (each group of them, strongly
  // connected, in `group`) at a cycle level, one above the levels of the
  // cycles they refer to; the other rows at the level after the groups they
  // refer to. Gives a row of the largest cycle level.
  static std::size_t cycle_levels(const std::vector<std::vector<std::pair<std::size_t, std::size_t>>>& parents,
                                  const std::vector<std::size_t>& pending, Order& out, std::vector<std::size_t>& group) {
    constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    const std::size_t n = parents.size();
    std::vector<std::size_t> index(n, kNone);
    std::vector<std::size_t> low(n, 0);
    std::vector<bool> on_stack(n, false);
    std::vector<std::size_t> stack;
    std::vector<std::pair<std::size_t, std::size_t>> calls;  // (row, next parent)
    // Per group, found parents' groups first: its depth and whether it is a cycle.
    std::vector<std::uint32_t> depth;
    std::vector<std::vector<std::size_t>> members;
    std::size_t counter = 0;
    const auto enter = [&](std::size_t v) {
      index[v] = low[v] = counter++;
      stack.push_back(v);
      on_stack[v] = true;
      calls.emplace_back(v, 0);
    };
    for (std::size_t s = 0; s < n; ++s) {
      if (pending[s] == 0 || index[s] != kNone) continue;
      enter(s);
      while (!calls.empty()) {
        const std::size_t v = calls.back().first;
        if (calls.back().second < parents[v].size()) {
          const std::size_t w = parents[v][calls.back().second++].first;
          if (pending[w] == 0) continue;
          if (index[w] == kNone) {
            enter(w);
          } else if (on_stack[w]) {
            low[v] = std::min(low[v], index[w]);
          }
          continue;
        }
        calls.pop_back();
        if (!calls.empty()) low[calls.back().first] = std::min(low[calls.back().first], low[v]);
        if (low[v] != index[v]) continue;
        const std::size_t g = members.size();
        members.emplace_back();
        for (;;) {
          const std::size_t w = stack.back();
          stack.pop_back();
          on_stack[w] = false;
          group[w] = g;
          members[g].push_back(w);
          if (w == v) break;
        }
        std::uint32_t d = 0;
        for (const std::size_t w : members[g]) {
          for (const auto& p : parents[w]) {
            if (pending[p.first] > 0 && group[p.first] != g) d = std::max(d, depth[group[p.first]] + 1);
          }
        }
        depth.push_back(d);
      }
    }
    // Each cycle a level of its own, so that its one INSERT holds its rows
    // only: the cycles of one depth side by side, the rows behind them after.
    std::uint32_t top_depth = 0;
    for (const std::uint32_t d : depth) top_depth = std::max(top_depth, d);
    std::vector<std::uint32_t> cycles_at(top_depth + 1, 0);
    for (std::size_t g = 0; g < members.size(); ++g) {
      if (members[g].size() > 1) ++cycles_at[depth[g]];
    }
    std::vector<std::uint32_t> base(top_depth + 1, kCycleInsertLevel);
    for (std::uint32_t d = 1; d <= top_depth; ++d) {
      base[d] = base[d - 1] + 2 * std::max<std::uint32_t>(cycles_at[d - 1], 1);
    }
    std::vector<std::uint32_t> placed(top_depth + 1, 0);
    std::map<std::uint32_t, std::size_t> sizes;
    std::size_t largest = 0;
    for (std::size_t g = 0; g < members.size(); ++g) {
      const bool cycle = members[g].size() > 1;
      const std::uint32_t level = cycle ? base[depth[g]] + 2 * placed[depth[g]]++ : base[depth[g]] - 1;
      for (const std::size_t w : members[g]) out.levels[w] = level;
      if (!cycle) continue;
      const std::size_t size = sizes[level] += members[g].size();
      if (size > out.round) {
        out.round = size;
        // The cycle named from its first row in the journal.
        largest = *std::min_element(members[g].begin(), members[g].end());
      }
    }
    return largest;
  }

  std::size_t key_count_ = 0;
  std::vector<bool> credentials_;
  bool deletes_ = false;
  std::vector<Link> links_;
  std::vector<Row> rows_;
  bool overflow_ = false;
};

// The rows of a cycle as the words name them, the first ones.
std::string listed_rows(const std::vector<std::string>& rows) {
  constexpr std::size_t kListed = 10;
  if (rows.size() == 2) return fmt::format("{} and {}", rows[0], rows[1]);
  std::string out = fmt::format("{}", fmt::join(rows.begin(), rows.begin() + std::min(rows.size(), kListed), ", "));
  if (rows.size() > kListed) out += fmt::format(" and {} more", rows.size() - kListed);
  return out;
}

// Why the rows of a cycle cannot be written (`deletes`: deleted): a server
// that checks each row, or more rows than the one statement can send.
std::string cycle_cause(const SqlDialect& d, const InsertOrder::Order& order, bool deletes, std::size_t one) {
  if (d.flavor() == Flavor::mysql) {
    return deletes ? "the target's server checks each row as it is deleted, so in no order of the deletes is each "
                     "row's child gone first"
                   : "the target's server checks each row as it is written, so in no order of the inserts is each "
                     "row's parent there first";
  }
  return fmt::format("the target's server checks the key at the end of each statement, and these rows{} ({}) are "
                     "more than one {} can send ({})",
                     deletes ? " and those referring to them" : "", order.round, deletes ? "DELETE" : "INSERT", one);
}

// The words for inserted rows that refer to one another round a cycle,
// where the target's server checks each row as it is written, or where
// they are more than the one INSERT that holds them can send.
std::string insert_cycle_refusal(const SqlDialect& d, const ObjectRef& target, const InsertOrder::Order& order,
                                 std::size_t one_insert) {
  const std::string why = cycle_cause(d, order, false, one_insert);
  return fmt::format(
      "The rows {} that the apply inserts into {} refer to one another through its foreign key {} ({} to {}): {}, "
      "and inserting them fails. Insert one of them by hand with {} NULL first, or change the value in the source.",
      listed_rows(order.cycle), d.qualified_name(target), order.through->name,
      fmt::join(order.through->columns, ", "), fmt::join(order.through->target_columns, ", "), why,
      fmt::join(order.through->columns, ", "));
}

// The words for deleted rows that refer to one another round a cycle
// through a key that refuses deleting a row another refers to, where the
// target's server checks each row as it is deleted, or where they are more
// than the one DELETE that holds them can send.
std::string delete_cycle_refusal(const SqlDialect& d, const ObjectRef& target, const InsertOrder::Order& order,
                                 std::size_t one_delete) {
  const std::string why = cycle_cause(d, order, true, one_delete);
  return fmt::format(
      "The rows {} that the apply deletes from {} refer to one another through its foreign key {} ({} to {}), which "
      "refuses deleting a row another refers to: {}, and deleting them fails. Set {} of one of them to NULL by hand "
      "first, or clear the deletes.",
      listed_rows(order.cycle), d.qualified_name(target), order.through->name,
      fmt::join(order.through->columns, ", "), fmt::join(order.through->target_columns, ", "), why,
      fmt::join(order.through->columns, ", "));
}

// The order of the deletes, children before their parents: the rows of
// each cycle and those behind it first, in one DELETE (PostgreSQL checks the
// key at its end, and the server that does not has refused them), then the
// others the reverse of their insert order.
std::vector<std::uint32_t> delete_levels(const InsertOrder::Order& order) {
  std::uint32_t top = 0;
  for (const std::uint32_t level : order.levels) {
    if (level < kCycleInsertLevel) top = std::max(top, level);
  }
  std::vector<std::uint32_t> out;
  out.reserve(order.levels.size());
  for (const std::uint32_t level : order.levels) {
    out.push_back(level >= kCycleInsertLevel ? kCycleDeleteLevel + (level - kCycleInsertLevel)
                                             : kOrderedDeleteLevel + top - level);
  }
  return out;
}

// The words for deleted rows that refer to one another through the table's
// own key `name`, which refuses deleting a row another refers to, where the
// compare does not read the key's columns and so cannot delete children
// first; none for a key it does not know.
std::optional<std::string> unordered_delete_refusal(const SqlDialect& d, const PlannedCompare& planned,
                                                    const ObjectRef& target, const std::string& name) {
  const auto fk = std::find_if(planned.target.foreign_keys.begin(), planned.target.foreign_keys.end(),
                               [&](const ForeignKeyInfo& f) { return f.name == name; });
  if (fk == planned.target.foreign_keys.end()) return std::nullopt;
  return fmt::format(
      "Rows the apply deletes from {} refer to other rows it deletes through its foreign key {} ({} to {}), which "
      "refuses deleting a row another refers to. The compare does not compare {}, so it cannot delete the rows "
      "referring first, and deleting them fails. Compare {} too, or clear the deletes.",
      d.qualified_name(target), fk->name, fmt::join(fk->columns, ", "), fmt::join(fk->target_columns, ", "),
      fmt::join(fk->columns, ", "), fmt::join(fk->columns, ", "));
}

// Whether PostgreSQL checks the foreign key at the commit (INITIALLY
// DEFERRED), not after each statement.
bool checked_at_the_commit(const PlannedCompare& planned, const ForeignKeyInfo& fk) {
  const auto deferred = [&](const ConstraintInfo& c) {
    return c.kind == ConstraintKind::foreign_key && c.name == fk.name &&
           c.definition.find("INITIALLY DEFERRED") != std::string::npos;
  };
  return std::any_of(planned.target.constraints.begin(), planned.target.constraints.end(), deferred);
}

// A row's reference and the value of the table's own key it refers to,
// moved together by the updates of two rows (a parent's code 10 to 11, its
// child's reference 10 to 11): a key checked after each statement, that
// neither cascades nor sets NULL on update, takes them in no order.
std::vector<CompareEntry::KindRefusal> moved_reference_refusals(const SqlDialect& d, const PlannedCompare& planned,
                                                                const ObjectRef& target, const WrittenKeys& written) {
  std::vector<CompareEntry::KindRefusal> out;
  for (const WrittenKeys::Key& key : written.keys()) {
    if (key.foreign == nullptr || key.moved.empty()) continue;
    const ForeignKeyInfo& fk = *key.foreign;
    const std::string action = fk.on_update ? lower_text(*fk.on_update) : std::string();
    if (fk.target.name != target.name || fk.target.schema != target.schema ||
        (!action.empty() && action != "restrict" && action != "no action") || checked_at_the_commit(planned, fk)) {
      continue;
    }
    const auto referred = std::find_if(written.keys().begin(), written.keys().end(), [&](const WrittenKeys::Key& k) {
      return k.unique != nullptr && k.unique->columns == fk.target_columns;
    });
    if (referred == written.keys().end()) continue;
    for (const WrittenKeys::Key::Move& move : key.moved) {
      const auto parent = referred->kept.find(move.from);
      if (parent == referred->kept.end() || parent->second.target_only || !parent->second.now ||
          parent->second.now->values != move.to.values || parent->second.row == move.row) {
        continue;
      }
      const std::string words = fmt::format(
          "The apply updates the row {} of {} from {} to {} in {}, and the row {} it refers to from {} to {} in {}: "
          "the foreign key {} ({} to {}) is checked after each update, so in no order of the updates does the row "
          "refer to a value a row holds, and updating them fails. Set {} of the row {} to NULL by hand first, or "
          "clear the updates.",
          move.row, d.qualified_name(target), tuple_literals(d, move.from), tuple_literals(d, move.to),
          fmt::join(fk.columns, ", "), parent->second.row, tuple_literals(d, move.from), tuple_literals(d, move.to),
          fmt::join(fk.target_columns, ", "), fk.name, fmt::join(fk.columns, ", "), fmt::join(fk.target_columns, ", "),
          fmt::join(fk.columns, ", "), move.row);
      out.push_back(
          {masked_tuple(masked_tuple(words, move.from), move.to), SyncKinds{false, true, false}, SyncKinds{}});
      break;
    }
  }
  return out;
}

// What the target's rows outside a row filter and its parent tables make
// the written key values fail on, looked up in batches before the apply:
// a unique key's value that a row the filter leaves out holds already (the
// apply never reaches that row), and a foreign key's value no parent row
// holds nor the same apply writes into the key it refers to; in `by_kind`,
// an update's value whose parent only an insert of the apply writes.
Result<std::vector<std::string>> written_key_refusals(Sides& sides, const PlannedCompare& planned,
                                                      const ObjectRef& target, const DataCompareOptions& options,
                                                      const WrittenKeys& written,
                                                      std::vector<CompareEntry::KindRefusal>& by_kind,
                                                      std::vector<std::string>& unchecked,
                                                      const std::set<std::string>& evaluated = {}) {
  std::vector<std::string> out;
  CompareSide& side = sides.target;
  const SqlDialect& d = session_of(side).dialect();
  if (d.flavor() != Flavor::postgres && d.flavor() != Flavor::mysql && d.flavor() != Flavor::sqlite) return out;
  // SQLite's catalogue tells no key's deferral: a table whose text defers
  // a key has its keys left to the server.
  bool deferring = false;
  if (d.flavor() == Flavor::sqlite) {
    const std::string schema = target.schema && !target.schema->empty() ? *target.schema : target.database;
    CV_QUERY_ASSIGN(text, side_rows(side, target.database,
                                    fmt::format("SELECT sql FROM {}.sqlite_master WHERE type = 'table' AND name = {}",
                                                d.quote_identifier(schema), d.string_literal(target.name))));
    for (const std::vector<std::string>& row : text) {
      for (const Token& token : tokenize_sql(row.empty() ? std::string_view() : row[0], Flavor::sqlite)) {
        if (token.kind == TokenKind::word && sql_text::iequals(token_text(row[0], token), "DEFERRED")) deferring = true;
      }
    }
  }
  const bool filtered = options.rows != RowFilter{};
  constexpr std::size_t kBatch = 100;
  const auto yes = [](const std::string& v) { return v == "true" || v == "t" || v == "1"; };
  const auto literal_list = [&](const WrittenKeys::Tuple& tuple) { return tuple_literals(d, tuple); };
  for (const WrittenKeys::Key& key : written.keys()) {
    if (key.unique != nullptr && !filtered) continue;
    // SQLite: the values its keys refer to.
    if (d.flavor() == Flavor::sqlite && (key.foreign == nullptr || deferring)) continue;
    // Looked up whole by evaluated_key_refusals.
    if (key.unique != nullptr && evaluated.contains(key.unique->name)) continue;
    ObjectRef table = target;
    std::vector<std::string> columns = key.unique != nullptr ? key.unique->columns : key.foreign->target_columns;
    // A foreign key's value is a credential by the name of either side.
    const auto masked = [&](const std::string& words, const WrittenKeys::Tuple& tuple) {
      const std::string out = masked_key_values(words, columns, tuple_values(tuple));
      return key.foreign != nullptr
                 ? masked_key_values(out, key.foreign->columns, tuple_values(tuple))
                 : out;
    };
    if (key.foreign != nullptr) {
      table = key.foreign->target;
      if (table.database.empty()) table.database = target.database;
    }
    // A parent the same apply writes into the key referred to is there
    // when the child's row is.
    const WrittenKeys::Key* provided = nullptr;
    if (key.foreign != nullptr && table.name == target.name && table.schema == target.schema) {
      for (const WrittenKeys::Key& other : written.keys()) {
        if (other.unique != nullptr && other.unique->columns == columns) provided = &other;
      }
    }
    // A key on a column's prefix holds two values as one where their
    // prefixes are: both cut to it before they are compared.
    std::vector<std::optional<std::size_t>> prefixes(columns.size());
    std::vector<std::string> parts = columns;
    if (key.unique != nullptr && d.flavor() == Flavor::mysql) {
      for (std::size_t i = 0; i < columns.size(); ++i) {
        prefixes[i] = key_prefix(*key.unique, columns[i]);
        if (prefixes[i]) parts[i] = fmt::format("{}({})", columns[i], *prefixes[i]);
      }
    }
    // One condition a value, its values bound first, then the filter's.
    const auto condition = [&](StatementBuilder& builder, const WrittenKeys::Tuple& tuple) -> Result<std::string> {
      std::vector<std::string> terms;
      for (std::size_t i = 0; i < columns.size(); ++i) {
        const std::string value = builder.bind(tuple.values[i], key.types[i], tuple.kinds[i]);
        const std::string column = d.quote_identifier(columns[i]);
        terms.push_back(prefixes[i] ? fmt::format("LEFT({0}, {2}) = LEFT({1}, {2})", column, value, *prefixes[i])
                                    : fmt::format("{} = {}", column, value));
      }
      if (key.unique != nullptr) {
        CV_QUERY_ASSIGN(where, build_where_clause(builder, planned.target, options.rows));
        constexpr std::string_view kWhere = " WHERE ";
        if (where.starts_with(kWhere)) terms.push_back(fmt::format("({}) IS NOT TRUE", where.substr(kWhere.size())));
      }
      return fmt::format("{}", fmt::join(terms, " AND "));
    };
    std::vector<const std::pair<const WrittenKeys::Tuple, RowText>*> batch;
    std::optional<std::string> said;
    std::optional<std::string> later;
    // A PostgreSQL key checked at the commit sees the inserts too.
    const bool checked_at_commit = key.foreign != nullptr && checked_at_the_commit(planned, *key.foreign);
    // A value the apply writes into the key referred to needs no look,
    // unless only an insert writes it and an update refers to it.
    const auto answered = [&](const WrittenKeys::Tuple& tuple) {
      return provided != nullptr && provided->written.contains(tuple) &&
             (checked_at_commit || key.inserted.contains(tuple) || !provided->inserted.contains(tuple));
    };
    // Past as many values as were kept, whether the apply writes the
    // parent is not known: not checked rather than refused.
    bool not_checked = key.full;
    const auto look = [&]() -> Result<void> {
      StatementBuilder builder(d, false, BinaryValues::hex);
      std::vector<std::string> exists;
      for (const auto* entry : batch) {
        CV_QUERY_ASSIGN(where, condition(builder, entry->first));
        exists.push_back(fmt::format("CASE WHEN EXISTS (SELECT 1 FROM {} WHERE {}) THEN 1 ELSE 0 END",
                                     d.table_reference(table), where));
      }
      const std::vector<ParamValue> params = to_param_values(builder.params);
      // A value the column's type refuses fails the look; the write names it.
      auto found = side_rows(side, target.database, fmt::format("SELECT {}", fmt::join(exists, ", ")), params);
      if (!found || found->empty()) return {};
      for (std::size_t i = 0; i < batch.size() && i < found->front().size(); ++i) {
        const WrittenKeys::Tuple& tuple = batch[i]->first;
        const bool held = yes(found->front()[i]);
        if (key.foreign != nullptr) {
          if (held) continue;
          if (provided != nullptr && provided->full && !provided->written.contains(tuple)) {
            not_checked = true;
            continue;
          }
          if (provided != nullptr && provided->written.contains(tuple)) {
            // The updates run before the inserts.
            if (!later && !checked_at_commit && !key.inserted.contains(tuple) && provided->inserted.contains(tuple)) {
              later = masked(fmt::format(
                  "The source's row {} writes {} into {} of {}, whose foreign key {} takes only the values of {} "
                  "({}), and only a row the apply inserts holds them: the apply updates rows before it inserts "
                  "any, so writing it fails. Apply the inserts alone first and then the updates, or change the "
                  "value in the source.",
                  batch[i]->second, literal_list(tuple), fmt::join(key.foreign->columns, ", "),
                  d.qualified_name(target), key.foreign->name, d.qualified_name(table), fmt::join(columns, ", ")),
                  tuple);
            }
            continue;
          }
          said = masked(fmt::format(
              "The source's row {} writes {} into {} of {}, whose foreign key {} takes only the values of {} ({}), "
              "and no row there holds them, so writing it fails. Add that row to {} first, change the value in the "
              "source, or clear the Compare box of {}.",
              batch[i]->second, literal_list(tuple), fmt::join(key.foreign->columns, ", "), d.qualified_name(target),
              key.foreign->name, d.qualified_name(table), fmt::join(columns, ", "), d.qualified_name(table),
              fmt::join(key.foreign->columns, ", ")), tuple);
          return {};
        }
        if (!held) continue;
        // The row that holds it, named by the target's row identity.
        StatementBuilder one(d, false, BinaryValues::hex);
        CV_QUERY_ASSIGN(where, condition(one, tuple));
        std::vector<std::string> identity;
        for (const CompareColumn& c : planned.plan.columns) {
          if (c.key) identity.push_back(d.quote_identifier(c.target_name));
        }
        std::string holder = "?";
        auto row = side_rows(side, target.database,
                             d.limit_offset(fmt::format("SELECT {} FROM {} WHERE {}", fmt::join(identity, ", "),
                                                        d.table_reference(table), where),
                                            false, 0, 1),
                             to_param_values(one.params));
        if (row && !row->empty()) holder = held_row_text(d, row->front(), credential_keys(planned));
        said = masked(fmt::format(
            "The source's row {} writes {} into the target's unique key {} ({}), which the target's row {} holds "
            "already: the row filter leaves that row out of the compare, so the apply does not change it and writing "
            "the value fails. Change the value in the source or in that row, or widen the row filter.",
            batch[i]->second, literal_list(tuple), key.unique->name, fmt::join(parts, ", "), holder), tuple);
        return {};
      }
      return {};
    };
    constexpr std::size_t kLooked = 10000;
    std::size_t looked = 0;
    for (const auto& entry : key.written) {
      if (answered(entry.first)) continue;
      if (looked++ == kLooked) {
        not_checked = true;
        break;
      }
      batch.push_back(&entry);
      if (batch.size() < kBatch) continue;
      CV_TRY(look());
      batch.clear();
      if (said) break;
    }
    if (!said && !batch.empty()) CV_TRY(look());
    if (said) out.push_back(std::move(*said));
    if (later) by_kind.push_back({std::move(*later), SyncKinds{false, true, false}, SyncKinds{}});
    if (!said && not_checked && key.foreign != nullptr) {
      unchecked.push_back(fmt::format(
          "Not every value the apply writes into {} of {} was checked against its foreign key {} before the apply: "
          "they are too many. A value no row of {} holds is refused by the server when the apply runs.",
          fmt::join(key.foreign->columns, ", "), d.qualified_name(target), key.foreign->name,
          d.qualified_name(table)));
    }
  }
  return out;
}

// A note about the deletes that refuses nothing: no kind meets it, and the
// confirmation of an apply with deletes says it (kept as a KindRefusal,
// whose `unless` holds the deletes).
CompareEntry::KindRefusal delete_caution(std::string words) {
  return {std::move(words), SyncKinds{}, SyncKinds{false, false, true}};
}

bool is_delete_caution(const CompareEntry::KindRefusal& refusal) {
  return !refusal.by.insert && !refusal.by.update && !refusal.by.remove && refusal.unless.remove;
}

// The same about the updates, said in the confirmation of an apply with
// updates.
CompareEntry::KindRefusal update_caution(std::string words) {
  return {std::move(words), SyncKinds{}, SyncKinds{false, true, false}};
}

bool is_update_caution(const CompareEntry::KindRefusal& refusal) {
  return !refusal.by.insert && !refusal.by.update && !refusal.by.remove && refusal.unless.update;
}

// The same about the inserts.
CompareEntry::KindRefusal insert_caution(std::string words) {
  return {std::move(words), SyncKinds{}, SyncKinds{true, false, false}};
}

bool is_insert_caution(const CompareEntry::KindRefusal& refusal) {
  return !refusal.by.insert && !refusal.by.update && !refusal.by.remove && refusal.unless.insert;
}

// Rows a look reads, each cell as text.
using RowsRead = std::function<Result<std::vector<std::vector<std::string>>>(const std::string& sql,
                                                                             const std::vector<ParamValue>& params)>;

// A trigger of a table: when it runs ("AFTER"), on which writes, and
// whether once a statement rather than on each row; MySQL-family triggers
// also carry their statement, lower case.
struct TableTrigger {
  std::string name;
  std::string timing;
  bool inserts = false;
  bool updates = false;
  bool deletes = false;
  bool per_statement = false;
  std::string body;
  // "rule" for a PostgreSQL rule, whose timing is ALSO or INSTEAD.
  std::string kind = "trigger";
  // A PostgreSQL row trigger of a partition below the table, the rows
  // written through the table fire: that partition, qualified; else "".
  std::string partition = {};
};

// An SQLite trigger as its CREATE TRIGGER reads: its timing and event (a
// trigger there runs on each row); none where the text says otherwise.
std::optional<TableTrigger> sqlite_trigger(std::string name, std::string_view sql) {
  std::vector<std::string> words;
  for (const Token& token : tokenize_sql(sql, Flavor::sqlite)) {
    if (!is_significant(token)) continue;
    std::string word(token_text(sql, token));
    if (token.kind == TokenKind::word) {
      for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    words.push_back(std::move(word));
    if (words.size() == 12) break;
  }
  std::size_t at = 0;
  const auto take = [&](std::string_view word) {
    if (at >= words.size() || words[at] != word) return false;
    ++at;
    return true;
  };
  if (!take("CREATE")) return std::nullopt;
  if (!take("TEMP")) take("TEMPORARY");
  if (!take("TRIGGER")) return std::nullopt;
  if (take("IF") && !(take("NOT") && take("EXISTS"))) return std::nullopt;
  // The trigger's name, perhaps after its schema's.
  at += at + 1 < words.size() && words[at + 1] == "." ? 3 : 1;
  TableTrigger trigger{std::move(name), "BEFORE", false, false, false, false, ""};
  if (take("AFTER")) {
    trigger.timing = "AFTER";
  } else if (take("INSTEAD")) {
    if (!take("OF")) return std::nullopt;
    trigger.timing = "INSTEAD OF";
  } else {
    take("BEFORE");
  }
  trigger.inserts = take("INSERT");
  trigger.updates = !trigger.inserts && take("UPDATE");
  trigger.deletes = !trigger.inserts && !trigger.updates && take("DELETE");
  if (!trigger.inserts && !trigger.updates && !trigger.deletes) return std::nullopt;
  return trigger;
}

// The enabled triggers of a table, PostgreSQL's named as regclass text, the
// MySQL family's and SQLite's by schema and name; none for other engines.
Result<std::vector<TableTrigger>> table_triggers(CompareSide& side, const std::string& database,
                                                 const std::string& pg_table, const std::string& schema,
                                                 const std::string& name) {
  const SqlDialect& d = session_of(side).dialect();
  std::vector<std::vector<std::string>> found;
  if (d.flavor() == Flavor::postgres) {
    CV_QUERY_ASSIGN(
        rows,
        side_rows(side, database,
                  fmt::format("SELECT t.tgname, CASE WHEN (t.tgtype & 2) <> 0 THEN 'BEFORE' WHEN "
                              "(t.tgtype & 64) <> 0 THEN 'INSTEAD OF' "
                              "ELSE 'AFTER' END, (t.tgtype & 4) <> 0, (t.tgtype & 16) <> 0, "
                              "(t.tgtype & 8) <> 0, (t.tgtype & 1) = 0, '', "
                              "CASE WHEN t.tgrelid <> {0}::regclass THEN quote_ident(n.nspname) || "
                              "'.' || quote_ident(r.relname) ELSE '' "
                              "END FROM pg_trigger t JOIN pg_class r ON r.oid = t.tgrelid JOIN "
                              "pg_namespace n ON n.oid = r.relnamespace "
                              "WHERE {1} AND t.tgenabled <> 'D' ORDER BY t.tgname, 8",
                              d.string_literal(pg_table),
                              pg_row_triggers_below(d.string_literal(pg_table)))));
    found = std::move(rows);
    // A rule rewrites the writes as a trigger adds to them: named alike.
    CV_QUERY_ASSIGN(rules, side_rows(side, database, fmt::format(
        "SELECT rulename, CASE WHEN is_instead THEN 'INSTEAD' ELSE 'ALSO' END, ev_type = '3', ev_type = '2', ev_type "
        "= '4', true, 'rule' FROM pg_rewrite WHERE ev_class = {}::regclass AND rulename <> '_RETURN' AND ev_enabled "
        "<> 'D' ORDER BY rulename",
        d.string_literal(pg_table))));
    found.insert(found.end(), std::make_move_iterator(rules.begin()), std::make_move_iterator(rules.end()));
  } else if (d.flavor() == Flavor::mysql) {
    CV_QUERY_ASSIGN(rows, side_rows(side, database, fmt::format(
        "SELECT TRIGGER_NAME, ACTION_TIMING, EVENT_MANIPULATION = 'INSERT', EVENT_MANIPULATION = 'UPDATE', "
        "EVENT_MANIPULATION = 'DELETE', 0, ACTION_STATEMENT FROM information_schema.TRIGGERS WHERE "
        "EVENT_OBJECT_SCHEMA = {} AND EVENT_OBJECT_TABLE = {} ORDER BY TRIGGER_NAME",
        d.string_literal(schema), d.string_literal(name))));
    found = std::move(rows);
  } else if (d.flavor() == Flavor::sqlite) {
    CV_QUERY_ASSIGN(rows, side_rows(side, database, fmt::format(
        "SELECT name, sql FROM {}.sqlite_master WHERE type = 'trigger' AND tbl_name = {} COLLATE NOCASE ORDER BY name",
        d.quote_identifier(schema), d.string_literal(name))));
    std::vector<TableTrigger> out;
    for (std::vector<std::string>& row : rows) {
      if (row.size() < 2) continue;
      std::optional<TableTrigger> trigger = sqlite_trigger(row[0], row[1]);
      // One whose text the compare cannot read is taken to run on every write.
      out.push_back(trigger ? std::move(*trigger) : TableTrigger{row[0], "BEFORE OR AFTER", true, true, true, false, ""});
    }
    return out;
  }
  const auto yes = [](const std::string& v) { return v == "true" || v == "t" || v == "1"; };
  std::vector<TableTrigger> out;
  for (std::vector<std::string>& row : found) {
    if (row.size() < 7) continue;
    // A rule has no body to read, but its kind.
    const bool rule = d.flavor() == Flavor::postgres && row[6] == "rule";
    out.push_back({std::move(row[0]), std::move(row[1]), yes(row[2]), yes(row[3]), yes(row[4]), yes(row[5]),
                   rule ? std::string() : lower_text(row[6]), rule ? "rule" : "trigger"});
    if (row.size() > 7) out.back().partition = std::move(row[7]);
  }
  return out;
}

// A trigger's timing and one of its events as the warnings name them
// ("AFTER DELETE, once a statement").
std::string trigger_event(const TableTrigger& trigger, std::string_view event) {
  if (trigger.kind == "rule") return fmt::format("ON {} DO {}", event, trigger.timing);
  return fmt::format("{} {}{}", trigger.timing, event, trigger.per_statement ? ", once a statement" : "");
}

// What the compare cannot see of a trigger it names.
constexpr std::string_view kTriggerWrites =
    "what it writes is not checked (the compare cannot know what a trigger writes)";

// The same of a trigger or a rule.
std::string trigger_writes(const TableTrigger& trigger) {
  if (trigger.kind == "trigger") return std::string(kTriggerWrites);
  return fmt::format("what it writes is not checked (the compare cannot know what a {} writes)", trigger.kind);
}

// The one look at the foreign keys referring to a table and at the table's
// triggers, and PostgreSQL's rules (its table as regclass text, the
// others' by schema and name), each a row as CompareEntry::Catalogued keeps
// it, in a fixed order.
std::string keys_and_triggers_look(const SqlDialect& d, const std::string& pg_table, const std::string& schema,
                                   const std::string& name) {
  if (d.flavor() == Flavor::postgres) {
    // The keys and row triggers of the partitions below it see the rows
    // written through a partitioned table too; its own rules only act.
    return fmt::format(
        "SELECT 'foreign key', c.conname::text, c.conrelid::regclass::text, concat_ws(' ', "
        "c.conkey::text, "
        "c.confkey::text, c.confupdtype, c.confdeltype, c.condeferrable, c.condeferred) FROM "
        "pg_constraint c WHERE "
        "c.contype = 'f' AND c.confrelid IN {1} UNION ALL SELECT 'trigger', t.tgname::text, "
        "t.tgrelid::regclass::text, concat_ws(' ', t.tgtype, t.tgenabled, t.tgfoid::regprocedure) "
        "FROM pg_trigger t "
        "WHERE {2} UNION ALL SELECT 'rule', r.rulename::text, "
        "r.ev_class::regclass::text, concat_ws(' ', r.ev_type, r.ev_enabled, r.is_instead, "
        "md5(pg_get_ruledef(r.oid))) "
        "FROM pg_rewrite r WHERE r.ev_class = {0}::regclass AND r.rulename <> '_RETURN' ORDER BY "
        "1, 2, 3",
        d.string_literal(pg_table), pg_partitions_below(d.string_literal(pg_table)),
        pg_row_triggers_below(d.string_literal(pg_table)));
  }
  if (d.flavor() == Flavor::mysql) {
    return fmt::format(
        "SELECT 'foreign key', k.CONSTRAINT_NAME, CONCAT(k.TABLE_SCHEMA, '.', k.TABLE_NAME), CONCAT_WS(' ', "
        "GROUP_CONCAT(CONCAT(k.COLUMN_NAME, '>', k.REFERENCED_COLUMN_NAME) ORDER BY k.ORDINAL_POSITION), "
        "MAX(r.UPDATE_RULE), MAX(r.DELETE_RULE)) FROM information_schema.KEY_COLUMN_USAGE k LEFT JOIN "
        "information_schema.REFERENTIAL_CONSTRAINTS r ON r.CONSTRAINT_SCHEMA = k.CONSTRAINT_SCHEMA AND "
        "r.CONSTRAINT_NAME = k.CONSTRAINT_NAME AND r.TABLE_NAME = k.TABLE_NAME WHERE k.REFERENCED_TABLE_SCHEMA = {0} "
        "AND k.REFERENCED_TABLE_NAME = {1} GROUP BY k.CONSTRAINT_SCHEMA, k.CONSTRAINT_NAME, k.TABLE_SCHEMA, "
        "k.TABLE_NAME UNION ALL SELECT 'trigger', TRIGGER_NAME, CONCAT(EVENT_OBJECT_SCHEMA, '.', "
        "EVENT_OBJECT_TABLE), CONCAT_WS(' ', ACTION_TIMING, EVENT_MANIPULATION, ACTION_ORDER) FROM "
        "information_schema.TRIGGERS WHERE EVENT_OBJECT_SCHEMA = {0} AND EVENT_OBJECT_TABLE = {1} ORDER BY 1, 2, 3",
        d.string_literal(schema), d.string_literal(name));
  }
  // SQLite: each table lists its own keys; a key is named by its table and
  // number, as the cascade's words name it.
  return fmt::format(
      "SELECT 'foreign key', m.name || '_fk_' || f.id, m.name, group_concat(f.\"from\" || '>' || "
      "coalesce(f.\"to\", '') || ' ' || f.on_update || ' ' || f.on_delete, ',') FROM {0}.sqlite_master m JOIN "
      "pragma_foreign_key_list(m.name, {1}) f WHERE m.type = 'table' AND f.\"table\" = {2} COLLATE NOCASE GROUP BY "
      "m.name, f.id UNION ALL SELECT 'trigger', name, tbl_name, sql FROM {0}.sqlite_master WHERE type = 'trigger' "
      "AND tbl_name = {2} COLLATE NOCASE ORDER BY 1, 2, 3",
      d.quote_identifier(schema), d.string_literal(schema), d.string_literal(name));
}

// The keys referring to a table and its triggers, read as the apply will
// read them again; an engine without such catalogues keeps none.
Result<void> catalogue_keys_and_triggers(CompareSide& side, const std::string& database, const std::string& pg_table,
                                         const std::string& schema, const std::string& name, const SyncKinds& by,
                                         std::vector<CompareEntry::Catalogued>& out) {
  const SqlDialect& d = session_of(side).dialect();
  if (d.flavor() != Flavor::postgres && d.flavor() != Flavor::mysql && d.flavor() != Flavor::sqlite) return {};
  std::string look = keys_and_triggers_look(d, pg_table, schema, name);
  for (CompareEntry::Catalogued& kept : out) {
    if (kept.look != look) continue;
    kept.by = {kept.by.insert || by.insert, kept.by.update || by.update, kept.by.remove || by.remove};
    return {};
  }
  CV_QUERY_ASSIGN(rows, side_rows(side, database, look));
  out.push_back({std::move(look), std::move(rows), by});
  return {};
}

// The keys and triggers of `kept` that differ from what `read` gives now
// (read in the apply's own transaction), as the words refusing the apply;
// none where all are as they were.
Result<std::optional<std::string>> catalogued_since_compare(const RowsRead& read, const CompareEntry& kept,
                                                            const SyncKinds& kinds) {
  const SyncKinds written{kinds.insert && kept.counts[1] > 0, kinds.update && kept.counts[3] > 0,
                          kinds.remove && kept.counts[2] > 0};
  std::vector<std::string> changes;
  bool ruled = false;
  for (const CompareEntry::Catalogued& then : kept.catalogued) {
    if (!((then.by.insert && written.insert) || (then.by.update && written.update) ||
          (then.by.remove && written.remove))) {
      continue;
    }
    CV_QUERY_ASSIGN(now, read(then.look, {}));
    // By kind, name and table; the rest is what defines it.
    const auto index = [](const std::vector<std::vector<std::string>>& rows) {
      std::map<std::vector<std::string>, std::vector<std::string>> out;
      for (const std::vector<std::string>& row : rows) {
        if (row.size() < 4) continue;
        out[{row[0], row[1], row[2]}] = std::vector<std::string>(row.begin() + 3, row.end());
      }
      return out;
    };
    const auto before = index(then.rows);
    const auto after = index(now);
    const auto named = [](const std::vector<std::string>& id) {
      return fmt::format("the {} {} of {}", id[0], id[1], id[2]);
    };
    for (const auto& [id, rest] : after) {
      const auto was = before.find(id);
      ruled = ruled || (id[0] == "rule" && (was == before.end() || was->second != rest));
      if (was == before.end()) {
        changes.push_back(named(id) + " is new");
      } else if (was->second != rest) {
        changes.push_back(named(id) + " was changed");
      }
    }
    for (const auto& [id, rest] : before) {
      if (after.contains(id)) continue;
      changes.push_back(named(id) + " was dropped");
      ruled = ruled || id[0] == "rule";
    }
  }
  if (changes.empty()) return std::nullopt;
  return fmt::format(
      "The foreign keys and triggers{} the apply meets on the target are not those of the compare: {}. The apply "
      "could reach or write rows the compare did not name. A new compare shows them.",
      ruled ? " and rules" : "", fmt::join(changes, ", "));
}


// The count of the rows a look gives, and a sum of a hash of each row's
// cells, as one row: a row removed and another added keeps the count but
// not the sum. MariaDB's look names its cells cv_0 and on.
std::string reached_tally(const SqlDialect& d, const std::string& look, std::size_t width) {
  if (d.flavor() == Flavor::postgres) {
    return fmt::format("SELECT COUNT(*), COALESCE(SUM(hashtext(reached::text)::bigint), 0) FROM ({}) reached", look);
  }
  std::vector<std::string> cells;
  for (std::size_t i = 0; i < width; ++i) cells.push_back(fmt::format("cv_{}", i));
  return fmt::format("SELECT COUNT(*), COALESCE(SUM(CRC32(CONCAT_WS(CHAR(31), {}))), 0) FROM ({}) reached",
                     fmt::join(cells, ", "), look);
}

// The count and the sums (one a look) of what `read` gives for the looks.
Result<std::pair<std::size_t, std::string>> reached_tallies(const SqlDialect& d, const CompareEntry::Reach& reach,
                                                            const RowsRead& read) {
  std::size_t total = 0;
  std::vector<std::string> sums;
  for (const auto& [look, params] : reach.looks) {
    if (d.flavor() == Flavor::sqlite) {
      // SQLite has no hash of its own: the rows are read and hashed here
      // (FNV-1a over the cells and their ends).
      CV_QUERY_ASSIGN(rows, read(look, params));
      std::uint64_t sum = 0;
      for (const std::vector<std::string>& row : rows) {
        std::uint64_t hash = 14695981039346656037ULL;
        for (const std::string& cell : row) {
          for (const char c : cell + '\x1f') hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
        }
        sum += hash;
      }
      total += rows.size();
      sums.push_back(std::to_string(sum));
      continue;
    }
    CV_QUERY_ASSIGN(found, read(reached_tally(d, look, reach.width), params));
    if (found.empty() || found.front().size() < 2) {
      return std::unexpected(AppError::server("The server answered no count."));
    }
    total += static_cast<std::size_t>(std::strtoull(found.front()[0].c_str(), nullptr, 10));
    sums.push_back(found.front()[1]);
  }
  return std::pair{total, fmt::format("{}", fmt::join(sums, ","))};
}

// "1 row", "3 rows", "more than 10000 rows".
std::string counted_rows(std::size_t count, bool more = false) {
  return fmt::format("{}{} {}", more ? "more than " : "", count, count == 1 && !more ? "row" : "rows");
}

// Whether InnoDB holds a key's column types unlike, so that a key between
// them (made with foreign key checks off) does nothing: an integer beside
// another integer type or sign, or beside text or bytes, and text beside
// bytes. Other pairs are taken as alike.
bool types_unlike(const std::string& a, const std::string& b) {
  const auto kind = [](const std::string& type) -> std::string {
    if (const auto bounds = integer_type_bounds(type)) {
      return fmt::format("integer {} {}", bounds->first, bounds->second);
    }
    const std::string base = lower_base_type_name(type);
    if (base == "enum" || base == "set") return "";
    if (is_text_type(type)) return "text";
    return is_binary_type(type) ? "bytes" : "";
  };
  const std::string one = kind(a);
  const std::string other = kind(b);
  return !one.empty() && !other.empty() && one != other;
}

// Rows that refer to the target's rows keep them, or go or change with
// them, beyond the rows the compare writes. Other tables' rows under
// RESTRICT or NO ACTION refuse a delete of a row only the target has, or
// an update that gives a unique value up. A delete's ON DELETE CASCADE,
// SET NULL or SET DEFAULT reaches rows of other tables, and rows of the
// table itself the compare does not delete (outside the row filter, or
// kept): such rows of the table itself are refused (the compare keeps them,
// or never looked at them), as a RESTRICT or NO ACTION reference from one
// of them is; the others are said. The referring rows are looked up for the
// values the compare noted, the first ones; a look that fails adds nothing.
// The looks of the keys that cascade, set NULL or set defaults go to
// `reaches`, for the apply to look again; the table's own keys that refuse
// a delete and by which a deleted row refers to another, to `within`. The
// triggers the actions fire on the rows reached are named; the keys
// referring to each table reached and its triggers go to `catalogued`.
// The names of the keys whose ON UPDATE CASCADE passes rows by (a child's
// own collation) go to `passed_by`: those rows do not follow a swap.
Result<std::vector<CompareEntry::KindRefusal>> referred_row_refusals(
    Sides& sides, const ObjectRef& target, const WrittenKeys& written, std::vector<CompareEntry::Reach>& reaches,
    std::set<std::string>& within, std::vector<CompareEntry::Catalogued>& catalogued,
    std::set<std::string>& passed_by) {
  std::vector<CompareEntry::KindRefusal> out;
  const auto none_kept = [](const WrittenKeys::Key& k) { return k.kept.empty(); };
  if (std::all_of(written.keys().begin(), written.keys().end(), none_kept) &&
      std::all_of(written.referred_keys().begin(), written.referred_keys().end(), none_kept)) {
    return out;
  }
  CompareSide& side = sides.target;
  const SqlDialect& d = session_of(side).dialect();
  if (d.flavor() != Flavor::postgres && d.flavor() != Flavor::mysql && d.flavor() != Flavor::sqlite) return out;
  // Each referring key: its name, its table as SQL, its columns and the
  // target's, its actions (lower case, "no action" for none), the
  // referring table's primary key, and whether it is the target itself.
  struct Referring {
    std::string name;
    std::string table;
    std::vector<std::string> columns;
    std::vector<std::string> referred;
    std::string on_update;
    std::string on_delete;
    std::vector<std::string> keys;
    bool itself = false;
    // PostgreSQL checks it at the commit (INITIALLY DEFERRED).
    bool deferred = false;
    // MariaDB's schema and name of the referring table.
    std::string schema;
    std::string bare;
    // PostgreSQL matches a referring column under the referred one's
    // collation where that is not deterministic and not the column's own,
    // SQLite always: per column, that collation ("" for the column's own).
    std::vector<std::string> collations = {};
    // The columns an ON DELETE SET NULL or SET DEFAULT writes, where it
    // names some (PostgreSQL's column list); empty for all.
    std::vector<std::string> set_columns = {};
    // MariaDB: a key whose columns' collations differ from the referred
    // ones' (made with foreign_key_checks off) does nothing on the server.
    // Per column, "column collation" of each side where they differ, and
    // the referring column read as the referred one compares it.
    std::vector<std::string> unlike = {};
    std::vector<std::string> as_referred = {};
    // MariaDB: why the key does nothing on the server, as words ("" where
    // it acts): unlike collations or types, no index of the parent leading
    // with the referred columns, a parent of an engine without keys. Per
    // column, the parent's indexes holding it at its place in the key.
    std::string inert = {};
    std::vector<std::string> unlike_types = {};
    std::vector<std::set<std::string>> leading = {};
    std::string parent_engine = {};
    // PostgreSQL: an ordinary table, whose key the tables inheriting from
    // it do not share: its actions and checks read ONLY its own rows.
    bool only = false;
    // PostgreSQL: tables inherit from it, whose rows its key's actions pass by.
    bool inherited = false;
  };
  constexpr std::string_view kSeparator = "\x1f";
  const auto split = [&](const std::string& text) {
    std::vector<std::string> parts;
    if (text.empty()) return parts;
    for (std::size_t at = 0;;) {
      const std::size_t end = text.find(kSeparator, at);
      parts.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
      if (end == std::string::npos) return parts;
      at = end + kSeparator.size();
    }
  };
  const auto yes = [](const std::string& v) { return v == "true" || v == "t" || v == "1"; };
  const auto upper_text = [](std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  };
  const std::string target_db = target.schema && !target.schema->empty() ? *target.schema : target.database;
  // A referring table in words, spelled as the target is beside it.
  const auto shown_of = [&](const auto& fk) {
    if (fk.schema.empty()) return fk.table;
    ObjectRef shown = target;
    shown.name = fk.bare;
    (target.schema && !target.schema->empty() ? *shown.schema : shown.database) = fk.schema;
    return d.qualified_name(shown);
  };
  // SQLite keeps no catalogue of the keys referring to a table: each table
  // of the schema lists its own. A key naming no columns refers to the
  // parent's primary key.
  const auto primary_columns = [&](const std::string& schema, const std::string& name) -> Result<std::vector<std::string>> {
    CV_QUERY_ASSIGN(rows, side_rows(side, target.database, fmt::format(
        "SELECT name FROM pragma_table_info({}, {}) WHERE pk > 0 ORDER BY pk", d.string_literal(name),
        d.string_literal(schema))));
    std::vector<std::string> columns;
    for (const std::vector<std::string>& row : rows) {
      if (!row.empty()) columns.push_back(row[0]);
    }
    return columns;
  };
  const auto sqlite_referring = [&](const std::string& schema,
                                    const std::string& name) -> Result<std::vector<Referring>> {
    CV_QUERY_ASSIGN(found, side_rows(side, target.database, fmt::format(
        "SELECT m.name, f.id, f.\"from\", coalesce((SELECT t.name FROM pragma_table_info({2}, {1}) t WHERE t.name = "
        "f.\"to\" COLLATE NOCASE), f.\"to\"), lower(f.on_update), lower(f.on_delete) FROM {0}.sqlite_master m JOIN "
        "pragma_foreign_key_list(m.name, {1}) f WHERE m.type = 'table' AND f.\"table\" = {2} COLLATE NOCASE ORDER BY "
        "m.name, f.id, f.seq",
        d.quote_identifier(schema), d.string_literal(schema), d.string_literal(name))));
    std::vector<Referring> referring;
    std::string last;
    bool implicit = false;
    for (const std::vector<std::string>& row : found) {
      if (row.size() < 6) continue;
      const std::string key = fmt::format("{}_fk_{}", row[0], row[1]);
      if (referring.empty() || key != last) {
        CV_QUERY_ASSIGN(keys, primary_columns(schema, row[0]));
        const bool itself = sql_text::iequals(row[0], upper_text(target.name)) && schema == target_db;
        referring.push_back({key, d.quote_identifier(schema) + "." + d.quote_identifier(row[0]), {}, {}, row[4],
                             row[5], std::move(keys), itself, false, schema, row[0]});
        last = key;
      }
      referring.back().columns.push_back(row[2]);
      referring.back().referred.push_back(row[3]);
      implicit = implicit || row[3].empty();
    }
    if (implicit) {
      CV_QUERY_ASSIGN(parent, primary_columns(schema, name));
      for (Referring& fk : referring) {
        if (std::any_of(fk.referred.begin(), fk.referred.end(), [](const std::string& c) { return c.empty(); })) {
          fk.referred = parent;
        }
      }
    }
    if (referring.empty()) return referring;
    // SQLite's actions match a referring row by the referred column's
    // collation, never the referring one's own; a referred key is a unique
    // index of the parent whose collations are its columns' (else the key
    // is refused), or the rowid, which holds integers only.
    CV_QUERY_ASSIGN(indexed, side_rows(side, target.database, fmt::format(
        "SELECT l.name, x.name, coalesce(x.coll, 'BINARY') FROM pragma_index_list({0}, {1}) l JOIN "
        "pragma_index_xinfo(l.name, {1}) x WHERE l.\"unique\" = 1 AND l.partial = 0 AND x.key = 1 AND x.name IS NOT NULL ORDER BY "
        "l.name, x.seqno",
        d.string_literal(name), d.string_literal(schema))));
    for (Referring& fk : referring) {
      fk.collations.assign(fk.referred.size(), d.quote_identifier("BINARY"));
      for (std::size_t at = 0; at < indexed.size();) {
        std::size_t end = at;
        while (end < indexed.size() && indexed[end].size() >= 3 && indexed[end][0] == indexed[at][0]) ++end;
        if (end == at) break;
        const auto column_of = [&](const std::string& referred) -> const std::vector<std::string>* {
          for (std::size_t i = at; i < end; ++i) {
            if (sql_text::iequals(indexed[i][1], upper_text(referred))) return &indexed[i];
          }
          return nullptr;
        };
        const bool same = end - at == fk.referred.size() &&
                          std::all_of(fk.referred.begin(), fk.referred.end(),
                                      [&](const std::string& c) { return column_of(c) != nullptr; });
        if (same) {
          for (std::size_t c = 0; c < fk.referred.size(); ++c) {
            fk.collations[c] = d.quote_identifier((*column_of(fk.referred[c]))[2]);
          }
          break;
        }
        at = end;
      }
    }
    return referring;
  };
  // The keys referring to a table: PostgreSQL names it as regclass text,
  // MariaDB by its schema and name. `itself` is of the target table.
  const auto referring_of = [&](const std::string& pg_table, const std::string& my_schema,
                                const std::string& my_name) -> Result<std::vector<Referring>> {
    std::vector<Referring> referring;
    if (d.flavor() == Flavor::postgres) {
      constexpr std::string_view kActions =
          "CASE {0} WHEN 'r' THEN 'restrict' WHEN 'c' THEN 'cascade' WHEN 'n' THEN 'set null' WHEN 'd' THEN 'set "
          "default' ELSE 'no action' END";
      // The rows deleted through a partitioned table are its partitions'
      // rows, which keys referring to a partition reach too. A key of a
      // partitioned table has a clone on each of its partitions, whose rows
      // the partitioned table's look already reads, and a key referring to
      // one has a clone referring to each partition below it: those are
      // left out. Compared alone, a partition's rows are reached by the
      // clone of a key to a table above it, which goes by that key's name.
      auto found = side_rows(
          side, target.database,
          fmt::format("SELECT coalesce((WITH RECURSIVE cv_up (id, parent, name) AS (SELECT "
                      "c.oid, c.conparentid, c.conname UNION ALL SELECT o.oid, o.conparentid, "
                      "o.conname FROM pg_constraint o JOIN cv_up ON o.oid = cv_up.parent) SELECT "
                      "name FROM cv_up WHERE parent = 0 LIMIT 1), c.conname), "
                      "c.conrelid::regclass::text, {1}, {2}, (SELECT "
                      "string_agg(a.attname, chr(31) ORDER BY "
                      "k.i) FROM unnest(c.conkey) WITH ORDINALITY k (n, i) JOIN "
                      "pg_attribute a ON a.attrelid = c.conrelid AND "
                      "a.attnum = k.n), (SELECT string_agg(a.attname, chr(31) ORDER BY "
                      "k.i) FROM unnest(c.confkey) WITH "
                      "ORDINALITY k (n, i) JOIN pg_attribute a ON a.attrelid = "
                      "c.confrelid AND a.attnum = k.n), (SELECT "
                      "string_agg(a.attname, chr(31) ORDER BY k.i) FROM pg_constraint p "
                      "CROSS JOIN LATERAL unnest(p.conkey) WITH "
                      "ORDINALITY k (n, i) JOIN pg_attribute a ON a.attrelid = "
                      "p.conrelid AND a.attnum = k.n WHERE p.conrelid = "
                      "c.conrelid AND p.contype = 'p'), c.conrelid = {3}::regclass, "
                      "c.condeferred, (SELECT string_agg(CASE WHEN "
                      "fa.attcollation <> ra.attcollation AND NOT co.collisdeterministic "
                      "THEN quote_ident(cn.nspname) || '.' || "
                      "quote_ident(co.collname) ELSE '' END, chr(31) ORDER BY k.i) FROM "
                      "unnest(c.conkey, c.confkey) WITH "
                      "ORDINALITY k (n, f, i) JOIN pg_attribute fa ON fa.attrelid = "
                      "c.conrelid AND fa.attnum = k.n JOIN "
                      "pg_attribute ra ON ra.attrelid = c.confrelid AND ra.attnum = k.f "
                      "LEFT JOIN pg_collation co ON co.oid = "
                      "ra.attcollation LEFT JOIN pg_namespace cn ON cn.oid = "
                      "co.collnamespace), (SELECT string_agg(a.attname, chr(31) "
                      "ORDER BY k.i) FROM jsonb_array_elements_text(CASE "
                      "jsonb_typeof(to_jsonb(c) -> 'confdelsetcols') WHEN "
                      "'array' THEN to_jsonb(c) -> 'confdelsetcols' ELSE '[]' END) WITH "
                      "ORDINALITY k (n, i) JOIN pg_attribute a "
                      "ON a.attrelid = c.conrelid AND a.attnum = k.n::int2), (SELECT "
                      "r.relkind = 'r' FROM pg_class r WHERE "
                      "r.oid = c.conrelid), (SELECT r.relkind = 'r' AND r.relhassubclass "
                      "FROM pg_class r WHERE r.oid = "
                      "c.conrelid) FROM pg_constraint c WHERE "
                      "c.contype = 'f' AND c.confrelid IN {0} AND NOT EXISTS (SELECT 1 "
                      "FROM pg_constraint o WHERE o.oid = "
                      "c.conparentid AND o.confrelid IN {0}) ORDER BY c.conname",
                      pg_partitions_below(d.string_literal(pg_table)),
                      fmt::format(fmt::runtime(kActions), "c.confupdtype"),
                      fmt::format(fmt::runtime(kActions), "c.confdeltype"),
                      d.string_literal(d.table_reference(target))));
      if (!found) return std::unexpected(std::move(found.error()));
      for (const std::vector<std::string>& row : *found) {
        if (row.size() < 13) continue;
        referring.push_back({row[0], row[1], split(row[4]), split(row[5]), row[2], row[3], split(row[6]),
                             yes(row[7]), yes(row[8]), "", "", split(row[9]), split(row[10])});
        referring.back().only = yes(row[11]);
        referring.back().inherited = yes(row[12]);
      }
      return referring;
    }
    if (d.flavor() == Flavor::sqlite) return sqlite_referring(my_schema, my_name);
    auto found = side_rows(side, target.database, fmt::format(
        "SELECT k.CONSTRAINT_NAME, k.TABLE_SCHEMA, k.TABLE_NAME, k.COLUMN_NAME, k.REFERENCED_COLUMN_NAME, "
        "LOWER(r.UPDATE_RULE), LOWER(r.DELETE_RULE), (SELECT GROUP_CONCAT(p.COLUMN_NAME ORDER BY p.ORDINAL_POSITION "
        "SEPARATOR '{2}') FROM information_schema.KEY_COLUMN_USAGE p WHERE p.TABLE_SCHEMA = k.TABLE_SCHEMA AND "
        "p.TABLE_NAME = k.TABLE_NAME AND p.CONSTRAINT_NAME = 'PRIMARY'), k.TABLE_SCHEMA = {3} AND k.TABLE_NAME = {4}, "
        "(SELECT c.COLLATION_NAME FROM information_schema.COLUMNS c WHERE c.TABLE_SCHEMA = k.TABLE_SCHEMA AND "
        "c.TABLE_NAME = k.TABLE_NAME AND c.COLUMN_NAME = k.COLUMN_NAME), (SELECT CONCAT(c.CHARACTER_SET_NAME, ' ', "
        "c.COLLATION_NAME) FROM information_schema.COLUMNS c WHERE c.TABLE_SCHEMA = k.REFERENCED_TABLE_SCHEMA AND "
        "c.TABLE_NAME = k.REFERENCED_TABLE_NAME AND c.COLUMN_NAME = k.REFERENCED_COLUMN_NAME), (SELECT t.ENGINE FROM "
        "information_schema.TABLES t WHERE t.TABLE_SCHEMA = k.REFERENCED_TABLE_SCHEMA AND t.TABLE_NAME = "
        "k.REFERENCED_TABLE_NAME), (SELECT c.COLUMN_TYPE FROM information_schema.COLUMNS c WHERE c.TABLE_SCHEMA = "
        "k.TABLE_SCHEMA AND c.TABLE_NAME = k.TABLE_NAME AND c.COLUMN_NAME = k.COLUMN_NAME), (SELECT c.COLUMN_TYPE "
        "FROM information_schema.COLUMNS c WHERE c.TABLE_SCHEMA = k.REFERENCED_TABLE_SCHEMA AND c.TABLE_NAME = "
        "k.REFERENCED_TABLE_NAME AND c.COLUMN_NAME = k.REFERENCED_COLUMN_NAME), (SELECT GROUP_CONCAT(s.INDEX_NAME "
        "SEPARATOR '{2}') FROM information_schema.STATISTICS s WHERE s.TABLE_SCHEMA = k.REFERENCED_TABLE_SCHEMA AND "
        "s.TABLE_NAME = k.REFERENCED_TABLE_NAME AND s.COLUMN_NAME = k.REFERENCED_COLUMN_NAME AND s.SEQ_IN_INDEX = "
        "k.ORDINAL_POSITION AND s.SUB_PART IS NULL) "
        "FROM information_schema.KEY_COLUMN_USAGE k LEFT JOIN information_schema.REFERENTIAL_CONSTRAINTS r ON "
        "r.CONSTRAINT_SCHEMA = k.CONSTRAINT_SCHEMA AND r.CONSTRAINT_NAME = k.CONSTRAINT_NAME AND r.TABLE_NAME = "
        "k.TABLE_NAME WHERE k.REFERENCED_TABLE_SCHEMA = {0} AND k.REFERENCED_TABLE_NAME = {1} ORDER BY "
        "k.TABLE_SCHEMA, k.TABLE_NAME, k.CONSTRAINT_NAME, k.ORDINAL_POSITION",
        d.string_literal(my_schema), d.string_literal(my_name), kSeparator, d.string_literal(target_db),
        d.string_literal(target.name)));
    if (!found) return std::unexpected(std::move(found.error()));
    for (const std::vector<std::string>& row : *found) {
      if (row.size() < 9) continue;
      const std::string table = d.quote_identifier(row[1]) + "." + d.quote_identifier(row[2]);
      if (referring.empty() || referring.back().name != row[0] || referring.back().table != table) {
        referring.push_back({row[0], table, {}, {}, row[5], row[6], split(row[7]), yes(row[8]), false, row[1],
                             row[2]});
      }
      Referring& fk = referring.back();
      fk.columns.push_back(row[3]);
      fk.referred.push_back(row[4]);
      if (row.size() > 14) {
        fk.parent_engine = row[11];
        if (types_unlike(row[12], row[13])) {
          fk.unlike_types.push_back(fmt::format("{} {}, {} {}", row[3], row[12], row[4], row[13]));
        }
        const std::vector<std::string> names = split(row[14]);
        fk.leading.emplace_back(names.begin(), names.end());
      }
      const std::size_t space = row.size() > 10 ? row[10].find(' ') : std::string::npos;
      if (space == std::string::npos || row[9].empty()) continue;
      const std::string charset = row[10].substr(0, space);
      const std::string collation = row[10].substr(space + 1);
      fk.as_referred.resize(fk.columns.size() - 1);
      fk.as_referred.push_back(fmt::format("CONVERT({} USING {}) COLLATE {}", d.quote_identifier(row[3]), charset,
                                           collation));
      if (row[9] != collation) {
        fk.unlike.push_back(fmt::format("{} {}, {} {}", row[3], row[9], row[4], collation));
      }
    }
    for (Referring& fk : referring) {
      std::vector<std::string> why;
      if (!fk.unlike.empty()) {
        why.push_back(
            fmt::format("its columns' collations differ from the referred ones' ({})", fmt::join(fk.unlike, "; ")));
      }
      if (!fk.unlike_types.empty()) {
        why.push_back(
            fmt::format("its columns' types differ from the referred ones' ({})", fmt::join(fk.unlike_types, "; ")));
      }
      if (!fk.parent_engine.empty() && !sql_text::iequals(fk.parent_engine, "INNODB")) {
        why.push_back(fmt::format("{} is {} {} table, which keeps no foreign keys", d.qualified_name(target),
                                  fk.parent_engine.starts_with('A') ? "an" : "a", fk.parent_engine));
      } else if (fk.leading.size() == fk.columns.size() && !fk.leading.empty()) {
        std::set<std::string> held = fk.leading.front();
        for (const std::set<std::string>& names : fk.leading) {
          std::erase_if(held, [&](const std::string& name) { return !names.contains(name); });
        }
        if (held.empty()) {
          why.push_back(fmt::format("no index of {} begins with the referred columns ({})", d.qualified_name(target),
                                    fmt::join(fk.referred, ", ")));
        }
      }
      fk.inert = fmt::format("{}", fmt::join(why, "; "));
    }
    return referring;
  };
  auto looked_up = referring_of(d.table_reference(target), target_db, target.name);
  if (!looked_up) {
    // Nothing is known of what refers to the rows the apply deletes.
    out.push_back({fmt::format("The compare could not read the foreign keys referring to {} ({}), so it cannot name "
                               "the rows of other tables the apply's deletes reach or that refuse them. Apply without "
                               "deletes, or compare again.",
                               d.qualified_name(target), looked_up.error().message),
                   SyncKinds{false, false, true}, SyncKinds{}});
    return out;
  }
  const std::vector<Referring> referring = std::move(*looked_up);
  const auto refusing = [](const std::string& action) { return action == "restrict" || action == "no action"; };
  // MariaDB shows a key's rules only to a user with more than table
  // privileges: a key whose rules are unknown may cascade anywhere.
  const auto unknown_rules = [&](const Referring& fk, const std::string& parent) {
    return CompareEntry::KindRefusal{
        fmt::format("The compare could not read what the foreign key {} of {}, which refers to {}, does to its rows "
                    "on a delete (the target's user may not read its rules), so it cannot name the rows the apply's "
                    "deletes from {} reach through it. Apply without deletes, or compare as a user who may read "
                    "them.",
                    fk.name, shown_of(fk), parent, d.qualified_name(target)),
        SyncKinds{false, false, true}, SyncKinds{}};
  };
  constexpr std::size_t kBatch = 100;
  constexpr std::size_t kReached = 10000;
  // Whether the rows followed are reached by the apply's updates of the
  // referred values (ON UPDATE) or by its deletes: the words and the kind
  // a refusal holds for.
  bool from_updates = false;
  const auto doing = [&] { return from_updates ? "updates of" : "deletes from"; };
  const auto without = [&] { return from_updates ? "updates" : "deletes"; };
  const auto chosen = [&] { return SyncKinds{false, from_updates, !from_updates}; };
  const auto caution = [&](std::string words) {
    return from_updates ? update_caution(std::move(words)) : delete_caution(std::move(words));
  };
  using Looks = std::vector<std::pair<std::string, std::vector<ParamValue>>>;
  const auto selected_of = [&](const Referring& fk) {
    // A referring table without a primary key shows its rows by the values
    // they refer by.
    std::vector<std::string> selected;
    for (const std::string& column : fk.keys.empty() ? fk.columns : fk.keys) {
      selected.push_back(d.flavor() == Flavor::postgres ? fmt::format("{}::text", d.quote_identifier(column))
                         : d.flavor() == Flavor::sqlite
                             ? fmt::format("CAST({} AS TEXT) AS cv_{}", d.quote_identifier(column), selected.size())
                             : fmt::format("CAST({} AS CHAR) AS cv_{}", d.quote_identifier(column), selected.size()));
    }
    return selected;
  };
  const auto quoted_columns = [&](const std::vector<std::string>& columns) {
    std::vector<std::string> quoted;
    for (const std::string& column : columns) quoted.push_back(d.quote_identifier(column));
    return fmt::format("{}", fmt::join(quoted, ", "));
  };
  // A referring table as its key's actions read it.
  const auto from_of = [](const Referring& fk) { return fk.only ? "ONLY " + fk.table : fk.table; };
  // A referring column as the server matches it to the referred value.
  const auto matched_column = [&](const Referring& fk, std::size_t c) {
    const std::string column = d.quote_identifier(fk.columns[c]);
    return c < fk.collations.size() && !fk.collations[c].empty() ? fmt::format("{} COLLATE {}", column, fk.collations[c])
                                                                  : column;
  };
  const RowsRead target_rows = [&](const std::string& sql, const std::vector<ParamValue>& params) {
    return side_rows(side, target.database, sql, params);
  };
  // A look that failed leaves rows the deletes reach unnamed, which the
  // apply could not tell from rows written since: the deletes are refused.
  const auto unread_rows = [&](const CompareEntry::Reach& reach, const AppError& error) {
    return CompareEntry::KindRefusal{
        fmt::format("The apply's {} {} also {} rows of {} that the compare could not read ({}), so it "
                    "cannot name them. Apply without {}, or compare again once they can be read.",
                    doing(), d.qualified_name(target), reach.words, reach.table, error.message, without()),
        chosen(), SyncKinds{}};
  };
  const auto uncounted_rows = [&](const CompareEntry::Reach& reach, const AppError& error) {
    return CompareEntry::KindRefusal{
        fmt::format("The apply's {} {} also {} more than {} rows of {}, which the compare could not count "
                    "({}), so the apply could not tell whether more were written there since. Apply without "
                    "{}, or compare again once they can be counted.",
                    doing(), d.qualified_name(target), reach.words, kReached, reach.table, error.message, without()),
        chosen(), SyncKinds{}};
  };
  // Where a count past the rows named succeeds, the apply counts again.
  const auto keep_count = [&](CompareEntry::Reach& reach) {
    auto total = reached_tallies(d, reach, target_rows);
    if (!total) {
      out.push_back(uncounted_rows(reach, total.error()));
      return false;
    }
    reach.counted = total->first;
    reach.sums = std::move(total->second);
    return true;
  };
  // What a key does to the rows it reaches, as a refusal goes on ("delete,
  // by the foreign key ch_r ON DELETE CASCADE,").
  // PostgreSQL 15 (SET NULL (a)) has a delete set only the columns listed.
  const auto delete_set = [](const Referring& fk) -> const std::vector<std::string>& {
    return fk.set_columns.empty() ? fk.columns : fk.set_columns;
  };
  const auto reach_words = [&](const Referring& fk, const std::string& rule) {
    return fk.on_delete == "cascade" ? fmt::format("delete, {},", rule)
                                     : fmt::format("set {} to {}, {}, in", fmt::join(delete_set(fk), ", "),
                                                   fk.on_delete == "set null" ? "NULL" : "their defaults", rule);
  };
  // Rows of the target (`table`) a cascade deletes that the compare keeps.
  const auto lost_rows = [&](const std::string& table, const std::string& rule, const std::string& count,
                             const std::vector<std::string>& reached) {
    return from_updates
               ? fmt::format("The apply's updates of {0} also change, {1}, {2} the compare does not write: {3} "
                             "of {0}. The compare keeps those rows or leaves them out, and the apply would change "
                             "them. Change those rows first, or apply without updates.",
                             table, rule, count, listed_rows(reached))
               : fmt::format("The apply's deletes from {0} also delete, {1}, {2} the compare does not delete: "
                             "{3} of {0}. The compare keeps those rows or leaves them out, and the apply would lose "
                             "them. Change those rows first, or apply without deletes.",
                             table, rule, count, listed_rows(reached));
  };
  const auto reached_caution = [&](const Referring& fk, const std::string& rule, const std::string& count,
                                   const std::vector<std::string>& reached) {
    return delete_caution(
        fk.on_delete == "cascade"
            ? fmt::format("The apply's deletes from {} also delete, {}, {} the compare does not delete: {} of "
                          "{}. Compare {} after the apply, or apply without deletes.",
                          d.qualified_name(target), rule, count, listed_rows(reached), shown_of(fk), shown_of(fk))
            : fmt::format("The apply's deletes from {} also set {} to {}, {}, in {} the compare does not write: "
                          "{} of {}. Compare {} after the apply, or apply without deletes.",
                          d.qualified_name(target), fmt::join(delete_set(fk), ", "),
                          fk.on_delete == "set null" ? "NULL" : "their defaults", rule, count, listed_rows(reached),
                          shown_of(fk), shown_of(fk)));
  };
  // A SET DEFAULT writes the key columns' defaults into the rows it reaches,
  // and the server then checks the key: where no row of the target holds
  // the defaults then, it refuses. The deletes run before the inserts, and
  // the updates too: a row deleted holds nothing, nor one an update moves
  // (of `of_updates`), and only an update writes them in time.
  // The defaults as SQL ("('99')") in that case; none where they are NULL,
  // call a function (left to the server) or a key's values are not all
  // known. PostgreSQL and SQLite: MariaDB keeps no SET DEFAULT.
  const auto unheld_defaults = [&](const Referring& fk, const WrittenKeys::Key& key,
                                   const std::vector<std::string>& set) -> std::optional<std::string> {
    if ((d.flavor() != Flavor::postgres && d.flavor() != Flavor::sqlite) || key.full || key.kept.size() >= 10000 ||
        set.size() != fk.columns.size()) {
      return std::nullopt;
    }
    auto defaults = side_rows(
        side, target.database,
        d.flavor() == Flavor::postgres
            ? fmt::format("SELECT a.attname, coalesce(pg_get_expr(ad.adbin, ad.adrelid), '') FROM pg_attribute a LEFT "
                          "JOIN pg_attrdef ad ON ad.adrelid = a.attrelid AND ad.adnum = a.attnum WHERE a.attrelid = "
                          "{}::regclass AND a.attnum > 0 AND NOT a.attisdropped",
                          d.string_literal(fk.table))
            : fmt::format("SELECT name, coalesce(dflt_value, '') FROM pragma_table_info({}, {})",
                          d.string_literal(fk.bare), d.string_literal(fk.schema)));
    if (!defaults) return std::nullopt;
    std::vector<std::string> expressions;
    for (const std::string& column : fk.columns) {
      const auto row = std::find_if(defaults->begin(), defaults->end(), [&](const std::vector<std::string>& r) {
        return r.size() >= 2 && r[0] == column;
      });
      if (row == defaults->end() || (*row)[1].empty()) return std::nullopt;
      const std::string& expression = (*row)[1];
      const std::vector<Token> tokens = tokenize_sql(expression, d.flavor());
      const Token* last = nullptr;
      for (const Token& token : tokens) {
        if (!is_significant(token)) continue;
        if (token.kind == TokenKind::semicolon ||
            (token.kind == TokenKind::open_paren && last != nullptr &&
             (last->kind == TokenKind::word || last->kind == TokenKind::quoted_ident))) {
          return std::nullopt;
        }
        last = &token;
      }
      expressions.push_back(fmt::format("({})", expression));
    }
    std::vector<std::string> cells;
    std::vector<std::string> terms;
    std::vector<std::string> held;
    for (std::size_t c = 0; c < expressions.size(); ++c) {
      cells.push_back(fmt::format("CASE WHEN {0} IS NULL THEN 'N' ELSE 'V' || CAST({0} AS TEXT) END", expressions[c]));
      terms.push_back(fmt::format("{} = {}", d.quote_identifier(fk.referred[c]), expressions[c]));
      held.push_back(fmt::format("CAST({} AS TEXT)", d.quote_identifier(fk.referred[c])));
    }
    auto evaluated = side_rows(side, target.database, fmt::format("SELECT {}", fmt::join(cells, ", ")));
    if (!evaluated || evaluated->empty() || evaluated->front().size() != cells.size()) return std::nullopt;
    std::vector<std::string> values;
    for (const std::string& cell : evaluated->front()) {
      // A NULL in the reference makes it refer to no row, which the key takes.
      if (cell.empty() || cell[0] != 'V') return std::nullopt;
      values.push_back(cell.substr(1));
    }
    const auto written_into = [&](const std::vector<std::string>& tuple) {
      return std::any_of(key.written.begin(), key.written.end(), [&](const auto& entry) {
        return entry.first.values == tuple && !key.inserted.contains(entry.first);
      });
    };
    if (written_into(values)) return std::nullopt;
    auto holders = side_rows(side, target.database,
                             fmt::format("SELECT {} FROM {} WHERE {} LIMIT 100", fmt::join(held, ", "),
                                         d.table_reference(target), fmt::join(terms, " AND ")));
    if (!holders) return std::nullopt;
    for (const std::vector<std::string>& holder : *holders) {
      const bool given_up = std::any_of(key.kept.begin(), key.kept.end(), [&](const auto& entry) {
        return entry.first.values == holder && (entry.second.target_only || from_updates);
      });
      if (!given_up || written_into(holder)) return std::nullopt;
    }
    std::vector<std::string> quoted;
    for (const std::string& value : values) quoted.push_back(d.string_literal(value));
    return fmt::format("({})", fmt::join(quoted, ", "));
  };
  // The refusal of a SET DEFAULT the server refuses, by `fk`'s action `on`.
  const auto default_refusal = [&](const Referring& fk, const std::string& on, const std::string& defaults,
                                   const std::vector<std::string>& set, const std::string& count,
                                   const std::vector<std::string>& reached) {
    return CompareEntry::KindRefusal{
        fmt::format("The apply's {0} {1} set {2} to their defaults {3}, by the foreign key {4} ON {5} SET DEFAULT, in "
                    "{6} of {7}: {8}, and no row of {1} holds {3} after the apply, so the server refuses it and the "
                    "apply fails there. Give {1} a row holding {3}, change those rows of {7} first, or apply without "
                    "{9}.",
                    doing(), d.qualified_name(target), fmt::join(set, ", "), defaults, fk.name, on, count,
                    shown_of(fk), listed_rows(reached), without()),
        chosen(), SyncKinds{}};
  };
  // A row's cells from `from` on, listed as SQL ("('1', 'a')").
  const auto row_listed = [&](const std::vector<std::string>& row, std::size_t from = 0) {
    std::vector<std::string> quoted;
    for (std::size_t c = from; c < row.size(); ++c) quoted.push_back(d.string_literal(row[c]));
    return fmt::format("({})", fmt::join(quoted, ", "));
  };
  // A row reached, known to the apply's look again and listed as SQL.
  const auto name_reached = [&](CompareEntry::Reach& reach, std::vector<std::string>& reached,
                                const std::vector<std::string>& row) {
    reach.known.insert(row);
    reached.push_back(row_listed(row));
  };
  // The rows of the target the compare deletes, by their key cells (set
  // once the first cascade is met).
  std::set<std::vector<std::string>> deleted_target_rows;
  // The triggers a key's action fires on the referring table, each named
  // once: a row trigger where rows are reached, a statement trigger on
  // every action. MariaDB's actions fire none. The table's keys and
  // triggers are kept for the apply to read again.
  std::set<std::string> named_triggers;
  // PostgreSQL's key actions run as the referring table's owner, past the
  // row-level security that hides its rows from the target's user: the
  // compare cannot see those rows, let alone count them. Said once a table
  // and kind.
  std::set<std::string> hidden_named;
  const auto hidden_rows = [&](const Referring& fk, bool deletes_rows, const std::string& rule) {
    if (d.flavor() != Flavor::postgres ||
        !hidden_named.insert(fmt::format("{}{}{}", fk.table, kSeparator, from_updates)).second) {
      return;
    }
    auto active = side_rows(side, target.database,
                            fmt::format("SELECT row_security_active({}::regclass)", d.string_literal(fk.table)));
    if (active && !active->empty() && !active->front().empty() && !yes(active->front()[0])) return;
    out.push_back(caution(fmt::format(
        "The apply's {0} {1} also reach, {2}, rows of {3} that row-level security may hide from the target's user: "
        "the compare cannot see, count or name those, and the key's action {4} them all the same. Compare as a user "
        "who sees every row of {3}, or apply without {5}.",
        doing(), d.qualified_name(target), rule, shown_of(fk), deletes_rows ? "deletes" : "changes", without())));
  };
  // The triggers named, and in `keepers` the row triggers that run before
  // the rows' delete, which can keep a row.
  const auto fired_triggers = [&](const Referring& fk, bool deletes_rows, bool rows_reached, const std::string& rule,
                                  std::vector<std::string>* keepers = nullptr) {
    hidden_rows(fk, deletes_rows, rule);
    if (auto kept = catalogue_keys_and_triggers(side, target.database, fk.table, fk.schema, fk.bare, chosen(),
                                                catalogued);
        !kept) {
      out.push_back({fmt::format("The apply's {0} {1} reach rows of {2}, and the compare could not read the foreign "
                                 "keys referring to {2} and its triggers ({3}). Apply without {4}, or compare again.",
                                 doing(), d.qualified_name(target), shown_of(fk), kept.error().message, without()),
                     chosen(), SyncKinds{}});
      return;
    }
    if (d.flavor() == Flavor::mysql) return;
    auto triggers = table_triggers(side, target.database, fk.table, fk.schema, fk.bare);
    if (!triggers) {
      out.push_back({fmt::format("The apply's {0} {1} reach rows of {2}, and the compare could not read the triggers "
                                 "of {2} ({3}) to name those the apply fires there. Apply without {4}, or compare "
                                 "again.",
                                 doing(), d.qualified_name(target), shown_of(fk), triggers.error().message, without()),
                     chosen(), SyncKinds{}});
      return;
    }
    for (const TableTrigger& trigger : *triggers) {
      if (!(deletes_rows ? trigger.deletes : trigger.updates) || (!rows_reached && !trigger.per_statement)) continue;
      const std::string event = trigger_event(trigger, deletes_rows ? "DELETE" : "UPDATE");
      if (keepers != nullptr && deletes_rows && trigger.kind == "trigger" && trigger.timing == "BEFORE" &&
          !trigger.per_statement) {
        keepers->push_back(fmt::format("{} ({})", trigger.name, event));
      }
      if (!named_triggers
               .insert(fmt::format("{}{}{}{}{}{}{}", fk.table, kSeparator, trigger.partition,
                                   kSeparator, trigger.name, kSeparator, event))
               .second) {
        continue;
      }
      out.push_back(
          caution(fmt::format("The apply's {} {} also fire, {}, the {} {} ({}) of {}: {}. Compare "
                              "what it writes after the apply, "
                              "or apply without {}.",
                              doing(), d.qualified_name(target), rule, trigger.kind, trigger.name,
                              event, trigger.partition.empty() ? shown_of(fk) : trigger.partition,
                              trigger_writes(trigger), without())));
    }
  };
  // Rows of the tables inheriting from `fk`'s (but those with a key of
  // their own to `referred`) that meet a condition of `wheres`, which the
  // apply's deletes from the target (or its updates, `of_updates`) leave
  // referring to no row: the key is not inherited, so its action (ON
  // UPDATE where `on_update`) and its check pass them by. The first ones
  // are named, with the tables holding them.
  const auto inherited_orphans = [&](const Referring& fk, const std::string& referred, bool of_updates,
                                     bool on_update, const Looks& wheres) {
    if (!fk.inherited || fk.itself || wheres.empty()) return;
    const char* const doing_now = of_updates ? "updates of" : "deletes from";
    const char* const kind = of_updates ? "updates" : "deletes";
    std::vector<std::string> rows;
    std::set<std::string> tables;
    bool past = false;
    for (const auto& [where, params] : wheres) {
      if (past) break;
      auto found = side_rows(
          side, target.database,
          fmt::format("SELECT tableoid::regclass::text, {} FROM {} WHERE tableoid <> {}::regclass AND tableoid NOT IN "
                      "(SELECT o.conrelid FROM pg_constraint o WHERE o.contype = 'f' AND o.confrelid = {}::regclass) "
                      "AND ({}) LIMIT {}",
                      fmt::join(selected_of(fk), ", "), fk.table, d.string_literal(fk.table),
                      d.string_literal(referred), where, kReached + 1),
          params);
      if (!found) {
        out.push_back({fmt::format("The apply's {} {} may leave rows of the tables inheriting from {} without the "
                                   "parent they refer to, which the compare could not read ({}). Apply without {}, "
                                   "or compare again.",
                                   doing_now, d.qualified_name(target), shown_of(fk), found.error().message, kind),
                       SyncKinds{false, of_updates, !of_updates}, SyncKinds{}});
        return;
      }
      for (const std::vector<std::string>& row : *found) {
        if (row.empty()) continue;
        if (rows.size() == kReached) {
          past = true;
          break;
        }
        tables.insert(row[0]);
        rows.push_back(row_listed(row, 1));
      }
    }
    if (rows.empty()) return;
    const std::string holding = fmt::format("{}", fmt::join(tables, ", "));
    std::string words = fmt::format(
        "The apply's {0} {1} leave {2} of {3} referring to no row: {4}. {3} inherit{5} from {6} but not its foreign "
        "key {7}, whose ON {8} {9} reaches only the rows of {6} itself. Compare {3} after the apply, or apply "
        "without {10}.",
        doing_now, d.qualified_name(target), counted_rows(past ? kReached : rows.size(), past), holding,
        listed_rows(rows), tables.size() == 1 ? "s" : "", shown_of(fk), fk.name, on_update ? "UPDATE" : "DELETE",
        upper_text(on_update ? fk.on_update : fk.on_delete), kind);
    out.push_back(of_updates ? update_caution(std::move(words)) : delete_caution(std::move(words)));
  };
  // The rows of `fk`'s table referring to no row of `parent` (as SQL),
  // which a cascade's delete left where a trigger kept them.
  const auto orphans_look = [&](const Referring& fk, const std::string& parent) {
    std::vector<std::string> present;
    std::vector<std::string> terms;
    for (std::size_t c = 0; c < fk.columns.size() && c < fk.referred.size(); ++c) {
      const std::string column = "cv_c." + d.quote_identifier(fk.columns[c]);
      present.push_back(column + " IS NOT NULL");
      terms.push_back(fmt::format("cv_p.{} = {}{}", d.quote_identifier(fk.referred[c]), column,
                                  c < fk.collations.size() && !fk.collations[c].empty()
                                      ? " COLLATE " + fk.collations[c]
                                      : std::string()));
    }
    return fmt::format("SELECT {} FROM {} cv_c WHERE {} AND NOT EXISTS (SELECT 1 FROM {} cv_p WHERE {})",
                       fmt::join(selected_of(fk), ", "), from_of(fk), fmt::join(present, " AND "), parent,
                       fmt::join(terms, " AND "));
  };
  // Where a delete's cascade fires row triggers that can keep a row, the
  // apply looks for the rows left referring to no row.
  const auto fire_and_watch = [&](std::size_t reach_at, const Referring& fk, bool rows_reached,
                                  const std::string& rule, const std::string& parent) {
    std::vector<std::string> keepers;
    fired_triggers(fk, true, rows_reached, rule, &keepers);
    if (keepers.empty() || reach_at >= reaches.size() || d.flavor() != Flavor::postgres) return;
    reaches[reach_at].kept_look = orphans_look(fk, parent);
    reaches[reach_at].keepers = std::move(keepers);
  };
  // A cascade deletes rows of the child, whose own referring keys reach
  // further: each is followed, the rows named per table and looked at again
  // by the apply. A chain longer than kDepth (as a cycle among the tables
  // makes) is not followed past it: rows still reached there refuse the
  // deletes, since they would go unnamed.
  constexpr std::size_t kDepth = 8;
  bool too_deep = false;
  // A SET NULL or SET DEFAULT changes the parent's columns `changed`
  // instead of deleting its rows: the keys referring to those columns act
  // ON UPDATE, and the rows they change are followed the same way.
  // SQLite's cascade of an update sets every row down a chain of ON UPDATE
  // CASCADE keys to the new value, and runs the keys below a row only where
  // the row's own collation holds that value other than its old one: per
  // value moved (`now`, of the key's `types`), the condition on the
  // parent's rows that change.
  struct Chain {
    std::vector<const WrittenKeys::Tuple*> now;
    std::vector<std::string> types;
    std::function<std::string(StatementBuilder&, std::size_t)> changing;
  };
  // The same condition on the rows of `fk`, a parent's key, that change.
  const auto chained = [&](const Chain& chain, const Referring& parent, const Referring& fk) {
    std::vector<std::string> matched;
    for (std::size_t c = 0; c < fk.columns.size(); ++c) matched.push_back(matched_column(fk, c));
    return Chain{chain.now, chain.types, [&, matched, chain, parent, fk](StatementBuilder& builder, std::size_t i) {
      std::string condition = fmt::format("({}) IN (SELECT {} FROM {} WHERE {})", fmt::join(matched, ", "),
                                          quoted_columns(fk.referred), from_of(parent), chain.changing(builder, i));
      // A NULL set there changes every row it reaches.
      if (chain.now[i] == nullptr) return condition;
      const WrittenKeys::Tuple& now = *chain.now[i];
      std::vector<std::string> terms;
      for (std::size_t c = 0; c < fk.columns.size() && c < now.values.size() && c < chain.types.size(); ++c) {
        terms.push_back(fmt::format("{} = {}", d.quote_identifier(fk.columns[c]),
                                    builder.bind(now.values[c], chain.types[c], now.kinds[c])));
      }
      if (!terms.empty()) condition += fmt::format(" AND NOT ({})", fmt::join(terms, " AND "));
      return condition;
    }};
  };
  // The chain's conditions, a look a batch of values.
  const auto chain_looks = [&](const Chain& chain) {
    Looks looks;
    for (std::size_t from = 0; from < chain.now.size(); from += kBatch) {
      StatementBuilder builder(d, false, BinaryValues::hex);
      std::vector<std::string> conditions;
      for (std::size_t i = from; i < chain.now.size() && i < from + kBatch; ++i) {
        conditions.push_back(chain.changing(builder, i));
      }
      looks.emplace_back(fmt::format("({})", fmt::join(conditions, ") OR (")), to_param_values(builder.params));
    }
    return looks;
  };
  std::function<void(const Referring&, const Looks&, std::size_t, const std::string&, std::set<std::string>&,
                     const std::vector<std::string>*, const Chain*)>
      descend = [&](const Referring& parent, const Looks& wheres, std::size_t depth, const std::string& through,
                    std::set<std::string>& path, const std::vector<std::string>* changed, const Chain* chain) {
        auto children = referring_of(parent.table, parent.schema, parent.bare);
        if (!children) {
          out.push_back({fmt::format("The apply's {0} {1} reach rows of {2}, and the compare could not "
                                     "read the foreign keys referring to {2} ({3}) to name the rows they reach from "
                                     "there. Apply without {4}, or compare again.",
                                     doing(), d.qualified_name(target), parent.table, children.error().message,
                                     without()),
                         chosen(), SyncKinds{}});
          return;
        }
        for (const Referring& fk : *children) {
          const auto touched = [&](const std::string& column) {
            return std::find(changed->begin(), changed->end(), column) != changed->end();
          };
          if (changed != nullptr && std::none_of(fk.referred.begin(), fk.referred.end(), touched)) continue;
          const std::string& action = changed != nullptr ? fk.on_update : fk.on_delete;
          if (action.empty()) {
            out.push_back(unknown_rules(fk, shown_of(parent)));
            continue;
          }
          if (!fk.inert.empty()) continue;
          // The server refuses the cascade's delete or change where rows
          // refer to the rows it reaches, and the apply rolls back.
          if (refusing(action)) {
            if (fk.itself || fk.table == parent.table) continue;
            std::vector<std::string> matched;
            for (std::size_t c = 0; c < fk.columns.size(); ++c) matched.push_back(matched_column(fk, c));
            std::vector<std::string> refused;
            bool past = false;
            for (const auto& [where, params] : wheres) {
              if (past) break;
              auto found = side_rows(
                  side, target.database,
                  fmt::format("SELECT {} FROM {} WHERE ({}) IN (SELECT {} FROM {} WHERE {}) LIMIT {}",
                              fmt::join(selected_of(fk), ", "), from_of(fk), fmt::join(matched, ", "),
                              quoted_columns(fk.referred), from_of(parent), where, kReached + 1),
                  params);
              if (!found) break;
              for (const std::vector<std::string>& row : *found) {
                if (refused.size() == kReached) {
                  past = true;
                  break;
                }
                refused.push_back(row_listed(row));
              }
            }
            if (!refused.empty()) {
              out.push_back({fmt::format("The apply's {} {} reach rows of {} ({}) that {} of {} refer to through its "
                                         "foreign key {}, which refuses {}, so the apply fails there: {}. Change "
                                         "those rows of {} first, or apply without {}.",
                                         doing(), d.qualified_name(target), shown_of(parent), through,
                                         counted_rows(past ? kReached : refused.size(), past), shown_of(fk), fk.name,
                                         changed != nullptr ? "a change of the values referred to"
                                                            : "the delete of a row referred to",
                                         listed_rows(refused), shown_of(fk), without()),
                             chosen(), SyncKinds{}});
            }
            continue;
          }
          if (fk.itself && fk.keys.empty()) continue;
          if (fk.inherited) {
            std::vector<std::string> matched;
            for (std::size_t c = 0; c < fk.columns.size(); ++c) matched.push_back(matched_column(fk, c));
            Looks referring_rows;
            for (const auto& [where, params] : wheres) {
              referring_rows.emplace_back(fmt::format("({}) IN (SELECT {} FROM {} WHERE {})", fmt::join(matched, ", "),
                                                      quoted_columns(fk.referred), from_of(parent), where),
                                          params);
            }
            inherited_orphans(fk, parent.table, from_updates, changed != nullptr, referring_rows);
          }
          const std::vector<std::string> selected = selected_of(fk);
          Looks looks;
          Looks next;
          for (const auto& [where, params] : wheres) {
            std::vector<std::string> matched;
            // PostgreSQL's ON UPDATE CASCADE matches by the referring column's
            // own collation.
            const bool own = changed != nullptr && action == "cascade" && d.flavor() == Flavor::postgres;
            for (std::size_t c = 0; c < fk.columns.size(); ++c) {
              matched.push_back(own ? d.quote_identifier(fk.columns[c]) : matched_column(fk, c));
            }
            std::string inner = fmt::format("({}) IN (SELECT {} FROM {} WHERE {})", fmt::join(matched, ", "),
                                            quoted_columns(fk.referred), from_of(parent), where);
            looks.emplace_back(fmt::format("SELECT {} FROM {} WHERE {}", fmt::join(selected, ", "), from_of(fk), inner),
                               params);
            next.emplace_back(std::move(inner), params);
          }
          if (depth > kDepth) {
            if (too_deep) return;
            for (const auto& [look, params] : looks) {
              auto found = side_rows(side, target.database, fmt::format("{} LIMIT 1", look), params);
              if (found && found->empty()) continue;
              too_deep = true;
              // A table met again down the chain (a self-reference, a cycle)
              // is one step more, but named once.
              std::vector<std::string> tables;
              for (std::size_t at = 0; at <= through.size();) {
                const std::size_t end = std::min(through.find(", ", at), through.size());
                std::string table = through.substr(at, end - at);
                if (std::find(tables.begin(), tables.end(), table) == tables.end()) tables.push_back(std::move(table));
                at = end + 2;
              }
              out.push_back({fmt::format("The apply's {} {} cascade more than {} steps deep, from row to referring "
                                         "row, through {} {}, and the compare does not follow them further to name "
                                         "the rows reached. Apply without {}.",
                                         doing(), d.qualified_name(target), kDepth,
                                         tables.size() == 1 ? "the table" : "the tables", fmt::join(tables, ", "),
                                         without()),
                             chosen(), SyncKinds{}});
              return;
            }
            continue;
          }
          const std::string rule =
              fmt::format("by the foreign key {} ON {} {} from the rows {} in {}", fk.name,
                          changed != nullptr ? "UPDATE" : "DELETE", upper_text(action),
                          changed != nullptr ? "changed" : "deleted", shown_of(parent));
          CompareEntry::Reach reach;
          reach.words = changed == nullptr ? reach_words(fk, rule)
                                           : fmt::format("set {} to {}, {}, in", fmt::join(fk.columns, ", "),
                                                         action == "cascade"    ? "their parents' new values"
                                                         : action == "set null" ? "NULL"
                                                                                : "their defaults",
                                                         rule);
          reach.table = shown_of(fk);
          reach.width = selected.size();
          if (fk.itself) reach.known = deleted_target_rows;
          reach.of_updates = from_updates;
          std::vector<std::string> reached;
          bool more = false;
          bool unread = false;
          for (const auto& [look, params] : looks) {
            if (more) break;
            auto found = side_rows(side, target.database, fmt::format("{} LIMIT {}", look, kReached + 1), params);
            if (!found) {
              out.push_back(unread_rows(reach, found.error()));
              unread = true;
              break;
            }
            for (const std::vector<std::string>& row : *found) {
              if (fk.itself && deleted_target_rows.contains(row)) continue;
              if (reached.size() == kReached) {
                more = true;
                break;
              }
              name_reached(reach, reached, row);
            }
          }
          if (unread) continue;
          reach.looks = looks;
          if (more && !keep_count(reach)) continue;
          reaches.push_back(std::move(reach));
          if (!fk.itself && changed == nullptr && action == "cascade") {
            fire_and_watch(reaches.size() - 1, fk, !reached.empty(), rule, parent.table);
          } else if (!fk.itself) {
            fired_triggers(fk, false, !reached.empty(), rule);
          }
          if (reached.empty()) continue;
          const std::string count = counted_rows(more ? kReached : reached.size(), more);
          if (fk.itself) {
            // Rows of the target the compare keeps or never looked at.
            out.push_back({lost_rows(d.qualified_name(target), rule, count, reached), chosen(), SyncKinds{}});
            continue;
          }
          if (changed == nullptr) {
            out.push_back(reached_caution(fk, rule, count, reached));
          } else {
            out.push_back(caution(fmt::format(
                "The apply's {} {} also {} {} the compare does not write: {} of {}. Compare {} after "
                "the apply, or apply without {}.",
                doing(), d.qualified_name(target), reaches.back().words, count, listed_rows(reached), shown_of(fk),
                shown_of(fk), without())));
          }
          // A table met again on the way is followed again (its rows further
          // down a cycle are others), up to kDepth.
          const bool again = !path.insert(fk.table).second;
          std::optional<Chain> below;
          if (chain != nullptr && changed != nullptr && action == "cascade") below = chained(*chain, parent, fk);
          descend(fk, below ? chain_looks(*below) : next, depth + 1, fmt::format("{}, {}", through, fk.table), path,
                  changed != nullptr                 ? &fk.columns
                  : fk.on_delete == "cascade" ? nullptr
                                              : &delete_set(fk),
                  below ? &*below : nullptr);
          if (!again) path.erase(fk.table);
        }
      };
  // The rows of `fk`'s table referring to `values`, a look a batch: each
  // look goes to `reach`, its condition to `wheres`. The first kReached
  // rows `skip` passes over are named, `more` set past them. A read that
  // fails is said and ends the reading (false) where `said`; else its batch
  // goes unnamed.
  const auto read_reached = [&](const Referring& fk, const std::vector<const WrittenKeys::Tuple*>& values,
                                const auto& equal, const std::vector<std::string>& selected,
                                const std::function<bool(const std::vector<std::string>&)>& skip, bool said,
                                CompareEntry::Reach& reach, Looks& wheres, std::vector<std::string>& reached,
                                bool& more) {
    for (std::size_t from = 0; from < values.size(); from += kBatch) {
      StatementBuilder builder(d, false, BinaryValues::hex);
      std::vector<std::string> conditions;
      for (std::size_t i = from; i < values.size() && i < from + kBatch; ++i) {
        conditions.push_back(equal(builder, *values[i]));
      }
      std::string where = fmt::format("({})", fmt::join(conditions, ") OR ("));
      std::string look = fmt::format("SELECT {} FROM {} WHERE {}", fmt::join(selected, ", "), from_of(fk), where);
      std::vector<ParamValue> params = to_param_values(builder.params);
      wheres.emplace_back(std::move(where), params);
      if (!more) {
        auto found = side_rows(side, target.database, fmt::format("{} LIMIT {}", look, kReached + 1), params);
        if (!found && said) {
          out.push_back(unread_rows(reach, found.error()));
          return false;
        }
        for (const std::vector<std::string>& row : found ? *found : std::vector<std::vector<std::string>>{}) {
          if (skip(row)) continue;
          if (reached.size() == kReached) {
            more = true;
            break;
          }
          name_reached(reach, reached, row);
        }
      }
      reach.looks.emplace_back(std::move(look), std::move(params));
    }
    return true;
  };
  // The first kReached rows of `fk`'s table meeting one of `conditions`
  // (their values bound in `builder`), listed as SQL into `rows`; `past`
  // set where there are more.
  const auto listed_matches = [&](const Referring& fk, const std::vector<std::string>& conditions,
                                  StatementBuilder& builder, std::vector<std::string>& rows,
                                  bool& past) -> Result<void> {
    CV_QUERY_ASSIGN(found, side_rows(side, target.database,
                                     fmt::format("SELECT {} FROM {} WHERE ({}) LIMIT {}",
                                                 fmt::join(selected_of(fk), ", "), from_of(fk),
                                                 fmt::join(conditions, ") OR ("), kReached + 1),
                                     to_param_values(builder.params)));
    for (const std::vector<std::string>& row : found) {
      if (rows.size() == kReached) {
        past = true;
        break;
      }
      rows.push_back(row_listed(row));
    }
    return {};
  };
  // InnoDB's ON UPDATE CASCADE to a non-unique index moves, on each update
  // of the parent, every row then referring to the old value: one an
  // earlier update's cascade moved there too. Where the updates pass values
  // along a chain or a cycle (20 to 40, then 40 to 20), such a row moves
  // again and ends under another parent row than the one it referred to.
  // Those rows are named with the value each ends with, as the apply's order
  // (its early updates, its deletes, then the other updates, each as the
  // compare met them) runs the cascades; values meet as the referred
  // columns' collations hold them equal.
  const auto chained_updates = [&](const Referring& fk, const WrittenKeys::Key& key, const auto& has_null,
                                   const auto& equal) {
    if (d.flavor() != Flavor::mysql || fk.itself || fk.on_update != "cascade" || key.referred.empty() ||
        key.steps.size() < 2) {
      return;
    }
    if (key.steps.size() >= 10000) {
      out.push_back(caution(fmt::format(
          "The apply's updates of {0} move values of {1} on more rows than the compare follows, so it cannot name the "
          "rows of {2} the foreign key {3} ON UPDATE CASCADE moves more than once. Compare {2} after the apply, or "
          "apply without updates.",
          d.qualified_name(target), fmt::join(fk.referred, ", "), shown_of(fk), fk.name)));
      return;
    }
    // Each column's class of a value: its weights under the collation, or
    // the value itself where the column has none.
    std::vector<std::map<std::string, std::string>> classes(fk.referred.size());
    std::vector<bool> collated(fk.referred.size(), false);
    for (std::size_t c = 0; c < fk.referred.size(); ++c) {
      auto named = mysql_collation(side, target, fk.referred[c]);
      if (!named) {
        out.push_back(unread_rows(reaches.back(), named.error()));
        return;
      }
      const auto& [collation, charset] = *named;
      if (collation.empty() || collation == "binary") continue;
      std::set<std::string> values;
      for (const WrittenKeys::Key::Step& step : key.steps) {
        for (const WrittenKeys::Tuple* tuple : {&step.from, &step.to}) {
          if (c < tuple->values.size() && tuple->kinds[c] != CellKind::null) values.insert(tuple->values[c]);
        }
      }
      auto found = value_classes(
          side, target, mysql_weights(fmt::format("CONVERT(v USING {}) COLLATE {}", charset, collation), collation),
          values);
      if (!found || (found->empty() && !values.empty())) {
        out.push_back(caution(fmt::format(
            "The apply's updates of {0} pass values of {1} from row to row, and the compare could not read how "
            "{0} holds them equal{2}, so it cannot name the rows of {3} the foreign key {4} ON UPDATE CASCADE moves "
            "more than once. Compare {3} after the apply, or apply without updates.",
            d.qualified_name(target), fk.referred[c], found ? "" : fmt::format(" ({})", found.error().message),
            shown_of(fk), fk.name)));
        return;
      }
      classes[c] = std::move(*found);
      collated[c] = true;
    }
    using Class = std::vector<std::string>;
    const auto class_of = [&](const WrittenKeys::Tuple& tuple) {
      Class out_class;
      for (std::size_t c = 0; c < tuple.values.size(); ++c) {
        const bool held = c < collated.size() && collated[c] && classes[c].contains(tuple.values[c]);
        out_class.push_back(held ? classes[c].at(tuple.values[c]) : tuple.values[c]);
      }
      return out_class;
    };
    std::vector<const WrittenKeys::Key::Step*> early;
    std::vector<const WrittenKeys::Key::Step*> late;
    for (const WrittenKeys::Key::Step& step : key.steps) {
      if (has_null(step.from)) continue;
      (written.moved_first().contains(step.identity) ? early : late).push_back(&step);
    }
    std::set<Class> deleted;
    for (const auto& [tuple, holder] : key.kept) {
      if (holder.target_only && !has_null(tuple)) deleted.insert(class_of(tuple));
    }
    // Where the rows referring to a value the updates move first end, and
    // the value their own parent row takes.
    struct End {
      const WrittenKeys::Tuple* start;
      const WrittenKeys::Tuple* own;
      const WrittenKeys::Tuple* last;
    };
    std::vector<End> ends;
    std::set<Class> started;
    for (const auto* phase : {&early, &late}) {
      for (const WrittenKeys::Key::Step* first : *phase) {
        Class now = class_of(first->from);
        if (!started.insert(now).second || (phase == &late && deleted.contains(now))) continue;
        End end{&first->from, nullptr, nullptr};
        bool gone = false;
        for (const auto* run : {&early, &late}) {
          // The deletes run between: their own actions reach the rows there.
          if (run == &late && deleted.contains(now)) gone = true;
          for (const WrittenKeys::Key::Step* step : *run) {
            if (gone || class_of(step->from) != now) continue;
            if (end.own == nullptr) end.own = &step->to;
            end.last = &step->to;
            gone = has_null(step->to);
            now = class_of(step->to);
          }
        }
        if (!gone && end.own != nullptr && class_of(*end.own) != now) ends.push_back(end);
      }
    }
    if (ends.empty()) return;
    std::vector<std::string> named;
    bool past = false;
    const std::vector<std::string> selected = selected_of(fk);
    for (std::size_t from = 0; from < ends.size() && !past; from += kBatch) {
      StatementBuilder builder(d, false, BinaryValues::hex);
      std::vector<std::string> labels;
      std::vector<std::string> conditions;
      for (std::size_t i = from; i < ends.size() && i < from + kBatch; ++i) {
        labels.push_back(fmt::format("WHEN {} THEN {}", equal(builder, *ends[i].start), i));
      }
      for (std::size_t i = from; i < ends.size() && i < from + kBatch; ++i) {
        conditions.push_back(equal(builder, *ends[i].start));
      }
      auto found = side_rows(side, target.database,
                             fmt::format("SELECT {}, CASE {} END FROM {} WHERE ({}) LIMIT {}",
                                         fmt::join(selected, ", "), fmt::join(labels, " "), from_of(fk),
                                         fmt::join(conditions, ") OR ("), kReached + 1),
                             to_param_values(builder.params));
      if (!found) {
        out.push_back(unread_rows(reaches.back(), found.error()));
        return;
      }
      for (std::vector<std::string> row : *found) {
        if (row.size() != selected.size() + 1) continue;
        if (named.size() == kReached) {
          past = true;
          break;
        }
        const std::size_t at = static_cast<std::size_t>(std::strtoull(row.back().c_str(), nullptr, 10));
        row.pop_back();
        if (at >= ends.size()) continue;
        named.push_back(fmt::format("{} ends with {} instead of {}", row_listed(row), tuple_literals(d, *ends[at].last),
                                    tuple_literals(d, *ends[at].own)));
      }
    }
    if (named.empty()) return;
    out.push_back(caution(fmt::format(
        "The apply's updates of {0} pass values of {1} from row to row, and the foreign key {2} ON UPDATE CASCADE "
        "moves, on each update, every row of {3} then referring to the old value, also one an earlier update moved "
        "there: {4} of {3} {6} more than once, each ending under another row of {0} than the one it refers to now: "
        "{5}. Compare {3} after the apply, or apply without updates.",
        d.qualified_name(target), fmt::join(fk.referred, ", "), fk.name, shown_of(fk),
        counted_rows(named.size(), past), listed_rows(named), named.size() == 1 && !past ? "moves" : "move")));
  };
  // An update that moves a referred value off a row fires the key's ON
  // UPDATE CASCADE, SET NULL or SET DEFAULT on every row referring to the
  // old value (under the key's own equality, so also where only the
  // spelling changes): those rows are named, followed further and looked
  // at again by the apply, as the deletes' are. False where the compare
  // stops with what `out` holds.
  const auto follow_updates = [&](const Referring& fk, const WrittenKeys::Key& key, const auto& has_null,
                                  const auto& equal) {
    std::vector<const std::pair<const WrittenKeys::Tuple, WrittenKeys::Key::Holder>*> moved;
    for (const auto& entry : key.kept) {
      if (!entry.second.target_only && !has_null(entry.first)) moved.push_back(&entry);
    }
    if (moved.empty() || refusing(fk.on_update)) return;
    from_updates = true;
    struct Reset {
      bool& flag;
      ~Reset() { flag = false; }
    } const reset{from_updates};
    if (fk.on_update.empty()) {
      out.push_back({fmt::format("The compare could not read what the foreign key {} of {}, which refers to {}, does "
                                 "to its rows on an update (the target's user may not read its rules), so it cannot "
                                 "name the rows the apply's updates of {} change through it. Apply without updates, "
                                 "or compare as a user who may read them.",
                                 fk.name, shown_of(fk), d.qualified_name(target), d.qualified_name(target)),
                     chosen(), SyncKinds{}});
      return;
    }
    // The key's columns cannot be followed past the updates the compare
    // kept track of.
    if (key.kept.size() >= 10000) {
      out.push_back({fmt::format("The apply's updates of {} change values that rows of {} refer to through the "
                                 "foreign key {} (ON UPDATE {}), on more rows than the compare follows, so it cannot "
                                 "name the rows changed there. Apply without updates.",
                                 d.qualified_name(target), shown_of(fk), fk.name, upper_text(fk.on_update)),
                     chosen(), SyncKinds{}});
      return;
    }
    const std::vector<std::string> selected = selected_of(fk);
    const std::string rule = fmt::format("by the foreign key {} ON UPDATE {} from the rows changed in {}", fk.name,
                                         upper_text(fk.on_update), d.qualified_name(target));
    CompareEntry::Reach reach;
    reach.words = fmt::format("set {} to {}, {}, in", fmt::join(fk.columns, ", "),
                              fk.on_update == "cascade"    ? "their parents' new values"
                              : fk.on_update == "set null" ? "NULL"
                                                           : "their defaults",
                              rule);
    reach.table = shown_of(fk);
    reach.width = selected.size();
    reach.of_updates = true;
    // In the table itself, a row whose reference the compare's own update
    // moves is written by the compare (as the row's key text says it).
    std::set<std::string> moving;
    for (const WrittenKeys::Key& own : written.keys()) {
      if (!fk.itself || own.foreign == nullptr || own.foreign->name != fk.name || own.moved.size() >= 10000) continue;
      for (const WrittenKeys::Key::Move& move : own.moved) moving.insert(move.row.key);
    }
    const auto own_write = [&](const std::vector<std::string>& row) {
      std::vector<std::string> quoted;
      for (const std::string& cell : row) quoted.push_back(fmt::format("'{}'", cell));
      return moving.contains(fmt::format("({})", fmt::join(quoted, ", ")));
    };
    std::vector<const WrittenKeys::Tuple*> values;
    for (const auto* entry : moved) values.push_back(&entry->first);
    const auto skip = [&](const std::vector<std::string>& row) {
      if (!own_write(row)) return false;
      reach.known.insert(row);
      return true;
    };
    Looks wheres;
    std::vector<std::string> reached;
    bool more = false;
    // PostgreSQL's ON UPDATE CASCADE finds the referring rows by their own
    // column's collation, its other actions by the referred one's: a row
    // equal to an old value by the latter only keeps it, and then refers to
    // no row.
    const bool own_collation =
        d.flavor() == Flavor::postgres && fk.on_update == "cascade" &&
        std::any_of(fk.collations.begin(), fk.collations.end(), [](const std::string& c) { return !c.empty(); });
    const auto own_equal = [&](StatementBuilder& builder, const WrittenKeys::Tuple& tuple) {
      std::vector<std::string> terms;
      for (std::size_t c = 0; c < fk.columns.size() && c < tuple.values.size(); ++c) {
        terms.push_back(fmt::format("{} = {}", d.quote_identifier(fk.columns[c]),
                                    builder.bind(tuple.values[c], key.types[c], tuple.kinds[c])));
      }
      return fmt::format("{}", fmt::join(terms, " AND "));
    };
    // SQLite fires a key's ON UPDATE action only where the referred
    // collation holds the new value other than the old ('bob' to 'BOB'
    // under NOCASE changes no reference), and the old value's rows are
    // then none of the new one's.
    std::map<const WrittenKeys::Tuple*, const WrittenKeys::Tuple*> now_of;
    for (const auto* entry : moved) {
      if (entry->second.now && !has_null(*entry->second.now)) now_of.emplace(&entry->first, &*entry->second.now);
    }
    const auto changed_equal = [&](StatementBuilder& builder, const WrittenKeys::Tuple& tuple) {
      std::string where = fmt::format("({})", equal(builder, tuple));
      if (const auto now = now_of.find(&tuple); now != now_of.end()) {
        where += fmt::format(" AND NOT ({})", equal(builder, *now->second));
      }
      return where;
    };
    if (!(own_collation ? read_reached(fk, values, own_equal, selected, skip, true, reach, wheres, reached, more)
          : d.flavor() == Flavor::sqlite
              ? read_reached(fk, values, changed_equal, selected, skip, true, reach, wheres, reached, more)
              : read_reached(fk, values, equal, selected, skip, true, reach, wheres, reached, more))) {
      return;
    }
    if (own_collation && !fk.itself) {
      // The rows the cascade passes by keep the old values: after the
      // apply they refer to whichever row then holds a value equal to
      // theirs by the referred collation (one the apply writes), else to
      // none. Past kWrittenShown values written, which is not told.
      constexpr std::size_t kWrittenShown = 1000;
      const bool told = !key.full && key.written.size() <= kWrittenShown;
      const auto among_written = [&](StatementBuilder& builder) {
        std::vector<std::string> tuples;
        for (const auto& [tuple, row] : key.written) {
          if (has_null(tuple)) continue;
          std::vector<std::string> cells;
          for (std::size_t c = 0; c < fk.columns.size() && c < tuple.values.size(); ++c) {
            cells.push_back(builder.bind(tuple.values[c], key.types[c], tuple.kinds[c]));
          }
          tuples.push_back(fmt::format("({})", fmt::join(cells, ", ")));
        }
        if (tuples.empty()) return std::string("FALSE");
        std::vector<std::string> matched;
        for (std::size_t c = 0; c < fk.columns.size(); ++c) matched.push_back(matched_column(fk, c));
        return fmt::format("({}) IN (VALUES {})", fmt::join(matched, ", "), fmt::join(tuples, ", "));
      };
      CompareEntry::Reach passed;
      passed.words = fmt::format(
          "leave behind, past the foreign key {} ON UPDATE CASCADE (which sets only the rows equal to the old values "
          "by the collation of {}'s own columns),",
          fk.name, shown_of(fk));
      passed.table = shown_of(fk);
      passed.width = selected.size();
      passed.of_updates = true;
      // Rows referring to no row, then rows referring to another row.
      std::array<std::vector<std::string>, 2> left;
      bool past = false;
      const auto passed_where = [&](StatementBuilder& builder, std::size_t from) {
        std::vector<std::string> conditions;
        for (std::size_t i = from; i < moved.size() && i < from + kBatch; ++i) {
          const auto& [tuple, holder] = *moved[i];
          std::string condition = fmt::format("({}) AND NOT ({})", equal(builder, tuple), own_equal(builder, tuple));
          if (holder.now && !has_null(*holder.now)) condition += fmt::format(" AND NOT ({})", equal(builder, *holder.now));
          conditions.push_back(std::move(condition));
        }
        return fmt::format("({})", fmt::join(conditions, ") OR ("));
      };
      for (std::size_t from = 0; from < moved.size(); from += kBatch) {
        if (!past) {
          StatementBuilder builder(d, false, BinaryValues::hex);
          const std::string others = told ? among_written(builder) : "FALSE";
          const std::string where = passed_where(builder, from);
          auto found = side_rows(side, target.database,
                                 fmt::format("SELECT {}, CASE WHEN {} THEN 1 ELSE 0 END FROM {} WHERE {} LIMIT {}",
                                             fmt::join(selected, ", "), others, from_of(fk), where, kReached + 1),
                                 to_param_values(builder.params));
          if (!found) {
            out.push_back(unread_rows(reach, found.error()));
            return;
          }
          for (std::vector<std::string> row : *found) {
            if (row.size() != selected.size() + 1) continue;
            if (left[0].size() + left[1].size() == kReached) {
              past = true;
              break;
            }
            const bool other = row.back() == "1";
            row.pop_back();
            passed.known.insert(row);
            left[other ? 1 : 0].push_back(row_listed(row));
          }
        }
        StatementBuilder again(d, false, BinaryValues::hex);
        const std::string where = passed_where(again, from);
        passed.looks.emplace_back(fmt::format("SELECT {} FROM {} WHERE {}", fmt::join(selected, ", "), from_of(fk), where),
                                  to_param_values(again.params));
      }
      const std::string why = fmt::format(
          "The foreign key {} ON UPDATE CASCADE sets only the rows equal to the old values by the collation of {}'s "
          "own columns, and these are equal to them only by that of {}'s.",
          fk.name, shown_of(fk), d.qualified_name(target));
      if (!left[0].empty()) {
        out.push_back(caution(fmt::format(
            "The apply's updates of {0} leave {1} of {2} referring to no row: {3}. {4} Compare {2} after the apply, "
            "or apply without updates.",
            d.qualified_name(target), counted_rows(left[0].size(), past), shown_of(fk), listed_rows(left[0]), why)));
      }
      if (!left[1].empty()) {
        out.push_back(caution(fmt::format(
            "The apply's updates of {0} leave {1} of {2} referring to other rows of {0} than now: {3} keep their "
            "values, which the rows the apply writes them into then hold. {4} Compare {2} after the apply, or apply "
            "without updates.",
            d.qualified_name(target), counted_rows(left[1].size(), past), shown_of(fk), listed_rows(left[1]), why)));
      }
      if (!told && !left[0].empty()) {
        out.push_back(caution(fmt::format(
            "The apply writes too many values into {0} for the compare to tell which of the rows of {1} it names as "
            "referring to no row then refer to a row it writes instead. Compare {1} after the apply.",
            d.qualified_name(target), shown_of(fk))));
      }
      if (!left[0].empty() || !left[1].empty()) passed_by.insert(fk.name);
      if (past && !keep_count(passed)) return;
      reaches.push_back(std::move(passed));
    }
    if (more && !keep_count(reach)) return;
    reaches.push_back(std::move(reach));
    chained_updates(fk, key, has_null, equal);
    if (!fk.itself) fired_triggers(fk, false, !reached.empty(), rule);
    if (reached.empty()) return;
    const std::string count = counted_rows(more ? kReached : reached.size(), more);
    if (fk.itself) {
      // Rows of the compared table the compare keeps or does not look at.
      out.push_back({lost_rows(d.qualified_name(target), rule, count, reached), chosen(), SyncKinds{}});
      return;
    }
    out.push_back(caution(fmt::format(
        "The apply's updates of {} also {} {} the compare does not write: {} of {}. Compare {} after the apply, "
        "or apply without updates.",
        d.qualified_name(target), reaches.back().words, count, listed_rows(reached), shown_of(fk), shown_of(fk))));
    if (fk.on_update == "set default") {
      if (auto defaults = unheld_defaults(fk, key, fk.columns)) {
        out.push_back(default_refusal(fk, "UPDATE", *defaults, fk.columns, count, reached));
      }
    }
    std::set<std::string> path{fk.table};
    if (d.flavor() == Flavor::sqlite && fk.on_update == "cascade") {
      // A reference respelled to a value its own collation holds equal
      // ('cy' to 'CY' in a NOCASE column) changes no row below it.
      Chain chain;
      for (const WrittenKeys::Tuple* value : values) {
        const auto now = now_of.find(value);
        chain.now.push_back(now != now_of.end() ? now->second : nullptr);
      }
      chain.types = key.types;
      chain.changing = [&](StatementBuilder& builder, std::size_t i) {
        std::string condition = changed_equal(builder, *values[i]);
        if (chain.now[i] != nullptr) condition += fmt::format(" AND NOT ({})", own_equal(builder, *chain.now[i]));
        return condition;
      };
      descend(fk, chain_looks(chain), 2, fk.table, path, &fk.columns, &chain);
      return;
    }
    descend(fk, wheres, 2, fk.table, path, &fk.columns, nullptr);
    return;
  };
  // A MariaDB key that does nothing (`inert`): the rows that
  // refer (as the referred column compares) to values the apply deletes or
  // moves off a row, where no written row takes them, stay and refer to no
  // row. The first ones are named.
  const auto inert_key = [&](const Referring& fk, const WrittenKeys::Key& key, const auto& has_null) {
    for (const bool updates : {false, true}) {
      std::vector<const std::pair<const WrittenKeys::Tuple, WrittenKeys::Key::Holder>*> given_up;
      for (const auto& entry : key.kept) {
        if (has_null(entry.first) || entry.second.target_only == updates || key.written.contains(entry.first)) continue;
        given_up.push_back(&entry);
      }
      if (given_up.empty()) continue;
      std::vector<std::string> reached;
      bool more = false;
      for (std::size_t from = 0; from < given_up.size() && !more; from += kBatch) {
        StatementBuilder builder(d, false, BinaryValues::hex);
        const auto as_referred = [&](const WrittenKeys::Tuple& tuple) {
          std::vector<std::string> terms;
          for (std::size_t c = 0; c < fk.columns.size() && c < tuple.values.size(); ++c) {
            const bool converted = c < fk.as_referred.size() && !fk.as_referred[c].empty();
            terms.push_back(fmt::format("{} = {}", converted ? fk.as_referred[c] : d.quote_identifier(fk.columns[c]),
                                        builder.bind(tuple.values[c], key.types[c], tuple.kinds[c])));
          }
          return fmt::format("({})", fmt::join(terms, " AND "));
        };
        std::vector<std::string> conditions;
        for (std::size_t i = from; i < given_up.size() && i < from + kBatch; ++i) {
          const auto& [tuple, holder] = *given_up[i];
          std::string condition = as_referred(tuple);
          if (holder.now && !has_null(*holder.now)) condition += " AND NOT " + as_referred(*holder.now);
          conditions.push_back(std::move(condition));
        }
        if (auto listed = listed_matches(fk, conditions, builder, reached, more); !listed) {
          out.push_back({fmt::format("The apply's {} {} leave rows of {} without the parent they refer to, which the "
                                     "compare could not read ({}). Apply without {}, or compare again.",
                                     updates ? "updates of" : "deletes from", d.qualified_name(target), shown_of(fk),
                                     listed.error().message, updates ? "updates" : "deletes"),
                         SyncKinds{false, updates, !updates}, SyncKinds{}});
          break;
        }
      }
      if (reached.empty()) continue;
      std::string words = fmt::format(
          "The foreign key {0} of {1}, which refers to {2}, does nothing on the server: {3}, as only a key made "
          "with foreign key checks off can. The apply's {4} {2} leave {5} of {1} referring to no row: {6}. Compare "
          "{1} after the apply, or apply without {7}.",
          fk.name, shown_of(fk), d.qualified_name(target), fk.inert,
          updates ? "updates of" : "deletes from", counted_rows(more ? kReached : reached.size(), more),
          listed_rows(reached), updates ? "updates" : "deletes");
      out.push_back(updates ? update_caution(std::move(words)) : delete_caution(std::move(words)));
    }
  };
  for (const Referring& fk : referring) {
    const WrittenKeys::Key* key = nullptr;
    for (const WrittenKeys::Key& k : written.keys()) {
      if (key == nullptr && k.unique != nullptr && k.unique->columns == fk.referred && !k.kept.empty()) key = &k;
    }
    for (const WrittenKeys::Key& k : written.referred_keys()) {
      if (key == nullptr && k.referred == fk.referred && !k.kept.empty()) key = &k;
    }
    if (key == nullptr) continue;
    if (fk.on_delete.empty()) {
      const auto deleted = [](const auto& entry) { return entry.second.target_only; };
      if (std::any_of(key->kept.begin(), key->kept.end(), deleted)) {
        out.push_back(unknown_rules(fk, d.qualified_name(target)));
      }
      continue;
    }
    // No row refers to a value with NULL in it.
    const auto has_null = [](const WrittenKeys::Tuple& t) {
      return std::find(t.kinds.begin(), t.kinds.end(), CellKind::null) != t.kinds.end();
    };
    const auto equal = [&](StatementBuilder& builder, const WrittenKeys::Tuple& tuple) {
      std::vector<std::string> terms;
      for (std::size_t c = 0; c < fk.columns.size() && c < tuple.values.size(); ++c) {
        terms.push_back(fmt::format("{} = {}", matched_column(fk, c),
                                    builder.bind(tuple.values[c], key->types[c], tuple.kinds[c])));
      }
      return fmt::format("{}", fmt::join(terms, " AND "));
    };
    if (!fk.inert.empty()) {
      inert_key(fk, *key, has_null);
      continue;
    }
    if (!fk.itself && (refusing(fk.on_update) || refusing(fk.on_delete))) {
      // Those the apply gives up as the kind chosen says: a row only the
      // target has as it is deleted, one an update moves off its value
      // where no other update takes the value.
      std::vector<const std::pair<const WrittenKeys::Tuple, WrittenKeys::Key::Holder>*> given_up;
      for (const auto& entry : key->kept) {
        if (has_null(entry.first)) continue;
        const bool taken = key->written.contains(entry.first) && !key->inserted.contains(entry.first);
        if (entry.second.target_only ? refusing(fk.on_delete) : (refusing(fk.on_update) && !taken)) {
          given_up.push_back(&entry);
        }
      }
      // InnoDB holds any change of the bytes as one too, under RESTRICT and
      // NO ACTION alike ('ABC' to 'abc' under a _ci collation).
      const bool bytewise_restrict = (d.flavor() == Flavor::postgres && fk.on_update == "restrict") ||
                                     (d.flavor() == Flavor::mysql && refusing(fk.on_update));
      std::optional<std::size_t> hit;
      for (std::size_t from = 0; from < given_up.size() && !hit; from += kBatch) {
        StatementBuilder builder(d, false, BinaryValues::hex);
        std::vector<std::string> exists;
        for (std::size_t i = from; i < given_up.size() && i < from + kBatch; ++i) {
          std::string where = equal(builder, given_up[i]->first);
          // A row that the new value still satisfies (the engine holds the
          // two equal) keeps its reference; PostgreSQL's RESTRICT holds any
          // change of the bytes as a change ('di' to 'dI' under a
          // case-blind collation), and so does InnoDB.
          if (const auto& now = given_up[i]->second.now; now && !has_null(*now) && !bytewise_restrict) {
            where += fmt::format(" AND NOT ({})", equal(builder, *now));
          }
          exists.push_back(
              fmt::format("CASE WHEN EXISTS (SELECT 1 FROM {} WHERE {}) THEN 1 ELSE 0 END", from_of(fk), where));
        }
        auto found = side_rows(side, target.database, fmt::format("SELECT {}", fmt::join(exists, ", ")),
                               to_param_values(builder.params));
        if (!found || found->empty()) break;
        for (std::size_t i = 0; i < found->front().size(); ++i) {
          if (found->front()[i] == "1") {
            hit = from + i;
            break;
          }
        }
      }
      if (hit) {
        const auto& [tuple, holder] = *given_up[*hit];
        const bool deleted = holder.target_only;
        const std::string words = fmt::format(
            "The apply {} the target's row {}, whose values {} of {} rows of {} refer to through its foreign key "
            "{}, which refuses {}, so the apply fails there. Change those rows of {} first, or {}.",
            deleted ? "deletes" : "updates", holder.row, tuple_literals(d, tuple), fmt::join(fk.referred, ", "),
            shown_of(fk), fk.name, deleted ? "the delete of a row referred to" : "a change of the values referred to",
            shown_of(fk), deleted ? "apply without deletes" : "change the row in the source");
        out.push_back(
            {masked_key_values(words, fk.referred, tuple_values(tuple)), SyncKinds{false, !deleted, deleted}, SyncKinds{}});
      }
    }
    if (fk.inherited) {
      for (const bool updates : {false, true}) {
        std::vector<const std::pair<const WrittenKeys::Tuple, WrittenKeys::Key::Holder>*> given_up;
        for (const auto& entry : key->kept) {
          if (has_null(entry.first) || entry.second.target_only == updates || key->written.contains(entry.first)) {
            continue;
          }
          given_up.push_back(&entry);
        }
        Looks wheres;
        for (std::size_t from = 0; from < given_up.size(); from += kBatch) {
          StatementBuilder builder(d, false, BinaryValues::hex);
          std::vector<std::string> conditions;
          for (std::size_t i = from; i < given_up.size() && i < from + kBatch; ++i) {
            const auto& [tuple, holder] = *given_up[i];
            std::string where = fmt::format("({})", equal(builder, tuple));
            if (holder.now && !has_null(*holder.now)) where += fmt::format(" AND NOT ({})", equal(builder, *holder.now));
            conditions.push_back(std::move(where));
          }
          wheres.emplace_back(fmt::format("({})", fmt::join(conditions, ") OR (")), to_param_values(builder.params));
        }
        inherited_orphans(fk, d.table_reference(target), updates, updates, wheres);
      }
    }
    follow_updates(fk, *key, has_null, equal);
    if (!fk.itself && refusing(fk.on_delete)) continue;
    // Checked at the commit, after the updates that may move the reference.
    if (fk.deferred && fk.on_delete == "no action") continue;
    // The rows the compare deletes, by their key cells: in the table
    // itself a row it deletes anyway is no row the delete reaches. Past
    // the values kept they are not all known, and none is looked up.
    std::vector<const WrittenKeys::Tuple*> deleted_values;
    std::set<std::vector<std::string>> deleted_rows;
    for (const auto& [tuple, holder] : key->kept) {
      if (!holder.target_only) continue;
      if (!has_null(tuple)) deleted_values.push_back(&tuple);
      std::vector<std::string> cells;
      for (const Cell& cell : holder.identity) cells.push_back(cell_display_text(cell).value_or(""));
      deleted_rows.insert(std::move(cells));
    }
    if (deleted_values.empty() || (fk.itself && (key->kept.size() >= 10000 || fk.keys.empty()))) continue;
    const std::vector<std::string> selected = selected_of(fk);
    if (deleted_target_rows.empty()) deleted_target_rows = deleted_rows;
    std::vector<std::string> reached;
    bool more = false;
    const std::string rule = fmt::format("by the foreign key {} ON DELETE {}", fk.name, upper_text(fk.on_delete));
    // Every batch is looked at again by the apply, the rows named known.
    CompareEntry::Reach reach;
    reach.words = reach_words(fk, rule);
    reach.table = shown_of(fk);
    reach.width = selected.size();
    if (fk.itself) reach.known = deleted_rows;
    // Nor one whose update, made before the deletes, refers elsewhere.
    if (fk.itself) reach.known.insert(written.moved_first().begin(), written.moved_first().end());
    // In the table itself a row the compare deletes anyway is no row reached.
    const auto skip = [&](const std::vector<std::string>& row) {
      if (fk.itself && written.moved_first().contains(row)) return true;
      if (!fk.itself || !deleted_rows.contains(row)) return false;
      if (refusing(fk.on_delete)) within.insert(fk.name);
      return true;
    };
    Looks wheres;
    // A refusing key's rows that cannot be read are left to the server.
    if (!read_reached(fk, deleted_values, equal, selected, skip, !refusing(fk.on_delete), reach, wheres, reached,
                      more)) {
      continue;
    }
    std::optional<std::size_t> reach_at;
    if (!refusing(fk.on_delete)) {
      // Past the rows named, the apply counts them again.
      if (more && !keep_count(reach)) continue;
      reach_at = reaches.size();
      reaches.push_back(std::move(reach));
    }
    if (!fk.itself && !reached.empty()) {
      std::set<std::string> path{fk.table};
      descend(fk, wheres, 2, fk.table, path, fk.on_delete == "cascade" ? nullptr : &delete_set(fk), nullptr);
    }
    // Rows of the table itself a cascade deletes refuse the deletes below.
    if (!refusing(fk.on_delete) && !(fk.itself && fk.on_delete == "cascade")) {
      if (fk.on_delete == "cascade" && reach_at) {
        fire_and_watch(*reach_at, fk, !reached.empty(), rule, d.table_reference(target));
      } else {
        fired_triggers(fk, fk.on_delete == "cascade", !reached.empty(), rule);
      }
    }
    if (reached.empty()) continue;
    const std::string count = counted_rows(more ? kReached : reached.size(), more);
    if (fk.itself && (fk.on_delete == "cascade" || refusing(fk.on_delete))) {
      const std::string words =
          fk.on_delete == "cascade"
              ? lost_rows(d.qualified_name(target), rule, count, reached)
              : fmt::format("The apply's deletes from {0} meet {1} the compare does not delete, which refer to "
                            "them through its foreign key {2} (ON DELETE {3}): {4} of {0}, so the apply fails there. "
                            "Change those rows first, or apply without deletes.",
                            d.qualified_name(target), count, fk.name, upper_text(fk.on_delete), listed_rows(reached));
      out.push_back({words, SyncKinds{false, false, true}, SyncKinds{}});
      continue;
    }
    out.push_back(reached_caution(fk, rule, count, reached));
    if (fk.on_delete == "set default" && !fk.itself) {
      if (auto defaults = unheld_defaults(fk, *key, delete_set(fk))) {
        out.push_back(default_refusal(fk, "DELETE", *defaults, delete_set(fk), count, reached));
      }
    }
  }
  return out;
}

// Whether the apply of `kinds` writes what `reach` was reached from.
bool rechecks(const CompareEntry& kept, const SyncKinds& kinds, const CompareEntry::Reach& reach) {
  return reach.of_updates ? kinds.update && kept.counts[3] > 0 : kinds.remove && kept.counts[2] > 0;
}

// The rows the deletes' cascades, SET NULL or SET DEFAULT reach now that
// the compare did not name (rows written since), as the words refusing the
// apply; none where every row reached was named. The looks are read by
// `read`, in the apply's own transaction before its first write; one that
// fails fails the apply, which has changed nothing yet.
Result<std::optional<std::string>> reached_since_compare(const RowsRead& read, const SqlDialect& d,
                                                         const CompareEntry& kept, const ObjectRef& target,
                                                         const SyncKinds& kinds) {
  constexpr std::size_t kShown = 10000;
  for (const CompareEntry::Reach& reach : kept.reaches) {
    if (!rechecks(kept, kinds, reach)) continue;
    const std::string doing = reach.of_updates ? "updates of" : "deletes from";
    if (reach.counted) {
      // Too many to name: the compare said how many there were at least,
      // and any more now, or others, were not in what the user read.
      CV_QUERY_ASSIGN(tally, reached_tallies(d, reach, read));
      const std::size_t now = tally.first;
      if (now > *reach.counted) {
        return fmt::format(
            "The apply's {} {} now also {} {} more of {} than at the compare ({} then, {} now). Rows "
            "were written there since the compare. A new compare shows them.",
            doing, d.qualified_name(target), reach.words, counted_rows(now - *reach.counted), reach.table, *reach.counted, now);
      }
      if (tally.second == reach.sums) continue;
      return fmt::format(
          "The apply's {} {} now also {} other rows of {} than at the compare ({} then, {} now). Rows were "
          "written or changed there since the compare. A new compare shows them.",
          doing, d.qualified_name(target), reach.words, reach.table, *reach.counted, now);
    }
    std::vector<std::string> unnamed;
    std::set<std::vector<std::string>> seen;
    for (const auto& [look, params] : reach.looks) {
      CV_QUERY_ASSIGN(found, read(fmt::format("{} LIMIT {}", look, reach.known.size() + kShown + 1), params));
      for (std::vector<std::string>& row : found) {
        if (reach.known.contains(row) || unnamed.size() > kShown || !seen.insert(row).second) continue;
        std::vector<std::string> quoted;
        for (const std::string& cell : row) quoted.push_back(d.string_literal(cell));
        unnamed.push_back(fmt::format("({})", fmt::join(quoted, ", ")));
      }
    }
    if (unnamed.empty()) continue;
    const std::string count = counted_rows(std::min(unnamed.size(), kShown), unnamed.size() > kShown);
    if (unnamed.size() > kShown) unnamed.pop_back();
    return fmt::format(
        "The apply's {} {} now also {} {} of {} the compare did not name: {}. Rows were written "
        "there since the compare. A new compare shows them.",
        doing, d.qualified_name(target), reach.words, count, reach.table, listed_rows(unnamed));
  }
  return std::nullopt;
}

// A PostgreSQL unique index whose value the server must compute from the
// row: over expressions, partial (its predicate), or holding NULL equal to
// NULL (NULLS NOT DISTINCT); or an exclusion constraint.
struct EvaluatedIndex {
  std::string name;
  std::vector<std::string> keys;  // each key column's expression or name
  std::string predicate;          // "" for none
  bool nulls_equal = false;
  // Over an expression: its columns are not the index's value.
  bool computed = false;
  // An exclusion constraint's operator of each key ("OPERATOR(s.=)").
  std::vector<std::string> operators;
};

// A look that fails finds none (a server before 11 has no indnkeyatts).
std::vector<EvaluatedIndex> evaluated_indexes(CompareSide& side, const ObjectRef& target) {
  std::vector<EvaluatedIndex> out;
  const SqlDialect& d = session_of(side).dialect();
  if (d.flavor() != Flavor::postgres) return out;
  // indnullsnotdistinct is of PostgreSQL 15 on: read so that older servers
  // answer false.
  constexpr std::string_view kNullsEqual = "COALESCE((to_jsonb(x) ->> 'indnullsnotdistinct')::boolean, false)";
  auto rows = side_rows(side, target.database, fmt::format(
      "SELECT c.relname::text, COALESCE(pg_get_expr(x.indpred, x.indrelid, true), ''), {0}, x.indexprs IS NOT "
      "NULL, (SELECT "
      "json_agg(pg_get_indexdef(x.indexrelid, k, true) ORDER BY k)::text FROM generate_series(1, x.indnkeyatts) k) "
      "FROM pg_index x JOIN pg_class c ON c.oid = x.indexrelid WHERE x.indrelid = {1}::regclass AND x.indisunique "
      "AND NOT x.indisprimary AND (x.indexprs IS NOT NULL OR x.indpred IS NOT NULL OR {0}) ORDER BY c.relname",
      kNullsEqual, d.string_literal(d.table_reference(target))));
  if (!rows) return out;
  auto excluding = side_rows(side, target.database, fmt::format(
      "SELECT c.conname::text, COALESCE(pg_get_expr(x.indpred, x.indrelid, true), ''), false, x.indexprs IS NOT "
      "NULL, (SELECT "
      "json_agg(pg_get_indexdef(x.indexrelid, k, true) ORDER BY k)::text FROM generate_series(1, x.indnkeyatts) k), "
      "(SELECT json_agg(format('OPERATOR(%I.%s)', n.nspname, o.oprname) ORDER BY u.ord)::text FROM "
      "unnest(c.conexclop) WITH ORDINALITY u (op, ord) JOIN pg_operator o ON o.oid = u.op JOIN pg_namespace n ON "
      "n.oid = o.oprnamespace) FROM pg_constraint c JOIN pg_index x ON x.indexrelid = c.conindid WHERE c.conrelid "
      "= {}::regclass AND c.contype = 'x' ORDER BY c.conname",
      d.string_literal(d.table_reference(target))));
  if (excluding) rows->insert(rows->end(), excluding->begin(), excluding->end());
  const auto texts = [](const std::string& list) {
    std::vector<std::string> out;
    auto parsed = json::parse(list);
    if (!parsed || !parsed->is_array()) return out;
    for (const json::Value& item : parsed->as_array()) {
      if (item.is_string()) out.push_back(item.as_string());
    }
    return out;
  };
  const auto yes = [](const std::string& v) { return v == "t" || v == "true"; };
  for (const std::vector<std::string>& row : *rows) {
    if (row.size() < 5) continue;
    EvaluatedIndex x{row[0], texts(row[4]), row[1], yes(row[2]), yes(row[3]), {}};
    if (row.size() > 5) {
      x.operators = texts(row[5]);
      if (x.operators.size() != x.keys.size()) continue;
    }
    if (!x.keys.empty()) out.push_back(std::move(x));
  }
  return out;
}

// A row the sync writes whole (plan order), with its key's text.
struct WholeRow {
  CellRow cells;
  RowText row;
  bool inserted = false;
};

// A compared row of the target that the apply keeps where a kind is not
// chosen (see WrittenKeys::Key::Holder), with the compared columns its
// update changes.
struct KeptRow {
  WrittenKeys::Key::Holder holder;
  std::vector<std::uint32_t> changed;
};

// The index's values of the rows of `from` (those its predicate takes) as
// cv_k1, cv_k2, …, then `more`.
std::string index_values(const EvaluatedIndex& x, const std::string& from, const std::string& where,
                         const std::string& more) {
  std::vector<std::string> items;
  for (std::size_t i = 0; i < x.keys.size(); ++i) items.push_back(fmt::format("({}) AS cv_k{}", x.keys[i], i + 1));
  std::vector<std::string> terms;
  if (!where.empty()) terms.push_back(where);
  if (!x.predicate.empty()) terms.push_back(fmt::format("({})", x.predicate));
  return fmt::format("SELECT {}{} FROM {}{}{}", fmt::join(items, ", "), more, from, terms.empty() ? "" : " WHERE ",
                     fmt::join(terms, " AND "));
}

// The values of `held` that the index holds as one with those of
// `written`, or that its exclusion operators refuse beside them.
std::string index_meets(const EvaluatedIndex& x, const std::string& held, const std::string& written) {
  std::vector<std::string> on;
  for (std::size_t i = 1; i <= x.keys.size(); ++i) {
    on.push_back(fmt::format("{0}.cv_k{1} {2} {3}.cv_k{1}", held, i,
                             !x.operators.empty() ? x.operators[i - 1]
                             : x.nulls_equal      ? "IS NOT DISTINCT FROM"
                                                  : "=",
                             written));
  }
  return fmt::format("{}", fmt::join(on, " AND "));
}

// A written row as a table of the target's columns, those written as read:
// "(SELECT CAST($1 AS int) AS id, …) cv_w".
std::string written_row(const SqlDialect& d, StatementBuilder& builder,
                        const std::vector<const CompareColumn*>& compared, const CellRow& row) {
  std::vector<std::string> values;
  for (std::size_t p = 0; p < compared.size() && p < row.size(); ++p) {
    const CompareColumn& c = *compared[p];
    // Written as read only where both sides are of one class.
    const auto* temporal = row[p].get_if<Cell::Temporal>();
    if (!c.synced || type_class(c.source_type) != type_class(c.target_type) ||
        (temporal != nullptr && temporal->zoned)) {
      continue;
    }
    const std::optional<std::string> text = cell_display_text(row[p]);
    values.push_back(fmt::format("CAST({} AS {}) AS {}", builder.bind(text, c.target_type, row[p].kind()),
                                 c.target_type, d.quote_identifier(c.target_name)));
  }
  return fmt::format("(SELECT {}) cv_w", fmt::join(values, ", "));
}

// The index as the words name it: "unique index tgt_lower (lower(u))".
std::string index_named(const EvaluatedIndex& x) {
  return fmt::format("{} {} ({}{})", x.operators.empty() ? "unique index" : "exclusion constraint", x.name,
                     fmt::join(x.keys, ", "), x.predicate.empty() ? "" : " where " + x.predicate);
}

// Rows the apply writes whole that such an index holds equal to a target
// row the row filter leaves out (the apply does not reach it): the server
// computes the index's value of both, and its predicate. `rows`: each
// written row (plan order) with its key's text. A look that fails refuses
// nothing; the server then refuses as before.
Result<std::vector<std::string>> evaluated_key_refusals(Sides& sides, const PlannedCompare& planned,
                                                        const ObjectRef& target, const DataCompareOptions& options,
                                                        const std::vector<EvaluatedIndex>& indexes,
                                                        const std::vector<WholeRow>& rows) {
  std::vector<std::string> out;
  if (options.rows == RowFilter{} || rows.empty()) return out;
  CompareSide& side = sides.target;
  const SqlDialect& d = session_of(side).dialect();
  std::vector<const CompareColumn*> compared;
  for (const CompareColumn& column : planned.plan.columns) {
    if (column.compared) compared.push_back(&column);
  }
  std::vector<std::string> identity;
  for (const CompareColumn* c : compared) {
    if (c->key) identity.push_back(d.quote_identifier(c->target_name));
  }
  constexpr std::size_t kBatch = 100;
  for (const EvaluatedIndex& x : indexes) {
    const auto clash = [&](StatementBuilder& builder, const CellRow& row, const std::string& more) -> Result<std::string> {
      const std::string written = written_row(d, builder, compared, row);
      CV_QUERY_ASSIGN(where, build_where_clause(builder, planned.target, options.rows));
      constexpr std::string_view kWhere = " WHERE ";
      const std::string outside =
          where.starts_with(kWhere) ? fmt::format("({}) IS NOT TRUE", where.substr(kWhere.size())) : "FALSE";
      return fmt::format("FROM ({}) cv_h JOIN ({}) cv_n ON {}",
                         index_values(x, d.table_reference(target), outside, more), index_values(x, written, "", ""),
                         index_meets(x, "cv_h", "cv_n"));
    };
    std::optional<std::string> said;
    for (std::size_t from = 0; from < rows.size() && !said; from += kBatch) {
      StatementBuilder builder(d, false, BinaryValues::hex);
      std::vector<std::string> exists;
      const std::size_t end = std::min(rows.size(), from + kBatch);
      for (std::size_t i = from; i < end; ++i) {
        CV_QUERY_ASSIGN(joined, clash(builder, rows[i].cells, ""));
        exists.push_back(fmt::format("CASE WHEN EXISTS (SELECT 1 {}) THEN 1 ELSE 0 END", joined));
      }
      auto found = side_rows(side, target.database, fmt::format("SELECT {}", fmt::join(exists, ", ")),
                             to_param_values(builder.params));
      if (!found || found->empty()) break;
      for (std::size_t i = from; i < end && i - from < found->front().size(); ++i) {
        if (found->front()[i - from] != "1") continue;
        // The row that holds it, named by the target's row identity.
        StatementBuilder one(d, false, BinaryValues::hex);
        std::vector<std::string> held;
        for (std::size_t k = 0; k < identity.size(); ++k) held.push_back(fmt::format("cv_h.cv_i{}", k + 1));
        std::vector<std::string> named;
        for (std::size_t k = 0; k < identity.size(); ++k) named.push_back(fmt::format(", {} AS cv_i{}", identity[k], k + 1));
        CV_QUERY_ASSIGN(joined, clash(one, rows[i].cells, fmt::format("{}", fmt::join(named, ""))));
        std::string holder = "?";
        auto row = side_rows(side, target.database, fmt::format("SELECT {} {} LIMIT 1", fmt::join(held, ", "), joined),
                             to_param_values(one.params));
        if (row && !row->empty()) holder = held_row_text(d, row->front(), credential_keys(planned));
        said = fmt::format(
            "The source's row {} writes into the target's {} a value that {} the target's row {}{}: the row "
            "filter leaves that row out of the compare, so the apply does not change it and writing the row fails. "
            "Change the value in the source or in that row, or widen the row filter.",
            rows[i].row, index_named(x), x.operators.empty() ? "is held already by" : "conflicts with", holder,
            x.nulls_equal ? " (the index holds NULL equal to NULL)" : "");
        break;
      }
    }
    if (said) out.push_back(std::move(*said));
  }
  return out;
}

// Rows the apply writes that such an index holds as one with a compared row
// it keeps where a kind is not chosen (`kept`): the server computes the
// index's value of both, the kept row's from what the target holds. First
// the written rows some other target row meets, then which kept rows they
// meet; 100 rows a query. A plain unique key holding NULL equal to NULL is
// WrittenKeys'. A look that fails refuses nothing; the server then refuses
// as before.
Result<std::vector<CompareEntry::KindRefusal>> evaluated_kept_refusals(Sides& sides, const PlannedCompare& planned,
                                                                      const ObjectRef& target,
                                                                      const std::vector<EvaluatedIndex>& indexes,
                                                                      const std::vector<WholeRow>& rows,
                                                                      const std::vector<KeptRow>& kept) {
  std::vector<CompareEntry::KindRefusal> out;
  if (rows.empty() || kept.empty()) return out;
  CompareSide& side = sides.target;
  const SqlDialect& d = session_of(side).dialect();
  std::vector<const CompareColumn*> compared;
  for (const CompareColumn& column : planned.plan.columns) {
    if (column.compared) compared.push_back(&column);
  }
  std::vector<const CompareColumn*> identity;
  std::string ids;
  std::vector<std::string> held_ids;
  std::vector<std::string> written_ids;
  for (const CompareColumn* c : compared) {
    if (!c->key) continue;
    identity.push_back(c);
    ids += fmt::format(", {} AS cv_i{}", d.quote_identifier(c->target_name), identity.size());
    held_ids.push_back(fmt::format("cv_h.cv_i{}", identity.size()));
    written_ids.push_back(fmt::format("cv_a.cv_i{}", identity.size()));
  }
  // A written row's own target row is left out where its key is written
  // as read.
  const bool own_row = std::all_of(identity.begin(), identity.end(), [](const CompareColumn* c) {
    return c->synced && type_class(c->source_type) == type_class(c->target_type);
  });
  const std::string other_row =
      own_row ? fmt::format(" AND ({}) IS DISTINCT FROM ({})", fmt::join(held_ids, ", "), fmt::join(written_ids, ", "))
              : "";
  constexpr std::size_t kBatch = 100;
  for (const EvaluatedIndex& x : indexes) {
    if (!x.computed && x.predicate.empty() && x.operators.empty()) continue;
    const auto written = [&](StatementBuilder& builder, std::size_t i) {
      return index_values(x, written_row(d, builder, compared, rows[i].cells), "",
                          fmt::format(", {} AS cv_at{}", i, own_row ? ids : ""));
    };
    std::vector<std::size_t> held;
    for (std::size_t from = 0; from < rows.size(); from += kBatch) {
      StatementBuilder builder(d, false, BinaryValues::hex);
      std::vector<std::string> each;
      for (std::size_t i = from; i < std::min(rows.size(), from + kBatch); ++i) each.push_back(written(builder, i));
      auto found = side_rows(side, target.database, fmt::format(
          "SELECT cv_a.cv_at FROM ({}) cv_a WHERE EXISTS (SELECT 1 FROM ({}) cv_h WHERE {}{})",
          fmt::join(each, " UNION ALL "), index_values(x, d.table_reference(target), "", own_row ? ids : ""),
          index_meets(x, "cv_h", "cv_a"), other_row), to_param_values(builder.params));
      if (!found) break;
      for (const std::vector<std::string>& row : *found) {
        if (!row.empty()) held.push_back(std::strtoul(row[0].c_str(), nullptr, 10));
      }
    }
    if (held.empty()) continue;
    // A row whose update changes none of the index's columns keeps its
    // value with updates too.
    const auto named = [&](const std::string& column) {
      return names_column(x.predicate, column) ||
             std::any_of(x.keys.begin(), x.keys.end(), [&](const std::string& k) { return names_column(k, column); });
    };
    std::vector<std::size_t> keeping;
    for (std::size_t n = 0; n < kept.size(); ++n) {
      const bool touched = std::any_of(kept[n].changed.begin(), kept[n].changed.end(), [&](std::uint32_t p) {
        return p < compared.size() && named(compared[p]->target_name);
      });
      if (kept[n].holder.target_only || touched) keeping.push_back(n);
    }
    // A kind no kept row is kept by has nothing to find.
    const auto only_target = [&](std::size_t n) { return kept[n].holder.target_only; };
    bool without_deletes = std::none_of(keeping.begin(), keeping.end(), only_target);
    bool without_updates = std::all_of(keeping.begin(), keeping.end(), only_target);
    std::vector<std::string> shown;
    for (std::size_t i = 1; i <= x.keys.size(); ++i) {
      shown.push_back(fmt::format("quote_nullable(cv_a.cv_k{0}::text), cv_a.cv_k{0}::text", i));
    }
    for (std::size_t from = 0; from < held.size() && !(without_deletes && without_updates); from += kBatch) {
      for (std::size_t at = 0; at < keeping.size() && !(without_deletes && without_updates); at += kBatch) {
        StatementBuilder builder(d, false, BinaryValues::hex);
        std::vector<std::string> each;
        for (std::size_t w = from; w < std::min(held.size(), from + kBatch); ++w) {
          each.push_back(written(builder, held[w]));
        }
        std::vector<std::string> holders;
        for (std::size_t k = at; k < std::min(keeping.size(), at + kBatch); ++k) {
          const std::optional<std::string> where = found_by_key(d, builder, identity, kept[keeping[k]].holder.identity);
          if (!where) continue;
          holders.push_back(
              index_values(x, d.table_reference(target), *where, fmt::format(", {} AS cv_at", keeping[k])));
        }
        if (holders.empty()) continue;
        auto found = side_rows(side, target.database, fmt::format(
            "SELECT cv_a.cv_at, cv_b.cv_at, {} FROM ({}) cv_a JOIN ({}) cv_b ON {} ORDER BY 1, 2",
            fmt::join(shown, ", "), fmt::join(each, " UNION ALL "), fmt::join(holders, " UNION ALL "),
            index_meets(x, "cv_b", "cv_a")), to_param_values(builder.params));
        if (!found) continue;
        for (const std::vector<std::string>& hit : *found) {
          if (hit.size() < 2 + 2 * x.keys.size()) continue;
          const std::size_t w = std::strtoul(hit[0].c_str(), nullptr, 10);
          const std::size_t n = std::strtoul(hit[1].c_str(), nullptr, 10);
          if (w >= rows.size() || n >= kept.size()) continue;
          KeptClash clash{index_named(x), "", {}, !x.operators.empty(), x.keys};
          std::vector<std::string> literals;
          for (std::size_t i = 0; i < x.keys.size(); ++i) {
            literals.push_back(hit[2 + 2 * i]);
            const bool null = hit[2 + 2 * i] == "NULL";
            clash.values.push_back(null ? std::nullopt : std::optional<std::string>(hit[3 + 2 * i]));
          }
          clash.shown = fmt::format("({})", fmt::join(literals, ", "));
          if (auto refusal = kept_value_refusal(clash, rows[w].inserted, rows[w].row, kept[n].holder, without_deletes,
                                                without_updates)) {
            out.push_back(std::move(*refusal));
          }
        }
      }
    }
  }
  return out;
}

// Source rows repeating the values of a unique key only the target has:
// it cannot take them all. Looked for over the whole source table when no
// filter narrows the compare, the values compared by their bytes.
Result<std::vector<std::string>> target_only_unique_clashes(Sides& sides, const PlannedCompare& planned,
                                                            const ObjectRef& source,
                                                            const DataCompareOptions& options,
                                                            const std::set<std::string>& computed) {
  std::vector<std::string> out;
  if (options.rows != RowFilter{}) return out;
  const SqlDialect& sd = session_of(sides.source).dialect();
  if (sd.flavor() != Flavor::postgres && sd.flavor() != Flavor::mysql) return out;
  for (const IndexInfo& x : planned.target.indexes) {
    if (!(x.unique || x.primary) || x.columns.empty() || x.definition.find(" WHERE ") != std::string::npos ||
        computed.contains(x.name)) {
      continue;
    }
    std::vector<const CompareColumn*> columns;
    bool all_keys = true;
    for (const std::string& name : x.columns) {
      const auto column = std::find_if(planned.plan.columns.begin(), planned.plan.columns.end(),
                                       [&](const CompareColumn& c) { return c.target_name == name; });
      if (column == planned.plan.columns.end() || !column->compared || !column->synced) break;
      all_keys = all_keys && column->key;
      columns.push_back(&*column);
    }
    if (columns.size() != x.columns.size() || all_keys) continue;
    // A unique of the source over the same columns already keeps them apart.
    const bool source_unique = std::any_of(planned.source.indexes.begin(), planned.source.indexes.end(), [&](const IndexInfo& y) {
      if (!(y.unique || y.primary) || y.columns.size() != columns.size()) return false;
      return std::all_of(columns.begin(), columns.end(), [&](const CompareColumn* c) {
        return std::find(y.columns.begin(), y.columns.end(), c->name) != y.columns.end();
      });
    });
    if (source_unique) continue;
    std::vector<std::string> grouped;
    std::vector<std::string> present;
    std::vector<std::string> shown;
    for (const CompareColumn* c : columns) {
      const std::string col = sd.quote_identifier(c->name);
      grouped.push_back(!is_text_type(c->source_type) ? col
                        : sd.flavor() == Flavor::postgres ? col + " COLLATE \"C\""
                                                          : "BINARY " + col);
      present.push_back(col + " IS NOT NULL");
      // PostgreSQL shows only what it groups by.
      shown.push_back(sd.flavor() == Flavor::postgres ? grouped.back() : col);
    }
    const bool nulls_equal = x.definition.find("NULLS NOT DISTINCT") != std::string::npos;
    CV_QUERY_ASSIGN(rows, side_rows(sides.source, source.database, fmt::format(
        "SELECT {} FROM {}{}{} GROUP BY {} HAVING COUNT(*) > 1 LIMIT 1", fmt::join(shown, ", "),
        sd.table_reference(source), nulls_equal ? "" : " WHERE ", nulls_equal ? "" : fmt::format("{}", fmt::join(present, " AND ")),
        fmt::join(grouped, ", "))));
    if (rows.empty()) continue;
    std::vector<std::string> names;
    for (const CompareColumn* c : columns) names.push_back(c->name);
    out.push_back(fmt::format(
        "The source has more than one row with the values ({}) of {}, which the target's unique key {} holds once "
        "only, so the target cannot take them all: inserting or updating them fails. Change them in the source, or "
        "clear the Compare box of {}.",
        fmt::join(rows.front(), ", "), fmt::join(names, ", "), x.name, fmt::join(names, ", ")));
  }
  return out;
}

// Where a foreign key of the target refers to the target itself, the text
// values its rows write that no parent written by the sync spells byte for
// byte, matched by the target's server to the parents' under the key's
// collation (MariaDB's, or a PostgreSQL one that is not deterministic):
// 'abc ' then refers to a parent 'ABC' as it does on the server.
Result<ReferenceSpellings> reference_spellings(Sides& sides, const ObjectRef& target,
                                               const WrittenKeys& written) {
  ReferenceSpellings out;
  CompareSide& side = sides.target;
  const SqlDialect& d = session_of(side).dialect();
  if (d.flavor() != Flavor::postgres && d.flavor() != Flavor::mysql) return out;
  // Of each look at most this many values a side.
  constexpr std::size_t kChildren = 1000;
  constexpr std::size_t kParents = 10000;
  for (const WrittenKeys::Key& key : written.keys()) {
    const ForeignKeyInfo* fk = key.foreign;
    if (fk == nullptr || fk->target.name != target.name || fk->target.schema != target.schema) continue;
    const auto provided = std::find_if(written.keys().begin(), written.keys().end(), [&](const WrittenKeys::Key& k) {
      return k.unique != nullptr && k.unique->columns == fk->target_columns;
    });
    if (provided == written.keys().end()) continue;
    std::vector<std::map<std::string, std::string>> columns(fk->columns.size());
    bool any = false;
    for (std::size_t i = 0; i < fk->columns.size() && i < key.types.size(); ++i) {
      if (type_class(key.types[i]) != "text") continue;
      std::set<std::string> parents;
      for (const auto& [tuple, row] : provided->written) {
        if (i < tuple.kinds.size() && tuple.kinds[i] != CellKind::null) parents.insert(tuple.values[i]);
      }
      std::vector<std::string> children;
      for (const auto& [tuple, row] : key.written) {
        if (i < tuple.kinds.size() && tuple.kinds[i] != CellKind::null && !parents.contains(tuple.values[i]) &&
            (children.empty() || children.back() != tuple.values[i])) {
          children.push_back(tuple.values[i]);
        }
      }
      if (children.empty() || parents.empty()) continue;
      // The referred column's collation is the one the server matches by.
      const std::string& referred = fk->target_columns[i];
      const auto literal_rows = [&](auto from, auto to) {
        std::vector<std::string> out;
        for (auto at = from; at != to; ++at) {
          out.push_back(d.flavor() == Flavor::mysql
                            ? fmt::format("SELECT CONVERT({} USING utf8mb4) AS v", d.string_literal(*at))
                            : fmt::format("({})", d.string_literal(*at)));
        }
        return d.flavor() == Flavor::mysql ? fmt::format("{}", fmt::join(out, " UNION ALL "))
                                           : fmt::format("VALUES {}", fmt::join(out, ", "));
      };
      const auto chunk = [](const std::vector<std::string>& values, std::size_t at, std::size_t size) {
        return std::pair{values.begin() + static_cast<std::ptrdiff_t>(at),
                         values.begin() + static_cast<std::ptrdiff_t>(std::min(values.size(), at + size))};
      };
      const std::vector<std::string> parent_list(parents.begin(), parents.end());
      if (d.flavor() == Flavor::mysql) {
        CV_QUERY_ASSIGN(named, mysql_collation(side, target, referred));
        if (named.first.empty() || named.first == "binary" || named.first.ends_with("_nopad_bin")) continue;
        // Values of one weight are one to the collation.
        const std::string weight = fmt::format("HEX(WEIGHT_STRING(CONVERT({} USING {}) COLLATE {}))",
                                               pads_spaces(named.first) ? "RTRIM(v)" : "v", named.second, named.first);
        std::map<std::string, std::string> by_weight;
        for (const bool of_parents : {true, false}) {
          const std::vector<std::string>& values = of_parents ? parent_list : children;
          for (std::size_t at = 0; at < values.size(); at += kChildren) {
            const auto [from, to] = chunk(values, at, kChildren);
            CV_QUERY_ASSIGN(weighed, side_rows(side, target.database, fmt::format(
                "SELECT v, {} FROM ({}) cv_w", weight, literal_rows(from, to))));
            for (const std::vector<std::string>& row : weighed) {
              if (row.size() < 2) continue;
              if (of_parents) {
                by_weight.emplace(row[1], row[0]);
              } else if (const auto parent = by_weight.find(row[1]); parent != by_weight.end()) {
                any = columns[i].emplace(row[0], parent->second).second || any;
              }
            }
          }
        }
        continue;
      }
      CV_QUERY_ASSIGN(collation, nondeterministic_collation(side, target, referred));
      if (!collation) continue;
      // PostgreSQL hashes a nondeterministic collation's values as it
      // compares them: the join is no product of the two lists.
      for (std::size_t c = 0; c < children.size(); c += kChildren) {
        const auto [c_from, c_to] = chunk(children, c, kChildren);
        for (std::size_t p = 0; p < parent_list.size(); p += kParents) {
          const auto [p_from, p_to] = chunk(parent_list, p, kParents);
          CV_QUERY_ASSIGN(pairs, side_rows(side, target.database, fmt::format(
              "SELECT c.v, p.v FROM ({0}) c (v) JOIN ({1}) p (v) ON c.v COLLATE {2} = p.v COLLATE {2}",
              literal_rows(c_from, c_to), literal_rows(p_from, p_to), *collation)));
          for (const std::vector<std::string>& pair : pairs) {
            if (pair.size() >= 2) any = columns[i].emplace(pair[0], pair[1]).second || any;
          }
        }
      }
    }
    if (any) out.emplace(fk, std::move(columns));
  }
  return out;
}

// The first of `values` that PostgreSQL refuses in `read` (a query over
// `(VALUES …) cv_w (v)`, given the rows' text) with an error `refused_by`
// holds for, and the server's words; none where it takes them all. A look
// at all of them is halved towards the one refused.
struct RefusedValue {
  std::string value;
  std::string message;
};
Result<std::optional<RefusedValue>> first_refused(CompareSide& side, const std::string& database,
                                                  const std::vector<std::string>& values,
                                                  const std::function<std::string(const std::string&)>& read,
                                                  const std::function<bool(const AppError&)>& refused_by) {
  const SqlDialect& d = session_of(side).dialect();
  std::string message;
  const auto refused = [&](std::size_t from, std::size_t to) -> Result<bool> {
    std::vector<std::string> rows;
    for (std::size_t i = from; i < to; ++i) rows.push_back(fmt::format("({})", d.string_literal(values[i])));
    auto got = side_rows(side, database, read(fmt::format("(VALUES {}) cv_w (v)", fmt::join(rows, ", "))));
    if (got) return false;
    if (refused_by(got.error())) {
      message = got.error().message;
      return true;
    }
    // A read the job ended (cancel, time-out) ends the compare.
    if (const CompareReads* job = CompareReads::current(); job != nullptr && job->ended()) {
      return std::unexpected(std::move(got.error()));
    }
    return false;
  };
  if (values.empty()) return std::optional<RefusedValue>{};
  CV_QUERY_ASSIGN(any, refused(0, values.size()));
  if (!any) return std::optional<RefusedValue>{};
  std::size_t from = 0;
  std::size_t to = values.size();
  while (to - from > 1) {
    const std::size_t half = from + (to - from) / 2;
    CV_QUERY_ASSIGN(first, refused(from, half));
    if (first) to = half;
    else from = half;
  }
  // The server's words of this one value alone.
  if (values.size() > 1) {
    CV_QUERY_ASSIGN(alone, refused(from, from + 1));
    (void)alone;
  }
  return std::optional<RefusedValue>(RefusedValue{values[from], message});
}

// The first of the values written into a text column of a PostgreSQL
// database whose encoding cannot spell it: the server refuses a statement
// holding one as it reads it (untranslatable_character).
Result<std::optional<std::string>> unencodable_value(CompareSide& side, const std::string& database,
                                                     const ValueFit::Sample& sample) {
  std::vector<std::string> values;
  for (const auto& [value, row] : sample.values) {
    if (value && !std::all_of(value->begin(), value->end(), [](char ch) { return (ch & 0x80) == 0; })) {
      values.push_back(*value);
    }
  }
  CV_QUERY_ASSIGN(found, first_refused(
      side, database, values, [](const std::string& rows) { return fmt::format("SELECT count(*) FROM {}", rows); },
      [](const AppError& error) { return error.code == "22P05"; }));
  if (!found) return std::optional<std::string>{};
  return std::optional<std::string>(std::move(found->value));
}

// The first of the values written into a MySQL-family column that its
// character set cannot spell, judged by the target's server: the text
// converted to the set and back is another.
Result<std::optional<std::string>> unspelled_value(CompareSide& side, const std::string& database,
                                                   const ValueFit::Sample& sample) {
  const SqlDialect& d = session_of(side).dialect();
  if (d.flavor() == Flavor::postgres) return unencodable_value(side, database, sample);
  constexpr std::size_t kBatch = 500;
  std::vector<std::string> batch;
  const auto look = [&]() -> Result<std::optional<std::string>> {
    CV_QUERY_ASSIGN(rows, side_rows(side, database, fmt::format(
        "SELECT v FROM ({}) cv_w WHERE CONVERT(CONVERT(v USING {}) USING utf8mb4) COLLATE utf8mb4_bin <> v "
        "COLLATE utf8mb4_bin LIMIT 1",
        fmt::join(batch, " UNION ALL "), sample.charset)));
    batch.clear();
    if (rows.empty() || rows.front().empty()) return std::optional<std::string>{};
    return std::optional<std::string>(rows.front()[0]);
  };
  for (const auto& [value, row] : sample.values) {
    // ASCII is spelled alike by every set the check reaches.
    if (!value || std::all_of(value->begin(), value->end(), [](char ch) { return (ch & 0x80) == 0; })) continue;
    batch.push_back(fmt::format("SELECT CONVERT({} USING utf8mb4) AS v", d.string_literal(*value)));
    if (batch.size() < kBatch) continue;
    CV_QUERY_ASSIGN(found, look());
    if (found) return found;
  }
  if (batch.empty()) return std::optional<std::string>{};
  return look();
}

// The first of a sample's values that the target's server refuses by its
// `refused_when` (MySQL family) or its cast to the column's type
// (PostgreSQL), with the words of why.
Result<std::optional<RefusedValue>> server_refused_value(CompareSide& side, const std::string& database,
                                                         const ValueFit::Sample& sample) {
  const SqlDialect& d = session_of(side).dialect();
  std::vector<std::string> values;
  for (const auto& [value, row] : sample.values) {
    if (value) values.push_back(*value);
  }
  if (d.flavor() == Flavor::postgres) {
    CV_QUERY_ASSIGN(found, first_refused(
        side, database, values,
        [&](const std::string& rows) { return fmt::format("SELECT count(CAST(v AS {})) FROM {}", sample.type, rows); },
        [](const AppError& error) { return error.code && error.code->starts_with("22"); }));
    if (found) {
      found->message = fmt::format("the target's server refuses it as {}: {}, so writing it fails", sample.type,
                                   found->message);
    }
    return found;
  }
  constexpr std::size_t kBatch = 500;
  for (std::size_t from = 0; from < values.size(); from += kBatch) {
    std::vector<std::string> batch;
    for (std::size_t i = from; i < std::min(values.size(), from + kBatch); ++i) {
      batch.push_back(fmt::format("SELECT {} AS v", d.string_literal(values[i])));
    }
    CV_QUERY_ASSIGN(rows, side_rows(side, database, fmt::format(
        "{}SELECT v FROM ({}) cv_w WHERE {} LIMIT 1",
        sample.utc ? "/*M!100102 SET STATEMENT time_zone = '+00:00' FOR */ " : "", fmt::join(batch, " UNION ALL "),
        *sample.refused_when)));
    if (!rows.empty() && !rows.front().empty()) {
      return std::optional<RefusedValue>(RefusedValue{rows.front()[0], sample.how});
    }
  }
  return std::optional<RefusedValue>{};
}

// Values written into a column that the target's own rules refuse, judged
// by the target's server over the distinct values the sync writes (the
// first ones of each column), nothing changed: a label a PostgreSQL enum
// lacks, a CHECK that names the column alone.
Result<std::vector<std::string>> judged_value_refusals(Sides& sides, const PlannedCompare& planned,
                                                       const ObjectRef& target,
                                                       const std::vector<ValueFit::Sample>& samples) {
  std::vector<std::string> out;
  CompareSide& side = sides.target;
  const SqlDialect& d = session_of(side).dialect();
  const std::string table = d.qualified_name(target);
  // A MySQL-family string literal of "\x…" is that text; the bytes go as
  // the script writes them (PostgreSQL reads the text as bytes itself).
  const auto literal = [&](const ValueFit::Sample& sample, const std::optional<std::string>& value) {
    if (!value) return std::string("NULL");
    if (d.flavor() == Flavor::mysql && sample.bytes.contains(*value)) return d.binary_literal(value->substr(2));
    return d.string_literal(*value);
  };
  const auto said = [&](const ValueFit::Sample& sample, const std::optional<std::string>& value,
                         const std::string& how) {
    const auto found = sample.values.find(value);
    const bool bytes = value && d.flavor() == Flavor::mysql && sample.bytes.contains(*value);
    out.push_back(masked_words(
        fmt::format("Column {} of {} is {}, which cannot take the source's value {} of the row {}: {}. Change the "
                    "value in the source, or clear the Compare box of {}.",
                    sample.name, table, sample.type, literal(sample, value),
                    found != sample.values.end() ? found->second : std::string("?"), how, sample.name),
        bytes ? std::optional<std::string>(value->substr(2)) : value, sample.name));
  };
  for (const ValueFit::Sample& sample : samples) {
    if (sample.refused_when) {
      CV_QUERY_ASSIGN(refused, server_refused_value(side, target.database, sample));
      if (refused) said(sample, refused->value, refused->message);
      continue;
    }
    const std::string col = d.quote_identifier(sample.name);
    std::vector<std::string> rows;
    for (const auto& [value, row] : sample.values) {
      if (value) rows.push_back(fmt::format("({})", d.string_literal(*value)));
    }
    if (!sample.charset.empty()) {
      CV_QUERY_ASSIGN(unspelled, unspelled_value(side, target.database, sample));
      if (unspelled) {
        said(sample, *unspelled,
             fmt::format(fmt::runtime(d.flavor() == Flavor::postgres
                                          ? "the database's encoding {} cannot spell it, so writing it fails"
                                          : "the column's character set {} cannot spell it, so writing it fails"),
                         sample.charset));
        continue;
      }
    }
    if (d.flavor() == Flavor::postgres && !rows.empty()) {
      // A type name the server cannot read back is no enum here.
      auto labels = side_rows(side, target.database, fmt::format(
          "SELECT v FROM (VALUES {}) cv_w (v) WHERE EXISTS (SELECT 1 FROM pg_enum WHERE enumtypid = to_regtype({})) "
          "AND v NOT IN (SELECT enumlabel::text FROM pg_enum WHERE enumtypid = to_regtype({})) LIMIT 1",
          fmt::join(rows, ", "), d.string_literal(sample.type), d.string_literal(sample.type)));
      if (labels && !labels->empty() && !labels->front().empty()) {
        said(sample, labels->front()[0], "the type has no such label");
        continue;
      }
    }
    // The columns computed from this one alone, computed again from the
    // values written.
    const auto reads_only = [&](const std::string& text, const std::vector<std::string>& also) {
      return std::none_of(planned.target.columns.begin(), planned.target.columns.end(), [&](const StructureColumn& c) {
        return c.name != sample.name && std::find(also.begin(), also.end(), c.name) == also.end() &&
               names_column(text, c.name);
      });
    };
    std::vector<std::string> computed;
    std::vector<std::string> outer = {"cv_n", col};
    for (const StructureColumn& c : planned.target.columns) {
      if (!c.generated || !c.generation_expression || !names_column(*c.generation_expression, sample.name) ||
          !reads_only(*c.generation_expression, {})) {
        continue;
      }
      computed.push_back(c.name);
      outer.push_back(fmt::format("({}) AS {}", *c.generation_expression, d.quote_identifier(c.name)));
    }
    CV_QUERY_ASSIGN(named, checks_naming(side, target, planned.target, sample.name));
    // A PostgreSQL CHECK compares the column's texts under its collation.
    std::string collated;
    if (d.flavor() == Flavor::postgres && !named.checks.empty()) {
      CV_QUERY_ASSIGN(own, collated_as_column(side, target, sample.name));
      collated = std::move(own);
    }
    for (const auto& [check, condition] : named.checks) {
      // One that reads other columns too is left to the server.
      if (!reads_only(condition, computed)) continue;
      std::vector<std::string> given;
      std::vector<std::optional<std::string>> order;
      for (const auto& [value, row] : sample.values) {
        given.push_back(d.flavor() == Flavor::postgres
                            ? fmt::format("({}, CAST({} AS {}){})", order.size(), literal(sample, value), named.type,
                                          collated)
                            : fmt::format("({}, {})", order.size(), literal(sample, value)));
        order.push_back(value);
      }
      // A value the type itself refuses fails the look; the write names it.
      auto refused = side_rows(side, target.database, fmt::format(
          "WITH cv_w (cv_n, {0}) AS (VALUES {1}) SELECT cv_n FROM (SELECT {2} FROM cv_w) cv_c WHERE NOT ({3}) ORDER BY "
          "cv_n LIMIT 1",
          col, fmt::join(given, ", "), fmt::join(outer, ", "), condition));
      if (!refused || refused->empty() || refused->front().empty()) continue;
      const std::size_t at = std::strtoul(refused->front()[0].c_str(), nullptr, 10);
      if (at >= order.size()) continue;
      said(sample, order[at],
           fmt::format("the target's CHECK {} ({}) refuses it, so writing it fails", check, condition));
      break;
    }
  }
  return out;
}

// The target's triggers on the writes the sync makes: whether one refuses a
// row cannot be known before, nor what it writes. Where the table rolls
// back each is named (a refusal then changes nothing); on a table that
// cannot, the writes one that may refuse runs on are refused before
// anything runs. Each is said as a caution of the kinds it runs on.
constexpr std::string_view kRefusingWords[] = {"signal", "call", "insert", "update", "delete", "replace"};

struct TriggerNotes {
  std::vector<std::string> write_refusals;
  std::vector<std::string> update_refusals;
  std::vector<CompareEntry::KindRefusal> of_deletes;
  // A rule's or a trigger's, on the inserts or the updates: said in their
  // confirmation.
  std::vector<CompareEntry::KindRefusal> of_writes;
};
Result<TriggerNotes> trigger_notes(CompareSide& side, const ObjectRef& target, const DiffCounts& counts, bool parked,
                                   const std::optional<std::string>& kept_by) {
  TriggerNotes out;
  const SqlDialect& d = session_of(side).dialect();
  if (counts.only_in_source == 0 && counts.different == 0 && counts.only_in_target == 0) return out;
  const std::string db = target.schema && !target.schema->empty() ? *target.schema : target.database;
  CV_QUERY_ASSIGN(triggers, table_triggers(side, target.database, d.table_reference(target), db, target.name));
  for (const TableTrigger& trigger : triggers) {
    const std::string on = trigger.partition.empty() ? d.qualified_name(target) : trigger.partition;
    // A MySQL-family trigger refuses by SIGNAL, or by a write or a call that
    // fails; one that only sets the row's values or waits does not.
    const bool may_refuse = std::any_of(std::begin(kRefusingWords), std::end(kRefusingWords),
                                        [&](std::string_view word) { return names_column(trigger.body, word); });
    if (trigger.deletes && counts.only_in_target > 0) {
      const std::string event = trigger_event(trigger, "DELETE");
      if (kept_by && may_refuse) {
        out.of_deletes.push_back({fmt::format("The target's trigger {} ({}) on {} runs on the rows "
                                              "the sync deletes: whether it refuses "
                                              "one cannot be known before, and {}, which cannot "
                                              "roll back, would keep what ran before a "
                                              "refusal. The deletes are not applied; make them by "
                                              "hand, or apply without deletes.",
                                              trigger.name, event, on, *kept_by),
                                  SyncKinds{false, false, true}, SyncKinds{}});
      } else {
        out.of_deletes.push_back(delete_caution(fmt::format(
            "The target's {} {} ({}) on {} runs on the rows the sync deletes: {}. {} Compare what "
            "it writes "
            "after the apply, or apply without deletes.",
            trigger.kind, trigger.name, event, on, trigger_writes(trigger),
            kept_by ? fmt::format("{}, which cannot roll back, keeps what ran before a refusal.",
                                  *kept_by)
                    : std::string("If it refuses one, the apply stops and changes nothing."))));
      }
    }
    const bool inserts = trigger.inserts && counts.only_in_source > 0;
    const bool updates = trigger.updates && counts.different > 0;
    // One over parked rows of a table that cannot roll back refuses them already.
    if ((!inserts && !updates) || (kept_by && parked && !inserts)) continue;
    const std::string writes = inserts && updates ? "inserts and updates" : inserts ? "inserts" : "updates";
    // A rule replaces or adds to the statements the sync sends, as its
    // DELETE rule does: it is asked about with the kind it runs on.
    if (trigger.kind == "rule") {
      std::string words = fmt::format(
          "The target's rule {} ({}) on {} runs on the rows the sync {}{}: {}. If it refuses one, "
          "the apply stops "
          "and changes nothing. Compare what it writes after the apply, or apply without {}.",
          trigger.name, trigger_event(trigger, inserts ? "INSERT" : "UPDATE"), on, writes,
          updates && parked
              ? ", and on the values rows that swap a unique key's values are parked on"
              : "",
          trigger_writes(trigger), writes);
      out.of_writes.push_back(inserts ? insert_caution(std::move(words)) : update_caution(std::move(words)));
      continue;
    }
    if (!kept_by || !may_refuse) {
      // Asked about with the kinds it runs on, as a trigger on the deletes is.
      out.of_writes.push_back(
          {fmt::format(
               "The target's {} {} on {} runs on the rows the sync {}{}: whether it refuses one "
               "cannot be known "
               "before, and {}. {}",
               trigger.kind, trigger.name, on, writes,
               updates && parked
                   ? ", and on the values rows that swap a unique key's values are parked on"
                   : "",
               trigger_writes(trigger),
               kept_by ? fmt::format("{}, which cannot roll back, keeps what ran before a refusal.",
                                     *kept_by)
                       : std::string("If it refuses one, the apply stops and changes nothing.")),
           SyncKinds{}, SyncKinds{inserts, updates, false}});
      continue;
    }
    (inserts ? out.write_refusals : out.update_refusals)
        .push_back(fmt::format("The target's trigger {} on {} runs on the rows the sync {}: "
                               "whether it refuses one cannot be known before, "
                               "and {}, which cannot roll back, would keep what ran before a "
                               "refusal. They are not applied; make these "
                               "changes by hand, or apply them where the trigger is not.",
                               trigger.name, on, writes, *kept_by));
  }
  return out;
}

// Updates of a table referring to itself that move a row's reference off a
// row the sync deletes onto no row, or onto one it neither deletes, inserts
// nor renumbers: made before the deletes, so that the row left goes with
// none referring to it. An update that also writes a unique key keeps its
// place, where it may need a value a deleted row frees.
class EarlyUpdates {
 public:
  EarlyUpdates(const PlannedCompare& planned, const ObjectRef& target, std::size_t key_count)
      : key_count_(key_count) {
    for (const ForeignKeyInfo& fk : planned.target.foreign_keys) {
      if (fk.columns.size() != fk.target_columns.size() || fk.target.name != target.name ||
          fk.target.schema != target.schema) {
        continue;
      }
      auto child = written_positions(planned, fk.columns, nullptr);
      auto parent = written_positions(planned, fk.target_columns, nullptr);
      if (child && parent) links_.push_back({std::move(*child), std::move(*parent)});
    }
    if (links_.empty()) return;
    const std::vector<std::string> names = plan_target_columns(planned.plan);
    for (const IndexInfo& x : planned.target.indexes) {
      if (!(x.unique || x.primary)) continue;
      for (std::size_t p = 0; p < names.size(); ++p) {
        if (std::find(x.columns.begin(), x.columns.end(), names[p]) != x.columns.end() ||
            names_column(x.definition, names[p])) {
          keyed_.insert(p);
        }
      }
    }
    deleted_.resize(links_.size());
    taken_.resize(links_.size());
  }

  void add_update(const CellRow& source, const CellRow& target, const std::vector<std::uint32_t>& changed) {
    if (links_.empty()) return;
    Candidate c;
    bool moves = false;
    for (std::size_t l = 0; l < links_.size(); ++l) {
      const Link& link = links_[l];
      const auto changes = [&](const std::vector<std::size_t>& positions) {
        return std::any_of(positions.begin(), positions.end(), [&](std::size_t p) {
          return std::find(changed.begin(), changed.end(), p) != changed.end();
        });
      };
      // A key value the update gives a row is one no early update may refer to.
      if (changes(link.parent)) {
        if (const auto tuple = InsertOrder::tuple(source, link.parent)) {
          overflow_ = overflow_ || taken_[l].size() >= kFollowed;
          if (!overflow_) taken_[l].insert(*tuple);
        }
      }
      c.from.push_back(InsertOrder::tuple(target, link.child));
      c.to.push_back(InsertOrder::tuple(source, link.child));
      moves = moves || changes(link.child);
    }
    const bool keyed = std::any_of(changed.begin(), changed.end(), [&](std::uint32_t p) { return keyed_.contains(p); });
    if (!moves || keyed || candidates_.size() >= kFollowed) return;
    for (std::size_t i = 0; i < key_count_ && i < target.size(); ++i) {
      c.key.push_back(cell_display_text(target[i]).value_or(""));
    }
    candidates_.push_back(std::move(c));
  }
  // A row the sync deletes, and one it inserts: their key values.
  void add_deleted(const CellRow& target) { note(target, deleted_); }
  void add_inserted(const CellRow& source) { note(source, taken_); }

  std::set<std::vector<std::string>> rows() const {
    std::set<std::vector<std::string>> out;
    if (overflow_) return out;
    for (const Candidate& c : candidates_) {
      bool leaves = false;
      bool lands = true;
      for (std::size_t l = 0; l < links_.size(); ++l) {
        leaves = leaves || (c.from[l] && deleted_[l].contains(*c.from[l]) && c.from[l] != c.to[l]);
        lands = lands && (!c.to[l] || (!deleted_[l].contains(*c.to[l]) && !taken_[l].contains(*c.to[l])));
      }
      if (leaves && lands) out.insert(c.key);
    }
    return out;
  }

 private:
  struct Link {
    std::vector<std::size_t> child;
    std::vector<std::size_t> parent;
  };
  struct Candidate {
    std::vector<std::string> key;
    std::vector<std::optional<std::string>> from;
    std::vector<std::optional<std::string>> to;
  };
  static constexpr std::size_t kFollowed = 10000;
  void note(const CellRow& row, std::vector<std::set<std::string>>& into) {
    for (std::size_t l = 0; l < links_.size(); ++l) {
      const auto tuple = InsertOrder::tuple(row, links_[l].parent);
      if (!tuple) continue;
      // Past the values followed an early update might refer to a row not
      // yet inserted: none goes early then.
      if (into[l].size() >= kFollowed) {
        overflow_ = overflow_ || &into == &taken_;
        continue;
      }
      into[l].insert(*tuple);
    }
  }

  std::size_t key_count_;
  std::vector<Link> links_;
  std::set<std::size_t> keyed_;
  std::vector<Candidate> candidates_;
  std::vector<std::set<std::string>> deleted_;
  std::vector<std::set<std::string>> taken_;
  bool overflow_ = false;
};

struct MergeOutcome {
  DiffCounts counts;
  std::vector<DiffExample> examples;
  bool truncated = false;
  std::vector<UniqueSwap> swaps;
  std::vector<SwapStaging> staging;
  // The rows moving values of the swaps' keys (UniqueSwapFinder::swapping_rows).
  std::optional<std::set<std::vector<std::string>>> swapping_rows;
  // The exclusion constraints rows may clash on as they move, with those
  // rows.
  std::vector<std::pair<ClashingExclusion, std::optional<std::set<std::vector<std::string>>>>>
      clashing;
  // Values the target's columns cannot take, and those its server judges.
  std::vector<std::string> unfit;
  // Columns the target's server sets on the updates besides what they write.
  std::vector<std::string> stamped;
  std::vector<ValueFit::Sample> samples;
  // The text values the sync writes into single-column unique keys of a
  // PostgreSQL target (the first ones), by target column.
  std::map<std::string, std::set<std::string>> written;
  WrittenKeys keys;
  std::vector<std::string> target_charsets;
  std::vector<WholeRow> whole_rows;
  std::vector<KeptRow> kept_rows;
  InsertOrder order;
  InsertOrder removals;
  std::set<std::vector<std::string>> early_updates;
  std::map<std::vector<std::string>, std::uint32_t> update_levels;
  // The tables inheriting from each side's table, whose rows are not read.
  std::vector<std::string> source_children;
  std::vector<std::string> target_children;
  // The compared columns (by position) that differ in a pair of rows and
  // that no sync writes (an identity GENERATED ALWAYS, say).
  std::set<std::uint32_t> unwritten;
};

// A side's session as the compare's row read uses it, noting against the
// side the connection the read opens (it shows only while the read runs,
// and its link may die before a first row arrives) and a failure of its
// link.
class WatchedRead final : public EngineSessionWrapper {
 public:
  WatchedRead(const Sides& sides, const CompareSide& side)
      : EngineSessionWrapper(side.established.session), sides_(sides), side_(side) {}
  Result<void> stream_rows_each_within(std::string_view database, std::string_view sql, Params params,
                                       const RowSink& sink, std::uint32_t timeout_secs) override {
    std::mutex mutex;
    std::condition_variable wake;
    bool over = false;  // guarded by mutex
    // Looked at often until the read's own connection shows, then seldom:
    // a long read keeps the connection it opened.
    std::thread noting([&] {
      std::unique_lock lock(mutex);
      auto every = std::chrono::milliseconds(2);
      do {
        lock.unlock();
        if (sides_.note_ids()[&side_ == &sides_.source ? 0 : 1]) every = std::chrono::milliseconds(250);
        lock.lock();
      } while (!wake.wait_for(lock, every, [&] { return over; }));
    });
    Result<void> read = EngineSessionWrapper::stream_rows_each_within(database, sql, std::move(params), sink,
                                                                      timeout_secs);
    {
      std::lock_guard lock(mutex);
      over = true;
    }
    wake.notify_all();
    noting.join();
    // A read that ended as it should closed its connection over a link
    // that carried it.
    if (read) sides_.note_ids();
    if (!read) sides_.note_failure(side_, read.error());
    return read;
  }

 private:
  const Sides& sides_;
  const CompareSide& side_;
};

Result<std::vector<KeyComparison>> computed_key_classes(CompareSide& side, const ObjectRef& target,
                                                        const TableStructure& structure,
                                                        const std::vector<std::string>& columns,
                                                        const std::set<std::string>& by_characters);

// Reads both sides in key order and merges them into the journal.
Result<MergeOutcome> merge_sides(Sides& sides, const PlannedCompare& planned,
                                 const ObjectRef& source, const ObjectRef& target,
                                 const DataCompareOptions& options, BufferedWriter& journal,
                                 const TransferRegistration& job) {
  const std::size_t k = plan_key_count(planned.plan);
  const std::vector<std::string> source_columns = plan_source_columns(planned.plan);
  const std::vector<std::string> target_columns = plan_target_columns(planned.plan);
  CV_QUERY_ASSIGN(matches, engine_key_matches(sides, planned, source, target));
  CV_QUERY_ASSIGN(source_charsets, charsets_beside_bytes(sides.source, planned, source, true));
  CV_QUERY_ASSIGN(target_charsets, charsets_beside_bytes(sides.target, planned, target, false));
  CV_QUERY_ASSIGN(source_children, inheritance_children(sides.source, source));
  CV_QUERY_ASSIGN(target_children, inheritance_children(sides.target, target));
  auto source_read = build_compare_query(session_of(sides.source).dialect(), source, planned.source,
                                         source_columns, k, options.rows, matches.source,
                                         !source_children.empty(), matches.numbered);
  if (!source_read) return std::unexpected(std::move(source_read.error()));
  const std::vector<bool> utc_reads =
      instants_read_in_utc(session_of(sides.source).dialect(), planned, true, source_charsets, source_read->sql);
  auto target_read = build_compare_query(session_of(sides.target).dialect(), target, planned.target,
                                         target_columns, k, options.rows, matches.target,
                                         !target_children.empty(), matches.numbered);
  if (!target_read) return std::unexpected(std::move(target_read.error()));
  const std::vector<bool> target_utc_reads =
      instants_read_in_utc(session_of(sides.target).dialect(), planned, false, target_charsets, target_read->sql);

  ValueFit fit(planned, k, session_of(sides.target).dialect().flavor(), target_charsets, options.float_tolerance);
  CV_QUERY_ASSIGN(spelled_in, text_charsets(sides.target, planned, target));
  fit.spell_in(spelled_in);
  WrittenKeys keys(planned, k);
  // Whole rows for the PostgreSQL unique indexes and exclusion constraints
  // the server evaluates: the written ones, and the compared target rows
  // the apply keeps where a kind is not chosen.
  std::vector<WholeRow> whole_rows;
  std::vector<KeptRow> kept_rows;
  const bool rows_kept = session_of(sides.target).dialect().flavor() == Flavor::postgres &&
                         std::any_of(planned.target.indexes.begin(), planned.target.indexes.end(),
                                     [](const IndexInfo& x) { return !x.primary; });
  constexpr std::size_t kRowsKept = 10000;
  const std::vector<bool> credentials = credential_keys(planned);
  const auto keep_row = [&](const CellRow& row, bool inserted) {
    if (rows_kept && whole_rows.size() < kRowsKept) {
      whole_rows.push_back({row, row_text(row, k, credentials), inserted});
    }
  };
  const auto keep_target_row = [&](const CellRow& row, bool target_only, const std::vector<std::uint32_t>& changed) {
    if (!rows_kept || kept_rows.size() >= kRowsKept) return;
    const CellRow identity(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(std::min(k, row.size())));
    kept_rows.push_back(
        {{row_text(row, k, credentials), target_only, std::nullopt, identity}, changed});
  };
  InsertOrder order(planned, target, k);
  InsertOrder removals(planned, target, k, true);
  EarlyUpdates early(planned, target, k);
  std::map<std::string, std::set<std::string>> written;
  std::vector<std::optional<std::string>> watched_text;
  for (const CompareColumn& column : planned.plan.columns) {
    if (!column.compared) continue;
    const bool unique = std::any_of(planned.target.indexes.begin(), planned.target.indexes.end(), [&](const IndexInfo& x) {
      return (x.unique || x.primary) && x.columns.size() == 1 && x.columns.front() == column.target_name;
    });
    const bool watched = unique && !column.key && column.synced && is_text_type(column.target_type) &&
                         session_of(sides.target).dialect().flavor() == Flavor::postgres;
    watched_text.push_back(watched ? std::optional<std::string>(column.target_name) : std::nullopt);
  }
  const auto note_written = [&](std::size_t position, const Cell& cell) {
    if (position >= watched_text.size() || !watched_text[position]) return;
    constexpr std::size_t kWrittenKept = 10000;
    std::set<std::string>& values = written[*watched_text[position]];
    const std::optional<std::string> text = cell_display_text(cell);
    if (text && values.size() < kWrittenKept) values.insert(*text);
  };
  // The source row of the update the merge hands over next, where the
  // target's server stamps columns on updates.
  CellRow updated_source;
  const bool stamps = fit.stamps();
  CompareState state(k, source_columns.size(), options, [&](const SyncChange& handed) {
    std::optional<SyncChange> with_stamps;
    if (stamps && std::holds_alternative<SyncChange::Update>(handed.change)) {
      with_stamps = fit.stamped(handed, updated_source);
    }
    const SyncChange& change = with_stamps ? *with_stamps : handed;
    fit.add(change);
    if (const auto* insert = std::get_if<SyncChange::Insert>(&change.change)) {
      keys.add_insert(insert->row);
      keep_row(insert->row, true);
      order.add(insert->row);
      early.add_inserted(insert->row);
      for (std::size_t i = 0; i < insert->row.size(); ++i) note_written(i, insert->row[i]);
    } else if (const auto* update = std::get_if<SyncChange::Update>(&change.change)) {
      for (std::size_t i = 0; i < update->columns.size() && i < update->values.size(); ++i) {
        note_written(update->columns[i], update->values[i]);
      }
    }
    return write_sync_change_line(change, journal);
  });
  const Flavor written_flavor = session_of(sides.target).dialect().flavor();
  // The rows deleted and inserted again are written whole from them.
  state.keep_held_rows(true);
  // A text '1' is no integer 1 where both sides keep what each value is.
  state.compare_storage_classes(session_of(sides.source).dialect().flavor() == Flavor::sqlite &&
                                session_of(sides.target).dialect().flavor() == Flavor::sqlite);
  if (written_flavor == Flavor::sqlite) {
    // A number written there is kept as one but under text affinity: a text
    // in its place ('Infinity' in a REAL column) is another value.
    std::vector<bool> apart;
    for (const CompareColumn& column : planned.plan.columns) {
      if (!column.compared) continue;
      const std::string declared = lower_text(column.target_type);
      apart.push_back(declared.find("char") == std::string::npos && declared.find("clob") == std::string::npos &&
                      declared.find("text") == std::string::npos);
    }
    state.tell_numbers_from_texts(std::move(apart));
  }
  if (written_flavor == Flavor::mysql) {
    std::vector<bool> padded;
    for (const CompareColumn& column : planned.plan.columns) {
      if (!column.compared) continue;
      const std::string base = lower_base(column.target_type);
      bool pads = false;
      // A CHAR gives its text back without trailing spaces under any
      // collation (NO PAD too), so the source's spaces there are none of
      // the row's difference; a VARCHAR keeps them, and they are.
      if (!column.key && (base == "char" || base == "character" || base == "nchar")) {
        CV_QUERY_ASSIGN(collation, mysql_collation(sides.target, target, column.target_name));
        pads = !collation.first.empty() && collation.first != "binary";
      }
      padded.push_back(pads);
    }
    state.pad_spaces(std::move(padded));
  }
  // A JSON value goes by its text where the target keeps the text as it was
  // written (PostgreSQL json, MariaDB's and DuckDB's JSON, any text column):
  // spaces, key order and repeated keys are what its client shows. jsonb
  // keeps the value, and is compared by it.
  const EngineKind target_engine = sides.target.connection.config.engine;
  const Flavor target_flavor = session_of(sides.target).dialect().flavor();
  const bool source_flavor_is_postgres =
      session_of(sides.source).dialect().flavor() == Flavor::postgres;
  std::vector<bool> as_text;
  for (const CompareColumn& column : planned.plan.columns) {
    if (!column.compared) continue;
    const std::string source_class = type_class(column.source_type);
    const std::string target_class = type_class(column.target_type);
    const std::string base = lower_base(column.target_type);
    const bool keeps_text = target_class == "text" ||
                            (base == "json" && (target_flavor == Flavor::postgres || target_flavor == Flavor::duckdb ||
                                                target_flavor == Flavor::sqlite ||
                                                target_engine == EngineKind::mariadb));
    as_text.push_back(keeps_text && (source_class == "json" || target_class == "json"));
  }
  state.compare_as_stored_text(std::move(as_text));
  // PostgreSQL intervals of one span are one value to its comparison, as
  // the keys pair by it.
  std::vector<bool> spans;
  for (const CompareColumn& column : planned.plan.columns) {
    if (!column.compared) continue;
    spans.push_back(source_flavor_is_postgres && target_flavor == Flavor::postgres &&
                    lower_base(column.source_type) == "interval" &&
                    lower_base(column.target_type) == "interval");
  }
  state.compare_interval_spans(std::move(spans));
  // A MySQL-family BIT is read as its bytes; beside a column not of bytes
  // (a number, another BIT's width) it is the number its bits spell, and
  // is written back so.
  const Flavor source_flavor = session_of(sides.source).dialect().flavor();
  std::array<std::vector<bool>, 2> bits;
  for (const CompareColumn& column : planned.plan.columns) {
    if (!column.compared) continue;
    for (const bool of_source : {true, false}) {
      const std::string& own = of_source ? column.source_type : column.target_type;
      const std::string& other = of_source ? column.target_type : column.source_type;
      bits[of_source ? 0 : 1].push_back((of_source ? source_flavor : target_flavor) == Flavor::mysql &&
                                        lower_base(own) == "bit" && !is_binary_type(other));
    }
  }
  state.read_bits_as_numbers(CompareSideId::source, std::move(bits[0]));
  state.read_bits_as_numbers(CompareSideId::target, std::move(bits[1]));
  std::vector<bool> matched;
  for (const std::optional<std::string>& m : matches.target) matched.push_back(m.has_value());
  state.match_keys_by_engine(std::move(matched));
  state.hold_matched_keys_equal(matches.by_value);
  // A key of a credential's column is no value to quote in a failure.
  state.mask_key_values(credential_keys(planned));
  const auto utc_offsets = [](const std::vector<bool>& utc_columns) {
    std::vector<std::string> offsets;
    for (const bool utc : utc_columns) offsets.emplace_back(utc ? "+00:00" : "");
    return offsets;
  };
  if (!utc_reads.empty()) state.zone_source_times(utc_offsets(utc_reads));
  if (!target_utc_reads.empty()) state.zone_target_times(utc_offsets(target_utc_reads));
  SyncTarget watched;
  watched.structure = planned.target;
  watched.column_names = target_columns;
  for (const CompareColumn& column : planned.plan.columns) {
    if (column.compared) watched.synced.push_back(column.synced);
  }
  watched.key_count = k;
  watched.dialect = &session_of(sides.target).dialect();
  // The rows moving values an exclusion constraint judges by its own
  // operators are followed apart.
  CV_QUERY_ASSIGN(clashing, clashing_exclusions(sides.target, target));
  CV_QUERY_ASSIGN(periods, period_keys(sides.target, target, planned.target));
  clashing.insert(clashing.end(), periods.begin(), periods.end());
  SyncTarget judged_apart = watched;
  judged_apart.structure.indexes.clear();
  for (const ClashingExclusion& x : clashing) judged_apart.structure.indexes.push_back(x.index);
  UniqueSwapFinder apart(judged_apart);
  // An exclusion constraint of equal values is a unique key to the swaps.
  CV_QUERY_ASSIGN(exclusions, equality_exclusions(sides.target, target));
  watched.structure.indexes.insert(watched.structure.indexes.end(), exclusions.begin(), exclusions.end());
  UniqueSwapFinder swaps(watched);
  // A float in a unique key parks on the numbers its CHECKs name, if any.
  for (std::size_t p = k; p < target_columns.size(); ++p) {
    const std::string& name = target_columns[p];
    const auto declared = std::find_if(planned.target.columns.begin(), planned.target.columns.end(),
                                       [&](const StructureColumn& c) { return c.name == name; });
    const std::string base = declared != planned.target.columns.end() ? lower_base(declared->data_type) : "";
    const bool stepped = base == "numeric" || base == "decimal" || base == "dec" || base == "fixed";
    if (declared == planned.target.columns.end() || type_class(declared->data_type) != "number" ||
        (stepped && target_flavor != Flavor::sqlite)) {
      continue;
    }
    const bool keyed = std::any_of(watched.structure.indexes.begin(), watched.structure.indexes.end(),
                                   [&](const IndexInfo& x) {
                                     return (x.unique || x.primary) &&
                                            (std::find(x.columns.begin(), x.columns.end(), name) != x.columns.end() ||
                                             names_column(x.definition, name));
                                   });
    if (!keyed) continue;
    CV_QUERY_ASSIGN(named, checks_naming(sides.target, target, planned.target, name));
    if (!checked_numbers(named.checks, target_flavor, std::string::npos, -1).empty()) swaps.park_on_named_values(p);
  }
  CV_QUERY_ASSIGN(by_characters, keys_by_characters(sides.target, target, watched.structure.indexes));
  swaps.follow_prefix_keys(by_characters);
  // A unique key's text values its server holds equal meet as it holds them
  // ('a' taking 'B' from a row holding 'b' under a case-insensitive
  // collation, 'abx' taking 'ABy' under a prefix key).
  CV_QUERY_ASSIGN(comparisons, key_comparisons(sides.target, target, watched.structure.indexes, target_columns));
  for (const KeyComparison& c : comparisons) swaps.match_as_engine(c.position, c.key);
  // A key on an expression of one column (length(v)) meets as the values
  // the target computes for it.
  CV_QUERY_ASSIGN(computed_keys, computed_key_classes(sides.target, target, watched.structure, target_columns,
                                                     by_characters));
  for (KeyComparison& c : computed_keys) {
    swaps.follow_key_values(c.key, c.position);
    comparisons.push_back(std::move(c));
  }
  std::set<std::uint32_t> unwritten;
  state.watch_updates(
      [&](const CellRow& s, const CellRow& t, const std::vector<std::uint32_t>& changed) {
        for (const std::uint32_t position : changed) {
          if (position < watched.synced.size() && !watched.synced[position])
            unwritten.insert(position);
        }
        if (stamps) updated_source = s;
        swaps.add(s, t, changed);
        if (!clashing.empty()) apart.add(s, t, changed);
        keys.add_update(s, t, changed);
        keys.add_moved(s, t, changed);
        early.add_update(s, t, changed);
        keep_row(s, false);
        keep_target_row(t, false, changed);
      });
  // The rows the deletes remove free their values for rows to park on.
  constexpr std::size_t kDeletedFollowed = 500;
  std::vector<std::vector<std::string>> deleted;
  state.watch_target_only([&](const CellRow& t) {
    if (deleted.size() < kDeletedFollowed) {
      std::vector<std::string>& cells = deleted.emplace_back();
      for (std::size_t i = 0; i < k && i < t.size(); ++i) cells.push_back(cell_display_text(t[i]).value_or(""));
    }
    keys.add_target_only(t);
    keep_target_row(t, true, {});
    removals.add(t);
    early.add_deleted(t);
  });
  WatchedRead source_watch(sides, sides.source);
  WatchedRead target_watch(sides, sides.target);
  const SideRead source_side{&source_watch, source.database, std::move(source_read->sql),
                             to_param_values(source_read->params), sides.timeout_secs,
                             session_of(sides.source).dialect().qualified_name(source)};
  const SideRead target_side{&target_watch, target.database, std::move(target_read->sql),
                             to_param_values(target_read->params), sides.timeout_secs,
                             session_of(sides.target).dialect().qualified_name(target)};
  const MergeControl control{
      [&job] { return job.cancel->load(); },
      [&job](std::uint64_t rows) { job.progress->report({rows, 0, std::nullopt, std::nullopt}); },
      [&sides](CompareSideId side) { sides.blame(side == CompareSideId::source); }};
  if (auto st = run_keyed_merge(source_side, target_side, state, control); !st) {
    return std::unexpected(std::move(st.error()));
  }
  for (const KeyComparison& c : comparisons) {
    const std::set<std::string> values = swaps.values_to_match(c.position, c.key);
    auto classes = value_classes(sides.target, target, c.of_value, values);
    const auto unlike = [](const auto& held) { return held.second.starts_with('t'); };
    // Unread, or too many to read: any two rows may meet, and are parked.
    if (!classes || (classes->empty() && !values.empty()) ||
        (c.numbers_only && std::any_of(classes->begin(), classes->end(), unlike))) {
      swaps.hold_equal(c.position, c.key, std::nullopt);
      continue;
    }
    swaps.hold_equal(c.position, c.key, std::move(*classes));
  }
  MergeOutcome out;
  out.keys = std::move(keys);
  out.order = std::move(order);
  out.removals = std::move(removals);
  out.early_updates = early.rows();
  out.source_children = std::move(source_children);
  out.target_children = std::move(target_children);
  out.unwritten = std::move(unwritten);
  out.counts = state.counts();
  out.examples = std::move(state.examples());
  out.truncated = state.examples_truncated();
  // Updates made before the deletes keep the journal's order: every row
  // but the first parks.
  if (!out.early_updates.empty()) swaps.keep_journal_order();
  out.swaps = swaps.swaps();
  out.staging = swaps.staging();
  out.update_levels = swaps.update_levels();
  out.swapping_rows = swaps.swapping_rows();
  for (ClashingExclusion& x : clashing) {
    std::optional<std::set<std::vector<std::string>>> rows = apart.moving_rows(x.index.name);
    out.clashing.emplace_back(std::move(x), std::move(rows));
  }
  // Updates made before the deletes find the deleted rows' values held.
  if (out.early_updates.empty()) {
    for (SwapStaging& stage : out.staging) stage.deleted_rows = deleted;
  }
  out.unfit = fit.refusals(session_of(sides.target).dialect(), target);
  out.stamped = fit.stamp_refusals(session_of(sides.target).dialect(), target);
  out.samples = fit.samples();
  out.written = std::move(written);
  out.target_charsets = std::move(target_charsets);
  out.whole_rows = std::move(whole_rows);
  out.kept_rows = std::move(kept_rows);
  return out;
}

// A schema-qualified name leaves the database out; the script's reader must
// still see which database each side is, since two may hold the same schema.
std::string table_in_database(const SqlDialect& dialect, const ObjectRef& table) {
  std::string name = dialect.qualified_name(table);
  if (table.schema && !table.schema->empty() && !table.database.empty() && *table.schema != table.database) {
    name += fmt::format(" in {}", table.database);
  }
  return name;
}

std::string summary_text(const Sides& sides, const ObjectRef& source, const ObjectRef& target,
                         const DiffCounts& counts) {
  return fmt::format(
      "Makes {} on {} match {} on {}.\n{} to insert, {} to update, {} to delete. Review before running.",
      table_in_database(sides.target.established.session->dialect(), target), sides.target.connection.name,
      table_in_database(sides.source.established.session->dialect(), source), sides.source.connection.name,
      counts.only_in_source, counts.different, counts.only_in_target);
}

// The words for rows that swap values of a unique key of the target, where
// nothing parks them: the table, the key and the rows.
// The rows are listed by the compare's key (`key_columns`), not by the
// unique key's values.
std::string swap_refusal(const SqlDialect& dialect, const ObjectRef& target, const UniqueSwap& swap,
                         const std::vector<std::string>& key_columns) {
  const std::string more =
      swap.row_count > swap.rows.size() ? fmt::format(" and {} more", swap.row_count - swap.rows.size()) : "";
  const std::vector<std::string>& cleared = swap.written.empty() ? swap.columns : swap.written;
  const bool one = swap.row_count == 1;
  return fmt::format(
      "{} {} of {} (by {}: {}{}) {} values of its unique key {} ({}) that other rows still hold{}. Nothing can "
      "park {} on a value outside the key ({}), so {} cannot be applied. Change {} in the target by hand, or "
      "clear the Compare box of {}.",
      swap.row_count, one ? "row" : "rows", dialect.qualified_name(target), fmt::join(key_columns, ", "),
      fmt::join(swap.rows, ", "), more, one ? "takes" : "take", swap.unique,
      swap.read.empty() ? fmt::format("{}", fmt::join(swap.columns, ", ")) : swap.read,
      swap.cycle && !one ? ", some of them each other's" : "", one ? "it" : "them", *swap.unstageable,
      one ? "its update" : "their updates", one ? "this row" : "these rows", fmt::join(cleared, ", "));
}

std::shared_ptr<CompareEntry> make_entry(const PlannedCompare& planned, const Sides& sides,
                                         const CompareTable& target, std::string journal_path,
                                         std::string summary, const DiffCounts& counts) {
  auto entry = std::make_shared<CompareEntry>();
  entry->target_structure = planned.target;
  entry->target_structure.row_identity.clear();
  entry->target_structure.full_row_key = false;
  for (const auto& column : planned.plan.columns) {
    if (column.key) entry->target_structure.row_identity.push_back(column.target_name);
    if (!column.compared) continue;
    entry->column_names.push_back(column.target_name);
    entry->synced.push_back(column.synced);
    // The plan decides what a sync writes: a binary column the grid cannot
    // edit is still written from its bytes.
    if (!column.synced) continue;
    for (StructureColumn& c : entry->target_structure.columns) {
      if (c.name == column.target_name) c.editable = true;
    }
  }
  entry->dialect = &sides.target.established.session->dialect();
  entry->target = target;
  entry->journal_path = std::move(journal_path);
  entry->summary = std::move(summary);
  entry->counts = {counts.identical, counts.only_in_source, counts.only_in_target, counts.different};
  return entry;
}

// The kept compare as the statement stream reads it.
SyncTarget sync_target(const CompareEntry& entry) {
  SyncTarget t;
  t.object = table_ref(entry.target);
  t.structure = entry.target_structure;
  t.column_names = entry.column_names;
  t.synced = entry.synced;
  t.key_count = entry.target_structure.row_identity.size();
  t.dialect = entry.dialect;
  t.journal_path = entry.journal_path.string();
  t.swap_staging = entry.swap_staging;
  t.deferred_constraints = entry.deferred_constraints;
  t.text_charsets = entry.text_charsets;
  t.insert_levels = entry.insert_levels;
  t.delete_levels = entry.delete_levels;
  t.early_updates = entry.early_updates;
  t.update_levels = entry.update_levels;
  t.only = entry.target_only;
  t.reinserted_rows = entry.reinserted_rows;
  return t;
}

// PostgreSQL numbers an identity or a serial column from its sequence,
// which the sync's inserts with their own values (OVERRIDING SYSTEM VALUE)
// pass by: the target's next insert of its own would take a value a row
// inserted holds. After the inserts, each such column's sequence is moved
// past the column's values where it is behind (above the largest, below
// the smallest for a descending one), in the apply's transaction and in
// the script alike. MariaDB moves AUTO_INCREMENT so on its own, but not a
// SEQUENCE a column's default draws from (NEXT VALUE FOR), which SETVAL
// moves (never back). A sequence past its bounds, or one the target's
// PostgreSQL user may not read and set, is left as it is: the apply of the
// rows does not fail on it.
std::vector<std::string> sequences_past_inserts(const CompareEntry& entry, const SyncKinds& kinds) {
  std::vector<std::string> out;
  if (entry.dialect == nullptr || !kinds.insert || entry.counts[1] == 0) return out;
  const SqlDialect& d = *entry.dialect;
  if (d.flavor() != Flavor::postgres && d.flavor() != Flavor::mysql) return out;
  const ObjectRef table = table_ref(entry.target);
  for (const std::string& name : entry.column_names) {
    const auto column = std::find_if(entry.target_structure.columns.begin(), entry.target_structure.columns.end(),
                                     [&](const StructureColumn& c) { return c.name == name; });
    if (column == entry.target_structure.columns.end() || !integer_type_bounds(column->data_type)) continue;
    if (d.flavor() == Flavor::mysql) {
      // The server's own text of the default: nextval(`db`.`sq`).
      static const std::regex drawn(R"(^nextval\(((?:`(?:[^`]|``)+`\.)?`(?:[^`]|``)+`)\)$)", std::regex::icase);
      std::smatch sequence;
      if (!column->default_value || !std::regex_match(*column->default_value, sequence, drawn)) continue;
      const std::string seq = sequence[1].str();
      out.push_back(fmt::format(
          "SELECT (SELECT IF(s.increment < 0, MIN(t.{0}), MAX(t.{0})) FROM {1} t WHERE t.{0} BETWEEN "
          "s.minimum_value AND s.maximum_value) INTO @cv_sequence_past FROM {2} s",
          d.quote_identifier(name), d.table_reference(table), seq));
      out.push_back(fmt::format("EXECUTE IMMEDIATE COALESCE(CONCAT({}, @cv_sequence_past, ')'), 'DO 0')",
                                d.string_literal(fmt::format("DO SETVAL({}, ", seq))));
      continue;
    }
    std::string sequence;
    if (column->identity) {
      sequence = fmt::format("pg_get_serial_sequence({}, {})", d.string_literal(d.qualified_name(table)),
                             d.string_literal(name));
    } else if (column->default_sequence) {
      sequence = fmt::format("to_regclass({})",
                             d.string_literal(d.quote_identifier(column->default_sequence->schema) + "." +
                                              d.quote_identifier(column->default_sequence->name)));
    } else {
      continue;
    }
    const std::string body = fmt::format(
        " DECLARE s regclass := {0}; top bigint; bottom bigint; step bigint; high bigint; low bigint; last bigint; "
        "called boolean; BEGIN SELECT max({1}), min({1}) INTO top, bottom FROM {2}; SELECT seqincrement, seqmax, "
        "seqmin INTO step, high, low FROM pg_sequence WHERE seqrelid = s; IF top IS NULL OR step IS NULL OR NOT "
        "has_sequence_privilege(s, 'SELECT') OR NOT has_sequence_privilege(s, 'UPDATE') THEN RETURN; END IF; "
        "EXECUTE format('SELECT last_value, is_called FROM %s', s) INTO last, called; IF step > 0 AND top <= high "
        "AND (top > last OR (top = last AND NOT called)) THEN PERFORM setval(s, top); END IF; IF step < 0 AND "
        "bottom >= low AND (bottom < last OR (bottom = last AND NOT called)) THEN PERFORM setval(s, bottom); END "
        "IF; END ",
        sequence, d.quote_identifier(name), d.qualified_name(table));
    // A name holding the quote's tag must not end the body early.
    std::string tag = "$cv_sequence$";
    for (int n = 1; body.find(tag) != std::string::npos; ++n) tag = fmt::format("$cv_sequence{}$", n);
    out.push_back(fmt::format("DO {0}{1}{0}", tag, body));
  }
  return out;
}

// Writes the statements that follow the sync's own (sequences_past_inserts)
// into the script just before its COMMIT.
class TailedScriptWriter final : public ScriptWriter {
 public:
  TailedScriptWriter(ScriptWriter& inner, std::string commit, std::string tail)
      : inner_(inner), commit_(std::move(commit)), tail_(std::move(tail)) {}
  IoResult<void> write(std::string_view bytes) override {
    if (!tail_.empty() && bytes == commit_) {
      if (auto st = inner_.write(tail_); !st) return st;
      tail_.clear();
    }
    return inner_.write(bytes);
  }
  IoResult<void> flush() override { return inner_.flush(); }

 private:
  ScriptWriter& inner_;
  std::string commit_;
  std::string tail_;
};

// The script's lines of sequences_past_inserts.
std::string sequences_script(const CompareEntry& entry, const SyncKinds& kinds) {
  std::string out;
  for (const std::string& sql : sequences_past_inserts(entry, kinds)) out += sql + ";\n";
  return out;
}

// The refusals of `entry` that hold for the chosen kinds.
std::vector<std::string> kind_refusals_of(const CompareEntry& entry, const SyncKinds& kinds) {
  std::vector<std::string> out;
  for (const CompareEntry::KindRefusal& refusal : entry.kind_refusals) {
    if (refusal.holds(kinds)) out.push_back(refusal.words);
  }
  return out;
}

// The script's header: the summary, then what the compare found the target
// cannot take and what it warned of about the kinds written, so that a
// reader of the script run elsewhere sees it before running it. Each line
// becomes a comment: a carriage return, which ends a comment in some
// clients, starts a line of its own.
std::string script_header(const CompareEntry& entry, const SyncKinds& kinds) {
  std::string out = entry.summary;
  for (const auto* said : {&entry.update_refusals, &entry.write_refusals}) {
    for (const std::string& words : *said) out += "\n" + words;
  }
  for (const CompareEntry::KindRefusal& refusal : entry.kind_refusals) {
    const bool caution = (is_delete_caution(refusal) && kinds.remove) || (is_update_caution(refusal) && kinds.update) ||
                         (is_insert_caution(refusal) && kinds.insert);
    if (refusal.holds(kinds) || caution) out += "\n" + refusal.words;
  }
  for (const std::string& words : entry.notes) out += "\n" + words;
  std::string lines;
  for (std::size_t at = 0; at < out.size(); ++at) {
    if (out[at] != '\r') {
      lines += out[at];
    } else if (at + 1 == out.size() || out[at + 1] != '\n') {
      lines += '\n';
    }
  }
  return lines;
}

// Writes the script into the file of a running job: a stop asked for ends
// the writing at the next piece, and the bytes so far are its progress.
class FileScriptWriter final : public ScriptWriter {
 public:
  FileScriptWriter(BufferedWriter& file, const TransferRegistration& job) : file_(file), job_(job) {}
  IoResult<void> write(std::string_view bytes) override {
    if (job_.cancel->load()) return std::unexpected(IoError{ECANCELED, "stopped"});
    auto st = file_.write(bytes);
    if (st) {
      written_ += bytes.size();
      job_.progress->report({0, written_, std::nullopt, std::nullopt});
    }
    return st;
  }
  IoResult<void> flush() override { return file_.flush(); }

 private:
  BufferedWriter& file_;
  const TransferRegistration& job_;
  std::uint64_t written_ = 0;
};

// The script of `entry` into a partial file beside `target`, put in its
// place only when whole: a failure or a stop leaves the chosen file as it was.
Result<std::uint64_t> write_script_file(const CompareEntry& entry, const SyncKinds& kinds,
                                        const HeldTarget& target, const TransferRegistration& job) {
  CV_QUERY_ASSIGN(partial, PartialFile::start(target));
  auto file = create_buffered_file(partial.path(), NewFile::replace);
  if (!file) {
    return std::unexpected(AppError::invalid_input(
        fmt::format("Cannot write the file: {}", file.error().message)));
  }
  const SyncTarget sync = sync_target(entry);
  SyncStatementStream stream(sync, kinds, true);
  FileScriptWriter file_writer(*file, job);
  TailedScriptWriter writer(file_writer, fmt::format("{};\n", entry.dialect->commit_statement()),
                            sequences_script(entry, kinds));
  auto count = write_sync_script(stream, script_header(entry, kinds), writer);
  auto closed = close_buffered_file(std::move(*file));
  if (job.cancel->load()) return std::unexpected(cancelled_error());
  if (!count) return std::unexpected(std::move(count.error()));
  if (!closed) return std::unexpected(std::move(closed.error()));
  CV_TRY(partial.commit());
  return *count;
}

// What the target's server itself refuses of the writes of an apply into a
// table that cannot roll back, where the compare's own looks cannot judge
// it (a unique key over a computed column, a CHECK over several columns, a
// value the column's type cannot parse): the apply's statements for the
// chosen kinds, as it builds them, run on a temporary copy of the table,
// which is then dropped. Where they cannot all be tried (a copy that cannot
// be made, a table too large to copy, a statement failing for another reason
// than its row), `untried` says why; past it the rest is left to the server.
struct CopyRefusal {
  SyncKind kind = SyncKind::insert;
  std::string words;
};
// The `k` values of a row's key among a statement's bound values, from
// `from` on, as the failures show them ("('1', 'a')").
std::string shown_key(const std::vector<ParamValue>& params, std::size_t from,
                      const SyncTarget& sync) {
  const std::size_t k = sync.key_count;
  std::vector<std::string> shown;
  for (std::size_t i = from; i < from + k && i < params.size(); ++i) {
    const std::size_t column = i - from;
    if (column < sync.column_names.size() && names_a_credential(sync.column_names[column]) &&
        !params[i].is_null()) {
      shown.emplace_back("'***'");
    } else {
      shown.push_back(params[i].is_string() ? fmt::format("'{}'", params[i].as_string())
                                            : json::to_json(params[i]));
    }
  }
  return fmt::format("({})", fmt::join(shown, ", "));
}

std::string shown_key(const std::vector<ParamValue>& params, const SyncTarget& sync) {
  return shown_key(params, params.size() - std::min(sync.key_count, params.size()), sync);
}

// The row-count refusal without its "Nothing was saved", where other words
// say what was.
void drop_nothing_saved(std::string& message) {
  constexpr std::string_view kNothingSaved = "Nothing was saved; the row may";
  if (const std::size_t at = message.find(kNothingSaved); at != std::string::npos) {
    message.replace(at, kNothingSaved.size(), "The row may");
  }
}

// An UPDATE or DELETE of one row the apply sent, with the count of the rows
// its condition matches.
struct SentRow {
  SyncKind kind = SyncKind::update;
  std::string row;
  PlannedStatement matching;
};

// The first of `sent` whose row its condition no longer matches, after a
// refusal of one of them that matched none: the last sent where the table
// kept what ran before it (MariaDB sends one statement at a time), else the
// first whose count, read again once the apply rolled back, is not one.
const SentRow* unmatched_row(EngineSession& session, const std::string& database, const std::deque<SentRow>& sent,
                             const std::optional<std::string>& kept_by, bool last_sent) {
  if (sent.empty()) return nullptr;
  if (kept_by) return last_sent ? &sent.back() : nullptr;
  for (const SentRow& row : sent) {
    auto counted = session.query_page(database, row.matching.sql, row.matching.params, CellLimits{64, 2});
    if (!counted) return nullptr;
    if (counted->rows.empty() || counted->rows.front().empty()) continue;
    if (cell_display_text(counted->rows.front()[0]).value_or("") != "1") return &row;
  }
  return nullptr;
}

// The parts of a unique key of the target that read a parked column
// through an expression of it alone (an index's expression, a computed
// column the key holds): the values they hold are the server's to compute.
// A part that reads other columns too is left to the server.
struct ExpressionKey {
  std::string name;
  std::vector<std::string> parts;
  bool nulls_equal = false;
};

// The key parts of an SQLite CREATE INDEX text, as written.
std::vector<std::string> sqlite_index_parts(std::string_view sql) {
  std::vector<Token> tokens;
  for (const Token& t : tokenize_sql(sql, Flavor::sqlite)) {
    if (is_significant(t)) tokens.push_back(t);
  }
  std::size_t at = 0;
  while (at < tokens.size() && !sql_text::iequals(token_text(sql, tokens[at]), "ON")) ++at;
  while (at < tokens.size() && tokens[at].kind != TokenKind::open_paren) ++at;
  std::vector<std::string> out;
  std::size_t depth = 0;
  std::size_t from = at + 1;
  for (; at < tokens.size(); ++at) {
    if (tokens[at].kind == TokenKind::open_paren) {
      ++depth;
      continue;
    }
    const bool last = tokens[at].kind == TokenKind::close_paren && --depth == 0;
    if (!last && !(depth == 1 && token_text(sql, tokens[at]) == ",")) continue;
    // The order a part is kept in is no part of its value.
    std::size_t end = at;
    if (end > from && (sql_text::iequals(token_text(sql, tokens[end - 1]), "ASC") ||
                       sql_text::iequals(token_text(sql, tokens[end - 1]), "DESC"))) {
      --end;
    }
    if (end > from) out.emplace_back(sql.substr(tokens[from].start, tokens[end - 1].end - tokens[from].start));
    from = at + 1;
    if (last) break;
  }
  return out;
}

std::vector<ExpressionKey> expression_keys(const SqlDialect& d, const TableStructure& structure,
                                           const std::vector<EvaluatedIndex>& indexes, const std::string& name) {
  const auto reads_alone = [&](const std::string& text) {
    return names_column(text, name) &&
           std::none_of(structure.columns.begin(), structure.columns.end(), [&](const StructureColumn& c) {
             return c.name != name && names_column(text, c.name);
           });
  };
  // The column itself the compare follows by its cells.
  const auto bare = [&](std::string text) {
    std::erase_if(text, [](char c) { return c == '(' || c == ')' || c == ' '; });
    return text == name || text == d.quote_identifier(name);
  };
  std::vector<ExpressionKey> out;
  const auto add = [&](const std::string& key, bool nulls_equal, const std::string& part) {
    if (bare(part) || !reads_alone(part)) return;
    auto held = std::find_if(out.begin(), out.end(), [&](const ExpressionKey& k) { return k.name == key; });
    if (held == out.end()) held = out.insert(out.end(), ExpressionKey{key, {}, nulls_equal});
    if (std::find(held->parts.begin(), held->parts.end(), part) == held->parts.end()) held->parts.push_back(part);
  };
  for (const IndexInfo& x : structure.indexes) {
    if (!(x.unique || x.primary)) continue;
    std::vector<std::string> parts = x.columns;
    if (d.flavor() == Flavor::sqlite && std::find(parts.begin(), parts.end(), "(expression)") != parts.end()) {
      parts = sqlite_index_parts(x.definition);
    }
    for (const std::string& part : parts) {
      const auto computed = std::find_if(structure.columns.begin(), structure.columns.end(), [&](const StructureColumn& c) {
        return c.generated && c.generation_expression && (c.name == part || d.quote_identifier(c.name) == part);
      });
      add(x.name, x.definition.find("NULLS NOT DISTINCT") != std::string::npos,
          computed != structure.columns.end() ? "(" + *computed->generation_expression + ")" : part);
    }
  }
  for (const EvaluatedIndex& x : indexes) {
    if (!x.computed || !x.operators.empty()) continue;
    for (const std::string& part : x.keys) add(x.name, x.nulls_equal, part);
  }
  return out;
}

// The unique keys of a PostgreSQL target whose every part is an
// expression of one compared column (`columns`, plan order) alone, as
// length(v), each with the class of a value `v` as value_classes reads it:
// the least value the key holds equal to it, by the server's own equality.
// Their rows' values are then followed as the key's, so that their cycles
// are known. Partial keys, exclusions and keys of a collation that is not
// by characters are left to parking every row.
// `expression` with each mention of column `name` read as `value`.
std::string with_column_as(const SqlDialect& d, std::string_view expression, const std::string& name,
                           const std::string& value) {
  std::string out;
  std::size_t at = 0;
  for (const Token& t : tokenize_sql(expression, d.flavor())) {
    const std::string_view text = token_text(expression, t);
    const bool named = (t.kind == TokenKind::word && sql_text::iequals(text, name)) ||
                       (t.kind == TokenKind::quoted_ident && text == d.quote_identifier(name));
    if (!named) continue;
    out.append(expression.substr(at, t.start - at));
    out += value;
    at = t.end;
  }
  out.append(expression.substr(at));
  return out;
}

// The unique keys of an SQLite or MariaDB target whose every part is an
// expression of one compared column alone (v % 3, a virtual column computed
// from it): each with the class of a value `v`, the key's value as the
// engine computes it from the value as the column stores it, as a number.
// A key whose values are texts (compared by a collation) or blobs is told
// apart by its classes then, and left unfollowed.
std::vector<KeyComparison> engine_computed_key_classes(const SqlDialect& d, const TableStructure& structure,
                                                       const std::vector<std::string>& columns) {
  std::vector<KeyComparison> out;
  const bool sqlite = d.flavor() == Flavor::sqlite;
  for (std::size_t position = 0; position < columns.size(); ++position) {
    const std::string& name = columns[position];
    const auto declared = std::find_if(structure.columns.begin(), structure.columns.end(),
                                       [&](const StructureColumn& c) { return c.name == name; });
    if (declared == structure.columns.end() || declared->generated) continue;
    const std::string cast = sqlite ? sqlite_stored_cast(declared->data_type) : "";
    const std::string value = cast.empty() ? "cv_w.v" : fmt::format("CAST(cv_w.v AS {})", cast);
    for (const ExpressionKey& key : expression_keys(d, structure, {}, name)) {
      std::vector<std::string> classes;
      for (const std::string& part : key.parts) {
        const std::string k = with_column_as(d, part, name, value);
        classes.push_back(sqlite ? fmt::format("CASE WHEN typeof({0}) IN ('integer', 'real') THEN 'n' || CAST({0} "
                                               "AS REAL) ELSE 't' || quote({0}) END",
                                               k)
                                 : fmt::format("CASE WHEN ({0}) IS NULL THEN NULL WHEN CAST(({0}) AS CHAR) REGEXP "
                                               "'^-?[0-9]+$' THEN CONCAT('n', CAST(({0}) AS SIGNED)) ELSE CONCAT('t', "
                                               "({0})) END",
                                               k));
      }
      std::vector<std::string> nulls;
      for (const std::string& part : key.parts) {
        nulls.push_back(fmt::format("({}) IS NULL", with_column_as(d, part, name, value)));
      }
      const std::string joined = sqlite ? fmt::format("{}", fmt::join(classes, " || char(31) || "))
                                        : fmt::format("CONCAT_WS(CHAR(31), {})", fmt::join(classes, ", "));
      // A NULL in its value holds the row apart from every other.
      std::string of_value =
          key.nulls_equal ? joined
                          : fmt::format("CASE WHEN {} THEN {} ELSE {} END", fmt::join(nulls, " OR "),
                                        sqlite ? "char(1) || cv_w.v" : "CONCAT(CHAR(1), cv_w.v)", joined);
      out.push_back({key.name, position, std::move(of_value), true});
    }
  }
  return out;
}

Result<std::vector<KeyComparison>> computed_key_classes(CompareSide& side, const ObjectRef& target,
                                                        const TableStructure& structure,
                                                        const std::vector<std::string>& columns,
                                                        const std::set<std::string>& by_characters) {
  std::vector<KeyComparison> out;
  const SqlDialect& d = session_of(side).dialect();
  if (d.flavor() == Flavor::sqlite || d.flavor() == Flavor::mysql) {
    return engine_computed_key_classes(d, structure, columns);
  }
  if (d.flavor() != Flavor::postgres) return out;
  const std::vector<EvaluatedIndex> indexes = evaluated_indexes(side, target);
  // A look the time-out or the cancel ended ends the compare before its
  // rows are read over the same link.
  if (const CompareReads* job = CompareReads::current(); job != nullptr && job->ended()) {
    return std::unexpected(*job->ended());
  }
  for (std::size_t position = 0; position < columns.size(); ++position) {
    const std::string& name = columns[position];
    const auto declared = std::find_if(structure.columns.begin(), structure.columns.end(),
                                       [&](const StructureColumn& c) { return c.name == name; });
    if (declared == structure.columns.end() || declared->generated) continue;
    for (const ExpressionKey& key : expression_keys(d, structure, indexes, name)) {
      const auto index = std::find_if(indexes.begin(), indexes.end(),
                                      [&](const EvaluatedIndex& x) { return x.name == key.name; });
      if (index == indexes.end() || !index->predicate.empty() || !index->operators.empty() ||
          index->keys.size() != key.parts.size() || !by_characters.contains(key.name)) {
        continue;
      }
      std::vector<std::string> nulls;
      for (const std::string& part : key.parts) nulls.push_back(fmt::format("({}) IS NULL", part));
      // The key's value of the literal, as the column's type gives it.
      const auto of_literal = [&](const std::string& value) {
        return fmt::format("(SELECT {} FROM (SELECT CAST(cv_w.v AS {}) AS {}) cv_e)", value, declared->data_type,
                           d.quote_identifier(name));
      };
      std::string of_value = fmt::format("MIN(cv_w.v) OVER (PARTITION BY {})",
                                         of_literal(fmt::format("ROW({})", fmt::join(key.parts, ", "))));
      // A NULL in its value holds the row apart from every other.
      if (!key.nulls_equal) {
        of_value = fmt::format("CASE WHEN {} THEN chr(1) || cv_w.v ELSE {} END",
                               of_literal(fmt::format("{}", fmt::join(nulls, " OR "))), of_value);
      }
      out.push_back({key.name, position, std::move(of_value)});
    }
  }
  return out;
}

// Of `candidates` (SQL values of column `name`, in order), the places of
// those whose value of `key` no row of the target holds, none of `written`
// (SQL values too) gives, nor an earlier candidate: the server computes
// the key's values and holds them equal as the key does. None where the
// look fails (a value the column's type refuses): the server judges then.
Result<std::optional<std::vector<std::size_t>>> free_of_key(CompareSide& side, const ObjectRef& target,
                                                            const std::string& name, const ExpressionKey& key,
                                                            const std::vector<std::string>& candidates,
                                                            const std::vector<std::string>& written) {
  std::vector<std::size_t> out;
  if (candidates.empty()) return std::optional(std::move(out));
  const SqlDialect& d = session_of(side).dialect();
  const std::string_view equal = !key.nulls_equal                ? "="
                                 : d.flavor() == Flavor::mysql  ? "<=>"
                                 : d.flavor() == Flavor::sqlite ? "IS"
                                                                : "IS NOT DISTINCT FROM";
  std::vector<std::string> items;
  std::vector<std::string> meets;
  std::vector<std::string> unset;
  std::vector<std::string> values;
  for (std::size_t i = 0; i < key.parts.size(); ++i) {
    items.push_back(fmt::format("({}) AS cv_k{}", key.parts[i], i));
    meets.push_back(fmt::format("cv_h.cv_k{0} {1} cv_c.cv_k{0}", i, equal));
    unset.push_back(fmt::format("cv_k{} IS NULL", i));
    values.push_back(fmt::format("cv_k{}", i));
  }
  const auto given = [&](const std::vector<std::string>& texts) {
    std::vector<std::string> selects;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      selects.push_back(fmt::format("SELECT {} AS cv_n, {} AS {}", i, texts[i], d.quote_identifier(name)));
    }
    return fmt::format("{}", fmt::join(selects, " UNION ALL "));
  };
  std::string holders = fmt::format("SELECT {} FROM {}", fmt::join(items, ", "), d.table_reference(target));
  if (!written.empty()) {
    holders += fmt::format(" UNION ALL SELECT {} FROM ({}) cv_w", fmt::join(items, ", "), given(written));
  }
  // A NULL in the key's value holds it apart from every other, unless the
  // key holds NULLs equal.
  const std::string valued = key.nulls_equal ? "" : fmt::format("NOT ({}) AND ", fmt::join(unset, " OR "));
  const std::string apart =
      key.nulls_equal ? "" : fmt::format(" UNION ALL SELECT cv_n FROM cv_c WHERE {}", fmt::join(unset, " OR "));
  auto rows = side_rows(side, target.database, fmt::format(
      "WITH cv_c AS (SELECT cv_n, {0} FROM ({1}) cv_l), cv_h AS ({2}) SELECT MIN(cv_n) FROM cv_c WHERE {3}NOT EXISTS "
      "(SELECT 1 FROM cv_h WHERE {4}) GROUP BY {5}{6}",
      fmt::join(items, ", "), given(candidates), holders, valued, fmt::join(meets, " AND "), fmt::join(values, ", "),
      apart));
  if (!rows) {
    // A read the job ended (cancel, time-out) ends the compare.
    if (const CompareReads* job = CompareReads::current(); job != nullptr && job->ended()) {
      return std::unexpected(std::move(rows.error()));
    }
    return std::optional<std::vector<std::size_t>>{};
  }
  for (const std::vector<std::string>& row : *rows) {
    if (!row.empty()) out.push_back(std::strtoul(row[0].c_str(), nullptr, 10));
  }
  std::sort(out.begin(), out.end());
  return std::optional(std::move(out));
}

// The most parked rows whose values are computed for an expression key:
// past them the server judges the parking as it runs.
constexpr std::uint64_t kKeyedParkings = 10000;
// The longest text of a column of no declared length that is tried for a
// key on an expression of the column.
constexpr std::size_t kSteppedTextLength = 64;

// Where a unique key of the target reads a parked column through an
// expression, each parked row's value of the key must be one no row
// holds, the updates do not write and no other parked row takes. The
// server computes those of the values planned; where some meet, the rows
// park on values sought in their place whose key values are free, and
// where too few are, the words why the updates cannot be applied.
Result<std::vector<std::string>> expression_key_parking(Sides& sides, const PlannedCompare& planned,
                                                        const ObjectRef& target, std::vector<SwapStaging>& staging) {
  std::vector<std::string> out;
  if (staging.empty()) return out;
  CompareSide& side = sides.target;
  const SqlDialect& d = session_of(side).dialect();
  const std::vector<std::string> names = plan_target_columns(planned.plan);
  const std::vector<EvaluatedIndex> indexes = evaluated_indexes(side, target);
  for (SwapStaging& stage : staging) {
    if (stage.position >= names.size() || stage.uuid || stage.set_bits) continue;
    const std::string& name = names[stage.position];
    const std::vector<ExpressionKey> keys = expression_keys(d, planned.target, indexes, name);
    // Where the cycles are known and park one after another, one value
    // serves them all.
    const std::uint64_t rows = !stage.parking_levels.empty() ? 1
                               : !stage.parked_rows.empty()  ? stage.parked_rows.size()
                                                             : std::max<std::uint64_t>(stage.rows, 2) - 1;
    if (keys.empty() || rows > kKeyedParkings) continue;
    const auto declared = std::find_if(planned.target.columns.begin(), planned.target.columns.end(),
                                       [&](const StructureColumn& c) { return c.name == name; });
    const std::string type = declared != planned.target.columns.end() ? declared->data_type : "";
    const auto typed = [&](const std::string& value) {
      return d.flavor() == Flavor::postgres ? fmt::format("CAST({} AS {})", value, type) : value;
    };
    std::vector<std::string> written;
    for (const std::string& text : stage.written) {
      // Bytes as the compare reads them: "\x" and their hex digits.
      const bool bytes = d.flavor() == Flavor::mysql && type_class(type) == "binary" && text.starts_with("\\x");
      written.push_back(typed(bytes ? d.binary_literal(text.substr(2)) : d.string_literal(text)));
    }
    // Of `values`, the places of those every key takes; the first key that
    // leaves fewer than the rows need. None where a look fails.
    const ExpressionKey* short_of = nullptr;
    using Places = std::optional<std::vector<std::size_t>>;
    const auto free_of_keys = [&](const std::vector<std::string>& values) -> Result<Places> {
      std::vector<std::size_t> kept(values.size());
      std::iota(kept.begin(), kept.end(), std::size_t{0});
      short_of = nullptr;
      for (const ExpressionKey& key : keys) {
        std::vector<std::string> left;
        for (const std::size_t at : kept) left.push_back(values[at]);
        CV_QUERY_ASSIGN(free, free_of_key(side, target, name, key, left, written));
        if (!free) return Places{};
        std::vector<std::size_t> next;
        for (const std::size_t at : *free) {
          if (at < kept.size()) next.push_back(kept[at]);
        }
        if (next.size() < rows && short_of == nullptr) short_of = &key;
        kept = std::move(next);
      }
      return Places(std::move(kept));
    };
    // The values the plan parks on, as the statements give them.
    std::vector<std::string> planned_values;
    if (stage.null) {
      planned_values.assign(rows, typed("NULL"));
    } else if (stage.listed) {
      planned_values = stage.values;
    } else if (stage.integer) {
      const std::string col = d.quote_identifier(name);
      CV_QUERY_ASSIGN(held, side_rows(side, target.database, fmt::format("SELECT MIN({0}), MAX({0}) FROM {1}", col,
                                                                          d.table_reference(target))));
      const bool read = !held.empty() && held.front().size() >= 2;
      const std::optional<__int128> low = read ? wide_integer(held.front()[0]) : std::nullopt;
      const std::optional<__int128> high = read ? wide_integer(held.front()[1]) : std::nullopt;
      const std::optional<__int128> above = wide_integer(stage.above);
      const std::optional<__int128> below = wide_integer(stage.below);
      if (!low || !high || !above || !below) continue;
      // One past the largest held or written, then below the smallest.
      const __int128 top = std::max(*high, *above);
      const __int128 room = stage.top && wide_integer(*stage.top) ? *wide_integer(*stage.top) - top : rows;
      for (__int128 n = 1; n <= static_cast<__int128>(rows); ++n) {
        planned_values.push_back(typed(wide_text(n <= room ? top + n : std::min(*low, *below) - (n - room))));
      }
    } else {
      for (std::uint64_t n = 1; n <= rows; ++n) {
        planned_values.push_back(typed(d.string_literal(parking_token(n, stage.token, stage.length, stage.letters))));
      }
    }
    CV_QUERY_ASSIGN(kept, free_of_keys(planned_values));
    if (!kept || kept->size() == planned_values.size()) continue;
    const ExpressionKey* refusing = short_of != nullptr ? short_of : &keys.front();
    std::string reason = "parked on NULL they would give it values rows hold";
    if (!stage.null) {
      std::size_t want = std::min<std::size_t>(kSoughtRows, rows * 8 + 32);
      SoughtValues sought;
      std::optional<std::vector<std::size_t>> free;
      // The first values found may all give the key one value (texts of one
      // length under a key on their length): then as many as are sought.
      for (bool widened = false;; widened = true) {
        CV_QUERY_ASSIGN(parent, parent_parking_values(side, target, name, type, stage.written, want));
        if (parent) {
          sought.values = std::move(parent->values);
        } else {
          // Texts short enough to be told apart by the key are sought too,
          // also where a CHECK already had them sought for a text of any
          // length.
          const bool text = type_class(type) == "text" && !stage.uuid;
          std::optional<std::size_t> prefix = stage.prefix;
          if (!prefix && !stage.integer && (!stage.listed || (text && type.find('(') == std::string::npos))) {
            prefix = kShortParkingText;
          }
          CV_QUERY_ASSIGN(found, sought_parking_values(side, target, planned.target, name, type, stage.written,
                                                       want, prefix));
          sought = std::move(found);
          // Short texts may all give the key the few values rows hold (their
          // lengths): the empty text and a text of each length follow.
          if (text) {
            const std::string letters = parking_token(1, stage.token, std::nullopt, true);
            std::string longer;
            while (longer.size() < stage.length.value_or(kSteppedTextLength)) longer += letters;
            for (std::size_t length = 0; length <= stage.length.value_or(kSteppedTextLength); ++length) {
              sought.values.push_back(typed(d.string_literal(longer.substr(0, length))));
            }
          }
        }
        CV_QUERY_ASSIGN(looked, free_of_keys(sought.values));
        free = std::move(looked);
        if (!free || free->size() >= rows || widened || want >= kSoughtRows || sought.values.size() < want) break;
        want = kSoughtRows;
      }
      if (!free) continue;
      refusing = short_of != nullptr ? short_of : refusing;
      std::vector<std::string> chosen;
      for (std::size_t i = 0; i < free->size() && i < rows; ++i) chosen.push_back(sought.values[(*free)[i]]);
      bool admitted = chosen.size() == rows;
      CV_QUERY_ASSIGN(named, checks_naming(side, target, planned.target, name));
      if (admitted) {
        CV_QUERY_ASSIGN(refused, any_check_refuses(side, target, planned.target, name, named.type,
                                                   {chosen.front(), chosen.back()}, named.checks));
        admitted = !refused;
      }
      // Where the CHECKs refuse some, the free values they take, judged one
      // by one.
      if (!admitted && !named.checks.empty() && rows <= kTriedPerParkedRow && free->size() > chosen.size()) {
        chosen.clear();
        for (std::size_t i = 0; i < free->size() && i < rows + kTriedPerParkedRow && chosen.size() < rows; ++i) {
          const std::string& value = sought.values[(*free)[i]];
          CV_QUERY_ASSIGN(refused, any_check_refuses(side, target, planned.target, name, named.type, {value},
                                                     named.checks));
          if (!refused) chosen.push_back(value);
        }
        admitted = chosen.size() == rows;
      }
      if (admitted) {
        stage.listed = true;
        stage.integer = false;
        stage.values = std::move(chosen);
        continue;
      }
      const bool every = sought.tried_all && sought.values.size() < want;
      reason = chosen.size() == rows ? std::string("the target's CHECKs refuse those the compare found")
               : sought.why && sought.values.empty() ? *sought.why
               : chosen.empty()                      ? std::string(every ? "there is none" : "the compare found none")
                                : fmt::format("{} {} only", every ? "there are" : "the compare found", chosen.size());
    }
    out.push_back(fmt::format(
        "Rows of {} swap values of column {} ({}), and parking them needs {} {} whose value of the unique key {} ({}) "
        "no row holds, the updates do not write and no other parked row takes, but {}. Their updates cannot be "
        "applied; change these rows in the target by hand, or clear the Compare box of {}.",
        d.qualified_name(target), name, type, rows, rows == 1 ? "value" : "values", refusing->name,
        fmt::join(refusing->parts, ", "), reason, name));
  }
  return out;
}

struct CopyTrial {
  std::optional<CopyRefusal> refusal;
  std::optional<std::string> untried;
};

// Rows copied for the trial: the copy is one INSERT ... SELECT on the
// server, about a second for a million narrow rows.
constexpr std::uint64_t kCopiedRows = 1000000;

Result<CopyTrial> trial_on_a_copy(EngineSession& session, const TableStructure& structure, const CompareEntry& entry,
                                  const ObjectRef& target, const SyncKinds& kinds, std::uint32_t timeout_secs,
                                  const CancelFlag& cancel) {
  CopyTrial none;
  const SqlDialect& d = session.dialect();
  // A delete too may match no row: the row went since the compare.
  const bool writes = (kinds.insert && entry.counts[1] > 0) || (kinds.update && entry.counts[3] > 0) ||
                      (kinds.remove && entry.counts[2] > 0);
  if (d.flavor() != Flavor::mysql || !entry.kept_by || !writes) return none;
  // Each statement is a round trip: over a slow link the trial tries the
  // first ones, and those after only while it has taken little time.
  constexpr std::uint64_t kTriedStatements = 5000;
  constexpr std::uint64_t kAlwaysTried = 50;
  constexpr auto kTrying = std::chrono::seconds(2);
  const auto run = [&](const std::string& sql, Params params) {
    return read_for_user(session, timeout_secs, cancel, [&] { return session.execute(sql, params, 1, timeout_secs); });
  };
  const auto untried = [&](std::string why) -> Result<CopyTrial> {
    if (cancel && cancel->load()) return std::unexpected(cancelled_error());
    none.untried = fmt::format(
        "The apply's statements could not be tried on a temporary copy of {} first ({}): {}, which cannot roll "
        "back, keeps the changes made before a change the server refuses.",
        d.qualified_name(target), why, *entry.kept_by);
    return none;
  };
  // A trigger may change a row the copy, which has none, would refuse; the
  // compare names the triggers on their own. A copy made LIKE a table of
  // another engine can stand for the same rows (a MERGE table's copy is a
  // MERGE over the same tables, a FEDERATED or CONNECT one reaches the same
  // remote data): only tables that keep their own rows are copied.
  auto sizes = read_for_user(session, timeout_secs, cancel, [&] {
    return session.query_page(target.database, fmt::format(
        "SELECT (SELECT COUNT(*) FROM information_schema.triggers WHERE "
        "event_object_schema = COALESCE(NULLIF({0}, ''), DATABASE()) AND event_object_table = {1}), "
        "(SELECT ENGINE FROM information_schema.TABLES WHERE TABLE_SCHEMA = COALESCE(NULLIF({0}, ''), DATABASE()) "
        "AND TABLE_NAME = {1})",
        d.string_literal(target.database), d.string_literal(target.name)), {}, CellLimits{64, 2});
  });
  if (!sizes) return untried(sizes.error().message);
  if (sizes->rows.empty() || sizes->rows.front().size() < 2) return untried("its engine could not be read");
  if (cell_display_text(sizes->rows.front()[0]).value_or("") != "0") return none;
  const std::string engine = cell_display_text(sizes->rows.front()[1]).value_or("");
  if (!sql_text::iequals(engine, "MYISAM") && !sql_text::iequals(engine, "ARIA")) {
    return untried(fmt::format("a copy is made only of MyISAM and Aria tables, which keep their own rows, and this "
                               "one is {}",
                               engine.empty() ? "of an engine that could not be read" : engine));
  }
  auto counted = read_for_user(session, timeout_secs, cancel, [&] {
    return session.query_page(target.database, fmt::format("SELECT COUNT(*) FROM {}", d.table_reference(target)),
                              {}, CellLimits{64, 2});
  });
  if (!counted) return untried(counted.error().message);
  if (counted->rows.empty() || counted->rows.front().empty()) return untried("its rows could not be counted");
  const std::uint64_t held =
      std::strtoull(cell_display_text(counted->rows.front()[0]).value_or("").c_str(), nullptr, 10);
  if (held > kCopiedRows) return untried(fmt::format("it holds more than {} rows", kCopiedRows));
  std::string id = new_session_id();
  std::erase(id, '-');
  ObjectRef copy = target;
  copy.name = "cv_tried_" + id.substr(0, 16);
  if (auto made = run(fmt::format("CREATE TEMPORARY TABLE {} LIKE {}", d.table_reference(copy),
                                  d.table_reference(target)), {});
      !made) {
    return untried("the server did not make it: " + made.error().message);
  }
  // Past a cancel the copy goes with the compare's connection.
  struct Dropped {
    EngineSession& session;
    std::string sql;
    const CancelFlag& cancel;
    std::uint32_t timeout_secs;
    ~Dropped() {
      if (!(cancel && cancel->load())) (void)session.execute(sql, {}, 1, timeout_secs);
    }
  } const dropped{session, fmt::format("DROP TEMPORARY TABLE IF EXISTS {}", d.table_reference(copy)), cancel,
                  timeout_secs};
  // The rows as they are stored: computed columns computed again, an
  // auto-increment 0 kept, instants read and written in one zone.
  std::vector<std::string> stored;
  for (const StructureColumn& c : structure.columns) {
    if (!c.generated) stored.push_back(d.quote_identifier(c.name));
  }
  if (auto copied = run(fmt::format("/*M!100102 SET STATEMENT sql_mode = 'NO_AUTO_VALUE_ON_ZERO', time_zone = '+00:00' FOR */ "
                       "INSERT INTO {0} ({1}) SELECT {1} FROM {2}",
                       d.table_reference(copy), fmt::join(stored, ", "), d.table_reference(target)),
           {});
      !copied) {
    return untried("its rows could not be copied: " + copied.error().message);
  }
  if (cancel && cancel->load()) return std::unexpected(cancelled_error());
  SyncTarget tried = sync_target(entry);
  tried.object = copy;
  SyncStatementStream stream(tried, kinds, false);
  stream.one_row_per_insert();
  stream.strict_values();
  stream.guard_held_values();
  stream.count_matches();
  // The server's refusals of a row: a key it would repeat, a CHECK, NOT
  // NULL, a column left out that has no default, a value its column cannot
  // take.
  constexpr std::string_view kRowRefusals[] = {"1048", "1062", "1169", "1263", "1264", "1265", "1292",
                                               "1364", "1365", "1366", "1367", "1406", "1411", "1416",
                                               "1586", "1690", "3140", "3819", "4025"};
  const auto started = SteadyClock::now();
  for (std::uint64_t n = 0;; ++n) {
    // A statement that ran says nothing of a cancel that came meanwhile.
    if (cancel && cancel->load()) return std::unexpected(cancelled_error());
    if (n >= kTriedStatements || (n >= kAlwaysTried && SteadyClock::now() - started > kTrying)) {
      return untried(fmt::format("only its first {} statements were tried in time", n));
    }
    auto next = stream.next();
    if (!next) return untried(next.error().message);
    if (!*next) return none;
    const SyncStatement& statement = **next;
    auto ran = run(statement.statement.sql, statement.statement.params);
    // A row changed or gone since the compare matches none on the copy too.
    // The server counts only the rows an UPDATE changes: a count short of
    // the expected one is checked against the rows its condition matches.
    std::optional<std::string> unmatched;
    const std::optional<std::uint64_t> expected = statement.statement.expected_rows;
    if (ran && statement.matching && expected && ran->affected_rows.value_or(0) < *expected) {
      auto counted = run(statement.matching->sql, statement.matching->params);
      if (!counted) return untried(counted.error().message);
      const std::uint64_t matched =
          counted->page && !counted->page->rows.empty() && !counted->page->rows.front().empty()
              ? std::strtoull(cell_display_text(counted->page->rows.front()[0]).value_or("").c_str(), nullptr, 10)
              : 0;
      if (auto refused = check_rows_matched(expected, matched); !refused) {
        // The apply's words say what was saved.
        unmatched = refused.error().message;
        drop_nothing_saved(*unmatched);
        ran = std::unexpected(std::move(refused.error()));
      }
    }
    if (ran) continue;
    const AppError& error = ran.error();
    if (cancel && cancel->load()) return untried(error.message);
    if (!unmatched && (!error.code || std::find(std::begin(kRowRefusals), std::end(kRowRefusals), *error.code) ==
                                          std::end(kRowRefusals))) {
      return untried(error.message);
    }
    // The row by its key: an INSERT binds it first, an UPDATE or a DELETE
    // last.
    const std::vector<ParamValue>& params = statement.statement.params;
    const std::size_t k = tried.key_count;
    std::string row = "?";
    const auto keys_end = tried.synced.begin() + static_cast<std::ptrdiff_t>(std::min(k, tried.synced.size()));
    const bool keys_first = std::find(tried.synced.begin(), keys_end, false) == keys_end;
    if (params.size() >= k && (statement.kind != SyncKind::insert || keys_first)) {
      row = shown_key(params, statement.kind == SyncKind::insert ? 0 : params.size() - k, tried);
    }
    std::string said = error.message;
    for (std::size_t at = said.find(copy.name); at != std::string::npos;
         at = said.find(copy.name, at + target.name.size())) {
      said.replace(at, copy.name.size(), target.name);
    }
    while (!said.empty() && (said.back() == '.' || said.back() == ' ')) said.pop_back();
    // The server's row is the statement's, always its first: the key names it.
    if (const std::size_t at = said.rfind(" at row "); at != std::string::npos &&
        said.find_first_not_of("0123456789", at + 8) == std::string::npos) {
      said.erase(at);
    }
    constexpr std::string_view kKindWords[] = {"insert", "update", "delete"};
    if (unmatched) {
      none.refusal = CopyRefusal{
          statement.kind,
          fmt::format("{} The {} was of the row {} of {} as the compare read it, tried on a temporary copy of the "
                      "table first, since {}, which cannot roll back. Compare again to see the row as it is now.",
                      *unmatched, kKindWords[static_cast<std::size_t>(statement.kind)], row, d.qualified_name(target),
                      *entry.kept_by)};
      return none;
    }
    std::vector<std::optional<std::string>> values;
    for (const ParamValue& value : params) {
      if (value.is_string()) values.emplace_back(value.as_string());
    }
    none.refusal = CopyRefusal{
        statement.kind,
        mask_echoed_values(
            fmt::format("The target's server refuses the {} of the row {} of {}: {}. The apply's statements were "
                        "tried on a temporary copy of the table first, since {}, which cannot roll back. Change that "
                        "row in the source or in the target, or leave it out of the compare.",
                        kKindWords[static_cast<std::size_t>(statement.kind)], row, d.qualified_name(target), said,
                        *entry.kept_by),
            values)};
    return none;
  }
}

// Rows whose updates move values between them that nothing parks (the
// refusals past `unswapped` say so), or that an exclusion constraint may
// find clashing meanwhile, are deleted and inserted again in the apply's
// transaction where the table allows (reinsert_bar); a DEFERRABLE exclusion
// constraint is deferred instead. Where the table does not allow it the
// refusals say why too.
Result<void> reinsert_unmovable(Sides& sides, const PlannedCompare& planned,
                                const ObjectRef& target, MergeOutcome& merged,
                                std::size_t unswapped, CompareEntry& entry,
                                std::vector<std::string>& needs_deletes) {
  const SqlDialect& d = session_of(sides.target).dialect();
  std::set<std::vector<std::string>> rows;
  std::vector<const ClashingExclusion*> clashed;
  bool unfollowed = false;
  for (const auto& [x, moving] : merged.clashing) {
    // A row moving alone clashes with no other moving row.
    if (moving && moving->size() < 2) continue;
    if (x.deferrable) {
      entry.deferred_constraints.push_back(*x.deferrable);
      continue;
    }
    clashed.push_back(&x);
    if (moving) rows.insert(moving->begin(), moving->end());
    unfollowed = unfollowed || !moving;
  }
  if (clashed.empty() && entry.update_refusals.size() == unswapped) return {};
  CV_QUERY_ASSIGN(bar, reinsert_bar(sides.target, planned, target, entry.kept_by));
  if (!bar && (unfollowed || !merged.swapping_rows)) {
    bar = "more rows move the values than the compare follows";
  } else if (!bar && !merged.early_updates.empty()) {
    bar = "some of the updates go before the deletes";
  }
  const std::string table = d.qualified_name(target);
  if (bar) {
    for (std::size_t i = unswapped; i < entry.update_refusals.size(); ++i) {
      entry.update_refusals[i] +=
          fmt::format(" Nor can they be deleted and inserted again instead: {}.", *bar);
    }
    for (const ClashingExclusion* x : clashed) {
      entry.update_refusals.push_back(fmt::format(
          "Rows of {} move values of its {} {} ({}), which the server checks at "
          "each row: they may "
          "clash with each other's old values while they move, and cannot be deleted and inserted "
          "again instead: {}. "
          "Their updates cannot be applied; change these rows in the target by hand, or clear the "
          "Compare box of {}.",
          table, x->named, x->index.name, x->index.definition, *bar,
          fmt::join(x->index.columns, ", ")));
    }
    return {};
  }
  rows.insert(merged.swapping_rows->begin(), merged.swapping_rows->end());
  entry.update_refusals.resize(unswapped);
  needs_deletes.clear();
  merged.staging.clear();
  merged.update_levels.clear();
  entry.reinserted_rows = std::move(rows);
  entry.summary += fmt::format(
      " {} of the rows to update {} deleted and inserted again with the source's values, in the "
      "apply's transaction: "
      "their values cannot move between them one row at a time.",
      entry.reinserted_rows.size(), entry.reinserted_rows.size() == 1 ? "is" : "are");
  return {};
}

}  // namespace

Result<json::RawJson> data_compare(AppState& state, CompareRegistry& compares,
                                   const CompareTable& source, const CompareTable& target,
                                   const DataCompareOptions& options, const std::string& job_id) {
  if (auto st = validate_compare_options(options); !st) return std::unexpected(std::move(st.error()));
  const std::string compare_id = new_session_id();
  const std::string journal_path = journal_folder() + "/corvalith-compare-" + compare_id + ".jsonl";
  CV_QUERY_ASSIGN(job, state.transfers().register_transfer(job_id, "A data compare", "nothing was changed", "compare"));

  bool journal_created = false;
  const auto run = [&](Result<Sides>& sides) -> Result<json::RawJson> {
    if (!sides) return std::unexpected(sides.error());
    const ObjectRef source_ref = table_ref(source);
    const ObjectRef target_ref = table_ref(target);
    auto journal = create_buffered_file(journal_path, NewFile::private_new);
    if (!journal) return std::unexpected(std::move(journal.error()));
    journal_created = true;
    const auto start = SteadyClock::now();
    const CompareReads reads(*sides, job.cancel, session_of(sides->source).dialect().qualified_name(source_ref),
                             session_of(sides->target).dialect().qualified_name(target_ref));
    auto planned = plan_compare(*sides, source_ref, target_ref, options, job.cancel);
    if (!planned) return std::unexpected(std::move(planned.error()));
    CV_TRY(add_sqlite_unique_constraints(sides->target, target_ref, planned->target));
    CV_TRY(add_sqlite_generation_expressions(sides->target, target_ref, planned->target));
    CV_TRY(add_mariadb_referred_columns(sides->target, target_ref, *planned));
    auto merged = merge_sides(*sides, *planned, source_ref, target_ref, options, *journal, job);
    if (!merged) return std::unexpected(std::move(merged.error()));
    const std::uint64_t duration = elapsed_ms(start);
    if (auto st = close_buffered_file(std::move(*journal)); !st) return std::unexpected(std::move(st.error()));
    std::string summary = summary_text(*sides, source_ref, target_ref, merged->counts);
    auto entry = make_entry(*planned, *sides, target, journal_path, std::move(summary), merged->counts);
    entry->source = source;
    entry->options = options;
    entry->text_charsets = merged->target_charsets;
    entry->target_only = !merged->target_children.empty();
    const std::size_t unswapped = entry->update_refusals.size();
    for (const UniqueSwap& swap : merged->swaps) {
      if (swap.unstageable) {
        entry->update_refusals.push_back(
            swap_refusal(session_of(sides->target).dialect(), target_ref, swap, entry->target_structure.row_identity));
      }
    }
    CV_QUERY_ASSIGN(kept_by, kept_by_look(sides->target, target_ref));
    entry->kept_by = std::move(kept_by);
    // One compare's script and apply park on the same tokens: their letters
    // come from the compare, drawn afresh for each one.
    std::string letters;
    std::uint64_t mixed = 1469598103934665603ULL;
    for (const char c : compare_id) mixed = (mixed ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    for (int i = 0; i < 8; ++i, mixed /= 36) letters += "0123456789abcdefghijklmnopqrstuvwxyz"[mixed % 36];
    for (SwapStaging& stage : merged->staging) stage.token = letters;
    std::vector<std::string> followed;
    std::vector<std::string> needs_deletes;
    CV_QUERY_ASSIGN(parking, parking_refusals(*sides, *planned, target_ref, merged->staging, entry->kept_by,
                                              entry->deferred_constraints, followed, needs_deletes));

    entry->update_refusals.insert(entry->update_refusals.end(), parking.begin(), parking.end());
    if (parking.empty()) {
      CV_QUERY_ASSIGN(keyed, expression_key_parking(*sides, *planned, target_ref, merged->staging));
      entry->update_refusals.insert(entry->update_refusals.end(), keyed.begin(), keyed.end());
    }
    CV_TRY(reinsert_unmovable(*sides, *planned, target_ref, *merged, unswapped, *entry,
                              needs_deletes));
    entry->swap_staging = merged->staging;
    entry->early_updates = merged->early_updates;
    entry->update_levels = merged->update_levels;
    merged->keys.move_first(merged->early_updates);
    const std::vector<EvaluatedIndex> indexes = evaluated_indexes(sides->target, target_ref);
    std::set<std::string> evaluated;
    std::set<std::string> computed;
    for (const EvaluatedIndex& x : indexes) {
      evaluated.insert(x.name);
      if (x.computed) computed.insert(x.name);
    }
    merged->keys.leave_out(computed);
    CV_QUERY_ASSIGN(spellings, reference_spellings(*sides, target_ref, merged->keys));
    merged->keys.respell(spellings);
    merged->order.respell(spellings);
    CV_QUERY_ASSIGN(clashes, unique_collation_clashes(*sides, *planned, source_ref, target_ref, options,
                                                              merged->written, computed));
    CV_QUERY_ASSIGN(repeated, target_only_unique_clashes(*sides, *planned, source_ref, options, computed));
    CV_QUERY_ASSIGN(judged, judged_value_refusals(*sides, *planned, target_ref, merged->samples));
    std::vector<CompareEntry::KindRefusal> by_kind;
    std::vector<std::string> unchecked;
    CV_QUERY_ASSIGN(keyed, written_key_refusals(*sides, *planned, target_ref, options, merged->keys, by_kind,
                                                unchecked, evaluated));
    judged.insert(judged.end(), keyed.begin(), keyed.end());
    CV_QUERY_ASSIGN(whole, evaluated_key_refusals(*sides, *planned, target_ref, options, indexes, merged->whole_rows));
    judged.insert(judged.end(), whole.begin(), whole.end());
    clashes.insert(clashes.begin(), merged->unfit.begin(), merged->unfit.end());
    entry->update_refusals.insert(entry->update_refusals.end(), merged->stamped.begin(), merged->stamped.end());
    // Said before the apply, which would refuse the updates on them.
    const std::vector<std::string> names = plan_target_columns(planned->plan);
    for (const std::uint32_t position : merged->unwritten) {
      const auto declared =
          std::find_if(planned->target.columns.begin(), planned->target.columns.end(),
                       [&](const StructureColumn& c) { return c.name == names[position]; });
      entry->update_refusals.push_back(unwritable_column_text(
          names[position], declared != planned->target.columns.end() ? declared->data_type : ""));
    }
    clashes.insert(clashes.end(), judged.begin(), judged.end());
    clashes.insert(clashes.end(), repeated.begin(), repeated.end());
    // The apply tries its own kinds again; the compare's trial of all of
    // them says before the confirmation what it finds or cannot try.
    std::optional<std::string> untried;
    if (clashes.empty() && entry->update_refusals.empty()) {
      CV_QUERY_ASSIGN(tried, trial_on_a_copy(session_of(sides->target), planned->target, *entry, target_ref,
                                             SyncKinds{true, true, true}, sides->timeout_secs, job.cancel));
      if (tried.refusal) {
        (tried.refusal->kind == SyncKind::update ? entry->update_refusals : clashes).push_back(tried.refusal->words);
      }
      untried = std::move(tried.untried);
    }
    CV_QUERY_ASSIGN(triggers, trigger_notes(sides->target, target_ref, merged->counts,
                                            !entry->swap_staging.empty(), entry->kept_by));
    clashes.insert(clashes.end(), triggers.write_refusals.begin(), triggers.write_refusals.end());
    entry->update_refusals.insert(entry->update_refusals.end(), triggers.update_refusals.begin(),
                                  triggers.update_refusals.end());
    entry->write_refusals = clashes;
    const SqlDialect& target_dialect = session_of(sides->target).dialect();
    CV_QUERY_ASSIGN(kept, kept_value_refusals(*sides, *planned, target_ref, merged->keys, entry->target_only));
    entry->kind_refusals = std::move(kept);
    for (std::string& words : needs_deletes) {
      entry->kind_refusals.push_back({std::move(words), SyncKinds{false, true, false}, SyncKinds{false, false, true}});
    }
    CV_QUERY_ASSIGN(kept_whole, evaluated_kept_refusals(*sides, *planned, target_ref, indexes, merged->whole_rows,
                                                        merged->kept_rows));
    entry->kind_refusals.insert(entry->kind_refusals.end(), kept_whole.begin(), kept_whole.end());
    entry->kind_refusals.insert(entry->kind_refusals.end(), by_kind.begin(), by_kind.end());
    entry->kind_refusals.insert(entry->kind_refusals.end(), triggers.of_deletes.begin(), triggers.of_deletes.end());
    entry->kind_refusals.insert(entry->kind_refusals.end(), triggers.of_writes.begin(), triggers.of_writes.end());
    // What refers to the target and its triggers, read again by the apply
    // whatever it writes.
    CV_TRY(catalogue_keys_and_triggers(sides->target, target_ref.database, target_dialect.table_reference(target_ref),
                                       target_ref.schema && !target_ref.schema->empty() ? *target_ref.schema
                                                                                        : target_ref.database,
                                       target_ref.name, SyncKinds{true, true, true}, entry->catalogued));
    std::set<std::string> within;
    std::set<std::string> passed_by;
    CV_QUERY_ASSIGN(referred, referred_row_refusals(*sides, target_ref, merged->keys, entry->reaches, within,
                                                    entry->catalogued, passed_by));
    // A swap's rows that the cascade passes by do not follow it: the
    // words on them above stand instead of those saying all rows follow.
    std::erase_if(followed, [&](const std::string& words) {
      return std::any_of(passed_by.begin(), passed_by.end(), [&](const std::string& name) {
        return words.find(fmt::format(" foreign key {} (ON UPDATE CASCADE) follow", name)) != std::string::npos;
      });
    });
    entry->kind_refusals.insert(entry->kind_refusals.end(), referred.begin(), referred.end());
    for (const std::string& name : within) {
      if (merged->removals.orders_by(name)) continue;
      if (auto words = unordered_delete_refusal(target_dialect, *planned, target_ref, name)) {
        entry->kind_refusals.push_back({std::move(*words), SyncKinds{false, false, true}, SyncKinds{}});
      }
    }
    const auto moved = moved_reference_refusals(target_dialect, *planned, target_ref, merged->keys);
    entry->kind_refusals.insert(entry->kind_refusals.end(), moved.begin(), moved.end());
    InsertOrder::Order order = merged->order.order();
    // PostgreSQL checks the foreign key once the statement has written all
    // its rows.
    const std::size_t one_insert = rows_in_one_insert(sync_target(*entry));
    if (!order.cycle.empty() && (target_dialect.flavor() == Flavor::mysql || order.round > one_insert)) {
      entry->kind_refusals.push_back({insert_cycle_refusal(target_dialect, target_ref, order, one_insert),
                                      SyncKinds{true, false, false}, SyncKinds{}});
    }
    entry->insert_levels = std::move(order.levels);
    InsertOrder::Order removed = merged->removals.order();
    const std::size_t one_delete = rows_in_one_delete(sync_target(*entry));
    // A cycle its key deletes by cascade goes whatever the server checks.
    if (!removed.cycle.empty() && ((target_dialect.flavor() == Flavor::mysql && !removed.cascades) ||
                                   removed.round > one_delete)) {
      entry->kind_refusals.push_back({delete_cycle_refusal(target_dialect, target_ref, removed, one_delete),
                                      SyncKinds{false, false, true}, SyncKinds{}});
    }
    entry->delete_levels = delete_levels(removed);
    std::vector<std::string> warnings = entry->update_refusals;
    warnings.insert(warnings.end(), clashes.begin(), clashes.end());
    for (const CompareEntry::KindRefusal& refusal : entry->kind_refusals) warnings.push_back(refusal.words);
    warnings.insert(warnings.end(), unchecked.begin(), unchecked.end());
    warnings.insert(warnings.end(), followed.begin(), followed.end());
    if (untried) warnings.push_back(std::move(*untried));
    for (const bool of_source : {true, false}) {
      CV_QUERY_ASSIGN(hidden, row_security_warning(of_source ? sides->source : sides->target,
                                                   of_source ? source_ref : target_ref, of_source));
      if (hidden) warnings.push_back(std::move(*hidden));
      const std::vector<std::string>& children = of_source ? merged->source_children : merged->target_children;
      if (!children.empty()) {
        warnings.push_back(inheritance_note(session_of(of_source ? sides->source : sides->target).dialect(),
                                            of_source ? source_ref : target_ref, children, of_source));
      }
    }
    // Past the refusals, the notes no kind holds, for a saved script's head.
    const std::size_t refusals = entry->update_refusals.size() + clashes.size() + entry->kind_refusals.size();
    entry->notes.assign(warnings.begin() + static_cast<std::ptrdiff_t>(refusals), warnings.end());
    if (reads.ended()) return std::unexpected(*reads.ended());
    sides->close_both();

    auto reply = json_reply([&](json::Writer& w) {
      w.begin_object();
      w.field("compare_id", compare_id);
      w.field("plan", planned->plan);
      w.key("diff").begin_object();
      w.field("columns", plan_source_columns(planned->plan));
      w.field("keys", static_cast<std::uint32_t>(plan_key_count(planned->plan)));
      w.field("counts", merged->counts);
      w.field("examples", merged->examples);
      w.field("examples_truncated", merged->truncated);
      w.field("duration_ms", duration);
      w.field("warnings", warnings);
      w.end_object();
      w.end_object();
    });
    compares.insert(compare_id, std::move(entry));
    return reply;
  };
  Result<Sides> sides = open_sides(state, source, target, job.cancel);
  auto reply = run(sides);
  // A cancel asked for while an engine waited is the user's, whatever the
  // engine made of it.
  if (!reply && job.cancel->load()) {
    reply = std::unexpected(sides ? cancelled_compare_error(state, *sides, source, target)
                                  : cancelled_error());
  }
  if (!reply && sides) reply = std::unexpected(ended_side_failure(state, *sides, source, target, std::move(reply.error())));
  state.transfers().finish_transfer(job_id);
  if (!reply) {
    // Nothing of a failed compare remains; a file planted at the path
    // before the journal could be created is not the compare's to remove.
    std::error_code ignored;
    if (journal_created) std::filesystem::remove(journal_path, ignored);
    return std::unexpected(std::move(reply.error()));
  }
  return reply;
}

Result<json::RawJson> data_compare_plan(AppState& state, const CompareTable& source,
                                        const CompareTable& target,
                                        const std::optional<DataCompareOptions>& options) {
  auto sides = open_sides(state, source, target);
  if (!sides) return std::unexpected(std::move(sides.error()));
  auto planned = plan_compare(*sides, table_ref(source), table_ref(target),
                              options.value_or(DataCompareOptions{}));
  sides->close_both();
  if (!planned) return std::unexpected(std::move(planned.error()));
  return json::RawJson{json::to_json(planned->plan)};
}

// The kept compare run again after an apply, its differences in a journal
// of its own that goes at once: the counts of what the target still holds
// otherwise than the source.
Result<DiffCounts> compare_again(const AppState& state, const CompareEntry& kept, const TransferRegistration& job) {
  CV_QUERY_ASSIGN(sides, open_sides(state, kept.source, kept.target));
  const ObjectRef source_ref = table_ref(kept.source);
  const ObjectRef target_ref = table_ref(kept.target);
  const std::string path = journal_folder() + "/corvalith-recheck-" + new_session_id() + ".jsonl";
  CV_QUERY_ASSIGN(journal, create_buffered_file(path, NewFile::private_new));
  auto counted = [&]() -> Result<DiffCounts> {
    const CompareReads reads(sides, job.cancel, session_of(sides.source).dialect().qualified_name(source_ref),
                             session_of(sides.target).dialect().qualified_name(target_ref));
    CV_QUERY_ASSIGN(planned, plan_compare(sides, source_ref, target_ref, kept.options, job.cancel));
    CV_QUERY_ASSIGN(merged, merge_sides(sides, planned, source_ref, target_ref, kept.options, journal, job));
    return merged.counts;
  }();
  (void)close_buffered_file(std::move(journal));
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  sides.close_both();
  return counted;
}

// An apply whose writes the target did not keep as written (columns that
// round or cut the values, a trigger or rule that rewrites the rows) is no
// success: the rows it was to make equal are counted.
// The rules of the target that ran on what the apply wrote (`rules`: each
// named with its event) leave its changes where they wrote them, which the
// compare does not check.
std::string changes_stay(const ApplyResult& counts, const std::string& table) {
  return fmt::format("The apply ran and its changes stay in {} ({} inserted, {} updated, {} deleted)", table,
                     counts.inserted, counts.updated, counts.deleted);
}

std::optional<AppError> unequal_after_apply(const Result<DiffCounts>& again, const SyncKinds& kinds,
                                            const ApplyResult& counts, const std::string& table,
                                            const std::vector<std::string>& rules) {
  const std::string ran =
      rules.empty()
          ? changes_stay(counts, table)
          : fmt::format("The apply ran ({} inserted, {} updated, {} deleted), and its writes went through the "
                        "target's {} {} on {}, whose own writes are not checked",
                        counts.inserted, counts.updated, counts.deleted, rules.size() == 1 ? "rule" : "rules",
                        fmt::join(rules, ", "), table);
  if (!again) {
    return AppError::server(fmt::format("{}, but comparing again to check them failed: {}", ran, again.error().message));
  }
  const std::uint64_t missing = kinds.insert ? again->only_in_source : 0;
  const std::uint64_t different = kinds.update ? again->different : 0;
  const std::uint64_t extra = kinds.remove ? again->only_in_target : 0;
  if (missing + different + extra == 0) return std::nullopt;
  if (!rules.empty()) {
    return AppError::server(fmt::format(
        "{}; {} {} still not as in the source ({} missing, {} different, {} not in the source), as a rule that "
        "writes elsewhere or instead leaves them. Compare again to see them, and look at what the rules wrote.",
        ran, missing + different + extra, missing + different + extra == 1 ? "row of it is" : "rows of it are",
        missing, different, extra));
  }
  return AppError::server(fmt::format(
      "{}, but {} {} still not as in the source ({} missing, {} different, {} not in the source): someone else "
      "may have written the table since the compare (a row inserted, or a column the apply did not write "
      "changed), or the target kept other values than were written, as columns that round or cut values or a "
      "trigger or rule that rewrites rows do. Compare again to see them.",
      ran, missing + different + extra, missing + different + extra == 1 ? "row is" : "rows are", missing, different,
      extra));
}

// A row a cascade of the apply's deletes was to delete that a BEFORE DELETE
// trigger of its table kept, left referring to no row (PostgreSQL checks
// no key where its trigger skips the delete), is no success: the rows
// still there are named, with the triggers that can keep them. `read`
// reads the target after the apply.
Result<std::optional<AppError>> kept_from_cascades(const RowsRead& read, const CompareEntry& kept,
                                                   const SyncKinds& kinds, const ApplyResult& counts,
                                                   const std::string& table) {
  for (const CompareEntry::Reach& reach : kept.reaches) {
    if (reach.kept_look.empty() || !rechecks(kept, kinds, reach)) continue;
    CV_QUERY_ASSIGN(found, read(reach.kept_look, {}));
    std::vector<std::string> rows;
    for (const std::vector<std::string>& row : found) {
      // Only rows the compare named as deleted, unless it named not all.
      if (!reach.counted && !reach.known.contains(row)) continue;
      std::vector<std::string> quoted;
      for (const std::string& cell : row) quoted.push_back(kept.dialect->string_literal(cell));
      rows.push_back(fmt::format("({})", fmt::join(quoted, ", ")));
    }
    if (rows.empty()) continue;
    const bool one = rows.size() == 1;
    return AppError::server(fmt::format(
        "{}, but {} of {} that its deletes were to {} {} still there, referring to no row: {}. The target's {} {} "
        "on {} kept {}, and its foreign key no longer holds there. Delete {} or give {} a row to refer to.",
        changes_stay(counts, table), counted_rows(rows.size()), reach.table, reach.words,
        one ? "is" : "are", listed_rows(rows), reach.keepers.size() == 1 ? "trigger" : "triggers",
        fmt::join(reach.keepers, ", "), reach.table, one ? "it" : "them", one ? "that row" : "those rows",
        one ? "it" : "them"));
  }
  return std::nullopt;
}

namespace {

// A value the target's column refuses (out of range, too long, not of its
// type) is the rows' fault, not the statement's: the server's data
// errors, SQLSTATE class 22.
bool is_data_error(const AppError& error) {
  if (!error.code) return false;
  const std::string& code = *error.code;
  if (code.size() == 5 && code.starts_with("22")) return true;
  constexpr std::string_view kMysqlDataErrors[] = {"1264", "1292", "1366", "1406"};
  if (std::find(std::begin(kMysqlDataErrors), std::end(kMysqlDataErrors), code) != std::end(kMysqlDataErrors)) {
    return true;
  }
  return error.detail && error.detail->starts_with("SQLSTATE 22");
}

}  // namespace

Result<json::RawJson> data_compare_apply(AppState& state, CompareRegistry& compares,
                                         const std::string& compare_id, const SyncKinds& kinds,
                                         const std::string& job_id,
                                         const std::optional<Confirmation>& confirmation) {
  auto entry = compares.get(compare_id);
  if (!entry) return std::unexpected(std::move(entry.error()));
  const CompareEntry& kept = **entry;
  CV_QUERY_ASSIGN(inputs, load_guard_inputs(state, kept.target.connection_id));
  const ObjectRef target_ref = table_ref(kept.target);
  // Updates the compare found cannot be made are refused before anything
  // runs: the apply never stops half way on them.
  if (kinds.update && kept.counts[3] > 0 && !kept.update_refusals.empty()) {
    return std::unexpected(AppError::invalid_input(
        fmt::format("{} Nothing was changed.", fmt::join(kept.update_refusals, " "))));
  }
  if ((kinds.update && kept.counts[3] > 0) || (kinds.insert && kept.counts[1] > 0)) {
    if (!kept.write_refusals.empty()) {
      return std::unexpected(AppError::invalid_input(
          fmt::format("{} Nothing was changed.", fmt::join(kept.write_refusals, " "))));
    }
  }
  if (const std::vector<std::string> refused = kind_refusals_of(kept, kinds); !refused.empty()) {
    return std::unexpected(
        AppError::invalid_input(fmt::format("{} Nothing was changed.", fmt::join(refused, " "))));
  }
  WriteCheck check;
  check.writes = true;
  const bool changes = (kinds.insert && kept.counts[1] > 0) || (kinds.update && kept.counts[3] > 0) ||
                       (kinds.remove && kept.counts[2] > 0);
  if (kinds.remove && kept.counts[2] > 0) {
    check.reasons.push_back(
        fmt::format("Deletes {} {} from {}.", kept.counts[2], kept.counts[2] == 1 ? "row" : "rows", target_ref.name));
    for (const CompareEntry::KindRefusal& caution : kept.kind_refusals) {
      if (is_delete_caution(caution)) check.reasons.push_back(caution.words);
    }
  }
  // A caution on the inserts and the updates alike is said once.
  const auto give_reason = [&](const std::string& words) {
    if (std::find(check.reasons.begin(), check.reasons.end(), words) == check.reasons.end()) {
      check.reasons.push_back(words);
    }
  };
  if (kinds.update && kept.counts[3] > 0) {
    for (const CompareEntry::KindRefusal& caution : kept.kind_refusals) {
      if (is_update_caution(caution)) give_reason(caution.words);
    }
  }
  if (kinds.insert && kept.counts[1] > 0) {
    for (const CompareEntry::KindRefusal& caution : kept.kind_refusals) {
      if (is_insert_caution(caution)) give_reason(caution.words);
    }
  }
  if (kept.kept_by && changes) {
    check.reasons.push_back(fmt::format(
        "{}, which cannot roll back: a change the server refuses leaves the changes made before it in place.",
        *kept.kept_by));
  }
  CV_QUERY_ASSIGN(guard, require_write_confirmation(inputs.first, inputs.second, check, confirmation));
  if (!guard.proceed()) return needs_confirmation_reply(*guard.needs_confirmation);

  CV_QUERY_ASSIGN(settings, state.load_settings());
  const std::uint32_t timeout_secs = effective_timeout_secs(settings);
  // The job is there before anything waits on the target (its connect, the
  // look at its table), so that a cancel ends every wait of the apply.
  const Flavor flavor = kept.dialect->flavor();
  CV_QUERY_ASSIGN(job, state.transfers().register_transfer(job_id, "The apply of a data compare",
                                                           compare_apply_stop_leaves(flavor, kept.kept_by),
                                                           "compare_apply"));
  TransferFinish finish(state.transfers(), job_id);
  // Left to end by itself, a connect the cancel gave up on closes what it opened.
  CV_QUERY_ASSIGN(side, unless_cancelled<CompareSide>(
                            job.cancel, cancelled_error(),
                            [&state, connection_id = kept.target.connection_id] {
                              return open_compare_side(state, connection_id);
                            }));
  struct SideCloser {
    CompareSide& side;
    ~SideCloser() { close_side(side); }
  } const closer{side};
  // The table may have changed its engine since the compare.
  auto looked = read_for_user(*side.established.session, timeout_secs, job.cancel, [&] {
    return non_transactional_table(*side.established.session, target_ref);
  });
  if (!looked) return std::unexpected(job.cancel->load() ? cancelled_error() : std::move(looked.error()));
  const std::optional<std::string> kept_by = std::move(*looked);
  if (kept_by != kept.kept_by) state.transfers().note_left(job_id, compare_apply_stop_leaves(flavor, kept_by));
  const std::string target_name = side.established.session->dialect().qualified_name(target_ref);
  if (kept_by) {
    // The statements of the chosen kinds, tried first where the server
    // would keep what ran before a refusal.
    CV_QUERY_ASSIGN(tried, trial_on_a_copy(*side.established.session, kept.target_structure, kept, target_ref, kinds,
                                           timeout_secs, job.cancel));
    if (tried.refusal) {
      return std::unexpected(AppError::invalid_input(tried.refusal->words + " Nothing was changed."));
    }
  }
  // The rows the deletes reach, and the keys and triggers the writes meet,
  // are looked at again in the apply's own transaction before its first
  // write, so that none made meanwhile goes unnamed (the engine keeps what
  // the looks read as it was).
  const bool reached_again = std::any_of(kept.reaches.begin(), kept.reaches.end(),
                                         [&](const CompareEntry::Reach& reach) { return rechecks(kept, kinds, reach); });
  // The MySQL family's catalogue is no snapshot: its keys and triggers are
  // read just before the transaction.
  const bool catalogue_within = flavor != Flavor::mysql && !kept.catalogued.empty();
  if (flavor == Flavor::mysql && changes && !kept.catalogued.empty()) {
    const RowsRead rows = [&](const std::string& sql, const std::vector<ParamValue>& params) {
      return side_rows(side, kept.target.database, sql, params);
    };
    // Held to the apply's time-out and ended by its cancel, as the look at
    // the table's engine is.
    auto changed = read_for_user(*side.established.session, timeout_secs, job.cancel,
                                 [&] { return catalogued_since_compare(rows, kept, kinds); });
    if (!changed) return std::unexpected(job.cancel->load() ? cancelled_error() : std::move(changed.error()));
    if (*changed) return std::unexpected(AppError::invalid_input(**changed + " Nothing was changed."));
  }
  const bool rechecked = changes && (catalogue_within || reached_again);
  std::optional<AppError> reached_refusal;
  const EngineSession::BatchCheck recheck = [&](const EngineSession::BatchRead& read) -> Result<void> {
    const RowsRead rows = [&](const std::string& sql, const std::vector<ParamValue>& params)
        -> Result<std::vector<std::vector<std::string>>> {
      CV_QUERY_ASSIGN(found, read(sql, params));
      std::vector<std::vector<std::string>> out;
      for (const std::vector<std::optional<std::string>>& row : found) {
        std::vector<std::string>& texts = out.emplace_back();
        for (const std::optional<std::string>& cell : row) texts.push_back(cell.value_or(""));
      }
      return out;
    };
    // The rows first: InnoDB's shared locks on them are what holds off a
    // writer adding to them.
    CV_QUERY_ASSIGN(reached, reached_since_compare(rows, *kept.dialect, kept, target_ref, kinds));
    if (!reached && catalogue_within) {
      CV_QUERY_ASSIGN(since, catalogued_since_compare(rows, kept, kinds));
      reached = std::move(since);
    }
    if (!reached) return {};
    reached_refusal = AppError::invalid_input(*reached + " Nothing was changed.");
    return std::unexpected(*reached_refusal);
  };
  const SyncTarget sync = sync_target(kept);
  SyncStatementStream stream(sync, kinds, false);
  // A table that cannot roll back keeps each statement that ran, and in an
  // INSERT of several rows the server stores a bad value after the first row
  // cut to fit, warning only: one row an INSERT there, so that a refusal is
  // its row's own and the rows written before it are known.
  if (kept_by) stream.one_row_per_insert();
  stream.strict_values();
  // A row written since the compare is no longer the one it read.
  stream.guard_held_values();
  stream.count_matches();
  ApplyResult counts;
  std::uint64_t total = 0;
  // What the statements that ran wrote: the session asks for the next
  // statement only once the one before it ran.
  std::array<std::uint64_t, 3> written{};
  std::optional<std::pair<SyncKind, std::uint64_t>> running;
  // The statements run one at a time: a refusal is of the last one given,
  // and may quote the values it binds.
  std::vector<std::optional<std::string>> last_values;
  // Rows whose update first parked a unique value of theirs on a value no
  // row holds, by key, until that update ran: a stop between leaves them so.
  std::set<std::vector<std::string>> parked;
  std::optional<std::pair<bool, std::vector<std::string>>> running_key;
  // The UPDATEs and DELETEs of one row sent last: a server that answers
  // several statements at once (PostgreSQL's pipeline) says only that one
  // of them matched none.
  std::deque<SentRow> sent_rows;
  bool last_sent = false;
  std::set<SyncKind> sent_kinds;
  std::deque<std::string> after_inserts;
  for (std::string& sql : sequences_past_inserts(kept, kinds)) after_inserts.push_back(std::move(sql));
  bool stream_ended = false;
  // Every statement ran: what fails now is the COMMIT.
  bool all_ran = false;
  const auto after_stream = [&]() -> std::optional<PlannedItem> {
    stream_ended = true;
    if (after_inserts.empty()) {
      all_ran = true;
      return std::nullopt;
    }
    PlannedStatement moved{std::move(after_inserts.front()), {}, std::nullopt};
    after_inserts.pop_front();
    return PlannedItem(std::move(moved));
  };
  const PlannedSource statements = [&]() -> std::optional<PlannedItem> {
    if (running) written[static_cast<std::size_t>(running->first)] += running->second;
    running.reset();
    last_sent = false;
    if (running_key) {
      if (running_key->first) {
        parked.insert(std::move(running_key->second));
      } else {
        parked.erase(running_key->second);
      }
      running_key.reset();
    }
    if (job.cancel->load()) return PlannedItem(std::unexpected(cancelled_error()));
    if (stream_ended) return after_stream();
    auto next = stream.next();
    if (!next) return PlannedItem(std::unexpected(std::move(next.error())));
    if (!*next) return after_stream();
    const std::uint64_t rows = (*next)->rows;
    running.emplace((*next)->kind, rows);
    sent_kinds.insert((*next)->kind);
    const std::vector<ParamValue>& params = (*next)->statement.params;
    if ((*next)->matching && (*next)->statement.expected_rows == 1) {
      constexpr std::size_t kSentRowsKept = 32;
      sent_rows.push_back({(*next)->kind, shown_key(params, sync), std::move(*(*next)->matching)});
      if (sent_rows.size() > kSentRowsKept) sent_rows.pop_front();
      last_sent = true;
    }
    if (kept_by && (*next)->kind == SyncKind::update && params.size() >= sync.key_count) {
      std::vector<std::string> key;
      for (std::size_t i = params.size() - sync.key_count; i < params.size(); ++i) {
        key.push_back(params[i].is_string() ? fmt::format("'{}'", params[i].as_string()) : json::to_json(params[i]));
      }
      running_key.emplace(rows == 0, std::move(key));
    }
    const auto clamped = static_cast<std::uint32_t>(std::min<std::uint64_t>(rows, 4294967295u));
    switch ((*next)->kind) {
      case SyncKind::insert:
        counts.inserted += clamped;
        break;
      case SyncKind::update:
        counts.updated += clamped;
        break;
      case SyncKind::remove:
        counts.deleted += clamped;
        break;
    }
    total += rows;
    job.progress->report({total, 0, std::nullopt, std::nullopt});
    last_values.clear();
    for (const ParamValue& value : (*next)->statement.params) {
      if (value.is_string()) last_values.emplace_back(value.as_string());
    }
    return PlannedItem(std::move((*next)->statement));
  };
  const auto start = SteadyClock::now();
  auto applied = [&] {
    // The writes may wait on rows another connection holds; a stop reaches
    // them there.
    const CancelRelay relay(*side.established.session, job.cancel);
    // libSQL and D1 run a batch in one request, with nothing read before its
    // writes: the look runs just before it.
    if (rechecked && flavor == Flavor::sqlite && side.connection.config.engine != EngineKind::sqlite) {
      const EngineSession::BatchRead read = [&](std::string_view sql,
                                                Params params) -> Result<EngineSession::BatchRows> {
        CV_QUERY_ASSIGN(rows, side_rows(side, kept.target.database, std::string(sql), params));
        EngineSession::BatchRows out;
        for (std::vector<std::string>& row : rows) out.emplace_back(row.begin(), row.end());
        return out;
      };
      if (auto looked = recheck(read); !looked) return looked;
    } else if (rechecked) {
      return side.established.session->apply_changes_checked(kept.target.database, recheck, statements,
                                                             timeout_secs);
    }
    return side.established.session->apply_changes_within(kept.target.database, statements, timeout_secs);
  }();
  counts.duration_ms = elapsed_ms(start);
  if (!applied && reached_refusal && !job.cancel->load()) return std::unexpected(std::move(*reached_refusal));
  // Named while the target's session is open.
  std::string unmatched;
  std::optional<SyncKind> unmatched_kind;
  if (!applied && applied.error().kind == ErrorKind::constraint &&
      applied.error().message.starts_with("Expected to change ")) {
    if (const SentRow* row = unmatched_row(*side.established.session, kept.target.database, sent_rows, kept_by,
                                           last_sent)) {
      unmatched = fmt::format(" The {} was of the row {} of {} as the compare read it.",
                              row->kind == SyncKind::update ? "update" : "delete", row->row, target_name);
      unmatched_kind = row->kind;
    }
  }
  // The target's enabled rules on the writes `ran` holds for, as the
  // compare read them; only the INSTEAD ones where `instead`.
  const auto rules_on = [&](const std::function<bool(char)>& ran, bool instead) {
    std::vector<std::string> rules;
    if (kept.dialect == nullptr || kept.dialect->flavor() != Flavor::postgres) return rules;
    const std::string look = keys_and_triggers_look(
        *kept.dialect, kept.dialect->table_reference(target_ref),
        target_ref.schema && !target_ref.schema->empty() ? *target_ref.schema : target_ref.database, target_ref.name);
    for (const CompareEntry::Catalogued& catalogued : kept.catalogued) {
      if (catalogued.look != look) continue;
      for (const std::vector<std::string>& row : catalogued.rows) {
        // "2 O t …": the event (2 update, 3 insert, 4 delete), enabled, instead.
        if (row.size() < 4 || row[0] != "rule" || row[3].size() < 5 || row[3][2] == 'D') continue;
        const char event = row[3][0];
        if (!ran(event) || (instead && row[3][4] != 't')) continue;
        rules.push_back(fmt::format("{} (ON {} DO {})", row[1],
                                    event == '2' ? "UPDATE" : event == '3' ? "INSERT" : "DELETE",
                                    row[3][4] == 't' ? "INSTEAD" : "ALSO"));
      }
    }
    return rules;
  };
  const auto event_of = [](SyncKind kind) {
    return kind == SyncKind::update ? '2' : kind == SyncKind::insert ? '3' : '4';
  };
  // The target's row triggers that run before a write of `kind`, as the
  // compare read them: a PostgreSQL one whose function returns no row, an
  // SQLite one that raises IGNORE, skips the write it runs on.
  const auto skipping_triggers = [&](SyncKind kind) {
    std::vector<std::string> found;
    if (kept.dialect == nullptr) return found;
    const Flavor of = kept.dialect->flavor();
    if (of != Flavor::postgres && of != Flavor::sqlite) return found;
    const std::string look = keys_and_triggers_look(
        *kept.dialect, kept.dialect->table_reference(target_ref),
        target_ref.schema && !target_ref.schema->empty() ? *target_ref.schema : target_ref.database, target_ref.name);
    const char* const event = kind == SyncKind::update ? "UPDATE" : kind == SyncKind::insert ? "INSERT" : "DELETE";
    for (const CompareEntry::Catalogued& catalogued : kept.catalogued) {
      if (catalogued.look != look) continue;
      for (const std::vector<std::string>& row : catalogued.rows) {
        if (row.size() < 4 || row[0] != "trigger") continue;
        if (of == Flavor::sqlite) {
          const std::optional<TableTrigger> trigger = sqlite_trigger(row[1], row[3]);
          const bool runs = !trigger || (trigger->timing == "BEFORE" &&
                                         (kind == SyncKind::update   ? trigger->updates
                                          : kind == SyncKind::insert ? trigger->inserts
                                                                     : trigger->deletes));
          if (runs) found.push_back(fmt::format("{} (BEFORE {})", row[1], event));
          continue;
        }
        // "19 O f()": the type's bits (1 a row, 2 before, 4 insert, 8
        // delete, 16 update), then whether it is enabled.
        const unsigned long type = std::strtoul(row[3].c_str(), nullptr, 10);
        const std::size_t space = row[3].find(' ');
        if (space == std::string::npos || row[3].compare(space + 1, 1, "D") == 0) continue;
        const unsigned long bit = kind == SyncKind::update ? 16 : kind == SyncKind::insert ? 4 : 8;
        if ((type & 1) != 0 && (type & 2) != 0 && (type & bit) != 0) {
          found.push_back(fmt::format("{} (BEFORE {})", row[1], event));
        }
      }
    }
    return found;
  };
  std::optional<AppError> left;
  if (applied) {
    const RowsRead after = [&](const std::string& sql, const std::vector<ParamValue>& params) {
      return side_rows(side, kept.target.database, sql, params);
    };
    auto orphaned = kept_from_cascades(after, kept, kinds, counts, target_ref.name);
    if (!orphaned) {
      left = AppError::server(fmt::format("{}, but looking for rows its deletes left referring to no row failed: {}",
                                          changes_stay(counts, target_ref.name), orphaned.error().message));
    } else {
      left = std::move(*orphaned);
    }
    close_side(side);
    const std::vector<std::string> rules = rules_on(
        [&](char event) {
          return (event == '2' && counts.updated > 0) || (event == '3' && counts.inserted > 0) ||
                 (event == '4' && counts.deleted > 0);
        },
        false);
    if (!left) left = unequal_after_apply(compare_again(state, kept, job), kinds, counts, target_ref.name, rules);
  }
  finish.completed(applied.has_value());
  close_side(side);
  state.forget_structures_of(kept.target.connection_id);
  if (left) return std::unexpected(std::move(*left));
  if (!applied) {
    // A cancel that came as the COMMIT went unanswered says what the server
    // showed of it, unless that was the rollback the cancel asked for.
    const bool fate_told = applied.error().message.starts_with(kCancelAtCommitWords) &&
                           applied.error().message.find(kNothingOfTheBatchSaved) == std::string::npos;
    const bool left_open = applied.error().message.find(kTransactionMayStayOpen) != std::string::npos;
    AppError failed = job.cancel->load() && !fate_told
                          ? cancelled_error()
                          : name_failed_value(sync, kinds, mask_echoed_values(std::move(applied.error()), last_values));
    // A cancel that reached neither the statement nor the server apart.
    if (job.cancel->load() && !fate_told && left_open) {
      failed.message += fmt::format(
          " The target did not answer the stop: nothing was changed, but {}. Compare again once it has ended.",
          kTransactionMayStayOpen);
    }
    if (is_data_error(failed)) failed.kind = ErrorKind::invalid_input;
    // The rows the look read were one snapshot; a row written since that a
    // delete's cascade reached stopped the apply (PostgreSQL).
    if (rechecked && failed.code == "40001" && !job.cancel->load()) {
      failed.detail = failed.detail ? failed.message + " " + *failed.detail : failed.message;
      failed.message =
          reached_again
              ? fmt::format("Another session wrote rows that the apply's deletes from {} or their cascades reach while "
                            "the apply ran, so the apply stopped. Nothing was changed. A new compare shows them.",
                            target_name)
              : fmt::format("Another session wrote rows of {} that the apply writes while the apply ran, so the apply "
                            "stopped. Nothing was changed. A new compare shows them.",
                            target_name);
      failed.kind = ErrorKind::invalid_input;
    }
    // A rule that takes the write matches fewer rows than were sent, and
    // one writing another table meets that table's checks: the rule is
    // known from the compare, so the words name it, not another writer.
    // The refused statement is of the row found, or of a kind sent; of
    // the only one that has such rules where several were sent.
    std::optional<SyncKind> failed_kind = unmatched_kind;
    if (!failed_kind) {
      for (const SyncKind kind : sent_kinds) {
        const auto of_kind = [&](char event) { return event == event_of(kind); };
        if (rules_on(of_kind, false).empty() && skipping_triggers(kind).empty()) continue;
        if (failed_kind) {
          failed_kind.reset();
          break;
        }
        failed_kind = kind;
      }
    }
    if (failed_kind && !job.cancel->load()) {
      const auto on_failed = [&](char event) { return event == event_of(*failed_kind); };
      const char* const statement = *failed_kind == SyncKind::update   ? "update"
                                    : *failed_kind == SyncKind::insert ? "insert"
                                                                       : "delete";
      static const std::regex counted_words(R"(^Expected to change (\d+) row\(s\) but (\d+) matched\.)");
      std::smatch counted;
      if (std::regex_search(failed.message, counted, counted_words)) {
        const std::vector<std::string> rules = rules_on(on_failed, true);
        const auto rows_of = [](const std::string& n) { return n == "1" ? n + " row" : n + " rows"; };
        if (!rules.empty()) {
          failed.message = fmt::format(
              "The apply's {} of {} of {} matched {}: the target's {} {} on {} {} the write, and what a rule writes "
              "is not counted as the apply's rows.{}",
              statement, rows_of(counted[1].str()), target_name, rows_of(counted[2].str()),
              rules.size() == 1 ? "rule" : "rules", fmt::join(rules, ", "), target_name,
              rules.size() == 1 ? "takes" : "take", unmatched);
          unmatched.clear();
        } else if (const std::vector<std::string> triggers = skipping_triggers(*failed_kind); !triggers.empty()) {
          failed.message = fmt::format(
              "The apply's {} of {} of {} matched {}: the target's {} {} on {} {} before each row's {} and can "
              "skip it ({}), or someone else changed or deleted the row since the compare.{}",
              statement, rows_of(counted[1].str()), target_name, rows_of(counted[2].str()),
              triggers.size() == 1 ? "trigger" : "triggers", fmt::join(triggers, ", "), target_name,
              triggers.size() == 1 ? "runs" : "run", statement,
              kept.dialect->flavor() == Flavor::sqlite ? "as RAISE(IGNORE) does"
                                                       : "as a BEFORE trigger whose function returns no row does",
              unmatched);
          unmatched.clear();
        }
      } else if (failed.kind == ErrorKind::constraint || failed.kind == ErrorKind::invalid_input) {
        static const std::regex relation_words(R"re(relation "([^"]+)")re");
        std::smatch relation;
        const std::vector<std::string> rules = rules_on(on_failed, false);
        if (!rules.empty() && std::regex_search(failed.message, relation, relation_words) &&
            relation[1].str() != target_ref.name) {
          failed.message = fmt::format("{} The row was written into {} by the target's {} {} on {}, not by the "
                                       "apply's own statement.",
                                       failed.message.ends_with('.') ? failed.message : failed.message + ".",
                                       relation[1].str(), rules.size() == 1 ? "rule" : "rules",
                                       fmt::join(rules, ", "), target_name);
        }
      }
    }
    if (!unmatched.empty() && failed.message.starts_with("Expected to change ")) failed.message += unmatched;
    const std::uint64_t changed = written[0] + written[1] + written[2];
    if (failed.kind == ErrorKind::timeout && timeout_secs > 0 && !job.cancel->load()) {
      // The engine's words say only that a statement ended; the user asked
      // for the changes to one table. A target that stopped answering (every
      // link to it silent) heard neither the stop nor the close: its
      // transaction stays until the server notices, unless the engine ended
      // its session from a new connection and said how it stood.
      const bool unheard = failed.message.starts_with("The server did not answer");
      const bool rolled_back = failed.message.find(kNothingOfTheBatchSaved) != std::string::npos;
      const bool saved = failed.message.find("The changes were saved on the server") != std::string::npos;
      // Looked for from a new connection, the session was already gone:
      // nothing of it stays open, though whether its COMMIT went through
      // is not known.
      const bool gone =
          failed.message.find("Its session had already ended on the server") != std::string::npos;
      // The engine's detail may be its message's first sentence again.
      if (!failed.detail) {
        failed.detail = failed.message;
      } else if (failed.message != "The connection to the server was lost." &&
                 failed.message.find(*failed.detail) == std::string::npos) {
        failed.detail = failed.message + " " + *failed.detail;
      }
      failed.message =
          unheard && !kept_by
              ? fmt::format(
                    "A change to {} did not end within the statement timeout of {} s; the "
                    "connection to the "
                    "target was closed.{}",
                    target_name, timeout_secs,
                    rolled_back ? " Its session was then ended on the server: nothing was changed."
                    : saved
                        ? " Its session was then ended on the server, and its changes were saved."
                    : gone ? " Its session had already ended on the server, so nothing of it stays "
                             "open there; "
                             "its changes may have been saved, or rolled back. Compare again to "
                             "see what is "
                             "left to change."
                           : " The target did not answer: its transaction may stay open on the "
                             "server, "
                             "with its locks, until the server notices the link is gone, and what "
                             "of it "
                             "was saved is known only then. Compare again once it has ended.")
              : fmt::format(
                    "A change to {} did not end within the statement timeout of {} s and was "
                    "stopped.{}",
                    target_name, timeout_secs,
                    kept_by ? (changed > 0 ? ""
                                           : " The stopped statement may have been saved; compare "
                                             "again to see.")
                            : " Nothing was changed.");
    }
    // A link lost under the apply (reset, or the server gone): the
    // engine's words say only that. The server ends the session's
    // transaction with its connection, rolling back what was not committed;
    // the code stays the lost connection's, whose next step is Reconnect.
    const bool lost =
        failed.kind == ErrorKind::network && is_connection_lost(failed) && !job.cancel->load();
    if (lost) {
      // Where the lost connection was told as such on the way up, the
      // engine's own words went to the detail.
      const std::string engine_words = failed.message + " " + failed.detail.value_or("");
      // The engine's words, which say what it saw on the server, go on in
      // the detail, before the driver's own.
      if (!failed.detail) {
        failed.detail = failed.message;
      } else if (failed.message != "The connection to the server was lost." &&
                 failed.message.find(*failed.detail) == std::string::npos) {
        failed.detail = failed.message + " " + *failed.detail;
      }
      // A table that cannot roll back keeps what ran; the words below name it.
      const bool kept_some = kept_by && (changed > 0 || running);
      // The engine looked at the session from a new connection: a link
      // closed on this side only leaves it on the server, which may not
      // hear the close, with the transaction and its locks.
      const auto engine_said = [&](std::string_view words) {
        return engine_words.find(words) != std::string::npos;
      };
      const bool ended_apart =
          engine_said("Its session was then ended on the server, which rolled the changes back") ||
          engine_said("Its session is being ended on the server, which rolls the changes back");
      const bool may_stay_open = engine_said(kTransactionMayStayOpen);
      const bool saved_apart =
          engine_said("The changes were saved on the server; its session was then ended there.");
      failed.message =
          ended_apart && !kept_some ? fmt::format(
                                          "The connection to the target was lost while the apply "
                                          "changed {}, before its changes "
                                          "were committed. Its session was then ended on the "
                                          "server, which rolled them back: {}. "
                                          "Compare again to see what is left to change.",
                                          target_name, kNothingOfTheBatchSaved)
          : may_stay_open && !kept_some
              ? fmt::format(
                    "The connection to the target was lost while the apply changed {}, before its "
                    "changes "
                    "were committed: {}, but its transaction may stay open on the server, with its "
                    "locks, "
                    "until the server notices the link is gone. Compare again once it has ended.",
                    target_name, kNothingOfTheBatchSaved)
          : saved_apart && !kept_some
              ? fmt::format(
                    "The connection to the target was lost while the changes to {} were committed: "
                    "the "
                    "server saved them, and its session was then ended there.",
                    target_name)
          : all_ran && !kept_some
              ? fmt::format(
                    "The connection to the target was lost while the changes to {} were committed: "
                    "whether the server saved them is not known. Compare again to see what is left "
                    "to change.",
                    target_name)
          : kept_some
              ? fmt::format("The connection to the target was lost while the apply changed {}.",
                            target_name)
              : fmt::format(
                    "The connection to the target was lost while the apply changed {}, before its "
                    "changes were committed: {}, since the server rolls back the transaction of a "
                    "connection that is gone. Compare again to see what is left to change.",
                    target_name, kNothingOfTheBatchSaved);
    }
    // A refusal rolls the whole apply back where the table can: the
    // engine's words say only what the statement met.
    const bool refused = failed.kind == ErrorKind::constraint || failed.kind == ErrorKind::invalid_input ||
                         failed.kind == ErrorKind::server || failed.kind == ErrorKind::syntax ||
                         failed.kind == ErrorKind::permission || failed.kind == ErrorKind::not_found ||
                         failed.kind == ErrorKind::unsupported;
    // An SQLite file's apply is one transaction its session rolls back;
    // libSQL's and D1's batches are the services' own.
    const bool rolls_back = flavor == Flavor::postgres || flavor == Flavor::mysql ||
                             (flavor == Flavor::sqlite && side.connection.config.engine == EngineKind::sqlite);
    if (!kept_by && refused && rolls_back && failed.message.find("Nothing was changed.") == std::string::npos) {
      if (!failed.message.empty() && std::string_view(".!?").find(failed.message.back()) == std::string_view::npos) {
        failed.message += '.';
      }
      failed.message += " Nothing was changed.";
    }
    // A statement the cancel stopped in flight may have been saved, the
    // first one too.
    if (kept_by && (changed > 0 || (running && (failed.kind == ErrorKind::cancelled || lost)))) {
      // The refused statement saved nothing; those before it did.
      drop_nothing_saved(failed.message);
      if (!failed.message.empty() && std::string_view(".!?").find(failed.message.back()) == std::string_view::npos) {
        failed.message += '.';
      }
      // A statement stopped while it ran (its answer never came) may have
      // been saved all the same; a refused one saved nothing.
      std::string in_flight;
      if (running &&
          (failed.kind == ErrorKind::timeout || failed.kind == ErrorKind::cancelled || lost)) {
        constexpr std::string_view kKindWords[] = {"insert", "update", "delete"};
        in_flight = fmt::format(", and the {} of {} {} in flight when {} may have been saved too",
                                kKindWords[static_cast<std::size_t>(running->first)],
                                running->second, running->second == 1 ? "row" : "rows",
                                lost ? "the connection was lost" : "it was stopped");
      }
      failed.message += fmt::format(
          " {}, which cannot roll back: the changes made before this stay in it ({} inserted, {} updated, {} "
          "deleted){}. Compare again to see what is left to change.",
          *kept_by, written[static_cast<std::size_t>(SyncKind::insert)],
          written[static_cast<std::size_t>(SyncKind::update)], written[static_cast<std::size_t>(SyncKind::remove)],
          in_flight);
      if (!parked.empty()) {
        constexpr std::size_t kShown = 5;
        std::vector<std::string> shown;
        for (const std::vector<std::string>& key : parked) {
          if (shown.size() == kShown) break;
          shown.push_back(fmt::format("({})", fmt::join(key, ", ")));
        }
        failed.message += fmt::format(
            " {} {} set aside first, on NULL or a value no row held, so that rows could swap their unique values, "
            "{} not updated and still {} that value in place of {} own: {}{}.",
            parked.size(), parked.size() == 1 ? "row was" : "rows were", parked.size() == 1 ? "was" : "were",
            parked.size() == 1 ? "holds" : "hold", parked.size() == 1 ? "its" : "their", fmt::join(shown, ", "),
            parked.size() > kShown ? fmt::format(" and {} more", parked.size() - kShown) : "");
      }
    }
    return std::unexpected(std::move(failed));
  }
  return json::RawJson{write_apply_outcome_json(Guarded<ApplyResult>::done(counts))};
}

Result<void> data_compare_discard(CompareRegistry& compares, const std::string& compare_id) {
  compares.remove(compare_id);
  return {};
}

Result<json::RawJson> data_compare_save(AppState& state, CompareRegistry& compares,
                                        const std::string& compare_id, const SyncKinds& kinds,
                                        const std::string& path,
                                        const std::optional<bool>& replace) {
  // The path is checked before the registry is asked.
  if (path.empty() || path.front() != '/') {
    return std::unexpected(AppError::invalid_input("Choose a file with the file dialog."));
  }
  auto entry = compares.get(compare_id);
  if (!entry) return std::unexpected(std::move(entry.error()));
  // The compare's own databases: its sessions have closed, but a script
  // written over either leaves the compare without the rows it is about.
  GuardedFiles compared;
  for (const auto& [side, table] : {std::pair{"source", &(*entry)->source}, std::pair{"target", &(*entry)->target}}) {
    if (auto file = connection_database_file(state, table->connection_id)) {
      compared.named_database_files.push_back({std::move(*file), fmt::format("the compare's {} database", side)});
    }
  }
  CV_TRY(check_unguarded_target(path, compared));
  CV_TRY(check_write_target(state, path, replace.value_or(false)));
  if (auto st = check_user_target_folder(path); !st) return std::unexpected(std::move(st.error()));
  CV_QUERY_ASSIGN(target, hold_write_target(state, path, replace.value_or(false)));
  CV_TRY(check_unguarded_target(target.file(), compared));
  // A running job as an export is: closing asks about it and stops it, and
  // its record lets the next start remove a partial file a kill left.
  const std::string job_id = "script-" + new_session_id();
  CV_QUERY_ASSIGN(job, state.transfers().register_transfer(
                           job_id, fmt::format("A save of the sync script to {}", std::filesystem::path(path).filename().string()),
                           "no part of its file is kept", "script"));
  // The held file, whose folder the partial file is made in, as an export's.
  state.transfers().note_target(job_id, target.file());
  auto count = write_script_file(**entry, kinds, target, job);
  state.transfers().finish_transfer(job_id, count.has_value());
  // A page loaded while it ran shows the job, and learns here how it ended.
  const std::string reply = count ? json::to_json(*count) : handler_failure(count.error()).json;
  std::string ended;
  json::Writer w(ended);
  w.begin_object();
  w.field("job_id", job_id);
  w.field("ok", count.has_value());
  w.key("reply");
  w.raw(reply);
  w.end_object();
  state.emit("transfer-ended", std::move(ended));
  if (!count) return std::unexpected(std::move(count.error()));
  return json::RawJson{reply};
}

Result<json::RawJson> data_compare_sql(CompareRegistry& compares, const std::string& compare_id,
                                       const SyncKinds& kinds) {
  auto entry = compares.get(compare_id);
  if (!entry) return std::unexpected(std::move(entry.error()));
  const SyncTarget sync = sync_target(**entry);
  SyncStatementStream stream(sync, kinds, true);
  CV_QUERY_ASSIGN(text, sync_script_text(stream, script_header(**entry, kinds), kScriptLimit));
  if (!text) return json::RawJson{"null"};
  // MariaDB's script sets its session back after the COMMIT.
  const std::string commit = fmt::format("{};\n", (*entry)->dialect->commit_statement());
  if (const std::size_t at = text->rfind(commit); at != std::string::npos && (at == 0 || (*text)[at - 1] == '\n')) {
    text->insert(at, sequences_script(**entry, kinds));
  }
  return json::RawJson{json::to_json(*text)};
}

}  // namespace cv::app
