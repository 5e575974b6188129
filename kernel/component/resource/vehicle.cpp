/*
 * Fetches and stores a provider's raw content, either from a local file or over HTTP. Both Read
 * methods return the bytes with their hash, which the caller hands back as oldHash on a later
 * read; the HTTP one uses it to ask for the body only if it changed. Both Write methods store the
 * local copy through SafeWrite.
 */
#include "kernel/component/resource/vehicle.h"

#include "kernel/common/runtime/runtime.h"
#include "kernel/component/resource/cache.h"
#include "kernel/component/resource/file.h"

namespace zelk::resource {

netio::Task<Result<cp::VehicleContent>> FileVehicle::Read(Context, utils::HashType) {
  auto path = path_;
  // File reads block, so they run through RunBlocking and not on the coroutine's own thread.
  auto bytes = co_await RunBlocking([path] { return ReadFile(path, kMaxDocumentSize); });
  if (!bytes) co_return Fail(bytes.error());
  cp::VehicleContent out;
  out.Hash = utils::MakeHash(*bytes);
  out.Bytes = std::move(*bytes);
  co_return out;
}

Result<void> FileVehicle::Write(std::string_view content) { return SafeWrite(path_, content); }

Result<void> HTTPVehicle::Write(std::string_view content) { return SafeWrite(o_.Path, content); }

netio::Task<Result<cp::VehicleContent>> HTTPVehicle::Read(Context ctx, utils::HashType oldHash) {
  auto [limited, release] = WithTimeout(ctx, o_.Timeout);
  http::Header header = o_.Header.value_or(http::Header{});
  bool askedNotModified = false;
  if (ETag() && oldHash.IsValid()) {
    // The stored ETag is sent only when it belongs to the very content the caller holds. Otherwise
    // a 304 would confirm content the caller does not have.
    if (auto rec = GetETagWithHash(o_.Url); rec && rec->Hash == oldHash && !rec->ETag.empty()) {
      header["If-None-Match"] = {rec->ETag};
      askedNotModified = true;
    }
  }
  auto resp =
      co_await http::HttpRequest(limited, o_.Url, "GET", std::move(header), {}, {http::WithSpecialProxy(o_.Proxy)});
  if (!resp) co_return Fail(resp.error());
  if (in_read_) in_read_(*resp);
  int code = resp->StatusCode();
  if (code >= 200 && code <= 299) {
    // A limit set by the provider cuts the body there; without one, a body past the
    // default limit is refused.
    auto body = co_await resp->ReadBody(o_.SizeLimit > 0 ? o_.SizeLimit : kMaxDocumentSize + 1);
    if (!body) co_return Fail(body.error());
    if (o_.SizeLimit <= 0 && static_cast<int64_t>(body->size()) > kMaxDocumentSize) {
      co_return Failf("response body of {} is larger than {} bytes", o_.Url, kMaxDocumentSize);
    }
    cp::VehicleContent out;
    out.Hash = utils::MakeHash(*body);
    if (ETag()) {
      SetETagWithHash(
          o_.Url, EtagWithHash{out.Hash, http::HeaderGet(resp->Header(), "ETag"), std::chrono::system_clock::now()});
    }
    out.Bytes = std::move(*body);
    co_return out;
  }
  // A 304 counts only as the answer to a conditional request; unasked, it falls through to the
  // error below.
  if (code == 304 && askedNotModified) {
    cp::VehicleContent out;
    out.Hash = oldHash;
    out.NotModified = true;
    co_return out;
  }
  co_return Fail(Error(resp->Status()));
}

}  // namespace zelk::resource
