// Opening one hop: transport, handshake, host-key check, authentication.
// Everything here runs on the caller's thread with the session in
// non-blocking mode, so every wait is bounded by the hop's deadline; only
// the authenticated session is handed to its own thread.
#include "ssh/hop.hpp"

#include <cerrno>
#include <future>
#include <variant>

#include <fcntl.h>
#include <libssh/libssh.h>
#include <poll.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include "ssh/algorithms.hpp"
#include "ssh/internal/agent.hpp"
#include "ssh/internal/codec.hpp"
#include "ssh/internal/os_error.hpp"
#include "ssh/internal/private_key_impl.hpp"
#include "ssh/internal/session_core.hpp"
#include "ssh/internal/tcp_connect.hpp"
#include "ssh/internal/transport_meter.hpp"
#include "ssh/log.hpp"
#include "ssh/private_key.hpp"

namespace cv::ssh {
namespace {

using internal::Deadline;
using internal::UniqueFd;

// Turns a hop's address, sign-in and settings into a running HopSession or an AppError.
// connect_hop drives the steps in a fixed order: get a transport by TCP or through the previous
// hop, configure libssh, shake hands, check the host key, authenticate, start the session core.
// SessionHandle owns the libssh session and its transport until the core takes both, so an early
// return frees them. The steps report a time-out and a failure as separate variant alternatives,
// and connect_hop translates these for its caller.
constexpr std::string_view kRejected = "The SSH server rejected the credentials.";
// What to do next, by what refused the sign-in; a wrong password keeps the
// standard credentials action.
constexpr std::string_view kSavePasswordAction = "Enter the SSH password in the connection's SSH settings.";
constexpr std::string_view kPassphraseAction = "Check the key's passphrase in the connection's SSH settings.";
constexpr std::string_view kKeyFileAction = "Check the key file chosen in the connection's SSH settings.";
constexpr std::string_view kAgentAction = "Start an SSH agent in this session, or choose another sign-in.";
constexpr std::string_view kAgentKeysAction = "Add a key the server accepts to the agent with ssh-add.";
constexpr std::string_view kKeysOnly = "The SSH server accepts only keys for this user; it does not take a password.";
constexpr std::string_view kChooseKeyAction = "Choose a private key or the SSH agent in the connection's SSH settings.";

// A libssh session with its transport, both freed unless handed on. libssh
// closes the descriptor it runs on when the connection fails, at a moment
// of its own; it gets a duplicate, so the number it closes is never one
// that a later socket of the process was given in the meantime.
class SessionHandle {
 public:
  // ssh_new can return null; connect_hop tests get() before it uses the session.
  SessionHandle() : session_(ssh_new()) {}
  SessionHandle(const SessionHandle&) = delete;
  SessionHandle& operator=(const SessionHandle&) = delete;
  // The body runs before the members are destroyed, so the session is freed while the transport is
  // still open. After release() the pointer is null and nothing is freed here.
  ~SessionHandle() {
    if (session_ != nullptr) internal::free_session(session_, connected_, transport_.get());
  }
  ssh_session get() const { return session_; }
  void set_transport(UniqueFd fd) { transport_ = std::move(fd); }
  int transport() const { return transport_.get(); }
  // Set only once ssh_connect has succeeded, so free_session can tell a finished handshake from
  // one that broke off.
  void mark_connected() { connected_ = true; }
  // Leaves null behind, so the session has one owner at a time and the destructor skips it.
  ssh_session release() { return std::exchange(session_, nullptr); }
  UniqueFd release_transport() { return std::move(transport_); }

