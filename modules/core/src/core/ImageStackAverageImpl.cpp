// Averager of image stacks.
#include "core/ImageStackAverageImpl.h"

#include <cmath>
#include <string>

#include "core/ExceptionImpl.h"
#include "core/FrameCVImpl.h"
#include "core/ImageStackImpl.h"
#include "core/Require.h"

namespace iqs {

void ImageStackAverageImpl::Add(const std::shared_ptr<IImageStack>& stack) {
    requireNotNull(stack.get(), "stack");
    const auto* frames = dynamic_cast<const ImageStackImpl*>(stack.get());
    if (frames == nullptr) throw ExceptionImpl(std::string("Failed to add a stack: not a stack of frames"));
    const bool first = accumulators_.empty();
    // An empty stack would be counted without a sum to fix the shape, and halve every later mean.
    if (frames->Size() == 0 || frames->Width() == 0 || frames->Height() == 0)
        throw ExceptionImpl(std::string("Failed to add a stack: the stack holds no frames"));
    if (first) {
        std::vector<cv::Mat> sums;
        for (unsigned i = 0; i < frames->Size(); ++i)
            sums.push_back(cv::Mat::zeros(int(frames->Height()), int(frames->Width()), CV_32S));
        AddStack(*frames, sums);
        accumulators_ = std::move(sums);
        bitsPerPixel_ = frames->BPP();
        serial_ = frames->Serial();
    } else {
        ValidateStack(*frames);
        AddStack(*frames, accumulators_);
    }
    ++count_;
}

void ImageStackAverageImpl::ValidateStack(const ImageStackImpl& stack) const {
    if (stack.Size() != accumulators_.size())
        throw ExceptionImpl(std::string("Failed to add a stack: frames count mismatch"));
    if (stack.BPP() != bitsPerPixel_)
        throw ExceptionImpl(std::string("Failed to add a stack: Bit-per-pixel mismatch"));
    if (int(stack.Width()) != accumulators_.front().cols || int(stack.Height()) != accumulators_.front().rows)
        throw ExceptionImpl(std::string("Failed to add a stack: Dimmensions mismatch"));
}

void ImageStackAverageImpl::AddStack(const ImageStackImpl& stack, std::vector<cv::Mat>& sums) {
    // Every frame is converted before any sum changes, so a failure adds nothing.
    std::vector<cv::Mat> values(sums.size());
    for (size_t i = 0; i < sums.size(); ++i) {
        stack.GetMat(static_cast<unsigned>(i)).convertTo(values[i], CV_32S);
        if (values[i].size() != sums[i].size())
            throw ExceptionImpl(std::string("Failed to add a stack: Dimmensions mismatch"));
    }
    // In place: copies of the averager share the sums' memory.
    for (size_t i = 0; i < sums.size(); ++i) cv::add(sums[i], values[i], sums[i]);
}

void ImageStackAverageImpl::Clear() {
    accumulators_.clear();
    count_ = 0;
    bitsPerPixel_ = 0;
}

std::shared_ptr<IImageStack> ImageStackAverageImpl::Get() const {
    if (accumulators_.empty())
        throw ExceptionImpl(std::string("Failed to get an averaged image stack: no frames"));
    auto stack = std::make_shared<ImageStackImpl>();
    stack->SetFramesRequired(static_cast<unsigned>(accumulators_.size()));
    stack->SetSerial(serial_);
    const double count = count_;
    for (const cv::Mat& sum : accumulators_) {
        cv::Mat mean(sum.rows, sum.cols, CV_16U);
        for (int r = 0; r < sum.rows; ++r) {
            const int32_t* in = sum.ptr<int32_t>(r);
            uint16_t* out = mean.ptr<uint16_t>(r);
            // The quotient is exact enough that a true half stays a half; nearbyint rounds it to even.
            for (int c = 0; c < sum.cols; ++c)
                out[c] = cv::saturate_cast<uint16_t>(std::nearbyint(double(in[c]) / count));
        }
        stack->Push(std::make_shared<FrameCVImpl>(mean));
    }
    return stack;
}

}  // namespace iqs
