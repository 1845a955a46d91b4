// Error replies and transport failures as the program's errors, path
// segments and the Authorization header.
#include "engines/elasticsearch/errors.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "core/json/writer.hpp"
#include "core/testing/credential_statements.hpp"
#include "core/testing/encoded_echoes.hpp"

namespace cv::elasticsearch {
namespace {

struct ReplyCase {
  const char* name;
  long status;
  std::string body;
  ErrorKind kind;
  std::string message;
  std::optional<std::string> code;
  std::optional<std::string> action;
};

TEST(MapErrorReply, MessageKindCodeAndActionFollowTheBodyAndTheStatus) {
  const std::string html = "<html>" + std::string(1994, 'x') + "</html>";
  const ReplyCase cases[] = {
      {"parsing error", 400,
       R"({"error":{"root_cause":[{"type":"parsing_exception","reason":"root"}],"type":"parsing_exception","reason":"Unknown key [qury]"},"status":400})",
       ErrorKind::syntax, "Unknown key [qury]", "parsing_exception", std::nullopt},
      {"bad argument", 400,
       R"({"error":{"type":"illegal_argument_exception","reason":"bad size"},"status":400})",
       ErrorKind::invalid_input, "bad size", "illegal_argument_exception", std::nullopt},
      {"failed search phase shows its root cause", 400,
       R"({"error":{"root_cause":[{"type":"query_shard_exception","reason":"No mapping for [x]"}],"type":"search_phase_execution_exception","reason":"all shards failed"},"status":400})",
       ErrorKind::invalid_input, "No mapping for [x]", "search_phase_execution_exception", std::nullopt},
      {"type only in the root cause", 500,
       R"({"error":{"root_cause":[{"type":"x_content_parse_exception","reason":"r"}],"reason":"top"}})",
       ErrorKind::syntax, "top", "x_content_parse_exception", std::nullopt},
      {"error as plain text", 400, R"({"error":"Incorrect HTTP method","status":400})",
       ErrorKind::invalid_input, "Incorrect HTTP method", std::nullopt, std::nullopt},
      {"security layer message", 401, R"({"message":"Unauthorized"})", ErrorKind::auth, "Unauthorized",
       std::nullopt, "Check the username and password or API key."},
      {"forbidden", 403, R"({"error":{"type":"security_exception","reason":"action denied"}})",
       ErrorKind::permission, "action denied", "security_exception",
       "The user lacks the privilege for this request."},
      {"missing index", 404, R"({"error":{"type":"index_not_found_exception","reason":"no such index [x]"}})",
       ErrorKind::not_found, "no such index [x]", "index_not_found_exception", std::nullopt},
      {"request timeout", 408, "", ErrorKind::timeout, "The server answered 408.", std::nullopt,
       "The server did not answer in time. Try again or raise the timeout."},
      {"gateway timeout", 504, "  \n ", ErrorKind::timeout, "The server answered 504.", std::nullopt,
       "The server did not answer in time. Try again or raise the timeout."},
      {"version conflict", 409,
       R"({"error":{"type":"version_conflict_engine_exception","reason":"[1]: version conflict"}})",
       ErrorKind::constraint, "[1]: version conflict", "version_conflict_engine_exception", std::nullopt},
      {"overloaded after retries", 429, R"({"error":{"type":"es_rejected_execution_exception","reason":"queue full"}})",
       ErrorKind::server, "queue full", "es_rejected_execution_exception",
       "The cluster is overloaded; try again in a moment."},
      {"html gateway page", 502, "\n  " + html + "  ", ErrorKind::server, html.substr(0, 500), std::nullopt,
       std::nullopt},
      {"empty gateway page", 502, "", ErrorKind::server, "The server answered 502.", std::nullopt,
       std::nullopt},
      {"json without a reason", 500, R"({"status":500})", ErrorKind::server, "The server answered 500.",
       std::nullopt, std::nullopt},
  };
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    const AppError e = map_error_reply(c.status, EsReply::parse(c.body), std::nullopt);
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.action, c.action);
    EXPECT_FALSE(e.detail);
  }
}

TEST(MapErrorReply, TextRepliesAreCutAtCharactersNotBytes) {
  std::string body;
  for (int i = 0; i < 600; ++i) body += "é";
  const AppError e = map_error_reply(502, EsReply::parse(body), std::nullopt);
  EXPECT_EQ(e.message.size(), 1000u);
}

