// Spinnaker node maps: typed feature nodes with access modes and ranges, and checked node pointers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "spinnaker/Exception.h"

namespace Spinnaker {

namespace GenICam {
using gcstring = std::string;
}

namespace GenApi {

using GenICam::gcstring;

/// Access mode of a node: not implemented, not available, write-only, read-only, read-write.
enum EAccessMode : int { NI = 0, NA = 1, WO = 2, RO = 3, RW = 4 };

/// A feature node. Reading a node that is not readable, or writing one that is not writable, throws
/// Spinnaker::Exception (AccessDenied); a value outside the node's range, off its increment or not among its
/// available entries throws OutOfRange. Values are checked on every write, with or without `verify`.
/// Thread safety: nodes may be used from any thread.
class INode {
public:
    virtual ~INode() = default;
    virtual gcstring GetName() const = 0;
    virtual EAccessMode GetAccessMode() const = 0;
};

class IString : public INode {
public:
    virtual gcstring GetValue() const = 0;
    virtual void SetValue(const gcstring& value, bool verify = true) = 0;
};

class IBoolean : public INode {
public:
    virtual bool GetValue() const = 0;
    virtual void SetValue(bool value, bool verify = true) = 0;
};

/// Valid values are min + k * inc up to max.
class IInteger : public INode {
public:
    virtual int64_t GetValue() const = 0;
    virtual void SetValue(int64_t value, bool verify = true) = 0;
    virtual int64_t GetMin() const = 0;
    virtual int64_t GetMax() const = 0;
    virtual int64_t GetInc() const = 0;
};

class IFloat : public INode {
public:
    virtual double GetValue() const = 0;
    virtual void SetValue(double value, bool verify = true) = 0;
    virtual double GetMin() const = 0;
    virtual double GetMax() const = 0;
};

/// A command: Execute runs it; IsDone tells whether it has finished.
class ICommand : public INode {
public:
    virtual void Execute(bool verify = true) = 0;
    virtual bool IsDone(bool verify = true) const = 0;
};

/// One value of an enumeration.
class IEnumEntry : public INode {
public:
    virtual int64_t GetValue() const = 0;
    virtual gcstring GetSymbolic() const = 0;
};

class IEnumeration : public INode {
public:
    virtual int64_t GetIntValue() const = 0;
    /// Takes the value of one of the available entries.
    virtual void SetIntValue(int64_t value, bool verify = true) = 0;
    /// The entry named \p symbolic, or null.
    virtual IEnumEntry* GetEntryByName(const gcstring& symbolic) const = 0;
    virtual IEnumEntry* GetCurrentEntry() const = 0;
    virtual std::vector<IEnumEntry*> GetEntries() const = 0;
};

/// The nodes of one camera view, by name.
class INodeMap {
public:
    virtual ~INodeMap() = default;
    /// The node named \p name, or null.
    virtual INode* GetNode(const gcstring& name) const = 0;
    virtual std::vector<INode*> GetNodes() const = 0;
};

/// A node pointer of one node type, made from any node pointer by a checked cast: it is empty when the node is
/// missing or of another type, and using an empty pointer throws Spinnaker::Exception.
template <class T>
class CPointer {
public:
    CPointer() = default;
    template <class U>
    CPointer(U* node) : node_(dynamic_cast<T*>(node)) {}  // NOLINT: implicit like the node it wraps
    template <class U>
    CPointer(const CPointer<U>& other) : node_(dynamic_cast<T*>(other.get())) {}

    bool IsValid() const { return node_ != nullptr; }
    T* get() const { return node_; }
    operator T*() const { return node_; }  // NOLINT
    T* operator->() const { return checked(); }
    T& operator*() const { return *checked(); }

private:
    T* checked() const {
        if (node_ == nullptr)
            throw Exception(Error::InvalidAddress, "Spinnaker: the node is missing or of another type");
        return node_;
    }

    T* node_ = nullptr;
};

using CNodePtr = CPointer<INode>;
using CStringPtr = CPointer<IString>;
using CBooleanPtr = CPointer<IBoolean>;
using CIntegerPtr = CPointer<IInteger>;
using CFloatPtr = CPointer<IFloat>;
using CCommandPtr = CPointer<ICommand>;
using CEnumEntryPtr = CPointer<IEnumEntry>;
using CEnumerationPtr = CPointer<IEnumeration>;

inline bool IsImplemented(const INode* node) { return node != nullptr && node->GetAccessMode() != NI; }
inline bool IsAvailable(const INode* node) {
    return node != nullptr && node->GetAccessMode() != NI && node->GetAccessMode() != NA;
}
inline bool IsReadable(const INode* node) {
    return node != nullptr && (node->GetAccessMode() == RO || node->GetAccessMode() == RW);
}
inline bool IsWritable(const INode* node) {
    return node != nullptr && (node->GetAccessMode() == WO || node->GetAccessMode() == RW);
}
inline bool IsImplemented(const INode& node) { return IsImplemented(&node); }
inline bool IsAvailable(const INode& node) { return IsAvailable(&node); }
inline bool IsReadable(const INode& node) { return IsReadable(&node); }
inline bool IsWritable(const INode& node) { return IsWritable(&node); }
template <class T>
bool IsImplemented(const CPointer<T>& node) { return IsImplemented(static_cast<const INode*>(node.get())); }
template <class T>
bool IsAvailable(const CPointer<T>& node) { return IsAvailable(static_cast<const INode*>(node.get())); }
template <class T>
bool IsReadable(const CPointer<T>& node) { return IsReadable(static_cast<const INode*>(node.get())); }
template <class T>
bool IsWritable(const CPointer<T>& node) { return IsWritable(static_cast<const INode*>(node.get())); }

}  // namespace GenApi
}  // namespace Spinnaker
