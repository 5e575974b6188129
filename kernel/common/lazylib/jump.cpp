#include "kernel/common/lazylib/jump.h"

#include "kernel/common/lazylib/lazylib.h"

extern "C" void* zelk_lazy_bind(ZelkLazyJump* jump) {
  void* fn = zelk::lazylib::Named(jump->soname).Symbol(jump->name);
  __atomic_store_n(&jump->slot, reinterpret_cast<void (*)()>(fn), __ATOMIC_RELEASE);
  return fn;
}

// Entered by a jump from a function's resolver, with its slot's record in r11 and the stack as
// the caller left it at the call: saves the registers that carry arguments (rax carries the
// count of vector registers of a variadic call), binds, restores them and jumps to the function,
// which returns to the caller.
asm(".pushsection .text\n"
    ".globl zelk_lazy_resolve_common\n.hidden zelk_lazy_resolve_common\n"
    ".type zelk_lazy_resolve_common,@function\n"
    "zelk_lazy_resolve_common:\n"
    "  push %rbp\n"
    "  mov %rsp, %rbp\n"
    "  sub $192, %rsp\n"
    "  mov %rdi, 0(%rsp)\n"
    "  mov %rsi, 8(%rsp)\n"
    "  mov %rdx, 16(%rsp)\n"
    "  mov %rcx, 24(%rsp)\n"
    "  mov %r8, 32(%rsp)\n"
    "  mov %r9, 40(%rsp)\n"
    "  mov %rax, 48(%rsp)\n"
    "  movdqa %xmm0, 64(%rsp)\n"
    "  movdqa %xmm1, 80(%rsp)\n"
    "  movdqa %xmm2, 96(%rsp)\n"
    "  movdqa %xmm3, 112(%rsp)\n"
    "  movdqa %xmm4, 128(%rsp)\n"
    "  movdqa %xmm5, 144(%rsp)\n"
    "  movdqa %xmm6, 160(%rsp)\n"
    "  movdqa %xmm7, 176(%rsp)\n"
    "  mov %r11, %rdi\n"
    "  call zelk_lazy_bind@PLT\n"
    "  mov %rax, %r11\n"
    "  mov 0(%rsp), %rdi\n"
    "  mov 8(%rsp), %rsi\n"
    "  mov 16(%rsp), %rdx\n"
    "  mov 24(%rsp), %rcx\n"
    "  mov 32(%rsp), %r8\n"
    "  mov 40(%rsp), %r9\n"
    "  mov 48(%rsp), %rax\n"
    "  movdqa 64(%rsp), %xmm0\n"
    "  movdqa 80(%rsp), %xmm1\n"
    "  movdqa 96(%rsp), %xmm2\n"
    "  movdqa 112(%rsp), %xmm3\n"
    "  movdqa 128(%rsp), %xmm4\n"
    "  movdqa 144(%rsp), %xmm5\n"
    "  movdqa 160(%rsp), %xmm6\n"
    "  movdqa 176(%rsp), %xmm7\n"
    "  leave\n"
    "  jmp *%r11\n"
    ".size zelk_lazy_resolve_common,.-zelk_lazy_resolve_common\n"
    ".popsection\n");
