// The TLS probe of a MongoDB port: one padded client hello, and what comes back.
#include "engines/mongodb/tls_probe.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <initializer_list>
#include <random>
#include <variant>
#include <vector>

namespace cv::mongodb {
namespace {

// A record this long starts with the bytes 16 03 01 03, which a MongoDB
// server reads as a message of 50,397,974 bytes: above the 48,000,000 it
// accepts, so it closes the connection instead of waiting for the rest.
constexpr std::size_t kRecordLength = 0x0310;

void put16(std::vector<unsigned char>& out, std::size_t value) {
  out.push_back(static_cast<unsigned char>(value >> 8));
  out.push_back(static_cast<unsigned char>(value));
}

void put_list16(std::vector<unsigned char>& out, std::initializer_list<unsigned> values) {
  put16(out, values.size() * 2);
  for (unsigned v : values) put16(out, v);
}

// A TLS 1.2 client hello any TLS server answers, with a server hello or an alert.
std::vector<unsigned char> client_hello() {
  std::vector<unsigned char> ext;
  put16(ext, 0x000a);  // supported groups: x25519, P-256, P-384
  put16(ext, 8);
  put_list16(ext, {0x001d, 0x0017, 0x0018});
  put16(ext, 0x000b);  // point formats: uncompressed
  put16(ext, 2);
  ext.insert(ext.end(), {1, 0});
  put16(ext, 0x000d);  // signature algorithms
  put16(ext, 20);
  put_list16(ext, {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601, 0x0201});

  std::vector<unsigned char> body{0x03, 0x03};
  std::random_device random;
  for (int i = 0; i < 32; ++i) body.push_back(static_cast<unsigned char>(random()));
  body.push_back(0);  // no session id
  put_list16(body, {0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9, 0xcca8, 0x009c, 0x009d, 0x002f, 0x0035});
  body.insert(body.end(), {1, 0});  // no compression
  // The rest up to the record's length is a padding extension of zeros.
  const std::size_t fixed = 4 + body.size() + 2 + ext.size() + 4;
  const std::size_t padding = kRecordLength - fixed;
  put16(ext, 0x0015);
  put16(ext, padding);
  ext.insert(ext.end(), padding, 0);
  put16(body, ext.size());
  body.insert(body.end(), ext.begin(), ext.end());

  std::vector<unsigned char> record{0x16, 0x03, 0x01};
  put16(record, 4 + body.size());
  record.push_back(0x01);  // client hello
  record.push_back(static_cast<unsigned char>(body.size() >> 16));
  put16(record, body.size() & 0xffff);
  record.insert(record.end(), body.begin(), body.end());
  return record;
}

bool wait_for(int fd, short events, net::Deadline deadline) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int n = ::poll(&p, 1, net::remaining_ms(deadline, 60'000));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

}  // namespace

TlsAnswer probe_tls(const std::string& host, std::uint16_t port, net::Deadline deadline) {
  net::TcpResult connected = net::tcp_connect(host, port, deadline);
  auto* fd = std::get_if<net::UniqueFd>(&connected);
  if (!fd) return TlsAnswer::unknown;
  const std::vector<unsigned char> hello = client_hello();
  std::size_t sent = 0;
  while (sent < hello.size()) {
    const ssize_t n = ::send(fd->get(), hello.data() + sent, hello.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      if (!wait_for(fd->get(), POLLOUT, deadline)) return TlsAnswer::unknown;
    } else {
      return TlsAnswer::plain;  // dropped while the hello was still going out
    }
  }
  unsigned char first[2] = {0, 0};
  std::size_t got = 0;
  while (got < sizeof first) {
    if (!wait_for(fd->get(), POLLIN, deadline)) {
      if (got == 0) return TlsAnswer::unknown;  // silent
      break;
    }
    const ssize_t n = ::recv(fd->get(), first + got, sizeof first - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      break;  // closed or reset
    }
  }
  if (got == 0) return TlsAnswer::plain;
  // A handshake record or an alert, of TLS version 3.x.
  const bool tls_record = (first[0] == 0x16 || first[0] == 0x15) && (got < 2 || first[1] == 0x03);
  return tls_record ? TlsAnswer::tls : TlsAnswer::plain;
}

}  // namespace cv::mongodb
