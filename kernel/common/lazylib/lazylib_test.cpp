/*
 * Exercises the direct lookups of Library and Named, the typed stubs and the jump slots, by
 * calling real libraries and comparing their answers with known results. Slots and Named's
 * libraries are process-wide, so the fma and libcrypto tests first put the resolver back into a
 * slot to make the next call bind again. Failed lookups abort, so those cases run as death tests
 * in a child process.
 */
#include "kernel/common/lazylib/lazylib.h"

#include <arpa/nameser.h>
#include <libmnl/libmnl.h>
#include <lzo/lzo1x.h>
#include <maxminddb.h>
#include <snappy.h>
#include <zlib.h>
#include <zstd.h>
// pcre2.h requires this before its inclusion: with 8, a generic name such as pcre2_compile becomes
// pcre2_compile_8, the form that libpcre2-8 exports.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <openssl/bio.h>
#include <openssl/params.h>
#include <pcre2.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/common/lazylib/jump.h"

// Jumps that the test calls through pointers, so that the compiler cannot fold them: one with
// its arguments in vector registers, one with three of its nine on the stack, one that returns
// a struct through a hidden pointer and a variadic one.
ZELK_LAZY_JUMP("libm.so.6", fma)
ZELK_LAZY_JUMP("libpcre2-8.so.0", pcre2_dfa_match_8)
ZELK_LAZY_JUMP("libcrypto.so.3", OSSL_PARAM_construct_int)
ZELK_LAZY_JUMP("libcrypto.so.3", BIO_snprintf)

namespace zelk::lazylib {
namespace {

TEST(LazyLibrary, OpensTheLibraryAtTheFirstCallAndFindsItsFunctions) {
  Library z("libz.so.1");
  auto* version = reinterpret_cast<decltype(&::zlibVersion)>(z.Symbol("zlibVersion"));
  ASSERT_NE(version, nullptr);
  EXPECT_STREQ(version(), ::zlibVersion());
  EXPECT_EQ(z.Symbol("zlibVersion"), reinterpret_cast<void*>(version));
}

TEST(LazyLibrary, ThreadsThatCallFirstAtOnceShareOneLibrary) {
  std::vector<void*> found(8);
  std::vector<std::thread> threads;
  // Each thread writes its own element of a vector that is not resized, so the results need no
  // lock. On a first open, call_once holds the other threads until dlopen has finished.
  for (auto& f : found) threads.emplace_back([&f] { f = Named("libz.so.1").Symbol("zlibVersion"); });
  for (auto& t : threads) t.join();
  for (void* f : found) EXPECT_EQ(f, found[0]);
  EXPECT_NE(found[0], nullptr);
  EXPECT_EQ(&Named("libz.so.1"), &Named("libz.so.1"));
  // Named only creates the Library object; asking for libm here opens nothing, since dlopen waits
  // for Symbol.
  EXPECT_NE(&Named("libz.so.1"), &Named("libm.so.6"));
}

TEST(LazyLibraryDeathTest, AMissingLibraryOrFunctionEndsTheProcessSayingWhich) {
  // This style starts the test binary afresh for the child instead of continuing from a bare fork,
  // which matters once other tests have run threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(Library("libzelk-nowhere.so.1").Symbol("f"), "cannot load libzelk-nowhere.so.1");
  EXPECT_DEATH(Library("libz.so.1").Symbol("zelk_no_such_function"), "libz.so.1 has no zelk_no_such_function");
}

// "a(b+)c" compiled through the stubs, with match data for it.
struct Pattern {
  Pattern() {
    int error = 0;
    PCRE2_SIZE at = 0;
    code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>("a(b+)c"), PCRE2_ZERO_TERMINATED, 0, &error, &at, nullptr);
    // A failed compile leaves both pointers null, which the tests check through code; the PCRE2
    // free functions accept null, so the destructor needs no test of its own.
    if (code != nullptr) match = pcre2_match_data_create_from_pattern(code, nullptr);
  }
  ~Pattern() {
    pcre2_match_data_free(match);
    pcre2_code_free(code);
  }
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;
  pcre2_code* code = nullptr;
  pcre2_match_data* match = nullptr;
};

// The kernel's calls go through the stubs of this package, which this program's own
// definitions make take the calls even where a library of theirs is linked too: each answers
// as its library does.
TEST(LazyStubs, CallsReachTheLibraryThatIsOpenedForThem) {
  const std::string text(4000, 'z');
  // The bound is the worst-case compressed size, so ZSTD_compress cannot fail for lack of room.
  std::vector<char> packed(ZSTD_compressBound(text.size()));
  const size_t n = ZSTD_compress(packed.data(), packed.size(), text.data(), text.size(), 3);
  ASSERT_FALSE(ZSTD_isError(n)) << ZSTD_getErrorName(n);
  EXPECT_LT(n, text.size());
  ZSTD_DCtx* d = ZSTD_createDCtx();
  std::string back(text.size(), '\0');
  ZSTD_inBuffer in{packed.data(), n, 0};
  ZSTD_outBuffer out{back.data(), back.size(), 0};
  // A result that is no error may still be a hint that more input is wanted, so only the
  // comparison of back with text shows that the whole frame was decoded.
  EXPECT_FALSE(ZSTD_isError(ZSTD_decompressStream(d, &out, &in)));
  ZSTD_freeDCtx(d);
  EXPECT_EQ(back, text);
  // zstd returns errors as negated codes in a size_t, so -1 stands for code 1, the generic error.
  EXPECT_STREQ(ZSTD_getErrorName(static_cast<size_t>(-1)), "Error (generic)");

  std::string small;
  snappy::Compress(text.data(), text.size(), &small);
  EXPECT_LE(small.size(), snappy::MaxCompressedLength(text.size()));
  size_t length = 0;
  ASSERT_TRUE(snappy::GetUncompressedLength(small.data(), small.size(), &length));
  ASSERT_EQ(length, text.size());
  // RawUncompress is given no output size, so the buffer must already have the length read from
  // the compressed header.
  std::string unpacked(length, '\0');
  ASSERT_TRUE(snappy::RawUncompress(small.data(), small.size(), unpacked.data()));
  EXPECT_EQ(unpacked, text);

  // lzo_init is a macro over __lzo_init_v2, which is why the stub carries that name.
  EXPECT_EQ(lzo_init(), LZO_E_OK);
  // A first byte above 17 means a run of that many less 17 literals, so 20 copies three bytes; 17,
  // 0, 0 ends the stream.
  const unsigned char stored[] = {17 + 3, 'a', 'b', 'c', 17, 0, 0};  // three literals, end
  unsigned char plain[8] = {};
  // Holds the capacity, 8, on entry and the number of bytes written, 3, on return.
  lzo_uint plain_len = sizeof plain;
  EXPECT_EQ(lzo1x_decompress_safe(stored, sizeof stored, plain, &plain_len, nullptr), LZO_E_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(plain), plain_len), "abc");

