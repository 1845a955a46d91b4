#include "core/keypair.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/json/value.hpp"
#include "core/json/writer.hpp"

namespace cv {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Runs one PEM writer into a memory BIO and returns what it wrote.
template <class Write>
std::string pem_of(Write write) {
  BIO* bio = BIO_new(BIO_s_mem());
  EXPECT_EQ(write(bio), 1);
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(length));
  BIO_free(bio);
  return out;
}

std::string pkcs8_pem(EVP_PKEY* key) {
  return pem_of([&](BIO* bio) {
    return PEM_write_bio_PKCS8PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  });
}

// The base64 lines between the begin and end lines, joined.
std::string body_of(const std::string& pem) {
  std::string body;
  std::size_t start = pem.find('\n') + 1;
  std::size_t end = pem.find("-----END");
  for (char c : pem.substr(start, end - start)) {
    if (c != '\n') body.push_back(c);
  }
  return body;
}

std::string pem_with_body(const std::string& body) {
  std::string pem = "-----BEGIN PRIVATE KEY-----\n";
  for (std::size_t i = 0; i < body.size(); i += 64) pem += body.substr(i, 64) + "\n";
  return pem + "-----END PRIVATE KEY-----\n";
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::vector<unsigned char> der_of(EVP_PKEY* key) {
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
  unsigned char* der = nullptr;
  int length = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
  std::vector<unsigned char> out(der, der + length);
  OPENSSL_free(der);
  PKCS8_PRIV_KEY_INFO_free(info);
  return out;
}

std::string base64_of(const std::vector<unsigned char>& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// base64url without padding, decoded with OpenSSL's own decoder.
std::string from_base64url(std::string text) {
  for (char& c : text) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  std::size_t padding = (4 - text.size() % 4) % 4;
  text.append(padding, '=');
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  EXPECT_GE(n, 0);
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts(1);
  for (char c : text) {
    if (c == separator) {
      parts.emplace_back();
    } else {
      parts.back().push_back(c);
    }
  }
  return parts;
}

bool verifies(EVP_PKEY* key, const std::string& input, const std::string& signature) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()),
                             signature.size(), reinterpret_cast<const unsigned char*>(input.data()),
                             input.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

// Keys made once per run with OpenSSL; nothing is read from files.
class KeyPairTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // One RSA key whose PKCS #8 base64 ends in padding, for the padding case.
    for (int attempt = 0; attempt < 20 && !rsa_; ++attempt) {
      Pkey key(EVP_RSA_gen(2048));
      ASSERT_NE(key, nullptr);
      if (body_of(pkcs8_pem(key.get())).ends_with("=")) rsa_ = std::move(key);
    }
    ASSERT_NE(rsa_, nullptr);
    other_rsa_.reset(EVP_RSA_gen(2048));
    ec_.reset(EVP_EC_gen("P-256"));
    ASSERT_NE(other_rsa_, nullptr);
    ASSERT_NE(ec_, nullptr);
  }
  static void TearDownTestSuite() {
    rsa_.reset();
    other_rsa_.reset();
    ec_.reset();
  }

  static std::string rsa_pem() { return pkcs8_pem(rsa_.get()); }

  static std::string encrypted_pem() {
    return pem_of([](BIO* bio) {
      char passphrase[] = "correct horse";
      return PEM_write_bio_PKCS8PrivateKey(bio, rsa_.get(), EVP_aes_256_cbc(), passphrase,
                                           sizeof passphrase - 1, nullptr, nullptr);
    });
  }

  static std::string pkcs1_pem() {
    return pem_of([](BIO* bio) {
      return PEM_write_bio_PrivateKey_traditional(bio, rsa_.get(), nullptr, nullptr, 0, nullptr,
                                                  nullptr);
    });
  }

  static RsaKeyPair load(const std::string& pem) {
    auto key = parse_rsa_private_key(pem);
    EXPECT_TRUE(key.has_value());
    return std::move(key).value();
  }

  static inline Pkey rsa_;
  static inline Pkey other_rsa_;
  static inline Pkey ec_;
};

