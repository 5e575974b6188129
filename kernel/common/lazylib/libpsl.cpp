// The functions of libpsl that load balancing calls for a host's registrable domain.
#include <libpsl.h>

#include "kernel/common/lazylib/lazylib.h"

ZELK_LAZY_FUNCTION("libpsl.so.5", const psl_ctx_t*, psl_builtin, (void), ())
ZELK_LAZY_FUNCTION("libpsl.so.5", const char*, psl_registrable_domain, (const psl_ctx_t* p, const char* d), (p, d))
