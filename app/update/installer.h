// The installer side of an application update: whether a link is a direct installer
// download, the local file name, the download into the updates directory (with progress and
// cancellation, through a partial file that never survives a failure), and the hand-over of
// the downloaded file to the desktop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/common/async/async.h"
#include "app/common/error/error.h"
#include "app/http/http_client.h"

namespace zelk::app {

// An https link whose path, or the value of one of its file-name query keys ("filename",
// "file", "name", "download"), ends with an installer extension (any case).
bool isDirectInstallerUrl(const std::string& link);
// The file name the link names (query keys first, then the path), a single path component;
// the fallback when it names none.
std::string installerFileNameFromUrl(const std::string& link, const std::string& fallback);
// "Zelk云_" + the version (other than ASCII letters, digits, ".", "_", "-" as "_") + ".AppImage".
std::string installerFallbackName(const std::string& version);

struct InstallerDownload {
  std::string updatesDir;  // <data directory>/updates, created on first use
  std::string userAgent;   // the browser-like User-Agent
  // The SHA-256 (hexadecimal) that the update information publishes for the file: a download
  // that does not match it fails and is deleted.
  std::optional<std::string> sha256;
  ProxyStateReader reader;  // the proxy rule's view; direct when unset
  ui::Duration connectTimeout = std::chrono::seconds(20);
  ui::Duration receiveTimeout = std::chrono::seconds(1800);
};

// Received bytes and the total (0 when the server gives no size), on the main loop.
using InstallerProgress = std::function<void(int64_t received, int64_t total)>;

// Streams the link into updatesDir/fileName + ".part" and renames it to the final path, which
// it gives. Redirects: at most 8, https only; a status from 200 to 399 succeeds.
ui::Task<ui::Result<std::string>> downloadInstallerFile(std::shared_ptr<CancelToken> token, InstallerProgress progress,
                                                        std::string fileName, std::string link,
                                                        InstallerDownload options);

// An AppImage is made executable and started detached; any other file goes to xdg-open.
ui::Task<ui::Result<void>> launchDownloadedInstaller(std::string path);
// xdg-open on the file's directory.
ui::Task<ui::Result<void>> openInstallerContainingFolder(std::string path);

}  // namespace zelk::app
