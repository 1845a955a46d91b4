#include "core/tls/tls_files.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/tls/tls_testing.hpp"

namespace cv {
namespace {

using ::testing::ElementsAreArray;
using tls_testing::ScratchDir;

constexpr std::string_view kStandardAction = "Check the SSL mode and the server certificate.";

// Section texts: the early check looks at labels only.
constexpr std::string_view kCert =
    "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
constexpr std::string_view kTrustedCert =
    "-----BEGIN TRUSTED CERTIFICATE-----\nMIIB\n-----END TRUSTED CERTIFICATE-----\n";
constexpr std::string_view kKey = "-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----\n";
constexpr std::string_view kRsaKey =
    "-----BEGIN RSA PRIVATE KEY-----\nMIIE\n-----END RSA PRIVATE KEY-----\n";
constexpr std::string_view kEcKey =
    "-----BEGIN EC PRIVATE KEY-----\nMHc\n-----END EC PRIVATE KEY-----\n";
constexpr std::string_view kEncryptedKey =
    "-----BEGIN ENCRYPTED PRIVATE KEY-----\nMIIF\n-----END ENCRYPTED PRIVATE KEY-----\n";
constexpr std::string_view kLegacyEncryptedKey =
    "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00\n\n"
    "MIIE\n-----END RSA PRIVATE KEY-----\n";

std::string join(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) out += part;
  return out;
}

// --- PEM section scan ------------------------------------------------------

TEST(ScanPemSections, FindsBeginLinesByTheirTrimmedShape) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> labels;
    bool legacy_encrypted;
  };
  const std::vector<Case> cases = {
      {"plain", std::string(kCert), {"CERTIFICATE"}, false},
      {"labels in file order", join({kKey, kCert, kTrustedCert}),
       {"PRIVATE KEY", "CERTIFICATE", "TRUSTED CERTIFICATE"}, false},
      {"indented with spaces and tabs", "  \t-----BEGIN CERTIFICATE-----  \n", {"CERTIFICATE"},
       false},
      {"indented with a no-break space", "\u00a0-----BEGIN CERTIFICATE-----\n", {"CERTIFICATE"},
       false},
      {"CRLF line ends", "-----BEGIN CERTIFICATE-----\r\nMIIB\r\n", {"CERTIFICATE"}, false},
      {"no final line feed", "-----BEGIN EC PRIVATE KEY-----", {"EC PRIVATE KEY"}, false},
      {"text after the closing dashes", "-----BEGIN CERTIFICATE----- extra\n", {}, false},
      {"four closing dashes", "-----BEGIN CERTIFICATE----\n", {}, false},
      {"no space after BEGIN", "-----BEGINCERTIFICATE-----\n", {}, false},
      {"text before the dashes", "x -----BEGIN CERTIFICATE-----\n", {}, false},
      {"shortest line, empty label", "-----BEGIN -----\n", {""}, false},
      {"invalid UTF-8 elsewhere", "\xff\xfe\n-----BEGIN CERTIFICATE-----\n\xc3", {"CERTIFICATE"},
       false},
      {"legacy encryption header", std::string(kLegacyEncryptedKey), {"RSA PRIVATE KEY"}, true},
      {"legacy header anywhere", "note: Proc-Type: 4,ENCRYPTED here", {}, true},
      {"empty", "", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PemScan scan = scan_pem_sections(c.text);
    EXPECT_THAT(scan.labels, ElementsAreArray(c.labels));
    EXPECT_EQ(scan.legacy_encrypted, c.legacy_encrypted);
  }
}

// --- The bounded reader ----------------------------------------------------

TEST(ReadTlsFile, ReadsUpToFourMegabytesAndRefusesMore) {
  ScratchDir dir;
  const std::string at_limit = dir.write("at_limit.pem", std::string(kMaxTlsFileBytes, 'a'));
  auto read = read_tls_file(at_limit, kCaFileLabel);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(read->size(), kMaxTlsFileBytes);

  const std::string over = dir.write("over.pem", std::string(kMaxTlsFileBytes + 1, 'a'));
  auto refused = read_tls_file(over, kClientCertLabel);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ErrorKind::tls);
  EXPECT_EQ(refused.error().message,
            "The client certificate " + over + " is larger than 4 MB; choose a PEM file.");
  EXPECT_EQ(refused.error().action, kStandardAction);
}

TEST(ReadTlsFile, RefusesAnEndlessDeviceOrAFifoUnread) {
  ScratchDir dir;
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {std::string("/dev/zero"), fifo}) {
    SCOPED_TRACE(path);
    auto refused = read_tls_file(path, kClientKeyLabel);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, ErrorKind::invalid_input);
    EXPECT_EQ(refused.error().message, path + " is not a regular file.");
  }
}

