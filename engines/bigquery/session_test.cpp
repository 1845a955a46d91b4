// A BigQuery session against the REST fake: connecting with each source of
// tokens, statements with paging, notices and row counts, the service's
// failures, cancel and the statement timeout, streams, and the catalog.
#include "engines/bigquery/session.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <future>
#include <thread>

#include "core/cell.hpp"
#include "core/json/writer.hpp"
#include "core/tls/tls_testing.hpp"
#include "core/testing/held_save.hpp"
#include "engines/bigquery/definitions.hpp"
#include "engines/bigquery/factory.hpp"
#include "tests/fakes/bigquery_fake.hpp"

namespace cv::bigquery {
namespace {

using namespace std::chrono_literals;
using cv::testing::BigQueryFake;
using cv::tls_testing::ScratchDir;

// Every service-account key file written here that is meant to parse carries this address, and the
// tests expect it back as the session's user. Both sides read the one constant, so changing it
// cannot make them disagree.
constexpr const char* kEmail = "loader@demo-project.iam.gserviceaccount.com";

// The two halves of one RSA key as PEM text. The private half goes into the key file the session
// signs with, the public half to the fake that checks the signature, so they are only of use as a
// pair.
struct TestKey {
  std::string private_pem;
  std::string public_pem;
};

// BIO_get_mem_data hands back a pointer into the BIO's own buffer and a length, with no
// terminating zero. The text must therefore be copied by length, and while the BIO is still alive.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// The static makes the pair once per process, so each caller gets the same key. SignedInFake
// writes the public half when it is built and key_file() the private half later; a fresh pair per
// call would make the fake refuse every assertion. It also spares the tests the cost of repeated
// 2048-bit key generation.
const TestKey& test_key() {
  static const TestKey made = [] {
    // The key and both BIOs are freed by their own OpenSSL functions when the lambda returns. Only
    // the copied strings outlive it.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), EVP_PKEY_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> priv(BIO_new(BIO_s_mem()), BIO_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> pub(BIO_new(BIO_s_mem()), BIO_free);
    // No cipher and no passphrase are given, so the PEM comes out unencrypted, which is the form a
    // service-account key file holds.
    PEM_write_bio_PrivateKey(priv.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    PEM_write_bio_PUBKEY(pub.get(), key.get());
    return TestKey{bio_text(priv.get()), bio_text(pub.get())};
  }();
  return made;
}

// The result includes its surrounding quotes, so callers splice it in as a complete JSON value.
// PEM text needs this: its line breaks are not allowed raw inside a JSON string.
std::string json_text(std::string_view text) {
  std::string out;
  json::append_quoted(out, text);
  return out;
}

// A fake with bearer checks and its token endpoint on https.
struct SignedInFake {
  // This must stay declared before the fake. Members are built in declaration order, and the
  // fake's arguments are the paths of files written into this directory. Destruction runs the
  // other way, so the fake goes first.
  ScratchDir dir;
  BigQueryFake fake;
  // The argument list is built by a lambda called on the spot, because the files have to be
  // written before the fake can be started with their paths. Options passed by a test are added
  // after the fixed ones.
  SignedInFake(std::vector<std::string> extra = {})
      : fake([&] {
          std::vector<std::string> args{
              "--auth",
              "--token-cert", dir.write("server.pem", cv::tls_testing::pki().server_cert),
              "--token-key", dir.write("server.key", cv::tls_testing::pki().server_key),
              "--public-key", dir.write("public.pem", test_key().public_pem)};
          args.insert(args.end(), extra.begin(), extra.end());
          return args;
        }()) {}

  // Writes a complete service-account file whose token_uri is the running fake's https address.
  // The extra text is placed right before the closing brace, so it has to start with a comma and
  // hold whole members. Each call writes key.json again under the same name.
  std::string key_file(std::string_view extra = "") {
    return dir.write("key.json", "{\"type\":\"service_account\",\"client_email\":\"" +
                                     std::string(kEmail) + "\",\"private_key_id\":\"k1\"," +
                                     "\"private_key\":" + json_text(test_key().private_pem) +
                                     ",\"token_uri\":\"" + fake.token_uri() + "\"" +
                                     std::string(extra) + "}");
  }
  // Adds just the key file to the fake's own settings. The API address therefore stays plain http
  // and only the token exchange uses https. Tests that need other credentials start from
  // fake.config() and set key_file themselves.
  ConnConfig config() {
    ConnConfig c = fake.config();
    c.properties["key_file"] = key_file();
    return c;
  }
};

// Hands the test CA to the session in memory. A verifying client needs this, or the CA file of the
// connection, to accept the fake's token endpoint, whose certificate comes from the test PKI.
SessionOptions trusting_test_ca() { return SessionOptions{cv::tls_testing::pki().ca_cert}; }

// Reports a failed open as a test failure and returns null, so a caller checks the pointer before
// using it. ADD_FAILURE is used because gtest's ASSERT macros return without a value and cannot
// stand in a function that returns one. Tests that expect a refusal call BigQuerySession::open
// directly to get at the error.
std::shared_ptr<BigQuerySession> open_session(const ConnConfig& config,
                                              const SessionOptions& options = {}) {
  auto session = BigQuerySession::open(ConnectRequest{config, std::nullopt, std::nullopt}, options);
  if (!session) ADD_FAILURE() << session.error().message;
  return session ? *session : nullptr;
}

// A cell without display text becomes a visible marker, so that an expected list can tell it from
// a cell holding an empty string.
std::string text_of(const Cell& cell) { return cell_display_text(cell).value_or("<null>"); }

// Reads one column by position from every row, in row order. The checked at() makes a row that is
// too short throw rather than read past its end.
std::vector<std::string> column_of(const std::vector<CellRow>& rows, std::size_t i) {
  std::vector<std::string> out;
  for (const CellRow& row : rows) out.push_back(text_of(row.at(i)));
  return out;
}

// The method must match exactly, the path only in part. A POST count for /jobs therefore also
// takes in /jobs/ID/cancel, so a test that cancels has to ask for the longer path. Both fields are
// read without a null check, as the records of the fake are taken to have them.
std::size_t count_calls(const std::vector<json::Value>& calls, std::string_view method,
                        std::string_view path_part) {
  std::size_t n = 0;
  for (const json::Value& c : calls) {
    if (c.find("method")->as_string() == method &&
        c.find("path")->as_string().find(path_part) != std::string::npos)
      ++n;
  }
  return n;
}

// The fake records the query string as a list of name and value pairs rather than as an object.
// The first pair with the name wins, and a parameter that was not sent gives a marker text that no
// test expects as a value.
std::string query_value(const json::Value& call, std::string_view name) {
  for (const json::Value& pair : call.find("query")->as_array()) {
    if (pair.as_array()[0].as_string() == name) return pair.as_array()[1].as_string();
  }
  return "<none>";
}

// Gives every test a fresh fake and an open anonymous session on it. Opening already sent one
// request, the probe, which stays in the record until reset(): a test either counts it, as in
// index 0 of the calls, or resets first.
class BigQueryEmulator : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = open_session(fake_.config());
    // A fatal failure in SetUp makes gtest skip the test body, so the tests can use the session
    // without checking it again.
    ASSERT_TRUE(session_);
  }
  // Declared before the session so that it is destroyed after it: the session never outlives the
  // service it is connected to.
  BigQueryFake fake_;
  std::shared_ptr<BigQuerySession> session_;
};

// ---- connecting -----------------------------------------------------------------

TEST(BigQueryConnect, AnEmulatorEndpointOpensAnAnonymousSessionWithoutTls) {
  BigQueryFake fake;
  ConnConfig config = fake.config();
  // The setting has blanks around it and a slash at its end. The path expected below has no
  // doubled slash, which shows that both are removed before paths are added; the project name is
  // trimmed in the same way.
  config.properties["endpoint"] = " " + fake.endpoint() + "/ ";
  config.database = " demo-project ";
  BigQueryFactory factory;
  auto info = factory.test_connection(ConnectRequest{config, std::nullopt, std::nullopt});
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ(info->version, "BigQuery (REST API v2)");
  EXPECT_EQ(info->database, "demo-project");
  EXPECT_EQ(info->user, "");
  EXPECT_FALSE(info->tls);
  const auto calls = fake.calls("api");
  // The whole connection test is one request: a listing of the project's datasets limited to one
  // entry. That proves the address, the project and the access without creating a job.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].find("path")->as_string(), "/bigquery/v2/projects/demo-project/datasets");
  EXPECT_EQ(query_value(calls[0], "maxResults"), "1");
  // An emulator session without credentials sends no Authorization header at all, not an empty
  // one.
  EXPECT_TRUE(calls[0].find("authorization")->is_null());
  EXPECT_EQ(calls[0].find("user_agent")->as_string(), "Corvalith/0.3.2");

  // A project the fake does not hold. The reason word of the service becomes the error's code,
  // while the kind and the advice are worded for the user.
  config.database = "no-such-project";
  auto missing = factory.test_connection(ConnectRequest{config, std::nullopt, std::nullopt});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::not_found);
  EXPECT_EQ(missing.error().code, "notFound");
  EXPECT_EQ(missing.error().action,
            "Check the project, dataset and table names; table names are case-sensitive.");
}

// Covers the exchange from key file to bearer token under two TLS modes. The fake verifies the
// signature with the public half of test_key(), so a session that opens proves the assertion was
// signed with the right key.
TEST(BigQueryConnect, AServiceAccountTradesASignedAssertionForTheBearerToken) {
  SignedInFake f;
  // verify_full needs the test CA to accept the endpoint. require is given empty options and must
  // still connect, because it encrypts without checking who issued the certificate.
  for (SslMode mode : {SslMode::verify_full, SslMode::require}) {
    // Clears the calls recorded in the previous round, so each mode is held to exactly one token
    // request and one API request of its own.
    f.fake.reset();
    ConnConfig config = f.config();
    config.ssl_mode = mode;
    auto session = open_session(config, mode == SslMode::verify_full ? trusting_test_ca()
                                                                      : SessionOptions{});
    ASSERT_TRUE(session);
    EXPECT_EQ(session->server_info().user, kEmail);
    EXPECT_FALSE(session->server_info().tls);  // the API itself is the http emulator
    const auto tokens = f.fake.calls("token");
    ASSERT_EQ(tokens.size(), 1u);
    const json::Value& form = *tokens[0].find("form");
    EXPECT_EQ(form.find("grant_type")->as_string(), "urn:ietf:params:oauth:grant-type:jwt-bearer");
    // The request for a token carries its proof in the form, so there is no bearer header yet. The
    // header first appears on the API call checked below.
    EXPECT_TRUE(tokens[0].find("authorization")->is_null());
    const auto api = f.fake.calls("api");
    ASSERT_EQ(api.size(), 1u);
    EXPECT_TRUE(api[0].find("authorization")->as_string().starts_with("Bearer tok-"));
  }
  // Without the test CA a verifying client refuses the token endpoint, and says why.
  auto refused = BigQuerySession::open(ConnectRequest{f.config(), std::nullopt, std::nullopt});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::tls);
  EXPECT_TRUE(refused.error().message.starts_with("The certificate of the Google token endpoint is not trusted"))
      << refused.error().message;
}

// The connection's CA certificate is trusted beside the system's roots, for
// every request of the session; another CA's, or none, is not.
TEST(BigQueryConnect, TheConnectionsCaCertificateIsTrusted) {
  SignedInFake f;
  ScratchDir certs;
  // A case without a refusal must open, and its kind is then not looked at; the tls value in that
  // row only fills the field. Refusals are compared by their start, since what follows depends on
  // the cause.
  struct Case {
    const char* name;
    std::optional<std::string> ca_file;
    std::optional<std::string> refusal;  // the start of the message; none when it opens
    ErrorKind kind;
  } cases[] = {
      {"the test CA", certs.write("ca.pem", cv::tls_testing::pki().ca_cert), std::nullopt, ErrorKind::tls},
      {"another CA", certs.write("other.pem", cv::tls_testing::pki().self_signed_cert),
       "The certificate of the Google token endpoint is not trusted", ErrorKind::tls},
      {"no CA", std::nullopt, "The certificate of the Google token endpoint is not trusted", ErrorKind::tls},
      {"a CA file that is gone", certs.path() + "/missing.pem", "Could not read the CA file: ", ErrorKind::tls},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    f.fake.reset();
    ConnConfig config = f.config();
    config.tls_files.ca_file = c.ca_file;
    // Goes through the factory, with no SessionOptions, so the CA file of the connection is the
    // only thing that can make the fake's certificate trusted.
    auto opened = BigQueryFactory().test_connection(ConnectRequest{config, std::nullopt, std::nullopt});
    if (!c.refusal) {
      ASSERT_TRUE(opened) << opened.error().message;
      EXPECT_EQ(opened->user, kEmail);
      EXPECT_EQ(f.fake.calls("token").size(), 1u);
      continue;
    }
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, c.kind);
    EXPECT_TRUE(opened.error().message.starts_with(*c.refusal)) << opened.error().message;
  }
}

