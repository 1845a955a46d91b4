// Key files and the service account's signed assertion.
#include "engines/bigquery/credentials.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>

#include "core/base64.hpp"
#include "core/json/value.hpp"

namespace cv::bigquery {
namespace {

struct TestKey {
  std::shared_ptr<EVP_PKEY> key;
  std::string pem;
};

const TestKey& test_key() {
  static const TestKey made = [] {
    std::shared_ptr<EVP_PKEY> key(EVP_RSA_gen(2048), EVP_PKEY_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return TestKey{key, std::string(data, static_cast<std::size_t>(n))};
  }();
  return made;
}

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out + "\"";
}

std::string service_file(std::string_view extra) {
  return "{\"type\":\"service_account\",\"client_email\":\"sa@example.test\",\"private_key\":" +
         json_string(test_key().pem) + std::string(extra) + "}";
}

std::string message_of(std::string_view text) {
  auto got = load_credentials(text);
  return got ? std::string("accepted") : got.error().message;
}

std::string reason(std::string_view r) {
  return "The key file is not a usable Google credentials file: " + std::string(r) + ".";
}

TEST(BigQueryKeyFile, RefusalsGiveTheirReason) {
  const std::string user_ok =
      R"({"type":"authorized_user","client_id":"id","client_secret":"s","refresh_token":"r"})";
  const std::string pkcs1 =
      "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n";
  const std::string encrypted =
      "-----BEGIN ENCRYPTED PRIVATE KEY-----\nAAAA\n-----END ENCRYPTED PRIVATE KEY-----\n";
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"\xEF\xBB\xBF" + user_ok, reason("it is not JSON")},
      {R"({"type":null})", reason("it is not JSON")},
      {R"({"client_id":"x"})", reason("it is not JSON")},
      {user_ok + " x", reason("it is not JSON")},
      {user_ok + " \n\t", "accepted"},
      {R"({"type":"authorized_user","client_id":5,"client_secret":"s","refresh_token":"r"})",
       reason("it is not JSON")},
      {R"({"type":"authorized_user","type":"authorized_user","client_id":"i","client_secret":"s","refresh_token":"r"})",
       reason("it is not JSON")},
      {"[1]", reason("it is not JSON")},
      {R"({"type":"Service_Account"})",
       reason("credentials of type `Service_Account` are not supported")},
      {R"({"type":"external_account"})",
       reason("credentials of type `external_account` are not supported")},
      {R"({"type":"service_account"})", reason("client_email is missing")},
      {R"({"type":"service_account","client_email":"a"})", reason("private_key is missing")},
      {R"({"type":"service_account","client_email":"a","private_key":)" + json_string(pkcs1) + "}",
       reason("the private key is in the old PKCS #1 format, not PKCS #8")},
      {R"({"type":"service_account","client_email":"a","private_key":)" + json_string(encrypted) +
           "}",
       reason("the private key is encrypted with a passphrase")},
      {service_file(R"(,"token_uri":"http://x/token")"),
       reason("the token_uri is not an HTTPS address")},
      {service_file(R"(,"token_uri":"HTTPS://x/token")"),
       reason("the token_uri is not an HTTPS address")},
      {service_file(R"(,"token_uri":"https://")"), "accepted"},
      {R"({"type":"authorized_user"})", reason("client_id is missing")},
      {R"({"type":"authorized_user","client_id":"","client_secret":null})",
       reason("client_secret is missing")},
      {R"({"type":"authorized_user","client_id":"","client_secret":""})",
       reason("refresh_token is missing")},
      // Members the type ignores are not examined.
      {R"({"type":"authorized_user","client_id":"i","client_secret":"s","refresh_token":"r","private_key":"junk"})",
       "accepted"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of(c.text), c.message) << c.text;

  auto refused = load_credentials("{");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::auth);
  EXPECT_EQ(refused.error().action,
            "Download a JSON key for the service account from the Google Cloud console.");
  EXPECT_FALSE(refused.error().code || refused.error().detail || refused.error().hint);
}

TEST(BigQueryKeyFile, AcceptedFilesKeepTheirValues) {
  auto user = load_credentials(
      R"({"type":"authorized_user","client_id":"i","client_secret":"s","refresh_token":"r"})");
  ASSERT_TRUE(user);
  const auto& u = std::get<AuthorizedUser>(*user);
  EXPECT_EQ(u.client_id, "i");
  EXPECT_EQ(u.client_secret, "s");
  EXPECT_EQ(u.refresh_token, "r");
  EXPECT_EQ(u.token_uri, kDefaultTokenUri);

  auto sa = load_credentials(
      service_file(R"(,"private_key_id":"k1","token_uri":"https://127.0.0.1:9/t")"));
  ASSERT_TRUE(sa);
  const auto& s = std::get<ServiceAccount>(*sa);
  EXPECT_EQ(s.client_email, "sa@example.test");
  EXPECT_EQ(s.private_key_id, "k1");
  EXPECT_EQ(s.token_uri, "https://127.0.0.1:9/t");

  auto empty_email =
      load_credentials(R"({"type":"service_account","client_email":"","private_key":)" +
                       json_string(test_key().pem) + "}");
  ASSERT_TRUE(empty_email);
  EXPECT_EQ(std::get<ServiceAccount>(*empty_email).client_email, "");
}

std::vector<std::uint8_t> base64url(std::string_view text) {
  std::string std_text(text);
  for (char& c : std_text) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  auto bytes = base64_decode(std_text, {.padding_optional = true});
  EXPECT_TRUE(bytes) << text;
  return bytes.value_or(std::vector<std::uint8_t>{});
}

std::string as_text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

struct Jwt {
  std::string header, claims, signed_part;
  std::vector<std::uint8_t> signature;
};

Jwt split(const std::string& jwt) {
  auto a = jwt.find('.');
  auto b = jwt.find('.', a + 1);
  return {as_text(base64url(jwt.substr(0, a))), as_text(base64url(jwt.substr(a + 1, b - a - 1))),
          jwt.substr(0, b), base64url(jwt.substr(b + 1))};
}

TEST(BigQueryAssertion, SignedWithTheKeyAndCarriesTheClaims) {
  for (bool with_kid : {true, false}) {
    auto creds = load_credentials(service_file(with_kid ? R"(,"private_key_id":"k1")" : ""));
    ASSERT_TRUE(creds);
    auto jwt = service_account_assertion(std::get<ServiceAccount>(*creds), 1700000000);
    ASSERT_TRUE(jwt);
    Jwt parts = split(*jwt);
    EXPECT_EQ(parts.header, with_kid ? R"({"kid":"k1","alg":"RS256","typ":"JWT"})"
                                     : R"({"alg":"RS256","typ":"JWT"})");
    EXPECT_EQ(parts.claims,
              R"({"iss":"sa@example.test","scope":"https://www.googleapis.com/auth/bigquery",)"
              R"("aud":"https://oauth2.googleapis.com/token","iat":1700000000,"exp":1700003600})");

    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    ASSERT_EQ(EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, test_key().key.get()),
              1);
    EXPECT_EQ(EVP_DigestVerify(ctx.get(), parts.signature.data(), parts.signature.size(),
                               reinterpret_cast<const unsigned char*>(parts.signed_part.data()),
                               parts.signed_part.size()),
              1);
  }
}

}  // namespace
}  // namespace cv::bigquery
