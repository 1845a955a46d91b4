// Handshake requests byte for byte (the LOGIN7 case packed independently with
// Python's struct), framing at packet boundaries, and cut or lying input.
#include "engines/sqlserver/packets.hpp"

#include <gtest/gtest.h>

#include "engines/sqlserver/test_bytes.hpp"

namespace cv::sqlserver {
namespace {

using testing::hex;

// Input the reader must refuse, with the message it gives.
struct BadInput {
  Bytes bytes;
  const char* message;
};

TEST(Framing, MessagesAreCutIntoNumberedPacketsWithTheLastMarked) {
  struct Case {
    std::size_t payload;
    std::uint32_t packet_size;
    std::vector<std::size_t> bodies;
  };
  // A payload of 504 fills one packet of 512 exactly, with no empty packet after it, and 505
  // spills one byte into a second. For 70000 the size is lowered to 32767: two bodies of 32759
  // leave 4482.
  const Case cases[] = {
      {0, 4096, {0}},
      {10, 4096, {10}},
      {504, 512, {504}},
      {505, 512, {504, 1}},
      {1100, 512, {504, 504, 92}},
      {10, 100, {10}},  // outside the protocol's sizes the nearest one is used
      {70000, 65536, {32759, 32759, 4482}},
  };
  for (const auto& c : cases) {
    const Bytes payload(c.payload, 'x');
    const Bytes out = frame_message(PacketType::sql_batch, payload, c.packet_size);
    std::size_t at = 0;
    for (std::size_t i = 0; i < c.bodies.size(); ++i) {
      // Parsed with the largest size, so that only the framing is tested here. Each length leads
      // to the next header, and a wrong one would make the following checks fail.
      auto h = parse_packet_header(std::string_view(out).substr(at), kMaxPacketSize);
      ASSERT_TRUE(h) << h.error();
      EXPECT_EQ(h->type, 0x01);
      EXPECT_EQ(h->length, c.bodies[i] + kHeaderSize) << c.payload << " packet " << i;
      EXPECT_EQ(h->packet_id, i + 1);
      EXPECT_EQ(h->end_of_message(), i + 1 == c.bodies.size());
      at += h->length;
    }
    // Nothing may follow the packet marked as the last.
    EXPECT_EQ(at, out.size());
  }
}

TEST(Framing, PacketIdsWrapAfter255) {
  // Exactly 257 full packets of 512 bytes. The id is byte 6 of each header: the 256th packet has
  // id 0 and the 257th has id 1.
  const Bytes out = frame_message(PacketType::rpc, Bytes(504 * 257, 'x'), 512);
  EXPECT_EQ(static_cast<unsigned char>(out[255 * 512 + 6]), 0);
  EXPECT_EQ(static_cast<unsigned char>(out[256 * 512 + 6]), 1);
}

TEST(Framing, HeaderBytesAndBadLengths) {
  // The header alone is enough: the length of 28 includes a body that need not be there yet.
  auto h = parse_packet_header(hex("0401001c00350100"), 4096);
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, (PacketHeader{0x04, 0x01, 28, 0x35, 1}));

  // A header cut to 4 bytes, a length below the header's own 8, and 0x1101 = 4097, one more than
  // agreed.
  const BadInput bad[] = {
      {hex("04010010"), "The server sent a packet header of 4 bytes; 8 are needed."},
      {hex("0401000400000100"), "The server sent a packet of 4 bytes; the agreed packet size is 4096."},
      {hex("0401100100000100"), "The server sent a packet of 4097 bytes; the agreed packet size is 4096."},
  };
  for (const auto& b : bad) {
    auto r = parse_packet_header(b.bytes, 4096);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), b.message);
  }
}

TEST(Prelogin, RequestIsByteExactPerEncryptionLevel) {
  // The table is the same for all levels; only the one data byte at offset 0x20 changes.
  const Bytes table = hex("00001a000601002000010200210001030022000404002600" "01ff");
  EXPECT_EQ(build_prelogin(Encryption::off), table + hex("000000000000" "00" "00" "00000000" "00"));
  EXPECT_EQ(build_prelogin(Encryption::not_supported), table + hex("000000000000" "02" "00" "00000000" "00"));
  EXPECT_EQ(build_prelogin(Encryption::on), table + hex("000000000000" "01" "00" "00000000" "00"));
}

