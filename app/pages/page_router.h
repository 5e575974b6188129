// The routes of the window's content: the start gate "/", the sign-in page "/login" with the
// registration "/register" and password reset "/reset_password" pages opened over it, and the
// home shell "/home". One page shows at a time; a change happens after the current event, so a
// page may replace or close itself from its own handler. A pushed page keeps the ones below it
// alive, hidden, and closing it shows the one below again as it was; a replacement ends every
// page, so going back never returns to a replaced page. Main loop only.
#pragma once

#include <gtkmm/box.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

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
  // Shows the route in place of every page, after the current event.
  void replace(std::string route);
  // Shows the route over the current page, which stays as it is below it.
  void push(std::string route);
  // Ends the current page and shows the one below it (nothing when there is none).
  void pop();
  // Ends every page above the first and shows that one.
  void popToFirst();
  size_t depth() const { return below_.size() + (page_ ? 1 : 0); }
  const std::string& current() const { return current_; }
  Page* page() const { return page_.get(); }
  // Called after each page change with the new route.
  std::function<void(const std::string&)> onChanged;

 private:
  enum class Change { replace, push, pop, popToFirst };
  void Schedule(Change change, std::string route);
  void Show(std::string route, bool keepBelow);
  void Pop();

  Gtk::Box root_;
  std::map<std::string, Factory> factories_;
  std::unique_ptr<Page> page_;
  std::string current_;
  std::vector<std::pair<std::string, std::unique_ptr<Page>>> below_;
  Change pending_change_ = Change::replace;
  std::string pending_;
  guint idle_ = 0;
};

}  // namespace zelk::app::pages
