// Reads the sensor's XML descriptor into the bridge's values.
#include "SensorDescriptor.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <string_view>
#include <vector>

#include <tinyxml2.h>

namespace pellwick {

namespace {

// Parses the sensor's XML descriptor with tinyxml2 and reads a fixed list of colon-separated paths
// into a copy of a SensorDescriptor. The caller's values are replaced only when every path reads.
// DescriptorReader wraps FindXmlValue with typed readers built on leadingInteger and
// leadingNumber, and it remembers the first path that failed. readAll calls these readers in a
// fixed order and stops at the first failure; readFilter reads each filter's command, switch and
// properties. PartSize derives the stream-part sizes, and trimmedStart returns a view into its
// argument, which must outlive it.
std::string_view trimmedStart(const std::string& text) {
    std::string_view view(text);
    while (!view.empty() && std::isspace(static_cast<unsigned char>(view.front()))) view.remove_prefix(1);
    return view;
}

// Reads the table's paths in order into a copy of the values; the first failure names its path.
class DescriptorReader {
public:
    explicit DescriptorReader(const tinyxml2::XMLDocument& document) : document_(document) {}

    bool text(const std::string& path, std::string& field) {
        std::string value;
        // A missing element and an empty text both fail, so every path read must have a non-empty
        // value.
        if (!FindXmlValue(document_, path, value) || value.empty()) return fail(path);
        field = value;
        return true;
    }
    bool present(const std::string& path) {
        std::string ignored;
        return text(path, ignored);
    }
    template <class Int>
    bool integer(const std::string& path, Int& field) {
        std::string value;
        if (!text(path, value)) return false;
        // The value is checked against the target type's range; for example, 70000 fails for a
        // uint16_t field and 300 fails for the uint8_t multiExposureNumber. Text after the digits
        // is ignored.
        const auto number = leadingInteger(value);
        if (!number || *number < static_cast<long long>(std::numeric_limits<Int>::min()) ||
            *number > static_cast<long long>(std::numeric_limits<Int>::max())) {
            return fail(path);
        }
        field = static_cast<Int>(*number);
        return true;
    }
    bool flag(const std::string& path, bool& field) {
        long long value = 0;
        if (!integer(path, value)) return false;
        // Any non-zero integer, such as 2 or -1, reads as true.
        field = value != 0;
        return true;
    }
    template <class Real>
    bool real(const std::string& path, Real& field) {
        std::string value;
        if (!text(path, value)) return false;
        const auto number = leadingNumber(value);
        if (!number) return fail(path);
        field = static_cast<Real>(*number);
        return true;
    }
    const std::string& failedPath() const { return failedPath_; }

private:
    // Only the path that failed is kept; a later call would overwrite it, but readAll stops at the
    // first failure.
    bool fail(const std::string& path) {
        failedPath_ = path;
        return false;
    }

