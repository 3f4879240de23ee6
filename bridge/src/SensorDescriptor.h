// The sensor's settings as the bridge takes them from its XML descriptor, and the parser that reads them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace tinyxml2 {
class XMLNode;
}

namespace pellwick {

/// One adjustable property of a filter.
struct FilterProperty {
    std::string name;
    std::string command;
    float current = 0.0f;
    float min = 0.0f;
    float max = 0.0f;
};

/// A stack or point-cloud filter: its switch command and up to three properties.
struct FilterRecord {
    std::string name;
    std::string command;
    bool enabled = false;
    std::array<FilterProperty, 3> properties{};
};

inline constexpr int kFilterCount = 6;
/// Properties of each filter record: stack filters 1 to 3, then point-cloud filters 1 to 3.
inline constexpr std::array<int, kFilterCount> kFilterPropertyCounts = {1, 1, 1, 3, 1, 3};

/// Values of the descriptor (the user settings document with the factory's general element).
struct SensorDescriptor {
    float exposureTimeMin = 0.0f;
    float exposureTimeMax = 0.0f;
    float exposureTime = 0.0f;
    int gainMin = 0;
    int gainMax = 0;
    int gain = 0;
    std::string orderNumber;
    std::string productVersion;
    std::string producer;
    std::string description;
    std::string serialNumber;
    std::string macAddress;
    double workingRangeZStart = 0.0;
    double measuringRangeX = 0.0;
    double measuringRangeY = 0.0;
    double measuringRangeZ = 0.0;
    std::uint16_t sensorWidth = 0;
    std::uint16_t sensorHeight = 0;
    int ledPower = 0;
    int ledPowerMin = 0;
    int ledPowerMax = 0;
    std::uint16_t roiOffsetX = 0;
    std::uint16_t roiOffsetY = 0;
    std::uint16_t roiWidth = 0;
    std::uint16_t roiHeight = 0;
    bool multiExposureEnabled = false;
    std::uint8_t multiExposureNumber = 0;
    std::uint8_t multiExposureNumberMin = 2;
    std::uint8_t multiExposureNumberMax = 0;
    std::array<FilterRecord, kFilterCount> filters{};
    std::uint16_t stackAcquisitionModeCurrent = 0;
    std::uint16_t stackAcquisitionModeMin = 0;
    std::uint16_t stackAcquisitionModeMax = 0;
};

/// Width and height of the stream part \p partId: the region, for the 3D parts (1, 2) divided by the factor of an
/// enabled resize filter ("ResizeFactor").
std::pair<std::uint16_t, std::uint16_t> PartSize(const SensorDescriptor& descriptor, int partId);

/// Follows \p path ("device:general:mac") from \p document, taking the first child element of each name. When the
/// element exists and has text, \p out becomes the text and the result is true; with no text \p out becomes empty
/// and the result is false; when an element is missing the result is false and \p out is unchanged.
bool FindXmlValue(const tinyxml2::XMLNode& document, const std::string& path, std::string& out);

/// The leading decimal integer of \p text (leading blanks and a sign allowed), or nothing when it has none or it
/// does not fit.
std::optional<long long> leadingInteger(const std::string& text);
/// The leading decimal number of \p text, or nothing when it has none or it is not finite.
std::optional<double> leadingNumber(const std::string& text);

/// Reads every value of the descriptor \p text into \p out. On failure returns false, leaves \p out as it was and
/// names the reason in \p failure ("Failed to read the XML data" for a document that does not parse, else the
/// path that is missing, empty or not a number).
bool parseDescriptorValues(const std::string& text, SensorDescriptor& out, std::string& failure);

}  // namespace pellwick
