// The statement half of credential masking: the passwords, keys and tokens
// that the statements, commands and shell helpers of each engine carry, found
// by reading the text's literals and comments the way the engines' lexers do.
// Used by redact_secrets before its patterns.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cv {

// The text with the body of every secret literal (and every bare secret
// word) replaced by "***"; quotes, prefixes and charset introducers
// (_utf8mb4'x') and everything else kept byte for byte (a hexadecimal
// string, 0x7077, is masked whole).
// A secret's value is every literal joined into it ('a' 'b', 'a' || 'b',
// 'a' + 'b'), whatever its form. The dialect is not known, so each literal
// and comment is read both by the standard rules (doubled quotes, nested
// block comments, E'', $tag$, q'[]') and by the backslash rules of the MySQL
// family, Cypher, JavaScript and ClickHouse, and what either reading finds
// is masked; a value that either reading cannot close is masked to the end
// of the text, since the rest of the statement is inside it. Linear in the
// length of the text: past a work bound the rest of the text is masked.
std::string mask_statement_secrets(std::string_view text);

// As mask_statement_secrets, the credential keywords also read however
// misspelt (PASWORD 'pw', IDENTIFED BY 'pw', IDENTIFIED BYY 'pw',
// sp_pasword): for a statement as the user typed it, which the server may
// not have refused (or not yet), so no refusal tells where a slip is.
std::string mask_typed_statement_secrets(std::string_view text);

// The parts of `text` that mask_statement_secrets replaces, in order.
std::vector<std::string_view> statement_secrets(std::string_view text);
// The parts of `text` that mask_typed_statement_secrets replaces, in order.
std::vector<std::string_view> typed_statement_secrets(std::string_view text);

// Whether `name` (a column's, a key's, a variable's) holds a credential's
// word but only tells something of one: a count, limit, flag, date,
// algorithm or version (token_limit, has_api_key, secret_version), whose
// value is no secret.
bool describes_credential(std::string_view name);

// Whether `word` is `upper` or one typing slip from it: a letter missing,
// added, changed or two neighbours swapped (IDENTIFED, PASSWROD).
bool one_slip_from(std::string_view word, std::string_view upper);

// Whether a Redis key is named for a credential: as a whole (session_token,
// APP_API_KEYS) or by one of the segments its separators (":", ".", "-",
// braces) cut it into (app:password, password:app, user:1:pwd_hash). A
// segment's own underscores are read as a column's name is, so a name that
// tells of a credential (user:token_count) is none.
bool redis_credential_key(std::string_view key);

// Whether a column's name says it holds a credential, by the rule the
// statement masking reads column names with (password, api_key, pwd_hash;
// not password_hint nor passenger).
bool credential_column_name(std::string_view name);

// Whether `word` is a credential keyword, however misspelt: IDENTIFIED,
// PASSWORD, PASSPHRASE, alone or ending a longer name after "_"
// (MASTER_PASWORD).
bool credential_keyword(std::string_view word);

// Whether `word` is PASSWORD or IDENTIFIED as typed in a hurry: two slips
// from it, one slip from a start of it of four letters or more (PASS,
// IDENTIFY), or PASSWORD with letters left out (PWD, PASWD). Read so only in
// a statement that makes or changes an account (account_statement), where
// no other word is that close.
bool loose_credential_keyword(std::string_view word);

// Whether the word after `two_before` `before` is the name of the account
// a statement makes or changes (CREATE ROLE name, ALTER USER name, IF NOT
// EXISTS name), not one of its options.
bool names_account(std::string_view before, std::string_view two_before);

// Whether `text` starts with CREATE or ALTER of a role, user or login.
bool account_statement(std::string_view text);

// Which arguments of a call that formats the text `format` (format(),
// printf(): %s, %I, %L, %1$s, %*d) are the account's name, no secret: one
// plain literal each (no quote nor credential inside) that fills only
// placeholders before the text's first credential keyword ('ALTER ROLE %I
// PASSWORD %L'). A flag for each of `arguments`, those after the text as
// written; all false where the text names no credential or a placeholder
// cannot be read, and for a text of {} placeholders.
std::vector<bool> formatted_account_arguments(std::string_view format, std::span<const std::string_view> arguments);

}  // namespace cv
