// A shared library opened at the first call into it instead of at the program's start. The
// kernel links stubs in place of the libraries that few configurations use (libssh for the SSH
// outbound, libarchive for geo updates and rule bundles, libpsl for load balancing, the
// compressors, PCRE2, nghttp2, libmnl, libmaxminddb, libresolv): a core that uses none of them maps
// none of them, nor what they pull in (Kerberos, libxml2, ICU, nettle...), runs no initialiser
// of theirs and looks up none of its symbols in them at start.
#pragma once

#include <mutex>

namespace zelk::lazylib {

class Library {
 public:
  explicit Library(const char* soname) : soname_(soname) {}
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // The address of a function of the library, which is opened on the first call. A library or
  // a function that cannot be found ends the process with the loader's message: the program
  // was built against it, and the package list installs it.
  void* Symbol(const char* name);

 private:
  const char* soname_;
  std::once_flag opened_;
  void* handle_ = nullptr;
};

// The one Library of `soname` in the process, made at the first request and kept to the
// process's end (stubs are called until then).
Library& Named(const char* soname);

}  // namespace zelk::lazylib

// Defines the C function `name` of the library `soname` as a call through the library's own,
// looked up at the first call; its declaration comes from the library's header.
#define ZELK_LAZY_FUNCTION(soname, ret, name, params, args)                                                 \
  extern "C" ret name params {                                                                              \
    static const auto fn = reinterpret_cast<decltype(&::name)>(zelk::lazylib::Named(soname).Symbol(#name)); \
    return fn args;                                                                                         \
  }

// The same for a C++ function `qualified` of the library, declared by its header and found by
// its mangled name `symbol`.
#define ZELK_LAZY_CXX_FUNCTION(soname, symbol, ret, qualified, params, args)                  \
  ret qualified params {                                                                      \
    using Fn = ret(*) params;                                                                 \
    static const auto fn = reinterpret_cast<Fn>(zelk::lazylib::Named(soname).Symbol(symbol)); \
    return fn args;                                                                           \
  }
