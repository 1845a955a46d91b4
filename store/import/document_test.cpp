/*
 * Checks how foreign bytes become a DocValue tree and how the lenient member readers interpret
 * what is in it. The reader tests parse a JSON text through dict_of and query it by key, naming
 * each key after the case it stands for. The tests for bounds build binary property lists byte by
 * byte, because the shapes they need, such as loops and shared children, are easiest to state as
 * raw object references. Most tests run over tables of cases and report the failing one by name or
 * key.
 */
#include "store/import/document.hpp"

#include <gtest/gtest.h>

#include <string>

namespace cv::store {
namespace {

// Uses EXPECT, since a gtest ASSERT can't be used in a function that returns a value. On a failed
// parse the caller goes on with a default DocValue, which is no dictionary, so later lookups find
// nothing instead of dereferencing an empty optional.
DocValue dict_of(std::string_view json) {
  auto value = read_json_document(json);
  EXPECT_TRUE(value.has_value()) << json;
  return value ? *value : DocValue{};
}

TEST(ReadDocumentValue, ChoosesTheFormatByItsFirstByte) {
  struct Case {
    const char* name;
    std::string bytes;
    bool document;
  };
  // The refused cases cover different stages: "bplis" stops short of the full marker, "bplist00"
  // has the marker but no trailer to read, and the cut XML begins correctly but never closes its
  // elements.
  const Case cases[] = {
      {"json after spaces and a byte-order mark", "  \xEF\xBB\xBF {\"a\":1}", true},
      {"json array", "[1,2]", true},
      {"json followed by text", "{\"a\":1} tail", false},
      {"xml property list", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>a</key><integer>1</integer></dict></plist>", true},
      {"truncated xml property list", "<plist version=\"1.0\"><dict><key>a</key>", false},
      {"five bytes of a binary list", "bplis", false},
      {"binary marker with nothing after it", "bplist00", false},
      {"only white space", " \n\t ", false},
      {"anything else", "a = 1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_document_value(c.bytes).has_value(), c.document);
  }
}

TEST(ReadDocumentValue, JsonNullsLeaveMembersOutAndLaterKeysWin) {
  auto doc = dict_of(R"({"a":1,"b":null,"list":[null,2],"a":"later","big":18446744073709551615})");
  ASSERT_TRUE(doc.is_dict());
  // Five distinct-looking entries give three members: "b" is null and left out, and the second "a"
  // replaces the value of the first while keeping its place at index 0.
  ASSERT_EQ(doc.members.size(), 3u);
  EXPECT_EQ(doc.members[0].key, "a");
  EXPECT_EQ(doc.members[0].value.text, "later");
  EXPECT_EQ(doc.member("b"), nullptr);
  EXPECT_EQ(doc.member("list")->items.size(), 1u);
  // 18446744073709551615 is 2^64 - 1, too wide for a signed 64-bit integer, and the JSON path is
  // expected to deliver it as a real.
  EXPECT_EQ(doc.member("big")->kind, DocValue::Kind::real);
}

TEST(MemberReaders, IntegersAndFlagsAreReadLeniently) {
  auto doc = dict_of(R"({"i":5432,"r":5432.0,"s":" +5432 ","half":5432.5,"split":"54 32","sign":"-",)"
                     R"("empty":"","neg":"-7","huge":1e16,"plusminus":"+-5",)"
                     R"("yes":"Yes","true":" TRUE ","one":1,"bool":true,"on":"on","real1":1.0,"zero":0})");
  EXPECT_EQ(json_int_field(doc, "i"), 5432);
  EXPECT_EQ(json_int_field(doc, "r"), 5432);
  EXPECT_EQ(json_int_field(doc, "s"), 5432);
  EXPECT_EQ(json_int_field(doc, "neg"), -7);
  // Each key breaks one rule: 5432.5 has a fraction, 1e16 lies above the 10^15 bound for reals,
  // "54 32" has a space between digits, "-" has no digits and "+-5" has two signs. A missing
  // member gives the same empty result as an unreadable one.
  for (const char* none : {"half", "split", "sign", "empty", "huge", "plusminus", "missing"}) {
    EXPECT_EQ(json_int_field(doc, none), std::nullopt) << none;
  }
  for (const char* on : {"yes", "true", "one", "bool"}) EXPECT_TRUE(json_flag_field(doc, on)) << on;
  // "on" and 1.0 are off for this stricter reader, although json_flag_member takes both as on.
  // Swapping one reader for the other would change the result for such files.
  for (const char* off : {"on", "real1", "zero", "missing"}) EXPECT_FALSE(json_flag_field(doc, off)) << off;
}

// A TLS flag is read as the tools' own parsers read one; what none of them
// takes is told apart, so the import can take the stronger reading.
TEST(MemberReaders, TlsFlagsAreReadAsTheToolsReadThem) {
  auto doc = dict_of(R"({"yes":" Yes ","on":"ON","true":true,"one":1,"real":1.0,"half":0.5,"text1":"1.0",)"
                     R"("off":"off","no":"No","false":false,"zero":0,"realzero":0.0,"text0":" 0 ","empty":"",)"
                     R"("word":"sometimes","nan":"nan","list":[1],"signs":"+-1"})");
  for (const char* on : {"yes", "on", "true", "one", "real", "half", "text1"}) {
    EXPECT_EQ(json_flag_member(doc, on), std::optional<bool>(true)) << on;
  }
  for (const char* off : {"off", "no", "false", "zero", "realzero", "text0", "empty", "missing"}) {
    EXPECT_EQ(json_flag_member(doc, off), std::optional<bool>(false)) << off;
  }
  // These must stay distinct from off, which is what a missing member or an empty string gives.
  // "nan" needs its own case because a NaN compares unequal to zero and could pass for a non-zero
  // number.
  for (const char* unread : {"word", "nan", "list", "signs"}) {
    EXPECT_EQ(json_flag_member(doc, unread), std::nullopt) << unread;
  }
}

// A binary property list of `depth` nested one-element arrays; with `loop`
// the innermost array refers back to the outermost.
std::string nested_binary_plist(std::size_t depth, bool loop) {
  std::string bytes = "bplist00";
  std::vector<std::uint64_t> offsets;
  for (std::size_t i = 0; i < depth; ++i) {
    offsets.push_back(bytes.size());
    const bool last = i + 1 == depth;
    if (last && !loop) {
      bytes.push_back(static_cast<char>(0xA0));  // an empty array
    } else {
      // The low half of the marker byte is the element count, here one, so exactly one child
      // reference must follow.
      bytes.push_back(static_cast<char>(0xA1));
      const std::uint32_t child = last ? 0 : static_cast<std::uint32_t>(i + 1);
      for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>((child >> shift) & 0xFF));
    }
  }
  const std::uint64_t table = bytes.size();
  for (auto offset : offsets) {
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>((offset >> shift) & 0xFF));
  }
  // The 32-byte trailer ends the format: byte 6 holds the offset width, byte 7 the reference
  // width, and three big-endian 64-bit numbers from byte 8 give the object count, the root object
  // and the start of the offset table.
  std::string trailer(32, '\0');
  trailer[6] = 4;
  trailer[7] = 4;
  auto put = [&](std::size_t at, std::uint64_t value) {
    for (int i = 7; i >= 0; --i, value >>= 8) trailer[at + static_cast<std::size_t>(i)] = static_cast<char>(value & 0xFF);
  };
  put(8, depth);
  put(16, 0);
  put(24, table);
  return bytes + trailer;
}

TEST(ReadDocumentValue, DeepOrLoopingPropertyListsAreNoDocument) {
  EXPECT_TRUE(read_document_value(nested_binary_plist(100, false)).has_value());
  EXPECT_FALSE(read_document_value(nested_binary_plist(100'000, false)).has_value());
  // Three levels are far below the depth bound, but following the references never ends.
  EXPECT_FALSE(read_document_value(nested_binary_plist(3, true)).has_value());

  std::string xml = "<plist>";
  for (int i = 0; i < 1'000'000; ++i) xml += "<array>";
  // The missing end tags alone make this text invalid. What matters is that a million open
  // elements are refused without the recursive parser exhausting the stack.
  EXPECT_FALSE(read_document_value(xml).has_value());
  std::string shallow = "<plist>";
  for (int i = 0; i < 100; ++i) shallow += "<array>";
  for (int i = 0; i < 100; ++i) shallow += "</array>";
  shallow += "</plist>";
  EXPECT_TRUE(read_document_value(shallow).has_value());
}

// Shared objects would be copied wherever they are referenced: a binary
// list of 40 arrays, each referring twice to the next, would expand to 2^40.
TEST(ReadDocumentValue, SharedObjectsThatWouldExpandBeyondBoundAreNoDocument) {
  // Forty levels stay well under kMaxDocumentDepth, so the nesting bound can't be what refuses
  // this list.
  constexpr std::size_t kLevels = 40;
  std::string bytes = "bplist00";
  std::vector<std::uint64_t> offsets;
  for (std::size_t i = 0; i < kLevels; ++i) {
    offsets.push_back(bytes.size());
    if (i + 1 == kLevels) {
      bytes.push_back(static_cast<char>(0xA0));
      continue;
    }
    bytes.push_back(static_cast<char>(0xA2));
    // Both references name the same next object, which doubles the number of expanded copies at
    // each level while the file grows by only three bytes.
    bytes.push_back(static_cast<char>(i + 1));
    bytes.push_back(static_cast<char>(i + 1));
  }
  const std::uint64_t table = bytes.size();
  // One byte per offset is enough: 8 marker bytes, 39 arrays of 3 bytes and a final one of 1 byte
  // put the table at 126. Raising kLevels much further would overflow these single-byte fields.
  for (auto offset : offsets) bytes.push_back(static_cast<char>(offset));
  std::string trailer(32, '\0');
  trailer[6] = 1;
  trailer[7] = 1;
  trailer[15] = static_cast<char>(kLevels);
  trailer[31] = static_cast<char>(table);
  EXPECT_FALSE(read_document_value(bytes + trailer).has_value());
}

}  // namespace
}  // namespace cv::store