 private:
  ssh_session session_;
  UniqueFd transport_;  // declared after the session: closed once it is freed
  bool connected_ = false;
};

// Why a step did not finish.
struct StepTimedOut {};
// The error is already worded for the hop, so connect_hop passes it on unchanged.
struct StepFailed {
  AppError error;
};

// libssh keeps only the latest error of a session, so this has to be called before another libssh
// call can replace it.
ClientFailure session_failure(ssh_session session) {
  return failure_from_libssh(ssh_get_error(session));
}

// Waits until the session's socket can make progress or the deadline comes.
void wait_for_session(ssh_session session, Deadline deadline) {
  const int fd = ssh_get_fd(session);
  const int wait = internal::remaining_ms(deadline, 100);
  if (fd < 0 || wait == 0) return;
  short events = POLLIN;
  // Writability is asked for only while libssh has unsent data. A socket can nearly always be
  // written to, so asking each time would make poll return at once and turn the wait into a busy
  // loop.
  if ((ssh_get_poll_flags(session) & SSH_WRITE_PENDING) != 0) events |= POLLOUT;
  // The result of poll is ignored on purpose: readiness, an expired wait and a signal all lead
  // back to drive, which tries the step again and looks at the clock itself.
  pollfd entry{fd, events, 0};
  ::poll(&entry, 1, wait);
}

// Repeats a non-blocking libssh call until it answers something other than
// `again`; nullopt when the deadline passed first.
template <class Step>
std::optional<int> drive(ssh_session session, Deadline deadline, int again, Step step) {
  // The step runs before the clock is checked, so it is tried at least once even when the deadline
  // has already passed. The `again` value is a parameter because ssh_connect and the
  // authentication calls use different constants for it.
  while (true) {
    const int rc = step();
    if (rc != again) return rc;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    wait_for_session(session, deadline);
  }
}

// The first option that fails stops the chain, so the libssh error that connect_hop reads
// afterwards belongs to that option.
bool configure(ssh_session session, const SshClientSettings& settings, const SshHop& hop) {
  const int verbosity = SSH_LOG_NOLOG;
  // Keeps ssh_connect from reading the user's and the system's ssh configuration files, which
  // could otherwise override the options set here.
  const bool process_config = false;
  // libssh reads these options through a pointer, so the variable must have exactly the width it
  // expects: 64 bits for the data limit, 32 bits for the time in seconds.
  const std::uint64_t rekey_bytes = settings.rekey_bytes;
  const auto rekey_seconds = static_cast<std::uint32_t>(settings.rekey_time.count());
  bool ok = ssh_options_set(session, SSH_OPTIONS_LOG_VERBOSITY, &verbosity) == SSH_OK;
  ok = ok && ssh_options_set(session, SSH_OPTIONS_PROCESS_CONFIG, &process_config) == SSH_OK;
  ok = ok && ssh_options_set(session, SSH_OPTIONS_USER, hop.username.c_str()) == SSH_OK;
  ok = ok && ssh_options_set(session, SSH_OPTIONS_KEY_EXCHANGE, settings.key_exchange.c_str()) == SSH_OK;
  ok = ok && ssh_options_set(session, SSH_OPTIONS_HOSTKEYS, settings.host_key_types.c_str()) == SSH_OK;
  // Ciphers, MACs and compression are negotiated separately for each direction; both get the same
  // list.
  ok = ok && ssh_options_set(session, SSH_OPTIONS_CIPHERS_C_S, settings.ciphers.c_str()) == SSH_OK;
  ok = ok && ssh_options_set(session, SSH_OPTIONS_CIPHERS_S_C, settings.ciphers.c_str()) == SSH_OK;
  ok = ok && ssh_options_set(session, SSH_OPTIONS_HMAC_C_S, settings.macs.c_str()) == SSH_OK;
  ok = ok && ssh_options_set(session, SSH_OPTIONS_HMAC_S_C, settings.macs.c_str()) == SSH_OK;
  ok = ok && ssh_options_set(session, SSH_OPTIONS_COMPRESSION_C_S, settings.compression.c_str()) == SSH_OK;
  ok = ok && ssh_options_set(session, SSH_OPTIONS_COMPRESSION_S_C, settings.compression.c_str()) == SSH_OK;
  ok = ok && ssh_options_set(session, SSH_OPTIONS_PUBLICKEY_ACCEPTED_TYPES,
                             settings.public_key_types.c_str()) == SSH_OK;
  ok = ok && ssh_options_set(session, SSH_OPTIONS_REKEY_DATA, &rekey_bytes) == SSH_OK;
  ok = ok && ssh_options_set(session, SSH_OPTIONS_REKEY_TIME, &rekey_seconds) == SSH_OK;
  return ok;
}

std::optional<PublicKey> server_key(ssh_session session) {
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(session, &key) != SSH_OK || key == nullptr) return std::nullopt;
  char* text = nullptr;
  const int rc = ssh_pki_export_pubkey_base64(key, &text);
  // Freed before the result is looked at, so one call covers both success and failure; the text is
  // a separate allocation and is freed in the same way below.
  ssh_key_free(key);
  if (rc != SSH_OK || text == nullptr) return std::nullopt;
  auto blob = internal::base64_decode(text);
  ssh_string_free_char(text);
  if (!blob) return std::nullopt;
  // A public key blob starts with its type as a length-prefixed string, so the type is read from
  // the key itself.
  auto type = internal::blob_first_string(*blob);
  if (!type) return std::nullopt;
  return PublicKey{std::move(*type), std::move(*blob)};
}

// The transport of a later hop: a socket pair whose far end the previous
// hop relays into a direct-tcpip channel to this hop's host and port.
std::variant<UniqueFd, StepTimedOut, StepFailed> channel_transport(
    HopSession& previous, const SshHop& hop, Deadline deadline,
    const std::shared_ptr<std::atomic<std::uint64_t>>& delivered) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) {
    return StepFailed{ssh_error(hop, {ClientFailure::Category::io, internal::os_error_text(errno)})};
  }
  // Only the near end is owned here. The far end goes to the previous hop as a plain number and is
  // not closed in this function.
  UniqueFd near(pair[0]);
  // The promise is shared because the callback may run after this function has returned on a
  // time-out. A promise also cannot be copied, while a std::function needs a callable that can.
  auto opened = std::make_shared<std::promise<std::optional<ClientFailure>>>();
  auto result = opened->get_future();
  previous.open_forward(hop.host, hop.port, "127.0.0.1", pair[1],
                        [opened](std::optional<ClientFailure> failure) { opened->set_value(std::move(failure)); },
                        delivered);
  // Closing our end on a time-out makes the previous hop drop the channel.
  if (result.wait_until(deadline) != std::future_status::ready) return StepTimedOut{};
  // An empty optional means that the channel was opened.
  if (auto failure = result.get()) return StepFailed{ssh_error(hop, *failure)};
  return near;
}

