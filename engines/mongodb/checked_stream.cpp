// The checked stream: a pass-through over the stream libmongoc would open.
#include "engines/mongodb/checked_stream.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>
#include <span>
#include <utility>
#include <vector>

#include "engines/mongodb/bson_check.hpp"
#include "engines/mongodb/errors.hpp"

// libmongoc's own initiator (plain or TLS, as the client's options say). It
// is exported but left out of the installed headers.
extern "C" mongoc_stream_t* mongoc_client_default_stream_initiator(const mongoc_uri_t* uri,
                                                                   const mongoc_host_list_t* host,
                                                                   void* user_data, bson_error_t* error);

namespace cv::mongodb {
namespace {

using Clock = std::chrono::steady_clock;

// Not one of libmongoc's stream types, so no code of it takes this stream
// for one of its own.
constexpr int kCheckedStreamType = 0x4356;
// libmongoc's types of a plain socket stream and of the buffer it puts over
// every connection (its private MONGOC_STREAM_SOCKET and _BUFFERED).
constexpr int kSocketStreamType = 1;
constexpr int kBufferedStreamType = 3;
// A wait on a plain connection looks this often whether its session was lost.
constexpr std::chrono::milliseconds kWaitSlice{200};

constexpr std::string_view kCutShort = "The server's reply ended before its declared length.";
constexpr std::string_view kStalled = "The server stopped sending in the middle of its reply.";
constexpr std::string_view kUnasked = "The server sent a message that answers no request.";

thread_local std::optional<AppError> stream_failure;
thread_local bool stream_failure_is_loss = false;
thread_local const StreamDeadline* thread_deadline = nullptr;

// A loss replaces a deadline's error; nothing else replaces a failure.
void note_failure(AppError error, bool loss) {
  if (stream_failure && (stream_failure_is_loss || !loss)) return;
  stream_failure = std::move(error);
  stream_failure_is_loss = loss;
}

struct Watched {
  ServerMessageWatch watch;
  std::shared_ptr<Link> link;
};

struct CheckedStream {
  mongoc_stream_t base;  // first, so libmongoc's pointer is this one's
  mongoc_stream_t* owned;  // the stream libmongoc's initiator opened
  // What is read and written: below libmongoc's buffer, which would read
  // ahead of the messages the watch is shown and keep what it read from a
  // wait that ends short of its bytes.
  mongoc_stream_t* inner;
  Watched* watched;
  bool timed_out;  // the last wait ran out here, not in the stream below
};

CheckedStream* checked(mongoc_stream_t* stream) { return reinterpret_cast<CheckedStream*>(stream); }
mongoc_stream_t* inner(mongoc_stream_t* stream) { return checked(stream)->inner; }

void free_checked(CheckedStream* self) {
  delete self->watched;
  delete self;
}

void checked_destroy(mongoc_stream_t* stream) {
  CheckedStream* self = checked(stream);
  mongoc_stream_destroy(self->owned);
  free_checked(self);
}

void checked_failed(mongoc_stream_t* stream) {
  CheckedStream* self = checked(stream);
  mongoc_stream_failed(self->owned);
  free_checked(self);
}

int checked_close(mongoc_stream_t* stream) { return mongoc_stream_close(checked(stream)->owned); }
int checked_flush(mongoc_stream_t* stream) { return mongoc_stream_flush(inner(stream)); }

// The session is lost: the operation fails without touching the network.
ssize_t fail_lost(const Link& link) {
  if (auto error = link.lost_error()) note_failure(std::move(*error), true);
  errno = ECONNABORTED;
  return -1;
}

ssize_t lose(Watched& watched, std::string_view detail) {
  watched.link->lose(detail);
  return fail_lost(*watched.link);
}

// The end of a wait: libmongoc's own bound (negative: none, 0: no wait)
// within the thread's deadline, and whether the deadline is the nearer.
struct WaitEnd {
  std::optional<Clock::time_point> at;
  const StreamDeadline* deadline = nullptr;  // set when it bounds the wait
};

WaitEnd wait_end(std::int32_t timeout_msec) {
  WaitEnd end;
  if (timeout_msec >= 0) end.at = Clock::now() + std::chrono::milliseconds(timeout_msec);
  for (const StreamDeadline* d = thread_deadline; d; d = d->outer()) {
    if (d->was_cut()) return WaitEnd{Clock::now(), d};
    const Clock::time_point at = d->at();
    if (!end.at || at < *end.at) {
      end.at = at;
      end.deadline = d;
    }
  }
  return end;
}

std::int32_t millis_left(Clock::time_point at) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(at - Clock::now()).count();
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(left, 0, INT32_MAX));
}

