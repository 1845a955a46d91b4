#include "core/http/client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <memory>

namespace cv::http {

namespace {

// libcurl's process-wide setup runs once, before the first handle.
void global_init_once() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim_crlf_space(std::string_view text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ' ||
                           text.back() == '\t')) {
    text.remove_suffix(1);
  }
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  return text;
}

std::unexpected<Failure> fail(FailureKind kind, std::string text, bool headers_arrived = false) {
  return std::unexpected(Failure{kind, std::move(text), headers_arrived, std::nullopt});
}

// A PEM file of a few MB at most; none when it cannot be read.
std::optional<std::string> read_small_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  char buffer[65536];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    text.append(buffer, static_cast<std::size_t>(in.gcount()));
    if (text.size() > 16u * 1024u * 1024u) return std::nullopt;
  }
  if (in.bad()) return std::nullopt;
  return text;
}

struct CurlSlist {
  curl_slist* list = nullptr;
  ~CurlSlist() { curl_slist_free_all(list); }
};

}  // namespace

// Owns the handles of one call; the cancel signal points at its multi
// handle while the call waits.
class Transfer {
 public:
  Transfer(const Request& request, Cancel* cancel) : request_(request), cancel_(cancel) {}
  ~Transfer() {
    if (cancel_) cancel_->detach();
    if (multi_ && easy_) curl_multi_remove_handle(multi_, easy_);
    if (easy_) curl_easy_cleanup(easy_);
    if (multi_) curl_multi_cleanup(multi_);
  }

  std::expected<Reply, Failure> run();

 private:
  static size_t on_body(char* data, size_t size, size_t count, void* self);
  static size_t on_header(char* data, size_t size, size_t count, void* self);

  const Request& request_;
  Cancel* cancel_;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  Reply reply_;
  bool too_large_ = false;
  bool headers_done_ = false;
  char error_[CURL_ERROR_SIZE] = {};
  std::string ca_bundle_;  // the roots handed to libcurl, alive for the call
};

size_t Transfer::on_body(char* data, size_t size, size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  const size_t n = size * count;
  if (t->reply_.body.size() + n > t->request_.reply_cap) {
    t->too_large_ = true;
    return 0;  // stops the transfer
  }
  if (t->reply_.body.empty()) {
    // An announced length within the cap is held at once, so a large body
    // does not pass through copies of half its size on the way.
    curl_off_t length = -1;
    if (curl_easy_getinfo(t->easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length > 0 && static_cast<std::uint64_t>(length) <= t->request_.reply_cap) {
      t->reply_.body.reserve(static_cast<std::size_t>(length));
    }
  }
  t->reply_.body.append(data, n);
  return n;
}

size_t Transfer::on_header(char* data, size_t size, size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new status line (an interim 1xx reply came first) starts over.
    t->reply_.headers.clear();
    t->headers_done_ = false;
    return n;
  }
  if (trim_crlf_space(line).empty()) {
    t->headers_done_ = true;
    return n;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->reply_.headers.push_back(
        {lower_ascii(line.substr(0, colon)), std::string(trim_crlf_space(line.substr(colon + 1)))});
  }
  return n;
}

