// The in-memory secret store, the entry names and the keychain error record.
#include "store/secret_store.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace cv::store {
namespace {

// A missing entry is a successful result holding nullopt, so `value()` on it is valid. Removing a
// missing entry succeeds too, which lets callers delete without looking first.
TEST(MemorySecretStore, SetGetReplaceAndDelete) {
  MemorySecretStore store;
  EXPECT_EQ(store.get("c1").value(), std::nullopt);
  EXPECT_TRUE(store.remove("c1").has_value());
  ASSERT_TRUE(store.set("c1", "first").has_value());
  EXPECT_EQ(store.get("c1").value(), "first");
  ASSERT_TRUE(store.set("c1", "second").has_value());
  EXPECT_EQ(store.get("c1").value(), "second");
  EXPECT_EQ(store.get("c2").value(), std::nullopt);
  ASSERT_TRUE(store.remove("c1").has_value());
  EXPECT_EQ(store.get("c1").value(), std::nullopt);
}

// Guards against entries kept in static or otherwise shared storage, which would let one test's
// secrets show up in another.
TEST(MemorySecretStore, InstancesAreSeparate) {
  MemorySecretStore one;
  MemorySecretStore other;
  ASSERT_TRUE(one.set("sync:passphrase", "x").has_value());
  EXPECT_EQ(other.get("sync:passphrase").value(), std::nullopt);
}

TEST(MemorySecretStore, StatusIsAlwaysAvailable) {
  MemorySecretStore store;
  EXPECT_EQ(store.status(), (SecretStoreStatus{true, "In-memory (tests)", std::nullopt}));
}

TEST(MemorySecretStore, ConcurrentWritersAllLand) {
  MemorySecretStore store;
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    // `t` is captured by value because the loop changes it while earlier threads run. The store is
    // captured by reference and outlives the threads, which are joined below.
    writers.emplace_back([&store, t] {
      for (int i = 0; i < 200; ++i) {
        (void)store.set("t" + std::to_string(t) + ":" + std::to_string(i), std::to_string(i));
      }
    });
  }
  for (auto& writer : writers) writer.join();
  for (int t = 0; t < 8; ++t) {
    // The thread number is part of each key, so no writer overwrites another's entry; thread 3
    // ends with "t3:199" holding "199".
    EXPECT_EQ(store.get("t" + std::to_string(t) + ":199").value(), "199");
  }
}

TEST(SecretNames, SshHopsAreNumberedFromZero) {
  const std::string id = "6f1c2a9e-3b7d-4c1e-9a2b-0d4e5f6a7b8c";
  EXPECT_EQ(ssh_secret_name(id, 0), id + ":ssh:0");
  EXPECT_EQ(ssh_secret_name(id, 1), id + ":ssh:1");
  EXPECT_EQ(ssh_secret_name(id, 2), id + ":ssh:2");
  // Pins the first and last entry names, so reordering the list at either end fails here.
  EXPECT_EQ(kAiKeyEntryNames.front(), "ai:anthropic");
  EXPECT_EQ(kAiKeyEntryNames.back(), "ai:custom");
}

TEST(KeychainError, FixedFormAndMaskedText) {
  AppError error = keychain_error("Cannot autolaunch D-Bus without X11 $DISPLAY");
  EXPECT_EQ(error.kind, ErrorKind::keychain);
  EXPECT_EQ(error.message, "Secret Service error: Cannot autolaunch D-Bus without X11 $DISPLAY");
  EXPECT_EQ(error.action, "Check that the system keychain is unlocked and Corvalith may access it.");
  // The optional fields must stay empty: the system's text goes into `message` alone.
  EXPECT_FALSE(error.code.has_value());
  EXPECT_FALSE(error.detail.has_value());
  EXPECT_FALSE(error.hint.has_value());
  EXPECT_FALSE(error.position.has_value());

  AppError masked = keychain_error("bad item password=hunter2");
  // Checks that the password is gone without fixing the text that replaces it.
  EXPECT_EQ(masked.message.find("hunter2"), std::string::npos) << masked.message;
}

}  // namespace
}  // namespace cv::store
