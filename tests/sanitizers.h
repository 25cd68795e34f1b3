// Which sanitizer a test is built with: VELK_TEST_ASAN (address) and
// VELK_TEST_TSAN (thread), for the tests whose cost or reservations the
// sanitizers change.
#ifndef TESTS_SANITIZERS_H
#define TESTS_SANITIZERS_H

#if defined(__SANITIZE_ADDRESS__)
#  define VELK_TEST_ASAN 1
#elif defined(__has_feature)
#  if __has_feature(address_sanitizer)
#    define VELK_TEST_ASAN 1
#  endif
#endif
#if defined(__SANITIZE_THREAD__)
#  define VELK_TEST_TSAN 1
#elif defined(__has_feature)
#  if __has_feature(thread_sanitizer)
#    define VELK_TEST_TSAN 1
#  endif
#endif

#endif
