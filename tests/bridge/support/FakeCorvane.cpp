// A stand-in for the Corvane_* command API that answers like a sensor and records every call it receives.
#include "FakeCorvane.h"

#include <cstring>
#include <utility>

#include <tinyxml2.h>

#include "corvane/CorvaneApi.h"

namespace pellwick::test {

namespace {

// Only this variable's address matters: connect hands it out as the handle, and knownHandle
// compares against it.
char handleToken;

// The element whose "command" leaf is \p name, searched depth first below \p node.
tinyxml2::XMLElement* findParameter(tinyxml2::XMLElement* node, const std::string& name) {
    // A match returns the command element's parent, not the command element itself; that parent is
    // the parameter whose "current" child applyParameterWrite then rewrites.
    for (auto* child = node->FirstChildElement(); child != nullptr; child = child->NextSiblingElement()) {
        if (std::strcmp(child->Name(), "command") == 0 && child->GetText() != nullptr && name == child->GetText()) {
            return node;
        }
        if (auto* found = findParameter(child, name)) return found;
    }
    return nullptr;
}

int copyAnswer(const std::string& text, char* dst, int size) {
    if (dst == nullptr) return CommandApiResult_NullArgument;
    // The answer needs room for its terminating zero, so "36" needs a size of at least 3. A
    // negative size is treated as too small.
    if (size < 0 || text.size() + 1 > static_cast<std::size_t>(size)) return CommandApiResult_BufferTooSmall;
    std::memcpy(dst, text.c_str(), text.size() + 1);
    return CommandApiResult_Ok;
}

}  // namespace

// Every index with index % 7 == 3 is an invalid point, with z = -1. For width 64, index 65 gives
// column 1 and row 1, so x = -77.5, y = -51.75, z = 400.5 + frame, and the intensity is 195 +
// frame.
FakePoint fakePoint(std::size_t index, std::size_t width, int frame) {
    if (index % 7 == 3) return {0.0, 0.0, -1.0, static_cast<std::uint16_t>(index * 3)};
    const double column = static_cast<double>(index % width);
    const double row = static_cast<double>(index / width);
    return {column * 2.5 - 80.0, row * 2.25 - 54.0, 400.0 + row * 0.5 + frame,
            static_cast<std::uint16_t>(index * 3 + static_cast<std::size_t>(frame))};
}

// The value wraps modulo 256, so index 52 in frame 0 gives 260, which becomes 4.
std::uint8_t fakePixel(std::size_t index, int frame) {
    return static_cast<std::uint8_t>(index * 5 + static_cast<std::size_t>(frame));
}

FakeCorvane& FakeCorvane::instance() {
    static FakeCorvane fake;
    return fake;
}

// Restores every scripted behaviour and clears the recorded calls. The status word starts as
// connected even though connected_ is false, and the frame size goes back to 64 x 48.
void FakeCorvane::reset(std::string descriptor) {
    std::lock_guard lock(mutex_);
    connectFails_ = false;
    connected_ = false;
    statusWord_ = kStatusConnected;
    statusResults_.clear();
    writeResults_.clear();
    writePrefixResults_.clear();
    readAnswers_ = {
        {"GetTemperature", {0, "36"}},         {"GetFirmwareVersion", {0, "1.4.2"}},
        {"GetMultiExposureTime1", {0, "1000"}}, {"GetMultiExposureTime2", {0, "2000"}},
        {"GetMultiExposureTime3", {0, "3000"}}, {"GetMultiExposureTime4", {0, "4000"}},
        {"GetMultiExposureTime5", {0, "5000"}}, {"GetMultiExposureGain1", {0, "1"}},
        {"GetMultiExposureGain2", {0, "2"}},    {"GetMultiExposureGain3", {0, "3"}},
        {"GetMultiExposureGain4", {0, "4"}},    {"GetMultiExposureGain5", {0, "5"}},
    };
    downloadLoadsDatabase_ = true;
    descriptor_ = std::move(descriptor);
    calls_.clear();
    writes_.clear();
    frameWidth_ = 64;
    frameHeight_ = 48;
    frameResults_.clear();
    framesDelivered_ = 0;
    cameraMode_ = 0;
    pendingStacks_ = 0;
    afterFrame_ = nullptr;
    afterDescriptorQuery_ = nullptr;
    afterWrite_ = nullptr;
    beforeWrite_ = nullptr;
}

void FakeCorvane::setFrameSize(std::size_t width, std::size_t height) {
    std::lock_guard lock(mutex_);
    frameWidth_ = width;
    frameHeight_ = height;
}

void FakeCorvane::scriptFrameResults(std::vector<int> codes) {
    std::lock_guard lock(mutex_);
    // The codes are stored in reverse so nextFrameResult can pop them from the back in the order
    // given. For {5, 0}, the first frame fails with 5, the second succeeds, and once the list is
    // empty every later frame returns 0.
    frameResults_.assign(codes.rbegin(), codes.rend());
}

int FakeCorvane::framesDelivered() const {
    std::lock_guard lock(mutex_);
    return framesDelivered_;
}

int FakeCorvane::nextFrameResult() {
    if (frameResults_.empty()) return 0;
    const int code = frameResults_.back();
    frameResults_.pop_back();
    return code;
}

// Runs with mutex_ held, and the call is recorded before any check, so rejected requests also show
// up in calls(). Point clouds need camera mode 1 and a pending stack from SetTriggerSoftware.
int FakeCorvane::getPointCloud(void* handle, PointCloudBuffersView buffers, int size) {
    std::lock_guard lock(mutex_);
    calls_.push_back("GetPointCloud " + std::to_string(size));
    if (!knownHandle(handle)) return CommandApiResult_UnknownHandle;
    if (buffers.xyz == nullptr) return CommandApiResult_NullArgument;
    if (cameraMode_ != 1) return CommandApiResult_WrongCameraMode;
    if (pendingStacks_ == 0) return CommandApiResult_NoImageStack;
    // The stack is used up before the scripted result is taken, so a scripted failure still costs
    // a trigger.
    --pendingStacks_;
    if (const int code = nextFrameResult(); code != 0) return code;
    const std::size_t count = frameWidth_ * frameHeight_;
    // The size check asks for 26 bytes per point, so 64 x 48 points need at least 79872.
    if (size < 0 || static_cast<std::size_t>(size) < count * 26) return CommandApiResult_BufferTooSmall;
    // Only successful frames advance framesDelivered_, and that count is the frame number folded
    // into the generated values.
    const int frame = framesDelivered_++;
    for (std::size_t i = 0; i < count; ++i) {
        const auto p = fakePoint(i, frameWidth_, frame);
        buffers.xyz[3 * i] = p.x;
        buffers.xyz[3 * i + 1] = p.y;
        buffers.xyz[3 * i + 2] = p.z;
        if (buffers.intensity) buffers.intensity[i] = p.intensity;
    }
    return CommandApiResult_Ok;
}

int FakeCorvane::getCameraImage(void* handle, unsigned char* buffer, int size) {
    std::lock_guard lock(mutex_);
    calls_.push_back("GetCameraImage " + std::to_string(size));
    if (!knownHandle(handle)) return CommandApiResult_UnknownHandle;
    if (buffer == nullptr) return CommandApiResult_NullArgument;
    // Camera images need camera mode 0 and no trigger, unlike point clouds.
    if (cameraMode_ != 0) return CommandApiResult_WrongCameraMode;
    if (const int code = nextFrameResult(); code != 0) return code;
    const std::size_t count = frameWidth_ * frameHeight_;
    if (size < 0 || static_cast<std::size_t>(size) < count) return CommandApiResult_BufferTooSmall;
    const int frame = framesDelivered_++;
    for (std::size_t i = 0; i < count; ++i) buffer[i] = fakePixel(i, frame);
    return CommandApiResult_Ok;
}

void FakeCorvane::setAfterFrame(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    afterFrame_ = std::move(hook);
}

void FakeCorvane::setAfterDescriptorQuery(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    afterDescriptorQuery_ = std::move(hook);
}

void FakeCorvane::setAfterWrite(std::function<void(const std::string&)> hook) {
    std::lock_guard lock(mutex_);
    afterWrite_ = std::move(hook);
}

void FakeCorvane::setBeforeWrite(std::function<void(const std::string&)> hook) {
    std::lock_guard lock(mutex_);
    beforeWrite_ = std::move(hook);
}

// The hook is copied under the lock and run after releasing it, so the hook can call the fake's
// own locking methods.
void FakeCorvane::afterFrame() {
    std::function<void()> hook;
    {
        std::lock_guard lock(mutex_);
        hook = afterFrame_;
    }
    if (hook) hook();
}

void FakeCorvane::setConnectFails(bool fails) {
    std::lock_guard lock(mutex_);
    connectFails_ = fails;
}

void FakeCorvane::setStatusWord(int word) {
    std::lock_guard lock(mutex_);
    statusWord_ = word;
}

int FakeCorvane::statusWord() const {
    std::lock_guard lock(mutex_);
    return statusWord_;
}

void FakeCorvane::scriptStatusResults(std::vector<int> codes) {
    std::lock_guard lock(mutex_);
    statusResults_.assign(codes.rbegin(), codes.rend());
}

void FakeCorvane::setWriteResult(const std::string& text, int code) {
    std::lock_guard lock(mutex_);
    writeResults_[text] = code;
}

void FakeCorvane::setWritePrefixResult(const std::string& prefix, int code) {
    std::lock_guard lock(mutex_);
    writePrefixResults_[prefix] = code;
}

void FakeCorvane::setReadAnswer(const std::string& command, FakeAnswer answer) {
    std::lock_guard lock(mutex_);
    readAnswers_[command] = std::move(answer);
}

void FakeCorvane::setDownloadLoadsDatabase(bool loads) {
    std::lock_guard lock(mutex_);
    downloadLoadsDatabase_ = loads;
}

void FakeCorvane::setDescriptor(std::string descriptor) {
    std::lock_guard lock(mutex_);
    descriptor_ = std::move(descriptor);
}

std::string FakeCorvane::descriptor() const {
    std::lock_guard lock(mutex_);
    return descriptor_;
}

std::vector<std::string> FakeCorvane::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<std::string> FakeCorvane::writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
}

