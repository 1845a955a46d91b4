// Fuzz target of the Arrow IPC stream reader on its own: any bytes must
// give record batches and then the end, or an error, never a crash, a hang,
// a read outside the bytes or a huge allocation. Every value of every batch
// is visited (offsets, dictionary indices, validity bits, structure
// children), so an array whose declared counts its buffers do not hold
// shows up here. A stream cut short gives the same batches as the whole
// stream up to where its bytes end, never one it has not fully got. Works
// with libFuzzer and with fuzz_driver.cpp.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engines/snowflake/arrow.hpp"
#include "fuzz_bounds.hpp"

namespace {

using namespace cv::snowflake;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "arrow_ipc_fuzz: %s\n", what);
    std::abort();
  }
}

// A running hash of what the reader hands out.
struct Digest {
  std::uint64_t h = 1469598103934665603ull;
  void add(std::string_view bytes) {
    for (char c : bytes) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    h = (h ^ 0xFF) * 1099511628211ull;
  }
  void add(std::uint64_t v) { add(std::string_view(reinterpret_cast<const char*>(&v), sizeof v)); }
};

void visit(const ArrowArray& a, std::int64_t row, Digest& d, int depth);

void visit_value(const ArrowArray& a, std::int64_t row, Digest& d, int depth) {
  check(depth <= 200, "arrays nested without end");
  check(row >= 0 && row < a.length, "a row past its array");
  if (a.is_null(row)) {
    d.add(std::uint64_t{0});
    return;
  }
  if (a.dictionary != nullptr) {
    const auto [values, at] = a.resolve(row);
    check(values != nullptr, "a dictionary index the dictionary does not hold");
    visit(*values, at, d, depth + 1);
    return;
  }
  const ArrowField& f = *a.field;
  switch (f.type) {
    case ArrowType::boolean: {
      const auto at = static_cast<std::uint64_t>(row);
      check(at / 8 < a.values.size(), "a boolean past its bitmap");
      d.add(std::uint64_t((static_cast<unsigned char>(a.values[at / 8]) >> (at % 8)) & 1));
      return;
    }
    case ArrowType::utf8:
    case ArrowType::binary:
    case ArrowType::large_utf8:
    case ArrowType::large_binary: {
      const std::uint64_t width =
          f.type == ArrowType::large_utf8 || f.type == ArrowType::large_binary ? 8 : 4;
      check((static_cast<std::uint64_t>(row) + 2) * width <= a.offsets.size(), "a value past its offsets");
      const std::int64_t begin = width == 8 ? arrow_load<std::int64_t>(a.offsets, row * 8)
                                            : arrow_load<std::int32_t>(a.offsets, row * 4);
      const std::int64_t end = width == 8 ? arrow_load<std::int64_t>(a.offsets, row * 8 + 8)
                                          : arrow_load<std::int32_t>(a.offsets, row * 4 + 4);
      check(begin >= 0 && begin <= end && static_cast<std::uint64_t>(end) <= a.data.size(),
            "a value outside its data");
      d.add(a.bytes_at(row));
      return;
    }
    case ArrowType::struct_:
      check(a.children.size() == f.children.size(), "a structure without all its children");
      for (const ArrowArray& c : a.children) visit(c, row, d, depth + 1);
      return;
    case ArrowType::floating: {
      const std::uint64_t width = static_cast<std::uint64_t>(f.bit_width / 8);
      check((static_cast<std::uint64_t>(row) + 1) * width <= a.values.size(), "a float past its buffer");
      d.add(a.values.substr(static_cast<std::size_t>(row) * width, width));
      return;
    }
    default: {
      const std::uint64_t width = static_cast<std::uint64_t>(f.bit_width / 8);
      check((static_cast<std::uint64_t>(row) + 1) * width <= a.values.size(), "a number past its buffer");
      if (f.type == ArrowType::int_ || f.type == ArrowType::decimal) {
        const auto v = arrow_integer_value(a, row);
        check(v.has_value(), "an integer array without an integer");
        d.add(static_cast<std::uint64_t>(*v));
      } else {
        d.add(a.values.substr(static_cast<std::size_t>(row) * width, width));
      }
      return;
    }
  }
}

void visit(const ArrowArray& a, std::int64_t row, Digest& d, int depth) { visit_value(a, row, d, depth); }

struct Outcome {
  std::vector<std::uint64_t> batches;  // a digest of each batch
  bool failed = false;
};

Outcome read(std::string_view bytes) {
  Outcome out;
  ArrowStreamReader reader(bytes);
  std::uint64_t rows = 0;
  for (std::size_t n = 0;; ++n) {
    // Every message takes at least its 8 bytes of framing.
    check(n <= bytes.size() / 8 + 1, "more batches than the bytes hold");
    auto batch = reader.next();
    if (!batch) {
      out.failed = true;
      check(!reader.next().value_or(std::nullopt), "a batch after a failure");
      return out;
    }
    if (!*batch) return out;
    const ArrowBatch& b = **batch;
    check(b.length >= 0, "a batch of a negative length");
    check(b.columns.size() == reader.fields().size(), "a batch without all its columns");
    rows += static_cast<std::uint64_t>(b.length);
    // The narrowest array holds eight values in a byte.
    check(rows <= 8 * bytes.size(), "more rows than the bytes hold");
    std::uint64_t cells = 0;
    Digest d;
    d.add(static_cast<std::uint64_t>(b.length));
    for (const ArrowArray& column : b.columns) {
      check(column.length >= b.length, "a column shorter than its batch");
      cells += static_cast<std::uint64_t>(b.length);
      check(cells <= 8 * bytes.size() + 8, "more cells than the bytes hold");
      for (std::int64_t r = 0; r < b.length; ++r) visit(column, r, d, 0);
    }
    out.batches.push_back(d.h);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::InputBudget budget("arrow_ipc_fuzz", size);
  // Bytes of their own, exactly as long as the input, so that the sanitizer
  // sees a read one past them.
  const auto own = std::make_unique<char[]>(size == 0 ? 1 : size);
  if (size > 0) std::memcpy(own.get(), data, size);
  const std::string_view bytes(own.get(), size);
  const Outcome whole = read(bytes);
  if (size < 2) return 0;
  // The last byte picks where the stream is cut.
  const std::size_t cut = static_cast<std::size_t>(data[size - 1]) * size / 256;
  const auto head = std::make_unique<char[]>(cut == 0 ? 1 : cut);
  if (cut > 0) std::memcpy(head.get(), data, cut);
  const Outcome part = read(std::string_view(head.get(), cut));
  check(part.batches.size() <= whole.batches.size(), "a cut stream gives more batches");
  for (std::size_t i = 0; i < part.batches.size(); ++i) {
    check(part.batches[i] == whole.batches[i], "a cut stream gives another batch");
  }
  return 0;
}
