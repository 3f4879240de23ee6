// A CGevCamera that hands every call to a recording camera and runs a hook of the test on the sending thread before
// each block goes out, while the sender's state still belongs to that block.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "gige/RecordingCamera.h"

namespace bridgesim {

// Every override except sendBlock passes its arguments straight to the owned recording camera and
// returns that camera's result, so the recorder sees the same calls, in the same order, as if the
// test had used it directly. The hook in sendBlock is the only added behaviour.
class ObservedCamera : public CGevCamera {
public:
    // Both arguments are preconditions of later calls. inner must be non-null because recording()
    // and every override dereference it. beforeSend must hold a callable because sendBlock invokes
    // it on every block without checking.
    ObservedCamera(std::unique_ptr<RecordingCamera> inner, std::function<void()> beforeSend)
        : inner_(std::move(inner)), beforeSend_(std::move(beforeSend)) {}

    // Lets the test inspect what was recorded. The reference stays valid for as long as this
    // wrapper lives, since the wrapper owns the recording camera through inner_.
    RecordingCamera& recording() { return *inner_; }

    // This is the one place the test can act while a send is in flight. Only this call, not
    // beginBlock, addPartData or addChunkData, runs the hook.
    bool sendBlock(GevBlockBuffer& block, int reserved1, int reserved2) override {
        // The hook runs synchronously and before forwarding. If it blocks, the block has not yet
        // reached the recorder, and the sender stays inside this call with its state still
        // describing that block. If it throws, the block is never forwarded.
        beforeSend_();
        // The same block object and reserved values go through untouched, so the recorded send
        // matches what the bridge passed in.
        return inner_->sendBlock(block, reserved1, reserved2);
    }

