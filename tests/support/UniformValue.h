// The one value every pixel of an image holds.
#pragma once

#include <opencv2/core.hpp>

namespace iqs::test {

/// The value all pixels share, or -1 when they differ.
inline int uniformValue(const cv::Mat& mat) {
    double low = 0, high = 0;
    cv::minMaxLoc(mat, &low, &high);
    return low == high ? int(low) : -1;
}

}  // namespace iqs::test
