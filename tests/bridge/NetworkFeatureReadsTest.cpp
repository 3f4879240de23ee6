// The bridge's feature reads served on loopback with two clients at once: a monitor reads while the controller
// writes and reads back, and every read answered after a write's success shows that write, whichever client's read
// refreshed the descriptor and however the refreshes overlap.
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <map>
#include <set>
#include <ostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "gige/GevServerOptions.h"
#include "gige/NetworkCameraFixture.h"

#include "BridgeTestSupport.h"
#include "CMainClass.h"
#include "FakeCorvane.h"
#include "HookHold.h"
#include "support/Eventually.h"

namespace {

using namespace pellwick;
using namespace pellwick::test;
using namespace std::chrono_literals;
using gige_test::Ack;
using gige_test::GvcpTestClient;
using gige_test::put16;
using gige_test::put32;

constexpr std::uint16_t kPendingAck = 0x0089;

/// Stops a monitor thread and joins it when the test ends, also after a failed assertion.
struct StopAndJoin {
    std::atomic<bool>& stop;
    std::thread& thread;
    ~StopAndJoin() {
        stop = true;
        thread.join();
    }
};

std::vector<std::uint8_t> floatBytes(float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, 4);
    std::vector<std::uint8_t> out;
    put32(out, bits);
    return out;
}

float floatOf(const Ack& ack) {
    const std::uint32_t bits = gige_test::get32(ack.payload, 4);
    float value;
    std::memcpy(&value, &bits, 4);
    return value;
}

// The payload of the range part alone (Coord3D_ABC32f, 12 bytes a point) of the 64 x 48 fixture at a resize factor.
std::int64_t rangePayload(int factor) { return std::int64_t{64 / factor} * (48 / factor) * 12; }

class NetworkFeatureReadsTest : public ::testing::Test {
protected:
    void SetUp() override { FakeCorvane::instance().reset(fixtureDescriptor()); }

    // The bridge online on 127.0.0.1 at an ephemeral port with the range part enabled alone, a controller and a
    // monitor. A request that runs longer than pendingAckAfter is announced with a PENDING_ACK: the sign that it
    // waits for something.
    void start() {
        auto options = gige_test::loopbackOptions();
        options.heartbeatTimeout = 30s;
        options.pendingAckAfter = 100ms;
        camera_ = harness_.connectOnLoopback(options);
        ASSERT_TRUE(camera_ && camera_->isOnline());
        xml_ = camera_->genicamXml();
        controller_ = std::make_unique<GvcpTestClient>(camera_->controlPort());
        controller_->answerWait = 10s;
        monitor_ = std::make_unique<GvcpTestClient>(camera_->controlPort());
        monitor_->answerWait = 10s;
        ASSERT_TRUE(controller_->takeControl());
        ASSERT_EQ(writeWord("ComponentSelector", 2), 0);
        ASSERT_EQ(writeWord("ComponentEnable", 1), 0);
        ASSERT_EQ(readInteger(*controller_, "PayloadSize"), rangePayload(1));
    }
    // The register of a feature, looked up in the served XML once.
    std::uint32_t address(const std::string& feature) {
        std::lock_guard lock(addressMutex_);
        auto [it, added] = addresses_.try_emplace(feature, 0);
        if (added) it->second = gige_test::registerAddress(xml_, "reg" + feature);
        return it->second;
    }

    // The controller's writes; \return the status (-1: no answer).
    int writeWord(const std::string& feature, std::uint32_t value) {
        std::vector<std::uint8_t> bytes;
        put32(bytes, value);
        const auto ack = controller_->writeMem(address(feature), bytes);
        return ack ? ack->status : -1;
    }
    int writeWord64(const std::string& feature, std::int64_t value) {
        std::vector<std::uint8_t> bytes;
        put32(bytes, static_cast<std::uint32_t>(static_cast<std::uint64_t>(value) >> 32));
        put32(bytes, static_cast<std::uint32_t>(value));
        const auto ack = controller_->writeMem(address(feature), bytes);
        return ack ? ack->status : -1;
    }
    int writeFloat(const std::string& feature, float value) {
        const auto ack = controller_->writeMem(address(feature), floatBytes(value));
        return ack ? ack->status : -1;
    }

