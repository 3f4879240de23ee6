// Image stack filled from the camera or a file: frames, per-frame conversion threads, time-stamp order, files.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <istream>
#include <memory>
#include <mutex>
#include <ostream>
#include <vector>

#include <boost/thread/thread.hpp>

#include "core/FrameImpl.h"
#include "core/StackFileReader.h"
#include "corvane/IImageStack.h"

namespace iqs {

/// Every pushed frame is converted to its matrix on a thread of its own; the push of the last required frame
/// returns when all conversions are done, and the matrices are then in time-stamp order unless the stack was
/// declared sorted.
/// Thread safety: Push, Clear, SetFramesRequired, SortStack and Load from one filling thread at a time (they are
/// serialised); every other member from any thread. The conversion threads write only their own record and then
/// take mutex_. Lock order: fillMutex_ then mutex_.
class ImageStackImpl : public IImageStack {
public:
    ImageStackImpl() = default;
    /// Deep copy (frames cloned, matrices copied); waits for conversions of \p other that still run.
    ImageStackImpl(const ImageStackImpl& other);
    ImageStackImpl& operator=(const ImageStackImpl&) = delete;
    /// Joins every conversion thread.
    ~ImageStackImpl() override;

    unsigned Size() const override;
    const std::shared_ptr<IFrame> Frame(unsigned index) const override;
    unsigned BPP() const override;
    unsigned Width() const override;
    unsigned Height() const override;
    unsigned Serial() const override;
    void Load(std::ifstream& in) override;
    void Load(const std::string& path) override;
    /// Both Save forms refuse (Generic) a stack without frames or of other than 8, 12 or 16 bits per pixel.
    void Save(std::ofstream& out) const override;
    void Save(const std::string& path) const override;
    std::shared_ptr<IImageStack> Clone() override;
    /// Waits, without a time-out, until every frame required is converted. Rethrows a failed conversion.
    /// Throws std::out_of_range when \p index is not below the frames required.
    cv::Mat GetReadyMat(unsigned index) const override;
    void SetStackSorted() override;
    void SortStack() override;

    /// Joins the conversions; a count other than the current one also clears the stack. At most 255.
    void SetFramesRequired(unsigned count);
    /// Appends \p frame (shared) and starts its conversion; the last required frame waits for all
    /// conversions and rethrows a failed one. \p scale widens packed 12-bit frames to 16 bits.
    /// Refused (Generic, nothing changed): a null frame, a frame of a foreign class, a frame beyond the
    /// frames required, a frame whose size or depth differs from the first.
    void Push(const std::shared_ptr<IFrame>& frame, bool scale);
    void Push(const std::shared_ptr<IFrame>& frame) { Push(frame, true); }
    /// Joins every conversion thread, drops the frames and prepares frames-required empty records.
    void Clear();
    /// Converts the frame at place \p index of the frame list on the spot; std::out_of_range beyond it.
    cv::Mat GetMat(unsigned index) const;
    void SetSerial(unsigned serial);
    unsigned Version() const { return 0; }
    unsigned FramesRequired() const;
    /// Throws DeprecatedImageStack for the retired file size.
    static void ValidateVersion(uint64_t fileSize);

private:
    struct Record {
        uint64_t timeStamp = 0;
        cv::Mat mat;
    };

    void Convert(const std::shared_ptr<FrameImpl>& frame, unsigned index, bool scale);
    // The following need fillMutex_ held.
    void JoinConversions();
    void ClearFilled();
    void PushFilled(const std::shared_ptr<IFrame>& frame, bool scale);
    void Replace(const StackHeader& header, const std::vector<std::shared_ptr<IFrame>>& frames);

    static std::vector<std::shared_ptr<IFrame>> ReadFrames(std::istream& in, const StackHeader& header,
                                                           uint32_t count);
    struct Contents {
        StackHeader header;
        std::vector<std::shared_ptr<IFrame>> frames;
    };
    Contents ContentsNow() const;
    /// Refuses (Generic) what Load would refuse: no frames, or other than 8, 12 or 16 bits per pixel.
    static void CheckSavable(const Contents& contents);
    static void WriteBytes(std::ostream& out, const void* data, uint64_t size);
    static void WriteFrames(std::ostream& out, const StackHeader& header,
                            const std::vector<std::shared_ptr<IFrame>>& frames);

    mutable std::mutex fillMutex_;  // serialises the filling operations; taken before mutex_
    mutable std::mutex mutex_;      // guards every field below except threads_
    mutable std::condition_variable changed_;  // a conversion finished (with mutex_)

    std::vector<std::shared_ptr<IFrame>> frames_;  // written under both mutexes
    std::vector<Record> records_;  // framesRequired_ entries; a running conversion writes its own one unlocked
    uint32_t height_ = 0;
    uint32_t width_ = 0;
    uint32_t bitsPerPixel_ = 0;
    uint32_t serial_ = 0;
    uint32_t framesRequired_ = 0;
    uint8_t converted_ = 0;  // finished conversions, failed ones included
    unsigned running_ = 0;   // conversions started and not finished
    bool ready_ = false;
    bool stackSorted_ = false;
    std::exception_ptr failure_;  // the first failed conversion since the last Clear

    // Conversions started since the last join; every one is joined before it leaves the list. fillMutex_ only.
    std::vector<boost::thread> threads_;
};

}  // namespace iqs
