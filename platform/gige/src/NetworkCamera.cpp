// The network camera: the model behind GVCP, GVSP and the message channel.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <system_error>

#include "Bootstrap.h"
#include "GenicamXmlWriter.h"
#include "GvcpProtocol.h"
#include "GvcpServer.h"
#include "GvspStreamer.h"
#include "MessageChannel.h"
#include "ModelCamera.h"
#include "gige/GevServerOptions.h"

namespace gige {
namespace {

std::vector<std::string> hostAddresses() {
    std::vector<std::string> result;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return result;
    for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
        result.emplace_back(text);
    }
    ::freeifaddrs(list);
    return result;
}

/// Thread safety: any thread. Lock order: onlineMutex_, then the server's, streamer's and channel's own locks.
class NetworkCamera final : public ModelCamera<CGevNetworkCamera>, private GvcpHost {
public:
    explicit NetworkCamera(const GevServerOptions& options)
        : ModelCamera<CGevNetworkCamera>(false),
          options_(options),
          interfaces_(options.interfaceAddresses.empty() ? hostAddresses() : options.interfaceAddresses),
          server_(model_, *this, options),
          streamer_(options),
          channel_(options.eventQueueLength, [this] { return server_.messages(); }) {}

    ~NetworkCamera() override { goOffline(); }

    int getInterfaceCount() override { return static_cast<int>(interfaces_.size()); }
    bool getInterfaceIp(int index, char* ip16) override {
        if (ip16 == nullptr) return false;
        const bool ok = index >= 0 && static_cast<std::size_t>(index) < interfaces_.size();
        std::snprintf(ip16, 16, "%s", ok ? interfaces_[static_cast<std::size_t>(index)].c_str() : "");
        return ok;
    }
    int addIpAddress(const std::string& ip, const std::string&, const std::string&) override {
        // The library does not change the host's network configuration; an address already present is fine.
        for (const auto& a : hostAddresses())
            if (a == ip) return 0;
        return EADDRNOTAVAIL;
    }
    int goOnline(const std::string& ip) override {
        std::lock_guard lock(onlineMutex_);
        if (server_.running()) return EALREADY;
        const std::string address = ip.empty() ? options_.defaultAddress : ip;
        in_addr parsed{};
        if (!address.empty() && ::inet_pton(AF_INET, address.c_str(), &parsed) != 1) return EINVAL;
        const std::uint32_t bindIp = address.empty() ? 0 : ntohl(parsed.s_addr);
        model_.freeze();
        model_.assignAddresses(reg::kFeatureBase);
        std::string xml = GenicamXmlWriter::write(model_, {reg::kFeatureBase, options_.maxBlockPacing});
        if (xml.size() > reg::kMaxXmlSize) return EFBIG;
        try {
            streamer_.open(bindIp);
            channel_.open(bindIp);
            server_.start(address, xml, streamer_.sourcePort(), channel_.sourcePort());
        } catch (const std::system_error& error) {
            server_.stop();
            channel_.close();
            streamer_.close();
            return error.code().value() != 0 ? error.code().value() : EIO;
        }
        xml_ = std::move(xml);
        return 0;
    }
    bool isOnline() override { return server_.running(); }
    void goOffline() override {
        std::lock_guard lock(onlineMutex_);
        // The stream first: a block in flight ends at once instead of running out its pacing.
        streamer_.close();
        server_.stop();
        channel_.close();
    }

    std::uint16_t controlPort() const override { return server_.port(); }
    std::string genicamXml() const override {
        std::lock_guard lock(onlineMutex_);
        return xml_.empty() ? GenicamXmlWriter::write(model_, {reg::kFeatureBase, options_.maxBlockPacing}) : xml_;
    }
    StreamCounters streamCounters() const override { return streamer_.counters(); }
    std::uint64_t eventsAcknowledged() const override { return channel_.acknowledged(); }
    void dropPacketsOfNextBlock(std::vector<std::uint32_t> packetIds) override {
        streamer_.dropPacketsOfNextBlock(std::move(packetIds));
    }

protected:
    bool deliverBlock(PendingBlock block) override {
        if (!server_.running()) return false;
        // Read first: an abort from here on (a stop, the client gone) ends this block wherever it has got to, and
        // one that came before has already taken the destination or set stopping_.
        const std::uint64_t since = streamer_.abortEpoch();
        StreamDestination destination = server_.stream();
        // A block that comes while a stop is under way belongs to the acquisition being stopped: it goes nowhere.
        if (stopping_.load() > 0) destination = StreamDestination{};
        return streamer_.send(block, destination, timestampNow(), since);
    }
    bool deliverEvent(std::uint16_t id, std::uint16_t streamChannel, std::uint64_t timestamp) override {
        return server_.running() && channel_.post(id, streamChannel, timestamp);
    }

private:
    std::uint16_t featureCallback(bool write, const std::string& name) override {
        // A stopped acquisition wants no more of the block in flight, nor of one it begins before its stop has
        // run: the block ends first, then the device's stop, which may wait for the acquisition, runs.
        const bool stop = write && name == "AcquisitionStop";
        if (stop) {
            ++stopping_;
            streamer_.abortBlock();
        }
        struct StopDone {
            std::atomic<int>* stopping;
            ~StopDone() {
                if (stopping != nullptr) --*stopping;
            }
        } done{stop ? &stopping_ : nullptr};
        int refusal = GEV_STATUS_ERROR;
        const bool ok = runFeatureCallback(write, name, &refusal);
        return ok ? std::uint16_t{gvcp::kSuccess} : static_cast<std::uint16_t>(refusal);
    }
    std::uint16_t writeRefused(const std::string& name, std::uint16_t status) override {
        return static_cast<std::uint16_t>(runWriteRefusedCallback(name, status));
    }
    void connectionChanged(bool connected) override {
        // The stream destination went with the client: the block in flight has no one to go to.
        if (!connected) streamer_.abortBlock();
        runConnectionCallback(connected);
    }
    void resendRequested(std::uint64_t blockId, std::uint32_t first, std::uint32_t last, bool extended) override {
        streamer_.resend(blockId, first, last, extended, server_.stream());
    }

    const GevServerOptions options_;
    const std::vector<std::string> interfaces_;
    mutable std::mutex onlineMutex_;
    std::string xml_;
    GvcpServer server_;
    GvspStreamer streamer_;
    MessageChannel channel_;
    /// AcquisitionStop writes whose callbacks are running.
    std::atomic<int> stopping_{0};
};

}  // namespace
}  // namespace gige

std::unique_ptr<CGevNetworkCamera> createNetworkCamera(const GevServerOptions& options) {
    return std::make_unique<gige::NetworkCamera>(options);
}

std::unique_ptr<CGevCamera> createCamera() {
    return createNetworkCamera(GevServerOptions{});
}
