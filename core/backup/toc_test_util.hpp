// Tables of contents for the tests of the backup files: toc.dat as
// pg_dump 15 to 17 write it for a directory or tar backup.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cv::backup::testing {

inline std::string pg_int(std::int64_t value) {
  std::string out(1, value < 0 ? '\1' : '\0');
  const std::uint64_t magnitude = value < 0 ? static_cast<std::uint64_t>(-value) : value;
  for (int i = 0; i < 4; ++i) out += static_cast<char>((magnitude >> (8 * i)) & 0xff);
  return out;
}
inline std::string pg_text(const std::optional<std::string>& text) {
  return text ? pg_int(static_cast<std::int64_t>(text->size())) + *text : pg_int(-1);
}

// A table of contents of pg_dump 15's layout with one entry per file name,
// the large-object lists among them when `kind` says BLOBS; each table's
// data loaded by `copy` (empty: INSERT statements).
inline std::string toc(const std::vector<std::string>& files, char minor = 14, char format = 3,
                       const std::string& kind = "TABLE DATA",
                       const std::string& copy = "COPY public.t (a) FROM stdin;\n") {
  std::string out = "PGDMP";
  out += '\1';
  out += minor;
  out += '\0';
  out += '\4';
  out += '\x8';
  out += format;
  out += minor >= 15 ? std::string(1, '\0') : pg_int(-1);
  for (int i = 0; i < 7; ++i) out += pg_int(i);
  out += pg_text("shop") + pg_text("15.4") + pg_text("15.4");
  out += pg_int(static_cast<std::int64_t>(files.size()));
  int id = 1;
  for (const auto& file : files) {
    out += pg_int(id++) + pg_int(1) + pg_text("0") + pg_text("0") + pg_text("t") +
           pg_text(file.ends_with(".toc") ? kind : "TABLE DATA") + pg_int(3) + pg_text("") + pg_text("") +
           pg_text(copy) + pg_text("public") + pg_text(std::nullopt);
    if (minor >= 14) out += pg_text("");
    if (minor >= 16) out += pg_int(114);
    out += pg_text("owner") + pg_text("false") + pg_text("7") + pg_text(std::nullopt);
    out += pg_text(file);
  }
  return out;
}

}  // namespace cv::backup::testing
