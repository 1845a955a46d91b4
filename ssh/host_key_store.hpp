// Host-key trust: which SSH servers the user accepted. Accepted keys live in
// two OpenSSH known_hosts files, the user's own ~/.ssh/known_hosts (read,
// never written) and the program's "known_hosts" in the application data
// directory (appended by trust). A server whose key is in neither is refused
// and its key kept in memory, so that the user can trust exactly the key that
// was shown. One store per process, shared by the application state and
// every hop attempt; all functions are thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/conn_config.hpp"
#include "core/error.hpp"
#include "ssh/known_hosts.hpp"

namespace cv::ssh {

inline constexpr std::string_view kHostKeyUnknownCode = "SSH_HOST_KEY_UNKNOWN";
inline constexpr std::string_view kHostKeyChangedCode = "SSH_HOST_KEY_CHANGED";

// Why a server's key was refused.
struct UnknownHostKey {
  std::string fingerprint;
  std::string key_type;
  bool operator==(const UnknownHostKey&) const = default;
};
struct ChangedHostKey {
  std::string file;      // the known_hosts path as the store holds it
  std::size_t line = 0;  // 1-based line of the differing entry
  // The key the server presents now; only set when the differing entry is
  // in the program's own file, the one file trust can replace it in.
  std::string fingerprint{};
  std::string key_type{};
  bool operator==(const ChangedHostKey&) const = default;
};
using HostKeyVerdict = std::variant<UnknownHostKey, ChangedHostKey>;

class HostKeyStore {
 public:
  HostKeyStore(std::filesystem::path app_known_hosts,
               std::optional<std::filesystem::path> user_known_hosts);

  const std::filesystem::path& app_known_hosts() const { return app_known_hosts_; }
  const std::optional<std::filesystem::path>& user_known_hosts() const { return user_known_hosts_; }

  // Judges the key a server presented for `host` and `port`: none accepts it.
  // Reads the user's file, then the program's, from the start every time; a
  // changed entry in either refuses at once, a trusted entry lets the next
  // file still report a change. An unreadable file is logged ("cannot read
  // known_hosts") and counts as empty. An unknown key is remembered as the
  // key last shown for that host and port.
  std::optional<HostKeyVerdict> check(std::string_view host, std::uint16_t port,
                                      const PublicKey& key);

  // Takes the key last shown for `host` and `port` out of memory and, when
  // its fingerprint is `fingerprint`, appends it to the program's file
  // (creating the folder and file). Errors: invalid_input "Connect again to
  // see this host's key before trusting it." (no key shown in this run) and
  // "The host key changed since it was shown. Connect again and compare."
  // (another fingerprint); storage "Cannot save the host key: {}". Either way
  // the shown key is forgotten. A key shown because it differs from an entry
  // of the program's file replaces that host's entries of its algorithm
  // there. Blocks on file output.
  [[nodiscard]] Result<void> trust(std::string_view host, std::uint16_t port,
                                   std::string_view fingerprint);

  // Removes every entry of `host` and `port` from the program's file, so the
  // next connect shows the server's key as unknown. The user's file is never
  // written. Errors: invalid_input "No key of {}:{} is stored in {}." and
  // the storage error of rewriting the file. Blocks on file I/O.
  [[nodiscard]] Result<void> forget(std::string_view host, std::uint16_t port);

 private:
  const std::filesystem::path app_known_hosts_;
  const std::optional<std::filesystem::path> user_known_hosts_;

  // "known hosts lock": held for one insert or removal, never during file
  // access.
  std::mutex shown_mutex_;
  std::map<std::pair<std::string, std::uint16_t>, PublicKey, std::less<>> shown_keys_;
};

// The user's known_hosts: $HOME/.ssh/known_hosts, else the same under
// $USERPROFILE, none when neither variable is set.
std::optional<std::filesystem::path> user_known_hosts_from_environment();

// The store of the process: the program's file at `app_known_hosts` and the
// user's file from the environment. Touches no file and cannot fail.
std::shared_ptr<HostKeyStore> new_host_key_store(std::filesystem::path app_known_hosts);

// The error of a refused hop, kind tls, code kHostKeyUnknownCode or
// kHostKeyChangedCode, with the fingerprint or the file and line as detail
// (a replaceable changed key adds a second line "Host {}:{} · {} · {}").
AppError host_key_error(const SshHop& hop, const HostKeyVerdict& verdict);

// The blocking work of the trust command.
[[nodiscard]] Result<void> save_trusted_host_key(HostKeyStore& store, std::string_view host,
                                                 std::uint16_t port, std::string_view fingerprint);

// The blocking work of the forget command.
[[nodiscard]] Result<void> forget_host_key(HostKeyStore& store, std::string_view host,
                                           std::uint16_t port);

}  // namespace cv::ssh
