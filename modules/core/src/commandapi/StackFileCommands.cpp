// WriteData commands that save and load image stacks and multi-exposure stacks, and save stack frames as PNG.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "commandapi/CommandHandlers.h"
#include "commandapi/DeviceInterface.h"
#include "commandapi/FileNames.h"
#include "commandapi/MultiExposureCommands.h"
#include "commandapi/ParameterModel.h"
#include "commandapi/StackModeFit.h"
#include "commandapi/WriteCommandTable.h"
#include "core/ExceptionImpl.h"
#include "core/FrameCVImpl.h"
#include "core/HdrImageStackImpl.h"
#include "core/ImageStackImpl.h"
#include "core/InputFile.h"
#include "core/Logger.h"
#include "core/OutputFile.h"
#include "corvane/CorvaneApi.h"
#include "corvane/IImageStack.h"
#include "corvane/ISettings.h"
#include "settings/NumberText.h"

namespace iqs::commandapi {
namespace {

constexpr WriteCommandId kSaveImageStack = 55;
constexpr WriteCommandId kLoadImageStack = 56;
constexpr WriteCommandId kSaveHdrImageStack = 57;
constexpr WriteCommandId kLoadHdrImageStack = 58;
constexpr WriteCommandId kLoadHdrFromStackList = 59;
constexpr WriteCommandId kSaveImageStackPng = 61;

// A stack list names at most one stack per exposure of a multi-exposure stack; its text is two short lines per
// stack, so 1 MiB is far beyond any real list while an endless file is refused at once.
constexpr uint64_t kMaxStackListBytes = uint64_t{1} << 20;
constexpr int kMaxStacksInList = 255;

/// The lines of \p text split at LF, each without a CR before its LF (lists written with CR LF line ends).
std::vector<std::string> listLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        start = end + 1;
    }
    return lines;
}

/// \return the frames of \p loaded in a new stack, pushed as a multi-exposure grab pushes them: the merge takes
/// 12-bit frames as they are, while the stack reader widens them to 16 bits (as a single-exposure grab does).
std::shared_ptr<IImageStack> asMultiExposureStack(const ImageStackImpl& loaded) {
    auto stack = std::make_shared<ImageStackImpl>();
    stack->SetFramesRequired(loaded.Size());
    stack->SetSerial(loaded.Serial());
    for (unsigned i = 0; i < loaded.Size(); ++i) stack->Push(loaded.Frame(i), false);
    return stack;
}

bool multiExposureOn(const DeviceInterface& connection) {
    return TextToBool(connection.Settings()->Get("CameraSettings:MultiExposureEnabled"));
}

/// A stack file names no stack acquisition mode and no multi-exposure switch: its stack says them. The mode is one
/// that takes the stack's image count (LOG_WARN when none does; the stack is still loaded), multi-exposure is off
/// for a single stack and on with the stack's exposures for a multi-exposure one, and the stack becomes the current
/// measurement. \p times: the exposure times the load names (a stack list), which become the lists with gains "0".
/// \return 0; or, with nothing changed, -30 for a mode change during a 3D acquisition, -12 for a number of
/// exposures or a time that the multi-exposure commands refuse.
int takeLoadedStack(DeviceInterface& connection, const std::shared_ptr<IImageStack>& stack, unsigned exposures,
                    const std::vector<std::string>& times, const char* command) {
    Logger& log = Logger::Get();
    const bool multi = exposures > 0;
    if (multi && !MultiExposureCountAllowed(connection, exposures)) {
        log.Log(LOG_ERROR, "%s: the multi-exposure stack holds %u exposures, a number of exposures that "
                           "SetMultiExposureNumber refuses", command, exposures);
        return CommandApiResult_InvalidValue;
    }
    const int before = CurrentStackMode(connection);
    const int mode = StackModeForLoadedStack(connection, stack->Size(), command);
    if (const int refused = StackModeChangeAllowed(connection, mode, command); refused != CommandApiResult_Ok)
        return refused;
    // The times are checked against the maximum of the mode the load enters, which keeps them whole.
    const std::optional<StackAcquisitionModeInfo> info = connection.Parameters().StackMode(mode - 1);
    const std::string modeMax = info ? info->maxexposuretime : std::string();
    const std::optional<int> exposureIndex = connection.Parameters().IndexForWrite(write_id::ExposureTime);
    std::vector<std::string> checkedTimes;
    for (const std::string& time : times) {
        const std::optional<std::string> checked =
            exposureIndex ? connection.CheckedParameterValue(*exposureIndex, time, true, modeMax) : std::nullopt;
        if (!checked) {
            log.Log(LOG_ERROR, "%s: exposure time \"%s\" is refused in stack acquisition mode %d", command,
                    time.c_str(), mode);
            return CommandApiResult_InvalidValue;
        }
        checkedTimes.push_back(*checked);
    }

    if (!checkedTimes.empty()) {
        std::vector<std::string> gains(checkedTimes.size(), "0");
        connection.Options().SetMultiExposureLists(std::move(gains), std::move(checkedTimes));
    }
    EnterLoadedStackMode(connection, before, mode, true, false, command);
    const std::string number = connection.Settings()->Get("CameraSettings:MultiExposureNumber");
    if (multiExposureOn(connection) != multi || (multi && number != std::to_string(exposures))) {
        log.Log(LOG_INFO, "%s: multi-exposure %s for the loaded stack", command,
                multi ? ("on with " + std::to_string(exposures) + " exposures").c_str() : "off");
        SwitchMultiExposure(connection, multi, exposures);
    }
    connection.TakeLoadedStack(stack, multi, {{}, {}, stack});
    return CommandApiResult_Ok;
}

