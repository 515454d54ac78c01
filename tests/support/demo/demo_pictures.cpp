/*
 * Draws the pictures pixel by pixel in floating point and turns them into PNG bytes through
 * libpng's simplified API. Each draw function fills a vector row by row and hands it to
 * encode_png, which does the rounding to bytes. The logo's shapes are given as distances in
 * pixels, so that their edges come out smooth.
 */
#include "support/demo/demo_pictures.hpp"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

namespace kestro::test {

namespace {

// Colour channels run from 0 to 255, but alpha from 0 to 1; encode_png scales alpha when it makes
// bytes.
struct Rgba {
  double r, g, b, a;
};

Rgba colour(std::uint32_t rgb, double alpha = 1.0) {
  return {static_cast<double>((rgb >> 16) & 0xff), static_cast<double>((rgb >> 8) & 0xff),
          static_cast<double>(rgb & 0xff), alpha};
}

Rgba mix(const Rgba& a, const Rgba& b, double t) {
  return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t, a.a + (b.a - a.a) * t};
}

std::string encode_png(const std::vector<Rgba>& pixels, int width, int height) {
  std::vector<png_byte> raw(pixels.size() * 4);
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    const Rgba& p = pixels[i];
    const double channels[] = {p.r, p.g, p.b, p.a * 255.0};
    for (int c = 0; c < 4; ++c) raw[i * 4 + c] = static_cast<png_byte>(std::clamp(std::lround(channels[c]), 0L, 255L));
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With no buffer this call only works out the size; the second one writes the bytes, and the
  // string is then cut to what was written.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, raw.data(), 0, nullptr)) {
    throw std::runtime_error(std::string("cannot encode a picture: ") + image.message);
  }
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, raw.data(), 0, nullptr)) {
    throw std::runtime_error(std::string("cannot encode a picture: ") + image.message);
  }
  out.resize(size);
  return out;
}

// 1 inside, 0 outside, a pixel's width of soft edge between.
double coverage(double distance_outside) { return std::clamp(0.5 - distance_outside, 0.0, 1.0); }

}  // namespace

std::string draw_logo_png(std::uint32_t rgb, int size) {
  const Rgba fill = colour(rgb);
  const Rgba light = mix(fill, colour(0xffffff), 0.45);
  std::vector<Rgba> pixels(static_cast<std::size_t>(size) * size, Rgba{0, 0, 0, 0});
  const double c = (size - 1) / 2.0;
  // For a size of 256 the ring lies between about 97 and 120 pixels from the centre and the
  // diamond's tips at about 61, so the two do not overlap.
  const double outer = size * 0.47, inner = size * 0.38, diamond = size * 0.24;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      const double dx = x - c, dy = y - c;
      const double r = std::hypot(dx, dy);
      const double ring = std::min(coverage(r - outer), coverage(inner - r));
      // |dx| + |dy| is constant along a diamond's side; dividing by the square root of 2 makes the
      // difference a distance to that side in pixels, as coverage expects.
      const double gem = coverage((std::abs(dx) + std::abs(dy) - diamond) / std::sqrt(2.0));
      Rgba p{0, 0, 0, 0};
      if (ring > 0) p = Rgba{fill.r, fill.g, fill.b, ring};
      if (gem > 0) p = mix(p, Rgba{light.r, light.g, light.b, 1.0}, gem);
      pixels[static_cast<std::size_t>(y) * size + x] = p;
    }
  }
  return encode_png(pixels, size, size);
}

std::string draw_background_png(std::uint32_t rgb, int width, int height) {
  const Rgba accent = colour(rgb);
  const Rgba dark = colour(0x0a0a0a);
  std::vector<Rgba> pixels(static_cast<std::size_t>(width) * height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Brightest in the top right corner, dark towards the bottom left, where text sits.
      const double fx = static_cast<double>(x) / width, fy = static_cast<double>(y) / height;
      const double glow = std::clamp(1.0 - std::hypot(1.0 - fx, fy * 1.3), 0.0, 1.0);
      const double bands = 0.5 + 0.5 * std::sin((x + y) * 0.02);
      // At most 0.55 + 0.15 = 0.7, so even the brightest corner keeps some of the dark tone.
      const double t = glow * (0.55 + 0.15 * bands);
      pixels[static_cast<std::size_t>(y) * width + x] = mix(dark, accent, t);
    }
  }
  return encode_png(pixels, width, height);
}

}  // namespace kestro::test
