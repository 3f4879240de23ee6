// The functions the server library calls back, and the auto-exposure worker that an ExposureAuto write starts.
#include "Callbacks.h"

#include <thread>

#include "corvane/CorvaneApi.h"

#include "CMainClass.h"

namespace pellwick {

bool WriteFeatureCallback(void* context, const char* featureName) {
    return OnFeatureWrite(*static_cast<CMainClass*>(context), featureName ? featureName : "");
}

bool ReadFeatureCallback(void* context, const char* featureName) {
    return OnFeatureRead(*static_cast<CMainClass*>(context), featureName ? featureName : "");
}

void OnClientConnection(void* context, bool connected) {
    auto& m = *static_cast<CMainClass*>(context);
    if (connected) {
        m.Say("\nClient is connected\n");
        return;
    }
    m.Say("\nClient is disconnected\n");
    // The running acquisition ends in the background: the library serves every client meanwhile, and
    // TLParamsLocked reads 1 until it has ended. The next client's writes and start wait for that end (with pending
    // acknowledgements, at most the stop's bound) and then take effect.
    m.NoteDeparture();
    m.parametersLockedByClient = false;
    m.PublishParameterLock(/*stopped=*/std::nullopt, /*stopRequested=*/true);
    // Wakes an acquisition that waits for a software trigger, so it stops too.
    m.SoftwareTriggerEvent.Set();
}

void CMainClass::NoteDeparture() {
    std::lock_guard lock(lockMutex);
    if (!acquisitionStopped.load()) departedAcquisitionPending = true;
}

CMainClass::DepartureWait CMainClass::WaitForDepartedAcquisition() {
    std::unique_lock lock(lockMutex);
    if (!departedAcquisitionPending) return DepartureWait::None;
    acquisitionChanged.wait_for(lock, environment.acquisitionStopWait, [this] {
        return acquisitionStopped.load() || threadsStop.load() || acquisitionWaitsEnded;
    });
    if (!acquisitionStopped.load()) return DepartureWait::StillEnding;
    departedAcquisitionPending = false;
    return DepartureWait::Ended;
}

int OnWriteRefused(void* context, const char* featureName, int status) {
    auto& m = *static_cast<CMainClass*>(context);
    const std::string name = featureName ? featureName : "";
    if (status == GEV_STATUS_ACCESS_DENIED) {
        // Locked by the acquisition a departed client left: the write waits for its end and is checked again.
        switch (m.WaitForDepartedAcquisition()) {
            case CMainClass::DepartureWait::Ended: return 0;
            case CMainClass::DepartureWait::StillEnding:
                m.Debug("WARNING: " + name + " refused: the acquisition a departed client left is still ending\n");
                return GEV_STATUS_BUSY;
            case CMainClass::DepartureWait::None: break;
        }
    }
    std::string why;
    switch (status) {
        case GEV_STATUS_ACCESS_DENIED:
            // What holds TLParamsLocked at 1: an acquisition that has not ended, else the client's own lock.
            why = !m.acquisitionStopped ? "an acquisition is running"
                  : m.parametersLockedByClient ? "TLParamsLocked is set"
                                               : "the feature is locked";
            break;
        case GEV_STATUS_INVALID_PARAMETER: why = "the value is outside the feature's range, steps or entries"; break;
        case GEV_STATUS_WRITE_PROTECT: why = "the feature is read-only"; break;
        default: why = "status " + std::to_string(status); break;
    }
    m.Debug("WARNING: " + name + " refused: " + why + "\n");
    return status;
}

void RunAutoExposure(CMainClass& m) {
    // Stale also after a refused or cut run, which may have set exposure and gain before it failed: the reads the
    // end event prompts fetch the values the sensor has now.
    m.SendCommand("SetAutoExposure", /*staleWhenRefused=*/true);
    // Exposure and gain are set (a refused run set none, a cut one some): Off from now, before the end event goes
    // out, so a client that waits for Off or for the event reads them next.
    m.autoExposureRunning = false;
    std::this_thread::sleep_for(m.environment.workerSettle);
    m.camera->sendEvent(kEventExposureAutoEnd, 0xFFFF, 1);
}

}  // namespace pellwick
