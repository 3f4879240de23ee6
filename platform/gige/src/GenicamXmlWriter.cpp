// Writes the GenICam description of a feature model.
#include "GenicamXmlWriter.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include <pugixml.hpp>

#include "Bootstrap.h"

namespace gige {
namespace {

// Formats as uppercase hex with a 0x prefix, e.g. 65536 gives "0x10000"; 24 bytes hold "0x", 16
// digits and the terminator.
std::string hex(std::uint64_t value) {
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "0x%llX", static_cast<unsigned long long>(value));
    return buffer;
}

// std::to_chars with no format gives the shortest text that reads back as the same float, e.g.
// 0.1f gives "0.1". It writes no terminator, so the string is built from the range up to the
// returned end.
std::string floatText(float value) {
    char buffer[32];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    return std::string(buffer, end);
}

// Position of an element inside a feature node (GenApi 1.1 order); unknown elements go before the value. The
// selected features close the node, after the value's description.
int featureRank(const std::string& name) {
    // Min shares its rank with pMin, and Max with pMax, because writeFeature writes only one of
    // each pair. pSelected at 300 sorts after every other known element.
    static const std::map<std::string, int> ranks = {
        {"ToolTip", 10},         {"Description", 20},  {"DisplayName", 30},   {"Visibility", 40},
        {"EventID", 50},         {"pIsImplemented", 60}, {"pIsAvailable", 70}, {"pIsLocked", 80},
        {"ImposedAccessMode", 90}, {"pError", 100},    {"pAlias", 110},       {"pInvalidator", 120},
        {"Streamable", 130},     {"pSelected", 300},   {"pVariable", 150},    {"pValue", 160},
        {"OnValue", 165},        {"OffValue", 166},    {"CommandValue", 167}, {"Min", 170},
        {"pMin", 170},           {"Max", 180},         {"pMax", 180},         {"Inc", 190},
        {"Unit", 195},           {"Representation", 200}, {"Formula", 220},    {"Length", 230},
    };
    const auto it = ranks.find(name);
    // The default of 155 falls between pVariable (150) and pValue (160).
    return it == ranks.end() ? 155 : it->second;
}

// Position of an element inside a register node.
int registerRank(const std::string& name) {
    // Feature-level elements such as ToolTip keep low ranks, so a StringReg that mixes feature and
    // register elements still starts with them.
    static const std::map<std::string, int> ranks = {
        {"ToolTip", 10},  {"Description", 20}, {"Visibility", 40}, {"pIsAvailable", 70}, {"pIsLocked", 80},
        {"Streamable", 130}, {"Address", 300}, {"Length", 310},    {"AccessMode", 320},  {"pPort", 330},
        {"Cachable", 340}, {"PollingTime", 350}, {"pInvalidator", 360}, {"Sign", 370},   {"LSB", 371},
        {"MSB", 372},     {"Endianess", 380},
    };
    const auto it = ranks.find(name);
    // Unknown register elements get 135: after Streamable and before Address.
    return it == ranks.end() ? 135 : it->second;
}

// A detached copy of an element. Generated children and described elements can then be gathered
// and sorted together before any XML node exists.
struct Child {
    std::string name;
    std::string value;
    std::vector<std::pair<std::string, std::string>> attributes;
};

// Appends the children of a node sorted by rank (stable: equal ranks keep their order).
void appendChildren(pugi::xml_node node, std::vector<Child> children, int (*rank)(const std::string&)) {
    // The vector is taken by value, so sorting never reorders the caller's list. Stability keeps,
    // for example, two elements of rank 155 in the order they were added.
    std::stable_sort(children.begin(), children.end(),
                     [rank](const Child& a, const Child& b) { return rank(a.name) < rank(b.name); });
    for (const auto& c : children) {
        auto child = node.append_child(c.name.c_str());
        for (const auto& [name, value] : c.attributes) child.append_attribute(name.c_str()) = value.c_str();
        // The text is set even when the value is empty, which gives an empty element.
        child.text() = c.value.c_str();
    }
}

void addElements(std::vector<Child>& children, const std::vector<Element>& elements) {
    // Only the name, value and attributes are carried over; the element's flag is not written.
    for (const auto& e : elements) children.push_back({e.name, e.value, e.attributes});
}

bool hasElement(const std::vector<Element>& elements, const std::string& name) {
    return std::any_of(elements.begin(), elements.end(), [&](const Element& e) { return e.name == name; });
}

bool isImageGeometry(const Feature& f) {
    // Only library features count, so a described feature that is also named Width gets no fixed
    // bounds and no NoCache.
    return f.library && (f.name == "Width" || f.name == "Height" || f.name == "OffsetX" || f.name == "OffsetY");
}

const char* accessText(int access) {
    // Any access code other than RO or WO becomes RW.
    return access == GEV_ACCESS_RO ? "RO" : access == GEV_ACCESS_WO ? "WO" : "RW";
}

const char* nodeName(int type) {
    switch (type) {
        case GEV_TYPE_INTEGER: return "Integer";
        case GEV_TYPE_FLOAT: return "Float";
        case GEV_TYPE_BOOLEAN: return "Boolean";
        case GEV_TYPE_COMMAND: return "Command";
        case GEV_TYPE_ENUMERATION: return "Enumeration";
        // String features never reach this switch, since writeFeature names their node directly.
        // The default covers only types not listed here.
        default: return "StringReg";
    }
}

pugi::xml_node startNode(pugi::xml_node parent, const char* type, const std::string& name) {
    auto node = parent.append_child(type);
    node.append_attribute("Name") = name.c_str();
    // Every node made here starts in the Custom namespace. Transport features overwrite this with
    // Standard afterwards.
    node.append_attribute("NameSpace") = "Custom";
    return node;
}

// Writes the feature node, then the register node "reg<name>" that its pValue names. A string
// feature is the exception and is written as one StringReg node. A chunk feature's register sits
// at address 0 with length 4, is RO and uses its chunk's port instead of Device.
void writeFeature(pugi::xml_node root, const Feature& f, const std::string& chunkPort) {
    std::vector<Child> children;
    if (!f.description.empty()) {
        // One description text serves both as ToolTip and Description.
        children.push_back({"ToolTip", f.description, {}});
        children.push_back({"Description", f.description, {}});
    }
    // Invisible is added only when the described elements set no Visibility themselves, so the
    // node never carries two.
    if (!f.visible && !hasElement(f.elements, "Visibility")) children.push_back({"Visibility", "Invisible", {}});
    addElements(children, f.elements);
    const std::string reg = "reg" + f.name;

    if (f.type == GEV_TYPE_STRING) {
        // The string feature is its own register.
        addElements(children, f.registerElements);
        children.push_back({"Address", hex(f.address), {}});
        children.push_back({"Length", std::to_string(kStringRegisterLength), {}});
        children.push_back({"AccessMode", accessText(f.access), {}});
        children.push_back({"pPort", "Device", {}});
        auto node = startNode(root, "StringReg", f.name);
        std::stable_sort(children.begin(), children.end(), [](const Child& a, const Child& b) {
            return registerRank(a.name) < registerRank(b.name);
        });
        // Feature and register elements are ranked together by registerRank. Feature-only elements
        // with no register rank land at 135, before Address.
        appendChildren(node, children, registerRank);
        return;
    }

    auto node = startNode(root, nodeName(f.type), f.name);
    if (f.type == GEV_TYPE_ENUMERATION) {
        // Entries come after the common elements and before pValue; the selected features close the node.
        std::vector<Child> head;
        std::vector<Child> selected;
        // pSelected elements are held back so they can follow pValue. Every other child, pSelected
        // included, keeps its order within its group.
        for (auto& c : children) (c.name == "pSelected" ? selected : head).push_back(c);
        appendChildren(node, head, featureRank);
        for (const auto& entry : f.entries) {
            auto e = node.append_child("EnumEntry");
            e.append_attribute("Name") = entry.name.c_str();
            e.append_attribute("NameSpace") = "Custom";
            std::vector<Child> entryChildren;
            addElements(entryChildren, entry.elements);
            entryChildren.push_back({"Value", std::to_string(entry.value), {}});
            // Value gets rank 1000 so it comes after every described element of the entry.
            appendChildren(e, entryChildren, [](const std::string& n) { return n == "Value" ? 1000 : featureRank(n); });
        }
        // pValue is appended directly rather than ranked, so it falls after the last EnumEntry.
        node.append_child("pValue").text() = reg.c_str();
        appendChildren(node, selected, featureRank);
    } else {
        children.push_back({"pValue", reg, {}});
        // Chunk integers get no Min, Max or Inc at all.
        if (f.type == GEV_TYPE_INTEGER && f.kind != FeatureKind::Chunk && isImageGeometry(f)) {
            // The stream's own value is the only one taken: Min and Max read as the value, whatever it is now.
            children.push_back({"pMin", reg, {}});
            children.push_back({"pMax", reg, {}});
        } else if (f.type == GEV_TYPE_INTEGER && f.kind != FeatureKind::Chunk) {
            const bool pMin = hasElement(f.elements, "pMin");
            const bool pMax = hasElement(f.elements, "pMax");
            // A described pMin or pMax element takes the place of the fixed bound, and
            // removeElement's minRemoved or maxRemoved drops the bound entirely.
            if (f.hasIntRange && !f.minRemoved && !pMin) children.push_back({"Min", std::to_string(f.intMin), {}});
            if (f.hasIntRange && !f.maxRemoved && !pMax) children.push_back({"Max", std::to_string(f.intMax), {}});
            // An increment of 1 is not written, since it adds no constraint.
            if (f.hasIntRange && f.intInc > 1) children.push_back({"Inc", std::to_string(f.intInc), {}});
        } else if (f.type == GEV_TYPE_FLOAT) {
            const bool pMin = hasElement(f.elements, "pMin");
            const bool pMax = hasElement(f.elements, "pMax");
            // A float without a range is bounded near the float limits, about ±3.4e38, so Min and
            // Max are still written unless they were removed or given through pMin and pMax.
            const float lo = f.hasFloatRange ? f.floatMin : -3.4e38f;
            const float hi = f.hasFloatRange ? f.floatMax : 3.4e38f;
            if (!f.minRemoved && !pMin) children.push_back({"Min", floatText(lo), {}});
            if (!f.maxRemoved && !pMax) children.push_back({"Max", floatText(hi), {}});
            // The values the device takes: a write off the increment is refused.
            if (f.hasFloatRange && f.floatInc > 0.0f) children.push_back({"Inc", floatText(f.floatInc), {}});
        } else if (f.type == GEV_TYPE_BOOLEAN) {
            // The 1 and 0 match the only Boolean values a client write is allowed to take.
            children.push_back({"OnValue", "1", {}});
            children.push_back({"OffValue", "0", {}});
        } else if (f.type == GEV_TYPE_COMMAND && !hasElement(f.elements, "CommandValue")) {
            // A described CommandValue is kept; otherwise the command writes 1.
            children.push_back({"CommandValue", "1", {}});
        }
        appendChildren(node, children, featureRank);
    }

    // The register behind the feature.
    std::vector<Child> regChildren;
    addElements(regChildren, f.registerElements);
    const bool chunk = f.kind == FeatureKind::Chunk;
    // Chunk data is read at offset 0 of its chunk port, not from the device's register map.
    regChildren.push_back({"Address", hex(chunk ? 0 : f.address), {}});
    regChildren.push_back({"Length", std::to_string(chunk ? 4u : registerLength(f.type)), {}});
    // A command's register is RW whatever the feature's access, and a chunk's register is always
    // RO.
    regChildren.push_back({"AccessMode", chunk ? "RO" : f.type == GEV_TYPE_COMMAND ? "RW" : accessText(f.access), {}});
    regChildren.push_back({"pPort", chunk ? chunkPort : "Device", {}});
    // Values the device changes on its own (the payload, the geometry of the part sent) are read every time.
    if (!hasElement(f.registerElements, "Cachable") && (isImageGeometry(f) || (f.library && f.name == "PayloadSize")))
        regChildren.push_back({"Cachable", "NoCache", {}});
    // FloatReg takes no Sign. Integers are Signed, while Boolean, enumeration and command
    // registers are Unsigned.
    if (f.type != GEV_TYPE_FLOAT)
        regChildren.push_back({"Sign", f.type == GEV_TYPE_INTEGER ? "Signed" : "Unsigned", {}});
    regChildren.push_back({"Endianess", "BigEndian", {}});
    // Every non-float type, Boolean, enumeration and command included, is backed by an IntReg.
    auto regNode = startNode(root, f.type == GEV_TYPE_FLOAT ? "FloatReg" : "IntReg", reg);
    appendChildren(regNode, regChildren, registerRank);
}

// A register on the device port (bits 16 to 31, big-endian numbering, when masked); a NoCache register is read
// every time, for a value that the device changes on its own.
void writeRegister(pugi::xml_node root, const std::string& name, std::uint32_t address, unsigned length,
                   const char* access, bool masked, bool noCache = false) {
    // Unlike the feature registers, the children are written in a fixed order and never ranked.
    // LSB 31 and MSB 16 select the low 16 bits of the 32-bit word in big-endian bit numbering.
    auto reg = startNode(root, masked ? "MaskedIntReg" : "IntReg", name);
    reg.append_child("Address").text() = hex(address).c_str();
    reg.append_child("Length").text() = std::to_string(length).c_str();
    reg.append_child("AccessMode").text() = access;
    reg.append_child("pPort").text() = "Device";
    if (noCache) reg.append_child("Cachable").text() = "NoCache";
    if (masked) {
        reg.append_child("LSB").text() = "31";
        reg.append_child("MSB").text() = "16";
    }
    reg.append_child("Sign").text() = "Unsigned";
    reg.append_child("Endianess").text() = "BigEndian";
}

// A transport-layer feature on a bootstrap register.
void writeTransport(pugi::xml_node root, const char* name, std::uint32_t address, unsigned length, const char* access,
                    bool masked) {
    auto node = startNode(root, "Integer", name);
    // startNode has just set Custom; transport features are renamed into the Standard namespace.
    node.attribute("NameSpace") = "Standard";
    node.append_child("pValue").text() = (std::string("reg") + name).c_str();
    writeRegister(root, std::string("reg") + name, address, length, access, masked);
}

// GevSCPD: its Max follows the payload and the packet size, and it reads as the delay the stream uses.
void writePacketDelay(pugi::xml_node root, std::chrono::milliseconds maxBlockPacing) {
    // Max comes from regGevSCPDMax, a read-only register that the device computes. Both registers
    // are NoCache, so a client rereads the delay and its bound after PayloadSize or the packet
    // size changes.
    auto node = startNode(root, "Integer", "GevSCPD");
    node.attribute("NameSpace") = "Standard";
    // The bound is shown in whole milliseconds; the default option of 2000 gives "2000 ms".
    const std::string text =
        "Delay between the packets of a block, in ticks of 1 ns. The pauses of one block add up to " +
        std::to_string(maxBlockPacing.count()) +
        " ms at most, so Max follows PayloadSize and GevSCPSPacketSize: a larger delay is refused, and after a "
        "change that makes blocks larger the delay reads as the one the stream uses.";
    node.append_child("ToolTip").text() = text.c_str();
    node.append_child("Description").text() = text.c_str();
    node.append_child("pValue").text() = "regGevSCPD";
    node.append_child("Min").text() = "0";
    node.append_child("pMax").text() = "regGevSCPDMax";
    writeRegister(root, "regGevSCPD", reg::kScpd, 4, "RW", false, true);
    writeRegister(root, "regGevSCPDMax", reg::kScpdMax, 4, "RO", false, true);
}

}  // namespace

