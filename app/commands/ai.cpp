// The AI assistant: asking and what a request would disclose, the models of
// the chosen provider, and the provider keys.
#include "app/commands/ai.hpp"

#include "app/ai/keys.hpp"
#include "app/commands/not_built.hpp"
#include "app/state/app_state.hpp"

namespace cv::app {

Result<json::Value> ai_ask(AppState&, const std::string&, const AiRequest&) {
  return not_built_yet();
}

Result<json::Value> ai_disclosure(AppState&, const std::string&, const AiRequest&) {
  return not_built_yet();
}

Result<json::Value> ai_models(AppState&) { return not_built_yet(); }

Result<bool> ai_key_status(AppState& state, AiProvider provider) {
  auto key = load_ai_key(*state.secrets(), provider);
  if (!key) return std::unexpected(std::move(key.error()));
  return key->has_value();
}

Result<void> ai_set_key(AppState& state, AiProvider provider,
                        const std::optional<std::string>& key) {
  return save_ai_key(*state.secrets(), provider, key);
}

}  // namespace cv::app
