// The AI assistant: asking and what a request would disclose, the models of
// the chosen provider, and the provider keys. The provider list itself is
// answered by the dispatcher (app/ai/providers.hpp).
#pragma once

#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"
#include "core/records/ai_request.hpp"
#include "core/records/library.hpp"

namespace cv::app {

class AppState;

// The provider's answer with the SQL of its first fenced block; nothing is
// run and nothing is stored.
Result<json::RawJson> ai_ask(AppState& state, const std::string& session_id,
                             const AiRequest& request);
// What ai_ask would send, built the same way; reads no key, sends nothing.
Result<json::RawJson> ai_disclosure(AppState& state, const std::string& session_id,
                                    const AiRequest& request);
// The models the saved provider offers.
Result<json::RawJson> ai_models(AppState& state);
// Whether a key is stored for the provider; the key itself never leaves.
Result<bool> ai_key_status(AppState& state, AiProvider provider);
// Stores the key trimmed, or removes it when absent or blank; the key
// stored is masked in every session from then on (AppState::known_secrets).
Result<void> ai_set_key(AppState& state, AiProvider provider, const std::optional<std::string>& key);
// Reads every provider's stored key, and the sync passphrase, into
// AppState::known_secrets, for a session about to open; a store that
// cannot be read is left for later.
void remember_stored_secrets(AppState& state);

}  // namespace cv::app
