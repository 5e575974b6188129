#include "kernel/common/utils/random.h"

#include <openssl/rand.h>
#include <pthread.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

#include "kernel/common/utils/thread_engine.h"

namespace zelk::utils {

void RandomBytes(void* p, size_t n) {
  if (n == 0) return;
  if (RAND_bytes(static_cast<unsigned char*>(p), static_cast<int>(n)) != 1) std::abort();
}

uint32_t RandomBelow(uint32_t n) {
  if (n == 0) return 0;
  // Drawing again above the last whole multiple of n keeps every value equally likely.
  const uint32_t limit = UINT32_MAX - UINT32_MAX % n;
  uint32_t v;
  do {
    RandomBytes(&v, sizeof v);
  } while (v >= limit);
  return v % n;
}

namespace {

// Bytes of the kernel's generator (getrandom(2)), OpenSSL's where the kernel refuses the call.
void FillIdBlock(std::span<uint8_t> block) {
  size_t got = 0;
  while (got < block.size()) {
    const ssize_t n = ::getrandom(block.data() + got, block.size() - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // A kernel without the call (or a sandbox that refuses it): OpenSSL's generator.
      RandomBytes(block.data() + got, block.size() - got);
      return;
    }
  }
}

}  // namespace

uint64_t FastRandom() {
  // Seeded from the kernel: the first connection of a core that speaks no TLS seeds engines
  // (its maps' hash seeds among them), and OpenSSL's generator would load libcrypto for that.
  auto& gen = ThreadEngine<std::mt19937_64>([] {
    std::array<uint32_t, 8> seed;
    FillIdBlock({reinterpret_cast<uint8_t*>(seed.data()), sizeof seed});
    std::seed_seq seq(seed.begin(), seed.end());
    return std::mt19937_64(seq);
  });
  return gen();
}

uint64_t FastRandomBelow(uint64_t n) {
  if (n == 0) return 0;
  const uint64_t limit = UINT64_MAX - UINT64_MAX % n;
  uint64_t v;
  do {
    v = FastRandom();
  } while (v >= limit);
  return v % n;
}

namespace {

// Bytes of the kernel's generator (getrandom(2)), drawn a block at a time for each thread: a
// connection takes an id or two, so a block is a system call per 16 connections or more. Not
// OpenSSL's generator: the ids the core takes at start (its built-in outbounds') then do not
// set it up, which was 29% of the instructions of a start with an empty configuration and
// 1.8 MB of its resident set. A forked child starts a block of its own, so it never repeats its
// parent's ids.
struct IdPool {
  std::array<uint8_t, 512> bytes{};
  size_t used = bytes.size();
};
thread_local IdPool t_ids;

}  // namespace

void TakeIdBytes(std::span<uint8_t> out) {
  static const bool registered = [] {
    return ::pthread_atfork(nullptr, nullptr, [] { t_ids.used = t_ids.bytes.size(); }) == 0;
  }();
  (void)registered;
  // More than a block holds comes straight from the kernel.
  if (out.size() > t_ids.bytes.size()) {
    FillIdBlock(out);
    return;
  }
  if (t_ids.used + out.size() > t_ids.bytes.size()) {
    FillIdBlock(t_ids.bytes);
    t_ids.used = 0;
  }
  std::memcpy(out.data(), t_ids.bytes.data() + t_ids.used, out.size());
  t_ids.used += out.size();
}

double FastRandomUnit() { return static_cast<double>(FastRandom() >> 11) * 0x1.0p-53; }

}  // namespace zelk::utils
