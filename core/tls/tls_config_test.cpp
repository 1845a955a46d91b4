/*
 * Builds TLS configurations from files in a scratch folder and checks either the stored settings
 * or the error's kind, message and action. The certificates and keys come from one shared test PKI
 * and are written to disk under short names, which a table of cases refers to. The system-root
 * tests redirect two environment variables and reset the roots kept by the process, before and
 * after, because other tests in the same process share both. The crypto provider is process-wide
 * as well, so the test that must load one first does so in a child process.
 */
#include "core/tls/tls_config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/provider.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/tls/internal/openssl_glue.hpp"
#include "core/tls/tls_files.hpp"
#include "core/tls/tls_testing.hpp"

namespace cv {
namespace {

using ::testing::StartsWith;
using tls_testing::ScratchDir;

// The action expected when a file is too large, the client identity is refused or the system has
// no roots. Errors that begin with "Cannot read" are expected to carry kTlsFilesAction instead.
constexpr std::string_view kStandardAction = "Check the SSL mode and the server certificate.";

TEST(TlsVerification, FollowsTheSslMode) {
  const std::pair<SslMode, TlsVerification> cases[] = {
      {SslMode::disable, TlsVerification::none},
      {SslMode::prefer, TlsVerification::none},
      {SslMode::require, TlsVerification::none},
      {SslMode::verify_ca, TlsVerification::chain},
      {SslMode::verify_full, TlsVerification::chain_and_host},
  };
  for (const auto& [mode, level] : cases) {
    SCOPED_TRACE(ssl_mode_name(mode));
    EXPECT_EQ(tls_verification(mode), level);
    // No files are set, so the verify_ca and verify_full rows fall back to the operating system's
    // roots. The machine running this test must have some.
    auto config = build_tls_client_config(mode, {});
    ASSERT_TRUE(config.has_value()) << config.error().message;
    EXPECT_EQ(config->ssl_mode(), mode);
    EXPECT_EQ(config->verification(), level);
    EXPECT_FALSE(config->has_client_identity());
  }
}

// The roots are read only for the modes that check the chain.
TEST(BuildTlsClientConfig, ReadsTheCaFileOnlyWhenTheChainIsChecked) {
  ScratchDir dir;
  // The fields are, in order, the CA file, the client certificate and the client key.
  const TlsFiles missing_ca{dir.path() + "/missing.pem", std::nullopt, std::nullopt};
  // The CA path leads nowhere, so success here shows that these modes do not depend on the file.
  for (SslMode mode : {SslMode::disable, SslMode::prefer, SslMode::require}) {
    SCOPED_TRACE(ssl_mode_name(mode));
    EXPECT_TRUE(build_tls_client_config(mode, missing_ca).has_value());
  }
  for (SslMode mode : {SslMode::verify_ca, SslMode::verify_full}) {
    SCOPED_TRACE(ssl_mode_name(mode));
    auto config = build_tls_client_config(mode, missing_ca);
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().message,
              "Cannot read " + dir.path() + "/missing.pem: No such file or directory");
  }
}

// One row of the table below: the settings to build from and the outcome to expect.
struct ConfigCase {
  const char* name;
  SslMode mode;
  // Named files of the scratch folder; nullopt leaves the setting empty.
  std::optional<std::string> ca, cert, key;
  // Empty for success; "{dir}" stands for the scratch folder. A message
  // ending in "*" is compared up to the star (the rest is OpenSSL's text).
  std::string message;
  // Compared only for failures; success rows leave it empty.
  std::optional<std::string_view> action;
};

TEST(BuildTlsClientConfig, ReadsRootsAndClientIdentity) {
  ScratchDir dir;
  const auto& pki = tls_testing::pki();
  dir.write("ca.pem", pki.ca_cert);
  // Two certificates with plain text between them, as hand-made bundles often have. The row that
  // uses it checks that the build succeeds, not how many roots were loaded.
  dir.write("bundle.pem", pki.ca_cert + "some notes\n" + pki.self_signed_cert);
  dir.write("trusted.pem", [] {
    // The same CA as a TRUSTED CERTIFICATE item.
    std::string text = tls_testing::pki().ca_cert;
    // The counts are the lengths of the searched texts: "BEGIN CERTIFICATE" has 17 characters and
    // "END CERTIFICATE" has 15. Both labels must change together, since a PEM reader pairs them.
    // The body can stay as it is because OpenSSL accepts a trusted certificate without the extra
    // trust settings.
    text.replace(text.find("BEGIN CERTIFICATE"), 17, "BEGIN TRUSTED CERTIFICATE");
    text.replace(text.find("END CERTIFICATE"), 15, "END TRUSTED CERTIFICATE");
    return text;
  }());
  dir.write("key_only.pem", pki.stray_key);
  dir.write("garbage.pem", "\x01\x02 not pem at all \xff");
  // The markers are right but the body is not base64, so an item is found and then fails to
  // decode. garbage.pem has no item at all, which is why its row expects "no certificates found"
  // instead.
  dir.write("broken.pem", "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n");
  // One byte over the limit, the smallest size that must be refused.
  dir.write("huge.pem", std::string(kMaxTlsFileBytes + 1, '-'));
  dir.write("client.pem", pki.client_cert);
  dir.write("client_pkcs8.pem", pki.client_key_pkcs8);
  dir.write("client_sec1.pem", pki.client_key_sec1);
  // Serves two rows: one leaves the key file unset, the other names this same file as the key
  // file.
  dir.write("client_both.pem", pki.client_cert + pki.client_key_pkcs8);
  dir.write("client_encrypted.pem", pki.client_key_encrypted);
  dir.write("client_legacy.pem", pki.client_key_legacy_encrypted);
  dir.write("rsa_client.pem", pki.rsa_client_cert);
  dir.write("rsa_client_key.pem", pki.rsa_client_key);
  dir.write("stray_key.pem", pki.stray_key);

  const std::string_view files_action = kTlsFilesAction;
  // Rows that test the client identity either use require, which reads no roots, or supply ca.pem.
  // No row therefore depends on the roots of the machine.
  const std::vector<ConfigCase> cases = {
      {"CA file", SslMode::verify_full, "ca.pem", {}, {}, "", {}},
      {"CA bundle with text between the items", SslMode::verify_ca, "bundle.pem", {}, {}, "", {}},
      {"CA of trusted certificates", SslMode::verify_full, "trusted.pem", {}, {}, "", {}},
      {"CA holding only a key", SslMode::verify_full, "key_only.pem", {}, {},
       "Cannot read {dir}/key_only.pem: no certificates found", files_action},
      {"CA of garbage", SslMode::verify_ca, "garbage.pem", {}, {},
       "Cannot read {dir}/garbage.pem: no certificates found", files_action},
      {"CA with a broken item", SslMode::verify_ca, "broken.pem", {}, {},
       "Cannot read {dir}/broken.pem: *", files_action},
      {"CA too large", SslMode::verify_full, "huge.pem", {}, {},
       "The CA file {dir}/huge.pem is larger than 4 MB; choose a PEM file.", kStandardAction},
      {"client PKCS #8 key", SslMode::require, {}, "client.pem", "client_pkcs8.pem", "", {}},
      {"client SEC 1 key", SslMode::verify_full, "ca.pem", "client.pem", "client_sec1.pem", "",
       {}},
      {"client PKCS #1 key", SslMode::require, {}, "rsa_client.pem", "rsa_client_key.pem", "",
       {}},
      {"key inside the certificate file", SslMode::require, {}, "client_both.pem", {}, "", {}},
      {"key file naming the certificate file", SslMode::require, {}, "client_both.pem",
       "client_both.pem", "", {}},
      {"certificate file without a key", SslMode::require, {}, "client.pem", {},
       "Cannot read {dir}/client.pem: no private key found", files_action},
      {"key file holding a certificate", SslMode::require, {}, "client.pem", "ca.pem",
       "Cannot read {dir}/ca.pem: no private key found", files_action},
      {"encrypted PKCS #8 key is no key", SslMode::require, {}, "client.pem",
       "client_encrypted.pem", "Cannot read {dir}/client_encrypted.pem: no private key found",
       files_action},
      {"legacy encrypted key", SslMode::require, {}, "client.pem", "client_legacy.pem",
       "Cannot read {dir}/client_legacy.pem: the private key is encrypted", files_action},
      {"certificate file holding only a key", SslMode::require, {}, "stray_key.pem",
       "client_pkcs8.pem", "Cannot read {dir}/stray_key.pem: no certificates found",
       files_action},
      {"missing certificate", SslMode::require, {}, "missing.pem", "client_pkcs8.pem",
       "Cannot read {dir}/missing.pem: No such file or directory", files_action},
      {"missing key", SslMode::require, {}, "client.pem", "missing.pem",
       "Cannot read {dir}/missing.pem: No such file or directory", files_action},
      {"certificate too large", SslMode::require, {}, "huge.pem", {},
       "The client certificate {dir}/huge.pem is larger than 4 MB; choose a PEM file.",
       kStandardAction},
      {"key of another certificate", SslMode::require, {}, "client.pem", "stray_key.pem",
       "TLS setup failed: key values mismatch", kStandardAction},
      {"key of another type", SslMode::verify_full, "ca.pem", "rsa_client.pem",
       "client_pkcs8.pem", "TLS setup failed: different key types", kStandardAction},
  };
  // An unset name must stay unset. Joining it to the folder would turn "no file chosen" into a
  // path that cannot be read as a PEM file.
  auto in_dir = [&](const std::optional<std::string>& name) -> std::optional<std::string> {
    if (!name) return std::nullopt;
    return dir.path() + "/" + *name;
  };
  for (const ConfigCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TlsFiles files{in_dir(c.ca), in_dir(c.cert), in_dir(c.key)};
    auto config = build_tls_client_config(c.mode, files);
    if (c.message.empty()) {
      ASSERT_TRUE(config.has_value()) << config.error().message;
      // The paths are kept as given, even when the key file names the certificate file.
      EXPECT_EQ(config->files(), files);
      // The certificate alone decides this: the row with the key inside the certificate file sets
      // no key file and must still report an identity.
      EXPECT_EQ(config->has_client_identity(), files.client_cert_file.has_value());
      continue;
    }
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().kind, ErrorKind::tls);
    std::string expected = c.message;
    // Replaces each "{dir}", 5 characters long, so that with the folder /tmp/t "{dir}/ca.pem"
    // becomes "/tmp/t/ca.pem". Each search restarts at the front, so the loop ends only if the
    // folder's own path does not contain "{dir}".
    for (std::size_t at; (at = expected.find("{dir}")) != std::string::npos;) {
      expected.replace(at, 5, dir.path());
    }
    if (expected.ends_with('*')) {
      expected.pop_back();
      EXPECT_THAT(config.error().message, StartsWith(expected));
      // The prefix alone is not enough: some reason must follow the colon.
      EXPECT_GT(config.error().message.size(), expected.size());
    } else {
      EXPECT_EQ(config.error().message, expected);
    }
    EXPECT_EQ(config.error().action, c.action);
    // Each failure leaves OpenSSL's error queue of this thread empty.
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
}

// Points the system roots at chosen places for one test, then back.
class SystemRootsOverride {
 public:
  // The reset comes after both variables are set, so that the next build reads the roots from the
  // new places and not from what the process had kept.
  SystemRootsOverride(const std::string& file, const std::string& dir) {
    save("SSL_CERT_FILE", file);
    save("SSL_CERT_DIR", dir);
    tls_internal::TEST_reset_system_roots();
  }
  // Puts back the old values and resets again, otherwise later tests would go on using the roots,
  // or the lack of them, found during this test. A variable that was not set before is removed,
  // since an empty value is not the same as none.
  ~SystemRootsOverride() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    tls_internal::TEST_reset_system_roots();
  }

