// The node's state store: named objects ("identity.secret", "networks.d/<id>.conf", ...) kept
// by a file system that the node's owner supplies, and the rotation of a collided identity.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/common/errors/error.h"

namespace zelk::outbound::zerotier {

// Object names of the node's state.
inline constexpr std::string_view kIdentitySecret = "identity.secret";
inline constexpr std::string_view kIdentityPublic = "identity.public";
inline constexpr std::string_view kIdentitySavedAfterCollision = "identity.secret.saved_after_collision";

// The files below a state directory.
class StateFS {
 public:
  virtual ~StateFS() = default;
  // The file's bytes; a missing or unreadable file fails.
  virtual Result<std::vector<std::byte>> Open(const std::string& name) = 0;
  virtual Result<void> WriteFile(const std::string& name, std::span<const std::byte> bytes, unsigned permissions) = 0;
  virtual Result<void> Remove(const std::string& name) = 0;
};

class FileStore {
 public:
  explicit FileStore(std::shared_ptr<StateFS> fs) : fs_(std::move(fs)) {}

  // "ZeroTier state object not found" (kind kNotFound) for a missing object or one that gave
  // no bytes; "invalid ZeroTier state object name" for a name that is not a clean relative
  // slash-separated path.
  Result<std::vector<std::byte>> Get(std::string_view name) const;
  // Written with permission bits 0600.
  Result<void> Put(std::string_view name, std::span<const std::byte> bytes) const;
  // A missing object is no error.
  Result<void> Delete(std::string_view name) const;

  // After a collision: a stored secret identity is copied to the saved name and both
  // identity objects are deleted, so the next node makes a new identity. The failures are
  // joined into one error; a missing identity is none.
  Result<void> RotateCollidedIdentity() const;

 private:
  std::shared_ptr<StateFS> fs_;
};

bool ValidObjectName(std::string_view name);
Error ErrStateObjectNotFound();

}  // namespace zelk::outbound::zerotier
