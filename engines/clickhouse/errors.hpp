// Every failure of a ClickHouse request as the program's error: failures of
// the HTTP transfer itself, and exceptions the server reports in an error
// reply or writes into a result body after its headers were sent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/http/client.hpp"

namespace cv::clickhouse {

// `text` with a password of at least 3 bytes masked in every form a reply
// may echo it in (redact_secrets_with_saved), then the common masking.
std::string mask_password(std::string_view text, const std::optional<std::string>& password);

// timeout when the transfer ran out of time; tls when its words speak of a
// certificate or TLS; network otherwise. Each with its standard action.
AppError map_transport_error(const http::Failure& failure,
                             const std::optional<std::string>& password);

// The code from the X-ClickHouse-Exception-Code header when it is visible
// ASCII and an unsigned 32-bit decimal (an optional leading "+").
std::optional<std::uint32_t> header_exception_code(std::string_view value);

// The server's exception: its code (from the header, else the text's
// "Code: N." prefix) picks kind and action; the message is the text after
// "DB::Exception: " and before the last " (version ".
AppError map_server_exception(std::optional<std::uint32_t> code, std::string_view text,
                              long http_status, const std::optional<std::string>& password);

}  // namespace cv::clickhouse