    const tinyxml2::XMLDocument& document_;
    std::string failedPath_;
};

const char* const kFilterPaths[kFilterCount] = {
    "device:settings:stackfilter:filters:filter1",      "device:settings:stackfilter:filters:filter2",
    "device:settings:stackfilter:filters:filter3",      "device:settings:pointcloudfilter:filters:filter1",
    "device:settings:pointcloudfilter:filters:filter2", "device:settings:pointcloudfilter:filters:filter3",
};

// Drops the command's first six characters; a command of six characters or fewer gives an empty
// name.
std::string nameOf(const std::string& command) { return command.size() > 6 ? command.substr(6) : std::string(); }

bool readFilter(DescriptorReader& reader, const std::string& path, int propertyCount, FilterRecord& filter) {
    if (!reader.text(path + ":command", filter.command)) return false;
    filter.name = nameOf(filter.command);
    if (!reader.flag(path + ":current", filter.enabled)) return false;
    // Properties are read as filterproperty1 up to the filter's count, for example three for
    // point-cloud filter 1. Records beyond the count keep their earlier values.
    for (int p = 0; p < propertyCount; ++p) {
        const std::string property = path + ":filterproperty" + std::to_string(p + 1);
        auto& record = filter.properties[static_cast<std::size_t>(p)];
        if (!reader.text(property + ":command", record.command)) return false;
        record.name = nameOf(record.command);
        if (!reader.real(property + ":current", record.current) || !reader.real(property + ":min", record.min) ||
            !reader.real(property + ":max", record.max)) {
            return false;
        }
    }
    return true;
}

bool readAll(DescriptorReader& r, SensorDescriptor& v) {
    if (!r.real("device:settings:exposuretime:min", v.exposureTimeMin) ||
        !r.real("device:settings:exposuretime:max", v.exposureTimeMax) ||
        !r.real("device:settings:exposuretime:current", v.exposureTime) ||
        !r.integer("device:settings:gain:min", v.gainMin) || !r.integer("device:settings:gain:max", v.gainMax) ||
        !r.integer("device:settings:gain:current", v.gain) ||
        !r.text("device:general:ordernumber", v.orderNumber) ||
        !r.text("device:general:productversion", v.productVersion) ||
        !r.text("device:general:producer", v.producer) || !r.text("device:general:description", v.description) ||
        !r.text("device:general:serialnumber", v.serialNumber) || !r.text("device:general:mac", v.macAddress) ||
        !r.present("device:general:hardwareversion:general") ||
        !r.real("device:general:workingrange_z_start", v.workingRangeZStart) ||
        !r.real("device:general:measuringrange_x", v.measuringRangeX) ||
        !r.real("device:general:measuringrange_y", v.measuringRangeY) ||
        !r.real("device:general:measuringrange_z", v.measuringRangeZ) ||
        !r.integer("device:general:pixel_x_max", v.sensorWidth) ||
        !r.integer("device:general:pixel_y_max", v.sensorHeight) ||
        !r.integer("device:settings:ledpower:current", v.ledPower) ||
        !r.integer("device:settings:ledpower:min", v.ledPowerMin) ||
        !r.integer("device:settings:ledpower:max", v.ledPowerMax) ||
        !r.integer("device:settings:roi:roi1:offsetx:current", v.roiOffsetX) ||
        !r.integer("device:settings:roi:roi1:offsety:current", v.roiOffsetY) ||
        !r.integer("device:settings:roi:roi1:width:current", v.roiWidth) ||
        !r.integer("device:settings:roi:roi1:height:current", v.roiHeight) ||
        !r.flag("device:settings:MultiExposureEnabled:current", v.multiExposureEnabled) ||
        !r.integer("device:settings:MultiExposureNumber:current", v.multiExposureNumber) ||
        !r.present("device:settings:MultiExposureNumber:min")) {
        return false;
    }
    // The minimum must be present, but its value is not used; the field is set to 2.
    v.multiExposureNumberMin = 2;
    if (!r.integer("device:settings:MultiExposureNumber:max", v.multiExposureNumberMax)) return false;
    for (int f = 0; f < kFilterCount; ++f) {
        if (!readFilter(r, kFilterPaths[f], kFilterPropertyCounts[static_cast<std::size_t>(f)],
                        v.filters[static_cast<std::size_t>(f)])) {
            return false;
        }
    }
    return r.integer("device:settings:stackacquisitionmode:current", v.stackAcquisitionModeCurrent) &&
           r.integer("device:settings:stackacquisitionmode:min", v.stackAcquisitionModeMin) &&
           r.integer("device:settings:stackacquisitionmode:max", v.stackAcquisitionModeMax);
}

}  // namespace

// The loop keeps the last enabled ResizeFactor whose first property lies between 1 and 65535,
// truncated to an integer; any other case leaves the factor at 1. For example, a region of 1280 by
// 1024 with factor 2.5 gives 640 by 512 for parts 1 and 2, while part 0 keeps 1280 by 1024.
std::pair<std::uint16_t, std::uint16_t> PartSize(const SensorDescriptor& d, int partId) {
    int factor = 1;
    for (const auto& filter : d.filters) {
        if (filter.name == "ResizeFactor" && filter.enabled && filter.properties[0].current >= 1.0f &&
            filter.properties[0].current <= 65535.0f) {
            factor = static_cast<int>(filter.properties[0].current);
        }
    }
    if (partId == 0) return {d.roiWidth, d.roiHeight};
    return {static_cast<std::uint16_t>(d.roiWidth / factor), static_cast<std::uint16_t>(d.roiHeight / factor)};
}

bool FindXmlValue(const tinyxml2::XMLNode& document, const std::string& path, std::string& out) {
    const tinyxml2::XMLNode* node = &document;
    std::size_t start = 0;
    while (true) {
        // Each colon-separated piece descends one level, so "device:general:mac" makes three
        // lookups. The last piece is looked up before the loop breaks.
        const auto end = path.find(':', start);
        const std::string piece = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        node = node->FirstChildElement(piece.c_str());
        if (node == nullptr) return false;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    // The final node came from FirstChildElement, so ToElement yields an element.
    const char* text = node->ToElement()->GetText();
    if (text == nullptr) {
        out.clear();
        return false;
    }
    out = text;
    return true;
}

std::optional<long long> leadingInteger(const std::string& text) {
    auto view = trimmedStart(text);
    bool negative = false;
    // The sign is removed by hand because from_chars on an unsigned type accepts none; a second
    // sign, as in "+-5", then makes from_chars fail.
    if (!view.empty() && (view.front() == '+' || view.front() == '-')) {
        negative = view.front() == '-';
        view.remove_prefix(1);
    }
    unsigned long long magnitude = 0;
    const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), magnitude);
    if (error != std::errc() || end == view.data()) return std::nullopt;
    const auto limit = static_cast<unsigned long long>(std::numeric_limits<long long>::max());
    // A negative number may have a magnitude one above the largest long long, such as
    // -9223372036854775808. That value is returned as the minimum directly, since its magnitude
    // cannot be represented as a positive long long.
    if (magnitude > limit + (negative ? 1 : 0)) return std::nullopt;
    if (negative) return magnitude == limit + 1 ? std::numeric_limits<long long>::min()
                                                : -static_cast<long long>(magnitude);
    return static_cast<long long>(magnitude);
}

std::optional<double> leadingNumber(const std::string& text) {
    auto view = trimmedStart(text);
    // Only a plus is stripped, because from_chars accepts a leading minus but not a plus. "inf"
    // and "nan" parse but are rejected as not finite.
    if (!view.empty() && view.front() == '+') view.remove_prefix(1);
    double value = 0.0;
    const auto [end, error] =
        std::from_chars(view.data(), view.data() + view.size(), value, std::chars_format::general);
    if (error != std::errc() || end == view.data() || !std::isfinite(value)) return std::nullopt;
    return value;
}

bool parseDescriptorValues(const std::string& text, SensorDescriptor& out, std::string& failure) {
    // Whitespace is preserved, so text values keep their blanks; the numeric readers skip leading
    // blanks and stop before trailing ones.
    tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
    if (document.Parse(text.c_str(), text.size()) != tinyxml2::XML_SUCCESS) {
        failure = "Failed to read the XML data";
        return false;
    }
    // Reading into a copy leaves out unchanged on failure. It also keeps fields that readAll does
    // not set, such as properties beyond a filter's count.
    SensorDescriptor values = out;
    DescriptorReader reader(document);
    if (!readAll(reader, values)) {
        failure = reader.failedPath();
        return false;
    }
    out = std::move(values);
    return true;
}

}  // namespace pellwick
