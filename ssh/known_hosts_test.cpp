#include "ssh/known_hosts.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "ssh/testing/test_keys.hpp"

namespace cv::ssh {
namespace {

using testing::TempDir;
using Outcome = KnownHostsLookup::Outcome;

TEST(KnownHosts, FingerprintIsTheOneOpenSshPrints) {
  EXPECT_EQ(fingerprint(testing::public_key(testing::kEd25519A)), testing::kEd25519AFingerprint);
}

TEST(KnownHosts, HostTextIsBareOnlyOnPort22) {
  EXPECT_EQ(known_hosts_host_text("db.example.com", 22), "db.example.com");
  EXPECT_EQ(known_hosts_host_text("db.example.com", 2222), "[db.example.com]:2222");
  EXPECT_EQ(known_hosts_host_text("::1", 2222), "[::1]:2222");
}

TEST(KnownHosts, PatternsMatchExactlyOrByHash) {
  struct Case {
    const char* name;
    std::string pattern;
    std::string host_text;
    bool matches;
  };
  const Case cases[] = {
      {"same text", "db.example.com", "db.example.com", true},
      {"case counts", "DB.example.com", "db.example.com", false},
      {"bracketed port", "[db.example.com]:2222", "[db.example.com]:2222", true},
      {"bare name does not cover another port", "db.example.com", "[db.example.com]:2222", false},
      {"wildcards have no meaning", "*.example.com", "db.example.com", false},
      {"a wildcard matches itself", "*.example.com", "*.example.com", true},
      {"negation has no meaning", "!db.example.com", "db.example.com", false},
      {"hashed entry", std::string(testing::kHashedDbExample), "db.example.com", true},
      {"hashed entry of another host", std::string(testing::kHashedDbExample), "db2.example.com", false},
      {"hashed entry with port", std::string(testing::kHashedDbExample2222), "[db.example.com]:2222", true},
      {"hashed entry without its port", std::string(testing::kHashedDbExample2222), "db.example.com", false},
      {"broken hash", "|1|not base64!|xx", "db.example.com", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(host_pattern_matches(c.pattern, c.host_text), c.matches);
  }
}

TEST(KnownHosts, LookupDecidesByAlgorithmAndLine) {
  const auto a = testing::public_key(testing::kEd25519A);
  struct Case {
    const char* name;
    std::string content;
    std::string host_text;
    Outcome outcome;
    std::size_t line;
  };
  const std::string ed_a = fmt::format("ssh-ed25519 {}", testing::kEd25519A);
  const std::string ed_b = fmt::format("ssh-ed25519 {}", testing::kEd25519B);
  const std::string rsa = fmt::format("ssh-rsa {}", testing::kRsa);
  const Case cases[] = {
      {"trusted", "db.example.com " + ed_a + "\n", "db.example.com", Outcome::trusted, 0},
      {"trusted without final line feed", "db.example.com " + ed_a, "db.example.com", Outcome::trusted, 0},
      {"with a comment after the key", "db.example.com " + ed_a + " note\n", "db.example.com", Outcome::trusted, 0},
      {"name and address list", "db.example.com,10.1.2.3 " + ed_a + "\n", "10.1.2.3", Outcome::trusted, 0},
      {"name in capitals does not match", "DB.EXAMPLE.COM " + ed_a + "\n", "db.example.com", Outcome::nothing, 0},
      {"another algorithm is ignored", "db.example.com " + rsa + "\n", "db.example.com", Outcome::nothing, 0},
      {"same algorithm other key", "db.example.com " + ed_b + "\n", "db.example.com", Outcome::changed, 1},
      {"changed wins over trusted, at the differing line",
       "db.example.com " + ed_a + "\ndb.example.com " + ed_b + "\n", "db.example.com", Outcome::changed, 2},
      {"comments and empty lines are counted",
       "# managed by hand\n\n#\nother.host " + ed_a + "\ndb.example.com " + ed_b + "\n", "db.example.com",
       Outcome::changed, 5},
      {"a double space shifts the fields", "db.example.com  " + ed_a + "\n", "db.example.com",
       Outcome::read_failure, 0},
      {"short lines are skipped", "db.example.com ssh-ed25519\n", "db.example.com", Outcome::nothing, 0},
      {"hashed entry", std::string(testing::kHashedDbExample) + " " + ed_a + "\n", "db.example.com",
       Outcome::trusted, 0},
      {"unparsable key of another host is not read", "other.host ssh-ed25519 !!!\n", "db.example.com",
       Outcome::nothing, 0},
      {"unparsable key of the host fails the file", "db.example.com ssh-ed25519 !!!\ndb.example.com " + ed_a + "\n",
       "db.example.com", Outcome::read_failure, 0},
      {"text that is not UTF-8 fails the file", "db.example.com " + ed_a + "\n\xff\xfe\n", "db.example.com",
       Outcome::read_failure, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto file = dir.write("known_hosts", c.content);
    const auto found = lookup_known_hosts(file, c.host_text, a);
    EXPECT_EQ(found.outcome, c.outcome);
    EXPECT_EQ(found.line, c.line);
    EXPECT_EQ(found.error.empty(), c.outcome != Outcome::read_failure);
  }
}

TEST(KnownHosts, MissingFileHasNoEntries) {
  TempDir dir;
  const auto found = lookup_known_hosts(dir.path() / "absent", "db.example.com", testing::public_key(testing::kEd25519A));
  EXPECT_EQ(found.outcome, Outcome::nothing);
}

TEST(KnownHosts, AFifoIsAReadFailureAtOnce) {
  TempDir dir;
  const auto fifo = dir.path() / "known_hosts";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto found = lookup_known_hosts(fifo, "db.example.com", testing::public_key(testing::kEd25519A));
  EXPECT_EQ(found.outcome, Outcome::read_failure);
  EXPECT_EQ(found.error, "it is not a regular file");
}

TEST(KnownHosts, WrittenLineIsFoundAgain) {
  const auto a = testing::public_key(testing::kEd25519A);
  EXPECT_EQ(known_hosts_line("db.example.com", 22, a), fmt::format("db.example.com ssh-ed25519 {}\n", testing::kEd25519A));
  const std::string line = known_hosts_line("db.example.com", 2222, a);
  EXPECT_EQ(line, fmt::format("[db.example.com]:2222 ssh-ed25519 {}\n", testing::kEd25519A));
  TempDir dir;
  const auto file = dir.write("known_hosts", line);
  EXPECT_EQ(lookup_known_hosts(file, "[db.example.com]:2222", a).outcome, Outcome::trusted);
}

}  // namespace
}  // namespace cv::ssh
