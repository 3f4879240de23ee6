// The simulated serial projector board, driven through the simulated camera's serial registers: the commands it
// understands, its answers, the LED, the sequences it triggers, and its faults.
#include "sim/SimSerialBoard.h"

#include <atomic>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "cameras/CameraTestSupport.h"
#include "corvane/SerialPort.h"
#include "sim/SimCameraModel.h"
#include "sim/SimCameraRegistry.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Kind = sim::SimBoardCommandKind;
using namespace std::chrono_literals;

constexpr std::uint32_t kBase = sim::SimRegisterSpace::kSerialBase;
// Register addresses are offsets from the camera's serial base: the Line constructor writes the
// control register, transmit() writes the data block and the transmit status, and received() reads
// one quadlet at a time from kData.
constexpr std::uint32_t kControl = kBase + 0x4;
constexpr std::uint32_t kTransmitStatus = kBase + 0xC;
constexpr std::uint32_t kData = kBase + 0x100;
// The block write goes through the block address space, which adds kBlockBase, at the quadlet
// after kData.
constexpr std::uint64_t kDataBlock = sim::SimRegisterSpace::kBlockBase + kBase + 0x104;
// This is an upper bound on every wait, not an expected delay; a healthy board goes idle long
// before it.
constexpr auto kWait = std::chrono::milliseconds(20000);
// Every handled command ends its answer with these four bytes, after any count or fault bytes.
const Bytes kReady = {0xFF, 0xFF, 0xFF, 0xFF};

sim::SimCameraConfig cameraConfig() {
    return camtest::cameraConfig(sim::SimSdk::FlyCapture2, "Grasshopper3 GS3-U3-23S6M", 601, sim::SimInterface::Usb3);
}

// This joins the parts in order, so expected answers read as "count, then ready" or "garbage, then
// ready".
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The host side of the line, as the camera's registers offer it.
class Line {
public:
    // Bits 31 and 30 of the control register are set once, before anything is sent on the line.
    explicit Line(sim::SimRegisterSpace& registers) : registers_(registers) {
        EXPECT_TRUE(registers_.write(kControl, (1u << 31) | (1u << 30)));
    }
    // One transmission of whole quadlets, the first byte of each least significant.
    void transmit(const Bytes& bytes) {
        // The quadlet count is rounded up and the rest is zero-filled: 5 bytes give 2 quadlets,
        // and {0x10, 0xFF, 0x01, 0x00} packs to 0x0001FF10.
        std::vector<std::uint32_t> quadlets((bytes.size() + 3) / 4, 0);
        for (std::size_t i = 0; i < bytes.size(); ++i) quadlets[i / 4] |= std::uint32_t{bytes[i]} << (8 * (i % 4));
        ASSERT_TRUE(registers_.writeBlock(kDataBlock, quadlets.data(), quadlets.size()));
        // After the data block, the transmit status is read and written back unchanged. A failure
        // at any step aborts the calling test.
        std::uint32_t status = 0;
        ASSERT_TRUE(registers_.read(kTransmitStatus, status));
        ASSERT_TRUE(registers_.write(kTransmitStatus, status));
    }
    // Every whole quadlet the board has sent, in line order.
    Bytes received() {
        Bytes bytes;
        // Only whole quadlets are read, so a trailing 1 to 3 bytes stay waiting and lead the next
        // call's result. The GarbageHalf fault case depends on this.
        while (registers_.bytesWaiting() >= 4) {
            std::uint32_t value = 0;
            EXPECT_TRUE(registers_.read(kData, value));
            // Bytes come out most significant first, which is the reverse of the packing in
            // transmit(). An answer of 28 therefore arrives as the value 0x1C000000.
            for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(value >> shift));
        }
        return bytes;
    }

private:
    sim::SimRegisterSpace& registers_;
};