// A server without TLS at an https address: BigQuery's SSL mode cannot turn
// TLS off, so the advice names the address the user can change instead.
TEST(BigQueryConnect, AnHttpsAddressOfAServerWithoutTlsNamesTheAddressToChange) {
  SignedInFake f;
  // The API port of the fake speaks plain http. Putting https in front of it gives a server that
  // answers a TLS handshake with something that is not TLS.
  const std::string plain = "https://127.0.0.1:" + std::to_string(f.fake.port());
  ConnConfig token_config = f.config();
  // Writes the key file by hand because key_file() would insert the fake's real token address.
  // Everything else in it is valid, so the failure can only come from dialling token_uri.
  token_config.properties["key_file"] = f.dir.write(
      "plain-token.json", "{\"type\":\"service_account\",\"client_email\":\"" + std::string(kEmail) +
                              "\",\"private_key\":" + json_text(test_key().private_pem) +
                              ",\"token_uri\":\"" + plain + "/token\"}");
  // Has no key file, so no token is fetched and the API endpoint is the first address dialled.
  // That separates this case from the token endpoint's.
  ConnConfig endpoint_config = f.fake.config();
  endpoint_config.properties["endpoint"] = plain;
  struct Case {
    const char* name;
    ConnConfig config;
    const char* lead;
    const char* action;
  } cases[] = {
      {"token endpoint", token_config, "The Google token endpoint does not use TLS: ",
       "Check the token_uri in the key file: it must be the HTTPS address of the token endpoint."},
      {"api endpoint", endpoint_config, "The BigQuery endpoint does not use TLS: ",
       "Check the endpoint setting: a server without TLS, such as a local emulator, takes an http:// address."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The outcome is the same in all three modes, even in disable: the https scheme of the address
    // decides that TLS is used. An advice to change the SSL mode would therefore not help the
    // user.
    for (const SslMode mode : {SslMode::disable, SslMode::require, SslMode::verify_full}) {
      ConnConfig config = c.config;
      config.ssl_mode = mode;
      auto opened = BigQueryFactory().test_connection(ConnectRequest{config, std::nullopt, std::nullopt});
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().kind, ErrorKind::tls);
      EXPECT_TRUE(opened.error().message.starts_with(c.lead)) << opened.error().message;
      EXPECT_EQ(opened.error().action, c.action);
    }
  }
}

// A loopback port that takes connections (the kernel completes them in the
// backlog) and never answers, or, not listening, one that refuses them.
class SilentPort {
 public:
  // The port in the zeroed address is 0, which asks the kernel for a free one; getsockname then
  // reads back which it was. This avoids fixed port numbers that could clash with another program
  // or a parallel test.
  explicit SilentPort(bool listening) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The three calls run in this order and stop at the first failure. listen is skipped for a
    // port that should refuse, and getsockname must come after bind, which is when the port number
    // is assigned.
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        (listening && ::listen(fd_, 16) != 0) ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      // gtest's ASSERT macros cannot be used in a constructor, so the failure is recorded and
      // construction goes on.
      ADD_FAILURE() << "no loopback port";
    }
    port_ = ntohs(address.sin_port);
    // Closing after the number was read leaves a port that nobody listens on, so a connection to
    // it is refused. The exchange leaves -1 behind, which keeps the destructor from closing a
    // descriptor number that may by then belong to something else.
    if (!listening) ::close(std::exchange(fd_, -1));
  }
  // The object owns its descriptor; a copy would close the same number a second time.
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;
  ~SilentPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

// A token endpoint that does not answer is named, host and port, whether it
// took the connection and stayed silent until the connect time-out or
// refused it: the BigQuery endpoint was never dialled.
TEST(BigQueryConnect, ATokenEndpointThatDoesNotAnswerIsNamed) {
  SignedInFake f;
  struct Case {
    const char* name;
    bool listening;
    ErrorKind kind;
    const char* message;  // {} is 127.0.0.1:port
  };
  const Case cases[] = {
      {"silent", true, ErrorKind::timeout,
       "Timed out connecting to the Google token endpoint at {}."},
      {"closed", false, ErrorKind::network,
       "The Google token endpoint at {} could not be reached."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one round of the loop. The listening socket has to stay open during the connection
    // attempt, or the silent case would turn into the refused one.
    SilentPort token_port(c.listening);
    const std::string address = fmt::format("127.0.0.1:{}", token_port.port());
    ConnConfig config = f.config();
    // The silent case waits this out in full, so one second keeps the test short. The bound of
    // four seconds below leaves room for a busy machine and still shows that this setting, not a
    // longer default, ended the wait.
    config.connect_timeout_secs = 1;
    config.properties["key_file"] =
        f.dir.write("silent-token.json",
                    "{\"type\":\"service_account\",\"client_email\":\"" + std::string(kEmail) +
                        "\",\"private_key\":" + json_text(test_key().private_pem) +
                        ",\"token_uri\":\"https://" + address + "/token\"}");
    const auto start = std::chrono::steady_clock::now();
    auto opened =
        BigQueryFactory().test_connection(ConnectRequest{config, std::nullopt, std::nullopt});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, c.kind);
    EXPECT_EQ(opened.error().message, fmt::format(fmt::runtime(c.message), address));
    EXPECT_LT(took, 4s);
    EXPECT_EQ(f.fake.calls("api").size(), 0u);
  }
}

// The description sent by the token endpoint is preferred over its bare error word, which is used
// when there is no description. A body that is not usable JSON, or a lifetime that is negative or
// not a whole number, makes the answer unreadable instead of yielding a token.
TEST(BigQueryConnect, TokenEndpointFailuresKeepTheirWords) {
  SignedInFake f;
  struct Case {
    std::string answer;
    std::string message;
  };
  const Case cases[] = {
      {R"({"error":"invalid_grant","error_description":"Account disabled.","status":400})",
       "Google refused the credentials: Account disabled."},
      {R"({"error":"invalid_client","status":401})", "Google refused the credentials: invalid_client"},
      {R"({"raw":"<html>Service Unavailable</html>","status":503})",
       "The Google token endpoint sent an unreadable answer."},
      {R"({"expires_in_raw":"-5"})", "The Google token endpoint sent an unreadable answer."},
      {R"({"expires_in_raw":"12.5"})", "The Google token endpoint sent an unreadable answer."},
  };
  for (const Case& c : cases) {
    // Scripted answers are a JSON list; a list of one replaces the next reply of the token
    // endpoint.
    f.fake.token_answers("[" + c.answer + "]");
    auto session =
        BigQuerySession::open(ConnectRequest{f.config(), std::nullopt, std::nullopt}, trusting_test_ca());
    ASSERT_FALSE(session) << c.answer;
    // All of these count as failed sign-ins, including the 503 with an HTML body: to the user, no
    // token was obtained.
    EXPECT_EQ(session.error().kind, ErrorKind::auth) << c.answer;
    EXPECT_EQ(session.error().message, c.message);
  }
  // A wrong key signs an assertion the endpoint refuses.
  ScratchDir other;
  // A second key pair, unrelated to test_key(). The file is well formed and names the right
  // account, but the public half held by the fake does not match, so the refusal comes from the
  // service and not from reading the file.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), EVP_PKEY_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  ConnConfig config = f.fake.config();
  config.properties["key_file"] = other.write(
      "key.json", "{\"type\":\"service_account\",\"client_email\":\"" + std::string(kEmail) +
                      "\",\"private_key\":" + json_text(bio_text(bio.get())) + ",\"token_uri\":\"" +
                      f.fake.token_uri() + "\"}");
  auto wrong = BigQuerySession::open(ConnectRequest{config, std::nullopt, std::nullopt}, trusting_test_ca());
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "Google refused the credentials: Invalid JWT Signature.");
  EXPECT_EQ(wrong.error().action, "Check that the key is active and the account may use BigQuery.");
}

// The token endpoint's refusal may quote the form it was sent: none of the
// form's secrets reaches the error.
TEST(BigQueryConnect, ATokenRefusalShowsNoSecretOfTheForm) {
  SignedInFake f;
  ConnConfig config = f.fake.config();
  config.properties["key_file"] = f.dir.write(
      "user.json", R"({"type":"authorized_user","client_id":"cv-client","client_secret":"cs-Secret-Q7",)"
                   R"("refresh_token":"rt-Secret-Q7","token_uri":")" + f.fake.token_uri() + "\"}");
  // The scripted description repeats both the refresh token and the client secret. The expected
  // message has each of them replaced by three asterisks and keeps the client id, so the user can
  // still see which credentials were refused.
  f.fake.token_answers(R"([{"error":"invalid_grant","error_description":)"
                       R"("refresh_token rt-Secret-Q7 of cv-client (secret cs-Secret-Q7) is revoked","status":400}])");
  auto session = BigQuerySession::open(ConnectRequest{config, std::nullopt, std::nullopt}, trusting_test_ca());
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().message,
            "Google refused the credentials: refresh_token *** of cv-client (secret ***) is revoked");
}

TEST(BigQueryConnect, KeyFilesThatCannotBeRead) {
  BigQueryFake fake;
  ScratchDir dir;
  // A folder with the name of a key file. Opening it has to give its own message, not a read error
  // or an empty file.
  std::filesystem::create_directory(dir.path() + "/folder.json");
  // The cases fail at successive stages of reading: finding the file, telling a file from a
  // folder, decoding UTF-8, parsing JSON and checking the fields. A byte order mark is valid
  // UTF-8, so that file passes the decoding stage and is refused as JSON. The last file has every
  // field but an http token_uri, which would send the secrets unencrypted.
  struct Case {
    std::string path;
    std::string message;
  };
  const Case cases[] = {
      {dir.path() + "/missing.json", "The key file could not be read (not found)."},
      {dir.path() + "/folder.json", "The key file could not be read (it is a folder)."},
      {dir.write("latin1.json", "{\"type\":\"service_account\",\"client_email\":\"\xe9\"}"),
       "The key file could not be read (not UTF-8 text)."},
      {dir.write("bom.json", "\xef\xbb\xbf{\"type\":\"authorized_user\"}"),
       "The key file is not a usable Google credentials file: it is not JSON."},
      {dir.write("http.json",
                 R"({"type":"authorized_user","client_id":"a","client_secret":"b","refresh_token":"c","token_uri":"http://127.0.0.1:1/token"})"),
       "The key file is not a usable Google credentials file: the token_uri is not an HTTPS address."},
  };
  for (const Case& c : cases) {
    ConnConfig config = fake.config();
    config.properties["key_file"] = c.path;
    auto session = BigQuerySession::open(ConnectRequest{config, std::nullopt, std::nullopt});
    ASSERT_FALSE(session) << c.path;
    EXPECT_EQ(session.error().kind, ErrorKind::auth);
    EXPECT_EQ(session.error().message, c.message);
    ASSERT_TRUE(session.error().action);
  }
  // The credentials are read before anything is sent, so a bad key file costs no request.
  EXPECT_TRUE(fake.calls("api").empty());
}

// The other kind of credentials file: it trades a refresh token instead of a signed assertion.
// Such a file names no account, which is why the session reports an empty user.
TEST(BigQueryConnect, AnAuthorizedUserSendsItsRefreshToken) {
  SignedInFake f;
  ConnConfig config = f.fake.config();
  config.properties["key_file"] = f.dir.write(
      "user.json", R"({"type":"authorized_user","client_id":"client-1","client_secret":"secret-1",)"
                   R"("refresh_token":"refresh-1","token_uri":")" + f.fake.token_uri() + "\"}");
  auto session = open_session(config, trusting_test_ca());
  ASSERT_TRUE(session);
  EXPECT_EQ(session->server_info().user, "");
  const auto tokens = f.fake.calls("token");
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0].find("form")->find("grant_type")->as_string(), "refresh_token");
  EXPECT_EQ(tokens[0].find("form")->find("refresh_token")->as_string(), "refresh-1");
}

