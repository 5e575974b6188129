// The geo database updater: single updates, the all-databases run and the periodic task.
#include <malloc.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <mutex>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel/api/path.h"
#include "kernel/common/atomic/typed.h"
#include "kernel/common/context/context.h"
#include "kernel/common/log/log.h"
#include "kernel/common/runtime/runtime.h"
#include "kernel/common/utils/hash.h"
#include "kernel/component/geodata/geodata.h"
#include "kernel/component/geodata/loader.h"
#include "kernel/component/mmdb/database.h"
#include "kernel/component/mmdb/mmdb.h"
#include "kernel/component/resource/file.h"
#include "kernel/component/resource/vehicle.h"
#include "kernel/component/updater/files.h"
#include "kernel/component/updater/geo_internal.h"
#include "kernel/component/updater/updater.h"

namespace zelk::updater {
namespace {

constexpr auto kGeoDownloadTimeout = std::chrono::seconds(90);

atomic::Bool auto_update_;
// In hours. A change takes effect when RegisterGeoUpdaterWithCancel is called again; a running
// task keeps the interval it was started with.
atomic::Int64 update_interval_{24};

// Guards the pointer hook_, not the call through it.
std::mutex hook_mu_;
std::shared_ptr<const GeoUpdateHookFn> hook_;

// Copies the pointer under the lock and calls the hook after letting go. The hook may therefore
// set another hook without a deadlock, and the copy keeps the old function alive until its call
// returns.
void sendGeoUpdateStatus(const std::string& type, bool updating, bool skipped, const std::optional<Error>& error) {
  std::shared_ptr<const GeoUpdateHookFn> hook;
  {
    std::lock_guard lock(hook_mu_);
    hook = hook_;
  }
  // The pointer is null until a hook is first set, and the function inside is empty when an empty
  // one was set.
  if (hook && *hook) (*hook)(type, updating, skipped, error);
}

enum class Check { MaxMind, GeoIPList, GeoSiteList };

// Describes one database for the shared update steps. URL and path are functions, not strings, so
// each update reads the current settings. The objects below live as long as the process, which
// lets coroutines hold plain pointers to them.
struct GeoDb {
  std::string type;  // hook and method name
  std::string word;  // in messages
  std::string (*url)();
  std::string (*path)();
  Check check;
  void (*swap)();  // after a replacement
};

const GeoDb kMMDB{
    "MMDB",         "MMDB",        [] { return geodata::GeoXUrls().Mmdb; }, [] { return api::Path().MMDB(); },
    Check::MaxMind, mmdb::ReloadIP};
const GeoDb kASN{
    "ASN",          "ASN",          [] { return geodata::GeoXUrls().ASN; }, [] { return api::Path().ASN(); },
    Check::MaxMind, mmdb::ReloadASN};
const GeoDb kGeoIP{"GEOIP",
                   "GeoIP",
                   [] { return geodata::GeoXUrls().GeoIp; },
                   [] { return api::Path().GeoIP(); },
                   Check::GeoIPList,
                   geodata::ClearGeoIPCache};
const GeoDb kGeoSite{"GEOSITE",
                     "GeoSite",
                     [] { return geodata::GeoXUrls().GeoSite; },
                     [] { return api::Path().GeoSite(); },
                     Check::GeoSiteList,
                     geodata::ClearGeoSiteCache};

// The text of why the bytes are not the database, or nothing when they are.
std::optional<std::string> checkData(Check check, const std::string& stagedPath, std::string_view bytes) {
  if (check == Check::MaxMind) {
    // The MaxMind reader is given a path, which is why the bytes are staged in a file before they
    // are checked. The list formats are parsed from memory instead.
    auto db = mmdb::Database::Open(stagedPath);  // closed again at once
    if (!db) return db.error().Message();
    return std::nullopt;
  }
  auto loader = geodata::GetGeoDataLoader("standard");
  if (!loader) return loader.error().Message();
  if (check == Check::GeoIPList) {
    // Loading one entry, "cn", stands for checking the list: a file in which it cannot be loaded
    // is refused.
    if (auto r = loader->LoadIPByBytes(bytes, "cn"); !r) return r.error().Message();
  } else {
    if (auto r = loader->LoadSiteByBytes(bytes, "cn"); !r) return r.error().Message();
  }
  return std::nullopt;
}

// Stages, checks and renames the new file into place: on any failure the old file stays.
Result<void> replaceDatabase(const GeoDb& db, const std::string& path, const std::string& bytes) {
  auto saveError = [&](const Error& e) { return Fail(Errorf("can't save {} database file: {}", db.word, e)); };
  auto staged = StagedFile::Create(path, 0666);
  if (!staged) return saveError(staged.error());
  if (auto w = staged->Write(bytes); !w) return saveError(w.error());
  // Checked before Commit, while the old database is still in place. Returning here destroys
  // staged, which removes the rejected file.
  if (auto why = checkData(db.check, staged->Path(), bytes)) {
    return Failf("invalid {} database file: {}", db.word, *why);
  }
  // The result is kept, not returned at once, so that swap also runs when the commit failed.
  auto committed = staged->Commit();
  // Also after a failed rename: the next use opens whatever the file holds now.
  db.swap();
  if (!committed) return saveError(committed.error());
  return {};
}

netio::Task<Result<void>> runUpdate(const GeoDb* db, bool* skipped) {
  const std::string path = db->path();
  resource::HTTPVehicle vehicle({.Url = db->url(),
                                 .Path = path,
                                 .Proxy = {},
                                 .Header = std::nullopt,
                                 .Timeout = kGeoDownloadTimeout,
                                 .SizeLimit = 0});
  // A file that is missing or unreadable gives a default hash, so a first download goes through
  // the same path as an update. Reading and hashing run as blocking work, away from the I/O
  // thread.
  const utils::HashType oldHash = co_await RunBlocking([path] {
    auto bytes = resource::ReadFile(path);
    return bytes ? utils::MakeHash(*bytes) : utils::HashType{};
  });
  auto content = co_await vehicle.Read(Context::Background(), oldHash);
  if (!content) co_return Fail(Errorf("can't download {} database file: {}", db->word, content.error()));
  // An equal hash means the database on disk is already current: nothing is written, swap is not
  // called and the hook is told that the update was skipped.
  if (content->Hash == oldHash) {
    *skipped = true;
    co_return Result<void>{};
  }
  if (content->Bytes.empty()) co_return Failf("can't download {} database file: no data", db->word);
  std::string bytes = std::move(content->Bytes);
  // path and bytes are captured by reference, which works because this coroutine is suspended,
  // with its frame alive, until the blocking work ends.
  co_return co_await RunBlocking([db, &path, &bytes] { return replaceDatabase(*db, path, bytes); });
}

// Tells the hook about the start and then about the end, with the skip or the error. An exception
// is reported as an error before it is passed on, so a listener does not go on believing that the
// update is running.
netio::Task<Result<void>> singleUpdate(const GeoDb* db) {
  sendGeoUpdateStatus(db->type, true, false, std::nullopt);
  bool skipped = false;
  Result<void> r;
  try {
    r = co_await runUpdate(db, &skipped);
  } catch (...) {
    sendGeoUpdateStatus(db->type, false, false, ErrorFromException(std::current_exception()));
    throw;
  }
  sendGeoUpdateStatus(db->type, false, skipped, r ? std::nullopt : std::optional<Error>(r.error()));
  co_return r;
}

// Set while an update of the whole set runs. The updates of a single database neither read nor set
// it.
std::atomic<bool> updating_all_{false};

// Runs the updates in parallel, one task each; the first error to occur wins.
netio::Task<Result<void>> runParallel(std::vector<const GeoDb*> dbs) {
  // Owned jointly by the waiting coroutine and the completion handlers. The mutex is needed
  // because each task has its own strand, so two handlers may run at the same time.
  struct Shared {
    std::mutex mu;
    std::optional<Error> first;
    AsyncSemaphore done{0};
  };
  auto shared = std::make_shared<Shared>();
  auto ex = co_await boost::asio::this_coro::executor;
  for (const GeoDb* db : dbs) {
    boost::asio::co_spawn(NewStrandOf(ex), singleUpdate(db), [shared](std::exception_ptr e, Result<void> r) {
      {
        std::lock_guard lock(shared->mu);
        if (!shared->first) {
          if (e)
            shared->first = ErrorFromException(e);
          else if (!r)
            shared->first = r.error();
        }
      }
      // Released after the error is stored, so once the waiter has counted this task, its error is
      // already in first.
      shared->done.Release();
    });
  }
  // One Acquire for each task, so a failure does not cut the others short: with three databases
  // and one failing, the other two still finish. An empty list passes straight through and
  // succeeds.
  for (size_t i = 0; i < dbs.size(); ++i) co_await shared->done.Acquire();
  std::lock_guard lock(shared->mu);
  if (shared->first) co_return Fail(*shared->first);
  co_return Result<void>{};
}

netio::Task<Result<void>> updateGeoDatabases() {
  std::vector<const GeoDb*> dbs;
  // The GeoIP list and the MMDB are alternatives, so a run updates one of them according to the
  // geodata mode, never both.
  if (geodata::GeoIpEnable()) dbs.push_back(geodata::GeodataMode() ? &kGeoIP : &kMMDB);
  if (geodata::ASNEnable()) dbs.push_back(&kASN);
  if (geodata::GeoSiteEnable()) dbs.push_back(&kGeoSite);
  auto r = co_await runParallel(std::move(dbs));
  ::malloc_trim(0);  // the downloads' buffers
  co_return r;
}

// ---- periodic task ----

Runtime& updaterRuntime() {
  // Never destroyed: the periodic task may still be winding down at exit.
  static Runtime* rt = [] {
    auto* r = new Runtime(1);
    r->Start();
    return r;
  }();
  return *rt;
}

// The length of an hour for the periodic task, variable so that tests need not wait for real ones.
std::atomic<int64_t> hour_nanos_{std::chrono::nanoseconds(std::chrono::hours(1)).count()};

// cancel holds a value exactly while a task is registered, and interval is that task's hours, or 0
// without one. Both are read and written under mu.
struct Periodic {
  std::mutex mu;  // the updater lock
  std::optional<CancelFunc> cancel;
  int64_t interval = 0;
};
Periodic& periodic() {
  static Periodic* p = new Periodic;
  return *p;
}

// The caller must hold p.mu. It does not wait for the task, which notices the end of its context
// when it next waits for its timer.
void stopGeoUpdaterLocked(Periodic& p) {
  p.cancel.reset();  // ends the task's context
  p.interval = 0;
}

// Go's time layout "2006-01-02 15:04:05.999999999 -0700 MST" in local time.
std::string timeText(WallTime t) {
  const auto since = t.time_since_epoch();
  // Rounding down, not towards zero, keeps the remaining nanoseconds from 0 to 999999999 even for
  // times before 1970.
  const auto secs = std::chrono::floor<std::chrono::seconds>(since);
  const time_t tt = static_cast<time_t>(secs.count());
  struct tm tm {};
  ::localtime_r(&tt, &tm);
  char date[32], zone[32];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  std::strftime(zone, sizeof zone, "%z %Z", &tm);
  std::string out = date;
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  if (nanos > 0) {
    std::string frac = fmt::format("{:09d}", nanos);
    // Nine digits keep the leading zeros and the trailing ones are cut: 50000000 ns is "050000000"
    // and becomes "05". nanos is above zero here, so there is a digit other than 0 to stop at.
    frac.erase(frac.find_last_not_of('0') + 1);
    out += "." + frac;
  }
  return out + " " + zone;
}

// The error ends here, so a failed update does not stop the periodic task. A run refused because
// another is in progress is logged here too.
netio::Task<void> runLoggedUpdate() {
  if (auto r = co_await UpdateGeoDatabases(); !r) {
    log::Errorln("[GEO] Failed to update GEO database: {}", r.error().Message());
  }
}

netio::Task<void> periodicTask(Context ctx, int64_t hours) {
  using namespace boost::asio::experimental::awaitable_operators;
  // hours must be positive, which RegisterGeoUpdaterWithCancel sees to: with a period of zero the
  // loop that moves next past the present would not end.
  const auto period = std::chrono::nanoseconds(hour_nanos_.load()) * hours;
  // Fixed before the overdue check, so the first tick counts from the start of the task and not
  // from the end of an update made at once.
  auto next = Clock::now() + std::chrono::duration_cast<Duration>(period);
  // Without a time for any database file there is no immediate update; the task logs the error and
  // waits for its first tick.
  if (auto last = getUpdateTime(); !last) {
    log::Errorln("[GEO] Get GEO database update time error: {}", last.error().Message());
  } else {
    log::Infoln("[GEO] last update time {}", timeText(*last));
    const auto now = std::chrono::system_clock::now();
    if (geoUpdateOverdue(*last, hours, now)) {
      log::Infoln("[GEO] Database has not been updated for {}h0m0s, update now", hours);
      co_await runLoggedUpdate();
    }
  }
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    // An absolute time, so the length of an update does not shift the schedule. With a period of 1
    // hour and an update running from hour 1 to 3.5, the tick for hour 2 fires at once at 3.5 and
    // next moves to 4, which drops the one for hour 3.
    timer.expires_at(next);
    // Waits for the timer or the end of the context, whichever comes first; index 1 is the
    // context. Done is asked as well, in case both happen together and the timer wins.
    auto which = co_await (timer.async_wait(boost::asio::use_awaitable) || ctx.Wait());
    if (which.index() == 1 || ctx.Done()) {
      log::Infoln("[GEO] Geo updater stopped");
      co_return;
    }
    // Ticks missed while an update ran are dropped, as a ticker does.
    const auto now = Clock::now();
    while (next <= now) next += std::chrono::duration_cast<Duration>(period);
    log::Infoln("[GEO] updating database every {} hours", hours);
    co_await runLoggedUpdate();
  }
}

}  // namespace

