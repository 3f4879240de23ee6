// The described GenICam model of one camera: categories, features, helper nodes, events, chunks, parts and values.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gige/GigeServerInterface.h"

namespace gige {

struct Element {
    std::string name;
    std::string value;
    bool flag = false;
    std::vector<std::pair<std::string, std::string>> attributes;
};

struct EnumEntry {
    std::string name;
    std::int64_t value = 0;
    std::vector<Element> elements;
};

enum class FeatureKind { Plain, Chunk, EventData };

struct Feature {
    int type = GEV_TYPE_INTEGER;
    std::string name;
    std::string category;
    int access = GEV_ACCESS_RW;
    bool visible = true;
    bool flagged = false;
    bool library = false;
    FeatureKind kind = FeatureKind::Plain;
    std::string description;
    std::vector<Element> elements;
    std::vector<Element> registerElements;
    std::vector<EnumEntry> entries;
    std::int64_t intMin = 0;
    std::int64_t intMax = 0;
    std::int64_t intInc = 1;
    bool hasIntRange = false;
    float floatMin = 0.0f;
    float floatMax = 0.0f;
    float floatInc = 0.0f;
    bool hasFloatRange = false;
    bool minRemoved = false;
    bool maxRemoved = false;
    std::int64_t intValue = 0;
    float floatValue = 0.0f;
    std::string stringValue;
    /// A client's write whose write callback has not returned yet: the getters answer it meanwhile, whatever the
    /// device publishes in between for another client's read.
    bool writePending = false;
    std::int64_t writtenInt = 0;
    float writtenFloat = 0.0f;
    std::string writtenString;
    std::uint32_t address = 0;  ///< register address; 0 until goOnline assigns one
    std::uint32_t chunkId = 0;  ///< for chunk data features
};

struct HelperNode {
    std::string type;
    std::string name;
    std::string category;
    std::vector<Element> elements;
};

enum class CategoryKind { Plain, Event, Chunk };

struct Category {
    std::string name;
    std::string parent;
    CategoryKind kind = CategoryKind::Plain;
    std::vector<Element> elements;
};

struct EventDefinition {
    std::uint16_t id = 0;
    std::string name;
    std::string category;
};

struct ChunkDefinition {
    std::uint32_t id = 0;
    std::string name;
    std::string category;
    std::uint32_t length = 0;
};

struct DeviceIdentity {
    std::string vendor = "Corvane";
    std::string model = "GigE Vision device";
    std::string version = "1.0";
    std::string description;
    std::string serial = "0";
    std::string userName;
    std::array<std::uint8_t, 6> mac{0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
};

/// Outcome of a client's access to a feature. Locked: the feature's pIsLocked feature reads non-zero.
enum class FeatureAccessResult { Ok, Unknown, ReadOnly, WriteOnly, WrongType, InvalidValue, Locked };

/// Length of a string feature's register.
constexpr std::uint32_t kStringRegisterLength = 128;

/// PFNC value of a pixel format name, or nullopt.
std::optional<std::uint32_t> pixelFormatValue(const std::string& name);
/// Bytes per pixel of a PFNC value (its bit count / 8); 0 for an unknown layout.
std::uint32_t pixelFormatBytes(std::uint32_t pfnc);
/// Register length of a feature type.
std::uint32_t registerLength(int type);
/// Gives every register-backed feature an address from base on, in order, 8-byte aligned; returns the end.
std::uint32_t assignRegisterAddresses(std::vector<Feature>& features, std::uint32_t base);

/// \brief The model. Thread safety: every member takes the model mutex; none calls out.
class FeatureModel {
public:
    FeatureModel();

    bool addCategory(const std::string& name, const std::string& parent, CategoryKind kind);
    bool addFeature(int type, const std::string& name, const std::string& category, int access, bool visible);
    bool addNode(const std::string& type, const std::string& name, const std::string& category);
    bool addElement(const std::string& node, const std::string& element, const std::string& value, bool flag);
    bool addElementWithAttribute(const std::string& node, const std::string& element, const std::string& value,
                                 const std::string& attribute, const std::string& attributeValue);
    bool addEnumEntry(const std::string& feature, const std::string& entry, std::int64_t value);
    bool addEnumEntryElement(const std::string& feature, const std::string& entry, const std::string& element,
                             const std::string& value, bool flag);
    bool removeElement(const std::string& node, const std::string& element);
    bool setFloatRange(const std::string& name, float min, float max, float increment);
    bool setIntRange(const std::string& name, std::int64_t min, std::int64_t max, std::int64_t increment);
    bool setDescription(const std::string& name, const std::string& description);
    bool setFeatureFlag(const std::string& name, bool on);
    bool addPixelFormat(const std::string& name);
    bool setPixelFormat(const std::string& name);
    void setChunkPayload(std::uint32_t size, std::uint32_t count);
    bool addEvent(std::uint16_t id, const std::string& name, const std::string& category);
    bool addChunk(std::uint32_t id, const std::string& name, const std::string& category, std::uint32_t length);
    bool addPart(const PartRecord& part);
    bool removePart(const PartRecord& part);

