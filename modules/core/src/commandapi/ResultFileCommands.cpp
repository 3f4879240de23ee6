// WriteData commands that save the last point cloud's confidence image and TIFF form, and the last camera image.
#include <fstream>
#include <memory>
#include <string>

#include <opencv2/imgcodecs.hpp>

#include "commandapi/CommandHandlers.h"
#include "commandapi/DeviceInterface.h"
#include "commandapi/FileNames.h"
#include "corvane/CorvaneApi.h"
#include "corvane/IPointCloud.h"
#include "corvane/ISettings.h"

namespace iqs::commandapi {
namespace {

constexpr WriteCommandId kSaveConfidenceImage = 62;
constexpr WriteCommandId kSaveCameraImage = 65;
constexpr WriteCommandId kSaveTiff = 68;

int saveConfidenceImage(DeviceInterface& connection, WriteCommandId, const std::string& value) {
    const std::string name = NameOrTimeStamped(*connection.Settings(), value, "Confidence_");
    const std::shared_ptr<IPointCloud> cloud = connection.LastPointCloud();
    if (!cloud) return CommandApiResult_Exception;
    cloud->SaveConfidenceImage(name);
    return CommandApiResult_Ok;
}

int saveCameraImage(DeviceInterface& connection, WriteCommandId, const std::string& value) {
    const cv::Mat image = connection.LastCameraImage();
    if (image.empty()) return CommandApiResult_Ok;
    return cv::imwrite(value, image) ? CommandApiResult_Ok : CommandApiResult_NullArgument;
}

int saveTiff(DeviceInterface& connection, WriteCommandId, const std::string& value) {
    if (const std::shared_ptr<IPointCloud> cloud = connection.LastPointCloud()) cloud->Save(value, PointCloudFormat::TIF);
    return CommandApiResult_Ok;
}

const WriteHandlerRegistration saveConfidenceImageCommand({kSaveConfidenceImage}, &saveConfidenceImage);
const WriteHandlerRegistration saveCameraImageCommand({kSaveCameraImage}, &saveCameraImage);
const WriteHandlerRegistration saveTiffCommand({kSaveTiff}, &saveTiff);

}  // namespace
}  // namespace iqs::commandapi
