// Image stack filled from the camera or a file.
#include "core/ImageStackImpl.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

#include "core/ExceptionImpl.h"
#include "core/FrameFlyCapImpl.h"
#include "core/HugePageMatAllocator.h"
#include "core/InputFile.h"
#include "core/Logger.h"
#include "core/OutputFile.h"
#include "core/Require.h"
#include "core/StackFileWriter.h"

namespace iqs {

namespace {

// The nice value of conversion threads: two steps above normal, like the highest normal Windows priority.
constexpr int kConversionNice = -2;
// Conversions need little stack; small stacks stay in the thread library's cache of stacks, so starting a
// thread per frame maps no new memory.
constexpr size_t kConversionStackBytes = size_t{512} << 10;

// Best effort: raising a thread's priority needs a privilege on Linux; a refusal keeps the normal priority.
void raiseThreadPriority() {
    const int saved = errno;
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kConversionNice);
    errno = saved;
}

[[noreturn]] void refusePush(const char* why) { throw ExceptionImpl(std::string("Cannot push a frame: ") + why); }

}  // namespace

ImageStackImpl::ImageStackImpl(const ImageStackImpl& other) {
    std::unique_lock lock(other.mutex_);
    other.changed_.wait(lock, [&] { return other.running_ == 0; });
    frames_.reserve(other.frames_.size());
    for (const auto& frame : other.frames_) frames_.push_back(frame->Clone());
    records_.resize(other.records_.size());
    for (size_t i = 0; i < records_.size(); ++i) {
        records_[i].timeStamp = other.records_[i].timeStamp;
        records_[i].mat = other.records_[i].mat.clone();
    }
    height_ = other.height_;
    width_ = other.width_;
    bitsPerPixel_ = other.bitsPerPixel_;
    serial_ = other.serial_;
    framesRequired_ = other.framesRequired_;
    converted_ = other.converted_;
    ready_ = other.ready_;
    stackSorted_ = other.stackSorted_;
    failure_ = other.failure_;
}

ImageStackImpl::~ImageStackImpl() {
    std::lock_guard fill(fillMutex_);
    JoinConversions();
}

unsigned ImageStackImpl::Size() const {
    std::lock_guard lock(mutex_);
    return static_cast<unsigned>(frames_.size());
}

const std::shared_ptr<IFrame> ImageStackImpl::Frame(unsigned index) const {
    std::lock_guard lock(mutex_);
    return frames_.at(index);
}

unsigned ImageStackImpl::BPP() const {
    std::lock_guard lock(mutex_);
    return bitsPerPixel_;
}

unsigned ImageStackImpl::Width() const {
    std::lock_guard lock(mutex_);
    return width_;
}

unsigned ImageStackImpl::Height() const {
    std::lock_guard lock(mutex_);
    return height_;
}

unsigned ImageStackImpl::Serial() const {
    std::lock_guard lock(mutex_);
    return serial_;
}

void ImageStackImpl::SetSerial(unsigned serial) {
    std::lock_guard lock(mutex_);
    serial_ = serial;
}

unsigned ImageStackImpl::FramesRequired() const {
    std::lock_guard lock(mutex_);
    return framesRequired_;
}

void ImageStackImpl::SetStackSorted() {
    std::lock_guard lock(mutex_);
    stackSorted_ = true;
}

void ImageStackImpl::SortStack() {
    std::lock_guard fill(fillMutex_);
    std::lock_guard lock(mutex_);
    std::stable_sort(frames_.begin(), frames_.end(),
                     [](const auto& a, const auto& b) { return a->GetTimeStamp() < b->GetTimeStamp(); });
}

void ImageStackImpl::SetFramesRequired(unsigned count) {
    if (count > StackFileReader::kMaxFrames) throw ExceptionImpl(std::string("An image stack holds at most 255 frames"));
    std::lock_guard fill(fillMutex_);
    JoinConversions();
    if (count == FramesRequired()) return;
    {
        std::lock_guard lock(mutex_);
        framesRequired_ = count;
    }
    ClearFilled();
}

void ImageStackImpl::Clear() {
    std::lock_guard fill(fillMutex_);
    ClearFilled();
}

void ImageStackImpl::ClearFilled() {
    JoinConversions();
    std::lock_guard lock(mutex_);
    frames_.clear();
    records_.assign(framesRequired_, Record{});
    converted_ = 0;
    ready_ = false;
    failure_ = nullptr;
    threads_.reserve(framesRequired_);
}

void ImageStackImpl::JoinConversions() {
    for (auto& thread : threads_)
        if (thread.joinable()) thread.join();
    threads_.clear();
}

void ImageStackImpl::Push(const std::shared_ptr<IFrame>& frame, bool scale) {
    std::lock_guard fill(fillMutex_);
    PushFilled(frame, scale);
}

