// The OpenSSL client context behind TlsConfig, the provider latch and the
// operating system's roots.
#include "core/tls/tls_config.hpp"

#include <dirent.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "core/tls/internal/bounded_read.hpp"
#include "core/tls/internal/openssl_glue.hpp"
#include "core/tls/tls_files.hpp"

namespace cv {
namespace tls_internal {

// The code is taken off the queue before the clear, because ERR_clear_error would drop it.
// Whatever the failed call queued after it is thrown away, so the next failure on this thread
// cannot pick up a stale reason.
std::string take_openssl_reason(std::string_view fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  // OpenSSL has no reason text for some codes, such as those of system errors. Those fall through
  // to the generic formatted string, cut to fit the buffer.
  if (const char* reason = ERR_reason_error_string(code)) return reason;
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  return buffer;
}

}  // namespace tls_internal

namespace {

using tls_internal::FileReadFailure;
using tls_internal::take_openssl_reason;

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
// X509_free gives up one reference, so a certificate that a store or a context has taken its own
// reference to outlives the X509Ptr it was parsed into.
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct StoreFree {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;

AppError setup_failed(std::string_view reason) {
  return AppError::with_kind_hint(ErrorKind::tls, fmt::format("TLS setup failed: {}", reason));
}

// For failures that belong to one file: the message names its path and the error carries the
// action for the TLS files, unlike setup_failed, which reports on the context as a whole.
AppError cannot_read(std::string_view path, std::string_view reason) {
  return AppError::tls(fmt::format("Cannot read {}: {}", path, reason))
      .with_action(kTlsFilesAction);
}

// --- The operating system's roots -------------------------------------

struct SystemRoots {
  // Exactly one of the two fields is filled by load_system_roots, so a null store means that
  // `error` holds the text to show.
  StorePtr store;     // set when roots were found
  std::string error;  // the reason otherwise
};

std::mutex system_roots_mutex;
// Handed out as shared_ptr copies, so a caller still using the roots keeps them alive when
// TEST_reset_system_roots empties the cache.
std::shared_ptr<const SystemRoots> system_roots_cache;  // guarded by system_roots_mutex

// A name that OpenSSL's hashed-folder lookup would open ("5ad8a5d6.0").
bool is_hashed_cert_name(std::string_view name) {
  const std::size_t dot = name.find('.');
  // Eight hexadecimal digits, the dot, then at least one decimal digit, hence the minimum of 10.
  // "5ad8a5d6.0" just passes; "5ad8a5d6." is too short, and "5ad8a5d6.r0" fails on the "r" in the
  // loop below.
  if (dot != 8 || name.size() < 10) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (i == dot) continue;
    const bool ok = i < dot ? ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) : (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// X509_STORE_load_path accepts a folder without looking for certificates in it, so its success
// alone does not show that there are roots. One fitting file name is enough here; the file itself
// is not opened.
bool folder_has_hashed_certs(const std::string& dir) {
  DIR* handle = ::opendir(dir.c_str());
  if (!handle) return false;
  bool found = false;
  while (const dirent* entry = ::readdir(handle)) {
    if (is_hashed_cert_name(entry->d_name)) {
      found = true;
      break;
    }
  }
  ::closedir(handle);
  return found;
}

// Builds one store from the bundle file and the certificate folders together. It fails only when
// neither source gives anything, or when the store cannot be created.
std::shared_ptr<const SystemRoots> load_system_roots() {
  auto roots = std::make_shared<SystemRoots>();
  StorePtr store(X509_STORE_new());
  if (!store) {
    roots->error = take_openssl_reason("cannot create the root store");
    return roots;
  }
  const SystemTrustPaths paths = system_trust_paths();
  struct stat info {};
  if (!paths.file.empty() && ::stat(paths.file.c_str(), &info) == 0) {
    // A broken bundle only means fewer roots; what is left decides below.
    X509_STORE_load_file(store.get(), paths.file.c_str());
  }
  // What the store holds decides, not the return value of the load above, so a missing, unreadable
  // or empty bundle all count as no bundle roots.
  const bool bundle_roots = sk_X509_OBJECT_num(X509_STORE_get0_objects(store.get())) > 0;
  bool folder_roots = false;
  for (const std::string& dir : paths.dirs) {
    if (!folder_has_hashed_certs(dir)) continue;
    // The folder is searched lazily during verification, one hash at a time.
    if (X509_STORE_load_path(store.get(), dir.c_str()) == 1) folder_roots = true;
  }
  // A source that failed to load may have left errors on this thread's queue although the whole
  // succeeds; a later take_openssl_reason would report them for something unrelated.
  ERR_clear_error();
  if (!bundle_roots && !folder_roots) {
    roots->error = "no trusted root certificates were found on this system";
    return roots;
  }
  roots->store = std::move(store);
  return roots;
}

// The lock is held during the load, so callers arriving together wait for a single load. A failed
// load is cached like a good one: roots installed later are not seen until the cache is reset.
std::shared_ptr<const SystemRoots> system_roots() {
  std::lock_guard lock(system_roots_mutex);
  if (!system_roots_cache) system_roots_cache = load_system_roots();
  return system_roots_cache;
}

// --- Reading PEM items ---------------------------------------------------

// One PEM item as OpenSSL's reader hands it out.
struct PemItem {
  std::string name;
  std::string header;
  std::string der;
};

// Every PEM item of `content` in order, or the reader's reason for a broken
// one. Text outside the items is skipped.
std::expected<std::vector<PemItem>, std::string> read_pem_items(const std::string& content) {
  std::vector<PemItem> items;
  // The BIO reads straight from `content` without copying it, so `content` must stay alive and
  // unchanged until the loop ends.
  BioPtr bio(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
  if (!bio) return std::unexpected(take_openssl_reason("out of memory"));
  ERR_clear_error();
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) {
      // The reader signals the end of the input with the same return value as a broken item; only
      // the "no start line" error tells them apart. Empty content therefore gives an empty list,
      // while a broken item discards the items read before it.
      const unsigned long code = ERR_peek_last_error();
      if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        return items;
      }
      return std::unexpected(take_openssl_reason("malformed PEM item"));
    }
    // The item is copied with its explicit length because DER data may contain zero bytes. The
    // three buffers belong to the caller after a successful read and are freed in each round.
    items.push_back(PemItem{name, header, std::string(reinterpret_cast<const char*>(data),
                                                      static_cast<std::size_t>(length))});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
}

std::expected<X509Ptr, std::string> parse_certificate(const PemItem& item) {
  // The d2i functions move the pointer they are given past what they read, so they get a local
  // cursor.
  const auto* cursor = reinterpret_cast<const unsigned char*>(item.der.data());
  const long length = static_cast<long>(item.der.size());
  // A TRUSTED CERTIFICATE item carries trust settings after the certificate itself, which only the
  // AUX reader takes in.
  X509* cert = item.name == "TRUSTED CERTIFICATE" ? d2i_X509_AUX(nullptr, &cursor, length)
                                                   : d2i_X509(nullptr, &cursor, length);
  if (!cert) return std::unexpected(take_openssl_reason("malformed certificate"));
  return X509Ptr(cert);
}

// An item named "ENCRYPTED PRIVATE KEY" is not among these names, so read_private_key passes over
// it and a file with no other key ends in "no private key found".
bool is_private_key_item(const PemItem& item) {
  return item.name == "RSA PRIVATE KEY" || item.name == "EC PRIVATE KEY" ||
         item.name == "PRIVATE KEY";
}

std::expected<PkeyPtr, std::string> parse_private_key(const PemItem& item) {
  // The traditional PEM formats mark encryption in the item's header lines, and PEM_read_bio hands
  // out the data still encrypted. Without this check the user would read about a malformed key
  // instead.
  if (item.header.find("ENCRYPTED") != std::string::npos) {
    return std::unexpected(std::string("the private key is encrypted"));
  }
  const auto* cursor = reinterpret_cast<const unsigned char*>(item.der.data());
  const long length = static_cast<long>(item.der.size());
  EVP_PKEY* key = nullptr;
  // The RSA and EC names stand for formats of their own that do not state the key type, so the
  // type comes from the item's name. A plain PRIVATE KEY states its algorithm inside, and OpenSSL
  // works it out.
  if (item.name == "RSA PRIVATE KEY") {
    key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &cursor, length);
  } else if (item.name == "EC PRIVATE KEY") {
    key = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &cursor, length);
  } else {
    key = d2i_AutoPrivateKey(nullptr, &cursor, length);
  }
  if (!key) return std::unexpected(take_openssl_reason("malformed private key"));
  return PkeyPtr(key);
}

// A file that the configuration reads: too large keeps the early check's
// wording, anything else is "Cannot read {}: {}".
Result<std::string> read_config_file(const std::string& path, std::string_view label) {
  auto content = tls_internal::read_bounded_file(path, kMaxTlsFileBytes);
  if (content) return std::move(*content);
  if (content.error().kind != FileReadFailure::Kind::os) {
    return read_tls_file(path, label);  // words the same refusal
  }
  return std::unexpected(cannot_read(path, content.error().reason));
}

// Items of other kinds are skipped, so one file may hold certificates and a key. One malformed
// certificate fails the whole file, and a success holds at least one certificate, in file order;
// load_client_identity relies on both.
Result<std::vector<X509Ptr>> read_certificates(const std::string& path, std::string_view label,
                                               bool accept_trusted) {
  auto content = read_config_file(path, label);
  if (!content) return std::unexpected(std::move(content.error()));
  auto items = read_pem_items(*content);
  if (!items) return std::unexpected(cannot_read(path, items.error()));
  std::vector<X509Ptr> certs;
  for (const PemItem& item : *items) {
    if (item.name != "CERTIFICATE" && !(accept_trusted && item.name == "TRUSTED CERTIFICATE")) {
      continue;
    }
    auto cert = parse_certificate(item);
    if (!cert) return std::unexpected(cannot_read(path, cert.error()));
    certs.push_back(std::move(*cert));
  }
  if (certs.empty()) return std::unexpected(cannot_read(path, "no certificates found"));
  return certs;
}

Result<PkeyPtr> read_private_key(const std::string& path, std::string_view label) {
  auto content = read_config_file(path, label);
  if (!content) return std::unexpected(std::move(content.error()));
  auto items = read_pem_items(*content);
  if (!items) return std::unexpected(cannot_read(path, items.error()));
  // The first private key in the file decides: if it cannot be parsed, the read fails, and keys
  // after it are not tried.
  for (const PemItem& item : *items) {
    if (!is_private_key_item(item)) continue;
    auto key = parse_private_key(item);
    if (!key) return std::unexpected(cannot_read(path, key.error()));
    return std::move(*key);
  }
  return std::unexpected(cannot_read(path, "no private key found"));
}

// --- Assembling the context ---------------------------------------------

Result<void> load_trusted_roots(SSL_CTX* ctx, const TlsFiles& files) {
  // A CA file replaces the system's roots instead of adding to them. Its certificates go into the
  // context's own store, so they never reach the store that other configurations share.
  if (files.ca_file) {
    // TRUSTED CERTIFICATE items pass the early check, so they are roots too.
    auto certs = read_certificates(*files.ca_file, kCaFileLabel, /*accept_trusted=*/true);
    if (!certs) return std::unexpected(std::move(certs.error()));
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    for (const X509Ptr& cert : *certs) {
      if (X509_STORE_add_cert(store, cert.get()) != 1) {
        return std::unexpected(
            cannot_read(*files.ca_file, take_openssl_reason("certificate refused")));
      }
    }
    // Every certificate of the CA file is a trust anchor, an intermediate
    // one too, not only a self-signed root.
    X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(ctx), X509_V_FLAG_PARTIAL_CHAIN);
    return {};
  }
  const auto roots = system_roots();
  if (!roots->store) return std::unexpected(setup_failed(roots->error));
  // The context takes its own reference, so the store survives a reset of the cache. The same
  // store serves each configuration built on the system's roots, so nothing specific to one
  // connection may be added to it.
  SSL_CTX_set1_cert_store(ctx, roots->store.get());
  return {};
}

