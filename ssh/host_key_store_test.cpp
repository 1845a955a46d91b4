/*
 * Runs the host-key store against real files in temporary folders and compares verdicts, error
 * texts and whole file contents. Most tests follow the order a user goes through: check shows a
 * key and remembers it, trust takes it out of memory and writes it, and another check reads the
 * file again. Since trust uses up the remembered key even when it refuses, a test that trusts
 * twice for one host has to check in between. Two fixed ed25519 keys play the presented and the
 * differing key, and an RSA entry stands for another algorithm. The remaining tests cover
 * forgetting, the environment lookup and the wording of refusals.
 */
#include "ssh/host_key_store.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/fs/fs_test_util.hpp"
#include "core/log_test_util.hpp"
#include "ssh/log.hpp"
#include "ssh/testing/test_keys.hpp"

namespace cv::ssh {
namespace {

using testing::TempDir;

const PublicKey kKeyA = testing::public_key(testing::kEd25519A);
const PublicKey kKeyB = testing::public_key(testing::kEd25519B);

// Builds a full line with its line feed, in the same form the store writes, so expected file
// contents can be put together by joining entries and compared byte for byte.
std::string entry(std::string_view host_text, std::string_view base64, std::string_view type = "ssh-ed25519") {
  return fmt::format("{} {} {}\n", host_text, type, base64);
}

// Only host and port show up in the expected error texts; the user name just fills the hop.
SshHop hop(std::string host, std::uint16_t port) {
  SshHop h;
  h.host = std::move(host);
  h.port = port;
  h.username = "deploy";
  return h;
}

using cv::testing::LogCapture;

TEST(HostKeyStore, UnknownKeyCanBeTrustedOnceWithItsFingerprint) {
  TempDir dir;
  // Neither "data" nor "app" exists yet, so trust has to create both folders before it can open
  // the file.
  const auto app_file = dir.path() / "data" / "app" / "known_hosts";
  HostKeyStore store(app_file, std::nullopt);

  const auto verdict = store.check("db.example.com", 2222, kKeyA);
  ASSERT_TRUE(verdict.has_value());
  // Comparing whole variants checks the alternative, the fingerprint and the key type in one step.
  EXPECT_EQ(*verdict, HostKeyVerdict(UnknownHostKey{std::string(testing::kEd25519AFingerprint), "ssh-ed25519"}));

  ASSERT_TRUE(store.trust("db.example.com", 2222, testing::kEd25519AFingerprint).has_value());
  // A new file starts with an empty line, so the entry always begins a line.
  EXPECT_EQ(testing::read_file(app_file), "\n" + entry("[db.example.com]:2222", testing::kEd25519A));
  // Empty means accepted: the check reads the file again and finds the entry just written, so no
  // memory of the trust is involved.
  EXPECT_FALSE(store.check("db.example.com", 2222, kKeyA).has_value());

  // The first trust took the key out of memory, and the accepting check above did not put it back,
  // so there is nothing left to confirm.
  const auto again = store.trust("db.example.com", 2222, testing::kEd25519AFingerprint);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, ErrorKind::invalid_input);
  EXPECT_EQ(again.error().message, "Connect again to see this host's key before trusting it.");
}

TEST(HostKeyStore, TrustAppendsOnItsOwnLineAndPort22IsBare) {
  TempDir dir;
  // The missing line feed is the point: without the added one, the entry would become part of the
  // comment.
  const auto app_file = dir.write("known_hosts", "# no final line feed");
  HostKeyStore store(app_file, std::nullopt);
  ASSERT_TRUE(store.check("db.example.com", 22, kKeyA).has_value());
  ASSERT_TRUE(store.trust("db.example.com", 22, testing::kEd25519AFingerprint).has_value());
  // Port 22 is written as the bare host name, without brackets or a port.
  EXPECT_EQ(testing::read_file(app_file), "# no final line feed\n" + entry("db.example.com", testing::kEd25519A));

  // By now the file ends in a line feed, so the second entry must follow directly, without a blank
  // line between the two.
  ASSERT_TRUE(store.check("10.0.0.5", 22, kKeyB).has_value());
  ASSERT_TRUE(store.trust("10.0.0.5", 22, fingerprint(kKeyB)).has_value());
  EXPECT_EQ(testing::read_file(app_file), "# no final line feed\n" + entry("db.example.com", testing::kEd25519A) +
                                              entry("10.0.0.5", testing::kEd25519B));
}

// The program's known hosts are the user's alone whatever the umask, also
// when an older file was readable by everyone.
TEST(HostKeyStore, TrustedKeysFileIsOwnerOnly) {
  // With a umask of 0 no permission bits are masked away, so a folder or file created with too
  // wide a mode would show up in the checks below.
  fs_testing::ScopedUmask umask(0);
  const auto bits = [](const std::filesystem::path& path) { return fs_testing::mode_of(path.string()); };
  TempDir dir;
  const auto app_file = dir.path() / "data" / "known_hosts";
  HostKeyStore store(app_file, std::nullopt);
  ASSERT_TRUE(store.check("db.example.com", 22, kKeyA).has_value());
  EXPECT_TRUE(store.trust("db.example.com", 22, testing::kEd25519AFingerprint).has_value());
  EXPECT_EQ(bits(app_file.parent_path()), 0700u);
  EXPECT_EQ(bits(app_file), 0600u);

  // Widens the file to stand for an older one. The next trust is for a host without an entry, so
  // it takes the append path, which narrows the mode of the open file back to 0600.
  ASSERT_EQ(::chmod(app_file.c_str(), 0644), 0);
  ASSERT_TRUE(store.check("10.0.0.5", 22, kKeyB).has_value());
  EXPECT_TRUE(store.trust("10.0.0.5", 22, fingerprint(kKeyB)).has_value());
  EXPECT_EQ(bits(app_file), 0600u);
}

TEST(HostKeyStore, TrustRefusesWhatWasNotShown) {
  TempDir dir;
  const auto app_file = dir.path() / "known_hosts";
  HostKeyStore store(app_file, std::nullopt);
  // One store serves all the cases, which works because each trust leaves no remembered key behind
  // for the next.
  struct Case {
    const char* name;
    std::vector<PublicKey> shown;  // keys the host presented, in order
    std::string fingerprint;
    std::string message;
  };
  const Case cases[] = {
      {"nothing shown in this run", {}, std::string(testing::kEd25519AFingerprint),
       "Connect again to see this host's key before trusting it."},
      {"another fingerprint", {kKeyA}, fingerprint(kKeyB),
       "The host key changed since it was shown. Connect again and compare."},
      {"a second key shown before the trust", {kKeyA, kKeyB}, std::string(testing::kEd25519AFingerprint),
       "The host key changed since it was shown. Connect again and compare."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every check replaces the key remembered for the host. In the last case key B follows key A,
    // so the fingerprint of A no longer matches although it was shown earlier.
    for (const auto& key : c.shown) ASSERT_TRUE(store.check("db.example.com", 2222, key).has_value());
    const auto result = store.trust("db.example.com", 2222, c.fingerprint);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, ErrorKind::invalid_input);
    EXPECT_EQ(result.error().message, c.message);
    // A refusal must come before any file work, so not even an empty file may appear.
    EXPECT_FALSE(std::filesystem::exists(app_file));
    // The shown key is forgotten either way.
    EXPECT_EQ(store.trust("db.example.com", 2222, c.fingerprint).error().message,
              "Connect again to see this host's key before trusting it.");
  }
}

TEST(HostKeyStore, TrustFileFailureIsAStorageError) {
  TempDir dir;
  // A plain file where the folder should be makes every access below it fail, and does so even for
  // root, which a permission change would not.
  const auto blocker = dir.write("not-a-folder", "x");
  HostKeyStore store(blocker / "known_hosts", std::nullopt);
  ASSERT_TRUE(store.check("db.example.com", 2222, kKeyA).has_value());
  const auto result = store.trust("db.example.com", 2222, testing::kEd25519AFingerprint);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, ErrorKind::storage);
  // Reading the old entries and creating the folder word their failures the same way, so the
  // prefix holds whichever meets the blocking file first. The number is the one Linux gives
  // ENOTDIR.
  EXPECT_EQ(result.error().message, "Cannot save the host key: Not a directory (os error 20)");
}

