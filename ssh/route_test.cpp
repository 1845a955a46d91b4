// SSH routes against the real sshd test servers: hops, authentication,
// host keys and the local forward.
#include "ssh/tunnel.hpp"

#include <cstdlib>
#include <mutex>
#include <regex>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/log_test_util.hpp"
#include "ssh/internal/session_core.hpp"
#include "ssh/log.hpp"
#include "ssh/testing/ssh_services.hpp"
#include "ssh/testing/test_keys.hpp"

namespace cv::ssh {
namespace {

using testing::Client;
using testing::EchoServer;
using testing::SshServices;
using testing::TempDir;
using namespace std::chrono_literals;

// Opens routes with open_ssh_route against running sshd servers and checks both what the call
// returns and what a Client can send through the local port. A test usually takes its settings
// from CV_REQUIRE_SSH_SERVICES, writes a known_hosts file into a TempDir, opens a route to an
// EchoServer and hands it to expect_echo. Secrets are passed in connection order, jump hops first
// and the final hop last. After the test body has dropped its tunnels and clients, the fixture
// waits for the hop session count to fall to zero, so a session that outlives its route fails the
// test that made it.
constexpr auto kHopTimeout = std::chrono::seconds(10);

// A store whose program file trusts the given servers and that reads no
// user file.
std::shared_ptr<HostKeyStore> trusting_store(const TempDir& dir,
                                             const std::vector<std::pair<std::uint16_t, std::string>>& servers) {
  std::string content;
  for (const auto& [port, key] : servers) content += fmt::format("[127.0.0.1]:{} {}\n", port, key);
  return std::make_shared<HostKeyStore>(dir.write("known_hosts", content), std::nullopt);
}

// Trusts both shared servers, so one store serves a single hop as well as the chain over both
// ports.
std::shared_ptr<HostKeyStore> trusting_store(const TempDir& dir, const SshServices& s) {
  return trusting_store(dir, {{s.port1, s.host_key1}, {s.port2, s.host_key2}});
}

// The first member of SshTunnel is the final hop and the list holds the hops before it, so an
// empty list means one hop in all.
SshTunnel single(SshHop hop) { return SshTunnel{std::move(hop), {}}; }

// Sends `payload` through the forward, half-closes and expects it back whole,
// then the end of the stream.
void expect_echo(const TunnelHandle& tunnel, const std::string& payload) {
  Client client(tunnel.local_addr().port);
  // A failed ASSERT leaves this helper but not the calling test, which goes on with its next line.
  ASSERT_TRUE(client.connected());
  // Sending runs on its own thread because the echo comes back while the payload is still going
  // out. If one thread sent several megabytes before reading, the buffers in both directions would
  // fill and both ends would wait for each other.
  std::thread writer([&] {
    client.send_all(payload);
    client.shutdown_write();
  });
  const std::string back = client.read_up_to(payload.size());
  writer.join();
  // The size is checked apart from the content so that a short read reports two numbers. The
  // content check compares inside EXPECT_TRUE, which keeps megabytes of binary data out of the
  // failure text.
  EXPECT_EQ(back.size(), payload.size());
  EXPECT_TRUE(back == payload);
  // The echo server ends the stream after it reads the half-close, so seeing the end here shows
  // that the end of data crossed the route in both directions.
  EXPECT_TRUE(client.sees_end(10s));
}

// Fills the string from a linear congruential sequence, so equal seeds give equal bytes and a lost
// or swapped block shows up in a comparison. The unsigned arithmetic wraps at 2^32 by definition.
// With seed 7 the first value is 3429651764, shifted right by 16 it is 52332, and its low byte 108
// becomes the first character.
std::string pattern_bytes(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  unsigned value = seed;
  for (auto& c : out) {
    value = value * 1103515245u + 12345u;
    c = static_cast<char>(value >> 16);
  }
  return out;
}

// Every test ends with every hop thread ended: a released route leaves
// nothing running once its connections are gone.
class SshRoute : public ::testing::Test {
 protected:
  // Runs after the locals of the test body are destroyed, so the tunnels and clients are already
  // gone. It polls because the count need not reach zero at the moment a handle is dropped.
  void TearDown() override {
    EXPECT_TRUE(testing::wait_until([] { return running_hop_sessions() == 0; }, 10s))
        << running_hop_sessions() << " hop sessions still running";
  }
};

using cv::testing::LogCapture;

TEST_F(SshRoute, PasswordHopCarriesDataBothWays) {
  CV_REQUIRE_SSH_SERVICES(s);
  TempDir dir;
  EchoServer echo;
  // The list of secrets has one entry per hop, here the password for the only hop.
  auto tunnel = open_ssh_route(single(s.hop(s.port1, SshPasswordAuth{})), {s.password}, trusting_store(dir, s),
                               "127.0.0.1", echo.port(), kHopTimeout);
  ASSERT_TRUE(tunnel.has_value()) << tunnel.error().message;
  // The first star takes the pointer out of the result, the second reaches the tunnel handle
  // itself.
  const auto& t = **tunnel;
  EXPECT_EQ(t.local_addr().ip_text(), "127.0.0.1");
  EXPECT_NE(t.local_addr().port, 0);
  EXPECT_EQ(t.hops().size(), 1u);
  expect_echo(t, "hello through ssh");
  // Several SSH windows' worth in both directions at once.
  expect_echo(t, pattern_bytes(6 * 1024 * 1024, 7));
  // Two connections have come and gone by now, and the end of a connection must not end the route.
  EXPECT_FALSE(t.closed());
}

TEST_F(SshRoute, EveryAuthenticationMethodAndItsRefusals) {
  CV_REQUIRE_SSH_SERVICES(s);
  TempDir dir;
  EchoServer echo;
  // The refusal names the hop with its port, and the next step fits its cause.
  const std::string user_at = fmt::format("SSH {}@127.0.0.1:{}: ", s.user, s.port1);
  // Just a path at this point. The table below copies it into a case, and ssh-keygen creates the
  // file before the loop opens the first route.
  const std::string stranger = (dir.path() / "stranger").string();
  const std::string no_file = (dir.path() / "no-such-key").string();
  constexpr std::string_view kPassword = "Check the username and password. The saved password was not changed.";
  constexpr std::string_view kPassphrase = "Check the key's passphrase in the connection's SSH settings.";
  // One row of the table. A secret of nullopt means that none is saved, while an empty string is a
  // saved secret that happens to be empty, and the two lead to different refusals.
  struct Case {
    const char* name;
    SshAuth auth;
    std::optional<std::string> secret;
    std::optional<std::string> refusal;  // none: the hop opens
    std::string action;
  };
  // The rows that differ in one detail belong together: an empty password reaches the server and
  // is rejected there, a missing one is reported as not saved. In the same way an encrypted key
  // without a passphrase and one with a wrong passphrase give different messages but the same
  // action.
  const Case cases[] = {
      {"password", SshPasswordAuth{}, s.password, std::nullopt, ""},
      {"wrong password", SshPasswordAuth{}, "not-the-password", "The SSH server rejected the credentials.",
       std::string(kPassword)},
      {"empty password is sent", SshPasswordAuth{}, "", "The SSH server rejected the credentials.",
       std::string(kPassword)},
      {"no saved password", SshPasswordAuth{}, std::nullopt, "No SSH password is saved for this host.",
       "Enter the SSH password in the connection's SSH settings."},
      {"key", SshPrivateKeyAuth{s.key}, std::nullopt, std::nullopt, ""},
      {"encrypted key", SshPrivateKeyAuth{s.encrypted_key}, s.passphrase, std::nullopt, ""},
      {"encrypted key without passphrase", SshPrivateKeyAuth{s.encrypted_key}, std::nullopt,
       "The SSH key is encrypted. Save its passphrase with the connection.", std::string(kPassphrase)},
      {"encrypted key, wrong passphrase", SshPrivateKeyAuth{s.encrypted_key}, "wrong",
       fmt::format("Cannot decrypt SSH key {}: check its passphrase.", s.encrypted_key), std::string(kPassphrase)},
      {"missing key file", SshPrivateKeyAuth{no_file}, std::nullopt,
       fmt::format("Cannot read SSH key {}: No such file or directory (os error 2)", no_file),
       "Check the key file chosen in the connection's SSH settings."},
      {"key the server does not know", SshPrivateKeyAuth{stranger}, std::nullopt,
       "The SSH server did not accept this key.",
       fmt::format("Add the public key of {} to the authorized_keys of {} on the server, or choose another key.",
                   stranger, s.user)},
  };
  // A valid key that is not in authorized_keys.
  ASSERT_EQ(testing::run({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", stranger}), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All rows use the same server and target, so the outcome depends on the authentication method
    // and the secret alone.
    auto tunnel = open_ssh_route(single(s.hop(s.port1, c.auth)), {c.secret}, trusting_store(dir, s), "127.0.0.1",
                                 echo.port(), kHopTimeout);
    if (!c.refusal) {
      ASSERT_TRUE(tunnel.has_value()) << tunnel.error().message;
      expect_echo(**tunnel, "signed in");
      continue;
    }
    // Has to be an ASSERT, because the lines below read error(), which exists only when no tunnel
    // was returned.
    ASSERT_FALSE(tunnel.has_value());
    EXPECT_EQ(tunnel.error().kind, ErrorKind::auth);
    EXPECT_EQ(tunnel.error().code, "SSH");
    EXPECT_EQ(tunnel.error().message, user_at + *c.refusal);
    EXPECT_EQ(tunnel.error().action, c.action);
  }
}

TEST_F(SshRoute, AgentTriesEachKeyAndExplainsAMissingAgent) {
  CV_REQUIRE_SSH_SERVICES(s);
  TempDir dir;
  EchoServer echo;
  // The variable belongs to the whole process and is changed below. Its text is copied now, since
  // the pointer from getenv may no longer be valid after setenv or unsetenv.
  const char* saved = std::getenv("SSH_AUTH_SOCK");
  const std::string saved_value = saved ? saved : "";
  // Opens the same route every time, so the stages below differ just in SSH_AUTH_SOCK and in the
  // keys the agent holds. The secrets list is empty because the agent signs.
  auto attempt = [&] {
    return open_ssh_route(single(s.hop(s.port1, SshAgentAuth{})), {}, trusting_store(dir, s), "127.0.0.1",
                          echo.port(), kHopTimeout);
  };
  const std::string prefix = fmt::format("SSH {}@127.0.0.1:{}: ", s.user, s.port1);
  constexpr std::string_view kStartAgent = "Start an SSH agent in this session, or choose another sign-in.";
  constexpr std::string_view kAddKey = "Add a key the server accepts to the agent with ssh-add.";

  ::unsetenv("SSH_AUTH_SOCK");
  // First stage: without the variable the sign-in fails as an authentication error whose action is
  // to start an agent.
  auto unset = attempt();
  ASSERT_FALSE(unset.has_value());
  EXPECT_EQ(unset.error().kind, ErrorKind::auth);
  EXPECT_EQ(unset.error().message,
            prefix + "Cannot reach the SSH agent (Environment variable `SSH_AUTH_SOCK` not found). Is SSH_AUTH_SOCK set?");
  EXPECT_EQ(unset.error().action, kStartAgent);

  ::setenv("SSH_AUTH_SOCK", (dir.path() / "no-such-socket").c_str(), 1);
  // Second stage: the variable is set but its path does not exist, and the message must tell this
  // apart from the unset case.
  auto missing = attempt();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message,
            prefix +
                "Cannot reach the SSH agent (Unable to connect to ssh-agent. The environment variable `SSH_AUTH_SOCK` "
                "was set, but it points to a nonexistent file or directory.). Is SSH_AUTH_SOCK set?");

  testing::Agent agent(dir.path());
  // The agent has to be listening before its socket is put in the environment, otherwise the next
  // attempt would repeat the missing socket case.
  ASSERT_TRUE(agent.ready());
  ::setenv("SSH_AUTH_SOCK", agent.socket().c_str(), 1);
  // Third stage: the agent answers but holds no key, so the advice changes from starting an agent
  // to adding a key.
  auto empty = attempt();
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message, prefix + "The SSH agent has no keys. Add one with ssh-add.");
  EXPECT_EQ(empty.error().action, kAddKey);

  // Two keys the server does not know first; the third is authorised.
  for (const char* name : {"stranger1", "stranger2"}) {
    const auto file = (dir.path() / name).string();
    ASSERT_EQ(testing::run({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", file}), 0);
    ASSERT_TRUE(agent.add(file));
  }
  // Fourth stage: the agent offers two keys and the server refuses both, which has a message of
  // its own, distinct from the empty agent.
  auto strangers = attempt();
  ASSERT_FALSE(strangers.has_value());
  EXPECT_EQ(strangers.error().message, prefix + "The SSH server accepted none of the agent's keys.");
  EXPECT_EQ(strangers.error().action, kAddKey);

  // The two refused keys stay loaded and the accepted one is added after them, so the sign-in has
  // to carry on past a refusal.
  ASSERT_TRUE(agent.add(s.key));
  auto accepted = attempt();
  ASSERT_TRUE(accepted.has_value()) << accepted.error().message;
  expect_echo(**accepted, "agent signed");

  // The old pointer is used here just to tell "was set" from "was not set"; the text comes from
  // the copy made at the start.
  if (saved) {
    ::setenv("SSH_AUTH_SOCK", saved_value.c_str(), 1);
  } else {
    ::unsetenv("SSH_AUTH_SOCK");
  }
}

TEST_F(SshRoute, ChainRunsTheSecondHopThroughTheFirst) {
  CV_REQUIRE_SSH_SERVICES(s);
  TempDir dir;
  EchoServer echo;
  // The final hop is written first although it is reached last: the connection goes to port1 and
  // from there to port2. The secrets follow the connection order, so the password belongs to port1
  // and the passphrase unlocks the key used on port2.
  SshTunnel route{s.hop(s.port2, SshPrivateKeyAuth{s.encrypted_key}), {s.hop(s.port1, SshPasswordAuth{})}};
  auto tunnel = open_ssh_route(route, {s.password, s.passphrase}, trusting_store(dir, s), "127.0.0.1", echo.port(),
                               kHopTimeout);
  ASSERT_TRUE(tunnel.has_value()) << tunnel.error().message;
  // hops() is in connection order, the reverse of how the route above is written. The size is
  // asserted first because the next lines index into it.
  ASSERT_EQ((*tunnel)->hops().size(), 2u);
  EXPECT_EQ((*tunnel)->hops()[0]->hop().port, s.port1);
  EXPECT_EQ((*tunnel)->hops()[1]->hop().port, s.port2);
  expect_echo(**tunnel, "two hops");
  expect_echo(**tunnel, pattern_bytes(2 * 1024 * 1024, 11));

  // With fewer secrets than hops the later hops have none.
  auto short_secrets = open_ssh_route(SshTunnel{s.hop(s.port2, SshPasswordAuth{}), {s.hop(s.port1, SshPasswordAuth{})}},
                                      {s.password}, trusting_store(dir, s), "127.0.0.1", echo.port(), kHopTimeout);
  ASSERT_FALSE(short_secrets.has_value());
  // The prefix names port2, which shows that the shortage is charged to the second hop and not to
  // the first.
  EXPECT_EQ(short_secrets.error().message,
            fmt::format("SSH {}@127.0.0.1:{}: No SSH password is saved for this host.", s.user, s.port2));
}

TEST_F(SshRoute, LaterHopThatThePreviousCannotReach) {
  CV_REQUIRE_SSH_SERVICES(s);
  TempDir dir;
  const std::uint16_t nowhere = testing::closed_port();
  // The closed port is the final hop, so it is the server on port1 that tries to reach it. The
  // failure therefore arrives as a refused channel and not as the socket error that a first hop
  // gives in UnreachableAndSilentHops.
  SshTunnel route{s.hop(nowhere, SshPasswordAuth{}), {s.hop(s.port1, SshPasswordAuth{})}};
  // Port 1 as the target is a filler, since the route fails at a hop before a target matters.
  // Other tests that expect a refusal do the same.
  auto tunnel = open_ssh_route(route, {s.password, s.password}, trusting_store(dir, s), "127.0.0.1", 1, kHopTimeout);
  ASSERT_FALSE(tunnel.has_value());
  EXPECT_EQ(tunnel.error().kind, ErrorKind::network);
  EXPECT_EQ(tunnel.error().code, "SSH");
  EXPECT_EQ(tunnel.error().message, fmt::format("SSH 127.0.0.1:{}: Failed to open channel (connect failed)", nowhere));
}

TEST_F(SshRoute, UnknownHostKeyIsRefusedUntilTrusted) {
  CV_REQUIRE_SSH_SERVICES(s);
  TempDir dir;
  EchoServer echo;
  // Nothing has written this file, so the store starts without an entry for the server.
  auto store = std::make_shared<HostKeyStore>(dir.path() / "data" / "known_hosts", std::nullopt);
  auto attempt = [&] {
    return open_ssh_route(single(s.hop(s.port1, SshPasswordAuth{})), {s.password}, store, "127.0.0.1", echo.port(),
                          kHopTimeout);
  };
  // host_key1 is the algorithm, a space and the Base64 key. For "ssh-ed25519 AAAA" the space is at
  // index 11, so substr(12) leaves the Base64 part, which is what public_key takes.
  const std::string expected_fingerprint = fingerprint(testing::public_key(s.host_key1.substr(s.host_key1.find(' ') + 1)));
  // The second round shows that a refusal records nothing: had the first attempt stored the key,
  // the second would open.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto refused = attempt();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, ErrorKind::tls);
    EXPECT_EQ(refused.error().code, "SSH_HOST_KEY_UNKNOWN");
    EXPECT_EQ(refused.error().message, fmt::format("The SSH host 127.0.0.1:{} is not known yet.", s.port1));
    EXPECT_EQ(refused.error().detail,
              fmt::format("Host 127.0.0.1:{} \u00b7 ssh-ed25519 \u00b7 {}", s.port1, expected_fingerprint));
  }
  // Trust is given for the fingerprint that the refusal showed, for this host and port.
  ASSERT_TRUE(save_trusted_host_key(*store, "127.0.0.1", s.port1, expected_fingerprint).has_value());
  // Uses the same store object as before, so the new entry has to take effect without building
  // another store.
  auto trusted = attempt();
  ASSERT_TRUE(trusted.has_value()) << trusted.error().message;
  expect_echo(**trusted, "trusted now");
}

TEST_F(SshRoute, ChangedHostKeyIsRefused) {
  CV_REQUIRE_SSH_SERVICES(s);
  TempDir dir;
  // Records a different ed25519 key for the port, so the host is known but the key it presents
  // does not match.
  auto store = trusting_store(dir, {{s.port1, fmt::format("ssh-ed25519 {}", testing::kEd25519A)}});
  auto refused = open_ssh_route(single(s.hop(s.port1, SshPasswordAuth{})), {s.password}, store, "127.0.0.1", 1,
                                kHopTimeout);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ErrorKind::tls);
  EXPECT_EQ(refused.error().code, "SSH_HOST_KEY_CHANGED");
  EXPECT_EQ(refused.error().message,
            fmt::format("The SSH host key of 127.0.0.1:{} changed. The connection was refused.", s.port1));
  const std::string file = (dir.path() / "known_hosts").string();
  const std::string recorded = fmt::format("Recorded in {} line 1.\nHost 127.0.0.1:{} \u00b7 ssh-ed25519 \u00b7 SHA256:",
                                           file, s.port1);
  // rfind with position 0 can match just at the very start, so a result of 0 means the detail
  // begins with the expected text; otherwise it is npos.
  EXPECT_EQ(refused.error().detail->rfind(recorded, 0), 0u) << *refused.error().detail;
  EXPECT_EQ(refused.error().action,
            "This can mean someone is intercepting the connection. If the server was reinstalled, remove the old key "
            "from " + file + ".");
  // Never accepted silently: only the fingerprint shown replaces the entry.
  const std::string before = testing::read_file(file);
  // "SHA256:x" cannot equal the fingerprint of a real key, so trust must fail, and the byte
  // comparison that follows shows the file was left as it was.
  EXPECT_EQ(store->trust("127.0.0.1", s.port1, "SHA256:x").error().message,
            "The host key changed since it was shown. Connect again and compare.");
  EXPECT_EQ(testing::read_file(file), before);
}

TEST_F(SshRoute, UnreachableAndSilentHops) {
  CV_REQUIRE_SSH_SERVICES(s);
  TempDir dir;
  // Three ways to miss a first hop follow: a port without a listener, a name that does not
  // resolve, and a server that stays silent. The first two are network errors, the third is a
  // time-out.
  const std::uint16_t nowhere = testing::closed_port();
  auto refused = open_ssh_route(single(s.hop(nowhere, SshPasswordAuth{})), {s.password}, trusting_store(dir, s),
                                "127.0.0.1", 1, kHopTimeout);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ErrorKind::network);
  EXPECT_EQ(refused.error().message, fmt::format("SSH 127.0.0.1:{}: Connection refused (os error 111)", nowhere));
  EXPECT_EQ(refused.error().action, "Check the host, port and that the server is reachable from this machine.");

  // hop() fills in the loopback address and the host is then replaced. The top-level name
  // "invalid" is reserved, so it does not resolve on a normal resolver.
  SshHop unresolvable = s.hop(22, SshPasswordAuth{});
  unresolvable.host = "no-such-host.invalid";
  auto unknown_name = open_ssh_route(single(unresolvable), {s.password}, trusting_store(dir, s), "127.0.0.1", 1,
                                     kHopTimeout);
  ASSERT_FALSE(unknown_name.has_value());
  EXPECT_EQ(unknown_name.error().kind, ErrorKind::network);
  EXPECT_EQ(unknown_name.error().message, "SSH no-such-host.invalid:22: could not resolve to any address");

  // Accepts TCP and never sends its greeting.
  const int silent = testing::listen_loopback();
  const std::uint16_t silent_port = testing::local_port(silent);
  const auto started = testing::Clock::now();
  // Passes one second in place of kHopTimeout, so the measured wait below can be tied to the value
  // given.
  auto timed_out = open_ssh_route(single(s.hop(silent_port, SshPasswordAuth{})), {s.password},
                                  trusting_store(dir, s), "127.0.0.1", 1, std::chrono::seconds(1));
  const auto waited = testing::Clock::now() - started;
  ::close(silent);
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().kind, ErrorKind::timeout);
  // Unlike the network failures above, a time-out carries no "SSH" code.
  EXPECT_EQ(timed_out.error().code, std::nullopt);
  EXPECT_EQ(timed_out.error().message, fmt::format("Timed out connecting to SSH host 127.0.0.1:{}.", silent_port));
  // The lower bound allows 100 ms of slack under the one second limit and shows that the call did
  // wait. The upper bound is loose, to leave room for a busy machine.
  EXPECT_GE(waited, 900ms);
  EXPECT_LT(waited, 5s);
}

// A later hop that never sends its greeting fails at its time-out; the
// hops before it, whose channel to it the silent server never ends, are let
// go of without adding their grace. Best of three: a loaded machine only adds.
TEST_F(SshRoute, ASilentLaterHopFailsAtItsTimeOut) {
  CV_REQUIRE_SSH_SERVICES(s);
  TempDir dir;
  // No code accepts on this socket. The kernel completes the handshakes by itself within the
  // backlog of 64 set in listen_loopback, far more than three runs use.
  const int silent = testing::listen_loopback();
  const std::uint16_t silent_port = testing::local_port(silent);
  // The silent server is the final hop, behind a real first hop that signs in normally and then
  // has to be released again.
  const SshTunnel chain{s.hop(silent_port, SshPasswordAuth{}), {s.hop(s.port1, SshPasswordAuth{})}};
  // Starts at the largest duration so that the first run replaces it.
  auto best = std::chrono::steady_clock::duration::max();
  for (int run = 0; run < 3; ++run) {
    const auto started = testing::Clock::now();
    auto timed_out =
        open_ssh_route(chain, {s.password, s.password}, trusting_store(dir, s), "127.0.0.1", 1, 1s);
    best = std::min(best, testing::Clock::now() - started);
    ASSERT_FALSE(timed_out.has_value());
    EXPECT_EQ(timed_out.error().message,
              fmt::format("Timed out connecting to SSH host 127.0.0.1:{}.", silent_port));
  }
  ::close(silent);
  // The limit is the hop time-out plus half the release grace. If the grace were 2 s, the limit
  // would be 2 s, while a run that waited the grace out would take about 3 s and fail.
  EXPECT_LT(best, 1s + internal::kReleaseGrace / 2)
      << std::chrono::duration_cast<std::chrono::milliseconds>(best).count() << " ms";
}

TEST_F(SshRoute, OneForwardServesManyConnectionsAtOnce) {
  CV_REQUIRE_SSH_SERVICES(s);
  TempDir dir;
  EchoServer echo;
  // The key has no passphrase, so the secrets list can stay empty.
  auto tunnel = open_ssh_route(single(s.hop(s.port1, SshPrivateKeyAuth{s.key})), {}, trusting_store(dir, s),
                               "127.0.0.1", echo.port(), kHopTimeout);
  ASSERT_TRUE(tunnel.has_value()) << tunnel.error().message;
  // Must not exceed 10, because the loop below reads exactly six bytes, "ping " and one digit.
  constexpr int kConnections = 8;
  // A Client has its copy operations deleted and so cannot move either; the pointers let the
  // vector grow and let one connection be closed early.
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kConnections; ++i) {
    clients.push_back(std::make_unique<Client>((*tunnel)->local_addr().port));
    ASSERT_TRUE(clients.back()->connected());
  }
  // Every connection is open before any data moves, so all channels are
  // live on the one session together.
  for (int i = 0; i < kConnections; ++i) {
    ASSERT_TRUE(clients[i]->send_all(fmt::format("ping {}", i)));
    EXPECT_EQ(clients[i]->read_up_to(6), fmt::format("ping {}", i));
  }
  // EchoServer counts a connection before it echoes on it, so after eight answers the count is
  // exact: one target connection for each local one.
  EXPECT_EQ(echo.connections(), kConnections);
  // Closing one leaves the others working.
  clients[0].reset();
  std::vector<std::thread> threads;
  // Uses int and not bool because the threads write neighbouring elements at the same time, and
  // vector<bool> packs several elements into one byte.
  std::vector<int> ok(kConnections, 0);
  // Starts at 1 because client 0 was closed above.
  for (int i = 1; i < kConnections; ++i) {
    // The index is captured by value, since the loop changes it while the threads run.
    threads.emplace_back([&, i] {
      // The seed is the connection number, so data that crossed over to another connection would
      // not match.
      const std::string payload = pattern_bytes(512 * 1024, static_cast<unsigned>(i));
      std::thread writer([&] { clients[i]->send_all(payload); });
      ok[i] = clients[i]->read_up_to(payload.size()) == payload;
      writer.join();
    });
  }
  // All threads are joined before the results are read, so the main thread sees their final
  // values.
  for (auto& t : threads) t.join();
  for (int i = 1; i < kConnections; ++i) EXPECT_TRUE(ok[i]) << "connection " << i;
  EXPECT_FALSE((*tunnel)->closed());
}