// A refusal is an outcome and not a StepFailed, because authenticate picks the wording for it by
// sign-in method.
enum class AuthOutcome : unsigned char { success, refused };

// After a refusal: whether the methods that can continue are keys alone.
bool takes_keys_only(ssh_session session, const char* user) {
  // The list comes from the server's answer to an earlier attempt, so it means something only
  // after one has been refused.
  const int methods = ssh_userauth_list(session, user);
  const int keys = SSH_AUTH_METHOD_PUBLICKEY;
  // Public key alone gives true. Public key with password leaves a bit outside the mask and gives
  // false, as does an empty list.
  return (methods & keys) != 0 && (methods & ~keys) == 0;
}

// One authentication call; a refusal and a partial success both mean the
// server did not let the user in with this method alone.
std::variant<AuthOutcome, StepTimedOut, StepFailed> finish_auth(ssh_session session, const SshHop& hop,
                                                                Deadline deadline,
                                                                const std::function<int()>& step) {
  // Repeating the same call continues the pending request until libssh answers something other
  // than SSH_AUTH_AGAIN.
  const auto rc = drive(session, deadline, SSH_AUTH_AGAIN, step);
  if (!rc) return StepTimedOut{};
  switch (*rc) {
    case SSH_AUTH_SUCCESS: return AuthOutcome::success;
    case SSH_AUTH_DENIED:
    case SSH_AUTH_PARTIAL: return AuthOutcome::refused;
    default: return StepFailed{ssh_error(hop, session_failure(session))};
  }
}

