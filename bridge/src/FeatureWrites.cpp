// Client writes of features: sensor commands for the sensor's parameters, filters and free text; bridge state for
// acquisition, triggering, stream parts, chunks, selectors and the mask path.
#include "CMainClass.h"

#include <charconv>
#include <functional>
#include <sstream>
#include <system_error>
#include <unordered_map>

#include "corvane/CorvaneApi.h"

#include "Callbacks.h"
#include "LocalPaths.h"
#include "StreamParts.h"

namespace pellwick {

namespace {

// A write's handler; false when the write is refused or the sensor refused its command, which the client then
// learns as an error status.
using Handler = std::function<bool(CMainClass&, const std::string&)>;

std::int64_t intValue(CMainClass& m, const std::string& name) {
    std::int64_t value = 0;
    m.camera->getIntValue(name, value);
    return value;
}

float floatValue(CMainClass& m, const std::string& name) {
    float value = 0.0f;
    m.camera->getFloatValue(name, value);
    return value;
}

std::string streamed(float value) {
    std::ostringstream text;
    text.imbue(std::locale::classic());
    text << value;
    return text.str();
}

/// "%f" of \p value widened to double, in the "C" form whatever the host's locale: the sensor takes "1.5", not "1,5".
std::string fixed(float value) {
    char text[64];  // the widest float in fixed form has 39 integer digits
    const auto written =
        std::to_chars(text, text + sizeof text, static_cast<double>(value), std::chars_format::fixed, 6);
    return std::string(text, written.ptr);
}

void logValue(CMainClass& m, const std::string& name, const std::string& value) {
    m.Debug("Write " + name + " = " + value + "\n");
}

void logName(CMainClass& m, const std::string& name) { m.Debug("Write " + name + "\n"); }

// Refuses the write of \p what with \p status and a warning saying why. \return false, as a refused handler does.
bool refuse(CMainClass& m, const std::string& what, const std::string& why, int status) {
    m.Debug("WARNING: " + what + " refused: " + why + "\n");
    m.camera->setWriteStatus(status);
    return false;
}

// Sends one command (CMainClass::SendCommand: a command the sensor took makes the descriptor stale before the
// write is answered); a value the sensor refuses (-12) makes the client's write an invalid parameter. \return the
// command's result.
int send(CMainClass& m, const std::string& text, bool staleWhenRefused = false) {
    const int code = m.SendCommand(text, staleWhenRefused);
    if (code == CommandApiResult_InvalidValue) m.camera->setWriteStatus(GEV_STATUS_INVALID_PARAMETER);
    return code;
}

// A sensor parameter: its command, sent with the written value.
Handler intParameter(std::string command) {
    return [command](CMainClass& m, const std::string& name) {
        const auto v = intValue(m, name);
        logValue(m, name, std::to_string(v));
        return send(m, command + "=" + std::to_string(v)) == 0;
    };
}

Handler floatParameter(std::string command) {
    return [command](CMainClass& m, const std::string& name) {
        const auto v = floatValue(m, name);
        logValue(m, name, streamed(v));
        return send(m, command + "=" + fixed(v)) == 0;
    };
}

// A selector: a value inside [0, count) is stored, any other is refused and the stored one published again.
Handler selector(std::uint16_t CMainClass::*field, std::int64_t count) {
    return [field, count](CMainClass& m, const std::string& name) {
        const auto v = intValue(m, name);
        logValue(m, name, std::to_string(v));
        std::int64_t previous = 0;
        {
            std::lock_guard lock(m.stateMutex);
            if (v >= 0 && v < count) {
                m.*field = static_cast<std::uint16_t>(v);
                return true;
            }
            previous = m.*field;
        }
        m.camera->setIntValue(name, previous);
        return false;
    };
}

// The PropertySelector value of each filter's first property.
constexpr std::uint16_t kFirstProperty[kFilterCount] = {0, 1, 2, 3, 6, 7};

bool filterSelector(CMainClass& m, const std::string& name) {
    const auto v = intValue(m, name);
    logValue(m, name, std::to_string(v));
    std::int64_t previous = 0;
    {
        std::lock_guard lock(m.stateMutex);
        if (v >= 0 && v < kFilterCount) {
            m.filterSelector = static_cast<std::uint16_t>(v);
            m.propertyIndex = 0;
            m.propertySelector = kFirstProperty[v];
            return true;
        }
        previous = m.filterSelector;
    }
    m.camera->setIntValue(name, previous);
    return false;
}

bool propertySelector(CMainClass& m, const std::string& name) {
    const auto v = intValue(m, name);
    logValue(m, name, std::to_string(v));
    std::int64_t previous = 0;
    {
        std::lock_guard lock(m.stateMutex);
        if (v >= 0 && v <= 9) {
            m.propertySelector = static_cast<std::uint16_t>(v);
            m.propertyIndex = v >= 3 && v <= 5 ? static_cast<std::uint16_t>(v - 3)
                              : v >= 7       ? static_cast<std::uint16_t>(v - 7)
                                             : 0;
            return true;
        }
        previous = m.propertySelector;
    }
    m.camera->setIntValue(name, previous);
    return false;
}

bool filterMode(CMainClass& m, const std::string& name) {
    const auto v = intValue(m, name);
    logValue(m, name, std::to_string(v));
    m.RefreshStaleDescriptor();  // the filter's state as the sensor has it, also right after another write
    std::string text;
    {
        std::lock_guard lock(m.stateMutex);
        const auto& filter = m.descriptor.filters[m.filterSelector];
        if (static_cast<std::int64_t>(filter.enabled) == v) return true;
        text = filter.command + (v == 1 ? "=1" : "=0");
        if (v == 1) {  // a filter turned on has its first property selected, as PropertySelector reads
            m.propertyIndex = 0;
            m.propertySelector = kFirstProperty[m.filterSelector];
        }
    }
    if (text == "SetSDKResizeFactor=0") text = "SetSDKResizeFactorValue=1";
    if (text == "SetSDKResizeFactor=1") text = "SetSDKResizeFactorValue=2";
    return send(m, text, /*staleWhenRefused=*/true) == 0;  // also when refused: the filter's state is fetched again
}

bool propertyValue(CMainClass& m, const std::string& name) {
    const auto v = floatValue(m, name);
    logValue(m, name, streamed(v));
    std::string command;
    {
        std::lock_guard lock(m.stateMutex);
        command = m.descriptor.filters[m.filterSelector].properties[m.propertyIndex].command;
    }
    return send(m, command + "=" + fixed(v), /*staleWhenRefused=*/true) == 0;  // the stored value is fetched again
}

// A bound the sensor sets: the exposure time's follows the stack acquisition mode, a filter property's is the
// property's own. A client's value would change nothing, so the write is refused and the bound shown again.
bool sensorBound(CMainClass& m, const std::string& name) {
    logValue(m, name, streamed(floatValue(m, name)));
    float bound = 0.0f;
    {
        std::lock_guard lock(m.stateMutex);
        const auto& property = m.descriptor.filters[m.filterSelector].properties[m.propertyIndex];
        bound = name == "ExposureTimeMin"    ? m.descriptor.exposureTimeMin
                : name == "ExposureTimeMax"  ? m.descriptor.exposureTimeMax
                : name == "PropertyValueMin" ? property.min
                                             : property.max;
    }
    m.camera->setFloatValue(name, bound);
    return refuse(m, name, "the sensor sets this bound", GEV_STATUS_WRITE_PROTECT);
}

// Events always go out: Off would be answered and never honoured, so only On is taken.
bool eventNotification(CMainClass& m, const std::string& name) {
    const auto v = intValue(m, name);
    logValue(m, name, std::to_string(v));
    if (v == 1) return true;
    m.camera->setIntValue(name, 1);
    return refuse(m, name, "the events are always sent", GEV_STATUS_INVALID_PARAMETER);
}

bool exposureAuto(CMainClass& m, const std::string& name) {
    const auto v = intValue(m, name);
    logName(m, name);
    if (v == 0) return true;
    std::lock_guard workers(m.workerMutex);
    if (m.autoExposureThread && m.autoExposureThread->joinable()) m.autoExposureThread->join();
    // Once from the write's answer until the run has set exposure and gain: a client waits for Off.
    m.autoExposureRunning = true;
    try {
        m.autoExposureThread = std::make_unique<std::thread>([&m] { RunAutoExposure(m); });
    } catch (const std::system_error& error) {
        m.autoExposureRunning = false;  // no run began
        return refuse(m, name, std::string("the auto exposure could not start: ") + error.what(), GEV_STATUS_BUSY);
    }
    return true;
}

// A free-text command line, sent unchanged. The write is answered once the sensor has taken it (the library keeps
// the client waiting meanwhile), so a read that follows shows what the command changed; a command the sensor
// refuses fails the write.
bool asciiCommand(CMainClass& m, const std::string& name) {
    char text[128] = {};
    m.camera->getStringValue(name, text, sizeof text);
    text[sizeof text - 1] = '\0';
    const std::string command(text);
    {
        std::lock_guard lock(m.stateMutex);
        m.asciiCommandText = command;
    }
    logValue(m, name, command);
    return send(m, command) == 0;
}

// A write of a new controller that meets the acquisition a departed client left waits for its end, as if that
// client had stopped before leaving; past the stop's bound it is answered busy. \return whether it may go on.
bool departureEnded(CMainClass& m, const std::string& name) {
    if (m.WaitForDepartedAcquisition() != CMainClass::DepartureWait::StillEnding) return true;
    return refuse(m, name, "the acquisition a departed client left is still ending", GEV_STATUS_BUSY);
}

bool acquisitionStart(CMainClass& m, const std::string& name) {
    logName(m, name);
    if (!departureEnded(m, name)) return false;
    std::lock_guard control(m.controlMutex);
    // The sensor starts again only once the previous acquisition has ended, in the configuration written since; a
    // start during the client's own stop is answered busy at once, and the client writes it again. The stream's
    // settings then stay locked until this acquisition ends.
    if (!m.BeginAcquisition()) {
        return refuse(m, "AcquisitionStart", "the previous acquisition has not ended", GEV_STATUS_BUSY);
    }
    m.AcquisitionStartEvent.Set();
    m.SoftwareTriggerEvent.Reset();
    return true;
}

bool acquisitionStop(CMainClass& m, const std::string& name) {
    logName(m, name);
    m.PublishParameterLock(/*stopped=*/std::nullopt, /*stopRequested=*/true);
    m.SoftwareTriggerEvent.Set();
    // Answered once the acquisition has ended (its frame, then the sensor's stop), so that the client's next
    // writes find the stream's settings unlocked; the library keeps the client waiting meanwhile. A stop that has
    // not completed within its bound is answered busy: the acquisition still ends, AcquisitionStart reads 1 until
    // it has, and a stop written again waits for it once more.
    if (!m.WaitForAcquisitionStop()) {
        m.Debug("WARNING: AcquisitionStop: the acquisition is still ending\n");
        m.camera->setWriteStatus(GEV_STATUS_BUSY);
        return false;
    }
    return true;
}

bool parametersLocked(CMainClass& m, const std::string& name) {
    const auto v = intValue(m, name);
    logName(m, name);
    if (v == 0 && !departureEnded(m, name)) {
        m.PublishParameterLock();
        return false;
    }
    if (v == 0 && !m.acquisitionStopped) {
        // An acquisition holds the lock until it has ended: the client's unlock is refused, and the lock shown again.
        m.PublishParameterLock();
        return refuse(m, name + "=0", "an acquisition is running", GEV_STATUS_ACCESS_DENIED);
    }
    m.parametersLockedByClient = v != 0;
    m.PublishParameterLock();
    return true;
}

bool acquisitionMode(CMainClass& m, const std::string& name) {
    const auto v = intValue(m, name);
    logValue(m, name, std::to_string(v));
    std::lock_guard lock(m.stateMutex);
    m.acquisitionMode = static_cast<std::uint16_t>(v);
    return true;
}

bool triggerMode(CMainClass& m, const std::string& name) {
    const auto v = intValue(m, name);
    logValue(m, name, std::to_string(v));
    std::lock_guard lock(m.stateMutex);
    m.triggerMode = v != 0;
    return true;
}

bool triggerSource(CMainClass& m, const std::string& name) {
    const auto v = intValue(m, name);
    logValue(m, name, std::to_string(v));
    std::lock_guard lock(m.stateMutex);
    m.triggerSource = static_cast<std::int32_t>(v);
    return true;
}

bool acquisitionStatusSelector(CMainClass& m, const std::string& name) {
    const auto v = intValue(m, name);
    bool accepted = false;
    std::int64_t previous = 0;
    {
        std::lock_guard lock(m.stateMutex);
        accepted = v == 0;  // the one status flag: FrameActive
        if (accepted) m.acquisitionStatusSelector = static_cast<std::uint8_t>(v);
        previous = m.acquisitionStatusSelector;
    }
    if (!accepted) m.camera->setIntValue(name, previous);
    logName(m, name);
    return accepted;
}

// Whether the write may change what the stream carries: never while an acquisition runs or is ending (the
// library refuses such writes through TLParamsLocked first). The caller holds controlMutex.
bool streamChangeAllowed(CMainClass& m, const std::string& name) {
    if (m.acquisitionStopped) return true;
    return refuse(m, name, "an acquisition is running", GEV_STATUS_ACCESS_DENIED);
}

bool componentEnable(CMainClass& m, const std::string& name) {
    const auto v = intValue(m, name);
    logValue(m, name, std::to_string(v));
    const bool ended = departureEnded(m, name);
    std::lock_guard control(m.controlMutex);
    // The parts are announced in the order their slots changed, also against a refresh that resizes them.
    auto publication = m.descriptorCache.lockPublication();
    if (!ended || !streamChangeAllowed(m, name)) {
        std::int64_t enabled = 0;
        {
            std::lock_guard lock(m.stateMutex);
            if (m.componentSelector <= 2) enabled = m.parts[m.componentSelector].enabled ? 1 : 0;
        }
        m.camera->setIntValue(name, enabled);
        return false;
    }
    std::vector<PartRecord> removed;
    PartRecord added;
    std::uint16_t s = 0;
    {
        std::lock_guard lock(m.stateMutex);
        s = m.componentSelector;
        if (s > 2 || (v != 0 && v != 1)) return false;
        m.parts[s].enabled = v == 1;
        added = m.parts[s].record;
        if (v == 1) {
            for (std::uint16_t other = 0; other < 3; ++other) {
                const bool excluded = s == 0 ? other != 0 : other == 0;
                if (excluded && m.parts[other].enabled) {
                    m.parts[other].enabled = false;
                    removed.push_back(m.parts[other].record);
                }
            }
        }
    }
    if (v == 0) {
        m.camera->removePart(added);
        m.PublishImageSize();
        return true;
    }
    m.camera->addPart(added);
    for (const auto& part : removed) m.camera->removePart(part);
    m.PublishImageSize();
    publication.unlock();
    return send(m, s == 0 ? "SetCameraMode=0" : "SetCameraMode=1") == 0;
}

// Whether the feature model offers \p format for component \p s.
bool formatAvailable(std::uint16_t s, const std::string& format) {
    switch (s) {
    case 0: return format == "Mono8";
    case 1: return format == "Mono16";
    case 2: return format == "RGB16" || format == "Coord3D_ABC32f";
    default: return false;
    }
}

bool pixelFormat(CMainClass& m, const std::string& name) {
    const auto v = intValue(m, name);
    const std::string format = m.camera->getPixelFormatName(v);
    logValue(m, name, format);
    const bool ended = departureEnded(m, name);
    std::lock_guard control(m.controlMutex);
    const auto publication = m.descriptorCache.lockPublication();
    const bool allowed = ended && streamChangeAllowed(m, name);
    PartRecord announce;
    bool enabled = false;
    bool offered = true;
    std::string current;
    {
        std::lock_guard lock(m.stateMutex);
        const auto s = m.componentSelector;
        if (s > 2) return false;
        auto& slot = m.parts[s];
        offered = formatAvailable(s, format);
        if (!allowed || !offered) {
            current = slot.record.pixelFormat;
        } else {
            slot.record.pixelFormat = format;
            slot.record.dataType = static_cast<std::uint16_t>(PixelFormatDataType(format));
            enabled = slot.enabled;
            announce = slot.record;
        }
    }
    if (!current.empty()) {
        m.camera->setPixelFormat(current, 0, 0, 0);
        if (allowed && !offered)
            return refuse(m, name, format + " is not offered for the selected component", GEV_STATUS_INVALID_PARAMETER);
        return false;
    }
    if (enabled) m.camera->addPart(announce);
    return true;
}

bool pathToMask(CMainClass& m, const std::string& name) {
    char buffer[128] = {};
    m.camera->getStringValue(name, buffer, sizeof buffer);
    buffer[sizeof buffer - 1] = '\0';
    const std::string text(buffer);
    logValue(m, name, text);
    std::string stored;
    {
        std::lock_guard lock(m.stateMutex);
        if (text.empty()) {
            m.maskPath.clear();
            return true;
        }
        stored = m.maskPath;
    }
    const bool readable = text.find(".png") != std::string::npos && isReadableRegularFile(text);
    if (!readable) {
        m.camera->setStringValue(name, stored);
        return refuse(m, name, text + " is no readable .png file", GEV_STATUS_INVALID_PARAMETER);
    }
    std::lock_guard lock(m.stateMutex);
    m.maskPath = text;
    return true;
}

bool chunkEnable(CMainClass& m, const std::string& name) {
    const auto v = intValue(m, name);
    logValue(m, name, std::to_string(v));
    std::uint32_t size = 0;
    std::uint32_t count = 0;
    {
        std::lock_guard lock(m.stateMutex);
        if (m.chunkSelector >= kChunkCount || (v != 0 && v != 1)) return false;
        auto& chunk = m.chunks[m.chunkSelector];
        if (static_cast<std::int64_t>(chunk.enabled) == v) return true;
        if (v == 0) {
            m.chunkPayloadSize = static_cast<std::uint16_t>(m.chunkPayloadSize - 4);
            --m.enabledChunkCount;
        } else {
            m.chunkPayloadSize = static_cast<std::uint16_t>(m.chunkPayloadSize + 4);
            ++m.enabledChunkCount;
        }
        chunk.enabled = v == 1;
        size = m.chunkPayloadSize;
        count = m.enabledChunkCount;
    }
    m.camera->setChunkPayload(size, count, 0);
    return true;
}

const std::unordered_map<std::string, Handler>& handlers() {
    static const std::unordered_map<std::string, Handler> table = [] {
        std::unordered_map<std::string, Handler> t{
            {"ExposureTime", floatParameter("SetExposureTime")},
            {"Gain", floatParameter("SetGain")},
            {"LightBrightness", intParameter("SetLEDPower")},
            {"StackAcquisitionMode",
             [](CMainClass& m, const std::string& name) {
                 const auto v = intValue(m, name);
                 logValue(m, name, std::to_string(v));
                 const int code = send(m, "SetStackAcquisitionMode=" + std::to_string(v));
                 m.dlpReadyPending = true;
                 return code == 0;
             }},
            {"MultiExposure", intParameter("SetMultiExposureEnabled")},
            {"MultiExposureNumber", intParameter("SetMultiExposureNumber")},
            {"FilterSelector", filterSelector},
            {"PropertySelector", propertySelector},
            {"FilterMode", filterMode},
            {"PropertyValue", propertyValue},
            {"ExposureTimeMin", sensorBound},
            {"ExposureTimeMax", sensorBound},
            {"PropertyValueMin", sensorBound},
            {"PropertyValueMax", sensorBound},
            {"ExposureAuto", exposureAuto},
            {"EventNotification", eventNotification},
            {"AsciiCommand", asciiCommand},
            {"AcquisitionStart", acquisitionStart},
            {"AcquisitionStop", acquisitionStop},
            {"AcquisitionMode", acquisitionMode},
            {"TriggerSelector",
             [](CMainClass& m, const std::string& name) {
                 logValue(m, name, std::to_string(intValue(m, name)));
                 return true;
             }},
            {"TriggerMode", triggerMode},
            {"TriggerSource", triggerSource},
            {"TriggerSoftware",
             [](CMainClass& m, const std::string& name) {
                 logName(m, name);
                 m.SoftwareTriggerEvent.Set();
                 return true;
             }},
            {"AcquisitionStatusSelector", acquisitionStatusSelector},
            {"ComponentSelector", selector(&CMainClass::componentSelector, 3)},
            {"Scan3dCoordinateSelector", selector(&CMainClass::coordinateSelector, 3)},
            {"ChunkScan3dCoordinateSelector", selector(&CMainClass::coordinateSelector, 3)},
            {"ChunkSelector", selector(&CMainClass::chunkSelector, kChunkCount)},
            {"ComponentEnable", componentEnable},
            {"PixelFormat", pixelFormat},
            {"PathToMask", pathToMask},
            {"ChunkEnable", chunkEnable},
            {"TLParamsLocked", parametersLocked},
        };
        for (int n = 1; n <= 5; ++n) {
            const auto index = std::to_string(n);
            t.emplace("MultiExposureTime" + index, intParameter("SetMultiExposureTime" + index));
            t.emplace("MultiExposureGain" + index, intParameter("SetMultiExposureGain" + index));
        }
        return t;
    }();
    return table;
}

}  // namespace

bool OnFeatureWrite(CMainClass& m, const char* featureName) {
    const std::string name(featureName);
    const auto& table = handlers();
    if (const auto it = table.find(name); it != table.end()) return it->second(m, name);
    logName(m, name);
    return true;
}

}  // namespace pellwick
