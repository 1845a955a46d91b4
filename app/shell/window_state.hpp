// The window-state file ".window-state.json": size, position, maximized,
// visible, decorations and full-screen state of every window, by label.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/packaged_context.hpp"
#include "core/error.hpp"
#include "core/json/read.hpp"

namespace cv::json {
class Writer;
}

namespace cv::app {

inline constexpr std::string_view kWindowStateFile = ".window-state.json";

struct WindowGeometry {
  int width = 0;
  int height = 0;
  // Absent where the windowing system hides positions.
  std::optional<int> x;
  std::optional<int> y;
  bool maximized = false;
  bool visible = true;
  bool decorated = true;
  bool fullscreen = false;
  bool operator==(const WindowGeometry&) const = default;
};

void write_json(json::Writer& w, const WindowGeometry& g);
json::ReadStatus read_json(const json::Value& v, WindowGeometry& out);

using WindowStates = std::map<std::string, WindowGeometry>;

// The saved states; a missing file gives none, an unreadable or malformed one
// none as well (logged), so a bad file never stops the window from opening.
WindowStates load_window_states(const std::filesystem::path& file);
// Writes all states at once (a new file renamed over the old one), owner-only
// (0600) whatever the umask; creates the folder, owner-only, when missing.
[[nodiscard]] Result<void> save_window_states(const std::filesystem::path& file, const WindowStates& states);

struct ScreenRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// What a window opens with: the saved state, or the definition's size, kept
// at least the minimum size and at most the largest monitor; a saved
// position is kept only when the window's title area lands on a monitor.
// The window always opens shown: a hidden main window could never be
// brought back.
WindowGeometry geometry_to_restore(const std::optional<WindowGeometry>& saved, const WindowDefinition& definition,
                                   const std::vector<ScreenRect>& monitors);

}  // namespace cv::app