  EXPECT_EQ(crc32(0, reinterpret_cast<const Bytef*>("123456789"), 9), 0xcbf43926u);
  EXPECT_EQ(adler32(1, reinterpret_cast<const Bytef*>("Wikipedia"), 9), 0x11e60398u);

  const Pattern p;
  ASSERT_NE(p.code, nullptr);
  // The result is the highest matched group plus one: group 0 is "abbbc" and group 1 is "bbb",
  // hence 2.
  EXPECT_EQ(pcre2_match(p.code, reinterpret_cast<PCRE2_SPTR>("xxabbbc"), 7, 0, 0, p.match, nullptr), 2);
  PCRE2_UCHAR message[128];
  EXPECT_GT(pcre2_get_error_message(PCRE2_ERROR_NOMATCH, message, sizeof message), 0);
  EXPECT_STREQ(reinterpret_cast<char*>(message), "no match");

  alignas(nlmsghdr) char buf[4096] = {};
  nlmsghdr* h = mnl_nlmsg_put_header(buf);
  mnl_attr_put_u32(h, 1, 42);
  // The length covers the 16-byte message header, the 4-byte attribute header and the 4-byte
  // value: 24.
  EXPECT_EQ(h->nlmsg_len, MNL_NLMSG_HDRLEN + MNL_ATTR_HDRLEN + 4);
  const auto* attr = static_cast<const nlattr*>(mnl_nlmsg_get_payload(h));
  EXPECT_EQ(mnl_attr_get_type(attr), 1);
  EXPECT_EQ(mnl_attr_get_u32(attr), 42u);

  EXPECT_STREQ(MMDB_strerror(MMDB_FILE_OPEN_ERROR), "Error opening the specified MaxMind DB file");
  ns_msg msg;
  // A DNS header takes 12 bytes, so parsing three must fail.
  const unsigned char truncated[] = {0, 1, 2};
  EXPECT_EQ(ns_initparse(truncated, sizeof truncated, &msg), -1);
}

