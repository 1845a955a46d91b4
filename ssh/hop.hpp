// One hop of an SSH route: its transport (TCP for the first hop, a
// forwarding channel of the previous hop for every later one), the handshake
// with the shared client settings, the host-key check before anything is
// sent on behalf of the user, and authentication with the hop's own method.
// An open hop runs one thread that owns the libssh session and relays every
// forwarding channel opened on it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/conn_config.hpp"
#include "core/error.hpp"
#include "ssh/hop_errors.hpp"
#include "ssh/host_key_store.hpp"

namespace cv::ssh {

// The SSH-2 client configuration of one connect attempt, shared read-only by
// every hop of the attempt. Algorithm lists are in order of preference and
// hold only what the SSH library implements.
struct SshClientSettings {
  std::string key_exchange;
  std::string host_key_types;
  std::string ciphers;
  std::string macs;
  std::string compression;
  // Signature types offered for user keys; "ssh-rsa" last, so an RSA key
  // signs with SHA-1 only when the server announces no SHA-2 variant.
  std::string public_key_types;
  std::uint64_t rekey_bytes = 1'073'741'824;
  std::chrono::seconds rekey_time{3600};
  // After this long without data from the server a keep-alive is sent; when
  // `keepalive_limit` keep-alives in a row stay unanswered the session ends.
  std::chrono::milliseconds keepalive_interval{30'000};
  unsigned keepalive_limit = 3;
};

// The settings every connect uses.
std::shared_ptr<const SshClientSettings> default_client_settings();

namespace internal {
class SessionCore;
}

// The connected and authenticated session of one hop, shared between the
// route and the forwarding it carries. When the last holder lets go, the
// session goes on only as long as channels it relays are still open, then
// ends its SSH connection; the release waits up to two seconds for that and
// otherwise leaves the session to finish alone. A later hop holds the hop
// before it.
class HopSession {
 public:
  explicit HopSession(std::shared_ptr<internal::SessionCore> core);
  HopSession(const HopSession&) = delete;
  HopSession& operator=(const HopSession&) = delete;
  ~HopSession();

  const SshHop& hop() const;

  // True once the SSH connection has ended (server gone, keep-alive limit,
  // network failure); it never turns false again.
  bool closed() const;

  // Opens a direct-tcpip channel to `host` and `port` (as the server
  // resolves them) and relays it with `local_fd`, a connected stream socket
  // whose ownership passes here, until both directions have ended or either
  // fails. `on_open` is called once, on the session's thread, with nothing
  // when the channel opened or the failure; on failure `local_fd` is closed
  // once `on_open` has returned.
  // `delivered`, when given, counts the bytes written to `local_fd`. Never
  // blocks; may be called from any thread.
  void open_forward(std::string host, std::uint16_t port, std::string originator_address,
                    int local_fd, std::function<void(std::optional<ClientFailure>)> on_open,
                    std::shared_ptr<std::atomic<std::uint64_t>> delivered = nullptr);

  // The last reference then lets go at once instead of waiting for the
  // relayed channels to end: for a route whose use failed, where what is
  // left of it must not add to the caller's wait. Any thread.
  void release_without_waiting();

 private:
  std::shared_ptr<internal::SessionCore> core_;
  std::atomic<bool> wait_on_release_{true};
};

// Sessions whose thread is still running, released ones included; a process
// may wait for 0 before it exits.
std::size_t running_hop_sessions();

// Opens one hop before `deadline`: the transport, the handshake, the host
// key judged by `store` (refused: the error of host_key_error, nothing
// else is sent), then authentication as the hop's username with its method
// and `secret` (the password, or the key's passphrase; the agent ignores
// it). `previous` is the hop before this one, absent for the first.
// Errors: ssh_error, ssh_auth_error, host_key_error, and hop_timeout_error
// when the deadline passes first. A failed hop leaves nothing open.
Result<std::shared_ptr<HopSession>> connect_hop(std::optional<std::string> secret,
                                                std::shared_ptr<const SshClientSettings> settings,
                                                const SshHop& hop, std::shared_ptr<HostKeyStore> store,
                                                std::shared_ptr<HopSession> previous,
                                                std::chrono::steady_clock::time_point deadline);

}  // namespace cv::ssh
