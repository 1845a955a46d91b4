#include "core/http/client.hpp"

#include <curl/curl.h>
#include <poll.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <memory>
#include <utility>

#include "core/engine/read_timeout.hpp"
#include "core/fs/user_file.hpp"
#include "core/tls/tls_stream.hpp"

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
  constexpr std::uint64_t kLimit = 16u * 1024u * 1024u;
  auto text = read_user_file_fd(path, kLimit);
  if (!text || text->size() > kLimit) return std::nullopt;
  return std::move(*text);
}

void share_lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
  static_cast<ConnectionCache*>(self)->lock_data(static_cast<int>(data));
}

void share_unlock(CURL*, curl_lock_data data, void* self) {
  static_cast<ConnectionCache*>(self)->unlock_data(static_cast<int>(data));
}

// The moment the calls of this thread must end by (CallBound).
thread_local std::optional<std::chrono::steady_clock::time_point> t_call_bound;

std::string statement_timeout_text(std::chrono::seconds timeout) {
  return fmt::format("The server did not answer within the statement timeout of {} s.", timeout.count());
}

struct CurlSlist {
  curl_slist* list = nullptr;
  ~CurlSlist() { curl_slist_free_all(list); }
};

}  // namespace

// Owns the handles of one call; the cancel signal points at its multi
// handle while the call waits. A streaming transfer keeps its own copy of
// the request, since libcurl reads the body and texts while it runs.
class Transfer {
 public:
  Transfer(Request request, Cancel* cancel, bool streaming)
      : request_(std::move(request)),
        cancel_(cancel),
        streaming_(streaming),
        until_(CallBound::current()) {
    // A read the user waits on ends at the statement time-out, whatever
    // engine sends it and however slowly its server answers.
    if (const std::optional<ReadTimeoutScope::Bound> read = ReadTimeoutScope::current();
        read && (!until_ || read->until < *until_)) {
      until_ = read->until;
      read_timeout_ = read->timeout;
    }
  }
  ~Transfer() {
    if (cancel_) cancel_->detach();
    if (multi_ && easy_) curl_multi_remove_handle(multi_, easy_);
    if (easy_) curl_easy_cleanup(easy_);
    if (multi_) curl_multi_cleanup(multi_);
  }

  std::expected<void, Failure> start();
  // Drives the transfer until `ready` holds or it has finished.
  template <class Ready>
  std::expected<void, Failure> pump(Ready ready);
  // The failure of a transfer that has finished, if it failed.
  std::optional<Failure> outcome_failure() const;
  std::string plain_server_text() const;

  // The transfer met a kept connection that held bytes no request asked
  // for (an answer twice, or a close), and was not sent on it.
  bool met_stale_connection() const { return stale_connection_; }
  // A new connection, never a kept one.
  void want_fresh_connection() { fresh_connection_ = true; }

