// SCRAM-SHA-256 password verifiers in the form PostgreSQL stores for a role
// (RFC 5802 with the mechanism of RFC 7677), so that an account statement
// never sends the password itself.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace cv::postgres::catalog {

inline constexpr int kScramIterations = 4096;
inline constexpr std::size_t kScramSaltBytes = 16;

// "SCRAM-SHA-256$4096:<salt>$<StoredKey>:<ServerKey>" for the password
// after SASLprep (its bytes as they are when SASLprep refuses it), with a
// new random salt each call. Fails only without a secure random source.
Result<std::string> scram_sha256_verifier(std::string_view password);

// The same with the given salt, for checks against known verifiers.
std::string scram_sha256_verifier_with_salt(std::string_view password,
                                            std::span<const unsigned char> salt, int iterations);

}  // namespace cv::postgres::catalog
