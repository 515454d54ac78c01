#pragma once

// The demo games' pictures, drawn when the demo network starts so that no image file is kept in
// the repository: PNG bytes of a logo (a ring and a diamond in the game's colour) and of a
// background (the colour fading into the page's dark tone, with soft diagonal bands).

#include <cstdint>
#include <string>

namespace kestro::test {

std::string draw_logo_png(std::uint32_t rgb, int size);
std::string draw_background_png(std::uint32_t rgb, int width, int height);

}  // namespace kestro::test
