/*
 * Makes sure each geo database exists and is valid before rules use it. The three Init functions
 * share one routine, Ensure, and differ in message texts, URL, path and check: the data files must
 * load their "cn" list, the MMDB files must pass the mmdb check. What was already verified is
 * remembered per database for the life of the process, so later calls usually cost little more
 * than a lock and a file lookup. The lock is held through downloads, so a second caller waits and
 * then finds the work done.
 */
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>

#include "kernel/api/path.h"
#include "kernel/common/log/log.h"
#include "kernel/component/geodata/download.h"
#include "kernel/component/geodata/geodata.h"
#include "kernel/component/geodata/state.h"
#include "kernel/component/mmdb/mmdb.h"

namespace zelk::geodata {

namespace detail {
// Never destroyed, so the flags can still be read while the process exits.
UsageFlags& Usage() {
  static auto* flags = new UsageFlags();
  return *flags;
}
}  // namespace detail

namespace {

// One value for two files, so only the last one verified is remembered. After kMMDB, a switch to
// geodata mode finds it unequal to kDataFile and verifies the data file; switching back verifies
// the MMDB again.
enum GeoIPVerified : int { kNone = 0, kDataFile = 1, kMMDB = 2 };

// One mutex per database, so a slow GeoSite download does not hold up GeoIP or ASN.
struct InitState {
  std::mutex geoSiteMu, geoIPMu, asnMu;
  bool geoSiteVerified = false;  // under geoSiteMu
  bool asnVerified = false;      // under asnMu
  int geoIPVerified = kNone;     // under geoIPMu
};

InitState& State() {
  static auto* s = new InitState();
  return *s;
}

// Only a definite "no such file" counts as missing.
bool Missing(const std::string& path) {
  struct stat st;
  // Another failure, such as a denied permission, counts as present: the file then goes to
  // verification instead of being downloaded.
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

Result<void> Remove(const std::string& path) {
  if (std::remove(path.c_str()) != 0) return Failf("remove {}: {}", path, std::strerror(errno));
  return {};
}

// The messages of one database; the "%s" of the error texts is the cause.
struct Texts {
  const char* missing;         // info: the file is missing
  const char* finished;        // info after that download; none for the country MMDB
  const char* downloadFailed;  // error of that download
  const char* invalid;         // warning; the data files add ": " and the reason
  bool invalidWithReason;
  const char* removeFailed;
  const char* redownloadFailed;
};

// One database: download it when missing (onMissing then runs), verify it unless already
// verified, and replace an invalid file by a second download that is not verified again.
Result<void> Ensure(const Texts& t, const std::string& url, const std::string& path, bool verified,
                    const std::function<void()>& onMissing, const std::function<Result<void>()>& verify) {
  // Checked even when verified is true, so a file deleted while the process runs is downloaded
  // again.
  if (Missing(path)) {
    log::Infoln("{}", t.missing);
    if (auto d = DownloadToPathAndWait(url, path); !d) {
      return Failf("{}: {}", t.downloadFailed, d.error().Message());
    }
    if (t.finished) log::Infoln("{}", t.finished);
    if (onMissing) {
      // Two resets are needed: onMissing clears the caller's stored state, while verified is this
      // function's own copy. Clearing the stored state first means that a failure further down
      // leaves the new file marked as unverified.
      onMissing();
      verified = false;
    }
  }
  if (verified) return {};
  if (auto v = verify(); !v) {
    if (t.invalidWithReason) {
      log::Warnln("{}: {}", t.invalid, v.error().Message());
    } else {
      log::Warnln("{}", t.invalid);
    }
    // The download opens the path without truncating it, so a shorter new body would keep the tail
    // of the old file if it were not removed first.
    if (auto r = Remove(path); !r) return Failf("{}: {}", t.removeFailed, r.error().Message());
    // With no further check after this, a call makes at most two downloads, one for a missing file
    // and one for an invalid one: 180 s at 90 s each.
    if (auto d = DownloadToPathAndWait(url, path); !d) {
      return Failf("{}: {}", t.redownloadFailed, d.error().Message());
    }
  }
  return {};
}

// The error text is not logged, because both MMDB text sets have invalidWithReason false; it only
// marks the file as invalid.
Result<void> VerifyMMDB(const std::string& path) {
  if (!mmdb::Verify(path)) return Fail(Error("not an MMDB database"));
  return {};
}

constexpr Texts kGeoSiteTexts{"Can't find GeoSite.dat, start download",
                              "Download GeoSite.dat finish",
                              "can't download GeoSite.dat",
                              "GeoSite.dat invalid, remove and download",
                              true,
                              "can't remove invalid GeoSite.dat",
                              "can't download GeoSite.dat"};
constexpr Texts kGeoIPDataTexts{"Can't find GeoIP.dat, start download",
                                "Download GeoIP.dat finish",
                                "can't download GeoIP.dat",
                                "GeoIP.dat invalid, remove and download",
                                true,
                                "can't remove invalid GeoIP.dat",
                                "can't download GeoIP.dat"};
constexpr Texts kMMDBTexts{"Can't find MMDB, start download",
                           nullptr,
                           "can't download MMDB",
                           "MMDB invalid, remove and download",
                           false,
                           "can't remove invalid MMDB",
                           "can't download MMDB"};
constexpr Texts kASNTexts{"Can't find ASN.mmdb, start download",
                          "Download ASN.mmdb finish",
                          "can't download ASN.mmdb",
                          "ASN invalid, remove and download",
                          false,
                          "can't remove invalid ASN",
                          "can't download ASN"};

}  // namespace

Result<void> InitGeoSite() {
  // Set before the lock is taken, so the use is recorded even while a download runs or after it
  // failed.
  detail::Usage().geoSite.store(true);
  auto& s = State();
  std::lock_guard lock(s.geoSiteMu);
  auto r = Ensure(
      kGeoSiteTexts, GeoXUrls().GeoSite, api::Path().GeoSite(), s.geoSiteVerified, [&] { s.geoSiteVerified = false; },
      [] { return Verify(api::Path().GeositeName()); });
  // Set on success only, which includes a replaced file; after a failed check and a failed
  // replacement the next call tries again.
  if (r) s.geoSiteVerified = true;
  return r;
}

Result<void> InitGeoIP() {
  detail::Usage().geoIP.store(true);
  auto& s = State();
  std::lock_guard lock(s.geoIPMu);
  // The mode is read on each call, under the lock, and decides which of the two files this call
  // takes care of.
  if (GeodataMode()) {
    auto r = Ensure(
        kGeoIPDataTexts, GeoXUrls().GeoIp, api::Path().GeoIP(), s.geoIPVerified == kDataFile,
        [&] { s.geoIPVerified = kNone; }, [] { return Verify(api::Path().GeoipName()); });
    if (r) s.geoIPVerified = kDataFile;
    return r;
  }
  // A downloaded missing MMDB leaves the verification state as it is.
  const std::string path = api::Path().MMDB();
  auto r =
      Ensure(kMMDBTexts, GeoXUrls().Mmdb, path, s.geoIPVerified == kMMDB, nullptr, [&] { return VerifyMMDB(path); });
  if (r) s.geoIPVerified = kMMDB;
  return r;
}

Result<void> InitASN() {
  detail::Usage().asn.store(true);
  auto& s = State();
  std::lock_guard lock(s.asnMu);
  const std::string path = api::Path().ASN();
  // The lambdas refer to s and path, which outlive them because Ensure calls them before it
  // returns.
  auto r = Ensure(
      kASNTexts, GeoXUrls().ASN, path, s.asnVerified, [&] { s.asnVerified = false; }, [&] { return VerifyMMDB(path); });
  if (r) s.asnVerified = true;
  return r;
}

}  // namespace zelk::geodata
