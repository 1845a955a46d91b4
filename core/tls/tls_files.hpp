// Reading and inspecting a connection's TLS files (CA file, client
// certificate, client key) before any network traffic, and the client
// identity as one PEM text for HTTP clients that take it in that form.
//
// Every function reads the files afresh on each call (a file the user fixes is
// read again on the next connect) and keeps nothing, so any thread may call
// them. They block on file reads: the connect flow runs them on the blocking
// pool. Every error is of kind tls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/conn_config.hpp"
#include "core/error.hpp"

namespace cv {

// No TLS file is read past this size, so a wrong choice (a dump, a disk
// image) never loads into memory.
inline constexpr std::uint64_t kMaxTlsFileBytes = 4'194'304;

// The labels that name a file in messages.
inline constexpr std::string_view kCaFileLabel = "CA file";
inline constexpr std::string_view kClientCertLabel = "client certificate";
inline constexpr std::string_view kClientKeyLabel = "client key";

// The action of the errors about the CA file or client identity that the TLS
// configuration itself reads.
inline constexpr std::string_view kTlsFilesAction =
    "Check that the certificate files exist and are PEM encoded.";

// The file's bytes. Fails with "Cannot read the {label} {path}: {reason}"
// when the file cannot be examined or read, and with "The {label} {path} is
// larger than 4 MB; choose a PEM file." when it holds more than
// kMaxTlsFileBytes bytes (a regular file that large is not read at all; a
// device or pipe is cut off there). Both carry the tls standard action.
[[nodiscard]] Result<std::string> read_tls_file(std::string_view path, std::string_view label);

// The PEM sections of a text: the label of every line that, trimmed of white
// space, is at least 16 bytes, begins with "-----BEGIN " and ends with
// "-----", in file order; and whether "Proc-Type: 4,ENCRYPTED" appears
// anywhere (a legacy encrypted key).
struct PemScan {
  std::vector<std::string> labels;
  bool legacy_encrypted = false;

  bool has(std::string_view label) const;
};
PemScan scan_pem_sections(std::string_view text);

// The early check: the CA file must hold a CERTIFICATE or TRUSTED
// CERTIFICATE section; a client certificate a CERTIFICATE section; the key (the
// key file when set and not the certificate's own path, else the certificate
// file) an unencrypted RSA, EC or PKCS #8 private key. Whether key and
// certificate belong together is decided by build_tls_client_config.
[[nodiscard]] Result<void> check_tls_files(const TlsFiles& files);

// None without a client certificate; else the certificate file's text,
// followed (after a line feed when the text does not end with one) by the key
// file's text when a key file with another path is set. The contents are not
// inspected.
[[nodiscard]] Result<std::optional<std::string>> load_client_identity_pem(const TlsFiles& files);

}  // namespace cv
