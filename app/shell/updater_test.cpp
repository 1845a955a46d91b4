// The updater against signed feeds served on loopback and from files.
#include "app/shell/updater.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <fstream>

#include <fmt/format.h>
#include <thread>

#include "core/json/writer.hpp"
#include "core/log_test_util.hpp"

namespace cv::app {
namespace {

// Runs the updater end to end against a loopback HTTP server and files on disk, with a key pair
// generated for each fixture. The server's handlers return `feed` and `package` as they stand when
// a request arrives, so a test decides what is served by setting them, mostly through `publish`,
// before it calls the updater. The installed program is a short text file in a folder of the
// test's own, so a replacement shows as changed content. The last two tests need no server: they
// cover version order and the choice of feed.
std::string base64(const unsigned char* data, std::size_t size) {
  // Four characters for each started group of three bytes: 32 bytes give 44 and 64 give 88. The
  // encoder also writes a closing zero, which lands on the string's own terminator.
  std::string out(4 * ((size + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < size; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

// A release key made for the test.
class ReleaseKey {
 public:
  // Each object generates a fresh pair, so two of them stand for two unrelated signers.
  ReleaseKey() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key_);
    EVP_PKEY_CTX_free(ctx);
  }
  ~ReleaseKey() { EVP_PKEY_free(key_); }

  std::string public_key() const {
    unsigned char raw[32];
    std::size_t size = sizeof raw;
    EVP_PKEY_get_raw_public_key(key_, raw, &size);
    return base64(raw, size);
  }
  std::string sign(std::string_view message) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // No digest is named, matching the verifying side: Ed25519 takes the whole message in one
    // call.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
    unsigned char sig[64];
    std::size_t size = sizeof sig;
    EVP_DigestSign(ctx, sig, &size, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(ctx);
    return base64(sig, size);
  }

 private:
  // Owned by this object and freed in its destructor, so a ReleaseKey must not be copied.
  EVP_PKEY* key_ = nullptr;
};

std::string manifest(std::string_view version, std::string_view url, std::string_view sha) {
  std::string out;
  json::Writer w(out);
  w.begin_object()
      .field("version", version)
      .field("notes", "Faster grids.")
      .field("pub_date", "2025-01-31T12:00:00Z")
      .field("url", url)
      .field("sha256", sha)
      .end_object();
  return out;
}

std::string envelope(std::string_view manifest_text, std::string_view signature) {
  std::string out;
  json::Writer w(out);
  // The manifest goes in as a string, not a nested object, so the updater gets back exactly the
  // bytes that were signed.
  w.begin_object().field("manifest", manifest_text).field("signature", signature).end_object();
  return out;
}

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Named after the running test so that tests do not share files; clearing it first removes
    // what an interrupted run left behind.
    dir = std::filesystem::path(::testing::TempDir()) /
          ("cv-updater-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    installed = dir / "corvalith";
    std::ofstream(installed) << "old program";
    // Handlers run on the server's threads, so `feed` has to be set before a request is sent and
    // left alone while one is running.
    server.Get("/feed.json", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(feed, "application/json");
    });
    server.Get("/corvalith-0.4.0", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(package, "application/octet-stream");
    });
    // Binding comes before the thread starts, so `port` is known by the time `url` builds an
    // address. The wait afterwards keeps a test from sending requests or stopping the server
    // before its loop runs.
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void TearDown() override {
    // The thread returns from listening only once the server is stopped, so joining first would
    // wait forever.
    server.stop();
    thread.join();
    std::filesystem::remove_all(dir);
  }

  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port, path); }
  // Version 0.3.2 is what published versions are measured against. An Updater holds a mutex and
  // cannot be moved; returning it works because it is constructed directly in the caller's place.
  Updater updater(std::string feed_url) const {
    return Updater(UpdaterConfig{std::move(feed_url), key.public_key(), "0.3.2", installed});
  }
  void publish(std::string_view version, std::string_view sha) {
    // The package path is the same whatever `version` says; only tests that install ever request
    // it.
    const std::string text = manifest(version, url("/corvalith-0.4.0"), sha);
    feed = envelope(text, key.sign(text));
  }
  std::string installed_text() const {
    std::ifstream in(installed);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  ReleaseKey key;
  std::filesystem::path dir;
  std::filesystem::path installed;
  std::string feed;
  std::string package = "#!/bin/sh\necho new program\n";
  httplib::Server server;
  int port = 0;
  std::thread thread;
};

TEST_F(UpdaterTest, ABuildWithoutAFeedHasNoUpdate) {
  auto recording = std::make_shared<cv::testing::RecordingLogSink>();
  const cv::testing::ScopedLogSink scoped(recording);
  auto info = updater("").check();
  // Nothing was asked, so nothing is logged as if a source had answered.
  EXPECT_TRUE(recording->records_of("corvalith::shell::updater").empty());
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(json::to_json(*info),
            R"({"available":false,"source_set":false,"current_version":"0.3.2","version":null,"notes":null,)"
            R"("pub_date":null})");
  // An install without a feed gets the empty manifest, not a network error, and reports it like a
  // feed with nothing newer.
  auto install = updater("").install();
  ASSERT_FALSE(install.has_value());
  EXPECT_EQ(install.error().message, "No update is available.");
}

TEST_F(UpdaterTest, ASignedNewerReleaseIsOffered) {
  publish("0.4.0", sha256_hex(package));
  auto info = updater(url("/feed.json")).check();
  ASSERT_TRUE(info.has_value()) << info.error().message;
  EXPECT_EQ(json::to_json(*info), R"({"available":true,"source_set":true,"current_version":"0.3.2","version":"0.4.0",)"
                                  R"("notes":"Faster grids.","pub_date":"2025-01-31T12:00:00Z"})");
}

TEST_F(UpdaterTest, TheSameOrAnOlderReleaseIsNoUpdate) {
  // Equal, lower in the last component, and lower in the middle one with a higher last one: 0.2.9
  // must lose although 9 is more than 2.
  for (const char* version : {"0.3.2", "0.3.1", "0.2.9"}) {
    SCOPED_TRACE(version);
    publish(version, sha256_hex(package));
    auto info = updater(url("/feed.json")).check();
    ASSERT_TRUE(info.has_value());
    EXPECT_FALSE(info->available);
    EXPECT_TRUE(info->source_set);
  }
}

TEST_F(UpdaterTest, AFeedWithoutAValidSignatureIsRefused) {
  // 9.9.9 is newer than the installed 0.3.2, so if the signature were not checked, the result
  // would be an offer instead of an error.
  const std::string text = manifest("9.9.9", url("/corvalith-0.4.0"), sha256_hex(package));
  ReleaseKey stranger;
  struct Case {
    const char* name;
    std::string feed;
    std::string message;
  };
  // The second case keeps a genuine signature but pairs it with another manifest. "!!!!" has a
  // valid base64 length, so it gets past the length test and is refused by the decoder.
  const Case cases[] = {
      {"signed by another key", envelope(text, stranger.sign(text)), "The update feed's signature is not valid."},
      {"manifest changed after signing", envelope(manifest("9.9.10", url("/x"), "00"), key.sign(text)),
       "The update feed's signature is not valid."},
      {"signature not base64", envelope(text, "!!!!"), "The update feed's signature is not valid."},
      {"no signature", R"({"manifest":"{}"})", "The update feed is not valid: it needs a manifest and a signature"},
      {"not JSON", "<html>", "The update feed is not valid: expected value at line 1 column 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    feed = c.feed;
    auto info = updater(url("/feed.json")).check();
    ASSERT_FALSE(info.has_value());
    // Compares only the beginning, so further detail from the parser may follow the expected text.
    EXPECT_EQ(info.error().message.substr(0, c.message.size()), c.message);
  }
}

TEST_F(UpdaterTest, InstallReplacesTheProgramWithTheVerifiedPackage) {
  publish("0.4.0", sha256_hex(package));
  auto outcome = updater(url("/feed.json")).install();
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  EXPECT_EQ(outcome->version, "0.4.0");
  EXPECT_EQ(installed_text(), package);
  struct stat st {};
  ASSERT_EQ(::stat(installed.c_str(), &st), 0);
  // The staged file is created with ordinary permissions; the execute bits come from the updater's
  // chmod.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(UpdaterTest, APackageThatDoesNotMatchTheFeedIsNotInstalled) {
  // The feed is signed correctly and names a newer version, so the install gets as far as the
  // download and fails on the hash alone.
  publish("0.4.0", sha256_hex("another program"));
  auto outcome = updater(url("/feed.json")).install();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().message, "The downloaded update does not match the signed feed.");
  EXPECT_EQ(installed_text(), "old program");
  EXPECT_FALSE(std::filesystem::exists(installed.string() + ".update"));
}

TEST_F(UpdaterTest, FeedsAlsoComeFromFiles) {
  const std::filesystem::path pkg = dir / "package";
  // The temporary stream closes at the end of the statement, so the bytes are on disk before the
  // updater reads them.
  std::ofstream(pkg) << package;
  const std::string text = manifest("1.0.0", "file://" + pkg.string(), sha256_hex(package));
  std::ofstream(dir / "feed.json") << envelope(text, key.sign(text));
  auto outcome = updater("file://" + (dir / "feed.json").string()).install();
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  EXPECT_EQ(installed_text(), package);
}

TEST_F(UpdaterTest, AnUnreachableFeedIsANetworkError) {
  // Expects nothing to listen on port 1. With no response the status stays 0, so the error comes
  // from the failed connection, not from an HTTP answer.
  auto info = updater("http://127.0.0.1:1/feed.json").check();
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error().kind, ErrorKind::network);
}

TEST(CompareVersions, NumericByComponent) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  };
  // 0.3.10 against 0.3.9 would come out the other way as text, where '1' sorts before '9'.
  // "2.0.0-beta" is decided by 2 against 1, before its suffix is reached.
  const Case cases[] = {{"0.3.10", "0.3.9", 1}, {"0.3.2", "0.3.2", 0}, {"1.0", "1.0.0", 0},
                        {"0.4.0", "1.0.0", -1}, {"2.0.0-beta", "1.9.9", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(compare_versions(c.a, c.b), c.order);
  }
}

TEST(EffectiveFeedUrl, TheTestFeedOnlyReplacesAMissingFeed) {
  setenv(kTestUpdateFeedVariable, "file:///tmp/feed.json", 1);
  EXPECT_EQ(effective_feed_url(""), "file:///tmp/feed.json");
  // The variable is still set here, which shows that a configured feed wins over it.
  EXPECT_EQ(effective_feed_url("https://releases.example/feed.json"), "https://releases.example/feed.json");
  unsetenv(kTestUpdateFeedVariable);
  EXPECT_EQ(effective_feed_url(""), "");
}

}  // namespace
}  // namespace cv::app
