/*
 * Seals small documents with cheap derivation costs, opens them again and compares the messages
 * for damaged headers, wrong passphrases, foreign cached keys and files over the size limit. A key
 * from test_key goes through sealed to file bytes, which are opened directly with
 * open_sync_container or, once put_file has written them to a temporary folder, with
 * decrypt_sync_file. Many tests check the cache argument along with the result, because whether it
 * is kept, filled or emptied is part of the contract. The last test exchanges files with a Python
 * script run through the shell.
 */
#include "store/sync/sync_file.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "store/local_store_test_util.hpp"
#include "store/sync/sync_payload.hpp"

namespace cv::store {
namespace {

using testing::TempDir;

// Cheap costs keep the tests quick; one test uses the costs of new files.
constexpr SyncKeyParams kTestParams{8, 1, 1};
// The cross-check puts this between single quotes in a shell command, so it must not contain a
// single quote.
constexpr std::string_view kPassphrase = "correct horse battery";

// A valid document without records. Writer and time are fixed so that the text is the same on
// every call; the cross-check compares it byte for byte and looks for "device-a" after opening.
std::string empty_document() {
  SyncPayload payload;
  payload.written_by = "device-a";
  payload.written_at = 1;
  return write_sync_payload(payload);
}

// A failed encryption is recorded but does not stop the test: the caller goes on with an empty
// string and fails again at its own checks.
std::string sealed(std::string_view plaintext, const SyncKey& key) {
  auto bytes = encrypt_sync_file(key, plaintext);
  EXPECT_TRUE(bytes) << bytes.error().message;
  return bytes.value_or("");
}

// Each call draws a fresh random salt, so the keys of two calls differ although passphrase and
// costs are the same. A test that needs the key matching a file must hold on to the one it sealed
// with.
SyncKey test_key() {
  auto key = new_sync_key(kPassphrase, kTestParams);
  EXPECT_TRUE(key) << key.error().message;
  return key.value_or(SyncKey{});
}

// The stream is a temporary, so it is flushed and closed at the end of the statement and the file
// is complete before a test reads it. Binary mode keeps newline bytes in the ciphertext unchanged.
void put_file(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Writes v in little-endian order, the order of the cost fields in the header: 16 at offset 8
// gives the bytes 16, 0, 0, 0 at offsets 8 to 11.
void set_u32(std::string& bytes, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

TEST(SyncFile, SealedFileHasTheHeaderLayoutAndOpensAgain) {
  const SyncKey key = test_key();
  const std::string bytes = sealed("{}", key);
  // Two bytes of plaintext, 65 of header and 16 of tag: 83. The ciphertext is as long as the
  // plaintext, since GCM adds no padding.
  ASSERT_EQ(bytes.size(), 2 + kSyncFileOverhead);
  EXPECT_EQ(bytes.substr(0, 6), "CVSYNC");
  EXPECT_EQ(bytes[6], 1);
  EXPECT_EQ(bytes[7], 1);
  EXPECT_EQ(bytes[8], 8);  // memory 8 KiB, little-endian
  EXPECT_EQ(bytes[12], 1);
  EXPECT_EQ(bytes[16], 1);
  EXPECT_EQ(bytes.substr(20, 16), std::string(reinterpret_cast<const char*>(key.salt.data()), 16));
  EXPECT_EQ(bytes.substr(36, 16), std::string(reinterpret_cast<const char*>(key.check.data()), 16));
  // The cipher id is the last byte before the nonce, which fills offsets 53 to 64.
  EXPECT_EQ(bytes[52], 1);

  std::optional<SyncKey> cache;
  auto opened = open_sync_container(bytes, kPassphrase, cache);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(*opened, "{}");
  ASSERT_TRUE(cache);
  // The passphrase was derived anew with the salt and costs from the header, so an equal key shows
  // that those fields were written and read back correctly.
  EXPECT_EQ(cache->key, key.key);
}

TEST(SyncFile, TwoWritesWithOneKeyShareSaltAndCheckButNotTheNonce) {
  const SyncKey key = test_key();
  const std::string a = sealed("same", key);
  const std::string b = sealed("same", key);
  // Offsets 0 to 52 hold everything in the header except the nonce, and depend only on the key and
  // its costs.
  EXPECT_EQ(a.substr(0, 53), b.substr(0, 53));
  // Nonce, ciphertext and tag. The nonce must be new for every write because GCM loses its
  // protection when one key encrypts two texts under the same nonce.
  EXPECT_NE(a.substr(53), b.substr(53));
  const SyncKey other = test_key();
  EXPECT_NE(other.salt, key.salt);
}

// 65 + 0 + 16 = 81 bytes is the smallest size a container can have. It passes the length check and
// authenticates, and only the JSON reader refuses the empty text.
TEST(SyncFile, EmptyPlaintextGivesEightyOneBytesThatFailAsContent) {
  TempDir dir;
  put_file(dir.file("f"), sealed("", test_key()));
  std::optional<SyncKey> cache;
  auto opened = decrypt_sync_file(dir.file("f"), kPassphrase, cache);
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().message.starts_with("The sync file content is invalid: "))
      << opened.error().message;
  EXPECT_TRUE(cache) << "the container opened, so its key is cached";
}

// Each header field changed, and the file cut or tampered with: the first
// check that fails decides the message, and the cache ends empty.
TEST(SyncFile, ReadingChecksComeInOrderWithTheirMessages) {
  const SyncKey key = test_key();
  const std::string good = sealed(empty_document(), key);
  const std::string damaged =
      "The sync file cannot be read: it is damaged or incomplete, or was changed outside Corvalith.";
  const std::string newer =
      "The sync file cannot be read: it was written by a newer Corvalith; update this copy.";
  const std::string range = "The sync file cannot be read: its key settings are out of range.";
  const std::string passphrase =
      "The sync passphrase does not match the one this sync file was written with.";
  // The change is applied to a copy of the good file, so the cases do not affect each other.
  struct Case {
    const char* name;
    std::function<void(std::string&)> change;
    ErrorKind kind;
    std::string message;
  };
  // Offsets used below: 0 to 5 magic, 6 format version, 7 derivation id, 8, 12 and 16 the costs,
  // 20 to 35 salt, 36 to 51 passphrase check, 52 cipher id, 53 to 64 nonce, then the ciphertext
  // from 65. Eighty bytes is one less than the smallest container. A changed cost or salt leads to
  // another derived check value, so it is reported as a wrong passphrase and not as damage.
  const std::vector<Case> cases = {
      {"five bytes", [](std::string& b) { b.resize(5); }, ErrorKind::invalid_input,
       "The sync file cannot be read: it is not a Corvalith sync file."},
      {"other magic", [](std::string& b) { b[0] = 'X'; }, ErrorKind::invalid_input,
       "The sync file cannot be read: it is not a Corvalith sync file."},
      {"eighty bytes", [](std::string& b) { b.resize(80); }, ErrorKind::invalid_input,
       "The sync file cannot be read: it is incomplete (the cloud client may still be downloading "
       "it)."},
      {"format version 2", [](std::string& b) { b[6] = 2; }, ErrorKind::invalid_input, newer},
      {"format version 0", [](std::string& b) { b[6] = 0; }, ErrorKind::invalid_input, newer},
      {"derivation id 2", [](std::string& b) { b[7] = 2; }, ErrorKind::invalid_input, newer},
      {"cipher id 2", [](std::string& b) { b[52] = 2; }, ErrorKind::invalid_input, newer},
      {"memory 4 KiB", [](std::string& b) { set_u32(b, 8, 4); }, ErrorKind::invalid_input, range},
      {"iterations 0", [](std::string& b) { set_u32(b, 12, 0); }, ErrorKind::invalid_input, range},
      {"iterations 17", [](std::string& b) { set_u32(b, 12, 17); }, ErrorKind::invalid_input, range},
      {"lanes 9", [](std::string& b) { set_u32(b, 16, 9); }, ErrorKind::invalid_input, range},
      {"memory 16 KiB with 4 lanes",
       [](std::string& b) {
         // Each value is acceptable alone, but Argon2 needs at least 8 KiB for each lane: 4 lanes
         // need 32 KiB and only 16 are given.
         set_u32(b, 8, 16);
         set_u32(b, 16, 4);
       },
       ErrorKind::invalid_input, "The sync file cannot be read: memory cost is too small."},
      {"cost changed within range", [](std::string& b) { set_u32(b, 12, 2); }, ErrorKind::auth,
       passphrase},
      {"salt byte", [](std::string& b) { b[25] ^= 1; }, ErrorKind::auth, passphrase},
      {"check byte", [](std::string& b) { b[40] ^= 1; }, ErrorKind::auth, passphrase},
      {"nonce byte", [](std::string& b) { b[60] ^= 1; }, ErrorKind::invalid_input, damaged},
      {"ciphertext byte", [](std::string& b) { b[70] ^= 1; }, ErrorKind::invalid_input, damaged},
      {"tag byte", [](std::string& b) { b.back() ^= 1; }, ErrorKind::invalid_input, damaged},
      {"cut short", [](std::string& b) { b.resize(b.size() - 3); }, ErrorKind::invalid_input,
       damaged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = good;
    c.change(bytes);
    // Starting with the matching key makes the last check meaningful: the cache must have been
    // emptied, not merely never filled. It also spares the derivation in the cases that leave salt
    // and costs alone.
    std::optional<SyncKey> cache = key;
    auto opened = open_sync_container(bytes, kPassphrase, cache);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, c.kind);
    EXPECT_EQ(opened.error().message, c.message);
    EXPECT_FALSE(cache);
  }
}

TEST(SyncFile, WrongPassphraseIsAnAuthErrorWithItsCode) {
  const std::string bytes = sealed(empty_document(), test_key());
  std::optional<SyncKey> cache;
  // The cache is empty, so the passphrase has to be derived and compared with the check value in
  // the header.
  auto opened = open_sync_container(bytes, "another passphrase", cache);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind, ErrorKind::auth);
  EXPECT_EQ(opened.error().code, "sync_passphrase");
  EXPECT_FALSE(cache);
}

TEST(SyncFile, CachedKeyIsReusedOnlyForTheSameSaltAndCosts) {
  const SyncKey key = test_key();
  const std::string bytes = sealed(empty_document(), key);
  // A cached key with the file's salt and costs is used as it is: with a
  // wrong passphrase the derivation would otherwise refuse the file.
  std::optional<SyncKey> cache = key;
  // Success with a wrong passphrase is possible only if the passphrase was not derived at all.
  EXPECT_TRUE(open_sync_container(bytes, "not the passphrase", cache));
  // A key of another file is not used.
  std::optional<SyncKey> stale = test_key();
  stale->salt[0] ^= 1;
  auto opened = open_sync_container(bytes, "not the passphrase", stale);
  // The salts differ, so the cached key is passed over and the wrong passphrase is derived and
  // refused.
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().code, "sync_passphrase");
}

TEST(SyncFile, FileChecksBeforeReading) {
  TempDir dir;
  const SyncKey key = test_key();
  std::optional<SyncKey> cache = key;
  auto missing = decrypt_sync_file(dir.file("absent"), kPassphrase, cache);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::storage);
  EXPECT_TRUE(missing.error().message.starts_with("Cannot read " + dir.file("absent") + ": "));
  EXPECT_TRUE(cache) << "a file that was never read leaves the cache alone";

