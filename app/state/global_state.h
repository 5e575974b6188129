// The process-wide state that every part of the UI reaches without a widget: the start-up
// flags, the package information, the User-Agent tag, and the common ways of telling the user
// something (a passing notifier, a message dialog, any modal dialog) and of running an action
// that may fail (safeRun, loadingRun), so that failures are reported in one manner.
// The window side (the root navigator's context, its status manager and dialogs) is the
// shell's, behind `Presenter`; without one nothing can be shown.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/common/async/async.h"
#include "app/common/print/print.h"
#include "app/l10n/l10n.h"
#include "app/models/patch_config.h"
#include "app/state/loading/loading.h"
#include "app/state/user_agent.h"

namespace zelk::app::widgets {
class CommonTheme;
class Measure;
}  // namespace zelk::app::widgets

namespace zelk::app {

// A modal dialog as the shell shows it: a title, a selectable message and buttons, each
// closing the dialog with its value.
struct Dialog {
  struct Action {
    std::string label;
    bool value = false;
    bool operator==(const Action&) const = default;
  };
  std::string title;
  std::string message;
  std::vector<Action> actions;
  bool operator==(const Dialog&) const = default;

  // How every modal dialog appears.
  static constexpr double kBarrierOpacity = 0.38;
  static constexpr const char* kBarrierLabel = "Dismiss";
  static constexpr int kOpenMillis = 150;
  static constexpr int kCloseMillis = 75;
  static constexpr double kBlurSigma = 5;
  static constexpr int kMessageWidth = 300;
  static constexpr int kMessageMaxHeight = 200;
};

// A modal dialog with one text field and Cancel and Confirm: it closes with the entered text
// on Confirm (only while the text is valid), with none when cancelled or dismissed.
struct InputDialog {
  std::string title;
  std::string value;                // the initial text
  bool obscure = false;             // hidden as a password
  std::optional<size_t> maxLength;  // in characters; typing and pasting stop there
  // Validation as the user types; otherwise only when Confirm is pressed.
  bool validateWhileTyping = false;
  // Whether the text may be confirmed; none accepts every text.
  std::function<bool(std::string_view)> validator;
};

// The root navigator's side, installed by the shell.
class Presenter {
 public:
  virtual ~Presenter() = default;
  // Whether the root navigator has a current context.
  virtual bool hasContext() const = 0;
  // An info notifier without an action through the status manager; false when there is none.
  virtual bool notify(const std::string& message) = 0;
  // Takes back the notifier of that text shown by notify, when it is still there. A side that
  // keeps no notifier has none to take back.
  virtual void withdraw(const std::string& message) { (void)message; }
  // Shows the dialog; completes with the value it closed with, none when the barrier
  // dismissed it.
  virtual ui::Future<std::optional<bool>> showDialog(Dialog dialog, bool dismissible) = 0;
  // Shows the input dialog; completes with the confirmed text, none when it was cancelled or
  // dismissed. A side without text fields cannot ask: it answers none at once.
  virtual ui::Future<std::optional<std::string>> showInputDialog(InputDialog dialog, bool dismissible) {
    (void)dialog;
    (void)dismissible;
    return ui::MakeReadyFuture<std::optional<std::string>>(std::nullopt);
  }
};

struct PackageInfo {
  std::string appName;
  std::string packageName;
  std::string version;
};

struct SafeRunOptions {
  bool silence = true;
  std::optional<std::string> title;
  std::function<void()> onStart;
  std::function<void()> onEnd;
};

class GlobalState {
 public:
  static GlobalState& instance();

  void SetPresenter(std::shared_ptr<Presenter> presenter) { presenter_ = std::move(presenter); }

  // Set once by the bootstrap; reading it earlier fails.
  void SetAppEnv(std::string env) { app_env_ = std::move(env); }
  ui::Result<std::string> appEnv() const;
  void SetPackageInfo(PackageInfo info) { package_info_ = std::move(info); }
  const std::optional<PackageInfo>& packageInfo() const { return package_info_; }

  bool startupPending = true;
  std::optional<std::string> lastConfigMd5;
  bool attached = false;
  std::string uaTag;