/// \return -106 after a LOG_ERROR line naming \p command when \p stack came with a state that names another sensor:
/// a stack file records no sensor, so the file would be taken for this sensor's measurement; else 0.
int refusedForNamedSensor(const DeviceInterface& connection, const std::shared_ptr<IImageStack>& stack,
                          const char* command) {
    const std::optional<std::string> mismatch = connection.NamedSensorMismatch(stack);
    if (!mismatch) return CommandApiResult_Ok;
    Logger::Get().Log(LOG_ERROR, "%s: %s, which a stack file cannot name", command, mismatch->c_str());
    return CommandApiResult_SensorDatabaseInvalid;
}

int saveImageStack(DeviceInterface& connection, WriteCommandId, const std::string& value) {
    const std::string name =
        value.empty() ? TimeStampedName(*connection.Settings(), "Stack_") + ".stack" : value;
    const std::shared_ptr<IImageStack> stack = connection.LastImageStack();
    if (!stack) return CommandApiResult_NoImageStack;
    if (const int refused = refusedForNamedSensor(connection, stack, "SetSaveImageStack");
        refused != CommandApiResult_Ok)
        return refused;
    stack->SortStack();
    if (!StagedFile::Writable(name)) return CommandApiResult_NullArgument;
    return SaveOrRefuse([&] { stack->Save(name); }, "SetSaveImageStack");
}

int loadImageStack(DeviceInterface& connection, WriteCommandId, const std::string& value) {
    if (!InputFile::Readable(value)) return CommandApiResult_NullArgument;
    // A new object: a stack that waits in the queue for its point cloud is never overwritten.
    auto stack = std::make_shared<ImageStackImpl>();
    if (connection.Offline()) stack->SetStackSorted();
    stack->Load(value);
    return takeLoadedStack(connection, stack, 0, {}, "SetLoadImageStack");
}

int saveHdrImageStack(DeviceInterface& connection, WriteCommandId, const std::string& value) {
    const std::shared_ptr<IImageStack> stack = connection.HdrImageStack();
    if (!stack) return CommandApiResult_NoImageStack;
    // A stack still short of exposures has nothing to save either.
    if (const auto hdr = std::dynamic_pointer_cast<HdrImageStackImpl>(stack); hdr && !hdr->Ready())
        return CommandApiResult_NoImageStack;
    if (const int refused = refusedForNamedSensor(connection, stack, "SetSaveHDRImageStack");
        refused != CommandApiResult_Ok)
        return refused;
    const std::string name = NameOrTimeStamped(*connection.Settings(), value, "HDR_STACK_");
    if (!StagedFile::Writable(name + ".hdrstack")) return CommandApiResult_NullArgument;
    return SaveOrRefuse([&] { stack->Save(name); }, "SetSaveHDRImageStack");
}

int loadHdrImageStack(DeviceInterface& connection, WriteCommandId, const std::string& value) {
    if (!InputFile::Readable(value)) return CommandApiResult_NullArgument;
    auto stack = std::make_shared<HdrImageStackImpl>();
    stack->Load(value);
    return takeLoadedStack(connection, stack, stack->Exposures(), {}, "SetLoadHDRImageStack");
}

