// The encrypted connection sync file: a 65-byte header (magic "CVSYNC",
// versions, the Argon2id costs, salt, passphrase check, cipher id, nonce),
// then the AES-256-GCM ciphertext and its 16-byte tag, with the whole header
// as associated data. The key comes from the user's passphrase; a SyncKey is
// kept between runs so the costly derivation happens once per file salt.
//
// Everything here blocks (files, Argon2id) and runs on the blocking pool.
// Key material is overwritten with zeros when it is dropped.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace cv::store {

struct SyncPayload;

inline constexpr std::string_view kSyncFileName = "Corvalith.connections.cvsync";
inline constexpr std::size_t kSyncHeaderBytes = 65;
inline constexpr std::size_t kSyncTagBytes = 16;
// Header plus tag: a file is this much longer than its plaintext.
inline constexpr std::size_t kSyncFileOverhead = kSyncHeaderBytes + kSyncTagBytes;
// No reader accepts a larger file.
inline constexpr std::uint64_t kMaxSyncFileBytes = 33'554'432;

// The Argon2id costs in header order.
struct SyncKeyParams {
  std::uint32_t memory_kib = 19'456;
  std::uint32_t iterations = 2;
  std::uint32_t lanes = 1;

  bool operator==(const SyncKeyParams&) const = default;
};

// The costs every new file is written with.
inline constexpr SyncKeyParams kNewSyncKeyParams{19'456, 2, 1};

// A derived key with what describes it in a file header. Wipes its key
// bytes when destroyed or overwritten.
class SyncKey {
 public:
  SyncKey() = default;
  SyncKey(const SyncKey& other) = default;
  SyncKey& operator=(const SyncKey& other);
  ~SyncKey() { wipe(); }

  void wipe();

  std::array<std::uint8_t, 32> key{};
  std::array<std::uint8_t, 16> salt{};
  std::array<std::uint8_t, 16> check{};
  SyncKeyParams params;
};

// Overwrites the key a slot holds, then empties it.
void forget_key(std::optional<SyncKey>& slot);

// Argon2id v0x13 over the passphrase's bytes as given (48 bytes: key, then
// check). invalid_input "The sync file cannot be read: {}." with "its key
// settings are out of range" / "memory cost is too small"; internal "Key
// derivation failed: {}".
Result<SyncKey> derive_sync_key(std::string_view passphrase,
                                const std::array<std::uint8_t, 16>& salt,
                                const SyncKeyParams& params);
// A fresh random salt, then derive. internal "No secure random source: {}".
Result<SyncKey> new_sync_key(std::string_view passphrase, const SyncKeyParams& params);

// The complete file: header with a new random nonce, ciphertext, tag.
Result<std::string> encrypt_sync_file(const SyncKey& key, std::string_view plaintext);

// Checks and opens file bytes as read from disk and answers the plaintext.
// `cache` is taken: on success it holds the key that opened the file, on
// failure it is left empty (and wiped). The messages are those of
// decrypt_sync_file from its fifth check on.
Result<std::string> open_sync_container(std::string_view bytes, std::string_view passphrase,
                                        std::optional<SyncKey>& cache);

// Reads, checks, opens and parses the sync file (or a conflict copy) at
// `path`. storage "Cannot read {}: {}"; invalid_input "{} is not a sync file
// Corvalith can read." for no regular file or one over 32 MiB, "The sync
// file cannot be read: {}." with its reasons, "The sync file content is
// invalid: {}", "The sync file was written by a newer Corvalith; update this
// copy."; auth "The sync passphrase does not match the one this sync file
// was written with." (code "sync_passphrase"). A failure before the file is
// read leaves the cache as it was.
Result<SyncPayload> decrypt_sync_file(const std::string& path, std::string_view passphrase,
                                      std::optional<SyncKey>& cache);

// `size` bytes from the system's secure random source.
[[nodiscard]] Result<void> secure_random(std::uint8_t* out, std::size_t size);

}  // namespace cv::store
