/*
 * Shows customer service chats in a WebKit view. ChatWebView loads one address and reports the
 * outcome through callbacks; RetryingChat adds retries and a remembered address, with the address
 * and script supplied by its subclasses. CustomerServicePage finds a website id before it creates
 * its chat, and the Chatwoot page carries a conversation token from a cookie into storage and back
 * into the address. The pages change their state fields first and then redraw from them in
 * Repaint. Work that resumes later checks a shared alive flag, since the widget may be gone by
 * then.
 */
#include "app/pages/account/chat_pages.h"

#include <glib.h>
#include <glibmm/main.h>
#include <gtkmm/overlay.h>
#include <gtkmm/spinner.h>
#include <libsoup/soup.h>
#include <webkit/webkit.h>

#include "app/common/json/json_parse.h"
#include "app/common/utils/text.h"
#include "app/l10n/l10n.h"
#include "app/l10n/message_registry.h"
#include "app/pages/account/account_widgets.h"
#include "app/pages/page_style.h"
#include "app/pages/shop/shop_style.h"
#include "app/prefs/secure_preferences.h"
#include "app/widgets/context/context.h"
#include "app/widgets/theme/paint.h"

namespace zelk::app::account {
namespace {

using widgets::CssColor;

// Bounds the automatic retries; once it is reached, the error view has no button either.
constexpr int kMaxRetries = 3;
constexpr const char* kPhoneAgent =
    "Mozilla/5.0 (iPhone; CPU iPhone OS 14_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/14.0 "
    "Mobile/15E148 "
    "Safari/604.1";

// The general label rule leaves out labels directly inside buttons, which keep their own colour.
// The error rule wins over it for labels because it names two classes against one.
void InstallChatCss() {
  pages::InstallPageCss("account-chat", [] {
    const auto& s = widgets::Scheme();
    return ".zk-chat { background: white; }\n"
           ".zk-chat :not(button) > label { color: " +
           CssColor(s.onSurfaceVariant) + "; }\n" +
           ".zk-chat label.zk-chat-error, .zk-chat image.zk-chat-error { color: " + CssColor(s.error) + "; }\n";
  });
}

// Multipart uploads of the vendor's page go out as its own XHR uploads do, with their cookies.
std::string UploadPatch(const std::string& flag) {
  // The flag on window makes a second run in the same document do nothing. The header is set
  // inside a try because setRequestHeader throws on a request that is not open. For fetch,
  // credentials are added only where the caller left them undefined, so an explicit choice stands.
  return "(function(){if(window." + flag + ")return;window." + flag +
         "=true;"
         "var isForm=function(b){return typeof FormData!=='undefined'&&b instanceof FormData;};"
         "var X=window.XMLHttpRequest;if(X){var send=X.prototype.send;X.prototype.send=function(b){"
         "if(isForm(b)){try{this.setRequestHeader('X-Requested-With','XMLHttpRequest');}catch(e){}}return "
         "send.apply(this,arguments);};}"
         "var "
         "f=window.fetch;if(f){window.fetch=function(input,init){if(init&&isForm(init.body)&&init.credentials==="
         "undefined){"
         "init=Object.assign({},init,{credentials:'include'});}return f.call(this,input,init);};}})();";
}

// A JSON string is also a valid JavaScript literal, so a quote in a name cannot end it early: a"b
// becomes "a\"b".
std::string JsString(const std::string& s) { return ui::Json(s).dump(); }

Gtk::Widget* ChatSpinner(const std::string& text = "") {
  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 16);
  auto* s = Gtk::make_managed<Gtk::Spinner>();
  s->set_size_request(28, 28);
  s->start();
  column->append(*s);
  if (!text.empty()) column->append(*AccountLabel(text));
  return AccountCentered(column);
}

// The error view: the icon, the text and, when given, the button.
Gtk::Widget* ChatErrorView(const std::string& text, Gtk::Button* button) {
  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 16);
  column->set_size_request(std::min(559, 400), -1);
  column->append(*AccountIcon("dialog-error-symbolic", 48, "zk-chat-error"));
  auto* label = AccountLabel(text, "zk-chat-error", true);
  label->set_justify(Gtk::Justification::CENTER);
  // AccountLabel aligns to the left; justification alone would centre the lines only against each
  // other.
  label->set_xalign(0.5);
  column->append(*label);
  if (button) {
    button->set_halign(Gtk::Align::CENTER);
    column->append(*button);
  }
  column->set_margin(24);
  return AccountCentered(column);
}

