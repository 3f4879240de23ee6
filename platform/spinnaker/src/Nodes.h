// Feature nodes of the simulated Spinnaker cameras, built from access rules, getters and setters.
#pragma once

#include <charconv>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "spinnaker/GenApi.h"

namespace Spinnaker::detail {

using GenApi::EAccessMode;
using GenApi::gcstring;

/// Name, access rule and lock of a node. The access rule, getters and setters run with the camera's lock held
/// (the node takes it); an access override from the camera's configuration replaces the rule.
template <class Interface>
class Node : public Interface {
public:
    Node(std::string name, std::mutex& mutex, std::function<EAccessMode()> access, std::optional<EAccessMode> override)
        : name_(std::move(name)), mutex_(mutex), access_(std::move(access)), override_(override) {}

    gcstring GetName() const override { return name_; }
    EAccessMode GetAccessMode() const override {
        std::lock_guard lock(mutex_);
        return mode();
    }

protected:
    EAccessMode mode() const { return override_ ? *override_ : access_(); }
    void requireReadable() const {
        const EAccessMode m = mode();
        if (m != GenApi::RO && m != GenApi::RW) refuse("readable", m);
    }
    void requireWritable() const {
        const EAccessMode m = mode();
        if (m != GenApi::WO && m != GenApi::RW) refuse("writable", m);
    }
    void requireAvailable() const {
        const EAccessMode m = mode();
        if (m == GenApi::NI || m == GenApi::NA) refuse("available", m);
    }
    [[noreturn]] void outOfRange(const std::string& value) const {
        throw Exception(Error::OutOfRange, "Spinnaker: value " + value + " is out of range for node " + name_);
    }
    /// \p value with six decimals, in the "C" form whatever the process locale.
    static std::string numberText(double value) {
        char text[400];  // the widest double in fixed form has 309 integer digits
        const auto written = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 6);
        return std::string(text, written.ptr);
    }

    const std::string name_;
    std::mutex& mutex_;

private:
    [[noreturn]] void refuse(const char* what, EAccessMode m) const {
        throw Exception(Error::AccessDenied, "Spinnaker: node " + name_ + " is not " + what + " (access mode " +
                                                 std::to_string(int(m)) + ")");
    }

    const std::function<EAccessMode()> access_;
    const std::optional<EAccessMode> override_;
};

class StringNode final : public Node<GenApi::IString> {
public:
    StringNode(std::string name, std::mutex& mutex, std::function<EAccessMode()> access,
               std::optional<EAccessMode> override, std::function<std::string()> get)
        : Node(std::move(name), mutex, std::move(access), override), get_(std::move(get)) {}

    gcstring GetValue() const override {
        std::lock_guard lock(mutex_);
        requireReadable();
        return get_();
    }
    void SetValue(const gcstring&, bool) override {
        std::lock_guard lock(mutex_);
        requireWritable();
        throw Exception(Error::AccessDenied, "Spinnaker: node " + name_ + " cannot be written");
    }

private:
    const std::function<std::string()> get_;
};

class BooleanNode final : public Node<GenApi::IBoolean> {
public:
    BooleanNode(std::string name, std::mutex& mutex, std::function<EAccessMode()> access,
                std::optional<EAccessMode> override, std::function<bool()> get, std::function<void(bool)> set)
        : Node(std::move(name), mutex, std::move(access), override), get_(std::move(get)), set_(std::move(set)) {}

    bool GetValue() const override {
        std::lock_guard lock(mutex_);
        requireReadable();
        return get_();
    }
    void SetValue(bool value, bool) override {
        std::lock_guard lock(mutex_);
        requireWritable();
        set_(value);
    }

private:
    const std::function<bool()> get_;
    const std::function<void(bool)> set_;
};

class IntegerNode final : public Node<GenApi::IInteger> {
public:
    using Get = std::function<int64_t()>;
    IntegerNode(std::string name, std::mutex& mutex, std::function<EAccessMode()> access,
                std::optional<EAccessMode> override, Get get, std::function<void(int64_t)> set, Get min, Get max,
                int64_t inc)
        : Node(std::move(name), mutex, std::move(access), override),
          get_(std::move(get)),
          set_(std::move(set)),
          min_(std::move(min)),
          max_(std::move(max)),
          inc_(inc) {}

    int64_t GetValue() const override {
        std::lock_guard lock(mutex_);
        requireReadable();
        return get_();
    }
    void SetValue(int64_t value, bool) override {
        std::lock_guard lock(mutex_);
        requireWritable();
        const int64_t min = min_(), max = max_();
        if (value < min || value > max || (value - min) % inc_ != 0) outOfRange(std::to_string(value));
        set_(value);
    }
    int64_t GetMin() const override {
        std::lock_guard lock(mutex_);
        requireAvailable();
        return min_();
    }
    int64_t GetMax() const override {
        std::lock_guard lock(mutex_);
        requireAvailable();
        return max_();
    }
    int64_t GetInc() const override { return inc_; }

private:
    const Get get_;
    const std::function<void(int64_t)> set_;
    const Get min_;
    const Get max_;
    const int64_t inc_;
};

