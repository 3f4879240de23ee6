// The GenICam XML of a described model: xmllint accepts it, every node reference resolves, registers do not
// overlap, and the described elements, SwissKnife variables, ranges, chunk port and padding are where clients look.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tinyxml2.h>

#include "gige/RecordingCamera.h"

namespace {

class GenicamXmlWriterTest : public testing::Test {
protected:
    void SetUp() override {
        auto& c = *camera_;
        c.setDeviceInfo("Corvane", "CV-3D-100", "2.1.0", "Structured-light <3D> sensor & more", "SN1");
        c.addCategory("TLParamsLockedCategory", "Root");
        c.addElement("TLParamsLockedCategory", "Visibility", "Invisible", true);
        c.addFeature(GEV_TYPE_INTEGER, "TLParamsLocked", "TLParamsLockedCategory", GEV_ACCESS_RW, 0, true);
        c.setIntRange("TLParamsLocked", 0, 1, 1);
        c.addElement("regWidth", "pInvalidator", "StackAcquisitionMode", false);
        c.addFeature(GEV_TYPE_ENUMERATION, "ComponentSelector", "ImageFormatControl", GEV_ACCESS_RW, 0, true);
        c.addEnumEntry("ComponentSelector", "CameraImage", 0);
        c.addEnumEntry("ComponentSelector", "Range", 2);
        c.addElement("ComponentSelector", "pIsLocked", "regTLParamsLocked", true);
        c.addElement("ComponentSelector", "pSelected", "PixelFormat", true);
        c.addFeature(GEV_TYPE_INTEGER, "Scan3dCoordinateSelector", "Scan3dControl", GEV_ACCESS_RW, 0, true);
        c.setIntRange("Scan3dCoordinateSelector", 0, 2, 1);
        c.addElement("Scan3dCoordinateSelector", "pSelected", "Scan3dAxisMin", true);
        c.addElement("Scan3dCoordinateSelector", "Unit", "mm", true);
        c.addElement("Scan3dCoordinateSelector", "Representation", "Linear", true);
        c.addFeature(GEV_TYPE_INTEGER, "Scan3dAxisMin", "Scan3dControl", GEV_ACCESS_RO, 0, true);
        c.addNode("IntSwissKnife", "IntRangeActive", "ImageFormatControl", 0);
        c.addElement("IntRangeActive", "Visibility", "Invisible", true);
        c.addElement("IntRangeActive", "pVariable", "ComponentSelector", true);
        c.addElementWithAttribute("IntRangeActive", "pVariable", "ComponentSelector", "Name", "VAR1");
        c.addElement("IntRangeActive", "Formula", "(VAR1=2)", false);
        c.addPixelFormat("Coord3D_ABC32f");
        c.addEnumEntryElement("PixelFormat", "Coord3D_ABC32f", "pIsAvailable", "IntRangeActive", true);
        c.addFeature(GEV_TYPE_ENUMERATION, "StackAcquisitionMode", "AcquisitionControl", GEV_ACCESS_RW, 0, true);
        c.addEnumEntry("StackAcquisitionMode", "mode1", 1);
        c.addFeature(GEV_TYPE_FLOAT, "ExposureTime", "AcquisitionControl", GEV_ACCESS_RW, 0, true);
        c.setDescription("ExposureTime", "Sets the exposure time of the integrated camera in \xCE\xBCs.");
        c.removeElement("ExposureTime", "Min", 0);
        c.removeElement("ExposureTime", "Max", 0);
        c.addFeature(GEV_TYPE_FLOAT, "ExposureTimeMin", "AcquisitionControl", GEV_ACCESS_RW, 0, true);
        c.addFeature(GEV_TYPE_FLOAT, "ExposureTimeMax", "AcquisitionControl", GEV_ACCESS_RW, 0, true);
        c.addElement("ExposureTime", "pMin", "regExposureTimeMin", false);
        c.addElement("ExposureTime", "pMax", "regExposureTimeMax", false);
        c.addElement("regExposureTime", "Cachable", "WriteAround", false);
        c.addElement("regExposureTime", "pInvalidator", "StackAcquisitionMode", true);
        c.addFeature(GEV_TYPE_STRING, "DeviceVendorName", "DeviceControl", GEV_ACCESS_RO, 0, true);
        c.addFeature(GEV_TYPE_COMMAND, "TriggerSoftware", "AcquisitionControl", GEV_ACCESS_WO, 0, true);
        c.addElement("TriggerSoftware", "CommandValue", "1", true);
        c.addFeature(GEV_TYPE_BOOLEAN, "ComponentEnable", "ImageFormatControl", GEV_ACCESS_RW, 0, true);
        c.addChunkCategory("ChunkDataControl");
        c.addChunk(0xFFFFF0, "ChunkTemperature", "ChunkDataControl", 1, 4, 0);
        c.addEventCategory("EventControl");
        c.addEvent(36868, "DLPReady", "EventControl", 1, 1, 0);
        c.addElement("regStackAcquisitionMode", "pInvalidator", "EventDLPReadyTimestamp", true);
        xml_ = c.genicamXml();
        ASSERT_EQ(doc_.Parse(xml_.c_str(), xml_.size()), tinyxml2::XML_SUCCESS);
        root_ = doc_.FirstChildElement("RegisterDescription");
        ASSERT_NE(root_, nullptr);
        for (auto* n = root_->FirstChildElement(); n != nullptr; n = n->NextSiblingElement())
            if (const char* name = n->Attribute("Name")) nodes_[name] = n;
    }

