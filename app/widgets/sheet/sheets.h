// showSheet: short option lists as a bottom sheet in the mobile view (a window up to 600 wide)
// and as a side sheet at most 360 wide over the blurred page otherwise. showExtend: whole
// secondary pages pushed as pages in the mobile view, as a side sheet of the asked width (360
// when none) otherwise, blurred unless asked not to be. The content learns its presentation
// from SheetProvider, and AdaptiveSheetScaffold frames it accordingly.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>

#include <any>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/common/async/future.h"
#include "app/common/async/task.h"

namespace zelk::app::widgets {

enum class SheetType { page, bottomSheet, sideSheet };

struct SheetProps {
  bool isScrollControlled = false;
};
struct ExtendProps {
  std::optional<double> maxWidth;  // none: 360
  bool blur = true;
};

// The presentation of the content holding `widget`; none outside any.
std::optional<SheetType> SheetTypeOf(const Gtk::Widget& widget);
// 64 inside a bottom sheet (its tool bar), 10 everywhere else.
double SheetTopPadding(const Gtk::Widget& widget);

using SheetBuilder = std::function<Gtk::Widget*()>;
ui::Future<std::optional<std::any>> showSheet(const Gtk::Widget& context, const SheetBuilder& builder,
                                              SheetProps props = {});
ui::Future<std::optional<std::any>> showExtend(const Gtk::Widget& context, const SheetBuilder& builder,
                                               ExtendProps props = {});
// Closes the sheet or page that holds the widget, with a value.
void PopSheet(const Gtk::Widget& widget, std::optional<std::any> value = std::nullopt);
// Asked whenever the user leaves the sheet or page that holds `inside` (its close or back
// button, the barrier, Escape): it answers, maybe after a question, whether it may close.
// PopSheet closes without asking.
void SetLeaveGuard(const Gtk::Widget& inside, std::function<ui::Task<bool>()> guard);
// The user leaving the sheet or page that holds the widget: closes it unless its guard keeps it.
void LeaveSheet(const Gtk::Widget& widget);
// The leading button of a page's own bar: back on a pushed page, close on a sheet; it leaves.
Gtk::Button* LeaveButton(SheetType type, const std::string& closeTooltip, const std::string& backTooltip);

struct IconButtonData {
  std::string icon;
  std::function<void()> onPressed;
  std::string tooltip;
};

// The frame of sheet content: a page scaffold (page), a tool bar with a drag handle over the
// body (bottom sheet), or an app bar over the body (side sheet); the close button leads when
// there are actions and stands alone at the end otherwise. A page leads with a back button.
Gtk::Widget* AdaptiveSheetScaffold(Gtk::Widget& body, const std::string& title, std::vector<IconButtonData> actions,
                                   SheetType type, const std::string& closeTooltip, const std::string& backTooltip);

}  // namespace zelk::app::widgets
