/*
 * Passes the file dialog's answer on to disk: the chosen location is turned into a local path
 * where possible, and the bytes are written there on a worker. Saving from a temporary file reads
 * it first, goes through the same save, and then deletes it.
 */
#include "app/paths/picker.h"

#include <glib.h>

#include <fstream>
#include <sstream>

#include "app/common/async/worker.h"
#include "app/common/file/safe_file.h"

namespace zelk::app {

std::optional<std::string> LocalPathOf(const std::string& location) {
  if (location.starts_with("/")) return location;
  if (!location.starts_with("file://")) return std::nullopt;
  // Returns null for a malformed URI, otherwise a string that must be released with g_free, hence
  // the copy before returning.
  gchar* path = g_filename_from_uri(location.c_str(), nullptr, nullptr);
  if (path == nullptr) return std::nullopt;
  std::string out(path);
  g_free(path);
  return out;
}

ui::Task<std::optional<std::string>> Picker::pickerFile() { co_return co_await chooser_->openFile(downloads_); }

ui::Task<ui::Result<std::optional<std::string>>> Picker::saveFile(std::string fileName, std::string bytes) {
  // The bytes are copied into the dialog because they are needed again for the local write below.
  auto chosen = co_await chooser_->saveFile(fileName, bytes, downloads_);
  if (!chosen) co_return std::optional<std::string>();
  if (auto local = LocalPathOf(*chosen)) {
    auto written =
        co_await ui::OnWorker([path = *local, bytes = std::move(bytes)] { return ui::safeWriteAsString(path, bytes); });
    if (!written) co_return ui::Fail(written.error());
  }
  co_return chosen;
}

ui::Task<ui::Result<std::optional<std::string>>> Picker::saveFileWithPath(std::string fileName, std::string tempPath) {
  auto bytes = co_await ui::OnWorker([tempPath]() -> ui::Result<std::string> {
    if (auto info = ui::getFileInfo(tempPath); info && !*info) {
      if (auto r = ui::safeWriteAsString(tempPath, ""); !r) return ui::Fail(r.error());
    }
    std::ifstream in(tempPath, std::ios::binary);
    if (!in) return ui::Fail(ui::Error::Io("cannot read " + tempPath));
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  });
  // A failed read returns before the deletion, so the temporary file stays.
  if (!bytes) co_return ui::Fail(bytes.error());
  // The outcome is held until the deletion has run, so cancelling or a failed write still removes
  // the file.
  auto saved = co_await saveFile(std::move(fileName), std::move(*bytes));
  (void)co_await ui::OnWorker([tempPath] { return ui::safeDelete(tempPath); });
  co_return saved;
}

}  // namespace zelk::app
