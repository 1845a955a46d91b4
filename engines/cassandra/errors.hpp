// Every failure of the CQL client as the program's error, with the same
// kinds and sentences as the other engines.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "core/error.hpp"

namespace cv::cassandra {

// Error codes of the native protocol's ERROR message.
namespace server_code {
inline constexpr std::int32_t server_error = 0x0000;
inline constexpr std::int32_t protocol_error = 0x000A;
inline constexpr std::int32_t bad_credentials = 0x0100;
inline constexpr std::int32_t unavailable = 0x1000;
inline constexpr std::int32_t overloaded = 0x1001;
inline constexpr std::int32_t is_bootstrapping = 0x1002;
inline constexpr std::int32_t truncate_error = 0x1003;
inline constexpr std::int32_t write_timeout = 0x1100;
inline constexpr std::int32_t read_timeout = 0x1200;
inline constexpr std::int32_t read_failure = 0x1300;
inline constexpr std::int32_t function_failure = 0x1400;
inline constexpr std::int32_t write_failure = 0x1500;
inline constexpr std::int32_t syntax_error = 0x2000;
inline constexpr std::int32_t unauthorized = 0x2100;
inline constexpr std::int32_t invalid = 0x2200;
inline constexpr std::int32_t config_error = 0x2300;
inline constexpr std::int32_t already_exists = 0x2400;
inline constexpr std::int32_t unprepared = 0x2500;
}  // namespace server_code

// How running a statement failed, as the client sees it.
struct CqlFailure {
  enum class Category : std::uint8_t {
    bad_statement,  // refused before anything was sent
    no_node,  // nothing to send to: no contact point or no usable connection
    server_answer,  // the last attempt (or a failed prepare's first) got an ERROR
    client_timeout,  // our own request time-out passed
    other,  // broken connection, unreadable response, keyspace switch...
  };
  Category category = Category::other;
  std::string description;  // the client's text of the whole failure
  std::int32_t code = 0;  // server_answer
  std::string server_message;  // server_answer
  std::chrono::milliseconds timeout{0};  // client_timeout
};

AppError cql_execution_error(const CqlFailure& failure);

// `keyspace_switch`: the session opened but could not USE its keyspace.
AppError cql_connect_error(std::string_view description, bool keyspace_switch);

}  // namespace cv::cassandra