  // A folder exists at this path but is not a regular file, so the message differs from that of a
  // missing one.
  auto folder = decrypt_sync_file(dir.path().string(), kPassphrase, cache);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message, dir.path().string() + " is not a sync file Corvalith can read.");

  // Exactly 32 MiB is read (and then fails as a container); one byte more is refused.
  std::string big(kMaxSyncFileBytes, 'x');
  put_file(dir.file("big"), big);
  // The size is accepted, so the content is looked at, and the first six bytes are not the magic.
  // The message is therefore one about the container and does not name the path.
  auto at_limit = decrypt_sync_file(dir.file("big"), kPassphrase, cache);
  ASSERT_FALSE(at_limit);
  EXPECT_EQ(at_limit.error().message, "The sync file cannot be read: it is not a Corvalith sync file.");
  big.push_back('x');
  put_file(dir.file("big"), big);
  // At 33,554,433 bytes the refusal comes from the size alone and names the path.
  auto over = decrypt_sync_file(dir.file("big"), kPassphrase, cache);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, dir.file("big") + " is not a sync file Corvalith can read.");
}

TEST(SyncFile, DocumentOfAnotherFormatOrVersionIsNewer) {
  TempDir dir;
  const SyncKey key = test_key();
  // Both texts have all required members, so they parse without error and only the version or the
  // format can be the reason for the refusal.
  for (const char* text :
       {R"({"format":"corvalith-sync","version":2,"written_by":"d","written_at":0,"folders":[],"connections":[],"tombstones":[]})",
        R"({"format":"other","version":1,"written_by":"d","written_at":0,"folders":[],"connections":[],"tombstones":[]})"}) {
    SCOPED_TRACE(text);
    put_file(dir.file("f"), sealed(text, key));
    std::optional<SyncKey> cache;
    auto opened = decrypt_sync_file(dir.file("f"), kPassphrase, cache);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message,
              "The sync file was written by a newer Corvalith; update this copy.");
  }
}

