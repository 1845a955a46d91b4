// Reading CQL results: 1,000,000 rows of 10 mixed columns (int, bigint,
// text, uuid, timestamp, double, boolean, decimal, list<int>, blob) as
// recorded v4 Rows frames of 5,000 rows, decoded in memory by
// decode_result_page with the editor's limits, against python3-cassandra's
// compiled ProtocolHandler.decode_message on the same frames, same run.
#include <sys/resource.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engines/cassandra/protocol.hpp"
#include "bench/bench_util.hpp"

using cv::bench::peak_rss_mib;

namespace {

using Clock = std::chrono::steady_clock;

// Appends the low bytes of v, most significant first, as the protocol wants them. put(o, 0x0102,
// 4) writes 00 00 01 02; bits above the requested width are dropped.
void put(std::string& o, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) o.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
// Names carry a two-byte length, so one may have at most 65,535 bytes. Cell values go through
// put_value, which writes a four-byte length.
void put_string(std::string& o, std::string_view s) {
  put(o, s.size(), 2);
  o += s;
}
void put_value(std::string& o, std::string_view v) {
  put(o, v.size(), 4);
  o += v;
}

// Position ties three things together: the type here, the name in kNames and the order in which
// frame appends the values. A change to one column has to be made in all three.
constexpr std::uint16_t kTypes[] = {0x0009, 0x0002, 0x000D, 0x000C, 0x000B, 0x0007, 0x0004, 0x0006, 0x0020, 0x0003};
constexpr const char* kNames[] = {"id", "total", "name", "uid", "at", "ratio", "flag", "amount", "tags", "data"};

// The body is built first because the header in front of it states its length. Ids run on from
// first, so the second page begins at row 5,000.
std::string frame(std::uint64_t first, std::uint64_t rows) {
  std::string body;
  put(body, 2, 4);  // Rows
  put(body, 0x0001, 4);  // global table spec
  put(body, 10, 4);
  put_string(body, "bench");
  put_string(body, "recorded");
  for (std::size_t c = 0; c < 10; ++c) {
    put_string(body, kNames[c]);
    put(body, kTypes[c], 2);
    // A list type is followed by the type of its elements; without it the next column's name would
    // be read from the wrong place.
    if (kTypes[c] == 0x0020) put(body, 0x0009, 2);  // list<int>
  }
  put(body, rows, 4);
  for (std::uint64_t i = first; i < first + rows; ++i) {
    // Scratch space for one value: the bytes are gathered here, then copied behind their length,
    // and it is cleared before the next use.
    std::string v;
    put(v, i, 4);
    put_value(body, v);
    v.clear();
    put(v, i * 1000003, 8);
    put_value(body, v);
    put_value(body, fmt::format("customer {}", i % 100003));
    v.clear();
    // The product wraps around, which is well defined for unsigned numbers and scatters the ids.
    // With the complement of i behind it the value has its 16 bytes.
    put(v, i * 0x9E3779B97F4A7C15ull, 8);
    put(v, ~i, 8);
    put_value(body, v);
    v.clear();
    put(v, 1'700'000'000'000ull + i * 1000, 8);
    put_value(body, v);
    v.clear();
    const double ratio = static_cast<double>(i) / 7.0;
    put(v, std::bit_cast<std::uint64_t>(ratio), 8);
    put_value(body, v);
    // Built from a count and a character, since the zero byte of an even row would end a C string
    // and leave the value empty.
    put_value(body, std::string(1, static_cast<char>(i % 2)));
    v.clear();
    put(v, 2, 4);  // scale
    // Row 123,456 gives 23,456 * 100 + 56 = 2,345,656, which reads as 23456.56 at scale 2. The
    // largest value is 9,999,999, so four signed bytes are enough.
    put(v, i % 100000 * 100 + i % 100, 4);
    put_value(body, v);
    v.clear();
    // A list holds its element count and then each element behind its own length: row 5 stores 5,
    // 6 and 7 in 4 + 3 * 8 = 28 bytes.
    put(v, 3, 4);
    for (std::uint64_t k = 0; k < 3; ++k) {
      put(v, 4, 4);
      put(v, i + k, 4);
    }
    put_value(body, v);
    put_value(body, fmt::format("blob{:08x}", i));
  }
  std::string out;
  put(out, 0x84, 1);
  put(out, 0, 1);
  put(out, 1, 2);
  put(out, 0x08, 1);
  // The length covers the body only, not the nine header bytes.
  put(out, body.size(), 4);
  return out + body;
}

}  // namespace

