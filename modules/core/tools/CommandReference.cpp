// The reference of the text-command API, written from the command tables and the default settings.
#include "CommandReference.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "commandapi/DeviceInterface.h"
#include "commandapi/ParameterModel.h"
#include "commandapi/ParameterTable.h"
#include "commandapi/ReadCommandTable.h"
#include "commandapi/WriteCommandTable.h"
#include "corvane/CorvaneApi.h"
#include "settings/SensorSettingsImpl.h"
#include "settings/SettingsMapping.h"

namespace iqs::commandapi {
namespace {

// What a WriteData command does, keyed by the first name of its id in the table. Parameter commands (the rows of
// the parameter table that take the common parameter path) give only what they set: their range, default and
// answers come from the settings.
struct WriteText {
    // First name of the command id this row describes; numbered commands use their first member
    // (the name ending in 1), and the name also looks the row up in writeTexts_.
    const char* name;
    // Text of the Value column; for a parameter command it becomes the "Sets" column of the
    // parameters table instead.
    const char* value;
    // Text of the Answers column; nullptr marks a parameter command, and WriteCommands refuses a
    // parameter command with answers or any other command without them.
    const char* answers;
};

// Commands of their own whose value is checked against their parameter's range, given after their text.
const char* const kRangedWrites[] = {"SetMultiExposureEnabled", "SetMultiExposureNumber"};

// Every row must be claimed by some WriteData id of the command table, or Markdown throws after
// writing. Answers texts are scanned by CodesIn: each negative number outside quotes must be a
// code of kResults.
const WriteText kWriteTexts[] = {
    // Sensor database.
    {"SetLoadSdb",
     "Path of a sensor database file. Empty: the file `SDB_<order number>_<serial number>.bin` in the folder of "
     "`SetSdbPath`. Offline the file's settings document becomes the connection's user and factory settings (the "
     "parameters follow, `GetXmlDescriptor` shows them); online the file is checked against the checksum the "
     "sensor gives.",
     "0; -105 the file cannot be opened (or a load failed inside); -106 its contents are refused (damaged, "
     "checksum mismatch, no database part)."},
    {"SetLoadSdbExpert", "As `SetLoadSdb`, without the checksum check; the check stays off for every later load of "
                         "the connection.",
     "As `SetLoadSdb`."},
    {"SetLoadSdbFromSensor", "None. Downloads the database from the sensor into the folder of `SetSdbPath` "
                             "(progress: `GetSdbDownloadProgress`), then loads it as `SetLoadSdb` with an empty "
                             "value.",
     "As `SetLoadSdb`."},
    {"SetSdbPath", "Folder of the sensor database files, with or without its trailing separator: "
                   "`SetLoadSdbFromSensor` downloads into it, `SetLoadSdb` with an empty value loads from it.",
     "0."},
    {"SetSdbDownloadCancel", "None. Ends a running `SetLoadSdbFromSensor` download.", "0."},
    // Settings and state files.
    {"SetSettingsDefault", "None. Every parameter goes back to its default (`Get...Default`) and is applied; a "
                           "default stack acquisition mode other than the current one is entered as "
                           "`SetStackAcquisitionMode` enters it.",
     "0; -30 the default stack acquisition mode would replace the current one while a 3D acquisition runs or stacks "
     "that triggers queued wait for their clouds (nothing changed)."},
    {"SetSaveSettings",
     "Base name of the file; \".set\" is appended. Empty: `Settings_<order number>_<serial number>_<date and "
     "time>.set`. Writes the user settings as a \"device\" document, the text `GetXmlDescriptor` answers.",
     "0; -11 the file cannot be written."},
    {"SetLoadSettings",
     "Path of a settings file that `SetSaveSettings` wrote (a \"device\" document; give the name with its "
     "\".set\"). Its settings become the connection's user settings and are applied. The \"SensorSettings\" "
     "document that `ISettings::Save` writes (the simulation's \"settings.xml\") is not such a file: offline, "
     "`SetLoadSdb` brings the settings of a sensor database.",
     "0; -11 the file cannot be read; -12 it is no \"device\" document or holds a value the parameters refuse "
     "(nothing changes); -30 it would change the stack acquisition mode while a 3D acquisition runs, or while "
     "stacks that `SetTriggerSoftware` queued wait for their clouds."},
    {"SetSaveAcquisitionState",
     "Base name of the file; \".sta\" is appended. Empty: `State_<order number>_<serial number>_<date and "
     "time>.sta`. Writes the settings with the last image stack, or with multi-exposure on the multi-exposure "
     "stack with the number of exposures, exposure times and gains that measured or loaded it (the multi-exposure "
     "commands given since change none of them). The settings name the sensor a loaded stack came with (its "
     "state's), and where the stack acquisition mode no longer takes the stack's images (it was changed after the "
     "measurement), the mode that does.",
     "0; -101 no stack to save; -11 the file cannot be written."},
    {"SetLoadAcquisitionState",
     "Path of a state file (nothing is appended). Its settings become the connection's and its stack the current "
     "measurement: offline the stack `Corvane_GetPointCloud` and `Corvane_GetCameraImage` use. Stacks that "
     "`SetTriggerSoftware` queued stay queued: online the next clouds are theirs, oldest first, then the loaded "
     "stack's; a multi-exposure state's comes first, theirs once multi-exposure is off.",
     "0; -11 the file cannot be read; -12 a damaged file or settings that disagree with its stack (nothing "
     "changes); -30 it would change the stack acquisition mode while a 3D acquisition runs, or while stacks that "
     "`SetTriggerSoftware` queued wait for their clouds."},
    {"SetSaveServiceData", "As `SetSaveAcquisitionState`.", "Always 0."},
    // Camera.
    {"SetCameraHeartbeatTimeout", "Whole number: the camera's heartbeat time-out (devices without a heartbeat "
                                  "ignore it).",
     "0; -12 not a whole number, or a number the camera refuses."},
    {"SetCameraHeartbeatEnable", "Whole number: 1 switches the camera's heartbeat time-out on, any other number off.",
     "0; -12 not a whole number."},
    {"SetAutoExposure",
     "None. Finds the exposure time and gain for the scene in camera mode 0 (switched to for the run and back), "
     "starting from gain 0, and sets them as `SetExposureTime` and `SetGain` do.",
     "0; -4 not connected; -5 projector overheated; -30 a software trigger is running; -6 no camera image within "
     "2 s; -1000 no image, or still over-exposed after 12 steps."},
    // Acquisition.
    {"SetTriggerSoftware",
     "None. Grabs one image stack (an acquisition must run in camera mode 1) and queues it for "
     "`Corvane_GetPointCloud`, at most 5; it also becomes the current measurement (what the save commands write). "
     "Each queued stack gives one cloud, oldest first, whatever load or trigger follows; only the acquisition's "
     "stop drops them. With multi-exposure on it grabs one stack per exposure into the multi-exposure stack, the "
     "current measurement (offline nothing); stacks queued before stay queued, for the clouds after multi-exposure "
     "is switched off.",
     "0; -5 projector overheated; -100 five stacks wait already; -101 no stack came (no acquisition running, or "
     "the stack did not complete)."},
    {"SetAcquisitionStart",
     "\"1\" starts the acquisition (camera mode 1: image stacks; camera mode 0: camera images); any other value "
     "stops it and drops the queued stacks.",
     "0; -5 projector overheated; -30 already running; -31 (stop) not running."},
    {"SetAcquisitionStop", "None. Stops the acquisition and drops the queued stacks.", "0; -31 not running."},
    {"SetCameraMode",
     "\"1\": image stacks and point clouds (`Corvane_GetPointCloud`); \"0\": camera images "
     "(`Corvane_GetCameraImage`). A new connection is in mode 0: `Corvane_GetPointCloud` answers -32 until "
     "\"SetCameraMode=1\", `Corvane_GetCameraImage` -32 in mode 1.",
     "0; -12 not a number from 0 to 1; -10 another number in that range (\"1.0\"): the mode stays."},
    {"SetStackAcquisitionMode",
     "Number of a stack acquisition mode of the sensor (choices below). The exposure time and the multi-exposure "
     "times are lowered to the mode's maximum where they exceed it.",
     "0; -12 not the whole number of a mode; -30 a 3D acquisition runs, or another mode while stacks that "
     "`SetTriggerSoftware` queued wait for their clouds (a mode computes only its own stacks)."},
    // Image stacks and results.
    {"SetSaveImageStack",
     "File name, used as given. Empty: `Stack_<order number>_<serial number>_<date and time>.stack`. Writes the "
     "last single image stack (grabbed or loaded); a multi-exposure measurement leaves none.",
     "0; -101 no stack; -106 a stack that came with a state naming another sensor (a stack file cannot name it); "
     "-11 the file cannot be written."},
    {"SetLoadImageStack",
     "Path of a \".stack\" file. The stack becomes the current measurement (offline the stack of "
     "`Corvane_GetPointCloud` and `Corvane_GetCameraImage`); the stack acquisition mode follows its image count "
     "and multi-exposure goes off. Stacks that `SetTriggerSoftware` queued stay queued: online the next clouds "
     "are theirs, oldest first, then the loaded stack's.",
     "0; -11 the file cannot be read; -30 its image count needs another stack acquisition mode while a 3D "
     "acquisition runs or stacks that `SetTriggerSoftware` queued wait for their clouds; -1000 a file that is no "
     "image stack."},
    {"SetSaveHDRImageStack",
     "Base name; \".hdrstack\" is appended. Empty: `HDR_STACK_<order number>_<serial number>_<date and time>`. "
     "Writes the multi-exposure stack.",
     "0; -101 no complete multi-exposure stack; -106 as `SetSaveImageStack`; -11 the file cannot be written."},
    {"SetLoadHDRImageStack",
     "Path of a \".hdrstack\" file. It becomes the current measurement with multi-exposure on and its number of "
     "exposures. Stacks that `SetTriggerSoftware` queued stay queued, for the clouds after multi-exposure is "
     "switched off.",
     "0; -11 the file cannot be read; -12 a number of exposures `SetMultiExposureNumber` refuses; -30 as "
     "`SetLoadImageStack`; -1000 a file that is no multi-exposure stack."},
    {"SetLoadHDRFromStackList",
     "Path of a stack list: a first line `nrStacks=<N>`, then per stack a line with its exposure time and a line "
     "with the path of its \".stack\" file. The stacks become one multi-exposure stack, the times the "
     "multi-exposure times (gains 0). A list of `nrStacks=0` leaves no measurement (the next cloud answers -102). "
     "Stacks that `SetTriggerSoftware` queued stay queued, as with `SetLoadHDRImageStack`.",
     "0; -11 the list cannot be read; -12 a count the list's lines do not hold, or a refused time or number of "
     "exposures; -30 as `SetLoadImageStack`; -1000 a stack file that cannot be read."},
    {"SaveImageStackPNG",
     "Base name. Empty: `StackImage_<order number>_<serial number>_<date and time>`. Writes each image of the "
     "last single image stack (grabbed or loaded) as `<base>_<index>.png`; a multi-exposure measurement leaves "
     "none.",
     "0; -101 no stack (also after a multi-exposure measurement); -11 a file cannot be written."},
    {"SaveConfidenceImage",
     "Base name; \".png\" is appended. Empty: `Confidence_<order number>_<serial number>_<date and time>`. Writes "
     "the confidence of the last point cloud, which `Corvane_GetPointCloud` computes with the format \"XYZIC\" "
     "only.",
     "0; -101 no point cloud, or one computed without confidence; -11 the file cannot be written."},
    {"SetPointCloudFormat",
     "Any text: the columns `SavePointCloud` writes, one per character, in order: X, Y, Z the coordinates, C the "
     "confidence, I the intensity, each followed by a tab; any other character writes only its tab. A text that "
     "contains \"NN\" leaves the points without a measurement out. New connection: \"XYZ\".",
     "0."},
    {"SavePointCloud",
     "File name. Writes the last point cloud as text, one line per point in the columns of "
     "`SetPointCloudFormat` (4 decimals).",
     "0; -101 no point cloud; -11 the file cannot be written."},
    {"SaveCameraImage",
     "File name; its extension chooses the image format. Writes the last camera image of "
     "`Corvane_GetCameraImage`.",
     "0; -101 no camera image; -11 the file cannot be written."},
    {"SetCameraImageDistortion",
     "\"normal\" or \"undistorted\" (exactly): whether `Corvane_GetCameraImage` removes the lens distortion "
     "(needs a loaded sensor database: without one the undistorted image answers -105).",
     "0; -12 any other text."},
    {"SaveZMap",
     "File name; its extension chooses the image format. Writes the z of the current measurement's point cloud "
     "(of its stack, multi-exposure included: the cloud `Corvane_GetPointCloud` computed from it, else computed "
     "and kept as that cloud) as a 16-bit image on the cloud's grid, the camera image's width and height each "
     "divided by `SetSDKResizeFactorValue` (and by `SetSDKMSAL2FilterReductionFactor` where that smoothing thinned "
     "the cloud), resampled through the lens undistortion as the undistorted camera image is. A value is z in mm, "
     "rounded to the nearest whole number (at most 65535), interpolated only between the measured points next to "
     "the pixel's source; a pixel without one holds 0, no value.",
     "0; -101 no image stack; -105 no sensor database loaded; -106 or -120 where `Corvane_GetPointCloud` refuses "
     "the current measurement's cloud (another sensor's stack, an image count the stack acquisition mode does not "
     "take), also when a cloud of an earlier measurement is kept; -11 the file cannot be written."},
    {"SaveTIFF",
     "File name. Writes the last point cloud as a TIFF of x, y and z planes; a point without a measurement "
     "(z = -1) as 0, 0, -1.",
     "0; -101 no point cloud; -11 the file cannot be written."},
    // Processing.
    {"SetMaskImagePath",
     "Path of an 8-bit image of the sensor's full size (`GetPixelXmax` x `GetPixelYmax`): pixels 0 are not "
     "measured. Switches `SetMaskImageEnabled` on; a file that cannot be read or has another size keeps the "
     "previous mask.",
     "0."},
    {"SetHardwareAcceleration", "Any text, stored as the processing setting \"Processing:HardwareAcceleration\".",
     "0."},
    // Multi-exposure.
    {"SetMultiExposureEnabled",
     "1 switches multi-exposure on (each `SetTriggerSoftware` grabs one stack per exposure; "
     "`Corvane_GetPointCloud` computes from the multi-exposure stack and leaves queued stacks queued), 0 off (the "
     "multi-exposure stack is dropped; the clouds are the queued stacks' again, oldest first).",
     "0; -12 a value outside the range."},
    {"SetMultiExposureNumber", "Number of exposures of a multi-exposure trigger.",
     "0; -12 a value outside the range."},
    {"SetMultiExposureTime1",
     "Exposure time of exposure k (1 to 5) in whole µs, within the range of `SetExposureTime`. The first "
     "multi-exposure command fills the five times from that range, in steps of a quarter q of its span: minimum + "
     "q, minimum + 2q, minimum + 3q, the maximum, the minimum.",
     "0; -12 a value outside the range."},
    {"SetMultiExposureGain1", "Gain of exposure k (1 to 5), within the range of `SetGain`. The first multi-exposure "
                              "command sets all five to the current gain.",
     "0; -12 a value outside the range."},
    // Logs and service.
    {"SetFunctionLoggingEnabled",
     "Whole number: not 0 opens the function log (the file of `SetFunctionLogFilename`, else "
     "`CorvaneDllOutputFile_<order number>_<serial number>_<date and time>.log`), 0 closes it.",
     "0; -12 not a whole number."},
    {"SetFunctionLogFilename", "File name of the function log; reopened under it while the log is on.", "0."},
    {"SetTemperatureLoggingEnabled",
     "\"0\" switches the projector board's temperature log off, any other text on (offline: nothing).", "0."},
    {"SetGenPar", "Any text, stored as the setting \"Test:GenParam\".", "0."},
    {"AnalyzeFading",
     "None. In camera mode 0, for each LED power from the maximum down to the minimum in steps of 2, records the "
     "mean brightness of 80 camera images over time and appends it to \"FadingAnalysis.txt\".",
     "0; -6 a camera image did not come within 2 s."},
    // Parameters.
    {"SetLEDPower", "LED power of the projector.", nullptr},
    {"SetExposureTime",
     "Exposure time of the camera in µs, whole microseconds (a fraction is dropped). The maximum is that of the "
     "current stack acquisition mode.",
     nullptr},
    {"SetGain", "Camera gain in dB.", nullptr},
    {"SetSDKFadingCompensation", "Fading compensation of the phase images: 1 on, 0 off.", nullptr},
    {"SetSDKConfidenceFilter", "Confidence filter: 1 drops the points whose confidence is below its threshold.",
     nullptr},
    {"SetSDKConfidenceFilterThreshold", "Threshold of the confidence filter.", nullptr},
    {"SetSDKResizeFactor", "Switch of the resize stack filter (kept in the settings; the value below resizes).",
     nullptr},
    {"SetSDKResizeFactorValue",
     "Resize factor of the stack before decoding (1: full size): the cloud's width and height are the camera "
     "image's divided by it. The next `Corvane_GetPointCloud` first fills the buffers with empty points.",
     nullptr},
    {"SetSDKPhaseImagePrefilter", "Box blur of the phase images before decoding: 1 on, 0 off.", nullptr},
    {"SetSDKPhaseImagePrefilterKernelSize", "Kernel size of the phase-image blur.", nullptr},
    {"SetSDKContrastComparisonFilter", "Contrast filter of the phase images: 1 on, 0 off.", nullptr},
    {"SetSDKContrastComparisonFilterMinPhase", "Smallest phase contrast a pixel needs to be measured.", nullptr},
    {"SetSDKOutlierFilter", "Outlier filter of the cloud: 1 on, 0 off.", nullptr},
    {"SetSDKOutlierFilterKernelSize", "Kernel size of the outlier filter.", nullptr},
    {"SetSDKOutlierFilterThreshold", "Threshold of the outlier filter.", nullptr},
    {"SetSDKOutlierFilterSubstitute", "Whether the outlier filter substitutes outliers: 1 yes, 0 no.", nullptr},
    {"SetSDKPMedianFilter", "Median filter of the cloud: 1 on, 0 off.", nullptr},
    {"SetSDKPMedianFilterKernelSize", "Kernel size of the median filter.", nullptr},
    {"SetSDKMSAL2Filter", "MSAL2 surface smoothing of the cloud: 1 on, 0 off.", nullptr},
    {"SetSDKMSAL2FilterKernelSize", "Mask size of the MSAL2 smoothing.", nullptr},
    {"SetSDKMSAL2FilterIteration", "Iterations of the MSAL2 smoothing.", nullptr},
    {"SetSDKMSAL2FilterReductionFactor", "Reduction factor of the MSAL2 smoothing.", nullptr},
    {"SetSDKSORFilter", "Statistical outlier removal (SOR) of the cloud: 1 on, 0 off.", nullptr},
    {"SetSDKSORFilterKernelSize", "Kernel size of the SOR filter.", nullptr},
    {"SetSDKSORFilterSigma", "Sigma of the SOR filter's largest distance.", nullptr},
    {"SetSDKSORFilterSmoothingEnabled", "Smoothing of the SOR filter: 1 on, 0 off.", nullptr},
    {"SetSDKSORFilterSmoothingThreshold", "Height difference up to which the SOR filter smooths.", nullptr},
    {"SetRoi1OffsetX", "Column offset of region of interest 1.", nullptr},
    {"SetRoi1OffsetY", "Row offset of region of interest 1.", nullptr},
    {"SetRoi1Width", "Width of region of interest 1 (the empty cloud of a first `Corvane_GetPointCloud`).", nullptr},
    {"SetRoi1Height", "Height of region of interest 1 (the empty cloud of a first `Corvane_GetPointCloud`).",
     nullptr},
    {"SetMaskImageEnabled", "Whether the mask of `SetMaskImagePath` is used: 1 yes, 0 no.", nullptr},
    {"SetBoundingBoxEnabled", "Whether points outside the sensor's measuring volume are dropped: 1 yes, 0 no.",
     nullptr},
    {"SetL2Enabled", "Correction of the points with the database's 3-D correction grid: 1 on, 0 off.", nullptr},
    {"SetBandwidthLimitEnabled", "Bandwidth limit of the camera: 1 on, 0 off.", nullptr},
    {"SetBandwidthLimit", "Bandwidth limit of the camera in MBit/s (0: derived from the mode).", nullptr},
};

// What a fixed ReadData query answers, keyed by its name.
struct ReadText {
    // Name of the ReadData query; numbered queries use their first member, as for WriteText.
    const char* name;
    // The Answer column; the rows of the two list queries get the list's length appended by
    // ReadQueries.
    const char* answer;
};

// Each row must be claimed by a fixed ReadData query of the command table, or Markdown throws;
// CodesIn also scans these answers, so a code they name must be in kResults.
const ReadText kReadTexts[] = {
    {"GetCalibrationId", "Factory setting \"factory:calib\" \"calibration_id\"."},
    {"GetDatabaseId", "Factory setting \"factory:calib\" \"database_id\"."},
    {"GetCalibrationMeasurementTime", "Factory setting \"factory:calib\" \"measurement_time\"."},
    {"GetCalibrationCreationTime", "Factory setting \"factory:calib\" \"creation_time\"."},
    {"GetCalibrationGitHash", "Factory setting \"factory:calib\" \"git_hash\"."},
    {"GetCalibrationVersion", "Factory setting \"factory:calib\" \"version\"."},
    {"GetCalibrationDatabaseCRC", "Factory setting \"factory:calib\" \"sdbcrc\"."},
    {"GetCameraType", "Factory setting \"factory:camera\" \"type\"."},
    {"GetCameraSerialnumber", "The camera's serial number (factory setting \"factory:camera\" \"serialnumber\")."},
    {"GetCameraConnectionType", "Factory setting \"factory:camera\" \"connection_type\"."},
    {"GetCameraSDK", "Factory setting \"factory:camera\" \"sdk\"."},
    {"GetOrderNumber", "The sensor's order number (factory \"general\" \"ordernumber\")."},
    {"GetProductVersion", "Factory \"general\" \"productversion\"."},
    {"GetProducer", "Factory \"general\" \"producer\"."},
    {"GetDescription", "Factory \"general\" \"description\"."},
    {"GetSerialNumber", "The sensor's serial number (factory \"general\" \"serialnumber\")."},
    {"GetMacAddress", "Factory \"general\" \"mac\"."},
    {"GetRevision", "Factory \"general\" \"revision\"."},
    {"GetWorkingRangeZ", "Start of the working range in z, mm (factory \"general\" \"workingrange_z_start\")."},
    {"GetMeasuringRangeX", "Measuring range in x, mm (factory \"general\" \"measuringrange_x\")."},
    {"GetMeasuringRangeY", "Measuring range in y, mm (factory \"general\" \"measuringrange_y\")."},
    {"GetMeasuringRangeZ", "Measuring range in z, mm (factory \"general\" \"measuringrange_z\")."},
    {"GetPixelXmax", "Camera width in pixels (factory \"general\" \"pixel_x_max\")."},
    {"GetPixelYmax", "Camera height in pixels (factory \"general\" \"pixel_y_max\")."},
    {"GetHardwareVersion", "The projector board's hardware version; without a board answer (offline) the factory "
                           "setting \"general:hardwareversion\" \"general\"."},
    {"GetFirmwareVersion", "The projector board's firmware version; -10 without a board answer (offline)."},
    {"GetIpAddress", "Factory \"network\" \"ip\"."},
    {"GetGateway", "Factory \"network\" \"gw\"."},
    {"GetIpMask", "Factory \"network\" \"ipmask\"."},
    {"GetDHCP", "Factory \"network\" \"dhcp\"."},
    {"GetDataPort", "Factory \"network\" \"data_port\"."},
    {"GetLimaPortClient", "Factory \"network\" \"lima_port_cli\"."},
    {"GetLimaPortServer", "Factory \"network\" \"lima_port_srv\"."},
    {"GetCameraImageDistortion", "\"normal\" or \"undistorted\" (`SetCameraImageDistortion`)."},
    {"GetFunctionLogFilename", "The name of `SetFunctionLogFilename`; empty while none was set."},
    {"GetFunctionLoggingEnabled", "\"1\" while the function log is on, else \"0\"."},
    {"GetMultiExposureGain1", "Gain k (1 to 5) of the multi-exposure list; \"not initialized\" before the first "
                              "multi-exposure command."},
    {"GetMultiExposureTime1", "Exposure time k (1 to 5) of the multi-exposure list; \"not initialized\" before the "
                              "first multi-exposure command."},
    {"GetPointCloudFormat", "The text of `SetPointCloudFormat` (\"XYZ\" on a new connection)."},
    {"GetSdbPath", "The folder of `SetSdbPath`."},
    {"GetMaskImagePath", "The path of `SetMaskImagePath`; empty before."},
    {"GetXmlDescriptor", "The user settings as a \"device\" document with the factory \"general\" section (the "
                         "text `SetSaveSettings` writes and `SetLoadSettings` takes)."},
    {"GetXmlDescriptorExpert", "The factory settings as a \"device\" document."},
    {"GetIntrinsicCameraParameter", "The camera's focal lengths, principal point and distortion from the loaded "
                                    "sensor database, as a small XML document."},
    {"GetConnectionStatus", "\"1\" while the camera is connected (offline always), else \"0\"."},
    {"GetSdbLoaded", "\"1\" once a sensor database is loaded, else \"0\"."},
    {"GetTemperature", "The projector board's temperature (offline \"-1.0\")."},
    {"GetSdbDownloadProgress", "Per cent of the last `SetLoadSdbFromSensor` download."},
    {"GetStacksPerSecond", "Image stacks grabbed per second, six decimals."},
    {"GetGetCommands", "`GetVersion`, `ListDevices` and every ReadData name of this table, one per line."},
    {"GetSetCommands", "Every WriteData name of this table, one per line."},
};

// Numbered names whose other members share the first one's text.
const char* const kNumberedWrites[] = {"SetMultiExposureTime", "SetMultiExposureGain"};
// Prefixes whose members (for example "GetMultiExposureTime4") share the description and the row
// of the name ending in 1; textKey tests them in this order and takes the first prefix that
// matches.
const char* const kNumberedReads[] = {"GetMultiExposureGain", "GetMultiExposureTime"};

// One row of the results table: the numeric code, its printed name and what it means.
struct ResultText {
    // The value a command answers; CodesIn accepts a negative number in an answers text only if it
    // equals one of these codes.
    int code;
    // Printed as is in the Name column, so it must hold no '|'.
    const char* name;
    // Passed through cell, so a '|' in it is escaped.
    const char* meaning;
};

// Printed in this order as the Results section; the non-zero codes also enter DocumentedAnswers
// under "Results".
const ResultText kResults[] = {
    {CommandApiResult_Ok, "Ok", "done"},
    {CommandApiResult_WrongHandle, "WrongHandle", "the handle is not the connection's device"},
    {CommandApiResult_UnknownHandle, "UnknownHandle", "null or unknown handle"},
    {CommandApiResult_NotConnected, "NotConnected", "the sensor is not connected"},
    {CommandApiResult_Overheated, "Overheated", "the projector board is overheated"},
    {CommandApiResult_Timeout, "Timeout", "the time-out passed (point cloud, camera image, auto exposure)"},
    {CommandApiResult_UnknownCommand, "UnknownCommand",
     "a name outside the vocabulary offline, one the projector board refuses, or a value the command does not take"},
    {CommandApiResult_NullArgument, "NullArgument", "a null argument, or a file that cannot be read or written"},
    {CommandApiResult_InvalidValue, "InvalidValue", "a value that is not a number, lies outside its range, or a "
                                                    "file whose contents are refused"},
    {CommandApiResult_BufferTooSmall, "BufferTooSmall", "the caller's buffer is too small for the answer"},
    {CommandApiResult_AcquisitionRunning, "AcquisitionRunning", "an acquisition runs"},
    {CommandApiResult_AcquisitionNotRunning, "AcquisitionNotRunning", "no acquisition runs"},
    {CommandApiResult_WrongCameraMode, "WrongCameraMode",
     "point cloud outside camera mode 1, camera image outside camera mode 0 (`SetCameraMode`)"},
    {CommandApiResult_StackQueueFull, "StackQueueFull", "five image stacks wait for their point clouds"},
    {CommandApiResult_NoImageStack, "NoImageStack", "no image stack (or result) to work on; a grab failed"},
    {CommandApiResult_NoData, "NoData", "no image stack to compute a point cloud from"},
    {CommandApiResult_SensorDatabaseError, "SensorDatabaseError",
     "no sensor database loaded, or its file cannot be opened"},
    {CommandApiResult_SensorDatabaseInvalid, "SensorDatabaseInvalid",
     "the sensor database's file is refused, or belongs to another sensor than the stack"},
    {CommandApiResult_InvalidImageCount, "InvalidImageCount",
     "an image count the stack acquisition mode does not take"},
    {CommandApiResult_Exception, "Exception", "a failure inside the command; a WriteData text without a command"},
};

// What every parameter command answers.
constexpr const char* kParameterAnswers = "0; -12 for any other value (nothing changes).";

// compare(0, n, prefix) compares at most the first n characters, so a text shorter than the prefix
// gives a non-zero result and false; an empty prefix matches every text.
bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// The codes \p text names: negative whole numbers outside double quotes, so neither a value ("-1.0") nor a word
// ("x-1") counts; each must be a code of the results table.
std::set<int> CodesIn(const std::string& text, const std::string& command) {
    // A set, so a code named twice in one text counts once.
    std::set<int> codes;
    // Toggled at each double quote, so a code inside a quoted value such as "-1.0" is never read.
    bool quoted = false;
    // Scans character by character; after a code is taken, i jumps to its last digit.
    for (size_t i = 0; i < text.size(); ++i) {
        // The quote character itself is not a '-', so toggling before the test does not skip
        // anything needed.
        if (text[i] == '"') quoted = !quoted;
        // A '-' counts only outside quotes and not after a letter or digit. In "x-1" the '-'
        // follows 'x' and is passed over, while in "0; -12" it follows a blank and starts a code.
        if (quoted || text[i] != '-' || (i > 0 && std::isalnum(static_cast<unsigned char>(text[i - 1])))) continue;
        // end is moved past the run of digits after the '-'; for "-12 not" it stops at the blank,
        // three characters after i.
        size_t end = i + 1;
        while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
        // Skips a '-' with no digits after it, and a decimal such as "-1.5" written outside
        // quotes: a '.' followed by a digit means the number is a value, not a code.
        if (end == i + 1 || (end < text.size() && text[end] == '.' && end + 1 < text.size() &&
                             std::isdigit(static_cast<unsigned char>(text[end + 1]))))
            continue;
        // std::from_chars reads the '-' with the digits, so the code comes out negative; for
        // "-105" it is -105.
        int code = 0;
        // Parses only the characters from the '-' up to end, so no trailing text matters.
        std::from_chars(text.data() + i, text.data() + end, code);
        // A number that is not a code of kResults stops the build with the command's name in the
        // message, so a text cannot cite a code that the results table does not explain.
        if (std::none_of(std::begin(kResults), std::end(kResults), [&](const ResultText& r) { return r.code == code; }))
            throw std::logic_error("The answers of " + command + " name " + std::to_string(code) +
                                   ", which is no result code");
        // Only codes that passed the kResults check reach the set.
        codes.insert(code);
        // Set to the last digit so that the loop's increment resumes right after the code.
        i = end - 1;
    }
    // Empty for a text without codes, for example "0." or "Always 0.".
    return codes;
}

// The codes of a WriteData row's answers; "As `X`." answers X's.
std::set<int> WriteAnswerCodes(const WriteText& text) {
    // A missing answers text is read as empty and yields no codes.
    const std::string answers = text.answers ? text.answers : "";
    // Prefix of an answers text that borrows another command's answers, for example "As
    // `SetLoadSdb`.".
    const std::string as = "As `";
    // A text without the prefix is scanned directly, with the command's name for the error
    // message.
    if (!startsWith(answers, as)) return CodesIn(answers, text.name);
    // The command name between the opening backtick and the next backtick: "As `SetLoadSdb`."
    // gives "SetLoadSdb".
    const std::string other = answers.substr(as.size(), answers.find('`', as.size()) - as.size());
    // Only one level of borrowing resolves: the named row must have answers of its own that do not
    // begin with "As `" themselves.
    for (const WriteText& candidate : kWriteTexts)
        if (candidate.name == other && candidate.answers && !startsWith(candidate.answers, as))
            return WriteAnswerCodes(candidate);
    // The named command is missing, has no answers, or borrows in turn; the build stops naming
    // both commands.
    throw std::logic_error("The answers of " + std::string(text.name) + " name " + other +
                           ", which has no answers of its own");
}

// Opening Markdown, streamed before every generated section. Its codes are plain text: neither
// CodesIn nor DocumentedAnswers reads it.
constexpr const char* kIntroduction = R"(# Text-command reference

The commands of `Corvane_WriteData` and the queries of `Corvane_ReadData` (`corvane/CorvaneApi.h`). This file is
written by the program `CommandReference` of the build (`modules/core/tools/`) from the library's command tables
and its default settings; a test keeps it in step with them.

## Sending commands

- `Corvane_WriteData(handle, "Name=Value")` runs one command, or several separated by CR (`"\r"`); it answers the
  result of the last one. A command without a value is written `Name` (or `Name=`).
- `Corvane_ReadData(handle, "Name", buffer, size)` copies the answer text and its NUL into `buffer`; -13 when `size`
  is shorter.
- A name outside the vocabulary goes to the projector board as written (offline: -10). Names are matched exactly,
  letter case included.
- Numbers are written with a dot, whatever the locale. A parameter value is a plain decimal number: no sign, no
  exponent, no blanks.
- A command that fails inside answers -1000 (the database loads -105); the commands after it in the same text do
  not run, the connection stays.
- Without a handle: `GetVersion` (the library version), `ListDevices` (the projector boards that answer on the
  network; `ListDevices=<local IPv4 address>` on one interface only) and `GetCameraSerialList` (the cameras' serial
  numbers, each followed by a CR).

## Reprocessing a saved measurement offline

