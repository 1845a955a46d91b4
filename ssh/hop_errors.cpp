// Error records of SSH hops and the reading of libssh's error texts.
#include "ssh/hop_errors.hpp"

#include <array>
#include <cstdlib>
#include <optional>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "ssh/internal/os_error.hpp"

namespace cv::ssh {
namespace {

// ssh_error attaches this to failures of the four network categories; a failure of category other
// goes out without an action.
constexpr std::string_view kReachableAction =
    "Check the host, port and that the server is reachable from this machine.";
// Default for ssh_auth_error when the caller passes an empty action. It speaks of a password, so a
// refused key or passphrase needs an action of its own.
constexpr std::string_view kCredentialsAction =
    "Check the username and password. The saved password was not changed.";
constexpr std::string_view kTimeoutAction =
    "The server did not answer in time. Try again or raise the timeout.";

// libssh reports a socket error by strerror() alone; the number comes back
// by looking the description up.
std::string io_text(std::string_view description) {
  // Tries the numbers 1 to 133 and takes the first whose description equals the text exactly:
  // "Connection reset by peer" matches at 104 on Linux and ends as "Connection reset by peer (os
  // error 104)". A description that no number yields is returned unchanged.
  for (int number = 1; number < 134; ++number) {
    char buffer[256];
    // This strerror_r returns the text's address, which need not be the buffer, so the comparison
    // must use the returned pointer and not `buffer`.
    const char* text = strerror_r(number, buffer, sizeof buffer);
    if (description == text) return internal::os_error_text(number);
  }
  return std::string(description);
}

// "kex error : no match for method {what}: server [{theirs}], client [{ours}]"
std::optional<ClientFailure> algorithm_mismatch(std::string_view text) {
  constexpr std::string_view kPrefix = "no match for method ";
  const std::size_t at = text.find(kPrefix);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + kPrefix.size());
  // Searching for the whole ": server [" keeps method names that contain the word server in one
  // piece: "encryption client->server: server [aes128-cbc]" is cut after "client->server", not
  // inside it.
  const std::size_t colon = rest.find(": server [");
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view method = rest.substr(0, colon);
  rest.remove_prefix(colon + std::string_view(": server [").size());
  const std::size_t server_end = rest.find("], client [");
  // Both delimiters and the closing bracket must be there, or the text is not treated as a
  // mismatch and the caller keeps it as it stands. The check also keeps the length computed below
  // from wrapping around.
  if (server_end == std::string_view::npos || !rest.ends_with(']')) return std::nullopt;
  const std::string_view theirs = rest.substr(0, server_end);
  // The length leaves out the server list, the 11-character delimiter and the final bracket. For
  // "aes128-cbc], client [aes256-ctr,aes128-ctr]" that is 43 - 10 - 11 - 1 = 21, exactly the
  // client list.
  const std::string_view ours =
      rest.substr(server_end + std::string_view("], client [").size(),
                  rest.size() - server_end - std::string_view("], client [").size() - 1);
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kWhat = {{
      {"kex", "key exchange"},
      {"host key", "host key"},
      {"encryption", "cipher"},
      {"mac", "MAC"},
      {"compression", "compression"},
  }};
  std::string what(method);
  // Matches anywhere in the method name, despite the name `prefix`, and the first hit wins: "kex
  // algos" becomes "key exchange". A method found in no row keeps libssh's name.
  for (const auto& [prefix, name] : kWhat) {
    if (method.find(prefix) != std::string_view::npos) {
      what = name;
      break;
    }
  }
  return ClientFailure{ClientFailure::Category::other,
                       fmt::format("No common {} algorithm - ours: {}, theirs: {}", what, ours, theirs)};
}

// Codes 1 to 4 are the SSH protocol's reasons for a failed channel opening. Any other value,
// including the 0 that failure_from_libssh keeps when it finds no number, reads "refused".
std::string_view open_failure_reason(unsigned long code) {
  switch (code) {
    case 1: return "administratively prohibited";
    case 2: return "connect failed";
    case 3: return "unknown channel type";
    case 4: return "resource shortage";
    default: return "refused";
  }
}

}  // namespace

