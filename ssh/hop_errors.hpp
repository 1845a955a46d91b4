// The errors of one SSH hop: client failures ("SSH {host}:{port}: {text}",
// kind network or server) and authentication refusals ("SSH
// {user}@{host}:{port}: {reason}", kind auth), both with code "SSH".
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "core/conn_config.hpp"
#include "core/error.hpp"

namespace cv::ssh {

inline constexpr std::string_view kSshErrorCode = "SSH";

// A failure of the SSH client on one hop, as its text and the category that
// decides the error kind.
struct ClientFailure {
  enum class Category : unsigned char {
    io,                    // resolution, refused/reset/unreachable TCP, broken socket
    channel_open_refused,  // the server would not open a forwarding channel
    disconnect,            // the server sent a disconnect
    closed_by_remote,      // the connection ended without a disconnect
    other,                 // protocol, key exchange, crypto and the rest
  };
  ClientFailure() = default;
  ClientFailure(Category category, std::string text, std::string reason = {})
      : category(category), text(std::move(text)), reason(std::move(reason)) {}

  Category category = Category::other;
  std::string text;
  // The server's own words for a refused channel (empty: it gave none).
  std::string reason;

  bool operator==(const ClientFailure&) const = default;
};

// Translates a libssh error text into the failure the user sees: socket
// errors become I/O failures ("{description} (os error {n})"), an end of
// stream "Connection closed by the remote side", a received disconnect
// "Disconnected", a refused channel "Failed to open channel ({reason})" and
// an algorithm mismatch "No common {what} algorithm - ours: {}, theirs: {}";
// anything else keeps libssh's text with category other.
ClientFailure failure_from_libssh(std::string_view libssh_text);

// Kind network with the reachability action for the first four categories,
// kind server without action for the rest. The message is masked.
AppError ssh_error(const SshHop& hop, const ClientFailure& failure);

// A forwarding channel that the SSH server of `hop` refused to open to
// `host` and `port`: "The SSH server {hop} could not open a connection to
// {host}:{port}: {reason}.", with the server's reason where it gave one (the
// refusal's code in words otherwise), kind network, code "SSH" and the step
// of checking that address as the SSH host sees it. The message is masked.
AppError channel_refused_error(const SshHop& hop, std::string_view host, std::uint16_t port,
                               const ClientFailure& failure);

// "SSH {user}@{host}:{port}: {reason}", kind auth, with `action` (the
// standard credentials action when empty): a refused key or passphrase needs
// a different next step than a wrong password. The message is masked.
AppError ssh_auth_error(const SshHop& hop, std::string_view reason, std::string_view action = {});

// The hop did not finish within its limit: "Timed out connecting to SSH host
// {}:{}.", kind timeout, with the standard time-out action and no code.
AppError hop_timeout_error(const SshHop& hop);

}  // namespace cv::ssh
