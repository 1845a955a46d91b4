// Sealing of the interface state's credential texts, and the data folder's
// key for it.
#include "store/ui_state_seal.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "core/base64.hpp"
#include "store/local_store.hpp"
#include "store/secret_store.hpp"
#include "store/sync/sync_file.hpp"

namespace cv::store {
namespace {

// A sealed text is the nonce, the ciphertext and the tag in a row, then base64. A text of 5 bytes
// gives 12 + 5 + 16 = 33 bytes, or 44 characters. Stored texts depend on both sizes.
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
// The id becomes 32 hex digits. It only names the key's entry and is not part of the key.
constexpr std::size_t kIdBytes = 16;

// Owns the context and frees it on every return path. Copying is off because two owners would free
// it twice. The allocation can fail, so users test `ctx` for null first.
struct CipherContext {
  CipherContext() : ctx(EVP_CIPHER_CTX_new()) {}
  ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
  CipherContext(const CipherContext&) = delete;
  CipherContext& operator=(const CipherContext&) = delete;
  EVP_CIPHER_CTX* ctx;
};

const auto* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

AppError seal_failed() { return AppError::internal("The text could not be sealed."); }

// Two threads of this process that need the first key make one.
std::mutex& key_lock() {
  static std::mutex lock;
  return lock;
}

std::string hex(const std::uint8_t* bytes, std::size_t size) {
  std::string out;
  for (std::size_t i = 0; i < size; ++i) out += fmt::format("{:02x}", bytes[i]);
  return out;
}

// The secret store entry of this data folder's key.
Result<std::string> key_entry_name(LocalStore& local) {
  std::array<std::uint8_t, kIdBytes> id{};
  CV_TRY(secure_random(id.data(), id.size()));
  // The random id is only an offer. The name is built from the value kv_add hands back, so that
  // later calls arrive at the name already stored.
  auto stored = local.kv_add(kSealKeyIdEntry, json::Value(hex(id.data(), id.size())));
  if (!stored) return std::unexpected(std::move(stored.error()));
  // A damaged name is an error and is not replaced: a new name would lead away from the key that
  // existing texts were sealed under.
  if (!stored->is_string() || stored->as_string().empty()) {
    return std::unexpected(AppError::storage("The key name of the interface state is damaged."));
  }
  return std::string(kSealKeyEntryPrefix) + stored->as_string();
}

// Text that is not base64, or does not decode to exactly the key's 32 bytes, gives none and not an
// error; ui_state_seal_key decides what follows from that.
std::optional<SealKey> key_from_text(std::string_view text) {
  auto decoded = base64_decode(text);
  SealKey key;
  if (!decoded || decoded->size() != key.bytes.size()) return std::nullopt;
  std::memcpy(key.bytes.data(), decoded->data(), key.bytes.size());
  OPENSSL_cleanse(decoded->data(), decoded->size());
  return key;
}

// Must accept exactly what sealed_value builds. An object with a third member, or with a member
// that is not a string, is treated as ordinary data and walked through.
bool sealed_object(const json::Value& v) {
  if (!v.is_object() || v.as_object().size() != 2) return false;
  const json::Value* sealed = v.find(kSealedMember);
  const json::Value* masked = v.find(kSealedMaskedMember);
  return sealed && sealed->is_string() && masked && masked->is_string();
}

// Replaces what `replace` answers for (setting `flag` where the answer is a
// masked text), keeps the rest; an object under which a masked text was put
// is given the flag.
using Replace = std::function<std::optional<json::Value>(const json::Value&, bool& flag)>;

// Asks `replace` about a node before looking inside it, so a replaced node is not walked further.
// Arrays pass the caller's flag on, while each object starts its own, so the mark lands on the
// nearest enclosing object: in {"a":{"tabs":["x"]}} with "x" masked, "a" is marked and the outer
// object is not.
json::Value rebuilt(const json::Value& in, const Replace& replace, bool& flag) {
  if (auto out = replace(in, flag)) return std::move(*out);
  if (in.is_array()) {
    json::Value out = json::Value::array();
    for (const json::Value& item : in.as_array()) out.push(rebuilt(item, replace, flag));
    return out;
  }
  if (!in.is_object()) return in;
  bool masked = false;
  json::Value out = json::Value::object();
  for (const json::Member& m : in.as_object()) {
    // The mark is left out of the copy and added after the loop, so it appears once at most, as
    // the last member.
    if (m.key == kSecretsMaskedMember) continue;
    out.add(m.key, rebuilt(m.value, replace, masked));
  }
  if (masked) {
    out.add(std::string(kSecretsMaskedMember), json::Value(true));
  } else if (const json::Value* kept = in.find(kSecretsMaskedMember)) {
    // The page's own mark of a text it was given back masked stays.
    out.add(std::string(kSecretsMaskedMember), *kept);
  }
  return out;
}

// Records the address of each string found, not a copy. The value must therefore stay alive and
// unchanged until masked_value or sealed_value has used the list.
void collect(const json::Value& v, const SecretMask& mask, std::vector<SecretString>& out) {
  if (v.is_string()) {
    std::string masked = mask(v.as_string());
    if (masked != v.as_string()) out.push_back({&v, std::move(masked)});
  } else if (v.is_array()) {
    for (const json::Value& item : v.as_array()) collect(item, mask, out);
  } else if (v.is_object()) {
    for (const json::Member& m : v.as_object()) collect(m.value, mask, out);
  }
}

}  // namespace

// Every copy of a key wipes its own bytes. OPENSSL_cleanse is used because a plain memset on a
// dying object may be optimized away.
SealKey::~SealKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }

