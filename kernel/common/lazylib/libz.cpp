// The functions of zlib that geo updates (gzip), SSR's checksums and KCP's compression call.
#include <zlib.h>

#include "kernel/common/lazylib/lazylib.h"

#define ZLIB_FN(ret, name, params, args) ZELK_LAZY_FUNCTION("libz.so.1", ret, name, params, args)
ZLIB_FN(uLong, adler32, (uLong a, const Bytef* b, uInt n), (a, b, n))
ZLIB_FN(uLong, crc32, (uLong c, const Bytef* b, uInt n), (c, b, n))
ZLIB_FN(int, inflate, (z_streamp s, int flush), (s, flush))
ZLIB_FN(int, inflateEnd, (z_streamp s), (s))
ZLIB_FN(int, inflateGetHeader, (z_streamp s, gz_headerp h), (s, h))
ZLIB_FN(int, inflateInit2_, (z_streamp s, int bits, const char* version, int size), (s, bits, version, size))
#undef ZLIB_FN