std::string GenicamXmlWriter::write(const FeatureModel& model, const Options& options) {
    std::vector<Feature> features = model.features();
    // The addresses are only given to this local copy; the model is left unchanged. Chunk features
    // are excluded from the test because their registers stay at address 0.
    if (std::any_of(features.begin(), features.end(),
                    [](const Feature& f) { return f.kind != FeatureKind::Chunk && f.address == 0; }))
        assignRegisterAddresses(features, options.featureBase);
    for (auto& f : features)
        if (f.name == "PayloadSize") f.intValue = static_cast<std::int64_t>(model.payloadSize());
    const auto categories = model.categories();
    const auto nodes = model.helperNodes();
    const auto chunks = model.chunks();
    const DeviceIdentity identity = model.identity();

    pugi::xml_document doc;
    auto decl = doc.append_child(pugi::node_declaration);
    decl.append_attribute("version") = "1.0";
    decl.append_attribute("encoding") = "utf-8";
    auto root = doc.append_child("RegisterDescription");
    // The identity's model, vendor and description label the whole description.
    root.append_attribute("ModelName") = identity.model.c_str();
    root.append_attribute("VendorName") = identity.vendor.c_str();
    root.append_attribute("ToolTip") = identity.description.c_str();
    root.append_attribute("StandardNameSpace") = "GEV";
    root.append_attribute("SchemaMajorVersion") = "1";
    root.append_attribute("SchemaMinorVersion") = "1";
    root.append_attribute("SchemaSubMinorVersion") = "0";
    root.append_attribute("MajorVersion") = "1";
    root.append_attribute("MinorVersion") = "0";
    root.append_attribute("SubMinorVersion") = "0";
    root.append_attribute("ProductGuid") = "5E1D3C4A-7B2F-4C61-9A0E-2B6F1D8C3A57";
    root.append_attribute("VersionGuid") = "9C2E6A1F-3D4B-4E8A-B5C7-0F1A2D3E4B69";
    root.append_attribute("xmlns") = "http://www.genicam.org/GenApi/Version_1_1";
    root.append_attribute("xmlns:xsi") = "http://www.w3.org/2001/XMLSchema-instance";
    root.append_attribute("xsi:schemaLocation") =
        "http://www.genicam.org/GenApi/Version_1_1 http://www.genicam.org/GenApi/GenApiSchema_Version_1_1.xsd";

    // Categories: the described ones, those that features name without describing them, and the transport layer.
    std::vector<std::pair<std::string, std::string>> tree;  // name, parent
    std::set<std::string> known;
    for (const auto& c : categories) {
        tree.emplace_back(c.name, c.parent);
        known.insert(c.name);
    }
    // A category that only a feature names is hung under Root. The insert reports true only the
    // first time, so each such name is added once, and Root is never made its own child.
    for (const auto& f : features)
        if (f.category != "Root" && known.insert(f.category).second) tree.emplace_back(f.category, "Root");
    tree.emplace_back("TransportLayerControl", "Root");
    const char* transport[] = {"GevSCPSPacketSize", "GevSCPD",         "GevSCDA",     "GevSCPHostPort",
                               "GevTimestampTickFrequency", "GevHeartbeatTimeout", "GevMCDA", "GevMCPHostPort"};

    // The pFeature list is built from subcategories in tree order, then the features of that
    // category, then the transport features (for TransportLayerControl only). The child != name
    // test keeps a category from listing itself.
    const auto writeCategory = [&](const std::string& name, const std::vector<Element>* elements) {
        auto node = root.append_child("Category");
        node.append_attribute("Name") = name.c_str();
        node.append_attribute("NameSpace") = name == "Root" ? "Standard" : "Custom";
        std::vector<Child> children;
        if (elements) addElements(children, *elements);
        appendChildren(node, children, featureRank);
        for (const auto& [child, parent] : tree)
            if (parent == name && child != name) node.append_child("pFeature").text() = child.c_str();
        for (const auto& f : features)
            if (f.category == name) node.append_child("pFeature").text() = f.name.c_str();
        if (name == "TransportLayerControl")
            for (const char* t : transport) node.append_child("pFeature").text() = t;
    };
    // Root is written first and has no described elements.
    writeCategory("Root", nullptr);
    for (const auto& [name, parent] : tree) {
        const std::vector<Element>* elements = nullptr;
        for (const auto& c : categories)
            if (c.name == name) elements = &c.elements;
        writeCategory(name, elements);
    }

    // The map is ordered by id, so the chunk ports below are written in ascending id order.
    std::map<std::uint32_t, std::string> chunkPorts;
    for (const auto& c : chunks) chunkPorts[c.id] = "ChunkPort" + std::to_string(c.id);
    // Features that are not chunk data get an empty port name, which writeFeature never uses for
    // them.
    for (const auto& f : features) writeFeature(root, f, f.kind == FeatureKind::Chunk ? chunkPorts[f.chunkId] : "");

    for (const auto& n : nodes) {
        // The helper node's described type becomes the element name as given, and its elements are
        // ranked like a feature's.
        auto node = root.append_child(n.type.c_str());
        node.append_attribute("Name") = n.name.c_str();
        node.append_attribute("NameSpace") = "Custom";
        std::vector<Child> children;
        addElements(children, n.elements);
        appendChildren(node, children, featureRank);
    }

    // Packet size and the two host ports are masked to the low 16 bits of their registers. The
    // tick frequency reads 8 bytes starting at the high register.
    writeTransport(root, "GevSCPSPacketSize", reg::kScpsPacketSize, 4, "RW", true);
    writePacketDelay(root, options.maxBlockPacing);
    writeTransport(root, "GevSCDA", reg::kScda, 4, "RW", false);
    writeTransport(root, "GevSCPHostPort", reg::kScpHostPort, 4, "RW", true);
    writeTransport(root, "GevTimestampTickFrequency", reg::kTickFrequencyHigh, 8, "RO", false);
    writeTransport(root, "GevHeartbeatTimeout", reg::kHeartbeatTimeout, 4, "RW", false);
    writeTransport(root, "GevMCDA", reg::kMcda, 4, "RW", false);
    writeTransport(root, "GevMCPHostPort", reg::kMcpHostPort, 4, "RW", true);

    // Device is the port that every non-chunk register names in pPort.
    auto port = root.append_child("Port");
    port.append_attribute("Name") = "Device";
    port.append_attribute("NameSpace") = "Standard";
    for (const auto& [id, name] : chunkPorts) {
        auto chunkPort = root.append_child("Port");
        chunkPort.append_attribute("Name") = name.c_str();
        chunkPort.append_attribute("NameSpace") = "Custom";
        char idText[16];
        // The ChunkID is written as bare hex while the port name uses decimal, e.g. id 26 gives
        // "ChunkPort26" with ChunkID "1A".
        std::snprintf(idText, sizeof idText, "%X", id);
        chunkPort.append_child("ChunkID").text() = idText;
    }

    std::ostringstream out;
    doc.save(out, "  ", pugi::format_default, pugi::encoding_utf8);
    std::string text = out.str();
    while (text.size() % 4 != 0) text += ' ';
    return text;
}

}  // namespace gige
