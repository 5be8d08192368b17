// The tray icon's image: a 32 x 32 rounded dark square with a white triangle splitting a pale
// beam into three coloured rays, drawn by code so the program ships no image file.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "util/result.h"

namespace kelloma {

inline constexpr int kTrayIconSize = 32;

// Straight (not premultiplied) red, green, blue and alpha bytes, row by row from the top.
struct TrayIconImage {
  std::array<uint8_t, kTrayIconSize * kTrayIconSize * 4> rgba{};

  // Pointer to the four bytes of column x, row y.
  const uint8_t* pixel(int x, int y) const { return &rgba[(y * kTrayIconSize + x) * 4]; }
  uint8_t* pixel(int x, int y) { return &rgba[(y * kTrayIconSize + x) * 4]; }
};

// Draws the icon: the rounded square with its edge band and gradient, then the seven strokes.
TrayIconImage drawKellomaTrayIcon();

// The image as PNG bytes (8-bit RGBA, default compression).
Result<std::string> encodeTrayIconPNG(const TrayIconImage& image);

// The drawn icon as PNG bytes, what the platform tray is given as its icon; empty when the image
// could not be encoded.
std::string kellomaTrayIconPNG();

}  // namespace kelloma
