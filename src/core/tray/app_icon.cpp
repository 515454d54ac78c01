/*
 * Turns the bytes of a PNG or ICO file into one RGBA image. Bytes that start with the PNG
 * signature go straight to decode_png; others are read as an ICO directory, whose PNG entries pass
 * through the same decoder. The decoded image with the largest area wins. A bad entry does not
 * stop the search, and its error is returned only if no entry decodes.
 */
#include "core/tray/app_icon.hpp"

#include <png.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include <fmt/format.h>

namespace kestro::tray {

namespace {

constexpr std::uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
// Larger images are refused before any pixel memory is asked for.
constexpr std::uint32_t kMaxSide = 1024;

bool is_png(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= sizeof kPngSignature && std::memcmp(bytes.data(), kPngSignature, sizeof kPngSignature) == 0;
}

std::uint32_t le16(const std::uint8_t* p) { return p[0] | (p[1] << 8); }
std::uint32_t le32(const std::uint8_t* p) {
  // Each byte is widened before the shift, because a byte of 0x80 or more shifted by 24 would not
  // fit a signed int.
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

Expected<shell::IconImage, std::string> decode_png(std::span<const std::uint8_t> bytes) {
  png_image image;
  // libpng's simplified reader requires a zeroed struct with the version set before the first
  // call.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
    return unexpected(fmt::format("invalid PNG image: {}", image.message));
  }
  // Only the header has been read here. The limit caps the buffer below at 1024 x 1024 x 4 bytes,
  // or 4 MiB.
  if (image.width == 0 || image.height == 0 || image.width > kMaxSide || image.height > kMaxSide) {
    const std::string message = fmt::format("unsupported PNG size {}x{}", image.width, image.height);
    // Leaving between begin and finish means releasing libpng's read state by hand.
    png_image_free(&image);
    return unexpected(message);
  }
  // Must be set before PNG_IMAGE_SIZE, which computes the buffer size from it; libpng then
  // converts other pixel layouts to 8-bit RGBA.
  image.format = PNG_FORMAT_RGBA;
  shell::IconImage out{image.width, image.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
    const std::string message = fmt::format("invalid PNG image: {}", image.message);
    png_image_free(&image);
    return unexpected(message);
  }
  return out;
}

}  // namespace

Expected<shell::IconImage, std::string> decode_icon_image(std::span<const std::uint8_t> bytes) {
  if (is_png(bytes)) return decode_png(bytes);
  // ICONDIR: reserved 0, type 1 (icon), image count; then one 16-byte entry per image.
  if (bytes.size() < 6 || le16(bytes.data()) != 0 || le16(bytes.data() + 2) != 1) {
    return unexpected(std::string("not an icon file"));
  }
  const std::size_t count = le16(bytes.data() + 4);
  if (count == 0) return unexpected(std::string("the icon file holds no image"));
  // Three images need 6 + 48 = 54 bytes; past this check, the loop can read each entry's fields.
  if (bytes.size() < 6 + 16 * count) return unexpected(std::string("the icon file is truncated"));
  std::optional<shell::IconImage> best;
  std::string last_error = "the icon file holds no PNG image";
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* entry = bytes.data() + 6 + 16 * i;
    const std::size_t size = le32(entry + 8);
    const std::size_t offset = le32(entry + 12);
    // Testing the offset first keeps the subtraction from wrapping. In a 1000-byte file, offset
    // 900 allows size 100 but not 101.
    if (offset > bytes.size() || size > bytes.size() - offset) {
      last_error = fmt::format("image {} lies outside the icon file", i + 1);
      continue;
    }
    const auto data = bytes.subspan(offset, size);
    if (!is_png(data)) continue;
    auto image = decode_png(data);
    if (!image) {
      last_error = image.error();
      continue;
    }
    // Compares decoded sizes, not those the directory claims; on a tie the earlier image stays.
    if (!best || std::uint64_t{image->width} * image->height > std::uint64_t{best->width} * best->height) {
      best = std::move(*image);
    }
  }
  if (!best) return unexpected(last_error);
  return std::move(*best);
}

}  // namespace kestro::tray
