// The functions of libresolv that the system resolver's answer reader calls (glibc declares
// them noexcept in C++).
#include <arpa/nameser.h>

#include "kernel/common/lazylib/lazylib.h"

extern "C" int ns_initparse(const unsigned char* m, int n, ns_msg* h) noexcept {
  static const auto fn =
      reinterpret_cast<decltype(&::ns_initparse)>(zelk::lazylib::Named("libresolv.so.2").Symbol("ns_initparse"));
  return fn(m, n, h);
}
extern "C" int ns_parserr(ns_msg* h, ns_sect s, int i, ns_rr* rr) noexcept {
  static const auto fn =
      reinterpret_cast<decltype(&::ns_parserr)>(zelk::lazylib::Named("libresolv.so.2").Symbol("ns_parserr"));
  return fn(h, s, i, rr);
}
