// TIF point-cloud files: x, y and z as three 32-bit float pages, written by CImg through libtiff.
#pragma once

#include <string>

#include "core/PointCloudFileData.h"

namespace iqs {

/// One TIFF directory per coordinate (x, y, z), each width x height float samples, uncompressed. Invalid points
/// (z exactly -1) are written as (0, 0, -1). An empty cloud is refused.
/// Thread safety: stateless.
class PointCloudTiffFile {
public:
    /// Creates or replaces \p path through a StagedFile; throws ExceptionImpl (Generic) for an empty cloud and when
    /// the file cannot be made or written (the destination is then as it was).
    static void Write(const std::string& path, const PointGridView& cloud);
};

}  // namespace iqs