    handle = Corvane_Connect("OfflineMode", "", 0)
    SetLoadSdb=<database.sdb>        the calibration; offline also the settings the database carries
    SetLoadImageStack=<file.stack>   the measurement
    SetCameraMode=1                  a new connection is in camera mode 0: without this, -32
    Corvane_GetPointCloud(handle, &buffers, size, NULL, 0)

`SetLoadAcquisitionState=<file.sta>` loads settings and stack in one. The settings a `SetSaveSettings` wrote come
back with `SetLoadSettings=<file.set>` after `SetLoadSdb`.

## Measuring

    handle = Corvane_Connect("<sensor address>", "<port>", 1000)
    SetLoadSdbFromSensor             the calibration, from the sensor (or SetLoadSdb=<file>)
    SetCameraMode=1
    SetAcquisitionStart=1
    SetTriggerSoftware               one image stack per call, queued (at most 5)
    Corvane_GetPointCloud(...)       the cloud of the oldest queued stack
    SetAcquisitionStart=0

Without a loaded sensor database every cloud answers -105. `Corvane_Connect` loads the file
`SDB_<order number>_<serial number>.bin` when the working folder holds it (`GetSdbLoaded` then answers 1);
`SetLoadSdbFromSensor` downloads that file from the sensor into the folder of `SetSdbPath` (the working folder
unless set) and loads it.

`Corvane_GetPointCloud` needs, per point of the cloud (the camera image's width x height, each divided by
`SetSDKResizeFactorValue`), 24 bytes for `xyz`, 2 more with `intensity` and 4 more with `confidence` when the format
is "XYZIC". A point without a measurement has z = -1: its x and y are 0 where the pixel was not measured and stay
as measured where a filter took the point out, so measured points are told by z alone.

## Saved images

- `SaveCameraImage`: 8 bits, one channel: the image `Corvane_GetCameraImage` last handed out, undistorted when it was
  (`SetCameraImageDistortion`).
- `SaveConfidenceImage`: a 16-bit PNG, one channel: each point's confidence (0 to 1) times 65535, the fraction
  dropped; a confidence above 1 is written 65535, one below 0 or without a value (NaN) 0.
- `SaveImageStackPNG`: each image as the stack holds it. Images of 12 bits (the cameras' packed 12-bit pixels, a
  stack file of 12-bit images) give 16-bit PNGs, one channel, each value shifted up by four bits (times 16: multiples
  of 16, 4095 written as 65520); 8-bit and 16-bit images give PNGs of their own depth and values.
- `SaveZMap`: 16 bits, one channel, on the grid of the current measurement's point cloud (the camera image's width x
  height divided by the resize factor): z in millimetres, rounded to whole millimetres and held to 0 to 65535,
  interpolated through the lens undistortion only between measured points next to each pixel's source; 0 where none
  was measured (no value).

)";

