// Interface of a point cloud, its point record and its file formats.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <opencv2/core.hpp>

#include "corvane/IFrame.h"
#include "corvane/Instance.h"

namespace iqs {

/// \brief One point of a cloud: x, y, z as 32-bit floats in a 16-byte record.
/// The fourth word carries no meaning; clouds leave it as they find it and the binary dumps copy it.
struct Point3d {
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
    uint32_t reserved = 0;
};
static_assert(sizeof(Point3d) == 16, "a point is a 16-byte record");

/// \brief The point of a pixel without a measurement. A filter that takes a point out sets only its z to -1: every
/// point whose z is -1 holds no measurement, whatever its x and y.
inline constexpr Point3d kInvalidPoint{0.0f, 0.0f, -1.0f, 0};

/// \brief Point-cloud file formats, by their numbers.
enum class PointCloudFormat : int32_t {
    PCM = 0,                ///< width, height and the 16-byte point records (readable)
    TIF = 1,                ///< three float pages x, y, z; (0, 0, -1) for a point without a measurement
    ASC = 2,                ///< text, one line per point, "NaN" lines for invalid points (readable)
    ASCPlusI = 3,           ///< text with an intensity column, "NaN" lines
    ASCValidOnly = 4,       ///< text, valid points only
    ASCPlusIValidOnly = 5,  ///< text with intensity, valid points only
    RAW = 6,                ///< 4096-byte header and 16-bit depth values
    BIN = 7,                ///< width, height and three doubles per point (readable)
    SD2 = 8,                ///< as BIN with a 16-bit intensity after each point (readable)
};

/// \brief A grid of width x height points in row-major order, with an optional texture (intensity image of the
/// same size) and an optional confidence map (one float per point).
/// Thread safety: none; one thread at a time may change a cloud, and nobody may read it meanwhile.
class IPointCloud : public Instance {
public:
    /// \return rows of the grid.
    virtual unsigned int GetHeight() const = 0;
    /// \return the valid-point count kept by the cloud (set by its producer and by the readers): a processed
    /// cloud's counts the points the triangulation measured, also those a filter took out later (z = -1), unless
    /// "MSAL" or a thinning ("rf" above 1) counted anew; a cloud read from a file counts the points it holds as
    /// measured (z not -1, an ASC line that is not "NaN").
    virtual long long GetNumberOfValidPoints() const = 0;
    /// \param[in] index row * width + column.
    /// \return the point; an index outside the grid throws std::out_of_range.
    virtual Point3d GetPoint(long long index) const = 0;
    /// \return a deep copy of the texture, or an empty pointer when the cloud has none.
    virtual std::shared_ptr<IFrame> GetTexture() const = 0;
    /// \return a matrix header sharing the confidence map (32-bit floats, height x width; empty when unset).
    virtual cv::Mat GetConfidences() const = 0;
    /// \brief Writes the confidence map as a 16-bit PNG to \p path with ".png" appended; nothing without a map.
    /// Values outside 0..1 saturate. Links, hard links, owners and permissions: \ref savedFiles.
    virtual void SaveConfidenceImage(std::string path) const = 0;
    /// \return points per row.
    virtual unsigned int GetWidth() const = 0;
    /// \brief Replaces the cloud by the file's content (PCM, ASC, BIN, SD2; the other formats are ignored).
    /// A failed load leaves the cloud unchanged. Throws for a malformed file or a format outside the enumeration.
    virtual void Load(const std::string& path, PointCloudFormat format) = 0;
    /// \brief Writes the cloud to \p path (used unchanged) in \p format. Throws when the file cannot be written,
    /// when an intensity format finds no fitting 16-bit texture, or for a format outside the enumeration. Links,
    /// hard links, owners and permissions: \ref savedFiles.
    virtual void Save(const std::string& path, PointCloudFormat format) const = 0;
    /// \brief Copies width x height 16-byte point records into \p destination.
    virtual void GetDataBuffer(void* destination) const = 0;
    /// \brief Writes three doubles per point into the caller's array \p destination (24 bytes per point);
    /// a point whose z is below -1 is written as (0, 0, -1).
    virtual void GetDataBuffer2(void* destination) const = 0;
    /// \brief Copies the confidence map (height x width floats) into \p destination; nothing when it is empty.
    virtual void GetConfidenceData(void* destination) const = 0;
    /// \brief A new 16-bit frame of the valid points' x scaled to 0..65534 (invalid points 0).
    /// Throws ExceptionImpl (Generic) "Invalid point cloud dimmentions" for a width or height of 0 or >= 5000.
    virtual std::shared_ptr<IFrame> GetXMap() const = 0;
    /// \brief As GetXMap for y.
    virtual std::shared_ptr<IFrame> GetYMap() const = 0;
    /// \brief As GetXMap for z.
    virtual std::shared_ptr<IFrame> GetZMap() const = 0;
    /// \brief In place, every point whose z is not exactly -1 becomes rotation * point + translation, in floats.
    /// \param[in] rotation 3 x 3 matrix given row by row; \param[in] translation three floats.
    virtual void AffineTransform(const float (*rotation)[3], const float* translation) = 0;
};

}  // namespace iqs
