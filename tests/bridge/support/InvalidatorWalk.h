// What a caching GenICam client relies on: a register it keeps may change only through a write of a feature its
// node or the feature it feeds names as pInvalidator, and only before that write is answered, unless it is read
// every time (NoCache, PollingTime); a write-through register (the default) holds what a successful write wrote,
// since the client keeps those bytes. The walk writes every writable feature of a served XML, each enumeration entry,
// boolean state, bound and command, then the value it had, and reads every kept register of the device port before
// each write, once it is answered, and once what it left to run later has ended.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "gige/GvcpTestClient.h"

namespace pellwick::test {

class InvalidatorWalk {
public:
    /// Waits, after a write of the feature (the value as walked() shows it) and the reads right after its answer,
    /// for what the device runs after it has answered (an auto exposure, the triggers an acquisition start brings).
    using Settle = std::function<void(const std::string& feature, const std::string& value)>;

    /// \p texts gives the values written to each string feature (a string feature without any is written its own
    /// value).
    InvalidatorWalk(const std::string& xml, gige_test::GvcpTestClient& client,
                    std::map<std::string, std::vector<std::string>> texts, Settle settle = {})
        : client_(client), texts_(std::move(texts)), settle_(std::move(settle)) {
        document_.load_string(xml.c_str());
        for (auto node : document_.child("RegisterDescription").children()) {
            const std::string name = node.attribute("Name").value();
            if (name.empty()) continue;
            nodes_[name] = node;
            order_.push_back(name);
            if (const std::string value = node.child_value("pValue"); !value.empty()) fedBy_[value].push_back(name);
        }
    }

    /// Every change a write made to a kept register that names no invalidator for it, every change after the write
    /// was answered (no invalidator tells a client of that), and every write-through register that, its write answered
    /// success, reads other than written, one line each.
    std::vector<std::string> run() {
        std::vector<std::string> findings;
        auto before = readKept();
        for (const auto& feature : order_) {
            const std::string reg = registerOf(feature);
            if (reg.empty() || !writable(nodes_.at(reg))) continue;
            const auto original = read(reg);
            if (!original) continue;
            for (const auto& value : valuesOf(feature, *original)) {
                const auto status = write(reg, value.bytes);
                walked_.push_back(feature + " = " + value.text + (status == 0 ? "" : " (refused)"));
                const auto answered = readKept();
                // A write-through register keeps the bytes written: the device must hold them once it answered.
                if (status == 0 && keepsWritten(nodes_.at(reg)) && answered.at(reg) != value.bytes) {
                    findings.push_back("writing " + feature + " = " + value.text + " was answered success, but " +
                                       reg + " reads " + hex(answered.at(reg)) +
                                       ": a client that keeps what it wrote shows " + hex(value.bytes));
                }
                if (settle_) settle_(feature, value.text);
                auto after = readKept();
                for (const auto& [kept, was] : before) {
                    const auto& then = answered.at(kept);
                    const auto& now = after[kept];
                    if (now != then) {
                        findings.push_back("writing " + feature + " = " + value.text + " changed " + kept + " from " +
                                           hex(then) + " to " + hex(now) + " after the write was answered, and " +
                                           kept + " is kept");
                    } else if (now != was && !names(kept, feature)) {
                        findings.push_back("writing " + feature + " = " + value.text + " changed " + kept + " from " +
                                           hex(was) + " to " + hex(now) + ", which names no invalidator " + feature);
                    }
                }
                before = std::move(after);
            }
        }
        return findings;
    }

    /// The writes done, "Feature = value", refused ones marked.
    const std::vector<std::string>& walked() const { return walked_; }

    /// Writes \p writes in order (each a feature and the number its register takes), reads every kept register
    /// before the last write and after it, and reports, one line each, every register the last write changed that
    /// names no invalidator for it: a client that read it before shows the old value. A refused write ends the run
    /// with its own line. \p changed receives the registers the last write changed.
    std::vector<std::string> sequence(const std::vector<std::pair<std::string, std::int64_t>>& writes,
                                      std::vector<std::string>& changed) {
        std::map<std::string, std::optional<std::vector<std::uint8_t>>> before;
        for (std::size_t i = 0; i < writes.size(); ++i) {
            const auto& [feature, value] = writes[i];
            const std::string reg = registerOf(feature);
            if (i + 1 == writes.size()) before = readKept();
            const auto length = static_cast<std::size_t>(number(nodes_.at(reg).child_value("Length")));
            if (const int status = write(reg, integerBytes(value, length)); status != 0)
                return {"writing " + feature + " = " + std::to_string(value) + " was refused: status " +
                        std::to_string(status)};
        }
        std::vector<std::string> findings;
        const std::string& last = writes.back().first;
        for (const auto& [kept, now] : readKept()) {
            const auto& was = before.at(kept);
            if (now != was) changed.push_back(kept);
            if (now != was && !names(kept, last))
                findings.push_back("writing " + last + " = " + std::to_string(writes.back().second) + " changed " +
                                   kept + " from " + hex(was) + " to " + hex(now) + ", which names no invalidator " +
                                   last);
        }
        return findings;
    }

private:
    struct Value {
        std::string text;
        std::vector<std::uint8_t> bytes;
    };

