// WindowHeaderActions: the caption buttons at the right end of the caption bar, left to right:
// pin, minimise, maximise-or-restore, close. Glyphs and tooltips follow every change of the
// caption state; the close button turns the error colour under the pointer.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>

#include "app/common/async/async.h"
#include "app/widgets/caption/caption_icon.h"
#include "app/widgets/caption/window_caption_controller.h"

namespace zelk::app {

class WindowHeaderActions {
 public:
  static constexpr int kButtonWidth = 46;
  static constexpr int kButtonHeight = 32;

  // close runs on the close button and is not awaited.
  WindowHeaderActions(WindowCaptionController& controller, WindowManager& manager, std::function<void()> close);
  ~WindowHeaderActions();
  WindowHeaderActions(const WindowHeaderActions&) = delete;
  WindowHeaderActions& operator=(const WindowHeaderActions&) = delete;

  GtkWidget* widget() const { return box_; }
  GtkWidget* pinButton() const { return pin_; }
  GtkWidget* minimizeButton() const { return minimize_; }
  GtkWidget* maximizeButton() const { return maximize_; }
  GtkWidget* closeButton() const { return close_; }
  CaptionGlyph maximizeGlyph() const { return maximize_icon_.glyph(); }
  bool pinFilled() const { return pin_icon_.filled(); }
  // The tooltips again from the catalogue, after it loaded another language.
  void refreshTexts() { Rebuild(controller_.value()); }

 private:
  void Rebuild(const WindowCaptionState& state);
  static void OnPin(GtkButton*, gpointer self);
  static void OnMinimize(GtkButton*, gpointer self);
  static void OnMaximize(GtkButton*, gpointer self);
  static void OnClose(GtkButton*, gpointer self);

  WindowCaptionController& controller_;
  WindowManager& manager_;
  std::function<void()> close_action_;
  PinIcon pin_icon_;
  CaptionIcon minimize_icon_{CaptionGlyph::minimize};
  CaptionIcon maximize_icon_{CaptionGlyph::maximize};
  CaptionIcon close_icon_{CaptionGlyph::close};
  GtkWidget* box_ = nullptr;
  GtkWidget* pin_ = nullptr;
  GtkWidget* minimize_ = nullptr;
  GtkWidget* maximize_ = nullptr;
  GtkWidget* close_ = nullptr;
  ui::TaskScope scope_;  // last: its tasks go first
};

}  // namespace zelk::app