    std::optional<float> readFloat(GvcpTestClient& client, const std::string& feature) {
        const auto ack = client.readMem(address(feature), 4);
        if (!ack || ack->status != 0 || ack->payload.size() != 8) return std::nullopt;
        return floatOf(*ack);
    }
    std::int64_t readInteger(GvcpTestClient& client, const std::string& feature) {
        const auto ack = client.readMem(address(feature), 8);
        return ack && ack->status == 0 && ack->payload.size() == 12
                   ? static_cast<std::int64_t>(gige_test::get64(ack->payload, 4))
                   : -1;
    }

    // A READMEM or WRITEMEM sent without waiting for its answer; \return its request id.
    std::uint16_t sendRead(GvcpTestClient& client, const std::string& feature, std::uint16_t count) {
        std::vector<std::uint8_t> payload;
        put32(payload, address(feature));
        put16(payload, 0);
        put16(payload, count);
        const std::uint16_t id = client.nextId();
        client.socket().sendTo(camera_->controlPort(), GvcpTestClient::command(0x0084, payload, id));
        return id;
    }
    std::uint16_t sendWrite(GvcpTestClient& client, const std::string& feature, std::vector<std::uint8_t> value) {
        std::vector<std::uint8_t> payload;
        put32(payload, address(feature));
        payload.insert(payload.end(), value.begin(), value.end());
        const std::uint16_t id = client.nextId();
        client.socket().sendTo(camera_->controlPort(), GvcpTestClient::command(0x0086, payload, id));
        return id;
    }
    static int descriptorQueries() {
        int count = 0;
        for (const auto& call : FakeCorvane::instance().calls()) count += call == "ReadData GetXmlDescriptor 132000";
        return count;
    }
    // The device's answer to request id. A request that waits (a PENDING_ACK came) may wait for the held query: the
    // hold is released then, and the answer waited for.
    std::optional<Ack> answerReleasing(GvcpTestClient& client, std::uint16_t id) {
        while (true) {
            std::uint16_t from = 0;
            auto ack = GvcpTestClient::parse(client.socket().receive(10s, &from));
            if (!ack) return ack;
            if (from != camera_->controlPort() || ack->id != id) continue;
            if (ack->answer != kPendingAck) return ack;
            hold_.release();
        }
    }

    BridgeHarness harness_;
    QueryHold hold_;  // after the harness: released before the bridge shuts down
    CGevNetworkCamera* camera_ = nullptr;
    std::string xml_;
    std::unique_ptr<GvcpTestClient> controller_;
    std::unique_ptr<GvcpTestClient> monitor_;
    std::mutex addressMutex_;
    std::map<std::string, std::uint32_t> addresses_;
};

// What the controller writes and what it reads back, with the value that read must answer.
struct WriteAndReadBack {
    const char* name;
    const char* written;
    float value;
    const char* readBack;
    bool readsFloat;
    std::int64_t expected;  // for an integer read-back
};

void PrintTo(const WriteAndReadBack& c, std::ostream* out) { *out << c.name; }

class NetworkReadBackTest : public NetworkFeatureReadsTest, public testing::WithParamInterface<WriteAndReadBack> {
protected:
    // The controller's read-back of the case's feature, sent without waiting; the answer is checked by expectShown.
    std::uint16_t sendReadBack() {
        return sendRead(*controller_, GetParam().readBack, GetParam().readsFloat ? 4 : 8);
    }
    void expectShown(const std::optional<Ack>& ack, const char* when) {
        const auto& c = GetParam();
        ASSERT_TRUE(ack) << "no answer " << when;
        ASSERT_EQ(ack->status, 0) << when;
        if (c.readsFloat) {
            ASSERT_EQ(ack->payload.size(), 8u);
            EXPECT_EQ(floatOf(*ack), c.value) << c.readBack << " " << when;
        } else {
            ASSERT_EQ(ack->payload.size(), 12u);
            EXPECT_EQ(static_cast<std::int64_t>(gige_test::get64(ack->payload, 4)), c.expected)
                << c.readBack << " " << when;
        }
    }
};

