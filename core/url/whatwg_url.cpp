// The basic URL parser's state machine, without a base URL or a state
// override, and the URL serialiser.
#include "core/url/whatwg_url.hpp"

#include <fmt/format.h>

#include "core/url/host.hpp"
#include "core/url/percent.hpp"

namespace cv::url {
namespace {

constexpr int kEof = -1;

bool is_ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// The percent-encode sets, from the smallest up; each holds the previous one.
enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo };

bool in_encode_set(unsigned char b, EncodeSet set) {
  if (b <= 0x1F || b >= 0x7F) return true;
  switch (set) {
    case EncodeSet::c0_control:
      return false;
    case EncodeSet::fragment:
      return b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
    case EncodeSet::query:
      return b == ' ' || b == '"' || b == '#' || b == '<' || b == '>';
    case EncodeSet::special_query:
      return in_encode_set(b, EncodeSet::query) || b == '\'';
    case EncodeSet::path:
      return in_encode_set(b, EncodeSet::query) || b == '?' || b == '`' || b == '{' || b == '}';
    case EncodeSet::userinfo:
      return in_encode_set(b, EncodeSet::path) || b == '/' || b == ':' || b == ';' || b == '=' ||
             b == '@' || (b >= '[' && b <= '^') || b == '|';
  }
  return true;
}

// Bytes of a UTF-8 code point are encoded one by one, which is what encoding
// the code point gives, since every set holds all non-ASCII code points.
void append_encoded(std::string& out, std::string_view bytes, EncodeSet set) {
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    if (in_encode_set(b, set)) {
      out += fmt::format("%{:02X}", b);
    } else {
      out += c;
    }
  }
}

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
  return is_windows_drive_letter(s) && s[1] == ':';
}

bool is_single_dot_segment(std::string_view s) { return s == "." || equals_ascii_nocase(s, "%2e"); }

bool is_double_dot_segment(std::string_view s) {
  return s == ".." || equals_ascii_nocase(s, ".%2e") || equals_ascii_nocase(s, "%2e.") ||
         equals_ascii_nocase(s, "%2e%2e");
}

bool is_c0_control_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

// Leading and trailing C0 controls and spaces go, and so do all tabs and
// newlines; invalid UTF-8 becomes U+FFFD.
std::string preprocess(std::string_view input) {
  while (!input.empty() && is_c0_control_or_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && is_c0_control_or_space(input.back())) input.remove_suffix(1);
  std::string cleaned;
  cleaned.reserve(input.size());
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
  }
  return utf8_with_replacement(cleaned);
}

enum class State {
  scheme_start,
  scheme,
  special_authority_slashes,
  special_authority_ignore_slashes,
  path_or_authority,
  authority,
  host,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment,
};

class Parser {
 public:
  explicit Parser(std::string input) : input_(std::move(input)) {}

  std::optional<Url> run() {
    const auto size = static_cast<std::ptrdiff_t>(input_.size());
    for (pointer_ = 0;; ++pointer_) {
      int c = pointer_ < size ? static_cast<unsigned char>(input_[pointer_]) : kEof;
      if (!step(c)) return std::nullopt;
      if (pointer_ >= size) break;
    }
    return std::move(url_);
  }

 private:
  // The code point `offset` places after the pointer, or kEof.
  int peek(std::ptrdiff_t offset) const {
    std::ptrdiff_t i = pointer_ + offset;
    if (i < 0 || i >= static_cast<std::ptrdiff_t>(input_.size())) return kEof;
    return static_cast<unsigned char>(input_[i]);
  }

  bool remaining_starts_with(char c) const { return peek(1) == c; }

  bool special() const { return is_special_scheme(url_.scheme); }

  void shorten_path() {
    auto& path = url_.path_segments;
    if (url_.scheme == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) {
      return;
    }
    if (!path.empty()) path.pop_back();
  }

