/*
 * Builds the JSON text of two releases with one generator, so that they differ only in the chosen
 * hashes. The first call builds both, whichever is asked for, and later calls return references to
 * the same strings.
 */
#include "manifest_fixture.hpp"

#include <fmt/format.h>

namespace kestro::bench {

namespace {

std::string make_manifest_text(bool changed) {
  std::string out = "{";
  constexpr int kFragments = 20;
  constexpr int kFilesPerFragment = 10000;
  for (int f = 0; f < kFragments; ++f) {
    if (f) out += ',';
    out += fmt::format(R"("fragment-{}":{{"packs":{{"{:040x}":{{"hashes":["{:040x}"],"size":1048576}}}},"files":{{)", f,
                       static_cast<unsigned long long>(f) * 40503ULL, static_cast<unsigned long long>(f) * 7ULL);
    for (int i = 0; i < kFilesPerFragment; ++i) {
      if (i) out += ',';
      const int n = f * kFilesPerFragment + i;
      // File 10,020 (f = 1, i = 20) hashes to 10,020 * 2654435761, plus 1 when changed. Sizes stay
      // equal, so 20,000 files differ by hash alone.
      const unsigned long long hash =
          static_cast<unsigned long long>(n) * 2654435761ULL + (changed && n % 10 == 0 ? 1 : 0);
      out += fmt::format(R"("data/dir{}/file_{:06}.bin":{{"hash":"{:040x}","size":{},"executable":{}}})", n % 97, n,
                         hash, 1000 + n * 37, n % 500 == 0);
    }
    out += "}}";
  }
  out += "}";
  return out;
}

}  // namespace

const std::string& manifest_200k_text(bool changed) {
  static const std::string released = make_manifest_text(false);
  static const std::string next = make_manifest_text(true);
  return changed ? next : released;
}

}  // namespace kestro::bench
