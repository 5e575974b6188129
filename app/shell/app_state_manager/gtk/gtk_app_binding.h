// The application binding over a GTK window: the life-cycle state follows the window's
// visibility, minimisation and focus; the brightness follows GTK's dark-theme settings; a
// motion controller on the content reports the pointer's hover.
#pragma once

#include <gtk/gtk.h>

#include <optional>

#include "app/models/derived/derived_state.h"
#include "app/shell/app_state_manager/app_binding.h"

namespace zelk::app {

class GtkAppBinding : public AppBinding {
 public:
  // The window and the content outlive the binding.
  GtkAppBinding(GtkWindow* window, GtkWidget* content);
  ~GtkAppBinding() override;
  GtkAppBinding(const GtkAppBinding&) = delete;
  GtkAppBinding& operator=(const GtkAppBinding&) = delete;

  void addObserver(AppBindingObserver* observer) override { observer_ = observer; }
  void removeObserver(AppBindingObserver* observer) override {
    if (observer_ == observer) observer_ = nullptr;
  }

  // Hidden or minimised: hidden; shown and focused: resumed; shown without focus: inactive.
  AppLifecycleState lifecycleState() const;

 private:
  static void OnWindowChanged(GObject*, GParamSpec*, gpointer self);
  static void OnSurfaceState(GObject*, GParamSpec*, gpointer self);
  static void OnRealize(GtkWidget*, gpointer self);
  static void OnBrightnessChanged(GObject*, GParamSpec*, gpointer self);
  static void OnMotion(GtkEventControllerMotion*, double, double, gpointer self);
  void WatchSurface();
  void Publish();

  GtkWindow* window_;
  GtkWidget* content_;
  GtkEventController* motion_ = nullptr;
  GdkSurface* surface_ = nullptr;
  AppBindingObserver* observer_ = nullptr;
  std::optional<AppLifecycleState> last_state_;
};

// The desktop's light or dark setting as GTK knows it: a preferred dark theme, or a theme
// whose name marks its dark variant.
Brightness GtkPlatformBrightness();

}  // namespace zelk::app
