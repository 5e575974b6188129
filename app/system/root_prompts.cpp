/*
 * Connects the system layer's password prompt and error notice to the application's dialog and
 * notifier. UseRootPrompts installs two callbacks; the prompt one starts a task that shows the
 * dialog and returns what was typed.
 */
#include "app/system/root_prompts.h"

#include "app/common/print/print.h"
#include "app/l10n/l10n.h"
#include "app/status/status_manager.h"

namespace zelk::app {
namespace {

constexpr size_t kAdminPasswordLimit = 512;

}  // namespace

InputDialog AdminPasswordDialog() {
  InputDialog dialog;
  dialog.title = AppLocalizations::of().pleaseInputAdminPassword();
  dialog.obscure = true;
  dialog.maxLength = kAdminPasswordLimit;
  dialog.validateWhileTyping = true;
  dialog.validator = [](std::string_view text) { return !text.empty(); };
  return dialog;
}

ui::Future<std::optional<std::string>> askAdminPassword() {
  return ui::Start([]() -> ui::Task<std::optional<std::string>> {
    ui::Result<std::optional<std::string>> typed = co_await globalState().showCommonDialog(AdminPasswordDialog());
    // A dialog that cannot be shown gives the same empty result as a dismissal, so callers handle
    // one case; the log tells them apart.
    if (!typed) {
      ui::commonPrint().log("the admin password dialog cannot be shown: " + ui::compactError(typed.error()),
                            ui::PrintLevel::warning);
      co_return std::nullopt;
    }
    // Moved, not copied: the one buffer goes on to the caller, who wipes it.
    co_return std::move(*typed);
  }());
}

void UseRootPrompts(SystemServices& services) {
  services.askAdminPassword = [] { return askAdminPassword(); };
  services.showErrorNotice = [](const std::string& text) { showNotifier(text, MessageLevel::error); };
}

}  // namespace zelk::app
