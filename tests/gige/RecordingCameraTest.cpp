// The recording camera: call log, client reads and writes through the callbacks, connection, blocks and events.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gige/RecordingCamera.h"

namespace {

// Callback context without a mutex: the tests read these vectors right after the client calls
// return, and onRead uses camera to change the model while a read is answered.
struct Calls {
    std::vector<std::string> reads;
    std::vector<std::string> writes;
    std::vector<bool> connections;
    CGevCamera* camera = nullptr;
};

// Records the read and, for DeviceTemperature, stores 41 before returning true; a client read that
// answers 41 therefore shows the callback ran before the value was taken.
bool onRead(void* context, const char* name) {
    auto& calls = *static_cast<Calls*>(context);
    calls.reads.emplace_back(name);
    if (std::string(name) == "DeviceTemperature") calls.camera->setIntValue("DeviceTemperature", 41);
    return true;
}

bool onWrite(void* context, const char* name) {
    static_cast<Calls*>(context)->writes.emplace_back(name);
    return true;
}

void onConnection(void* context, bool connected) {
    static_cast<Calls*>(context)->connections.push_back(connected);
}

class RecordingCameraTest : public testing::Test {
protected:
    // camera_ is already built by its member initializer when SetUp runs. Callbacks and features
    // are set here, then clearLog empties the call log so each test's log holds only its own
    // calls.
    void SetUp() override {
        calls_.camera = camera_.get();
        camera_->setReadCallback(&calls_, onRead);
        camera_->setWriteCallback(&calls_, onWrite);
        camera_->setConnectionCallback(&calls_, onConnection);
        ASSERT_TRUE(camera_->addCategory("DeviceControl", "Root"));
        ASSERT_TRUE(camera_->addFeature(GEV_TYPE_INTEGER, "DeviceTemperature", "DeviceControl", GEV_ACCESS_RO, 0, true));
        ASSERT_TRUE(camera_->addFeature(GEV_TYPE_FLOAT, "ExposureTime", "AcquisitionControl", GEV_ACCESS_RW, 0, true));
        ASSERT_TRUE(camera_->addFeature(GEV_TYPE_STRING, "AsciiCommand", "DeviceControl", GEV_ACCESS_RW, 0, true));
        ASSERT_TRUE(camera_->addFeature(GEV_TYPE_COMMAND, "TriggerSoftware", "AcquisitionControl", GEV_ACCESS_WO, 0, true));
        camera_->clearLog();
    }

