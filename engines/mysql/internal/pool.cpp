// The connection pool of a session.
#include "engines/mysql/internal/pool.hpp"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <utility>

#include "core/engine/engine.hpp"
#include "engines/mysql/errors.hpp"
#include "engines/mysql/internal/alarm.hpp"

namespace cv::mysql {
namespace {

constexpr auto kIdleLimit = std::chrono::seconds(60);
constexpr auto kCheckInterval = std::chrono::seconds(30);
constexpr std::size_t kLostKept = 32;

}  // namespace

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
  if (this != &other) {
    give_back();
    pool_ = std::move(other.pool_);
    connection_ = std::move(other.connection_);
    watch_ = std::move(other.watch_);
    deadline_ = std::move(other.deadline_);
    steps_ = std::move(other.steps_);
    silenced_ = std::move(other.silenced_);
    readied_ = std::exchange(other.readied_, std::nullopt);
  }
  return *this;
}

void PooledConnection::limit_waits(std::chrono::milliseconds limit, AppError error, std::function<bool()> still_working) {
  limit_waits(limit, [error = std::move(error)](std::chrono::seconds) { return error; }, std::move(still_working));
}

void PooledConnection::limit_waits(std::chrono::milliseconds limit,
                                   std::function<AppError(std::chrono::seconds silent)> error_for,
                                   std::function<bool()> still_working) {
  watch_.reset();
  steps_.reset();
  if (!connection_) return;
  Connection* connection = connection_.get();
  auto steps = std::make_shared<std::atomic<std::uint64_t>>(0);
  steps_ = steps;
  // Only the alarm's thread reads and writes `state` after this.
  struct Seen {
    std::optional<std::uint64_t> bytes;
    std::uint64_t steps = 0;
    Alarm::Clock::time_point since;
  };
  auto state = std::make_shared<Seen>(Seen{connection->bytes_received(), 0, Alarm::Clock::now()});
  // The alarm looks several times within the limit and keeps when the work
  // last moved: looked at once a limit, a silence that began just after a
  // look would last up to twice the limit before it is seen. A look is
  // cheap; a long limit is still looked at often, so that it ends close to
  // its time.
  const std::chrono::milliseconds look = std::clamp<std::chrono::milliseconds>(
      limit / 8, std::chrono::milliseconds(100),
      std::chrono::milliseconds(250));
  const auto moved_on = [connection, state, steps, limit, still_working = std::move(still_working)] {
    const Alarm::Clock::time_point now_at = Alarm::Clock::now();
    const std::optional<std::uint64_t> now = connection->bytes_received();
    const std::uint64_t stepped = steps->load(std::memory_order_relaxed);
    if (now && state->bytes && *now != *state->bytes) state->since = now_at;
    // A step is dated: the rows a stopped server sent before it stopped are
    // read after its last byte, and the silence begins with the last of them.
    if (stepped != state->steps) {
      state->since = std::max(state->since, Alarm::Clock::time_point(std::chrono::nanoseconds(stepped)));
    }
    state->bytes = now;
    state->steps = stepped;
    if (now_at - state->since < limit) return true;
    if (still_working && still_working()) {
      state->since = Alarm::Clock::now();
      return true;
    }
    return false;
  };
  // The fire runs on the alarm's thread, after its last look at `state`.
  watch_ = std::make_shared<Alarm>(
      look, moved_on, [connection, state, error_for = std::move(error_for), silenced = silenced_] {
        const auto silent =
            std::chrono::round<std::chrono::seconds>(Alarm::Clock::now() - state->since);
        silenced->store(true);
        connection->give_up(error_for(silent));
      });
}

void PooledConnection::lift_wait_limit() {
  watch_.reset();
  steps_.reset();
}

void PooledConnection::end_by(std::chrono::steady_clock::time_point at, AppError error) {
  end_by(at, [error = std::move(error)](const Connection&) { return error; });
}

void PooledConnection::end_by(std::chrono::steady_clock::time_point at,
                              std::function<AppError(const Connection&)> error_for) {
  deadline_.reset();
  if (!connection_) return;
  const auto left = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(at - Alarm::Clock::now()),
                             std::chrono::milliseconds(0));
  deadline_ = std::make_shared<Alarm>(
      left,
      [connection = connection_.get(), error_for = std::move(error_for), silenced = silenced_] {
        silenced->store(true);
        connection->give_up(error_for(*connection));
      });
}