std::expected<Reply, Failure> Transfer::run() {
  for (const Header& h : request_.headers) {
    if (!header_value_sendable(h.value) || !header_value_sendable(h.name) ||
        h.name.find(':') != std::string::npos) {
      return std::unexpected(Failure{FailureKind::bad_header,
                                     "the header " + h.name + " holds a character that cannot be sent",
                                     false, h.name});
    }
  }
  const bool http = request_.url.starts_with("http://") || request_.url.starts_with("https://");
  if (!http) {
    return fail(FailureKind::bad_url, "only http and https addresses are used");
  }
  global_init_once();
  easy_ = curl_easy_init();
  multi_ = curl_multi_init();
  if (!easy_ || !multi_) {
    return fail(FailureKind::transport, "cannot set up the HTTP client");
  }
  CurlSlist headers;
  for (const Header& h : request_.headers) {
    // "Name;" sends a header with an empty value; "Name:" would drop it.
    const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    headers.list = curl_slist_append(headers.list, line.c_str());
  }
  // libcurl adds "Expect: 100-continue" to large bodies; no server here needs it.
  headers.list = curl_slist_append(headers.list, "Expect:");

  curl_easy_setopt(easy_, CURLOPT_URL, request_.url.c_str());
  curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  // 0 is libcurl's "no limit".
  curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(request_.deadline.count()));
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_);
  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
  // Loopback never goes through a proxy from the environment.
  curl_easy_setopt(easy_, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  curl_blob ca_blob{};
  if (!request_.ca_file.empty()) {
    // CAINFO alone would replace the system's roots; the blob carries both.
    std::optional<std::string> extra = read_small_file(request_.ca_file);
    if (!extra) return fail(FailureKind::transport, "cannot read the CA file " + request_.ca_file);
    char* default_bundle = nullptr;
    curl_easy_getinfo(easy_, CURLINFO_CAINFO, &default_bundle);
    if (default_bundle) ca_bundle_ = read_small_file(default_bundle).value_or("");
    if (!ca_bundle_.empty() && ca_bundle_.back() != '\n') ca_bundle_ += '\n';
    ca_bundle_ += *extra;
    ca_blob = {ca_bundle_.data(), ca_bundle_.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(easy_, CURLOPT_CAINFO_BLOB, &ca_blob);
  }
  curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, request_.verify_peer ? 1L : 0L);
  curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, request_.verify_host ? 2L : 0L);
  curl_blob identity{};
  if (!request_.client_identity_pem.empty()) {
    identity = {const_cast<char*>(request_.client_identity_pem.data()),
                request_.client_identity_pem.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(easy_, CURLOPT_SSLCERT_BLOB, &identity);
    curl_easy_setopt(easy_, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(easy_, CURLOPT_SSLKEY_BLOB, &identity);
    curl_easy_setopt(easy_, CURLOPT_SSLKEYTYPE, "PEM");
  }
  CurlSlist connect_to;
  if (!request_.connect_to.empty()) {
    connect_to.list = curl_slist_append(nullptr, request_.connect_to.c_str());
    curl_easy_setopt(easy_, CURLOPT_CONNECT_TO, connect_to.list);
  }
  if (request_.connect_timeout.count() > 0) {
    curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(request_.connect_timeout.count()));
  }
  if (request_.keepalive_secs > 0) {
    curl_easy_setopt(easy_, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy_, CURLOPT_TCP_KEEPIDLE, request_.keepalive_secs);
    curl_easy_setopt(easy_, CURLOPT_TCP_KEEPINTVL, request_.keepalive_secs);
  }
  if (request_.method == "GET") {
    curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, request_.method.c_str());
  }
  if (request_.body) {
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request_.body->size()));
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, request_.body->data());
  }

  curl_multi_add_handle(multi_, easy_);
  if (cancel_) cancel_->attach(multi_);

  CURLcode result = CURLE_OK;
  bool finished = false;
  while (!finished) {
    if (cancel_ && cancel_->raised()) {
      return fail(FailureKind::cancelled, "the request was cancelled",
                                     headers_done_);
    }
    int running = 0;
    const CURLMcode mc = curl_multi_perform(multi_, &running);
    if (mc != CURLM_OK) {
      return fail(FailureKind::transport, curl_multi_strerror(mc), headers_done_);
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        finished = true;
      }
    }
    if (finished) break;
    // Wakes on socket activity, libcurl's own timers (the deadline among
    // them) or Cancel::raise through curl_multi_wakeup.
    curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
  }

  if (result != CURLE_OK) {
    if (too_large_) {
      return fail(FailureKind::too_large, "the reply is too large", true);
    }
    std::string text = error_[0] != '\0' ? std::string(error_) : curl_easy_strerror(result);
    const FailureKind kind =
        result == CURLE_OPERATION_TIMEDOUT ? FailureKind::timeout : FailureKind::transport;
    return fail(kind, std::move(text), headers_done_);
  }
  long status = 0;
  curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
  reply_.status = status;
  return std::move(reply_);
}

void Cancel::raise() {
  raised_.store(true);
  std::lock_guard lock(mutex_);
  if (multi_) curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

void Cancel::attach(void* multi) {
  std::lock_guard lock(mutex_);
  multi_ = multi;
}

void Cancel::detach() {
  std::lock_guard lock(mutex_);
  multi_ = nullptr;
}

bool header_value_sendable(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7f;
  });
}

std::string_view reason_phrase(long status) {
  switch (status) {
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

std::expected<Reply, Failure> perform(const Request& request, Cancel* cancel) {
  Transfer transfer(request, cancel);
  return transfer.run();
}

}  // namespace cv::http
