/*
 * Builds the inbound options from the raw tun and tuic-server sections, adding the TUN address
 * taken from the DNS settings.
 */
#include "kernel/config/tun.h"

#include "kernel/config/dns.h"

namespace zelk::config {

Tun parseTun(const RawTun& raw, const DNS& dns) {
  IPPrefix range = dns.FakeIPRange ? *dns.FakeIPRange : *IPPrefix::Parse("198.18.0.1/16");
  Tun tun;
  // Assigning through the base copies all the raw fields at once and leaves Inet4Address for the
  // next line.
  static_cast<RawTun&>(tun) = raw;
  tun.Inet4Address = {IPPrefix{range.Addr, 30}};
  return tun;
}

TuicServer parseTuicServer(const RawTuicServer& raw) {
  TuicServer out;
  out.Enable = raw.Enable;
  out.Listen = raw.Listen;
  // Token, Users and ALPN are optional in the document; when missing, the default in out stays.
  if (raw.Token) out.Token = *raw.Token;
  if (raw.Users) out.Users = *raw.Users;
  out.Certificate = raw.Certificate;
  out.PrivateKey = raw.PrivateKey;
  out.ClientAuthType = raw.ClientAuthType;
  out.ClientAuthCert = raw.ClientAuthCert;
  out.EchKey = raw.EchKey;
  out.CongestionController = raw.CongestionController;
  out.MaxIdleTime = raw.MaxIdleTime;
  out.AuthenticationTimeout = raw.AuthenticationTimeout;
  if (raw.ALPN) out.ALPN = *raw.ALPN;
  out.MaxUdpRelayPacketSize = raw.MaxUdpRelayPacketSize;
  out.MaxDatagramFrameSize = raw.MaxDatagramFrameSize;
  out.CWND = raw.CWND;
  out.BBRProfile = raw.BBRProfile;
  return out;
}

}  // namespace zelk::config