// The monitor's read refreshes the descriptor after the controller's write and is held before it stores what it
// fetched: the controller's read-back waits for that refresh (or makes its own), never answers the model from before
// the write.
TEST_P(NetworkReadBackTest, ReadAfterAWriteWaitsForARefreshAnotherClientBegan) {
    start();
    ASSERT_EQ(writeFloat(GetParam().written, GetParam().value), 0);
    hold_.arm();
    const std::uint16_t monitorRead = sendRead(*monitor_, "ExposureTime", 4);
    ASSERT_TRUE(hold_.waitHolding()) << "the monitor's read did not refresh the descriptor after the write";
    const std::uint16_t id = sendReadBack();
    expectShown(answerReleasing(*controller_, id), "read back while another client's refresh was under way");
    hold_.release();
    const auto monitor = answerReleasing(*monitor_, monitorRead);
    ASSERT_TRUE(monitor);
    EXPECT_EQ(monitor->status, 0);
    EXPECT_EQ(floatOf(*monitor), GetParam().written == std::string("ExposureTime") ? GetParam().value : 5000.0f)
        << "the monitor's read began after the write";
    expectShown(answerReleasing(*controller_, sendReadBack()), "read back again");
}

// The monitor's refresh fetched the descriptor before the controller's write and is held before it stores it: it
// never overwrites what a refresh begun after the write stored, so every later read-back still shows the write.
TEST_P(NetworkReadBackTest, ARefreshBegunBeforeAWriteNeverOverwritesAFresherOne) {
    start();
    hold_.arm();
    // The descriptor is older than its age limit: the monitor's next read refreshes it.
    harness_.setTicks(5000 + 2000);
    const std::uint16_t monitorRead = sendRead(*monitor_, "ExposureTime", 4);
    ASSERT_TRUE(hold_.waitHolding()) << "the monitor's read did not refresh the aged descriptor";
    const auto written = answerReleasing(*controller_, sendWrite(*controller_, GetParam().written,
                                                                 floatBytes(GetParam().value)));
    ASSERT_TRUE(written) << "the write was not answered";
    ASSERT_EQ(written->status, 0) << harness_.out();
    expectShown(answerReleasing(*controller_, sendReadBack()), "read back after the write");
    hold_.release();
    const auto monitor = answerReleasing(*monitor_, monitorRead);
    ASSERT_TRUE(monitor) << "the monitor's read was not answered";
    EXPECT_EQ(monitor->status, 0);
    // The fresher refresh stored last and counted the write as fetched: the next read-back shows the write without
    // a query of its own.
    const int queries = descriptorQueries();
    expectShown(answerReleasing(*controller_, sendReadBack()), "read back once the older refresh had ended");
    EXPECT_EQ(descriptorQueries(), queries) << "the read-back fetched the descriptor again";
}

INSTANTIATE_TEST_SUITE_P(
    Features, NetworkReadBackTest,
    testing::Values(WriteAndReadBack{"ExposureTime", "ExposureTime", 1500.0f, "ExposureTime", true, 0},
                    WriteAndReadBack{"ResizeFactorValue", "PropertyValue", 4.0f, "PropertyValue", true, 0},
                    WriteAndReadBack{"PayloadSize", "PropertyValue", 4.0f, "PayloadSize", false, rangePayload(4)}),
    [](const testing::TestParamInfo<WriteAndReadBack>& info) { return std::string(info.param.name); });