TEST(KeyError, FixedTexts) {
  const std::pair<KeyError, const char*> cases[] = {
      {KeyError::encrypted, "the private key is encrypted with a passphrase"},
      {KeyError::pkcs1, "the private key is in the old PKCS #1 format, not PKCS #8"},
      {KeyError::no_pkcs8, "no PKCS #8 private key"},
      {KeyError::bad_base64, "the private key is not valid base64"},
      {KeyError::not_rsa, "the private key is not an RSA key"},
      {KeyError::sign_failed, "the token could not be signed"},
  };
  for (auto [error, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(key_error_text(error), text);
  }
}

TEST_F(KeyPairTest, ReadsPkcs8TheWayItIsWritten) {
  ASSERT_TRUE(pkcs8_pem(rsa_.get()).starts_with("-----BEGIN PRIVATE KEY-----"));
  const std::string pem = rsa_pem();
  std::string indented = "  " + replace_all(pem, "\n", "\n\t  ");
  std::string without_end = pem.substr(0, pem.find("-----END"));
  std::string spaced = replace_all(pem, "\n", "\u2028\u00a0\n\u3000");
  const struct {
    const char* name;
    std::string pem;
  } cases[] = {
      {"as written", pem},
      {"CR LF line ends", replace_all(pem, "\n", "\r\n")},
      {"indented lines", indented},
      {"no end line", without_end},
      {"Unicode white space", spaced},
      {"text around the block", "key for the warehouse:\n" + pem + "(end)\n"},
      {"body ends at the next begin line",
       without_end + "-----BEGIN PRIVATE KEY-----\n!!!!\n-----END PRIVATE KEY-----\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = parse_rsa_private_key(c.pem);
    ASSERT_TRUE(key.has_value()) << key_error_text(key.error());
    EXPECT_EQ(key->modulus_bytes(), 256u);
  }
}

TEST_F(KeyPairTest, RefusesWithTheFixedReasons) {
  const std::string pem = rsa_pem();
  const std::string body = body_of(pem);
  auto der = der_of(rsa_.get());
  auto with_junk = der;
  with_junk.push_back(0x00);
  auto damaged = der;
  damaged[damaged.size() - 10] ^= 0x01;  // inside the last CRT value
  const struct {
    const char* name;
    std::string pem;
    KeyError expected;
  } cases[] = {
      {"encrypted before a plain block", encrypted_pem() + pem, KeyError::encrypted},
      {"encrypted after a PKCS #1 block", pkcs1_pem() + encrypted_pem(), KeyError::encrypted},
      {"PKCS #1 with a PKCS #8 block", pem + pkcs1_pem(), KeyError::pkcs1},
      {"PKCS #1 alone", pkcs1_pem(), KeyError::pkcs1},
      {"empty text", "", KeyError::no_pkcs8},
      {"another block", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
       KeyError::no_pkcs8},
      {"begin line only", "-----BEGIN PRIVATE KEY-----", KeyError::no_pkcs8},
      {"empty body", "-----BEGIN PRIVATE KEY-----\n-----END PRIVATE KEY-----\n",
       KeyError::no_pkcs8},
      {"end line before begin line",
       "-----END PRIVATE KEY-----\n-----BEGIN PRIVATE KEY-----\r\n \t\r\n", KeyError::no_pkcs8},
      {"final padding missing", pem_with_body(body.substr(0, body.size() - 1)),
       KeyError::bad_base64},
      {"character outside the alphabet", pem_with_body("AB!D"), KeyError::bad_base64},
      {"url alphabet", pem_with_body("AB-_"), KeyError::bad_base64},
      {"padding inside", pem_with_body("AA==AAAA"), KeyError::bad_base64},
      {"stray bits before padding", pem_with_body("AB=="), KeyError::bad_base64},
      {"EC key", pkcs8_pem(ec_.get()), KeyError::not_rsa},
      {"garbage that decodes", pem_with_body("AA=="), KeyError::not_rsa},
      {"bytes after the structure", pem_with_body(base64_of(with_junk)), KeyError::not_rsa},
      {"damaged key values", pem_with_body(base64_of(damaged)), KeyError::not_rsa},
  };
  ASSERT_TRUE(body.ends_with("="));
  ASSERT_EQ(parse_rsa_private_key(pem_with_body(base64_of(der))).has_value(), true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = parse_rsa_private_key(c.pem);
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error(), c.expected) << key_error_text(key.error());
  }
}

TEST_F(KeyPairTest, SignsTokensThatTheRsaKeyVerifies) {
  RsaKeyPair key = load(rsa_pem());
  json::Value::Object header;
  header.push_back({"kid", "k1"});
  header.push_back({"alg", "none"});
  header.push_back({"typ", "jwt"});
  header.push_back({"alg", "HS256"});
  json::Value claims = json::Value::object();
  claims.add("iss", "ACCOUNT.USER").add("sub", "ACCOUNT.USER").add("exp", 1700000000);

  auto token = sign_jwt_rs256(key, header, claims);
  ASSERT_TRUE(token.has_value());
  auto parts = split(*token, '.');
  ASSERT_EQ(parts.size(), 3u);
  for (const auto& part : parts) {
    EXPECT_EQ(part.find_first_of("=+/"), std::string::npos) << part;
  }
  EXPECT_EQ(from_base64url(parts[0]), R"({"kid":"k1","alg":"RS256","typ":"JWT"})");
  EXPECT_EQ(from_base64url(parts[1]), json::to_json(claims));
  EXPECT_EQ(parts[2].size(), 342u);
  std::string signature = from_base64url(parts[2]);
  EXPECT_EQ(signature.size(), 256u);
  EXPECT_TRUE(verifies(rsa_.get(), parts[0] + "." + parts[1], signature));
  EXPECT_FALSE(verifies(other_rsa_.get(), parts[0] + "." + parts[1], signature));
}

TEST_F(KeyPairTest, EmptyHeaderGetsAlgAndTyp) {
  RsaKeyPair key = load(rsa_pem());
  auto token = sign_jwt_rs256(key, {}, json::Value("just text"));
  ASSERT_TRUE(token.has_value());
  auto parts = split(*token, '.');
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(from_base64url(parts[0]), R"({"alg":"RS256","typ":"JWT"})");
  EXPECT_EQ(from_base64url(parts[1]), R"("just text")");
  EXPECT_TRUE(verifies(rsa_.get(), parts[0] + "." + parts[1], from_base64url(parts[2])));
}

TEST_F(KeyPairTest, OneKeyPairSignsFromManyThreads) {
  const RsaKeyPair key = load(rsa_pem());
  constexpr int kThreads = 4;
  std::vector<std::string> tokens(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      json::Value claims = json::Value::object();
      claims.add("n", i);
      for (int round = 0; round < 5; ++round) {
        tokens[i] = sign_jwt_rs256(key, {}, claims).value_or("");
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& token : tokens) {
    auto parts = split(token, '.');
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_TRUE(verifies(rsa_.get(), parts[0] + "." + parts[1], from_base64url(parts[2])));
  }
}

TEST_F(KeyPairTest, FingerprintIsTheDigestOfTheSubjectPublicKeyInfo) {
  // OpenSSL's own SubjectPublicKeyInfo encoding, digested independently.
  unsigned char* spki = nullptr;
  int length = i2d_PUBKEY(rsa_.get(), &spki);
  ASSERT_GT(length, 0);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  ASSERT_EQ(EVP_Digest(spki, static_cast<std::size_t>(length), digest, &digest_length, EVP_sha256(),
                       nullptr),
            1);
  OPENSSL_free(spki);
  const std::string expected =
      "SHA256:" + base64_of(std::vector<unsigned char>(digest, digest + digest_length));

  const std::string pem = rsa_pem();
  const std::string fingerprint = rsa_public_key_fingerprint(load(pem));
  EXPECT_EQ(fingerprint, expected);
  EXPECT_EQ(fingerprint.size(), 7u + 44u);
  EXPECT_TRUE(fingerprint.ends_with("="));
  EXPECT_EQ(rsa_public_key_fingerprint(load(replace_all(pem, "\n", "\r\n"))), fingerprint);
  EXPECT_NE(rsa_public_key_fingerprint(load(pkcs8_pem(other_rsa_.get()))), fingerprint);
}

TEST(DerEncodeTlv, LengthForms) {
  const struct {
    std::size_t length;
    std::vector<std::uint8_t> header;
  } cases[] = {
      {0, {0x04, 0x00}},
      {1, {0x04, 0x01}},
      {127, {0x04, 0x7F}},
      {128, {0x04, 0x81, 0x80}},
      {255, {0x04, 0x81, 0xFF}},
      {256, {0x04, 0x82, 0x01, 0x00}},
      {65535, {0x04, 0x82, 0xFF, 0xFF}},
      {65536, {0x04, 0x83, 0x01, 0x00, 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    std::vector<std::uint8_t> content(c.length);
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 7);
    auto encoded = der_encode_tlv(0x04, content);
    ASSERT_EQ(encoded.size(), c.header.size() + c.length);
    EXPECT_TRUE(std::equal(c.header.begin(), c.header.end(), encoded.begin()));
    EXPECT_TRUE(std::equal(content.begin(), content.end(), encoded.begin() + c.header.size()));
  }
}

}  // namespace
}  // namespace cv