  // Runs the current state on `c`; false means the parser returns failure.
  bool step(int c) {
    switch (state_) {
      case State::scheme_start:
        if (!is_ascii_alpha(c)) return false;  // no scheme, and there is no base URL
        buffer_ += ascii_lower(static_cast<char>(c));
        state_ = State::scheme;
        return true;

      case State::scheme:
        if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer_ += ascii_lower(static_cast<char>(c));
          return true;
        }
        if (c != ':') return false;
        url_.scheme = std::move(buffer_);
        buffer_.clear();
        if (url_.scheme == "file") {
          state_ = State::file;
        } else if (special()) {
          state_ = State::special_authority_slashes;
        } else if (remaining_starts_with('/')) {
          state_ = State::path_or_authority;
          ++pointer_;
        } else {
          url_.opaque_path = "";
          state_ = State::opaque_path;
        }
        return true;

      case State::special_authority_slashes:
        if (c == '/' && remaining_starts_with('/')) {
          ++pointer_;
        } else {
          --pointer_;
        }
        state_ = State::special_authority_ignore_slashes;
        return true;

      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state_ = State::authority;
          --pointer_;
        }
        return true;

      case State::path_or_authority:
        if (c == '/') {
          state_ = State::authority;
        } else {
          state_ = State::path;
          --pointer_;
        }
        return true;

      case State::authority:
        return authority(c);

      case State::host:
        return host(c);

      case State::port:
        return port(c);

      case State::file:
        url_.scheme = "file";
        url_.host = Host{HostKind::empty, ""};
        if (c == '/' || c == '\\') {
          state_ = State::file_slash;
        } else {
          state_ = State::path;
          --pointer_;
        }
        return true;

      case State::file_slash:
        if (c == '/' || c == '\\') {
          state_ = State::file_host;
        } else {
          state_ = State::path;
          --pointer_;
        }
        return true;

      case State::file_host:
        return file_host(c);

      case State::path_start:
        if (special()) {
          state_ = State::path;
          if (c != '/' && c != '\\') --pointer_;
        } else if (c == '?') {
          url_.query = "";
          state_ = State::query;
        } else if (c == '#') {
          url_.fragment = "";
          state_ = State::fragment;
        } else if (c != kEof) {
          state_ = State::path;
          if (c != '/') --pointer_;
        }
        return true;

      case State::path:
        path(c);
        return true;

      case State::opaque_path:
        if (c == '?') {
          url_.query = "";
          state_ = State::query;
        } else if (c == '#') {
          url_.fragment = "";
          state_ = State::fragment;
        } else if (c != kEof) {
          char byte = static_cast<char>(c);
          append_encoded(*url_.opaque_path, std::string_view(&byte, 1), EncodeSet::c0_control);
        }
        return true;

      case State::query:
        if (c == '#' || c == kEof) {
          if (!url_.query) url_.query = "";
          append_encoded(*url_.query, buffer_,
                         special() ? EncodeSet::special_query : EncodeSet::query);
          buffer_.clear();
          if (c == '#') {
            url_.fragment = "";
            state_ = State::fragment;
          }
        } else {
          buffer_ += static_cast<char>(c);
        }
        return true;

