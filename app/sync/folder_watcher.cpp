// inotify by hand: one descriptor per watcher, one watch per folder, and a
// pipe that wakes the reader thread when the watcher is destroyed.
#include "app/sync/folder_watcher.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

#include <fmt/format.h>

namespace cv::app {
namespace {

constexpr std::uint32_t kChangeMask = IN_CREATE | IN_MODIFY | IN_DELETE | IN_MOVED_FROM |
                                      IN_MOVED_TO | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF |
                                      IN_MOVE_SELF | IN_ONLYDIR;

std::string system_text(int error) { return std::strerror(error); }

}  // namespace

struct FolderWatcher::Impl {
  int inotify = -1;
  int wake[2] = {-1, -1};
  bool recursive = false;
  Callback callback;
  // Watch descriptor to the folder it watches and its depth below the root.
  std::map<int, std::pair<std::filesystem::path, int>> folders;
  std::thread reader;

  ~Impl() {
    if (wake[1] >= 0) {
      const char byte = 0;
      (void)!::write(wake[1], &byte, 1);
    }
    if (reader.joinable()) reader.join();
    for (int fd : {inotify, wake[0], wake[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }

  // Adds a watch on `folder` and, when recursive, on its sub-folders.
  // Only the root's failure is an error; a sub-folder that vanished or
  // cannot be listed is left unwatched, but a full watch table is reported.
  Result<void> add(const std::filesystem::path& folder, int depth) {
    // The chosen folder itself may be a link; nothing below it is followed.
    const int wd = ::inotify_add_watch(inotify, folder.c_str(),
                                       depth == 0 ? kChangeMask : kChangeMask | IN_DONT_FOLLOW);
    if (wd < 0) {
      if (depth == 0 || errno == ENOSPC) {
        return std::unexpected(AppError::storage(fmt::format("{}: {}", folder.string(), system_text(errno))));
      }
      return {};
    }
    folders[wd] = {folder, depth};
    if (!recursive || depth >= kMaxWatchDepth) return {};
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.starts_with(".") || !it->is_directory(ec) || it->is_symlink(ec)) continue;
      if (auto added = add(it->path(), depth + 1); !added) return added;
    }
    return {};
  }

  void read_loop() {
    alignas(inotify_event) char buffer[64 * 1024];
    while (true) {
      pollfd fds[2] = {{inotify, POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      const ssize_t got = ::read(inotify, buffer, sizeof buffer);
      if (got <= 0) {
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        return;
      }
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        handle(*event);
      }
    }
  }

  void handle(const inotify_event& event) {
    if ((event.mask & IN_IGNORED) != 0) {
      folders.erase(event.wd);
      return;
    }
    auto found = folders.find(event.wd);
    if (found == folders.end() && (event.mask & IN_Q_OVERFLOW) == 0) return;
    FolderWatchEvent change;
    if (found != folders.end()) {
      const auto& [folder, depth] = found->second;
      std::filesystem::path path = event.len > 0 ? folder / event.name : folder;
      if (recursive && (event.mask & IN_ISDIR) != 0 && (event.mask & (IN_CREATE | IN_MOVED_TO)) != 0 &&
          depth < kMaxWatchDepth && !std::string_view(event.name).starts_with(".")) {
        // Failures here only leave the new folder unwatched.
        (void)add(path, depth + 1);
      }
      change.paths.push_back(std::move(path));
    }
    callback(change);
  }
};

Result<std::unique_ptr<FolderWatcher>> FolderWatcher::start(const std::filesystem::path& folder,
                                                            bool recursive, Callback callback) {
  auto impl = std::make_unique<Impl>();
  impl->recursive = recursive;
  impl->callback = std::move(callback);
  impl->inotify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (impl->inotify < 0 || ::pipe2(impl->wake, O_CLOEXEC) != 0) {
    return std::unexpected(AppError::storage(system_text(errno)));
  }
  if (auto added = impl->add(folder, 0); !added) return std::unexpected(std::move(added.error()));
  try {
    impl->reader = std::thread([raw = impl.get()] { raw->read_loop(); });
  } catch (const std::system_error& error) {
    return std::unexpected(AppError::internal(error.what()));
  }
  return std::unique_ptr<FolderWatcher>(new FolderWatcher(std::move(impl)));
}

FolderWatcher::FolderWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FolderWatcher::~FolderWatcher() = default;

}  // namespace cv::app