void SetGeoAutoUpdate(bool on) { auto_update_.Store(on); }
bool GeoAutoUpdate() { return auto_update_.Load(); }
void SetGeoUpdateInterval(int64_t hours) { update_interval_.Store(hours); }
int64_t GeoUpdateInterval() { return update_interval_.Load(); }

void SetGeoUpdateHook(GeoUpdateHookFn hook) {
  // Built before the lock is taken, so the lock covers just the exchange of the pointer. An empty
  // function switches the reports off.
  auto fn = std::make_shared<const GeoUpdateHookFn>(std::move(hook));
  std::lock_guard lock(hook_mu_);
  hook_ = std::move(fn);
}

netio::Task<Result<void>> UpdateMMDB() { return singleUpdate(&kMMDB); }
netio::Task<Result<void>> UpdateASN() { return singleUpdate(&kASN); }
netio::Task<Result<void>> UpdateGeoIp() { return singleUpdate(&kGeoIP); }
netio::Task<Result<void>> UpdateGeoSite() { return singleUpdate(&kGeoSite); }

// The type is matched exactly, upper case included. An unknown one gives an empty function, which
// the caller must test for before calling; otherwise each call of the returned function starts a
// new update.
std::function<netio::Task<Result<void>>()> GeoUpdaterByType(const std::string& type) {
  for (const GeoDb* db : {&kMMDB, &kASN, &kGeoIP, &kGeoSite}) {
    if (db->type == type) return [db] { return singleUpdate(db); };
  }
  return {};
}

