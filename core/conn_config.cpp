// SSL-mode names and spellings, socket-address text and the dial target.
#include "core/conn_config.hpp"

#include <arpa/inet.h>

#include <cstring>

namespace cv {

std::string_view ssl_mode_name(SslMode mode) {
  // The enumerator's number is the array index, so mode must be one of the five named values;
  // verify_ca is 3 and picks "verify-ca".
  return kSslModeNames[static_cast<std::size_t>(mode)];
}

std::optional<bool> tls_switch_value(std::string_view value) {
  std::string word(value);
  for (char& c : word) {
    // Folding by hand touches ASCII capitals alone, so the result does not depend on the locale
    // and bytes above 127 pass through unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  static constexpr std::string_view kOn[] = {"",       "1",       "yes",      "true",     "on",
                                             "strict", "require", "required", "mandatory"};
  static constexpr std::string_view kOff[] = {"0", "no", "off", "false", "disable", "disabled"};
  for (auto w : kOn) {
    if (w == word) return true;
  }
  for (auto w : kOff) {
    if (w == word) return false;
  }
  return std::nullopt;
}

std::optional<SslMode> parse_ssl_mode(std::string_view text) {
  std::string folded(text);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // With this step VERIFY_CA becomes "verify-ca", so the table needs no underscore spellings.
    if (c == '_') c = '-';
  }
  struct Spelling {
    std::string_view text;
    SslMode mode;
  };
  static constexpr Spelling kSpellings[] = {
      {"disable", SslMode::disable},
      {"disabled", SslMode::disable},
      {"false", SslMode::disable},
      {"allow", SslMode::prefer},
      {"prefer", SslMode::prefer},
      {"preferred", SslMode::prefer},
      {"require", SslMode::require},
      {"required", SslMode::require},
      {"true", SslMode::require},
      {"verify-ca", SslMode::verify_ca},
      {"verify-full", SslMode::verify_full},
      {"verify-identity", SslMode::verify_full},
  };
  for (const auto& s : kSpellings) {
    if (s.text == folded) return s.mode;
  }
  return std::nullopt;
}

std::optional<SocketAddress> SocketAddress::from_ip_text(std::string_view ip, std::uint16_t port) {
  // inet_pton needs a terminated string; an embedded NUL must not cut the text short.
  if (ip.find('\0') != std::string_view::npos) return std::nullopt;
  std::string text(ip);
  SocketAddress out;
  out.port = port;
  in_addr v4{};
  // inet_pton returns 1 when the whole text is a valid address. "::1" fails here and goes on to
  // the IPv6 attempt; "localhost" fails both.
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    out.family = Family::ipv4;
    // inet_pton already wrote network order, so the bytes are copied as they are. The other twelve
    // stay zero, which matters because the defaulted == compares all sixteen.
    std::memcpy(out.bytes.data(), &v4, 4);
    return out;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    out.family = Family::ipv6;
    std::memcpy(out.bytes.data(), &v6, 16);
    return out;
  }
  return std::nullopt;
}

std::string SocketAddress::ip_text() const {
  // INET6_ADDRSTRLEN also has room for the shorter IPv4 text and the closing NUL.
  char buf[INET6_ADDRSTRLEN] = {};
  if (family == Family::ipv4) {
    in_addr v4{};
    std::memcpy(&v4, bytes.data(), 4);
    inet_ntop(AF_INET, &v4, buf, sizeof buf);
  } else {
    in6_addr v6{};
    std::memcpy(&v6, bytes.data(), 16);
    inet_ntop(AF_INET6, &v6, buf, sizeof buf);
  }
  return buf;
}

DialTarget dial_host_port(const ConnectRequest& request) {
  // The tunnel's address and port are taken as a pair, never mixed with the configured ones.
  if (request.tunnel_addr) {
    return {request.tunnel_addr->ip_text(), request.tunnel_addr->port};
  }
  return {request.config.host, request.config.port};
}

}  // namespace cv