// Each sign-in method prepares a step and the texts for its refusal, and the shared code at the
// end runs that step. Problems that can be known beforehand, such as a missing password, an
// unreadable key or an empty agent, return earlier with a message of their own.
std::variant<std::monostate, StepTimedOut, StepFailed> authenticate(ssh_session session, const SshHop& hop,
                                                                    const std::optional<std::string>& secret,
                                                                    Deadline deadline) {
  auto refused = [&](std::string_view reason, std::string_view action = {}) {
    return StepFailed{ssh_auth_error(hop, reason, action)};
  };
  const char* user = hop.username.c_str();
  std::function<int()> step;
  std::string_view rejection = kRejected;
  std::string rejection_action;  // empty: the credentials action
  // Declared outside the branch that loads it, because the step captures it by reference and runs
  // after that branch has ended.
  std::optional<PrivateKey> key;

  if (std::holds_alternative<SshPasswordAuth>(hop.auth)) {
    // Only an absent secret takes this path; an empty one is still sent as a password.
    if (!secret) {
      // The server is asked what it takes: where that is keys alone, a saved
      // password would not help either.
      auto none = finish_auth(session, hop, deadline, [&] { return ssh_userauth_none(session, user); });
      if (auto* done = std::get_if<AuthOutcome>(&none)) {
        // A server may let the user in without any credentials, and then the sign-in is already
        // complete.
        if (*done == AuthOutcome::success) return std::monostate{};
        if (takes_keys_only(session, user)) return refused(kKeysOnly, kChooseKeyAction);
        return refused("No SSH password is saved for this host.", kSavePasswordAction);
      }
      if (std::holds_alternative<StepTimedOut>(none)) return StepTimedOut{};
      return std::get<StepFailed>(std::move(none));
    }
    step = [&] { return ssh_userauth_password(session, user, secret->c_str()); };
  } else if (const auto* file = std::get_if<SshPrivateKeyAuth>(&hop.auth)) {
    auto loaded = load_private_key(file->path, secret);
    if (!loaded) {
      // The loader reports either that a passphrase is needed or a text saying what went wrong.
      if (std::holds_alternative<NeedsPassphrase>(loaded.error())) {
        return refused("The SSH key is encrypted. Save its passphrase with the connection.", kPassphraseAction);
      }
      const std::string& why = std::get<std::string>(loaded.error());
      // The loader's words say whether the file or its passphrase is at fault.
      return refused(why, why.find("check its passphrase") != std::string::npos ? kPassphraseAction
                                                                                  : kKeyFileAction);
    }
    key = std::move(*loaded);
    rejection = "The SSH server did not accept this key.";
    rejection_action = fmt::format(
        "Add the public key of {} to the authorized_keys of {} on the server, or choose another key.", file->path,
        hop.username);
    step = [&] { return ssh_userauth_publickey(session, user, key->impl().key); };
  } else {
    auto agent = internal::connect_agent();
    if (!agent) {
      return refused(fmt::format("Cannot reach the SSH agent ({}). Is SSH_AUTH_SOCK set?", agent.error()),
                     kAgentAction);
    }
    // Counting first separates an agent that does not answer and one without keys from an agent
    // whose keys the server refused; each case gets its own advice.
    auto count = internal::count_agent_identities(agent->get(), deadline);
    if (!count) return refused(count.error(), kAgentAction);
    if (*count == 0) return refused("The SSH agent has no keys. Add one with ssh-add.", kAgentKeysAction);
    // libssh owns the agent socket from here and closes it with the session.
    if (ssh_set_agent_socket(session, agent->get()) != SSH_OK) {
      return StepFailed{ssh_error(hop, session_failure(session))};
    }
    // Given up only after libssh has accepted the socket. On the failure path above, `agent` still
    // owns it and closes it.
    agent->release();
    rejection = "The SSH server accepted none of the agent's keys.";
    rejection_action = kAgentKeysAction;
    step = [&] { return ssh_userauth_agent(session, user); };
  }

  auto outcome = finish_auth(session, hop, deadline, step);
  if (auto* done = std::get_if<AuthOutcome>(&outcome)) {
    if (*done == AuthOutcome::success) return std::monostate{};
    // The refusal lists the methods that can continue: a password refused by
    // a server that takes keys alone was not a wrong one.
    if (std::holds_alternative<SshPasswordAuth>(hop.auth) && takes_keys_only(session, user)) {
      return refused(kKeysOnly, kChooseKeyAction);
    }
    // For a password the action is still empty here; the key and agent branches have filled in
    // their own.
    return refused(rejection, rejection_action);
  }
  if (std::holds_alternative<StepTimedOut>(outcome)) return StepTimedOut{};
  return std::get<StepFailed>(std::move(outcome));
}

}  // namespace

