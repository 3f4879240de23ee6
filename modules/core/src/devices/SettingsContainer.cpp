// Decodes the board's settings container with explicit little-endian reads.
#include "devices/SettingsContainer.h"

#include <algorithm>

#include <boost/throw_exception.hpp>

#include "core/ExceptionImpl.h"

namespace iqs {

namespace {

// Caller guarantees offset + 4 <= block.size().
uint32_t readLe32(std::span<const uint8_t> block, uint64_t offset) {
    return static_cast<uint32_t>(block[offset]) | static_cast<uint32_t>(block[offset + 1]) << 8 |
           static_cast<uint32_t>(block[offset + 2]) << 16 | static_cast<uint32_t>(block[offset + 3]) << 24;
}

}  // namespace

SettingsContainer SettingsContainer::Decode(std::span<const uint8_t> block) {
    const uint64_t size = block.size();
    if (!SizeAccepted(size))
        boost::throw_exception(ExceptionImpl(std::string("Faulty settings.")), BOOST_CURRENT_LOCATION);
    SettingsContainer container;
    container.containerId = readLe32(block, 0);
    container.containerFileSize = readLe32(block, 4);
    container.settingsId = readLe32(block, 8);
    container.settingsSize = readLe32(block, 12);
    container.crc = readLe32(block, size - 4);
    const auto textBegin = block.begin() + kHeaderSize;
    const auto textEnd = block.end() - 4;
    const auto zero = std::find(textBegin, textEnd, uint8_t{0});
    if (zero != textEnd) container.text.assign(textBegin, zero);
    return container;
}

}  // namespace iqs
