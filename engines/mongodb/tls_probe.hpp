// Whether a MongoDB port speaks TLS, asked without waiting through a plain
// server's silence: a plain server reads the first bytes of a TLS hello as the
// length of a message and waits for the rest of it.
#pragma once

#include <cstdint>
#include <string>

#include "core/net/tcp_connect.hpp"

namespace cv::mongodb {

enum class TlsAnswer {
  tls,      // the port answered with a TLS record: a TLS (or TLS-and-plain) server
  plain,    // the port dropped the hello or answered it in something else
  unknown,  // no answer before the deadline, or no connection at all
};

// Sends a TLS client hello padded so that, read as a MongoDB message header, its
// length is above the largest message a server accepts; a plain server then drops
// the connection at once instead of waiting. A server that accepts TLS and plain
// on one port still sees a TLS hello and answers it, so it is found as TLS.
TlsAnswer probe_tls(const std::string& host, std::uint16_t port, net::Deadline deadline);

}  // namespace cv::mongodb