// A monitor reads back to back while the controller writes ExposureTime and the resize factor and reads back each,
// and PayloadSize with it: every read-back after a write's success shows that write.
TEST_F(NetworkFeatureReadsTest, AMonitorReadingBackToBackNeverHidesTheControllersWrites) {
    start();
    std::atomic<bool> stop{false};
    std::atomic<int> monitorReads{0};
    std::thread monitor([&] {
        const char* features[] = {"ExposureTime", "PropertyValue", "PayloadSize"};
        for (int i = 0; !stop; ++i) {
            const std::string feature = features[i % 3];
            if (monitor_->readMem(address(feature), feature == "PayloadSize" ? 8 : 4)) ++monitorReads;
        }
    });
    const StopAndJoin joinAtEnd{stop, monitor};
    ASSERT_TRUE(iqs::test::eventually([&] { return monitorReads >= 3; }, 20s)) << "the monitor was not answered";

    const int factors[] = {2, 4, 1, 8};
    int stale = 0;
    for (int i = 0; i < 40; ++i) {
        const float exposure = 1001.0f + static_cast<float>(37 * i);
        ASSERT_EQ(writeFloat("ExposureTime", exposure), 0);
        const auto shown = readFloat(*controller_, "ExposureTime");
        ASSERT_TRUE(shown);
        if (*shown != exposure) ++stale;
        EXPECT_EQ(*shown, exposure) << "ExposureTime read back after write " << i;

        const int factor = factors[i % 4];
        ASSERT_EQ(writeFloat("PropertyValue", static_cast<float>(factor)), 0);
        const auto factorShown = readFloat(*controller_, "PropertyValue");
        ASSERT_TRUE(factorShown);
        if (*factorShown != static_cast<float>(factor)) ++stale;
        EXPECT_EQ(*factorShown, static_cast<float>(factor)) << "ResizeFactorValue read back after write " << i;
        const auto payload = readInteger(*controller_, "PayloadSize");
        if (payload != rangePayload(factor)) ++stale;
        EXPECT_EQ(payload, rangePayload(factor)) << "PayloadSize after resize factor " << factor << ", write " << i;
    }
    EXPECT_EQ(stale, 0) << "of 120 read-backs";
    EXPECT_GT(monitorReads.load(), 3);
}

// A command line written to AsciiCommand is answered once the sensor has taken it: the controller's read right after
// shows what it set, every time.
TEST_F(NetworkFeatureReadsTest, AsciiCommandLinesReadBackAtOnce) {
    start();
    const std::uint32_t ascii = gige_test::registerAddress(xml_, "AsciiCommand");
    ASSERT_NE(ascii, 0u);
    int stale = 0;
    for (int i = 0; i < 50; ++i) {
        const int exposure = 1001 + 37 * i;
        const std::string line = "SetExposureTime=" + std::to_string(exposure);
        std::vector<std::uint8_t> bytes((line.size() / 4 + 1) * 4, 0);  // NUL-terminated, whole words
        std::memcpy(bytes.data(), line.data(), line.size());
        const auto written = controller_->writeMem(ascii, bytes);
        ASSERT_TRUE(written) << line << " was not answered";
        ASSERT_EQ(written->status, 0) << line;
        const auto shown = readFloat(*controller_, "ExposureTime");
        ASSERT_TRUE(shown);
        if (*shown != static_cast<float>(exposure)) ++stale;
        EXPECT_EQ(*shown, static_cast<float>(exposure)) << "ExposureTime read right after " << line;
    }
    EXPECT_EQ(stale, 0) << "of 50 read-backs";
}

// Holds reads at the steps of their publication: the first read of the feature to take its value, until released,
// and a read that published its value while that one was held, until released too.
struct PublicationHold {
    std::string feature;
    std::mutex mutex;
    std::condition_variable changed;
    bool armed = false;
    bool takerHeld = false;
    bool takerReleased = false;
    bool publisherHeld = false;
    bool publisherReleased = false;
    int waits = 0;

    void taken(const std::string& name) {
        std::unique_lock lock(mutex);
        if (name != feature || !armed) return;
        armed = false;
        takerHeld = true;
        changed.notify_all();
        changed.wait_for(lock, 30s, [&] { return takerReleased; });
        takerHeld = false;
    }
    void published(const std::string& name) {
        std::unique_lock lock(mutex);
        if (name != feature || !takerHeld) return;
        publisherHeld = true;
        changed.notify_all();
        changed.wait_for(lock, 30s, [&] { return publisherReleased; });
    }
    void publicationWaits() {
        std::lock_guard lock(mutex);
        ++waits;
        changed.notify_all();
    }
    template <class Predicate>
    bool waitFor(Predicate predicate) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 30s, predicate);
    }
    void release() {
        {
            std::lock_guard lock(mutex);
            takerReleased = true;
            publisherReleased = true;
        }
        changed.notify_all();
    }
};

