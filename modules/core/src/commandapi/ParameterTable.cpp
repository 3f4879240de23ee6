// The adjustable parameters of a connection: settings key, WriteData id and first ReadData id, as one data table.
#include "commandapi/ParameterTable.h"

#include <array>

namespace iqs::commandapi {
namespace {

constexpr std::array<ParameterRow, 42> kParameters{{
    {0, "settings:ledpower", 17, 153, true, true, true},
    {1, "settings:exposuretime", 18, 160, true, true, false},
    {2, "settings:gain", 19, 167, true, true, false},
    {3, "settings:stackfilter:filters:filter4", 21, 174, true, true, true},
    {4, "settings:stackfilter:filters:confidencefilter", 22, 188, true, true, true},
    {5, "settings:stackfilter:filters:confidencefilter:threshold", 23, 195, true, true, false},
    {6, "settings:l2enabled", 74, 181, true, true, true},
    {7, "settings:bwLimitEnabled", 75, 216, true, true, true},
    {8, "settings:bwLimit", 76, 223, true, true, true},
    {9, "settings:BoundingBox", 73, 202, true, true, true},
    {10, "settings:MaskImage", 71, 209, true, true, true},
    {12, "settings:MultiExposureEnabled", 77, 442, true, false, true},
    {18, "settings:MultiExposureNumber", 78, 455, true, false, true},
    {24, "settings:stackfilter:filters:filter1", 24, 230, true, true, true},
    {25, "settings:stackfilter:filters:filter1:filterproperty1", 25, 237, true, true, true},
    {26, "settings:stackfilter:filters:filter2", 26, 244, true, true, true},
    {27, "settings:stackfilter:filters:filter2:filterproperty1", 27, 251, true, true, true},
    {28, "settings:stackfilter:filters:filter3", 28, 258, true, true, true},
    {29, "settings:stackfilter:filters:filter3:filterproperty1", 29, 265, true, true, false},
    {30, "settings:pointcloudfilter:filters:filter1", 30, 272, true, true, true},
    {31, "settings:pointcloudfilter:filters:filter1:filterproperty1", 31, 279, true, true, true},
    {32, "settings:pointcloudfilter:filters:filter1:filterproperty2", 32, 286, true, true, false},
    {33, "settings:pointcloudfilter:filters:filter1:filterproperty3", 33, 293, true, true, true},
    {34, "settings:pointcloudfilter:filters:filter2", 34, 300, true, true, true},
    {35, "settings:pointcloudfilter:filters:filter2:filterproperty1", 35, 307, true, true, true},
    {36, "settings:pointcloudfilter:filters:filter3", 36, 314, true, true, true},
    {37, "settings:pointcloudfilter:filters:filter3:filterproperty1", 37, 321, true, true, true},
    {38, "settings:pointcloudfilter:filters:filter3:filterproperty2", 38, 328, true, true, true},
    {39, "settings:pointcloudfilter:filters:filter3:filterproperty3", 39, 335, true, true, true},
    {40, "settings:pointcloudfilter:filters:filter4", 40, 342, true, true, true},
    {41, "settings:pointcloudfilter:filters:filter4:filterproperty1", 41, 349, true, true, true},
    {42, "settings:pointcloudfilter:filters:filter4:filterproperty2", 42, 356, true, true, false},
    {43, "settings:pointcloudfilter:filters:filter4:filterproperty3", 43, 363, true, true, true},
    {44, "settings:pointcloudfilter:filters:filter4:filterproperty4", 44, 370, true, true, false},
    {45, "settings:triggersoftware", 46, 377, false, false, false},
    {46, "settings:acquisitionstart", 47, 384, false, false, false},
    {47, "settings:cameramode", 49, 391, false, false, false},
    {48, "settings:stackacquisitionmode", 50, 398, false, false, true},
    {49, "settings:roi:roi1:offsetx", 51, 405, true, true, true},
    {50, "settings:roi:roi1:offsety", 52, 412, true, true, true},
    {51, "settings:roi:roi1:width", 53, 419, true, true, true},
    {52, "settings:roi:roi1:height", 54, 426, true, true, true},
}};

}  // namespace

std::span<const ParameterRow> ParameterTable() { return kParameters; }

bool IntegerParameter(int index) {
    for (const ParameterRow& row : kParameters)
        if (row.index == index) return row.integer;
    return false;
}

}  // namespace iqs::commandapi
