/*
 * Opens a shared library with dlopen at the first symbol lookup and resolves its functions with
 * dlsym, while a locked map hands every caller the same Library for a soname.
 */
#include "kernel/common/lazylib/lazylib.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

namespace zelk::lazylib {

void* Library::Symbol(const char* name) {
  std::call_once(opened_, [this] {
    handle_ = ::dlopen(soname_, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
      std::fprintf(stderr, "cannot load %s: %s\n", soname_, ::dlerror());
      std::abort();
    }
  });
  void* fn = ::dlsym(handle_, name);
  if (fn == nullptr) {
    std::fprintf(stderr, "%s has no %s: %s\n", soname_, name, ::dlerror());
    std::abort();
  }
  return fn;
}

Library& Named(const char* soname) {
  // The mutex and the map are never freed, so static destruction cannot take them from a stub
  // called late.
  static auto* mu = new std::mutex;
  static auto* libraries = new std::map<std::string, std::unique_ptr<Library>>;
  std::lock_guard lock(*mu);
  auto& lib = (*libraries)[soname];
  if (!lib) lib = std::make_unique<Library>(soname);
  return *lib;
}

}  // namespace zelk::lazylib
