// One connection's settings (ConnConfig and the types it is made of), the one
// check that decides whether a record may be used, and the choice of the
// address a driver dials. Everything here is a plain value or a pure
// function; any thread may call it. The JSON forms live in
// core/records/connection.hpp.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/engine_kind.hpp"
#include "core/error.hpp"

namespace cv {

// How TLS is used and verified. The numbers are stored; never reorder.
enum class SslMode : std::uint8_t {
  disable = 0,
  prefer = 1,
  require = 2,
  verify_ca = 3,
  verify_full = 4,
};

// Index i holds the name of the mode with value i ("verify-ca").
inline constexpr std::array<std::string_view, 5> kSslModeNames = {
    "disable", "prefer", "require", "verify-ca", "verify-full",
};
std::string_view ssl_mode_name(SslMode mode);

// Reads the spellings that connection URLs and other tools' files use:
// ASCII letters are lower-cased and "_" becomes "-" (no trimming), then
// disable/disabled/false, allow/prefer/preferred, require/required/true,
// verify-ca, verify-full/verify-identity. None for anything else.
std::optional<SslMode> parse_ssl_mode(std::string_view text);

// What the value of a TLS switch (ssl=, tls=, useSSL=, encrypt=) asks, in
// any letter case: true for 1/yes/true/on/strict/require/required/mandatory
// and for no value at all (a bare `?ssl` turns TLS on, as pgjdbc reads it),
// false for 0/no/off/false/disable/disabled, none for anything else.
std::optional<bool> tls_switch_value(std::string_view value);

struct TlsFiles {
  std::optional<std::string> ca_file;
  std::optional<std::string> client_cert_file;
  std::optional<std::string> client_key_file;

  bool operator==(const TlsFiles&) const = default;
};

// Pool, retry, keep-alive and idle settings; the defaults are those a stored
// record without options gets.
struct ConnOptions {
  std::uint32_t keepalive_secs = 60;    // 0–7200
  std::uint32_t connect_retries = 0;    // 0–10
  std::uint32_t idle_timeout_mins = 0;  // 0–1440; 0 never closes the session
  std::uint32_t pool_size = 4;          // 1–32

  bool operator==(const ConnOptions&) const = default;
};

// Sign-in to one SSH server. The secret (password or key passphrase) is
// kept in the system secret store, never here.
struct SshPasswordAuth {
  bool operator==(const SshPasswordAuth&) const = default;
};
struct SshPrivateKeyAuth {
  std::string path;
  bool operator==(const SshPrivateKeyAuth&) const = default;
};
struct SshAgentAuth {
  bool operator==(const SshAgentAuth&) const = default;
};
// The alternative index is the variant's place in kSshAuthMethods.
using SshAuth = std::variant<SshPasswordAuth, SshPrivateKeyAuth, SshAgentAuth>;
inline constexpr std::array<std::string_view, 3> kSshAuthMethods = {"password", "private_key",
                                                                    "agent"};

struct SshHop {
  std::string host;
  std::uint16_t port = 0;
  std::string username;
  SshAuth auth;

  bool operator==(const SshHop&) const = default;
};

// An SSH route: the jump hosts are passed first, in order, and `host` is the
// server that opens the forward to the database. Hop i of the chain is
// jumps[i] for i < jumps.size(), then `host`.
struct SshTunnel {
  SshHop host;
  std::vector<SshHop> jumps;

  bool operator==(const SshTunnel&) const = default;
};

inline constexpr std::size_t kMaxJumpHosts = 4;

// Database sign-in. Passwords are never part of the record.
struct PasswordAuth {
  bool operator==(const PasswordAuth&) const = default;
};
struct AwsIamAuth {
  std::string region;
  std::optional<std::string> profile;
  bool operator==(const AwsIamAuth&) const = default;
};
struct AzureAdAuth {
  bool operator==(const AzureAdAuth&) const = default;
};
// For BigQuery: the Google Cloud command-line sign-in.
struct GcpIamAuth {
  bool operator==(const GcpIamAuth&) const = default;
};
// The alternative index is the variant's place in kAuthMethods.
using AuthMethod = std::variant<PasswordAuth, AwsIamAuth, AzureAdAuth, GcpIamAuth>;
inline constexpr std::array<std::string_view, 4> kAuthMethods = {"password", "aws_iam", "azure_ad",
                                                                 "gcp_iam"};

// Property keys the core itself reads.
inline constexpr std::string_view kPropRegion = "region";         // DynamoDB
inline constexpr std::string_view kPropDataset = "dataset";       // BigQuery
inline constexpr std::string_view kPropLocation = "location";     // BigQuery
inline constexpr std::string_view kPropEndpoint = "endpoint";     // BigQuery
inline constexpr std::string_view kPropKeyFile = "key_file";      // BigQuery
inline constexpr std::string_view kPropAccountId = "account_id";  // Cloudflare D1

// One connection's settings, a plain owned value. A value-initialised
// ConnConfig is the default record that connection URLs are built on.
struct ConnConfig {
  EngineKind engine = EngineKind::postgres;
  // For DynamoDB an optional endpoint host; unused by the local-file engines
  // and BigQuery.
  std::string host = "localhost";
  std::uint16_t port = 5432;
  // A name; for SQLite and DuckDB the file path or ":memory:"; for BigQuery
  // the project ID; for D1 the database ID or name; for the Redis family the
  // database number.
  std::string database;
  // For DynamoDB with password sign-in the access key ID.
  std::string username;
  SslMode ssl_mode = SslMode::verify_full;
  std::uint32_t connect_timeout_secs = 10;
  TlsFiles tls_files;
  std::optional<SshTunnel> ssh;
  bool read_only = false;
  ConnOptions options;
  AuthMethod auth;
  // Engine-specific settings, sorted by key (byte order).
  std::map<std::string, std::string> properties;

