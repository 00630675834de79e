#include "lib/window_icon.h"

#include <array>

namespace tolvaren::lib {

namespace {

// Geometry in eighths of a pixel, so every test below is integer arithmetic
// that the compiler can evaluate; each pixel is sampled 4 x 4 times for soft
// edges.
constexpr int kUnit = 8;
constexpr int kCentre = 16 * kUnit;
constexpr int kInnerRadius = 15 * kUnit / 2;  // 7.5 px
constexpr int kOuterRadius = 12 * kUnit;      // 12 px

struct Rgb {
  std::uint8_t r, g, b;
};
constexpr Rgb kGreen{76, 175, 80};
constexpr Rgb kOrange{255, 152, 0};

struct Point {
  int x, y;
};

constexpr long long cross(Point a, Point b, Point p) {
  return static_cast<long long>(b.x - a.x) * (p.y - a.y) - static_cast<long long>(b.y - a.y) * (p.x - a.x);
}

constexpr bool inside_triangle(Point a, Point b, Point c, Point p) {
  const auto d1 = cross(a, b, p), d2 = cross(b, c, p), d3 = cross(c, a, p);
  const bool has_negative = d1 < 0 || d2 < 0 || d3 < 0;
  const bool has_positive = d1 > 0 || d2 > 0 || d3 > 0;
  return !(has_negative && has_positive);
}

constexpr Point offset(int dx_pixels, int dy_pixels) {
  return {kCentre + dx_pixels * kUnit, kCentre + dy_pixels * kUnit};
}

constexpr bool on_ring(Point p) {
  const long long dx = p.x - kCentre, dy = p.y - kCentre;
  const long long d2 = dx * dx + dy * dy;
  return d2 >= static_cast<long long>(kInnerRadius) * kInnerRadius &&
         d2 <= static_cast<long long>(kOuterRadius) * kOuterRadius;
}

// The green arrow runs clockwise over the top and points down at the right;
// the orange one mirrors it under the bottom and points up at the left. Each
// arc stops short of the other's head, which leaves the gaps that make two
// arrows of one ring.
constexpr bool green_at(Point p) {
  const int dx = p.x - kCentre, dy = p.y - kCentre;
  const bool body = on_ring(p) && (dx >= 0 ? dy < -1 * kUnit : dy < -6 * kUnit);
  return body || inside_triangle(offset(4, -1), offset(15, -1), offset(10, 6), p);
}

constexpr bool orange_at(Point p) {
  const int dx = p.x - kCentre, dy = p.y - kCentre;
  const bool body = on_ring(p) && (dx <= 0 ? dy > 1 * kUnit : dy > 6 * kUnit);
  return body || inside_triangle(offset(-4, 1), offset(-15, 1), offset(-10, -6), p);
}

constexpr std::array<std::uint8_t, kWindowIconBytes> draw_icon() {
  std::array<std::uint8_t, kWindowIconBytes> pixels{};
  constexpr int kSamples = 4;
  for (int y = 0; y < kWindowIconSize; ++y) {
    for (int x = 0; x < kWindowIconSize; ++x) {
      int green = 0, orange = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          const Point p{x * kUnit + sx * 2 + 1, y * kUnit + sy * 2 + 1};
          if (green_at(p)) {
            ++green;
          } else if (orange_at(p)) {
            ++orange;
          }
        }
      }
      const int covered = green + orange;
      if (covered == 0) continue;
      const Rgb colour = green >= orange ? kGreen : kOrange;
      const auto at = static_cast<std::size_t>((y * kWindowIconSize + x) * 4);
      pixels[at] = colour.r;
      pixels[at + 1] = colour.g;
      pixels[at + 2] = colour.b;
      pixels[at + 3] = static_cast<std::uint8_t>(covered * 255 / (kSamples * kSamples));
    }
  }
  return pixels;
}

constexpr std::array<std::uint8_t, kWindowIconBytes> kWindowIcon = draw_icon();

}  // namespace

std::span<const std::uint8_t, kWindowIconBytes> default_window_icon_rgba() { return kWindowIcon; }

}  // namespace tolvaren::lib
