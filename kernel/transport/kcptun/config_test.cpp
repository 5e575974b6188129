/*
 * Checks the settings record through its public calls: each test sets a few fields, runs
 * FillDefaults and looks at the record, the warnings logged, or the cipher and multiplexer
 * settings made from it. Fields a test leaves alone take their defaults, which some expected
 * values rely on.
 */
#include "kernel/transport/kcptun/config.h"

#include <gtest/gtest.h>

#include "kernel/common/runtime/test_log.h"

namespace zelk::kcptun {
namespace {

TEST(Config, EmptyRecordGetsDefaults) {
  Config c;
  c.FillDefaults();
  EXPECT_EQ(c.Key, "moss over tide");
  EXPECT_EQ(c.Crypt, "aes");
  EXPECT_EQ(c.Mode, "fast");
  EXPECT_EQ(c.Conn, 1);
  EXPECT_EQ(c.AutoExpire, 0);
  EXPECT_EQ(c.ScavengeTTL, 600);
  EXPECT_EQ(c.MTU, 1350);
  EXPECT_EQ(c.SndWnd, 128);
  EXPECT_EQ(c.RcvWnd, 512);
  EXPECT_EQ(c.DataShard, 10);
  EXPECT_EQ(c.ParityShard, 3);
  EXPECT_EQ(c.NoDelay, 0);
  // Not the plain default of 50: the empty mode became "fast" first, and its preset then set 30.
  EXPECT_EQ(c.Interval, 30);
  EXPECT_EQ(c.Resend, 2);
  EXPECT_EQ(c.NoCongestion, 1);
  EXPECT_EQ(c.SockBuf, 4194304);
  EXPECT_EQ(c.SmuxVer, 1);
  EXPECT_EQ(c.SmuxBuf, 4194304);
  EXPECT_EQ(c.FrameSize, 8192);
  EXPECT_EQ(c.StreamBuf, 2097152);
  EXPECT_EQ(c.KeepAlive, 10);
  auto s = c.Smux();
  EXPECT_EQ(s.keep_alive_interval, std::chrono::seconds(10));
  EXPECT_EQ(s.keep_alive_timeout, std::chrono::seconds(30));
  // The defaults must also pass the multiplexer's own check of its settings.
  EXPECT_TRUE(mux::VerifySmuxSettings(s).has_value());
}

TEST(Config, ModePresets) {
  struct Case {
    std::string mode;
    int nodelay, interval, resend, nc;  // in the record
    int want_nodelay, want_interval, want_resend, want_nc;
  };
  // The first four numbers go into the record and the last four are expected back. The three
  // presets replace whatever was set, as "normal" does with 1, 5, 7, 0. "manual" and "Fast" match
  // no preset, so their values stay, except that the zero interval of "manual" becomes 50.
  for (const auto& c : {Case{"fast3", 0, 100, 0, 0, 1, 10, 2, 1}, Case{"normal", 1, 5, 7, 0, 0, 40, 2, 1},
                        Case{"fast2", 0, 0, 0, 0, 1, 20, 2, 1}, Case{"manual", 1, 0, 3, 1, 1, 50, 3, 1},
                        Case{"Fast", 0, 70, 1, 0, 0, 70, 1, 0}}) {
    Config cfg;
    cfg.Mode = c.mode;
    cfg.NoDelay = c.nodelay;
    cfg.Interval = c.interval;
    cfg.Resend = c.resend;
    cfg.NoCongestion = c.nc;
    cfg.FillDefaults();
    EXPECT_EQ(cfg.NoDelay, c.want_nodelay) << c.mode;
    EXPECT_EQ(cfg.Interval, c.want_interval) << c.mode;
    EXPECT_EQ(cfg.Resend, c.want_resend) << c.mode;
    EXPECT_EQ(cfg.NoCongestion, c.want_nc) << c.mode;
  }
}

TEST(Config, Warnings) {
  struct Case {
    int smuxver, autoexpire;
    std::vector<std::string> warnings;
    int want_smuxver;
  };
  const std::string race =
      "WARNING: scavengettl is bigger than autoexpire, connections may race hard to use bandwidth.";
  const std::string limit = "Try limiting scavengettl to a smaller value.";
  // Version 3 warns and drops to 2. An expiry of 300 is below the default TTL of 600 and gives
  // both lines; 900 is above it and gives none. In the first case the expiry is 0, which skips
  // that comparison.
  for (const auto& c :
       {Case{3, 0, {"unsupported smux version: 3"}, 2}, Case{0, 300, {race, limit}, 1}, Case{2, 900, {}, 2}}) {
    // Made before FillDefaults runs, so that it is in place when the warnings are logged.
    zelk::testing::LogWatch logs;
    Config cfg;
    cfg.SmuxVer = c.smuxver;
    cfg.AutoExpire = c.autoexpire;
    cfg.FillDefaults();
    EXPECT_EQ(cfg.SmuxVer, c.want_smuxver);
    for (const auto& w : c.warnings) EXPECT_TRUE(logs.Saw(log::LogLevel::Warning, w)) << w;
    if (c.warnings.empty()) {
      EXPECT_FALSE(logs.Saw(log::LogLevel::Warning, "scavengettl", std::chrono::milliseconds(200)));
      EXPECT_FALSE(logs.Saw(log::LogLevel::Warning, "smux", std::chrono::milliseconds(200)));
    }
  }
}

TEST(Config, KeepAliveTimeout) {
  // Both sides of the switch at 30: 29 still gets the fixed 30 seconds, 30 gets three times
  // itself.
  for (auto [keepalive, timeout] : {std::pair{45, 135}, std::pair{29, 30}, std::pair{30, 90}}) {
    Config c;
    c.KeepAlive = keepalive;
    c.FillDefaults();
    EXPECT_EQ(c.Smux().keep_alive_timeout, std::chrono::seconds(timeout)) << keepalive;
  }
}

TEST(Config, CipherNames) {
  // "aes-256" and "sm4" are not known names, so Crypt is rewritten to "aes"; "aes-128" is known
  // and stays as written. "null" yields no cipher object, whereas "none" does yield one.
  for (auto [name, want, cipher] : {std::tuple{"aes-256", "aes", true}, std::tuple{"sm4", "aes", true},
                                    std::tuple{"null", "null", false}, std::tuple{"none", "none", true},
                                    std::tuple{"aes-128", "aes-128", true}, std::tuple{"salsa20", "salsa20", true}}) {
    Config c;
    c.Crypt = name;
    c.FillDefaults();
    auto block = c.NewBlock();
    EXPECT_EQ(c.Crypt, want) << name;
    EXPECT_EQ(block != nullptr, cipher) << name;
  }
}

// One key and name give the same cipher on both ends; another key cannot open the packets.
TEST(Config, SameKeySameCipher) {
  auto make = [](std::string key) {
    Config c;
    c.Key = std::move(key);
    c.FillDefaults();
    return c.NewBlock();
  };
  auto a = make("secret"), b = make("secret"), other = make("other");
  // The packet keeps HeaderSize() bytes free in front of its 64 bytes of data, for Seal to fill.
  std::vector<std::byte> p(a->HeaderSize() + 64, std::byte{1});
  auto copy = p;
  a->Seal(p);
  // Taken after sealing and before the first Open, so the other key is tried on the sealed packet
  // itself, whatever Open does to its buffer.
  copy = p;
  EXPECT_TRUE(b->Open(p));
  EXPECT_FALSE(other->Open(copy));
}

}  // namespace
}  // namespace zelk::kcptun