 private:
  void save(const std::string& name, const std::string& value) {
    // The pointer leads into the environment and may become invalid at setenv, so the old value is
    // copied into saved_ first.
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }

  // Variable name and former value; nullopt means that the variable was not set.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(BuildTlsClientConfig, FailsWithoutAnyTrustedRootOnTheSystem) {
  ScratchDir dir;
  // A folder with files that are not hashed certificate names holds no roots.
  dir.write("README", "no roots here");
  // Declared after dir and so destroyed first: the variables stop naming the folder before dir is
  // gone.
  SystemRootsOverride roots(dir.path() + "/no-bundle.pem", dir.path());
  for (SslMode mode : {SslMode::verify_ca, SslMode::verify_full}) {
    SCOPED_TRACE(ssl_mode_name(mode));
    auto config = build_tls_client_config(mode, {});
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().kind, ErrorKind::tls);
    EXPECT_EQ(config.error().message,
              "TLS setup failed: no trusted root certificates were found on this system");
    EXPECT_EQ(config.error().action, kStandardAction);
  }
  // A CA file of its own, or no chain check, needs no system roots.
  const std::string ca = dir.write("ca.pem", tls_testing::pki().ca_cert);
  // The override is still in force, so these two builds succeed only if they do without the system
  // roots.
  EXPECT_TRUE(build_tls_client_config(SslMode::verify_full, {ca, {}, {}}).has_value());
  EXPECT_TRUE(build_tls_client_config(SslMode::require, {}).has_value());
}

