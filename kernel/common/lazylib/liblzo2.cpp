// The functions of liblzo2 that the OpenVPN transport calls for LZO-compressed packets.
#include <lzo/lzo1x.h>

#include "kernel/common/lazylib/lazylib.h"

ZELK_LAZY_FUNCTION("liblzo2.so.2", int, __lzo_init_v2,
                   (unsigned v, int s1, int s2, int s3, int s4, int s5, int s6, int s7, int s8, int s9),
                   (v, s1, s2, s3, s4, s5, s6, s7, s8, s9))
ZELK_LAZY_FUNCTION("liblzo2.so.2", int, lzo1x_decompress_safe,
                   (const lzo_bytep s, lzo_uint sn, lzo_bytep d, lzo_uintp dn, lzo_voidp work), (s, sn, d, dn, work))
