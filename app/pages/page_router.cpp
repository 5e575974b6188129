#include "app/pages/page_router.h"

#include <glib.h>

#include "app/common/print/print.h"

namespace zelk::app::pages {

PageRouter::PageRouter() : root_(Gtk::Orientation::VERTICAL) {
  root_.set_hexpand(true);
  root_.set_vexpand(true);
}

PageRouter::~PageRouter() {
  if (idle_) g_source_remove(idle_);
  if (page_) root_.remove(page_->widget());
}

void PageRouter::define(std::string route, Factory factory) { factories_[std::move(route)] = std::move(factory); }

void PageRouter::replace(std::string route) {
  pending_ = std::move(route);
  if (idle_) return;
  idle_ = g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer self) -> gboolean {
        auto* router = static_cast<PageRouter*>(self);
        router->idle_ = 0;
        router->Show(router->pending_);
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

void PageRouter::Show(std::string route) {
  auto it = factories_.find(route);
  if (it == factories_.end()) {
    ui::commonPrint().log("no page for the route " + route, ui::PrintLevel::warning);
    return;
  }
  if (page_) root_.remove(page_->widget());
  page_.reset();  // the old page goes before the new one starts its work
  current_ = route;
  page_ = it->second();
  Gtk::Widget& w = page_->widget();
  w.set_hexpand(true);
  w.set_vexpand(true);
  root_.append(w);
  ui::commonPrint().log("route " + route);
  if (onChanged) onChanged(route);
}

}  // namespace zelk::app::pages
