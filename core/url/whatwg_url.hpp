// A URL parser that follows the WHATWG URL standard's basic URL parser for
// absolute URLs (no base URL, no setters). It covers the special schemes
// (http, https, ws, wss, ftp, file) with their host processing: domain to
// ASCII through libidn2, IPv4 in all its shorthand, hex and octal forms,
// IPv6, percent-decoded hosts, backslashes as slashes and default ports; and
// every other scheme with opaque hosts, IPv6 literals and ports.
//
// Components are kept as the standard's URL record keeps them: user name,
// password, path, query and fragment stay percent-encoded. Pure functions;
// any thread may call them.
//
// NOTE: domain to ASCII uses libidn2's UTS #46 non-transitional processing,
// which also applies IDNA2008's rules to labels that hold non-ASCII text: such
// a label is refused when it starts or ends with "-", has "--" in its third
// and fourth places, is longer than 63 bytes once encoded, or holds a code
// point that IDNA2008 disallows (emoji and other symbols, and ASCII
// punctuation such as "=", "'" or "+"). ASCII labels are treated exactly as
// the standard says.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cv::url {

// What the host of a URL is.
enum class HostKind : std::uint8_t {
  domain,  // special schemes: the ASCII form after domain to ASCII
  ipv4,    // special schemes: four dotted decimal numbers
  ipv6,    // any scheme; serialised in brackets
  opaque,  // other schemes: percent-encoded text, case kept
  empty,   // "" (file URLs, or other schemes written with "//" and no host)
};

struct Host {
  HostKind kind = HostKind::empty;
  // The serialised host: "example.com", "127.0.0.1", "[::1]", "".
  std::string text;

  bool operator==(const Host&) const = default;
};

// An absolute URL record.
struct Url {
  std::string scheme;  // ASCII lower case, without the ":"
  std::string username;
  std::string password;
  std::optional<Host> host;
  // Absent when the URL has none or it is the scheme's default port.
  std::optional<std::uint16_t> port;
  // The path: segments for a URL with a hierarchical path, or one opaque
  // text ("mailto:x" has the opaque path "x").
  std::vector<std::string> path_segments;
  std::optional<std::string> opaque_path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool is_special() const;
  // The serialised path: "/a/b", "" for no segments, or the opaque path.
  std::string path() const;
  // The host without the brackets of an IPv6 address; empty without a host.
  std::string hostname() const;
  // The whole URL serialised (the standard's href).
  std::string href() const;

  bool operator==(const Url&) const = default;
};

// Parses `input` as an absolute URL. None when the standard's parser returns
// failure: no scheme, a special URL without a host, a port above 65535, an
// invalid IPv4 or IPv6 address, a forbidden code point in a host, a domain
// that domain to ASCII refuses, and so on. Bytes of `input` that are not
// valid UTF-8 are read as U+FFFD.
std::optional<Url> parse(std::string_view input);

// Whether the (lower-case) scheme is one of the six special schemes.
bool is_special_scheme(std::string_view scheme);

// 80 for http and ws, 443 for https and wss, 21 for ftp; none otherwise.
std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace cv::url
