// Key-value entries and the settings record kept in one of them.
#include "core/json/value.hpp"
#include "core/json/writer.hpp"
#include "core/records/settings.hpp"
#include "store/default_settings.hpp"
#include "store/local_store.hpp"

namespace cv::store {
namespace {

AppError too_large() { return AppError::invalid_input("UI state is too large to save."); }

// The same words for a bad key and for a value over the limit.
Result<void> check_entry(std::string_view key, std::string_view text) {
  // Sizes are counted in bytes, not characters, and both limits are inclusive: with a 200-byte key
  // limit, 200 bytes pass and 201 are refused.
  if (key.empty() || key.size() > kMaxKvKeyBytes || text.size() > kMaxKvValueBytes) {
    return std::unexpected(too_large());
  }
  return {};
}

// Keeps three outcomes apart: a failed query is an error, a missing row is a success holding an
// empty optional, and a found row gives its text.
Result<std::optional<std::string>> select_text(Connection& db, std::string_view key) {
  auto statement = db.prepare("SELECT value FROM kv WHERE key = ?1");
  if (!statement) return std::unexpected(std::move(statement.error()));
  statement->bind(1, key);
  auto row = statement->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<std::string>();
  auto text = statement->text(0);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

// One statement covers both cases, so a repeated key replaces its value and the table keeps a
// single row for it.
Result<void> upsert_text(Connection& db, std::string_view key, std::string_view text) {
  auto statement = db.prepare(
      "INSERT INTO kv (key, value) VALUES (?1, ?2) ON CONFLICT (key) DO UPDATE SET value = ?2");
  if (!statement) return std::unexpected(std::move(statement.error()));
  statement->bind(1, key).bind(2, text);
  return statement->run();
}

// The parser's error is turned into a store data error, so bad text already in the table is not
// reported as bad input from the caller.
Result<json::Value> parse_stored(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(store_data_error(parsed.error()));
  return std::move(*parsed);
}

// A stored settings value as a record, missing keys at their defaults.
Result<Settings> settings_from_value(const json::Value& value) {
  // The defaults go in first and the reader writes over them, so `{"theme":"light"}` gives the
  // default record with only the theme changed.
  Settings settings = default_settings();
  auto read = read_settings_value(value, settings);
  if (!read) return std::unexpected(store_data_error(read.error()));
  return settings;
}

Result<Settings> settings_from_stored(const std::optional<std::string>& text) {
  if (!text) return default_settings();
  auto value = parse_stored(*text);
  if (!value) return std::unexpected(std::move(value.error()));
  return settings_from_value(*value);
}

}  // namespace

Result<std::optional<json::Value>> LocalStore::kv_get(std::string_view key) {
  auto text = with_connection([&](Connection& db) { return select_text(db, key); });
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::optional<json::Value>();
  // Parsed after the lock is released.
  auto value = parse_stored(**text);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<json::Value>(std::move(*value));
}

Result<void> LocalStore::kv_set(std::string_view key, const json::Value& value) {
  // The limit applies to the compact text that will be stored, so the value is serialised before
  // the check and before the connection is taken.
  const std::string text = json::to_json(value);
  CV_TRY(check_entry(key, text));
  return with_connection([&](Connection& db) { return upsert_text(db, key, text); });
}

// The text is stored as given and only its length is checked. The caller must pass valid JSON, or
// a later kv_get of the key fails with a data error.
Result<void> LocalStore::kv_set_text(std::string_view key, std::string_view compact_json) {
  const std::string text(compact_json);
  CV_TRY(check_entry(key, text));
  return with_connection([&](Connection& db) { return upsert_text(db, key, text); });
}

// The first value wins. If the key already holds 1, adding 2 leaves 1 in place and returns 1, so
// the caller must go on with the returned value and not its own.
Result<json::Value> LocalStore::kv_add(std::string_view key, const json::Value& value) {
  const std::string text = json::to_json(value);
  CV_TRY(check_entry(key, text));
  auto stored = with_connection([&](Connection& db) -> Result<std::optional<std::string>> {
    auto statement = db.prepare("INSERT INTO kv (key, value) VALUES (?1, ?2) ON CONFLICT (key) DO NOTHING");
    if (!statement) return std::unexpected(std::move(statement.error()));
    statement->bind(1, key).bind(2, text);
    CV_TRY(statement->run());
    // Read in the same with_connection call as the insert, so the answer is the row that the
    // insert made or ran into.
    return select_text(db, key);
  });
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return std::unexpected(store_data_error("a value added was not found"));
  return parse_stored(**stored);
}

Result<Settings> LocalStore::read_settings() {
  auto value = kv_get(kSettingsKey);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return default_settings();
  return settings_from_value(**value);
}

// Taken by value because normalising changes it. The caller gets back the record as stored, for
// example with a row_limit of 0 raised to 1.
Result<Settings> LocalStore::write_settings(Settings settings) {
  normalize_settings(settings);
  const std::string text = write_settings_json(settings);
  CV_TRY(check_entry(kSettingsKey, text));
  CV_TRY(with_connection([&](Connection& db) { return upsert_text(db, kSettingsKey, text); }));
  return settings;
}

Result<Settings> LocalStore::update_settings(const std::function<void(Settings&)>& change) {
  // The read, the change and the write share one hold of the connection. With separate calls,
  // another save could land between them and be overwritten by older values. Other threads wait
  // while `change` runs.
  return with_connection([&](Connection& db) -> Result<Settings> {
    auto stored = select_text(db, kSettingsKey);
    if (!stored) return std::unexpected(std::move(stored.error()));
    auto settings = settings_from_stored(*stored);
    // A damaged record stops here, before `change` is called, so the stored text is not replaced
    // by defaults.
    if (!settings) return settings;
    change(*settings);
    normalize_settings(*settings);
    const std::string text = write_settings_json(*settings);
    CV_TRY(check_entry(kSettingsKey, text));
    CV_TRY(upsert_text(db, kSettingsKey, text));
    return settings;
  });
}

}  // namespace cv::store
