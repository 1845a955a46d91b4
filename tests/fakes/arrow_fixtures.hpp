// The Arrow streams of tests/fakes/arrow_fixtures.mjs (written by npm
// apache-arrow), made once per test process in a temporary folder.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>

namespace cv::testing {

// Runs the Node generator on the first call, in a temporary folder named with the process id, then
// reads what it wrote into a map from file name to bytes and removes the folder. The map is a
// function-local static, so the lookups below share one copy and concurrent first callers wait for
// it. If the command fails the exception leaves the static uninitialised, and the next call starts
// again.
inline const std::map<std::string, std::string>& arrow_fixture_files() {
  static const std::map<std::string, std::string> files = [] {
    const char* source = std::getenv("CV_SOURCE_DIR");
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("cv-arrow-fixtures-" + std::to_string(getpid()));
    const std::string command = "node '" + std::string(source ? source : ".") + "/tests/fakes/arrow_fixtures.mjs' '" +
                                dir.string() + "' > /dev/null";
    if (std::system(command.c_str()) != 0) {
      throw std::runtime_error("arrow_fixtures.mjs failed: it needs node and the npm packages of tests/fakes");
    }
    std::map<std::string, std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      std::ifstream in(entry.path(), std::ios::binary);
      std::ostringstream bytes;
      bytes << in.rdbuf();
      out[entry.path().filename().string()] = bytes.str();
    }
    std::filesystem::remove_all(dir);
    return out;
  }();
  return files;
}

// The bytes of one stream, by its file name ("types.arrow").
inline const std::string& arrow_fixture(const std::string& name) {
  const auto& files = arrow_fixture_files();
  const auto it = files.find(name);
  if (it == files.end()) throw std::runtime_error("no Arrow fixture " + name);
  return it->second;
}

// The stream as the fake takes it in a script: standard base64, padded.
inline std::string arrow_fixture_base64(const std::string& name) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string& bytes = arrow_fixture(name);
  std::string out;
  // Each group of n bytes gives n + 1 letters and 3 - n equals signs. A last single byte 0x4D
  // makes the group 0x4D0000, whose first two six-bit parts are 19 and 16, so the text is "TQ==".
  // An empty stream gives an empty text.
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      group = group << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    }
    for (std::size_t k = 0; k < 4; ++k) out.push_back(k <= n ? kAlphabet[(group >> (18 - 6 * k)) & 63] : '=');
  }
  return out;
}

}  // namespace cv::testing
