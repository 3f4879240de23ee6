// Common base of the frame classes.
#include "core/FrameImpl.h"

#include <algorithm>

#include "core/ExceptionImpl.h"
#include "core/FrameCVImpl.h"
#include "core/Packed12Bit.h"

namespace iqs {

void FrameImpl::ConvertTo16Bit(void* out, bool scale) const {
    if (GetBitsPerPixel() != 12)
        throw ExceptionImpl("Attempt to convert " + std::to_string(GetBitsPerPixel()) + "-bit frame as 12-bit");
    // Whole groups of the width x height pixels only, so \p out never receives more than width x height values;
    // the pixels after them (the last one of an odd count, or any a short buffer lacks) are 0.
    const uint64_t pixels = uint64_t{GetWidth()} * GetHeight();
    const uint64_t bytes = std::min<uint64_t>(GetDataSize(), pixels / 2 * 3);
    auto* values = static_cast<uint16_t*>(out);
    Unpack12Bit(reinterpret_cast<const unsigned char*>(GetData()), static_cast<unsigned>(bytes), values,
                scale ? 16 : 1);
    std::fill(values + bytes / 3 * 2, values + pixels, uint16_t{0});
}

std::shared_ptr<IFrame> FrameImpl::Make16BitFrame(const FrameImpl& frame, bool scale) {
    auto wide = std::make_shared<FrameCVImpl>(frame.GetWidth(), frame.GetHeight(), nullptr, CV_16U);
    frame.ConvertTo16Bit(wide->GetData(), scale);
    return wide;
}

}  // namespace iqs
