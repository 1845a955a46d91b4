// Request reading and reply pieces of browser mode's HTTP server.
#include "app/shell/serve_http.hpp"

#include <algorithm>
#include <charconv>

#include "core/url/percent.hpp"

namespace cv::app {
namespace {

// Percent-decoding; `plus_is_space` for query parameters. Nothing for an
// invalid escape or a NUL, which no name of ours holds.
std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = url::hex_digit_value(text[i + 1]);
      const int lo = url::hex_digit_value(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus_is_space) {
      c = ' ';
    }
    if (c == '\0') return std::nullopt;
    out += c;
  }
  return out;
}

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

const std::string* HttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return &value;
  }
  return nullptr;
}

std::optional<std::string> HttpRequest::param(std::string_view name) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view part = rest.substr(0, amp);
    const std::size_t eq = part.find('=');
    if (auto key = percent_decode(part.substr(0, eq), true); key && *key == name) {
      if (eq == std::string_view::npos) return std::string();
      return percent_decode(part.substr(eq + 1), true);
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

std::optional<std::string> HttpRequest::repeated_param() const {
  std::vector<std::string> seen;
  std::string_view rest = query;
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view part = rest.substr(0, amp);
    if (auto key = percent_decode(part.substr(0, part.find('=')), true)) {
      if (std::find(seen.begin(), seen.end(), *key) != seen.end()) return key;
      seen.push_back(std::move(*key));
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

bool HttpRequest::wants_close() const {
  const std::string* connection = header("connection");
  const std::string value = connection ? lower(*connection) : std::string();
  if (http10) return value.find("keep-alive") == std::string::npos;
  return value.find("close") != std::string::npos;
}

void RequestReader::reset() {
  request_ = HttpRequest{};
  phase_ = Phase::headers;
  started_ = false;
  remaining_ = 0;
  trailer_bytes_ = 0;
}

RequestReader::Status RequestReader::feed(std::string& in) {
  if (phase_ == Phase::headers) {
    // Blank lines before a request are allowed and skipped.
    std::size_t skip = 0;
    while (skip < in.size() && (in[skip] == '\r' || in[skip] == '\n')) ++skip;
    if (skip > 0) in.erase(0, skip);
    if (!in.empty()) started_ = true;
    const std::size_t end = in.find("\r\n\r\n");
    if (end == std::string::npos) {
      return in.size() > kMaxHeaderBytes ? Status::headers_too_large : Status::more;
    }
    if (end + 4 > kMaxHeaderBytes) return Status::headers_too_large;
    const Status parsed = parse_headers(std::string_view(in).substr(0, end + 2));
    in.erase(0, end + 4);
    return parsed;
  }
  if (phase_ == Phase::length_body) {
    const std::size_t take = std::min(remaining_, in.size());
    request_.body.append(in, 0, take);
    in.erase(0, take);
    remaining_ -= take;
    if (remaining_ > 0) return Status::more;
    phase_ = Phase::done;
    return Status::done;
  }
  if (phase_ == Phase::done) return Status::done;
  return read_chunked(in);
}

RequestReader::Status RequestReader::parse_headers(std::string_view head) {
  // Every line ends in CR LF; a bare CR or LF inside one is refused, so no
  // two readers of these bytes can disagree on where a header ends.
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    const std::size_t eol = head.find("\r\n");
    const std::string_view line = head.substr(0, eol);
    if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) return Status::bad;
    lines.push_back(line);
    head.remove_prefix(eol + 2);
  }
  if (lines.empty() || lines.size() - 1 > kMaxHeaders) return lines.empty() ? Status::bad : Status::headers_too_large;

  const std::string_view start = lines[0];
  const std::size_t sp1 = start.find(' ');
  const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : start.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || start.find(' ', sp2 + 1) != std::string_view::npos) return Status::bad;
  request_.method = std::string(start.substr(0, sp1));
  const std::string_view target = start.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = start.substr(sp2 + 1);
  if (request_.method.empty() || !std::all_of(request_.method.begin(), request_.method.end(), is_token_char)) {
    return Status::bad;
  }
  if (version == "HTTP/1.0") {
    request_.http10 = true;
  } else if (version != "HTTP/1.1") {
    return Status::bad;
  }
  if (target.empty() || target.front() != '/') return Status::bad;
  const std::size_t question = target.find('?');
  auto path = percent_decode(target.substr(0, question), false);
  if (!path) return Status::bad;
  request_.path = std::move(*path);
  if (question != std::string_view::npos) request_.query = std::string(target.substr(question + 1));

  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const std::size_t colon = line.find(':');
    // A line folded onto the previous one is an obsolete form we refuse.
    if (colon == 0 || colon == std::string_view::npos) return Status::bad;
    const std::string_view name = line.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(), is_token_char)) return Status::bad;
    request_.headers.emplace_back(lower(name), std::string(trim(line.substr(colon + 1))));
  }

  const std::string* length = nullptr;
  const std::string* encoding = nullptr;
  int hosts = 0;
  int origins = 0;
  for (const auto& [name, value] : request_.headers) {
    if (name == "host") ++hosts;
    if (name == "origin") ++origins;
    if (name == "content-length") {
      if (length && *length != value) return Status::bad;
      length = &value;
    }
    if (name == "transfer-encoding") {
      if (encoding) return Status::unsupported;
      encoding = &value;
    }
  }
  // A second Host or Origin could be read in place of the one checked.
  if (hosts != 1 || origins > 1) return Status::bad;
  // Both framings at once is how requests are smuggled past a reader.
  if (length && encoding) return Status::bad;
  if (encoding) {
    if (lower(*encoding) != "chunked") return Status::unsupported;
    phase_ = Phase::chunk_size;
    return Status::headers;
  }
  if (length) {
    std::size_t size = 0;
    const char* first = length->data();
    const char* last = first + length->size();
    auto [ptr, ec] = std::from_chars(first, last, size);
    if (ec == std::errc::result_out_of_range) return Status::too_large;
    if (length->empty() || ec != std::errc() || ptr != last) return Status::bad;
    if (size > max_body_) return Status::too_large;
    remaining_ = size;
    phase_ = size > 0 ? Phase::length_body : Phase::done;
    return Status::headers;
  }
  phase_ = Phase::done;
  return Status::headers;
}