    std::unique_ptr<RecordingCamera> camera_ = createRecordingCamera();
    Calls calls_;
};

// The log renders floats in shortest form (1.5f as 1.5, 1000.0f as 1000), quotes names, and
// appends a getter's result after "->"; DeviceTemperature was never set, so its read logs 0.
TEST_F(RecordingCameraTest, LogsEachCallWithItsArguments) {
    camera_->setOptionF(true, 0);
    camera_->setIntRange("DeviceTemperature", 0, 100, 1);
    camera_->setFloatRange("ExposureTime", 1.5f, 1000.0f, 1.0f);
    camera_->addElementWithAttribute("ExposureTime", "pVariable", "X", "Name", "VAR1");
    std::int64_t value = 0;
    camera_->getIntValue("DeviceTemperature", value);
    camera_->addPart(PartRecord{2, 0, 0, 640, 480, 5, "Coord3D_ABC32f"});
    const std::vector<std::string> expected = {
        "setOptionF(true, 0)",
        "setIntRange(\"DeviceTemperature\", 0, 100, 1)",
        "setFloatRange(\"ExposureTime\", 1.5, 1000, 1)",
        "addElementWithAttribute(\"ExposureTime\", \"pVariable\", \"X\", \"Name\", \"VAR1\")",
        "getIntValue(\"DeviceTemperature\") -> 0",
        "addPart({2, 0, 0, 640, 480, 5, \"Coord3D_ABC32f\"})",
    };
    EXPECT_EQ(camera_->log(), expected);
}

// clientConnect comes first because writes without control are refused; the test then expects
// exactly one write callback and the new value through getFloatValue.
TEST_F(RecordingCameraTest, ClientWriteStoresTheValueThenCallsTheWriteCallback) {
    camera_->clientConnect();
    ASSERT_TRUE(camera_->clientWriteFloat("ExposureTime", 2500.0f));
    ASSERT_EQ(calls_.writes, std::vector<std::string>{"ExposureTime"});
    float exposure = 0;
    ASSERT_TRUE(camera_->getFloatValue("ExposureTime", exposure));
    EXPECT_EQ(exposure, 2500.0f);
}

// Reads need no clientConnect. onRead sets the temperature to 41 during the read, and the answer
// carries 41, not the unset 0.
TEST_F(RecordingCameraTest, ClientReadCallsTheReadCallbackBeforeAnswering) {
    std::int64_t temperature = 0;
    ASSERT_TRUE(camera_->clientReadInt("DeviceTemperature", temperature));
    EXPECT_EQ(temperature, 41);
    EXPECT_EQ(calls_.reads, std::vector<std::string>{"DeviceTemperature"});
}

// Five refusals: no control yet, a read-only feature, an integer written to a float feature, an
// unknown name, and an enumeration entry never added. None of them reaches the write callback.
TEST_F(RecordingCameraTest, WritesAreRefusedWithoutControlOrToReadOnlyFeatures) {
    EXPECT_FALSE(camera_->clientWriteFloat("ExposureTime", 1.0f));
    camera_->clientConnect();
    EXPECT_FALSE(camera_->clientWriteInt("DeviceTemperature", 5));
    EXPECT_FALSE(camera_->clientWriteInt("ExposureTime", 5));
    EXPECT_FALSE(camera_->clientWriteInt("NoSuchFeature", 5));
    EXPECT_FALSE(camera_->clientWriteEnum("PixelFormat", "Mono12"));
    EXPECT_TRUE(calls_.writes.empty());
}

// A host told of a write the library refused: it lifts TLParamsLocked and asks for the write to be checked again (0),
// or names the status to answer with.
struct LockHost {
    // Used to clear TLParamsLocked from inside the callback.
    CGevCamera* camera = nullptr;
    // 0 asks the library to check the write again; any other value becomes the write's status.
    int answer = 0;
    // Counts how often the library reported a refused write.
    int refusals = 0;
};

// Write-refused callback: counts each call; with answer 0 it clears TLParamsLocked first, so the
// recheck that 0 requests can pass when the lock was the cause.
int onRefused(void* context, const char*, int) {
    auto& host = *static_cast<LockHost*>(context);
    ++host.refusals;
    if (host.answer == 0) host.camera->setIntValue("TLParamsLocked", 0);
    return host.answer;
}

// Trace: with TLParamsLocked 1 the ExposureTime write is refused, the host clears the lock and
// answers 0, the recheck passes, 2500 is stored and the write callback runs (refusals 1). Locked
// again with answer BUSY, the write fails with that status and 2500 stays (refusals 2). The
// read-only DeviceTemperature write asks the host once (refusals 3); its recheck is refused again
// and answers WRITE_PROTECT.
TEST_F(RecordingCameraTest, ARefusedWriteIsCheckedOnceMoreWhenTheHostWaitedForWhatRefusedIt) {
    ASSERT_TRUE(camera_->addFeature(GEV_TYPE_INTEGER, "TLParamsLocked", "DeviceControl", GEV_ACCESS_RW, 0, true));
    // ExposureTime's pIsLocked points at regTLParamsLocked, which is what makes TLParamsLocked 1
    // refuse its writes.
    ASSERT_TRUE(camera_->addElement("ExposureTime", "pIsLocked", "regTLParamsLocked", true));
    LockHost host;
    host.camera = camera_.get();
    camera_->setWriteRefusedCallback(&host, onRefused);
    camera_->clientConnect();
    camera_->setIntValue("TLParamsLocked", 1);
    EXPECT_TRUE(camera_->clientWriteFloat("ExposureTime", 2500.0f));
    EXPECT_EQ(calls_.writes, std::vector<std::string>{"ExposureTime"});
    EXPECT_EQ(host.refusals, 1);

    camera_->setIntValue("TLParamsLocked", 1);
    host.answer = GEV_STATUS_BUSY;
    EXPECT_FALSE(camera_->clientWriteFloat("ExposureTime", 3000.0f));
    EXPECT_EQ(camera_->lastWriteStatus(), GEV_STATUS_BUSY);
    // Checked again and refused again: the model's own status, the host asked once.
    host.answer = 0;
    EXPECT_FALSE(camera_->clientWriteInt("DeviceTemperature", 5));
    EXPECT_EQ(camera_->lastWriteStatus(), GEV_STATUS_WRITE_PROTECT);
    EXPECT_EQ(host.refusals, 3);
    float exposure = 0;
    ASSERT_TRUE(camera_->getFloatValue("ExposureTime", exposure));
    EXPECT_EQ(exposure, 2500.0f);
    EXPECT_EQ(calls_.writes, std::vector<std::string>{"ExposureTime"});
}

// Repeated connects or disconnects are ignored: four calls give one true and one false.
TEST_F(RecordingCameraTest, ConnectAndDisconnectReachTheConnectionCallbackOnce) {
    camera_->clientConnect();
    camera_->clientConnect();
    camera_->clientDisconnect();
    camera_->clientDisconnect();
    EXPECT_EQ(calls_.connections, (std::vector<bool>{true, false}));
}

TEST_F(RecordingCameraTest, StringValuesAreCutAndAlwaysTerminated) {
    camera_->clientConnect();
    ASSERT_TRUE(camera_->clientWriteString("AsciiCommand", std::string(300, 'x')));
    char buffer[128];
    // Filling with 'y' first makes strlen 127 show that the terminator was written at buffer[127],
    // since no zero byte was there before.
    std::memset(buffer, 'y', sizeof buffer);
    ASSERT_TRUE(camera_->getStringValue("AsciiCommand", buffer, sizeof buffer));
    EXPECT_EQ(std::strlen(buffer), 127u);
    char small[4];
    // A 4-byte buffer keeps three characters and the terminator.
    ASSERT_TRUE(camera_->getStringValue("AsciiCommand", small, sizeof small));
    EXPECT_STREQ(small, "xxx");
}

TEST_F(RecordingCameraTest, CommandsAndEnumerationsAreWrittenByName) {
    camera_->clientConnect();
    // The format must be added before clientWriteEnum can pick it by name; the model stores its
    // numeric code, 0x026000C0, and getPixelFormatName maps a code back, giving "" for an unknown
    // one such as 12345.
    ASSERT_TRUE(camera_->addPixelFormat("Coord3D_ABC32f"));
    ASSERT_TRUE(camera_->clientExecute("TriggerSoftware"));
    ASSERT_TRUE(camera_->clientWriteEnum("PixelFormat", "Coord3D_ABC32f"));
    std::int64_t format = 0;
    ASSERT_TRUE(camera_->getIntValue("PixelFormat", format));
    EXPECT_EQ(format, 0x026000C0);
    EXPECT_EQ(camera_->getPixelFormatName(format), "Coord3D_ABC32f");
    EXPECT_EQ(camera_->getPixelFormatName(12345), "");
    // Executing TriggerSoftware reaches the write callback, so commands appear among the writes in
    // call order.
    EXPECT_EQ(calls_.writes, (std::vector<std::string>{"TriggerSoftware", "PixelFormat"}));
}

TEST_F(RecordingCameraTest, BlockCarriesItsPartsAndTheTemperatureChunk) {
    ASSERT_TRUE(camera_->addChunkCategory("ChunkDataControl"));
    ASSERT_TRUE(camera_->addChunk(0xFFFFF0, "ChunkTemperature", "ChunkDataControl", 1, 4, 0));
    const PartRecord intensity{1, 0, 0, 2, 2, 1, "Mono16"};
    // A shared array lets the block share the buffer; the expected bytes are copied from it, so
    // the comparison holds in the host's byte order.
    auto pixels = std::shared_ptr<std::uint16_t[]>(new std::uint16_t[4]{1, 2, 3, 0xFFFF});
    GevBlockBuffer block;
    ASSERT_TRUE(camera_->beginBlock(0));
    ASSERT_TRUE(camera_->addPartData(pixels, 8, intensity));
    const std::uint8_t temperature[4] = {0, 0, 0, 41};
    ASSERT_TRUE(camera_->addChunkData(block, temperature, 4, 0xFFFFF0, 0));
    // A null, zero-length chunk is accepted and adds no chunk, as the single recorded chunk below
    // shows.
    ASSERT_TRUE(camera_->addChunkData(block, nullptr, 0, 0, 0));
    ASSERT_TRUE(camera_->sendBlock(block, 0, 0));

    const auto blocks = camera_->sentBlocks();
    ASSERT_EQ(blocks.size(), 1u);
    ASSERT_EQ(blocks[0].parts.size(), 1u);
    EXPECT_EQ(blocks[0].parts[0].part.pixelFormat, "Mono16");
    std::vector<std::uint8_t> expected(8);
    std::memcpy(expected.data(), pixels.get(), 8);
    EXPECT_EQ(blocks[0].parts[0].data, expected);
    ASSERT_EQ(blocks[0].chunks.size(), 1u);
    EXPECT_EQ(blocks[0].chunks[0].id, 0xFFFFF0u);
    EXPECT_EQ(blocks[0].chunks[0].data, (std::vector<std::uint8_t>{0, 0, 0, 41}));
}

// With ChunkModeActive 0 the payload size is the 8 part bytes; with 1 it grows by the 4 chunk
// bytes and 8 more, 20 in all. A block sent while off drops its chunk but keeps its part.
TEST_F(RecordingCameraTest, ChunkModeOffSendsTheBlockWithoutItsChunks) {
    ASSERT_TRUE(camera_->addChunkCategory("ChunkDataControl"));
    ASSERT_TRUE(camera_->addChunk(0xFFFFF0, "ChunkTemperature", "ChunkDataControl", 1, 4, 0));
    const PartRecord intensity{1, 0, 0, 2, 2, 1, "Mono16"};
    camera_->addPart(intensity);
    camera_->setChunkPayload(4, 1, 0);
    camera_->clientConnect();
    ASSERT_TRUE(camera_->clientWriteInt("ChunkModeActive", 0));
    EXPECT_EQ(camera_->payloadSize(), 8u);
    auto pixels = std::shared_ptr<std::uint16_t[]>(new std::uint16_t[4]{1, 2, 3, 4});
    // Builds a fresh block and the same chunk on each call; && stops at the first refused step, so
    // send() is true only if every step succeeded.
    const auto send = [&] {
        GevBlockBuffer block;
        const std::uint8_t temperature[4] = {0, 0, 0, 41};
        return camera_->beginBlock(0) && camera_->addPartData(pixels, 8, intensity) &&
               camera_->addChunkData(block, temperature, 4, 0xFFFFF0, 0) &&
               camera_->addChunkData(block, nullptr, 0, 0, 0) && camera_->sendBlock(block, 0, 0);
    };
    ASSERT_TRUE(send());
    ASSERT_TRUE(camera_->clientWriteInt("ChunkModeActive", 1));
    EXPECT_EQ(camera_->payloadSize(), 8u + 4u + 8u);
    ASSERT_TRUE(send());
    const auto blocks = camera_->sentBlocks();
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_TRUE(blocks[0].chunks.empty());
    EXPECT_EQ(blocks[0].parts.size(), 1u);
    EXPECT_EQ(blocks[1].chunks.size(), 1u);
}

// Each refusal: 9 bytes where this part takes 8, an unknown pixel format, null data, and a 3-byte
// chunk.
TEST_F(RecordingCameraTest, PartDataOfTheWrongSizeIsRefused) {
    auto pixels = std::shared_ptr<std::uint16_t[]>(new std::uint16_t[4]{});
    ASSERT_TRUE(camera_->beginBlock(0));
    EXPECT_FALSE(camera_->addPartData(pixels, 9, PartRecord{1, 0, 0, 2, 2, 1, "Mono16"}));
    EXPECT_FALSE(camera_->addPartData(pixels, 8, PartRecord{1, 0, 0, 2, 2, 1, "Mono99"}));
    EXPECT_FALSE(camera_->addPartData(nullptr, 8, PartRecord{1, 0, 0, 2, 2, 1, "Mono16"}));
    GevBlockBuffer block;
    const std::uint8_t odd[3] = {1, 2, 3};
    EXPECT_FALSE(camera_->addChunkData(block, odd, 3, 1, 0));
}

// Without parts, 640 by 480 gives 307200. With a Mono16 and a Coord3D_ABC32f part and the chunk
// payload it is 307200 × 14 + 12 = 4300812; removing the Mono16 part leaves 307200 × 12 + 12 =
// 3686412, so that part counted 2 bytes per pixel.
TEST_F(RecordingCameraTest, PayloadSizeFollowsThePartsAndChunks) {
    camera_->setImageSize(640, 480, 0);
    EXPECT_EQ(camera_->payloadSize(), 640u * 480u);
    camera_->addPart(PartRecord{1, 0, 0, 640, 480, 1, "Mono16"});
    camera_->addPart(PartRecord{2, 0, 0, 640, 480, 5, "Coord3D_ABC32f"});
    camera_->setChunkPayload(4, 1, 0);
    EXPECT_EQ(camera_->payloadSize(), 640u * 480u * 14u + 4u + 8u);
    camera_->removePart(PartRecord{1, 0, 0, 640, 480, 1, "Mono16"});
    EXPECT_EQ(camera_->payloadSize(), 640u * 480u * 12u + 4u + 8u);
}

// An unknown id is refused and not recorded; a known one is recorded and sets its
// Event<Name>Timestamp feature to a positive value.
TEST_F(RecordingCameraTest, EventsAreKnownByIdAndStampTheirTimestampFeature) {
    ASSERT_TRUE(camera_->addEventCategory("EventControl"));
    ASSERT_TRUE(camera_->addEvent(36864, "ExposureAutoEnd", "EventControl", 1, 1, 0));
    EXPECT_TRUE(camera_->sendEvent(36864, 0xFFFF, 1));
    EXPECT_FALSE(camera_->sendEvent(1, 0xFFFF, 1));
    ASSERT_EQ(camera_->sentEvents().size(), 1u);
    EXPECT_EQ(camera_->sentEvents()[0].id, 36864);
    std::int64_t stamp = 0;
    ASSERT_TRUE(camera_->getIntValue("EventExposureAutoEndTimestamp", stamp));
    EXPECT_GT(stamp, 0);
}

// The hook runs once the event is recorded, before sendEvent returns, as a client the event wakes; an unknown event
// reaches no hook.
TEST_F(RecordingCameraTest, EventHookSeesTheEventRecorded) {
    ASSERT_TRUE(camera_->addEventCategory("EventControl"));
    ASSERT_TRUE(camera_->addEvent(36868, "DLPReady", "EventControl", 1, 1, 0));
    std::vector<std::size_t> recordedAtHook;
    // The hook reads sentEvents from inside itself; a count of 1 there shows the event is recorded
    // before the hook runs.
    camera_->setEventHook([&](const RecordedEvent& event) {
        EXPECT_EQ(event.id, 36868);
        recordedAtHook.push_back(camera_->sentEvents().size());
    });
    EXPECT_TRUE(camera_->sendEvent(36868, 0xFFFF, 1));
    EXPECT_FALSE(camera_->sendEvent(1, 0xFFFF, 1));
    // With the hook cleared the third send reaches no hook, so exactly one count is collected.
    camera_->setEventHook(nullptr);
    EXPECT_TRUE(camera_->sendEvent(36868, 0xFFFF, 1));
    EXPECT_EQ(recordedAtHook, std::vector<std::size_t>{1});
}

TEST_F(RecordingCameraTest, DescriptionIsLockedOnceOnline) {
    char ip[16];
    ASSERT_EQ(camera_->getInterfaceCount(), 1);
    ASSERT_TRUE(camera_->getInterfaceIp(0, ip));
    EXPECT_STREQ(ip, "127.0.0.1");
    EXPECT_FALSE(camera_->getInterfaceIp(1, ip));
    EXPECT_STREQ(ip, "");
    // Once online the description is fixed: addFeature is refused, while values can still be set.
    ASSERT_EQ(camera_->goOnline(""), 0);
    EXPECT_TRUE(camera_->isOnline());
    EXPECT_FALSE(camera_->addFeature(GEV_TYPE_INTEGER, "Late", "Root", GEV_ACCESS_RW, 0, true));
    EXPECT_TRUE(camera_->setIntValue("DeviceTemperature", 3));
    camera_->goOffline();
    EXPECT_FALSE(camera_->isOnline());
}

TEST_F(RecordingCameraTest, DuplicateNamesAreRefused) {
    // Width is refused though SetUp never added it, so the model already holds it; a repeated
    // category, a node reusing a feature name and the type value 2 are refused too.
    EXPECT_FALSE(camera_->addFeature(GEV_TYPE_INTEGER, "Width", "Root", GEV_ACCESS_RW, 0, true));
    EXPECT_FALSE(camera_->addCategory("DeviceControl", "Root"));
    EXPECT_FALSE(camera_->addNode("IntSwissKnife", "ExposureTime", "Root", 0));
    EXPECT_FALSE(camera_->addFeature(2, "BadType", "Root", GEV_ACCESS_RW, 0, true));
}

}  // namespace
