// The acquisition thread that streams parts to the clients, and the thread that watches the sensor's status word.
#pragma once

namespace pellwick {

class CMainClass;

/// Waits for AcquisitionStart, then fetches one camera image or point cloud per frame and sends it as a block of
/// the enabled parts with the enabled chunks, until a stop request or shutdown. Catches everything it throws.
void AcquisitionThread(CMainClass& main);
/// Polls the sensor status every status period: ends the console wait when the sensor is lost and sends
/// "DLPReady" when a projector update has finished. Catches everything it throws.
void SensorStatusThread(CMainClass& main);

}  // namespace pellwick
