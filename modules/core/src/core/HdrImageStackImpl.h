// Multi-exposure image stack: merges one image stack per exposure into 16-bit result images; ".hdrstack" files.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "corvane/IImageStack.h"

namespace iqs {

/// Every pixel of every exposure is weighted by how well it is exposed in the exposure stack's first image and
/// by the largest effective exposure over the exposure's own; after the last exposure each result image is
/// 16 times the weighted mean.
/// Thread safety: Push from one thread at a time; each merge runs on a worker task (with OpenMP loops inside)
/// while Push waits. Every other member from any thread. Lock order: mutex_, then an exposure stack's own lock.
class HdrImageStackImpl : public IImageStack {
public:
    static constexpr std::chrono::milliseconds kReadyWait{1000};

    /// \p readyWait: how long GetReadyMat waits for a stack that is not ready.
    explicit HdrImageStackImpl(std::chrono::milliseconds readyWait = kReadyWait);

    void SetNumberOfExposures(unsigned char count);
    /// Parses one exposure time (integer) and one gain in dB per expected exposure ("C" number form); too
    /// short lists are logged and leave the parameters invalid. Unparsable texts throw std::invalid_argument
    /// or std::out_of_range. A time of 0 or below, or an effective exposure that is not a positive finite
    /// number, throws ExceptionImpl (Generic) and leaves the parameters invalid.
    void SetExposureParams(const std::vector<std::string>& exposureTimes, const std::vector<std::string>& gains);
    /// Merges the next exposure's stack and returns when that merge is done; ignored while the parameters are
    /// invalid. The first stack's size, depth and camera serial number become the merged stack's. Refused (Generic,
    /// nothing changed): a null stack, the stack itself, a stack beyond the exposures expected, an empty stack, a
    /// stack whose size, image count or depth differs from the first, images that are not 16-bit.
    void Push(std::shared_ptr<IImageStack> stack);
    /// Drops the exposure stacks, the parameters and the results; counts, size and serial number stay.
    void Clear();
    bool ParametersValid() const;
    /// Number of exposures the stack expects (a loaded one: that its file holds).
    unsigned Exposures() const;
    bool Ready() const;

    unsigned Size() const override;
    /// Always empty: the merged stack has no frames.
    const std::shared_ptr<IFrame> Frame(unsigned index) const override;
    unsigned BPP() const override;
    unsigned Width() const override;
    unsigned Height() const override;
    unsigned Serial() const override;
    /// Reads the ".hdrstack" form at the stream's position; a refused file leaves the stack unchanged.
    void Load(std::ifstream& in) override;
    /// Reads the file at \p path (used unchanged).
    void Load(const std::string& path) override;
    /// Writes the ".hdrstack" form; refused unless the stack is ready.
    void Save(std::ofstream& out) const override;
    /// Writes the file \p path followed by ".hdrstack"; refused unless the stack is ready.
    void Save(const std::string& path) const override;
    /// Always empty.
    std::shared_ptr<IImageStack> Clone() override;
    /// Result image \p index once ready; waits up to the ready wait, then gives an empty matrix.
    cv::Mat GetReadyMat(unsigned index) const override;
    void SetStackSorted() override {}
    void SortStack() override {}

private:
    struct Exposure {
        int32_t time = 0;
        float gain = 0;
        float effective = 0;
    };

    struct StackShape {
        unsigned height = 0;
        unsigned width = 0;
        unsigned bitsPerPixel = 0;
    };

    void Merge(const std::shared_ptr<IImageStack>& stack);
    void CheckImages(const StackShape& stack, const std::vector<cv::Mat>& images) const;
    void Accumulate(const Exposure& exposure, const std::vector<cv::Mat>& images);
    void Finish();
    void Write(std::ofstream& out) const;

    const std::chrono::milliseconds readyWait_;
    std::array<float, 4096> weights_{};  // by 12-bit pixel value

    mutable std::mutex mutex_;  // held during each merge; guards every field below
    mutable std::condition_variable readyChanged_;
    std::vector<std::shared_ptr<IImageStack>> stacks_;
    std::vector<Exposure> exposures_;
    float largestEffective_ = 0;
    std::vector<cv::Mat> results_;  // 32-bit float accumulators while merging, 16-bit once ready
    cv::Mat weightSum_;
    uint32_t height_ = 0;
    uint32_t width_ = 0;
    uint32_t bitsPerPixel_ = 0;
    uint32_t serial_ = 0;
    uint8_t expected_ = 0;
    uint8_t pushed_ = 0;
    uint8_t images_ = 0;
    uint8_t merged_ = 0;
    bool parametersValid_ = false;
    bool ready_ = false;
};

}  // namespace iqs
