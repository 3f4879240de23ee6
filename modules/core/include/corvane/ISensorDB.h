// Interface of a sensor database: the sensor's calibration file, loaded into the settings object that owns it.
#pragma once

#include <string>

#include "corvane/IPointCloud.h"
#include "corvane/Instance.h"

namespace iqs {

/// \brief The sensor database (SDB) of one sensor: calibration record, 3-D correction grid and measuring volume,
/// read from a database file. Owned by one settings object (ISettings::SensorDatabase()).
/// Thread safety: loads and reads are serialised by the caller; a load may run while the owning settings object is
/// used from other threads.
class ISensorDB : public Instance {
public:
    ~ISensorDB() override = default;

    /// \brief Loads the database file at \p path. With \p settingsFromFile the settings document stored in the
    /// file replaces the owner's factory and user settings it names and no CRC is checked; otherwise the file is
    /// checked against the CRC text (setDbCRC) while the CRC check is on (setCheckCRC).
    /// A load with \p settingsFromFile then sets every internal setting that the user and factory settings give
    /// anew from them, as ISettings::ApplySettings does: the camera values, "StackAcquisition:Mode", the
    /// "Processing" filters and "Test:GCOffset" (the user setting "gc_offset", 52 unless a document names
    /// another), whatever ISettings::Load or ISettings::Set gave them before. To reprocess with a saved internal
    /// settings file, load the database first and the settings file after it.
    /// \return 0 when loaded, -105 when the file cannot be opened, -106 when its contents are refused (short
    /// settings region, CRC mismatch, no database part, truncated header or arrays). A failed load changes nothing
    /// of the database and leaves Loaded() as it was.
    /// Throws ExceptionImpl for a settings document that does not parse (InvalidFileStructure) and for a broken
    /// calibration part ("Cannot load Calibration Data file!") or correction grid ("Cannot Load XCalProcessor
    /// part!"), and a Generic error when the owning settings object no longer exists.
    virtual int Load(const std::string& path, bool settingsFromFile) = 0;
    /// \brief Loads "SDB_<ordernumber>_<serialnumber>.bin" from the owner's database folder (or the working
    /// directory), checked as Load(path, false); when that attempt throws, once more with the serial number of
    /// the internal "CameraSettings:SerialNum". \return as Load(path, settingsFromFile).
    virtual int Load() = 0;
    /// \brief The CRC text later loads compare with: eight hexadecimal digits, the CRC's bytes in reverse order.
    virtual void setDbCRC(const std::string& crc) = 0;
    /// \brief Switches the CRC check of later loads on (the initial state) or off.
    virtual void setCheckCRC(const bool& check) = 0;
    /// \brief Copies the measuring volume's minimum and maximum corner into \p min and \p max.
    virtual void BoudingBox(Point3d& min, Point3d& max) = 0;
    /// \brief Not offered: always throws std::logic_error.
    virtual void Release() = 0;
    /// \return whether a load has succeeded on this object.
    virtual bool Loaded() const = 0;
};

}  // namespace iqs