  std::string browserUserAgent() const { return BrowserUserAgent(uaTag); }
  // The patch's global User-Agent when it is not blank, else the resolved subscription one.
  std::string ua(const PatchVortaConfig& patch, const std::optional<std::string>& remoteSubscriptionUa) const;
  // Never offered; fails like appEnv before the bootstrap set it.
  ui::Result<bool> canCrashCore() const;

  // The theme and the text metrics of the UI, replaced as a whole by the theme root on each of
  // its changes; none before the first.
  const std::shared_ptr<widgets::CommonTheme>& theme() const { return theme_; }
  const std::shared_ptr<widgets::Measure>& measure() const { return measure_; }
  void SetTheme(std::shared_ptr<widgets::CommonTheme> theme) { theme_ = std::move(theme); }
  void SetMeasure(std::shared_ptr<widgets::Measure> measure) { measure_ = std::move(measure); }

  void showNotifier(const std::string& message);
  // Takes back what showNotifier showed of that text.
  void dismissNotifier(const std::string& message);
  // Title none: "tip"; buttons cancel (false) when cancelable, then confirm (true).
  ui::Future<ui::Result<std::optional<bool>>> showMessage(std::string message,
                                                          std::optional<std::string> title = std::nullopt,
                                                          bool cancelable = true,
                                                          std::optional<std::string> confirmText = std::nullopt,
                                                          std::optional<bool> dismissible = std::nullopt);
  // Fails without a presenter context.
  ui::Future<ui::Result<std::optional<bool>>> showCommonDialog(Dialog dialog,
                                                               std::optional<bool> dismissible = std::nullopt);
  // The same for an input dialog: the confirmed text, none when cancelled or dismissed.
  ui::Future<ui::Result<std::optional<std::string>>> showCommonDialog(InputDialog dialog,
                                                                      std::optional<bool> dismissible = std::nullopt);

  // Runs the task; a failure is logged, shown (notifier when silent, else a message dialog
  // that is waited for) and gives none. Only a failure to report it escapes.
  template <class T>
  ui::Task<ui::Result<std::optional<T>>> safeRun(std::function<ui::Task<ui::Result<T>>()> task,
                                                 SafeRunOptions options = {});
  // safeRun with the loading indicator of the tag around it, and a dialog by default.
  template <class T>
  ui::Task<ui::Result<std::optional<T>>> loadingRun(std::function<ui::Task<ui::Result<T>>()> task,
                                                    std::optional<std::string> tag, bool silence = false);

 private:
  ui::Task<ui::Result<void>> ReportFailure(ui::Error error, SafeRunOptions options);
  // What the presenter shows, or a failure without a navigator context.
  template <class T>
  ui::Future<ui::Result<T>> ShowOnPresenter(const std::function<ui::Future<T>(Presenter&)>& show);

  std::shared_ptr<Presenter> presenter_;
  std::shared_ptr<widgets::CommonTheme> theme_;
  std::shared_ptr<widgets::Measure> measure_;
  std::optional<std::string> app_env_;
  std::optional<PackageInfo> package_info_;
};

inline GlobalState& globalState() { return GlobalState::instance(); }

template <class T>
ui::Task<ui::Result<std::optional<T>>> GlobalState::safeRun(std::function<ui::Task<ui::Result<T>>()> task,
                                                            SafeRunOptions options) {
  if (options.onStart) options.onStart();
  std::optional<ui::Error> failure;
  try {
    ui::Result<T> r = co_await task();
    if (r) {
      if (options.onEnd) options.onEnd();
      co_return std::optional<T>(std::move(*r));
    }
    failure = r.error();
  } catch (...) {
    failure = ui::Error::FromCurrentException();
  }
  ui::Result<void> reported = co_await ReportFailure(*failure, options);
  if (options.onEnd) options.onEnd();
  if (!reported) co_return ui::Fail(reported.error());
  co_return std::optional<T>();
}

template <class T>
ui::Task<ui::Result<std::optional<T>>> GlobalState::loadingRun(std::function<ui::Task<ui::Result<T>>()> task,
                                                               std::optional<std::string> tag, bool silence) {
  SafeRunOptions options;
  options.silence = silence;
  if (tag) {
    options.onStart = [t = *tag] { Loading::instance().start(t); };
    options.onEnd = [t = *tag] { Loading::instance().stop(t); };
  }
  co_return co_await safeRun<T>(std::move(task), std::move(options));
}

}  // namespace zelk::app
