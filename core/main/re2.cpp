// The functions of RE2 that the core calls (rules, overrides and name filters with the kernel's
// regular expressions), each a jump into libre2 opened at the first call, as openssl.cpp does
// for OpenSSL: a configuration without such a rule never maps it. Its C++ functions go by
// their mangled names (the core's undefined symbols that libre2 defines).
#include "kernel/common/lazylib/jump.h"

#define RE2_FN(name) ZELK_LAZY_JUMP("libre2.so.9", name)
RE2_FN(_ZN3re23RE213PartialMatchNERKNS_11StringPieceERKS0_PKPKNS0_3ArgEi)
RE2_FN(_ZN3re23RE2C1ERKNS_11StringPieceERKNS0_7OptionsE)
RE2_FN(_ZN3re23RE2D1Ev)
RE2_FN(_ZNK3re23RE211ProgramSizeEv)
RE2_FN(_ZNK3re23RE220NamedCapturingGroupsB5cxx11Ev)
RE2_FN(_ZNK3re23RE25MatchERKNS_11StringPieceEmmNS0_6AnchorEPS1_i)
#undef RE2_FN
