// Large spool files behind a fixed 256 KiB buffer: a reader for reading
// back, a writer that owns the file it creates, and the one error sentence
// of their failures ("File error: {}", kind storage).
//
// A writer belongs to one job and is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace cv {

inline constexpr std::size_t kFileBufferSize = 262144;

// An operating-system failure: errno and its text.
struct IoError {
  int code = 0;
  std::string message;

  static IoError from_errno(int code);
};

template <class T>
using IoResult = std::expected<T, IoError>;

// The storage-kind "File error: {}" with the failure's text (masked).
AppError file_error(std::string_view text);
AppError file_error(const IoError& error);

// The reading side of a file, behind its buffer.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Reads up to out.size() bytes; 0 only at the end of the file.
  virtual IoResult<std::size_t> read(std::span<char> out) = 0;
  // Replaces `line` with the bytes up to and including the next line feed
  // (or the rest of the file when it ends without one); false at the end.
  virtual IoResult<bool> read_line(std::string& line) = 0;
};

// How a file is created.
enum class NewFile : std::uint8_t {
  // A file the user chose: created, or emptied when it exists, with the
  // permission bits 0666 before the umask.
  replace,
  // A file the program keeps for itself in a shared folder (spool files,
  // compare journals): must not exist yet (a file or link planted at the
  // path fails), owner-only permission bits 0600.
  private_new,
};

class BufferedWriter;

// Creates `path` for writing only, as `mode` says.
Result<BufferedWriter> create_buffered_file(const std::string& path,
                                            NewFile mode = NewFile::replace);

// Writes out the buffer and closes the file, in every case; reports the
// first failure.
[[nodiscard]] Result<void> close_buffered_file(BufferedWriter&& writer);

// Owns the file it writes. Bytes are kept in the buffer until it is full,
// so a failure of the file may surface on a later write or at the flush.
// Dropping a writer that was not closed writes out and closes it, but a
// failure then goes unreported: finish with close_buffered_file.
class BufferedWriter {
 public:
  BufferedWriter(BufferedWriter&& other) noexcept;
  BufferedWriter& operator=(BufferedWriter&& other) noexcept;
  BufferedWriter(const BufferedWriter&) = delete;
  BufferedWriter& operator=(const BufferedWriter&) = delete;
  ~BufferedWriter();

  // Hands all of `bytes` to the file: into the buffer when they fit, else
  // after writing out the buffer; a piece as large as the buffer goes to the
  // file directly. On failure part of the bytes may have reached the file.
  IoResult<void> write(std::string_view bytes);
  // Writes out what the buffer holds.
  IoResult<void> flush();
  // Bytes waiting in the buffer.
  std::size_t buffered() const { return used_; }

 private:
  friend Result<BufferedWriter> create_buffered_file(const std::string& path, NewFile mode);
  friend Result<void> close_buffered_file(BufferedWriter&& writer);
  explicit BufferedWriter(int fd);
  IoResult<void> write_out(std::string_view bytes);
  // Flushes (when asked) and closes; the first failure is returned.
  IoResult<void> close(bool flush_first);

  int fd_ = -1;
  std::unique_ptr<char[]> buffer_;
  std::size_t used_ = 0;
};

// Opens `path` for reading only.
Result<std::unique_ptr<ByteReader>> open_buffered_file(const std::string& path);

}  // namespace cv
