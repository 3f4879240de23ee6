// The dispatchers of WriteData and ReadData commands: id checks, then the handler registered for the id.
#include "commandapi/DeviceInterface.h"

#include "commandapi/CommandHandlers.h"
#include "commandapi/WriteCommandTable.h"
#include "corvane/CorvaneApi.h"

namespace iqs::commandapi {

int DeviceInterface::ExecuteWriteCommand(WriteCommandId id, const std::string& value) {
    if (id < kFirstWriteCommandId || id > kLastWriteCommandId) return CommandApiResult_UnknownCommand;
    const WriteHandler handler = CommandHandlers::Get().FindWrite(id);
    if (handler == nullptr) return CommandApiResult_UnknownCommand;
    const int result = handler(*this, id, value);
    // The user's exposure time, or a stack mode the user chose (whatever exposure it leaves), the defaults included,
    // is the one to keep: a later load no longer restores one a fit lowered.
    if ((id == write_id::ExposureTime || id == write_id::StackAcquisitionMode || id == write_id::SettingsDefault) &&
        result == CommandApiResult_Ok)
        Options().SetExposureLoweredByFit(std::nullopt);
    return result;
}

int DeviceInterface::ExecuteReadCommand(ReadCommandId id, std::string& answer) {
    if (static_cast<unsigned>(id) > static_cast<unsigned>(kLastReadCommandId)) return CommandApiResult_UnknownCommand;
    const ReadHandler handler = CommandHandlers::Get().FindRead(id);
    if (handler == nullptr) return CommandApiResult_UnknownCommand;
    return handler(*this, id, answer);
}

}  // namespace iqs::commandapi
