// The acquisition-state file (".sta"): settings text, exposure pairs and the stack in its stream form.
#include "commandapi/StateFile.h"

#include <bit>
#include <cstring>
#include <limits>

#include "core/HdrImageStackImpl.h"
#include "core/ImageStackImpl.h"

namespace iqs::commandapi {
namespace {

static_assert(std::endian::native == std::endian::little);

void put(std::ostream& out, const void* bytes, size_t size) {
    out.write(static_cast<const char*>(bytes), static_cast<std::streamsize>(size));
    if (!out) throw StateFileError("Failed to write the state file");
}

/// Bytes from the stream's position to its end; the position is kept.
uint64_t remaining(std::ifstream& in) {
    const std::streampos at = in.tellg();
    if (at < 0) throw StateFileError("State file is not readable");
    in.seekg(0, std::ios::end);
    const std::streampos end = in.tellg();
    in.seekg(at);
    if (end < at || !in) throw StateFileError("State file is not readable");
    return static_cast<uint64_t>(end - at);
}

void take(std::ifstream& in, void* bytes, size_t size, uint64_t& left) {
    if (size > left) throw StateFileError("State file is shorter than its fields");
    in.read(static_cast<char*>(bytes), static_cast<std::streamsize>(size));
    if (static_cast<size_t>(in.gcount()) != size) throw StateFileError("State file is shorter than its fields");
    left -= size;
}

}  // namespace

void StateFileCodec::WriteSettingsBlock(std::ostream& out, const std::string& settings) {
    if (settings.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
        throw StateFileError("Settings text is too long for a state file");
    const int32_t length = static_cast<int32_t>(settings.size());
    put(out, &length, sizeof length);
    put(out, settings.data(), settings.size());
}

void StateFileCodec::Write(std::ofstream& out, const std::string& settings,
                           const std::vector<StateExposure>& exposures, const IImageStack& stack) {
    if (exposures.size() == 1 || exposures.size() > kMaxExposures)
        throw StateFileError("A multi-exposure state holds 2 to 255 exposures");
    WriteSettingsBlock(out, settings);
    const uint8_t count = exposures.empty() ? 1 : static_cast<uint8_t>(exposures.size());
    put(out, &count, 1);
    for (const StateExposure& exposure : exposures) {
        put(out, &exposure.time, sizeof exposure.time);
        put(out, &exposure.gain, sizeof exposure.gain);
    }
    stack.Save(out);
    if (!out.flush()) throw StateFileError("Failed to write the state file");
}

AcquisitionState StateFileCodec::Read(std::ifstream& in, bool markSorted) {
    AcquisitionState state;
    uint64_t left = remaining(in);
    int32_t length = 0;
    take(in, &length, sizeof length, left);
    if (length < 0 || static_cast<uint64_t>(length) > left)
        throw StateFileError("State file settings length exceeds the file");
    state.settings.resize(static_cast<size_t>(length));
    take(in, state.settings.data(), state.settings.size(), left);
    uint8_t count = 0;
    take(in, &count, 1, left);
    if (count >= 2) {
        if (uint64_t(count) * 8 > left) throw StateFileError("State file is shorter than its exposure list");
        state.exposures.resize(count);
        for (StateExposure& exposure : state.exposures) {
            take(in, &exposure.time, sizeof exposure.time, left);
            take(in, &exposure.gain, sizeof exposure.gain, left);
            // The lists hold exposure times as int texts, which a later save reads back: 2^31 or more is refused
            // here rather than by that save.
            if (exposure.time < 0) throw StateFileError("State file exposure time is out of range");
        }
    }
    try {
        if (state.exposures.empty()) {
            auto stack = std::make_shared<ImageStackImpl>();
            if (markSorted) stack->SetStackSorted();
            stack->Load(in);
            state.stack = stack;
        } else {
            auto stack = std::make_shared<HdrImageStackImpl>();
            stack->Load(in);
            state.stack = stack;
        }
    } catch (const std::exception& error) {
        throw StateFileError(std::string("State file stack refused: ") + error.what());
    }
    return state;
}

}  // namespace iqs::commandapi