      case State::fragment:
        if (c != kEof) {
          char byte = static_cast<char>(c);
          append_encoded(*url_.fragment, std::string_view(&byte, 1), EncodeSet::fragment);
        }
        return true;
    }
    return false;
  }

  bool authority(int c) {
    if (c == '@') {
      // Every "@" but the last belongs to the user information.
      if (at_sign_seen_) buffer_.insert(0, "%40");
      at_sign_seen_ = true;
      for (char b : buffer_) {
        if (b == ':' && !password_token_seen_) {
          password_token_seen_ = true;
          continue;
        }
        append_encoded(password_token_seen_ ? url_.password : url_.username,
                       std::string_view(&b, 1), EncodeSet::userinfo);
      }
      buffer_.clear();
      return true;
    }
    if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
      if (at_sign_seen_ && buffer_.empty()) return false;
      pointer_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
      buffer_.clear();
      state_ = State::host;
      return true;
    }
    buffer_ += static_cast<char>(c);
    return true;
  }

  bool host(int c) {
    if (c == ':' && !inside_brackets_) {
      if (buffer_.empty()) return false;
      auto parsed = parse_host(buffer_, !special());
      if (!parsed) return false;
      url_.host = std::move(*parsed);
      buffer_.clear();
      state_ = State::port;
      return true;
    }
    if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
      --pointer_;
      if (special() && buffer_.empty()) return false;
      auto parsed = parse_host(buffer_, !special());
      if (!parsed) return false;
      url_.host = std::move(*parsed);
      buffer_.clear();
      state_ = State::path_start;
      return true;
    }
    if (c == '[') inside_brackets_ = true;
    if (c == ']') inside_brackets_ = false;
    buffer_ += static_cast<char>(c);
    return true;
  }

  bool port(int c) {
    if (is_ascii_digit(c)) {
      buffer_ += static_cast<char>(c);
      return true;
    }
    if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
      if (!buffer_.empty()) {
        std::uint32_t value = 0;
        for (char d : buffer_) {
          value = value * 10 + static_cast<std::uint32_t>(d - '0');
          if (value > 65535) return false;
        }
        auto port = static_cast<std::uint16_t>(value);
        if (default_port(url_.scheme) == port) {
          url_.port.reset();
        } else {
          url_.port = port;
        }
        buffer_.clear();
      }
      state_ = State::path_start;
      --pointer_;
      return true;
    }
    return false;
  }

  bool file_host(int c) {
    if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
      --pointer_;
      if (is_windows_drive_letter(buffer_)) {
        // "file://C:/x": the drive letter is the path's first segment; the
        // buffer carries over into the path state.
        state_ = State::path;
      } else if (buffer_.empty()) {
        url_.host = Host{HostKind::empty, ""};
        state_ = State::path_start;
      } else {
        auto parsed = parse_host(buffer_, false);
        if (!parsed) return false;
        if (parsed->text == "localhost") parsed = Host{HostKind::empty, ""};
        url_.host = std::move(*parsed);
        buffer_.clear();
        state_ = State::path_start;
      }
      return true;
    }
    buffer_ += static_cast<char>(c);
    return true;
  }

  void path(int c) {
    bool slash = c == '/' || (special() && c == '\\');
    if (c == kEof || slash || c == '?' || c == '#') {
      if (is_double_dot_segment(buffer_)) {
        shorten_path();
        if (!slash) url_.path_segments.emplace_back();
      } else if (is_single_dot_segment(buffer_)) {
        if (!slash) url_.path_segments.emplace_back();
      } else {
        if (url_.scheme == "file" && url_.path_segments.empty() &&
            is_windows_drive_letter(buffer_)) {
          buffer_[1] = ':';
        }
        url_.path_segments.push_back(buffer_);
      }
      buffer_.clear();
      if (c == '?') {
        url_.query = "";
        state_ = State::query;
      } else if (c == '#') {
        url_.fragment = "";
        state_ = State::fragment;
      }
      return;
    }
    char byte = static_cast<char>(c);
    append_encoded(buffer_, std::string_view(&byte, 1), EncodeSet::path);
  }

  std::string input_;
  std::ptrdiff_t pointer_ = 0;
  State state_ = State::scheme_start;
  std::string buffer_;
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
  Url url_;
};

}  // namespace

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool Url::is_special() const { return is_special_scheme(scheme); }

std::string Url::path() const {
  if (opaque_path) return *opaque_path;
  std::string out;
  for (const auto& segment : path_segments) {
    out += '/';
    out += segment;
  }
  return out;
}

std::string Url::hostname() const {
  if (!host) return "";
  if (host->kind == HostKind::ipv6) return host->text.substr(1, host->text.size() - 2);
  return host->text;
}

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += '@';
    }
    out += host->text;
    if (port) out += fmt::format(":{}", *port);
  } else if (!opaque_path && path_segments.size() > 1 && path_segments[0].empty()) {
    // Keeps "web+demo:/.//not-a-host/" from reading back with a host.
    out += "/.";
  }
  out += path();
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::optional<Url> parse(std::string_view input) { return Parser(preprocess(input)).run(); }

}  // namespace cv::url