class SimSerialBoardTest : public ::testing::Test {
protected:
    // Members are built in declaration order: the registry scope, the board, then the camera the
    // board adds, then the line on that camera's registers. Reordering the declarations would
    // break this chain.
    explicit SimSerialBoardTest(sim::SimSerialBoardOptions options = {})
        : board_(options), model_(board_.addCamera(cameraConfig())), line_(model_->registers()) {}
    ~SimSerialBoardTest() override {
        try {
            model_->stopAcquisition();  // no frame may reach the collectors once they are gone
        } catch (...) {
        }
    }

    // Sends \p bytes and returns what the board answered once it handled them.
    Bytes exchange(const Bytes& bytes) {
        line_.transmit(bytes);
        // EXPECT rather than ASSERT, so a board that never goes idle still yields whatever bytes
        // it had sent.
        EXPECT_TRUE(board_.waitIdle(kWait));
        return line_.received();
    }

    // The camera takes triggers and counts the frames it delivers, with the bytes waiting on the line at each.
    void startCamera() {
        // The settings are copied, changed and written back whole. Trigger mode makes frames come
        // only from the board's triggers.
        auto settings = model_->settings();
        settings.triggerMode = true;
        model_->setSettings(settings);
        model_->startAcquisition([this](const sim::SimFrame& frame) {
            images_.add(frame.image);
            // The bytes waiting are sampled inside the frame callback, so a later check can show
            // the answer arrives only after the last frame.
            waitingAtFrame_.add(model_->registers().bytesWaiting());
        });
    }

    // The scope is declared first so that it is destroyed last, after the board and the camera
    // model.
    sim::SimCameraRegistryScope scope_;
    sim::SimSerialBoard board_;
    std::shared_ptr<sim::SimCameraModel> model_;
    Line line_;
    camtest::Collector<int> images_;
    camtest::Collector<std::size_t> waitingAtFrame_;
};

struct CommandCase {
    Bytes bytes;  // as the host sends them, padding included
    // The command the board records.
    Kind kind;
    int value;
    Bytes commandBytes;
    Bytes answer;
};

TEST_F(SimSerialBoardTest, UnderstandsEveryCommandAndAnswersWithReady) {
    // A count quadlet carries the number of projected frames in its first byte, here 16 or 42.
    const Bytes sixteen = {0x10, 0x00, 0x00, 0x00}, fortyTwo = {0x2A, 0x00, 0x00, 0x00};
    const CommandCase cases[] = {
        {{0x10, 0x01, 0x01, 0x00}, Kind::AcquisitionMode, 1, {0x10, 0x01, 0x01}, kReady},
        {{0x10, 0x01, 0x02, 0x00}, Kind::AcquisitionMode, 2, {0x10, 0x01, 0x02}, kReady},
        {{0x10, 0x01, 0x03, 0x00}, Kind::AcquisitionMode, 3, {0x10, 0x01, 0x03}, kReady},
        {{0x10, 0x01, 0x04, 0x00}, Kind::AcquisitionMode, 4, {0x10, 0x01, 0x04}, kReady},
        {{0x10, 0x01, 0x05, 0x00}, Kind::AcquisitionMode, 5, {0x10, 0x01, 0x05}, kReady},
        {{0x10, 0x01, 0x06, 0x00}, Kind::AcquisitionMode, 6, {0x10, 0x01, 0x06}, kReady},
        {{0x10, 0xFF, 0x01, 0x00}, Kind::LedOn, 0, {0x10, 0xFF, 0x01}, kReady},
        {{0x10, 0xFF, 0x02, 0x00}, Kind::LedOff, 0, {0x10, 0xFF, 0x02}, kReady},
        {{0xA0, 0x00, 0x7F, 0x00}, Kind::LedPower, 127, {0xA0, 0x00, 0x7F}, kReady},
        // Mode 6 projects 16 images; the camera does not take triggers, the board reports the sequence anyway.
        {{0x10, 0xFF, 0xFE, 0x00}, Kind::TriggerSoftware, 0, {0x10, 0xFF, 0xFE}, concat({sixteen, kReady})},
        {{0x10, 0xFF, 0x03, 0x00}, Kind::AcquisitionStart, 0, {0x10, 0xFF, 0x03}, kReady},
        {{0x10, 0xFF, 0x04, 0x00}, Kind::AcquisitionStop, 0, {0x10, 0xFF, 0x04}, kReady},
        {{0x10, 0xFF, 0x05, 0x00}, Kind::CalibrationStart, 0, {0x10, 0xFF, 0x05}, concat({fortyTwo, kReady})},
        {{0x10, 0xFF, 0x10, 0x00}, Kind::TriggerSource, 0, {0x10, 0xFF, 0x10}, kReady},
        {{0x10, 0xFF, 0x11, 0x00}, Kind::TriggerSourceStop, 0, {0x10, 0xFF, 0x11}, kReady},
    };
    std::vector<sim::SimBoardCommand> expected;
    for (const auto& c : cases) {
        // Each expected command is checked right after its exchange, and again as part of the full
        // list at the end.
        const sim::SimBoardCommand command{c.kind, c.value, c.commandBytes};
        EXPECT_EQ(exchange(c.bytes), c.answer);
        expected.push_back(command);
        EXPECT_EQ(board_.commands().back(), command);
    }
    EXPECT_EQ(board_.commands(), expected);
    // There is one ready per command, which makes 15 here; only the software trigger and the
    // calibration start run sequences.
    EXPECT_EQ(board_.readyCount(), std::size(cases));
    EXPECT_EQ(board_.sequenceCount(), 2u);
}

