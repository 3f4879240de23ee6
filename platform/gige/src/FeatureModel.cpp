// The described GenICam model of one camera.
#include "FeatureModel.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace gige {

namespace {

// Holds the feature model of one camera: categories, typed features with values and ranges, helper
// nodes with their elements, events, chunks and image parts, all behind one mutex. The constructor
// seeds library features for image format, acquisition, chunk and event control. The add and
// remove calls and setDescription then extend the model and are refused after freeze(), while the
// value setters keep working. Client writes check access, locks, entries, bounds and steps, and
// mark the value pending until endClientWrite. assignAddresses lays out the registers that
// featureAt maps back, and PayloadSize is computed whenever it is read.
struct PixelFormatName {
    const char* name;
    std::uint32_t value;
};

// A name is accepted by addPixelFormat and addPart only if it is listed here; its code becomes the
// PixelFormat entry value and sizes pixels through pixelFormatBytes.
constexpr PixelFormatName kPixelFormats[] = {
    {"Mono8", 0x01080001u},         {"Mono10", 0x01100003u},         {"Mono12", 0x01100005u},
    {"Mono16", 0x01100007u},        {"RGB8", 0x02180014u},           {"RGB16", 0x02300033u},
    {"Coord3D_ABC32f", 0x026000C0u}, {"Coord3D_C16", 0x011000B8u},    {"Coord3D_C32f", 0x012000BFu},
};

// Elements of which a node may hold several, each with its own value.
bool isMultiValued(const std::string& element) {
    // For these names, addElement and addEnumEntryElement append a further element instead of
    // overwriting the one that has the same name.
    return element == "pInvalidator" || element == "pSelected" || element == "pVariable" || element == "pFeature";
}

// These types keep their value in intValue: booleans as 0 or 1, enumerations as the value of the
// chosen entry.
bool isIntegerLike(int type) {
    return type == GEV_TYPE_INTEGER || type == GEV_TYPE_BOOLEAN || type == GEV_TYPE_COMMAND ||
           type == GEV_TYPE_ENUMERATION;
}

// Only the library copies count. The constructor creates these four, and nameTaken stops a user
// feature from reusing the names.
bool isImageGeometry(const Feature& f) {
    return f.library && (f.name == "Width" || f.name == "Height" || f.name == "OffsetX" || f.name == "OffsetY");
}

bool hasElement(const std::vector<Element>& elements, const std::string& name) {
    return std::any_of(elements.begin(), elements.end(), [&](const Element& e) { return e.name == name; });
}

bool hasEntry(const Feature& f, std::int64_t value) {
    return std::any_of(f.entries.begin(), f.entries.end(), [&](const EnumEntry& e) { return e.value == value; });
}

// Whether value is base plus a whole number of increments, to the precision of a float.
bool onIncrement(float value, double base, float increment) {
    const double v = value;
    // Finds the nearest step. With base 0 and increment 0.1, the value 0.3f rounds to 3 steps, and
    // nearest lies about 1.2e-8 from the value.
    const double nearest = base + std::round((v - base) / increment) * increment;
    // The spacing of floats at the value's size, so larger values get a looser tolerance that
    // matches their own rounding.
    const double ulp = std::nextafter(std::fabs(value), HUGE_VALF) - std::fabs(value);
    // The tolerance is the larger of a millionth of a step and four float spacings. For 0.3f that
    // is about 1.2e-7, so it passes. 0.35f rounds to 3 steps, lands 0.05 away and fails.
    return std::fabs(v - nearest) <= std::max(1e-6 * increment, 4.0 * ulp);
}

// addFeature accepts only these six types.
bool validType(int type) {
    return type == GEV_TYPE_INTEGER || type == GEV_TYPE_FLOAT || type == GEV_TYPE_STRING || type == GEV_TYPE_BOOLEAN ||
           type == GEV_TYPE_COMMAND || type == GEV_TYPE_ENUMERATION;
}

}  // namespace

// A linear search of kPixelFormats. An unknown name gives nullopt, which addPixelFormat and
// addPart treat as refusal.
std::optional<std::uint32_t> pixelFormatValue(const std::string& name) {
    for (const auto& format : kPixelFormats)
        if (name == format.name) return format.value;
    return std::nullopt;
}

// Takes bits 16 to 23 of the code and divides by 8, rounding down. A code with 24 in those bits
// gives 3 bytes per pixel.
std::uint32_t pixelFormatBytes(std::uint32_t pfnc) {
    return ((pfnc >> 16) & 0xFFu) / 8u;
}

// Register width in bytes: 8 for integers, kStringRegisterLength for strings, and 4 for floats,
// booleans, commands and enumerations. assignRegisterAddresses rounds each width up to a multiple
// of 8.
std::uint32_t registerLength(int type) {
    switch (type) {
        case GEV_TYPE_INTEGER: return 8;
        case GEV_TYPE_STRING: return kStringRegisterLength;
        default: return 4;
    }
}

