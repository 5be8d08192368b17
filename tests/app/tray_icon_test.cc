#include "app/tray_icon.h"

#include <png.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

namespace kelloma {
namespace {

struct Pixel {
  int r, g, b, a;
};

Pixel at(const TrayIconImage& img, int x, int y) {
  const uint8_t* p = img.pixel(x, y);
  return {p[0], p[1], p[2], p[3]};
}

TEST(TrayIcon, RoundedSquareShape) {
  TrayIconImage img = drawKellomaTrayIcon();
  // Outside the rounded corners nothing shows, strokes included.
  for (auto [x, y] : {std::pair{0, 0}, {1, 1}, {31, 0}, {0, 31}, {31, 31}, {30, 30}}) {
    EXPECT_EQ(at(img, x, y).a, 0) << x << "," << y;
  }
  EXPECT_EQ(at(img, 16, 16).a, 255);
  // Half a pixel out from the top edge: the anti-aliased rim in the edge colour.
  Pixel rim = at(img, 16, 0);
  EXPECT_EQ(rim.a, 128);
  EXPECT_EQ(rim.r, 72);
  EXPECT_EQ(rim.g, 82);
  EXPECT_EQ(rim.b, 112);
  // Away from the edge and the strokes: the gradient, darker at the top left.
  Pixel inner = at(img, 5, 28);
  EXPECT_EQ(inner.r, 16 + 5 * 28 / 16);
  EXPECT_EQ(inner.g, 20 + 5 * 28 / 16);
  EXPECT_EQ(inner.b, 34 + 5 / 2);
  EXPECT_EQ(inner.a, 255);
}

TEST(TrayIcon, StrokeColoursWhereTheyAreDrawn) {
  TrayIconImage img = drawKellomaTrayIcon();
  struct Case {
    int x, y;
    Pixel colour;
    const char* what;
  };
  // Pixels whose centre lies on a stroke's core; the translucent strokes let a little of the
  // dark background through.
  const Case cases[] = {
      {14, 22, {255, 255, 255, 255}, "triangle base"},
      {11, 11, {255, 255, 255, 255}, "triangle left side"},
      {16, 12, {255, 255, 255, 255}, "triangle right side"},
      {4, 15, {220, 235, 255, 235}, "pale beam"},
      {25, 11, {110, 220, 255, 245}, "cyan ray"},
      {25, 15, {160, 185, 255, 245}, "blue ray"},
      {25, 20, {220, 145, 255, 245}, "violet ray"},
  };
  for (const auto& c : cases) {
    Pixel p = at(img, c.x, c.y);
    // An opaque stroke covers its core exactly; a translucent one lets at most its
    // transparency's share of the background (0 to 255) through.
    double k = c.colour.a / 255.0;
    for (auto [got, want] : {std::pair{p.r, c.colour.r}, {p.g, c.colour.g}, {p.b, c.colour.b}}) {
      EXPECT_GE(got, std::floor(want * k)) << c.what;
      EXPECT_LE(got, std::ceil(want * k + 255 * (1 - k))) << c.what;
    }
    EXPECT_EQ(p.a, 255) << c.what;
  }
}

TEST(TrayIcon, PngDecodesToTheSamePixels) {
  TrayIconImage img = drawKellomaTrayIcon();
  std::string png = kellomaTrayIconPNG();
  ASSERT_GT(png.size(), 8u);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));

  png_image decoded{};
  decoded.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&decoded, png.data(), png.size()));
  EXPECT_EQ(decoded.width, 32u);
  EXPECT_EQ(decoded.height, 32u);
  decoded.format = PNG_FORMAT_RGBA;
  TrayIconImage back;
  ASSERT_TRUE(png_image_finish_read(&decoded, nullptr, back.rgba.data(), 0, nullptr));
  EXPECT_EQ(back.rgba, img.rgba);
}

// The program's own icon (what Explorer, the Start menu and Settings show for the .exe) is the
// drawn logo, kept as an icon file beside the installer script for the Windows build's resource
// compiler: one 32 x 32 image stored as PNG. When the drawing changes, the test writes the new
// file to copy over the old one.
TEST(TrayIcon, ProgramIconFileHoldsTheDrawnLogo) {
  const std::string path =
      std::string(KELLOMA_FAKES_DIR) + "/../../packaging/windows/kelloma-server.ico";
  std::string png = kellomaTrayIconPNG();
  std::string fresh("\0\0\1\0\1\0", 6);  // ICONDIR: an icon file holding one image
  const uint32_t size = static_cast<uint32_t>(png.size()), offset = 6 + 16;
  fresh += std::string("\x20\x20\0\0\1\0\x20\0", 8);  // 32 x 32, one plane, 32 bits
  for (uint32_t v : {size, offset}) {
    for (int i = 0; i < 4; ++i) fresh.push_back(static_cast<char>(v >> (8 * i) & 0xFF));
  }
  fresh += png;

  auto differs = [&] {
    std::string newer = ::testing::TempDir() + "kelloma-server.ico";
    std::ofstream(newer, std::ios::binary) << fresh;
    return "the drawn logo changed: copy " + newer + " to " + path;
  };
  std::ifstream in(path, std::ios::binary);
  std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GE(kept.size(), 22u) << differs();
  ASSERT_EQ(kept.substr(0, 14), fresh.substr(0, 14)) << differs();
  std::string keptPNG = kept.substr(22);
  png_image decoded{};
  decoded.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&decoded, keptPNG.data(), keptPNG.size()))
      << differs();
  decoded.format = PNG_FORMAT_RGBA;
  TrayIconImage back;
  ASSERT_TRUE(png_image_finish_read(&decoded, nullptr, back.rgba.data(), 0, nullptr));
  EXPECT_EQ(back.rgba, drawKellomaTrayIcon().rgba) << differs();
}

}  // namespace
}  // namespace kelloma
