// Keeps one provider's content current: loads the local copy (else a bundle file, else the
// vehicle) at start, parses each new content with the provider's parser and hands it to the
// provider, then refreshes HTTP sources by a periodic pull with back-off and file sources by
// watching the file. An MD5 of the raw bytes skips content that did not change.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "kernel/component/resource/fetcher_core.h"

namespace zelk::resource {

namespace cp = api::provider;

template <class T>
struct Loaded {
  T Content{};  // the empty value when Same
  bool Same = false;
};

template <class T>
class Fetcher {
 public:
  using Parser = std::function<Result<T>(std::string_view)>;
  using OnUpdate = std::function<void(const T&)>;

  // No I/O. bundle and onUpdate may be empty.
  Fetcher(std::string name, Duration interval, cp::VehiclePtr vehicle, BundleOpener bundle, Parser parser,
          OnUpdate onUpdate)
      : core_(std::make_shared<FetcherCore>(
            std::move(name), interval, std::move(vehicle), std::move(bundle),
            [parser = std::move(parser)](std::string_view bytes) -> Result<AnyContent> {
              auto r = parser(bytes);
              if (!r) return Fail(std::move(r.error()));
              return AnyContent(std::make_shared<T>(std::move(*r)));
            },
            onUpdate ? FetcherCore::OnUpdate([onUpdate = std::move(onUpdate)](const AnyContent& v) {
              onUpdate(*std::static_pointer_cast<T>(v));
            })
                     : FetcherCore::OnUpdate())) {}
  ~Fetcher() { core_->Close(); }
  Fetcher(const Fetcher&) = delete;
  Fetcher& operator=(const Fetcher&) = delete;

  // The first load; starts the pull loop or the watcher. Once.
  netio::Task<Result<T>> Initial() {
    auto core = core_;
    auto r = co_await core->Initial();
    if (!r) co_return Fail(std::move(r.error()));
    co_return Take(*r);
  }
  netio::Task<Result<Loaded<T>>> Update() {
    auto core = core_;
    co_return Convert(co_await core->Update());
  }
  // Loads content handed in by the caller and stores it as the local copy.
  netio::Task<Result<Loaded<T>>> SideUpdate(std::string bytes) {
    auto core = core_;
    co_return Convert(co_await core->SideUpdate(std::move(bytes)));
  }
  // Stops the pull loop and the watcher; never fails.
  Result<void> Close() { return core_->Close(); }

  const std::string& Name() const { return core_->Name(); }
  const cp::VehiclePtr& Vehicle() const { return core_->Vehicle(); }
  cp::VehicleType VehicleType() const { return core_->VehicleType(); }
  WallTime UpdatedAt() const { return core_->UpdatedAt(); }
  uint64_t FailedAttempts() const { return core_->FailedAttempts(); }
  Duration NextPullDelay() const { return core_->NextPullDelay(); }

 private:
  static T Take(const AnyContent& v) { return v ? std::move(*std::static_pointer_cast<T>(v)) : T{}; }
  static Result<Loaded<T>> Convert(Result<FetcherCore::Loaded> r) {
    if (!r) return Fail(std::move(r.error()));
    return Loaded<T>{Take(r->Content), r->Same};
  }

  std::shared_ptr<FetcherCore> core_;
};

}  // namespace zelk::resource
