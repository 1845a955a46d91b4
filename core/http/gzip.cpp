/*
 * Compresses and inflates whole gzip bodies in memory with zlib. The inflating side feeds zlib
 * from an input offset into a growing buffer, and counts consumed and produced bytes itself. Those
 * two counts decide when to grow, when to give up and whether the stream ended exactly at the last
 * input byte.
 */
#include "core/http/gzip.hpp"

#include <zlib.h>

#include <algorithm>
#include <climits>

namespace cv::http {

bool looks_gzipped(std::string_view bytes) {
  // The casts matter where char is signed: there the byte 0x8b would read as -117 and never equal
  // 0x8b.
  return bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0x1f &&
         static_cast<unsigned char>(bytes[1]) == 0x8b;
}

std::string gzip_bytes(std::string_view bytes) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // The bound needs the initialised stream, and leaves enough room for one Z_FINISH call to write
  // everything. The string is cut to total_out afterwards.
  std::string out(deflateBound(&z, static_cast<uLong>(bytes.size())) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::expected<std::string, std::string> gunzip(std::string_view bytes, std::size_t cap) {
  z_stream z{};
  // 16 + window bits: the gzip wrapper only, not raw or zlib streams.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return std::unexpected("cannot start inflating");
  // Declared only once inflateInit2 has succeeded, so inflateEnd runs on each later return, errors
  // included.
  struct End {
    z_stream* z;
    ~End() { inflateEnd(z); }
  } end{&z};
  std::string out;
  // Growth follows the inflated bytes, not a size the stream declares.
  out.resize(std::min<std::size_t>(cap, std::max<std::size_t>(bytes.size() * 4, 4096)));
  std::size_t produced = 0;
  std::size_t consumed = 0;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    // A full buffer doubles up to the cap. With a cap of 50000, 4096 grows to 8192, 16384, 32768
    // and then 50000; if that fills before the stream ends, the body is refused.
    if (produced == out.size()) {
      if (out.size() >= cap) return std::unexpected("the inflated body is too large");
      out.resize(std::min<std::size_t>(cap, out.size() * 2));
    }
    const std::size_t in_left = bytes.size() - consumed;
    // Both pointers are set again on each pass because resize may move the output. The counts are
    // clamped since zlib's are of type uInt, so a larger buffer goes through in slices.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data() + consumed));
    z.avail_in = static_cast<uInt>(std::min<std::size_t>(in_left, UINT_MAX));
    z.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    z.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size() - produced, UINT_MAX));
    const uInt in_before = z.avail_in;
    const uInt out_before = z.avail_out;
    rc = inflate(&z, Z_NO_FLUSH);
    consumed += in_before - z.avail_in;
    produced += out_before - z.avail_out;
    if (rc == Z_STREAM_END) break;
    // Output space was ensured at the top of the loop, so Z_BUF_ERROR with no input left means the
    // end of the stream never came.
    if (rc == Z_BUF_ERROR && consumed == bytes.size()) return std::unexpected("the gzip stream is cut short");
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return std::unexpected(z.msg != nullptr ? std::string("invalid gzip data: ") + z.msg
                                              : std::string("invalid gzip data"));
    }
    if (in_before == z.avail_in && out_before == z.avail_out) {
      return std::unexpected("the gzip stream is cut short");
    }
  }
  if (consumed != bytes.size()) return std::unexpected("bytes follow the end of the gzip stream");
  out.resize(produced);
  return out;
}

}  // namespace cv::http
