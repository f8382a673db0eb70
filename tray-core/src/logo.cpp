#include "kuvo/tray/logo.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <map>
#include <mutex>

namespace kuvo::tray {

namespace {

// The logo is drawn in a square of 36 x 36 units, x to the right and y downward.
constexpr double design_size = 36.0;
constexpr std::uint32_t samples_per_side = 4;

struct Point {
  double x = 0;
  double y = 0;
};

struct Segment {
  Point from;
  Point to;
};

Point bezier(const std::array<Point, 4>& p, double t) {
  const double u = 1.0 - t;
  const double a = u * u * u;
  const double b = 3.0 * t * u * u;
  const double c = 3.0 * t * t * u;
  const double d = t * t * t;
  return {a * p[0].x + b * p[1].x + c * p[2].x + d * p[3].x,
          a * p[0].y + b * p[1].y + c * p[2].y + d * p[3].y};
}

// The stroke: two uprights and a bar, then two curves as 12 straight pieces each.
std::vector<Segment> stroke_segments() {
  std::vector<Segment> segments = {
      {{9, 25}, {9, 12}},
      {{27, 25}, {27, 12}},
      {{9, 21}, {27, 21}},
  };
  const std::array<std::array<Point, 4>, 2> curves = {{
      {{{12, 21}, {13, 16}, {16, 13}, {18, 13}}},
      {{{18, 13}, {20, 13}, {23, 16}, {24, 21}}},
  }};
  for (const auto& curve : curves) {
    Point previous = curve[0];
    for (int k = 1; k <= 12; ++k) {
      const Point next = bezier(curve, static_cast<double>(k) / 12.0);
      segments.push_back({previous, next});
      previous = next;
    }
  }
  return segments;
}

double distance_to(const Segment& segment, Point p) {
  const double dx = segment.to.x - segment.from.x;
  const double dy = segment.to.y - segment.from.y;
  const double length_squared = dx * dx + dy * dy;
  double t = 0.0;
  if (length_squared > 0.0) {
    t = std::clamp(((p.x - segment.from.x) * dx + (p.y - segment.from.y) * dy) / length_squared,
                   0.0, 1.0);
  }
  return std::hypot(p.x - (segment.from.x + t * dx), p.y - (segment.from.y + t * dy));
}

// Inside the rounded square: 15 units straight, corners of radius 9.
bool inside(Point p) {
  const double ex = std::max(std::abs(p.x - 18.0) - 7.5, 0.0);
  const double ey = std::max(std::abs(p.y - 18.0) - 7.5, 0.0);
  return std::sqrt(ex * ex + ey * ey) <= 9.0;
}

using Colour = std::array<std::uint32_t, 3>;
constexpr Colour dot_colour = {148, 170, 144};
constexpr Colour stroke_colour = {23, 28, 24};
constexpr Colour background_colour = {237, 241, 235};

constexpr double stroke_half_width = 1.125;

// A point farther than half the stroke's width beside a segment's bounding box is farther
// than that from the segment itself: most points need no distance, which is the costly
// part of the drawing.
bool beside(const Segment& segment, Point p) {
  return p.x < std::min(segment.from.x, segment.to.x) - stroke_half_width ||
         p.x > std::max(segment.from.x, segment.to.x) + stroke_half_width ||
         p.y < std::min(segment.from.y, segment.to.y) - stroke_half_width ||
         p.y > std::max(segment.from.y, segment.to.y) + stroke_half_width;
}

Colour colour_at(Point p, const std::vector<Segment>& segments) {
  if (std::hypot(p.x - 18.0, p.y - 11.0) <= 2.25) return dot_colour;
  for (const Segment& segment : segments) {
    if (!beside(segment, p) && distance_to(segment, p) <= stroke_half_width) return stroke_colour;
  }
  return background_colour;
}

std::vector<std::uint8_t> render_logo(std::uint32_t size) {
  const std::vector<Segment> segments = stroke_segments();
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(size) * size * 4, 0);
  const double step = design_size / (samples_per_side * static_cast<double>(size));
  std::size_t at = 0;
  for (std::uint32_t row = 0; row < size; ++row) {
    for (std::uint32_t column = 0; column < size; ++column) {
      Colour sum = {0, 0, 0};
      std::uint32_t count = 0;
      for (std::uint32_t m = 0; m < samples_per_side; ++m) {
        for (std::uint32_t g = 0; g < samples_per_side; ++g) {
          const Point p{step * (samples_per_side * column + g + 0.5),
                        step * (samples_per_side * row + m + 0.5)};
          if (!inside(p)) continue;
          const Colour colour = colour_at(p, segments);
          for (std::size_t channel = 0; channel < 3; ++channel) sum[channel] += colour[channel];
          ++count;
        }
      }
      for (std::size_t channel = 0; channel < 3; ++channel) {
        pixels[at + channel] = static_cast<std::uint8_t>(count == 0 ? 0 : sum[channel] / count);
      }
      pixels[at + 3] = static_cast<std::uint8_t>(255 * count / (samples_per_side * samples_per_side));
      at += 4;
    }
  }
  return pixels;
}

}  // namespace

std::vector<std::uint8_t> draw_logo(std::uint32_t size) {
  // The window's 64 pixels were drawn on the main thread at every opening of the window,
  // the same pixels each time: each size is drawn once and kept. The program asks for two
  // sizes only.
  static std::mutex mutex;
  static std::map<std::uint32_t, std::vector<std::uint8_t>> drawn;
  const std::lock_guard lock(mutex);
  auto found = drawn.find(size);
  if (found == drawn.end()) found = drawn.emplace(size, render_logo(size)).first;
  return found->second;
}

}  // namespace kuvo::tray
