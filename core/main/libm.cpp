// The functions of libm that the core calls, each a jump into libm opened at the first call, as
// openssl.cpp does for OpenSSL: the loader otherwise runs libm's resolvers for every variant
// it carries at start, which kept 320 KiB of it resident in a core that had computed nothing
// with it. The list is the core's undefined symbols that libm defines (`nm -D --undefined-only`
// of the optimised core); a build whose C++ runtime is shared loads libm for it anyway.
#include "kernel/common/lazylib/jump.h"

#define LIBM_FN(name) ZELK_LAZY_JUMP("libm.so.6", name)
LIBM_FN(cbrt)
LIBM_FN(ceil)
LIBM_FN(floor)
LIBM_FN(fmod)
LIBM_FN(log)
LIBM_FN(pow)
LIBM_FN(trunc)
#undef LIBM_FN
