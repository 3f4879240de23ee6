// Fuzz target: clients' GVCP requests to a network camera online on 127.0.0.1, sent from sixteen UDP sockets of
// their own through the server's receiving path, so that requests reaching features run on the server's workers
// (places, PENDING_ACK, BUSY, repeats) while the device's callbacks take as long as the input says.
// The input is steps separated by "--next--": a byte, then the datagram. The byte: bits 0-3 the client; bit 4 set,
// the next step goes at once instead of after this request's answer; bits 5-6 how long each device callback takes
// from now on (0, 1, 4 or 15 ms, at most 400 ms in all); bit 7, the device refuses reads and writes from now on.
// The first 64 steps are taken, each cut to 576 bytes. Packet resend requests are left out: the stream channel
// answers them at whatever destination the input set.
// Invariants: every request that asks for an acknowledge gets exactly one of its command and id after any
// PENDING_ACKs (a repeat of one, sent before its answer came, one or two), with no more than 4 s between two
// datagrams of it while the target listens, and none comes for a request that asks for none;
// a read of a feature sent after a SUCCESS write of it was answered, with no other write of it sent since, shows
// the value written, and so does a read by another client once every request has been answered.
#include <poll.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "FuzzSupport.h"
#include "GvcpRequestsDevice.h"
#include "GvcpTestClient.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
namespace device_model = corvane_fuzz::gvcp_requests;

constexpr std::string_view kSeparator = "--next--";
constexpr std::size_t kClients = 16;
constexpr std::size_t kMostSteps = 64;
// Requests still waiting for their answer before the next step waits for the oldest.
constexpr std::size_t kMostUnanswered = 24;
constexpr auto kSilence = 4s;
constexpr auto kDeviceBudget = 400ms;
constexpr std::uint16_t kPendingAck = 0x0089;
constexpr std::uint16_t kPacketResendCmd = 0x0040;
constexpr std::uint16_t kDiscoveryCmd = 0x0002;
constexpr std::uint16_t kReadRegCmd = 0x0080;
constexpr std::uint16_t kWriteRegCmd = 0x0082;
constexpr std::uint16_t kReadMemCmd = 0x0084;
constexpr std::uint16_t kWriteMemCmd = 0x0086;
constexpr std::uint16_t kBusy = 0x8007;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "GVCP requests: %s\n", what.c_str());
    std::abort();
}

std::string hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", value);
    return text;
}

// The camera behind the server: it keeps the values clients wrote, takes a while for each callback as the input
// says, and publishes its value on every read, as a device that is asked for it would. Taking a value and
// publishing it happen under one lock, so that a reader never publishes a value older than the last write's.
class FakeDevice {
public:
    void setDelay(std::chrono::milliseconds delay) { delay_ = delay; }
    void setRefusing(bool refusing) { refusing_ = refusing; }

    void attach(CGevCamera& camera) {
        camera_ = &camera;
        camera.setReadCallback(this, [](void* self, const char* name) {
            return static_cast<FakeDevice*>(self)->read(name);
        });
        camera.setWriteCallback(this, [](void* self, const char* name) {
            return static_cast<FakeDevice*>(self)->write(name);
        });
        camera.setWriteRefusedCallback(this, [](void* self, const char*, int status) {
            static_cast<FakeDevice*>(self)->work();
            return status;
        });
    }

private:
    struct Value {
        std::int64_t integer = 0;
        float number = 0.0f;
        std::string text;
    };

    // The device's work for one callback: a while, out of a budget for the whole input.
    void work() {
        const auto delay = delay_.load();
        if (delay.count() == 0) return;
        std::chrono::milliseconds slept;
        {
            std::lock_guard lock(mutex_);
            slept = std::min(delay, kDeviceBudget - spent_);
            spent_ += slept;
        }
        if (slept.count() > 0) std::this_thread::sleep_for(slept);
    }
    static int typeOf(const std::string& name) {
        for (const auto& f : device_model::valueFeatures())
            if (name == f.name) return f.type;
        return -1;
    }
    bool read(const char* name) {
        work();
        if (refusing_) return false;
        std::lock_guard lock(mutex_);
        const auto it = values_.find(name);
        if (it != values_.end()) publish(name, it->second);
        return true;
    }
    bool write(const char* name) {
        work();
        if (refusing_) return false;
        const int type = typeOf(name);
        if (type < 0) return true;
        // While its write callback runs, the getters answer the client's value.
        Value value;
        char text[256] = {};
        const bool ok = type == GEV_TYPE_FLOAT    ? camera_->getFloatValue(name, value.number)
                        : type == GEV_TYPE_STRING ? camera_->getStringValue(name, text, sizeof text)
                                                  : camera_->getIntValue(name, value.integer);
        if (!ok) return false;
        value.text = text;
        std::lock_guard lock(mutex_);
        values_[name] = value;
        publish(name, value);
        return true;
    }
    void publish(const std::string& name, const Value& value) {
        const int type = typeOf(name);
        if (type == GEV_TYPE_FLOAT)
            camera_->setFloatValue(name, value.number);
        else if (type == GEV_TYPE_STRING)
            camera_->setStringValue(name, value.text);
        else
            camera_->setIntValue(name, value.integer);
    }

