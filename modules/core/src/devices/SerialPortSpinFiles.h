// Local files of the LIMA link's transfers: a download target written aside and put in place when complete, and an
// upload source opened and sized before anything is sent.
#pragma once

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>

#include "core/OutputFile.h"
#include "devices/SerialPortSpin.h"

namespace iqs {

/// \brief Download target: the data goes to a StagedFile for \p path; commit puts it in place, and destruction
/// without commit removes it, so a broken transfer never leaves a complete-looking file (and an older file at
/// \p path stays). A FIFO, a directory or a device at \p path is refused.
/// Thread safety: one command uses it.
class SerialPortSpin::DownloadTarget {
public:
    /// Throws ExceptionImpl "Failed to write to " + path when the file cannot be created.
    DownloadTarget(SerialPort& link, std::string path);
    ~DownloadTarget();
    DownloadTarget(const DownloadTarget&) = delete;
    DownloadTarget& operator=(const DownloadTarget&) = delete;

    void write(const uint8_t* data, size_t size);
    /// Closes the file and puts it in place. Throws ExceptionImpl "Failed to write to " + path when a write failed.
    void commit();
    const std::string& path() const { return path_; }

private:
    SerialPort& link_;
    std::string path_;
    std::optional<StagedFile> staged_;
    std::ofstream stream_;  // after staged_: closed before the staged file is removed
};

/// \brief Upload or verification source, opened and sized before the command goes out.
/// Thread safety: one command uses it.
class SerialPortSpin::UploadSource {
public:
    /// Throws ExceptionImpl "File not found: " + path when the file cannot be opened or is not a regular file.
    UploadSource(SerialPort& link, std::string path);

    uint64_t size() const { return size_; }
    const std::string& path() const { return path_; }
    /// Reads exactly \p size bytes. \return false when the file ended early or failed.
    bool read(uint8_t* out, size_t size);

private:
    std::string path_;
    std::ifstream stream_;
    uint64_t size_ = 0;
};

/// \brief Marks a download as running for its lifetime, so that a cancel from another thread reaches it; a cancel
/// left over from an earlier download is dropped.
class SerialPortSpin::RunningDownload {
public:
    explicit RunningDownload(SerialPortSpin& link);
    ~RunningDownload();
    RunningDownload(const RunningDownload&) = delete;
    RunningDownload& operator=(const RunningDownload&) = delete;

private:
    SerialPortSpin& link_;
};

}  // namespace iqs