TEST_F(SshRoute, RefusedChannelClosesThatConnectionOnly) {
  CV_REQUIRE_SSH_SERVICES(s);
  // Built first, so what they log on first use stays out of the capture.
  (void)default_client_settings();
  LogCapture log;
  TempDir dir;
  // Here the closed port is the target and not a hop. The route still opens, because the target is
  // contacted later, when a local connection asks for a channel.
  const std::uint16_t nowhere = testing::closed_port();
  auto tunnel = open_ssh_route(single(s.hop(s.port1, SshPasswordAuth{})), {s.password}, trusting_store(dir, s),
                               "127.0.0.1", nowhere, kHopTimeout);
  ASSERT_TRUE(tunnel.has_value()) << tunnel.error().message;
  // No connection has been tried yet, so there is no refusal to report.
  EXPECT_EQ((*tunnel)->channel_refusal(), std::nullopt);
  for (int i = 0; i < 2; ++i) {
    // The local listener accepts the connection, and the refusal by the server then shows as an
    // early end of the stream.
    Client client((*tunnel)->local_addr().port);
    ASSERT_TRUE(client.connected());
    EXPECT_TRUE(client.sees_end(10s));
    // Kept before the connection was closed, for the one who reads the close.
    const std::optional<AppError> refusal = (*tunnel)->channel_refusal();
    ASSERT_TRUE(refusal);
    // Compares the beginning alone, up to the colon after the target; the cause that follows is
    // left open.
    EXPECT_TRUE(refusal->message.starts_with(fmt::format(
        "The SSH server 127.0.0.1:{} could not open a connection to 127.0.0.1:{}: ", s.port1,
        nowhere)))
        << refusal->message;
  }
  // Two refused connections should leave two records. They are awaited because a record may be
  // written after the client has already seen its connection end.
  ASSERT_TRUE(testing::wait_until([&] { return log.records_of(kLogTarget).size() >= 2; }, 5s));
  // Goes through everything logged under this target, so an additional message of another kind
  // would fail the test too.
  for (const auto& record : log.records_of(kLogTarget)) {
    EXPECT_EQ(record.level, LogLevel::warn);
    EXPECT_EQ(record.message,
              "ssh tunnel could not open a channel error=Failed to open channel (connect failed)");
  }
  EXPECT_FALSE((*tunnel)->closed());
}

