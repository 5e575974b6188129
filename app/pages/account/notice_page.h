// The notice centre: the panel's shown notices as cards the user opens one at a time (the
// title and date in a tinted header, the notice's picture, and its content, Markdown, HTML or
// plain text, rendered with no script and only web, mail and telephone links), refreshed at
// most once in 2 s. Main loop only.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/common/async/async.h"
#include "app/panel/notice_client.h"

namespace zelk::ui {
class ImageFileCache;
}

namespace zelk::app::account {

struct NoticeLinks {
  std::function<void(const std::string&)> showMessage;  // a snack bar of 4 s
  std::function<bool(const std::string&)> openUrl;      // false when nothing could open it
  ui::ImageFileCache* images = nullptr;
  // Renews the dashboard's notices (and the client's cache) before a forced load.
  std::function<ui::Task<void>()> refreshNotices;
};

class NoticePage : public Gtk::Box {
 public:
  NoticePage(NoticeClient& client, NoticeLinks links);
  ~NoticePage() override;
  // The refresh action, the pull and Retry: forced, at most once in 2 s.
  ui::Task<void> refresh();
  bool loading() const { return loading_; }
  bool refreshing() const { return refreshing_; }
  const ui::Json& notices() const { return notices_; }
  bool expanded(size_t at) const { return expanded_.contains(at) && expanded_.at(at); }
  Gtk::Widget* headerOf(size_t at) const;

 private:
  ui::Task<void> Fetch(bool force);
  void Toggle(size_t at);
  void Repaint();
  Gtk::Widget* Card(size_t at, const ui::Json& notice);

  NoticeClient& client_;
  NoticeLinks links_;
  ui::Json notices_ = ui::Json::array();
  bool loading_ = true, refreshing_ = false;
  std::optional<std::string> error_;
  std::map<size_t, bool> expanded_;
  std::optional<std::chrono::steady_clock::time_point> last_forced_;
  std::map<size_t, Gtk::Widget*> headers_;
  Gtk::Box body_{Gtk::Orientation::VERTICAL};
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  ui::TaskScope tasks_;
};

// The page in a sheet 400 wide at most with its refresh action (a page in the mobile view).
void openNoticePage(Gtk::Widget& context, NoticeClient& client, NoticeLinks links);

}  // namespace zelk::app::account