// A refusal that quotes the request back (a proxy's 401 page, a realm's
// reason) holds the Authorization header: neither the header's value nor
// the stretch of it that only the password decides may come through, for
// every alignment of the password in base64 of "user:password".
TEST(MapErrorReply, AnEchoedAuthorizationHeaderKeepsNoPartOfThePassword) {
  const std::string password = "pw-Zq81!x";
  // "{}" stands for the header's value.
  const std::string bodies[] = {
      "401 Authorization Required. Request: GET / HTTP/1.1 Authorization: Basic {}",
      R"({"error":{"type":"security_exception","reason":"unable to authenticate with header [Authorization=Basic {}]"}})",
      R"({"message":"Unauthorized for {\"authorization\": [\"Basic {}\"]}"})",
      "rejected {} for realm default",
  };
  for (const std::string user : {"a", "ab", "abc", "elastic"}) {
    const std::optional<std::string> header = authorization_header(user, password);
    ASSERT_TRUE(header.has_value());
    const std::string encoded = header->substr(6);
    const std::size_t first = ((user.size() + 1) * 8 + 5) / 6;
    const std::string own = encoded.substr(first, ((user.size() + 1 + password.size()) * 8) / 6 - first);
    for (const std::string& pattern : bodies) {
      SCOPED_TRACE(user + ": " + pattern);
      std::string body = pattern;
      body.replace(body.find("{}"), 2, encoded);
      const AppError error = map_error_reply(401, EsReply::parse(body), password);
      EXPECT_EQ(error.message.find(encoded), std::string::npos) << error.message;
      EXPECT_EQ(error.message.find(own), std::string::npos) << error.message;
      EXPECT_EQ(error.kind, ErrorKind::auth);
    }
  }
}

// Every echo of a credential is masked whole: the header's value in any
// spelling of the header and the scheme, the base64 of user:password or of
// the API key's id:key with or without padding and in either alphabet, the
// decoded key, a bearer token; the words around it stay.
// Each byte of `text` as a page's hexadecimal character reference.
std::string hex_references(std::string_view text) {
  std::string out;
  for (const char c : text) out += fmt::format("&#x{:x};", static_cast<unsigned char>(c));
  return out;
}