std::shared_ptr<const SshClientSettings> default_client_settings() {
  // The static is initialised once, even with concurrent first callers, so the probing and the log
  // line happen a single time and callers share one immutable object.
  static const auto settings = [] {
    if (const std::string missing = missing_algorithms(); !missing.empty()) {
      ssh_log().info("the linked libssh lacks some of the wanted algorithms {}", missing);
    }
    const auto offered = [](AlgorithmKind kind) { return comma_list(offered_algorithms(kind)); };
    // The public key types are a fixed text, unlike the other lists, since the wanted algorithms
    // have no kind for them.
    return std::make_shared<const SshClientSettings>(SshClientSettings{
        .key_exchange = offered(AlgorithmKind::key_exchange),
        .host_key_types = offered(AlgorithmKind::host_key),
        .ciphers = offered(AlgorithmKind::cipher),
        .macs = offered(AlgorithmKind::mac),
        .compression = offered(AlgorithmKind::compression),
        .public_key_types =
            "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,"
            "sk-ssh-ed25519@openssh.com,sk-ecdsa-sha2-nistp256@openssh.com,rsa-sha2-512,rsa-sha2-256,"
            "ssh-rsa",
    });
  }();
  return settings;
}

std::size_t running_hop_sessions() { return internal::running_session_threads(); }

HopSession::HopSession(std::shared_ptr<internal::SessionCore> core) : core_(std::move(core)) {}

HopSession::~HopSession() {
  // The core is given the grace period unless release_without_waiting was called before, in which
  // case it gets zero.
  core_->release(wait_on_release_.load() ? internal::kReleaseGrace : std::chrono::milliseconds(0));
}

// Only sets the flag that the destructor reads, so it must be called before the last reference
// goes away; it releases nothing itself.
void HopSession::release_without_waiting() { wait_on_release_.store(false); }

const SshHop& HopSession::hop() const { return core_->hop(); }

bool HopSession::closed() const { return core_->closed(); }

void HopSession::open_forward(std::string host, std::uint16_t port, std::string originator_address,
                              int local_fd, std::function<void(std::optional<ClientFailure>)> on_open,
                              std::shared_ptr<std::atomic<std::uint64_t>> delivered) {
  core_->open_forward(std::move(host), port, std::move(originator_address), local_fd, std::move(on_open),
                      std::move(delivered));
}