  bool finished() const { return finished_; }
  bool headers_done() const { return headers_done_; }
  long status() const { return reply_.status; }
  const std::vector<Header>& headers() const { return reply_.headers; }
  Reply take_reply() { return std::move(reply_); }
  std::string take_pending() {
    std::string out = std::move(pending_);
    pending_.clear();
    return out;
  }
  bool has_pending() const { return !pending_.empty(); }
  void resume();
  void note_status() { curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &reply_.status); }

 private:
  static size_t on_body(char* data, size_t size, size_t count, void* self);
  static size_t on_header(char* data, size_t size, size_t count, void* self);
  static CURLcode on_ssl_context(CURL* easy, void* ssl_ctx, void* self);
  static int on_progress(void* self, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up);
  static int on_prereq(void* self, char*, char*, int peer_port, int local_port);
  static int on_debug(CURL*, curl_infotype type, char* data, size_t size, void* self);
  static curl_socket_t on_open_socket(void* self, curlsocktype, curl_sockaddr* address);

  // Streaming pauses the transfer once this much waits unread.
  static constexpr std::size_t kPauseBytes = 1u << 20;

  Request request_;
  Cancel* cancel_;
  bool streaming_;
  // The bound of the thread that made the call, if any.
  std::optional<std::chrono::steady_clock::time_point> until_;
  // The statement time-out, when it is the bound.
  std::optional<std::chrono::seconds> read_timeout_;
  // The bound cut the call's own deadline: a time-out is the bound's.
  bool bound_deadline_ = false;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  CurlSlist headers_list_;
  CurlSlist connect_to_;
  Reply reply_;
  std::string pending_;
  // The extra roots and the CA file's, added to the TLS context's store.
  std::string roots_pem_;
  bool paused_ = false;
  bool too_large_ = false;
  bool headers_done_ = false;
  bool finished_ = false;
  bool stale_connection_ = false;
  bool fresh_connection_ = false;
  // How often the request was about to go out: more than once is libcurl
  // sending it again on a new connection, after a kept one closed
  // without a reply byte.
  int sends_ = 0;
  // The server refused the request's HTTP/2 stream, which proves it did
  // not act on it: the one resend libcurl may make.
  bool stream_refused_ = false;
  // A resend was stopped: the request may have run, its reply is lost.
  bool resend_stopped_ = false;
  // The sockets this transfer opened itself.
  std::vector<int> opened_sockets_;
  // When a byte last went either way (wait_limit); set anew as each wait starts.
  std::chrono::steady_clock::time_point last_progress_;
  curl_off_t seen_down_ = 0;
  curl_off_t seen_up_ = 0;
  CURLcode result_ = CURLE_OK;
  char error_[CURL_ERROR_SIZE] = {};
};

