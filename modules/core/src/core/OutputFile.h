// Files written for callers: the destination is checked without blocking, the content is written aside in full,
// and only a complete file replaces the destination's content.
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
/// without opening it, so nothing blocks), a file that may not be written, and a place where no file can be made.
/// The content goes to a temporary file whose name ends with the destination's name (same extension); until
/// commit() the destination is untouched, and the destructor removes a temporary file that was not committed.
/// commit() puts the content in place in one of two ways:
/// - replaced: the temporary file, made beside the destination, is renamed over it. Used for a new file and for a
///   file with one name whose owner and group the new file can keep; it keeps the old permissions.
/// - in place: the destination's own inode is rewritten (its size reserved first, the data written, then cut to
///   length), so owner, group, permissions and every hard link stay. Used for a file with more than one hard link,
///   a file whose owner or group the new file could not keep, a file in a folder where no file can be made (the
///   temporary file then goes to the system's temporary folder) and a file the rename is refused for.
/// A link is followed to the file it names, also when that file does not exist yet (it is created there); the link
/// itself stays. For writers that open a path themselves (streams, image codecs, libtiff).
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
    /// Puts the content in the destination's place; throws ExceptionImpl (Generic) "Failed to write <path>" when
    /// it cannot (the temporary file is removed).
    void commit();

    /// Whether a StagedFile for \p path would be made; the destination is left as it is.
    static bool Writable(const std::string& path);

private:
    bool writeInPlace() const;

    std::string destination_;
    std::string temporary_;
    int fd_ = -1;
    bool inPlace_ = false;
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
