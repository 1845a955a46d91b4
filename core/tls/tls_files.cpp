// The TLS file reader, the PEM section scan and the early check.
#include "core/tls/tls_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/dialect/white_space.hpp"
#include "core/fs/user_file.hpp"
#include "core/tls/internal/bounded_read.hpp"

namespace cv {
namespace tls_internal {

// Turns an errno value into text, for example ENOENT into "No such file or directory". The result
// is a copy, because the buffer ends with the call.
std::string os_reason(int err) {
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  const char* text = strerror_r(err, buffer, sizeof buffer);
  return text ? std::string(text) : fmt::format("error {}", err);
}

// Returns the whole content or the kind of failure, and leaves the wording to the caller. Only the
// os kind carries a reason.
std::expected<std::string, FileReadFailure> read_bounded_file(std::string_view path,
                                                             std::uint64_t limit) {
  // stat needs a terminating zero, which a string_view does not promise.
  const std::string path_z(path);
  struct stat info {};
  if (::stat(path_z.c_str(), &info) != 0) {
    return std::unexpected(FileReadFailure{FileReadFailure::Kind::os, os_reason(errno)});
  }
  // Refuses a large file before reading any of it. The size is trusted only for regular files,
  // since st_size has no such meaning for a pipe or a device.
  if (S_ISREG(info.st_mode) && static_cast<std::uint64_t>(info.st_size) > limit) {
    return std::unexpected(FileReadFailure{FileReadFailure::Kind::too_large, {}});
  }
  auto content = read_user_file_fd(path, limit);
  // Must come before the general branch, which would report ENODEV as an ordinary system error.
  if (!content && content.error() == ENODEV) {
    return std::unexpected(FileReadFailure{FileReadFailure::Kind::not_regular, {}});
  }
  if (!content) {
    return std::unexpected(FileReadFailure{FileReadFailure::Kind::os, os_reason(content.error())});
  }
  // The file can grow between stat and the read, so the size that counts is checked again.
  if (content->size() > limit) {
    return std::unexpected(FileReadFailure{FileReadFailure::Kind::too_large, {}});
  }
  return std::move(*content);
}

}  // namespace tls_internal

namespace {

using tls_internal::FileReadFailure;

constexpr std::string_view kBeginMarker = "-----BEGIN ";
constexpr std::string_view kDashes = "-----";
// Older encrypted keys keep a plain label such as "RSA PRIVATE KEY" and show the encryption only
// in this header line, so the labels alone cannot reveal it.
constexpr std::string_view kLegacyEncrypted = "Proc-Type: 4,ENCRYPTED";

AppError tls_error(std::string_view message) {
  return AppError::with_kind_hint(ErrorKind::tls, message);
}

// Labels are compared whole, so "ENCRYPTED PRIVATE KEY" does not count as a key here.
bool has_private_key(const PemScan& scan) {
  return scan.has("RSA PRIVATE KEY") || scan.has("EC PRIVATE KEY") || scan.has("PRIVATE KEY");
}

// A key file that names the certificate file is the certificate file.
std::optional<std::string_view> separate_key_path(const TlsFiles& files) {
  // client_cert_file must be set, and both callers return early when it is not. The paths are
  // compared as text: "a.pem" and "./a.pem" count as two files. The returned view points into
  // files.
  if (files.client_key_file && *files.client_key_file != *files.client_cert_file) {
    return std::string_view(*files.client_key_file);
  }
  return std::nullopt;
}

}  // namespace

// The label names the file's role in the message: "CA file" and a missing /x/a.pem give "Cannot
// read the CA file /x/a.pem: No such file or directory".
Result<std::string> read_tls_file(std::string_view path, std::string_view label) {
  auto content = tls_internal::read_bounded_file(path, kMaxTlsFileBytes);
  if (content) return std::move(*content);
  if (content.error().kind == FileReadFailure::Kind::not_regular) {
    return std::unexpected(not_a_regular_file(path));
  }
  if (content.error().kind == FileReadFailure::Kind::too_large) {
    return std::unexpected(
        tls_error(fmt::format("The {} {} is larger than 4 MB; choose a PEM file.", label, path)));
  }
  return std::unexpected(
      tls_error(fmt::format("Cannot read the {} {}: {}", label, path, content.error().reason)));
}

bool PemScan::has(std::string_view label) const {
  return std::find(labels.begin(), labels.end(), label) != labels.end();
}

// Collects the labels of the BEGIN lines in file order. Bodies and END lines are not examined, so
// a label found here does not prove that the item can be decoded.
PemScan scan_pem_sections(std::string_view text) {
  PemScan scan;
  scan.legacy_encrypted = text.find(kLegacyEncrypted) != std::string_view::npos;
  std::size_t start = 0;
  // start may equal the size, which gives one last empty line after a final newline. For "a\n"
  // start goes 0, 2, 3 and the loop ends; an empty text takes one pass.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    // Invalid UTF-8 is no white space and no marker byte, so trimming the raw
    // bytes finds the same sections as trimming the repaired text would.
    const std::string_view line = trim_unicode_white_space(text.substr(start, end - start));
    // At least 11 + 5 = 16 characters, so the length computed for the label cannot wrap below
    // zero. "-----BEGIN CERTIFICATE-----" has 27, which leaves 27 - 11 - 5 = 11 for "CERTIFICATE".
    if (line.size() >= kBeginMarker.size() + kDashes.size() && line.starts_with(kBeginMarker) &&
        line.ends_with(kDashes)) {
      scan.labels.emplace_back(
          line.substr(kBeginMarker.size(), line.size() - kBeginMarker.size() - kDashes.size()));
    }
    start = end + 1;
  }
  return scan;
}

