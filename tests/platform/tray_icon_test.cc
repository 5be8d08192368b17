#include "platform/tray_icon.h"

#include <png.h>

#include <cmath>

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

}  // namespace
}  // namespace kelloma