    const tinyxml2::XMLElement* node(const std::string& name) const {
        const auto it = nodes_.find(name);
        return it == nodes_.end() ? nullptr : it->second;
    }
    static std::string text(const tinyxml2::XMLElement* parent, const char* child) {
        const auto* e = parent == nullptr ? nullptr : parent->FirstChildElement(child);
        return e != nullptr && e->GetText() != nullptr ? e->GetText() : "";
    }

    std::unique_ptr<RecordingCamera> camera_ = createRecordingCamera();
    std::string xml_;
    tinyxml2::XMLDocument doc_;
    const tinyxml2::XMLElement* root_ = nullptr;
    std::map<std::string, const tinyxml2::XMLElement*> nodes_;
};

TEST_F(GenicamXmlWriterTest, XmllintAcceptsTheDocument) {
    std::ofstream("device.xml") << xml_;
    EXPECT_EQ(std::system("xmllint --noout device.xml"), 0);
    EXPECT_EQ(xml_.size() % 4, 0u);
    EXPECT_STREQ(root_->Attribute("SchemaMajorVersion"), "1");
    EXPECT_STREQ(root_->Attribute("SchemaMinorVersion"), "1");
    EXPECT_STREQ(root_->Attribute("xmlns"), "http://www.genicam.org/GenApi/Version_1_1");
    EXPECT_STREQ(root_->Attribute("ToolTip"), "Structured-light <3D> sensor & more");
}

TEST_F(GenicamXmlWriterTest, EveryNodeReferenceResolves) {
    std::function<void(const tinyxml2::XMLElement*)> visit = [&](const tinyxml2::XMLElement* e) {
        for (auto* c = e->FirstChildElement(); c != nullptr; c = c->NextSiblingElement()) {
            const std::string name = c->Name();
            if (name.size() > 1 && name[0] == 'p' && std::isupper(static_cast<unsigned char>(name[1])) && c->GetText()) {
                EXPECT_NE(node(c->GetText()), nullptr) << name << " -> " << c->GetText();
            }
            visit(c);
        }
    };
    visit(root_);
    EXPECT_NE(node("Device"), nullptr);
    EXPECT_NE(node("Root"), nullptr);
}

TEST_F(GenicamXmlWriterTest, RegistersDoNotOverlap) {
    std::map<unsigned long, unsigned long> spans;
    for (const auto& [name, n] : nodes_) {
        const std::string type = n->Name();
        if ((type != "IntReg" && type != "FloatReg" && type != "StringReg") || text(n, "pPort") != "Device") continue;
        const unsigned long address = std::stoul(text(n, "Address"), nullptr, 16);
        if (address < 0x10000) continue;  // bootstrap registers of the transport layer
        spans[address] = std::stoul(text(n, "Length"));
    }
    ASSERT_GT(spans.size(), 10u);
    unsigned long end = 0;
    for (const auto& [address, length] : spans) {
        EXPECT_GE(address, end);
        end = address + length;
    }
    EXPECT_EQ(text(node("DeviceVendorName"), "Length"), "128");
}

TEST_F(GenicamXmlWriterTest, SwissKnifeVariablesCarryTheirNames) {
    const auto* knife = node("IntRangeActive");
    ASSERT_NE(knife, nullptr);
    EXPECT_STREQ(knife->Name(), "IntSwissKnife");
    const auto* variable = knife->FirstChildElement("pVariable");
    ASSERT_NE(variable, nullptr);
    EXPECT_STREQ(variable->Attribute("Name"), "VAR1");
    EXPECT_STREQ(variable->GetText(), "ComponentSelector");
    EXPECT_EQ(variable->NextSiblingElement("pVariable"), nullptr);
    EXPECT_EQ(text(knife, "Formula"), "(VAR1=2)");
    EXPECT_EQ(text(knife, "Visibility"), "Invisible");
}

TEST_F(GenicamXmlWriterTest, RemovedBoundsGiveWayToTheirPointers) {
    const auto* exposure = node("ExposureTime");
    ASSERT_NE(exposure, nullptr);
    EXPECT_EQ(exposure->FirstChildElement("Min"), nullptr);
    EXPECT_EQ(exposure->FirstChildElement("Max"), nullptr);
    EXPECT_EQ(text(exposure, "pMin"), "regExposureTimeMin");
    EXPECT_EQ(text(exposure, "ToolTip"), "Sets the exposure time of the integrated camera in \xCE\xBCs.");
    EXPECT_EQ(text(node("regExposureTime"), "Cachable"), "WriteAround");
    EXPECT_EQ(text(node("ExposureTimeMin"), "Min"), "-3.4e+38");
}

TEST_F(GenicamXmlWriterTest, EntriesAndElementsAreWhereClientsLook) {
    const auto* format = node("PixelFormat");
    ASSERT_NE(format, nullptr);
    std::map<std::string, std::string> entries;
    for (auto* e = format->FirstChildElement("EnumEntry"); e != nullptr; e = e->NextSiblingElement("EnumEntry"))
        entries[e->Attribute("Name")] = text(e, "Value") + "|" + text(e, "pIsAvailable");
    EXPECT_EQ(entries["Coord3D_ABC32f"], "39846080|IntRangeActive");
    EXPECT_EQ(entries["Mono8"], "17301505|");
    const auto* command = node("TriggerSoftware");
    int values = 0;
    for (auto* e = command->FirstChildElement("CommandValue"); e != nullptr; e = e->NextSiblingElement("CommandValue")) ++values;
    EXPECT_EQ(values, 1);
    EXPECT_EQ(text(node("TLParamsLockedCategory"), "Visibility"), "Invisible");
    std::set<std::string> invalidators;
    for (auto* e = node("regStackAcquisitionMode")->FirstChildElement("pInvalidator"); e; e = e->NextSiblingElement("pInvalidator"))
        invalidators.insert(e->GetText());
    EXPECT_EQ(invalidators, std::set<std::string>{"EventDLPReadyTimestamp"});
}

// The GenApi 1.1 content models put the value and its description first and the selected features last:
// Enumeration: EnumEntry, pValue, pSelected; Integer: pValue, Min, Max, Inc, Unit, Representation, pSelected.
TEST_F(GenicamXmlWriterTest, ChildrenFollowTheSchemasOrder) {
    const std::map<std::string, std::vector<std::string>> orders = {
        {"Enumeration", {"EnumEntry", "pValue", "pSelected"}},
        {"Integer", {"pValue", "Min", "Max", "Inc", "Unit", "Representation", "pSelected"}},
    };
    for (const char* name : {"ComponentSelector", "Scan3dCoordinateSelector"}) {
        const auto* feature = node(name);
        ASSERT_NE(feature, nullptr) << name;
        const auto& order = orders.at(feature->Name());
        std::vector<std::string> seen;
        for (auto* c = feature->FirstChildElement(); c != nullptr; c = c->NextSiblingElement())
            if (std::find(order.begin(), order.end(), c->Name()) != order.end() &&
                (seen.empty() || seen.back() != c->Name()))
                seen.push_back(c->Name());
        std::vector<std::string> expected;
        for (const auto& element : order)
            if (std::find(seen.begin(), seen.end(), element) != seen.end()) expected.push_back(element);
        EXPECT_EQ(seen, expected) << name;
        EXPECT_EQ(seen.back(), "pSelected") << name;
    }
}

TEST_F(GenicamXmlWriterTest, ChunkFeatureReadsFromItsChunkPort) {
    const auto* reg = node("regChunkTemperature");
    ASSERT_NE(reg, nullptr);
    const std::string port = text(reg, "pPort");
    ASSERT_NE(node(port), nullptr);
    EXPECT_EQ(text(node(port), "ChunkID"), "FFFFF0");
    EXPECT_EQ(text(reg, "Length"), "4");
}

TEST_F(GenicamXmlWriterTest, CategoriesListTheirFeaturesAndSubcategories) {
    std::set<std::string> rootChildren;
    for (auto* e = node("Root")->FirstChildElement("pFeature"); e != nullptr; e = e->NextSiblingElement("pFeature"))
        rootChildren.insert(e->GetText());
    for (const char* c : {"ImageFormatControl", "AcquisitionControl", "TLParamsLockedCategory", "DeviceControl",
                          "ChunkDataControl", "EventControl", "TransportLayerControl"})
        EXPECT_EQ(rootChildren.count(c), 1u) << c;
    std::set<std::string> events;
    for (auto* e = node("EventControl")->FirstChildElement("pFeature"); e != nullptr; e = e->NextSiblingElement("pFeature"))
        events.insert(e->GetText());
    EXPECT_EQ(events.count("EventDLPReadyTimestamp"), 1u);
}

}  // namespace
