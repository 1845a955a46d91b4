// The three servers behind the MySQL protocol and the SQL texts in which
// they differ: version texts, statement time limits, system schemas, the
// catalog column lists, roles.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cv::mysql {

// Fixed when a session opens.
enum class MySqlFlavour : std::uint8_t { mysql = 0, mariadb = 1, singlestore = 2 };

// "MySQL", "MariaDB", "SingleStore".
std::string_view flavour_display_name(MySqlFlavour flavour);

// SingleStore when the version comment (ASCII case ignored) holds
// "singlestore" or "memsql"; else MariaDB when the version text holds
// "mariadb"; else MySQL.
MySqlFlavour detect_flavour(std::string_view version,
                            const std::optional<std::string>& version_comment);

// "{display name} {version up to its first "-"}" ("MariaDB 10.11.6").
std::string server_version_text(MySqlFlavour flavour, std::string_view version);

// The statement that sets the session's statement time limit: MySQL in
// milliseconds, MariaDB in seconds; none for SingleStore (0 lifts the limit).
std::optional<std::string> time_limit_statement(MySqlFlavour flavour, std::uint32_t seconds);

// The setup statements of a catalog connection, in list order (they run
// from the last to the first, so the time limit comes first).
std::vector<std::string> catalog_setup_statements(MySqlFlavour flavour);

inline constexpr std::string_view kReadOnlyStatement = "SET SESSION TRANSACTION READ ONLY";
// The catalog connections' statement time limit.
inline constexpr std::uint32_t kCatalogTimeLimitSecs = 60;

// The system schemas, as an SQL list spliced into catalog queries.
std::string_view system_schema_list(MySqlFlavour flavour);
// The five table columns (schema, name, type, rows, comment) of catalog
// queries.
std::string_view table_column_list(MySqlFlavour flavour);

// Whether the server has roles: MariaDB yes, SingleStore no, MySQL from
// major version 8 (read from the first word of the version text that begins
// with a digit).
bool mysql_supports_roles(MySqlFlavour flavour, std::string_view version_text);

}  // namespace cv::mysql
