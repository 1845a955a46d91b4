// Byte helpers the SSH module needs for key blobs and known_hosts lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cv::ssh::internal {

using Bytes = std::vector<std::uint8_t>;

// Standard alphabet; `pad` adds the trailing "=".
std::string base64_encode(const Bytes& data, bool pad = true);
// Standard alphabet, padding optional; none for any other character or a
// length that cannot be Base64.
std::optional<Bytes> base64_decode(std::string_view text);

Bytes sha256(const Bytes& data);
Bytes hmac_sha1(const Bytes& key, std::string_view message);

// The first length-prefixed string of an SSH wire blob (the key type of a
// public-key blob); none when the blob is too short for it.
std::optional<std::string> blob_first_string(const Bytes& blob);

// "SHA256:" and the unpadded Base64 of the blob's SHA-256 digest.
std::string sha256_fingerprint(const Bytes& blob);

}  // namespace cv::ssh::internal
