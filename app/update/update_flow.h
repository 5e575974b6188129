// The update download flow once the user accepted an update: a link without a file of its
// own goes to the browser; an installer is downloaded in a dialog with progress and
// cancellation, then the user installs now (the application exits 400 ms after the
// installer started), opens its folder, or leaves it for later.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/common/async/async.h"
#include "app/update/installer.h"

namespace zelk::app {

// The window's side of the flow.
class UpdateFlowView {
 public:
  using DownloadRun = std::function<ui::Task<ui::Result<std::string>>(std::shared_ptr<CancelToken>, InstallerProgress)>;
  enum class Completion { later, openFolder, install };

  virtual ~UpdateFlowView() = default;
  virtual void notice(std::string text) = 0;
  // False when no browser could be started.
  virtual bool openInBrowser(const std::string& link) = 0;
  // The download dialog (not dismissible): runs the download with a cancel token it offers to
  // the user and shows its progress; closes with the path, or with none when the user
  // cancelled, or after showing the failure.
  virtual ui::Task<std::optional<std::string>> downloadDialog(std::string fileName, DownloadRun run) = 0;
  // Not dismissible when forced.
  virtual ui::Task<Completion> completionDialog(bool force) = 0;
  virtual void exitApplication() = 0;
};

// Downloaded installers are started only when the update information published their
// SHA-256; without one the link goes to the browser like any other page.
ui::Task<void> handleAppUpdateDownload(UpdateFlowView& view, std::string link, bool force, std::string version,
                                       std::optional<std::string> sha256, InstallerDownload options);

}  // namespace zelk::app
