#include "ssh/private_key.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <functional>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "ssh/testing/test_keys.hpp"

namespace cv::ssh {
namespace {

using testing::read_file;
using testing::TempDir;

// Real key files made by ssh-keygen, in each format a user may pick.
class PrivateKeyFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    keygen("ed25519", "-t ed25519", "");
    keygen("ed25519_encrypted", "-t ed25519", "right-passphrase");
    keygen("rsa_pem", "-t rsa -b 2048 -m PEM", "");
    keygen("rsa_pem_aes128", "-t rsa -b 2048 -m PEM", "right-passphrase");
    keygen("ec_pem", "-t ecdsa -m PEM", "");
    keygen("pkcs8", "-t ecdsa -m PKCS8", "");
    keygen("pkcs8_encrypted", "-t ecdsa -m PKCS8", "right-passphrase");
  }

  void keygen(const std::string& name, const std::string& options, const std::string& passphrase) {
    const auto file = dir_.path() / name;
    const std::string command =
        fmt::format("ssh-keygen -q {} -N '{}' -C test -f '{}' >/dev/null 2>&1", options, passphrase, file.string());
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }

  std::string key(const std::string& name) const { return read_file(dir_.path() / name); }
  std::string path(const std::string& name) const { return (dir_.path() / name).string(); }

  TempDir dir_;
};

