// The Spinnaker view of one simulated camera: its node maps, feature values, acquisition and image delivery.
#include "CameraState.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace Spinnaker::detail {
namespace {

using GenApi::NA;
using GenApi::NI;
using GenApi::RO;
using GenApi::RW;
using Entries = std::vector<std::pair<std::string, int64_t>>;

constexpr std::size_t kStreamBuffers = 10;
constexpr int64_t kPacketBytes = 8972;
constexpr int64_t kWidthStep = 8;
constexpr int64_t kHeightStep = 2;
constexpr int64_t kOffsetStep = 2;
constexpr int64_t kMaxBinning = 2;
constexpr int64_t kMinLinkLimit = 10'000'000;
constexpr uint64_t kLongestFiniteWaitMs = 1'000'000'000;  // longer time-outs wait without limit
constexpr int64_t kFrameTrigger = 2;
constexpr int64_t kExposureStart = 16;
constexpr int64_t kExposureEnd = 17;
constexpr int64_t kMHzTick = 1;

const Entries kPixelFormats = {{"Mono8", 0}, {"Mono16", 1}, {"Mono12Packed", 11}};
const Entries kAdcBitDepths = {{"Bit8", 0}, {"Bit10", 1}, {"Bit12", 2}};
const Entries kAutoModes = {{"Off", 0}, {"Once", 1}, {"Continuous", 2}};
const Entries kBlackLevelSelectors = {{"All", 0}, {"Analog", 1}, {"Digital", 2}};
const Entries kOnOff = {{"Off", 0}, {"On", 1}};
const Entries kTriggerSelectors = {{"AcquisitionStart", 0}, {"FrameStart", 1}, {"FrameBurstStart", 2}};
const Entries kTriggerSources = {{"Software", 0}, {"Line0", 1}, {"Line1", 2}, {"Line2", 3}, {"Line3", 4}};
const Entries kTriggerActivations = {
    {"FallingEdge", 0}, {"RisingEdge", 1}, {"AnyEdge", 2}, {"LevelLow", 3}, {"LevelHigh", 4}};
const Entries kTriggerOverlaps = {{"Off", 0}, {"ReadOut", 1}, {"PreviousFrame", 2}};
const Entries kCounterSelectors = {{"Counter0", 0}, {"Counter1", 1}};
const Entries kCounterEventSources = {{"Off", 0},   {"MHzTick", 1}, {"FrameTrigger", 2}, {"FrameTriggerWait", 3},
                                      {"Line0", 4}, {"Line1", 5},   {"Line2", 6},        {"Line3", 7},
                                      {"ExposureStart", 16},        {"ExposureEnd", 17}};
const Entries kCounterActivations = {
    {"RisingEdge", 1}, {"FallingEdge", 2}, {"AnyEdge", 3}, {"LevelHigh", 4}, {"LevelLow", 5}};
const Entries kCounterTriggerSources = {
    {"Off", 0},           {"AcquisitionStart", 1}, {"AcquisitionEnd", 2}, {"FrameTrigger", 3},
    {"ExposureStart", 4}, {"ExposureEnd", 5},      {"Line0", 6},          {"Line1", 7},
    {"Line2", 8},         {"Line3", 9},            {"Counter0Start", 10}, {"Counter0End", 11},
    {"Counter1Start", 12}, {"Counter1End", 13},    {"UserOutput0", 14},   {"LogicBlock0", 15}};
const Entries kDeviceTypes = {{"GigEVision", 0}, {"USB3Vision", 1}};

int64_t alignDown(int64_t value, int64_t step) { return value / step * step; }

sim::SimPixelFormat simFormat(int64_t value) {
    switch (value) {
        case 1: return sim::SimPixelFormat::Mono16;
        case 11: return sim::SimPixelFormat::Mono12Packed;
        default: return sim::SimPixelFormat::Mono8;
    }
}

PixelFormat imageFormat(sim::SimPixelFormat format) {
    switch (format) {
        case sim::SimPixelFormat::Mono16: return PixelFormat::Mono16;
        case sim::SimPixelFormat::Mono12Packed: return PixelFormat::Mono12Packed;
        case sim::SimPixelFormat::Mono8: break;
    }
    return PixelFormat::Mono8;
}

}  // namespace

