// The interface of a geo data loader: a file (or its bytes) and a list name in, the entries of
// that list out. The facade picks a loader by name and makes a fresh one for every load.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "kernel/common/errors/error.h"
#include "kernel/component/geodata/router/messages.h"

namespace zelk::geodata::router {

class LoaderImplementation {
 public:
  virtual ~LoaderImplementation() = default;
  // File names are joined to the kernel home directory before they are opened.
  virtual Result<std::vector<Domain>> LoadSiteByPath(std::string_view filename, std::string_view list) = 0;
  virtual Result<std::vector<Domain>> LoadSiteByBytes(std::string_view bytes, std::string_view list) = 0;
  virtual Result<std::vector<CIDR>> LoadIPByPath(std::string_view filename, std::string_view code) = 0;
  virtual Result<std::vector<CIDR>> LoadIPByBytes(std::string_view bytes, std::string_view code) = 0;
};
using LoaderFactory = std::function<std::unique_ptr<LoaderImplementation>()>;

}  // namespace zelk::geodata::router