size_t Transfer::on_body(char* data, size_t size, size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  const size_t n = size * count;
  if (t->streaming_) {
    if (t->pending_.size() >= kPauseBytes) {
      // libcurl hands the same bytes again once resumed.
      t->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    t->pending_.append(data, n);
    return n;
  }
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

int Transfer::on_progress(void* self, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* t = static_cast<Transfer*>(self);
  if (down != t->seen_down_ || up != t->seen_up_) {
    t->seen_down_ = down;
    t->seen_up_ = up;
    t->last_progress_ = std::chrono::steady_clock::now();
  }
  return 0;
}

curl_socket_t Transfer::on_open_socket(void* self, curlsocktype, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(self);
  const int fd = ::socket(address->family, address->socktype, address->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  t->request_.connections->note_socket(fd);
  t->opened_sockets_.push_back(fd);
  return fd;
}

int Transfer::on_prereq(void* self, char*, char*, int peer_port, int local_port) {
  auto* t = static_cast<Transfer*>(self);
  if (++t->sends_ > 1) {
    // The server may have run what it was sent: a statement must not run
    // twice behind the caller's back. Only a refused stream, or a request
    // that asks for nothing to be done (GET, HEAD), is sent again.
    const bool safe = t->request_.method == "GET" || t->request_.method == "HEAD";
    if (!std::exchange(t->stream_refused_, false) && !safe) {
      t->resend_stopped_ = true;
      return CURL_PREREQFUNC_ABORT;
    }
  }
  // Only a kept plain connection is looked at: a new one owes nothing yet,
  // and on TLS the bytes could be the server's session tickets, which only
  // the TLS layer can tell from an answer.
  if (!t->request_.connections || !t->request_.url.starts_with("http://")) return CURL_PREREQFUNC_OK;
  const int socket = t->request_.connections->socket_between(local_port, peer_port);
  if (socket < 0 || std::ranges::find(t->opened_sockets_, socket) != t->opened_sockets_.end()) {
    return CURL_PREREQFUNC_OK;
  }
  pollfd entry{socket, POLLIN, 0};
  if (::poll(&entry, 1, 0) <= 0) return CURL_PREREQFUNC_OK;
  // A failed start closes the connection, so it is not kept for another.
  t->stale_connection_ = true;
  return CURL_PREREQFUNC_ABORT;
}

int Transfer::on_debug(CURL*, curl_infotype type, char* data, size_t size, void* self) {
  // libcurl says why it sends a request again only in its own notes.
  if (type == CURLINFO_TEXT && std::string_view(data, size).find("REFUSED_STREAM") != std::string_view::npos) {
    static_cast<Transfer*>(self)->stream_refused_ = true;
  }
  return 0;
}

size_t Transfer::on_header(char* data, size_t size, size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  const size_t n = size * count;
  t->last_progress_ = std::chrono::steady_clock::now();
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new status line (an interim 1xx reply came first) starts over.
    t->reply_.headers.clear();
    t->headers_done_ = false;
    return n;
  }
  if (trim_crlf_space(line).empty()) {
    long status = 0;
    curl_easy_getinfo(t->easy_, CURLINFO_RESPONSE_CODE, &status);
    // An interim reply's headers end too; the final reply's are awaited.
    if (status < 100 || status >= 200) t->headers_done_ = true;
    return n;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->reply_.headers.push_back(
        {lower_ascii(line.substr(0, colon)), std::string(trim_crlf_space(line.substr(colon + 1)))});
  }
  return n;
}

CURLcode Transfer::on_ssl_context(CURL*, void* ssl_ctx, void* self) {
  auto* t = static_cast<Transfer*>(self);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  const std::string& pem = t->roots_pem_;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return CURLE_OUT_OF_MEMORY;
  int read = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    // A root the store already has is no failure.
    (void)X509_STORE_add_cert(store, cert);
    X509_free(cert);
    ++read;
  }
  ERR_clear_error();
  BIO_free(bio);
  return read > 0 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

std::expected<void, Failure> Transfer::start() {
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
  std::chrono::milliseconds deadline = request_.deadline;
  std::chrono::milliseconds connect_timeout = request_.connect_timeout;
  if (until_) {
    // A little over, as libcurl's timers may fire a millisecond early: a
    // call that times out has reached the bound.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*until_ - std::chrono::steady_clock::now()) +
        std::chrono::milliseconds(5);
    if (std::chrono::steady_clock::now() >= *until_) {
      return fail(FailureKind::timeout,
                  read_timeout_ ? statement_timeout_text(*read_timeout_) : "Operation timed out before it started");
    }
    if (deadline.count() == 0 || deadline > left) {
      deadline = left;
      bound_deadline_ = true;
    }
    if (connect_timeout.count() == 0 || connect_timeout > left) connect_timeout = left;
  }
  global_init_once();
  easy_ = curl_easy_init();
  multi_ = curl_multi_init();
  if (!easy_ || !multi_) {
    return fail(FailureKind::transport, "cannot set up the HTTP client");
  }
  for (const Header& h : request_.headers) {
    // "Name;" sends a header with an empty value; "Name:" would drop it.
    const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    headers_list_.list = curl_slist_append(headers_list_.list, line.c_str());
  }
  // libcurl adds "Expect: 100-continue" to large bodies; no server here needs it.
  headers_list_.list = curl_slist_append(headers_list_.list, "Expect:");

  curl_easy_setopt(easy_, CURLOPT_URL, request_.url.c_str());
  curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(deadline.count()));
  if (connect_timeout.count() > 0) {
    curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count()));
  }
  if (request_.stall_limit.count() > 0) {
    curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request_.stall_limit.count()));
  }
  if (request_.wait_limit.count() > 0) {
    curl_easy_setopt(easy_, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy_, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
    curl_easy_setopt(easy_, CURLOPT_XFERINFODATA, this);
  }
  if (request_.keepalive_secs > 0) {
    curl_easy_setopt(easy_, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy_, CURLOPT_TCP_KEEPIDLE, static_cast<long>(request_.keepalive_secs));
    curl_easy_setopt(easy_, CURLOPT_TCP_KEEPINTVL, static_cast<long>(request_.keepalive_secs));
  }
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_list_.list);
  curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_);
  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
  // Loopback never goes through a proxy from the environment.
  curl_easy_setopt(easy_, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  // Extra roots join the system's in the TLS context: CAINFO would replace them.
  roots_pem_ = request_.extra_roots_pem;
  if (!request_.ca_file.empty()) {
    std::optional<std::string> file = read_small_file(request_.ca_file);
    if (!file) return fail(FailureKind::transport, "cannot read the CA file " + request_.ca_file);
    if (!roots_pem_.empty() && roots_pem_.back() != '\n') roots_pem_.push_back('\n');
    roots_pem_ += *file;
  }
  if (!roots_pem_.empty()) {
    curl_easy_setopt(easy_, CURLOPT_SSL_CTX_FUNCTION, &Transfer::on_ssl_context);
    curl_easy_setopt(easy_, CURLOPT_SSL_CTX_DATA, this);
  }
  curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, request_.verify_peer ? 1L : 0L);
  curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, request_.verify_host ? 2L : 0L);
  if (!request_.client_identity_pem.empty()) {
    curl_blob blob{request_.client_identity_pem.data(), request_.client_identity_pem.size(),
                   CURL_BLOB_COPY};
    curl_easy_setopt(easy_, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(easy_, CURLOPT_SSLCERT_BLOB, &blob);
    curl_easy_setopt(easy_, CURLOPT_SSLKEYTYPE, "PEM");
    curl_easy_setopt(easy_, CURLOPT_SSLKEY_BLOB, &blob);
  }
  if (request_.connections && request_.connections->share_) {
    curl_easy_setopt(easy_, CURLOPT_SHARE, request_.connections->share_);
    // Bytes on a kept connection before the request goes are no answer to
    // it: they would be read as its reply.
    curl_easy_setopt(easy_, CURLOPT_OPENSOCKETFUNCTION, &Transfer::on_open_socket);
    curl_easy_setopt(easy_, CURLOPT_OPENSOCKETDATA, this);
    if (fresh_connection_) curl_easy_setopt(easy_, CURLOPT_FRESH_CONNECT, 1L);
  }
  curl_easy_setopt(easy_, CURLOPT_PREREQFUNCTION, &Transfer::on_prereq);
  curl_easy_setopt(easy_, CURLOPT_PREREQDATA, this);
  if (request_.url.starts_with("https://")) {
    // HTTP/2 comes only over TLS; its refused streams are told in notes.
    curl_easy_setopt(easy_, CURLOPT_DEBUGFUNCTION, &Transfer::on_debug);
    curl_easy_setopt(easy_, CURLOPT_DEBUGDATA, this);
    curl_easy_setopt(easy_, CURLOPT_VERBOSE, 1L);
  }
  if (!request_.connect_to.empty()) {
    connect_to_.list = curl_slist_append(connect_to_.list, request_.connect_to.c_str());
    curl_easy_setopt(easy_, CURLOPT_CONNECT_TO, connect_to_.list);
  }
  // A body makes libcurl send POST unless the method is named: what goes on
  // the wire must be the method the caller (and its guard) decided on.
  if (request_.method == "GET" && !request_.body) {
    curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
  } else if (request_.method == "HEAD") {
    // A HEAD reply announces a length but has no body to wait for.
    curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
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
  return {};
}

template <class Ready>
std::expected<void, Failure> Transfer::pump(Ready ready) {
  using Clock = std::chrono::steady_clock;
  const std::chrono::milliseconds limit = request_.wait_limit;
  last_progress_ = Clock::now();
  while (!finished_ && !ready()) {
    if (cancel_ && cancel_->raised()) {
      return fail(FailureKind::cancelled, "the request was cancelled", headers_done_);
    }
    if (limit.count() > 0 && Clock::now() - last_progress_ >= limit) {
      return fail(FailureKind::timeout,
                  fmt::format("The server sent nothing for {} s.", (limit.count() + 999) / 1000),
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
        result_ = msg->data.result;
        finished_ = true;
      }
    }
    if (finished_ || ready()) break;
    // Wakes on socket activity, libcurl's own timers (the deadline among
    // them) or Cancel::raise through curl_multi_wakeup.
    int wait_ms = 1000;
    if (limit.count() > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          limit - (Clock::now() - last_progress_));
      wait_ms = static_cast<int>(std::clamp<std::int64_t>(left.count() + 1, 1, 1000));
    }
    curl_multi_poll(multi_, nullptr, 0, wait_ms, nullptr);
  }
  return {};
}