// Later methods dereference the lookups of Width, Height, PixelFormat, ChunkModeActive,
// ChunkSelector and EventSelector without checking for null. They rely on this seeding happening
// first.
FeatureModel::FeatureModel() {
    categories_.push_back({"ImageFormatControl", "Root", CategoryKind::Plain, {}});
    categories_.push_back({"AcquisitionControl", "Root", CategoryKind::Plain, {}});
    for (const char* name : {"Width", "Height", "OffsetX", "OffsetY"}) {
        addLibraryFeature(GEV_TYPE_INTEGER, name, "ImageFormatControl", GEV_ACCESS_RW);
        Feature& f = *findFeature(name);
        f.hasIntRange = true;
        // Width and Height start at 1, the offsets at 0, and each value starts at its minimum.
        f.intMin = (f.name == "Width" || f.name == "Height") ? 1 : 0;
        f.intMax = 65535;
        f.intValue = f.intMin;
    }
    addLibraryFeature(GEV_TYPE_ENUMERATION, "PixelFormat", "ImageFormatControl", GEV_ACCESS_RW);
    for (const char* name : {"Mono8", "RGB16"})
        findFeature("PixelFormat")->entries.push_back({name, *pixelFormatValue(name), {}});
    findFeature("PixelFormat")->intValue = *pixelFormatValue("Mono8");
    addLibraryFeature(GEV_TYPE_INTEGER, "PayloadSize", "AcquisitionControl", GEV_ACCESS_RO);
    addLibraryFeature(GEV_TYPE_ENUMERATION, "AcquisitionMode", "AcquisitionControl", GEV_ACCESS_RW);
    findFeature("AcquisitionMode")->entries.push_back({"Continuous", 1, {}});
    findFeature("AcquisitionMode")->intValue = 1;
    addLibraryFeature(GEV_TYPE_COMMAND, "AcquisitionStart", "AcquisitionControl", GEV_ACCESS_WO);
    addLibraryFeature(GEV_TYPE_COMMAND, "AcquisitionStop", "AcquisitionControl", GEV_ACCESS_WO);
    addLibraryFeature(GEV_TYPE_BOOLEAN, "ChunkModeActive", "ChunkDataControl", GEV_ACCESS_RW);
    // Blocks carry the enabled chunks until a client turns chunk mode off.
    findFeature("ChunkModeActive")->intValue = 1;
    // ChunkSelector starts with no entries; addChunk appends one entry per chunk.
    addLibraryFeature(GEV_TYPE_ENUMERATION, "ChunkSelector", "ChunkDataControl", GEV_ACCESS_RW);
    addLibraryFeature(GEV_TYPE_BOOLEAN, "ChunkEnable", "ChunkDataControl", GEV_ACCESS_RW);
    // EventSelector starts empty; addEvent appends one entry per event.
    addLibraryFeature(GEV_TYPE_ENUMERATION, "EventSelector", "EventControl", GEV_ACCESS_RW);
    addLibraryFeature(GEV_TYPE_ENUMERATION, "EventNotification", "EventControl", GEV_ACCESS_RW);
    findFeature("EventNotification")->entries = {{"Off", 0, {}}, {"On", 1, {}}};
    findFeature("EventNotification")->intValue = 1;
}

// Skips nameTaken, the frozen_ check and the type check, so callers must pass a new name. A
// repeated name would move the index to the newer copy. Index values are positions in features_,
// which this code only ever appends to.
void FeatureModel::addLibraryFeature(int type, const std::string& name, const std::string& category, int access) {
    Feature f;
    f.type = type;
    f.name = name;
    f.category = category;
    f.access = access;
    f.library = true;
    featureIndex_[name] = features_.size();
    features_.push_back(std::move(f));
}

// The pointer goes into features_, and a later push_back may move it. Code therefore looks
// features up again after each addLibraryFeature.
Feature* FeatureModel::findFeature(const std::string& name) {
    const auto it = featureIndex_.find(name);
    return it == featureIndex_.end() ? nullptr : &features_[it->second];
}

// The const twin for read paths. Like findFeature, it does not lock, so the caller must already
// hold mutex_.
const Feature* FeatureModel::findFeatureConst(const std::string& name) const {
    const auto it = featureIndex_.find(name);
    return it == featureIndex_.end() ? nullptr : &features_[it->second];
}

// An empty name counts as taken and so can never be added. Features, categories and helper nodes
// share one namespace, and Root and Device are reserved.
bool FeatureModel::nameTaken(const std::string& name) const {
    if (name.empty() || featureIndex_.count(name) != 0) return true;
    for (const auto& c : categories_)
        if (c.name == name) return true;
    for (const auto& n : nodes_)
        if (n.name == name) return true;
    return name == "Root" || name == "Device";
}

// Checks an exact feature name first, then a "reg" prefix for a feature's register elements
// (regGain selects Gain's registerElements), then categories, then helper nodes. A feature
// actually named regGain would therefore shadow Gain's register node.
std::vector<Element>* FeatureModel::findElements(const std::string& node) {
    if (Feature* f = findFeature(node)) return &f->elements;
    if (node.size() > 3 && node.compare(0, 3, "reg") == 0)
        if (Feature* f = findFeature(node.substr(3))) return &f->registerElements;
    for (auto& c : categories_)
        if (c.name == node) return &c.elements;
    for (auto& n : nodes_)
        if (n.name == node) return &n.elements;
    return nullptr;
}