// A wait that ran out. Part of a message came: the peer stopped in its middle.
ssize_t ran_out(CheckedStream* self, const WaitEnd& end) {
  if (self->watched->watch.mid_message()) return lose(*self->watched, kStalled);
  if (end.deadline) note_failure(end.deadline->error(), false);
  self->timed_out = true;
  errno = ETIMEDOUT;
  return -1;
}

// A read that failed below: the connection closed or broke. In the middle
// of a message, the reply was cut short.
ssize_t read_failed(Watched& watched, ssize_t n) {
  if (watched.watch.mid_message()) return lose(watched, kCutShort);
  return n;
}

// The first `n` bytes of `iov`, given to the watch in order.
bool watch_read(Watched& watched, const mongoc_iovec_t* iov, std::size_t iovcnt, std::size_t n) {
  for (std::size_t i = 0; i < iovcnt && n > 0; ++i) {
    const std::size_t len = std::min(n, iov[i].iov_len);
    if (!watched.watch.feed(std::span(static_cast<const std::uint8_t*>(iov[i].iov_base), len))) return false;
    n -= len;
  }
  return true;
}

bool readable_now(mongoc_stream_t* plain, std::int32_t wait_msec) {
  mongoc_stream_poll_t p{plain, POLLIN, 0};
  return mongoc_stream_poll(&p, 1, wait_msec) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR));
}

bool is_plain(const CheckedStream* self) { return self->inner->type == kSocketStreamType; }

ssize_t checked_writev(mongoc_stream_t* stream, mongoc_iovec_t* iov, size_t iovcnt, int32_t timeout_msec) {
  CheckedStream* self = checked(stream);
  Watched& watched = *self->watched;
  if (watched.link->is_lost()) return fail_lost(*watched.link);
  self->timed_out = false;
  // Bytes that wait before a request came while nothing was asked: the
  // request is not sent on a connection that is out of step.
  if (is_plain(self) && !watched.watch.awaiting_reply() && !watched.watch.mid_message() &&
      readable_now(self->inner, 0)) {
    std::uint8_t probe[64];
    mongoc_iovec_t one{};
    one.iov_base = probe;
    one.iov_len = sizeof probe;
    const ssize_t n = mongoc_stream_readv(self->inner, &one, 1, 1, 0);
    if (n > 0) {
      (void)watched.watch.feed(std::span(probe, static_cast<std::size_t>(n)));
      return lose(watched, kUnasked);
    }
  }
  const WaitEnd end = wait_end(timeout_msec);
  if (end.deadline && millis_left(*end.at) == 0) return ran_out(self, end);
  const ssize_t n = mongoc_stream_writev(self->inner, iov, iovcnt, end.at ? millis_left(*end.at) : -1);
  auto left = n > 0 ? static_cast<std::size_t>(n) : 0;
  for (std::size_t i = 0; i < iovcnt && left > 0; ++i) {
    const std::size_t len = std::min(left, iov[i].iov_len);
    watched.watch.sent(std::span(static_cast<const std::uint8_t*>(iov[i].iov_base), len));
    left -= len;
  }
  if (n < 0 && end.deadline && Clock::now() >= *end.at) return ran_out(self, end);
  return n;
}