// A stand-in gcloud first on PATH for the length of a test.
class StandInGcloud {
 public:
  // The script must be executable for the PATH lookup to take it. Its directory is put in front of
  // the old PATH rather than replacing it, because the script bodies themselves call tools such as
  // dirname.
  explicit StandInGcloud(const std::string& body) {
    const std::string path = dir_.write("gcloud", "#!/bin/sh\n" + body + "\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    // The pointer from getenv is copied into a string before setenv is called, since setenv may
    // change or free the text it points to. An unset PATH counts as empty.
    const char* old = std::getenv("PATH");
    old_path_ = old ? old : "";
    setenv("PATH", (dir_.path() + ":" + old_path_).c_str(), 1);
  }
  ~StandInGcloud() { setenv("PATH", old_path_.c_str(), 1); }
  // The class only names this file. It is the script body given by the test that appends to it,
  // finding the directory from its own path.
  std::string calls_file() const { return dir_.path() + "/calls"; }
  const ScratchDir& dir() const { return dir_; }

 private:
  ScratchDir dir_;
  std::string old_path_;
};

TEST(BigQueryConnect, TheCliMethodRunsGcloudAndIgnoresAKeyFile) {
  BigQueryFake fake({"--auth", "--accept-token", "cli-token"});
  // The script records its arguments, warns on stderr and prints the token with blanks around it.
  // The bearer value expected below is the bare token, so only stdout is read, and it is trimmed.
  StandInGcloud gcloud("echo \"$@\" >> \"$(dirname \"$0\")/calls\"\necho 'a warning' >&2\necho '  cli-token  '");
  ConnConfig config = fake.config();
  config.auth = GcpIamAuth{};
  // This path does not exist, so reading it would fail the connection. That the session opens
  // proves the file is not touched when the CLI method is chosen.
  config.properties["key_file"] = "/no/such/key.json";
  auto session = open_session(config);
  ASSERT_TRUE(session);
  const auto api = fake.calls("api");
  ASSERT_EQ(api.size(), 1u);
  EXPECT_EQ(api[0].find("authorization")->as_string(), "Bearer cli-token");

  // A refused token runs gcloud again before the one repeat.
  fake.revoke();
  auto refused = session->execute("SELECT 1 AS one", {}, 10, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::auth);
  EXPECT_EQ(refused.error().action, "Check the key file or sign in again with `gcloud auth login`.");
  std::ifstream calls(gcloud.calls_file());
  std::string line;
  int runs = 0;
  while (std::getline(calls, line)) {
    EXPECT_EQ(line, "auth print-access-token");
    ++runs;
  }
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(count_calls(fake.calls("api"), "POST", "/jobs"), 2u);
}

TEST(BigQueryConnect, AFailingGcloudGivesItsErrorLine) {
  BigQueryFake fake({"--auth"});
  // The first line on stderr holds only blanks and must be passed over, so the message quotes the
  // second. The exit status of 1 marks the run as failed.
  StandInGcloud gcloud("echo '   ' >&2\necho 'ERROR: (gcloud.auth) no credentialed accounts' >&2\nexit 1");
  ConnConfig config = fake.config();
  config.auth = GcpIamAuth{};
  auto session = BigQuerySession::open(ConnectRequest{config, std::nullopt, std::nullopt});
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().kind, ErrorKind::auth);
  EXPECT_EQ(session.error().message, "`gcloud` failed: ERROR: (gcloud.auth) no credentialed accounts");
  EXPECT_EQ(session.error().action, "Sign in with the gcloud CLI, then connect again.");
  EXPECT_TRUE(fake.calls("api").empty());
}

// A token can be withdrawn before its stated lifetime ends, which the session learns only from a
// refused request. It may then fetch one new token and repeat the request once.
TEST(BigQueryTokenRefresh, ARevokedTokenIsRefreshedOnceAndTheJobCreatedOnce) {
  SignedInFake f;
  auto session = open_session(f.config(), trusting_test_ca());
  ASSERT_TRUE(session);
  // Drops the probe and the first token exchange from the record, so the counts below start at the
  // statement.
  f.fake.reset();
  f.fake.revoke();
  auto result = session->execute("SELECT id FROM shop.customers ORDER BY id", {}, 10, 0);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(column_of(result->page->rows, 0), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(f.fake.calls("token").size(), 1u);
  const auto api = f.fake.calls("api");
  EXPECT_EQ(count_calls(api, "POST", "/jobs"), 2u);  // refused once, then created
  // Both inserts must carry the same job id, chosen before the first attempt. BigQuery does not
  // create a second job under an id it already has, so a repeat with the same id cannot run the
  // statement twice; a new id for the repeat could.
  std::set<std::string> job_ids;
  for (const json::Value& call : api) {
    if (call.find("method")->as_string() == "POST")
      job_ids.insert(call.find("body")->find("jobReference")->find("jobId")->as_string());
  }
  EXPECT_EQ(job_ids.size(), 1u);

  // Refused twice: one refresh, then the error with its action.
  f.fake.reset();
  // The fault answers both the insert and its repeat. A third insert would get through, so the
  // counts of two inserts and one token below show that the session gives up after one refresh.
  f.fake.faults(R"([{"match": "POST /bigquery/v2/projects/demo-project/jobs", "times": 2,
                    "status": 401, "json": {"error": {"code": 401, "message": "Request had invalid authentication credentials.",
                    "status": "UNAUTHENTICATED"}}}])");
  auto twice = session->execute("SELECT 1 AS one", {}, 10, 0);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().kind, ErrorKind::auth);
  EXPECT_EQ(twice.error().code, "UNAUTHENTICATED");
  EXPECT_EQ(twice.error().action, "Check the key file or sign in again with `gcloud auth login`.");
  EXPECT_EQ(f.fake.calls("token").size(), 1u);
  EXPECT_EQ(count_calls(f.fake.calls("api"), "POST", "/jobs"), 2u);
}

TEST(BigQueryTokenRefresh, AZeroLifetimeTokenIsFetchedForEveryRequest) {
  SignedInFake f;
  // The probe of the open uses up the first answer, whose token is expired at once. The listing
  // that follows must fetch again and gets the second answer, which makes two token requests.
  f.fake.token_answers(R"([{"expires_in": 0}, {"expires_in": 120}])");
  auto session = open_session(f.config(), trusting_test_ca());
  ASSERT_TRUE(session);
  // The reference of the project itself: it has no schema, and the project id serves as both
  // database and name.
  auto tree = session->list_children(ObjectRef{ObjectKind::database, "demo-project", std::nullopt,
                                               "demo-project", std::nullopt});
  ASSERT_TRUE(tree);
  EXPECT_EQ(f.fake.calls("token").size(), 2u);
  // The two listings add one fetch between them, 2 + 1 = 3. A token whose answer states no
  // lifetime is thus kept for the next request instead of being fetched each time.
  f.fake.token_answers(R"([{"no_expiry": true}])");
  ASSERT_TRUE(session->list_children(std::nullopt));
  ASSERT_TRUE(session->list_children(std::nullopt));
  EXPECT_EQ(f.fake.calls("token").size(), 3u);
}

// ---- statements -------------------------------------------------------------------

TEST_F(BigQueryEmulator, ASelectWithParametersGivesRowsAndTheStatisticsNotice) {
  // Parameter values are handed over as text, and the request keeps them so: the API takes an
  // INT64 as a string, which avoids losing digits of large numbers.
  const json::Value params[] = {json::Value("2")};
  auto result = session_->execute(
      "SELECT id, name FROM `shop.customers` WHERE id >= @p1 ORDER BY id", params, 100, 30);
  ASSERT_TRUE(result) << result.error().message;
  ASSERT_TRUE(result->page);
  EXPECT_EQ(result->page->columns[0].name, "id");
  EXPECT_EQ(result->page->columns[0].type_name, "INT64");
  EXPECT_TRUE(result->page->columns[0].numeric);
  EXPECT_EQ(column_of(result->page->rows, 1), (std::vector<std::string>{"Grace", "Linus"}));
  EXPECT_FALSE(result->has_more);
  EXPECT_EQ(result->command_tag, "SELECT");
  EXPECT_EQ(result->notices, (std::vector<std::string>{
                                 "BigQuery: 1.5 KiB processed \u00b7 10.0 MiB billed \u00b7 1.2 slot seconds."}));
  const auto api = fake_.calls("api");
  // After the probe a statement takes three requests: the insert creates the job, the wait returns
  // the rows, and the last get reads the job's statistics for the notice and the command tag. The
  // indexes below rely on this order.
  ASSERT_EQ(api.size(), 4u);  // probe, insert, wait, get
  const json::Value& insert = api[1];
  const json::Value& query = *insert.find("body")->find("configuration")->find("query");
  EXPECT_EQ(query.find("parameterMode")->as_string(), "NAMED");
  EXPECT_EQ(json::to_json(*query.find("queryParameters")),
            R"([{"parameterType":{"type":"INT64"},"parameterValue":{"value":"2"},"name":"p1"}])");
  // The timeout of 30 s is passed on to the service in milliseconds, so the job is limited there
  // too and not only by the waiting client.
  EXPECT_EQ(insert.find("body")->find("configuration")->find("jobTimeoutMs")->as_string(), "30000");
  const std::string job_id = insert.find("body")->find("jobReference")->find("jobId")->as_string();
  EXPECT_EQ(api[2].find("path")->as_string(), "/bigquery/v2/projects/demo-project/queries/" + job_id);
  // The page size is the row limit of the call. The wait of 10,000 ms is the length of one long
  // poll, not the statement's timeout of 30 s; a longer job is asked about again.
  EXPECT_EQ(query_value(api[2], "maxResults"), "100");
  EXPECT_EQ(query_value(api[2], "timeoutMs"), "10000");
  EXPECT_EQ(query_value(api[2], "formatOptions.useInt64Timestamp"), "true");
  EXPECT_EQ(api[3].find("path")->as_string(), "/bigquery/v2/projects/demo-project/jobs/" + job_id);
  // The session keeps its connection: every call came over the probe's.
  std::set<std::int64_t> ports;
  for (const json::Value& call : api) ports.insert(call.find("client_port")->as_int());
  EXPECT_EQ(ports.size(), 1u);
}

TEST_F(BigQueryEmulator, ResultsArePagedThroughFetchMoreUntilTheyRunOut) {
  // The generated rows count up from 1, so the first value of a page also shows where the page
  // starts.
  fake_.script(R"({"SELECT n FROM many": {"generate": 1200}})");
  auto first = session_->execute("SELECT n FROM many", {}, 500, 0);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->page->rows.size(), 500u);
  EXPECT_TRUE(first->has_more);
  struct Step {
    std::size_t rows;
    bool more;
    std::string first_value;
  };
  // With 1200 rows and pages of 500, execute returns 1 to 500, the first fetch 501 to 1000 and the
  // second 1001 to 1200. That last page is short and must already say that nothing follows.
  for (const Step& step : {Step{500, true, "501"}, Step{200, false, "1001"}}) {
    auto more = session_->fetch_more(500);
    ASSERT_TRUE(more) << more.error().message;
    EXPECT_EQ(more->rows.size(), step.rows);
    EXPECT_EQ(more->has_more, step.more);
    EXPECT_EQ(text_of(more->rows.front().front()), step.first_value);
  }
  // The result is closed once its last page has been read, so asking again is an error and not an
  // empty page. Callers have to go by has_more.
  auto closed = session_->fetch_more(500);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message, "No more rows: the result was closed by a newer query.");

  // A new statement closes the open result; a limit of 0 counts as 1.
  ASSERT_TRUE(session_->execute("SELECT n FROM many", {}, 0, 0));
  auto one_more = session_->fetch_more(0);
  ASSERT_TRUE(one_more);
  EXPECT_EQ(column_of(one_more->rows, 0), (std::vector<std::string>{"2"}));
  ASSERT_TRUE(session_->execute("SELECT 1 AS x", {}, 10, 0));
  EXPECT_FALSE(session_->fetch_more(10));
}

TEST_F(BigQueryEmulator, DataStatementsReportTheirRowCountAndChangeTheStore) {
  // The values are bound by position: the first goes to the name that appears first in the text.
  // Here @name gets the new name and @id gets 3, which changes the third row of the table and no
  // other.
  const json::Value params[] = {json::Value("Lin"), json::Value("3")};
  auto updated = session_->execute("UPDATE shop.customers SET name = @name WHERE id = @id",
                                   params, 100, 0);
  ASSERT_TRUE(updated) << updated.error().message;
  EXPECT_FALSE(updated->page);
  EXPECT_EQ(updated->affected_rows, 1u);
  EXPECT_EQ(updated->command_tag, "UPDATE");
  EXPECT_EQ(fake_.table("shop.customers").as_array()[2].as_array()[1].as_string(), "Lin");

  // The count may come with the results or in the statistics of the job. When neither has one, the
  // result leaves it unset rather than reporting 0, which would claim that no row matched.
  struct Case {
    std::string job;
    std::optional<std::uint64_t> affected;
  };
  const Case cases[] = {
      {R"({"dml": "3", "no_schema": true, "statistics": {"query": {"statementType": "DELETE"}}})", 3},
      {R"({"no_schema": true, "statistics": {"query": {"statementType": "DELETE", "numDmlAffectedRows": "4"}}})", 4},
      {R"({"no_schema": true, "statistics": {"query": {"statementType": "DELETE"}}})", std::nullopt},
      {R"({"no_schema": true, "statistics": {"query": {"statementType": "CREATE_TABLE"}}})", std::nullopt},
  };
  for (const Case& c : cases) {
    // The statement text is the same in every case, even in the one whose job says CREATE_TABLE.
    // What is reported therefore follows the job's answer and not the SQL.
    fake_.script(R"({"DELETE FROM t WHERE true": )" + c.job + "}");
    auto result = session_->execute("DELETE FROM t WHERE true", {}, 100, 0);
    ASSERT_TRUE(result) << c.job << ": " << result.error().message;
    EXPECT_FALSE(result->page);
    EXPECT_EQ(result->affected_rows, c.affected) << c.job;
  }
  // A query without rows still has a schema, and so gets a page with its column and no rows. The
  // statements above had no schema and got no page at all.
  fake_.script(R"({"SELECT * FROM empty": {"schema": [{"name": "a", "type": "STRING"}], "rows": []}})");
  auto empty = session_->execute("SELECT * FROM empty", {}, 100, 0);
  ASSERT_TRUE(empty);
  ASSERT_TRUE(empty->page);
  EXPECT_EQ(empty->page->columns.size(), 1u);
  EXPECT_TRUE(empty->page->rows.empty());
  EXPECT_FALSE(empty->has_more);
}

