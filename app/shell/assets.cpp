// Lookup of embedded files and their content types.
#include "app/shell/assets.hpp"

#include <array>
#include <utility>

namespace cv::app {

// Finds an embedded file by its URL path and picks a content type by the end of a path. Both are
// linear scans that take the first match, one over the set, the other over a fixed table, and they
// share no state.
std::optional<Asset> AssetSet::find(std::string_view path) const {
  // The cut comes before the empty check, so "?v=1" becomes "" and then "/index.html".
  if (auto cut = path.find_first_of("?#"); cut != std::string_view::npos) path = path.substr(0, cut);
  if (path.empty() || path == "/") path = "/index.html";
  for (const Asset& asset : assets_) {
    if (asset.path == path) return asset;
  }
  return std::nullopt;
}

std::string_view mime_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kTypes = {{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  // Matching is by exact case and on the very end of the path, so a query must be cut off before
  // the call.
  for (const auto& [ext, type] : kTypes) {
    if (path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext) return type;
  }
  return "application/octet-stream";
}

}  // namespace cv::app
