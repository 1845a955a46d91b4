// Masking of credentials in texts that leave the core: error messages,
// server details and hints, log lines.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine_kind.hpp"

namespace cv {

struct AppError;

// The text that stands in place of every masked secret.
inline constexpr std::string_view kMask = "***";

// Masks URL passwords, key=value secrets, bearer tokens and the secrets of
// every engine's statements, commands and shell helpers (their literals and
// comments read by the rules of each dialect that could apply). A text
// without credentials comes back byte for byte.
// Thread-safe; the patterns are compiled once per process.
std::string redact_secrets(std::string_view text);

// Masks each value of `text` shaped as a PostgreSQL password verifier,
// whatever carried it there (a copy in the user's own table read back, a
// view over one, a later session): SCRAM-SHA-256$<iterations>:<salt>$<stored
// key>:<server key> and md5 followed by 32 hexadecimal digits, in any letter
// case and reversed too; a head of one a server's echo cut short with dots
// (Failing row contains (SCRAM-SHA-256$4096:salt$key...)) too. Part of
// redact_secrets.
std::string mask_postgres_verifiers(std::string_view text);

// `statement` with every stored password hash (mariadb_hash_forms_masked)
// and verifier (mask_postgres_verifiers) masked where the statement writes a
// value or a name: in its literals by either dialect's reading, its quoted
// names ("x", `x`) and dollar quotes, and in its comments (--, /* */, #,
// MariaDB's executable /*! */ read as the statement it is); in the pieces
// of one the server builds ('md5' || '…', 'md5' '…' over a line,
// CONCAT('*', '…'), CONCAT_WS, format) and in the hexadecimal or base64 of
// one (0x2a…, X'…', UNHEX('…'), FROM_BASE64('…')). Its code stays, so a bare
// word of such a shape (a name the user chose) is kept. With `engine`, only
// the shapes that engine's accounts are stored in: PostgreSQL's verifiers
// for Flavor::postgres, MariaDB's hashes (its 16-digit old-password one
// among them, which 10.11 still stores) for Flavor::mysql; both for any
// other or none. Part of redact_statement_run.
std::string mask_stored_credential_literals(std::string_view statement,
                                            std::optional<Flavor> engine = std::nullopt);

// The part of redact_secrets that reads HTTP's credentials: the value of
// every Authorization header quoted (in any spelling of its name and scheme:
// Proxy-Authorization, HTTP_AUTHORIZATION, a JSON key escaped or not), the
// token after Bearer, an ApiKey token that reads as one, a Basic token of
// user:password; a challenge's parameters (Bearer realm="x") stay.
std::string mask_http_credentials(std::string_view text);

// Masks every occurrence of `secret` (when at least 3 bytes long) and of
// the forms it is echoed in (percent-encoded, hexadecimal, as an HTML page or
// a JSON text escapes it, every base64 token that holds it whole, as an
// Authorization: Basic header of user:password does; for an API key that is
// base64 of id:key, its decoded pair and its key too; reversed, in any letter
// case, its UTF-8 misread as Latin-1, a head of it an echo cut short, half of
// a long one), then applies redact_secrets. Only the secret's own characters
// are masked: a word that holds it keeps the rest.
std::string redact_secrets_with(std::string_view text, std::string_view secret);
// As above for each of `secrets` (a session's saved database and SSH
// passwords).
std::string redact_secrets_with_all(std::string_view text, std::span<const std::string> secrets);
// Only the first half of that: each secret and its encoded forms masked,
// and every literal whose value as the server reads it holds one (E'pa\$s',
// U&'pa\0024s', 'pa' 'ss', 'pa' || 'ss', format('%s%s', 'pa', 'ss'),
// CONCAT_WS('', 'pa', 'ss'), INSERT('paXss', 3, 1, '')).
std::string mask_saved_secrets(std::string_view text, std::span<const std::string> secrets);
// As mask_saved_secrets for a statement: where it opens as an SQL statement
// (bare_names), a bare name of it that is one of `saved` (the session's
// saved passwords: a column, an alias, a table named test when the saved
// password is test) stays; inside its literals and comments, and as a
// value, each of `secrets` is masked. A value the statement's own masking
// took out is masked as a bare word too (IDENTIFIED BY pw; SELECT pw).
std::string mask_saved_secrets_in_statement(std::string_view statement,
                                            std::span<const std::string> secrets,
                                            std::span<const std::string> saved);

// As above with a secret that may be unknown (a connection without a
// password or token): then only redact_secrets applies.
std::string redact_secrets_with_saved(std::string_view text, const std::optional<std::string>& secret);
// As redact_secrets_with for a server's refusal of `statement`: a name the
// refusal quotes after a word for what it names (relation "test" does not
// exist, the secret test) stays where the statement gives that name bare
// and holds the secret nowhere else. Without a statement, redact_secrets_with.
std::string redact_refusal_with(std::string_view error, std::string_view statement,
                                std::string_view secret);

// Masks every literal of `statement` whose whole body is `secret` ('pw',
// "pw", `pw`), when the secret is at least 3 bytes long; the quotes stay.
// For a statement that carries a connection's saved password as a plain
// literal, masked as the engine masks that password in its errors.
std::string redact_secret_literals(std::string_view statement, const std::optional<std::string>& secret);
std::string redact_secret_literals(std::string_view statement, std::span<const std::string> secrets);

// Masks the error of a statement: every quoted fragment of the error that is
// one of the statement's secrets or the start of one (a server echoes what it
// could not read: near ''pw' at line 1, at or near "'pw"), every word that
// masking `statement` took out, then applies redact_secrets.
std::string redact_statement_error(std::string_view error, std::string_view statement);

// Every value that masking `statement` as typed takes out
// (mask_typed_statement_secrets) masked wherever it is in `text`, in the
// forms a saved secret is masked in (mask_saved_secrets): a server may quote
// the statement whole or echo a value in an error that points elsewhere.
// Each of `saved` (the session's saved passwords: the database's and each
// SSH hop's, which the engine alone does not know) is masked too.
std::string mask_statement_values(std::string_view text, std::string_view statement,
                                  std::span<const std::string> saved = {});
// `saved` followed by every value that masking `statement` as typed takes
// out: what the history entries of each statement of a script are masked
// with, since a script may set a value in one statement and send it as a
// credential in another.
std::vector<std::string> statement_values(std::string_view statement, std::span<const std::string> saved = {});
// As above for message, detail and hint of `error`.
AppError mask_statement_values(AppError error, std::string_view statement,
                               std::span<const std::string> saved = {});

// The same for the values a statement bound or a file brought (a row's
// cells): what masking each value as a typed statement takes out, masked in
// message, detail and hint, since a server's refusal of a row may quote it
// (Failing row contains (…), Key (…)=(…), Duplicate entry '…'). A value
// whose head the error does not hold is not read, so a long batch costs
// little.
AppError mask_echoed_values(AppError error, std::span<const std::optional<std::string>> values);
std::string mask_echoed_values(std::string_view text, std::span<const std::optional<std::string>> values);

// A statement and the server's refusal of it, masked as the history keeps
// them and as the assistant sends them.
struct MaskedRun {
  std::string statement;
  std::optional<std::string> error;
};

// Masks `statement` as redact_secrets does, the literals that are
// `saved_password` too (redact_secret_literals), and every other copy of
// it but a bare name (mask_saved_secrets_in_statement), and the stored
// hashes and verifiers it writes (mask_stored_credential_literals); masks `error` as
// redact_statement_error does, and every occurrence of the saved password in
// it. A statement refused as a syntax error at or after a credential
// keyword, however misspelt (IDENTIFED BY, PASSWROD), is masked from that
// keyword on, since its credential cannot be told from the rest; without
// such a refusal a misspelt keyword's value is masked as the keyword's
// would be (mask_typed_statement_secrets).
// `engine`: the session's query language, whose stored shapes alone are
// masked (mask_stored_credential_literals).
MaskedRun redact_statement_run(std::string_view statement, const std::optional<std::string>& error,
                               const std::optional<std::string>& saved_password,
                               std::optional<Flavor> engine = std::nullopt);
// As above with every saved secret of a session (its database password and
// each SSH hop's), each masked as the saved password is.
MaskedRun redact_statement_run(std::string_view statement, const std::optional<std::string>& error,
                               std::span<const std::string> saved_secrets,
                               std::optional<Flavor> engine = std::nullopt);

// Masks message, detail and hint of `error` with redact_secrets_with; kind,
// code, action and position are kept.
AppError redact_error_with(AppError error, std::string_view secret);
// As above with each of `secrets` (a token, a client secret, a key).
AppError redact_error_with_all(AppError error, std::span<const std::string> secrets);
AppError redact_error_with_saved(AppError error, const std::optional<std::string>& secret);

}  // namespace cv
