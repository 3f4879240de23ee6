// Corvane_GetPointCloud: the next image stack of a connection turned into a point cloud in the caller's buffers.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include <opencv2/core.hpp>

#include "commandapi/DeviceInterface.h"
#include "commandapi/SensorStatus.h"
#include "core/ExceptionImpl.h"
#include "core/Logger.h"
#include "corvane/CorvaneApi.h"
#include "corvane/IFrame.h"
#include "corvane/IImageStack.h"
#include "corvane/IPointCloud.h"
#include "corvane/IPointCloudProcessor.h"
#include "corvane/ISensorDB.h"
#include "corvane/ISettings.h"
#include "reconstruction/PointCloudProcessor.h"
#include "settings/NumberText.h"
#include "settings/SensorDB.h"
#include "settings/SensorSettingsImpl.h"

namespace iqs::commandapi {
namespace {

constexpr int kNormalMode = 1;
constexpr int kConfidenceMode = 2;

/// Bytes the caller's buffers need for \p points points (64-bit, so that no size wraps).
int64_t requiredBytes(int64_t points, int mode, const PointCloudBuffers& buffers) {
    int64_t perPoint = 24;
    if (buffers.intensity != nullptr) perPoint += 2;
    if (mode == kConfidenceMode && buffers.confidence != nullptr) perPoint += 4;
    return perPoint * points;
}

/// Texture of the cloud as one 16-bit value per point; zeros where the texture does not fit the cloud.
void copyIntensity(const IPointCloud& cloud, size_t points, uint16_t* intensity) {
    const std::shared_ptr<IFrame> texture = cloud.GetTexture();
    if (texture && static_cast<size_t>(texture->GetWidth()) * texture->GetHeight() == points) {
        if (texture->GetBitsPerPixel() > 8 && texture->GetDataSize() == points * sizeof(uint16_t)) {
            texture->GetDataBufferCopy(intensity);
            return;
        }
        if (texture->GetBitsPerPixel() <= 8 && texture->GetDataSize() == points) {
            const auto* bytes = reinterpret_cast<const unsigned char*>(texture->GetData());
            std::copy(bytes, bytes + points, intensity);
            return;
        }
    }
    std::fill(intensity, intensity + points, uint16_t{0});
}

/// Confidence map as one float per point; zeros where the cloud has none of its size.
void copyConfidence(const IPointCloud& cloud, size_t points, float* confidence) {
    const cv::Mat map = cloud.GetConfidences();
    if (!map.empty() && map.type() == CV_32FC1 && map.total() == points) {
        cloud.GetConfidenceData(confidence);
        return;
    }
    std::fill(confidence, confidence + points, 0.0f);
}

/// \p text as a whole number (leading zeros aside), or the text itself when it is none: "007" and "7" name one
/// serial number.
std::string wholeNumber(const std::string& text) {
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() ? std::to_string(value) : text;
}

}  // namespace

int DeviceInterface::GetPointcloud(void* handle, PointCloudBuffers* buffers, int size, const std::string& format) {
    Logger& log = Logger::Get();
    log.Log(LOG_INFO, "GetPointcloud Buffer size in bytes %d", size);
    const bool multiExposure = TextToBool(Settings()->Get("CameraSettings:MultiExposureEnabled"));
    const auto start = std::chrono::steady_clock::now();
    const bool confidenceMode = format == "XYZIC";
    pointCloudMode_.store(confidenceMode ? kConfidenceMode : kNormalMode);
    if (processor_) processor_->SetConfidenceComputation(confidenceMode);
    log.Log(LOG_INFO, "%s", confidenceMode ? "Confidence Mode" : "Normal Mode");

    int result = CommandApiResult_Exception;
    try {
        result = [&]() -> int {
            if (!IsOwnHandle(handle)) return CommandApiResult_WrongHandle;
            const int word = StatusWord();
            if ((word & (Connected | OfflineMode)) == 0) return CommandApiResult_NotConnected;
            if ((word & Overheated) != 0) return CommandApiResult_Overheated;
            if (cameraMode_.load() != 1) return CommandApiResult_WrongCameraMode;
            if (buffers == nullptr || buffers->xyz == nullptr) return CommandApiResult_NullArgument;
            const std::shared_ptr<ISettings> settings = Settings();
            if (!settings->SensorDatabase()->Loaded()) return CommandApiResult_SensorDatabaseError;
            if (firstCloud_.load()) FillEmptyPointCloud(buffers, size);

            std::shared_ptr<IImageStack> stack;
            // The multi-exposure stack stays where it is; so does the offline stack.
            if (multiExposure)
                stack = HdrImageStack();
            else
                stack = offline_.load() ? LastImageStack() : PopStack();
            std::shared_ptr<IPointCloud> cloud;
            if (const int refused = ComputePointCloud(stack, "GetPointcloud", cloud); refused != CommandApiResult_Ok)
                return refused;

            const int64_t points = static_cast<int64_t>(cloud->GetWidth()) * cloud->GetHeight();
            const int mode = pointCloudMode_.load();
            PointCloudBuffers view{buffers->xyz, buffers->intensity, nullptr};
            if (mode == kConfidenceMode) view.confidence = buffers->confidence;
            if (requiredBytes(points, mode, view) > size) return CommandApiResult_BufferTooSmall;
            cloud->GetDataBuffer2(view.xyz);
            if (view.intensity != nullptr) copyIntensity(*cloud, static_cast<size_t>(points), view.intensity);
            if (view.confidence != nullptr) copyConfidence(*cloud, static_cast<size_t>(points), view.confidence);
            return CommandApiResult_Ok;
        }();
    } catch (const std::exception& error) {
        errorHandler(error);
        result = CommandApiResult_Exception;
    }
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    log.Log(LOG_INFO, "GetPointcloud - processing time: %d - return: %d ", static_cast<int>(elapsed), result);
    return result;
}

int DeviceInterface::ComputePointCloud(const std::shared_ptr<IImageStack>& stack, const char* command,
                                       std::shared_ptr<IPointCloud>& cloud) {
    if (const int refused = CheckCloudStack(stack, command); refused != CommandApiResult_Ok) return refused;
    if (!processor_) throw ExceptionImpl(std::string("The connection has no point-cloud processor"));
    const std::shared_ptr<ISettings> settings = Settings();
    const unsigned factor = PointCloudProcessor::ResizeFactor(*settings);
    cloud = processor_->Process(stack, settings);
    if (!cloud) return CommandApiResult_NoData;
    SetLastPointCloud(cloud, stack, factor);
    return CommandApiResult_Ok;
}

int DeviceInterface::CheckCloudStack(const std::shared_ptr<IImageStack>& stack, const char* command) const {
    Logger& log = Logger::Get();
    // A stack without images (a stack list that named none) holds no measurement either.
    if (!stack || stack->Size() == 0) return CommandApiResult_NoData;
    // Another sensor's calibration would give a cloud that is wrong everywhere: refused, naming why.
    if (const std::optional<std::string> mismatch = DatabaseMismatch(stack)) {
        log.Log(LOG_ERROR, "%s: %s", command, mismatch->c_str());
        return CommandApiResult_SensorDatabaseInvalid;
    }
    // A stack whose image count the stack acquisition mode does not take (a loaded one of a mode no file named):
    // refused, naming the mode and both counts.
    const std::shared_ptr<ISettings> settings = Settings();
    try {
        PointCloudProcessor::RequireImageCount(*stack, dynamic_cast<const SensorSettingsImpl*>(settings.get()));
    } catch (const ExceptionImpl& error) {
        log.Log(LOG_ERROR, "%s: %s", command, error.what());
        return CommandApiResult_InvalidImageCount;
    }
    return CommandApiResult_Ok;
}

void DeviceInterface::SetLoadedStateSensor(LoadedStateSensor sensor) {
    const std::shared_ptr<IImageStack> stack = sensor.stack.lock();
    if (!stack) return;
    std::lock_guard lock(queueMutex_);
    std::erase_if(loadedStacks_, [&](const LoadedStateSensor& kept) {
        const std::shared_ptr<IImageStack> keptStack = kept.stack.lock();
        return !keptStack || keptStack == stack;
    });
    loadedStacks_.push_back(std::move(sensor));
}

std::optional<DeviceInterface::LoadedStateSensor> DeviceInterface::LoadedSensor(
    const std::shared_ptr<IImageStack>& stack) const {
    std::lock_guard lock(queueMutex_);
    const auto kept = std::find_if(loadedStacks_.begin(), loadedStacks_.end(),
                                   [&](const LoadedStateSensor& entry) { return entry.stack.lock() == stack; });
    if (kept == loadedStacks_.end()) return std::nullopt;
    return *kept;
}

std::optional<std::string> DeviceInterface::DatabaseMismatch(const std::shared_ptr<IImageStack>& stack) const {
    const std::shared_ptr<ISettings> settings = Settings();
    const auto* database = dynamic_cast<const SensorDB*>(settings->SensorDatabase().get());
    if (database == nullptr) return std::nullopt;
    if (const std::optional<SensorDB::NamedImageSizes> sizes = database->ImageSizes(); sizes && stack->Width() != 0) {
        const std::pair<unsigned, unsigned> size{stack->Width(), stack->Height()};
        if (std::find(sizes->stacks.begin(), sizes->stacks.end(), size) == sizes->stacks.end())
            return "the image stack is " + std::to_string(size.first) + " x " + std::to_string(size.second) +
                   " pixels, the sensor database's camera " + std::to_string(sizes->camera.first) + " x " +
                   std::to_string(sizes->camera.second);
    }
    if (!LoadedSensor(stack)) return std::nullopt;  // a trigger's stack: the sensor's own
    // The camera's serial number as the stack records it against the database header's (0: none recorded).
    const unsigned cameraSerial = database->GetSerial();
    if (stack->Serial() != 0 && cameraSerial != 0 && stack->Serial() != cameraSerial)
        return "the image stack's camera serial number is " + std::to_string(stack->Serial()) +
               ", the sensor database's " + std::to_string(cameraSerial);
    return NamedSensorMismatch(stack);
}

std::optional<std::string> DeviceInterface::NamedSensorMismatch(const std::shared_ptr<IImageStack>& stack) const {
    const std::optional<LoadedStateSensor> loaded = LoadedSensor(stack);
    if (!loaded) return std::nullopt;
    const LoadedStateSensor& state = *loaded;
    // The sensor's order and serial number as the state names them against the connection's own: those the factory
    // document names, which the sensor's board served online and the database brought offline.
    const std::shared_ptr<ISettings> settings = Settings();
    const auto* impl = dynamic_cast<const SensorSettingsImpl*>(settings.get());
    if (impl == nullptr) return std::nullopt;
    const SensorSettingsImpl::NamedSensor named = impl->FactoryDocumentSensor();
    const char* const whose = offline_.load() ? "the sensor database's" : "the connected sensor's";
    if (!state.orderNumber.empty() && !named.orderNumber.empty() && state.orderNumber != named.orderNumber)
        return "the state names order number " + state.orderNumber + ", " + whose + " " + named.orderNumber;
    if (!state.serialNumber.empty() && !named.serialNumber.empty() &&
        wholeNumber(state.serialNumber) != wholeNumber(named.serialNumber))
        return "the state names serial number " + state.serialNumber + ", " + whose + " " + named.serialNumber;
    return std::nullopt;
}

void DeviceInterface::FillEmptyPointCloud(PointCloudBuffers* buffers, int size) {
    firstCloud_.store(false);
    const std::optional<ParameterInfo> width = parameters_.RecordForRead(419);
    const std::optional<ParameterInfo> height = parameters_.RecordForRead(426);
    if (!width || !height) return;
    const int64_t points = static_cast<int64_t>(TextToInt(width->current)) * TextToInt(height->current);
    const int mode = pointCloudMode_.load();
    PointCloudBuffers view{buffers->xyz, buffers->intensity, nullptr};
    if (mode == kConfidenceMode) view.confidence = buffers->confidence;
    if (points <= 0 || requiredBytes(points, mode, view) > size) return;
    for (int64_t i = 0; i < points; ++i) {
        view.xyz[3 * i] = 0.0;
        view.xyz[3 * i + 1] = 0.0;
        view.xyz[3 * i + 2] = -1.0;
    }
    if (view.intensity != nullptr) std::fill(view.intensity, view.intensity + points, uint16_t{0});
    if (view.confidence != nullptr) std::fill(view.confidence, view.confidence + points, 0.0f);
}

std::shared_ptr<IPointCloud> DeviceInterface::LastPointCloud() const {
    std::lock_guard lock(outputMutex_);
    return lastPointCloud_;
}

}  // namespace iqs::commandapi
