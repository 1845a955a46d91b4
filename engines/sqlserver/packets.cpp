/*
 * Converts between plain values and the bytes of TDS packets, and builds and reads the handshake
 * messages. build_prelogin and build_login7 give bare payloads; frame_message cuts a payload into
 * packets and adds the headers that parse_packet_header reads on the way back. LOGIN7 text passes
 * through utf16le_from_utf8, whose error is handed on unchanged. Nothing is shared between calls,
 * and bad input comes back as a message for the user. Packet headers and the PRELOGIN table are
 * big-endian, LOGIN7 is little-endian.
 */
#include "engines/sqlserver/packets.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace cv::sqlserver {
namespace {

// The cast prevents sign extension: where char is signed, a byte 0xff would become 0xffffffff and
// never equal the PRELOGIN terminator. There is no bounds check, so callers test the size first.
std::uint32_t byte_at(std::string_view b, std::size_t i) { return static_cast<unsigned char>(b[i]); }
std::uint32_t be16_at(std::string_view b, std::size_t i) { return (byte_at(b, i) << 8) | byte_at(b, i + 1); }

inline constexpr std::uint32_t kTdsVersion74 = 0x74000004;
// Where the variable data starts: 36 bytes of fixed fields, nine table entries of 4, the 6-byte
// client id, three empty entries of 4 and a 4-byte length make 94.
inline constexpr std::size_t kLogin7FixedSize = 94;

}  // namespace

std::expected<PacketHeader, std::string> parse_packet_header(std::string_view bytes, std::uint32_t packet_size) {
  if (bytes.size() < kHeaderSize) {
    return std::unexpected(fmt::format("The server sent a packet header of {} bytes; 8 are needed.", bytes.size()));
  }
  PacketHeader h;
  h.type = static_cast<std::uint8_t>(byte_at(bytes, 0));
  h.status = static_cast<std::uint8_t>(byte_at(bytes, 1));
  h.length = static_cast<std::uint16_t>(be16_at(bytes, 2));
  h.spid = static_cast<std::uint16_t>(be16_at(bytes, 4));
  h.packet_id = static_cast<std::uint8_t>(byte_at(bytes, 6));
  // A length of exactly 8 is a packet with an empty body and is accepted, as is one equal to the
  // packet size.
  if (h.length < kHeaderSize || h.length > packet_size) {
    return std::unexpected(
        fmt::format("The server sent a packet of {} bytes; the agreed packet size is {}.", h.length, packet_size));
  }
  return h;
}

Bytes frame_message(PacketType type, std::string_view payload, std::uint32_t packet_size) {
  // Sizes outside the limits are moved to the nearest one: 100 becomes 512, which leaves 504 bytes
  // for the body.
  const std::size_t room = std::clamp(packet_size, kMinPacketSize, kMaxPacketSize) - kHeaderSize;
  Bytes out;
  std::size_t at = 0;
  std::uint32_t id = 1;
  // The body runs at least once, so an empty payload still gives one packet, header only and
  // marked as the last.
  do {
    const std::size_t n = std::min(room, payload.size() - at);
    const bool last = at + n == payload.size();
    put_u8(out, static_cast<std::uint32_t>(type));
    put_u8(out, last ? kStatusEndOfMessage : 0);
    put_be16(out, static_cast<std::uint32_t>(n + kHeaderSize));
    put_be16(out, 0);
    put_u8(out, id);
    put_u8(out, 0);
    out.append(payload.substr(at, n));
    at += n;
    // After 255 comes 0, not 1; only the first packet of a message is sure to start at 1.
    id = (id + 1) & 0xff;
  } while (at < payload.size());
  return out;
}

Bytes build_prelogin(Encryption encryption) {
  // Option table (token, offset, length; big-endian), then the data.
  struct Option {
    std::uint8_t token;
    Bytes data;
  };
  // The version bytes need their explicit length, since a literal of zero bytes would otherwise
  // end at once and give an empty string.
  const Option options[] = {
      {0x00, Bytes("\x00\x00\x00\x00\x00\x00", 6)},
      {0x01, Bytes(1, static_cast<char>(encryption))},
      {0x02, Bytes(1, '\0')},
      {0x03, Bytes(4, '\0')},
      {0x04, Bytes(1, '\0')},
  };
  Bytes table, data;
  // Offsets count from the start of the payload: five entries of 5 bytes and the terminator put
  // the first data at 26, and the 6 version bytes put the encryption level at 32.
  std::size_t offset = std::size(options) * 5 + 1;
  for (const auto& o : options) {
    put_u8(table, o.token);
    put_be16(table, static_cast<std::uint32_t>(offset + data.size()));
    put_be16(table, static_cast<std::uint32_t>(o.data.size()));
    data += o.data;
  }
  put_u8(table, 0xff);
  return table + data;
}

