// The two sources of a provider's content: a file the user maintains and a remote document
// with a local copy, revalidated with ETags.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "kernel/api/provider/provider.h"
#include "kernel/component/http/http.h"

namespace zelk::resource {

namespace cp = api::provider;

class FileVehicle final : public cp::Vehicle {
 public:
  explicit FileVehicle(std::string path) : path_(std::move(path)) {}
  std::string Path() const override { return path_; }
  std::string Proxy() const override { return {}; }
  std::string Url() const override { return "file://" + path_; }
  cp::VehicleType Type() const override { return cp::VehicleType::File; }
  netio::Task<Result<cp::VehicleContent>> Read(Context ctx, utils::HashType oldHash) override;
  Result<void> Write(std::string_view content) override;

 private:
  std::string path_;
};

// What a provider document may hold when its provider sets no size limit: the largest real
// rule sets and subscriptions are a few megabytes, and a hostile server or an endless file
// must not fill the memory.
inline constexpr int64_t kMaxDocumentSize = int64_t{64} << 20;

class HTTPVehicle final : public cp::Vehicle {
 public:
  using InRead = std::function<void(const http::Response&)>;
  struct Options {
    std::string Url;
    std::string Path;
    std::string Proxy;
    std::optional<http::Header> Header;
    Duration Timeout = std::chrono::seconds(20);
    int64_t SizeLimit = 0;  // <= 0: none set, and a body past kMaxDocumentSize fails
  };
  explicit HTTPVehicle(Options o) : o_(std::move(o)) {}

  std::string Path() const override { return o_.Path; }
  std::string Proxy() const override { return o_.Proxy; }
  std::string Url() const override { return o_.Url; }
  cp::VehicleType Type() const override { return cp::VehicleType::HTTP; }
  netio::Task<Result<cp::VehicleContent>> Read(Context ctx, utils::HashType oldHash) override;
  Result<void> Write(std::string_view content) override;
  // Called with every response before its status is looked at; set before the first read.
  void SetInRead(InRead hook) { in_read_ = std::move(hook); }

 private:
  Options o_;
  InRead in_read_;
};

}  // namespace zelk::resource
