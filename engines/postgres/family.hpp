// The server family behind a PostgreSQL-protocol connection and the version
// text shown for it, both read from the answer of "SELECT version()". The
// family, not the engine kind of the settings, decides how a session behaves
// once it is open. Pure functions; any thread may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cv::postgres {

// Cloudberry servers count as greenplum.
enum class ServerFamily : std::uint8_t {
  postgres = 0,
  cockroachdb = 1,
  redshift = 2,
  greenplum = 3,
};

struct FamilyDetection {
  // The server is older than PostgreSQL 10.
  bool legacy_server = false;
  ServerFamily family = ServerFamily::postgres;

  bool operator==(const FamilyDetection&) const = default;
};

// Family by case-sensitive substring, in this order: "CockroachDB",
// "Redshift", "Greenplum", "Cloudberry", else postgres. Legacy only when the
// text begins "PostgreSQL " and the part up to the first "." is an unsigned
// decimal below 10 (one leading "+" allowed).
FamilyDetection detect_server_family(std::string_view version_text);

// The display version of ServerInfo. `server_version` is the server_version
// setting, which only the postgres and greenplum probes read.
std::string server_version_text(ServerFamily family, std::string_view version_text,
                                std::optional<std::string_view> server_version);

}  // namespace cv::postgres
