/*
 * Makes one GET with a deadline that starts at the call and depends on no caller's context, and
 * returns the body or the request's error unchanged.
 */
#include "kernel/component/updater/fetch.h"

#include "kernel/common/context/context.h"

namespace zelk::updater {

netio::Task<Result<std::string>> downloadForBytes(std::string url, Duration timeout,
                                                  std::vector<http::OptionFunc> options) {
  auto [ctx, release] = WithTimeout(Context::Background(), timeout);
  auto resp = co_await http::HttpRequest(ctx, url, "GET", {}, {}, std::move(options));
  if (!resp) co_return Fail(resp.error());
  co_return co_await resp->ReadBody();
}

}  // namespace zelk::updater