TEST_F(BigQueryEmulator, AReadOnlyConnectionRefusesWritingStatementsBeforeAnyRequest) {
  ConnConfig config = fake_.config();
  config.read_only = true;
  auto session = open_session(config);
  ASSERT_TRUE(session);
  // Removes the probe of the read-only session, so that any recorded request must come from the
  // refused statements.
  fake_.reset();
  // The second text begins with a harmless SELECT. It is refused as well, so the check has to look
  // at every statement of a script and not just at the first.
  for (const char* sql : {"INSERT INTO shop.orders (id) VALUES (1)", "SELECT 1; DELETE FROM shop.orders WHERE true"}) {
    auto refused = session->execute(sql, {}, 10, 0);
    ASSERT_FALSE(refused) << sql;
    EXPECT_EQ(refused.error().kind, ErrorKind::permission);
    EXPECT_EQ(refused.error().message, "This connection is read-only.");
  }
  EXPECT_TRUE(fake_.calls("api").empty());
  EXPECT_TRUE(session->execute("SELECT id FROM shop.orders", {}, 10, 0));
}

// A list page whose token names itself again is refused, not asked for
// without end, whatever it holds; one that moves on is followed.
TEST_F(BigQueryEmulator, AListPageThatNamesItselfIsRefused) {
  // The number of calls is what proves the rule. The first request carries no token and is told
  // the next page is again; the second sends again and is told the same, so the listing stops
  // after two. Neither an empty page nor one with a dataset changes that.
  struct Case {
    std::string fault;
    bool unreadable;
    std::size_t calls;
  };
  const Case cases[] = {
      {R"({"match": "GET /bigquery/v2/projects/demo-project/datasets", "times": 50, "status": 200,
         "json": {"datasets": [], "nextPageToken": "again"}})",
       true, 2},
      {R"({"match": "GET /bigquery/v2/projects/demo-project/datasets", "times": 50, "status": 200,
         "json": {"datasets": [{"datasetReference": {"projectId": "demo-project", "datasetId": "shop"}}],
                  "nextPageToken": "again"}})",
       true, 2},
      {R"({"match": "GET /bigquery/v2/projects/demo-project/datasets", "times": 1, "status": 200,
         "json": {"datasets": [], "nextPageToken": "0"}})",
       false, 2},
  };
  const ObjectRef project{ObjectKind::database, "demo-project", std::nullopt, "demo-project", std::nullopt};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    // Clears the calls of the previous case and its leftover faults: the first two cases script 50
    // repeats and use up two.
    fake_.reset();
    fake_.faults("[" + c.fault + "]");
    auto listed = session_->list_children(project);
    EXPECT_EQ(count_calls(fake_.calls("api"), "GET", "/datasets"), c.calls);
    // The third case names a token once, after which the fake answers normally. An empty page with
    // a new token is thus not taken for the end of the list.
    ASSERT_EQ(!listed, c.unreadable);
    if (c.unreadable) {
      EXPECT_EQ(listed.error().kind, ErrorKind::server);
      EXPECT_EQ(listed.error().message, "BigQuery answered with the page it was asked for again.");
    }
  }
}

// A results page that holds rows and names as its next page the one it was
// sent is refused, not followed without end: in an export, in the editor's
// first page and in the grid's next one.
TEST_F(BigQueryEmulator, AResultsPageNamingThePageItWasSentIsRefused) {
  // Each reader has its own way of following pages, so each is driven separately. The page size
  // decides when the second page is asked for: with 3 rows to a page, a limit of 10 makes execute
  // go on by itself, while a limit of 3 leaves the second page to fetch_more.
  struct Case {
    const char* name;
    int rows;  // of each page
    std::function<Result<void>()> read;
  };
  const Case cases[] = {
      {"an export", 1000,
       [&]() -> Result<void> {
         std::size_t batches = 0;
         return session_->stream_rows("", "SELECT n FROM again", {},
                                      [&](std::span<const ColumnMeta>, std::vector<CellRow>&) -> Result<void> {
                                        // Stops a reader that would follow the pages without end.
                                        if (++batches > 3) return std::unexpected(AppError::internal("endless"));
                                        return {};
                                      });
       }},
      {"the editor's page", 3,
       [&]() -> Result<void> {
         CV_TRY(session_->execute("SELECT n FROM again", {}, 10, 0));
         return {};
       }},
      {"the grid's next page", 3,
       [&]() -> Result<void> {
         CV_TRY(session_->execute("SELECT n FROM again", {}, 3, 0));
         CV_TRY(session_->fetch_more(3));
         return {};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.reset();
    // The doubled braces are fmt's escape for single ones in the JSON; only the lone pair takes
    // the row count.
    fake_.script(fmt::format(R"({{"SELECT n FROM again": {{"generate": {}, "repeat_token": true}}}})", c.rows));
    const Result<void> read = c.read();
    // Two reads of results are expected: the first page, which names the next one, and that next
    // page, which names itself. A third would mean the repeated token was followed.
    EXPECT_EQ(count_calls(fake_.calls("api"), "GET", "/queries/"), 2u);
    EXPECT_FALSE(read);
    // The expectation above does not end the test, so this skips reading the error of a result
    // that has none and goes on to the next reader.
    if (read) continue;
    EXPECT_EQ(read.error().kind, ErrorKind::server);
    EXPECT_EQ(read.error().message, "BigQuery answered with the page it was asked for again.");
  }
}

TEST_F(BigQueryEmulator, TheServicesFailuresBecomeErrorsAndAreNotRepeated) {
  // Covers failures at the insert and at the wait for results, from refusals by HTTP status to
  // replies cut short or well formed but belonging to another call. The code is the service's
  // reason word, and is unset when the answer carries none.
  struct Case {
    std::string fault;
    ErrorKind kind;
    std::string message;
    std::optional<std::string> code;
  };
  const Case cases[] = {
      {R"({"match": "POST", "status": 429, "json": {"error": {"code": 429, "message": "Exceeded rate limits.",
         "errors": [{"reason": "rateLimitExceeded"}], "status": "RESOURCE_EXHAUSTED"}}})",
       ErrorKind::server, "Exceeded rate limits.", "rateLimitExceeded"},
      {R"({"match": "POST", "status": 503, "body": "<html>Service Unavailable</html>"})",
       ErrorKind::server, "BigQuery answered HTTP 503.", std::nullopt},
      {R"({"match": "GET /bigquery/v2/projects/demo-project/queries", "status": 200, "body": "not json",
         "content_type": "application/json"})",
       ErrorKind::server, "BigQuery sent an unreadable answer.", std::nullopt},
      {R"({"match": "GET /bigquery/v2/projects/demo-project/queries", "status": 200, "body": "{\"jobComplete\": true, \"rows\": 5}",
         "content_type": "application/json"})",
       ErrorKind::server, "BigQuery sent an unreadable result.", std::nullopt},
      {R"({"match": "GET /bigquery/v2/projects/demo-project/queries", "cut": true})",
       ErrorKind::network, "BigQuery's answer could not be read: The server's reply was cut short.",
       std::nullopt},
      // Well-formed replies of other calls answer neither the insert nor the
      // wait for results.
      {R"({"match": "POST", "json": {"kind": "bigquery#job"}})", ErrorKind::server,
       "BigQuery sent an unreadable answer.", std::nullopt},
      {R"({"match": "POST", "json": {"kind": "bigquery#job", "status": {"state": "DONE"},
         "jobReference": {"projectId": "demo-project", "jobId": "someone_elses"}}})",
       ErrorKind::server, "BigQuery sent an unreadable answer.", std::nullopt},
      {R"({"match": "GET /bigquery/v2/projects/demo-project/queries", "json": {"kind": "bigquery#job"}})",
       ErrorKind::server, "BigQuery sent an unreadable result.", std::nullopt},
      {R"({"match": "POST", "status": 302, "body": ""})", ErrorKind::server,
       "BigQuery answered HTTP 302.", std::nullopt},
  };
  for (const Case& c : cases) {
    fake_.reset();
    fake_.faults("[" + c.fault + "]");
    auto failed = session_->execute("SELECT id FROM shop.orders", {}, 10, 0);
    ASSERT_FALSE(failed) << c.fault;
    EXPECT_EQ(failed.error().kind, c.kind) << c.fault << ": " << failed.error().message;
    if (!c.message.empty()) {
      EXPECT_EQ(failed.error().message, c.message);
    }
    EXPECT_EQ(failed.error().code, c.code);
    // Each failure ends the statement after a single insert. Even a 429 or a 503, which might go
    // away, is not tried again by the session, so the user decides whether a statement is sent a
    // second time.
    EXPECT_EQ(count_calls(fake_.calls("api"), "POST", "/jobs"), 1u) << c.fault;
    // The next statement works.
    auto next = session_->execute("SELECT id FROM shop.orders", {}, 10, 0);
    ASSERT_TRUE(next) << c.fault << ": " << next.error().message;
  }
  auto syntax = session_->execute("SELEC nonsense", {}, 10, 0);
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().kind, ErrorKind::syntax);
  EXPECT_EQ(syntax.error().code, "invalidQuery");
  auto missing = session_->execute("SELECT * FROM shop.nothing", {}, 10, 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::not_found);
  // This refusal has a reason but no message. The error then gets a fixed sentence in place of an
  // empty one, while its kind still follows from the reason.
  fake_.script(R"({"SELECT bad": {"insert_error": {"reason": "invalidQuery"}}})");
  auto refused = session_->execute("SELECT bad", {}, 10, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::syntax);
  EXPECT_EQ(refused.error().message, "The query failed.");
}

TEST_F(BigQueryEmulator, CancelStopsAHeldJobDuringTheLongPollAndDuringTheInsert) {
  EXPECT_FALSE(session_->job_running());
  // A statement can be cancelled while its job is being waited for, or earlier, while the insert
  // has not been answered and it is not known whether the job exists. Both must end the same way.
  for (bool during_insert : {false, true}) {
    fake_.reset();
    fake_.script(R"({"SELECT held": {"hold": true, "generate": 1}})");
    // Holds the answer to the insert back for three seconds, so the cancel arrives in the middle
    // of it.
    if (during_insert) fake_.faults(R"([{"match": "POST /bigquery/v2/projects/demo-project/jobs", "delay": 3, "status": 500, "body": ""}])");
    const auto start = std::chrono::steady_clock::now();
    // execute blocks until the statement ends, so it runs on a second thread while this one
    // cancels. The loop after it waits until the session reports a job, since a cancel before that
    // would find nothing to stop.
    auto running = std::async(std::launch::async, [&] { return session_->execute("SELECT held", {}, 10, 0); });
    while (!session_->job_running()) std::this_thread::sleep_for(10ms);
    // Gives the run time to get into the request it is meant to be cancelled in; without a held
    // insert that is the long poll.
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(session_->cancel());
    auto result = running.get();
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ErrorKind::cancelled);
    EXPECT_EQ(result.error().message, "The statement was cancelled.");
    // Less than the three seconds the insert is held for, so the cancel must have broken off the
    // wait and not sat it out.
    EXPECT_LT(took, 2500ms) << during_insert;
    EXPECT_FALSE(session_->job_running());
    const auto api = fake_.calls("api");
    ASSERT_FALSE(api.empty());
    // After the reset the first request is the insert. The client chooses the job id and sends it
    // along, which is why the session can name the job in its cancel even when the insert was
    // never answered.
    const std::string job_id = api[0].find("body")->find("jobReference")->find("jobId")->as_string();
    EXPECT_EQ(count_calls(api, "POST", "/jobs/" + job_id + "/cancel"), 1u) << during_insert;
  }
  // Nothing running: no request.
  fake_.reset();
  // With no job running a cancel succeeds and sends nothing, so a late click on cancel is
  // harmless.
  ASSERT_TRUE(session_->cancel());
  EXPECT_TRUE(fake_.calls("api").empty());
}