TEST(LazyJump, TheFirstCallKeepsEveryArgumentAndLaterCallsGoStraightThrough) {
  double (*volatile fused)(double, double, double) = &fma;
  // Unbound again, should a call of this process have bound it before (a repeated run).
  zelk_lazy_fma.slot = &zelk_lazy_resolve_fma;
  // 2 * 3 + 1 = 7 comes out only if the resolver restores all three vector registers in order;
  // with the last two swapped it would be 5.
  EXPECT_EQ(fused(2.0, 3.0, 1.0), 7.0);
  EXPECT_NE(zelk_lazy_fma.slot, &zelk_lazy_resolve_fma);
  EXPECT_EQ(fused(-2.5, 4.0, 0.5), -9.5);

  const Pattern p;
  ASSERT_NE(p.code, nullptr);
  pcre2_code* re = p.code;
  pcre2_match_data* m = p.match;
  int work[64];
  auto* volatile dfa = &pcre2_dfa_match_8;
  const auto subject = reinterpret_cast<PCRE2_SPTR>("xxabbbc");
  // Six integer or pointer arguments travel in registers, so the null context, work and 64 lie on
  // the stack, where the resolver must leave them. The result counts matches of different lengths,
  // here just "abbbc".
  EXPECT_EQ(dfa(re, subject, 7, 0, 0, m, nullptr, work, 64), 1);
  // The start offset, workspace and its size (the last three) reach it from the stack.
  EXPECT_EQ(dfa(re, subject, 7, 3, 0, m, nullptr, work, 64), PCRE2_ERROR_NOMATCH);
  // A workspace count of 0 gives this error only if the ninth argument arrives intact.
  EXPECT_EQ(dfa(re, subject, 7, 0, 0, m, nullptr, work, 0), PCRE2_ERROR_DFA_WSSIZE);
}

TEST(LazyJump, AStructReturnedThroughAHiddenPointerAndAVariadicCallArriveWhole) {
  zelk_lazy_OSSL_PARAM_construct_int.slot = &zelk_lazy_resolve_OSSL_PARAM_construct_int;
  zelk_lazy_BIO_snprintf.slot = &zelk_lazy_resolve_BIO_snprintf;
  int value = 7;
  auto* volatile construct = &OSSL_PARAM_construct_int;
  // OSSL_PARAM is too large for registers, so rdi carries the address for the result and the two
  // visible arguments move to rsi and rdx.
  const OSSL_PARAM jumped = construct("zelk", &value);
  // Taken from dlsym without the slot, as the reference for the jumped call.
  auto* real =
      reinterpret_cast<decltype(&OSSL_PARAM_construct_int)>(Named("libcrypto.so.3").Symbol("OSSL_PARAM_construct_int"));
  const OSSL_PARAM direct = real("zelk", &value);
  EXPECT_STREQ(jumped.key, "zelk");
  EXPECT_EQ(jumped.key, direct.key);
  EXPECT_EQ(jumped.data_type, direct.data_type);
  EXPECT_EQ(jumped.data, &value);
  EXPECT_EQ(jumped.data_size, direct.data_size);
  EXPECT_EQ(jumped.return_size, direct.return_size);

  // A variadic call passes the count of vector registers it uses in rax; the double is in xmm0.
  auto* volatile print = &BIO_snprintf;
  char buf[32] = {};
  // The count leaves out the terminator: "2.5 42 z" has 8 characters.
  EXPECT_EQ(print(buf, sizeof buf, "%.1f %d %s", 2.5, 42, "z"), 8);
  EXPECT_STREQ(buf, "2.5 42 z");
  std::memset(buf, 0, sizeof buf);
  EXPECT_EQ(print(buf, sizeof buf, "%.1f", -0.5), 4);
  EXPECT_STREQ(buf, "-0.5");
}

TEST(LazyJump, ThreadsThatMakeTheFirstCallAtOnceAllGetTheirOwnAnswer) {
  // Written before any thread starts, so this plain store races with no reader.
  zelk_lazy_fma.slot = &zelk_lazy_resolve_fma;
  double (*volatile fused)(double, double, double) = &fma;
  constexpr int kThreads = 8;
  std::vector<double> results(kThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      // Spins until all eight threads have arrived, so that their calls start close together and
      // several can still find the resolver in the slot.
      while (ready.load() < kThreads) {
      }
      // Each index gives a different result, such as 6.5 for 3, so arguments mixed up between
      // threads would show.
      results[i] = fused(i, 2.0, 0.5);
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(results[i], i * 2.0 + 0.5) << i;
  EXPECT_NE(zelk_lazy_fma.slot, &zelk_lazy_resolve_fma);
}

TEST(LazyJumpDeathTest, AFunctionTheLibraryLacksEndsTheProcessSayingWhich) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The slot can be null because zelk_lazy_bind is called directly, and Symbol aborts before
  // anything is stored in it.
  static ZelkLazyJump missing{"libm.so.6", "zelk_no_such_function", nullptr};
  EXPECT_DEATH(zelk_lazy_bind(&missing), "libm.so.6 has no zelk_no_such_function");
}

}  // namespace
}  // namespace zelk::lazylib
