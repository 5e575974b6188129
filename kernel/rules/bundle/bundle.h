// The rule-set bundle: a 7z archive in the home directory whose members seed rule providers
// that have no local copy yet.
#pragma once

#include <memory>
#include <string>

#include "kernel/common/errors/error.h"
#include "kernel/component/resource/fetcher_core.h"

namespace zelk::rules::bundle {

// One member of the open archive. Closing closes the member and then the archive.
class File {
 public:
  virtual ~File() = default;
  // The member's whole content.
  virtual Result<std::string> ReadAll() = 0;
  // The member's modification time; the zero time when the archive does not record one.
  virtual resource::WallTime ModTime() const = 0;
  // Both errors joined when either step fails; later calls do nothing.
  virtual Result<void> Close() = 0;
};

// Opens the archive of the home directory without password ("open bundle file error: %w"),
// then the member at the path ("open path in bundle file error: %w", the archive closed).
Result<std::unique_ptr<File>> Open(const std::string& path);

// The fetcher's opener of the member at the path; none for an empty path.
resource::BundleOpener MakeBundleFile(const std::string& path);

}  // namespace zelk::rules::bundle