TEST_F(BigQueryEmulator, AJobPastItsTimeoutIsCancelledAndReportedAsATimeout) {
  fake_.script(R"({"SELECT held": {"hold": true, "generate": 1}})");
  const auto start = std::chrono::steady_clock::now();
  auto result = session_->execute("SELECT held", {}, 10, 1);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ErrorKind::timeout);
  EXPECT_EQ(result.error().message, "The statement ran longer than 1 s and was stopped.");
  EXPECT_EQ(result.error().action, "Narrow the query or raise the statement timeout in Settings.");
  // The client waits for its timeout of 1 s plus a grace before it steps in, since the service is
  // given the same limit and may answer by itself. The 100 ms taken off allow for timer
  // inaccuracy.
  EXPECT_GE(took, 1s + kDeadlineGrace - 100ms);
  EXPECT_LT(took, 1s + 2s + 1s);
  // The job is also cancelled on the service, once, so it does not go on running after the user
  // was told it was stopped.
  EXPECT_EQ(count_calls(fake_.calls("api"), "POST", "/cancel"), 1u);
}

// A service that stops answering (the insert or the results wait held, the
// cancel after it never answered) keeps the statement no longer than its
// time-out, a short grace and the bounded cancel; a cancel from the user
// ends the run at once and returns within the cancel's bound.
TEST_F(BigQueryEmulator, AServiceThatStopsAnsweringIsGivenUpOnInTime) {
  // A bare JSON object, not a list, so it can be joined to another fault or wrapped alone. It
  // matches every cancel request and holds the answer back far longer than any bound tested here.
  const std::string silent_cancel = R"({"match": "/cancel", "delay": 30, "status": 500, "body": ""})";
  for (const char* held : {"POST /bigquery/v2/projects/demo-project/jobs", "GET /bigquery/v2/projects/demo-project/queries"}) {
    SCOPED_TRACE(held);
    fake_.reset();
    // The fault text is passed to fmt as an argument, so its own braces are copied unchanged. Only
    // braces in the format string itself have to be doubled.
    fake_.faults(fmt::format(R"([{{"match": "{}", "delay": 30, "status": 500, "body": ""}}, {}])", held, silent_cancel));
    const auto start = std::chrono::steady_clock::now();
    auto result = session_->execute("SELECT 1 AS x", {}, 10, 2);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ErrorKind::timeout);
    EXPECT_EQ(result.error().message, "The statement ran longer than 2 s and was stopped.");
    // Given up on within two seconds of the time-out, the cancel included.
    EXPECT_GE(took, 2s + kDeadlineGrace - 100ms);
    // The upper bound is 4.8 s: the 2 s timeout, 2 s for the grace and the unanswered cancel
    // together, and 800 ms of slack. Waiting for either held reply would take 30 s.
    EXPECT_LT(took, 2s + 2s + 800ms);
    EXPECT_EQ(count_calls(fake_.calls("api"), "POST", "/cancel"), 1u);
  }
  fake_.reset();
  fake_.script(R"({"SELECT held": {"hold": true, "generate": 1}})");
  fake_.faults("[" + silent_cancel + "]");
  auto running = std::async(std::launch::async, [&] { return session_->execute("SELECT held", {}, 10, 0); });
  while (!session_->job_running()) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(300ms);
  const auto cancel_start = std::chrono::steady_clock::now();
  // The cancel counts as done although the service never answers it, because the local run has
  // ended. Reporting a failure here would suggest that the statement was still going.
  ASSERT_TRUE(session_->cancel());
  EXPECT_LT(std::chrono::steady_clock::now() - cancel_start, kCancelWait + 800ms);
  auto result = running.get();
  // Measured from the same moment as the return of cancel(), so the two may not take their waits
  // one after the other.
  EXPECT_LT(std::chrono::steady_clock::now() - cancel_start, kCancelWait + 800ms);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ErrorKind::cancelled);
}

// An export's silence ends at the statement time-out the session's
// statements run with, at the insert or at the wait for results; a job that
// runs longer than that still exports, its long polls answering within it.
TEST_F(BigQueryEmulator, AnExportOfASilentServiceEndsAtTheStatementTimeout) {
  // Takes every batch and never asks to stop, so an export can only end by itself or by the
  // timeout under test.
  const RowSink sink = [](std::span<const ColumnMeta>, std::vector<CellRow>&) -> Result<void> { return {}; };
  for (const char* held : {"POST /bigquery/v2/projects/demo-project/jobs", "GET /bigquery/v2/projects/demo-project/queries"}) {
    SCOPED_TRACE(held);
    fake_.reset();
    // stream_rows takes no timeout of its own; it goes by the one the last statement ran with.
    // This short statement sets it to 1 s. It must run before the fault is placed, or it would be
    // the one that is held.
    ASSERT_TRUE(session_->execute("SELECT 1 AS x", {}, 10, 1));
    fake_.faults(fmt::format(R"([{{"match": "{}", "delay": 30, "status": 500, "body": ""}}])", held));
    const auto start = std::chrono::steady_clock::now();
    // Run on another thread so that an export that hangs is reported as such after ten seconds,
    // instead of the main thread just sitting in the call.
    auto streaming = std::async(std::launch::async, [&] { return session_->stream_rows("", "SELECT 1 AS x", {}, sink); });
    ASSERT_EQ(streaming.wait_for(10s), std::future_status::ready) << "the export did not end";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    auto streamed = streaming.get();
    ASSERT_FALSE(streamed);
    EXPECT_EQ(streamed.error().kind, ErrorKind::timeout);
    EXPECT_EQ(streamed.error().message, "BigQuery sent nothing for 1 s; the export was stopped.");
  }
  fake_.reset();
  // The job needs 2.5 s, longer than the 1 s timeout still in force from the loop above; resetting
  // the fake does not change the session. The limit is on silence, and each poll is answered in
  // time, so all three rows arrive.
  fake_.script(R"({"SELECT slow": {"run_secs": 2.5, "generate": 3}})");
  std::size_t rows = 0;
  const RowSink count = [&](std::span<const ColumnMeta>, std::vector<CellRow>& batch) -> Result<void> {
    rows += batch.size();
    return {};
  };
  auto exported = session_->stream_rows("", "SELECT slow", {}, count);
  ASSERT_TRUE(exported) << exported.error().message;
  EXPECT_EQ(rows, 3u);
}

// A reply that is slow but never quiet runs past the statement time-out:
// the export ends at its last row.
TEST_F(BigQueryEmulator, AnExportThatKeepsReceivingOutlastsTheStatementTimeout) {
  // The reply is slowed down first at the insert and then at the results, as the two are read at
  // different points of an export.
  for (const char* slow : {"POST /bigquery/v2/projects/demo-project/jobs", "GET /bigquery/v2/projects/demo-project/queries"}) {
    SCOPED_TRACE(slow);
    fake_.reset();
    fake_.script(R"({"SELECT rows": {"generate": 3}})");
    // Sets the timeout to 2 s, well below the time the trickled reply takes.
    ASSERT_TRUE(session_->execute("SELECT 1 AS x", {}, 10, 2));
    fake_.faults(fmt::format(R"([{{"match": "{}", "trickle": 5}}])", slow));
    std::size_t rows = 0;
    const RowSink count = [&](std::span<const ColumnMeta>, std::vector<CellRow>& batch) -> Result<void> {
      rows += batch.size();
      return {};
    };
    const auto start = std::chrono::steady_clock::now();
    auto streaming = std::async(std::launch::async, [&] { return session_->stream_rows("", "SELECT rows", {}, count); });
    ASSERT_EQ(streaming.wait_for(30s), std::future_status::ready) << "the export did not end";
    // Guards the test itself: if the reply had come at normal speed, the export would have passed
    // without ever outlasting the timeout.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 4s) << "the reply did not trickle";
    auto streamed = streaming.get();
    ASSERT_TRUE(streamed) << streamed.error().message;
    EXPECT_EQ(rows, 3u);
  }
}

// A later page must be one of the finished job: a reply without jobComplete
// would end the result early as if its rows had run out.
TEST_F(BigQueryEmulator, ALaterPageThatIsNoResultsAnswerIsRefused) {
  fake_.script(R"({"SELECT n FROM many": {"generate": 1200}})");
  auto first = session_->execute("SELECT n FROM many", {}, 500, 0);
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(first->has_more);
  // Placed after the first page has been read, so the fault meets the request of fetch_more. The
  // reply is valid JSON, only not an answer with results.
  fake_.faults(R"([{"match": "GET /bigquery/v2/projects/demo-project/queries", "json": {"kind": "bigquery#job"}}])");
  auto more = session_->fetch_more(500);
  ASSERT_FALSE(more);
  EXPECT_EQ(more.error().kind, ErrorKind::server);
  EXPECT_EQ(more.error().message, "BigQuery sent an unreadable result.");
}

TEST_F(BigQueryEmulator, AJobRunningLongerThanOnePollIsAskedForAgain) {
  // The job runs for 1.6 s and each wait is answered after 0.5 s. The waits end at about 0.5, 1.0
  // and 1.5 s with the job unfinished, and a later one brings the rows. At least three requests
  // are therefore expected, without an exact count that timing could upset.
  fake_.script(R"({"SELECT slow": {"run_secs": 1.6, "poll": 0.5, "generate": 3}})");
  auto result = session_->execute("SELECT slow", {}, 10, 0);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->page->rows.size(), 3u);
  EXPECT_GE(count_calls(fake_.calls("api"), "GET", "/queries/"), 3u);
}

TEST_F(BigQueryEmulator, StreamsHandOutBatchesAndPagesLeaveTheOpenResultAlone) {
  fake_.script(R"({"SELECT n FROM many": {"generate": 5000}, "SELECT n FROM none": {"generate": 0}})");
  // Leaves a result open with its first 10 rows read. The streams and the grid page below must not
  // close it or move its position, which the last fetch checks.
  ASSERT_TRUE(session_->execute("SELECT n FROM many", {}, 10, 0));
  std::vector<std::size_t> batches;
  std::vector<ColumnMeta> seen;
  // Keeps the columns of the latest batch and the size of each one. The columns are copied because
  // a span does not own what it points to.
  RowSink sink = [&](std::span<const ColumnMeta> columns, std::vector<CellRow>& rows) -> Result<void> {
    seen.assign(columns.begin(), columns.end());
    batches.push_back(rows.size());
    return {};
  };
  ASSERT_TRUE(session_->stream_rows("", "SELECT n FROM many", {}, sink));
  // The 5000 rows are handed on in batches of 2000, the last one holding the rest. Batches are cut
  // independently of the pages in which the rows come from the service.
  EXPECT_EQ(batches, (std::vector<std::size_t>{2000, 2000, 1000}));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].name, "n");
  batches.clear();
  ASSERT_TRUE(session_->stream_rows("", "SELECT n FROM none", {}, sink));
  // An empty result still calls the sink once, with no rows. Otherwise an export would never learn
  // the column names for its header.
  EXPECT_EQ(batches, (std::vector<std::size_t>{0}));
  // Later pages of a stream are asked for 50,000 rows at a time.
  bool saw_floor = false;
  for (const json::Value& call : fake_.calls("api")) {
    if (query_value(call, "maxResults") == "50000") saw_floor = true;
  }
  EXPECT_TRUE(saw_floor);
  // Grid pages send every value as text.
  const json::Value params[] = {json::Value("2")};
  auto page = session_->query_page("", "SELECT name FROM shop.customers WHERE CAST(id AS STRING) = @p1",
                                   params, CellLimits{});
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ(column_of(page->rows, 0), (std::vector<std::string>{"Grace"}));
  // The open result goes on at row 11, right after the ten rows read at the start. A newer execute
  // would have closed it, as the paging test shows; streams and grid pages do not.
  auto more = session_->fetch_more(5);
  ASSERT_TRUE(more);
  EXPECT_EQ(text_of(more->rows.front().front()), "11");
}

