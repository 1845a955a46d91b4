#include "core/redact.hpp"
#include "core/base64.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdint>
#include <deque>
#include <ctime>
#include <latch>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "core/error.hpp"
#include "core/json/writer.hpp"
#include "core/redact_statements.hpp"
#include "core/testing/credential_statements.hpp"
#include "core/testing/growth_timer.hpp"
#include "core/testing/word_texts.hpp"
#include "core/text.hpp"

namespace cv {
void TEST_redact_force_interpreter(bool on);
void TEST_redact_statements(bool on);
std::string secret_name_lookbehind();
}  // namespace cv

namespace cv {
namespace {

struct Case {
  const char* name;
  std::string input;
  std::string expected;
};

// Shows control and non-ASCII bytes, so a failing case can be read.
std::string visible(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  return out;
}

void expect_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redact_secrets(c.input), c.expected) << visible(c.input);
  }
}

// The documented behaviour of the four base rules.
const std::vector<Case>& base_cases() {
  static const std::vector<Case> cases = {
      {"url with password", "could not connect to postgres://alice:s3cr3t@db.example.com:5432/app",
       "could not connect to postgres://alice:***@db.example.com:5432/app"},
      {"url without password", "postgres://alice@db.example.com:5432/app",
       "postgres://alice@db.example.com:5432/app"},
      {"scheme with plus dot hyphen", "mysql+py.my-sql://root:pw@localhost/db",
       "mysql+py.my-sql://root:***@localhost/db"},
      {"password holding colon and slash", "redis://u:a:b/c@h:6379", "redis://u:***@h:6379"},
      {"empty user", "redis://:pw@host", "redis://:***@host"},
      // The user information ends at the last at sign before the host.
      {"user info ends at the last at sign", "s://u:p@q@h", "s://u:***@h"},
      {"password holding an at sign", "postgres://u:p@SECRET@h/db", "postgres://u:***@h/db"},
      {"at sign in the query", "postgres://u:p@h/db?x=a@b", "postgres://u:***@h/db?x=a@b"},
      {"at sign after a fragment mark", "s://u:p@h#a@b", "s://u:***@h#a@b"},
      {"user name holding an at sign", "postgres://me@corp:pw@h/db", "postgres://me@corp:***@h/db"},
      {"user name with at sign, no password", "postgres://me@corp@h:5432/db",
       "postgres://me@corp@h:5432/db"},
      {"no whitespace in password", "postgres://u:pass word@h", "postgres://u:pass word@h"},
      {"scheme must start a word with a letter", "x1http://u:p@h 1http://u:p@h",
       "x1http://u:***@h 1http://u:p@h"},
      {"two urls", "a://u:p@h and B://v:q@k", "a://u:***@h and B://v:***@k"},
      {"connection string pair", "Host=db;Username=app;Password=hunter2;Port=5432",
       "Host=db;Username=app;Password=***;Port=5432"},
      {"api-key with colon", "api-key: abc123 next", "api-key: *** next"},
      {"ACCESS_KEY with equals", "ACCESS_KEY=AKIA123", "ACCESS_KEY=***"},
      {"apikeys is another word", "apikeys=abc", "apikeys=abc"},
      {"mytoken has no word boundary", "mytoken=abc", "mytoken=abc"},
      {"spaces around separator", "pwd = x y", "pwd = *** y"},
      {"double-quoted pair value", R"(password="a b c" end)", "password=\"***\" end"},
      {"single-quoted pair value", "secret: 'x y' end", "secret: '***' end"},
      {"unquoted value ends at ampersand", "token=abc&user=bob", "token=***&user=bob"},
      {"unquoted value ends at comma", "secret=a,b", "secret=***,b"},
      {"unclosed quote masks to the end", R"(token="abc def)", "token=***"},
      // An unquoted value inside a quoted text leaves the closing quote.
      {"pair value keeps the closing quote", "select dblink_connect('host=h password=pw')",
       "select dblink_connect('host=h password=***')"},
      {"dblink connection string that does not close", "select dblink_connect('host=h user=u password=x",
       "select dblink_connect('host=h user=u password=***"},
      {"dblink text that does not close", "SELECT dblink('host=h pas", "SELECT dblink('host=h pas"},
      {"closing quote before a cast", "'password=pw'::text", "'password=***'::text"},
      {"closing quote at the end", "dsn='user=u password=pw'", "dsn='user=u password=***'"},
      {"quoted value before closing brackets", "select f(g(password='pw'), [token='t'])",
       "select f(g(password='***'), [token='***'])"},
      {"closing double quote in json", R"({"dsn":"host=h password=pw"})",
       R"({"dsn":"host=h password=***"})"},
      {"quote inside an unquoted value", "Password=ab'cd;x=1", "Password=***;x=1"},
      {"quote run inside an unquoted value", "pwd=a''b\"c d", "pwd=*** d"},
      // MySQL's access errors say whether a password was given; that is no secret.
      {"using password yes", "Access denied for user 'cv'@'localhost' (using password: YES)",
       "Access denied for user 'cv'@'localhost' (using password: YES)"},
      {"using password no", "Access denied for user 'cv'@'%' (using password: NO)",
       "Access denied for user 'cv'@'%' (using password: NO)"},
      {"pair wins over statement form", "password = 'abc'", "password = '***'"},
      {"identified by with doubled quote", "CREATE USER bob IDENTIFIED BY 'it''s secret';",
       "CREATE USER bob IDENTIFIED BY '***';"},
      {"identified by across a line break", "identified\n  by\t'x'", "identified\n  by\t'***'"},
      {"statement password double-quoted", R"(ALTER USER x PASSWORD "abc")",
       "ALTER USER x PASSWORD \"***\""},
      {"statement password unclosed", "PASSWORD 'abc", "PASSWORD '***"},
      // A value that no single quote closes is masked to the end.
      {"only doubled quotes follow", "password 'ab''", "password '***"},
      {"doubled quote then unclosed", "password 'a''b", "password '***"},
      {"odd run closes", "password 'a'''b' tail", "password '***'b' tail"},
      {"bearer header", "Authorization: Bearer eyJhbGciOi.J9.x-y_z", "Authorization: Bearer ***"},
      {"bearer case and spacing", "authorization: BEARER \t tok", "authorization: BEARER \t ***"},
      {"bearer needs a token", "Bearer !", "Bearer !"},
      // Unicode word boundaries and white space.
      {"letter before keyword", "mötoken=abc", "mötoken=abc"},
      {"non-word before keyword", "ö token=abc", "ö token=***"},
      {"no-break space as separator space", "password:\u00a0abc", "password:\u00a0***"},
      {"em space after bearer", "Bearer\u2003tok", "Bearer\u2003***"},
      {"non-ASCII inside value", "secret=päss wörd", "secret=*** wörd"},
  };
  return cases;
}

TEST(RedactSecrets, BaseRules) { expect_cases(base_cases()); }

// What an HTTP server, proxy or gateway quotes back of a request's
// credentials: the whole token goes, the words around it and a challenge's
// parameters stay.
TEST(RedactSecrets, EchoedHttpCredentialsAreMaskedWhole) {
  expect_cases({
      {"bearer token with base64 signs", "Authorization: Bearer abc+def/ghi== expired",
       "Authorization: Bearer *** expired"},
      {"bearer token percent-encoded", "https://p/a?auth=Bearer%20x&t=Bearer ab%2Bcd%2F%3D%3D end",
       "https://p/a?auth=Bearer%20x&t=Bearer *** end"},
      {"gateway's environment", "HTTP_AUTHORIZATION=Basic dXNlcjpzM2NyM3QtcHc=",
       "HTTP_AUTHORIZATION=Basic ***"},
      {"an unknown scheme's credential under a variable's name",
       "HTTP_AUTHORIZATION=eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOjF9.c2lnbmF0dXJl",
       "HTTP_AUTHORIZATION=***"},
      {"JSON quoted inside JSON", R"({"message":"request {\"authorization\":\"Digest a1b2c3\"} refused"})",
       R"({"message":"request {\"authorization\":\"Digest ***\"} refused"})"},
      {"a session token as an auth parameter",
       R"(header Authorization: Snowflake Token="ver:1-hint:9-ETMsDgAAAX" refused)",
       "header Authorization: Snowflake Token=\"***\" refused"},
      {"Basic after a no-break space", "authorization:\u00a0Basic\u00a0dXNlcjpwd2Q=",
       "authorization:\u00a0Basic\u00a0***"},
      {"a challenge's realm stays", R"(WWW-Authenticate: Bearer realm="api", error="invalid_token")",
       R"(WWW-Authenticate: Bearer realm="api", error="invalid_token")"},
      {"a challenge's bare realm stays", "WWW-Authenticate: Bearer realm=api", "WWW-Authenticate: Bearer realm=api"},
      {"a Basic word that holds no pair stays", "basic auth is off", "basic auth is off"},
  });
}

// A saved secret inside a base64 token: the token goes whole, the user name
// before it and the bits at its ends included.
// A text holding a saved secret, and the text as masked.
struct SecretTextCase {
  const char* name;
  std::string secret;
  std::string text;
  std::string expected;
};

TEST(RedactSecretsWith, ABase64TokenThatHoldsTheSecretIsMaskedWhole) {
  const SecretTextCase cases[] = {
      {"Basic of user:password, no scheme", "s3cr3t-pw",
       "credentials " + base64_encode("bob:s3cr3t-pw") + " rejected", "credentials *** rejected"},
      {"URL alphabet, unpadded", "pw?>~1", "token=" + std::string("Ym9iOnB3Pz5-MQ") + "&x=1", "token=***&x=1"},
      {"an API key's decoded pair and its key", base64_encode("VuaCfGcBCdbkQm-e5aOx:ui2lp2axTNmsyakw9tvNnw"),
       "api key [VuaCfGcBCdbkQm-e5aOx] refused: VuaCfGcBCdbkQm-e5aOx:ui2lp2axTNmsyakw9tvNnw and ui2lp2axTNmsyakw9tvNnw",
       "api key [VuaCfGcBCdbkQm-e5aOx] refused: *** and ***"},
      {"a password as an HTML page escapes it", "p\"w<1>&",
       "<p>login failed for p&quot;w&lt;1&gt;&amp;</p>", "<p>login failed for ***</p>"},
      {"a password as a JSON text escapes it", "pw\"q\\1", R"({"echo":"pw\"q\\1"})", R"({"echo":"***"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redact_secrets_with(c.text, c.secret), c.expected) << visible(c.text);
  }
}

// A client sends a password in the bytes of its own character set: a UTF-8
// password in Latin-1 (or Windows-1252 for a character only that has), as
// the user:password of a Basic header commonly is, and a saved password of
// Latin-1 bytes as the UTF-8 of what they read as. Each of those, base64
// or percent-encoded or in hexadecimal, is the secret too.
TEST(RedactSecretsWith, TheBytesAClientSendsForThePasswordAreMaskedInEveryEncoding) {
  const struct {
    const char* name;
    std::string secret;
    std::string sent;
  } cases[] = {
      {"UTF-8 sent as Latin-1", "P\xC3\xA4sswort-1", "P\xE4sswort-1"},
      {"a short UTF-8 one sent as Latin-1", "p\xC3\xA4ss", "p\xE4ss"},
      {"three Latin-1 bytes", "\xC3\xA4" "bc", "\xE4" "bc"},
      {"a euro sign sent as Windows-1252", "P\xC3\xA4ss\xE2\x82\xACwort", "P\xE4ss\x80wort"},
      {"Latin-1 bytes saved, sent as UTF-8", "P\xE4sswort-1", "P\xC3\xA4sswort-1"},
      {"short Latin-1 bytes saved, sent as UTF-8", "p\xE4ss", "p\xC3\xA4ss"},
      {"Windows-1252 bytes saved, sent as UTF-8", "P\x80ss-w", "P\xE2\x82\xACss-w"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string secrets[] = {c.secret};
    // Every place a group of base64 may start the password at.
    for (const std::string user : {"u", "us", "usr"}) {
      const std::string token = base64_encode(user + ":" + c.sent);
      EXPECT_EQ(mask_saved_secrets("Authorization: Basic " + token + " refused", secrets),
                "Authorization: Basic *** refused");
      EXPECT_EQ(redact_secrets_with_all("echo " + token + " end", secrets), "echo *** end") << token;
    }
    std::string hex;
    std::string percent;
    for (const char b : c.sent) {
      hex += fmt::format("{:02x}", static_cast<unsigned char>(b));
      percent += fmt::format("%{:02X}", static_cast<unsigned char>(b));
    }
    EXPECT_EQ(mask_saved_secrets("bytes " + hex + " end", secrets), "bytes *** end");
    EXPECT_EQ(mask_saved_secrets("url ?p=" + percent + " end", secrets), "url ?p=*** end");
  }
}

// Statement forms the base rules do not reach.
const std::vector<Case>& statement_cases() {
  static const std::vector<Case> cases = {
      {"identified with plugin",
       "CREATE USER 'bob'@'%' IDENTIFIED WITH mysql_native_password BY 'pw'",
       "CREATE USER 'bob'@'%' IDENTIFIED WITH mysql_native_password BY '***'"},
      {"identified with and backslash escape",
       R"(ALTER USER bob IDENTIFIED WITH caching_sha2_password BY 'p\'w' REQUIRE SSL)",
       "ALTER USER bob IDENTIFIED WITH caching_sha2_password BY '***' REQUIRE SSL"},
      {"identified with quoted plugin", R"(IDENTIFIED WITH 'sha256_password' BY "pw")",
       "IDENTIFIED WITH 'sha256_password' BY \"***\""},
      {"identified with doubled quote", "identified with `ed25519` by 'x''y'",
       "identified with `ed25519` by '***'"},
      {"identified with unquoted value", "IDENTIFIED WITH auth_socket BY RANDOM PASSWORD",
       "IDENTIFIED WITH auth_socket BY RANDOM PASSWORD"},
      {"set password for account", "SET PASSWORD FOR 'bob'@'localhost' = 'n3w'",
       "SET PASSWORD FOR 'bob'@'localhost' = '***'"},
      {"set password for bare account", "set password for bob@localhost='x y'",
       "set password for bob@localhost='***'"},
      {"set password for current user", R"(SET PASSWORD FOR CURRENT_USER() = 'x\'y')",
       "SET PASSWORD FOR CURRENT_USER() = '***'"},
      {"set password for, doubled quote", "SET PASSWORD FOR `bob`@`%` = 'it''s'",
       "SET PASSWORD FOR `bob`@`%` = '***'"},
      {"set password without for", "SET PASSWORD = 'abc'", "SET PASSWORD = '***'"},
      {"password function", "SET PASSWORD FOR bob = PASSWORD('abc')",
       "SET PASSWORD FOR bob = PASSWORD('***')"},
      {"password function with spaces", "SELECT PASSWORD( \"abc\" )", "SELECT PASSWORD( \"***\" )"},
      {"old password function", "UPDATE user SET authentication_string = OLD_PASSWORD('abc')",
       "UPDATE user SET authentication_string = OLD_PASSWORD('***')"},
      {"mariadb using password", "IDENTIFIED VIA ed25519 USING PASSWORD('abc')",
       "IDENTIFIED VIA ed25519 USING PASSWORD('***')"},
      {"identified by password hash", "CREATE USER u IDENTIFIED BY PASSWORD '*94BDCEBE19083CE2'",
       "CREATE USER u IDENTIFIED BY PASSWORD '***'"},
      {"identified with as hash",
       "CREATE USER u IDENTIFIED WITH mysql_native_password AS '*94BDCEBE19083CE2'",
       "CREATE USER u IDENTIFIED WITH mysql_native_password AS '***'"},
      {"identified via using hash", "ALTER USER u IDENTIFIED VIA ed25519 USING 'ZIgUREUg5PVg'",
       "ALTER USER u IDENTIFIED VIA ed25519 USING '***'"},
      {"identified via, then or using",
       "IDENTIFIED VIA ed25519 USING 'h1' OR mysql_native_password USING \"*h2\" OR unix_socket",
       "IDENTIFIED VIA ed25519 USING '***' OR mysql_native_password USING \"***\" OR unix_socket"},
      {"identified with by, no blank", "IDENTIFIED WITH ed25519 BY'p\\'w'",
       "IDENTIFIED WITH ed25519 BY'***'"},
      {"master password", R"(CHANGE MASTER TO MASTER_HOST='h', MASTER_PASSWORD='p\'w', MASTER_PORT=1)",
       "CHANGE MASTER TO MASTER_HOST='h', MASTER_PASSWORD='***', MASTER_PORT=1"},
      {"source password", "CHANGE REPLICATION SOURCE TO source_password = \"pw\", SOURCE_USER='r'",
       "CHANGE REPLICATION SOURCE TO source_password = \"***\", SOURCE_USER='r'"},
      {"master password echoed in an error",
       "You have an error in your SQL syntax; near 'MASTER_PASSWORD='pw'' at line 1",
       "You have an error in your SQL syntax; near 'MASTER_PASSWORD=***"},
      {"escape string", R"(ALTER ROLE app PASSWORD E'se\'cr\\et';)",
       "ALTER ROLE app PASSWORD E'***';"},
      {"escape string doubled quote", "password e'a''b' x", "password e'***' x"},
      {"dollar quoted", "ALTER ROLE app WITH PASSWORD $$p'a$ss$$;",
       "ALTER ROLE app WITH PASSWORD $$***$$;"},
      {"tagged dollar quote", "PASSWORD $pw$x$$y$pw$ VALID UNTIL 'infinity'",
       "PASSWORD $pw$***$pw$ VALID UNTIL 'infinity'"},
      {"dollar tag is case-sensitive", "PASSWORD $Pw$x$pw$y$Pw$", "PASSWORD $Pw$***$Pw$"},
      {"dollar quote over lines", "PASSWORD $q$a\nb$q$", "PASSWORD $q$***$q$"},
      {"unclosed dollar quote", "PASSWORD $$abc", "PASSWORD $$***"},
      {"parameter placeholder", "ALTER ROLE app PASSWORD $1", "ALTER ROLE app PASSWORD $1"},
      // PostgreSQL reads the value after PASSWORD with no blank before it, or
      // with comments in between.
      {"no blank before the value", "ALTER ROLE x PASSWORD'pw'", "ALTER ROLE x PASSWORD'***'"},
      {"comment before the value", "ALTER ROLE x PASSWORD /*c*/ 'pw'",
       "ALTER ROLE x PASSWORD /*c*/ '***'"},
      {"comment and no blanks", "PASSWORD/*c*/'p''w'/*d*/", "PASSWORD/*c*/'***'/*d*/"},
      {"comment before an escape string", R"(PASSWORD /* a */ E'p\'w')",
       "PASSWORD /* a */ E'***'"},
      {"comment before a dollar quote", "PASSWORD /*c*/ $$pw$$", "PASSWORD /*c*/ $$***$$"},
      {"comment before a tagged dollar quote", "password/**/$t$pw$t$", "password/**/$t$***$t$"},
      {"no blank before a dollar quote", "PASSWORD$$pw$$", "PASSWORD$$***$$"},
      {"line comments before the value", "PASSWORD -- new one\n  -- from the vault\n  'pw';",
       "PASSWORD -- new one\n  -- from the vault\n  '***';"},
      {"unicode escape string", "ALTER ROLE x PASSWORD U&'p\\0077' UESCAPE '!'",
       "ALTER ROLE x PASSWORD U&'***' UESCAPE '!'"},
      {"unicode escape string, no blank", "PASSWORD u&'pw'", "PASSWORD u&'***'"},
      {"identified by, no blank", "CREATE USER u IDENTIFIED BY'pw'", "CREATE USER u IDENTIFIED BY'***'"},
      {"identified by, comment", "IDENTIFIED BY /* x */ 'pw'", "IDENTIFIED BY /* x */ '***'"},
      {"quoted word password", "WHERE note = 'password' AND code = 'x'",
       "WHERE note = 'password' AND code = 'x'"},
      {"password inside a dollar tag", "$password$ select 1 $password$",
       "$password$ select 1 $password$"},
      {"word ending in password", "passworde'x'", "passworde'x'"},
      // A dollar-quoted value that does not close takes the rest of the text.
      {"dollar body that does not close", "PASSWORD $a$x; ALTER ROLE y PASSWORD $b$y$b$", "PASSWORD $a$***"},
      {"redis auth", "AUTH s3cret", "AUTH ***"},
      {"redis auth with user", "AUTH default s3cret", "AUTH default ***"},
      {"redis auth after prompt", "> AUTH default s3cret\r\nOK", "> AUTH default ***\r\nOK"},
      {"redis auth quoted", "first line\nAUTH \"my secret\"\nnext", "first line\nAUTH ***\nnext"},
      {"redis auth trailing space", "AUTH user pw  \n", "AUTH user ***  \n"},
      // Every word after the user: a password with blanks typed unquoted.
      {"redis auth three args", "AUTH a b c", "AUTH a *** ***"},
      {"redis noauth reply", "NOAUTH Authentication required.", "NOAUTH Authentication required."},
      {"redis error about auth",
       "ERR AUTH <password> called without any password configured for the default user.",
       "ERR AUTH <password> called without any password configured for the default user."},
      {"redis auth in lower case", "auth default s3cret", "auth default ***"},
      {"redis auth in mixed case on a later line", "x\nAuth s3cret\n", "x\nAuth ***\n"},
      {"auth in prose", "SASL auth failed", "SASL auth failed"},
      // A sentence that starts with auth or bearer, without any credential.
      {"auth starting a sentence", "auth failed for bob at host x / retry later",
       "auth failed for bob at host x / retry later"},
      {"auth starting a later sentence", "error\nauth required for index orders", "error\nauth required for index orders"},
      {"bearer in a sentence", "bearer tokens are not accepted on this port", "bearer tokens are not accepted on this port"},
      {"Bearer starting a sentence", "Bearer tokens expire; retry", "Bearer tokens expire; retry"},
      {"a bearer token in a sentence", "sent bearer eyJhbGciOi.J9 and failed", "sent bearer *** and failed"},
      {"a lower-case bearer token at the end", "got bearer tok", "got bearer ***"},
      {"a bearer header in a sentence", "Authorization: Bearer tokens are here", "Authorization: Bearer *** are here"},
  };
  return cases;
}

TEST(RedactSecrets, StatementAndCommandForms) { expect_cases(statement_cases()); }

// A statement cut inside its connection string is still read, not refused:
// every reader of a statement's values takes the unclosed text to its end.
TEST(RedactSecrets, AConnectionStringThatDoesNotCloseIsReadToTheEnd) {
  for (const std::string_view text : {"SELECT dblink_connect('host=h user=u password=x9Kq",
                                      "SELECT dblink('host=h pas", "select dblink_exec('dbname=x' || 'password=x9Kq"}) {
    SCOPED_TRACE(text);
    EXPECT_NO_THROW((void)statement_values(text));
    EXPECT_NO_THROW((void)mask_statement_secrets(text));
    EXPECT_EQ(redact_statement_error(text, text).find("x9Kq"), std::string::npos);
  }
}

// The credential statements, commands and shell helpers of each engine,
// with the literals and comments of each dialect; and the look-alikes that
// hold no secret.
const std::vector<Case>& engine_cases() {
  static const std::vector<Case> cases = {
      {"postgres: nested block comment before the value",
       "ALTER ROLE app PASSWORD /* outer /* inner */ still */ 'pg-nested'",
       "ALTER ROLE app PASSWORD /* outer /* inner */ still */ '***'"},
      {"mysql: block comment between IDENTIFIED and BY",
       "CREATE USER u IDENTIFIED /* c */ BY 'my-cmt'",
       "CREATE USER u IDENTIFIED /* c */ BY '***'"},
      {"mysql: line comment between IDENTIFIED and BY",
       "CREATE USER u IDENTIFIED -- c\n BY 'my-line'",
       "CREATE USER u IDENTIFIED -- c\n BY '***'"},
      {"mysql: backslash-escaped quote in the value",
       "CREATE USER u IDENTIFIED BY 'a\\'pw-esc' REQUIRE SSL",
       "CREATE USER u IDENTIFIED BY '***' REQUIRE SSL"},
      {"mariadb: every method of IDENTIFIED VIA ... OR ... AS",
       "CREATE USER u IDENTIFIED VIA ed25519 USING 'h1' OR mysql_native_password AS '*h2' OR unix_socket",
       "CREATE USER u IDENTIFIED VIA ed25519 USING '***' OR mysql_native_password AS '***' OR unix_socket"},
      {"postgres: doubled quotes of a value inside a literal",
       "SELECT dblink_connect('password=''pw-doubled''')",
       "SELECT dblink_connect('password=''***''')"},
      {"mysql: REPLACE with the current password",
       "ALTER USER u IDENTIFIED BY 'new-pw' REPLACE 'old-pw'",
       "ALTER USER u IDENTIFIED BY '***' REPLACE '***'"},
      {"mysql: value inside an executable comment",
       "CREATE USER u IDENTIFIED BY /*!80000 'my-exec' */",
       "CREATE USER u IDENTIFIED BY /*!80000 '***' */"},
      {"oracle: unquoted IDENTIFIED BY",
       "CREATE USER scott IDENTIFIED BY tiger",
       "CREATE USER scott IDENTIFIED BY ***"},
      {"oracle: double-quoted IDENTIFIED BY",
       "ALTER USER scott IDENTIFIED BY \"ora pw\" ACCOUNT UNLOCK",
       "ALTER USER scott IDENTIFIED BY \"***\" ACCOUNT UNLOCK"},
      {"oracle: unquoted REPLACE",
       "ALTER USER scott IDENTIFIED BY newpw REPLACE oldpw",
       "ALTER USER scott IDENTIFIED BY *** REPLACE ***"},
      {"oracle: database link",
       "CREATE DATABASE LINK l CONNECT TO u IDENTIFIED BY linkpw USING 'tns'",
       "CREATE DATABASE LINK l CONNECT TO u IDENTIFIED BY *** USING 'tns'"},
      {"oracle: password hash after VALUES",
       "ALTER USER u IDENTIFIED BY VALUES 'S:ABC123'",
       "ALTER USER u IDENTIFIED BY VALUES '***'"},
      {"mysql: random password has no value",
       "CREATE USER u IDENTIFIED BY RANDOM PASSWORD",
       "CREATE USER u IDENTIFIED BY RANDOM PASSWORD"},
      {"oracle: keystore in an external store has no value",
       "ADMINISTER KEY MANAGEMENT SET KEY FORCE KEYSTORE IDENTIFIED BY EXTERNAL STORE",
       "ADMINISTER KEY MANAGEMENT SET KEY FORCE KEYSTORE IDENTIFIED BY EXTERNAL STORE"},
      {"oracle: q-quoted credential argument",
       "BEGIN DBMS_CREDENTIAL.CREATE_CREDENTIAL('c', 'u', q'[ora'pw]'); END;",
       "BEGIN DBMS_CREDENTIAL.CREATE_CREDENTIAL('c', 'u', q'[***]'); END;"},
      {"oracle: named credential arguments",
       "BEGIN DBMS_CLOUD.CREATE_CREDENTIAL(credential_name => 'c', username => 'u', password => 'cloudpw'); END;",
       "BEGIN DBMS_CLOUD.CREATE_CREDENTIAL(credential_name => 'c', username => 'u', password => '***'); END;"},
      {"oracle: sqlplus conn user/password",
       "conn scott/tiger@orcl",
       "conn scott/***@orcl"},
      {"oracle: sqlplus connect with a quoted password",
       "CONNECT sys/\"p w\" AS SYSDBA",
       "CONNECT sys/\"***\" AS SYSDBA"},
      {"neo4j: SET PASSWORD FROM TO",
       "ALTER CURRENT USER SET PASSWORD FROM 'old-neo' TO 'new-neo'",
       "ALTER CURRENT USER SET PASSWORD FROM '***' TO '***'"},
      {"neo4j: plaintext password",
       "CREATE USER u SET PLAINTEXT PASSWORD 'neo-pw' CHANGE NOT REQUIRED",
       "CREATE USER u SET PLAINTEXT PASSWORD '***' CHANGE NOT REQUIRED"},
      {"neo4j: createUser procedure",
       "CALL dbms.security.createUser('u', 'neo-create', false)",
       "CALL dbms.security.createUser('u', '***', false)"},
      {"neo4j: changePassword procedure",
       "CALL dbms.security.changePassword(\"neo-change\")",
       "CALL dbms.security.changePassword(\"***\")"},
      {"neo4j: changeUserPassword procedure",
       "CALL dbms.security.changeUserPassword('u', 'neo-user\\'s')",
       "CALL dbms.security.changeUserPassword('u', '***')"},
      {"redis: ACL SETUSER password rules",
       "ACL SETUSER alice on >redis-pw <old-pw #5e884898 ~* +@all",
       "ACL SETUSER alice on >*** <*** #*** ~* +@all"},
      {"redis: ACL SETUSER quoted rule, lower case",
       "acl setuser alice \">quoted pw\"",
       "acl setuser alice \">***\""},
      {"redis: CONFIG SET requirepass and masterauth",
       "CONFIG SET requirepass redis-req masterauth redis-master",
       "CONFIG SET requirepass *** masterauth ***"},
      {"redis: HELLO AUTH",
       "HELLO 3 AUTH default redis-hello SETNAME x",
       "HELLO 3 AUTH default *** SETNAME x"},
      {"redis: MIGRATE AUTH2",
       "MIGRATE h 6379 \"\" 0 5000 AUTH2 u redis-mig KEYS a",
       "MIGRATE h 6379 \"\" 0 5000 AUTH2 u *** KEYS a"},
      {"redis: SENTINEL SET auth-pass",
       "SENTINEL SET mymaster auth-pass redis-sent",
       "SENTINEL SET mymaster auth-pass ***"},
      {"mongodb: db.auth",
       "db.auth('u', 'mongo-auth')",
       "db.auth('u', '***')"},
      {"mongodb: auth on a sibling database, escaped quote",
       "db.getSiblingDB(\"admin\").auth(\"u\", \"mongo-\\\"q\")",
       "db.getSiblingDB(\"admin\").auth(\"u\", \"***\")"},
      {"mongodb: passwordPrompt has no value",
       "db.changeUserPassword('u', passwordPrompt())",
       "db.changeUserPassword('u', passwordPrompt())"},
      {"mongodb: db.changeUserPassword",
       "db.changeUserPassword('u', 'mongo-change')",
       "db.changeUserPassword('u', '***')"},
      {"mongodb: createUser document",
       "db.createUser({user: \"u\", pwd: \"mongo-create\", roles: []})",
       "db.createUser({user: \"u\", pwd: \"***\", roles: []})"},
      {"mongodb: runCommand with JSON keys",
       "db.runCommand({\"createUser\": \"u\", \"pwd\": \"mongo-run\"})",
       "db.runCommand({\"createUser\": \"u\", \"pwd\": \"***\"})"},
      {"redshift: CREDENTIALS literal",
       "COPY t FROM 's3://b/k' CREDENTIALS 'aws_access_key_id=AKIA;aws_secret_access_key=rs-secret'",
       "COPY t FROM 's3://b/k' CREDENTIALS '***'"},
      {"redshift: access key, secret and session token clauses",
       "COPY t FROM 's3://b/k' ACCESS_KEY_ID 'AKIA' SECRET_ACCESS_KEY 'rs-sak' SESSION_TOKEN 'rs-tok'",
       "COPY t FROM 's3://b/k' ACCESS_KEY_ID 'AKIA' SECRET_ACCESS_KEY '***' SESSION_TOKEN '***'"},
      {"snowflake: stage CREDENTIALS",
       "CREATE STAGE s URL='s3://b' CREDENTIALS = (AWS_KEY_ID = 'AKIA' AWS_SECRET_KEY = 'sf-secret' AWS_TOKEN = 'sf-tok')",
       "CREATE STAGE s URL='s3://b' CREDENTIALS = (AWS_KEY_ID = 'AKIA' AWS_SECRET_KEY = '***' AWS_TOKEN = '***')"},
      {"snowflake: SAS token and master key",
       "CREATE STAGE s URL='azure://x' CREDENTIALS = (AZURE_SAS_TOKEN = 'sf-sas') ENCRYPTION = (TYPE = 'AZURE_CSE' MASTER_KEY = 'sf-mk')",
       "CREATE STAGE s URL='azure://x' CREDENTIALS = (AZURE_SAS_TOKEN = '***') ENCRYPTION = (TYPE = 'AZURE_CSE' MASTER_KEY = '***')"},
      {"snowflake: generic secret string",
       "CREATE SECRET s TYPE = GENERIC_STRING SECRET_STRING = 'sf-gen'",
       "CREATE SECRET s TYPE = GENERIC_STRING SECRET_STRING = '***'"},
      {"duckdb: CREATE SECRET for s3",
       "CREATE SECRET s3 (TYPE s3, KEY_ID 'AKIA', SECRET 'duck-secret', SESSION_TOKEN 'duck-tok', REGION 'eu')",
       "CREATE SECRET s3 (TYPE s3, KEY_ID 'AKIA', SECRET '***', SESSION_TOKEN '***', REGION 'eu')"},
      {"duckdb: azure connection string",
       "CREATE SECRET az (TYPE azure, CONNECTION_STRING 'DefaultEndpointsProtocol=https;AccountName=a;AccountKey=duck-ak;')",
       "CREATE SECRET az (TYPE azure, CONNECTION_STRING 'DefaultEndpointsProtocol=https;AccountName=a;AccountKey=***;')"},
      {"duckdb: postgres secret",
       "CREATE SECRET pg (TYPE postgres, HOST 'h', PASSWORD 'duck-pg')",
       "CREATE SECRET pg (TYPE postgres, HOST 'h', PASSWORD '***')"},
      {"duckdb: encryption key of ATTACH",
       "ATTACH 'enc.db' AS e (ENCRYPTION_KEY 'duck-enc')",
       "ATTACH 'enc.db' AS e (ENCRYPTION_KEY '***')"},
      {"duckdb: parquet key",
       "PRAGMA add_parquet_key('k', 'duck-parquet')",
       "PRAGMA add_parquet_key('k', '***')"},
      {"clickhouse: mysql table function",
       "SELECT * FROM mysql('h:3306', 'db', 't', 'u', 'ch-mysql')",
       "SELECT * FROM mysql('h:3306', 'db', 't', '***', '***')"},
      {"clickhouse: postgresql table function with schema",
       "SELECT * FROM postgresql('h:5432', 'db', 't', 'u', 'ch-pg', 'public')",
       "SELECT * FROM postgresql('h:5432', 'db', 't', '***', '***', 'public')"},
      {"clickhouse: remote with db.table",
       "SELECT * FROM remote('h', db.t, 'u', 'ch-remote')",
       "SELECT * FROM remote('h', db.t, 'u', '***')"},
      {"clickhouse: remoteSecure with db and table",
       "SELECT * FROM remoteSecure('h', 'db', 't', 'u', 'ch-rs')",
       "SELECT * FROM remoteSecure('h', 'db', 't', 'u', '***')"},
      {"clickhouse: s3 with keys",
       "SELECT * FROM s3('https://b/k.csv', 'AKIA', 'ch-s3', 'CSV')",
       "SELECT * FROM s3('https://b/k.csv', 'AKIA', '***', 'CSV')"},
      {"clickhouse: s3 without keys",
       "SELECT * FROM s3('https://b/k.csv', 'CSV', 'a String')",
       "SELECT * FROM s3('https://b/k.csv', 'CSV', 'a String')"},
      {"clickhouse: s3Cluster",
       "SELECT * FROM s3Cluster('c', 'https://b/k', 'AKIA', 'ch-s3c')",
       "SELECT * FROM s3Cluster('c', 'https://b/k', 'AKIA', '***')"},
      {"clickhouse: MySQL table engine",
       "CREATE TABLE t (a Int8) ENGINE = MySQL('h:3306', 'db', 't', 'u', 'ch-engine')",
       "CREATE TABLE t (a Int8) ENGINE = MySQL('h:3306', 'db', 't', '***', '***')"},
      {"clickhouse: PostgreSQL database engine",
       "CREATE DATABASE d ENGINE = PostgreSQL('h:5432', 'db', 'u', 'ch-dbeng')",
       "CREATE DATABASE d ENGINE = PostgreSQL('h:5432', 'db', 'u', '***')"},
      {"clickhouse: IDENTIFIED WITH",
       "CREATE USER u IDENTIFIED WITH sha256_password BY 'ch-user'",
       "CREATE USER u IDENTIFIED WITH sha256_password BY '***'"},
      {"sqlserver: sp_addlinkedsrvlogin positional",
       "EXEC sp_addlinkedsrvlogin 'SRV', 'false', NULL, 'ru', 'ms-link'",
       "EXEC sp_addlinkedsrvlogin 'SRV', 'false', NULL, 'ru', '***'"},
      {"sqlserver: sp_addlinkedsrvlogin named, N literal",
       "EXEC sp_addlinkedsrvlogin @rmtsrvname = N'SRV', @useself = 'false', @rmtuser = 'ru', @rmtpassword = N'ms-named'",
       "EXEC sp_addlinkedsrvlogin @rmtsrvname = N'SRV', @useself = 'false', @rmtuser = 'ru', @rmtpassword = N'***'"},
      {"sqlserver: sp_addlogin",
       "EXEC sp_addlogin 'l', 'ms-login'",
       "EXEC sp_addlogin 'l', '***'"},
      {"sqlserver: sp_password",
       "EXEC sp_password 'ms-old', 'ms-new', 'l'",
       "EXEC sp_password '***', '***', 'l'"},
      {"sqlserver: CREATE LOGIN with N literal",
       "CREATE LOGIN l WITH PASSWORD = N'ms-create' MUST_CHANGE, CHECK_POLICY = ON",
       "CREATE LOGIN l WITH PASSWORD = N'***' MUST_CHANGE, CHECK_POLICY = ON"},
      {"sqlserver: OLD_PASSWORD",
       "ALTER LOGIN l WITH PASSWORD = 'ms-a' OLD_PASSWORD = 'ms-b'",
       "ALTER LOGIN l WITH PASSWORD = '***' OLD_PASSWORD = '***'"},
      {"sqlserver: master key",
       "CREATE MASTER KEY ENCRYPTION BY PASSWORD = 'ms-mk'",
       "CREATE MASTER KEY ENCRYPTION BY PASSWORD = '***'"},
      {"sqlserver: scoped credential secret",
       "CREATE DATABASE SCOPED CREDENTIAL c WITH IDENTITY = 'SHARED ACCESS SIGNATURE', SECRET = 'ms-sas'",
       "CREATE DATABASE SCOPED CREDENTIAL c WITH IDENTITY = 'SHARED ACCESS SIGNATURE', SECRET = '***'"},
      {"sqlserver: ENCRYPTBYPASSPHRASE",
       "SELECT ENCRYPTBYPASSPHRASE('ms-phrase', 'text')",
       "SELECT ENCRYPTBYPASSPHRASE('***', 'text')"},
      {"sqlite: PRAGMA key",
       "PRAGMA key = 'sqlite-key'",
       "PRAGMA key = '***'"},
      {"sqlite: PRAGMA rekey with schema",
       "PRAGMA main.rekey(\"sqlite-rekey\")",
       "PRAGMA main.rekey(\"***\")"},
      {"sqlite: ATTACH KEY",
       "ATTACH DATABASE 'e.db' AS e KEY 'sqlite-attach'",
       "ATTACH DATABASE 'e.db' AS e KEY '***'"},
      {"an error's double-quoted key name is no key",
       "Constraint Error: Duplicate key \"id: 1\"",
       "Constraint Error: Duplicate key \"id: 1\""},
      {"cassandra: role password",
       "CREATE ROLE r WITH PASSWORD = 'cql-pw' AND LOGIN = true",
       "CREATE ROLE r WITH PASSWORD = '***' AND LOGIN = true"},
      {"cassandra: dollar-quoted password",
       "ALTER ROLE r WITH PASSWORD = $$cql dollar$$",
       "ALTER ROLE r WITH PASSWORD = ***"},
      {"postgres: pgp_sym_encrypt",
       "SELECT pgp_sym_encrypt('data', 'pg-sym')",
       "SELECT pgp_sym_encrypt('data', '***')"},
      {"postgres: crypt",
       "SELECT crypt('pg-crypt', gen_salt('bf'))",
       "SELECT crypt('***', gen_salt('bf'))"},
      {"mysql: AES_ENCRYPT key",
       "SELECT AES_ENCRYPT('x', 'my-aes')",
       "SELECT AES_ENCRYPT('x', '***')"},
      {"bigquery: AEAD keyset bytes",
       "SELECT AEAD.ENCRYPT(b'bq-keyset', 'text', 'aad')",
       "SELECT AEAD.ENCRYPT(b'***', 'text', 'aad')"},
      {"vertica: AWSAuth",
       "ALTER SESSION SET AWSAuth = 'id:vertica-secret'",
       "ALTER SESSION SET AWSAuth = '***'"},
      {"vertica: REPLACE",
       "ALTER USER u IDENTIFIED BY 'vert-new' REPLACE 'vert-old'",
       "ALTER USER u IDENTIFIED BY '***' REPLACE '***'"},
      {"elasticsearch: user password",
       "PUT /_security/user/u {\"password\": \"es-pw\", \"roles\": []}",
       "PUT /_security/user/u {\"password\": \"***\", \"roles\": []}"},
      {"elasticsearch: refresh token",
       "POST /_security/oauth2/token {\"grant_type\": \"refresh_token\", \"refresh_token\": \"es-refresh\"}",
       "POST /_security/oauth2/token {\"grant_type\": \"refresh_token\", \"refresh_token\": \"***\"}"},
      {"postgres: user mapping password and sslpassword",
       "CREATE USER MAPPING FOR u SERVER s OPTIONS (user 'x', password 'fdw-pw', sslpassword 'fdw-ssl')",
       "CREATE USER MAPPING FOR u SERVER s OPTIONS (user 'x', password '***', sslpassword '***')"},
      {"quoted word password is no key",
       "WHERE note = 'password' AND code = 'x'",
       "WHERE note = 'password' AND code = 'x'"},
      {"password column is no key",
       "SELECT password FROM users WHERE id = 1",
       "SELECT password FROM users WHERE id = 1"},
      {"token and key columns are no keys",
       "SELECT token, secret FROM t WHERE key = 'k'",
       "SELECT token, secret FROM t WHERE key = 'k'"},
      {"json key and token type are no secrets",
       "{\"key\": \"value\", \"token_type\": \"bearer\"}",
       "{\"key\": \"value\", \"token_type\": \"bearer\"}"},
      {"sqlite error naming a secret word", "near \"SECRET\": syntax error",
       "near \"SECRET\": syntax error"},
      {"encode format is no key",
       "SELECT encode(data, 'base64') FROM t",
       "SELECT encode(data, 'base64') FROM t"},
  };
  return cases;
}

TEST(RedactSecrets, EveryEnginesSpelling) { expect_cases(engine_cases()); }

// In a credential statement every literal of the value is masked, whatever
// its form: a list of spellings always trails the engines, so a literal that
// does not close, or that one reading of the text closes and another does
// not, is masked to the end. Beside them the look-alikes that hold no
// secret.
const std::vector<Case>& credential_value_cases() {
  static const std::vector<Case> cases = {
      // Unclosed literals.
      {"postgres: unclosed quote after PASSWORD", "ALTER ROLE x PASSWORD 'pw-open",
       "ALTER ROLE x PASSWORD '***"},
      {"mysql: unclosed quote after IDENTIFIED BY", "CREATE USER u IDENTIFIED BY 'pw-open",
       "CREATE USER u IDENTIFIED BY '***"},
      {"unclosed quote runs past a semicolon", "ALTER ROLE x PASSWORD 'pw; SELECT 1",
       "ALTER ROLE x PASSWORD '***"},
      {"unclosed only when read with backslashes", "CREATE USER u IDENTIFIED BY 'pw-bs\\'",
       "CREATE USER u IDENTIFIED BY '***"},
      {"unclosed dollar quote", "ALTER ROLE x PASSWORD $$pw-dollar", "ALTER ROLE x PASSWORD $$***"},
      {"unclosed value of a pair", "password = 'pw open", "password = ***"},
      // Adjacent literals, which PostgreSQL and MySQL join.
      {"postgres: adjacent literals across a line", "ALTER ROLE x PASSWORD 'pw-a'\n'pw-b'",
       "ALTER ROLE x PASSWORD '***'\n'***'"},
      {"mysql: adjacent literals", "CREATE USER u IDENTIFIED BY 'pw-a' 'pw-b'",
       "CREATE USER u IDENTIFIED BY '***' '***'"},
      {"mysql: adjacent literals in PASSWORD()", "SELECT PASSWORD('pw-a' 'pw-b')",
       "SELECT PASSWORD('***' '***')"},
      {"mysql: charset introducer after IDENTIFIED BY",
       "CREATE USER u IDENTIFIED BY _utf8mb4'pw-intro'",
       "CREATE USER u IDENTIFIED BY _utf8mb4'***'"},
      {"mysql: charset introducer and a blank", "CREATE USER u IDENTIFIED BY _latin1 'pw-intro'",
       "CREATE USER u IDENTIFIED BY _latin1 '***'"},
      {"mysql: charset introducer in SET PASSWORD FOR", "SET PASSWORD FOR u = _utf8mb4'pw-intro'",
       "SET PASSWORD FOR u = _utf8mb4'***'"},
      {"mysql: charset introducer in SET PASSWORD", "SET PASSWORD = _utf8mb4'pw-intro'",
       "SET PASSWORD = _utf8mb4'***'"},
      {"a value ends at the next word", "ALTER ROLE x PASSWORD 'pw-v' VALID UNTIL 'infinity'",
       "ALTER ROLE x PASSWORD '***' VALID UNTIL 'infinity'"},
      // Authentication methods and keys.
      {"mariadb: a method without a credential first",
       "CREATE USER u IDENTIFIED VIA unix_socket OR mysql_native_password AS '*pw-hash'",
       "CREATE USER u IDENTIFIED VIA unix_socket OR mysql_native_password AS '***'"},
      {"mysql: ENCODE key", "SELECT ENCODE('text', 'pw-enc')", "SELECT ENCODE('text', '***')"},
      {"mysql: DECODE key", "SELECT DECODE(col, 'pw-dec') FROM t",
       "SELECT DECODE(col, '***') FROM t"},
      {"postgres: decode format is no key", "SELECT decode('aGk=', 'base64')",
       "SELECT decode('aGk=', 'base64')"},
      {"oracle: DECODE of values is no key", "SELECT DECODE(status, 'A', 'Active', 'Other') FROM t",
       "SELECT DECODE(status, 'A', 'Active', 'Other') FROM t"},
      {"clickhouse: comma-separated authentication methods",
       "CREATE USER u IDENTIFIED WITH plaintext_password BY 'pw-1', bcrypt_password BY 'pw-2', "
       "sha256_password BY 'pw-3'",
       "CREATE USER u IDENTIFIED WITH plaintext_password BY '***', bcrypt_password BY '***', "
       "sha256_password BY '***'"},
      {"scylladb: SALTED HASH",
       "CREATE ROLE r WITH SALTED HASH = '$6$salt$pw-hash' AND LOGIN = true",
       "CREATE ROLE r WITH SALTED HASH = '***' AND LOGIN = true"},
      {"a hash column is no key", "SELECT hash FROM t WHERE hash = 'abc'",
       "SELECT hash FROM t WHERE hash = 'abc'"},
      // Cypher and the shell helpers.
      {"neo4j: SET PASSWORD FROM a parameter",
       "ALTER CURRENT USER SET PASSWORD FROM $old TO 'pw-neo'",
       "ALTER CURRENT USER SET PASSWORD FROM $old TO '***'"},
      {"clickhouse: line break before the arguments",
       "SELECT * FROM mysql\n('h:3306', 'db', 't', 'u', 'pw-nl')",
       "SELECT * FROM mysql\n('h:3306', 'db', 't', '***', '***')"},
      {"mongodb: line break before db.auth's arguments", "db.auth\n('u', 'pw-nl')",
       "db.auth\n('u', '***')"},
      {"mongodb: auth by subscript", "db['auth']('u', 'pw-sub')", "db['auth']('u', '***')"},
      {"mongodb: template literal", "db.auth('u', `pw-tpl`)", "db.auth('u', `***`)"},
      {"mongodb: concatenated password", "db.auth('u', 'pw-a' + 'pw-b')",
       "db.auth('u', '***' + '***')"},
      // SQLCipher's key, in its ATTACH and PRAGMA forms only.
      {"sqlcipher: KEY on the next line", "ATTACH DATABASE 'e.db' AS e KEY\n'pw-nl'",
       "ATTACH DATABASE 'e.db' AS e KEY\n'***'"},
      {"sqlcipher: double-quoted KEY", "ATTACH 'e.db' AS e KEY \"pw-dq\"",
       "ATTACH 'e.db' AS e KEY \"***\""},
      {"sqlcipher: key in the file's URI", "ATTACH DATABASE 'file:/d/e.db?key=pw-uri' AS e",
       "ATTACH DATABASE 'file:/d/e.db?key=***' AS e"},
      {"sqlcipher: hexkey after another parameter", "ATTACH 'file:e.db?mode=rw&hexkey=2DD2#f' AS e",
       "ATTACH 'file:e.db?mode=rw&hexkey=***#f' AS e"},
      {"sqlite: a URI without a key", "ATTACH 'file:e.db?mode=ro&cache=shared' AS e",
       "ATTACH 'file:e.db?mode=ro&cache=shared' AS e"},
      {"sqlcipher: hexadecimal KEY", "ATTACH 'e.db' AS e KEY x'2DD29CA851E7B56E'",
       "ATTACH 'e.db' AS e KEY x'***'"},
      {"mariadb: a duplicate entry names its key", "Duplicate entry 'a@b.c' for key 'email_unique'",
       "Duplicate entry 'a@b.c' for key 'email_unique'"},
      {"mysql: an index named in a key clause", "ALTER TABLE t ADD UNIQUE KEY 'k_name' (a)",
       "ALTER TABLE t ADD UNIQUE KEY 'k_name' (a)"},
      // Vertica's object store settings.
      {"vertica: AWS_SET_CONFIG", "SELECT AWS_SET_CONFIG('aws_secret_access_key', 'pw-aws')",
       "SELECT AWS_SET_CONFIG('aws_secret_access_key', '***')"},
      {"vertica: SET_CONFIG_PARAMETER AWSAuth",
       "SELECT SET_CONFIG_PARAMETER('AWSAuth', 'AKIA:pw-cfg')",
       "SELECT SET_CONFIG_PARAMETER('AWSAuth', '***')"},
      {"vertica: AWSSessionToken", "ALTER SESSION SET AWSSessionToken = 'pw-tok'",
       "ALTER SESSION SET AWSSessionToken = '***'"},
      {"vertica: other parameters are no keys",
       "SELECT SET_CONFIG_PARAMETER('MaxClientSessions', '50')",
       "SELECT SET_CONFIG_PARAMETER('MaxClientSessions', '50')"},
      // SQL Server.
      {"sqlserver: passphrase as an N literal", "SELECT ENCRYPTBYPASSPHRASE(N'pw-n', 'text')",
       "SELECT ENCRYPTBYPASSPHRASE(N'***', 'text')"},
      {"sqlserver: ENCRYPTION BY PASSWORD with an N literal",
       "CREATE CERTIFICATE c ENCRYPTION BY PASSWORD = N'pw-enc' WITH SUBJECT = 's'",
       "CREATE CERTIFICATE c ENCRYPTION BY PASSWORD = N'***' WITH SUBJECT = 's'"},
      {"sqlserver: DECRYPTION BY PASSWORD with an N literal",
       "OPEN SYMMETRIC KEY k DECRYPTION BY PASSWORD = N'pw-dec'",
       "OPEN SYMMETRIC KEY k DECRYPTION BY PASSWORD = N'***'"},
      {"sqlserver: certificate password", "SELECT DECRYPTBYCERT(CERT_ID('c'), ct, N'pw-cert')",
       "SELECT DECRYPTBYCERT(CERT_ID('c'), ct, N'***')"},
      {"sqlserver: ODBC call of a password procedure", "{call sp_addlogin(N'l', N'pw-call')}",
       "{call sp_addlogin(N'l', N'***')}"},
      {"sqlserver: named procedure arguments",
       "EXEC sp_addlogin @loginame = N'l', @passwd = N'pw-named'",
       "EXEC sp_addlogin @loginame = N'l', @passwd = N'***'"},
      {"sqlserver: unquoted positional arguments",
       "EXEC sp_addlinkedsrvlogin SRV, 'false', NULL, ru, pwbare",
       "EXEC sp_addlinkedsrvlogin SRV, 'false', NULL, ru, ***"},
      {"sqlserver: braced ODBC value",
       "SELECT * FROM OPENROWSET('MSDASQL', 'Driver=d;UID=u;PWD={p;w}}x};', 'q')",
       "SELECT * FROM OPENROWSET('MSDASQL', 'Driver=d;UID=u;PWD=***;', 'q')"},
      {"sqlserver: braced ODBC value that does not close", "Server=s;PWD={p;w", "Server=s;PWD=***"},
      // Oracle.
      {"oracle: keystore password change",
       "ADMINISTER KEY MANAGEMENT ALTER KEYSTORE PASSWORD IDENTIFIED BY old_pw SET new_pw WITH "
       "BACKUP",
       "ADMINISTER KEY MANAGEMENT ALTER KEYSTORE PASSWORD IDENTIFIED BY *** SET *** WITH BACKUP"},
      {"oracle: CONNECT with a quoted password holding a blank", "CONNECT u/'my pw'@svc",
       "CONNECT u/***@svc"},
      // Basic credentials in HTTP headers.
      {"duckdb: Basic credentials in EXTRA_HTTP_HEADERS",
       "CREATE SECRET h (TYPE http, EXTRA_HTTP_HEADERS MAP {'Authorization': 'Basic "
       "dXNlcjpwdy1iYXNpYw=='})",
       "CREATE SECRET h (TYPE http, EXTRA_HTTP_HEADERS MAP {'Authorization': '***'})"},
      {"clickhouse: Basic credentials in headers()",
       "SELECT * FROM url('https://h/d.csv', CSV, headers('Authorization' = 'Basic dXNlcjpwdw=='))",
       "SELECT * FROM url('https://h/d.csv', CSV, headers('Authorization' = '***'))"},
      {"an authorization column is no key", "SELECT authorization FROM t WHERE authorization = 'x'",
       "SELECT authorization FROM t WHERE authorization = 'x'"},
      // A word or expression in a credential's place is the credential.
      {"postgres: unquoted password", "ALTER ROLE r PASSWORD pw_bare1",
       "ALTER ROLE r PASSWORD ***"},
      {"postgres: unquoted password before more options",
       "CREATE ROLE r WITH LOGIN PASSWORD pw_bare2 VALID UNTIL 'x'",
       "CREATE ROLE r WITH LOGIN PASSWORD *** VALID UNTIL 'x'"},
      {"postgres: a password given as a cast", "ALTER USER u PASSWORD 'pw-cast'::text",
       "ALTER USER u PASSWORD '***'::text"},
      {"postgres: password options keep their words", "ALTER ROLE r PASSWORD NULL",
       "ALTER ROLE r PASSWORD NULL"},
      // A bare value the server refuses runs on past its word, to a blank.
      {"postgres: a bare password past its word", "ALTER ROLE r PASSWORD pw-x9$y VALID UNTIL 'x'",
       "ALTER ROLE r PASSWORD *** VALID UNTIL 'x'"},
      {"mariadb: a bare password past its word", "CREATE USER u IDENTIFIED BY my-typo-A39 x",
       "CREATE USER u IDENTIFIED BY *** x"},
      {"mariadb: a bare password with brackets", "CREATE USER u IDENTIFIED BY my-x(y.z)w; SELECT 1",
       "CREATE USER u IDENTIFIED BY ***; SELECT 1"},
      {"mariadb: bare passwords of an account list",
       "GRANT ALL ON *.* TO a IDENTIFIED BY pw-a1, b IDENTIFIED BY pw/b2",
       "GRANT ALL ON *.* TO a IDENTIFIED BY ***, b IDENTIFIED BY ***"},
      {"oracle: a keystore's bare passwords past their words",
       "ADMINISTER KEY MANAGEMENT ALTER KEYSTORE PASSWORD IDENTIFIED BY old-pw1 SET new-pw2 WITH "
       "BACKUP",
       "ADMINISTER KEY MANAGEMENT ALTER KEYSTORE PASSWORD IDENTIFIED BY *** SET *** WITH BACKUP"},
      {"sqlite: a bare key past its word", "PRAGMA key=pass-phrase.9", "PRAGMA key=***"},
      {"a custom setting's bare value past its word", "SET app.pw = pw-bare%10",
       "SET app.pw = ***"},
      {"a bare password inside a built statement keeps the quote",
       "EXECUTE 'ALTER ROLE r PASSWORD pw-in-11'", "EXECUTE 'ALTER ROLE r PASSWORD ***'"},
      {"a bare password joined on stays an expression", "ALTER ROLE r PASSWORD pw-a12 || 'pw-b12'",
       "ALTER ROLE r PASSWORD *** || '***'"},
      {"mysql: password options keep their words", "ALTER USER u PASSWORD EXPIRE INTERVAL 90 DAY",
       "ALTER USER u PASSWORD EXPIRE INTERVAL 90 DAY"},
      {"a password column is no credential", "SELECT password FROM users ORDER BY password DESC",
       "SELECT password FROM users ORDER BY password DESC"},
      {"a password column of a table", "ALTER TABLE users ADD COLUMN password text",
       "ALTER TABLE users ADD COLUMN password text"},
      {"sqlserver: positional approle password in ODBC braces",
       "EXEC sp_setapprole 'app', {Encrypt N'pw-brace'}, 'odbc'",
       "EXEC sp_setapprole 'app', {Encrypt N'***'}, 'odbc'"},
      {"sqlserver: a named password of sp_password",
       "EXEC sp_password @old = NULL, @new = N'pw-new', @loginame = 'l'",
       "EXEC sp_password @old = NULL, @new = N'***', @loginame = 'l'"},
      {"mysql: a key derived inside AES_ENCRYPT",
       "SELECT AES_ENCRYPT(x, UNHEX(SHA2('pw-derived', 512)))",
       "SELECT AES_ENCRYPT(x, UNHEX(SHA2('***', 512)))"},
      {"mysql: SET PASSWORD FOR to a concatenation", "SET PASSWORD FOR u = CONCAT('pw-a', 'pw-b')",
       "SET PASSWORD FOR u = CONCAT('***', '***')"},
      {"postgres: a statement built by format()",
       "EXECUTE format('ALTER ROLE %I PASSWORD %L', 'u', 'pw-fmt')",
       "EXECUTE format('ALTER ROLE %I PASSWORD %L', 'u', '***')"},
      {"a statement built by concat()", "SELECT concat('CREATE USER u IDENTIFIED BY ', 'pw-cat')",
       "SELECT concat('CREATE USER u IDENTIFIED BY ', '***')"},
      {"format() of other text keeps its values", "SELECT format('%s has %s rows', 'orders', 12)",
       "SELECT format('%s has %s rows', 'orders', 12)"},
      // JSON keys written with escapes.
      {"elasticsearch: escaped JSON key", "PUT /_security/user/u {\"pass\\u0077ord\": \"pw-esc\"}",
       "PUT /_security/user/u {\"pass\\u0077ord\": \"***\"}"},
      {"an escaped JSON key of no secret", "{\"na\\u006De\": \"x\"}", "{\"na\\u006De\": \"x\"}"},
  };
  return cases;
}

TEST(RedactSecrets, CredentialValuesWhateverTheirForm) { expect_cases(credential_value_cases()); }

// The lines of the key console, which the history keeps as masked here.
TEST(RedactSecrets, RedisConsoleLines) {
  expect_cases({
      {"auth password", "AUTH s3cret", "AUTH ***"},
      {"auth lower case with user", "auth alice s3cret", "auth alice ***"},
      {"auth quoted", "Auth \"my secret\"", "Auth ***"},
      {"hello with auth", "hello 3 AUTH alice pw SETNAME me", "hello 3 AUTH alice *** SETNAME me"},
      {"hello without auth", "HELLO 3", "HELLO 3"},
      {"migrate auth", "MIGRATE h 6379 k 0 5000 COPY auth pw", "MIGRATE h 6379 k 0 5000 COPY auth ***"},
      {"migrate auth2", "migrate h 6379 \"\" 0 5000 AUTH2 bob pw KEYS a b",
       "migrate h 6379 \"\" 0 5000 AUTH2 bob *** KEYS a b"},
      {"migrate keys named auth", "MIGRATE h 6379 \"\" 0 5000 KEYS auth x",
       "MIGRATE h 6379 \"\" 0 5000 KEYS auth x"},
      {"config set requirepass", "config set requirepass pw", "config set requirepass ***"},
      {"config set several", "CONFIG SET maxmemory 1gb MasterAuth pw", "CONFIG SET maxmemory 1gb MasterAuth ***"},
      {"config get untouched", "CONFIG GET requirepass", "CONFIG GET requirepass"},
      {"auth password of glued quotes", "AUTH u 'it''s-pw'", "AUTH u ***"},
      {"config set a password typed as two words", "CONFIG SET requirepass my pw", "CONFIG SET requirepass *** ***"},
      {"acl rules", "ACL SETUSER bob on >pw1 <old ~* +@all", "ACL SETUSER bob on >*** <*** ~* +@all"},
      {"acl user named like a rule", "acl setuser >odd on", "acl setuser >odd on"},
      {"other commands untouched", "SET auth   'x y'", "SET auth   'x y'"},
      {"secret with a quote", "AUTH 'it\"s'", "AUTH ***"},
      {"unreadable quoting", "AUTH \"open", "AUTH ***"},
      {"unreadable quoting elsewhere kept", "SET \"open", "SET \"open"},
      {"blank", "   ", "   "},
  });
}

// A private key block (a service account's key file, a key a server or a
// tool quotes back) is masked between its markers, whatever the text around
// it, with real or escaped line breaks; one cut short is masked to the end.
// A certificate is public and stays.
TEST(RedactSecrets, APrivateKeyBlockIsMaskedBetweenItsMarkers) {
  const std::string body = "MIIEvQIBADANBgkqhkiG9w0BAQEFAASC\nBKcwggSjAgEAAoIBAQC7VJTUt9Us8cKj\n";
  expect_cases({
      {"a key in an error", "cannot read the key: -----BEGIN PRIVATE KEY-----\n" + body +
                                "-----END PRIVATE KEY-----\nnext line",
       "cannot read the key: -----BEGIN PRIVATE KEY-----***-----END PRIVATE KEY-----\nnext line"},
      {"escaped line breaks under a key of no secret's name",
       R"({"type":"service_account","pem":"-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkq\n-----END PRIVATE KEY-----\n","project_id":"p"})",
       R"({"type":"service_account","pem":"-----BEGIN PRIVATE KEY-----***-----END PRIVATE KEY-----\n","project_id":"p"})"},
      {"a service account's private_key",
       "{\n  \"private_key_id\": \"ab12\",\n  \"private_key\": \"-----BEGIN PRIVATE KEY-----\\nMIIEvQ\\n-----END "
       "PRIVATE KEY-----\\n\",\n  \"client_email\": \"sa@p.iam.gserviceaccount.com\"\n}",
       "{\n  \"private_key_id\": \"ab12\",\n  \"private_key\": \"***\",\n  \"client_email\": "
       "\"sa@p.iam.gserviceaccount.com\"\n}"},
      {"a cut private_key", "\"private_key\": \"-----BEGIN PRIVATE KEY-----\\nMIIEvQIBADAN Bgkq",
       "\"private_key\": ***"},
      {"a key cut short", "the server sent -----BEGIN PRIVATE KEY-----\nMIIEvQIBADAN Bgkq",
       "the server sent -----BEGIN PRIVATE KEY-----***"},
      {"an RSA key", "-----BEGIN RSA PRIVATE KEY-----\n" + body + "-----END RSA PRIVATE KEY-----",
       "-----BEGIN RSA PRIVATE KEY-----***-----END RSA PRIVATE KEY-----"},
      {"an encrypted key", "-----BEGIN ENCRYPTED PRIVATE KEY-----\r\n" + body + "-----END ENCRYPTED PRIVATE KEY-----",
       "-----BEGIN ENCRYPTED PRIVATE KEY-----***-----END ENCRYPTED PRIVATE KEY-----"},
      {"an OpenSSH key", "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n-----END OPENSSH PRIVATE KEY-----",
       "-----BEGIN OPENSSH PRIVATE KEY-----***-----END OPENSSH PRIVATE KEY-----"},
      {"a key after a certificate",
       "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIU\n-----END CERTIFICATE-----\n-----BEGIN EC PRIVATE KEY-----\n" +
           body + "-----END EC PRIVATE KEY-----",
       "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIU\n-----END CERTIFICATE-----\n-----BEGIN EC PRIVATE "
       "KEY-----***-----END EC PRIVATE KEY-----"},
      {"a certificate alone", "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIU\n-----END CERTIFICATE-----",
       "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIU\n-----END CERTIFICATE-----"},
  });
}

// A client program's command line quoted in a statement, an error or a
// question: the password it takes as an argument is masked, the rest of
// the line (flags, user, host, database) kept.
TEST(RedactSecrets, ClientCommandLinesKeepNoPassword) {
  const std::vector<Case> cases = {
      {"mysql -p glued", "mysql -uroot -pcl1-PW -h db", "mysql -uroot -p*** -h db"},
      {"mysql -p alone prompts", "mysql -u root -p shop", "mysql -u root -p shop"},
      {"mysql -P is the port", "mysql -h db -P 3307 -u app", "mysql -h db -P 3307 -u app"},
      {"mariadb --password=", "/usr/bin/mariadb --password=cl2-PW shop", "/usr/bin/mariadb --password=*** shop"},
      {"mysqldump --password apart", "mysqldump --password cl3-PW shop > x.sql", "mysqldump --password *** shop > x.sql"},
      {"mysqldump --pass= quoted", "mysqldump --pass='cl 4' shop", "mysqldump --pass='***' shop"},
      {"redis-cli -a", "redis-cli -h cache -a cl5-PW ping", "redis-cli -h cache -a *** ping"},
      {"redis-cli --user --pass", "redis-cli --user app --pass cl6-PW", "redis-cli --user app --pass ***"},
      {"sqlplus user/password@db", "sqlplus scott/cl7-PW@//db:1521/orcl", "sqlplus scott/***@//db:1521/orcl"},
      {"sqlplus -s user/password", "sqlplus -s scott/cl8-PW", "sqlplus -s scott/***"},
      {"sqlplus /nolog", "sqlplus /nolog", "sqlplus /nolog"},
      {"sqlcmd -P", "sqlcmd -S db -U sa -P cl9-PW -Q \"select 1\"", "sqlcmd -S db -U sa -P *** -Q \"select 1\""},
      {"sqlcmd -p is statistics", "sqlcmd -S db -p 1", "sqlcmd -S db -p 1"},
      {"mongosh -p", "mongosh --host db -u app -p cl10-PW", "mongosh --host db -u app -p ***"},
      {"cqlsh --password=", "cqlsh -u cassandra --password=cl11-PW db", "cqlsh -u cassandra --password=*** db"},
      {"clickhouse-client --password", "clickhouse-client --user app --password cl12-PW",
       "clickhouse-client --user app --password ***"},
      {"vsql -w", "vsql -U dbadmin -w cl13-PW", "vsql -U dbadmin -w ***"},
      {"in prose, two lines", "I ran\n  mysql -uroot -pcl14-PW\nand it failed", "I ran\n  mysql -uroot -p***\nand it failed"},
      {"the command ends at a pipe", "redis-cli -a cl15-PW | grep -a x", "redis-cli -a *** | grep -a x"},
      {"a table named mysql is no client", "SELECT * FROM mysql.user WHERE -p1 = 0", "SELECT * FROM mysql.user WHERE -p1 = 0"},
  };
  expect_cases(cases);
  // The history and the assistant mask a statement run the same way.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string masked = redact_statement_run(c.input, std::nullopt, std::nullopt).statement;
    EXPECT_EQ(masked.find("-PW"), std::string::npos) << masked;
    EXPECT_EQ(masked.find("cl 4"), std::string::npos) << masked;
  }
}

// A command read where it begins its line, quoted inside prose or a
// statement: its secret is masked, the quotes and the words after it kept.
TEST(RedactSecrets, ACommandQuotedInASentenceKeepsNoPassword) {
  const std::vector<Case> cases = {
      {"AUTH in double quotes", R"(I ran "AUTH qc1-PW")", R"(I ran "AUTH ***")"},
      {"AUTH in single quotes, prose after", "I ran 'AUTH qc2-PW' and then it hung",
       "I ran 'AUTH ***' and then it hung"},
      {"AUTH in backticks", "I ran `AUTH qc3-PW` and then it hung", "I ran `AUTH ***` and then it hung"},
      {"AUTH with a user", R"(please run "AUTH someuser qc4-PW" then tell me why)",
       R"(please run "AUTH someuser ***" then tell me why)"},
      {"a quote that does not close", R"(I ran "AUTH qc5-PW)", R"(I ran "AUTH ***)"},
      {"after an apostrophe", "I didn't run 'AUTH qc6-PW' twice", "I didn't run 'AUTH ***' twice"},
      {"redis-cli in double quotes", R"(after "redis-cli -a qc7-PW" it says NOAUTH)",
       R"(after "redis-cli -a ***" it says NOAUTH)"},
      {"mysql in backticks", "after `mysql -u erin -pqc8-PW shop` it hangs", "after `mysql -u erin -p*** shop` it hangs"},
      {"CONNECT in single quotes", "we typed 'CONNECT scott/qc9-PW@orcl' in SQL*Plus",
       "we typed 'CONNECT scott/***@orcl' in SQL*Plus"},
      {"AUTH in a literal", "SELECT 'AUTH qc10-PW' AS cmd", "SELECT 'AUTH ***' AS cmd"},
      {"a second line", "first line\nthen \"AUTH qc11-PW\" again", "first line\nthen \"AUTH ***\" again"},
      // Look-alikes keep every word.
      {"auth in prose", "the log said 'auth failed' twice", "the log said 'auth failed' twice"},
      {"a literal that only names a command", "SELECT 'AUTH' AS kind, \"mysql\" FROM t",
       "SELECT 'AUTH' AS kind, \"mysql\" FROM t"},
      {"a quoted word that begins with a command's letters", "the 'AUTHORS file' lists 'mysqlx users'",
       "the 'AUTHORS file' lists 'mysqlx users'"},
  };
  expect_cases(cases);
  // The history and the assistant mask the statement so too, and a refusal
  // that echoes only the secret.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t at = c.input.find("qc");
    const std::string secret = at == std::string::npos ? "" : c.input.substr(at, c.input.find("-PW", at) + 3 - at);
    const MaskedRun run =
        redact_statement_run(c.input, "syntax error at or near \"" + (secret.empty() ? "x" : secret) + "\"", std::nullopt);
    EXPECT_EQ(run.statement, c.expected);
    if (!secret.empty()) {
      EXPECT_EQ(run.error->find(secret), std::string::npos) << *run.error;
    }
  }
}

// A quoted command keeps what closes its quote and every word that is no
// secret; prose that only holds a command's word keeps every word.
TEST(RedactSecrets, AQuotedCommandKeepsItsQuoteAndTheProseAroundIt) {
  const std::vector<Case> cases = {
      {"AUTH in a logged sentence", "INSERT INTO log VALUES ('AUTH failed for user bob')",
       "INSERT INTO log VALUES ('AUTH failed for user bob')"},
      {"AUTH in a selected sentence", "SELECT 'AUTH failed for user bob'", "SELECT 'AUTH failed for user bob'"},
      {"AUTH in a sentence on a line of its own", "INSERT INTO log VALUES ('\nAUTH failed for user bob')",
       "INSERT INTO log VALUES ('\nAUTH failed for user bob')"},
      {"AUTH in a sentence in double quotes", R"(she wrote "AUTH failed for user bob" twice)",
       R"(she wrote "AUTH failed for user bob" twice)"},
      {"AUTH with a user and a password", "SELECT 'AUTH bob qk1-PW'", "SELECT 'AUTH bob ***'"},
      {"AUTH with a quoted password", R"(SELECT 'AUTH bob "qk2 PW"')", "SELECT 'AUTH bob ***'"},
      {"AUTH further into a literal", "SELECT 'we ran AUTH bob qk3-PW'", "SELECT 'we ran AUTH bob ***'"},
      {"HELLO ending the statement", "SELECT 'HELLO 3 AUTH bob qk4-PW'", "SELECT 'HELLO 3 AUTH bob ***'"},
      {"HELLO before the rest of the statement", "SELECT 'HELLO 3 AUTH bob qk5-PW' AS cmd, 1",
       "SELECT 'HELLO 3 AUTH bob ***' AS cmd, 1"},
      {"HELLO further into a literal", "SELECT 'then HELLO 3 AUTH bob qk6-PW'", "SELECT 'then HELLO 3 AUTH bob ***'"},
      {"HELLO in dollar quotes", "SELECT $$HELLO 3 AUTH bob qk7-PW$$", "SELECT $$HELLO 3 AUTH bob ***$$"},
      {"HELLO in a quoted name", R"(SELECT 1 AS "HELLO 3 AUTH bob qk8-PW")", R"(SELECT 1 AS "HELLO 3 AUTH bob ***")"},
      {"HELLO in a block comment", "SELECT 1 /* HELLO 3 AUTH bob qk9-PW*/", "SELECT 1 /* HELLO 3 AUTH bob ****/"},
      {"AUTH in dollar quotes", "SELECT $q$ AUTH qk10-PW$q$", "SELECT $q$ AUTH ***$q$"},
  };
  expect_cases(cases);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redact_statement_run(c.input, std::nullopt, std::nullopt).statement, c.expected);
  }
}

TEST(RedactSecrets, TextWithoutCredentialsIsUnchanged) {
  const std::vector<std::string> texts = {
      "",
      "SELECT * FROM users WHERE id = 1",
      "relation \"public.orders\" does not exist",
      "Ωmega ünïcödé 日本語 🙂",
      "see https://example.com/a:b and ftp://host/",
      "password",
      "password=",
      "password=;token=&secret=,",
      "Bearer",
      "already *** masked",
      "Which rows are identified by the order id 'A-1001'",
      std::string("nul\0byte password", 17),
      "\xff\xfe broken \xc3 utf-8 \xed\xa0\x80",
      "overlong \xc0\xaf and \xf4\x90\x80\x80",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(visible(text));
    EXPECT_EQ(redact_secrets(text), text);
  }
}

TEST(RedactSecrets, InvalidUtf8IsMaskedWithTheBytesItHolds) {
  expect_cases({
      {"bad byte inside value", "password=ab\377cd rest", "password=*** rest"},
      {"bad byte inside url password", "postgres://u:p\xff@h/db", "postgres://u:***@h/db"},
      {"bad byte before bearer", "\377Bearer abc", "\377Bearer ***"},
      {"truncated sequence after value", "token=abc \xe2\x82", "token=*** \xe2\x82"},
  });
}

TEST(RedactSecrets, MaskingTwiceChangesNothing) {
  for (const auto* table : {&base_cases(), &statement_cases(), &credential_value_cases()}) {
    for (const auto& c : *table) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(redact_secrets(c.expected), c.expected);
    }
  }
}

// A straightforward application of the three base rules, and of the
// statement password with no blank or with comments before its value, as
// plain patterns: the reference the rewritten, linear forms must agree with.
class Reference {
 public:
  Reference() {
    const std::pair<std::string, const char*> rules[] = {
        {R"((?i)\b([a-z][a-z0-9+.\-]*://[^:/\s]*):[^@\s]*(?:@[^@\s/?#]*(?=@))*@)", "$1:{}@"},
        {R"((?i)\b(?!(?<=\(using\s)password:\s*(?:yes|no)\))([\w\-]+)" + secret_name_lookbehind() +
             R"()((?:["'](?=\s*[=:]\s*["'])|)\s*(?:=>|:=|=|:(?!:))\s*)(?![ne]?(?:'[^']*'|"[^"]*")\*\*\*))"
             R"((?|('')[^'\n]*('')|((?:[ne]|u&|_[a-z0-9]+\h*)?")[^"]*(")|((?:[nexb]|u&|_[a-z0-9]+\h*)?')[^']*(')|()(?:[^\s;&,'"]|['"](?![\s;&,)\]}:|+]|\z))+()))",
         "$1$2$3{}$4"},
        {R"((?i)\b(password|identified\s+by)(\s+)(?=(['"]))(?!'''?(?=\h*(?:\|\||;|,|\)|\z)))(?!(?:'[^']*'|"[^"]*")\*\*\*)('(?:[^']|'')*'|"[^"]*"))",
         "$1$2$3{}$3"},
        {R"((?i)((?<!['$.\-])\bpassword\b|\bpassword(?=[\s/\-])|\bidentified\s+by\b))"
         R"(((?:\s+|/\*(?:[^*/\-]|\*(?!/)|/(?!\*)|-(?!-))*\*/)*)"
         R"((?:--(?:[^\n/\-]|/(?!\*)|-(?!-))*(?=\n|\z)(?:\s+|/\*(?:[^*/\-]|\*(?!/)|/(?!\*)|-(?!-))*\*/)*){0,3}))"
         R"(((?:e|u&)?)(?!'''?(?=\h*(?:\|\||;|,|\)|\z)))(?!'[^']*'\*\*\*)'(?:[^']|'')*')",
         "$1$2$3'{}'"},
    };
    for (auto [pattern, replacement] : rules) {
      int error = 0;
      PCRE2_SIZE offset = 0;
      auto* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.c_str()), pattern.size(),
                                 PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
      EXPECT_NE(code, nullptr) << pattern;
      rules_.push_back({code, replacement});
    }
  }
  ~Reference() {
    for (auto& rule : rules_) pcre2_code_free(rule.code);
  }

  // HTTP's credentials are read before the patterns, as redact_secrets
  // reads them.
  std::string apply(std::string text) const {
    text = mask_http_credentials(text);
    for (const auto& rule : rules_) text = apply_one(rule, text);
    return text;
  }

 private:
  struct Rule {
    pcre2_code* code;
    std::string replacement;
  };

  static std::string apply_one(const Rule& rule, const std::string& text) {
    auto* data = pcre2_match_data_create_from_pattern(rule.code, nullptr);
    std::string out;
    std::size_t offset = 0;
    while (offset <= text.size()) {
      int rc = pcre2_match(rule.code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                           offset, 0, data, nullptr);
      if (rc <= 0) break;
      const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data);
      out.append(text, offset, ov[0] - offset);
      const std::string& r = rule.replacement;
      for (std::size_t i = 0; i < r.size(); ++i) {
        if (r[i] == '$') {
          std::size_t g = static_cast<std::size_t>(r[++i] - '0');
          if (ov[2 * g] != PCRE2_UNSET) out.append(text, ov[2 * g], ov[2 * g + 1] - ov[2 * g]);
        } else if (r[i] == '{') {
          out += "***";
          ++i;
        } else {
          out.push_back(r[i]);
        }
      }
      offset = ov[1];
    }
    out.append(text, std::min(offset, text.size()));
    pcre2_match_data_free(data);
    return out;
  }

  std::vector<Rule> rules_;
};

// Random texts of the pieces the reference rules react to. None of the
// pieces can form one of the other statement or command forms (no "(", "$",
// "\\", "with", "via", "or", "AUTH", "set", "master", and no piece ends in "e"
// or "u"), so the full masking must agree exactly.
TEST(RedactSecrets, AgreesWithThePlainPatterns) {
  // The patterns alone: the statement reader masks more than they do.
  struct PatternsOnly {
    PatternsOnly() { TEST_redact_statements(false); }
    ~PatternsOnly() { TEST_redact_statements(true); }
  } patterns_only;
  const Reference reference;
  const std::vector<std::string> pieces = {
      "password", "PassWord",   "identified", "by",     "pwd", "Token", "apikey",
      "api_key",  "access-key", "secret",     "bearer", "pg",  "x",     "a.b",
      "://",      ":",          "@",          "/",      " ",   "  ",    "\n",
      "'",        "''",         "\"",         "=",      ";",   "&",     ",",
      "é",        "ſ",          "\u00a0",     "-",      "1",   "K",     "*",
      "/*",       "*/",         "?",          "#",      "_",   ">",     "aws_secret_access_key"};
  std::mt19937 random(20240601);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> length(1, 24);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    for (int n = length(random); n > 0; --n) text += pieces[pick(random)];
    const std::string expected = reference.apply(text);
    ASSERT_EQ(redact_secrets(text), expected) << visible(text);
  }
}

struct Pathological {
  const char* name;
  std::string input;
  std::string expected;
};

std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  out.reserve(unit.size() * times);
  for (std::size_t i = 0; i < times; ++i) out.append(unit);
  return out;
}

// Texts of about `size` bytes built to make a backtracking search
// quadratic, each with the masking it must get.
std::vector<Pathological> pathological_texts(std::size_t size) {
  // An even number of units of about `size` bytes in all.
  auto times = [size](std::string_view unit) { return size / unit.size() / 2 * 2; };
  std::vector<Pathological> texts;
  auto add = [&](const char* name, std::string input, std::string expected) {
    texts.push_back({name, std::move(input), std::move(expected)});
  };
  auto same = [&](const char* name, std::string input) {
    std::string copy = input;
    add(name, std::move(input), std::move(copy));
  };
  add("keys without values", repeat("password=", times("password=")), "password=***");
  same("keys before separators", repeat("password= ;", times("password= ;")));
  same("runs of a://b", repeat("a://b", times("a://b")) + " @");
  same("runs of a://b:", repeat("a://b:", times("a://b:")) + " @");
  add("long scheme run", repeat("a.", size / 2) + "! x://y:z@",
      repeat("a.", size / 2) + "! x://y:***@");
  // A value that does not close is masked to the end.
  add("doubled quotes to the end", "password '" + repeat("''", size / 2), "password '***");
  add("unclosed quote", "password '" + repeat("a", size), "password '***");
  add("statement openings", repeat("password '", times("password '")),
      repeat("password '***'", times("password '") / 2));
  add("escape string openings", repeat("password e'", times("password e'")),
      repeat("password e'***'", times("password e'") / 2));
  add("dollar quote openings", repeat("PASSWORD $$", times("PASSWORD $$")),
      repeat("PASSWORD $$***$$", times("PASSWORD $$") / 2));
  add("bearer words", repeat("bearer ", times("bearer ")),
      repeat("bearer *** ", times("bearer ") / 2));
  // A line of AUTH words is one AUTH command: every word after its user.
  add("auth words", repeat("AUTH ", times("AUTH ")), "AUTH AUTH " + repeat("*** ", times("AUTH ") - 2));
  add("lower-case auth lines", repeat("auth x\n", times("auth x\n")), repeat("auth ***\n", times("auth x\n")));
  same("identified with", repeat("identified with ", times("identified with ")));
  same("long account name", "SET PASSWORD FOR " + repeat("'a'", size / 3));
  same("plain text", repeat("x", size));
  // The user information of a URL ends at its last at sign.
  add("at signs in a url password", "a://u:" + repeat("p@", size / 2) + "h", "a://u:***@h");
  add("at signs in url user names", repeat("a://b@", times("a://b@")) + " :@",
      repeat("a://b@a:***@", times("a://b@") / 2) + " :@");
  same("url users without a password", repeat("a://b@c:1 ", times("a://b@c:1 ")) + "@");
  // Quotes after pair values.
  add("quote runs in a pair value", "password=" + repeat("a'", size / 2), "password=***'");
  add("closing quotes after pair values", repeat("pwd=a' ", times("pwd=a' ")),
      repeat("pwd=***' ", times("pwd=a' ")));
  // Gaps of comments after a statement password.
  same("comments holding keywords", repeat("password/*password*/", times("password/*password*/")));
  same("line comments holding keywords", repeat("password\n--password", times("password\n--password")));
  same("unclosed comments", repeat("password /*", times("password /*")));
  same("comments without a value", "password " + repeat("/**/ ", size / 5));
  add("comment openings before values", repeat("password/**/'", times("password/**/'")),
      repeat("password/**/'***'", times("password/**/'") / 2));
  add("escaped quotes after a keyword", "password e'" + repeat("\\'", size / 2), "password e'***");
  {
    // Dollar quotes with tags of their own that never close.
    std::string input;
    for (std::size_t i = 0; input.size() < size; ++i) input += fmt::format("PASSWORD $t{}$ x ", i);
    add("dollar tags that never close", std::move(input), "PASSWORD $t0$***");
  }
  // MySQL forms.
  add("replication keys without values", repeat("master_password=", times("master_password=")),
      "master_password=***");
  same("plugin chains without values", repeat("or x using ", times("or x using ")));
  same("plugin names without values", repeat("identified via x as ", times("identified via x as ")));
  // The statement reader.
  add("identified by openings", repeat("IDENTIFIED BY ", times("IDENTIFIED BY ")),
      repeat("IDENTIFIED BY *** BY ", times("IDENTIFIED BY ") / 2));
  same("nested comment openings", repeat("PASSWORD /* ", times("PASSWORD /* ")));
  add("executable comment openings", repeat("identified by /*!1 ", times("identified by /*!1 ")),
      repeat("identified by /*!1 *** by /*!1 ", times("identified by /*!1 ") / 2));
  same("table functions that never close", repeat("mysql('a', ", times("mysql('a', ")));
  add("procedure argument lists", "EXEC sp_addlogin " + repeat("a, ", size / 3),
      "EXEC sp_addlogin a, ***, " + repeat("a, ", size / 3 - 2));
  add("acl rules", "ACL SETUSER u " + repeat(">p ", size / 3), "ACL SETUSER u " + repeat(">*** ", size / 3));
  same("config set pairs", "CONFIG SET " + repeat("a b ", size / 4));
  add("quoted keys without separators", repeat("'password' ", times("'password' ")),
      repeat("'password' ", times("'password' ")));
  // Read with backslashes, each value runs into the next one's quote.
  // The last does not close when read so: it is masked to the end.
  add("backslash quotes after keys", repeat("password 'a\\' ", times("password 'a\\' ")),
      "password '" + repeat("***'", times("password 'a\\' ") - 1) + "***");
  // Credential values whatever their form.
  add("joined literals", "password 'a'" + repeat(" 'a'", size / 4), "password '***'" + repeat(" '***'", size / 4));
  add("joined literals that never close", "password " + repeat("'a' ", size / 4) + "'",
      "password " + repeat("'***' ", size / 4) + "'***");
  same("attach names that never close", repeat("ATTACH x AS `", times("ATTACH x AS `")));
  same("escaped json keys without values", repeat("\"pass\\u0077ord\" ", times("\"pass\\u0077ord\" ")));
  same("plugin methods without values", "identified via " + repeat("x or ", size / 5));
  // Nesting is read without recursion.
  add("nested parentheses around a secret", repeat("(", size / 2) + "password 'x'" + repeat(")", size / 2),
      repeat("(", size / 2) + "password '***'" + repeat(")", size / 2));
  same("nested credential calls that never close", repeat("aes_encrypt(", times("aes_encrypt(")));
  add("account passwords as bare words", "CREATE USER u" + repeat(" PASSWORD a", size / 11),
      "CREATE USER u" + repeat(" PASSWORD ***", size / 11));
  add("a procedure's credential in braces that never close", "EXEC sp_addlogin 'l', " + repeat("{", size),
      "EXEC sp_addlogin 'l', ***");
  same("format builders of other text", repeat("format('%s', ", times("format('%s', ")));
  // A statement built at run time: every literal and dollar tag is read once.
  add("a built credential statement's literals", "EXECUTE 'ALTER ROLE u PASSWORD ' || " + repeat("'a' || ", size / 7),
      "EXECUTE 'ALTER ROLE u PASSWORD ' || " + repeat("'***' || ", size / 7));
  same("dollar tags that never close", "EXECUTE 'x'" + repeat(" $a$", size / 4));
  return texts;
}

class RedactSpeed : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { TEST_redact_force_interpreter(GetParam()); }
  void TearDown() override { TEST_redact_force_interpreter(false); }

  static void expect_masked(const Pathological& t) {
    const std::string out = redact_secrets(t.input);
    EXPECT_EQ(out.size(), t.expected.size());
    EXPECT_TRUE(out == t.expected) << visible(out.substr(0, 80));
  }
};

// Every pass is linear, so a text eight times as long takes eight times the
// work, where a quadratic pass would take 64 times. Thread CPU time over
// 100 ms or more of passes, the least ratio of a few tries, keeps a loaded
// machine from deciding the outcome; x24 leaves room for caches and
// allocation, and the texts stay small enough for sanitizer builds. The
// statement reader's own work bound is held by the expected maskings: past
// it the rest of a text would be masked.
TEST_P(RedactSpeed, PathologicalTextsStayLinear) {
  const std::size_t size = GetParam() ? 32 * 1024 : 64 * 1024;
  const auto eighth = pathological_texts(size / 8);
  const auto whole = pathological_texts(size);
  ASSERT_EQ(eighth.size(), whole.size());
  for (std::size_t i = 0; i < whole.size(); ++i) {
    SCOPED_TRACE(whole[i].name);
    expect_masked(eighth[i]);
    expect_masked(whole[i]);
    const cv::testing::Growth growth = cv::testing::timed_growth(
        [&] { (void)redact_secrets(eighth[i].input); }, [&] { (void)redact_secrets(whole[i].input); }, 24,
        cv::testing::thread_cpu_seconds);
    EXPECT_LT(growth.ratio(), 24) << growth.small * 1000 << " ms for an eighth, " << growth.large * 1000 << " ms";
  }
}

INSTANTIATE_TEST_SUITE_P(JitAndInterpreter, RedactSpeed, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Interpreter" : "Jit"; });

TEST(RedactSecrets, InterpreterGivesTheSameResults) {
  TEST_redact_force_interpreter(true);
  for (const auto* table : {&base_cases(), &statement_cases(), &engine_cases(), &credential_value_cases()}) {
    for (const auto& c : *table) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(redact_secrets(c.input), c.expected);
    }
  }
  TEST_redact_force_interpreter(false);
}

TEST(RedactSecrets, ThreadsShareThePatterns) {
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::vector<std::string> results(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      std::string text = fmt::format("postgres://u{}:pw{}@h token={} Bearer t{}", i, i, i, i);
      for (int round = 0; round < 200; ++round) results[i] = redact_secrets(text);
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(results[i], fmt::format("postgres://u{}:***@h token=*** Bearer ***", i));
  }
}

TEST(RedactSecretsWith, MasksTheKnownSecretThenThePatterns) {
  const struct {
    const char* name;
    std::string text;
    std::string secret;
    std::string expected;
  } cases[] = {
      {"two-byte secret is not searched", "user pw said pw", "pw", "user pw said pw"},
      {"empty secret", "token=abc pw", "", "token=*** pw"},
      {"every occurrence, inside words too", "login failed for s3cr3tPw9; xs3cr3tPw9x", "s3cr3tPw9",
       "login failed for ***; x***x"},
      {"a short one only where it stands whole", "login failed for s3cr3t; xs3cr3tx", "s3cr3t",
       "login failed for ***; xs3cr3tx"},
      {"three-byte secret", "abc abcabc abcd (ABC)", "abc", "*** abcabc abcd (***)"},
      {"non-overlapping left to right", "aaaaaaaaaaaaa", "aaaaaaaaa", "***aaaa"},
      {"secret and pattern", "host=db password=hunter2 echo hunter2", "hunter2",
       "host=db password=*** echo ***"},
      {"in any letter case", "Hunter2 hunter2 HUNTER2", "hunter2", "*** *** ***"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redact_secrets_with(c.text, c.secret), c.expected);
  }
}

// A server's error echoes the words of the statement it could not read.
TEST(RedactStatementError, MasksTheWordsTheStatementsMaskingTookOut) {
  const struct {
    const char* name;
    std::string error;
    std::string statement;
    std::string expected;
  } cases[] = {
      {"postgres echoes a double-quoted password", R"(syntax error at or near ""pg-pw-1"")",
       R"(ALTER ROLE r PASSWORD "pg-pw-1")", R"(syntax error at or near ""***"")"},
      {"mariadb echoes the rest of the statement", "the right syntax to use near 'bare_pw3' at line 1",
       "ALTER USER u@localhost IDENTIFIED BY bare_pw3", "the right syntax to use near '***' at line 1"},
      {"a quoted secret whole", "near 'my long-secret' here", "CREATE USER u IDENTIFIED BY 'my long-secret'",
       "near '***' here"},
      {"each word of a secret", "at 'x' near my long-secret here", "CREATE USER u IDENTIFIED BY 'my long-secret'",
       "at 'x' near my *** here"},
      // A literal that does not close: the server echoes it from its quote.
      {"mysql echoes an unclosed literal",
       "You have an error in your SQL syntax; check the manual for the right syntax to use near ''a b' at line 1",
       "CREATE USER u IDENTIFIED BY 'a b",
       "You have an error in your SQL syntax; check the manual for the right syntax to use near ''***' at line 1"},
      {"postgres echoes an unclosed literal", R"(unterminated quoted string at or near "'a b")",
       "ALTER ROLE x PASSWORD 'a b", R"(unterminated quoted string at or near "'***")"},
      {"mysql echoes the second of two joined literals", "near ''b2' REQUIRE SSL' at line 1",
       "CREATE USER u IDENTIFIED BY 'a1' 'b2' REQUIRE SSL", "near ''***' REQUIRE SSL' at line 1"},
      {"an echo cut short", "near 'abcdefgh' at line 1", "CREATE USER u IDENTIFIED BY 'abcdefghijkl'",
       "near '***' at line 1"},
      {"a short name the secret starts with stays", R"(role "pw" does not exist)",
       "ALTER ROLE pw PASSWORD 'pw-x'", R"(role "pw" does not exist)"},
      {"names the masking kept stay", R"(role "cv_r" already exists)", "CREATE ROLE cv_r PASSWORD 'pw-4'",
       R"(role "cv_r" already exists)"},
      {"a statement without a secret", R"(relation "pw_log" does not exist)", "SELECT * FROM pw_log",
       R"(relation "pw_log" does not exist)"},
      {"a URL's password only", "could not connect to postgres://admin:pw6@db/app",
       "SELECT dblink('postgres://admin:pw6@db/app')", "could not connect to postgres://admin:***@db/app"},
      {"the error's own secrets", "failed: password=pw-5", "SELECT 1", "failed: password=***"},
      {"postgres echoes an unquoted password", R"(syntax error at or near "pw_bare7")", "ALTER ROLE r PASSWORD pw_bare7",
       R"(syntax error at or near "***")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redact_statement_error(c.error, c.statement), c.expected);
  }
}

// A saved password that is a word may be a name of the statement too: its
// refusal's name stays where the statement gives it bare and nowhere else.
TEST(RedactRefusalWith, KeepsTheNamesTheStatementGivesBare) {
  const struct {
    const char* name;
    std::string statement;
    std::string error;
    std::string expected;
  } cases[] = {
      {"a table", "SELECT * FROM test", R"(relation "test" does not exist)",
       R"(relation "test" does not exist)"},
      {"a column", "SELECT test FROM pg_class", R"(column "test" does not exist)",
       R"(column "test" does not exist)"},
      {"a name the server folds", "SELECT * FROM TEST", R"(relation "test" does not exist)",
       R"(relation "test" does not exist)"},
      {"a literal read as a name", "SELECT 'test'::regclass", R"(relation "test" does not exist)",
       R"(relation "***" does not exist)"},
      {"a name and a literal", "SELECT * FROM test WHERE a = 'test'",
       R"(relation "test" does not exist)", R"(relation "***" does not exist)"},
      {"a value, not a name", "SELECT test FROM t",
       R"(invalid input syntax for type integer: "test")",
       R"(invalid input syntax for type integer: "***")"},
      {"no statement", "", R"(relation "test" does not exist)", R"(relation "***" does not exist)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redact_refusal_with(c.error, c.statement, "test"), c.expected);
    const std::string saved[] = {"test"};
    EXPECT_EQ(mask_statement_values(c.error, c.statement, saved), c.expected);
    if (!c.statement.empty()) {
      EXPECT_EQ(redact_statement_run(c.statement, c.error, saved).error, c.expected);
    }
  }
}

// A statement with the server's refusal, as the history keeps them and the
// assistant sends them: a credential keyword's misspelling is why the server
// refused it. Where the typed reading finds the slip's value quoted, only
// the value is masked, as without the refusal; else the rest is masked from
// the keyword on.
TEST(RedactStatementRun, MasksARefusedCredentialStatementFromItsKeyword) {
  const std::string mysql_near =
      "You have an error in your SQL syntax; check the manual that corresponds to your MySQL server version for "
      "the right syntax to use near '{}' at line 1";
  const struct {
    const char* name;
    std::string statement;
    std::optional<std::string> error;
    std::optional<std::string> saved;
    std::string statement_out;
    std::optional<std::string> error_out;
  } cases[] = {
      {"a misspelt BY", "CREATE USER u IDENTIFIED BYY 'pw-typo1'",
       fmt::format(fmt::runtime(mysql_near), "BYY 'pw-typo1'"), std::nullopt,
       "CREATE USER u IDENTIFIED BYY '***'", fmt::format(fmt::runtime(mysql_near), "BYY '***'")},
      {"a misspelt IDENTIFIED", "CREATE USER u IDENTIFED BY 'pw-typo2'",
       fmt::format(fmt::runtime(mysql_near), "IDENTIFED BY 'pw-typo2'"), std::nullopt,
       "CREATE USER u IDENTIFED BY '***'",
       fmt::format(fmt::runtime(mysql_near), "IDENTIFED BY '***'")},
      {"postgres: a misspelt PASSWORD", "ALTER ROLE r PASWORD 'pw-typo3'",
       R"(syntax error at or near "PASWORD")", std::nullopt, "ALTER ROLE r PASWORD '***'",
       R"(syntax error at or near "PASWORD")"},
      {"postgres: a misspelt option named in the refusal", "ALTER ROLE r PASSWROD 'pw-typo7'",
       R"(unrecognized role option "passwrod")", std::nullopt, "ALTER ROLE r PASSWROD '***'",
       R"(unrecognized role option "passwrod")"},
      {"a refusal that points nowhere", "ALTER ROLE r PASSWROD 'pw-typo4'",
       "Syntax error: failed at position 14", std::nullopt, "ALTER ROLE r PASSWROD '***'",
       "Syntax error: failed at position 14"},
      // A bare value may run on past what the typed reading takes
      // (pw-x5 read as pw): masked from the keyword on.
      {"a bare value after a slip", "ALTER ROLE r PASWORD pw-x5 z",
       R"(syntax error at or near "PASWORD")", std::nullopt, "ALTER ROLE r PASWORD ***",
       R"(syntax error at or near "PASWORD")"},
      {"a word the typed reading does not know", "CREATE USER u IDENTIFIEDD BYYY 'pw-x2'",
       R"(syntax error at or near "IDENTIFIEDD")", std::nullopt, "CREATE USER u IDENTIFIEDD ***",
       R"(syntax error at or near "IDENTIFIEDD")"},
      {"mariadb: a misspelt SET PASSWORD", "SET PASWORD FOR 'tu'@'%' = PASSWORD('Mx2x')",
       fmt::format(fmt::runtime(mysql_near), "FOR 'tu'@'%' = PASSWORD('Mx2x')"), std::nullopt,
       "SET PASWORD FOR 'tu'@'%' = PASSWORD('***')",
       fmt::format(fmt::runtime(mysql_near), "FOR 'tu'@'%' = PASSWORD('***')")},

      {"mariadb: a bare value spelt right past its word",
       "CREATE USER u IDENTIFIED BY my-typo-A39 x",
       fmt::format(fmt::runtime(mysql_near), "my-typo-A39 x"), std::nullopt,
       "CREATE USER u IDENTIFIED BY *** x", fmt::format(fmt::runtime(mysql_near), "*** x")},
      {"postgres: a bare value spelt right past its word", "ALTER ROLE r PASSWORD pwd9-x13",
       R"(syntax error at or near "pwd9")", std::nullopt, "ALTER ROLE r PASSWORD ***",
       R"(syntax error at or near "***")"},
      {"a keyword spelt right where the server points", "CREATE USER u IDENTIFIED BU pw_typo5",
       R"(syntax error at or near "BU")", std::nullopt, "CREATE USER u IDENTIFIED ***",
       R"(syntax error at or near "BU")"},
      // A keyword spelt right is masked as without the refusal.
      {"a refusal of a statement spelt right", R"(ALTER ROLE r PASSWORD "pw-typo6")",
       R"(syntax error at or near ""pw-typo6"")", std::nullopt, R"(ALTER ROLE r PASSWORD "***")",
       R"(syntax error at or near ""***"")"},
      {"a refusal elsewhere keeps a column named password",
       "SELECT password FROM users WHER id = 1", R"(syntax error at or near "1")", std::nullopt,
       "SELECT password FROM users WHER id = 1", R"(syntax error at or near "1")"},
      {"no refusal: a misspelt keyword with no value stays", "SELECT 'IDENTIFED BY'", std::nullopt,
       std::nullopt, "SELECT 'IDENTIFED BY'", std::nullopt},
      // Without a refusal a misspelt keyword's value is masked all the same.
      {"no refusal: a misspelt IDENTIFIED", "CREATE USER u IDENTIFED BY 'pw-typo8'", std::nullopt,
       std::nullopt, "CREATE USER u IDENTIFED BY '***'", std::nullopt},
      {"no refusal: a misspelt BY", "CREATE USER u IDENTIFIED BYY 'pw-typo9'", std::nullopt,
       std::nullopt, "CREATE USER u IDENTIFIED BYY '***'", std::nullopt},
      {"no refusal: a misspelt PASSWORD", "ALTER ROLE r PASWORD 'pw-typo10'", std::nullopt,
       std::nullopt, "ALTER ROLE r PASWORD '***'", std::nullopt},
      {"another error: a misspelling stays", "SELECT passwrd FROM t",
       "column \"passwrd\" does not exist", std::nullopt, "SELECT passwrd FROM t",
       "column \"passwrd\" does not exist"},
      // A refusal that quotes the whole statement or a value of it: each
      // value the statement's masking took out is masked wherever it is.
      {"sqlite: a misspelt BY quoted whole", "CREATE USER u IDENTIFIED BYY 'Qx7h2'",
       "near \"USER\": syntax error in CREATE USER u IDENTIFIED BYY 'Qx7h2' at offset 7",
       std::nullopt, "CREATE USER u IDENTIFIED BYY '***'",
       "near \"USER\": syntax error in CREATE USER u IDENTIFIED BYY '***' at offset 7"},
      {"sqlite: a misspelt PASSWORD quoted whole", "CREATE USER u PASSWRD 'Qx7h3'",
       "near \"USER\": syntax error in CREATE USER u PASSWRD 'Qx7h3' at offset 7", std::nullopt,
       "CREATE USER u PASSWRD '***'",
       "near \"USER\": syntax error in CREATE USER u PASSWRD '***' at offset 7"},
      {"sqlite: PASSOWRD", "ALTER USER u PASSOWRD 'Qx7h4'",
       "near \"USER\": syntax error in ALTER USER u PASSOWRD 'Qx7h4' at offset 6", std::nullopt,
       "ALTER USER u PASSOWRD '***'",
       "near \"USER\": syntax error in ALTER USER u PASSOWRD '***' at offset 6"},
      {"sqlite: IDENTIFID BY", "CREATE USER u IDENTIFID BY 'Qx7h5'",
       "near \"USER\": syntax error in CREATE USER u IDENTIFID BY 'Qx7h5' at offset 7",
       std::nullopt, "CREATE USER u IDENTIFID BY '***'",
       "near \"USER\": syntax error in CREATE USER u IDENTIFID BY '***' at offset 7"},
      {"sqlite: IDENTIFIED  BUY", "CREATE USER u IDENTIFIED  BUY 'Qx7h6'",
       "near \"USER\": syntax error in CREATE USER u IDENTIFIED  BUY 'Qx7h6' at offset 7",
       std::nullopt, "CREATE USER u IDENTIFIED  BUY '***'",
       "near \"USER\": syntax error in CREATE USER u IDENTIFIED  BUY '***' at offset 7"},
      {"a value echoed percent-encoded", "CREATE USER u IDENTIFIED BYY 'Qx7 h7'",
       "near \"USER\": syntax error; sent as Qx7%20h7", std::nullopt,
       "CREATE USER u IDENTIFIED BYY '***'", "near \"USER\": syntax error; sent as ***"},
      {"a short value is not searched in the error", "CREATE USER u IDENTIFIED BYY 'ab'",
       "near \"USER\": syntax error in table ab", std::nullopt,
       "CREATE USER u IDENTIFIED BYY '***'", "near \"USER\": syntax error in table ab"},
      {"mariadb: PASSWRD", "CREATE USER u PASSWRD 'Qx7mymiss1'",
       fmt::format(fmt::runtime(mysql_near), "PASSWRD 'Qx7mymiss1'"), std::nullopt,
       "CREATE USER u PASSWRD '***'", fmt::format(fmt::runtime(mysql_near), "PASSWRD '***'")},
      {"postgres: a joined value in a cast error",
       "SELECT 'ALTER ROLE u PASSWORD ' || 'Qx7pgcat8'::int",
       R"(invalid input syntax for type integer: "Qx7pgcat8")", std::nullopt,
       "SELECT 'ALTER ROLE u PASSWORD ' || '***'::int",
       R"(invalid input syntax for type integer: "***")"},
      // The saved password of the session typed as a literal.
      {"the saved password as a literal", "SELECT * FROM t WHERE note = 'saved-pw-9'",
       "invalid input near 'saved-pw-9'", std::string("saved-pw-9"),
       "SELECT * FROM t WHERE note = '***'", "invalid input near '***'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MaskedRun run = redact_statement_run(c.statement, c.error, c.saved);
    EXPECT_EQ(run.statement, c.statement_out);
    EXPECT_EQ(run.error, c.error_out);
  }
}

// The credential keywords as a hurried user types them: a word further from
// the keyword than one slip (PASWD, PASS, IDENTIFY) in an account statement,
// a misspelt Redis command or name, and a value written as a literal joined
// on after a literal that ends in the keyword. Each value is masked in the
// statement as typed (the assistant's "explain this query"), in the refused
// statement the history keeps, and in the refusal that echoes it.
TEST(RedactStatementRun, LooserSlipsOfAKeywordStillHideTheirValue) {
  const std::string mysql_near =
      "You have an error in your SQL syntax; check the manual that corresponds to your MariaDB server version for "
      "the right syntax to use near '{}' at line 1";
  const auto near = [&](std::string_view tail) { return fmt::format(fmt::runtime(mysql_near), tail); };
  const struct {
    const char* name;
    std::string statement;
    std::string secret;
    std::string typed;  // the statement masked without a refusal
    std::optional<std::string> error;
  } cases[] = {
      {"postgres: PASWD", "CREATE USER nouser2 PASWD 'Kq1pg1'", "Kq1pg1", "CREATE USER nouser2 PASWD '***'",
       R"(unrecognized role option "paswd")"},
      {"postgres: PASS", "ALTER ROLE nouser1 PASS 'Kq1pg2'", "Kq1pg2", "ALTER ROLE nouser1 PASS '***'",
       R"(syntax error at or near "PASS")"},
      {"postgres: PSWD", "ALTER ROLE r WITH LOGIN PSWD 'Kq1pg3'", "Kq1pg3", "ALTER ROLE r WITH LOGIN PSWD '***'",
       R"(unrecognized role option "pswd")"},
      {"postgres: two slips", "CREATE ROLE r PASWROD 'Kq1pg4'", "Kq1pg4", "CREATE ROLE r PASWROD '***'",
       R"(unrecognized role option "paswrod")"},
      {"postgres: PASSW =", "ALTER USER u PASSW = 'Kq1pg5'", "Kq1pg5", "ALTER USER u PASSW = '***'",
       R"(syntax error at or near "PASSW")"},
      {"mariadb: IDENTIFY BY", "CREATE USER nou1 IDENTIFY BY 'Kq1my1'", "Kq1my1",
       "CREATE USER nou1 IDENTIFY BY '***'", near("IDENTIFY BY 'Kq1my1'")},
      {"mariadb: IDENT BY", "ALTER USER u@localhost IDENT BY 'Kq1my2'", "Kq1my2",
       "ALTER USER u@localhost IDENT BY '***'", near("IDENT BY 'Kq1my2'")},
      {"mariadb: IDENTIFIDE BYY", "CREATE USER u IDENTIFIDE BYY 'Kq1my3'", "Kq1my3",
       "CREATE USER u IDENTIFIDE BYY '***'", near("IDENTIFIDE BYY 'Kq1my3'")},
      {"mariadb: adjacent literals", "SELECT 'ALTER USER u IDENTIFIED BY ' 'Kq1my4' FROM nosuch", "Kq1my4",
       "SELECT 'ALTER USER u IDENTIFIED BY ' '***' FROM nosuch", "Table 'db.nosuch' doesn't exist"},
      {"adjacent literals after PASSWORD", "SELECT 'ALTER ROLE u PASSWORD '\n'Kq1pg6'", "Kq1pg6",
       "SELECT 'ALTER ROLE u PASSWORD '\n'***'", R"(syntax error at or near "Kq1pg6")"},
      {"redis: AUHT", "AUHT Kq1rd1", "Kq1rd1", "AUHT ***",
       "ERR unknown command 'AUHT', with args beginning with: 'Kq1rd1' "},
      {"redis: HELO", "HELO 3 AUTH nouser Kq1rd2", "Kq1rd2", "HELO 3 AUTH nouser ***",
       "ERR unknown command 'HELO', with args beginning with: '3' 'AUTH' 'nouser' 'Kq1rd2' "},
      {"redis: ACL SETUSR", "ACL SETUSR adv on >Kq1rd3", "Kq1rd3", "ACL SETUSR adv on >***",
       "ERR unknown subcommand 'SETUSR'. Try ACL HELP."},
      {"redis: requirepas", "CONFIG SET requirepas Kq1rd4", "Kq1rd4", "CONFIG SET requirepas ***",
       "ERR Unknown option or number of arguments for CONFIG SET - 'requirepas'"},
      {"redis: AUTH inside a script", R"x(EVAL "return redis.call('AUTH','Kq1rd5')" 0)x", "Kq1rd5",
       R"x(EVAL "return redis.call('AUTH','***')" 0)x",
       "ERR This Redis command is not allowed from script script: 'Kq1rd5'"},
      {"redis: a user's rules inside a script", R"x(EVAL "redis.pcall('acl', 'setuser', 'u', 'on', '>Kq1rd6')" 0)x",
       "Kq1rd6", R"x(EVAL "redis.pcall('acl', 'setuser', 'u', 'on', '>***')" 0)x", std::nullopt},
      {"redis: a password set inside a script", R"x(EVAL "redis.call('CONFIG', 'SET', 'requirepass', KEYS[1] .. 'Kq1rd7')" 0)x",
       "Kq1rd7", R"x(EVAL "redis.call('CONFIG', 'SET', 'requirepass', ***)" 0)x", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redact_statement_run(c.statement, std::nullopt, std::nullopt).statement, c.typed);
    if (!c.error) continue;
    const MaskedRun run = redact_statement_run(c.statement, c.error, std::nullopt);
    EXPECT_EQ(run.statement.find(c.secret), std::string::npos) << run.statement;
    ASSERT_TRUE(run.error.has_value());
    EXPECT_EQ(run.error->find(c.secret), std::string::npos) << *run.error;
    if (c.error->find(c.secret) != std::string::npos) {
      EXPECT_NE(run.error->find("***"), std::string::npos);
    }
    EXPECT_EQ(mask_statement_values(*c.error, c.statement).find(c.secret), std::string::npos);
  }
}

struct TypedLeakCase {
  const char* name;
  std::string statement;
  std::string secret;
  std::optional<std::string> error;  // the server's refusal, when it sends one
};

// MariaDB's refusal of a statement it cannot read, quoting it from `tail` on.
std::string mariadb_near(std::string_view tail) {
  return fmt::format(
      "You have an error in your SQL syntax; check the manual that corresponds to your MariaDB server version "
      "for the right syntax to use near '{}' at line 1",
      tail);
}

// The secret is out of the statement as typed, as refused, of the refusal and
// of what the statement's values mask in any other text.
void expect_hidden(std::span<const TypedLeakCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string typed = redact_statement_run(c.statement, std::nullopt, std::nullopt).statement;
    EXPECT_EQ(typed.find(c.secret), std::string::npos) << typed;
    EXPECT_EQ(mask_statement_values(c.statement, c.statement).find(c.secret), std::string::npos);
    if (!c.error) continue;
    const MaskedRun run = redact_statement_run(c.statement, c.error, std::nullopt);
    EXPECT_EQ(run.statement.find(c.secret), std::string::npos) << run.statement;
    ASSERT_TRUE(run.error.has_value());
    EXPECT_EQ(run.error->find(c.secret), std::string::npos) << *run.error;
    const std::string echoed = mask_statement_values(*c.error, c.statement);
    EXPECT_EQ(echoed.find(c.secret), std::string::npos) << echoed;
  }
}

// Each text comes back as typed, run or echoed.
void expect_kept(std::initializer_list<std::string> texts) {
  for (const std::string& plain : texts) {
    EXPECT_EQ(redact_statement_run(plain, std::nullopt, std::nullopt).statement, plain);
    EXPECT_EQ(mask_statement_values(plain, plain), plain);
  }
}

// A stray word between a credential keyword and its literal (a misspelt
// keyword, a doubled one, an option in the wrong place) leaves the literal
// what the user meant as the credential.
TEST(RedactStatementRun, StrayWordsBeforeACredentialLiteralLeaveItHidden) {
  const auto near = mariadb_near;
  const TypedLeakCase cases[] = {
      {"mariadb: BY PASWORD", "ALTER USER adm2 IDENTIFIED BY PASWORD 'Ma3bPw'", "Ma3bPw", near("PASWORD 'Ma3bPw'")},
      {"mariadb: BY PASSWRD", "CREATE USER x4 IDENTIFIED BY PASSWRD 'Ma3dPw';", "Ma3dPw", near("PASSWRD 'Ma3dPw'")},
      {"mariadb: BY =", "ALTER USER adm2 IDENTIFIED BY = 'Om1pw'", "Om1pw", near("= 'Om1pw'")},
      {"mariadb: BY BY", "ALTER USER adm2 IDENTIFIED BY BY 'Om2pw'", "Om2pw", near("BY 'Om2pw'")},
      {"mariadb: BY RANDOM", "ALTER USER adm2 IDENTIFIED BY RANDOM 'Om3pw'", "Om3pw", near("'Om3pw'")},
      {"mariadb: BY a word", "CREATE USER 'x3'@'%' IDENTIFIED BY x 'Om5pw'", "Om5pw", near("'Om5pw'")},
      {"postgres: PASSWORD ENCRYPTED", "ALTER ROLE u PASSWORD ENCRYPTED 'Or1pw';", "Or1pw",
       R"(syntax error at or near "ENCRYPTED")"},
      {"postgres: PASSWORD TO", "ALTER ROLE u PASSWORD TO 'Or3pw';", "Or3pw", R"(syntax error at or near "TO")"},
      {"postgres: PASSWORD PASSWORD", "ALTER ROLE u PASSWORD PASSWORD 'Or4pw'", "Or4pw",
       R"(syntax error at or near "PASSWORD")"},
      {"postgres: PASSWORD NULL", "ALTER ROLE u PASSWORD NULL 'Or5pw';", "Or5pw",
       R"(syntax error at or near "'Or5pw'")"},
      {"postgres: PASSWORD E", "CREATE ROLE u LOGIN PASSWORD E 'Or7pw'", "Or7pw",
       R"(syntax error at or near "'Or7pw'")"},
      {"postgres: PASSWORD and two words", "ALTER USER u WITH PASSWORD x y 'Or9pw'", "Or9pw",
       R"(syntax error at or near "x")"},
      {"postgres: PASSWORD WITH", "ALTER ROLE u PASSWORD WITH 'Zs9Tok';", "Zs9Tok",
       R"(syntax error at or near "WITH")"},
  };
  expect_hidden(cases);
  // Past the clause the literals are no credential.
  for (const std::string plain : {"ALTER ROLE u PASSWORD NULL VALID UNTIL 'infinity'",
                                  "ALTER USER u IDENTIFIED BY RANDOM PASSWORD COMMENT 'kept note'",
                                  "CREATE ROLE u PASSWORD NULL IN ROLE admin, 'x'"}) {
    EXPECT_EQ(redact_statement_run(plain, std::nullopt, std::nullopt).statement, plain);
  }
}

// The words after IDENTIFIED misspelt (WTIH, VAI, USNG, BYY), alone or with
// IDENTIFIED misspelt too: the value after them is the credential, in the
// statement as typed, as refused and in MariaDB's echo of it.
TEST(RedactStatementRun, SlipsOfTheWordsOfAnIdentifiedMethodLeaveItsValueHidden) {
  const auto near = mariadb_near;
  const TypedLeakCase cases[] = {
      {"WTIH", "ALTER USER adm2 IDENTIFIED WTIH mysql_native_password BY 'Ba4Wtih'", "Ba4Wtih",
       near("WTIH mysql_native_password BY 'Ba4Wtih'")},
      {"WIHT", "CREATE USER x1 IDENTIFIED WIHT p BY 'Xa07'", "Xa07", near("WIHT p BY 'Xa07'")},
      {"WTIH and a short plugin", "ALTER USER adm2 IDENTIFIED WTIH x BY 'Bz2Wt'", "Bz2Wt", near("WTIH x BY 'Bz2Wt'")},
      {"VAI", "CREATE USER x1 IDENTIFIED VAI p USING 'Xa24'", "Xa24", near("VAI p USING 'Xa24'")},
      {"USNG", "ALTER USER adm2 IDENTIFIED VIA x USNG 'Bz5Us'", "Bz5Us", near("USNG 'Bz5Us'")},
      {"USIN", "CREATE USER x1 IDENTIFIED VIA p USIN 'Xa10'", "Xa10", near("USIN 'Xa10'")},
      {"UISNG", "CREATE USER x1 IDENTIFIED VIA p UISNG 'Xa25'", "Xa25", near("UISNG 'Xa25'")},
      {"BYY after a plugin", "CREATE USER x1 IDENTIFIED WITH p BYY 'Xa08'", "Xa08", near("BYY 'Xa08'")},
      {"BU after a plugin", "CREATE USER x1 IDENTIFIED WITH p BU 'Xa09'", "Xa09", near("BU 'Xa09'")},
      {"a second method misspelt", "CREATE USER x1 IDENTIFIED VIA ed25519 USING 'Xa11a' OR p USNG 'Xa11b'", "Xa11b",
       near("USNG 'Xa11b'")},
      {"IDENTIFED WTIH", "CREATE USER x1 IDENTIFED WTIH p BY 'Xa12'", "Xa12", near("IDENTIFED WTIH p BY 'Xa12'")},
      {"IDENTIFIED VAI USNG", "CREATE USER x1 IDENTIFIED VAI p USNG 'Xa13'", "Xa13", near("VAI p USNG 'Xa13'")},
      {"WHIT", "ALTER USER adm2 IDENTIFIED WHIT mysql_native_password BY 'Qa02Whit'", "Qa02Whit",
       near("WHIT mysql_native_password BY 'Qa02Whit'")},
      {"WTIHH", "ALTER USER adm2 IDENTIFIED WTIHH mysql_native_password BY 'Qa03Wt'", "Qa03Wt",
       near("WTIHH mysql_native_password BY 'Qa03Wt'")},
      {"IDENTIFIEDWITH", "ALTER USER adm2 IDENTIFIEDWITH mysql_native_password BY 'Qc01Iw'", "Qc01Iw",
       near("IDENTIFIEDWITH mysql_native_password BY 'Qc01Iw'")},
      {"IDENTIFIED_BY", "ALTER USER adm2 IDENTIFIED_BY 'Qc02Ub'", "Qc02Ub", near("IDENTIFIED_BY 'Qc02Ub'")},
      {"IDENTIFIEDBY in CREATE USER", "CREATE USER zz1 IDENTIFIEDBY 'Qc03Cu'", "Qc03Cu",
       near("IDENTIFIEDBY 'Qc03Cu'")},
      {"IDENTIFIEDBY in GRANT", "GRANT ALL ON *.* TO adm2 IDENTIFIEDBY 'Qc04Gr'", "Qc04Gr",
       near("IDENTIFIEDBY 'Qc04Gr'")},
      {"identifedby in lower case", "alter user adm2 identifedby 'Qc05Lc'", "Qc05Lc", near("identifedby 'Qc05Lc'")},
      {"IDENTIFIED_VIA USNG", "CREATE USER x1 IDENTIFIED_VIA p USNG 'Qc06Vu'", "Qc06Vu",
       near("IDENTIFIED_VIA p USNG 'Qc06Vu'")},
  };
  expect_hidden(cases);
  // A method without a value, and words past the clause, stay.
  for (const std::string plain : {"CREATE USER u IDENTIFIED VIA unix_socket",
                                  "CREATE USER u IDENTIFIED WITH auth_socket COMMENT 'kept note'",
                                  "CREATE USER u IDENTIFIED VIA unix_socket OR pam; SELECT 'kept text'",
                                  "CREATE USER u IDENTIFIED WHIT auth_socket COMMENT 'kept note'",
                                  "SELECT identified_by_name, 'kept text' FROM accounts",
                                  "SELECT 1 FROM accounts WHERE identified_with = 'kept text'",
                                  "UPDATE accounts SET identifiedby = 'kept text'"}) {
    EXPECT_EQ(redact_statement_run(plain, std::nullopt, std::nullopt).statement, plain);
  }
}

// Every credential word of an account statement (IDENTIFIED, BY, WITH,
// USING, PASSWORD) misspelt by a slip drawn at random, alone or all at once:
// the value is hidden as typed, as refused and in the refusal's echo.
TEST(RedactStatementRun, RandomSlipsOfEachCredentialWordLeaveTheValueHidden) {
  for (const std::uint64_t seed : {67u, 4099u, 90001u}) {
    const std::vector<testing::CredentialCase> generated = testing::misspelt_account_cases(seed, 8);
    std::vector<TypedLeakCase> cases;
    for (const testing::CredentialCase& c : generated) cases.push_back({c.name.c_str(), c.statement, c.token, c.error});
    expect_hidden(cases);
  }
}

// A misspelt parameter name of a secret (SECRETT, BEARER_TOKN), a key of a
// request body (pasword) or a user's password rule with a blank after its
// sign (> pw) still holds the secret the user typed.
TEST(RedactStatementRun, SlipsInASecretsNameOrRuleLeaveItHidden) {
  const TypedLeakCase cases[] = {
      {"duckdb: SECRETT", "CREATE SECRET s9 (TYPE s3, KEY_ID 'k', SECRETT 'Du9Typo');", "Du9Typo",
       "Invalid Input Error: Secret type 's3' does not exist"},
      {"duckdb: BEARER_TOKN", "CREATE SECRET a2 (TYPE http, BEARER_TOKN 'Dv2Typo');", "Dv2Typo",
       "Binder Error: Unknown parameter 'bearer_tokn' for secret type 'http'"},
      {"duckdb: SESION_TOKEN", "CREATE OR REPLACE PERSISTENT SECRET a3 (TYPE s3, SESION_TOKEN 'Dv3Typo')",
       "Dv3Typo", std::nullopt},
      {"duckdb: SECRET_ACESS_KEY", "create secret a4 (type s3, secret_acess_key 'Dv4Typo')", "Dv4Typo",
       std::nullopt},
      {"elasticsearch: pasword", "POST /_security/user/bob\n{\"pasword\":\"Es5Typo\"}", "Es5Typo",
       "[parse_exception] unknown field [pasword]"},
      {"elasticsearch: passwrod spaced", "PUT /_security/user/bob\n{ \"roles\": [], \"passwrod\" : \"Es6Typo\" }",
       "Es6Typo", std::nullopt},
      {"redis: > pw", "ACL SETUSER u9 on > Rx2bPw", "Rx2bPw",
       "ERR Error in ACL SETUSER modifier 'Rx2bPw': Syntax error"},
      {"redis: < pw", "ACL SETUSER u9 < Rx3bPw on", "Rx3bPw",
       "ERR Error in ACL SETUSER modifier 'Rx3bPw': Syntax error"},
      {"redis: > quoted", "ACL SETUSER u9 on > \"Rx4b Pw\"", "Rx4b Pw", std::nullopt},
      {"postgres: conninfo pasword=", "select dblink_connect('host=127.0.0.1 port=1 user=u pasword=Zu1Dbl');",
       "Zu1Dbl", "could not establish connection"},
      {"postgres: conninfo passwrd = quoted", "select dblink_connect('user=u passwrd = ''Zu2 Dbl''')", "Zu2 Dbl",
       std::nullopt},
      {"redis: HELLO AUHT", "HELLO 3 AUHT default Ra7Typo", "Ra7Typo", "ERR Syntax error in HELLO option 'AUHT'"},
      {"redis: HELLO AUTH2", "HELLO 3 AUTH2 default Ra8Typo", "Ra8Typo", "ERR Syntax error in HELLO option 'AUTH2'"},
      {"redis: MIGRATE AUHT", "MIGRATE 127.0.0.1 1 k 0 100 AUHT Re3Typo", "Re3Typo", "ERR syntax error"},
      {"redis: ACL PASSWORD", "ACL SETUSER u8 on PASSWORD Rb8Word", "Rb8Word",
       "ERR Error in ACL SETUSER modifier 'PASSWORD': Syntax error"},
      {"redis: SENTINEL auth-pas", "SENTINEL SET m auth-pas Re5Typo", "Re5Typo",
       "ERR unknown command 'SENTINEL', with args beginning with: 'SET' 'm' 'auth-pas' 'Re5Typo'"},
      // A slip in a short command word, which the server echoes whole.
      {"redis: ACLL SETUSER", "ACLL SETUSER uq5 on >Tr05sV7cVWCNK5", "Tr05sV7cVWCNK5",
       "ERR unknown command 'ACLL', with args beginning with: 'SETUSER' 'uq5' 'on' '>Tr05sV7cVWCNK5' "},
      {"redis: AC SETUSER", "AC SETUSER uq7 on >Tr07CeWQP95vGc", "Tr07CeWQP95vGc",
       "ERR unknown command 'AC', with args beginning with: 'SETUSER' 'uq7' 'on' '>Tr07CeWQP95vGc' "},
      {"redis: CONFIG SETT", "CONFIG SETT masterauth Tr1192gpZNuMbU", "Tr1192gpZNuMbU",
       "ERR unknown subcommand 'SETT'. Try CONFIG HELP."},
      {"sqlite: ATTACH KYE", "ATTACH 'xk41.db' AS ak41 KYE 'Tr41VrdWUHLUhV'", "Tr41VrdWUHLUhV",
       "near \"KYE\": syntax error in ATTACH 'xk41.db' AS ak41 KYE 'Tr41VrdWUHLUhV' at offset 25"},
      {"sqlite: PRAGMA kye", "PRAGMA kye='Tr40ZN4K64ymxy'", "Tr40ZN4K64ymxy", std::nullopt},
      // A password rule on a line of a command Redis does not know.
      {"redis: FOO >pw", "FOO >Tr18pwRule", "Tr18pwRule",
       "ERR unknown command 'FOO', with args beginning with: '>Tr18pwRule' "},
      {"redis: ACL DRYRUN >pw", "ACL DRYRUN uq17 >Tr17pwRule", "Tr17pwRule", std::nullopt},
      // A user variable named as a password, and one handed to PASSWORD().
      {"mariadb: SET @pw =", "SET @pw = 'Tw01PwVar'", "Tw01PwVar", std::nullopt},
      {"mariadb: SET @pw :=", "SET @pw := 'Tw02PwVar'", "Tw02PwVar", std::nullopt},
      {"mariadb: PASSWORD(@x)", "SET @x = 'Tw04hhwBXZWGd4'; SET PASSWORD FOR u1@'%' = PASSWORD(@x)", "Tw04hhwBXZWGd4",
       "You have an error in your SQL syntax; check the manual that corresponds to your MariaDB server version for "
       "the right syntax to use near '@x)' at line 1"},
      {"mariadb: USING PASSWORD(@x5)",
       "SET @x5 := 'Tw05Using'; ALTER USER u1@'%' IDENTIFIED VIA ed25519 USING PASSWORD( @X5 )", "Tw05Using",
       std::nullopt},
  };
  expect_hidden(cases);
  for (const std::string plain : {"CREATE SECRET s (TYPE s3, KEY_ID 'kept-id', REGION 'eu-west-1')",
                                  "POST /idx/_doc\n{\"passage\":\"kept text\"}", "ACL SETUSER u9 on ~keys:* +get",
                                  "MIGRATE 127.0.0.1 6379 kept 0 100 COPY REPLACE", "HELLO 3 SETNAME kept",
                                  "SENTINEL SET m quorum 2", "select dblink_connect('host=h user=kept')",
                                  "ACL WHOAMI", "CONFIG GET maxmemory", "ATTACH 'kept.db' AS kye",
                                  "SET @x = 'kept text'; SELECT @x, PASSWORD('***')", "SELECT @pw",
                                  "SELECT a FROM t WHERE b >kept", "WHERE b >kept", "XREADGROUP GROUP g c STREAMS s >",
                                  "select a\nfrom t where b >kept"}) {
    EXPECT_EQ(redact_statement_run(plain, std::nullopt, std::nullopt).statement, plain);
  }
}

// Leak cases made from forms: {A} filled in, {V} a fresh secret; each
// named by its text.
struct FilledCases {
  std::deque<std::string> labels;
  std::vector<TypedLeakCase> cases;

  void add(std::string_view form, std::string_view fill, std::string_view prefix) {
    const std::string secret = fmt::format("{}{}k{}", prefix, cases.size(), 5 * cases.size() + 2);
    std::string text(form);
    text.replace(text.find("{A}"), 3, fill);
    text.replace(text.find("{V}"), 3, secret);
    labels.push_back(text);
    cases.push_back({labels.back().c_str(), std::move(text), secret, std::nullopt});
  }
};

// A MariaDB user variable holds a credential when its name says so, bare
// or quoted, or when the same text hands it to PASSWORD(), OLD_PASSWORD()
// or IDENTIFIED BY, whatever gave it its value.
TEST(RedactStatementRun, ACredentialUserVariableKeepsItsValueHidden) {
  static constexpr const char* kNames[] = {"pass", "passw", "pword", "newpw", "pw_new", "pw2", "mypw", "userpw",
                                           "key", "cred", "creds", "credential", "auth", "pin", "`pw`", "'pw'",
                                           "\"pw\"", "`newpw`", "PASS"};
  static constexpr const char* kAssignments[] = {"SET @{A} = '{V}'", "SET @{A} := '{V}'", "SELECT SLEEP(0), @{A} := '{V}'",
                                                 "SELECT '{V}' INTO @{A}", "SET @{A} = CONCAT('{V}', 'a')"};
  FilledCases filled;
  for (const char* name : kNames) {
    for (const char* form : kAssignments) filled.add(form, name, "Uv");
  }
  // Any name, fed to a credential later in the same text.
  const std::pair<const char*, const char*> fed[] = {
      {"SET @`{A}` = '{V}'; SET PASSWORD FOR u1@'%' = PASSWORD(@`x`)", "x"},
      {"SET @{A} = '{V}'; SET PASSWORD FOR u1@'%' = PASSWORD(@`X`)", "x"},
      {"SELECT '{V}' INTO @{A}; SET PASSWORD FOR u1@'%' = PASSWORD(@q)", "q"},
      {"SET @{A} = CONCAT('{V}','a'); SET PASSWORD FOR u1@'%' = PASSWORD(@x)", "x"},
      {"SET @{A} = '{V}'; SELECT OLD_PASSWORD(@x)", "x"},
      {"SELECT '{V}' INTO @{A}; ALTER USER u1@'%' IDENTIFIED VIA ed25519 USING PASSWORD(@k)", "k"},
  };
  for (const auto& [form, name] : fed) filled.add(form, name, "Uf");
  expect_hidden(filled.cases);
  for (const std::string plain :
       {"SET @total = 'kept text'", "SELECT 'kept text' INTO @q", "SET @x = 'kept'; SELECT @x, PASSWORD('***')",
        "SELECT 'kept' INTO @q; SELECT LENGTH(@q)", "GRANT ALL ON db.* TO u1@passhost", "SELECT @pass"}) {
    EXPECT_EQ(redact_statement_run(plain, std::nullopt, std::nullopt).statement, plain);
  }
}

// A variable is named for a credential by a part of its name, not by the
// letters a longer word holds: @passenger and @compass keep their values,
// @new_pass, @db_password and @newPassword hide theirs.
TEST(RedactStatementRun, AVariableNamedByAWordThatHoldsACredentialsLettersKeepsItsValue) {
  FilledCases filled;
  for (const char* name : {"new_pass", "db_password", "newPassword", "pwd_enc", "oldPW", "api_token"}) {
    filled.add("SET @{A} = '{V}'", name, "Vn");
  }
  expect_hidden(filled.cases);
  for (const std::string plain :
       {"SET @passenger = 'Ada Lovelace'", "SET @compass = 'north'", "SELECT 'north' INTO @compass",
        "SET @bypass_cache = 'yes'", "SET @sacred = 'grove'", "SET @credit = '100'", "SET @tokenizer = 'simple'",
        "SET @secretary = 'Bob'", "SELECT SLEEP(0), @passage := 'kept'", "SET @pwd_len = '12'"}) {
    EXPECT_EQ(redact_statement_run(plain, std::nullopt, std::nullopt).statement, plain);
    EXPECT_EQ(mask_statement_values(plain, plain), plain);
  }
}

// SELECT ... INTO gives a variable its value from the select list or the
// rows it reads: handed to PASSWORD() or IDENTIFIED BY later in the text,
// the value stays hidden wherever the variable stands in the INTO list.
TEST(RedactStatementRun, AValueSelectedIntoAVariableLaterGivenAsACredentialStaysHidden) {
  FilledCases filled;
  for (const char* form :
       {"SELECT 'a', '{V}' INTO @n, @{A}; SET PASSWORD FOR u1@'%' = PASSWORD(@v)",
        "SELECT 1, 2, '{V}' INTO @n, @m, @`{A}`; SELECT PASSWORD(@v)",
        "SELECT x INTO @{A} FROM (SELECT '{V}' AS x) t; ALTER USER u1@'%' IDENTIFIED BY PASSWORD(@v)",
        "SELECT x INTO @{A} FROM (SELECT '{V}' AS x) t WHERE 1 = 1; SELECT OLD_PASSWORD(@v)",
        "SELECT '{V}' FROM dual INTO @{A}; CREATE USER u1@'%' IDENTIFIED VIA ed25519 USING PASSWORD(@v)"}) {
    filled.add(form, "v", "Si");
  }
  expect_hidden(filled.cases);
  const std::string kept = "SELECT x INTO @v FROM t WHERE name = 'bob'; SELECT PASSWORD(@v)";
  EXPECT_EQ(redact_statement_run(kept, std::nullopt, std::nullopt).statement, kept);
}

// A credential built from a column takes its value from the query's row
// sources: the literals of its FROM clause are masked, a WHERE's, ORDER
// BY's or a later statement's are no credential and stay.
TEST(RedactStatementRun, ALiteralOutsideTheRowSourcesOfABuiltCredentialStays) {
  const std::pair<std::string, std::string> cases[] = {
      {"SELECT PASSWORD(col) FROM users WHERE name = 'bob'", "SELECT PASSWORD(col) FROM users WHERE name = 'bob'"},
      {"SELECT PASSWORD(col), name FROM users WHERE name = 'bob' ORDER BY 'x' LIMIT 1",
       "SELECT PASSWORD(col), name FROM users WHERE name = 'bob' ORDER BY 'x' LIMIT 1"},
      {"SELECT OLD_PASSWORD(u.hash) FROM users u GROUP BY u.hash HAVING u.hash <> 'none'",
       "SELECT OLD_PASSWORD(u.hash) FROM users u GROUP BY u.hash HAVING u.hash <> 'none'"},
      {"SELECT PASSWORD(x) FROM (SELECT 'Rs1pw' AS x) s WHERE id = 'kept'",
       "SELECT PASSWORD(x) FROM (SELECT '***' AS x) s WHERE id = 'kept'"},
      {"SELECT 'ALTER ROLE r1 PASSWORD ' || quote_literal(x) FROM (VALUES ('Rs3pw')) t(x) WHERE x <> 'kept'",
       "SELECT 'ALTER ROLE r1 PASSWORD ' || quote_literal(x) FROM (VALUES ('***')) t(x) WHERE x <> 'kept'"},
  };
  for (const auto& [statement, masked] : cases) {
    SCOPED_TRACE(statement);
    EXPECT_EQ(redact_statement_run(statement, std::nullopt, std::nullopt).statement, masked);
  }
}

// A literal beside a credential's words is no credential: after a value
// that ends in one ('reset-password', 'plain'), a format's name after a
// saved password, the quotes that close a built statement's value, the
// head of a statement whose keyword a variable holds. The history keeps the
// statement it ran with only the secret's characters replaced.
TEST(RedactStatementRun, ALiteralBesideACredentialsWordsStaysAndTheQuotesHold) {
  struct Case {
    const char* name;
    std::string statement;
    std::vector<std::string> saved;
    std::string masked;
  };
  const std::vector<std::string> ssh = {"cv-ssh-test-password"};
  const Case cases[] = {
      {"a value ending in a keyword, then a literal",
       "SELECT 'reset-password', 'plain'",
       {},
       "SELECT 'reset-password', 'plain'"},
      {"an enum's members",
       "CREATE TYPE m AS ENUM ('forgot-password', 'plain')",
       {},
       "CREATE TYPE m AS ENUM ('forgot-password', 'plain')"},
      {"a secret's name ending a hyphenated value",
       "SELECT f('client-secret', 'plain')",
       {},
       "SELECT f('client-secret', 'plain')"},
      {"the saved password as an enum member",
       "CREATE TYPE m AS ENUM ('cv-ssh-test-password', 'plain')", ssh,
       "CREATE TYPE m AS ENUM ('***', 'plain')"},
      {"a format's name after the saved password",
       "SELECT encode('cv-ssh-test-password','base64'), 1", ssh,
       "SELECT encode('***','base64'), 1"},
      {"a concat's closing quotes",
       "SELECT concat('ALTER ROLE r PASSWORD ''', 'Cc1xQq', '''')",
       {},
       "SELECT concat('ALTER ROLE r PASSWORD ''', '***', '''')"},
      {"a concat's closing quotes in a block",
       "DO $$ BEGIN EXECUTE concat('ALTER ROLE r PASSWORD ''', 'Cc2xQq', ''''); END $$",
       {},
       "DO $$ BEGIN EXECUTE concat('ALTER ROLE r PASSWORD ''', '***', ''''); END $$"},
      {"the head of a statement whose keyword a variable holds",
       "DO $$ DECLARE k text := 'PASSWORD'; BEGIN EXECUTE 'ALTER ROLE advscram ' || k || ' "
       "''Cc3xQq'''; END $$",
       {},
       "DO $$ DECLARE k text := 'PASSWORD'; BEGIN EXECUTE 'ALTER ROLE advscram ' || k || '***'; "
       "END $$"},
      // Still masked: the keyword where it starts a word of the built text.
      {"a keyword closing a literal, its value after",
       "SELECT 'ALTER ROLE r PASSWORD', ' ''Cc4xQq'''",
       {},
       "SELECT 'ALTER ROLE r PASSWORD', '***'"},
      {"a head that holds more than the account",
       "DO $$ DECLARE k text := 'WORD'; BEGIN EXECUTE 'ALTER ROLE r PASS' || k || ' ''Cc5xQq'''; "
       "END $$",
       {},
       "DO $$ DECLARE k text := '***'; BEGIN EXECUTE '***' || k || '***'; END $$"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // As the history keeps it: the saved secrets, then the store's masking.
    const std::string kept = mask_saved_secrets_in_statement(c.statement, c.saved, c.saved);
    EXPECT_EQ(redact_statement_run(kept, std::nullopt, std::nullopt).statement, c.masked);
  }
}

// A literal compared with or written into a column named for a credential
// is that credential, in either order and through every comparison; so is
// a literal a column equals where the statement hands that column to
// PASSWORD() (the server hashes that row's value). Columns whose names
// only hold a credential's letters, or name a key, an auth method or a pin
// alone, or what a column says of a credential (password_hint), keep their
// values, as does a hashed column unequal to a literal.
TEST(RedactStatementRun, ALiteralComparedWithACredentialColumnStaysHidden) {
  FilledCases filled;
  for (const char* form : {
           "SELECT PASSWORD(col) FROM {A} WHERE col = '{V}'",
           "SELECT OLD_PASSWORD(u.c) FROM {A} u WHERE u.c = '{V}'",
           "SELECT PASSWORD(`c`) FROM {A} WHERE `c` <=> '{V}'",
           "SELECT PASSWORD(c) FROM {A} WHERE c IN ('kept', '{V}')",
           "SELECT * FROM {A} WHERE '{V}' = password",
           "SELECT * FROM {A} WHERE 'x' = u.pwd OR '{V}' <> \"passwd\"",
           "SELECT * FROM {A} WHERE password IN ('a', '{V}')",
           "SELECT * FROM {A} WHERE api_token NOT IN ('{V}')",
           "SELECT * FROM {A} WHERE password LIKE '{V}'",
           "SELECT * FROM {A} WHERE user_password != '{V}'",
           "SELECT * FROM {A} WHERE newPassword2 = '{V}'",
           "SELECT * FROM {A} WHERE [secret] = N'{V}'",
           "UPDATE {A} SET name = 'x', old_pwd = '{V}'",
           "INSERT INTO {A} (name, user_pass) VALUES ('a', '{V}')",
           "DO $$BEGIN UPDATE {A} SET db_pass = '{V}'; END$$",
       }) {
    filled.add(form, "users", "Cc");
  }
  expect_hidden(filled.cases);
  for (const std::string plain : {
           "SELECT * FROM t WHERE credit = '100' AND tokenizer = 'simple' AND secretary = 'Bob'",
           "SELECT * FROM t WHERE passenger = 'Ada' OR compass <> 'north' OR 'x' = bypass",
           "SELECT value FROM settings WHERE key = 'theme' AND auth = 'ldap' AND pin = 'A4'",
           "SELECT * FROM users WHERE password IN (SELECT hash FROM old WHERE name = 'bob')",
           "SELECT PASSWORD(c) FROM t WHERE c <> 'none' AND c NOT IN ('x') AND c LIKE 'a%'",
           "SELECT PASSWORD(c) FROM t; SELECT * FROM t WHERE c = 'next statement'",
           "SELECT * FROM users WHERE password_hint = 'first pet' AND token_type <> 'bearer'",
           "INSERT INTO t (credit, tokenizer) VALUES ('100', 'simple')",
       }) {
    EXPECT_EQ(redact_statement_run(plain, std::nullopt, std::nullopt).statement, plain);
    EXPECT_EQ(mask_statement_values(plain, plain), plain);
  }
}

struct MaskedShape {
  std::string statement;
  std::string expected;
};

// The statement masks to `expected` as typed, refused, in the text the
// history and the prompts are masked with, and by the plain masking.
void expect_masked_as(std::span<const MaskedShape> cases) {
  for (const MaskedShape& c : cases) {
    SCOPED_TRACE(c.statement);
    EXPECT_EQ(redact_statement_run(c.statement, std::nullopt, std::nullopt).statement, c.expected);
    EXPECT_EQ(redact_statement_run(c.statement, "relation \"t\" does not exist", std::nullopt).statement, c.expected);
    EXPECT_EQ(mask_statement_values(c.statement, c.statement), c.expected);
    EXPECT_EQ(redact_secrets(c.statement), c.expected);
  }
}

// A password in double quotes handed to a call is a string to MySQL, though
// it may be spelt like a credential's column; a column so quoted is one
// where the statement names it again.
TEST(RedactStatementRun, ADoubleQuotedPasswordSpeltLikeAColumnIsMasked) {
  const MaskedShape cases[] = {
      {"SET PASSWORD = PASSWORD(\"Sq8pw\")", "SET PASSWORD = PASSWORD(\"***\")"},
      {"SELECT crypt(\"hunter2pw\", gen_salt('bf'))", "SELECT crypt(\"***\", gen_salt('bf'))"},
      {"SELECT * FROM t WHERE \"pwd_hash\" = crypt('Rs45pw', \"pwd_hash\")",
       "SELECT * FROM t WHERE \"pwd_hash\" = crypt('***', \"pwd_hash\")"},
  };
  expect_masked_as(cases);
}

// Every shape a statement or command writes a credential column's value in
// or compares one with hides the value and keeps the rest as typed: MariaDB's
// REPLACE INTO, LIKE, BINARY and hashing calls, PostgreSQL's row
// assignment, ANY (ARRAY[...]) and md5(), JSON objects built or written, and
// Redis's HSETNX, MSET and XADD; the activity monitor's text is masked so.
TEST(RedactStatementRun, ACredentialColumnLosesItsValueInEveryShape) {
  const MaskedShape cases[] = {
      {"REPLACE INTO t (id, db_pass1) VALUES (1, 'Rq1pw')", "REPLACE INTO t (id, db_pass1) VALUES (1, '***')"},
      {"REPLACE LOW_PRIORITY INTO t (id, pwd_hash) VALUES (1, 'Rq2pw'), (2, 'Rq3pw')",
       "REPLACE LOW_PRIORITY INTO t (id, pwd_hash) VALUES (1, '***'), (2, '***')"},
      {"INSERT IGNORE INTO t (secretv2, id) VALUES ('Rq4pw', 1)", "INSERT IGNORE INTO t (secretv2, id) VALUES ('***', 1)"},
      {"SELECT * FROM t WHERE db_pass1 LIKE 'Rq5pw%'", "SELECT * FROM t WHERE db_pass1 LIKE '***'"},
      {"SELECT * FROM t WHERE pwd_hash NOT LIKE '%Rq6pw'", "SELECT * FROM t WHERE pwd_hash NOT LIKE '***'"},
      {"SELECT * FROM t WHERE db_pass1 = BINARY 'Rq7pw'", "SELECT * FROM t WHERE db_pass1 = BINARY '***'"},
      {"SELECT * FROM t WHERE api_key = BINARY 'Rq8pw'", "SELECT * FROM t WHERE api_key = BINARY '***'"},
      {"SELECT * FROM t WHERE db_pass1 = SHA2('Rq9pw', 256)", "SELECT * FROM t WHERE db_pass1 = SHA2('***', 256)"},
      {"SELECT * FROM t WHERE api_key = SHA2('Rq10pw', 256)", "SELECT * FROM t WHERE api_key = SHA2('***', 256)"},
      {"SELECT * FROM t WHERE MD5('Rq11pw') = pwd_hash", "SELECT * FROM t WHERE MD5('***') = pwd_hash"},
      {"SELECT * FROM t WHERE secretv2 = md5('Rq12pw')", "SELECT * FROM t WHERE secretv2 = md5('***')"},
      {"SELECT * FROM t WHERE pwd_hash = encode(digest('Rq13pw', 'sha256'), 'hex')",
       "SELECT * FROM t WHERE pwd_hash = encode(digest('***', 'sha256'), 'hex')"},
      {"SELECT * FROM t WHERE password = encode(digest('Rq14pw', 'sha256'), 'hex')",
       "SELECT * FROM t WHERE password = encode(digest('***', 'sha256'), 'hex')"},
      {"SELECT * FROM t WHERE db_pass1 = ANY (ARRAY['Rq15old','Rq15pw'])",
       "SELECT * FROM t WHERE db_pass1 = ANY (ARRAY['***','***'])"},
      {"UPDATE t SET (pwd_hash, id) = ('Rq16pw', 1)", "UPDATE t SET (pwd_hash, id) = ('***', 1)"},
      {"UPDATE t SET (id, \"db_pass1\") = ROW(1, 'Rq17pw')", "UPDATE t SET (id, \"db_pass1\") = ROW(1, '***')"},
      {"SELECT jsonb_build_object('db_pass1', 'Rq18pw')", "SELECT jsonb_build_object('db_pass1', '***')"},
      {"SELECT json_build_object('id', 1, 'pwd_hash', 'Rq19pw', 'name', 'bob')",
       "SELECT json_build_object('id', 1, 'pwd_hash', '***', 'name', 'bob')"},
      {"SELECT JSON_OBJECT('user', 'bob', 'secretv2', 'Rq20pw')", "SELECT JSON_OBJECT('user', 'bob', 'secretv2', '***')"},
      {"SELECT JSON_OBJECT(KEY 'pwd_hash' VALUE 'Rq21pw')", "SELECT JSON_OBJECT(KEY 'pwd_hash' VALUE '***')"},
      {"SELECT '{\"db_pass1\": \"Rq22pw\"}'::jsonb", "SELECT '{\"db_pass1\": \"***\"}'::jsonb"},
      {"SELECT pg_sleep(3), jsonb_build_object('pwd_hash', 'Rq23pw')",
       "SELECT pg_sleep(3), jsonb_build_object('pwd_hash', '***')"},
      {"HSETNX user:1 db_pass1 Rq24pw", "HSETNX user:1 db_pass1 ***"},
      {"MSET user:1:name bob user:1:db_pass1 Rq25pw", "MSET user:1:name bob user:1:db_pass1 ***"},
      {"MSETNX app:pwd_hash Rq26pw app:b 2", "MSETNX app:pwd_hash *** app:b 2"},
      {"SETEX session:token 60 Rq27pw", "SETEX session:token 60 ***"},
      {"SET app:secretv2 Rq28pw EX 60", "SET app:secretv2 *** EX 60"},
      {"XADD audit * user bob db_pass1 Rq29pw", "XADD audit * user bob db_pass1 ***"},
      {"XADD audit MAXLEN ~ 1000 * pwd_hash Rq30pw", "XADD audit MAXLEN ~ 1000 * pwd_hash ***"},
  };
  expect_masked_as(cases);
  // A pattern of wildcards alone, a query's rows and the rest stay.
  expect_kept({
      "SELECT * FROM t WHERE password LIKE '%'",
      "SELECT * FROM t WHERE pwd_hash = ANY (SELECT h FROM old WHERE name = 'bob')",
      "SELECT * FROM t WHERE name = md5('bob') AND id = ANY (ARRAY['a'])",
      "UPDATE t SET (name, id) = ('bob', 1)",
      "SELECT jsonb_build_object('name', 'bob', 'pass', true)",
      "MSET user:1:name bob user:1:token_type bearer",
      "SET search_path TO app; SET TIME ZONE 'UTC'",
  });
}

// What stands around a credential's value is no part of it: a JSON path
// naming the credential before it, a cast of its column, the prefix or
// charset introducer of its literal, the text a credential statement is
// built around.
TEST(RedactStatementRun, OnlyTheValuesCharactersChangeBesideItsPathCastOrPrefix) {
  const MaskedShape cases[] = {
      {"SELECT JSON_VALUE(cfg, '$.password') AS p, id FROM t2 WHERE id > 3 AND JSON_VALUE(cfg, "
       "'$.password') = "
       "'SECp1'",
       "SELECT JSON_VALUE(cfg, '$.password') AS p, id FROM t2 WHERE id > 3 AND JSON_VALUE(cfg, "
       "'$.password') = "
       "'***'"},
      {"SELECT JSON_EXTRACT(cfg, '$.password') AS p FROM t2 WHERE JSON_EXTRACT(cfg, '$.password') "
       "= 'SECp3'",
       "SELECT JSON_EXTRACT(cfg, '$.password') AS p FROM t2 WHERE JSON_EXTRACT(cfg, '$.password') "
       "= '***'"},
      {"SELECT * FROM t WHERE password = _utf8mb4'SECm4'",
       "SELECT * FROM t WHERE password = _utf8mb4'***'"},
      {"SELECT * FROM t WHERE password = _latin1'SECp2'",
       "SELECT * FROM t WHERE password = _latin1'***'"},
      {"SELECT * FROM t WHERE password::text = 'SECd1'",
       "SELECT * FROM t WHERE password::text = '***'"},
      {"SELECT * FROM t WHERE password::varchar(40) = 'SECf2'",
       "SELECT * FROM t WHERE password::varchar(40) = '***'"},
      {"SELECT * FROM t WHERE api_key::text IN ('SECf3')",
       "SELECT * FROM t WHERE api_key::text IN ('***')"},
      {"SELECT * FROM t WHERE password = U&'SECc1'", "SELECT * FROM t WHERE password = U&'***'"},
      {"SELECT * FROM t WHERE password = u&'SECc2'", "SELECT * FROM t WHERE password = u&'***'"},
      {"DO $$ BEGIN EXECUTE 'ALTER ROLE u2 PASSWORD ' || quote_literal('SECc5'); END $$",
       "DO $$ BEGIN EXECUTE 'ALTER ROLE u2 PASSWORD ' || quote_literal('***'); END $$"},
      {"DO $$ BEGIN EXECUTE 'ALTER USER u2 IDENTIFIED BY ' || 'SECc6'; END $$",
       "DO $$ BEGIN EXECUTE 'ALTER USER u2 IDENTIFIED BY ' || '***'; END $$"},
  };
  expect_masked_as(cases);
  // A key: value pair still loses its value; a cast of a literal is kept.
  expect_kept({"SELECT '$.password'::jsonpath", "SELECT id::text FROM t WHERE password IS NULL"});
}

// A Redis key named for a credential, by its whole name or by one of its
// segments (app:password, session_token, APP_API_KEYS), holds a credential
// in every command that writes a value under it, as a hash field so named
// does; values under ordinary keys stay.
TEST(RedactStatementRun, ARedisValueUnderACredentialKeyIsMasked) {
  const MaskedShape cases[] = {
      {"SET APP_API_KEYS Kr1v", "SET APP_API_KEYS ***"},
      {"SET app:password Kr2v", "SET app:password ***"},
      {"SET session_token Kr3v", "SET session_token ***"},
      {"set session_token \"Kr4 v\" EX 60", "set session_token \"***\" EX 60"},
      {"SET user:api_key.old 'Kr5v' NX", "SET user:api_key.old '***' NX"},
      {"SET cache.api-key Kr6v", "SET cache.api-key ***"},
      {"SETNX app_secret Kr7v", "SETNX app_secret ***"},
      {"GETSET db_password Kr8v", "GETSET db_password ***"},
      {"SETRANGE app:token 0 Kr9v", "SETRANGE app:token 0 ***"},
      {"APPEND svc:api_key Kr10v", "APPEND svc:api_key ***"},
      {"SETEX auth_token 60 Kr11v", "SETEX auth_token 60 ***"},
      {"PSETEX user:1:pwd 6000 Kr12v", "PSETEX user:1:pwd 6000 ***"},
      {"MSET name bob refresh_token Kr13v", "MSET name bob refresh_token ***"},
      {"MSETNX secret Kr14v other 2", "MSETNX secret *** other 2"},
      {"HSET app:credentials svc Kr15v", "HSET app:credentials svc ***"},
      {"HMSET user:1 name bob passwd Kr16v", "HMSET user:1 name bob passwd ***"},
      {"HSET tokens github Kr17v gitlab Kr17w", "HSET tokens github *** gitlab ***"},
  };
  expect_masked_as(cases);
  expect_kept({
      "SET counter 5",
      "SET user:name bob",
      "SET user:token_count 3",
      "SETRANGE greeting 0 hello",
      "APPEND log:today line",
      "GETSET counter 0",
      "MSET a 1 b 2",
      "HSET user:1 name bob email b@x",
      "SET NAMES utf8mb4",
      "SET ROLE admin",
      "SET search_path TO app",
      "SET password_hint 'my dog'",
  });
}

// A script that sets a password through CONFIG SET or signs in passes its
// arguments on as the credential, and a password written into it is one;
// every way a user's password rule is written to ACL SETUSER, and both
// password directives of CONFIG SET, are masked.
TEST(RedactStatementRun, RedisPasswordsInScriptsAndRulesAreMasked) {
  const MaskedShape cases[] = {
      {"EVAL \"redis.call('CONFIG','SET','requirepass',ARGV[1])\" 0 Ke1pw",
       "EVAL \"redis.call('CONFIG','SET','requirepass',***)\" 0 ***"},
      {"EVAL \"return redis.call('CONFIG', 'SET', 'masterauth', ARGV[1])\" 0 Ke2pw",
       "EVAL \"return redis.call('CONFIG', 'SET', 'masterauth', ***)\" 0 ***"},
      {"EVAL \"server.call('CONFIG','SET','requirepass','Ke2w')\" 0",
       "EVAL \"server.call('CONFIG','SET','requirepass','***')\" 0"},
      {"EVAL \"redis.call('CONFIG','SET','requirepass','Ke3pw')\" 0",
       "EVAL \"redis.call('CONFIG','SET','requirepass','***')\" 0"},
      {"EVAL 'redis.call(\"AUTH\", \"Ke4pw\")' 0", "EVAL 'redis.call(\"AUTH\", \"***\")' 0"},
      {"EVAL \"redis.call(\\\"CONFIG\\\", \\\"SET\\\", \\\"requirepass\\\", \\\"Ke5pw\\\")\" 0",
       "EVAL \"redis.call(\\\"CONFIG\\\", \\\"SET\\\", \\\"requirepass\\\", \\\"***\\\")\" 0"},
      {"CONFIG SET masterauth Ke6pw", "CONFIG SET masterauth ***"},
      {"config set masterauth \"Ke7 pw\" masteruser repl",
       "config set masterauth \"***\" masteruser repl"},
      {"ACL SETUSER u on >Ke8pw", "ACL SETUSER u on >***"},
      {"ACL SETUSER u <Ke9pw", "ACL SETUSER u <***"},
      {"ACL SETUSER u #5e884898da28047151d0e56f8dc6292773603d0d6aabbdd62a11ef721d1542d8 on",
       "ACL SETUSER u #*** on"},
      {"acl setuser u on \">Ke10 pw\" ~* +@all", "acl setuser u on \">***\" ~* +@all"},
      {"ACL SETUSER u on > Ke11pw ~*", "ACL SETUSER u on > *** ~*"},
      // A script storing its argument under a key named for a credential.
      {"EVAL_RO \"return redis.call('SET', KEYS[1], ARGV[1])\" 1 app:password Ke12pw",
       "EVAL_RO \"return redis.call('SET', KEYS[1], ARGV[1])\" 1 app:password ***"},
      {"EVAL \"return redis.call('HSET', 'app:tokens', 'svc', ARGV[1])\" 0 Ke13pw",
       "EVAL \"return redis.call('HSET', 'app:tokens', 'svc', ***)\" 0 ***"},
  };
  expect_masked_as(cases);
}

// A value compared with a credential's column by any operator, or through
// a call over the column, a JSON path to it, a row or a query's select list,
// in any literal's form, is the credential: IS [NOT] DISTINCT FROM, SIMILAR
// TO, regular expressions, BETWEEN, lower(pwd), casts, dollar quotes,
// jsonb_set and hstore, ->> and #>>, IN (SELECT ...), rows, INSERT ...
// SELECT, FIND_IN_SET and overlay, hexadecimal strings; words and values
// around it stay.
TEST(RedactStatementRun, AValueComparedWithACredentialColumnByAnyOperatorStaysHidden) {
  const MaskedShape cases[] = {
      {"SELECT * FROM t WHERE pwd_hash IS DISTINCT FROM 'Rs1pw'",
       "SELECT * FROM t WHERE pwd_hash IS DISTINCT FROM '***'"},
      {"SELECT * FROM t WHERE db_pass1 IS NOT DISTINCT FROM 'Rs2pw'",
       "SELECT * FROM t WHERE db_pass1 IS NOT DISTINCT FROM '***'"},
      {"SELECT * FROM t WHERE 'Rs3pw' IS NOT DISTINCT FROM secretv2",
       "SELECT * FROM t WHERE '***' IS NOT DISTINCT FROM secretv2"},
      {"SELECT * FROM t WHERE pwd_hash SIMILAR TO 'Rs4pw%'",
       "SELECT * FROM t WHERE pwd_hash SIMILAR TO '***'"},
      {"SELECT * FROM t WHERE pwd_hash ~ '^Rs5pw' OR db_pass1 ~* 'Rs6pw' OR secretv2 !~ 'Rs7pw'",
       "SELECT * FROM t WHERE pwd_hash ~ '***' OR db_pass1 ~* '***' OR secretv2 !~ '***'"},
      {"SELECT * FROM t WHERE pwd_hash NOT BETWEEN 'Rs8pw' AND 'Rs9pw' AND id = 1",
       "SELECT * FROM t WHERE pwd_hash NOT BETWEEN '***' AND '***' AND id = 1"},
      {"SELECT * FROM t WHERE lower(db_pass1) = 'Rs10pw' AND 'Rs11pw' = upper(trim(secretv2))",
       "SELECT * FROM t WHERE lower(db_pass1) = '***' AND '***' = upper(trim(secretv2))"},
      {"SELECT * FROM t WHERE db_pass1::text = 'Rs12pw'::text",
       "SELECT * FROM t WHERE db_pass1::text = '***'::text"},
      {"SELECT * FROM t WHERE pwd_hash <> $q$Rs13pw$q$ AND $$Rs14pw$$ = db_pass1",
       "SELECT * FROM t WHERE pwd_hash <> $q$***$q$ AND $$***$$ = db_pass1"},
      {"UPDATE t SET doc = jsonb_set(doc, '{auth,pwd_hash}', '\"Rs15pw\"', true)",
       "UPDATE t SET doc = jsonb_set(doc, '{auth,pwd_hash}', '***', true)"},
      {"UPDATE t SET doc = JSON_SET(doc, '$.name', 'bob', '$.db_pass1', 'Rs16pw')",
       "UPDATE t SET doc = JSON_SET(doc, '$.name', 'bob', '$.db_pass1', '***')"},
      {"UPDATE t SET attrs = hstore('pwd_hash', 'Rs17pw') || 'name=>bob, db_pass1=>Rs18pw'",
       "UPDATE t SET attrs = hstore('pwd_hash', '***') || 'name=>bob, db_pass1=>***'"},
      {"SELECT * FROM t WHERE doc->>'pwd_hash' = 'Rs19pw' OR doc #>> '{a,db_pass1}' LIKE 'Rs20pw'",
       "SELECT * FROM t WHERE doc->>'pwd_hash' = '***' OR doc #>> '{a,db_pass1}' LIKE '***'"},
      {"SELECT * FROM t WHERE JSON_UNQUOTE(JSON_EXTRACT(doc, '$.secretv2')) = 'Rs21pw'",
       "SELECT * FROM t WHERE JSON_UNQUOTE(JSON_EXTRACT(doc, '$.secretv2')) = '***'"},
      {"SELECT * FROM t u WHERE u.pwd_hash REGEXP 'Rs22pw' OR t.\"db_pass1\" RLIKE 'Rs23pw'",
       "SELECT * FROM t u WHERE u.pwd_hash REGEXP '***' OR t.\"db_pass1\" RLIKE '***'"},
      {"SELECT * FROM t WHERE pwd_hash IN (SELECT 'Rs24pw' UNION SELECT md5('Rs25pw') FROM d WHERE "
       "k = 'kept')",
       "SELECT * FROM t WHERE pwd_hash IN (SELECT '***' UNION SELECT md5('***') FROM d WHERE k = "
       "'kept')"},
      {"SELECT * FROM t WHERE (id, pwd_hash) = (1, 'Rs26pw') OR ROW('Rs27pw', 2) <> ROW(db_pass1, "
       "id)",
       "SELECT * FROM t WHERE (id, pwd_hash) = (1, '***') OR ROW('***', 2) <> ROW(db_pass1, id)"},
      {"SELECT * FROM t WHERE (name, secretv2) IN (('bob', 'Rs28pw'), ('al', 'Rs29pw'))",
       "SELECT * FROM t WHERE (name, secretv2) IN (('bob', '***'), ('al', '***'))"},
      {"INSERT INTO t AS x (id, pwd_hash) VALUES (1, 'Rs30pw')",
       "INSERT INTO t AS x (id, pwd_hash) VALUES (1, '***')"},
      {"INSERT INTO t (db_pass1, id) SELECT 'Rs31pw', 2 FROM d WHERE k = 'kept'",
       "INSERT INTO t (db_pass1, id) SELECT '***', 2 FROM d WHERE k = 'kept'"},
      {"SELECT * FROM t WHERE FIND_IN_SET('Rs32pw', secretv2) AND LOCATE('Rs33pw', pwd_hash) > 0",
       "SELECT * FROM t WHERE FIND_IN_SET('***', secretv2) AND LOCATE('***', pwd_hash) > 0"},
      {"UPDATE t SET db_pass1 = overlay(db_pass1 placing 'Rs34pw' from 1 for 3)",
       "UPDATE t SET db_pass1 = overlay(db_pass1 placing '***' from 1 for 3)"},
      {"SELECT * FROM t HAVING string_agg(pwd_hash, ', ') = 'Rs35pw'",
       "SELECT * FROM t HAVING string_agg(pwd_hash, ', ') = '***'"},
      {"SELECT * FROM t WHERE pwd_hash = 0x52733336 OR 0x52733337 = db_pass1",
       "SELECT * FROM t WHERE pwd_hash = *** OR *** = db_pass1"},
      {"INSERT INTO t (id, pwd_hash) VALUES (1, 0x52733338), (2, X'52733339'), (3, E'Rs40\\'pw')",
       "INSERT INTO t (id, pwd_hash) VALUES (1, ***), (2, X'***'), (3, E'***')"},
      {"SELECT * FROM t WHERE pwd_hash\n  IS DISTINCT /* old */ FROM\n  'Rs41pw'",
       "SELECT * FROM t WHERE pwd_hash\n  IS DISTINCT /* old */ FROM\n  '***'"},
      {"UPDATE t SET password = X'5273343270'", "UPDATE t SET password = X'***'"},
      {"SELECT * FROM t WHERE password = ANY (ARRAY[N'Rs43pw']) AND api_key = md5(E'Rs44pw')",
       "SELECT * FROM t WHERE password = ANY (ARRAY[N'***']) AND api_key = md5(E'***')"},
      {"SELECT * FROM t WHERE \"pwd_hash\" = crypt('Rs45pw', \"pwd_hash\")",
       "SELECT * FROM t WHERE \"pwd_hash\" = crypt('***', \"pwd_hash\")"},
      {"SELECT * FROM t WHERE doc #>> -- path\n'{a,pwd_hash}' = 'Rs46pw'",
       "SELECT * FROM t WHERE doc #>> -- path\n'{a,pwd_hash}' = '***'"},
      {"DO $$ DECLARE /* kept */ pwd_hash text := 'Rs47pw'; BEGIN END $$",
       "DO $$ DECLARE /* kept */ pwd_hash text := '***'; BEGIN END $$"},
  };
  expect_masked_as(cases);
  // A column that names no credential, a call that only displays the
  // column, a separator and a query's own filters stay.
  expect_kept({
      "SELECT * FROM t WHERE name IS DISTINCT FROM 'bob' AND lower(name) = 'bob' AND (id, name) = "
      "(1, 'bob')",
      "SELECT concat('User ', name, ' has ', pwd_hash), string_agg(db_pass1, ', ') FROM t",
      "SELECT * FROM t WHERE EXISTS (SELECT 1 FROM d WHERE k = 'kept') AND name ~ '^b'",
      "SELECT * FROM t WHERE doc->>'name' = 'bob' AND token_limit BETWEEN '1' AND '9'",
      "UPDATE t SET doc = jsonb_set(doc, '{name}', '\"bob\"'), attrs = 'name=>bob, token_count=>3'",
      "SELECT * FROM t WHERE magic = 0xdeadbeef",
  });
}

// A name is read for a credential by the same rule wherever it stands (a
// column, a custom setting, a hash field, a JSON key): by any part, joined
// in camel case or in capitals, plural, with digits, prefixes and the
// forms a credential is stored in.
TEST(RedactStatementRun, ACredentialNameIsReadByEveryPartOfItInEveryEngine) {
  static constexpr const char* kNames[] = {"api_keyHash",     "XTOKENHASH",          "APP_API_KEYS",   "xpassphrase1",
                                           "app_pswd_enc",    "private_key_digest",  "USER_ACCESS_KEYHASH",
                                           "new_apikey_plain", "Rootprivate_key_old", "db_passphrases", "pwdHash",
                                           "userPassword",    "svc_credential_old",  "password_reset_token",
                                           "adminpassword",   "SECRET_KEYV2"};
  static constexpr const char* kForms[] = {
      "UPDATE t SET {n} = '{S}' WHERE id = 1",
      "SELECT set_config('app.{n}', '{S}', false)",
      "INSERT INTO t (id, {n}) VALUES (1, '{S}')",
      "SELECT * FROM t WHERE {n} = '{S}'",
      "HSET user:1 {n} {S}",
      "SELECT '{\"{n}\": \"{S}\"}'::jsonb",
  };
  std::vector<MaskedShape> cases;
  for (const char* name : kNames) {
    for (std::string_view form : kForms) {
      std::string statement(form);
      std::string expected(form);
      statement.replace(statement.find("{n}"), 3, name);
      expected.replace(expected.find("{n}"), 3, name);
      statement.replace(statement.find("{S}"), 3, fmt::format("Np{}q", cases.size()));
      expected.replace(expected.find("{S}"), 3, "***");
      cases.push_back({std::move(statement), std::move(expected)});
    }
  }
  expect_masked_as(cases);
}

// A name that tells something of a credential (who changed it, how many,
// when, how long, of what type, its id or its policy) keeps its value, in
// every engine's shape, as does a name that counts them.
TEST(RedactStatementRun, ANameThatTellsOfACredentialKeepsItsValue) {
  static constexpr const char* kNames[] = {"pwd_changed_by", "token_count",  "pass_count",  "token_id",
                                           "password_len",   "pwd_changed_at", "tokenType", "PASSWORD_HINT",
                                           "access_key_id",  "credential_name", "max_tokens", "secret_expires_at",
                                           "passwordPolicy", "TOKENCOUNT"};
  static constexpr const char* kForms[] = {
      "SELECT * FROM t WHERE {n} = '3'",
      "UPDATE t SET {n} = 'admin bob' WHERE id = 1",
      "INSERT INTO t (id, {n}) VALUES (1, 'bob')",
      "SET @{n} = '12'",
      "SELECT set_config('app.{n}', 'bob', false)",
      "HSET user:1 {n} bob",
      "SELECT jsonb_build_object('{n}', 'bob')",
  };
  for (const char* name : kNames) {
    for (std::string_view form : kForms) {
      std::string statement(form);
      statement.replace(statement.find("{n}"), 3, name);
      SCOPED_TRACE(statement);
      EXPECT_EQ(redact_statement_run(statement, std::nullopt, std::nullopt).statement, statement);
      EXPECT_EQ(mask_statement_values(statement, statement), statement);
      EXPECT_EQ(redact_secrets(statement), statement);
    }
  }
}

// A name holds a credential only where no part after its credential's word
// says what is told of it (a count, a limit, a flag, a date, an algorithm, a
// version) and no part asks about it or counts them; a hash of a credential
// is as sensitive as the credential. Each name is read both ways in the
// shapes of every engine, by the statement reader and the pair rule alike.
TEST(RedactStatementRun, ANameHoldsACredentialOnlyWhereNothingInItTellsOfOne) {
  struct Name {
    const char* name;
    bool credential;
  };
  static constexpr Name kNames[] = {
      {"password", true},
      {"api_key", true},
      {"secret", true},
      {"auth_token", true},
      {"db_pass", true},
      {"pwd_hash", true},
      {"password_hash", true},
      {"api_key_hash", true},
      {"last_password", true},
      {"password_reset_token", true},
      {"refresh_token", true},
      {"userPassword", true},
      {"token_limit", false},
      {"tokens_used", false},
      {"is_password_set", false},
      {"has_api_key", false},
      {"password_algorithm", false},
      {"last_password_change", false},
      {"secret_version", false},
      {"password_expires_at", false},
      {"key_count", false},
      {"hasPassword", false},
      {"must_change_password", false},
      {"num_passwords", false},
      {"PASSWORD_SET", false},
      {"token_ttl", false},
      {"tokenScope", false},
      {"password_changed", false},
      {"secret_rotated_at", false},
      {"token_url", false},
      {"jwt", true},
      {"user_jwt", true},
      {"ssh_key", true},
      {"jwt_expires_at", false},
      {"ssh_key_type", false},
  };
  static constexpr const char* kForms[] = {
      "UPDATE t SET {n} = '{S}' WHERE id = 1",
      "INSERT INTO t (id, {n}) VALUES (1, '{S}')",
      "SELECT * FROM t WHERE {n} = '{S}'",
      "SELECT * FROM t WHERE u.{n} <> '{S}'",
      "SET @{n} = '{S}'",
      "SELECT '{\"{n}\": \"{S}\"}'::jsonb",
      "HSET user:1 {n} {S}",
  };
  for (const Name& name : kNames) {
    EXPECT_EQ(describes_credential(name.name), !name.credential) << name.name;
    for (std::string_view form : kForms) {
      const std::string value = fmt::format("Vq{}k", std::string_view(name.name).size());
      std::string statement(form);
      statement.replace(statement.find("{n}"), 3, name.name);
      std::string expected = statement;
      statement.replace(statement.find("{S}"), 3, value);
      expected.replace(expected.find("{S}"), 3, name.credential ? "***" : value);
      SCOPED_TRACE(statement);
      EXPECT_EQ(redact_secrets(statement), expected);
      EXPECT_EQ(redact_statement_run(statement, std::nullopt, std::nullopt).statement, expected);
      EXPECT_EQ(mask_statement_values(statement, statement), expected);
    }
  }
}

// A column list cut short (the refused statement masked from its keyword
// on) is read to its end without failing.
TEST(RedactStatementRun, AnInsertWhoseColumnListIsCutShortIsReadToItsEnd) {
  for (const std::string text : {"INSERT INTO t (id, password", "REPLACE INTO t (id, pwd_hash", "UPDATE t SET (pwd, id"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(redact_secrets(text), text);
    EXPECT_EQ(redact_statement_run(text, std::nullopt, std::nullopt).statement, text);
  }
}

// A column, a declared variable or a hash field is named for a credential
// by any part of its name, as a user variable is (pwd_hash, user_password_enc,
// secretv2), wherever a value is written into it or compared with it; a
// part saying what the name tells of a credential (password_hint,
// token_type), or a word holding a credential's letters, keeps the value.
TEST(RedactStatementRun, AValueNamedForACredentialByAPartOfItsNameStaysHidden) {
  static constexpr const char* kNames[] = {"pwd_hash", "admin_pwd_hash", "pwdHash",     "PwdHash",  "db_pass1",
                                           "user_password_enc", "pw2",   "my_pw",       "passwd_new", "rootsecret",
                                           "secretv2",          "new_secret", "api_token", "pass_new"};
  static constexpr const char* kForms[] = {
      "UPDATE t SET {A} = '{V}' WHERE id = 1",
      "SET @x = 1; SET @{A} = '{V}'",
      "SELECT SLEEP(0), @{A} := '{V}'",
      "SELECT set_config('app.{A}', '{V}', false)",
      "INSERT INTO t (id, {A}) VALUES (1, '{V}')",
      "INSERT INTO t (id, {A}) VALUES (1, 'kept'), (2, '{V}')",
      "INSERT INTO t SET id = 1, {A} = '{V}'",
      "SELECT * FROM t WHERE {A} = '{V}'",
      "DO $$ DECLARE {A} text := '{V}'; BEGIN PERFORM 1; END $$",
      "DO $$ DECLARE n int; {A} character varying(64) DEFAULT '{V}'; BEGIN PERFORM 1; END $$",
      "DO $$ DECLARE n text; BEGIN {A} := '{V}'; END $$",
      "CREATE FUNCTION f() RETURNS void LANGUAGE plpgsql AS $f$ DECLARE {A} CONSTANT text = '{V}'; BEGIN END $f$",
      "CREATE PROCEDURE p() BEGIN DECLARE {A} VARCHAR(64) DEFAULT '{V}'; SELECT 1; END",
      "HSET user:1 name bob {A} {V}",
      "HMSET user:1 {A} \"{V}\" age 3",
  };
  FilledCases filled;
  for (const char* name : kNames) {
    for (const char* form : kForms) filled.add(form, name, "Np");
  }
  for (const char* form : {"HSET user:1 password {V}{A}", "HSET user:1 pwd_hash {V}{A}"}) filled.add(form, "", "Nr");
  expect_hidden(filled.cases);
  expect_kept({
           "SET @passenger = 'Ada'", "SET @compass = 'north'", "SET @bypass_count = '3'", "SET @keyboard = 'us'",
           "SET @tokenizer = 'simple'", "SET @pinpoint = 'here'", "SET @author = 'Ada'", "SET @monkey = 'Bo'",
           "SET @secretary = 'Bob'", "SET @password_policy_len = '12'",
           "UPDATE users SET password_hint = 'first pet', token_type = 'bearer', credit = '100' WHERE id = 1",
           "INSERT INTO users (password_hint, token_type, credit) VALUES ('first pet', 'bearer', '100')",
           "DO $$ DECLARE password_hint text := 'first pet'; token_type text DEFAULT 'bearer'; BEGIN END $$",
           "HSET user:1 name bob token_type jwt password_hint pet credit 100",
       });
}

// A credential statement built from pieces keeps its value hidden however
// the pieces are cut and joined: the keyword split over two (MariaDB's
// CONCAT('… IDENTIFIED ', 'BY ', …)), the value's quotes joined on as
// CHAR(39), a placeholder replaced by it, a DO body quoted as an ordinary
// literal; so do MariaDB's ENCRYPT('pw') and a password typed after psql's
// \password.
TEST(RedactStatementRun, ACredentialBuiltFromPiecesOrQuotedAsABodyStaysHidden) {
  FilledCases filled;
  for (const char* form : {
           "SET @s = CONCAT('ALTER USER u@''%'' IDENTIFIED ', 'BY ', QUOTE('{V}')){A}",
           "SELECT SLEEP(0), CONCAT('ALTER USER u IDENTIFIED ', 'BY ', QUOTE('{V}')){A}",
           "SET @s = CONCAT('ALTER USER u@''%'' IDENTIFIED BY ', CHAR(39), '{V}', CHAR(39)){A}",
           "SET @s = REPLACE('ALTER USER u@''%'' IDENTIFIED BY ''X''', 'X', '{V}'){A}",
           "SELECT SLEEP(0), REPLACE('ALTER USER u IDENTIFIED BY ''X''', 'X', '{V}'){A}",
           "DO LANGUAGE plpgsql 'BEGIN EXECUTE ''ALTER ROLE r PASSWORD '' || quote_literal(''{V}''); END'{A}",
           "DO 'BEGIN EXECUTE ''ALTER ROLE r PASSWORD '' || quote_literal(''{V}''); END' LANGUAGE plpgsql{A}",
           "DO 'DECLARE pwd_hash text := ''{V}''; BEGIN PERFORM 1; END'{A}",
           "SELECT ENCRYPT('{V}'){A}",
           "\\password cv_pw {V}{A}",
       }) {
    filled.add(form, "", "Bp");
  }
  expect_hidden(filled.cases);
  expect_kept({
           "SELECT CONCAT('rows identified ', 'by the order id', 'x')",
           "SELECT REPLACE('hello X', 'X', 'world')",
           "DO 'BEGIN RAISE NOTICE ''kept''; END'",
       });
}

// The quote a built MariaDB statement opens its value with may be spelt in
// any way the server reads as one (CHAR(39 USING utf8mb4), 0x27, X'27', a
// double-quoted "'"), and the value may be put in by insert(): the value
// itself is masked, not the quote beside it, so no copy of the quote in the
// secret or elsewhere is taken for it.
TEST(RedactStatementRun, ACredentialAfterAQuoteSpeltAnyWayIsTheOneMasked) {
  FilledCases filled;
  for (const char* quote : {"CHAR(39 USING utf8mb4)", "CHAR(39 USING utf8mb4 )", "CHR(39)", "0x27", "X'27'", "\"'\"",
                            "''''", "CHAR(0x27)"}) {
    for (const char* form : {"SET @s = CONCAT('ALTER USER u IDENTIFIED BY ', {A}, '{V}', {A})",
                             "SELECT SLEEP(3), CONCAT('ALTER USER u IDENTIFIED BY ', {A}, '{V}', {A})",
                             "SET @s = CONCAT('CREATE USER u IDENTIFIED BY ', {A}, '{V}'); PREPARE st FROM @s"}) {
      std::string text(form);
      // Both quotes of a form are the same piece.
      const std::size_t second = text.rfind("{A}");
      if (second != text.find("{A}")) text.replace(second, 3, quote);
      filled.add(text, quote, "Qp");
    }
  }
  for (const char* form : {"SET @s = INSERT('ALTER USER u IDENTIFIED BY ''X''', 30, 1, '{V}'){A}",
                           "SELECT SLEEP(3), INSERT('ALTER USER u IDENTIFIED BY ''X''', 30, 1, '{V}'){A}"}) {
    filled.add(form, "", "Qi");
  }
  expect_hidden(filled.cases);
  // The pieces around the value are as typed, and a secret that holds the
  // text of a quote's piece is masked whole: as the statement is masked,
  // and as its values are wherever else they stand (a placeholder of one
  // letter is too short to be looked for).
  struct Placed {
    std::string typed, masked, values_masked;
  };
  const Placed placed[] = {
      {"SET @s = CONCAT('ALTER USER u IDENTIFIED BY ', 0x27, 'Qh0x27wZ', 0x27)",
       "SET @s = CONCAT('ALTER USER u IDENTIFIED BY ', 0x27, '***', 0x27)",
       "SET @s = CONCAT('ALTER USER u IDENTIFIED BY ', 0x27, '***', 0x27)"},
      {"SELECT CONCAT('ALTER USER u IDENTIFIED BY ', CHAR(39 USING utf8mb4), 'QhChar39wZ', CHAR(39 USING utf8mb4))",
       "SELECT CONCAT('ALTER USER u IDENTIFIED BY ', CHAR(39 USING utf8mb4), '***', CHAR(39 USING utf8mb4))",
       "SELECT CONCAT('ALTER USER u IDENTIFIED BY ', CHAR(39 USING utf8mb4), '***', CHAR(39 USING utf8mb4))"},
      {"SET @s = INSERT('ALTER USER u IDENTIFIED BY ''X''', 30, 1, 'QhInsertwZ')",
       "SET @s = INSERT('ALTER USER u IDENTIFIED BY ''***''', 30, 1, '***')",
       "SET @s = INSERT('ALTER USER u IDENTIFIED BY ''X''', 30, 1, '***')"},
  };
  for (const Placed& c : placed) {
    SCOPED_TRACE(c.typed);
    EXPECT_EQ(redact_statement_run(c.typed, std::nullopt, std::nullopt).statement, c.masked);
    EXPECT_EQ(mask_statement_values(c.typed, c.typed), c.values_masked);
  }
  expect_kept({
      "SELECT CONCAT('x', CHAR(39 USING utf8mb4), 'kept', CHAR(39 USING utf8mb4))",
      "SELECT CONCAT('it', 0x27, 's kept')",
      "SELECT INSERT('Quadratic', 3, 4, 'What')",
      "SELECT INSERT(name, 2, 1, 'kept') FROM t",
      "INSERT INTO t (a) VALUES ('kept')",
  });
}

// MariaDB's ENCRYPT(pw, salt) hashes its first argument; where a function
// takes its secret beside another argument, the secret is the one masked.
TEST(RedactStatementRun, APasswordFunctionsSecretArgumentIsMaskedBesideItsOthers) {
  FilledCases filled;
  for (const char* form : {"SELECT ENCRYPT('{V}', 'ab'){A}", "SELECT SLEEP(3), ENCRYPT('{V}', 'ab'){A}",
                           "SELECT encrypt ('{V}', '$6$salt$'){A}", "SELECT ENCRYPT('{V}', CONCAT('$5$', 'x')){A}",
                           "UPDATE t SET h = ENCRYPT('{V}', 'zz') WHERE id = 1{A}", "SELECT ENCRYPT('{V}'){A}",
                           "SELECT PASSWORD('{V}'){A}", "SELECT OLD_PASSWORD('{V}'){A}",
                           "SELECT crypt('{V}', gen_salt('bf')){A}", "SELECT crypt('{V}', gen_salt('md5', 8)){A}",
                           "SELECT AES_ENCRYPT('data', '{V}'){A}", "SELECT AES_ENCRYPT('data', '{V}', 'iv'){A}",
                           "SELECT DES_ENCRYPT('data', '{V}'){A}", "SELECT ENCODE('data', '{V}'){A}",
                           "SELECT encrypt('data', '{V}', 'aes'){A}", "SELECT pgp_sym_encrypt('data', '{V}'){A}"}) {
    filled.add(form, "", "Ef");
  }
  expect_hidden(filled.cases);
  expect_kept({"SELECT ENCRYPT(col) FROM t", "SELECT AES_ENCRYPT(col, @k) FROM t"});
}

// A DO body written as an E'' literal, with the language before or after
// it, is code with its quotes escaped (\') as a plainly quoted one has them
// doubled; psql's \password with only one word after it may have been given
// the password there.
TEST(RedactStatementRun, AnEscapedDoBodyOrAWordAfterPsqlsPasswordStaysHidden) {
  FilledCases filled;
  for (const char* form : {
           "DO LANGUAGE plpgsql E'BEGIN EXECUTE \\'ALTER ROLE r PASSWORD \\' || quote_literal(\\'{V}\\'); END'{A}",
           "DO E'BEGIN EXECUTE \\'ALTER ROLE r PASSWORD \\' || quote_literal(\\'{V}\\'); END' LANGUAGE plpgsql{A}",
           "DO e'BEGIN\\n  EXECUTE \\'ALTER ROLE r PASSWORD \\' || quote_literal(\\'{V}\\');\\nEND'{A}",
           "DO E'BEGIN EXECUTE ''ALTER ROLE r PASSWORD '' || quote_literal(''{V}''); END'{A}",
           "DO E'BEGIN EXECUTE format(\\'ALTER ROLE %I PASSWORD %L\\', \\'r\\', \\'{V}\\'); END'{A}",
           "SELECT 1;\nDO E'DECLARE pwd_hash text := \\'{V}\\'; BEGIN PERFORM 1; END'{A}",
           "\\password {V}{A}",
           "SELECT 1;\n\\password {V}{A}",
           "  \\password {V}  {A}",
       }) {
    filled.add(form, "", "Do");
  }
  expect_hidden(filled.cases);
  expect_kept({
      "DO E'BEGIN RAISE NOTICE \\'kept\\'; END'",
      "DO LANGUAGE plpgsql E'BEGIN RAISE NOTICE \\'it\\\\\\'s kept\\'; END'",
      "\\password",
      "SELECT 'a \\password kept'",
  });
}

// SQLite's encryption pragmas called as table-valued functions carry the
// key as their argument.
TEST(RedactStatementRun, ASqliteKeyPragmaCalledAsAFunctionKeepsItsKeyHidden) {
  FilledCases filled;
  for (const char* form : {"SELECT * FROM pragma_key('{V}'){A}", "SELECT pragma_key('{V}'){A}",
                           "SELECT * FROM main.pragma_rekey('{V}'){A}", "SELECT * FROM PRAGMA_HEXKEY('{V}'){A}",
                           "SELECT * FROM pragma_textrekey('{V}', 'main'){A}"}) {
    filled.add(form, "", "Pk");
  }
  expect_hidden(filled.cases);
}

// concat_ws joins its separator between the keyword's piece and the value:
// the value stays hidden with the keyword spelt right or slipped.
TEST(RedactStatementRun, AValueConcatWsJoinsAfterACredentialKeywordStaysHidden) {
  static constexpr const char* kKeywords[] = {"PASSWORD", "PASSWROD", "PASWORD", "password", "IDENTIFIED BY"};
  static constexpr const char* kValues[] = {"quote_literal('{V}')", "'''' || '{V}' || ''''", "'''{V}'''",
                                            "QUOTE('{V}')"};
  static constexpr const char* kWrappers[] = {"SELECT {A}", "SELECT pg_sleep(0), {A}", "SELECT {A} FROM t"};
  FilledCases filled;
  for (const char* keyword : kKeywords) {
    for (const char* value : kValues) {
      const std::string built = fmt::format("concat_ws(' ', 'CREATE ROLE rz LOGIN {}', {})", keyword, value);
      for (const char* wrapper : kWrappers) filled.add(wrapper, built, "Cw");
    }
  }
  expect_hidden(filled.cases);
  for (const std::string plain :
       {"SELECT concat_ws(' ', 'CREATE ROLE rz LOGIN', 'kept')", "SELECT concat_ws(', ', 'bypass', 'kept')"}) {
    EXPECT_EQ(redact_statement_run(plain, std::nullopt, std::nullopt).statement, plain);
  }
}

// A credential built from a column or a variable takes its value from what
// the statement reads rows from; a custom setting named for a credential
// holds one as a user variable so named does.
TEST(RedactStatementRun, ACredentialBuiltFromARowSourceOrSettingStaysHidden) {
  static constexpr const char* kBuilders[] = {
      "'ALTER ROLE r1 PASSWORD ' || quote_literal(x)", "concat('ALTER ROLE r1 PASSWORD ', quote_literal(x))",
      "CONCAT('ALTER USER u1 IDENTIFIED BY ', QUOTE(x))", "CONCAT_WS(' ','ALTER USER u1 IDENTIFIED BY', QUOTE(x))",
      "PASSWORD(x)", "OLD_PASSWORD(x)"};
  static constexpr const char* kSources[] = {
      "SELECT {A} FROM unnest(ARRAY['{V}']) x", "SELECT {A} FROM (VALUES ('{V}')) t(x)",
      "SELECT {A} FROM (SELECT '{V}' AS x) s", "WITH c(x) AS (SELECT '{V}') SELECT {A} FROM c",
      "SELECT {A} FROM (SELECT 1) a, LATERAL (SELECT '{V}' AS x) l",
      "SELECT {A} FROM JSON_TABLE('[\"{V}\"]', '$[*]' COLUMNS (x TEXT PATH '$')) j",
      "fix this:\nWITH c(x) AS (SELECT '{V}') SELECT {A} FROM c\nand tell me why"};
  FilledCases filled;
  for (const char* source : kSources) {
    for (const char* builder : kBuilders) filled.add(source, builder, "Rs");
  }
  for (const char* form : {"SET {A} = '{V}'", "SET SESSION {A} TO '{V}'", "ALTER ROLE r1 SET {A} = '{V}'",
                           "SELECT set_config('{A}', '{V}', false)", "SELECT pg_catalog.set_config('{A}', '{V}', true)"}) {
    for (const char* setting : {"app.pw", "app.pass", "app.newpw", "myapp.db_creds"}) filled.add(form, setting, "Cs");
  }
  expect_hidden(filled.cases);
  for (const std::string plain :
       {"SELECT 'ALTER TABLE t OWNER TO ' || quote_ident(x) FROM unnest(ARRAY['kept']) x",
        "SELECT set_config('search_path', 'kept', false)", "SET app.region = 'kept'",
        "SELECT set_config('app.mode', 'kept', false)", "SELECT concat('a', x) FROM (VALUES ('kept')) t(x)"}) {
    EXPECT_EQ(redact_statement_run(plain, std::nullopt, std::nullopt).statement, plain);
  }
}

// SQLite takes a pragma's value as a bare word too: PRAGMA key=passphrase.
TEST(RedactStatementRun, ABareSqliteKeyStaysHidden) {
  const TypedLeakCase cases[] = {
      {"key=", "PRAGMA key=UvBare1k", "UvBare1k", std::nullopt},
      {"key = ", "pragma KEY = UvBare2k;", "UvBare2k", std::nullopt},
      {"kye()", "PRAGMA kye(UvBare3k)", "UvBare3k", std::nullopt},
      {"schema rekey()", "PRAGMA main.rekey( UvBare4k )", "UvBare4k", std::nullopt},
      {"hexkey", "PRAGMA hexkey=UvBare5k", "UvBare5k", std::nullopt},
  };
  expect_hidden(cases);
  for (const std::string plain : {"PRAGMA journal_mode=wal", "PRAGMA table_info(kept)"}) {
    EXPECT_EQ(redact_statement_run(plain, std::nullopt, std::nullopt).statement, plain);
  }
}

// A value that reaches the credential through a name or a format: a script's
// local variable passed to AUTH, a format string that holds the keyword with
// the value as its argument.
TEST(RedactStatementRun, AValuePassedOnThroughANameOrAFormatStaysHidden) {
  const TypedLeakCase cases[] = {
      {"redis: EVAL local", "EVAL \"local p='Rd6Loc' return redis.call('AUTH', p)\" 0", "Rd6Loc",
       "ERR WRONGPASS invalid username-password pair or user is disabled. script: abc, on @user_script:1."},
      {"redis: EVAL local with user", "EVAL \"local u, p = 'default', 'Rd7Loc' return redis.call('AUTH', u, p)\" 0",
       "Rd7Loc", std::nullopt},
      {"postgres: RAISE format", "DO $$BEGIN RAISE WARNING 'PASSWORD %', quote_literal('Zu7Wrn'); END$$;", "Zu7Wrn",
       std::nullopt},
      {"postgres: format()", "SELECT format('ALTER ROLE u PASSWORD %L', 'Zu8Fmt')", "Zu8Fmt", std::nullopt},
  };
  expect_hidden(cases);
  for (const std::string plain : {"EVAL \"local k='kept' return redis.call('GET', k)\" 0",
                                  "DO $$BEGIN RAISE NOTICE 'rows %', quote_literal('kept'); END$$"}) {
    EXPECT_EQ(redact_statement_run(plain, std::nullopt, std::nullopt).statement, plain);
  }
}

// A value masked in one place is masked wherever else the same text holds
// it: elsewhere in the statement, in a later statement of the script, in a
// comment; as the assistant is sent them.
TEST(RedactStatementRun, EveryCopyOfAMaskedValueIsHidden) {
  const struct {
    const char* name;
    std::string statement;
    std::string secret;
  } cases[] = {
      {"before the credential", "select 1/0 where 'Qc5Where' = (select 'ALTER USER u PASSWORD ''Qc5Where''');",
       "Qc5Where"},
      {"beside a function", "select 1 frm x where a='Mc3Near' and b = PASSWORD('Mc3Near');", "Mc3Near"},
      {"a later statement", "ALTER ROLE u PASSWORD 'Mo5a' VALID UNTIL 'infinity'; SELECT 'Mo5a';", "Mo5a"},
      {"a later statement of MariaDB", "ALTER USER adm2 IDENTIFIED BY 'Mm7x'; SELECT 'Mm7x';", "Mm7x"},
      {"a line comment", "ALTER ROLE u PASSWORD 'Ws10' -- trailing 'Ws10'", "Ws10"},
      {"a block comment", "ALTER USER adm2 IDENTIFIED BY 'Wm11' /* 'Wm11' */;", "Wm11"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sent = redact_statement_run(c.statement, std::nullopt, std::nullopt).statement;
    EXPECT_EQ(sent.find(c.secret), std::string::npos) << sent;
    const MaskedRun refused = redact_statement_run(c.statement, "division by zero", std::nullopt);
    EXPECT_EQ(refused.statement.find(c.secret), std::string::npos) << refused.statement;
  }
}

// A message that names a file or a word like a secret's, with no value
// after it, is left as written.
TEST(RedactSecrets, ProseNamingASecretsWordStaysReadable) {
  for (const std::string text : {"The database `--defaults-file=/etc/passwd` is not valid.",
                                 "could not open `/root/.pgpass` for reading",
                                 "The file `/home/u/secret` is missing."}) {
    EXPECT_EQ(redact_secrets(text), text);
  }
  EXPECT_EQ(redact_secrets("The database `x` is not valid: passwd `s3cr3t9`"),
            "The database `x` is not valid: passwd `***`");
}

// A script that builds a credential statement and runs it: which literal,
// variable or argument ends up as the credential cannot be told, so every
// one is masked, in the script as typed and refused, in what the server
// echoes of it, in the log and in each statement of it kept apart.
TEST(RedactStatementRun, ACredentialStatementBuiltAtRunTimeHidesEveryValueOfItsScript) {
  const struct {
    const char* name;
    std::string script;
    std::string secret;
    // A statement of the script that the history keeps as an entry of its own.
    std::string part;
  } cases[] = {
      {"a variable quoted",
       "DO $$DECLARE p text := 'NwPwC5zz'; BEGIN EXECUTE 'ALTER ROLE u PASSWORD ' || quote_literal(p); END$$;",
       "NwPwC5zz", ""},
      {"format", "DO $$DECLARE p text := 'NwPwE1zz'; BEGIN EXECUTE format('ALTER ROLE u PASSWORD %L', p); END$$;",
       "NwPwE1zz", ""},
      {"the keyword in a string of its own",
       "DO $$BEGIN EXECUTE 'ALTER ROLE u ' || 'PASSWORD' || ' ' || quote_literal('NwPwF5zz'); END$$;", "NwPwF5zz", ""},
      {"the keyword in pieces",
       "DO $$BEGIN EXECUTE 'ALTER ROLE u PAS' || 'SWORD ' || quote_literal('NwPwF6zz'); END$$;", "NwPwF6zz", ""},
      {"a setting",
       "SELECT set_config('my.pw','NwPwG2zz',false); DO $$BEGIN EXECUTE 'ALTER ROLE u PASSWORD ' || "
       "quote_literal(current_setting('my.pw')); END$$;",
       "NwPwG2zz", "SELECT set_config('my.pw','NwPwG2zz',false)"},
      {"a bound parameter", "DO $$BEGIN EXECUTE 'ALTER ROLE u PASSWORD $1' USING 'NwPwF9zz'; END$$;", "NwPwF9zz", ""},
      {"a tagged body", "DO $body$BEGIN EXECUTE E'ALTER ROLE u PASSWORD ' || quote_literal(E'NwPwH1zz'); END$body$;",
       "NwPwH1zz", ""},
      {"mariadb: a user variable",
       "SET @p='NwMyA1zz'; SET @s=CONCAT('ALTER USER u IDENTIFIED BY ''', @p, ''''); PREPARE st FROM @s; EXECUTE st;",
       "NwMyA1zz", "SET @p='NwMyA1zz'"},
      {"mariadb: a bare value",
       "SET @p=NwMyA2zz; SET @s=CONCAT(\"ALTER USER u IDENTIFIED BY '\", @p, \"'\"); PREPARE st FROM @s;", "NwMyA2zz",
       "SET @p=NwMyA2zz"},
      {"sql server",
       "DECLARE @p sysname = N'NwMsA1zz'; DECLARE @s nvarchar(max) = N'ALTER LOGIN u WITH PASSWORD = ''' + @p + "
       "N''''; EXEC sp_executesql @s;",
       "NwMsA1zz", "DECLARE @p sysname = N'NwMsA1zz'"},
      // The keyword assembled from what functions return.
      {"an upper-cased keyword",
       "DO $$BEGIN EXECUTE 'ALTER ROLE u ' || upper('password') || ' ' || quote_literal('NwPwJ1zz'); END$$;",
       "NwPwJ1zz", ""},
      {"a format of an upper-cased keyword",
       "DO $$BEGIN EXECUTE format('%s %s %L', 'ALTER ROLE u', upper('password'), 'NwPwJ2zz'); END$$", "NwPwJ2zz", ""},
      {"a reversed keyword",
       "DO $$BEGIN EXECUTE 'ALTER ROLE u ' || reverse('DROWSSAP') || ' ' || quote_literal('NwPwJ3zz'); END$$;",
       "NwPwJ3zz", ""},
      {"a hex-decoded statement",
       "DO $$BEGIN EXECUTE convert_from(decode('414c54455220524f4c4520752050415353574f524420','hex'),'UTF8') || "
       "quote_literal('NwPwJ4zz'); END$$;",
       "NwPwJ4zz", ""},
      {"a bytea's statement",
       "DO $$BEGIN EXECUTE convert_from('\\x414c54455220524f4c4520752050415353574f524420'::bytea, 'UTF8') || "
       "quote_literal('NwPwJ5zz'); END$$;",
       "NwPwJ5zz", ""},
      {"character codes",
       "DO $$BEGIN EXECUTE 'ALTER ROLE u ' || chr(80) || chr(65) || chr(83) || chr(83) || chr(87) || chr(79) || "
       "chr(82) || chr(68) || ' ' || quote_literal('NwPwJ6zz'); END$$;",
       "NwPwJ6zz", ""},
      {"dblink",
       "SELECT dblink_exec('dbname=x', 'ALTER ROLE u ' || upper('password') || ' ' || quote_literal('NwPwJ7zz'))",
       "NwPwJ7zz", ""},
      {"mariadb: an upper-cased keyword",
       "SET @s = CONCAT('SET ', UPPER('password'), ' = ', QUOTE('NwMyJ1zz')); PREPARE st FROM @s; EXECUTE st;",
       "NwMyJ1zz", ""},
      {"mariadb: a reversed keyword",
       "SET @s = CONCAT('ALTER USER u ', REVERSE('YB DEIFITNEDI'), ' ', QUOTE('NwMyJ2zz')); PREPARE st FROM @s;",
       "NwMyJ2zz", ""},
      {"mariadb: unhex",
       "SET @s = CONCAT(UNHEX('5345542050415353574F5244203D20'), QUOTE('NwMyJ3zz')); PREPARE st FROM @s;", "NwMyJ3zz",
       ""},
      {"mariadb: a hex literal",
       "SET @s = CONCAT(X'5345542050415353574F5244203D20', QUOTE('NwMyJ4zz')); PREPARE st FROM @s;", "NwMyJ4zz", ""},
      {"mariadb: a hex number",
       "SET @s = CONCAT(0x5345542050415353574F5244203D20, QUOTE('NwMyJ5zz')); PREPARE st FROM @s;", "NwMyJ5zz", ""},
      {"mariadb: character codes",
       "SET @s = CONCAT(CHAR(83,69,84,32,80,65,83,83,87,79,82,68,32,61,32), QUOTE('NwMyJ6zz')); PREPARE st FROM @s;",
       "NwMyJ6zz", ""},
      // The keyword assembled in ways not read: the account changed is enough.
      {"a keyword from a variable",
       "DO $$ declare k text := 'PASS'; begin execute 'alter role victim ' || k || 'WORD ''NwPwK1zz'''; end $$",
       "NwPwK1zz", ""},
      {"a base64-decoded keyword",
       "DO $$BEGIN EXECUTE 'alter role victim ' || convert_from(decode('cGFzc3dvcmQ=','base64'),'UTF8') || "
       "' ''NwPwK2zz'''; END$$",
       "NwPwK2zz", ""},
      {"a dollar-quoted keyword",
       "DO $$BEGIN EXECUTE 'alter role victim ' || $q$pass$q$ || 'word ''NwPwK3zz'''; END$$", "NwPwK3zz", ""},
      {"a keyword from regexp_replace",
       "DO $$BEGIN EXECUTE 'alter role victim ' || regexp_replace('pa55word','55','ss') || ' ''NwPwK4zz'''; END$$",
       "NwPwK4zz", ""},
      {"a whole statement in base64",
       "DO $$BEGIN EXECUTE convert_from(decode('YWx0ZXIgcm9sZSB2aWN0aW0gcGFzc3dvcmQg','base64'),'UTF8') || "
       "quote_literal('NwPwK5zz'); END$$",
       "NwPwK5zz", ""},
      {"mariadb: a grant's keyword from a variable",
       "SET @k = 'FIED'; EXECUTE IMMEDIATE CONCAT('GRANT SELECT ON *.* TO u@h IDENTI', @k, ' BY ''NwMyK2zz''')",
       "NwMyK2zz", ""},
      {"mariadb: a grant's keyword split in two",
       "EXECUTE IMMEDIATE CONCAT('GRANT ALL ON db.* TO u IDENT', 'IFIED BY ''NwMyK3zz''')", "NwMyK3zz", ""},
      {"mariadb: a whole statement from base64",
       "EXECUTE IMMEDIATE CONCAT(FROM_BASE64('U0VUIFBBU1NXT1JEID0g'), QUOTE('NwMyK1zz'))", "NwMyK1zz", ""},
      // A connection string built from pieces: its password may be any of them.
      {"a connection's keyword from a variable",
       "DO $$ declare k text := 'word'; begin perform dblink_connect('host=h pass' || k || '=NwCsA1zz'); end $$",
       "NwCsA1zz", ""},
      {"a connection's keyword in a piece of its own",
       "SELECT dblink_connect('host=h ' || 'password=NwCsA2zz')", "NwCsA2zz", ""},
      {"a connection's value in a piece of its own",
       "SELECT * FROM dblink('hostaddr=127.0.0.1 password=' || 'NwCsA3zz', 'select 1') AS t(a int)", "NwCsA3zz",
       ""},
      {"a connection string by format()",
       "SELECT dblink_connect('c', format('host=h password=%s', 'NwCsA4zz'))", "NwCsA4zz", ""},
      {"a connection string by format() with its keyword apart",
       "SELECT dblink_connect(format('host=h %s=%s', 'password', 'NwCsA5zz'))", "NwCsA5zz", ""},
      {"a connection string of a quoted piece",
       "SELECT dblink_exec('host=h password=' || quote_literal('NwCsA6zz'), 'select 1')", "NwCsA6zz", ""},
      {"redis: a script signing in with its argument", R"x(EVAL "return redis.call('AUTH', ARGV[1])" 0 NwRdPwFx)x",
       "NwRdPwFx", ""},
      {"redis: with a key and a quoted argument",
       R"x(eval "return redis.pcall('auth', KEYS[1], ARGV[1])" 1 u "NwRdPwFy")x", "NwRdPwFy", ""},
      {"redis: a password set from an argument",
       R"x(EVAL "return redis.call('CONFIG', 'SET', 'requirepass', ARGV[1])" 0 NwRdPwFz)x", "NwRdPwFz", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string echo = "ERROR: cannot run 'ALTER ROLE u PASSWORD ''" + c.secret + "''' here: " + c.secret;
    const std::vector<std::pair<std::string, std::string>> places = {
        {"typed", redact_statement_run(c.script, std::nullopt, std::nullopt).statement},
        {"refused", redact_statement_run(c.script, echo, std::nullopt).statement},
        {"refusal", redact_statement_run(c.script, echo, std::nullopt).error.value_or("")},
        {"log", redact_secrets(c.script)},
        {"echo", mask_statement_values(echo, c.script)},
    };
    for (const auto& [where, text] : places) EXPECT_EQ(text.find(c.secret), std::string::npos) << where << ": " << text;
    if (!c.part.empty()) {
      const std::vector<std::string> values = statement_values(c.script);
      const std::string entry =
          redact_statement_run(mask_saved_secrets(c.part, values), std::nullopt, std::nullopt).statement;
      EXPECT_EQ(entry.find(c.secret), std::string::npos) << entry;
      EXPECT_NE(entry.find(kMask), std::string::npos) << entry;
    }
  }
  // Scripts that build or run text without a credential keep it.
  for (const std::string plain : {
           "DO $$BEGIN EXECUTE 'VACUUM ' || quote_ident('t'); END$$;",
           "SELECT format('%s rows of %s', 3, 'resets')",
           "SELECT 'password reset' AS note, 'x' = 'y'",
           "SET @s = 'SELECT 1'; PREPARE st FROM @s; EXECUTE st;",
           "EVAL \"return redis.call('GET', KEYS[1])\" 1 authors",
           "DO $$BEGIN EXECUTE format('SELECT %s FROM t', upper('password')); END$$;",
           "SET @s = CONCAT('SELECT ', REVERSE('DROWSSAP'), ' FROM t'); PREPARE st FROM @s;",
           "SET @s = CONCAT('SELECT ', CHAR(49), ', ', 0x41); PREPARE st FROM @s;",
           "DO $$BEGIN EXECUTE format('GRANT SELECT ON %I TO app WITH GRANT OPTION GRANTED BY me', 't'); END$$;",
           "EXECUTE IMMEDIATE CONCAT('GRANT SELECT ON db.t TO ', 'u@h')",
           "SELECT dblink_connect('c', 'dbname=' || 'shop')",
           "SELECT * FROM dblink('dbname=shop', 'select ' || 'a') AS t(a text)",
       }) {
    SCOPED_TRACE(plain);
    EXPECT_EQ(redact_statement_run(plain, std::nullopt, std::nullopt).statement, plain);
    EXPECT_EQ(redact_secrets(plain), plain);
  }
}

// A statement a block or a prepared statement builds from literals is read
// as the statement it is: only its secret is masked, its own text (the
// account, the keywords, the quotes doubled or escaped) stays, with or
// without the server's refusal of it. A piece joined on after the keyword
// or a value given with USING is the credential and is masked whole.
TEST(RedactStatementRun, ABuiltCredentialStatementLosesOnlyItsSecret) {
  const std::string near =
      "You have an error in your SQL syntax; check the manual that corresponds to your MariaDB "
      "server version for the right syntax to use near '{}' at line 1";
  const struct {
    const char* name;
    std::string statement;
    std::optional<std::string> error;
    std::string masked;
  } cases[] = {
      {"a doubled quote", "DO $$BEGIN EXECUTE 'ALTER ROLE postgres PASSWORD ''Dd1x'''; END$$",
       std::nullopt, "DO $$BEGIN EXECUTE 'ALTER ROLE postgres PASSWORD ''***'''; END$$"},
      {"an escaped quote", "DO $$BEGIN EXECUTE E'ALTER ROLE postgres PASSWORD \\'Dd12x\\''; END$$",
       std::nullopt, "DO $$BEGIN EXECUTE E'ALTER ROLE postgres PASSWORD \\'***\\''; END$$"},
      {"pieces before the keyword",
       "DO $$BEGIN EXECUTE 'ALTER ROLE postgres ' || 'PASSWORD ' || quote_literal('Dd3x'); END$$",
       std::nullopt,
       "DO $$BEGIN EXECUTE 'ALTER ROLE postgres ' || 'PASSWORD ' || quote_literal('***'); END$$"},
      {"a slip refused by the server",
       "DO $$BEGIN EXECUTE 'ALTER ROLE postgres PASWORD ' || quote_literal('Dd10x'); END$$",
       std::string(R"(syntax error at or near "PASWORD")"),
       "DO $$BEGIN EXECUTE 'ALTER ROLE postgres PASWORD ' || quote_literal('***'); END$$"},
      {"a block written as a literal",
       "DO LANGUAGE plpgsql 'BEGIN EXECUTE ''ALTER ROLE postgres PASSWORD '' || "
       "quote_literal(''Dd8x''); END'",
       std::nullopt,
       "DO LANGUAGE plpgsql 'BEGIN EXECUTE ''ALTER ROLE postgres PASSWORD '' || "
       "quote_literal(''***''); END'"},
      {"a block written as an escaped literal",
       "DO E'BEGIN EXECUTE ''ALTER ROLE r PASSWORD '' || quote_literal(''Dd9x''); END'",
       std::nullopt,
       "DO E'BEGIN EXECUTE ''ALTER ROLE r PASSWORD '' || quote_literal(''***''); END'"},
      {"mariadb: prepared from pieces",
       "PREPARE s1 FROM CONCAT('ALTER USER ''tu''@''%'' IDENTIFIED BY ', QUOTE('Dm1x'))",
       std::nullopt,
       "PREPARE s1 FROM CONCAT('ALTER USER ''tu''@''%'' IDENTIFIED BY ', QUOTE('***'))"},
      {"mariadb: a value given with USING",
       "EXECUTE IMMEDIATE 'CREATE USER IF NOT EXISTS zz7 IDENTIFIED BY ?' USING 'Dm4x'",
       std::nullopt,
       "EXECUTE IMMEDIATE 'CREATE USER IF NOT EXISTS zz7 IDENTIFIED BY ?' USING '***'"},
      {"mariadb: a placeholder holds no secret",
       "PREPARE s2 FROM 'SET PASSWORD FOR zz7 = PASSWORD(?)'", std::nullopt,
       "PREPARE s2 FROM 'SET PASSWORD FOR zz7 = PASSWORD(?)'"},
      {"mariadb: a refused slip", "CREATE USER 'zz2'@'%' IDENTIFED BY 'Mx1x'",
       fmt::format(fmt::runtime(near), "IDENTIFED BY 'Mx1x'"),
       "CREATE USER 'zz2'@'%' IDENTIFED BY '***'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MaskedRun run = redact_statement_run(c.statement, c.error, std::nullopt);
    EXPECT_EQ(run.statement, c.masked);
    // The prompt of a statement not yet run masks it the same way.
    EXPECT_EQ(redact_statement_run(c.statement, std::nullopt, std::nullopt).statement, c.masked);
  }
}

// A subquery assigned to a credential column is statement text: its value
// is what it selects (a literal there, or in the rows it reads from, is
// masked), never what it reads by (WHERE note = 'x'), its names or brackets.
TEST(RedactStatementRun, ASubqueryAssignedToACredentialColumnLosesOnlyWhatItSelects) {
  const struct {
    std::string statement;
    std::string masked;
  } cases[] = {
      {"UPDATE p1 SET password=(SELECT password FROM p1 WHERE id=1) WHERE id=2",
       "UPDATE p1 SET password=(SELECT password FROM p1 WHERE id=1) WHERE id=2"},
      {"UPDATE u1 SET password=(SELECT note FROM u1 WHERE note='keepme') WHERE id=2",
       "UPDATE u1 SET password=(SELECT note FROM u1 WHERE note='keepme') WHERE id=2"},
      {"UPDATE a3 SET secret=(SELECT s FROM (SELECT secret s FROM a3 WHERE note='n1') q) WHERE "
       "id=2",
       "UPDATE a3 SET secret=(SELECT s FROM (SELECT secret s FROM a3 WHERE note='n1') q) WHERE "
       "id=2"},
      {"UPDATE a4 SET passwd=CONCAT((SELECT p FROM (SELECT passwd p FROM a4 WHERE id=1) q),'X') "
       "WHERE id=2",
       "UPDATE a4 SET passwd=CONCAT((SELECT p FROM (SELECT passwd p FROM a4 WHERE id=1) q),'***') "
       "WHERE id=2"},
      {"UPDATE u1 SET password=(SELECT 'pwx1') WHERE id=2",
       "UPDATE u1 SET password=(SELECT '***') WHERE id=2"},
      {"UPDATE u1 SET password=(SELECT x FROM (SELECT 'pwx3' AS x) q) WHERE id=2",
       "UPDATE u1 SET password=(SELECT x FROM (SELECT '***' AS x) q) WHERE id=2"},
      {"UPDATE u1 SET password=(WITH c AS (SELECT 'pwx4' AS x) SELECT x FROM c WHERE y='k') WHERE "
       "id=2",
       "UPDATE u1 SET password=(WITH c AS (SELECT '***' AS x) SELECT x FROM c WHERE y='k') WHERE "
       "id=2"},
      {"UPDATE u1 SET password = (SELECT md5('pwx2') FROM t WHERE a='k') WHERE id=2",
       "UPDATE u1 SET password = (SELECT md5('***') FROM t WHERE a='k') WHERE id=2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    EXPECT_EQ(redact_statement_run(c.statement, std::nullopt, std::nullopt).statement, c.masked);
    EXPECT_EQ(redact_secrets(c.statement), c.masked);
  }
}

// The screen's error of a statement refused at a misspelt keyword is the
// history's: where the slip's value cannot be told (a bare value that runs
// on past the word read), the server's echo of the rest is masked from the
// keyword on; a quoted value alone where it can.
TEST(RedactStatementRun, TheScreensRefusalOfASlipIsMaskedAsTheHistoryKeepsIt) {
  const std::string near =
      "You have an error in your SQL syntax; check the manual that corresponds to your MariaDB "
      "server version for the right syntax to use near '{}' at line 1";
  const struct {
    std::string statement;
    std::string echoed;
    std::string secret;
    std::string masked;
  } cases[] = {
      {"ALTER USER u@localhost IDENTIFED BY my-typo-A38 x", "IDENTIFED BY my-typo-A38 x",
       "typo-A38", "IDENTIFED BY *** x"},
      {"ALTER USER u@localhost IDENTIFED BY 'my-typo-A40'", "IDENTIFED BY 'my-typo-A40'",
       "typo-A40", "IDENTIFED BY '***'"},
      {"SET PASWORD FOR 'tu'@'%' = PASSWORD('Mx2x')", "FOR 'tu'@'%' = PASSWORD('Mx2x')", "Mx2x",
       "FOR 'tu'@'%' = PASSWORD('***')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    const std::string error = fmt::format(fmt::runtime(near), c.echoed);
    const std::string shown =
        mask_statement_values(AppError::make(ErrorKind::syntax, error), c.statement).message;
    EXPECT_EQ(shown, fmt::format(fmt::runtime(near), c.masked));
    EXPECT_EQ(redact_statement_run(c.statement, error, std::nullopt).error, shown);
  }
}

// A server's refusal of a statement a script built quotes a part of the
// built text, from where it stopped: masked in the error as shown, kept and
// sent to the assistant, the words around it kept.
TEST(RedactStatementRun, ARefusalQuotingAPartOfABuiltCredentialStatementHidesIt) {
  const std::string near = "You have an error in your SQL syntax; check the manual that corresponds to your MariaDB "
                           "server version for the right syntax to use near ";
  const struct {
    const char* name;
    std::string script;
    std::string error;
    std::string masked;
  } cases[] = {
      {"a literal", "EXECUTE IMMEDIATE 'ALTER USER victim@''%'' IDENTIFIED BY junk ''UbC3zz'''",
       near + "'junk 'UbC3zz'' at line 1", near + "'*** '***'' at line 1"},
      {"pieces joined around a decoded keyword",
       "EXECUTE IMMEDIATE CONCAT('ALTER USER victim@''%'' IDENTIFIED ', UNHEX('4259'), ' junk ''UaA1zz''')",
       near + "'junk 'UaA1zz'' at line 1", near + "'*** '***'' at line 1"},
      {"a keyword from character codes",
       "EXECUTE IMMEDIATE CONCAT('ALTER USER victim@''%'' IDENTIFIED ', CHAR(66,89), ' junk ''UaB2zz''')",
       near + "'junk 'UaB2zz'' at line 1", near + "'*** '***'' at line 1"},
      {"postgres", "DO $$BEGIN EXECUTE 'ALTER ROLE u PASSWORD ' || '''UcD1zz'' junk'; END$$",
       "syntax error at or near \"junk\"", "syntax error at or near \"***\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redact_statement_run(c.script, c.error, std::nullopt).error, c.masked);
    EXPECT_EQ(mask_statement_values(c.error, c.script), c.masked);
    EXPECT_EQ(mask_statement_values(AppError::make(ErrorKind::syntax, c.error), c.script).message, c.masked);
  }
  // The refusal of a built statement with no credential is kept.
  const std::string plain = "EXECUTE IMMEDIATE CONCAT('SELECT ', 'junk ''x1''')";
  EXPECT_EQ(redact_statement_run(plain, near + "'junk 'x1'' at line 1", std::nullopt).error,
            near + "'junk 'x1'' at line 1");
}

// A format that builds a credential statement puts the account's name
// before the keyword: a refusal naming that role or option keeps it (the
// statement itself stays masked as before), the value after the keyword is
// masked everywhere, and a name that could carry the secret (the same
// literal after the keyword too, a literal holding a credential, a keyword
// spelt apart, a word after the value) stays masked.
TEST(RedactStatementRun, ARefusalKeepsTheAccountAFormatPutsBeforeTheCredentialKeyword) {
  const struct {
    std::string script;
    std::string error;
    std::string masked;
  } cases[] = {
      {"DO $$BEGIN EXECUTE format('ALTER ROLE %I PASSWORD %L', 'nouser', 'Fq7pwA'); END$$",
       "role \"nouser\" does not exist", "role \"nouser\" does not exist"},
      {"DO $$BEGIN EXECUTE format('ALTER ROLE %I WITH %s PASSWORD %L', 'u', 'y', 'Fq7pwB'); END$$",
       "unrecognized role option \"y\"", "unrecognized role option \"y\""},
      {"DO $$BEGIN EXECUTE format('ALTER ROLE %2$I PASSWORD %1$L', 'Fq7pwC', 'nouser'); END$$",
       "role \"nouser\" does not exist: Fq7pwC", "role \"nouser\" does not exist: ***"},
      {"DO $$BEGIN EXECUTE format('CREATE ROLE %I LOGIN PASSWORD %L VALID UNTIL %L', 'nouser', 'Fq7pwD', 'x'); END$$",
       "role \"nouser\" already exists", "role \"nouser\" already exists"},
      {"SELECT format('ALTER ROLE %*s PASSWORD %L', 3, 'nouser', 'Fq7pwE')", "role \"nouser\" does not exist",
       "role \"nouser\" does not exist"},
      // What may be the secret.
      {"DO $$BEGIN EXECUTE format('ALTER ROLE %1$I PASSWORD %1$L', 'Fq7pwF'); END$$",
       "role \"Fq7pwF\" does not exist", "role \"***\" does not exist"},
      {"DO $$BEGIN EXECUTE format('ALTER ROLE %I PASSWORD %L', 'Fq7pwG', 'Fq7pwG'); END$$",
       "role \"Fq7pwG\" does not exist", "role \"***\" does not exist"},
      {"DO $$BEGIN EXECUTE format('ALTER ROLE %s %L', 'u PASSWORD ''Fq7pwH''', 'x'); END$$",
       "syntax error at or near \"Fq7pwH\"", "syntax error at or near \"***\""},
      {"DO $$BEGIN EXECUTE format('ALTER ROLE %I PASS%sWORD %L', 'Fq7pwI', '', 'x'); END$$",
       "role \"Fq7pwI\" does not exist", "role \"***\" does not exist"},
      {"DO $$BEGIN EXECUTE format('ALTER ROLE u PASSWORD %L %s', 'Fq7pwJ', 'yy'); END$$",
       "unrecognized role option \"yy\"", "unrecognized role option \"***\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const MaskedRun run = redact_statement_run(c.script, c.error, std::nullopt);
    EXPECT_EQ(run.error, c.masked);
    EXPECT_EQ(mask_statement_values(c.error, c.script), c.masked);
    EXPECT_EQ(mask_statement_values(AppError::make(ErrorKind::server, c.error), c.script).message, c.masked);
    // As a run masks each statement's refusal: with the whole script's values.
    EXPECT_EQ(mask_statement_values(c.error, c.script, statement_values(c.script)), c.masked);
    EXPECT_EQ(run.statement.find("Fq7pw"), std::string::npos) << run.statement;
    // As the history keeps the statement.
    EXPECT_EQ(mask_saved_secrets(c.script, statement_values(c.script)).find("Fq7pw"), std::string::npos);
  }
}

// A script called by its digest or a function by its name carries no text
// to read: every argument after its keys is masked, the keys too where the
// same text loads a script or library that signs in; the digest, the name,
// the count and the keys stay, and a call without arguments is kept whole.
TEST(RedactStatementRun, ScriptsCalledByDigestOrNameHideTheirArguments) {
  const std::string sha = "1ab3c8f0e5d6b7a29c4e0f1d2a3b4c5d6e7f8a9b";
  const struct {
    const char* name;
    std::string script;
    std::string typed;
    std::vector<std::string> secrets;
  } cases[] = {
      {"by digest", "EVALSHA " + sha + " 0 NwRdSh01", "EVALSHA " + sha + " 0 ***", {"NwRdSh01"}},
      {"by digest, read only, after a key", "evalsha_ro " + sha + " 1 nouser NwRdSh02",
       "evalsha_ro " + sha + " 1 nouser ***", {"NwRdSh02"}},
      {"a function", "FCALL signin 0 NwRdFc01", "FCALL signin 0 ***", {"NwRdFc01"}},
      {"a read-only function, quoted arguments", R"(FCALL_RO signin 2 k1 k2 "NwRdFc02" 'NwRdFc05')",
       R"(FCALL_RO signin 2 k1 k2 "***" '***')", {"NwRdFc02", "NwRdFc05"}},
      {"a key count that is no number", "FCALL signin x NwRdFc03", "FCALL signin *** ***", {"NwRdFc03"}},
      {"more keys than words", "EVALSHA " + sha + " 5 NwRdSh03", "EVALSHA " + sha + " 5 ***", {"NwRdSh03"}},
      {"a loaded script that signs in with a key",
       "SCRIPT LOAD \"return redis.call('AUTH', KEYS[1])\"\nEVALSHA " + sha + " 1 NwRdSh04",
       "SCRIPT LOAD \"return redis.call('AUTH', ***)\"\nEVALSHA " + sha + " 1 ***", {"NwRdSh04"}},
      {"a loaded library that signs in with a key",
       "FUNCTION LOAD REPLACE \"#!lua name=lib\\n redis.register_function('signin', function(keys, args) return "
       "redis.call('AUTH', keys[1]) end)\"\nfcall signin 1 NwRdFc04",
       "FUNCTION LOAD REPLACE \"#!lua name=lib\\n redis.register_function('signin', function(keys, args) return "
       "redis.call('AUTH', ***) end)\"\nfcall signin 1 ***",
       {"NwRdFc04"}},
      {"a read-only script that signs in", R"x(EVAL_RO "return redis.call('AUTH', ARGV[1])" 0 NwRdEv01)x",
       R"x(EVAL_RO "return redis.call('AUTH', ***)" 0 ***)x", {"NwRdEv01"}},
      // Nothing to hide.
      {"by digest with keys only", "EVALSHA " + sha + " 1 authors", "EVALSHA " + sha + " 1 authors", {}},
      {"a function with keys only", "FCALL_RO counter 2 a b", "FCALL_RO counter 2 a b", {}},
      {"a loaded script that does not sign in",
       "SCRIPT LOAD \"return redis.call('GET', KEYS[1])\"\nEVALSHA " + sha + " 1 authors",
       "SCRIPT LOAD \"return redis.call('GET', KEYS[1])\"\nEVALSHA " + sha + " 1 authors", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redact_statement_run(c.script, std::nullopt, std::nullopt).statement, c.typed);
    EXPECT_EQ(redact_secrets(c.script), c.typed);
    for (const std::string& secret : c.secrets) {
      const std::string echo = "ERR Error running script: WRONGPASS for '" + secret + "'";
      const MaskedRun run = redact_statement_run(c.script, echo, std::nullopt);
      EXPECT_EQ(run.statement.find(secret), std::string::npos) << run.statement;
      EXPECT_EQ(run.error.value_or("").find(secret), std::string::npos) << run.error.value_or("");
      EXPECT_EQ(mask_statement_values(echo, c.script).find(secret), std::string::npos);
    }
  }
}

// A saved password percent-encoded with only some of its bytes encoded (as
// each library's quoting leaves a different set as is) is the password.
TEST(MaskSavedSecrets, PartlyPercentEncodedFormsAreTheSecret) {
  const std::string saved[] = {"Sp@ce:x/\xC3\xB6+1Q"};
  const struct {
    const char* name;
    std::string text;
    std::string expected;
  } cases[] = {
      {"every reserved byte", "u = 'Sp%40ce%3Ax%2F%C3%B6%2B1Q'", "u = '***'"},
      {"the slash left as is", "u = 'Sp%40ce%3Ax/%C3%B6%2B1Q';", "u = '***';"},
      {"only the letter outside ASCII", "select 'Sp@ce:x/%C3%B6+1Q' from t", "select '***' from t"},
      {"lower-case digits in a URL", "postgresql://spc:Sp%40ce%3ax/%c3%b6+1Q@h/db", "postgresql://spc:***@h/db"},
      {"a different password stays", "u = 'Sp%40ce%3Ax/%C3%B6%2B1R'", "u = 'Sp%40ce%3Ax/%C3%B6%2B1R'"},
      {"a broken escape stays", "u = 'Sp%40ce%3Ax/%C3%B%2B1Q'", "u = 'Sp%40ce%3Ax/%C3%B%2B1Q'"},
      {"the letter as its Latin-1 byte", "u = 'Sp%40ce%3Ax/%F6%2B1Q'", "u = '***'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mask_saved_secrets(c.text, saved), c.expected);
  }
}

// A page's character references and a JSON text's escapes of each
// character, as a gateway or a server quoting the request writes them.
std::string html_references(std::string_view text, bool decimal) {
  std::string out;
  for (const char c : text) {
    out += decimal ? fmt::format("&#{};", static_cast<unsigned char>(c))
                   : fmt::format("&#x{:x};", static_cast<unsigned char>(c));
  }
  return out;
}

std::string json_escapes(std::string_view ascii) {
  std::string out;
  for (const char c : ascii) out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
  return out;
}

// The saved password echoed with some or all of its characters escaped, or
// lower-cased: each copy is masked where it was written, and the words and
// escapes around it stay.
TEST(MaskSavedSecrets, EscapedAndLowerCasedCopiesAreTheSecret) {
  const std::string es = "Es!67c:pW/\xC3\xB6+9";  // ö as UTF-8
  const std::string token = "HtTok67cZz";
  const std::string basic = "Basic " + base64_encode("elastic:" + es);
  const SecretTextCase cases[] = {
      {"every character escaped", es,
       "unable to authenticate: " + json_escapes("Es!67c:pW/") + "\\u00f6" + json_escapes("+9"),
       "unable to authenticate: ***"},
      {"only the letter outside ASCII", es, R"(reason: Es!67c:pW/\u00f6+9 [x])", "reason: *** [x]"},
      {"upper-case hex digits and an escaped slash", es, R"(j=Es!67c:pW\/\u00F6+9)", "j=***"},
      {"a Basic header as hexadecimal references", es, "hdr=" + html_references(basic, false) + " end",
       "hdr=" + html_references("Basic ", false) + "*** end"},
      {"a Bearer header as decimal references", token, "html: " + html_references("Bearer " + token, true) + " |",
       "html: " + html_references("Bearer ", true) + "*** |"},
      {"a token escaped in JSON", token, "uesc: " + json_escapes(token) + " |", "uesc: *** |"},
      {"one character escaped", token, "got &#72;tTok67cZz and \\u0048tTok67cZz", "got *** and ***"},
      {"references without semicolons", token, "got &#x48&#x74Tok67cZz", "got ***"},
      {"a character past U+FFFF as a pair", "\xF0\x9F\x98\x80Zq81x", R"(pw \ud83d\ude00Zq81x refused)",
       "pw *** refused"},
      {"lower-cased by the echo", token, "lower: httok67czz |", "lower: *** |"},
      {"escapes of other text stay", token, R"(&#x41;&#66;C \u0041 \/ &amp; HtTok67cZ)",
       R"(&#x41;&#66;C \u0041 \/ &amp; HtTok67cZ)"},
      {"a broken escape stays", token, R"(\u00g6 &#xZZ; &#; HtTok67cZy)", R"(\u00g6 &#xZZ; &#; HtTok67cZy)"},
      {"a short secret in any letter case", "aBcDe", "the ABCDE and abcde", "the *** and ***"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string saved[] = {c.secret};
    EXPECT_EQ(mask_saved_secrets(c.text, saved), c.expected);
  }
}

// Each byte of `text` (or each character, for `by_character`: ö as one) in
// the spelling `spell` gives it.
template <typename Spell>
std::string spelt(std::string_view text, Spell spell, bool by_character = false) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto value = static_cast<unsigned>(static_cast<unsigned char>(text[i]));
    if (by_character && value == 0xC3 && i + 1 < text.size()) {
      value = 0xC0 + (static_cast<unsigned char>(text[++i]) & 0x3F);
    }
    out += spell(value);
  }
  return out;
}

// The saved password echoed after more than one escaping, or in the
// escapes of a C string, a style sheet or a page without semicolons, or
// upper-cased: each copy is masked where it was written; other escaped text
// stays.
TEST(MaskSavedSecrets, CopiesEscapedOverAndOverOrUpperCasedAreTheSecret) {
  const std::string es = "Es!67d:pW/\xC3\xB6+9";  // ö as UTF-8
  const std::string token = "HtTok67dZq";
  const std::string header = "Authorization: Basic " + base64_encode("elastic:" + es);
  const auto x_escape = [](unsigned c) { return fmt::format("\\x{:02x}", c); };
  const auto octal = [](unsigned c) { return fmt::format("\\{:03o}", c); };
  const auto css = [](unsigned c) { return fmt::format("\\{:X} ", c); };
  const auto decimal = [](unsigned c) { return fmt::format("&#{} ", c); };
  const auto code_point = [](unsigned c) { return fmt::format("U+{:04X} ", c); };
  const auto percent_then_html = [](unsigned c) {
    const bool plain = std::isalnum(static_cast<int>(c)) != 0 && c < 0x80;
    const std::string percent = plain ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02X}", c);
    std::string out;
    for (const char p : percent) out += fmt::format("&#x{:x};", static_cast<unsigned char>(p));
    return out;
  };
  std::string lower_basic = base64_encode("elastic:" + es);
  for (char& c : lower_basic) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const SecretTextCase cases[] = {
      {"upper-cased, the letter outside ASCII too", es, "echo: ES!67D:PW/\xC3\x96+9 |", "echo: *** |"},
      {"a token upper-cased", token, "request rejected: HTTOK67DZQ", "request rejected: ***"},
      {"decimal references without semicolons", es, "echo: " + spelt(es, decimal, true) + "|", "echo: ***|"},
      {"a token as references without semicolons", token, "<p>" + spelt(token, decimal) + "</p>", "<p>***</p>"},
      {"percent-encoded, then as references", es, "<p>" + spelt(es, percent_then_html) + "</p>",
       "<p>***</p>"},
      {"\\x escapes of characters", es, "echo: " + spelt(es, x_escape, true) + " |", "echo: *** |"},
      {"\\x escapes of bytes", es, "echo: " + spelt(es, x_escape) + " |", "echo: *** |"},
      {"octal escapes", es, "echo: " + spelt(es, octal, true) + " |", "echo: *** |"},
      {"a token in octal escapes", token, "echo: " + spelt(token, octal) + " |", "echo: *** |"},
      {"style-sheet escapes", es, "echo: " + spelt(es, css, true) + "|", "echo: ***|"},
      {"code points", es, "echo: " + spelt(es, code_point, true) + "|", "echo: ***|"},
      {"JSON inside JSON", es, R"({"error":"{\"password\": \"Es!67d:pW/\\u00f6+9\"}"})",
       R"({"error":"{\"password\": \"***\"}"})"},
      {"JSON three levels deep", es, R"({"e":"{\"r\":\"{\\\"password\\\": \\\"Es!67d:pW/\\\\u00f6+9\\\"}\"}"})",
       R"({"e":"{\"r\":\"{\\\"password\\\": \\\"***\\\"}\"}"})"},
      {"the header as \\x escapes", es, "echo: " + spelt(header, x_escape),
       "echo: " + spelt("Authorization: Basic ", x_escape) + "***"},
      {"the base64 of the pair lower-cased", es, "token " + lower_basic + " rejected",
       // What the user's name and the padding decide stays.
       "token " + lower_basic.substr(0, 11) + "***" + lower_basic.substr(lower_basic.size() - 3) + " rejected"},
      {"an echo cut short inside an escape", es, "echo: " + spelt(es.substr(0, 8), x_escape) + "\\x4",
       "echo: ***\\x4"},
      {"the rest after a masked head", token, "X-Token: *** \\74 \\54 \\6F \\6B \\36 \\37 \\64 \\5A \\71 ",
       "X-Token: *** ***"},
      {"a Latin-1 percent byte for the letter outside ASCII", es, "echo: Es!67d:pW/%F6+9 |", "echo: *** |"},
      {"every byte percent-encoded, the letter in Latin-1", es, "u=Es%2167d%3ApW%2F%f6%2B9&x=1",
       "u=***&x=1"},
      {"upper-cased with a Latin-1 percent byte", es, "echo: ES!67D:PW/%D6+9 |", "echo: *** |"},
      {"a Latin-1 percent byte, then as references", es,
       "<p>Es!67d:pW/&#x25;&#x46;&#x36;+9</p>", "<p>***</p>"},
      {"another Latin-1 letter stays", es, "echo: Es!67d:pW/%F7+9 %E4 |", "echo: Es!67d:pW/%F7+9 %E4 |"},
      {"other escaped text stays", es,
       R"(&#69 &#120 &#97 U+0041 \x41\102\43 %25&#x41; \\\\u0041 ES!67D:PW HtTok67dZ)",
       R"(&#69 &#120 &#97 U+0041 \x41\102\43 %25&#x41; \\\\u0041 ES!67D:PW HtTok67dZ)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string saved[] = {c.secret};
    EXPECT_EQ(mask_saved_secrets(c.text, saved), c.expected);
  }
}

// The saved password or token echoed as a list of its bytes or characters,
// in HTML's named references, in quoted-printable, as the Basic token cut in
// two, or inside the whole header base64-encoded again: each copy is masked
// where it was written; other lists, references and tokens stay.
TEST(MaskSavedSecrets, ListsNamedReferencesQuotedPrintableAndPiecesAreTheSecret) {
  const std::string es = "Es!67e:pW/\xC3\xB6+9";  // ö as UTF-8
  const std::string token = "HtTok67e!pw/9";
  const std::string basic = base64_encode("elastic:" + es);
  const std::string header = base64_encode("Basic " + basic);
  const auto hex_dump = [](unsigned c) { return fmt::format("{:02x} ", c); };
  const auto decimal = [](unsigned c) { return fmt::format("{},", c); };
  const auto quoted = [](unsigned c) {
    return c < 0x80 ? fmt::format("\"{}\", ", static_cast<char>(c)) : fmt::format("\"\\u{:04x}\", ", c);
  };
  // Without the separator after the last.
  const auto list = [](std::string text, std::size_t separator) {
    return text.substr(0, text.size() - separator);
  };
  const SecretTextCase cases[] = {
      {"a dump of the bytes with spaces", es, "rejected: " + list(spelt(es, hex_dump), 1) + ".", "rejected: ***."},
      {"a token's dump in upper case", token, "rejected: 48 74 54 6F 6B 36 37 65 21 70 77 2F 39", "rejected: ***"},
      {"decimal codes of the bytes", es, "rejected: " + list(spelt(es, decimal), 1), "rejected: ***"},
      {"decimal codes of the characters, spaced", es,
       "rejected: [69, 115, 33, 54, 55, 101, 58, 112, 87, 47, 246, 43, 57]", "rejected: [***]"},
      {"a JSON array of the characters", es, "rejected: [" + list(spelt(es, quoted, true), 2) + "]",
       "rejected: [***]"},
      {"named references", es, "rejected: Es&excl;67e&colon;pW&sol;&ouml;&plus;9 |", "rejected: *** |"},
      {"a token's named references", token, "request rejected: HtTok67e&excl;pw&sol;9", "request rejected: ***"},
      {"quoted-printable with a soft line break", es, "rejected: Es=2167e:pW=\r\n/=C3=B6+9 |", "rejected: *** |"},
      {"a token in quoted-printable", token, "request rejected: HtTok67e=21pw/9", "request rejected: ***"},
      {"the Basic token cut in two", es,
       "rejected: " + basic.substr(0, 16) + " then " + basic.substr(16) + " |", "rejected: *** then *** |"},
      {"cut where no group starts", es,
       "rejected: " + basic.substr(0, 18) + " then " + basic.substr(18) + " |", "rejected: *** then *** |"},
      {"the header encoded again", es, "rejected: " + header + " |", "rejected: *** |"},
      {"other lists, references and tokens stay", es,
       "took 45 73 21 ms; codes 69,115,33; Es&excl;68 &copy; =21=3D; " + basic.substr(0, 10) + " and " +
           base64_encode("elastic:other-pw"),
       "took 45 73 21 ms; codes 69,115,33; Es&excl;68 &copy; =21=3D; " + basic.substr(0, 10) + " and " +
           base64_encode("elastic:other-pw")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string saved[] = {c.secret};
    EXPECT_EQ(mask_saved_secrets(c.text, saved), c.expected);
  }
}

// The saved password or token echoed in the layouts of a dump of its bytes
// (xxd's groups with an offset, a 0x list, octal bytes, bits, UTF-16
// hexadecimal), in base32, or as the Basic token in groups of four: each
// run that decodes to a text holding the secret is masked; numbers, ids
// and times around it stay.
TEST(MaskSavedSecrets, RunsOfDigitGroupsBase32AndSpacedBase64AreReadForTheSecret) {
  const std::string es = "Es!67f:pW/\xC3\xB6+9";  // ö as UTF-8
  const std::string token = "HtTok67f!pw/9";
  const auto groups = [](const std::string& text, std::size_t size) {
    std::string out;
    for (std::size_t at = 0; at < text.size(); at += size) out += (at ? " " : "") + text.substr(at, size);
    return out;
  };
  const auto bits = [](unsigned c) {
    std::string out;
    for (int k = 7; k >= 0; --k) out += (c >> k) & 1 ? '1' : '0';
    return out + " ";
  };
  const auto octal = [](unsigned c) { return fmt::format("{:03o} ", c); };
  const auto hex_list = [](unsigned c) { return fmt::format("0x{:02x} ", c); };
  const auto hex = [](unsigned c) { return fmt::format("{:02x}", c); };
  const auto trimmed = [](std::string text) { return text.substr(0, text.size() - 1); };
  const SecretTextCase cases[] = {
      {"xxd's layout", es, "rejected: 00000000: 4573 2136 3766 3a70 572f c3b6 2b39", "rejected: 00000000: ***"},
      {"xxd's layout of a token", token, "rejected: 00000000: 4874 546f 6b36 3766 2170 772f 39",
       "rejected: 00000000: ***"},
      {"a 0x list", es, "rejected: " + trimmed(spelt(es, hex_list)) + ".", "rejected: ***."},
      {"xxd's lines with their columns", es,
       "00000000: 7573 6572 3d65 6c61 7374 6963 2070 6173  user=elastic pas\n00000010: 7377 6f72 643d 4573 2136 "
       "3766 3a70 572f  sword=Es!67f:pW/\n00000020: c3b6 2b39                                ..+9\n",
       "00000000: 7573 6572 3d65 6c61 7374 6963 2070 6173  user=elastic pas\n00000010: 7377 6f72 643d ***\n"},
      {"xxd's column on its own", es, "rejected  Es!67f:pW/..+9 |", "rejected  *** |"},
      {"od's lines", token,
       "0000000 144 145 146 141 165 154 164 072\n0000010 110 164 124 157 153 066 067 146\n0000020 041 160 167 057 071\n",
       "0000000 144 145 146 141 165 154 164 072\n0000010 ***\n"},

      {"octal bytes", es, "rejected: 105 163 041 066 067 146 072 160 127 057 303 266 053 071",
       "rejected: ***"},
      {"a token's octal bytes after od's offset", token, "rejected: 0000000 " + trimmed(spelt(token, octal)),
       "rejected: 0000000 ***"},
      {"bits", es, "rejected: " + trimmed(spelt(es, bits)) + "|", "rejected: ***|"},
      {"base32", es, "rejected: IVZSCNRXMY5HAVZPYO3CWOI= |", "rejected: *** |"},
      {"a token's base32", token, "request rejected: JB2FI33LGY3WMILQO4XTS===", "request rejected: ***"},
      {"the Basic token in groups of four", es,
       "rejected: " + groups(base64_encode("elastic:" + es), 4) + " |", "rejected: *** |"},
      {"the Basic token wrapped", es,
       "rejected:\n" + base64_encode("elastic:" + es).insert(12, "\n") + "\n", "rejected:\n***\n"},
      {"a token's pair in groups of four", token,
       "Code: 516. DB::Exception: request rejected: " + groups(base64_encode("default:" + token), 4),
       "Code: 516. DB::Exception: request rejected: ***"},
      {"UTF-16 hexadecimal", es, "rejected: 004500730021003600370066003a00700057002f00f6002b0039",
       "rejected: ***"},
      {"UTF-16 hexadecimal, little end first, spaced", token,
       "rejected: " + groups("480074005400" + spelt(token.substr(3), [&](unsigned c) { return hex(c) + "00"; }), 4),
       "rejected: ***"},
      {"numbers, ids and times stay", es,
       "took 1700000000 ms at 2027-01-01 12:00:00, ids 0x1f 0x2e 0x3d, codes 101 110 111, flags 01010101 "
       "01010101, request ABCDEFGH2345 IVZSCNRX, this that with text 4573 2136",
       "took 1700000000 ms at 2027-01-01 12:00:00, ids 0x1f 0x2e 0x3d, codes 101 110 111, flags 01010101 "
       "01010101, request ABCDEFGH2345 IVZSCNRX, this that with text 4573 2136"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string saved[] = {c.secret};
    EXPECT_EQ(mask_saved_secrets(c.text, saved), c.expected);
  }
}

// Each reading starts a run only where one can be read, and the readings
// that are the same as another are read once: runs just long enough, the
// prefixes and layouts a run may start with, UTF-16 of runs of an even count
// of bytes beside ones of an odd count, byte escapes past ASCII that only
// the bytes reading makes the secret, a percent escape that only the Latin-1
// reading does. Each is masked; words that start no run stay.
TEST(MaskSavedSecrets, RunsJustAtEachReadingsEntryAreRead) {
  const std::string six = "Es!pw9";
  const std::string umlaut = "w\xC3\xB6rd-Pa55";
  const SecretTextCase cases[] = {
      {"one group of six bytes", six, "dump 457321707739 end", "dump *** end"},
      {"a group of five bytes and one of one", six, "dump 4573217077 39 end", "dump *** end"},
      {"groups of one byte", six, "dump 45 73 21 70 77 39 end", "dump *** end"},
      {"an assembler's suffix", six, "dump 45h 73h 21h 70h 77h 39h end", "dump *** end"},
      {"a dollar prefix", six, "dump $45,$73,$21,$70,$77,$39 end", "dump *** end"},
      {"a BASIC prefix", six, "dump &H45 &H73 &H21 &H70 &H77 &H39 end", "dump *** end"},
      {"a bytea literal", six, "dump '\\x457321707739' end", "dump '\\x***' end"},
      {"an offset of four digits", six, "0000  45 73 21 70 77 39\n", "0000  ***\n"},
      {"words low byte first", six, "dump 7345 7021 3977 end", "dump *** end"},
      {"UTF-16 low byte first after an odd run", six, "ids 4a 4b 4c, dump 4500 7300 2100 7000 7700 3900 end",
       "ids 4a 4b 4c, dump *** end"},
      {"UTF-16 high byte first", six, "dump 0045 0073 0021 0070 0077 0039 end", "dump *** end"},
      {"od's characters without an offset", six, "dump   E   s   !   p   w   9\n", "dump   ***\n"},
      {"od's characters after an offset", six, "0000000   E   s   !   p   w   9\n", "0000000   ***\n"},
      {"characters apart after a word", six, "said E s ! p w 9 then", "said ***then"},
      {"characters joined after a word", six, "said E-s-!-p-w-9 then", "said *** then"},
      {"bytes past ASCII escaped", umlaut, "name w\\xc3\\xb6rd-Pa55 refused", "name *** refused"},
      {"bytes past ASCII in octal", umlaut, "name w\\303\\266rd-Pa55 refused", "name *** refused"},
      {"a Latin-1 letter escaped twice", umlaut, "name w%25F6rd-Pa55 refused", "name *** refused"},
      {"words that start no run", six, "AND FROM 42, 99.50 a&b &amp; $x \\n 0x1f deadbeef 4573 2170 773 E-s",
       "AND FROM 42, 99.50 a&b &amp; $x \\n 0x1f deadbeef 4573 2170 773 E-s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string saved[] = {c.secret};
    EXPECT_EQ(mask_saved_secrets(c.text, saved), c.expected);
  }
}

// The saved password echoed in the layouts of od, hexdump and xxd -b, its
// characters written apart or composed otherwise, the Basic token joined or
// wrapped, its bytes with other prefixes and separators, and in rarer
// encodings: each is masked, the text around it stays.
TEST(MaskSavedSecrets, DumpLayoutsSpacedCharactersAndOtherSpellingsAreTheSecret) {
  const std::string es = "Es!67g:pW/\xC3\xB6+9";  // ö as UTF-8
  const std::string nbsp = "\xC2\xA0";
  const std::string zwsp = "\xE2\x80\x8B";
  const auto joined = [](const std::string& text, const std::string& separator) {
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
      const std::size_t size = static_cast<unsigned char>(text[at]) >= 0xC0 ? 2 : 1;
      out += (at ? separator : "") + text.substr(at, size);
      at += size;
    }
    return out;
  };
  const SecretTextCase cases[] = {
      {"od -x", es, "0000000 7345 3621 6737 703a 2f57 b6c3 392b\n0000016\n", "0000000 ***\n0000016\n"},
      {"od -x's words quoted", es, "rejected: 7345 3621 6737 703a 2f57 b6c3 392b", "rejected: ***"},
      {"hexdump", es, "0000000 7345 3621 6737 703a 2f57 b6c3 392b     \n000000e\n", "0000000 ***     \n000000e\n"},
      {"od -x of a longer text, starting inside a word", es,
       "0000000 453d 2173 3736 3a67 5770 c32f 2bb6 0a39\n0000020\n", "0000000 ***\n0000020\n"},
      {"hexdump -C", es,
       "00000000  45 73 21 36 37 67 3a 70  57 2f c3 b6 2b 39        |Es!67g:pW/..+9|\n0000000e\n",
       "00000000  ***\n0000000e\n"},
      {"hexdump -C's hex with its column masked", es, "00000000  45 73 21 36 37 67 3a 70  57 2f c3 b6 2b 39  |***|",
       "00000000  ***"},
      {"hexdump -C over two lines", es,
       "00000000  70 61 73 73 77 6f 72 64  3d 45 73 21 36 37 67 3a  |password=Es!67g:|\n"
       "00000010  70 57 2f c3 b6 2b 39 0a                           |pW/..+9.|\n",
       "00000000  70 61 73 73 77 6f 72 64  3d ***\n"},
      {"od -c", es, "0000000   E   s   !   6   7   g   :   p   W   / 303 266   +   9\n0000016\n",
       "0000000   ***\n0000016\n"},
      {"xxd -b", es,
       "00000000: 01000101 01110011 00100001 00110110 00110111 01100111  Es!67g\n"
       "00000006: 00111010 01110000 01010111 00101111 11000011 10110110  :pW/..\n"
       "0000000c: 00101011 00111001                                      +9\n",
       "00000000: ***\n"},
      {"the characters spaced", es, "rejected: " + joined(es, " "), "rejected: ***"},
      {"the characters joined by no-break spaces", es, "rejected: " + joined(es, nbsp), "rejected: ***"},
      {"the characters joined by zero-width spaces", es, "rejected: " + joined(es, zwsp) + ".", "rejected: ***."},
      {"decomposed", es, "rejected: Es!67g:pW/o\xCC\x88+9 |", "rejected: *** |"},
      {"in full-width forms", es,
       "rejected: \xEF\xBC\xA5\xEF\xBD\x93\xEF\xBC\x81\xEF\xBC\x96\xEF\xBC\x97\xEF\xBD\x87\xEF\xBC\x9A\xEF\xBD\x90"
       "\xEF\xBC\xB7\xEF\xBC\x8F\xC3\xB6\xEF\xBC\x8B\xEF\xBC\x99 |",
       "rejected: *** |"},
      {"the Basic token in groups joined by dashes", es, "rejected: ZWxh-c3Rp-YzpF-cyE2-N2c6-cFcv-w7Yr-OQ== |",
       "rejected: *** |"},
      {"the Basic token in groups joined by dots", es, "rejected: ZWxh.c3Rp.YzpF.cyE2.N2c6.cFcv.w7Yr.OQ== |",
       "rejected: *** |"},
      {"the Basic token wrapped every six symbols", es,
       "rejected: ZWxhc3\r\nRpYzpF\r\ncyE2N2\r\nc6cFcv\r\nw7YrOQ\r\n==\r\n", "rejected: ***\r\n"},
      {"bits after 0b", es,
       "rejected: 0b01000101 0b01110011 0b00100001 0b00110110 0b00110111 0b01100111 0b00111010 0b01110000 "
       "0b01010111 0b00101111 0b11000011 0b10110110 0b00101011 0b00111001",
       "rejected: ***"},
      {"an assembler's hexadecimal", es, "rejected: 45h 73h 21h 36h 37h 67h 3ah 70h 57h 2fh c3h b6h 2bh 39h",
       "rejected: ***"},
      {"hexadecimal after $", es, "rejected: $45 $73 $21 $36 $37 $67 $3a $70 $57 $2f $c3 $b6 $2b $39",
       "rejected: ***"},
      {"hexadecimal after &H", es, "rejected: &H45 &H73 &H21 &H36 &H37 &H67 &H3A &H70 &H57 &H2F &HC3 &HB6 &H2B &H39",
       "rejected: ***"},
      {"octal after 0o", es,
       "rejected: 0o105 0o163 0o041 0o066 0o067 0o147 0o072 0o160 0o127 0o057 0o303 0o266 0o053 0o071",
       "rejected: ***"},
      {"hexadecimal joined by semicolons", es, "rejected: 45;73;21;36;37;67;3a;70;57;2f;c3;b6;2b;39",
       "rejected: ***"},
      {"hexadecimal joined by bars", es, "rejected: 45|73|21|36|37|67|3a|70|57|2f|c3|b6|2b|39", "rejected: ***"},
      {"hexadecimal in brackets", es, "rejected: [45][73][21][36][37][67][3a][70][57][2f][c3][b6][2b][39]",
       "rejected: [***]"},
      {"Java's signed bytes", es, "rejected: [69, 115, 33, 54, 55, 103, 58, 112, 87, 47, -61, -74, 43, 57]",
       "rejected: [***]"},
      {"%u escapes", es,
       "rejected: %u0045%u0073%u0021%u0036%u0037%u0067%u003a%u0070%u0057%u002f%u00f6%u002b%u0039 |",
       "rejected: *** |"},
      {"base64 with every symbol spaced", es, "rejected: R X M h N j d n O n B X L 8 O 2 K z k = |",
       "rejected: *** |"},
      {"base64 of UTF-16 with the low byte first", es, "rejected: RQBzACEANgA3AGcAOgBwAFcALwD2ACsAOQA= |",
       "rejected: *** |"},
      {"base32 with the extended-hex alphabet", es, "rejected: 8LPI2DHNCST70LPFOER2ME8= |", "rejected: *** |"},
      {"base85", es, "rejected: MROrGH)lF<S1-f1D>( |", "rejected: ***D>( |"},
      {"Ascii85", es, "rejected: 7<9V12eP0j=\"hJ\".ld |", "rejected: ***.ld |"},
      {"Ascii85 cut short", es, "rejected: 7<9V12eP0j= |", "rejected: ***= |"},
      {"uuencode", es, "begin 644 pw\n.17,A-C=G.G!7+\\.V*SD \n`\nend\n", "begin 644 pw\n.***D \n`\nend\n"},
      {"split over two members of a JSON object", es, "{\"a\": \"Es!67g\", \"b\": \":pW/\xC3\xB6+9\"}",
       "{\"a\": \"***\", \"b\": \"***\"}"},
      {"members that hold no secret stay", es, "{\"a\": \"Es!67g\", \"b\": \"pW/\xC3\xB6+9\"}",
       "{\"a\": \"Es!67g\", \"b\": \"pW/\xC3\xB6+9\"}"},
      {"dumps of other bytes, spaced words and prose stay", es,
       "0000000 6568 6c6c 206f 6f77 6c72 0a64\n00000000  68 65 6c 6c 6f 20 77 6f  72 6c 64 0a  |hello world.|\n"
       "0000000   h   e   l   l   o  \\n\nE s ! 6 7 h : p W / o + 9, a b c d e f; [69, 115, 33, -61]; 45;73;21 "
       "Ｈｅｌｌｏ; ZWxh-c3Rp-b3Ro; I am a cat",
       "0000000 6568 6c6c 206f 6f77 6c72 0a64\n00000000  68 65 6c 6c 6f 20 77 6f  72 6c 64 0a  |hello world.|\n"
       "0000000   h   e   l   l   o  \\n\nE s ! 6 7 h : p W / o + 9, a b c d e f; [69, 115, 33, -61]; 45;73;21 "
       "Ｈｅｌｌｏ; ZWxh-c3Rp-b3Ro; I am a cat"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string saved[] = {c.secret};
    EXPECT_EQ(mask_saved_secrets(c.text, saved), c.expected);
  }
}

// Texts pieced together at random from the parts of every layout and
// encoding the masking reads (offsets, words, fields, prefixes, marks,
// bytes cut short) come back whole when they hold no copy of the secret:
// nothing is read past a text's end, and no reading masks what is not the
// secret.
TEST(MaskSavedSecrets, PiecesOfEveryLayoutWithoutTheSecretComeBackWhole) {
  const std::string saved[] = {"Qv#81Kx@Jm^wq"};
  static constexpr std::string_view kPieces[] = {
      "0000000 ", "00000000  ", "00000010: ", "7345 ", "3621", " 303", "   E", "  \\n", "    ", "\n", "\r\n",
      "  ", " ", "|", "|..|", "-", ".", "=", "==", "0b01000101 ", "45h ", "$45", "&H45", "0o105", "[45]", "45;",
      "-61, ", "69, ", "%u0045", "%u00", "R X ", "ZWxh", "c3Rp-", "o\xCC\x88", "\xEF\xBC\xA5", "\xE2\x80\x8B",
      "\xC2\xA0", "\xC3", "\xCC", "\xEF\xBC", "\", \"b\": \"", "{\"a\": \"", "\"", "8LPI2DHN", "MROrG", ".17,A",
      "x", "\\", "%", "&#", "U+0045", "\t",
  };
  std::mt19937_64 random(20270105);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    for (std::size_t k = 0, size = 1 + random() % 40; k < size; ++k) text += kPieces[random() % std::size(kPieces)];
    EXPECT_EQ(mask_saved_secrets(text, saved), text) << visible(text);
  }
}

// Masks an echo made of `unit` over and over, at 8 KiB and at 64 KiB: the
// larger takes about eight times the work.
void expect_linear_masking(std::span<const std::string> saved, std::string_view unit) {
  const auto echo = [&](std::size_t size) {
    std::string text;
    while (text.size() < size) text += unit;
    return text;
  };
  const std::string eighth = echo(8 * 1024);
  const std::string whole = echo(64 * 1024);
  const cv::testing::Growth growth = cv::testing::timed_growth(
      [&] { (void)mask_saved_secrets(eighth, saved); }, [&] { (void)mask_saved_secrets(whole, saved); }, 24,
      cv::testing::thread_cpu_seconds);
  EXPECT_LT(growth.ratio(), 24) << growth.small * 1000 << " ms for an eighth, " << growth.large * 1000 << " ms";
}

// The lists, references and base64 pieces are read in a few passes too.
TEST(MaskSavedSecrets, ReadingListsAndPiecesStaysLinear) {
  const std::string saved[] = {"Es!67e:pW/\xC3\xB6+9", "HtTok67e!pw/9"};
  expect_linear_masking(saved, "45 73 21 36 69,115,33, \"E\", \"s\", Es&excl;6&colon; =21=\r\nZWxhc3RpYzpFcy ");
}

// The runs of digit groups, base32 and spaced base64 are read in a few
// passes too.
TEST(MaskSavedSecrets, ReadingDumpRunsStaysLinear) {
  const std::string saved[] = {"Es!67f:pW/\xC3\xB6+9", "HtTok67f!pw/9"};
  expect_linear_masking(saved, "00000000: 4573 2136 0x45 0x73 105 163 041 01000101 01110011 IVZSCNRXMY5H ZWxh c3Rp "
                               "0045007300 ");
}

// The layouts of od and hexdump, characters written apart or composed,
// joined base64 and the other prefixes and separators are read in a few
// passes too.
TEST(MaskSavedSecrets, ReadingLayoutsAndSpacedOrComposedTextStaysLinear) {
  const std::string saved[] = {"Es!67g:pW/\xC3\xB6+9", "HtTok67g!pw/9"};
  expect_linear_masking(saved, "0000000 7345 3621 6737   E   s   ! 303 E s ! 6 o\xCC\x88 \xEF\xBC\xA5\xE2\x80\x8B "
                               "ZWxh-c3Rp-YzpF 0b01000101 45h $45 [45][73] -61, -74, %u0045 R X M h 8LPI2DHN "
                               "MROrGH 00000000  45 73 21 36  ");
}

// Reading an echo's escapes level by level costs a few passes over it: an
// echo eight times as long takes about eight times the work.
TEST(MaskSavedSecrets, DecodingAnEchoStaysLinear) {
  const std::string saved[] = {"Es!67d:pW/\xC3\xB6+9", "HtTok67dZq"};
  expect_linear_masking(saved, "&#69 \\x45\\105\\45 %25&#x25; U+0045 \\\\u0045 &#x48&#x74Tok %F6%E4 ");
}

// A dump of `data` in one tool's layout, and each of its lines that shows a
// byte of data[first, last).
struct Dump {
  std::string text;
  std::vector<std::string> lines;
};

enum class Layout { od_x4, xxd_e, xxd_i, hexdump_x, tcpdump_x, od_x1z, hexdump_c };

Dump dump_of(std::string_view data, std::size_t first, std::size_t last, Layout layout) {
  const std::size_t per_line = layout == Layout::xxd_i ? 12 : 16;
  const auto shown = [](char c) { return c >= 0x20 && c < 0x7F ? c : '.'; };
  const auto byte = [&](std::size_t k) { return k < data.size() ? static_cast<unsigned char>(data[k]) : 0u; };
  Dump d;
  for (std::size_t line = 0; line < data.size(); line += per_line) {
    const std::size_t end = std::min(data.size(), line + per_line);
    std::string text;
    std::string column;
    for (std::size_t k = line; k < end; ++k) column += shown(data[k]);
    switch (layout) {
      case Layout::od_x4:
      case Layout::xxd_e:
        text = layout == Layout::od_x4 ? fmt::format("{:06x}", line) : fmt::format("{:08x}:", line);
        for (std::size_t k = line; k < end; k += 4) {
          text += fmt::format(" {:02x}{:02x}{:02x}{:02x}", byte(k + 3), byte(k + 2), byte(k + 1), byte(k));
        }
        if (layout == Layout::xxd_e) text += "  " + column;
        break;
      case Layout::xxd_i:
        text = " ";
        for (std::size_t k = line; k < end; ++k) text += fmt::format(" 0x{:02x}{}", byte(k), k + 1 < data.size() ? "," : "");
        break;
      case Layout::hexdump_x:
        text = fmt::format("{:07x}", line);
        for (std::size_t k = line; k < end; k += 2) text += fmt::format("    {:02x}{:02x}", byte(k + 1), byte(k));
        break;
      case Layout::tcpdump_x:
        text = fmt::format("\t0x{:04x}:  ", line);
        for (std::size_t k = line; k < end; k += 2) {
          text += k + 1 < end ? fmt::format("{:02x}{:02x} ", byte(k), byte(k + 1)) : fmt::format("{:02x} ", byte(k));
        }
        text += " " + column;
        break;
      case Layout::od_x1z:
        text = fmt::format("{:06x}", line);
        for (std::size_t k = line; k < end; ++k) text += fmt::format(" {:02x}", byte(k));
        text += "  >" + column + "<";
        break;
      case Layout::hexdump_c:
        text = fmt::format("{:08x} ", line);
        for (std::size_t k = line; k < end; ++k) text += fmt::format("{} {:02x}", k == line + 8 ? " " : "", byte(k));
        text += "  |" + column + "|";
        break;
    }
    if (line < last && end > first) d.lines.push_back(text);
    d.text += text + "\n";
  }
  return d;
}

// Each line of a dump that shows bytes of the saved password is masked, in
// the layouts of od -t x4, xxd -e, xxd -i, hexdump -x, tcpdump -X, od -t x1z
// and hexdump -C, whether the password is written as is or JSON-escaped and
// spans one line or several; the same dumps of other bytes come back whole.
TEST(MaskSavedSecrets, EveryLineOfADumpThatShowsThePasswordIsMasked) {
  const std::string passwords[] = {"Es!pw9", "Lg7-aZ3kQ9xaZ3kQ9xaZ3kQ9xaZ3kQ9x!end", "q\"t\\%5Cz'",
                                   "\xD0\xBF\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C\xE2\x82\xAC" "9"};
  const std::pair<Layout, const char*> layouts[] = {
      {Layout::od_x4, "od -t x4"},     {Layout::xxd_e, "xxd -e"},       {Layout::xxd_i, "xxd -i"},
      {Layout::hexdump_x, "hexdump -x"}, {Layout::tcpdump_x, "tcpdump -X"}, {Layout::od_x1z, "od -t x1z"},
      {Layout::hexdump_c, "hexdump -C"}};
  for (const std::string& password : passwords) {
    std::string quoted;
    json::append_quoted(quoted, password);
    const std::string head = "{\"username\":\"elastic\",\"password\":";
    const std::string body = head + quoted + "}";
    const std::string other = head + "\"Zz9-Other#Bytes1\"}";
    for (const auto& [layout, name] : layouts) {
      SCOPED_TRACE(fmt::format("{} of {}", name, visible(body)));
      const Dump d = dump_of(body, head.size() + 1, head.size() + quoted.size() - 1, layout);
      const std::string masked = mask_saved_secrets("rejected: " + d.text, std::span(&password, 1));
      for (const std::string& line : d.lines) EXPECT_EQ(masked.find(line), std::string::npos) << visible(line) << "\n" << masked;
      const Dump decoy = dump_of(other, 0, 0, layout);
      EXPECT_EQ(mask_saved_secrets(decoy.text, std::span(&password, 1)), decoy.text);
    }
  }
}

// A Basic token of a long password over the lines of tcpdump -X is masked
// on every line that shows a symbol of it.
TEST(MaskSavedSecrets, ABasicTokenOverTheLinesOfAPacketDumpIsMasked) {
  const std::string password = "Lg7-aZ3kQ9xaZ3kQ9xaZ3kQ9xaZ3kQ9xaZ3kQ9xaZ3kQ9xaZ3kQ9x!end";
  const std::string head = "GET / HTTP/1.1\r\nAuthorization: Basic ";
  const std::string token = base64_encode("elastic:" + password);
  const std::string request = head + token + "\r\n\r\n";
  const Dump d = dump_of(request, head.size() + 12, head.size() + token.size() - 4, Layout::tcpdump_x);
  const std::string masked = mask_saved_secrets(d.text, std::span(&password, 1));
  for (const std::string& line : d.lines) EXPECT_EQ(masked.find(line), std::string::npos) << visible(line) << "\n" << masked;
}

// The password written a character at a time in the escapes of other
// languages, joined by signs, with a shell's backslashes, with only some
// bytes escaped, as base64 of UTF-16 with the high byte first or of
// Latin-1, in UTF-7, or as JSON quoted in JSON; and the like forms of other text kept whole.
TEST(MaskSavedSecrets, PerCharacterEscapesJoinedCharactersAndPartialEscapesAreTheSecret) {
  const auto utf16be_base64 = [](std::string_view ascii) {
    std::string wide;
    for (const char c : ascii) wide += std::string{'\0', c};
    return base64_encode(wide);
  };
  const struct {
    const char* name;
    std::string secret;
    std::string text;
  } cases[] = {
      {"\\u{..}", "Es!pw9", "rejected: \\u{45}\\u{73}\\u{21}\\u{70}\\u{77}\\u{39}"},
      {"\\U........", "Es!pw9", "rejected: \\U00000045\\U00000073\\U00000021\\U00000070\\U00000077\\U00000039"},
      {"\\x{..}", "Es!pw9", "rejected: \\x{45}\\x{73}\\x{21}\\x{70}\\x{77}\\x{39}."},
      {"\\u{..} past ASCII", "\xD0\xBF\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C",
       "rejected: \\u{43f}\\u{430}\\u{440}\\u{43e}\\u{43b}\\u{44c}"},
      {"joined by -", "Es!pw9", "rejected: E-s-!-p-w-9"},
      {"joined by ,", "Es!pw9", "rejected: E,s,!,p,w,9."},
      {"joined by - holding -", "sk-Test9", "key s-k---T-e-s-t-9 refused"},
      {"printf %q", "Es!pw9", "rejected: Es\\!pw9"},
      {"printf %q of quotes", "o'Rly\"x", "rejected: o\\'Rly\\\"x"},
      {"nginx's \\x22", "q\"t\\%5Cz'", "rejected: q\\x22t\\x5C%5Cz'"},
      {"bytea escape", "q\"t\\%5Cz'", "rejected: q\"t\\134%5Cz'"},
      {"JSON in JSON", "q\"t\\%5Cz'", "{\"error\": \"{\\\"password\\\": \\\"q\\\\\\\"t\\\\\\\\%5Cz'\\\"}\"}"},
      {"base64 of UTF-16BE", "Es!pw9", "rejected: " + utf16be_base64("Es!pw9")},
      {"UTF-7", "q\"t\\%5Cz'", "rejected: q\"t+AFw%5Cz'"},
      {"base64 of Latin-1", "Gr\xC3\xBC\xC3\x9F" "e\xC2\xA7" "9", "rejected: R3L832WnOQ=="},
      {"Basic of Latin-1", "Gr\xC3\xBC\xC3\x9F" "e\xC2\xA7" "9", "Authorization: Basic ZWxhc3RpYzpHcvzfZac5 refused"},
      {"UTF-7 past ASCII", "\xD0\xBF\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C\xE2\x82\xAC" "9",
       "rejected: +BD8EMARABD4EOwRMIKw-9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string masked = mask_saved_secrets(c.text, std::span(&c.secret, 1));
    EXPECT_NE(masked, c.text) << visible(c.text);
    EXPECT_NE(masked.find(kMask), std::string::npos) << visible(masked);
    EXPECT_EQ(masked.find(c.secret), std::string::npos) << visible(masked);
  }
  const std::string saved = "Es!pw9";
  for (const std::string text : {"order 48-39-20 and a,b,c,d,e,f or x-y-z", "C++ and +AGEAYgBj- or 1+2", "bad escape \\U0001F600 and \\u{1F600} and \\x{41}",
                                 "path /tmp/my\\ file\\!.txt not found", "E-s-!-p-w-8 and E,s,!,p,w"}) {
    EXPECT_EQ(mask_saved_secrets(text, std::span(&saved, 1)), text) << visible(text);
  }
}

// A long password the server cut (an identifier cut to 63 bytes, an echo
// of most of it) is masked as far as it is shown; a password of other
// letters than ASCII's upper-cased by the server is masked too; a short
// head of the password or the password's own words stay.
TEST(MaskSavedSecrets, ACutOrUpperCasedPasswordIsMasked) {
  const std::string long_pw = "LongPw-0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-0123456789-tail";
  const std::string cut = long_pw.substr(0, 63);
  const std::string notice = "NOTICE: identifier \"" + long_pw + "\" will be truncated to \"" + cut + "\"";
  EXPECT_EQ(mask_saved_secrets(notice, std::span(&long_pw, 1)),
            "NOTICE: identifier \"***\" will be truncated to \"***\"");
  const std::string most = "rejected: " + long_pw.substr(0, long_pw.size() * 8 / 10) + " (cut)";
  EXPECT_EQ(mask_saved_secrets(most, std::span(&long_pw, 1)), "rejected: *** (cut)");
  const std::string short_head = "column LongPw-0123 of LongPw-tail";
  EXPECT_EQ(mask_saved_secrets(short_head, std::span(&long_pw, 1)), short_head);
  const std::string utf = "\xD0\x9F\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C\xE5\xAF\x86\xE2\x82\xAC";  // Пароль密€
  const std::string upper = "\xD0\x9F\xD0\x90\xD0\xA0\xD0\x9E\xD0\x9B\xD0\xAC\xE5\xAF\x86\xE2\x82\xAC";
  EXPECT_EQ(mask_saved_secrets("invalid input: \"" + upper + "\"", std::span(&utf, 1)), "invalid input: \"***\"");
}

// A password of digits or hex digits is masked where it stands as a token,
// in a reading of the text too; read out of the digits of other numbers or
// of a dump of other bytes it is not the password.
// A short or common saved password is masked where it stands whole (a
// literal, a token, a value in an error), in any letter case; the words and
// values that merely hold its letters keep them. A longer one is masked
// within words too, and no saved password is ever shown whole.
TEST(MaskSavedSecrets, AShortPasswordIsMaskedOnlyWhereItStandsWhole) {
  const struct {
    const char* name;
    std::string secret;
    std::string text;
    std::string expected;
  } cases[] = {
      {"words that hold it stay", "test", "the latest tests of testable things",
       "the latest tests of testable things"},
      {"a literal, a token and a value", "test", "SELECT 'test', test; password=test (TEST)",
       "SELECT '***', ***; password=*** (***)"},
      {"a value quoted in an error", "test", "role \"bob\" refused \"test\"",
       "role \"bob\" refused \"***\""},
      {"a part of a longer value stays", "test", "host=test-db.local user=test_user",
       "host=test-db.local user=test_user"},
      {"a common password within a name stays", "postgres", "FROM postgres_fdw JOIN postgresql.x",
       "FROM postgres_fdw JOIN postgresql.x"},
      {"a common password standing whole", "postgres", "database postgres; sent postgres.",
       "database ***; sent ***."},

      {"a long password within a word", "s3cr3t-Pw9", "xs3cr3t-Pw9x login", "x***x login"},
      {"a short password's encoding standing whole", "test",
       "sent as 74657374 and dGVzdA==", "sent as *** and ***"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string saved[] = {c.secret};
    EXPECT_EQ(mask_saved_secrets(c.text, saved), c.expected);
  }
}

// A statement and how it reads masked with `saved` the session's saved
// password.
struct SavedNameCase {
  std::string text;
  std::string expected;
};

// Each case masked as the history keeps it (the saved password, then the
// store's masking) and as a run's statement is masked with the saved
// password.
void expect_masked_with_saved(std::span<const SavedNameCase> cases, const std::string& secret) {
  const std::string saved[] = {secret};
  for (const SavedNameCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(redact_statement_run(mask_saved_secrets_in_statement(c.text, saved, saved),
                                   std::nullopt, std::nullopt)
                  .statement,
              c.expected);
    EXPECT_EQ(redact_statement_run(c.text, std::nullopt, saved).statement, c.expected);
  }
}

// A common saved password (test) is a name where the statement gives it
// bare or quoted where only a name stands (AS "test", x."test", a
// routine's body): an alias, a column, a table keep it, while the same word
// sent as a literal in any quoting, in a comment or as a credential's bare
// value is masked. A text that is no SQL statement (a key store's command)
// masks every copy.
TEST(MaskSavedSecrets, ANameInAStatementSpeltAsTheSavedPasswordStays) {
  const SavedNameCase cases[] = {
      {"select 1 as test, 2 as a", "select 1 as test, 2 as a"},
      {"select a, test from e2", "select a, test from e2"},
      {"select a from e2 where test = 'a'", "select a from e2 where test = 'a'"},
      {"select a from e2 where word = 'test'", "select a from e2 where word = '***'"},
      {"SELECT Test FROM e2 -- test", "SELECT Test FROM e2 -- ***"},
      {"select \"test\" from e2", "select \"***\" from e2"},
      {"select a from e2 where word = E'it\\'s' or b = test",
       "select a from e2 where word = E'it\\'s' or b = test"},
      {"CREATE USER test IDENTIFIED BY test", "CREATE USER test IDENTIFIED BY ***"},
      {"SET k test", "SET k ***"},
      {"SELECT $$test$$, $q$test$q$, E'test'", "SELECT $$***$$, $q$***$q$, E'***'"},
      {"SELECT 1 AS \"test\", x.\"test\" FROM e2 x", "SELECT 1 AS \"test\", x.\"test\" FROM e2 x"},
      {"SELECT 1 AS `test`", "SELECT 1 AS `test`"},
      {"CREATE FUNCTION f_test() RETURNS int LANGUAGE sql AS $$ SELECT count(*)::int FROM test $$",
       "CREATE FUNCTION f_test() RETURNS int LANGUAGE sql AS $$ SELECT count(*)::int FROM test $$"},
      {"DO $$BEGIN PERFORM test FROM t; RAISE NOTICE 'test'; END$$",
       "DO $$BEGIN PERFORM test FROM t; RAISE NOTICE '***'; END$$"},
  };
  expect_masked_with_saved(cases, "test");
}

// A saved password that could not stand as a bare name (cv-pw-…) was
// written to hold the secret wherever it is quoted as one: a table, a
// column, an alias. Masked in every quoting, as a literal is.
TEST(MaskSavedSecrets, ANameThatNeedsItsQuotesSpeltAsTheSavedPasswordIsMasked) {
  const SavedNameCase cases[] = {
      {"CREATE TABLE IF NOT EXISTS adv.`cv-pw-1759023593` (x int)",
       "CREATE TABLE IF NOT EXISTS adv.`***` (x int)"},
      {"CREATE TABLE `cv-pw-1759023593` (x int)", "CREATE TABLE `***` (x int)"},
      {"SELECT * FROM adv.\"cv-pw-1759023593\"", "SELECT * FROM adv.\"***\""},
      {"SELECT 1 AS \"cv-pw-1759023593\", 2 AS `cv-pw-1759023593`",
       "SELECT 1 AS \"***\", 2 AS `***`"},
  };
  expect_masked_with_saved(cases, "cv-pw-1759023593");
}

// A saved password of one or two characters cannot be told from ordinary
// text (a, 1), yet is never shown as a whole literal of the statement or a
// whole quoted value of its refusal.
TEST(RedactStatementRun, AOneOrTwoCharacterPasswordIsMaskedWhereItIsAWholeLiteral) {
  const struct {
    const char* name;
    std::string saved;
    std::string statement;
    std::string error;
    std::string statement_out;
    std::string error_out;
  } cases[] = {
      {"a digit", "1", "SELECT * FROM t WHERE code = '1' LIMIT 1",
       "invalid input syntax for type integer: \"1\" at line 1",
       "SELECT * FROM t WHERE code = '***' LIMIT 1",
       "invalid input syntax for type integer: \"***\" at line 1"},
      {"a letter", "a", "SELECT 'a' AS a, 'ab' FROM a_table",
       "column \"a\" of relation \"a_table\"", "SELECT '***' AS a, 'ab' FROM a_table",
       "column \"***\" of relation \"a_table\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MaskedRun run =
        redact_statement_run(c.statement, c.error, std::optional<std::string>(c.saved));
    EXPECT_EQ(run.statement, c.statement_out);
    EXPECT_EQ(run.error, c.error_out);
  }
}

// The history keeps a statement as typed with only its secret's characters
// replaced: the quotes, prefixes and calls around a credential's literal
// stay, whatever quoting or wrapping it has.
TEST(RedactStatementRun, TheQuotesAndCallsAroundASecretStay) {
  const struct {
    const char* statement;
    const char* expected;
  } cases[] = {
      {"CREATE USER u PASSWORD = q'[Sq1pw]'", "CREATE USER u PASSWORD = q'[***]'"},
      {"ALTER ROLE r WITH PASSWORD = `Sq2pw`", "ALTER ROLE r WITH PASSWORD = `***`"},
      {"SET PASSWORD = PASSWORD((E'Sq3pw'))", "SET PASSWORD = PASSWORD((E'***'))"},
      {"EXEC sp_setapprole @rolename = 'app', @password = X'5371347077'",
       "EXEC sp_setapprole @rolename = 'app', @password = X'***'"},
      {"EXEC sp_setapprole @rolename = 'app', @password = CAST(U&'Sq5pw' AS varchar(64))",
       "EXEC sp_setapprole @rolename = 'app', @password = CAST(U&'***' AS varchar(64))"},
      {"EXEC sp_password NULL, UNHEX(SHA2(`Sq6pw`, 512)), 'l'",
       "EXEC sp_password NULL, UNHEX(SHA2(`***`, 512)), 'l'"},
      {"create master key encryption by password = {Encrypt $tg$Sq7pw$tg$}",
       "create master key encryption by password = {Encrypt $tg$***$tg$}"},
      {"SET PASSWORD = PASSWORD({Encrypt \"Sq8pw\"})",
       "SET PASSWORD = PASSWORD({Encrypt \"***\"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    EXPECT_EQ(redact_statement_run(c.statement, std::nullopt, std::nullopt).statement, c.expected);
  }
}

TEST(MaskSavedSecrets, ADigitPasswordIsNotReadOutOfOtherNumbers) {
  const struct {
    const char* secret;
    const char* text;
    const char* expected;
  } cases[] = {
      {"483920", "card 4839 2012 3456 7890; order 48-39-20 and 4 8 3 9 2 0 1",
       "card 4839 2012 3456 7890; order 48-39-20 and 4 8 3 9 2 0 1"},
      {"deadbeef", "00000000: 7f45 4c46 0201 dead beef 0011 2233 cafe  .ELF........\"3..",
       "00000000: 7f45 4c46 0201 dead beef 0011 2233 cafe  .ELF........\"3.."},
      {"483920", "rejected: 4 8 3 9 2 0.", "rejected: ***."},
      {"483920", "order 483920 shipped", "order *** shipped"},
      {"deadbeef", "magic 0xdeadbeef", "magic 0x***"},
  };
  for (const auto& c : cases) {
    const std::string secret = c.secret;
    EXPECT_EQ(mask_saved_secrets(c.text, std::span(&secret, 1)), c.expected) << c.text;
  }
}

// UTF-8 read as Latin-1 and written again as UTF-8, as a server that
// decodes a header's bytes as ISO-8859-1 echoes it.
std::string misread_as_latin1(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out += c;
    } else {
      out += static_cast<char>(0xC0 | (b >> 6));
      out += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  return out;
}

// `data` as od -c shows it: sixteen bytes a line after an octal offset,
// each byte a field of four: a character, a backslash escape or three
// octal digits.
std::string od_c(std::string_view data, bool offsets = true) {
  std::string out;
  for (std::size_t line = 0; line < data.size(); line += 16) {
    if (offsets) out += fmt::format("{:07o}", line);
    for (std::size_t k = line; k < std::min(data.size(), line + 16); ++k) {
      const auto b = static_cast<unsigned char>(data[k]);
      static constexpr std::string_view kEscaped("\0\a\b\f\n\r\t\v", 8);
      if (b >= 0x20 && b < 0x7F) {
        out += fmt::format("   {}", static_cast<char>(b));
      } else if (const std::size_t e = kEscaped.find(static_cast<char>(b)); e != std::string_view::npos) {
        out += fmt::format("  \\{}", "0abfnrtv"[e]);
      } else {
        out += fmt::format(" {:03o}", b);
      }
    }
    out += "\n";
  }
  return offsets ? out + fmt::format("{:07o}\n", data.size()) : out;
}

// A password of ASCII and other letters dumped by od -c, with offsets or
// without (od -An -c), over several lines, is masked in every line that
// shows it.
TEST(MaskSavedSecrets, AnOdDumpOfAPasswordOfMixedBytesIsMasked) {
  for (const bool offsets : {true, false}) {
  for (const std::string secret : {std::string("\u00DCberpa\u00DF-\u00E7\u00E4\u00F5"),
                                   std::string("Correct-Horse-Battery-Staple-9f3a-\u00DCberm\u00E4\u00DFig-\u03BB-\"q\"-\\-%41-end")}) {
    SCOPED_TRACE(secret + (offsets ? " with offsets" : " without offsets"));
    const std::string dump = od_c("POST /x HTTP/1.1\r\n\r\npassword=" + secret + "&x=1\n", offsets);
    const std::string saved[] = {secret};
    const std::string masked = mask_saved_secrets(dump, saved);
    EXPECT_NE(masked, dump);
    // No line of the dump shows a byte of the password's past the first.
    for (std::size_t at = 0; at < masked.size();) {
      const std::size_t end = std::min(masked.find('\n', at), masked.size());
      const std::string line = masked.substr(at, end - at);
      EXPECT_EQ(line.find(" 303"), std::string::npos) << line;
      EXPECT_EQ(line.find("   e   n   d"), std::string::npos) << line;
      EXPECT_EQ(line.find("   b   e   r"), std::string::npos) << line;
      at = end + 1;
    }
    // The same dump of other bytes stays.
    const std::string other = od_c("POST /x HTTP/1.1\r\n\r\nnote=\u00FCber-\u00E7a&x=1\n", offsets);
    EXPECT_EQ(mask_saved_secrets(other, saved), other);
  }
  }
}

// A saved secret reversed, in another letter case (capitalised, title case,
// swapped, ß upper-cased to SS), misread as Latin-1, its head where a server
// cut it short or quoted it cut, and half of a long one from anywhere, is
// masked: only the secret's own characters, a word that holds it keeping the
// rest. A shorter head outside a quote or before no cut, and a short piece,
// stay.
TEST(MaskSavedSecrets, ReversedRecasedMisreadAndCutSpellingsAreTheSecret) {
  const std::string long_pw = "Correct-Horse-Battery-Staple-9f3a-\u00DCberm\u00E4\u00DFig-\u03BB-\"q\"-\\-%41-end";
  const std::string uni = "\u043F\u0430\u0440\u043E\u043B\u044C\u65E5\u672C\u03A9\u00E9";  // пароль日本Ωé
  const std::string latin = "\u00DCberpa\u00DF-\u00E7\u00E4\u00F5";                             // Überpaß-çäõ
  const std::string quote = "a'b\"c\\d%e";
  const std::string key = "sk-AiKey-7Hq2Zp9Lw-x41Q";
  const auto reversed = [](std::string_view ascii) { return std::string(ascii.rbegin(), ascii.rend()); };
  const struct {
    std::string name;
    std::string secret;
    std::string text;
    std::string expected;
  } cases[] = {
      {"reversed", long_pw,
       "invalid input syntax for type integer: "
       "\"dne-14%-\\-\"q\"-\u03BB-gi\u00DF\u00E4mreb\u00DC-a3f9-elpatS-yrettaB-esroH-tcerroC\"",
       "invalid input syntax for type integer: \"***\""},
      {"reversed short", "q7%", "got %7q here", "got *** here"},
      {"reversed word", "sunshine", "SIGNAL: enihsnus", "SIGNAL: ***"},
      {"reversed API key", key, "401 Unauthorized: " + reversed(key), "401 Unauthorized: ***"},
      {"reversed non-ASCII", uni,
       "got \u00E9\u03A9\u672C\u65E5\u044C\u043B\u043E\u0440\u0430\u043F!", "got ***!"},
      {"capitalised", "sunshine", "Sunshine Coast; sunshines; SUNSHINE",
       "*** Coast; sunshines; ***"},
      {"title case", long_pw,
       "got Correct-Horse-Battery-Staple-9F3A-\u00DCberm\u00E4\u00DFig-\u039B-\"Q\"-\\-%41-End",
       "got ***"},
      {"swapped case", long_pw,
       "echo: cORRECT-hORSE-bATTERY-sTAPLE-9F3A-\u00FCBERM\u00C4SSIG-\u039B-\"Q\"-\\-%41-END",
       "echo: ***"},
      {"upper case with SS", long_pw,
       "login rejected, got "
       "ELASTIC:CORRECT-HORSE-BATTERY-STAPLE-9F3A-\u00DCBERM\u00C4SSIG-\u039B-\"Q\"-\\-%41-END",
       "login rejected, got ELASTIC:***"},
      {"upper case with SS, Latin-1", latin, "got \u00DCBERPASS-\u00C7\u00C4\u00D5.", "got ***."},
      {"upper case, three characters", "q7%", "ELASTIC:Q7% rejected", "ELASTIC:*** rejected"},
      {"capitalised, other scripts", uni,
       "\u041F\u0430\u0440\u043E\u043B\u044C\u65E5\u672C\u03C9\u00E9", "***"},
      {"doubled quote upper-cased", quote, "A'B\"C\\D%E", "***"},
      {"misread as Latin-1", latin, "got " + misread_as_latin1(latin) + " |", "got *** |"},
      {"misread as Latin-1, other scripts", uni, "got " + misread_as_latin1(uni) + " |",
       "got *** |"},
      {"misread as Latin-1, long", long_pw, "got elastic:" + misread_as_latin1(long_pw),
       "got elastic:***"},
      {"misread API key", "sk-AiKey-7Hq2Zp9Lw-\u00DCn\u00EF\"x",
       "Incorrect API key provided: " + misread_as_latin1("sk-AiKey-7Hq2Zp9Lw-\u00DCn\u00EF\"x"),
       "Incorrect API key provided: ***"},
      {"a server's cut at 80 characters", long_pw,
       "near ''" + std::string(71, 'x') + "Correct-H...' at line 1",
       "near ''" + std::string(71, 'x') + "***...' at line 1"},
      {"a cut word", "sunshine9", "near ''xxxsunsh...' at line 1", "near ''xxx***...' at line 1"},
      {"a cut of all but one character", quote, "got: a'b\"c\\d%...", "got: ***..."},
      {"a cut API key", key, "key sk-AiKey-7\u2026 refused", "key ***\u2026 refused"},
      {"a quoted head", long_pw, "invalid input syntax for type integer: \"Correct-Ho\"",
       "invalid input syntax for type integer: \"***\""},
      {"a quoted head of all but one character", "sunshine1", "value 'sunshine' refused",
       "value '***' refused"},
      {"half from the middle", long_pw, "invalid input: \"orse-Battery-Staple-9f3a-\u00DCberm\"",
       "invalid input: \"***\""},
      {"half at the end", long_pw, "x 9f3a-\u00DCberm\u00E4\u00DFig-\u03BB-\"q\"-\\-%41-end",
       "x ***"},
      {"a number that holds the password", "804519273",
       "row 18045192732 conflicts with 804519273x and 98045192739",
       "row 1***2 conflicts with ***x and 9***9"},
      {"a number that holds a short password", "80451",
       "row 1804512 conflicts with 80451x and 80451", "row 1804512 conflicts with 80451x and ***"},
      // What stays.
      {"a short cut", "sunshine", "near 'sun...' at line 1", "near 'sun...' at line 1"},
      {"a head outside quotes", long_pw, "column Correct-Ho of x", "column Correct-Ho of x"},
      {"a short quoted head", long_pw, "got \"Correct-H\"", "got \"Correct-H\""},
      {"a short piece", long_pw, "got \"Battery-Staple\"", "got \"Battery-Staple\""},
      {"other words", "sunshine", "the sun shines; enih; SUN", "the sun shines; enih; SUN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string saved[] = {c.secret};
    EXPECT_EQ(mask_saved_secrets(c.text, saved), c.expected) << visible(c.text);
    EXPECT_EQ(redact_secrets_with_all(c.text, saved), redact_secrets(c.expected));
  }
}

// The saved password typed into a statement in a spelling whose bytes are
// not the password's is masked in what the history keeps: a quoted
// identifier with its quote doubled, character codes, a reversed literal, a
// bytea of spaced hex pairs, base64 broken over lines, CONCAT's arguments.
TEST(RedactStatementRun, SpellingsOfTheSavedPasswordInAStatementAreMasked) {
  const struct {
    const char* saved;
    const char* statement;
    const char* hidden;  // what may not be kept
  } cases[] = {
      {"Pg%q\"7\\x", "SELECT \"Pg%q\"\"7\\x\"", "Pg%q\"\"7\\x"},
      {"Pg%q\"7\\x", "SELECT * FROM `Pg%q\"7\\x` t", "Pg%q\"7\\x"},
      {"Pg%q\"7\\x", "SELECT chr(80) || chr(103) || chr(37) || chr(113) || chr(34) || chr(55) || chr(92) || chr(120)",
       "chr(80) || chr(103) || chr(37) || chr(113)"},
      {"Pg%q\"7\\x", "SELECT CHAR(80, 103, 37, 113, 34, 55, 92, 120)", "80, 103, 37, 113"},
      {"Pg%q\"7\\x", "SELECT reverse('x\\7\"q%gP')::int", "x\\7\"q%gP"},
      {"Pg%q\"7\\x", "SELECT convert_from('\\x50 67 25 71 22 37 5c 78'::bytea,'UTF8')::int", "50 67 25 71 22 37 5c 78"},
      {"Pg%q\"7\\x", "SELECT convert_from(decode(E'UGcl\\ncSI3XHg=','base64'),'UTF8')::int", "UGcl\\ncSI3XHg="},
      {"o'Rly\\%n", "SELECT CONCAT('o\\'Rl','y\\\\%n') AS x", "y\\\\%n"},
      {"M\xC3\xA9\"pw7", "SELECT CONCAT('M\xC3\xA9\"', 'pw7')", "'pw7'"},
      // Pieces joined by a call that builds the value from its arguments.
      {"sunshine", "select format('%s%s','suns','hine')", "'hine'"},
      {"a'b\"c\\d%e", "select format('%s%s','a''b\"','c\\d%e')", "c\\d%e"},
      {"sunshine", "select format('%s-%L', 'x', 'sunshine')", "sunshine"},
      {"sunshine", "select concat_ws('','suns','hine')", "'hine'"},
      {"Correct-Horse", "select concat_ws('-', 'Correct', 'Horse')", "'Horse'"},
      {"sunshine", "select insert('sunsXYZhine',5,3,'')", "sunsXYZhine"},
      {"Correct-Horse-Battery-Staple-9f3a-\xC3\x9C" "berm\xC3\xA4\xC3\x9F" "ig",
       "select format('%s%s','Correct-Horse-Battery-Sta','ple-9f3a-\xC3\x9C" "berm\xC3\xA4\xC3\x9F" "ig')",
       "ple-9f3a-"},
      // Typed reversed, or in another letter case.
      {"sunshine", "select reverse('enihsnus')", "enihsnus"},
      {"q7%", "select lower('Q7%')", "Q7%"},
      {"sunshine", "select lower('Sunshine')", "Sunshine"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    const std::string saved[] = {c.saved};
    const MaskedRun run = redact_statement_run(c.statement, std::nullopt, saved);
    EXPECT_EQ(run.statement.find(c.hidden), std::string::npos) << run.statement;
    EXPECT_NE(run.statement.find(kMask), std::string::npos) << run.statement;
  }
  // The same spellings of other text stay.
  const std::string saved[] = {"Pg%q\"7\\x"};
  for (const char* statement : {"SELECT \"a\"\"b\" FROM t", "SELECT chr(65) || chr(66)", "SELECT reverse('abc')",
                                "SELECT CONCAT('a', 'b'), '\\x41 42'::bytea", "select format('%s%s','Pg%','q7')",
                                "select concat_ws('Pg%q', 'a', 'b')", "select insert('Pg%q\"X7\\x', 5, 1, '')"}) {
    EXPECT_EQ(redact_statement_run(statement, std::nullopt, saved).statement, statement);
  }
}

// What the history keeps of a statement that holds the password keeps the
// quotes around the mask and the rest of a comment that held it.
TEST(RedactStatementRun, QuotesAroundAMaskAndTheRestOfACommentStay) {
  const struct {
    const char* saved;
    const char* statement;
    const char* expected;
  } cases[] = {
      {"S3cr3t!pw", "PUT /_security/user/bob {\"password\":\"S3cr3t!pw\",\"roles\":[]}",
       "PUT /_security/user/bob {\"password\":\"***\",\"roles\":[]}"},
      {"Ssh$ecr3t\"Q\\", "ALTER ROLE nosuchrole PASSWORD 'Ssh$ecr3t\"Q\\'", "ALTER ROLE nosuchrole PASSWORD '***'"},
      {"Pg%q\"7\\x", "SELECT 1/0 -- Pg%q\"7\\x is the password", "SELECT 1/0 -- *** is the password"},
  };
  // Refused by the server or not.
  for (const auto& c : cases) {
    const std::string saved[] = {c.saved};
    EXPECT_EQ(redact_statement_run(c.statement, std::nullopt, saved).statement, c.expected);
    for (const char* error : {"division by zero", "role \"nosuchrole\" does not exist"}) {
      EXPECT_EQ(redact_statement_run(c.statement, std::string(error), saved).statement, c.expected) << error;
    }
  }
  const std::string saved[] = {"Ssh$ecr3t\"Q\\"};
  EXPECT_EQ(redact_statement_run("SELECT E'Ssh$ecr3t\"Q\\\\'::int", std::string("invalid input syntax"), saved).statement,
            "SELECT E'***'::int");
}

// Ordinary prose of `size` bytes: words of letters and digits, punctuation
// and line breaks, as a long error reason reads.
std::string ordinary_text(std::size_t size, std::uint64_t seed) {
  static constexpr std::string_view kWords[] = {
      "the", "shard", "index", "failed", "to", "parse", "field", "[orders]", "value", "4839", "expected",
      "0x1f", "Lisbon", "total", "99.50", "EUR", "node-7", "timeout:", "retry", "(caused", "by)", "a,b",
      "\"reason\"", "at", "line", "42", "column", "17;", "deadbe", "ZWxh", "E", "s", "%20", "\\n"};
  return cv::testing::text_of_words(kWords, size, seed);
}

// A saved password makes masking a long error cost a few times what masking
// it without one does (five to seven in a sanitizer build), not a dozen or
// more: a reading of the text is searched only where it differs from the
// text, and a word too short to be base64 of the password is not decoded.
TEST(MaskSavedSecrets, ALongTextWithASavedPasswordCostsLittleMoreThanWithout) {
  const std::string text = ordinary_text(256 * 1024, 67);
  const std::optional<std::string> saved = std::string("Es!pw9-Lg7aZ3kQ9x");
  const std::optional<std::string> none;
  ASSERT_EQ(redact_secrets_with_saved(text, saved), text);
  const cv::testing::Growth growth = cv::testing::timed_growth(
      [&] { (void)redact_secrets_with_saved(text, none); }, [&] { (void)redact_secrets_with_saved(text, saved); }, 10,
      cv::testing::thread_cpu_seconds, 5);
  EXPECT_LT(growth.ratio(), 10) << growth.small * 1000 << " ms without a password, " << growth.large * 1000
                                << " ms with one";
}

// A long saved password costs no more than a short one: its spellings are
// found in one pass over the text and each reading of it, whatever their
// number.
TEST(MaskSavedSecrets, ALongSavedPasswordCostsNoMoreThanAShortOne) {
  const std::string text = ordinary_text(256 * 1024, 68);
  const std::optional<std::string> long_pw =
      std::string("Correct-Horse-Battery-Staple-9f3a-\u00DCberm\u00E4\u00DFig-\u03BB-\"q\"-\\-%41-end");
  const std::optional<std::string> short_pw = std::string("q7%Zx9");
  ASSERT_EQ(redact_secrets_with_saved(text, long_pw), text);
  const cv::testing::Growth growth = cv::testing::timed_growth(
      [&] { (void)redact_secrets_with_saved(text, short_pw); }, [&] { (void)redact_secrets_with_saved(text, long_pw); },
      1.5, cv::testing::thread_cpu_seconds, 5);
  EXPECT_LT(growth.ratio(), 1.5) << growth.small * 1000 << " ms with a short password, " << growth.large * 1000
                                << " ms with a long one";
}

// A statement that holds the connection's saved password as a literal.
TEST(RedactSecretLiterals, MasksTheLiteralsThatAreTheSecret) {
  const struct {
    const char* name;
    std::string statement;
    std::optional<std::string> secret;
    std::string expected;
  } cases[] = {
      {"a single-quoted literal", "SELECT set_pw('hunter2-saved')", "hunter2-saved",
       "SELECT set_pw('***')"},
      {"a double-quoted and a template literal", "db.x(\"hunter2\", `hunter2`)", "hunter2",
       "db.x(\"***\", `***`)"},
      {"each of several", "VALUES ('pw-s'), ('pw-s')", "pw-s", "VALUES ('***'), ('***')"},
      {"a word of a longer literal stays", "SELECT 'the pw-s here', pw_s", "pw-s",
       "SELECT 'the pw-s here', pw_s"},
      {"a name that is the secret stays", "SELECT * FROM admin123", "admin123",
       "SELECT * FROM admin123"},
      {"mismatched quotes stay", "SELECT 'pw-s\"", "pw-s", "SELECT 'pw-s\""},
      {"no saved secret", "SELECT 'hunter2'", std::nullopt, "SELECT 'hunter2'"},
      // The value the server reads, whatever the spelling.
      {"an escape string", R"(SELECT E'Pg\$ecretW0rd')", "Pg$ecretW0rd", "SELECT E'***'"},
      {"an escape string with a backslash sign", R"(SELECT e'SshPa55\#Word')", "SshPa55#Word",
       "SELECT e'***'"},
      {"a unicode escape string", R"(SELECT U&'Pg\0024ecretW0rd')", "Pg$ecretW0rd",
       "SELECT U&'***'"},
      {"a long unicode escape", R"(SELECT u&'Pg\+000024ecretW0rd')", "Pg$ecretW0rd",
       "SELECT u&'***'"},
      {"adjacent literals", "SELECT 'My' 'Pa55w0rd'", "MyPa55w0rd", "SELECT '***' '***'"},
      {"adjacent literals over lines", "SELECT 'My'\n  'Pa55w0rd' AS x", "MyPa55w0rd",
       "SELECT '***'\n  '***' AS x"},
      {"a concatenation", "SELECT 'Pg' || '$ecretW0rd'", "Pg$ecretW0rd", "SELECT '***' || '***'"},
      {"a backslash escape of the MySQL family", R"(SELECT 'My\Pa55w0rd')", "MyPa55w0rd",
       "SELECT '***'"},
      {"a doubled quote", "SELECT 'it''s-saved'", "it's-saved", "SELECT '***'"},
      {"pieces that do not join stay", "SELECT 'Pg', '$ecretW0rd'", "Pg$ecretW0rd",
       "SELECT 'Pg', '$ecretW0rd'"},
      {"another escaped value stays", R"(SELECT E'Pg\$ecret', 'W0rd')", "Pg$ecretW0rd",
       R"(SELECT E'Pg\$ecret', 'W0rd')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redact_secret_literals(c.statement, c.secret), c.expected);
    if (!c.secret) continue;
    // The history's masking with the saved secrets, and the assistant's.
    const std::string saved[] = {*c.secret};
    const std::string kept = mask_saved_secrets(c.statement, saved);
    const std::string sent = redact_statement_run(c.statement, std::nullopt, c.secret).statement;
    if (c.expected != c.statement) {
      EXPECT_EQ(kept, c.expected);
      EXPECT_EQ(sent.find(*c.secret), std::string::npos) << sent;
    }
  }

}

TEST(RedactErrorWith, MasksMessageDetailAndHintOnly) {
  AppError error;
  error.kind = ErrorKind::auth;
  error.code = "E-s3cr3t";
  error.message = "bad s3cr3t";
  error.detail = "detail s3cr3t password=x";
  error.hint = "hint s3cr3t";
  error.action = "retry with s3cr3t";
  error.position = 7;

  AppError masked = redact_error_with(error, "s3cr3t");
  EXPECT_EQ(masked.kind, ErrorKind::auth);
  EXPECT_EQ(masked.code, "E-s3cr3t");
  EXPECT_EQ(masked.message, "bad ***");
  EXPECT_EQ(masked.detail, "detail *** password=***");
  EXPECT_EQ(masked.hint, "hint ***");
  EXPECT_EQ(masked.action, "retry with s3cr3t");
  EXPECT_EQ(masked.position, 7u);

  AppError bare;
  bare.message = "s3cr3t";
  AppError bare_masked = redact_error_with(bare, "s3cr3t");
  EXPECT_EQ(bare_masked.message, "***");
  EXPECT_FALSE(bare_masked.detail.has_value());
  EXPECT_FALSE(bare_masked.hint.has_value());
}

// Every saved password of the installation is masked in every session's
// statements, so the work per statement grows with their count no faster
// than in proportion: eight times the passwords cost some eight times the
// work, where comparing each of their spellings with every other one's
// cost sixty.
TEST(RedactStatementRunCost, ManySavedPasswordsCostInProportionToTheirCount) {
  std::mt19937 random(6701);
  std::vector<std::string> saved;
  for (int i = 0; i < 400; ++i) {
    std::string secret = "Sv";
    for (int k = 0; k < 12; ++k) secret += "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789"[random() % 56];
    saved.push_back(std::move(secret));
  }
  const std::span<const std::string> few(saved.data(), 50);
  const std::string statement = "SELECT id, name FROM users WHERE created_at > '2024-01-01' AND status = 'active'";
  // The patterns of each set are built once and kept.
  ASSERT_EQ(redact_statement_run(statement, std::nullopt, few).statement, statement);
  ASSERT_EQ(redact_statement_run(statement, std::nullopt, saved).statement, statement);
  const cv::testing::Growth growth = cv::testing::timed_growth(
      [&] { (void)redact_statement_run(statement, std::nullopt, few); },
      [&] { (void)redact_statement_run(statement, std::nullopt, saved); }, 16, cv::testing::thread_cpu_seconds, 5);
  EXPECT_LT(growth.ratio(), 16) << growth.small * 1000 << " ms with 50 passwords, " << growth.large * 1000
                                << " ms with 400";
}

// A value shaped as a PostgreSQL password verifier is masked wherever a
// text carries it, read back from a copy no masking of the session knew
// of: whole, in another letter case and reversed. What only resembles one
// stays.
TEST(MaskPostgresVerifiers, MasksEachVerifierAndNothingElse) {
  const std::string scram =
      "SCRAM-SHA-256$4096:mwDhQk3vTq9Zb1Lp0sXyAA==$vDok2Wy1Eo2EdXgXbvTh7vloKPVqDKMzF+7ETu6EGVE=:"
      "lJUyg2wJyMuwtAWq3Rk7PqtcykCU5S/QnT0aBcDeFgY=";
  const std::string md5 = "md5" + std::string("a3c9e0b4f17d2c85") + "96e1b0d4c7f2a358";
  const std::string reversed_scram(scram.rbegin(), scram.rend());
  const std::string reversed_md5(md5.rbegin(), md5.rend());
  struct Case {
    std::string name;
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a refused cast's value", "invalid input syntax for type integer: \"" + scram + "\"",
       "invalid input syntax for type integer: \"***\""},
      {"upper case", "value \"" + sql_text::ascii_upper(scram) + "\" is too long",
       "value \"***\" is too long"},
      {"md5 in a key", "Key (x)=(" + md5 + ") already exists.", "Key (x)=(***) already exists."},
      {"md5 upper case", "got " + sql_text::ascii_upper(md5), "got ***"},
      {"reversed", "NOTICE: got " + reversed_scram + " back", "NOTICE: got *** back"},
      {"md5 reversed", "(" + reversed_md5 + ")", "(***)"},
      {"two of them in a row", "Failing row contains (7, " + scram + ", " + md5 + ").",
       "Failing row contains (7, ***, ***)."},
      {"a name only", "password_encryption is scram-sha-256 or md5",
       "password_encryption is scram-sha-256 or md5"},
      {"no keys", "SCRAM-SHA-256$4096:salt", "SCRAM-SHA-256$4096:salt"},
      {"no iterations", "SCRAM-SHA-256$:a$b:c", "SCRAM-SHA-256$:a$b:c"},
      {"a digest too short", "md5a3c9e0b4f17d2c8596e1b0d4c7f2a35",
       "md5a3c9e0b4f17d2c8596e1b0d4c7f2a35"},
      {"a digest too long", "md5a3c9e0b4f17d2c8596e1b0d4c7f2a3581",
       "md5a3c9e0b4f17d2c8596e1b0d4c7f2a3581"},
      {"a digest apart from its name", "md5 a3c9e0b4f17d2c8596e1b0d4c7f2a358",
       "md5 a3c9e0b4f17d2c8596e1b0d4c7f2a358"},
      // A server's echo of a value ends at its limit with dots.
      {"cut in its stored key", "Failing row contains (" + scram.substr(0, 64) + "..., 0).",
       "Failing row contains (***, 0)."},
      {"cut in its salt", "Failing row contains (7, " + scram.substr(0, 30) + "...).",
       "Failing row contains (7, ***)."},
      {"cut after its iterations",
       "Duplicate entry 'abc-" + scram.substr(0, 19) + "...' for key 'PRIMARY'",
       "Duplicate entry 'abc-***' for key 'PRIMARY'"},
      {"md5 cut", "Duplicate entry 'x-" + md5.substr(0, 20) + "...' for key 'k'",
       "Duplicate entry 'x-***' for key 'k'"},
      {"a head alone before dots", "SCRAM-SHA-256$... and md5...", "SCRAM-SHA-256$... and md5..."},
      {"a head not cut", "SCRAM-SHA-256$4096:salt and md5a3c9",
       "SCRAM-SHA-256$4096:salt and md5a3c9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mask_postgres_verifiers(c.text), c.expected);
    // Every text that leaves the core is read so.
    EXPECT_EQ(redact_secrets(c.text).find(scram.substr(20, 24)), std::string::npos);
  }
  EXPECT_EQ(redact_secrets("got " + md5), "got ***");
  EXPECT_EQ(AppError::invalid_input("value " + reversed_scram).message, "value ***");
}

// A stored hash or verifier written as a value or a quoted name of a
// statement is masked in the statement as the history keeps it, whatever
// the statement does with it; the same shapes in its code, and what only
// resembles them, stay.
TEST(MaskStoredCredentialLiterals, MasksEachStoredShapeItWritesAndNothingElse) {
  const std::string native = "*934D5C4727719DA64253C25C6905D46DF1F3645E";
  const std::string md5 = "md5b00f9fbe1fd3f065b067501ca838db5e";
  const std::string scram =
      "SCRAM-SHA-256$4096:mwDhQk3vTq9Zb1Lp0sXyAA==$vDok2Wy1Eo2EdXgXbvTh7vloKPVqDKMzF+7ETu6EGVE=:"
      "lJUyg2wJyMuwtAWq3Rk7PqtcykCU5S/QnT0aBcDeFgY=";
  const std::string ed25519 = "LXEWQrcmsEQBYnyp+6wy9chTD7GQPMTbAiWHF5IaSIE";
  struct Case {
    std::string name;
    std::string statement;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a native hash compared", "SELECT user FROM adv.c1 WHERE a = '" + native + "'",
       "SELECT user FROM adv.c1 WHERE a = '***'"},
      {"a native hash in small letters", "SELECT '*934d5c4727719da64253c25c6905d46df1f3645e'",
       "SELECT '***'"},
      {"an old hash", "INSERT INTO t VALUES ('6f8c114b58f2ce9e')", "INSERT INTO t VALUES ('***')"},
      {"an ed25519 key", "SELECT * FROM t WHERE k = '" + ed25519 + "'",
       "SELECT * FROM t WHERE k = '***'"},
      {"an md5 verifier cast", "SELECT '" + md5 + "'::int", "SELECT '***'::int"},
      {"a SCRAM verifier", "SELECT length('" + scram + "')", "SELECT length('***')"},
      {"an escape string", "SELECT E'" + md5 + "'", "SELECT E'***'"},
      {"a double-quoted value", "SELECT \"" + native + "\"", "SELECT \"***\""},
      {"a backquoted table", "SELECT a FROM `" + native + "`", "SELECT a FROM `***`"},
      {"a backquoted column", "SELECT `" + ed25519 + "` FROM t", "SELECT `***` FROM t"},
      {"a dollar quote", "SELECT $q$" + md5 + "$q$", "SELECT $q$***$q$"},
      {"inside a longer value", "SELECT 'hash: " + native + " (root)'",
       "SELECT 'hash: *** (root)'"},
      {"two values", "SELECT '" + native + "', '" + md5 + "'", "SELECT '***', '***'"},
      {"after a backslash escape", "SELECT 'it\\'s " + native + "'", "SELECT 'it\\'s ***'"},
      // What stays.
      {"a hex id without its star", "SELECT '934D5C4727719DA64253C25C6905D46DF1F3645E'",
       "SELECT '934D5C4727719DA64253C25C6905D46DF1F3645E'"},
      {"base64 of another length", "SELECT 'ofzkNjhU/4iM/0uOeHXWAMJoI5BBKoz3mzfQsRFIsA=='",
       "SELECT 'ofzkNjhU/4iM/0uOeHXWAMJoI5BBKoz3mzfQsRFIsA=='"},
      {"a 42-character word", "SELECT '" + ed25519.substr(1) + "'",
       "SELECT '" + ed25519.substr(1) + "'"},
      {"a decimal number", "SELECT '1234567890123456'", "SELECT '1234567890123456'"},
      {"a digest too short", "SELECT '" + md5.substr(0, 34) + "'",
       "SELECT '" + md5.substr(0, 34) + "'"},
      {"a hash joined to a name", "SELECT 'cv_tried_6f8c114b58f2ce9e'",
       "SELECT 'cv_tried_6f8c114b58f2ce9e'"},
      {"a bare name of the shape", "SELECT " + md5 + " FROM t", "SELECT " + md5 + " FROM t"},
      {"a placeholder", "SELECT $1, $2", "SELECT $1, $2"},
      // A comment is sent where the statement is sent whole.
      {"a block comment", "SELECT 1 /* " + md5 + " */", "SELECT 1 /* *** */"},
      {"a line comment", "SELECT 1 -- " + scram, "SELECT 1 -- ***"},
      {"a line comment before more lines", "SELECT 1 -- " + native + "\n, 2",
       "SELECT 1 -- ***\n, 2"},
      {"a hash comment", "SELECT 1 # " + ed25519, "SELECT 1 # ***"},
      {"a native hash opening a block comment", "SELECT 1 /*" + native + "*/", "SELECT 1 /*****/"},
      {"a hash comment beside a literal", "SELECT 1 # '" + md5 + "' " + native,
       "SELECT 1 # '***' ***"},
      {"a quote opened after an operator of the same sign",
       "SELECT j #>> '{a}', $q$\n" + md5 + "$q$", "SELECT j #>> '{a}', $q$\n***$q$"},
      {"a comment's other words", "SELECT 1 /* hash of " + md5.substr(0, 20) + " */",
       "SELECT 1 /* hash of " + md5.substr(0, 20) + " */"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mask_stored_credential_literals(c.statement), c.expected);
    // As the history and the prompts keep the statement.
    EXPECT_EQ(redact_statement_run(c.statement, std::nullopt, std::nullopt).statement, c.expected);
  }
}

// A stored shape the server builds from pieces (adjacent literals, ||,
// CONCAT, CONCAT_WS, format, a literal continued over a line), spells from
// its hexadecimal or base64, or runs inside MariaDB's executable comment, is
// masked in every piece; and each engine's session masks its own shapes
// alone: PostgreSQL's verifiers, MariaDB's hashes (the 16-digit old one
// among them, which MariaDB 10.11 stores for mysql_old_password).
TEST(MaskStoredCredentialLiterals, MasksTheShapesTheServerBuildsOfItsOwnEngineAlone) {
  const std::string hex32 = "aa01b23377a535f48e7c8b51a99f453f";
  const std::string salt = "00SAAVnQSrS3uNtEHaU16Q==";
  const std::string keys =
      "ct84kEJXABOsVkj5T9QVoUhDTLn7+X4MXnXtmCFLU5U=:YaigOucB0BHSREzDGqgoYEYzKAH9M2jgy9qwynuMu/Y=";
  const std::string hex40 = "A9FB2E44E6EB65A8AD689E0A59ADC8A0DED85C79";
  const std::string ed25519 = "9eGP3QVpeAiPoQ0SP82+Rhnx/N+jkF8Q9lfvZzdlDIk";
  const auto hex_of = [](std::string_view text) {
    std::string out;
    for (const char c : text) out += fmt::format("{:02x}", static_cast<unsigned char>(c));
    return out;
  };
  constexpr auto pg = Flavor::postgres;
  constexpr auto my = Flavor::mysql;
  struct Case {
    std::string name;
    std::optional<Flavor> engine;
    std::string statement;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"md5 joined by ||", pg, "SELECT 'md5' || '" + hex32 + "'", "SELECT '***' || '***'"},
      {"md5 in three pieces", pg,
       "SELECT 'md5' || '" + hex32.substr(0, 16) + "' || '" + hex32.substr(16) + "'",
       "SELECT '***' || '***' || '***'"},
      {"md5 by concat", pg, "SELECT concat('md5', '" + hex32 + "')", "SELECT concat('***', '***')"},
      {"md5 continued over a line", pg, "SELECT 'md5'\n'" + hex32 + "'", "SELECT '***'\n'***'"},
      {"SCRAM joined by ||", pg, "SELECT 'SCRAM-SHA-256$' || '4096:" + salt + "$" + keys + "'",
       "SELECT '***' || '***'"},
      {"SCRAM by concat of five", pg,
       "SELECT concat('SCRAM-SHA-256', '$', '4096:" + salt + "', '$', '" + keys + "')",
       "SELECT concat('***', '***', '***', '***', '***')"},
      {"md5 by format", pg, "SELECT format('md5%s', '" + hex32 + "')",
       "SELECT format('***', '***')"},
      {"md5 in hexadecimal under decode", pg,
       "SELECT convert_from(decode('" + hex_of("md5" + hex32) + "', 'hex'), 'UTF8')",
       "SELECT convert_from(decode('***', 'hex'), 'UTF8')"},
      {"a native hash by CONCAT", my, "SELECT CONCAT('*', '" + hex40 + "')",
       "SELECT CONCAT('***', '***')"},
      {"a native hash by adjacent literals", my, "SELECT '*' '" + hex40 + "'",
       "SELECT '***' '***'"},
      {"a native hash by CONCAT_WS", my, "SELECT CONCAT_WS('', '*', '" + hex40 + "')",
       "SELECT CONCAT_WS('***', '***', '***')"},
      {"a native hash in halves", my,
       "SELECT CONCAT('*" + hex40.substr(0, 20) + "', '" + hex40.substr(20) + "')",
       "SELECT CONCAT('***', '***')"},
      {"an ed25519 key in halves", my,
       "SELECT CONCAT('" + ed25519.substr(0, 20) + "', '" + ed25519.substr(20) + "')",
       "SELECT CONCAT('***', '***')"},
      {"in an executable comment", my, "SELECT 1 /*!100000 , '*" + hex40 + "' */",
       "SELECT 1 /*!100000 , '***' */"},
      {"built in an executable comment", my,
       "SELECT 1 /*M!100000 , CONCAT('*', '" + hex40 + "') */",
       "SELECT 1 /*M!100000 , CONCAT('***', '***') */"},
      {"a hex number", my, "SELECT 0x" + hex_of("*" + hex40), "SELECT 0x***"},
      {"a hex literal", my, "SELECT X'" + hex_of("*" + hex40) + "'", "SELECT X'***'"},
      {"under UNHEX", my, "SELECT UNHEX('" + hex_of("*" + hex40) + "')", "SELECT UNHEX('***')"},
      {"under FROM_BASE64", my, "SELECT FROM_BASE64('" + base64_encode(ed25519) + "')",
       "SELECT FROM_BASE64('***')"},
      {"an old hash on MariaDB", my, "SELECT 'deadbeefcafe1234' AS trace_id",
       "SELECT '***' AS trace_id"},
      {"every engine's without one", std::nullopt,
       "SELECT CONCAT('*', '" + hex40 + "'), 'md5' || '" + hex32 + "'",
       "SELECT CONCAT('***', '***'), '***' || '***'"},
      // What stays: another engine's shapes, and pieces that build none.
      {"a 43-character base64 value on PostgreSQL", pg, "SELECT '" + ed25519 + "'",
       "SELECT '" + ed25519 + "'"},
      {"a starred 40-digit value on PostgreSQL", pg, "SELECT '*" + hex40 + "'",
       "SELECT '*" + hex40 + "'"},
      {"a 16-digit trace id on PostgreSQL", pg, "SELECT 'deadbeefcafe1234' AS trace_id",
       "SELECT 'deadbeefcafe1234' AS trace_id"},
      {"an executable comment on PostgreSQL", pg,
       "SELECT 1 /*!100000 , CONCAT('*', '" + hex40 + "') */",
       "SELECT 1 /*!100000 , CONCAT('*', '" + hex40 + "') */"},
      {"md5 pieces on MariaDB", my, "SELECT CONCAT('md5', '" + hex32 + "')",
       "SELECT CONCAT('md5', '" + hex32 + "')"},
      {"md5 joined to a longer run", pg, "SELECT 'md5' || '" + hex32 + "0'",
       "SELECT 'md5' || '" + hex32 + "0'"},
      {"md5 and a space", pg, "SELECT 'md5 ' || '" + hex32 + "'",
       "SELECT 'md5 ' || '" + hex32 + "'"},
      {"a star and 39 digits", my, "SELECT CONCAT('*', '" + hex40.substr(1) + "')",
       "SELECT CONCAT('*', '" + hex40.substr(1) + "')"},
      {"hex of another text", my, "SELECT 0x" + hex_of("a plain sentence of some length, no hash"),
       "SELECT 0x" + hex_of("a plain sentence of some length, no hash")},
      {"the words of a comment", my,
       "SELECT 1 /*!100000 , 'hash of " + hex40.substr(0, 12) + "' */",
       "SELECT 1 /*!100000 , 'hash of " + hex40.substr(0, 12) + "' */"},
      {"an executable comment's opening in a literal", my, "SELECT '/*!1 x */', 2",
       "SELECT '/*!1 x */', 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mask_stored_credential_literals(c.statement, c.engine), c.expected);
    EXPECT_EQ(redact_statement_run(c.statement, std::nullopt, std::nullopt, c.engine).statement,
              c.expected);
  }
}

// A saved secret the statement spells as the server builds it: all but a
// character or two at either end in a literal, the rest by chr() or char()
// beside it; a quoted name of it. What only resembles that stays.
TEST(MaskSavedSecrets, MasksASecretFinishedByCharacterCodesOrQuotedAsAName) {
  const std::vector<std::string> saved = {"cv-pw-53425279"};
  struct Case {
    std::string name;
    std::string statement;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"its head by chr", "SELECT chr(99)||'v-pw-53425279'", "SELECT chr(99)||'***'"},
      {"its tail by chr", "SELECT 'cv-pw-534252' || chr(55) || chr(57)",
       "SELECT '***' || chr(55) || chr(57)"},
      {"its head by CHAR in CONCAT", "SELECT CONCAT(CHAR(99, 118), '-pw-53425279')",
       "SELECT CONCAT(CHAR(99, 118), '***')"},
      {"a double-quoted name", "SELECT 1 AS \"cv-pw-53425279\"", "SELECT 1 AS \"***\""},
      // What stays.
      {"the rest without codes beside it", "SELECT 'v-pw-53425279'", "SELECT 'v-pw-53425279'"},
      {"three characters short", "SELECT chr(99)||'pw-53425279'", "SELECT chr(99)||'pw-53425279'"},
      {"a call of another name", "SELECT achr(99)||'v-pw-53425279'",
       "SELECT achr(99)||'v-pw-53425279'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redact_statement_run(c.statement, std::nullopt, std::span<const std::string>(saved),
                                   Flavor::postgres)
                  .statement,
              c.expected);
  }
}

}  // namespace
}  // namespace cv