TEST(SystemTrustPaths, FollowTheEnvironment) {
  // Splitting the folder list at the colons gives "/x/one", "/x/two" and two empty entries, and
  // the empty ones must be dropped. The places need not exist, as only the paths are compared.
  SystemRootsOverride roots("/etc/a.pem", "/x/one:/x/two::");
  const SystemTrustPaths paths = system_trust_paths();
  EXPECT_EQ(paths.file, "/etc/a.pem");
  EXPECT_EQ(paths.dirs, (std::vector<std::string>{"/x/one", "/x/two"}));
}

TEST(EnsureCryptoProvider, SecondCallChangesNothing) {
  ensure_crypto_provider();
  // An earlier test may already have installed the provider in this process. The checks hold
  // either way, because they compare the state before and after the last call.
  const auto after_first = tls_testing::active_provider_names();
  EXPECT_FALSE(after_first.empty());
  ensure_crypto_provider();
  EXPECT_EQ(tls_testing::active_provider_names(), after_first);
  EXPECT_EQ(ERR_peek_error(), 0u);
}

// Runs in a fresh process, so another component loads its provider first.
TEST(EnsureCryptoProviderDeathTest, KeepsAProviderLoadedBeforeIt) {
  // The threadsafe style starts the test binary again for the child and runs just this test there,
  // so no other test has touched the providers. A plain fork would inherit those already loaded.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Failed expectations in the child would not reach the parent, so the results are folded into
  // the exit code: 0 only if the load worked, the provider names stayed the same, the error queue
  // is empty and a configuration can be built. _Exit ends the child without running exit handlers
  // or static destructors.
  EXPECT_EXIT(
      {
        OSSL_PROVIDER* theirs = OSSL_PROVIDER_load(nullptr, "default");
        const auto before = tls_testing::active_provider_names();
        ensure_crypto_provider();
        ensure_crypto_provider();
        const bool same = tls_testing::active_provider_names() == before;
        const bool quiet = ERR_peek_error() == 0;
        const bool usable = build_tls_client_config(SslMode::require, {}).has_value();
        OSSL_PROVIDER_unload(theirs);
        std::_Exit(theirs && same && quiet && usable ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace cv