// An export whose next page stops coming ends as soon as cancel() is called
// from another thread, and the job is cancelled on the service.
TEST_F(BigQueryEmulator, CancelEndsAStreamWhosePageReadStalls) {
  fake_.script(R"({"SELECT n FROM many": {"generate": 5000}})");
  // Lets the main thread wait until the sink has seen its first batch, so the cancel comes when
  // rows are already flowing and not during the insert.
  std::promise<void> first_batch;
  std::size_t batches = 0;
  RowSink sink = [&](std::span<const ColumnMeta>, std::vector<CellRow>&) -> Result<void> {
    // The stall is set up inside the sink, before it returns, so that the next page request runs
    // into it. The counter also keeps set_value to a single call, since a promise throws when it
    // is set twice.
    if (batches++ == 0) {
      fake_.faults(R"([{"match": "GET /bigquery/v2/projects/demo-project/queries", "delay": 30, "status": 500, "body": ""}])");
      first_batch.set_value();
    }
    return {};
  };
  auto streaming = std::async(std::launch::async, [&] { return session_->stream_rows("", "SELECT n FROM many", {}, sink); });
  first_batch.get_future().wait();
  std::this_thread::sleep_for(300ms);
  const auto cancelled_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(session_->cancel());
  // The wait is bounded, so a stream that ignores the cancel gives a clear message here instead of
  // an unexplained block in get().
  ASSERT_EQ(streaming.wait_for(kCancelWait + 3s), std::future_status::ready) << "the stream did not end";
  auto streamed = streaming.get();
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, kCancelWait + 1s);
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error().kind, ErrorKind::cancelled);
  // No batch is handed out after the cancel: the rows already written stay the only ones.
  EXPECT_EQ(batches, 1u);
  EXPECT_EQ(count_calls(fake_.calls("api"), "POST", "/cancel"), 1u);
  EXPECT_FALSE(session_->job_running());
}

// ---- catalog ----------------------------------------------------------------------

TEST_F(BigQueryEmulator, TheExplorerTreeFromProjectToRoutines) {
  // Walks the tree one level at a time, passing each node's reference back in as the explorer
  // would: nothing gives the project, the project its datasets, a dataset its tables, and the
  // functions group its routines.
  auto root = session_->list_children(std::nullopt);
  ASSERT_TRUE(root);
  ASSERT_EQ(root->size(), 1u);
  EXPECT_EQ((*root)[0].ref.kind, ObjectKind::database);
  EXPECT_TRUE((*root)[0].current);

  auto datasets = session_->list_children((*root)[0].ref);
  ASSERT_TRUE(datasets);
  ASSERT_EQ(datasets->size(), 2u);
  EXPECT_EQ((*datasets)[0].ref.name, "audit");
  EXPECT_EQ((*datasets)[1].ref.kind, ObjectKind::schema);

  auto tables = session_->list_children((*datasets)[1].ref);
  ASSERT_TRUE(tables);
  std::vector<std::string> names;
  for (const ObjectNode& n : *tables) names.push_back(n.ref.name);
  // Tables and views keep the order of the service's listing, and the group for routines comes
  // last. The order is not alphabetical, and the indexes used below depend on it.
  EXPECT_EQ(names, (std::vector<std::string>{"customers", "orders", "big_customers", "functions"}));
  EXPECT_EQ((*tables)[2].ref.kind, ObjectKind::view);
  EXPECT_EQ((*tables)[3].ref.kind, ObjectKind::group);
  // For a group the estimate is the number of its members, here the one routine.
  EXPECT_EQ((*tables)[3].row_estimate, 1u);

  auto routines = session_->list_children((*tables)[3].ref);
  ASSERT_TRUE(routines);
  ASSERT_EQ(routines->size(), 1u);
  EXPECT_EQ((*routines)[0].ref.name, "add_tax");
  EXPECT_EQ((*routines)[0].ref.kind, ObjectKind::function);

  // Group names are matched with their case, so a capital letter makes the name unknown. An error
  // is given instead of an empty list, which would look like a dataset without routines.
  ObjectRef wrong = (*tables)[3].ref;
  wrong.name = "Functions";
  auto unknown = session_->list_children(wrong);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "Unknown group `Functions`.");
  // The group's name is still wrong, yet the message is now about the dataset: the missing schema
  // is noticed first.
  wrong.schema.reset();
  EXPECT_EQ(session_->list_children(wrong).error().message, "A dataset is required.");
  // A table has nothing below it. Asking for its children gives an empty list and no error, so the
  // tree can expand any node the same way.
  auto leaf = session_->list_children((*tables)[0].ref);
  ASSERT_TRUE(leaf);
  EXPECT_TRUE(leaf->empty());

  // The search finds the text anywhere in a name and ignores case. A limit of 0, tested at the
  // end, gives an empty result and not an unlimited one.
  auto found = session_->search_objects("CUST", 10);
  ASSERT_TRUE(found);
  names.clear();
  for (const ObjectNode& n : *found) names.push_back(n.ref.name);
  EXPECT_EQ(names, (std::vector<std::string>{"customers", "big_customers"}));
  EXPECT_TRUE(session_->search_objects("", 0)->empty());
}

TEST_F(BigQueryEmulator, TheStructureOfATableWithPartitioningAndClustering) {
  // BigQuery has no indexes in the usual sense here. Partitioning and clustering take their place
  // in the structure, in that order, each with the clause that would declare it.
  auto structure = session_->describe_object(
      ObjectRef{ObjectKind::table, "demo-project", "shop", "customers", std::nullopt});
  ASSERT_TRUE(structure) << structure.error().message;
  ASSERT_EQ(structure->columns.size(), 4u);
  EXPECT_EQ(structure->columns[0].data_type, "INT64");
  EXPECT_FALSE(structure->columns[0].nullable);
  EXPECT_TRUE(structure->columns[1].nullable);
  EXPECT_EQ(structure->columns[2].comment, "Contact");
  EXPECT_EQ(structure->columns[3].data_type, "TIMESTAMP");
  ASSERT_EQ(structure->indexes.size(), 2u);
  EXPECT_EQ(structure->indexes[0].definition, "PARTITION BY DATE(created)");
  EXPECT_EQ(structure->indexes[1].definition, "CLUSTER BY name");
  EXPECT_EQ(structure->row_estimate, 3u);
  EXPECT_EQ(structure->comment, "People who ordered");
  // Reports the same two columns by the part they play, in the order partitioning, then
  // clustering. The object is taken from the structure just read.
  auto roles = session_->key_roles(structure->object);
  ASSERT_TRUE(roles);
  EXPECT_EQ(*roles, (std::vector<KeyRole>{{"created", KeyRoleKind::partition, false},
                                          {"name", KeyRoleKind::clustering, false}}));
  // Asked for as a table, the object comes back as a view. The kind follows the service's answer,
  // so a caller with only a name can pass table and read the real kind from the result.
  auto view = session_->describe_object(
      ObjectRef{ObjectKind::table, "demo-project", "shop", "big_customers", std::nullopt});
  ASSERT_TRUE(view);
  EXPECT_EQ(view->object.kind, ObjectKind::view);
  auto gone = session_->describe_object(
      ObjectRef{ObjectKind::table, "demo-project", "shop", "gone", std::nullopt});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, ErrorKind::not_found);
}

TEST_F(BigQueryEmulator, DefinitionsPreferTheServersDdlAndFallBackToTheResources) {
  const ObjectRef customers{ObjectKind::table, "demo-project", "shop", "customers", std::nullopt};
  // The fake has no answer for the DDL query yet, so it fails and the statement is put together
  // from the table's resource. This is the fallback; the stored DDL is tested further down.
  auto written = session_->object_definition(customers);
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(*written,
            "CREATE TABLE shop.customers (\n"
            "  id INT64 NOT NULL,\n"
            "  name STRING,\n"
            "  email STRING OPTIONS(description = 'Contact'),\n"
            "  created TIMESTAMP,\n"
            "  PRIMARY KEY (id) NOT ENFORCED\n"
            ")\n"
            "PARTITION BY DATE(created)\n"
            "CLUSTER BY name\n"
            "OPTIONS(description = 'People who ordered');\n");
  const auto api = fake_.calls("api");
  // The insert of the DDL query is the last request but one. It shows that the DDL was asked for
  // before the text was written from the resource, with the table name as a parameter and not
  // pasted into the SQL.
  const json::Value& asked = *api[api.size() - 2].find("body");
  EXPECT_EQ(asked.find("configuration")->find("query")->find("query")->as_string(),
            "SELECT ddl FROM `demo-project`.`shop`.INFORMATION_SCHEMA.TABLES WHERE table_name = @p1");

  EXPECT_EQ(*session_->object_definition(
                ObjectRef{ObjectKind::view, "demo-project", "shop", "big_customers", std::nullopt}),
            "CREATE VIEW shop.big_customers AS\nSELECT id, name FROM shop.customers WHERE id > 1;\n");
  // The fake answers by text alone, so this DDL now stands for every table.
  fake_.script(R"({"SELECT ddl FROM `demo-project`.`shop`.INFORMATION_SCHEMA.TABLES WHERE table_name = @p1":
                   {"schema": [{"name": "ddl", "type": "STRING"}], "rows": [["CREATE TABLE `shop.customers` (id INT64)  \n"]]},
                   "SELECT ddl FROM `demo-project`.`shop`.INFORMATION_SCHEMA.ROUTINES WHERE routine_name = @p1":
                   {"schema": [{"name": "ddl", "type": "STRING"}], "rows": [[null]]}})");
  // The scripted DDL ends in two blanks and a line break, and the result in just one line break.
  // Otherwise the text is passed on as the service wrote it, without adding a semicolon.
  EXPECT_EQ(*session_->object_definition(customers), "CREATE TABLE `shop.customers` (id INT64)\n");
  // The service answers here, but with a null DDL. That counts as having none, so the routine's
  // statement is written from its resource.
  EXPECT_EQ(*session_->object_definition(
                ObjectRef{ObjectKind::function, "demo-project", "shop", "add_tax", std::nullopt}),
            "CREATE FUNCTION shop.add_tax(x NUMERIC) RETURNS NUMERIC AS (\n  x * 1.2\n);\n");
  // A dataset has a schema name and gets as far as the check of its kind. The project below has
  // none and is stopped earlier, by the check that a dataset is named.
  EXPECT_EQ(session_->object_definition(ObjectRef{ObjectKind::schema, "demo-project", "shop", "shop", std::nullopt})
                .error().message,
            "This object has no definition.");
  EXPECT_EQ(session_->object_definition(ObjectRef{ObjectKind::database, "demo-project", std::nullopt, "demo-project", std::nullopt})
                .error().message,
            "A dataset is required.");
}

// Calls the two writers directly with small resources, to cover forms that the fake's catalog does
// not hold. No session or request is involved.
TEST(BigQueryDefinitions, RoutinesAndTablesWrittenFromTheirResources) {
  struct Case {
    ObjectKind kind;
    std::string resource;
    std::string text;
  };
  // Among the rules kept: an argument without a type becomes ANY TYPE, and one without a name is
  // written as an empty quoted name. A reserved word is quoted, an apostrophe in a description is
  // escaped, and partitioning that names no column falls back to the pseudo column _PARTITIONTIME.
  const Case cases[] = {
      {ObjectKind::function,
       R"({"language": "JAVASCRIPT", "arguments": [{"name": "x", "dataType": {"typeKind": "FLOAT64"}}],
           "returnType": {"typeKind": "FLOAT64"}, "definitionBody": "  return x * 2;\n"})",
       "CREATE FUNCTION ds.f(x FLOAT64) RETURNS FLOAT64\nLANGUAGE javascript AS r\"\"\"\nreturn x * 2;\n\"\"\";\n"},
      {ObjectKind::function, R"({"arguments": [{"name": "t"}, {"dataType": {}}], "definitionBody": "t"})",
       "CREATE FUNCTION ds.f(t ANY TYPE, `` ANY TYPE) AS (\n  t\n);\n"},
      {ObjectKind::procedure, R"({"arguments": [], "definitionBody": "BEGIN SELECT 1; END"})",
       "CREATE PROCEDURE ds.f()\nBEGIN SELECT 1; END;\n"},
      {ObjectKind::table, R"({"schema": {"fields": [{"name": "select", "type": "STRING", "description": "it's"}]}})",
       "CREATE TABLE ds.f (\n  `select` STRING OPTIONS(description = 'it\\'s')\n);\n"},
      {ObjectKind::table,
       R"({"schema": {"fields": [{"name": "id", "type": "INT64", "mode": "REQUIRED"}]},
           "tableConstraints": {"primaryKey": {"columns": ["id"]}},
           "timePartitioning": {"type": "HOUR"}})",
       "CREATE TABLE ds.f (\n  id INT64 NOT NULL,\n  PRIMARY KEY (id) NOT ENFORCED\n)\n"
       "PARTITION BY TIMESTAMP_TRUNC(_PARTITIONTIME, HOUR);\n"},
  };
  for (const Case& c : cases) {
    const ObjectRef object{c.kind, "p", "ds", "f", std::nullopt};
    const json::Value resource = *json::parse(c.resource);
    // Only tables go to the table writer. Functions and procedures share the other one, which
    // picks the wording by kind.
    EXPECT_EQ(c.kind == ObjectKind::table ? synthesize_create_table(object, resource)
                                          : routine_statement(object, resource),
              c.text)
        << c.resource;
  }
}

