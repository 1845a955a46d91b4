// The host-key store: checks during the handshake, the errors of a refusal
// and trusting a key that was shown.
#include "ssh/host_key_store.hpp"

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/fs/atomic_write.hpp"
#include "core/fs/user_file.hpp"
#include "ssh/internal/os_error.hpp"
#include "ssh/log.hpp"

namespace cv::ssh {
namespace {

// Far more than any known_hosts file holds.
constexpr std::uint64_t kMaxOwnFileBytes = std::uint64_t{16} << 20;

// Both helpers below report their failures through here, so a caller sees the storage kind and one
// prefix whichever step failed.
AppError save_error(std::string_view text) {
  return AppError::storage(fmt::format("Cannot save the host key: {}", text));
}

// Appends `text` to `file` so that it always starts a line of its own. The
// file is the program's own: owner-only whatever the umask, and narrowed
// when an older version left it wider, as is a folder made for it.
Result<void> append_entry(const std::filesystem::path& file, const std::string& entry) {
  if (file.has_parent_path()) {
    if (std::error_code error = create_program_folders(file.parent_path().string())) {
      return std::unexpected(save_error(internal::os_error_text(error)));
    }
  }
  // O_APPEND puts each write at the current end, even if another process has made the file longer
  // meanwhile; read access is needed for the look at the last byte below. The mode counts only
  // when the file is created and is cut by the umask, which is why the bits are checked again
  // afterwards.
  const int fd = ::open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, kProgramFileMode);
  if (fd < 0) return std::unexpected(save_error(internal::os_error_text(errno)));
  // Takes the error number as an argument, so errno is read before close can overwrite it.
  auto fail = [fd](int number) {
    ::close(fd);
    return std::unexpected(save_error(internal::os_error_text(number)));
  };
  struct stat info {};
  if (::fstat(fd, &info) != 0) return fail(errno);
  // Best effort, as for every program file: a file of another owner keeps
  // its bits and still takes the entry.
  if ((info.st_mode & 07777) != kProgramFileMode) ::fchmod(fd, kProgramFileMode);
  // Stays false for an empty file, so a new one begins with a blank line. An existing "# x" gets
  // "\n" plus the entry, while "# x\n" gets the entry alone.
  bool starts_line = false;
  if (info.st_size > 0) {
    char last = 0;
    const ssize_t got = ::pread(fd, &last, 1, info.st_size - 1);
    if (got < 0) return fail(errno);
    starts_line = got == 1 && last == '\n';
  }
  const std::string text = starts_line ? entry : "\n" + entry;
  std::size_t done = 0;
  // A write may take only part of the text. If 60 of 100 bytes go out, the next round starts at
  // offset 60 with the remaining 40.
  while (done < text.size()) {
    const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
    if (wrote < 0) {
      // An interrupted write has stored nothing, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return fail(errno);
    }
    // Without progress the loop would never end, so a write of zero bytes is turned into an I/O
    // error.
    if (wrote == 0) return fail(EIO);
    done += static_cast<std::size_t>(wrote);
  }
  // Some file systems report a failed write only on close, so its result decides success too. The
  // helper `fail` must not be used here, as it would close the descriptor a second time.
  if (::close(fd) != 0) return std::unexpected(save_error(internal::os_error_text(errno)));
  return {};
}

// The program's file as text; a file that is not there yet is empty.
Result<std::string> read_own_file(const std::filesystem::path& file) {
  auto bytes = read_user_file_fd(file.string(), kMaxOwnFileBytes);
  if (!bytes) {
    // Normal before the first key is saved: the empty text leads trust to append and forget to
    // report that no key is stored.
    if (bytes.error() == ENOENT) return std::string();
    return std::unexpected(save_error(internal::os_error_text(bytes.error())));
  }
  return std::move(*bytes);
}

}  // namespace

HostKeyStore::HostKeyStore(std::filesystem::path app_known_hosts,
                           std::optional<std::filesystem::path> user_known_hosts)
    : app_known_hosts_(std::move(app_known_hosts)), user_known_hosts_(std::move(user_known_hosts)) {}

std::optional<HostKeyVerdict> HostKeyStore::check(std::string_view host, std::uint16_t port,
                                                  const PublicKey& key) {
  using Outcome = KnownHostsLookup::Outcome;
  // The form used inside the files: db.example.com stays bare for port 22 and becomes
  // [db.example.com]:2222 for port 2222. The map of shown keys uses the plain host and port
  // instead.
  const std::string host_text = known_hosts_host_text(host, port);
  bool trusted = false;
  // Returns a verdict only for a changed key. An empty result means "go on", not "accepted";
  // acceptance is noted in `trusted`.
  auto consult = [&](const std::filesystem::path& file) -> std::optional<HostKeyVerdict> {
    const KnownHostsLookup found = lookup_known_hosts(file, host_text, key);
    switch (found.outcome) {
      case Outcome::changed: {
        // The empty fingerprint and type tell host_key_error that this entry cannot be replaced;
        // they are filled in below for the program's file alone.
        ChangedHostKey changed{file.string(), found.line, {}, {}};
        // Only the program's own entry can be replaced: remember the key so
        // that trusting it after the user's explicit choice can do so.
        if (file == app_known_hosts_) {
          {
            std::lock_guard lock(shown_mutex_);
            // Overwrites a key shown earlier for the same host and port, so trust compares against
            // the latest one.
            shown_keys_.insert_or_assign(std::pair{std::string(host), port}, key);
          }
          changed.fingerprint = fingerprint(key);
          changed.key_type = key.key_type;
        }
        return changed;
      }
      case Outcome::trusted:
        trusted = true;
        break;
      case Outcome::read_failure:
        ssh_log().warn("cannot read known_hosts error={} file={}", found.error, file.string());
        break;
      case Outcome::nothing:
        break;
    }
    return std::nullopt;
  };
  if (user_known_hosts_) {
    if (auto verdict = consult(*user_known_hosts_)) return verdict;
  }
  if (auto verdict = consult(app_known_hosts_)) return verdict;
  // Reached only when neither file reported a change, so a trusted entry in one file cannot hide a
  // differing one in the other.
  if (trusted) return std::nullopt;

  {
    std::lock_guard lock(shown_mutex_);
    shown_keys_.insert_or_assign(std::pair{std::string(host), port}, key);
  }
  return UnknownHostKey{fingerprint(key), key.key_type};
}