// Wraps a name in backticks so Markdown shows it as code.
std::string code(const std::string& name) { return "`" + name + "`"; }

// Text of a table cell: a '|' would end the cell.
std::string cell(const std::string& text) {
    // Built character by character because only '|' needs replacing.
    std::string out;
    // Every other character passes through unchanged, backticks and '<br>' included.
    for (const char c : text) {
        // A '|' would end the table cell, so it becomes "\|": "a|b" is written "a\|b".
        if (c == '|') out += "\\|";
        else out += c;
    }
    // The escaped text, as long as the input plus one character per '|'.
    return out;
}

// Formats a list of names as code, separated by \p separator. Aliases in one cell use "<br>" and
// list the names one per line.
std::string joined(const std::vector<std::string>& names, const std::string& separator = ", ") {
    // Stays empty until the first name is added, which is how the first separator is left out.
    std::string out;
    // code(name) is never empty, so out is empty only before the first name: {"A", "B"} with
    // "<br>" gives "`A`<br>`B`".
    for (const std::string& name : names) out += (out.empty() ? "" : separator) + code(name);
    // An empty list gives an empty cell.
    return out;
}

// The text of a numbered name ("SetMultiExposureTime3") is its first member's.
std::string textKey(const std::string& name, const char* const* numbered, size_t count) {
    // The first numbered prefix that \p name starts with wins, and the key is that prefix with
    // "1": "SetMultiExposureTime3" and "SetMultiExposureTime1" both give "SetMultiExposureTime1".
    for (size_t i = 0; i < count; ++i)
        if (startsWith(name, numbered[i])) return std::string(numbered[i]) + "1";
    // A name without a numbered prefix is its own key. The row-merging code relies on a first
    // member mapping to itself: only a name whose key differs from itself joins the row before it.
    return name;
}

