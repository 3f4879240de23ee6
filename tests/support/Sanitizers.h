// Which sanitizer a test binary runs under, for the few tests that cannot run under one of them.
#pragma once

namespace support {

#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif
#else
inline constexpr bool kThreadSanitizer = false;
#endif

/// ThreadSanitizer without an OpenMP runtime that reports its barriers to it: OpenMP loops look racy.
#if defined(CORVANE_TSAN_OPENMP)
inline constexpr bool kThreadSanitizerWithoutOpenMp = false;
#else
inline constexpr bool kThreadSanitizerWithoutOpenMp = kThreadSanitizer;
#endif

}  // namespace support