// TLS: one wait below, its bound cut to the deadline (a TLS read that stops
// short of its record may not be taken up again).
ssize_t read_tls(CheckedStream* self, mongoc_iovec_t* iov, size_t iovcnt, size_t min_bytes, const WaitEnd& end) {
  Watched& watched = *self->watched;
  const ssize_t n = mongoc_stream_readv(self->inner, iov, iovcnt, min_bytes, end.at ? millis_left(*end.at) : -1);
  if (n > 0) {
    if (!watch_read(watched, iov, iovcnt, static_cast<std::size_t>(n))) return lose(watched, kUnreadableReply);
    return n;
  }
  if (end.at && Clock::now() >= *end.at) return ran_out(self, end);
  return read_failed(watched, n);
}

// Plain: waits of a slice at a time, each byte given to the watch as it
// comes, so a wait ends soon after the session is lost and a stop in the
// middle of a message is seen.
ssize_t read_plain(CheckedStream* self, mongoc_iovec_t* iov, size_t iovcnt, size_t min_bytes, const WaitEnd& end) {
  Watched& watched = *self->watched;
  std::vector<mongoc_iovec_t> rest(iov, iov + iovcnt);
  std::size_t room = 0;
  for (const mongoc_iovec_t& piece : rest) room += piece.iov_len;
  min_bytes = std::clamp<std::size_t>(min_bytes, 1, std::max<std::size_t>(room, 1));
  std::size_t first = 0;
  std::size_t got = 0;
  for (;;) {
    if (watched.link->is_lost()) return fail_lost(*watched.link);
    for (const StreamDeadline* d = thread_deadline; d; d = d->outer()) {
      if (d->was_cut()) return ran_out(self, WaitEnd{Clock::now(), d});
    }
    std::int32_t slice = static_cast<std::int32_t>(kWaitSlice.count());
    bool last_slice = false;
    if (end.at) {
      const std::int32_t left = millis_left(*end.at);
      last_slice = left <= slice;
      slice = std::min(slice, left);
    }
    if (!readable_now(self->inner, slice)) {
      if (last_slice) return ran_out(self, end);
      continue;
    }
    const ssize_t n = mongoc_stream_readv(self->inner, rest.data() + first, rest.size() - first, 1, 0);
    if (n <= 0) return read_failed(watched, n);
    if (!watch_read(watched, rest.data() + first, rest.size() - first, static_cast<std::size_t>(n))) {
      return lose(watched, kUnreadableReply);
    }
    got += static_cast<std::size_t>(n);
    if (got >= min_bytes) return static_cast<ssize_t>(got);
    auto advance = static_cast<std::size_t>(n);
    while (advance > 0 && advance >= rest[first].iov_len) advance -= rest[first++].iov_len;
    if (advance > 0) {
      rest[first].iov_base = static_cast<std::uint8_t*>(rest[first].iov_base) + advance;
      rest[first].iov_len -= advance;
    }
  }
}

ssize_t checked_readv(mongoc_stream_t* stream, mongoc_iovec_t* iov, size_t iovcnt, size_t min_bytes,
                      int32_t timeout_msec) {
  CheckedStream* self = checked(stream);
  if (self->watched->link->is_lost()) return fail_lost(*self->watched->link);
  self->timed_out = false;
  const WaitEnd end = wait_end(timeout_msec);
  return is_plain(self) ? read_plain(self, iov, iovcnt, min_bytes, end)
                        : read_tls(self, iov, iovcnt, min_bytes, end);
}

int checked_setsockopt(mongoc_stream_t* stream, int level, int optname, void* optval, mongoc_socklen_t optlen) {
  return mongoc_stream_setsockopt(inner(stream), level, optname, optval, optlen);
}

mongoc_stream_t* checked_get_base_stream(mongoc_stream_t* stream) { return inner(stream); }
bool checked_check_closed(mongoc_stream_t* stream) {
  return checked(stream)->watched->link->is_lost() || mongoc_stream_check_closed(inner(stream));
}
bool checked_timed_out(mongoc_stream_t* stream) {
  return checked(stream)->timed_out || mongoc_stream_timed_out(inner(stream));
}
bool checked_should_retry(mongoc_stream_t* stream) { return mongoc_stream_should_retry(inner(stream)); }

