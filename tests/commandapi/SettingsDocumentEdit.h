// Edits of saved settings texts and state files, as an outside editor would make them.
#pragma once

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include <tinyxml2.h>

#include "support/FileBytes.h"

namespace iqs::test {

/// \p document with the leaf \p leaf of the parameter at \p key (colon-separated sections) set to \p value; tinyxml2
/// reads and writes the document.
inline std::string withLeaf(const std::string& document, const std::string& key, const std::string& leaf,
                            const std::string& value) {
    tinyxml2::XMLDocument xml;
    EXPECT_EQ(xml.Parse(document.c_str()), tinyxml2::XML_SUCCESS);
    tinyxml2::XMLElement* element = xml.FirstChildElement("device");
    std::stringstream path(key);
    for (std::string section; element != nullptr && std::getline(path, section, ':');)
        element = element->FirstChildElement(section.c_str());
    if (element != nullptr) element = element->FirstChildElement(leaf.c_str());
    EXPECT_NE(element, nullptr) << key << " " << leaf;
    if (element == nullptr) return document;
    element->SetText(value.c_str());
    tinyxml2::XMLPrinter printer;
    xml.Print(&printer);
    return printer.CStr();
}

/// The text of the leaf \p leaf of the parameter at \p key in \p document, or "(none)".
inline std::string leafOf(const std::string& document, const std::string& key, const std::string& leaf) {
    tinyxml2::XMLDocument xml;
    if (xml.Parse(document.c_str()) != tinyxml2::XML_SUCCESS) return "(none)";
    const tinyxml2::XMLElement* element = xml.FirstChildElement("device");
    std::stringstream path(key);
    for (std::string section; element != nullptr && std::getline(path, section, ':');)
        element = element->FirstChildElement(section.c_str());
    if (element != nullptr) element = element->FirstChildElement(leaf.c_str());
    if (element == nullptr) return "(none)";
    return element->GetText() != nullptr ? element->GetText() : "";
}

/// The settings text of a ".sta" file.
inline std::string stateSettings(const Bytes& state) {
    uint32_t length = 0;
    if (state.size() >= 4) std::memcpy(&length, state.data(), 4);
    EXPECT_LE(uint64_t{length} + 4, state.size());
    if (uint64_t{length} + 4 > state.size()) return {};
    return std::string(state.begin() + 4, state.begin() + 4 + length);
}

/// \p state with its settings text replaced by \p settings.
inline Bytes withStateSettings(const Bytes& state, const std::string& settings) {
    const size_t rest = state.size() - 4 - stateSettings(state).size();
    // Sized first and filled in place (g++ 12 warns falsely about inserting a string's bytes into the vector).
    Bytes out(4 + settings.size() + rest);
    const auto length = static_cast<uint32_t>(settings.size());
    for (size_t i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(length >> (8 * i));
    if (!settings.empty()) std::memcpy(out.data() + 4, settings.data(), settings.size());
    if (rest > 0) std::memcpy(out.data() + 4 + settings.size(), state.data() + state.size() - rest, rest);
    return out;
}

}  // namespace iqs::test
