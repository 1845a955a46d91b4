// The pure pieces of the key browser: the SCAN words of a request, scan
// pages from TYPE/PTTL replies, value paging and the console's text.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/grid.hpp"
#include "core/records/keys.hpp"
#include "engines/redis/client.hpp"
#include "engines/redis/resp.hpp"

namespace cv::redis {

// A scan page goes on through SCAN steps that matched nothing for at most
// this long, then hands back what it has with the cursor to go on from.
inline constexpr std::chrono::milliseconds kScanPageBudget{300};
// A string value is read up to this many bytes.
inline constexpr std::uint64_t kStringReadLimit = 4u * 1024u * 1024u;
// The console shows at most this much of a reply.
inline constexpr std::uint64_t kConsoleOutputLimit = 16u * 1024u * 1024u;

// The browser's type of a server type name: exact, case-sensitive; module
// types are other.
KeyType key_type_of(std::string_view type_name);

// SCAN cursor MATCH pattern COUNT n [TYPE t]: a blank pattern matches all,
// the count is kept within 1..5000, and other adds no TYPE.
Words scan_words(const ScanRequest& request, std::string_view cursor);
// The COUNT a scan request sends: 1..5000.
std::uint32_t scan_count(std::uint32_t count);

// The keys paired with their TYPE and PTTL replies, two by two; keys that
// vanished meanwhile (type none, PTTL -2) are left out.
std::vector<KeyInfo> key_infos_from_replies(const std::vector<std::string>& keys,
                                            const std::vector<Reply>& replies);

// Elements on one value page: 1..1000.
std::uint32_t value_page_size(std::uint32_t count);

// The position after a list or sorted-set page of `got` elements from
// `start`; none when the page was short or the end is reached.
std::optional<std::string> positional_next(std::int64_t start, std::size_t got, std::uint32_t n,
                                           std::uint64_t length);

// A console reply as command-line text without trailing newlines; an error
// reply as "(error) CODE message". Past 16 MiB the text is cut with a note
// of the reply's size.
ConsoleOutput console_output(const Reply& reply, std::uint32_t database);

}  // namespace cv::redis
