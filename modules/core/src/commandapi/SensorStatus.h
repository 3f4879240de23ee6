// The bits of a connection's status word.
#pragma once

namespace iqs::commandapi {

/// Bits of DeviceInterface's status word; bits above 0x40 are never set.
enum SensorStatus : int {
    Connected = 0x01,
    SensorDatabaseLoaded = 0x02,
    AcquisitionRunning = 0x04,
    Overheated = 0x08,
    TriggerInProgress = 0x10,
    OfflineMode = 0x20,
    ProjectorExposureUpdating = 0x40,
};

}  // namespace iqs::commandapi
