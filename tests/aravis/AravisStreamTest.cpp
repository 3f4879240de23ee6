// libaravis receives multi-part blocks (Mono16 intensity, Coord3D_ABC32f range) with the temperature chunk and
// checks every byte; packets dropped on purpose are asked for again and resent.
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "AravisClient.h"
#include "NetworkCameraFixture.h"
#include "support/PrivateNetwork.h"

namespace {

using corvane_test::kChildFailed;
using corvane_test::kChildPassed;
using corvane_test::kChildSkipped;

// 320 x 240 gives 153600 bytes of Mono16 intensity and 921600 bytes of three-float range per
// block, about 1.07 MB in all.
constexpr int kWidth = 320;
constexpr int kHeight = 240;
// Chunk id that the camera sends the temperature under and that the client asks Aravis for.
constexpr std::uint32_t kTemperatureChunk = 0xFFFFF0;

// Acquisition state that the write callback sets and the sender thread reads, hence the atomics.
struct Streaming {
    std::atomic<bool> running{false};
    std::atomic<int> starts{0};
};

// Write callback: AcquisitionStart sets running and counts a start, and AcquisitionStop clears
// running; every write, of these or any other feature, returns true.
bool onWrite(void* context, const char* name) {
    auto& s = *static_cast<Streaming*>(context);
    if (std::string(name) == "AcquisitionStart") {
        s.running = true;
        ++s.starts;
    }
    if (std::string(name) == "AcquisitionStop") s.running = false;
    return true;
}

/// The camera with an intensity and a range part and the temperature chunk announced, and a thread that sends
/// known blocks every 10 ms while a client has the acquisition started.
class StreamingCamera {
public:
    // The drop list applies to the first block only; the default empty list sends every block
    // whole.
    explicit StreamingCamera(std::vector<std::uint32_t> dropFromFirstBlock = {}) {
        GevServerOptions options;
        options.defaultAddress = "127.0.0.1";
        options.interfaceAddresses = {"127.0.0.1"};
        camera_ = createNetworkCamera(options);
        camera_->setWriteCallback(&streaming_, onWrite);
        gige_test::describe(*camera_);
        camera_->setImageSize(kWidth, kHeight, 0);
        camera_->addPart(intensityPart_);
        camera_->addPart(rangePart_);
        camera_->setChunkPayload(4, 1, 0);
        online_ = camera_->goOnline("127.0.0.1") == 0;

        gray_ = std::shared_ptr<std::uint16_t[]>(new std::uint16_t[kWidth * kHeight]);
        xyz_ = std::shared_ptr<float[]>(new float[kWidth * kHeight * 3]);
        // Known content for comparison: gray values i*13+5 wrap modulo 65536 (pixel 5041 gives
        // 65538, stored as 2); range x runs -160..159 across, y runs -120..119 down, and z is -1
        // at every 17th pixel (0, 17, 34 ...) and otherwise 300 plus a quarter per pixel index.
        for (int i = 0; i < kWidth * kHeight; ++i) {
            gray_[i] = static_cast<std::uint16_t>(i * 13 + 5);
            xyz_[3 * i] = static_cast<float>(i % kWidth) - 160.0f;
            xyz_[3 * i + 1] = static_cast<float>(i / kWidth) - 120.0f;
            xyz_[3 * i + 2] = i % 17 == 0 ? -1.0f : 300.0f + static_cast<float>(i) * 0.25f;
        }
        // The sender sends one block per 10 ms tick, and only while running; the drop list is
        // moved in and std::exchange empties it, so only the first block sent after a start loses
        // packets. The jthread's destructor requests stop and joins.
        sender_ = std::jthread([this, drop = std::move(dropFromFirstBlock)](std::stop_token stop) mutable {
            while (!stop.stop_requested()) {
                if (streaming_.running) {
                    if (!drop.empty()) camera_->dropPacketsOfNextBlock(std::exchange(drop, {}));
                    sendBlock();
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    }

    bool online() const { return online_; }
    CGevNetworkCamera& camera() { return *camera_; }

    // Sizes are checked before memcmp, so the compare never reads past the client's copy of the
    // part.
    bool intensityMatches(const AravisClientBuffer& b, int part) const {
        return b.size[part] == kWidth * kHeight * 2u && std::memcmp(b.data[part], gray_.get(), b.size[part]) == 0;
    }
    bool rangeMatches(const AravisClientBuffer& b, int part) const {
        return b.size[part] == kWidth * kHeight * 12u && std::memcmp(b.data[part], xyz_.get(), b.size[part]) == 0;
    }

private:
    void sendBlock() {
        GevBlockBuffer block;
        camera_->beginBlock(0);
        camera_->addPartData(gray_, kWidth * kHeight * 2, intensityPart_);
        camera_->addPartData(xyz_, kWidth * kHeight * 12, rangePart_);
        // The same four bytes that checkBuffers expects in every buffer's chunk.
        const std::uint8_t temperature[4] = {0, 0, 0, 38};
        camera_->addChunkData(block, temperature, 4, kTemperatureChunk, 0);
        camera_->addChunkData(block, nullptr, 0, 0, 0);
        camera_->sendBlock(block, 0, 0);
    }

    const PartRecord intensityPart_{1, 0, 0, kWidth, kHeight, 1, "Mono16"};
    const PartRecord rangePart_{2, 0, 0, kWidth, kHeight, 5, "Coord3D_ABC32f"};
    Streaming streaming_;
    std::unique_ptr<CGevNetworkCamera> camera_;
    bool online_ = false;
    std::shared_ptr<std::uint16_t[]> gray_;
    std::shared_ptr<float[]> xyz_;
    // Declared last, so it is destroyed first: the jthread joins before camera_, the arrays and
    // streaming_, which the sender uses, go away.
    std::jthread sender_;
};

std::string describeBuffer(const AravisClientBuffer& b) {
    std::string s = "status " + std::to_string(b.status) + " payload " + std::to_string(b.payload_type) + " parts " +
                    std::to_string(b.n_parts);
    // Stops at ARAVIS_CLIENT_MAX_PARTS because the client fills no more than that many part slots,
    // even when n_parts is larger.
    for (int p = 0; p < b.n_parts && p < ARAVIS_CLIENT_MAX_PARTS; ++p)
        s += " [type " + std::to_string(b.data_type[p]) + " format " + std::to_string(b.pixel_format[p]) + " " +
             std::to_string(b.width[p]) + "x" + std::to_string(b.height[p]) + " id " +
             std::to_string(b.component_id[p]) + " size " + std::to_string(b.size[p]) + "]";
    return s + " chunks " + std::to_string(b.has_chunks) + " chunk size " + std::to_string(b.chunk_size);
}

// Checks the buffers in order and stops at the first fault, writing its description to why; each
// return uses the comma operator to set why and yield kChildFailed.
int checkBuffers(StreamingCamera& camera, AravisClientBuffer* buffers, int count, std::string& why) {
    for (int i = 0; i < count; ++i) {
        const AravisClientBuffer& b = buffers[i];
        const std::string text = "buffer " + std::to_string(i) + ": " + describeBuffer(b);
        // The status, payload type and part count are checked first, so parts 0 and 1 exist before
        // their fields are read.
        if (b.status != 0 || b.payload_type != 0x000A || b.n_parts < 2) return why = text, kChildFailed;
        // The expected format codes, ids and data types are the ones the client reports for the
        // two parts announced in the constructor; any difference, or any changed byte, fails.
        if (b.data_type[0] != 1 || b.pixel_format[0] != 0x01100007u || b.component_id[0] != 1 ||
            b.width[0] != kWidth || b.height[0] != kHeight || !camera.intensityMatches(b, 0))
            return why = "intensity part differs, " + text, kChildFailed;
        if (b.data_type[1] != 5 || b.pixel_format[1] != 0x026000C0u || b.component_id[1] != 2 ||
            !camera.rangeMatches(b, 1))
            return why = "range part differs, " + text, kChildFailed;
        const unsigned char temperature[4] = {0, 0, 0, 38};
        if (!b.has_chunks || b.chunk_size != 4 || std::memcmp(b.chunk, temperature, 4) != 0)
            return why = "temperature chunk missing, " + text, kChildFailed;
    }
    return kChildPassed;
}

using corvane_test::expectPassed;

// What Aravis and the device counted about lost packets and resends, for a failure's message.
std::string resendCounts(const AravisClientResult& result, const CGevNetworkCamera::StreamCounters& counters) {
    return "; Aravis: requests " + std::to_string(result.resend_requests) + ", missing " +
           std::to_string(result.missing_packets) + ", error packets " + std::to_string(result.error_packets) +
           ", resend disabled " + std::to_string(result.resend_disabled) + ", ratio reached " +
           std::to_string(result.ratio_reached) + "; device: requests " + std::to_string(counters.resendRequests) +
           ", resent " + std::to_string(counters.packetsResent) + ", unavailable " +
           std::to_string(counters.resendsUnavailable);
}

TEST(AravisStreamTest, MultipartBlocksWithTheTemperatureChunkArriveIntact) {
    expectPassed(corvane_test::runInPrivateNetwork([](std::string& why) {
        StreamingCamera camera;
        if (!camera.online()) return why = "not online", kChildFailed;
        constexpr int kCount = 4;
        AravisClientBuffer buffers[kCount];
        AravisClientResult result;
        const int received = aravis_client_receive("127.0.0.1", kTemperatureChunk, kCount, 3000, buffers, &result);
        // aravis_client_receive returns 0 when all kCount buffers came, so received holds that
        // status, not a count; each buffer is waited for at most 3000 ms.
        int code = received == 0 ? checkBuffers(camera, buffers, kCount, why) : (why = result.error, kChildFailed);
        why += " (payload " + std::to_string(result.payload) + ")";
        if (code != kChildPassed) why += resendCounts(result, camera.camera().streamCounters());
        // The client filled only result.received buffers, so only those hold part copies to free.
        aravis_client_free(buffers, result.received);
        // Packets the loopback drops on a busy machine are resent: every block arrives whole, none fails.
        if (code == kChildPassed && result.failures != 0)
            return why = "failures: " + std::to_string(result.failures) + resendCounts(result, camera.camera().streamCounters()),
                   kChildFailed;
        return code;
    }));
}

TEST(AravisStreamTest, DroppedPacketsAreResentAndTheBlockIsComplete) {
    expectPassed(corvane_test::runInPrivateNetwork([](std::string& why) {
        // Three entries, 3, 10 and 60, go to dropPacketsOfNextBlock for the first block sent, so
        // at least three resends are expected below.
        StreamingCamera camera({3, 10, 60});
        if (!camera.online()) return why = "not online", kChildFailed;
        constexpr int kCount = 2;
        AravisClientBuffer buffers[kCount];
        AravisClientResult result;
        const int received = aravis_client_receive("127.0.0.1", kTemperatureChunk, kCount, 3000, buffers, &result);
        int code = received == 0 ? checkBuffers(camera, buffers, kCount, why) : (why = result.error, kChildFailed);
        aravis_client_free(buffers, result.received);
        const auto counters = camera.camera().streamCounters();
        // On a failed check, the counters are appended to why and the check's code is returned.
        if (code != kChildPassed) return why += resendCounts(result, counters), code;
        // Aravis 0.8.26 does not count resent multi-part data packets, so its requests are compared instead.
        if (result.resend_requests < 3 || counters.packetsResent < 3 || result.failures != 0)
            return why = "requested " + std::to_string(result.resend_requests) + ", served " +
                         std::to_string(counters.packetsResent) + ", failures " + std::to_string(result.failures),
                   kChildFailed;
        return kChildPassed;
    }));
}

}  // namespace
