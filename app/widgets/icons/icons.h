// CommonImage draws an image file: as SVG when asked (through librsvg, at the widget's size),
// else as a bitmap; a file that cannot be decoded shows the error widget instead.
// ImageCacheWidget shows the image at a URL: the placeholder until the image file cache
// delivers the kept copy or the download, and the placeholder again for a file that cannot be
// decoded. A URL seen for the first time is recorded (the icon index keeps the URLs only).
// A new URL starts over at the placeholder and drops the lookup of the old one.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/widget.h>

#include <functional>
#include <optional>
#include <string>

#include "app/common/async/stream.h"

namespace zelk::ui {
class ImageFileCache;
}

namespace zelk::app::widgets {

// An address ending in ".svg" (lower case only) names an SVG image.
bool IsSvg(const std::string& url);

class CommonImage : public Gtk::Widget {
 public:
  // errorWidget is built when the file cannot be decoded (managed); none leaves it empty.
  CommonImage(const std::string& file, bool svg, std::function<Gtk::Widget*()> errorWidget);
  ~CommonImage() override;
  bool decoded() const { return texture_ || svg_handle_; }
  bool drawnAsSvg() const { return svg_handle_ != nullptr; }

 protected:
  void measure_vfunc(Gtk::Orientation, int, int&, int&, int&, int&) const override;
  void size_allocate_vfunc(int, int, int) override;
  void snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) override;

 private:
  Glib::RefPtr<Gdk::Texture> texture_;
  void* svg_handle_ = nullptr;  // RsvgHandle
  Gtk::Widget* error_ = nullptr;
};

class ImageCacheWidget : public Gtk::Box {
 public:
  // placeholder builds the widget shown without an image (managed); record is told the URL of
  // each first download.
  ImageCacheWidget(ui::ImageFileCache& cache, std::function<Gtk::Widget*()> placeholder,
                   std::function<void(const std::string& url)> record);
  void setUrl(const std::string& url);
  // The file shown now, none while the placeholder shows.
  const std::optional<std::string>& file() const { return file_; }
  bool looking() const { return looking_; }

 private:
  void Show(const std::optional<std::string>& file);

  ui::ImageFileCache& cache_;
  std::function<Gtk::Widget*()> placeholder_;
  std::function<void(const std::string&)> record_;
  std::string url_;
  std::optional<std::string> file_;
  ui::Subscription lookup_;
  bool looking_ = false;
};

// The application's icon on a tile: the highest surface container colour in a rounded
// superellipse of radius 16, 8 around the image, which is drawn 34 × 34 and 1 higher.
Gtk::Widget* AppIcon(const std::string& imageFile);

// The small check mark of a selected tile: a circle of the inverse primary colour holding a
// check of 16 with 4 around it.
Gtk::Widget* SelectIcon();

// The icon of an application by its process name in the connection list: this desktop offers
// no source of such icons, so it is the empty square of the size every caller gives it.
Gtk::Widget* PackageIcon(const std::string& name, int size = 44);

// A tappable widget as the desktop needs it: the child itself.
inline Gtk::Widget& TvActivateButton(Gtk::Widget& child, const std::function<void()>& = {}) { return child; }

}  // namespace zelk::app::widgets
