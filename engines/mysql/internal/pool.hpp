// A pool of connections opened on first demand, at most `max_size` at a
// time. A connection handed back is reset (server session state cleared,
// open transaction rolled back, setup statements run again) before anyone
// else gets it; one idle for 60 seconds is closed (checked at most every 30
// seconds, whenever the pool is used). The pool starts no thread; a
// connection taken with a wait limit is watched by one of its own.
//
// Thread-safe: any number of threads may take and give back connections;
// a caller that finds every connection in use waits for one.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/error.hpp"
#include "engines/mysql/internal/client.hpp"

namespace cv::mysql {

class Pool;

class Alarm;

// A connection taken from a pool; goes back when destroyed.
class PooledConnection {
 public:
  PooledConnection(PooledConnection&& other) noexcept = default;
  PooledConnection& operator=(PooledConnection&& other) noexcept;
  ~PooledConnection();

  Connection& operator*() const { return *connection_; }
  Connection* operator->() const { return connection_.get(); }

  // Closes the connection (the protocol's quit) instead of handing it back.
  void discard();
  // From now on, a wait on the server that sees no progressed() for
  // `limit`, and no byte from the server either, gives the connection up:
  // the call under way fails with `error` (and so does every later one),
  // and the connection is not handed out again. A reply that trickles in
  // is slow, not silent: other bounds end it.
  // `still_working`, when given, is asked once the silence reaches the
  // limit: true (the server answers and still runs the statement) starts
  // the silence over.
  void limit_waits(std::chrono::milliseconds limit, AppError error, std::function<bool()> still_working = {});
  // The same, the failure made once the wait is given up, from how long the
  // server had been silent by then (neither a byte nor, when asked, a
  // statement still running): asking it and looking now and then add to
  // the limit.
  void limit_waits(std::chrono::milliseconds limit, std::function<AppError(std::chrono::seconds silent)> error_for,
                   std::function<bool()> still_working);
  // From now on a wait on the server is not limited: one the user asked to
  // wait as long as it takes.
  void lift_wait_limit();
  // From now on, whatever comes from the server, the call under way fails
  // with `error` at `at` (and so does every later one), and the connection
  // is not handed out again: a reply that trickles in is never silent.
  void end_by(std::chrono::steady_clock::time_point at, AppError error);
  // The same, the failure made as the moment comes, from the connection
  // (whether its reply still came by then).
  void end_by(std::chrono::steady_clock::time_point at,
              std::function<AppError(const Connection&)> error_for);
  // From now on no such moment ends the work (one set for a part of it).
  void lift_end();
  // The work under the limit moved on (a row, a statement).
  void progressed();
  // Readies the connection for its next user now, under the limits set,
  // rather than as it goes back, where nobody hears how that ended. Fails
  // only when a limit cut the reset off (a reply that trickles in, a
  // silent server): the work it ends is over its time too. A connection
  // not readied is not handed out again.
  Result<void> ready_for_reuse();

 private:
  friend class Pool;
  PooledConnection(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> connection)
      : pool_(std::move(pool)), connection_(std::move(connection)) {}
  void give_back();
  bool given_up() const;

  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Connection> connection_;
  std::shared_ptr<Alarm> watch_;  // stopped before the connection goes
  std::shared_ptr<Alarm> deadline_;  // the same
  // How ready_for_reuse() ended (none: not called).
  std::optional<bool> readied_;
  // When progressed() was last called (steady-clock nanoseconds; 0: not
  // since limit_waits), which the watch looks at.
  std::shared_ptr<std::atomic<std::uint64_t>> steps_;
  // Set as a wait limit gives the connection up.
  std::shared_ptr<std::atomic<bool>> silenced_ = std::make_shared<std::atomic<bool>>(false);
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  using Clock = std::chrono::steady_clock;
  // Opens a connection; one asked for by a moment ends by then. One that
  // fails sets `still_heard` where it was given up while the server's bytes
  // still came (its close reaches the server, which ends what it signed in).
  using Opener = std::function<Result<std::unique_ptr<Connection>>(
      std::optional<Clock::time_point> by, bool& still_heard)>;
  // The words of an opening that failed while no connection was seen ended
  // by the server since the last one opened: the server was there then,
  // so it is not the lost server.
  using OpenFailure = std::function<AppError(AppError)>;

