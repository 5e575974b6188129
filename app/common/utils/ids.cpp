/*
 * Builds both kinds of identifier from one random engine, created and seeded at first use and
 * shared by all threads under g_random_mu.
 */
#include "app/common/utils/ids.h"

#include <array>
#include <chrono>
#include <mutex>
#include <random>

namespace zelk::ui {
namespace {

std::mutex g_random_mu;

// Call it with g_random_mu held: a draw changes the state of the engine.
std::mt19937_64& Generator() {
  static std::mt19937_64 gen{std::random_device{}()};
  return gen;
}

}  // namespace

std::string uuidV4() {
  std::array<unsigned char, 16> b{};
  {
    std::lock_guard lock(g_random_mu);
    std::uniform_int_distribution<int> byte(0, 255);
    for (auto& x : b) x = static_cast<unsigned char>(byte(Generator()));
  }
  // Fixes the version and variant bits and keeps the other bits random: 0xb7 becomes 0x47 here,
  // and the top two bits of byte 8 become 10, giving a digit from 8 to b.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0xf];
  }
  return out;
}

std::string uniqueId() {
  using namespace std::chrono;
  std::string out = std::to_string(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
  // Ids made in the same microsecond differ only by these letters.
  std::lock_guard lock(g_random_mu);
  std::uniform_int_distribution<int> letter(0, 25);
  for (int i = 0; i < 8; ++i) out += static_cast<char>('a' + letter(Generator()));
  return out;
}

}  // namespace zelk::ui
