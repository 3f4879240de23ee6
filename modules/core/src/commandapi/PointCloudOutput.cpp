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
#include "settings/NumberText.h"
#include "settings/SensorDB.h"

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
            if (!stack) return CommandApiResult_NoData;
            // Another sensor's calibration would give a cloud that is wrong everywhere: refused, naming why.
            if (const std::optional<std::string> mismatch = DatabaseMismatch(stack)) {
                log.Log(LOG_ERROR, "GetPointcloud: %s", mismatch->c_str());
                return CommandApiResult_SensorDatabaseInvalid;
            }
            if (!processor_) throw ExceptionImpl(std::string("The connection has no point-cloud processor"));
            std::shared_ptr<IPointCloud> cloud = processor_->Process(stack, settings);
            if (!cloud) return CommandApiResult_NoData;
            {
                std::lock_guard lock(outputMutex_);
                lastPointCloud_ = cloud;
            }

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

void DeviceInterface::SetLoadedStateSensor(LoadedStateSensor sensor) {
    std::lock_guard lock(queueMutex_);
    loadedStateSensor_ = std::move(sensor);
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
    LoadedStateSensor state;
    {
        std::lock_guard lock(queueMutex_);
        state = loadedStateSensor_;
    }
    if (state.stack.lock() != stack) return std::nullopt;
    const std::string order = settings->GetUserSetting("general", "ordernumber", true);
    if (!state.orderNumber.empty() && !order.empty() && state.orderNumber != order)
        return "the state names order number " + state.orderNumber + ", the sensor database order number " + order;
    // The database's own serial number (0: it names none); the state's as a number, leading zeros aside.
    const unsigned serial = database->GetSerial();
    if (!state.serialNumber.empty() && serial != 0) {
        const std::string& text = state.serialNumber;
        uint64_t named = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), named);
        if (error != std::errc() || end != text.data() + text.size() || named != serial)
            return "the state names serial number " + text + ", the sensor database serial number " +
                   std::to_string(serial);
    }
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
