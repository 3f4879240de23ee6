// The part of a camera shared by the recording and the network server: the model, the values, the callbacks,
// the identity and the collection of a block's parts and chunks.
#pragma once

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CallLog.h"
#include "FeatureModel.h"
#include "WriteStatus.h"
#include "gige/GigeServerInterface.h"

namespace gige {

/// One part's data, held until the block is sent.
struct PendingPart {
    PartRecord part;
    std::uint32_t pixelFormat = 0;
    std::shared_ptr<const void> data;
    std::uint64_t size = 0;
};

/// What sendBlock passes on: the parts in the order they were added and the chunk bytes ([data][id][length] each,
/// big-endian), empty without chunks.
struct PendingBlock {
    std::vector<PendingPart> parts;
    std::vector<std::uint8_t> chunkData;
};

/// Largest chunk the library carries.
constexpr std::uint32_t kMaxChunkLength = 0x10000;

/// \brief Implements the model, value, identity and block-collection operations of CGevCamera for Interface (a
/// CGevCamera or a subclass of it); the network and event operations are left to the concrete camera.
/// Thread safety: any thread. Lock order: blockMutex_, then the model's mutex; callbackMutex_ alone, never held
/// while a callback runs.
template <typename Interface>
class ModelCamera : public Interface {
public:
    explicit ModelCamera(bool logCalls) : log_(logCalls) {}

    void setOptionD(bool on) override { log_.add(formatCall("setOptionD", on)); }
    void setOptionA(bool on) override { log_.add(formatCall("setOptionA", on)); }
    void setOptionF(bool on, int value) override { log_.add(formatCall("setOptionF", on, value)); }
    void setOptionE(int first, int second) override { log_.add(formatCall("setOptionE", first, second)); }
    void setReadCallback(void* context, GevFeatureCallback callback) override {
        log_.add(formatCall("setReadCallback", context != nullptr, callback != nullptr));
        std::lock_guard lock(callbackMutex_);
        readContext_ = context;
        readCallback_ = callback;
    }
    void setWriteCallback(void* context, GevFeatureCallback callback) override {
        log_.add(formatCall("setWriteCallback", context != nullptr, callback != nullptr));
        std::lock_guard lock(callbackMutex_);
        writeContext_ = context;
        writeCallback_ = callback;
    }
    void setConnectionCallback(void* context, GevConnectionCallback callback) override {
        log_.add(formatCall("setConnectionCallback", context != nullptr, callback != nullptr));
        std::lock_guard lock(callbackMutex_);
        connectionContext_ = context;
        connectionCallback_ = callback;
    }
    void setWriteRefusedCallback(void* context, GevWriteRefusedCallback callback) override {
        log_.add(formatCall("setWriteRefusedCallback", context != nullptr, callback != nullptr));
        std::lock_guard lock(callbackMutex_);
        refusedContext_ = context;
        refusedCallback_ = callback;
    }
    void setWriteStatus(int status) override {
        log_.add(formatCall("setWriteStatus", status));
        WriteStatus::set(status);
    }
    void setOptionB(bool on) override { log_.add(formatCall("setOptionB", on)); }
    void setOptionC(bool on, int value) override { log_.add(formatCall("setOptionC", on, value)); }