TEST_F(SshRoute, ReleasedRouteStopsListeningButFinishesLiveConnections) {
  CV_REQUIRE_SSH_SERVICES(s);
  TempDir dir;
  EchoServer echo;
  auto tunnel = open_ssh_route(single(s.hop(s.port1, SshPasswordAuth{})), {s.password}, trusting_store(dir, s),
                               "127.0.0.1", echo.port(), kHopTimeout);
  ASSERT_TRUE(tunnel.has_value()) << tunnel.error().message;
  // Copied now because the handle is gone after the reset below.
  const std::uint16_t port = (*tunnel)->local_addr().port;
  Client live(port);
  // A full round trip before the release makes sure that the channel exists and the connection is
  // not merely waiting to be accepted.
  ASSERT_TRUE(live.send_all("first"));
  ASSERT_EQ(live.read_up_to(5), "first");

  // Drops the handle. The next line connects at once and without retries, so the listener has to
  // be closed by the time reset returns.
  tunnel->reset();
  EXPECT_FALSE(Client(port).connected());
  // One MiB sent after the release shows that the session goes on working for the live connection
  // and does not just flush what was under way.
  const std::string rest = pattern_bytes(1024 * 1024, 3);
  std::thread writer([&] {
    live.send_all(rest);
    live.shutdown_write();
  });
  EXPECT_TRUE(live.read_up_to(rest.size()) == rest);
  writer.join();
  EXPECT_TRUE(live.sees_end(10s));
}

