/*
 * Grants and releases keys in one set, while a second set marks those the hook inserted. Both
 * change under one mutex, so the marked keys stay a subset of the held ones.
 */
#include "core/common/update_claims.h"

namespace zelk::core {

UpdateClaims& UpdateClaims::Instance() {
  static auto* c = new UpdateClaims();
  return *c;
}

bool UpdateClaims::claimUpdate(const std::string& key) {
  std::lock_guard lock(claim_lock_);
  // The insert reports whether the key was new, so test and claim are one step.
  return update_claims_.insert(key).second;
}

void UpdateClaims::releaseUpdate(const std::string& key) {
  std::lock_guard lock(claim_lock_);
  update_claims_.erase(key);
  // A mark left behind would let a later hook release free a key that a method has claimed since.
  hook_geo_claims_.erase(key);
}

void UpdateClaims::claimGeoUpdateFromHook(const std::string& name) {
  std::string key = "geo:" + name;
  std::lock_guard lock(claim_lock_);
  if (!update_claims_.insert(key).second) return;  // e.g. updateGeoData, whose task started it
  hook_geo_claims_.insert(std::move(key));
}

void UpdateClaims::releaseGeoUpdateFromHook(const std::string& name) {
  std::string key = "geo:" + name;
  std::lock_guard lock(claim_lock_);
  if (hook_geo_claims_.erase(key) == 0) return;  // a method's claim is the method's to release
  update_claims_.erase(key);
}

bool UpdateClaims::Held(const std::string& key) const {
  std::lock_guard lock(claim_lock_);
  return update_claims_.count(key) != 0;
}

}  // namespace zelk::core