CameraState::CameraState(sim::SimCameraModel& model)
    : model_(model),
      sensorWidth_(model.config().sensorWidth),
      sensorHeight_(model.config().sensorHeight),
      gige_(model.config().interface == sim::SimInterface::GigE),
      width_(sensorWidth_),
      height_(sensorHeight_),
      linkLimit_(model.config().linkThroughputMax) {
    Build();
}

std::optional<GenApi::EAccessMode> CameraState::Override(const std::string& name) const {
    const auto& overrides = model_.config().nodeAccess;
    auto it = overrides.find(name);
    if (it == overrides.end()) return std::nullopt;
    return static_cast<GenApi::EAccessMode>(it->second);
}

template <class T, class... Args>
T& CameraState::AddNode(bool transport, Args&&... args) {
    auto node = std::make_unique<T>(std::forward<Args>(args)...);
    T& ref = *node;
    (transport ? transportMap_ : deviceMap_).Add(node.get());
    nodes_.push_back(std::move(node));
    return ref;
}

GenApi::INode& CameraState::Feature(const std::string& name) const {
    GenApi::INode* node = deviceMap_.GetNode(name);
    if (node == nullptr) throw std::logic_error("Spinnaker: no feature " + name);
    return *node;
}

void CameraState::Push() {
    sim::SimCameraSettings s = model_.settings();
    s.binningX = static_cast<int>(binningX_);
    s.binningY = static_cast<int>(binningY_);
    s.region = cv::Rect(int(offsetX_), int(offsetY_), int(width_), int(height_));
    s.pixelFormat = simFormat(pixelFormat_);
    s.exposureMs = exposureUs_ / 1000.0;
    s.gainDb = gainDb_;
    s.blackLevelDn = blackLevel_ / 100.0 * 4095.0;
    s.adcBits = adcBitDepth_ == 0 ? 8 : adcBitDepth_ == 1 ? 10 : 12;
    s.gamma = gammaEnable_ ? gamma_ : 1.0;
    s.triggerMode = triggerMode_ == 1;
    s.frameRate = frameRateEnable_ ? frameRate_ : 0.0;
    model_.setSettings(s);
}

template <class T>
void CameraState::Commit(T& field, T value) {
    const T old = field;
    field = value;
    try {
        Push();
    } catch (const std::invalid_argument& e) {
        field = old;
        throw Exception(Error::InvalidParameter, std::string("Spinnaker: the camera refuses the value: ") + e.what());
    }
}

void CameraState::SetBinning(bool horizontal, int64_t binning) {
    int64_t& bin = horizontal ? binningX_ : binningY_;
    int64_t& size = horizontal ? width_ : height_;
    int64_t& offset = horizontal ? offsetX_ : offsetY_;
    const int64_t step = horizontal ? kWidthStep : kHeightStep;
    const int64_t full = horizontal ? sensorWidth_ : sensorHeight_;
    const int64_t oldBin = bin, oldSize = size, oldOffset = offset;
    const int64_t binned = full / binning;
    bin = binning;
    size = std::clamp(alignDown(oldSize * oldBin / binning, step), step, binned);
    offset = std::min(alignDown(oldOffset * oldBin / binning, kOffsetStep), alignDown(binned - size, kOffsetStep));
    try {
        Push();
    } catch (const std::invalid_argument& e) {
        bin = oldBin;
        size = oldSize;
        offset = oldOffset;
        throw Exception(Error::InvalidParameter, std::string("Spinnaker: the camera refuses the value: ") + e.what());
    }
}

