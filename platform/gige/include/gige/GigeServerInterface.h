// The GigE Vision device-server library: one camera object that describes GenICam features, answers clients and streams blocks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

/// Feature types of addFeature.
enum GevFeatureType : int {
    GEV_TYPE_INTEGER = 1,
    GEV_TYPE_FLOAT = 3,
    GEV_TYPE_STRING = 4,
    GEV_TYPE_BOOLEAN = 5,
    GEV_TYPE_COMMAND = 6,
    GEV_TYPE_ENUMERATION = 7,
};

/// Access modes of addFeature.
enum GevFeatureAccess : int {
    GEV_ACCESS_RO = 1,
    GEV_ACCESS_WO = 2,
    GEV_ACCESS_RW = 3,
};

/// One part of a multi-part block, passed by value to addPart, removePart and addPartData.
struct PartRecord {
    std::uint8_t partId = 0;  ///< 0 CameraImage, 1 Intensity, 2 Range
    std::uint8_t reserved1 = 0;
    std::uint8_t reserved2 = 0;
    std::uint16_t width = 0;     ///< pixels per line
    std::uint16_t height = 0;    ///< lines
    std::uint16_t dataType = 0;  ///< multi-part data type: 1 2D image, 5 3D image
    std::string pixelFormat;     ///< "Mono8", "Mono16", "RGB16" or "Coord3D_ABC32f"
};

/// One chunk the bridge can switch on.
struct ChunkRecord {
    std::string name;
    std::string displayName;
    std::int32_t id = 0;
    bool enabled = false;
};

/// A client read or write of the named feature; runs on a thread of the library. The write callback runs after the
/// value is stored (fetch it with the getter), the read callback before the value is answered (publish it with the setter).
/// It may wait for slow work: the library answers the client with pending acknowledgements meanwhile and serves the
/// other clients. A false result is answered with the generic error, or with the status named by setWriteStatus.
using GevFeatureCallback = bool (*)(void* context, const char* featureName);
/// A client took (true) or lost or released (false) control of the device; runs on the thread that serves every
/// client, so it returns without waiting for slow work.
using GevConnectionCallback = void (*)(void* context, bool connected);

/// GigE Vision statuses with which a client's write can be refused.
enum GevStatus : int {
    GEV_STATUS_INVALID_PARAMETER = 0x8002,  ///< a value outside the feature's range, steps or entries
    GEV_STATUS_WRITE_PROTECT = 0x8004,      ///< a read-only feature
    GEV_STATUS_ACCESS_DENIED = 0x8006,      ///< a feature locked now, or a change refused while it would be
    GEV_STATUS_BUSY = 0x8007,               ///< the device cannot take it now; the client may write it again later
    GEV_STATUS_ERROR = 0x8FFF,              ///< any other failure
};

/// A client's write that the library refused itself, before storing the value (no write callback runs): the feature
/// and the GevStatus it is to be answered with. Runs on the thread that answers the client, which may wait for slow
/// work (the client is kept waiting with pending acknowledgements). \return the GevStatus the write is answered with
/// (status itself, or another), or 0 when the host waited for what refused it to go: the library then checks the
/// write once more, and a second refusal is answered with its own status. A value refused for a transport-layer
/// feature (GevSCPD, GevSCPSPacketSize, GevHeartbeatTimeout, GevSCCFG) is told too, with
/// GEV_STATUS_INVALID_PARAMETER, on the thread that serves every client: the host answers it at once, and 0 has no
/// further effect there.
using GevWriteRefusedCallback = int (*)(void* context, const char* featureName, int status);

/// Scratch space of one block that the caller owns and passes to addChunkData and sendBlock; the library grows it as needed.
using GevBlockBuffer = std::vector<std::uint8_t>;

