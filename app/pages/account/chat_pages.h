// The chat pages of the customer-service launcher: each shows its vendor's page in a web view
// (scripts of the vendor's page run there, as the vendor's chat needs; a first script of ours
// prepares the page at its start) under a loading and an error view. Crisp and Salesmartly
// retry a failed load by themselves after 2, 4 and 6 s and offer Retry while fewer than three
// failures came in a row; Chatwoot retries as often as it is asked. Each keeps the visitor's
// place (the page last shown, the Chatwoot conversation) per vendor account and user in the
// secure preferences. Main loop only.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/common/async/async.h"
#include "app/pages/account/customer_service.h"
#include "app/panel/panel_records.h"

typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitCookieManager WebKitCookieManager;

namespace zelk::app::account {

// A vendor's page in a web view: the first address, a script run at every document start of
// the main frame, and the end of loading or its failure reported once per load.
class ChatWebView : public Gtk::Box {
 public:
  struct Options {
    std::string address;
    std::string script;
    bool phoneAgent = true;  // the vendor's mobile page
    std::function<void()> loaded;
    std::function<void(const std::string&)> failed;
  };
  explicit ChatWebView(Options options);
  ~ChatWebView() override;
  void reload();
  std::string currentUri() const;
  WebKitWebView* view() const { return view_; }

 private:
  Options options_;
  WebKitWebView* view_ = nullptr;
  bool failed_ = false;
};

// Crisp and Salesmartly: a web view whose failures are retried by themselves a few times.
class RetryingChat : public Gtk::Box {
 public:
  enum class State { initial, loading, loaded, error };
  RetryingChat(std::string cacheKey, CustomerServiceLinks links);
  ~RetryingChat() override;
  State state() const { return state_; }
  int retryCount() const { return retries_; }
  Gtk::Button* retryButton() const { return retry_button_; }
  ChatWebView* webView() const { return web_; }
  const std::optional<ui::Json>& restoredState() const { return restored_; }

 protected:
  void Start();
  // The vendor's address and our first script; the restored state may move the address.
  virtual std::string Address() const = 0;
  virtual std::string Script() const = 0;

 private:
  ui::Task<void> Init();
  void Failed(const std::string& message);
  void Retry();
  void Repaint();

  std::string cache_key_;
  CustomerServiceLinks links_;
  State state_ = State::initial;
  std::optional<std::string> error_;
  int retries_ = 0;
  bool initialised_ = false;
  guint timer_ = 0;
  std::optional<ui::Json> restored_;
  std::string last_uri_;
  ChatWebView* web_ = nullptr;
  Gtk::Button* retry_button_ = nullptr;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  ui::TaskScope tasks_;
};

// The Crisp chat view: the vendor's embed page for the website with the visitor's details.
class ChatWidget : public RetryingChat {
 public:
  ChatWidget(std::string websiteId, std::string nickname, std::string email, std::map<std::string, std::string> visitor,
             CustomerServiceLinks links);

 private:
  std::string Address() const override;
  std::string Script() const override;
  std::string website_id_, nickname_, email_;
  std::map<std::string, std::string> visitor_;
  std::string embed_;
};

// Crisp: the website id from the remote configuration (fetched when none is held).
class CustomerServicePage : public Gtk::Box {
 public:
  CustomerServicePage(std::optional<UserInfo> user, std::optional<SubscribeInfo> subscribe, CustomerServiceLinks links);
  ~CustomerServicePage() override;
  ChatWidget* chat() const { return chat_; }
  const std::optional<std::string>& error() const { return error_; }

 private:
  ui::Task<void> InitCrisp();
  void Repaint();
  std::optional<UserInfo> user_;
  std::optional<SubscribeInfo> subscribe_;
  CustomerServiceLinks links_;
  std::optional<std::string> error_, website_id_;
  ChatWidget* chat_ = nullptr;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  ui::TaskScope tasks_;
};

class SalesmartlyCustomerServicePage : public RetryingChat {
 public:
  SalesmartlyCustomerServicePage(std::string address, std::optional<UserInfo> user, CustomerServiceLinks links);

 private:
  std::string Address() const override;
  std::string Script() const override;
  std::string address_;
};

class ChatwootCustomerServicePage : public Gtk::Box {
 public:
  ChatwootCustomerServicePage(std::string base, std::string token, std::optional<UserInfo> user,
                              CustomerServiceLinks links);
  ~ChatwootCustomerServicePage() override;
  bool loading() const { return loading_; }
  const std::optional<std::string>& error() const { return error_; }
  // The widget's address once the remembered conversation was read.
  const std::string& widgetUrl() const { return widget_url_; }
  Gtk::Button* retryButton() const { return retry_button_; }
  ChatWebView* webView() const { return web_; }

 private:
  ui::Task<void> Open();
  ui::Task<void> KeepConversation();
  void Repaint();
  // The widget's cookies watched while it is shown: it sets its conversation's cookie when a
  // conversation begins, which may be long after its page loaded.
  void WatchCookies(WebKitCookieManager* cookies);
  static void OnCookiesChanged(WebKitCookieManager*, gpointer self);
  WebKitCookieManager* watched_cookies_ = nullptr;
  gulong cookies_changed_ = 0;
  std::string base_, token_;
  std::optional<UserInfo> user_;
  CustomerServiceLinks links_;
  bool loading_ = true;
  std::optional<std::string> error_;
  std::string widget_url_;
  ChatWebView* web_ = nullptr;
  Gtk::Button* retry_button_ = nullptr;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  ui::TaskScope tasks_;
};

}  // namespace zelk::app::account