// A release takes what the server needs to end the channels, not the grace
// kept for one that does not answer: a route whose connections have ended,
// and one let go of without waiting while a connection is still open (a
// connect that failed). Best of three: a loaded machine only adds.
TEST_F(SshRoute, ReleaseTakesOnlyWhatTheServerNeeds) {
  CV_REQUIRE_SSH_SERVICES(s);
  TempDir dir;
  EchoServer echo;
  auto store = trusting_store(dir, s);
  // Shared by the two chain rows below: sign-in at port1 first, then through it at port2.
  const SshTunnel chain{s.hop(s.port2, SshPasswordAuth{}), {s.hop(s.port1, SshPasswordAuth{})}};
  struct Case {
    const char* name;
    SshTunnel route;
    // Chooses how the route is let go: true keeps the client connected and calls
    // release_without_waiting, false closes the client before the clock starts.
    bool connection_open;
  };
  const Case cases[] = {
      {"one hop, connection ended", single(s.hop(s.port1, SshPasswordAuth{})), false},
      {"jump chain, connection ended", chain, false},
      {"one hop, connection open, not waited for", single(s.hop(s.port1, SshPasswordAuth{})), true},
      {"jump chain, connection open, not waited for", chain, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto best = std::chrono::steady_clock::duration::max();
    for (int run = 0; run < 3; ++run) {
      // Two secrets are passed for all rows; the one-hop rows have no use for the second.
      auto tunnel = open_ssh_route(c.route, {s.password, s.password}, store, "127.0.0.1",
                                   echo.port(), kHopTimeout);
      ASSERT_TRUE(tunnel.has_value()) << tunnel.error().message;
      // The optional lets a row close its client before the measurement. In the rows that keep it
      // open it lives to the end of the run, past the measured reset.
      auto client = std::make_optional<Client>((*tunnel)->local_addr().port);
      ASSERT_TRUE(client->send_all("hello"));
      ASSERT_EQ(client->read_up_to(5), "hello");
      if (c.connection_open) {
        (*tunnel)->release_without_waiting();
      } else {
        client.reset();
      }
      // Only the drop of the handle is timed, not the opening, the round trip or the closing of
      // the client.
      const auto start = std::chrono::steady_clock::now();
      tunnel->reset();
      best = std::min(best, std::chrono::steady_clock::now() - start);
    }
    // Half the grace separates the two outcomes: a release that waited the whole grace out could
    // not finish below it.
    EXPECT_LT(best, internal::kReleaseGrace / 2)
        << std::chrono::duration_cast<std::chrono::milliseconds>(best).count() << " ms";
  }
}

// Counts the entries of /proc/self/fd. The descriptor the iterator itself holds open is counted as
// well, but it is there in each call, so the difference between two counts is right.
int open_descriptors() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

// libssh closes only the duplicate it is given; every outcome of a route
// must still leave no descriptor behind.
TEST_F(SshRoute, EveryOutcomeClosesWhatItOpened) {
  CV_REQUIRE_SSH_SERVICES(s);
  TempDir dir;
  EchoServer echo;
  auto store = trusting_store(dir, s);
  // Names a file that was not written, so the route that uses this store fails at the host key
  // check.
  auto empty_store = std::make_shared<HostKeyStore>(dir.path() / "none", std::nullopt);
  const SshTunnel chain{s.hop(s.port2, SshPasswordAuth{}), {s.hop(s.port1, SshPasswordAuth{})}};
  // Taken after the echo server and the stores exist, so what they keep open belongs to the
  // baseline.
  const int before = open_descriptors();
  for (int i = 0; i < 3; ++i) {
    auto opened = open_ssh_route(chain, {s.password, s.password}, store, "127.0.0.1", echo.port(), kHopTimeout);
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    expect_echo(**opened, "x");
    opened->reset();
    // The first hop signs in and the second refuses, so the failure has to close an established
    // session as well as the new one.
    EXPECT_FALSE(open_ssh_route(chain, {s.password, "wrong"}, store, "127.0.0.1", 1, kHopTimeout).has_value());
    EXPECT_FALSE(open_ssh_route(single(s.hop(s.port1, SshPasswordAuth{})), {s.password}, empty_store, "127.0.0.1", 1,
                                kHopTimeout)
                     .has_value());
  }
  // Polled because sessions and echo workers may close their descriptors a little after the calls
  // return. Fewer than before is accepted, since something counted in the baseline may have closed
  // meanwhile.
  EXPECT_TRUE(testing::wait_until([&] { return open_descriptors() <= before; }, 5s))
      << "open before " << before << ", now " << open_descriptors();
}

// A server that takes no password says so from the methods it offers: a
// password it refuses is not a wrong one.
TEST_F(SshRoute, APasswordRefusedByAServerThatTakesNoneIsToldByWhatItOffers) {
  CV_REQUIRE_SSH_SERVICES(s);
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::string refusal;
    std::string action;
  };
  const Case cases[] = {
      {"keys only", {"PasswordAuthentication=no"},
       "The SSH server accepts only keys for this user; it does not take a password.",
       "Choose a private key or the SSH agent in the connection's SSH settings."},
      {"keys only, named as the one method", {"AuthenticationMethods=publickey"},
       "The SSH server accepts only keys for this user; it does not take a password.",
       "Choose a private key or the SSH agent in the connection's SSH settings."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row needs a server with its own settings, so it starts a private sshd with those
    // options in place of a shared one.
    testing::PrivateSshd sshd(s, c.options);
    ASSERT_TRUE(sshd.ready());
    TempDir dir;
    // A password sent, and none saved: neither is told to enter one there.
    for (const std::optional<std::string>& secret : {std::optional<std::string>(s.password), std::optional<std::string>()}) {
      SCOPED_TRACE(secret ? "a password sent" : "no password saved");
      // The private server runs on the configuration of the first server and presents its host
      // key, so host_key1 is trusted under the new port.
      auto refused = open_ssh_route(single(s.hop(sshd.port(), SshPasswordAuth{})), {secret},
                                    trusting_store(dir, {{sshd.port(), s.host_key1}}), "127.0.0.1", 1, kHopTimeout);
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error().message, fmt::format("SSH {}@127.0.0.1:{}: {}", s.user, sshd.port(), c.refusal));
      // A missing action compares as an empty text, so it fails with a readable difference.
      EXPECT_EQ(refused.error().action.value_or(""), c.action);
    }
  }
}