netio::Task<Result<void>> UpdateGeoDatabases() {
  log::Infoln("[GEO] Start updating GEO database");
  bool expected = false;
  // Test and set are one step, so of two callers arriving together one gets through. The other
  // gets an error at once and does not wait.
  if (!updating_all_.compare_exchange_strong(expected, true)) {
    co_return Fail(Error("GEO database is updating, skip"));
  }
  // Clears the flag on an exception as well. It is declared after the exchange so that a refused
  // caller does not clear the flag of the run in progress.
  struct ClearFlag {
    ~ClearFlag() { updating_all_.store(false); }
  } clear;
  log::Infoln("[GEO] Updating GEO database");
  auto r = co_await updateGeoDatabases();
  if (!r) log::Errorln("[GEO] update GEO database error: {}", r.error().Message());
  co_return r;
}

// Brings the periodic task in line with the stored interval: none when it is zero or negative, the
// same one when it is unchanged, otherwise a new one in place of the old.
void RegisterGeoUpdaterWithCancel() {
  Periodic& p = periodic();
  std::lock_guard lock(p.mu);
  const int64_t hours = GeoUpdateInterval();
  if (hours <= 0) {
    log::Errorln("[GEO] Invalid update interval: {}", hours);
    stopGeoUpdaterLocked(p);
    return;
  }
  // Registering again with the same hours leaves the task and its schedule alone. A restart would
  // push the next tick back by a whole period.
  if (p.cancel && p.interval == hours) return;
  stopGeoUpdaterLocked(p);
  auto [ctx, cancel] = WithCancel(Context::Background());
  p.cancel.emplace(std::move(cancel));
  p.interval = hours;
  // The old task may still be in the middle of an update when the new one starts. The
  // updating_all_ flag then refuses the second run, so the two do not overlap.
  boost::asio::co_spawn(updaterRuntime().MakeStrand(), periodicTask(ctx, hours), boost::asio::detached);
}

