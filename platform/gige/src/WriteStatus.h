// The GigE Vision status of a refused client write: the one the model's checks give, or the one the host's write
// callback names on its own thread.
#pragma once

#include <cstdint>

#include "FeatureModel.h"
#include "GvcpProtocol.h"
#include "gige/GigeServerInterface.h"

namespace gige {

/// \brief The status for a write callback that returns false, kept per thread: the write callback runs on the thread
/// that answers the client, and the host names the status (setWriteStatus) from inside it.
class WriteStatus {
public:
    /// Before a write callback runs: GEV_STATUS_ERROR unless the host names another.
    static void begin() { status_ = GEV_STATUS_ERROR; }
    /// Takes status when it is one a write can be refused with; anything else is ignored.
    static void set(int status) {
        if (status == GEV_STATUS_INVALID_PARAMETER || status == GEV_STATUS_WRITE_PROTECT ||
            status == GEV_STATUS_ACCESS_DENIED || status == GEV_STATUS_BUSY || status == GEV_STATUS_ERROR)
            status_ = status;
    }
    /// The status of the last write callback of this thread.
    static std::uint16_t get() { return static_cast<std::uint16_t>(status_); }

private:
    static inline thread_local int status_ = GEV_STATUS_ERROR;
};

/// The status a client's write refused by the model is answered with.
inline std::uint16_t refusalStatus(FeatureAccessResult result) {
    switch (result) {
        case FeatureAccessResult::Ok: return gvcp::kSuccess;
        case FeatureAccessResult::ReadOnly: return gvcp::kWriteProtect;
        case FeatureAccessResult::Locked: return gvcp::kAccessDenied;
        case FeatureAccessResult::Unknown: return gvcp::kInvalidAddress;
        default: return gvcp::kInvalidParameter;
    }
}

static_assert(int{GEV_STATUS_INVALID_PARAMETER} == int{gvcp::kInvalidParameter} &&
              int{GEV_STATUS_WRITE_PROTECT} == int{gvcp::kWriteProtect} &&
              int{GEV_STATUS_ACCESS_DENIED} == int{gvcp::kAccessDenied} && int{GEV_STATUS_BUSY} == int{gvcp::kBusy} &&
              int{GEV_STATUS_ERROR} == int{gvcp::kError});

}  // namespace gige