// Same scheme and host: a remembered place on the vendor's own site.
bool SameSite(const std::string& a, const std::string& b) {
  GUri* x = g_uri_parse(a.c_str(), G_URI_FLAGS_NONE, nullptr);
  GUri* y = g_uri_parse(b.c_str(), G_URI_FLAGS_NONE, nullptr);
  const bool same = x && y && g_uri_get_scheme(x) && g_uri_get_scheme(y) && g_uri_get_host(x) && g_uri_get_host(y) &&
                    std::string(g_uri_get_scheme(x)) == g_uri_get_scheme(y) &&
                    std::string(g_uri_get_host(x)) == g_uri_get_host(y) && g_uri_get_port(x) == g_uri_get_port(y);
  if (x) g_uri_unref(x);
  if (y) g_uri_unref(y);
  return same;
}

}  // namespace

// ---- the web view

ChatWebView::ChatWebView(Options options) : Gtk::Box(Gtk::Orientation::VERTICAL), options_(std::move(options)) {
  set_hexpand(true);
  set_vexpand(true);
  view_ = WEBKIT_WEB_VIEW(webkit_web_view_new());
  // The box may dispose its children before this destructor runs: the pointer then clears.
  g_object_add_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  if (options_.phoneAgent) {
    webkit_settings_set_user_agent(settings, kPhoneAgent);
    webkit_settings_set_allow_file_access_from_file_urls(settings, TRUE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, TRUE);
  }
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  if (!options_.script.empty()) {
    // Runs in the top frame before any of the page's own scripts, so the page already finds the
    // patched functions and queues.
    WebKitUserScript* script = webkit_user_script_new(options_.script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view_), script);
    // The content manager keeps its own reference, so the one made here is given up.
    webkit_user_script_unref(script);
  }
  g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                     auto* page = static_cast<ChatWebView*>(self);
                     // A failed load also finishes: only a load that did not fail is loaded.
                     if (event == WEBKIT_LOAD_STARTED) page->failed_ = false;
                     if (event == WEBKIT_LOAD_FINISHED && !page->failed_ && page->options_.loaded)
                       page->options_.loaded();
                   }),
                   this);
  g_signal_connect(view_, "load-failed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, char*, GError* error, gpointer self) -> gboolean {
                     auto* page = static_cast<ChatWebView*>(self);
                     // A load replaced by another is no failure of the chat.
                     if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) return FALSE;
                     // WebKit reports the failure before the finishing event, so this flag is what
                     // keeps `loaded` from being called for the same load.
                     page->failed_ = true;
                     if (page->options_.failed) page->options_.failed(error ? error->message : "");
                     // TRUE marks the failure as handled and keeps WebKit's own error page from
                     // being shown.
                     return TRUE;
                   }),
                   this);
  GtkWidget* w = GTK_WIDGET(view_);
  gtk_widget_set_hexpand(w, TRUE);
  gtk_widget_set_vexpand(w, TRUE);
  gtk_box_append(gobj(), w);
  // Loading starts last, with the handlers connected, so that no event of the first load is
  // missed.
  webkit_web_view_load_uri(view_, options_.address.c_str());
}

// The handlers carry a plain pointer to this object, and the view may live on if something else
// holds it, so they are disconnected here. The weak pointer has to go too, as it would write into
// a member that no longer exists.
ChatWebView::~ChatWebView() {
  if (view_) {
    g_signal_handlers_disconnect_by_data(view_, this);
    webkit_user_content_manager_remove_all_scripts(webkit_web_view_get_user_content_manager(view_));
    g_object_remove_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
  }
}

void ChatWebView::reload() { webkit_web_view_reload(view_); }

// Empty when the view is gone or has no address yet.
std::string ChatWebView::currentUri() const {
  const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  return uri ? uri : "";
}

// ---- Crisp and Salesmartly

RetryingChat::RetryingChat(std::string cacheKey, CustomerServiceLinks links)
    : Gtk::Box(Gtk::Orientation::VERTICAL), cache_key_(std::move(cacheKey)), links_(std::move(links)) {
  InstallChatCss();
  shop::InstallShopCss();
  add_css_class("zk-chat");
  set_hexpand(true);
  set_vexpand(true);
}

RetryingChat::~RetryingChat() {
  *alive_ = false;
  // Removing the source also runs its destroy function, which frees the pair made in Failed.
  if (timer_) g_source_remove(timer_);
  // The place the visitor was at, for the next opening (the view itself may be gone by now).
  if (!last_uri_.empty() && links_.secure)
    (void)links_.secure->setString(cache_key_, ui::Json{{"uri", last_uri_}}.dump());
}

