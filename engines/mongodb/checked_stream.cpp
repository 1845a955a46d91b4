// The checked stream: a pass-through over the stream libmongoc would open.
#include "engines/mongodb/checked_stream.hpp"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>
#include <span>
#include <utility>
#include <vector>

#include "engines/mongodb/bson_check.hpp"

// libmongoc's own initiator (plain or TLS, as the client's options say). It
// is exported but left out of the installed headers.
extern "C" mongoc_stream_t* mongoc_client_default_stream_initiator(const mongoc_uri_t* uri,
                                                                   const mongoc_host_list_t* host,
                                                                   void* user_data, bson_error_t* error);

namespace cv::mongodb {
namespace {

// Not one of libmongoc's stream types, so no code of it takes this stream
// for one of its own.
constexpr int kCheckedStreamType = 0x4356;

thread_local bool refused_reply = false;

struct CheckedStream {
  mongoc_stream_t base;  // first, so libmongoc's pointer is this one's
  mongoc_stream_t* inner;
  ServerMessageWatch* watch;
};

CheckedStream* checked(mongoc_stream_t* stream) { return reinterpret_cast<CheckedStream*>(stream); }
mongoc_stream_t* inner(mongoc_stream_t* stream) { return checked(stream)->inner; }

void free_checked(CheckedStream* self) {
  delete self->watch;
  delete self;
}

void checked_destroy(mongoc_stream_t* stream) {
  CheckedStream* self = checked(stream);
  mongoc_stream_destroy(self->inner);
  free_checked(self);
}

void checked_failed(mongoc_stream_t* stream) {
  CheckedStream* self = checked(stream);
  mongoc_stream_failed(self->inner);
  free_checked(self);
}

int checked_close(mongoc_stream_t* stream) { return mongoc_stream_close(inner(stream)); }
int checked_flush(mongoc_stream_t* stream) { return mongoc_stream_flush(inner(stream)); }

ssize_t checked_writev(mongoc_stream_t* stream, mongoc_iovec_t* iov, size_t iovcnt, int32_t timeout_msec) {
  CheckedStream* self = checked(stream);
  const ssize_t n = mongoc_stream_writev(self->inner, iov, iovcnt, timeout_msec);
  auto left = n > 0 ? static_cast<std::size_t>(n) : 0;
  for (std::size_t i = 0; i < iovcnt && left > 0; ++i) {
    const std::size_t len = std::min(left, iov[i].iov_len);
    self->watch->sent(std::span(static_cast<const std::uint8_t*>(iov[i].iov_base), len));
    left -= len;
  }
  return n;
}

ssize_t checked_readv(mongoc_stream_t* stream, mongoc_iovec_t* iov, size_t iovcnt, size_t min_bytes,
              int32_t timeout_msec) {
  CheckedStream* self = checked(stream);
  const ssize_t n = mongoc_stream_readv(self->inner, iov, iovcnt, min_bytes, timeout_msec);
  if (n <= 0) return n;
  auto left = static_cast<std::size_t>(n);
  for (std::size_t i = 0; i < iovcnt && left > 0; ++i) {
    const std::size_t len = std::min(left, iov[i].iov_len);
    if (!self->watch->feed(std::span(static_cast<const std::uint8_t*>(iov[i].iov_base), len))) {
      refused_reply = true;
      errno = EPROTO;
      return -1;
    }
    left -= len;
  }
  return n;
}

int checked_setsockopt(mongoc_stream_t* stream, int level, int optname, void* optval, mongoc_socklen_t optlen) {
  return mongoc_stream_setsockopt(inner(stream), level, optname, optval, optlen);
}

mongoc_stream_t* checked_get_base_stream(mongoc_stream_t* stream) { return inner(stream); }
bool checked_check_closed(mongoc_stream_t* stream) { return mongoc_stream_check_closed(inner(stream)); }
bool checked_timed_out(mongoc_stream_t* stream) { return mongoc_stream_timed_out(inner(stream)); }
bool checked_should_retry(mongoc_stream_t* stream) { return mongoc_stream_should_retry(inner(stream)); }

ssize_t checked_poll(mongoc_stream_poll_t* streams, size_t nstreams, int32_t timeout) {
  std::vector<mongoc_stream_poll_t> below(streams, streams + nstreams);
  for (mongoc_stream_poll_t& p : below) p.stream = inner(p.stream);
  const ssize_t n = mongoc_stream_poll(below.data(), below.size(), timeout);
  for (std::size_t i = 0; i < nstreams; ++i) streams[i].revents = below[i].revents;
  return n;
}

mongoc_stream_t* open_checked(const mongoc_uri_t* uri, const mongoc_host_list_t* host, void* client,
                              bson_error_t* error) {
  mongoc_stream_t* plain = mongoc_client_default_stream_initiator(uri, host, client, error);
  if (!plain) return nullptr;
  auto* self = new (std::nothrow) CheckedStream{};
  auto* watch = new (std::nothrow) ServerMessageWatch();
  if (!self || !watch) {
    delete self;
    delete watch;
    mongoc_stream_destroy(plain);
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
  self->inner = plain;
  self->watch = watch;
  return &self->base;
}

}  // namespace

void check_replies_of(mongoc_client_t* client) {
  mongoc_client_set_stream_initiator(client, open_checked, client);
}

bool take_refused_reply_mark() { return std::exchange(refused_reply, false); }
void clear_refused_reply_mark() { refused_reply = false; }

}  // namespace cv::mongodb
