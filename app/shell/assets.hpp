// Files compiled into the executable: the packaged pages and the shell's own
// scripts. Generated sources (see embed_assets.cmake) define the sets.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace cv::app {

struct Asset {
  std::string_view path;  // "/index.html"
  const unsigned char* data;
  std::size_t size;

  std::string_view bytes() const { return {reinterpret_cast<const char*>(data), size}; }
};

class AssetSet {
 public:
  AssetSet() = default;
  explicit AssetSet(std::span<const Asset> assets) : assets_(assets) {}

  // The file at `path` ("/" means "/index.html"); the query and fragment of
  // a URL path are ignored. No file outside the set can be named: paths are
  // matched exactly, never resolved against a folder.
  std::optional<Asset> find(std::string_view path) const;
  std::span<const Asset> all() const { return assets_; }

 private:
  std::span<const Asset> assets_;
};

// The MIME type sent for a file, from its extension.
std::string_view mime_type_for(std::string_view path);

// The packaged pages (the user interface's build output).
AssetSet asset_set_pages();

}  // namespace cv::app
