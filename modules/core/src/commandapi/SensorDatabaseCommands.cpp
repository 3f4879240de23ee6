// WriteData sensor-database commands: load (checked or not), download from the sensor, cancel, folder.
#include "commandapi/SensorDatabaseCommands.h"

#include <atomic>
#include <iostream>
#include <memory>
#include <string>

#include "commandapi/CommandHandlers.h"
#include "commandapi/DeviceInterface.h"
#include "corvane/CorvaneApi.h"
#include "corvane/IDevice.h"
#include "corvane/ISensorDB.h"
#include "corvane/ISettings.h"

namespace iqs::commandapi {
namespace {

std::atomic<uint16_t> downloadProgress{0};

std::shared_ptr<IDevice> requireDevice(const DeviceInterface& connection) {
    std::shared_ptr<IDevice> device = connection.Device();
    ValidateDevice(device);
    return device;
}

int loadSdb(DeviceInterface& connection, WriteCommandId, const std::string& value) {
    return connection.LoadSensorDatabase(value);
}

/// The check stays off for every later load through these settings.
int loadSdbExpert(DeviceInterface& connection, WriteCommandId, const std::string& value) {
    connection.Settings()->SensorDatabase()->setCheckCRC(false);
    return connection.LoadSensorDatabase(value);
}

int loadSdbFromSensor(DeviceInterface& connection, WriteCommandId, const std::string&) {
    const std::shared_ptr<IDevice> device = requireDevice(connection);
    device->SetProgressCallback(&OnDownloadProgress);
    device->DownloadSensorDatabase();
    return connection.LoadSensorDatabase(std::string());
}

int sdbPath(DeviceInterface& connection, WriteCommandId, const std::string& value) {
    connection.Settings()->SetSensorDatabasePath(value);
    return CommandApiResult_Ok;
}

int sdbDownloadCancel(DeviceInterface& connection, WriteCommandId, const std::string&) {
    requireDevice(connection)->CancelSensorDatabaseDonwload();
    return CommandApiResult_Ok;
}

const bool registered = [] {
    CommandHandlers& handlers = CommandHandlers::Get();
    const std::map<std::string, WriteCommandId> names = DeviceInterface::InitWriteCommands();
    handlers.AddWrite(names.at("SetLoadSdb"), &loadSdb);
    handlers.AddWrite(names.at("SetLoadSdbExpert"), &loadSdbExpert);
    handlers.AddWrite(names.at("SetLoadSdbFromSensor"), &loadSdbFromSensor);
    handlers.AddWrite(names.at("SetSdbPath"), &sdbPath);
    handlers.AddWrite(names.at("SetSdbDownloadCancel"), &sdbDownloadCancel);
    return true;
}();

}  // namespace

uint16_t SdbDownloadProgress() { return downloadProgress.load(); }

void OnDownloadProgress(unsigned short percent) {
    downloadProgress.store(percent);
    std::cout << '\r' << "Progress: " << percent << '%';
    if (percent == 100) std::cout << std::endl;
    else std::cout << std::flush;
}

}  // namespace iqs::commandapi
