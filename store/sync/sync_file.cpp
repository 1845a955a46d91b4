// Key derivation, sealing and opening of the sync file.
#include "store/sync/sync_file.hpp"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "store/sync/file_bytes.hpp"
#include "store/sync/sync_payload.hpp"

namespace cv::store {
namespace {

// The header is laid out as magic at 0, format version at 6, key derivation id at 7, three 32-bit
// settings at 8, 12 and 16, salt at 20, check at 36, cipher id at 52 and nonce at 53, ending at
// 65. Encrypted text and tag follow. `encrypt_sync_file` appends in this order and
// `open_sync_container` reads by fixed offset, so both must change together.
constexpr std::string_view kMagic = "CVSYNC";
constexpr std::uint8_t kFormatVersion = 1;
constexpr std::uint8_t kArgon2idId = 1;
constexpr std::uint8_t kAesGcmId = 1;
// The sum of the fields before it: 6 + 1 + 1 + 3 * 4 + 16 + 16 + 1 = 53.
constexpr std::size_t kNonceOffset = 53;
constexpr std::size_t kNonceBytes = 12;
// The GCM limit on one message: 2^36 - 32 bytes.
constexpr std::uint64_t kMaxGcmPlaintext = (std::uint64_t{1} << 36) - 32;

AppError unreadable(std::string_view reason) {
  return AppError::invalid_input(fmt::format("The sync file cannot be read: {}.", reason));
}

AppError newer_format() {
  return AppError::invalid_input("The sync file was written by a newer Corvalith; update this copy.");
}

// Takes the error number as an argument, so callers can pass either `errno` or the number returned
// by `read_file_bytes`.
AppError cannot(std::string_view verb, std::string_view path, int error) {
  return AppError::storage(fmt::format("Cannot {} {}: {}", verb, path, std::strerror(error)));
}

// Lowest byte first, whatever the machine's own order: 65536 is stored as 00 00 01 00.
void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

// Inverse of `put_u32`, starting from the highest byte. The caller must make sure that four bytes
// exist at `at`. The cast keeps bytes above 127 from being sign-extended into the result.
std::uint32_t get_u32(std::string_view bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(bytes[at + i]);
  return v;
}

// Frees the context on every way out of the functions below. Allocation can fail, so they test
// `ctx` for null before use.
struct CipherContext {
  CipherContext() : ctx(EVP_CIPHER_CTX_new()) {}
  ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }  // clears the key schedule
  EVP_CIPHER_CTX* ctx;
};

const auto* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

SyncKey& SyncKey::operator=(const SyncKey& other) {
  // Without this test, assigning a key to itself would wipe the bytes it is about to copy.
  if (this != &other) {
    wipe();
    key = other.key;
    salt = other.salt;
    check = other.check;
    params = other.params;
  }
  return *this;
}

// `OPENSSL_cleanse` is used because a plain `memset` on memory that is not read again may be
// optimised away. Salt, check and settings stay, as they are stored openly in the file header
// anyway.
void SyncKey::wipe() { OPENSSL_cleanse(key.data(), key.size()); }

// The bytes have to be wiped while the slot still holds the key, as `reset` alone need not clear
// them. An empty slot is left as it is.
void forget_key(std::optional<SyncKey>& slot) {
  if (slot) slot->wipe();
  slot.reset();
}

// `getrandom` may deliver fewer bytes than asked for or be interrupted by a signal, so the loop
// goes on until the buffer is full. On an error the buffer may be partly filled and must not be
// used.
Result<void> secure_random(std::uint8_t* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::getrandom(out + done, size - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(
          AppError::internal(fmt::format("No secure random source: {}", std::strerror(errno))));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<SyncKey> derive_sync_key(std::string_view passphrase,
                                const std::array<std::uint8_t, 16>& salt,
                                const SyncKeyParams& params) {
  // These settings can come straight from a file header that has not been authenticated yet, so
  // they are bounded before any work is done; the memory limit equals 256 MiB.
  if (params.memory_kib < 8 || params.memory_kib > 262'144 || params.iterations < 1 ||
      params.iterations > 16 || params.lanes < 1 || params.lanes > 8) {
    return std::unexpected(unreadable("its key settings are out of range"));
  }
  // Argon2 needs at least 8 KiB per lane. With 8 lanes and 32 KiB both values pass the ranges
  // above, but 32 < 64 fails here.
  if (params.memory_kib < 8 * params.lanes) {
    return std::unexpected(unreadable("memory cost is too small"));
  }
  // One Argon2 run yields both parts: bytes 0 to 31 become the AES-256 key and bytes 32 to 47 the
  // check value, which goes into the header so that a wrong passphrase can be told from a damaged
  // file.
  std::array<std::uint8_t, 48> output{};
  const int rc = argon2id_hash_raw(params.iterations, params.memory_kib, params.lanes,
                                   passphrase.data(), passphrase.size(), salt.data(), salt.size(),
                                   output.data(), output.size());
  if (rc != ARGON2_OK) {
    OPENSSL_cleanse(output.data(), output.size());
    return std::unexpected(
        AppError::internal(fmt::format("Key derivation failed: {}", argon2_error_message(rc))));
  }
  SyncKey key;
  std::memcpy(key.key.data(), output.data(), 32);
  std::memcpy(key.check.data(), output.data() + 32, 16);
  key.salt = salt;
  key.params = params;
  OPENSSL_cleanse(output.data(), output.size());
  return key;
}

// A new salt on each call means that the same passphrase gives a different key each time.
Result<SyncKey> new_sync_key(std::string_view passphrase, const SyncKeyParams& params) {
  std::array<std::uint8_t, 16> salt{};
  if (auto drawn = secure_random(salt.data(), salt.size()); !drawn) {
    return std::unexpected(std::move(drawn.error()));
  }
  return derive_sync_key(passphrase, salt, params);
}

Result<std::string> encrypt_sync_file(const SyncKey& key, std::string_view plaintext) {
  // Drawn anew for each file, because the same key is used for many of them and GCM loses its
  // protection when a nonce repeats under one key.
  std::array<std::uint8_t, kNonceBytes> nonce{};
  if (auto drawn = secure_random(nonce.data(), nonce.size()); !drawn) {
    return std::unexpected(std::move(drawn.error()));
  }
  if (plaintext.size() > kMaxGcmPlaintext) {
    return std::unexpected(AppError::internal("Encryption failed."));
  }
  std::string out;
  out.reserve(plaintext.size() + kSyncFileOverhead);
  out.append(kMagic);
  out.push_back(static_cast<char>(kFormatVersion));
  out.push_back(static_cast<char>(kArgon2idId));
  put_u32(out, key.params.memory_kib);
  put_u32(out, key.params.iterations);
  put_u32(out, key.params.lanes);
  out.append(reinterpret_cast<const char*>(key.salt.data()), key.salt.size());
  out.append(reinterpret_cast<const char*>(key.check.data()), key.check.size());
  out.push_back(static_cast<char>(kAesGcmId));
  out.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());

  CipherContext c;
  int len = 0;
  const auto failed = [] { return std::unexpected(AppError::internal("Encryption failed.")); };
  // The order is fixed: cipher first, then nonce length, then key and nonce. The update without an
  // output buffer feeds the header in as additional authenticated data, so it stays readable but
  // any change to it makes opening fail.
  if (c.ctx == nullptr ||
      EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) != 1 ||
      EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, key.key.data(), nonce.data()) != 1 ||
      EVP_EncryptUpdate(c.ctx, nullptr, &len, bytes_of(out), kSyncHeaderBytes) != 1) {
    return failed();
  }
  const std::size_t body_at = out.size();
  out.resize(body_at + plaintext.size() + kSyncTagBytes);
  // Taken only after the resize, which may move the buffer. GCM output is as long as its input, so
  // the tag starts right after `plaintext.size()` bytes.
  auto* body = reinterpret_cast<unsigned char*>(out.data() + body_at);
  // EVP takes int lengths; feed large plaintexts in pieces.
  std::size_t done = 0;
  while (done < plaintext.size()) {
    // Pieces of at most 1 GiB fit in an `int`; 2.5 GiB would go through as 1, 1 and 0.5 GiB.
    const int piece = static_cast<int>(std::min<std::size_t>(plaintext.size() - done, 1 << 30));
    if (EVP_EncryptUpdate(c.ctx, body + done, &len, bytes_of(plaintext) + done, piece) != 1) {
      return failed();
    }
    done += static_cast<std::size_t>(len);
  }
  // The tag exists only once the final call has run; for GCM that call adds no output bytes.
  if (EVP_EncryptFinal_ex(c.ctx, body + done, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kSyncTagBytes, body + plaintext.size()) != 1) {
    return failed();
  }
  return out;
}