void ImageStackImpl::PushFilled(const std::shared_ptr<IFrame>& frame, bool scale) {
    requireNotNull(frame.get(), "frame");
    auto converted = std::dynamic_pointer_cast<FrameImpl>(frame);
    if (!converted) refusePush("unsupported frame class");
    unsigned index = 0;
    bool first = false;
    {
        std::lock_guard lock(mutex_);
        if (frames_.size() >= framesRequired_) refusePush("the image stack already holds the frames required");
        first = frames_.empty();
        if (!first && (frame->GetWidth() != width_ || frame->GetHeight() != height_ ||
                       frame->GetBitsPerPixel() != bitsPerPixel_))
            refusePush("its size or depth differs from the first frame");
        index = static_cast<unsigned>(frames_.size());
        frames_.push_back(frame);
        if (first) {
            width_ = frame->GetWidth();
            height_ = frame->GetHeight();
            bitsPerPixel_ = frame->GetBitsPerPixel();
        }
        ++running_;
    }
    try {
        boost::thread::attributes attributes;
        attributes.set_stack_size(kConversionStackBytes);
        threads_.emplace_back(attributes, [this, converted, index, scale] { Convert(converted, index, scale); });
    } catch (...) {
        std::lock_guard lock(mutex_);
        frames_.pop_back();
        --running_;
        throw;
    }
    std::exception_ptr failure;
    {
        std::lock_guard lock(mutex_);
        if (frames_.size() < framesRequired_) return;
    }
    JoinConversions();
    {
        std::lock_guard lock(mutex_);
        failure = failure_;
    }
    if (failure) std::rethrow_exception(failure);
}

void ImageStackImpl::Convert(const std::shared_ptr<FrameImpl>& frame, unsigned index, bool scale) {
    raiseThreadPriority();
    std::exception_ptr failure;
    try {
        // records_ is not replaced while a conversion runs; this thread alone writes record index.
        Record& record = records_[index];
        if (frame->GetBitsPerPixel() == 12) {
            // What GetMat does for packed camera frames, into memory on huge pages: first-touch page faults
            // of fresh frame-sized matrices would otherwise dominate the conversion.
            cv::Mat mat;
            mat.allocator = const_cast<cv::MatAllocator*>(HugePageMatAllocator::Get());
            mat.create(int(frame->GetHeight()), int(frame->GetWidth()), CV_16U);
            frame->ConvertTo16Bit(mat.data, scale);
            record.mat = mat;
        } else {
            record.mat = frame->GetMat(scale);
        }
        record.timeStamp = frame->GetTimeStamp();
    } catch (...) {
        failure = std::current_exception();
    }
    std::lock_guard lock(mutex_);
    if (failure && !failure_) failure_ = failure;
    ++converted_;
    --running_;
    if (converted_ == framesRequired_ && !failure_) {
        if (!stackSorted_)
            std::stable_sort(records_.begin(), records_.end(),
                             [](const Record& a, const Record& b) { return a.timeStamp < b.timeStamp; });
        ready_ = true;
    }
    changed_.notify_all();
}

cv::Mat ImageStackImpl::GetReadyMat(unsigned index) const {
    std::unique_lock lock(mutex_);
    if (index >= framesRequired_) throw std::out_of_range("image stack index out of range");
    changed_.wait(lock, [&] { return ready_ || failure_; });
    if (!ready_) std::rethrow_exception(failure_);
    return records_.at(index).mat;
}

cv::Mat ImageStackImpl::GetMat(unsigned index) const {
    std::shared_ptr<IFrame> frame;
    {
        std::lock_guard lock(mutex_);
        frame = frames_.at(index);
    }
    return std::dynamic_pointer_cast<FrameImpl>(frame)->GetMat(true);
}

std::shared_ptr<IImageStack> ImageStackImpl::Clone() { return std::make_shared<ImageStackImpl>(*this); }

void ImageStackImpl::ValidateVersion(uint64_t fileSize) { StackFileReader::ValidateVersion(fileSize); }

std::vector<std::shared_ptr<IFrame>> ImageStackImpl::ReadFrames(std::istream& in, const StackHeader& header,
                                                                uint32_t count) {
    const uint64_t frameBytes = StackFileReader::FrameBytes(header);
    const auto format = StackFileReader::PixelFormatOf(header.bitsPerPixel);
    std::vector<std::shared_ptr<IFrame>> frames;
    frames.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        std::unique_ptr<char[]> buffer(new char[frameBytes]);
        if (!in.read(buffer.get(), static_cast<std::streamsize>(frameBytes)))
            throw ExceptionImpl(std::string("Invalid image stack file: fewer frames than its count"));
        // The frame owns the buffer from here on, also when its construction fails.
        frames.push_back(std::make_shared<FrameFlyCapImpl>(header.width, header.height, format, buffer.release()));
    }
    return frames;
}

void ImageStackImpl::Replace(const StackHeader& header, const std::vector<std::shared_ptr<IFrame>>& frames) {
    JoinConversions();
    {
        std::lock_guard lock(mutex_);
        framesRequired_ = static_cast<uint32_t>(frames.size());
        height_ = header.height;
        width_ = header.width;
        bitsPerPixel_ = header.bitsPerPixel;
        serial_ = header.serial;
    }
    ClearFilled();
    for (const auto& frame : frames) PushFilled(frame, true);
}

