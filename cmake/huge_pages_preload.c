/* Loaded into the compiler and the linker (LD_PRELOAD) while the tree builds: every private
 * anonymous mapping they make is marked for transparent huge pages. A compiler touches hundreds
 * of megabytes of fresh memory per unit (the precompiled header alone is mapped whole), and on
 * virtual machines each 4 KiB page fault costs tens of microseconds: with 2 MiB pages the faults
 * nearly vanish and the TLB misses with them. Kernels that already use huge pages everywhere, or
 * never, ignore the advice. Only mappings made through the C library's mmap are seen. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stddef.h>
#include <sys/mman.h>
#include <sys/types.h>

typedef void *(*mmap_function)(void *, size_t, int, int, int, off_t);

void *mmap(void *address, size_t length, int protection, int flags, int fd, off_t offset) {
  /* The linker maps from several threads: the pointer is read and set atomically. */
  static mmap_function resolved;
  mmap_function next_mmap = __atomic_load_n(&resolved, __ATOMIC_ACQUIRE);
  if (next_mmap == NULL) {
    next_mmap = (mmap_function)dlsym(RTLD_NEXT, "mmap");
    __atomic_store_n(&resolved, next_mmap, __ATOMIC_RELEASE);
  }
  void *mapped = next_mmap(address, length, protection, flags, fd, offset);
  if (mapped != MAP_FAILED && (flags & MAP_ANONYMOUS) && (flags & MAP_PRIVATE))
    madvise(mapped, length, MADV_HUGEPAGE);
  return mapped;
}

void *mmap64(void *address, size_t length, int protection, int flags, int fd, off_t offset)
    __attribute__((alias("mmap")));
