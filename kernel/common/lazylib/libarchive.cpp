// The functions of libarchive that geo updates and rule bundles call to read archives.
#include <archive.h>
#include <archive_entry.h>

#include "kernel/common/lazylib/lazylib.h"

// Fixes the soname, so that all the stubs below share the one Library that Named keeps for it, and
// the first call to any of them opens it.
#define ARCHIVE(ret, name, params, args) ZELK_LAZY_FUNCTION("libarchive.so.13", ret, name, params, args)
// The parentheses around the parameter and argument lists keep their commas inside one macro
// argument; here they expand to `return fn (e)`. The return type is the header's own macro because
// the stub redeclares the header's function, and a different type would not compile.
ARCHIVE(__LA_MODE_T, archive_entry_filetype, (struct archive_entry * e), (e))
ARCHIVE(const char*, archive_entry_hardlink, (struct archive_entry * e), (e))
ARCHIVE(const char*, archive_entry_pathname, (struct archive_entry * e), (e))
ARCHIVE(__LA_MODE_T, archive_entry_perm, (struct archive_entry * e), (e))
ARCHIVE(const char*, archive_error_string, (struct archive * a), (a))
ARCHIVE(la_ssize_t, archive_read_data, (struct archive * a, void* b, size_t n), (a, b, n))
ARCHIVE(int, archive_read_data_block, (struct archive * a, const void** b, size_t* n, la_int64_t* o), (a, b, n, o))
ARCHIVE(int, archive_read_free, (struct archive * a), (a))
ARCHIVE(struct archive*, archive_read_new, (void), ())
ARCHIVE(int, archive_read_next_header, (struct archive * a, struct archive_entry** e), (a, e))
ARCHIVE(int, archive_read_open_filename, (struct archive * a, const char* f, size_t n), (a, f, n))
ARCHIVE(int, archive_read_open_memory, (struct archive * a, const void* b, size_t n), (a, b, n))
ARCHIVE(int, archive_read_support_filter_gzip, (struct archive * a), (a))
ARCHIVE(int, archive_read_support_format_tar, (struct archive * a), (a))
ARCHIVE(int, archive_read_support_format_zip, (struct archive * a), (a))
#undef ARCHIVE
