// The functions of libmaxminddb that the GeoIP and ASN lookups call.
#include <maxminddb.h>

#include "kernel/common/lazylib/lazylib.h"

// Every stub below looks its function up in the same Library, whichever is called first.
#define MMDB(ret, name, params, args) ZELK_LAZY_FUNCTION("libmaxminddb.so.0", ret, name, params, args)
// The path comes as an array, so a fixed argument list can forward it, which it could not do for a
// variadic function.
MMDB(int, MMDB_aget_value, (MMDB_entry_s* const e, MMDB_entry_data_s* const d, const char* const* const path),
     (e, d, path))
MMDB(void, MMDB_close, (MMDB_s* const db), (db))
MMDB(MMDB_lookup_result_s, MMDB_lookup_sockaddr, (const MMDB_s* const db, const sockaddr* const a, int* const e),
     (db, a, e))
MMDB(int, MMDB_open, (const char* const file, uint32_t flags, MMDB_s* const db), (file, flags, db))
MMDB(const char*, MMDB_strerror, (int e), (e))
#undef MMDB