    CGevCamera* camera_ = nullptr;
    std::atomic<std::chrono::milliseconds> delay_{0ms};
    std::atomic<bool> refusing_{false};
    std::mutex mutex_;  // values_, spent_; taken alone (the camera's own locks are taken under it)
    std::map<std::string, Value> values_;
    std::chrono::milliseconds spent_{0};
};

// A tracked feature: where its register is and what a read of it must show.
struct Tracked {
    std::string name;
    int type = 0;
    std::uint32_t address = 0;
    std::uint32_t length = 0;
    std::optional<Bytes> known;  ///< the register's bytes after the last SUCCESS write, when certain
    std::uint64_t epoch = 0;     ///< writes of it sent so far
    int pendingWrites = 0;       ///< acknowledged writes of it sent and not yet answered
};

// What a request expects of one tracked feature.
struct Expectation {
    std::size_t feature;
    std::uint64_t epoch;
    Bytes bytes;  // read: the register's bytes it must show; write: the register's bytes it stores
    std::size_t entry = 0;  // WRITEREG: which address of the request writes it
};

struct Request {
    std::size_t client = 0;
    std::size_t step = 0;
    Bytes bytes;
    std::uint16_t command = 0;
    std::uint16_t id = 0;
    bool answered = false;  ///< asks for an answer
    int sends = 1;
    int finals = 0;
    int needed = 1;  ///< answers it is owed: a PENDING_ACK after an answer owes one more
    int pendings = 0;
    Clock::duration silent{};  ///< listened for since its last datagram
    Bytes finalReply;
    std::vector<Expectation> reads;
    std::vector<Expectation> writes;

    bool waiting() const { return answered && finals < needed; }
};

class Clients {
public:
    Clients(std::uint16_t serverPort, std::vector<Tracked> tracked)
        : serverPort_(serverPort), tracked_(std::move(tracked)) {}

    /// Sends datagram from client; waits for its answer unless concurrent.
    void step(std::size_t client, const Bytes& datagram, bool concurrent, std::size_t index) {
        while (unanswered() >= kMostUnanswered) {
            const std::size_t oldest = firstUnanswered();
            waitFor([&] { return !requests_[oldest].waiting(); });
        }
        const std::size_t at = send(client, datagram, index);
        if (!concurrent && at != kNone) waitFor([&] { return !requests_[at].waiting(); });
        drain();
    }

    /// Waits for every answer.
    void finish() {
        waitFor([&] { return unanswered() == 0; });
    }

    /// Reads every feature whose value is known from a client of its own, and checks it shows that value.
    void readBack(std::size_t client) {
        for (std::size_t f = 0; f < tracked_.size(); ++f) {
            const Tracked& t = tracked_[f];
            if (!t.known) continue;
            Bytes payload;
            gige_test::put32(payload, t.address);
            gige_test::put16(payload, 0);
            gige_test::put16(payload, static_cast<std::uint16_t>(t.length));
            // Other clients' workers may still be ending: a BUSY read is asked again, with a new id.
            for (int attempt = 0; attempt < 100; ++attempt) {
                const auto datagram = gige_test::GvcpTestClient::command(kReadMemCmd, payload, nextReadBackId_++);
                const std::size_t at = send(client, datagram, kMostSteps);
                waitFor([&] { return !requests_[at].waiting(); });
                if (gige_test::get16(requests_[at].finalReply, 0) != kBusy) break;
            }
        }
    }

private:
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

    std::size_t unanswered() const {
        return static_cast<std::size_t>(std::count_if(requests_.begin(), requests_.end(),
                                                      [](const Request& r) { return r.waiting(); }));
    }
    std::size_t firstUnanswered() const {
        for (std::size_t i = 0; i < requests_.size(); ++i)
            if (requests_[i].waiting()) return i;
        return kNone;
    }

