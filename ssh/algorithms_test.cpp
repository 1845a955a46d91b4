// The algorithms the client offers, against the linked libssh and against
// the real sshd of the test services.
#include "ssh/algorithms.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ssh/hop.hpp"
#include "ssh/host_key_store.hpp"
#include "ssh/testing/ssh_services.hpp"
#include "ssh/testing/test_keys.hpp"

namespace cv::ssh {
namespace {

using namespace std::chrono_literals;
using testing::SshServices;
using testing::TempDir;

std::vector<std::string> split_commas(const std::string& list) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= list.size() && !list.empty()) {
    const std::size_t comma = std::min(list.find(',', start), list.size());
    out.push_back(list.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

const std::string& settings_list(const SshClientSettings& settings, AlgorithmKind kind) {
  switch (kind) {
    case AlgorithmKind::key_exchange: return settings.key_exchange;
    case AlgorithmKind::host_key: return settings.host_key_types;
    case AlgorithmKind::cipher: return settings.ciphers;
    case AlgorithmKind::mac: return settings.macs;
    case AlgorithmKind::compression: return settings.compression;
  }
  return settings.key_exchange;
}

std::string& settings_list(SshClientSettings& settings, AlgorithmKind kind) {
  return const_cast<std::string&>(settings_list(std::as_const(settings), kind));
}

TEST(Algorithms, TheLibraryIsAskedNameByName) {
  EXPECT_TRUE(library_implements(AlgorithmKind::cipher, "aes256-ctr"));
  EXPECT_FALSE(library_implements(AlgorithmKind::cipher, "aes256-nonsense"));
  // A name of another kind is no cipher.
  EXPECT_FALSE(library_implements(AlgorithmKind::cipher, "curve25519-sha256"));
}

// The client offers the wanted lists in their order, less exactly what the
// library lacks, and the missing report names those under their kind.
TEST(Algorithms, TheSettingsOfferTheWantedListsLessWhatTheLibraryLacks) {
  const auto settings = default_client_settings();
  std::map<std::string, std::vector<std::string>> reported;
  std::istringstream missing(missing_algorithms());
  for (std::string item; missing >> item;) {
    const std::size_t eq = item.find('=');
    ASSERT_NE(eq, std::string::npos) << item;
    reported[item.substr(0, eq)] = split_commas(item.substr(eq + 1));
  }
  for (const WantedAlgorithms& wanted : wanted_algorithms()) {
    SCOPED_TRACE(std::string(wanted.name));
    std::vector<std::string> implemented;
    std::vector<std::string> lacking;
    for (std::string_view algorithm : wanted.algorithms) {
      (library_implements(wanted.kind, algorithm) ? implemented : lacking).emplace_back(algorithm);
    }
    EXPECT_FALSE(implemented.empty());
    EXPECT_EQ(split_commas(settings_list(*settings, wanted.kind)), implemented);
    EXPECT_EQ(reported[std::string(wanted.name)], lacking);
  }
}

// A host key of `type` (ssh-keygen's -t and -b) in `dir`, and its public line.
struct HostKey {
  std::filesystem::path file;
  std::string public_line;  // "ecdsa-sha2-nistp384 AAAA..."
};

std::optional<HostKey> make_host_key(const TempDir& dir, const std::string& name, const std::string& type,
                                     int bits) {
  const auto file = dir.path() / name;
  const std::string command =
      fmt::format("ssh-keygen -q -t {} -b {} -N '' -f '{}' > /dev/null 2>&1", type, bits, file.string());
  if (std::system(command.c_str()) != 0) return std::nullopt;
  return HostKey{file, SshServices::public_key_text(file.string() + ".pub")};
}

// A private sshd with a host key of every type the client asks for, SHA-1
// RSA signatures allowed: each host-key algorithm then has a key to sign.
class EveryAlgorithmServer {
 public:
  explicit EveryAlgorithmServer(const SshServices& services) {
    const struct {
      const char* name;
      const char* type;
      int bits;
    } keys[] = {{"ecdsa256", "ecdsa", 256}, {"ecdsa384", "ecdsa", 384}, {"ecdsa521", "ecdsa", 521},
                {"rsa", "rsa", 3072}};
    std::vector<std::string> options = {"HostKeyAlgorithms=+ssh-rsa", "Compression=yes"};
    std::vector<std::string> trusted = {services.host_key1};
    for (const auto& key : keys) {
      auto made = make_host_key(dir_, key.name, key.type, key.bits);
      if (!made) {
        ADD_FAILURE() << "ssh-keygen could not make a " << key.name << " key";
        return;
      }
      options.push_back("HostKey=" + made->file.string());
      trusted.push_back(made->public_line);
    }
    sshd_.emplace(services, options);
    std::string content;
    for (const std::string& line : trusted) content += fmt::format("[127.0.0.1]:{} {}\n", sshd_->port(), line);
    store_ = std::make_shared<HostKeyStore>(dir_.write("known_hosts", content), std::nullopt);
  }

  bool ready() const { return sshd_ && sshd_->ready(); }
  std::uint16_t port() const { return sshd_->port(); }
  std::shared_ptr<HostKeyStore> store() const { return store_; }

 private:
  TempDir dir_;
  std::optional<testing::PrivateSshd> sshd_;
  std::shared_ptr<HostKeyStore> store_;
};

// A hop offering only the client's lists gets in, and so does one that
// offers a single algorithm of a kind, for every algorithm the server
// implements as well (OpenSSH has no "zlib" before authentication).
TEST(Algorithms, EachOfferedAlgorithmNegotiatesWithTheRealServer) {
  CV_REQUIRE_SSH_SERVICES(s);
  EveryAlgorithmServer server(s);
  ASSERT_TRUE(server.ready());
  const auto defaults = default_client_settings();
  const SshHop hop = s.hop(server.port(), SshPasswordAuth{});
  const auto connects = [&](std::shared_ptr<const SshClientSettings> settings) -> std::string {
    auto session = connect_hop(s.password, std::move(settings), hop, server.store(), nullptr,
                               std::chrono::steady_clock::now() + 30s);
    return session ? "" : session.error().message;
  };
  EXPECT_EQ(connects(defaults), "");

  for (const WantedAlgorithms& wanted : wanted_algorithms()) {
    for (const std::string& algorithm : split_commas(settings_list(*defaults, wanted.kind))) {
      if (wanted.kind == AlgorithmKind::compression && algorithm == "zlib") continue;
      SCOPED_TRACE(fmt::format("{} {}", wanted.name, algorithm));
      auto settings = std::make_shared<SshClientSettings>(*defaults);
      settings_list(*settings, wanted.kind) = algorithm;
      // A MAC is only negotiated with a cipher that has none of its own.
      if (wanted.kind == AlgorithmKind::mac) settings->ciphers = "aes256-ctr";
      EXPECT_EQ(connects(settings), "");
    }
  }
  EXPECT_TRUE(testing::wait_until([] { return running_hop_sessions() == 0; }, 10s));
}

}  // namespace
}  // namespace cv::ssh
