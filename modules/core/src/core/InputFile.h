// A file read in blocks, with its size known before anything is allocated for its content.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "core/ExceptionImpl.h"
#include "core/LittleEndian.h"

namespace iqs {

/// Largest image file read whole: a 16-bit frame of 5000 x 5000 pixels is 50 MB uncompressed, so 1 GiB leaves room
/// for any codec while a sparse or endless file is refused before memory is spent on it.
inline constexpr uint64_t kMaxImageFileBytes = uint64_t{1} << 30;

/// Thread safety: none.
class InputFile {
public:
    /// Opens the regular file \p path for binary reading; throws ExceptionImpl (Generic) \p openFailureText when it
    /// cannot (missing, not a regular file, unreadable). The check is made on the opened file, so a FIFO or a
    /// device never blocks the open.
    InputFile(const std::string& path, const std::string& openFailureText);
    /// The same check for readers that take a stream: opens \p stream (binary) on the regular file \p path.
    /// \return the file's size. Throws ExceptionImpl (Generic) \p openFailureText when it cannot.
    static uint64_t OpenStream(const std::string& path, std::ifstream& stream, const std::string& openFailureText);
    /// All bytes of the regular file \p path; throws ExceptionImpl (Generic) \p failureText when it cannot or when
    /// the file holds more than \p maxBytes.
    static std::vector<uint8_t> ReadAll(const std::string& path, const std::string& failureText,
                                        uint64_t maxBytes = UINT64_MAX);
    /// The regular file \p path as text, as ReadAll.
    static std::string ReadText(const std::string& path, uint64_t maxBytes, const std::string& failureText);
    /// Whether \p path is a regular file that can be opened for reading; nothing is read.
    static bool Readable(const std::string& path);
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    /// Bytes in the file when it was opened.
    uint64_t size() const { return size_; }
    /// Reads up to bytes.size() bytes; \return the count read, smaller only at the end of the file.
    /// Throws ExceptionImpl (Generic) \p openFailureText on a read error.
    uint64_t read(std::span<uint8_t> bytes);

    /// Reads \p count records of \p recordSize bytes in blocks and calls \p decode(reader, index) for each, with
    /// a reader positioned at that record. Throws ExceptionImpl (Generic) \p shortText when the file ends first.
    template <typename Decode>
    void readRecords(uint64_t count, uint64_t recordSize, const std::string& shortText, Decode decode);

private:
    std::string failureText_;
    std::FILE* file_ = nullptr;
    uint64_t size_ = 0;
};

template <typename Decode>
void InputFile::readRecords(uint64_t count, uint64_t recordSize, const std::string& shortText, Decode decode) {
    constexpr uint64_t kBlockBytes = uint64_t{1} << 20;
    const uint64_t perBlock = recordSize >= kBlockBytes ? 1 : kBlockBytes / recordSize;
    std::vector<uint8_t> block;
    for (uint64_t first = 0; first < count; first += perBlock) {
        const uint64_t records = count - first < perBlock ? count - first : perBlock;
        block.resize(records * recordSize);
        if (read(block) != block.size()) throw ExceptionImpl(shortText);
        LittleEndianReader reader(block);
        for (uint64_t i = 0; i < records; ++i) decode(reader, first + i);
    }
}

}  // namespace iqs
