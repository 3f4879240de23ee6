// The sensor database: SDB files (container or bare), the CRC check, the calibration record, the correction grid
// and the measuring-volume box.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "corvane/ISensorDB.h"
#include "devices/DeviceModeHelper.h"
#include "settings/CalibrationDataImpl.h"
#include "settings/XCalProcessor.h"

namespace iqs {

class SensorSettingsImpl;

/// The six bounds of a measuring-volume file, in the order min_x, max_x, min_y, max_y, min_z, max_z.
using MeasuringVolumeBounds = std::array<double, 6>;

/// \brief Reads the measuring-volume file \p path ("volume.xml"): the six elements "min_x" ... "max_z" of its first
/// top-level "cube" element, each the leading number of its text in the "C" form (0.0 when missing, not a number
/// or out of range; all 0.0 without "cube"). Nothing when the file is missing, not a regular file, larger than
/// kMaxVolumeFileBytes or not well-formed XML; never blocks on a FIFO or a device and never throws for the file.
std::optional<MeasuringVolumeBounds> ReadMeasuringVolumeFile(const std::string& path);

/// A measuring-volume file holds six numbers in a few elements; 1 MiB leaves room for comments and blanks.
inline constexpr uint64_t kMaxVolumeFileBytes = uint64_t{1} << 20;

/// The header of a database part, in the layout of its longest form.
struct SensorDBHeader {
    uint32_t serial = 0;
    int32_t sensorModel = 0;            ///< a DeviceModeHelper::ESensorModel; 11 for a version-0 part
    uint32_t word = 0;                  ///< not interpreted
    std::array<uint8_t, 260> field{};   ///< not interpreted
    uint32_t firstSkipLength = 0;       ///< bytes of the first skipped block
    uint32_t doublesLength = 0;         ///< bytes of the array of doubles
    uint32_t values16Length = 0;        ///< bytes of the array of 16-bit values
    uint32_t calibrationLength = 0;     ///< bytes of the calibration part (0: none)
    uint32_t secondSkipLength = 0;      ///< bytes of the second skipped block
    uint32_t gridLength = 0;            ///< bytes of the correction-grid part (0: none)
};

/// The sensor database of one settings object, which creates it and holds it. A load parses the whole file aside
/// and changes the database only when it succeeds. The database refers back to its settings object for the
/// settings it reads and writes; once that object is gone, operations that need it throw ExceptionImpl (Generic).
/// Thread safety: loads and reads are serialised by the caller. The back reference is guarded by ownerMutex_,
/// held while a load uses the settings object; the settings object's destructor waits for a running load and
/// refuses later ones. Lock order: ownerMutex_ first, then the settings object's own locks.
class SensorDB : public ISensorDB {
public:
    static constexpr uint32_t kContainerMark = 0x031A01FF;
    static constexpr uint64_t kSettingsOffset = 16;
    static constexpr uint64_t kSettingsBytes = 0x1FFF8;
    static constexpr uint64_t kCrcRangeOffset = 0x20000;
    static constexpr uint64_t kContainerPartOffset = 0x20008;
    /// Bytes after the CRC range that it leaves out.
    static constexpr uint64_t kCrcTrailerBytes = 4;
    /// Larger files are refused (-106) before anything is read.
    static constexpr uint64_t kMaxFileBytes = uint64_t{1} << 30;
    static constexpr int kResultLoaded = 0;
    static constexpr int kResultCannotOpen = -105;
    static constexpr int kResultRefused = -106;

    explicit SensorDB(SensorSettingsImpl& owner);
    SensorDB(const SensorDB&) = delete;
    SensorDB& operator=(const SensorDB&) = delete;

    int Load(const std::string& path, bool settingsFromFile) override;
    int Load() override;
    /// \return the path of the file "SDB_" + \p orderNumber + "_" + \p serial + ".bin" inside \p folder, a folder
    /// with or without its trailing separator (the working directory when empty).
    static std::string FilePath(const std::string& folder, const std::string& orderNumber, const std::string& serial);
    void setDbCRC(const std::string& crc) override;
    void setCheckCRC(const bool& check) override;
    void BoudingBox(Point3d& min, Point3d& max) override;
    void Release() override;
    bool Loaded() const override;

