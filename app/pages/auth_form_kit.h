// The pieces the account-entry pages share: the text of a failed panel call, the error banner,
// the picture captcha tile, the e-mail code row with its 60 s countdown, the password field's
// visibility toggle and the full-width submit button with its busy ring. Main loop only.
#pragma once

#include <glibmm/main.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/picture.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/common/async/async.h"
#include "app/common/error/error.h"
#include "app/panel/api_service.h"
#include "app/widgets/input/text_field.h"
#include "app/widgets/progress/circle_loading.h"

namespace zelk::app::pages {

// A failure as the page shows it: the panel's text without "Exception: " and "Instance of "; a
// reply that could not be read is the response-format message, an empty text the retry one.
std::string FormatPanelError(const ui::Error& error);
bool IsPanelTechnicalParseError(const ui::Error& error);

class AuthErrorBanner : public Gtk::Box {
 public:
  AuthErrorBanner();
  // Hidden for none or a blank text.
  void show(std::optional<std::string> message);
  const std::optional<std::string>& message() const { return message_; }

 private:
  Gtk::Image icon_;
  Gtk::Label text_;
  std::optional<std::string> message_;
};

// The e-mail code's cool-down: 60 s from a start, ticking every second; a start while it runs
// starts again at 60.
class EmailCountdown {
 public:
  ~EmailCountdown() { timer_.disconnect(); }
  void start();
  bool running() const { return running_; }
  int remaining() const { return remaining_; }
  std::function<void()> changed;

 private:
  bool Tick();
  sigc::connection timer_;
  int remaining_ = 0;
  bool running_ = false;
};

// The code field and its send button: "Send", disabled while a request runs, then the seconds
// left of the countdown ("59s").
class EmailCodeRow : public Gtk::Box {
 public:
  EmailCodeRow(std::string label, std::function<void()> send);
  widgets::TextField& field() { return *field_; }
  Gtk::Button& sendButton() { return send_; }
  EmailCountdown& countdown() { return countdown_; }
  void setSending(bool sending);
  void relabel(std::string label);

 private:
  void Refresh();
  std::unique_ptr<widgets::TextField> field_;
  Gtk::Button send_;
  EmailCountdown countdown_;
  bool sending_ = false;
};

// Asks the panel for an e-mail code to the address as typed (`empty` is the banner's text for no
// address); nothing while the countdown runs. Sent, the countdown starts and a notice says so; a
// refusal shows in the banner. Run in the page's task scope: it touches the row and the banner.
ui::Task<void> SendEmailCode(ApiService& api, EmailCodeRow& row, AuthErrorBanner& banner, std::string email,
                             bool forPasswordReset, std::string empty);

// The picture captcha: the panel's picture filling the tile, or a refresh icon without one; a
// press asks for a new one.
class CaptchaTile : public Gtk::Button {
 public:
  CaptchaTile();
  // The picture's encoded bytes; an empty or unreadable one shows the icon.
  void setImage(const std::string& bytes);
  bool hasImage() const { return has_image_; }

 private:
  Gtk::Picture picture_;
  Gtk::Image refresh_;
  bool has_image_ = false;
};

// Enter in a field moves the keyboard to the next one shown; in the last one shown it submits.
void MoveOnWithEnter(std::vector<Gtk::Entry*> fields, std::function<void()> submit);

// An eye at the end of an obscured field that shows and hides its text.
void AddVisibilityToggle(widgets::TextField& field);

// The full-width button of a form: its icon and label, or the busy ring while its request runs
// (it takes no presses then).
class AuthSubmitButton : public Gtk::Button {
 public:
  AuthSubmitButton(std::string label, const std::string& icon);
  void setBusy(bool busy);
  bool busy() const { return busy_; }
  void relabel(const std::string& label);

 private:
  Gtk::Box content_{Gtk::Orientation::HORIZONTAL};
  Gtk::Image icon_;
  Gtk::Label label_;
  widgets::CommonCircleLoading ring_;
  bool busy_ = false;
};

}  // namespace zelk::app::pages
