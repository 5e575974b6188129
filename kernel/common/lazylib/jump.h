// A function of a shared library opened at its first call, for a library whose calls are too
// many to declare one by one (OpenSSL): ZELK_LAZY_JUMP(soname, name) defines `name`, hidden
// from other modules, as a jump through a slot. The slot first holds a resolver that keeps the
// argument registers, opens the library (lazylib.h), looks the function up, stores it in the
// slot and jumps to it, so that the call goes on as though made to the library directly; every
// later call is one indirect jump. No prototype is needed. x86-64 System V only.
#pragma once

#include <cstddef>

#if !defined(__x86_64__) || defined(__ILP32__) || !defined(__ELF__)
#error "ZELK_LAZY_JUMP's trampoline is written for x86-64 System V ELF only"
#endif

extern "C" {
// One function's slot; written once by the first call (another thread racing it writes the same
// address).
struct ZelkLazyJump {
  const char* soname;
  const char* name;
  void (*slot)();
};
// Opens the library, finds the function, stores it in the slot and returns it.
void* zelk_lazy_bind(ZelkLazyJump* jump);
}
// The jump below reads the slot at this offset.
static_assert(offsetof(ZelkLazyJump, slot) == 16);

// clang-format off
#define ZELK_LAZY_JUMP(soname, name)                                                           \
  extern "C" void zelk_lazy_resolve_##name();                                                  \
  extern "C" __attribute__((visibility("hidden"), used)) constinit ZelkLazyJump zelk_lazy_##name = { \
      soname, #name, &zelk_lazy_resolve_##name};                                               \
  asm(".pushsection .text\n"                                                                   \
      ".globl " #name "\n.hidden " #name "\n.type " #name ",@function\n"                       \
      #name ":\n"                                                                              \
      "  jmp *zelk_lazy_" #name "+16(%rip)\n"                                                  \
      ".size " #name ",.-" #name "\n"                                                          \
      ".globl zelk_lazy_resolve_" #name "\n.hidden zelk_lazy_resolve_" #name "\n"              \
      ".type zelk_lazy_resolve_" #name ",@function\n"                                          \
      "zelk_lazy_resolve_" #name ":\n"                                                         \
      "  lea zelk_lazy_" #name "(%rip), %r11\n"                                                \
      "  jmp zelk_lazy_resolve_common\n"                                                       \
      ".size zelk_lazy_resolve_" #name ",.-zelk_lazy_resolve_" #name "\n"                     \
      ".popsection\n");
// clang-format on
