// Interface of one grey-level image: a camera picture or a computed image.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "corvane/Instance.h"

namespace iqs {

/// \brief One grey-level image of 8, 12 (packed camera data), 16 or 32 bits per pixel.
/// Thread safety: none; whoever changes pixels in place must be the frame's only user at that time.
class IFrame : public Instance {
public:
    /// \brief Deep copy of the frame, of the same class.
    virtual std::shared_ptr<IFrame> Clone() const = 0;
    /// \brief Overwrites the first \p size bytes of the pixel memory.
    /// \param[in] data source bytes; \param[in] size byte count, at most GetDataSize() (else "Invalid data size").
    virtual void SetDataBuffer(void* data, uint64_t size) = 0;
    /// \return a new 8-bit frame converted from this one.
    virtual std::shared_ptr<IFrame> Get8Bit() const = 0;
    virtual unsigned GetWidth() const = 0;
    virtual unsigned GetHeight() const = 0;
    /// \return 8, 12 (packed camera frames), 16 or 32; 0 for an empty frame.
    virtual unsigned GetBitsPerPixel() const = 0;
    /// \return bytes of pixel memory.
    virtual unsigned GetDataSize() const = 0;
    /// \brief Copies GetDataSize() bytes into \p destination, which the caller sizes.
    virtual void GetDataBufferCopy(void* destination) const = 0;
    /// \return read pointer to the frame's own pixel memory.
    virtual const char* GetData() const = 0;
    /// \return the camera's time stamp or frame counter; 0 for computed frames.
    virtual uint64_t GetTimeStamp() const = 0;
    /// \brief Writes an image file; the format follows the extension of \p path. Links, hard links, owners and
    /// permissions: \ref savedFiles.
    virtual void Save(const std::string& path) const = 0;
    /// \brief Replaces the pixels by the grey conversion of an image file (8 bits per pixel afterwards).
    virtual void Load(const std::string& path) = 0;
    /// \brief Stretches the pixel values in place to the full depth (8-bit frames: histogram equalisation).
    virtual void Normalize() const = 0;
    /// \brief Histogram equalisation in place (8-bit frames only).
    virtual void Normalize8Bit() const = 0;
    /// \brief Writes one pixel; positions outside the frame are ignored.
    virtual void SetPixel(unsigned row, unsigned column, uint16_t value) = 0;
    /// \return one pixel, 0 outside the frame.
    virtual uint16_t GetPixel(unsigned row, unsigned column) const = 0;
    /// \brief Offered by no frame class: always throws std::runtime_error.
    virtual std::shared_ptr<IFrame> Subtract(const std::shared_ptr<IFrame>& other) = 0;
    /// \brief Darkest and brightest 3 by 3 block average inside the frame's margin.
    /// \param[out] minimum 65535 when no block fits; \param[out] maximum 0 when no block fits.
    virtual void GetDynamicRange(uint16_t& minimum, uint16_t& maximum) const = 0;
};

}  // namespace iqs