// Builds the reference in one pass over the command tables, reading ranges and defaults from
// freshly built default settings. It records which descriptions were used so that Markdown can
// refuse ones that matched no command; its state accumulates, so each instance serves one Markdown
// call.
class Writer {
public:
    // The settings are built fresh, so ranges, defaults and modes are those of the default
    // settings and not of any sensor.
    Writer() : settings_(std::make_shared<SensorSettingsImpl>()) {
        // Indexes the descriptions by name; std::map::emplace keeps the first row if a name occurs
        // twice. The pointers refer to the static tables and stay valid.
        for (const WriteText& text : kWriteTexts) writeTexts_.emplace(text.name, &text);
        // Same indexing for the ReadData descriptions.
        for (const ReadText& text : kReadTexts) readTexts_.emplace(text.name, &text);
    }

    // Writes the sections in a fixed order, results then WriteData then ReadData, and afterwards
    // checks that each description was claimed. Any std::logic_error thrown on the way ends the
    // call without output.
    std::string Markdown() {
        // The result is discarded, and the call runs before any text is streamed.
        DocumentedAnswers();  // refuses a text that names no result code
        // The raw string goes out unchanged, headings and blank lines included.
        out_ << kIntroduction;
        // The results table comes before the commands whose answers cite its codes.
        Results();
        // Fills usedWrites_ through WriteTextOf.
        WriteCommands();
        // Fills usedReads_ for each fixed query; mode and group queries have no descriptions.
        ReadQueries();
        // A WriteText row that no command id claimed throws, so the reference never describes a
        // command the table lacks.
        for (const auto& [name, text] : writeTexts_)
            if (!usedWrites_.count(name)) throw std::logic_error("A description names no WriteData command: " + name);
        // The same check for the ReadData descriptions.
        for (const auto& [name, text] : readTexts_)
            if (!usedReads_.count(name)) throw std::logic_error("A description names no ReadData query: " + name);
        // The whole document as one string; nothing is written if any check above threw.
        return out_.str();
    }

private:
    void Results() {
        // Section heading followed by the header and separator lines of a three-column Markdown
        // table.
        out_ << "## Results\n\n| Code | Name | Meaning |\n|---|---|---|\n";
        // One row per result in table order; codes and names are printed as is, and only the
        // meaning is escaped.
        for (const ResultText& result : kResults)
            out_ << "| " << result.code << " | " << result.name << " | " << cell(result.meaning) << " |\n";
        // Blank line so that the next heading is not read as part of the table.
        out_ << "\n";
    }

