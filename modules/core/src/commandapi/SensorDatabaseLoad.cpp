// The sensor-database load of a connection: checksum from the board, load, status bit and camera matrices.
#include "commandapi/DeviceInterface.h"

#include <vector>

#include <opencv2/core.hpp>

#include "commandapi/CommandText.h"
#include "commandapi/SensorStatus.h"
#include "core/ExceptionImpl.h"
#include "corvane/ISensorDB.h"
#include "corvane/ISettings.h"
#include "devices/DeviceImpl.h"
#include "settings/SensorDB.h"

namespace iqs::commandapi {

int DeviceInterface::LoadSensorDatabase(const std::string& path) {
    const std::shared_ptr<ISettings> settings = Settings();
    const std::shared_ptr<ISensorDB> database = settings->SensorDatabase();
    if (!offline_.load()) {
        std::vector<uint8_t> request{'S', 'd', 'b', 'G', 'e', 't', 'C', 'h', 'e', 'c', 'k', 's', 'u', 'm'};
        std::string answer;
        std::string checksum;
        if (const std::shared_ptr<DeviceImpl> device = DeviceImplementation()) {
            const SerialPort::BoardResponse response = device->ReadSerialPort(request, answer);
            checksum = answer;
            if (response.status == SerialPort::Ok) {
                const std::vector<std::string> pieces = SplitCommand(answer);
                if (pieces.size() >= 2) checksum = pieces[1];
            }
        }
        database->setDbCRC(checksum);
    }
    int result = 0;
    if (path.empty())
        result = database->Load();
    else
        result = database->Load(path, offline_.load());
    if (result != 0) return result;
    if (offline_.load() && !path.empty()) fillMaps();
    SetStatusBits(SensorDatabaseLoaded);
    InitCameraMatrices();
    return 0;
}

void DeviceInterface::InitCameraMatrices() {
    const auto database = std::dynamic_pointer_cast<SensorDB>(Settings()->SensorDatabase());
    if (!database) throw ExceptionImpl(std::string("Sensor database has no calibration record"));
    const SCalibrationParameterBlock& camera = database->GetCalibrationData().camera;
    cv::Mat distortion = cv::Mat::zeros(4, 1, CV_32F);
    distortion.at<float>(0) = static_cast<float>(camera.k1);
    distortion.at<float>(1) = static_cast<float>(camera.k2);
    distortion.at<float>(2) = static_cast<float>(camera.p1);
    distortion.at<float>(3) = static_cast<float>(camera.p2);
    cv::Mat matrix = cv::Mat::zeros(3, 3, CV_32F);
    matrix.at<float>(0, 0) = static_cast<float>(camera.fx);
    matrix.at<float>(0, 2) = static_cast<float>(camera.cx);
    matrix.at<float>(1, 1) = static_cast<float>(camera.fy);
    matrix.at<float>(1, 2) = static_cast<float>(camera.cy);
    matrix.at<float>(2, 2) = 1.0F;
    std::lock_guard lock(matrixMutex_);
    distortionCoefficients_ = distortion;
    cameraMatrix_ = matrix;
}

}  // namespace iqs::commandapi
