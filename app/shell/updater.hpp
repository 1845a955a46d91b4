// The updater: checks a signed release feed when the page asks and installs
// the update it names.
//
// The feed is a JSON envelope {"manifest": TEXT, "signature": BASE64} where
// the signature is an Ed25519 signature of the manifest text's bytes by the
// release key. The manifest is {"version", "notes", "pub_date", "url",
// "sha256"}: the package at "url" (the new executable) must hash to "sha256"
// (hex). Only a manifest whose signature verifies is ever read.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "core/error.hpp"

namespace cv::json {
class Writer;
}

namespace cv::app {

struct UpdaterConfig {
  // http, https or file URL; empty means the build has no feed.
  std::string feed_url;
  // Raw 32-byte Ed25519 public key, base64.
  std::string public_key;
  std::string current_version;
  // The executable that an install replaces.
  std::filesystem::path install_path;
};

struct UpdateInfo {
  bool available = false;
  // False in a build with no update feed: nothing was asked, so "no update"
  // says nothing about newer versions.
  bool source_set = false;
  std::string current_version;
  std::optional<std::string> version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
};

struct InstallOutcome {
  std::string version;
  std::string path;
};

void write_json(json::Writer& w, const UpdateInfo& info);
void write_json(json::Writer& w, const InstallOutcome& outcome);

// Only honoured by builds without a release feed, so a released program can
// never be pointed at another feed.
inline constexpr const char* kTestUpdateFeedVariable = "CORVALITH_TEST_UPDATE_FEED";

// The feed URL of a build: its configured feed, or the test variable when it
// has none.
std::string effective_feed_url(std::string_view configured);

// Thread-safe; each call blocks on the network.
class Updater {
 public:
  explicit Updater(UpdaterConfig config) : config_(std::move(config)) {}

  // Fetches and verifies the feed. Without a feed: no update.
  Result<UpdateInfo> check();
  // Checks again, downloads the package, verifies its hash and replaces the
  // executable. Fails with "No update is available." when there is none.
  Result<InstallOutcome> install();

 private:
  struct Manifest {
    std::string version;
    std::string notes;
    std::string pub_date;
    std::string url;
    std::string sha256;
  };
  Result<std::optional<Manifest>> fetch_manifest();

  UpdaterConfig config_;
  std::mutex install_mutex_;
};

// Compares dotted version numbers ("0.3.10" > "0.3.9"); -1, 0 or 1.
int compare_versions(std::string_view a, std::string_view b);

}  // namespace cv::app
