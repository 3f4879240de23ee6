// The acquisition thread that streams parts to the clients, and the thread that watches the sensor's status word.
#include "StreamThreads.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include "corvane/CorvaneApi.h"

#include "CMainClass.h"
#include "StreamParts.h"

namespace pellwick {

namespace {

constexpr int kStatusConnected = 0x01;
constexpr int kStatusProjectorUpdating = 0x40;

// What one block needs, copied under the state lock.
struct BlockPlan {
    std::array<PartSlot, 3> parts;
    bool temperatureChunk = false;
    std::uint16_t enabledChunkCount = 0;
    std::uint16_t acquisitionMode = 1;
    bool softwareTrigger = false;
    Rgb16Mapping rgb;
};

BlockPlan planBlock(CMainClass& m) {
    std::lock_guard lock(m.stateMutex);
    BlockPlan plan;
    plan.parts = m.parts;
    plan.temperatureChunk = m.chunks[0].enabled;
    plan.enabledChunkCount = m.enabledChunkCount;
    plan.acquisitionMode = m.acquisitionMode;
    plan.softwareTrigger = m.triggerMode && m.triggerSource == 0;
    const auto& d = m.descriptor;
    plan.rgb = Rgb16Mapping{d.measuringRangeX * 0.5, d.measuringRangeY * 0.5, -d.workingRangeZStart,
                            m.rgbScaleX,          m.rgbScaleY,          m.rgbScaleZ};
    return plan;
}

std::size_t pointsOf(const PartRecord& record) {
    return static_cast<std::size_t>(record.width) * static_cast<std::size_t>(record.height);
}

void writeFailure(CMainClass& m, const char* command, int code) {
    m.Debug(std::string("WARNING: Failed WriteData [") + command + "]. Error code " + std::to_string(code) + "\n");
}

// Ends the running acquisition; the flags and the parameter lock change once the sensor has stopped, so a start
// that arrives meanwhile is answered busy, and one after it starts the sensor in the configuration of its own time.
void stopSequence(CMainClass& m) {
    m.MarkAcquisitionEnding();
    m.AcquisitionStartEvent.Reset();
    if (const int code = Corvane_WriteData(m.sensorHandle, "SetAcquisitionStart=0"); code != 0) {
        writeFailure(m, "SetAcquisitionStart=0", code);
    }
    m.PublishParameterLock(/*stopped=*/true, /*stopRequested=*/false);
}

enum class FrameOutcome { Fetched, Retry, Leave };

// After a failed fetch: leave on shutdown, stop on request, else retry.
FrameOutcome afterLoss(CMainClass& m) {
    if (m.threadsStop) return FrameOutcome::Leave;
    if (m.acquisitionStopRequest) {
        stopSequence(m);
        return FrameOutcome::Leave;
    }
    return FrameOutcome::Retry;
}

FrameOutcome fetchCameraImage(CMainClass& m, FrameBuffers& b) {
    const int code = Corvane_GetCameraImage(m.sensorHandle, b.image.get(), static_cast<int>(b.points), nullptr, 0);
    if (code == 0) return FrameOutcome::Fetched;
    m.Say("WARNING: Image is lost\n");
    m.Debug("WARNING: 2D image is lost. Error code " + std::to_string(code) + "\n");
    return afterLoss(m);
}

FrameOutcome retry3d(CMainClass& m, const BlockPlan& plan) {
    const auto outcome = afterLoss(m);
    if (outcome != FrameOutcome::Retry) return outcome;
    std::this_thread::sleep_for(m.environment.frameRetry);
    if (plan.softwareTrigger) m.SoftwareTriggerEvent.Set();
    return FrameOutcome::Retry;
}

FrameOutcome fetchPointCloud(CMainClass& m, FrameBuffers& b, const BlockPlan& plan) {
    if (plan.softwareTrigger) {
        m.SoftwareTriggerEvent.Wait();
        if (m.acquisitionStopRequest || m.threadsStop) {
            stopSequence(m);
            return FrameOutcome::Leave;
        }
    }
    const auto start = m.Ticks();
    m.frameActive = true;
    // The sensor takes multi-exposure on or off as the trigger begins: asked before, for a switch off during the
    // trigger (the copy says off by its end), and after, for a switch on the sensor took as the trigger began.
    const bool multiExposure = m.MultiExposureMayBeOn();
    const int triggerCode = Corvane_WriteData(m.sensorHandle, "SetTriggerSoftware");
    // A multi-exposure trigger leaves the sensor at the last exposure and gain of its lists, also one refused part
    // way: the reads after it fetch the descriptor again. A trigger without multi-exposure changes no value, so a
    // client that reads after each frame costs no descriptor query.
    if (multiExposure || m.MultiExposureMayBeOn()) m.MarkDescriptorChanged();
    m.frameActive = false;
    if (triggerCode != 0) {
        writeFailure(m, "SetTriggerSoftware", triggerCode);
        return retry3d(m, plan);
    }
    PointCloudBuffers buffers{b.xyz.data(), b.intensity.get(), nullptr};
    const auto size = std::min<std::size_t>(b.points * 26, static_cast<std::size_t>(INT32_MAX));
    const int code = Corvane_GetPointCloud(m.sensorHandle, &buffers, static_cast<int>(size), nullptr, 0);
    if (code == 0) {
        m.Debug("Time to read data [" + std::to_string(m.Ticks() - start) + "]\n");
        return FrameOutcome::Fetched;
    }
    m.Say("WARNING: Image is lost\n");
    m.Debug("WARNING: 3D image is lost. Error code " + std::to_string(code) + "\n");
    return retry3d(m, plan);
}

// The sensor's temperature for the chunk; a failed query keeps the last value.
std::int16_t readTemperature(CMainClass& m) {
    char answer[100] = {};
    if (const int code = Corvane_ReadData(m.sensorHandle, "GetTemperature", answer, sizeof answer); code == 0) {
        answer[sizeof answer - 1] = '\0';
        const auto value = leadingInteger(answer).value_or(0);
        m.temperature.store(static_cast<std::int16_t>(std::clamp<long long>(value, INT16_MIN, INT16_MAX)));
    } else {
        m.Debug("WARNING: Failed ReadData [GetTemperature]. Error code " + std::to_string(code) + "\n");
    }
    return m.temperature.load();
}

// Sends the enabled parts of one frame. False when shutdown came in between.
bool sendBlock(CMainClass& m, FrameBuffers& b, const BlockPlan& plan) {
    m.camera->beginBlock(0);
    if (m.threadsStop) return false;
    BlockContent content;
    content.parts = plan.parts;
    content.enabledChunkCount = plan.enabledChunkCount;
    content.temperatureChunk = plan.temperatureChunk;
    content.rgb = plan.rgb;
    if (plan.enabledChunkCount > 0 && plan.temperatureChunk) content.temperature = readTemperature(m);
    AssembleBlock(*m.camera, b, content);
    return true;
}

// One running acquisition, from the first frame to the stop sequence or shutdown.
void runFrames(CMainClass& m, FrameBuffers& b) {
    while (true) {
        if (m.acquisitionStopped && m.threadsStop) return;
        const BlockPlan plan = planBlock(m);
        std::size_t needed = 0;
        for (const auto& slot : plan.parts) {
            if (slot.enabled) needed = std::max(needed, pointsOf(slot.record));
        }
        b.reserve(needed);
        FrameOutcome outcome = FrameOutcome::Fetched;
        if (plan.parts[0].enabled) {
            outcome = fetchCameraImage(m, b);
        } else if (plan.parts[1].enabled || plan.parts[2].enabled) {
            outcome = fetchPointCloud(m, b, plan);
        }
        if (outcome == FrameOutcome::Leave) return;
        if (outcome == FrameOutcome::Retry) continue;

        if (m.threadsStop) return;
        if (m.acquisitionStopRequest) {
            stopSequence(m);
            return;
        }
        const bool anyPart = plan.parts[0].enabled || plan.parts[1].enabled || plan.parts[2].enabled;
        // A single frame ends with its block: a start that follows the block is answered busy until the stop
        // sequence has run.
        if (plan.acquisitionMode == 2) m.MarkAcquisitionEnding();
        if (anyPart && !sendBlock(m, b, plan)) return;
        if (m.acquisitionStopRequest || plan.acquisitionMode == 2) {
            stopSequence(m);
            return;
        }
    }
}

void acquisitionLoop(CMainClass& m) {
    FrameBuffers buffers;
    {
        const auto d = m.Descriptor();
        buffers.reserve(static_cast<std::size_t>(d.sensorWidth) * d.sensorHeight);
    }
    while (!m.threadsStop) {
        m.AcquisitionStartEvent.Wait();
        if (m.threadsStop) return;
        const auto start = m.Ticks();
        if (const int code = Corvane_WriteData(m.sensorHandle, "SetAcquisitionStart=1"); code != 0) {
            m.Debug("WARNING: Failed WriteData [SetAcquisitionStart=1]. Error code " + std::to_string(code) + "\n");
        }
        m.Debug("Time to start acquisition [" + std::to_string(m.Ticks() - start) + "]\n");
        runFrames(m, buffers);
    }
}

void statusLoop(CMainClass& m) {
    int status = 0;
    while (!m.threadsStop) {
        if (const int code = Corvane_GetSensorStatus(m.sensorHandle, &status); code != 0) {
            m.Debug("WARNING: Failed GetSensorStatus. Error code " + std::to_string(code) + "\n");
        }
        if ((status & kStatusConnected) == 0) {
            m.Say("Error: Connection to Lumetra 3D Sensor is lost\n");
            m.DebugFileOnly("Error: Connection to Lumetra 3D Sensor is lost\n");
            m.sensorLost = true;
            m.RequestExit();
            return;
        }
        // Cleared before the event goes out: a mode write arriving meanwhile marks a fresh update.
        // The event invalidates what the mode change changed: the reads it prompts fetch the descriptor again.
        if ((status & kStatusProjectorUpdating) == 0 && m.dlpReadyPending.exchange(false)) {
            m.MarkDescriptorStale();
            m.camera->sendEvent(kEventDlpReady, 0xFFFF, 1);
        }
        m.WaitForStop(m.environment.statusPeriod);
    }
}

template <class Body>
void guarded(CMainClass& m, const char* name, Body body) {
    try {
        body();
    } catch (const std::exception& e) {
        m.Say(std::string("ERROR: ") + name + " ended: " + e.what() + "\n");
        m.threadFailed = true;
        m.RequestExit();
    } catch (...) {
        m.Say(std::string("ERROR: ") + name + " ended\n");
        m.threadFailed = true;
        m.RequestExit();
    }
}

}  // namespace

void AcquisitionThread(CMainClass& main) {
    guarded(main, "acquisition thread", [&] { acquisitionLoop(main); });
}

void SensorStatusThread(CMainClass& main) {
    guarded(main, "status thread", [&] { statusLoop(main); });
}

}  // namespace pellwick