// Call it only with client_cert_file set, as it is dereferenced unchecked. Both files are read and
// parsed before the context is touched.
Result<void> load_client_identity(SSL_CTX* ctx, const TlsFiles& files) {
  const std::string& cert_path = *files.client_cert_file;
  auto chain = read_certificates(cert_path, kClientCertLabel, /*accept_trusted=*/false);
  if (!chain) return std::unexpected(std::move(chain.error()));
  // With no key file, or with the same path given twice, the key is looked for in the certificate
  // file, and failures then carry that file's label.
  const bool separate_key = files.client_key_file && *files.client_key_file != cert_path;
  auto key = separate_key ? read_private_key(*files.client_key_file, kClientKeyLabel)
                          : read_private_key(cert_path, kClientCertLabel);
  if (!key) return std::unexpected(std::move(key.error()));

  ERR_clear_error();
  // Checked first: once the key sits in another slot than the certificate,
  // OpenSSL only says that no certificate is assigned.
  if (X509_check_private_key((*chain)[0].get(), key->get()) != 1) {
    return std::unexpected(setup_failed(take_openssl_reason("client key refused")));
  }
  if (SSL_CTX_use_certificate(ctx, (*chain)[0].get()) != 1) {
    return std::unexpected(setup_failed(take_openssl_reason("client certificate refused")));
  }
  // The first certificate is the client's own and the rest are sent as its chain: of three in the
  // file, items 1 and 2 are added here. This must follow SSL_CTX_use_certificate, since chain
  // certificates attach to the context's current certificate.
  for (std::size_t i = 1; i < chain->size(); ++i) {
    if (SSL_CTX_add1_chain_cert(ctx, (*chain)[i].get()) != 1) {
      return std::unexpected(setup_failed(take_openssl_reason("certificate chain refused")));
    }
  }
  if (SSL_CTX_use_PrivateKey(ctx, key->get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    return std::unexpected(setup_failed(take_openssl_reason("client key refused")));
  }
  return {};
}

}  // namespace

