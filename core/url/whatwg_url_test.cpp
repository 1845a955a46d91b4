#include "core/url/whatwg_url.hpp"

#include <gtest/gtest.h>

#include <span>

#include "core/url/percent.hpp"

namespace cv::url {
namespace {

struct HrefCase {
  const char* input;
  const char* href;  // nullptr: the parser returns failure
};

void expect_hrefs(std::span<const HrefCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = parse(c.input);
    if (c.href == nullptr) {
      EXPECT_FALSE(url.has_value()) << url->href();
    } else {
      ASSERT_TRUE(url.has_value());
      EXPECT_EQ(url->href(), c.href);
    }
  }
}

TEST(WhatwgUrl, SpecialSchemesSlashesPathsAndPorts) {
  const HrefCase cases[] = {
      {"http://example.com/", "http://example.com/"},
      {"HTTP://EXAMPLE.COM/A", "http://example.com/A"},
      // Leading and trailing C0 controls and spaces go; tabs and newlines
      // anywhere go.
      {" \thttp://example.com/ ", "http://example.com/"},
      {"http://exa\tmple.com/a\n", "http://example.com/a"},
      // Dot segments, also percent-encoded ones.
      {"https://EXAMPLE.com/../x", "https://example.com/x"},
      {"http://example.com/a/./b/../c", "http://example.com/a/c"},
      {"http://example.com/a/%2e/b/%2E%2e/c", "http://example.com/a/c"},
      {"http://example.com/a/..", "http://example.com/"},
      {"http://example.com/a/.", "http://example.com/a/"},
      // Backslashes count as slashes, and any number of slashes may follow
      // the scheme.
      {"http:\\\\example.com\\a\\b", "http://example.com/a/b"},
      {"http://example.com\\path\\..\\q?x\\y", "http://example.com/q?x\\y"},
      {"https:/\\/host/", "https://host/"},
      {"http:/example.com/", "http://example.com/"},
      {"http:example.com/", "http://example.com/"},
      {"http:////example.com///", "http://example.com///"},
      // Default ports disappear; leading zeros do not count.
      {"https://example.com:443/", "https://example.com/"},
      {"http://example.com:80/", "http://example.com/"},
      {"http://example.com:0080/", "http://example.com/"},
      {"ws://example.com:80/", "ws://example.com/"},
      {"wss://example.com:443/", "wss://example.com/"},
      {"ftp://example.com:21/", "ftp://example.com/"},
      {"https://example.com:80/", "https://example.com:80/"},
      {"http://example.com:/", "http://example.com/"},
      {"http://example.com:65535/", "http://example.com:65535/"},
      {"http://example.com:65536/", nullptr},
      {"http://example.com:99999999999999999999/", nullptr},
      {"http://example.com:8a/", nullptr},
      {"http://example.com:-1/", nullptr},
      // A special URL needs a host.
      {"http://:80/", nullptr},
      {"http:///", nullptr},
      {"http://", nullptr},
      {"http://@/", nullptr},
      {"http://user@/", nullptr},
      // Percent-encode sets of path, query (with "'" for special schemes)
      // and fragment.
      {"http://example.com/a b/<>\"{}`^|", "http://example.com/a%20b/%3C%3E%22%7B%7D%60^|"},
      {"http://example.com/?a b'\"<>`{}#f g`\"<>",
       "http://example.com/?a%20b%27%22%3C%3E`{}#f%20g%60%22%3C%3E"},
      {"http://example.com/%zz/%41", "http://example.com/%zz/%41"},
      {"http://example.com/\xC3\xA9?\xC3\xA9#\xC3\xA9", "http://example.com/%C3%A9?%C3%A9#%C3%A9"},
      {"http://example.com/\xFF", "http://example.com/%EF%BF%BD"},
      {"http://example.com/a?b?c#d#e", "http://example.com/a?b?c#d#e"},
      {"http://example.com#", "http://example.com/#"},
      {"http://example.com?", "http://example.com/?"},
      // No scheme, or not a valid one.
      {"", nullptr},
      {"example.com", nullptr},
      {"1abc://h/", nullptr},
      {"://h/", nullptr},
  };
  expect_hrefs(cases);
}

TEST(WhatwgUrl, UserInfoStaysPercentEncoded) {
  const HrefCase cases[] = {
      {"http://user:pass@example.com:8080/p?q#f", "http://user:pass@example.com:8080/p?q#f"},
      {"http://us er:pa ss@example.com/", "http://us%20er:pa%20ss@example.com/"},
      // The last "@" ends the user information; the first ":" splits it.
      {"http://a@b@c/", "http://a%40b@c/"},
      {"http://a:b:c@d/", "http://a:b%3Ac@d/"},
      {"https://user:pa%40ss@host/", "https://user:pa%40ss@host/"},
      {"http://:@example.com/", "http://example.com/"},
      {"http://:pass@example.com/", "http://:pass@example.com/"},
      {"http://user:@example.com/", "http://user@example.com/"},
  };
  expect_hrefs(cases);

  auto url = parse("postgres://u%20x:p+w%2Fd@h/db");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->username, "u%20x");
  EXPECT_EQ(url->password, "p+w%2Fd");
}