  // `max_size` 0 is read as 1. `server_ended`, when given, is shared with
  // whatever else sees the server's connections (another pool, a session's
  // own connection): set when one was found ended by the server, cleared
  // when a connection opens.
  static std::shared_ptr<Pool> make(Opener opener, std::size_t max_size, OpenFailure open_failure = {},
                                    std::shared_ptr<std::atomic<bool>> server_ended = nullptr);

  // A connection: an idle one, a new one, or (all in use) the next one
  // given back. Fails with the opener's error, or once disconnected.
  Result<PooledConnection> acquire();
  // The same, by `by` at the latest: a wait for another's connection and
  // the opening of a new one both end then, the wait with `late`.
  Result<PooledConnection> acquire(std::optional<Clock::time_point> by, const AppError& late);
  // The same for a question that must reach the server (a kill): an idle
  // connection whose socket has received nothing for `trusted_quiet` may
  // sit on a link gone dead, which would swallow the question, so it is
  // closed and another taken or opened. The server ids of those closed are
  // added to `dropped`: the server may keep them until told.
  Result<PooledConnection> acquire_live(Clock::time_point by, const AppError& late,
                                        std::chrono::milliseconds trusted_quiet,
                                        std::vector<std::uint32_t>* dropped = nullptr);
  // Closes the idle connections and refuses later acquires; connections
  // in use are closed when they come back.
  void disconnect();

  // Idle connections right now.
  std::size_t idle_count() const;
  // The server's ids of the connections idle and in use now, and of the
  // last ones let go after a wait limit gave them up: over a link gone dead
  // the server keeps those until told, and whoever ends the session's work
  // there ends them too.
  std::vector<std::uint32_t> connection_ids() const;
  // Connections begun that never told their id: still opening, or failed
  // on the way where the server may have signed them in (not those given
  // up over a link that still carried the server's bytes).
  std::size_t unconfirmed() const;

  // Test hook: the clock that idle times are measured with.
  void TEST_set_clock(std::function<Clock::time_point()> now);

 private:
  friend class PooledConnection;
  Pool(Opener opener, std::size_t max_size, OpenFailure open_failure,
       std::shared_ptr<std::atomic<bool>> server_ended);
  // `watch` and `deadline` (either may be null) bound the reset and are
  // stopped before anyone else can take the connection; `readied`, the
  // reset already made and how it ended.
  void give_back(std::unique_ptr<Connection> connection, std::shared_ptr<Alarm> watch = nullptr,
                 std::shared_ptr<Alarm> deadline = nullptr,
                 std::optional<bool> readied = std::nullopt,
                 std::shared_ptr<std::atomic<bool>> silenced = nullptr);
  // `lost`: a wait limit gave the connection up, which the server may keep.
  void forget_one(std::optional<std::uint32_t> id = std::nullopt, bool lost = false);
  // Notes `connection` as handed out, and `id` as handed back (under the
  // lock).
  void note_taken(const Connection& connection);
  void let_go(std::uint32_t id, bool lost);
  // Moves the connections idle for too long into `closing` (under the lock).
  void expire_idle(std::vector<std::unique_ptr<Connection>>& closing);

  struct Idle {
    std::unique_ptr<Connection> connection;
    Clock::time_point since;
  };

  const Opener opener_;
  const std::size_t max_size_;
  const OpenFailure open_failure_;
  // A connection was found ended by the server (a restart, a stop) and
  // none has opened since.
  const std::shared_ptr<std::atomic<bool>> server_ended_;

  // State below is guarded by mutex_.
  mutable std::mutex mutex_;
  std::condition_variable available_;
  std::vector<Idle> idle_;
  std::size_t in_use_ = 0;  // taken, or being opened
  std::size_t opening_ = 0;
  std::size_t unheard_ = 0;  // failed as they opened, perhaps signed in
  std::vector<std::uint32_t> taken_ids_;  // of those taken
  std::deque<std::uint32_t> lost_ids_;
  bool closed_ = false;
  Clock::time_point last_check_;
  std::function<Clock::time_point()> now_;
};

}  // namespace cv::mysql
