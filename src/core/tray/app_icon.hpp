#pragma once

// The application icon carried inside the executable (an ICO file of 32-bit PNG images in
// several sizes) and the decoder that turns an icon file into one RGBA image for the tray and
// the window title bar.

#include <cstdint>
#include <span>
#include <string>

#include "core/shell/app_context.hpp"
#include "core/util/expected.hpp"

namespace kestro::tray {

// The embedded ICO file's bytes.
std::span<const std::uint8_t> embedded_app_icon() noexcept;

// Decodes an ICO file whose images are stored as PNG (the largest image that decodes wins), or a
// single PNG file, into straight (not premultiplied) RGBA. Images stored as bitmaps are passed
// over. The error says why nothing decoded.
Expected<shell::IconImage, std::string> decode_icon_image(std::span<const std::uint8_t> bytes);

}  // namespace kestro::tray
