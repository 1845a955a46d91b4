// The packaged application context: everything fixed at packaging time that
// the shell needs to open the program's window around its pages.
#pragma once

#include <string>

#include "app/shell/assets.hpp"
#include "app/shell/permissions.hpp"
#include "core/error.hpp"
#include "core/product.hpp"

namespace cv::app {

// Names the application data directory and the secret store's service, so it
// never changes once released.
inline constexpr std::string_view kAppIdentifier = "app.corvalith.desktop";
inline constexpr std::string_view kProductName = cv::kProductName;
inline constexpr std::string_view kProductVersion = cv::kProductVersion;

struct WindowDefinition {
  std::string label = "main";
  std::string page = "index.html";
  std::string title = "Corvalith";
  int width = 1440;
  int height = 900;
  int min_width = 640;
  int min_height = 620;
};

struct UpdateFeed {
  // Empty in builds without a release feed: the updater answers that there
  // is no update.
  std::string url;
  // Raw 32-byte Ed25519 public key, base64.
  std::string public_key;
};

struct PackagedContext {
  std::string identifier;
  std::string product_name;
  std::string version;
  WindowDefinition main_window;
  AssetSet pages;
  // Sent with every page and script the shell serves.
  std::string content_policy;
  PermissionSet permissions;
  UpdateFeed update_feed;
};

PackagedContext build_packaged_context();

// Builds the context on a thread of its own with an 8 MiB stack and waits
// for it. Fails with "unable to create thread with 8MiB stack" or "failed to
// join thread: {}".
Result<PackagedContext> build_packaged_context_on_thread();

}  // namespace cv::app