uint64_t CameraState::EventCount(int64_t source) const {
    if (source == kFrameTrigger) return model_.stats().framesRequested;
    if (source == kExposureStart || source == kExposureEnd) return model_.stats().framesExposed;
    if (source == kMHzTick)
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                         std::chrono::steady_clock::now().time_since_epoch())
                                         .count());
    return 0;
}

void CameraState::Build() {
    std::mutex& m = mutex_;
    auto always = [] { return RO; };
    auto live = [this] { return initialized_ ? RW : NA; };
    auto readOnly = [this] { return initialized_ ? RO : NA; };
    auto idle = [this] { return !initialized_ ? NA : streaming_ ? RO : RW; };
    auto gigeOnly = [this] { return !gige_ ? NI : initialized_ ? RW : NA; };
    auto exposure = [this] { return !initialized_ ? NA : exposureAuto_ == 0 ? RW : RO; };
    auto gain = [this] { return !initialized_ ? NA : gainAuto_ == 0 ? RW : RO; };
    const auto& config = model_.config();
    const std::string model = config.model, serial = std::to_string(config.serial), vendor = "Point Grey Research";

    for (bool transport : {true, false}) {
        auto access = transport ? std::function<GenApi::EAccessMode()>(always) : std::function<GenApi::EAccessMode()>(readOnly);
        AddNode<StringNode>(transport, "DeviceModelName", m, access, Override("DeviceModelName"), [model] { return model; });
        AddNode<StringNode>(transport, "DeviceSerialNumber", m, access, Override("DeviceSerialNumber"),
                            [serial] { return serial; });
        AddNode<StringNode>(transport, "DeviceVendorName", m, access, Override("DeviceVendorName"),
                            [vendor] { return vendor; });
    }
    const int64_t deviceType = gige_ ? 0 : 1;
    AddNode<EnumerationNode>(true, "DeviceType", m, always, Override("DeviceType"), kDeviceTypes,
                             [deviceType] { return deviceType; }, [](int64_t) {});

    auto constant = [](int64_t value) { return [value] { return value; }; };
    auto integer = [&](const char* name, std::function<GenApi::EAccessMode()> access, IntegerNode::Get get,
                       std::function<void(int64_t)> set, IntegerNode::Get min, IntegerNode::Get max, int64_t inc) {
        AddNode<IntegerNode>(false, name, m, std::move(access), Override(name), std::move(get), std::move(set),
                             std::move(min), std::move(max), inc);
    };
    auto readOnlyInteger = [&](const char* name, IntegerNode::Get get) {
        integer(name, readOnly, get, [](int64_t) {}, constant(0), constant(INT64_MAX), 1);
    };
    auto floating = [&](const char* name, std::function<GenApi::EAccessMode()> access, double& field, double min,
                        double max) {
        AddNode<FloatNode>(false, name, m, std::move(access), Override(name), [&field] { return field; },
                           [this, &field](double v) { Commit(field, v); }, min, max);
    };
    auto boolean = [&](const char* name, std::function<GenApi::EAccessMode()> access, bool& field) {
        AddNode<BooleanNode>(false, name, m, std::move(access), Override(name), [&field] { return field; },
                             [this, &field](bool v) { Commit(field, v); });
    };
    auto enumeration = [&](const char* name, std::function<GenApi::EAccessMode()> access, const Entries& entries,
                           int64_t& field) {
        AddNode<EnumerationNode>(false, name, m, std::move(access), Override(name), entries, [&field] { return field; },
                                 [this, &field](int64_t v) { Commit(field, v); });
    };

    readOnlyInteger("SensorWidth", constant(sensorWidth_));
    readOnlyInteger("SensorHeight", constant(sensorHeight_));
    readOnlyInteger("WidthMax", [this] { return BinnedWidth(); });
    readOnlyInteger("HeightMax", [this] { return BinnedHeight(); });
    integer("Width", idle, [this] { return width_; }, [this](int64_t v) { Commit(width_, v); }, constant(kWidthStep),
            [this] { return BinnedWidth() - offsetX_; }, kWidthStep);
    integer("Height", idle, [this] { return height_; }, [this](int64_t v) { Commit(height_, v); },
            constant(kHeightStep), [this] { return BinnedHeight() - offsetY_; }, kHeightStep);
    integer("OffsetX", live, [this] { return offsetX_; }, [this](int64_t v) { Commit(offsetX_, v); }, constant(0),
            [this] { return BinnedWidth() - width_; }, kOffsetStep);
    integer("OffsetY", live, [this] { return offsetY_; }, [this](int64_t v) { Commit(offsetY_, v); }, constant(0),
            [this] { return BinnedHeight() - height_; }, kOffsetStep);
    integer("BinningHorizontal", idle, [this] { return binningX_; }, [this](int64_t v) { SetBinning(true, v); },
            constant(1), constant(kMaxBinning), 1);
    integer("BinningVertical", idle, [this] { return binningY_; }, [this](int64_t v) { SetBinning(false, v); },
            constant(1), constant(kMaxBinning), 1);
    enumeration("PixelFormat", idle, kPixelFormats, pixelFormat_);
    enumeration("AdcBitDepth", idle, kAdcBitDepths, adcBitDepth_);

    enumeration("ExposureAuto", live, kAutoModes, exposureAuto_);
    enumeration("GainAuto", live, kAutoModes, gainAuto_);
    floating("ExposureTime", exposure, exposureUs_, 8.0, 30'000'000.0);
    floating("Gain", gain, gainDb_, 0.0, 47.99);
    enumeration("BlackLevelSelector", live, kBlackLevelSelectors, blackLevelSelector_);
    floating("BlackLevel", live, blackLevel_, 0.0, 10.0);
    boolean("GammaEnable", live, gammaEnable_);
    floating("Gamma", live, gamma_, 0.25, 4.0);
    boolean("IspEnable", live, ispEnable_);
    boolean("SharpeningEnable", live, sharpeningEnable_);

    boolean("AcquisitionFrameRateEnable", live, frameRateEnable_);
    floating("AcquisitionFrameRate", live, frameRate_, 1.0, config.maxFrameRate);
    enumeration("TriggerMode", live, kOnOff, triggerMode_);
    enumeration("TriggerSelector", live, kTriggerSelectors, triggerSelector_);
    enumeration("TriggerSource", live, kTriggerSources, triggerSource_);
    enumeration("TriggerActivation", live, kTriggerActivations, triggerActivation_);
    enumeration("TriggerOverlap", live, kTriggerOverlaps, triggerOverlap_);

    enumeration("CounterSelector", live, kCounterSelectors, counterSelector_);
    auto counterEnumeration = [&](const char* name, const Entries& entries, int64_t Counter::*field, bool restarts) {
        AddNode<EnumerationNode>(
            false, name, m, live, Override(name), entries,
            [this, field] { return counters_[std::size_t(counterSelector_)].*field; },
            [this, field, restarts](int64_t v) {
                Counter& counter = counters_[std::size_t(counterSelector_)];
                counter.*field = v;
                if (restarts) counter.base = EventCount(v);
            });
    };
    counterEnumeration("CounterEventSource", kCounterEventSources, &Counter::eventSource, true);
    counterEnumeration("CounterEventActivation", kCounterActivations, &Counter::eventActivation, false);
    counterEnumeration("CounterTriggerSource", kCounterTriggerSources, &Counter::triggerSource, false);
    counterEnumeration("CounterTriggerActivation", kCounterActivations, &Counter::triggerActivation, false);
    integer("CounterDuration", live, [this] { return counters_[std::size_t(counterSelector_)].duration; },
            [this](int64_t v) { counters_[std::size_t(counterSelector_)].duration = v; }, constant(1),
            constant(65520), 1);
    readOnlyInteger("CounterValue", [this] {
        const Counter& counter = counters_[std::size_t(counterSelector_)];
        return static_cast<int64_t>(EventCount(counter.eventSource) - counter.base);
    });

    integer("GevHeartbeatTimeout", gigeOnly, [this] { return heartbeatTimeout_; },
            [this](int64_t v) { heartbeatTimeout_ = v; }, constant(500), constant(600000), 1);
    AddNode<BooleanNode>(false, "GevGVCPHeartbeatDisable", m, gigeOnly, Override("GevGVCPHeartbeatDisable"),
                         [this] { return heartbeatDisable_; }, [this](bool v) { heartbeatDisable_ = v; });
    const int64_t linkMax = config.linkThroughputMax;
    integer("DeviceLinkThroughputLimit", live, [this] { return linkLimit_; }, [this](int64_t v) { linkLimit_ = v; },
            constant(std::min(kMinLinkLimit, linkMax)), constant(linkMax), 1);
    readOnlyInteger("StreamTotalPacketCount", [this] { return totalPackets_; });
    readOnlyInteger("StreamFailedPacketCount", [this] { return failedPackets_; });
    readOnlyInteger("StreamResendPacketCount", constant(0));
    readOnlyInteger("StreamFailedBufferCount", [this] { return failedBuffers_; });
    readOnlyInteger("StreamBufferUnderrunCount", [this] { return bufferUnderruns_; });
    readOnlyInteger("StreamResendRequestCount", constant(0));

    // The camera clock: TimestampLatch copies it into TimestampLatchValue, in the units of the images' time stamps.
    auto command = [this] { return initialized_ ? GenApi::WO : NA; };
    AddNode<CommandNode>(false, "TimestampLatch", m, command, Override("TimestampLatch"),
                         [this] { latchedTime_ = static_cast<int64_t>(model_.timeStampNow()); });
    readOnlyInteger("TimestampLatchValue", [this] { return latchedTime_; });
}

