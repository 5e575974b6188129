/*
 * Builds a row of flat buttons and joins them to the window: a click starts a task on the
 * controller or the manager, or calls the close callback, and the controller's listener brings a
 * changed state back through Rebuild. The click handlers do not touch glyphs or tooltips
 * themselves, so a refused request leaves the buttons as they were.
 */
#include "app/widgets/caption/window_header_actions.h"

#include "app/l10n/l10n.h"
#include "app/window/log_failure.h"

namespace zelk::app {
namespace {

constexpr const char* kFailure = "Window operation failed: ";

// Returns a floating reference, which the box takes over when the button is appended.
GtkWidget* CaptionButton(GtkWidget* icon, const char* cssClass) {
  GtkWidget* button = gtk_button_new();
  gtk_button_set_child(GTK_BUTTON(button), icon);
  gtk_widget_set_size_request(button, WindowHeaderActions::kButtonWidth, WindowHeaderActions::kButtonHeight);
  // A click leaves the keyboard focus where it was, for example in a text field.
  gtk_widget_set_focus_on_click(button, FALSE);
  gtk_widget_add_css_class(button, "caption-button");
  if (cssClass) gtk_widget_add_css_class(button, cssClass);
  return button;
}

}  // namespace

WindowHeaderActions::WindowHeaderActions(WindowCaptionController& controller, WindowManager& manager,
                                         std::function<void()> close)
    : controller_(controller), manager_(manager), close_action_(std::move(close)) {
  box_ = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  g_object_ref_sink(box_);
  pin_ = CaptionButton(pin_icon_.widget(), "caption-pin");
  minimize_ = CaptionButton(minimize_icon_.widget(), nullptr);
  maximize_ = CaptionButton(maximize_icon_.widget(), nullptr);
  close_ = CaptionButton(close_icon_.widget(), "caption-close");
  g_signal_connect(pin_, "clicked", G_CALLBACK(OnPin), this);
  g_signal_connect(minimize_, "clicked", G_CALLBACK(OnMinimize), this);
  g_signal_connect(maximize_, "clicked", G_CALLBACK(OnMaximize), this);
  g_signal_connect(close_, "clicked", G_CALLBACK(OnClose), this);
  for (GtkWidget* b : {pin_, minimize_, maximize_, close_}) gtk_box_append(GTK_BOX(box_), b);
  // Drawn once by hand, since the listener is told of changes only and not of the state already
  // there.
  Rebuild(controller_.value());
  controller_.SetListener([this](const WindowCaptionState& s) { Rebuild(s); });
}

WindowHeaderActions::~WindowHeaderActions() {
  // The listener and the signal handlers hold this, and the controller or a parent of the box may
  // live on, so both are cut before the members go.
  controller_.SetListener(nullptr);
  for (GtkWidget* b : {pin_, minimize_, maximize_, close_}) g_signal_handlers_disconnect_by_data(b, this);
  g_object_unref(box_);
}

void WindowHeaderActions::Rebuild(const WindowCaptionState& state) {
  const auto& l10n = AppLocalizations::of();
  pin_icon_.setFilled(state.isPinned);
  gtk_widget_set_tooltip_text(pin_, (state.isPinned ? l10n.unpinWindow() : l10n.pinWindow()).c_str());
  gtk_widget_set_tooltip_text(minimize_, l10n.minimize().c_str());
  // Full screen wins over maximised, in the order toggleMaximized acts: with both set the glyph is
  // restore and the tooltip is exitFullScreen.
  const bool restores = state.isFullScreen || state.isMaximized;
  maximize_icon_.setGlyph(restores ? CaptionGlyph::restore : CaptionGlyph::maximize);
  const std::string maximizeTip = state.isFullScreen  ? l10n.exitFullScreen()
                                  : state.isMaximized ? l10n.unmaximize()
                                                      : l10n.maximize();
  gtk_widget_set_tooltip_text(maximize_, maximizeTip.c_str());
  gtk_widget_set_tooltip_text(close_, l10n.close().c_str());
}

void WindowHeaderActions::OnPin(GtkButton*, gpointer data) {
  auto* self = static_cast<WindowHeaderActions*>(data);
  self->scope_.Spawn(LogFailureOf(kFailure, self->controller_.togglePin()));
}

void WindowHeaderActions::OnMinimize(GtkButton*, gpointer data) {
  auto* self = static_cast<WindowHeaderActions*>(data);
  // Goes straight to the manager, as the caption state has no minimised field.
  self->scope_.Spawn(LogFailureOf(kFailure, self->manager_.minimize()));
}

void WindowHeaderActions::OnMaximize(GtkButton*, gpointer data) {
  auto* self = static_cast<WindowHeaderActions*>(data);
  self->scope_.Spawn(LogFailureOf(kFailure, self->controller_.toggleMaximized()));
}

void WindowHeaderActions::OnClose(GtkButton*, gpointer data) {
  auto* self = static_cast<WindowHeaderActions*>(data);
  // Calling an empty std::function would throw, here through GTK's C code.
  if (self->close_action_) self->close_action_();
}

}  // namespace zelk::app
