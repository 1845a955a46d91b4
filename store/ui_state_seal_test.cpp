// Sealed interface state texts and the data folder's key for them.
#include "store/ui_state_seal.hpp"

#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "store/local_store.hpp"
#include "store/secret_store.hpp"
#include "store/store_ops_test_util.hpp"

namespace cv::store {
namespace {

using testing::StoreFixture;

// A sealed text opens only with its own key under its own entry, and not at
// all once any byte of it changed.
TEST(UiStateSeal, ASealedTextOpensOnlyWithItsKeyEntryAndBytes) {
  StoreFixture f;
  MemorySecretStore secrets;
  auto key = ui_state_seal_key(*f.store, secrets, true);
  ASSERT_TRUE(key && *key) << (key ? "no key" : key.error().message);
  const std::string text = "ALTER ROLE u PASSWORD 'Alter-pw-31'";
  auto sealed = seal_text(**key, "ui:workspace:a", text);
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(sealed->find("Alter"), std::string::npos);
  EXPECT_EQ(open_sealed_text(**key, "ui:workspace:a", *sealed), text);
  // Two seals of one text differ: each has a nonce of its own.
  EXPECT_NE(*seal_text(**key, "ui:workspace:a", text), *sealed);

  EXPECT_EQ(open_sealed_text(**key, "ui:workspace:b", *sealed), std::nullopt);
  SealKey other = **key;
  other.bytes[0] ^= 1;
  EXPECT_EQ(open_sealed_text(other, "ui:workspace:a", *sealed), std::nullopt);
  auto bytes = base64_decode(*sealed);
  ASSERT_TRUE(bytes.has_value());
  for (std::size_t at : {std::size_t{0}, std::size_t{12}, bytes->size() - 1}) {
    std::vector<std::uint8_t> changed = *bytes;
    changed[at] ^= 0x80;
    const std::string text_of(changed.begin(), changed.end());
    EXPECT_EQ(open_sealed_text(**key, "ui:workspace:a", base64_encode(text_of)), std::nullopt) << at;
  }
}

// One key per data folder, made on first need and found again after; a
// read never makes one.
TEST(UiStateSeal, TheKeyIsMadeOnceAndOnlyWhenAsked) {
  StoreFixture f;
  MemorySecretStore secrets;
  auto none = ui_state_seal_key(*f.store, secrets, false);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  auto made = ui_state_seal_key(*f.store, secrets, true);
  ASSERT_TRUE(made && *made);
  auto found = ui_state_seal_key(*f.store, secrets, false);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->bytes, (*made)->bytes);

  // Another data folder on the same keychain has a key of its own.
  StoreFixture elsewhere;
  auto theirs = ui_state_seal_key(*elsewhere.store, secrets, true);
  ASSERT_TRUE(theirs && *theirs);
  EXPECT_NE((*theirs)->bytes, (*made)->bytes);
  auto ours = ui_state_seal_key(*f.store, secrets, false);
  ASSERT_TRUE(ours && *ours);
  EXPECT_EQ((*ours)->bytes, (*made)->bytes);
}

}  // namespace
}  // namespace cv::store