    // The names of each WriteData id, table order, with the spellings the vocabulary also takes.
    std::map<WriteCommandId, std::vector<std::string>> WriteNames() const {
        // std::map orders the ids, so commands appear in ascending id order and a numbered
        // command's ids lie next to each other.
        std::map<WriteCommandId, std::vector<std::string>> names;
        // Table names come first, so aliases.front() is a table name whenever the id has one.
        for (const WriteCommandName& entry : WriteCommandTable()) names[entry.id].push_back(entry.name);
        // Other spellings the vocabulary accepts are appended after the table names and appear as
        // further lines of the same cell.
        for (const WriteCommandName& entry : WriteCommandSpellings()) names[entry.id].push_back(entry.name);
        // An id with spellings but no table entry starts its list with a spelling.
        return names;
    }

    // Finds the description of a command row by trying each of its names in order, numbered names
    // through their first member's key.
    const WriteText& WriteTextOf(const std::vector<std::string>& names) {
        // Each alias is tried, so a description may be keyed by a spelling as well as by the table
        // name.
        for (const std::string& name : names) {
            // textKey maps "SetMultiExposureGain4" to "SetMultiExposureGain1", so all five ids
            // find the single description.
            const auto found = writeTexts_.find(textKey(name, kNumberedWrites, std::size(kNumberedWrites)));
            // A name without a description is passed over; only a row where no name matches is an
            // error.
            if (found == writeTexts_.end()) continue;
            // Marks the description as used for the final check in Markdown; repeated calls for
            // the same row insert nothing new.
            usedWrites_.insert(found->first);
            // The first name that matches wins, and later aliases are not looked at.
            return *found->second;
        }
        // A command id with no description stops the build, naming its first alias.
        throw std::logic_error("The WriteData command " + names.front() + " has no description");
    }