// Against an independent Argon2id, see the cross-check below.
TEST(SyncFile, DerivationIsRepeatableAndTakesThePassphraseUnchanged) {
  std::array<std::uint8_t, 16> salt{};
  // The fixed salt 0, 1, ... 15 leaves the passphrase as the only input that changes between the
  // derivations.
  for (std::size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<std::uint8_t>(i);
  auto key = derive_sync_key("password", salt, kNewSyncKeyParams);
  ASSERT_TRUE(key) << key.error().message;
  auto again = derive_sync_key("password", salt, kNewSyncKeyParams);
  ASSERT_TRUE(again);
  EXPECT_EQ(key->key, again->key);
  EXPECT_EQ(key->check, again->check);
  EXPECT_NE(key->key, derive_sync_key("password ", salt, kNewSyncKeyParams)->key)
      << "the passphrase is taken unchanged, spaces included";
}

}  // namespace
}  // namespace cv::store

namespace cv::store {
namespace {

// CV_SOURCE_DIR in the environment takes precedence over the path compiled in, so the script is
// found when the sources lie elsewhere at run time.
std::string crosscheck_script() {
  const char* source = std::getenv("CV_SOURCE_DIR");
  return std::string(source != nullptr ? source : CV_STORE_SOURCE_DIR) + "/tests/sync_file_crosscheck.py";
}

// Answers what the command writes to its standard output; error output is included only if the
// command redirects it. The status is the raw value from pclose, 0 for a normal exit with code 0,
// or -1 if the command could not be started.
std::string run_capture(const std::string& command, int& status) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    status = -1;
    return out;
  }
  char buffer[4096];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
  // Closing waits for the command to end, so it comes after the output has been read to its end; a
  // command still writing would otherwise lose its reader.
  status = ::pclose(pipe);
  return out;
}

