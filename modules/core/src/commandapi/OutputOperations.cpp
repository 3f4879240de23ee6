// Point-cloud and camera-image output of a connection: not offered yet, both answer -10.
#include "commandapi/DeviceInterface.h"

namespace iqs::commandapi {

int DeviceInterface::GetPointcloud(void*, PointCloudBuffers*, int, const std::string&) {
    return CommandApiResult_UnknownCommand;
}

int DeviceInterface::GetCameraImage(void*, unsigned char*, int, const std::string&) {
    return CommandApiResult_UnknownCommand;
}

}  // namespace iqs::commandapi