  bool operator==(const ConnConfig&) const = default;
};

// Decides whether `config` may be used: nothing, or an invalid_input error
// whose message is one fixed sentence and whose other fields are absent. The
// first failing rule decides; nothing is corrected (a host with spaces around
// it passes and keeps them).
[[nodiscard]] Result<void> validate_conn_config(const ConnConfig& config);

// The parts of that check, with the same result form.
[[nodiscard]] Result<void> validate_pool_options(const ConnOptions& options);
[[nodiscard]] Result<void> validate_ssh_tunnel(const SshTunnel& tunnel);
[[nodiscard]] Result<void> check_tls_paths(const TlsFiles& files);

// Host rule: the trimmed text must be non-empty ("{label} is required."), at
// most 255 bytes and free of white space, "/" and control characters ("{label}
// contains characters that are not allowed.").
[[nodiscard]] Result<void> check_host_text(std::string_view text, std::string_view label);

// A list of contact points separated by commas ("db1, db2:9043"), the host
// of a Cassandra or ScyllaDB connection: each entry follows the host rule,
// white space around entries and empty entries are allowed, at least one
// entry is required ("Host is required.") and the whole text is at most 4096
// bytes.
inline constexpr std::size_t kMaxContactPointsBytes = 4096;
[[nodiscard]] Result<void> check_contact_points(std::string_view text);

// File-path rule for paths chosen in a file dialog: non-empty, at most 4096
// bytes, no control characters, starting with "/". The path is taken as it
// is; callers trim where the rule asks for it.
[[nodiscard]] Result<void> check_dialog_path(std::string_view path, std::string_view label);

// 1–64 bytes of ASCII letters, digits, "-", "_" and ".".
bool is_valid_aws_name(std::string_view text);

// An IPv4 or IPv6 address with a port: the local end of an SSH forward.
struct SocketAddress {
  enum class Family : std::uint8_t { ipv4, ipv6 };
  Family family = Family::ipv4;
  // Network order; an IPv4 address uses the first four bytes.
  std::array<std::uint8_t, 16> bytes{};
  std::uint16_t port = 0;

  // Parses "127.0.0.1" or "::1" (no brackets); none for anything else.
  static std::optional<SocketAddress> from_ip_text(std::string_view ip, std::uint16_t port);
  // Dotted form for IPv4, the standard compressed form without brackets for IPv6.
  std::string ip_text() const;

  bool operator==(const SocketAddress&) const = default;
};

// What an engine factory receives to test, open or list: the settings as
// configured (host and port are not rewritten for a tunnel), the password or
// cloud access token, and the local end of the SSH forward when the
// connector opened one.
struct ConnectRequest {
  ConnConfig config;
  std::optional<std::string> password;
  std::optional<SocketAddress> tunnel_addr;
  // A watch's own connection: none of its reads (its sign-in's included)
  // waits longer than this for a lock, so that none is left waiting on the
  // server once the watch gave up on it. 0: no bound of its own. Only the
  // PostgreSQL kind takes it.
  std::uint32_t lock_timeout_ms = 0;
};

struct DialTarget {
  std::string host;
  std::uint16_t port = 0;

  bool operator==(const DialTarget&) const = default;
};

// The host text and port a wire-protocol driver dials: the tunnel's local
// address when there is one, else a copy of the configured host and port.
DialTarget dial_host_port(const ConnectRequest& request);

}  // namespace cv