/// \brief The device-server camera. Operations are listed in slot order.
/// Describe the features and set the identity before goOnline; after it only values, parts and chunk payload change.
/// Thread safety: every operation may be called from any thread, also from inside a callback (except goOffline
/// and the destructor, which wait for the callbacks to end); callbacks are never called while the library holds a
/// lock. Blocks are sent on the caller's thread.
class CGevCamera {
public:
    virtual ~CGevCamera() = default;

    // Set-up. The option setters are recorded; the network server has no use for them.
    virtual void setOptionD(bool on) = 0;
    virtual void setOptionA(bool on) = 0;
    virtual void setOptionF(bool on, int value) = 0;
    virtual void setOptionE(int first, int second) = 0;
    virtual void setReadCallback(void* context, GevFeatureCallback callback) = 0;
    virtual void setWriteCallback(void* context, GevFeatureCallback callback) = 0;
    virtual void setConnectionCallback(void* context, GevConnectionCallback callback) = 0;
    virtual void setOptionB(bool on) = 0;
    virtual void setOptionC(bool on, int value) = 0;

    // Describing. Each returns false when it is refused (unknown node, duplicate name, after goOnline).
    virtual bool addCategory(const std::string& name, const std::string& parent) = 0;
    /// \param[in] type GevFeatureType  \param[in] access GevFeatureAccess
    virtual bool addFeature(int type, const std::string& name, const std::string& category, int access, int reserved,
                            bool visible) = 0;
    /// A helper node such as "IntSwissKnife"; its elements (pVariable, Formula) follow with addElement.
    virtual bool addNode(const std::string& nodeType, const std::string& name, const std::string& category,
                         int reserved) = 0;
    /// Adds the element to a feature, node or category; "reg" + a feature's name is its register node.
    virtual bool addElement(const std::string& node, const std::string& element, const std::string& value,
                            bool flag) = 0;
    /// Gives the element of that name and value the attribute (adding the element when it is missing).
    virtual bool addElementWithAttribute(const std::string& node, const std::string& element, const std::string& value,
                                         const std::string& attribute, const std::string& attributeValue) = 0;
    virtual bool addEnumEntry(const std::string& feature, const std::string& entry, std::int64_t value) = 0;
    virtual bool addEnumEntryElement(const std::string& feature, const std::string& entry, const std::string& element,
                                     const std::string& value, bool flag) = 0;
    virtual bool removeElement(const std::string& node, const std::string& element, int reserved) = 0;
    virtual bool setFloatRange(const std::string& name, float min, float max, float increment) = 0;
    virtual bool setIntRange(const std::string& name, std::int64_t min, std::int64_t max, std::int64_t increment) = 0;
    virtual bool setDescription(const std::string& name, const std::string& description) = 0;
    virtual bool setFeatureFlag(const std::string& name, bool on) = 0;
    /// Adds a PixelFormat entry by its PFNC name ("Mono16", "Coord3D_ABC32f", ...).
    virtual bool addPixelFormat(const std::string& name) = 0;
    virtual bool setImageSize(std::int64_t width, std::int64_t height, int reserved) = 0;
    virtual bool setImageOffset(std::int64_t x, std::int64_t y, int reserved) = 0;
    /// Publishes the PixelFormat value by name.
    virtual bool setPixelFormat(const std::string& name, int reserved1, int reserved2, int reserved3) = 0;
    /// Bytes and count of the enabled chunks; PayloadSize includes them.
    virtual bool setChunkPayload(std::uint32_t size, std::uint32_t count, int reserved) = 0;

    // Values: the setters publish, the getters return what a client wrote. False for an unknown name or wrong type.
    virtual bool setIntValue(const std::string& name, std::int64_t value) = 0;
    virtual bool setFloatValue(const std::string& name, float value) = 0;
    virtual bool setStringValue(const std::string& name, const std::string& value) = 0;
    virtual bool setEnumValueByName(const std::string& feature, const std::string& entry) = 0;
    virtual bool getIntValue(const std::string& name, std::int64_t& value) = 0;
    virtual bool getFloatValue(const std::string& name, float& value) = 0;
    /// Copies the value into buffer, cut to size - 1 bytes and always NUL-terminated (size 0 writes nothing).
    virtual bool getStringValue(const std::string& name, char* buffer, std::size_t size) = 0;
    /// The PixelFormat entry name of a value; empty when no entry has it.
    virtual std::string getPixelFormatName(std::int64_t value) = 0;

