// Provider keys in the system secret store, one entry per provider ("ai:"
// and the provider's name). Keys go nowhere else: not to the local store,
// the settings, a reply or the log.
#pragma once

#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/records/library.hpp"

namespace cv::store {
class SecretStore;
}

namespace cv::app {

// "ai:anthropic" … "ai:custom".
std::string ai_key_entry_name(AiProvider provider);

// The stored key as stored, or none; runs on the blocking pool.
Result<std::optional<std::string>> load_ai_key(store::SecretStore& secrets, AiProvider provider);

// Stores `key` trimmed of white space, replacing an earlier one; removes the
// entry when the key is absent or blank. Runs on the blocking pool.
[[nodiscard]] Result<void> save_ai_key(store::SecretStore& secrets, AiProvider provider,
                                       const std::optional<std::string>& key);

}  // namespace cv::app
