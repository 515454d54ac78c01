#pragma once

// The bytes this process has allocated and not freed yet, for a test that checks that something
// repeated many times keeps nothing of each time: compare the figure after a few warm-up rounds
// with the figure after many more, against a bound far below what the rounds would keep.
//
//   const auto before = test::heap_in_use();  ... 40 rounds ...
//   EXPECT_LT(test::heap_in_use() - before, 10 * kRoundBytes);

#include <malloc.h>

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define KESTRO_HEAP_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KESTRO_HEAP_SANITIZED 1
#endif
#endif

#ifdef KESTRO_HEAP_SANITIZED
// The sanitizer's runtime answers it (GCC ships the runtime without this header).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace kestro::test {

inline std::size_t heap_in_use() {
#ifdef KESTRO_HEAP_SANITIZED
  // The sanitizer's allocator serves every allocation: the C library's arenas hold none of them.
  return __sanitizer_get_current_allocated_bytes();
#else
  // Every arena of the C library's allocator, and the blocks it mapped on their own.
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

// How much more is in use now than at `before`; nothing when less is.
inline std::size_t heap_grown_since(std::size_t before) {
  const std::size_t now = heap_in_use();
  return now > before ? now - before : 0;
}

}  // namespace kestro::test
