// Reading and writing OpenSSH "known_hosts" files: the host text a hop is
// looked up by, pattern matching (exact text or a hashed "|1|" entry), the
// lookup of one server key in one file and the line that trusting a key
// appends. Pure functions apart from reading the file; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace cv::ssh {

// A public key as an SSH server presents it: the algorithm named inside the
// blob ("ssh-ed25519", "ssh-rsa" for every RSA key) and the blob in SSH wire
// encoding.
struct PublicKey {
  std::string key_type;
  std::vector<std::uint8_t> blob;

  bool operator==(const PublicKey&) const = default;
};

// "SHA256:" and the unpadded Base64 of the blob's SHA-256 digest (43
// characters after the prefix), as OpenSSH prints it.
std::string fingerprint(const PublicKey& key);

// "[host]:port" when the port is not 22, the bare host text on port 22.
std::string known_hosts_host_text(std::string_view host, std::uint16_t port);

// True when `pattern` equals `host_text` byte for byte, or is a hashed
// pattern "|1|salt|hash" whose HMAC-SHA1 of the host text keyed with the salt
// is the hash. Wildcards and negations have no meaning and match only
// themselves.
bool host_pattern_matches(std::string_view pattern, std::string_view host_text);

struct KnownHostsLookup {
  enum class Outcome : unsigned char { nothing, trusted, changed, read_failure };
  Outcome outcome = Outcome::nothing;
  // The 1-based line of the first differing entry (changed only); every line
  // of the file counts, comments and empty lines too.
  std::size_t line = 0;
  // Why the file could not be read (read_failure only).
  std::string error;
};

// Looks `key` up under `host_text` in one file. A missing or unopenable file
// has no entries. Entries of another algorithm are ignored; a differing key
// of the same algorithm wins over a matching one. An I/O error, text that is
// not UTF-8 or an unparsable key on a matching line makes the whole lookup a
// read failure.
KnownHostsLookup lookup_known_hosts(const std::filesystem::path& file, std::string_view host_text,
                                    const PublicKey& key);

// The entry trusting a key writes: the host text of known_hosts_host_text, a
// space, the algorithm, a space, the Base64 blob and a line feed. The host is
// written as given, never hashed.
std::string known_hosts_line(std::string_view host, std::uint16_t port, const PublicKey& key);

// `text` without the entries whose host field matches `host_text` and, when
// `key_type` is not empty, whose algorithm field is `key_type`; comments,
// other hosts and their lines stay byte for byte. `removed` counts the
// entries left out.
std::string without_host_entries(std::string_view text, std::string_view host_text,
                                 std::string_view key_type, std::size_t& removed);

}  // namespace cv::ssh
