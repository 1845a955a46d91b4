// How the window's page is drawn on this machine.
#pragma once

#include <filesystem>

namespace cv::app {

// Whether the machine shows a GPU to programs: a render or card node in
// `dri_dir`. Without one, GL is Mesa's software rasteriser, which has crashed
// the page's compositor thread under load; the page is then drawn without GL,
// which on such a machine is no slower.
bool has_gpu_node(const std::filesystem::path& dri_dir = "/dev/dri");

}  // namespace cv::app
