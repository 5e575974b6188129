// AppSidebarContainer: the home page's frame on a wide window. Left of the page content it
// draws the navigation sidebar (the application icon, a rail with one destination per
// navigation item, the settings button); in the mobile view mode the content stands alone.
// After each layout it publishes the width the sidebar takes, so that views sized from the
// content width follow. Owns its widgets and its subscription. Main loop only.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/common/async/async.h"
#include "app/models/derived/navigation_state.h"
#include "app/store/store.h"

namespace zelk::app {

struct SidebarOptions {
  // The application icon (an image file); shown 34 pixels square.
  std::string iconPath;
  // The settings button's press: opens the tools view. Unset: the button does nothing.
  std::function<void()> openTools;
};

class AppSidebarContainer {
 public:
  static constexpr int kIconSize = 24;
  static constexpr int kSelectedIconSize = 26;

  // Takes the content (a floating reference is sunk; a held one is kept as well).
  AppSidebarContainer(ui::store::Container& container, GtkWidget* content, SidebarOptions options);
  ~AppSidebarContainer();
  AppSidebarContainer(const AppSidebarContainer&) = delete;
  AppSidebarContainer& operator=(const AppSidebarContainer&) = delete;

  // The row of the sidebar and the content; its parent takes a reference.
  GtkWidget* widget() const { return root_; }

  bool sidebarVisible() const { return gtk_widget_get_visible(sidebar_); }
  size_t destinationCount() const { return destinations_.size(); }
  GtkWidget* destination(size_t index) const { return destinations_.at(index); }
  GtkWidget* settingsButton() const { return settings_; }
  // The content width of the last layout outside the mobile view mode.
  std::optional<double> lastContentWidth() const { return last_width_; }

 private:
  struct Shown {
    std::vector<NavigationItem> items;
    int64_t currentIndex = -1;
    std::optional<std::string> locale;
  };

  void Apply(const NavigationState& state);
  void RebuildRail(const std::vector<NavigationItem>& items);
  // After the catalogue loaded another language: the rail and the settings button anew.
  void RefreshTexts();
  void MarkSelected(int64_t index);
  GtkWidget* _buildBackground();
  GtkWidget* _buildNavigationRailIcon(const NavigationItem& item);
  void _handleToPage(PageLabel label);
  void _updateSideBarWidth(double width);
  ui::Task<void> RefocusAfterFrame(std::shared_ptr<GWeakRef> focus);
  ui::Task<void> PublishSideWidthAfterFrame();

  static void OnDestination(GtkButton* button, gpointer self);
  static void OnSettings(GtkButton* button, gpointer self);
  static void MeasureContent(GtkWidget* box, GtkOrientation orientation, int forSize, int* minimum, int* natural,
                             int* minimumBaseline, int* naturalBaseline);
  static void AllocateContent(GtkWidget* box, int width, int height, int baseline);

  ui::store::Container& container_;
  SidebarOptions options_;
  GtkWidget* root_ = nullptr;
  GtkWidget* sidebar_ = nullptr;
  GtkWidget* rail_ = nullptr;
  GtkWidget* settings_ = nullptr;
  GtkWidget* content_box_ = nullptr;
  std::vector<GtkWidget*> destinations_;
  Shown shown_;
  bool mobile_ = false;
  bool mounted_ = true;
  std::optional<double> last_width_;
  ui::store::Subscription navigation_sub_;
  ui::store::Subscription locale_sub_;
  ui::TaskScope scope_;  // last: its tasks go first
};

}  // namespace zelk::app
