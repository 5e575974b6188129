// The functions of libsnappy that kcptun's compressed streams call.
#include <snappy.h>

#include "kernel/common/lazylib/lazylib.h"

// These are C++ functions, exported under mangled names, so the symbol to look up is given apart
// from the name to define.
#define SNAPPY(symbol, ret, name, params, args) \
  ZELK_LAZY_CXX_FUNCTION("libsnappy.so.1", symbol, ret, snappy::name, params, args)
// The symbol encodes the parameter types: "PKcm" is const char* and unsigned long, so it must
// change with the signature.
SNAPPY("_ZN6snappy8CompressEPKcmPNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE", size_t, Compress,
       (const char* in, size_t n, std::string* out), (in, n, out))
SNAPPY("_ZN6snappy21GetUncompressedLengthEPKcmPm", bool, GetUncompressedLength, (const char* in, size_t n, size_t* r),
       (in, n, r))
SNAPPY("_ZN6snappy19MaxCompressedLengthEm", size_t, MaxCompressedLength, (size_t n), (n))
SNAPPY("_ZN6snappy13RawUncompressEPKcmPc", bool, RawUncompress, (const char* in, size_t n, char* out), (in, n, out))
#undef SNAPPY
