// The text-encoding stage of the CSV and SQL INSERT exports: UTF-8 in,
// handed over in slices of any length, the chosen encoding out, counted.
// A character the encoding cannot hold is refused, never replaced.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/buffered_file.hpp"
#include "core/error.hpp"
#include "core/records/transfer.hpp"

namespace cv {

// The byte-order mark of `encoding`: EF BB BF for utf8-bom, FF FE for
// utf16le, none for the others.
std::string_view byte_order_mark(TextEncoding encoding);

// Appends the bytes of `utf8` in `encoding` to `out`. Fails, with `out`
// holding the characters before, on the first character `encoding` cannot
// hold: "`{}` cannot be written in {}. Choose UTF-8." ("Windows-1252" or
// "Latin-1"). The input must be whole, valid UTF-8.
IoResult<void> encode_text(std::string_view utf8, TextEncoding encoding, std::string& out);

// The character a windows-1252 byte stands for, as the WHATWG index maps it
// (0x80 is the euro sign; the five C1 controls it keeps map to themselves).
char32_t windows1252_code_point(unsigned char byte);

// Transcodes into a counting file writer. A character cut in two by the
// caller's slices stays pending (at most three bytes) until its rest comes.
class EncodingWriter {
 public:
  EncodingWriter(BufferedWriter output, TextEncoding encoding)
      : output_(std::move(output)), encoding_(encoding) {}

  // Writes the mark of the encoding; counted like any other byte.
  IoResult<void> write_mark();
  // Consumes all of `bytes` or fails: invalid UTF-8 gives "invalid UTF-8 in
  // export", a refused character the encode_text sentence.
  IoResult<void> write(std::string_view bytes);
  // Writes out the file buffer and closes the file ("File error: {}").
  // Pending bytes of a cut character are an invalid end of the text.
  [[nodiscard]] Result<void> close();
  // Bytes handed to the file buffer, after transcoding.
  std::uint64_t bytes() const { return bytes_; }

 private:
  IoResult<void> put(std::string_view encoded);

  BufferedWriter output_;
  const TextEncoding encoding_;
  std::string pending_;
  std::string encoded_;  // reused for each slice
  std::uint64_t bytes_ = 0;
};

}  // namespace cv
