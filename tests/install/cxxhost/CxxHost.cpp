// Host program of the install test: uses only the installed public headers and libCorvane.so.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "corvane/IException.h"
#include "corvane/SerialPort.h"
#ifdef CORVANE_HOST_KERNEL
#include "corvane/IImageStack.h"
#include "corvane/IKernel.h"
#include "corvane/IPointCloudProcessor.h"
#include "corvane/ISettings.h"
#endif

namespace {

// Prints the reason and returns 1, so main can end with return fail(...).
int fail(const char* what) {
    std::fprintf(stderr, "CxxHost: %s\n", what);
    return 1;
}

}  // namespace

int main() {
    // A library call that returns data, and an SDK exception caught through its public interface.
    const std::vector<uint8_t> bytes = iqs::GetCommandBytes(iqs::SerialPort::Spinnaker, iqs::SerialPort::GetTemperature);
    if (bytes.empty()) return fail("no bytes for GetTemperature");
    try {
        // The result is discarded; only the exception counts, and returning normally fails the
        // host.
        iqs::GetCommandBytes(iqs::SerialPort::Dummy, iqs::SerialPort::GetTemperature);
        return fail("no exception for the Dummy vendor");
    } catch (const iqs::IException& e) {
        // The exception must be of type Generic and carry a non-empty description.
        if (e.type() != iqs::ErrorType::Generic || std::strlen(e.description()) == 0) return fail("wrong exception");
    }
    std::printf("CxxHost: board command GetTemperature is %zu bytes\n", bytes.size());

#ifdef CORVANE_HOST_KERNEL
    {
        // The block scope releases settings and processor before iqs::Terminate runs below.
        iqs::IKernel& kernel = iqs::Kernel();
        const std::shared_ptr<iqs::ISettings> settings = kernel.CreateSensorSettings();
        const std::shared_ptr<iqs::IPointCloudProcessor> processor = kernel.CreatePointCloudProcessor();
        if (!settings || !processor) return fail("the factory returned no settings or no processor");
        // A fresh settings object holds "1" for Processing:ResizeFactor.
        if (settings->Get("Processing:ResizeFactor") != "1") return fail("unexpected default Processing:ResizeFactor");
        processor->SetConfidenceComputation(true);
        // An empty stack is refused with an SDK exception, not a crash.
        try {
            processor->Process(kernel.CreateImageStack(), settings);
            return fail("an empty stack was processed");
        } catch (const iqs::IException& e) {
            if (e.type() != iqs::ErrorType::Generic) return fail("wrong exception for an empty stack");
        }
        std::printf("CxxHost: settings and point-cloud processor created through iqs::Kernel()\n");
    }
    // Runs after the block, once the shared objects are released.
    iqs::Terminate();
#else
    std::printf("CxxHost: the installed library has no iqs::Kernel() yet\n");
#endif
    return 0;
}