int loadHdrFromStackList(DeviceInterface& connection, WriteCommandId, const std::string& value) {
    std::vector<std::string> lines;
    try {
        lines = listLines(InputFile::ReadText(value, kMaxStackListBytes, "Cannot read the stack list " + value));
    } catch (const ExceptionImpl& error) {
        Logger::Get().Log(LOG_ERROR, "SetLoadHDRFromStackList: %s", error.what());
        return CommandApiResult_NullArgument;
    }
    const std::string line = lines.empty() ? std::string() : lines.front();
    int count = 0;
    const size_t equals = line.find('=');
    if (equals != std::string::npos && line.substr(0, equals) == "nrStacks" && equals + 1 < line.size())
        count = TextToInt(line.substr(equals + 1));
    Logger::Get().Log(LOG_DEBUG, "Load HDR from List: %d Stacks", count);
    // The count is bounded by the lines the list holds (two per stack) and by the exposures a stack can merge.
    if (count < 0 || count > kMaxStacksInList || uint64_t(count) * 2 > lines.size() - (lines.empty() ? 0 : 1)) {
        Logger::Get().Log(LOG_ERROR, "SetLoadHDRFromStackList: %s names %d stacks but holds %zu lines",
                          value.c_str(), count, lines.size());
        return CommandApiResult_InvalidValue;
    }
    std::vector<std::string> times;
    std::vector<std::string> paths;
    for (int i = 0; i < count; ++i) {
        const std::string& time = lines[1 + 2 * size_t(i)];
        const std::string& path = lines[2 + 2 * size_t(i)];
        Logger::Get().Log(LOG_DEBUG, "ExposureTime: %s", time.c_str());
        Logger::Get().Log(LOG_DEBUG, "StackPath: %s", path.c_str());
        times.push_back(time);
        paths.push_back(path);
    }
    // Every stack is read before the multi-exposure stack is replaced.
    std::vector<std::shared_ptr<IImageStack>> stacks;
    for (const std::string& path : paths) {
        ImageStackImpl loaded;
        loaded.Load(path);
        stacks.push_back(asMultiExposureStack(loaded));
    }
    auto hdr = std::make_shared<HdrImageStackImpl>();
    hdr->SetNumberOfExposures(static_cast<uint8_t>(count));
    hdr->SetExposureParams(times, std::vector<std::string>(times.size(), "0"));
    for (const auto& stack : stacks) hdr->Push(stack);
    // A list that names no stack leaves an empty multi-exposure stack and the switch as it was.
    if (count == 0) {
        connection.TakeLoadedStack(hdr, true, {{}, {}, hdr});
        return CommandApiResult_Ok;
    }
    return takeLoadedStack(connection, hdr, static_cast<unsigned>(count), times, "SetLoadHDRFromStackList");
}

int saveImageStackPng(DeviceInterface& connection, WriteCommandId, const std::string& value) {
    const std::string base = NameOrTimeStamped(*connection.Settings(), value, "StackImage_");
    const std::shared_ptr<IImageStack> stack = connection.LastImageStack();
    if (!stack) return CommandApiResult_NoImageStack;
    stack->SortStack();
    for (unsigned i = 0; i < stack->Size(); ++i)
        if (!SaveImageFile(base + "_" + std::to_string(i) + ".png", stack->GetReadyMat(i)))
            return CommandApiResult_NullArgument;
    return CommandApiResult_Ok;
}

const WriteHandlerRegistration saveImageStackCommand({kSaveImageStack}, &saveImageStack);
const WriteHandlerRegistration loadImageStackCommand({kLoadImageStack}, &loadImageStack);
const WriteHandlerRegistration saveHdrImageStackCommand({kSaveHdrImageStack}, &saveHdrImageStack);
const WriteHandlerRegistration loadHdrImageStackCommand({kLoadHdrImageStack}, &loadHdrImageStack);
const WriteHandlerRegistration loadHdrFromStackListCommand({kLoadHdrFromStackList}, &loadHdrFromStackList);
const WriteHandlerRegistration saveImageStackPngCommand({kSaveImageStackPng}, &saveImageStackPng);

}  // namespace
}  // namespace iqs::commandapi
