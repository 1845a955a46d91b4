// Secret entry names, the keychain error record and the in-memory store.
#include "store/secret_store.hpp"

#include <fmt/format.h>

namespace cv::store {

// Builds the hop entry names and keychain errors, and keeps the in-memory secrets in one map that
// get, set and remove touch only under its mutex. Hop 0 of connection "abc" is named "abc:ssh:0".
std::string ssh_secret_name(std::string_view connection_id, std::size_t hop) {
  return fmt::format("{}:ssh:{}", connection_id, hop);
}

AppError keychain_error(std::string_view client_text) {
  return AppError::keychain(fmt::format("{} error: {}", kSystemBackend, client_text))
      .with_action(kKeychainAction);
}

Result<std::optional<std::string>> MemorySecretStore::get(std::string_view name) {
  std::lock_guard lock(secrets_lock_);
  // The map's transparent comparator lets find take the view without building a string.
  auto found = secrets_.find(name);
  if (found == secrets_.end()) return std::optional<std::string>();
  // The copy is made while the lock is held, so a later set or remove cannot change what the
  // caller got.
  return std::optional<std::string>(found->second);
}

Result<void> MemorySecretStore::set(std::string_view name, std::string_view value) {
  std::lock_guard lock(secrets_lock_);
  secrets_.insert_or_assign(std::string(name), std::string(value));
  return {};
}

Result<void> MemorySecretStore::remove(std::string_view name) {
  std::lock_guard lock(secrets_lock_);
  auto found = secrets_.find(name);
  if (found != secrets_.end()) secrets_.erase(found);
  return {};
}

SecretStoreStatus MemorySecretStore::status() {
  return SecretStoreStatus{true, std::string(kMemoryBackend), std::nullopt};
}

}  // namespace cv::store
