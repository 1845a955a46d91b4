// The SSH-2 algorithms the client asks for, in order of preference, and
// which of them the linked libssh implements. libssh drops the names it does
// not know from a list it is given, so what a hop really offers is the
// wanted list without those; the gaps are logged once when the client
// settings are first built.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cv::ssh {

enum class AlgorithmKind : unsigned char { key_exchange, host_key, cipher, mac, compression };

struct WantedAlgorithms {
  AlgorithmKind kind;
  std::string_view name;  // "key_exchange", "host_key", ...
  std::span<const std::string_view> algorithms;
};

// Every kind with its wanted algorithms, in order of preference.
std::span<const WantedAlgorithms> wanted_algorithms();

// Whether the linked libssh accepts `algorithm` for `kind`.
bool library_implements(AlgorithmKind kind, std::string_view algorithm);

// The wanted algorithms of `kind` that the library implements, in order.
std::vector<std::string_view> offered_algorithms(AlgorithmKind kind);

// What the library lacks, "key_exchange=a,b host_key=c", kinds with no gap
// left out; empty when it lacks nothing.
std::string missing_algorithms();

// The names joined with commas, as libssh takes a list.
std::string comma_list(std::span<const std::string_view> names);

}  // namespace cv::ssh