// An empty parent becomes Root. The parent is not checked for existence.
bool FeatureModel::addCategory(const std::string& name, const std::string& parent, CategoryKind kind) {
    std::lock_guard lock(mutex_);
    if (frozen_ || nameTaken(name)) return false;
    categories_.push_back({name, parent.empty() ? "Root" : parent, kind, {}});
    return true;
}

// access must lie numerically between GEV_ACCESS_RO and GEV_ACCESS_RW. An empty category becomes
// Root.
bool FeatureModel::addFeature(int type, const std::string& name, const std::string& category, int access,
                              bool visible) {
    std::lock_guard lock(mutex_);
    if (frozen_ || nameTaken(name) || !validType(type) || access < GEV_ACCESS_RO || access > GEV_ACCESS_RW)
        return false;
    Feature f;
    f.type = type;
    f.name = name;
    f.category = category.empty() ? "Root" : category;
    f.access = access;
    f.visible = visible;
    featureIndex_[name] = features_.size();
    features_.push_back(std::move(f));
    return true;
}

// The category is stored as given, even when empty; only features and categories default to Root.
bool FeatureModel::addNode(const std::string& type, const std::string& name, const std::string& category) {
    std::lock_guard lock(mutex_);
    if (frozen_ || type.empty() || nameTaken(name)) return false;
    nodes_.push_back({type, name, category, {}});
    return true;
}

// A single-valued element is overwritten in place: Min 5 followed by Min 7 leaves one Min 7. A
// multi-valued element gains each new value: pFeature A followed by pFeature B keeps both. An
// identical value is never added twice.
bool FeatureModel::addElement(const std::string& node, const std::string& element, const std::string& value,
                              bool flag) {
    std::lock_guard lock(mutex_);
    std::vector<Element>* elements = frozen_ || element.empty() ? nullptr : findElements(node);
    if (elements == nullptr) return false;
    for (auto& e : *elements) {
        if (e.name != element) continue;
        // An identical value returns true without updating flag.
        if (e.value == value) return true;
        if (!isMultiValued(element)) {
            e.value = value;
            e.flag = flag;
            return true;
        }
    }
    elements->push_back({element, value, flag, {}});
    return true;
}

// Puts the attribute on the first element with this name and value that does not yet carry the
// attribute. If there is none, it appends a new element with flag false. Repeating a call with the
// same attribute therefore creates a second element with the same name and value.
bool FeatureModel::addElementWithAttribute(const std::string& node, const std::string& element,
                                           const std::string& value, const std::string& attribute,
                                           const std::string& attributeValue) {
    std::lock_guard lock(mutex_);
    std::vector<Element>* elements = frozen_ || element.empty() || attribute.empty() ? nullptr : findElements(node);
    if (elements == nullptr) return false;
    auto it = std::find_if(elements->begin(), elements->end(), [&](const Element& e) {
        return e.name == element && e.value == value &&
               std::none_of(e.attributes.begin(), e.attributes.end(), [&](const auto& a) { return a.first == attribute; });
    });
    if (it == elements->end()) {
        elements->push_back({element, value, false, {}});
        // push_back may have invalidated the old iterator, so point at the new last element.
        it = elements->end() - 1;
    }
    it->attributes.emplace_back(attribute, attributeValue);
    return true;
}

// Adding an existing entry name updates its value rather than duplicating the entry. Two names
// with the same value are both kept.
bool FeatureModel::addEnumEntry(const std::string& feature, const std::string& entry, std::int64_t value) {
    std::lock_guard lock(mutex_);
    Feature* f = frozen_ ? nullptr : findFeature(feature);
    if (f == nullptr || f->type != GEV_TYPE_ENUMERATION || entry.empty()) return false;
    for (auto& e : f->entries)
        if (e.name == entry) {
            e.value = value;
            return true;
        }
    f->entries.push_back({entry, value, {}});
    return true;
}

// Any feature type is accepted, and the call fails only when the entry name is absent. Unlike
// addElement, a multi-valued element is appended even if its value already exists.
bool FeatureModel::addEnumEntryElement(const std::string& feature, const std::string& entry,
                                       const std::string& element, const std::string& value, bool flag) {
    std::lock_guard lock(mutex_);
    Feature* f = frozen_ ? nullptr : findFeature(feature);
    if (f == nullptr || element.empty()) return false;
    for (auto& e : f->entries) {
        if (e.name != entry) continue;
        for (auto& existing : e.elements)
            if (existing.name == element && !isMultiValued(element)) {
                existing.value = value;
                existing.flag = flag;
                return true;
            }
        e.elements.push_back({element, value, flag, {}});
        return true;
    }
    return false;
}

