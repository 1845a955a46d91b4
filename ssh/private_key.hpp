// SSH private-key files chosen by the user: the checks that tell a wrong
// choice (a public key, a certificate, a PuTTY key, an old encryption) from a
// usable key, and the decoding of the key itself. Synchronous, reads at most
// kMaxPrivateKeyFileSize bytes, never writes the file.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace cv::ssh {

inline constexpr std::size_t kMaxPrivateKeyFileSize = 262'144;

// A decoded private key, ready for public-key authentication. Move-only.
class PrivateKey {
 public:
  struct Impl;

  explicit PrivateKey(std::unique_ptr<Impl> impl);
  PrivateKey(PrivateKey&&) noexcept;
  PrivateKey& operator=(PrivateKey&&) noexcept;
  ~PrivateKey();

  // The key's algorithm ("ssh-ed25519", "ssh-rsa", "ecdsa-sha2-nistp256").
  std::string key_type() const;
  const Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// The key is encrypted and no non-empty passphrase was given.
struct NeedsPassphrase {
  bool operator==(const NeedsPassphrase&) const = default;
};
// Either the needs-passphrase failure or a sentence for the user that names
// the file by its path.
using KeyLoadFailure = std::variant<NeedsPassphrase, std::string>;

// Reads and decodes the key at `path` (as stored in the settings). An empty
// passphrase counts as none; an unencrypted key ignores the passphrase.
std::expected<PrivateKey, KeyLoadFailure> load_private_key(
    std::string_view path, const std::optional<std::string>& passphrase);

// A failure of the key decoder: whether it asked for a passphrase, and its
// display text.
struct KeyDecodeFailure {
  bool needs_passphrase = false;
  std::string text;
};

// What a decoder failure means for the user: the needs-passphrase failure
// when the decoder asked for one, "Cannot decrypt SSH key {}: check its
// passphrase." for an encrypted key, "Cannot read SSH key {}: {}" otherwise.
KeyLoadFailure key_decode_message(bool encrypted, std::string_view path,
                                  const KeyDecodeFailure& failure);

}  // namespace cv::ssh
