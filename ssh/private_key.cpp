// Private-key files: a fixed order of checks, each with the sentence that
// tells the user what to choose instead, then libssh's decoder.
#include "ssh/private_key.hpp"

#include <array>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/fs/user_file.hpp"
#include "core/utf8.hpp"
#include "ssh/internal/codec.hpp"
#include "ssh/internal/os_error.hpp"
#include "ssh/internal/private_key_impl.hpp"

namespace cv::ssh {
namespace {

constexpr std::array<std::string_view, 5> kPrivateKeyLabels = {
    "OPENSSH PRIVATE KEY", "RSA PRIVATE KEY", "EC PRIVATE KEY", "PRIVATE KEY", "ENCRYPTED PRIVATE KEY",
};

std::string cannot_read(std::string_view path, std::string_view why) {
  return fmt::format("Cannot read SSH key {}: {}", path, why);
}

// Decodes one UTF-8 code point at `at` (the text is known to be valid).
std::uint32_t code_point_at(std::string_view text, std::size_t at, std::size_t& length) {
  const auto c = static_cast<unsigned char>(text[at]);
  if (c < 0x80) {
    length = 1;
    return c;
  }
  length = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
  std::uint32_t cp = c & (0x3f >> (length - 1));
  for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (text[at + k] & 0x3f);
  return cp;
}

bool is_unicode_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f ||
         cp == 0x205f || cp == 0x3000;
}

std::string_view trim_leading_space(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t length = 0;
    if (!is_unicode_space(code_point_at(text, at, length))) break;
    at += length;
  }
  return text.substr(at);
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find('\n', start);
    std::string_view line = text.substr(start, at == std::string_view::npos ? text.npos : at - start);
    if (at != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (at == std::string_view::npos) return lines;
    start = at + 1;
  }
}

std::string begin_line(std::string_view label) { return fmt::format("-----BEGIN {}-----", label); }
std::string end_line(std::string_view label) { return fmt::format("-----END {}-----", label); }

// Whether an OpenSSH-format block names a cipher other than "none". A body
// that cannot be read is left to the decoder, which then reports it.
bool openssh_block_is_encrypted(const std::vector<std::string_view>& body) {
  std::string joined;
  for (std::string_view line : body) joined += line;
  const auto bytes = internal::base64_decode(joined);
  constexpr std::string_view kMagic{"openssh-key-v1\0", 15};
  if (!bytes || bytes->size() < kMagic.size() + 4) return false;
  if (!std::equal(kMagic.begin(), kMagic.end(), bytes->begin())) return false;
  const internal::Bytes rest(bytes->begin() + static_cast<std::ptrdiff_t>(kMagic.size()), bytes->end());
  const auto cipher = internal::blob_first_string(rest);
  return cipher && *cipher != "none";
}

std::expected<PrivateKey, KeyDecodeFailure> decode_block(const std::string& block,
                                                         const char* passphrase) {
  ssh_key key = nullptr;
  const int rc = ssh_pki_import_privkey_base64(block.c_str(), passphrase, nullptr, nullptr, &key);
  if (rc != SSH_OK || key == nullptr) {
    if (key != nullptr) ssh_key_free(key);
    return std::unexpected(KeyDecodeFailure{false, "the key data is not valid or its type is not supported"});
  }
  return PrivateKey(std::make_unique<PrivateKey::Impl>(key));
}

}  // namespace

PrivateKey::PrivateKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PrivateKey::PrivateKey(PrivateKey&&) noexcept = default;
PrivateKey& PrivateKey::operator=(PrivateKey&&) noexcept = default;
PrivateKey::~PrivateKey() = default;

std::string PrivateKey::key_type() const {
  const char* name = ssh_key_type_to_char(ssh_key_type(impl_->key));
  return name != nullptr ? name : "";
}

KeyLoadFailure key_decode_message(bool encrypted, std::string_view path,
                                  const KeyDecodeFailure& failure) {
  if (failure.needs_passphrase) return NeedsPassphrase{};
  if (encrypted) return fmt::format("Cannot decrypt SSH key {}: check its passphrase.", path);
  return cannot_read(path, failure.text);
}