TEST(Prelogin, ReplyGivesTheLevelAndVersionOrAClearError) {
  // As SQL Server 2019 answers: version 15.0.2000, encryption ON, MARS off.
  const Bytes good = hex("00001a0006" "0100200001" "0200210001" "0300220000" "0400220001" "ff" "0f0007d00000" "01" "00" "00");
  auto r = parse_prelogin_reply(good);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->encryption, Encryption::on);
  // 0x0f is 15, then 0, then 0x07d0 = 2000. The last two of the six version bytes are not kept.
  EXPECT_EQ(r->version, 0x0f0007d0u);

  // The third input asks for one byte at offset 6 of a 6-byte answer. The fourth adds that byte,
  // so the range holds and the level 9 is refused instead.
  const BadInput bad[] = {
      {hex(""), "The server's PRELOGIN answer has no terminator."},
      {hex("000015"), "The server's PRELOGIN answer is cut short."},
      {hex("0100060001ff"), "The server's PRELOGIN option 1 runs past the answer."},
      {hex("0100060001ff09"), "The server's PRELOGIN answer has an unknown encryption level."},
      {hex("0000060006ff"), "The server's PRELOGIN option 0 runs past the answer."},
      {hex("ff"), "The server's PRELOGIN answer has no encryption level."},
  };
  for (const auto& b : bad) {
    auto e = parse_prelogin_reply(b.bytes);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), b.message);
  }
}

TEST(Login7, SqlLoginIsByteExactWithTheObfuscatedPassword) {
  // The accented character is two bytes in UTF-8 but one UTF-16 unit, so a password length counted
  // in bytes would be wrong. The empty language gives an entry of length 0.
  Login7 login{.host_name = "ws1", .user_name = "sa", .password = "p\xc3\xa9", .app_name = "Corvalith",
               .server_name = "db.local", .library_name = "cv", .language = "", .database = "app",
               .packet_size = 4096, .client_pid = 77};
  auto out = build_login7(login);
  ASSERT_TRUE(out) << out.error();
  // The first field is the total: 0x98 = 152, the 94 fixed bytes and 29 characters of two bytes
  // each. The password appears as a2a53ba5.
  EXPECT_EQ(*out, hex("980000000400007400100000000000004d00000000000000e003000000000000090400005e00030064000200680002006c"
                      "0009007e0008008e0000008e00020092000000920003000000000000009800000098000000980000000000000077007300"
                      "310073006100a2a53ba543006f007200760061006c00690074006800640062002e006c006f00630061006c006300760061"
                      "0070007000"));
}

TEST(Login7, RefusesTextItCannotSend) {
  Login7 login;
  // The byte 0xff cannot start a UTF-8 sequence.
  login.user_name = "\xff";
  EXPECT_EQ(build_login7(login).error(), "The text is not valid UTF-8.");
  // One character over the limit. The host name before it is empty and passes, so the error comes
  // from this field.
  login.user_name = std::string(129, 'u');
  EXPECT_EQ(build_login7(login).error(), "A login field is longer than 128 characters.");
}

TEST(Utf16, RoundTripsAndRefusesBrokenInput) {
  // One, two, three and four UTF-8 bytes; the last needs a surrogate pair in UTF-16.
  const std::pair<const char*, const char*> good[] = {
      {"", ""}, {"A", "4100"}, {"\xc3\xa9", "e900"}, {"\xe2\x82\xac", "ac20"}, {"\xf0\x9f\x98\x80", "3dd800de"}};
  for (const auto& [utf8, wide] : good) {
    EXPECT_EQ(utf16le_from_utf8(utf8).value(), hex(wide)) << wide;
    EXPECT_EQ(utf8_from_utf16le(hex(wide)).value(), utf8) << wide;
  }
  // Half a unit, a high surrogate at the end, one followed by "A", and a low surrogate with
  // nothing before it.
  const std::pair<const char*, const char*> bad_wide[] = {
      {"41", "The UTF-16 text has an odd number of bytes."},
      {"3dd8", "The UTF-16 text has an unpaired surrogate."},
      {"3dd84100", "The UTF-16 text has an unpaired surrogate."},
      {"00de", "The UTF-16 text has an unpaired surrogate."},
  };
  for (const auto& [wide, message] : bad_wide) EXPECT_EQ(utf8_from_utf16le(hex(wide)).error(), message) << wide;
  // In order: a sequence cut short, an overlong zero, the surrogate D800, 0x110000 just above the
  // last code point, and a continuation byte without a lead.
  for (const char* utf8 : {"\xc3", "\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\x80"}) {
    EXPECT_FALSE(utf16le_from_utf8(utf8)) << utf8;
  }
}

}  // namespace
}  // namespace cv::sqlserver