TEST(HostKeyStore, ChecksTheUserFileFirstAndAChangeAnywhereRefuses) {
  struct Case {
    const char* name;
    std::string user;
    std::string app;
    std::optional<HostKeyVerdict> verdict;  // for key A; none = accepted
  };
  const std::string host = "[db.example.com]:2222";
  const Case cases[] = {
      {"user file trusts", entry(host, testing::kEd25519A), "", std::nullopt},
      {"app file trusts", "", entry(host, testing::kEd25519A), std::nullopt},
      {"RSA in the user file is another algorithm", entry(host, testing::kRsa, "ssh-rsa"),
       entry(host, testing::kEd25519A), std::nullopt},
      {"outdated key in the user file", "# old\n" + entry(host, testing::kEd25519B), entry(host, testing::kEd25519A),
       ChangedHostKey{"USER", 2}},
      {"trusted by the user file, changed in the app file", entry(host, testing::kEd25519A),
       "\n" + entry(host, testing::kEd25519B),
       ChangedHostKey{"APP", 2, std::string(testing::kEd25519AFingerprint), "ssh-ed25519"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto user = dir.write("user_known_hosts", c.user);
    const auto app = dir.write("app_known_hosts", c.app);
    // The constructor takes the program's file first, the reverse of the columns in the table.
    HostKeyStore store(app, user);
    auto expected = c.verdict;
    // The table cannot know the paths, as each case gets a folder of its own, so the marks USER
    // and APP are exchanged for the real ones here.
    if (expected) {
      auto& changed = std::get<ChangedHostKey>(*expected);
      changed.file = changed.file == "USER" ? user.string() : app.string();
    }
    EXPECT_EQ(store.check("db.example.com", 2222, kKeyA), expected);
  }
}

TEST(HostKeyStore, UnreadableFileIsLoggedAndCountsAsEmpty) {
  // Has to exist before the check runs, or the warning would not be captured.
  LogCapture log;
  TempDir dir;
  // The file itself can be opened; "!!!" is not valid base64, so the lookup reports a read failure
  // instead of a missing entry.
  const auto user = dir.write("user_known_hosts", "[db.example.com]:2222 ssh-ed25519 !!!\n");
  const auto app = dir.write("app_known_hosts", entry("[db.example.com]:2222", testing::kEd25519A));
  HostKeyStore store(app, user);
  // Accepted through the program's file: the failure in the user's file neither refuses the key
  // nor ends the search.
  EXPECT_FALSE(store.check("db.example.com", 2222, kKeyA).has_value());
  const auto records = log.records_of(kLogTarget);
  // Exactly one record shows that the readable file added no warning of its own.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, LogLevel::warn);
  EXPECT_TRUE(records[0].message.starts_with("cannot read known_hosts error=")) << records[0].message;
  EXPECT_TRUE(records[0].message.ends_with(" file=" + user.string())) << records[0].message;
}

TEST(HostKeyStore, UserFileComesFromHomeThenUserProfile) {
  const char* saved_home = std::getenv("HOME");
  // Copied because the pointer from getenv may no longer be valid once setenv changes the
  // variable.
  const std::string home = saved_home ? saved_home : "";
  ::unsetenv("USERPROFILE");
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(user_known_hosts_from_environment(), std::filesystem::path("/home/someone/.ssh/known_hosts"));
  ::unsetenv("HOME");
  // With both variables unset there is no path at all, rather than one relative to the working
  // folder.
  EXPECT_EQ(user_known_hosts_from_environment(), std::nullopt);
  ::setenv("USERPROFILE", "/profiles/someone", 1);
  EXPECT_EQ(user_known_hosts_from_environment(), std::filesystem::path("/profiles/someone/.ssh/known_hosts"));
  // Built while only USERPROFILE is set, so the user's path must come from the fallback. The paths
  // need not exist, since creating a store opens no file.
  const auto store = new_host_key_store("/data/known_hosts");
  EXPECT_EQ(store->app_known_hosts(), std::filesystem::path("/data/known_hosts"));
  EXPECT_EQ(store->user_known_hosts(), std::filesystem::path("/profiles/someone/.ssh/known_hosts"));
  ::unsetenv("USERPROFILE");
  // HOME is put back only if it was set before; otherwise it stays unset, as the test found it.
  // The checks above use EXPECT, which does not leave the test early, so this line is still
  // reached after a failure.
  if (saved_home) ::setenv("HOME", home.c_str(), 1);
}

TEST(HostKeyStore, RefusalErrorsSayWhatToDo) {
  const AppError unknown = host_key_error(hop("db.example.com", 2222),
                                          UnknownHostKey{std::string(testing::kEd25519AFingerprint), "ssh-ed25519"});
  EXPECT_EQ(unknown.kind, ErrorKind::tls);
  EXPECT_EQ(unknown.code, "SSH_HOST_KEY_UNKNOWN");
  EXPECT_EQ(unknown.message, "The SSH host db.example.com:2222 is not known yet.");
  EXPECT_EQ(unknown.detail,
            "Host db.example.com:2222 \u00b7 ssh-ed25519 \u00b7 SHA256:omCcHLDF0HT8bSZa47AE/I/aMJ0ipVbJE1udXdapZc8");
  EXPECT_EQ(unknown.action,
            "Compare the fingerprint with the one your administrator gave you, then trust the key to continue.");
  // A refusal fills in code, detail and action only; these two optional fields stay empty.
  EXPECT_EQ(unknown.hint, std::nullopt);
  EXPECT_EQ(unknown.position, std::nullopt);

  // The action names the file that holds the old key; a key the program's
  // own file held comes with what replacing it would trust.
  struct Case {
    ChangedHostKey verdict;
    std::string detail;
    std::string file;
  };
  // The first entry has no fingerprint and gives a single line of detail. The second has one, as
  // an entry of the program's file would, and gains the line with host, type and fingerprint.
  const Case cases[] = {
      {{"/home/u/.ssh/known_hosts", 7, {}, {}}, "Recorded in /home/u/.ssh/known_hosts line 7.", "/home/u/.ssh/known_hosts"},
      {{"/data/known_hosts", 2, std::string(testing::kEd25519AFingerprint), "ssh-ed25519"},
       "Recorded in /data/known_hosts line 2.\nHost db.example.com:22 \u00b7 ssh-ed25519 \u00b7 "
       "SHA256:omCcHLDF0HT8bSZa47AE/I/aMJ0ipVbJE1udXdapZc8",
       "/data/known_hosts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // Messages name the port even when it is 22, unlike the entries in the file.
    const AppError changed = host_key_error(hop("db.example.com", 22), c.verdict);
    EXPECT_EQ(changed.kind, ErrorKind::tls);
    EXPECT_EQ(changed.code, "SSH_HOST_KEY_CHANGED");
    EXPECT_EQ(changed.message, "The SSH host key of db.example.com:22 changed. The connection was refused.");
    EXPECT_EQ(changed.detail, c.detail);
    EXPECT_EQ(changed.action,
              "This can mean someone is intercepting the connection. If the server was reinstalled, remove the old "
              "key from " + c.file + ".");
  }
}

// A changed key in the program's own file is shown, so the user can replace
// it after comparing; the old entry goes, other lines stay as they were.
TEST(HostKeyStore, ChangedKeyInTheProgramFileCanBeReplacedWithItsFingerprint) {
  TempDir dir;
  const std::string others = "# kept\n" + entry("other.example.com", testing::kEd25519B);
  const auto app_file = dir.write("known_hosts", others + entry("[db.example.com]:2222", testing::kEd25519B) +
                                                     entry("[db.example.com]:2222", testing::kRsa, "ssh-rsa"));
  HostKeyStore store(app_file, std::nullopt);
  const auto verdict = store.check("db.example.com", 2222, kKeyA);
  ASSERT_TRUE(verdict.has_value());
  EXPECT_EQ(*verdict, HostKeyVerdict(ChangedHostKey{app_file.string(), 3, std::string(testing::kEd25519AFingerprint),
                                                    "ssh-ed25519"}));
  // Never accepted silently: a fingerprint other than the one shown is refused.
  EXPECT_EQ(store.trust("db.example.com", 2222, fingerprint(kKeyB)).error().message,
            "The host key changed since it was shown. Connect again and compare.");
  // The refused trust above used up the remembered key, so it has to be shown again before it can
  // be confirmed.
  ASSERT_TRUE(store.check("db.example.com", 2222, kKeyA).has_value());
  ASSERT_TRUE(store.trust("db.example.com", 2222, testing::kEd25519AFingerprint).has_value());
  // The old line is cut out and the new one goes to the end, after the RSA entry, rather than into
  // the old place. The comment, the other host and the other algorithm keep their order.
  EXPECT_EQ(testing::read_file(app_file), others + entry("[db.example.com]:2222", testing::kRsa, "ssh-rsa") +
                                              entry("[db.example.com]:2222", testing::kEd25519A));
  EXPECT_FALSE(store.check("db.example.com", 2222, kKeyA).has_value());
}

// The user's own file is never written: its changed key cannot be replaced.
TEST(HostKeyStore, ChangedKeyInTheUserFileIsNotOffered) {
  TempDir dir;
  const auto user = dir.write("user_known_hosts", entry("[db.example.com]:2222", testing::kEd25519B));
  // Only a path, with no file behind it. The change in the user's file ends the check before the
  // program's file is looked at.
  const auto app = dir.path() / "known_hosts";
  HostKeyStore store(app, user);
  // The empty fingerprint and type mark the change as one that trust cannot settle, and the trust
  // below finds no remembered key.
  EXPECT_EQ(store.check("db.example.com", 2222, kKeyA), HostKeyVerdict(ChangedHostKey{user.string(), 1, {}, {}}));
  EXPECT_EQ(store.trust("db.example.com", 2222, testing::kEd25519AFingerprint).error().message,
            "Connect again to see this host's key before trusting it.");
  EXPECT_FALSE(std::filesystem::exists(app));
  EXPECT_EQ(testing::read_file(user), entry("[db.example.com]:2222", testing::kEd25519B));
}

TEST(HostKeyStore, ForgetRemovesTheHostsEntriesFromTheProgramFile) {
  TempDir dir;
  // The bare name stands for port 22. It differs from [db.example.com]:2222 only by the port and
  // has to survive the forgetting.
  const std::string others = "# kept\n" + entry("db.example.com", testing::kEd25519B);
  // The host's entries stand before and after the lines to keep and use two algorithms, so one
  // call has to remove several lines of any type.
  const auto app_file = dir.write("known_hosts", entry("[db.example.com]:2222", testing::kEd25519B) + others +
                                                     entry("[db.example.com]:2222", testing::kRsa, "ssh-rsa"));
  const auto user = dir.write("user_known_hosts", others);
  HostKeyStore store(app_file, user);
  ASSERT_TRUE(store.forget("db.example.com", 2222).has_value());
  EXPECT_EQ(testing::read_file(app_file), others);
  EXPECT_EQ(testing::read_file(user), others);
  // The host is unknown again, not changed: key B is still stored for port 22 in both files, but
  // that entry does not apply to port 2222.
  EXPECT_EQ(store.check("db.example.com", 2222, kKeyA),
            HostKeyVerdict(UnknownHostKey{std::string(testing::kEd25519AFingerprint), "ssh-ed25519"}));

  // A second call finds nothing to remove, which is reported as an error and not as a silent
  // success.
  const auto again = store.forget("db.example.com", 2222);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, ErrorKind::invalid_input);
  EXPECT_EQ(again.error().message, "No key of db.example.com:2222 is stored in " + app_file.string() + ".");
}

}  // namespace
}  // namespace cv::ssh