TEST(ReadTlsFile, ReportsTheSystemReason) {
  ScratchDir dir;
  struct Case {
    const char* name;
    std::string path;
    std::string_view label;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"missing", dir.path() + "/missing.pem", kCaFileLabel,
       "Cannot read the CA file " + dir.path() + "/missing.pem: No such file or directory"},
      {"a folder", dir.path(), kClientKeyLabel,
       "Cannot read the client key " + dir.path() + ": Is a directory"},
      {"below a file", dir.write("plain", "x") + "/ca.pem", kClientCertLabel,
       "Cannot read the client certificate " + dir.path() + "/plain/ca.pem: Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_tls_file(c.path, c.label);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind, ErrorKind::tls);
    EXPECT_EQ(read.error().message, c.message);
    EXPECT_EQ(read.error().action, kStandardAction);
  }
}

// --- The early check -------------------------------------------------------

struct FilesCase {
  const char* name;
  // File contents by name; a name that is not listed is a missing file.
  std::vector<std::pair<std::string, std::string>> contents;
  std::optional<std::string> ca, cert, key;
  // Empty for success; "{dir}" stands for the scratch folder.
  std::string message;
  std::optional<std::string_view> action;
};

std::string expand(std::string text, const std::string& dir) {
  for (std::size_t at; (at = text.find("{dir}")) != std::string::npos;) {
    text.replace(at, 5, dir);
  }
  return text;
}

TEST(CheckTlsFiles, DecidesByTheSectionsOfEachFile) {
  const std::string encrypted =
      "The client key is encrypted. Save an unencrypted copy (openssl pkey -in key.pem -out "
      "plain.pem) and choose that.";
  const std::vector<FilesCase> cases = {
      {"nothing set", {}, {}, {}, {}, "", {}},
      {"CA bundle", {{"ca.pem", join({kCert, kCert})}}, "ca.pem", {}, {}, "", {}},
      {"CA of trusted certificates only", {{"ca.pem", std::string(kTrustedCert)}}, "ca.pem", {},
       {}, "", {}},
      {"CA holding a key only", {{"ca.pem", std::string(kKey)}}, "ca.pem", {}, {},
       "The CA file {dir}/ca.pem holds no PEM certificate (-----BEGIN CERTIFICATE-----). Choose "
       "the CA bundle .pem.",
       kStandardAction},
      {"CA of garbage bytes", {{"ca.pem", std::string("\x00\x01\xff garbage", 11)}}, "ca.pem",
       {}, {},
       "The CA file {dir}/ca.pem holds no PEM certificate (-----BEGIN CERTIFICATE-----). Choose "
       "the CA bundle .pem.",
       kStandardAction},
      {"CA missing", {}, "ca.pem", {}, {},
       "Cannot read the CA file {dir}/ca.pem: No such file or directory", kStandardAction},
      {"CA failure comes before the certificate's", {{"cert.pem", ""}}, "ca.pem", "cert.pem", {},
       "Cannot read the CA file {dir}/ca.pem: No such file or directory", kStandardAction},
      {"key alone is not read", {}, {}, {}, "key.pem", "", {}},
      {"certificate holding its key",
       {{"cert.pem", join({kCert, kKey})}}, {}, "cert.pem", {}, "", {}},
      {"certificate with RSA key file",
       {{"cert.pem", std::string(kCert)}, {"key.pem", std::string(kRsaKey)}}, {}, "cert.pem",
       "key.pem", "", {}},
      {"certificate with EC key file",
       {{"cert.pem", std::string(kCert)}, {"key.pem", std::string(kEcKey)}}, {}, "cert.pem",
       "key.pem", "", {}},
      {"certificate of trusted certificates only",
       {{"cert.pem", join({kTrustedCert, kKey})}}, {}, "cert.pem", {},
       "The client certificate {dir}/cert.pem holds no PEM certificate.", kStandardAction},
      {"certificate missing", {}, {}, "cert.pem", {},
       "Cannot read the client certificate {dir}/cert.pem: No such file or directory",
       kStandardAction},
      {"certificate holding an encrypted PKCS #8 key",
       {{"cert.pem", join({kCert, kEncryptedKey})}}, {}, "cert.pem", {}, encrypted,
       kStandardAction},
      {"certificate holding a legacy encrypted key",
       {{"cert.pem", join({kCert, kLegacyEncryptedKey})}}, {}, "cert.pem", {}, encrypted,
       kStandardAction},
      {"encrypted key file",
       {{"cert.pem", std::string(kCert)}, {"key.pem", std::string(kEncryptedKey)}}, {},
       "cert.pem", "key.pem", encrypted, kStandardAction},
      {"certificate without a key",
       {{"cert.pem", std::string(kCert)}}, {}, "cert.pem", {},
       "{dir}/cert.pem holds no private key. Choose the client key file too.", {}},
      {"key file naming the certificate file",
       {{"cert.pem", std::string(kCert)}}, {}, "cert.pem", "cert.pem",
       "{dir}/cert.pem holds no private key. Choose the client key file too.", {}},
      {"key file without a key",
       {{"cert.pem", std::string(kCert)}, {"key.pem", std::string(kCert)}}, {}, "cert.pem",
       "key.pem", "The client key {dir}/key.pem holds no PEM private key.", {}},
      {"key file missing", {{"cert.pem", join({kCert, kKey})}}, {}, "cert.pem", "key.pem",
       "Cannot read the client key {dir}/key.pem: No such file or directory", kStandardAction},
  };
  for (const FilesCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    for (const auto& [name, content] : c.contents) dir.write(name, content);
    auto in_dir = [&](const std::optional<std::string>& name) -> std::optional<std::string> {
      if (!name) return std::nullopt;
      return dir.path() + "/" + *name;
    };
    const TlsFiles files{in_dir(c.ca), in_dir(c.cert), in_dir(c.key)};
    const Result<void> checked = check_tls_files(files);
    if (c.message.empty()) {
      EXPECT_TRUE(checked.has_value()) << checked.error().message;
      continue;
    }
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().kind, ErrorKind::tls);
    EXPECT_EQ(checked.error().message, expand(c.message, dir.path()));
    EXPECT_EQ(checked.error().action, c.action);
    EXPECT_EQ(checked.error().code, std::nullopt);
    EXPECT_EQ(checked.error().detail, std::nullopt);
  }
}

