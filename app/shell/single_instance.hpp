// One window for one data folder: a second start of the program on the same
// data raises the running window over the session bus and ends, instead of
// opening a second window whose tabs and drafts would overwrite the first
// one's. Without a session bus each start runs on its own, as the store
// stays safe for a second process.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace cv::app {

enum class InstanceRole {
  // This process holds the data folder's name on the bus: it opens the window.
  primary,
  // Another process held it and was asked to raise its window: end now.
  raised_other,
  // No session bus (or it refused us): run without the check.
  alone,
};

// The bus name of a data folder: the application identifier and a digest
// of the folder's absolute path, so installations on other data folders
// (tests among them) never meet.
std::string instance_name(std::string_view identifier, const std::filesystem::path& data_dir);

class SingleInstance {
 public:
  // Claims the name on the session bus. `raise` runs on the main loop's
  // thread each time a later start asks; it must outlive this object.
  SingleInstance(std::string_view identifier, const std::filesystem::path& data_dir, std::function<void()> raise);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  InstanceRole role() const { return role_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  InstanceRole role_ = InstanceRole::alone;
};

}  // namespace cv::app
