// The bounded channel of the paged reader.
#pragma once

#include "core/engine/bounded_channel.hpp"

namespace cv::sqlite {

using cv::BoundedChannel;

}  // namespace cv::sqlite