ssize_t checked_poll(mongoc_stream_poll_t* streams, size_t nstreams, int32_t timeout) {
  std::vector<mongoc_stream_poll_t> below(streams, streams + nstreams);
  for (mongoc_stream_poll_t& p : below) p.stream = inner(p.stream);
  const ssize_t n = mongoc_stream_poll(below.data(), below.size(), timeout);
  for (std::size_t i = 0; i < nstreams; ++i) streams[i].revents = below[i].revents;
  return n;
}

mongoc_stream_t* open_checked(const mongoc_uri_t* uri, const mongoc_host_list_t* host, void* user_data,
                              bson_error_t* error) {
  auto* origin = static_cast<StreamOrigin*>(user_data);
  if (origin->link->is_lost()) {
    (void)fail_lost(*origin->link);
    bson_set_error(error, MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_CONNECT, "the connection was lost");
    return nullptr;
  }
  mongoc_stream_t* opened = mongoc_client_default_stream_initiator(uri, host, origin->client, error);
  if (!opened) return nullptr;
  auto* self = new (std::nothrow) CheckedStream{};
  auto* watched = new (std::nothrow) Watched{ServerMessageWatch(), origin->link};
  if (!self || !watched) {
    delete self;
    delete watched;
    mongoc_stream_destroy(opened);
    bson_set_error(error, MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_SOCKET, "out of memory");
    return nullptr;
  }
  self->base.type = kCheckedStreamType;
  self->base.destroy = checked_destroy;
  self->base.failed = checked_failed;
  self->base.close = checked_close;
  self->base.flush = checked_flush;
  self->base.writev = checked_writev;
  self->base.readv = checked_readv;
  self->base.setsockopt = checked_setsockopt;
  self->base.get_base_stream = checked_get_base_stream;
  self->base.check_closed = checked_check_closed;
  self->base.poll = checked_poll;
  self->base.timed_out = checked_timed_out;
  self->base.should_retry = checked_should_retry;
  self->owned = opened;
  mongoc_stream_t* below = opened->type == kBufferedStreamType ? mongoc_stream_get_base_stream(opened) : nullptr;
  self->inner = below ? below : opened;
  self->watched = watched;
  return &self->base;
}

}  // namespace

void Link::lose(std::string_view detail) {
  std::lock_guard lock(mutex_);
  if (lost_.load(std::memory_order_relaxed)) return;
  detail_ = std::string(detail);
  lost_.store(true, std::memory_order_release);
}

std::optional<AppError> Link::lost_error() const {
  if (!is_lost()) return std::nullopt;
  std::lock_guard lock(mutex_);
  return connection_lost_error(detail_);
}

void check_replies_of(StreamOrigin& origin) {
  mongoc_client_set_stream_initiator(origin.client, open_checked, &origin);
}

StreamDeadline::StreamDeadline(std::chrono::steady_clock::time_point at, AppError error)
    : at_(at), error_(std::move(error)), outer_(thread_deadline), restored_(outer_) {
  thread_deadline = this;
}

StreamDeadline::StreamDeadline(std::chrono::steady_clock::duration each_wait, AppError error)
    : each_wait_(each_wait), error_(std::move(error)), outer_(thread_deadline), restored_(outer_) {
  thread_deadline = this;
}

StreamDeadline::StreamDeadline(Carried, const StreamDeadline& other)
    : at_(other.at_),
      each_wait_(other.each_wait_),
      error_(other.error_),
      outer_(other.outer_),
      restored_(thread_deadline),
      carried_(&other) {
  thread_deadline = this;
}

const StreamDeadline* current_stream_deadline() { return thread_deadline; }

StreamDeadline::~StreamDeadline() { thread_deadline = restored_; }

std::optional<AppError> take_stream_failure() {
  stream_failure_is_loss = false;
  return std::exchange(stream_failure, std::nullopt);
}

void clear_stream_failure() {
  stream_failure.reset();
  stream_failure_is_loss = false;
}

}  // namespace cv::mongodb