class FloatNode final : public Node<GenApi::IFloat> {
public:
    FloatNode(std::string name, std::mutex& mutex, std::function<EAccessMode()> access,
              std::optional<EAccessMode> override, std::function<double()> get, std::function<void(double)> set,
              double min, double max)
        : Node(std::move(name), mutex, std::move(access), override),
          get_(std::move(get)),
          set_(std::move(set)),
          min_(min),
          max_(max) {}

    double GetValue() const override {
        std::lock_guard lock(mutex_);
        requireReadable();
        return get_();
    }
    void SetValue(double value, bool) override {
        std::lock_guard lock(mutex_);
        requireWritable();
        if (!std::isfinite(value) || value < min_ || value > max_) outOfRange(numberText(value));
        set_(value);
    }
    double GetMin() const override {
        std::lock_guard lock(mutex_);
        requireAvailable();
        return min_;
    }
    double GetMax() const override {
        std::lock_guard lock(mutex_);
        requireAvailable();
        return max_;
    }

private:
    const std::function<double()> get_;
    const std::function<void(double)> set_;
    const double min_;
    const double max_;
};

class CommandNode final : public Node<GenApi::ICommand> {
public:
    CommandNode(std::string name, std::mutex& mutex, std::function<EAccessMode()> access,
                std::optional<EAccessMode> override, std::function<void()> execute)
        : Node(std::move(name), mutex, std::move(access), override), execute_(std::move(execute)) {}

    void Execute(bool) override {
        std::lock_guard lock(mutex_);
        requireWritable();
        execute_();
    }
    bool IsDone(bool) const override {
        std::lock_guard lock(mutex_);
        requireAvailable();
        return true;  // commands finish within Execute
    }

private:
    const std::function<void()> execute_;
};

class EnumEntryNode final : public Node<GenApi::IEnumEntry> {
public:
    EnumEntryNode(std::string name, std::mutex& mutex, std::function<EAccessMode()> access, std::string symbolic,
                  int64_t value)
        : Node(std::move(name), mutex, std::move(access), std::nullopt), symbolic_(std::move(symbolic)), value_(value) {}

    int64_t GetValue() const override {
        std::lock_guard lock(mutex_);
        requireReadable();
        return value_;
    }
    gcstring GetSymbolic() const override { return symbolic_; }
    int64_t Value() const { return value_; }
    bool Usable() const { return mode() == GenApi::RO || mode() == GenApi::RW; }  // lock held

private:
    const std::string symbolic_;
    const int64_t value_;
};

class EnumerationNode final : public Node<GenApi::IEnumeration> {
public:
    /// \p entries: symbolic name and value of each entry; entries are readable while the enumeration is
    /// available.
    EnumerationNode(std::string name, std::mutex& mutex, std::function<EAccessMode()> access,
                    std::optional<EAccessMode> override, const std::vector<std::pair<std::string, int64_t>>& entries,
                    std::function<int64_t()> get, std::function<void(int64_t)> set)
        : Node(std::move(name), mutex, access, override), get_(std::move(get)), set_(std::move(set)) {
        for (const auto& [symbolic, value] : entries) {
            auto entryAccess = [this] {
                const EAccessMode m = mode();
                return m == GenApi::NI || m == GenApi::NA ? m : GenApi::RO;
            };
            entries_.push_back(std::make_unique<EnumEntryNode>("EnumEntry_" + name_ + "_" + symbolic, mutex,
                                                               entryAccess, symbolic, value));
        }
    }

    int64_t GetIntValue() const override {
        std::lock_guard lock(mutex_);
        requireReadable();
        return get_();
    }
    void SetIntValue(int64_t value, bool) override {
        std::lock_guard lock(mutex_);
        requireWritable();
        for (const auto& entry : entries_) {
            if (entry->Value() == value && entry->Usable()) {
                set_(value);
                return;
            }
        }
        outOfRange(std::to_string(value));
    }
    GenApi::IEnumEntry* GetEntryByName(const gcstring& symbolic) const override {
        for (const auto& entry : entries_)
            if (entry->GetSymbolic() == symbolic) return entry.get();
        return nullptr;
    }
    GenApi::IEnumEntry* GetCurrentEntry() const override {
        std::lock_guard lock(mutex_);
        requireReadable();
        const int64_t value = get_();
        for (const auto& entry : entries_)
            if (entry->Value() == value) return entry.get();
        return nullptr;
    }
    std::vector<GenApi::IEnumEntry*> GetEntries() const override {
        std::vector<GenApi::IEnumEntry*> all;
        for (const auto& entry : entries_) all.push_back(entry.get());
        return all;
    }

private:
    const std::function<int64_t()> get_;
    const std::function<void(int64_t)> set_;
    std::vector<std::unique_ptr<EnumEntryNode>> entries_;
};

/// The nodes of one view of a camera, by name (the nodes are owned elsewhere).
class NodeMap final : public GenApi::INodeMap {
public:
    void Add(GenApi::INode* node) { nodes_[node->GetName()] = node; }
    GenApi::INode* GetNode(const gcstring& name) const override {
        auto it = nodes_.find(name);
        return it == nodes_.end() ? nullptr : it->second;
    }
    std::vector<GenApi::INode*> GetNodes() const override {
        std::vector<GenApi::INode*> all;
        for (const auto& [name, node] : nodes_) all.push_back(node);
        return all;
    }

private:
    std::map<std::string, GenApi::INode*> nodes_;
};

}  // namespace Spinnaker::detail
