// Interface of an image stack: the ordered frames of one measurement and their converted matrices.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>

#include <opencv2/core.hpp>

#include "corvane/IFrame.h"
#include "corvane/Instance.h"

namespace iqs {

/// \brief The frames of one measurement, each also held as a converted OpenCV matrix.
/// Thread safety: one thread fills a stack (Push, Clear, Load); any thread may read it meanwhile.
class IImageStack : public Instance {
public:
    /// \return the number of frames held.
    virtual unsigned Size() const = 0;
    /// \return the frame at place \p index of the frame list (shared, not copied).
    /// Throws std::out_of_range when \p index is not below Size().
    virtual const std::shared_ptr<IFrame> Frame(unsigned index) const = 0;
    /// \return bits per pixel of the frames: 8, 12 (packed camera frames) or 16.
    virtual unsigned BPP() const = 0;
    virtual unsigned Width() const = 0;
    virtual unsigned Height() const = 0;
    /// \return the camera serial number recorded with the stack.
    virtual unsigned Serial() const = 0;
    /// \brief Reads the stack's stream form at the stream's position.
    virtual void Load(std::ifstream& in) = 0;
    /// \brief Reads a stack file; \p path is used unchanged.
    virtual void Load(const std::string& path) = 0;
    /// \brief Writes the stack's stream form at the stream's position.
    virtual void Save(std::ofstream& out) const = 0;
    /// \brief Writes a stack file; \p path is used unchanged. Links, hard links, owners and permissions:
    /// \ref savedFiles.
    virtual void Save(const std::string& path) const = 0;
    /// \return a deep copy; empty for stacks that cannot be copied.
    virtual std::shared_ptr<IImageStack> Clone() = 0;
    /// \return the converted matrix at place \p index, sharing the stack's memory, once the stack is ready.
    virtual cv::Mat GetReadyMat(unsigned index) const = 0;
    /// \brief Declares that the frames arrive in processing order, so the converted matrices are not sorted.
    virtual void SetStackSorted() = 0;
    /// \brief Sorts the frame list by ascending time stamp; equal stamps keep their order.
    virtual void SortStack() = 0;
};

}  // namespace iqs