std::expected<PrivateKey, KeyLoadFailure> load_private_key(
    std::string_view path, const std::optional<std::string>& passphrase) {
  auto fail = [](std::string text) { return std::unexpected(KeyLoadFailure{std::move(text)}); };
  const std::filesystem::path file{std::string(path)};

  // A FIFO or a device is refused in the words of every file command.
  if (auto check = check_user_file(path); !check && check.error().kind == ErrorKind::invalid_input) {
    return fail(check.error().message);
  }
  std::error_code error;
  const auto size = std::filesystem::file_size(file, error);
  if (error) return fail(cannot_read(path, internal::os_error_text(error)));
  if (size > kMaxPrivateKeyFileSize) return fail(fmt::format("{} is too large to be an SSH private key.", path));

  auto read = read_user_file_fd(path, kMaxPrivateKeyFileSize);
  if (!read && read.error() == ENODEV) return fail(not_a_regular_file(path).message);
  if (!read) return fail(cannot_read(path, internal::os_error_text(read.error())));
  if (read->size() > kMaxPrivateKeyFileSize) {
    return fail(fmt::format("{} is too large to be an SSH private key.", path));
  }
  const std::string content = std::move(*read);

  if (!is_valid_utf8(content)) {
    return fail(fmt::format(
        "{} is not a text key file. Choose an OpenSSH or PEM (.pem) private key.", path));
  }
  std::string_view text = content;
  while (text.starts_with("\xef\xbb\xbf")) text.remove_prefix(3);

  if (trim_leading_space(text).starts_with("PuTTY-User-Key-File")) {
    return fail(fmt::format(
        "{}: this is a PuTTY .ppk key. In PuTTYgen choose Conversions \u2192 Export OpenSSH key, "
        "then choose that file.",
        path));
  }

  const auto lines = split_lines(text);
  std::optional<std::string_view> label;
  std::size_t begin_at = 0;
  for (std::size_t i = 0; i < lines.size() && !label; ++i) {
    for (std::string_view candidate : kPrivateKeyLabels) {
      if (lines[i] == begin_line(candidate)) {
        label = candidate;
        begin_at = i;
        break;
      }
    }
  }
  if (!label) {
    std::string_view first;
    for (std::string_view line : lines) {
      if (!line.empty()) {
        first = line;
        break;
      }
    }
    if (first.starts_with("ssh-") || first.starts_with("ecdsa-") ||
        first.find("PUBLIC KEY") != std::string_view::npos) {
      return fail(fmt::format(
          "{}: this is a public key. Choose the private key (the file without .pub).", path));
    }
    if (first.find("CERTIFICATE") != std::string_view::npos) {
      return fail(fmt::format("{}: this file holds a certificate, not a private key.", path));
    }
    return fail(fmt::format(
        "{}: no private key found. Choose an OpenSSH or PEM (.pem) private key file.", path));
  }

  const std::string end = end_line(*label);
  std::size_t end_at = begin_at;
  while (end_at < lines.size() && lines[end_at] != end) ++end_at;
  if (end_at == lines.size()) {
    return fail(fmt::format("{}: the {} block is not closed ({} is missing).", path, *label, end));
  }
  std::string block;
  for (std::size_t i = begin_at; i <= end_at; ++i) {
    block += lines[i];
    block += '\n';
  }

  const bool legacy_encrypted = block.find("Proc-Type: 4,ENCRYPTED") != std::string::npos;
  bool encrypted = *label == "ENCRYPTED PRIVATE KEY" || legacy_encrypted;
  if (!encrypted && *label == "OPENSSH PRIVATE KEY") {
    encrypted = openssh_block_is_encrypted({lines.begin() + static_cast<std::ptrdiff_t>(begin_at) + 1,
                                            lines.begin() + static_cast<std::ptrdiff_t>(end_at)});
  }
  if (legacy_encrypted && block.find("DEK-Info: AES-128-CBC") == std::string::npos) {
    return fail(fmt::format(
        "{} uses old OpenSSL key encryption (e.g. DES-EDE3-CBC), which is not supported. Re-save it "
        "with `ssh-keygen -p -f {}` (keeps the passphrase, writes the OpenSSH format).",
        path, path));
  }
  const bool has_passphrase = passphrase && !passphrase->empty();
  if (encrypted && !has_passphrase) return std::unexpected(KeyLoadFailure{NeedsPassphrase{}});

  auto key = decode_block(block, encrypted ? passphrase->c_str() : nullptr);
  if (!key) return std::unexpected(key_decode_message(encrypted, path, key.error()));
  return std::move(*key);
}

}  // namespace cv::ssh