void PooledConnection::lift_end() { deadline_.reset(); }

void PooledConnection::progressed() {
  if (!steps_) return;
  // Called for every row of an export: the coarse clock, the steady clock's
  // own a tick behind at most, as the alarm's postpone reads it.
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  steps_->store(static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000 + static_cast<std::uint64_t>(now.tv_nsec),
                std::memory_order_relaxed);
}

Result<void> PooledConnection::ready_for_reuse() {
  if (!connection_ || readied_) return {};
  Result<void> reset = connection_->reset();
  readied_ = reset.has_value();
  if (!reset && reset.error().kind == ErrorKind::timeout) return reset;
  return {};
}

PooledConnection::~PooledConnection() { give_back(); }

bool PooledConnection::given_up() const { return silenced_->load() && connection_->broken(); }

void PooledConnection::give_back() {
  // The reset waits on the server too: the watch and the call's deadline go
  // with the connection, so that a reset trickling in past the deadline
  // gives the connection up rather than hold the call.
  if (pool_ && connection_) {
    pool_->give_back(std::move(connection_), std::move(watch_), std::move(deadline_), readied_,
                     silenced_);
  }
  readied_.reset();
  deadline_.reset();
  watch_.reset();
  pool_.reset();
}

void PooledConnection::discard() {
  // The alarms are stopped first: one that gave the connection up has said so.
  deadline_.reset();
  watch_.reset();
  if (!pool_ || !connection_) return;
  const std::uint32_t id = connection_->connection_id();
  const bool lost = given_up();
  connection_->quit();
  connection_.reset();
  pool_->forget_one(id, lost);
  pool_.reset();
}

std::shared_ptr<Pool> Pool::make(Opener opener, std::size_t max_size, OpenFailure open_failure,
                                 std::shared_ptr<std::atomic<bool>> server_ended) {
  if (!server_ended) server_ended = std::make_shared<std::atomic<bool>>(false);
  return std::shared_ptr<Pool>(new Pool(std::move(opener), max_size, std::move(open_failure), std::move(server_ended)));
}

Pool::Pool(Opener opener, std::size_t max_size, OpenFailure open_failure,
           std::shared_ptr<std::atomic<bool>> server_ended)
    : opener_(std::move(opener)),
      max_size_(max_size == 0 ? 1 : max_size),
      open_failure_(std::move(open_failure)),
      server_ended_(std::move(server_ended)),
      last_check_(Clock::now()),
      now_([] { return Clock::now(); }) {}

void Pool::TEST_set_clock(std::function<Clock::time_point()> now) {
  std::lock_guard lock(mutex_);
  now_ = std::move(now);
  last_check_ = now_();
}

std::size_t Pool::idle_count() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

std::vector<std::uint32_t> Pool::connection_ids() const {
  std::lock_guard lock(mutex_);
  std::vector<std::uint32_t> ids(taken_ids_.begin(), taken_ids_.end());
  for (const Idle& idle : idle_) ids.push_back(idle.connection->connection_id());
  ids.insert(ids.end(), lost_ids_.begin(), lost_ids_.end());
  return ids;
}

std::size_t Pool::unconfirmed() const {
  std::lock_guard lock(mutex_);
  return opening_ + unheard_;
}

void Pool::note_taken(const Connection& connection) {
  taken_ids_.push_back(connection.connection_id());
}

void Pool::let_go(std::uint32_t id, bool lost) {
  if (const auto it = std::find(taken_ids_.begin(), taken_ids_.end(), id); it != taken_ids_.end()) {
    taken_ids_.erase(it);
  }
  if (!lost) return;
  lost_ids_.push_back(id);
  if (lost_ids_.size() > kLostKept) lost_ids_.pop_front();
}

void Pool::expire_idle(std::vector<std::unique_ptr<Connection>>& closing) {
  const Clock::time_point now = now_();
  if (now - last_check_ < kCheckInterval) return;
  last_check_ = now;
  for (auto it = idle_.begin(); it != idle_.end();) {
    if (now - it->since >= kIdleLimit) {
      closing.push_back(std::move(it->connection));
      it = idle_.erase(it);
    } else {
      ++it;
    }
  }
}