TEST_F(SimSerialBoardTest, EveryRowOfTheLinksTableIsKnownToTheBoard) {
    // Each row of the host's command table is sent as is. SetLEDPower alone gets a value byte
    // appended, because its table row lacks one.
    for (const auto& [command, bytes] : iqs::SerialPort::spCommandBytes_FC_) {
        Bytes sent = bytes;
        if (command == iqs::SerialPort::SetLEDPower) sent.push_back(0x10);
        // The records are cleared so that each row's command is the only one recorded, and front()
        // is that command.
        board_.clearRecords();
        exchange(sent);
        ASSERT_EQ(board_.commands().size(), 1u) << command;
        EXPECT_NE(board_.commands().front().kind, Kind::Unknown) << command;
        EXPECT_EQ(board_.commands().front().bytes, sent) << command;
    }
}

TEST_F(SimSerialBoardTest, CommandsMaySpanTransmissionsAndShareThem) {
    // The three zero bytes are padding that is skipped. 0x10 starts LedOn, which is not complete
    // until the next transmission supplies 0xFF 0x01.
    EXPECT_TRUE(exchange({0x00, 0x00, 0x00, 0x10}).empty());  // padding, then the start of a command
    EXPECT_EQ(exchange({0xFF, 0x01, 0x00, 0x00}), kReady);
    // One transmission carries two whole commands, and each is answered with its own ready.
    EXPECT_EQ(exchange({0x10, 0x01, 0x02, 0xA0, 0x00, 0x05, 0x00, 0x00}), concat({kReady, kReady}));
    const std::vector<sim::SimBoardCommand> expected = {{Kind::LedOn, 0, {0x10, 0xFF, 0x01}},
                                                         {Kind::AcquisitionMode, 2, {0x10, 0x01, 0x02}},
                                                         {Kind::LedPower, 5, {0xA0, 0x00, 0x05}}};
    EXPECT_EQ(board_.commands(), expected);
    // All 16 bytes sent (4 + 4 + 8) are kept, padding included, even though only 9 of them form
    // commands.
    EXPECT_EQ(board_.receivedBytes().size(), 16u);
}