std::expected<PreloginReply, std::string> parse_prelogin_reply(std::string_view payload) {
  PreloginReply reply;
  bool saw_encryption = false;
  for (std::size_t at = 0;; at += 5) {
    // The terminator is a single byte, so one byte is enough here; the full 5 are required only
    // once the token turns out to be an option.
    if (at >= payload.size()) return std::unexpected(std::string("The server's PRELOGIN answer has no terminator."));
    const auto token = byte_at(payload, at);
    if (token == 0xff) break;
    if (at + 5 > payload.size()) return std::unexpected(std::string("The server's PRELOGIN answer is cut short."));
    const std::size_t off = be16_at(payload, at + 1), len = be16_at(payload, at + 3);
    // Both values are 16-bit numbers held in size_t, so the sum cannot wrap. Options that are not
    // used further are checked as well.
    if (off + len > payload.size()) {
      return std::unexpected(fmt::format("The server's PRELOGIN option {} runs past the answer.", token));
    }
    const auto value = payload.substr(off, len);
    if (token == 0x00 && len >= 4) {
      reply.version = (byte_at(value, 0) << 24) | (byte_at(value, 1) << 16) | be16_at(value, 2);
    } else if (token == 0x01) {
      if (len != 1 || byte_at(value, 0) > 3) {
        return std::unexpected(std::string("The server's PRELOGIN answer has an unknown encryption level."));
      }
      reply.encryption = static_cast<Encryption>(byte_at(value, 0));
      saw_encryption = true;
    }
  }
  // Without this check the default, not_supported, would pass for an answer the server never gave.
  if (!saw_encryption) return std::unexpected(std::string("The server's PRELOGIN answer has no encryption level."));
  return reply;
}