std::string replace(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

std::string crlf(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

constexpr std::string_view kCertificate =
    "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIUQ==\n-----END CERTIFICATE-----\n";

TEST_F(PrivateKeyFiles, UsableKeysLoadInEveryFormat) {
  struct Case {
    const char* name;
    std::function<std::string()> content;
    std::optional<std::string> passphrase;
    std::string key_type;
  };
  const Case cases[] = {
      {"OpenSSH", [&] { return key("ed25519"); }, std::nullopt, "ssh-ed25519"},
      {"OpenSSH with an unneeded passphrase", [&] { return key("ed25519"); }, "ignored", "ssh-ed25519"},
      {"OpenSSH encrypted", [&] { return key("ed25519_encrypted"); }, "right-passphrase", "ssh-ed25519"},
      {"Windows line endings", [&] { return crlf(key("ed25519")); }, std::nullopt, "ssh-ed25519"},
      {"byte-order marks", [&] { return "\xef\xbb\xbf\xef\xbb\xbf" + key("ed25519"); }, std::nullopt, "ssh-ed25519"},
      {"PKCS#1", [&] { return key("rsa_pem"); }, std::nullopt, "ssh-rsa"},
      {"certificate block before the key", [&] { return std::string(kCertificate) + key("rsa_pem"); }, std::nullopt,
       "ssh-rsa"},
      {"text after the key", [&] { return key("rsa_pem") + "trailing notes\n"; }, std::nullopt, "ssh-rsa"},
      {"legacy AES-128-CBC", [&] { return key("rsa_pem_aes128"); }, "right-passphrase", "ssh-rsa"},
      {"SEC 1", [&] { return key("ec_pem"); }, std::nullopt, "ecdsa-sha2-nistp256"},
      {"PKCS#8", [&] { return key("pkcs8"); }, std::nullopt, "ecdsa-sha2-nistp256"},
      {"encrypted PKCS#8", [&] { return key("pkcs8_encrypted"); }, "right-passphrase", "ecdsa-sha2-nistp256"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = dir_.write("candidate", c.content());
    auto loaded = load_private_key(file.string(), c.passphrase);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->key_type(), c.key_type);
  }
}

TEST_F(PrivateKeyFiles, WrongChoicesAreNamed) {
  const std::string p = path("candidate");
  struct Case {
    const char* name;
    std::function<std::string()> content;
    std::optional<std::string> passphrase;
    KeyLoadFailure failure;
  };
  const std::string no_key = fmt::format(
      "{}: no private key found. Choose an OpenSSH or PEM (.pem) private key file.", p);
  const std::string public_key =
      fmt::format("{}: this is a public key. Choose the private key (the file without .pub).", p);
  const std::string legacy = fmt::format(
      "{} uses old OpenSSL key encryption (e.g. DES-EDE3-CBC), which is not supported. Re-save it with "
      "`ssh-keygen -p -f {}` (keeps the passphrase, writes the OpenSSH format).",
      p, p);
  const std::string wrong_passphrase = fmt::format("Cannot decrypt SSH key {}: check its passphrase.", p);
  const Case cases[] = {
      {"empty file", [] { return std::string(); }, std::nullopt, no_key},
      {"only white space", [] { return std::string(" \n\t\n"); }, std::nullopt, no_key},
      {"DSA in the old PEM form", [] { return std::string("-----BEGIN DSA PRIVATE KEY-----\nAAAA\n-----END DSA PRIVATE KEY-----\n"); },
       std::nullopt, no_key},
      {"indented BEGIN line", [&] { return " " + key("ed25519"); }, std::nullopt, no_key},
      {"OpenSSH public key", [&] { return key("ed25519.pub"); }, std::nullopt, public_key},
      {"RSA public key", [&] { return key("rsa_pem.pub"); }, std::nullopt, public_key},
      {"PEM public key", [] { return std::string("-----BEGIN PUBLIC KEY-----\nMFkw\n-----END PUBLIC KEY-----\n"); },
       std::nullopt, public_key},
      {"certificate alone", [] { return std::string(kCertificate); }, std::nullopt,
       fmt::format("{}: this file holds a certificate, not a private key.", p)},
      {"PuTTY key after blank lines", [] { return std::string("\n\n  PuTTY-User-Key-File-3: ssh-ed25519\n"); },
       std::nullopt,
       fmt::format("{}: this is a PuTTY .ppk key. In PuTTYgen choose Conversions \u2192 Export OpenSSH key, then "
                   "choose that file.",
                   p)},
      {"unclosed block", [&] { return replace(key("ed25519"), "-----END OPENSSH PRIVATE KEY-----", ""); },
       std::nullopt,
       fmt::format("{}: the OPENSSH PRIVATE KEY block is not closed (-----END OPENSSH PRIVATE KEY----- is missing).",
                   p)},
      {"legacy DES-EDE3-CBC with passphrase",
       [&] { return replace(key("rsa_pem_aes128"), "DEK-Info: AES-128-CBC", "DEK-Info: DES-EDE3-CBC"); },
       "right-passphrase", legacy},
      {"legacy AES-256-CBC without passphrase",
       [&] { return replace(key("rsa_pem_aes128"), "DEK-Info: AES-128-CBC", "DEK-Info: AES-256-CBC"); },
       std::nullopt, legacy},
      {"encrypted OpenSSH without passphrase", [&] { return key("ed25519_encrypted"); }, std::nullopt,
       NeedsPassphrase{}},
      {"encrypted OpenSSH with an empty passphrase", [&] { return key("ed25519_encrypted"); }, "",
       NeedsPassphrase{}},
      {"encrypted PKCS#8 without passphrase", [&] { return key("pkcs8_encrypted"); }, std::nullopt,
       NeedsPassphrase{}},
      {"encrypted OpenSSH, wrong passphrase", [&] { return key("ed25519_encrypted"); }, "wrong", wrong_passphrase},
      {"legacy AES-128-CBC, wrong passphrase", [&] { return key("rsa_pem_aes128"); }, "wrong", wrong_passphrase},
      {"encrypted PKCS#8, wrong passphrase", [&] { return key("pkcs8_encrypted"); }, "wrong", wrong_passphrase},
      {"not UTF-8", [] { return std::string("\x30\x82\x04\xa4\x02\x01\x00\x02\x82\x01\x01\x00\xc3", 13); },
       std::nullopt,
       fmt::format("{} is not a text key file. Choose an OpenSSH or PEM (.pem) private key.", p)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.write("candidate", c.content());
    auto loaded = load_private_key(p, c.passphrase);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error(), c.failure);
  }
}

TEST_F(PrivateKeyFiles, CorruptKeyDataNamesTheDecoder) {
  const std::string p = path("candidate");
  dir_.write("candidate", "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n");
  auto loaded = load_private_key(p, std::nullopt);
  ASSERT_FALSE(loaded.has_value());
  const auto* text = std::get_if<std::string>(&loaded.error());
  ASSERT_NE(text, nullptr);
  EXPECT_TRUE(text->starts_with(fmt::format("Cannot read SSH key {}: ", p))) << *text;
}

TEST_F(PrivateKeyFiles, SizeLimitIsDecidedBeforeReading) {
  // Padding after the END line is ignored, so a key can be made exactly as
  // large as the limit.
  std::string exact = key("ed25519");
  exact.append(kMaxPrivateKeyFileSize - exact.size(), '\n');
  dir_.write("exact", exact);
  EXPECT_TRUE(load_private_key(path("exact"), std::nullopt).has_value());

  dir_.write("over", exact + "\n");
  auto over = load_private_key(path("over"), std::nullopt);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), KeyLoadFailure(fmt::format("{} is too large to be an SSH private key.", path("over"))));
}

TEST_F(PrivateKeyFiles, AFifoOrADeviceIsRefusedUnopened) {
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  for (const std::string& p : {path("fifo"), std::string("/dev/zero")}) {
    SCOPED_TRACE(p);
    auto loaded = load_private_key(p, std::nullopt);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error(), KeyLoadFailure(p + " is not a regular file."));
  }
}

TEST_F(PrivateKeyFiles, MissingFileGivesTheSystemText) {
  auto loaded = load_private_key(path("absent"), std::nullopt);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error(),
            KeyLoadFailure(fmt::format("Cannot read SSH key {}: No such file or directory (os error 2)", path("absent"))));
}

TEST(KeyDecodeMessage, ChoosesByEncryption) {
  EXPECT_EQ(key_decode_message(false, "/k", {true, "x"}), KeyLoadFailure(NeedsPassphrase{}));
  EXPECT_EQ(key_decode_message(true, "/k", {false, "bad padding"}),
            KeyLoadFailure("Cannot decrypt SSH key /k: check its passphrase."));
  EXPECT_EQ(key_decode_message(false, "/k", {false, "bad padding"}),
            KeyLoadFailure("Cannot read SSH key /k: bad padding"));
}

}  // namespace
}  // namespace cv::ssh