// The statement texts of the jobs created since the last reset, in order.
std::vector<std::string> job_texts(BigQueryFake& fake) {
  // Selects inserts by the end of the path, so the requests that cancel a job, which end in
  // /cancel, are left out. A dry run is told apart by the presence of its field and marked in the
  // text, as it changes nothing.
  std::vector<std::string> out;
  for (const json::Value& call : fake.calls("api")) {
    if (call.find("method")->as_string() != "POST" || !call.find("path")->as_string().ends_with("/jobs")) continue;
    const json::Value& configuration = *call.find("body")->find("configuration");
    std::string text = configuration.find("query")->find("query")->as_string();
    if (configuration.find("dryRun")) text = "dry run: " + text;
    out.push_back(std::move(text));
  }
  return out;
}

// One planned row edit: the new name is @p1 and the row's id @p2, in the order of the values. The
// expected count, one row unless stated otherwise, is what the session compares with the number
// the service reports.
PlannedStatement rename(std::string id, std::string name, std::optional<std::uint64_t> expected = 1) {
  return PlannedStatement{"UPDATE `shop`.`customers` SET `name` = @p1 WHERE `id` = CAST(@p2 AS INT64)",
                          {json::Value(std::move(name)), json::Value(std::move(id))}, expected};
}

std::vector<std::string> names_in_store(BigQueryFake& fake) {
  std::vector<std::string> out;
  // Held in a local so that the array being looped over stays alive for the whole loop.
  const json::Value rows = fake.table("shop.customers");
  for (const json::Value& row : rows.as_array()) out.push_back(row.as_array()[1].as_string());
  return out;
}

TEST_F(BigQueryEmulator, AnEditRunsInOneSessionTransactionAndCommits) {
  fake_.reset();
  // An edit is given as a source that is pulled item by item, not as a finished list. The session
  // runs each statement as it arrives and commits when the source has no more.
  ASSERT_TRUE(session_->apply_changes("", planned_source({rename("1", "Ada L."), rename("2", "G. Hopper")})));
  EXPECT_EQ(names_in_store(fake_), (std::vector<std::string>{"Ada L.", "G. Hopper", "Linus"}));
  // The SQL of a rename does not depend on its arguments, which travel as parameters. One text
  // therefore stands for every update in the expected lists.
  const std::string update = rename("1", "").sql;
  // The order is the point: a single dry run comes first although there are two updates, then
  // BEGIN, the updates, COMMIT, and the end of the session. Closing the session explicitly keeps
  // it from staying open on the service after the edit.
  EXPECT_EQ(job_texts(fake_), (std::vector<std::string>{"dry run: " + update, "BEGIN TRANSACTION", update, update,
                                                        "COMMIT TRANSACTION", "CALL BQ.ABORT_SESSION()"}));
  // Every job after BEGIN names the session and the dry run's location.
  std::set<std::string> sessions;
  for (const json::Value& call : fake_.calls("api")) {
    if (call.find("method")->as_string() != "POST" || !call.find("path")->as_string().ends_with("/jobs")) continue;
    const json::Value& body = *call.find("body");
    // The dry run is left out because the location is only learned from its answer. Every later
    // job has to state it, BEGIN included, because a session lives in one location.
    if (body.find("configuration")->find("dryRun")) continue;
    EXPECT_EQ(body.find("jobReference")->find("location")->as_string(), "US");
    // BEGIN opens the session and cannot name it yet, so it has no connection properties. The jobs
    // after it must all carry the same id; a statement outside the session would be applied at
    // once and not rolled back with the others.
    if (const json::Value* props = body.find("configuration")->find("query")->find("connectionProperties"))
      sessions.insert(props->as_array()[0].find("value")->as_string());
  }
  EXPECT_EQ(sessions.size(), 1u);

  fake_.reset();
  // A source without any item succeeds and sends nothing, not even a BEGIN.
  ASSERT_TRUE(session_->apply_changes("", planned_source({})));
  EXPECT_TRUE(fake_.calls("api").empty());
}

TEST_F(BigQueryEmulator, AFailedEditLeavesNothingApplied) {
  // Each case breaks the edit at another point, and the tail lists the last jobs sent. They show
  // that the transaction is rolled back before its session is closed, and that nothing more is
  // sent if no session was opened.
  struct Case {
    std::string name;
    std::string script;
    std::vector<PlannedItem> items;
    std::string message;
    std::vector<std::string> tail;  // the last jobs sent
  };
  const std::string update = rename("1", "").sql;
  // In the first case the update for id 999 matches no row while one was expected. The edit stops
  // there: the third item is never sent, and the first update, which had worked, is rolled back.
  const Case cases[] = {
      {"a count mismatch", "{}", {rename("1", "changed"), rename("999", "nobody"), rename("2", "never pulled")},
       "Expected to change 1 row(s) but 0 matched. Nothing was saved; the row may have been changed or "
       "deleted by someone else.",
       {update, update, "ROLLBACK TRANSACTION", "CALL BQ.ABORT_SESSION()"}},
      {"a failed commit",
       R"({"COMMIT TRANSACTION": {"no_schema": true, "error": {"reason": "invalidQuery", "message": "Transaction was aborted"}}})",
       {rename("1", "changed")}, "Transaction was aborted",
       {update, "COMMIT TRANSACTION", "ROLLBACK TRANSACTION", "CALL BQ.ABORT_SESSION()"}},
      {"a later error item", "{}", {rename("1", "changed"), std::unexpected(AppError::invalid_input("bad cell"))},
       "bad cell", {update, "ROLLBACK TRANSACTION", "CALL BQ.ABORT_SESSION()"}},
      {"a BEGIN without a session",
       R"({"BEGIN TRANSACTION": {"no_schema": true, "no_session": true}})", {rename("1", "changed")},
       "BigQuery opened no session for this edit; nothing was saved.", {"BEGIN TRANSACTION"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.reset();
    fake_.script(c.script);
    auto failed = session_->apply_changes("", planned_source(c.items));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, c.message);
    // The store is compared as a whole, so this also catches an update that ran before the failure
    // and was kept.
    EXPECT_EQ(names_in_store(fake_), (std::vector<std::string>{"Ada", "Grace", "Linus"}));
    const std::vector<std::string> sent = job_texts(fake_);
    // Checked first because the line below counts back from the end of the list, which would leave
    // it if fewer jobs had been sent.
    ASSERT_GE(sent.size(), c.tail.size());
    EXPECT_EQ(std::vector<std::string>(sent.end() - static_cast<std::ptrdiff_t>(c.tail.size()), sent.end()), c.tail);
  }

  ConnConfig config = fake_.config();
  config.read_only = true;
  auto read_only = open_session(config);
  fake_.reset();
  // Shows that a read-only connection refuses before it asks the source for anything, so no work
  // is spent on planning edits that cannot be saved.
  bool pulled = false;
  auto refused = read_only->apply_changes("", [&]() -> std::optional<PlannedItem> {
    pulled = true;
    return std::nullopt;
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::permission);
  EXPECT_FALSE(pulled);
  EXPECT_TRUE(fake_.calls("api").empty());
}

TEST_F(BigQueryEmulator, ExplainIsADryRunAndAnalyzeRunsTheJob) {
  fake_.reset();
  auto dry = session_->explain("SELECT id FROM shop.orders", {}, false, 0);
  ASSERT_TRUE(dry) << dry.error().message;
  EXPECT_FALSE(dry->analyzed);
  EXPECT_EQ(dry->plan.label, "SELECT (dry run)");
  const auto calls = fake_.calls("api");
  // A plain explain is one insert marked as a dry run. No job runs, so there is nothing to wait
  // for and no statistics to fetch afterwards.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].find("body")->find("configuration")->find("dryRun")->as_bool());

  // The stages name their inputs, and the tree is built from the end: S01 takes its rows from S00,
  // so S01 becomes the root and S00 its child.
  fake_.script(R"({"SELECT staged": {"generate": 2, "statistics": {"query": {"queryPlan": [
                   {"id": "0", "name": "S00: Input"}, {"id": "1", "name": "S01: Output", "inputStages": ["0"]}]}}}})");
  auto measured = session_->explain("SELECT staged", {}, true, 0);
  ASSERT_TRUE(measured) << measured.error().message;
  EXPECT_TRUE(measured->analyzed);
  EXPECT_EQ(measured->plan.label, "S01: Output");
  ASSERT_EQ(measured->plan.children.size(), 1u);
  EXPECT_EQ(measured->plan.children[0].label, "S00: Input");

  auto bad = session_->explain("SELEC x", {}, false, 0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ErrorKind::syntax);

  ConnConfig config = fake_.config();
  config.read_only = true;
  auto read_only = open_session(config);
  fake_.reset();
  // Analysing runs the statement for real, so on a read-only connection a DELETE is refused before
  // any request. The same DELETE is accepted below without analysis, as a dry run changes nothing.
  auto refused = read_only->explain("DELETE FROM shop.orders WHERE true", {}, true, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::permission);
  EXPECT_TRUE(fake_.calls("api").empty());
  EXPECT_TRUE(read_only->explain("DELETE FROM shop.orders WHERE true", {}, false, 0));
}

TEST(BigQueryActivity, RunningJobsAreListedAndKilledFromTheMonitor) {
  for (bool refuse_all_users : {false, true}) {
    SCOPED_TRACE(refuse_all_users);
    // The second round has the fake refuse the listing of all users' jobs. The monitor must then
    // still find the held job, and report one more part as unavailable: two instead of one.
    BigQueryFake fake(refuse_all_users ? std::vector<std::string>{"--refuse-all-users"} : std::vector<std::string>{});
    // Two sessions, because the editor's is blocked in its statement. The watcher sees the job
    // only through the service, as a second user of the monitor would.
    auto editor = open_session(fake.config());
    auto watcher = open_session(fake.config());
    ASSERT_TRUE(editor && watcher);
    fake.script(R"({"SELECT held": {"hold": true, "generate": 1}})");
    auto running = std::async(std::launch::async, [&] { return editor->execute("SELECT held", {}, 10, 0); });
    while (!editor->job_running()) std::this_thread::sleep_for(10ms);
    std::optional<ProcessInfo> held;
    // The job may not be listed yet when the first snapshot is taken, so up to 100 are tried, 20
    // ms apart, which is about two seconds plus the time of the requests.
    for (int i = 0; i < 100 && !held; ++i) {
      auto snapshot = watcher->monitor()->snapshot(60);
      ASSERT_TRUE(snapshot) << snapshot.error().message;
      EXPECT_EQ(snapshot->unavailable.size(), refuse_all_users ? 2u : 1u);
      for (const ProcessInfo& p : snapshot->processes) {
        if (p.query == "SELECT held") held = p;
      }
      if (!held) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(held);
    EXPECT_TRUE(held->active);
    // A process number that belongs to no job gives false and not an error: the job may simply
    // have ended since the list was shown.
    EXPECT_EQ(*watcher->monitor()->kill_process(held->pid + 1, false), false);
    auto killed = watcher->monitor()->kill_process(held->pid, false);
    ASSERT_TRUE(killed) << killed.error().message;
    EXPECT_TRUE(*killed);
    auto result = running.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ErrorKind::cancelled);
    // The editor never called cancel itself, so it learns of the kill from the service. The
    // service's reason word, stopped, is kept as the code, and the kind is the same as for a
    // cancel of its own.
    EXPECT_EQ(result.error().code, "stopped");
  }
}

TEST_F(BigQueryEmulator, TheLargestTablesComeFromEachDatasetsMetadata) {
  auto largest = session_->monitor()->largest_tables("", 5);
  ASSERT_TRUE(largest) << largest.error().message;
  // The tables come largest first, and the view of the same dataset is not among them. Limits of 0
  // are honoured as none, as in the search.
  ASSERT_EQ(largest->size(), 2u);
  EXPECT_EQ((*largest)[0].object.name, "customers");
  EXPECT_EQ((*largest)[0].object.schema, "shop");
  EXPECT_EQ((*largest)[0].total_bytes, 192);
  EXPECT_EQ((*largest)[0].rows, 3);
  EXPECT_EQ((*largest)[1].object.name, "orders");
  EXPECT_TRUE(session_->monitor()->largest_tables("", 0)->empty());
  EXPECT_TRUE(session_->monitor()->server_settings(std::string("x"))->empty());
}