std::optional<Failure> Transfer::outcome_failure() const {
  if (resend_stopped_) {
    return Failure{FailureKind::transport, "The server closed the connection without a reply.", false,
                   std::nullopt};
  }
  if (result_ == CURLE_OK && headers_done_) return std::nullopt;
  if (result_ == CURLE_OK) {
    // libcurl takes a connection closed inside the header block as a whole
    // reply with an empty body; the blank line that ends the headers never came.
    return Failure{FailureKind::transport, "The server's reply was cut short.", false, std::nullopt};
  }
  if (too_large_) return Failure{FailureKind::too_large, "the reply is too large", true, std::nullopt};
  std::string text = error_[0] != '\0' ? std::string(error_) : curl_easy_strerror(result_);
  const bool plain = result_ == CURLE_SSL_CONNECT_ERROR && is_plain_server_reason(text);
  if (plain) text = plain_server_text();
  // Callers show this text to the user, often after a prefix of their own:
  // a broken reply is said in our words, keeping curl's reason where it
  // names a cause (the system's error, the TLS library's, the bad line).
  switch (result_) {
    case CURLE_PARTIAL_FILE:
      // curl's text only counts the missing bytes.
      text = "The server's reply was cut short.";
      break;
    case CURLE_GOT_NOTHING:
      text = "The server closed the connection without a reply.";
      break;
    case CURLE_RECV_ERROR: {
      std::string_view reason = text;
      if (reason.starts_with("Recv failure: ")) reason.remove_prefix(14);
      text = "The connection broke while the server's reply was read: " + std::string(reason);
      break;
    }
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:  // only a reply gives it: URLs are checked first
      text = "The server's reply is not valid HTTP: " + text;
      break;
    default:
      break;
  }
  const FailureKind kind =
      result_ == CURLE_OPERATION_TIMEDOUT ? FailureKind::timeout : FailureKind::transport;
  // libcurl's words for its whole-call limit name milliseconds and bytes,
  // not the setting the user can change.
  if (kind == FailureKind::timeout && bound_deadline_ && read_timeout_ &&
      std::chrono::steady_clock::now() >= *until_) {
    text = statement_timeout_text(*read_timeout_);
  }
  return Failure{kind, std::move(text), headers_done_, std::nullopt, plain};
}

