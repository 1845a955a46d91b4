// The store's error texts and its record-name check.
#include "store/store_errors.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/json/read.hpp"
#include "core/json/value.hpp"

namespace cv::store {
namespace {

// Builds inputs of an exact character count; zero or negative `times` gives an empty string.
std::string repeat(std::string_view unit, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += unit;
  return out;
}

// Each row runs through the same check, and `SCOPED_TRACE` puts the row's name into a failure,
// since the assertions are shared.
TEST(CheckRecordName, TrimsAndCountsCharactersNotBytes) {
  struct Case {
    const char* name;
    std::string input;
    const char* label;
    std::optional<std::string> stored;  // absent: refused
  };
  // The limit rows tell characters from bytes: 200 "€" take 600 bytes and 200 "😀" take 800, yet
  // both pass, while 201 "€" fail. The row padded with spaces holds 204 characters and passes, so
  // trimming has to come before counting. Rows made of white space alone trim to nothing and are
  // refused like the empty name.
  const Case cases[] = {
      {"plain", "Reports", "Folder", "Reports"},
      {"spaces around", "  Reports\t\n", "Folder", "Reports"},
      {"inner spaces kept", " a  b ", "Script", "a  b"},
      {"unicode white space trimmed", "\u3000\u00a0Ünïcode\u2003", "Snippet", "Ünïcode"},
      {"one character", "x", "Connection", "x"},
      {"200 three-byte characters", repeat("€", 200), "Script", repeat("€", 200)},
      {"200 four-byte characters", repeat("😀", 200), "Script", repeat("😀", 200)},
      {"200 after trimming", "  " + repeat("a", 200) + "  ", "Connection", repeat("a", 200)},
      {"201 characters", repeat("€", 201), "Script", std::nullopt},
      {"empty", "", "Connection", std::nullopt},
      {"spaces only", "    ", "Folder", std::nullopt},
      {"unicode spaces only", "\u2028\u3000", "Snippet", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = check_record_name(c.input, c.label);
    if (c.stored) {
      // Stops the test here on an unexpected refusal, because dereferencing a result that holds an
      // error is undefined.
      ASSERT_TRUE(result.has_value()) << result.error().message;
      EXPECT_EQ(*result, *c.stored);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind, ErrorKind::invalid_input);
      // The dash in the range is U+2013, not a hyphen; the implementation spells it as an escape,
      // and both must give the same UTF-8 bytes.
      EXPECT_EQ(result.error().message, std::string(c.label) + " name must be 1–200 characters.");
      EXPECT_FALSE(result.error().action.has_value());
      EXPECT_FALSE(result.error().code.has_value());
    }
  }
}

TEST(StoreDataError, CarriesTheDecodersTextAndPlace) {
  // The text ends inside the array, so parsing fails. That message already carries its place and
  // must come through unchanged, with no second place added.
  auto parsed = json::parse("{\"tags\": [1,");
  ASSERT_FALSE(parsed.has_value());
  AppError from_parse = store_data_error(parsed.error());
  EXPECT_EQ(from_parse.kind, ErrorKind::storage);
  EXPECT_EQ(from_parse.message, "Local storage data is invalid: " + parsed.error().message);

  auto value = json::parse("\n  {\"tags\": 5}");
  ASSERT_TRUE(value.has_value());
  std::vector<std::string> tags;
  // The JSON itself is valid, so this failure comes from the record reader, which finds a number
  // where the vector needs an array. It exercises the `ReadError` overload, which appends the
  // place.
  auto read = json::read_json(*value->find("tags"), tags);
  ASSERT_FALSE(read.has_value());
  AppError from_read = store_data_error(read.error());
  EXPECT_EQ(from_read.kind, ErrorKind::storage);
  EXPECT_EQ(from_read.message,
            "Local storage data is invalid: invalid type: integer `5`, expected a sequence at "
            "line 2 column 12");
  EXPECT_FALSE(from_read.action.has_value());
}

TEST(StoreErrors, FixedTexts) {
  struct Case {
    const char* name;
    AppError error;
    ErrorKind kind;
    const char* message;
  };
  const Case cases[] = {
      {"storage", storage_error("disk I/O error"), ErrorKind::storage,
       "Local storage error: disk I/O error"},
      {"data directory", data_directory_error("Permission denied"), ErrorKind::storage,
       "Cannot create data directory: Permission denied"},
      {"poisoned", storage_lock_poisoned(), ErrorKind::internal, "storage lock poisoned"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.kind, c.kind);
    EXPECT_EQ(c.error.message, c.message);
    EXPECT_FALSE(c.error.action.has_value());
    EXPECT_FALSE(c.error.detail.has_value());
  }
  // The SQLite text may quote a statement; credentials in it are masked.
  AppError masked = storage_error("near \"password=hunter2\": syntax error");
  EXPECT_EQ(masked.message.find("hunter2"), std::string::npos) << masked.message;
  // `rfind` with position 0 can match at the start alone, so this is a prefix test: the text
  // before the credential must survive masking.
  EXPECT_EQ(masked.message.rfind("Local storage error: near \"password=", 0), 0u)
      << masked.message;
}

}  // namespace
}  // namespace cv::store
