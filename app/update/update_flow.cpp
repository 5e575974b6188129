/*
 * Takes an accepted update from its link to a started, shown or postponed installer, as a
 * coroutine that is suspended while the view's dialogs are open. Early checks end in a notice or
 * the browser; past them, the downloaded path goes on to the step chosen in the completion dialog.
 * The view is held by reference throughout, so it must outlive the task.
 */
#include "app/update/update_flow.h"

#include "app/common/utils/text.h"
#include "app/enum/enum.h"
#include "app/l10n/l10n.h"

namespace zelk::app {

ui::Task<void> handleAppUpdateDownload(UpdateFlowView& view, std::string link, bool force, std::string version,
                                       std::optional<std::string> sha256, InstallerDownload options) {
  const auto& l = AppLocalizations::of();
  link = ui::Trim(link);
  if (link.empty()) {
    view.notice(l.updateApiNoDownloadLink(Name(SupportPlatform::Linux)));
    co_return;
  }
  // A digest of blanks alone counts as none.
  bool verifiable = sha256 && !ui::Trim(*sha256).empty();
  if (!isDirectInstallerUrl(link) || !verifiable) {
    if (!view.openInBrowser(link)) view.notice(l.unableToOpenLink());
    co_return;
  }
  options.sha256 = sha256;
  std::string fileName = installerFileNameFromUrl(link, installerFallbackName(version));
  // The dialog starts the run and supplies the token and progress callback; the rest is captured
  // by value.
  auto path = co_await view.downloadDialog(
      fileName, [fileName, link, options](std::shared_ptr<CancelToken> token, InstallerProgress progress) {
        return downloadInstallerFile(std::move(token), std::move(progress), fileName, link, options);
      });
  if (!path) co_return;
  switch (co_await view.completionDialog(force)) {
    case UpdateFlowView::Completion::install: {
      auto launched = co_await launchDownloadedInstaller(*path);
      if (!launched) {
        view.notice(l.update() + ": " + launched.error().Message());
        // No exit after a failed start.
        co_return;
      }
      co_await ui::Delay(std::chrono::milliseconds(400));
      view.exitApplication();
      co_return;
    }
    case UpdateFlowView::Completion::openFolder: {
      auto opened = co_await openInstallerContainingFolder(*path);
      if (!opened) view.notice(opened.error().Message());
      co_return;
    }
    case UpdateFlowView::Completion::later:
      co_return;
  }
}

}  // namespace zelk::app