TEST_F(SimSerialBoardTest, UnknownBytesAreOneCommandWithOneReady) {
    // The unknown run takes in its trailing zeros, so all 8 bytes become one command.
    EXPECT_EQ(exchange({0x55, 0x66, 0x77, 0x88, 0x99, 0x00, 0x00, 0x00}), kReady);
    EXPECT_EQ(exchange({0x10, 0xFF, 0x99, 0x00}), kReady);
    EXPECT_EQ(exchange({0x10, 0x01, 0x07, 0x00}), kReady);  // there is no mode 7
    const std::vector<sim::SimBoardCommand> expected = {
        {Kind::Unknown, 0, {0x55, 0x66, 0x77, 0x88, 0x99, 0x00, 0x00, 0x00}},
        {Kind::Unknown, 0, {0x10, 0xFF, 0x99}},
        {Kind::Unknown, 0, {0x10, 0x01, 0x07}}};
    EXPECT_EQ(board_.commands(), expected);
    // The rejected mode 7 leaves the board in mode 1, its starting mode here.
    EXPECT_EQ(board_.mode(), 1);
}

TEST_F(SimSerialBoardTest, LedCommandsSetTheCamerasBrightness) {
    // The defaults are: LED on, power 16, full brightness.
    EXPECT_TRUE(board_.ledOn());
    EXPECT_EQ(board_.ledPower(), 16);
    EXPECT_EQ(model_->ledBrightness(), 1.0);
    // Power 0x20 = 32, and 32 / 16 gives brightness 2.0.
    exchange({0xA0, 0x00, 0x20, 0x00});
    EXPECT_EQ(model_->ledBrightness(), 2.0);  // power over the nominal 16
    exchange({0x10, 0xFF, 0x02, 0x00});
    EXPECT_FALSE(board_.ledOn());
    EXPECT_EQ(model_->ledBrightness(), 0.0);
    exchange({0xA0, 0x00, 0x08, 0x00});  // the power changes while the LED is off
    EXPECT_EQ(model_->ledBrightness(), 0.0);
    exchange({0x10, 0xFF, 0x01, 0x00});
    // The power of 8 stored while off applies once the LED is on again: 8 / 16 = 0.5.
    EXPECT_EQ(model_->ledBrightness(), 0.5);
    EXPECT_EQ(board_.ledPower(), 8);
}

TEST_F(SimSerialBoardTest, TriggerDeliversTheModesFramesBeforeItReportsThem) {
    startCamera();
    struct Step {
        Bytes mode;  // empty: keep the mode
        Bytes trigger;
        int frames;
    };
    // Modes 3 and 4 give 16 frames and mode 1 gives 28. The calibration step keeps mode 4 and
    // still yields 42.
    const Step steps[] = {
        {{0x10, 0x01, 0x03, 0x00}, {0x10, 0xFF, 0xFE, 0x00}, 16},
        {{0x10, 0x01, 0x01, 0x00}, {0x10, 0xFF, 0xFE, 0x00}, 28},
        {{0x10, 0x01, 0x04, 0x00}, {0x10, 0xFF, 0xFE, 0x00}, 16},
        {{}, {0x10, 0xFF, 0x05, 0x00}, 42},  // calibration: 42 frames of the 28-image sequence
    };
    std::size_t total = 0;
    for (const auto& step : steps) {
        if (!step.mode.empty()) {
            EXPECT_EQ(exchange(step.mode), kReady);
        }
        // The expected count quadlet is built from the frame count, which fits in one byte for
        // every step.
        const Bytes count = {static_cast<std::uint8_t>(step.frames), 0x00, 0x00, 0x00};
        EXPECT_EQ(exchange(step.trigger), concat({count, kReady}));
        const std::size_t first = total;
        total += static_cast<std::size_t>(step.frames);
        // ASSERT here, because all frames must have arrived by the time the answer was read;
        // otherwise the indexing below would run past the end.
        ASSERT_EQ(images_.items().size(), total);
        // The 42 calibration frames wrap the 28-image sequence: frames 28 to 41 show images 0 to
        // 13 again.
        const int sequence = step.frames == 16 ? 16 : 28;
        for (std::size_t k = first; k < total; ++k) {
            EXPECT_EQ(images_.items()[k], static_cast<int>(k - first) % sequence);
            EXPECT_EQ(waitingAtFrame_.items()[k], 0u);  // nothing sent while the frames come
        }
    }
    // One sequence per trigger step, four in all.
    EXPECT_EQ(board_.sequenceCount(), 4u);
    model_->stopAcquisition();
}

