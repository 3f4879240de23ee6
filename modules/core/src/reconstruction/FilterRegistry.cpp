// The point-cloud filters by name: their operations bound to a processor, and their parameter names.
#include "reconstruction/FilterRegistry.h"

#include "reconstruction/DepthMapFilters.h"
#include "reconstruction/Msal2Filter.h"
#include "reconstruction/MsalFilter.h"
#include "reconstruction/SorFilter.h"

namespace iqs::filters {

namespace {

// A filter that reads the processor, bound to \p context (a copy holding references to the processor's members).
struct BoundFilter {
    FilterFunction filter;
    FilterContext context;
    void operator()(PointCloudImpl& cloud, const FilterParameterMap& parameters) const {
        filter(context, cloud, parameters);
    }
};

template <FilterFunction Filter>
FilterOperation Bind(const FilterContext& context) {
    return BoundFilter{Filter, context};
}

}  // namespace

bool BindsFilter(const FilterOperation& operation, FilterFunction filter) {
    const BoundFilter* bound = operation.target<BoundFilter>();
    return bound != nullptr && bound->filter == filter;
}

std::map<std::string, FilterOperation> MakeFilterRegistry(const FilterContext& context) {
    return {
        {"Median", Bind<MedianFilter3d>(context)},
        {"PMedian", Bind<PseudoMedian>(context)},
        {"FOutliers", Bind<FOutliers>(context)},
        {"Mean", Bind<MeanFilter>(context)},
        {"SOR", FilterOperation(&SOR2)},
        {"MSAL", Bind<MSAL>(context)},
        {"MSAL2", Bind<MSALSquaredShape>(context)},
    };
}

std::map<std::string, std::vector<std::string>> MakeFilterParameterNames() {
    return {
        {"Median", {"KernelSize"}},
        {"PMedian", {"KernelSize"}},
        {"FOutliers", {"KernelSize", "Threshold", "Substitute"}},
        {"Mean", {"KernelSize"}},
        {"SOR", {"KernelSize", "sigma", "smooth", "threshold"}},
        {"MSAL", {"it", "rf", "nb"}},
        {"MSAL2", {"it", "rf", "masksize"}},
    };
}

}  // namespace iqs::filters