TEST(MapErrorReply, EchoedCredentialsAreMaskedWholeInEverySpelling) {
  const std::string password = "pw-Zq81!x";
  const std::string basic = "ZWxhc3RpYzpwdy1acTgxIXg=";  // elastic:pw-Zq81!x
  const std::string slashed = "Qz9+/w?>~k";
  const std::string slashed_basic = "ZWxhc3RpYzpRejkrL3c/Pn5r";  // elastic:Qz9+/w?>~k
  const std::string api_key = "VnVhQ2ZHY0JDZGJrUW0tZTVhT3g6dWkybHAyYXhUTm1zeWFrdzl0dk5udw==";
  const std::string api_id = "VuaCfGcBCdbkQm-e5aOx";
  const std::string api_secret = "ui2lp2axTNmsyakw9tvNnw";
  const struct {
    const char* name;
    std::string body;
    std::optional<std::string> saved;
    std::string message;
  } cases[] = {
      {"lower-case header and scheme", "rejected: authorization: basic " + basic, password,
       "rejected: authorization: basic ***"},
      {"upper-case header", "AUTHORIZATION: BASIC " + basic + " refused", password, "AUTHORIZATION: BASIC *** refused"},
      {"the token alone", "rejected " + basic + " for realm default", password, "rejected *** for realm default"},
      {"without padding", "rejected " + basic.substr(0, basic.size() - 1) + " for realm default", password,
       "rejected *** for realm default"},
      {"a slash inside the token", "bad credentials " + slashed_basic + ".", slashed, "bad credentials ***."},
      {"the URL alphabet", "bad credentials ZWxhc3RpYzpRejkrL3c_Pn5r.", slashed, "bad credentials ***."},
      {"percent-encoded in a link", "see https://proxy.local/auth?basic=ZWxhc3RpYzpRejkrL3c%2FPn5r&next=/ (401)", slashed,
       "see https://proxy.local/auth?basic=***&next=/ (401)"},
      {"the header of a gateway's environment", "HTTP_AUTHORIZATION=Basic " + basic, password,
       "HTTP_AUTHORIZATION=Basic ***"},
      {"a proxy's header", "Proxy-Authorization: Basic " + basic, password, "Proxy-Authorization: Basic ***"},
      {"escaped JSON in a text page", R"(request {\"authorization\":\"Basic )" + basic + R"(\"} refused)", password,
       R"(request {\"authorization\":\"Basic ***\"} refused)"},
      {"a JSON reason", R"({"error":{"type":"security_exception","reason":"unable to authenticate with header [authorization=basic )" +
                            basic + R"(]"}})",
       password, "unable to authenticate with header [authorization=basic ***]"},
      {"the saved API key", "ApiKey " + api_key + " is invalid", api_key, "ApiKey *** is invalid"},
      {"the API key without padding, lower-case scheme", "apikey " + api_key.substr(0, api_key.size() - 2) + " is invalid",
       api_key, "apikey *** is invalid"},
      {"the API key decoded", "credentials [" + api_id + ":" + api_secret + "] rejected", api_key,
       "credentials [***] rejected"},
      {"the key of the API key, its id kept", "api key [" + api_id + "] with secret " + api_secret + " expired", api_key,
       "api key [" + api_id + "] with secret *** expired"},
      {"a bearer token with base64 signs", "bearer dGhpcy1pcy+hL3Rva2VuPT0= was refused", std::nullopt,
       "bearer *** was refused"},
      {"a bearer header", "Authorization: Bearer abc.def-ghi_jkl+mno/pqr== expired", std::nullopt,
       "Authorization: Bearer *** expired"},
      {"an unknown Basic header", "header authorization: basic dTpwYXNzd29yZDE=", std::nullopt,
       "header authorization: basic ***"},
      {"an unknown Basic token", "the credentials Basic b3BzOmh1bnRlcjIy were refused", std::nullopt,
       "the credentials Basic *** were refused"},
      {"the password in a page's entities", "<p>Bad password Zq&quot;&lt;pw&gt;&amp;1 for elastic</p>",
       std::string("Zq\"<pw>&1"), "<p>Bad password *** for elastic</p>"},
      {"the password escaped in JSON text", R"(login {"note": "Zq\"w\\1x"} refused)", std::string("Zq\"w\\1x"),
       R"(login {"note": "***"} refused)"},
      // A gateway's page or reason that escapes what it quotes.
      {"the header as a page's character references",
       "<pre>hdr=&#x42;&#x61;&#x73;&#x69;&#x63;&#x20;" + hex_references(basic) + "</pre>", password,
       "<pre>hdr=&#x42;&#x61;&#x73;&#x69;&#x63;&#x20;***</pre>"},
      {"the password with every character escaped",
       R"({"error":{"reason":"unable to authenticate: \\u0070\\u0077\\u002d\\u005a\\u0071\\u0038\\u0031\\u0021\\u0078"}})",
       password, "unable to authenticate: ***"},
      {"a password outside ASCII escaped in the reason", R"({"error":{"reason":"bad password [Es!67c:\\u00f6+9]"}})",
       std::string("Es!67c:\xC3\xB6+9"), "bad password [***]"},
      // Words that carry no secret stay.
      {"a challenge", R"(WWW-Authenticate: Basic realm="security" charset="UTF-8")", password,
       R"(WWW-Authenticate: Basic realm="security" charset="UTF-8")"},
      {"prose about the schemes", "the ApiKey scheme is disabled; Basic authentication failed", api_key,
       "the ApiKey scheme is disabled; Basic authentication failed"},
      {"a refused user", "unable to authenticate user [elastic] for REST request [/_security/_authenticate]", password,
       "unable to authenticate user [elastic] for REST request [/_security/_authenticate]"},
      {"a denial", "authorization: denied for action [indices:data/read/search]", password,
       "authorization: denied for action [indices:data/read/search]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const AppError error = map_error_reply(401, EsReply::parse(c.body), c.saved);
    EXPECT_EQ(error.message, c.message);
    EXPECT_EQ(error.kind, ErrorKind::auth);
  }
}