void StopGeoUpdater() {
  Periodic& p = periodic();
  std::lock_guard lock(p.mu);
  stopGeoUpdaterLocked(p);
}

// Gives the newest modification time among the four database files. Missing files are passed over,
// and it fails only when no file could be examined, with the error of the last one tried.
Result<WallTime> getUpdateTime() {
  std::optional<WallTime> newest;
  Error last;
  auto& path = api::Path();
  for (const std::string& file : {path.GeoIP(), path.MMDB(), path.ASN(), path.GeoSite()}) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
      last = pathError("stat", file, errno);
      continue;
    }
    auto since = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    WallTime t(std::chrono::duration_cast<WallTime::duration>(since));
    if (!newest || t > *newest) newest = t;
  }
  if (!newest) return Fail(last);
  return *newest;
}

bool geoUpdateOverdue(WallTime last, int64_t hours, WallTime now) {
  // A time equal to the epoch counts as unknown and is not overdue.
  if (hours <= 0 || last == WallTime{}) return false;
  // Strictly later: with 24 hours, a file is not overdue at exactly 24 hours and is one clock step
  // after that. Real hours are used here, not hour_nanos_.
  return last + std::chrono::hours(hours) < now;
}

namespace detail {
// The periodic task reads the value once, when it starts, so this must be set before the updater
// is registered.
void SetHourForTesting(std::chrono::nanoseconds hour) { hour_nanos_.store(hour.count()); }
int64_t RunningIntervalForTesting() {
  Periodic& p = periodic();
  std::lock_guard lock(p.mu);
  return p.cancel ? p.interval : 0;
}
}  // namespace detail

}  // namespace zelk::updater
