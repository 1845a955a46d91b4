// Provider keys.
#include "app/ai/keys.hpp"

#include "app/state/blocking_pool.hpp"
#include "core/dialect/white_space.hpp"
#include "store/secret_store.hpp"

namespace cv::app {

// The enumerator's value is the index, so the entry names must stand in the order of AiProvider.
std::string ai_key_entry_name(AiProvider provider) {
  return std::string(store::kAiKeyEntryNames[static_cast<std::size_t>(provider)]);
}

Result<std::optional<std::string>> load_ai_key(store::SecretStore& secrets, AiProvider provider) {
  // The closure owns its name but only refers to the store, which must outlive the job.
  return run_blocking(
      [&secrets, name = ai_key_entry_name(provider)] { return secrets.get(name); });
}

Result<void> save_ai_key(store::SecretStore& secrets, AiProvider provider,
                         const std::optional<std::string>& key) {
  // Absent and blank keys both become the empty string here, so one test below covers them: "  "
  // and no key each remove the entry.
  std::string trimmed = key ? std::string(trim_unicode_white_space(*key)) : std::string();
  return run_blocking([&secrets, name = ai_key_entry_name(provider),
                       trimmed = std::move(trimmed)]() -> Result<void> {
    if (trimmed.empty()) return secrets.remove(name);
    return secrets.set(name, trimmed);
  });
}

}  // namespace cv::app
