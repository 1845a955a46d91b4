// The assistant's network code: where a request goes (AiTarget), the request
// of each provider's API shape, one HTTP exchange per call with its failures
// mapped to errors that name the provider, and the model lists.
//
// No message leaves with the key in it: providers echo a wrong key in their
// error text, so every failure is masked with the key as well as by pattern.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app/ai/providers.hpp"
#include "core/error.hpp"
#include "core/http/client.hpp"
#include "core/json/value.hpp"
#include "core/records/settings.hpp"

namespace cv::app {

struct AiTarget {
  std::string base_url;                // never ends in '/'
  std::optional<std::string> api_key;  // trimmed; absent when none or blank
  ApiShape shape = ApiShape::chat_completions;
  AiProvider provider = AiProvider::anthropic;
  bool operator==(const AiTarget&) const = default;
};

inline constexpr std::chrono::milliseconds kAiModelsDeadline{30000};
inline constexpr std::chrono::milliseconds kAiPromptDeadline{300000};
// Larger replies are refused as they arrive.
inline constexpr std::size_t kAiReplyCap = 32u * 1024u * 1024u;

// The target of the settings' provider; touches no network. Custom endpoints
// that cannot be used safely are refused.
Result<AiTarget> resolve_ai_target(const Settings& settings, const std::optional<std::string>& key);

// The provider's authentication headers; none without a key.
std::vector<http::Header> ai_auth_headers(const AiTarget& target);

// The request of a prompt in the target's shape (POST, compact JSON body).
http::Request build_ask_request(const AiTarget& target, const std::string& model,
                                const std::string& system, const std::string& user);
// The request of the model list (GET, one page).
http::Request build_models_request(const AiTarget& target);

// Sends one request and returns the 2xx body as JSON; every failure names the
// provider and is masked with the key.
Result<json::Value> send_ai_request(const http::Request& request, const AiTarget& target);

// The answer text of a prompt reply, or the refusal and empty-text failures.
Result<std::string> read_ai_answer(const AiTarget& target, const json::Value& reply);
// The names of a model-list reply, filtered, sorted byte-wise, no repeats.
std::vector<std::string> read_model_names(ApiShape shape, const json::Value& reply);

bool is_chat_model(std::string_view id);

// One prompt to the provider: the answer text or an error.
Result<std::string> ask_provider(const AiTarget& target, const std::string& model,
                                 const std::string& system, const std::string& user,
                                 std::chrono::milliseconds deadline = kAiPromptDeadline);
Result<std::vector<std::string>> list_models(const AiTarget& target,
                                             std::chrono::milliseconds deadline = kAiModelsDeadline);

}  // namespace cv::app
