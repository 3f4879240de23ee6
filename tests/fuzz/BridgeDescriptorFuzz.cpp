// Fuzz target: what the bridge reads from the sensor: the XML descriptor ("GetXmlDescriptor") parsed into its values,
// and a query answer read as a leading integer and a leading number.
#include <cstddef>
#include <cstdint>
#include <string>

#include "SensorDescriptor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    pellwick::SensorDescriptor values;
    std::string failure;
    if (pellwick::parseDescriptorValues(text, values, failure))
        for (int part = 0; part <= 2; ++part) (void)pellwick::PartSize(values, part);
    (void)pellwick::leadingInteger(text);
    (void)pellwick::leadingNumber(text);
    return 0;
}
