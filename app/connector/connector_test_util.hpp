// Test doubles for the connector and the connection commands: a secret
// store that records every call and fails on request, a clock whose sleeps
// return at once and are recorded, an engine factory scripted by the test,
// and an application state over them on a store in a temporary folder.
// Header-only; only tests include it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/command_adapter.hpp"
#include "app/compare/compare_registry.hpp"
#include "app/dispatcher.hpp"
#include "app/state/app_state.hpp"
#include "app/state/state_test_util.hpp"
#include "app/sync/folder_sync.hpp"
#include "core/engine/engine.hpp"
#include "core/json/value.hpp"
#include "ssh/host_key_store.hpp"
#include "store/local_store.hpp"
#include "store/secret_store.hpp"

namespace cv::app::testing {

// Forwards to an in-memory store and records each call as "get NAME",
// "set NAME" or "remove NAME"; the call named by `fail_on` fails with the
// keychain error instead.
class RecordingSecretStore final : public store::SecretStore {
 public:
  Result<std::optional<std::string>> get(std::string_view name) override {
    if (auto failure = record("get", name)) return std::unexpected(*failure);
    return inner_.get(name);
  }
  Result<void> set(std::string_view name, std::string_view value) override {
    if (auto failure = record("set", name)) return std::unexpected(*failure);
    return inner_.set(name, value);
  }
  Result<void> remove(std::string_view name) override {
    if (auto failure = record("remove", name)) return std::unexpected(*failure);
    return inner_.remove(name);
  }
  store::SecretStoreStatus status() override { return inner_.status(); }

  // Seeds an entry without recording a call.
  void seed(const std::string& name, const std::string& value) {
    ASSERT_TRUE(inner_.set(name, value).has_value());
  }
  std::optional<std::string> peek(const std::string& name) {
    auto value = inner_.get(name);
    return value ? *value : std::nullopt;
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void clear_calls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }
  void fail_on(std::string call) {
    std::lock_guard lock(mutex_);
    fail_on_ = std::move(call);
  }

 private:
  std::optional<AppError> record(std::string_view op, std::string_view name) {
    std::lock_guard lock(mutex_);
    std::string call = std::string(op) + " " + std::string(name);
    calls_.push_back(call);
    if (fail_on_ && *fail_on_ == call) return store::keychain_error("the keyring is locked");
    return std::nullopt;
  }

  store::MemorySecretStore inner_;
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::optional<std::string> fail_on_;
};

// Steady time that moves only by sleeping; each sleep returns at once and is
// recorded with its length.
class RecordingClock final : public Clock {
 public:
  std::int64_t wall_ms() const override { return 1'700'000'000'000; }
  SteadyTime steady_now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  bool sleep_until(SteadyTime deadline, std::stop_token) override {
    std::lock_guard lock(mutex_);
    sleeps_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now_));
    if (deadline > now_) now_ = deadline;
    return true;
  }
  std::vector<std::chrono::milliseconds> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  mutable std::mutex mutex_;
  SteadyTime now_{};
  std::vector<std::chrono::milliseconds> sleeps_;
};

// A factory whose connect runs the test's function, counting the calls and
// keeping each request.
class ScriptedFactory final : public EngineFactory {
 public:
  using Connect = std::function<Result<std::shared_ptr<EngineSession>>(const ConnectRequest&)>;

  ScriptedFactory(EngineKind kind, Connect connect) : kind_(kind), connect_(std::move(connect)) {}

  EngineKind kind() const override { return kind_; }
  Capabilities capabilities() const override { return capabilities_for(kind_); }
  Result<ServerInfo> test_connection(const ConnectRequest&) const override {
    return std::unexpected(AppError::internal("not used"));
  }
  Result<std::shared_ptr<EngineSession>> connect(const ConnectRequest& request) const override {
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    return connect_(request);
  }
  std::vector<ConnectRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  EngineKind kind_;
  Connect connect_;
  mutable std::mutex mutex_;
  mutable std::vector<ConnectRequest> requests_;
};

// A registry with the built-in factories plus `extra` in place of theirs.
inline EngineRegistry registry_with(std::vector<std::shared_ptr<EngineFactory>> extra) {
  EngineRegistry::Factories factories;
  for (const EngineRegistryLine& line : engine_registry_lines()) {
    factories[static_cast<std::size_t>(line.kind)] = line.make ? line.make(line.kind) : nullptr;
  }
  for (auto& factory : extra) factories[static_cast<std::size_t>(factory->kind())] = factory;
  return EngineRegistry(std::move(factories));
}

// An application state on a store file in a temporary folder, a recording
// secret store, a host-key store whose only file is "known_hosts" in that
// folder, and a recording clock; commands are called as their tasks run
// them.
struct ConnectorFixture {
  explicit ConnectorFixture(std::optional<EngineRegistry> engines = std::nullopt) {
    auto opened = store::LocalStore::open((folder.path() / "data" / "corvalith.db").string());
    if (!opened) ADD_FAILURE() << opened.error().message;
    host_keys = std::make_shared<ssh::HostKeyStore>(folder.path() / "data" / "known_hosts",
                                                    std::nullopt);
    state = std::make_shared<AppState>(
        opened ? std::shared_ptr<store::LocalStore>(std::move(*opened)) : nullptr, secrets,
        host_keys, AppStateOptions{clock, nullptr, std::move(engines), std::nullopt});
    app = Application{state, std::make_shared<FolderSync>(), std::make_shared<CompareRegistry>()};
  }

  CommandOutcome call(std::string_view name, std::string_view args_json = "{}") {
    const CommandRow* row = find_command(name);
    if (row == nullptr) {
      ADD_FAILURE() << "no command " << name;
      return {};
    }
    return run_command(app, *row, name, args_json);
  }
  // The answer's JSON value; a rejection fails the test.
  json::Value ok(std::string_view name, std::string_view args_json = "{}") {
    CommandOutcome outcome = call(name, args_json);
    EXPECT_TRUE(outcome.ok) << name << ": " << outcome.json;
    auto value = json::parse(outcome.json);
    return value ? std::move(*value) : json::Value();
  }

  TempFolder folder;
  std::shared_ptr<RecordingSecretStore> secrets = std::make_shared<RecordingSecretStore>();
  std::shared_ptr<RecordingClock> clock = std::make_shared<RecordingClock>();
  std::shared_ptr<ssh::HostKeyStore> host_keys;
  std::shared_ptr<AppState> state;
  Application app;
};

}  // namespace cv::app::testing