    bool addCategory(const std::string& name, const std::string& parent) override {
        log_.add(formatCall("addCategory", name, parent));
        return model_.addCategory(name, parent, CategoryKind::Plain);
    }
    bool addFeature(int type, const std::string& name, const std::string& category, int access, int reserved,
                    bool visible) override {
        log_.add(formatCall("addFeature", type, name, category, access, reserved, visible));
        return model_.addFeature(type, name, category, access, visible);
    }
    bool addNode(const std::string& nodeType, const std::string& name, const std::string& category,
                 int reserved) override {
        log_.add(formatCall("addNode", nodeType, name, category, reserved));
        return model_.addNode(nodeType, name, category);
    }
    bool addElement(const std::string& node, const std::string& element, const std::string& value,
                    bool flag) override {
        log_.add(formatCall("addElement", node, element, value, flag));
        return model_.addElement(node, element, value, flag);
    }
    bool addElementWithAttribute(const std::string& node, const std::string& element, const std::string& value,
                                 const std::string& attribute, const std::string& attributeValue) override {
        log_.add(formatCall("addElementWithAttribute", node, element, value, attribute, attributeValue));
        return model_.addElementWithAttribute(node, element, value, attribute, attributeValue);
    }
    bool addEnumEntry(const std::string& feature, const std::string& entry, std::int64_t value) override {
        log_.add(formatCall("addEnumEntry", feature, entry, value));
        return model_.addEnumEntry(feature, entry, value);
    }
    bool addEnumEntryElement(const std::string& feature, const std::string& entry, const std::string& element,
                             const std::string& value, bool flag) override {
        log_.add(formatCall("addEnumEntryElement", feature, entry, element, value, flag));
        return model_.addEnumEntryElement(feature, entry, element, value, flag);
    }
    bool removeElement(const std::string& node, const std::string& element, int reserved) override {
        log_.add(formatCall("removeElement", node, element, reserved));
        return model_.removeElement(node, element);
    }
    bool setFloatRange(const std::string& name, float min, float max, float increment) override {
        log_.add(formatCall("setFloatRange", name, min, max, increment));
        return model_.setFloatRange(name, min, max, increment);
    }
    bool setIntRange(const std::string& name, std::int64_t min, std::int64_t max, std::int64_t increment) override {
        log_.add(formatCall("setIntRange", name, min, max, increment));
        return model_.setIntRange(name, min, max, increment);
    }
    bool setDescription(const std::string& name, const std::string& description) override {
        log_.add(formatCall("setDescription", name, description));
        return model_.setDescription(name, description);
    }
    bool setFeatureFlag(const std::string& name, bool on) override {
        log_.add(formatCall("setFeatureFlag", name, on));
        return model_.setFeatureFlag(name, on);
    }
    bool addPixelFormat(const std::string& name) override {
        log_.add(formatCall("addPixelFormat", name));
        return model_.addPixelFormat(name);
    }
    bool setImageSize(std::int64_t width, std::int64_t height, int reserved) override {
        log_.add(formatCall("setImageSize", width, height, reserved));
        return model_.setInt("Width", width) && model_.setInt("Height", height);
    }
    bool setImageOffset(std::int64_t x, std::int64_t y, int reserved) override {
        log_.add(formatCall("setImageOffset", x, y, reserved));
        return model_.setInt("OffsetX", x) && model_.setInt("OffsetY", y);
    }
    bool setPixelFormat(const std::string& name, int reserved1, int reserved2, int reserved3) override {
        log_.add(formatCall("setPixelFormat", name, reserved1, reserved2, reserved3));
        return model_.setPixelFormat(name);
    }
    bool setChunkPayload(std::uint32_t size, std::uint32_t count, int reserved) override {
        log_.add(formatCall("setChunkPayload", size, count, reserved));
        model_.setChunkPayload(size, count);
        return true;
    }

    bool setIntValue(const std::string& name, std::int64_t value) override {
        log_.add(formatCall("setIntValue", name, value));
        return model_.setInt(name, value);
    }
    bool setFloatValue(const std::string& name, float value) override {
        log_.add(formatCall("setFloatValue", name, value));
        return model_.setFloat(name, value);
    }
    bool setStringValue(const std::string& name, const std::string& value) override {
        log_.add(formatCall("setStringValue", name, value));
        return model_.setString(name, value);
    }
    bool setEnumValueByName(const std::string& feature, const std::string& entry) override {
        log_.add(formatCall("setEnumValueByName", feature, entry));
        return model_.setEnumByName(feature, entry);
    }
    bool getIntValue(const std::string& name, std::int64_t& value) override {
        const bool ok = model_.getInt(name, value);
        log_.add(formatCall("getIntValue", name) + " -> " + (ok ? std::to_string(value) : "false"));
        return ok;
    }
    bool getFloatValue(const std::string& name, float& value) override {
        const bool ok = model_.getFloat(name, value);
        log_.add(formatCall("getFloatValue", name) + " -> " + (ok ? formatArgument(value) : "false"));
        return ok;
    }
    bool getStringValue(const std::string& name, char* buffer, std::size_t size) override {
        std::string value;
        const bool ok = model_.getString(name, value);
        if (buffer != nullptr && size > 0) {
            const std::size_t n = ok ? std::min(value.size(), size - 1) : 0;
            std::memcpy(buffer, value.data(), n);
            buffer[n] = '\0';
        }
        log_.add(formatCall("getStringValue", name, size) + " -> " + (ok ? formatArgument(value) : "false"));
        return ok && buffer != nullptr && size > 0;
    }
    std::string getPixelFormatName(std::int64_t value) override {
        std::string name = model_.pixelFormatName(value);
        log_.add(formatCall("getPixelFormatName", value) + " -> " + formatArgument(name));
        return name;
    }

