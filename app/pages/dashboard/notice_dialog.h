// The notice dialog: one notice of the service, its title over its body (HTML or Markdown,
// links opened outside the application), in a dialog over the page area that is at most 80 %
// of the window wide (never wider than 800) and high; a round close button floats at its
// bottom right. Main loop only.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/overlay.h>
#include <gtkmm/scrolledwindow.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/common/async/async.h"
#include "app/pages/dashboard/notice_markup.h"
#include "app/widgets/modal/modal_host.h"

namespace zelk::app::dashboard {

class NoticeDialogBody : public Gtk::Overlay, public widgets::WindowSized {
 public:
  NoticeDialogBody(const std::string& title, const std::string& content, std::function<void()> close);
  void fitWindow(int width, int height) override;

  Gtk::Button& closeButton() { return close_; }
  const std::vector<NoticeBlock>& blocks() const { return blocks_; }
  // The labels of the body, in order.
  const std::vector<Gtk::Label*>& labels() const { return labels_; }

 private:
  std::vector<NoticeBlock> blocks_;
  std::vector<Gtk::Label*> labels_;
  Gtk::Button close_;
  Gtk::Box frame_{Gtk::Orientation::VERTICAL};
  Gtk::ScrolledWindow* scroller_ = nullptr;
};

// Opens the dialog over the page area that holds `context`; completes when it has closed.
ui::Future<std::optional<int>> showNoticeDialog(Gtk::Widget& context, const std::string& title,
                                                const std::string& content);

}  // namespace zelk::app::dashboard