// Called from the subclasses' constructors and not from this class's own, because drawing the view
// calls the virtual Address and Script, which need the subclass's members in place.
void RetryingChat::Start() {
  Repaint();
  tasks_.Spawn(Init());
}

ui::Task<void> RetryingChat::Init() {
  // The timer and the Retry button can both lead here; whichever comes second finds the work done
  // and leaves.
  if (initialised_) co_return;
  // The coroutine keeps its own copy of the flag, as the members cannot be read after the wait if
  // the widget has gone.
  std::shared_ptr<bool> alive = alive_;
  state_ = State::loading;
  error_.reset();
  // Storage is read until a place has been found; later retries reuse it.
  if (!restored_ && links_.secure) {
    auto stored = co_await links_.secure->getString(cache_key_);
    if (!*alive) co_return;
    if (stored && !stored->empty()) {
      ui::Json json = ui::ParseJsonOrDiscarded(*stored);
      // Stored text that is not a JSON object is ignored, and the chat opens at its normal
      // address.
      if (json.is_object()) restored_ = std::move(json);
    }
  }
  initialised_ = true;
  Repaint();
}

// Records the error and plans the next attempt. The wait grows with the count: with a retryUnit of
// 1000 ms the three retries come after 2, 4 and 6 seconds, and a fourth failure plans nothing
// more.
void RetryingChat::Failed(const std::string& message) {
  // At most one retry is pending, so an earlier one is dropped first.
  if (timer_) g_source_remove(timer_);
  timer_ = 0;
  state_ = State::error;
  error_ = message;
  initialised_ = false;
  if (retries_ < kMaxRetries) {
    ++retries_;
    // The pair belongs to the timer source and is freed by its destroy function, whether the timer
    // fires or is removed. It carries the alive flag next to the pointer.
    auto* self = new std::pair<RetryingChat*, std::shared_ptr<bool>>(this, alive_);
    timer_ = g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(links_.retryUnit.count() * 2 * retries_),
        [](gpointer data) -> gboolean {
          auto* p = static_cast<std::pair<RetryingChat*, std::shared_ptr<bool>>*>(data);
          if (*p->second) {
            // The source ends with this call, so its id is cleared before anyone could try to
            // remove it again.
            p->first->timer_ = 0;
            p->first->tasks_.Spawn(p->first->Init());
          }
          return G_SOURCE_REMOVE;
        },
        self, [](gpointer data) { delete static_cast<std::pair<RetryingChat*, std::shared_ptr<bool>>*>(data); });
  }
  // After the web view's own signal: the view goes away with the repaint.
  Glib::signal_idle().connect_once([this, alive = alive_] {
    if (*alive) Repaint();
  });
}

// A press starts the count over and loads at once. The error view stays until Init repaints.
void RetryingChat::Retry() {
  if (retries_ >= kMaxRetries) return;
  retries_ = 0;
  error_.reset();
  state_ = State::loading;
  initialised_ = false;
  tasks_.Spawn(Init());
}

// Draws one of three things in this order of priority: the error, the spinner before Init is
// through, or the web view. A view already there is kept, as building it anew would load the chat
// again.
void RetryingChat::Repaint() {
  const auto& l = AppLocalizations::of();
  retry_button_ = nullptr;
  if (state_ == State::error) {
    // Cleared before the children are removed, because the removal destroys the managed view it
    // points to.
    web_ = nullptr;
    while (Gtk::Widget* c = get_first_child()) remove(*c);
    if (retries_ < kMaxRetries) {
      // The label names the attempt to come: after the first failure the count is 1 and the button
      // shows 2 of 3.
      retry_button_ = shop::MakeButton(l.retryWithCount(retries_ + 1, kMaxRetries), "zk-filled");
      retry_button_->signal_clicked().connect([this] { Retry(); });
    }
    append(*ChatErrorView(error_.value_or(l.loadingFailed()), retry_button_));
    return;
  }
  if (!initialised_) {
    web_ = nullptr;
    while (Gtk::Widget* c = get_first_child()) remove(*c);
    append(*ChatSpinner());
    return;
  }
  if (web_) return;  // loading or loaded in the view already there
  while (Gtk::Widget* c = get_first_child()) remove(*c);
  std::string address = Address();
  // The remembered place is used only while it lies on the same site as the current address, so a
  // changed service address takes effect.
  if (restored_ && (*restored_)["uri"].is_string() && SameSite((*restored_)["uri"].get<std::string>(), address)) {
    address = (*restored_)["uri"].get<std::string>();
  }
  web_ = Gtk::make_managed<ChatWebView>(ChatWebView::Options{
      .address = address,
      .script = Script(),
      .loaded =
          [this] {
            state_ = State::loaded;
            if (web_) last_uri_ = web_->currentUri();
          },
      .failed = [this](const std::string& m) { Failed(m); },
  });
  append(*web_);
}