bool FakeCorvane::connected() const {
    std::lock_guard lock(mutex_);
    return connected_;
}

// A handle counts only while the fake is connected, so after Disconnect even the token's address
// is rejected.
bool FakeCorvane::knownHandle(const void* handle) const { return handle == &handleToken && connected_; }

void* FakeCorvane::connect(const char* ip, const char* port, int timeoutMs) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::string("Connect ") + (ip ? ip : "(null)") + " " + (port ? port : "(null)") + " " +
                     std::to_string(timeoutMs));
    // A failed connect is still recorded, and it leaves connected_ and the status word unchanged.
    if (connectFails_) return nullptr;
    connected_ = true;
    statusWord_ |= kStatusConnected;
    return &handleToken;
}

int FakeCorvane::disconnect(void* handle) {
    std::lock_guard lock(mutex_);
    calls_.push_back("Disconnect");
    if (!knownHandle(handle)) return CommandApiResult_UnknownHandle;
    connected_ = false;
    return CommandApiResult_Ok;
}

int FakeCorvane::getSensorStatus(void* handle, int* status) {
    std::lock_guard lock(mutex_);
    calls_.push_back("GetSensorStatus");
    if (!knownHandle(handle)) return CommandApiResult_UnknownHandle;
    if (status == nullptr) return CommandApiResult_NullArgument;
    // Scripted status codes are popped one per call in the order given. A zero code falls through
    // to a normal answer.
    if (!statusResults_.empty()) {
        const int code = statusResults_.back();
        statusResults_.pop_back();
        if (code != 0) return code;
    }
    *status = statusWord_;
    return CommandApiResult_Ok;
}

