#pragma once

#include <string>

namespace kestro::bench {

// A release manifest of 200,000 files in 20 fragments of 10,000, each fragment with one pack, as
// compact JSON text. With `changed` every tenth file has another hash (the next release).
const std::string& manifest_200k_text(bool changed = false);

}  // namespace kestro::bench