// The sentence for an https URL whose server answered in plain, naming the
// URL's host and port (never a tunnel's local end).
std::string Transfer::plain_server_text() const {
  std::string host;
  long port = 0;
  if (CURLU* url = curl_url()) {
    char* part = nullptr;
    if (curl_url_set(url, CURLUPART_URL, request_.url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(url, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
      host = part;
      curl_free(part);
      if (curl_url_get(url, CURLUPART_PORT, &part, CURLU_DEFAULT_PORT) == CURLUE_OK) {
        port = std::strtol(part, nullptr, 10);
        curl_free(part);
      }
    }
    curl_url_cleanup(url);
  }
  return plain_server_error(host, static_cast<std::uint16_t>(port)).message;
}

void Transfer::resume() {
  if (!paused_) return;
  paused_ = false;
  // May hand the held bytes to on_body at once.
  curl_easy_pause(easy_, CURLPAUSE_CONT);
}

ConnectionCache::ConnectionCache() {
  global_init_once();
  CURLSH* share = curl_share_init();
  if (share == nullptr) return;  // calls then dial as if there were no cache
  curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &share_lock);
  curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &share_unlock);
  curl_share_setopt(share, CURLSHOPT_USERDATA, this);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  share_ = share;
}

ConnectionCache::~ConnectionCache() {
  if (share_) curl_share_cleanup(static_cast<CURLSH*>(share_));
}

void ConnectionCache::note_socket(int fd) {
  std::lock_guard lock(sockets_mutex_);
  // A number curl closed and the process reused for a socket of its own
  // stays until here: the oldest go, as a session keeps few connections.
  if (sockets_.size() >= 64) sockets_.erase(sockets_.begin());
  sockets_.push_back(fd);
}

namespace {

long port_of(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return -1;
}

// The ports of a socket's two ends; -1 for a number that is no connected socket.
std::pair<long, long> ends_of(int fd) {
  sockaddr_storage local{};
  sockaddr_storage peer{};
  socklen_t local_length = sizeof local;
  socklen_t peer_length = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0) {
    return {-1, -1};
  }
  return {port_of(local), port_of(peer)};
}

}  // namespace

