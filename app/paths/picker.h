// Opening and saving files through the desktop's file chooser, starting in the downloads
// folder: a configuration file for the editor, the exported logs, a saved QR code.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/common/async/task.h"
#include "app/common/error/error.h"

namespace zelk::app {

// The desktop's dialogs; none when cancelled. A chosen location is a path or a file:// URI.
class FileChooser {
 public:
  virtual ~FileChooser() = default;
  virtual ui::Future<std::optional<std::string>> openFile(std::string startDir) = 0;
  // The dialog may store the bytes itself; the picker writes them too when the place is local.
  virtual ui::Future<std::optional<std::string>> saveFile(std::string suggestedName, std::string bytes,
                                                          std::string startDir) = 0;
};

class Picker {
 public:
  Picker(std::shared_ptr<FileChooser> chooser, std::string downloadsDir)
      : chooser_(std::move(chooser)), downloads_(std::move(downloadsDir)) {}

  ui::Task<std::optional<std::string>> pickerFile();
  // The chosen location, with the bytes written there when it is a local file.
  ui::Task<ui::Result<std::optional<std::string>>> saveFile(std::string fileName, std::string bytes);
  // Saves the temporary file's bytes (an empty file when it is missing), then deletes it,
  // whatever was chosen.
  ui::Task<ui::Result<std::optional<std::string>>> saveFileWithPath(std::string fileName, std::string tempPath);

 private:
  std::shared_ptr<FileChooser> chooser_;
  std::string downloads_;
};

// The local path of a chosen location: a plain path, or a file:// URI decoded; none otherwise.
std::optional<std::string> LocalPathOf(const std::string& location);

}  // namespace zelk::app
