// WriteData commands that save and load image stacks and multi-exposure stacks, and save stack frames as PNG.
#include <fstream>
#include <memory>
#include <string>

#include <opencv2/imgcodecs.hpp>

#include "commandapi/CommandHandlers.h"
#include "commandapi/DeviceInterface.h"
#include "commandapi/FileNames.h"
#include "core/HdrImageStackImpl.h"
#include "core/ImageStackImpl.h"
#include "corvane/CorvaneApi.h"
#include "corvane/IImageStack.h"
#include "corvane/ISettings.h"
#include "core/Logger.h"
#include <vector>

namespace iqs::commandapi {
namespace {

constexpr WriteCommandId kSaveImageStack = 55;
constexpr WriteCommandId kLoadImageStack = 56;
constexpr WriteCommandId kSaveHdrImageStack = 57;
constexpr WriteCommandId kLoadHdrImageStack = 58;
constexpr WriteCommandId kLoadHdrFromStackList = 59;
constexpr WriteCommandId kSaveImageStackPng = 61;

bool readable(const std::string& path) { return std::ifstream(path, std::ios::binary).is_open(); }

/// Whether \p path can be written; an existing file is left as it is.
bool writable(const std::string& path) { return std::ofstream(path, std::ios::binary | std::ios::app).is_open(); }

/// \return the frames of \p loaded in a new stack, pushed as a multi-exposure grab pushes them: the merge takes
/// 12-bit frames as they are, while the stack reader widens them to 16 bits (as a single-exposure grab does).
std::shared_ptr<IImageStack> asMultiExposureStack(const ImageStackImpl& loaded) {
    auto stack = std::make_shared<ImageStackImpl>();
    stack->SetFramesRequired(loaded.Size());
    stack->SetSerial(loaded.Serial());
    for (unsigned i = 0; i < loaded.Size(); ++i) stack->Push(loaded.Frame(i), false);
    return stack;
}

int saveImageStack(DeviceInterface& connection, WriteCommandId, const std::string& value) {
    const std::string name =
        value.empty() ? TimeStampedName(*connection.Settings(), "Stack_") + ".stack" : value;
    const std::shared_ptr<IImageStack> stack = connection.LastImageStack();
    if (!stack) return CommandApiResult_NoImageStack;
    stack->SortStack();
    if (!writable(name)) return CommandApiResult_NullArgument;
    stack->Save(name);
    return CommandApiResult_Ok;
}

int loadImageStack(DeviceInterface& connection, WriteCommandId, const std::string& value) {
    if (!readable(value)) return CommandApiResult_NullArgument;
    // A new object: a stack that waits in the queue for its point cloud is never overwritten.
    auto stack = std::make_shared<ImageStackImpl>();
    if (connection.Offline()) stack->SetStackSorted();
    stack->Load(value);
    connection.SetLastImageStack(stack);
    return CommandApiResult_Ok;
}

int saveHdrImageStack(DeviceInterface& connection, WriteCommandId, const std::string& value) {
    const std::shared_ptr<IImageStack> stack = connection.HdrImageStack();
    if (!stack) return CommandApiResult_NoImageStack;
    const std::string name = NameOrTimeStamped(*connection.Settings(), value, "HDR_STACK_");
    if (!writable(name + ".hdrstack")) return CommandApiResult_NullArgument;
    stack->Save(name);
    return CommandApiResult_Ok;
}

int loadHdrImageStack(DeviceInterface& connection, WriteCommandId, const std::string& value) {
    if (!readable(value)) return CommandApiResult_NullArgument;
    auto stack = std::make_shared<HdrImageStackImpl>();
    stack->Load(value);
    connection.SetHdrImageStack(stack);
    return CommandApiResult_Ok;
}

int loadHdrFromStackList(DeviceInterface& connection, WriteCommandId, const std::string& value) {
    std::ifstream in(value);
    if (!in) return CommandApiResult_NullArgument;
    std::string line;
    std::getline(in, line);
    int count = 0;
    const size_t equals = line.find('=');
    if (equals != std::string::npos && line.substr(0, equals) == "nrStacks" && equals + 1 < line.size())
        count = std::stoi(line.substr(equals + 1));
    Logger::Get().Log(LOG_DEBUG, "Load HDR from List: %d Stacks", count);
    std::vector<std::string> times;
    std::vector<std::string> paths;
    for (int i = 0; i < count; ++i) {
        std::string time;
        std::string path;
        std::getline(in, time);
        std::getline(in, path);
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
    connection.SetHdrImageStack(hdr);
    return CommandApiResult_Ok;
}

int saveImageStackPng(DeviceInterface& connection, WriteCommandId, const std::string& value) {
    const std::string base = NameOrTimeStamped(*connection.Settings(), value, "StackImage_");
    const std::shared_ptr<IImageStack> stack = connection.LastImageStack();
    if (!stack) return CommandApiResult_NoImageStack;
    stack->SortStack();
    for (unsigned i = 0; i < stack->Size(); ++i)
        if (!cv::imwrite(base + "_" + std::to_string(i) + ".png", stack->GetReadyMat(i)))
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
