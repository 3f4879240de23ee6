// A complete offline measurement from the simulation: a rendered image stack, the matching sensor database file and
// settings that have loaded it, with the renderer's ground truth.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/ImageStackImpl.h"
#include "settings/CalibrationDataImpl.h"
#include "settings/SensorSettingsImpl.h"
#include "sim/PatternRenderer.h"
#include "sim/SensorDatabaseWriter.h"

namespace corvane_sim {

/// The Gray-code offset every settings object starts with (the user setting "gc_offset"), as a sensor's stacks and
/// database carry it.
inline constexpr int kDefaultGcOffset = 52;

/// One internal setting ("Processing/SOR:Enabled") and the text it gets.
struct SettingOverride {
    std::string path;
    std::string value;
};

/// What to render and how to set the measurement up. The pattern and offset modes follow the sensor's identity, as
/// the processor derives them from the database (SimSensor::sequence).
struct OfflineMeasurementOptions {
    int phaseSteps = 16;  ///< 4 (16-image stack) or 16 (28-image stack)
    /// Gray-code offset: rendered into the patterns and named by the database's settings document (its "gc_offset"),
    /// which a load gives "Test:GCOffset" (must be even).
    int gcOffset = kDefaultGcOffset;
    sim::Photometry photometry = sim::Photometry::exact();
    sim::PixelDepth depth = sim::PixelDepth::Bits12;
    /// Whether the database carries the sensor's (zero) correction grid.
    bool correctionGrid = true;
    /// With correctionGrid on: the grid the database carries instead of the sensor's.
    std::optional<sim::CorrectionGrid> grid;
    /// Whether the database carries the sensor's calibration part (without it the reader keeps its defaults).
    bool calibrationPart = true;
    /// Where the database file is written (relative paths: the working directory).
    std::string databasePath = "SimulatedSensor.sdb";
    /// Applied in order after the database is loaded.
    std::vector<SettingOverride> settings;
    /// OpenMP threads of the renderer made for a sensor and scene; 0 for the hardware's count.
    int renderThreads = 0;
};

/// Everything a reconstruction needs, and what it should find.
struct OfflineMeasurement {
    std::shared_ptr<iqs::ImageStackImpl> stack;          ///< ready, images in sequence order
    std::shared_ptr<iqs::SensorSettingsImpl> settings;   ///< its sensor database loaded from databasePath
    sim::GroundTruth truth;                              ///< valid pixels and stripe codes for this sequence
    sim::SequenceConfig sequence;                        ///< what was projected
    std::vector<std::uint64_t> timeStamps;               ///< per image, ascending
    std::string databasePath;
};

/// \brief Renders one stack with \p renderer (whose ray casting can serve many stacks), writes the database of its
/// sensor and loads it into new settings. Throws std::invalid_argument for options the renderer refuses and
/// std::runtime_error when the database cannot be written or loaded; settings errors pass as the SDK's errors.
OfflineMeasurement MakeOfflineMeasurement(const sim::PatternRenderer& renderer,
                                          const OfflineMeasurementOptions& options = {});
/// \brief The same for a renderer made for \p sensor and \p scene.
OfflineMeasurement MakeOfflineMeasurement(const sim::SimSensor& sensor, const sim::Scene& scene,
                                          const OfflineMeasurementOptions& options = {});

/// \brief A ready image stack holding copies of \p images (8- or 16-bit, one channel, one size), declared sorted so
/// the images stay in the given order, with the camera serial number \p serial.
std::shared_ptr<iqs::ImageStackImpl> MakeImageStack(const std::vector<cv::Mat>& images, std::uint32_t serial);

/// \brief The calibration record the database carries for \p calibration.
iqs::CalibrationDataImpl ToCalibrationData(const sim::Calibration& calibration);
/// \brief The correction-grid part for \p grid.
CorrectionGrid ToCorrectionGrid(const sim::CorrectionGrid& grid);
/// \brief The "device" document of \p sensor: its camera's size ("factory:camera:mode1" width and height), order
/// number "SIM" + sensor model, serial number, the measuring volume (half widths, as the sensor stores them) and the
/// Gray-code offset its patterns carry ("settings:gc_processing" "gc_offset").
std::string SettingsDocument(const sim::SimSensor& sensor, int gcOffset = kDefaultGcOffset);
/// \brief The database of \p sensor: container form, version 0x302, calibration, settings document (naming the
/// sensor's order and serial number and \p gcOffset) and (with \p withGrid) its correction grid. As a sensor's, the
/// header names the camera whose stacks it calibrates: \p cameraSerial and the sensor's model.
SensorDatabaseContent DatabaseContent(const sim::SimSensor& sensor, bool withGrid, std::uint32_t cameraSerial,
                                      int gcOffset = kDefaultGcOffset);

/// \brief New settings whose sensor database is loaded from \p databasePath in its settings mode (the file's
/// settings document becomes the user and factory settings, without a CRC check), then \p overrides applied in
/// order. Throws std::runtime_error when the database does not load.
std::shared_ptr<iqs::SensorSettingsImpl> LoadSettings(const std::string& databasePath,
                                                      const std::vector<SettingOverride>& overrides);

/// \brief Writes the measurement to disk beside its database file: the stack as a ".stack" file at \p stackPath and
/// the internal settings as a "SensorSettings" document at \p settingsPath. Throws the SDK's errors when a file
/// cannot be written.
void SaveOfflineMeasurement(const OfflineMeasurement& measurement, const std::string& stackPath,
                            const std::string& settingsPath);
/// \brief Reads a measurement written by SaveOfflineMeasurement: the stack file, and new settings whose database is
/// loaded from \p databasePath (as LoadSettings does) before the internal settings are read from \p settingsPath.
/// Truth, sequence and time stamps stay empty. Throws std::runtime_error when the database does not load and the
/// SDK's errors for the other files.
OfflineMeasurement LoadOfflineMeasurement(const std::string& stackPath, const std::string& databasePath,
                                          const std::string& settingsPath);

}  // namespace corvane_sim