// Generated echoes: no stretch of six characters of the credential as the
// reply holds it comes through. A fixed sample in every run;
// CV_CREDENTIAL_ORACLE_CASES asks for more.
TEST(CredentialOracle, NoEchoedRequestCredentialGetsThroughAnErrorReply) {
  std::size_t count = 2000;
  if (const char* more = std::getenv("CV_CREDENTIAL_ORACLE_CASES")) count = std::strtoull(more, nullptr, 10);
  std::size_t leaks = 0;
  for (const testing::HeaderEcho& c : testing::header_echo_cases(20261231, count)) {
    const AppError error = map_error_reply(401, EsReply::parse(c.body), c.saved);
    for (std::size_t at = 0; at + 6 <= c.token.size(); ++at) {
      if (error.message.find(c.token.substr(at, 6)) == std::string::npos) continue;
      if (++leaks <= 20) ADD_FAILURE() << c.name << "\n  " << c.body << "\n  " << error.message;
      break;
    }
  }
  EXPECT_EQ(leaks, 0u);
}

// A realm's reason that quotes the password in a dump tool's layout, with
// its characters apart or composed otherwise, or the Basic token joined:
// the message shows none of it.
TEST(MapErrorReply, ThePasswordInADumpsLayoutOrSpeltApartIsMasked) {
  const std::string password = "Es!67g:pW/\xC3\xB6+9";
  const struct {
    const char* name;
    std::string reason;  // as JSON holds it
    std::string message;
  } cases[] = {
      {"od -x", "rejected: 7345 3621 6737 703a 2f57 b6c3 392b", "rejected: ***"},
      {"hexdump -C", "rejected: 00000000  45 73 21 36 37 67 3a 70  57 2f c3 b6 2b 39  |Es!67g:pW/..+9|",
       "rejected: 00000000  ***"},
      {"od -c", "rejected: 0000000   E   s   !   6   7   g   :   p   W   / 303 266   +   9", "rejected: 0000000   ***"},
      {"spaced", "rejected: E s ! 6 7 g : p W / \\u00f6 + 9", "rejected: ***"},
      {"decomposed", "rejected: Es!67g:pW/o\\u0308+9", "rejected: ***"},
      {"zero-width spaces", "rejected: E\\u200bs\\u200b!\\u200b6\\u200b7\\u200bg\\u200b:\\u200bp\\u200bW\\u200b/\\u200b"
                            "\\u00f6\\u200b+\\u200b9", "rejected: ***"},
      {"the Basic token joined by dashes", "rejected: ZWxh-c3Rp-YzpF-cyE2-N2c6-cFcv-w7Yr-OQ==", "rejected: ***"},
      {"the Basic token wrapped every six", "rejected: ZWxhc3\\r\\nRpYzpF\\r\\ncyE2N2\\r\\nc6cFcv\\r\\nw7YrOQ\\r\\n==",
       "rejected: ***"},
      {"Java's signed bytes", "rejected: [69, 115, 33, 54, 55, 103, 58, 112, 87, 47, -61, -74, 43, 57]",
       "rejected: [***]"},
      {"other bytes stay", "rejected: 6568 6c6c 206f; a b c d e f", "rejected: 6568 6c6c 206f; a b c d e f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = R"({"error":{"type":"security_exception","reason":")" + c.reason + "\"}}";
    const AppError error = map_error_reply(401, EsReply::parse(body), password);
    EXPECT_EQ(error.message, c.message);
    EXPECT_EQ(error.kind, ErrorKind::auth);
  }
}

// Generated: the saved password in every dump layout and rare encoding of
// the oracle, quoted by a realm's reason; the same forms of other bytes stay.
TEST(CredentialOracle, NoSavedPasswordGetsThroughAnErrorReplyInADumpOrARareEncoding) {
  const auto cases = testing::encoded_echo_cases(20270103, testing::oracle_cases(400));
  const auto leaks = testing::encoded_echo_leaks(cases, [](const testing::EncodedEcho& c) {
    std::string body = R"({"error":{"type":"security_exception","reason":)";
    json::append_quoted(body, c.body);
    body += "}}";
    return map_error_reply(401, EsReply::parse(body), c.secret).message;
  });
  EXPECT_TRUE(leaks.empty()) << testing::leak_report(leaks);
}

TEST(MapErrorReply, TheSavedSecretIsMaskedFromThreeCharacters) {
  const std::string body = R"({"error":{"type":"t","reason":"key s3cret-key and ab refused"}})";
  EXPECT_EQ(map_error_reply(401, EsReply::parse(body), std::string("s3cret-key")).message,
            "key *** and ab refused");
  EXPECT_EQ(map_error_reply(401, EsReply::parse(body), std::string("ab")).message,
            "key s3cret-key and ab refused");
}

TEST(MapTransportError, TimeOutsConnectFailuresAndTls) {
  struct Case {
    const char* name;
    http::Failure failure;
    std::uint32_t timeout_secs;
    ErrorKind kind;
    std::string message;
    std::string action;
    std::uint32_t stall_secs = 0;
    // How long the request ran, when known.
    std::optional<std::chrono::milliseconds> waited = std::nullopt;
  };
  const std::string reach = "Check the host, port and that the server is reachable.";
  const std::string health = "Check the cluster's health, then try again.";
  const Case cases[] = {
      {"request limit", {http::FailureKind::timeout, "Operation timed out after 2000 ms", true, std::nullopt}, 2,
       ErrorKind::timeout, "The request ran longer than 2 s; the wait for the cluster's answer was stopped.",
       "Narrow the query or raise the statement timeout in Settings."},
      {"connect with no request limit", {http::FailureKind::timeout, "Connection timed out after 5000 ms", false, std::nullopt}, 0,
       ErrorKind::timeout, "Could not connect within 7 s.", reach},
      {"connect with a request limit", {http::FailureKind::timeout, "Connection timed out after 5000 ms", false, std::nullopt}, 30,
       ErrorKind::timeout, "Could not connect within 7 s.", reach},
      {"refused", {http::FailureKind::transport, "Failed to connect to 127.0.0.1 port 1: Connection refused", false, std::nullopt}, 0,
       ErrorKind::network, "Failed to connect to 127.0.0.1 port 1: Connection refused", reach},
      {"certificate", {http::FailureKind::transport, "SSL certificate problem: self-signed certificate", false, std::nullopt}, 0,
       ErrorKind::tls, "SSL certificate problem: self-signed certificate", reach},
      {"secret in the words", {http::FailureKind::transport, "bad header ApiKey s3cret-key", false, std::nullopt}, 0,
       ErrorKind::network, "bad header ApiKey ***", reach},
      {"silent cluster",
       {http::FailureKind::timeout, "Operation too slow. Less than 1 bytes/sec transferred the last 120 seconds", true,
        std::nullopt},
       0, ErrorKind::timeout, "The cluster sent nothing for 120 s.", "Check the cluster's health, then try again.", 120},
      {"a reply dripped before its headers were whole",
       {http::FailureKind::timeout, "The server sent nothing for 8 s.", false, std::nullopt},
       0, ErrorKind::timeout, "The cluster's reply did not complete within 8 s.", health, 8},
      {"a body that went silent", {http::FailureKind::timeout, "The server sent nothing for 8 s.", true, std::nullopt},
       0, ErrorKind::timeout, "The cluster sent nothing for 8 s.", health, 8},
      {"request limit before the stall limit", {http::FailureKind::timeout, "Operation timed out after 2000 ms", true, std::nullopt},
       2, ErrorKind::timeout, "The request ran longer than 2 s; the wait for the cluster's answer was stopped.",
       "Narrow the query or raise the statement timeout in Settings.", 120},
      {"request limit, the time known",
       {http::FailureKind::timeout, "Operation timed out after 6001 milliseconds with 0 bytes received", false,
        std::nullopt},
       6, ErrorKind::timeout, "The request ran longer than 6 s; the wait for the cluster's answer was stopped.",
       "Narrow the query or raise the statement timeout in Settings.", 0, std::chrono::milliseconds(6004)},
      // The connection was open: nothing was being connected.
      {"no request limit, on an open connection",
       {http::FailureKind::timeout, "Operation timed out after 8000 milliseconds with 0 bytes received", false,
        std::nullopt},
       0, ErrorKind::timeout, "The request timed out after 8 s.", health, 0, std::chrono::milliseconds(8003)},
      {"a shorter bound than the request's own",
       {http::FailureKind::timeout, "Operation timed out after 5000 milliseconds with 0 bytes received", false,
        std::nullopt},
       6, ErrorKind::timeout, "The request timed out after 5 s.", health, 0, std::chrono::milliseconds(5002)},
      {"connect in libcurl's other words",
       {http::FailureKind::timeout, "Failed to connect to 10.0.0.9 port 9200 after 5001 ms: Timeout was reached",
        false, std::nullopt},
       6, ErrorKind::timeout, "Could not connect within 7 s.", reach, 0, std::chrono::milliseconds(5003)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AppError e =
        map_transport_error(c.failure, c.timeout_secs, 7, std::string("s3cret-key"), c.stall_secs, c.waited);
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.action, c.action);
  }
}

TEST(MapTransportError, AReplyPastTheCapAsksForLess) {
  const AppError e =
      map_transport_error({http::FailureKind::too_large, "the reply is too large", true, std::nullopt}, 0, 5, std::nullopt);
  EXPECT_EQ(e.kind, ErrorKind::invalid_input);
  EXPECT_EQ(e.message, "The reply is larger than 256 MB. Ask for fewer documents or fields (size, _source).");
}

TEST(CancelledError, SaysWhenNothingWasStoppedOnTheCluster) {
  EXPECT_EQ(cancelled_error(true).message, "The request was cancelled.");
  EXPECT_FALSE(cancelled_error(true).detail);
  EXPECT_EQ(cancelled_error(false).message, "The request was cancelled here; the cluster may still be running it.");
  EXPECT_EQ(cancelled_error(false).detail,
            "The cluster may still finish this request; check before sending it again.");
  EXPECT_EQ(cancelled_error(false).kind, ErrorKind::cancelled);
}

TEST(EncodePathSegment, KeepsPatternsAndListsEncodesTheRest) {
  const std::pair<std::string, std::string> cases[] = {
      {"logs-2024.01,metrics-*", "logs-2024.01,metrics-*"},
      {"my index", "my%20index"},
      {"a/b", "a%2Fb"},
      {"node:12", "node%3A12"},
      {"é", "%C3%A9"},
      {"~x?y#", "%7Ex%3Fy%23"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(encode_path_segment(in), out) << in;
}

TEST(AuthorizationHeader, BasicForAUserApiKeyForABlankOneNoneWithoutSecret) {
  EXPECT_EQ(authorization_header("elastic", std::nullopt), "Basic ZWxhc3RpYzo=");
  EXPECT_EQ(authorization_header(" elastic ", std::string("changeme")), "Basic ZWxhc3RpYzpjaGFuZ2VtZQ==");
  EXPECT_EQ(authorization_header("u", std::string("ab")), "Basic dTphYg==");
  EXPECT_EQ(authorization_header("   ", std::string("VnVhQ2ZHY0JDZGJrUW0tZTVhT3g6dWkybHAyYXhUTm1zeWFrdzl0dk5udw==")),
            "ApiKey VnVhQ2ZHY0JDZGJrUW0tZTVhT3g6dWkybHAyYXhUTm1zeWFrdzl0dk5udw==");
  EXPECT_EQ(authorization_header("", std::string("")), std::nullopt);
  EXPECT_EQ(authorization_header("", std::nullopt), std::nullopt);
}

TEST(IsMethodToken, AcceptsAnyTokenRefusesSeparators) {
  for (const char* ok : {"GET", "HEAD", "PROPFIND", "M-SEARCH", "x~y"}) EXPECT_TRUE(is_method_token(ok)) << ok;
  for (const char* bad : {"", "GE T", "GET\r\n", "(GET)", "G/T"}) EXPECT_FALSE(is_method_token(bad)) << bad;
}

TEST(EsReply, JsonWhenItParsesTextOtherwise) {
  EXPECT_TRUE(EsReply::parse(R"({"a":1})").is_json);
  const EsReply text = EsReply::parse("green open orders");
  EXPECT_FALSE(text.is_json);
  EXPECT_EQ(text.text, "green open orders");
  EXPECT_FALSE(EsReply::parse("").is_json);
  EXPECT_TRUE(EsReply::parse("").json_or_null().is_null());
}

}  // namespace
}  // namespace cv::elasticsearch
