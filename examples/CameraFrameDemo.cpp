// Wraps a packed 12-bit camera picture in both camera frame types, writes the images and prints their range.
#include <cmath>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "core/FrameFlyCapImpl.h"
#include "core/FrameSpinnImpl.h"

namespace {

// A 12-bit test picture: a ring pattern over a horizontal ramp, packed two pixels in three bytes.
std::vector<unsigned char> makePackedPicture(unsigned width, unsigned height) {
    std::vector<uint16_t> values(size_t{width} * height);
    for (unsigned r = 0; r < height; ++r)
        for (unsigned c = 0; c < width; ++c) {
            const double dx = c - width / 2.0, dy = r - height / 2.0;
            const double ring = 0.5 + 0.5 * std::cos(std::sqrt(dx * dx + dy * dy) / 8.0);
            values[size_t{r} * width + c] = static_cast<uint16_t>(std::lround(200 + 3600 * ring * c / width));
        }
    std::vector<unsigned char> packed;
    packed.reserve(values.size() * 3 / 2);
    for (size_t i = 0; i + 1 < values.size(); i += 2) {
        packed.push_back(static_cast<unsigned char>(values[i] >> 4));
        packed.push_back(static_cast<unsigned char>(((values[i] & 0xF) << 4) | (values[i + 1] & 0xF)));
        packed.push_back(static_cast<unsigned char>(values[i + 1] >> 4));
    }
    return packed;
}

// Saves \p frame, naming the file in the error when it cannot (the camera layers' own errors do not).
void save(const iqs::IFrame& frame, const std::filesystem::path& path) {
    try {
        frame.Save(path.string());
    } catch (const std::exception& e) {
        throw std::runtime_error("cannot write " + path.string() + ": " + e.what());
    }
}

void report(const char* name, const iqs::IFrame& frame, const std::filesystem::path& folder) {
    uint16_t low = 0, high = 0;
    frame.GetDynamicRange(low, high);
    save(frame, folder / (std::string(name) + ".png"));
    save(*frame.Get8Bit(), folder / (std::string(name) + "_8bit.png"));
    std::cout << name << ": " << frame.GetWidth() << " x " << frame.GetHeight() << ", " << frame.GetBitsPerPixel()
              << " bits, " << frame.GetDataSize() << " bytes, dynamic range " << low << " .. " << high << "\n";
}

}  // namespace

int main(int argc, char** argv) {
    const std::filesystem::path folder = argc > 1 ? argv[1] : ".";
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error)) {
        const bool missing = !std::filesystem::exists(std::filesystem::symlink_status(folder, error));
        std::cerr << "error: the output folder " << folder.string()
                  << (missing ? " does not exist" : " is not a folder") << "\n";
        return 1;
    }
    constexpr unsigned kWidth = 640, kHeight = 480;
    const std::vector<unsigned char> packed = makePackedPicture(kWidth, kHeight);
    try {
        char* buffer = new char[packed.size()];  // the FlyCapture2 frame takes ownership
        std::memcpy(buffer, packed.data(), packed.size());
        const iqs::FrameFlyCapImpl flyCap(kWidth, kHeight, FlyCapture2::PixelFormat::Raw12, buffer);
        const iqs::FrameSpinnImpl spinnaker(
            Spinnaker::Image::Create(kWidth, kHeight, 0, 0, Spinnaker::PixelFormat::Mono12Packed, packed.data()));
        report("flycapture2_raw12", flyCap, folder);
        report("spinnaker_mono12packed", spinnaker, folder);
        std::cout << "images written to " << std::filesystem::absolute(folder).string() << "\n";
    } catch (const std::exception& e) {
        std::cerr << "error: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
