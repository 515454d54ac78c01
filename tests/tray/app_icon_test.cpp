// The embedded application icon and the icon decoder.

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/tray/app_icon.hpp"

namespace kestro::tray {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One image of an icon file. The tests treat images as square, so `side` is both width and height
// in pixels; `data` is the image as stored, a PNG or a bitmap.
struct Entry {
  std::uint32_t side;
  Bytes data;
};

// Reads four bytes, lowest first. Only the top byte needs the cast: 0xff << 24 would not fit the
// int that a byte is promoted to.
std::uint32_t le32(const std::uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t{p[3]} << 24); }
void put16(Bytes& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(Bytes& b, std::uint32_t v) {
  put16(b, v & 0xffff);
  put16(b, v >> 16);
}

// The images of the embedded icon file, in file order.
std::vector<Entry> embedded_entries() {
  const auto ico = embedded_app_icon();
  std::vector<Entry> out;
  const std::size_t count = ico[4] | (ico[5] << 8);
  for (std::size_t i = 0; i < count; ++i) {
    // The directory starts after a 6-byte header and has 16 bytes per image, so image 2 is
    // described from byte 38 on. In each entry the data's length stands at +8 and its offset from
    // the start of the file at +12.
    const std::uint8_t* e = ico.data() + 6 + 16 * i;
    const auto data = ico.subspan(le32(e + 12), le32(e + 8));
    // A side is one byte, which cannot hold 256, so 0 stands for it.
    out.push_back({e[0] == 0 ? 256u : e[0], Bytes(data.begin(), data.end())});
  }
  return out;
}

Bytes make_ico(const std::vector<Entry>& entries) {
  Bytes out;
  put16(out, 0);
  put16(out, 1);
  put16(out, static_cast<std::uint32_t>(entries.size()));
  // The image data starts right after the directory: at byte 38 for two images. Each entry moves
  // the offset on by its own length, so the data must be appended in the same order as the
  // entries.
  std::uint32_t offset = static_cast<std::uint32_t>(6 + 16 * entries.size());
  for (const auto& e : entries) {
    out.push_back(static_cast<std::uint8_t>(e.side >= 256 ? 0 : e.side));
    out.push_back(static_cast<std::uint8_t>(e.side >= 256 ? 0 : e.side));
    out.push_back(0);
    out.push_back(0);
    put16(out, 1);
    put16(out, 32);
    put32(out, static_cast<std::uint32_t>(e.data.size()));
    put32(out, offset);
    offset += static_cast<std::uint32_t>(e.data.size());
  }
  for (const auto& e : entries) out.insert(out.end(), e.data.begin(), e.data.end());
  return out;
}

// Four bytes a pixel, row after row, so [3] is the alpha value. Pixel (128, 20) of a 256-wide
// image starts at byte (20 * 256 + 128) * 4 = 20992. The pointer lives no longer than the image's
// buffer.
const std::uint8_t* pixel(const shell::IconImage& image, std::uint32_t x, std::uint32_t y) {
  return &image.rgba[(std::size_t{y} * image.width + x) * 4];
}

TEST(AppIcon, EmbeddedIconHoldsSixPngSizesAndDecodesToTheLargest) {
  const auto entries = embedded_entries();
  std::vector<std::uint32_t> sides;
  for (const auto& e : entries) sides.push_back(e.side);
  // The order counts as well: the tests below pick images by index, such as 5 for 256 and 4 for
  // 64.
  EXPECT_EQ(sides, (std::vector<std::uint32_t>{32, 16, 24, 48, 64, 256}));

  const auto image = decode_icon_image(embedded_app_icon());
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image->width, 256u);
  EXPECT_EQ(image->height, 256u);
  ASSERT_EQ(image->rgba.size(), 256u * 256u * 4u);
  EXPECT_EQ(pixel(*image, 0, 0)[3], 0) << "rounded corner: transparent";
  EXPECT_EQ(pixel(*image, 128, 20)[3], 255) << "body: opaque";
}

TEST(AppIcon, PicksTheLargestImageThatDecodes) {
  auto entries = embedded_entries();
  Entry broken = entries[5];                        // 256 x 256
  broken.data.resize(broken.data.size() / 2);       // cut short
  Entry bitmap{128, Bytes(40 + 128 * 128 * 4, 0)};  // a bitmap entry: passed over
  bitmap.data[0] = 40;
  // Neither the order nor the stated size decides: 256 fails to decode, 128 is a bitmap, and of
  // 16, 64 and 32 the 64 wins from the middle of the file.
  const auto image = decode_icon_image(make_ico({entries[1], broken, entries[4], bitmap, entries[0]}));
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image->width, 64u);

  // A lone PNG file decodes too.
  const auto png = decode_icon_image(entries[2].data);
  ASSERT_TRUE(png) << png.error();
  EXPECT_EQ(png->width, 24u);
}

TEST(AppIcon, RefusesWhatHoldsNoUsableImage) {
  const auto entries = embedded_entries();
  Bytes outside = make_ico({entries[0]});
  outside[6 + 12] = 0xff;  // the image's offset points past the end
  outside[6 + 13] = 0xff;
  Bytes truncated = make_ico({entries[0], entries[1]});
  truncated.resize(6 + 16);  // the directory stops after one of two entries
  Bytes bitmap_only = make_ico({Entry{16, Bytes(40 + 16 * 16 * 4, 0)}});
  Bytes cursor = make_ico({entries[0]});
  cursor[2] = 2;  // a cursor file, not an icon

  const std::pair<const char*, Bytes> cases[] = {
      {"empty", {}},
      {"text", Bytes{'h', 'e', 'l', 'l', 'o', '!', '!'}},
      {"cursor", cursor},
      {"no image", make_ico({})},
      {"truncated directory", truncated},
      {"image outside the file", outside},
      {"bitmap only", bitmap_only},
      {"broken png", make_ico({Entry{32, Bytes(entries[0].data.begin(), entries[0].data.begin() + 40)}})},
  };
  for (const auto& [name, bytes] : cases) {
    const auto r = decode_icon_image(bytes);
    EXPECT_FALSE(r) << name;
    // EXPECT_FALSE does not leave the loop, and error() may be read only from a failed result.
    if (!r) {
      EXPECT_FALSE(r.error().empty()) << name;
    }
  }
}

}  // namespace
}  // namespace kestro::tray