// The monitor's read has taken LightBrightness and not yet published it when the controller writes it and reads
// it back: the read-back's publication waits for the monitor's, so the monitor's older value never replaces the
// written one before the controller is answered.
TEST_F(NetworkFeatureReadsTest, AReadHeldBeforeItPublishesNeverHidesAWriteReadBackMeanwhile) {
    start();
    auto hold = std::make_shared<PublicationHold>();
    hold->feature = "LightBrightness";
    harness_.main().descriptorCache.setHooks(
        {[hold](const std::string&) { hold->publicationWaits(); }, [hold](const std::string& f) { hold->taken(f); },
         [hold](const std::string& f) { hold->published(f); }});
    struct ReleaseAtEnd {
        std::shared_ptr<PublicationHold> hold;
        CMainClass& main;
        ~ReleaseAtEnd() {
            hold->release();
            main.descriptorCache.setHooks({});
        }
    } releaseAtEnd{hold, harness_.main()};

    const std::int64_t before = readInteger(*controller_, "LightBrightness");
    ASSERT_EQ(before, 16);
    {
        std::lock_guard lock(hold->mutex);
        hold->armed = true;
    }
    const std::uint16_t monitorRead = sendRead(*monitor_, "LightBrightness", 8);
    ASSERT_TRUE(hold->waitFor([&] { return hold->takerHeld; })) << "the monitor's read did not take its value";
    ASSERT_EQ(writeWord64("LightBrightness", 80), 0);
    const std::uint16_t readBack = sendRead(*controller_, "LightBrightness", 8);
    // The read-back either waits for the monitor's publication, or (unordered) has published already.
    ASSERT_TRUE(hold->waitFor([&] { return hold->waits > 0 || hold->publisherHeld; }))
        << "the controller's read-back neither waited nor published";
    {
        std::lock_guard lock(hold->mutex);
        hold->takerReleased = true;
    }
    hold->changed.notify_all();
    const auto monitor = answerReleasing(*monitor_, monitorRead);
    ASSERT_TRUE(monitor) << "the monitor's read was not answered";
    EXPECT_EQ(monitor->status, 0);
    // Its own value, or the controller's published after it and before the monitor's answer was made.
    const auto shown = static_cast<std::int64_t>(gige_test::get64(monitor->payload, 4));
    EXPECT_TRUE(shown == before || shown == 80) << "the monitor's read answered " << shown;
    hold->release();
    const auto controller = answerReleasing(*controller_, readBack);
    ASSERT_TRUE(controller) << "the controller's read-back was not answered";
    ASSERT_EQ(controller->status, 0);
    EXPECT_EQ(static_cast<std::int64_t>(gige_test::get64(controller->payload, 4)), 80)
        << "the monitor's older value was published over the write before the read-back was answered";
}

// A feature of the served XML: its register, its type, and the values it takes.
struct ServedFeature {
    std::string name;
    std::string type;  // Integer, Float, Boolean, Enumeration, Command or StringReg
    std::uint32_t address = 0;
    std::uint16_t length = 0;
    bool writable = false;
    std::vector<std::int64_t> entries;  // of an Enumeration
    std::optional<double> min, max;     // given in the XML
    std::string pMin, pMax;             // registers of the bounds given through other nodes
    std::set<std::string> invalidates;  // features whose values a write of this one changes
};