    void setOptionD(bool on) override { inner_->setOptionD(on); }
    void setOptionA(bool on) override { inner_->setOptionA(on); }
    void setOptionF(bool on, int value) override { inner_->setOptionF(on, value); }
    void setOptionE(int first, int second) override { inner_->setOptionE(first, second); }
    // The context and callback are only registered on the inner camera. The wrapper keeps no copy,
    // so the test's hook never runs around them.
    void setReadCallback(void* context, GevFeatureCallback callback) override {
        inner_->setReadCallback(context, callback);
    }
    void setWriteCallback(void* context, GevFeatureCallback callback) override {
        inner_->setWriteCallback(context, callback);
    }
    void setConnectionCallback(void* context, GevConnectionCallback callback) override {
        inner_->setConnectionCallback(context, callback);
    }
    void setWriteRefusedCallback(void* context, GevWriteRefusedCallback callback) override {
        inner_->setWriteRefusedCallback(context, callback);
    }
    // The status is stored by the inner camera. This wrapper neither reads nor changes it.
    void setWriteStatus(int status) override { inner_->setWriteStatus(status); }
    void setOptionB(bool on) override { inner_->setOptionB(on); }
    void setOptionC(bool on, int value) override { inner_->setOptionC(on, value); }
    bool addCategory(const std::string& name, const std::string& parent) override {
        return inner_->addCategory(name, parent);
    }
    // Feature and node building calls are forwarded one to one, so the description the recording
    // camera assembles is the same one the bridge builds.
    bool addFeature(int type, const std::string& name, const std::string& category, int access, int reserved,
                    bool visible) override {
        return inner_->addFeature(type, name, category, access, reserved, visible);
    }
    bool addNode(const std::string& nodeType, const std::string& name, const std::string& category,
                 int reserved) override {
        return inner_->addNode(nodeType, name, category, reserved);
    }
    bool addElement(const std::string& node, const std::string& element, const std::string& value, bool flag) override {
        return inner_->addElement(node, element, value, flag);
    }
    bool addElementWithAttribute(const std::string& node, const std::string& element, const std::string& value,
                                 const std::string& attribute, const std::string& attributeValue) override {
        return inner_->addElementWithAttribute(node, element, value, attribute, attributeValue);
    }
    bool addEnumEntry(const std::string& feature, const std::string& entry, std::int64_t value) override {
        return inner_->addEnumEntry(feature, entry, value);
    }
    bool addEnumEntryElement(const std::string& feature, const std::string& entry, const std::string& element,
                             const std::string& value, bool flag) override {
        return inner_->addEnumEntryElement(feature, entry, element, value, flag);
    }
    bool removeElement(const std::string& node, const std::string& element, int reserved) override {
        return inner_->removeElement(node, element, reserved);
    }
    bool setFloatRange(const std::string& name, float min, float max, float increment) override {
        return inner_->setFloatRange(name, min, max, increment);
    }
    bool setIntRange(const std::string& name, std::int64_t min, std::int64_t max, std::int64_t increment) override {
        return inner_->setIntRange(name, min, max, increment);
    }
    bool setDescription(const std::string& name, const std::string& description) override {
        return inner_->setDescription(name, description);
    }
    bool setFeatureFlag(const std::string& name, bool on) override { return inner_->setFeatureFlag(name, on); }
    bool addPixelFormat(const std::string& name) override { return inner_->addPixelFormat(name); }
    bool setImageSize(std::int64_t width, std::int64_t height, int reserved) override {
        return inner_->setImageSize(width, height, reserved);
    }
    bool setImageOffset(std::int64_t x, std::int64_t y, int reserved) override {
        return inner_->setImageOffset(x, y, reserved);
    }
    bool setPixelFormat(const std::string& name, int reserved1, int reserved2, int reserved3) override {
        return inner_->setPixelFormat(name, reserved1, reserved2, reserved3);
    }
    bool setChunkPayload(std::uint32_t size, std::uint32_t count, int reserved) override {
        return inner_->setChunkPayload(size, count, reserved);
    }
    // Value setters and getters go straight through. They only touch the recorder's feature values
    // and never run the hook.
    bool setIntValue(const std::string& name, std::int64_t value) override { return inner_->setIntValue(name, value); }
    bool setFloatValue(const std::string& name, float value) override { return inner_->setFloatValue(name, value); }
    bool setStringValue(const std::string& name, const std::string& value) override {
        return inner_->setStringValue(name, value);
    }
    bool setEnumValueByName(const std::string& feature, const std::string& entry) override {
        return inner_->setEnumValueByName(feature, entry);
    }
    bool getIntValue(const std::string& name, std::int64_t& value) override { return inner_->getIntValue(name, value); }
    bool getFloatValue(const std::string& name, float& value) override { return inner_->getFloatValue(name, value); }
    // The inner camera fills the caller's buffer within the given size. The wrapper adds no bounds
    // of its own.
    bool getStringValue(const std::string& name, char* buffer, std::size_t size) override {
        return inner_->getStringValue(name, buffer, size);
    }
    std::string getPixelFormatName(std::int64_t value) override { return inner_->getPixelFormatName(value); }
    bool setDeviceInfo(const std::string& vendor, const std::string& model, const std::string& version,
                       const std::string& description, const std::string& serial) override {
        return inner_->setDeviceInfo(vendor, model, version, description, serial);
    }
    bool setMacAddress(const std::string& mac) override { return inner_->setMacAddress(mac); }
    bool setUserDefinedName(const std::string& name) override { return inner_->setUserDefinedName(name); }
    int getInterfaceCount() override { return inner_->getInterfaceCount(); }
    bool getInterfaceIp(int index, char* ip16) override { return inner_->getInterfaceIp(index, ip16); }
    int addIpAddress(const std::string& ip, const std::string& mask, const std::string& gateway) override {
        return inner_->addIpAddress(ip, mask, gateway);
    }
    // Going online or offline is forwarded with no hook. Only block sends are observed.
    int goOnline(const std::string& ip) override { return inner_->goOnline(ip); }
    bool isOnline() override { return inner_->isOnline(); }
    void goOffline() override { inner_->goOffline(); }
    bool addEventCategory(const std::string& name) override { return inner_->addEventCategory(name); }
    bool addEvent(std::uint16_t id, const std::string& name, const std::string& category, int reserved1, int reserved2,
                  int reserved3) override {
        return inner_->addEvent(id, name, category, reserved1, reserved2, reserved3);
    }
    // Events are forwarded without the hook as well, so a test that holds a block send does not
    // hold events.
    bool sendEvent(std::uint16_t id, std::uint16_t streamChannel, int reserved) override {
        return inner_->sendEvent(id, streamChannel, reserved);
    }
    bool addChunkCategory(const std::string& name) override { return inner_->addChunkCategory(name); }
    bool addChunk(std::uint32_t id, const std::string& name, const std::string& category, int reserved1,
                  std::uint32_t length, int reserved2) override {
        return inner_->addChunk(id, name, category, reserved1, length, reserved2);
    }
    // Parts are passed by value and forwarded as they are. Adding and removing parts does not run
    // the hook.
    bool addPart(PartRecord part) override { return inner_->addPart(part); }
    bool removePart(PartRecord part) override { return inner_->removePart(part); }
    bool beginBlock(int reserved) override { return inner_->beginBlock(reserved); }
    // data is passed on as an lvalue, not moved, so this call's share of the buffer lives until it
    // returns alongside whatever the inner camera keeps.
    bool addPartData(std::shared_ptr<const void> data, std::uint64_t size, PartRecord part) override {
        return inner_->addPartData(data, size, part);
    }
    // The block is taken by reference. Chunk data therefore lands in the caller's block, which
    // sendBlock later hands to the hook and the recorder.
    bool addChunkData(GevBlockBuffer& block, const void* data, std::uint32_t length, std::uint32_t chunkId,
                      int reserved) override {
        return inner_->addChunkData(block, data, length, chunkId, reserved);
    }

private:
    // This is the only owner of the recording camera, which is destroyed with the wrapper. Any
    // reference obtained from recording() must not outlive this object.
    std::unique_ptr<RecordingCamera> inner_;
    // This function is called once for each sendBlock call, on the thread doing the send.
    std::function<void()> beforeSend_;
};

}  // namespace bridgesim
