// The account endpoint of a Snowflake connection and the program's error for
// each failure the service or the HTTP exchange reports.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/conn_config.hpp"
#include "core/error.hpp"
#include "core/http/client.hpp"

namespace cv::snowflake {

// Appended to a bare account locator; its second-level label marks a host
// that already names the vendor's domain.
inline constexpr std::string_view kAccountDomain = "snowflakecomputing.com";
inline constexpr std::string_view kAccountDomainLabel = "snowflakecomputing";

// The "account" property when it is not blank, else the host's first label
// in upper case.
std::string snowflake_account_name(const ConnConfig& settings);

// "scheme://host[:port]" without a trailing slash; `tunnel_port` replaces the
// connection's port while an SSH tunnel is open.
std::string snowflake_base_url(const ConnConfig& settings,
                               std::optional<std::uint16_t> tunnel_port = std::nullopt);

// The host part of a base URL, without brackets: the name a tunnel resolves.
std::string base_url_host(std::string_view base_url);

// The Authorization value of a signed-in session; a session without a token
// (never signed in, or closed) sends nothing.
Result<std::string> session_token_header(const std::optional<std::string>& token);

bool uses_key_pair_login(const ConnConfig& settings);

// An error envelope of the service: its code picks kind and next step.
// `secrets` (the password, the session token) are masked in every form the
// message may echo them in.
AppError snowflake_error(const ConnConfig& settings, std::span<const std::string> secrets,
                         const std::optional<std::string>& code,
                         const std::optional<std::string>& message);

// A login, query, abort, close or chunk exchange that failed to complete.
AppError snowflake_transport_error(const http::Failure& failure, std::span<const std::string> secrets);

}  // namespace cv::snowflake