std::expected<Bytes, std::string> utf16le_from_utf8(std::string_view text) {
  Bytes out;
  // Twice the input is the upper bound, reached by ASCII; longer sequences need the same number of
  // bytes or fewer.
  out.reserve(text.size() * 2);
  for (std::size_t i = 0; i < text.size();) {
    const auto c = byte_at(text, i);
    std::uint32_t cp = 0;
    std::size_t n = 0;
    // The lead byte gives the sequence length n and the top bits of the code point; each following
    // byte adds six more.
    if (c < 0x80) cp = c, n = 1;
    else if ((c & 0xe0) == 0xc0) cp = c & 0x1f, n = 2;
    else if ((c & 0xf0) == 0xe0) cp = c & 0x0f, n = 3;
    else if ((c & 0xf8) == 0xf0) cp = c & 0x07, n = 4;
    else return std::unexpected(std::string("The text is not valid UTF-8."));
    if (i + n > text.size()) return std::unexpected(std::string("The text is not valid UTF-8."));
    for (std::size_t k = 1; k < n; ++k) {
      const auto cc = byte_at(text, i + k);
      if ((cc & 0xc0) != 0x80) return std::unexpected(std::string("The text is not valid UTF-8."));
      cp = (cp << 6) | (cc & 0x3f);
    }
    // The smallest code point for each length, indexed by n, refuses overlong forms: C0 80 decodes
    // to 0, below the 0x80 that two bytes require.
    static constexpr std::uint32_t kMinForLength[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMinForLength[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
      return std::unexpected(std::string("The text is not valid UTF-8."));
    }
    if (cp >= 0x10000) {
      // U+1F600 becomes 0xF600, whose top ten bits 0x3D give D83D and whose low ten bits 0x200
      // give DE00.
      cp -= 0x10000;
      put_le16(out, 0xd800 + (cp >> 10));
      put_le16(out, 0xdc00 + (cp & 0x3ff));
    } else {
      put_le16(out, cp);
    }
    i += n;
  }
  return out;
}

std::expected<std::string, std::string> utf8_from_utf16le(std::string_view bytes) {
  if (bytes.size() % 2 != 0) return std::unexpected(std::string("The UTF-16 text has an odd number of bytes."));
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    std::uint32_t cp = byte_at(bytes, i) | (byte_at(bytes, i + 1) << 8);
    // A low surrogate is valid only after a high one, and that pair is consumed below, so meeting
    // one here means it stands alone.
    if (cp >= 0xdc00 && cp <= 0xdfff) return std::unexpected(std::string("The UTF-16 text has an unpaired surrogate."));
    if (cp >= 0xd800 && cp <= 0xdbff) {
      if (i + 3 >= bytes.size()) return std::unexpected(std::string("The UTF-16 text has an unpaired surrogate."));
      const std::uint32_t lo = byte_at(bytes, i + 2) | (byte_at(bytes, i + 3) << 8);
      if (lo < 0xdc00 || lo > 0xdfff) return std::unexpected(std::string("The UTF-16 text has an unpaired surrogate."));
      cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
      // The second half of the pair is skipped here in addition to the loop's own step, 4 bytes in
      // all.
      i += 2;
    }
    if (cp < 0x80) {
      put_u8(out, cp);
    } else if (cp < 0x800) {
      put_u8(out, 0xc0 | (cp >> 6));
      put_u8(out, 0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
      put_u8(out, 0xe0 | (cp >> 12));
      put_u8(out, 0x80 | ((cp >> 6) & 0x3f));
      put_u8(out, 0x80 | (cp & 0x3f));
    } else {
      put_u8(out, 0xf0 | (cp >> 18));
      put_u8(out, 0x80 | ((cp >> 12) & 0x3f));
      put_u8(out, 0x80 | ((cp >> 6) & 0x3f));
      put_u8(out, 0x80 | (cp & 0x3f));
    }
  }
  return out;
}

std::expected<Bytes, std::string> build_login7(const Login7& login) {
  // Variable fields in the order of the offset table; the fifth slot after
  // the server name is the unused extension.
  const std::string_view fields[] = {login.host_name, login.user_name, login.password,     login.app_name,
                                     login.server_name, {},            login.library_name, login.language,
                                     login.database};
  Bytes table, data;
  for (std::size_t i = 0; i < std::size(fields); ++i) {
    auto wide = utf16le_from_utf8(fields[i]);
    if (!wide) return std::unexpected(wide.error());
    // The limit counts UTF-16 units, so a character outside the basic plane uses two of the 128.
    if (wide->size() / 2 > 128) return std::unexpected(std::string("A login field is longer than 128 characters."));
    // Index 2 is the password in `fields`; reordering that list would send it unchanged and alter
    // another field instead.
    if (i == 2) {
      for (auto& ch : *wide) {
        const auto b = static_cast<unsigned char>(ch);
        // Works on the UTF-16 bytes, zeros included: "p" is 70 00, which becomes A2 A5.
        ch = static_cast<char>((((b << 4) | (b >> 4)) & 0xff) ^ 0xa5);
      }
    }
    // Offsets are in bytes from the start of the message, lengths in UTF-16 units. An empty field
    // gets the current offset and length 0.
    put_le16(table, static_cast<std::uint32_t>(kLogin7FixedSize + data.size()));
    put_le16(table, static_cast<std::uint32_t>(wide->size() / 2));
    data += *wide;
  }
  Bytes out;
  put_le32(out, static_cast<std::uint32_t>(kLogin7FixedSize + data.size()));
  put_le32(out, kTdsVersion74);
  put_le32(out, login.packet_size);
  put_le32(out, 0);                  // client program version
  put_le32(out, login.client_pid);
  put_le32(out, 0);                  // connection id
  put_u8(out, 0xe0);                 // USE_DB, INIT_DB_FATAL, SET_LANG
  put_u8(out, 0x03);                 // INIT_LANG_FATAL, ODBC
  put_u8(out, 0x00);                 // SQL type default
  put_u8(out, 0x00);
  put_le32(out, 0);                  // client time zone
  put_le32(out, 0x0409);             // client LCID
  out += table;
  out.append(6, '\0');               // client id
  // The unused entries point just past the data with length 0, so their offsets stay inside the
  // message's bounds.
  const auto empty_at = static_cast<std::uint32_t>(kLogin7FixedSize + data.size());
  for (int i = 0; i < 3; ++i) {      // SSPI, attach file, change password: none
    put_le16(out, empty_at);
    put_le16(out, 0);
  }
  put_le32(out, 0);                  // long SSPI length
  // The data must follow exactly 94 bytes of fixed part; a field added or dropped above would
  // shift every offset in the table.
  out += data;
  return out;
}

}  // namespace cv::sqlserver