int ConnectionCache::socket_between(long local_port, long peer_port) {
  std::lock_guard lock(sockets_mutex_);
  int found = -1;
  std::erase_if(sockets_, [&](int fd) {
    const auto [local, peer] = ends_of(fd);
    if (local < 0) return true;
    if (local == local_port && peer == peer_port) found = fd;
    return false;
  });
  return found;
}

void ConnectionCache::lock_data(int data) {
  locks_[static_cast<std::size_t>(data) % std::size(locks_)].lock();
}

void ConnectionCache::unlock_data(int data) {
  locks_[static_cast<std::size_t>(data) % std::size(locks_)].unlock();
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

CallBound::CallBound(std::chrono::milliseconds budget)
    : CallBound(std::chrono::steady_clock::now() + budget) {}

CallBound::CallBound(std::chrono::steady_clock::time_point until)
    : until_(until), outer_(t_call_bound) {
  if (outer_ && *outer_ < until_) until_ = *outer_;
  t_call_bound = until_;
}

CallBound::~CallBound() { t_call_bound = outer_; }

std::optional<std::chrono::steady_clock::time_point> CallBound::current() { return t_call_bound; }

bool header_value_sendable(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7f;
  });
}

std::string_view reason_phrase(long status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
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
  for (bool fresh : {false, true}) {
    Transfer transfer(request, cancel, false);
    if (fresh) transfer.want_fresh_connection();
    if (auto started = transfer.start(); !started) return std::unexpected(std::move(started.error()));
    if (auto pumped = transfer.pump([] { return false; }); !pumped) {
      return std::unexpected(std::move(pumped.error()));
    }
    // Nothing was sent on the stale connection: the request goes again on a new one.
    if (transfer.met_stale_connection() && !fresh) continue;
    if (std::optional<Failure> failure = transfer.outcome_failure()) return std::unexpected(*failure);
    transfer.note_status();
    return transfer.take_reply();
  }
  return fail(FailureKind::transport, "the connection held bytes no request asked for");
}

Stream::Stream(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
Stream::~Stream() = default;

std::expected<std::unique_ptr<Stream>, Failure> Stream::open(const Request& request, Cancel* cancel) {
  auto transfer = std::make_unique<Transfer>(request, cancel, true);
  if (auto started = transfer->start(); !started) return std::unexpected(std::move(started.error()));
  if (auto pumped = transfer->pump([&] { return transfer->headers_done(); }); !pumped) {
    return std::unexpected(std::move(pumped.error()));
  }
  if (transfer->met_stale_connection()) {
    // Nothing was sent on the stale connection: the request goes again on a new one.
    transfer = std::make_unique<Transfer>(request, cancel, true);
    transfer->want_fresh_connection();
    if (auto started = transfer->start(); !started) return std::unexpected(std::move(started.error()));
    if (auto pumped = transfer->pump([&] { return transfer->headers_done(); }); !pumped) {
      return std::unexpected(std::move(pumped.error()));
    }
  }
  Transfer& t = *transfer;
  if (!t.headers_done()) {
    if (std::optional<Failure> failure = t.outcome_failure()) return std::unexpected(*failure);
    return fail(FailureKind::transport, "the server closed the connection before its reply");
  }
  t.note_status();
  return std::unique_ptr<Stream>(new Stream(std::move(transfer)));
}

long Stream::status() const { return transfer_->status(); }
const std::vector<Header>& Stream::headers() const { return transfer_->headers(); }

std::optional<std::string_view> Stream::header(std::string_view name) const {
  for (const Header& h : transfer_->headers()) {
    if (h.name == name) return std::string_view(h.value);
  }
  return std::nullopt;
}

std::expected<std::optional<std::string>, Failure> Stream::read() {
  Transfer& t = *transfer_;
  if (!t.has_pending()) {
    t.resume();
    if (auto pumped = t.pump([&] { return t.has_pending(); }); !pumped) {
      return std::unexpected(std::move(pumped.error()));
    }
  }
  if (t.has_pending()) return std::optional<std::string>(t.take_pending());
  if (std::optional<Failure> failure = t.outcome_failure()) return std::unexpected(*failure);
  return std::optional<std::string>();
}

}  // namespace cv::http