// `cache` may hold a key from an earlier call, which saves the slow derivation. It is emptied at
// the start and filled again only on success, so after any error it holds no key.
Result<std::string> open_sync_container(std::string_view bytes, std::string_view passphrase,
                                        std::optional<SyncKey>& cache) {
  std::optional<SyncKey> cached = std::move(cache);
  // An optional that was moved from still holds a value, so the caller's slot has to be wiped and
  // emptied explicitly.
  forget_key(cache);
  // Wipes whichever key this call holds when it leaves without success.
  struct Wiper {
    std::optional<SyncKey>& slot;
    ~Wiper() { forget_key(slot); }
  } wipe_cached{cached};

  // Tested before the length, so a short foreign file is called foreign, while one cut off after
  // the magic is called incomplete.
  if (bytes.size() < kMagic.size() || bytes.substr(0, kMagic.size()) != kMagic) {
    return std::unexpected(unreadable("it is not a Corvalith sync file"));
  }
  // The fixed offsets and the size subtraction below rely on this minimum. A file of exactly
  // `kSyncFileOverhead` bytes passes.
  if (bytes.size() <= kSyncFileOverhead - 1) {
    return std::unexpected(unreadable("it is incomplete (the cloud client may still be downloading it)"));
  }
  if (static_cast<std::uint8_t>(bytes[6]) != kFormatVersion ||
      static_cast<std::uint8_t>(bytes[7]) != kArgon2idId ||
      static_cast<std::uint8_t>(bytes[52]) != kAesGcmId) {
    return std::unexpected(unreadable("it was written by a newer Corvalith; update this copy"));
  }
  const SyncKeyParams params{get_u32(bytes, 8), get_u32(bytes, 12), get_u32(bytes, 16)};
  std::array<std::uint8_t, 16> salt{};
  std::array<std::uint8_t, 16> check{};
  std::memcpy(salt.data(), bytes.data() + 20, 16);
  std::memcpy(check.data(), bytes.data() + 36, 16);

  std::optional<SyncKey> key;
  Wiper wipe_key{key};
  // The same salt and settings allow the derivation to be skipped. The passphrase is not looked at
  // on this path, so the cached key must belong to the passphrase passed in.
  if (cached && cached->salt == salt && cached->params == params) {
    key = *cached;
  } else {
    auto derived = derive_sync_key(passphrase, salt, params);
    if (!derived) return std::unexpected(std::move(derived.error()));
    key = std::move(*derived);
  }
  // Runs before decryption to give a passphrase error of its own. Damage to the stored salt or
  // check value also ends up here. The comparison takes the same time wherever the bytes differ.
  if (CRYPTO_memcmp(check.data(), key->check.data(), check.size()) != 0) {
    return std::unexpected(
        AppError::auth("The sync passphrase does not match the one this sync file was written with.")
            .with_code("sync_passphrase"));
  }

  const std::string_view header = bytes.substr(0, kSyncHeaderBytes);
  const std::string_view body =
      bytes.substr(kSyncHeaderBytes, bytes.size() - kSyncHeaderBytes - kSyncTagBytes);
  // Copied because the call that sets the tag takes a pointer to non-const data.
  std::string tag(bytes.substr(bytes.size() - kSyncTagBytes));
  std::string plaintext(body.size(), '\0');
  CipherContext c;
  int len = 0;
  // Mirrors the set-up in `encrypt_sync_file`: the header must go in as the same authenticated
  // bytes before any of the body.
  bool ok = c.ctx != nullptr &&
            EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1 &&
            EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, key->key.data(),
                               bytes_of(bytes) + kNonceOffset) == 1 &&
            EVP_DecryptUpdate(c.ctx, nullptr, &len, bytes_of(header), kSyncHeaderBytes) == 1;
  std::size_t done = 0;
  auto* out = reinterpret_cast<unsigned char*>(plaintext.data());
  while (ok && done < body.size()) {
    const int piece = static_cast<int>(std::min<std::size_t>(body.size() - done, 1 << 30));
    ok = EVP_DecryptUpdate(c.ctx, out + done, &len, bytes_of(body) + done, piece) == 1;
    done += static_cast<std::size_t>(len);
  }
  // The expected tag has to be set before the final call, which does the comparison. Until it
  // succeeds, the decrypted bytes are unverified and must not be used.
  ok = ok && EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kSyncTagBytes, tag.data()) == 1 &&
       EVP_DecryptFinal_ex(c.ctx, out + done, &len) == 1;
  if (!ok) {
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    return std::unexpected(unreadable("it is damaged or incomplete, or was changed outside Corvalith"));
  }
  cache = std::move(key);
  key.reset();
  return plaintext;
}

Result<SyncPayload> decrypt_sync_file(const std::string& path, std::string_view passphrase,
                                      std::optional<SyncKey>& cache) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::unexpected(cannot("read", path, errno));
  // Checked before reading, so that a directory, a device or an oversized file is never loaded
  // into memory. `stat` follows links, so a link to a regular file is accepted.
  if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) > kMaxSyncFileBytes) {
    return std::unexpected(
        AppError::invalid_input(fmt::format("{} is not a sync file Corvalith can read.", path)));
  }
  std::string bytes;
  if (const int error = read_file_bytes(path, bytes); error != 0) {
    return std::unexpected(cannot("read", path, error));
  }
  // From here on `cache` holds the key, even if the payload is then rejected, because the
  // passphrase has proved right.
  auto plaintext = open_sync_container(bytes, passphrase, cache);
  if (!plaintext) return std::unexpected(std::move(plaintext.error()));
  auto payload = read_sync_payload(*plaintext);
  if (!payload) return std::unexpected(std::move(payload.error()));
  if (payload->format != kSyncFormat || payload->version != kSyncVersion) {
    return std::unexpected(newer_format());
  }
  return payload;
}

}  // namespace cv::store
