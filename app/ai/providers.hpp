// The AI providers the assistant knows: one constant row per AiProvider, in
// the order of the enumeration, and the reply that lists them.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/records/library.hpp"

namespace cv::json {
class Writer;
}

namespace cv::app {

// The request format a provider's API takes.
enum class ApiShape : std::uint8_t { anthropic, chat_completions, gemini };

struct AiProviderInfo {
  AiProvider provider = AiProvider::anthropic;
  std::string_view name;  // display name
  // The API base the client appends its paths to; empty for custom, whose
  // base comes from the setting ai_endpoint.
  std::string_view base_url;
  std::optional<std::string_view> default_model;
  ApiShape shape = ApiShape::chat_completions;
  bool key_required = false;
  std::string_view key_url;  // where the user creates a key; empty for custom
};

inline constexpr std::size_t kAiProviderCount = kAiProviderNames.size();

// The six rows, row i for the provider of value i.
const std::array<AiProviderInfo, kAiProviderCount>& ai_provider_table();
const AiProviderInfo& ai_provider_info(AiProvider provider);

// {"provider","name","base_url","default_model","key_required","key_url"};
// the shape stays inside the program.
void write_json(json::Writer& w, const AiProviderInfo& info);
// The reply of ai_providers: the rows in table order.
std::string ai_providers_json();

}  // namespace cv::app