    // Identity.
    virtual bool setDeviceInfo(const std::string& vendor, const std::string& model, const std::string& version,
                               const std::string& description, const std::string& serial) = 0;
    /// "00:11:22:33:44:55" (':' or '-'); false for any other text.
    virtual bool setMacAddress(const std::string& mac) = 0;
    virtual bool setUserDefinedName(const std::string& name) = 0;

    // Network.
    virtual int getInterfaceCount() = 0;
    /// Writes the dotted IPv4 text, NUL-terminated, into a buffer of 16 bytes; false (and "") for a bad index.
    virtual bool getInterfaceIp(int index, char* ip16) = 0;
    /// Does not change the host's network configuration: 0 when one of the host's interfaces already has the
    /// address, else EADDRNOTAVAIL (the address is not added; the caller serves elsewhere or gives up).
    virtual int addIpAddress(const std::string& ip, const std::string& mask, const std::string& gateway) = 0;
    /// Starts serving on the address (empty: every interface); 0 on success, else a non-zero code.
    virtual int goOnline(const std::string& ip) = 0;
    virtual bool isOnline() = 0;
    virtual void goOffline() = 0;

    // Events.
    virtual bool addEventCategory(const std::string& name) = 0;
    virtual bool addEvent(std::uint16_t id, const std::string& name, const std::string& category, int reserved1,
                          int reserved2, int reserved3) = 0;
    /// Sends the event on the message channel to the controlling client; false when none listens.
    virtual bool sendEvent(std::uint16_t id, std::uint16_t streamChannel, int reserved) = 0;

    // Blocks.
    virtual bool addChunkCategory(const std::string& name) = 0;
    virtual bool addChunk(std::uint32_t id, const std::string& name, const std::string& category, int reserved1,
                          std::uint32_t length, int reserved2) = 0;
    /// Announces a part of the stream (replacing the one of the same part id); PayloadSize follows.
    virtual bool addPart(PartRecord part) = 0;
    virtual bool removePart(PartRecord part) = 0;
    /// Starts collecting the parts and chunks of the next block.
    virtual bool beginBlock(int reserved) = 0;
    /// Adds one part's data; the buffer is held, not copied, until sendBlock returns.
    virtual bool addPartData(std::shared_ptr<const void> data, std::uint64_t size, PartRecord part) = 0;
    /// Appends one chunk to the block; data null and length 0 close the chunk list.
    virtual bool addChunkData(GevBlockBuffer& block, const void* data, std::uint32_t length, std::uint32_t chunkId,
                              int reserved) = 0;
    /// Sends the collected block to the stream destination the client set; returns once every packet is handed to
    /// the network, false when it was dropped (no destination, no part, too large, or a client's AcquisitionStop is
    /// under way) or ended before its last packet (the client wrote AcquisitionStop or gave up control, or goOffline
    /// was called meanwhile).
    virtual bool sendBlock(GevBlockBuffer& block, int reserved1, int reserved2) = 0;

    // Refused writes.
    /// Tells the host of each client write the library refuses before the write callback (GevWriteRefusedCallback).
    virtual void setWriteRefusedCallback(void* context, GevWriteRefusedCallback callback) = 0;
    /// Called inside the write callback, on its thread: when the callback then returns false, the client's write is
    /// answered with status (a GevStatus) instead of GEV_STATUS_ERROR. Any other status, or a call elsewhere, is
    /// without effect.
    virtual void setWriteStatus(int status) = 0;
};

/// The network server.
std::unique_ptr<CGevCamera> createCamera();
