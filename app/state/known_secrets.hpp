// Secrets of the installation rather than of one connection (the
// assistant's provider keys, the sync passphrase), which no session's statements, errors or
// prompts may carry out either: every session masks them with its own. And
// the secrets every saved connection holds (read from the store once, and
// those a save sets as it goes on), which a session of another connection,
// or one opened before the save, never signed in with.
#pragma once

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace cv::app {

// Thread-safe: a key saved while a session runs is masked from then on.
class KnownSecrets {
 public:
  // Sets or, with none, forgets the secret kept under `name`.
  void set(const std::string& name, const std::optional<std::string>& value) {
    std::lock_guard lock(mutex_);
    if (value && !value->empty()) {
      values_[name] = *value;
    } else {
      values_.erase(name);
    }
  }
  // Whether the stored keys were all read once: they change in this run
  // only through `set`, so later connects need not ask the store again.
  bool stored_read() const {
    std::lock_guard lock(mutex_);
    return stored_read_;
  }
  void mark_stored_read() {
    std::lock_guard lock(mutex_);
    stored_read_ = true;
  }
  // Keeps `value` masked for the rest of the run beside every one kept
  // before: one replaced may still be echoed.
  void keep(const std::string& value) {
    std::lock_guard lock(mutex_);
    if (!value.empty() && std::find(kept_.begin(), kept_.end(), value) == kept_.end()) kept_.push_back(value);
  }
  std::vector<std::string> values() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out = kept_;
    for (const auto& [name, value] : values_) out.push_back(value);
    return out;
  }

  // Adds secrets saved for `connection_id`. Each one ever saved is kept,
  // not only the latest: a session's history may hold any of them.
  void add_saved(const std::string& connection_id, const std::vector<std::string>& secrets) {
    std::lock_guard lock(mutex_);
    std::vector<std::string>& kept = saved_[connection_id];
    for (const std::string& secret : secrets) {
      if (!secret.empty() && std::find(kept.begin(), kept.end(), secret) == kept.end()) kept.push_back(secret);
    }
  }
  // The secrets of every saved connection, each once: a password is
  // pasted into the wrong session as easily as into its own.
  std::vector<std::string> all_saved() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    std::set<std::string_view> seen;
    for (const auto& [id, secrets] : saved_) {
      for (const std::string& secret : secrets) {
        if (seen.insert(secret).second) out.push_back(secret);
      }
    }
    return out;
  }

  // Whether the store's secrets of `connection_id` were read in this run:
  // a save adds what it sets from then on, so each is read once.
  bool saved_read(const std::string& connection_id) const {
    std::lock_guard lock(mutex_);
    return read_.contains(connection_id);
  }
  void mark_saved_read(const std::string& connection_id) {
    std::lock_guard lock(mutex_);
    read_.insert(connection_id);
  }
  // A sync may have given any connection new secrets: each is read again.
  void forget_saved_reads() {
    std::lock_guard lock(mutex_);
    read_.clear();
  }
  // Whether the last reading of them failed (a keychain locked or gone).
  bool saved_unreadable() const {
    std::lock_guard lock(mutex_);
    return saved_unreadable_;
  }
  void mark_saved_unreadable(bool unreadable) {
    std::lock_guard lock(mutex_);
    saved_unreadable_ = unreadable;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> values_;
  std::vector<std::string> kept_;
  std::map<std::string, std::vector<std::string>> saved_;
  std::set<std::string> read_;
  bool saved_unreadable_ = false;
  bool stored_read_ = false;
};

}  // namespace cv::app
