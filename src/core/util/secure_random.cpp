#include "core/util/secure_random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <stdexcept>

namespace kestro::util {

// Straight from the kernel. The crypto library's generator keeps a state per thread, freed only
// as the thread ends, and the RPC listener's threads are detached: one could still be freeing it
// after the listener's stop had returned and the process had begun to end.
void secure_random(unsigned char* out, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::getrandom(out, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("secure random source failed");
    }
    out += got;
    n -= static_cast<std::size_t>(got);
  }
}

}  // namespace kestro::util