TEST_F(BigQueryEmulator, TheSchemaModelReadsColumnsAndKeysOfEachDataset) {
  // The fake picks its answer by the exact statement text, so this string and the next must match
  // the SQL the session sends character for character. A change to the catalog queries has to be
  // made here too.
  const std::string columns =
      "SELECT c.table_name, t.table_type, c.column_name, c.data_type, c.is_nullable FROM "
      "`demo-project`.`shop`.INFORMATION_SCHEMA.COLUMNS c JOIN `demo-project`.`shop`.INFORMATION_SCHEMA.TABLES t "
      "ON t.table_name = c.table_name ORDER BY c.table_name, c.ordinal_position LIMIT 40000";
  const std::string keys =
      "SELECT k.table_name, k.column_name FROM `demo-project`.`shop`.INFORMATION_SCHEMA.KEY_COLUMN_USAGE k "
      "JOIN `demo-project`.`shop`.INFORMATION_SCHEMA.TABLE_CONSTRAINTS c ON c.constraint_name = k.constraint_name "
      "AND c.table_name = k.table_name WHERE c.constraint_type = 'PRIMARY KEY'";
  // One schema of five text columns serves both answers. The rows for the keys fill only the first
  // two.
  const std::string string_fields =
      R"([{"name": "a", "type": "STRING"}, {"name": "b", "type": "STRING"}, {"name": "c", "type": "STRING"},
          {"name": "d", "type": "STRING"}, {"name": "e", "type": "STRING"}])";
  fake_.script("{" + json_text(columns) + R"(: {"schema": )" + string_fields + R"(, "rows": [
      ["customers", "BASE TABLE", "id", "INT64", "NO"], ["customers", "BASE TABLE", "name", "STRING", "YES"],
      ["mv", "MATERIALIZED VIEW", "n", "INT64", "YES"], ["v", "VIEW", "id", "INT64", "YES"]]},)" +
               json_text(keys) + R"(: {"schema": )" + string_fields + R"(, "rows": [["customers", "id"]]}})");
  auto model = session_->schema_model(std::nullopt, std::string("shop"));
  ASSERT_TRUE(model) << model.error().message;
  ASSERT_EQ(model->tables.size(), 3u);
  EXPECT_EQ(model->tables[0].object.kind, ObjectKind::table);
  // The model was asked for without a database, and the objects still name the project, so their
  // references can be used in later calls.
  EXPECT_EQ(model->tables[0].object.database, "demo-project");
  ASSERT_EQ(model->tables[0].columns.size(), 2u);
  // The columns query knows nothing of keys. The mark comes from the second query, matched by
  // table and column, which is why name in the same table stays without it.
  EXPECT_TRUE(model->tables[0].columns[0].primary_key);
  EXPECT_FALSE(model->tables[0].columns[0].nullable);
  EXPECT_FALSE(model->tables[0].columns[1].primary_key);
  EXPECT_TRUE(model->tables[0].columns[1].nullable);
  EXPECT_EQ(model->tables[1].object.kind, ObjectKind::materialized_view);
  EXPECT_EQ(model->tables[2].object.kind, ObjectKind::view);
  EXPECT_FALSE(model->truncated);
  // Catalog reads carry a two-minute job time-out.
  for (const json::Value& call : fake_.calls("api")) {
    if (call.find("method")->as_string() != "POST" || !call.find("path")->as_string().ends_with("/jobs")) continue;
    EXPECT_EQ(call.find("body")->find("configuration")->find("jobTimeoutMs")->as_string(), "120000");
  }
  // Without a schema every dataset is read in order; the first one's failing
  // columns query is the answer.
  fake_.reset();
  // The reset also removed the scripted answers, so the columns query of the first dataset now
  // fails, and the whole read fails with it instead of returning a partial model.
  auto all = session_->schema_model(std::nullopt, std::nullopt);
  ASSERT_FALSE(all);
  const std::vector<std::string> sent = job_texts(fake_);
  ASSERT_FALSE(sent.empty());
  EXPECT_NE(sent[0].find("`demo-project`.`audit`.INFORMATION_SCHEMA.COLUMNS"), std::string::npos);
}

TEST_F(BigQueryEmulator, ATenMegabyteTextIsCutInTheEditorAndWholeInAnExport) {
  // The text is 10 x 1024 x 1024 bytes long, far above the limit for a cell in the editor.
  fake_.script(R"({"SELECT s FROM big": {"text_bytes": 10485760}})");
  auto shown = session_->execute("SELECT s FROM big", {}, 10, 0);
  ASSERT_TRUE(shown) << shown.error().message;
  const Cell& cut = shown->page->rows.at(0).at(0);
  const auto* text = cut.get_if<Cell::Text>();
  ASSERT_TRUE(text);
  // Cut on a character boundary: é is two bytes.
  EXPECT_EQ(text->value.size(), kResultTextLimit);
  // The cell itself says that it was cut, so the grid can tell a shortened value from a complete
  // one.
  EXPECT_EQ(text->truncated, true);
  std::size_t exported = 0;
  bool whole = false;
  // The same query read as a stream. An export must not lose data, so the limit of the editor does
  // not apply and the cell arrives in full, without the mark.
  RowSink sink = [&](std::span<const ColumnMeta>, std::vector<CellRow>& rows) -> Result<void> {
    for (const CellRow& row : rows) {
      if (const auto* t = row.at(0).get_if<Cell::Text>()) {
        exported = t->value.size();
        whole = !t->truncated;
      }
    }
    return {};
  };
  ASSERT_TRUE(session_->stream_rows("", "SELECT s FROM big", {}, sink));
  EXPECT_EQ(exported, 10485760u);
  EXPECT_TRUE(whole);
}

TEST(BigQueryOutage, AServiceThatDiesMidWaitIsANetworkErrorAndTheNextStatementWorksOnceItIsBack) {
  // Held by pointer so that the test can end the fake in the middle of a request. The port is
  // noted first, because the replacement has to appear at the same address.
  auto first = std::make_unique<BigQueryFake>();
  const int port = first->port();
  auto session = open_session(first->config());
  ASSERT_TRUE(session);
  first->script(R"({"SELECT held": {"hold": true, "generate": 1}})");
  auto running = std::async(std::launch::async, [&] { return session->execute("SELECT held", {}, 10, 0); });
  while (!session->job_running()) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(300ms);
  first.reset();  // killed while the long poll waits
  auto broken = running.get();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, ErrorKind::network);
  EXPECT_EQ(broken.error().action, "Check the host, port and that the server is reachable from this machine.");
  // Nothing listens on the port now, so this statement fails at connecting, while the one before
  // lost its connection during the wait. Both are network errors to the user.
  auto refused = session->execute("SELECT id FROM shop.orders", {}, 10, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::network);

  // A new service on the old port. The session was not reopened: it has to drop its dead
  // connection and make a new one by itself.
  BigQueryFake back({"--port", std::to_string(port)});
  auto again = session->execute("SELECT id FROM shop.orders ORDER BY id", {}, 10, 0);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(column_of(again->page->rows, 0), (std::vector<std::string>{"10", "11"}));
}

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's own count; its header does not ship with this compiler.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

// The bytes the program holds now. Under the address sanitizer freed memory
// waits in a quarantine that resident size counts, so read the allocator's
// own figure there.
std::size_t live_heap_bytes() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  // uordblks is the number of bytes in blocks currently handed out by malloc's arenas, so memory
  // that was freed but kept for reuse does not count. mallinfo2 reports it in a size_t, where the
  // older mallinfo wraps beyond what an int holds.
  return mallinfo2().uordblks;
#endif
}

TEST_F(BigQueryEmulator, AnExportOfAMillionRowsKeepsMemoryFlat) {
  fake_.script(R"({"SELECT n FROM million": {"generate": 1000000}})");
  std::uint64_t rows = 0;
  std::size_t peak_first = 0;
  std::size_t peak_rest = 0;
  std::uint64_t last = 0;
  bool ordered = true;
  RowSink sink = [&](std::span<const ColumnMeta>, std::vector<CellRow>& batch) -> Result<void> {
    for (const CellRow& row : batch) {
      const std::uint64_t n = std::stoull(text_of(row.at(0)));
      // Each value has to follow the previous one by exactly 1. The flag stays false after the
      // first slip, so a page that is lost, repeated or out of order anywhere in the million rows
      // is noticed.
      ordered = ordered && n == last + 1;
      last = n;
    }
    rows += batch.size();
    // Splits the export after row 600,000, that is twelve pages of 50,000, and keeps one peak for
    // each part. Memory that grew with the number of rows would make the second peak clearly
    // higher.
    std::size_t& peak = rows <= 600000 ? peak_first : peak_rest;
    peak = std::max(peak, live_heap_bytes());
    return {};
  };
  ASSERT_TRUE(session_->stream_rows("", "SELECT n FROM million", {}, sink));
  // A measurement stuck at zero would make the comparison of the peaks meaningless, so it is
  // checked first.
  ASSERT_GT(peak_first, 0u);
  EXPECT_EQ(rows, 1000000u);
  EXPECT_TRUE(ordered);
  // One page of 50,000 rows at a time: what the last eight pages hold at their
  // peak is what the first twelve held.
  EXPECT_LT(peak_rest, peak_first + 64u * 1024 * 1024);
}

TEST_F(BigQueryEmulator, ForeignKeysAndTheTablesAViewReadsAreItsDependencies) {
  const ObjectRef orders{ObjectKind::table, "demo-project", "shop", "orders", std::nullopt};
  auto structure = session_->describe_object(orders);
  ASSERT_TRUE(structure) << structure.error().message;
  ASSERT_EQ(structure->foreign_keys.size(), 1u);
  // The target is a full reference with project and dataset, equal to the one a caller would write
  // by hand, so the explorer can jump to it.
  EXPECT_EQ(structure->foreign_keys[0].target,
            (ObjectRef{ObjectKind::table, "demo-project", "shop", "customers", std::nullopt}));
  EXPECT_EQ(structure->foreign_keys[0].columns, (std::vector<std::string>{"customer_id"}));
  ASSERT_EQ(structure->constraints.size(), 2u);
  EXPECT_EQ(structure->constraints[1].definition,
            "FOREIGN KEY (customer_id) REFERENCES shop.customers (id) NOT ENFORCED");
  auto ddl = session_->object_definition(orders);
  ASSERT_TRUE(ddl);
  // The expected line ends without a comma, which makes the foreign key the last entry in the
  // column list. The rest of the statement is covered by the definitions test.
  EXPECT_NE(ddl->find("  CONSTRAINT fk_customer FOREIGN KEY (customer_id) REFERENCES shop.customers (id) NOT ENFORCED\n"),
            std::string::npos) << *ddl;

  auto uses = session_->object_dependencies(orders);
  ASSERT_TRUE(uses);
  ASSERT_EQ(uses->uses.size(), 1u);
  // The relation names the constraint, so that several keys between the same two tables can be
  // told apart. For the view below it is just the word reads.
  EXPECT_EQ(uses->uses[0].relation, "foreign key fk_customer");
  auto view = session_->object_dependencies(
      ObjectRef{ObjectKind::view, "demo-project", "shop", "big_customers", std::nullopt});
  ASSERT_TRUE(view) << view.error().message;
  ASSERT_EQ(view->uses.size(), 1u);
  EXPECT_EQ(view->uses[0].object.name, "customers");
  EXPECT_EQ(view->uses[0].relation, "reads");
  fake_.reset();
  // For a function the list is empty without asking the service, so an empty answer does not prove
  // that the function reads no table.
  auto routine = session_->object_dependencies(
      ObjectRef{ObjectKind::function, "demo-project", "shop", "add_tax", std::nullopt});
  ASSERT_TRUE(routine);
  EXPECT_TRUE(routine->uses.empty());
  EXPECT_TRUE(fake_.calls("api").empty());
}

// A grid save the server takes and never answers ends at the statement
// time-out the user set, or at once when cancelled, the cancel's own
// connection stalled too.
TEST(BigQueryEdits, ASaveTheServerNeverAnswersEndsAtTheStatementTimeOutOrAtACancel) {
  for (const bool cancelled : {false, true}) {
    SCOPED_TRACE(cancelled ? "cancelled" : "timed out");
    BigQueryFake fake;
    // The session talks to the fake through this proxy, added without delay. It lets the test
    // stall the traffic on the way while the fake itself goes on working.
    auto link = std::make_unique<cv::testing::LatencyProxy>("127.0.0.1", static_cast<std::uint16_t>(fake.port()), 0ms);
    ConnConfig config = fake.config();
    config.properties["endpoint"] = "http://127.0.0.1:" + std::to_string(link->port());
    auto session = open_session(config);
    ASSERT_TRUE(session);
    // The same save is used twice, once over the working link and once held up, so the link is the
    // only difference between the success and the failure.
    const auto save = [&] {
      return session->apply_changes_within("", planned_source({rename("1", "Held")}), cv::testing::kHeldSaveTimeoutSecs);
    };
    // Shows that a save gets through the proxy. Without it, a wrong address could pass for the
    // stall the test is about.
    ASSERT_TRUE(save()) << "the save before the stall";
    if (!cancelled) {
      EXPECT_EQ(cv::testing::held_save_error(link, save).message, "BigQuery did not answer in time.");
      continue;
    }
    // The extra callback cancels the session from outside while the save hangs. The user is told
    // that the statement was cancelled and, in the detail, that nothing was saved.
    const AppError error = cv::testing::held_save_error(link, save, [&] { return session->cancel(); });
    EXPECT_EQ(error.message, "The statement was cancelled.");
    EXPECT_EQ(error.detail, "Nothing was saved.");
  }
}

}  // namespace
}  // namespace cv::bigquery
