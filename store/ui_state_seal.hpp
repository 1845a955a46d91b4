// Interface state texts that hold a credential (a password statement typed
// in an editor tab), kept out of the store file in the clear: sealed with
// AES-256-GCM under a random key of the data folder that the secret store
// keeps, or, where there is no secret store, kept with the credential masked
// and marked so, so that the page can say the text is not what was typed.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json/value.hpp"

namespace cv::store {

class LocalStore;
class SecretStore;

// A sealed text as stored: an object of exactly these two strings, the
// base64 of nonce, ciphertext and tag, and the text as masking leaves it.
inline constexpr std::string_view kSealedMember = "cv_sealed";
inline constexpr std::string_view kSealedMaskedMember = "masked";
// Set to true on the object that holds a text given back masked.
inline constexpr std::string_view kSecretsMaskedMember = "secretsMasked";

// The kv entry that names this data folder's key in the secret store, and
// the start of that entry name.
inline constexpr std::string_view kSealKeyIdEntry = "ui_state_seal:key_id";
inline constexpr std::string_view kSealKeyEntryPrefix = "ui_state_seal:";

struct SealKey {
  SealKey() = default;
  SealKey(const SealKey& other) = default;
  SealKey& operator=(const SealKey& other) = default;
  ~SealKey();
  std::array<std::uint8_t, 32> bytes{};
};

// The data folder's key. With `create`, a key is made and kept in the
// secret store when it holds none; without, none comes back then. Secret
// store failures come back as it reports them; a kept value that is no key
// is taken as none (and replaced when creating).
Result<std::optional<SealKey>> ui_state_seal_key(LocalStore& local, SecretStore& secrets, bool create);

// `text` sealed under `key` with `context` as associated data (the entry it
// is stored under, so a sealed text copied to another entry does not open).
Result<std::string> seal_text(const SealKey& key, std::string_view context, std::string_view text);
// The text; none when `sealed` is not one `key` sealed under `context`.
std::optional<std::string> open_sealed_text(const SealKey& key, std::string_view context, std::string_view sealed);

// What a text looks like with its credentials masked.
using SecretMask = std::function<std::string(std::string_view)>;

// One string of a value that masking changes.
struct SecretString {
  const json::Value* at;
  std::string masked;
};

// Every string value of `value` (members and array items, at any depth;
// member names are the page's own and are not read) that `mask` changes.
std::vector<SecretString> secret_strings(const json::Value& value, const SecretMask& mask);

// `value` with each of `secrets` replaced by its masked text, and each object
// that holds one as a member (or in an array below it) given
// "secretsMasked": true.
json::Value masked_value(const json::Value& value, const std::vector<SecretString>& secrets);

// `value` with each of `secrets` replaced by its sealed object.
Result<json::Value> sealed_value(const json::Value& value, const std::vector<SecretString>& secrets,
                                 const SealKey& key, std::string_view context);

// Whether a stored value holds a sealed object.
bool holds_sealed(const json::Value& stored);

// The stored value as the page gave it: each sealed object opened with
// `key`; one that does not open (no key, or another one) becomes its masked
// text, flagged as masked_value flags it.
json::Value opened_value(const json::Value& stored, const SealKey* key, std::string_view context);

}  // namespace cv::store