RequestReader::Status RequestReader::read_chunked(std::string& in) {
  std::size_t at = 0;
  auto finish = [&](Status status) {
    in.erase(0, at);
    return status;
  };
  while (true) {
    switch (phase_) {
      case Phase::chunk_size: {
        const std::size_t eol = in.find("\r\n", at);
        if (eol == std::string::npos) return finish(in.size() - at > 1024 ? Status::bad : Status::more);
        std::string_view line = std::string_view(in).substr(at, eol - at);
        line = line.substr(0, line.find(';'));
        line = trim(line);
        if (line.empty() || line.size() > 16) return finish(line.empty() ? Status::bad : Status::too_large);
        std::size_t size = 0;
        for (char c : line) {
          const int digit = url::hex_digit_value(c);
          if (digit < 0) return finish(Status::bad);
          size = size * 16 + static_cast<std::size_t>(digit);
        }
        // Refused on the declared size, before its bytes are even sent.
        if (size > max_body_ - request_.body.size()) return finish(Status::too_large);
        at = eol + 2;
        remaining_ = size;
        phase_ = size == 0 ? Phase::trailers : Phase::chunk_data;
        break;
      }
      case Phase::chunk_data: {
        const std::size_t take = std::min(remaining_, in.size() - at);
        request_.body.append(in, at, take);
        at += take;
        remaining_ -= take;
        if (remaining_ > 0) return finish(Status::more);
        phase_ = Phase::chunk_end;
        break;
      }
      case Phase::chunk_end:
        if (in.size() - at < 2) return finish(Status::more);
        if (in.compare(at, 2, "\r\n") != 0) return finish(Status::bad);
        at += 2;
        phase_ = Phase::chunk_size;
        break;
      case Phase::trailers: {
        const std::size_t eol = in.find("\r\n", at);
        if (eol == std::string::npos) {
          return finish(trailer_bytes_ + (in.size() - at) > kMaxHeaderBytes ? Status::headers_too_large
                                                                            : Status::more);
        }
        trailer_bytes_ += eol - at + 2;
        if (trailer_bytes_ > kMaxHeaderBytes) return finish(Status::headers_too_large);
        const bool last = eol == at;
        at = eol + 2;
        if (last) {
          phase_ = Phase::done;
          return finish(Status::done);
        }
        break;
      }
      default:
        return finish(Status::done);
    }
  }
}

std::string same_origin_location(std::string_view path) {
  while (!path.empty() && (path.front() == '/' || path.front() == '\\')) path.remove_prefix(1);
  static constexpr std::string_view kPlain = "-._~!$&'()*+,;=:@/";
  std::string out = "/";
  for (char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        kPlain.find(c) != std::string_view::npos) {
      out += c;
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out;
}

std::string_view status_reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Content Too Large";
    case 415: return "Unsupported Media Type";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Unknown";
  }
}

}  // namespace cv::app