TEST(WhatwgUrl, DomainsArePercentDecodedAndMadeAscii) {
  const HrefCase cases[] = {
      {"http://%41.com/", "http://a.com/"},
      {"http://ex%61mple.com/", "http://example.com/"},
      {"http://a%2Eb/", "http://a.b/"},
      {"http://%C3%BC.de/", "http://xn--tda.de/"},
      {"http://e%CC%81.com/", "http://xn--9ca.com/"},  // normalised to NFC first
      {"http://fa\xC3\x9F.ExAmPlE/", "http://xn--fa-hia.example/"},
      {"http://B\xC3\xBC"
       "cher.de/",
       "http://xn--bcher-kva.de/"},
      {"http://\xEF\xBC\xA1\xEF\xBC\xA2\xEF\xBC\xA3.com/", "http://abc.com/"},  // full-width
      {"http://a\xE3\x80\x82"
       "b/",
       "http://a.b/"},  // ideographic full stop
      {"http://XN--ZCA.de/", "http://xn--zca.de/"},
      {"http://xn--zca/", "http://xn--zca/"},
      {"http://example.com./", "http://example.com./"},
      {"http://./", "http://./"},
      {"http://../", "http://../"},
      // An ASCII label is only lower-cased, however long.
      {"http://"
       "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.com/",
       "http://"
       "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.com/"},
      {"http://a--b.\xC3\xBC/", "http://a--b.xn--tda/"},
      // Invalid punycode, and labels that decode to nothing or to ASCII.
      {"http://xn--/", nullptr},
      {"http://xn--a.com/", nullptr},
      {"http://xn--abc-/", nullptr},
      // Forbidden domain code points, also after decoding or mapping.
      {"http://%zz/", nullptr},
      {"http://%/", nullptr},
      {"http://a%20b/", nullptr},
      {"http://a b/", nullptr},
      {"http://a<b/", nullptr},
      {"http://a^b/", nullptr},
      {"http://a|b/", nullptr},
      {"http://a%00b/", nullptr},
      {"http://\xC3\xBC%00b/", nullptr},
      {"http://a%7Fb/", nullptr},
      {"http://\xEF\xBC\x85\xEF\xBC\x94\xEF\xBC\x91.com/", nullptr},  // full-width "%41"
      {"http://%FF.com/", nullptr},                                   // U+FFFD
      {"http://a\xE2\x80\x8D"
       "b.com/",
       nullptr},  // zero-width joiner
      // IDNA2008 disallows symbols that the standard would still encode.
      {"http://\xE2\x98\x83.net/", nullptr},
      {"http://%C3%BC=a/", nullptr},
  };
  expect_hrefs(cases);
}

TEST(WhatwgUrl, Ipv4InAllItsForms) {
  const HrefCase cases[] = {
      {"http://127.0.0.1/", "http://127.0.0.1/"},
      {"http://0x7F.1/", "http://127.0.0.1/"},
      {"http://127.1/", "http://127.0.0.1/"},
      {"http://2130706433/", "http://127.0.0.1/"},
      {"http://017700000001/", "http://127.0.0.1/"},
      {"http://0x7f000001/", "http://127.0.0.1/"},
      {"http://4294967295/", "http://255.255.255.255/"},
      {"http://256/", "http://0.0.1.0/"},
      {"http://192.168.257/", "http://192.168.1.1/"},
      {"http://999999999/", "http://59.154.201.255/"},
      {"http://10.0.0.255/", "http://10.0.0.255/"},
      {"http://1.2.3.4./", "http://1.2.3.4/"},
      {"http://0x/", "http://0.0.0.0/"},
      {"http://0x.0x.0/", "http://0.0.0.0/"},
      {"http://%31%32%37.1/", "http://127.0.0.1/"},
      {"http://4294967296/", nullptr},
      {"http://0xffffffff1/", nullptr},
      {"http://1.2.3.4.5/", nullptr},
      {"http://10.0.0.256/", nullptr},
      {"http://09.2.3.4/", nullptr},
      {"http://1.2.3.08/", nullptr},
      {"http://0..0x300/", nullptr},
      {"http://99999999999999999999999/", nullptr},
      // A host ends in a number only when its last label is one.
      {"http://foo.09/", nullptr},
      {"http://foo.0x/", nullptr},
      {"http://foo.0x4/", nullptr},
      {"http://1.2.3.09x/", "http://1.2.3.09x/"},
      {"http://foo.bar.1a/", "http://foo.bar.1a/"},
      {"http://1a/", "http://1a/"},
      {"http://1.2.3.4.example/", "http://1.2.3.4.example/"},
      {"http://1.2.3.4../", "http://1.2.3.4../"},
  };
  expect_hrefs(cases);
}