void CameraState::Init() {
    std::lock_guard lock(mutex_);
    if (initialized_) return;
    initialized_ = true;
    try {
        Push();  // the camera now runs with this SDK's view of it
    } catch (const std::invalid_argument& e) {
        initialized_ = false;
        throw Exception(Error::Generic, std::string("Spinnaker: cannot initialize the camera: ") + e.what());
    }
}

void CameraState::DeInit() {
    if (IsStreaming()) EndAcquisition();
    {
        std::lock_guard lock(mutex_);
        initialized_ = false;
        handler_ = nullptr;
        images_.clear();
        imagesReady_.notify_all();
    }
    if (model_.config().deInitFails) throw Exception(Error::Generic, "Spinnaker: the camera did not answer DeInit");
}

bool CameraState::IsInitialized() const {
    std::lock_guard lock(mutex_);
    return initialized_;
}

bool CameraState::IsStreaming() const {
    std::lock_guard lock(mutex_);
    return streaming_;
}

void CameraState::BeginAcquisition() {
    std::lock_guard acquisitionLock(acquisitionMutex_);
    {
        std::lock_guard lock(mutex_);
        if (!initialized_) throw Exception(Error::NotInitialized, "Spinnaker: the camera is not initialized");
        if (streaming_) throw Exception(Error::Generic, "Spinnaker: the camera is already streaming");
        streaming_ = true;
        ++run_;
        images_.clear();
    }
    try {
        model_.startAcquisition([this](const sim::SimFrame& frame) { OnFrame(frame); });
    } catch (const std::exception& e) {
        std::lock_guard lock(mutex_);
        streaming_ = false;
        throw Exception(Error::Generic, std::string("Spinnaker: cannot begin acquisition: ") + e.what());
    }
}