TEST_F(SshRoute, TunnelReportsItsSshSideDying) {
  CV_REQUIRE_SSH_SERVICES(s);
  // A private server, because the processes that serve its connections are killed below.
  testing::PrivateSshd sshd(s);
  ASSERT_TRUE(sshd.ready());
  TempDir dir;
  EchoServer echo;
  auto tunnel = open_ssh_route(single(s.hop(sshd.port(), SshPasswordAuth{})), {s.password},
                               trusting_store(dir, {{sshd.port(), s.host_key1}}), "127.0.0.1", echo.port(),
                               kHopTimeout);
  ASSERT_TRUE(tunnel.has_value()) << tunnel.error().message;
  Client live((*tunnel)->local_addr().port);
  ASSERT_TRUE(live.send_all("before"));
  ASSERT_EQ(live.read_up_to(6), "before");
  EXPECT_FALSE((*tunnel)->closed());

  // The number of signalled processes must be above zero, otherwise nothing was killed and the
  // wait below would prove nothing. The listener itself is not signalled.
  ASSERT_GT(sshd.signal_children(SIGKILL), 0u);
  EXPECT_TRUE(testing::wait_until([&] { return (*tunnel)->closed(); }, 10s));
  EXPECT_TRUE(live.sees_end(10s));
}

