// The "/storage" routes: a small key-value store of JSON documents for dashboards, kept in
// the storage bucket of the kernel's cache file (which ignores keys longer than 64 bytes).
#pragma once

#include <string>
#include <string_view>

#include "kernel/common/errors/error.h"
#include "kernel/component/profile/cachefile/cachefile.h"
#include "kernel/hub/route/route_result.h"

namespace zelk::route {

// GET /storage/{key}: the stored bytes as they are, or null.
RouteResult getStorage(cachefile::CacheFile& cache, std::string_view key);
// PUT /storage/{key}; `body` is the whole body or the error of reading it.
RouteResult setStorage(cachefile::CacheFile& cache, std::string_view key, const Result<std::string>& body);
// DELETE /storage/{key}
RouteResult deleteStorage(cachefile::CacheFile& cache, std::string_view key);

}  // namespace zelk::route