// Min and Max set through setIntRange or setFloatRange have no element to erase. They are marked
// removed instead, which makes boundsLocked ignore the stored range. Every element with the given
// name is erased as well.
bool FeatureModel::removeElement(const std::string& node, const std::string& element) {
    std::lock_guard lock(mutex_);
    if (frozen_) return false;
    bool removed = false;
    if (Feature* f = findFeature(node)) {
        // This assignment sets both removed and minRemoved.
        if (element == "Min" && (f->type == GEV_TYPE_INTEGER || f->type == GEV_TYPE_FLOAT)) removed = f->minRemoved = true;
        if (element == "Max" && (f->type == GEV_TYPE_INTEGER || f->type == GEV_TYPE_FLOAT)) removed = f->maxRemoved = true;
    }
    if (std::vector<Element>* elements = findElements(node)) {
        const auto before = elements->size();
        std::erase_if(*elements, [&](const Element& e) { return e.name == element; });
        // True if a range bound was masked or at least one element was erased.
        removed = removed || elements->size() != before;
    }
    return removed;
}

// Works after freeze and stores the values as given. An increment of 0 or less turns off the step
// check in clientWriteFloat.
bool FeatureModel::setFloatRange(const std::string& name, float min, float max, float increment) {
    std::lock_guard lock(mutex_);
    Feature* f = findFeature(name);
    if (f == nullptr || f->type != GEV_TYPE_FLOAT) return false;
    f->floatMin = min;
    f->floatMax = max;
    f->floatInc = increment;
    f->hasFloatRange = true;
    return true;
}

// An increment below 1 is stored as 1, which clientWriteInt treats as no step check. For example,
// setIntRange("Gain", 0, 48, 0) stores step 1.
bool FeatureModel::setIntRange(const std::string& name, std::int64_t min, std::int64_t max, std::int64_t increment) {
    std::lock_guard lock(mutex_);
    Feature* f = findFeature(name);
    if (f == nullptr || f->type != GEV_TYPE_INTEGER) return false;
    f->intMin = min;
    f->intMax = max;
    f->intInc = increment < 1 ? 1 : increment;
    f->hasIntRange = true;
    return true;
}

bool FeatureModel::setDescription(const std::string& name, const std::string& description) {
    std::lock_guard lock(mutex_);
    Feature* f = frozen_ ? nullptr : findFeature(name);
    if (f == nullptr) return false;
    f->description = description;
    return true;
}

bool FeatureModel::setFeatureFlag(const std::string& name, bool on) {
    std::lock_guard lock(mutex_);
    Feature* f = findFeature(name);
    if (f == nullptr) return false;
    f->flagged = on;
    return true;
}

// Adds only names from kPixelFormats, each with its fixed code as the entry value.
bool FeatureModel::addPixelFormat(const std::string& name) {
    const auto value = pixelFormatValue(name);
    return value && addEnumEntry("PixelFormat", name, *value);
}

// Fails for any name that has not been added as an entry.
bool FeatureModel::setPixelFormat(const std::string& name) {
    return setEnumByName("PixelFormat", name);
}

// size is the total chunk data in bytes and count is the number of chunks. The payload
// computations add 8 bytes per chunk on top.
void FeatureModel::setChunkPayload(std::uint32_t size, std::uint32_t count) {
    std::lock_guard lock(mutex_);
    chunkPayload_ = size;
    chunkCount_ = count;
}

// Creates read-only integers Event<name>, which holds the id, and Event<name>Timestamp, and adds
// an EventSelector entry. It fails on a repeated id or name, or when either feature name is taken.
bool FeatureModel::addEvent(std::uint16_t id, const std::string& name, const std::string& category) {
    {
        std::lock_guard lock(mutex_);
        if (frozen_ || name.empty() || nameTaken("Event" + name) || nameTaken("Event" + name + "Timestamp")) return false;
        for (const auto& e : events_)
            if (e.id == id || e.name == name) return false;
        events_.push_back({id, name, category});
        addLibraryFeature(GEV_TYPE_INTEGER, "Event" + name, category, GEV_ACCESS_RO);
        findFeature("Event" + name)->intValue = id;
        addLibraryFeature(GEV_TYPE_INTEGER, "Event" + name + "Timestamp", category, GEV_ACCESS_RO);
        // Each event sent moves it on: read every time.
        findFeature("Event" + name + "Timestamp")->registerElements.push_back({"Cachable", "NoCache", false, {}});
        Feature& selector = *findFeature("EventSelector");
        selector.entries.push_back({name, id, {}});
        // The selector names an event from the first one on, never a value without an entry.
        if (!hasEntry(selector, selector.intValue)) selector.intValue = id;
    }
    return true;
}