TEST_F(SimSerialBoardTest, TriggerSourceArmsTheBoardForOutsideTriggers) {
    startCamera();
    // An unarmed board refuses an external trigger.
    EXPECT_FALSE(board_.fireExternalTrigger());
    EXPECT_EQ(exchange({0x10, 0xFF, 0x10, 0x00}), kReady);
    EXPECT_TRUE(board_.triggerSourceArmed());
    ASSERT_TRUE(board_.fireExternalTrigger());
    // The external trigger's answer is awaited directly, since no host transmission produced it.
    ASSERT_TRUE(board_.waitIdle(kWait));
    EXPECT_EQ(line_.received(), (Bytes{28, 0x00, 0x00, 0x00}));  // the count, and no ready value
    EXPECT_EQ(images_.items().size(), 28u);
    EXPECT_EQ(exchange({0x10, 0xFF, 0x11, 0x00}), kReady);
    // Stopping the trigger source disarms the board again.
    EXPECT_FALSE(board_.fireExternalTrigger());
    model_->stopAcquisition();
}

class StreamingBoardTest : public SimSerialBoardTest {
protected:
    static sim::SimSerialBoardOptions fastStream() {
        sim::SimSerialBoardOptions options;
        // A short period lets several streamed triggers happen well within the wait.
        options.streamPeriod = 10ms;
        return options;
    }
    StreamingBoardTest() : SimSerialBoardTest(fastStream()) {}
};

TEST_F(StreamingBoardTest, AcquisitionStartTriggersSingleFramesUntilStop) {
    startCamera();
    EXPECT_EQ(exchange({0x10, 0xFF, 0x03, 0x00}), kReady);
    EXPECT_TRUE(board_.acquisitionRunning());
    // At least three frames must arrive before the stop, so the stream is known to run.
    ASSERT_TRUE(images_.waitFor(3, kWait));
    EXPECT_EQ(exchange({0x10, 0xFF, 0x04, 0x00}), kReady);
    EXPECT_FALSE(board_.acquisitionRunning());
    // The camera must be idle before counting, so no frame still in flight is miscounted as one
    // arriving after the stop.
    ASSERT_TRUE(model_->waitIdle(kWait));
    const std::size_t frames = images_.items().size();
    std::this_thread::sleep_for(100ms);  // ten periods
    EXPECT_EQ(images_.items().size(), frames);
    for (int image : images_.items()) EXPECT_EQ(image, 0);  // the bright image, one frame per trigger
    model_->stopAcquisition();
}

struct FaultCase {
    const char* name;
    sim::SimSerialBoardFaults faults;
    Bytes ledOnAnswer;
    Bytes ledOffAnswer;
};

// Builds faults that silence only the answers to the given command kinds.
sim::SimSerialBoardFaults silentFor(std::set<Kind> kinds) {
    sim::SimSerialBoardFaults faults;
    faults.silentCommands = std::move(kinds);
    return faults;
}

// Builds faults that put the given bytes on the line before each ready.
sim::SimSerialBoardFaults garbage(Bytes bytes) {
    sim::SimSerialBoardFaults faults;
    faults.garbageBeforeReady = std::move(bytes);
    return faults;
}

