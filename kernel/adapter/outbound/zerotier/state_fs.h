// The files of the node's state below the outbound's state directory. Writes that fail are
// logged with the outbound's name and reported to the node, which decides what to do.
#pragma once

#include <string>

#include "kernel/adapter/outbound/zerotiernode/store.h"

namespace zelk::outbound {

class ZeroTierStateFS final : public zerotier::StateFS {
 public:
  ZeroTierStateFS(std::string directory, std::string outbound)
      : directory_(std::move(directory)), outbound_(std::move(outbound)) {}
  // A missing file fails with kind kNotFound.
  Result<std::vector<std::byte>> Open(const std::string& name) override;
  // Makes the parent directory (0700) when missing, then writes the file in place.
  Result<void> WriteFile(const std::string& name, std::span<const std::byte> bytes, unsigned permissions) override;
  Result<void> Remove(const std::string& name) override;

 private:
  std::string directory_;
  std::string outbound_;
};

// Makes the directory and its missing parents with the mode.
Result<void> MakeDirectories(const std::string& path, unsigned mode);

}  // namespace zelk::outbound
