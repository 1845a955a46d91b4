// The libssh handle behind PrivateKey; only the SSH module's sources see it.
#pragma once

#include <libssh/libssh.h>

#include "ssh/private_key.hpp"

namespace cv::ssh {

struct PrivateKey::Impl {
  explicit Impl(ssh_key k) : key(k) {}
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() { ssh_key_free(key); }

  ssh_key key;
};

}  // namespace cv::ssh
