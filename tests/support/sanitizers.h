// Which sanitizer the tests were built with, for the few tests that cannot
// run under one (g++ says so with __SANITIZE_*__, clang with __has_feature).
#pragma once

#if defined(__has_feature)
#define QRN_TEST_HAS_FEATURE(x) __has_feature(x)
#else
#define QRN_TEST_HAS_FEATURE(x) 0
#endif

namespace testsupport {

#if defined(__SANITIZE_THREAD__) || QRN_TEST_HAS_FEATURE(thread_sanitizer)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif
// An allocator of a sanitizer's own (which aborts where malloc would fail).
#if defined(__SANITIZE_ADDRESS__) || QRN_TEST_HAS_FEATURE(address_sanitizer)
inline constexpr bool kSanitizedAllocator = true;
#else
inline constexpr bool kSanitizedAllocator = kThreadSanitizer;
#endif

// Any sanitizer: a test that only needs more time under one (the test
// command builds the tests that use kSanitizedAllocator with g++ as well).
inline constexpr bool kSanitized = kSanitizedAllocator;

}  // namespace testsupport
