// Writes the GenICam (GenApi schema 1.1) description of a feature model, with its registers on the device port.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "FeatureModel.h"

namespace gige {

class GenicamXmlWriter {
public:
    struct Options {
        std::uint32_t featureBase = 0x00010000;
        /// The bound on the pauses of one block that GevSCPD's description names.
        std::chrono::milliseconds maxBlockPacing{2000};
    };
    /// The XML text, padded with blanks to a multiple of 4 bytes. Features without an address get one from
    /// featureBase on, in the order assignRegisterAddresses gives.
    static std::string write(const FeatureModel& model, const Options& options);
};

}  // namespace gige
