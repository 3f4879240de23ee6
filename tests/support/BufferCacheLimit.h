// The buffer cache's limit for one scope (the cache is off under AddressSanitizer unless a limit is set).
#pragma once

#include <cstddef>

#include "core/HugePageMatAllocator.h"

namespace corvane_test {

class CacheLimit {
public:
    explicit CacheLimit(size_t bytes) : former_(iqs::HugePageMatAllocator::SetCacheLimit(bytes)) {}
    ~CacheLimit() { iqs::HugePageMatAllocator::SetCacheLimit(former_); }
    CacheLimit(const CacheLimit&) = delete;
    CacheLimit& operator=(const CacheLimit&) = delete;

private:
    size_t former_;
};

}  // namespace corvane_test
