// The wanted algorithm lists and the probe of the linked libssh.
#include "ssh/algorithms.hpp"

#include <libssh/libssh.h>

#include <array>
#include <memory>

namespace cv::ssh {
namespace {

// Holds the wanted names for each kind and asks libssh about them one at a time. The table kWanted
// ties each list to its kind and label; offered_algorithms and missing_algorithms both walk it and
// sort names by the answer of library_implements, so one returns what the other leaves out.
// Nothing is cached: each question creates and frees a session of its own.
constexpr std::string_view kKeyExchange[] = {
    "mlkem768x25519-sha256",
    "curve25519-sha256",
    "curve25519-sha256@libssh.org",
    "diffie-hellman-group-exchange-sha256",
    "diffie-hellman-group18-sha512",
    "diffie-hellman-group17-sha512",
    "diffie-hellman-group16-sha512",
    "diffie-hellman-group15-sha512",
    "diffie-hellman-group14-sha256",
};
constexpr std::string_view kHostKeys[] = {
    "ssh-ed25519",         "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521",
    "rsa-sha2-512",        "rsa-sha2-256",        "ssh-rsa",
};
constexpr std::string_view kCiphers[] = {
    "chacha20-poly1305@openssh.com", "aes256-gcm@openssh.com", "aes256-ctr", "aes192-ctr", "aes128-ctr",
};
constexpr std::string_view kMacs[] = {
    "hmac-sha2-512-etm@openssh.com", "hmac-sha2-256-etm@openssh.com", "hmac-sha2-512", "hmac-sha2-256",
};
constexpr std::string_view kCompression[] = {"none", "zlib", "zlib@openssh.com"};

// The spans point at the static arrays above, so views handed out from here stay valid for the
// whole run. The label is what missing_algorithms prints before the equals sign.
constexpr std::array<WantedAlgorithms, 5> kWanted = {{
    {AlgorithmKind::key_exchange, "key_exchange", kKeyExchange},
    {AlgorithmKind::host_key, "host_key", kHostKeys},
    {AlgorithmKind::cipher, "cipher", kCiphers},
    {AlgorithmKind::mac, "mac", kMacs},
    {AlgorithmKind::compression, "compression", kCompression},
}};

// For ciphers, MACs and compression only the client-to-server option is probed; the hop sets the
// same list for both directions.
ssh_options_e option_of(AlgorithmKind kind) {
  switch (kind) {
    case AlgorithmKind::key_exchange: return SSH_OPTIONS_KEY_EXCHANGE;
    case AlgorithmKind::host_key: return SSH_OPTIONS_HOSTKEYS;
    case AlgorithmKind::cipher: return SSH_OPTIONS_CIPHERS_C_S;
    case AlgorithmKind::mac: return SSH_OPTIONS_HMAC_C_S;
    case AlgorithmKind::compression: return SSH_OPTIONS_COMPRESSION_C_S;
  }
  // Reached only by a value outside the enum, since the switch covers each enumerator.
  return SSH_OPTIONS_KEY_EXCHANGE;
}

}  // namespace

std::span<const WantedAlgorithms> wanted_algorithms() { return kWanted; }

bool library_implements(AlgorithmKind kind, std::string_view algorithm) {
  // A list of one name is refused exactly when libssh does not know it.
  const std::unique_ptr<ssh_session_struct, decltype(&ssh_free)> scratch(ssh_new(), &ssh_free);
  // If no session can be made, the name counts as not implemented.
  if (!scratch) return false;
  // A string_view need not end in a null byte, but libssh reads a C string, hence the copy.
  const std::string name(algorithm);
  return ssh_options_set(scratch.get(), option_of(kind), name.c_str()) == SSH_OK;
}

std::vector<std::string_view> offered_algorithms(AlgorithmKind kind) {
  std::vector<std::string_view> offered;
  for (const WantedAlgorithms& wanted : kWanted) {
    if (wanted.kind != kind) continue;
    for (std::string_view algorithm : wanted.algorithms) {
      if (library_implements(kind, algorithm)) offered.push_back(algorithm);
    }
  }
  return offered;
}

std::string missing_algorithms() {
  std::string out;
  for (const WantedAlgorithms& wanted : kWanted) {
    std::vector<std::string_view> missing;
    for (std::string_view algorithm : wanted.algorithms) {
      if (!library_implements(wanted.kind, algorithm)) missing.push_back(algorithm);
    }
    if (missing.empty()) continue;
    if (!out.empty()) out += ' ';
    out += wanted.name;
    out += '=';
    out += comma_list(missing);
  }
  return out;
}

std::string comma_list(std::span<const std::string_view> names) {
  std::string out;
  for (std::string_view name : names) {
    // Testing the output instead of an index puts commas only between names: "a" and "b" give
    // "a,b", and no names give an empty text.
    if (!out.empty()) out += ',';
    out += name;
  }
  return out;
}

}  // namespace cv::ssh