void CameraState::EndAcquisition() {
    // The handler may end acquisition while a host thread ends it too and waits for the delivery thread: on the
    // delivery thread the acquisition lock is not taken.
    std::unique_lock acquisitionLock(acquisitionMutex_, std::defer_lock);
    if (!model_.onDeliveryThread()) acquisitionLock.lock();
    {
        std::lock_guard lock(mutex_);
        if (!streaming_) throw Exception(Error::Generic, "Spinnaker: the camera is not streaming");
        streaming_ = false;
        images_.clear();
        imagesReady_.notify_all();
    }
    try {
        model_.stopAcquisition();
    } catch (const std::exception& e) {
        throw Exception(Error::Generic, std::string("Spinnaker: image delivery failed: ") + e.what());
    }
}

void CameraState::RegisterEvent(Event& handler) {
    auto* imageEvent = dynamic_cast<ImageEvent*>(&handler);
    if (imageEvent == nullptr) throw Exception(Error::InvalidParameter, "Spinnaker: only image events are supported");
    std::lock_guard lock(mutex_);
    if (handler_ != nullptr && handler_ != imageEvent)
        throw Exception(Error::InvalidParameter, "Spinnaker: another image event handler is registered");
    handler_ = imageEvent;
}

void CameraState::UnregisterEvent(Event& handler) {
    auto* imageEvent = dynamic_cast<ImageEvent*>(&handler);
    std::unique_lock callLock(handlerCallMutex_, std::defer_lock);
    if (!model_.onDeliveryThread()) callLock.lock();  // waits for a handler call in progress
    std::lock_guard lock(mutex_);
    if (imageEvent != nullptr && handler_ == imageEvent) handler_ = nullptr;
}