bool FeatureModel::addChunk(std::uint32_t id, const std::string& name, const std::string& category,
                            std::uint32_t length) {
    std::lock_guard lock(mutex_);
    // length must be a multiple of 4 between 4 and 65536.
    if (frozen_ || nameTaken(name) || length == 0 || length > 0x10000 || length % 4 != 0) return false;
    for (const auto& c : chunks_)
        if (c.id == id) return false;
    // The selector pointer is used before addLibraryFeature can move features_.
    Feature* selector = findFeature("ChunkSelector");
    // rfind at position 0 tests for a prefix, so ChunkTemperature becomes the entry Temperature,
    // while a name that is exactly Chunk is kept unchanged.
    const std::string entry = name.rfind("Chunk", 0) == 0 && name.size() > 5 ? name.substr(5) : name;
    // The entry value is the chunk's position (0, 1, ...), not its id.
    selector->entries.push_back({entry, static_cast<std::int64_t>(chunks_.size()), {}});
    chunks_.push_back({id, name, category, length});
    addLibraryFeature(GEV_TYPE_INTEGER, name, category, GEV_ACCESS_RO);
    Feature& f = *findFeature(name);
    f.kind = FeatureKind::Chunk;
    f.chunkId = id;
    return true;
}

// Keeps one part per partId, and adding the same id again replaces the part. Only the pixel format
// is checked. Once any part exists, the parts replace Width, Height and PixelFormat in the payload
// computation.
bool FeatureModel::addPart(const PartRecord& part) {
    std::lock_guard lock(mutex_);
    if (!pixelFormatValue(part.pixelFormat)) return false;
    parts_[part.partId] = part;
    return true;
}

// Only partId is used to find the part to remove.
bool FeatureModel::removePart(const PartRecord& part) {
    std::lock_guard lock(mutex_);
    return parts_.erase(part.partId) != 0;
}

// A host-side setter that skips the access, entry and bounds checks of clientWriteInt and still
// works after freeze.
bool FeatureModel::setInt(const std::string& name, std::int64_t value) {
    std::lock_guard lock(mutex_);
    Feature* f = findFeature(name);
    if (f == nullptr || !isIntegerLike(f->type)) return false;
    f->intValue = value;
    // The stream's geometry is the only one it takes: Min and Max are the value.
    if (isImageGeometry(*f)) f->intMin = f->intMax = value;
    return true;
}

bool FeatureModel::setFloat(const std::string& name, float value) {
    std::lock_guard lock(mutex_);
    Feature* f = findFeature(name);
    if (f == nullptr || f->type != GEV_TYPE_FLOAT) return false;
    f->floatValue = value;
    return true;
}

bool FeatureModel::setString(const std::string& name, const std::string& value) {
    std::lock_guard lock(mutex_);
    Feature* f = findFeature(name);
    if (f == nullptr || f->type != GEV_TYPE_STRING) return false;
    // The register holds the text and its terminating NUL.
    f->stringValue = value.substr(0, kStringRegisterLength - 1);
    return true;
}

bool FeatureModel::setEnumByName(const std::string& feature, const std::string& entry) {
    std::lock_guard lock(mutex_);
    Feature* f = findFeature(feature);
    if (f == nullptr || f->type != GEV_TYPE_ENUMERATION) return false;
    for (const auto& e : f->entries)
        if (e.name == entry) {
            f->intValue = e.value;
            return true;
        }
    return false;
}

// PayloadSize is computed on each read. While a client write is pending, the written value is
// returned even if the host has changed intValue since.
bool FeatureModel::getInt(const std::string& name, std::int64_t& value) const {
    std::lock_guard lock(mutex_);
    const Feature* f = findFeatureConst(name);
    if (f == nullptr || !isIntegerLike(f->type)) return false;
    value = name == "PayloadSize"   ? static_cast<std::int64_t>(payloadSizeLocked())
            : f->writePending ? f->writtenInt
                              : f->intValue;
    return true;
}

bool FeatureModel::getFloat(const std::string& name, float& value) const {
    std::lock_guard lock(mutex_);
    const Feature* f = findFeatureConst(name);
    if (f == nullptr || f->type != GEV_TYPE_FLOAT) return false;
    value = f->writePending ? f->writtenFloat : f->floatValue;
    return true;
}

bool FeatureModel::getString(const std::string& name, std::string& value) const {
    std::lock_guard lock(mutex_);
    const Feature* f = findFeatureConst(name);
    if (f == nullptr || f->type != GEV_TYPE_STRING) return false;
    value = f->writePending ? f->writtenString : f->stringValue;
    return true;
}

// Returns an empty string when no entry has this value.
std::string FeatureModel::pixelFormatName(std::int64_t value) const {
    std::lock_guard lock(mutex_);
    for (const auto& e : findFeatureConst("PixelFormat")->entries)
        if (e.value == value) return e.name;
    return {};
}

// pMin, pMax and pIsLocked may name either a feature or its reg-prefixed register node; both
// resolve to the feature.
const Feature* FeatureModel::referencedFeature(const std::string& node) const {
    if (const Feature* f = findFeatureConst(node)) return f;
    if (node.size() > 3 && node.compare(0, 3, "reg") == 0) return findFeatureConst(node.substr(3));
    return nullptr;
}

