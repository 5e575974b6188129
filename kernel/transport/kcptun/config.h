// kcptun's settings: one record for client and server, its defaults and mode presets, the
// packet cipher it names (with the key derived from the pre-shared key text) and the stream
// multiplexer settings that follow from it.
#pragma once

#include <string>
#include <string_view>

#include "kernel/transport/kcp/crypt.h"
#include "kernel/transport/mux/session.h"

namespace zelk::kcptun {

// The pre-shared key of an empty "key" setting, which peers share.
inline constexpr std::string_view kDefaultKey = "moss over tide";

struct Config {
  std::string Key;
  std::string Crypt;
  std::string Mode;
  int Conn = 0;
  int AutoExpire = 0;
  int ScavengeTTL = 0;
  int MTU = 0;
  int RateLimit = 0;
  int SndWnd = 0;
  int RcvWnd = 0;
  int DataShard = 0;
  int ParityShard = 0;
  int DSCP = 0;
  bool NoComp = false;
  bool AckNodelay = false;
  int NoDelay = 0;
  int Interval = 0;
  int Resend = 0;
  int NoCongestion = 0;
  int SockBuf = 0;
  int SmuxVer = 0;
  int SmuxBuf = 0;
  int FrameSize = 0;
  int StreamBuf = 0;
  int KeepAlive = 0;

  // Fills zero and empty fields with the defaults, then applies the mode's preset; warns of
  // an smux version above 2 (lowered to 2) and of a scavenge TTL above a non-zero expiry.
  void FillDefaults();
  // The packet cipher that Crypt names, keyed by PBKDF2-HMAC-SHA1 of Key; nullptr for "null"
  // (no cipher layer). A name it does not know means AES-256, and Crypt becomes "aes".
  kcp::PacketCipherPtr NewBlock();
  // The multiplexer settings of every session.
  mux::SmuxSettings Smux() const;
};

}  // namespace zelk::kcptun
