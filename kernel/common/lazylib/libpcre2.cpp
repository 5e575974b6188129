// The functions of PCRE2 (8-bit) that the kernel's backtracking regular expressions call.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "kernel/common/lazylib/lazylib.h"

// The library exports its functions with the code unit width as a suffix, hence the _8 in each
// name. PCRE2_CODE_UNIT_WIDTH has to be defined before pcre2.h, which uses it to map unsuffixed
// names and types to the 8-bit ones.
#define PCRE2_FN(ret, name, params, args) ZELK_LAZY_FUNCTION("libpcre2-8.so.0", ret, name, params, args)
// Compiled patterns and match data are freed separately. For pcre2_substitute_8, outn holds the
// buffer's capacity going in and the result's length coming out.
PCRE2_FN(void, pcre2_code_free_8, (pcre2_code * c), (c))
PCRE2_FN(pcre2_code*, pcre2_compile_8,
         (PCRE2_SPTR p, PCRE2_SIZE n, uint32_t o, int* e, PCRE2_SIZE* at, pcre2_compile_context* c),
         (p, n, o, e, at, c))
PCRE2_FN(int, pcre2_get_error_message_8, (int e, PCRE2_UCHAR* b, PCRE2_SIZE n), (e, b, n))
PCRE2_FN(int, pcre2_match_8,
         (const pcre2_code* c, PCRE2_SPTR s, PCRE2_SIZE n, PCRE2_SIZE at, uint32_t o, pcre2_match_data* m,
          pcre2_match_context* x),
         (c, s, n, at, o, m, x))
PCRE2_FN(pcre2_match_data*, pcre2_match_data_create_from_pattern_8, (const pcre2_code* c, pcre2_general_context* g),
         (c, g))
PCRE2_FN(void, pcre2_match_data_free_8, (pcre2_match_data * m), (m))
PCRE2_FN(int, pcre2_substitute_8,
         (const pcre2_code* c, PCRE2_SPTR s, PCRE2_SIZE n, PCRE2_SIZE at, uint32_t o, pcre2_match_data* m,
          pcre2_match_context* x, PCRE2_SPTR r, PCRE2_SIZE rn, PCRE2_UCHAR* out, PCRE2_SIZE* outn),
         (c, s, n, at, o, m, x, r, rn, out, outn))
#undef PCRE2_FN
