// Signatures checked against values computed apart from this code (Python's
// hmac and hashlib) and the documented IAM ListUsers example.
#include "engines/dynamodb/signing.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace cv::dynamodb {
namespace {

// Shared by the signing cases below; their expected signatures depend on every character of it.
constexpr std::string_view kSecret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";

// Formats through fmt rather than lower_hex, so the digest checks do not lean on that helper. The
// width of two keeps leading zeros: byte 10 becomes "0a", not "a".
std::string hex(const std::array<unsigned char, 32>& bytes) {
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// The two keys take different routes through HMAC: 3 bytes fit in a block and are padded, while
// 100 bytes do not fit.
TEST(DynamoSigning, HmacMatchesKnownDigestsIncludingLongKeys) {
  EXPECT_EQ(hex(hmac_sha256("key", "The quick brown fox jumps over the lazy dog")),
            "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
  // Longer than the 64-byte block: hashed first.
  EXPECT_EQ(hex(hmac_sha256(std::string(100, 'k'), "msg")),
            "bd56a1782c2830e8abc6ed866a57a1230661e650b84c62f7ee3accc5fa5af491");
}

// Runs whole requests through the signer and compares the end results. A slip in sorting, white
// space, hashing or key derivation changes the signature, so one comparison covers the full chain.
TEST(DynamoSigning, RequestsSignToIndependentlyComputedValues) {
  // The rows fill SigningRequest by position. Many of its neighbouring fields are strings, so
  // swapping two of them in the struct would still compile here and show up only as wrong
  // signatures.
  struct Case {
    std::string name;
    SigningRequest request;
    std::string signed_headers;
    std::string signature;
  };
  // Used both as the x-amz-date header and as amz_date in two of the cases, so the signed header
  // and the scope's date agree.
  const std::string dynamo_date = "20240102T030405Z";
  const Case cases[] = {
      {"documented IAM ListUsers",
       {"POST",
        "/",
        "",
        {{"content-type", "application/x-www-form-urlencoded; charset=utf-8"},
         {"host", "iam.amazonaws.com"},
         {"x-amz-date", "20110909T233600Z"}},
        "Action=ListUsers&Version=2010-05-08",
        {"AKIDEXAMPLE", std::string(kSecret), std::nullopt},
        "us-east-1",
        "iam",
        "20110909T233600Z"},
       "content-type;host;x-amz-date",
       "ced6826de92d2bdeed8f846f0bf508e8559e98e4b0199114b84c54174deb456c"},
      // The token header comes last from the caller yet sorts before x-amz-target.
      {"session token",
       {"POST",
        "/",
        "",
        {{"content-type", "application/x-amz-json-1.0"},
         {"host", "dynamodb.eu-west-1.amazonaws.com"},
         {"x-amz-date", dynamo_date},
         {"x-amz-target", "DynamoDB_20120810.DescribeTable"},
         {"x-amz-security-token", "TOKEN/abc="}},
        R"({"TableName":"Music"})",
        {"AKIDEXAMPLE", std::string(kSecret), "TOKEN/abc="},
        "eu-west-1",
        "dynamodb",
        dynamo_date},
       "content-type;host;x-amz-date;x-amz-security-token;x-amz-target",
       "66e70b0fe7fdbeab099153c9c42afbda9c6c5ed278f5370b272f1dbc9bb0d1c9"},
      // Blanks around values go; inner runs of white space become one blank.
      {"white space in values",
       {"POST",
        "/",
        "",
        {{"content-type", "  application/x-amz-json-1.0  "},
         {"host", "localhost:8000"},
         {"x-amz-date", dynamo_date},
         {"x-amz-target", "DynamoDB_20120810.ExecuteStatement   \t now"}},
        R"({"Statement":"SELECT * FROM \"t\""})",
        {"AKIDEXAMPLE", std::string(kSecret), std::nullopt},
        "us-east-1",
        "dynamodb",
        dynamo_date},
       "content-type;host;x-amz-date;x-amz-target",
       "25c2bf077297a91a8222e4aae0cda7c3066e6c81584ea4dc6b424b4998f25681"},
  };
  for (const Case& c : cases) {
    const Signature s = sigv4_signature(c.request);
    // Checked before the signature: if this list is right and the signature is not, the names and
    // their order are not the cause.
    EXPECT_EQ(s.signed_headers, c.signed_headers) << c.name;
    EXPECT_EQ(s.signature, c.signature) << c.name;
    // The expected header is built from the case's own values, not from s, so an error in the
    // signer cannot appear on both sides. authorization_header also signs the request anew, so
    // this covers a second run.
    EXPECT_EQ(authorization_header(c.request),
              fmt::format("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/{}/{}/{}/aws4_request, "
                          "SignedHeaders={}, Signature={}",
                          c.request.amz_date.substr(0, 8), c.request.region, c.request.service,
                          c.signed_headers, c.signature))
        << c.name;
  }
}

// Pins the intermediate texts, which the signature cases cannot show when they fail. The headers
// are given as host, then content-type, and must come out sorted, with "a   b" reduced to "a b".
// The blank line after "host:h" is that header's own newline followed by the separator.
TEST(DynamoSigning, CanonicalRequestAndStringToSignHaveThePublishedLayout) {
  const Signature s = sigv4_signature({"POST",
                                       "/",
                                       "",
                                       {{"host", "h"}, {"content-type", "a   b"}},
                                       "",
                                       {"K", "S", std::nullopt},
                                       "us-east-1",
                                       "dynamodb",
                                       "20240102T030405Z"});
  EXPECT_EQ(s.canonical_request,
            "POST\n/\n\ncontent-type:a b\nhost:h\n\ncontent-type;host\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Only the fixed three lines are compared as text; what follows them is the hash of the
  // canonical request.
  EXPECT_TRUE(s.string_to_sign.starts_with(
      "AWS4-HMAC-SHA256\n20240102T030405Z\n20240102/us-east-1/dynamodb/aws4_request\n"));
  // Together with the prefix check, this leaves exactly 64 characters after the last newline: 32
  // bytes of SHA-256 as hex, with no newline at the end.
  EXPECT_EQ(s.string_to_sign.size(), std::string_view("AWS4-HMAC-SHA256\n20240102T030405Z\n"
                                                      "20240102/us-east-1/dynamodb/aws4_request\n")
                                             .size() +
                                         64);
}

// Covers both sources of keys and the fall from one to the other.
TEST(DynamoSigning, CredentialsComeFromTheExportJsonOrTheUserNameAndSecret) {
  struct Case {
    std::string user;
    std::string secret;
    std::optional<AwsCredentials> expected;
  };
  // The first row has a blank before the brace, a user name that must lose to the JSON, and an
  // extra member that must do no harm. A token of 5 is dropped without losing the keys. A user
  // name of three blanks trims to nothing and gives no credentials. In the last row the key ID is
  // a number, so the JSON is not accepted as an export.
  const Case cases[] = {
      {"ignored", R"( {"AccessKeyId":"A","SecretAccessKey":"S","SessionToken":"T","Version":1})",
       AwsCredentials{"A", "S", "T"}},
      {"", R"({"AccessKeyId":"A","SecretAccessKey":"S"})", AwsCredentials{"A", "S", std::nullopt}},
      {"", R"({"AccessKeyId":"A","SecretAccessKey":"S","SessionToken":5})",
       AwsCredentials{"A", "S", std::nullopt}},
      // Not valid JSON, or a member missing: a plain secret, kept whole.
      {" AKID ", "{not json ", AwsCredentials{"AKID", "{not json ", std::nullopt}},
      {"AKID", R"({"AccessKeyId":"A"})",
       AwsCredentials{"AKID", R"({"AccessKeyId":"A"})", std::nullopt}},
      {"AKID", " s ", AwsCredentials{"AKID", " s ", std::nullopt}},
      {"   ", "secret", std::nullopt},
      {"AKID", "", std::nullopt},
      {"", R"({"AccessKeyId":1,"SecretAccessKey":"S"})", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = credentials_from_secret(c.user, c.secret);
    // Stops the test on a mismatch, so past this point both sides hold a value or neither does,
    // and reading c.expected below is valid.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.secret;
    // Rows that expect no credentials are finished here.
    if (!got) continue;
    EXPECT_EQ(got->access_key_id, c.expected->access_key_id) << c.secret;
    EXPECT_EQ(got->secret_access_key, c.expected->secret_access_key) << c.secret;
    EXPECT_EQ(got->session_token, c.expected->session_token) << c.secret;
  }
}

// Checks the order of the two sources: a property with text wins, and the sign-in's region is used
// only when the property is missing or blank.
TEST(DynamoSigning, RegionComesFromThePropertyOrTheCliSignIn) {
  struct Case {
    // No value means the property is left out of the config, which is a different case from one
    // present but blank.
    std::optional<std::string> property;
    AuthMethod auth;
    std::optional<std::string> region;
  };
  // The second row sets both sources to different regions, so it fails if their order is swapped.
  // In the third, two blanks trim to nothing and "us-east-1" is taken from the sign-in. The second
  // member of AwsIamAuth plays no part in the result.
  const Case cases[] = {
      {" eu-west-1\t", PasswordAuth{}, "eu-west-1"},
      {"eu-west-1", AwsIamAuth{"us-east-1", std::nullopt}, "eu-west-1"},
      {"  ", AwsIamAuth{"us-east-1", "dev"}, "us-east-1"},
      {std::nullopt, AwsIamAuth{"us-east-1", std::nullopt}, "us-east-1"},
      {"", PasswordAuth{}, std::nullopt},
      {std::nullopt, AwsIamAuth{"", std::nullopt}, std::nullopt},
  };
  for (const Case& c : cases) {
    ConnConfig config;
    config.engine = EngineKind::dynamodb;
    config.auth = c.auth;
    // Written as a literal rather than through kPropRegion, so renaming the stored property would
    // make the rows that rely on it fail.
    if (c.property) config.properties["region"] = *c.property;
    const auto region = read_aws_region(config);
    ASSERT_EQ(region.has_value(), c.region.has_value()) << c.property.value_or("(none)");
    if (region) {
      EXPECT_EQ(*region, *c.region);
    } else {
      EXPECT_EQ(region.error().kind, ErrorKind::invalid_input);
      EXPECT_EQ(region.error().message, "Enter the AWS region, e.g. eu-west-1.");
      // Unlike the error for missing keys, this one carries no action text.
      EXPECT_FALSE(region.error().action);
    }
  }
}

// Checks the wrapper around credentials_from_secret: keys pass through unchanged, and their
// absence becomes an auth error with both its message and its action.
TEST(DynamoSigning, MissingKeysAskForThemOrAProfile) {
  ConnConfig config;
  config.engine = EngineKind::dynamodb;
  config.username = "AKID";
  // This call succeeds with the same config, so the failures below can come only from the secret.
  const auto keys = read_aws_credentials(config, "secret");
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->access_key_id, "AKID");
  // An absent secret and an empty one must end in the same error, since read_aws_credentials turns
  // the first into the second.
  for (const std::optional<std::string>& secret :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    const auto missing = read_aws_credentials(config, secret);
    // Has to be an assertion that stops the test, because error() may be read only when there is
    // no value.
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ErrorKind::auth);
    EXPECT_EQ(missing.error().message, "Enter an access key ID and its secret access key.");
    EXPECT_EQ(missing.error().action, "Or choose an AWS CLI profile as the authentication method.");
    EXPECT_FALSE(missing.error().code);
  }
}

}  // namespace
}  // namespace cv::dynamodb