// Every feature of the served XML by name, with what each write invalidates, as a GenICam client reads it.
std::map<std::string, ServedFeature> servedFeatures(const std::string& xml) {
    pugi::xml_document document;
    std::map<std::string, ServedFeature> features;
    if (!document.load_string(xml.c_str())) return features;
    std::map<std::string, pugi::xml_node> nodes;
    for (const auto node : document.child("RegisterDescription").children())
        nodes[node.attribute("Name").value()] = node;
    std::map<std::string, std::string> ownerOf;  // register -> feature
    for (const auto& [name, node] : nodes)
        if (const auto value = node.child("pValue")) ownerOf[value.child_value()] = name;
    const std::set<std::string> types{"Integer", "Float", "Boolean", "Enumeration", "Command", "StringReg"};
    for (const auto& [name, node] : nodes) {
        if (types.count(node.name()) == 0 || (std::string(node.name()) == "StringReg" && ownerOf.count(name) != 0))
            continue;
        const pugi::xml_node reg = std::string(node.name()) == "StringReg" ? node : nodes[node.child_value("pValue")];
        if (!reg || !reg.child("Address")) continue;
        ServedFeature f;
        f.name = name;
        f.type = node.name();
        f.address = static_cast<std::uint32_t>(std::stoul(reg.child_value("Address"), nullptr, 16));
        f.length = static_cast<std::uint16_t>(std::stoul(reg.child_value("Length")));
        const std::string access = reg.child_value("AccessMode");
        f.writable = access == "RW" || access == "WO";
        for (const auto entry : node.children("EnumEntry")) f.entries.push_back(std::stoll(entry.child_value("Value")));
        if (node.child("Min")) f.min = std::stod(node.child_value("Min"));
        if (node.child("Max")) f.max = std::stod(node.child_value("Max"));
        f.pMin = node.child_value("pMin");
        f.pMax = node.child_value("pMax");
        features[name] = f;
    }
    for (const auto& [name, node] : nodes)
        for (const auto invalidator : node.children("pInvalidator")) {
            const auto owner = ownerOf.find(name);
            const std::string invalidated = owner != ownerOf.end() ? owner->second : name;
            if (const auto it = features.find(invalidator.child_value()); it != features.end())
                it->second.invalidates.insert(invalidated);
        }
    return features;
}