TEST(CheckTlsFiles, AcceptsTheFilesOfARealPki) {
  ScratchDir dir;
  const auto& pki = tls_testing::pki();
  const TlsFiles files{dir.write("ca.pem", pki.ca_cert), dir.write("cert.pem", pki.client_cert),
                       dir.write("key.pem", pki.client_key_sec1)};
  EXPECT_TRUE(check_tls_files(files).has_value());
  const TlsFiles encrypted{std::nullopt, files.client_cert_file,
                           dir.write("enc.pem", pki.client_key_legacy_encrypted)};
  ASSERT_FALSE(check_tls_files(encrypted).has_value());
  EXPECT_THAT(check_tls_files(encrypted).error().message,
              ::testing::StartsWith("The client key is encrypted."));
}

// --- The client identity as one PEM text -----------------------------------

TEST(LoadClientIdentityPem, JoinsCertificateAndKey) {
  ScratchDir dir;
  const std::string cert_no_lf = dir.write("cert_no_lf.pem", "CERT");
  const std::string cert_lf = dir.write("cert_lf.pem", "CERT\n");
  const std::string key = dir.write("key.pem", "KEY\n");
  struct Case {
    const char* name;
    TlsFiles files;
    std::optional<std::string> pem;
  };
  const std::vector<Case> cases = {
      {"no certificate", {std::nullopt, std::nullopt, key}, std::nullopt},
      {"certificate alone", {std::nullopt, cert_no_lf, std::nullopt}, "CERT"},
      {"line feed added before the key", {std::nullopt, cert_no_lf, key}, "CERT\nKEY\n"},
      {"no second line feed", {std::nullopt, cert_lf, key}, "CERT\nKEY\n"},
      {"key file naming the certificate", {std::nullopt, cert_lf, cert_lf}, "CERT\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pem = load_client_identity_pem(c.files);
    ASSERT_TRUE(pem.has_value()) << pem.error().message;
    EXPECT_EQ(*pem, c.pem);
  }
}

TEST(LoadClientIdentityPem, ReportsTheFileThatCannotBeRead) {
  ScratchDir dir;
  const std::string cert = dir.write("cert.pem", "CERT");
  const std::string missing = dir.path() + "/missing.pem";
  auto no_key = load_client_identity_pem({std::nullopt, cert, missing});
  ASSERT_FALSE(no_key.has_value());
  EXPECT_EQ(no_key.error().message,
            "Cannot read the client key " + missing + ": No such file or directory");
  auto no_cert = load_client_identity_pem({std::nullopt, missing, cert});
  ASSERT_FALSE(no_cert.has_value());
  EXPECT_EQ(no_cert.error().message,
            "Cannot read the client certificate " + missing + ": No such file or directory");
  EXPECT_EQ(no_cert.error().action, kStandardAction);
}

}  // namespace
}  // namespace cv
