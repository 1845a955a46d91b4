// Watching one folder with inotify: every change below it (or, when not
// recursive, in its direct entries) is reported to a callback on the
// watcher's own thread, as the kind and path of the change. A recursive
// watch also follows folders created later, down to 8 levels below the
// root, never through a symbolic link and never into hidden folders.
// Destroying the watcher stops its thread; no callback runs afterwards.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/state/command_checks.hpp"
#include "core/error.hpp"

namespace cv::app {

class FolderWatcher {
 public:
  using Callback = std::function<void(const FolderWatchEvent&)>;

  // Fails with the system's words when the folder cannot be watched
  // (missing, unreadable, the watch table full) or the thread not started.
  static Result<std::unique_ptr<FolderWatcher>> start(const std::filesystem::path& folder,
                                                      bool recursive, Callback callback);
  ~FolderWatcher();
  FolderWatcher(const FolderWatcher&) = delete;
  FolderWatcher& operator=(const FolderWatcher&) = delete;

  struct Impl;

 private:
  explicit FolderWatcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The deepest folder level below the root a recursive watch follows.
inline constexpr int kMaxWatchDepth = 8;

}  // namespace cv::app
