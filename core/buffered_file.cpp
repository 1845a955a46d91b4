// Buffered spool files over plain POSIX descriptors.
#include "core/buffered_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace cv {
namespace {

// A write(2) that accepted nothing for a non-empty piece would loop for ever.
IoError write_zero() { return IoError{0, "failed to write the buffered data"}; }

// Writes all of [data, data + size); `written` tells how far it got.
IoResult<void> write_all(int fd, const char* data, std::size_t size, std::size_t& written) {
  // Reset first, so that the caller can read the progress after a failure as well as after a
  // success.
  written = 0;
  while (written < size) {
    ssize_t n = ::write(fd, data + written, size - written);
    if (n < 0) {
      // A signal interrupted the call before any byte was taken, so the same piece is tried again.
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) return std::unexpected(write_zero());
    written += static_cast<std::size_t>(n);
  }
  return {};
}

// Makes one successful read, which may return fewer bytes than asked; 0 means the end of the file
// when `size` is not zero.
IoResult<std::size_t> read_some(int fd, char* out, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, out, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  }
}

// The unread bytes are [pos_, end_) of the buffer, and pos_ == end_ means it is empty. Both read
// methods consume from that range, so calls to them can be mixed without losing or repeating
// bytes.
class FileReader final : public ByteReader {
 public:
  explicit FileReader(int fd) : fd_(fd), buffer_(new char[kFileBufferSize]) {}
  ~FileReader() override { ::close(fd_); }
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  // Hands out what the buffer still holds and does not refill to complete a request: with 3 bytes
  // left, a request for 100 returns 3. An empty `out` also returns 0, wherever the file stands.
  IoResult<std::size_t> read(std::span<char> out) override {
    if (out.empty()) return 0;
    // A request as large as the buffer gains nothing from going through it.
    if (pos_ == end_ && out.size() >= kFileBufferSize) {
      // Bypassing the buffer is correct just because it is empty here; with bytes waiting, later
      // ones would overtake them.
      return read_some(fd_, out.data(), out.size());
    }
    if (pos_ == end_) {
      auto filled = fill();
      if (!filled) return std::unexpected(std::move(filled.error()));
      if (!*filled) return 0;
    }
    std::size_t n = std::min(out.size(), end_ - pos_);
    std::memcpy(out.data(), buffer_.get() + pos_, n);
    pos_ += n;
    return n;
  }

  IoResult<bool> read_line(std::string& line) override {
    line.clear();
    for (;;) {
      if (pos_ == end_) {
        auto filled = fill();
        if (!filled) return std::unexpected(std::move(filled.error()));
        // A last line without a line feed is still returned as true; the next call clears `line`,
        // finds nothing and returns false.
        if (!*filled) return !line.empty();
      }
      const char* begin = buffer_.get() + pos_;
      const char* stop = buffer_.get() + end_;
      const char* feed = std::find(begin, stop, '\n');
      if (feed != stop) {
        line.append(begin, feed + 1);
        pos_ += static_cast<std::size_t>(feed + 1 - begin);
        return true;
      }
      // The piece must be saved before fill() overwrites the buffer. A line may span many refills,
      // so its length is not bound by the buffer size.
      line.append(begin, stop);
      pos_ = end_;
    }
  }

 private:
  // Refills the empty buffer; false at the end of the file.
  IoResult<bool> fill() {
    // A failed read leaves pos_ and end_ equal, so the buffer still counts as empty.
    auto n = read_some(fd_, buffer_.get(), kFileBufferSize);
    if (!n) return std::unexpected(std::move(n.error()));
    pos_ = 0;
    end_ = *n;
    return *n > 0;
  }

  int fd_;
  std::unique_ptr<char[]> buffer_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

}  // namespace

IoError IoError::from_errno(int code) {
  // `text` is local, but the returned IoError copies the message into its own string.
  char text[256];
  // The GNU strerror_r returns the text, which may or may not be in `text`.
  const char* message = strerror_r(code, text, sizeof text);
  return IoError{code, message};
}

AppError file_error(std::string_view text) {
  return AppError::storage(fmt::format("File error: {}", text));
}