int FakeCorvane::readData(void* handle, const char* command, char* dst, int size) {
    const std::string name = command ? command : "";
    std::function<void()> hook;
    int code = CommandApiResult_UnknownCommand;
    {
        std::lock_guard lock(mutex_);
        calls_.push_back("ReadData " + name + " " + std::to_string(size));
        if (!knownHandle(handle)) return CommandApiResult_UnknownHandle;
        // A canned answer takes precedence over the descriptor, and a non-zero canned code is
        // returned without copying anything.
        if (const auto it = readAnswers_.find(name); it != readAnswers_.end()) {
            if (it->second.code != 0) return it->second.code;
            return copyAnswer(it->second.text, dst, size);
        }
        if (name != "GetXmlDescriptor") return CommandApiResult_UnknownCommand;
        code = copyAnswer(descriptor_, dst, size);
        // The descriptor hook is taken only for GetXmlDescriptor, and it runs even when the copy
        // failed for lack of room.
        hook = afterDescriptorQuery_;
    }
    if (hook) hook();
    return code;
}

int FakeCorvane::writeData(void* handle, const char* text) {
    const std::string command = text ? text : "";
    std::function<void(const std::string&)> before;
    {
        std::lock_guard lock(mutex_);
        before = beforeWrite_;
    }
    // The before hook runs outside the lock, before the command is recorded or applied; it can
    // therefore change scripted results for this same write.
    if (before) before(command);
    int code = 0;
    std::function<void(const std::string&)> hook;
    {
        std::lock_guard lock(mutex_);
        code = write(handle, command);
        hook = afterWrite_;
    }
    if (hook) hook(command);
    return code;
}