TEST(WhatwgUrl, Ipv6Literals) {
  const HrefCase cases[] = {
      {"http://[::1]/", "http://[::1]/"},
      {"http://[::1]:8080/", "http://[::1]:8080/"},
      {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
      {"http://[1:0::]/", "http://[1::]/"},
      {"http://[1:0:0:2::3:0]/", "http://[1::2:0:0:3:0]/"},        // the first longest run
      {"http://[1:0:2:3:4:5:6:7]/", "http://[1:0:2:3:4:5:6:7]/"},  // a single zero stays
      {"http://[::ffff:192.0.2.1]/", "http://[::ffff:c000:201]/"},
      {"http://[::127.0.0.1]/", "http://[::7f00:1]/"},
      {"http://[1:2:3:4:5:6:7:8]/", "http://[1:2:3:4:5:6:7:8]/"},
      {"http://[ABCD::EF]/", "http://[abcd::ef]/"},
      {"http://[1:2:3:4:5:6:7:8:9]/", nullptr},
      {"http://[1:2:3:4:5:6:7]/", nullptr},
      {"http://[::1.2.3.]/", nullptr},
      {"http://[::1.2.3.4x]/", nullptr},
      {"http://[::1.2.3.04]/", nullptr},
      {"http://[::1.2.3.256]/", nullptr},
      {"http://[1:2:3:4:5:6:7:1.2.3.4]/", nullptr},
      {"http://[:1]/", nullptr},
      {"http://[1::2::3]/", nullptr},
      {"http://[1:]/", nullptr},
      {"http://[12345::]/", nullptr},
      {"http://[]/", nullptr},
      {"http://[::1/", nullptr},
      {"http://::1]/", nullptr},
      {"http://[::1]x/", nullptr},
      {"http://[%3A%3A1]/", nullptr},
      {"http://[::1]:65536/", nullptr},
      {"postgres://[::1]:5433/db", "postgres://[::1]:5433/db"},
      {"postgres://[0::1]/db", "postgres://[::1]/db"},
      {"postgres://[::1]x/db", nullptr},
      {"postgres://[::g]/db", nullptr},
  };
  expect_hrefs(cases);
}

TEST(WhatwgUrl, OtherSchemesKeepOpaqueHosts) {
  const HrefCase cases[] = {
      {"postgres://user:secret@db.example.com:5432/sales",
       "postgres://user:secret@db.example.com:5432/sales"},
      // The host keeps its case and is not read as a number; the port is
      // kept since these schemes have no default port.
      {"postgres://User@DB.Example.COM/x", "postgres://User@DB.Example.COM/x"},
      {"postgres://10.0.0.256/db", "postgres://10.0.0.256/db"},
      {"postgres://0x7f.1/db", "postgres://0x7f.1/db"},
      {"postgres://h%20x/db", "postgres://h%20x/db"},
      {"postgres://h\xC3\xA9/db", "postgres://h%C3%A9/db"},
      {"postgres://h/a/../b", "postgres://h/b"},
      {"postgres://h/a b?x y#z w", "postgres://h/a%20b?x%20y#z%20w"},
      {"postgres://h/db?sslmode=disable&x=a+b", "postgres://h/db?sslmode=disable&x=a+b"},
      {"postgres://h/?a'b", "postgres://h/?a'b"},
      {"postgres://u:p@ss@host/db", "postgres://u:p%40ss@host/db"},
      {"redis://:p%2Bw@cache:6379/2", "redis://:p%2Bw@cache:6379/2"},
      {"neo4j+s://h:7687", "neo4j+s://h:7687"},
      {"MONGODB://h/db", "mongodb://h/db"},
      {"a+b-c.d://h/", "a+b-c.d://h/"},
      {"x://u%00@h/", "x://u%00@h/"},
      // An empty host, no host, and opaque paths.
      {"postgres:///db", "postgres:///db"},
      {"postgres://", "postgres://"},
      {"postgres:db", "postgres:db"},
      {"postgres:/db", "postgres:/db"},
      {"localhost:5432", "localhost:5432"},
      {"web+demo:/.//not-a-host/", "web+demo:/.//not-a-host/"},
      {"x:/..", "x:/"},
      // Backslashes are not slashes here, and forbidden host code points fail.
      {"postgres://h\\db", nullptr},
      {"postgres://h x/db", nullptr},
      {"postgres://h^x/db", nullptr},
      {"postgres://h:99999/db", nullptr},
      {"postgres://h:5x/db", nullptr},
      {"postgres://:5432/db", nullptr},
  };
  expect_hrefs(cases);
}

TEST(WhatwgUrl, FileUrls) {
  const HrefCase cases[] = {
      {"file:///C:/x", "file:///C:/x"},
      {"file:///C|/x", "file:///C:/x"},
      {"file:c:\\x", "file:///c:/x"},
      {"file://localhost/etc", "file:///etc"},
      {"file://host/share", "file://host/share"},
      {"file:/x/y", "file:///x/y"},
      {"file:///a/../../b", "file:///b"},
      {"file:///C:/../x", "file:///C:/x"},  // the drive letter stays
      {"file://host:80/x", nullptr},
  };
  expect_hrefs(cases);
}

TEST(WhatwgUrl, Components) {
  auto url = parse("HTTPS://Us%65r:P%40ss@[0:0::1]:8443/a/b?x=1#top");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "https");
  EXPECT_TRUE(url->is_special());
  EXPECT_EQ(url->username, "Us%65r");
  EXPECT_EQ(url->password, "P%40ss");
  ASSERT_TRUE(url->host);
  EXPECT_EQ(url->host->kind, HostKind::ipv6);
  EXPECT_EQ(url->host->text, "[::1]");
  EXPECT_EQ(url->hostname(), "::1");
  EXPECT_EQ(url->port, std::optional<std::uint16_t>(8443));
  EXPECT_EQ(url->path(), "/a/b");
  EXPECT_EQ(url->query, std::optional<std::string>("x=1"));
  EXPECT_EQ(url->fragment, std::optional<std::string>("top"));

  auto plain = parse("http://example.com:80");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->host->kind, HostKind::domain);
  EXPECT_EQ(plain->port, std::nullopt);
  EXPECT_EQ(plain->path(), "/");
  EXPECT_EQ(plain->query, std::nullopt);

  auto ip = parse("http://0x7f.1");
  ASSERT_TRUE(ip);
  EXPECT_EQ(ip->host->kind, HostKind::ipv4);

  auto opaque = parse("postgres://Db.Local:5432");
  ASSERT_TRUE(opaque);
  EXPECT_FALSE(opaque->is_special());
  EXPECT_EQ(opaque->host->kind, HostKind::opaque);
  EXPECT_EQ(opaque->hostname(), "Db.Local");
  EXPECT_EQ(opaque->port, std::optional<std::uint16_t>(5432));
  EXPECT_EQ(opaque->path(), "");

  auto empty = parse("postgres:///db");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->host->kind, HostKind::empty);

  auto none = parse("postgres:db?x");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->host);
  EXPECT_EQ(none->opaque_path, std::optional<std::string>("db"));
  EXPECT_EQ(none->query, std::optional<std::string>("x"));
}

TEST(PercentDecode, DecodesOnlyWellFormedEscapes) {
  EXPECT_EQ(percent_decode("a%41%4a%zz%4%"), "aAJ%zz%4%");
  EXPECT_EQ(percent_decode("%C3%A9+%2B"),
            "\xC3\xA9+"
            "+");
  EXPECT_EQ(percent_decode("%00"), std::string(1, '\0'));
}

TEST(Utf8WithReplacement, ReplacesEachMaximalBadSubsequence) {
  struct Case {
    const char* name;
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"valid text", "a\xC3\xA9\xF0\x9F\x98\x80", "a\xC3\xA9\xF0\x9F\x98\x80"},
      {"stray continuation",
       "\x80"
       "a",
       "\xEF\xBF\xBD"
       "a"},
      {"invalid lead", "\xFF", "\xEF\xBF\xBD"},
      {"truncated at the end", "a\xC3", "a\xEF\xBF\xBD"},
      {"truncated four-byte form before ASCII",
       "\xF0\x9F\x98"
       "A",
       "\xEF\xBF\xBD"
       "A"},
      {"overlong two-byte form", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong three-byte form", "\xE0\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8_with_replacement(c.in), c.out);
  }
}

}  // namespace
}  // namespace cv::url
