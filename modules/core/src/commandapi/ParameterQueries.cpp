// ReadData parameter queries (eight names per parameter group) and the two vocabulary lists.
#include "commandapi/DeviceInterface.h"

#include "commandapi/CommandHandlers.h"
#include "corvane/CorvaneApi.h"

namespace iqs::commandapi {
namespace {

/// ReadData id to the field of the parameter record it answers, for every parameter group of the table.
const std::map<ReadCommandId, ParameterField>& parameterFields() {
    static const std::map<ReadCommandId, ParameterField> fields = [] {
        std::map<ReadCommandId, ParameterField> result;
        for (const ReadCommandEntry& entry : ReadCommandTable())
            if (entry.kind == ReadEntryKind::ParameterGroup)
                for (int k = 0; k < kParameterGroupIds; ++k) result[entry.id + k] = static_cast<ParameterField>(k);
        return result;
    }();
    return fields;
}

const std::string& fieldOf(const ParameterInfo& record, ParameterField field) {
    switch (field) {
        case ParameterField::Command: return record.command;
        case ParameterField::DisplayName: return record.displayname;
        case ParameterField::Current: return record.current;
        case ParameterField::Min: return record.min;
        case ParameterField::Max: return record.max;
        case ParameterField::Default: return record.defaultValue;
        case ParameterField::Help: break;
    }
    return record.help;
}

int parameterQuery(DeviceInterface& connection, ReadCommandId id, std::string& answer) {
    const auto field = parameterFields().find(id);
    const std::optional<ParameterInfo> record = connection.Parameters().RecordForRead(id);
    if (field == parameterFields().end() || !record) return CommandApiResult_UnknownCommand;
    answer = fieldOf(*record, field->second);
    return CommandApiResult_Ok;
}

int getCommands(DeviceInterface& connection, ReadCommandId, std::string& answer) {
    answer += "GetVersion\nListDevices\n";
    for (const auto& [name, id] : connection.ReadCommands()) answer += name + "\n";
    return CommandApiResult_Ok;
}

int setCommands(DeviceInterface& connection, ReadCommandId, std::string& answer) {
    for (const auto& [name, id] : connection.WriteCommands()) answer += name + "\n";
    return CommandApiResult_Ok;
}

const bool registered = [] {
    for (const auto& [id, field] : parameterFields()) CommandHandlers::Get().AddRead(id, &parameterQuery);
    CommandHandlers::Get().AddRead(read_id::GetCommands, &getCommands);
    CommandHandlers::Get().AddRead(read_id::SetCommands, &setCommands);
    return true;
}();

}  // namespace
}  // namespace iqs::commandapi