// The route a reconnect opens once the old one was cut must outlive the
// old one's release: the dead session's socket number is handed out again
// at once, so the release must not close it a second time.
TEST_F(SshRoute, RouteOpenedAfterACutSurvivesTheDeadRoutesRelease) {
  CV_REQUIRE_SSH_SERVICES(s);
  TempDir dir;
  EchoServer echo;
  for (const bool with_live_connection : {false, true}) {
    SCOPED_TRACE(with_live_connection ? "a connection was live on the cut route" : "an idle route was cut");
    // Stands between the client and port1, so the old route can be cut while the server and its
    // port stay available for the new one.
    testing::CuttingProxy proxy(s.port1);
    // The proxy relays bytes unchanged, so the client meets the key of the first server under the
    // proxy's port too. Both ports need an entry because entries are kept per port.
    auto store = trusting_store(dir, {{s.port1, s.host_key1}, {proxy.port(), s.host_key1}});
    auto old_route = open_ssh_route(single(s.hop(proxy.port(), SshPasswordAuth{})), {s.password}, store,
                                    "127.0.0.1", echo.port(), kHopTimeout);
    ASSERT_TRUE(old_route.has_value()) << old_route.error().message;
    std::optional<Client> live;
    if (with_live_connection) {
      live.emplace((*old_route)->local_addr().port);
      ASSERT_TRUE(live->send_all("before"));
      ASSERT_EQ(live->read_up_to(6), "before");
    }
    proxy.cut();
    // The old session must have noticed the cut before the new route opens, since that is when its
    // socket number can be given out again.
    ASSERT_TRUE(testing::wait_until([&] { return (*old_route)->closed(); }, 10s));

    auto new_route = open_ssh_route(single(s.hop(s.port1, SshPasswordAuth{})), {s.password}, store, "127.0.0.1",
                                    echo.port(), kHopTimeout);
    ASSERT_TRUE(new_route.has_value()) << new_route.error().message;
    // The order is the point of the test: the dead route is released while the new one is already
    // running.
    old_route->reset();
    live.reset();
    // One session is expected: that of the new route. Two would mean the old one still runs, zero
    // that the new one went down with it.
    EXPECT_TRUE(testing::wait_until([] { return running_hop_sessions() == 1; }, 5s));
    EXPECT_FALSE((*new_route)->closed());
    expect_echo(**new_route, "after the reconnect");
    EXPECT_FALSE((*new_route)->closed());
  }
}