namespace tls_internal {

void TEST_reset_system_roots() {
  std::lock_guard lock(system_roots_mutex);
  system_roots_cache.reset();
}

}  // namespace tls_internal

// The switch has no default, so a compiler that warns about unhandled enumerators points out a new
// mode here. Modes that reach the end encrypt at most, without checking whom they talk to.
TlsVerification tls_verification(SslMode mode) {
  switch (mode) {
    case SslMode::verify_ca:
      return TlsVerification::chain;
    case SslMode::verify_full:
      return TlsVerification::chain_and_host;
    case SslMode::disable:
    case SslMode::prefer:
    case SslMode::require:
      break;
  }
  return TlsVerification::none;
}

void ensure_crypto_provider() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Loads the system OpenSSL configuration, whose providers are kept.
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_CONFIG, nullptr);
    // Fetching activates OpenSSL's default provider when nothing else was
    // loaded; only when providers were loaded that cannot do TLS is the
    // default one added, and kept for the life of the process.
    if (EVP_MD* digest = EVP_MD_fetch(nullptr, "SHA2-256", nullptr)) {
      EVP_MD_free(digest);
    } else {
      OSSL_PROVIDER_try_load(nullptr, "default", 1);
    }
    // A failed fetch leaves an error behind even when the default provider then loads.
    ERR_clear_error();
  });
}