    static bool isRegisterType(const std::string& type) {
        return type == "IntReg" || type == "MaskedIntReg" || type == "FloatReg" || type == "StringReg";
    }
    static bool isDeviceRegister(pugi::xml_node node) {
        return isRegisterType(node.name()) && std::string(node.child_value("pPort")) == "Device";
    }
    static bool writable(pugi::xml_node reg) {
        const std::string access = reg.child_value("AccessMode");
        return access == "RW" || access == "WO";
    }
    // Kept by a caching client: readable, and read again only after an invalidator's write.
    static bool kept(pugi::xml_node reg) {
        const std::string access = reg.child_value("AccessMode");
        return isDeviceRegister(reg) && access != "WO" && std::string(reg.child_value("Cachable")) != "NoCache" &&
               !reg.child("PollingTime");
    }
    // Kept with the bytes a client wrote once its write succeeded (write-through, GenICam's default), not read again.
    static bool keepsWritten(pugi::xml_node reg) {
        const std::string cachable = reg.child_value("Cachable");
        return kept(reg) && cachable != "WriteAround";
    }
    // A number of the XML: decimal, or hexadecimal after "0x".
    static std::uint32_t number(const std::string& text) {
        std::uint32_t value = 0;
        const bool isHex = text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0;
        const char* first = text.data() + (isHex ? 2 : 0);
        std::from_chars(first, text.data() + text.size(), value, isHex ? 16 : 10);
        return value;
    }
    static std::int64_t integerText(const std::string& text) {
        std::int64_t value = 0;
        std::from_chars(text.data(), text.data() + text.size(), value);
        return value;
    }
    static double realText(const std::string& text) {
        double value = 0;
        std::from_chars(text.data(), text.data() + text.size(), value);
        return value;
    }
    static std::string realName(double value) {
        char buffer[32];
        return std::string(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
    }
    static std::string hex(const std::optional<std::vector<std::uint8_t>>& bytes) {
        if (!bytes) return "(unreadable)";
        std::ostringstream out;
        out << std::hex;
        for (auto b : *bytes) out << (b < 16 ? "0" : "") << static_cast<int>(b);
        return out.str();
    }

    // The device register a feature writes: its pValue, or the feature itself for a string register.
    std::string registerOf(const std::string& feature) const {
        const auto node = nodes_.at(feature);
        const std::string type = node.name();
        if (type == "StringReg") return isDeviceRegister(node) ? feature : "";
        if (type != "Integer" && type != "Float" && type != "Boolean" && type != "Enumeration" && type != "Command")
            return "";
        const std::string reg = node.child_value("pValue");
        const auto it = nodes_.find(reg);
        return it != nodes_.end() && isDeviceRegister(it->second) ? reg : "";
    }

    // Whether a change of the kept register is announced to a client that wrote the feature: the register, a node it
    // feeds, or that node's own register names the feature as invalidator, or it is the feature's own register.
    bool names(const std::string& reg, const std::string& feature) const {
        std::vector<std::string> nodes{reg};
        if (const auto it = fedBy_.find(reg); it != fedBy_.end()) nodes.insert(nodes.end(), it->second.begin(), it->second.end());
        for (const auto& n : nodes) {
            if (n == feature) return true;
            for (auto i : nodes_.at(n).children("pInvalidator"))
                if (feature == i.child_value()) return true;
        }
        return false;
    }

    std::optional<std::vector<std::uint8_t>> read(const std::string& reg) {
        const auto node = nodes_.at(reg);
        const auto length = static_cast<std::uint16_t>(number(node.child_value("Length")));
        const auto ack = client_.readMem(number(node.child_value("Address")), static_cast<std::uint16_t>((length + 3) / 4 * 4));
        if (!ack || ack->status != 0 || ack->payload.size() < 4u + length) return std::nullopt;
        return std::vector<std::uint8_t>(ack->payload.begin() + 4, ack->payload.begin() + 4 + length);
    }
    int write(const std::string& reg, const std::vector<std::uint8_t>& bytes) {
        const auto ack = client_.writeMem(number(nodes_.at(reg).child_value("Address")), bytes);
        return ack ? ack->status : -1;
    }
    std::map<std::string, std::optional<std::vector<std::uint8_t>>> readKept() {
        std::map<std::string, std::optional<std::vector<std::uint8_t>>> values;
        for (const auto& [name, node] : nodes_)
            if (kept(node)) values[name] = read(name);
        return values;
    }

    // The register's bytes of a number, big-endian as the device's registers are.
    static std::vector<std::uint8_t> integerBytes(std::int64_t v, std::size_t length) {
        std::vector<std::uint8_t> out(length);
        for (std::size_t i = 0; i < length; ++i) out[length - 1 - i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (8 * i));
        return out;
    }
    static std::vector<std::uint8_t> floatBytes(double v, std::size_t length) {
        if (length == 8) {
            std::uint64_t bits;
            std::memcpy(&bits, &v, 8);
            return integerBytes(static_cast<std::int64_t>(bits), 8);
        }
        const float f = static_cast<float>(v);
        std::uint32_t bits;
        std::memcpy(&bits, &f, 4);
        return integerBytes(bits, 4);
    }
    static double floatOf(const std::vector<std::uint8_t>& bytes) {
        std::uint64_t bits = 0;
        for (auto b : bytes) bits = bits << 8 | b;
        if (bytes.size() == 8) {
            double d;
            std::memcpy(&d, &bits, 8);
            return d;
        }
        const auto narrow = static_cast<std::uint32_t>(bits);
        float f;
        std::memcpy(&f, &narrow, 4);
        return f;
    }
    static std::int64_t integerOf(const std::vector<std::uint8_t>& bytes) {
        std::uint64_t bits = 0;
        for (auto b : bytes) bits = bits << 8 | b;
        if (bytes.size() < 8 && !bytes.empty() && (bytes[0] & 0x80) != 0) bits |= ~std::uint64_t{0} << (8 * bytes.size());
        return static_cast<std::int64_t>(bits);
    }

    // A bound: the constant element, or the value of the node (or register) the p-element names, now.
    std::optional<double> bound(pugi::xml_node node, const char* constant, const char* pointer) {
        if (node.child(constant)) return realText(node.child_value(constant));
        const std::string named = node.child_value(pointer);
        if (named.empty() || !nodes_.count(named)) return std::nullopt;
        const std::string reg = isRegisterType(nodes_.at(named).name()) ? named : nodes_.at(named).child_value("pValue");
        if (!nodes_.count(reg)) return std::nullopt;
        const auto bytes = read(reg);
        if (!bytes) return std::nullopt;
        return std::string(nodes_.at(reg).name()) == "FloatReg" ? floatOf(*bytes)
                                                               : static_cast<double>(integerOf(*bytes));
    }

    // Each value the walk writes to a feature, the value it had last.
    std::vector<Value> valuesOf(const std::string& feature, const std::vector<std::uint8_t>& original) {
        const auto node = nodes_.at(feature);
        const std::string type = node.name();
        const std::size_t length = original.size();
        std::vector<Value> values;
        const auto integer = [&](std::int64_t v) { values.push_back({std::to_string(v), integerBytes(v, length)}); };
        if (type == "Command") {
            integer(node.child("CommandValue") ? integerText(node.child_value("CommandValue")) : 1);
            return values;
        }
        if (type == "Enumeration") {
            for (auto entry : node.children("EnumEntry"))
                values.push_back({entry.attribute("Name").value(), integerBytes(integerText(entry.child_value("Value")), length)});
        } else if (type == "Boolean") {
            integer(integerText(node.child_value("OffValue")));
            integer(integerText(node.child_value("OnValue")));
        } else if (type == "Integer" || type == "Float") {
            const bool isFloat = type == "Float";
            for (const auto& [constant, pointer] : {std::pair{"Min", "pMin"}, std::pair{"Max", "pMax"}}) {
                const auto b = bound(node, constant, pointer);
                // Transport settings without bounds are written the value they have.
                if (!b) continue;
                if (isFloat)
                    values.push_back({realName(*b), floatBytes(*b, length)});
                else
                    integer(static_cast<std::int64_t>(*b));
            }
        } else if (type == "StringReg") {
            if (const auto it = texts_.find(feature); it != texts_.end())
                for (const auto& text : it->second) {
                    std::vector<std::uint8_t> bytes(length, 0);
                    std::memcpy(bytes.data(), text.data(), std::min(text.size(), length - 1));
                    values.push_back({"\"" + text + "\"", bytes});
                }
        }
        values.push_back({"its value " + hex(original), original});
        return values;
    }

    gige_test::GvcpTestClient& client_;
    std::map<std::string, std::vector<std::string>> texts_;
    Settle settle_;
    pugi::xml_document document_;
    std::map<std::string, pugi::xml_node> nodes_;
    std::vector<std::string> order_;  // the nodes in the document's order
    std::map<std::string, std::vector<std::string>> fedBy_;  // register or node -> the nodes whose pValue it is
    std::vector<std::string> walked_;
};

}  // namespace pellwick::test
