// TDS 7.4 packet framing and the two requests of the handshake, PRELOGIN and
// LOGIN7, built whole as bytes; the PRELOGIN answer decoded. No I/O: the
// connection reads a header and its body and hands them here.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace cv::sqlserver {

using Bytes = std::string;

// Little- and big-endian integers appended to a message.
inline void put_u8(Bytes& out, std::uint32_t v) { out.push_back(static_cast<char>(v & 0xff)); }
inline void put_be16(Bytes& out, std::uint32_t v) {
  put_u8(out, v >> 8);
  put_u8(out, v);
}
inline void put_le16(Bytes& out, std::uint32_t v) {
  put_u8(out, v);
  put_u8(out, v >> 8);
}
inline void put_le32(Bytes& out, std::uint32_t v) {
  put_le16(out, v);
  put_le16(out, v >> 16);
}
inline void put_le64(Bytes& out, std::uint64_t v) {
  put_le32(out, static_cast<std::uint32_t>(v));
  put_le32(out, static_cast<std::uint32_t>(v >> 32));
}

enum class PacketType : std::uint8_t {
  sql_batch = 0x01,
  rpc = 0x03,
  reply = 0x04,
  attention = 0x06,
  login7 = 0x10,
  prelogin = 0x12,
};

inline constexpr std::size_t kHeaderSize = 8;
inline constexpr std::uint8_t kStatusEndOfMessage = 0x01;
inline constexpr std::uint32_t kDefaultPacketSize = 4096;
// The smallest and largest packet sizes a server may agree to.
inline constexpr std::uint32_t kMinPacketSize = 512;
inline constexpr std::uint32_t kMaxPacketSize = 32767;

struct PacketHeader {
  std::uint8_t type = 0;
  std::uint8_t status = 0;
  std::uint16_t length = 0;  // header included
  std::uint16_t spid = 0;
  std::uint8_t packet_id = 0;
  bool end_of_message() const { return (status & kStatusEndOfMessage) != 0; }
  bool operator==(const PacketHeader&) const = default;
};

// Reads the 8-byte header; a length shorter than the header or longer than
// the agreed packet size is refused, since what follows cannot be framed.
std::expected<PacketHeader, std::string> parse_packet_header(std::string_view bytes, std::uint32_t packet_size);

// Cuts one message into packets of at most `packet_size` bytes each, ids
// counting from 1 and wrapping at 256, the last one marked end of message.
Bytes frame_message(PacketType type, std::string_view payload, std::uint32_t packet_size);

enum class Encryption : std::uint8_t { off = 0x00, on = 0x01, not_supported = 0x02, required = 0x03 };

// The PRELOGIN payload: version, encryption, instance (empty), thread id and
// MARS off, then the terminator.
Bytes build_prelogin(Encryption encryption);

struct PreloginReply {
  Encryption encryption = Encryption::not_supported;
  std::uint32_t version = 0;  // major.minor.build as 8.8.16 bits
  bool operator==(const PreloginReply&) const = default;
};
std::expected<PreloginReply, std::string> parse_prelogin_reply(std::string_view payload);

struct Login7 {
  std::string host_name;    // the client machine
  std::string user_name;
  std::string password;
  std::string app_name;
  std::string server_name;  // the configured host
  std::string library_name;
  std::string language;
  std::string database;
  std::uint32_t packet_size = kDefaultPacketSize;
  std::uint32_t client_pid = 0;
};

// The LOGIN7 payload for a SQL login at TDS 7.4, the password obfuscated as
// the protocol asks (nibbles swapped, then XOR 0xA5 per byte).
std::expected<Bytes, std::string> build_login7(const Login7& login);

// UTF-8 to UTF-16LE and back; invalid input is refused, never guessed.
std::expected<Bytes, std::string> utf16le_from_utf8(std::string_view text);
std::expected<std::string, std::string> utf8_from_utf16le(std::string_view bytes);

}  // namespace cv::sqlserver
