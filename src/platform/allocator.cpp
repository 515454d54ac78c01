/*
 * Limits glibc malloc to two arenas unless MALLOC_ARENA_MAX is already set, even empty.
 */
#include "platform/allocator.hpp"

#include <malloc.h>

#include <cstdlib>

namespace kestro::platform {

void keep_few_allocator_arenas() noexcept {
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr) return;
  mallopt(M_ARENA_MAX, 2);
}

}  // namespace kestro::platform
