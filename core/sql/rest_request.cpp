// Reading console-form REST requests.
#include "core/sql/rest_request.hpp"

#include <array>
#include <cstdint>

#include "core/text.hpp"
#include "core/url/percent.hpp"

namespace cv {

namespace {

// The words of a request line: runs of characters between spaces and tabs.
// Any other blank inside the path stays in the path and is refused there.
std::vector<std::string_view> request_words(std::string_view line) {
  constexpr std::string_view kSeparators = " \t";
  std::vector<std::string_view> words;
  line = sql_text::trim_spaces(line);
  // Starting at a non-separator and skipping whole runs after each word means no empty word is
  // ever stored. The words are views into the caller's text and live only as long as it does.
  std::size_t pos = line.find_first_not_of(kSeparators);
  while (pos != std::string_view::npos) {
    std::size_t end = line.find_first_of(kSeparators, pos);
    if (end == std::string_view::npos) end = line.size();
    words.push_back(line.substr(pos, end - pos));
    pos = line.find_first_not_of(kSeparators, end);
  }
  return words;
}

bool is_request_method(std::string_view word) {
  static constexpr std::array<std::string_view, 6> kMethods = {"GET",  "PUT",   "POST",
                                                               "HEAD", "PATCH", "DELETE"};
  for (std::string_view method : kMethods) {
    if (sql_text::iequals(word, method)) return true;
  }
  return false;
}

// Leading blanks are skipped first, so an indented comment counts; a "#" or "//" later in the line
// does not.
bool is_comment_line(std::string_view line) {
  const std::string_view rest = line.substr(sql_text::skip_spaces(line, 0));
  return rest.starts_with("//") || rest.starts_with("#");
}

std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // A final line break adds no empty last line: "a\n" gives one line, while "a\n\nb" gives three.
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// The code point at `pos` of valid UTF-8 and its length; a stray byte counts
// as itself.
std::pair<std::uint32_t, std::size_t> code_point_at(std::string_view text, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  // The lead byte alone gives the length. A continuation byte (0x80 to 0xBF) in this place is a
  // stray one and gets length 1.
  std::size_t len = b0 < 0x80 ? 1 : b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 1;
  // A sequence cut off by the end of the text is read as a single byte, so the loop below cannot
  // run past the end.
  if (pos + len > text.size()) len = 1;
  if (len == 1) return {b0, 1};
  // Keeps the payload bits of the lead byte. For C2 A0 the length is 2 and the mask 0xFF >> 3 =
  // 0x1F, so C2 gives 2, and (2 << 6) | 0x20 is U+00A0, the no-break space.
  std::uint32_t cp = b0 & (0xFF >> (len + 1));
  for (std::size_t i = 1; i < len; ++i)
    cp = (cp << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
  return {cp, len};
}

bool path_allowed(std::string_view path) {
  // Two dots are refused anywhere, even inside a longer name such as "a..b".
  if (path.find("..") != std::string_view::npos) return false;
  for (std::size_t pos = 0; pos < path.size();) {
    const auto [cp, len] = code_point_at(path, pos);
    // Refuses the C0 controls, delete, the C1 controls and Unicode spaces. Testing code points
    // rather than bytes lets other non-ASCII letters through even when one of their bytes lies
    // between 0x80 and 0x9F.
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || sql_text::is_unicode_space(cp)) return false;
    pos += len;
  }
  return true;
}

}  // namespace

bool is_rest_request_line(std::string_view line) {
  const std::vector<std::string_view> words = request_words(line);
  return words.size() >= 2 && is_request_method(words[0]);
}

Result<RestRequest> parse_rest_request(std::string_view text) {
  const std::vector<std::string_view> lines = text_lines(text);
  std::size_t index = 0;
  while (index < lines.size() &&
         (sql_text::trim_spaces(lines[index]).empty() || is_comment_line(lines[index]))) {
    ++index;
  }
  // When every line was blank or a comment, the empty view fails the next check and gives the same
  // message as a bad first line.
  const std::string_view request_line = index < lines.size() ? lines[index] : std::string_view{};
  if (!is_rest_request_line(request_line)) {
    return std::unexpected(AppError::invalid_input(
        "Start the request with a method and a path, e.g. GET /orders/_search."));
  }
  const std::vector<std::string_view> words = request_words(request_line);
  // The check above guarantees at least two words, so words[0] and words[1] exist from here on.
  if (words.size() > 2) {
    return std::unexpected(
        AppError::invalid_input("Put the request body on the lines after the method and path."));
  }
  RestRequest request;
  request.method = sql_text::ascii_upper(words[0]);
  request.path = words[1].starts_with('/') ? std::string(words[1]) : "/" + std::string(words[1]);
  if (!path_allowed(request.path)) {
    return std::unexpected(
        AppError::invalid_input("The path contains characters that are not allowed."));
  }
  std::string body;
  bool first = true;
  for (std::size_t i = index + 1; i < lines.size(); ++i) {
    if (is_comment_line(lines[i])) continue;
    // The break goes before every kept line but the first, so a dropped comment line leaves no
    // blank line behind.
    if (!first) body += '\n';
    first = false;
    body += lines[i];
  }
  request.body = std::string(sql_text::trim_spaces(body));
  return request;
}

std::vector<std::string> request_path_segments(const RestRequest& request) {
  std::string_view path = request.path;
  // The client never sends a fragment; the server routes what comes before
  // the query string.
  path = path.substr(0, path.find_first_of("?#"));
  std::vector<std::string> segments;
  std::size_t start = 0;
  // A start equal to the size is still allowed and ends the loop one step later. In "/a//b/" the
  // slashes at 0, 2, 3 and 5 give "a" and "b"; the empty pieces fail the length test below.
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    // The server splits at "/" first and then decodes each segment, so an
    // encoded "/" stays inside its segment.
    if (slash > start) segments.push_back(url::percent_decode(path.substr(start, slash - start)));
    start = slash + 1;
  }
  return segments;
}

}  // namespace cv