    bool setDeviceInfo(const std::string& vendor, const std::string& model, const std::string& version,
                       const std::string& description, const std::string& serial) override {
        log_.add(formatCall("setDeviceInfo", vendor, model, version, description, serial));
        DeviceIdentity identity = model_.identity();
        identity.vendor = vendor;
        identity.model = model;
        identity.version = version;
        identity.description = description;
        identity.serial = serial;
        model_.setIdentity(identity);
        return true;
    }
    bool setMacAddress(const std::string& mac) override {
        log_.add(formatCall("setMacAddress", mac));
        return model_.setMac(mac);
    }
    bool setUserDefinedName(const std::string& name) override {
        log_.add(formatCall("setUserDefinedName", name));
        model_.setUserName(name);
        return true;
    }

    bool addEventCategory(const std::string& name) override {
        log_.add(formatCall("addEventCategory", name));
        return model_.addCategory(name, "Root", CategoryKind::Event);
    }
    bool addEvent(std::uint16_t id, const std::string& name, const std::string& category, int reserved1,
                  int reserved2, int reserved3) override {
        log_.add(formatCall("addEvent", id, name, category, reserved1, reserved2, reserved3));
        return model_.addEvent(id, name, category);
    }
    bool addChunkCategory(const std::string& name) override {
        log_.add(formatCall("addChunkCategory", name));
        return model_.addCategory(name, "Root", CategoryKind::Chunk);
    }
    bool addChunk(std::uint32_t id, const std::string& name, const std::string& category, int reserved1,
                  std::uint32_t length, int reserved2) override {
        log_.add(formatCall("addChunk", id, name, category, reserved1, length, reserved2));
        return model_.addChunk(id, name, category, length);
    }
    bool addPart(PartRecord part) override {
        log_.add(formatCall("addPart", part));
        return model_.addPart(part);
    }
    bool removePart(PartRecord part) override {
        log_.add(formatCall("removePart", part));
        return model_.removePart(part);
    }
    bool beginBlock(int reserved) override {
        log_.add(formatCall("beginBlock", reserved));
        std::lock_guard lock(blockMutex_);
        pending_ = PendingBlock{};
        chunksOpen_ = true;
        chunksStarted_ = false;
        return true;
    }
    bool addPartData(std::shared_ptr<const void> data, std::uint64_t size, PartRecord part) override {
        log_.add(formatCall("addPartData", data != nullptr, size, part));
        const auto format = pixelFormatValue(part.pixelFormat);
        if (data == nullptr || !format || size == 0 ||
            size != std::uint64_t{part.width} * part.height * pixelFormatBytes(*format))
            return false;
        std::lock_guard lock(blockMutex_);
        for (const auto& p : pending_.parts)
            if (p.part.partId == part.partId) return false;
        pending_.parts.push_back({std::move(part), *format, std::move(data), size});
        return true;
    }
    bool addChunkData(GevBlockBuffer& block, const void* data, std::uint32_t length, std::uint32_t chunkId,
                      int reserved) override {
        log_.add(formatCall("addChunkData", data != nullptr, length, chunkId, reserved));
        std::lock_guard lock(blockMutex_);
        if (data == nullptr && length == 0) {
            chunksOpen_ = false;
            return true;
        }
        if (!chunksOpen_ || data == nullptr || length == 0 || length % 4 != 0 || length > kMaxChunkLength)
            return false;
        if (!chunksStarted_) block.clear();
        chunksStarted_ = true;
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        block.insert(block.end(), bytes, bytes + length);
        for (const std::uint32_t word : {chunkId, length})
            for (int shift = 24; shift >= 0; shift -= 8) block.push_back(static_cast<std::uint8_t>(word >> shift));
        return true;
    }
    bool sendBlock(GevBlockBuffer& block, int reserved1, int reserved2) override {
        log_.add(formatCall("sendBlock", reserved1, reserved2));
        PendingBlock sending;
        {
            std::lock_guard lock(blockMutex_);
            sending = std::move(pending_);
            pending_ = PendingBlock{};
            // With chunk mode off the block goes without its chunks, as PayloadSize announces it.
            if (chunksStarted_ && model_.chunkModeActive()) sending.chunkData = block;
            chunksStarted_ = false;
            chunksOpen_ = false;
        }
        return deliverBlock(std::move(sending));
    }
    bool sendEvent(std::uint16_t id, std::uint16_t streamChannel, int reserved) override {
        log_.add(formatCall("sendEvent", id, streamChannel, reserved));
        const std::uint64_t timestamp = timestampNow();
        bool known = false;
        for (const auto& e : model_.events())
            if (e.id == id) {
                known = true;
                model_.setInt("Event" + e.name + "Timestamp", static_cast<std::int64_t>(timestamp));
            }
        return known && deliverEvent(id, streamChannel, timestamp);
    }

