// The functions the server library calls back, and the auto-exposure worker that an ExposureAuto write starts.
#pragma once

namespace pellwick {

class CMainClass;

bool WriteFeatureCallback(void* context, const char* featureName);
bool ReadFeatureCallback(void* context, const char* featureName);
void OnClientConnection(void* context, bool connected);
/// A client's write the library refused before the write handler. One locked by the acquisition a departed client
/// left waits for that acquisition's end and is checked again (0), or is answered busy past the stop's bound; any
/// other writes a "WARNING: " debug line saying why and keeps its status.
int OnWriteRefused(void* context, const char* featureName, int status);

/// Applies a client's write of \p featureName. False when the value is refused or the sensor refused the command
/// the write sends, so the client gets an error status instead of a success the sensor did not give.
bool OnFeatureWrite(CMainClass& main, const char* featureName);
/// Publishes the current value of \p featureName before the library answers a client's read. Always true.
bool OnFeatureRead(CMainClass& main, const char* featureName);

/// Runs the sensor's auto exposure; once it has ended (also refused or failed) ExposureAuto reads Off, then
/// "ExposureAutoEnd" is sent.
void RunAutoExposure(CMainClass& main);

}  // namespace pellwick