// The lock is held from the lookup to the store. Without it two threads could both find no key,
// and the second would overwrite the one the first had already begun to seal with.
Result<std::optional<SealKey>> ui_state_seal_key(LocalStore& local, SecretStore& secrets, bool create) {
  std::lock_guard lock(key_lock());
  auto name = key_entry_name(local);
  if (!name) return std::unexpected(std::move(name.error()));
  auto kept = secrets.get(*name);
  if (!kept) return std::unexpected(std::move(kept.error()));
  if (*kept) {
    std::optional<SealKey> key = key_from_text(**kept);
    OPENSSL_cleanse((*kept)->data(), (*kept)->size());
    // With `create`, a kept value that is no key falls through and is overwritten below. Without
    // it, the caller gets none.
    if (key || !create) return key;
  }
  if (!create) return std::optional<SealKey>();
  SealKey key;
  CV_TRY(secure_random(key.bytes.data(), key.bytes.size()));
  std::string text = base64_encode(std::string_view(reinterpret_cast<const char*>(key.bytes.data()), key.bytes.size()));
  auto set = secrets.set(*name, text);
  // The encoded key is wiped before the result is looked at, so that a failed store leaves no copy
  // in `text` either.
  OPENSSL_cleanse(text.data(), text.size());
  if (!set) return std::unexpected(std::move(set.error()));
  return std::optional<SealKey>(key);
}

Result<std::string> seal_text(const SealKey& key, std::string_view context, std::string_view text) {
  // GCM must not use a nonce twice under one key, so each call draws a new one. Sealing the same
  // text twice therefore gives different results.
  std::array<std::uint8_t, kNonceBytes> nonce{};
  CV_TRY(secure_random(nonce.data(), nonce.size()));
  std::string out(kNonceBytes + text.size() + kTagBytes, '\0');
  std::memcpy(out.data(), nonce.data(), kNonceBytes);
  auto* body = reinterpret_cast<unsigned char*>(out.data() + kNonceBytes);
  CipherContext c;
  int len = 0;
  // The order is fixed: the nonce length is set before the nonce, the context goes in before the
  // text (a null output marks it as associated data), and the tag exists only after the final
  // step. `len` is overwritten by each update; at the final step it holds the length of the text,
  // and GCM adds no padding there.
  if (c.ctx == nullptr ||
      EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) != 1 ||
      EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, key.bytes.data(), nonce.data()) != 1 ||
      EVP_EncryptUpdate(c.ctx, nullptr, &len, bytes_of(context), static_cast<int>(context.size())) != 1 ||
      EVP_EncryptUpdate(c.ctx, body, &len, bytes_of(text), static_cast<int>(text.size())) != 1 ||
      EVP_EncryptFinal_ex(c.ctx, body + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagBytes, body + text.size()) != 1) {
    return std::unexpected(seal_failed());
  }
  return base64_encode(out);
}