class SimSerialBoardFaultTest : public SimSerialBoardTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(SimSerialBoardFaultTest, AnswersAsTheFaultSays) {
    // Faults are set before the first command, so both answers follow them.
    board_.setFaults(GetParam().faults);
    EXPECT_EQ(exchange({0x10, 0xFF, 0x01, 0x00}), GetParam().ledOnAnswer);
    EXPECT_EQ(exchange({0x10, 0xFF, 0x02, 0x00}), GetParam().ledOffAnswer);
    EXPECT_EQ(board_.commands().size(), 2u);  // the commands were carried out all the same
    // The LED off command took effect even when its answer was lost or garbled.
    EXPECT_FALSE(board_.ledOn());
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SimSerialBoardFaultTest,
    ::testing::Values(FaultCase{"Healthy", {}, kReady, kReady},
                      FaultCase{"Silent", sim::SimSerialBoardFaults{true, {}, 0ms, {}}, {}, {}},
                      FaultCase{"SilentForLedOn", silentFor({Kind::LedOn}), {}, kReady},
                      FaultCase{"GarbageQuadlet", garbage({0xEF, 0xBE, 0xAD, 0xDE}),
                                concat({{0xEF, 0xBE, 0xAD, 0xDE}, kReady}), concat({{0xEF, 0xBE, 0xAD, 0xDE}, kReady})},
                      FaultCase{"GarbageHalf", garbage({0x01, 0x02}), {0x01, 0x02, 0xFF, 0xFF},
                                {0xFF, 0xFF, 0x01, 0x02, 0xFF, 0xFF, 0xFF, 0xFF}}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

TEST_F(SimSerialBoardTest, DelayedReadyComesLate) {
    sim::SimSerialBoardFaults faults;
    faults.readyDelay = 500ms;
    board_.setFaults(faults);
    line_.transmit({0x10, 0xFF, 0x01, 0x00});
    // The command is recorded before its ready is sent. For the 500 ms delay, the line must still
    // be empty at this moment.
    ASSERT_TRUE(board_.waitForCommands(1, kWait));
    EXPECT_EQ(model_->registers().bytesWaiting(), 0u);
    ASSERT_TRUE(board_.waitIdle(kWait));
    EXPECT_EQ(line_.received(), kReady);
}

TEST(SimSerialBoardLifetime, BoardWithoutCameraRecordsButCannotAnswer) {
    sim::SimCameraRegistryScope scope;
    sim::SimSerialBoard board;
    auto config = cameraConfig();
    // The camera is wired to the board's endpoint, but through the registry rather than the
    // board's addCamera.
    config.serialEndpoint = board.endpoint();
    auto model = sim::SimCameraRegistry::instance().add(config);  // not attached
    Line line(model->registers());
    line.transmit({0x10, 0xFF, 0x01, 0x00});
    ASSERT_TRUE(board.waitIdle(kWait));
    EXPECT_EQ(board.commands().size(), 1u);
    // The board has no camera to answer through, so nothing reaches the line.
    EXPECT_EQ(model->registers().bytesWaiting(), 0u);
}

TEST(SimSerialBoardLifetime, CameraOutlivesTheBoard) {
    sim::SimCameraRegistryScope scope;
    auto board = std::make_unique<sim::SimSerialBoard>();
    auto model = board->addCamera(cameraConfig());
    Line line(model->registers());
    line.transmit({0x10, 0xFF, 0x01, 0x00});
    ASSERT_TRUE(board->waitIdle(kWait));
    EXPECT_EQ(line.received(), kReady);
    // Resetting destroys the board while the camera model and its registers stay alive.
    board.reset();
    // Sending still succeeds on the registers, but no board takes the command.
    line.transmit({0x10, 0xFF, 0x02, 0x00});  // the line is dead now
    EXPECT_EQ(model->registers().bytesWaiting(), 0u);
}

TEST(SimSerialBoardOptions, ImpossibleOptionsAreRefused) {
    // Each of the three options is refused on its own when the board is constructed: a mode with
    // zero frames, an initial mode with no frames defined for it, and a nominal LED power of 0,
    // which brightness is measured against.
    sim::SimSerialBoardOptions noFrames;
    noFrames.modeFrames[2] = 0;
    EXPECT_THROW(sim::SimSerialBoard{noFrames}, std::invalid_argument);
    sim::SimSerialBoardOptions badMode;
    badMode.initialMode = 7;
    EXPECT_THROW(sim::SimSerialBoard{badMode}, std::invalid_argument);
    sim::SimSerialBoardOptions darkNominal;
    darkNominal.nominalLedPower = 0;
    EXPECT_THROW(sim::SimSerialBoard{darkNominal}, std::invalid_argument);
}

}  // namespace
