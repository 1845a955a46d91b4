#include "engines/postgres/errors.hpp"

#include <gtest/gtest.h>

namespace cv::postgres {
namespace {

constexpr const char* kPasswordAction =
    "Check the username and password. The saved password was not changed.";
constexpr const char* kNetworkAction =
    "Check the host, port and that the server is reachable from this machine.";
constexpr const char* kTimeoutAction =
    "The server did not answer in time. Try again or raise the timeout.";
constexpr const char* kTlsAction = "Check the SSL mode and the server certificate.";

PgServerError server(std::string code, std::string message) {
  PgServerError e;
  e.sqlstate = std::move(code);
  e.message = std::move(message);
  return e;
}

// Kind and next step of server errors, first matching rule first.
TEST(PgError, ChoosesKindAndActionFromTheSqlstate) {
  struct Case {
    const char* code;
    const char* message;
    ErrorKind kind;
    std::optional<std::string> action;
  };
  const Case cases[] = {
      {"57014", "canceling statement due to statement timeout", ErrorKind::timeout,
       "Narrow the query or raise the statement timeout in Settings."},
      {"57014", "canceling statement due to user request", ErrorKind::cancelled, std::nullopt},
      {"42501", "permission denied for table t", ErrorKind::permission,
       "Your role lacks the privilege for this action."},
      {"25006", "cannot execute INSERT in a read-only transaction", ErrorKind::permission,
       "This connection is read-only."},
      {"3D000", "database \"x\" does not exist", ErrorKind::not_found, "Check the database name."},
      {"42P01", "relation \"t\" does not exist", ErrorKind::not_found,
       "Check the table name and the schema it lives in."},
      {"42883", "function f() does not exist", ErrorKind::not_found, std::nullopt},
      {"3F000", "schema \"s\" does not exist", ErrorKind::not_found, std::nullopt},
      {"28P01", "password authentication failed for user \"u\"", ErrorKind::auth, kPasswordAction},
      {"28000", "no pg_hba.conf entry", ErrorKind::auth, kPasswordAction},
      {"28XYZ", "other auth", ErrorKind::auth, kPasswordAction},
      {"08006", "connection failure", ErrorKind::network, kNetworkAction},
      {"23505", "duplicate key value violates unique constraint", ErrorKind::constraint,
       std::nullopt},
      {"42703", "column \"c\" does not exist", ErrorKind::syntax, std::nullopt},
      {"22P02", "invalid input syntax for type integer", ErrorKind::syntax, std::nullopt},
      {"53300", "too many clients already", ErrorKind::server,
       "The server has no free connection slots. Close idle sessions and retry."},
      {"53100", "could not extend file", ErrorKind::server, std::nullopt},
      {"X", "short code", ErrorKind::server, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const AppError e = pg_error(server(c.code, c.message), std::nullopt);
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.code, std::optional<std::string>(c.code));
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.action, c.action);
  }
}

TEST(PgError, KeepsDetailHintAndPosition) {
  PgServerError e = server("42601", "syntax error at or near \"FORM\"");
  e.detail = "some detail";
  e.hint = "some hint";
  e.position = 10;
  const AppError out = pg_error(e, std::nullopt);
  EXPECT_EQ(out.kind, ErrorKind::syntax);
  EXPECT_EQ(out.detail, "some detail");
  EXPECT_EQ(out.hint, "some hint");
  EXPECT_EQ(out.position, 10u);
}

// A routine's refused value may come from any column it read, which the
// statement that called it never names: it is masked wherever the server
// says a function raised it, and kept where the statement itself did.
TEST(PgError, MasksAValueARoutineCouldNotConvert) {
  PgServerError inside = server("22P02", "invalid input syntax for type integer: \"Wf1x\"");
  inside.in_routine = true;
  EXPECT_EQ(pg_error(inside, std::nullopt).message,
            "invalid input syntax for type integer: \"***\"");
  const PgServerError outside = server("22P02", "invalid input syntax for type integer: \"abc\"");
  EXPECT_EQ(pg_error(outside, std::nullopt).message, outside.message);
}

// The password is masked only when it has at least 3 characters; the
// usual credential patterns are masked in any case.
TEST(PgError, MasksThePasswordInEveryServerText) {
  PgServerError e = server("XX000", "failed with s3cret inside");
  e.detail = "detail s3cret";
  e.hint = "hint s3cret";
  const AppError masked = pg_error(e, "s3cret");
  EXPECT_EQ(masked.message, "failed with *** inside");
  EXPECT_EQ(masked.detail, "detail ***");
  EXPECT_EQ(masked.hint, "hint ***");

  PgServerError short_secret = server("XX000", "value ab here");
  EXPECT_EQ(pg_error(short_secret, "ab").message, "value ab here");

  PgServerError url = server("XX000", "see postgres://user:hunter22@host/db");
  EXPECT_EQ(pg_error(url, std::nullopt).message.find("hunter22"), std::string::npos);
}

// A password that is a word may name a table or column of the statement
// refused: the name the refusal quotes stays where the statement gives it
// bare, and nowhere else.
TEST(PgError, KeepsANameOfTheStatementSpeltAsThePassword) {
  const struct {
    const char* name;
    std::string message;
    std::string statement;
    std::string expected;
  } cases[] = {
      {"a table", R"(relation "test" does not exist)", "SELECT * FROM test",
       R"(relation "test" does not exist)"},
      {"a column", R"(column "test" does not exist)", "SELECT test FROM pg_class",
       R"(column "test" does not exist)"},
      {"a literal read as a name", R"(relation "test" does not exist)", "SELECT 'test'::regclass",
       R"(relation "***" does not exist)"},
      {"the statement not known", R"(relation "test" does not exist)", "",
       R"(relation "***" does not exist)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pg_error(server("42P01", c.message), "test", c.statement).message, c.expected);
  }
}

TEST(PgError, ClassifiesClientFailuresByTheirText) {
  struct Case {
    const char* text;
    ErrorKind kind;
    std::optional<std::string> action;
  };
  const Case cases[] = {
      {"connection to server at \"127.0.0.1\", port 1 failed: Connection refused\n\tIs the server "
       "running on "
       "that host and accepting TCP/IP connections?\n",
       ErrorKind::network, kNetworkAction},
      {"server closed the connection unexpectedly\n\tThis probably means the server terminated "
       "abnormally\n",
       ErrorKind::network, kNetworkAction},
      {"could not translate host name \"nowhere.invalid\" to address: Name or service not known\n",
       ErrorKind::network, kNetworkAction},
      {"connection to server at \"10.1.1.1\", port 5432 failed: timeout expired\n",
       ErrorKind::timeout, kTimeoutAction},
      {"error connecting to server: timed out", ErrorKind::timeout, kTimeoutAction},
      {"connection to server at \"127.0.0.1\", port 5432 failed: SSL error: certificate verify "
       "failed\n",
       ErrorKind::tls, kTlsAction},
      {"private key file \"/tmp/k\" has group or world access; file must have permissions u=rw "
       "(0600) or less",
       ErrorKind::tls, kTlsAction},
      {"connection to server at \"127.0.0.1\", port 5432 failed: server does not support SSL, but "
       "SSL was "
       "required\n",
       ErrorKind::tls,
       "The server does not accept TLS. Choose SSL mode `disable` only if this network is "
       "trusted."},
      {"connection to server at \"127.0.0.1\", port 5432 failed: fe_sendauth: no password "
       "supplied\n",
       ErrorKind::auth, kPasswordAction},
      {"out of memory", ErrorKind::server, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const AppError e = pg_error(PgClientError{c.text}, std::nullopt);
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.action, c.action);
    EXPECT_EQ(e.code, std::nullopt);
    EXPECT_FALSE(e.message.ends_with("\n"));
  }
}

TEST(PgError, MasksThePasswordInClientTexts) {
  const AppError e = pg_error(
      PgClientError{"could not connect with password=topsecret and topsecret"}, "topsecret");
  EXPECT_EQ(e.message.find("topsecret"), std::string::npos);
}

TEST(ParseVerboseServerError, ReadsCodeMessageDetailAndHint) {
  const char* text =
      "connection to server at \"127.0.0.1\", port 5432 failed: FATAL:  28P01: password "
      "authentication failed "
      "for user \"cv_pw\"\nDETAIL:  Role \"cv_pw\" has no password\nHINT:  Set one.\nLOCATION:  "
      "auth_failed, "
      "auth.c:334\nconnection to server at \"127.0.0.1\", port 5432 failed: FATAL:  28P01: again\n";
  const std::optional<PgServerError> e = parse_verbose_server_error(text);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->sqlstate, "28P01");
  EXPECT_EQ(e->message, "password authentication failed for user \"cv_pw\"");
  EXPECT_EQ(e->detail, "Role \"cv_pw\" has no password");
  EXPECT_EQ(e->hint, "Set one.");
  EXPECT_EQ(e->position, std::nullopt);
}

TEST(ParseVerboseServerError, FindsNoServerErrorInClientTexts) {
  const char* texts[] = {
      "connection to server at \"127.0.0.1\", port 1 failed: Connection refused\n",
      "FATAL:  no code here\n",
      "ERROR:  4200: too short\n",
      "",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_verbose_server_error(text), std::nullopt);
  }
}

}  // namespace
}  // namespace cv::postgres
