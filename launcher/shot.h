// A window's picture in a launcher test: its pixels as the X server has them, kept under the
// build's shots/ folder (one folder per case) in xwd's format for a person to look at. Include
// it after the project's other headers: Xlib defines macros (Bool, Status) that they use as names.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "launcher/window_picture.h"

namespace launcher_testing {

struct Pixel {
  int r = 0, g = 0, b = 0;
};
inline double Luma(Pixel p) { return 0.2126 * p.r + 0.7152 * p.g + 0.0722 * p.b; }

// A window's picture as xwd takes it (four bytes a pixel), kept under shots/ in xwd's format.
class Shot {
 public:
  static std::optional<Shot> Take(const std::string& windowId, const std::string& name) {
    // One folder per case: the cases run side by side and name their pictures alike.
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string dir = std::string(ZELK_SHOT_DIR) + (test ? "/" + std::string(test->name()) : "");
    std::filesystem::create_directories(dir);
    const Window window = static_cast<Window>(std::strtoul(windowId.c_str(), nullptr, 0));
    std::optional<WindowPixels> p = TakeWindowPicture(window, dir + "/" + name + ".xwd");
    // Four bytes a pixel: 24 bits of colour for a window without alpha, 32 with it.
    if (!p || p->bits_per_pixel != 32 || p->bytes_per_line < p->width * 4) return std::nullopt;
    Shot s;
    s.width_ = p->width;
    s.height_ = p->height;
    s.stride_ = p->bytes_per_line;
    s.pixels_ = std::move(p->data);
    return s;
  }
  int width() const { return width_; }
  int height() const { return height_; }
  // A row's pixels: blue, green, red and a fourth byte (alpha or nothing) each.
  const uint8_t* Row(int y) const { return pixels_.get() + static_cast<size_t>(y) * stride_; }
  Pixel at(int x, int y) const {
    const uint8_t* p = Row(y) + x * 4;
    return {p[2], p[1], p[0]};
  }
  // The middle of the pixels near the colour right of `fromX`, when there are many (a disk).
  std::optional<std::pair<int, int>> CentreOf(Pixel colour, int fromX) const {
    long sx = 0, sy = 0, n = 0;
    for (int y = 0; y < height_; y += 2)
      for (int x = fromX; x < width_; x += 2) {
        Pixel p = at(x, y);
        if (std::abs(p.r - colour.r) + std::abs(p.g - colour.g) + std::abs(p.b - colour.b) < 30) sx += x, sy += y, ++n;
      }
    if (n < 600) return std::nullopt;
    return std::pair<int, int>(static_cast<int>(sx / n), static_cast<int>(sy / n));
  }
  // Whether a block of w x h pixels near the colour lies in the picture.
  bool HasBlock(Pixel colour, int w, int h) const {
    auto near = [&](Pixel p) {
      return std::abs(p.r - colour.r) + std::abs(p.g - colour.g) + std::abs(p.b - colour.b) < 40;
    };
    for (int y = 0; y + h <= height_; y += 4)
      for (int x = 0; x + w <= width_; x += 4) {
        if (!near(at(x, y))) continue;
        bool all = true;
        for (int dy = 0; dy < h && all; dy += 3)
          for (int dx = 0; dx < w && all; dx += 3) all = near(at(x + dx, y + dy));
        if (all) return true;
      }
    return false;
  }

 private:
  int width_ = 0, height_ = 0, stride_ = 0;
  std::shared_ptr<const uint8_t> pixels_;  // shared by the copies: a picture is never changed
};

}  // namespace launcher_testing
