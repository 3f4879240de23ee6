// The status word of a connection, its status thread, and acquisition start and stop.
#include "commandapi/DeviceInterface.h"

#include "commandapi/SensorStatus.h"
#include "core/ExceptionImpl.h"
#include "core/Logger.h"
#include "corvane/CorvaneApi.h"
#include "corvane/IContinuousFrameGrabber.h"
#include "corvane/IDevice.h"
#include "corvane/IImageStackGrabber.h"
#include "devices/DeviceImpl.h"

namespace iqs::commandapi {

// Offline, the word is answered for any handle and read without the status mutex. Online, a
// foreign handle gets -2 and nothing is written to status.
int DeviceInterface::GetSensorStatus(void* handle, int* status) {
    if (offline_.load()) {
        *status = statusWord_.load();
        return CommandApiResult_Ok;
    }
    if (!IsOwnHandle(handle)) return CommandApiResult_WrongHandle;
    *status = StatusWord();
    return CommandApiResult_Ok;
}

void DeviceInterface::requireGrabbers() const {
    // Configure may have failed to make the grabbers, so start and stop call this first, and a
    // missing grabber becomes an exception.
    if (!continuousGrabber_ || !stackGrabber_) throw ExceptionImpl(std::string("The connection has no frame grabbers"));
}

int DeviceInterface::StatusWord() const {
    // The word is atomic, but reading it under statusMutex_ orders the read against SetStatusBits
    // and ClearStatusBits, which take the same mutex.
    std::lock_guard lock(statusMutex_);
    return statusWord_.load();
}

void DeviceInterface::SetStatusBits(int bits) {
    std::lock_guard lock(statusMutex_);
    statusWord_.fetch_or(bits);
}

void DeviceInterface::ClearStatusBits(int bits) {
    std::lock_guard lock(statusMutex_);
    statusWord_.fetch_and(~bits);
}

int DeviceInterface::StartAcquisition() {
    // The overheat test comes first, so an overheated sensor answers -5 even while an acquisition
    // runs or the device is lent.
    if ((StatusWord() & Overheated) != 0) return CommandApiResult_Overheated;
    {
        // Testing deviceLent_ and setting the run flag under lendMutex_ pairs with LendDevice's
        // test of the flag under the same lock, so a start and a lend never both succeed.
        std::lock_guard lend(lendMutex_);
        // The image-stack dump drives the device: a start now would take its frames and be stopped by it.
        if (deviceLent_) return CommandApiResult_AcquisitionRunning;
        // exchange sets the flag and tells whether it was already set, so of two concurrent starts
        // only one gets past.
        if (acquisitionRunning_.exchange(true)) return CommandApiResult_AcquisitionRunning;
    }
    SetStatusBits(SensorStatus::AcquisitionRunning);
    const int mode = cameraMode_.load();
    // Mode 0 uses the continuous grabber and any other mode the stack grabber; the mode is
    // recorded so StopAcquisition stops the grabber this start used.
    startedCameraMode_.store(mode);
    try {
        requireGrabbers();
        if (mode != 0) {
            stackGrabber_->Start();
        } else if (!continuousGrabber_->Grabbing()) {
            continuousGrabber_->Start();
        }
    } catch (...) {
        // A start that failed leaves nothing running, so that the next start is tried again.
        ClearStatusBits(SensorStatus::AcquisitionRunning);
        acquisitionRunning_.store(false);
        throw;
    }
    return CommandApiResult_Ok;
}

int DeviceInterface::StopAcquisition() {
    // exchange clears the flag and tells whether it was set, so a second stop answers -31. The
    // flag and bits are already cleared if requireGrabbers then throws.
    if (!acquisitionRunning_.exchange(false)) return CommandApiResult_AcquisitionNotRunning;
    ClearStatusBits(SensorStatus::AcquisitionRunning | SensorStatus::TriggerInProgress);
    requireGrabbers();
    // The grabber that the start started stops, whatever the camera mode became meanwhile; the stack queue is
    // emptied in either case, also of stacks queued after a switch to 3D.
    if (startedCameraMode_.load() == 0) {
        continuousGrabber_->Stop();
        frameGetter_->Clear();
    } else {
        stackGrabber_->Stop();
    }
    ClearStacks();
    return CommandApiResult_Ok;
}

bool DeviceInterface::LendDevice() {
    std::lock_guard lend(lendMutex_);
    // While lent, starts answer -30; a lend is refused while a start holds the run flag.
    if (acquisitionRunning_.load()) return false;
    deviceLent_ = true;
    return true;
}

void DeviceInterface::ReturnDevice() {
    std::lock_guard lend(lendMutex_);
    deviceLent_ = false;
}

bool DeviceInterface::DeviceLent() const {
    std::lock_guard lend(lendMutex_);
    return deviceLent_;
}

void DeviceInterface::StartStatusThread() {
    // Assigning a new jthread over a joinable one requests the old thread's stop and joins it
    // first.
    statusThread_ = std::jthread([this](std::stop_token stop) { StatusThread(std::move(stop)); });
}

void DeviceInterface::StopStatusThread() {
    // Returns at once when no thread runs, as after an offline connect.
    if (!statusThread_.joinable()) return;
    statusThread_.request_stop();
    statusThread_.join();
}

void DeviceInterface::StatusThread(std::stop_token stop) {
    try {
        while (!stop.stop_requested()) {
            const std::shared_ptr<IDevice> device = Device();
            // The loop ends once the device is forgotten or reports disconnected, the Connected
            // bit cleared first in the latter case.
            if (!device) break;
            const bool connected = device->Connected();
            if (connected)
                SetStatusBits(Connected);
            else
                ClearStatusBits(Connected);
            if (!connected) break;
            // Only a DeviceImpl reports overheating; any other device has Overheated cleared.
            const auto implementation = std::dynamic_pointer_cast<DeviceImpl>(device);
            if (implementation && implementation->GetOverheatedStatus())
                SetStatusBits(Overheated);
            else
                ClearStatusBits(Overheated);
            std::unique_lock lock(statusWaitMutex_);
            // The predicate is never true, so the wait ends only after kStatusPeriod or at a stop
            // request, which wakes it at once.
            statusWait_.wait_for(lock, stop, kStatusPeriod, [] { return false; });
        }
    } catch (const std::exception& error) {
        errorHandler(error);
    } catch (...) {
    }
    // The final word is logged under statusMutex_, taking the logger's mutex inside it as the lock
    // order allows.
    std::lock_guard lock(statusMutex_);
    Logger::Get().Log(LOG_DEBUG, "status from thread %d", statusWord_.load());
}

}  // namespace iqs::commandapi