Result<PooledConnection> Pool::acquire() { return acquire(std::nullopt, AppError::timeout("")); }

Result<PooledConnection> Pool::acquire_live(Clock::time_point by, const AppError& late,
                                            std::chrono::milliseconds trusted_quiet,
                                            std::vector<std::uint32_t>* dropped) {
  // Each round takes another idle connection or, none left, a new one,
  // which has just heard from the server.
  while (true) {
    Result<PooledConnection> taken = acquire(by, late);
    if (!taken) return taken;
    // A socket whose counts cannot be read is taken as it is.
    const std::optional<std::chrono::milliseconds> quiet = (*taken)->quiet_for();
    if (!quiet || *quiet <= trusted_quiet) return taken;
    if (dropped != nullptr) dropped->push_back((*taken)->connection_id());
    taken->discard();
  }
}

Result<PooledConnection> Pool::acquire(std::optional<Clock::time_point> by, const AppError& late) {
  std::vector<std::unique_ptr<Connection>> closing;
  std::unique_lock lock(mutex_);
  expire_idle(closing);
  const auto ready = [&] { return closed_ || !idle_.empty() || in_use_ < max_size_; };
  if (!by) {
    available_.wait(lock, ready);
  } else if (!available_.wait_until(lock, *by, ready)) {
    return std::unexpected(late);
  }
  if (closed_) return std::unexpected(mysql_app_error(ClientFailure{0, "", "Pool was disconnected"}));
  while (!idle_.empty()) {
    // The most recently used connection is the least likely to have expired.
    std::unique_ptr<Connection> connection = std::move(idle_.back().connection);
    idle_.pop_back();
    // One the server ended meanwhile (a restart) would fail its first
    // statement; a new one takes its place.
    if (connection->ended_while_idle()) {
      server_ended_->store(true);
      closing.push_back(std::move(connection));
      continue;
    }
    ++in_use_;
    note_taken(*connection);
    lock.unlock();
    return PooledConnection(shared_from_this(), std::move(connection));
  }
  ++in_use_;
  ++opening_;
  lock.unlock();
  closing.clear();
  bool still_heard = false;
  Result<std::unique_ptr<Connection>> opened = opener_(by, still_heard);
  {
    std::lock_guard opened_lock(mutex_);
    --opening_;
    if (!opened && open_may_have_signed_in(opened.error()) && !still_heard) ++unheard_;
  }
  if (!opened) {
    forget_one();
    if (!server_ended_->load() && open_failure_) return std::unexpected(open_failure_(std::move(opened.error())));
    return std::unexpected(std::move(opened.error()));
  }
  server_ended_->store(false);
  {
    std::lock_guard taken(mutex_);
    note_taken(**opened);
  }
  return PooledConnection(shared_from_this(), std::move(*opened));
}

void Pool::give_back(std::unique_ptr<Connection> connection, std::shared_ptr<Alarm> watch,
                     std::shared_ptr<Alarm> deadline, std::optional<bool> readied,
                     std::shared_ptr<std::atomic<bool>> silenced) {
  bool keep = !connection->broken() && readied.value_or(true);
  {
    std::lock_guard lock(mutex_);
    keep = keep && !closed_;
  }
  if (keep && !readied && !connection->reset()) keep = false;
  watch.reset();
  deadline.reset();
  if (connection->broken()) keep = false;
  // The alarms are stopped: one that gave the connection up has said so.
  const bool lost = silenced && silenced->load() && connection->broken();
  std::vector<std::unique_ptr<Connection>> closing;
  {
    std::lock_guard lock(mutex_);
    --in_use_;
    let_go(connection->connection_id(), lost);
    if (keep && !closed_) {
      idle_.push_back(Idle{std::move(connection), now_()});
    }
    expire_idle(closing);
  }
  available_.notify_one();
  // `connection` (when not kept) and the expired ones close here, outside
  // the lock.
}

void Pool::forget_one(std::optional<std::uint32_t> id, bool lost) {
  {
    std::lock_guard lock(mutex_);
    --in_use_;
    if (id) let_go(*id, lost);
  }
  available_.notify_one();
}

void Pool::disconnect() {
  std::vector<Idle> closing;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    closing.swap(idle_);
  }
  available_.notify_all();
}

}  // namespace cv::mysql
