// Fuzz target: GVCP datagrams from a client (discovery, registers, memory, packet resend requests, with or without
// extended ids) handled by the device's GVCP server, and the same bytes checked as a message-channel EVENT_ACK.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "FeatureModel.h"
#include "GvcpServer.h"
#include "MessageChannel.h"
#include "gige/GevServerOptions.h"
#include "gige/GigeServerInterface.h"

namespace {

class Host : public gige::GvcpHost {
public:
    bool featureCallback(bool, const std::string&) override { return true; }
    void connectionChanged(bool) override {}
    void resendRequested(std::uint64_t, std::uint32_t, std::uint32_t, bool) override {}
};

gige::FeatureModel& model() {
    static gige::FeatureModel* const model = [] {
        auto* m = new gige::FeatureModel;
        m->addCategory("Root", "", gige::CategoryKind::Plain);
        m->addFeature(GEV_TYPE_INTEGER, "Width", "Root", GEV_ACCESS_RW, true);
        m->addFeature(GEV_TYPE_FLOAT, "ExposureTime", "Root", GEV_ACCESS_RW, true);
        m->addFeature(GEV_TYPE_STRING, "DeviceUserID", "Root", GEV_ACCESS_RW, true);
        m->addFeature(GEV_TYPE_COMMAND, "AcquisitionStart", "Root", GEV_ACCESS_WO, true);
        m->assignAddresses(0x10000);
        m->freeze();
        return m;
    }();
    return *model;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Host host;
    static gige::GvcpServer server(model(), host, GevServerOptions{});
    const std::span<const std::uint8_t> datagram(data, size);
    std::size_t replies = 0;
    server.handle(datagram, gige::Peer{0x7F000001u, 50000}, 0x7F000001u,
                  [&](std::span<const std::uint8_t> reply) { replies += reply.size(); });
    (void)gige::MessageChannel::isAckOf(datagram, size > 7 ? static_cast<std::uint16_t>(data[6] << 8 | data[7]) : 1);
    return 0;
}
