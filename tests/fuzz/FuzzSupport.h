// Shared pieces of the fuzz targets: a scratch folder to work in and the input written to a file.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <unistd.h>

namespace corvane_fuzz {

/// \brief Moves the process into a new temporary folder, removed at exit: targets that write files never write
/// beside the build or the corpus. Call once, from LLVMFuzzerInitialize.
inline void EnterScratchFolder() {
    static std::string folder;
    if (!folder.empty()) return;
    std::string pattern = (std::filesystem::temp_directory_path() / "corvane-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr || ::chdir(pattern.c_str()) != 0) std::abort();
    folder = pattern;
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    });
}

/// \brief Removes everything the last input made in the scratch folder, except the entries named in \p keep.
inline void ClearScratchFolder(std::initializer_list<std::string_view> keep = {}) {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(".", ignored)) {
        const std::string name = entry.path().filename().string();
        if (std::find(keep.begin(), keep.end(), name) == keep.end()) std::filesystem::remove_all(entry.path(), ignored);
    }
}

/// \brief Writes \p size bytes at \p data to \p path (replacing it). \return false when it cannot.
inline bool WriteInput(const std::string& path, const uint8_t* data, size_t size) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    const bool written = size == 0 || std::fwrite(data, 1, size, file) == size;
    return std::fclose(file) == 0 && written;
}

/// \brief Values taken in turn from the bytes of an input; an exhausted reader answers zeros and empty texts.
class ByteReader {
public:
    ByteReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return at_ >= size_; }
    uint8_t byte() { return empty() ? 0 : data_[at_++]; }
    /// A value below \p count (0 when count is 0).
    size_t below(size_t count) { return count == 0 ? 0 : (size_t{byte()} << 8 | byte()) % count; }
    int64_t integer() {
        uint64_t value = 0;
        for (int i = 0; i < 8; ++i) value = value << 8 | byte();
        return static_cast<int64_t>(value);
    }
    float number() {
        uint32_t bits = 0;
        for (int i = 0; i < 4; ++i) bits = bits << 8 | byte();
        float value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }
    /// A text of up to \p longest bytes: its length first, then its bytes.
    std::string text(size_t longest) {
        const size_t length = below(longest + 1);
        std::string out;
        while (out.size() < length && !empty()) out.push_back(static_cast<char>(byte()));
        return out;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

/// \brief The pieces of \p input between the occurrences of \p separator (empty pieces included).
inline std::vector<std::string_view> SplitInput(std::string_view input, std::string_view separator) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    while (true) {
        const size_t at = input.find(separator, start);
        if (at == std::string_view::npos) break;
        pieces.push_back(input.substr(start, at - start));
        start = at + separator.size();
    }
    pieces.push_back(input.substr(start));
    return pieces;
}

}  // namespace corvane_fuzz
