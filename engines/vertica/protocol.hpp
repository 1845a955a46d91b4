// Vertica's frontend/backend protocol, a relative of PostgreSQL's version 3:
// every frontend message built whole as bytes, every backend message body
// decoded, and the password answers of the authentication requests. No I/O:
// the connection reads a header and body and hands them here.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace cv::vertica {

using Bytes = std::string;

// The largest backend message length accepted (its own 4 bytes included).
inline constexpr std::uint32_t kMaxMessageLength = 0x20000000;
// The protocol version the StartupMessage asks for (3.16) and the first one
// whose row descriptions carry the complex-types layout (3.12).
inline constexpr std::uint32_t kRequestedProtocol = 0x00030010;
inline constexpr std::uint32_t kComplexTypesProtocol = 0x0003000C;

struct AuthRequest {
  std::int32_t code = 0;
  Bytes salt;
  std::optional<Bytes> user_salt;
  bool operator==(const AuthRequest&) const = default;
};

struct Column {
  std::string name;
  std::uint64_t table_oid = 0;
  std::uint32_t type_oid = 0;
  std::optional<std::string> type_name;
  std::int32_t type_modifier = 0;
  bool nullable = false;
  bool operator==(const Column&) const = default;
};

struct Param {
  std::uint32_t type_oid = 0;
  bool operator==(const Param&) const = default;
};

using Fields = std::vector<std::pair<char, std::string>>;

namespace msg {
struct Authentication { AuthRequest request; bool operator==(const Authentication&) const = default; };
struct ParameterStatus { std::string name, value; bool operator==(const ParameterStatus&) const = default; };
struct KeyData { std::int32_t pid = 0, key = 0; bool operator==(const KeyData&) const = default; };
struct ReadyForQuery { char status = 'I'; bool operator==(const ReadyForQuery&) const = default; };
struct RowDescription { std::vector<Column> columns; bool operator==(const RowDescription&) const = default; };
struct DataRow { std::vector<std::optional<Bytes>> values; bool operator==(const DataRow&) const = default; };
struct CommandComplete { std::string tag; bool operator==(const CommandComplete&) const = default; };
struct EmptyQuery { bool operator==(const EmptyQuery&) const = default; };
struct Error { Fields fields; bool operator==(const Error&) const = default; };
struct Notice { Fields fields; bool operator==(const Notice&) const = default; };
struct ParseComplete { bool operator==(const ParseComplete&) const = default; };
struct BindComplete { bool operator==(const BindComplete&) const = default; };
struct CloseComplete { bool operator==(const CloseComplete&) const = default; };
struct NoData { bool operator==(const NoData&) const = default; };
struct PortalSuspended { bool operator==(const PortalSuspended&) const = default; };
struct ParameterDescription { std::vector<Param> params; bool operator==(const ParameterDescription&) const = default; };
struct CommandDescription { std::string tag; bool operator==(const CommandDescription&) const = default; };
struct CopyIn { bool operator==(const CopyIn&) const = default; };
struct Other { char type = 0; bool operator==(const Other&) const = default; };
}  // namespace msg

using BackendMessage =
    std::variant<msg::Authentication, msg::ParameterStatus, msg::KeyData, msg::ReadyForQuery,
                 msg::RowDescription, msg::DataRow, msg::CommandComplete, msg::EmptyQuery, msg::Error,
                 msg::Notice, msg::ParseComplete, msg::BindComplete, msg::CloseComplete, msg::NoData,
                 msg::PortalSuspended, msg::ParameterDescription, msg::CommandDescription, msg::CopyIn,
                 msg::Other>;

// Decodes one body; the failure is a text ("message ended early", "string
// without terminator", "type pool index out of range", "unexpected user salt
// size {}"). `complex_types` selects the row-description layout that carries
// parent attribute numbers.
std::expected<BackendMessage, std::string> read_backend_message(char type, std::string_view body,
                                                                bool complex_types);

// The message's variant and payload as the start-up failure shows it.
std::string debug_text(const BackendMessage& message);

inline constexpr std::string_view kSslRequest{"\x00\x00\x00\x08\x04\xd2\x16\x2f", 8};
inline constexpr std::string_view kTerminate{"X\x00\x00\x00\x04", 5};

Bytes startup_message(std::span<const std::pair<std::string, std::string>> pairs);
Bytes cancel_request(std::int32_t pid, std::int32_t key);
Bytes password_message(std::string_view password);
Bytes query_message(std::string_view sql);
Bytes parse_message(std::string_view sql);
Bytes describe_message();
Bytes bind_message(std::span<const std::optional<Bytes>> values, std::span<const std::uint32_t> type_oids);
Bytes execute_message();
Bytes sync_message();
Bytes flush_message();
Bytes copy_fail_message(std::string_view reason);

enum class Digest : std::uint8_t { md5, sha512 };

// The text of the PasswordMessage answering `request`; none when the code
// has no password form.
std::optional<std::string> password_response(const AuthRequest& request, std::string_view user,
                                             const std::optional<std::string>& password);
// Two passes: hex(digest(password + first_salt)), then hex(digest(that + salt)).
std::string salted_hex_digest(std::string_view password, std::string_view first_salt,
                              const AuthRequest& request, Digest digest);

}  // namespace cv::vertica
