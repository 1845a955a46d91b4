// Requests byte for byte (the expected bytes packed independently with
// Python's struct), the switch to nvarchar(max) at 4000 UTF-16 units, and
// text that cannot be sent.
#include "engines/sqlserver/requests.hpp"

#include <gtest/gtest.h>

#include "engines/sqlserver/test_bytes.hpp"

namespace cv::sqlserver {
namespace {

using testing::hex;

const TransactionDescriptor kNoTransaction{};

TEST(Requests, BatchCarriesTheTransactionDescriptor) {
  const TransactionDescriptor tx{1, 2, 3, 4, 5, 6, 7, 8};
  // The first 22 bytes are the headers with the descriptor in the order given; the rest is the
  // statement, two bytes a character.
  EXPECT_EQ(build_sql_batch("SELECT 1", tx).value(),
            hex("16000000120000000200010203040506070801000000" "530045004c0045004300540020003100"));
  EXPECT_EQ(build_sql_batch("\xff", tx).error(), "The text is not valid UTF-8.");
}

TEST(Requests, ExecuteSqlBindsTextsAndNullsInOrder) {
  // Lengths to check by hand: the statement has 15 units, so 1e00 (30 bytes); the declaration has
  // 37, so 4a00 (74 bytes). The NULL ends in ffff with no data behind it.
  EXPECT_EQ(build_executesql("SELECT @P1, @P2", {std::string("x"), std::nullopt}, kNoTransaction).value(),
            hex("16000000120000000200000000000000000001000000ffff0a000000"
                "0000e7401f0904d000341e00530045004c0045004300540020004000500031002c002000400050003200"
                "0000e7401f0904d000344a0040005000310020006e0076006100720063006800610072002800340030003000300029002c00"
                "40005000320020006e0076006100720063006800610072002800340030003000300029"
                "000340005000310000e7401f0904d00034020078"
                "000340005000320000e7401f0904d00034ffff"));
  // Without parameters only the statement goes: the row-count path sends it so.
  EXPECT_EQ(build_executesql("UPDATE t SET a=1", {}, kNoTransaction).value(),
            hex("16000000120000000200000000000000000001000000ffff0a000000"
                "0000e7401f0904d000342000550050004400410054004500200074002000530045005400200061003d003100"));
  // A lead byte without its continuation byte: here the statement converts and the parameter's
  // value is what fails.
  EXPECT_EQ(build_executesql("SELECT @P1", {std::string("\xc3")}, kNoTransaction).error(),
            "The text is not valid UTF-8.");
}

TEST(Requests, LongTextsTravelAsMaxInChunks) {
  struct Case {
    std::string value;
    const char* declared;
  };
  std::string emoji;
  // Each emoji is four bytes in UTF-8 and two units in UTF-16, so the loop yields 8000 bytes but
  // exactly 4000 units.
  for (int i = 0; i < 2000; ++i) emoji += "\xf0\x9f\x98\x80";
  const Case cases[] = {
      {std::string(4000, 'a'), "@P1 nvarchar(4000)"},
      {std::string(4001, 'a'), "@P1 nvarchar(max)"},
      {std::string(3999, 'a') + "\xc3\xa9", "@P1 nvarchar(4000)"},  // two bytes, one unit
      {emoji, "@P1 nvarchar(4000)"},                                 // 2000 characters, 4000 units
      {emoji + "a", "@P1 nvarchar(max)"},
  };
  // The cases sit on both sides of the limit; counting bytes instead of units would fail the third
  // and fourth.
  for (const auto& c : cases) {
    EXPECT_EQ(parameter_declaration({c.value}), c.declared) << c.value.size();
  }
  const Bytes out = build_executesql("SELECT @P1", {std::string(4001, 'a')}, kNoTransaction).value();
  Bytes wide;
  for (int i = 0; i < 4001; ++i) wide += std::string("a\0", 2);
  // Compares the tail only. 4001 letters are 8002 bytes, 0x1f42, written once as the total and
  // once as the chunk length, then the closing zero.
  EXPECT_TRUE(out.ends_with(hex("0340005000310000e7ffff0904d00034" "421f000000000000" "421f0000") + wide +
                            hex("00000000")));
  // An absent value has no length to measure and is declared with the short type.
  EXPECT_EQ(parameter_declaration({std::nullopt, std::string("b")}), "@P1 nvarchar(4000),@P2 nvarchar(4000)");
}

// The length field, 0008, is the header alone.
TEST(Requests, AttentionIsOneHeaderOnlyPacket) { EXPECT_EQ(attention_message(), hex("0601000800000100")); }

}  // namespace
}  // namespace cv::sqlserver