// The controller walks every writable feature the bridge serves: it writes a value the feature takes, then reads the
// feature and every feature the write invalidates at once, while a monitor reads back to back. What it reads at once
// is what a read answers once the descriptor was surely fetched again: no write leaves a stale value behind.
TEST_F(NetworkFeatureReadsTest, EveryWriteReadsBackAtOnceWithTheFeaturesItInvalidates) {
    start();
    // The projector keeps updating: no DLPReady event comes to refresh anything behind a write's back.
    FakeCorvane::instance().setStatusWord(FakeCorvane::instance().statusWord() | kStatusProjectorUpdating);
    const auto features = servedFeatures(xml_);
    // The feature registers only: the bootstrap's run no feature callbacks. The client's own lock of the others and
    // the commands (nothing to read back) have their own cases.
    std::vector<const ServedFeature*> walk;
    for (const auto& [name, f] : features)
        if (f.writable && f.type != "Command" && name != "TLParamsLocked" && f.address >= 0x10000 &&
            f.address < 0x100000)
            walk.push_back(&f);
    ASSERT_GT(walk.size(), 20u);

    std::atomic<bool> stop{false};
    std::atomic<int> monitorReads{0};
    std::thread monitor([&] {
        const char* watched[] = {"StackAcquisitionMode", "ExposureTime", "LightBrightness", "PayloadSize"};
        for (int i = 0; !stop; ++i) {
            const auto& f = features.at(watched[i % 4]);
            if (monitor_->readMem(f.address, f.length)) ++monitorReads;
        }
    });
    const StopAndJoin joinAtEnd{stop, monitor};

    const auto raw = [&](const ServedFeature& f) -> std::optional<std::vector<std::uint8_t>> {
        const auto ack = controller_->readMem(f.address, f.length);
        if (!ack || ack->status != 0 || ack->payload.size() != 4u + f.length) return std::nullopt;
        return std::vector<std::uint8_t>(ack->payload.begin() + 4, ack->payload.end());
    };
    const auto number = [&](const ServedFeature& f) -> std::optional<double> {
        const auto bytes = raw(f);
        if (!bytes) return std::nullopt;
        if (f.type == "Float") {
            const std::uint32_t bits = gige_test::get32(*bytes, 0);
            float value;
            std::memcpy(&value, &bits, 4);
            return value;
        }
        return f.length == 8 ? static_cast<double>(static_cast<std::int64_t>(gige_test::get64(*bytes, 0)))
                             : static_cast<double>(static_cast<std::int32_t>(gige_test::get32(*bytes, 0)));
    };
    // A bound given through a register (pMin, pMax): the value of the feature behind it.
    const auto bound = [&](const std::string& reg, std::optional<double> given) -> std::optional<double> {
        if (reg.empty()) return given;
        for (const auto& [name, f] : features)
            if ("reg" + name == reg) return number(f);
        return given;
    };
    // A value the feature takes, other than the current one where there is one.
    const auto valueFor = [&](const ServedFeature& f) -> std::vector<std::uint8_t> {
        std::vector<std::uint8_t> bytes;
        if (f.type == "StringReg") return std::vector<std::uint8_t>(4, 0);
        const double current = number(f).value_or(0.0);
        double next = current;
        if (f.type == "Boolean") next = current != 0.0 ? 0.0 : 1.0;
        if (f.type == "Enumeration")
            for (const auto entry : f.entries)
                if (static_cast<double>(entry) != current) {
                    next = static_cast<double>(entry);
                    break;
                }
        const auto lo = bound(f.pMin, f.min);
        const auto hi = bound(f.pMax, f.max);
        if ((f.type == "Integer" || f.type == "Float") && lo && hi && std::abs(*lo) < 1e30 && std::abs(*hi) < 1e30)
            next = current != std::round(*hi) ? std::round(*hi) : std::round(*lo);
        if (f.type == "Float") {
            std::uint32_t bits;
            const float value = static_cast<float>(next);
            std::memcpy(&bits, &value, 4);
            put32(bytes, bits);
        } else if (f.length == 8) {
            put32(bytes, static_cast<std::uint32_t>(static_cast<std::uint64_t>(static_cast<std::int64_t>(next)) >> 32));
            put32(bytes, static_cast<std::uint32_t>(static_cast<std::int64_t>(next)));
        } else {
            put32(bytes, static_cast<std::uint32_t>(static_cast<std::int32_t>(next)));
        }
        return bytes;
    };

    std::uint32_t ticks = 5000;
    int taken = 0;
    std::vector<std::string> refused;
    for (const ServedFeature* f : walk) {
        const auto value = valueFor(*f);
        const auto written = controller_->writeMem(f->address, value);
        ASSERT_TRUE(written) << f->name << " was not answered";
        if (written->status == 0)
            ++taken;
        else
            refused.push_back(f->name);
        std::vector<const ServedFeature*> shown{f};
        for (const auto& name : f->invalidates)
            if (const auto it = features.find(name); it != features.end() && it->second.type != "Command")
                shown.push_back(&it->second);
        if (f->name == "ExposureAuto") {
            // The auto exposure sets exposure and gain when its run ends, after the write was answered: read them
            // once it has ended.
            std::lock_guard workers(harness_.main().workerMutex);
            auto& worker = harness_.main().autoExposureThread;
            if (worker && worker->joinable()) worker->join();
        }
        std::vector<std::optional<std::vector<std::uint8_t>>> atOnce;
        for (const auto* g : shown) atOnce.push_back(raw(*g));
        // Older than the age limit: the next reads fetch the descriptor again whatever was marked.
        ticks += 2000;
        harness_.setTicks(ticks);
        for (std::size_t i = 0; i < shown.size(); ++i) {
            const auto settled = raw(*shown[i]);
            ASSERT_TRUE(atOnce[i] && settled) << shown[i]->name << " after writing " << f->name << " unanswered";
            EXPECT_EQ(*atOnce[i], *settled) << shown[i]->name << " read at once after writing " << f->name
                                            << " (status " << written->status << ") differs from its value once the "
                                            << "descriptor was fetched again";
        }
    }
    EXPECT_GT(taken, static_cast<int>(walk.size()) / 2) << "refused: " << testing::PrintToString(refused);
    EXPECT_GT(monitorReads.load(), 0);
}

}  // namespace
