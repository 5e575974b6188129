// The type-independent machinery of a Fetcher (fetcher.h): loads, digests, the back-off, the
// pull loop and the file watcher. Parsed content travels type-erased (AnyContent).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "kernel/api/provider/provider.h"
#include "kernel/common/context/context.h"
#include "kernel/common/fswatch/fswatch.h"
#include "kernel/component/resource/file.h"
#include "kernel/component/slowdown/slowdown.h"

namespace zelk::resource {

// A file shipped with the program that seeds a missing local copy.
struct BundleFile {
  std::string Content;
  WallTime ModTime{};  // zero when unknown
};
// Opens and reads the bundle; an error when it cannot.
using BundleOpener = std::function<Result<BundleFile>()>;
// The bundle at a path.
BundleOpener BundleAt(std::string path);

// A parsed content of the instance's type; null for none.
using AnyContent = std::shared_ptr<void>;

class FetcherCore : public std::enable_shared_from_this<FetcherCore> {
 public:
  using Parser = std::function<Result<AnyContent>(std::string_view)>;
  using OnUpdate = std::function<void(const AnyContent&)>;
  struct Loaded {
    AnyContent Content;  // null when Same
    bool Same = false;
  };

  FetcherCore(std::string name, Duration interval, api::provider::VehiclePtr vehicle, BundleOpener bundle,
              Parser parser, OnUpdate onUpdate);
  ~FetcherCore();
  FetcherCore(const FetcherCore&) = delete;
  FetcherCore& operator=(const FetcherCore&) = delete;

  netio::Task<Result<AnyContent>> Initial();
  netio::Task<Result<Loaded>> Update();
  netio::Task<Result<Loaded>> SideUpdate(std::string bytes);
  Result<void> Close();

  const std::string& Name() const { return name_; }
  const api::provider::VehiclePtr& Vehicle() const { return vehicle_; }
  api::provider::VehicleType VehicleType() const { return vehicle_->Type(); }
  WallTime UpdatedAt() const;
  // Failures since the last good load or confirmation.
  uint64_t FailedAttempts() const { return static_cast<uint64_t>(backoff_.Attempt()); }
  // The pull loop's wait after a pull: the interval, shortened by the back-off after failures.
  Duration NextPullDelay() const { return NextDelay(interval_); }

 private:
  Result<Loaded> LoadBuf(const std::optional<std::string>& bytes, utils::HashType hash, bool writeFile);
  netio::Task<Result<Loaded>> LoadOnPool(std::optional<std::string> bytes, utils::HashType hash, bool writeFile);
  void SetUpdatedAt(WallTime t);
  netio::Task<std::optional<Result<AnyContent>>> InitialFromLocal(boost::asio::any_io_executor ex);
  netio::Task<std::optional<Result<AnyContent>>> InitialFromBundle(boost::asio::any_io_executor ex);
  Result<void> StartPullLoop(bool force, boost::asio::any_io_executor ex);
  netio::Task<void> PullLoop(bool force);
  netio::Task<void> UpdateWithLog();
  // Spawned tasks start later, on the strand: by then the last owner may have let go, so each
  // starts only if the core still exists.
  static netio::Task<void> PullLoopIfAlive(std::weak_ptr<FetcherCore> weak, bool force);
  static netio::Task<void> UpdateWithLogIfAlive(std::weak_ptr<FetcherCore> weak);
  Duration NextDelay(Duration base) const;

  Context ctx_;
  CancelFunc cancel_;
  const std::string name_;
  const api::provider::VehiclePtr vehicle_;
  const BundleOpener bundle_;
  const Duration interval_;
  const Parser parser_;
  const OnUpdate on_update_;
  slowdown::Backoff backoff_;

  mutable std::mutex load_mu_;  // serialises loads; guards hash_ and updated_at_
  utils::HashType hash_;
  WallTime updated_at_{};

  std::mutex watcher_mu_;
  std::unique_ptr<fswatch::Watcher> watcher_;
};

}  // namespace zelk::resource
