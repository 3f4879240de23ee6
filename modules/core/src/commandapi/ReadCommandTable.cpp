// The ReadData vocabulary: every query name with its ReadCommandId, as one data table.
#include "commandapi/ReadCommandTable.h"

#include <array>

#include "commandapi/DeviceInterface.h"

namespace iqs::commandapi {
namespace {

using K = ReadEntryKind;

constexpr std::array<const char*, 12> kCameraModeFields{"Name",   "MaxExposureTime", "Framerate",      "Left",
                                                        "Top",    "Width",           "Height",         "LastFrameDelay",
                                                        "Pixelformat", "ADC",        "Triggermode",    "Help"};

constexpr std::array<const char*, 16> kStackModeFields{
    "Name",        "MaxExposureTime", "Framerate", "Left",    "Top", "Width",       "Height",   "StackImages",
    "LastFrameDelay", "Pixelformat",  "Videomode", "SDKMode", "ADC", "Triggermode", "DLPCMode", "Help"};

constexpr std::array<ReadCommandEntry, 131> kReadCommands{{
    // Calibration record and camera identity, camera and stack modes.
    {K::Name, "GetCalibrationId", 0},
    {K::Name, "GetDatabaseId", 1},
    {K::Name, "GetCalibrationMeasurementTime", 2},
    {K::Name, "GetCalibrationCreationTime", 3},
    {K::Name, "GetCalibrationGitHash", 4},
    {K::Name, "GetCalibrationVersion", 5},
    {K::Name, "GetCalibrationDatabaseCRC", 6},
    {K::Name, "GetCameraType", 7},
    {K::Name, "GetCameraSerialnumber", 8},
    {K::Name, "GetCameraConnectionType", 9},
    {K::Name, "GetCameraSDK", 10},
    {K::CameraMode, "GetCameraMode1", 11},
    {K::CameraMode, "GetCameraMode2", 23},
    {K::StackMode, "GetStackAcquisitionMode1", 35},
    {K::StackMode, "GetStackAcquisitionMode2", 51},
    {K::StackMode, "GetStackAcquisitionMode3", 67},
    {K::StackMode, "GetStackAcquisitionMode4", 83},
    // Sensor identity, ranges and versions.
    {K::Name, "GetOrderNumber", 131},
    {K::Name, "GetProductVersion", 132},
    {K::Name, "GetProducer", 133},
    {K::Name, "GetDescription", 134},
    {K::Name, "GetSerialNumber", 135},
    {K::Name, "GetMacAddress", 136},
    {K::Name, "GetRevision", 137},
    {K::Name, "GetWorkingRangeZ", 138},
    {K::Name, "GetMeasuringRangeX", 139},
    {K::Name, "GetMeasuringRangeY", 140},
    {K::Name, "GetMeasuringRangeZ", 141},
    {K::Name, "GetPixelXmax", 142},
    {K::Name, "GetPixelYmax", 143},
    {K::Name, "GetHardwareVersion", 144},
    {K::Name, "GetFirmwareVersion", 145},
    // Settings of the command API.
    {K::Name, "GetCameraImageDistortion", 436},
    {K::Name, "GetFunctionLogFilename", 439},
    {K::Name, "GetFunctionLoggingEnabled", 440},
    {K::Name, "GetMultiExposureGain1", 449},
    {K::Name, "GetMultiExposureGain2", 450},
    {K::Name, "GetMultiExposureGain3", 451},
    {K::Name, "GetMultiExposureGain4", 452},
    {K::Name, "GetMultiExposureGain5", 453},
    {K::Name, "GetMultiExposureTime1", 462},
    {K::Name, "GetMultiExposureTime2", 463},
    {K::Name, "GetMultiExposureTime3", 464},
    {K::Name, "GetMultiExposureTime4", 465},
    {K::Name, "GetMultiExposureTime5", 466},
    {K::Name, "GetPointCloudFormat", 467},
    {K::Name, "GetSdbPath", 468},
    {K::Name, "GetMaskImagePath", 469},
    // Network settings.
    {K::Name, "GetIpAddress", 146},
    {K::Name, "GetGateway", 147},
    {K::Name, "GetIpMask", 148},
    {K::Name, "GetDHCP", 149},
    {K::Name, "GetDataPort", 150},
    {K::Name, "GetLimaPortClient", 151},
    {K::Name, "GetLimaPortServer", 152},
    // Parameter groups.
    {K::ParameterGroup, "GetLEDPower", 153},
    {K::ParameterGroup, "GetExposureTime", 160},
    {K::ParameterGroup, "GetGain", 167},
    {K::ParameterGroup, "GetL2Enabled", 181},
    {K::ParameterGroup, "GetBandwidthLimitEnabled", 216},
    {K::ParameterGroup, "GetBandwidthLimit", 223},
    {K::ParameterGroup, "GetBoundingBoxEnabled", 202},
    {K::ParameterGroup, "GetMultiExposureEnabled", 442},
    {K::ParameterGroup, "GetMultiExposureNumber", 455},
    {K::ParameterGroup, "GetMaskImageEnabled", 209},
    {K::ParameterGroup, "GetSDKFadingCompensation", 174},
    {K::ParameterGroup, "GetSDKConfidenceFilter", 188},
    {K::ParameterGroup, "GetSDKConfidenceFilterThreshold", 195},
    {K::ParameterGroup, "GetSDKResizeFactor", 230},
    {K::ParameterGroup, "GetStackFilter1", 230},
    {K::ParameterGroup, "GetSDKResizeFactorValue", 237},
    {K::ParameterGroup, "GetStackFilter1Filterproperty1", 237},
    {K::ParameterGroup, "GetSDKPhaseImagePrefilter", 244},
    {K::ParameterGroup, "GetStackFilter2", 244},
    {K::ParameterGroup, "GetSDKPhaseImagePrefilterKernelSize", 251},
    {K::ParameterGroup, "GetSDKPhaseImagePrefilterKernelsize", 251},
    {K::ParameterGroup, "GetStackFilter2Filterproperty1", 251},
    {K::ParameterGroup, "GetSDKContrastComparisonFilter", 258},
    {K::ParameterGroup, "GetStackFilter3", 258},
    {K::ParameterGroup, "GetSDKContrastComparisonFilterMinPhase", 265},
    {K::ParameterGroup, "GetStackFilter3Filterproperty1", 265},
    {K::ParameterGroup, "GetSDKOutlierFilter", 272},
    {K::ParameterGroup, "GetPointcloudFilter1", 272},
    {K::ParameterGroup, "GetSDKOutlierFilterKernelSize", 279},
    {K::ParameterGroup, "GetSDKOutlierFilterKernelsize", 279},
    {K::ParameterGroup, "GetPointcloudFilter1Filterproperty1", 279},
    {K::ParameterGroup, "GetSDKOutlierFilterThreshold", 286},
    {K::ParameterGroup, "GetPointcloudFilter1Filterproperty2", 286},
    {K::ParameterGroup, "GetSDKOutlierFilterSubstitute", 293},
    {K::ParameterGroup, "GetPointcloudFilter1Filterproperty3", 293},
    {K::ParameterGroup, "GetSDKPMedianFilter", 300},
    {K::ParameterGroup, "GetPointcloudFilter2", 300},
    {K::ParameterGroup, "GetSDKPMedianFilterKernelSize", 307},
    {K::ParameterGroup, "GetSDKPMedianFilterKernelsize", 307},
    {K::ParameterGroup, "GetPointcloudFilter2Filterproperty1", 307},
    {K::ParameterGroup, "GetSDKMSAL2Filter", 314},
    {K::ParameterGroup, "GetPointcloudFilter3", 314},
    {K::ParameterGroup, "GetSDKMSAL2FilterKernelSize", 321},
    {K::ParameterGroup, "GetPointcloudFilter3Filterproperty1", 321},
    {K::ParameterGroup, "GetSDKMSAL2FilterIteration", 328},
    {K::ParameterGroup, "GetPointcloudFilter3Filterproperty2", 328},
    {K::ParameterGroup, "GetSDKMSAL2FilterReductionFactor", 335},
    {K::ParameterGroup, "GetPointcloudFilter3Filterproperty3", 335},
    {K::ParameterGroup, "GetSDKSORFilter", 342},
    {K::ParameterGroup, "GetPointcloudFilter4", 342},
    {K::ParameterGroup, "GetSDKSORFilterKernelSize", 349},
    {K::ParameterGroup, "GetPointcloudFilter4Filterproperty1", 349},
    {K::ParameterGroup, "GetSDKSORFilterSigma", 356},
    {K::ParameterGroup, "GetPointcloudFilter4Filterproperty2", 356},
    {K::ParameterGroup, "GetSDKSORFilterSmoothingEnabled", 363},
    {K::ParameterGroup, "GetPointcloudFilter4Filterproperty3", 363},
    {K::ParameterGroup, "GetSDKSORFilterSmoothingThreshold", 370},
    {K::ParameterGroup, "GetPointcloudFilter4Filterproperty4", 370},
    {K::ParameterGroup, "GetTriggerSoftware", 377},
    {K::ParameterGroup, "GetAcquisitionStart", 384},
    {K::ParameterGroup, "GetCameraMode", 391},
    {K::ParameterGroup, "GetStackAcquisitionMode", 398},
    {K::ParameterGroup, "GetRoi1OffsetX", 405},
    {K::ParameterGroup, "GetRoi1OffsetY", 412},
    {K::ParameterGroup, "GetRoi1Width", 419},
    {K::ParameterGroup, "GetRoi1Height", 426},
    // Descriptors, connection state and the vocabulary lists.
    {K::Name, "GetXmlDescriptor", 433},
    {K::Name, "GetXmlDescriptorExpert", 434},
    {K::Name, "GetConnectionStatus", 471},
    {K::Name, "GetSdbLoaded", 472},
    {K::Name, "GetTemperature", 473},
    {K::Name, "GetSdbDownloadProgress", 475},
    {K::Name, "GetStacksPerSecond", 476},
    {K::Name, "GetIntrinsicCameraParameter", 435},
    {K::Name, "GetGetCommands", read_id::GetCommands},
    {K::Name, "GetSetCommands", read_id::SetCommands},
}};

template <size_t N>
void addFields(std::map<std::string, ReadCommandId>& commands, const std::string& prefix, ReadCommandId first,
               const std::array<const char*, N>& fields) {
    for (size_t k = 0; k < N; ++k) commands.emplace(prefix + fields[k], first + static_cast<ReadCommandId>(k));
}

}  // namespace

std::span<const ReadCommandEntry> ReadCommandTable() { return kReadCommands; }

void AddParameterCommands(std::map<std::string, ReadCommandId>& commands, const std::string& group,
                          ReadCommandId base) {
    const auto id = [base](ParameterField field) { return base + static_cast<int>(field); };
    commands.emplace(group + "Command", id(ParameterField::Command));
    commands.emplace(group + "DisplayName", id(ParameterField::DisplayName));
    commands.emplace(group, id(ParameterField::Current));
    commands.emplace(group + "Current", id(ParameterField::Current));
    commands.emplace(group + "Min", id(ParameterField::Min));
    commands.emplace(group + "Max", id(ParameterField::Max));
    commands.emplace(group + "Default", id(ParameterField::Default));
    commands.emplace(group + "Help", id(ParameterField::Help));
}

std::map<std::string, ReadCommandId> DeviceInterface::InitReadCommands() {
    std::map<std::string, ReadCommandId> commands;
    for (const ReadCommandEntry& entry : kReadCommands) {
        switch (entry.kind) {
            case ReadEntryKind::Name: commands.emplace(entry.name, entry.id); break;
            case ReadEntryKind::CameraMode: addFields(commands, entry.name, entry.id, kCameraModeFields); break;
            case ReadEntryKind::StackMode: addFields(commands, entry.name, entry.id, kStackModeFields); break;
            case ReadEntryKind::ParameterGroup: AddParameterCommands(commands, entry.name, entry.id); break;
        }
    }
    return commands;
}

}  // namespace iqs::commandapi