// Broken base64, too few bytes, another key, another context and altered data all give the same
// answer, none.
std::optional<std::string> open_sealed_text(const SealKey& key, std::string_view context, std::string_view sealed) {
  auto bytes = base64_decode(sealed);
  // Must come before the subtraction, which would wrap around for shorter input. Exactly 28 bytes
  // is valid: it is an empty text sealed, with a size of 0.
  if (!bytes || bytes->size() < kNonceBytes + kTagBytes) return std::nullopt;
  const std::size_t size = bytes->size() - kNonceBytes - kTagBytes;
  std::string out(size, '\0');
  auto* plain = reinterpret_cast<unsigned char*>(out.data());
  const unsigned char* body = bytes->data() + kNonceBytes;
  std::array<std::uint8_t, kTagBytes> tag{};
  // Copied because the control call below takes a pointer to non-const data.
  std::memcpy(tag.data(), body + size, kTagBytes);
  CipherContext c;
  int len = 0;
  // The tag is checked only by the final step. By then the update has already written decrypted
  // bytes to `out`, which count for nothing until that check succeeds.
  const bool ok =
      c.ctx != nullptr && EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1 &&
      EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, key.bytes.data(), bytes->data()) == 1 &&
      EVP_DecryptUpdate(c.ctx, nullptr, &len, bytes_of(context), static_cast<int>(context.size())) == 1 &&
      EVP_DecryptUpdate(c.ctx, plain, &len, body, static_cast<int>(size)) == 1 &&
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) == 1 &&
      EVP_DecryptFinal_ex(c.ctx, plain + len, &len) == 1;
  if (!ok) {
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  return out;
}

std::vector<SecretString> secret_strings(const json::Value& value, const SecretMask& mask) {
  std::vector<SecretString> out;
  collect(value, mask, out);
  return out;
}

// Strings are matched by address, so `value` must be the very object given to secret_strings; in a
// copy nothing would match and the credentials would stay readable.
json::Value masked_value(const json::Value& value, const std::vector<SecretString>& secrets) {
  std::unordered_map<const json::Value*, const std::string*> masked;
  for (const SecretString& s : secrets) masked.emplace(s.at, &s.masked);
  bool flag = false;
  return rebuilt(value, [&](const json::Value& v, bool& mark) -> std::optional<json::Value> {
    auto found = masked.find(&v);
    if (found == masked.end()) return std::nullopt;
    mark = true;
    return json::Value(*found->second);
  }, flag);
}

// Each secret is sealed before the value is rebuilt, so one failure returns an error and no
// half-sealed value. The masked text is stored beside the sealed one for opened_value to fall back
// on.
Result<json::Value> sealed_value(const json::Value& value, const std::vector<SecretString>& secrets,
                                 const SealKey& key, std::string_view context) {
  std::unordered_map<const json::Value*, json::Value> sealed;
  for (const SecretString& s : secrets) {
    auto text = seal_text(key, context, s.at->as_string());
    if (!text) return std::unexpected(std::move(text.error()));
    json::Value object = json::Value::object();
    object.add(std::string(kSealedMember), json::Value(std::move(*text)));
    object.add(std::string(kSealedMaskedMember), json::Value(s.masked));
    sealed.emplace(s.at, std::move(object));
  }
  bool flag = false;
  // The flag is left alone, since the full text can still be recovered. A mark that the page's
  // object already had is kept by rebuilt.
  return rebuilt(value, [&](const json::Value& v, bool&) -> std::optional<json::Value> {
    auto found = sealed.find(&v);
    if (found == sealed.end()) return std::nullopt;
    return found->second;
  }, flag);
}

bool holds_sealed(const json::Value& stored) {
  if (sealed_object(stored)) return true;
  if (stored.is_array()) {
    for (const json::Value& item : stored.as_array()) {
      if (holds_sealed(item)) return true;
    }
  } else if (stored.is_object()) {
    for (const json::Member& m : stored.as_object()) {
      if (holds_sealed(m.value)) return true;
    }
  }
  return false;
}

// A null `key` is allowed and gives the masked text for each sealed object. `context` must be the
// one used for sealing, or nothing opens.
json::Value opened_value(const json::Value& stored, const SealKey* key, std::string_view context) {
  bool flag = false;
  return rebuilt(stored, [&](const json::Value& v, bool& mark) -> std::optional<json::Value> {
    if (!sealed_object(v)) return std::nullopt;
    if (key) {
      if (auto text = open_sealed_text(*key, context, v.find(kSealedMember)->as_string())) {
        return json::Value(std::move(*text));
      }
    }
    // Only the fallback sets the mark; an opened text does not, so an object whose texts all open
    // gains none.
    mark = true;
    return *v.find(kSealedMaskedMember);
  }, flag);
}

}  // namespace cv::store
