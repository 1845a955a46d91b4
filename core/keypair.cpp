// Key-pair sign-in keys on OpenSSL 3: PKCS #8 reading, RS256 signing and the
// SubjectPublicKeyInfo fingerprint.
#include "core/keypair.hpp"

#include "core/base64.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <array>
#include <optional>

#include "core/json/writer.hpp"

namespace cv {
namespace {

constexpr std::string_view kBeginPkcs8 = "-----BEGIN PRIVATE KEY-----";
constexpr std::string_view kEndPkcs8 = "-----END PRIVATE KEY-----";
constexpr std::string_view kBeginEncrypted = "-----BEGIN ENCRYPTED PRIVATE KEY-----";
constexpr std::string_view kBeginPkcs1 = "-----BEGIN RSA PRIVATE KEY-----";

// AlgorithmIdentifier of rsaEncryption with NULL parameters.
constexpr std::array<std::uint8_t, 15> kRsaAlgorithm = {
    0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00};

constexpr std::string_view kStandardAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct P8Deleter {
  void operator()(PKCS8_PRIV_KEY_INFO* info) const { PKCS8_PRIV_KEY_INFO_free(info); }
};
struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

std::string base64_encode(std::span<const std::uint8_t> bytes, std::string_view alphabet,
                          bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    out.push_back(alphabet[(n >> 6) & 63]);
    out.push_back(alphabet[n & 63]);
  }
  std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t n = bytes[i] << 16;
    if (rest == 2) n |= bytes[i + 1] << 8;
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    if (rest == 2) out.push_back(alphabet[(n >> 6) & 63]);
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

std::string base64url(std::string_view text) {
  return base64_encode({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()},
                       kUrlAlphabet, false);
}

// Bytes of the Unicode white space character (White_Space property) that
// starts `text`, or 0.
std::size_t white_space_length(std::string_view text) {
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char c = at(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && text.size() >= 2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (text.size() < 3) return 0;
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && at(1) == 0x80) {
    unsigned char d = at(2);
    // U+2000..U+200A, U+2028, U+2029, U+202F
    if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;
  }
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  return 0;
}

std::string without_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = white_space_length(text.substr(i));
    if (n > 0) {
      i += n;
    } else {
      out.push_back(text[i++]);
    }
  }
  return out;
}

// The RSAPublicKey wrapped into a SubjectPublicKeyInfo, digested.
std::optional<std::string> fingerprint_of(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  int length = i2d_PublicKey(key, &der);
  if (length <= 0) return std::nullopt;
  std::vector<std::uint8_t> bit_string_content;
  bit_string_content.reserve(static_cast<std::size_t>(length) + 1);
  bit_string_content.push_back(0x00);
  bit_string_content.insert(bit_string_content.end(), der, der + length);
  OPENSSL_free(der);
  std::vector<std::uint8_t> spki_content(kRsaAlgorithm.begin(), kRsaAlgorithm.end());
  auto bit_string = der_encode_tlv(0x03, bit_string_content);
  spki_content.insert(spki_content.end(), bit_string.begin(), bit_string.end());
  auto spki = der_encode_tlv(0x30, spki_content);
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int digest_length = 0;
  if (EVP_Digest(spki.data(), spki.size(), digest.data(), &digest_length, EVP_sha256(), nullptr) !=
      1) {
    return std::nullopt;
  }
  return "SHA256:" + base64_encode({digest.data(), digest_length}, kStandardAlphabet, true);
}

struct LoadedKey {
  std::unique_ptr<EVP_PKEY, PkeyDeleter> key;
  std::size_t modulus_bytes;
  std::string fingerprint;
};

std::expected<LoadedKey, KeyError> load_der(std::span<const std::uint8_t> der) {
  const unsigned char* cursor = der.data();
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Deleter> info(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, static_cast<long>(der.size())));
  // Bytes after the structure mean the text is not one key.
  if (info == nullptr || cursor != der.data() + der.size()) {
    return std::unexpected(KeyError::not_rsa);
  }
  const ASN1_OBJECT* algorithm = nullptr;
  const X509_ALGOR* identifier = nullptr;
  if (PKCS8_pkey_get0(&algorithm, nullptr, nullptr, &identifier, info.get()) != 1 ||
      OBJ_obj2nid(algorithm) != NID_rsaEncryption) {
    return std::unexpected(KeyError::not_rsa);
  }
  int parameter_type = V_ASN1_UNDEF;
  X509_ALGOR_get0(nullptr, &parameter_type, nullptr, identifier);
  if (parameter_type != V_ASN1_NULL) return std::unexpected(KeyError::not_rsa);

  std::unique_ptr<EVP_PKEY, PkeyDeleter> key(EVP_PKCS82PKEY(info.get()));
  if (key == nullptr || EVP_PKEY_is_a(key.get(), "RSA") != 1) {
    return std::unexpected(KeyError::not_rsa);
  }
  // The full check (primes, modulus, exponents, CRT values), so that a
  // damaged key is refused here and not by the first signature.
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter> check(
      EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (check == nullptr || EVP_PKEY_check(check.get()) != 1) {
    return std::unexpected(KeyError::not_rsa);
  }
  int size = EVP_PKEY_get_size(key.get());
  auto fingerprint = fingerprint_of(key.get());
  if (size <= 0 || !fingerprint) return std::unexpected(KeyError::not_rsa);
  return LoadedKey{std::move(key), static_cast<std::size_t>(size), std::move(*fingerprint)};
}

