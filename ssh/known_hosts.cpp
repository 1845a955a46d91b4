// known_hosts lookup and the entry that trusting a key appends.
#include "ssh/known_hosts.hpp"

#include <cerrno>
#include <optional>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "core/fs/user_file.hpp"
#include "core/utf8.hpp"
#include "ssh/internal/codec.hpp"

namespace cv::ssh {
namespace {

using internal::Bytes;

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

bool hashed_pattern_matches(std::string_view pattern, std::string_view host_text) {
  // "|1|" salt "|" hash
  const std::string_view rest = pattern.substr(3);
  const std::size_t bar = rest.find('|');
  if (bar == std::string_view::npos) return false;
  const auto salt = internal::base64_decode(rest.substr(0, bar));
  const auto hash = internal::base64_decode(rest.substr(bar + 1));
  if (!salt || !hash) return false;
  return internal::hmac_sha1(*salt, host_text) == *hash;
}

}  // namespace

std::string fingerprint(const PublicKey& key) { return internal::sha256_fingerprint(key.blob); }

std::string known_hosts_host_text(std::string_view host, std::uint16_t port) {
  if (port == 22) return std::string(host);
  return fmt::format("[{}]:{}", host, port);
}

bool host_pattern_matches(std::string_view pattern, std::string_view host_text) {
  if (pattern == host_text) return true;
  if (pattern.starts_with("|1|")) return hashed_pattern_matches(pattern, host_text);
  return false;
}

// Far more than any known_hosts file holds.
constexpr std::uint64_t kMaxKnownHostsBytes = std::uint64_t{16} << 20;

KnownHostsLookup lookup_known_hosts(const std::filesystem::path& file, std::string_view host_text,
                                    const PublicKey& key) {
  using Outcome = KnownHostsLookup::Outcome;
  std::error_code error;
  (void)std::filesystem::status(file, error);
  if (error) return {};
  // Opened as every file the user names is: a FIFO there never holds up
  // the connection.
  auto bytes = read_user_file_fd(file.string(), kMaxKnownHostsBytes);
  if (!bytes && bytes.error() == ENODEV) return {Outcome::read_failure, 0, "it is not a regular file"};
  if (!bytes) return {};
  if (bytes->size() > kMaxKnownHostsBytes) return {Outcome::read_failure, 0, "it is larger than 16 MB"};
  std::istringstream in(std::move(*bytes));

  bool trusted = false;
  std::optional<std::size_t> changed_line;
  std::string line;
  std::size_t number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (!is_valid_utf8(line)) {
      return {Outcome::read_failure, 0, fmt::format("line {} is not UTF-8 text", number)};
    }
    if (line.starts_with('#')) continue;
    const auto fields = split(line, ' ');
    if (fields.size() < 3) continue;
    bool matches = false;
    for (std::string_view pattern : split(fields[0], ',')) {
      if (host_pattern_matches(pattern, host_text)) {
        matches = true;
        break;
      }
    }
    if (!matches) continue;
    const auto blob = internal::base64_decode(fields[2]);
    const auto type = blob ? internal::blob_first_string(*blob) : std::nullopt;
    if (!type || type->empty()) {
      return {Outcome::read_failure, 0, fmt::format("the key on line {} cannot be read", number)};
    }
    if (*type != key.key_type) continue;
    if (*blob == key.blob) {
      trusted = true;
    } else if (!changed_line) {
      changed_line = number;
    }
  }
  if (in.bad()) return {Outcome::read_failure, 0, "the file could not be read to its end"};
  if (changed_line) return {Outcome::changed, *changed_line, {}};
  if (trusted) return {Outcome::trusted, 0, {}};
  return {};
}

std::string known_hosts_line(std::string_view host, std::uint16_t port, const PublicKey& key) {
  return fmt::format("{} {} {}\n", known_hosts_host_text(host, port), key.key_type,
                     internal::base64_encode(key.blob));
}

std::string without_host_entries(std::string_view text, std::string_view host_text,
                                 std::string_view key_type, std::size_t& removed) {
  removed = 0;
  std::string kept;
  kept.reserve(text.size());
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    const std::string_view line = text.substr(start, (end == std::string_view::npos ? text.size() : end) - start);
    bool drop = false;
    if (!line.starts_with('#')) {
      const auto fields = split(line, ' ');
      if (fields.size() >= 3 && (key_type.empty() || fields[1] == key_type)) {
        for (std::string_view pattern : split(fields[0], ',')) {
          if (host_pattern_matches(pattern, host_text)) {
            drop = true;
            break;
          }
        }
      }
    }
    if (drop) {
      ++removed;
    } else {
      kept.append(text.substr(start, next - start));
    }
    start = next;
  }
  return kept;
}

}  // namespace cv::ssh
