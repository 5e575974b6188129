/*
 * Shows images from files and builds small icon widgets. `ImageCacheWidget` starts with its
 * placeholder, looks a URL up in the file cache and swaps in a `CommonImage` for each file
 * delivered. `CommonImage` decodes its file once, when built, and on failure can hold an error
 * widget instead, which then does the measuring and drawing; the cache widget passes its
 * placeholder for that, so a file that fails to decode looks like one that has not arrived. The
 * icon functions return managed widgets for the caller to put in a parent.
 */
#include "app/widgets/icons/icons.h"

#include <gdkmm/texture.h>
#include <gtkmm/image.h>
#include <gtkmm/picture.h>
#include <gtkmm/snapshot.h>
#include <librsvg/rsvg.h>

#include <cmath>

#include "app/common/print/print.h"
#include "app/image_cache/file_cache.h"
#include "app/widgets/context/context.h"
#include "app/widgets/theme/paint.h"

namespace zelk::app::widgets {
namespace {

RsvgHandle* Handle(void* h) { return static_cast<RsvgHandle*>(h); }

// A box that paints its fill under its children: a rounded superellipse or a circle.
class Tile : public Gtk::Box {
 public:
  // The fill is a function called at every draw, so a changed colour scheme shows at the next one.
  // No radius means a circle.
  Tile(std::function<Color()> fill, std::optional<double> radius) : fill_(std::move(fill)), radius_(radius) {}

 protected:
  void snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) override {
    const double w = get_width(), h = get_height();
    if (radius_) {
      PaintSquircle(snapshot->gobj(), {0, 0, w, h}, AppRadius::all(*radius_), fill_());
    } else {
      graphene_rect_t all = GRAPHENE_RECT_INIT(0, 0, static_cast<float>(w), static_cast<float>(h));
      cairo_t* cr = gtk_snapshot_append_cairo(snapshot->gobj(), &all);
      SetSource(cr, fill_());
      cairo_arc(cr, w / 2, h / 2, std::min(w, h) / 2, 0, 2 * M_PI);
      cairo_fill(cr);
      cairo_destroy(cr);
    }
    Gtk::Box::snapshot_vfunc(snapshot);
  }

 private:
  std::function<Color()> fill_;
  std::optional<double> radius_;
};

}  // namespace

// Only the exact lower-case ending counts. The length test keeps the subtraction from wrapping on
// a shorter string.
bool IsSvg(const std::string& url) { return url.size() >= 4 && url.compare(url.size() - 4, 4, ".svg") == 0; }

CommonImage::CommonImage(const std::string& file, bool svg, std::function<Gtk::Widget*()> errorWidget)
    : Glib::ObjectBase("ZelkCommonImage") {
  if (svg) {
    GError* error = nullptr;
    RsvgHandle* handle = rsvg_handle_new_from_file(file.c_str(), &error);
    if (handle) svg_handle_ = handle;
    if (error) g_error_free(error);
  } else {
    try {
      texture_ = Gdk::Texture::create_from_file(Gio::File::create_for_path(file));
    } catch (const Glib::Error&) {
      texture_.reset();
    }
  }
  // The function may itself return null; the image then measures 0 and draws nothing.
  if (!decoded() && errorWidget) {
    error_ = errorWidget();
    if (error_) error_->set_parent(*this);
  }
  UnparentChildrenOnDestroy(*this);
}

CommonImage::~CommonImage() {
  if (svg_handle_) g_object_unref(Handle(svg_handle_));
  UnparentAll(*this);
}

void CommonImage::measure_vfunc(Gtk::Orientation o, int forSize, int& minimum, int& natural, int& minBaseline,
                                int& natBaseline) const {
  minBaseline = natBaseline = -1;
  // A decoded image keeps a minimum of 0, so a parent may shrink it below its pixel size.
  minimum = natural = 0;
  if (error_) {
    error_->measure(o, forSize, minimum, natural, minBaseline, natBaseline);
    return;
  }
  double w = 0, h = 0;
  if (texture_) {
    w = texture_->get_width();
    h = texture_->get_height();
  } else if (svg_handle_ && !rsvg_handle_get_intrinsic_size_in_pixels(Handle(svg_handle_), &w, &h)) {
    // librsvg returns false when the document's size cannot be turned into pixels, as with
    // percentages; 24 stands in.
    w = h = 24;
  }
  natural = static_cast<int>(std::ceil(o == Gtk::Orientation::HORIZONTAL ? w : h));
}

void CommonImage::size_allocate_vfunc(int width, int height, int baseline) {
  if (error_) error_->size_allocate(Gtk::Allocation(0, 0, width, height), baseline);
}