    /// \brief Replaces the measuring-volume box.
    void setBoundingBox(const Point3d& min, const Point3d& max);
    /// \brief Switches the box test of Correct on or off (the processor sets it before each run).
    void setBoundingBoxEnabled(bool enabled);
    /// \return the header's serial number: the sensor's camera's (0: none).
    unsigned GetSerial() const;
    /// The image sizes a database's settings document names for its camera.
    struct NamedImageSizes {
        std::pair<unsigned, unsigned> camera;  ///< "factory:camera:mode1" width and height
        /// Every size a stack of this camera may have: the camera's, its 2 x 2 binned half, and the width and height
        /// of the document's other camera mode and of each stack acquisition mode.
        std::vector<std::pair<unsigned, unsigned>> stacks;
    };
    /// \return the image sizes that the settings document of the newest settings-mode load names (the camera's
    /// width and height positive whole numbers), or nothing when it names none or the newest load took no settings
    /// from its file.
    std::optional<NamedImageSizes> ImageSizes() const;
    DeviceModeHelper::ESensorModel GetSensorModel() const;
    const SensorDBHeader& GetHeader() const { return header_; }
    const std::vector<double>& GetDoubles() const { return doubles_; }
    const std::vector<uint16_t>& GetValues16() const { return values16_; }
    const CalibrationDataImpl& GetCalibrationData() const;
    const XCalProcessor& GetXCal() const;

    /// \brief Not offered: throws ExceptionImpl (Generic) "SensorDB::Save is not implemented yet".
    void Save(const std::string& path);
    /// \brief Not offered: throws ExceptionImpl (Generic) "SensorDB::Save is not implemented.".
    void Save();

    /// \brief Reads one database part from the stream's position to its end (at most kMaxFileBytes). Fewer bytes
    /// than a version-0 header: nothing happens. Throws ExceptionImpl (Generic) for a part whose header or arrays
    /// do not fit, and the calibration and grid errors; the database is then unchanged.
    void readDbDatafromFile(std::ifstream& stream);
    /// \brief Reads one database part from \p bytes; throws as readDbDatafromFile, also for a short header.
    void readDbDatafromBuffer(std::span<const uint8_t> bytes);

    /// \brief Called by the owning settings object's destructor: later operations that need it throw.
    void DetachOwner();

private:
    enum class PartStatus { Parsed, Absent, Refused };
    struct ParsedPart {
        SensorDBHeader header;
        std::vector<double> doubles;
        std::vector<uint16_t> values16;
        bool hasCalibration = false;
        CalibrationDataImpl calibration;
        bool hasGrid = false;
        XCalProcessor grid;
    };

    /// Decodes a database part from \p bytes into \p part. With \p absentWhenShort, fewer bytes than a version-0
    /// header mean there is no part.
    PartStatus ParsePart(std::span<const uint8_t> bytes, bool absentWhenShort, ParsedPart& part) const;
    void Commit(ParsedPart& part);
    void ReadPartOrThrow(std::span<const uint8_t> bytes, bool absentWhenShort);
    /// Locks ownerMutex_ into \p lock. \return the settings object; throws ExceptionImpl (Generic) once it is gone.
    SensorSettingsImpl& LockOwner(std::unique_lock<std::mutex>& lock) const;
    bool loadVolumeCube(Point3d& min, Point3d& max);
    static uint32_t CalculateCRC(uint32_t initial, std::span<const uint8_t> data);

    SensorDBHeader header_;
    std::string dbCRC_;
    bool checkCRC_ = true;
    XCalProcessor xcal_;
    std::vector<double> doubles_;
    std::vector<uint16_t> values16_;
    CalibrationDataImpl calibration_;
    mutable std::mutex ownerMutex_;
    SensorSettingsImpl* owner_;  // guarded by ownerMutex_; null once the settings object is gone
    std::atomic<bool> detaching_{false};  // set before owner_ is cleared, so that no new load queues up for it
    bool loaded_ = false;
    std::optional<NamedImageSizes> imageSizes_;
};

}  // namespace iqs
