// Describes the GenICam feature set a client sees to the server library, in one fixed order.
#include "CMainClass.h"

#include <string>

namespace pellwick {

namespace {

// Short forms of the description calls; the bridge ignores their results.
class Describer {
public:
    // Holds the camera by reference, so the Describer must not outlive the CGevCamera it was built
    // on.
    explicit Describer(CGevCamera& camera) : c_(camera) {}

    void category(const std::string& name, const std::string& parent) { c_.addCategory(name, parent); }
    // Adds the feature and sets a description only when one is given, so an empty description
    // leaves whatever the library already holds for that name.
    void feature(int type, const std::string& name, const std::string& category, int access,
                 const std::string& description = {}) {
        c_.addFeature(type, name, category, access, 0, true);
        if (!description.empty()) c_.setDescription(name, description);
    }
    void element(const std::string& node, const std::string& element, const std::string& value, bool flag = false) {
        c_.addElement(node, element, value, flag);
    }
    void named(const std::string& node, const std::string& element, const std::string& value,
               const std::string& name) {
        c_.addElementWithAttribute(node, element, value, "Name", name);
    }
    void entry(const std::string& feature, const std::string& entry, std::int64_t value) {
        c_.addEnumEntry(feature, entry, value);
    }
    // Drops the fixed Min and Max elements so that the bounds can come from pMin and pMax nodes
    // instead, which read the sensor's current limits rather than the ones known when the features
    // were described.
    void withoutBounds(const std::string& feature) {
        c_.removeElement(feature, "Min", 0);
        c_.removeElement(feature, "Max", 0);
    }
    // An IntSwissKnife node with its variables ({variable, name}) and formula.
    void swissKnife(const std::string& name, const std::string& category,
                    std::initializer_list<std::pair<const char*, const char*>> variables, const std::string& formula) {
        // Each variable becomes a pVariable element plus a Name attribute, which is the name the
        // formula uses. For example, {"ComponentSelector", "VAR1"} with formula (VAR1=0) gives 1
        // while the selector is 0 and 0 otherwise. The node is invisible because it only feeds
        // pIsAvailable elements.
        c_.addNode("IntSwissKnife", name, category, 0);
        element(name, "Visibility", "Invisible", true);
        for (const auto& [variable, variableName] : variables) {
            element(name, "pVariable", variable, true);
            named(name, "pVariable", variable, variableName);
        }
        element(name, "Formula", formula);
    }
    CGevCamera& camera() { return c_; }

private:
    CGevCamera& c_;
};

constexpr int kInteger = GEV_TYPE_INTEGER;
constexpr int kFloat = GEV_TYPE_FLOAT;
constexpr int kString = GEV_TYPE_STRING;
constexpr int kBoolean = GEV_TYPE_BOOLEAN;
constexpr int kCommand = GEV_TYPE_COMMAND;
constexpr int kEnumeration = GEV_TYPE_ENUMERATION;
constexpr int kRO = GEV_ACCESS_RO;
constexpr int kWO = GEV_ACCESS_WO;
constexpr int kRW = GEV_ACCESS_RW;

}  // namespace

// Reads the descriptor once, so every range, entry list and string set here keeps the values the
// sensor reported at this moment. Features whose bounds follow the sensor later on use pMin and
// pMax nodes instead.
void CMainClass::DescribeFeatures() {
    const SensorDescriptor d = Descriptor();
    Describer g(*camera);
    CGevCamera& c = *camera;

    // TLParamsLocked.
    g.category("TLParamsLockedCategory", "Root");
    // The category and the TLParamsLocked feature are hidden. Clients still see its effect through
    // every pIsLocked element that points at regTLParamsLocked.
    g.element("TLParamsLockedCategory", "Visibility", "Invisible", true);
    g.feature(kInteger, "TLParamsLocked", "TLParamsLockedCategory", kRW);
    // The range is 0 to 1 and the value starts at 0, so nothing is locked until
    // PublishParameterLock or BeginAcquisition sets it to 1.
    c.setIntRange("TLParamsLocked", 0, 1, 1);
    c.setIntValue("TLParamsLocked", 0);
    g.element("TLParamsLocked", "Visibility", "Invisible", true);

    // The library's image geometry.
    for (const char* name : {"Width", "Height", "OffsetX", "OffsetY"}) {
        c.setFeatureFlag(name, true);
        // A stack mode write invalidates the geometry registers, so a client rereads Width, Height
        // and the offsets after it instead of keeping values it has cached.
        g.element(std::string("reg") + name, "pInvalidator", "StackAcquisitionMode");
    }

    // Which pixel formats each component offers.
    const std::pair<const char*, const char*> component[] = {{"ComponentSelector", "VAR1"}};
    // One node per component: with ComponentSelector at Intensity (1), only IntIntensityActive
    // evaluates to 1. PixelFormat then offers only Mono16.
    g.swissKnife("IntLiveImageActive", "ImageFormatControl", {component[0]}, "(VAR1=0)");
    g.swissKnife("IntIntensityActive", "ImageFormatControl", {component[0]}, "(VAR1=1)");
    g.swissKnife("IntRangeActive", "ImageFormatControl", {component[0]}, "(VAR1=2)");

    c.addPixelFormat("Mono16");
    c.addPixelFormat("Coord3D_ABC32f");
    // Maps the components to their formats: Mono8 for CameraImage, Mono16 for Intensity, and both
    // RGB16 and Coord3D_ABC32f for Range.
    c.addEnumEntryElement("PixelFormat", "Mono8", "pIsAvailable", "IntLiveImageActive", true);
    c.addEnumEntryElement("PixelFormat", "Mono16", "pIsAvailable", "IntIntensityActive", true);
    c.addEnumEntryElement("PixelFormat", "RGB16", "pIsAvailable", "IntRangeActive", true);
    c.addEnumEntryElement("PixelFormat", "Coord3D_ABC32f", "pIsAvailable", "IntRangeActive", true);
    g.element("PixelFormat", "Streamable", "Yes");
    g.element("PixelFormat", "pIsLocked", "regTLParamsLocked");
    // Each component has its own pixel format, so a selector write must invalidate the cached
    // format.
    g.element("regPixelFormat", "pInvalidator", "ComponentSelector", true);

    // Both the publishedWidth and publishedHeight fields are set here under stateMutex.
    // PublishImageSize compares against them, and it skips setImageSize until a part's size
    // actually differs from these values.
    c.setImageSize(d.roiWidth, d.roiHeight, 0);
    c.setImageOffset(d.roiOffsetX, d.roiOffsetY, 0);
    {
        std::lock_guard lock(stateMutex);
        publishedWidth = d.roiWidth;
        publishedHeight = d.roiHeight;
    }

    // ImageFormatControl.
    g.feature(kEnumeration, "ComponentSelector", "ImageFormatControl", kRW, "Selects the component to control");
    // These entry values 0 to 2 are the indices into parts that the read handlers use with
    // componentSelector.
    g.entry("ComponentSelector", "CameraImage", 0);
    g.entry("ComponentSelector", "Intensity", 1);
    g.entry("ComponentSelector", "Range", 2);
    g.element("ComponentSelector", "Streamable", "Yes", true);
    g.element("ComponentSelector", "pIsLocked", "regTLParamsLocked", true);
    g.element("ComponentSelector", "pSelected", "ComponentEnable", true);
    g.element("ComponentSelector", "pSelected", "PixelFormat", true);

    // ComponentEnable and PixelFormat hold a separate value per component, so a selector write
    // invalidates them. WriteAround keeps a written value out of the client's cache, so the next
    // read asks the bridge.
    g.feature(kBoolean, "ComponentEnable", "ImageFormatControl", kRW, "TransferIntensity");
    g.element("ComponentEnable", "pIsLocked", "regTLParamsLocked", true);
    g.element("ComponentEnable", "Streamable", "Yes", true);
    g.element("regComponentEnable", "pInvalidator", "ComponentSelector", true);
    g.element("regComponentEnable", "Cachable", "WriteAround", true);

    g.feature(kInteger, "ComponentIDValue", "ImageFormatControl", kRO,
              "Returns a unique Identifier value that corresponds to the selected Component type");
    // The part ID belongs to the selected component, so a selector write invalidates it.
    g.element("regComponentIDValue", "pInvalidator", "ComponentSelector");

    g.feature(kInteger, "SensorWidth", "ImageFormatControl", kRO, "Effective width of the camera sensor in pixels");
    // Setting min, max and value to the same number makes the sensor size a fixed, read-only
    // constant for the session.
    c.setIntRange("SensorWidth", d.sensorWidth, d.sensorWidth, 1);
    c.setIntValue("SensorWidth", d.sensorWidth);
    g.feature(kInteger, "SensorHeight", "ImageFormatControl", kRO, "Effective height of the camera sensor in pixels");
    c.setIntRange("SensorHeight", d.sensorHeight, d.sensorHeight, 1);
    c.setIntValue("SensorHeight", d.sensorHeight);

    g.feature(kString, "PathToMask", "ImageFormatControl", kRW, "Defines the path to the binary mask");
    // PathToMask stays hidden but can be streamed. It is locked while an acquisition holds the
    // parameters.
    g.element("PathToMask", "Visibility", "Invisible");
    g.element("PathToMask", "Streamable", "Yes");
    g.element("PathToMask", "Cachable", "WriteAround");
    g.element("PathToMask", "pIsLocked", "regTLParamsLocked");

    // AcquisitionControl.
    c.setDescription("AcquisitionMode", "Sets the acquisition mode of the sensor");
    // Entry values 1 and 2 are what the read handler returns from acquisitionMode.
    g.entry("AcquisitionMode", "Continuous", 1);
    g.entry("AcquisitionMode", "SingleFrame", 2);
    g.element("AcquisitionMode", "Streamable", "Yes");
    g.element("AcquisitionMode", "pIsLocked", "regTLParamsLocked");
    // An acquisition's start, its end (also a single frame's, or a departed client's) and the lock it holds change
    // without a write of these features: read every time.
    for (const char* name : {"TLParamsLocked", "AcquisitionStart", "AcquisitionStop"})
        g.element(std::string("reg") + name, "Cachable", "NoCache", true);

    g.feature(kEnumeration, "StackAcquisitionMode", "AcquisitionControl", kRW, "Selects the Stack acquisition mode");
    // Creates one entry per mode in the descriptor's range. For example, a minimum of 0 and a
    // maximum of 2 gives mode0, mode1 and mode2 with values 0 to 2. A minimum above the maximum
    // gives no entries.
    for (int m = d.stackAcquisitionModeMin; m <= d.stackAcquisitionModeMax; ++m) {
        g.entry("StackAcquisitionMode", "mode" + std::to_string(m), m);
    }
    g.element("StackAcquisitionMode", "pIsLocked", "regTLParamsLocked");
    g.element("StackAcquisitionMode", "Streamable", "Yes");
    // Clients drop their cached stack mode when a DLPReady event arrives and read it again.
    g.element("regStackAcquisitionMode", "pInvalidator", "EventDLPReadyTimestamp", true);

    // Sets a fixed description. The description string is passed through unchanged.
    g.feature(kFloat, "ExposureTime", "AcquisitionControl", kRW,
              "Sets the exposure time of the integrated camera in \xCE\xBCs.");
    // Whole microseconds, as the sensor holds it; the bounds come through pMin and pMax.
    c.setFloatRange("ExposureTime", d.exposureTimeMin, d.exposureTimeMax, 1.0f);
    // The range set above is replaced by pMin and pMax on the ExposureTimeMin and ExposureTimeMax
    // registers. Those registers follow the stack mode and command lines, so the bounds stay
    // current after a mode change.
    g.withoutBounds("ExposureTime");
    g.element("ExposureTime", "pMin", "regExposureTimeMin");
    g.element("ExposureTime", "pMax", "regExposureTimeMax");
    g.element("ExposureTime", "Streamable", "Yes");
    // An auto exposure sets exposure and gain after its write was answered, and a multi-exposure trigger leaves the
    // last pair of its lists: the sensor changes both on its own, so they are read every time.
    g.element("regExposureTime", "Cachable", "NoCache");
    // These entries invalidate the cache after a stack mode write, an auto exposure write or the
    // auto exposure end event.
    g.element("regExposureTime", "pInvalidator", "StackAcquisitionMode", true);
    g.element("regExposureTime", "pInvalidator", "ExposureAuto", true);
    g.element("regExposureTime", "pInvalidator", "EventExposureAutoEndTimestamp", true);
    for (const char* name : {"ExposureTimeMin", "ExposureTimeMax"}) {
        // These are hidden helper features whose registers back the pMin and pMax of ExposureTime
        // and of every MultiExposureTime.
        g.feature(kFloat, name, "AcquisitionControl", kRW);
        g.element(name, "Visibility", "Invisible");
        g.element(std::string("reg") + name, "pInvalidator", "StackAcquisitionMode", true);
    }

    g.feature(kEnumeration, "ExposureAuto", "AcquisitionControl", kRW);
    // Entry values 0 and 1 match the read handler, which returns whether autoExposureRunning is
    // set.
    g.entry("ExposureAuto", "Off", 0);
    g.entry("ExposureAuto", "Once", 1);
    g.element("regExposureAuto", "pInvalidator", "EventExposureAutoEndTimestamp", true);
    // Reads Once while a run is under way and Off once it has set exposure and gain: the run ends by itself, after
    // the write was answered, so a client waiting for Off reads it every time.
    g.element("regExposureAuto", "Cachable", "NoCache");

    g.feature(kBoolean, "MultiExposure", "AcquisitionControl", kRW,
              "Enable/disable MulitExposure mode (High Dynamic Range HDR)");
    g.element("MultiExposure", "Streamable", "Yes");
    // MultiExposureNumber is available only while MultiExposure is true. Its range comes from the
    // descriptor.
    g.feature(kInteger, "MultiExposureNumber", "AcquisitionControl", kRW,
              "Number of image stacks for the MulitExposure mode");
    c.setIntRange("MultiExposureNumber", d.multiExposureNumberMin, d.multiExposureNumberMax, 1);
    g.element("MultiExposureNumber", "pIsAvailable", "MultiExposure", true);
    g.element("MultiExposureNumber", "Streamable", "Yes", true);

    g.category("MultiExposureTime", "AcquisitionControl");
    // Times and gains 1 and 2 depend on MultiExposure alone. From 3 on, each index gets its own
    // node.
    const auto availability = [](int n) {
        return n <= 2 ? std::string("MultiExposure") : "IntMultiExposure" + std::to_string(n) + "Active";
    };
    for (int n = 1; n <= 5; ++n) {
        // Builds the IntMultiExposure3Active to IntMultiExposure5Active nodes in this loop. The
        // gain loop further down reuses them, so this loop must stay ahead of it. For example,
        // with MultiExposure on and MultiExposureNumber at 3, times 1 to 3 are available and times
        // 4 and 5 are not.
        if (n >= 3) {
            g.swissKnife(availability(n), "MultiExposureTime",
                         {{"regMultiExposure", "VAR1"}, {"regMultiExposureNumber", "VAR2"}},
                         "VAR1 && (VAR2 >= " + std::to_string(n) + ")");
        }
        const std::string name = "MultiExposureTime" + std::to_string(n);
        g.feature(kInteger, name, "MultiExposureTime", kRW, "Set the " + name + " value");
        // The exposure times have no fixed bounds of their own. They share the ExposureTime bounds
        // through pMin and pMax.
        g.withoutBounds(name);
        g.element(name, "pMin", "regExposureTimeMin");
        g.element(name, "pMax", "regExposureTimeMax");
        g.element(name, "pIsAvailable", availability(n), true);
        g.element(name, "Streamable", "Yes", true);
        // A write is not cached, so the next read returns the value the bridge holds. The stack
        // mode and command lines invalidate these values too.
        g.element("reg" + name, "Cachable", "WriteAround");
        g.element("reg" + name, "pInvalidator", "StackAcquisitionMode", true);
    }

    // Triggering and acquisition status.
    g.feature(kEnumeration, "TriggerSelector", "AcquisitionControl", kRW, "Select the type of trigger to configure");
    // Only one selector entry exists, and its read handler always answers 0.
    g.entry("TriggerSelector", "FrameStart", 0);
    g.element("TriggerSelector", "Streamable", "Yes", true);
    g.element("TriggerSelector", "pSelected", "TriggerMode", true);
    g.element("TriggerSelector", "pSelected", "TriggerSource", true);
    g.feature(kEnumeration, "TriggerMode", "AcquisitionControl", kRW, "Controls if the selected trigger is active");
    g.entry("TriggerMode", "Off", 0);
    g.entry("TriggerMode", "On", 1);
    g.element("TriggerMode", "Streamable", "Yes", true);
    g.element("TriggerMode", "pIsLocked", "regTLParamsLocked", true);
    // TriggerMode and TriggerSource are selected by TriggerSelector, so a selector write
    // invalidates them. TriggerSource is available only while TriggerMode is on.
    g.element("regTriggerMode", "pInvalidator", "TriggerSelector", true);
    g.element("regTriggerMode", "Cachable", "WriteAround", true);
    g.feature(kEnumeration, "TriggerSource", "AcquisitionControl", kRW, "Sets the trigger source");
    g.entry("TriggerSource", "Software", 0);
    g.element("TriggerSource", "pIsAvailable", "TriggerMode", true);
    g.element("TriggerSource", "pIsLocked", "regTLParamsLocked", true);
    g.element("TriggerSource", "Streamable", "Yes", true);
    g.element("regTriggerSource", "pInvalidator", "TriggerSelector", true);
    g.element("regTriggerSource", "Cachable", "WriteAround", true);
    // CommandValue 1 is the value a client writes to execute the command.
    g.feature(kCommand, "TriggerSoftware", "AcquisitionControl", kWO, "Generates a software trigger");
    g.element("TriggerSoftware", "CommandValue", "1", true);
    g.element("regTriggerSoftware", "Cachable", "WriteAround");  // reads 0 once the trigger is taken
    g.feature(kEnumeration, "AcquisitionStatusSelector", "AcquisitionControl", kRW,
              "Selects the internal acquisition signal to read using AcquisitionStatus");
    g.entry("AcquisitionStatusSelector", "FrameActive", 0);
    g.feature(kBoolean, "AcquisitionStatus", "AcquisitionControl", kRO,
              "Reads the state of the internal acquisition signal selected using AcquisitionStatusSelector");
    // NoCache makes every read ask the bridge, which answers frameActive as it is at that moment.
    g.element("regAcquisitionStatus", "Cachable", "NoCache", true);

    for (const char* name : {"ComponentEnable", "PixelFormat", "Width", "Height", "ChunkEnable"}) {
        // Each of these writes changes what a frame carries, so each invalidates the payload size.
        g.element("regPayloadSize", "pInvalidator", name, true);
    }

    // AnalogControl.
    g.category("AnalogControl", "Root");
    g.feature(kFloat, "Gain", "AnalogControl", kRW, "Controls the gain of the integrated camera");
    // The gain bounds are whole numbers from the descriptor, set on a float feature with a step of
    // 1.
    c.setFloatRange("Gain", static_cast<float>(d.gainMin), static_cast<float>(d.gainMax), 1.0f);
    // Read every time, as the exposure time: the auto exposure and the multi-exposure trigger set it too.
    g.element("regGain", "Cachable", "NoCache");
    g.element("regGain", "Streamable", "Yes");
    g.element("regGain", "pInvalidator", "ExposureAuto", true);
    g.element("regGain", "pInvalidator", "EventExposureAutoEndTimestamp", true);
    g.category("MultiExposureGain", "AnalogControl");
    for (int n = 1; n <= 5; ++n) {
        const std::string name = "MultiExposureGain" + std::to_string(n);
        g.feature(kInteger, name, "MultiExposureGain", kRW, "Set the " + name + " value");
        // availability(n) names the nodes the exposure time loop created, so the times and gains
        // share the same rules for which indices are available.
        c.setIntRange(name, d.gainMin, d.gainMax, 1);
        g.element(name, "pIsAvailable", availability(n), true);
        g.element(name, "Streamable", "Yes", true);
        g.element("reg" + name, "pInvalidator", "StackAcquisitionMode", true);
        g.element("reg" + name, "Cachable", "WriteAround", true);
    }

    // LightControl.
    g.category("LightControl", "Root");
    g.feature(kInteger, "LightBrightness", "LightControl", kRW, "Controls the LED Power");
    c.setIntRange("LightBrightness", d.ledPowerMin, d.ledPowerMax, 1);
    // LightBrightness is shown only at Guru visibility. WriteAround means the next read after a
    // write asks the bridge.
    g.element("LightBrightness", "Visibility", "Guru");
    g.element("regLightBrightness", "Cachable", "WriteAround");
    g.element("regLightBrightness", "Streamable", "Yes");

    // The temperature chunk.
    c.addChunkCategory("ChunkDataControl");
    // ChunkEnable is locked while parameters are locked, the same as the stream's other settings.
    g.element("ChunkEnable", "pIsLocked", "regTLParamsLocked", true);
    c.addChunk(kTemperatureChunkId, "ChunkTemperature", "ChunkDataControl", 1, 4, 0);

    // Scan3dControl.
    g.category("Scan3dControl", "Root");
    g.feature(kEnumeration, "Scan3dCoordinateSelector", "Scan3dControl", kRW,
              "Selects the individual axis for 3D information/transformation");
    // Entry values 0 to 2 are the indices into axes that the read handlers use with
    // coordinateSelector. CoordinateA is selected at start.
    g.entry("Scan3dCoordinateSelector", "CoordinateA", 0);
    g.entry("Scan3dCoordinateSelector", "CoordinateB", 1);
    g.entry("Scan3dCoordinateSelector", "CoordinateC", 2);
    c.setEnumValueByName("Scan3dCoordinateSelector", "CoordinateA");
    for (const char* selected : {"Scan3dCoordinateScale", "Scan3dCoordinateOffset", "Scan3dInvalidDataFlag",
                                 "Scan3dInvalidDataValue", "Scan3dAxisMin", "Scan3dAxisMax", "Scan3dDistanceUnit",
                                 "Scan3dCoordinateSystem"}) {
        g.element("Scan3dCoordinateSelector", "pSelected", selected, true);
    }
    const struct {
        int type;
        const char* name;
        const char* description;
        // In transmittedAxis these are the fields replaced when the range part is RGB16.
        bool followsFormat;  // RGB16 transmits steps of the measuring volume: another scale, offset, invalid value
    } axisFeatures[] = {
        {kFloat, "Scan3dCoordinateScale",
         "Scale factor when transforming a pixel from relative coordinates to sensor coordinates", true},
        {kFloat, "Scan3dCoordinateOffset",
         "Offset factor when transforming a pixel from relative coordinates to sensor coordinates", true},
        {kBoolean, "Scan3dInvalidDataFlag", "Enables the definition of a non-valid flag value in the data stream",
         false},
        {kFloat, "Scan3dInvalidDataValue",
         "Value which identifies a non-valid pixel if Scan3dInvalidDataFlag is enabled", true},
        {kFloat, "Scan3dAxisMin", "Minimum valid transmitted coordinate value of the selected axis", false},
        {kFloat, "Scan3dAxisMax", "Maximum valid transmitted coordinate value of the selected axis", false},
    };
    // Every axis feature is read-only and follows the coordinate selector. Scale, offset and
    // invalid value also follow PixelFormat, because switching the range part to RGB16 changes
    // them.
    for (const auto& f : axisFeatures) {
        g.feature(f.type, f.name, "Scan3dControl", kRO, f.description);
        g.element(std::string("reg") + f.name, "pInvalidator", "Scan3dCoordinateSelector", true);
        if (f.followsFormat) g.element(std::string("reg") + f.name, "pInvalidator", "PixelFormat", true);
    }
    g.feature(kEnumeration, "Scan3dDistanceUnit", "Scan3dControl", kRO,
              "Specifies the unit used when delivering (calibrated) distance data.");
    // Each of these two enumerations has one entry, and the read handlers always answer 0.
    g.entry("Scan3dDistanceUnit", "Millimeter", 0);
    g.feature(kEnumeration, "Scan3dCoordinateSystem", "Scan3dControl", kRO,
              "Specifies the Coordinate system to use for the device");
    g.entry("Scan3dCoordinateSystem", "Cartesian", 0);

    // DeviceControl.
    g.category("DeviceControl", "Root");
    // The descriptor supplies the vendor, model, version and serial strings once, here. A later
    // refresh does not update them.
    const std::pair<const char*, std::string> strings[] = {
        {"DeviceType", "Transmitter"},         {"DeviceScanType", "Areascan3D:"},
        {"DeviceVendorName", d.producer},      {"DeviceModelName", d.orderNumber},
        {"DeviceFamilyName", "Lumetra"},       {"DeviceVersion", d.productVersion},
        {"DeviceFirmwareVersion", firmwareVersion}, {"DeviceSerialNumber", d.serialNumber},
        {"DeviceTLType", "GigEVision"},
    };
    // Each string is set once, as a read-only value.
    for (const auto& [name, value] : strings) {
        g.feature(kString, name, "DeviceControl", kRO);
        c.setStringValue(name, value);
    }
    g.feature(kInteger, "DeviceTemperature", "DeviceControl", kRO, "Device temperature in degrees Celsius (C)");
    // The temperature range is 0 to 100, and PollingTime has a client reread the register every
    // 10000 ms.
    c.setIntRange("DeviceTemperature", 0, 100, 1);
    g.element("regDeviceTemperature", "PollingTime", "10000", true);
    g.feature(kString, "AsciiCommand", "DeviceControl", kRW);
    g.element("AsciiCommand", "Visibility", "Guru");
    // WriteAround makes the next read ask the bridge, and the bridge's read handler answers an
    // empty string.
    g.element("AsciiCommand", "Cachable", "WriteAround");  // reads empty: the line went to the sensor

    // Events.
    c.addEventCategory("EventControl");
    c.addEvent(kEventExposureAutoEnd, "ExposureAutoEnd", "EventControl", 1, 1, 0);
    c.addEvent(kEventDlpReady, "DLPReady", "EventControl", 1, 1, 0);
    // Sets the flag on EventNotification, whose read handler always answers 1.
    c.setFeatureFlag("EventNotification", true);

    // FilterControl.
    g.category("FilterControl", "Root");
    g.element("FilterControl", "Visibility", "Guru");
    g.feature(kEnumeration, "FilterSelector", "FilterControl", kRW);
    // Entry f is named after the descriptor's filter f and has value f, which is the index the
    // read handlers use with filterSelector.
    for (int f = 0; f < kFilterCount; ++f) g.entry("FilterSelector", d.filters[static_cast<std::size_t>(f)].name, f);
    g.element("FilterSelector", "Visibility", "Guru");
    for (const char* selected : {"FilterMode", "PropertySelector", "PropertyValue"}) {
        g.element("FilterSelector", "pSelected", selected, true);
    }
    for (int f = 0; f < kFilterCount; ++f) {
        // Builds one node per filter that evaluates to 1 only while that filter is selected. Each
        // PropertySelector entry is made available through the node for its own filter.
        g.swissKnife("filterselected" + std::to_string(f), "FilterControl", {{"FilterSelector", "VAR1"}},
                     "VAR1=" + std::to_string(f) + "?1:0");
    }
    g.feature(kBoolean, "FilterMode", "FilterControl", kRW);
    g.element("FilterMode", "Visibility", "Guru");
    g.element("FilterMode", "Streamable", "Yes");
    g.element("FilterMode", "pIsLocked", "regTLParamsLocked");
    g.element("regFilterMode", "pInvalidator", "FilterSelector");
    // The resize filter's state follows its factor.
    g.element("regFilterMode", "pInvalidator", "PropertyValue", true);
    g.element("regFilterMode", "Cachable", "WriteAround");

    g.feature(kEnumeration, "PropertySelector", "FilterControl", kRW);
    int property = 0;
    for (int f = 0; f < kFilterCount; ++f) {
        // Entry values run on across all filters rather than restarting per filter. For example,
        // if filter 0 has two properties, its entries get 0 and 1 and filter 1's first property
        // gets 2.
        for (int p = 0; p < kFilterPropertyCounts[static_cast<std::size_t>(f)]; ++p, ++property) {
            const auto& name = d.filters[static_cast<std::size_t>(f)].properties[static_cast<std::size_t>(p)].name;
            g.entry("PropertySelector", name, property);
            c.addEnumEntryElement("PropertySelector", name, "pIsAvailable", "filterselected" + std::to_string(f), true);
        }
    }
    // PropertySelector, and the PropertyValue below, are available only while the selected
    // filter's mode is on.
    g.element("PropertySelector", "pIsAvailable", "FilterMode");
    g.element("PropertySelector", "Visibility", "Guru");
    g.element("PropertySelector", "pSelected", "PropertyValue", true);
    g.element("regPropertySelector", "pInvalidator", "FilterSelector", true);
    // Turning a filter on selects its first property.
    g.element("regPropertySelector", "pInvalidator", "FilterMode", true);
    g.element("regPropertySelector", "Cachable", "WriteAround");

    g.feature(kFloat, "PropertyValue", "FilterControl", kRW);
    // Bounds come from the PropertyValueMin and PropertyValueMax registers. These registers are
    // invalidated by the same selectors and by FilterMode, so the limits change with the property.
    g.withoutBounds("PropertyValue");
    g.element("PropertyValue", "pMax", "regPropertyValueMax");
    g.element("PropertyValue", "pMin", "regPropertyValueMin");
    g.element("PropertyValue", "Visibility", "Guru");
    g.element("PropertyValue", "Streamable", "Yes");
    g.element("PropertyValue", "pIsLocked", "regTLParamsLocked");
    g.element("PropertyValue", "pIsAvailable", "FilterMode");
    g.element("regPropertyValue", "pInvalidator", "FilterSelector", true);
    g.element("regPropertyValue", "pInvalidator", "PropertySelector", true);
    // Turning a filter on selects its first property, and the resize factor follows the resize filter's state.
    g.element("regPropertyValue", "pInvalidator", "FilterMode", true);
    g.element("regPropertyValue", "Cachable", "WriteAround");
    for (const char* name : {"PropertyValueMin", "PropertyValueMax"}) {
        g.feature(kFloat, name, "FilterControl", kRW);
        g.element(name, "Visibility", "Invisible");
        g.element(std::string("reg") + name, "pInvalidator", "FilterSelector", true);
        g.element(std::string("reg") + name, "pInvalidator", "PropertySelector", true);
        g.element(std::string("reg") + name, "pInvalidator", "FilterMode", true);
    }

    // A command line may change any of the sensor's settings.
    for (const char* name : {"ExposureTime", "ExposureTimeMin", "ExposureTimeMax", "StackAcquisitionMode",
                             "MultiExposure", "MultiExposureNumber", "Gain", "LightBrightness", "FilterMode",
                             "PropertyValue", "PropertyValueMin", "PropertyValueMax"}) {
        // An AsciiCommand write invalidates every register a command line can change, so a client
        // rereads them after sending a line.
        g.element(std::string("reg") + name, "pInvalidator", "AsciiCommand", true);
    }
    for (int n = 1; n <= 5; ++n) {
        // The five exposure times and the five gains each get the same invalidator.
        g.element("regMultiExposureTime" + std::to_string(n), "pInvalidator", "AsciiCommand", true);
        g.element("regMultiExposureGain" + std::to_string(n), "pInvalidator", "AsciiCommand", true);
    }
}

}  // namespace pellwick
