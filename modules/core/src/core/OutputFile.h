// Files written for callers: the destination is checked without blocking, the content goes to a new file beside
// it, and only a complete file replaces the destination.
#pragma once

#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/LittleEndian.h"

namespace iqs {

/// \brief A destination prepared for writing. The constructor refuses, with ExceptionImpl (Generic)
/// \p openFailureText, an existing destination that is not a regular file (a FIFO, a directory, a device: looked at
/// without opening it, so nothing blocks), a file that may not be written, and a folder where no file can be made.
/// It then creates an empty temporary file in the destination's folder whose name ends with the destination's name
/// (same extension). commit() renames it over the destination; until then the destination is untouched, and the
/// destructor removes a temporary file that was not committed. A link to a regular file is followed: the file it
/// names is replaced. For writers that open a path themselves (streams, image codecs, libtiff).
/// Thread safety: none.
class StagedFile {
public:
    StagedFile(const std::string& path, const std::string& openFailureText);
    ~StagedFile();
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    /// Where to write: the temporary file.
    const std::string& path() const { return temporary_; }
    /// The file that commit() replaces.
    const std::string& destination() const { return destination_; }
    /// Descriptor of the temporary file, open for writing until commit() or destruction.
    int descriptor() const { return fd_; }
    /// Puts the temporary file in the destination's place; throws ExceptionImpl (Generic) "Failed to write <path>"
    /// when it cannot (the temporary file is removed).
    void commit();

    /// Whether a StagedFile for \p path would be made; the destination is left as it is.
    static bool Writable(const std::string& path);

private:
    std::string destination_;
    std::string temporary_;
    int fd_ = -1;
    bool committed_ = false;
};

/// \brief A file written in whole blocks through a StagedFile: close() flushes and puts the complete file in place;
/// a file that is destroyed without close() (an error path) leaves the destination as it was.
/// Thread safety: none.
class OutputFile {
public:
    /// Prepares \p path (see StagedFile); throws ExceptionImpl (Generic) \p openFailureText when it cannot.
    OutputFile(const std::string& path, const std::string& openFailureText);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    /// Appends the bytes; throws ExceptionImpl (Generic) "Failed to write <path>" when they cannot be written.
    void write(std::span<const uint8_t> bytes);
    void write(std::string_view text);
    /// Flushes, closes and replaces the destination; throws as write() when the data did not reach the file.
    void close();

    /// Encodes \p count records in blocks, calling \p encode(writer, index) for each, and writes them.
    template <typename Encode>
    void writeRecords(uint64_t count, Encode encode);

    /// \brief Opens the regular file \p path for appending (created when missing; C mode "a+"); nullptr when it is
    /// not a regular file or cannot be opened. Never blocks on a FIFO or a device. The caller closes the file.
    static std::FILE* OpenForAppend(const std::string& path);

private:
    void fail() const;

    StagedFile staged_;
    std::FILE* file_ = nullptr;
};

template <typename Encode>
void OutputFile::writeRecords(uint64_t count, Encode encode) {
    constexpr size_t kBlockBytes = size_t{1} << 20;
    std::vector<uint8_t> block;
    block.reserve(kBlockBytes + 4096);
    LittleEndianWriter writer(block);
    for (uint64_t i = 0; i < count; ++i) {
        encode(writer, i);
        if (block.size() >= kBlockBytes) {
            write(block);
            block.clear();
        }
    }
    write(block);
}

}  // namespace iqs
