/*
 * Shows widget content as a bottom sheet, a side sheet or a pushed page and gives it one way to
 * close itself. showSheet and showExtend choose the presentation from the view, and Provide wraps
 * the built content in a frame carrying a SheetLink. PopSheet, LeaveSheet and SetLeaveGuard later
 * find that link from a widget inside the frame. The link and a sheet's mayDismiss callback share
 * one LeaveGuard, so a question set from the content also governs dismissal through that callback.
 */
#include "app/widgets/sheet/sheets.h"

#include <gtkmm/centerbox.h>
#include <gtkmm/label.h>

#include <memory>

#include "app/widgets/chip/chips.h"
#include "app/widgets/context/context.h"
#include "app/widgets/context/scope.h"
#include "app/widgets/modal/modal_host.h"
#include "app/widgets/modal/sheet_panel.h"
#include "app/widgets/navigation/navigator.h"
#include "app/widgets/scaffold/common_scaffold.h"

namespace zelk::app::widgets {
namespace {

constexpr double kSheetWidth = 360;

using CloseFn = std::function<void(std::optional<std::any>)>;

// What decides whether the user may leave a sheet; one question at a time.
struct LeaveGuard {
  // Empty until SetLeaveGuard fills it; while empty, leaving needs no question.
  std::function<ui::Task<bool>()> ask;
  bool asking = false;
  // Filled in by Provide, since the guard is created before the close function exists.
  CloseFn close;
};

struct SheetLink {
  SheetType type;
  CloseFn close;
  std::shared_ptr<LeaveGuard> guard;
};

// Whether the sheet may go at once; otherwise the guard is asked and closes it on a yes.
bool MayLeave(const std::shared_ptr<LeaveGuard>& guard) {
  if (!guard->ask) return true;
  // A false does not settle the matter: the pending question closes the sheet itself on a yes, so
  // a caller must not close after a false. A second attempt meanwhile is refused without opening
  // another question.
  if (guard->asking) return false;
  guard->asking = true;
  // The guard is a parameter, not a capture: parameters are copied into the coroutine's frame,
  // while the lambda object is gone once this statement ends, and its captures with it.
  ui::Spawn([](std::shared_ptr<LeaveGuard> g) -> ui::Task<void> {
    const bool yes = co_await g->ask();
    g->asking = false;
    if (yes && g->close) g->close(std::nullopt);
  }(guard));
  return false;
}

// The content in a frame that tells it its presentation and how to close it.
Gtk::Widget* Provide(Gtk::Widget* content, SheetType type, CloseFn close, std::shared_ptr<LeaveGuard> guard) {
  auto* frame = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
  frame->set_vexpand(type != SheetType::bottomSheet);
  content->set_vexpand(type != SheetType::bottomSheet);
  frame->append(*content);
  // Must come before the next line, which moves from both close and guard.
  guard->close = close;
  Scope<SheetLink>::Attach(*frame, SheetLink{type, std::move(close), std::move(guard)});
  return frame;
}

ui::Future<std::optional<std::any>> ShowSide(ModalHost& host, const SheetBuilder& builder, double width, bool blur) {
  LayerOptions o;
  o.kind = LayerKind::sideSheet;
  o.barrierOpacity = 0.54;
  o.blur = blur;
  o.maxWidth = width;
  auto guard = std::make_shared<LeaveGuard>();
  o.mayDismiss = [guard] { return MayLeave(guard); };
  // builder is captured by reference and so must still be alive when this runs; guard is captured
  // by value and shared with mayDismiss.
  return ShowModal<std::any>(host, o, [&builder, guard](CloseFn close) {
    auto* panel = Gtk::make_managed<SheetPanel>(false);
    panel->append(*Provide(builder(), SheetType::sideSheet, close, guard));
    return static_cast<Gtk::Widget*>(panel);
  });
}

ModalHost* RootHost(const Gtk::Widget& context) {
  ModalHost* host = ModalHost::Of(context);
  // Each step searches from the parent of the host just found, as a search from the host itself
  // could find it again. The last one found is the outermost; without any, host stays null.
  for (ModalHost* up = host; up;) {
    host = up;
    const Gtk::Widget* parent = up->get_parent();
    up = parent ? ModalHost::Of(*parent) : nullptr;
  }
  return host;
}

}  // namespace

std::optional<SheetType> SheetTypeOf(const Gtk::Widget& widget) {
  SheetLink* link = Scope<SheetLink>::Find(widget);
  return link ? std::optional(link->type) : std::nullopt;
}

// Outside any sheet the optional is empty, which compares unequal to bottomSheet and gives 10.
double SheetTopPadding(const Gtk::Widget& widget) { return SheetTypeOf(widget) == SheetType::bottomSheet ? 64 : 10; }

ui::Future<std::optional<std::any>> showSheet(const Gtk::Widget& context, const SheetBuilder& builder, SheetProps) {
  ModalHost* host = ModalHost::Of(context);
  // Without a host the caller gets a finished future with no value, before builder has run.
  if (!host) return ui::MakeReadyFuture<std::optional<std::any>>(std::nullopt);
  if (!IsMobileView(context)) return ShowSide(*host, builder, kSheetWidth, true);
  LayerOptions o;
  o.kind = LayerKind::bottomSheet;
  o.barrierOpacity = 0.32;
  o.blur = false;
  auto guard = std::make_shared<LeaveGuard>();
  o.mayDismiss = [guard] { return MayLeave(guard); };
  return ShowModal<std::any>(*host, o, [&builder, guard](CloseFn close) {
    auto* panel = Gtk::make_managed<SheetPanel>(true);
    panel->append(*Provide(builder(), SheetType::bottomSheet, close, guard));
    return static_cast<Gtk::Widget*>(panel);
  });
}

ui::Future<std::optional<std::any>> showExtend(const Gtk::Widget& context, const SheetBuilder& builder,
                                               ExtendProps props) {
  if (IsMobileView(context)) {
    // Built once, before the page is pushed.
    Gtk::Widget* content = builder();
    Navigator* navigator = Navigator::Of(context);
    if (!navigator) return ui::MakeReadyFuture<std::optional<std::any>>(std::nullopt);
    // No mayDismiss is set for a page; its guard is consulted through LeaveSheet. The closure
    // keeps a bare pointer, so the navigator must outlive the page.
    Gtk::Widget* page = Provide(
        content, SheetType::page, [navigator](std::optional<std::any> v) { navigator->pop(std::move(v)); },
        std::make_shared<LeaveGuard>());
    return navigator->push(*page, RouteKind::common);
  }
  // The outermost host is used here, where showSheet takes the nearest.
  ModalHost* host = RootHost(context);
  if (!host) return ui::MakeReadyFuture<std::optional<std::any>>(std::nullopt);
  return ShowSide(*host, builder, props.maxWidth.value_or(kSheetWidth), props.blur);
}

void PopSheet(const Gtk::Widget& widget, std::optional<std::any> value) {
  if (SheetLink* link = Scope<SheetLink>::Find(widget)) link->close(std::move(value));
}

void SetLeaveGuard(const Gtk::Widget& inside, std::function<ui::Task<bool>()> guard) {
  // An empty guard lifts an earlier one. For a widget not yet inside its frame, as while the
  // builder is still running, no link is found and the call has no effect.
  if (SheetLink* link = Scope<SheetLink>::Find(inside)) link->guard->ask = std::move(guard);
}

void LeaveSheet(const Gtk::Widget& widget) {
  SheetLink* link = Scope<SheetLink>::Find(widget);
  if (link && MayLeave(link->guard)) link->close(std::nullopt);
}

Gtk::Button* LeaveButton(SheetType type, const std::string& closeTooltip, const std::string& backTooltip) {
  const bool page = type == SheetType::page;
  Gtk::Button* leave =
      CompactIconButton(page ? "go-previous-symbolic" : "window-close-symbolic", page ? backTooltip : closeTooltip, {});
  // The link is looked up on the click, so the button may be made before it is placed in a sheet.
  leave->signal_clicked().connect([leave] { LeaveSheet(*leave); });
  leave->set_valign(Gtk::Align::CENTER);
  return leave;
}

Gtk::Widget* AdaptiveSheetScaffold(Gtk::Widget& body, const std::string& title, std::vector<IconButtonData> actions,
                                   SheetType type, const std::string& closeTooltip, const std::string& backTooltip) {
  std::vector<Gtk::Widget*> buttons;
  for (auto& a : actions)
    buttons.push_back(CompactIconButton(a.icon, a.tooltip, a.onPressed, type == SheetType::bottomSheet));
  if (type == SheetType::page) {
    CommonScaffoldOptions o;
    o.title = title;
    o.actions = buttons;
    Gtk::Widget* content = &body;
    o.onLeave = [content] { LeaveSheet(*content); };
    o.texts.back = backTooltip;
    return Gtk::make_managed<CommonScaffold>(body, o);
  }
  Gtk::Button* close = CompactIconButton("window-close-symbolic", closeTooltip, {}, type == SheetType::bottomSheet);
  // Connected after creation because the handler needs the button's own pointer.
  close->signal_clicked().connect([close] { LeaveSheet(*close); });
  auto* bar = Gtk::make_managed<Gtk::CenterBox>();
  bar->set_size_request(-1, type == SheetType::bottomSheet ? 48 : 56);
  bar->set_margin_start(4);
  bar->set_margin_end(4);
  auto* label = Gtk::make_managed<Gtk::Label>(title);
  label->add_css_class(type == SheetType::bottomSheet ? "title-medium" : "title-large");
  Gtk::Box* end = GenActions(actions.empty() ? std::vector<Gtk::Widget*>{close} : buttons);
  if (type == SheetType::bottomSheet) {
    bar->set_center_widget(*label);
  } else {
    label->set_margin_start(12);
    // With actions the title follows the close button at the start.
    if (actions.empty()) bar->set_start_widget(*label);
  }
  if (!actions.empty()) {
    if (type == SheetType::bottomSheet)
      bar->set_start_widget(*close);
    else
      bar->set_start_widget(*[&] {
        auto* lead = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 4);
        lead->append(*close);
        lead->append(*label);
        return lead;
      }());
  }
  bar->set_end_widget(*end);
  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
  column->append(*bar);
  // A side sheet's body fills the height below the bar; a bottom sheet's keeps its natural height,
  // in line with Provide.
  body.set_vexpand(type == SheetType::sideSheet);
  column->append(body);
  if (type == SheetType::bottomSheet) column->set_margin_bottom(6);
  return column;
}

}  // namespace zelk::app::widgets