    // Linear search of the parameter table; the first row whose write id matches is used.
    static const ParameterRow* RowOfWrite(WriteCommandId id) {
        // Every parameter row is compared, because the table is not indexed by write id.
        for (const ParameterRow& row : ParameterTable())
            if (row.writeId == id) return &row;
        // Commands that set no parameter, such as the file commands, have no row.
        return nullptr;
    }

    // Finds the processing setting that the user parameter \p key is mapped to, shown in the
    // "Processing setting" column.
    static std::string InternalKey(const std::string& key) {
        // Only a mapping of the "current" user setting with a non-empty internal key counts; the
        // first such mapping wins.
        for (const ParameterMapping& mapping : ParameterMappings())
            if (key == mapping.userPath && std::string(mapping.userSetting) == "current" && *mapping.internalKey)
                return mapping.internalKey;
        // Empty when no mapping applies; WriteCommands then prints "—".
        return {};
    }

    // Reads min, max and default of the row's parameter from the default settings; the pointer is
    // cast to the ISettings base that ParameterModel takes.
    ParameterInfo Record(const ParameterRow& row) const {
        // The settings object is shared and not changed by this read.
        return ParameterModel::ReadParameterInfo(row.key, std::static_pointer_cast<ISettings>(settings_));
    }

    // Text of a range cell, built from the same record that supplies the default.
    std::string Range(const ParameterRow& row) const {
        // Read once, so min and max come from the same lookup.
        const ParameterInfo record = Record(row);
        // Range and integer flag combine: min "1", max "5" on an integer row give "1 to 5, whole
        // numbers".
        return record.min + " to " + record.max + (row.integer ? ", whole numbers" : "");
    }

    // The names of each WriteData id, with the ids of a numbered command ("SetMultiExposureTime1" to "...5") as one.
    std::vector<std::pair<WriteCommandId, std::vector<std::string>>> WriteRows() const {
        // One entry per table row, in the id order of WriteNames.
        std::vector<std::pair<WriteCommandId, std::vector<std::string>>> rows;
        // Key of the previous id, so that only adjacent ids of a numbered command merge.
        std::string previous;
        // Walks the ids in ascending order; merging depends on the members being adjacent there.
        for (const auto& [id, aliases] : WriteNames()) {
            // The key of the id's first name; a numbered member yields the first member's name.
            const std::string key = textKey(aliases.front(), kNumberedWrites, std::size(kNumberedWrites));
            // An id merges into the previous row when its key matches the previous key and differs
            // from its own name. "SetMultiExposureTime1" maps to itself and starts a row;
            // "...Time2" to "...Time5" then join it.
            if (!rows.empty() && key == previous && key != aliases.front())
                rows.back().second.insert(rows.back().second.end(), aliases.begin(), aliases.end());
            else
                rows.emplace_back(id, aliases);
            // Updated for every id, merged or not, so a run of members keeps matching.
            previous = key;
        }
        // Each row keeps the id of its first member, which RowOfWrite and the stack-mode check
        // use.
        return rows;
    }

