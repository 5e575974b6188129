/*
 * Turns named state objects into calls on the supplied file system. Get, Put and Delete each check
 * the name before the file system sees it, so a name cannot climb out of the state directory with
 * "..". The rotation of an identity is built from Put and Delete, but reads the secret directly to
 * keep the cause of a failed read.
 */
#include "kernel/adapter/outbound/zerotiernode/store.h"

namespace zelk::outbound::zerotier {
namespace {

// Octal: the owner may read and write, nobody else. Secret identities are written with it.
constexpr unsigned kObjectPermissions = 0600;

Error ErrInvalidName() { return Error("invalid ZeroTier state object name", ErrorKind::kInvalidArgument); }

bool MissingFile(const Error& e) { return e.Is(ErrorKind::kNotFound); }

}  // namespace

bool ValidObjectName(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos) return false;
  // The bound is <= so that a trailing slash is seen: for "a/" the second round starts at 2, the
  // size, finds an empty part and rejects the name.
  for (size_t at = 0; at <= name.size();) {
    // Without a further slash, find gives npos and min cuts it to the size; at then becomes size +
    // 1 and the loop ends.
    const size_t slash = std::min(name.find('/', at), name.size());
    const std::string_view part = name.substr(at, slash - at);
    if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos) return false;
    at = slash + 1;
  }
  return true;
}

Error ErrStateObjectNotFound() { return Error("ZeroTier state object not found", ErrorKind::kNotFound); }

Result<std::vector<std::byte>> FileStore::Get(std::string_view name) const {
  if (!ValidObjectName(name)) return Fail(ErrInvalidName());
  auto bytes = fs_->Open(std::string(name));
  // Each failure to open becomes "not found", so callers cannot tell an unreadable object from an
  // absent one.
  if (!bytes || bytes->empty()) return Fail(ErrStateObjectNotFound());
  return bytes;
}

Result<void> FileStore::Put(std::string_view name, std::span<const std::byte> bytes) const {
  if (!ValidObjectName(name)) return Fail(ErrInvalidName());
  return fs_->WriteFile(std::string(name), bytes, kObjectPermissions);
}

Result<void> FileStore::Delete(std::string_view name) const {
  if (!ValidObjectName(name)) return Fail(ErrInvalidName());
  auto r = fs_->Remove(std::string(name));
  if (!r && MissingFile(r.error())) return {};
  return r;
}

Result<void> FileStore::RotateCollidedIdentity() const {
  std::vector<Error> failures;
  // Not through Get, which would hide a read error as "not found".
  auto secret = fs_->Open(std::string(kIdentitySecret));
  if (!secret && !MissingFile(secret.error())) failures.push_back(Errorf("read collided identity: {}", secret.error()));
  if (secret && !secret->empty()) {
    if (auto r = Put(kIdentitySavedAfterCollision, *secret); !r)
      failures.push_back(Errorf("save collided identity: {}", r.error()));
  }
  // Each step runs whatever the earlier ones gave, so one call reports all the failures.
  if (auto r = Delete(kIdentitySecret); !r)
    failures.push_back(Errorf("remove collided secret identity: {}", r.error()));
  if (auto r = Delete(kIdentityPublic); !r)
    failures.push_back(Errorf("remove collided public identity: {}", r.error()));
  if (failures.empty()) return {};
  std::string text;
  // The messages are joined by newlines before the list itself is moved into the error.
  for (const auto& f : failures) text += (text.empty() ? "" : "\n") + f.Message();
  return Fail(Error::Wrap(std::move(text), std::move(failures)));
}

}  // namespace zelk::outbound::zerotier
