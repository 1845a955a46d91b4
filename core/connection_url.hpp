// Reading a pasted connection URL (postgres://, mongodb+srv://, sqlite://
// and the rest) into complete, validated connection settings. A pure
// function: it opens no connection and reads no file; any thread may call it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
  // The URL's TLS settings the connection does not use, as unused_tls_note
  // names them (a secret by its key alone); url_notes adds the mode taken.
  std::vector<std::string> unused_tls;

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

// The notes of the reply: each of the URL's TLS settings the connection
// does not use, with what the connection checks instead.
std::vector<std::string> url_notes(const ParsedConnectionUrl& parsed);

// The reply form: "config", "password" (null when absent), "name_suggestion",
// "notes" (url_notes).
void write_json(json::Writer& w, const ParsedConnectionUrl& parsed);

// Trimmed, control characters (below U+0020, U+007F to U+009F) removed,
// cut after `limit` characters.
std::string clean_import_text(std::string_view text, std::size_t limit);
// Whether a TLS setting's key names a secret (a key's passphrase, a key
// store's password): its value is never shown or kept.
bool tls_key_is_secret(std::string_view key);
// The note that a URL or a tool's file sets `key` to `value`, a TLS
// setting the connection does not use, and `why`; a secret is named by its
// key alone. Without a `why`, the key says it: a cipher or version limit, a
// passphrase, or any other setting.
std::string unused_tls_note(std::string_view key, std::string_view value, std::string_view why = {});
// `note`, a sentence of unused_tls_note's, with what the connection of
// `mode` and `files` checks: "…; the connection checks the certificate and
// the host name (verify-full)."
std::string with_tls_mode_taken(std::string_view note, SslMode mode, const TlsFiles& files);
// libpq and the MySQL client check the server's chain against a root
// certificate they are given even under require (libpq: "if a root CA file
// exists, require behaves as verify-ca"; the MySQL client: a CA file implies
// VERIFY_CA; redis-cli checks the chain whenever TLS is on); the MongoDB
// and SQL Server drivers check nothing under require, so a CA file given
// with it is there to check against. Such a pair reads as verify-ca.
bool require_with_ca_checks_chain(EngineKind engine);

}  // namespace cv