    // The tracked features whose registers [address, address + count) touches.
    std::vector<std::size_t> touched(std::uint64_t address, std::uint64_t count) const {
        std::vector<std::size_t> out;
        for (std::size_t f = 0; f < tracked_.size(); ++f)
            if (address < tracked_[f].address + tracked_[f].length && address + count > tracked_[f].address)
                out.push_back(f);
        return out;
    }

    // The register's bytes after a write of data at its start.
    Bytes stored(const Tracked& t, const Bytes& data) const {
        if (t.type != GEV_TYPE_STRING) return data;
        Bytes out(t.length, 0);
        for (std::size_t i = 0; i < data.size() && i + 1 < t.length && data[i] != 0; ++i) out[i] = data[i];
        return out;
    }

    void expectRead(Request& r, std::uint64_t address, std::uint64_t count) {
        for (const std::size_t f : touched(address, count)) {
            const Tracked& t = tracked_[f];
            if (t.known && t.pendingWrites == 0) r.reads.push_back({f, t.epoch, *t.known});
        }
    }
    // A write of data at address: tracked when it asks for an answer and is no repeat; any other write makes the
    // value of what it touches unknown.
    void noteWrite(Request& r, std::uint64_t address, const Bytes& data, bool certain, std::size_t entry) {
        for (const std::size_t f : touched(address, std::max<std::size_t>(data.size(), 1))) {
            Tracked& t = tracked_[f];
            ++t.epoch;
            const bool whole = address == t.address && (t.type == GEV_TYPE_STRING ? data.size() <= t.length
                                                                                   : data.size() == t.length);
            if (certain && whole) {
                ++t.pendingWrites;
                r.writes.push_back({f, t.epoch, stored(t, data), entry});
            } else {
                t.known.reset();
            }
        }
    }

    std::size_t send(std::size_t client, const Bytes& datagram, std::size_t index) {
        Request r;
        r.client = client;
        r.step = index;
        r.bytes = datagram;
        const bool gvcp = datagram.size() >= 8 && datagram[0] == 0x42;
        if (gvcp) {
            r.command = gige_test::get16(datagram, 2);
            r.id = gige_test::get16(datagram, 6);
            const std::size_t length = gige_test::get16(datagram, 4);
            const bool ack = (datagram[1] & 0x01) != 0;
            const bool wellFormed = length <= datagram.size() - 8 && length % 4 == 0 && length <= 540;
            r.answered = (wellFormed && r.command == kDiscoveryCmd) || ack;
            // A request of the same command and id as one of the client's that waits for its answer is a repeat of
            // it: the two get one answer or two.
            for (auto& earlier : requests_)
                if (r.answered && earlier.client == client && earlier.answered && earlier.command == r.command &&
                    earlier.id == r.id && earlier.finals < earlier.sends) {
                    ++earlier.sends;
                    if (earlier.bytes != datagram) forget(r, length);
                    sockets_[client].sendTo(serverPort_, datagram);
                    return kNone;
                }
            // The server answers a request of the same command and id as the client's last again, without running
            // it: nothing it reads or writes is checked.
            bool repeat = false;
            for (const auto& earlier : requests_)
                repeat = repeat || (earlier.client == client && earlier.command == r.command && earlier.id == r.id);
            if (wellFormed) {
                const auto payload = [&](std::size_t at) { return gige_test::get32(datagram, 8 + at); };
                if (repeat || !ack) {
                    forget(r, length);
                } else if (r.command == kReadRegCmd) {
                    for (std::size_t i = 0; i + 4 <= length; i += 4) expectRead(r, payload(i), 4);
                } else if (r.command == kReadMemCmd && length >= 8) {
                    expectRead(r, payload(0), gige_test::get16(datagram, 8 + 6));
                } else if (r.command == kWriteRegCmd && length % 8 == 0) {
                    for (std::size_t i = 0; i + 8 <= length; i += 8)
                        noteWrite(r, payload(i), Bytes(datagram.begin() + 8 + i + 4, datagram.begin() + 8 + i + 8),
                                  true, i / 8);
                } else if (r.command == kWriteMemCmd && length > 4) {
                    noteWrite(r, payload(0), Bytes(datagram.begin() + 12, datagram.begin() + 8 + length), true, 0);
                }
            }
        }
        requests_.push_back(std::move(r));
        sockets_[client].sendTo(serverPort_, datagram);
        return requests_.size() - 1;
    }

