// RSA keys for key-pair sign-in: the private key read from PKCS #8 PEM text,
// JSON Web Tokens signed with it (RS256), and the public-key fingerprint by
// which a server names the key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.hpp"

struct evp_pkey_st;

namespace cv {

// Why a key could not be read or a token signed. The engines wrap the text
// into their own messages; no error record is built here.
enum class KeyError : std::uint8_t {
  encrypted,    // "the private key is encrypted with a passphrase"
  pkcs1,        // "the private key is in the old PKCS #1 format, not PKCS #8"
  no_pkcs8,     // "no PKCS #8 private key"
  bad_base64,   // "the private key is not valid base64"
  not_rsa,      // "the private key is not an RSA key"
  sign_failed,  // "the token could not be signed"
};

// The fixed text of a reason.
std::string_view key_error_text(KeyError error);

// An RSA private key together with its public key. A plain value: copies
// share the one immutable key, which any number of threads may use at once.
class RsaKeyPair {
 public:
  // Length of the modulus in bytes, which is the length of every signature.
  std::size_t modulus_bytes() const { return modulus_bytes_; }

 private:
  friend std::expected<RsaKeyPair, KeyError> parse_rsa_private_key(std::string_view pem);
  friend std::expected<std::string, KeyError> sign_jwt_rs256(const RsaKeyPair& key,
                                                             json::Value::Object header,
                                                             const json::Value& claims);
  friend std::string rsa_public_key_fingerprint(const RsaKeyPair& key);

  RsaKeyPair(std::shared_ptr<evp_pkey_st> key, std::size_t modulus_bytes, std::string fingerprint)
      : key_(std::move(key)), modulus_bytes_(modulus_bytes), fingerprint_(std::move(fingerprint)) {}

  std::shared_ptr<evp_pkey_st> key_;
  std::size_t modulus_bytes_;
  std::string fingerprint_;
};

// Reads the one unencrypted PKCS #8 block ("-----BEGIN PRIVATE KEY-----") of
// `pem`, which must hold an rsaEncryption key that passes the RSA key checks.
// Encrypted PKCS #8 and PKCS #1 ("BEGIN RSA PRIVATE KEY") blocks anywhere in
// the text are refused with their own reasons, before anything else is read.
// White space of any kind inside the base64 body is ignored, and a missing
// end line is accepted when the body is complete.
std::expected<RsaKeyPair, KeyError> parse_rsa_private_key(std::string_view pem);

// The compact token header.claims.signature, each part base64url without
// padding. "alg" and "typ" of `header` are set to "RS256" and "JWT" (where
// already present, in place; repeated members are dropped); its other members
// are written as given. Fails only with KeyError::sign_failed.
std::expected<std::string, KeyError> sign_jwt_rs256(const RsaKeyPair& key,
                                                    json::Value::Object header,
                                                    const json::Value& claims);

// "SHA256:" and the padded base64 of the SHA-256 digest of the public key's
// SubjectPublicKeyInfo DER: 51 characters, the same for the same key.
std::string rsa_public_key_fingerprint(const RsaKeyPair& key);

// The DER encoding of one element: the tag, the definite length (short form
// below 128, else 0x80 + n and n big-endian bytes) and the content.
std::vector<std::uint8_t> der_encode_tlv(std::uint8_t tag, std::span<const std::uint8_t> content);

}  // namespace cv
