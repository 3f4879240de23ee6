// ReadData queries that hand out whole documents: the XML descriptors and the intrinsic camera parameters.
#include "commandapi/DescriptorQueries.h"

#include <map>
#include <memory>

#include "commandapi/CommandHandlers.h"
#include "commandapi/DeviceInterface.h"
#include "core/ExceptionImpl.h"
#include "corvane/CorvaneApi.h"
#include "corvane/IDevice.h"
#include "settings/NumberText.h"

namespace iqs::commandapi {
namespace {

/// "%f" of \p value widened to double, in the "C" form whatever the process locale.
std::string fixed(float value) { return FixedSixDecimals(static_cast<double>(value)); }

ReadCommandId idOf(const char* name) {
    static const std::map<std::string, ReadCommandId> names = DeviceInterface::InitReadCommands();
    return names.at(name);
}

int descriptorQuery(DeviceInterface& connection, ReadCommandId id, std::string& answer) {
    const std::shared_ptr<IDevice> device = connection.Device();
    ValidateDevice(device);
    // The length GetInfo returns is not used; a device without documents leaves the answer empty.
    (void)device->GetInfo(answer, id == idOf("GetXmlDescriptor") ? "XML" : "XMLexpert");
    return CommandApiResult_Ok;
}

/// Before the first database load the matrices hold nothing: -105 with an empty answer.
int intrinsicQuery(DeviceInterface& connection, ReadCommandId, std::string& answer) {
    const cv::Mat matrix = connection.CameraMatrix();
    const cv::Mat distortion = connection.DistortionCoefficients();
    if (matrix.empty() || distortion.empty()) return CommandApiResult_SensorDatabaseError;
    answer = IntrinsicCameraParameterXml(matrix, distortion);
    return CommandApiResult_Ok;
}

const bool registered = [] {
    CommandHandlers::Get().AddRead(idOf("GetXmlDescriptor"), &descriptorQuery);
    CommandHandlers::Get().AddRead(idOf("GetXmlDescriptorExpert"), &descriptorQuery);
    CommandHandlers::Get().AddRead(idOf("GetIntrinsicCameraParameter"), &intrinsicQuery);
    return true;
}();

}  // namespace

std::string IntrinsicCameraParameterXml(const cv::Mat& cameraMatrix, const cv::Mat& distortion) {
    if (cameraMatrix.type() != CV_32F || cameraMatrix.rows != 3 || cameraMatrix.cols != 3 ||
        distortion.type() != CV_32F || distortion.total() != 4)
        throw ExceptionImpl(std::string("Camera matrices are not loaded"));
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
    xml += "\n<Camera>\n";
    xml += "\t<FocalLength>\n";
    xml += "\t\t<first>" + fixed(cameraMatrix.at<float>(0, 0)) + "</first>\n";
    xml += "\t\t<second>" + fixed(cameraMatrix.at<float>(1, 1)) + "</second>\n";
    xml += "\t</FocalLength>\n";
    xml += "\t<PrincipalPoint>\n";
    xml += "\t\t<first>" + fixed(cameraMatrix.at<float>(0, 2)) + "</first>\n";
    xml += "\t\t<second>" + fixed(cameraMatrix.at<float>(1, 2)) + "</second>\n";
    xml += "\t</PrincipalPoint>\n";
    xml += "\t<Alpha>0</Alpha>\n";
    xml += "\t<Distortion>\n";
    xml += "\t\t<k1>" + fixed(distortion.at<float>(0)) + "</k1>\n";
    xml += "\t\t<k2>" + fixed(distortion.at<float>(1)) + "</k2>\n";
    xml += "\t\t<k3>" + fixed(0.0F) + "</k3>\n";
    xml += "\t\t<p1>" + fixed(distortion.at<float>(2)) + "</p1>\n";
    xml += "\t\t<p2>" + fixed(distortion.at<float>(3)) + "</p2>\n";
    xml += "\t</Distortion>\n";
    xml += "</Camera>";
    return xml;
}

}  // namespace iqs::commandapi
