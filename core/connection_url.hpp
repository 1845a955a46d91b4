// Reading a pasted connection URL (postgres://, mongodb+srv://, sqlite://
// and the rest) into complete, validated connection settings. A pure
// function: it opens no connection and reads no file; any thread may call it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/conn_config.hpp"
#include "core/error.hpp"

namespace cv {

namespace json {
class Writer;
}

struct ParsedConnectionUrl {
  // Built on the default record and accepted by validate_conn_config.
  ConnConfig config;
  // The URL's password or token; absent when it has none or it is empty.
  std::optional<std::string> password;
  // "database@host", or the host alone; the file name for local files.
  std::string name_suggestion;

  bool operator==(const ParsedConnectionUrl&) const = default;
};

// Reads `text`, trimmed of white space, in the first form that applies:
//  - "mongodb://" or "mongodb+srv://" (lower case exactly): the MongoDB form,
//    with a host list that may hold several hosts;
//  - "sqlite://", "sqlite3://" or "duckdb://" (any case): everything after
//    "://" is the database file path, "?" included;
//  - anything else: a URL as the WHATWG URL standard reads it, whose scheme
//    picks the engine.
// Fails with an invalid_input error carrying only a message: one of "This is
// not a valid connection URL.", "Unsupported URL scheme `{}`.", "The URL has
// no host.", "The port is not valid.", "connectTimeoutMS must be a number.",
// "connect_timeout must be a number.", "Unknown sslmode `{}`." and "Unknown
// {key} value `{}`." (a TLS switch that is neither on nor off), or the error
// of validate_conn_config unchanged.
Result<ParsedConnectionUrl> parse_connection_url(std::string_view text);

// The reply form: "config", "password" (null when absent), "name_suggestion".
void write_json(json::Writer& w, const ParsedConnectionUrl& parsed);

}  // namespace cv
