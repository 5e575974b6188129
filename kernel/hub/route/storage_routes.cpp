/*
 * Maps reads and writes of stored documents onto the cache file and returns plain values, so
 * calling them takes no server.
 */
#include "kernel/hub/route/storage_routes.h"

#include <nlohmann/json.hpp>

#include "kernel/hub/web/http.h"

namespace zelk::route {

RouteResult getStorage(cachefile::CacheFile& cache, std::string_view key) {
  RouteResult result;
  result.Status = 200;
  result.Body = cache.GetStorage(key).value_or("null");
  return result;
}

// An unread body is refused first, then invalid JSON, then excess size: a body that is both too
// long and no JSON gets 400, not 413.
RouteResult setStorage(cachefile::CacheFile& cache, std::string_view key, const Result<std::string>& body) {
  if (!body) return ErrorResult(400, body.error().Message());
  if (!nlohmann::json::accept(*body)) return ErrorResult(400, web::ErrBadRequest().Message);
  if (body->size() > cachefile::kStorageMaxDataBytes) return ErrorResult(413, "payload exceeds 1MB limit");
  cache.SetStorage(key, *body);
  return NoContent();
}

RouteResult deleteStorage(cachefile::CacheFile& cache, std::string_view key) {
  cache.DeleteStorage(key);
  return NoContent();
}

}  // namespace zelk::route
