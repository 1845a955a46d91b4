// SCRAM-SHA-256 verifiers with OpenSSL.
#include "engines/postgres/catalog/scram.hpp"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>

#include "engines/postgres/catalog/saslprep.hpp"

namespace cv::postgres::catalog {
namespace {

using Key = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

// Standard base64 with padding and no line breaks. Four characters are reserved for each started
// group of three bytes: a 16-byte salt gives 4 * ((16 + 2) / 3) = 24 characters, a 32-byte key 44.
// EVP_EncodeBlock also writes a closing NUL, which falls on the string's own terminator.
std::string base64(std::span<const unsigned char> bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                      static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

Key hmac(const Key& key, std::string_view text) {
  Key out{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data(), &length);
  return out;
}

}  // namespace

std::string scram_sha256_verifier_with_salt(std::string_view password,
                                            std::span<const unsigned char> salt, int iterations) {
  const std::optional<std::string> prepared = saslprep(password);
  // The view may point into prepared, so prepared has to live until the key derivation has read
  // it.
  const std::string_view text = prepared ? std::string_view(*prepared) : password;
  Key salted{};
  PKCS5_PBKDF2_HMAC(text.data(), static_cast<int>(text.size()), salt.data(),
                    static_cast<int>(salt.size()), iterations, EVP_sha256(),
                    static_cast<int>(salted.size()), salted.data());
  // Both keys come from the one salted key and differ only in their label. The client key goes
  // into the verifier only as its SHA-256 digest, the server key as it is.
  const Key client_key = hmac(salted, "Client Key");
  Key stored_key{};
  SHA256(client_key.data(), client_key.size(), stored_key.data());
  const Key server_key = hmac(salted, "Server Key");
  return fmt::format("SCRAM-SHA-256${}:{}${}:{}", iterations, base64(salt), base64(stored_key),
                     base64(server_key));
}

Result<std::string> scram_sha256_verifier(std::string_view password) {
  std::array<unsigned char, kScramSaltBytes> salt{};
  // Checked before the salt is used, since the array starts out as zeros and would otherwise give
  // every role the same salt.
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) {
    return std::unexpected(AppError::internal(
        fmt::format("No secure random source: {}", ERR_error_string(ERR_get_error(), nullptr))));
  }
  return scram_sha256_verifier_with_salt(password, salt, kScramIterations);
}

}  // namespace cv::postgres::catalog
