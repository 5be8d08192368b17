/*
 * Paints the tray image pixel by pixel and encodes it as PNG. The background comes first and alone
 * decides each pixel's alpha; the strokes are then blended over its colours in table order, so a
 * later one covers an earlier one where they cross. Coordinates count pixels from the top left
 * corner, and shapes are sampled at pixel centres, hence the added 0.5.
 */
#include "app/tray_icon.h"

#include <png.h>

#include <algorithm>
#include <cmath>

namespace kelloma {
namespace {

// Colour, with a as the opacity, then the two end points and w, the distance from the centre line
// around which the rim fades.
struct Stroke {
  uint8_t r, g, b, a;
  double x0, y0, x1, y1, w;
};

// The triangle first, then the beam entering it and the three rays leaving it.
constexpr Stroke kStrokes[] = {
    {255, 255, 255, 255, 14, 7, 22, 23, 1.35},     {255, 255, 255, 255, 22, 23, 6, 23, 1.35},
    {255, 255, 255, 255, 6, 23, 14, 7, 1.35},      {220, 235, 255, 235, 2, 16, 10, 14.5, 1.1},
    {110, 220, 255, 245, 18.5, 14, 29, 10.5, 1.1}, {160, 185, 255, 245, 19.2, 16, 29, 16, 1.1},
    {220, 145, 255, 245, 20, 18, 29, 21.5, 1.1},
};

uint8_t roundByte(double v) { return static_cast<uint8_t>(std::clamp(std::round(v), 0.0, 255.0)); }

void drawBackground(TrayIconImage& img) {
  for (int y = 0; y < kTrayIconSize; ++y) {
    for (int x = 0; x < kTrayIconSize; ++x) {
      // Signed distance to a square of half-side 15.5 with corners rounded by 5.5.
      double a = std::abs(x + 0.5 - 16) - 10;
      double b = std::abs(y + 0.5 - 16) - 10;
      double d =
          std::hypot(std::max(a, 0.0), std::max(b, 0.0)) + std::min(std::max(a, b), 0.0) - 5.5;
      // Outside the square the pixel keeps its initial zeros and stays fully transparent.
      if (d > 0.5) continue;
      uint8_t* p = img.pixel(x, y);
      // Alpha falls from 255 to 0 across one pixel around the outline; a centre exactly on it (d =
      // 0) gets 128.
      p[3] = d <= -0.5 ? 255 : roundByte((0.5 - d) * 255);
      if (d > -1.4) {
        p[0] = 72;
        p[1] = 82;
        p[2] = 112;
      } else {
        // Integer steps: row 16 adds 5 to red and green, and column 16 adds 8 to blue.
        p[0] = static_cast<uint8_t>(16 + 5 * y / 16);
        p[1] = static_cast<uint8_t>(20 + 5 * y / 16);
        p[2] = static_cast<uint8_t>(34 + x / 2);
      }
    }
  }
}

// A segment with round ends and an anti-aliased rim; it tints pixels but never changes their
// alpha, so it cannot show outside the square.
void drawStroke(TrayIconImage& img, const Stroke& s) {
  double dx = s.x1 - s.x0, dy = s.y1 - s.y0;
  double len2 = dx * dx + dy * dy;
  // A segment without length would divide by zero below.
  if (len2 < 1e-6) return;
  for (int y = 0; y < kTrayIconSize; ++y) {
    for (int x = 0; x < kTrayIconSize; ++x) {
      double px = x + 0.5, py = y + 0.5;
      // Position of the nearest point along the segment; clamping it to the ends is what makes
      // them round.
      double t = std::clamp(((px - s.x0) * dx + (py - s.y0) * dy) / len2, 0.0, 1.0);
      double dist = std::hypot(px - (s.x0 + t * dx), py - (s.y0 + t * dy));
      if (dist >= s.w + 0.8) continue;
      // Coverage is full up to w - 0.4 and fades to 0 at w + 0.8. For w = 1.35 that is 0.95 to
      // 2.15, with one half at 1.55.
      double c = dist <= s.w - 0.4 ? 1.0 : std::clamp((s.w + 0.8 - dist) / 1.2, 0.0, 1.0);
      double k = s.a / 255.0 * c;
      uint8_t* p = img.pixel(x, y);
      p[0] = roundByte(s.r * k + p[0] * (1 - k));
      p[1] = roundByte(s.g * k + p[1] * (1 - k));
      p[2] = roundByte(s.b * k + p[2] * (1 - k));
    }
  }
}

}  // namespace

TrayIconImage drawKellomaTrayIcon() {
  TrayIconImage img;
  drawBackground(img);
  for (const Stroke& s : kStrokes) drawStroke(img, s);
  return img;
}

Result<std::string> encodeTrayIconPNG(const TrayIconImage& image) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = kTrayIconSize;
  png.height = kTrayIconSize;
  png.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // The first call only measures.
  if (!png_image_write_to_memory(&png, nullptr, &size, 0, image.rgba.data(), 0, nullptr)) {
    return Error(std::string("png encode: ") + png.message);
  }
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&png, out.data(), &size, 0, image.rgba.data(), 0, nullptr)) {
    return Error(std::string("png encode: ") + png.message);
  }
  // size now holds the bytes really written, so anything beyond them is cut off.
  out.resize(size);
  return out;
}

std::string kellomaTrayIconPNG() {
  auto png = encodeTrayIconPNG(drawKellomaTrayIcon());
  return png ? *png : std::string();
}

}  // namespace kelloma