// The tests on the start of the text come first, because algorithm_mismatch searches the whole
// text and could otherwise pick its phrase out of the server's words in a channel refusal.
ClientFailure failure_from_libssh(std::string_view text) {
  using Category = ClientFailure::Category;
  constexpr std::string_view kSocket = "Socket error: ";
  if (text.starts_with(kSocket)) {
    const std::string_view what = text.substr(kSocket.size());
    // An end of stream carries the same "Socket error: " start as a real socket error, so it has
    // to be picked out before io_text, which would file it under io.
    if (what == "disconnected") return {Category::closed_by_remote, "Connection closed by the remote side"};
    return {Category::io, io_text(what)};
  }
  // The server's code and message after this start are dropped; the user sees only "Disconnected".
  if (text.starts_with("Received SSH_MSG_DISCONNECT")) return {Category::disconnect, "Disconnected"};
  // "Channel opening failure: channel {n} error ({code}) {server text}"
  constexpr std::string_view kChannel = "Channel opening failure: ";
  if (text.starts_with(kChannel)) {
    const std::size_t open = text.find("error (");
    unsigned long code = 0;
    if (open != std::string_view::npos) {
      const char* digits = text.data() + open + 7;
      // The copy gives strtoul the terminating null that a string_view lacks. Parsing starts 7
      // characters on, past "error (", and stops at the bracket: "error (2) open failed" gives 2,
      // not the channel number before it.
      code = std::strtoul(std::string(digits, text.data() + text.size()).c_str(), nullptr, 10);
    }
    // The server's words follow the code: "error (2) Connection refused".
    std::string reason;
    // Without a ") " after the code the reason stays empty, and channel_refused_error then falls
    // back to the failure's text.
    if (const std::size_t close = text.find(") ", open);
        open != std::string_view::npos && close != std::string_view::npos) {
      reason = std::string(text.substr(close + 2));
    }
    return {Category::channel_open_refused,
            fmt::format("Failed to open channel ({})", open_failure_reason(code)),
            std::move(reason)};
  }
  if (auto mismatch = algorithm_mismatch(text)) return *mismatch;
  if (text.empty()) return {Category::other, "Inconsistent state of the protocol"};
  return {Category::other, std::string(text)};
}

// The category alone picks the kind. `failure.reason` is not used here; channel_refused_error is
// the function that shows the server's own words.
AppError ssh_error(const SshHop& hop, const ClientFailure& failure) {
  using Category = ClientFailure::Category;
  const std::string message = fmt::format("SSH {}:{}: {}", hop.host, hop.port, failure.text);
  if (failure.category == Category::other) {
    return AppError::server(message).with_code(kSshErrorCode);
  }
  return AppError::network(message).with_code(kSshErrorCode).with_action(kReachableAction);
}

AppError channel_refused_error(const SshHop& hop, std::string_view host, std::uint16_t port,
                               const ClientFailure& failure) {
  // "open failed" is OpenSSH's word when it has none of its own.
  std::string reason =
      failure.reason.empty() || failure.reason == "open failed" ? failure.text : failure.reason;
  // The detail keeps the failure's text even when the message shows the server's reason, so the
  // refusal code in words is not lost.
  return AppError::network(
             fmt::format("The SSH server {}:{} could not open a connection to {}:{}: {}.", hop.host,
                         hop.port, host, port, reason))
      .with_code(kSshErrorCode)
      .with_detail(failure.text)
      .with_action(fmt::format(
          "Check the database host and port as the SSH host {} sees them: nothing may listen "
          "there, or the name may not resolve from it.",
          hop.host));
}

AppError ssh_auth_error(const SshHop& hop, std::string_view reason, std::string_view action) {
  return AppError::auth(fmt::format("SSH {}@{}:{}: {}", hop.username, hop.host, hop.port, reason))
      .with_code(kSshErrorCode)
      .with_action(action.empty() ? kCredentialsAction : action);
}

// No code is set, unlike the other errors here, so a caller has to recognise a time-out by its
// kind.
AppError hop_timeout_error(const SshHop& hop) {
  return AppError::timeout(fmt::format("Timed out connecting to SSH host {}:{}.", hop.host, hop.port))
      .with_action(kTimeoutAction);
}

}  // namespace cv::ssh
