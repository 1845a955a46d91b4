// The folder-sync state: the watchers of the sync folder and the scripts
// folder, the sync key and the two statuses. Registered once at start-up so
// the sync commands find it; the folder-sync subsystem fills it in (its
// watcher threads and the "watcher lock", "sync key lock", "sync status
// lock" and "scripts status lock"). Until then it holds only the hook the
// script commands call.
#pragma once

#include <functional>

namespace cv::app {

struct FolderSync {
  // Asks for one scripts-folder sync after a change of the saved scripts.
  // Returns at once and never fails; the commands never wait for the sync.
  // Does nothing while no scripts-folder sync is installed.
  void schedule_scripts_sync() const {
    if (scripts_sync_requested) scripts_sync_requested();
  }

  // What schedule_scripts_sync starts. Set once at start-up, before the
  // first command runs, and never changed afterwards; it may be called from
  // any command thread at once and must not block.
  std::function<void()> scripts_sync_requested;
};

}  // namespace cv::app
