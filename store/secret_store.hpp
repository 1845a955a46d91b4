// Named secrets (connection passwords, SSH hop secrets, AI provider keys,
// the sync passphrase) kept outside the store file. The application reaches
// them only through SecretStore: one SystemSecretStore on the desktop's
// Secret Service for the whole process, and a throwaway MemorySecretStore
// where secrets must not reach the system (an import of an export file).
// Every implementation may be called from many threads at once.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace cv::store {

// The next step every keychain failure suggests.
inline constexpr std::string_view kKeychainAction =
    "Check that the system keychain is unlocked and Corvalith may access it.";

// The backend names that status() answers.
inline constexpr std::string_view kSystemBackend = "Secret Service";
inline constexpr std::string_view kMemoryBackend = "In-memory (tests)";

// Entry names the application uses besides a connection id (its password).
inline constexpr std::string_view kProbeEntryName = "__corvalith_probe";
inline constexpr std::string_view kSyncPassphraseEntryName = "sync:passphrase";
// One per AI provider, in the order of the providers in the settings.
inline constexpr std::array<std::string_view, 6> kAiKeyEntryNames = {
    "ai:anthropic", "ai:openai", "ai:google", "ai:deepseek", "ai:mistral", "ai:custom",
};
// The entry of one SSH hop's secret: "{connection id}:ssh:{hop}", hops
// counted from 0 in chain order.
std::string ssh_secret_name(std::string_view connection_id, std::size_t hop);

// The keychain error of every system secret store failure: "Secret Service
// error: {}" with the client's own description, and kKeychainAction.
AppError keychain_error(std::string_view client_text);

struct SecretStoreStatus {
  bool available = false;
  std::string backend;
  // Why the store is not available; absent when it is.
  std::optional<std::string> detail;

  bool operator==(const SecretStoreStatus&) const = default;
};

class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // The value stored under `name`, or absent when there is no such entry.
  virtual Result<std::optional<std::string>> get(std::string_view name) = 0;
  // Creates the entry or replaces its value.
  [[nodiscard]] virtual Result<void> set(std::string_view name, std::string_view value) = 0;
  // Deletes the entry; a name without an entry is no error.
  [[nodiscard]] virtual Result<void> remove(std::string_view name) = 0;
  // Whether the store can be used now. Never fails: a failure becomes
  // available false with the error's message as detail.
  virtual SecretStoreStatus status() = 0;
};

// How long one operation may wait for the Secret Service before it fails.
// A locked keyring may ask the user to unlock it, so this leaves time to type.
inline constexpr std::chrono::milliseconds kDefaultSecretServiceTimeout{30'000};

// Entries of the Secret Service on the session bus, each filed under the
// service name (the application identifier) and the entry name as account.
// Holds no state and caches nothing: every call asks the Secret Service
// again. No call waits longer than the timeout (plus a second for a
// cancelled call to wind up), so a missing, stuck or locked keyring fails
// with a keychain error instead of hanging. Values may hold any bytes; entry
// names must be UTF-8 text without NUL, since the Secret Service matches on
// text attributes.
class SystemSecretStore final : public SecretStore {
 public:
  explicit SystemSecretStore(std::string service,
                             std::chrono::milliseconds timeout = kDefaultSecretServiceTimeout);

  Result<std::optional<std::string>> get(std::string_view name) override;
  [[nodiscard]] Result<void> set(std::string_view name, std::string_view value) override;
  [[nodiscard]] Result<void> remove(std::string_view name) override;
  // Reads the probe entry and discards what it finds; backend "Secret Service".
  SecretStoreStatus status() override;

 private:
  // Constant after construction.
  const std::string service_;
  const std::chrono::milliseconds timeout_;
};

// Secrets in process memory, gone with the object; another instance never
// sees them.
class MemorySecretStore final : public SecretStore {
 public:
  Result<std::optional<std::string>> get(std::string_view name) override;
  [[nodiscard]] Result<void> set(std::string_view name, std::string_view value) override;
  [[nodiscard]] Result<void> remove(std::string_view name) override;
  // Always available, backend "In-memory (tests)".
  SecretStoreStatus status() override;

 private:
  std::mutex secrets_lock_;
  // Guarded by secrets_lock_.
  std::map<std::string, std::string, std::less<>> secrets_;
};

}  // namespace cv::store