    // A write the target cannot follow: whatever it touches has no known value from now on.
    void forget(Request& r, std::size_t length) {
        const Bytes& d = r.bytes;
        if (length > d.size() - 8) return;
        if (r.command == kWriteRegCmd)
            for (std::size_t i = 0; i + 8 <= length; i += 8)
                noteWrite(r, gige_test::get32(d, 8 + i), Bytes(4), false, 0);
        if (r.command == kWriteMemCmd && length > 4)
            noteWrite(r, gige_test::get32(d, 8), Bytes(length - 4), false, 0);
    }

    template <typename Done>
    void waitFor(Done done) {
        auto last = Clock::now();
        while (!done()) {
            receive(50ms);
            // Silence is counted while this thread listens: a stall of the whole process (a busy machine) is none.
            const auto now = Clock::now();
            const auto listened = std::min<Clock::duration>(now - last, 200ms);
            last = now;
            for (auto& r : requests_) {
                if (!r.waiting()) continue;
                r.silent += listened;
                if (r.silent > kSilence) {
                    describeRequests();
                    fail("step " + std::to_string(r.step) + " (client " + std::to_string(r.client) + ", command " +
                         hex(r.command) + ", id " + std::to_string(r.id) + "): nothing heard of it for 4 s");
                }
            }
        }
    }
    void drain() { receive(0ms); }

    void describeRequests() const {
        for (const auto& r : requests_) {
            const auto silent = std::chrono::duration_cast<std::chrono::milliseconds>(r.silent).count();
            std::fprintf(stderr, "  step %zu client %zu command %s id %u: sent %d, PENDING_ACK %d, answered %d of %d, "
                         "silent %lld ms\n", r.step, r.client, hex(r.command).c_str(), r.id, r.sends, r.pendings,
                         r.finals, r.answered ? r.needed : 0, static_cast<long long>(silent));
        }
    }

