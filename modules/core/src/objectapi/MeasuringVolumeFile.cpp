// Reader of the optional measuring-volume file "volume.xml".
#include "objectapi/MeasuringVolumeFile.h"

#include <cstdio>
#include <locale>
#include <memory>
#include <sstream>
#include <vector>

#include <pugixml.hpp>

namespace iqs::objectapi {

double LeadingDecimal(const char* text) {
    std::istringstream in(text);
    in.imbue(std::locale::classic());
    double value = 0.0;
    in >> value;
    return in.fail() ? 0.0 : value;
}

void ApplyMeasuringVolumeFile(const std::string& path, MeasuringRange& range) {
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) return;
    std::vector<char> bytes;
    char chunk[4096];
    std::size_t count = 0;
    while ((count = std::fread(chunk, 1, sizeof chunk, file.get())) > 0) bytes.insert(bytes.end(), chunk, chunk + count);
    if (std::ferror(file.get())) return;
    pugi::xml_document document;
    if (!document.load_buffer(bytes.data(), bytes.size())) return;
    const pugi::xml_node cube = document.child("cube");
    double* const fields[] = {&range.minX, &range.maxX, &range.minY, &range.maxY, &range.minZ, &range.maxZ};
    const char* const names[] = {"min_x", "max_x", "min_y", "max_y", "min_z", "max_z"};
    for (int i = 0; i < 6; ++i) *fields[i] = LeadingDecimal(cube.child(names[i]).child_value());
}

}  // namespace iqs::objectapi
