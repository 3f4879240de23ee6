// Corvane_GetCameraImage: the newest camera frame of a connection, 8 bits per pixel, optionally undistorted.
#include <chrono>
#include <cstring>
#include <thread>

#include <opencv2/core.hpp>

#include "commandapi/DeviceInterface.h"
#include "commandapi/SensorStatus.h"
#include "commandapi/UndistortionMaps.h"
#include "corvane/CorvaneApi.h"
#include "corvane/IFrame.h"
#include "corvane/IImageStack.h"

namespace iqs::commandapi {
namespace {

constexpr std::chrono::milliseconds kFramePoll{5};

}  // namespace

std::chrono::milliseconds& DeviceInterface::CameraImageWait() {
    static std::chrono::milliseconds wait{2000};
    return wait;
}

int DeviceInterface::GetCameraImage(void* handle, unsigned char* buffer, int size, const std::string&) {
    try {
        if (!IsOwnHandle(handle)) return CommandApiResult_WrongHandle;
        const int word = StatusWord();
        if ((word & (Connected | OfflineMode)) == 0) return CommandApiResult_NotConnected;
        if ((word & Overheated) != 0) return CommandApiResult_Overheated;
        if (cameraMode_.load() != 0) return CommandApiResult_WrongCameraMode;
        if (buffer == nullptr) return CommandApiResult_NullArgument;
        // As Corvane_GetPointCloud without a sensor database, before a frame is taken.
        if (CameraImageMode() == 1 && !Calibrated()) return CommandApiResult_SensorDatabaseError;

        std::shared_ptr<IFrame> frame;
        const std::shared_ptr<IImageStack> stack = offline_.load() ? LastImageStack() : nullptr;
        if (stack) {
            const int count = static_cast<int>(stack->Size());
            if (count <= 0) return CommandApiResult_Exception;
            int index = offlineFrameIndex_.load();
            if (index >= count || index < 0) index = 0;
            frame = stack->Frame(static_cast<unsigned>(index));
            offlineFrameIndex_.store(index + 1 >= count ? 0 : index + 1);
        } else {
            frame = frameGetter_->TakeFrame();
            auto budget = CameraImageWait();
            while (!frame) {
                if (budget <= std::chrono::milliseconds::zero()) return CommandApiResult_Timeout;
                frame = frameGetter_->TakeFrame();
                std::this_thread::sleep_for(kFramePoll);
                budget -= kFramePoll;
                if (frame && budget <= std::chrono::milliseconds::zero()) return CommandApiResult_Timeout;
            }
        }
        if (!frame) return CommandApiResult_Exception;

        const int width = static_cast<int>(frame->GetWidth());
        const int height = static_cast<int>(frame->GetHeight());
        const int64_t pixels = static_cast<int64_t>(width) * height;
        const int mode = CameraImageMode();
        if (mode != 0 && mode != 1) return CommandApiResult_InvalidValue;
        if (pixels > size) return CommandApiResult_BufferTooSmall;
        const std::shared_ptr<IFrame> eight = frame->Get8Bit();
        if (!eight || eight->GetDataSize() != static_cast<uint64_t>(pixels)) return CommandApiResult_Exception;
        cv::Mat image(height, width, CV_8UC1);
        eight->GetDataBufferCopy(image.data);
        if (mode == 1) image = Undistort(image, CameraMatrix(), DistortionCoefficients());
        std::memcpy(buffer, image.data, static_cast<size_t>(pixels));
        {
            std::lock_guard lock(outputMutex_);
            lastCameraImage_ = image;
        }
        return CommandApiResult_Ok;
    } catch (const std::exception& error) {
        errorHandler(error);
        return CommandApiResult_Exception;
    }
}

cv::Mat DeviceInterface::LastCameraImage() const {
    std::lock_guard lock(outputMutex_);
    return lastCameraImage_;
}

}  // namespace iqs::commandapi