Result<void> HostKeyStore::trust(std::string_view host, std::uint16_t port,
                                 std::string_view confirmed) {
  std::optional<PublicKey> shown;
  {
    // The key leaves the map before its fingerprint is compared, so a wrong confirmation uses it
    // up as well. Moving it out also lets the file work below run without the lock.
    std::lock_guard lock(shown_mutex_);
    auto found = shown_keys_.find(std::pair{std::string(host), port});
    if (found != shown_keys_.end()) {
      shown = std::move(found->second);
      shown_keys_.erase(found);
    }
  }
  if (!shown) {
    return std::unexpected(
        AppError::invalid_input("Connect again to see this host's key before trusting it."));
  }
  // Compares the whole text, prefix included, so the caller has to pass back the fingerprint
  // exactly as it was shown.
  if (fingerprint(*shown) != confirmed) {
    return std::unexpected(AppError::invalid_input(
        "The host key changed since it was shown. Connect again and compare."));
  }
  const std::string entry = known_hosts_line(host, port, *shown);
  auto text = read_own_file(app_known_hosts_);
  if (!text) return std::unexpected(text.error());
  // Limited to the algorithm of the shown key: replacing an ssh-ed25519 entry leaves the host's
  // ssh-rsa line in place.
  std::size_t removed = 0;
  std::string kept =
      without_host_entries(*text, known_hosts_host_text(host, port), shown->key_type, removed);
  // With nothing to replace, the file is only added to and its present content is not rewritten.
  if (removed == 0) return append_entry(app_known_hosts_, entry);
  // The last kept line may lack its line feed, and the new entry would then be glued to it.
  if (!kept.empty() && !kept.ends_with('\n')) kept += '\n';
  auto written = write_file_atomic(app_known_hosts_.string(), kept + entry, {.program_file = true});
  if (!written) return std::unexpected(written.error());
  return {};
}

Result<void> HostKeyStore::forget(std::string_view host, std::uint16_t port) {
  auto text = read_own_file(app_known_hosts_);
  if (!text) return std::unexpected(text.error());
  std::size_t removed = 0;
  // The empty key type matches entries of every algorithm, unlike the call in trust.
  const std::string kept = without_host_entries(*text, known_hosts_host_text(host, port), {}, removed);
  // Also the result when the program's file does not exist, since that reads as empty text.
  // Nothing is written in this case.
  if (removed == 0) {
    return std::unexpected(AppError::invalid_input(
        fmt::format("No key of {}:{} is stored in {}.", host, port, app_known_hosts_.string())));
  }
  auto written = write_file_atomic(app_known_hosts_.string(), kept, {.program_file = true});
  if (!written) return std::unexpected(written.error());
  return {};
}

std::optional<std::filesystem::path> user_known_hosts_from_environment() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) home = std::getenv("USERPROFILE");
  if (home == nullptr) return std::nullopt;
  return std::filesystem::path(home) / ".ssh" / "known_hosts";
}

std::shared_ptr<HostKeyStore> new_host_key_store(std::filesystem::path app_known_hosts) {
  return std::make_shared<HostKeyStore>(std::move(app_known_hosts),
                                        user_known_hosts_from_environment());
}

AppError host_key_error(const SshHop& hop, const HostKeyVerdict& verdict) {
  if (const auto* unknown = std::get_if<UnknownHostKey>(&verdict)) {
    return AppError::tls(fmt::format("The SSH host {}:{} is not known yet.", hop.host, hop.port))
        .with_code(kHostKeyUnknownCode)
        .with_detail(fmt::format("Host {}:{} \u00b7 {} \u00b7 {}", hop.host, hop.port,
                                 unknown->key_type, unknown->fingerprint))
        .with_action(
            "Compare the fingerprint with the one your administrator gave you, then trust the key "
            "to continue.");
  }
  // The variant has two alternatives and the other one has returned above, so this get finds the
  // one it asks for.
  const auto& changed = std::get<ChangedHostKey>(verdict);
  std::string detail = fmt::format("Recorded in {} line {}.", changed.file, changed.line);
  // Only a key that trust can replace carries a fingerprint, so the second line appears just for
  // an entry in the program's file.
  if (!changed.fingerprint.empty()) {
    detail += fmt::format("\nHost {}:{} \u00b7 {} \u00b7 {}", hop.host, hop.port, changed.key_type,
                          changed.fingerprint);
  }
  return AppError::tls(fmt::format("The SSH host key of {}:{} changed. The connection was refused.",
                                   hop.host, hop.port))
      .with_code(kHostKeyChangedCode)
      .with_detail(std::move(detail))
      .with_action(fmt::format(
          "This can mean someone is intercepting the connection. If the server was reinstalled, "
          "remove the old key from {}.",
          changed.file));
}

Result<void> save_trusted_host_key(HostKeyStore& store, std::string_view host, std::uint16_t port,
                                   std::string_view fingerprint) {
  return store.trust(host, port, fingerprint);
}

Result<void> forget_host_key(HostKeyStore& store, std::string_view host, std::uint16_t port) {
  return store.forget(host, port);
}

}  // namespace cv::ssh
