// Connection rows read back as saved connections, including rows that an
// older release or a damaged file left behind.
#include "store/local_store_rows.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "store/local_store.hpp"
#include "store/local_store_test_util.hpp"
#include "store/schema.hpp"

namespace cv::store {
namespace {

using testing::TempDir;

// Writes rows into the connections table of a real store with raw SQL and reads them back through
// read_connection_row, so values that the store's own save might not produce can be tried. The
// ConnectionRows fixture opens a store in a temporary folder for each test, and insert_and_read
// replaces the table's content on every call. Each test passes one string of SQL literals, which
// must follow the order of kConnectionColumns. The configuration built here has an SSH hop, so the
// round trip covers nested settings too.
ConnConfig sample_config() {
  ConnConfig config;
  config.engine = EngineKind::postgres;
  config.host = "db.internal";
  config.port = 6543;
  config.database = "sales";
  config.username = "report";
  config.ssh = SshTunnel{SshHop{"bastion", 22, "ops", SshAgentAuth{}}, {}};
  return config;
}

// Holds the open store and the helpers that reach its database through with_connection.
class ConnectionRows : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = LocalStore::open(dir_.file(kStoreFileName));
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    store_ = std::move(*opened);
    // Provides the folder 'f1' that the full row in ReadsEveryColumn refers to.
    ASSERT_TRUE(exec("INSERT INTO folders (id, name) VALUES ('f1', 'Work')").has_value());
  }

  Result<void> exec(const std::string& sql) {
    return store_->with_connection([&](Connection& db) { return db.exec(sql); });
  }

  // Inserts one row with the given column texts (SQL literals) and reads it.
  Result<SavedConnection> insert_and_read(const std::string& values) {
    // Emptying the table first lets the SELECT below do without a WHERE clause and lets a test
    // reuse the id 'c1' in a loop.
    CV_TRY(exec("DELETE FROM connections"));
    CV_TRY(exec(fmt::format("INSERT INTO connections ({}) VALUES ({})", kConnectionColumns,
                            values)));
    return store_->with_connection([](Connection& db) -> Result<SavedConnection> {
      auto select = db.prepare(fmt::format("SELECT {} FROM connections", kConnectionColumns));
      if (!select) return std::unexpected(std::move(select.error()));
      auto row = select->step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) return std::unexpected(AppError::internal("no row"));
      // The row has to be read here, while the prepared statement is alive and positioned on it;
      // the returned record outlives both.
      return read_connection_row(*select);
    });
  }

  // Makes an SQL text literal by doubling each single quote, so O'Neil becomes 'O''Neil'. Without
  // this, a quote inside a text would end the literal early.
  static std::string quoted(std::string_view text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
  }

  // Declared before store_ because members are destroyed in reverse order: the store goes first,
  // while its folder object still exists.
  TempDir dir_;
  std::unique_ptr<LocalStore> store_;
};

TEST_F(ConnectionRows, ReadsEveryColumn) {
  std::string config = quoted(write_stored_conn_config(sample_config()));
  auto read = insert_and_read("'c1', 'Sales DB', 'f1', 'Staging', 1, " + config +
                              ", 1, 1700000000000, 1700000005000, '[true]'");
  ASSERT_TRUE(read.has_value()) << read.error().message;
  // Comparing whole records also catches a value that landed in the wrong field, such as two
  // swapped times, which differ by 5000 here for that to show.
  SavedConnection expected;
  expected.id = "c1";
  expected.name = "Sales DB";
  expected.folder_id = "f1";
  expected.environment = Environment::staging;
  expected.favorite = true;
  expected.config = sample_config();
  expected.has_password = true;
  expected.created_at = 1700000000000;
  expected.last_used_at = 1700000005000;
  expected.ssh_secrets = {true};
  EXPECT_EQ(*read, expected);

  // The opposite row: NULL in both optional columns, 0 in both flags and an empty hop list, so a
  // reader that always answered true or ignored NULL would fail.
  auto never_used = insert_and_read("'c2', 'Fresh', NULL, 'Local', 0, " + config +
                                    ", 0, 5, NULL, '[]'");
  ASSERT_TRUE(never_used.has_value()) << never_used.error().message;
  EXPECT_EQ(never_used->folder_id, std::nullopt);
  EXPECT_EQ(never_used->last_used_at, std::nullopt);
  EXPECT_FALSE(never_used->favorite);
  EXPECT_FALSE(never_used->has_password);
  EXPECT_TRUE(never_used->ssh_secrets.empty());
}