// The caller holds mutex_. A pMin or pMax element takes precedence over the stored range. For
// example, pMax naming a feature that reads 24 gives a maximum of 24. The stored range applies
// only when the type matches and the bound was not removed.
std::pair<std::optional<double>, std::optional<double>> FeatureModel::boundsLocked(const Feature& f) const {
    // A bound given through pMin or pMax is the value the referenced feature holds now.
    const auto referenced = [&](const char* element) -> std::optional<double> {
        for (const auto& e : f.elements) {
            if (e.name != element) continue;
            const Feature* bound = referencedFeature(e.value);
            // A reference that cannot be resolved, or points to a non-numeric feature, gives no
            // bound, and the stored range is not used in its place.
            if (bound == nullptr) return std::nullopt;
            if (bound->type == GEV_TYPE_FLOAT) return static_cast<double>(bound->floatValue);
            if (isIntegerLike(bound->type)) return static_cast<double>(bound->intValue);
            return std::nullopt;
        }
        return std::nullopt;
    };
    std::optional<double> min;
    std::optional<double> max;
    if (hasElement(f.elements, "pMin")) min = referenced("pMin");
    else if (!f.minRemoved && f.type == GEV_TYPE_INTEGER && f.hasIntRange) min = static_cast<double>(f.intMin);
    else if (!f.minRemoved && f.type == GEV_TYPE_FLOAT && f.hasFloatRange) min = static_cast<double>(f.floatMin);
    if (hasElement(f.elements, "pMax")) max = referenced("pMax");
    else if (!f.maxRemoved && f.type == GEV_TYPE_INTEGER && f.hasIntRange) max = static_cast<double>(f.intMax);
    else if (!f.maxRemoved && f.type == GEV_TYPE_FLOAT && f.hasFloatRange) max = static_cast<double>(f.floatMax);
    return {min, max};
}

// Returns the names of features that pMin or pMax refer to, without repeats, in element order.
// References to helper nodes add nothing.
std::vector<std::string> FeatureModel::boundFeatures(const std::string& name) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    const Feature* f = findFeatureConst(name);
    if (f == nullptr) return names;
    for (const auto& e : f->elements)
        if (e.name == "pMin" || e.name == "pMax")
            if (const Feature* bound = referencedFeature(e.value);
                bound != nullptr && std::find(names.begin(), names.end(), bound->name) == names.end())
                names.push_back(bound->name);
    return names;
}

// The caller holds mutex_. Only read-only access is refused here, so write-only and read-write
// both pass.
FeatureAccessResult FeatureModel::writable(const Feature& f) const {
    if (f.access == GEV_ACCESS_RO) return FeatureAccessResult::ReadOnly;
    // GenICam's pIsLocked: a locking feature that reads non-zero makes the feature read-only. Helper nodes cannot
    // be evaluated here and lock nothing.
    for (const auto& e : f.elements) {
        if (e.name != "pIsLocked") continue;
        const Feature* lock = referencedFeature(e.value);
        if (lock != nullptr && isIntegerLike(lock->type) && lock->intValue != 0) return FeatureAccessResult::Locked;
    }
    return FeatureAccessResult::Ok;
}

// The order of checks decides which result the client sees: first unknown or chunk, then wrong
// type, then read-only or locked, then invalid value.
FeatureAccessResult FeatureModel::clientWriteInt(const std::string& name, std::int64_t value) {
    std::lock_guard lock(mutex_);
    Feature* f = findFeature(name);
    if (f == nullptr || f->kind == FeatureKind::Chunk) return FeatureAccessResult::Unknown;
    if (!isIntegerLike(f->type)) return FeatureAccessResult::WrongType;
    if (const auto access = writable(*f); access != FeatureAccessResult::Ok) return access;
    if (f->type == GEV_TYPE_ENUMERATION && !hasEntry(*f, value)) return FeatureAccessResult::InvalidValue;
    if (f->type == GEV_TYPE_BOOLEAN && value != 0 && value != 1) return FeatureAccessResult::InvalidValue;
    if (f->type == GEV_TYPE_INTEGER) {
        const auto [min, max] = boundsLocked(*f);
        const auto v = static_cast<double>(value);
        if ((min && v < *min) || (max && v > *max)) return FeatureAccessResult::InvalidValue;
        // The step is counted from the minimum, or from 0 when there is none. With a minimum of 2
        // and a step of 4, 6 and 10 pass but 8 fails, since (8 - 2) % 4 = 2.
        if (f->hasIntRange && f->intInc > 1 && (value - (min ? static_cast<std::int64_t>(*min) : 0)) % f->intInc != 0)
            return FeatureAccessResult::InvalidValue;
    }
    // Image geometry accepts only its current value, so with Width at 640, writing 800 is refused.
    if (isImageGeometry(*f) && value != f->intValue) return FeatureAccessResult::InvalidValue;
    f->intValue = value;
    f->writtenInt = value;
    // Stays pending until endClientWrite; until then the getters return writtenInt.
    f->writePending = true;
    return FeatureAccessResult::Ok;
}

