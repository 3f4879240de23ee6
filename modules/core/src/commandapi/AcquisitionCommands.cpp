// WriteData commands of the measurement road: acquisition start and stop, software trigger, camera mode and stack
// acquisition mode with the projector-exposure task.
#include <optional>
#include <string>

#include "commandapi/CommandHandlers.h"
#include "commandapi/DeviceInterface.h"
#include "commandapi/MultiExposureCommands.h"
#include "commandapi/SensorStatus.h"
#include "commandapi/StackModeFit.h"
#include "core/ExceptionImpl.h"
#include "corvane/CorvaneApi.h"
#include "corvane/IDevice.h"
#include "corvane/IImageStack.h"
#include "corvane/IImageStackGrabber.h"
#include "corvane/ISettings.h"
#include "settings/NumberText.h"

namespace iqs::commandapi {
namespace {

/// Clears status bits when it leaves scope, on every path.
class StatusBitsScope {
public:
    StatusBitsScope(DeviceInterface& connection, int bits) : connection_(connection), bits_(bits) {
        connection_.SetStatusBits(bits_);
    }
    ~StatusBitsScope() { connection_.ClearStatusBits(bits_); }
    StatusBitsScope(const StatusBitsScope&) = delete;
    StatusBitsScope& operator=(const StatusBitsScope&) = delete;

private:
    DeviceInterface& connection_;
    int bits_;
};

/// A reserved place of the stack queue, given back unless a stack fills it.
class StackReservation {
public:
    explicit StackReservation(DeviceInterface& connection) : connection_(connection) {}
    ~StackReservation() {
        if (!committed_) connection_.CommitStack(nullptr);
    }
    StackReservation(const StackReservation&) = delete;
    StackReservation& operator=(const StackReservation&) = delete;
    void Commit(std::shared_ptr<IImageStack> stack) {
        committed_ = true;
        connection_.CommitStack(std::move(stack));
    }

private:
    DeviceInterface& connection_;
    bool committed_ = false;
};

bool multiExposureEnabled(const DeviceInterface& connection) {
    return TextToBool(connection.Settings()->Get("CameraSettings:MultiExposureEnabled"));
}

int triggerSoftware(DeviceInterface& connection, WriteCommandId, const std::string&) {
    const bool multiExposure = multiExposureEnabled(connection);
    StatusBitsScope trigger(connection, TriggerInProgress);
    if ((connection.StatusWord() & Overheated) != 0) return CommandApiResult_Overheated;
    if (multiExposure) {
        // Offline there is nothing to grab; online one stack per exposure goes into the multi-exposure stack.
        if (connection.Offline()) return CommandApiResult_Ok;
        return TriggerMultiExposure(connection) == CommandApiResult_Ok ? CommandApiResult_Ok
                                                                       : CommandApiResult_NoImageStack;
    }
    // The place is taken before the grab: of two triggers racing for the last one, the refused one grabs nothing.
    if (!connection.ReserveStack()) return CommandApiResult_StackQueueFull;
    StackReservation reservation(connection);
    const std::shared_ptr<IImageStackGrabber> grabber = connection.StackGrabber();
    if (!grabber) return CommandApiResult_NoImageStack;
    std::shared_ptr<IImageStack> stack = grabber->Grab(false);
    if (!stack) return CommandApiResult_NoImageStack;
    reservation.Commit(std::move(stack));
    return CommandApiResult_Ok;
}

int acquisitionStart(DeviceInterface& connection, WriteCommandId, const std::string& value) {
    return value == "1" ? connection.StartAcquisition() : connection.StopAcquisition();
}

int acquisitionStop(DeviceInterface& connection, WriteCommandId, const std::string&) {
    return connection.StopAcquisition();
}

int cameraMode(DeviceInterface& connection, WriteCommandId id, const std::string& value) {
    const std::optional<int> index = connection.Parameters().IndexForWrite(id);
    if (!index) return CommandApiResult_UnknownCommand;
    if (!connection.CheckParameterValue(*index, value)) return CommandApiResult_InvalidValue;
    // Only the two mode texts are taken; any other number in range ("1.0", "0.5") changes nothing.
    if (value != "0" && value != "1") return CommandApiResult_UnknownCommand;
    connection.SetCameraMode(value == "0" ? 0 : 1);
    connection.Parameters().SetCurrent(*index, value);
    // The user settings tell the mode as well, so that a saved settings file carries the one the connection is in.
    if (const std::optional<ParameterInfo> record = connection.Parameters().Record(*index))
        connection.Settings()->SetUserSetting(record->key, "current", value, false);
    return CommandApiResult_Ok;
}

int stackAcquisitionMode(DeviceInterface& connection, WriteCommandId id, const std::string& text) {
    ParameterModel& parameters = connection.Parameters();
    const std::optional<int> index = parameters.IndexForWrite(id);
    const std::optional<int> exposureIndex = parameters.IndexForWrite(write_id::ExposureTime);
    if (!index || !exposureIndex) return CommandApiResult_UnknownCommand;
    // The mode number names a settings section: a whole number only ("1." names mode 1, "1.5" none), written without
    // leading zeros ("01" names none).
    const std::optional<std::string> checked = connection.CheckedParameterValue(*index, text);
    if (!checked || text.compare(0, text.find('.'), *checked) != 0) return CommandApiResult_InvalidValue;
    const std::string& value = *checked;
    if (connection.AcquisitionRunning() && connection.CameraMode() == 1) return CommandApiResult_AcquisitionRunning;
    // Queued stacks of the mode left would each be refused their cloud.
    if (const int refused = StackModeChangeAllowed(connection, TextToInt(value), "SetStackAcquisitionMode");
        refused != CommandApiResult_Ok)
        return refused;

    EnterStackMode(connection, value, "SetStackAcquisitionMode");
    return CommandApiResult_Ok;
}

const WriteHandlerRegistration triggerRegistration({write_id::TriggerSoftware}, &triggerSoftware);
const WriteHandlerRegistration startRegistration({write_id::AcquisitionStart}, &acquisitionStart);
const WriteHandlerRegistration stopRegistration({write_id::AcquisitionStop}, &acquisitionStop);
const WriteHandlerRegistration cameraModeRegistration({write_id::CameraMode}, &cameraMode);
const WriteHandlerRegistration stackModeRegistration({write_id::StackAcquisitionMode}, &stackAcquisitionMode);

}  // namespace

void DeviceInterface::StartProjectorExposureTask(const std::string& maxExposure) {
    std::lock_guard lock(projectorTaskMutex_);
    if (projectorExposureTask_.valid()) projectorExposureTask_.wait();
    projectorExposureTask_ = std::async(std::launch::async, [this, maxExposure] { ProjectorExposureTask(maxExposure); });
}

void DeviceInterface::WaitProjectorExposureTask() {
    std::lock_guard lock(projectorTaskMutex_);
    if (projectorExposureTask_.valid()) projectorExposureTask_.wait();
}

void DeviceInterface::ProjectorExposureTask(const std::string& maxExposure) {
    StatusBitsScope updating(*this, ProjectorExposureUpdating);
    const std::shared_ptr<IDevice> device = Device();
    if (!device) throw ExceptionImpl(std::string("The connection has no device"));
    device->SetDLPCExposureTime(maxExposure);
}

}  // namespace iqs::commandapi