SystemTrustPaths system_trust_paths() {
  SystemTrustPaths paths;
  const char* file = std::getenv(X509_get_default_cert_file_env());
  // A variable that is set but empty still overrides the built-in path; the file is then skipped
  // by load_system_roots.
  paths.file = file ? file : X509_get_default_cert_file();
  const char* dirs = std::getenv(X509_get_default_cert_dir_env());
  const std::string_view dir_list = dirs ? dirs : X509_get_default_cert_dir();
  std::size_t start = 0;
  // Splits at ":" and drops empty parts. For "/a::/b" (length 6) start goes 0, 3, 4, 7: "/a" is
  // kept, the part at 3 is empty, "/b" runs to the end, and 7 ends the loop.
  while (start <= dir_list.size()) {
    std::size_t end = dir_list.find(':', start);
    if (end == std::string_view::npos) end = dir_list.size();
    if (end > start) paths.dirs.emplace_back(dir_list.substr(start, end - start));
    start = end + 1;
  }
  return paths;
}

TlsConfig::TlsConfig(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

SslMode TlsConfig::ssl_mode() const { return impl_->mode; }
TlsVerification TlsConfig::verification() const { return impl_->verification; }
const TlsFiles& TlsConfig::files() const { return impl_->files; }
bool TlsConfig::has_client_identity() const { return impl_->client_identity; }

Result<TlsConfig> build_tls_client_config(SslMode mode, const TlsFiles& files) {
  ensure_crypto_provider();
  auto impl = std::make_shared<TlsConfig::Impl>();
  impl->mode = mode;
  impl->verification = tls_verification(mode);
  impl->files = files;

  ERR_clear_error();
  // The Impl owns the context from here on, so each early return below frees it through the
  // destructor.
  impl->ctx = SSL_CTX_new(TLS_client_method());
  if (!impl->ctx) return std::unexpected(setup_failed(take_openssl_reason("no TLS context")));
  SSL_CTX* ctx = impl->ctx;
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
    return std::unexpected(setup_failed(take_openssl_reason("protocol versions refused")));
  }
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);

  // Without verification no roots are loaded, so a bad CA file or a system without roots does not
  // fail these modes.
  if (impl->verification == TlsVerification::none) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  } else {
    CV_TRY(load_trusted_roots(ctx, files));
    // This checks the certificate chain only. No host name is set on the context, so verify_ca and
    // verify_full get the same settings here and differ in the recorded verification.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  }

  // The client certificate is independent of the verification mode: it is loaded even when the
  // server is not checked.
  if (files.client_cert_file) {
    CV_TRY(load_client_identity(ctx, files));
    impl->client_identity = true;
  }
  return TlsConfig(std::move(impl));
}

}  // namespace cv