FeatureAccessResult FeatureModel::clientWriteFloat(const std::string& name, float value) {
    std::lock_guard lock(mutex_);
    Feature* f = findFeature(name);
    if (f == nullptr) return FeatureAccessResult::Unknown;
    if (f->type != GEV_TYPE_FLOAT) return FeatureAccessResult::WrongType;
    if (const auto access = writable(*f); access != FeatureAccessResult::Ok) return access;
    // NaN is rejected first because it would pass both bound comparisons below.
    if (!std::isfinite(value)) return FeatureAccessResult::InvalidValue;
    const auto [min, max] = boundsLocked(*f);
    if ((min && value < *min) || (max && value > *max)) return FeatureAccessResult::InvalidValue;
    // The step base is the minimum, or 0 when there is none.
    if (f->hasFloatRange && f->floatInc > 0.0f && !onIncrement(value, min.value_or(0.0), f->floatInc))
        return FeatureAccessResult::InvalidValue;
    f->floatValue = value;
    f->writtenFloat = value;
    f->writePending = true;
    return FeatureAccessResult::Ok;
}

FeatureAccessResult FeatureModel::clientWriteString(const std::string& name, const std::string& value) {
    std::lock_guard lock(mutex_);
    Feature* f = findFeature(name);
    if (f == nullptr) return FeatureAccessResult::Unknown;
    if (f->type != GEV_TYPE_STRING) return FeatureAccessResult::WrongType;
    if (const auto access = writable(*f); access != FeatureAccessResult::Ok) return access;
    // Cuts at the first NUL and leaves room for the terminator. With no NUL, find returns npos and
    // min picks the length limit.
    f->stringValue = value.substr(0, std::min<std::size_t>(value.find('\0'), kStringRegisterLength - 1));
    f->writtenString = f->stringValue;
    f->writePending = true;
    return FeatureAccessResult::Ok;
}

// After this call the getters return the stored values again. Unknown names are ignored.
void FeatureModel::endClientWrite(const std::string& name) {
    std::lock_guard lock(mutex_);
    if (Feature* f = findFeature(name)) f->writePending = false;
}

// Commands report Ok even when write-only, and chunk features report Unknown. type is written only
// when the feature exists.
FeatureAccessResult FeatureModel::clientReadable(const std::string& name, int& type) const {
    std::lock_guard lock(mutex_);
    const Feature* f = findFeatureConst(name);
    if (f == nullptr || f->kind == FeatureKind::Chunk) return FeatureAccessResult::Unknown;
    type = f->type;
    return f->access == GEV_ACCESS_WO && f->type != GEV_TYPE_COMMAND ? FeatureAccessResult::WriteOnly
                                                                     : FeatureAccessResult::Ok;
}

// No type check: any feature with a matching entry name answers, and a missing feature or entry
// gives nullopt.
std::optional<std::int64_t> FeatureModel::enumValue(const std::string& feature, const std::string& entry) const {
    std::lock_guard lock(mutex_);
    const Feature* f = findFeatureConst(feature);
    if (f == nullptr) return std::nullopt;
    for (const auto& e : f->entries)
        if (e.name == entry) return e.value;
    return std::nullopt;
}

void FeatureModel::setIdentity(const DeviceIdentity& identity) {
    std::lock_guard lock(mutex_);
    identity_ = identity;
}

DeviceIdentity FeatureModel::identity() const {
    std::lock_guard lock(mutex_);
    return identity_;
}

// Needs exactly 17 characters: six two-digit hex pairs, with ':' or '-' between them, and the two
// separators may be mixed. Parsing runs before the lock is taken, and identity_ changes only when
// the whole text parses.
bool FeatureModel::setMac(const std::string& text) {
    std::array<std::uint8_t, 6> mac{};
    if (text.size() != 17) return false;
    for (std::size_t i = 0; i < 6; ++i) {
        unsigned value = 0;
        for (std::size_t k = 0; k < 2; ++k) {
            const char c = text[i * 3 + k];
            unsigned digit;
            if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
            else return false;
            value = value * 16 + digit;
        }
        if (i < 5 && text[i * 3 + 2] != ':' && text[i * 3 + 2] != '-') return false;
        mac[i] = static_cast<std::uint8_t>(value);
    }
    std::lock_guard lock(mutex_);
    identity_.mac = mac;
    return true;
}

void FeatureModel::setUserName(const std::string& name) {
    std::lock_guard lock(mutex_);
    identity_.userName = name;
}

// The caller holds mutex_. With no parts, Width 640, Height 480 and a 2-byte format give 614400.
// Two chunks with 16 data bytes and chunk mode on add 16 + 16, for 614432 in total. Negative sizes
// count as 0.
std::uint64_t FeatureModel::payloadSizeLocked() const {
    std::uint64_t size = 0;
    if (parts_.empty()) {
        const Feature& w = *findFeatureConst("Width");
        const Feature& h = *findFeatureConst("Height");
        const Feature& p = *findFeatureConst("PixelFormat");
        size = static_cast<std::uint64_t>(std::max<std::int64_t>(w.intValue, 0)) *
               static_cast<std::uint64_t>(std::max<std::int64_t>(h.intValue, 0)) *
               pixelFormatBytes(static_cast<std::uint32_t>(p.intValue));
    } else {
        for (const auto& [id, part] : parts_)
            size += std::uint64_t{part.width} * part.height * pixelFormatBytes(*pixelFormatValue(part.pixelFormat));
    }
    // Each chunk travels as its data followed by its id and length.
    if (chunkCount_ > 0 && findFeatureConst("ChunkModeActive")->intValue != 0)
        size += std::uint64_t{chunkPayload_} + 8ull * chunkCount_;
    return size;
}

