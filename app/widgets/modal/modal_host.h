// ModalHost: the root of the page area, which shows modal layers above the page. Each layer is
// a barrier over the whole area and a panel placed by its kind: a dialog in the centre (fading
// in 150 ms, out 75 ms), a side sheet sliding in from the right edge (300 ms in, 200 ms out)
// or a bottom sheet rising from the bottom edge (300 ms, 200 ms). A tap on the barrier of a
// dismissible layer, or Escape, dismisses the top layer. A layer that goes hands the keyboard
// back, as it starts to go, to the control that had it when the layer came (the row that opened
// it), so that the window never stays without a focus widget, where Escape would no longer
// reach the host.
// While a blurring layer is open, the page is drawn from the picture the lowest blurring layer
// took of it when it last drew itself, under the layers and blurred in that layer: something
// that moves on the page (the connect button's aura) then draws nothing until the layer draws
// again, instead of making the renderer blur the page behind once a frame.
// Main loop only.
#pragma once

#include <gtkmm/overlay.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/common/async/future.h"
#include "app/widgets/motion/animation.h"

namespace zelk::app::widgets {

enum class LayerKind { dialog, sideSheet, bottomSheet, popup };

struct LayerOptions {
  LayerKind kind = LayerKind::dialog;
  bool dismissible = true;
  double barrierOpacity = 0.38;
  bool blur = true;                // the page behind blurred (sigma 5)
  std::optional<double> maxWidth;  // side sheets: none is 360
  std::string barrierLabel = "Dismiss";
  // Popups: the trigger's box in the host; the panel's right edge meets its right edge and its
  // top stands 8 above the trigger's top, kept 16 inside the host's edges.
  Gdk::Rectangle anchor;
  // Asked before the barrier or Escape dismisses the layer; false keeps it (the guard may close
  // it itself later).
  std::function<bool()> mayDismiss;
};

class ModalLayer;

// A panel that sizes itself from the window it stands in (the common dialog).
class WindowSized {
 public:
  virtual ~WindowSized() = default;
  virtual void fitWindow(int width, int height) = 0;
};

class ModalHost : public Gtk::Overlay {
 public:
  // The host takes the page (a managed widget).
  explicit ModalHost(Gtk::Widget& page);
  ~ModalHost() override;

  static ModalHost* Of(const Gtk::Widget& widget);

  // Opens a layer with the panel (managed); `onDismissed` runs when the barrier or Escape
  // closes it.
  ModalLayer* open(Gtk::Widget& panel, LayerOptions options, std::function<void()> onDismissed);
  // Closes the layer with its leave motion (a layer already closing is left alone).
  void close(ModalLayer* layer);
  // The back action: dismisses the top layer when it is dismissible; false when there is none.
  bool dismissTop();

  size_t layerCount() const { return layers_.size(); }
  ModalLayer* top() const { return layers_.empty() ? nullptr : layers_.back(); }
  // The layer whose panel holds `widget`; none outside every layer.
  ModalLayer* layerOf(const Gtk::Widget& widget) const;
  Gtk::Widget& page() { return page_; }

 protected:
  void snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) override;

 private:
  friend class ModalLayer;
  void Remove(ModalLayer* layer);
  // The lowest layer that blurs the page; none without one.
  ModalLayer* LowestBlurring() const;
  // The page drawn as it is now, kept as the picture both copies of it are drawn from; none when
  // it draws nothing.
  GskRenderNode* TakePagePicture();
  // The keyboard out of a layer that goes, to the control that opened it or the first one of
  // what stays below.
  void HandBackKeyboard(ModalLayer* layer);

  Gtk::Widget& page_;
  std::vector<ModalLayer*> layers_;
  GskRenderNode* page_picture_ = nullptr;  // while a blurring layer is open
};

// A modal result: the host's layer whose panel the builder makes, completing with the value
// the panel closes with and none when it is dismissed.
template <class T>
ui::Future<std::optional<T>> ShowModal(
    ModalHost& host, LayerOptions options,
    const std::function<Gtk::Widget*(std::function<void(std::optional<T>)> close)>& build) {
  ui::Completer<std::optional<T>> done;
  auto layer = std::make_shared<ModalLayer*>(nullptr);
  auto close = [&host, done, layer](std::optional<T> value) {
    if (!done.Complete(std::move(value))) return;
    if (*layer) host.close(*layer);
  };
  Gtk::Widget* panel = build(close);
  *layer = host.open(*panel, options, [done] { done.Complete(std::nullopt); });
  return done.future();
}

class ModalLayer : public Gtk::Widget {
 public:
  ModalLayer(ModalHost& host, Gtk::Widget& panel, LayerOptions options, std::function<void()> onDismissed);
  ~ModalLayer() override;

  const LayerOptions& options() const { return options_; }
  Gtk::Widget& panel() { return panel_; }
  bool closing() const { return closing_; }
  double value() const { return animation_.value(); }
  // The panel's place in the layer at the last layout.
  Gdk::Rectangle panelBox() const { return panel_box_; }

 protected:
  void measure_vfunc(Gtk::Orientation, int, int& minimum, int& natural, int& minBaseline,
                     int& natBaseline) const override;
  void size_allocate_vfunc(int width, int height, int baseline) override;
  void snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) override;

 private:
  friend class ModalHost;
  void StartClosing();
  // A dismissal by the barrier or Escape, unless the layer's guard keeps it.
  void Dismiss();
  double Eased() const;

  ModalHost& host_;
  Gtk::Widget& panel_;
  LayerOptions options_;
  std::function<void()> on_dismissed_;
  Animation animation_;
  bool closing_ = false;
  Gdk::Rectangle panel_box_;
  // The focus widget when the layer opened, cleared by GLib when it is finalised.
  GtkWidget* opener_ = nullptr;
};

}  // namespace zelk::app::widgets