// Called with mutex_ held. The command is recorded before the handle check, so writes() also lists
// rejected commands.
int FakeCorvane::write(void* handle, const std::string& command) {
    calls_.push_back("WriteData " + command);
    writes_.push_back(command);
    if (!knownHandle(handle)) return CommandApiResult_UnknownHandle;
    // A scripted exact result of 0 does not count as a match, so the prefix results are still
    // checked after it.
    if (const auto it = writeResults_.find(command); it != writeResults_.end() && it->second != 0) {
        return it->second;
    }
    for (const auto& [prefix, code] : writePrefixResults_) {
        if (command.rfind(prefix, 0) == 0 && code != 0) return code;
    }
    if (command == "SetLoadSdb") {
        statusWord_ |= kStatusDatabaseLoaded;
    } else if (command == "SetLoadSdbFromSensor") {
        if (downloadLoadsDatabase_) statusWord_ |= kStatusDatabaseLoaded;
    } else if (command == "SetCameraMode=0" || command == "SetCameraMode=1") {
        // The last character decides the mode: "SetCameraMode=1" gives 1.
        cameraMode_ = command.back() - '0';
    } else if (command == "SetTriggerSoftware") {
        if (cameraMode_ != 1) return CommandApiResult_WrongCameraMode;
        ++pendingStacks_;
        // Every accepted software trigger queues one image stack for getPointCloud.
        applySensorRun(command);
    } else if (command == "SetAutoExposure") {
        applySensorRun(command);
    } else {
        // Any other command is treated as a parameter write and answered with Ok, even when
        // nothing in it matches.
        applyParameterWrite(command);
    }
    return CommandApiResult_Ok;
}

std::string FakeCorvane::descriptorValue(const std::string& path) const {
    tinyxml2::XMLDocument document;
    if (descriptor_.empty() || document.Parse(descriptor_.c_str()) != tinyxml2::XML_SUCCESS) return "";
    tinyxml2::XMLElement* element = document.RootElement();
    // Skips the first segment without checking it against the root's name. If the path has no
    // colon, npos + 1 wraps to 0, the loop is skipped, and the root's own text is returned.
    std::size_t start = path.find(':') + 1;  // the root's own name comes first
    while (element != nullptr && start != 0) {
        const std::size_t end = path.find(':', start);
        element = element->FirstChildElement(path.substr(start, end - start).c_str());
        // Setting start to 0 ends the loop after the last segment.
        start = end == std::string::npos ? 0 : end + 1;
    }
    return element != nullptr && element->GetText() != nullptr ? element->GetText() : "";
}