std::uint64_t FeatureModel::payloadSize() const {
    std::lock_guard lock(mutex_);
    return payloadSizeLocked();
}

std::vector<PartRecord> FeatureModel::parts() const {
    std::lock_guard lock(mutex_);
    std::vector<PartRecord> result;
    for (const auto& [id, part] : parts_) result.push_back(part);
    return result;
}

// The same chunk share as payloadSizeLocked, in 32 bits, or 0 when chunk mode is off or there are
// no chunks.
std::uint32_t FeatureModel::chunkPayloadSize() const {
    std::lock_guard lock(mutex_);
    return chunkCount_ > 0 && findFeatureConst("ChunkModeActive")->intValue != 0 ? chunkPayload_ + 8u * chunkCount_
                                                                                 : 0u;
}

bool FeatureModel::chunkModeActive() const {
    std::lock_guard lock(mutex_);
    return findFeatureConst("ChunkModeActive")->intValue != 0;
}

// Chunk features are skipped and keep their address. Each slot takes its register width rounded up
// to 8, so from base 0x1000 an integer goes at 0x1000 and a float at 0x1008, leaving 0x1010 as the
// returned next free address.
std::uint32_t assignRegisterAddresses(std::vector<Feature>& features, std::uint32_t base) {
    std::uint32_t next = base;
    for (auto& f : features) {
        if (f.kind == FeatureKind::Chunk) continue;
        f.address = next;
        next += (registerLength(f.type) + 7u) & ~7u;
    }
    return next;
}

// Addresses are reassigned on every call. Features added afterwards stay at address 0 until the
// next call, and featureAt skips them.
std::uint32_t FeatureModel::assignAddresses(std::uint32_t base) {
    std::lock_guard lock(mutex_);
    return assignRegisterAddresses(features_, base);
}

// Idempotent. An enumeration whose value has no entry is moved to its first entry, so one left at
// 0 with entries 1 and 2 takes 1.
void FeatureModel::freeze() {
    std::lock_guard lock(mutex_);
    if (frozen_) return;
    frozen_ = true;
    for (auto& f : features_)
        if (f.type == GEV_TYPE_ENUMERATION && !f.entries.empty() && !hasEntry(f, f.intValue))
            f.intValue = f.entries.front().value;
    // Chunk mode changes the payload as ChunkEnable does, so it is locked with the other stream settings.
    Feature& chunkMode = *findFeature("ChunkModeActive");
    // Runs only when a TLParamsLocked feature exists and no pIsLocked element was added by hand.
    // regTLParamsLocked resolves to that feature through referencedFeature.
    if (findFeatureConst("TLParamsLocked") != nullptr && !hasElement(chunkMode.elements, "pIsLocked"))
        chunkMode.elements.push_back({"pIsLocked", "regTLParamsLocked", false, {}});
}

bool FeatureModel::frozen() const {
    std::lock_guard lock(mutex_);
    return frozen_;
}

std::vector<Category> FeatureModel::categories() const {
    std::lock_guard lock(mutex_);
    return categories_;
}

// The copies hold the stored PayloadSize value; only featureAt and feature fill in the computed
// one.
std::vector<Feature> FeatureModel::features() const {
    std::lock_guard lock(mutex_);
    return features_;
}

std::vector<HelperNode> FeatureModel::helperNodes() const {
    std::lock_guard lock(mutex_);
    return nodes_;
}

std::vector<EventDefinition> FeatureModel::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<ChunkDefinition> FeatureModel::chunks() const {
    std::lock_guard lock(mutex_);
    return chunks_;
}

// Any byte inside a register matches, from address up to but not including address plus its width.
// The scan is linear, and the result is a copy carrying the computed PayloadSize.
std::optional<Feature> FeatureModel::featureAt(std::uint32_t address) const {
    std::lock_guard lock(mutex_);
    for (const auto& f : features_)
        if (f.kind != FeatureKind::Chunk && f.address != 0 && address >= f.address &&
            address < f.address + registerLength(f.type)) {
            Feature copy = f;
            if (f.name == "PayloadSize") copy.intValue = static_cast<std::int64_t>(payloadSizeLocked());
            return copy;
        }
    return std::nullopt;
}

// Returns a copy, with PayloadSize filled in from the current geometry, parts and chunks.
std::optional<Feature> FeatureModel::feature(const std::string& name) const {
    std::lock_guard lock(mutex_);
    const Feature* f = findFeatureConst(name);
    if (f == nullptr) return std::nullopt;
    Feature copy = *f;
    if (name == "PayloadSize") copy.intValue = static_cast<std::int64_t>(payloadSizeLocked());
    return copy;
}

}  // namespace gige
