// A batch of edits whose connection is still being opened ends at once on
// its own cancel: the grid's Save (the editor's cancel), an import's batch
// and a compare's checked apply (their job's cancel). The link to the
// server takes the connect and then either brings no greeting back or
// stalls once the client signs in; the connect time-out is far off.
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/engine/job_scope.hpp"
#include "core/testing/latency_proxy.hpp"
#include "engines/mysql/mariadb_test_env.hpp"
#include "engines/mysql/session.hpp"

namespace cv::mysql {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Far past the cancel's bound: a cancel that waits for the connect shows.
constexpr std::uint32_t kConnectTimeoutSecs = 15;
constexpr auto kCancelBound = 2s;

enum class Stall : std::uint8_t { no_greeting, at_sign_in };

struct LinkCase {
  const char* name;
  Stall stall;
};

constexpr LinkCase kLinks[] = {
    {"a server that takes the connect and never greets", Stall::no_greeting},
    {"a link that stalls as the client signs in", Stall::at_sign_in},
};

struct PathCase {
  const char* name;
  // Runs under a job of its own, which its cancel names; else the editor's
  // and the grid's cancel (kNoJob) reaches it.
  bool job;
  // The compare's apply reads its rows again first, in the batch.
  bool checked;
};

constexpr PathCase kPaths[] = {
    {"a grid save", false, false},
    {"an import's batch", true, false},
    {"a compare's checked apply", true, true},
};

struct Ended {
  Result<void> outcome;
  Clock::duration after_cancel;
};

// One batch on a new session through its own proxy, cancelled once its
// connection waits on the stalled link: none when it never got there.
std::optional<Ended> cancel_while_connecting(const testing::MariaDbEnv& env, const LinkCase& link,
                                             const PathCase& path) {
  cv::testing::LatencyProxy proxy(env.host, env.port, 0ms);
  ConnectRequest request = testing::mariadb_request(env);
  request.config.host = "127.0.0.1";
  request.config.port = proxy.port();
  request.config.connect_timeout_secs = kConnectTimeoutSecs;
  auto opened = MySqlSession::open(request);
  if (!opened) {
    ADD_FAILURE() << opened.error().message;
    return std::nullopt;
  }
  std::shared_ptr<MySqlSession> session = std::move(*opened);
  const std::size_t links_before = proxy.openings().size();
  if (link.stall == Stall::no_greeting) {
    proxy.stall();
  } else {
    // The handshake answer names the user: it is held, as is all after it.
    proxy.stall_all_when_sent(env.user);
  }
  const JobId job = path.job ? new_job_id() : kNoJob;
  bool checked = false;
  auto call = std::async(std::launch::async, [&]() -> Result<void> {
    const JobScope scope(job);
    const PlannedSource source = planned_source({PlannedStatement{"DO 1", {}, std::nullopt}});
    if (!path.checked) return session->apply_changes_within("", source, 30);
    const EngineSession::BatchCheck check =
        [&](const EngineSession::BatchRead& read) -> Result<void> {
      checked = true;
      auto rows = read("SELECT 1", {});
      if (!rows) return std::unexpected(std::move(rows.error()));
      return {};
    };
    return session->apply_changes_checked("", check, source, 30);
  });
  // The batch's connection is on the link, and waits there.
  const auto reached = [&] {
    const std::vector<std::string> links = proxy.openings();
    if (links.size() <= links_before) return false;
    return link.stall == Stall::no_greeting || links.back().find(env.user) != std::string::npos;
  };
  for (const auto until = Clock::now() + 10s; !reached() && Clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(200ms);
  if (!reached() || call.wait_for(0ms) == std::future_status::ready) {
    ADD_FAILURE() << "the batch did not wait on its connection";
    call.wait();
    (void)session->close();
    return std::nullopt;
  }
  const auto cancelled_at = Clock::now();
  EXPECT_TRUE(session->cancel_for(job));
  EXPECT_LT(Clock::now() - cancelled_at, 300ms) << "the cancel waited on the link";
  const bool ended =
      call.wait_for(std::chrono::seconds(kConnectTimeoutSecs + 10)) == std::future_status::ready;
  const Clock::duration after_cancel = Clock::now() - cancelled_at;
  if (!ended) {
    ADD_FAILURE() << "the batch never ended";
    return std::nullopt;
  }
  EXPECT_FALSE(checked) << "the check ran without a connection";
  (void)session->close();
  return Ended{call.get(), after_cancel};
}

TEST(BatchConnectCancel, ACancelEndsABatchWhoseConnectionIsOpeningAtOnce) {
  CV_REQUIRE_MARIADB(env);
  for (const LinkCase& link : kLinks) {
    for (const PathCase& path : kPaths) {
      SCOPED_TRACE(std::string(path.name) + " over " + link.name);
      // The best of a few runs: a loaded machine may hold one up.
      std::optional<Ended> best;
      for (int run = 0; run < 3 && (!best || best->after_cancel >= kCancelBound); ++run) {
        std::optional<Ended> ended = cancel_while_connecting(*env, link, path);
        if (!ended) return;
        if (!best || ended->after_cancel < best->after_cancel) best = std::move(ended);
      }
      EXPECT_LT(best->after_cancel, kCancelBound)
          << "ended "
          << std::chrono::duration_cast<std::chrono::milliseconds>(best->after_cancel).count()
          << " ms after the cancel";
      ASSERT_FALSE(best->outcome);
      EXPECT_EQ(best->outcome.error().kind, ErrorKind::cancelled) << best->outcome.error().message;
      EXPECT_EQ(best->outcome.error().message, "The changes were cancelled; nothing was saved.");
    }
  }
}

}  // namespace
}  // namespace cv::mysql