// What the sensor sets by itself while it runs an auto exposure or a multi-exposure trigger.
void FakeCorvane::applySensorRun(const std::string& command) {
    std::string exposure;
    std::string gain;
    if (command == "SetAutoExposure") {
        // Too dark for any exposure: the longest, and the most gain.
        exposure = descriptorValue("device:settings:exposuretime:max");
        gain = descriptorValue("device:settings:gain:max");
    } else {
        // A trigger changes settings only when multi-exposure is enabled in the descriptor. Number
        // "2" takes "2000" from GetMultiExposureTime2 and "2" from GetMultiExposureGain2, then
        // applies SetExposureTime=2000 and SetGain=2.
        const std::string enabled = descriptorValue("device:settings:MultiExposureEnabled:current");
        if (enabled.empty() || enabled == "0") return;
        const std::string n = descriptorValue("device:settings:MultiExposureNumber:current");
        const auto time = readAnswers_.find("GetMultiExposureTime" + n);
        const auto gainAnswer = readAnswers_.find("GetMultiExposureGain" + n);
        if (time == readAnswers_.end() || gainAnswer == readAnswers_.end()) return;
        exposure = time->second.text;
        gain = gainAnswer->second.text;
    }
    // These values go to the descriptor and the read answers directly, so they never appear in
    // calls() or writes().
    if (!exposure.empty()) applyParameterWrite("SetExposureTime=" + exposure);
    if (!gain.empty()) applyParameterWrite("SetGain=" + gain);
}

void FakeCorvane::applyParameterWrite(const std::string& text) {
    const auto equals = text.find('=');
    if (equals == std::string::npos) return;
    if (text.rfind("Set", 0) == 0) {
        // "SetGain=3" updates the canned GetGain answer to "3" when one exists, so a later read
        // sees the written value.
        if (const auto query = readAnswers_.find("Get" + text.substr(3, equals - 3)); query != readAnswers_.end())
            query->second.text = text.substr(equals + 1);
    }
    if (descriptor_.empty()) return;
    tinyxml2::XMLDocument document;
    if (document.Parse(descriptor_.c_str()) != tinyxml2::XML_SUCCESS) return;
    auto* root = document.RootElement();
    // The parameter is found by its command leaf; text before the '=' that no leaf matches leaves
    // the descriptor unchanged.
    auto* parameter = root ? findParameter(root, text.substr(0, equals)) : nullptr;
    auto* current = parameter ? parameter->FirstChildElement("current") : nullptr;
    if (current == nullptr) return;
    current->SetText(text.substr(equals + 1).c_str());
    tinyxml2::XMLPrinter printer;
    document.Print(&printer);
    // The edited document is printed back, so later GetXmlDescriptor reads and descriptorValue
    // lookups see the new current value.
    descriptor_ = printer.CStr();
}

}  // namespace pellwick::test

using pellwick::test::FakeCorvane;

extern "C" {

void* Corvane_Connect(const char* ip, const char* port, int timeoutMs) {
    return FakeCorvane::instance().connect(ip, port, timeoutMs);
}
int Corvane_Disconnect(void* handle) { return FakeCorvane::instance().disconnect(handle); }
int Corvane_GetSensorStatus(void* handle, int* status) {
    return FakeCorvane::instance().getSensorStatus(handle, status);
}
int Corvane_ReadData(void* handle, const char* command, char* dst, int size) {
    return FakeCorvane::instance().readData(handle, command, dst, size);
}
int Corvane_WriteData(void* handle, const char* commands) { return FakeCorvane::instance().writeData(handle, commands); }
// A null buffers pointer passes on a default-constructed view. The trailing string and int
// arguments are ignored.
int Corvane_GetPointCloud(void* handle, PointCloudBuffers* buffers, int size, const char*, int) {
    pellwick::test::PointCloudBuffersView view;
    if (buffers != nullptr) view = {buffers->xyz, buffers->intensity};
    const int code = FakeCorvane::instance().getPointCloud(handle, view, size);
    // The after-frame hook runs only after a successful frame, once getPointCloud has released the
    // lock.
    if (code == 0) FakeCorvane::instance().afterFrame();
    return code;
}
int Corvane_GetCameraImage(void* handle, unsigned char* buffer, int size, const char*, int) {
    const int code = FakeCorvane::instance().getCameraImage(handle, buffer, size);
    if (code == 0) FakeCorvane::instance().afterFrame();
    return code;
}

}  // extern "C"
