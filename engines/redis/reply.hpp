// What the rest of the program makes of Redis replies and failures: the
// AppError of a failure, the command-line text of a reply, result cells and
// pages, INFO fields, the server's version text and console words. Pure.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/engine/records.hpp"
#include "core/error.hpp"
#include "core/records/keys.hpp"
#include "engines/redis/client.hpp"
#include "engines/redis/resp.hpp"

namespace cv::redis {

inline constexpr std::string_view kAuthAction = "Check the username and password (or ACL user) of this connection.";
inline constexpr std::string_view kNetworkAction = "Check that the server is running and reachable.";
inline constexpr std::string_view kTimeoutAction = "The server did not answer in time. Try again or raise the timeout.";
// The editor's lost connection is opened again by the next command itself:
// nothing for the user to reconnect.
inline constexpr std::string_view kReopensAction = "Run the command again; a new connection is opened for it.";
inline constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

AppError map_redis_error(const Failure& failure);

// Past this many bytes `reply_text` adds no further items: every nested
// line repeats its indentation, so a deep reply's text could be hundreds of
// times its bytes. Whoever shows the text cuts it well before this.
inline constexpr std::size_t kReplyTextStop = 32u << 20;

// Appends the command-line text of `reply`; `prefix` indents nested lines.
void reply_text(const Reply& reply, std::string_view prefix, std::string& out);
std::string double_text(double value);
Cell reply_cell(const Reply& reply, std::uint64_t text_limit, std::uint64_t head_limit);
// Compact JSON text.
std::string reply_json(const Reply& reply);
ResultPage reply_page(const Reply& reply, const Words& words, std::uint64_t text_limit,
                      std::uint64_t head_limit);

std::vector<Reply> reply_items(const Reply& reply);
std::optional<std::string> reply_bytes(const Reply& reply);
std::string reply_text_lossy(const Reply& reply);
std::vector<std::pair<RString, RString>> reply_pairs(const Reply& reply);
std::int64_t text_int_or_zero(const std::optional<std::string>& text);
bool is_score_text(std::string_view text);
AppError key_gone_error();

using InfoFields = std::map<std::string, std::string, std::less<>>;
InfoFields parse_info(std::string_view text);
std::string server_version_text(const InfoFields& fields);
Result<Words> read_console_words(std::string_view line);

// The reply's text for INFO-like commands: bulk, simple and verbatim text.
Outcome<std::string> reply_as_text(const Reply& reply);
Outcome<std::vector<std::string>> reply_as_texts(const Reply& reply);
Outcome<std::int64_t> reply_as_int(const Reply& reply);

// An unsigned 32-bit decimal number with an optional leading "+".
std::optional<std::uint32_t> read_u32_text(std::string_view text);

}  // namespace cv::redis