void ImageStackImpl::Load(const std::string& path) {
    std::ifstream in;
    const uint64_t fileSize = InputFile::OpenStream(path, in, "Stack not found");
    ValidateVersion(fileSize);
    uint8_t head[StackFileReader::kHeaderBytes] = {};
    in.read(reinterpret_cast<char*>(head), sizeof head);
    const StackHeader header =
        StackFileReader::ReadHeader(std::span<const uint8_t>(head, static_cast<size_t>(in.gcount())));
    const uint32_t count = StackFileReader::FrameCountOfFile(header, fileSize);
    const auto frames = ReadFrames(in, header, count);
    std::lock_guard fill(fillMutex_);
    Replace(header, frames);
}

void ImageStackImpl::Load(std::ifstream& in) {
    constexpr uint64_t kHeadBytes = StackFileReader::kHeaderBytes + StackFileReader::kCountBytes;
    const uint64_t available = StackFileReader::RemainingBytes(in);
    uint8_t head[kHeadBytes] = {};
    in.read(reinterpret_cast<char*>(head), sizeof head);
    const std::span<const uint8_t> read(head, static_cast<size_t>(in.gcount()));
    const StackHeader header = StackFileReader::ReadHeader(read);
    const uint32_t count = StackFileReader::ReadCount(read.subspan(StackFileReader::kHeaderBytes));
    StackFileReader::CheckStreamCount(header, count, available - kHeadBytes);
    const auto frames = ReadFrames(in, header, count);
    std::lock_guard fill(fillMutex_);
    Replace(header, frames);
}

ImageStackImpl::Contents ImageStackImpl::ContentsNow() const {
    std::lock_guard lock(mutex_);
    return {{height_, width_, bitsPerPixel_, serial_}, frames_};
}

void ImageStackImpl::WriteBytes(std::ostream& out, const void* data, uint64_t size) {
    if (!out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size)))
        throw ExceptionImpl(std::string("Failed to write data to the file"));
}

void ImageStackImpl::WriteFrames(std::ostream& out, const StackHeader& header,
                                 const std::vector<std::shared_ptr<IFrame>>& frames) {
    // Frames are written as their pixel memory: 16-bit samples are little-endian only on such a host.
    static_assert(std::endian::native == std::endian::little);
    // Exactly the frame bytes a reader derives from the header.
    const uint64_t frameBytes = StackFileReader::FrameBytes(header);
    std::vector<char> buffer;
    for (const auto& frame : frames) {
        const uint64_t size = frame->GetDataSize();
        if (size == 0) throw ExceptionImpl(std::string("Image stack buffer is empty"));
        if (size < frameBytes) throw ExceptionImpl(std::string("Image stack frame is smaller than its size"));
        buffer.resize(size);
        frame->GetDataBufferCopy(buffer.data());
        WriteBytes(out, buffer.data(), frameBytes);
    }
}

void ImageStackImpl::CheckSavable(const Contents& contents) {
    // What Load reads back: at least one frame of 8, 12 or 16 bits.
    if (contents.frames.empty()) throw ExceptionImpl(std::string("Cannot save an image stack without frames"));
    for (const auto& frame : contents.frames)
        if (frame->GetDataSize() == 0) throw ExceptionImpl(std::string("Image stack buffer is empty"));
    const uint32_t bits = contents.header.bitsPerPixel;
    if (bits != 8 && bits != 12 && bits != 16)
        throw ExceptionImpl("Cannot save an image stack of " + std::to_string(bits) + " bits per pixel");
}

void ImageStackImpl::Save(const std::string& path) const {
    const Contents contents = ContentsNow();
    CheckSavable(contents);  // before the file is created, so an existing file stays as it is
    std::optional<StagedFile> staged;
    try {
        staged.emplace(path, "Failed to create a file " + path + " ");
    } catch (const ExceptionImpl&) {
        Logger::Get().Log(LOG_ERROR, "Failed to create a file %s ", path.c_str());
        throw;
    }
    std::ofstream out(staged->path(), std::ios::binary | std::ios::trunc);
    if (!out.is_open()) throw ExceptionImpl("Failed to create a file " + path + " ");
    const auto header = StackFileWriter::Header(contents.header);
    WriteBytes(out, header.data(), header.size());
    WriteFrames(out, contents.header, contents.frames);
    out.close();
    if (!out) throw ExceptionImpl(std::string("Failed to write data to the file"));
    staged->commit();
}

void ImageStackImpl::Save(std::ofstream& out) const {
    const Contents contents = ContentsNow();
    CheckSavable(contents);
    const auto header =
        StackFileWriter::StreamHeader(contents.header, static_cast<uint32_t>(contents.frames.size()));
    WriteBytes(out, header.data(), header.size());
    WriteFrames(out, contents.header, contents.frames);
}

}  // namespace iqs