ImagePtr CameraState::GetNextImage(uint64_t timeoutMs) {
    std::unique_lock lock(mutex_);
    if (!initialized_) throw Exception(Error::NotInitialized, "Spinnaker: the camera is not initialized");
    if (!streaming_) throw Exception(Error::Generic, "Spinnaker: the camera is not streaming");
    const uint64_t run = run_;
    auto ready = [&] { return !images_.empty() || !streaming_ || run_ != run; };
    if (timeoutMs >= kLongestFiniteWaitMs) {
        imagesReady_.wait(lock, ready);
    } else if (!imagesReady_.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready)) {
        throw Exception(Error::Timeout, "Spinnaker: no image within the time-out");
    }
    if (!streaming_ || run_ != run)
        throw Exception(Error::Generic, "Spinnaker: acquisition ended while waiting for an image");
    ImagePtr image = std::move(images_.front());
    images_.pop_front();
    return image;
}

void CameraState::OnFrame(const sim::SimFrame& frame) {
    ImagePtr image = Image::Create(std::size_t(frame.width), std::size_t(frame.height), std::size_t(frame.offsetX),
                                   std::size_t(frame.offsetY), imageFormat(frame.pixelFormat), frame.data);
    if (image->GetImageSize() != frame.size) throw std::logic_error("Spinnaker: frame size does not match the image");
    if (frame.incomplete) {
        std::memset(static_cast<unsigned char*>(image->GetData()) + frame.validBytes, 0, frame.size - frame.validBytes);
        image->SetImageStatus(kImageStatusMissingPackets);
    }
    image->SetTimeStamp(frame.timeStampNs);
    image->SetFrameID(frame.frameId);

    std::unique_lock callLock(handlerCallMutex_);
    ImageEvent* handler = nullptr;
    uint64_t run = 0;
    {
        std::lock_guard lock(mutex_);
        if (!streaming_) return;
        const auto size = static_cast<int64_t>(frame.size);
        totalPackets_ += (size + kPacketBytes - 1) / kPacketBytes;
        if (frame.incomplete) {
            failedPackets_ += (size - static_cast<int64_t>(frame.validBytes) + kPacketBytes - 1) / kPacketBytes;
            ++failedBuffers_;
        }
        handler = handler_;
        run = run_;
    }
    if (handler != nullptr) {
        handler->OnImageEvent(std::move(image));
        return;
    }
    callLock.unlock();
    std::lock_guard lock(mutex_);
    if (!streaming_ || run != run_) return;
    if (images_.size() >= kStreamBuffers) {
        ++bufferUnderruns_;
        return;
    }
    images_.push_back(std::move(image));
    imagesReady_.notify_all();
}

}  // namespace Spinnaker::detail
