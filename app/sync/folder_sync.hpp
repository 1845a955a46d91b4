// The folder-sync state: the watchers of the sync folder and the scripts
// folder, the sync key and the two statuses. Registered once at start-up so
// the sync commands find it; the folder-sync subsystem fills it in (its
// watcher threads and the "watcher lock", "sync key lock", "sync status
// lock" and "scripts status lock"). Until then it holds nothing.
#pragma once

namespace cv::app {

struct FolderSync {};

}  // namespace cv::app
