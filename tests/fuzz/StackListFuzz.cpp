// Fuzz target: a stack list as "SetLoadHDRFromStackList" reads it on an offline connection, naming the two stack
// files the scratch folder holds. Lists naming paths outside the scratch folder are skipped.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <opencv2/core.hpp>

#include "FuzzSupport.h"
#include "core/FrameCVImpl.h"
#include "core/ImageStackImpl.h"
#include "corvane/CorvaneApi.h"

namespace {

void* connection = nullptr;

void writeStack(const std::string& path, uint16_t base) {
    iqs::ImageStackImpl stack;
    stack.SetFramesRequired(2);
    for (uint16_t k = 0; k < 2; ++k)
        stack.Push(std::make_shared<iqs::FrameCVImpl>(cv::Mat(2, 3, CV_16U, cv::Scalar(base + k))));
    stack.Save(path);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    corvane_fuzz::EnterScratchFolder();
    writeStack("a.stack", 100);
    writeStack("b.stack", 900);
    connection = Corvane_Connect("OfflineMode", "", 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string list(reinterpret_cast<const char*>(data), size);
    if (connection == nullptr || list.find('/') != std::string::npos) return 0;
    if (!corvane_fuzz::WriteInput("list.txt", data, size)) return 0;
    Corvane_WriteData(connection, "SetLoadHDRFromStackList=list.txt");
    return 0;
}
