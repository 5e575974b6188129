/*
 * Keeps a stack of pages in one vertical box: the shown page in page_, the ones under it hidden in
 * below_, all of them children of root_. A request only records the wanted change; an idle source
 * carries it out later, either building a page from the route's factory or uncovering the page
 * below. A route must be defined by the time that source runs, or the change is dropped with a
 * warning.
 */
#include "app/pages/page_router.h"

#include <glib.h>

#include "app/common/print/print.h"

namespace zelk::app::pages {

PageRouter::PageRouter() : root_(Gtk::Orientation::VERTICAL) {
  root_.set_hexpand(true);
  root_.set_vexpand(true);
}

PageRouter::~PageRouter() {
  // The idle source holds a bare pointer to this router, so it must not outlive it.
  if (idle_) g_source_remove(idle_);
  if (page_) root_.remove(page_->widget());
  page_.reset();
  while (!below_.empty()) {
    root_.remove(below_.back().second->widget());
    below_.pop_back();
  }
}

void PageRouter::define(std::string route, Factory factory) { factories_[std::move(route)] = std::move(factory); }

void PageRouter::replace(std::string route) { Schedule(Change::replace, std::move(route)); }
void PageRouter::push(std::string route) { Schedule(Change::push, std::move(route)); }
void PageRouter::pop() { Schedule(Change::pop, ""); }
void PageRouter::popToFirst() { Schedule(Change::popToFirst, ""); }

// The last change asked for within one event wins.
void PageRouter::Schedule(Change change, std::string route) {
  pending_change_ = change;
  pending_ = std::move(route);
  // A source already waiting reads the pending fields when it runs: push("/register") and then
  // pop() in one handler does only the pop.
  if (idle_) return;
  idle_ = g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer self) -> gboolean {
        auto* router = static_cast<PageRouter*>(self);
        // Cleared before the change runs, so that a request made during it, say from onChanged,
        // gets a source of its own instead of being lost with this one.
        router->idle_ = 0;
        if (router->pending_change_ == Change::pop) {
          router->Pop();
        } else if (router->pending_change_ == Change::popToFirst) {
          // Leaves one entry for Pop to show: with three pages below, two go here unseen, and
          // onChanged is called once.
          while (router->below_.size() > 1) {
            router->root_.remove(router->below_.back().second->widget());
            router->below_.pop_back();
          }
          router->Pop();
        } else {
          router->Show(router->pending_, router->pending_change_ == Change::push);
        }
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

void PageRouter::Show(std::string route, bool keepBelow) {
  auto it = factories_.find(route);
  if (it == factories_.end()) {
    ui::commonPrint().log("no page for the route " + route, ui::PrintLevel::warning);
    return;
  }
  // The move leaves page_ null, so the removal that follows applies only to a replaced page.
  if (keepBelow && page_) {
    page_->widget().set_visible(false);
    below_.emplace_back(current_, std::move(page_));
  }
  if (page_) root_.remove(page_->widget());
  page_.reset();  // the old pages go before the new one starts its work
  while (!keepBelow && !below_.empty()) {
    root_.remove(below_.back().second->widget());
    below_.pop_back();
  }
  current_ = route;
  page_ = it->second();
  Gtk::Widget& w = page_->widget();
  w.set_hexpand(true);
  w.set_vexpand(true);
  root_.append(w);
  ui::commonPrint().log("route " + route);
  if (onChanged) onChanged(route);
}

void PageRouter::Pop() {
  if (below_.empty()) return;
  if (page_) root_.remove(page_->widget());
  page_.reset();
  current_ = below_.back().first;
  page_ = std::move(below_.back().second);
  below_.pop_back();
  page_->widget().set_visible(true);
  ui::commonPrint().log("back to " + current_);
  if (onChanged) onChanged(current_);
}

}  // namespace zelk::app::pages