    // Values published by the device side. The getters answer the client's write while its write callback runs
    // (from the client's write until endClientWrite), else the value.
    bool setInt(const std::string& name, std::int64_t value);
    bool setFloat(const std::string& name, float value);
    bool setString(const std::string& name, const std::string& value);
    bool setEnumByName(const std::string& feature, const std::string& entry);
    bool getInt(const std::string& name, std::int64_t& value) const;
    bool getFloat(const std::string& name, float& value) const;
    bool getString(const std::string& name, std::string& value) const;
    std::string pixelFormatName(std::int64_t value) const;

    // Client side: type, access, lock and value checked. A value is refused (InvalidValue) outside the feature's
    // Min and Max (a bound given through pMin or pMax is the value the referenced feature holds: the caller has the
    // device publish those first, see boundFeatures), off the increment of a range (Min + n x Inc), a float that is
    // not finite, a Boolean other than 0 or 1, an enumeration value without an entry, and an image geometry value
    // (Width, Height, OffsetX, OffsetY) other than the one the device set: the stream follows setImageSize, not the
    // client, and their Min and Max are that value.
    FeatureAccessResult clientWriteInt(const std::string& name, std::int64_t value);
    FeatureAccessResult clientWriteFloat(const std::string& name, float value);
    FeatureAccessResult clientWriteString(const std::string& name, const std::string& value);
    /// The write callback of a client's accepted write of name has returned: the getters answer the value again.
    void endClientWrite(const std::string& name);
    FeatureAccessResult clientReadable(const std::string& name, int& type) const;
    /// The features that name's pMin and pMax refer to (whose values bound a write of name).
    std::vector<std::string> boundFeatures(const std::string& name) const;
    std::optional<std::int64_t> enumValue(const std::string& feature, const std::string& entry) const;

    void setIdentity(const DeviceIdentity& identity);
    DeviceIdentity identity() const;
    bool setMac(const std::string& text);
    void setUserName(const std::string& name);

    /// Width × height × bytes of each announced part plus the chunk payload, or of the image when no part is announced.
    std::uint64_t payloadSize() const;
    std::vector<PartRecord> parts() const;
    /// Bytes the chunks add to a block: none while ChunkModeActive reads 0.
    std::uint32_t chunkPayloadSize() const;
    /// Whether blocks carry their chunks (ChunkModeActive, on by default).
    bool chunkModeActive() const;

    /// Gives the register-backed features their addresses (assignRegisterAddresses); returns the end.
    std::uint32_t assignAddresses(std::uint32_t base);
    /// Locks the description (after goOnline). An enumeration whose value names no entry takes its first entry's,
    /// and ChunkModeActive is locked by TLParamsLocked when the description has that feature.
    void freeze();
    bool frozen() const;

    /// Snapshots for the XML writer and the register map.
    std::vector<Category> categories() const;
    std::vector<Feature> features() const;
    std::vector<HelperNode> helperNodes() const;
    std::vector<EventDefinition> events() const;
    std::vector<ChunkDefinition> chunks() const;
    /// The feature whose register holds address, or nullopt.
    std::optional<Feature> featureAt(std::uint32_t address) const;
    std::optional<Feature> feature(const std::string& name) const;

private:
    Feature* findFeature(const std::string& name);
    const Feature* findFeatureConst(const std::string& name) const;
    std::vector<Element>* findElements(const std::string& node);
    bool nameTaken(const std::string& name) const;
    std::uint64_t payloadSizeLocked() const;
    FeatureAccessResult writable(const Feature& f) const;
    /// Min and Max of a numeric feature as they stand now (pMin and pMax resolved); nullopt where it has none.
    std::pair<std::optional<double>, std::optional<double>> boundsLocked(const Feature& f) const;
    const Feature* referencedFeature(const std::string& node) const;
    void addLibraryFeature(int type, const std::string& name, const std::string& category, int access);

    mutable std::mutex mutex_;
    bool frozen_ = false;
    std::vector<Category> categories_;
    std::vector<Feature> features_;
    std::map<std::string, std::size_t> featureIndex_;
    std::vector<HelperNode> nodes_;
    std::vector<EventDefinition> events_;
    std::vector<ChunkDefinition> chunks_;
    std::map<std::uint8_t, PartRecord> parts_;
    std::uint32_t chunkPayload_ = 0;
    std::uint32_t chunkCount_ = 0;
    DeviceIdentity identity_;
};

}  // namespace gige
