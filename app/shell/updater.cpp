// Fetching, verifying and installing updates.
#include "app/shell/updater.hpp"

#include <sys/stat.h>

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>
#include <openssl/evp.h>

#include "app/logging.hpp"
#include "core/json/read.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"

namespace cv::app {
namespace {

// Fetches a signed feed, decides whether it names a newer version and, on install, swaps the
// executable for the package it points to. Checking and installing both go through
// `fetch_manifest`, which verifies the signature before it parses the manifest text; an install
// repeats this instead of relying on an earlier check. `fetch` streams into a sink given by its
// caller, so the feed gathers in memory while the package goes to disk and into the hash in one
// pass. Installs run one at a time because they share one staged file.
constexpr std::size_t kMaxFeedBytes = 1 << 20;
constexpr std::size_t kMaxPackageBytes = std::size_t{1} << 30;

const Logger& log() {
  static const Logger logger("corvalith::shell::updater");
  return logger;
}

// Gives nothing for empty text, for a length that is not a multiple of four, and for characters
// the decoder rejects.
std::optional<std::vector<unsigned char>> base64_decode(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::vector<unsigned char> out(text.size() / 4 * 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // A 32-byte key is 44 characters ending in "=": 44 / 4 * 3 = 33 bytes, less one for padding. A
  // 64-byte signature is 88 characters ending in "==": 66 less two.
  std::size_t size = static_cast<std::size_t>(n);
  // EVP_DecodeBlock counts padding as zero bytes.
  if (text.ends_with("==")) {
    size -= 2;
  } else if (text.ends_with("=")) {
    size -= 1;
  }
  out.resize(size);
  return out;
}

// Every failure, from bad base64 to a wrong length or a signature that does not match, gives the
// same false, so the caller reports one error for all of them.
bool verify_ed25519(std::string_view public_key_b64, std::string_view message, std::string_view signature_b64) {
  auto key = base64_decode(public_key_b64);
  auto signature = base64_decode(signature_b64);
  if (!key || key->size() != 32 || !signature || signature->size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key->data(), key->size()), EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // No digest is named because Ed25519 hashes the message itself; it therefore needs the whole
  // message in one call.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Compared with 1 because the call may return a negative value on error, which would otherwise
  // count as true.
  return EVP_DigestVerify(ctx.get(), signature->data(), signature->size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

struct HttpTarget {
  std::string origin;  // "https://host:port"
  std::string path;
};

std::optional<HttpTarget> split_http_url(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  const std::size_t path_start = url.find('/', scheme_end + 3);
  if (path_start == scheme_end + 3) return std::nullopt;
  HttpTarget target;
  target.origin = std::string(url.substr(0, path_start));
  target.path = path_start == std::string_view::npos ? "/" : std::string(url.substr(path_start));
  return target;
}

// Streams the resource at `url` into `sink`; at most `limit` bytes.
Result<void> fetch(std::string_view url, std::size_t limit, const std::function<bool(const char*, std::size_t)>& sink) {
  if (url.starts_with("file://")) {
    std::ifstream in(std::string(url.substr(7)), std::ios::binary);
    if (!in) return std::unexpected(AppError::network(fmt::format("Cannot read {}.", url)));
    std::vector<char> buffer(64 * 1024);
    std::size_t total = 0;
    while (in) {
      in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
      // The last read usually comes up short and sets the fail state, yet its bytes still count:
      // they are passed on before the loop tests the stream again.
      const auto got = static_cast<std::size_t>(in.gcount());
      total += got;
      // Tested before the sink is called, so the sink receives no more than `limit` bytes.
      if (total > limit) return std::unexpected(AppError::network(fmt::format("{} is too large.", url)));
      if (got > 0 && !sink(buffer.data(), got)) return std::unexpected(AppError::storage("Cannot write the update."));
    }
    return {};
  }
  if (!url.starts_with("http://") && !url.starts_with("https://")) {
    return std::unexpected(AppError::invalid_input(fmt::format("Unsupported update address {}.", url)));
  }
  auto target = split_http_url(url);
  if (!target) return std::unexpected(AppError::invalid_input(fmt::format("Invalid update address {}.", url)));
  httplib::Client client(target->origin);
  client.set_follow_location(true);
  client.set_connection_timeout(15);
  client.set_read_timeout(60);
  client.enable_server_certificate_verification(true);
  std::size_t total = 0;
  bool too_large = false;
  bool write_failed = false;
  int status = 0;
  auto res = client.Get(
      target->path,
      [&](const httplib::Response& response) {
        // Kept outside the response because returning false cancels the request, and `res` then
        // carries an error instead of the status.
        status = response.status;
        return response.status == 200;
      },
      [&](const char* data, std::size_t size) {
        total += size;
        if (total > limit) {
          too_large = true;
          return false;
        }
        if (!sink(data, size)) {
          write_failed = true;
          return false;
        }
        return true;
      });
  // The callbacks stop a transfer by returning false, which also makes `res` fail. The specific
  // causes therefore come first; the general message is left for requests that got no usable
  // answer.
  if (too_large) return std::unexpected(AppError::network(fmt::format("{} is too large.", url)));
  if (write_failed) return std::unexpected(AppError::storage("Cannot write the update."));
  if (status != 0 && status != 200) {
    return std::unexpected(AppError::network(fmt::format("{} answered HTTP {}.", url, status)));
  }
  if (!res) {
    return std::unexpected(AppError::network(
        fmt::format("The update feed could not be reached: {}.", httplib::to_string(res.error()))));
  }
  return {};
}

std::string to_hex(const unsigned char* data, std::size_t size) {
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) out += fmt::format("{:02x}", data[i]);
  return out;
}

}  // namespace

// Empty optionals are written as null rather than left out, so the page gets the same six fields
// with or without an update.
void write_json(json::Writer& w, const UpdateInfo& info) {
  w.begin_object()
      .field("available", info.available)
      .field("source_set", info.source_set)
      .field("current_version", info.current_version)
      .field("version", info.version)
      .field("notes", info.notes)
      .field("pub_date", info.pub_date)
      .end_object();
}

void write_json(json::Writer& w, const InstallOutcome& outcome) {
  w.begin_object().field("version", outcome.version).field("path", outcome.path).end_object();
}

std::string effective_feed_url(std::string_view configured) {
  if (!configured.empty()) return std::string(configured);
  const char* test_feed = std::getenv(kTestUpdateFeedVariable);
  return test_feed ? std::string(test_feed) : std::string();
}

// Components are compared as numbers from the left, and a version that runs out of components
// supplies zeros, so "1.0" equals "1.0.0".
int compare_versions(std::string_view a, std::string_view b) {
  auto next = [](std::string_view& s) {
    std::uint64_t n = 0;
    const char* end = s.data() + s.size();
    auto [ptr, ec] = std::from_chars(s.data(), end, n);
    // Reached when a component has no leading digits or overflows 64 bits; it then counts as 0.
    if (ec != std::errc()) n = 0;
    s.remove_prefix(static_cast<std::size_t>(ptr - s.data()));
    // Skip whatever follows the number up to the next component.
    const std::size_t dot = s.find('.');
    // Text after the digits is dropped with the dot, so "0-beta" counts as 0 and "2.0.0-beta"
    // equals "2.0.0".
    s.remove_prefix(dot == std::string_view::npos ? s.size() : dot + 1);
    return n;
  };
  while (!a.empty() || !b.empty()) {
    const std::uint64_t x = next(a);
    const std::uint64_t y = next(b);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

Result<std::optional<Updater::Manifest>> Updater::fetch_manifest() {
  // An empty optional is a success that means "no feed"; failures to fetch, verify or parse are
  // errors.
  if (config_.feed_url.empty()) return std::optional<Manifest>();
  std::string body;
  CV_TRY(fetch(config_.feed_url, kMaxFeedBytes, [&](const char* data, std::size_t size) {
    body.append(data, size);
    return true;
  }));
  auto invalid = [](std::string_view why) {
    return std::unexpected(AppError::invalid_input(fmt::format("The update feed is not valid: {}", why)));
  };
  auto envelope = json::parse(body);
  if (!envelope) return invalid(envelope.error().message);
  const json::Value* manifest_text = envelope->find("manifest");
  const json::Value* signature = envelope->find("signature");
  if (!manifest_text || !manifest_text->is_string() || !signature || !signature->is_string()) {
    return invalid("it needs a manifest and a signature");
  }
  // The signature covers the exact bytes of the manifest string. That is why the manifest travels
  // as text inside the envelope: parsing and rewriting it first could change spacing or field
  // order and break the match.
  if (!verify_ed25519(config_.public_key, manifest_text->as_string(), signature->as_string())) {
    log().warn("update feed {} failed signature verification", config_.feed_url);
    return std::unexpected(AppError::permission("The update feed's signature is not valid."));
  }
  auto doc = json::parse(manifest_text->as_string());
  if (!doc) return invalid(doc.error().message);
  Manifest m;
  json::RecordReader r(*doc, "Manifest", 5);
  r.required("version", m.version)
      .defaulted("notes", m.notes)
      .defaulted("pub_date", m.pub_date)
      .required("url", m.url)
      .required("sha256", m.sha256);
  if (auto st = r.finish(); !st) return invalid(st.error().message);
  return std::optional<Manifest>(std::move(m));
}

Result<UpdateInfo> Updater::check() {
  UpdateInfo info;
  info.current_version = config_.current_version;
  info.source_set = !config_.feed_url.empty();
  // Without a source nothing is asked, and there is nothing to log.
  if (!info.source_set) return info;
  auto manifest = fetch_manifest();
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  // Strictly newer only. For the same or an older version the optional fields stay empty, while
  // `current_version` and `source_set` are filled in regardless.
  if (*manifest && compare_versions((*manifest)->version, config_.current_version) > 0) {
    info.available = true;
    info.version = (*manifest)->version;
    info.notes = (*manifest)->notes;
    info.pub_date = (*manifest)->pub_date;
  }
  log().info("update check: {}", info.available ? *info.version : std::string("no update"));
  return info;
}

Result<InstallOutcome> Updater::install() {
  // Held through download and rename, as two installs would write the same staged path. `check`
  // needs no lock: it only reads the configuration.
  std::lock_guard lock(install_mutex_);
  auto manifest = fetch_manifest();
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  if (!*manifest || compare_versions((*manifest)->version, config_.current_version) <= 0) {
    return std::unexpected(AppError::not_found("No update is available."));
  }
  const Manifest& m = **manifest;
  // Placed beside the executable, for example "/opt/x" and "/opt/x.update", so that the final
  // rename stays within one folder.
  const std::filesystem::path staged = config_.install_path.string() + ".update";
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr);
  {
    std::ofstream out(staged, std::ios::binary | std::ios::trunc);
    if (!out) return std::unexpected(AppError::storage(fmt::format("Cannot write {}.", staged.string())));
    auto fetched = fetch(m.url, kMaxPackageBytes, [&](const char* data, std::size_t size) {
      // Hashing the chunks as they arrive avoids reading the package back from disk afterwards.
      EVP_DigestUpdate(sha.get(), data, size);
      out.write(data, static_cast<std::streamsize>(size));
      // A failed write, such as on a full disk, returns false here and ends the transfer early.
      return static_cast<bool>(out);
    });
    // Closed by hand because the final flush can fail too; the destructor would hide that, while
    // here it shows in the test of `out` below.
    out.close();
    if (!fetched || !out) {
      std::filesystem::remove(staged);
      if (!fetched) return std::unexpected(std::move(fetched.error()));
      return std::unexpected(AppError::storage(fmt::format("Cannot write {}.", staged.string())));
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  EVP_DigestFinal_ex(sha.get(), digest, &digest_size);
  std::string expected = m.sha256;
  // `to_hex` writes lower case, so a feed hash such as "AB12" must become "ab12" to compare equal.
  for (char& c : expected) c = static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
  // Comes before the chmod and the rename, so a package with another hash is removed without being
  // made executable or touching the installed program.
  if (to_hex(digest, digest_size) != expected) {
    std::filesystem::remove(staged);
    return std::unexpected(AppError::permission("The downloaded update does not match the signed feed."));
  }
  if (::chmod(staged.c_str(), 0755) != 0) {
    std::filesystem::remove(staged);
    return std::unexpected(AppError::storage(fmt::format("Cannot make {} executable.", staged.string())));
  }
  std::error_code ec;
  // A rename within one folder swaps the file in one step: a running copy
  // keeps its old image and the next start runs the new one.
  std::filesystem::rename(staged, config_.install_path, ec);
  // The installed program is still the old one at this point; only the staged copy has to go.
  if (ec) {
    std::filesystem::remove(staged);
    return std::unexpected(AppError::storage(
        fmt::format("Cannot replace {}: {}", config_.install_path.string(), ec.message())));
  }
  log().info("installed update {}", m.version);
  return InstallOutcome{m.version, config_.install_path.string()};
}

}  // namespace cv::app
