// A window's picture read from the X server by the test itself, kept as xwd(1) keeps it. The
// launcher's cases look at the window many times a second while they wait for a page to settle;
// a shell and an xwd process per look, and the file read back and copied, cost about as much CPU
// as the launcher's own drawing did in those waits.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <X11/XWDFile.h>
#include <X11/Xlib.h>

namespace launcher_testing {

// The pixels of one picture (ZPixmap, as the server sends them), shared by its copies.
struct WindowPixels {
  int width = 0, height = 0, bytes_per_line = 0, bits_per_pixel = 0;
  std::shared_ptr<const uint8_t> data;
};

namespace window_picture_detail {

inline void PutBigEndian(std::string& out, uint32_t v) {
  const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
  out.append(b, 4);
}

// The colours xwd writes beside a picture of the window's visual.
inline std::vector<XColor> VisualColours(Display* display, const XWindowAttributes& a) {
  std::vector<XColor> colours;
  if (!a.colormap || !a.visual) return colours;
  const int n = a.visual->map_entries;
  colours.resize(static_cast<size_t>(n));
  if (a.visual->c_class == DirectColor || a.visual->c_class == TrueColor) {
    auto lowBit = [](unsigned long mask) { return mask & (~mask + 1); };
    const unsigned long redStep = lowBit(a.visual->red_mask), greenStep = lowBit(a.visual->green_mask),
                        blueStep = lowBit(a.visual->blue_mask);
    unsigned long red = 0, green = 0, blue = 0;
    for (auto& c : colours) {
      c.pixel = red | green | blue;
      if ((red += redStep) > a.visual->red_mask) red = 0;
      if ((green += greenStep) > a.visual->green_mask) green = 0;
      if ((blue += blueStep) > a.visual->blue_mask) blue = 0;
    }
  } else {
    for (int i = 0; i < n; ++i) colours[static_cast<size_t>(i)].pixel = static_cast<unsigned long>(i);
  }
  XQueryColors(display, a.colormap, colours.data(), n);
  return colours;
}

// xwd's file of the picture: its header (big-endian), the window's name, the colours, the pixels.
inline bool WriteXwd(const std::string& path, Display* display, const XWindowAttributes& a, const XImage& image,
                     int x, int y, const std::string& name) {
  const std::vector<XColor> colours = VisualColours(display, a);
  std::string head;
  const uint32_t fields[] = {
      static_cast<uint32_t>(sz_XWDheader + name.size() + 1),
      XWD_FILE_VERSION,
      ZPixmap,
      static_cast<uint32_t>(image.depth),
      static_cast<uint32_t>(image.width),
      static_cast<uint32_t>(image.height),
      static_cast<uint32_t>(image.xoffset),
      static_cast<uint32_t>(image.byte_order),
      static_cast<uint32_t>(image.bitmap_unit),
      static_cast<uint32_t>(image.bitmap_bit_order),
      static_cast<uint32_t>(image.bitmap_pad),
      static_cast<uint32_t>(image.bits_per_pixel),
      static_cast<uint32_t>(image.bytes_per_line),
      static_cast<uint32_t>(a.visual->c_class),
      static_cast<uint32_t>(a.visual->red_mask),
      static_cast<uint32_t>(a.visual->green_mask),
      static_cast<uint32_t>(a.visual->blue_mask),
      static_cast<uint32_t>(a.visual->bits_per_rgb),
      static_cast<uint32_t>(a.visual->map_entries),
      static_cast<uint32_t>(colours.size()),
      static_cast<uint32_t>(a.width),
      static_cast<uint32_t>(a.height),
      static_cast<uint32_t>(x),
      static_cast<uint32_t>(y),
      static_cast<uint32_t>(a.border_width),
  };
  static_assert(sizeof fields == sz_XWDheader);
  for (uint32_t f : fields) PutBigEndian(head, f);
  head.append(name.c_str(), name.size() + 1);
  for (const XColor& c : colours) {
    PutBigEndian(head, static_cast<uint32_t>(c.pixel));
    const char rgb[8] = {static_cast<char>(c.red >> 8),   static_cast<char>(c.red),
                         static_cast<char>(c.green >> 8), static_cast<char>(c.green),
                         static_cast<char>(c.blue >> 8),  static_cast<char>(c.blue),
                         static_cast<char>(c.flags),      0};
    head.append(rgb, 8);
  }
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "wb"), &std::fclose);
  if (!f) return false;
  const size_t bytes = static_cast<size_t>(image.bytes_per_line) * static_cast<size_t>(image.height);
  return std::fwrite(head.data(), 1, head.size(), f.get()) == head.size() &&
         std::fwrite(image.data, 1, bytes, f.get()) == bytes;
}

}  // namespace window_picture_detail

// The window's picture as xwd -id takes it (its border included, clipped to the screen), also
// written to `path` in xwd's format; nothing when the window or the display is gone.
inline std::optional<WindowPixels> TakeWindowPicture(Window window, const std::string& path) {
  // One connection of the test's own, opened at the first picture (the display is the
  // session's), taken by one picture at a time.
  static std::mutex mu;
  static Display* display = XOpenDisplay(nullptr);
  std::lock_guard lock(mu);
  if (!display) return std::nullopt;
  // A window that went away is an X error, which Xlib's default handler makes an exit.
  static const auto quiet = [](Display*, XErrorEvent*) { return 0; };
  XErrorHandler previous = XSetErrorHandler(quiet);
  struct Restore {
    XErrorHandler h;
    ~Restore() { XSetErrorHandler(h); }
  } restore{previous};
  XWindowAttributes a{};
  if (!XGetWindowAttributes(display, window, &a) || !a.visual) return std::nullopt;
  const int screen = XScreenNumberOfScreen(a.screen);
  int absX = 0, absY = 0;
  Window child = 0;
  if (!XTranslateCoordinates(display, window, RootWindow(display, screen), 0, 0, &absX, &absY, &child))
    return std::nullopt;
  const int bw = a.border_width;
  int x = absX - bw, y = absY - bw, width = a.width + 2 * bw, height = a.height + 2 * bw;
  if (x < 0) width += x, x = 0;
  if (y < 0) height += y, y = 0;
  width = std::min(width, DisplayWidth(display, screen) - x);
  height = std::min(height, DisplayHeight(display, screen) - y);
  if (width <= 0 || height <= 0) return std::nullopt;
  XImage* image = XGetImage(display, window, x - absX, y - absY, static_cast<unsigned>(width),
                            static_cast<unsigned>(height), AllPlanes, ZPixmap);
  if (!image) return std::nullopt;
  // XDestroyImage of Xutil.h, whose Region would clash with the tests' own name.
  std::shared_ptr<XImage> owned(image, [](XImage* i) { i->f.destroy_image(i); });
  char* fetched = nullptr;
  std::string name = "xwdump";
  if (XFetchName(display, window, &fetched) && fetched) {
    if (fetched[0]) name = fetched;
    XFree(fetched);
  }
  if (!window_picture_detail::WriteXwd(path, display, a, *image, x, y, name)) return std::nullopt;
  WindowPixels p;
  p.width = image->width;
  p.height = image->height;
  p.bytes_per_line = image->bytes_per_line;
  p.bits_per_pixel = image->bits_per_pixel;
  p.data = std::shared_ptr<const uint8_t>(owned, reinterpret_cast<const uint8_t*>(image->data));
  return p;
}

}  // namespace launcher_testing