int main(int argc, char** argv) {
  std::string load;
  std::getline(std::ifstream("/proc/loadavg"), load);
  std::printf("load: %s\n", load.c_str());
  constexpr std::uint64_t kRows = 1'000'000, kPage = 5'000;
  std::vector<std::string> frames;
  // All 200 frames are made before the clock starts, so building them is not timed.
  for (std::uint64_t first = 0; first < kRows; first += kPage) frames.push_back(frame(first, kPage));
  const std::string path =
      (std::filesystem::temp_directory_path() / fmt::format("cv-cql-bench-{}.bin", getpid())).string();
  {
    // The frames lie back to back with no separator; the length in each header tells where the
    // next one starts.
    std::ofstream out(path, std::ios::binary);
    for (const std::string& f : frames) out << f;
  }
  const double rss_frames = peak_rss_mib();
  std::uint64_t decoded = 0;
  const auto start = Clock::now();
  for (const std::string& bytes : frames) {
    // Each frame gets a new reader and must yield exactly one message from it: both an error and
    // an incomplete frame stop the run.
    cv::cassandra::FrameReader reader;
    reader.feed({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    auto next = reader.next();
    if (!next || !*next) {
      std::fprintf(stderr, "a frame did not read\n");
      return 1;
    }
    auto page = cv::cassandra::decode_result_page(**next, 262144, 32);
    if (!page) {
      std::fprintf(stderr, "decode: %s\n", page.error().message.c_str());
      return 1;
    }
    // Only the count is kept. The page is freed at the end of each pass, so decoded rows do not
    // pile up in the second memory figure.
    decoded += page->rows.size();
  }
  const double ours = std::chrono::duration<double>(Clock::now() - start).count();
  const double rss_after = peak_rss_mib();
  std::printf("ours: %llu rows in %.3f s = %.0f rows/s; peak RSS %.0f MiB with the frames, %.0f MiB after decoding\n",
              static_cast<unsigned long long>(decoded), ours, decoded / ours, rss_frames, rss_after);

  // The optional argument is the source folder that holds the Python script; without it the
  // current folder is used.
  const std::string source = argc > 1 ? argv[1] : ".";
  const std::string command = fmt::format("/usr/bin/python3 {}/bench/cql_decode_python.py {}", source, path);
  FILE* pipe = ::popen(command.c_str(), "r");
  unsigned long long theirs_rows = 0;
  double theirs = 0;
  // The script has to print the row count and then the seconds. The null test comes first so that
  // fscanf never gets a null stream.
  if (!pipe || std::fscanf(pipe, "%llu %lf", &theirs_rows, &theirs) != 2) {
    std::fprintf(stderr, "python3-cassandra did not run\n");
  } else {
    std::printf("python3-cassandra 3.25.0 (compiled): %llu rows in %.3f s = %.0f rows/s\n", theirs_rows, theirs,
                theirs_rows / theirs);
    // This divides rates, so above 1 means faster than Python: 0.5 s against 1.5 s for the same
    // rows prints 3.00x.
    std::printf("ratio: %.2fx\n", (decoded / ours) / (theirs_rows / theirs));
  }
  if (pipe) ::pclose(pipe);
  std::filesystem::remove(path);
  return 0;
}
