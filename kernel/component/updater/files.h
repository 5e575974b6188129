// File operations of the updaters: replacements go through a temporary file beside the target
// and a rename, so the target holds either its old bytes or the new ones.
#pragma once

#include <sys/types.h>
#include <string>
#include <string_view>

#include "kernel/common/errors/error.h"

namespace zelk::updater {

// New contents of `target`, written to a temporary file beside it (so that it can be checked
// as a file) and renamed over the target by Commit; removed when not committed.
class StagedFile {
 public:
  // Creates the missing parent directories (0755) and the temporary file with `mode` less
  // the umask.
  static Result<StagedFile> Create(const std::string& target, mode_t mode);
  StagedFile(StagedFile&& o) noexcept;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  StagedFile& operator=(StagedFile&&) = delete;
  ~StagedFile();

  int Fd() const { return fd_; }
  const std::string& Path() const { return path_; }
  Result<void> Write(std::string_view bytes);
  // Syncs, closes and renames over the target.
  Result<void> Commit();

 private:
  StagedFile(int fd, std::string path, std::string target)
      : fd_(fd), path_(std::move(path)), target_(std::move(target)) {}
  int fd_;
  std::string path_;
  std::string target_;
};

// Replaces the file by the bytes (mode 0666 less the umask) through a StagedFile.
Result<void> writeFileAtomic(const std::string& path, std::string_view bytes);

// Copies source over destination with the source's mode through a temporary file in the
// destination's directory and a rename: a running executable is replaced whole or not at all.
Result<void> replaceFile(const std::string& source, const std::string& destination);

// Plain copy, creating or truncating destination with the source's mode.
Result<void> copyFile(const std::string& source, const std::string& destination);

// "<op> <path>: <reason>" for errno.
Error pathError(std::string_view op, std::string_view path, int err);

}  // namespace zelk::updater