// Only the exact names map; anything else is Local.
TEST_F(ConnectionRows, EnvironmentByExactName) {
  std::string config = quoted(write_stored_conn_config(sample_config()));
  struct Case {
    const char* stored;
    Environment read;
  };
  const Case cases[] = {
      {"Development", Environment::development}, {"Staging", Environment::staging},
      {"Production", Environment::production},   {"production", Environment::local},
      {"Local", Environment::local},             {"", Environment::local},
      {"Prod", Environment::local},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    auto read = insert_and_read("'c1', 'n', NULL, " + quoted(c.stored) + ", 0, " + config +
                                ", 0, 1, NULL, '[]'");
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(read->environment, c.read);
  }
}

// The hop flags degrade to no hops rather than failing the list.
TEST_F(ConnectionRows, UnreadableHopFlagsGiveNoHops) {
  std::string config = quoted(write_stored_conn_config(sample_config()));
  struct Case {
    const char* stored;
    std::vector<bool> read;
  };
  // Valid JSON is not enough: "[1,0]" holds numbers, which are not taken as booleans, and the
  // object is not an array. "[true," starts with a usable flag, yet nothing of it is kept.
  const Case cases[] = {
      {"[true,false,true]", {true, false, true}},
      {"[]", {}},
      {"not json", {}},
      {"[true,", {}},
      {"[1,0]", {}},
      {"{\"0\":true}", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    auto read = insert_and_read("'c1', 'n', NULL, 'Local', 0, " + config + ", 0, 1, NULL, " +
                                quoted(c.stored));
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(read->ssh_secrets, c.read);
  }
}

TEST_F(ConnectionRows, BrokenSettingsOrWrongTypesFailTheRead) {
  std::string config = write_stored_conn_config(sample_config());
  // Half of the JSON text lacks its closing brace, so parsing is bound to fail. The next line
  // depends on that, since it takes error() without checking.
  std::string truncated = config.substr(0, config.size() / 2);
  // The expected text comes from the same parser, so this test pins the prefix that the row reader
  // adds and not the parser's own wording.
  auto parse_message = read_conn_config(truncated).error().message;
  struct Case {
    const char* name;
    std::string values;
    std::string message;
  };
  // Each row has one bad column, so the message can be traced to it. SQLite can keep non-numeric
  // text in an integer column of an ordinary table, which is how 'yesterday' and 'yes' get stored
  // and reach the reader. The "[]" row is valid JSON but not a settings record, and it fails with
  // the same prefix as the truncated text.
  const Case cases[] = {
      {"truncated settings",
       "'c1', 'n', NULL, 'Local', 0, " + quoted(truncated) + ", 0, 1, NULL, '[]'",
       "Local storage error: column config (5) cannot be read: " + parse_message},
      {"settings that are not a record", "'c1', 'n', NULL, 'Local', 0, '[]', 0, 1, NULL, '[]'",
       "Local storage error: column config (5) cannot be read: " +
           read_conn_config("[]").error().message},
      {"created_at as text",
       "'c1', 'n', NULL, 'Local', 0, " + quoted(config) + ", 0, 'yesterday', NULL, '[]'",
       "Local storage error: column created_at (7) holds text, expected an integer"},
      {"favorite as text",
       "'c1', 'n', NULL, 'Local', 'yes', " + quoted(config) + ", 0, 1, NULL, '[]'",
       "Local storage error: column favorite (4) holds text, expected an integer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = insert_and_read(c.values);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind, ErrorKind::storage);
    EXPECT_EQ(read.error().message, c.message);
  }
}

}  // namespace
}  // namespace cv::store