    // Writes the command table and then the parameters table. Each row is either a command with
    // its own value and answers, or a parameter command sharing the common answers.
    void WriteCommands() {
        // Heading plus the header of the three-column command table.
        out_ << "## WriteData commands\n\n| Command | Value | Answers |\n|---|---|---|\n";
        // Parameter commands are gathered here and written only after the command table, in the
        // second table.
        std::vector<std::pair<const ParameterRow*, std::vector<std::string>>> parameters;
        // WriteRows has already merged numbered commands, so each pair is one row of output.
        for (const auto& [id, aliases] : WriteRows()) {
            // The parameter row by the id of the row's first member; nullptr for commands that set
            // no parameter.
            const ParameterRow* row = RowOfWrite(id);
            // Called for every row, parameter or not, so each description is marked used.
            const WriteText& text = WriteTextOf(aliases);
            // A row whose write takes the common parameter path goes to the parameters table;
            // ranged commands have a row but not this flag.
            if (row && row->genericWrite) {
                // A parameter command's answers come from kParameterAnswers, so a description that
                // gives its own stops the build.
                if (text.answers) throw std::logic_error("The parameter command " + aliases.front() + " has answers");
                // Kept with its aliases so the second table can show them together.
                parameters.emplace_back(row, aliases);
                // Skips the command-table row for this id.
                continue;
            }
            // Every command outside the parameters table needs its own answers text.
            if (!text.answers) throw std::logic_error("The WriteData command " + aliases.front() + " has no answers");
            // Copied because range and mode texts may be appended.
            std::string value = text.value;
            // The description name decides, so all aliases of a ranged command get the range.
            if (std::find(std::begin(kRangedWrites), std::end(kRangedWrites), std::string(text.name)) !=
                std::end(kRangedWrites)) {
                // A ranged command must map to a parameter row, since that row supplies the
                // numbers.
                if (!row) throw std::logic_error("The WriteData command " + aliases.front() + " has no range");
                // Appends range and default from the default settings: min 1, max 5, default 3
                // give " Range: 1 to 5; default 3.".
                value += " Range: " + Range(*row) + "; default " + Record(*row).defaultValue + ".";
            }
            // Only the stack acquisition mode command lists its modes, read from the default
            // settings.
            if (id == write_id::StackAcquisitionMode) value += " " + StackModeChoices();
            // Aliases share one cell, one per line. Value and answers pass through cell, so a '|'
            // in them stays inside the cell.
            out_ << "| " << joined(aliases, "<br>") << " | " << cell(value) << " | " << cell(text.answers) << " |\n";
        }
        // Introduces the parameters table; the answers sentence is kParameterAnswers, the same
        // text DocumentedAnswers scans.
        out_ << "\n### Parameters\n\nEach sets one parameter of the user settings, which is applied at once: the "
                "value becomes its current value (the `Get...` query of its group) and reaches the camera or the "
                "processing. The value is a plain decimal number within the range (both ends included); a "
                "parameter of whole numbers takes \"7\" or \"7.0\", not \"7.5\". Answers: "
             << kParameterAnswers
             << " The ranges and defaults are those of the default settings; a sensor's own settings may give "
                "others (`Get...Min`, `Get...Max`).\n\n"
                "| Command | Sets | Processing setting | Range | Default |\n|---|---|---|---|---|\n";
        // Parameter commands appear in the id order of WriteRows.
        for (const auto& [row, aliases] : parameters) {
            // Read once here for the default; Range reads it again for min and max.
            const ParameterInfo record = Record(*row);
            // Shown as the processing setting, or "—" when no current-value mapping exists.
            const std::string internal = InternalKey(row->key);
            // WriteTextOf cannot fail here, since the first pass already found each of these
            // descriptions.
            out_ << "| " << joined(aliases, "<br>") << " | " << cell(WriteTextOf(aliases).value) << " | "
                 << (internal.empty() ? "—" : code(internal)) << " | " << cell(Range(*row)) << " | "
                 << cell(record.defaultValue) << " |\n";
        }
        // Blank line that ends the table.
        out_ << "\n";
    }

    // Lists the stack acquisition modes of the default settings, numbered from 1, for the mode
    // command's value cell.
    std::string StackModeChoices() const {
        // GetUserSetting and ParameterModel take the ISettings interface.
        const auto settings = std::static_pointer_cast<ISettings>(settings_);
        // The parameter's "max" user setting gives the number of modes; a text that is no number
        // makes std::stoi throw, which ends the build.
        const int count = std::stoi(settings->GetUserSetting(kStackAcquisitionModeKey, "max", false));
        // Starts the sentence; each mode adds one clause.
        std::string text = "Modes of the default settings:";
        // Modes run from 1 to count inclusive, matching the factory sections "mode1", "mode2" and
        // so on.
        for (int mode = 1; mode <= count; ++mode) {
            // Name, image count and maximum exposure come from the mode's factory section.
            const StackAcquisitionModeInfo info = ParameterModel::ReadStackAcquisitionModeInfo(
                "factory:stackacquisitionmode:mode" + std::to_string(mode), settings);
            // Modes after the first are separated by ";". Two modes give "... 1 \"A\" (4 images,
            // exposure up to 1000 µs); 2 ...".
            text += (mode > 1 ? ";" : "") + std::string(" ") + std::to_string(mode) + " \"" + info.name + "\" (" +
                    info.stackimages + " images, exposure up to " + info.maxexposuretime + " µs)";
        }
        // Closes the sentence with a period.
        return text + ".";
    }

    // Writes the fixed queries, then the camera and stack mode tables, then the parameter groups,
    // each from its own kind of read-table entry.
    void ReadQueries() {
        // Maps every readable name to its id, field queries included; it supplies the list lengths
        // and the mode and group queries.
        const std::map<std::string, ReadCommandId> all = DeviceInterface::InitReadCommands();
        // Ordered by id, so the ids of a numbered query lie next to each other for merging.
        std::map<ReadCommandId, std::vector<std::string>> fixed;
        // Several names may share one base id; each becomes a line of the group's cell.
        std::map<ReadCommandId, std::vector<std::string>> groups;  // by base id
        // Pointers to the mode entries in table order; their position gives the mode number in the
        // column heading.
        std::vector<const ReadCommandEntry*> cameraModes, stackModes;
        // Each entry is filed by its kind; the four cases are the kinds this switch handles.
        for (const ReadCommandEntry& entry : ReadCommandTable()) {
            // Every entry goes to exactly one of the four collections.
            switch (entry.kind) {
                // A fixed query, described by kReadTexts.
                case ReadEntryKind::Name: fixed[entry.id].push_back(entry.name); break;
                // The base name of a parameter's eight queries.
                case ReadEntryKind::ParameterGroup: groups[entry.id].push_back(entry.name); break;
                // One camera mode; its fields are found by name prefix and id window.
                case ReadEntryKind::CameraMode: cameraModes.push_back(&entry); break;
                // One stack acquisition mode, handled the same way.
                case ReadEntryKind::StackMode: stackModes.push_back(&entry); break;
            }
        }
        // A default answer code is stated once here, so rows only name the exceptions.
        out_ << "## ReadData queries\n\nEvery query answers 0 with its text unless its row says otherwise.\n\n"
                "| Query | Answer |\n|---|---|\n";
        // The ids of a numbered query ("GetMultiExposureGain1" to "...5") share one row.
        std::vector<std::pair<ReadCommandId, std::vector<std::string>>> rows;
        // Previous key, so that only adjacent ids merge, as in WriteRows.
        std::string previous;
        // Ascending id order from the map.
        for (const auto& [id, names] : fixed) {
            // Uses the first name of the id and the read prefixes.
            const std::string key = textKey(names.front(), kNumberedReads, std::size(kNumberedReads));
            // Same rule as for writes: a member whose key differs from its own name joins the row
            // before it.
            if (!rows.empty() && key == previous && key != names.front())
                rows.back().second.insert(rows.back().second.end(), names.begin(), names.end());
            else
                rows.emplace_back(id, names);
            // Tracked for every id so a run of members keeps merging.
            previous = key;
        }
        // One table row per merged query row.
        for (const auto& [id, names] : rows) {
            // Stays null when no name of the row has a description.
            const ReadText* text = nullptr;
            // Unlike WriteTextOf, the loop does not stop: every matching name is marked used and
            // the last match supplies the text.
            for (const std::string& name : names) {
                // Numbered names look up their first member's description.
                const auto found = readTexts_.find(textKey(name, kNumberedReads, std::size(kNumberedReads)));
                // Names without a description are skipped.
                if (found == readTexts_.end()) continue;
                // Overwritten by later matches.
                text = found->second;
                // Marks the description for Markdown's final check.
                usedReads_.insert(found->first);
            }
            // A fixed query without a description stops the build.
            if (!text) throw std::logic_error("The ReadData query " + names.front() + " has no description");
            // Copied so that a list length can be appended.
            std::string answer = text->answer;
            // The GetCommands answer gains the length of its own list, computed from the full name
            // map.
            if (id == read_id::GetCommands) answer += ListSize(ReadListLength(all));
            // The SetCommands answer gains the length of the WriteData name list.
            if (id == read_id::SetCommands) answer += ListSize(WriteListLength());
            // All names of the row share one cell.
            out_ << "| " << joined(names, "<br>") << " | " << cell(answer) << " |\n";
        }
        // Camera modes add nothing after the section name.
        ModeQueries("Camera modes", "camera mode", "factory:camera:mode", "", cameraModes, all);
        // Stack modes append a note on when the values are read and on modes beyond the sensor's
        // count.
        ModeQueries("Stack acquisition modes", "stack acquisition mode", "factory:stackacquisitionmode:mode",
                    ", as read when the connection was made or its settings were loaded; empty for a mode beyond "
                    "the sensor's number of modes (`GetStackAcquisitionModeMax`)",
                    stackModes, all);
        // Group rows come last, after both mode tables.
        ParameterGroups(groups, all);
    }

