// The cancel of a connection still being opened. fire() from any thread
// ends the opening's waits at once: the TCP connect's (tcp_connect polls
// the cancel beside its socket) and, once the socket is watched, every
// wait on it after that (a TLS handshake, the first replies), by shutting
// the socket down.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

namespace cv::net {

class ConnectCancel {
 public:
  // While it lives, a fire() shuts its socket down (at once when the cancel
  // fired already). It holds the socket through a duplicate descriptor, so
  // the caller may close its own at any time.
  class Watch {
   public:
    Watch() = default;
    Watch(Watch&& other) noexcept;
    Watch& operator=(Watch&& other) noexcept;
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    ~Watch();

   private:
    friend class ConnectCancel;
    Watch(ConnectCancel* owner, int fd) : owner_(owner), fd_(fd) {}
    void release();

    ConnectCancel* owner_ = nullptr;
    int fd_ = -1;
  };

  ConnectCancel();
  ~ConnectCancel();
  ConnectCancel(const ConnectCancel&) = delete;
  ConnectCancel& operator=(const ConnectCancel&) = delete;

  void fire();
  bool fired() const { return fired_.load(); }
  // Readable once the cancel fired, for a poll beside a socket; -1 where
  // the system gave none (a poll then looks at fired() between waits).
  int signal_fd() const { return signal_fd_; }
  // The cancel must outlive the watch.
  [[nodiscard]] Watch watch(int fd);

 private:
  void forget(int fd);

  std::atomic<bool> fired_{false};
  int signal_fd_ = -1;
  std::mutex mutex_;
  std::vector<int> watched_;  // duplicates, guarded by mutex_
};

}  // namespace cv::net