// Sets the first member named `name` (appended when there is none) and drops
// any repeats, so that a verifier reading the last one sees the same value.
void set_member(json::Value::Object& object, std::string_view name, std::string_view value) {
  bool found = false;
  for (auto it = object.begin(); it != object.end();) {
    if (it->key != name) {
      ++it;
    } else if (!found) {
      it->value = json::Value(value);
      found = true;
      ++it;
    } else {
      it = object.erase(it);
    }
  }
  if (!found) object.push_back(json::Member{std::string(name), json::Value(value)});
}

}  // namespace

std::string_view key_error_text(KeyError error) {
  switch (error) {
    case KeyError::encrypted:
      return "the private key is encrypted with a passphrase";
    case KeyError::pkcs1:
      return "the private key is in the old PKCS #1 format, not PKCS #8";
    case KeyError::no_pkcs8:
      return "no PKCS #8 private key";
    case KeyError::bad_base64:
      return "the private key is not valid base64";
    case KeyError::not_rsa:
      return "the private key is not an RSA key";
    case KeyError::sign_failed:
      return "the token could not be signed";
  }
  return "the private key is not an RSA key";
}

std::expected<RsaKeyPair, KeyError> parse_rsa_private_key(std::string_view pem) {
  if (pem.find(kBeginEncrypted) != std::string_view::npos) {
    return std::unexpected(KeyError::encrypted);
  }
  if (pem.find(kBeginPkcs1) != std::string_view::npos) return std::unexpected(KeyError::pkcs1);
  std::size_t begin = pem.find(kBeginPkcs8);
  if (begin == std::string_view::npos) return std::unexpected(KeyError::no_pkcs8);
  std::string_view body = pem.substr(begin + kBeginPkcs8.size());
  body = body.substr(0, body.find(kBeginPkcs8));
  body = body.substr(0, body.find(kEndPkcs8));
  // A body of nothing but line breaks is as empty as none.
  std::string base64 = without_white_space(body);
  if (base64.empty()) return std::unexpected(KeyError::no_pkcs8);
  auto der = base64_decode(base64);
  if (!der) return std::unexpected(KeyError::bad_base64);
  auto loaded = load_der(*der);
  OPENSSL_cleanse(der->data(), der->size());
  OPENSSL_cleanse(base64.data(), base64.size());
  if (!loaded) {
    // Leave no failure of ours on this thread's OpenSSL error queue, where a
    // later TLS call would find it.
    ERR_clear_error();
    return std::unexpected(loaded.error());
  }
  return RsaKeyPair(std::shared_ptr<EVP_PKEY>(loaded->key.release(), PkeyDeleter{}),
                    loaded->modulus_bytes, std::move(loaded->fingerprint));
}

std::expected<std::string, KeyError> sign_jwt_rs256(const RsaKeyPair& key,
                                                    json::Value::Object header,
                                                    const json::Value& claims) {
  set_member(header, "alg", "RS256");
  set_member(header, "typ", "JWT");
  std::string token = base64url(json::to_json(json::Value::object(std::move(header))));
  token.push_back('.');
  token += base64url(json::to_json(claims));

  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  std::vector<std::uint8_t> signature(key.modulus_bytes());
  std::size_t length = signature.size();
  const auto* input = reinterpret_cast<const unsigned char*>(token.data());
  if (ctx == nullptr ||
      EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.key_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature.data(), &length, input, token.size()) != 1 ||
      length != signature.size()) {
    ERR_clear_error();
    return std::unexpected(KeyError::sign_failed);
  }
  token.push_back('.');
  token += base64_encode(signature, kUrlAlphabet, false);
  return token;
}

std::string rsa_public_key_fingerprint(const RsaKeyPair& key) { return key.fingerprint_; }

std::vector<std::uint8_t> der_encode_tlv(std::uint8_t tag, std::span<const std::uint8_t> content) {
  std::vector<std::uint8_t> out;
  out.reserve(content.size() + 10);
  out.push_back(tag);
  const std::size_t length = content.size();
  if (length < 128) {
    out.push_back(static_cast<std::uint8_t>(length));
  } else {
    std::size_t bytes = 0;
    for (std::size_t rest = length; rest != 0; rest >>= 8) ++bytes;
    out.push_back(static_cast<std::uint8_t>(0x80 + bytes));
    for (std::size_t i = bytes; i > 0; --i) {
      out.push_back(static_cast<std::uint8_t>(length >> (8 * (i - 1))));
    }
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

}  // namespace cv