// Files sealed by independent code (the argon2 program and Python's AES-GCM)
// open here, and files sealed here open there.
TEST(SyncFileCrossCheck, OtherImplementationsReadAndWriteTheSameFormat) {
  TempDir dir;
  const std::string document = empty_document();
  put_file(dir.file("plain.json"), document);
  int status = 0;
  run_capture(fmt::format("python3 '{}' seal '{}' '{}' '{}' '{}' 2>&1", crosscheck_script(), dir.file("theirs"),
                          kPassphrase, "0123456789abcdef", dir.file("plain.json")),
              status);
  ASSERT_EQ(status, 0) << "python3-cryptography and argon2 are needed (scripts/packages.txt)";
  // With an empty cache the key must come from the salt and costs that the script wrote into the
  // header.
  std::optional<SyncKey> cache;
  auto opened = decrypt_sync_file(dir.file("theirs"), kPassphrase, cache);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(opened->written_by, "device-a");

  std::array<std::uint8_t, 16> salt{};
  // Exactly the 16 characters are copied, without the terminating zero.
  std::memcpy(salt.data(), "fedcba9876543210", 16);
  auto key = derive_sync_key(kPassphrase, salt, kNewSyncKeyParams);
  ASSERT_TRUE(key);
  put_file(dir.file("ours"), sealed(document, *key));
  // Error output is not merged in here, because the captured text must equal the document byte for
  // byte.
  const std::string plaintext =
      run_capture(fmt::format("python3 '{}' open '{}' '{}'", crosscheck_script(), dir.file("ours"), kPassphrase), status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(plaintext, document);
}

}  // namespace
}  // namespace cv::store
