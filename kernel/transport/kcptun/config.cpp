/*
 * Turns a partly filled settings record into a usable one and derives from it the packet cipher
 * and the multiplexer settings. FillDefaults is meant to run first: NewBlock and Smux read the
 * fields as they stand and fill in no defaults.
 */
#include "kernel/transport/kcptun/config.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>

#include "kernel/common/log/log.h"

namespace zelk::kcptun {
namespace {

// The key derivation's salt and rounds, as every peer has them.
constexpr std::string_view kSalt = "kcp-go";
constexpr int kIterations = 4096;

struct Preset {
  std::string_view mode;
  int nodelay, interval, resend, nc;
};
constexpr std::array<Preset, 4> kPresets = {{
    {"normal", 0, 40, 2, 1},
    {"fast", 0, 30, 2, 1},
    {"fast2", 1, 20, 2, 1},
    {"fast3", 1, 10, 2, 1},
}};

void Default(std::string& v, std::string_view d) {
  if (v.empty()) v = d;
}
// Zero means unset, so only a negative number survives as an explicit "off", such as -1 for the
// shard counts.
void Default(int& v, int d) {
  if (v == 0) v = d;
}

}  // namespace

void Config::FillDefaults() {
  Default(Key, kDefaultKey);
  Default(Crypt, "aes");
  Default(Mode, "fast");
  Default(Conn, 1);
  Default(ScavengeTTL, 600);
  Default(MTU, 1350);
  Default(SndWnd, 128);
  Default(RcvWnd, 512);
  Default(DataShard, 10);
  Default(ParityShard, 3);
  Default(Interval, 50);
  Default(SockBuf, 4194304);
  Default(SmuxVer, 1);
  Default(SmuxBuf, 4194304);
  Default(FrameSize, 8192);
  Default(StreamBuf, 2097152);
  Default(KeepAlive, 10);
  // Runs after the defaults and overrides even values the user set. Names match exactly: "fast"
  // turns Interval into 30, while "manual" or "Fast" matches no preset and keeps the record's own
  // values, or 50 for an unset interval.
  for (const auto& p : kPresets) {
    if (Mode != p.mode) continue;
    NoDelay = p.nodelay;
    Interval = p.interval;
    Resend = p.resend;
    NoCongestion = p.nc;
  }
  if (SmuxVer > 2) {
    log::Warnln("unsupported smux version: {}", SmuxVer);
    SmuxVer = 2;
  }
  // Compares with the filled-in TTL, so an expiry of 300 warns against the default 600. Neither
  // value is changed.
  if (AutoExpire != 0 && AutoExpire < ScavengeTTL) {
    log::Warnln("WARNING: scavengettl is bigger than autoexpire, connections may race hard to use bandwidth.");
    log::Warnln("Try limiting scavengettl to a smaller value.");
  }
}

kcp::PacketCipherPtr Config::NewBlock() {
  std::array<std::byte, 32> key{};
  PKCS5_PBKDF2_HMAC_SHA1(Key.data(), int(Key.size()), reinterpret_cast<const unsigned char*>(kSalt.data()),
                         int(kSalt.size()), kIterations, int(key.size()), reinterpret_cast<unsigned char*>(key.data()));
  if (Crypt == "null") return nullptr;
  std::span<const std::byte> k = key;
  std::string_view name = Crypt;
  // The shorter AES keys are the first 16 or 24 bytes of the derived 32. Crypt itself keeps the
  // longer name.
  if (Crypt == "aes-128") {
    name = "aes";
    k = k.first(16);
  } else if (Crypt == "aes-192") {
    name = "aes";
    k = k.first(24);
  }
  static constexpr std::array<std::string_view, 10> kNamed = {"none",  "tea",     "xtea",    "xor",      "3des",
                                                              "cast5", "salsa20", "twofish", "blowfish", "aes-128-gcm"};
  bool known = name == "aes";
  for (auto n : kNamed) known |= n == name;
  // name may still view Crypt's characters, so it must be set anew once Crypt is overwritten.
  if (!known) {
    Crypt = "aes";
    name = "aes";
  }
  // Every name above gets a key long enough for it, so this cannot fail.
  auto c = kcp::NewPacketCipher(name, k);
  return c ? std::move(*c) : nullptr;
}

mux::SmuxSettings Config::Smux() const {
  mux::SmuxSettings s;
  // Limited before narrowing: 256 would otherwise become 0, and a negative size below would become
  // a huge one.
  s.version = uint8_t(std::clamp(SmuxVer, 0, 255));
  s.receive_buffer = size_t(std::max(SmuxBuf, 0));
  s.stream_buffer = size_t(std::max(StreamBuf, 0));
  s.max_frame = uint32_t(std::max(FrameSize, 0));
  s.keep_alive_interval = std::chrono::seconds(KeepAlive);
  // Never under 30 seconds: 10 and 29 give 30, while 30 gives 90.
  s.keep_alive_timeout = std::chrono::seconds(KeepAlive >= 30 ? 3 * KeepAlive : 30);
  return s;
}

}  // namespace zelk::kcptun