    /// Device time stamp: nanoseconds of the monotonic clock (the tick frequency is 1 GHz).
    static std::uint64_t timestampNow() {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              std::chrono::steady_clock::now().time_since_epoch())
                                              .count());
    }

protected:
    virtual bool deliverBlock(PendingBlock block) = 0;
    virtual bool deliverEvent(std::uint16_t id, std::uint16_t streamChannel, std::uint64_t timestamp) = 0;

    /// Runs the read or write callback for a feature, without a lock; true when none is set. \p refusal (when
    /// given) receives the status a refused write is answered with: the one its callback named, else
    /// GEV_STATUS_ERROR.
    bool runFeatureCallback(bool write, const std::string& name, int* refusal = nullptr) {
        void* context;
        GevFeatureCallback callback;
        {
            std::lock_guard lock(callbackMutex_);
            context = write ? writeContext_ : readContext_;
            callback = write ? writeCallback_ : readCallback_;
        }
        if (write) WriteStatus::begin();
        const bool ok = callback == nullptr || callback(context, name.c_str());
        if (refusal != nullptr) *refusal = write ? int{WriteStatus::get()} : int{GEV_STATUS_ERROR};
        return ok;
    }
    /// Tells the host of a write the library refused with status, without a lock. \return what the host answered
    /// (GevWriteRefusedCallback): the status to answer with, or 0 to check the write once more.
    int runWriteRefusedCallback(const std::string& name, int status) {
        void* context;
        GevWriteRefusedCallback callback;
        {
            std::lock_guard lock(callbackMutex_);
            context = refusedContext_;
            callback = refusedCallback_;
        }
        return callback != nullptr ? callback(context, name.c_str(), status) : status;
    }
    void runConnectionCallback(bool connected) {
        void* context;
        GevConnectionCallback callback;
        {
            std::lock_guard lock(callbackMutex_);
            context = connectionContext_;
            callback = connectionCallback_;
        }
        if (callback != nullptr) callback(context, connected);
    }

    FeatureModel model_;
    CallLog log_;

private:
    std::mutex callbackMutex_;
    void* readContext_ = nullptr;
    GevFeatureCallback readCallback_ = nullptr;
    void* writeContext_ = nullptr;
    GevFeatureCallback writeCallback_ = nullptr;
    void* connectionContext_ = nullptr;
    GevConnectionCallback connectionCallback_ = nullptr;
    void* refusedContext_ = nullptr;
    GevWriteRefusedCallback refusedCallback_ = nullptr;

    std::mutex blockMutex_;
    PendingBlock pending_;
    bool chunksOpen_ = false;
    bool chunksStarted_ = false;
};

}  // namespace gige