// The base class is initialised before the members, so the storage key is formed from the id and
// the address before they are moved away.
ChatWidget::ChatWidget(std::string websiteId, std::string nickname, std::string email,
                       std::map<std::string, std::string> visitor, CustomerServiceLinks links)
    : RetryingChat(crispChatStateKey(websiteId, email), links),
      website_id_(std::move(websiteId)),
      nickname_(std::move(nickname)),
      email_(std::move(email)),
      visitor_(std::move(visitor)),
      embed_(links.crispEmbed) {
  Start();
}

// The id is escaped to stay a single query value: "a b&c" becomes "a%20b%26c". GLib allocates the
// result, which is freed here.
std::string ChatWidget::Address() const {
  char* id = g_uri_escape_string(website_id_.c_str(), nullptr, FALSE);
  std::string address = embed_ + "?website_id=" + id;
  g_free(id);
  return address;
}

std::string ChatWidget::Script() const {
  // The visitor's name, address and details through the vendor's command queue.
  ui::Json data = ui::Json::array();
  // Each detail becomes a two-element array, so a map of plan to Pro is sent as [["plan","Pro"]].
  for (const auto& [k, v] : visitor_) data.push_back({k, v});
  // The queue is created as a plain array if it does not exist yet; commands pushed at document
  // start wait there until the vendor's script takes them.
  std::string s = UploadPatch("_crispXhrPatched") +
                  "window.$crisp=window.$crisp||[];window.CRISP_WEBSITE_ID=" + JsString(website_id_) +
                  ";window.$crisp.push(['set','user:nickname',[" + JsString(nickname_) + "]]);";
  if (!email_.empty()) s += "window.$crisp.push(['set','user:email',[" + JsString(email_) + "]]);";
  s += "window.$crisp.push(['set','session:data',[" + data.dump() + "]]);";
  return s;
}

CustomerServicePage::CustomerServicePage(std::optional<UserInfo> user, std::optional<SubscribeInfo> subscribe,
                                         CustomerServiceLinks links)
    : Gtk::Box(Gtk::Orientation::VERTICAL),
      user_(std::move(user)),
      subscribe_(std::move(subscribe)),
      links_(std::move(links)) {
  InstallChatCss();
  add_css_class("zk-chat");
  set_vexpand(true);
  Repaint();
  tasks_.Spawn(InitCrisp());
}

CustomerServicePage::~CustomerServicePage() { *alive_ = false; }

// An id already held is used without any fetch; otherwise it is fetched. The id is trimmed in both
// cases, so one made of spaces counts as missing.
ui::Task<void> CustomerServicePage::InitCrisp() {
  const auto& l = AppLocalizations::of();
  std::shared_ptr<bool> alive = alive_;
  std::string id = ui::Trim(links_.heldCrisp ? links_.heldCrisp() : "");
  if (id.empty()) {
    std::optional<std::string> failure;
    if (links_.fetchCrisp) {
      auto fetched = co_await links_.fetchCrisp();
      if (!*alive) co_return;
      if (fetched)
        id = ui::Trim(*fetched);
      else
        failure = fetched.error().Message();
    }
    if (id.empty()) {
      // The reason is the fetch's own message if it failed, and a general text if it gave an empty
      // id or there is no way to fetch.
      error_ = l.loadingFailed() + ": " + failure.value_or(l.noFoundSubscription());
      Repaint();
      co_return;
    }
  }
  website_id_ = id;
  error_.reset();
  Repaint();
}

