// An in-process CGevCamera for tests: records every call as a text line and lets a test play the client.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gige/GigeServerInterface.h"

/// One part as it was sent, with a copy of its bytes.
struct RecordedPart {
    PartRecord part;
    std::vector<std::uint8_t> data;
};

/// One chunk as it was sent.
struct RecordedChunk {
    std::uint32_t id = 0;
    std::vector<std::uint8_t> data;
};

/// One block as sendBlock passed it on.
struct RecordedBlock {
    std::uint64_t blockId = 0;
    std::vector<RecordedPart> parts;
    std::vector<RecordedChunk> chunks;
};

/// One event as sendEvent passed it on.
struct RecordedEvent {
    std::uint16_t id = 0;
    std::uint16_t streamChannel = 0;
};

/// \brief CGevCamera that keeps the described model in memory, logs each call and plays a GigE Vision client.
/// Log lines look like `addFeature(1, "TLParamsLocked", "TLParamsLockedCategory", 3, 0, true)`; getters append
/// ` -> value`. The client calls run the callbacks on the calling thread and are logged with a "client " prefix.
/// Thread safety: any thread; callbacks run without a lock held.
class RecordingCamera : public CGevCamera {
public:
    /// Every call so far, one line each, in call order.
    virtual std::vector<std::string> log() const = 0;
    virtual void clearLog() = 0;

    /// A client writes the feature (the value is stored, then the write callback runs); false when the feature is
    /// unknown, read-only or of another type, or when no client holds control.
    virtual bool clientWriteInt(const std::string& name, std::int64_t value) = 0;
    virtual bool clientWriteFloat(const std::string& name, float value) = 0;
    virtual bool clientWriteString(const std::string& name, const std::string& value) = 0;
    /// Writes an enumeration by entry name.
    virtual bool clientWriteEnum(const std::string& name, const std::string& entry) = 0;
    /// Executes a command feature.
    virtual bool clientExecute(const std::string& name) = 0;
    /// The GigE Vision status the network server would have answered the last client write (or execute) with: 0
    /// when it was taken, else a GevStatus (GEV_STATUS_ACCESS_DENIED also without control, 0x8003 for an unknown
    /// feature). A write the model refuses is told to the write-refused callback, as the network server does.
    virtual int lastWriteStatus() const = 0;
    /// A client reads the feature (the read callback runs, then the stored value is answered).
    virtual bool clientReadInt(const std::string& name, std::int64_t& value) = 0;
    virtual bool clientReadFloat(const std::string& name, float& value) = 0;
    virtual bool clientReadString(const std::string& name, std::string& value) = 0;
    /// Takes control (connection callback true) or gives it up (false); a repeated call changes nothing.
    virtual void clientConnect() = 0;
    virtual void clientDisconnect() = 0;
    virtual bool clientConnected() const = 0;

    /// Blocks passed to sendBlock, oldest first.
    virtual std::vector<RecordedBlock> sentBlocks() const = 0;
    virtual std::vector<RecordedEvent> sentEvents() const = 0;
    /// Runs \p hook on the thread that sends each event, once it is recorded and before sendEvent returns: what a
    /// client the event wakes reads then. Null removes it.
    virtual void setEventHook(std::function<void(const RecordedEvent&)> hook) = 0;
    /// The announced parts, by part id.
    virtual std::vector<PartRecord> announcedParts() const = 0;
    /// The PayloadSize a client would read.
    virtual std::uint64_t payloadSize() const = 0;
    /// The GenICam XML the network server would serve for the model described so far.
    virtual std::string genicamXml() const = 0;
};

/// The in-process recording camera. Its interface list is {"127.0.0.1"}; goOnline only records.
std::unique_ptr<RecordingCamera> createRecordingCamera();
