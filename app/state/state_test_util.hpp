// Test doubles for the application state: an engine session that answers
// nothing but can count, gate and report its close, a tunnel whose liveness
// a test flips, and an application state over a store in a temporary folder
// with a manual clock and a recording event sink.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/state/app_state.hpp"
#include "app/state/manual_clock.hpp"
#include "core/dialect/sql_dialect.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/session_test_util.hpp"
#include "store/local_store.hpp"
#include "store/secret_store.hpp"

namespace cv::app::testing {

// Answers internal "not used" to every operation but close, which counts
// down `closed` and, when `release` is set, first waits for it.
class FakeSession : public cv::testing::UnusedSession {
 public:
  FakeSession() : UnusedSession(Flavor::postgres) {}

  Result<void> cancel() override { return unused<void>(); }
  Result<void> close() override {
    if (release) release->wait();
    close_calls.fetch_add(1);
    if (closed) closed->count_down();
    return std::unexpected(AppError::network("close failed"));  // ignored by every caller
  }

  std::atomic<int> close_calls{0};
  // Shared with the test, so a close finishing on another thread never
  // touches a latch the test has already dropped.
  std::shared_ptr<std::latch> closed;
  std::shared_ptr<std::latch> release;
};

class FakeTunnel : public SessionTunnel {
 public:
  bool alive() const override { return alive_flag.load(); }
  std::atomic<bool> alive_flag{true};
};

// Records every event sent.
class EventLog {
 public:
  EventSink sink() {
    return [this](std::string_view event, std::string payload) {
      std::lock_guard lock(mutex_);
      events_.emplace_back(std::string(event), std::move(payload));
    };
  }
  std::vector<std::pair<std::string, std::string>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
};

// A fresh folder under the system's temporary folder, removed at the end.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "cv-app-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// An application state on a store file in a temporary folder, a manual
// clock and a recording event sink.
struct StateFixture {
  explicit StateFixture(std::optional<EngineRegistry> engines = std::nullopt) {
    auto opened = store::LocalStore::open((folder.path() / "corvalith.db").string());
    if (!opened) ADD_FAILURE() << opened.error().message;
    std::shared_ptr<store::LocalStore> local = opened ? std::move(*opened) : nullptr;
    state = std::make_shared<AppState>(std::move(local),
                                       std::make_shared<store::MemorySecretStore>(), nullptr,
                                       AppStateOptions{clock, events.sink(), std::move(engines), std::nullopt});
  }

  // Registers a new session over a fake engine session.
  std::shared_ptr<LiveSession> add(const std::string& id, std::uint32_t idle_minutes,
                                   std::shared_ptr<FakeSession> engine = nullptr,
                                   std::shared_ptr<SessionTunnel> tunnel = nullptr) {
    if (!engine) engine = std::make_shared<FakeSession>();
    auto live =
        new_live_session("conn-" + id, std::move(engine), std::move(tunnel), idle_minutes, *clock);
    state->insert_session(id, live);
    return live;
  }

  TempFolder folder;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  EventLog events;
  std::shared_ptr<AppState> state;
};

}  // namespace cv::app::testing
