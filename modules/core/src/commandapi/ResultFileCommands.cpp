// WriteData commands that save the last point cloud (text table, Z map, confidence image, TIFF form) and the last
// camera image.
#include <memory>
#include <string>

#include <opencv2/core/mat.hpp>

#include "commandapi/CommandHandlers.h"
#include "commandapi/DeviceInterface.h"
#include "commandapi/FileNames.h"
#include "commandapi/ResultFiles.h"
#include "core/ExceptionImpl.h"
#include "core/FrameCVImpl.h"
#include "core/Logger.h"
#include "core/OutputFile.h"
#include "corvane/CorvaneApi.h"
#include "corvane/IFrame.h"
#include "corvane/IImageStack.h"
#include "corvane/IPointCloud.h"
#include "corvane/ISettings.h"
#include "reconstruction/PointCloudProcessor.h"

namespace iqs::commandapi {
namespace {

// Every save here reports a missing result with -101 and a file it could not write with -11, like the stack savers.

constexpr WriteCommandId kSaveConfidenceImage = 62;
constexpr WriteCommandId kSavePointCloud = 64;
constexpr WriteCommandId kSaveCameraImage = 65;
constexpr WriteCommandId kSaveZMap = 67;
constexpr WriteCommandId kSaveTiff = 68;

int saveConfidenceImage(DeviceInterface& connection, WriteCommandId, const std::string& value) {
    const std::string name = NameOrTimeStamped(*connection.Settings(), value, "Confidence_");
    const std::shared_ptr<IPointCloud> cloud = connection.LastPointCloud();
    // A cloud computed without confidences (any format but "XYZIC") has no image to write.
    if (!cloud || cloud->GetConfidences().empty()) return CommandApiResult_NoImageStack;
    if (!StagedFile::Writable(name + ".png")) return CommandApiResult_NullArgument;
    return SaveOrRefuse([&] { cloud->SaveConfidenceImage(name); }, "SaveConfidenceImage");
}

int saveCameraImage(DeviceInterface& connection, WriteCommandId, const std::string& value) {
    const cv::Mat image = connection.LastCameraImage();
    if (image.empty()) return CommandApiResult_NoImageStack;
    return SaveImageFile(value, image) ? CommandApiResult_Ok : CommandApiResult_NullArgument;
}

int saveTiff(DeviceInterface& connection, WriteCommandId, const std::string& value) {
    const std::shared_ptr<IPointCloud> cloud = connection.LastPointCloud();
    if (!cloud) return CommandApiResult_NoImageStack;
    if (!StagedFile::Writable(value)) return CommandApiResult_NullArgument;
    return SaveOrRefuse([&] { cloud->Save(value, PointCloudFormat::TIF); }, "SaveTIFF");
}

int savePointCloud(DeviceInterface& connection, WriteCommandId, const std::string& value) {
    const std::shared_ptr<IPointCloud> cloud = connection.LastPointCloud();
    if (!cloud) return CommandApiResult_NoImageStack;
    const std::string format = connection.Options().PointCloudFormat();
    const bool writeAllPoints = format.find("NN") == std::string::npos;
    try {
        WritePointCloudText(value, *cloud, format, writeAllPoints, connection.MeasuredStack() != nullptr);
    } catch (const ExceptionImpl& error) {
        // The writer raises the SDK's error only when its file cannot be created or written.
        Logger::Get().Log(LOG_ERROR, "SavePointCloud: %s", error.what());
        return CommandApiResult_NullArgument;
    }
    return CommandApiResult_Ok;
}

int saveZMap(DeviceInterface& connection, WriteCommandId, const std::string& value) {
    // The map is of the current measurement's stack, single or multi-exposure, on the grid of its cloud.
    const std::shared_ptr<IImageStack> stack = connection.MeasuredStack();
    if (!stack || stack->Size() == 0) return CommandApiResult_NoImageStack;
    // Refused before a cloud is computed and kept for it.
    if (!StagedFile::Writable(value)) return CommandApiResult_NullArgument;
    if (!connection.Calibrated()) return CommandApiResult_SensorDatabaseError;
    // Refused where Corvane_GetPointCloud refuses the cloud of that stack, also when a cloud of it is kept.
    if (const int refused = connection.CheckCloudStack(stack, "SaveZMap"); refused != CommandApiResult_Ok)
        return refused == CommandApiResult_NoData ? CommandApiResult_NoImageStack : refused;
    // The kept cloud serves when it is of this stack and resize factor; else it is computed as
    // Corvane_GetPointCloud computes it.
    const unsigned factor = PointCloudProcessor::ResizeFactor(*connection.Settings());
    std::shared_ptr<IPointCloud> cloud = connection.LastPointCloudOf(stack, factor);
    if (!cloud) {
        if (const int refused = connection.ComputePointCloud(stack, "SaveZMap", cloud); refused != CommandApiResult_Ok)
            return refused == CommandApiResult_NoData ? CommandApiResult_NoImageStack : refused;
        if (PointCloudProcessor::ResizeFactor(*connection.Settings()) != factor)
            throw ExceptionImpl(std::string("SaveZMap: the resize factor changed while the cloud was computed"));
    }
    const unsigned thinning = GridThinning(*cloud, stack->Width() / factor, stack->Height() / factor);
    if (thinning == 0)
        throw ExceptionImpl("SaveZMap: a point cloud of " + std::to_string(cloud->GetWidth()) + " x " +
                            std::to_string(cloud->GetHeight()) + " points lies on no grid of the resize factor " +
                            std::to_string(factor));
    const cv::Mat image = UndistortedZMap(*cloud, GridCameraMatrix(connection.CameraMatrix(), factor, thinning),
                                          connection.DistortionCoefficients());
    return SaveImageFile(value, image) ? CommandApiResult_Ok : CommandApiResult_NullArgument;
}

const WriteHandlerRegistration savePointCloudCommand({kSavePointCloud}, &savePointCloud);
const WriteHandlerRegistration saveZMapCommand({kSaveZMap}, &saveZMap);
const WriteHandlerRegistration saveConfidenceImageCommand({kSaveConfidenceImage}, &saveConfidenceImage);
const WriteHandlerRegistration saveCameraImageCommand({kSaveCameraImage}, &saveCameraImage);
const WriteHandlerRegistration saveTiffCommand({kSaveTiff}, &saveTiff);

}  // namespace
}  // namespace iqs::commandapi
