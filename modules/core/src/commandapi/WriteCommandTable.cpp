// The WriteData vocabulary: every command name with its WriteCommandId, as one data table.
#include "commandapi/WriteCommandTable.h"

#include <array>

#include "commandapi/DeviceInterface.h"

namespace iqs::commandapi {
namespace {

constexpr std::array<WriteCommandName, 94> kWriteCommands{{
    {"SetLoadSdb", 5},
    {"SetLoadSensorDatabase", 5},
    {"SetLoadSdbExpert", 6},
    {"SetLoadSdbFromSensor", 7},
    {"SetLoadSensorDatabaseFromSensor", 7},
    {"SetSdbPath", 8},
    {"SetSensorDatabasePath", 8},
    {"SetSettingsDefault", 9},
    {"SetSaveSettings", 11},
    {"SetLoadSettings", 12},
    {"SetSaveAcquisitionState", 13},
    {"SetLoadAcquisitionState", 14},
    {"SetCameraHeartbeatTimeout", 15},
    {"SetCameraHeartbeatEnable", 16},
    {"SetLEDPower", 17},
    {"SetExposureTime", 18},
    {"SetGain", 19},
    {"SetAutoExposure", 20},
    {"SetSDKFadingCompensation", 21},
    {"SetSDKConfidenceFilter", 22},
    {"SetSDKConfidenceFilterThreshold", 23},
    {"SetSDKResizeFactor", 24},
    {"SetSDKResizeFactorValue", 25},
    {"SetSDKPhaseImagePrefilter", 26},
    {"SetSDKPhaseImagePrefilterKernelSize", 27},
    {"SetSDKPhaseImagePrefilterKernelsize", 27},
    {"SetSDKContrastComparisonFilter", 28},
    {"SetSDKContrastComparisonFilterMinPhase", 29},
    {"SetSDKOutlierFilter", 30},
    {"SetSDKOutlierFilterKernelSize", 31},
    {"SetSDKOutlierFilterKernelsize", 31},
    {"SetSDKOutlierFilterThreshold", 32},
    {"SetSDKOutlierFilterSubstitute", 33},
    {"SetSDKPMedianFilter", 34},
    {"SetSDKPMedianFilterKernelSize", 35},
    {"SetSDKPMedianFilterKernelsize", 35},
    {"SetSDKMSAL2Filter", 36},
    {"SetSDKMSAL2FilterKernelSize", 37},
    {"SetSDKMSAL2FilterKernelsize", 37},
    {"SetSDKMSAL2FilterIteration", 38},
    {"SetSDKMSAL2FilterReductionFactor", 39},
    {"SetSDKSORFilter", 40},
    {"SetSDKSORFilterKernelSize", 41},
    {"SetSDKSORFilterSigma", 42},
    {"SetSDKSORFilterSmoothingEnabled", 43},
    {"SetSDKSORFilterSmoothingThreshold", 44},
    {"SetTriggerSoftware", 46},
    {"SetAcquisitionStart", 47},
    {"SetAcquisitionStop", 48},
    {"SetCameraMode", 49},
    {"SetStackAcquisitionMode", 50},
    {"SetRoi1OffsetX", 51},
    {"SetRoi1OffsetY", 52},
    {"SetRoi1Width", 53},
    {"SetRoi1Height", 54},
    {"SetSaveImageStack", 55},
    {"SetLoadImageStack", 56},
    {"SetSaveHDRImageStack", 57},
    {"SetLoadHDRImageStack", 58},
    {"SetLoadHDRFromStackList", 59},
    {"SetSaveServiceData", 60},
    {"SaveImageStackPNG", 61},
    {"SaveConfidenceImage", 62},
    {"SetPointCloudFormat", 63},
    {"SavePointCloud", 64},
    {"SaveCameraImage", 65},
    {"SetCameraImageDistortion", 66},
    {"SaveZMap", 67},
    {"SaveTIFF", 68},
    {"SetSdbDownloadCancel", 69},
    {"SetMaskImagePath", 70},
    {"SetMaskImageEnabled", 71},
    {"SetHardwareAcceleration", 72},
    {"SetBoundingBoxEnabled", 73},
    {"SetL2Enabled", 74},
    {"SetBandwidthLimitEnabled", 75},
    {"SetBandwidthLimit", 76},
    {"SetMultiExposureEnabled", 77},
    {"SetMultiExposureNumber", 78},
    {"SetMultiExposureTime1", 79},
    {"SetMultiExposureTime2", 80},
    {"SetMultiExposureTime3", 81},
    {"SetMultiExposureTime4", 82},
    {"SetMultiExposureTime5", 83},
    {"SetMultiExposureGain1", 84},
    {"SetMultiExposureGain2", 85},
    {"SetMultiExposureGain3", 86},
    {"SetMultiExposureGain4", 87},
    {"SetMultiExposureGain5", 88},
    {"SetFunctionLoggingEnabled", 89},
    {"SetFunctionLogFilename", 90},
    {"SetTemperatureLoggingEnabled", 91},
    {"SetGenPar", 92},
    {"AnalyzeFading", 93},
}};

constexpr std::array<WriteCommandName, 2> kSpellings{{
    {"SetBandwithLimitEnabled", write_id::BandwidthLimitEnabled},
    {"SetBandwithLimit", write_id::BandwidthLimit},
}};

}  // namespace

std::span<const WriteCommandName> WriteCommandTable() { return kWriteCommands; }

std::span<const WriteCommandName> WriteCommandSpellings() { return kSpellings; }

std::map<std::string, WriteCommandId> DeviceInterface::InitWriteCommands() {
    std::map<std::string, WriteCommandId> commands;
    for (const WriteCommandName& entry : kWriteCommands) commands.emplace(entry.name, entry.id);
    return commands;
}

}  // namespace iqs::commandapi
