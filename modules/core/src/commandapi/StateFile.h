// The acquisition-state file (".sta"): settings text, exposure pairs and the stack in its stream form.
#pragma once

#include <cstdint>
#include <fstream>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace iqs {
class IImageStack;
}

namespace iqs::commandapi {

/// A state file that is short, inconsistent or holds a stack the stack reader refuses.
class StateFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// One exposure of a multi-exposure state.
struct StateExposure {
    int32_t time = 0;
    float gain = 0;
};

/// What a state file holds. An empty exposure list means a single stack (an ImageStackImpl), otherwise a
/// multi-exposure stack (an HdrImageStackImpl).
struct AcquisitionState {
    std::string settings;
    std::vector<StateExposure> exposures;
    std::shared_ptr<IImageStack> stack;
};

/// Little-endian, packed: int32 settings length, the settings, uint8 count (1 single stack, else the number of
/// exposures), per exposure int32 time and float32 gain, then the stack's stream form.
class StateFileCodec {
public:
    /// Largest number of exposure pairs the count byte can name.
    static constexpr size_t kMaxExposures = 255;

    /// \brief Writes the settings length and text. Throws StateFileError for a text beyond the int32 range.
    static void WriteSettingsBlock(std::ostream& out, const std::string& settings);
    /// \brief Writes a whole state: \p exposures empty for a single stack (count 1). Throws StateFileError for a
    /// single exposure or more than kMaxExposures; the stack's own exceptions pass through.
    static void Write(std::ofstream& out, const std::string& settings, const std::vector<StateExposure>& exposures,
                      const IImageStack& stack);
    /// \brief Reads a whole state into new objects; \p markSorted declares a single stack sorted before it is
    /// read. Every length is checked against the rest of the file first, and an exposure time must fit an int
    /// (below 2^31). Throws StateFileError on any fault.
    static AcquisitionState Read(std::ifstream& in, bool markSorted);
};

}  // namespace iqs::commandapi