    void receive(std::chrono::milliseconds wait) {
        std::array<pollfd, kClients + 1> fds{};
        for (std::size_t i = 0; i < fds.size(); ++i) fds[i] = {sockets_[i].fd(), POLLIN, 0};
        if (::poll(fds.data(), fds.size(), static_cast<int>(wait.count())) <= 0) return;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if ((fds[i].revents & POLLIN) == 0) continue;
            std::uint16_t from = 0;
            while (auto bytes = sockets_[i].receive(0ms, &from))
                if (from == serverPort_) take(i, *bytes);
        }
    }

    // One datagram from the server to client.
    void take(std::size_t client, const Bytes& reply) {
        const std::string who = "client " + std::to_string(client);
        if (reply.size() < 8) fail(who + ": a datagram shorter than an acknowledge's header");
        if (gige_test::get16(reply, 4) != reply.size() - 8)
            fail(who + ": an acknowledge whose length field is not its payload's");
        const std::uint16_t answer = gige_test::get16(reply, 2);
        const std::uint16_t id = gige_test::get16(reply, 6);
        // The answer to command 0x0088 (no command of the protocol, answered "not implemented") has PENDING_ACK's
        // code.
        const bool ofCommand = std::any_of(requests_.begin(), requests_.end(), [&](const Request& r) {
            return r.client == client && r.id == id && r.answered && r.finals < r.sends &&
                   static_cast<std::uint16_t>(r.command + 1) == answer;
        });
        if (answer == kPendingAck && !ofCommand) {
            // A request still to be answered; or, when there is none, a repeat of an answered one that the server
            // runs again: one more answer is owed.
            std::vector<Request*> open, repeated;
            for (auto& r : requests_)
                if (r.client == client && r.id == id && r.answered && r.finals < r.sends)
                    (r.finals == 0 ? open : repeated).push_back(&r);
            if (open.empty() && repeated.empty())
                fail(who + ": PENDING_ACK of id " + std::to_string(id) + ", which waits for no answer");
            for (Request* r : open.empty() ? repeated : open) {
                r->silent = {};
                ++r->pendings;
                r->needed = std::max(r->needed, r->finals + 1);
            }
            return;
        }
        for (std::size_t i = 0; i < requests_.size(); ++i) {
            Request& r = requests_[i];
            if (r.client != client || r.id != id || static_cast<std::uint16_t>(r.command + 1) != answer ||
                !r.answered || r.finals >= r.sends)
                continue;
            r.silent = {};
            if (++r.finals == 1) {
                r.finalReply = reply;
                answered(r);
            }
            return;
        }
        fail(who + ": an acknowledge " + hex(answer) + " of id " + std::to_string(id) +
             " that no request waits for (status " + hex(gige_test::get16(reply, 0)) + ")");
    }

    // The first answer of r: what it wrote becomes known, what it read is checked.
    void answered(const Request& r) {
        const std::uint16_t status = gige_test::get16(r.finalReply, 0);
        for (const auto& w : r.writes) {
            Tracked& t = tracked_[w.feature];
            --t.pendingWrites;
            // WRITEREG answers how many of its writes were done, the failed one not among them.
            bool done = status == 0;
            if (r.command == kWriteRegCmd && r.finalReply.size() >= 12)
                done = done || w.entry < gige_test::get16(r.finalReply, 10);
            if (t.epoch != w.epoch) continue;  // a later write decides
            if (done)
                t.known = w.bytes;
            else
                t.known.reset();
        }
        if (status != 0 || r.reads.empty()) return;
        // The register bytes the answer shows, by address.
        std::map<std::uint32_t, std::uint8_t> shown;
        const Bytes& reply = r.finalReply;
        if (r.command == kReadRegCmd) {
            for (std::size_t i = 0; i + 4 <= r.bytes.size() - 8 && 8 + i + 4 <= reply.size(); i += 4)
                for (std::uint32_t b = 0; b < 4; ++b)
                    shown[gige_test::get32(r.bytes, 8 + i) + b] = reply[8 + i + b];
        } else if (reply.size() >= 12) {
            const std::uint32_t address = gige_test::get32(reply, 8);
            for (std::size_t i = 12; i < reply.size(); ++i)
                shown[address + static_cast<std::uint32_t>(i - 12)] = reply[i];
        }
        for (const auto& e : r.reads) {
            const Tracked& t = tracked_[e.feature];
            if (t.epoch != e.epoch) continue;  // written again since the read was sent
            for (std::uint32_t b = 0; b < t.length; ++b) {
                const auto it = shown.find(t.address + b);
                if (it != shown.end() && it->second != e.bytes[b])
                    fail("step " + std::to_string(r.step) + " (client " + std::to_string(r.client) + "): a read of " +
                         t.name + " does not show the value its last SUCCESS write stored (byte " +
                         std::to_string(b) + ": " + hex(it->second) + " instead of " + hex(e.bytes[b]) + ")");
            }
        }
    }

    std::uint16_t serverPort_;
    std::vector<Tracked> tracked_;
    std::array<gige_test::UdpSocket, kClients + 1> sockets_;
    std::vector<Request> requests_;
    std::uint16_t nextReadBackId_ = 1;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FakeDevice device;
    const auto camera = createNetworkCamera(device_model::options());
    device_model::describe(*camera);
    device.attach(*camera);
    if (camera->goOnline("127.0.0.1") != 0) fail("the camera does not go online on 127.0.0.1");
    // The same XML for every input: its addresses are looked up once.
    static const std::vector<Tracked> tracked = [&] {
        const std::string xml = camera->genicamXml();
        std::vector<Tracked> out;
        for (const auto& f : device_model::valueFeatures())
            out.push_back({f.name, f.type, device_model::registerAddress(xml, f.name),
                           f.type == GEV_TYPE_INTEGER ? 8u : f.type == GEV_TYPE_STRING ? 128u : 4u, {}, 0, 0});
        return out;
    }();
    {
        Clients clients(camera->controlPort(), tracked);
        const auto steps = corvane_fuzz::SplitInput(std::string_view(reinterpret_cast<const char*>(data), size),
                                                    kSeparator);
        for (std::size_t i = 0; i < steps.size() && i < kMostSteps; ++i) {
            const std::string_view step = steps[i];
            if (step.empty()) continue;
            const auto op = static_cast<std::uint8_t>(step[0]);
            // No GVCP datagram is longer: what the steps queue at the server stays small beside its socket's buffer.
            const std::size_t length = std::min<std::size_t>(step.size() - 1, 576);
            const Bytes datagram(step.begin() + 1, step.begin() + 1 + static_cast<std::ptrdiff_t>(length));
            if (datagram.size() >= 4 && gige_test::get16(datagram, 2) == kPacketResendCmd) continue;
            static constexpr std::chrono::milliseconds kDelays[] = {0ms, 1ms, 4ms, 15ms};
            device.setDelay(kDelays[(op >> 5) & 3]);
            device.setRefusing((op & 0x80) != 0);
            clients.step(op & 0x0F, datagram, (op & 0x10) != 0, i);
        }
        clients.finish();
        device.setDelay(0ms);
        device.setRefusing(false);
        clients.readBack(kClients);
    }
    // The callbacks end before the device goes.
    camera->goOffline();
    return 0;
}
