// The compare registry: the four newest entries, lookups by exact id, and
// journal files that go with the last reference.
#include "app/compare/compare_registry.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "app/state/state_test_util.hpp"

namespace cv::app {
namespace {

// Checks which entries the registry keeps and when their journal files disappear. The fixture
// builds entries backed by real files in a temporary folder, and the tests compare what get()
// returns with what is still on disk. A file outlives its removal from the registry as long as a
// test holds a reference to the entry.
struct RegistryFixture : ::testing::Test {
  std::shared_ptr<CompareEntry> entry(const std::string& name) {
    auto made = std::make_shared<CompareEntry>();
    made->journal_path = folder.path() / (name + ".jsonl");
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // entry is registered.
    std::ofstream(made->journal_path) << "{}\n";
    return made;
  }
  bool journal_exists(const std::string& name) const {
    return std::filesystem::exists(folder.path() / (name + ".jsonl"));
  }
  // Declared before the registry and so destroyed after it: entries still registered remove their
  // journals while the folder exists.
  testing::TempFolder folder;
  CompareRegistry registry;
};

TEST_F(RegistryFixture, KeepsTheFourNewestAndDropsTheOldestJournal) {
  for (int i = 1; i <= 5; ++i) {
    const std::string id = "c" + std::to_string(i);
    // The registry gets the only reference, so an eviction deletes the journal at once: inserting
    // c5 drops c1 and its file.
    registry.insert(id, entry(id));
  }
  EXPECT_EQ(registry.size(), 4u);
  auto first = registry.get("c1");
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error(),
            AppError::not_found("This compare is no longer available. Compare again."));
  EXPECT_FALSE(journal_exists("c1"));
  for (int i = 2; i <= 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(registry.get("c" + std::to_string(i)).has_value());
    EXPECT_TRUE(journal_exists("c" + std::to_string(i)));
  }
}

TEST_F(RegistryFixture, IdsMatchByteForByte) {
  registry.insert("abc", entry("abc"));
  EXPECT_FALSE(registry.get("ABC").has_value());
  EXPECT_FALSE(registry.get("abc ").has_value());
  EXPECT_FALSE(registry.get("ab").has_value());
  EXPECT_TRUE(registry.get("abc").has_value());
}

TEST_F(RegistryFixture, AnEntryInUseKeepsItsJournalUntilReleased) {
  registry.insert("c1", entry("c1"));
  auto held = registry.get("c1");
  ASSERT_TRUE(held.has_value());
  registry.remove("c1");
  registry.remove("c1");  // no error the second time
  EXPECT_FALSE(registry.get("c1").has_value());
  EXPECT_TRUE(journal_exists("c1"));
  // Resets the shared pointer inside the Result; it is the last reference, so the entry's
  // destructor runs here.
  held->reset();
  EXPECT_FALSE(journal_exists("c1"));
}

TEST_F(RegistryFixture, ClearingAtExitRemovesEveryJournal) {
  registry.insert("c1", entry("c1"));
  registry.insert("c2", entry("c2"));
  registry.clear();
  EXPECT_EQ(registry.size(), 0u);
  EXPECT_FALSE(journal_exists("c1"));
  EXPECT_FALSE(journal_exists("c2"));
}

}  // namespace
}  // namespace cv::app