// Rebuilds the whole content each time, so a call while the chat is open would replace it and load
// it again.
void CustomerServicePage::Repaint() {
  const auto& l = AppLocalizations::of();
  chat_ = nullptr;
  while (Gtk::Widget* c = get_first_child()) remove(*c);
  if (error_) {
    auto* again = shop::MakeButton(l.retry(), "zk-filled");
    // The error stays on view until InitCrisp has found an id and clears it.
    again->signal_clicked().connect([this] { tasks_.Spawn(InitCrisp()); });
    append(*ChatErrorView(*error_, again));
    return;
  }
  if (!website_id_) {
    append(*ChatSpinner());
    return;
  }
  const std::string email = user_ ? user_->email : "";
  // Without a user the nickname is the general word for one, and the empty address is left out of
  // the script.
  chat_ = Gtk::make_managed<ChatWidget>(*website_id_, user_ ? user_->email : l.user(), email,
                                        crispVisitorData(subscribe_, links_.appVersion), links_);
  append(*chat_);
}

SalesmartlyCustomerServicePage::SalesmartlyCustomerServicePage(std::string address, std::optional<UserInfo> user,
                                                               CustomerServiceLinks links)
    : RetryingChat(buildCustomerServiceCacheKey(address, user ? std::optional<std::string>(user->email) : std::nullopt),
                   links),
      address_(std::move(address)) {
  Start();
}

std::string SalesmartlyCustomerServicePage::Address() const { return address_; }
std::string SalesmartlyCustomerServicePage::Script() const { return UploadPatch("_salesmartlyXhrPatched"); }

// ---- Chatwoot

ChatwootCustomerServicePage::ChatwootCustomerServicePage(std::string base, std::string token,
                                                         std::optional<UserInfo> user, CustomerServiceLinks links)
    : Gtk::Box(Gtk::Orientation::VERTICAL),
      base_(std::move(base)),
      token_(std::move(token)),
      user_(std::move(user)),
      links_(std::move(links)) {
  InstallChatCss();
  shop::InstallShopCss();
  add_css_class("zk-chat");
  set_vexpand(true);
  // No widget address exists yet, so this first call draws the spinner; Open calls it again once
  // the address is known.
  Repaint();
  tasks_.Spawn(Open());
}

ChatwootCustomerServicePage::~ChatwootCustomerServicePage() {
  *alive_ = false;
  // The cookie manager belongs to the network session, which can outlive the page, and its handler
  // holds a plain pointer to it.
  WatchCookies(nullptr);
}

// Moves the "changed" handler to another manager, or just takes it off for null. The same manager
// again changes nothing, so a repaint does not connect twice. The reference held keeps the old
// manager valid until its handler is disconnected.
void ChatwootCustomerServicePage::WatchCookies(WebKitCookieManager* cookies) {
  if (cookies == watched_cookies_) return;
  if (watched_cookies_) {
    g_signal_handler_disconnect(watched_cookies_, cookies_changed_);
    g_object_unref(watched_cookies_);
  }
  watched_cookies_ = cookies ? WEBKIT_COOKIE_MANAGER(g_object_ref(cookies)) : nullptr;
  cookies_changed_ = cookies ? g_signal_connect(cookies, "changed", G_CALLBACK(OnCookiesChanged), this) : 0;
}

// The signal does not say which cookie changed, so the conversation is looked up again each time.
void ChatwootCustomerServicePage::OnCookiesChanged(WebKitCookieManager*, gpointer self) {
  auto* page = static_cast<ChatwootCustomerServicePage*>(self);
  page->tasks_.Spawn(page->KeepConversation());
}

// Looks for a stored conversation under the user's address, then under "anonymous", and builds the
// widget address with whatever was found. Without storage, or with nothing stored, the widget
// starts a new conversation.
ui::Task<void> ChatwootCustomerServicePage::Open() {
  std::shared_ptr<bool> alive = alive_;
  const std::string owner = user_ && !user_->email.empty() ? user_->email : "anonymous";
  std::optional<std::string> conversation;
  if (links_.secure) {
    conversation = co_await links_.secure->getString(chatwootConversationKey(base_, token_, owner));
    if (!*alive) co_return;
    // A conversation begun before signing in goes on after it.
    if ((!conversation || conversation->empty()) && owner != "anonymous") {
      conversation = co_await links_.secure->getString(chatwootConversationKey(base_, token_, "anonymous"));
      if (!*alive) co_return;
    }
  }
  // An empty stored value counts as none, so that no blank conversation gets into the address.
  if (conversation && conversation->empty()) conversation.reset();
  const auto& current = MessageRegistry::instance().currentLocale();
  widget_url_ = chatwootWidgetUrl(base_, token_, chatwootLocale(current.value_or("en")), conversation);
  Repaint();
}