TEST_F(SshRoute, SilentServerEndsTheSessionAfterTheKeepAliveLimit) {
  CV_REQUIRE_SSH_SERVICES(s);
  testing::PrivateSshd sshd(s);
  ASSERT_TRUE(sshd.ready());
  TempDir dir;
  EchoServer echo;
  // Works on a copy, so the default settings that other routes share keep their interval.
  auto settings = std::make_shared<SshClientSettings>(*default_client_settings());
  // A short interval keeps the test brief: the idle check below covers more than three intervals
  // in 3.5 s.
  settings->keepalive_interval = 1s;
  auto tunnel = open_ssh_route(single(s.hop(sshd.port(), SshPasswordAuth{})), {s.password},
                               trusting_store(dir, {{sshd.port(), s.host_key1}}), "127.0.0.1", echo.port(),
                               kHopTimeout, settings);
  ASSERT_TRUE(tunnel.has_value()) << tunnel.error().message;
  // Answered keep-alives keep an idle session up.
  std::this_thread::sleep_for(3500ms);
  EXPECT_FALSE((*tunnel)->closed());

  // A stopped process keeps its TCP connection open, and the kernel still takes in data for it, so
  // the missing replies are the sole sign that the server is gone.
  ASSERT_GT(sshd.signal_children(SIGSTOP), 0u);
  const auto stopped = testing::Clock::now();
  EXPECT_TRUE(testing::wait_until([&] { return (*tunnel)->closed(); }, 15s));
  // Three keep-alives go unanswered before the end; the stop can fall just
  // after one was sent, so the wait is at least a little under three intervals.
  EXPECT_GE(testing::Clock::now() - stopped, 2500ms);
}

}  // namespace
}  // namespace cv::ssh
