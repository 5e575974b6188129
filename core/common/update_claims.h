// Busy claims of provider and geo updates. A provider update holds "provider:" + its name, a
// geo update "geo:" + the database name; a key is held by one update at a time. The geo
// updater's status hook claims the databases it updates on its own (periodic updates) and
// releases only those claims, never one that a method holds.
#pragma once

#include <mutex>
#include <set>
#include <string>

namespace zelk::core {

class UpdateClaims {
 public:
  // The process's claims, created empty at start.
  static UpdateClaims& Instance();

  // Grants the key unless it is held.
  bool claimUpdate(const std::string& key);
  void releaseUpdate(const std::string& key);
  // An update of the database starts: claimed for the updater unless someone holds it.
  void claimGeoUpdateFromHook(const std::string& name);
  // That update ended: released only when the hook took the claim.
  void releaseGeoUpdateFromHook(const std::string& name);
  bool Held(const std::string& key) const;

 private:
  mutable std::mutex claim_lock_;  // held for the set operations only
  std::set<std::string> update_claims_;
  std::set<std::string> hook_geo_claims_;  // the keys of update_claims_ the hook took
};

}  // namespace zelk::core
