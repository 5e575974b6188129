// The functions of libzstd that rule-set providers call to read and write MRS files.
#include <zstd.h>

#include "kernel/common/lazylib/lazylib.h"

#define ZSTD_FN(ret, name, params, args) ZELK_LAZY_FUNCTION("libzstd.so.1", ret, name, params, args)
ZSTD_FN(size_t, ZSTD_compress, (void* d, size_t dn, const void* s, size_t sn, int level), (d, dn, s, sn, level))
ZSTD_FN(size_t, ZSTD_compressBound, (size_t n), (n))
ZSTD_FN(ZSTD_DCtx*, ZSTD_createDCtx, (void), ())
ZSTD_FN(size_t, ZSTD_decompressStream, (ZSTD_DStream * s, ZSTD_outBuffer* out, ZSTD_inBuffer* in), (s, out, in))
ZSTD_FN(size_t, ZSTD_freeDCtx, (ZSTD_DCtx * c), (c))
ZSTD_FN(const char*, ZSTD_getErrorName, (size_t code), (code))
ZSTD_FN(unsigned, ZSTD_isError, (size_t code), (code))
#undef ZSTD_FN
