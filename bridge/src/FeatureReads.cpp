// Client reads of features: refresh the sensor's descriptor when it is stale, then publish the feature's value.
#include "CMainClass.h"

#include <functional>
#include <sstream>
#include <unordered_map>
#include <variant>
#include <vector>

#include "corvane/CorvaneApi.h"

#include "Callbacks.h"
#include "StreamParts.h"

namespace pellwick {

namespace {

// What a read publishes: an integer, a float, a string, a pixel format, or nothing (only the debug line's value).
struct PixelFormatName {
    // The read handlers return this to select a pixel format by name instead of setting an integer
    // value.
    std::string name;
};
struct Unpublished {
    // publish sets nothing for this alternative. Width, Height and the offsets reach the library
    // through setImageSize and setImageOffset in PublishImageSize and DescribeFeatures, so only
    // the debug line shows this value.
    std::int64_t shown;
};
using Value = std::variant<std::int64_t, float, std::string, PixelFormatName, Unpublished>;
using Reader = std::function<Value(CMainClass&)>;

// Formats the taken value for the debug line only. It sends nothing to the library.
std::string shown(const Value& value) {
    struct {
        std::string operator()(std::int64_t v) const { return std::to_string(v); }
        std::string operator()(float v) const {
            std::ostringstream text;
            // Uses the classic locale so the decimal separator is a point whatever the global
            // locale is. 12.5f prints as 12.5, while 1234567.0f prints as 1.23457e+06 at the
            // stream's default precision of 6.
            text.imbue(std::locale::classic());
            text << v;
            return text.str();
        }
        std::string operator()(const std::string& v) const { return v; }
        std::string operator()(const PixelFormatName& v) const { return v.name; }
        std::string operator()(const Unpublished& v) const { return std::to_string(v.shown); }
    } visitor;
    return std::visit(visitor, value);
}

// Exactly one of these branches matches the variant's alternative. An Unpublished value matches
// none, so the library is left as it was.
void publish(CMainClass& m, const std::string& name, const Value& value) {
    auto& c = *m.camera;
    if (const auto* i = std::get_if<std::int64_t>(&value)) c.setIntValue(name, *i);
    if (const auto* f = std::get_if<float>(&value)) c.setFloatValue(name, *f);
    if (const auto* s = std::get_if<std::string>(&value)) c.setStringValue(name, *s);
    if (const auto* p = std::get_if<PixelFormatName>(&value)) c.setPixelFormat(p->name, 0, 0, 0);
}

// Reads a field under the state lock.
template <class Get>
Reader locked(Get get) {
    // Copies get into the closure and holds stateMutex only while it runs. Read handlers built
    // without locked read atomics or constants instead.
    return [get](CMainClass& m) -> Value {
        std::lock_guard lock(m.stateMutex);
        return get(m);
    };
}

// The axis as the range part transmits it: RGB16 steps map back to millimetres by their scale and offset.
AxisRecord transmittedAxis(const CMainClass& m) {
    // coordinateSelector indexes arrays of three elements, so it must be 0 to 2, which is the
    // range of the selector's entries.
    const auto a = m.coordinateSelector;
    AxisRecord axis = m.axes[a];
    // Only the range part, parts[2], is checked. When it transmits any format other than RGB16,
    // the stored axis is answered as it is.
    if (m.parts[2].record.pixelFormat != "RGB16") return axis;
    const auto& d = m.descriptor;
    const double scales[3] = {m.rgbScaleX, m.rgbScaleY, m.rgbScaleZ};
    // X and Y are centred on their measuring range, while Z starts at the working range. For
    // example, a measuringRangeX of 400 gives an A offset of -200, so a step k maps to -200 + k
    // times the scale.
    const double offsets[3] = {-0.5 * d.measuringRangeX, -0.5 * d.measuringRangeY, d.workingRangeZStart};
    axis.scale = static_cast<float>(scales[a]);
    axis.offset = static_cast<float>(offsets[a]);
    // When the invalid flag is on, RGB16 marks invalid pixels with 0 instead of the stored invalid
    // value.
    if (axis.invalidFlag) axis.invalidValue = 0.0f;
    return axis;
}

const std::unordered_map<std::string, Reader>& readers() {
    // Builds the table once, and thread-safely, on first use. Any feature missing from it is only
    // logged when read.
    static const std::unordered_map<std::string, Reader> table = [] {
        using I = std::int64_t;
        std::unordered_map<std::string, Reader> t{
            {"Width", locked([](CMainClass& m) -> Value { return Unpublished{m.descriptor.roiWidth}; })},
            {"Height", locked([](CMainClass& m) -> Value { return Unpublished{m.descriptor.roiHeight}; })},
            {"OffsetX", locked([](CMainClass& m) -> Value { return Unpublished{m.descriptor.roiOffsetX}; })},
            {"OffsetY", locked([](CMainClass& m) -> Value { return Unpublished{m.descriptor.roiOffsetY}; })},
            {"ComponentSelector", locked([](CMainClass& m) -> Value { return I{m.componentSelector}; })},
            {"ComponentEnable", locked([](CMainClass& m) -> Value { return I{m.parts[m.componentSelector].enabled}; })},
            {"ComponentIDValue",
             locked([](CMainClass& m) -> Value { return I{m.parts[m.componentSelector].record.partId}; })},
            {"PixelFormat", locked([](CMainClass& m) -> Value {
                 return PixelFormatName{m.parts[m.componentSelector].record.pixelFormat};
             })},
            {"PathToMask", locked([](CMainClass& m) -> Value { return m.maskPath; })},
            {"AcquisitionMode", locked([](CMainClass& m) -> Value { return I{m.acquisitionMode}; })},
            {"AcquisitionStart", [](CMainClass& m) -> Value { return I{!m.acquisitionStopped.load()}; }},
            {"AcquisitionStop", [](CMainClass& m) -> Value { return I{m.acquisitionStopped.load()}; }},
            {"MultiExposure", locked([](CMainClass& m) -> Value { return I{m.descriptor.multiExposureEnabled}; })},
            {"MultiExposureNumber", locked([](CMainClass& m) -> Value { return I{m.descriptor.multiExposureNumber}; })},
            {"ExposureTime", locked([](CMainClass& m) -> Value { return m.descriptor.exposureTime; })},
            {"ExposureTimeMin", locked([](CMainClass& m) -> Value { return m.descriptor.exposureTimeMin; })},
            {"ExposureTimeMax", locked([](CMainClass& m) -> Value { return m.descriptor.exposureTimeMax; })},
            {"ExposureAuto", [](CMainClass& m) -> Value { return I{m.autoExposureRunning.load()}; }},
            {"TriggerSelector", [](CMainClass&) -> Value { return I{0}; }},
            {"TriggerMode", locked([](CMainClass& m) -> Value { return I{m.triggerMode}; })},
            {"TriggerSource", locked([](CMainClass& m) -> Value { return I{m.triggerSource}; })},
            {"StackAcquisitionMode",
             locked([](CMainClass& m) -> Value { return I{m.descriptor.stackAcquisitionModeCurrent}; })},
            {"AcquisitionStatusSelector", locked([](CMainClass& m) -> Value { return I{m.acquisitionStatusSelector}; })},
            {"AcquisitionStatus", [](CMainClass& m) -> Value { return I{m.frameActive.load()}; }},
            {"Gain", locked([](CMainClass& m) -> Value { return static_cast<float>(m.descriptor.gain); })},
            {"LightBrightness", locked([](CMainClass& m) -> Value { return I{m.descriptor.ledPower}; })},
            {"Scan3dCoordinateSelector", locked([](CMainClass& m) -> Value { return I{m.coordinateSelector}; })},
            {"ChunkScan3dCoordinateSelector", locked([](CMainClass& m) -> Value { return I{m.coordinateSelector}; })},
            {"Scan3dDistanceUnit", [](CMainClass&) -> Value { return I{0}; }},
            {"Scan3dCoordinateSystem", [](CMainClass&) -> Value { return I{0}; }},
            {"ChunkSelector", locked([](CMainClass& m) -> Value { return I{m.chunkSelector}; })},
            {"ChunkEnable", locked([](CMainClass& m) -> Value { return I{m.chunks[m.chunkSelector].enabled}; })},
            {"DeviceTemperature", [](CMainClass& m) -> Value { return I{m.temperature.load()}; }},
            {"EventNotification", [](CMainClass&) -> Value { return I{1}; }},
            {"FilterSelector", locked([](CMainClass& m) -> Value { return I{m.filterSelector}; })},
            {"FilterMode",
             locked([](CMainClass& m) -> Value { return I{m.descriptor.filters[m.filterSelector].enabled}; })},
            {"PropertySelector", locked([](CMainClass& m) -> Value { return I{m.propertySelector}; })},
            {"PropertyValue", locked([](CMainClass& m) -> Value {
                 return m.descriptor.filters[m.filterSelector].properties[m.propertyIndex].current;
             })},
            {"PropertyValueMin", locked([](CMainClass& m) -> Value {
                 return m.descriptor.filters[m.filterSelector].properties[m.propertyIndex].min;
             })},
            {"PropertyValueMax", locked([](CMainClass& m) -> Value {
                 return m.descriptor.filters[m.filterSelector].properties[m.propertyIndex].max;
             })},
        };
        // The plain and the Chunk names share one reader, so both report the same axis data.
        for (const char* prefix : {"", "Chunk"}) {
            const std::string p(prefix);
            t.emplace(p + "Scan3dCoordinateScale", locked([](CMainClass& m) -> Value { return transmittedAxis(m).scale; }));
            t.emplace(p + "Scan3dCoordinateOffset",
                      locked([](CMainClass& m) -> Value { return transmittedAxis(m).offset; }));
            t.emplace(p + "Scan3dInvalidDataValue",
                      locked([](CMainClass& m) -> Value { return transmittedAxis(m).invalidValue; }));
            t.emplace(p + "Scan3dInvalidDataFlag",
                      locked([](CMainClass& m) -> Value { return I{transmittedAxis(m).invalidFlag}; }));
        }
        t.emplace("Scan3dAxisMin", locked([](CMainClass& m) -> Value { return m.axes[m.coordinateSelector].axisMin; }));
        t.emplace("Scan3dAxisMax", locked([](CMainClass& m) -> Value { return m.axes[m.coordinateSelector].axisMax; }));
        for (int n = 1; n <= 5; ++n) {
            // Feature numbers 1 to 5 map to indices 0 to 4 of the multi-exposure arrays.
            const auto i = static_cast<std::size_t>(n - 1);
            t.emplace("MultiExposureTime" + std::to_string(n),
                      locked([i](CMainClass& m) -> Value { return I{m.multiExposureTimes[i]}; }));
            t.emplace("MultiExposureGain" + std::to_string(n),
                      locked([i](CMainClass& m) -> Value { return I{m.multiExposureGains[i]}; }));
        }
        return t;
    }();
    return table;
}

// The part whose size Width and Height show (stateMutex held).
const PartSlot& shownSlot(const std::array<PartSlot, 3>& parts) {
    // Returns part 0 when it is enabled or when no part is. Otherwise it returns the intensity
    // part if enabled, else the range part. For example, with only Range enabled the shown size is
    // parts[2].
    if (parts[0].enabled || !(parts[1].enabled || parts[2].enabled)) return parts[0];
    return parts[1].enabled ? parts[1] : parts[2];
}

}  // namespace

void CMainClass::RefreshStreamSize() {
    // Takes the publication lock before stateMutex. A read's take and publish then cannot fall
    // between a size change and its announcement, and the cache's documented lock order holds when
    // a refresh calls this.
    const auto publication = descriptorCache.lockPublication();
    std::vector<PartRecord> announce;
    bool changed = false;
    {
        std::lock_guard lock(stateMutex);
        for (auto& slot : parts) {
            const auto [w, h] = PartSize(descriptor, slot.record.partId);
            // Records every size change. Only enabled parts are copied for announcement, and the
            // copies are announced after stateMutex is released.
            if (slot.record.width != w || slot.record.height != h) {
                slot.record.width = w;
                slot.record.height = h;
                changed = true;
                if (slot.enabled) announce.push_back(slot.record);
            }
        }
    }
    // With no size changed, neither the image size nor any part is published again.
    if (!changed) return;
    PublishImageSize();
    for (const auto& part : announce) camera->addPart(part);
}

void CMainClass::PublishImageSize() {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    {
        std::lock_guard lock(stateMutex);
        const PartSlot& shown = shownSlot(parts);
        width = shown.record.width;
        height = shown.record.height;
        // When the shown part's size equals what was last published, setImageSize is skipped. It
        // is called outside stateMutex.
        if (width == publishedWidth && height == publishedHeight) return;
        publishedWidth = width;
        publishedHeight = height;
    }
    camera->setImageSize(width, height, 0);
}

void CMainClass::PublishParameterLock(std::optional<bool> stopped, std::optional<bool> stopRequested) {
    {
        std::lock_guard lock(lockMutex);
        // A nullopt argument keeps the current atomic value. TLParamsLocked is 1 while the client
        // holds the lock or an acquisition is running; for example, stopped with no client lock
        // gives 0.
        const bool isStopped = stopped.value_or(acquisitionStopped.load());
        const bool isStopRequested = stopRequested.value_or(acquisitionStopRequest.load());
        camera->setIntValue("TLParamsLocked", parametersLockedByClient.load() || !isStopped ? 1 : 0);
        acquisitionStopRequest.exchange(isStopRequested);
        acquisitionStopped.exchange(isStopped);
        // A completed stop clears acquisitionEnding, which lets BeginAcquisition accept the next
        // start.
        if (isStopped) acquisitionEnding = false;
    }
    // Notifies after lockMutex is released. Waiters recheck their predicate under the lock, so no
    // change is lost.
    acquisitionChanged.notify_all();
}

bool CMainClass::WaitForAcquisitionStop() {
    std::unique_lock lock(lockMutex);
    // Waits for at most acquisitionStopWait. The predicate is checked before any waiting, so once
    // waits have ended or the threads are stopping, the call returns at once. The result is false
    // when the acquisition had not stopped by then.
    acquisitionChanged.wait_for(lock, environment.acquisitionStopWait, [this] {
        return acquisitionStopped.load() || threadsStop.load() || acquisitionWaitsEnded;
    });
    return acquisitionStopped.load();
}

void CMainClass::EndAcquisitionWaits() {
    {
        std::lock_guard lock(lockMutex);
        // The flag is never reset in this code, so from then on every WaitForAcquisitionStop
        // returns without waiting.
        acquisitionWaitsEnded = true;
    }
    acquisitionChanged.notify_all();
}

bool CMainClass::BeginAcquisition() {
    std::lock_guard lock(lockMutex);
    // Refuses a start while a stop is under way: either the acquisition was marked as ending, or a
    // stop was requested and has not finished.
    const bool ending = acquisitionEnding || (acquisitionStopRequest.load() && !acquisitionStopped.load());
    if (ending || threadsStop.load()) return false;
    // Locks the parameters and clears both stop flags under lockMutex, so PublishParameterLock
    // cannot interleave with this change.
    camera->setIntValue("TLParamsLocked", 1);
    acquisitionStopRequest.exchange(false);
    acquisitionStopped.exchange(false);
    return true;
}

void CMainClass::MarkAcquisitionEnding() {
    std::lock_guard lock(lockMutex);
    // Stays set until PublishParameterLock reports a stop. Until then, BeginAcquisition refuses.
    acquisitionEnding = true;
}

namespace {

// Queries the descriptor and parses it; a failure only warns, and the old values stay.
void fetchDescriptor(CMainClass& m) {
    m.Debug("\nUpdating Data\n");
    const auto start = m.Ticks();
    // The buffer is zero-filled and the last byte is forced to '\0' after the read, so the parser
    // always finds a terminator inside the buffer, even if the sensor fills all kDescriptorSize
    // bytes.
    std::vector<char> text(kDescriptorSize, '\0');
    if (const int code = Corvane_ReadData(m.sensorHandle, "GetXmlDescriptor", text.data(), kDescriptorSize);
        code != 0) {
        m.Debug("WARNING: Failed ReadData [GetXmlDescriptor]. Error code " + std::to_string(code) + "\n");
    } else {
        text.back() = '\0';
        if (m.ParseSensorDescriptor(text.data())) {
            // Only a successful parse resizes the stream parts. On a read or parse failure the old
            // descriptor stays, and the refresh still counts as done.
            m.RefreshStreamSize();
            m.Debug("data has been updated [" + std::to_string(m.Ticks() - start) + "]\n");
        } else {
            m.Debug("WARNING: XML parser error\n");
        }
    }
}

}  // namespace

void CMainClass::RefreshStaleDescriptor() {
    // Calls refresh only after a write or change has been marked, so age alone never triggers a
    // fetch from here. refresh still decides whether the fetch runs.
    if (descriptorCache.stale()) descriptorCache.refresh([this] { fetchDescriptor(*this); });
}

bool OnFeatureRead(CMainClass& m, const char* featureName) {
    const std::string name(featureName);
    // The copy is fetched again when older than its age limit or when a write answered before this read made it stale.
    m.descriptorCache.refresh([&m] { fetchDescriptor(m); });
    const auto& table = readers();
    const auto it = table.find(name);
    // AsciiCommand is answered with an empty string, and a feature missing from the table is only
    // logged. Every path returns true.
    if (it == table.end() || name == "AsciiCommand") {
        if (name == "AsciiCommand") m.camera->setStringValue(name, "");
        m.Debug("Read " + name + "\n");
        return true;
    }
    // The take and the publish run under the publication lock, so a stream size change cannot land
    // between them. The debug line is written after the lock is released.
    const Value value = m.descriptorCache.publish(
        name, [&] { return it->second(m); }, [&](const Value& taken) { publish(m, name, taken); });
    m.Debug("Read " + name + " = " + shown(value) + "\n");
    return true;
}

}  // namespace pellwick