// The secret is used only after the store has accepted the host key. The deadline is one point in
// time for all steps together, so a slow connect leaves less for the handshake and the sign-in.
Result<std::shared_ptr<HopSession>> connect_hop(std::optional<std::string> secret,
                                                std::shared_ptr<const SshClientSettings> settings,
                                                const SshHop& hop, std::shared_ptr<HostKeyStore> store,
                                                std::shared_ptr<HopSession> previous,
                                                std::chrono::steady_clock::time_point deadline) {
  auto timed_out = [&] { return std::unexpected(hop_timeout_error(hop)); };

  UniqueFd transport;
  internal::TransportMeter meter;
  if (!previous) {
    auto tcp = internal::tcp_connect(hop.host, hop.port, deadline);
    if (std::holds_alternative<internal::TcpTimedOut>(tcp)) return timed_out();
    if (auto* failed = std::get_if<internal::TcpFailed>(&tcp)) {
      return std::unexpected(ssh_error(hop, {ClientFailure::Category::io, failed->text}));
    }
    transport = std::get<UniqueFd>(std::move(tcp));
    // The meter is built from the descriptor's number. That number stays the same while ownership
    // moves from here to the session handle and on to the core.
    meter = internal::TransportMeter::tcp(transport.get());
  } else {
    // One counter is shared by both sides: the forward of the previous hop receives it, and the
    // meter of this hop is built on it.
    auto delivered = std::make_shared<std::atomic<std::uint64_t>>(0);
    meter = internal::TransportMeter::relayed(delivered);
    auto channel = channel_transport(*previous, hop, deadline, delivered);
    if (std::holds_alternative<StepTimedOut>(channel)) return timed_out();
    if (auto* failed = std::get_if<StepFailed>(&channel)) return std::unexpected(std::move(failed->error));
    transport = std::get<UniqueFd>(std::move(channel));
  }

  SessionHandle session;
  if (session.get() == nullptr) {
    return std::unexpected(ssh_error(hop, {ClientFailure::Category::other, "Key exchange init failed"}));
  }
  if (!configure(session.get(), *settings, hop)) {
    return std::unexpected(ssh_error(
        hop, {ClientFailure::Category::other, fmt::format("Invalid config: {}", ssh_get_error(session.get()))}));
  }
  session.set_transport(std::move(transport));
  // The duplicate shares the open socket and its non-blocking flag but has a number of its own,
  // and child processes do not inherit it across exec.
  UniqueFd for_libssh(::fcntl(session.transport(), F_DUPFD_CLOEXEC, 0));
  if (!for_libssh) {
    return std::unexpected(ssh_error(hop, {ClientFailure::Category::io, internal::os_error_text(errno)}));
  }
  const int fd = for_libssh.get();
  // If this fails, for_libssh still owns the duplicate and closes it, which is why it is released
  // only afterwards.
  if (ssh_options_set(session.get(), SSH_OPTIONS_FD, &fd) != SSH_OK) {
    return std::unexpected(ssh_error(hop, session_failure(session.get())));
  }
  // From here on the session closes it.
  (void)for_libssh.release();
  // Must come before ssh_connect: a blocking call would never answer SSH_AGAIN, and drive could
  // not keep to the deadline.
  ssh_set_blocking(session.get(), 0);

  const auto connected = drive(session.get(), deadline, SSH_AGAIN, [&] { return ssh_connect(session.get()); });
  if (!connected) return timed_out();
  if (*connected != SSH_OK) return std::unexpected(ssh_error(hop, session_failure(session.get())));
  session.mark_connected();

  const auto key = server_key(session.get());
  if (!key) {
    return std::unexpected(ssh_error(hop, {ClientFailure::Category::other, "Unknown server key"}));
  }
  // An empty verdict lets the hop go on; any other ends it here, before authenticate can send a
  // password to that server.
  if (auto verdict = store->check(hop.host, hop.port, *key)) {
    return std::unexpected(host_key_error(hop, *verdict));
  }

  auto auth = authenticate(session.get(), hop, secret, deadline);
  if (std::holds_alternative<StepTimedOut>(auth)) return timed_out();
  if (auto* failed = std::get_if<StepFailed>(&auth)) return std::unexpected(std::move(failed->error));

  // After this and the release in the next statement, the handle holds neither session nor
  // transport, so its destructor has nothing left to free.
  UniqueFd owned_transport = session.release_transport();
  // The previous hop goes along with the session because a relayed transport runs through it.
  auto core = std::make_shared<internal::SessionCore>(session.release(), std::move(owned_transport), meter, hop,
                                                      std::move(settings), std::move(previous));
  if (!core->start()) {
    return std::unexpected(ssh_error(hop, {ClientFailure::Category::other, "Channel send error"}));
  }
  return std::make_shared<HopSession>(std::move(core));
}

}  // namespace cv::ssh
