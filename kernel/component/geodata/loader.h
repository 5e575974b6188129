// The loader registry: a name gives a factory of loader implementations. "standard" and
// "memconservative" are there from the start; every fetch makes a fresh implementation, so no
// state of one load survives into the next.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/common/errors/error.h"
#include "kernel/component/geodata/router/loader.h"
#include "kernel/component/geodata/router/messages.h"

namespace zelk::geodata {

using router::LoaderFactory;
using router::LoaderImplementation;

// A loader implementation plus the loads from the current geo data file names.
class Loader {
 public:
  explicit Loader(std::unique_ptr<LoaderImplementation> impl) : impl_(std::move(impl)) {}

  Result<std::vector<router::Domain>> LoadSiteByPath(std::string_view filename, std::string_view list) {
    return impl_->LoadSiteByPath(filename, list);
  }
  Result<std::vector<router::Domain>> LoadSiteByBytes(std::string_view bytes, std::string_view list) {
    return impl_->LoadSiteByBytes(bytes, list);
  }
  Result<std::vector<router::CIDR>> LoadIPByPath(std::string_view filename, std::string_view code) {
    return impl_->LoadIPByPath(filename, code);
  }
  Result<std::vector<router::CIDR>> LoadIPByBytes(std::string_view bytes, std::string_view code) {
    return impl_->LoadIPByBytes(bytes, code);
  }

  // The list from the current GeoSite file name.
  Result<std::vector<router::Domain>> LoadGeoSite(std::string_view list);
  // The code's blocks from the current GeoIP file name.
  Result<std::vector<router::CIDR>> LoadGeoIP(std::string_view code);

 private:
  std::unique_ptr<LoaderImplementation> impl_;
};

// "unable to locate GeoData loader <name>" for a name nobody registered.
Result<Loader> GetGeoDataLoader(std::string_view name);

// Adds or replaces a name.
void RegisterGeoDataLoader(std::string name, LoaderFactory factory);

}  // namespace zelk::geodata
