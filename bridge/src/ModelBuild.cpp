// The model build: start values, axes, first part and chunk, initial sensor commands, identity, the feature
// description, going online and the two worker threads.
#include "CMainClass.h"

#include <system_error>
#include <tuple>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "corvane/CorvaneApi.h"

#include "StreamParts.h"
#include "StreamThreads.h"

namespace pellwick {

namespace {

// Builds the bridge's feature model and brings it online. Under stateMutex it resets the
// acquisition, selector and chunk state and derives the part, axis and scale values from the
// descriptor. It then hands part 0 to the camera, sends the start-up sensor commands, reads the
// firmware version, sets the device identity and describes the features. The acquisition and
// status threads start only after the server is online, so they never run after a failed start.
// partRecord fills one stream-part record: its size from PartSize and its data type from the pixel
// format.
PartRecord partRecord(std::uint8_t id, const char* format, const SensorDescriptor& d) {
    PartRecord record;
    record.partId = id;
    std::tie(record.width, record.height) = PartSize(d, id);
    record.dataType = static_cast<std::uint16_t>(PixelFormatDataType(format));
    record.pixelFormat = format;
    return record;
}

}  // namespace

bool CMainClass::BuildFeatureModel(const std::string& serverIp, int interfaceIndex) {
    // The server cannot go online on an address that is no IPv4 address (empty: every interface): say why.
    in_addr parsed{};
    // The address check runs before any state is touched, so a bad -s leaves the model as it was.
    if (!serverIp.empty() && ::inet_pton(AF_INET, serverIp.c_str(), &parsed) != 1) {
        Say("ERROR: Could not bring the server online\n");
        Say("ERROR: the server address \"" + serverIp + "\" (-s) is not an IPv4 address\n");
        return false;
    }
    PartRecord first;
    {
        std::lock_guard lock(stateMutex);
        const auto& d = descriptor;
        acquisitionMode = 1;
        enabledChunkCount = 0;
        chunkPayloadSize = 0;
        chunkSelector = 0;
        componentSelector = 0;
        triggerMode = false;
        triggerSource = 0;
        coordinateSelector = 0;
        filterSelector = 0;
        propertySelector = 0;
        propertyIndex = 0;
        acquisitionStatusSelector = 0;
        maskPath.clear();
        // Each scale is the measuring range divided by 65535; for example, a range of 655.35 gives
        // 0.01 per step.
        rgbScaleX = d.measuringRangeX / 65535.0;
        rgbScaleY = d.measuringRangeY / 65535.0;
        rgbScaleZ = d.measuringRangeZ / 65535.0;
        chunks[0] = ChunkRecord{"ChunkTemperature", "Device Temperature", static_cast<std::int32_t>(kTemperatureChunkId),
                                false};
        // Only part 0 starts enabled; parts 1 and 2 get their sizes from PartSize, divided by an
        // enabled resize factor.
        parts[0] = PartSlot{true, partRecord(0, "Mono8", d)};
        parts[1] = PartSlot{false, partRecord(1, "Mono16", d)};
        parts[2] = PartSlot{false, partRecord(2, "Coord3D_ABC32f", d)};
        // The X and Y limits are centred on zero, so a range of 200 gives -100 to 100. Z runs from
        // the working start over its range, so start 300 and range 200 give 300 to 500.
        axes[0] = AxisRecord{1.0f, 0.0f, false, 0.0f, static_cast<float>(-0.5 * d.measuringRangeX),
                             static_cast<float>(0.5 * d.measuringRangeX)};
        axes[1] = AxisRecord{1.0f, 0.0f, false, 0.0f, static_cast<float>(-0.5 * d.measuringRangeY),
                             static_cast<float>(0.5 * d.measuringRangeY)};
        axes[2] = AxisRecord{1.0f, 0.0f, true, -1.0f, static_cast<float>(d.workingRangeZStart),
                             static_cast<float>(d.workingRangeZStart + d.measuringRangeZ)};
        // The record is copied so that addPart runs after the lock is released.
        first = parts[0].record;
    }
    acquisitionStopped.exchange(true);
    acquisitionStopRequest.exchange(false);
    frameActive = false;
    camera->addPart(first);

    // Commands like a client's writes: the first read after them fetches the values they set.
    for (const char* command : {"SetCameraMode=0", "SetMultiExposureNumber=3"}) SendCommand(command);
    char answer[100] = {};
    // The answer is terminated at its last byte in case the sensor fills all 100 bytes.
    if (Corvane_ReadData(sensorHandle, "GetFirmwareVersion", answer, sizeof answer) == 0) {
        answer[sizeof answer - 1] = '\0';
        firmwareVersion = answer;
    } else {
        firmwareVersion = "error";
    }

    const SensorDescriptor d = Descriptor();
    camera->setDeviceInfo(d.producer, d.orderNumber, kBridgeVersion, d.description, d.serialNumber);
    camera->setMacAddress(d.macAddress);
    if (!userDefinedName.empty()) camera->setUserDefinedName(userDefinedName);

    DescribeFeatures();
    if (environment.beforeOnline) environment.beforeOnline();

    int online = 0;
    // Index -1, or an interface whose address equals the server address, goes online on the server
    // address directly.
    if (interfaceIndex == -1 ||
        (interfaceIndex >= 0 && static_cast<std::size_t>(interfaceIndex) < interfaceIps.size() &&
         interfaceIps[static_cast<std::size_t>(interfaceIndex)] == serverIp)) {
        online = camera->goOnline(serverIp);
    } else if (interfaceIndex >= 0 && static_cast<std::size_t>(interfaceIndex) < interfaceIps.size()) {
        const std::string& interfaceIp = interfaceIps[static_cast<std::size_t>(interfaceIndex)];
        // The extra address is added with a /24 mask. A failure only warns, because the server
        // still goes online on the interface's own address.
        if (const int code = camera->addIpAddress(serverIp, "255.255.255.0", "0.0.0.0"); code != 0) {
            // Said always: the client has to look for the bridge on the interface's address instead.
            Say("WARNING: the address " + serverIp + " could not be added to the system (" +
                std::generic_category().message(code) + "); the server goes online on interface " +
                std::to_string(interfaceIndex) + " at " + interfaceIp + "\n");
        }
        online = camera->goOnline(interfaceIp);
    } else {
        Say("ERROR: network interface index " + std::to_string(interfaceIndex) + " is not in the interface list\n");
        online = -1;
    }
    if (online != 0) {
        Say("ERROR: Could not bring the server online\n");
        return false;
    }
    Say("GigeServer is online\n");
    threadsStop = false;
    acquisitionThread = std::thread([this] { AcquisitionThread(*this); });
    statusThread = std::thread([this] { SensorStatusThread(*this); });
    return true;
}

}  // namespace pellwick
