// The routes of the window's content: the start gate "/", the sign-in page "/login" and the
// home shell "/home". One page shows at a time; a replacement happens after the current
// event, so a page may replace itself from its own handler, and going back never returns to
// a replaced page. Main loop only.
#pragma once

#include <gtkmm/box.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace zelk::app::pages {

class Page {
 public:
  virtual ~Page() = default;
  virtual Gtk::Widget& widget() = 0;
};

class PageRouter {
 public:
  using Factory = std::function<std::unique_ptr<Page>()>;

  PageRouter();
  ~PageRouter();
  PageRouter(const PageRouter&) = delete;
  PageRouter& operator=(const PageRouter&) = delete;

  Gtk::Widget& widget() { return root_; }
  void define(std::string route, Factory factory);
  // Shows the route in place of the current page, after the current event.
  void replace(std::string route);
  const std::string& current() const { return current_; }
  Page* page() const { return page_.get(); }
  // Called after each page change with the new route.
  std::function<void(const std::string&)> onChanged;

 private:
  void Show(std::string route);

  Gtk::Box root_;
  std::map<std::string, Factory> factories_;
  std::unique_ptr<Page> page_;
  std::string current_;
  std::string pending_;
  guint idle_ = 0;
};

}  // namespace zelk::app::pages