// Reads the widget site's cookies and stores the conversation token for the next opening. It runs
// after a load finishes and on each cookie change, so storing the same token repeatedly is normal.
ui::Task<void> ChatwootCustomerServicePage::KeepConversation() {
  if (!web_ || !links_.secure) co_return;
  // The widget keeps its conversation in a cookie of its site.
  std::shared_ptr<bool> alive = alive_;
  WebKitCookieManager* cookies =
      webkit_network_session_get_cookie_manager(webkit_web_view_get_network_session(web_->view()));
  ui::Completer<std::string> done;
  // This copy belongs to the callback, which frees it through the unique_ptr. The callback touches
  // nothing of the page, so it may run after the page is gone.
  auto* pending = new ui::Completer<std::string>(done);
  webkit_cookie_manager_get_cookies(
      cookies, widget_url_.c_str(), nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<ui::Completer<std::string>> completer(static_cast<ui::Completer<std::string>*>(data));
        std::string token;
        // On failure the list is null, the loop does not run and the token stays empty.
        GList* list = webkit_cookie_manager_get_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result, nullptr);
        for (GList* c = list; c; c = c->next) {
          auto* cookie = static_cast<SoupCookie*>(c->data);
          if (std::string(soup_cookie_get_name(cookie)) == "cw_conversation") token = soup_cookie_get_value(cookie);
        }
        g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
        completer->Complete(std::move(token));
      },
      pending);
  const std::string token = co_await done.future();
  // An empty token is not written, so a missing cookie does not wipe a conversation stored before.
  if (!*alive || token.empty()) co_return;
  // The key follows the present user: a conversation begun as "anonymous" is kept under the user's
  // address from here on.
  const std::string owner = user_ && !user_->email.empty() ? user_->email : "anonymous";
  (void)co_await links_.secure->setString(chatwootConversationKey(base_, token_, owner), token);
}

// Each call drops the old view and builds a new one, so the widget loads from the start again. The
// error has priority over the spinner, and the spinner over the widget.
void ChatwootCustomerServicePage::Repaint() {
  const auto& l = AppLocalizations::of();
  retry_button_ = nullptr;
  if (error_) {
    web_ = nullptr;
    while (Gtk::Widget* c = get_first_child()) remove(*c);
    retry_button_ = shop::MakeButton(l.retry(), "zk-filled");
    retry_button_->signal_clicked().connect([this] {
      error_.reset();
      // Set again so that the next view gets its loading cover.
      loading_ = true;
      tasks_.Spawn(Open());  // the conversation is read again and the widget loads afresh
    });
    append(*ChatErrorView(*error_, retry_button_));
    return;
  }
  while (Gtk::Widget* c = get_first_child()) remove(*c);
  web_ = nullptr;
  if (widget_url_.empty()) {
    append(*ChatSpinner());
    return;
  }
  auto* stack = Gtk::make_managed<Gtk::Overlay>();
  stack->set_vexpand(true);
  web_ = Gtk::make_managed<ChatWebView>(ChatWebView::Options{
      .address = widget_url_,
      .script = "if(!window.ReactNativeWebView){window.ReactNativeWebView={postMessage:function(){}};}",
      .loaded =
          [this] {
            loading_ = false;
            // Deferred until the web view's signal has returned; the flag covers a page closed in
            // between.
            Glib::signal_idle().connect_once([this, alive = alive_] {
              if (!*alive) return;
              // An overlay's added children come after its main child, so the next sibling of the
              // view is the cover, if one was added.
              if (Gtk::Widget* cover = web_ ? web_->get_next_sibling() : nullptr) cover->set_visible(false);
              tasks_.Spawn(KeepConversation());
            });
          },
      .failed =
          [this](const std::string& m) {
            loading_ = false;
            error_ = m;
            // The repaint destroys the very view that is reporting the failure, so it has to wait
            // until the signal is over.
            Glib::signal_idle().connect_once([this, alive = alive_] {
              if (*alive) Repaint();
            });
          },
  });
  stack->set_child(*web_);
  // Done for each new view, since its session decides which cookie manager has to be watched.
  WatchCookies(webkit_network_session_get_cookie_manager(webkit_web_view_get_network_session(web_->view())));
  // The widget loads beneath this cover, which hides the half-drawn page until the first load
  // finishes.
  if (loading_) {
    auto* cover = Gtk::make_managed<Gtk::Box>();
    cover->add_css_class("zk-chat");
    cover->append(*ChatSpinner(l.loading()));
    stack->add_overlay(*cover);
  }
  append(*stack);
}

}  // namespace zelk::app::account