// Checks the CA file, then the certificate, then the key, and reports the first problem. It takes
// no SSL mode, so a CA file that is set is always read. With no files set it succeeds.
Result<void> check_tls_files(const TlsFiles& files) {
  if (files.ca_file) {
    auto ca = read_tls_file(*files.ca_file, kCaFileLabel);
    if (!ca) return std::unexpected(std::move(ca.error()));
    const PemScan scan = scan_pem_sections(*ca);
    if (!scan.has("CERTIFICATE") && !scan.has("TRUSTED CERTIFICATE")) {
      return std::unexpected(tls_error(
          fmt::format("The CA file {} holds no PEM certificate (-----BEGIN CERTIFICATE-----). "
                      "Choose the CA bundle .pem.",
                      *files.ca_file)));
    }
  }
  // A key without a certificate was refused by check_tls_paths already.
  if (!files.client_cert_file) return {};

  const std::string& cert_path = *files.client_cert_file;
  auto cert = read_tls_file(cert_path, kClientCertLabel);
  if (!cert) return std::unexpected(std::move(cert.error()));
  const PemScan cert_scan = scan_pem_sections(*cert);
  // Unlike the CA file, a client certificate under the label "TRUSTED CERTIFICATE" is not
  // accepted.
  if (!cert_scan.has("CERTIFICATE")) {
    return std::unexpected(
        tls_error(fmt::format("The client certificate {} holds no PEM certificate.", cert_path)));
  }

  const std::optional<std::string_view> key_path = separate_key_path(files);
  PemScan key_scan;
  if (key_path) {
    auto key = read_tls_file(*key_path, kClientKeyLabel);
    if (!key) return std::unexpected(std::move(key.error()));
    key_scan = scan_pem_sections(*key);
  } else {
    key_scan = cert_scan;
  }
  // Comes before the search for a usable key. Otherwise an "ENCRYPTED PRIVATE KEY" would be
  // reported as no key at all, and a legacy encrypted key would pass because of its plain label.
  if (key_scan.legacy_encrypted || key_scan.has("ENCRYPTED PRIVATE KEY")) {
    return std::unexpected(
        tls_error("The client key is encrypted. Save an unencrypted copy (openssl pkey -in "
                  "key.pem -out plain.pem) and choose that."));
  }
  if (!has_private_key(key_scan)) {
    if (key_path) {
      return std::unexpected(AppError::tls(
          fmt::format("The client key {} holds no PEM private key.", *key_path)));
    }
    return std::unexpected(AppError::tls(
        fmt::format("{} holds no private key. Choose the client key file too.", cert_path)));
  }
  return {};
}

// Joins certificate and key into one PEM text, certificate first, or returns nullopt when no
// certificate is set. A key file with the same path is not appended a second time. The content is
// not examined here.
Result<std::optional<std::string>> load_client_identity_pem(const TlsFiles& files) {
  if (!files.client_cert_file) return std::optional<std::string>();
  auto identity = read_tls_file(*files.client_cert_file, kClientCertLabel);
  if (!identity) return std::unexpected(std::move(identity.error()));
  if (const auto key_path = separate_key_path(files)) {
    auto key = read_tls_file(*key_path, kClientKeyLabel);
    if (!key) return std::unexpected(std::move(key.error()));
    // Without the line break the END line of the certificate and the BEGIN line of the key would
    // run together, and the key would not be recognised.
    if (!identity->ends_with('\n')) identity->push_back('\n');
    identity->append(*key);
  }
  return std::optional<std::string>(std::move(*identity));
}

}  // namespace cv