    // Length of the GetCommands answer: the two handle-free names and then every readable name,
    // each followed by a newline.
    static size_t ReadListLength(const std::map<std::string, ReadCommandId>& all) {
        // "GetVersion\n" and "ListDevices\n" together take 23 characters.
        size_t length = std::string("GetVersion\nListDevices\n").size();
        // One newline per name: names "GetA" and "GetB" bring 23 + 5 + 5 = 33.
        for (const auto& [name, id] : all) length += name.size() + 1;
        // A count of characters, not including the NUL.
        return length;
    }

    // Length of the SetCommands answer: every writable name plus its newline.
    static size_t WriteListLength() {
        // No fixed names lead this list, unlike the read list.
        size_t length = 0;
        // Counts every name InitWriteCommands returns, spellings included.
        for (const auto& [name, id] : DeviceInterface::InitWriteCommands()) length += name.size() + 1;
        // Without the NUL, as for the read list.
        return length;
    }

    // Turns a list length into the text appended to a query's answer.
    static std::string ListSize(size_t length) {
        // The buffer size is one byte more for the NUL that ReadData copies: 33 characters need 34
        // bytes.
        return " " + std::to_string(length) + " characters: the buffer needs " + std::to_string(length + 1) + " bytes.";
    }

    // The queries of each mode: the name followed by a field answers that field of the mode's factory settings.
    void ModeQueries(const char* title, const char* what, const char* section, const char* missing,
                     const std::vector<const ReadCommandEntry*>& modes,
                     const std::map<std::string, ReadCommandId>& all) {
        // States the rule that maps each field query to the lower-case factory setting under the
        // mode's section; \p missing is appended as given.
        out_ << "\n### " << title << "\n\nEach answers one field of " << what << " k: the factory setting of the "
             << "field's name in lower case under `" << section << "<k>`" << missing << ".\n\n| Field |";
        // One column per mode, numbered from 1 in table order.
        for (size_t k = 0; k < modes.size(); ++k) out_ << " Mode " << k + 1 << " |";
        // Separator row begins with the Field column.
        out_ << "\n|---|";
        // One separator cell per mode column.
        for (size_t k = 0; k < modes.size(); ++k) out_ << "---|";
        // Ends the separator row.
        out_ << "\n";
        // One list of field query names per mode, filled in id order.
        std::vector<std::vector<std::string>> columns;
        // Each mode's fields are collected separately.
        for (const ReadCommandEntry* mode : modes) {
            // Pairs id and name so that sorting puts the fields in id order.
            std::vector<std::pair<ReadCommandId, std::string>> fields;
            // A field must start with the mode's name and have an id from the mode's id up to 15
            // more. The id window keeps, for example, the fields of a mode 10 out of mode 1
            // although their names share its prefix.
            for (const auto& [name, id] : all)
                if (startsWith(name, mode->name) && id >= mode->id && id < mode->id + 16) fields.emplace_back(id, name);
            // Pairs sort by id first, so the column is in id order, not name order.
            std::sort(fields.begin(), fields.end());
            // Names only, in that order.
            std::vector<std::string> column;
            // The ids served only for sorting.
            for (const auto& field : fields) column.push_back(field.second);
            // Columns line up by position: the f-th field of every mode shares a row.
            columns.push_back(column);
        }
        // Rows follow the first mode's fields; with no modes at all the header is written and no
        // rows follow.
        for (size_t f = 0; !columns.empty() && f < columns.front().size(); ++f) {
            // The field label is the first mode's query name with the mode's name removed.
            out_ << "| " << columns.front()[f].substr(std::string(modes.front()->name).size()) << " |";
            // A mode with fewer fields leaves its later cells empty.
            for (const auto& column : columns) out_ << " " << (f < column.size() ? code(column[f]) : "") << " |";
            // Ends the row.
            out_ << "\n";
        }
    }

    // Lists each parameter group: its base names, the parameter key it reads and every query name
    // in its id block.
    void ParameterGroups(const std::map<ReadCommandId, std::vector<std::string>>& groups,
                         const std::map<std::string, ReadCommandId>& all) {
        // Explains the eight queries per parameter; the table lists the actual names found.
        out_ << "\n### Parameter groups\n\nEach parameter answers eight queries: `<group>` and `<group>Current` its "
                "current value, `<group>Min`, `<group>Max`, `<group>Default`, `<group>Command` (its WriteData "
                "command), `<group>DisplayName` and `<group>Help` (texts of the settings).\n\n"
                "| Group | Parameter | Queries |\n|---|---|---|\n";
        // Groups appear in ascending base-id order.
        for (const auto& [base, names] : groups) {
            // Stays null when no parameter row reads from this base; the key cell then shows "—".
            const ParameterRow* row = nullptr;
            // Scans the whole table, so the last row with this read base wins.
            for (const ParameterRow& candidate : ParameterTable())
                if (candidate.readBase == base) row = &candidate;
            // Filled in the name order of the map, without duplicates.
            std::vector<std::string> queries;
            // Takes every name whose id falls in the group's block of kParameterGroupIds ids and
            // that starts with one of the group's base names; a name matching two base names is
            // listed once.
            for (const auto& [name, id] : all)
                if (id >= base && id < base + kParameterGroupIds)
                    for (const std::string& group : names)
                        if (startsWith(name, group) && std::find(queries.begin(), queries.end(), name) == queries.end())
                            queries.push_back(name);
            // Names and queries are code-formatted; the key is shown as code.
            out_ << "| " << joined(names, "<br>") << " | " << (row ? code(row->key) : std::string("—")) << " | "
                 << joined(queries) << " |\n";
        }
    }

    // Default settings, built once per Writer and read by Record, StackModeChoices and the mode
    // info.
    std::shared_ptr<SensorSettingsImpl> settings_;
    // Descriptions by name, pointing into kWriteTexts.
    std::map<std::string, const WriteText*> writeTexts_;
    // Descriptions by name, pointing into kReadTexts.
    std::map<std::string, const ReadText*> readTexts_;
    // Names of descriptions claimed by a command; Markdown throws for any not in this set.
    std::set<std::string> usedWrites_;
    // The same for query descriptions.
    std::set<std::string> usedReads_;
    // The document being built; only Markdown returns its text.
    std::ostringstream out_;
};

}  // namespace

// A new Writer per call, because the used sets and the stream grow with each section and a second
// Markdown on the same Writer would repeat everything.
std::string CommandReferenceMarkdown() { return Writer().Markdown(); }

// Collects each documented non-zero code together with the name it is documented under; Markdown
// calls it first for its checks.
std::set<DocumentedAnswer> DocumentedAnswers() {
    // A set, so a command that names a code twice contributes one entry.
    std::set<DocumentedAnswer> answers;
    // Rows without answers are parameter commands and are covered by the "Parameters" entry;
    // borrowed answers resolve through WriteAnswerCodes.
    for (const WriteText& text : kWriteTexts)
        if (text.answers)
            for (const int code : WriteAnswerCodes(text))
                if (code != 0) answers.insert({text.name, code});
    // Query answers are scanned directly; CodesIn only returns negative codes, so no 0 is added.
    for (const ReadText& text : kReadTexts)
        for (const int code : CodesIn(text.answer, text.name)) answers.insert({text.name, code});
    // The shared parameter answers are filed once under "Parameters".
    for (const int code : CodesIn(kParameterAnswers, "the parameters")) answers.insert({"Parameters", code});
    // Each non-zero result of the table is filed under "Results", so every listed code appears at
    // least once.
    for (const ResultText& result : kResults)
        if (result.code != 0) answers.insert({"Results", result.code});
    // Any text naming an unknown code has already thrown inside CodesIn.
    return answers;
}

}  // namespace iqs::commandapi