void CommonImage::snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) {
  const double w = get_width(), h = get_height();
  if (error_) {
    snapshot_child(*error_, snapshot);
  } else if (texture_) {
    graphene_rect_t r = GRAPHENE_RECT_INIT(0, 0, static_cast<float>(w), static_cast<float>(h));
    // The texture is stretched over the whole allocation, so its proportions hold only if the
    // parent keeps them.
    gtk_snapshot_append_texture(snapshot->gobj(), texture_->gobj(), &r);
  } else if (svg_handle_) {
    graphene_rect_t r = GRAPHENE_RECT_INIT(0, 0, static_cast<float>(w), static_cast<float>(h));
    cairo_t* cr = gtk_snapshot_append_cairo(snapshot->gobj(), &r);
    RsvgRectangle viewport{0, 0, w, h};
    rsvg_handle_render_document(Handle(svg_handle_), cr, &viewport, nullptr);
    cairo_destroy(cr);
  }
}

ImageCacheWidget::ImageCacheWidget(ui::ImageFileCache& cache, std::function<Gtk::Widget*()> placeholder,
                                   std::function<void(const std::string&)> record)
    : cache_(cache), placeholder_(std::move(placeholder)), record_(std::move(record)) {
  Show(std::nullopt);
}

void ImageCacheWidget::setUrl(const std::string& url) {
  url_ = url;
  // The old picture goes at once, even when the same URL is set again.
  Show(std::nullopt);
  lookup_.Cancel();
  looking_ = false;
  if (url.empty()) return;
  // Set before `Listen`, so that a lookup ending within that call still leaves this false.
  looking_ = true;
  // The cache may call this after the widget is gone (the lookup's cancel does not reach it):
  // it holds its own copy of what it calls.
  auto first = [record = record_, url] {
    ui::commonPrint().log("The icon has been recorded: " + url);
    if (record) record(url);
  };
  lookup_ = cache_.getFileStreamV2(url, first)
                .Listen([this](const ui::CachedImageFile& f) { Show(f.path); }, {}, [this] { looking_ = false; });
}

// Replaces the child outright. The format is told from `url_`, not from the cached file's path, so
// `url_` must be set first.
void ImageCacheWidget::Show(const std::optional<std::string>& file) {
  file_ = file;
  while (Gtk::Widget* c = get_first_child()) remove(*c);
  Gtk::Widget* shown = nullptr;
  if (file)
    shown = Gtk::make_managed<CommonImage>(*file, IsSvg(url_), placeholder_);
  else if (placeholder_)
    shown = placeholder_();
  if (!shown) return;
  shown->set_hexpand(true);
  shown->set_vexpand(true);
  append(*shown);
}

Gtk::Widget* AppIcon(const std::string& imageFile) {
  auto* tile = Gtk::make_managed<Tile>([] { return Scheme().surfaceContainerHighest; }, 16.0);
  auto* picture = Gtk::make_managed<Gtk::Picture>();
  picture->set_filename(imageFile);
  picture->set_size_request(34, 34);
  picture->set_can_shrink(true);
  // The margins bring the 34 pixels to 50 each way: 8 + 34 + 8 across and 7 + 34 + 9 down.
  picture->set_margin_start(8);
  picture->set_margin_end(8);
  picture->set_margin_top(7);  // 1 higher than centred
  picture->set_margin_bottom(9);
  tile->append(*picture);
  tile->set_halign(Gtk::Align::START);
  tile->set_valign(Gtk::Align::START);
  return tile;
}

Gtk::Widget* SelectIcon() {
  // No radius, so a circle; a check of 16 pixels with 4 on each side makes it 24 across.
  auto* circle = Gtk::make_managed<Tile>([] { return Scheme().inversePrimary; }, std::nullopt);
  auto* check = Gtk::make_managed<Gtk::Image>();
  check->set_from_icon_name("object-select-symbolic");
  check->set_pixel_size(16);
  check->set_margin(4);
  circle->append(*check);
  circle->set_halign(Gtk::Align::START);
  circle->set_valign(Gtk::Align::START);
  return circle;
}

Gtk::Widget* PackageIcon(const std::string& name, int size) {
  auto* square = Gtk::make_managed<Gtk::Box>();
  // The box only holds its space; aligning it to the start keeps a roomy parent from stretching it
  // past `size`.
  square->set_size_request(size, size);
  square->set_halign(Gtk::Align::START);
  square->set_valign(Gtk::Align::START);
  SetAccessibleName(*square, name);
  return square;
}

}  // namespace zelk::app::widgets