AppError file_error(const IoError& error) { return file_error(error.message); }

BufferedWriter::BufferedWriter(int fd) : fd_(fd), buffer_(new char[kFileBufferSize]) {}

// The source is left with descriptor -1: closing it does nothing, and writing to it fails with
// EBADF.
BufferedWriter::BufferedWriter(BufferedWriter&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      buffer_(std::move(other.buffer_)),
      used_(std::exchange(other.used_, 0)) {}

BufferedWriter& BufferedWriter::operator=(BufferedWriter&& other) noexcept {
  // Without this test a self-move would close the very file it is meant to keep. Otherwise the
  // file held so far is written out and closed first, its result dropped.
  if (this != &other) {
    (void)close(true);
    fd_ = std::exchange(other.fd_, -1);
    buffer_ = std::move(other.buffer_);
    used_ = std::exchange(other.used_, 0);
  }
  return *this;
}

BufferedWriter::~BufferedWriter() { (void)close(true); }

IoResult<void> BufferedWriter::write(std::string_view bytes) {
  if (fd_ < 0) return std::unexpected(IoError::from_errno(EBADF));
  // Exactly full still fits: 262134 bytes waiting plus 10 make 262144 and stay in the buffer,
  // while one more byte forces a flush.
  if (used_ + bytes.size() > kFileBufferSize) {
    auto flushed = flush();
    if (!flushed) return flushed;
  }
  // The buffer is empty at this point: had anything waited, the sum above would have passed the
  // limit and flushed it. Writing directly therefore keeps the byte order.
  if (bytes.size() >= kFileBufferSize) return write_out(bytes);
  std::memcpy(buffer_.get() + used_, bytes.data(), bytes.size());
  used_ += bytes.size();
  return {};
}

IoResult<void> BufferedWriter::write_out(std::string_view bytes) {
  std::size_t written = 0;
  return write_all(fd_, bytes.data(), bytes.size(), written);
}

IoResult<void> BufferedWriter::flush() {
  if (fd_ < 0) return std::unexpected(IoError::from_errno(EBADF));
  std::size_t written = 0;
  auto st = write_all(fd_, buffer_.get(), used_, written);
  // What reached the file leaves the buffer; the rest waits for a retry.
  if (written > 0 && written < used_) {
    std::memmove(buffer_.get(), buffer_.get() + written, used_ - written);
  }
  // With 100 bytes waiting and 40 written before an error, the last 60 move to the front and used_
  // becomes 60, so a retry repeats nothing.
  used_ -= written;
  return st;
}

IoResult<void> BufferedWriter::close(bool flush_first) {
  if (fd_ < 0) return {};
  IoResult<void> st;
  if (flush_first) st = flush();
  // The descriptor is closed even after a failed flush, and an error of close itself is reported
  // just when the flush had none.
  if (::close(fd_) != 0 && st) st = std::unexpected(IoError::from_errno(errno));
  // Cleared even when close failed, since Linux releases the descriptor anyway and a second close
  // could hit a file opened since. A repeated call returns success at the top.
  fd_ = -1;
  used_ = 0;
  return st;
}

Result<std::unique_ptr<ByteReader>> open_buffered_file(const std::string& path) {
  // O_CLOEXEC keeps the descriptor out of programs the process starts with exec.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(file_error(IoError::from_errno(errno)));
  return std::make_unique<FileReader>(fd);
}

Result<BufferedWriter> create_buffered_file(const std::string& path, NewFile mode) {
  int fd = -1;
  if (mode == NewFile::private_new) {
    // O_EXCL also refuses a symbolic link at the path, dangling or not.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  } else {
    // The permission bits apply just to a file created here; an existing one keeps its own.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  }
  if (fd < 0) return std::unexpected(file_error(IoError::from_errno(errno)));
  return BufferedWriter(fd);
}

Result<void> close_buffered_file(BufferedWriter&& writer) {
  // Taking ownership leaves the caller's writer without a file, so its destructor has nothing to
  // write or close.
  BufferedWriter owned = std::move(writer);
  auto st = owned.close(true);
  if (!st) return std::unexpected(file_error(st.error()));
  return {};
}

}  // namespace cv
