// The HTTP/1.1 pieces of browser mode's server: a request read piece by piece
// as bytes arrive, within fixed bounds, and the replies written back.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cv::app {

struct HttpRequest {
  std::string method;
  std::string path;   // percent-decoded
  std::string query;  // raw, without the "?"
  // Names in lower case, in arrival order.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool http10 = false;

  // The first header of that (lower-case) name.
  const std::string* header(std::string_view name) const;
  // The decoded value of the first query parameter of that name.
  std::optional<std::string> param(std::string_view name) const;
  // The decoded name of the first query parameter given a second time.
  std::optional<std::string> repeated_param() const;
  // The client asked to close the connection after this request.
  bool wants_close() const;
};

// Reads one request at a time from the bytes of a connection. The headers
// come first and alone, so the caller can refuse a request before any of its
// body is read; bodies are capped whatever their transfer encoding.
class RequestReader {
 public:
  enum class Status {
    more,            // consumed what there was; feed more
    headers,         // the headers are in; feed again for the body
    done,            // the whole request is in
    bad,             // malformed: answer 400 and close
    too_large,       // the body passes the cap: 413 and close
    headers_too_large,  // 431 and close
    unsupported,     // a transfer encoding other than chunked: 501 and close
  };

  static constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
  static constexpr std::size_t kMaxHeaders = 100;

  explicit RequestReader(std::size_t max_body) : max_body_(max_body) {}

  // Takes the bytes it uses out of the front of `in`; bytes of a following
  // request stay there.
  Status feed(std::string& in);
  HttpRequest& request() { return request_; }
  // Ready for the next request of the connection.
  void reset();
  // Some byte of the current request has arrived.
  bool started() const { return started_; }

 private:
  enum class Phase { headers, length_body, chunk_size, chunk_data, chunk_end, trailers, done };

  Status parse_headers(std::string_view head);
  Status read_chunked(std::string& in);

  const std::size_t max_body_;
  HttpRequest request_;
  Phase phase_ = Phase::headers;
  bool started_ = false;
  std::size_t remaining_ = 0;  // bytes of the body (or of the chunk) still due
  std::size_t trailer_bytes_ = 0;
};

// A "Location" that can only name a path on this origin: leading slashes and
// backslashes collapse to one slash ("//evil.example/" would be another
// host), and whatever is not plainly a path character is percent-encoded.
std::string same_origin_location(std::string_view path);

// "Not Found" for 404 and so on.
std::string_view status_reason(int status);

}  // namespace cv::app
