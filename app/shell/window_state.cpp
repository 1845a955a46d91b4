// Reading, writing and clamping window states.
#include "app/shell/window_state.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "app/logging.hpp"
#include "core/fs/atomic_write.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"

namespace cv::app {
namespace {

const Logger& log() {
  static const Logger logger("corvalith::shell::window_state");
  return logger;
}

}  // namespace

// The names written here must match the ones read_json looks up. It requires width and height, so
// renaming either on one side makes load_window_states skip the entries saved before.
void write_json(json::Writer& w, const WindowGeometry& g) {
  w.begin_object()
      .field("width", g.width)
      .field("height", g.height)
      .field("x", g.x)
      .field("y", g.y)
      .field("maximized", g.maximized)
      .field("visible", g.visible)
      .field("decorated", g.decorated)
      .field("fullscreen", g.fullscreen)
      .end_object();
}

// Width, height and position are read into locals and copied to `out` after finish() succeeds, so
// a failed read leaves those four untouched. The flags are read straight into `out`, so what the
// caller put there serves as their default.
json::ReadStatus read_json(const json::Value& v, WindowGeometry& out) {
  json::RecordReader r(v, "WindowGeometry", 8);
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::optional<std::int32_t> x;
  std::optional<std::int32_t> y;
  r.required("width", width)
      .required("height", height)
      .optional("x", x)
      .optional("y", y)
      .defaulted("maximized", out.maximized)
      .defaulted("visible", out.visible)
      .defaulted("decorated", out.decorated)
      .defaulted("fullscreen", out.fullscreen);
  auto st = r.finish();
  if (!st) return st;
  out.width = width;
  out.height = height;
  out.x = x;
  out.y = y;
  return {};
}

WindowStates load_window_states(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  // A file that cannot be opened gives no states and no log line, unlike one that fails to parse.
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  auto doc = json::parse(text.str());
  if (!doc || !doc->is_object()) {
    log().warn("ignoring unreadable window state {}", file.string());
    return {};
  }
  WindowStates states;
  for (const json::Member& member : doc->as_object()) {
    // A new geometry for each entry, so flags absent from one entry take the struct's defaults and
    // not the values of the entry before.
    WindowGeometry g;
    if (auto st = read_json(member.value, g); !st) {
      log().warn("ignoring window state of {}: {}", member.key, st.error().message);
      continue;
    }
    states[member.key] = g;
  }
  return states;
}

Result<void> save_window_states(const std::filesystem::path& file, const WindowStates& states) {
  std::string text;
  json::Writer w(text, true);
  w.begin_object();
  // The map is ordered by label, so equal states are written in the same order.
  for (const auto& [label, g] : states) w.field(label, g);
  w.end_object();
  text += '\n';
  // Replaced whole, owner-only, with its folder made when missing.
  return write_file_atomic(file.string(), text, {.program_file = true});
}

WindowGeometry geometry_to_restore(const std::optional<WindowGeometry>& saved, const WindowDefinition& definition,
                                   const std::vector<ScreenRect>& monitors) {
  WindowGeometry g;
  if (saved) {
    g = *saved;
  } else {
    g.width = definition.width;
    g.height = definition.height;
  }
  // Zero stands for "no monitor known" and switches the upper limit off below. Width and height
  // are maximised apart: monitors of 1920x1080 and 1080x1920 allow a window of 1920x1920.
  int max_width = 0;
  int max_height = 0;
  for (const ScreenRect& m : monitors) {
    max_width = std::max(max_width, m.width);
    max_height = std::max(max_height, m.height);
  }
  if (max_width > 0) g.width = std::min(g.width, max_width);
  if (max_height > 0) g.height = std::min(g.height, max_height);
  // The minimum is applied after the monitor limit, so it wins on a screen smaller than the window
  // may be.
  g.width = std::max(g.width, definition.min_width);
  g.height = std::max(g.height, definition.min_height);
  // A position counts with both coordinates only; if one is missing, the other is dropped too.
  if (g.x && g.y) {
    // The top strip must be reachable to move the window back.
    constexpr int kGrip = 40;
    // The size must be final here, since the test uses the clamped width. For a 1000 wide window
    // and a 1920x1080 monitor at the origin, x may run from -959 to 1879 and y from 0 to 1039.
    // With no monitors nothing is reachable and the position is dropped.
    const bool reachable = std::any_of(monitors.begin(), monitors.end(), [&](const ScreenRect& m) {
      return *g.x + g.width > m.x + kGrip && *g.x < m.x + m.width - kGrip && *g.y >= m.y && *g.y < m.y + m.height - kGrip;
    });
    if (!reachable) {
      g.x.reset();
      g.y.reset();
    }
  } else {
    g.x.reset();
    g.y.reset();
  }
  g.visible = true;
  return g;
}

}  // namespace cv::app
