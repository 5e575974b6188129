// The update dialogs: the announcement of a new version (its badge and release notes, "Later"
// unless the update is forced, "Update"), the download of its installer with a progress ring
// and "Cancel", and the finished download's choices (exit and install, open the folder, and
// "Install later" unless forced). A forced update's dialogs cannot be dismissed. The flow
// between them is handleAppUpdateDownload's. Main loop only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "app/common/async/task.h"
#include "app/update/update_flow.h"
#include "app/widgets/modal/modal_host.h"

namespace zelk::app::settings_pages {

enum class AppUpdateDiscoverResult { update, later };

// The badge: "New version" for an empty version, else the version with a "v" in front unless
// it has one ("v" or "V") already.
std::string UpdateVersionBadge(const std::string& version);
// The notes, or "New version available" when they are blank.
std::string UpdateNotesText(const std::string& notes);
// The ring's progress after `received` of `total` bytes (0: no length announced).
double UpdateProgress(double current, int64_t received, int64_t total);

// None when dismissed.
ui::Task<std::optional<AppUpdateDiscoverResult>> showAppUpdateDiscoverDialog(widgets::ModalHost& host,
                                                                             std::string notes, bool force,
                                                                             std::string version);

// The flow's window side in the modal layers of `host`.
class DialogUpdateFlowView : public UpdateFlowView {
 public:
  DialogUpdateFlowView(widgets::ModalHost& host, std::function<void()> exit) : host_(host), exit_(std::move(exit)) {}
  void notice(std::string text) override;
  bool openInBrowser(const std::string& link) override;
  ui::Task<std::optional<std::string>> downloadDialog(std::string fileName, DownloadRun run) override;
  ui::Task<Completion> completionDialog(bool force) override;
  void exitApplication() override;

 private:
  widgets::ModalHost& host_;
  std::function<void()> exit_;
  std::string file_name_;
};

// Opens a web address (http or https only) in the desktop's browser; false when it cannot.
bool OpenWebLink(const std::string& link);

// The outermost modal host in the window; none before the window has its page.
widgets::ModalHost* WindowModalHost(GtkWindow* window);

}  // namespace zelk::app::settings_pages
