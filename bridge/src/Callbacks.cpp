// The functions the server library calls back, and the two short-lived workers that feature writes start.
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
    // The running acquisition ends in the background: the library serves every client meanwhile, and the next
    // client finds the parameters unlocked (TLParamsLocked 0) once it has ended; its AcquisitionStart is answered
    // busy until then.
    m.parametersLockedByClient = false;
    m.PublishParameterLock(/*stopped=*/std::nullopt, /*stopRequested=*/true);
    // Wakes an acquisition that waits for a software trigger, so it stops too.
    m.SoftwareTriggerEvent.Set();
}

void OnWriteRefused(void* context, const char* featureName, int status) {
    auto& m = *static_cast<CMainClass*>(context);
    const std::string name = featureName ? featureName : "";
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
}

void RunAutoExposure(CMainClass& m) {
    if (const int code = Corvane_WriteData(m.sensorHandle, "SetAutoExposure"); code != 0) {
        m.Debug("WARNING: Failed WriteData [SetAutoExposure]. Error code " + std::to_string(code) + "\n");
    }
    std::this_thread::sleep_for(m.environment.workerSettle);
    m.camera->sendEvent(kEventExposureAutoEnd, 0xFFFF, 1);
}

void SendAsciiCommand(CMainClass& m, std::string text) {
    if (const int code = Corvane_WriteData(m.sensorHandle, text.c_str()); code != 0) {
        m.Debug("WARNING: Failed WriteData [" + text + "]. Error code " + std::to_string(code) + "\n");
    }
    std::this_thread::sleep_for(m.environment.workerSettle);
}

}  // namespace pellwick
